// The change-notify queue in memory with an index by object: the sequence
// numbers of each object's queued entries, in queue order. Taking a head
// (merging its object's later entries) and finding the lone entries behind it
// then cost what they take, not the length of the queue: a first start queues
// one entry per object of the domain.
//
// Every change of m_xEntries goes through the members below, under the
// queue's lock (Lock()).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "eventmonitor/store/ev_entry_queue.h"

namespace vl::qv::event_monitor {

class ChangeNotifyQueue : public EntryQueue<ChangeNotifyEntry> {
public:
    using EntryQueue::EntryQueue;
    static constexpr std::size_t npos = ~std::size_t{0};

    template <class Fn>
    bool Append(const VLStringWCHAR& sFolder, const ChangeNotifyEntry& xEntry, Fn&& fnQueued) {
        return EntryQueue::Append(sFolder, xEntry, [&] {
            IndexBack();
            fnQueued();
        });
    }
    void PushBack(const ChangeNotifyEntry& xEntry) {
        m_xEntries.push_back(xEntry);
        IndexBack();
    }
    void PopFront() {
        Unindex(m_xEntries.front().m_sGUID, 0, 1);
        m_xEntries.pop_front();
        if (m_xEntries.empty()) m_bAscending = true;
    }
    // Drops the head's object's first nCount later entries (merged into the
    // head) at the queue positions xAt, which ascend.
    void EraseMerged(const std::vector<std::size_t>& xAt, std::size_t nCount) {
        if (nCount == 0) return;
        Unindex(m_xEntries.front().m_sGUID, 1, nCount);
        for (std::size_t k = nCount; k > 0; --k)
            m_xEntries.erase(m_xEntries.begin() + static_cast<std::ptrdiff_t>(xAt[k - 1]));
    }
    void Reset() {
        EntryQueue::Reset();
        m_xByGUID.clear();
        m_bAscending = true;
    }

    // The sequence numbers of the object's queued entries in queue order;
    // empty when none is queued.
    const std::vector<std::uint64_t>& EntriesOf(const VLStringWCHAR& sGUID) const {
        static const std::vector<std::uint64_t> xNone;
        const auto it = m_xByGUID.find(sGUID);
        return it == m_xByGUID.end() ? xNone : it->second;
    }
    // The numbers ascend from head to tail (as the monitor queues them):
    // an entry's position is then found by its number.
    bool Ascending() const { return m_bAscending; }
    // The position of the object's entry numbered nSequence, the first of
    // its entries at or after nFrom; npos when there is none. A queue out of
    // order is walked. nVisits counts the entries looked at.
    std::size_t PositionOf(const VLStringWCHAR& sGUID, std::uint64_t nSequence, std::size_t nFrom,
                           std::uint64_t& nVisits) const {
        if (m_bAscending) return Find(nSequence, nFrom, nVisits);
        for (std::size_t i = nFrom; i < m_xEntries.size(); ++i) {
            ++nVisits;
            if (m_xEntries[i].m_sGUID == sGUID) return i;
        }
        return npos;
    }
    // Whether an entry numbered nSequence is queued.
    bool Holds(std::uint64_t nSequence, std::uint64_t& nVisits) const {
        if (m_bAscending) return Find(nSequence, 0, nVisits) != npos;
        for (const ChangeNotifyEntry& x : m_xEntries) {
            ++nVisits;
            if (x.m_nSequence == nSequence) return true;
        }
        return false;
    }

private:
    // A binary search over numbers that ascend.
    std::size_t Find(std::uint64_t nSequence, std::size_t nFrom, std::uint64_t& nVisits) const {
        std::size_t nLow = nFrom, nHigh = m_xEntries.size();
        while (nLow < nHigh) {
            ++nVisits;
            const std::size_t nMid = nLow + (nHigh - nLow) / 2;
            if (m_xEntries[nMid].m_nSequence < nSequence) {
                nLow = nMid + 1;
            } else {
                nHigh = nMid;
            }
        }
        return nLow < m_xEntries.size() && m_xEntries[nLow].m_nSequence == nSequence ? nLow : npos;
    }
    void IndexBack() {
        const ChangeNotifyEntry& x = m_xEntries.back();
        if (m_xEntries.size() > 1 && m_xEntries[m_xEntries.size() - 2].m_nSequence >= x.m_nSequence)
            m_bAscending = false;
        m_xByGUID[x.m_sGUID].push_back(x.m_nSequence);
    }
    // Drops nCount of the object's entries from its nFirst on.
    void Unindex(const VLStringWCHAR& sGUID, std::size_t nFirst, std::size_t nCount) {
        const auto it = m_xByGUID.find(sGUID);
        if (it == m_xByGUID.end()) return;
        std::vector<std::uint64_t>& x = it->second;
        const std::size_t nEnd = std::min(x.size(), nFirst + nCount);
        if (nFirst < nEnd)
            x.erase(x.begin() + static_cast<std::ptrdiff_t>(nFirst),
                    x.begin() + static_cast<std::ptrdiff_t>(nEnd));
        if (x.empty()) m_xByGUID.erase(it);
    }

    std::unordered_map<VLStringWCHAR, std::vector<std::uint64_t>> m_xByGUID;
    bool m_bAscending = true;
};

}  // namespace vl::qv::event_monitor
