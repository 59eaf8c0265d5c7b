// Held keys and the repeat tick. Nothing on this platform adds a held key (key-downs
// from pad events are repeated by the X server's own auto-repeat, not by us) and the
// clock and repeat hooks are idle; the table, the tick and the clearing rule keep
// the repeat timer and the controller teardown in their places. The table is the
// input record's held_keys vector in insertion order, one record per key code; every
// controller removal empties it, so it is empty whenever no controller is there.
#include "input/held_keys.h"

#include <algorithm>

#include "input/injector.h"
#include "server/server.h"

namespace {

// Repeat step in clock units (milliseconds).
constexpr std::uint64_t REPEAT_STEP = 100;

std::uint64_t clock_hook() {
    return 0;
}

void key_repeat_hook(std::int16_t, std::int32_t, std::int32_t, std::int32_t, int, std::int32_t) {}

}  // namespace

void held_keys_tick(bm_input* input) {
    std::uint64_t now = clock_hook();
    if (input->held_keys.empty()) return;
    for (bm_key* key : input->held_keys) {
        if (key->due < now) {
            key_repeat_hook(key->key_code, key->values[1], key->values[2], key->values[3], 1,
                            key->values[0]);
            key->due = now + REPEAT_STEP;
        }
    }
}

void held_keys_restart_timer(bm_input* input) {
    if (input->loop != nullptr) ev_timer_again(input->loop->event_loop, &input->repeat_timer);
}

void held_keys_clear(bm_input* input) {
    for (bm_key* key : input->held_keys) delete key;
    input->held_keys.clear();
}

void held_keys_add(bm_input* input, const bm_key& key) {
    for (bm_key* held : input->held_keys) {
        if (held->key_code == key.key_code) {
            *held = key;
            return;
        }
    }
    input->held_keys.push_back(new bm_key(key));
}

void held_keys_remove(bm_input* input, std::int16_t key_code) {
    auto& keys = input->held_keys;
    auto found = std::find_if(keys.begin(), keys.end(),
                              [key_code](const bm_key* k) { return k->key_code == key_code; });
    if (found == keys.end()) return;
    delete *found;
    keys.erase(found);
}
