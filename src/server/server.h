// The loop layer: libev's default loop and the thread that runs it, the hand-off of
// work into that thread, the reaper of closing connections, listener pauses, and
// the thin socket helpers (net_*) that all network code uses. It knows no module
// above it: a connection's owner gives it a close callback, and each subsystem arms
// its own timers on event_loop.
//
// Threads: core creates the loop record on the caller's (main) thread and starts the
// loop thread last. From then on the loop thread alone touches the modules' tables,
// the client records and the database. Shutdown runs its steps on the loop thread
// (through the wakeup ev_async) and joins it, so nothing touches a released record.
// Work from other threads reaches the loop only through server_run_on_loop or
// server_call_on_loop.
#pragma once

#include <ev.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/table.h"

struct bm_loop;
struct bm_tcp_connection;

// Well-known ports. Tests pass other ports (0: any free port) through the server's
// options; the shipped programs always use these.
constexpr int BM_CONTROLLER_PORT = 30001;  // UDP (protocol 3) and TCP (protocols 4, 5)
constexpr int BM_DISCOVERY_PORT = 30002;   // UDP, DISCOVER requests
constexpr int BM_CONSUMER_PORT = 30003;    // TCP on 127.0.0.1, local games
constexpr int BM_CONTROLLER_BACKLOG = 20;
constexpr int BM_CONSUMER_BACKLOG = 5;

// A listener whose accept ran out of descriptors (or kernel memory) stays readable,
// since the connection waits in the backlog; it is paused this long instead of
// being retried at once, which would spin the loop.
constexpr double BM_ACCEPT_PAUSE_S = 0.1;

// The pause of one listener after an accept failed for lack of descriptors.
struct bm_listener_pause {
    ev_timer timer{};           // one-shot BM_ACCEPT_PAUSE_S; restarts watcher; data = this
    ev_io* watcher = nullptr;   // the listener's read watcher
    bm_loop* owner = nullptr;   // the loop
    double reported_at = -1e9;  // ev_now of the last "accept() failed" line
};

// One per server.
struct bm_loop {
    struct ev_loop* event_loop = nullptr;                   // libev's default loop
    int stopping = 0;                                       // 1 from the first shutdown step on
    std::thread loop_thread;                                // runs ev_run until shutdown
    ev_async wakeup{};                                      // runs queued loop tasks (and shutdown)
    ev_prepare reaper{};                                    // releases connections marked closing
    std::mutex tasks_lock;                                  // guards tasks
    std::deque<std::function<void()>> tasks;                // work handed to the loop thread
    std::vector<std::function<void()>> graveyard;           // releases due at the next prepare
    bool loop_running = false;                              // the loop thread was started
    std::thread::id loop_thread_id;                         // id of loop_thread while it runs
    std::vector<bm_tcp_connection*> closing_connections;    // marked, not yet reaped
    std::vector<bm_tcp_connection*> unflushed_connections;  // written to, flush pending
};

// Runs task on the loop thread, soon; safe from any thread. Tasks queued after
// shutdown began are dropped.
void server_run_on_loop(bm_loop* loop, std::function<void()> task);

// Runs task on the loop thread and waits for it. Must not be called on the loop
// thread. Returns false when the server is shutting down and the task did not run.
bool server_call_on_loop(bm_loop* loop, const std::function<void()>& task);

// True on the loop thread.
bool server_on_loop_thread(const bm_loop* loop);
// True once the loop thread was started (false before creation ends and in a
// server whose thread could not start).
bool server_loop_running(const bm_loop* loop);
// libev's loop, for a watcher of one's own (started and stopped on the loop thread).
struct ev_loop* server_event_loop(bm_loop* loop);

// Runs release on the loop thread in the next ev_prepare pass (or at shutdown):
// records removed inside a callback are freed only after the callback returned.
void server_defer_release(bm_loop* loop, std::function<void()> release);

// The failure branch of a listener's accept callback, with errno as accept left it.
// When descriptors or kernel memory ran out (EMFILE, ENFILE, ENOBUFS, ENOMEM) the
// listener is paused for BM_ACCEPT_PAUSE_S and then retried, and "accept() failed"
// is printed at most once a minute per listener; other failures (the peer gave
// up, a signal) need nothing: the next readiness retries.
void server_accept_failed(bm_loop* loop, bm_listener_pause* pause, int err);

// Raises the soft limit of open descriptors to the hard limit, so that many
// connections do not exhaust the default soft limit. Returns the soft limit now
// in force (-1 when it cannot be read). Called once by each program's main.
long server_raise_descriptor_limit();

// The soft limit this process had before server_raise_descriptor_limit first
// raised it (the soft limit now in force when it never did; LONG_MAX for no limit,
// -1 when it cannot be read). Programs this process starts get it back: many
// (browsers among them) expect the usual limit, and select() fails beyond 1024.
long server_inherited_descriptor_limit();

// The loop's own steps, in the order core calls them. server_loop_init takes libev's
// default loop (creation, on the caller's thread). server_init_listener_pause
// prepares a listener's pause (server_accept_failed). server_loop_start starts the
// wake-up, the reaper and the loop thread (last step of creation). On the loop
// thread, shutdown calls server_loop_mark_stopping first (later tasks are dropped)
// and server_loop_finish last (reaps, runs the dropped tasks, stops the loop).
// server_loop_join runs last_task on the loop thread and joins it (or runs it here
// when the thread never started).
void server_loop_init(bm_loop* loop);
void server_init_listener_pause(bm_loop* loop, bm_listener_pause* pause, ev_io* watcher);
void server_loop_start(bm_loop* loop);
void server_loop_mark_stopping(bm_loop* loop);
void server_loop_finish(bm_loop* loop);
void server_loop_join(bm_loop* loop, std::function<void()> last_task);

// Closes the connections marked closing through their owners' on_close, then runs
// the deferred releases. Runs before the loop blocks (and at shutdown), so never
// inside a callback that still holds one of these records.
void server_reap(bm_loop* loop);

// Arms a repeating timer of period seconds on the loop; data goes to timer->data.
void server_arm_timer(bm_loop* loop, ev_timer* timer, void (*cb)(struct ev_loop*, ev_timer*, int),
                      double period, void* data);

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

// The link-layer address ("aa:bb:cc:dd:ee:ff", lower case) that the kernel's
// neighbour table holds for ip ("a.b.c.d"), from /proc/net/arp; "" when it has no
// complete entry (a loopback or routed peer, an entry that expired, no such file).
std::string net_link_address(const char* ip);
// The same lookup in table, text in the form of /proc/net/arp (a heading line,
// then "IP  HW-type  Flags  HW-address  Mask  Device" per entry). Exposed for tests.
std::string net_link_address_in(std::string_view table, std::string_view ip);
