// The gnome backend against a private headless Mutter on a bus of its own: a
// fullscreen window that has the focus records what Mutter's remote desktop
// delivers. The key and pointer cases are those of every backend
// (injection_cases.h), with relative motion and, with PipeWire running, absolute
// motion through a screen cast of the monitor.
#include <gtest/gtest.h>

#include "input/backends/backends.h"
#include "input/injection_cases.h"
#include "input/remote_desktop_fixture.h"
#include "input/simulator.h"
#include "input/wayland_observer.h"
#include "support/desktop_session.h"
#include "support/support.h"

namespace {

using bmtest::DesktopSession;
using injection_cases::HEIGHT;
using injection_cases::WIDTH;
using wltest::Lines;

// The shared move cases clamp at WIDTH - 1 and HEIGHT - 1, and the window is awaited at WIDTH x
// HEIGHT, so they only hold if the session's monitor has exactly that size.
static_assert(WIDTH == DesktopSession::WIDTH && HEIGHT == DesktopSession::HEIGHT);

// This is a macro because GTEST_SKIP and ASSERT_TRUE return from the enclosing function (SetUp). A
// compositor that cannot start here skips the test, while any other failed start is fatal; the
// do/while(0) makes it one statement.
#define START_DESKTOP(session)                                                         \
    do {                                                                               \
        if (!(session).ok() && (session).cannot_start())                               \
            GTEST_SKIP() << "the compositor cannot start here: " << (session).error(); \
        ASSERT_TRUE((session).ok()) << (session).error();                              \
    } while (0)

class GnomeTest : public ::testing::TestWithParam<DesktopSession::Kind> {
  protected:
    // The order matters: the window connects to the running session's socket, and only then are
    // the backend, the simulator and the loop thread built on that backend. settle() then waits
    // until the seat is ready before any test injects.
    void SetUp() override {
        session = std::make_unique<DesktopSession>(GetParam());
        START_DESKTOP(*session);
        window = std::make_unique<wltest::Window>(session->socket());
        window->ignore_key(50);
        ASSERT_TRUE(window->wait_mapped(WIDTH, HEIGHT))
            << window->size().first << "x" << window->size().second << " " << window->output();
        std::string error;
        backend = injector_create_gnome(&error);
        ASSERT_NE(backend, nullptr) << error;
        EXPECT_STREQ(backend->kind(), "gnome");
        sim = std::make_unique<InputSimulator>(backend);
        loop = std::make_unique<rdtest::LoopThread>(*backend, store.store());
        settle();
    }
    // Members are released in the reverse order of SetUp. The loop thread that drives the backend
    // stops first, and the session goes last, so the window and backend are dropped while their
    // compositor still runs.
    void TearDown() override {
        loop.reset();
        sim.reset();
        backend.reset();
        window.reset();
        session.reset();
    }

    // The seat has a keyboard once the session made its virtual one; the session
    // start puts the pointer in the middle of the screen.
    void settle() {
        ASSERT_TRUE(window->wait_keyboard()) << window->output();
        ASSERT_TRUE(window->wait_pointer(WIDTH / 2, HEIGHT / 2)) << window->output();
    }

    // Moves absolutely with no button held and waits until the window reports the pointer there.
    // Clicks and relative moves then start from a known point.
    void place(bm_point point) {
        sim->backend().move_to(point, BM_BUTTON_NONE);
        ASSERT_TRUE(window->wait_pointer(point.x, point.y))
            << window->pointer().first << "," << window->pointer().second;
    }

    std::unique_ptr<DesktopSession> session;
    std::unique_ptr<wltest::Window> window;
    std::shared_ptr<Injector> backend;
    std::unique_ptr<InputSimulator> sim;
    rdtest::MemoryStore store;
    std::unique_ptr<rdtest::LoopThread> loop;
};

TEST_P(GnomeTest, KeysArriveWithTheirModifiersInOrder) {
    injection_cases::run_keys(*sim);
    EXPECT_EQ(window->take(injection_cases::KEY_LINES.size()), injection_cases::KEY_LINES);
    // After the expected lines, nothing further may arrive within a short wait.
    EXPECT_EQ(window->take(1, 0.2), Lines{});
}

TEST_P(GnomeTest, ButtonsClickCountsAndDrags) {
    using namespace injection_cases;
    place(BUTTON_POINT);
    run_clicks(*sim);
    EXPECT_EQ(window->take(CLICK_LINES.size()), CLICK_LINES);

    // Pressing at BUTTON_POINT (100,100) and moving by DRAG_MOVE (10,5) must land on DRAG_END
    // (110,105) with the left button seen as held.
    sim->mouse_drag_start();
    sim->mouse_move(DRAG_MOVE.x, DRAG_MOVE.y);
    EXPECT_TRUE(window->wait_pointer(DRAG_END.x, DRAG_END.y));
    EXPECT_TRUE(window->left_held_in_motion());
    sim->mouse_drag_end();
    EXPECT_EQ(window->take(DRAG_LINES.size()), DRAG_LINES);

    run_scroll(*sim);
    EXPECT_EQ(window->take(SCROLL_LINES.size()), SCROLL_LINES);
    EXPECT_EQ(window->take(1, 0.2), Lines{});
}

TEST_P(GnomeTest, MovesAreRelativeAndStayOnTheScreen) {
    EXPECT_EQ(sim->backend().displays(), (std::vector<bm_rect>{{0, 0, WIDTH, HEIGHT}}));
    place(injection_cases::MOVE_START);
    // Each move is relative to the last. For example, 505 + 10000 clamps to 1023, and the
    // backend's own pointer_location must agree with what the window saw.
    for (const auto& s : injection_cases::MOVES) {
        sim->mouse_move(s.dx, s.dy);
        EXPECT_TRUE(window->wait_pointer(s.x, s.y))
            << s.dx << "," << s.dy << " left the pointer at " << window->pointer().first << ","
            << window->pointer().second;
        EXPECT_EQ(sim->backend().pointer_location(), (bm_point{s.x, s.y}));
    }
}

// Names the instances: Mutter runs as "Relative", and any other kind runs as "ScreenCast".
INSTANTIATE_TEST_SUITE_P(Motion, GnomeTest,
                         ::testing::Values(DesktopSession::Kind::Mutter,
                                           DesktopSession::Kind::MutterWithPipeWire),
                         [](const auto& info) {
                             return info.param == DesktopSession::Kind::Mutter ? "Relative"
                                                                               : "ScreenCast";
                         });

}  // namespace
