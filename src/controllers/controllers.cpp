// Opening and closing of the controllers module: its sockets, its timer, and
// at shutdown every controller and connection it still holds.
#include "controllers/controllers.h"

#include <errno.h>

#include <cstring>

#include "controllers/binding.h"
#include "controllers/client.h"
#include "controllers/discovery.h"
#include "controllers/transport.h"
#include "controllers/web_controller.h"
#include "server/connection.h"

namespace {

sockaddr_in bind_addr(const bm_controllers* controllers, int port) {
    sockaddr_in addr{};
    if (!net_make_addr(controllers->bind_address.c_str(), port, &addr)) {
        net_make_addr("0.0.0.0", port, &addr);
    }
    return addr;
}

// Each watcher and timer of this module carries the module record in its data member; this turns
// it back into that type.
bm_controllers* controllers_of(void* data) {
    return static_cast<bm_controllers*>(data);
}

// The disconnect_timer callback: controllers_arm_timers passes controllers as its data.
void on_disconnect_timer(struct ev_loop*, ev_timer* timer, int) {
    on_disconnect_poll(controllers_of(timer->data));
}

}  // namespace

// The module owns its discovery rate counters, so they live exactly as long as the module record.
bm_controllers::bm_controllers() : discovery_limits(std::make_unique<bm_discovery_limits>()) {}
bm_controllers::~bm_controllers() = default;

// The collaborators are stored before the socket opens because the datagram callback reaches them
// through controllers. When the bind fails it returns false before any watcher starts, with errno
// still from the socket call.
bool controllers_open(bm_controllers* controllers, bm_loop* loop, bm_store* store, bm_input* input,
                      bm_games* games, int udp_port) {
    controllers->loop = loop;
    controllers->store = store;
    controllers->input = input;
    controllers->games = games;
    sockaddr_in addr = bind_addr(controllers, udp_port);
    controllers->udp_fd = net_open_udp(reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (controllers->udp_fd < 0) return false;
    // The listener pause is prepared before any listener exists; controllers_close_listener stops
    // its timer whether or not the listener ever opened.
    server_init_listener_pause(loop, &controllers->listen_pause, &controllers->listen_watcher);
    ev_io_init(&controllers->udp_watcher, on_controller_datagram, controllers->udp_fd, EV_READ);
    controllers->udp_watcher.data = controllers;
    ev_io_start(loop->event_loop, &controllers->udp_watcher);
    return true;
}

void controllers_arm_timers(bm_controllers* controllers) {
    server_arm_timer(controllers->loop, &controllers->disconnect_timer, on_disconnect_timer,
                     BM_DISCONNECT_PERIOD_S, controllers);
}

// A TCP failure does not stop the module: tcp_error keeps the strerror text and listen_fd stays
// negative, which controllers_close_listener checks.
void controllers_listen(bm_controllers* controllers, int tcp_port) {
    sockaddr_in addr = bind_addr(controllers, tcp_port);
    controllers->listen_fd =
        net_open_listener(reinterpret_cast<sockaddr*>(&addr), sizeof(addr), BM_CONTROLLER_BACKLOG);
    if (controllers->listen_fd < 0) {
        controllers->tcp_error = std::strerror(errno);
        return;
    }
    ev_io_init(&controllers->listen_watcher, on_controller_accept, controllers->listen_fd, EV_READ);
    controllers->listen_watcher.data = controllers;
    ev_io_start(controllers->loop->event_loop, &controllers->listen_watcher);
}

// Also fits a listener that never opened. Setting listen_fd to -1 means a second call only stops
// the timer again.
void controllers_close_listener(bm_controllers* controllers) {
    struct ev_loop* loop = controllers->loop->event_loop;
    ev_timer_stop(loop, &controllers->listen_pause.timer);
    if (controllers->listen_fd >= 0) {
        ev_io_stop(loop, &controllers->listen_watcher);
        net_close(controllers->listen_fd);
        controllers->listen_fd = -1;
    }
}

// The poll timer and datagram watcher stop first, so no datagram or poll acts on clients while
// they are being removed.
void controllers_close(bm_controllers* controllers) {
    struct ev_loop* loop = controllers->loop->event_loop;
    ev_timer_stop(loop, &controllers->disconnect_timer);
    ev_io_stop(loop, &controllers->udp_watcher);
    if (controllers->udp_fd >= 0) {
        net_close(controllers->udp_fd);
        controllers->udp_fd = -1;
    }
    // A snapshot is walked because client_remove takes each record out of the registry; the
    // records themselves are freed in the loop's next prepare pass.
    for (bm_client* client : controllers->client_registry.snapshot()) client_remove(client);
    // Connections whose first frame never admitted a client.
    for (bm_tcp_connection* conn : controllers->controller_connections.snapshot()) {
        remove_connection(controllers, conn);
    }
    web_controller_close(controllers);
}

std::size_t controllers_count(const bm_controllers* controllers) {
    return controllers->client_registry.size();
}

// Removed records still in the registry are skipped. With several devices showing a code, each
// later one overwrites pairing_code, so the last in registry order wins.
bm_controllers_status controllers_status(const bm_controllers* controllers) {
    bm_controllers_status status;
    for (const auto& item : controllers->client_registry) {
        const bm_client* client = item.second;
        if (client->removed) continue;
        if (client->conn_state == ClientState::Connected) status.connected = true;
        if (client->conn_state == ClientState::Authenticating && client->pairing_shown) {
            status.pairing_code = client->pairing_code;
        }
    }
    return status;
}

// The first matching record in registry order answers. The outputs are written only on a match and
// are left untouched when it returns false.
bool controllers_pairing_device(const bm_controllers* controllers, const std::string& code,
                                std::string* name, std::string* address, bool* known_elsewhere) {
    for (const auto& item : controllers->client_registry) {
        const bm_client* client = item.second;
        if (client->removed || !client->pairing_shown || code != client->pairing_code) continue;
        *name = client->device_name;
        *address = client->ip_text;
        if (known_elsewhere != nullptr) *known_elsewhere = client->known_elsewhere;
        return true;
    }
    return false;
}
