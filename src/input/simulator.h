// The backend interface (class Injector) and the injector (class InputSimulator)
// that owns the key-name table and the button flags. Private to the input module,
// its backends, tests and benchmarks; the server core uses the bridges of
// injector.h.
//
// Threads: the loop thread calls the injector; the delayed button-up runs on the
// injector's own timer thread and a layout change arrives on the backend's watcher
// thread. Backends therefore serialise their own calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "input/injector.h"
#include "input/keynames.h"

// Modifiers of a tap; the masks combine.
enum : unsigned { BM_MOD_SHIFT = 1u, BM_MOD_CTRL = 2u, BM_MOD_ALT = 4u };

class KeyLayout;
// Keycodes of the left Shift, Control and Alt keys that modifiers (BM_MOD_*) name, in
// that order, on layout (none without a layout). Returns how many were written.
int injector_modifier_codes(const KeyLayout* layout, unsigned modifiers, std::uint16_t out[3]);

// Pointer buttons as the injector numbers them.
enum : int { BM_BUTTON_NONE = -1, BM_BUTTON_LEFT = 0, BM_BUTTON_RIGHT = 1, BM_BUTTON_OTHER = 2 };

class Injector {
  public:
    virtual ~Injector() = default;
    virtual const char* kind() const = 0;  // "x11", "wayland", "gnome", "portal", "log", "none"

    // One key event for an X keycode.
    virtual void key(std::uint16_t code, bool down) = 0;
    // Key-down then key-up. With modifiers: the modifier keys go down first, the key
    // is held for 1000 microseconds, and the modifiers come up in reverse order.
    virtual void key_tap(std::uint16_t code, unsigned modifiers) = 0;
    // Moves the pointer to an absolute point; held is the button the injector holds
    // (BM_BUTTON_NONE: a plain move), so the move is a drag of that button.
    virtual void move_to(bm_point point, int held) = 0;
    // A button event at the current point; click_count 1 or more.
    virtual void button(int button, bool down, int click_count) = 0;
    // One scroll event: wheel 1 vertical, wheel 2 horizontal, in pixels; positive
    // values scroll up / left.
    virtual void scroll(std::int32_t wheel1, std::int32_t wheel2) = 0;

    virtual bm_point pointer_location() = 0;
    // Display rectangles in root-window coordinates, the main display first.
    virtual std::vector<bm_rect> displays() = 0;
    // The keyboard layout now in force (nullptr: none known).
    virtual std::shared_ptr<KeyLayout> layout() = 0;
    // Called (on any thread) after the layout changed; nullptr unsubscribes and
    // waits for a call in progress.
    virtual void set_layout_listener(std::function<void()> listener) { (void)listener; }

    // Backends that talk to a service through the server's loop (D-Bus) start on
    // loop here, before it runs or on its thread; called once. detach (loop thread)
    // ends their session and stops their watchers. Other backends ignore both.
    virtual void attach(struct ev_loop* loop, InjectorStore store) {
        (void)loop;
        (void)store;
    }
    virtual void detach() {}

    // The desktop session that input reaches now: 0 while none takes it (the server
    // is gone, or a new session is still being made), else a number that no earlier
    // session of this backend had. Input is only ever posted into the session that
    // was there when it was pressed: the queue (inject_queue.h) drops an event whose
    // session ended before its turn came, and the injector forgets keys and buttons
    // held in a session that ended, so that their release sends nothing. Backends
    // that are ready when made start at session 1.
    virtual std::uint64_t input_session() const { return m_session.load(); }

    // Backends whose events complete after the call returns (a D-Bus call that
    // waits for its answer) call report_in_flight with how many of their events
    // are still on their way, each time that changes; the queue in front of the
    // backend (inject_queue.h) holds later events back meanwhile, and merges
    // their motion. Backends that post before returning never call it.
    void report_in_flight(std::size_t count) {
        std::lock_guard<std::mutex> hold(m_flight_lock);
        if (m_flight_listener) m_flight_listener(count);
    }
    // nullptr unsubscribes and waits for a call in progress.
    void set_flight_listener(std::function<void(std::size_t)> listener) {
        std::lock_guard<std::mutex> hold(m_flight_lock);
        m_flight_listener = std::move(listener);
    }

  protected:
    // Backends: input reaches a new session from now on; no session takes input.
    void session_began() { m_session.store(m_sessions.fetch_add(1) + 1); }
    void session_ended() { m_session.store(0); }

  private:
    std::mutex m_flight_lock;  // held while the listener runs
    std::function<void(std::size_t)> m_flight_listener;
    std::atomic<std::uint64_t> m_sessions{1};  // the last number handed out
    std::atomic<std::uint64_t> m_session{1};   // see input_session
};

// The log backend over a line sink (benchmarks write into memory). sink receives
// each line without its newline; calls are serialised.
std::shared_ptr<Injector> injector_create_log_sink(std::function<void(std::string_view)> sink);

// The injector's event record: value holds the button (bits 0-7: 0 left, 1 right,
// other values the centre button) and the click count (value >> 8), or a scroll
// amount. The other fields are not read.
struct sim_event {
    std::uint32_t type = 0;
    std::int32_t value = 0;
    std::uint32_t tv_sec = 0;
    std::uint32_t tv_nsec = 0;
};

constexpr double BM_MOUSE_UP_DELAY_S = 2.0;

class InputSimulator {
  public:
    explicit InputSimulator(std::shared_ptr<Injector> backend);
    ~InputSimulator();
    InputSimulator(const InputSimulator&) = delete;
    InputSimulator& operator=(const InputSimulator&) = delete;

    KeyNameTable& names() { return m_names; }
    Injector& backend() { return *m_backend; }

    // Key operations by name (looked up upper-cased). false: the name is not in the
    // map and nothing was posted.
    bool simulate_key_down(std::string_view name);
    bool simulate_key_up(std::string_view name);
    bool simulate_key(std::string_view name);
    // ctrl_cmd is the shortcut modifier, Control on this platform; masks combine.
    bool simulate_key_mod(std::string_view name, bool shift, bool ctrl_cmd, bool control, bool alt);

    void mouse_move(std::int32_t dx, std::int32_t dy);
    void mouse_down(sim_event event);
    void mouse_up(sim_event event);
    void mouse_drag_start();
    void mouse_drag_end();
    // mouse_up(event) after delay_s on the injector's timer thread.
    void mouse_up_delay(sim_event event, double delay_s = BM_MOUSE_UP_DELAY_S);
    void scroll_wheel(sim_event w, sim_event z);
    void scroll_wheel_z(sim_event z);
    // The target point of a relative move (posts nothing).
    bm_point mouse_point(std::int32_t dx, std::int32_t dy);

    bool button_held(int button) const;

  private:
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        sim_event event;
    };
    void delay_loop();

    std::shared_ptr<Injector> m_backend;
    KeyNameTable m_names;
    // Whether a key or button pressed in session pressed_in is down in the session
    // that input reaches now (Injector::input_session).
    bool released_here(std::uint64_t pressed_in) const;

    // Keys down by code, and buttons by BM_BUTTON_*, each with the session they went
    // down in; 0 (buttons): up. Keys go down and up on the loop thread, buttons also
    // on the delay thread.
    std::mutex m_keys_lock;
    std::map<std::uint16_t, std::uint64_t> m_keys_down;  // guarded by m_keys_lock
    std::atomic<std::uint64_t> m_buttons_down[3] = {};

    std::mutex m_delay_lock;
    std::condition_variable m_delay_wake;
    std::vector<Delayed> m_delayed;  // guarded by m_delay_lock
    bool m_delay_stop = false;       // guarded by m_delay_lock
    std::thread m_delay_thread;      // started by the first mouse_up_delay
};

// The injector of a server (nullptr when the server has none).
InputSimulator* input_simulator_of(bm_input* input);
