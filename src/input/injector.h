// Input injection: the backend interface (x11, log, none), the injector that owns
// the key-name table and the button flags, and the bridges through which the
// server core injects keys and pointer events.
//
// Backends post events by X keycode and pointer position; the injector turns key
// names into keycodes through the key-name table (keynames.h), applies the
// target-point clamping and keeps the button flags. The core calls the bridges on
// its loop thread; the delayed button-up runs on a timer of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct bm_server;
struct bm_client;

// Key actions of inject_key.
enum : int { KEY_TAP = 0, KEY_DOWN = 1, KEY_UP = 2 };

class Injector;       // a backend; defined by the input module
class InputSimulator; // the injector; defined by the input module

// The "none" backend (posts nothing) and the "log" backend (one line per event to
// path, or standard error when path is empty). Neither needs an X server.
std::shared_ptr<Injector> injector_create_none();
std::shared_ptr<Injector> injector_create_log(const std::string& path);

// The injector over a backend (nullptr: the none backend). Builds the key-name table;
// the server holds it through std::unique_ptr<InputSimulator, InputSimulatorDeleter>.
InputSimulator* input_simulator_create(std::shared_ptr<Injector> backend);  // freed by InputSimulatorDeleter

// Bridges, loop thread. name is a key name ("A", "SPACE", "F5"); a name that the
// map does not hold injects nothing. ctrl and alt apply to taps only.
void inject_key(bm_server* server, bm_client* client, const char* name, int action,
                bool ctrl, bool alt);
void inject_close_window(bm_server* server);  // Ctrl+W tap

void pointer_move(bm_server* server, std::int32_t dx, std::int32_t dy);
void pointer_click(bm_server* server);
void pointer_double_click(bm_server* server);
void pointer_drag_begin(bm_server* server, std::int32_t dx, std::int32_t dy);
void pointer_drag_end(bm_server* server);
void pointer_right_click(bm_server* server);

// Releases every key that client's pad events left down, and the button of an
// open drag. Called by client_remove.
void input_client_removed(bm_server* server, bm_client* client);
