// The remote-desktop backends against private headless compositors, each on a bus
// of its own: gnome under Mutter (relative motion, and with PipeWire running
// absolute motion through a screen cast of the monitor), portal under KWin with
// the desktop portal and its KDE back end. A fullscreen window that has the focus
// records what arrives; the key and pointer cases are those of every backend
// (injection_cases.h).
#include <gtest/gtest.h>

#include <ostream>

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

static_assert(WIDTH == DesktopSession::WIDTH && HEIGHT == DesktopSession::HEIGHT);

struct Route {
    DesktopSession::Kind kind;
    const char* backend;
    const char* name;  // of the test
};

void PrintTo(const Route& route, std::ostream* os) {
    *os << route.name;
}

const Route GNOME_RELATIVE{DesktopSession::Kind::Mutter, "gnome", "GnomeRelative"};
const Route GNOME_SCREEN_CAST{DesktopSession::Kind::MutterWithPipeWire, "gnome", "GnomeScreenCast"};
const Route KDE_PORTAL{DesktopSession::Kind::KWin, "portal", "KdePortal"};

class RemoteDesktopTest : public ::testing::TestWithParam<Route> {
  protected:
    void SetUp() override {
        session = std::make_unique<DesktopSession>(GetParam().kind);
        START_DESKTOP(*session);
        window = std::make_unique<wltest::Window>(session->socket());
        window->ignore_key(50);  // the session's warm-up Shift tap
        ASSERT_TRUE(window->wait_mapped(WIDTH, HEIGHT))
            << window->size().first << "x" << window->size().second << " " << window->output();
        start_backend();
        // The seat has a keyboard once the session made its virtual one; the session
        // start (without a dialog on both) puts the pointer in the middle of the screen.
        ASSERT_TRUE(window->wait_keyboard()) << window->output();
        ASSERT_TRUE(window->wait_pointer(WIDTH / 2, HEIGHT / 2)) << window->output();
    }
    void TearDown() override {
        stop_backend();
        window.reset();
        session.reset();
    }

    void start_backend() {
        std::string error;
        backend = injector_create(GetParam().backend, &error, nullptr);
        ASSERT_NE(backend, nullptr) << error;
        EXPECT_STREQ(backend->kind(), GetParam().backend);
        sim = std::make_unique<InputSimulator>(backend);
        loop = std::make_unique<rdtest::LoopThread>(*backend, store.store());
    }
    void stop_backend() {
        loop.reset();
        sim.reset();
        backend.reset();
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

TEST_P(RemoteDesktopTest, KeysArriveWithTheirModifiersInOrder) {
    injection_cases::run_keys(*sim);
    EXPECT_EQ(window->take(injection_cases::KEY_LINES.size()), injection_cases::KEY_LINES);
    EXPECT_EQ(window->take(1, 0.2), Lines{});
}

TEST_P(RemoteDesktopTest, ButtonsClickCountsAndDrags) {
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

    run_scroll(*sim);
    if (GetParam().kind == DesktopSession::Kind::KWin) {
        // KDE's portal turns wheel clicks into continuous scroll; a click is 15 units.
        EXPECT_EQ(window->take_axes(2), (Lines{"axis 0 30.00", "axis 1 -15.00"}))
            << window->output();
        EXPECT_EQ(window->take_axes(1, 0.2), Lines{});
    } else {
        EXPECT_EQ(window->take(SCROLL_LINES.size()), SCROLL_LINES);
    }
    EXPECT_EQ(window->take(1, 0.2), Lines{});
}

TEST_P(RemoteDesktopTest, MovesAreRelativeAndStayOnTheScreen) {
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

INSTANTIATE_TEST_SUITE_P(Desktops, RemoteDesktopTest,
                         ::testing::Values(GNOME_RELATIVE, GNOME_SCREEN_CAST, KDE_PORTAL),
                         [](const auto& info) { return std::string(info.param.name); });

// A restore token kept from an earlier session is offered with the next one
// (persist_mode 2). KDE's portal asks nothing for input alone and hands out no
// token; an unknown one does not keep the session from starting.
class PortalTokenTest : public RemoteDesktopTest {};

TEST_P(PortalTokenTest, AKeptRestoreTokenIsOffered) {
    stop_backend();
    store.store().set("portal_restore_token", "a-token-of-an-earlier-session");
    start_backend();
    EXPECT_TRUE(sim->simulate_key("a"));
    EXPECT_EQ(window->take(2), (Lines{"KeyPress 38", "KeyRelease 38"}));
}

INSTANTIATE_TEST_SUITE_P(Desktops, PortalTokenTest, ::testing::Values(KDE_PORTAL),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
