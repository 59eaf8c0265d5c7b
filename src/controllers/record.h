// The records of the controllers module, at the bottom of its layers: the module's
// own (bm_controllers, one per server) and one per controller (bm_client), with the
// controller states. Every file of controllers/ reads them; what changes them is
// each layer's business (see the README's Architecture section).
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "controllers/events.h"
#include "controllers/link.h"
#include "input/pad.h"
#include "server/server.h"
#include "server/table.h"

struct ControllerProtocol;
struct bm_client;
struct bm_controllers;
struct bm_tcp_connection;
struct bm_store;
struct bm_input;
struct bm_games;
struct bm_discovery_limits;

// The controller page's port (web_controller.h), owned by bm_controllers::web.
struct bm_web_controller;
struct bm_web_controller_deleter {
    void operator()(bm_web_controller* web) const;
};

// The sticks and triggers of the layout a page shows (page_axes.h), owned by
// bm_client::page_axes.
struct bm_page_axes;
struct bm_page_axes_deleter {
    void operator()(bm_page_axes* axes) const;
};

// Where a controller stands in its session.
enum class ClientState {
    New,             // provisional, or sent back by a BYE; removed after its message
    Authenticating,  // admitted, AUTH sent, not yet connected
    Connected,       // connected; messages are signed
    Refused,         // authentication failed, BYE sent; removed after its message
    Dismissed,       // BYE sent by the disconnect poll; removed at once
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

// The pace of a game's pad changes to one controller (pad_pacing.h).
struct bm_pad_pacing {
    std::string pending;         // the latest kind a game asked for, not yet sent
    bool has_pending = false;    // pending holds a change
    double sent_at = -1.0;       // ev_now of the last change sent; < 0 none yet
    std::string shown_layout;    // kind, zero byte, text of the game layout the page shows;
                                 //   "" none known
    ev_timer timer{};            // sends pending when its time comes; data = the client
    bool timer_running = false;  // timer is started
};

struct bm_client {
    char addr_key[22] = {};        // "a.b.c.d:port"; key in client_registry
    char line_buf[1026] = {};      // protocol 3: the line being assembled
    unsigned line_len = 0;         // bytes in line_buf
    sockaddr_in peer_addr{};       // where datagrams go (datagram source or TCP peer)
    int peer_addr_len = 0;         // length of peer_addr
    int proto_version = -1;        // -1 until known, then 3, 4 or 5 (see protocol)
    char ip_text[16] = {};         // dotted-quad address, stored as last location
    char link_addr[18] = {};       // its link-layer address from the neighbour table; "" unknown
    char pairing_code[6] = {};     // four digits drawn at admission; empty before
    char nonce[65] = {};           // 64 letters and digits drawn at admission
    char device_name[65] = {};     // display name of the device (HELLO)
    char server_url[65] = {};      // "srv": the binding host
    char cookie[65] = {};          // 64 letters and digits, drawn when connected
    char device_id[65] = {};       // "did": the device's stable identity
    char auth_timestamp[33] = {};  // local time of admission, %Y%m%d'T'%H%M%S
    char app_name[65] = {};        // HELLO "appname", "brindlemarch" when absent
    std::int32_t out_seq = 0;      // sequence number of the next outbound packet
    std::uint32_t in_seq = 0;      // highest inbound sequence number seen
    ClientState conn_state = ClientState::New;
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
    bm_pad_state pad;  // binding document, key, button and pointer state (input)
    // The shown layout's sticks and triggers; nullptr while the page shows none.
    std::unique_ptr<bm_page_axes, bm_page_axes_deleter> page_axes;
    bm_controllers* owner = nullptr;          // the controllers module
    std::optional<std::string> display_name;  // protocols 4, 5: HELLO "name"
    // How packets reach the phone: its connection's link, or the datagram link it owns.
    ControllerLink* link = nullptr;
    std::unique_ptr<ControllerLink> own_link;  // the datagram link; nullptr otherwise
    // The protocol chosen when its HELLO was accepted; nullptr while unknown.
    const ControllerProtocol* protocol = nullptr;
    // Handed down by the session: removes the client in the loop's next prepare
    // pass (client_remove_soon), for a protocol whose queue would overflow.
    void (*remove_soon)(bm_client* client) = nullptr;
    bm_pad_pacing pad_pacing;    // a game's pad changes (pad_pacing.h)
    bool pairing_shown = false;  // DISPLAYPAIRINGSCREEN was posted for this client
    bool known_device = false;   // admitted as a device the database knows (AUTH "auto")
    bool known_elsewhere = false;  // known, but asked for the code: it speaks from a new place
    double admitted_at = 0.0;      // monotonic seconds of its admission (its code shown then)
    double heard_at = 0.0;         // monotonic seconds of the latest message it sent
    // A datagram source that has not completed a handshake may have chosen its
    // address to be another's: it is sent at most BM_UNPROVEN_REPLY_FACTOR times the
    // bytes it sent (counted from its first datagram), AUTH resends included.
    bool address_proven = false;     // connected: the limit no longer applies
    std::size_t bytes_heard = 0;     // datagram bytes from its source while unproven
    std::size_t bytes_answered = 0;  // datagram bytes sent to it while unproven
    bool in_registry = false;    // admitted and not yet removed
    bool removed = false;        // client_remove ran; the record is about to go
    bool removal_due = false;    // client_remove_soon ran; removed in the next prepare pass
};

constexpr unsigned BM_FLAG_PUSHED = 1u;

// Replies to an unproven datagram source stay within this multiple of what it sent,
// so that a forged source address gains an attacker little amplification.
constexpr std::size_t BM_UNPROVEN_REPLY_FACTOR = 3;

// Monotonic seconds, the clock of the handshake's limits and the session's liveness.
inline double controllers_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The rate of new pairing requests (handshake.cpp): a token bucket for all of them,
// and the times of each source address's requests within its window.
struct bm_pairing_requests {
    double tokens = -1.0;      // requests that may start now; < 0: full, not yet used
    double refilled_at = 0.0;  // monotonic seconds tokens were last brought up to date
    std::unordered_map<std::uint32_t, std::deque<double>> by_source;  // key: IPv4, network order
};

// The controllers module's trust state.
struct bm_trust {
    std::deque<double> lock_refusals;  // monotonic seconds of refusals within the lock window
    bool locked = false;               // pairing locked until locked_at + the hold, or allowed
    double locked_at = 0.0;            // monotonic seconds of the latest lock
    bool always_pair_run = false;      // this run asks known devices for the code too
    bool any_address_run = false;      // this run admits known devices from any address
};

constexpr double BM_DISCONNECT_PERIOD_S = 0.5;  // requested-disconnect poll

struct bm_controllers {
    ev_io udp_watcher{};             // controller datagrams; data = this
    int udp_fd = -1;                 // UDP controller socket
    ev_io listen_watcher{};          // controller accepts; data = this
    int listen_fd = -1;              // TCP controller listener; -1 when not open
    bm_listener_pause listen_pause;  // of listen_watcher
    ev_io discovery_watcher{};       // data = this while the discovery socket is open
    int discovery_fd = -1;           // UDP discovery socket
    std::unique_ptr<bm_discovery_limits> discovery_limits;   // replies of the last second
    char server_kind[65] = {};                               // "openstage"
    char server_platform[33] = {};                           // "osx"
    OrderedTable<bm_client> client_registry;                 // admitted controllers by addr_key
    OrderedTable<bm_tcp_connection> controller_connections;  // accepted controller sockets
    ev_timer disconnect_timer{};                             // 0.5 s requested-disconnect poll
    // Why a socket is not open ("" when it is), for the summary.
    std::string udp_error, tcp_error, discovery_error;

    // Binding hand-off (binding_result_post / binding_results_apply): copies of
    // downloaded documents waiting for the loop thread, oldest first.
    struct binding_result {
        std::string type;  // "config"; cut to 32 characters
        std::string key;   // the controller's addr_key; cut to 21 characters
        std::string body;  // the document text
    };
    std::mutex binding_lock;
    std::deque<binding_result> binding_results;

    // Pairing guard: times (monotonic seconds) of recent refused CONNECTs.
    std::deque<double> pairing_refusals;
    bool pairing_paused = false;
    bm_pairing_requests pairing_requests;  // the rate of new pairing requests
    // The client whose code the pairing screen shows; nullptr when none is shown.
    const bm_client* pairing_on_screen = nullptr;
    bm_trust trust;  // always-pair and the pairing lock (trust.h)

    bm_controller_events events;

    // The controller page's port (web_controller.h); nullptr when not open.
    std::unique_ptr<bm_web_controller, bm_web_controller_deleter> web;
    std::string web_error;   // why it is not open ("" when it is, or was not asked for)
    std::string web_holder;  // who holds its port when it was taken ("" unknown)
    // Pad change bytes sent in the loop pass numbered pad_pass (pad_pacing.h).
    unsigned pad_pass = 0;
    std::size_t pad_pass_bytes = 0;

    // Settings from the server's options.
    std::string bind_address = "0.0.0.0";  // of the controller and discovery sockets
    double client_time_scale = 1.0;        // see bm_server_options::client_time_scale

    // The modules below.
    bm_loop* loop = nullptr;
    bm_store* store = nullptr;
    bm_input* input = nullptr;
    bm_games* games = nullptr;

    bm_controllers();
    ~bm_controllers();
};

// Scaled per-controller period (see client_time_scale).
inline double controllers_period(const bm_controllers* controllers, double seconds) {
    return seconds * controllers->client_time_scale;
}
