// The sticks and triggers of a game's layout on the gamepad mapping: fixed names,
// first-come slots for other names, ranges, only changes, and the release.
#include "input/gamepad.h"

// Before <linux/input.h>, whose KEY_DOWN and KEY_UP macros would rename the key actions.
#include "input/injector.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <cmath>
#include <vector>

namespace {

using Events = std::vector<bm_gamepad_event>;
constexpr bm_gamepad_event SYN{EV_SYN, SYN_REPORT, 0};

bm_gamepad_event abs_event(std::uint16_t code, int value) {
    return {EV_ABS, code, value};
}

Events stick(GamepadMap& map, const char* name, double x, double y) {
    return map.axis(name, x, &y);
}

TEST(GamepadAxes, FixedNamesAndFirstComeSlotsGiveTheSticksAndTriggers) {
    GamepadMap map;
    // "steer" takes the first stick no name has: the left one.
    EXPECT_EQ(stick(map, "steer", 0.5, -1.0),
              (Events{abs_event(ABS_X, 16384), abs_event(ABS_Y, -32767), SYN}));
    // "right" is the right stick by name; "aim", another stick, finds none free.
    EXPECT_EQ(stick(map, "right", -1.0, 0.25),
              (Events{abs_event(ABS_RX, -32767), abs_event(ABS_RY, 8192), SYN}));
    EXPECT_EQ(stick(map, "aim", 1.0, 1.0), Events{});
    // Triggers: "gas" takes the left one, "rt" is the right one by name, a third
    // finds none free.
    EXPECT_EQ(map.axis("gas", 1.0, nullptr), (Events{abs_event(ABS_Z, 255), SYN}));
    EXPECT_EQ(map.axis("rt", 0.5, nullptr), (Events{abs_event(ABS_RZ, 128), SYN}));
    EXPECT_EQ(map.axis("brake", 1.0, nullptr), Events{});
    // Out of range is clamped; an unchanged value writes nothing; NaN is dropped.
    EXPECT_EQ(map.axis("gas", 7.0, nullptr), Events{});
    EXPECT_EQ(stick(map, "steer", 0.5, -3.0), Events{});
    EXPECT_EQ(stick(map, "steer", NAN, 0.0), Events{});
    EXPECT_EQ(stick(map, "steer", 0.0, -1.0), (Events{abs_event(ABS_X, 0), SYN}));

    // Everything back to rest when the controller goes.
    EXPECT_EQ(map.release_all(),
              (Events{abs_event(ABS_Y, 0), abs_event(ABS_RX, 0), abs_event(ABS_RY, 0),
                      abs_event(ABS_Z, 0), abs_event(ABS_RZ, 0), SYN}));
    EXPECT_EQ(map.release_all(), Events{});
}

TEST(GamepadAxes, NamedLeftStickSharesTheStickThatTiltDrives) {
    GamepadMap map;
    EXPECT_EQ(stick(map, "left", 1.0, 0.0), (Events{abs_event(ABS_X, 32767), SYN}));
    // Flat tilt brings the same stick back to the centre.
    EXPECT_EQ(map.tilt(0.0, 0.0, -9.8), (Events{abs_event(ABS_X, 0), SYN}));
    // "lt" sent as a trigger named like a stick still finds its own trigger.
    EXPECT_EQ(map.axis("lt", 0.2, nullptr), (Events{abs_event(ABS_Z, 51), SYN}));
}

}  // namespace
