// The X server going away under the X11 backend, made to happen: a private Xvfb is
// killed while events are being injected, then started again on the same display
// number. The injector (in-process and inside the daemon) must survive the loss,
// say so once, inject nothing meanwhile, and inject again once the display is back.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "input/backends/backends.h"
#include "input/injection_cases.h"
#include "input/simulator.h"
#include "phone/phone.h"
#include "support/support.h"
#include "support/xvfb.h"

// Last: Xlib's macros clash with names in the headers above.
#include "input/x11_observer.h"

namespace {

using x11test::Lines;
using x11test::Observer;

constexpr const char* GONE = "is gone; no input is injected until it is back\n";
constexpr const char* BACK = "is back; injecting again\n";

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

using bmtest::StderrCapture;

TEST(X11Loss, InjectorOutlivesTheServerAndReconnectsToItsSuccessor) {
    bmtest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    bmtest::TempDir dir;
    StderrCapture log(dir.file("stderr"));
    auto observer = std::make_unique<Observer>(xvfb.display());
    ASSERT_TRUE(observer->ok());
    std::string error;
    auto backend = injector_create_x11(xvfb.display(), &error);
    ASSERT_NE(backend, nullptr) << error;
    InputSimulator sim(backend);
    EXPECT_TRUE(sim.simulate_key("a"));
    EXPECT_EQ(observer->take(2), (Lines{"KeyPress 38", "KeyRelease 38"}));

    // The loss lands in the middle of calls from the loop thread's stand-in and of
    // delayed button-ups on the injector's timer thread.
    injection_cases::InjectionFlood flood(sim);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    observer.reset();  // the observer's own Xlib connection would end the process
    xvfb.kill();
    EXPECT_TRUE(bmtest::wait_until([&] { return count(log.text(), GONE) == 1; })) << log.text();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flood.stop();
    // Names still resolve through the last layout; nothing is posted anywhere.
    EXPECT_TRUE(sim.simulate_key("a"));
    EXPECT_TRUE(sim.backend().displays().empty());

    ASSERT_TRUE(xvfb.restart()) << xvfb.error();
    EXPECT_TRUE(bmtest::wait_until([&] { return count(log.text(), BACK) == 1; }, 6.0))
        << log.text();
    observer = std::make_unique<Observer>(xvfb.display());
    ASSERT_TRUE(observer->ok());
    EXPECT_TRUE(sim.simulate_key("b"));
    EXPECT_EQ(observer->take(2), (Lines{"KeyPress 56", "KeyRelease 56"}));
    EXPECT_EQ(sim.backend().displays().size(), 1u);

    // The layout watch follows the new server too.
    bmtest::Subprocess setxkbmap({"setxkbmap", "-display", xvfb.display(), "de"});
    ASSERT_EQ(setxkbmap.wait(), 0) << setxkbmap.err();
    EXPECT_TRUE(bmtest::wait_until([&] { return sim.names().lookup("Z").value_or(0) == 29; }));
    EXPECT_EQ(count(log.text(), GONE), 1u) << log.text();
    EXPECT_EQ(count(log.text(), BACK), 1u) << log.text();
}

// A game on the daemon's consumer port: one zero-terminated message at a time.
std::optional<std::string> next_message(bmtest::TcpPeer& game, std::string& pending) {
    for (;;) {
        auto zero = pending.find('\0');
        if (zero != std::string::npos) {
            std::string message = pending.substr(0, zero);
            pending.erase(0, zero + 1);
            return message;
        }
        std::string more = game.recv_some(5.0);
        if (more.empty()) return std::nullopt;
        pending += more;
    }
}

// The daemon on its fixed ports (ctest runs no other test that takes them meanwhile).
TEST(X11Loss, DaemonServesControllersAndGamesWithoutTheDisplay) {
    bmtest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    auto observer = std::make_unique<Observer>(xvfb.display());
    ASSERT_TRUE(observer->ok());
    bmtest::TempDir dir;
    // The daemon reads the keymap through xkbcommon-x11 as this process does: the
    // same sanitizer suppression (support/xvfb.cpp) applies to it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = (asan && *asan ? std::string(asan) + ":" : std::string()) +
                               "suppressions=" BM_SOURCE_DIR "/tests/support/xkbcommon_x11.supp";
    bmtest::Subprocess daemon({bmtest::bin_path("brindlemarchd"), "--data-dir", dir.file("data"),
                               "--injector", "x11", "--no-advertise"},
                              {{"DISPLAY", xvfb.display()}, {"ASAN_OPTIONS", asan_options}});
    ASSERT_TRUE(daemon.wait_err("ready", 20)) << daemon.err();

    bmphone::PhoneOptions options;
    options.port = BM_CONTROLLER_PORT;
    bmphone::Phone phone(options);
    ASSERT_TRUE(phone.open() && phone.hello() && phone.read_auth()) << phone.last_error();
    ASSERT_TRUE(daemon.wait_err("pairing code for ", 10)) << daemon.err();
    ASSERT_TRUE(phone.send_connect(bmtest::latest_pairing_code(daemon.err())) &&
                phone.read_confirm())
        << phone.last_error();
    bmtest::TcpPeer game(BM_CONSUMER_PORT);
    ASSERT_TRUE(game.connected());
    std::string pending;

    // A KEY is injected and acknowledged.
    auto key = [&](const char* name) {
        std::int64_t seq = phone.peek_seq();
        if (!phone.send_op("KEY", std::string("\"value\":\"") + name + "\"")) return false;
        auto ok = phone.wait_op("OK");
        return ok && ok->src == seq;
    };
    ASSERT_TRUE(key("space"));
    EXPECT_EQ(observer->take(2), (Lines{"KeyPress 65", "KeyRelease 65"}));

    observer.reset();
    xvfb.kill();
    ASSERT_TRUE(daemon.wait_err(GONE, 10)) << daemon.err();
    // Controllers are still answered, games still served, and the daemon lives on.
    EXPECT_TRUE(key("a"));
    ASSERT_TRUE(phone.send_op("PAD", "\"value\":\"+fire\""));
    auto status = next_message(game, pending);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("\"PADSTATUS\""), std::string::npos) << *status;
    game.send(std::string(R"({"op":"info"})") + '\0');
    auto info = next_message(game, pending);
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->find("\"controllercount\":1"), std::string::npos) << *info;
    EXPECT_TRUE(daemon.running());

    ASSERT_TRUE(xvfb.restart()) << xvfb.error();
    ASSERT_TRUE(daemon.wait_err(BACK, 10)) << daemon.err();
    observer = std::make_unique<Observer>(xvfb.display());
    ASSERT_TRUE(observer->ok());
    ASSERT_TRUE(key("b"));
    EXPECT_EQ(observer->take(2), (Lines{"KeyPress 56", "KeyRelease 56"}));
    EXPECT_EQ(count(daemon.err(), GONE), 1u) << daemon.err();
    EXPECT_EQ(count(daemon.err(), BACK), 1u) << daemon.err();

    phone.close();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20), 0) << daemon.err();
}

}  // namespace
