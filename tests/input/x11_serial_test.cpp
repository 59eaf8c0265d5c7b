// The X11 backend against a private Xvfb: an observer window that has the focus and
// covers the screen records what XTest delivers, keys with their keycodes and
// modifier state in order, buttons, and where moves leave the pointer.
#include <gtest/gtest.h>

#include <optional>

#include "input/backends/backends.h"
#include "input/simulator.h"
#include "support/support.h"
#include "support/xvfb.h"

// Last: Xlib's macros clash with names in the headers above.
#include "input/x11_observer.h"

namespace {

using x11test::HEIGHT;
using x11test::Lines;
using x11test::Observer;
using x11test::WIDTH;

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

    bmtest::Xvfb xvfb{WIDTH, HEIGHT};
    std::unique_ptr<Observer> observer;
    std::unique_ptr<InputSimulator> sim;
};

TEST_F(X11Test, KeysArriveWithTheirModifiersInOrder) {
    EXPECT_TRUE(sim->simulate_key_down("a"));
    EXPECT_TRUE(sim->simulate_key_up("A"));
    EXPECT_TRUE(sim->simulate_key("space"));
    EXPECT_TRUE(sim->simulate_key_mod("w", false, true, false, false));
    EXPECT_TRUE(sim->simulate_key_mod("q", false, true, false, true));
    EXPECT_FALSE(sim->simulate_key("Pad 1"));  // nothing posted
    EXPECT_TRUE(sim->simulate_key("RETURN"));
    EXPECT_EQ(observer->take(16),
              (Lines{"KeyPress 38", "KeyRelease 38", "KeyPress 65", "KeyRelease 65",
                     "KeyPress 37", "KeyPress 25 ctrl", "KeyRelease 25 ctrl", "KeyRelease 37 ctrl",
                     "KeyPress 37", "KeyPress 64 ctrl", "KeyPress 24 ctrl alt",
                     "KeyRelease 24 ctrl alt", "KeyRelease 64 ctrl alt", "KeyRelease 37 ctrl",
                     "KeyPress 36", "KeyRelease 36"}));
    EXPECT_EQ(observer->take(1, 0.2), Lines{});
    EXPECT_EQ(observer->typed(), std::string("a wq\r"));
}

TEST_F(X11Test, ButtonsClickCountsAndDrags) {
    observer->warp(100, 100);
    sim_event left, double_left, right;
    left.value = 0x100;
    double_left.value = 0x200;
    right.value = 0x101;
    sim->mouse_down(left);
    sim->mouse_up(left);
    sim->mouse_down(double_left);
    sim->mouse_up(double_left);
    sim->mouse_down(right);
    sim->mouse_up(right);
    EXPECT_EQ(observer->take(8),
              (Lines{"ButtonPress 1", "ButtonRelease 1", "ButtonPress 1", "ButtonRelease 1",
                     "ButtonPress 1", "ButtonRelease 1", "ButtonPress 3", "ButtonRelease 3"}));

    sim->mouse_drag_start();
    EXPECT_EQ(moved(10, 5), std::make_pair(110, 105));
    sim->mouse_drag_end();
    EXPECT_EQ(observer->take(2), (Lines{"ButtonPress 1", "ButtonRelease 1"}));
    EXPECT_TRUE(observer->last_motion_state() & Button1Mask);  // the move was a drag

    // Scroll: wheel clicks, positive amounts up and left (buttons 4 and 6).
    sim_event w, z;
    z.value = 2;   // wheel 1 = -2: down
    w.value = -1;  // wheel 2 = 1: left
    sim->scroll_wheel(w, z);
    EXPECT_EQ(observer->take(6), (Lines{"ButtonPress 5", "ButtonRelease 5", "ButtonPress 5",
                                        "ButtonRelease 5", "ButtonPress 6", "ButtonRelease 6"}));
}

TEST_F(X11Test, MovesAreRelativeAndStayOnTheScreen) {
    observer->warp(500, 400);
    struct Step {
        int dx, dy, x, y;
    } steps[] = {
        {5, -3, 505, 397},  {0, 0, 505, 397},      {10000, 0, WIDTH - 1, 397},
        {0, 10000, WIDTH - 1, HEIGHT - 1},          {-100000, -100000, 0, 0},
        {WIDTH - 1, HEIGHT - 1, WIDTH - 1, HEIGHT - 1},
    };
    for (const auto& s : steps)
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
    EXPECT_EQ(description, "x11 on " + xvfb.display());
}

}  // namespace
