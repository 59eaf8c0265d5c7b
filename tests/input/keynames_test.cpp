// The key-name table without an X server: the default layout (xkbcommon's "us"
// keymap, evdev keycodes), small fake layouts for the rebuild rules, upper-casing,
// and the target-point clamping with fake display rectangles.
#include "input/keynames.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <map>

namespace {

// A layout given as keycode -> keysyms per level.
class FakeLayout final : public KeyLayout {
public:
    explicit FakeLayout(std::map<int, std::vector<std::uint32_t>> keys) : m_keys(std::move(keys)) {}
    int min_keycode() const override { return 8; }
    int max_keycode() const override { return 255; }
    std::vector<std::uint32_t> keysyms(int keycode) const override {
        auto found = m_keys.find(keycode);
        return found == m_keys.end() ? std::vector<std::uint32_t>{} : found->second;
    }

private:
    std::map<int, std::vector<std::uint32_t>> m_keys;
};

TEST(KeyNames, DefaultLayoutResolvesNamesToEvdevKeycodes) {
    auto layout = key_layout_default();
    ASSERT_NE(layout, nullptr) << "xkbcommon could not compile the default keymap";
    KeyNameTable table(layout);
    struct Case {
        const char* name;
        int code;  // -1: not found
    } cases[] = {
        {"A", 38},        {"a", 38},        {"A ", -1},       {"W", 25},        {"z", 52},
        {"SPACE", 65},    {"Space", 65},    {"space", 65},    {"RETURN", 36},   {"ENTER", 36},
        {"BACKSPACE", 22}, {"TAB", 23},     {"UP", 111},      {"LEFT", 113},    {"RIGHT", 114},
        {"DOWN", 116},    {"CTRL", 37},     {"ALT", 64},      {"SHIFT", 50},    {"COMMAND", 133},
        {"CAPSLOCK", 66}, {"F1", 67},       {"F5", 71},       {"f12", 96},      {"1", 10},
        {"\u2305", 104},  {"\u238B", 9},    {"\u21E5", 23},   {"?", 146},       {"Pad 1", -1},
        {"PAD 1", -1},    {"", -1},         {"NOSUCHKEY", -1},
    };
    for (const auto& c : cases) {
        auto code = table.lookup(c.name);
        if (c.code < 0)
            EXPECT_FALSE(code.has_value()) << '"' << c.name << "\" -> " << (code ? *code : 0);
        else
            EXPECT_EQ(code.value_or(0), c.code) << '"' << c.name << '"';
    }
    // The keypad is in the map under its mixed-case display name only.
    EXPECT_EQ(table.key_code_for_name("Pad 1").value_or(0), 87);
    EXPECT_EQ(table.key_code_for_name("Pad +").value_or(0), 86);
}

TEST(KeyNames, DisplayNamesOfCodes) {
    KeyNameTable table(std::make_shared<FakeLayout>(std::map<int, std::vector<std::uint32_t>>{
        {10, {XKB_KEY_F1}},
        {11, {XKB_KEY_a, XKB_KEY_A}},
        {12, {XKB_KEY_KP_Home, XKB_KEY_KP_7}},
        {13, {XKB_KEY_Shift_L}},
        {14, {XKB_KEY_udiaeresis, XKB_KEY_Udiaeresis}},
        {15, {XKB_KEY_Left}},
        {16, {XKB_KEY_BackSpace}},
    }));
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {-1, ""},  {10, "F1"}, {11, "A"}, {12, "Pad 7"}, {13, ""}, {14, "\u00DC"},
        {15, "LEFT"}, {16, "\u232B"}, {99, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(table.name_for_key_code(c.code), c.name) << c.code;
}

TEST(KeyNames, RebuildRules) {
    // Two keys typing "q": the higher code wins. The Help key gives "?" unless a
    // higher code types "?". A fixed name overrides the display name of a key.
    auto first = std::make_shared<FakeLayout>(std::map<int, std::vector<std::uint32_t>>{
        {20, {XKB_KEY_q}},
        {30, {XKB_KEY_q}},
        {40, {XKB_KEY_question}},
        {50, {XKB_KEY_Help}},
        {60, {XKB_KEY_Return}},
        {61, {XKB_KEY_KP_Enter}},
        {70, {XKB_KEY_Up}},
        {71, {XKB_KEY_u}},
    });
    KeyNameTable table(first);
    EXPECT_EQ(table.lookup("q").value_or(0), 30);
    EXPECT_EQ(table.lookup("?").value_or(0), 50);
    EXPECT_EQ(table.lookup("ENTER").value_or(0), 60);
    EXPECT_EQ(table.lookup("\u2305").value_or(0), 61);
    EXPECT_EQ(table.lookup("UP").value_or(0), 70);
    EXPECT_FALSE(table.lookup("CTRL").has_value());  // no key carries Control_L

    // A new layout replaces the map whole: "q" moves, the old names vanish.
    table.rebuild_name_map(std::make_shared<FakeLayout>(std::map<int, std::vector<std::uint32_t>>{
        {24, {XKB_KEY_q}},
        {25, {XKB_KEY_question}},
        {9, {XKB_KEY_Help}},
        {37, {XKB_KEY_Control_L}},
    }));
    EXPECT_EQ(table.lookup("q").value_or(0), 24);
    EXPECT_EQ(table.lookup("?").value_or(0), 25);
    EXPECT_EQ(table.lookup("CTRL").value_or(0), 37);
    EXPECT_FALSE(table.lookup("UP").has_value());
}

TEST(KeyNames, UpperCasing) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a", "A"},
        {"space", "SPACE"},
        {"F5", "F5"},
        {"\u00FC", "\u00DC"},          // u with diaeresis
        {"\u00DF", "\u00DF"},          // sharp s has no one-character capital
        {"\u03C9", "\u03A9"},          // omega
        {"a\xff" "b", "A\xff" "B"},  // invalid bytes pass through
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(key_name_upper(c.in), c.out) << c.in;
}

TEST(KeyNames, TargetPointClamping) {
    // Main display 1024x768 at the origin, a second 800x600 to its right.
    const std::vector<bm_rect> displays{{0, 0, 1024, 768}, {1024, 0, 800, 600}};
    struct Case {
        bm_point current;
        int dx, dy;
        bm_point expected;
    } cases[] = {
        {{100, 100}, 0, 0, {100, 100}},       // no move: stays, even off every display
        {{5000, 5000}, 0, 0, {5000, 5000}},
        {{100, 100}, 5, -3, {105, 97}},
        {{1000, 10}, 100, 0, {1100, 10}},     // onto the second display
        {{1000, 700}, 100, 0, {1023, 700}},   // below the second display: clamped on the main
        {{10, 10}, -50, -50, {0, 0}},
        {{1020, 760}, 10, 100, {1023, 767}},  // last column and row of the main display
        {{1500, 500}, 0, 500, {1500, 599}},   // clamped to the display under the pointer
        {{1500, 500}, 1000, 0, {1823, 500}},
        {{-50, -50}, 5000, 5000, {1023, 767}},  // pointer off every display: main bounds
        {{10, 10}, INT32_MAX, INT32_MIN, {1023, 0}},  // no overflow
    };
    for (const auto& c : cases) {
        bm_point got = key_target_point(displays, c.current, c.dx, c.dy);
        EXPECT_EQ(got, c.expected) << c.current.x << "," << c.current.y << " + " << c.dx << ","
                                   << c.dy << " -> " << got.x << "," << got.y;
    }
}

}  // namespace
