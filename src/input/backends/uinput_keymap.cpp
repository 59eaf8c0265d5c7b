// Which keymap the uinput backend resolves key names on (see uinput_keymap.h), and
// the reading of the system's keyboard configuration.
#include "input/backends/uinput_keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <fstream>

#include "input/keynames.h"

namespace {

// Characters of XKB layout and variant names ("de", "nodeadkeys", "latin9",
// "us(intl)" is written as layout us, variant intl).
bool xkb_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == ',';
}

bool xkb_name(const std::string& text) {
    for (char c : text)
        if (!xkb_name_char(c)) return false;
    return true;
}

// A shell value as the configuration file writes it: "de", 'de' or de; what
// follows the value (a comment) is dropped.
std::string shell_value(const std::string& text) {
    if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
        std::size_t end = text.find(text[0], 1);
        return text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    std::size_t end = text.find_first_of(" \t#");
    return text.substr(0, end);
}

struct XkbContext {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    XkbContext() {
        // Names that do not compile are reported by the caller, in one line.
        if (ctx) xkb_context_set_log_level(ctx, XKB_LOG_LEVEL_CRITICAL);
    }
    ~XkbContext() {
        if (ctx) xkb_context_unref(ctx);
    }
};

std::shared_ptr<KeyLayout> layout_of(xkb_keymap* keymap) {
    if (!keymap) return nullptr;
    auto out = key_layout_from_xkb(keymap);
    xkb_keymap_unref(keymap);
    return out;
}

std::shared_ptr<KeyLayout> layout_from_text(const std::string& text, std::string* name) {
    XkbContext xkb;
    if (!xkb.ctx || text.empty()) return nullptr;
    xkb_keymap* keymap = xkb_keymap_new_from_string(
        xkb.ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap && xkb_keymap_num_layouts(keymap) > 0) {
        const char* first = xkb_keymap_layout_get_name(keymap, 0);
        *name = first ? first : "";
    }
    return layout_of(keymap);
}

std::string names_text(const KeymapNames& names) {
    return names.variant.empty() ? names.layout : names.layout + ":" + names.variant;
}

}  // namespace

bool keymap_names_parse(const std::string& spec, KeymapNames* out, std::string* error) {
    std::size_t colon = spec.find(':');
    KeymapNames names;
    names.layout = spec.substr(0, colon);
    if (colon != std::string::npos) names.variant = spec.substr(colon + 1);
    if (names.layout.empty() || !xkb_name(names.layout) || !xkb_name(names.variant)) {
        *error = "--keymap " + spec + " is not LAYOUT[:VARIANT] (for example de or de:nodeadkeys)";
        return false;
    }
    *out = names;
    return true;
}

bool keymap_names_from_file(const std::string& path, KeymapNames* out) {
    std::ifstream in(path);
    if (!in) return false;
    KeymapNames names;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        if (line.compare(start, 7, "export ") == 0)
            start = line.find_first_not_of(" \t", start + 7);
        std::size_t eq = line.find('=', start);
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(start, eq - start);
        const std::string value = shell_value(line.substr(eq + 1));
        if (key == "XKBLAYOUT")
            names.layout = value;
        else if (key == "XKBVARIANT")
            names.variant = value;
        else if (key == "XKBMODEL")
            names.model = value;
        else if (key == "XKBOPTIONS")
            names.options = value;
    }
    if (names.layout.empty()) return false;
    *out = names;
    return true;
}

std::shared_ptr<KeyLayout> keymap_layout_from_names(const KeymapNames& names) {
    XkbContext xkb;
    if (!xkb.ctx) return nullptr;
    xkb_rule_names rules{};
    rules.rules = "evdev";
    rules.model = names.model.empty() ? nullptr : names.model.c_str();
    rules.layout = names.layout.empty() ? nullptr : names.layout.c_str();
    rules.variant = names.variant.empty() ? nullptr : names.variant.c_str();
    rules.options = names.options.empty() ? nullptr : names.options.c_str();
    return layout_of(xkb_keymap_new_from_names(xkb.ctx, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

bool uinput_keymap_choose(const std::string& spec, const std::string& compositor,
                          const std::string& system_file, UinputKeymap* out, std::string* error) {
    if (!spec.empty()) {
        KeymapNames names;
        if (!keymap_names_parse(spec, &names, error)) return false;
        out->layout = keymap_layout_from_names(names);
        if (!out->layout) {
            *error = "--keymap " + spec + ": xkbcommon knows no such layout";
            return false;
        }
        out->description = "keys in layout " + names_text(names) + " from --keymap";
        return true;
    }
    std::string name;
    if (auto layout = layout_from_text(compositor, &name)) {
        out->layout = layout;
        out->description = name.empty() ? "keys in the compositor's layout"
                                        : "keys in the compositor's layout, " + name;
        return true;
    }
    KeymapNames names;
    if (keymap_names_from_file(system_file, &names)) {
        if (auto layout = keymap_layout_from_names(names)) {
            out->layout = layout;
            out->description = "keys in layout " + names_text(names) + " from " + system_file;
            return true;
        }
    }
    const char* env_layout = std::getenv("XKB_DEFAULT_LAYOUT");
    out->layout = keymap_layout_from_names({});
    out->description = "keys in layout " +
                       std::string(env_layout && *env_layout ? env_layout : "us") +
                       ", xkbcommon's default";
    if (!out->layout) {
        *error = "no keymap compiles (are the XKB data files installed?)";
        return false;
    }
    return true;
}
