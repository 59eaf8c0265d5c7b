// Pointer events from a controller's touchpad: relative motion applied as it
// arrives, clicks deduplicated by packet sequence number, and drags that hold the
// left button from the drag event until "end", a button event or the fifth motion
// event after the last drag event.
#include "input/pointer.h"

#include <cstring>

#include "input/simulator.h"
#include "server/server.h"

namespace {

// sim_event values: button in bits 0-7, click count from bit 8.
constexpr std::int32_t LEFT_CLICK = 0x100;
constexpr std::int32_t LEFT_DOUBLE = 0x200;
constexpr std::int32_t RIGHT_CLICK = 0x101;

void click(bm_input* input, std::int32_t value) {
    InputSimulator* sim = input_simulator_of(input);
    if (!sim) return;
    sim_event event;
    event.value = value;
    sim->mouse_down(event);
    sim->mouse_up(event);
}

}  // namespace

void pointer_move(bm_input* input, std::int32_t dx, std::int32_t dy) {
    if (InputSimulator* sim = input_simulator_of(input)) sim->mouse_move(dx, dy);
}

void pointer_click(bm_input* input) {
    click(input, LEFT_CLICK);
}

void pointer_double_click(bm_input* input) {
    click(input, LEFT_DOUBLE);
}

// The left button stays down until pointer_drag_end, so the moves in between are
// drags of the left button.
void pointer_drag_begin(bm_input* input, std::int32_t dx, std::int32_t dy) {
    InputSimulator* sim = input_simulator_of(input);
    if (!sim) return;
    sim->mouse_drag_start();
    sim->mouse_move(dx, dy);
}

void pointer_drag_end(bm_input* input) {
    if (InputSimulator* sim = input_simulator_of(input)) sim->mouse_drag_end();
}

void pointer_right_click(bm_input* input) {
    click(input, RIGHT_CLICK);
}

int mou_event(bm_pointer_state* pointer, bm_input* input, std::int32_t seq, std::int32_t last_seq,
              const char* event, std::int32_t x, std::int32_t y, const char* action) {
    if (!pointer || !event) return 0;
    if (std::strcmp(event, "mot") == 0) {
        if (pointer->motion_countdown > 0 && --pointer->motion_countdown == 0)
            pointer_drag_end(input);
        pointer_move(input, x, y);
        return 0;
    }
    if (std::strcmp(event, "but") == 0) {
        if (!action) return 0;
        if (seq <= last_seq) return 1;  // resent or late: acknowledged, not clicked twice
        if (pointer->motion_countdown > 0) {
            pointer->motion_countdown = 0;
            pointer_drag_end(input);
        }
        if (std::strcmp(action, "left") == 0)
            pointer_click(input);
        else if (std::strcmp(action, "leftdouble") == 0)
            pointer_double_click(input);
        else if (std::strcmp(action, "right") == 0)
            pointer_right_click(input);
        return 1;
    }
    if (std::strcmp(event, "drag") == 0) {
        if (x == 0 || y == 0) return 0;
        if (pointer->motion_countdown == 0)
            pointer_drag_begin(input, x, y);
        else
            pointer_move(input, x, y);
        pointer->motion_countdown = BM_DRAG_LENGTH;
        return 0;
    }
    if (std::strcmp(event, "end") == 0) {
        if (pointer->motion_countdown > 0) {
            pointer->motion_countdown = 0;
            pointer_drag_end(input);
        }
        return 0;
    }
    return 0;
}
