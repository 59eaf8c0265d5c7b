// Pointer events (MOU): motion, clicks and drags from a controller's touchpad.
#pragma once

#include <cstdint>

struct bm_input;

constexpr int BM_DRAG_LENGTH = 5;  // motion events that keep a drag open

// One controller's pointer state, owned by this module (bm_client embeds it).
struct bm_pointer_state {
    unsigned pointer_x = 0;  // last pointer event, stored and not read
    unsigned pointer_y = 0;
    int motion_countdown = 0;  // 0: no drag open; else motion events left
};

// event "mot", "but", "drag", "end"; action for "but" ("left", "leftdouble",
// "right") or nullptr. 1 for a button event with an action (acknowledge), else 0.
int mou_event(bm_pointer_state* pointer, bm_input* input, std::int32_t seq, std::int32_t last_seq,
              const char* event, std::int32_t x, std::int32_t y, const char* action);
