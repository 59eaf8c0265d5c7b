// The Wayland window of the injection tests (bm_wayland_window, a child process)
// and what it records, with its key, button and wheel events translated into the
// words of an X client (injection_cases.h): keycodes stay XKB keycodes, evdev
// buttons 272/274/273 become 1/2/3, and each discrete wheel step one press and
// release of button 4 (up), 5 (down), 6 (left) or 7 (right).
#pragma once

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/support.h"

namespace wltest {

using Lines = std::vector<std::string>;

class Window {
  public:
    explicit Window(const std::string& socket)
        : m_proc({bmtest::bin_path("bm_wayland_window"), socket}) {}

    // Waits until the window is mapped at width x height (the compositor may map it
    // at another size first).
    bool wait_mapped(int width, int height) {
        return bmtest::wait_until([&] { return read(), m_size == std::make_pair(width, height); });
    }
    std::pair<int, int> size() {
        read();
        return m_size;
    }
    // Key events of code (an XKB keycode) are not recorded from now on: the
    // remote-desktop sessions start with a Shift tap (50) that the window may or
    // may not see, depending on when it gains the keyboard focus.
    void ignore_key(unsigned code) { m_ignored_key = code; }
    // Waits until the window has had the keyboard focus count times.
    bool wait_keyboard(int count = 1) {
        return bmtest::wait_until([&] { return read(), m_keyboard >= count; });
    }

    // Key, button and wheel events until count of them arrived or timeout_s passed.
    Lines take(std::size_t count, double timeout_s = bmtest::PATIENCE_S) {
        bmtest::wait_until([&] { return read(), m_events.size() - m_taken >= count; }, timeout_s);
        Lines out;
        while (m_taken < m_events.size() && out.size() < count) out.push_back(m_events[m_taken++]);
        return out;
    }
    // Continuous scroll events ("axis AXIS VALUE", as the window prints them) until
    // count of them arrived or timeout_s passed; wheel clicks also come this way.
    Lines take_axes(std::size_t count, double timeout_s = bmtest::PATIENCE_S) {
        bmtest::wait_until([&] { return read(), m_axes.size() - m_axes_taken >= count; },
                           timeout_s);
        Lines out;
        while (m_axes_taken < m_axes.size() && out.size() < count)
            out.push_back(m_axes[m_axes_taken++]);
        return out;
    }
    // Waits until the pointer was last seen at (x, y) in the window.
    bool wait_pointer(int x, int y) {
        return bmtest::wait_until([&] { return read(), m_pointer == std::make_pair(x, y); });
    }
    std::pair<int, int> pointer() {
        read();
        return m_pointer;
    }
    // The left button was held at the last motion.
    bool left_held_in_motion() {
        read();
        return m_left_held;
    }
    std::string typed() {
        read();
        return m_typed;
    }
    std::string output() const { return m_proc.out() + m_proc.err(); }

  private:
    static std::string x_mods(const std::string& mods) {
        std::string out;
        for (const char* m : {"shift", "ctrl", "alt"})
            if (mods.find(m) != std::string::npos) out += std::string(" ") + m;
        return out;
    }
    static std::string utf8(unsigned cp) {
        std::string out;
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
        return out;
    }
    void click(int button, int times) {
        for (int i = 0; i < times; ++i) {
            m_events.push_back("ButtonPress " + std::to_string(button));
            m_events.push_back("ButtonRelease " + std::to_string(button));
        }
    }

    // Parses the complete lines the window printed since the last call.
    void read() {
        std::string text = m_proc.out();
        while (m_offset < text.size()) {
            auto end = text.find('\n', m_offset);
            if (end == std::string::npos) break;
            std::istringstream line(text.substr(m_offset, end - m_offset));
            m_offset = end + 1;
            std::string what;
            line >> what;
            if (what == "configured") {
                int w = 0, h = 0;
                line >> w >> h;
                m_size = std::make_pair(w, h);
            } else if (what == "keyboard") {
                ++m_keyboard;
            } else if (what == "key") {
                std::string state, mods;
                unsigned code = 0, cp = 0;
                line >> code >> state >> cp >> mods;
                if (code == m_ignored_key) continue;
                bool press = state == "press";
                m_events.push_back((press ? "KeyPress " : "KeyRelease ") + std::to_string(code) +
                                   x_mods(mods));
                if (press && cp) m_typed += utf8(cp);
            } else if (what == "button") {
                unsigned code = 0;
                std::string state;
                line >> code >> state;
                int b = code == 272 ? 1 : code == 273 ? 3 : code == 274 ? 2 : int(code);
                m_events.push_back((state == "press" ? "ButtonPress " : "ButtonRelease ") +
                                   std::to_string(b));
            } else if (what == "wheel") {
                int axis = 0, steps = 0;
                line >> axis >> steps;
                int button = axis == 0 ? (steps > 0 ? 5 : 4) : (steps > 0 ? 7 : 6);
                click(button, steps > 0 ? steps : -steps);
            } else if (what == "axis") {
                std::string axis, value;
                line >> axis >> value;
                m_axes.push_back("axis " + axis + " " + value);
            } else if (what == "motion") {
                std::string held;
                line >> m_pointer.first >> m_pointer.second >> held;
                m_left_held = held.find("272") != std::string::npos;
            }
        }
    }

    bmtest::Subprocess m_proc;
    std::size_t m_offset = 0;
    std::pair<int, int> m_size{0, 0};
    int m_keyboard = 0;
    Lines m_events;
    std::size_t m_taken = 0;
    unsigned m_ignored_key = 0;
    Lines m_axes;
    std::size_t m_axes_taken = 0;
    std::pair<int, int> m_pointer{-1, -1};
    bool m_left_held = false;
    std::string m_typed;
};

}  // namespace wltest
