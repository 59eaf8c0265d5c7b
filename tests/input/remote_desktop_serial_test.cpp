// The remote-desktop backends (gnome, portal) against private headless compositors,
// each on a bus of its own (injection_desk.h), for what only they have: the
// portal's restore token, and what --injector auto picks on GNOME and KDE Plasma
// sessions. The key and pointer cases of every backend, and the compositor going
// away, are in injection_serial_test.cpp.
#include <gtest/gtest.h>

#include "input/backends/backends.h"
#include "input/injection_desk.h"
#include "input/simulator.h"
#include "support/desktop_session.h"
#include "support/support.h"

namespace {

using bmtest::DesktopSession;
using wltest::Lines;

// A restore token kept from an earlier session is offered with the next one
// (persist_mode 2). KDE's portal asks nothing for input alone and hands out no
// token; an unknown one does not keep the session from starting.
TEST(PortalToken, AKeptRestoreTokenIsOffered) {
    injtest::RemoteDesk desk(DesktopSession::Kind::KWin, "portal");
    ASSERT_NO_FATAL_FAILURE(desk.start());
    if (::testing::Test::IsSkipped()) return;
    desk.close_backend();
    desk.store.store().set("portal_restore_token", "a-token-of-an-earlier-session");
    ASSERT_NO_FATAL_FAILURE(desk.open_backend());
    ASSERT_NO_FATAL_FAILURE(desk.wait_ready());
    EXPECT_TRUE(desk.sim().simulate_key("a"));
    EXPECT_EQ(desk.take(2), (Lines{"KeyPress 38", "KeyRelease 38"}));
}

// auto on each desktop, X11 out of reach: Mutter's remote desktop on GNOME; the
// portal on KDE, but not on a desktop that calls itself GNOME (its portal asks at
// every start).
TEST(RemoteDesktopAuto, PicksTheDesktopsRoute) {
    bmtest::ScopedEnv no_x("DISPLAY", nullptr);
    {
        DesktopSession gnome(DesktopSession::Kind::Mutter);
        START_SERVER(gnome);
        std::string error, description;
        auto injector = injector_create("auto", &error, &description);
        ASSERT_NE(injector, nullptr);
        EXPECT_STREQ(injector->kind(), "gnome");
        EXPECT_EQ(description, "gnome (org.gnome.Mutter.RemoteDesktop is on the session bus)");
        EXPECT_EQ(error, "");
    }
    DesktopSession kde(DesktopSession::Kind::KWin);
    START_SERVER(kde);
    std::string error, description;
    auto injector = injector_create("auto", &error, &description);
    ASSERT_NE(injector, nullptr);
    EXPECT_STREQ(injector->kind(), "portal");
    EXPECT_EQ(description, "portal (the RemoteDesktop portal is there and the desktop is KDE)");
    EXPECT_EQ(error, "");

    bmtest::ScopedEnv gnome("XDG_CURRENT_DESKTOP", "GNOME");
    injector = injector_create("auto", &error, &description);
    ASSERT_NE(injector, nullptr);
    EXPECT_STREQ(injector->kind(), "none");
    EXPECT_NE(error.find("org.gnome.Mutter.RemoteDesktop is not on the session bus"),
              std::string::npos)
        << error;
    injector = injector_create("portal", &error, &description);
    ASSERT_NE(injector, nullptr) << error;
    EXPECT_STREQ(injector->kind(), "portal");
}

}  // namespace
