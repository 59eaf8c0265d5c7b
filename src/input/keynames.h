// The key-name table: key names ("A", "SPACE", "F5", "Pad 1") to X keycodes and
// back, the fixed tables written in X keysyms, and the target-point arithmetic that
// keeps the pointer on a display. Platform-neutral: the keyboard layout comes in
// through KeyLayout (an xkbcommon keymap in the shipped programs, a table in tests)
// and the display rectangles through plain values.
//
// Lookups may run on the loop thread while another thread rebuilds the map: a
// rebuild builds a new map and swaps it in whole, so a lookup sees either the old
// or the new one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct xkb_keymap;

// X keycodes are 8-255; the layout reports the range its keymap covers.
class KeyLayout {
public:
    virtual ~KeyLayout() = default;
    virtual int min_keycode() const = 0;
    virtual int max_keycode() const = 0;
    // Keysyms of keycode in the first group, one per shift level, level 1 first;
    // empty when the key produces nothing.
    virtual std::vector<std::uint32_t> keysyms(int keycode) const = 0;
};

// A layout over an xkbcommon keymap (takes a reference of its own).
std::shared_ptr<KeyLayout> key_layout_from_xkb(xkb_keymap* keymap);
// The layout of xkbcommon's default keymap (rules evdev, layout "us"), compiled once
// per process; nullptr when the keymap files are missing.
std::shared_ptr<KeyLayout> key_layout_default();

// The keycode that carries keysym: the lowest whose first level is keysym, else the
// lowest that has it on any level; nullopt when no key has it.
std::optional<std::uint16_t> key_layout_code_for_keysym(const KeyLayout& layout,
                                                        std::uint32_t keysym);

// Full Unicode upper-casing of UTF-8 text; bytes that are not valid UTF-8 are kept.
std::string key_name_upper(std::string_view name);

using KeyNameMap = std::unordered_map<std::string, std::uint16_t>;

class KeyNameTable {
public:
    explicit KeyNameTable(std::shared_ptr<KeyLayout> layout);

    // The code stored under exactly name (no upper-casing); nullopt when absent.
    std::optional<std::uint16_t> key_code_for_name(std::string_view name) const;
    // The code of a key name as the injector looks it up: upper-cased first.
    std::optional<std::uint16_t> lookup(std::string_view name) const;
    // Display name of a code on the current layout; "" when it has none.
    std::string name_for_key_code(int code) const;
    // Rebuilds the map over layout (nullptr keeps the current layout) and swaps it in.
    void rebuild_name_map(std::shared_ptr<KeyLayout> layout = nullptr);
    // A copy of the current map (tests, diagnostics).
    std::shared_ptr<const KeyNameMap> snapshot() const;

private:
    mutable std::mutex m_lock;  // guards the two pointers, never held while building
    std::shared_ptr<KeyLayout> m_layout;
    std::shared_ptr<const KeyNameMap> m_map;
};

// ---- Target point of a relative pointer move.
struct bm_rect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool contains(std::int64_t px, std::int64_t py) const {
        return px >= x && py >= y && px < std::int64_t(x) + width && py < std::int64_t(y) + height;
    }
    bool operator==(const bm_rect&) const = default;
};
struct bm_point {
    std::int32_t x = 0, y = 0;
    bool operator==(const bm_point&) const = default;
};

// displays[0] is the main display. current is the pointer location, each coordinate
// already truncated and taken as a signed 16-bit value by the caller. A zero move
// stays put; a target on some display is taken as it is; otherwise it is clamped
// into the display under the pointer (the main display when none holds it).
bm_point key_target_point(const std::vector<bm_rect>& displays, bm_point current,
                          std::int32_t dx, std::int32_t dy);
