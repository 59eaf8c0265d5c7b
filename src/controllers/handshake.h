// The handshake: HELLO (admission), AUTH, automatic connection of known devices,
// pairing by the CONNECT digest, CONFIRM and refusal, for the text protocol and
// the JSON protocols. Also the pairing guard that bounds online guessing of codes.
#pragma once

#include <cstddef>
#include <cstdint>

struct bm_controllers;
struct bm_client;
struct cson_value;

constexpr int BM_PAIRING_REFUSALS_LIMIT = 5;           // refusals tolerated per window...
constexpr double BM_PAIRING_WINDOW_S = 60.0;           // ...over all addresses
constexpr int BM_MAX_DEVICES_PAIRING = 8;              // new devices awaiting their code...
constexpr int BM_MAX_DEVICES_PAIRING_PER_ADDRESS = 2;  // ...of which one address holds this many
// New pairing requests (HELLOs of devices that are asked for the code) each draw
// AUTH and show a code to a person, and over datagrams anyone may send them from
// addresses of their choosing. So they are limited as discovery's replies are, and
// so is what a person is shown: all of them together start at most
// BM_PAIRING_REQUESTS_BURST at once and one more each BM_PAIRING_REQUEST_INTERVAL_S
// (a flood of 10 s shows at most 20 codes), at most BM_PAIRING_REQUESTS_PER_SOURCE
// within BM_PAIRING_SOURCE_WINDOW_S come from one address, and a device whose
// code was shown less than BM_PAIRING_CODE_REPEAT_S ago does not get another. The
// others are turned away, as paused pairing turns them away; phones ask again. A
// request whose code was typed counts no longer (a flood's never are). Periods are
// scaled like the other client periods.
constexpr std::size_t BM_PAIRING_REQUESTS_BURST = 10;
constexpr double BM_PAIRING_REQUEST_INTERVAL_S = 1.0;
constexpr std::size_t BM_PAIRING_REQUESTS_PER_SOURCE = 4;
constexpr double BM_PAIRING_SOURCE_WINDOW_S = 1.0;
constexpr double BM_PAIRING_CODE_REPEAT_S = 3.0;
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

// Called when a client leaves the pairing state (connected, refused, removed).
// When its code is the one on the screen, raises show_pairing_code again with the
// code of the newest device still pairing, or remove_pairing_screen when none is.
void handshake_pairing_ended(bm_client* client);

// A known device's connect timer has expired: whether it may now take over the
// sessions of its device id at other addresses (which are then removed). A
// session that has spoken since this client's HELLO is alive, and a HELLO with
// its id (which anyone can send) does not end it: this client is sent BYE and
// removed instead, and false is returned. A session silent since then is taken
// to be the same phone come back on a new connection.
bool handshake_known_takes_over(bm_client* client);

// The pairing guard's clock: prunes old refusals and lifts a lock whose hold has
// passed. Ticked by the requested-disconnect poll.
void handshake_guard_tick(bm_controllers* controllers);
