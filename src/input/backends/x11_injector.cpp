// The X11 backend: keys, buttons, motion and scroll through XTest, display
// rectangles from XRandR monitors, and the keyboard layout from xkbcommon-x11.
//
// Two server connections: an Xlib one that posts events and answers pointer and
// monitor queries (serialised by m_lock: the loop thread, the injector's timer
// thread and the watcher thread call in), and an xcb one owned by the watcher
// thread, which listens for XKB new-keyboard and map notifications, compiles the
// server's new keymap and tells the injector, which rebuilds its name map and swaps
// it in.
//
// The display may go away under a running daemon (logout, a restarted X server).
// Xlib's default I/O error handling then ends the process; here the Xlib
// connection's exit handler only marks it lost and wakes the watcher, which also
// sees its own connection fail. The watcher (connection_watch.h) closes both
// connections, says so in one line, and every call injects nothing until it has
// connected again; one line when the display is back. Its lines name the display
// as "X display NAME".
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

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "input/backends/backend_base.h"
#include "input/backends/connection_watch.h"
#include "input/simulator.h"

namespace {

// Scroll amounts are pixels; X scrolls by wheel clicks: one click per unit, at most
// MAX_SCROLL_CLICKS.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}
// Xlib's default prints two lines per lost connection; the injector prints its own.
int quiet_io_error(Display*) {
    return 0;
}
// What libX11 (1.8) does when an I/O exit handler returns instead of exiting, and
// what the handlers here rely on:
// - the thread that met the failure keeps the display's user lock, so another
//   thread's next call on the connection (XCloseDisplay included) would wait for
//   ever; the handler gives the lock back (XUnlockDisplay).
// - the request buffer is gone: a further request overruns it and crashes. So no
//   request follows a failure (the injector checks m_xlib_lost before each one);
//   only XCloseDisplay, which then frees the connection.
//
// The handler of a connection that no injector owns (yet, or any more).
void ignore_io_exit(Display* dpy, void*) {
    XUnlockDisplay(dpy);
}

unsigned x_button(int button) {
    return button == BM_BUTTON_LEFT ? 1u : button == BM_BUTTON_RIGHT ? 3u : 2u;
}

bool select_layout_events(xcb_connection_t* conn, std::int32_t device) {
    const std::uint16_t events =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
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

// The two connections to one X server and what was read through them.
struct XConnection {
    Display* dpy = nullptr;             // Xlib: posts events, answers queries
    xcb_connection_t* watch = nullptr;  // xcb: layout notifications
    std::int32_t device = -1;           // the core keyboard's XKB device id
    std::uint8_t xkb_base_event = 0;    // first event code of the XKB extension
    std::shared_ptr<KeyLayout> layout;  // the server's keymap at connection time

    void close() {
        if (watch) xcb_disconnect(watch);
        if (dpy) XCloseDisplay(dpy);
        watch = nullptr;
        dpy = nullptr;
    }
};

// Opens both connections to display name and reads its keymap. false (why in
// *error, everything closed) when the display cannot be opened or lacks XTest or
// XKB.
bool x_connect(const std::string& name, xkb_context* ctx, XConnection* out, std::string* error) {
    XConnection c;
    c.dpy = XOpenDisplay(name.c_str());
    if (!c.dpy) {
        set_error(error, "cannot open X display " + name);
        return false;
    }
    XSetIOErrorExitHandler(c.dpy, ignore_io_exit, nullptr);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(c.dpy, &event_base, &error_base, &major, &minor)) {
        c.close();
        set_error(error, "X display " + name + " has no XTest extension");
        return false;
    }
    c.watch = xcb_connect(name.c_str(), nullptr);
    if (xcb_connection_has_error(c.watch) ||
        !xkb_x11_setup_xkb_extension(
            c.watch, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &c.xkb_base_event, nullptr)) {
        c.close();
        set_error(error, "X display " + name + " has no usable XKB extension");
        return false;
    }
    c.device = xkb_x11_get_core_keyboard_device_id(c.watch);
    xkb_keymap* keymap = c.device >= 0 ? xkb_x11_keymap_new_from_device(ctx, c.watch, c.device,
                                                                        XKB_KEYMAP_COMPILE_NO_FLAGS)
                                       : nullptr;
    if (!keymap || !select_layout_events(c.watch, c.device)) {
        if (keymap) xkb_keymap_unref(keymap);
        c.close();
        set_error(error, "cannot read the keyboard layout of X display " + name);
        return false;
    }
    c.layout = key_layout_from_xkb(keymap);
    xkb_keymap_unref(keymap);
    *out = c;
    return true;
}

class X11Injector final : public LayoutBackend {
  public:
    // Takes ownership of ctx, the connection and the watch.
    X11Injector(std::string name, xkb_context* ctx, const XConnection& conn,
                std::unique_ptr<ConnectionWatch> watch)
        : m_name(std::move(name)),
          m_ctx(ctx),
          m_dpy(conn.dpy),
          m_watch(conn.watch),
          m_device(conn.device),
          m_xkb_base_event(conn.xkb_base_event),
          m_watcher(std::move(watch)) {
        XSetIOErrorExitHandler(m_dpy, &X11Injector::on_xlib_lost, this);
        replace_layout(conn.layout);
        m_watcher->start({[this] { return watch_connected(); }, [this] { drop_connection(); },
                          [this] { return reconnect(); }});
    }

    ~X11Injector() override {
        m_watcher->stop();
        if (m_dpy) XSetIOErrorExitHandler(m_dpy, ignore_io_exit, nullptr);
        XConnection{m_dpy, m_watch}.close();
        xkb_context_unref(m_ctx);
    }

    const char* kind() const override { return "x11"; }

    void key(std::uint16_t code, bool down) override {
        std::lock_guard<std::mutex> hold(m_lock);
        fake_key(code, down);
        flush();
    }

    void key_tap(std::uint16_t code, unsigned modifiers) override {
        const ModifierTap tap(layout().get(), code, modifiers);
        std::lock_guard<std::mutex> hold(m_lock);
        tap.post([this](std::uint16_t key, bool down) { fake_key(key, down); },
                 [this] { flush(); });
        flush();
    }

    // XTest motion with a button down is a drag by itself; held needs no event type.
    void move_to(bm_point point, int /*held*/) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_xlib_lost.load()) return;
        XTestFakeMotionEvent(m_dpy, -1, point.x, point.y, CurrentTime);
        flush();
    }

    void button(int button, bool down, int click_count) override {
        unsigned b = x_button(button);
        std::lock_guard<std::mutex> hold(m_lock);
        post_button(down, click_count, [&](bool press) { fake_button(b, press); });
        flush();
    }

    void scroll(std::int32_t wheel1, std::int32_t wheel2) override {
        std::lock_guard<std::mutex> hold(m_lock);
        auto clicks = [&](std::int32_t amount, unsigned positive, unsigned negative) {
            std::int32_t n = wheel_clicks(amount);
            unsigned b = n > 0 ? positive : negative;
            for (std::int32_t i = 0; i < (n > 0 ? n : -n); ++i) {
                fake_button(b, true);
                fake_button(b, false);
            }
        };
        clicks(wheel1, 4, 5);  // positive: up
        clicks(wheel2, 6, 7);  // positive: left
        flush();
    }

    // While the display is gone: (0, 0) and no display, so a move is not clamped
    // (and not posted either).
    bm_point pointer_location() override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_xlib_lost.load()) return {};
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
        if (m_xlib_lost.load()) return out;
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
        if (out.empty() && !m_xlib_lost.load()) {
            int screen = DefaultScreen(m_dpy);
            out.push_back({0, 0, DisplayWidth(m_dpy, screen), DisplayHeight(m_dpy, screen)});
        }
        return out;
    }

  private:
    // Requests, with m_lock held: each one only while the connection works (see
    // ignore_io_exit). A failure inside one sets m_xlib_lost for the next.
    void fake_key(unsigned code, bool down) {
        if (!m_xlib_lost.load()) XTestFakeKeyEvent(m_dpy, code, down ? True : False, CurrentTime);
    }
    void fake_button(unsigned button, bool down) {
        if (!m_xlib_lost.load())
            XTestFakeButtonEvent(m_dpy, button, down ? True : False, CurrentTime);
    }
    void flush() {
        if (!m_xlib_lost.load()) XFlush(m_dpy);
    }

    // Xlib's I/O exit handler for the current connection: runs inside the failing
    // call, on whichever thread made it, with m_lock held by that thread.
    static void on_xlib_lost(Display* dpy, void* userdata) {
        auto* self = static_cast<X11Injector*>(userdata);
        self->m_xlib_lost.store(true);
        self->m_watcher->wake_lost();
        XUnlockDisplay(dpy);
    }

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
        set_layout(std::move(layout));
    }

    using WatchEnd = ConnectionWatch::End;

    // Follows the layout until either connection fails or the injector goes away.
    WatchEnd watch_connected() {
        pollfd fds[2] = {{xcb_get_file_descriptor(m_watch), POLLIN, 0},
                         {m_watcher->wake_fd(), POLLIN, 0}};
        for (;;) {
            bool changed = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_watch)) {
                changed = changed || is_layout_event(event);
                std::free(event);
            }
            if (xcb_connection_has_error(m_watch) || m_xlib_lost.load()) return WatchEnd::Lost;
            // setxkbmap sends a burst of notifications; one rebuild after the burst.
            if (changed) reload_layout();
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) {
                bool xlib_lost = false;
                if (!m_watcher->drain(&xlib_lost)) return WatchEnd::Stop;
                // A stale byte of a connection closed earlier is told apart by the flag.
                if (xlib_lost && m_xlib_lost.load()) return WatchEnd::Lost;
            }
        }
    }

    // Closes both connections of a lost display; calls inject nothing from now on.
    void drop_connection() {
        std::lock_guard<std::mutex> hold(m_lock);
        session_ended();
        m_xlib_lost.store(true);
        // XCloseDisplay may be the call that finds the connection broken.
        XSetIOErrorExitHandler(m_dpy, ignore_io_exit, nullptr);
        XConnection{m_dpy, m_watch}.close();
        m_dpy = nullptr;
        m_watch = nullptr;
    }

    // Opens the display again; false while it is not back.
    bool reconnect() {
        XConnection conn;
        if (!x_connect(m_name, m_ctx, &conn, nullptr)) return false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_dpy = conn.dpy;
            m_watch = conn.watch;
            m_device = conn.device;
            m_xkb_base_event = conn.xkb_base_event;
            XSetIOErrorExitHandler(m_dpy, &X11Injector::on_xlib_lost, this);
            m_xlib_lost.store(false);
        }
        // The new server's keymap may differ from the one the name map was built on.
        set_layout(std::move(conn.layout));
        // Only now: what was pressed while the connection was being made stays out.
        session_began();
        return true;
    }

    const std::string m_name;  // the display, as opened (":0")
    xkb_context* const m_ctx;
    std::mutex m_lock;  // the Xlib connection, and m_dpy itself
    Display* m_dpy;     // nullptr while the display is gone
    // m_dpy failed or is gone: no request may be made on it. Set inside a failing
    // call (with m_lock held) or by the watcher; cleared on reconnection.
    std::atomic<bool> m_xlib_lost{false};
    // The watcher thread's, after construction:
    xcb_connection_t* m_watch;  // nullptr while the display is gone
    std::int32_t m_device;
    std::uint8_t m_xkb_base_event;  // first event code of the XKB extension
    // Its thread starts last and reads everything above; Xlib's exit handler wakes it.
    std::unique_ptr<ConnectionWatch> m_watcher;
};

}  // namespace

std::shared_ptr<Injector> injector_create_x11(const std::string& display, std::string* error) {
    static std::once_flag threads_once;
    std::call_once(threads_once, [] {
        XInitThreads();
        XSetErrorHandler(ignore_x_error);
        XSetIOErrorHandler(quiet_io_error);
    });
    std::string name =
        display.empty() ? (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") : display;
    if (name.empty()) {
        set_error(error, "no X display (DISPLAY is not set)");
        return nullptr;
    }
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!ctx) {
        set_error(error, "cannot read the keyboard layout of X display " + name);
        return nullptr;
    }
    XConnection conn;
    if (!x_connect(name, ctx, &conn, error)) {
        xkb_context_unref(ctx);
        return nullptr;
    }
    auto watch = ConnectionWatch::make("X display " + name);
    if (!watch) {
        conn.close();
        xkb_context_unref(ctx);
        set_error(error, "cannot start watching X display " + name);
        return nullptr;
    }
    return std::make_shared<X11Injector>(name, ctx, conn, std::move(watch));
}
