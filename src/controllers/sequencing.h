// Outbound packets: numbering, stamping, signing and framing for both transports;
// the OK acknowledgement; the queue of unacknowledged protocol 3 lines and its
// resend step.
//
// JSON stream frame, as this side writes it (no byte-stuffing: the writer escapes
// every byte from 0xC0 up, so the payload holds neither 0xC0 nor 0xDB):
//   OFFSET  SIZE    FIELD
//   0       1       0xC0
//   1       2       payload length, big-endian
//   3       length  JSON text, no terminator
//   3+len   1       0xC0
#pragma once

#include <cstdint>
#include <string_view>

struct bm_controllers;
struct bm_client;
struct cson_value;

constexpr int BM_FRAME_AREA = 16384;  // a whole outbound frame
constexpr int BM_RESEND_TRIES = 5;    // resends of a queued line before it is dropped

// JSON sends: add "seq" and "tstamp" to msg (the caller keeps and frees it), write
// it (signed: wrapped in {"sig":..., "packet":...}) and frame it; out_seq += 1.
void json_send_signed(bm_client* client, bm_controllers* controllers, cson_value* msg);
void json_send_plain(bm_client* client, bm_controllers* controllers, cson_value* msg);
void json_send_frame(bm_client* client, std::string_view payload);
// The signed acknowledgement of a connected JSON controller, written directly: the
// same bytes as json_send_signed of {"op":"OK", "type":1, "src":src}, without a
// value tree or any heap allocation (every acknowledged packet sends one).
void json_send_signed_ok(bm_client* client, std::int32_t src);

// Text sends: signed "sig time seq text\n" or plain "WORD time seq words...\n";
// queue 1 asks for delivery through pending (stop-and-wait with resend).
void text_send_signed(bm_client* client, bm_controllers* controllers, std::string_view text,
                      int queue);
void text_send_plain(bm_client* client, bm_controllers* controllers, std::string_view text,
                     int queue);
// "time seq OK src", no newline, never queued.
void text_send_ok(bm_client* client, bm_controllers* controllers, std::uint32_t src);

// An inbound "time seq OK src" line (words as tokenized, n words).
void text_handle_ok(bm_client* client, bm_controllers* controllers, char** words, int n);

// The resend step, called by the client's resend timer when pending is not empty.
void text_resend(bm_client* client, std::size_t pending_count);

// True when received (a C string from the peer) is exactly the digest expected.
// The bytes are compared in constant time, so the time a refusal takes does not
// tell a forger how many leading digits of a signature were right.
bool digest_equal(std::string_view expected, const char* received);
