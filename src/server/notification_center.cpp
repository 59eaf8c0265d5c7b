// Named notifications between the core and its shells. Delivery is synchronous on
// the posting thread; the observer list is copied under the lock before delivery so
// an observer may add or remove observers (its own included) while being called.
#include "server/notification_center.h"

#include <algorithm>

int NotificationCenter::add_observer(std::string_view name, Observer observer) {
    std::lock_guard<std::mutex> guard(m_lock);
    int token = m_next_token++;
    m_entries.push_back(
        {token, std::string(name), std::make_shared<Observer>(std::move(observer))});
    return token;
}

void NotificationCenter::remove_observer(int token) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::erase_if(m_entries, [token](const Entry& entry) { return entry.token == token; });
}

void NotificationCenter::post(const Notification& note) {
    std::vector<std::pair<int, std::shared_ptr<Observer>>> targets;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& entry : m_entries) {
            if (entry.name == note.name) targets.emplace_back(entry.token, entry.observer);
        }
    }
    for (const auto& [token, observer] : targets) {
        // Skip an observer that an earlier one removed during this delivery.
        bool still_registered = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            still_registered = std::any_of(m_entries.begin(), m_entries.end(),
                                           [t = token](const Entry& e) { return e.token == t; });
        }
        if (still_registered) (*observer)(note);
    }
}

void NotificationCenter::post(std::string_view name, std::vector<std::string> args) {
    post(Notification{std::string(name), std::move(args)});
}
