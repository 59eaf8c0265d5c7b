// The brindlemarch executable on a real X server (Xvfb) without a tray host: it says
// so in one line, keeps running, still shows the pairing panel, and stops cleanly;
// the panel appears without taking the keyboard focus from the window that has it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "phone/phone.h"
#include "support.h"
#include "xvfb.h"

namespace {

std::string find_tool(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Whether the pairing panel is mapped and viewable on the display; what xwininfo
// said is left in report.
bool panel_viewable(const std::string& display, std::string* report) {
    bmtest::Subprocess info({find_tool("xwininfo"), "-name", "Brindlemarch Pairing"},
                            {{"DISPLAY", display}});
    info.wait(5.0);
    *report = info.out() + info.err();
    return report->find("Map State: IsViewable") != std::string::npos;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// The brindlemarch executable on display, its data in dir, controllers on
// 127.0.0.1:port only (no discovery, games or controller page). No bus is
// reachable, so nothing is advertised and no tray host can be found through one.
struct TrayOnDisplay {
    TrayOnDisplay(const bmtest::TempDir& dir, const std::string& display, int port)
        : process({bmtest::bin_path("brindlemarch"), "--data-dir", dir.file("data"), "--injector",
                   "none", "--bind-address", "127.0.0.1", "--controller-port", std::to_string(port),
                   "--discovery-port", "-1", "--consumer-port", "-1", "--no-web-controller"},
                  environment(dir, display)) {}

    static std::map<std::string, std::string> environment(const bmtest::TempDir& dir,
                                                          const std::string& display) {
        std::map<std::string, std::string> env = {
            {"DISPLAY", display},
            {"QT_QPA_PLATFORM", "xcb"},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.file("no-system-bus")},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-session-bus")},
            {"HOME", dir.path()},
            {"XDG_CONFIG_HOME", dir.file("config")},
            {"XDG_RUNTIME_DIR", dir.path()},
        };
        // libxkbcommon-x11 (under Qt's xcb start-up) strndup()s keymap names that are
        // not NUL-terminated within the bound, which strict string checks report.
        if (const char* asan = std::getenv("ASAN_OPTIONS")) {
            env["ASAN_OPTIONS"] = std::string(asan) + ":strict_string_checks=0";
        }
        return env;
    }

    bmtest::Subprocess process;
};

TEST(BrindlemarchOnXvfb, RunsWithoutATrayHostAndStillShowsThePairingPanel) {
    if (find_tool("xwininfo").empty()) GTEST_SKIP() << "xwininfo missing";
    bmtest::TempDir dir;
    bmtest::Xvfb xvfb(1280, 800);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    const std::string& display = xvfb.display();

    int port = bmtest::free_port();
    TrayOnDisplay tray(dir, display, port);
    bmtest::Subprocess& app = tray.process;
    ASSERT_TRUE(app.wait_err("no system tray available", 20.0)) << app.err();
    ASSERT_TRUE(bmtest::wait_until(
        [&] { return ::access(dir.file("data/info").c_str(), F_OK) == 0; }, 10.0))
        << "the server did not open its database: " << app.err();
    EXPECT_EQ(count(app.err(), "tray"), 1u) << app.err();
    EXPECT_TRUE(app.running());

    // A new controller says HELLO as soon as the listener takes it (a controller that
    // came before the status item was built is caught up): the pairing panel appears
    // on the X server.
    bmphone::PhoneOptions options;
    options.port = port;
    options.device_id = "xvfb-phone";
    bmphone::Phone phone(options);
    ASSERT_TRUE(bmtest::wait_until([&] { return phone.open(); }, 10.0)) << phone.last_error();
    ASSERT_TRUE(phone.hello());
    ASSERT_TRUE(phone.read_auth());
    std::string windows;
    EXPECT_TRUE(bmtest::wait_until([&] { return panel_viewable(display, &windows); }, 10.0))
        << windows << app.err();
    phone.close();

    app.signal(SIGTERM);
    auto status = app.wait(15.0);
    ASSERT_TRUE(status.has_value()) << "brindlemarch did not stop on SIGTERM";
    EXPECT_EQ(*status, 0) << app.err();
}

TEST(BrindlemarchOnXvfb, PairingPanelLeavesTheKeyboardFocusWhereItWas) {
    if (find_tool("xwininfo").empty()) GTEST_SKIP() << "xwininfo missing";
    bmtest::TempDir dir;
    bmtest::Xvfb xvfb(1280, 800);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    const std::string& display = xvfb.display();

    // The game being played: a window of another client holding the keyboard focus.
    Display* x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr);
    Window game = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 400, 300, 0, 0, 0);
    XMapWindow(x, game);
    XSync(x, False);
    ASSERT_TRUE(bmtest::wait_until([&] {
        XWindowAttributes attrs;
        return XGetWindowAttributes(x, game, &attrs) != 0 && attrs.map_state == IsViewable;
    }));
    XSetInputFocus(x, game, RevertToParent, CurrentTime);
    auto focus = [&] {
        Window focused = 0;
        int revert = 0;
        XGetInputFocus(x, &focused, &revert);
        return focused;
    };
    ASSERT_EQ(focus(), game);

    int port = bmtest::free_port();
    TrayOnDisplay tray(dir, display, port);
    bmtest::Subprocess& app = tray.process;
    ASSERT_TRUE(app.wait_err("no system tray available", 20.0)) << app.err();

    // A stranger says HELLO: the panel appears over the game.
    bmphone::PhoneOptions options;
    options.port = port;
    options.device_id = "stranger";
    bmphone::Phone phone(options);
    ASSERT_TRUE(bmtest::wait_until([&] { return phone.open(); }, 10.0)) << phone.last_error();
    ASSERT_TRUE(phone.hello());
    ASSERT_TRUE(phone.read_auth());
    std::string windows;
    ASSERT_TRUE(bmtest::wait_until([&] { return panel_viewable(display, &windows); }, 10.0))
        << windows << app.err();
    // The keyboard stays with the game (a focus change would follow the map at once).
    EXPECT_FALSE(bmtest::wait_until([&] { return focus() != game; }, 1.0))
        << "the panel took the keyboard focus";
    phone.close();
    XCloseDisplay(x);

    app.signal(SIGTERM);
    auto status = app.wait(15.0);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << app.err();
}

}  // namespace
