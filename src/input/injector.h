// Input injection: the input module's record (backend, injector, held keys), the
// backend factories (log, none), and the bridges through which controllers inject
// keys and pointer events.
//
// Backends post events by X keycode and pointer position; the injector turns key
// names into keycodes through the key-name table (keynames.h), applies the
// target-point clamping and keeps the button flags. The core calls the bridges on
// its loop thread; the delayed button-up runs on a timer of its own.
#pragma once

#include <ev.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "input/gamepad.h"

struct bm_loop;
struct bm_key;

// Key actions of inject_key.
enum : int { KEY_TAP = 0, KEY_DOWN = 1, KEY_UP = 2 };

class Injector;        // a backend; defined by the input module
class InputSimulator;  // the injector; defined by the input module
struct InputSimulatorDeleter {
    void operator()(InputSimulator* simulator) const;
};

constexpr double BM_REPEAT_PERIOD_S = 0.05;  // held-key repeat tick

// The input module's record, one per server.
struct bm_input {
    std::shared_ptr<Injector> backend;                                 // the platform backend
    std::unique_ptr<InputSimulator, InputSimulatorDeleter> simulator;  // key names, flags
    std::vector<bm_key*> held_keys;                                    // see held_keys.h
    ev_timer repeat_timer{};  // held-key repeat; data = this
    bm_loop* loop = nullptr;
    std::unique_ptr<bm_gamepads, bm_gamepads_deleter> gamepads;  // gamepad.h; nullptr: none
};

// What a backend may keep in the server's database (settings of its info table),
// read and written on the loop thread. Either function may be empty.
struct InjectorStore {
    std::function<std::string(const char* name)> get;
    std::function<void(const char* name, const std::string& value)> set;
};

// Creation (caller's thread): input_open makes the injector over backend (nullptr:
// the none backend), with the queue of inject_queue.h between them; input_arm_timers arms the
// repeat timer on the loop. input_close (loop thread, at shutdown) stops the timer and destroys the
// gamepads; input_release (after the loop thread ended) drops the held keys.
void input_open(bm_input* input, bm_loop* loop, std::shared_ptr<Injector> backend);
void input_arm_timers(bm_input* input);
// Starts a backend that works through the loop (a desktop's remote-desktop
// session) with what it may keep in store; after the database is open, before the
// loop runs. input_close stops it.
void input_attach(bm_input* input, InjectorStore store);
void input_close(bm_input* input);
void input_release(bm_input* input);

// The "none" backend (posts nothing) and the "log" backend (one line per event to
// path, or standard error when path is empty). Neither needs an X server.
std::shared_ptr<Injector> injector_create_none();
std::shared_ptr<Injector> injector_create_log(const std::string& path);

// The injector over a backend (nullptr: the none backend). Builds the key-name table;
// freed by InputSimulatorDeleter.
InputSimulator* input_simulator_create(std::shared_ptr<Injector> backend);

// Bridges, loop thread. name is a key name ("A", "SPACE", "F5"); a name that the
// map does not hold injects nothing. ctrl and alt apply to taps only.
void inject_key(bm_input* input, const char* name, int action, bool ctrl, bool alt);
void inject_close_window(bm_input* input);  // Ctrl+W tap

void pointer_move(bm_input* input, std::int32_t dx, std::int32_t dy);
void pointer_click(bm_input* input);
void pointer_double_click(bm_input* input);
void pointer_drag_begin(bm_input* input, std::int32_t dx, std::int32_t dy);
void pointer_drag_end(bm_input* input);
void pointer_right_click(bm_input* input);
