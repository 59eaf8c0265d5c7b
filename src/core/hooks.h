// What the core tells its shells (the daemon, the tray application, the game
// launcher): one typed hook per event, and the list of the shells' hook sets.
//
// A hook is called synchronously on the thread that raised the event (the loop
// thread, except for server_open_url), on every registered set that fills it, in
// registration order. A hook with window work to do hands it to its own thread
// and returns at once. Sets may be added and removed from any thread, also while
// an event is being delivered; a removed set is not called afterwards.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "controllers/events.h"

// A shell's hooks: the controllers' events (controllers/events.h) and the core's
// own. Empty members are skipped.
struct bm_shell_hooks : bm_controller_events {
    // Request url (a usage report, percent-escapes included); the answer is dropped.
    std::function<void(const std::string& url)> send_usage_report;
};

class bm_hook_list {
  public:
    // Returns a token for remove.
    int add(bm_shell_hooks hooks);
    void remove(int token);

    // Calls member of every registered set that fills it, in registration order;
    // member is one of bm_shell_hooks or of the controllers' events it extends.
    template <typename Hook, typename Owner, typename... Args>
    requires std::is_base_of_v<Owner, bm_shell_hooks>
    void call(Hook Owner::*member, const Args&... args) {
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
