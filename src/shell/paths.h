// Where the shells keep their files, shared by the daemon, the tray application and
// the autostart entry.
#pragma once

#include <string>
#include <sys/types.h>

// $XDG_DATA_HOME/brindlemarch, else ~/.local/share/brindlemarch; "" without a home.
std::string default_data_dir();

// mkdir -p with mode for the folders it creates. False (errno set) when a component
// cannot be made or the path is not a folder afterwards.
bool make_dirs(const std::string& path, mode_t mode);
