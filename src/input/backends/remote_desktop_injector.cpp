// The backends over a desktop's remote-desktop service on the D-Bus session bus,
// for the Wayland sessions of GNOME and KDE Plasma, whose compositors offer no
// Wayland protocol for synthetic input:
//   gnome   Mutter's own interface (org.gnome.Mutter.RemoteDesktop): no dialog.
//   portal  the desktop portal's RemoteDesktop interface: no dialog on KDE Plasma
//           for keyboard and pointer; a dialog at each session start on GNOME.
//
// This file holds what both share: the session's life (start, warm-up, loss and
// retry), the events that wait for it, the pointer and the keymap. The pieces:
//   sd_bus_loop.h     the bus connection, driven by the server's libev loop
//   wayland_probe.h   the compositor's outputs and keymap, read at session start
//   mutter_session.h  Mutter's session: its start steps and its events on the wire
//   portal_session.h  the portal's
//
// One bus connection and one session for the backend's life: a session belongs to
// the connection that made it and ends with it. Injections come from the loop
// thread and from the injector's timer thread; they send under m_lock and wake
// the loop (SdBusLoop::kick) so that it sees output still waiting. A lost session
// shows itself by a signal (the session's Closed, or the service leaving the bus)
// rather than by failed calls.
//
// Each start step is an asynchronous call answered on the loop. Then a warm-up:
// Mutter makes its virtual devices at the first event, and a key sent with that
// event reaches the focused window only as a key already held when it gains focus.
// So a Shift tap and a pointer move go first (KWin passes the tap on to the
// focused window; a lone release would not make Mutter's keyboard), and the
// session takes input WARM_UP_S later.
//
// Input is posted only into a ready session: whatever arrives while there is none,
// while one is being made, waits for the user's approval or warms up, is dropped,
// never kept for later. A session can follow a logout, a lock or a switch of user,
// and what a controller pressed before it is not meant for whoever has it now.
// input_session() is 0 until the session is ready and new for each one.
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
//   "injector: NAME is ready; injecting"            (the first session of a run)
//   "injector: NAME is back; injecting again"
//   "injector: cannot start NAME (WHY); no input is injected until it starts"
//   "injector: input waits for approval in the desktop's remote desktop dialog"
//   "injector: the desktop portal refused remote input; no input will be injected"
// NAME is "the GNOME remote desktop session" or "the desktop portal's remote
// desktop session".
#include "input/backends/backends.h"

#include <ev.h>
#include <systemd/sd-bus.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "input/backends/backend_base.h"
#include "input/backends/mutter_session.h"
#include "input/backends/portal_session.h"
#include "input/backends/remote_session.h"
#include "input/backends/sd_bus_loop.h"
#include "input/backends/wayland_output.h"
#include "input/backends/wayland_probe.h"
#include "input/simulator.h"

namespace {

// Mutter needs about this long after its first event before a key reaches the
// focused window as a key event (measured: 0.1-0.2 s headless).
constexpr double WARM_UP_S = 0.3;
// How often a lost session is tried again. A service that is not on the bus
// answers at once, so trying costs nothing.
constexpr double RETRY_S = 2.0;
// A Start that the portal has not answered after this long waits for a dialog.
constexpr double APPROVAL_NOTICE_S = 1.0;
// A relative move that takes the pointer into the bottom-right corner of any screen.
constexpr double CORNER_MOVE = 100000.0;

constexpr std::uint32_t EVDEV_SHIFT_L = 42;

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

class RemoteDesktopInjector final : public LayoutBackend, BusClient, SessionOwner {
  public:
    // Takes bus; make makes the session (Mutter's or the portal's) over it.
    RemoteDesktopInjector(
        sd_bus* bus,
        const std::function<std::unique_ptr<RemoteSession>(SdBusLoop&, SessionOwner&)>& make)
        : m_bus(bus, *this), m_session(make(m_bus, *this)) {
        session_ended();  // until the first session is ready
        m_ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        adopt_facts(wayland_probe());
    }

    ~RemoteDesktopInjector() override {
        std::lock_guard<std::mutex> hold(m_lock);
        close_bus();
        if (m_keymap) xkb_keymap_unref(m_keymap);
        if (m_ctx) xkb_context_unref(m_ctx);
    }

    const char* kind() const override { return m_session->kind(); }

    void attach(struct ev_loop* loop, InjectorStore store) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_loop) return;
        m_loop = loop;
        m_store = std::move(store);
        ev_timer_init(&m_step_timer, on_step_timer, 0., 0.);
        m_step_timer.data = this;
        m_bus.attach(loop);
        if (m_bus.bus()) {
            watch_bus();
            start_session();
        } else {
            wait_retry();
        }
    }

    void detach() override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_loop) return;
        if (m_bus.bus() && m_session->open()) {
            m_session->stop();
            sd_bus_flush(m_bus.bus());
        }
        reset_session();
        m_state = State::Detached;
        ev_timer_stop(m_loop, &m_step_timer);
        m_bus.detach();
        m_loop = nullptr;
    }

    void key(std::uint16_t code, bool down) override {
        std::lock_guard<std::mutex> hold(m_lock);
        post([this, code, down] { send_key(code, down); });
    }

    void key_tap(std::uint16_t code, unsigned modifiers) override {
        const ModifierTap tap(layout().get(), code, modifiers);
        std::lock_guard<std::mutex> hold(m_lock);
        post([this, tap] {
            tap.post([this](std::uint16_t key, bool down) { send_key(key, down); },
                     [this] { sd_bus_flush(m_bus.bus()); });
        });
    }

    void move_to(bm_point point, int /*held*/) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_displays.empty()) point = clamp_to_box(displays_box(m_displays), point);
        m_pointer = point;
        post([this, point] { send_move(point); });
    }

    void button(int button, bool down, int click_count) override {
        std::uint32_t code = evdev_button(button);
        std::lock_guard<std::mutex> hold(m_lock);
        post([this, code, down, click_count] {
            post_button(down, click_count, [&](bool press) { m_session->button(code, press); });
        });
    }

    // The axes grow downwards and rightwards, wheel 1 and 2 upwards and leftwards.
    void scroll(std::int32_t wheel1, std::int32_t wheel2) override {
        std::lock_guard<std::mutex> hold(m_lock);
        post([this, wheel1, wheel2] {
            if (wheel1) m_session->axis(0, -wheel_clicks(wheel1));
            if (wheel2) m_session->axis(1, -wheel_clicks(wheel2));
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

    // Sends now when the session is ready; otherwise the event goes nowhere.
    template <class Send>
    void post(Send&& send) {
        if (m_state != State::Ready) return;
        send();
        m_bus.kick();
    }

    void send_key(std::uint16_t code, bool down) {
        if (code < 8) return;
        m_session->key(std::uint32_t(code) - 8, down);
    }

    // Puts the pointer at point: absolutely on the stream's monitor, or by the
    // distance from where the pointer was put last.
    void send_move(bm_point point) {
        if (m_session->absolute())
            m_session->motion_to(point);
        else
            m_session->motion(double(point.x) - m_device_pointer.x,
                              double(point.y) - m_device_pointer.y);
        m_device_pointer = point;
    }

    // ---- What the compositor said (outputs, keymap). Returns whether the layout changed.

    bool adopt_facts(const DesktopFacts& facts) {
        m_displays = facts.displays;
        if (!m_displays.empty()) m_pointer = displays_centre(m_displays);
        if (!m_ctx) return false;
        if (m_keymap && facts.keymap == m_keymap_source) return false;
        xkb_keymap* keymap = compile_keymap(m_ctx, facts.keymap);
        if (!keymap) return false;
        if (m_keymap) xkb_keymap_unref(m_keymap);
        m_keymap = keymap;
        m_keymap_source = facts.keymap;
        replace_layout(key_layout_from_xkb(m_keymap));
        return true;
    }

    bm_point main_display_origin() const override {
        return m_displays.empty() ? bm_point{} : bm_point{m_displays[0].x, m_displays[0].y};
    }
    void events_in_flight(std::size_t count) override { report_in_flight(count); }

    // ---- The loop's watchers.

    void bus_ready() override {
        bool layout_changed = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (!m_bus.process()) bus_lost();
            layout_changed = m_layout_changed;
            m_layout_changed = false;
            m_bus.refresh();
        }
        if (layout_changed) announce_layout();
    }

    void bus_prepare() override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_bus.refresh();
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

    // ---- Session lifecycle (m_lock held, loop thread).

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
                    m_said_approval = true;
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
        m_bus.refresh();
        return changed;
    }

    void start_session() {
        reset_session();
        if (!m_bus.bus()) {
            wait_retry();
            return;
        }
        m_state = State::Starting;
        m_said_approval = false;
        m_session->start(m_store);
    }

    void reset_session() {
        session_ended();
        m_session->reset();
        if (m_loop) ev_timer_stop(m_loop, &m_step_timer);
    }

    void close_bus() {
        reset_session();
        m_bus.close();
    }

    // One line per outage, whichever way it showed.
    void say_gone(const std::string& why = {}) {
        if (m_said_gone) return;
        m_said_gone = true;
        if (why.empty() || m_had_session)
            std::fprintf(stderr, "injector: %s is gone; no input is injected until it is back\n",
                         m_session->name());
        else
            std::fprintf(stderr,
                         "injector: cannot start %s (%s); no input is injected until it starts\n",
                         m_session->name(), why.c_str());
    }

    void session_lost(const std::string& why) override {
        if (m_state == State::Refused || m_state == State::Detached) return;
        say_gone(why);
        reset_session();
        m_state = State::Waiting;
        arm_step(RETRY_S);
    }

    void session_refused() override {
        std::fprintf(stderr,
                     "injector: the desktop portal refused remote input; no input will be "
                     "injected\n");
        reset_session();
        m_state = State::Refused;
    }

    void session_awaits_user() override {
        m_state = State::Approval;
        arm_step(APPROVAL_NOTICE_S);
    }

    void bus_lost() {
        if (m_state != State::Refused) say_gone("the session bus went away");
        close_bus();
        if (m_state != State::Refused && m_state != State::Detached) m_state = State::NoBus;
        arm_step(RETRY_S);
    }

    void wait_retry() {
        m_state = m_bus.bus() ? State::Waiting : State::NoBus;
        arm_step(RETRY_S);
    }

    void reopen_bus() {
        if (!m_bus.reopen()) {
            arm_step(RETRY_S);
            return;
        }
        watch_bus();
        start_session();
    }

    // The service's names: leaving the bus ends the session, coming back starts one.
    void watch_bus() {
        for (const char* name : m_session->services()) m_bus.watch_name(name, on_name_owner, this);
    }

    static int on_name_owner(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<RemoteDesktopInjector*>(data);
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
        if (new_owner && *new_owner) {
            if (self->m_state == State::Waiting) self->start_session();
        } else if (self->m_state == State::Starting || self->m_state == State::Approval ||
                   self->m_state == State::WarmingUp || self->m_state == State::Ready) {
            self->session_lost("");
        }
        return 0;
    }

    // The first events make the compositor's virtual devices; see the file comment.
    void session_started() override {
        m_state = State::WarmingUp;
        bm_point keep = m_pointer;
        m_layout_changed = adopt_facts(wayland_probe()) || m_layout_changed;
        if (m_had_session) m_pointer = keep;
        if (!m_displays.empty()) m_pointer = clamp_to_box(displays_box(m_displays), m_pointer);
        m_session->key(EVDEV_SHIFT_L, true);
        m_session->key(EVDEV_SHIFT_L, false);
        if (!m_session->absolute()) {
            // The compositor stops the pointer in the bottom-right corner of the
            // outputs: the corner of the box when they share a bottom edge (else the
            // first moves are off until the pointer meets an edge).
            m_session->motion(CORNER_MOVE, CORNER_MOVE);
            if (!m_displays.empty()) {
                const bm_rect& last = m_displays.back();
                m_device_pointer = clamp_to_box(displays_box(m_displays),
                                                {last.x + last.width, last.y + last.height});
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
        session_began();
        if (m_said_gone)
            std::fprintf(stderr, "injector: %s is back; injecting again\n", m_session->name());
        else if (!m_had_session)
            std::fprintf(stderr, "injector: %s is ready; injecting\n", m_session->name());
        m_said_gone = false;
        m_had_session = true;
    }

    std::mutex m_lock;  // everything below; the layout and its listener have their own
    SdBusLoop m_bus;
    std::unique_ptr<RemoteSession> m_session;  // made once, started again after each loss
    InjectorStore m_store;
    struct ev_loop* m_loop = nullptr;
    ev_timer m_step_timer{};  // retry, warm-up, approval notice
    State m_state = State::Unattached;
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
};

}  // namespace

std::shared_ptr<Injector> injector_create_gnome(std::string* error) {
    sd_bus* bus = bus_open_session(error);
    if (!bus) return nullptr;
    if (!mutter_present(bus, error)) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return std::make_shared<RemoteDesktopInjector>(bus, mutter_session_create);
}

std::shared_ptr<Injector> injector_create_portal(std::string* error) {
    sd_bus* bus = bus_open_session(error);
    if (!bus) return nullptr;
    std::uint32_t version = portal_version(bus, error);
    if (version == 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return std::make_shared<RemoteDesktopInjector>(
        bus, [version](SdBusLoop& loop, SessionOwner& owner) {
            return portal_session_create(loop, owner, version);
        });
}
