// End to end on Wayland: the daemon picks the Wayland backend by itself (auto, with
// WAYLAND_DISPLAY naming a headless sway), a bm-controller process pairs with the
// code the daemon prints and types into a Wayland window and moves and clicks its
// pointer; then the compositor goes away under the running daemon and comes back.
// The daemon runs on its fixed ports (the test runs serially, in a network
// namespace of its own).
#include <signal.h>

#include <gtest/gtest.h>

#include "input/wayland_observer.h"
#include "support/support.h"
#include "support/sway.h"
#include "typing_session.h"

namespace {

using wltest::Lines;

constexpr int WIDTH = 1024;
constexpr int HEIGHT = 768;
using typing::BACK;
using typing::GONE;

TEST(WaylandTyping, PairedControllerTypesIntoAWaylandWindow) {
    bmtest::Sway sway;
    if (!sway.ok() && sway.cannot_start())
        GTEST_SKIP() << "sway cannot start here: " << sway.error();
    ASSERT_TRUE(sway.ok()) << sway.error();
    auto window = std::make_unique<wltest::Window>(sway.socket());
    ASSERT_TRUE(window->wait_mapped(WIDTH, HEIGHT)) << window->output();

    bmtest::TempDir dir;
    bmtest::Subprocess daemon({bmtest::bin_path("brindlemarchd"), "--data-dir", dir.file("data"),
                               "--injector", "auto", "--no-advertise"},
                              {{"WAYLAND_DISPLAY", sway.socket()}, {"DISPLAY", ""}});
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();
    EXPECT_NE(daemon.err().find("injector:                wayland on " + sway.socket() +
                                " (the compositor offers virtual input)\n"),
              std::string::npos)
        << daemon.err();
    ASSERT_TRUE(window->wait_keyboard()) << window->output();

    std::unique_ptr<bmtest::Subprocess> controller;
    ASSERT_NO_FATAL_FAILURE(typing::pair_controller(daemon, &controller));
    // The pointer starts in the middle of the output.
    typing::type_move_click(*controller, *window, WIDTH, HEIGHT);

    // Logout: the compositor goes; controllers are still served.
    window.reset();
    sway.kill();
    ASSERT_TRUE(daemon.wait_err(GONE, 10)) << daemon.err();
    controller->write_stdin("key x\n");
    ASSERT_TRUE(sway.restart()) << sway.error();
    ASSERT_TRUE(daemon.wait_err(BACK, 10)) << daemon.err();
    window = std::make_unique<wltest::Window>(sway.socket());
    ASSERT_TRUE(window->wait_mapped(WIDTH, HEIGHT)) << window->output();
    ASSERT_TRUE(window->wait_keyboard()) << window->output();
    typing::types_after_return(*controller, *window, daemon);
    typing::finish(*controller, daemon);
}

}  // namespace
