// Inbound packets of both protocol families, once their link has delivered them:
// the signature checks and the dispatchers (text_inbound.cpp, json_inbound.cpp).
// Replies leave through the client's protocol; a handler may remove the client.
#pragma once

#include <string_view>

#include "controllers/record.h"

struct cson_value;

// Text protocol 3: handles one line that is neither HELLO, CONNECT, BYE nor an OK
// (n words; see text_inbound.cpp for the signed line).
void dispatch_text_line(bm_client* client, bm_controllers* controllers, char** words, int n);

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

// True when received (a C string from the peer) is exactly the digest expected.
// The bytes are compared in constant time, so the time a refusal takes does not
// tell a forger how many leading digits of a signature were right.
bool digest_equal(std::string_view expected, const char* received);
