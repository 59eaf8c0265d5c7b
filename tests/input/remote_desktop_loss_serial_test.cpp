// The remote-desktop backends when their compositor goes away under them (a crash,
// a logout) while events are being injected, and comes back on the same bus; and
// what --injector auto picks on GNOME and KDE Plasma sessions.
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

struct Route {
    DesktopSession::Kind kind;
    const char* name;     // the backend
    const char* session;  // how its lines name the session
};

const Route ROUTES[] = {
    {DesktopSession::Kind::Mutter, "gnome", "the GNOME remote desktop session"},
    {DesktopSession::Kind::KWin, "portal", "the desktop portal's remote desktop session"},
};

void PrintTo(const Route& param, std::ostream* os) {
    *os << param.name;
}

class LossTest : public ::testing::TestWithParam<Route> {};

TEST_P(LossTest, InjectorOutlivesTheCompositorAndStartsANewSessionWhenItIsBack) {
    const Route& route = GetParam();
    DesktopSession session(route.kind);
    START_DESKTOP(session);
    bmtest::TempDir dir;
    bmtest::StderrCapture log(dir.file("stderr"));
    const std::string gone = std::string("injector: ") + route.session +
                             " is gone; no input is injected until it is back\n";
    const std::string back =
        std::string("injector: ") + route.session + " is back; injecting again\n";

    auto window = std::make_unique<wltest::Window>(session.socket());
    window->ignore_key(50);  // the session's warm-up
    ASSERT_TRUE(window->wait_mapped(WIDTH, HEIGHT)) << window->output();
    std::string error;
    auto backend = injector_create(route.name, &error, nullptr);
    ASSERT_NE(backend, nullptr) << error;
    InputSimulator sim(backend);
    rdtest::MemoryStore store;
    rdtest::LoopThread loop(*backend, store.store());
    EXPECT_TRUE(sim.simulate_key("a"));
    EXPECT_EQ(window->take(2), (Lines{"KeyPress 38", "KeyRelease 38"})) << window->output();

    injection_cases::InjectionFlood flood(sim);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    session.kill_compositor();
    EXPECT_TRUE(bmtest::wait_until([&] { return log.count(gone) == 1; })) << log.text();
    flood.stop();
    window.reset();
    EXPECT_TRUE(sim.simulate_key("a"));  // names still resolve; nothing is posted

    ASSERT_TRUE(session.restart_compositor()) << session.error();
    window = std::make_unique<wltest::Window>(session.socket());
    window->ignore_key(50);
    ASSERT_TRUE(window->wait_mapped(WIDTH, HEIGHT)) << window->output();
    EXPECT_TRUE(bmtest::wait_until([&] { return log.count(back) == 1; })) << log.text();
    EXPECT_TRUE(sim.simulate_key("b"));
    EXPECT_EQ(window->take(2), (Lines{"KeyPress 56", "KeyRelease 56"})) << window->output();
    EXPECT_EQ(log.count(gone), 1u) << log.text();
    EXPECT_EQ(log.count(back), 1u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Desktops, LossTest, ::testing::ValuesIn(ROUTES),
                         [](const auto& info) { return std::string(info.param.name); });

// auto on each desktop, X11 out of reach: Mutter's remote desktop on GNOME; the
// portal on KDE, but not on a desktop that calls itself GNOME (its portal asks at
// every start).
TEST(RemoteDesktopAuto, PicksTheDesktopsRoute) {
    bmtest::ScopedEnv no_x("DISPLAY", nullptr);
    {
        DesktopSession gnome(DesktopSession::Kind::Mutter);
        START_DESKTOP(gnome);
        std::string error, description;
        auto injector = injector_create("auto", &error, &description);
        ASSERT_NE(injector, nullptr);
        EXPECT_STREQ(injector->kind(), "gnome");
        EXPECT_EQ(description, "gnome (org.gnome.Mutter.RemoteDesktop is on the session bus)");
        EXPECT_EQ(error, "");
    }
    DesktopSession kde(DesktopSession::Kind::KWin);
    START_DESKTOP(kde);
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
