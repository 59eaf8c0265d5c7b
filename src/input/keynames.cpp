// Key names to X keycodes and back. The map is rebuilt from three sources, in this
// order, each overriding the one before for the same name: the display name of every
// keycode of the layout in rising order (a fixed name for the special keys, "Pad x"
// for the keypad, else the upper-cased character of the key's first level), then the
// fixed names that bindings use ("UP", "SPACE", "CTRL", ...).
#include "input/keynames.h"

#include <xkbcommon/xkbcommon.h>

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace {

// ---- Fixed tables (X keysyms).

struct FixedDisplay {
    std::uint32_t keysym;
    const char* name;
};

// Display names of the keys that type no character, and of the arrows. The arrows
// carry words (the fixed names overwrite them anyway); the others are the usual
// key-cap symbols.
constexpr FixedDisplay FIXED_DISPLAY[] = {
    {XKB_KEY_F1, "F1"},          {XKB_KEY_F2, "F2"},          {XKB_KEY_F3, "F3"},
    {XKB_KEY_F4, "F4"},          {XKB_KEY_F5, "F5"},          {XKB_KEY_F6, "F6"},
    {XKB_KEY_F7, "F7"},          {XKB_KEY_F8, "F8"},          {XKB_KEY_F9, "F9"},
    {XKB_KEY_F10, "F10"},        {XKB_KEY_F11, "F11"},        {XKB_KEY_F12, "F12"},
    {XKB_KEY_F13, "F13"},        {XKB_KEY_F14, "F14"},        {XKB_KEY_F15, "F15"},
    {XKB_KEY_F16, "F16"},        {XKB_KEY_F17, "F17"},        {XKB_KEY_F18, "F18"},
    {XKB_KEY_F19, "F19"},        {XKB_KEY_space, "Space"},
    {XKB_KEY_BackSpace, "\u232B"}, {XKB_KEY_Delete, "\u2326"}, {XKB_KEY_Clear, "\u2327"},
    {XKB_KEY_End, "\u2198"},     {XKB_KEY_Home, "\u2196"},    {XKB_KEY_Escape, "\u238B"},
    {XKB_KEY_Next, "\u21DF"},    {XKB_KEY_Prior, "\u21DE"},   {XKB_KEY_Return, "\u21A9"},
    {XKB_KEY_KP_Enter, "\u2305"}, {XKB_KEY_Help, "?"},        {XKB_KEY_Left, "LEFT"},
    {XKB_KEY_Right, "RIGHT"},    {XKB_KEY_Up, "UP"},          {XKB_KEY_Down, "DOWN"},
    {XKB_KEY_Tab, "\u21E5"},
};

// Keypad digits and operators: their display name is "Pad " and the character.
constexpr std::uint32_t KEYPAD_SYMS[] = {
    XKB_KEY_KP_Decimal, XKB_KEY_KP_Multiply, XKB_KEY_KP_Add, XKB_KEY_KP_Divide,
    XKB_KEY_KP_Subtract, XKB_KEY_KP_Equal, XKB_KEY_KP_0, XKB_KEY_KP_1, XKB_KEY_KP_2,
    XKB_KEY_KP_3, XKB_KEY_KP_4, XKB_KEY_KP_5, XKB_KEY_KP_6, XKB_KEY_KP_7, XKB_KEY_KP_8,
    XKB_KEY_KP_9,
};

struct FixedName {
    const char* name;
    std::uint32_t keysym;
};

// ENTER is the main Return key, not the keypad's Enter. COMMAND is Super: the
// shortcut modifier of this platform is Control, which CTRL already names.
constexpr FixedName FIXED_NAMES[] = {
    {"UP", XKB_KEY_Up},          {"SPACE", XKB_KEY_space},  {"LEFT", XKB_KEY_Left},
    {"RIGHT", XKB_KEY_Right},    {"DOWN", XKB_KEY_Down},    {"RETURN", XKB_KEY_Return},
    {"ENTER", XKB_KEY_Return},   {"BACKSPACE", XKB_KEY_BackSpace}, {"TAB", XKB_KEY_Tab},
    {"CTRL", XKB_KEY_Control_L}, {"ALT", XKB_KEY_Alt_L},    {"SHIFT", XKB_KEY_Shift_L},
    {"COMMAND", XKB_KEY_Super_L}, {"CAPSLOCK", XKB_KEY_Caps_Lock},
};

const char* fixed_display_name(std::uint32_t keysym) {
    for (const auto& entry : FIXED_DISPLAY)
        if (entry.keysym == keysym) return entry.name;
    return nullptr;
}

bool is_keypad_sym(std::uint32_t keysym) {
    for (auto sym : KEYPAD_SYMS)
        if (sym == keysym) return true;
    return false;
}

// The printable character of a keysym as UTF-8, "" for control characters and
// keysyms that type nothing.
std::string keysym_text(std::uint32_t keysym) {
    std::uint32_t cp = xkb_keysym_to_utf32(keysym);
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return {};
    char buf[8] = {};
    int n = xkb_keysym_to_utf8(keysym, buf, sizeof buf);
    if (n <= 1) return {};
    return std::string(buf, std::size_t(n - 1));
}

std::string display_name(const KeyLayout* layout, int code) {
    if (code < 0 || !layout) return {};
    auto syms = layout->keysyms(code);
    if (syms.empty()) return {};
    if (const char* fixed = fixed_display_name(syms[0])) return fixed;
    // Keypad keys type digits only with Num Lock; whatever their first level is,
    // the key's name comes from its digit or operator.
    for (auto sym : syms) {
        if (is_keypad_sym(sym)) {
            std::string text = keysym_text(sym);
            if (!text.empty()) return "Pad " + key_name_upper(text);
        }
    }
    std::string text = keysym_text(syms[0]);
    return text.empty() ? std::string() : key_name_upper(text);
}

// ---- UTF-8 helpers for upper-casing.

// Decodes one code point at s[i]; -1 for a malformed sequence (len set to 1).
long decode_utf8(std::string_view s, std::size_t i, std::size_t* len) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    *len = 1;
    if (n == 0 || i + n > s.size()) return -1;
    long cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xc0) != 0x80) return -1;
        cp = (cp << 6) | (c & 0x3f);
    }
    static constexpr long MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LEN[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
    *len = n;
    return cp;
}

void encode_utf8(unsigned long cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(char(cp));
    } else if (cp < 0x800) {
        out->push_back(char(0xc0 | (cp >> 6)));
        out->push_back(char(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out->push_back(char(0xe0 | (cp >> 12)));
        out->push_back(char(0x80 | ((cp >> 6) & 0x3f)));
        out->push_back(char(0x80 | (cp & 0x3f)));
    } else {
        out->push_back(char(0xf0 | (cp >> 18)));
        out->push_back(char(0x80 | ((cp >> 12) & 0x3f)));
        out->push_back(char(0x80 | ((cp >> 6) & 0x3f)));
        out->push_back(char(0x80 | (cp & 0x3f)));
    }
}

// The case tables of the C.UTF-8 locale, independent of the process's locale.
locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
        return l;
    }();
    return loc;
}

// ---- The xkbcommon layout.

class XkbLayout final : public KeyLayout {
public:
    explicit XkbLayout(xkb_keymap* keymap) : m_keymap(xkb_keymap_ref(keymap)) {}
    ~XkbLayout() override { xkb_keymap_unref(m_keymap); }
    XkbLayout(const XkbLayout&) = delete;
    XkbLayout& operator=(const XkbLayout&) = delete;

    int min_keycode() const override { return int(xkb_keymap_min_keycode(m_keymap)); }
    int max_keycode() const override { return int(xkb_keymap_max_keycode(m_keymap)); }
    std::vector<std::uint32_t> keysyms(int keycode) const override {
        std::vector<std::uint32_t> out;
        if (keycode < 0) return out;
        xkb_level_index_t levels = xkb_keymap_num_levels_for_key(m_keymap, xkb_keycode_t(keycode), 0);
        bool any = false;
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            int n = xkb_keymap_key_get_syms_by_level(m_keymap, xkb_keycode_t(keycode), 0, level, &syms);
            out.push_back(n > 0 ? syms[0] : 0);
            any = any || n > 0;
        }
        if (!any) out.clear();
        return out;
    }

private:
    xkb_keymap* m_keymap;
};

}  // namespace

std::shared_ptr<KeyLayout> key_layout_from_xkb(xkb_keymap* keymap) {
    if (!keymap) return nullptr;
    return std::make_shared<XkbLayout>(keymap);
}

std::shared_ptr<KeyLayout> key_layout_default() {
    static std::shared_ptr<KeyLayout> layout = [] {
        std::shared_ptr<KeyLayout> out;
        xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        if (!ctx) return out;
        xkb_rule_names names{};
        names.rules = "evdev";
        names.model = "pc105";
        names.layout = "us";
        xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (keymap) {
            out = key_layout_from_xkb(keymap);
            xkb_keymap_unref(keymap);
        }
        xkb_context_unref(ctx);
        return out;
    }();
    return layout;
}

std::optional<std::uint16_t> key_layout_code_for_keysym(const KeyLayout& layout,
                                                        std::uint32_t keysym) {
    std::optional<std::uint16_t> any_level;
    for (int code = layout.min_keycode(); code <= layout.max_keycode(); ++code) {
        auto syms = layout.keysyms(code);
        if (syms.empty()) continue;
        if (syms[0] == keysym) return std::uint16_t(code);
        if (!any_level) {
            for (auto sym : syms)
                if (sym == keysym) any_level = std::uint16_t(code);
        }
    }
    return any_level;
}

std::string key_name_upper(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < name.size();) {
        std::size_t len = 1;
        long cp = decode_utf8(name, i, &len);
        if (cp < 0) {
            out.push_back(name[i]);
        } else if (cp < 0x80) {
            out.push_back(cp >= 'a' && cp <= 'z' ? char(cp - 32) : char(cp));
        } else {
            unsigned long upper = loc ? static_cast<unsigned long>(towupper_l(wint_t(cp), loc))
                                      : static_cast<unsigned long>(cp);
            encode_utf8(upper, &out);
        }
        i += len;
    }
    return out;
}

// ---- KeyNameTable.

KeyNameTable::KeyNameTable(std::shared_ptr<KeyLayout> layout) : m_layout(std::move(layout)) {
    rebuild_name_map();
}

std::optional<std::uint16_t> KeyNameTable::key_code_for_name(std::string_view name) const {
    auto map = snapshot();
    auto found = map->find(std::string(name));
    if (found == map->end()) return std::nullopt;
    return found->second;
}

std::optional<std::uint16_t> KeyNameTable::lookup(std::string_view name) const {
    return key_code_for_name(key_name_upper(name));
}

std::string KeyNameTable::name_for_key_code(int code) const {
    std::shared_ptr<KeyLayout> layout;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        layout = m_layout;
    }
    return display_name(layout.get(), code);
}

void KeyNameTable::rebuild_name_map(std::shared_ptr<KeyLayout> layout) {
    if (!layout) {
        std::lock_guard<std::mutex> hold(m_lock);
        layout = m_layout;
    }
    auto map = std::make_shared<KeyNameMap>();
    if (layout) {
        for (int code = layout->min_keycode(); code <= layout->max_keycode(); ++code) {
            std::string name = display_name(layout.get(), code);
            if (!name.empty()) (*map)[name] = std::uint16_t(code);
        }
        for (const auto& fixed : FIXED_NAMES) {
            if (auto code = key_layout_code_for_keysym(*layout, fixed.keysym)) (*map)[fixed.name] = *code;
        }
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_layout = std::move(layout);
    m_map = std::move(map);
}

std::shared_ptr<const KeyNameMap> KeyNameTable::snapshot() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_map;
}

// ---- Target point.

bm_point key_target_point(const std::vector<bm_rect>& displays, bm_point current,
                          std::int32_t dx, std::int32_t dy) {
    if (dx == 0 && dy == 0) return current;
    std::int64_t tx = std::int64_t(current.x) + dx;
    std::int64_t ty = std::int64_t(current.y) + dy;
    if (displays.empty()) return {std::int32_t(tx), std::int32_t(ty)};
    for (const auto& d : displays)
        if (d.contains(tx, ty)) return {std::int32_t(tx), std::int32_t(ty)};
    bm_rect bounds = displays[0];
    for (const auto& d : displays) {
        if (d.contains(current.x, current.y)) {
            bounds = d;
            break;
        }
    }
    std::int64_t right = std::int64_t(bounds.x) + bounds.width - 1;
    std::int64_t bottom = std::int64_t(bounds.y) + bounds.height - 1;
    if (tx < bounds.x) tx = bounds.x;
    if (tx > right) tx = right;
    if (ty < bounds.y) ty = bounds.y;
    if (ty > bottom) ty = bottom;
    return {std::int32_t(tx), std::int32_t(ty)};
}
