// The server object: every socket of the system, libev's default loop and the thread
// that runs it, the three server-wide timers, the desktop's identity and the heads
// of the tables of controllers, held keys, controller connections and consumers.
// Its creation and shutdown (which module opens when) belong to core/core.h; this
// header is the loop layer's surface.
//
// Threads: server_create runs on the caller's (main) thread and starts the loop
// thread last. From then on the loop thread alone touches the tables, the client
// records and the database. server_destroy runs the shutdown steps on the loop
// thread (through an ev_async) and joins it, so nothing touches a released record.
// Work from other threads reaches the loop only through server_run_on_loop or the
// binding hand-off (binding_result_post).
//
// This file also holds the thin socket helpers (net_*) that all network code uses.
#pragma once

#include <ev.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/notification_center.h"
#include "server/table.h"

struct sqlite3;
struct bm_server;
struct bm_client;
struct bm_tcp_connection;
struct bm_consumer;
struct bm_controller_ops;
struct bm_key;
struct bm_discovery_limits;
class InputSimulator;
class Injector;
struct InputSimulatorDeleter {
    void operator()(InputSimulator* simulator) const;  // defined by the input module
};
struct bm_game_web;
struct bm_game_web_deleter {
    void operator()(bm_game_web* web) const;  // defined by the game link (consumers)
};

// Well-known ports. Tests pass other ports (0: any free port) through
// bm_server_options; the shipped programs always use these.
constexpr int BM_CONTROLLER_PORT = 30001;  // UDP (protocol 3) and TCP (protocols 4, 5)
constexpr int BM_DISCOVERY_PORT = 30002;   // UDP, DISCOVER requests
constexpr int BM_CONSUMER_PORT = 30003;    // TCP on 127.0.0.1, local games
constexpr int BM_CONTROLLER_BACKLOG = 20;
constexpr int BM_CONSUMER_BACKLOG = 5;

// A listener whose accept ran out of descriptors (or kernel memory) stays readable,
// since the connection waits in the backlog; it is paused this long instead of
// being retried at once, which would spin the loop.
constexpr double BM_ACCEPT_PAUSE_S = 0.1;

constexpr double BM_REPEAT_PERIOD_S = 0.05;     // held-key repeat tick
constexpr double BM_CONFIG_PERIOD_S = 0.25;     // binding-result poll
constexpr double BM_DISCONNECT_PERIOD_S = 0.5;  // requested-disconnect poll

// How a server is created. The defaults are the shipped behaviour.
struct bm_server_options {
    int controller_udp_port = BM_CONTROLLER_PORT;
    int controller_tcp_port = BM_CONTROLLER_PORT;
    int discovery_port = BM_DISCOVERY_PORT;  // -1: no discovery socket
    int consumer_port = BM_CONSUMER_PORT;    // -1: no consumer listener
    // Address the controller and discovery sockets bind to. Tests use 127.0.0.1.
    std::string bind_address = "0.0.0.0";
    // Folder of the database file "info" and the binding cache files. Empty: no
    // database (the server runs without persistence).
    std::string data_dir;
    // Test-only: multiplies the per-controller periods (connect 1.5 s, ping 5 s,
    // resend 2 s) and the 5-second first-frame limit, so protocol timing can be
    // tested in a fraction of the time. The shipped programs never change it.
    double client_time_scale = 1.0;
    // Injection backend; nullptr gives the "none" backend.
    std::shared_ptr<Injector> injector;
    // Host name to use instead of gethostname (tests).
    std::string host_name;
    // Page origins allowed to open the game link over WebSocket besides the
    // built-in ones (--allow-origin; BM_ALLOWED_ORIGINS adds more).
    std::vector<std::string> allowed_origins;
};

// The pause of one listener after an accept failed for lack of descriptors.
struct bm_listener_pause {
    ev_timer timer{};            // one-shot BM_ACCEPT_PAUSE_S; restarts watcher; data = this
    ev_io* watcher = nullptr;    // the listener's read watcher
    bm_server* owner = nullptr;  // the server
    double reported_at = -1e9;   // ev_now of the last "accept() failed" line
};

// One per process in the shipped programs; tests create and destroy several in turn.
struct bm_server {
    struct ev_loop* event_loop = nullptr;     // libev's default loop
    ev_io udp_watcher{};                      // controller datagrams; data = this
    int udp_fd = -1;                          // UDP controller socket
    ev_io listen_watcher{};                   // controller accepts; data = this
    int listen_fd = -1;                       // TCP controller listener; -1 when not open
    sqlite3* database = nullptr;              // nullptr: running without persistence
    ev_io discovery_watcher{};                // data = this while the discovery socket is open
    int discovery_fd = -1;                    // UDP discovery socket
    char announced_uid[65] = {};              // UUID last handed to the UID hook
    char desktop_name[65] = {};               // display name (host name or stored clientname)
    std::string escaped_name;                 // url_escape(desktop_name) as advertised
    char server_uid[65] = {};                 // the server's UUID, 36 characters
    char server_kind[65] = {};                // "openstage"
    char server_platform[33] = {};            // "osx"
    OrderedTable<bm_client> client_registry;  // admitted controllers by addr_key
    std::vector<bm_key*> held_keys;           // held keys (see held_keys.h)
    OrderedTable<bm_tcp_connection> controller_connections;  // accepted controller sockets
    int stopping = 0;                                        // 1 from the first shutdown step on
    ev_timer repeat_timer{};                                 // 0.05 s held-key repeat
    ev_timer config_timer{};                                 // 0.25 s binding-result poll
    ev_timer disconnect_timer{};                             // 0.5 s requested-disconnect poll
    std::thread loop_thread;                                 // runs ev_run until shutdown
    int consumer_fd = -1;                                    // TCP 127.0.0.1:30003 listener
    ev_io consumer_watcher{};                                // consumer accepts; data = this
    OrderedTable<bm_tcp_connection> consumer_connections;    // accepted game sockets
    OrderedTable<bm_consumer> consumer_table;                // games that sent bytes
    const bm_controller_ops* controller_ops = nullptr;  // handed over by consumer_open
    std::unique_ptr<bm_game_web, bm_game_web_deleter> game_web;  // the game link's WebSocket side

    // ---- Linux realisation ----
    bm_server_options options;
    std::string data_dir;                        // options.data_dir; "" without database
    std::string database_error;                  // why the database is unavailable or read-only
    std::shared_ptr<Injector> injector_backend;  // the platform backend
    std::unique_ptr<InputSimulator, InputSimulatorDeleter> injector;  // key names, flags
    NotificationCenter notifications;                       // the six core-to-shell notifications
    ev_async wakeup{};                                      // runs queued loop tasks (and shutdown)
    ev_prepare reaper{};                                    // releases connections marked closing
    std::mutex tasks_lock;                                  // guards tasks
    std::deque<std::function<void()>> tasks;                // work handed to the loop thread
    std::vector<std::function<void()>> graveyard;           // releases due at the next prepare
    bool loop_running = false;                              // the loop thread was started
    std::thread::id loop_thread_id;                         // id of loop_thread while it runs
    std::vector<bm_tcp_connection*> closing_connections;    // marked, not yet reaped
    bm_listener_pause listen_pause;                         // of listen_watcher (controllers)
    bm_listener_pause consumer_pause;                       // of consumer_watcher (games)
    std::unique_ptr<bm_discovery_limits> discovery_limits;  // replies of the last second
    // Why a socket is not open ("" when it is), for the daemon's summary.
    std::string udp_error, tcp_error, discovery_error, consumer_error;

    // Binding hand-off (binding_result_post / binding_result_poll): copies of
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

    bm_server();
    ~bm_server();
};

// Copies name (at most 64 bytes) into desktop_name; nothing else changes.
void server_set_name(bm_server* server, const char* name);

// Number of admitted controllers.
std::size_t server_client_count(const bm_server* server);

// Runs task on the loop thread, soon; safe from any thread. Tasks queued after
// shutdown began are dropped.
void server_run_on_loop(bm_server* server, std::function<void()> task);

// Runs task on the loop thread and waits for it. Must not be called on the loop
// thread. Returns false when the server is shutting down and the task did not run.
bool server_call_on_loop(bm_server* server, const std::function<void()>& task);

// True on the loop thread of server.
bool server_on_loop_thread(const bm_server* server);

// Runs release on the loop thread in the next ev_prepare pass (or at shutdown):
// records removed inside a callback are freed only after the callback returned.
void server_defer_release(bm_server* server, std::function<void()> release);

// The failure branch of a listener's accept callback, with errno as accept left it.
// When descriptors or kernel memory ran out (EMFILE, ENFILE, ENOBUFS, ENOMEM) the
// listener is paused for BM_ACCEPT_PAUSE_S and then retried, and "accept() failed"
// is printed at most once a minute per listener; other failures (the peer gave
// up, a signal) need nothing: the next readiness retries.
void server_accept_failed(bm_server* server, bm_listener_pause* pause, int err);

// Raises the soft limit of open descriptors to the hard limit, so that many
// connections do not exhaust the default soft limit. Returns the soft limit now
// in force (-1 when it cannot be read). Called once by each program's main.
long server_raise_descriptor_limit();

// The loop's own steps, in the order core calls them. server_init_listener_pause
// prepares a listener's pause (server_accept_failed). server_loop_start starts the
// wake-up, the reaper and the loop thread (last step of creation). On the loop
// thread, shutdown calls server_loop_mark_stopping first (later tasks are dropped)
// and server_loop_finish last (reaps, runs the dropped tasks, stops the loop).
// server_loop_join runs last_task on the loop thread and joins it (or runs it here
// when the thread never started).
void server_init_listener_pause(bm_server* server, bm_listener_pause* pause, ev_io* watcher);
void server_loop_start(bm_server* server);
void server_loop_mark_stopping(bm_server* server);
void server_loop_finish(bm_server* server);
void server_loop_join(bm_server* server, std::function<void()> last_task);

// Closes the connections marked closing through their owners' on_close, then runs
// the deferred releases. Runs before the loop blocks (and at shutdown), so never
// inside a callback that still holds one of these records.
void server_reap(bm_server* server);

// Scaled per-controller period (see bm_server_options::client_time_scale).
double server_client_period(const bm_server* server, double seconds);

// ---- Socket helpers: IPv4, return what the system call returns (-1 on failure).
// Sends never raise SIGPIPE (MSG_NOSIGNAL is always added).
ssize_t net_send(int sock, const void* bytes, std::size_t length, int flags);
ssize_t net_send_to(int sock, const void* bytes, std::size_t length, int flags,
                    const sockaddr* addr, socklen_t addr_len);
ssize_t net_recv(int sock, void* buffer, std::size_t size, int flags);
ssize_t net_recv_from(int sock, void* buffer, std::size_t size, sockaddr* addr_out,
                      socklen_t* addr_len);
// UDP socket bound to addr, no options; prints nothing.
int net_open_udp(const sockaddr* addr, socklen_t addr_len);
// UDP socket with SO_REUSEADDR and SO_BROADCAST, bound; prints "reuseaddr failed",
// "send broadcast failed" or "bind() failed" and returns -1 on failure.
int net_open_broadcast_udp(const sockaddr* addr, socklen_t addr_len);
// TCP listener (address reuse on, so TIME_WAIT connections of an earlier run do not
// block it; a listening socket still does), bound and listening; prints "socket() failed",
// "bind() failed" or "listen() failed" and returns -1 on failure.
int net_open_listener(const sockaddr* addr, socklen_t addr_len, int backlog);
// accept; with options set, enables TCP_NODELAY on the new socket.
int net_accept(int listener, sockaddr* addr_out, socklen_t* addr_len, int options);
// shutdown(SHUT_RDWR) and close.
void net_close(int sock);

// Port a socket is bound to; -1 when fd < 0 or it cannot be read.
int net_bound_port(int fd);
// "a.b.c.d:port" of an IPv4 address (at most 21 characters).
std::string net_addr_key(const sockaddr_in& addr);
// IPv4 address of text:port; false when text is not a dotted quad.
bool net_make_addr(const char* text, int port, sockaddr_in* out);
