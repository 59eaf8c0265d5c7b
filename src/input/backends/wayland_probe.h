// The Wayland output probe of the remote-desktop backends: what the compositor
// tells a Wayland client about its outputs and keymap, read once (a session is
// starting) over a connection of its own.
#pragma once

#include <string>
#include <vector>

#include "input/simulator.h"

struct DesktopFacts {
    std::vector<bm_rect> displays;  // the outputs, in announcement order
    std::string keymap;             // the compositor's XKB text; "" unknown
};

// The outputs and keymap of the compositor at WAYLAND_DISPLAY; nothing when it is
// not reachable or does not answer within a second (the server's loop waits).
DesktopFacts wayland_probe();
