// The controller page's port: the HTTP answers (the page's files, the refusals),
// the Host and Origin rules, and the WebSocket transport that hands each text
// message to the controllers' router and sends each packet as one text message.
//
// The HTTP side is the web module's daemon, handed each connection that the
// port's listener here accepts; an upgraded socket (WebSocketLink) becomes a
// controller connection with a page link (controller_connection_adopt). The page
// itself is compiled in (webpad_files.cpp).
#include "controllers/web_controller.h"

#include <arpa/inet.h>
#include <ev.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "controllers/controllers.h"
#include "controllers/link.h"
#include "controllers/transport.h"
#include "server/connection.h"
#include "server/server.h"
#include "server/sock_owner.h"
#include "web/web.h"

namespace {

// HTTP connections held at once: a phone's browser opens a few in parallel for
// the page's files; the bounds keep one host from holding many. A new connection
// beyond them replaces the one whose request began longest ago (web.h), so
// connections that never finish their request cannot keep a phone out.
constexpr unsigned HTTP_CONNECTION_LIMIT = 64;
constexpr unsigned HTTP_PER_ADDRESS_LIMIT = 16;
// A whole request, from its first byte to its answer sent: the page's largest file
// takes well under a second on a LAN, and a peer that trickles its request a byte
// at a time holds its place no longer than this (scaled by client_time_scale).
constexpr double HTTP_REQUEST_DEADLINE_S = 10.0;
// The daemon's memory per connection bounds the request it can parse; it is
// above BM_WEB_HEADER_LIMIT so that the limit is this file's to answer.
constexpr std::size_t HTTP_CONNECTION_MEMORY = 48 * 1024;

}  // namespace

struct bm_web_controller {
    std::unique_ptr<WebServer> http;
    int port = -1;
    int listen_fd = -1;              // the port's listener
    ev_io listen_watcher{};          // accepts on listen_fd; data = the controllers
    bm_listener_pause listen_pause;  // of listen_watcher
};

void bm_web_controller_deleter::operator()(bm_web_controller* web) const {
    delete web;
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits "name", "name:port", "[v6]" or "[v6]:port"; false when malformed. A
// missing port is 80, the only one a browser leaves out for http.
bool split_host(std::string_view text, std::string* host, int* port) {
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        *host = lower(text.substr(1, close - 1));
        rest = text.substr(close + 1);
    } else {
        const std::size_t colon = text.find(':');
        *host = lower(text.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (host->empty()) return false;
    if (rest.empty()) {
        *port = 80;
        return true;
    }
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    int value = 0;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    *port = value;
    return value > 0 && value <= 65535;
}

std::vector<std::string> interface_addresses(bool ipv6) {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || (item->ifa_flags & IFF_UP) == 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (item->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(item->ifa_addr)->sin_addr, text,
                      sizeof text);
        } else if (ipv6 && item->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(item->ifa_addr)->sin6_addr, text,
                      sizeof text);
        } else {
            continue;
        }
        out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}

// The answer's headers that every response of this port carries.
void add_page_headers(WebAnswer& answer, std::string_view host) {
    // 'self' covers ws: to the same host in current browsers; the explicit ws://
    // source serves those that predate that rule.
    const std::string self = host.empty() ? std::string() : " ws://" + std::string(host);
    answer.headers.emplace_back("Cache-Control", "no-store");
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'self'; connect-src 'self'" + self +
            "; img-src 'self' data:; style-src 'self'; script-src 'self'; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    answer.headers.emplace_back("Referrer-Policy", "no-referrer");
}

WebAnswer refuse(unsigned status, std::string_view reason, std::string_view host) {
    WebAnswer answer = WebAnswer::refusal(status, reason);
    add_page_headers(answer, host);
    return answer;
}

const bm_page_file* find_file(std::string_view path) {
    if (path == "/") path = "/index.html";
    for (const bm_page_file& file : web_controller_page_files())
        if (path == file.path) return &file;
    return nullptr;
}

WebAnswer answer_request(bm_controllers* controllers, const WebRequest& request) {
    const bm_web_controller* web = controllers->web.get();
    const std::string_view method = request.method();
    // Too large to look at further; the daemon closes after answering.
    if (request.header_bytes() > BM_WEB_HEADER_LIMIT)
        return refuse(431, "request header fields too large", {});
    const auto host_header = request.header("Host");
    if (!host_header) return refuse(400, "no Host", {});
    const std::string_view host = *host_header;
    if (!web_host_is_local(host, web->port)) return refuse(421, "not this machine's name", {});
    if (method != "GET" && method != "HEAD") {
        WebAnswer answer = refuse(405, "GET and HEAD only", host);
        answer.headers.emplace_back("Allow", "GET, HEAD");
        return answer;
    }
    std::string_view path = request.url();
    path = path.substr(0, path.find('?'));

    if (path == BM_WEB_SOCKET_PATH) {
        if (auto error = websocket_handshake_error(request)) return refuse(400, *error, host);
        const auto origin = request.header("Origin");
        if (!origin || lower(*origin) != "http://" + lower(host))
            return refuse(403, "only the controller page may connect", host);
        // The limits of unadmitted connections are applied when the socket is
        // adopted: a new one always finds room (transport.h).
        return WebAnswer::upgrade();
    }

    const bm_page_file* file = find_file(path);
    if (file == nullptr) return refuse(404, "no such file", host);
    WebAnswer answer;
    answer.status = 200;
    answer.content_type = file->content_type;
    answer.body.assign(reinterpret_cast<const char*>(file->bytes), file->size);
    answer.close = false;
    add_page_headers(answer, host);
    return answer;
}

// ---- WebSocket transport ---------------------------------------------------------

void on_upgrade(bm_controllers* controllers, WebUpgrade&& upgrade) {
    PageLink* page = nullptr;
    auto make_connection = [controllers, &page](int fd,
                                                const sockaddr_in& peer) -> bm_tcp_connection* {
        page = static_cast<PageLink*>(
            controller_connection_adopt(controllers, fd, peer, LinkKind::Page));
        return page->connection();
    };
    auto on_text = [controllers](bm_tcp_connection* conn, std::string_view text) {
        route_controller_message(controllers, conn, text);
    };
    WebSocketLink* socket = WebSocketLink::adopt(
        controllers->loop, *controllers->web->http, std::move(upgrade),
        static_cast<std::size_t>(BM_MAX_FRAME_PAYLOAD), make_connection, on_text);
    if (socket == nullptr) return;
    page->socket = socket;
    socket->start();
}

// Each connection goes to the HTTP daemon, which makes room for it (web.h).
void on_page_accept(struct ev_loop*, ev_io* watcher, int) {
    auto* controllers = static_cast<bm_controllers*>(watcher->data);
    bm_web_controller* web = controllers->web.get();
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int sock = net_accept(web->listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, 1);
    if (sock < 0) {
        server_accept_failed(controllers->loop, &web->listen_pause, errno);
        return;
    }
    web->http->add_connection(sock, peer);
}

}  // namespace

// ---- Public ------------------------------------------------------------------------

bool web_host_is_local(std::string_view text, int port) {
    std::string host;
    int host_port = 0;
    if (!split_host(text, &host, &host_port) || host_port != port) return false;
    if (host == "localhost") return true;
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
        const std::string own = lower(name);
        if (host == own || host == own + ".local") return true;
    }
    for (const std::string& address : interface_addresses(true))
        if (host == lower(address)) return true;
    return false;
}

std::vector<std::string> web_lan_addresses() {
    std::vector<std::string> addresses = interface_addresses(false);
    auto rank = [](const std::string& address) {
        if (address.starts_with("127.")) return 3;
        if (address.starts_with("192.168.") || address.starts_with("10.")) return 0;
        if (address.starts_with("172.")) {
            const int second = std::atoi(address.c_str() + 4);
            if (second >= 16 && second <= 31) return 0;
        }
        if (address.starts_with("169.254.")) return 2;
        return 1;
    };
    std::stable_sort(addresses.begin(), addresses.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

void web_controller_open(bm_controllers* controllers, int port) {
    if (port < 0) return;
    sockaddr_in addr{};
    if (!net_make_addr(controllers->bind_address.c_str(), port, &addr))
        net_make_addr("0.0.0.0", port, &addr);
    const int fd =
        net_open_listener(reinterpret_cast<sockaddr*>(&addr), sizeof addr, BM_CONTROLLER_BACKLOG);
    if (fd < 0) {
        const int error = errno;
        controllers->web_error = std::strerror(error);
        if (error == EADDRINUSE) controllers->web_holder = net_port_holder(port);
        if (!controllers->web_holder.empty())
            controllers->web_error += ", held by " + controllers->web_holder;
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int bound = net_bound_port(fd);

    std::unique_ptr<bm_web_controller, bm_web_controller_deleter> web(new bm_web_controller);
    web->port = bound;
    web->listen_fd = fd;
    controllers->web = std::move(web);
    WebServerConfig config;
    config.raw_paths = true;
    config.connection_limit = HTTP_CONNECTION_LIMIT;
    config.per_address_limit = HTTP_PER_ADDRESS_LIMIT;
    config.request_deadline_s = controllers_period(controllers, HTTP_REQUEST_DEADLINE_S);
    config.connection_memory_bytes = HTTP_CONNECTION_MEMORY;
    config.on_request = [controllers](const WebRequest& request) {
        return answer_request(controllers, request);
    };
    config.on_upgrade = [controllers](WebUpgrade&& upgrade) {
        on_upgrade(controllers, std::move(upgrade));
    };
    std::string error;
    bm_web_controller* open = controllers->web.get();
    open->http = WebServer::create(controllers->loop->event_loop, std::move(config), &error);
    if (!open->http) {
        net_close(fd);
        controllers->web.reset();
        controllers->web_error = error;
        return;
    }
    server_init_listener_pause(controllers->loop, &open->listen_pause, &open->listen_watcher);
    ev_io_init(&open->listen_watcher, on_page_accept, fd, EV_READ);
    open->listen_watcher.data = controllers;
    ev_io_start(controllers->loop->event_loop, &open->listen_watcher);
}

void web_controller_close(bm_controllers* controllers) {
    bm_web_controller* web = controllers->web.get();
    if (web == nullptr) return;
    struct ev_loop* loop = controllers->loop->event_loop;
    ev_timer_stop(loop, &web->listen_pause.timer);
    ev_io_stop(loop, &web->listen_watcher);
    net_close(web->listen_fd);
    // Every upgraded socket went back with its connection (PageLink::detach).
    controllers->web.reset();
}

int web_controller_port(const bm_controllers* controllers) {
    return controllers->web ? controllers->web->port : -1;
}

std::size_t web_controller_http_connections(const bm_controllers* controllers) {
    return controllers->web && controllers->web->http ? controllers->web->http->http_connections()
                                                      : 0;
}

std::string web_controller_url(const bm_controllers* controllers) {
    const int port = web_controller_port(controllers);
    if (port < 0) return {};
    std::string address = controllers->bind_address;
    if (address.empty() || address == "0.0.0.0") {
        const std::vector<std::string> addresses = web_lan_addresses();
        address = addresses.empty() ? "127.0.0.1" : addresses.front();
    }
    return "http://" + address + ":" + std::to_string(port) + "/";
}
