// Pad events and key events through a server whose injector is the log backend
// (keycodes of xkbcommon's default "us" keymap: A 38, B 56, T 28, W 25, SPACE 65,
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

class PadTest : public inputtest::ControllerFixture {
protected:
    int pad(std::int32_t seq, const char* buttons, const char* state) {
        std::string writable = buttons;
        int result = -1;
        server.call([&] { result = pad_event(client, server.get(), seq, writable.data(), state); });
        return result;
    }
    std::string state_of(bool keys, const char* name) {
        std::string out = "(none)";
        server.call([&] {
            auto* entry = (keys ? client->key_states : client->button_states).find(name);
            if (entry) out = entry->state;
        });
        return out;
    }
    std::size_t table_size() {
        std::size_t n = 0;
        server.call([&] { n = client->key_states.size() + client->button_states.size(); });
        return n;
    }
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
        EXPECT_EQ(pad(1, c.buttons, nullptr), c.result) << c.buttons;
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
        {9, "b", "released", {}},              // stale: the key stays down...
        {10, "b", "pressed", {"key down 56"}},  // ...and seq 9 was recorded
        {11, "c", "pressed", {"key down 25"}},  // modifiers apply to taps only
        {20, "a", "clicked", {"key tap 38"}},   // any other state text taps
        {30, "right", "pressed", {"key up 113", "key down 114"}},
        {31, "left", "released", {"key up 114", "key up 113"}},
        {40, "x|y", "pressed", {"key down 65"}},  // one key, one entry: the second is stale
        {41, "z", "pressed", {"key down 65"}},    // names compare exactly: "space" is its own entry
    };
    for (const auto& s : steps) {
        EXPECT_EQ(pad(s.seq, s.buttons, s.state), 1) << s.seq << " " << s.buttons;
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
    EXPECT_EQ(pad(1, "long", "pressed"), 1);
    EXPECT_EQ(injected(), Lines{});  // no such key: nothing, and never key code 0
    EXPECT_EQ(state_of(true, "ABCDEFGHIJKLMNO"), "pressed");
    EXPECT_EQ(state_of(true, "ABCDEFGHIJKLMNOP"), "(none)");
}

TEST_F(PadTest, WithoutDocumentNothingIsInjected) {
    EXPECT_EQ(pad(1, "up", "pressed"), 0);
    EXPECT_EQ(pad(2, "up", nullptr), 0);
    EXPECT_EQ(injected(), Lines{});
    EXPECT_EQ(table_size(), 0u);
}

TEST_F(PadTest, RemovalReleasesKeysLeftDownAndTheDragButton) {
    bind(BINDINGS);
    pad(1, "a|b|left", "pressed");
    pad(2, "b", "released");
    server.call([&] {
        pointer_drag_begin(server.get(), 3, 3);
        client->pointer.motion_countdown = 5;
    });
    injected();
    remove();
    Lines lines = injected();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (Lines{"button up left 1", "key up 113", "key up 38"}));
}

TEST_F(PadTest, KeyEventsAndCloseWindow) {
    struct Case {
        const char* name;
        Lines lines;
    } cases[] = {
        {"a", {"key tap 38"}},    {"SPACE", {"key tap 65"}}, {"Enter", {"key tap 36"}},
        {"Pad 1", {}},            {"A ", {}},                {"nosuch", {}},
    };
    for (const auto& c : cases) {
        int result = 0;
        server.call([&] { result = key_event(client, server.get(), c.name); });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(injected(), c.lines) << c.name;
    }
    server.call([&] { inject_close_window(server.get()); });
    EXPECT_EQ(injected(), Lines{"key tap 25 ctrl"});
}

}  // namespace
