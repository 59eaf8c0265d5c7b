// The controllers module's record: the controller sockets (UDP and TCP on 30001,
// discovery on 30002), the registry of admitted controllers, their accepted
// connections, the pairing guard, the binding hand-off, the module's timer and the
// events it raises, with the records of the modules below that controllers use.
// One per server, assembled by core.
#pragma once

#include <ev.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "controllers/trust.h"
#include "controllers/web_controller.h"
#include "server/server.h"
#include "server/table.h"

struct bm_client;
struct bm_tcp_connection;
struct bm_store;
struct bm_input;
struct bm_games;
struct bm_discovery_limits;

constexpr double BM_DISCONNECT_PERIOD_S = 0.5;  // requested-disconnect poll

// What the controllers tell the layers above, on the loop thread. Core fills every
// member before the loop starts and forwards each to the shells' hooks (core/hooks.h
// says what each means).
struct bm_controller_events {
    std::function<void(const std::string& name, const std::string& address, int index)>
        client_connected;
    std::function<void()> last_client_disconnected;
    std::function<void(const std::string& code)> show_pairing_code;
    std::function<void()> remove_pairing_screen;
    std::function<void()> pairing_paused;
    std::function<void(std::size_t refusals)> pairing_locked;
    std::function<void()> pairing_allowed;
    std::function<void(const std::string& url, const std::string& browser)> launch_game;
    std::function<void(const std::string& url, const std::string& key)> download_binding;
};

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
    bm_trust trust;  // always-pair and the pairing lock (trust.h)

    bm_controller_events events;

    // The controller page's port (web_controller.h); nullptr when not open.
    std::unique_ptr<bm_web_controller, bm_web_controller_deleter> web;
    std::string web_error;  // why it is not open ("" when it is, or was not asked for)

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

// Opening, in the order core calls them on the creating thread. controllers_open
// binds the controller datagram socket (false, with errno, when it cannot: the
// server cannot run without it) and starts its watcher; controllers_arm_timers arms
// the disconnect poll; open_discovery (discovery.h) follows;
// controllers_listen opens the TCP listener (tcp_error says why not). On the loop
// thread at shutdown, controllers_close_listener closes the listener before the
// games go, and controllers_close the rest: timers, datagram socket, every client
// and every connection whose first frame never admitted one.
bool controllers_open(bm_controllers* controllers, bm_loop* loop, bm_store* store, bm_input* input,
                      bm_games* games, int udp_port);
void controllers_arm_timers(bm_controllers* controllers);
void controllers_listen(bm_controllers* controllers, int tcp_port);
void controllers_close_listener(bm_controllers* controllers);
void controllers_close(bm_controllers* controllers);

// Number of admitted controllers.
std::size_t controllers_count(const bm_controllers* controllers);

// What a shell shows: whether a controller is connected, and the pairing code of a
// device waiting for it with its code shown ("" when none).
struct bm_controllers_status {
    bool connected = false;
    std::string pairing_code;
};
bm_controllers_status controllers_status(const bm_controllers* controllers);

// The device waiting for pairing code: its name and address. false when none is.
bool controllers_pairing_device(const bm_controllers* controllers, const std::string& code,
                                std::string* name, std::string* address);

// Scaled per-controller period (see client_time_scale).
double controllers_period(const bm_controllers* controllers, double seconds);
