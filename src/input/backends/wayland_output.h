// One wl_output as a Wayland client learns it: its position and current mode (and
// scale) from wl_output, and its logical rectangle from xdg-output where the
// compositor offers it. The wlroots backend watches outputs for its life; the
// remote-desktop backends read them once when a session starts.
#pragma once

#include <wayland-client.h>

#include <cstdint>

#include "input/simulator.h"
#include "xdg-output-unstable-v1-client-protocol.h"

struct WaylandOutput {
    std::uint32_t global = 0;  // registry name
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    std::int32_t x = 0, y = 0;            // wl_output.geometry: position in the layout
    std::int32_t mode_w = 0, mode_h = 0;  // current mode, in pixels
    std::int32_t scale = 1;
    bool has_logical = false;  // xdg-output reported the two below
    bm_rect logical;           // position and size in the layout

    // The output's place in the layout: xdg-output's where known, else the mode
    // divided by the scale at the wl_output position.
    bm_rect rect() const {
        if (has_logical) return logical;
        std::int32_t s = scale > 0 ? scale : 1;
        return {x, y, mode_w / s, mode_h / s};
    }
};

// Listeners that fill a WaylandOutput (their data), which must stay at a fixed
// address for as long as its proxies.
extern const wl_output_listener WAYLAND_OUTPUT_LISTENER;
extern const zxdg_output_v1_listener WAYLAND_XDG_OUTPUT_LISTENER;
