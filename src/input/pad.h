// Pad events and key bindings: pad buttons looked up in the controller's binding
// document become key taps, downs and ups; KEY events tap a named key directly. The
// per-controller pad state (binding document, key and button states, pointer and
// drag state) is this module's record, embedded in the controller record. Where an
// event that no document binds goes (the games) is the caller's decision.
#pragma once

#include <cstdint>

#include "input/pointer.h"
#include "server/table.h"

struct bm_input;
struct bm_gamepad;
struct cson_value;

// Last pad event per key (key_states) or per pad button (button_states).
struct pad_state_entry {
    char key_name[22] = {};     // bound key name, at most 15 characters
    std::int32_t seq = 0;       // seq of the last packet recorded here
    char state[22] = {};        // "pressed", "released" or any text the controller sent
    char button_name[22] = {};  // pad button name, cut to 21 characters
    std::int32_t ctrl = 0;      // the binding's ctrl flag at creation, 0 or 1
    std::int32_t alt = 0;       // the binding's alt flag at creation, 0 or 1
};

struct bm_pad_state;
// Frees the binding document and the table entries; the state is then as new.
void pad_state_clear(bm_pad_state* pad);

// One controller's pad state.
struct bm_pad_state {
    cson_value* config_doc = nullptr;             // binding document, owned; nullptr when none
    OrderedTable<pad_state_entry> key_states;     // by key name; entries owned
    OrderedTable<pad_state_entry> button_states;  // by button name; entries owned
    bm_pointer_state pointer;                     // pointer and drag state
    // The controller's gamepad (gamepad.h), which gets every button name that no
    // key binding types; borrowed from the gamepad module. nullptr: none.
    bm_gamepad* gamepad = nullptr;

    bm_pad_state() = default;
    bm_pad_state(const bm_pad_state&) = delete;
    bm_pad_state& operator=(const bm_pad_state&) = delete;
    ~bm_pad_state() { pad_state_clear(this); }
};

// Where a pad event went.
enum class pad_route {
    no_document,  // the controller has no binding document: nothing was injected
    ignored,      // a document, but buttons held no name
    injected,     // a document and at least one name (bound or not); acknowledge it
};

// buttons: writable, names separated by "|" (nullptr: ignored); state: "pressed",
// "released", any text, or nullptr. Names that are not typed as keys (all of them
// without a document) also go to the pad's gamepad; buttons stays as it was
// passed when the result is no_document.
pad_route pad_event(bm_pad_state* pad, bm_input* input, std::int32_t seq, char* buttons,
                    const char* state);

// A plain tap of the named key.
void key_event(bm_input* input, const char* name);

// Releases every key that the pad events left down, and the button of an open
// drag, so that nothing stays stuck after the controller has gone.
void pad_release_all(bm_pad_state* pad, bm_input* input);
