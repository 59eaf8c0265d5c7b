// Server creation and shutdown: which module opens and closes in what order. Each
// module owns what its sockets and timers do; this file only opens and closes them.
//
// Creation runs on the caller's thread in a fixed order and starts the loop thread
// last. Shutdown runs its steps on the loop thread (queued through the wakeup
// ev_async) and the caller joins the thread, so no callback can still be running
// when the record is released.
#include "core/core.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "controllers/binding.h"
#include "controllers/discovery.h"
#include "controllers/game_commands.h"
#include "store/usage.h"
#include "util/strutil.h"
#include "web/web.h"

namespace {

// Shutdown steps, on the loop thread.
void shutdown_on_loop(bm_server* server) {
    // The steps run in this fixed order on the loop thread: the loop is marked as stopping, then
    // the controllers' TCP listener, the games consumer, discovery, the database, the controllers
    // and input close, and server_loop_finish comes last.
    server_loop_mark_stopping(&server->loop);
    controllers_close_listener(&server->controllers);
    consumer_shutdown(&server->games);
    close_discovery(&server->controllers);
    db_close(&server->store);
    controllers_close(&server->controllers);
    input_close(&server->input);
    server_loop_finish(&server->loop);
}

// A function that raises the hook member of every registered set.
template <typename Hook, typename Owner>
auto raise_hook(bm_hook_list* hooks, Hook Owner::*member) {
    // The returned lambda keeps only the list pointer and the member pointer, and forwards its
    // arguments to hooks->call on each invocation. The list lives in the same bm_server as the
    // events it is stored in.
    return [hooks, member](const auto&... args) { hooks->call(member, args...); };
}

// The controllers' events and the store's reports reach the shells' hooks.
void connect_hooks(bm_server* server) {
    // Called right after the record is made and before controllers_open and db_open, so these
    // event members and send_report are set before either module opens.
    bm_hook_list* hooks = &server->hooks;
    bm_controller_events& events = server->controllers.events;
    events.client_connected = raise_hook(hooks, &bm_shell_hooks::client_connected);
    events.last_client_disconnected = raise_hook(hooks, &bm_shell_hooks::last_client_disconnected);
    events.show_pairing_code = raise_hook(hooks, &bm_shell_hooks::show_pairing_code);
    events.remove_pairing_screen = raise_hook(hooks, &bm_shell_hooks::remove_pairing_screen);
    events.pairing_paused = raise_hook(hooks, &bm_shell_hooks::pairing_paused);
    events.pairing_locked = raise_hook(hooks, &bm_shell_hooks::pairing_locked);
    events.pairing_allowed = raise_hook(hooks, &bm_shell_hooks::pairing_allowed);
    events.launch_game = raise_hook(hooks, &bm_shell_hooks::launch_game);
    events.download_binding = raise_hook(hooks, &bm_shell_hooks::download_binding);
    server->store.send_report = raise_hook(hooks, &bm_shell_hooks::send_usage_report);
}

// A null text gives false. Otherwise text is copied into out with copy_truncated and trimmed in
// place. The result is false when nothing is left: "  " becomes empty and is refused, while "
// linux " becomes "linux".
bool copy_trimmed(std::span<char> out, const char* text) {
    if (text == nullptr) return false;
    copy_truncated(out, text);
    str_trim(out.data());
    return out[0] != 0;
}

}  // namespace

// Both kind and platform must still be non-empty after trimming, or nullptr is returned before
// anything is allocated. The buffers hold at most 64 and 32 characters plus the terminator.
bm_server* server_create(const char* kind, const char* platform, bm_server_options options) {
    char kind_buf[65];
    char platform_buf[33];
    if (!copy_trimmed(kind_buf, kind) || !copy_trimmed(platform_buf, platform)) return nullptr;

    auto* server = new bm_server;
    connect_hooks(server);
    bm_controllers* controllers = &server->controllers;
    // These options are copied into the controllers before controllers_open.
    controllers->bind_address = options.bind_address;
    controllers->client_time_scale = options.client_time_scale;
    controllers->trust.always_pair_run = options.always_pair;
    controllers->trust.any_address_run = options.known_any_address;
    copy_truncated(controllers->server_kind, kind_buf);
    copy_truncated(controllers->server_platform, platform_buf);

    // The loop is initialised before input and controllers open, since both take &server->loop.
    server_loop_init(&server->loop);
    input_open(&server->input, &server->loop, options.injector);
    gamepads_open(&server->input, options.gamepads);
    // Only a failed controllers_open stops creation. The loop thread has not been started yet
    // (server_loop_start comes last), so a plain delete without a join releases the record.
    if (!controllers_open(controllers, &server->loop, &server->store, &server->input,
                          &server->games, options.controller_udp_port)) {
        std::fprintf(stderr, "socket() failed: %s\n", std::strerror(errno));
        delete server;
        return nullptr;
    }

    bm_store* store = &server->store;
    // The data directory and desktop name are set before db_open. A failing gethostname leaves
    // host empty. The name buffer is one byte shorter than the array, so the zero-filled array
    // keeps its terminator.
    store->data_dir = options.data_dir;
    std::string host = options.host_name;
    if (host.empty()) {
        char name[256] = {};
        if (gethostname(name, sizeof(name) - 1) == 0) host = name;
    }
    copy_truncated(store->desktop_name, host);
    db_open(store);
    // The escaped name is computed after the name has been copied, so it reflects the truncated
    // desktop_name.
    store->escaped_name = url_escape(store->desktop_name);
    // The input module sits below the store: what its backend keeps (the portal's
    // restore token) reaches the info table through these.
    input_attach(&server->input, {[store](const char* name) {
                                      char value[512] = {};
                                      db_get_setting(store, name, value, sizeof value);
                                      return std::string(value);
                                  },
                                  [store](const char* name, const std::string& value) {
                                      db_set_setting(store, name, value.c_str());
                                  }});

    // The timers are armed after every module the timers use has been opened.
    input_arm_timers(&server->input);
    controllers_arm_timers(controllers);
    // The results of these three calls are not checked, so creation goes on without them.
    // web_controller_open, for one, records a failure in controllers->web_error, which
    // server_summary reports.
    open_discovery(controllers, options.discovery_port);
    controllers_listen(controllers, options.controller_tcp_port);
    web_controller_open(controllers, options.web_port);

    // The games options are set after consumer_open and before consumer_listen accepts anything.
    consumer_open(&server->games, &server->loop, controller_game_ops(), controllers);
    server->games.allowed_origins = options.allowed_origins;
    server->games.opening_limit_s = options.game_opening_limit_s;
    server->games.other_users_allowed = options.games_from_other_users;
    consumer_listen(&server->games, options.consumer_port);

    // Starting the loop thread is the last step, so every field above is written before any
    // callback can run.
    server_loop_start(&server->loop);
    return server;
}

void server_destroy(bm_server* server) {
    if (server == nullptr) return;
    // Shutdown runs on the loop thread, and the join means no callback is still running.
    // input_release then runs on the caller's thread before the record is deleted. A null server
    // does nothing.
    server_loop_join(&server->loop, [server] { shutdown_on_loop(server); });
    input_release(&server->input);
    delete server;
}

bm_server_summary server_summary(bm_server* server) {
    bm_server_summary summary;
    // Collects every field at once. The pairing code and connection state come from a single
    // controllers_status call.
    auto read = [server, &summary] {
        const bm_store& store = server->store;
        const bm_controllers& controllers = server->controllers;
        summary.desktop_name = store.desktop_name;
        summary.escaped_name = store.escaped_name;
        summary.server_uid = store.server_uid;
        summary.server_platform = controllers.server_platform;
        summary.data_dir = store.data_dir;
        // The state is none without a database handle, read_only when db_read_only says so, and
        // open otherwise.
        summary.database = store.database == nullptr ? bm_server_summary::database_state::none
                           : db_read_only(&store)    ? bm_server_summary::database_state::read_only
                                                     : bm_server_summary::database_state::open;
        summary.database_error = store.database_error;
        summary.controller_udp_port = server_controller_udp_port(server);
        summary.controller_tcp_port = server_controller_tcp_port(server);
        summary.discovery_port = server_discovery_port(server);
        summary.consumer_port = server_consumer_port(server);
        summary.udp_error = controllers.udp_error;
        summary.tcp_error = controllers.tcp_error;
        summary.discovery_error = controllers.discovery_error;
        summary.consumer_error = server->games.consumer_error;
        summary.web_port = web_controller_port(&controllers);
        summary.web_error = controllers.web_error;
        summary.consumer_holder = server->games.consumer_holder;
        summary.web_holder = controllers.web_holder;
        summary.web_url = web_controller_url(&controllers);
        summary.gamepads = gamepads_status(&server->input);
        bm_controllers_status status = controllers_status(&controllers);
        summary.connected = status.connected;
        summary.pairing_code = status.pairing_code;
    };
    // When server_call_on_loop returns false, read runs directly on the caller's thread instead.
    if (!server_call_on_loop(&server->loop, read)) read();
    return summary;
}

// Each port is read from its descriptor on every call through net_bound_port, not from a stored
// value.
int server_controller_udp_port(const bm_server* server) {
    return net_bound_port(server->controllers.udp_fd);
}
int server_controller_tcp_port(const bm_server* server) {
    return net_bound_port(server->controllers.listen_fd);
}
int server_discovery_port(const bm_server* server) {
    return net_bound_port(server->controllers.discovery_fd);
}
int server_consumer_port(const bm_server* server) {
    return net_bound_port(server->games.consumer_fd);
}
// The result is -1 when no web port is open.
int server_web_port(const bm_server* server) {
    return web_controller_port(&server->controllers);
}

std::size_t server_client_count(const bm_server* server) {
    return controllers_count(&server->controllers);
}

bool server_pairing_device(bm_server* server, const std::string& code, std::string* name,
                           std::string* address, bool* known_elsewhere) {
    // The arguments pass through unchanged to the controllers, which fill name, address and
    // known_elsewhere.
    return controllers_pairing_device(&server->controllers, code, name, address, known_elsewhere);
}

bm_loop* server_loop(bm_server* server) {
    return &server->loop;
}

void server_run_on_loop(bm_server* server, std::function<void()> task) {
    server_run_on_loop(&server->loop, std::move(task));
}

bool server_call_on_loop(bm_server* server, const std::function<void()>& task) {
    return server_call_on_loop(&server->loop, task);
}

bool server_on_loop_thread(const bm_server* server) {
    return server_on_loop_thread(&server->loop);
}

bool server_loop_running(const bm_server* server) {
    return server_loop_running(&server->loop);
}

struct ev_loop* server_event_loop(bm_server* server) {
    return server_event_loop(&server->loop);
}

int server_add_hooks(bm_server* server, bm_shell_hooks hooks) {
    // The returned token is the one server_remove_hooks takes.
    return server->hooks.add(std::move(hooks));
}

void server_remove_hooks(bm_server* server, int token) {
    server->hooks.remove(token);
}

void server_open_url(bm_server* server, const std::string& url, const std::string& browser) {
    // Raises launch_game on every registered hook set, the same way the controllers' launch_game
    // event does.
    server->hooks.call(&bm_shell_hooks::launch_game, url, browser);
}

bool server_valid_origin(std::string_view text) {
    // The literal "null" is accepted as well as any origin that web_origin_parse can parse.
    return text == "null" || web_origin_parse(text).has_value();
}

std::string server_website_host() {
    return website_host();
}

void server_post_binding(bm_server* server, const char* type, const char* key,
                         const std::string& body) {
    binding_result_post(&server->controllers, type, key, body);
}

void server_set_name(bm_server* server, const char* name) {
    if (server == nullptr || name == nullptr) return;
    // Only the store's in-memory desktop_name is written, through copy_truncated. A null server or
    // name does nothing.
    copy_truncated(server->store.desktop_name, name);
}

std::string server_rename(bm_server* server, const char* name) {
    // The returned string is whatever db_set_client_name returns.
    return db_set_client_name(&server->store, name);
}
