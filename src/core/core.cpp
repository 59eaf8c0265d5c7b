// Server creation and shutdown: which module opens and closes in what order, and
// the server-wide timers, each of which belongs to one subsystem.
//
// Creation runs on the caller's thread in a fixed order and starts the loop thread
// last. Shutdown runs its steps on the loop thread (queued through the wakeup
// ev_async) and the caller joins the thread, so no callback can still be running
// when the record is released. The controller, consumer, discovery, input and store
// modules own what their sockets and timers do; this file only opens, arms and
// closes them.
#include "core/core.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "consumers/consumers.h"
#include "controllers/binding.h"
#include "controllers/client.h"
#include "controllers/commands.h"
#include "controllers/discovery.h"
#include "controllers/transport.h"
#include "input/held_keys.h"
#include "input/injector.h"
#include "server/connection.h"
#include "server/server.h"
#include "server/strutil.h"
#include "store/store.h"

namespace {

sockaddr_in make_bind_addr(const std::string& address, int port) {
    sockaddr_in addr{};
    if (!net_make_addr(address.c_str(), port, &addr)) net_make_addr("0.0.0.0", port, &addr);
    return addr;
}

bm_server* server_of(void* data) {
    return static_cast<bm_server*>(data);
}

void on_repeat_timer(struct ev_loop*, ev_timer* timer, int) {
    held_keys_tick(server_of(timer->data));
}
void on_config_timer(struct ev_loop*, ev_timer* timer, int) {
    binding_result_poll(server_of(timer->data));
}
void on_disconnect_timer(struct ev_loop*, ev_timer* timer, int) {
    on_disconnect_poll(server_of(timer->data));
}

void arm_timer(bm_server* server, ev_timer* timer, void (*cb)(struct ev_loop*, ev_timer*, int),
               double period) {
    ev_init(timer, cb);
    timer->repeat = period;
    timer->data = server;
    ev_timer_again(server->event_loop, timer);
}

// Shutdown steps, on the loop thread.
void shutdown_on_loop(bm_server* server) {
    struct ev_loop* loop = server->event_loop;
    server_loop_mark_stopping(server);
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
    server_loop_finish(server);
}

bool copy_trimmed(std::span<char> out, const char* text) {
    if (text == nullptr) return false;
    copy_truncated(out, text);
    str_trim(out.data());
    return out[0] != 0;
}

}  // namespace

bm_server::bm_server() : discovery_limits(std::make_unique<bm_discovery_limits>()) {}
bm_server::~bm_server() = default;

bm_server* server_create(const char* kind, const char* platform, bm_server_options options) {
    char kind_buf[65];
    char platform_buf[33];
    if (!copy_trimmed(kind_buf, kind) || !copy_trimmed(platform_buf, platform)) return nullptr;

    auto* server = new bm_server;
    server->options = std::move(options);
    server->data_dir = server->options.data_dir;
    server->injector_backend =
        server->options.injector ? server->options.injector : injector_create_none();
    server->injector.reset(input_simulator_create(server->injector_backend));
    server->announced_uid[0] = 0;

    sockaddr_in udp_addr =
        make_bind_addr(server->options.bind_address, server->options.controller_udp_port);
    server->udp_fd = net_open_udp(reinterpret_cast<sockaddr*>(&udp_addr), sizeof(udp_addr));
    if (server->udp_fd < 0) {
        std::fprintf(stderr, "socket() failed: %s\n", std::strerror(errno));
        delete server;
        return nullptr;
    }

    server->event_loop = ev_default_loop(0);
    server_init_listener_pause(server, &server->listen_pause, &server->listen_watcher);
    server_init_listener_pause(server, &server->consumer_pause, &server->consumer_watcher);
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

    sockaddr_in tcp_addr =
        make_bind_addr(server->options.bind_address, server->options.controller_tcp_port);
    server->listen_fd = net_open_listener(reinterpret_cast<sockaddr*>(&tcp_addr), sizeof(tcp_addr),
                                          BM_CONTROLLER_BACKLOG);
    if (server->listen_fd >= 0) {
        ev_io_init(&server->listen_watcher, on_controller_accept, server->listen_fd, EV_READ);
        server->listen_watcher.data = server;
        ev_io_start(server->event_loop, &server->listen_watcher);
    } else {
        server->tcp_error = std::strerror(errno);
    }

    consumer_open(server, controller_game_ops());
    if (server->options.consumer_port >= 0) {
        consumer_listen(server);
        if (server->consumer_fd < 0) server->consumer_error = std::strerror(errno);
    } else {
        server->consumer_error = "disabled";
    }

    server_loop_start(server);
    return server;
}

void server_destroy(bm_server* server) {
    if (server == nullptr) return;
    server_loop_join(server, [server] { shutdown_on_loop(server); });
    held_keys_clear(server);
    delete server;
}

int server_controller_udp_port(const bm_server* server) {
    return net_bound_port(server->udp_fd);
}
int server_controller_tcp_port(const bm_server* server) {
    return net_bound_port(server->listen_fd);
}
int server_discovery_port(const bm_server* server) {
    return net_bound_port(server->discovery_fd);
}
int server_consumer_port(const bm_server* server) {
    return net_bound_port(server->consumer_fd);
}
