// The display servers of the injection tests, each with a fullscreen window that
// has the focus and records what arrives (in the words of injection_cases.h), and
// the backend under test on it. One test body serves every backend through Desk;
// the Wayland desks are here (headless sway for the wlroots backend; headless
// Mutter and KWin for gnome and portal), the X11 one in x11_desk.h.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "input/backends/backends.h"
#include "input/injection_cases.h"
#include "input/remote_desktop_fixture.h"
#include "input/simulator.h"
#include "input/wayland_observer.h"
#include "support/desktop_session.h"
#include "support/support.h"
#include "support/sway.h"

// Skips the test with one line where server (sway, a desktop session) cannot start
// here at all (not installed, no software renderer); any other failure to start
// fails it.
#define START_SERVER(server)                                                      \
    do {                                                                          \
        if (!(server).ok() && (server).cannot_start())                            \
            GTEST_SKIP() << "the server cannot start here: " << (server).error(); \
        ASSERT_TRUE((server).ok()) << (server).error();                           \
    } while (0)

namespace injtest {

using injection_cases::HEIGHT;
using injection_cases::WIDTH;
using Lines = std::vector<std::string>;

class Desk {
  public:
    virtual ~Desk() = default;

    // Starts the server, the window and the backend: a fatal failure when one does
    // not come up; a skip (one line) where the server cannot start here at all.
    virtual void start() = 0;

    InputSimulator& sim() { return *m_sim; }
    Injector& backend() { return *m_backend; }

    // Key, button and wheel events until count of them arrived or timeout_s passed.
    virtual Lines take(std::size_t count, double timeout_s = bmtest::PATIENCE_S) = 0;
    // What the key presses typed, read without modifiers.
    virtual std::string typed() = 0;
    // Puts the pointer at point and waits until the window saw it there.
    virtual void place(bm_point point) = 0;
    // Whether the pointer arrived at point (after a move by the injector).
    virtual bool pointer_at(bm_point point) = 0;
    virtual std::string pointer_text() = 0;
    // The left button was held at the last motion (once the button's events were taken).
    virtual bool left_held() = 0;
    // Wheel clicks arrive as continuous scroll ("axis AXIS VALUE", take_axes).
    virtual bool continuous_scroll() const { return false; }
    virtual Lines take_axes(std::size_t, double = bmtest::PATIENCE_S) { return {}; }
    // What the window printed, for failure messages.
    virtual std::string output() { return {}; }

  protected:
    void open(std::shared_ptr<Injector> backend) {
        m_backend = std::move(backend);
        m_sim = std::make_unique<InputSimulator>(m_backend);
    }
    void close() {
        m_sim.reset();
        m_backend.reset();
    }

    std::shared_ptr<Injector> m_backend;
    std::unique_ptr<InputSimulator> m_sim;
};

// A desk whose server can be killed and started again (a crash, a logout).
class LosableDesk : public Desk {
  public:
    // How the backend's lines name the server.
    virtual std::string server_name() const = 0;
    virtual void kill_server() = 0;
    // Starts the server again with a new window; back() checks that the backend
    // said it is back, at the point where it must have.
    virtual void restart_server(const std::function<void()>& back) = 0;
    virtual void close_window() = 0;
    // The displays are unknown while the server is gone.
    virtual bool forgets_displays() const { return false; }
    // The server's process, which a test holds still (SIGSTOP) and lets go (SIGCONT).
    virtual pid_t server_pid() const = 0;
    // Holds still, and lets go, the loop on which a backend makes its sessions (the
    // remote-desktop backends'); a backend that reconnects on a thread of its own
    // is held well enough by its server held still.
    virtual void hold_backend() {}
    virtual void release_backend() {}
    // The backend, for a queue in front of it (inject_queue.h) as the daemon has.
    std::shared_ptr<Injector> shared_backend() { return m_backend; }
};

// Common to the Wayland desks: the window and what it saw.
class WaylandDesk : public LosableDesk {
  public:
    Lines take(std::size_t count, double timeout_s = bmtest::PATIENCE_S) override {
        return window->take(count, timeout_s);
    }
    std::string typed() override { return window->typed(); }
    void place(bm_point point) override {
        sim().backend().move_to(point, BM_BUTTON_NONE);
        ASSERT_TRUE(window->wait_pointer(point.x, point.y)) << pointer_text();
    }
    bool pointer_at(bm_point point) override { return window->wait_pointer(point.x, point.y); }
    std::string pointer_text() override {
        return std::to_string(window->pointer().first) + "," +
               std::to_string(window->pointer().second);
    }
    bool left_held() override { return window->left_held_in_motion(); }
    Lines take_axes(std::size_t count, double timeout_s = bmtest::PATIENCE_S) override {
        return window->take_axes(count, timeout_s);
    }
    std::string output() override { return window->output(); }
    void close_window() override { window.reset(); }

    // Makes the window on socket and waits until it covers the screen.
    void map_window(const std::string& socket) {
        window = std::make_unique<wltest::Window>(socket);
        window->ignore_key(m_ignored_key);
        ASSERT_TRUE(window->wait_mapped(WIDTH, HEIGHT))
            << window->size().first << "x" << window->size().second << " " << window->output();
    }

    std::unique_ptr<wltest::Window> window;

  protected:
    unsigned m_ignored_key = 0;
};

// The wlroots backend on a private headless sway.
class SwayDesk : public WaylandDesk {
  public:
    explicit SwayDesk(std::vector<bmtest::SwayOutput> outputs = {bmtest::SwayOutput{}})
        : sway(std::move(outputs)) {}
    ~SwayDesk() override {
        close();
        window.reset();
    }

    void start() override {
        ASSERT_NO_FATAL_FAILURE(start_server());
        if (::testing::Test::IsSkipped()) return;
        open_backend();
    }
    // sway and the window; the backend comes with open_backend.
    void start_server() {
        START_SERVER(sway);
        map_window(sway.socket());
    }
    // The window has the keyboard focus once the virtual keyboard is there.
    void open_backend() {
        std::string error;
        auto backend = injector_create_wayland(sway.socket(), &error);
        ASSERT_NE(backend, nullptr) << error;
        EXPECT_STREQ(backend->kind(), "wayland");
        open(backend);
        ASSERT_TRUE(window->wait_keyboard()) << window->output();
    }

    std::string server_name() const override { return "Wayland compositor " + sway.socket(); }
    void kill_server() override { sway.kill(); }
    void restart_server(const std::function<void()>& back) override {
        ASSERT_TRUE(sway.restart()) << sway.error();
        back();
        map_window(sway.socket());
        ASSERT_TRUE(window->wait_keyboard());
    }
    bool forgets_displays() const override { return true; }
    pid_t server_pid() const override { return sway.pid(); }

    bmtest::Sway sway;
};

// A remote-desktop backend (gnome, portal) on a private desktop session, driven by
// a loop of its own as the server's loop drives it.
class RemoteDesk : public WaylandDesk {
  public:
    RemoteDesk(bmtest::DesktopSession::Kind kind, const char* backend)
        : m_kind(kind), m_backend_name(backend) {
        m_ignored_key = 50;  // the session's warm-up Shift tap, which the window may miss
    }
    ~RemoteDesk() override {
        close_backend();
        window.reset();
        session.reset();
    }

    // The session start (without a dialog on both) puts the pointer in the middle
    // of the screen.
    void start() override {
        session = std::make_unique<bmtest::DesktopSession>(m_kind);
        START_SERVER(*session);
        ASSERT_NO_FATAL_FAILURE(map_window(session->socket()));
        ASSERT_NO_FATAL_FAILURE(open_backend());
        ASSERT_TRUE(window->wait_keyboard()) << window->output();
        ASSERT_NO_FATAL_FAILURE(wait_ready());
        // Where the pointer entered the window can date from before Mutter put the
        // window in its place (no motion follows a window that moves under a still
        // pointer), so the test reads it after a step away and back: steps that
        // cannot mend a start that missed the middle.
        backend().move_to({WIDTH / 2 + 1, HEIGHT / 2 + 1}, BM_BUTTON_NONE);
        backend().move_to({WIDTH / 2, HEIGHT / 2}, BM_BUTTON_NONE);
        ASSERT_TRUE(window->wait_pointer(WIDTH / 2, HEIGHT / 2)) << window->output();
    }
    void open_backend() {
        std::string error;
        auto backend = injector_create(m_backend_name, &error, nullptr);
        ASSERT_NE(backend, nullptr) << error;
        EXPECT_STREQ(backend->kind(), m_backend_name);
        open(backend);
        m_loop = std::make_unique<rdtest::LoopThread>(*m_backend, store.store());
    }
    // Input before the session is ready (it warms up after it started) goes nowhere.
    void wait_ready() {
        ASSERT_TRUE(bmtest::wait_until([&] { return backend().input_session() != 0; }));
    }
    void close_backend() {
        m_loop.reset();
        close();
    }

    bool continuous_scroll() const override { return m_kind == bmtest::DesktopSession::Kind::KWin; }
    std::string server_name() const override {
        return m_kind == bmtest::DesktopSession::Kind::KWin
                   ? "the desktop portal's remote desktop session"
                   : "the GNOME remote desktop session";
    }
    void kill_server() override { session->kill_compositor(); }
    pid_t server_pid() const override { return session->compositor_pid(); }
    void hold_backend() override { m_loop->hold(); }
    void release_backend() override { m_loop->release(); }
    void restart_server(const std::function<void()>& back) override {
        ASSERT_TRUE(session->restart_compositor()) << session->error();
        map_window(session->socket());
        back();
        // The new session's warm-up made the keyboard that focuses the window.
        ASSERT_TRUE(window->wait_keyboard()) << window->output();
    }

    std::unique_ptr<bmtest::DesktopSession> session;
    rdtest::MemoryStore store;

  private:
    bmtest::DesktopSession::Kind m_kind;
    const char* m_backend_name;
    std::unique_ptr<rdtest::LoopThread> m_loop;
};

}  // namespace injtest
