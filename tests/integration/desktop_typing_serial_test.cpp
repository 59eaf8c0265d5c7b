// End to end on GNOME and KDE Plasma Wayland sessions: the daemon picks Mutter's
// remote desktop, or the desktop portal on KDE, by itself (auto, on a private
// headless Mutter or KWin with its own session bus), and a bm-controller process
// pairs with the code the daemon prints and types into a Wayland window and moves
// and clicks its pointer; then the compositor goes away under the running daemon
// and comes back. The daemon runs on its fixed ports (the test runs
// serially, in a network namespace of its own).
#include <signal.h>

#include <gtest/gtest.h>

#include "input/wayland_observer.h"
#include "support/desktop_session.h"
#include "support/support.h"

namespace {

using bmtest::DesktopSession;
using wltest::Lines;

constexpr int WIDTH = DesktopSession::WIDTH;
constexpr int HEIGHT = DesktopSession::HEIGHT;

struct Desktop {
    DesktopSession::Kind kind;
    const char* name;
    std::string summary;  // the daemon's injector line
};

constexpr const char* GONE = "session is gone; no input is injected until it is back\n";
constexpr const char* BACK = "session is back; injecting again\n";

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

void PrintTo(const Desktop& param, std::ostream* os) {
    *os << param.name;
}

class DesktopTyping : public ::testing::TestWithParam<Desktop> {};

TEST_P(DesktopTyping, PairedControllerTypesIntoAWaylandWindow) {
    const Desktop& desktop = GetParam();
    DesktopSession session(desktop.kind);
    if (!session.ok() && session.cannot_start())
        GTEST_SKIP() << "the compositor cannot start here: " << session.error();
    ASSERT_TRUE(session.ok()) << session.error();
    auto window = std::make_unique<wltest::Window>(session.socket());
    window->ignore_key(50);  // the session's warm-up may show as a Shift tap
    ASSERT_TRUE(window->wait_mapped(WIDTH, HEIGHT)) << window->output();

    bmtest::TempDir dir;
    bmtest::Subprocess daemon({bmtest::bin_path("brindlemarchd"), "--data-dir", dir.file("data"),
                               "--injector", "auto", "--no-advertise"},
                              {{"DISPLAY", ""}});
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();
    EXPECT_NE(daemon.err().find("injector:                " + desktop.summary + "\n"),
              std::string::npos)
        << daemon.err();
    ASSERT_TRUE(window->wait_keyboard()) << window->output();
    // The session puts the pointer in the middle of the screen.
    ASSERT_TRUE(window->wait_pointer(WIDTH / 2, HEIGHT / 2)) << window->output();

    bmtest::Subprocess controller({bmtest::bin_path("bm-controller"), "--proto", "5"}, {}, true);
    ASSERT_TRUE(daemon.wait_err("pairing code for ", 10)) << daemon.err();
    controller.write_stdin(bmtest::latest_pairing_code(daemon.err()) + "\n");
    ASSERT_TRUE(controller.wait_err("connected as controller")) << controller.err();

    controller.write_stdin("key a\nkey SPACE\n");
    EXPECT_EQ(window->take(4),
              (Lines{"KeyPress 38", "KeyRelease 38", "KeyPress 65", "KeyRelease 65"}));
    EXPECT_EQ(window->typed(), "a ");
    controller.write_stdin("mou mot 15 -20\nmou but right\n");
    EXPECT_TRUE(window->wait_pointer(WIDTH / 2 + 15, HEIGHT / 2 - 20))
        << window->pointer().first << "," << window->pointer().second;
    EXPECT_EQ(window->take(2), (Lines{"ButtonPress 3", "ButtonRelease 3"}));

    // Logout: the compositor goes; controllers are still served, and a new session
    // starts when it is back.
    window.reset();
    session.kill_compositor();
    ASSERT_TRUE(daemon.wait_err(GONE, 20)) << daemon.err();
    controller.write_stdin("key x\n");
    ASSERT_TRUE(session.restart_compositor()) << session.error();
    window = std::make_unique<wltest::Window>(session.socket());
    window->ignore_key(50);
    ASSERT_TRUE(window->wait_mapped(WIDTH, HEIGHT)) << window->output();
    ASSERT_TRUE(daemon.wait_err(BACK, 20)) << daemon.err();
    ASSERT_TRUE(window->wait_keyboard()) << window->output();
    controller.write_stdin("key b\n");
    EXPECT_EQ(window->take(2), (Lines{"KeyPress 56", "KeyRelease 56"})) << window->output();
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(count(daemon.err(), GONE), 1u) << daemon.err();
    EXPECT_EQ(count(daemon.err(), BACK), 1u) << daemon.err();

    controller.write_stdin("bye\n");
    controller.close_stdin();
    EXPECT_EQ(controller.wait(20), 0) << controller.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20), 0) << daemon.err();
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, DesktopTyping,
    ::testing::Values(Desktop{DesktopSession::Kind::Mutter, "Mutter",
                              "gnome (org.gnome.Mutter.RemoteDesktop is on the session bus)"},
                      Desktop{DesktopSession::Kind::KWin, "KWinPortal",
                              "portal (the RemoteDesktop portal is there and the desktop is KDE)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
