// The handshake: HELLO (admission), AUTH, automatic connection of known devices,
// pairing by the CONNECT digest, CONFIRM and refusal, for the text protocol and
// the JSON protocols. Also the pairing guard that bounds online guessing of codes.
#pragma once

#include <cstdint>

struct bm_controllers;
struct bm_client;
struct cson_value;

constexpr int BM_PAIRING_REFUSALS_LIMIT = 5;           // refusals tolerated per window...
constexpr double BM_PAIRING_WINDOW_S = 60.0;           // ...over all addresses
constexpr int BM_MAX_DEVICES_PAIRING = 8;              // new devices awaiting their code...
constexpr int BM_MAX_DEVICES_PAIRING_PER_ADDRESS = 2;  // ...of which one address holds this many
// A new device that has not sent the right code this long after its HELLO is sent
// BYE and removed; the phone can start over. Scaled like the other client periods.
constexpr double BM_PAIRING_WAIT_S = 120.0;

// Text HELLO and CONNECT lines; words are the line's tokens (count n, at least 3).
// A line that its checks refuse changes nothing of the client: its seq (the third
// word) becomes in_seq only when the CONNECT is accepted. A HELLO, which is not
// signed, never changes in_seq (an admitted record starts from 0).
// A HELLO is not answered again while the AUTH or CONFIRM it asks for still waits
// for its OK: the resend timer repeats that line already, and answering every copy
// would let a flood of HELLOs grow the queue.
void text_hello(bm_client* client, bm_controllers* controllers, char** words, int n);
void text_connect(bm_client* client, bm_controllers* controllers, char** words, int n);

// JSON HELLO and CONNECT objects (type 0; the dispatcher checked seq and tstamp).
void json_hello(bm_client* client, bm_controllers* controllers, const cson_value* msg,
                std::int32_t seq);
// seq is the CONNECT's "seq"; it becomes in_seq only when the CONNECT is accepted.
void json_connect(bm_client* client, bm_controllers* controllers, const cson_value* msg,
                  std::int32_t seq);

// AUTH and CONFIRM in the client's protocol, sent plain with queue 1.
void send_auth(bm_client* client);
void send_confirm(bm_client* client);

// Called when a client leaves the pairing state (connected, refused, removed):
// raises remove_pairing_screen when no device is left pairing, or show_pairing_code
// again with the code of a device still pairing.
void handshake_pairing_ended(bm_client* client);

// The pairing guard's clock: prunes old refusals and lifts a lock whose hold has
// passed. Ticked by the requested-disconnect poll.
void handshake_guard_tick(bm_controllers* controllers);
