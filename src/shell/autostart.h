// Start at login: the XDG autostart entry brindlemarch.desktop in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).
//
// The entry is written only when absent, like the login item that is added only
// when none of that name exists; a file the user edited is never overwritten.
#pragma once

#include <string>

// The autostart folder: $XDG_CONFIG_HOME/autostart when that is an absolute path,
// else $HOME/.config/autostart; "" when neither is known.
std::string autostart_dir();
// <autostart_dir>/brindlemarch.desktop, or "".
std::string autostart_path();

// The Exec value that starts program (an absolute path) with args, quoted by the
// Desktop Entry rules: an argument with a reserved character is double-quoted with
// ", `, $ and \ escaped, then every \ of the value is doubled and % becomes %%.
std::string autostart_exec_line(const std::string& program, const std::string& args = {});

// The whole entry text for program.
std::string autostart_entry(const std::string& program, const std::string& args = {});

enum class AutostartResult { Written, AlreadyPresent, Failed };

// Writes the entry for program unless a file of that name exists already. Creates
// the folder. Never replaces an existing file, even one written concurrently.
AutostartResult autostart_add(const std::string& program, const std::string& args = {});

// True when the entry exists and does not say Hidden=true (the user's way to turn
// an autostart entry off).
bool autostart_enabled();

// Removes the entry. True when no entry is left.
bool autostart_remove();
