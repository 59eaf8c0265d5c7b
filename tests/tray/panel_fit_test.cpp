// The tray's panels and menus as a person sees them: on an X server (Xvfb) whose
// screen is 1024x768 in the panels' own units, at Qt scale factors 1, 1.5 and 2,
// with the default and a large font, every label, button and menu item shows its
// whole text and every window fits the screen. The renders are left as PNG files in
// <build>/tests/tray/panel-fit/ for a person to look at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support.h"
#include "xvfb.h"

namespace {

TEST(PanelFit, EveryTextFitsAtEachScaleAndFont) {
    const std::string out = std::string(BM_TRAY_TEST_OUT) + "/panel-fit";
    struct Scale {
        const char* factor;
        int width, height;  // 1024x768 times the factor
    };
    const Scale scales[] = {{"1", 1024, 768}, {"1.5", 1536, 1152}, {"2", 2048, 1536}};
    for (const Scale& scale : scales) {
        SCOPED_TRACE(std::string("scale ") + scale.factor);
        bmtest::Xvfb xvfb(scale.width, scale.height);
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        bmtest::TempDir home;
        std::map<std::string, std::string> env = {
            {"DISPLAY", xvfb.display()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"QT_SCALE_FACTOR", scale.factor},
            {"QT_AUTO_SCREEN_SCALE_FACTOR", "0"},
            {"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.file("config")},
            {"XDG_RUNTIME_DIR", home.path()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.file("no-session-bus")},
        };
        // libxkbcommon-x11 (under Qt's xcb start-up) strndup()s keymap names that
        // are not NUL-terminated within the bound, which strict string checks report.
        if (const char* asan = std::getenv("ASAN_OPTIONS")) {
            env["ASAN_OPTIONS"] = std::string(asan) + ":strict_string_checks=0";
        }
        bmtest::Subprocess render(
            {bmtest::bin_path("panel_fit"), out, std::string("x") + scale.factor}, env);
        const auto status = render.wait(60.0);
        ASSERT_TRUE(status.has_value()) << "panel_fit did not finish";
        EXPECT_EQ(*status, 0) << render.out() << render.err();
        EXPECT_NE(render.out().find("checked:"), std::string::npos) << render.err();
    }
}

}  // namespace
