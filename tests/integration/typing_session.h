// What the end-to-end typing tests on each Wayland desktop share: a bm-controller
// process paired with a running daemon by the code the daemon prints, what it types
// and clicks, what the focused window must see, and the compositor's loss and return
// under the running daemon.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "input/wayland_observer.h"
#include "support/support.h"

namespace typing {

constexpr const char* GONE = "is gone; no input is injected until it is back\n";
constexpr const char* BACK = "is back; injecting again\n";

inline std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// A protocol-5 bm-controller, paired with the code daemon prints (*controller is
// set even when pairing fails, so that its output can be shown).
inline void pair_controller(bmtest::Subprocess& daemon,
                            std::unique_ptr<bmtest::Subprocess>* controller) {
    *controller = std::make_unique<bmtest::Subprocess>(
        std::vector<std::string>{bmtest::bin_path("bm-controller"), "--proto", "5"},
        std::map<std::string, std::string>{}, true);
    ASSERT_TRUE(daemon.wait_err("pairing code for ", 10)) << daemon.err();
    (*controller)->write_stdin(bmtest::latest_pairing_code(daemon.err()) + "\n");
    ASSERT_TRUE((*controller)->wait_err("connected as controller")) << (*controller)->err();
}

// Two keys, then a move from the pointer's start in the middle of a width x height
// screen and a right click.
inline void type_move_click(bmtest::Subprocess& controller, wltest::Window& window, int width,
                            int height) {
    using wltest::Lines;
    controller.write_stdin("key a\nkey SPACE\n");
    EXPECT_EQ(window.take(4),
              (Lines{"KeyPress 38", "KeyRelease 38", "KeyPress 65", "KeyRelease 65"}));
    EXPECT_EQ(window.typed(), "a ");
    controller.write_stdin("mou mot 15 -20\nmou but right\n");
    EXPECT_TRUE(window.wait_pointer(width / 2 + 15, height / 2 - 20))
        << window.pointer().first << "," << window.pointer().second;
    EXPECT_EQ(window.take(2), (Lines{"ButtonPress 3", "ButtonRelease 3"}));
}

// After the compositor came back (window is a new one on it): a key reaches it, and
// the daemon, still running, said once that injection was gone and once that it was
// back.
inline void types_after_return(bmtest::Subprocess& controller, wltest::Window& window,
                               bmtest::Subprocess& daemon) {
    controller.write_stdin("key b\n");
    EXPECT_EQ(window.take(2), (wltest::Lines{"KeyPress 56", "KeyRelease 56"})) << window.output();
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(count(daemon.err(), GONE), 1u) << daemon.err();
    EXPECT_EQ(count(daemon.err(), BACK), 1u) << daemon.err();
}

// The controller says goodbye and exits 0; the daemon stops on SIGTERM and exits 0.
inline void finish(bmtest::Subprocess& controller, bmtest::Subprocess& daemon) {
    controller.write_stdin("bye\n");
    controller.close_stdin();
    EXPECT_EQ(controller.wait(20), 0) << controller.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20), 0) << daemon.err();
}

}  // namespace typing
