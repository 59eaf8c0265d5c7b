// What the core tells its shells (the daemon, the tray application, the game
// launcher): one typed hook per event, and the list of the shells' hook sets.
//
// A hook is called synchronously on the thread that raised the event (the loop
// thread, except for server_open_url), on every registered set that fills it, in
// registration order. A hook with window work to do hands it to its own thread
// and returns at once. Sets may be added and removed from any thread, also while
// an event is being delivered; a removed set is not called afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Empty members are skipped.
struct bm_shell_hooks {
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
    // Request url (a usage report, percent-escapes included); the answer is dropped.
    std::function<void(const std::string& url)> send_usage_report;
};

class bm_hook_list {
  public:
    // Returns a token for remove.
    int add(bm_shell_hooks hooks);
    void remove(int token);

    // Calls member of every registered set that fills it, in registration order.
    template <typename Hook, typename... Args>
    void call(Hook bm_shell_hooks::*member, const Args&... args) {
        for (const auto& [token, hooks] : snapshot()) {
            const Hook& hook = (*hooks).*member;
            // Skip a set that an earlier hook removed during this delivery.
            if (hook && registered(token)) hook(args...);
        }
    }

  private:
    using Entry = std::pair<int, std::shared_ptr<const bm_shell_hooks>>;
    std::vector<Entry> snapshot();
    bool registered(int token);

    std::mutex m_lock;
    std::vector<Entry> m_entries;  // registration order
    int m_next_token = 1;
};
