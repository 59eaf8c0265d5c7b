// The X11 backend against a private Xvfb: an observer window that has the focus and
// covers the screen records what XTest delivers, keys with their keycodes and
// modifier state in order, buttons, and where moves leave the pointer.
#include <gtest/gtest.h>
#include <poll.h>

#include <optional>

#include "input/backends/backends.h"
#include "input/simulator.h"
#include "support/support.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int WIDTH = 1024;
constexpr int HEIGHT = 768;

using Lines = std::vector<std::string>;

// An X client with one mapped, focused window over the whole screen.
class Observer {
public:
    explicit Observer(const std::string& display) {
        m_dpy = XOpenDisplay(display.c_str());
        if (!m_dpy) return;
        Window root = DefaultRootWindow(m_dpy);
        m_win = XCreateSimpleWindow(m_dpy, root, 0, 0, WIDTH, HEIGHT, 0, 0, 0);
        XSelectInput(m_dpy, m_win,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                         PointerMotionMask | StructureNotifyMask);
        XMapRaised(m_dpy, m_win);
        for (;;) {
            XEvent ev;
            XNextEvent(m_dpy, &ev);
            if (ev.type == MapNotify) break;
        }
        XSetInputFocus(m_dpy, m_win, RevertToParent, CurrentTime);
        XSync(m_dpy, False);
    }
    ~Observer() {
        if (m_dpy) XCloseDisplay(m_dpy);
    }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    bool ok() const { return m_dpy != nullptr; }
    Display* dpy() const { return m_dpy; }

    // Key and button events as "KeyPress 25 ctrl" / "ButtonRelease 1", until count
    // of them arrived or timeout_s passed. Motion is skipped.
    Lines take(std::size_t count, double timeout_s = 3.0) {
        Lines out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (out.size() < count) {
            if (!XPending(m_dpy)) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd pfd{ConnectionNumber(m_dpy), POLLIN, 0};
                poll(&pfd, 1, int(left.count()));
                continue;
            }
            XEvent ev;
            XNextEvent(m_dpy, &ev);
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
            } else if (ev.type == KeyPress || ev.type == KeyRelease) {
                std::string line = ev.type == KeyPress ? "KeyPress " : "KeyRelease ";
                line += std::to_string(ev.xkey.keycode) + mods(ev.xkey.state);
                if (ev.type == KeyPress) {
                    char text[8] = {};
                    KeySym sym = 0;
                    XKeyEvent copy = ev.xkey;
                    copy.state = 0;
                    int n = XLookupString(&copy, text, sizeof text - 1, &sym, nullptr);
                    m_typed.append(text, std::size_t(n > 0 ? n : 0));
                }
                out.push_back(line);
            } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
                out.push_back((ev.type == ButtonPress ? "ButtonPress " : "ButtonRelease ") +
                              std::to_string(ev.xbutton.button));
            } else if (ev.type == MotionNotify) {
                m_last_motion_state = ev.xmotion.state;
            }
        }
        return out;
    }

    // Characters the key presses typed (without modifiers), collected by take().
    std::string typed() const { return m_typed; }
    unsigned last_motion_state() const { return m_last_motion_state; }

    std::pair<int, int> pointer() const {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(m_dpy, DefaultRootWindow(m_dpy), &root, &child, &x, &y, &wx, &wy, &mask);
        return {x, y};
    }

    void warp(int x, int y) const {
        XWarpPointer(m_dpy, None, DefaultRootWindow(m_dpy), 0, 0, 0, 0, x, y);
        XSync(m_dpy, False);
    }

private:
    static std::string mods(unsigned state) {
        std::string out;
        if (state & ShiftMask) out += " shift";
        if (state & ControlMask) out += " ctrl";
        if (state & Mod1Mask) out += " alt";
        return out;
    }

    Display* m_dpy = nullptr;
    Window m_win = 0;
    std::string m_typed;
    unsigned m_last_motion_state = 0;
};

class X11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        observer = std::make_unique<Observer>(xvfb.display());
        ASSERT_TRUE(observer->ok());
        std::string error;
        auto backend = injector_create_x11(xvfb.display(), &error);
        ASSERT_NE(backend, nullptr) << error;
        sim = std::make_unique<InputSimulator>(backend);
    }
    void TearDown() override {
        sim.reset();
        observer.reset();
    }

    // Moves settle on the server before the observer queries the pointer.
    std::pair<int, int> moved(int dx, int dy) {
        sim->mouse_move(dx, dy);
        XSync(observer->dpy(), False);
        return observer->pointer();
    }

    bmtest::Xvfb xvfb{WIDTH, HEIGHT};
    std::unique_ptr<Observer> observer;
    std::unique_ptr<InputSimulator> sim;
};

TEST_F(X11Test, KeysArriveWithTheirModifiersInOrder) {
    EXPECT_TRUE(sim->simulate_key_down("a"));
    EXPECT_TRUE(sim->simulate_key_up("A"));
    EXPECT_TRUE(sim->simulate_key("space"));
    EXPECT_TRUE(sim->simulate_key_mod("w", false, true, false, false));
    EXPECT_TRUE(sim->simulate_key_mod("q", false, true, false, true));
    EXPECT_FALSE(sim->simulate_key("Pad 1"));  // nothing posted
    EXPECT_TRUE(sim->simulate_key("RETURN"));
    EXPECT_EQ(observer->take(16),
              (Lines{"KeyPress 38", "KeyRelease 38", "KeyPress 65", "KeyRelease 65",
                     "KeyPress 37", "KeyPress 25 ctrl", "KeyRelease 25 ctrl", "KeyRelease 37 ctrl",
                     "KeyPress 37", "KeyPress 64 ctrl", "KeyPress 24 ctrl alt",
                     "KeyRelease 24 ctrl alt", "KeyRelease 64 ctrl alt", "KeyRelease 37 ctrl",
                     "KeyPress 36", "KeyRelease 36"}));
    EXPECT_EQ(observer->take(1, 0.2), Lines{});
    EXPECT_EQ(observer->typed(), std::string("a wq\r"));
}

TEST_F(X11Test, ButtonsClickCountsAndDrags) {
    observer->warp(100, 100);
    sim_event left, double_left, right;
    left.value = 0x100;
    double_left.value = 0x200;
    right.value = 0x101;
    sim->mouse_down(left);
    sim->mouse_up(left);
    sim->mouse_down(double_left);
    sim->mouse_up(double_left);
    sim->mouse_down(right);
    sim->mouse_up(right);
    EXPECT_EQ(observer->take(8),
              (Lines{"ButtonPress 1", "ButtonRelease 1", "ButtonPress 1", "ButtonRelease 1",
                     "ButtonPress 1", "ButtonRelease 1", "ButtonPress 3", "ButtonRelease 3"}));

    sim->mouse_drag_start();
    EXPECT_EQ(moved(10, 5), std::make_pair(110, 105));
    sim->mouse_drag_end();
    EXPECT_EQ(observer->take(2), (Lines{"ButtonPress 1", "ButtonRelease 1"}));
    EXPECT_TRUE(observer->last_motion_state() & Button1Mask);  // the move was a drag
}

TEST_F(X11Test, MovesAreRelativeAndStayOnTheScreen) {
    observer->warp(500, 400);
    struct Step {
        int dx, dy, x, y;
    } steps[] = {
        {5, -3, 505, 397},  {0, 0, 505, 397},      {10000, 0, WIDTH - 1, 397},
        {0, 10000, WIDTH - 1, HEIGHT - 1},          {-100000, -100000, 0, 0},
        {WIDTH - 1, HEIGHT - 1, WIDTH - 1, HEIGHT - 1},
    };
    for (const auto& s : steps)
        EXPECT_EQ(moved(s.dx, s.dy), std::make_pair(s.x, s.y)) << s.dx << "," << s.dy;
}

TEST_F(X11Test, LayoutChangeRebuildsTheNameMap) {
    EXPECT_EQ(sim->names().lookup("Z").value_or(0), 52);
    bmtest::Subprocess setxkbmap({"setxkbmap", "-display", xvfb.display(), "de"});
    ASSERT_EQ(setxkbmap.wait(), 0) << setxkbmap.err();
    ASSERT_TRUE(bmtest::wait_until([&] { return sim->names().lookup("Z").value_or(0) == 29; }))
        << "Z still maps to " << sim->names().lookup("Z").value_or(0);
    EXPECT_EQ(sim->names().lookup("y").value_or(0), 52);
    EXPECT_EQ(sim->names().lookup("\u00fc").value_or(0), 34);  // the de layout's u-umlaut key
    EXPECT_TRUE(sim->simulate_key("z"));
    EXPECT_EQ(observer->take(2), (Lines{"KeyPress 29", "KeyRelease 29"}));
    EXPECT_EQ(observer->typed(), "z");
}

TEST_F(X11Test, AutoPicksX11WhenTheDisplayHasXTest) {
    const char* saved = std::getenv("DISPLAY");
    std::string saved_value = saved ? saved : "";
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    std::string error, description;
    auto injector = injector_create("auto", &error, &description);
    if (saved)
        setenv("DISPLAY", saved_value.c_str(), 1);
    else
        unsetenv("DISPLAY");
    ASSERT_NE(injector, nullptr) << error;
    EXPECT_STREQ(injector->kind(), "x11");
    EXPECT_EQ(description, "x11 on " + xvfb.display());
}

}  // namespace
