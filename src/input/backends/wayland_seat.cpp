/*
 * Learns the compositor's keymap through a seat. Once the seat reports a keyboard capability, one
 * wl_keyboard is requested. The keymap handler maps the file the compositor sends, copies the XKB
 * text into keymap and sets keymap_arrived. Every other keyboard and seat event is ignored. bind
 * takes the first seat only, and destroy releases the keyboard and then the seat and resets the
 * object.
 */
#include "input/backends/wayland_seat.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Highest wl_seat version whose events the listener handles.
constexpr std::uint32_t SEAT_VERSION = 5;

void keyboard_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                     std::uint32_t size) {
    auto* s = static_cast<WaylandSeat*>(data);
    // Other formats and zero sizes are skipped, but the descriptor is still closed below.
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            // The text is NUL-terminated within size.
            s->keymap.assign(static_cast<const char*>(text),
                             strnlen(static_cast<const char*>(text), size));
            s->keymap_arrived = true;
            munmap(text, size);
        }
    }
    // The descriptor belongs to the client once it is received, so it is closed on every path,
    // including when the mapping fails.
    close(fd);
}
void keyboard_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void keyboard_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void keyboard_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
}
void keyboard_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                        std::uint32_t, std::uint32_t) {}
void keyboard_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener KEYBOARD_LISTENER = {keyboard_keymap,    keyboard_enter,
                                                keyboard_leave,     keyboard_key,
                                                keyboard_modifiers, keyboard_repeat};

void seat_capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    auto* s = static_cast<WaylandSeat*>(data);
    // Asking for a keyboard the seat never had is a protocol error on wlroots.
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !s->keyboard) {
        s->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(s->keyboard, &KEYBOARD_LISTENER, s);
    }
}
void seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener SEAT_LISTENER = {seat_capabilities, seat_name};

}  // namespace

void WaylandSeat::bind(wl_registry* registry, std::uint32_t name, std::uint32_t version) {
    // Later seat globals are ignored, so only one seat's keyboard supplies the keymap.
    if (seat) return;
    seat = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, SEAT_VERSION)));
    wl_seat_add_listener(seat, &SEAT_LISTENER, this);
}

void WaylandSeat::destroy() {
    // The keyboard is released before the seat it was obtained from.
    if (keyboard) wl_keyboard_destroy(keyboard);
    if (seat) wl_seat_destroy(seat);
    *this = WaylandSeat{};
}
