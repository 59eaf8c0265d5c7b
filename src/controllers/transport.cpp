// Controller transports on port 30001: the TCP accept and read path, the frame
// scanner and router of the JSON protocols, and the datagram receiver and line
// router of the text protocol.
//
// The handlers themselves live elsewhere: the dispatchers (inbound.h), the
// handshake (handshake) and the OK handling (sequencing). The links (link.h) carry
// the bytes; removal of clients is client.cpp's; this file removes connections.
#include "controllers/transport.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "controllers/client.h"
#include "controllers/handshake.h"
#include "controllers/inbound.h"
#include "controllers/json_protocol.h"
#include "controllers/sequencing.h"
#include "controllers/text_protocol.h"
#include "json/cson.h"
#include "server/connection.h"
#include "server/server.h"
#include "util/strutil.h"

namespace {

// TCP keep-alive on controller connections: a phone that vanished without a FIN
// (Wi-Fi lost, battery out) makes its read fail after about 25 s of silence, so
// it leaves through the normal close path instead of holding its slot forever.
constexpr int KEEPALIVE_IDLE_S = 10;
constexpr int KEEPALIVE_INTERVAL_S = 5;
constexpr int KEEPALIVE_COUNT = 3;

// ---- Connection helpers -------------------------------------------------------

// Connections of transport whose peer has not (yet) been admitted to the registry,
// from the address of from when it is given: how many, and the oldest (the table
// keeps the order of acceptance).
struct unadmitted {
    std::size_t count = 0;
    bm_tcp_connection* oldest = nullptr;
};
unadmitted find_unadmitted(const bm_controllers* controllers, LinkKind kind,
                           const sockaddr_in* from) {
    unadmitted found;
    for (const auto& item : controllers->controller_connections) {
        bm_tcp_connection* conn = item.second;
        if (conn->closing || link_of(conn)->kind() != kind) continue;
        if (from != nullptr && conn->remote_addr.sin_addr.s_addr != from->sin_addr.s_addr) continue;
        bm_client* client = controllers->client_registry.find(conn->addr_key);
        if (client != nullptr && client->link == link_of(conn)) continue;
        if (found.oldest == nullptr) found.oldest = conn;
        ++found.count;
    }
    return found;
}

// Closes the unadmitted connection that a new one of transport from peer replaces,
// if any (see BM_MAX_UNADMITTED_CONNECTIONS).
void make_room(bm_controllers* controllers, LinkKind kind, const sockaddr_in& peer) {
    unadmitted from_peer = find_unadmitted(controllers, kind, &peer);
    bm_tcp_connection* victim = nullptr;
    if (from_peer.count >= BM_MAX_UNADMITTED_PER_ADDRESS) {
        victim = from_peer.oldest;
    } else {
        unadmitted all = find_unadmitted(controllers, kind, nullptr);
        if (all.count >= BM_MAX_UNADMITTED_CONNECTIONS) victim = all.oldest;
    }
    if (victim != nullptr) controller_connection_closed(controllers, victim);
}

void enable_keepalive(int sock) {
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_S, sizeof KEEPALIVE_IDLE_S);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_S,
               sizeof KEEPALIVE_INTERVAL_S);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_COUNT, sizeof KEEPALIVE_COUNT);
}

// A connection that has not delivered an admitting first frame in time is closed.
void on_first_frame_timeout(ConnectionLink* link) {
    auto* controllers = static_cast<bm_controllers*>(link->owner);
    bm_client* client = controllers->client_registry.find(link->connection()->addr_key);
    if (client != nullptr && client->link == link) return;
    link->close();
}

// The registered client of conn, or nullptr.
bm_client* registered_client(bm_controllers* controllers, const bm_tcp_connection* conn) {
    bm_client* client = controllers->client_registry.find(conn->addr_key);
    return (client != nullptr && client->link == link_of(conn)) ? client : nullptr;
}

// ---- Frame routing ------------------------------------------------------------

enum class Route { Continue, Reject };

// Parses one payload and hands it to its protocol. The first frame of a
// connection fixes the protocol version and must be a HELLO.
Route route_frame(bm_client* client, bm_controllers* controllers, const std::string& payload) {
    // The payload is parsed up to its first zero byte.
    const std::size_t text_len = std::strlen(payload.c_str());
    if (client->protocol != nullptr &&
        dispatch_json_envelope(client, controllers, std::string_view(payload.c_str(), text_len))) {
        return Route::Continue;
    }
    cson_value* root = nullptr;
    if (cson_parse_string(&root, payload.c_str(), static_cast<unsigned>(text_len), nullptr,
                          nullptr) != CSON_RC_OK) {
        return Route::Reject;
    }
    JsonPtr value(root);
    const cson_object* obj = cson_value_get_object(value.get());
    if (obj == nullptr) return Route::Reject;

    if (!json_protocol_choose(client, obj)) return Route::Reject;
    if (client->protocol != nullptr) dispatch_json_message(client, controllers, value.get());
    return Route::Continue;
}

// ---- Datagram lines -----------------------------------------------------------

// Splits a trimmed line: the first word at spaces only, later words at any blank.
std::vector<char*> split_words(char* line) {
    std::vector<char*> words;
    char* cursor = nullptr;
    char* word = str_tokenize(line, " ", &cursor);
    while (word != nullptr) {
        words.push_back(word);
        word = str_tokenize(nullptr, " \t\r\n", &cursor);
    }
    return words;
}

bool is_state_to_drop(const bm_client* client) {
    return client->conn_state == ClientState::New || client->conn_state == ClientState::Refused;
}

}  // namespace

// ---- TCP ------------------------------------------------------------------------

void on_controller_accept(struct ev_loop*, ev_io* watcher, int) {
    auto* controllers = static_cast<bm_controllers*>(watcher->data);
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int sock =
        net_accept(controllers->listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, 1);
    if (sock < 0) {
        server_accept_failed(controllers->loop, &controllers->listen_pause, errno);
        return;
    }
    controller_connection_adopt(controllers, sock, peer, LinkKind::Stream);
}

ConnectionLink* controller_connection_adopt(bm_controllers* controllers, int sock,
                                            const sockaddr_in& peer, LinkKind kind) {
    // Connections that never get admitted hold a buffer each: their number stays
    // bounded, and one host's share of them leaves room for others.
    make_room(controllers, kind, peer);
    enable_keepalive(sock);

    bm_tcp_connection* conn = conn_create(controllers->loop, sock, peer, BM_CONTROLLER_OUT_LIMIT);
    ConnectionLink* link = nullptr;
    if (kind == LinkKind::Page) {
        link = new PageLink(controllers->loop, &controllers->controller_connections, conn);
    } else {
        link = new StreamLink(controllers->loop, &controllers->controller_connections, conn);
    }
    link->owner = controllers;
    conn->on_close = [](bm_tcp_connection* closed) {
        controller_connection_closed(static_cast<bm_controllers*>(link_of(closed)->owner), closed);
    };

    // A key still held by an earlier connection (its close not yet reaped) is
    // released first: a table key names one live endpoint.
    if (bm_tcp_connection* old = controllers->controller_connections.find(conn->addr_key)) {
        controller_connection_closed(controllers, old);
    }
    controllers->controller_connections.insert(conn->addr_key, conn);

    if (kind == LinkKind::Stream) {
        ev_io_init(&conn->read_watcher, on_controller_readable, sock, EV_READ);
        conn->read_watcher.data = conn;
        ev_io_start(controllers->loop->event_loop, &conn->read_watcher);
    }
    link->start_first_frame_timer(controllers_period(controllers, BM_FIRST_FRAME_LIMIT_S),
                                  on_first_frame_timeout);
    return link;
}

void on_controller_readable(struct ev_loop*, ev_io* watcher, int) {
    auto* conn = static_cast<bm_tcp_connection*>(watcher->data);
    auto* link = static_cast<StreamLink*>(link_of(conn));
    auto* controllers = static_cast<bm_controllers*>(link->owner);
    if (conn->closing || conn->sock < 0) return;

    const std::size_t room = BM_STREAM_RX_SIZE - link->rx_fill;
    ssize_t got = 0;
    if (room > 0) {
        got = net_recv(conn->sock, link->rx_buffer + link->rx_fill, room, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    }
    if (got > 0) {
        link->rx_fill += static_cast<std::size_t>(got);
        parse_controller_stream(controllers, link);
        return;
    }
    // Peer closed, read error, or a full buffer without a consumable frame.
    if (bm_client* client = registered_client(controllers, conn)) {
        client_remove(client);
    } else {
        remove_connection(controllers, conn);
    }
}

namespace {

enum class Routed { Go, Stop };

// One whole payload of conn: the provisional record is made for it when the peer
// has none, and it is routed; Stop when the client or the connection is gone or
// going, and nothing more of this read may be acted on.
Routed route_payload(bm_controllers* controllers, bm_tcp_connection* conn, bm_client*& client,
                     const std::string& payload) {
    if (client == nullptr) {
        client = client_create_provisional(controllers, conn->addr_key, conn->remote_addr,
                                           conn->remote_addr_len, link_of(conn));
    }
    client->heard_at = controllers_now();
    if (route_frame(client, controllers, payload) == Route::Reject) {
        client_remove(client);
        return Routed::Stop;
    }
    // A handler may have removed the client (BYE), and with it this
    // connection: neither may be touched again.
    if (client->removed) return Routed::Stop;
    // A registered client sent back to the start (CONNECT out of turn) or refused
    // leaves now: a HELLO later in the same read must not admit it a second time
    // under a new cid while games still know the old one.
    if (client->in_registry && is_state_to_drop(client)) {
        client_remove(client);
        return Routed::Stop;
    }
    // A connection whose output overflowed waits for the reaper; its further
    // input is not acted on.
    if (conn->closing) return Routed::Stop;
    return Routed::Go;
}

// The end of a read: a provisional or refused client leaves; an admitted one no
// longer needs its first-frame limit. false when the client was removed.
bool finish_read(bm_tcp_connection* conn, bm_client* client) {
    if (client != nullptr && is_state_to_drop(client)) {
        client_remove(client);
        return false;
    }
    if (client != nullptr && client->in_registry) link_of(conn)->stop_first_frame_timer();
    return true;
}

}  // namespace

void parse_controller_stream(bm_controllers* controllers, StreamLink* link) {
    bm_tcp_connection* conn = link->connection();
    bm_client* client = registered_client(controllers, conn);
    // A stream opens with a frame's END. Anything else (an HTTP request that a web
    // page made a browser send, with frames in its body) is closed unread, before
    // it is answered or counted, as the game port closes what is not its own. A
    // connection without a registered client has had no frame routed (the first
    // one admits or ends it), so its buffer still starts with its first byte.
    if (client == nullptr && link->rx_fill > 0 && link->rx_buffer[0] != BM_FRAME_END) {
        remove_connection(controllers, conn);
        return;
    }
    const std::span<const std::uint8_t> bytes(link->rx_buffer, link->rx_fill);
    FrameCursor cursor;
    std::string payload;

    for (;;) {
        const FrameStatus status = frame_scan(bytes, cursor, payload);
        if (status == FrameStatus::NeedMore) break;
        if (status == FrameStatus::Error) {
            if (client != nullptr)
                client_remove(client);
            else
                remove_connection(controllers, conn);
            return;
        }
        // The provisional record is made only once a whole frame is there, so a
        // HELLO that arrives in pieces is simply kept until it is complete.
        if (route_payload(controllers, conn, client, payload) == Routed::Stop) return;
    }

    if (!finish_read(conn, client)) return;

    const std::size_t mark = cursor.consumed;
    if (mark > 0) {
        const std::size_t rest = link->rx_fill - mark;
        std::memmove(link->rx_buffer, link->rx_buffer + mark, rest);
        link->rx_fill = rest;
    }
}

void route_controller_message(bm_controllers* controllers, bm_tcp_connection* conn,
                              std::string_view message) {
    if (conn->closing || conn->sock < 0) return;
    bm_client* client = registered_client(controllers, conn);
    if (message.empty() || message.size() > static_cast<std::size_t>(BM_MAX_FRAME_PAYLOAD)) {
        if (client != nullptr)
            client_remove(client);
        else
            remove_connection(controllers, conn);
        return;
    }
    if (route_payload(controllers, conn, client, std::string(message)) == Routed::Stop) return;
    finish_read(conn, client);
}

void remove_connection(bm_controllers*, bm_tcp_connection* conn) {
    if (conn != nullptr) link_of(conn)->close();
}

void controller_connection_closed(bm_controllers* controllers, bm_tcp_connection* conn) {
    if (bm_client* client = registered_client(controllers, conn)) {
        client_remove(client);
        return;
    }
    remove_connection(controllers, conn);
}

// ---- Datagrams ------------------------------------------------------------------

void on_controller_datagram(struct ev_loop*, ev_io* watcher, int) {
    auto* controllers = static_cast<bm_controllers*>(watcher->data);
    char buffer[BM_MAX_DATAGRAM + 1];
    sockaddr_in source{};
    socklen_t source_len = sizeof source;
    const ssize_t got = net_recv_from(controllers->udp_fd, buffer, BM_MAX_DATAGRAM,
                                      reinterpret_cast<sockaddr*>(&source), &source_len);
    if (got <= 0) return;
    handle_controller_datagram(controllers, buffer, static_cast<std::size_t>(got), source,
                               static_cast<int>(source_len));
}

void handle_controller_datagram(bm_controllers* controllers, const char* bytes, std::size_t length,
                                const sockaddr_in& source, int source_len) {
    const std::string key = net_addr_key(source);
    bm_client* client = controllers->client_registry.find(key);
    // A datagram's source is easily forged: one that names the address of a TCP
    // controller is not that controller's and must not reach its record.
    if (client != nullptr && client->link->kind() != LinkKind::Datagram) return;
    if (client != nullptr && client->ping_timer_prepared && ev_is_active(&client->ping_timer)) {
        client_restart_ping_timer(client);
        client->missed_pings = 0;
    }
    if (client == nullptr) {
        client = client_create_provisional(controllers, key.c_str(), source, source_len, nullptr);
    }
    client->heard_at = controllers_now();
    if (!client->address_proven) client->bytes_heard += length;

    if (length > static_cast<std::size_t>(BM_MAX_DATAGRAM)) length = BM_MAX_DATAGRAM;
    std::memcpy(client->line_buf, bytes, length);
    client->line_buf[length] = '\0';
    client->line_len = 0;  // one datagram is one line: the buffer starts empty again
    char line[sizeof client->line_buf];
    std::memcpy(line, client->line_buf, length + 1);
    str_trim(line);

    if (line[0] != '\0') {
        std::vector<char*> words = split_words(line);
        const int n = static_cast<int>(words.size());
        const char* first = words.empty() ? "" : words[0];

        if (std::strcmp(first, "BYE") == 0) {
            if (client->conn_state != ClientState::New) {
                client_remove(client);
                return;
            }
        } else if (std::strcmp(first, "HELLO") == 0) {
            // The handshake takes a CONNECT's seq as in_seq only when it accepts
            // it; a HELLO never changes in_seq.
            if (n < 3) {
                send_text_bye(client, controllers, ClientState::New);
            } else {
                text_hello(client, controllers, words.data(), n);
            }
        } else if (std::strcmp(first, "CONNECT") == 0) {
            if (n >= 3 && client->conn_state == ClientState::Authenticating) {
                text_connect(client, controllers, words.data(), n);
            } else {
                send_text_bye(client, controllers, ClientState::New);
            }
        } else if (n >= 3 && std::strcmp(words[2], "OK") == 0) {
            text_handle_ok(client, controllers, words.data(), n);
        } else {
            dispatch_text_line(client, controllers, words.data(), n);
        }
    }

    if (!client->removed && is_state_to_drop(client)) client_remove(client);
}
