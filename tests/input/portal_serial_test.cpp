// The portal backend against a private headless KWin with the desktop portal and
// its KDE back end on a bus of their own: a fullscreen window that has the focus
// records what the portal's remote desktop session delivers. The key and pointer
// cases are those of every backend (injection_cases.h).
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

#define START_DESKTOP(session)                                                         \
    do {                                                                               \
        if (!(session).ok() && (session).cannot_start())                               \
            GTEST_SKIP() << "the compositor cannot start here: " << (session).error(); \
        ASSERT_TRUE((session).ok()) << (session).error();                              \
    } while (0)

class PortalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        session = std::make_unique<DesktopSession>(DesktopSession::Kind::KWin);
        START_DESKTOP(*session);
        window = std::make_unique<wltest::Window>(session->socket());
        window->ignore_key(50);
        ASSERT_TRUE(window->wait_mapped(WIDTH, HEIGHT))
            << window->size().first << "x" << window->size().second << " " << window->output();
        std::string error;
        backend = injector_create_portal(&error);
        ASSERT_NE(backend, nullptr) << error;
        EXPECT_STREQ(backend->kind(), "portal");
        sim = std::make_unique<InputSimulator>(backend);
        loop = std::make_unique<rdtest::LoopThread>(*backend, store.store());
        // The session starts without a dialog and puts the pointer in the middle.
        ASSERT_TRUE(window->wait_keyboard()) << window->output();
        ASSERT_TRUE(window->wait_pointer(WIDTH / 2, HEIGHT / 2)) << window->output();
    }
    void TearDown() override {
        loop.reset();
        sim.reset();
        backend.reset();
        window.reset();
        session.reset();
    }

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

TEST_F(PortalTest, KeysArriveWithTheirModifiersInOrder) {
    injection_cases::run_keys(*sim);
    EXPECT_EQ(window->take(injection_cases::KEY_LINES.size()), injection_cases::KEY_LINES);
    EXPECT_EQ(window->take(1, 0.2), Lines{});
}

TEST_F(PortalTest, ButtonsClickCountsAndDrags) {
    using namespace injection_cases;
    place(BUTTON_POINT);
    run_clicks(*sim);
    EXPECT_EQ(window->take(CLICK_LINES.size()), CLICK_LINES);

    sim->mouse_drag_start();
    sim->mouse_move(DRAG_MOVE.x, DRAG_MOVE.y);
    EXPECT_TRUE(window->wait_pointer(DRAG_END.x, DRAG_END.y));
    EXPECT_TRUE(window->left_held_in_motion());
    sim->mouse_drag_end();
    EXPECT_EQ(window->take(DRAG_LINES.size()), DRAG_LINES);

    // KDE's portal turns wheel clicks into continuous scroll; a click is 15 units.
    run_scroll(*sim);
    EXPECT_EQ(window->take_axes(2), (Lines{"axis 0 30.00", "axis 1 -15.00"})) << window->output();
    EXPECT_EQ(window->take(1, 0.2), Lines{});
    EXPECT_EQ(window->take_axes(1, 0.2), Lines{});
}

TEST_F(PortalTest, MovesAreRelativeAndStayOnTheScreen) {
    EXPECT_EQ(sim->backend().displays(), (std::vector<bm_rect>{{0, 0, WIDTH, HEIGHT}}));
    place(injection_cases::MOVE_START);
    for (const auto& s : injection_cases::MOVES) {
        sim->mouse_move(s.dx, s.dy);
        EXPECT_TRUE(window->wait_pointer(s.x, s.y))
            << s.dx << "," << s.dy << " left the pointer at " << window->pointer().first << ","
            << window->pointer().second;
        EXPECT_EQ(sim->backend().pointer_location(), (bm_point{s.x, s.y}));
    }
}

}  // namespace

namespace {

// A restore token kept from an earlier session is offered with the next one
// (persist_mode 2). KDE's portal asks nothing for input alone and hands out no
// token; an unknown one does not keep the session from starting.
TEST_F(PortalTest, AKeptRestoreTokenIsOffered) {
    loop.reset();
    sim.reset();
    backend.reset();
    store.store().set("portal_restore_token", "a-token-of-an-earlier-session");
    std::string error;
    backend = injector_create_portal(&error);
    ASSERT_NE(backend, nullptr) << error;
    sim = std::make_unique<InputSimulator>(backend);
    loop = std::make_unique<rdtest::LoopThread>(*backend, store.store());
    EXPECT_TRUE(sim->simulate_key("a"));
    EXPECT_EQ(window->take(2), (Lines{"KeyPress 38", "KeyRelease 38"}));
}

}  // namespace
