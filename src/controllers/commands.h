// Version-neutral controller commands (what games, bindings and the pad path
// call): each calls the client's protocol once (protocol.h) and does nothing while
// it is unknown. The commands games send are game_commands.h's.
#pragma once

#include <cstdint>
#include <string>

#include "controllers/protocol.h"
#include "controllers/record.h"

// message in the client's protocol (OutboundMessage: connected clients only).
void controller_send(bm_client* client, const OutboundMessage& message);

void controller_enable_gyro(bm_client* client, bool on);
void controller_enable_accel(bm_client* client, bool on);
void controller_enable_tilt(bm_client* client, bool on);
void controller_beep(bm_client* client, std::int32_t duration);
void controller_vibrate(bm_client* client, std::int32_t duration);
// format: "stateevents" or nullptr.
void controller_set_pad_type(bm_client* client, const char* kind, const char* format);
// The OK of the packet numbered src.
void controller_send_ack(bm_client* client, std::int32_t src);
// BYE in the client's protocol, then conn_state = next.
void controller_bye(bm_client* client, ClientState next);

// The name games see: display_name for protocols 4 and 5, else "unknown Brindlemarch".
std::string client_player_name(const bm_client* client);

// The result pad_event gives for a tap (buttons without a state) from a packet
// already seen (seq not above the last seq), without typing it again: 1 when the
// controller has a binding document and buttons name at least one button, so the
// resent packet is acknowledged exactly as its first delivery was.
int pad_tap_seen(const bm_client* client, const char* buttons);
