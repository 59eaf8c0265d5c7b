// The controller record, the client registry and the controller lifecycle:
// provisional records for unknown senders, the per-client timers (connect, ping,
// resend), the connected actions, the removal procedure with its notifications,
// the requested-disconnect poll and the player name shown to games.
//
// Admission into the registry (HELLO) is the handshake's (handshake.h). Everything
// here runs on the loop thread.
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controllers/controllers.h"
#include "input/pad.h"
#include "server/table.h"
#include "store/store.h"

struct bm_controllers;
struct bm_tcp_connection;
struct cson_value;

// Connection states.
enum : int {
    CS_NEW = 0,             // provisional, or sent back by a BYE; removed after its message
    CS_AUTHENTICATING = 1,  // admitted, AUTH sent, not yet connected
    CS_CONNECTED = 2,       // connected; messages are signed
    CS_REFUSED = 4,         // authentication failed, BYE sent; removed after its message
    CS_DISMISSED = 5,       // BYE sent by the disconnect poll; removed at once
};

constexpr const char* BM_UNKNOWN_PLAYER = "unknown Brindlemarch";
constexpr const char* BM_DEFAULT_APP_NAME = "brindlemarch";

constexpr double BM_CONNECT_DELAY_S = 1.5;   // known devices are connected after this
constexpr double BM_PING_PERIOD_S = 5.0;     // protocol 3 liveness tick
constexpr double BM_RESEND_PERIOD_S = 2.0;   // protocol 3 resend tick
constexpr unsigned BM_MAX_MISSED_PINGS = 3;  // the fourth silent tick removes (20 s)
// Protocol 3 lines waiting for their OK. Stop-and-wait keeps one in flight, and a
// phone that acknowledges keeps the queue at one or two; a peer that never does
// (or a flood that keeps queueing) is dropped, as a stream peer whose output
// queue overflows.
constexpr std::size_t BM_MAX_PENDING_LINES = 32;

// A protocol 3 line waiting for its OK.
struct pending_line {
    std::int32_t seq = 0;    // the out_seq the line was sent with
    std::string line;        // the complete datagram text, at most 1023 bytes
    std::uint8_t tries = 0;  // resends so far
};

struct bm_client {
    char addr_key[22] = {};             // "a.b.c.d:port"; key in client_registry
    char line_buf[1026] = {};           // protocol 3: the line being assembled
    unsigned line_len = 0;              // bytes in line_buf
    sockaddr_in peer_addr{};            // where datagrams go (datagram source or TCP peer)
    int peer_addr_len = 0;              // length of peer_addr
    int proto_version = -1;             // -1 until known, then 3, 4 or 5
    char ip_text[16] = {};              // dotted-quad address, stored as last location
    char pairing_code[6] = {};          // four digits drawn at admission; empty before
    char nonce[65] = {};                // 64 letters and digits drawn at admission
    char device_name[65] = {};          // display name of the device (HELLO)
    char server_url[65] = {};           // "srv": the binding host
    char cookie[65] = {};               // 64 letters and digits, drawn when connected
    char device_id[65] = {};            // "did": the device's stable identity
    char auth_timestamp[33] = {};       // local time of admission, %Y%m%d'T'%H%M%S
    char app_name[65] = {};             // HELLO "appname", "brindlemarch" when absent
    std::int32_t out_seq = 0;           // sequence number of the next outbound packet
    std::uint32_t in_seq = 0;           // highest inbound sequence number seen
    int conn_state = CS_NEW;            // CS_*
    int cid = 0;                        // controller index games see; 0 until admitted
    unsigned flags = 0;                 // bit 0: a PUSH has been handled (BM_FLAG_PUSHED)
    double browser_started_at = -1.0;   // steady-clock seconds of its last browser start; < 0 none
    std::vector<pending_line> pending;  // protocol 3 lines awaiting OK, oldest first
    ev_timer connect_timer{};           // one shot, known devices
    bool connect_timer_prepared = false;
    ev_timer ping_timer{};  // protocol 3 liveness
    bool ping_timer_prepared = false;
    unsigned missed_pings = 0;  // ping ticks since the controller was last heard
    ev_timer resend_timer{};    // protocol 3 resend
    bool resend_timer_prepared = false;
    ev_timer pairing_timer{};  // one shot: a new device's time to type its code
    bool pairing_timer_prepared = false;
    bm_pad_state pad;                 // binding document, key, button and pointer state (input)
    bm_controllers* owner = nullptr;  // the controllers module
    bm_tcp_connection* tcp_conn = nullptr;    // protocols 4, 5; nullptr for 3
    std::optional<std::string> display_name;  // protocols 4, 5: HELLO "name"

    // ---- Linux realisation ----
    bool pairing_shown = false;  // show_pairing_code was raised for this client
    bool known_device = false;   // admitted as a device the database knows (AUTH "auto")
    bool in_registry = false;    // admitted and not yet removed
    bool removed = false;        // client_remove ran; the record is about to go
    bool removal_due = false;    // client_remove_soon ran; removed in the next prepare pass
};

constexpr unsigned BM_FLAG_PUSHED = 1u;

// A new provisional client (not in the registry). conn is nullptr for a datagram
// sender, whose resend and ping timers are then prepared (not started).
bm_client* client_create_provisional(bm_controllers* controllers, const char* key,
                                     const sockaddr_in& peer, int peer_len,
                                     bm_tcp_connection* conn);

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

// The name games see: display_name for protocols 4 and 5, else "unknown Brindlemarch".
std::string client_player_name(const bm_client* client);

// The store's view of a controller: plain values that stay valid while the record lives.
inline db_device client_device(const bm_client* client) {
    return {client->device_id, client->device_name, client->ip_text, client->server_url};
}

// Callback of the server's disconnect_timer (requested-disconnect poll).
void on_disconnect_poll(bm_controllers* controllers);

// The smallest cid that no registered controller holds (1, 2, ...).
int client_next_cid(const bm_controllers* controllers);

// Per-client timers (periods scaled by server_client_period). Each does nothing
// for a timer that was never prepared.
void client_start_connect_timer(bm_client* client);   // prepares and starts: 1.5 s, one shot
void client_restart_ping_timer(bm_client* client);    // (re)starts the 5 s liveness tick
void client_restart_resend_timer(bm_client* client);  // (re)starts the 2 s resend tick
void client_stop_resend_timer(bm_client* client);
// A new device waiting for its code: after BM_PAIRING_WAIT_S (scaled) it is sent
// BYE and removed, so that a HELLO alone never holds a pairing slot for good.
void client_start_pairing_timer(bm_client* client);
void client_stop_pairing_timer(bm_client* client);
