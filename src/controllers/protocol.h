// The protocol of one controller, as a table of functions: text (protocol 3,
// text_protocol.h) or JSON (protocols 4 and 5, json_protocol.h). A client's
// protocol is chosen once, when its HELLO names the version, and every
// version-neutral operation (commands.h, the session's timers and handshake)
// goes through it: the tables are the only place where the versions differ.
//
// Every function writes through the client's link and returns; none calls back
// into the session. Sends to a client that is not connected are dropped where
// the protocol says so (every OutboundMessage; not the pad type).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "controllers/record.h"

// A message to a controller that both families write from this description alone,
// so that a command with a plain message needs no function in either family:
//   protocol 3:      <wire> <value> <value> ...                   signed line, queued
//   protocols 4, 5:  {"op":<wire>, "type":0, <name>:<value>, ...}  signed
// with the members in their order (numbers as integers, text as JSON strings).
// It goes to connected controllers only; a json_only message gives protocol 3
// controllers nothing. A text value is written into the protocol 3 line as it
// stands, so it must be one word: no blanks, no control bytes.
struct MessageMember {
    const char* name;  // the JSON member's name
    std::variant<std::int64_t, std::string_view> value;
};
struct OutboundMessage {
    const char* wire;  // the protocol 3 command word and the JSON "op"
    std::vector<MessageMember> members;
    bool json_only = false;  // protocol 3 has no form for it
};

struct ControllerProtocol {
    int family;  // 3 (text) or 4 (JSON: versions 4 and 5)
    // format: "stateevents" or nullptr.
    void (*set_pad_type)(bm_client* client, const char* kind, const char* format);
    // A message with its generic encoding (OutboundMessage).
    void (*send)(bm_client* client, const OutboundMessage& message);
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
