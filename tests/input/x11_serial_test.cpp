// The X11 backend against a private Xvfb: an observer window that has the focus and
// covers the screen records what XTest delivers, keys with their keycodes and
// modifier state in order, buttons, and where moves leave the pointer. The cases
// are those of every backend (injection_cases.h).
#include <gtest/gtest.h>

#include <optional>

#include "input/backends/backends.h"
#include "input/injection_cases.h"
#include "input/simulator.h"
#include "support/support.h"
#include "support/xvfb.h"

// Last: Xlib's macros clash with names in the headers above.
#include "input/x11_observer.h"

namespace {

using x11test::Lines;
using x11test::Observer;

class X11Test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        observer = std::make_unique<Observer>(xvfb.display());
        ASSERT_TRUE(observer->ok());
        std::string error;
        auto backend = injector_create_x11(xvfb.display(), &error);
        ASSERT_NE(backend, nullptr) << error;
        sim = std::make_unique<InputSimulator>(backend);
    }
    void TearDown() override {
        sim.reset();
        observer.reset();
    }

    // The injector's connection is only flushed; a round trip on it (a pointer
    // query) makes the server handle the move before the observer looks.
    std::pair<int, int> moved(int dx, int dy) {
        sim->mouse_move(dx, dy);
        sim->backend().pointer_location();
        return observer->pointer();
    }

    bmtest::Xvfb xvfb{injection_cases::WIDTH, injection_cases::HEIGHT};
    std::unique_ptr<Observer> observer;
    std::unique_ptr<InputSimulator> sim;
};

TEST_F(X11Test, KeysArriveWithTheirModifiersInOrder) {
    injection_cases::run_keys(*sim);
    EXPECT_EQ(observer->take(injection_cases::KEY_LINES.size()), injection_cases::KEY_LINES);
    EXPECT_EQ(observer->take(1, 0.2), Lines{});
    EXPECT_EQ(observer->typed(), injection_cases::KEY_TEXT);
}

TEST_F(X11Test, ButtonsClickCountsAndDrags) {
    using namespace injection_cases;
    observer->warp(BUTTON_POINT.x, BUTTON_POINT.y);
    run_clicks(*sim);
    EXPECT_EQ(observer->take(CLICK_LINES.size()), CLICK_LINES);

    sim->mouse_drag_start();
    EXPECT_EQ(moved(DRAG_MOVE.x, DRAG_MOVE.y), std::make_pair(DRAG_END.x, DRAG_END.y));
    sim->mouse_drag_end();
    EXPECT_EQ(observer->take(DRAG_LINES.size()), DRAG_LINES);
    EXPECT_TRUE(observer->last_motion_state() & Button1Mask);  // the move was a drag

    run_scroll(*sim);
    EXPECT_EQ(observer->take(SCROLL_LINES.size()), SCROLL_LINES);
    EXPECT_EQ(observer->take(1, 0.2), Lines{});
}

TEST_F(X11Test, MovesAreRelativeAndStayOnTheScreen) {
    observer->warp(injection_cases::MOVE_START.x, injection_cases::MOVE_START.y);
    for (const auto& s : injection_cases::MOVES)
        EXPECT_EQ(moved(s.dx, s.dy), std::make_pair(s.x, s.y)) << s.dx << "," << s.dy;
}

TEST_F(X11Test, LayoutChangeRebuildsTheNameMap) {
    EXPECT_EQ(sim->names().lookup("Z").value_or(0), 52);
    bmtest::Subprocess setxkbmap({"setxkbmap", "-display", xvfb.display(), "de"});
    ASSERT_EQ(setxkbmap.wait(), 0) << setxkbmap.err();
    ASSERT_TRUE(bmtest::wait_until([&] { return sim->names().lookup("Z").value_or(0) == 29; }))
        << "Z still maps to " << sim->names().lookup("Z").value_or(0);
    EXPECT_EQ(sim->names().lookup("y").value_or(0), 52);
    EXPECT_EQ(sim->names().lookup("\u00fc").value_or(0), 34);  // the de layout's u-umlaut key
    EXPECT_TRUE(sim->simulate_key("z"));
    EXPECT_EQ(observer->take(2), (Lines{"KeyPress 29", "KeyRelease 29"}));
    EXPECT_EQ(observer->typed(), "z");
}

TEST_F(X11Test, AutoPicksX11WhenTheDisplayHasXTest) {
    const char* saved = std::getenv("DISPLAY");
    std::string saved_value = saved ? saved : "";
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    std::string error, description;
    auto injector = injector_create("auto", &error, &description);
    if (saved)
        setenv("DISPLAY", saved_value.c_str(), 1);
    else
        unsetenv("DISPLAY");
    ASSERT_NE(injector, nullptr) << error;
    EXPECT_STREQ(injector->kind(), "x11");
    EXPECT_EQ(description, "x11 on " + xvfb.display() + " (an X server with XTest)");
}

}  // namespace
