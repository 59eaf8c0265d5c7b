// The shells' hook sets. Delivery copies the list under the lock and calls outside
// it, so a hook may add or remove sets (its own included) while being called.
#include "core/hooks.h"

#include <algorithm>

int bm_hook_list::add(bm_shell_hooks hooks) {
    std::lock_guard<std::mutex> guard(m_lock);
    const int token = m_next_token++;
    m_entries.emplace_back(token, std::make_shared<const bm_shell_hooks>(std::move(hooks)));
    return token;
}

void bm_hook_list::remove(int token) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::erase_if(m_entries, [token](const Entry& entry) { return entry.first == token; });
}

std::vector<bm_hook_list::Entry> bm_hook_list::snapshot() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries;
}

bool bm_hook_list::registered(int token) {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [token](const Entry& entry) { return entry.first == token; });
}
