/*
 * Keeps one WaylandOutput up to date from wl_output and xdg-output events and turns the outputs
 * into layout rectangles. bind and watch_logical register listeners that carry the object's own
 * address, so events dispatched later write its position, current mode, scale and logical
 * rectangle in place. rect() prefers the xdg-output rectangle over the mode scaled at the
 * wl_output position. wayland_displays keeps outputs whose rectangles have a size, and the free
 * functions work on that list. destroy releases both proxies and resets every field.
 */
#include "input/backends/wayland_output.h"

#include <algorithm>

namespace {

// Highest versions whose events the listeners below handle.
constexpr std::uint32_t OUTPUT_VERSION = 3;

void output_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t,
                     std::int32_t, std::int32_t, const char*, const char*, std::int32_t) {
    auto* out = static_cast<WaylandOutput*>(data);
    out->x = x;
    out->y = y;
}
void output_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h,
                 std::int32_t) {
    auto* out = static_cast<WaylandOutput*>(data);
    // Only the mode flagged current is kept; the other advertised modes arrive through this same
    // event and are ignored.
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
    // Only the size event sets has_logical, so a position without a size still leaves rect() on
    // the wl_output fallback.
    out->has_logical = true;
}
void xdg_done(void*, zxdg_output_v1*) {}
void xdg_name(void*, zxdg_output_v1*, const char*) {}
void xdg_description(void*, zxdg_output_v1*, const char*) {}

const wl_output_listener OUTPUT_LISTENER = {output_geometry, output_mode, output_done,
                                            output_scale};
const zxdg_output_v1_listener XDG_OUTPUT_LISTENER = {xdg_position, xdg_size, xdg_done, xdg_name,
                                                     xdg_description};

}  // namespace

void WaylandOutput::bind(wl_registry* registry, std::uint32_t name, std::uint32_t version) {
    global = name;
    output = static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, OUTPUT_VERSION)));
    wl_output_add_listener(output, &OUTPUT_LISTENER, this);
}

void WaylandOutput::watch_logical(zxdg_output_manager_v1* manager) {
    // A second call does nothing, so an output never gets two xdg-output objects writing the same
    // fields.
    if (!manager || xdg) return;
    xdg = zxdg_output_manager_v1_get_xdg_output(manager, output);
    zxdg_output_v1_add_listener(xdg, &XDG_OUTPUT_LISTENER, this);
}

void WaylandOutput::destroy() {
    if (xdg) zxdg_output_v1_destroy(xdg);
    if (output) wl_output_destroy(output);
    *this = WaylandOutput{};
}

std::vector<bm_rect> wayland_displays(const std::vector<std::unique_ptr<WaylandOutput>>& outputs) {
    std::vector<bm_rect> out;
    for (const auto& o : outputs) {
        bm_rect r = o->rect();
        // An output whose mode has not arrived yet has width and height 0 and is left out.
        if (r.width > 0 && r.height > 0) out.push_back(r);
    }
    return out;
}

bm_rect displays_box(const std::vector<bm_rect>& displays) {
    // Precondition: displays is not empty. Sums are taken in 64 bits so that x + width cannot
    // overflow. For example, {0,0,1920,1080} and {1920,-200,2560,1440} give the box
    // {0,-200,4480,1440}.
    std::int64_t x0 = displays[0].x, y0 = displays[0].y;
    std::int64_t x1 = x0 + displays[0].width, y1 = y0 + displays[0].height;
    for (const auto& d : displays) {
        x0 = std::min<std::int64_t>(x0, d.x);
        y0 = std::min<std::int64_t>(y0, d.y);
        x1 = std::max<std::int64_t>(x1, std::int64_t(d.x) + d.width);
        y1 = std::max<std::int64_t>(y1, std::int64_t(d.y) + d.height);
    }
    return {std::int32_t(x0), std::int32_t(y0), std::int32_t(x1 - x0), std::int32_t(y1 - y0)};
}

bm_point clamp_to_box(const bm_rect& box, bm_point point) {
    return {
        std::int32_t(std::clamp<std::int64_t>(point.x, box.x, std::int64_t(box.x) + box.width - 1)),
        std::int32_t(
            std::clamp<std::int64_t>(point.y, box.y, std::int64_t(box.y) + box.height - 1))};
}

bm_point displays_centre(const std::vector<bm_rect>& displays) {
    if (displays.empty()) return {};
    // Integer halves of the first display only. For example, {1920,0,2560,1440} gives (3200,720).
    return {displays[0].x + displays[0].width / 2, displays[0].y + displays[0].height / 2};
}
