// What the display-server backends (x11, wayland, gnome, portal) share: the one
// sequence of a tap with modifiers and how long it holds the key, how a click
// count and a scroll amount become events, evdev's button codes, and the keyboard
// layout that a backend follows, with the listener that hears of its changes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "input/simulator.h"

// A modified tap holds the key this long so that the modifier state is seen.
constexpr useconds_t MODIFIED_TAP_HOLD_US = 1000;
// Wheel clicks of one scroll event at the most, so that a wild amount cannot flood
// the display server.
constexpr std::int32_t MAX_SCROLL_CLICKS = 100;
// Scroll units of one wheel click, what libinput reports for a mouse wheel.
constexpr std::int32_t AXIS_UNITS_PER_CLICK = 15;

// A tap of an X keycode with modifiers (BM_MOD_*), whose modifier keys are read
// from the layout when the tap is made: a backend that queues events posts it
// later.
class ModifierTap {
  public:
    ModifierTap(const KeyLayout* layout, std::uint16_t code, unsigned modifiers);

    // Posts the tap through key(code, down): the modifier keys down (Shift, Control,
    // Alt), the key down; with modifiers, flush() sends what waits and the key is
    // held MODIFIED_TAP_HOLD_US; the key up, the modifier keys up in reverse order.
    // What follows the hold waits for the caller's flush.
    template <class Key, class Flush>
    void post(Key&& key, Flush&& flush) const {
        for (int i = 0; i < m_count; ++i) key(m_mods[i], true);
        key(m_code, true);
        if (m_modifiers) {
            flush();
            usleep(MODIFIED_TAP_HOLD_US);
        }
        key(m_code, false);
        for (int i = m_count - 1; i >= 0; --i) key(m_mods[i], false);
    }

  private:
    std::uint16_t m_code;
    unsigned m_modifiers;
    std::uint16_t m_mods[3] = {};
    int m_count = 0;
};

// Display servers carry no click count; clients count presses that come quickly
// one after the other. A press with count n is posted as n-1 complete clicks and
// the press: post(press) once per button event.
template <class Post>
void post_button(bool down, int click_count, Post&& post) {
    if (down) {
        for (int i = 1; i < click_count; ++i) {
            post(true);
            post(false);
        }
    }
    post(down);
}

// The wheel clicks of a scroll amount, its sign kept, at most MAX_SCROLL_CLICKS.
std::int32_t wheel_clicks(std::int32_t amount);

// The evdev code (linux/input-event-codes.h, whose KEY_ names clash with ours) of an
// injector button (BM_BUTTON_*): left, right, else middle.
std::uint32_t evdev_button(int button);

// A backend that follows a keyboard layout: the layout in force and the listener
// that hears of a new one. Both have locks of their own, so that the listener,
// which reads layout(), runs without the backend's locks held.
class LayoutBackend : public Injector {
  public:
    std::shared_ptr<KeyLayout> layout() final;
    void set_layout_listener(std::function<void()> listener) final;

  protected:
    // Swaps in layout without telling anyone.
    void replace_layout(std::shared_ptr<KeyLayout> layout);
    // Tells the listener that the layout changed.
    void announce_layout();
    // Both.
    void set_layout(std::shared_ptr<KeyLayout> layout) {
        replace_layout(std::move(layout));
        announce_layout();
    }

  private:
    std::mutex m_layout_lock;
    std::shared_ptr<KeyLayout> m_layout;
    std::mutex m_listener_lock;  // held while the listener runs
    std::function<void()> m_listener;
};
