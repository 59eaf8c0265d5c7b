#include "input/backends/wayland_output.h"

namespace {

void output_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t,
                     std::int32_t, std::int32_t, const char*, const char*, std::int32_t) {
    auto* out = static_cast<WaylandOutput*>(data);
    out->x = x;
    out->y = y;
}
void output_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h,
                 std::int32_t) {
    auto* out = static_cast<WaylandOutput*>(data);
    if (flags & WL_OUTPUT_MODE_CURRENT) {
        out->mode_w = w;
        out->mode_h = h;
    }
}
void output_done(void*, wl_output*) {}
void output_scale(void* data, wl_output*, std::int32_t factor) {
    static_cast<WaylandOutput*>(data)->scale = factor;
}

void xdg_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto* out = static_cast<WaylandOutput*>(data);
    out->logical.x = x;
    out->logical.y = y;
}
void xdg_size(void* data, zxdg_output_v1*, std::int32_t w, std::int32_t h) {
    auto* out = static_cast<WaylandOutput*>(data);
    out->logical.width = w;
    out->logical.height = h;
    out->has_logical = true;
}
void xdg_done(void*, zxdg_output_v1*) {}
void xdg_name(void*, zxdg_output_v1*, const char*) {}
void xdg_description(void*, zxdg_output_v1*, const char*) {}

}  // namespace

const wl_output_listener WAYLAND_OUTPUT_LISTENER = {output_geometry, output_mode, output_done,
                                                    output_scale};
const zxdg_output_v1_listener WAYLAND_XDG_OUTPUT_LISTENER = {xdg_position, xdg_size, xdg_done,
                                                             xdg_name, xdg_description};
