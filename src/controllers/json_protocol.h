// JSON controller protocols 4 and 5, outbound: the protocol table and the message
// builders. Inbound objects are the session's (inbound.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "controllers/record.h"

struct ControllerProtocol;
struct cson_object;
struct cson_value;

constexpr const char* BM_AUTH_PLATFORM = "osx";  // AUTH "platform": the wire value everywhere

// The table of JSON protocol version (4 or 5); nullptr for any other version.
const ControllerProtocol* json_protocol(int version);

// The first frame of a connection fixes its protocol and must be a HELLO: with a
// string "op" of "HELLO" and a string "proto", proto_version is set and the table
// of that version chosen (nullptr for a version other than 4 or 5). false (nothing
// set) for any other first frame. Later frames: true, nothing done.
bool json_protocol_choose(bm_client* client, const cson_object* first);

// A message object {"op": op, "type": type} (nullptr when out of memory), and a
// string member set on one; for messages that the protocol table's OutboundMessage
// cannot describe (the page's SPD with a layout).
cson_value* json_new_message(const char* op, int type);
void json_set_text(cson_value* obj, const char* key, std::string_view text);

void send_ping_message(bm_client* client, bm_controllers* controllers);
void send_ok_message(bm_client* client, bm_controllers* controllers, std::int32_t src);
// BYE, signed when connected; then conn_state = next_state.
void send_bye_message(bm_client* client, bm_controllers* controllers, ClientState next_state);
void send_pad_type_message(bm_client* client, const char* kind, const char* format);
