// The backends over a desktop's remote-desktop service on the D-Bus session bus,
// for the Wayland sessions of GNOME and KDE Plasma, whose compositors offer no
// Wayland protocol for synthetic input:
//   gnome   Mutter's own interface (org.gnome.Mutter.RemoteDesktop): no dialog.
//   portal  the desktop portal's RemoteDesktop interface: no dialog on KDE Plasma
//           for keyboard and pointer; a dialog at each session start on GNOME.
//
// One bus connection and one session for the backend's life: a session belongs to
// the connection that made it and ends with it. sd-bus is driven by the server's
// libev loop (attach): an ev_io on the bus descriptor, an ev_timer for sd-bus's
// own timeouts and an ev_prepare that refreshes both before the loop blocks.
// Injections come from the loop thread and from the injector's timer thread; they
// send under m_lock, and an ev_async wakes the loop so that the prepare step sees
// output still waiting. Mutter's events go out without asking for replies (it
// handles one connection's calls in order); the portal's one at a time (see
// notify). A lost session shows itself by a signal (the session's Closed, or the
// service leaving the bus) rather than by failed calls.
//
// Session start, each step an asynchronous call answered on the loop:
//   gnome:  CreateSession -> [SessionId -> ScreenCast.CreateSession
//           -> RecordMonitor("") when PipeWire runs] -> Session.Start
//   portal: version -> CreateSession -> SelectDevices(keyboard | pointer,
//           persist_mode 2, restore_token) -> Start; each answered by a Request
//           object's Response signal, subscribed before the call. Start waits for
//           the user where the portal shows a dialog.
// Then a warm-up: Mutter makes its virtual devices at the first event, and a key
// sent with that event reaches the focused window only as a key already held when
// it gains focus. So a Shift tap and a pointer move go first (KWin passes the
// tap on to the focused window; a lone release would not make Mutter's keyboard), and events wait
// WARM_UP_S in a queue before they are posted. Events also wait while the session
// is being made; once the portal's Start has waited APPROVAL_NOTICE_S (a dialog is
// open) they are dropped until the user answered (what a controller typed minutes
// ago is no longer meant).
//
// Keys: evdev codes (X keycodes - 8) against the compositor's keymap, which the
// backend reads from the compositor (wl_keyboard) when WAYLAND_DISPLAY reaches it,
// else xkbcommon's default (XKB_DEFAULT_* variables). Names resolve on that keymap
// as with the other backends.
//
// Pointer: neither interface tells where the pointer is. The backend keeps the
// point it last moved to, on the outputs that the compositor announces on Wayland
// (the target-point rules apply to them). With a ScreenCast stream of the monitor
// (gnome, PipeWire running) moves are absolute; otherwise relative, from where the
// backend put the pointer: at session start it is pushed into the bottom-right
// corner (the compositor stops it there; GNOME's hot corner is the top-left one)
// and brought to the middle of the main output. A real mouse moved meanwhile is not
// seen.
//
// Loss (logout, compositor or portal restart, bus gone): one line, nothing is
// injected, and a new session is tried every RETRY_S and whenever the service
// appears on the bus again; one line when it is back.
//
// Lines on standard error:
//   "injector: NAME is gone; no input is injected until it is back"
//   "injector: NAME is back; injecting again"
//   "injector: cannot start NAME (WHY); no input is injected until it starts"
//   "injector: input waits for approval in the desktop's remote desktop dialog"
//   "injector: the desktop portal refused remote input; no input will be injected"
// NAME is "the GNOME remote desktop session" or "the desktop portal's remote
// desktop session".
#include "input/backends/backends.h"

#include <ev.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "input/backends/wayland_output.h"
#include "input/simulator.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace {

// Mutter needs about this long after its first event before a key reaches the
// focused window as a key event (measured: 0.1-0.2 s headless).
constexpr double WARM_UP_S = 0.3;
// How often a lost session is tried again. A service that is not on the bus
// answers at once, so trying costs nothing.
constexpr double RETRY_S = 2.0;
// A Start that the portal has not answered after this long waits for a dialog.
constexpr double APPROVAL_NOTICE_S = 1.0;
// Synchronous calls at creation (is the service there?) give up after this.
constexpr std::uint64_t PROBE_TIMEOUT_US = 5'000'000;
// The compositor's answers to the one-shot Wayland probe (outputs, keymap).
constexpr int WAYLAND_PROBE_TIMEOUT_MS = 1000;
// Events that wait for a session being made; beyond, they are dropped.
constexpr std::size_t MAX_WAITING_EVENTS = 512;
// Wheel clicks per scroll event, as with the other backends.
constexpr int MAX_SCROLL_CLICKS = 100;
// Scroll units of one wheel click, what libinput reports for a mouse wheel.
constexpr std::int32_t UNITS_PER_CLICK = 15;
// A modified tap holds the key this long so that the modifier state is seen.
constexpr useconds_t MODIFIED_TAP_HOLD_US = 1000;
// A relative move that takes the pointer into the bottom-right corner of any screen.
constexpr double CORNER_MOVE = 100000.0;

constexpr std::uint32_t EVDEV_SHIFT_L = 42;
constexpr std::int32_t BTN_LEFT_CODE = 0x110;
constexpr std::int32_t BTN_RIGHT_CODE = 0x111;
constexpr std::int32_t BTN_MIDDLE_CODE = 0x112;

constexpr const char* MUTTER_NAME = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* MUTTER_PATH = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* MUTTER_SESSION = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* SCREENCAST_NAME = "org.gnome.Mutter.ScreenCast";
constexpr const char* SCREENCAST_PATH = "/org/gnome/Mutter/ScreenCast";
constexpr const char* SCREENCAST_SESSION = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* PORTAL_REMOTE = "org.freedesktop.portal.RemoteDesktop";
// The portal's back ends that carry the sessions; one leaving the bus ends them.
constexpr const char* PORTAL_IMPLS[] = {"org.freedesktop.impl.portal.desktop.kde",
                                        "org.freedesktop.impl.portal.desktop.gnome"};
constexpr std::uint32_t PORTAL_KEYBOARD_POINTER = 1 | 2;
constexpr std::uint32_t PORTAL_PERSIST_UNTIL_REVOKED = 2;
// The info-table setting that keeps the portal's restore token.
constexpr const char* RESTORE_TOKEN_SETTING = "portal_restore_token";

void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

std::string bus_error_text(const sd_bus_error* error, int r) {
    if (error && error->message) return error->message;
    if (error && error->name) return error->name;
    return std::strerror(r < 0 ? -r : r);
}

std::int32_t evdev_button(int button) {
    return button == BM_BUTTON_LEFT    ? BTN_LEFT_CODE
           : button == BM_BUTTON_RIGHT ? BTN_RIGHT_CODE
                                       : BTN_MIDDLE_CODE;
}

bool desktop_is_kde() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string list = ":" + std::string(desktop ? desktop : "") + ":";
    return list.find(":KDE:") != std::string::npos;
}

// PipeWire's socket answers: Mutter can then make a ScreenCast stream.
bool pipewire_running() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
    std::string path = remote && *remote == '/' ? remote
                       : dir && *dir
                           ? std::string(dir) + "/" + (remote && *remote ? remote : "pipewire-0")
                           : std::string();
    if (path.empty()) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// ---- What the compositor tells a Wayland client: outputs and keymap.

using ProbeOutput = WaylandOutput;

struct Probe {
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    zxdg_output_manager_v1* xdg_manager = nullptr;
    std::vector<std::unique_ptr<ProbeOutput>> outputs;
    std::string keymap;
};

const wl_keyboard_listener PROBE_KEYBOARD = {
    [](void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
        auto* p = static_cast<Probe*>(data);
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
            void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (text != MAP_FAILED) {
                p->keymap.assign(static_cast<const char*>(text),
                                 strnlen(static_cast<const char*>(text), size));
                munmap(text, size);
            }
        }
        close(fd);
    },
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
       std::uint32_t) {},
    [](void*, wl_keyboard*, std::int32_t, std::int32_t) {}};

const wl_seat_listener PROBE_SEAT = {[](void* data, wl_seat* seat, std::uint32_t caps) {
                                         auto* p = static_cast<Probe*>(data);
                                         if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !p->keyboard) {
                                             p->keyboard = wl_seat_get_keyboard(seat);
                                             wl_keyboard_add_listener(p->keyboard, &PROBE_KEYBOARD,
                                                                      p);
                                         }
                                     },
                                     [](void*, wl_seat*, const char*) {}};

const wl_registry_listener PROBE_REGISTRY = {
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
       std::uint32_t version) {
        auto* p = static_cast<Probe*>(data);
        if (std::strcmp(interface, wl_output_interface.name) == 0) {
            auto o = std::make_unique<ProbeOutput>();
            o->output = static_cast<wl_output*>(
                wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
            wl_output_add_listener(o->output, &WAYLAND_OUTPUT_LISTENER, o.get());
            p->outputs.push_back(std::move(o));
        } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
            p->xdg_manager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
                registry, name, &zxdg_output_manager_v1_interface, std::min(version, 2u)));
        } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !p->seat) {
            p->seat = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
            wl_seat_add_listener(p->seat, &PROBE_SEAT, p);
        }
    },
    [](void*, wl_registry*, std::uint32_t) {}};

// wl_display_roundtrip with a deadline: a compositor that hangs must not hold the
// server's loop.
bool roundtrip(wl_display* display, int timeout_ms) {
    bool done = false;
    static const wl_callback_listener DONE = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &DONE, &done);
    bool ok = true;
    while (ok && !done) {
        if (wl_display_prepare_read(display) != 0) {
            ok = wl_display_dispatch_pending(display) >= 0;
            continue;
        }
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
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

struct DesktopFacts {
    std::vector<bm_rect> displays;  // the outputs, in announcement order
    std::string keymap;             // the compositor's XKB text; "" unknown
};

// The outputs and keymap of the compositor at WAYLAND_DISPLAY; nothing when it is
// not reachable.
DesktopFacts probe_wayland() {
    DesktopFacts facts;
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return facts;
    wl_display* display = wl_display_connect(name);
    if (!display) return facts;
    Probe p;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &PROBE_REGISTRY, &p);
    bool ok = roundtrip(display, WAYLAND_PROBE_TIMEOUT_MS);
    if (ok && p.xdg_manager) {
        for (auto& o : p.outputs) {
            o->xdg = zxdg_output_manager_v1_get_xdg_output(p.xdg_manager, o->output);
            zxdg_output_v1_add_listener(o->xdg, &WAYLAND_XDG_OUTPUT_LISTENER, o.get());
        }
    }
    // 2: output details and the seat's keyboard; 3: its keymap.
    ok = ok && roundtrip(display, WAYLAND_PROBE_TIMEOUT_MS) &&
         roundtrip(display, WAYLAND_PROBE_TIMEOUT_MS);
    if (ok) {
        for (const auto& o : p.outputs) {
            bm_rect r = o->rect();
            if (r.width > 0 && r.height > 0) facts.displays.push_back(r);
        }
        facts.keymap = p.keymap;
    }
    for (auto& o : p.outputs) {
        if (o->xdg) zxdg_output_v1_destroy(o->xdg);
        wl_output_destroy(o->output);
    }
    if (p.keyboard) wl_keyboard_destroy(p.keyboard);
    if (p.seat) wl_seat_destroy(p.seat);
    if (p.xdg_manager) zxdg_output_manager_v1_destroy(p.xdg_manager);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return facts;
}

// A keymap from XKB text, or from the XKB_DEFAULT_* names when text is empty or
// does not compile. nullptr when neither works.
xkb_keymap* compile_keymap(xkb_context* ctx, const std::string& text) {
    xkb_keymap* keymap = nullptr;
    if (!text.empty())
        keymap = xkb_keymap_new_from_string(ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) keymap = xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    return keymap;
}

// Is name owned on the bus (or activatable, when activatable is set)? Synchronous.
bool name_present(sd_bus* bus, const char* name, bool activatable) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name);
    if (r >= 0) sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (has || !activatable) return has;
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListActivatableNames", &error, &reply, "");
    bool found = false;
    if (r >= 0) {
        char** names = nullptr;
        if (sd_bus_message_read_strv(reply, &names) >= 0 && names) {
            for (char** n = names; *n; ++n) {
                found = found || std::strcmp(*n, name) == 0;
                std::free(*n);
            }
            std::free(names);
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return found;
}

// The session bus, with the creation-time call timeout; nullptr (why in *error).
sd_bus* open_session_bus(std::string* error) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        set_error(error, std::string("no D-Bus session bus (") + std::strerror(-r) + ")");
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus, PROBE_TIMEOUT_US);
    return bus;
}

// The RemoteDesktop portal's interface version; 0 when the portal or the
// interface is missing (why in *error). Synchronous: may start the portal.
std::uint32_t portal_version(sd_bus* bus, std::string* error) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    std::uint32_t version = 0;
    int r = sd_bus_get_property_trivial(bus, PORTAL_NAME, PORTAL_PATH, PORTAL_REMOTE, "version", &e,
                                        'u', &version);
    if (r < 0) {
        set_error(error, std::string("the desktop portal offers no RemoteDesktop interface (") +
                             bus_error_text(&e, r) + ")");
        version = 0;
    }
    sd_bus_error_free(&e);
    return version;
}

// Reads the string members of a Response's results (a{sv}); others are skipped.
void read_string_results(sd_bus_message* m, std::map<std::string, std::string>* out) {
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        const char* contents = nullptr;
        char type = 0;
        if (sd_bus_message_read(m, "s", &key) < 0 ||
            sd_bus_message_peek_type(m, &type, &contents) < 0)
            return;
        const char* value = nullptr;
        if (contents && (std::strcmp(contents, "s") == 0 || std::strcmp(contents, "o") == 0) &&
            sd_bus_message_enter_container(m, 'v', contents) > 0) {
            if (sd_bus_message_read_basic(m, contents[0], &value) >= 0 && value)
                (*out)[key] = value;
            sd_bus_message_exit_container(m);
        } else {
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
}

std::uint64_t now_monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000u + std::uint64_t(ts.tv_nsec) / 1000u;
}

// ---- The backend.

class RemoteDesktopInjector final : public Injector {
  public:
    enum class Route { Mutter, Portal };

    RemoteDesktopInjector(Route route, sd_bus* bus, std::uint32_t portal_version)
        : m_route(route), m_bus(bus), m_portal_version(portal_version) {
        m_ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        DesktopFacts facts = probe_wayland();
        adopt_facts(facts);
    }

    ~RemoteDesktopInjector() override {
        std::lock_guard<std::mutex> hold(m_lock);
        close_bus();
        if (m_keymap) xkb_keymap_unref(m_keymap);
        if (m_ctx) xkb_context_unref(m_ctx);
    }

    RemoteDesktopInjector(const RemoteDesktopInjector&) = delete;
    RemoteDesktopInjector& operator=(const RemoteDesktopInjector&) = delete;

    const char* kind() const override { return m_route == Route::Mutter ? "gnome" : "portal"; }

    void attach(struct ev_loop* loop, InjectorStore store) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_loop) return;
        m_loop = loop;
        m_store = std::move(store);
        ev_io_init(&m_io, on_io, -1, 0);
        m_io.data = this;
        ev_timer_init(&m_bus_timer, on_bus_timer, 0., 0.);
        m_bus_timer.data = this;
        ev_timer_init(&m_step_timer, on_step_timer, 0., 0.);
        m_step_timer.data = this;
        ev_prepare_init(&m_prepare, on_prepare);
        m_prepare.data = this;
        ev_prepare_start(m_loop, &m_prepare);
        ev_async_init(&m_kick, [](struct ev_loop*, ev_async*, int) {});
        ev_async_start(m_loop, &m_kick);
        if (m_bus) {
            watch_bus();
            start_session();
        } else {
            wait_retry();
        }
    }

    void detach() override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_loop) return;
        if (m_bus && !m_session.empty()) {
            if (m_route == Route::Mutter)
                send_call(MUTTER_NAME, m_session.c_str(), MUTTER_SESSION, "Stop", "");
            else
                send_call(PORTAL_NAME, m_session.c_str(), "org.freedesktop.portal.Session", "Close",
                          "");
            sd_bus_flush(m_bus);
        }
        reset_session();
        m_waiting.clear();
        m_state = State::Detached;
        ev_io_stop(m_loop, &m_io);
        ev_timer_stop(m_loop, &m_bus_timer);
        ev_timer_stop(m_loop, &m_step_timer);
        ev_prepare_stop(m_loop, &m_prepare);
        ev_async_stop(m_loop, &m_kick);
        m_loop = nullptr;
    }

    void key(std::uint16_t code, bool down) override {
        std::lock_guard<std::mutex> hold(m_lock);
        post([this, code, down] { send_key(code, down); });
    }

    void key_tap(std::uint16_t code, unsigned modifiers) override {
        std::uint16_t mods[3];
        const int n = injector_modifier_codes(this->layout().get(), modifiers, mods);
        std::lock_guard<std::mutex> hold(m_lock);
        post([this, code, modifiers, n, mods0 = mods[0], mods1 = mods[1], mods2 = mods[2]] {
            const std::uint16_t m[3] = {mods0, mods1, mods2};
            for (int i = 0; i < n; ++i) send_key(m[i], true);
            send_key(code, true);
            if (modifiers) {
                sd_bus_flush(m_bus);
                usleep(MODIFIED_TAP_HOLD_US);
            }
            send_key(code, false);
            for (int i = n - 1; i >= 0; --i) send_key(m[i], false);
        });
    }

    void move_to(bm_point point, int /*held*/) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_displays.empty()) point = clamp_to_box(point);
        m_pointer = point;
        post([this, point] { send_move(point); });
    }

    // No click count on the wire: clients count presses that come quickly one after
    // the other. A press with count n goes out as n-1 complete clicks and the press.
    void button(int button, bool down, int click_count) override {
        std::int32_t code = evdev_button(button);
        std::lock_guard<std::mutex> hold(m_lock);
        post([this, code, down, click_count] {
            if (down)
                for (int i = 1; i < click_count; ++i) {
                    send_button(code, true);
                    send_button(code, false);
                }
            send_button(code, down);
        });
    }

    // Wheel clicks; the axes grow downwards and rightwards, wheel 1 and 2 upwards and
    // leftwards.
    void scroll(std::int32_t wheel1, std::int32_t wheel2) override {
        std::lock_guard<std::mutex> hold(m_lock);
        post([this, wheel1, wheel2] {
            auto axis = [&](std::uint32_t which, std::int32_t amount) {
                if (amount == 0) return;
                std::int32_t steps = std::int32_t(std::clamp<std::int64_t>(
                    -std::int64_t(amount), -MAX_SCROLL_CLICKS, MAX_SCROLL_CLICKS));
                // KDE's portal passes a discrete step on as one unit of continuous
                // scroll (too little to see), and its continuous scroll upside down:
                // there a wheel click goes as a wheel click's worth of units.
                if (m_route == Route::Mutter)
                    notify("NotifyPointerAxisDiscrete", "ui", which, steps);
                else
                    notify("NotifyPointerAxisDiscrete", "oa{sv}ui", m_session.c_str(), 0, which,
                           m_kde_portal ? steps * UNITS_PER_CLICK : steps);
            };
            axis(0, wheel1);
            axis(1, wheel2);
        });
    }

    bm_point pointer_location() override {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_pointer;
    }

    std::vector<bm_rect> displays() override {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_displays;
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
    enum class State {
        Unattached,  // made, no loop yet
        NoBus,       // the bus is gone; reopened every RETRY_S
        Waiting,     // no session; tried again every RETRY_S or when the service appears
        Starting,    // the session is being made
        Approval,    // the portal's Start waits for the user
        WarmingUp,   // started; the first events settle
        Ready,
        Refused,  // the user refused: nothing more is tried
        Detached,
    };

    // ---- Sending (m_lock held).

    // Sends now when the session is ready; keeps the event while one is being made.
    void post(std::function<void()> send) {
        if (m_state == State::Ready) {
            send();
            if (m_loop) ev_async_send(m_loop, &m_kick);
        } else if ((m_state == State::Starting || m_state == State::WarmingUp ||
                    m_state == State::Unattached ||
                    (m_state == State::Approval && !m_said_approval)) &&
                   m_waiting.size() < MAX_WAITING_EVENTS) {
            m_waiting.push_back(std::move(send));
        }
    }

    // A method call that expects no reply. false when it could not be queued.
    bool send_callv(const char* dest, const char* path, const char* iface, const char* member,
                    const char* types, va_list ap) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(m_bus, &m, dest, path, iface, member);
        if (r >= 0 && types && *types) r = sd_bus_message_appendv(m, types, ap);
        if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
        if (r >= 0) r = sd_bus_send(m_bus, m, nullptr);
        sd_bus_message_unref(m);
        return r >= 0;
    }

    bool send_call(const char* dest, const char* path, const char* iface, const char* member,
                   const char* types, ...) {
        va_list ap;
        va_start(ap, types);
        bool ok = send_callv(dest, path, iface, member, types, ap);
        va_end(ap);
        return ok;
    }

    // One event on the session's interface. The portal handles each call on a
    // worker thread of its own, so that two calls in flight may reach the
    // compositor in either order: its events go one at a time, each after the
    // answer to the one before.
    void notify(const char* member, const char* types, ...) {
        if (!m_bus || m_session.empty()) return;
        va_list ap;
        va_start(ap, types);
        if (m_route == Route::Mutter) {
            send_callv(MUTTER_NAME, m_session.c_str(), MUTTER_SESSION, member, types, ap);
        } else {
            sd_bus_message* m = nullptr;
            int r = sd_bus_message_new_method_call(m_bus, &m, PORTAL_NAME, PORTAL_PATH,
                                                   PORTAL_REMOTE, member);
            if (r >= 0) r = sd_bus_message_appendv(m, types, ap);
            if (r >= 0)
                m_outbox.push_back(m);
            else
                sd_bus_message_unref(m);
            send_next();
        }
        va_end(ap);
    }

    void send_next() {
        while (!m_outbox_slot && !m_outbox.empty()) {
            sd_bus_message* m = m_outbox.front();
            m_outbox.pop_front();
            int r = sd_bus_call_async(m_bus, &m_outbox_slot, m, on_notified, this, 0);
            sd_bus_message_unref(m);
            if (r < 0) m_outbox_slot = nullptr;
        }
        report_in_flight(m_outbox.size() + (m_outbox_slot ? 1 : 0));
    }

    static int on_notified(sd_bus_message*, void* data, sd_bus_error*) {
        auto* self = static_cast<RemoteDesktopInjector*>(data);
        sd_bus_slot_unref(self->m_outbox_slot);
        self->m_outbox_slot = nullptr;
        self->send_next();
        return 0;
    }

    void send_evdev_key(std::uint32_t evdev, bool down) {
        if (m_route == Route::Mutter)
            notify("NotifyKeyboardKeycode", "ub", evdev, int(down));
        else
            notify("NotifyKeyboardKeycode", "oa{sv}iu", m_session.c_str(), 0, std::int32_t(evdev),
                   std::uint32_t(down ? 1 : 0));
    }

    void send_key(std::uint16_t code, bool down) {
        if (code < 8) return;
        send_evdev_key(std::uint32_t(code) - 8, down);
    }

    void send_button(std::int32_t code, bool down) {
        if (m_route == Route::Mutter)
            notify("NotifyPointerButton", "ib", code, int(down));
        else
            notify("NotifyPointerButton", "oa{sv}iu", m_session.c_str(), 0, code,
                   std::uint32_t(down ? 1 : 0));
    }

    void send_relative(double dx, double dy) {
        if (m_route == Route::Mutter)
            notify("NotifyPointerMotionRelative", "dd", dx, dy);
        else
            notify("NotifyPointerMotion", "oa{sv}dd", m_session.c_str(), 0, dx, dy);
    }

    // Puts the pointer at point: absolutely on the stream's monitor, or by the
    // distance from where the pointer was put last.
    void send_move(bm_point point) {
        if (!m_stream.empty()) {
            notify("NotifyPointerMotionAbsolute", "sdd", m_stream.c_str(),
                   double(point.x - m_stream_origin.x), double(point.y - m_stream_origin.y));
        } else {
            send_relative(double(point.x) - m_device_pointer.x,
                          double(point.y) - m_device_pointer.y);
        }
        m_device_pointer = point;
    }

    bm_point clamp_to_box(bm_point p) const {
        std::int64_t x0 = m_displays[0].x, y0 = m_displays[0].y;
        std::int64_t x1 = x0 + m_displays[0].width, y1 = y0 + m_displays[0].height;
        for (const auto& d : m_displays) {
            x0 = std::min<std::int64_t>(x0, d.x);
            y0 = std::min<std::int64_t>(y0, d.y);
            x1 = std::max<std::int64_t>(x1, std::int64_t(d.x) + d.width);
            y1 = std::max<std::int64_t>(y1, std::int64_t(d.y) + d.height);
        }
        return {std::int32_t(std::clamp<std::int64_t>(p.x, x0, x1 - 1)),
                std::int32_t(std::clamp<std::int64_t>(p.y, y0, y1 - 1))};
    }

    // ---- What the compositor said (outputs, keymap). Returns whether the layout changed.

    bool adopt_facts(const DesktopFacts& facts) {
        m_displays = facts.displays;
        if (!m_displays.empty())
            m_pointer = {m_displays[0].x + m_displays[0].width / 2,
                         m_displays[0].y + m_displays[0].height / 2};
        if (!m_ctx) return false;
        if (m_keymap && facts.keymap == m_keymap_source) return false;
        xkb_keymap* keymap = compile_keymap(m_ctx, facts.keymap);
        if (!keymap) return false;
        if (m_keymap) xkb_keymap_unref(m_keymap);
        m_keymap = keymap;
        m_keymap_source = facts.keymap;
        std::lock_guard<std::mutex> hold(m_layout_lock);
        m_layout = key_layout_from_xkb(m_keymap);
        return true;
    }

    void announce_layout() {
        std::lock_guard<std::mutex> hold(m_listener_lock);
        if (m_listener) m_listener();
    }

    // ---- The loop's watchers.

    static void on_io(struct ev_loop*, ev_io* w, int) {
        static_cast<RemoteDesktopInjector*>(w->data)->process();
    }
    static void on_bus_timer(struct ev_loop*, ev_timer* w, int) {
        static_cast<RemoteDesktopInjector*>(w->data)->process();
    }
    static void on_step_timer(struct ev_loop*, ev_timer* w, int) {
        auto* self = static_cast<RemoteDesktopInjector*>(w->data);
        bool layout_changed = false;
        {
            std::lock_guard<std::mutex> hold(self->m_lock);
            layout_changed = self->step_timer_fired();
        }
        if (layout_changed) self->announce_layout();
    }
    // Before the loop blocks: wait for what sd-bus waits for.
    static void on_prepare(struct ev_loop*, ev_prepare* w, int) {
        auto* self = static_cast<RemoteDesktopInjector*>(w->data);
        std::lock_guard<std::mutex> hold(self->m_lock);
        self->refresh_watchers();
    }

    void refresh_watchers() {
        if (!m_loop) return;
        if (!m_bus) {
            ev_io_stop(m_loop, &m_io);
            ev_timer_stop(m_loop, &m_bus_timer);
            return;
        }
        int fd = sd_bus_get_fd(m_bus);
        int events = sd_bus_get_events(m_bus);
        int want = (events & POLLIN ? EV_READ : 0) | (events & POLLOUT ? EV_WRITE : 0);
        if (fd < 0 || events < 0) want = 0;
        if (m_io.fd != fd || (m_io.events & (EV_READ | EV_WRITE)) != want || !ev_is_active(&m_io)) {
            ev_io_stop(m_loop, &m_io);
            if (fd >= 0 && want) {
                ev_io_set(&m_io, fd, want);
                ev_io_start(m_loop, &m_io);
            }
        }
        std::uint64_t until = 0;
        ev_timer_stop(m_loop, &m_bus_timer);
        if (sd_bus_get_timeout(m_bus, &until) > 0 && until != UINT64_MAX) {
            std::uint64_t now = now_monotonic_us();
            double in = until > now ? double(until - now) / 1e6 : 0.;
            ev_timer_set(&m_bus_timer, in, 0.);
            ev_timer_start(m_loop, &m_bus_timer);
        }
    }

    // Dispatches what the bus has; a failing bus is a lost one.
    void process() {
        bool layout_changed = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            while (m_bus) {
                int r = sd_bus_process(m_bus, nullptr);
                if (r < 0) {
                    bus_lost();
                    break;
                }
                if (r == 0) break;
            }
            layout_changed = m_layout_changed;
            m_layout_changed = false;
            refresh_watchers();
        }
        if (layout_changed) announce_layout();
    }

    // ---- Session lifecycle (m_lock held, loop thread).

    const char* session_name() const {
        return m_route == Route::Mutter ? "the GNOME remote desktop session"
                                        : "the desktop portal's remote desktop session";
    }

    void arm_step(double seconds) {
        if (!m_loop) return;
        ev_timer_stop(m_loop, &m_step_timer);
        ev_timer_set(&m_step_timer, seconds, 0.);
        ev_timer_start(m_loop, &m_step_timer);
    }

    bool step_timer_fired() {
        switch (m_state) {
            case State::NoBus:
                reopen_bus();
                break;
            case State::Waiting:
                start_session();
                break;
            case State::WarmingUp:
                ready();
                break;
            case State::Approval:
                if (!m_said_approval) {
                    // A dialog is open: what was typed meanwhile is not kept for after it.
                    m_said_approval = true;
                    m_waiting.clear();
                    std::fprintf(stderr,
                                 "injector: input waits for approval in the desktop's remote "
                                 "desktop dialog\n");
                }
                break;
            default:
                break;
        }
        bool changed = m_layout_changed;
        m_layout_changed = false;
        refresh_watchers();
        return changed;
    }

    void reset_session() {
        for (sd_bus_slot** slot : {&m_call_slot, &m_request_slot, &m_closed_slot}) {
            sd_bus_slot_unref(*slot);
            *slot = nullptr;
        }
        sd_bus_slot_unref(m_outbox_slot);
        m_outbox_slot = nullptr;
        for (sd_bus_message* m : m_outbox) sd_bus_message_unref(m);
        m_outbox.clear();
        report_in_flight(0);
        m_session.clear();
        m_screencast_session.clear();
        m_stream.clear();
        if (m_loop) ev_timer_stop(m_loop, &m_step_timer);
    }

    void close_bus() {
        reset_session();
        for (sd_bus_slot*& slot : m_name_slots) sd_bus_slot_unref(slot);
        m_name_slots.clear();
        if (m_bus) sd_bus_flush_close_unref(m_bus);
        m_bus = nullptr;
        if (m_loop) ev_io_stop(m_loop, &m_io);
    }

    // One line per outage, whichever way it showed.
    void say_gone(const std::string& why = {}) {
        if (m_said_gone) return;
        m_said_gone = true;
        if (why.empty() || m_had_session)
            std::fprintf(stderr, "injector: %s is gone; no input is injected until it is back\n",
                         session_name());
        else
            std::fprintf(stderr,
                         "injector: cannot start %s (%s); no input is injected until it starts\n",
                         session_name(), why.c_str());
    }

    void session_lost(const std::string& why = {}) {
        if (m_state == State::Refused || m_state == State::Detached) return;
        say_gone(why);
        reset_session();
        m_waiting.clear();
        m_state = State::Waiting;
        arm_step(RETRY_S);
    }

    void bus_lost() {
        if (m_state != State::Refused) say_gone("the session bus went away");
        close_bus();
        m_waiting.clear();
        if (m_state != State::Refused && m_state != State::Detached) m_state = State::NoBus;
        arm_step(RETRY_S);
    }

    void wait_retry() {
        m_state = m_bus ? State::Waiting : State::NoBus;
        arm_step(RETRY_S);
    }

    void reopen_bus() {
        sd_bus* bus = nullptr;
        if (sd_bus_open_user(&bus) < 0) {
            arm_step(RETRY_S);
            return;
        }
        m_bus = bus;
        watch_bus();
        start_session();
    }

    // The service's names: leaving the bus ends the session, coming back starts one.
    void watch_bus() {
        std::vector<const char*> names;
        if (m_route == Route::Mutter) {
            names.push_back(MUTTER_NAME);
        } else {
            names.push_back(PORTAL_NAME);
            for (const char* impl : PORTAL_IMPLS) names.push_back(impl);
        }
        for (const char* name : names) {
            sd_bus_slot* slot = nullptr;
            char rule[256];
            std::snprintf(rule, sizeof rule,
                          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                          "DBus',member='NameOwnerChanged',arg0='%s'",
                          name);
            if (sd_bus_add_match_async(m_bus, &slot, rule, on_name_owner, nullptr, this) >= 0)
                m_name_slots.push_back(slot);
        }
    }

    static int on_name_owner(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<RemoteDesktopInjector*>(data);
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
        if (new_owner && *new_owner) {
            if (self->m_state == State::Waiting) self->start_session();
        } else if (self->m_state == State::Starting || self->m_state == State::Approval ||
                   self->m_state == State::WarmingUp || self->m_state == State::Ready) {
            self->session_lost();
        }
        return 0;
    }

    void start_session() {
        reset_session();
        if (!m_bus) {
            wait_retry();
            return;
        }
        m_state = State::Starting;
        m_said_approval = false;
        if (m_route == Route::Mutter)
            call(MUTTER_NAME, MUTTER_PATH, MUTTER_NAME, "CreateSession",
                 &RemoteDesktopInjector::on_mutter_created, "");
        else
            portal_create();
    }

    // An asynchronous call of the session's start; its answer goes to handler.
    using Handler = void (RemoteDesktopInjector::*)(sd_bus_message*);
    void call(const char* dest, const char* path, const char* iface, const char* member,
              Handler handler, const char* types, ...) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(m_bus, &m, dest, path, iface, member);
        if (r >= 0 && *types) {
            va_list ap;
            va_start(ap, types);
            r = sd_bus_message_appendv(m, types, ap);
            va_end(ap);
        }
        sd_bus_slot_unref(m_call_slot);
        m_call_slot = nullptr;
        m_handler = handler;
        if (r >= 0) r = sd_bus_call_async(m_bus, &m_call_slot, m, on_reply, this, 0);
        sd_bus_message_unref(m);
        if (r < 0) session_lost(std::string("cannot call ") + member);
    }

    static int on_reply(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<RemoteDesktopInjector*>(data);
        if (sd_bus_message_is_method_error(m, nullptr)) {
            const sd_bus_error* e = sd_bus_message_get_error(m);
            self->call_failed(bus_error_text(e, sd_bus_message_get_errno(m)));
            return 0;
        }
        (self->*(self->m_handler))(m);
        return 0;
    }

    void call_failed(const std::string& why) {
        // A stream that Mutter could not start (PipeWire gone meanwhile): again
        // without one.
        if (m_route == Route::Mutter && !m_stream.empty() && m_state == State::Starting) {
            send_call(MUTTER_NAME, m_session.c_str(), MUTTER_SESSION, "Stop", "");
            m_no_screencast = true;
            start_session();
            return;
        }
        session_lost(why);
    }

    // -- gnome

    void match_closed(const char* interface) {
        sd_bus_match_signal_async(m_bus, &m_closed_slot, nullptr, m_session.c_str(), interface,
                                  "Closed", on_closed, nullptr, this);
    }

    static int on_closed(sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<RemoteDesktopInjector*>(data)->session_lost();
        return 0;
    }

    void on_mutter_created(sd_bus_message* m) {
        const char* path = nullptr;
        if (sd_bus_message_read(m, "o", &path) < 0 || !path) return session_lost("no session");
        m_session = path;
        match_closed(MUTTER_SESSION);
        if (!m_no_screencast && pipewire_running())
            call(MUTTER_NAME, m_session.c_str(), "org.freedesktop.DBus.Properties", "Get",
                 &RemoteDesktopInjector::on_mutter_session_id, "ss", MUTTER_SESSION, "SessionId");
        else
            mutter_start();
    }

    void on_mutter_session_id(sd_bus_message* m) {
        const char* id = nullptr;
        if (sd_bus_message_read(m, "v", "s", &id) < 0 || !id) return mutter_start();
        call(SCREENCAST_NAME, SCREENCAST_PATH, SCREENCAST_NAME, "CreateSession",
             &RemoteDesktopInjector::on_screencast_created, "a{sv}", 1, "remote-desktop-session-id",
             "s", id);
    }

    void on_screencast_created(sd_bus_message* m) {
        const char* path = nullptr;
        if (sd_bus_message_read(m, "o", &path) < 0 || !path) return mutter_start();
        m_screencast_session = path;
        // "": the primary monitor.
        call(SCREENCAST_NAME, path, SCREENCAST_SESSION, "RecordMonitor",
             &RemoteDesktopInjector::on_stream, "sa{sv}", "", 0);
    }

    void on_stream(sd_bus_message* m) {
        const char* path = nullptr;
        if (sd_bus_message_read(m, "o", &path) >= 0 && path) {
            m_stream = path;
            m_stream_origin =
                m_displays.empty() ? bm_point{} : bm_point{m_displays[0].x, m_displays[0].y};
        }
        mutter_start();
    }

    void mutter_start() {
        call(MUTTER_NAME, m_session.c_str(), MUTTER_SESSION, "Start",
             &RemoteDesktopInjector::on_started_plain, "");
    }

    void on_started_plain(sd_bus_message*) { warm_up(); }

    // -- portal

    std::string next_token() { return "bm" + std::to_string(++m_token_counter); }

    // Subscribes to the Response of the request that the next call with token makes.
    bool expect_response(const std::string& token, Handler handler) {
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(m_bus, &unique) < 0 || !unique) return false;
        std::string sender = unique + 1;  // without ':'
        std::replace(sender.begin(), sender.end(), '.', '_');
        std::string path = std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
        sd_bus_slot_unref(m_request_slot);
        m_request_slot = nullptr;
        m_response_handler = handler;
        return sd_bus_match_signal_async(m_bus, &m_request_slot, nullptr, path.c_str(),
                                         "org.freedesktop.portal.Request", "Response", on_response,
                                         nullptr, this) >= 0;
    }

    static int on_response(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<RemoteDesktopInjector*>(data);
        (self->*(self->m_response_handler))(m);
        return 0;
    }

    void ignore_reply(sd_bus_message*) {}

    void portal_create() {
        std::string token = next_token();
        std::string session_token = "bms" + std::to_string(m_token_counter);
        if (!expect_response(token, &RemoteDesktopInjector::on_portal_created))
            return session_lost("cannot subscribe to the portal's answer");
        call(PORTAL_NAME, PORTAL_PATH, PORTAL_REMOTE, "CreateSession",
             &RemoteDesktopInjector::ignore_reply, "a{sv}", 2, "handle_token", "s", token.c_str(),
             "session_handle_token", "s", session_token.c_str());
    }

    // Response (u code, a{sv} results); false (session ended) when code is not 0.
    bool read_response(sd_bus_message* m, std::map<std::string, std::string>* results) {
        std::uint32_t code = 2;
        if (sd_bus_message_read(m, "u", &code) >= 0) read_string_results(m, results);
        if (code == 0) return true;
        // 1: the user said no. Anything else is a failure (a back end that is not
        // up yet, after a restart): tried again like a lost session.
        if (code == 1)
            refused();
        else
            session_lost("the portal answered " + std::to_string(code));
        return false;
    }

    void refused() {
        std::fprintf(stderr,
                     "injector: the desktop portal refused remote input; no input will be "
                     "injected\n");
        reset_session();
        m_waiting.clear();
        m_state = State::Refused;
    }

    void on_portal_created(sd_bus_message* m) {
        std::map<std::string, std::string> results;
        if (!read_response(m, &results)) return;
        m_session = results["session_handle"];
        if (m_session.empty()) return session_lost("the portal gave no session");
        match_closed("org.freedesktop.portal.Session");
        std::string token = next_token();
        if (!expect_response(token, &RemoteDesktopInjector::on_devices_selected))
            return session_lost("cannot subscribe to the portal's answer");
        // persist_mode and restore_token came with version 2 of the interface.
        std::string restore = m_store.get ? m_store.get(RESTORE_TOKEN_SETTING) : std::string();
        if (m_portal_version >= 2 && !restore.empty())
            call(PORTAL_NAME, PORTAL_PATH, PORTAL_REMOTE, "SelectDevices",
                 &RemoteDesktopInjector::ignore_reply, "oa{sv}", m_session.c_str(), 4,
                 "handle_token", "s", token.c_str(), "types", "u", PORTAL_KEYBOARD_POINTER,
                 "persist_mode", "u", PORTAL_PERSIST_UNTIL_REVOKED, "restore_token", "s",
                 restore.c_str());
        else if (m_portal_version >= 2)
            call(PORTAL_NAME, PORTAL_PATH, PORTAL_REMOTE, "SelectDevices",
                 &RemoteDesktopInjector::ignore_reply, "oa{sv}", m_session.c_str(), 3,
                 "handle_token", "s", token.c_str(), "types", "u", PORTAL_KEYBOARD_POINTER,
                 "persist_mode", "u", PORTAL_PERSIST_UNTIL_REVOKED);
        else
            call(PORTAL_NAME, PORTAL_PATH, PORTAL_REMOTE, "SelectDevices",
                 &RemoteDesktopInjector::ignore_reply, "oa{sv}", m_session.c_str(), 2,
                 "handle_token", "s", token.c_str(), "types", "u", PORTAL_KEYBOARD_POINTER);
    }

    void on_devices_selected(sd_bus_message* m) {
        std::map<std::string, std::string> results;
        if (!read_response(m, &results)) return;
        std::string token = next_token();
        if (!expect_response(token, &RemoteDesktopInjector::on_portal_started))
            return session_lost("cannot subscribe to the portal's answer");
        call(PORTAL_NAME, PORTAL_PATH, PORTAL_REMOTE, "Start", &RemoteDesktopInjector::ignore_reply,
             "osa{sv}", m_session.c_str(), "", 1, "handle_token", "s", token.c_str());
        m_state = State::Approval;
        arm_step(APPROVAL_NOTICE_S);
    }

    void on_portal_started(sd_bus_message* m) {
        std::map<std::string, std::string> results;
        if (!read_response(m, &results)) return;
        auto token = results.find("restore_token");
        if (token != results.end() && !token->second.empty() && m_store.set)
            m_store.set(RESTORE_TOKEN_SETTING, token->second);
        warm_up();
    }

    // -- both

    // The first events make the compositor's virtual devices; see the file comment.
    void warm_up() {
        m_state = State::WarmingUp;
        DesktopFacts facts = probe_wayland();
        bm_point keep = m_pointer;
        m_layout_changed = adopt_facts(facts) || m_layout_changed;
        if (m_had_session) m_pointer = keep;
        if (!m_displays.empty()) m_pointer = clamp_to_box(m_pointer);
        send_evdev_key(EVDEV_SHIFT_L, true);
        send_evdev_key(EVDEV_SHIFT_L, false);
        if (m_stream.empty()) {
            // The compositor stops the pointer in the bottom-right corner of the
            // outputs: the corner of the box when they share a bottom edge (else the
            // first moves are off until the pointer meets an edge).
            send_relative(CORNER_MOVE, CORNER_MOVE);
            if (!m_displays.empty()) {
                const bm_rect& last = m_displays.back();
                m_device_pointer = clamp_to_box({last.x + last.width, last.y + last.height});
                send_move(m_pointer);
            } else {
                m_device_pointer = m_pointer;
            }
        } else {
            send_move(m_pointer);
        }
        arm_step(WARM_UP_S);
    }

    void ready() {
        m_state = State::Ready;
        auto waiting = std::move(m_waiting);
        m_waiting.clear();
        for (auto& send : waiting) send();
        if (m_said_gone)
            std::fprintf(stderr, "injector: %s is back; injecting again\n", session_name());
        m_said_gone = false;
        m_had_session = true;
    }

    const Route m_route;
    std::mutex m_lock;  // everything below but the layout and the listener
    sd_bus* m_bus = nullptr;
    const std::uint32_t m_portal_version;
    // The portal's back end is KDE's (it picks the one that XDG_CURRENT_DESKTOP names).
    const bool m_kde_portal = desktop_is_kde();
    InjectorStore m_store;
    struct ev_loop* m_loop = nullptr;
    ev_io m_io{};
    ev_timer m_bus_timer{};   // sd-bus's own timeouts
    ev_timer m_step_timer{};  // retry, warm-up, approval notice
    ev_prepare m_prepare{};
    ev_async m_kick{};
    State m_state = State::Unattached;
    std::vector<sd_bus_slot*> m_name_slots;
    sd_bus_slot* m_call_slot = nullptr;     // the start step's pending call
    sd_bus_slot* m_request_slot = nullptr;  // the portal request's Response
    sd_bus_slot* m_closed_slot = nullptr;   // the session's Closed
    std::deque<sd_bus_message*> m_outbox;   // portal events not yet sent
    sd_bus_slot* m_outbox_slot = nullptr;   // the portal event in flight
    Handler m_handler = nullptr;
    Handler m_response_handler = nullptr;
    unsigned m_token_counter = 0;
    std::string m_session;
    std::string m_screencast_session;
    std::string m_stream;  // "" without a ScreenCast stream
    bm_point m_stream_origin;
    bool m_no_screencast = false;
    std::deque<std::function<void()>> m_waiting;
    bool m_said_gone = false;
    bool m_said_approval = false;
    bool m_had_session = false;
    std::vector<bm_rect> m_displays;
    bm_point m_pointer;         // where the last move put the pointer (as asked)
    bm_point m_device_pointer;  // where the backend last put the compositor's pointer
    xkb_context* m_ctx = nullptr;
    xkb_keymap* m_keymap = nullptr;
    std::string m_keymap_source;
    bool m_layout_changed = false;
    std::mutex m_layout_lock;
    std::shared_ptr<KeyLayout> m_layout;
    std::mutex m_listener_lock;
    std::function<void()> m_listener;
};

}  // namespace

std::shared_ptr<Injector> injector_create_gnome(std::string* error) {
    sd_bus* bus = open_session_bus(error);
    if (!bus) return nullptr;
    if (!name_present(bus, MUTTER_NAME, false)) {
        set_error(error, std::string(MUTTER_NAME) + " is not on the session bus");
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return std::make_shared<RemoteDesktopInjector>(RemoteDesktopInjector::Route::Mutter, bus, 0);
}

std::shared_ptr<Injector> injector_create_portal(std::string* error) {
    sd_bus* bus = open_session_bus(error);
    if (!bus) return nullptr;
    if (!name_present(bus, PORTAL_NAME, true)) {
        set_error(error, std::string(PORTAL_NAME) + " is not on the session bus");
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    std::uint32_t version = portal_version(bus, error);
    if (version == 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return std::make_shared<RemoteDesktopInjector>(RemoteDesktopInjector::Route::Portal, bus,
                                                   version);
}
