// The controller lifecycle and the client registry:
// provisional records for unknown senders, the per-client timers (connect, ping,
// resend), the connected actions, the removal procedure with its events,
// the requested-disconnect poll.
//
// Admission into the registry (HELLO) is the handshake's (handshake.h). Everything
// here runs on the loop thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "controllers/commands.h"
#include "controllers/record.h"
#include "store/store.h"

class ConnectionLink;

// A new provisional client (not in the registry) on link; link nullptr: a datagram
// sender, which gets a datagram link of its own and whose resend and ping timers
// are prepared (not started).
bm_client* client_create_provisional(bm_controllers* controllers, const char* key,
                                     const sockaddr_in& peer, int peer_len, ConnectionLink* link);

// The connected actions: cookie, client_connected, database login, state 2,
// DeviceConnect report, CONFIRM, CONTROLLERSTATUS "connect".
void client_on_connected(bm_client* client);

// The removal procedure: games are told (for admitted records), the record leaves
// the registry (CLIENTDISCONNECTED when it was the last), its pending lines,
// documents, timers, pad tables and connection are released, held keys dropped,
// keys and buttons its pad events left down released. The record itself is freed
// in the loop's next prepare pass (server_defer_release): until then only
// client->removed may be read, so a caller deep in a handler can tell that its
// client is gone. Removing a removed client again does nothing.
void client_remove(bm_client* client);

// client_remove in the loop's next prepare pass, for a sender deep inside a handler
// whose callers still hold the record (a protocol 3 queue that would overflow). The
// client stays as it is until then; asking again, or for a removed client, does
// nothing.
void client_remove_soon(bm_client* client);

// A pad event of client: injected through its binding document, or, when it has
// none and the event has a state, sent to the games as PADSTATUS. buttons is
// writable, names separated by "|". 1 when the packet is to be acknowledged (a
// document and at least one name).
int client_pad_event(bm_client* client, std::int32_t seq, char* buttons, const char* state);

// The store's view of a controller: plain values that stay valid while the record lives.
inline db_device client_device(const bm_client* client) {
    return {client->device_id, client->device_name, client->ip_text, client->server_url,
            client->link_addr};
}

// Callback of the server's disconnect_timer (requested-disconnect poll).
void on_disconnect_poll(bm_controllers* controllers);

// The smallest cid that no registered controller holds (1, 2, ...).
int client_next_cid(const bm_controllers* controllers);

// Per-client timers (periods scaled by server_client_period). Each does nothing
// for a timer that was never prepared.
void client_start_connect_timer(bm_client* client);  // prepares and starts: 1.5 s, one shot
void client_restart_ping_timer(bm_client* client);   // (re)starts the 5 s liveness tick
// A new device waiting for its code: after BM_PAIRING_WAIT_S (scaled) it is sent
// BYE and removed, so that a HELLO alone never holds a pairing slot for good.
void client_start_pairing_timer(bm_client* client);
void client_stop_pairing_timer(bm_client* client);
