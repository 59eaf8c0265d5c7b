// The X11 backend: keys, buttons, motion and scroll through XTest, display
// rectangles from XRandR monitors, and the keyboard layout from xkbcommon-x11.
//
// Two server connections: an Xlib one that posts events and answers pointer and
// monitor queries (serialised by m_lock: the loop thread, the injector's timer
// thread and the factory may call in), and an xcb one owned by the watcher thread,
// which listens for XKB new-keyboard and map notifications, compiles the server's
// new keymap and tells the injector, which rebuilds its name map and swaps it in.
#include "input/backends/backends.h"

// xcb's XKB header names a member "explicit", which C++ reserves.
#define explicit xcb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "input/simulator.h"

namespace {

// A modified tap holds the key this long so that the modifier state is seen.
constexpr useconds_t MODIFIED_TAP_HOLD_US = 1000;
// Scroll amounts are pixels; X scrolls by wheel clicks. One click per unit, with a
// ceiling so a wild amount cannot flood the server.
constexpr int MAX_SCROLL_CLICKS = 100;

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

unsigned x_button(int button) {
    return button == BM_BUTTON_LEFT ? 1u : button == BM_BUTTON_RIGHT ? 3u : 2u;
}

class X11Injector final : public Injector {
public:
    X11Injector(Display* dpy, xcb_connection_t* watch, xkb_context* ctx, std::int32_t device,
                std::shared_ptr<KeyLayout> layout, int stop_read, int stop_write,
                std::uint8_t xkb_base_event)
        : m_dpy(dpy), m_watch(watch), m_ctx(ctx), m_device(device), m_layout(std::move(layout)),
          m_stop_read(stop_read), m_stop_write(stop_write), m_xkb_base_event(xkb_base_event) {
        m_thread = std::thread([this] { watch_loop(); });
    }

    ~X11Injector() override {
        char byte = 1;
        if (write(m_stop_write, &byte, 1) < 0) { /* the thread also ends on EOF */ }
        m_thread.join();
        close(m_stop_write);
        close(m_stop_read);
        xcb_disconnect(m_watch);
        xkb_context_unref(m_ctx);
        XCloseDisplay(m_dpy);
    }

    X11Injector(const X11Injector&) = delete;
    X11Injector& operator=(const X11Injector&) = delete;

    const char* kind() const override { return "x11"; }

    void key(std::uint16_t code, bool down) override {
        std::lock_guard<std::mutex> hold(m_lock);
        XTestFakeKeyEvent(m_dpy, code, down ? True : False, CurrentTime);
        XFlush(m_dpy);
    }

    void key_tap(std::uint16_t code, unsigned modifiers) override {
        std::uint16_t mods[3];
        int n = 0;
        auto layout = this->layout();
        auto add = [&](unsigned flag, std::uint32_t keysym) {
            if (!(modifiers & flag) || !layout) return;
            if (auto mod = key_layout_code_for_keysym(*layout, keysym)) mods[n++] = *mod;
        };
        add(BM_MOD_SHIFT, XKB_KEY_Shift_L);
        add(BM_MOD_CTRL, XKB_KEY_Control_L);
        add(BM_MOD_ALT, XKB_KEY_Alt_L);
        std::lock_guard<std::mutex> hold(m_lock);
        for (int i = 0; i < n; ++i) XTestFakeKeyEvent(m_dpy, mods[i], True, CurrentTime);
        XTestFakeKeyEvent(m_dpy, code, True, CurrentTime);
        if (modifiers) {
            XFlush(m_dpy);
            usleep(MODIFIED_TAP_HOLD_US);
        }
        XTestFakeKeyEvent(m_dpy, code, False, CurrentTime);
        for (int i = n - 1; i >= 0; --i) XTestFakeKeyEvent(m_dpy, mods[i], False, CurrentTime);
        XFlush(m_dpy);
    }

    // XTest motion with a button down is a drag by itself; held needs no event type.
    void move_to(bm_point point, int /*held*/) override {
        std::lock_guard<std::mutex> hold(m_lock);
        XTestFakeMotionEvent(m_dpy, -1, point.x, point.y, CurrentTime);
        XFlush(m_dpy);
    }

    // X has no click count in its events; clients count presses that come quickly
    // one after the other. A press with count n is posted as n-1 complete clicks
    // and the press.
    void button(int button, bool down, int click_count) override {
        unsigned b = x_button(button);
        std::lock_guard<std::mutex> hold(m_lock);
        if (down) {
            for (int i = 1; i < click_count; ++i) {
                XTestFakeButtonEvent(m_dpy, b, True, CurrentTime);
                XTestFakeButtonEvent(m_dpy, b, False, CurrentTime);
            }
        }
        XTestFakeButtonEvent(m_dpy, b, down ? True : False, CurrentTime);
        XFlush(m_dpy);
    }

    void scroll(std::int32_t wheel1, std::int32_t wheel2) override {
        std::lock_guard<std::mutex> hold(m_lock);
        auto clicks = [&](std::int32_t amount, unsigned positive, unsigned negative) {
            unsigned b = amount > 0 ? positive : negative;
            std::int64_t n = amount > 0 ? std::int64_t(amount) : -std::int64_t(amount);
            if (n > MAX_SCROLL_CLICKS) n = MAX_SCROLL_CLICKS;
            for (std::int64_t i = 0; i < n; ++i) {
                XTestFakeButtonEvent(m_dpy, b, True, CurrentTime);
                XTestFakeButtonEvent(m_dpy, b, False, CurrentTime);
            }
        };
        clicks(wheel1, 4, 5);  // positive: up
        clicks(wheel2, 6, 7);  // positive: left
        XFlush(m_dpy);
    }

    bm_point pointer_location() override {
        std::lock_guard<std::mutex> hold(m_lock);
        Window root_return = 0, child = 0;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned mask = 0;
        XQueryPointer(m_dpy, DefaultRootWindow(m_dpy), &root_return, &child, &root_x, &root_y,
                      &win_x, &win_y, &mask);
        return {root_x, root_y};
    }

    std::vector<bm_rect> displays() override {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<bm_rect> out;
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(m_dpy, DefaultRootWindow(m_dpy), True, &count);
        for (int i = 0; monitors && i < count; ++i) {
            bm_rect rect{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
            if (monitors[i].primary)
                out.insert(out.begin(), rect);
            else
                out.push_back(rect);
        }
        if (monitors) XRRFreeMonitors(monitors);
        if (out.empty()) {
            int screen = DefaultScreen(m_dpy);
            out.push_back({0, 0, DisplayWidth(m_dpy, screen), DisplayHeight(m_dpy, screen)});
        }
        return out;
    }

    std::shared_ptr<KeyLayout> layout() override {
        std::lock_guard<std::mutex> hold(m_layout_lock);
        return m_layout;
    }

    void set_layout_listener(std::function<void()> listener) override {
        std::lock_guard<std::mutex> hold(m_listener_lock);
        m_listener = std::move(listener);
    }

private:
    bool is_layout_event(const xcb_generic_event_t* event) const {
        if ((event->response_type & 0x7f) != m_xkb_base_event) return false;
        // Every XKB event carries its kind in the second byte.
        std::uint8_t xkb_type = reinterpret_cast<const std::uint8_t*>(event)[1];
        return xkb_type == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkb_type == XCB_XKB_MAP_NOTIFY;
    }

    void reload_layout() {
        xkb_keymap* keymap =
            xkb_x11_keymap_new_from_device(m_ctx, m_watch, m_device, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!keymap) return;
        auto layout = key_layout_from_xkb(keymap);
        xkb_keymap_unref(keymap);
        {
            std::lock_guard<std::mutex> hold(m_layout_lock);
            m_layout = std::move(layout);
        }
        std::lock_guard<std::mutex> hold(m_listener_lock);
        if (m_listener) m_listener();
    }

    void watch_loop() {
        pollfd fds[2] = {{xcb_get_file_descriptor(m_watch), POLLIN, 0}, {m_stop_read, POLLIN, 0}};
        for (;;) {
            bool changed = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_watch)) {
                changed = changed || is_layout_event(event);
                std::free(event);
            }
            if (xcb_connection_has_error(m_watch)) return;
            // setxkbmap sends a burst of notifications; one rebuild after the burst.
            if (changed) reload_layout();
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
        }
    }

    std::mutex m_lock;  // the Xlib connection
    Display* m_dpy;
    xcb_connection_t* m_watch;  // watcher thread only, after construction
    xkb_context* m_ctx;
    std::int32_t m_device;
    std::mutex m_layout_lock;
    std::shared_ptr<KeyLayout> m_layout;
    std::mutex m_listener_lock;  // held while the listener runs
    std::function<void()> m_listener;
    int m_stop_read;
    int m_stop_write;
    const std::uint8_t m_xkb_base_event;  // first event code of the XKB extension
    std::thread m_thread;                 // started last: reads everything above
};

bool select_layout_events(xcb_connection_t* conn, std::int32_t device) {
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    const std::uint16_t nkn = XCB_XKB_NKN_DETAIL_KEYCODES;
    const std::uint16_t map_parts =
        XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
        XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
        XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = nkn;
    details.newKeyboardDetails = nkn;
    xcb_void_cookie_t cookie = xcb_xkb_select_events_aux_checked(
        conn, xcb_xkb_device_spec_t(device), events, 0, 0, map_parts, map_parts, &details);
    xcb_generic_error_t* err = xcb_request_check(conn, cookie);
    if (err) {
        std::free(err);
        return false;
    }
    return true;
}

void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

std::shared_ptr<Injector> injector_create_x11(const std::string& display, std::string* error) {
    static std::once_flag threads_once;
    std::call_once(threads_once, [] {
        XInitThreads();
        XSetErrorHandler(ignore_x_error);
    });
    std::string name = display.empty() ? (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") : display;
    if (name.empty()) {
        set_error(error, "no X display (DISPLAY is not set)");
        return nullptr;
    }
    Display* dpy = XOpenDisplay(name.c_str());
    if (!dpy) {
        set_error(error, "cannot open X display " + name);
        return nullptr;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(dpy);
        set_error(error, "X display " + name + " has no XTest extension");
        return nullptr;
    }
    xcb_connection_t* watch = xcb_connect(name.c_str(), nullptr);
    std::uint8_t xkb_base_event = 0;
    if (xcb_connection_has_error(watch) ||
        !xkb_x11_setup_xkb_extension(watch, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                     XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                     &xkb_base_event, nullptr)) {
        xcb_disconnect(watch);
        XCloseDisplay(dpy);
        set_error(error, "X display " + name + " has no usable XKB extension");
        return nullptr;
    }
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    std::int32_t device = xkb_x11_get_core_keyboard_device_id(watch);
    xkb_keymap* keymap = ctx && device >= 0
                             ? xkb_x11_keymap_new_from_device(ctx, watch, device, XKB_KEYMAP_COMPILE_NO_FLAGS)
                             : nullptr;
    int stop[2] = {-1, -1};
    if (!keymap || !select_layout_events(watch, device) || pipe(stop) != 0) {
        if (keymap) xkb_keymap_unref(keymap);
        if (ctx) xkb_context_unref(ctx);
        xcb_disconnect(watch);
        XCloseDisplay(dpy);
        set_error(error, "cannot read the keyboard layout of X display " + name);
        return nullptr;
    }
    auto layout = key_layout_from_xkb(keymap);
    xkb_keymap_unref(keymap);
    return std::make_shared<X11Injector>(dpy, watch, ctx, device, std::move(layout), stop[0],
                                         stop[1], xkb_base_event);
}

std::shared_ptr<Injector> injector_create(const std::string& spec, std::string* error,
                                          std::string* description) {
    auto describe = [&](const std::string& text) {
        if (description) *description = text;
    };
    if (spec == "none") {
        describe("none");
        return injector_create_none();
    }
    if (spec == "log" || spec.rfind("log:", 0) == 0) {
        std::string path = spec.size() > 4 ? spec.substr(4) : std::string();
        auto out = injector_create_log(path);
        if (!out) {
            set_error(error, "cannot open injector log " + path);
            return nullptr;
        }
        describe(path.empty() ? "log to standard error" : "log to " + path);
        return out;
    }
    if (spec == "x11" || spec == "auto") {
        std::string why;
        auto out = injector_create_x11("", &why);
        if (out) {
            const char* display = std::getenv("DISPLAY");
            describe(std::string("x11 on ") + (display ? display : ""));
            return out;
        }
        if (spec == "x11") {
            set_error(error, why);
            return nullptr;
        }
        std::string warning = "injector: " + why + "; no input will be injected";
        if (error)
            *error = warning;
        else
            std::fprintf(stderr, "%s\n", warning.c_str());
        describe("none");
        return injector_create_none();
    }
    set_error(error, "unknown injector \"" + spec + "\" (auto, x11, log[:FILE] or none)");
    return nullptr;
}
