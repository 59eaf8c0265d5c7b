// JSON controller protocols 4 and 5: the dispatcher of inbound objects (signature
// check, sequencing, handlers by "op") and the builders of outbound messages.
// The two versions differ only in the SPD kinds they know ("custom:" is 4's).
#pragma once

#include <cstdint>
#include <string_view>

struct bm_controllers;
struct bm_client;
struct cson_value;

// Handles one parsed frame of a protocol 4 or 5 client. The caller frees msg.
// The client may be removed inside (BYE): the caller checks client->removed, which
// stays readable until the loop's next prepare pass frees the record.
void dispatch_json_message(bm_client* client, bm_controllers* controllers, cson_value* msg);

// The steady path of a connected client: frame (the payload up to its first zero
// byte) handled without building a tree for the envelope, when it is exactly
// {"sig": "<text>", "packet": "<text>"} (either order, JSON blanks between tokens,
// no escapes but \" \\ \/ and only printable ASCII in the strings). Then it does
// exactly what dispatch_json_message does with the parsed frame, and returns true;
// false (nothing done) for any other frame, which the caller parses as usual.
bool dispatch_json_envelope(bm_client* client, bm_controllers* controllers, std::string_view frame);

void send_sensor_message(bm_client* client, const char* sensor, bool on);
void send_tilt_message(bm_client* client, bool on);
void send_beep_message(bm_client* client, std::int32_t duration);
void send_vib_message(bm_client* client, std::int32_t duration);
void send_ping_message(bm_client* client, bm_controllers* controllers);
void send_ok_message(bm_client* client, bm_controllers* controllers, std::int32_t src);
void send_bye_message(bm_client* client, bm_controllers* controllers, int next_state);
void send_pad_type_message(bm_client* client, const char* kind, const char* format);
