// An X client with one mapped, focused window over the whole screen of a test X
// server, recording the key and button events it receives.
#pragma once

#include <poll.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/support.h"

// Last: Xlib's macros (None, Bool, ...) clash with names in other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace x11test {

// Opens its own Xlib connection, creates a window of WIDTH by HEIGHT on the root, and selects key,
// button, motion and structure events. It then maps the window, waits until it is shown and gives
// it input focus, so injected keys land there. take() turns waiting events into text lines and
// also collects typed characters and the last motion state. pointer() and warp() read and move the
// pointer on the root window. Callers check ok() first, since the other calls use the connection
// directly.
constexpr int WIDTH = 1024;
constexpr int HEIGHT = 768;

using Lines = std::vector<std::string>;

class Observer {
public:
    explicit Observer(const std::string& display) {
        m_dpy = XOpenDisplay(display.c_str());
        // If the connection fails, m_dpy stays null and ok() reports false. No window is made.
        if (!m_dpy) return;
        Window root = DefaultRootWindow(m_dpy);
        m_win = XCreateSimpleWindow(m_dpy, root, 0, 0, WIDTH, HEIGHT, 0, 0, 0);
        XSelectInput(m_dpy, m_win,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                         PointerMotionMask | StructureNotifyMask);
        XMapRaised(m_dpy, m_win);
        // Waits for MapNotify, which StructureNotifyMask delivers, because input focus can only go
        // to a viewable window.
        for (;;) {
            XEvent ev;
            XNextEvent(m_dpy, &ev);
            if (ev.type == MapNotify) break;
        }
        XSetInputFocus(m_dpy, m_win, RevertToParent, CurrentTime);
        // XSync sends the focus request and waits for the server, so events injected after
        // construction reach this window.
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
    Lines take(std::size_t count, double timeout_s = bmtest::PATIENCE_S) {
        Lines out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (out.size() < count) {
            // With nothing queued, it polls the connection's fd for the time left instead of
            // blocking in XNextEvent, so the deadline holds. With a 2 s timeout and 1.5 s gone, it
            // polls for 500 ms.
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
            // Refreshing on MappingNotify keeps XLookupString on the server's current keymap after
            // a layout change.
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
            } else if (ev.type == KeyPress || ev.type == KeyRelease) {
                std::string line = ev.type == KeyPress ? "KeyPress " : "KeyRelease ";
                line += std::to_string(ev.xkey.keycode) + mods(ev.xkey.state);
                if (ev.type == KeyPress) {
                    char text[8] = {};
                    KeySym sym = 0;
                    XKeyEvent copy = ev.xkey;
                    // Clearing the state looks up the unmodified character, so shift or ctrl never
                    // change what typed() records.
                    copy.state = 0;
                    // The size minus one keeps the buffer zero-terminated. n is 0 for keys that
                    // produce no text.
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
    // A state with ShiftMask and ControlMask gives " shift ctrl", appended after the keycode.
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

}  // namespace x11test
