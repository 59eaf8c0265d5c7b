// The protocol of one controller, as a table of functions: text (protocol 3,
// text_protocol.h) or JSON (protocols 4 and 5, json_protocol.h). A client's
// protocol is chosen once, when its HELLO names the version, and every
// version-neutral operation (commands.h, the session's timers and handshake)
// goes through it: the tables are the only place where the versions differ.
//
// Every function writes through the client's link and returns; none calls back
// into the session. Sends to a client that is not connected are dropped where
// the protocol says so (sensors, beep, vibrate, pad type of protocol 3).
#pragma once

#include <cstdint>
#include <string>

#include "controllers/record.h"

enum class Sensor { Gyroscope, Accelerometer, Tilt };

struct ControllerProtocol {
    int family;  // 3 (text) or 4 (JSON: versions 4 and 5)
    // format: "stateevents" or nullptr.
    void (*set_pad_type)(bm_client* client, const char* kind, const char* format);
    void (*beep)(bm_client* client, std::int32_t duration);
    void (*vibrate)(bm_client* client, std::int32_t duration);
    void (*enable_sensor)(bm_client* client, Sensor sensor, bool on);
    // The OK of the packet numbered src.
    void (*acknowledge)(bm_client* client, std::int32_t src);
    // BYE (signed when connected, never queued), then conn_state = next.
    void (*bye)(bm_client* client, ClientState next);
    // AUTH and CONFIRM of the handshake, plain, queued where the protocol queues.
    void (*auth)(bm_client* client);
    void (*confirm)(bm_client* client);
    // The liveness tick: a PING for JSON, nothing for text (the phone pings).
    void (*ping)(bm_client* client);
    // The resend tick, while lines wait for their OK (text only).
    void (*resend)(bm_client* client);
    // The name games see: the HELLO's "name" for JSON, else BM_UNKNOWN_PLAYER.
    const char* (*player_name)(const bm_client* client);
    // Whether the controller draws game-declared layouts (SPD with a "layout",
    // LABEL, AXIS back): the page on protocol 5 only.
    bool (*shows_layouts)(const bm_client* client);
};

// The JSON "use" word of kind for protocol version (4 passes "custom:" kinds
// through); nullptr when the kind is unknown to that version.
const char* controller_kind_json_name(const char* kind, int version);
// The protocol 3 line for kind ("SPD NES stateevents", "SKB"); empty when unknown.
std::string controller_kind_text_line(const char* kind, const char* format);
