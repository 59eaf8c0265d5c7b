// What the controllers tell the layers above, on the loop thread: one typed
// function per event. Core fills every member before the loop starts and hands
// each on to the shells (core/hooks.h, whose hook sets extend this struct).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct bm_controller_events {
    // A controller finished connecting: its name as the device gave it ("" when
    // it gave none), its address "a.b.c.d", and the controller index games see.
    std::function<void(const std::string& name, const std::string& address, int index)>
        client_connected;
    // The last connected controller left.
    std::function<void()> last_client_disconnected;
    // A device waits for the pairing code (server_pairing_device names it).
    std::function<void(const std::string& code)> show_pairing_code;
    // No device waits for a code any more.
    std::function<void()> remove_pairing_screen;
    // Pairing pauses for a minute after a burst of wrong codes.
    std::function<void()> pairing_paused;
    // Pairing is locked after refusals wrong codes within the lock's window.
    std::function<void(std::size_t refusals)> pairing_locked;
    // The pairing lock was lifted (by time, or by server_allow_pairing).
    std::function<void()> pairing_allowed;
    // Open url in browser ("firefox", "chrome", "opera", "safari", or "" for the
    // default one).
    std::function<void(const std::string& url, const std::string& browser)> launch_game;
    // Fetch the binding document at url for the controller whose address key is
    // key, and hand it back through server_post_binding.
    std::function<void(const std::string& url, const std::string& key)> download_binding;
};
