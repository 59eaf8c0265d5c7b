// Every injection backend against a real display server with a focused window over
// its screen (injection_desk.h): x11 on Xvfb, wayland on headless sway, gnome on
// headless Mutter (relative motion, and with PipeWire running absolute motion
// through a screen cast of the monitor), portal on headless KWin with the desktop
// portal. The key and pointer cases are those of injection_cases.h; then the
// server killed under the backend and started again.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>

#include "input/inject_queue.h"
#include "input/injection_cases.h"
#include "input/injection_desk.h"
#include "support/support.h"

// Last: Xlib's macros clash with names in the headers above.
#include "input/x11_desk.h"

namespace {

using bmtest::DesktopSession;
using injtest::HEIGHT;
using injtest::Lines;
using injtest::WIDTH;

static_assert(WIDTH == DesktopSession::WIDTH && HEIGHT == DesktopSession::HEIGHT);

template <class D>
struct Backend {
    const char* name;  // of the test
    std::function<std::unique_ptr<D>()> make;
};
template <class D>
void PrintTo(const Backend<D>& backend, std::ostream* os) {
    *os << backend.name;
}
template <class D>
std::string name_of(const ::testing::TestParamInfo<Backend<D>>& info) {
    return info.param.name;
}

std::unique_ptr<injtest::RemoteDesk> remote(DesktopSession::Kind kind, const char* backend) {
    return std::make_unique<injtest::RemoteDesk>(kind, backend);
}

const Backend<injtest::Desk> DESKS[] = {
    {"X11", [] { return std::make_unique<injtest::X11Desk>(); }},
    {"Wayland", [] { return std::make_unique<injtest::SwayDesk>(); }},
    {"GnomeRelative", [] { return remote(DesktopSession::Kind::Mutter, "gnome"); }},
    {"GnomeScreenCast", [] { return remote(DesktopSession::Kind::MutterWithPipeWire, "gnome"); }},
    {"KdePortal", [] { return remote(DesktopSession::Kind::KWin, "portal"); }},
};

class InjectionTest : public ::testing::TestWithParam<Backend<injtest::Desk>> {
  protected:
    void SetUp() override {
        desk = GetParam().make();
        ASSERT_NO_FATAL_FAILURE(desk->start());
    }
    void TearDown() override { desk.reset(); }

    std::unique_ptr<injtest::Desk> desk;
};

TEST_P(InjectionTest, KeysArriveWithTheirModifiersInOrder) {
    injection_cases::run_keys(desk->sim());
    EXPECT_EQ(desk->take(injection_cases::KEY_LINES.size()), injection_cases::KEY_LINES)
        << desk->output();
    EXPECT_EQ(desk->take(1, 0.2), Lines{});
    EXPECT_EQ(desk->typed(), injection_cases::KEY_TEXT);
}

TEST_P(InjectionTest, ButtonsClickCountsAndDrags) {
    using namespace injection_cases;
    ASSERT_NO_FATAL_FAILURE(desk->place(BUTTON_POINT));
    run_clicks(desk->sim());
    EXPECT_EQ(desk->take(CLICK_LINES.size()), CLICK_LINES);

    desk->sim().mouse_drag_start();
    desk->sim().mouse_move(DRAG_MOVE.x, DRAG_MOVE.y);
    EXPECT_TRUE(desk->pointer_at(DRAG_END)) << desk->pointer_text();
    desk->sim().mouse_drag_end();
    EXPECT_EQ(desk->take(DRAG_LINES.size()), DRAG_LINES);
    EXPECT_TRUE(desk->left_held());  // the move was a drag

    run_scroll(desk->sim());
    if (desk->continuous_scroll()) {
        // KDE's portal turns wheel clicks into continuous scroll; a click is 15 units.
        EXPECT_EQ(desk->take_axes(2), (Lines{"axis 0 30.00", "axis 1 -15.00"})) << desk->output();
        EXPECT_EQ(desk->take_axes(1, 0.2), Lines{});
    } else {
        EXPECT_EQ(desk->take(SCROLL_LINES.size()), SCROLL_LINES);
    }
    EXPECT_EQ(desk->take(1, 0.2), Lines{});
}

TEST_P(InjectionTest, MovesAreRelativeAndStayOnTheScreen) {
    EXPECT_EQ(desk->backend().displays(), (std::vector<bm_rect>{{0, 0, WIDTH, HEIGHT}}));
    ASSERT_NO_FATAL_FAILURE(desk->place(injection_cases::MOVE_START));
    for (const auto& s : injection_cases::MOVES) {
        desk->sim().mouse_move(s.dx, s.dy);
        EXPECT_TRUE(desk->pointer_at({s.x, s.y}))
            << s.dx << "," << s.dy << " left the pointer at " << desk->pointer_text();
        EXPECT_EQ(desk->backend().pointer_location(), (bm_point{s.x, s.y}));
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, InjectionTest, ::testing::ValuesIn(DESKS),
                         name_of<injtest::Desk>);

const Backend<injtest::LosableDesk> LOSABLE_DESKS[] = {
    {"X11", [] { return std::make_unique<injtest::X11Desk>(); }},
    {"Wayland", [] { return std::make_unique<injtest::SwayDesk>(); }},
    {"Gnome", [] { return remote(DesktopSession::Kind::Mutter, "gnome"); }},
    {"Portal", [] { return remote(DesktopSession::Kind::KWin, "portal"); }},
};

// A desk whose server goes away, with what the backend says on standard error, and
// the lines it says when the server goes and when it is back.
class LossTest : public ::testing::TestWithParam<Backend<injtest::LosableDesk>> {
  protected:
    void SetUp() override {
        desk = GetParam().make();
        ASSERT_NO_FATAL_FAILURE(desk->start());
        gone = "injector: " + desk->server_name() +
               " is gone; no input is injected until it is back\n";
        back = "injector: " + desk->server_name() + " is back; injecting again\n";
    }

    bmtest::TempDir dir;
    bmtest::StderrCapture log{dir.file("stderr")};
    std::unique_ptr<injtest::LosableDesk> desk;
    std::string gone, back;
};

// The server killed under the backend (a crash, a logout) while events are being
// injected from two threads, then started again on the same socket and bus.
TEST_P(LossTest, InjectorOutlivesItsServerAndInjectsIntoItsSuccessor) {
    InputSimulator& sim = desk->sim();
    EXPECT_TRUE(sim.simulate_key("a"));
    EXPECT_EQ(desk->take(2), (Lines{"KeyPress 38", "KeyRelease 38"})) << desk->output();

    injection_cases::InjectionFlood flood(sim);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    desk->kill_server();
    EXPECT_TRUE(bmtest::wait_until([&] { return log.count(gone) == 1; })) << log.text();
    flood.stop();
    desk->close_window();
    // Names still resolve; nothing is posted anywhere.
    EXPECT_TRUE(sim.simulate_key("a"));
    if (desk->forgets_displays()) {
        EXPECT_TRUE(desk->backend().displays().empty());
    }

    ASSERT_NO_FATAL_FAILURE(desk->restart_server([&] {
        EXPECT_TRUE(bmtest::wait_until([&] { return log.count(back) == 1; })) << log.text();
    }));
    EXPECT_TRUE(sim.simulate_key("b"));
    EXPECT_EQ(desk->take(2), (Lines{"KeyPress 56", "KeyRelease 56"})) << desk->output();
    EXPECT_EQ(desk->backend().displays(), (std::vector<bm_rect>{{0, 0, WIDTH, HEIGHT}}));
    EXPECT_EQ(log.count(gone), 1u) << log.text();
    EXPECT_EQ(log.count(back), 1u) << log.text();
}

// Holds a process still (SIGSTOP) while it lives.
class Stopped {
  public:
    explicit Stopped(pid_t pid) : m_pid(pid) { ::kill(m_pid, SIGSTOP); }
    ~Stopped() { resume(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    void resume() {
        if (m_pid > 0) ::kill(m_pid, SIGCONT);
        m_pid = -1;
    }
    // The process has ended: nothing to let go.
    void forget() { m_pid = -1; }

  private:
    pid_t m_pid;
};

// Nothing pressed while no session takes input reaches the session that comes
// next: not what the queue held when the server went (the server held still, so
// that a remote-desktop backend's calls stay unanswered and the queue waits), not
// what came while it was gone, not what came while the new session was being made
// (the new server, and the loop that makes the session, held still meanwhile).
// A key and a button held when the server went are not released into the new
// session. Only what comes once it is back arrives. Through a queue, as the daemon
// injects.
TEST_P(LossTest, NothingPressedBeforeASessionIsReadyReachesIt) {
    InputSimulator sim(injector_queued(desk->shared_backend()));
    const Injector& backend = sim.backend();

    EXPECT_TRUE(sim.simulate_key_down("z"));
    sim.mouse_drag_start();
    EXPECT_EQ(desk->take(2), (Lines{"KeyPress 52", "ButtonPress 1"})) << desk->output();

    desk->close_window();
    {
        Stopped still(desk->server_pid());
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(sim.simulate_key("q"));
        desk->kill_server();
        still.forget();
    }
    ASSERT_TRUE(bmtest::wait_until([&] { return log.count(gone) == 1; })) << log.text();
    EXPECT_EQ(backend.input_session(), 0u);
    EXPECT_TRUE(sim.simulate_key("x"));

    int made_while_making = 0;
    desk->hold_backend();
    ASSERT_NO_FATAL_FAILURE(desk->restart_server([&] {
        Stopped still(desk->server_pid());
        // Let the backend see the new server and begin a session on it, then hold
        // it: it cannot finish while both are held.
        desk->release_backend();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        desk->hold_backend();
        for (int i = 0; i < 5 && backend.input_session() == 0; ++i) {
            EXPECT_TRUE(sim.simulate_key("y"));
            ++made_while_making;
        }
        desk->release_backend();
        still.resume();
        EXPECT_TRUE(bmtest::wait_until([&] { return log.count(back) == 1; })) << log.text();
    }));
    // made_while_making is 0 only where the backend made its session before the test
    // held it (a server quicker than the hold): that run shows the rest.
    EXPECT_NE(backend.input_session(), 0u);

    sim.simulate_key_up("z");
    sim.mouse_drag_end();
    EXPECT_TRUE(sim.simulate_key("b"));
    EXPECT_EQ(desk->take(2), (Lines{"KeyPress 56", "KeyRelease 56"})) << desk->output();
    EXPECT_EQ(desk->take(1, 0.3), Lines{}) << desk->output();
}

INSTANTIATE_TEST_SUITE_P(Servers, LossTest, ::testing::ValuesIn(LOSABLE_DESKS),
                         name_of<injtest::LosableDesk>);

}  // namespace
