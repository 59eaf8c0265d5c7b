// The Wayland backend against a private headless sway (injection_desk.h), for what
// only Wayland has: the keymap upload, a layout switch seen through the compositor,
// outputs side by side and auto's choice. The key and pointer cases of every
// backend, and the compositor going away, are in injection_serial_test.cpp.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "input/backends/backends.h"
#include "input/injection_desk.h"
#include "input/simulator.h"
#include "support/desktop_session.h"
#include "support/support.h"
#include "support/sway.h"
#include "support/xvfb.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace {

using bmtest::ScopedEnv;
using injtest::HEIGHT;
using injtest::WIDTH;
using wltest::Lines;

class WaylandTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(desk.start_server()); }

    injtest::SwayDesk desk;
};

// The keymap that the virtual keyboard uploads is the user's layout (here from
// XKB_DEFAULT_LAYOUT, the seat having no keyboard of its own): names resolve on it
// and the window decodes the keys with it.
TEST_F(WaylandTest, KeymapIsTheUsersLayout) {
    {
        ScopedEnv layout("XKB_DEFAULT_LAYOUT", "de");
        ASSERT_NO_FATAL_FAILURE(desk.open_backend());
    }
    InputSimulator* sim = &desk.sim();
    auto& window = desk.window;
    EXPECT_EQ(sim->names().lookup("Z").value_or(0), 29);
    EXPECT_EQ(sim->names().lookup("\u00fc").value_or(0), 34);
    EXPECT_TRUE(sim->simulate_key("z"));
    EXPECT_TRUE(sim->simulate_key("\u00fc"));
    EXPECT_EQ(window->take(4),
              (Lines{"KeyPress 29", "KeyRelease 29", "KeyPress 34", "KeyRelease 34"}));
    EXPECT_EQ(window->typed(), "z\u00fc");
}

// A keyboard of the seat with a layout of its own, as a second client: it uploads
// the keymap of layout and taps the key of XKB keycode code.
void tap_on_another_keyboard(const std::string& socket, const char* layout, std::uint32_t code) {
    struct Globals {
        wl_seat* seat = nullptr;
        zwp_virtual_keyboard_manager_v1* manager = nullptr;
    } globals;
    static const wl_registry_listener registry_listener = {
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
           std::uint32_t) {
            auto* g = static_cast<Globals*>(data);
            if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g->seat)
                g->seat =
                    static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
                g->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(wl_registry_bind(
                    registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_display* display = wl_display_connect(socket.c_str());
    ASSERT_NE(display, nullptr);
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &globals);
    wl_display_roundtrip(display);
    ASSERT_TRUE(globals.seat && globals.manager);

    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{nullptr, nullptr, layout, nullptr, nullptr};
    xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(keymap, nullptr);
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    std::size_t size = std::strlen(text) + 1;
    int fd = memfd_create("keymap", MFD_CLOEXEC);
    ASSERT_EQ(write(fd, text, size), ssize_t(size));
    std::free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(ctx);

    auto* keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.manager, globals.seat);
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   std::uint32_t(size));
    close(fd);
    zwp_virtual_keyboard_v1_key(keyboard, 0, code - 8, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard, 1, code - 8, WL_KEYBOARD_KEY_STATE_RELEASED);
    wl_display_roundtrip(display);
    zwp_virtual_keyboard_v1_destroy(keyboard);
    zwp_virtual_keyboard_manager_v1_destroy(globals.manager);
    wl_seat_destroy(globals.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
}

// Another keyboard with another layout becomes the seat's (the user switched
// layouts, or typed on a keyboard with another one): the compositor hands its
// keymap round, and the injector uploads it and rebuilds its name map.
TEST_F(WaylandTest, LayoutSwitchRebuildsTheNameMap) {
    ASSERT_NO_FATAL_FAILURE(desk.open_backend());
    InputSimulator* sim = &desk.sim();
    auto& window = desk.window;
    bmtest::Sway& sway = desk.sway;
    EXPECT_EQ(sim->names().lookup("Z").value_or(0), 52);
    tap_on_another_keyboard(sway.socket(), "de", 38);  // "a" on both layouts
    EXPECT_EQ(window->take(2), (Lines{"KeyPress 38", "KeyRelease 38"}));
    ASSERT_TRUE(bmtest::wait_until([&] { return sim->names().lookup("Z").value_or(0) == 29; }))
        << "Z still maps to " << sim->names().lookup("Z").value_or(0);
    EXPECT_TRUE(sim->simulate_key("z"));
    EXPECT_EQ(window->take(2), (Lines{"KeyPress 29", "KeyRelease 29"}));
    EXPECT_EQ(window->typed(), "az");
}

TEST(WaylandOutputs, MovesSpanTheUnionOfTheOutputs) {
    bmtest::Sway sway({{WIDTH, HEIGHT}, {800, 600}});
    START_SERVER(sway);
    wltest::Window window(sway.socket());
    ASSERT_TRUE(window.wait_mapped(WIDTH, HEIGHT)) << window.output();
    std::string error;
    auto backend = injector_create_wayland(sway.socket(), &error);
    ASSERT_NE(backend, nullptr) << error;
    InputSimulator sim(backend);
    EXPECT_EQ(backend->displays(),
              (std::vector<bm_rect>{{0, 0, WIDTH, HEIGHT}, {WIDTH, 0, 800, 600}}));

    backend->move_to({500, 400}, BM_BUTTON_NONE);
    ASSERT_TRUE(window.wait_pointer(500, 400));
    // Over to the second output, down to its bottom row (below the first output's),
    // back to the window: the compositor put the pointer where the injector thinks.
    struct Step {
        int dx, dy, x, y;
    } steps[] = {
        {1000, 0, 1500, 400}, {0, 10000, 1500, 599}, {-1000, 0, 500, 599}, {-1200, -300, 0, 299}};
    for (const auto& s : steps) {
        sim.mouse_move(s.dx, s.dy);
        EXPECT_EQ(backend->pointer_location(), (bm_point{s.x, s.y})) << s.dx << "," << s.dy;
    }
    EXPECT_TRUE(window.wait_pointer(0, 299))
        << window.pointer().first << "," << window.pointer().second;
}

TEST(WaylandAuto, PrefersTheCompositorThenX11ThenNothing) {
    bmtest::Sway sway;
    START_SERVER(sway);
    bmtest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    bmtest::TempDir dir;
    const std::string nowhere = dir.file("wayland-9");
    struct Case {
        const char* wayland;
        const char* display;
        const char* kind;
        std::string description;
        std::string line;  // part of the one line auto says ("": none)
    } cases[] = {
        {sway.socket().c_str(), xvfb.display().c_str(), "wayland",
         "wayland on " + sway.socket() + " (the compositor offers virtual input)", ""},
        {nowhere.c_str(), xvfb.display().c_str(), "x11",
         "x11 on " + xvfb.display() + " (an X server with XTest)",
         "injecting through X11 on " + xvfb.display() + ": only XWayland windows receive input"},
        {nullptr, xvfb.display().c_str(), "x11",
         "x11 on " + xvfb.display() + " (an X server with XTest)", ""},
        {nowhere.c_str(), nullptr, "none",
         "none (no display server or desktop service to inject into)",
         "cannot connect to Wayland compositor " + nowhere + "; "},
    };
    for (const auto& c : cases) {
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        ScopedEnv display("DISPLAY", c.display);
        std::string error, description;
        auto injector = injector_create("auto", &error, &description);
        ASSERT_NE(injector, nullptr) << c.kind;
        EXPECT_STREQ(injector->kind(), c.kind);
        EXPECT_EQ(description, c.description);
        if (c.line.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.line), std::string::npos) << error;
    }
    ScopedEnv wayland("WAYLAND_DISPLAY", nowhere.c_str());
    std::string error;
    EXPECT_EQ(injector_create("wayland", &error, nullptr), nullptr);
    EXPECT_EQ(error, "cannot connect to Wayland compositor " + nowhere);
}

}  // namespace
