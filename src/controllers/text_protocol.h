// Text protocol 3, outbound: its protocol table and the BYE line. Inbound lines
// are the session's (inbound.h).
#pragma once

#include "controllers/record.h"

struct ControllerProtocol;

// The table of protocol 3 (protocol.h).
const ControllerProtocol* text_protocol();

// Sends BYE (signed when connected, plain otherwise, never queued), then sets
// conn_state to next_state. Also for a sender whose protocol is not known yet (a
// malformed HELLO or CONNECT), which is answered in the text protocol all the same.
void send_text_bye(bm_client* client, bm_controllers* controllers, ClientState next_state);
