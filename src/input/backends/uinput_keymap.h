// The keyboard layout of the uinput backend. A uinput keyboard sends evdev codes,
// which the session turns into characters through its own keymap; so that a key
// name means the key that shows it, names resolve on the keymap the session uses.
// The backend cannot ask every session for it, so it is taken from, in order:
//   --keymap LAYOUT[:VARIANT]   what the user says the session uses
//   the compositor's keymap     its wl_keyboard keymap, when WAYLAND_DISPLAY reaches it
//   /etc/default/keyboard       the system's keyboard configuration (XKBLAYOUT, ...)
//   xkbcommon's default         XKB_DEFAULT_* variables, else layout "us"
#pragma once

#include <memory>
#include <string>

class KeyLayout;

// XKB rule names; an empty field takes xkbcommon's default for it.
struct KeymapNames {
    std::string layout;   // "de", or a list "de,us" (the first is typed in)
    std::string variant;  // "nodeadkeys", a list as layout
    std::string model;    // "pc105"
    std::string options;  // "ctrl:nocaps"
};

// "LAYOUT[:VARIANT]" as --keymap takes it. false (why in *error) when the layout is
// empty or either part holds a character that no XKB name has.
bool keymap_names_parse(const std::string& spec, KeymapNames* out, std::string* error);

// XKBLAYOUT, XKBVARIANT, XKBMODEL and XKBOPTIONS of a keyboard configuration file in
// Debian's format (shell assignments, values optionally quoted). false when the file
// does not open or sets no XKBLAYOUT.
bool keymap_names_from_file(const std::string& path, KeymapNames* out);

// The layout that names compile to; nullptr when xkbcommon does not know them.
std::shared_ptr<KeyLayout> keymap_layout_from_names(const KeymapNames& names);

struct UinputKeymap {
    std::shared_ptr<KeyLayout> layout;
    // For the summary: "keys in layout de:nodeadkeys from --keymap", "keys in the
    // compositor's layout, German", "keys in layout de from /etc/default/keyboard",
    // "keys in layout us, xkbcommon's default".
    std::string description;
};

// The keymap by the order above. spec: --keymap's value ("" when not given);
// compositor: the compositor's XKB text ("" when unknown); system_file: the path of
// the keyboard configuration. false (why in *error) when spec is given and does not
// parse or compile; a compositor's keymap or a system file that does not compile
// is passed over.
bool uinput_keymap_choose(const std::string& spec, const std::string& compositor,
                          const std::string& system_file, UinputKeymap* out, std::string* error);
