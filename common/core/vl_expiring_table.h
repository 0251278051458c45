// A bounded table of keys remembered for a while: each key carries the time it
// was last put, look-up and put take constant time, and when the table is
// full the key put longest ago gives way to the new one, so that a table
// filled by one party still remembers the next. Keys older than the lifetime
// count as gone. Not locked: its owner guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace vl {

template <class K, class V, class Hash = std::hash<K>>
class VLExpiringTable {
public:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        K key;
        V value{};
        Clock::time_point tPut;
    };

    VLExpiringTable(std::size_t nCapacity, Clock::duration lifetime)
        : m_nCapacity(nCapacity == 0 ? 1 : nCapacity), m_lifetime(lifetime) {}
    // The index holds iterators into the list: a copy's would point into
    // this table's. A move keeps them (a list's nodes move with it).
    VLExpiringTable(const VLExpiringTable&) = delete;
    VLExpiringTable& operator=(const VLExpiringTable&) = delete;
    VLExpiringTable(VLExpiringTable&&) = default;
    VLExpiringTable& operator=(VLExpiringTable&&) = default;

    // The key's slot, fresh or not; null when it is not held.
    Slot* Find(const K& key) {
        auto it = m_xIndex.find(key);
        return it == m_xIndex.end() ? nullptr : &*it->second;
    }
    // The key's value when it was put within the lifetime; null otherwise
    // (an expired key is dropped).
    V* FindFresh(const K& key, Clock::time_point tNow) {
        auto it = m_xIndex.find(key);
        if (it == m_xIndex.end()) return nullptr;
        if (!IsFresh(*it->second, tNow)) {
            m_xOrder.erase(it->second);
            m_xIndex.erase(it);
            return nullptr;
        }
        return &it->second->value;
    }
    bool IsFresh(const Slot& slot, Clock::time_point tNow) const { return tNow - slot.tPut < m_lifetime; }
    // Puts the key as of tNow, the newest: a held key keeps its value, a new
    // one starts with V's default, for which the oldest gives way when full.
    V& Put(const K& key, Clock::time_point tNow) {
        auto it = m_xIndex.find(key);
        if (it != m_xIndex.end()) {
            m_xOrder.splice(m_xOrder.end(), m_xOrder, it->second);
            it->second->tPut = tNow;
            return it->second->value;
        }
        // The expired keys at the old end go first, then the oldest when full.
        while (!m_xOrder.empty() && (m_xOrder.size() >= m_nCapacity || !IsFresh(m_xOrder.front(), tNow))) {
            m_xIndex.erase(m_xOrder.front().key);
            m_xOrder.pop_front();
        }
        m_xOrder.push_back(Slot{key, V{}, tNow});
        m_xIndex.emplace(key, std::prev(m_xOrder.end()));
        return m_xOrder.back().value;
    }
    void Erase(const K& key) {
        auto it = m_xIndex.find(key);
        if (it == m_xIndex.end()) return;
        m_xOrder.erase(it->second);
        m_xIndex.erase(it);
    }
    void Clear() {
        m_xIndex.clear();
        m_xOrder.clear();
    }
    std::size_t Size() const { return m_xOrder.size(); }
    std::size_t Capacity() const { return m_nCapacity; }

private:
    std::size_t m_nCapacity;
    Clock::duration m_lifetime;
    std::list<Slot> m_xOrder;  // oldest put first
    std::unordered_map<K, typename std::list<Slot>::iterator, Hash> m_xIndex;
};

}  // namespace vl
