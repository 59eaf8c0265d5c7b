// PLACEHOLDER until the protocol handlers land; their owner deletes this file.
#include "controllers/commands.h"
#include "controllers/json_protocol.h"
#include "controllers/text_protocol.h"

// Gives the protocol-facing entry points of the controllers module bodies that do nothing: JSON
// dispatch, text-line dispatch, the per-message sends and the controller_ commands. Each call
// returns at once, sends nothing and leaves the client and server untouched, so callers see no
// effect and no error.
void dispatch_json_message(bm_client*, bm_server*, cson_value*) {}
void send_sensor_message(bm_client*, const char*, bool) {}
void send_tilt_message(bm_client*, bool) {}
void send_beep_message(bm_client*, std::int32_t) {}
void send_vib_message(bm_client*, std::int32_t) {}
void send_ping_message(bm_client*, bm_server*) {}
void send_ok_message(bm_client*, bm_server*, std::int32_t) {}
void send_bye_message(bm_client*, bm_server*, int) {}
void send_pad_type_message(bm_client*, const char*, const char*) {}
void dispatch_text_line(bm_client*, bm_server*, char**, int) {}
void send_text_bye(bm_client*, bm_server*, int) {}
void controller_enable_gyro(bm_client*, bool) {}
void controller_enable_accel(bm_client*, bool) {}
void controller_enable_tilt(bm_client*, bool) {}
void controller_beep(bm_client*, std::int32_t) {}
void controller_vibrate(bm_client*, std::int32_t) {}
void controller_set_pad_type(bm_client*, const char*, const char*) {}
void controller_send_signed(bm_client*, bm_server*, const controller_message&, int) {}
void controller_send_plain(bm_client*, bm_server*, const controller_message&, int) {}
void controller_send_ack(bm_client*, bm_server*, std::int32_t) {}
// Answers nullptr for every kind and protocol number, so a caller looking up a JSON name never
// gets one.
const char* controller_kind_json_name(const char*, int) { return nullptr; }
// Answers an empty string whatever the kind and text, so no pad-type line is ever built.
std::string controller_kind_text_line(const char*, const char*) { return {}; }
