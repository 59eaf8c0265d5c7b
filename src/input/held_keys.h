// Held keys and the repeat tick. On this platform nothing adds a held key and the
// repeat and clock hooks are idle; the table, the tick and the clearing rule keep
// the controller teardown and the repeat timer in their places.
#pragma once

#include <cstdint>

struct bm_input;

struct bm_key {
    std::uint64_t due = 0;        // clock value at or after which it repeats next
    std::int16_t key_code = 0;    // platform key code; the table's key
    std::int32_t values[4] = {};  // handed to the key-repeat hook unchanged
};

// Callback body of repeat_timer.
void held_keys_tick(bm_input* input);
// Restarts the repeat period (the first controller arrived).
void held_keys_restart_timer(bm_input* input);
// Removes and releases every held key (every controller removal, and shutdown).
void held_keys_clear(bm_input* input);
// Adds (or replaces) a held key; removes one by code.
void held_keys_add(bm_input* input, const bm_key& key);
void held_keys_remove(bm_input* input, std::int16_t key_code);
