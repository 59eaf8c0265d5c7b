// The Wayland backend for the wlroots compositors: keys through a virtual keyboard
// (zwp_virtual_keyboard_v1) and motion, buttons and scroll through a virtual
// pointer (zwlr_virtual_pointer_v1), both tied to the compositor's first seat.
// GNOME and KDE offer neither protocol; there this backend cannot be opened.
//
// Keys: the virtual keyboard interprets key codes against a keymap that the client
// uploads (an XKB text in a memfd). The keymap is the user's layout: the one the
// compositor hands to its clients on wl_keyboard when the seat has a keyboard, else
// the one xkbcommon compiles from the XKB_DEFAULT_* variables (what a wlroots
// compositor itself starts with). Key names resolve on that keymap exactly as on
// an X server's (X keycodes = evdev codes + 8). A new keymap from the compositor
// (the user switched layouts) is uploaded in turn and rebuilds the name map. The
// compositor does not derive modifiers from the virtual keyboard's keys: an
// xkb_state here follows them and the modifiers request goes out after each key
// that changed them.
//
// Pointer: Wayland never tells a client where the pointer is, so the backend keeps
// the point it last moved to (the middle of the main output until the first move)
// and moves by absolute motion within the extents of the union of the outputs, so
// that the target-point rules apply to that union. A real mouse moved meanwhile
// is not seen: the next move starts from the kept point.
//
// Outputs come from xdg-output (logical position and size) or, without it, from
// wl_output's position, mode and scale. The main display is the first output
// announced.
//
// Threads: the loop thread and the injector's timer thread send requests; a
// watcher thread reads the compositor's events (keymaps, outputs) and notices a
// lost connection. m_lock serialises both over the one connection. When the
// compositor goes away (logout, a crash) the watcher (connection_watch.h) drops
// the connection, says so in one line, and every call injects nothing until it has
// connected again; one line when one is back. Its lines name the compositor as
// "Wayland compositor NAME".
#include "input/backends/backends.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "input/backends/backend_base.h"
#include "input/backends/connection_watch.h"
#include "input/backends/wayland_output.h"
#include "input/backends/wayland_seat.h"
#include "input/simulator.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace {

// Scroll amounts are wheel clicks, as with X11 (see backend_base.h).
// Highest versions whose events the listeners below handle.
constexpr std::uint32_t XDG_OUTPUT_VERSION = 2;
constexpr std::uint32_t VIRTUAL_POINTER_VERSION = 2;  // 2: axis_discrete

void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

std::uint32_t now_ms() {
    using namespace std::chrono;
    return std::uint32_t(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The name as given, or the WAYLAND_DISPLAY it defaults to ("" when unset).
std::string display_name(const std::string& name) {
    if (!name.empty()) return name;
    const char* env = std::getenv("WAYLAND_DISPLAY");
    return env ? env : "";
}

// ---- One connection to a compositor and what it announced.

using Output = WaylandOutput;

struct WlConnection {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    WaylandSeat seat;  // and the compositor's keymap
    zwp_virtual_keyboard_manager_v1* keyboard_manager = nullptr;
    zwlr_virtual_pointer_manager_v1* pointer_manager = nullptr;
    std::uint32_t pointer_manager_version = 0;
    zxdg_output_manager_v1* xdg_output_manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    std::vector<std::unique_ptr<Output>> outputs;  // in announcement order

    void close() {
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
        for (auto& out : outputs) out->destroy();
        outputs.clear();
        seat.destroy();
        if (keyboard_manager) zwp_virtual_keyboard_manager_v1_destroy(keyboard_manager);
        if (pointer_manager) zwlr_virtual_pointer_manager_v1_destroy(pointer_manager);
        if (xdg_output_manager) zxdg_output_manager_v1_destroy(xdg_output_manager);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
        *this = WlConnection{};
    }

    std::vector<bm_rect> displays() const { return wayland_displays(outputs); }
};

// -- Listeners. Their data is the WlConnection, which lives at a fixed address for
// as long as its proxies.

void registry_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* c = static_cast<WlConnection*>(data);
    auto bind = [&](const wl_interface* iface, std::uint32_t highest) {
        return wl_registry_bind(registry, name, iface, std::min(version, highest));
    };
    if (std::strcmp(interface, wl_seat_interface.name) == 0) {
        c->seat.bind(registry, name, version);
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        c->keyboard_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
        c->pointer_manager_version = std::min(version, VIRTUAL_POINTER_VERSION);
        c->pointer_manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            bind(&zwlr_virtual_pointer_manager_v1_interface, VIRTUAL_POINTER_VERSION));
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
        c->xdg_output_manager = static_cast<zxdg_output_manager_v1*>(
            bind(&zxdg_output_manager_v1_interface, XDG_OUTPUT_VERSION));
        for (auto& out : c->outputs) out->watch_logical(c->xdg_output_manager);
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
        auto out = std::make_unique<Output>();
        out->bind(registry, name, version);
        out->watch_logical(c->xdg_output_manager);
        c->outputs.push_back(std::move(out));
    }
}
void registry_global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto* c = static_cast<WlConnection*>(data);
    for (auto it = c->outputs.begin(); it != c->outputs.end(); ++it) {
        if ((*it)->global != name) continue;
        (*it)->destroy();
        c->outputs.erase(it);
        return;
    }
}
const wl_registry_listener REGISTRY_LISTENER = {registry_global, registry_global_remove};

// Connects to compositor name and binds what the backend needs; the virtual
// devices are made later, once the keymap is chosen. false (why in *error,
// everything closed) when there is no compositor or it lacks either protocol.
bool wl_connect(const std::string& name, WlConnection* c, std::string* error) {
    c->display = wl_display_connect(name.c_str());
    if (!c->display) {
        set_error(error, "cannot connect to Wayland compositor " + name);
        return false;
    }
    c->registry = wl_display_get_registry(c->display);
    wl_registry_add_listener(c->registry, &REGISTRY_LISTENER, c);
    // 1: the globals; 2: seat capabilities and output details; 3: the keymap of the
    // keyboard asked for in 2.
    for (int i = 0; i < 3; ++i) {
        if (wl_display_roundtrip(c->display) < 0) {
            c->close();
            set_error(error, "Wayland compositor " + name + " closed the connection");
            return false;
        }
    }
    const char* missing = !c->keyboard_manager  ? zwp_virtual_keyboard_manager_v1_interface.name
                          : !c->pointer_manager ? zwlr_virtual_pointer_manager_v1_interface.name
                          : !c->seat.seat       ? wl_seat_interface.name
                                                : nullptr;
    if (missing) {
        c->close();
        set_error(error, "Wayland compositor " + name + " does not offer " + missing +
                             " (wlroots compositors do; GNOME and KDE do not)");
        return false;
    }
    return true;
}

// The keymap of a memfd for the virtual keyboard's keymap request; -1 on failure.
int keymap_fd(const std::string& text) {
    int fd = memfd_create("bm-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    const char* p = text.c_str();
    std::size_t left = text.size() + 1;  // with its NUL, as the compositor expects
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        p += n;
        left -= std::size_t(n);
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// A compiled keymap with its text (as xkbcommon writes it) and a state over it.
struct Keymap {
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    std::string text;

    Keymap() = default;
    Keymap(Keymap&& o) noexcept { swap(o); }
    Keymap& operator=(Keymap&& o) noexcept {
        swap(o);
        return *this;
    }
    ~Keymap() {
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
    }
    void swap(Keymap& o) {
        std::swap(keymap, o.keymap);
        std::swap(state, o.state);
        text.swap(o.text);
    }
    explicit operator bool() const { return keymap && state; }

    // From XKB text (the compositor's); from the XKB_DEFAULT_* names when empty.
    static Keymap compile(xkb_context* ctx, const std::string& source) {
        Keymap k;
        k.keymap = source.empty()
                       ? xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS)
                       : xkb_keymap_new_from_string(ctx, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!k.keymap) return k;
        k.state = xkb_state_new(k.keymap);
        char* text = xkb_keymap_get_as_string(k.keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        if (text) {
            k.text = text;
            std::free(text);
        }
        return k;
    }
};

// Uploads keymap to the virtual keyboard of c; false when the memfd failed.
bool upload(WlConnection* c, const Keymap& keymap) {
    int fd = keymap_fd(keymap.text);
    if (fd < 0) return false;
    zwp_virtual_keyboard_v1_keymap(c->keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   std::uint32_t(keymap.text.size() + 1));
    close(fd);
    return true;
}

// Makes the virtual keyboard (with keymap uploaded) and pointer on c's seat and
// waits for the compositor's answer: false when it refused them.
bool make_devices(WlConnection* c, const Keymap& keymap) {
    c->keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c->keyboard_manager, c->seat.seat);
    c->pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(c->pointer_manager, c->seat.seat);
    if (!upload(c, keymap)) return false;
    return wl_display_roundtrip(c->display) >= 0;
}

class WaylandInjector final : public LayoutBackend {
  public:
    // Takes ownership of ctx, the connection (its virtual devices made), the keymap
    // and the watch.
    WaylandInjector(std::string name, xkb_context* ctx, std::unique_ptr<WlConnection> conn,
                    Keymap keymap, std::unique_ptr<ConnectionWatch> watch)
        : m_name(std::move(name)),
          m_ctx(ctx),
          m_conn(std::move(conn)),
          m_keymap(std::move(keymap)),
          m_watcher(std::move(watch)) {
        replace_layout(key_layout_from_xkb(m_keymap.keymap));
        m_pointer = displays_centre(m_conn->displays());
        m_watcher->start({[this] { return watch_connected(); }, [this] { drop_connection(); },
                          [this] { return reconnect(); }});
    }

    ~WaylandInjector() override {
        m_watcher->stop();
        if (m_conn) m_conn->close();
        m_keymap = Keymap{};
        xkb_context_unref(m_ctx);
    }

    const char* kind() const override { return "wayland"; }

    void key(std::uint16_t code, bool down) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!usable()) return;
        send_key(code, down);
        flush();
    }

    void key_tap(std::uint16_t code, unsigned modifiers) override {
        const ModifierTap tap(layout().get(), code, modifiers);
        std::lock_guard<std::mutex> hold(m_lock);
        if (!usable()) return;
        tap.post([this](std::uint16_t key, bool down) { send_key(key, down); },
                 [this] { flush(); });
        flush();
    }

    // Absolute motion within the bounding box of the outputs; the compositor maps
    // (x / width, y / height) of the box back onto the same pixel. A move with a
    // button held is a drag by itself.
    void move_to(bm_point point, int /*held*/) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!usable()) return;
        auto displays = m_conn->displays();
        if (displays.empty()) return;
        bm_rect box = displays_box(displays);
        bm_point p = clamp_to_box(box, point);
        zwlr_virtual_pointer_v1_motion_absolute(
            m_conn->pointer, now_ms(), std::uint32_t(std::int64_t(p.x) - box.x),
            std::uint32_t(std::int64_t(p.y) - box.y), std::uint32_t(box.width),
            std::uint32_t(box.height));
        zwlr_virtual_pointer_v1_frame(m_conn->pointer);
        m_pointer = p;
        flush();
    }

    void button(int button, bool down, int click_count) override {
        std::uint32_t code = evdev_button(button);
        std::lock_guard<std::mutex> hold(m_lock);
        if (!usable()) return;
        post_button(down, click_count, [&](bool press) {
            zwlr_virtual_pointer_v1_button(
                m_conn->pointer, now_ms(), code,
                press ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
            zwlr_virtual_pointer_v1_frame(m_conn->pointer);
        });
        flush();
    }

    // Wheel clicks. Wayland's axes grow downwards and rightwards; wheel 1 and 2 grow
    // upwards and leftwards.
    void scroll(std::int32_t wheel1, std::int32_t wheel2) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!usable()) return;
        auto axis = [&](std::uint32_t which, std::int32_t amount) {
            if (amount == 0) return;
            std::int32_t steps = -wheel_clicks(amount);
            wl_fixed_t value = wl_fixed_from_double(double(steps * AXIS_UNITS_PER_CLICK));
            zwlr_virtual_pointer_v1_axis_source(m_conn->pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
            if (m_conn->pointer_manager_version >= 2)
                zwlr_virtual_pointer_v1_axis_discrete(m_conn->pointer, now_ms(), which, value,
                                                      steps);
            else
                zwlr_virtual_pointer_v1_axis(m_conn->pointer, now_ms(), which, value);
            zwlr_virtual_pointer_v1_frame(m_conn->pointer);
        };
        axis(WL_POINTER_AXIS_VERTICAL_SCROLL, wheel1);
        axis(WL_POINTER_AXIS_HORIZONTAL_SCROLL, wheel2);
        flush();
    }

    // While the compositor is gone: (0, 0) and no display, so a move is not clamped
    // (and not posted either).
    bm_point pointer_location() override {
        std::lock_guard<std::mutex> hold(m_lock);
        return usable() ? m_pointer : bm_point{};
    }

    std::vector<bm_rect> displays() override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!usable()) return {};
        return m_conn->displays();
    }

  private:
    // With m_lock held.
    bool usable() const { return m_conn && !m_lost.load(); }

    // One key event (an X keycode), then the modifiers when it changed them. m_lock held.
    void send_key(std::uint16_t code, bool down) {
        zwp_virtual_keyboard_v1_key(
            m_conn->keyboard, now_ms(), std::uint32_t(code) - 8,
            down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        auto changed = xkb_state_update_key(m_keymap.state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        if (changed & (XKB_STATE_MODS_EFFECTIVE | XKB_STATE_LAYOUT_EFFECTIVE)) send_modifiers();
    }

    void send_modifiers() {
        zwp_virtual_keyboard_v1_modifiers(
            m_conn->keyboard, xkb_state_serialize_mods(m_keymap.state, XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(m_keymap.state, XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(m_keymap.state, XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(m_keymap.state, XKB_STATE_LAYOUT_EFFECTIVE));
    }

    // m_lock held. A broken connection wakes the watcher, which drops it.
    void flush() {
        if (wl_display_flush(m_conn->display) < 0 && errno != EAGAIN) mark_lost();
    }

    void mark_lost() {
        if (m_lost.exchange(true)) return;
        m_watcher->wake_lost();
    }

    // A keymap the compositor sent (the user switched layouts, or a keyboard with
    // another layout became the seat's): uploaded in turn, and the name map follows.
    // Our own keymap comes back too, rewritten by the compositor; an unchanged text
    // is not news. m_lock held; returns the new layout to announce, or nullptr.
    std::shared_ptr<KeyLayout> adopt_compositor_keymap() {
        if (!m_conn->seat.keymap_arrived) return nullptr;
        m_conn->seat.keymap_arrived = false;
        const std::string& text = m_conn->seat.keymap;
        if (text == m_keymap.text || text == m_last_seen_keymap) return nullptr;
        m_last_seen_keymap = text;
        Keymap keymap = Keymap::compile(m_ctx, text);
        if (!keymap || keymap.text == m_keymap.text) return nullptr;
        if (!upload(m_conn.get(), keymap)) return nullptr;
        m_keymap = std::move(keymap);
        send_modifiers();
        flush();
        return key_layout_from_xkb(m_keymap.keymap);
    }

    using WatchEnd = ConnectionWatch::End;

    // Reads the compositor's events until the connection fails or the injector goes
    // away. Other threads only send requests, so this thread alone reads.
    WatchEnd watch_connected() {
        wl_display* display = m_conn->display;
        for (;;) {
            std::shared_ptr<KeyLayout> changed;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                if (m_lost.load()) return WatchEnd::Lost;
                while (wl_display_prepare_read(display) != 0) {
                    if (wl_display_dispatch_pending(display) < 0) return WatchEnd::Lost;
                }
                changed = adopt_compositor_keymap();
                if (wl_display_flush(display) < 0 && errno != EAGAIN) {
                    wl_display_cancel_read(display);
                    return WatchEnd::Lost;
                }
            }
            if (changed) set_layout(std::move(changed));
            pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0},
                             {m_watcher->wake_fd(), POLLIN, 0}};
            int ready = poll(fds, 2, -1);
            if (ready > 0 && fds[0].revents) {
                if (wl_display_read_events(display) < 0) return WatchEnd::Lost;
            } else {
                wl_display_cancel_read(display);
            }
            // A lost connection shows itself in m_lost, checked above.
            bool lost = false;
            if (ready > 0 && fds[1].revents && !m_watcher->drain(&lost)) return WatchEnd::Stop;
            std::lock_guard<std::mutex> hold(m_lock);
            if (wl_display_dispatch_pending(display) < 0) return WatchEnd::Lost;
        }
    }

    void drop_connection() {
        std::lock_guard<std::mutex> hold(m_lock);
        session_ended();
        m_lost.store(true);
        m_conn->close();
        m_conn.reset();
    }

    // Connects to the compositor again; false while none is back.
    bool reconnect() {
        auto conn = std::make_unique<WlConnection>();
        if (!wl_connect(m_name, conn.get(), nullptr)) return false;
        // The compositor's keymap when it has a keyboard, else ours as it was.
        Keymap keymap =
            Keymap::compile(m_ctx, conn->seat.keymap.empty() ? m_keymap.text : conn->seat.keymap);
        conn->seat.keymap_arrived = false;
        if (!keymap || !make_devices(conn.get(), keymap)) {
            conn->close();
            return false;
        }
        bool layout_changed = keymap.text != m_keymap.text;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_conn = std::move(conn);
            m_keymap = std::move(keymap);
            m_last_seen_keymap.clear();
            m_pointer = displays_centre(m_conn->displays());
            m_lost.store(false);
        }
        if (layout_changed) set_layout(key_layout_from_xkb(m_keymap.keymap));
        // Only now: what was pressed while the connection was being made stays out.
        session_began();
        return true;
    }

  private:
    const std::string m_name;  // the compositor, as connected to ("wayland-1")
    xkb_context* const m_ctx;
    std::mutex m_lock;                     // the connection and the keymap state
    std::unique_ptr<WlConnection> m_conn;  // nullptr while the compositor is gone
    // m_conn failed or is gone: no request may be made on it. Set by a failing
    // flush or by the watcher; cleared on reconnection.
    std::atomic<bool> m_lost{false};
    Keymap m_keymap;                 // uploaded to the virtual keyboard; its state follows our keys
    std::string m_last_seen_keymap;  // the compositor's last keymap text that was not ours
    bm_point m_pointer;              // where the last move left the pointer
    // Its thread starts last and reads everything above.
    std::unique_ptr<ConnectionWatch> m_watcher;
};

}  // namespace

std::shared_ptr<Injector> injector_create_wayland(const std::string& display, std::string* error) {
    const std::string name = display_name(display);
    xkb_context* ctx = name.empty() ? nullptr : xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!ctx) {
        set_error(error, name.empty() ? "no Wayland compositor (WAYLAND_DISPLAY is not set)"
                                      : "cannot make a keymap for Wayland compositor " + name);
        return nullptr;
    }
    auto conn = std::make_unique<WlConnection>();
    if (!wl_connect(name, conn.get(), error)) {
        xkb_context_unref(ctx);
        return nullptr;
    }
    Keymap keymap = Keymap::compile(ctx, conn->seat.keymap);
    conn->seat.keymap_arrived = false;
    std::unique_ptr<ConnectionWatch> watch;
    std::string why;
    if (!keymap) {
        why = "cannot make a keymap for Wayland compositor " + name;
    } else if (!make_devices(conn.get(), keymap)) {
        why = "Wayland compositor " + name + " refused a virtual keyboard or pointer";
    } else if (!(watch = ConnectionWatch::make("Wayland compositor " + name))) {
        why = "cannot start watching Wayland compositor " + name;
    }
    if (!why.empty()) {
        conn->close();
        keymap = Keymap{};
        xkb_context_unref(ctx);
        set_error(error, why);
        return nullptr;
    }
    return std::make_shared<WaylandInjector>(name, ctx, std::move(conn), std::move(keymap),
                                             std::move(watch));
}
