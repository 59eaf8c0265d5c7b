// The keymap probe of the Wayland backends: the seat as a client sees it. The
// compositor hands each client's wl_keyboard the keymap in force (an XKB text in
// a file) when the keyboard is made and again whenever it changes. The wlroots
// backend watches the seat for its life; the remote-desktop backends read it once
// when a session starts.
#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <string>

struct WaylandSeat {
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;  // asked for once the seat has a keyboard
    std::string keymap;               // the compositor's last XKB text; "" none yet
    bool keymap_arrived = false;      // keymap is news (the reader clears it)

    // Binds the seat global name of the registry (the first seat only; others are
    // ignored) and listens to it. Must stay at a fixed address until destroy.
    void bind(wl_registry* registry, std::uint32_t name, std::uint32_t version);
    void destroy();
};
