// The loop layer: the loop thread, the hand-offs into it, the reaper of closing
// connections, listener pauses, and the socket helpers. Which modules open and
// close in what order is core's business (core/core.cpp); nothing here knows a
// kind of connection or a subsystem.
#include "server/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string_view>
#include <vector>

#include "server/connection.h"
#include "util/strutil.h"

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

bm_loop* loop_of(void* data) {
    return static_cast<bm_loop*>(data);
}

// Before the loop waits: closes what was marked, then sends what was written in
// this pass (the reaper's closes may have written too).
void on_prepare(struct ev_loop*, ev_prepare* watcher, int) {
    server_reap(loop_of(watcher->data));
    conn_flush_all(loop_of(watcher->data));
}

// The end of a listener's pause: its watcher reads again. A connection still
// waiting in the backlog makes it readable at once, so accept is retried now.
void on_listener_pause_end(struct ev_loop* loop, ev_timer* timer, int) {
    auto* pause = static_cast<bm_listener_pause*>(timer->data);
    if (!pause->owner->stopping) ev_io_start(loop, pause->watcher);
}

}  // namespace

void server_init_listener_pause(bm_loop* server, bm_listener_pause* pause, ev_io* watcher) {
    ev_timer_init(&pause->timer, on_listener_pause_end, BM_ACCEPT_PAUSE_S, 0.0);
    pause->timer.data = pause;
    pause->owner = server;
    pause->watcher = watcher;
}

namespace {

void on_wakeup(struct ev_loop*, ev_async* watcher, int) {
    bm_loop* server = loop_of(watcher->data);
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

}  // namespace

void server_reap(bm_loop* server) {
    // Marked in order; an owner's close may mark or close others, which conn_close
    // takes off the list, so the list is re-read after every close.
    while (!server->closing_connections.empty()) {
        bm_tcp_connection* conn = server->closing_connections.front();
        server->closing_connections.erase(server->closing_connections.begin());
        if (conn->on_close != nullptr) conn->on_close(conn);
    }
    while (!server->graveyard.empty()) {
        std::vector<std::function<void()>> due;
        due.swap(server->graveyard);
        for (auto& release : due) release();
    }
}

void server_loop_init(bm_loop* server) {
    server->event_loop = ev_default_loop(0);
    // libev's default loop reaps every child on SIGCHLD, which would steal the exit
    // status of processes that the shell or a test waits for. This system watches no
    // children through libev, so the signal goes back to its default disposition.
    signal(SIGCHLD, SIG_DFL);
}

void server_arm_timer(bm_loop* server, ev_timer* timer, void (*cb)(struct ev_loop*, ev_timer*, int),
                      double period, void* data) {
    ev_init(timer, cb);
    timer->repeat = period;
    timer->data = data;
    ev_timer_again(server->event_loop, timer);
}

void server_loop_start(bm_loop* server) {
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
}

void server_loop_mark_stopping(bm_loop* server) {
    std::lock_guard<std::mutex> guard(server->tasks_lock);
    server->stopping = 1;
}

void server_loop_finish(bm_loop* server) {
    struct ev_loop* loop = server->event_loop;
    server_reap(server);
    conn_flush_all(server);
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

void server_loop_join(bm_loop* server, std::function<void()> last_task) {
    if (server->loop_running) {
        {
            std::lock_guard<std::mutex> guard(server->tasks_lock);
            server->tasks.emplace_back(std::move(last_task));
        }
        ev_async_send(server->event_loop, &server->wakeup);
        server->loop_thread.join();
    } else {
        last_task();
    }
}

void server_run_on_loop(bm_loop* server, std::function<void()> task) {
    {
        std::lock_guard<std::mutex> guard(server->tasks_lock);
        if (server->stopping) return;
        server->tasks.push_back([server, task = std::move(task)] {
            if (!server->stopping) task();
        });
    }
    ev_async_send(server->event_loop, &server->wakeup);
}

bool server_call_on_loop(bm_loop* server, const std::function<void()>& task) {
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

bool server_loop_running(const bm_loop* server) {
    return server->loop_running;
}

struct ev_loop* server_event_loop(bm_loop* server) {
    return server->event_loop;
}

bool server_on_loop_thread(const bm_loop* server) {
    return server->loop_running && std::this_thread::get_id() == server->loop_thread_id;
}

void server_defer_release(bm_loop* server, std::function<void()> release) {
    server->graveyard.push_back(std::move(release));
}

int net_bound_port(int fd) {
    if (fd < 0) return -1;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

void server_accept_failed(bm_loop* server, bm_listener_pause* pause, int err) {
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

namespace {

long as_long(rlim_t value) {
    return value == RLIM_INFINITY ? LONG_MAX : static_cast<long>(value);
}

// The soft limit before the first raise; -1 until a raise happened.
std::atomic<long> inherited_descriptor_limit{-1};

}  // namespace

long server_raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            long unset = -1;
            inherited_descriptor_limit.compare_exchange_strong(unset, as_long(limit.rlim_cur));
            limit = raised;
        }
    }
    return as_long(limit.rlim_cur);
}

long server_inherited_descriptor_limit() {
    if (const long inherited = inherited_descriptor_limit.load(); inherited >= 0) return inherited;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    return as_long(limit.rlim_cur);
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

std::string net_link_address_in(std::string_view table, std::string_view ip) {
    constexpr unsigned ATF_COM = 0x2;           // the entry is complete: the address was resolved
    std::size_t line_start = table.find('\n');  // past the heading
    while (line_start != std::string_view::npos && line_start < table.size()) {
        ++line_start;
        const std::size_t line_end = table.find('\n', line_start);
        const std::string_view line = table.substr(
            line_start, line_end == std::string_view::npos ? line_end : line_end - line_start);
        line_start = line_end;
        std::vector<std::string_view> fields;
        for (std::size_t pos = 0; fields.size() < 4;) {
            pos = line.find_first_not_of(" \t", pos);
            if (pos == std::string_view::npos) break;
            const std::size_t end = line.find_first_of(" \t", pos);
            fields.push_back(line.substr(pos, end == std::string_view::npos ? end : end - pos));
            pos = end;
        }
        if (fields.size() < 4 || fields[0] != ip) continue;
        const unsigned long flags = std::strtoul(std::string(fields[2]).c_str(), nullptr, 16);
        if ((flags & ATF_COM) == 0 || fields[3] == "00:00:00:00:00:00") return "";
        std::string link(fields[3]);
        for (char& c : link) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return link;
    }
    return "";
}

std::string net_link_address(const char* ip) {
    std::FILE* file = std::fopen("/proc/net/arp", "re");
    if (file == nullptr) return "";
    std::string table;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) table.append(chunk, got);
    std::fclose(file);
    return net_link_address_in(table, ip);
}

bool net_make_addr(const char* text, int port, sockaddr_in* out) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, text, &addr.sin_addr) != 1) return false;
    *out = addr;
    return true;
}
