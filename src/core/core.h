// The whole system: bm_server assembled from the modules' records, its creation
// (each module opened in a fixed order: store, controller datagrams, the modules'
// timers, discovery, controller listener, game listener; the loop thread last) and
// its shutdown (on the loop thread, in the reverse order of their dependencies),
// and all that the programs' shells use of it: a summary, the hooks, the loop
// hand-offs. The shells include core/ only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "consumers/consumers.h"
#include "controllers/controllers.h"
#include "core/hooks.h"
#include "input/injector.h"
#include "server/server.h"   // also the descriptor limits the programs set and restore
#include "util/strutil.h"    // printable_text and the other text helpers the shells print with
#include "server/symbols.h"  // bind_symbol, for the libraries the shells open on first use
#include "store/store.h"

// How a server is created. The defaults are the shipped behaviour.
struct bm_server_options {
    int controller_udp_port = BM_CONTROLLER_PORT;
    int controller_tcp_port = BM_CONTROLLER_PORT;
    int discovery_port = BM_DISCOVERY_PORT;  // -1: no discovery socket
    int consumer_port = BM_CONSUMER_PORT;    // -1: no consumer listener
    // The controller page's port (web_controller.h); -1: none.
    int web_port = BM_WEB_PORT;
    // Address the controller, discovery and controller page sockets bind to. Tests
    // use 127.0.0.1.
    std::string bind_address = "0.0.0.0";
    // Folder of the database file "info" and the binding cache files. Empty: no
    // database (the server runs without persistence).
    std::string data_dir;
    // Test-only: multiplies the per-controller periods (connect 1.5 s, ping 5 s,
    // resend 2 s) and the 5-second first-frame limit, so protocol timing can be
    // tested in a fraction of the time. The shipped programs never change it.
    double client_time_scale = 1.0;
    // Test-only: a game connection's time to send its opening (BM_GAME_OPENING_LIMIT_S),
    // so that the limit can be tested in a fraction of the time.
    double game_opening_limit_s = BM_GAME_OPENING_LIMIT_S;
    // Known devices are asked for the pairing code too, for this run (--always-pair).
    bool always_pair = false;
    // Games of other local users may connect to the game port (--allow-other-users);
    // by default only the programs of the user the server runs as may.
    bool games_from_other_users = false;
    // Known devices are admitted on their id from any address, not only from the one
    // they last connected from, for this run (--known-any-address).
    bool known_any_address = false;
    // Injection backend; nullptr gives the "none" backend.
    std::shared_ptr<Injector> injector;
    // Virtual gamepads (gamepad.h): on when the uinput node opens for writing.
    bm_gamepad_options gamepads;
    // Host name to use instead of gethostname (tests).
    std::string host_name;
    // Page origins allowed to open the game link over WebSocket besides the
    // built-in ones (--allow-origin; BM_ALLOWED_ORIGINS adds more).
    std::vector<std::string> allowed_origins;
};

// One per process in the shipped programs; tests create and destroy several in turn.
// Each member is its module's own record; modules reach the ones below them through
// the pointers they were opened with.
struct bm_server {
    bm_hook_list hooks;  // the shells' (core/hooks.h)
    bm_loop loop;
    bm_store store;
    bm_input input;
    bm_games games;
    bm_controllers controllers;
};

// Creates the server and starts its loop thread. kind and platform are trimmed
// and must not be empty ("openstage", "osx"). nullptr on failure: a missing kind or
// platform (nothing opened), or the controller datagram socket could not be opened
// ("socket() failed: ..." on standard error).
bm_server* server_create(const char* kind, const char* platform, bm_server_options options = {});

// Shuts everything down (on the loop thread), joins the loop thread and releases
// the record. nullptr is a no-op.
void server_destroy(bm_server* server);

// What a shell shows of a running server. Ports are -1 where a socket is not open;
// the error texts say why ("" when it is open).
struct bm_server_summary {
    std::string desktop_name;
    std::string escaped_name;  // the name as advertised
    std::string server_uid;    // "" without a database
    std::string server_platform;
    std::string data_dir;
    enum class database_state { none, open, read_only } database = database_state::none;
    std::string database_error;
    int controller_udp_port = -1, controller_tcp_port = -1;
    int discovery_port = -1, consumer_port = -1, web_port = -1;
    std::string udp_error, tcp_error, discovery_error, consumer_error, web_error;
    // Who holds the game port or the page port when it was taken ("NAME (uid N)");
    // "" when it is open or nobody was found. The error texts say it too.
    std::string consumer_holder, web_holder;
    std::string web_url;       // the controller page for a phone on the LAN; "" none
    std::string gamepads;      // "on (...)" or "off (<reason>; <fix>)"
    bool connected = false;    // a controller is connected
    std::string pairing_code;  // code shown to a device waiting for it; "" none
};

// Reads the summary on the loop thread (or here before it runs or after it ended).
bm_server_summary server_summary(bm_server* server);

// The port a socket of the server is bound to (after ephemeral binding in tests);
// -1 when that socket is not open.
int server_controller_udp_port(const bm_server* server);
int server_controller_tcp_port(const bm_server* server);
int server_discovery_port(const bm_server* server);
int server_consumer_port(const bm_server* server);
int server_web_port(const bm_server* server);

// Number of admitted controllers (read on the loop thread, or where a race is harmless).
std::size_t server_client_count(const bm_server* server);

// The name and address of the device waiting for pairing code (loop thread, as in
// a show_pairing_code hook), and whether it is a known device asking from a new
// place (nullptr: not asked); false when no device waits for it.
bool server_pairing_device(bm_server* server, const std::string& code, std::string* name,
                           std::string* address, bool* known_elsewhere = nullptr);

// The loop record (tests); the shells use the hand-offs below.
bm_loop* server_loop(bm_server* server);

// The loop's hand-offs (server.h says what each does) for a server.
void server_run_on_loop(bm_server* server, std::function<void()> task);
bool server_call_on_loop(bm_server* server, const std::function<void()>& task);
bool server_on_loop_thread(const bm_server* server);
bool server_loop_running(const bm_server* server);
struct ev_loop* server_event_loop(bm_server* server);

// Registers a set of hooks (any thread); returns a token for server_remove_hooks.
int server_add_hooks(bm_server* server, bm_shell_hooks hooks);
void server_remove_hooks(bm_server* server, int token);

// Raises launch_game(url, browser) on this thread, as a controller's PUSH does
// on the loop thread (the tray's Website item).
void server_open_url(bm_server* server, const std::string& url, const std::string& browser);

// Hands a downloaded binding document to the loop thread (any thread); type
// "config", key the controller's addr_key.
void server_post_binding(bm_server* server, const char* type, const char* key,
                         const std::string& body);

// The injection backend that spec names (see injector_create in
// input/backends/backends.h): nullptr when spec is unknown or its backend cannot
// be opened, why in *error. keymap: the uinput backend's "LAYOUT[:VARIANT]", "" to
// let it find the session's.
std::shared_ptr<Injector> server_create_injector(const std::string& spec, std::string* error,
                                                 std::string* description,
                                                 const std::string& keymap = {});

// Whether text may be given as an allowed origin: scheme://host[:port], or "null".
bool server_valid_origin(std::string_view text);

// The web site's host (BM_WEBSITE_HOST), for the launcher query and the Website item.
std::string server_website_host();

// Copies name (at most 64 bytes) into the desktop name; nothing else changes.
void server_set_name(bm_server* server, const char* name);
// Stores name as the "clientname" setting and makes it the desktop name (loop
// thread); returns the new escaped name.
std::string server_rename(bm_server* server, const char* name);
