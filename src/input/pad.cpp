// Pad events: each button name is looked up under "keybindings" in the controller's
// binding document and becomes a key tap (no state text), or a key-down / key-up
// recorded per key and per button so that stale packets are ignored and the
// opposite direction of a direction pad is released. Also the release of whatever a
// removed controller left down.
#include "input/pad.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "input/gamepad.h"
#include "input/injector.h"
#include "input/simulator.h"
#include "json/cson.h"
#include "util/strutil.h"

namespace {

// Binding paths are formatted into a buffer of this size; a longer button name is
// cut with the path.
constexpr std::size_t BINDING_PATH_MAX = 130;
// Key names are cut to this many characters before lookup.
constexpr std::size_t KEY_NAME_MAX = 15;

cson_value* binding_member(const cson_object* doc, const char* button, const char* member) {
    char path[BINDING_PATH_MAX];
    std::snprintf(path, sizeof path, "keybindings.%s.%s", button, member);
    return cson_object_get_sub(doc, path, '.');
}

const char* opposite_direction(const char* button) {
    if (std::strcmp(button, "left") == 0) return "right";
    if (std::strcmp(button, "right") == 0) return "left";
    if (std::strcmp(button, "up") == 0) return "down";
    if (std::strcmp(button, "down") == 0) return "up";
    return nullptr;
}

pad_state_entry* new_entry(const char* key, std::int32_t seq, const char* button, bool ctrl,
                           bool alt) {
    auto* entry = new (std::nothrow) pad_state_entry;
    if (!entry) std::_Exit(255);
    copy_truncated(std::span<char>(entry->key_name), key);
    entry->seq = seq;
    copy_truncated(std::span<char>(entry->button_name), button);
    entry->ctrl = ctrl ? 1 : 0;
    entry->alt = alt ? 1 : 0;
    return entry;
}

// Records seq and state under name, creating the entry on first sight.
void record(OrderedTable<pad_state_entry>& table, const char* name, const char* key,
            std::int32_t seq, const char* button, bool ctrl, bool alt, const char* state) {
    pad_state_entry* entry = table.find(name);
    if (entry) {
        entry->seq = seq;
    } else {
        entry = new_entry(key, seq, button, ctrl, alt);
        table.insert(name, entry);
    }
    copy_truncated(std::span<char>(entry->state), state);
}

}  // namespace

void pad_state_clear(bm_pad_state* pad) {
    cson_value_free(pad->config_doc);
    pad->config_doc = nullptr;
    for (auto* table : {&pad->key_states, &pad->button_states}) {
        for (const auto& item : *table) delete item.second;
        table->clear();
    }
}

pad_route pad_event(bm_pad_state* pad, bm_input* input, std::int32_t seq, char* buttons,
                    const char* state) {
    if (!buttons) return pad_route::ignored;
    if (!pad->config_doc) {
        gamepad_buttons(pad->gamepad, seq, buttons, state);
        return pad_route::no_document;
    }
    const cson_object* doc = cson_value_get_object(pad->config_doc);
    int names = 0;
    char* cursor = nullptr;
    for (char* button = str_tokenize(str_trim(buttons), "|", &cursor); button;
         button = str_tokenize(nullptr, "|", &cursor)) {
        ++names;
        const char* bound = cson_value_get_cstr(binding_member(doc, button, "key"));
        if (!bound) {  // unbound, or a "key" that is not a string
            gamepad_buttons(pad->gamepad, seq, button, state);
            continue;
        }
        char key[KEY_NAME_MAX + 1];
        copy_truncated(std::span<char>(key), bound);
        bool alt = cson_value_get_bool(binding_member(doc, button, "alt"));
        bool ctrl = cson_value_get_bool(binding_member(doc, button, "ctrl"));

        if (!state) {
            inject_key(input, key, KEY_TAP, ctrl, alt);
            continue;
        }

        if (const char* opposite = opposite_direction(button)) {
            pad_state_entry* other = pad->button_states.find(opposite);
            if (other && std::strcmp(other->state, "pressed") == 0) {
                copy_truncated(std::span<char>(other->state), "released");
                inject_key(input, other->key_name, KEY_UP, false, false);
            }
        }

        pad_state_entry* known = pad->key_states.find(key);
        if (!known || known->seq < seq) {
            int action = std::strcmp(state, "pressed") == 0    ? KEY_DOWN
                         : std::strcmp(state, "released") == 0 ? KEY_UP
                                                               : KEY_TAP;
            inject_key(input, key, action, ctrl, alt);
        }
        record(pad->key_states, key, key, seq, button, ctrl, alt, state);
        record(pad->button_states, button, key, seq, button, ctrl, alt, state);
    }
    return names > 0 ? pad_route::injected : pad_route::ignored;
}

void key_event(bm_input* input, const char* name) {
    inject_key(input, name, KEY_TAP, false, false);
}

void pad_release_all(bm_pad_state* pad, bm_input* input) {
    for (const auto& item : pad->key_states) {
        pad_state_entry* entry = item.second;
        if (std::strcmp(entry->state, "pressed") != 0) continue;
        copy_truncated(std::span<char>(entry->state), "released");
        inject_key(input, entry->key_name, KEY_UP, false, false);
    }
    if (pad->pointer.motion_countdown > 0) {
        pad->pointer.motion_countdown = 0;
        if (InputSimulator* sim = input_simulator_of(input)) sim->mouse_drag_end();
    }
}
