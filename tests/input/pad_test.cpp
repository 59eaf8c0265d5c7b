// Pad events and key events through the pad state and an injector on the log backend,
// without a server (keycodes of xkbcommon's default "us" keymap: A 38, B 56, T 28, W 25, SPACE 65,
// LEFT 113, RIGHT 114).
#include "input/pad.h"

#include "input/injector.h"
#include "input_fixture.h"

namespace {

using Lines = std::vector<std::string>;

const char* BINDINGS = R"({"keybindings": {
  "left": {"key": "LEFT"}, "right": {"key": "RIGHT"},
  "a": {"key": "a"}, "b": {"key": "B"}, "x": {"key": "SPACE"}, "y": {"key": "SPACE"}, "z": {"key": "space"},
  "c": {"key": "W", "ctrl": true}, "d": {"key": "W", "alt": 1},
  "e": {"key": "W", "ctrl": "yes", "alt": [1]}, "f": {"key": "W", "ctrl": 0, "alt": ""},
  "nokey": {"alt": true}, "badkey": {"key": 5}, "pad": {"key": "Pad 1"},
  "long": {"key": "ABCDEFGHIJKLMNOPQRST"},
  "dot": {"ted": {"key": "T"}}
}})";

// pad_route as the acknowledgement the controllers send: 1 for injected, else 0.
class PadTest : public inputtest::PadFixture {
  protected:
    int press(std::int32_t seq, const char* buttons, const char* state) {
        std::string writable = buttons;
        return pad_event(&pad, &input, seq, writable.data(), state) == pad_route::injected ? 1 : 0;
    }
    pad_route route(const char* buttons, const char* state) {
        if (buttons == nullptr) return pad_event(&pad, &input, 1, nullptr, state);
        std::string writable = buttons;
        return pad_event(&pad, &input, 1, writable.data(), state);
    }
    std::string state_of(bool keys, const char* name) {
        auto* entry = (keys ? pad.key_states : pad.button_states).find(name);
        return entry ? entry->state : "(none)";
    }
    std::size_t table_size() { return pad.key_states.size() + pad.button_states.size(); }
};

TEST_F(PadTest, EventsWithoutStateAreTaps) {
    bind(BINDINGS);
    struct Case {
        const char* buttons;
        int result;
        Lines lines;
    } cases[] = {
        {"a", 1, {"key tap 38"}},
        {"  a|b  ", 1, {"key tap 38", "key tap 56"}},
        {"a||b", 1, {"key tap 38", "key tap 56"}},
        {"a| b", 1, {"key tap 38"}},  // " b" is a different, unbound name
        {"c", 1, {"key tap 25 ctrl"}},
        {"d", 1, {"key tap 25 alt"}},
        {"e", 1, {"key tap 25 ctrl alt"}},
        {"f", 1, {"key tap 25"}},
        {"nokey|badkey|unknown", 1, {}},
        {"pad", 1, {}},  // keypad names are never found: lookups are upper-cased
        {"dot.ted", 1, {"key tap 28"}},
        {"", 0, {}},
        {"||", 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(press(1, c.buttons, nullptr), c.result) << c.buttons;
        EXPECT_EQ(injected(), c.lines) << c.buttons;
    }
    EXPECT_EQ(table_size(), 0u);  // taps touch neither table
}

TEST_F(PadTest, StateEventsFollowSequenceAndDirectionRules) {
    bind(BINDINGS);
    struct Step {
        std::int32_t seq;
        const char* buttons;
        const char* state;
        Lines lines;
    } steps[] = {
        {1, "left|a", "pressed", {"key down 113", "key down 38"}},
        {1, "a", "pressed", {}},  // the same packet again
        {2, "a", "released", {"key up 38"}},
        {10, "b", "pressed", {"key down 56"}},
        {9, "b", "released", {}},               // stale: the key stays down...
        {10, "b", "pressed", {"key down 56"}},  // ...and seq 9 was recorded
        {11, "c", "pressed", {"key down 25"}},  // modifiers apply to taps only
        {20, "a", "clicked", {"key tap 38"}},   // any other state text taps
        {30, "right", "pressed", {"key up 113", "key down 114"}},
        {31, "left", "released", {"key up 114", "key up 113"}},
        {40, "x|y", "pressed", {"key down 65"}},  // one key, one entry: the second is stale
        {41, "z", "pressed", {"key down 65"}},    // names compare exactly: "space" is its own entry
    };
    for (const auto& s : steps) {
        EXPECT_EQ(press(s.seq, s.buttons, s.state), 1) << s.seq << " " << s.buttons;
        EXPECT_EQ(injected(), s.lines) << s.seq << " " << s.buttons;
    }
    EXPECT_EQ(state_of(false, "right"), "released");
    EXPECT_EQ(state_of(false, "left"), "released");
    EXPECT_EQ(state_of(true, "a"), "clicked");
    EXPECT_EQ(state_of(true, "SPACE"), "pressed");
    EXPECT_EQ(state_of(false, "y"), "pressed");
}

TEST_F(PadTest, KeyNamesAreCutToFifteenCharacters) {
    bind(BINDINGS);
    EXPECT_EQ(press(1, "long", "pressed"), 1);
    EXPECT_EQ(injected(), Lines{});  // no such key: nothing, and never key code 0
    EXPECT_EQ(state_of(true, "ABCDEFGHIJKLMNO"), "pressed");
    EXPECT_EQ(state_of(true, "ABCDEFGHIJKLMNOP"), "(none)");
}

TEST_F(PadTest, WithoutDocumentNothingIsInjected) {
    EXPECT_EQ(route("up", "pressed"), pad_route::no_document);
    EXPECT_EQ(route("up", nullptr), pad_route::no_document);
    EXPECT_EQ(route(nullptr, "pressed"), pad_route::ignored);
    EXPECT_EQ(injected(), Lines{});
    EXPECT_EQ(table_size(), 0u);
    bind(BINDINGS);
    EXPECT_EQ(route(" | ", "pressed"), pad_route::ignored);
    EXPECT_EQ(route("nokey", "pressed"), pad_route::injected);  // a name, even unbound
}

TEST_F(PadTest, ReleaseAllLiftsKeysLeftDownAndTheDragButton) {
    bind(BINDINGS);
    press(1, "a|b|left", "pressed");
    press(2, "b", "released");
    pointer_drag_begin(&input, 3, 3);
    pad.pointer.motion_countdown = 5;
    injected();
    pad_release_all(&pad, &input);
    Lines lines = injected();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (Lines{"button up left 1", "key up 113", "key up 38"}));
}

TEST_F(PadTest, KeyEventsAndCloseWindow) {
    struct Case {
        const char* name;
        Lines lines;
    } cases[] = {
        {"a", {"key tap 38"}},
        {"SPACE", {"key tap 65"}},
        {"Enter", {"key tap 36"}},
        {"Pad 1", {}},
        {"A ", {}},
        {"nosuch", {}},
    };
    for (const auto& c : cases) {
        key_event(&input, c.name);
        EXPECT_EQ(injected(), c.lines) << c.name;
    }
    inject_close_window(&input);
    EXPECT_EQ(injected(), Lines{"key tap 25 ctrl"});
}

}  // namespace
