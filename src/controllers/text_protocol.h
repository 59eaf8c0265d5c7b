// Text protocol 3 (one line per UDP datagram): the signed-line dispatcher for MOU,
// PUSH, PAD, KEY and BYE, and the desktop's BYE line.
//
// Inbound signed line, as words:
//   1  sig   sha1_hex(words 2..n joined by single spaces, cookie), 40 lowercase hex
//   2  time  the controller's clock (not used)
//   3  seq   decimal, compared unsigned
//   4  command, 5... its arguments
#pragma once

struct bm_controllers;
struct bm_client;

// Handles one line that is neither HELLO, CONNECT, BYE nor an OK (n words).
void dispatch_text_line(bm_client* client, bm_controllers* controllers, char** words, int n);

// Sends BYE (signed when connected, plain otherwise, never queued), then sets
// conn_state to next_state.
void send_text_bye(bm_client* client, bm_controllers* controllers, int next_state);
