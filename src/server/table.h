// Insertion-ordered tables keyed by a string: the registry of controllers, the
// controller and consumer connections, the consumers and the pad-state tables.
//
// The order of insertion is part of the protocol: it decides INFO order, "the
// first client" and which records a walk meets first. A table does not own its
// elements; whoever removes an element releases it (see client_remove and the
// connection removers). Lookup is O(1), iteration follows insertion order, and an
// element may be removed while a walk holds an iterator to another element.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

template <typename T>
class OrderedTable {
public:
    using List = std::list<std::pair<std::string, T*>>;

    // Adds value under key at the end. A key already present is replaced in place
    // (the element keeps its position); the old element is not released.
    void insert(std::string_view key, T* value) {
        auto found = m_index.find(std::string(key));
        if (found != m_index.end()) {
            found->second->second = value;
            return;
        }
        m_items.emplace_back(std::string(key), value);
        m_index.emplace(std::string(key), std::prev(m_items.end()));
    }

    // The element under key, or nullptr.
    T* find(std::string_view key) const {
        auto found = m_index.find(std::string(key));
        return found == m_index.end() ? nullptr : found->second->second;
    }

    // Removes the entry under key; returns the element that was there, or nullptr.
    T* erase(std::string_view key) {
        auto found = m_index.find(std::string(key));
        if (found == m_index.end()) return nullptr;
        T* value = found->second->second;
        m_items.erase(found->second);
        m_index.erase(found);
        return value;
    }

    // Removes the entry that holds exactly this element; true when there was one.
    bool erase_value(const T* value) {
        for (auto it = m_items.begin(); it != m_items.end(); ++it) {
            if (it->second == value) {
                m_index.erase(it->first);
                m_items.erase(it);
                return true;
            }
        }
        return false;
    }

    bool contains(std::string_view key) const { return find(key) != nullptr; }
    std::size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    T* first() const { return m_items.empty() ? nullptr : m_items.front().second; }
    void clear() {
        m_items.clear();
        m_index.clear();
    }

    // A copy of the elements in order, for walks whose body may remove elements.
    std::vector<T*> snapshot() const {
        std::vector<T*> out;
        out.reserve(m_items.size());
        for (const auto& item : m_items) out.push_back(item.second);
        return out;
    }

    typename List::const_iterator begin() const { return m_items.begin(); }
    typename List::const_iterator end() const { return m_items.end(); }

private:
    List m_items;
    std::unordered_map<std::string, typename List::iterator> m_index;
};
