// One wl_output as a Wayland client learns it: its position and current mode (and
// scale) from wl_output, and its logical rectangle from xdg-output where the
// compositor offers it; and the layout that the outputs make. The wlroots backend
// watches outputs for its life; the remote-desktop backends read them once when a
// session starts.
#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <memory>
#include <vector>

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

    // Binds the registry's wl_output global name and listens to it. The listeners
    // fill this object, which must stay at a fixed address until destroy.
    void bind(wl_registry* registry, std::uint32_t name, std::uint32_t version);
    // Asks xdg-output for the logical rectangle (once; nothing without manager).
    void watch_logical(zxdg_output_manager_v1* manager);
    void destroy();
};

// The rectangles of the outputs that have a size, in their order.
std::vector<bm_rect> wayland_displays(const std::vector<std::unique_ptr<WaylandOutput>>& outputs);
// The bounding box of displays, which is not empty.
bm_rect displays_box(const std::vector<bm_rect>& displays);
// The point of box nearest to point.
bm_point clamp_to_box(const bm_rect& box, bm_point point);
// The middle of the main (first) display; (0, 0) without one.
bm_point displays_centre(const std::vector<bm_rect>& displays);
