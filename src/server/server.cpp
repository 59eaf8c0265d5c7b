// Server creation and shutdown, the loop thread, the hand-offs into it, the reaper
// of closing connections, and the socket helpers.
//
// Creation runs on the caller's thread in a fixed order and starts the loop thread
// last. Shutdown runs its steps on the loop thread (queued through the wakeup
// ev_async) and the caller joins the thread, so no callback can still be running
// when the record is released. The controller, consumer, discovery, input and store
// modules own what their sockets and timers do; this file only opens, arms and
// closes them.
#include "server/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <future>

#include "consumers/consumers.h"
#include "controllers/client.h"
#include "controllers/transport.h"
#include "input/binding.h"
#include "input/held_keys.h"
#include "input/injector.h"
#include "server/connection.h"
#include "server/discovery.h"
#include "server/strutil.h"
#include "store/store.h"

namespace {

// The system's error print: the text, a colon, a space and the system error text.
void print_error(const char* what, int err) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(err));
}

// Closes fd without disturbing errno, so the caller can still report why it failed.
void close_keep_errno(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
}

sockaddr_in make_bind_addr(const std::string& address, int port) {
    sockaddr_in addr{};
    if (!net_make_addr(address.c_str(), port, &addr)) net_make_addr("0.0.0.0", port, &addr);
    return addr;
}

int bound_port(int fd) {
    if (fd < 0) return -1;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

bm_server* server_of(void* data) { return static_cast<bm_server*>(data); }

void on_repeat_timer(struct ev_loop*, ev_timer* timer, int) { held_keys_tick(server_of(timer->data)); }
void on_config_timer(struct ev_loop*, ev_timer* timer, int) { binding_result_poll(server_of(timer->data)); }
void on_disconnect_timer(struct ev_loop*, ev_timer* timer, int) { on_disconnect_poll(server_of(timer->data)); }

void arm_timer(bm_server* server, ev_timer* timer, void (*cb)(struct ev_loop*, ev_timer*, int),
               double period) {
    ev_init(timer, cb);
    timer->repeat = period;
    timer->data = server;
    ev_timer_again(server->event_loop, timer);
}

// Releases whatever was handed to server_defer_release, and closes connections that
// conn_write or a first-frame time-out marked closing. Runs before the loop blocks,
// so never inside a callback that still holds one of these records.
void reap(bm_server* server) {
    if (server->reap_due) {
        server->reap_due = false;
        for (bm_tcp_connection* conn : server->controller_connections.snapshot()) {
            if (conn->closing) controller_connection_closed(server, conn);
        }
        for (bm_tcp_connection* conn : server->consumer_connections.snapshot()) {
            if (conn->closing) consumer_close_connection(server, conn);
        }
    }
    while (!server->graveyard.empty()) {
        std::vector<std::function<void()>> due;
        due.swap(server->graveyard);
        for (auto& release : due) release();
    }
}

void on_prepare(struct ev_loop*, ev_prepare* watcher, int) { reap(server_of(watcher->data)); }

// The end of a listener's pause: its watcher reads again. A connection still
// waiting in the backlog makes it readable at once, so accept is retried now.
void on_listener_pause_end(struct ev_loop* loop, ev_timer* timer, int) {
    auto* pause = static_cast<bm_listener_pause*>(timer->data);
    if (!pause->owner->stopping) ev_io_start(loop, pause->watcher);
}

void init_listener_pause(bm_server* server, bm_listener_pause* pause, ev_io* watcher) {
    ev_timer_init(&pause->timer, on_listener_pause_end, BM_ACCEPT_PAUSE_S, 0.0);
    pause->timer.data = pause;
    pause->owner = server;
    pause->watcher = watcher;
}

// Shutdown steps, on the loop thread.
void shutdown_on_loop(bm_server* server) {
    struct ev_loop* loop = server->event_loop;
    {
        std::lock_guard<std::mutex> guard(server->tasks_lock);
        server->stopping = 1;
    }
    ev_timer_stop(loop, &server->consumer_pause.timer);
    ev_timer_stop(loop, &server->listen_pause.timer);
    consumer_shutdown(server);
    if (server->listen_fd >= 0) {
        ev_io_stop(loop, &server->listen_watcher);
        net_close(server->listen_fd);
        server->listen_fd = -1;
    }
    close_discovery(server);
    db_close(server);
    ev_timer_stop(loop, &server->config_timer);
    ev_timer_stop(loop, &server->repeat_timer);
    ev_timer_stop(loop, &server->disconnect_timer);
    ev_io_stop(loop, &server->udp_watcher);
    if (server->udp_fd >= 0) {
        net_close(server->udp_fd);
        server->udp_fd = -1;
    }
    for (bm_client* client : server->client_registry.snapshot()) client_remove(client);
    // Connections whose first frame never admitted a client.
    for (bm_tcp_connection* conn : server->controller_connections.snapshot()) {
        remove_connection(server, conn);
    }
    reap(server);
    // Tasks still queued see stopping and only report that they did not run.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> guard(server->tasks_lock);
        dropped.swap(server->tasks);
    }
    for (auto& task : dropped) task();
    ev_prepare_stop(loop, &server->reaper);
    ev_async_stop(loop, &server->wakeup);
    ev_break(loop, EVBREAK_ALL);
}

void on_wakeup(struct ev_loop*, ev_async* watcher, int) {
    bm_server* server = server_of(watcher->data);
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> guard(server->tasks_lock);
            if (server->tasks.empty()) return;
            task = std::move(server->tasks.front());
            server->tasks.pop_front();
        }
        task();
        if (server->stopping) return;
    }
}

bool copy_trimmed(std::span<char> out, const char* text) {
    if (text == nullptr) return false;
    copy_truncated(out, text);
    str_trim(out.data());
    return out[0] != 0;
}

}  // namespace

bm_server::~bm_server() = default;

bm_server* server_create(const char* kind, const char* platform, bm_server_options options) {
    char kind_buf[65];
    char platform_buf[33];
    if (!copy_trimmed(kind_buf, kind) || !copy_trimmed(platform_buf, platform)) return nullptr;

    auto* server = new bm_server;
    server->options = std::move(options);
    server->data_dir = server->options.data_dir;
    server->injector_backend = server->options.injector ? server->options.injector : injector_create_none();
    server->injector.reset(input_simulator_create(server->injector_backend));
    server->announced_uid[0] = 0;

    sockaddr_in udp_addr = make_bind_addr(server->options.bind_address, server->options.controller_udp_port);
    server->udp_fd = net_open_udp(reinterpret_cast<sockaddr*>(&udp_addr), sizeof(udp_addr));
    if (server->udp_fd < 0) {
        print_error("socket() failed", errno);
        delete server;
        return nullptr;
    }

    server->event_loop = ev_default_loop(0);
    init_listener_pause(server, &server->listen_pause, &server->listen_watcher);
    init_listener_pause(server, &server->consumer_pause, &server->consumer_watcher);
    // libev's default loop reaps every child on SIGCHLD, which would steal the exit
    // status of processes that the shell or a test waits for. This system watches no
    // children through libev, so the signal goes back to its default disposition.
    signal(SIGCHLD, SIG_DFL);

    copy_truncated(server->server_kind, kind_buf);
    copy_truncated(server->server_platform, platform_buf);
    std::string host = server->options.host_name;
    if (host.empty()) {
        char name[256] = {};
        if (gethostname(name, sizeof(name) - 1) == 0) host = name;
    }
    copy_truncated(server->desktop_name, host);

    db_open(server);
    server->escaped_name = url_escape(server->desktop_name);

    ev_io_init(&server->udp_watcher, on_controller_datagram, server->udp_fd, EV_READ);
    server->udp_watcher.data = server;
    ev_io_start(server->event_loop, &server->udp_watcher);

    arm_timer(server, &server->repeat_timer, on_repeat_timer, BM_REPEAT_PERIOD_S);
    arm_timer(server, &server->config_timer, on_config_timer, BM_CONFIG_PERIOD_S);
    arm_timer(server, &server->disconnect_timer, on_disconnect_timer, BM_DISCONNECT_PERIOD_S);

    server->discovery_watcher.data = nullptr;
    if (server->options.discovery_port >= 0) {
        open_discovery(server);
        if (server->discovery_fd < 0) server->discovery_error = std::strerror(errno);
    } else {
        server->discovery_error = "disabled";
    }

    sockaddr_in tcp_addr = make_bind_addr(server->options.bind_address, server->options.controller_tcp_port);
    server->listen_fd = net_open_listener(reinterpret_cast<sockaddr*>(&tcp_addr), sizeof(tcp_addr),
                                          BM_CONTROLLER_BACKLOG);
    if (server->listen_fd >= 0) {
        ev_io_init(&server->listen_watcher, on_controller_accept, server->listen_fd, EV_READ);
        server->listen_watcher.data = server;
        ev_io_start(server->event_loop, &server->listen_watcher);
    } else {
        server->tcp_error = std::strerror(errno);
    }

    if (server->options.consumer_port >= 0) {
        consumer_listen(server);
        if (server->consumer_fd < 0) server->consumer_error = std::strerror(errno);
    } else {
        server->consumer_error = "disabled";
    }

    ev_async_init(&server->wakeup, on_wakeup);
    server->wakeup.data = server;
    ev_async_start(server->event_loop, &server->wakeup);
    ev_prepare_init(&server->reaper, on_prepare);
    server->reaper.data = server;
    ev_prepare_start(server->event_loop, &server->reaper);

    std::promise<void> started;
    auto started_future = started.get_future();
    try {
        server->loop_thread = std::thread([server, &started] {
            server->loop_thread_id = std::this_thread::get_id();
            started.set_value();
            ev_run(server->event_loop, 0);
        });
        started_future.wait();
        server->loop_running = true;
    } catch (const std::system_error& error) {
        print_error("Thread problem", error.code().value());
    }
    return server;
}

void server_destroy(bm_server* server) {
    if (server == nullptr) return;
    if (server->loop_running) {
        {
            std::lock_guard<std::mutex> guard(server->tasks_lock);
            server->tasks.emplace_back([server] { shutdown_on_loop(server); });
        }
        ev_async_send(server->event_loop, &server->wakeup);
        server->loop_thread.join();
    } else {
        shutdown_on_loop(server);
    }
    held_keys_clear(server);
    delete server;
}

void server_set_name(bm_server* server, const char* name) {
    if (server == nullptr || name == nullptr) return;
    copy_truncated(server->desktop_name, name);
}

std::size_t server_client_count(const bm_server* server) { return server->client_registry.size(); }

void server_run_on_loop(bm_server* server, std::function<void()> task) {
    {
        std::lock_guard<std::mutex> guard(server->tasks_lock);
        if (server->stopping) return;
        server->tasks.push_back([server, task = std::move(task)] {
            if (!server->stopping) task();
        });
    }
    ev_async_send(server->event_loop, &server->wakeup);
}

bool server_call_on_loop(bm_server* server, const std::function<void()>& task) {
    if (server_on_loop_thread(server) || !server->loop_running) {
        task();
        return true;
    }
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    {
        std::lock_guard<std::mutex> guard(server->tasks_lock);
        if (server->stopping) return false;
        server->tasks.push_back([server, &task, done] {
            if (server->stopping) {
                done->set_value(false);
                return;
            }
            task();
            done->set_value(true);
        });
    }
    ev_async_send(server->event_loop, &server->wakeup);
    // Shutdown runs every queued task (which then reports false), so this returns.
    return result.get();
}

bool server_on_loop_thread(const bm_server* server) {
    return server->loop_running && std::this_thread::get_id() == server->loop_thread_id;
}

void server_defer_release(bm_server* server, std::function<void()> release) {
    server->graveyard.push_back(std::move(release));
}

int server_controller_udp_port(const bm_server* server) { return bound_port(server->udp_fd); }
int server_controller_tcp_port(const bm_server* server) { return bound_port(server->listen_fd); }
int server_discovery_port(const bm_server* server) { return bound_port(server->discovery_fd); }
int server_consumer_port(const bm_server* server) { return bound_port(server->consumer_fd); }

void server_accept_failed(bm_server* server, bm_listener_pause* pause, int err) {
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return;
    struct ev_loop* loop = server->event_loop;
    ev_io_stop(loop, pause->watcher);
    if (!ev_is_active(&pause->timer)) {
        ev_timer_set(&pause->timer, BM_ACCEPT_PAUSE_S, 0.0);
        ev_timer_start(loop, &pause->timer);
    }
    // Once a minute is enough to tell why connections wait; every pause would be
    // ten lines a second while the descriptors stay exhausted.
    if (ev_now(loop) - pause->reported_at >= 60.0) {
        pause->reported_at = ev_now(loop);
        print_error("accept() failed", err);
    }
}

long server_raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(limit.rlim_cur);
}

double server_client_period(const bm_server* server, double seconds) {
    return seconds * server->options.client_time_scale;
}

/* ---------------------------------------------------------------------------------
 * Socket helpers
 * ------------------------------------------------------------------------------ */

ssize_t net_send(int sock, const void* bytes, std::size_t length, int flags) {
    return ::send(sock, bytes, length, flags | MSG_NOSIGNAL);
}

ssize_t net_send_to(int sock, const void* bytes, std::size_t length, int flags,
                    const sockaddr* addr, socklen_t addr_len) {
    return ::sendto(sock, bytes, length, flags | MSG_NOSIGNAL, addr, addr_len);
}

ssize_t net_recv(int sock, void* buffer, std::size_t size, int flags) {
    return ::recv(sock, buffer, size, flags);
}

ssize_t net_recv_from(int sock, void* buffer, std::size_t size, sockaddr* addr_out,
                      socklen_t* addr_len) {
    return ::recvfrom(sock, buffer, size, 0, addr_out, addr_len);
}

int net_open_udp(const sockaddr* addr, socklen_t addr_len) {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    if (::bind(sock, addr, addr_len) != 0) {
        close_keep_errno(sock);
        return -1;
    }
    return sock;
}

int net_open_broadcast_udp(const sockaddr* addr, socklen_t addr_len) {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        print_error("socket() failed", errno);
        return -1;
    }
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        print_error("reuseaddr failed", errno);
        close_keep_errno(sock);
        return -1;
    }
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        print_error("send broadcast failed", errno);
        close_keep_errno(sock);
        return -1;
    }
    if (::bind(sock, addr, addr_len) != 0) {
        print_error("bind() failed", errno);
        close_keep_errno(sock);
        return -1;
    }
    return sock;
}

int net_open_listener(const sockaddr* addr, socklen_t addr_len, int backlog) {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        print_error("socket() failed", errno);
        return -1;
    }
    // Connections that this side closed (a phone's BYE) linger in TIME_WAIT for a
    // minute; without address reuse a restarted desktop could not listen again until
    // they expire. On Linux this never lets two listeners share the port.
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(sock, addr, addr_len) != 0) {
        print_error("bind() failed", errno);
        close_keep_errno(sock);
        return -1;
    }
    if (::listen(sock, backlog) != 0) {
        print_error("listen() failed", errno);
        close_keep_errno(sock);
        return -1;
    }
    return sock;
}

int net_accept(int listener, sockaddr* addr_out, socklen_t* addr_len, int options) {
    int sock = ::accept4(listener, addr_out, addr_len, SOCK_CLOEXEC);
    if (sock >= 0 && options != 0) {
        int on = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    return sock;
}

void net_close(int sock) {
    if (sock < 0) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

std::string net_addr_key(const sockaddr_in& addr) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip));
    char key[32];
    std::snprintf(key, sizeof(key), "%s:%d", ip, ntohs(addr.sin_port));
    return key;
}

bool net_make_addr(const char* text, int port, sockaddr_in* out) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, text, &addr.sin_addr) != 1) return false;
    *out = addr;
    return true;
}
