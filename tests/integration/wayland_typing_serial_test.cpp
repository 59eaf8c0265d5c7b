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

namespace {

using wltest::Lines;

constexpr int WIDTH = 1024;
constexpr int HEIGHT = 768;
constexpr const char* GONE = "is gone; no input is injected until it is back\n";
constexpr const char* BACK = "is back; injecting again\n";

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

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

    bmtest::Subprocess controller({bmtest::bin_path("bm-controller"), "--proto", "5"}, {}, true);
    ASSERT_TRUE(daemon.wait_err("pairing code for ", 10)) << daemon.err();
    controller.write_stdin(bmtest::latest_pairing_code(daemon.err()) + "\n");
    ASSERT_TRUE(controller.wait_err("connected as controller")) << controller.err();

    controller.write_stdin("key a\nkey SPACE\n");
    EXPECT_EQ(window->take(4),
              (Lines{"KeyPress 38", "KeyRelease 38", "KeyPress 65", "KeyRelease 65"}));
    EXPECT_EQ(window->typed(), "a ");
    // The pointer starts in the middle of the output.
    controller.write_stdin("mou mot 15 -20\nmou but right\n");
    EXPECT_TRUE(window->wait_pointer(WIDTH / 2 + 15, HEIGHT / 2 - 20))
        << window->pointer().first << "," << window->pointer().second;
    EXPECT_EQ(window->take(2), (Lines{"ButtonPress 3", "ButtonRelease 3"}));

    // Logout: the compositor goes; controllers are still served.
    window.reset();
    sway.kill();
    ASSERT_TRUE(daemon.wait_err(GONE, 10)) << daemon.err();
    controller.write_stdin("key x\n");
    ASSERT_TRUE(sway.restart()) << sway.error();
    ASSERT_TRUE(daemon.wait_err(BACK, 10)) << daemon.err();
    window = std::make_unique<wltest::Window>(sway.socket());
    ASSERT_TRUE(window->wait_mapped(WIDTH, HEIGHT)) << window->output();
    ASSERT_TRUE(window->wait_keyboard()) << window->output();
    controller.write_stdin("key b\n");
    EXPECT_EQ(window->take(2), (Lines{"KeyPress 56", "KeyRelease 56"}));
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(count(daemon.err(), GONE), 1u) << daemon.err();
    EXPECT_EQ(count(daemon.err(), BACK), 1u) << daemon.err();

    controller.write_stdin("bye\n");
    controller.close_stdin();
    EXPECT_EQ(controller.wait(20), 0) << controller.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20), 0) << daemon.err();
}

}  // namespace
