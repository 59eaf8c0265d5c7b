// The consumer link: local games on 127.0.0.1:30003. The listener and connections,
// NUL-delimited message collection, the cross-domain policy answer, broadcasts,
// the notifications sent to games and the commands they send.
//
// Every message in either direction is one JSON object followed by one zero byte;
// over WebSocket (browser games, same port) one text message without the zero byte.
#pragma once

#include <ev.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "consumers/layout.h"
#include "server/server.h"
#include "server/table.h"

struct bm_tcp_connection;
struct bm_controller_ops;
struct bm_consumer;
struct bm_games;
struct bm_game_web;
struct bm_game_web_deleter {
    void operator()(bm_game_web* web) const;  // consumer_web.cpp
};
struct cson_object;
struct cson_value;

constexpr std::size_t BM_CONSUMER_RX_SIZE = 32768;  // bytes of one inbound message
// Games open at once. A desktop runs one or two; each connection holds a descriptor
// and a receive buffer, and this keeps well below the descriptor limit. When they
// are all taken, a new connection takes the place of the oldest raw one that has
// never sent a byte (a game may only listen, so silence alone is no fault).
constexpr std::size_t BM_MAX_GAME_CONNECTIONS = 64;
// A game connection's time to finish the opening it began: a raw connection's "{"
// after its first byte (white space, part of the policy request), an HTTP
// request its upgrade (the web daemon's own idle limit), a WebSocket game its
// first whole message after the upgrade (the browser module sends one at once).
// A connection that has not is closed, so that half-openings cannot hold the game
// slots; a raw connection that never sends anything has no limit.
constexpr double BM_GAME_OPENING_LIMIT_S = 10.0;

struct bm_consumer {
    // Closing: no more messages are taken (rx_buffer stays empty); its connection
    // is marked closing, and the reaper closes it.
    enum class State : std::uint8_t { Open, Closing };

    char addr_key[22] = {};               // its connection's addr_key; table key
    char rx_buffer[BM_CONSUMER_RX_SIZE];  // bytes not yet taken as a message
    unsigned rx_fill = 0;                 // bytes in rx_buffer
    bm_tcp_connection* conn = nullptr;    // its connection; not owned
    State state = State::Open;            // whether messages are still taken
    bm_games* owner = nullptr;            // not owned
    char game_url[1024] = {};             // "url" of the last info command
    char game_name[65] = {};              // "game" of the last info command
    bool opening_decided = false;         // the opening bytes showed a game
};

// The game link's record, one per server.
struct bm_games {
    int consumer_fd = -1;                                        // TCP 127.0.0.1:30003 listener
    ev_io consumer_watcher{};                                    // consumer accepts; data = this
    OrderedTable<bm_tcp_connection> consumer_connections;        // accepted game sockets
    OrderedTable<bm_consumer> consumer_table;                    // games that sent bytes
    bm_listener_pause consumer_pause;                            // of consumer_watcher
    std::string consumer_error;                                  // why the listener is not open
    const bm_controller_ops* controller_ops = nullptr;           // handed over by consumer_open
    void* controllers = nullptr;                                 // the ops' first argument
    std::unique_ptr<bm_game_web, bm_game_web_deleter> game_web;  // the WebSocket side
    // Page origins allowed besides the built-in ones (--allow-origin).
    std::vector<std::string> allowed_origins;
    double opening_limit_s = BM_GAME_OPENING_LIMIT_S;  // see BM_GAME_OPENING_LIMIT_S
    // Games of other local users are let in (--allow-other-users); by default only
    // the processes of this process's own user are (sock_owner.h).
    bool other_users_allowed = false;
    std::set<uid_t> refused_users;  // users already told about, one line each
    std::string consumer_holder;    // who holds the port when it is taken ("" unknown)
    bm_layout_store layouts;        // declared by games (layout.h)
    bm_loop* loop = nullptr;
};

// Server creation and shutdown steps. consumer_listen opens the listener on
// 127.0.0.1:port (port < 0: no listener, consumer_error "disabled").
void consumer_listen(bm_games* games, int port);
void consumer_shutdown(bm_games* games);

// Removes, closes and releases a connection and its consumer (also the reaper's
// close path for a game connection marked closing).
void consumer_close_connection(bm_games* games, bm_tcp_connection* conn);

// What the game link needs of controllers: a summary for INFO and the commands
// games send to a controller. The controllers module hands its table over when
// the game link opens (consumer_open); the game link never reads a controller
// record. cid names the first registered controller with that index (indexes are
// not unique after a departure); a cid that names none does nothing.
struct bm_controller_summary {
    int cid = 0;
    std::string player_name;             // the name games see
    std::vector<std::string> keys_down;  // key names with a pad state, in table order
};
struct bm_controller_ops {
    std::vector<bm_controller_summary> (*list)(void* controllers);  // registry order
    // A command for controller cid: op is the command's "op" (exactly its bytes),
    // one the game link does not carry out itself; command the whole object. An
    // unknown op or arguments that do not fit it do nothing, without a word.
    void (*command)(void* controllers, int cid, std::string_view op, const cson_object* command);
};

// Opens the game link on loop and hands it its table of controller functions (kept,
// not copied) with their first argument; called once when the server opens, before
// the listener. ops nullptr: games see no controllers.
void consumer_open(bm_games* games, bm_loop* loop, const bm_controller_ops* ops, void* controllers);

// Delimiting of inbound bytes: the opening check (a game, the policy request, or
// closed), then complete messages are dispatched in order and an unfinished tail
// waits for the next read. Exposed for the fuzzer.
void consumer_receive(bm_games* games, bm_tcp_connection* conn, const char* bytes,
                      std::size_t count);

// Parses and carries out the one complete message held in rx_buffer (its last byte
// is the zero byte); always leaves rx_buffer empty. Malformed or unknown messages
// are dropped without an answer.
void consumer_dispatch(bm_consumer* consumer);
// The same for a message held elsewhere (text without a zero byte).
void consumer_dispatch_text(bm_consumer* consumer, const char* text, std::size_t length);

// The consumer of a connection, created on its first message.
bm_consumer* consumer_get(bm_games* games, bm_tcp_connection* conn);

// The opening limit of a game connection (BM_GAME_OPENING_LIMIT_S): started at a
// raw connection's first undecided bytes or at an upgrade, stopped once it has
// shown it is a game. At the limit the connection is marked closing.
void consumer_start_opening_timer(bm_games* games, bm_tcp_connection* conn);
void consumer_stop_opening_timer(bm_games* games, bm_tcp_connection* conn);

// Removes consumer from consumer_table and frees it (its connection stays).
void consumer_release(bm_consumer* consumer);

// The request a browser plug-in runtime sends before anything else, and the answer.
inline constexpr char BM_POLICY_REQUEST[] = "<policy-file-request/>";  // + one zero byte
extern const char BM_POLICY_DOCUMENT[];  // one line, sent without a terminator

// Sends message (JSON text + zero byte) to one consumer, or to every connection.
void consumer_send(bm_consumer* consumer, const cson_value* message);
void consumer_broadcast(bm_games* games, const cson_value* message);

// ---- Browser games: the game link over WebSocket (consumer_web.cpp) ----
// A connection whose first byte opens an HTTP request is handed to the web
// module's HTTP daemon; a valid WebSocket handshake from an allowed page origin
// (or from no browser: no Origin) is upgraded and comes back as a game connection
// whose messages travel as text messages; anything else gets 400 or 403 and is
// closed. Upgraded connections are in consumer_connections like raw ones.

// Largest inbound WebSocket message; a longer one closes with 1009.
constexpr std::size_t BM_GAME_WS_MESSAGE_LIMIT = BM_CONSUMER_RX_SIZE;

// Starts the HTTP daemon (consumer_listen calls it once the listener is open) and
// stops it after every game connection has been closed (consumer_shutdown).
void consumer_web_open(bm_games* games);
void consumer_web_close(bm_games* games);
// True when the connection's first byte opens an HTTP request (peeked, nothing
// consumed) and the connection went to the daemon: conn is forgotten and freed
// after the current callback.
bool consumer_web_take(bm_games* games, bm_tcp_connection* conn);
// HTTP connections not yet upgraded; they count against BM_MAX_GAME_CONNECTIONS.
std::size_t consumer_web_pending(const bm_games* games);
// Sends json as one text message when conn is a WebSocket (true), else false.
bool consumer_web_write(bm_games* games, bm_tcp_connection* conn, std::string_view json);
// Gives a WebSocket connection's socket back to the daemon (close path); no-op for
// raw connections.
void consumer_web_forget(bm_games* games, bm_tcp_connection* conn);

// Notifications to games.
void notify_info(bm_consumer* consumer);
void notify_pad_status(bm_games* games, int cid, const char* value, const char* state);
void notify_controller_connect(bm_games* games, int cid);
void notify_controller_disconnect(bm_games* games, int cid);
void notify_pad_dismiss(bm_games* games, int cid);
void notify_background(bm_games* games, int cid);
void notify_accelerometer(bm_games* games, int cid, float x, float y, float z);
void notify_gyroscope(bm_games* games, int cid, float x, float y, float z);
void notify_event(bm_games* games, int cid, const char* event);
