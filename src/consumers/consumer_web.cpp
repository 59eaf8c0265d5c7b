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
#include <cstdlib>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "consumers/consumers.h"
#include "server/connection.h"
#include "server/server.h"
#include "store/usage.h"
#include "web/web.h"

struct bm_game_web {
    explicit bm_game_web(OriginPolicy policy) : origins(std::move(policy)) {}
    std::unique_ptr<WebServer> http;                                 // the HTTP daemon
    OriginPolicy origins;                                            // page origins allowed
    std::unordered_map<bm_tcp_connection*, WebSocketLink*> sockets;  // upgraded connections
};

void bm_game_web_deleter::operator()(bm_game_web* web) const {
    delete web;
}

namespace {

std::vector<std::string> configured_origins(const bm_games* games) {
    std::vector<std::string> origins = games->allowed_origins;
    if (const char* env = std::getenv("BM_ALLOWED_ORIGINS")) {
        std::istringstream words(env);
        for (std::string word; words >> word;) origins.push_back(word);
    }
    return origins;
}

WebAnswer answer_game_request(const bm_game_web* web, const WebRequest& request) {
    if (auto error = websocket_handshake_error(request)) return WebAnswer::refusal(400, *error);
    // No Origin: not a browser, as trusted as a raw game.
    auto origin = request.header("Origin");
    if (origin && !web->origins.allows(*origin))
        return WebAnswer::refusal(403, "this page's origin may not use the game link");
    return WebAnswer::upgrade();
}

WebSocketLink* game_link_of(const bm_games* games, bm_tcp_connection* conn) {
    if (!games->game_web || games->game_web->sockets.empty()) return nullptr;
    auto found = games->game_web->sockets.find(conn);
    return found == games->game_web->sockets.end() ? nullptr : found->second;
}

void on_game_text(bm_games* games, bm_tcp_connection* conn, std::string_view text) {
    consumer_stop_opening_timer(games, conn);
    bm_consumer* consumer = consumer_get(games, conn);
    consumer_dispatch_text(consumer, text.data(), text.size());
}

void on_game_upgrade(bm_games* games, WebUpgrade&& upgrade) {
    bm_game_web* web = games->game_web.get();
    auto make_connection = [games](int fd, const sockaddr_in& peer) -> bm_tcp_connection* {
        bm_tcp_connection* conn = conn_create(games->loop, fd, peer, BM_CONSUMER_OUT_LIMIT);
        conn->context = games;
        if (games->consumer_connections.contains(conn->addr_key)) {
            conn->sock = -1;  // still the daemon's
            conn_release(conn);
            return nullptr;
        }
        conn->on_close = [](bm_tcp_connection* closed) {
            consumer_close_connection(static_cast<bm_games*>(closed->context), closed);
        };
        return conn;
    };
    auto on_text = [games](bm_tcp_connection* conn, std::string_view text) {
        on_game_text(games, conn, text);
    };
    WebSocketLink* link = WebSocketLink::adopt(games->loop, *web->http, std::move(upgrade),
                                               BM_GAME_WS_MESSAGE_LIMIT, make_connection, on_text);
    if (link == nullptr) return;
    bm_tcp_connection* conn = link->connection();
    web->sockets[conn] = link;
    games->consumer_connections.insert(conn->addr_key, conn);
    consumer_get(games, conn);  // it has spoken: no opening to decide
    // Upgraded, it is a game once its first message is whole: a socket that stays
    // silent, or keeps a message unfinished, leaves at the opening limit.
    consumer_start_opening_timer(games, conn);
    link->start();
}

}  // namespace

void consumer_web_open(bm_games* games) {
    auto web =
        std::make_unique<bm_game_web>(OriginPolicy(website_host(), configured_origins(games)));
    bm_game_web* raw = web.get();
    WebServerConfig config;
    config.on_request = [raw](const WebRequest& request) {
        return answer_game_request(raw, request);
    };
    config.on_upgrade = [games](WebUpgrade&& upgrade) {
        on_game_upgrade(games, std::move(upgrade));
    };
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
    WebSocketLink* link = game_link_of(games, conn);
    if (link == nullptr) return false;
    link->send_text(json);
    return true;
}

void consumer_web_forget(bm_games* games, bm_tcp_connection* conn) {
    WebSocketLink* link = game_link_of(games, conn);
    if (link == nullptr) return;
    games->game_web->sockets.erase(conn);
    link->release();
}
