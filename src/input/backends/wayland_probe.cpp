/*
 * Reads the displays and keymap once, over a private Wayland connection. The registry listener
 * binds each output, the xdg-output manager and the seat into a Probe. Three round trips, each
 * bounded by a poll timeout, then bring in the globals, then output details and the keyboard, and
 * then the keymap. Only when all three succeed are the facts copied out. Every proxy is then
 * destroyed before the connection is closed.
 */
#include "input/backends/wayland_probe.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "input/backends/wayland_output.h"
#include "input/backends/wayland_seat.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace {

// The compositor's answers to each round trip of the probe.
constexpr int PROBE_TIMEOUT_MS = 1000;
// Highest xdg-output manager version whose events the output listeners handle.
constexpr std::uint32_t XDG_OUTPUT_VERSION = 2;

// Outputs are held through unique_ptr so that each WaylandOutput keeps the address its listeners
// were given while the vector grows.
struct Probe {
    WaylandSeat seat;
    zxdg_output_manager_v1* xdg_manager = nullptr;
    std::vector<std::unique_ptr<WaylandOutput>> outputs;
};

const wl_registry_listener PROBE_REGISTRY = {
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
       std::uint32_t version) {
        auto* p = static_cast<Probe*>(data);
        if (std::strcmp(interface, wl_output_interface.name) == 0) {
            auto o = std::make_unique<WaylandOutput>();
            o->bind(registry, name, version);
            p->outputs.push_back(std::move(o));
        } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
            p->xdg_manager = static_cast<zxdg_output_manager_v1*>(
                wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface,
                                 std::min(version, XDG_OUTPUT_VERSION)));
        } else if (std::strcmp(interface, wl_seat_interface.name) == 0) {
            // WaylandSeat::bind ignores every seat after the first.
            p->seat.bind(registry, name, version);
        }
    },
    [](void*, wl_registry*, std::uint32_t) {}};

// wl_display_roundtrip with a deadline: a compositor that hangs must not hold the
// server's loop.
bool roundtrip(wl_display* display, int timeout_ms) {
    bool done = false;
    static const wl_callback_listener DONE = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    // The sync callback's done event sets the flag, and it arrives only after every request sent
    // before it has been answered.
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &DONE, &done);
    bool ok = true;
    while (ok && !done) {
        // prepare_read fails while events are still queued; they are dispatched first, and then
        // the loop tries again.
        if (wl_display_prepare_read(display) != 0) {
            ok = wl_display_dispatch_pending(display) >= 0;
            continue;
        }
        // EAGAIN means the socket buffer is full; the read can still go ahead, and the rest is
        // flushed on the next pass.
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        // The timeout applies to each wait, not to the whole round trip; a timeout or a poll error
        // cancels the prepared read, as libwayland requires.
        if (poll(&fd, 1, timeout_ms) <= 0) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        ok = wl_display_read_events(display) >= 0 && wl_display_dispatch_pending(display) >= 0;
    }
    wl_callback_destroy(callback);
    return ok;
}

}  // namespace

DesktopFacts wayland_probe() {
    DesktopFacts facts;
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return facts;
    wl_display* display = wl_display_connect(name);
    if (!display) return facts;
    Probe p;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &PROBE_REGISTRY, &p);
    // The first round trip delivers the globals, so the outputs and the manager are bound before
    // watch_logical needs them.
    bool ok = roundtrip(display, PROBE_TIMEOUT_MS);
    if (ok)
        for (auto& o : p.outputs) o->watch_logical(p.xdg_manager);
    // 2: output details and the seat's keyboard; 3: its keymap.
    ok = ok && roundtrip(display, PROBE_TIMEOUT_MS) && roundtrip(display, PROBE_TIMEOUT_MS);
    // If any round trip fails, facts keep their empty defaults.
    if (ok) {
        facts.displays = wayland_displays(p.outputs);
        facts.keymap = p.seat.keymap;
    }
    // Child proxies go before the registry, and all of them go before the disconnect that frees
    // the display.
    for (auto& o : p.outputs) o->destroy();
    p.seat.destroy();
    if (p.xdg_manager) zxdg_output_manager_v1_destroy(p.xdg_manager);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return facts;
}
