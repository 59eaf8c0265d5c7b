// End to end on GNOME and KDE Plasma Wayland sessions: the daemon picks Mutter's
// remote desktop, or the desktop portal on KDE, by itself (auto, on a private
// headless Mutter or KWin with its own session bus), and a bm-controller process
// pairs with the code the daemon prints and types into a Wayland window and moves
// and clicks its pointer; then the compositor goes away under the running daemon
// and comes back. The daemon runs on its fixed ports (ctest runs no other test that
// takes them meanwhile).
#include <signal.h>

#include <gtest/gtest.h>

#include "input/wayland_observer.h"
#include "support/desktop_session.h"
#include "support/support.h"
#include "typing_session.h"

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

using typing::BACK;
using typing::GONE;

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
    ASSERT_TRUE(daemon.wait_err("is ready; injecting\n", 20)) << daemon.err();
    // The session puts the pointer in the middle of the screen.
    ASSERT_TRUE(window->wait_pointer(WIDTH / 2, HEIGHT / 2)) << window->output();

    std::unique_ptr<bmtest::Subprocess> controller;
    ASSERT_NO_FATAL_FAILURE(typing::pair_controller(daemon, &controller));
    typing::type_move_click(*controller, *window, WIDTH, HEIGHT);

    // Logout: the compositor goes; controllers are still served, and a new session
    // starts when it is back.
    window.reset();
    session.kill_compositor();
    ASSERT_TRUE(daemon.wait_err(GONE, 20)) << daemon.err();
    controller->write_stdin("key x\n");
    ASSERT_TRUE(session.restart_compositor()) << session.error();
    window = std::make_unique<wltest::Window>(session.socket());
    window->ignore_key(50);
    ASSERT_TRUE(window->wait_mapped(WIDTH, HEIGHT)) << window->output();
    ASSERT_TRUE(daemon.wait_err(BACK, 20)) << daemon.err();
    ASSERT_TRUE(window->wait_keyboard()) << window->output();
    typing::types_after_return(*controller, *window, daemon);
    typing::finish(*controller, daemon);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, DesktopTyping,
    ::testing::Values(Desktop{DesktopSession::Kind::Mutter, "Mutter",
                              "gnome (org.gnome.Mutter.RemoteDesktop is on the session bus)"},
                      Desktop{DesktopSession::Kind::KWin, "KWinPortal",
                              "portal (the RemoteDesktop portal is there and the desktop is KDE)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
