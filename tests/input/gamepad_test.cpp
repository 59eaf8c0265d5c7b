// The gamepad mapping without a kernel device: pad events and tilt against the
// evdev events they become, the device name, and what the module says and does
// when the uinput node is missing or is not a uinput node. The devices themselves
// are exercised in a guest kernel (gamepad_guest_serial_test).
#include "input/gamepad.h"

// Before <linux/input.h>, whose KEY_DOWN and KEY_UP macros would rename the key actions.
#include "input/injector.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace {

using Events = std::vector<bm_gamepad_event>;

constexpr bm_gamepad_event SYN{EV_SYN, SYN_REPORT, 0};
bm_gamepad_event key(std::uint16_t code, int value) {
    return {EV_KEY, code, value};
}
bm_gamepad_event abs_event(std::uint16_t code, int value) {
    return {EV_ABS, code, value};
}

std::string show(const Events& events) {
    std::string out;
    for (const auto& e : events) {
        out += std::to_string(e.type) + ":" + std::to_string(e.code) + "=" +
               std::to_string(e.value) + " ";
    }
    return out;
}

TEST(GamepadMapTest, PadEventsBecomeTheTableEvents) {
    struct Step {
        const char* name;
        const char* state;
        std::int32_t seq;
        Events expected;
    };
    // One map through the whole table: each step sees the state the earlier left.
    const Step steps[] = {
        {"up", "pressed", 1, {abs_event(ABS_HAT0Y, -1), SYN}},
        {"up", "released", 2, {abs_event(ABS_HAT0Y, 0), SYN}},
        {"down", "pressed", 3, {abs_event(ABS_HAT0Y, 1), SYN}},
        {"down", "released", 4, {abs_event(ABS_HAT0Y, 0), SYN}},
        {"right", "pressed", 5, {abs_event(ABS_HAT0X, 1), SYN}},
        // The opposite direction releases the first: one hat change.
        {"left", "pressed", 6, {abs_event(ABS_HAT0X, -1), SYN}},
        {"right", "released", 7, {}},  // already released by "left"
        {"left", "released", 8, {abs_event(ABS_HAT0X, 0), SYN}},
        {"a", "pressed", 9, {key(BTN_SOUTH, 1), SYN}},
        {"a", "pressed", 10, {}},  // already down
        {"a", "released", 11, {key(BTN_SOUTH, 0), SYN}},
        {"a", "pressed", 5, {}},  // older than the last event of "a"
        {"b", nullptr, 12, {key(BTN_EAST, 1), SYN, key(BTN_EAST, 0), SYN}},
        {"x", nullptr, 12, {key(BTN_WEST, 1), SYN, key(BTN_WEST, 0), SYN}},
        {"c", nullptr, 12, {key(BTN_WEST, 1), SYN, key(BTN_WEST, 0), SYN}},
        {"y", nullptr, 12, {key(BTN_NORTH, 1), SYN, key(BTN_NORTH, 0), SYN}},
        {"d", nullptr, 12, {key(BTN_NORTH, 1), SYN, key(BTN_NORTH, 0), SYN}},
        {"start", nullptr, 12, {key(BTN_START, 1), SYN, key(BTN_START, 0), SYN}},
        {"select", nullptr, 12, {key(BTN_SELECT, 1), SYN, key(BTN_SELECT, 0), SYN}},
        {"back", nullptr, 12, {key(BTN_SELECT, 1), SYN, key(BTN_SELECT, 0), SYN}},
        {"l", "pressed", 13, {key(BTN_TL, 1), SYN}},
        {"r", "pressed", 13, {key(BTN_TR, 1), SYN}},
        // Other names: the next extra button, kept for the name.
        {"jump", "pressed", 14, {key(BTN_TRIGGER_HAPPY1, 1), SYN}},
        {"fire",
         "some text",
         15,
         {key(BTN_TRIGGER_HAPPY2, 1), SYN, key(BTN_TRIGGER_HAPPY2, 0), SYN}},
        {"jump", "released", 16, {key(BTN_TRIGGER_HAPPY1, 0), SYN}},
        {"up", nullptr, 17, {abs_event(ABS_HAT0Y, -1), SYN, abs_event(ABS_HAT0Y, 0), SYN}},
        {"", "pressed", 18, {}},
    };
    GamepadMap map;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.name) + " " + (step.state ? step.state : "(tap)"));
        Events got = map.button(step.name, step.seq, step.state);
        EXPECT_EQ(got, step.expected) << show(got);
    }
    // l and r are still down: they go up, with one sync.
    Events released = map.release_all();
    EXPECT_EQ(released, (Events{key(BTN_TL, 0), key(BTN_TR, 0), SYN})) << show(released);
    EXPECT_TRUE(map.release_all().empty());
}

TEST(GamepadMapTest, ExtraButtonsRunOutWithoutLosingTheOthers) {
    GamepadMap map;
    for (int i = 0; i < BM_GAMEPAD_EXTRA_BUTTONS; ++i) {
        std::string name = "extra" + std::to_string(i);
        EXPECT_EQ(map.code_for(name.c_str()), BTN_TRIGGER_HAPPY1 + i);
    }
    EXPECT_EQ(map.code_for("one-too-many"), 0);
    EXPECT_TRUE(map.button("one-too-many", 1, "pressed").empty());
    EXPECT_EQ(map.code_for("extra3"), BTN_TRIGGER_HAPPY1 + 3);
    EXPECT_EQ(map.code_for("a"), BTN_SOUTH);
    // Every code the map hands out is one the device offers.
    auto keys = GamepadMap::device_keys();
    EXPECT_NE(std::find(keys.begin(), keys.end(), BTN_TRIGGER_HAPPY40), keys.end());
}

TEST(GamepadMapTest, TiltDrivesTheLeftStick) {
    const double g = 9.81;
    auto reading = [g](double right_deg, double forward_deg) {
        // The right edge down reads negative x; the top edge down negative y.
        double rx = right_deg * M_PI / 180, fy = forward_deg * M_PI / 180;
        return std::vector<double>{-g * std::sin(rx), -g * std::sin(fy),
                                   g * std::cos(rx) * std::cos(fy)};
    };
    GamepadMap map;
    auto tilt = [&map](std::vector<double> r) { return map.tilt(r[0], r[1], r[2]); };
    EXPECT_TRUE(tilt(reading(0, 0)).empty());  // flat: at rest already
    EXPECT_TRUE(tilt(reading(2, -2)).empty()) << "inside the dead zone";
    EXPECT_EQ(tilt(reading(45, 0)), (Events{abs_event(ABS_X, BM_GAMEPAD_STICK_MAX), SYN}));
    EXPECT_TRUE(tilt(reading(70, 0)).empty()) << "beyond 45 degrees stays full";
    Events forward = tilt(reading(0, 24));
    ASSERT_EQ(forward.size(), 3u) << show(forward);
    EXPECT_EQ(forward[0], abs_event(ABS_X, 0));
    EXPECT_EQ(forward[1].code, ABS_Y);
    EXPECT_NEAR(forward[1].value, -BM_GAMEPAD_STICK_MAX / 2, 200);  // half way past the dead zone
    EXPECT_TRUE(map.tilt(0, 0, 0).empty()) << "no gravity: no direction";
    EXPECT_TRUE(map.tilt(NAN, 1, 1).empty());
    EXPECT_EQ(map.release_all(), (Events{abs_event(ABS_Y, 0), SYN}));
}

TEST(GamepadNameTest, NameIsCutToTheKernelLimitOnACharacterBoundary) {
    EXPECT_EQ(gamepad_device_name(2, "Ann"), "Brindlemarch Pad 2 (Ann)");
    EXPECT_EQ(gamepad_device_name(1, "a\nb\x7f"), "Brindlemarch Pad 1 (a?b?)");
    // "é" is two bytes; the cut falls inside one of them somewhere along the way.
    for (int length = 40; length < 80; ++length) {
        std::string player;
        for (int i = 0; i < length; ++i) player += "\xc3\xa9";
        std::string name = gamepad_device_name(1, player);
        ASSERT_LE(name.size(), BM_GAMEPAD_NAME_MAX);
        EXPECT_EQ(name.back(), ')');
        // What is left between "(" and ")" is whole characters.
        std::string inner = name.substr(name.find('(') + 1);
        inner.pop_back();
        EXPECT_EQ(inner.size() % 2, 0u) << name;
    }
}

// The module without a usable uinput node: the status says why and what to do,
// and controllers get no device (and need none).
TEST(GamepadsOpenTest, StatusSaysWhyGamepadsAreOff) {
    bmtest::TempDir dir;
    struct Case {
        bool enabled;
        std::string path;
        std::string status_start;
        std::string status_part;
    } cases[] = {
        {false, "/dev/uinput", "off (--no-gamepads)", ""},
        {true, dir.path() + "/uinput",
         "off (" + dir.path() + "/uinput: No such file or directory; ", "modprobe uinput"},
        {true, dir.path(), "off (" + dir.path() + ": Is a directory; ",
         "70-brindlemarch-uinput.rules"},
    };
    for (const auto& c : cases) {
        bm_input input;
        bm_gamepad_options options;
        options.enabled = c.enabled;
        options.uinput_path = c.path;
        gamepads_open(&input, options);
        std::string status = gamepads_status(&input);
        EXPECT_EQ(status.rfind(c.status_start, 0), 0u) << status;
        EXPECT_NE(status.find(c.status_part), std::string::npos) << status;
        EXPECT_EQ(status.find('\n'), std::string::npos) << status;
        EXPECT_EQ(gamepad_connect(&input, 1, "P", nullptr, nullptr), nullptr);
        gamepads_close(&input);
    }
}

TEST(GamepadsOpenTest, ANodeThatIsNotUinputGivesNoDevice) {
    bmtest::TempDir dir;
    std::string path = dir.path() + "/uinput";
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    bm_input input;
    bm_gamepad_options options;
    options.uinput_path = path;
    options.id = bm_gamepad_id::generic;
    gamepads_open(&input, options);
    EXPECT_EQ(gamepads_status(&input), "on (" + path + ", id 0000:0000)");
    bm_gamepad* gamepad = gamepad_connect(&input, 1, "P", nullptr, nullptr);
    EXPECT_EQ(gamepad, nullptr);
    gamepad_buttons(gamepad, 1, "a|up", "pressed");  // a controller without a device
    gamepad_disconnect(&input, gamepad);
    gamepads_close(&input);
}

}  // namespace
