// The LAN discovery responder: controllers broadcast DISCOVER to UDP 30002 and every
// desktop that should answer replies to the sender with its UUID, its name and
// whether it already knows the device. The known-device lookup is the store's.
//
// Request (one datagram, 1 to 1022 bytes):
//   DISCOVER SP device-id [WS uuid|uuid|...] [ignored...]
//   the first separator is a space, later ones any of space, tab, CR, LF
// Reply (one datagram to the request's source):
//   CLIENT SP server_uid SP escaped_name SP (T | F) LF
//   T: the database holds a clients row for the device
// Replies are limited per source address and in total (see discovery.h); a request
// over either limit is dropped like a malformed one.
#include "controllers/discovery.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "controllers/client.h"
#include "server/server.h"
#include "store/store.h"
#include "util/strutil.h"

namespace {

// A request is read into this many bytes; one that fills them (1023 bytes or
// more on the wire) is taken as over-long and ignored.
constexpr std::size_t DISCOVERY_READ_SIZE = 1023;
constexpr std::size_t DISCOVERY_MAX_REQUEST = DISCOVERY_READ_SIZE - 1;

constexpr const char* FIRST_DELIMS = " ";
constexpr const char* LATER_DELIMS = " \t\r\n";

bool registry_has_device(const bm_controllers* controllers, const char* device_id) {
    for (const auto& entry : controllers->client_registry) {
        if (std::strcmp(entry.second->device_id, device_id) == 0) return true;
    }
    return false;
}

// Forgets the times that have left the window.
void expire(std::deque<double>& times, double now) {
    while (!times.empty() && now - times.front() >= BM_DISCOVERY_WINDOW_S) times.pop_front();
}

}  // namespace

bool discovery_admit(bm_discovery_limits& limits, std::uint32_t source, double now) {
    expire(limits.sent, now);
    if (limits.sent.size() >= BM_DISCOVERY_REPLIES_TOTAL) return false;
    std::deque<double>& mine = limits.by_source[source];
    expire(mine, now);
    if (mine.size() >= BM_DISCOVERY_REPLIES_PER_SOURCE) return false;
    mine.push_back(now);
    limits.sent.push_back(now);
    // Every source with a reply in the window has one of the (at most TOTAL) times
    // in sent, so a sweep brings the table back to at most TOTAL entries: spoofed
    // source addresses cannot grow it without bound.
    if (limits.by_source.size() > BM_DISCOVERY_REPLIES_TOTAL) {
        for (auto it = limits.by_source.begin(); it != limits.by_source.end();) {
            expire(it->second, now);
            it = it->second.empty() ? limits.by_source.erase(it) : std::next(it);
        }
    }
    return true;
}

std::string discovery_reply(bm_controllers* controllers, const char* bytes, std::size_t length) {
    if (length < 1 || length > DISCOVERY_MAX_REQUEST) return {};
    std::string text(bytes, length);  // the terminator ends the request at a zero byte

    char* cursor = nullptr;
    char* word = str_tokenize(text.data(), FIRST_DELIMS, &cursor);
    char* device_id = word ? str_tokenize(nullptr, LATER_DELIMS, &cursor) : nullptr;
    char* exclusions = device_id ? str_tokenize(nullptr, LATER_DELIMS, &cursor) : nullptr;
    if (!word || std::strcmp(word, "DISCOVER") != 0 || !device_id) return {};

    if (exclusions) {
        char* uid_cursor = nullptr;
        for (char* uid = str_tokenize(exclusions, "|", &uid_cursor); uid;
             uid = str_tokenize(nullptr, "|", &uid_cursor)) {
            if (std::strcmp(uid, controllers->store->server_uid) == 0) return {};
        }
    }
    // A desktop that already has controllers answers only their devices.
    if (!controllers->client_registry.empty() && !registry_has_device(controllers, device_id))
        return {};

    bool known = db_client_known(controllers->store, device_id) != 0;
    std::string reply = "CLIENT ";
    reply += controllers->store->server_uid;
    reply += ' ';
    reply += controllers->store->escaped_name;
    reply += known ? " T\n" : " F\n";
    return reply;
}

void open_discovery(bm_controllers* controllers, int port) {
    controllers->discovery_watcher.data = nullptr;
    if (port < 0) {
        controllers->discovery_error = "disabled";
        return;
    }
    sockaddr_in addr{};
    if (!net_make_addr(controllers->bind_address.c_str(), port, &addr)) return;
    int fd = net_open_broadcast_udp(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (fd < 0) {
        controllers->discovery_error = std::strerror(errno);
        return;
    }
    controllers->discovery_fd = fd;
    ev_io_init(&controllers->discovery_watcher, on_discovery_datagram, fd, EV_READ);
    controllers->discovery_watcher.data = controllers;
    ev_io_start(controllers->loop->event_loop, &controllers->discovery_watcher);
}

void close_discovery(bm_controllers* controllers) {
    if (!controllers->discovery_watcher.data) return;
    ev_io_stop(controllers->loop->event_loop, &controllers->discovery_watcher);
    net_close(controllers->discovery_fd);
    controllers->discovery_fd = -1;
    controllers->discovery_watcher.data = nullptr;
}

void on_discovery_datagram(struct ev_loop*, ev_io* watcher, int) {
    auto* controllers = static_cast<bm_controllers*>(watcher->data);
    if (!controllers) return;
    char buffer[DISCOVERY_READ_SIZE];
    sockaddr_in source{};
    socklen_t source_len = sizeof source;
    ssize_t n = net_recv_from(controllers->discovery_fd, buffer, sizeof buffer,
                              reinterpret_cast<sockaddr*>(&source), &source_len);
    if (n <= 0) return;
    std::string reply = discovery_reply(controllers, buffer, static_cast<std::size_t>(n));
    if (reply.empty()) return;
    if (!discovery_admit(*controllers->discovery_limits, source.sin_addr.s_addr, controllers_now()))
        return;
    net_send_to(controllers->discovery_fd, reply.data(), reply.size(), 0,
                reinterpret_cast<const sockaddr*>(&source), source_len);
}
