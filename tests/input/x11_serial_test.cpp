// The X11 backend against a private Xvfb (x11_desk.h), for what only X11 has: the
// server's layout changed under the backend, and auto's choice. The key and pointer
// cases of every backend are in injection_serial_test.cpp.
#include <gtest/gtest.h>

#include "input/backends/backends.h"
#include "input/simulator.h"
#include "support/desktop_session.h"
#include "support/support.h"

// Last: Xlib's macros clash with names in the headers above.
#include "input/x11_desk.h"

namespace {

using x11test::Lines;

class X11Test : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(desk.start()); }

    injtest::X11Desk desk;
};

TEST_F(X11Test, LayoutChangeRebuildsTheNameMap) {
    InputSimulator& sim = desk.sim();
    EXPECT_EQ(sim.names().lookup("Z").value_or(0), 52);
    bmtest::Subprocess setxkbmap({"setxkbmap", "-display", desk.xvfb.display(), "de"});
    ASSERT_EQ(setxkbmap.wait(), 0) << setxkbmap.err();
    ASSERT_TRUE(bmtest::wait_until([&] { return sim.names().lookup("Z").value_or(0) == 29; }))
        << "Z still maps to " << sim.names().lookup("Z").value_or(0);
    EXPECT_EQ(sim.names().lookup("y").value_or(0), 52);
    EXPECT_EQ(sim.names().lookup("\u00fc").value_or(0), 34);  // the de layout's u-umlaut key
    EXPECT_TRUE(sim.simulate_key("z"));
    EXPECT_EQ(desk.take(2), (Lines{"KeyPress 29", "KeyRelease 29"}));
    EXPECT_EQ(desk.typed(), "z");
}

TEST_F(X11Test, AutoPicksX11WhenTheDisplayHasXTest) {
    std::string error, description;
    std::shared_ptr<Injector> injector;
    {
        bmtest::ScopedEnv display("DISPLAY", desk.xvfb.display().c_str());
        injector = injector_create("auto", &error, &description);
    }
    ASSERT_NE(injector, nullptr) << error;
    EXPECT_STREQ(injector->kind(), "x11");
    EXPECT_EQ(description, "x11 on " + desk.xvfb.display() + " (an X server with XTest)");
}

}  // namespace
