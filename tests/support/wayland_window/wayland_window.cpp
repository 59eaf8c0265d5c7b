// bm_wayland_window SOCKET: a Wayland client for injection tests. It opens one
// fullscreen xdg-shell window on the compositor at SOCKET and prints what its
// window receives, one line per event on standard output, flushed at once:
//
//   configured W H                 the window is mapped at W x H
//   keyboard                       the window has the keyboard focus
//   key CODE press|release CP MODS an XKB keycode; CP the code point its key gives
//                                  at level 1 (0: none); MODS "-" or the active
//                                  modifiers among shift,ctrl,alt joined by ','.
//                                  Keys already down at keyboard focus (the first
//                                  key of a new keyboard may come that way) are
//                                  printed as presses.
//   motion X Y HELD                the pointer at (X, Y) in the window (whole
//                                  pixels); HELD the evdev codes of the buttons
//                                  held, ',' joined, or "-"
//   button CODE press|release      an evdev button code
//   axis AXIS VALUE                scroll by VALUE (continuous), axes as below
//   wheel AXIS STEPS               discrete scroll: axis 0 vertical (positive down),
//                                  1 horizontal (positive right)
//
// With --stamp after SOCKET each line ends in " @NS": CLOCK_MONOTONIC in
// nanoseconds when the window received the event (the input-lag benchmark).
//
// It ends when the compositor goes away or on SIGTERM.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "xdg-shell-client-protocol.h"

namespace {

// Holds all the state the listener callbacks share through their data pointer; main owns the
// single instance.
struct Window {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_pointer* pointer = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xsurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_buffer* buffer = nullptr;
    // Written by top_configure and read by surface_configure and make_buffer.
    int width = 0, height = 0;  // from the toplevel's configure
    bool configured = false;
    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;
    // Replaced together with keymap in kb_keymap; both are null until a usable keymap arrives.
    xkb_state* state = nullptr;
    // Buttons in press order, each at most once.
    std::vector<std::uint32_t> held;  // buttons held
};

bool g_stamp = false;  // --stamp

// The line is built whole and flushed at once, so a reader sees every event as it happens. The
// stamp is read when say runs: 2 s and 5 ns, for example, give " @2000000005".
void say(const std::string& line) {
    std::string text = line;
    if (g_stamp) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        text += " @" + std::to_string(std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
    }
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Effective modifiers combine depressed, latched and locked ones, in the fixed order shift, ctrl,
// alt: shift and alt give "shift,alt". With no state yet, the result is "-".
std::string mods(const Window& w) {
    std::string out;
    if (!w.state) return "-";
    auto add = [&](const char* name, const char* word) {
        if (xkb_state_mod_name_is_active(w.state, name, XKB_STATE_MODS_EFFECTIVE) > 0)
            out += (out.empty() ? "" : ",") + std::string(word);
    };
    add(XKB_MOD_NAME_SHIFT, "shift");
    add(XKB_MOD_NAME_CTRL, "ctrl");
    add(XKB_MOD_NAME_ALT, "alt");
    return out.empty() ? "-" : out;
}

// Layout 0 at level 0, whatever modifiers are active. A keysym with no Unicode value, or a key
// with no symbols, gives 0.
std::uint32_t code_point(const Window& w, std::uint32_t code) {
    if (!w.keymap) return 0;
    const xkb_keysym_t* syms = nullptr;
    int n = xkb_keymap_key_get_syms_by_level(w.keymap, code, 0, 0, &syms);
    return n > 0 ? xkb_keysym_to_utf32(syms[0]) : 0;
}

void key_line(const Window& w, std::uint32_t code, bool press) {
    say("key " + std::to_string(code) + (press ? " press " : " release ") +
        std::to_string(code_point(w, code)) + " " + mods(w));
}

// -- Keyboard.
void kb_keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto* w = static_cast<Window*>(data);
    // Any other keymap format leaves no keymap, so code points print as 0 and modifiers as "-".
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        // strnlen caps the length at size in case the text ends in a NUL or lacks one.
        void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            xkb_keymap* keymap =
                xkb_keymap_new_from_buffer(w->xkb, static_cast<const char*>(text),
                                           strnlen(static_cast<const char*>(text), size),
                                           XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
            munmap(text, size);
            // When compilation fails, the previous keymap and state stay in use.
            if (keymap) {
                if (w->state) xkb_state_unref(w->state);
                if (w->keymap) xkb_keymap_unref(w->keymap);
                w->keymap = keymap;
                w->state = xkb_state_new(keymap);
            }
        }
    }
    // The fd is closed on every path, whether or not it was mapped.
    close(fd);
}
void kb_enter(void* data, wl_keyboard*, uint32_t, wl_surface*, wl_array* keys) {
    auto* w = static_cast<Window*>(data);
    say("keyboard");
    // The array holds evdev key codes; adding 8 turns each into an XKB keycode, as in kb_key. The
    // count is the byte size divided by 4.
    const auto* key = static_cast<const uint32_t*>(keys->data);
    for (std::size_t i = 0; i < keys->size / sizeof(uint32_t); ++i) key_line(*w, key[i] + 8, true);
}
void kb_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {
    say("keyboard-leave");
}
void kb_key(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
    // Any state other than pressed is printed as a release.
    key_line(*static_cast<Window*>(data), key + 8, state == WL_KEYBOARD_KEY_STATE_PRESSED);
}
void kb_modifiers(void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched,
                  uint32_t locked, uint32_t group) {
    auto* w = static_cast<Window*>(data);
    // Keeps mods() current for the key lines that follow; group is passed as the locked layout.
    if (w->state) xkb_state_update_mask(w->state, depressed, latched, locked, 0, 0, group);
}
void kb_repeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener KEYBOARD = {kb_keymap, kb_enter,     kb_leave,
                                       kb_key,    kb_modifiers, kb_repeat};

// -- Pointer.
void motion_line(const Window& w, wl_fixed_t x, wl_fixed_t y) {
    // floor rounds toward minus infinity, so 10.75 prints as 10 and -0.5 as -1.
    std::string held;
    for (auto b : w.held) held += (held.empty() ? "" : ",") + std::to_string(b);
    say("motion " + std::to_string(int(std::floor(wl_fixed_to_double(x)))) + " " +
        std::to_string(int(std::floor(wl_fixed_to_double(y)))) + " " + (held.empty() ? "-" : held));
}
void ptr_enter(void* data, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
    // Entering also prints a motion line, so the position is known from the first moment.
    motion_line(*static_cast<Window*>(data), x, y);
}
void ptr_leave(void*, wl_pointer*, uint32_t, wl_surface*) {
    say("pointer-leave");
}
void ptr_motion(void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
    motion_line(*static_cast<Window*>(data), x, y);
}
void ptr_button(void* data, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
    auto* w = static_cast<Window*>(data);
    bool press = state == WL_POINTER_BUTTON_STATE_PRESSED;
    // Erasing before pushing keeps each button once. A press moves the button to the end, so with
    // [272] held, pressing 273 gives [272,273]; a release removes it.
    w->held.erase(std::remove(w->held.begin(), w->held.end(), button), w->held.end());
    if (press) w->held.push_back(button);
    say("button " + std::to_string(button) + (press ? " press" : " release"));
}
void ptr_axis(void*, wl_pointer*, uint32_t, uint32_t axis, wl_fixed_t value) {
    char text[64];
    // Two decimals, for example "axis 0 10.00".
    std::snprintf(text, sizeof text, "axis %u %.2f", axis, wl_fixed_to_double(value));
    say(text);
}
void ptr_frame(void*, wl_pointer*) {}
void ptr_axis_source(void*, wl_pointer*, uint32_t) {}
void ptr_axis_stop(void*, wl_pointer*, uint32_t, uint32_t) {}
// Only sent when the seat is bound at version 5 or above (see global).
void ptr_axis_discrete(void*, wl_pointer*, uint32_t axis, int32_t steps) {
    say("wheel " + std::to_string(axis) + " " + std::to_string(steps));
}
// The slots follow the version 5 pointer listener's order; the events of later versions are never
// sent, because the seat is bound at version 5 at most.
const wl_pointer_listener POINTER = {ptr_enter,       ptr_leave,     ptr_motion,
                                     ptr_button,      ptr_axis,      ptr_frame,
                                     ptr_axis_source, ptr_axis_stop, ptr_axis_discrete};

// -- Seat: the devices appear when the injector makes its virtual ones.
void seat_caps(void* data, wl_seat* seat, uint32_t caps) {
    // Each device is created once. Later capability events do not duplicate it, and a lost
    // capability does not release it.
    auto* w = static_cast<Window*>(data);
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !w->keyboard) {
        w->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(w->keyboard, &KEYBOARD, w);
    }
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !w->pointer) {
        w->pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(w->pointer, &POINTER, w);
    }
}
void seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener SEAT = {seat_caps, seat_name};

void wm_ping(void*, xdg_wm_base* base, uint32_t serial) {
    // An unanswered ping lets the compositor treat the client as unresponsive.
    xdg_wm_base_pong(base, serial);
}
const xdg_wm_base_listener WM_BASE = {wm_ping};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
            uint32_t version) {
    auto* w = static_cast<Window*>(data);
    if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
        w->compositor = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
        w->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        w->wm_base =
            static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(w->wm_base, &WM_BASE, w);
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !w->seat) {
        // 5: discrete axis events.
        w->seat = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
        wl_seat_add_listener(w->seat, &SEAT, w);
    }
}
void global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener REGISTRY = {global, global_remove};

// -- The window: a grey buffer of the configured size.
wl_buffer* make_buffer(Window* w) {
    // XRGB8888 takes 4 bytes a pixel, so 1024x768 gives a stride of 4096 and a size of 3145728
    // bytes.
    int stride = w->width * 4;
    std::size_t size = std::size_t(stride) * std::size_t(w->height);
    int fd = memfd_create("bm-window", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) return nullptr;
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels != MAP_FAILED) {
        // Every byte is set to 0x80, so the window is mid-grey.
        std::memset(pixels, 0x80, size);
        munmap(pixels, size);
    }
    wl_shm_pool* pool = wl_shm_create_pool(w->shm, fd, int32_t(size));
    wl_buffer* buffer =
        wl_shm_pool_create_buffer(pool, 0, w->width, w->height, stride, WL_SHM_FORMAT_XRGB8888);
    // The pool can go as soon as the buffer exists; the buffer keeps its memory.
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

void top_configure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
    auto* w = static_cast<Window*>(data);
    // A zero size leaves the choice to the client, and the last size is kept.
    if (width > 0 && height > 0) {
        w->width = width;
        w->height = height;
    }
}
void top_close(void*, xdg_toplevel*) {}
const xdg_toplevel_listener TOPLEVEL = {top_configure, top_close};

void surface_configure(void* data, xdg_surface* xs, uint32_t serial) {
    auto* w = static_cast<Window*>(data);
    xdg_surface_ack_configure(xs, serial);
    // Falls back to 640x480 when no size has come.
    if (w->width <= 0 || w->height <= 0) {
        w->width = 640;
        w->height = 480;
    }
    // Each configure gets a fresh buffer of the current size, replacing the old one.
    if (w->buffer) wl_buffer_destroy(w->buffer);
    w->buffer = make_buffer(w);
    wl_surface_attach(w->surface, w->buffer, 0, 0);
    wl_surface_damage(w->surface, 0, 0, w->width, w->height);
    wl_surface_commit(w->surface);
    // Printed only after the commit, so a test that reads this line knows the buffer was sent.
    say("configured " + std::to_string(w->width) + " " + std::to_string(w->height));
}
const xdg_surface_listener XSURFACE = {surface_configure};

}  // namespace

int main(int argc, char** argv) {
    // The second argument, when given, must be exactly --stamp; anything else exits with 2.
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "--stamp") == 0)) {
        std::fputs("usage: bm_wayland_window SOCKET [--stamp]\n", stderr);
        return 2;
    }
    g_stamp = argc == 3;
    Window w;
    w.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    w.display = wl_display_connect(argv[1]);
    if (!w.display) {
        std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(w.display);
    wl_registry_add_listener(registry, &REGISTRY, &w);
    wl_display_roundtrip(w.display);
    // All four globals must have arrived after the one roundtrip.
    if (!w.compositor || !w.shm || !w.wm_base || !w.seat) {
        std::fputs("the compositor lacks a global this window needs\n", stderr);
        return 1;
    }
    w.surface = wl_compositor_create_surface(w.compositor);
    w.xsurface = xdg_wm_base_get_xdg_surface(w.wm_base, w.surface);
    xdg_surface_add_listener(w.xsurface, &XSURFACE, &w);
    w.toplevel = xdg_surface_get_toplevel(w.xsurface);
    xdg_toplevel_add_listener(w.toplevel, &TOPLEVEL, &w);
    xdg_toplevel_set_title(w.toplevel, "bm-wayland-window");
    // A null output leaves the choice of output to the compositor.
    xdg_toplevel_set_fullscreen(w.toplevel, nullptr);
    // The first commit has no buffer and asks for the first configure; buffers are attached only
    // in surface_configure.
    wl_surface_commit(w.surface);
    // Returns 0 when dispatch fails, for example because the compositor is gone.
    while (wl_display_dispatch(w.display) >= 0) {
    }
    return 0;
}
