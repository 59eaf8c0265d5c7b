// Browser games on the game port: the HTTP opening of a connection goes to the web
// module's daemon (no listening socket of its own; connections are handed in),
// which answers it. A WebSocket handshake from an allowed page origin, or from a
// program that sends no Origin, is upgraded and the socket comes back as a game
// connection: in consumer_connections, under the same 64-connection limit, output
// limit and opening limit (its first whole message), receiving every broadcast.
// Its messages are text messages:
//
//   game -> desktop   one text message = one command, the JSON text of the raw
//                     link without its zero byte (at most BM_GAME_WS_MESSAGE_LIMIT
//                     bytes; longer: close 1009; binary: close 1003)
//   desktop -> game   one text message per notification, the same JSON text
//
// Anything else on HTTP gets 400 (not a WebSocket handshake) or 403 (a page
// origin that is not allowed) and is closed; no HTTP request ever reaches the
// command dispatcher.
//
// The page origins allowed: those of OriginPolicy with the web-site host, plus
// bm_server_options::allowed_origins and the space-separated BM_ALLOWED_ORIGINS.
#include <errno.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "consumers/consumers.h"
#include "server/connection.h"
#include "server/server.h"
#include "store/usage.h"
#include "web/web.h"

namespace {

// One game connection over WebSocket.
struct game_socket {
    std::unique_ptr<WebSocketSession> session;    // its frames
    MHD_UpgradeResponseHandle* handle = nullptr;  // gives the socket back to the daemon
};

}  // namespace

struct bm_game_web {
    explicit bm_game_web(OriginPolicy policy) : origins(std::move(policy)) {}
    std::unique_ptr<WebServer> http;                              // the HTTP daemon
    OriginPolicy origins;                                         // page origins allowed
    std::unordered_map<bm_tcp_connection*, game_socket> sockets;  // upgraded connections
};

void bm_game_web_deleter::operator()(bm_game_web* web) const {
    delete web;
}

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 16384;

std::vector<std::string> configured_origins(const bm_games* games) {
    std::vector<std::string> origins = games->allowed_origins;
    if (const char* env = std::getenv("BM_ALLOWED_ORIGINS")) {
        std::istringstream words(env);
        for (std::string word; words >> word;) origins.push_back(word);
    }
    return origins;
}

WebAnswer answer_request(const bm_game_web* web, const WebRequest& request) {
    if (auto error = websocket_handshake_error(request)) return WebAnswer::refusal(400, *error);
    // No Origin: not a browser, as trusted as a raw game.
    auto origin = request.header("Origin");
    if (origin && !web->origins.allows(*origin))
        return WebAnswer::refusal(403, "this page's origin may not use the game link");
    return WebAnswer::upgrade();
}

game_socket* socket_of(const bm_games* games, bm_tcp_connection* conn) {
    if (!games->game_web || games->game_web->sockets.empty()) return nullptr;
    auto found = games->game_web->sockets.find(conn);
    return found == games->game_web->sockets.end() ? nullptr : &found->second;
}

bm_games* games_of(bm_tcp_connection* conn) {
    return static_cast<bm_games*>(conn->context);
}

void on_text(bm_tcp_connection* conn, std::string_view text) {
    if (conn->closing) return;
    consumer_stop_opening_timer(games_of(conn), conn);
    bm_consumer* consumer = consumer_get(games_of(conn), conn);
    consumer_dispatch_text(consumer, text.data(), text.size());
}

void receive_bytes(bm_tcp_connection* conn, const char* bytes, std::size_t count) {
    game_socket* socket = socket_of(games_of(conn), conn);
    if (socket == nullptr || conn->closing) return;
    if (!socket->session->receive(bytes, count)) conn_mark_closing(conn);
}

void game_ws_read(struct ev_loop* /*loop*/, ev_io* watcher, int /*revents*/) {
    auto* conn = static_cast<bm_tcp_connection*>(watcher->data);
    char bytes[READ_CHUNK_BYTES];
    ssize_t n = net_recv(conn->sock, bytes, sizeof bytes, 0);
    if (n > 0) {
        receive_bytes(conn, bytes, static_cast<std::size_t>(n));
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    conn_mark_closing(conn);
}

void on_upgrade(bm_games* games, WebUpgrade&& upgrade) {
    bm_game_web* web = games->game_web.get();
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    getpeername(upgrade.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    bm_tcp_connection* conn = conn_create(games->loop, upgrade.fd, peer, BM_CONSUMER_OUT_LIMIT);
    conn->context = games;
    if (games->loop->stopping || games->consumer_connections.contains(conn->addr_key)) {
        conn->sock = -1;
        conn_release(conn);
        web->http->close_upgraded(upgrade.handle, upgrade.fd);
        return;
    }
    conn->on_close = [](bm_tcp_connection* closed) {
        consumer_close_connection(games_of(closed), closed);
    };
    WebSocketSession::Io io;
    io.write = [conn](const char* bytes, std::size_t length) {
        return conn_write(conn, bytes, length);
    };
    io.on_text = [conn](std::string_view text) { on_text(conn, text); };
    game_socket& socket = web->sockets[conn];
    socket.handle = upgrade.handle;
    socket.session = std::make_unique<WebSocketSession>(BM_GAME_WS_MESSAGE_LIMIT, std::move(io));
    games->consumer_connections.insert(conn->addr_key, conn);
    consumer_get(games, conn);  // it has spoken: no opening to decide
    ev_io_init(&conn->read_watcher, game_ws_read, conn->sock, EV_READ);
    conn->read_watcher.data = conn;
    ev_io_start(games->loop->event_loop, &conn->read_watcher);
    // Upgraded, it is a game once its first message is whole: a socket that stays
    // silent, or keeps a message unfinished, leaves at the opening limit.
    consumer_start_opening_timer(games, conn);
    if (!upgrade.extra.empty()) receive_bytes(conn, upgrade.extra.data(), upgrade.extra.size());
}

}  // namespace

void consumer_web_open(bm_games* games) {
    auto web =
        std::make_unique<bm_game_web>(OriginPolicy(website_host(), configured_origins(games)));
    bm_game_web* raw = web.get();
    WebServerConfig config;
    config.on_request = [raw](const WebRequest& request) { return answer_request(raw, request); };
    config.on_upgrade = [games](WebUpgrade&& upgrade) { on_upgrade(games, std::move(upgrade)); };
    std::string error;
    web->http = WebServer::create(games->loop->event_loop, std::move(config), &error);
    // Without the daemon an HTTP opening is refused like any other stranger.
    if (web->http) games->game_web.reset(web.release());
}

void consumer_web_close(bm_games* games) {
    // Every upgraded connection has been given back by consumer_close_connection.
    games->game_web.reset();
}

bool consumer_web_take(bm_games* games, bm_tcp_connection* conn) {
    if (!games->game_web) return false;
    int fd = conn->sock;
    ev_io_stop(games->loop->event_loop, &conn->read_watcher);
    ev_io_stop(games->loop->event_loop, &conn->write_watcher);
    // The daemon's idle limit takes over from the opening limit.
    consumer_stop_opening_timer(games, conn);
    games->consumer_connections.erase_value(conn);
    conn->sock = -1;  // the daemon's from now on
    server_defer_release(games->loop, [conn] { conn_release(conn); });
    games->game_web->http->add_connection(fd, conn->remote_addr);
    return true;
}

std::size_t consumer_web_pending(const bm_games* games) {
    return games->game_web ? games->game_web->http->http_connections() : 0;
}

bool consumer_web_write(bm_games* games, bm_tcp_connection* conn, std::string_view json) {
    game_socket* socket = socket_of(games, conn);
    if (socket == nullptr) return false;
    if (!conn->closing && !socket->session->send_text(json)) conn_mark_closing(conn);
    return true;
}

void consumer_web_forget(bm_games* games, bm_tcp_connection* conn) {
    game_socket* socket = socket_of(games, conn);
    if (socket == nullptr) return;
    ev_io_stop(games->loop->event_loop, &conn->read_watcher);
    ev_io_stop(games->loop->event_loop, &conn->write_watcher);
    int fd = conn->sock;
    conn->sock = -1;  // closed by the daemon, never by the connection
    games->game_web->http->close_upgraded(socket->handle, fd);
    games->game_web->sockets.erase(conn);
}
