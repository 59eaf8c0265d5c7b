// The key and pointer cases that every injection backend's test runs against a real
// display server, with what a focused window covering the screen must receive.
// Lines are written as an X client sees the events ("KeyPress 25 ctrl",
// "ButtonRelease 3", one press and release of button 4-7 per wheel click); the
// Wayland observer translates its window's events into the same words (keycodes
// are XKB keycodes on both).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "input/simulator.h"

namespace injection_cases {

constexpr int WIDTH = 1024;
constexpr int HEIGHT = 768;

using Lines = std::vector<std::string>;

// -- Keys, in order, on the default "us" layout.
struct KeyCase {
    enum Op { DOWN, UP, TAP, SHORTCUT } op;
    const char* name;
    bool ctrl = false, alt = false;  // SHORTCUT only
    bool found = true;               // false: not in the name map, nothing posted
};
inline const KeyCase KEYS[] = {
    {KeyCase::DOWN, "a"},
    {KeyCase::UP, "A"},
    {KeyCase::TAP, "space"},
    {KeyCase::SHORTCUT, "w", true, false},
    {KeyCase::SHORTCUT, "q", true, true},
    {KeyCase::TAP, "Pad 1", false, false, false},
    {KeyCase::TAP, "RETURN"},
};
inline const Lines KEY_LINES = {"KeyPress 38",
                                "KeyRelease 38",
                                "KeyPress 65",
                                "KeyRelease 65",
                                "KeyPress 37",
                                "KeyPress 25 ctrl",
                                "KeyRelease 25 ctrl",
                                "KeyRelease 37 ctrl",
                                "KeyPress 37",
                                "KeyPress 64 ctrl",
                                "KeyPress 24 ctrl alt",
                                "KeyRelease 24 ctrl alt",
                                "KeyRelease 64 ctrl alt",
                                "KeyRelease 37 ctrl",
                                "KeyPress 36",
                                "KeyRelease 36"};
// What the presses typed, read without modifiers.
inline const std::string KEY_TEXT = "a wq\r";

inline void run_keys(InputSimulator& sim) {
    for (const auto& k : KEYS) {
        bool posted = false;
        switch (k.op) {
            case KeyCase::DOWN:
                posted = sim.simulate_key_down(k.name);
                break;
            case KeyCase::UP:
                posted = sim.simulate_key_up(k.name);
                break;
            case KeyCase::TAP:
                posted = sim.simulate_key(k.name);
                break;
            case KeyCase::SHORTCUT:
                posted = sim.simulate_key_mod(k.name, false, k.ctrl, false, k.alt);
                break;
        }
        EXPECT_EQ(posted, k.found) << k.name;
    }
}

// -- Buttons at BUTTON_POINT: a click, a double click, a right click.
inline const bm_point BUTTON_POINT{100, 100};
inline void run_clicks(InputSimulator& sim) {
    sim_event left, double_left, right;
    left.value = 0x100;
    double_left.value = 0x200;
    right.value = 0x101;
    sim.mouse_down(left);
    sim.mouse_up(left);
    sim.mouse_down(double_left);
    sim.mouse_up(double_left);
    sim.mouse_down(right);
    sim.mouse_up(right);
}
inline const Lines CLICK_LINES = {"ButtonPress 1",   "ButtonRelease 1", "ButtonPress 1",
                                  "ButtonRelease 1", "ButtonPress 1",   "ButtonRelease 1",
                                  "ButtonPress 3",   "ButtonRelease 3"};

// A drag from BUTTON_POINT: the left button held over a move of DRAG_MOVE.
inline const bm_point DRAG_MOVE{10, 5};
inline const bm_point DRAG_END{110, 105};
inline const Lines DRAG_LINES = {"ButtonPress 1", "ButtonRelease 1"};

// Scroll: wheel clicks, positive amounts up and left (buttons 4 and 6).
inline void run_scroll(InputSimulator& sim) {
    sim_event w, z;
    z.value = 2;   // wheel 1 = -2: down
    w.value = -1;  // wheel 2 = 1: left
    sim.scroll_wheel(w, z);
    sim.scroll_wheel(sim_event{}, sim_event{});  // nothing
}
inline const Lines SCROLL_LINES = {"ButtonPress 5",   "ButtonRelease 5", "ButtonPress 5",
                                   "ButtonRelease 5", "ButtonPress 6",   "ButtonRelease 6"};

// -- Relative moves from MOVE_START, each with where it leaves the pointer on one
// WIDTH x HEIGHT screen.
inline const bm_point MOVE_START{500, 400};
struct MoveCase {
    int dx, dy, x, y;
};
inline const MoveCase MOVES[] = {
    {5, -3, 505, 397},          {0, 0, 505, 397},
    {10000, 0, WIDTH - 1, 397}, {0, 10000, WIDTH - 1, HEIGHT - 1},
    {-100000, -100000, 0, 0},   {WIDTH - 1, HEIGHT - 1, WIDTH - 1, HEIGHT - 1},
};

// Injects without pause from a thread of its own (a shortcut, a move, a click with
// a delayed button-up on the injector's timer thread) until destroyed: a display
// server that goes away meets calls in flight from both threads.
class InjectionFlood {
  public:
    explicit InjectionFlood(InputSimulator& sim)
        : m_thread([this, &sim] {
              sim_event left;
              left.value = 0x100;
              while (!m_done) {
                  sim.simulate_key_mod("w", false, true, false, false);
                  sim.mouse_move(3, -2);
                  sim.mouse_down(left);
                  sim.mouse_up_delay(left, 0.001);
              }
          }) {}
    ~InjectionFlood() { stop(); }
    void stop() {
        m_done = true;
        if (m_thread.joinable()) m_thread.join();
    }

  private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

}  // namespace injection_cases
