// Outbound packets of both protocol families: numbering, stamping and signing;
// the OK acknowledgement; the queue of unacknowledged protocol 3 lines with its
// resend step and timer. The framing of each packet is its link's (link.h).
#pragma once

#include <cstdint>
#include <string_view>

struct bm_controllers;
struct bm_client;
struct cson_value;

constexpr int BM_RESEND_TRIES = 5;  // resends of a queued line before it is dropped

// JSON sends: add "seq" and "tstamp" to msg (the caller keeps and frees it), write
// it (signed: wrapped in {"sig":..., "packet":...}) and frame it; out_seq += 1.
void json_send_signed(bm_client* client, bm_controllers* controllers, cson_value* msg);
void json_send_plain(bm_client* client, bm_controllers* controllers, cson_value* msg);
// One packet through the client's link (nothing without one).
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

// The resend tick of the queue (does nothing for a timer never prepared).
void text_restart_resend_timer(bm_client* client);
void text_stop_resend_timer(bm_client* client);
