/*
 * Holds the out-of-line parts of the backends' shared helpers. A ModifierTap works out its
 * modifier keycodes once, at construction. Scroll amounts are clamped, and button numbers are
 * mapped to evdev codes. The layout and its listener each sit under their own mutex, so
 * announce_layout can run a listener that calls layout() without deadlocking.
 */
#include "input/backends/backend_base.h"

#include <algorithm>

namespace {

// evdev button codes.
constexpr std::uint32_t BTN_LEFT_CODE = 0x110;
constexpr std::uint32_t BTN_RIGHT_CODE = 0x111;
constexpr std::uint32_t BTN_MIDDLE_CODE = 0x112;

}  // namespace

ModifierTap::ModifierTap(const KeyLayout* layout, std::uint16_t code, unsigned modifiers)
    : m_code(code), m_modifiers(modifiers) {
    // Fills m_mods from the layout when the tap is made; m_count is how many of the three slots
    // post() uses.
    m_count = injector_modifier_codes(layout, modifiers, m_mods);
}

std::int32_t wheel_clicks(std::int32_t amount) {
    // For example, 250 becomes 100 and -250 becomes -100, while 3 stays 3.
    return std::clamp<std::int32_t>(amount, -MAX_SCROLL_CLICKS, MAX_SCROLL_CLICKS);
}

std::uint32_t evdev_button(int button) {
    // Any value other than left or right, an unknown one included, maps to middle.
    return button == BM_BUTTON_LEFT    ? BTN_LEFT_CODE
           : button == BM_BUTTON_RIGHT ? BTN_RIGHT_CODE
                                       : BTN_MIDDLE_CODE;
}

std::shared_ptr<KeyLayout> LayoutBackend::layout() {
    std::lock_guard<std::mutex> hold(m_layout_lock);
    return m_layout;
}

void LayoutBackend::set_layout_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> hold(m_listener_lock);
    m_listener = std::move(listener);
}

void LayoutBackend::replace_layout(std::shared_ptr<KeyLayout> layout) {
    std::lock_guard<std::mutex> hold(m_layout_lock);
    m_layout = std::move(layout);
}

void LayoutBackend::announce_layout() {
    std::lock_guard<std::mutex> hold(m_listener_lock);
    // The listener runs with m_listener_lock held; layout() takes the other lock, so calling it
    // from here is allowed.
    if (m_listener) m_listener();
}
