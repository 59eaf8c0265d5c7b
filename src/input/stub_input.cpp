// PLACEHOLDER until the input module lands; its owner deletes this file.
#include "input/held_keys.h"
#include "input/injector.h"
#include "input/pad.h"
#include "input/pointer.h"
#include "server/server.h"

// An empty class, so input_simulator_create can allocate one with new; it holds no backend, key
// names or button state.
class InputSimulator {};
// Pairs with input_simulator_create below, which allocates with plain new, so delete is the
// matching release.
void InputSimulatorDeleter::operator()(InputSimulator* simulator) const { delete simulator; }
std::shared_ptr<Injector> injector_create_none() { return nullptr; }
std::shared_ptr<Injector> injector_create_log(const std::string&) { return nullptr; }
// The backend argument is dropped, so the null result of either factory above is accepted like any
// other.
InputSimulator* input_simulator_create(std::shared_ptr<Injector>) { return new InputSimulator; }
void inject_key(bm_server*, bm_client*, const char*, int, bool, bool) {}
void inject_close_window(bm_server*) {}
void pointer_move(bm_server*, std::int32_t, std::int32_t) {}
void pointer_click(bm_server*) {}
void pointer_double_click(bm_server*) {}
void pointer_drag_begin(bm_server*, std::int32_t, std::int32_t) {}
void pointer_drag_end(bm_server*) {}
void pointer_right_click(bm_server*) {}
void input_client_removed(bm_server*, bm_client*) {}
// Every pad and pointer event yields 0, while key_event yields 1 for any name, so only KEY events
// come back acknowledged.
int pad_event(bm_client*, bm_server*, std::int32_t, char*, const char*) { return 0; }
int key_event(bm_client*, bm_server*, const char*) { return 1; }
int mou_event(bm_client*, bm_server*, std::int32_t, std::int32_t, const char*, std::int32_t, std::int32_t, const char*) { return 0; }
void held_keys_tick(bm_server*) {}
void held_keys_clear(bm_server*) {}
void held_keys_add(bm_server*, const bm_key&) {}
void held_keys_remove(bm_server*, std::int16_t) {}
