// Version-independent controller commands: each picks the operation matching the
// client's proto_version and does nothing while it is unknown (-1). Also the table
// of controller kinds (pad types) with their wire names per protocol.
#pragma once

#include <cstdint>
#include <string>

struct bm_controllers;
struct bm_client;
struct bm_controller_ops;
struct cson_value;

void controller_enable_gyro(bm_client* client, bool on);
void controller_enable_accel(bm_client* client, bool on);
void controller_enable_tilt(bm_client* client, bool on);
void controller_beep(bm_client* client, std::int32_t duration);
void controller_vibrate(bm_client* client, std::int32_t duration);
// format: "stateevents" or nullptr.
void controller_set_pad_type(bm_client* client, const char* kind, const char* format);

// The controller functions the game link may call (see consumer_open).
const bm_controller_ops* controller_game_ops();

// A protocol-neutral message: the text line for protocol 3, the object for 4 and 5.
struct controller_message {
    std::string text;              // protocol 3
    cson_value* object = nullptr;  // protocols 4, 5; kept and freed by the caller
};
void controller_send_signed(bm_client* client, bm_controllers* controllers,
                            const controller_message& msg, int queue);
void controller_send_plain(bm_client* client, bm_controllers* controllers,
                           const controller_message& msg, int queue);
void controller_send_ack(bm_client* client, bm_controllers* controllers, std::int32_t src);

// The JSON "use" word of kind for protocol version (4 passes "custom:" kinds
// through); nullptr when the kind is unknown to that version.
const char* controller_kind_json_name(const char* kind, int version);
// The protocol 3 line for kind ("SPD NES stateevents", "SKB"); empty when unknown.
std::string controller_kind_text_line(const char* kind, const char* format);

// ---- Inbound, shared by the dispatchers of both protocol families.

// The result pad_event gives for a tap (buttons without a state) from a packet
// already seen (seq not above the last seq), without typing it again: 1 when the
// controller has a binding document and buttons name at least one button, so the
// resent packet is acknowledged exactly as its first delivery was.
int pad_tap_seen(const bm_client* client, const char* buttons);
