// The game link: the loopback listener, accepted game connections, the cutting of
// inbound bytes into messages, the cross-domain policy answer, outbound framing and
// the closing of connections. Messages are built by consumer_notify.cpp and carried
// out by consumer_commands.cpp.
//
// Game stream (TCP 127.0.0.1:30003), both directions:
//   SIZE      FIELD
//   n         one JSON object, UTF-8 (compact form when we write it)
//   1         0x00, the message delimiter
// Inbound, a message may arrive in pieces or several to a read; at most
// BM_CONSUMER_RX_SIZE bytes (delimiter included) may be buffered for one message.
//
// The opening bytes of a connection decide what the peer is, however reads split
// them:
//   [WS]* "{"                      a game: its messages are carried out
//   "<policy-file-request/>" 0x00  a browser plug-in runtime (exactly the first 23
//                                  bytes): it gets BM_POLICY_DOCUMENT (no
//                                  delimiter) and the connection is closed
//   "A".."Z" (first byte)          an HTTP request: handed, unread, to the web
//                                  module (consumer_web.cpp): a WebSocket upgrade
//                                  becomes a game, anything else gets 400 or 403
//   anything else                  closed at once, nothing carried out
// A game may stay silent for good: it receives every notification as soon as it
// is connected, with nothing to ask for. A connection that has begun an opening
// (white space, part of the policy request) and not decided it within
// BM_GAME_OPENING_LIMIT_S of its first byte is closed.
// WS is JSON white space (space, tab, LF, CR). So a web page that makes a browser
// send an HTTP request here (a cross-protocol request whose body holds a command
// between zero bytes) never reaches the commands: HTTP never reaches them at all.
// Undecided opening bytes wait in rx_buffer like any unfinished message.
//
// A connection from a program of another user than this process's is closed as
// soon as it is accepted, unread (unless other users are allowed).
//
// At most BM_MAX_GAME_CONNECTIONS are open at once. A connection that finds them
// all taken takes the place of the oldest one that has never sent a byte (so idle
// connections cannot keep a real game out); when every one has spoken, the new
// one is closed as soon as it is accepted.
//
// Outbound bytes go through conn_write: a game that stops reading fills its 1 MiB
// queue and is then disconnected, so it never stalls the loop or the controllers.
#include "consumers/consumers.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "json/cson.h"
#include "server/connection.h"
#include "server/server.h"
#include "server/sock_owner.h"
#include "util/strutil.h"

// The system identifier is the published location of the cross-domain-policy DTD.
const char BM_POLICY_DOCUMENT[] =
    "<?xml version=\"1.0\"?>"
    "<!DOCTYPE cross-domain-policy SYSTEM "
    "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">"
    "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"30003\" />"
    "</cross-domain-policy>";

namespace {

// The policy request with its zero byte: the opening of a plug-in runtime.
constexpr std::size_t POLICY_OPENING_LENGTH = sizeof(BM_POLICY_REQUEST);  // 23

// One read takes this much; the rest waits for the next readiness, after the loop
// has served every other socket. A game's commands are small (about 40 bytes), so
// a read of 4 KiB carries out about a hundred of them: a game writing commands in
// a loop cannot keep the loop from phones' keys for long, and a message of up to
// BM_CONSUMER_RX_SIZE bytes still arrives in a few passes.
constexpr std::size_t READ_CHUNK_BYTES = 4096;

// Stops taking messages from this connection; the server's reaper closes it once
// the current callback has returned.
void consumer_stop(bm_consumer* consumer) {
    consumer->rx_fill = 0;
    consumer->state = bm_consumer::State::Closing;
    conn_mark_closing(consumer->conn);
}

enum class Opening {
    NeedMore,  // white space so far, or a proper prefix of the policy request
    Game,      // a "{" after optional white space
    Policy,    // the 23 bytes of the policy request
    Refused,   // anything else
};

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Classifies the opening of a connection: held are the undecided bytes already
// buffered (see NeedMore), bytes the new ones.
Opening classify_opening(std::string_view held, const char* bytes, std::size_t count) {
    std::size_t at = held.size();
    bool policy = !held.empty() && held[0] == '<';
    for (std::size_t i = 0; i < count; ++i, ++at) {
        const char c = bytes[i];
        if (policy) {
            if (c != BM_POLICY_REQUEST[at]) return Opening::Refused;
            if (at + 1 == POLICY_OPENING_LENGTH) return Opening::Policy;
        } else if (c == '{') {
            return Opening::Game;
        } else if (c == '<' && at == 0) {
            policy = true;
        } else if (!is_json_space(c)) {
            return Opening::Refused;
        }
    }
    return Opening::NeedMore;
}

// Handles bytes that arrive while the opening is undecided. True when the bytes
// are left for the ordinary message path (the peer is a game).
bool take_opening(bm_consumer* consumer, const char* bytes, std::size_t count) {
    switch (classify_opening({consumer->rx_buffer, consumer->rx_fill}, bytes, count)) {
        case Opening::Game:
            consumer->opening_decided = true;
            consumer_stop_opening_timer(consumer->owner, consumer->conn);
            return true;
        case Opening::NeedMore:
            // An opening begun must be finished in time; silence alone needs no limit.
            if (!consumer->conn->opening_timer_running)
                consumer_start_opening_timer(consumer->owner, consumer->conn);
            // Only white space can fill the buffer here; it is as over-long as any message.
            if (count > BM_CONSUMER_RX_SIZE - consumer->rx_fill) {
                consumer_stop(consumer);
                return false;
            }
            std::memcpy(consumer->rx_buffer + consumer->rx_fill, bytes, count);
            consumer->rx_fill += static_cast<unsigned>(count);
            return false;
        case Opening::Policy:
            // The bytes after the request, if any, are not looked at.
            conn_write(consumer->conn, BM_POLICY_DOCUMENT, sizeof(BM_POLICY_DOCUMENT) - 1);
            consumer_stop(consumer);
            return false;
        case Opening::Refused:
            consumer_stop(consumer);
            return false;
    }
    return false;
}

// Serialises message; the result holds the JSON text and its zero byte. false when
// the writer refused the value (nothing is sent then).
bool frame_message(const cson_value* message, std::string& out) {
    cson_buffer buf;
    int rc = cson_output_buffer(message, &buf, nullptr);
    if (rc == CSON_RC_OK) out.assign(buf.data, buf.used + 1);
    cson_buffer_reserve(&buf, 0);
    return rc == CSON_RC_OK;
}

void consumer_read(struct ev_loop* /*loop*/, ev_io* watcher, int /*revents*/) {
    auto* conn = static_cast<bm_tcp_connection*>(watcher->data);
    auto* games = static_cast<bm_games*>(conn->context);
    if (games->consumer_table.find(conn->addr_key) == nullptr) {
        // Nothing taken from this connection yet: an HTTP request must reach the
        // web module whole.
        char first = 0;
        ssize_t peeked = net_recv(conn->sock, &first, 1, MSG_PEEK);
        if (peeked == 1 && first >= 'A' && first <= 'Z' && consumer_web_take(games, conn)) return;
    }
    char bytes[READ_CHUNK_BYTES];
    ssize_t n = net_recv(conn->sock, bytes, sizeof bytes, 0);
    if (n > 0) {
        consumer_receive(games, conn, bytes, static_cast<std::size_t>(n));
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The game closed its end, or the connection failed.
    conn_mark_closing(conn);
}

// The oldest raw connection that has never sent a byte (none read, none waiting
// to be read), or nullptr. Every other connection has shown what it is: a game, an
// opening under way, a WebSocket (a consumer record from its upgrade).
bm_tcp_connection* oldest_silent_connection(const bm_games* games) {
    for (const auto& [key, conn] : games->consumer_connections) {
        if (conn->closing || games->consumer_table.find(conn->addr_key) != nullptr) continue;
        int waiting = 0;
        if (::ioctl(conn->sock, FIONREAD, &waiting) == 0 && waiting == 0) return conn;
    }
    return nullptr;
}

// Whether the program at the other end of an accepted connection runs as this
// process's user. The loopback is every local user's: without this, any of them
// would see the players, their motion and their pads, and command the phones.
// *unasked is errno when the kernel could not be asked at all (then nothing is
// printed: the caller treats it as a failed accept).
bool from_own_user(bm_games* games, int sock, const sockaddr_in& peer, int* unasked) {
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
    const std::optional<uid_t> owner = net_tcp_peer_owner(peer, local, unasked);
    if (owner && *owner == ::geteuid()) return true;
    if (*unasked != 0) return false;
    // One line per user, so that a game started under another account is explained
    // and a loop of connections does not fill the log.
    const uid_t who = owner.value_or(static_cast<uid_t>(-1));
    if (games->refused_users.insert(who).second) {
        const std::string whose =
            owner ? "a program of " + net_user_text(who) : "a program whose user is not known";
        std::fprintf(stderr,
                     "game connection refused: %s; --allow-other-users lets other users' games "
                     "in\n",
                     whose.c_str());
    }
    return false;
}

void consumer_accept(struct ev_loop* loop, ev_io* watcher, int /*revents*/) {
    auto* games = static_cast<bm_games*>(watcher->data);
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int sock = net_accept(games->consumer_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, 1);
    if (sock < 0) {
        server_accept_failed(games->loop, &games->consumer_pause, errno);
        return;
    }
    int unasked = 0;
    if (!games->other_users_allowed && !from_own_user(games, sock, peer, &unasked)) {
        net_close(sock);
        // No descriptor left even to ask who it is: the listener pauses, as for
        // an accept that failed for that reason.
        server_accept_failed(games->loop, &games->consumer_pause, unasked);
        return;
    }
    // Connections marked closing still hold their descriptor until the reaper runs,
    // before the loop next waits; they count.
    if (games->consumer_connections.size() + consumer_web_pending(games) >=
        BM_MAX_GAME_CONNECTIONS) {
        bm_tcp_connection* silent = oldest_silent_connection(games);
        if (silent == nullptr) {
            net_close(sock);
            return;
        }
        // Not its own callback, and its watchers stop before it goes: safe here.
        consumer_close_connection(games, silent);
    }
    bm_tcp_connection* conn = conn_create(games->loop, sock, peer, BM_CONSUMER_OUT_LIMIT);
    conn->context = games;
    conn->on_close = [](bm_tcp_connection* closed) {
        consumer_close_connection(static_cast<bm_games*>(closed->context), closed);
    };
    games->consumer_connections.insert(conn->addr_key, conn);
    ev_io_init(&conn->read_watcher, consumer_read, sock, EV_READ);
    conn->read_watcher.data = conn;
    ev_io_start(loop, &conn->read_watcher);
}

void on_opening_timeout(struct ev_loop* /*loop*/, ev_timer* timer, int /*revents*/) {
    auto* conn = static_cast<bm_tcp_connection*>(timer->data);
    conn->opening_timer_running = false;
    conn_mark_closing(conn);
}

}  // namespace

void consumer_start_opening_timer(bm_games* games, bm_tcp_connection* conn) {
    ev_timer_init(&conn->opening_timer, on_opening_timeout, games->opening_limit_s, 0.0);
    conn->opening_timer.data = conn;
    ev_timer_start(games->loop->event_loop, &conn->opening_timer);
    conn->opening_timer_running = true;
}

void consumer_stop_opening_timer(bm_games* games, bm_tcp_connection* conn) {
    if (!conn->opening_timer_running) return;
    ev_timer_stop(games->loop->event_loop, &conn->opening_timer);
    conn->opening_timer_running = false;
}

bm_consumer* consumer_get(bm_games* games, bm_tcp_connection* conn) {
    bm_consumer* consumer = games->consumer_table.find(conn->addr_key);
    if (consumer != nullptr) return consumer;
    consumer = new bm_consumer;
    copy_truncated(consumer->addr_key, conn->addr_key);
    consumer->conn = conn;
    consumer->owner = games;
    games->consumer_table.insert(consumer->addr_key, consumer);
    return consumer;
}

// ---- Listener and shutdown ------------------------------------------------------

void consumer_open(bm_games* games, bm_loop* loop, const bm_controller_ops* ops,
                   void* controllers) {
    games->loop = loop;
    games->controller_ops = ops;
    games->controllers = controllers;
    server_init_listener_pause(loop, &games->consumer_pause, &games->consumer_watcher);
}

void consumer_listen(bm_games* games, int port) {
    if (port < 0) {
        games->consumer_error = "disabled";
        return;
    }
    sockaddr_in addr{};
    if (!net_make_addr("127.0.0.1", port, &addr)) return;
    int fd = net_open_listener(reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                               BM_CONSUMER_BACKLOG);
    if (fd < 0) {  // the server runs without games
        const int error = errno;
        games->consumer_error = std::strerror(error);
        if (error == EADDRINUSE) games->consumer_holder = net_port_holder(port);
        if (!games->consumer_holder.empty())
            games->consumer_error += ", held by " + games->consumer_holder;
        return;
    }
    games->consumer_fd = fd;
    games->consumer_connections.clear();
    games->consumer_table.clear();
    ev_io_init(&games->consumer_watcher, consumer_accept, fd, EV_READ);
    games->consumer_watcher.data = games;
    ev_io_start(games->loop->event_loop, &games->consumer_watcher);
    consumer_web_open(games);
}

void consumer_shutdown(bm_games* games) {
    ev_timer_stop(games->loop->event_loop, &games->consumer_pause.timer);
    if (games->consumer_fd >= 0) {
        ev_io_stop(games->loop->event_loop, &games->consumer_watcher);
        net_close(games->consumer_fd);
        games->consumer_fd = -1;
    }
    for (bm_tcp_connection* conn : games->consumer_connections.snapshot())
        consumer_close_connection(games, conn);
    consumer_web_close(games);
}

void consumer_close_connection(bm_games* games, bm_tcp_connection* conn) {
    games->consumer_connections.erase_value(conn);
    bm_consumer* consumer = games->consumer_table.find(conn->addr_key);
    if (consumer != nullptr && consumer->conn == conn) consumer_release(consumer);
    consumer_web_forget(games, conn);
    conn_release(conn);
}

void consumer_release(bm_consumer* consumer) {
    layouts_forget_owner(consumer->owner, consumer);
    consumer->owner->consumer_table.erase_value(consumer);
    delete consumer;
}

// ---- Inbound bytes --------------------------------------------------------------

void consumer_receive(bm_games* games, bm_tcp_connection* conn, const char* bytes,
                      std::size_t count) {
    if (conn->closing) return;
    bm_consumer* consumer = consumer_get(games, conn);
    if (consumer->state != bm_consumer::State::Open) return;
    if (!consumer->opening_decided && !take_opening(consumer, bytes, count)) return;

    while (count > 0) {
        const char* zero = static_cast<const char*>(std::memchr(bytes, 0, count));
        std::size_t piece = zero != nullptr ? static_cast<std::size_t>(zero - bytes) + 1 : count;
        if (piece > BM_CONSUMER_RX_SIZE - consumer->rx_fill) {
            // A message longer than the buffer: drop it and the connection.
            consumer_stop(consumer);
            return;
        }
        std::memcpy(consumer->rx_buffer + consumer->rx_fill, bytes, piece);
        consumer->rx_fill += static_cast<unsigned>(piece);
        bytes += piece;
        count -= piece;
        if (zero == nullptr) return;  // the tail waits for the next read

        consumer_dispatch(consumer);
        // A reply may have overflowed this game's queue; nothing more is taken then.
        if (conn->closing) {
            consumer->state = bm_consumer::State::Closing;
            return;
        }
    }
}

// ---- Outbound messages ----------------------------------------------------------

void consumer_send(bm_consumer* consumer, const cson_value* message) {
    std::string framed;
    if (!frame_message(message, framed)) return;
    std::string_view json(framed.data(), framed.size() - 1);
    if (consumer_web_write(consumer->owner, consumer->conn, json)) return;
    conn_write(consumer->conn, framed.data(), framed.size());
}

void consumer_broadcast(bm_games* games, const cson_value* message) {
    if (games->consumer_connections.empty()) return;
    std::string framed;
    if (!frame_message(message, framed)) return;
    // conn_write never removes a connection from the table (an overflowing game is
    // only marked for the reaper), so the walk is safe.
    std::string_view json(framed.data(), framed.size() - 1);
    for (const auto& [key, conn] : games->consumer_connections)
        if (!consumer_web_write(games, conn, json)) conn_write(conn, framed.data(), framed.size());
}
