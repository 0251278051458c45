/*
 * Answers, from transaction lists kept per object GUID, which pending work a new event repeats or
 * has to wait for. The type tables supply sets of event types, and FindLatest applies such a set
 * to one object's list. The lists are expected in ascending id order, which lets the walks stop
 * early. The map takes no lock itself. Apart from that, a process-wide hook lets tests step in at
 * named points.
 */
#include "engine/events/qv_event_worklist.h"

#include <algorithm>
#include <atomic>

#include "engine/events/qv_event.h"

namespace vl::qv::engine {

using namespace vl::qv::event;

namespace {

std::atomic<EventFaultHook> g_pfnFaultHook{nullptr};

bool Contains(const EventTypeSet& xTypes, std::int32_t nType) {
    return std::find(xTypes.begin(), xTypes.end(), nType) != xTypes.end();
}

// A user event type without a class of its own; a stored row of it still
// orders the work on its object.
constexpr std::int32_t kRenameUserType = 3;

}  // namespace

EventTypeSet GetDependencyTypes(std::int32_t nEventType) {
    if (nEventType == qv_event_create_user)
        return {qv_event_move_user, kRenameUserType, qv_event_delete_user, qv_event_set_policy_user};
    if (nEventType == qv_event_delete_user)
        return {qv_event_create_user, qv_event_move_user, kRenameUserType, qv_event_set_policy_user};
    // Creation and deletion are answered above without their own type, so neither waits for
    // another of its kind.
    if (nEventType >= 1 && nEventType <= 99)
        return {qv_event_create_user, qv_event_move_user, kRenameUserType, qv_event_delete_user,
                qv_event_set_policy_user};
    return {};
}

EventTypeSet GetRedundancyTypes(std::int32_t nEventType) {
    if (nEventType == qv_event_create_user) return {qv_event_create_user, qv_event_set_policy_user};
    if (nEventType == qv_event_set_policy_user)
        return {qv_event_create_user, qv_event_delete_user, qv_event_set_policy_user};
    // FindLatest reads an empty set as any type, so a caller has to stop on this result instead of
    // passing it on.
    return {};
}

// Policy ids of 0 on both sides also compare equal and count as a repeat.
bool IsRedundantSetPolicy(std::int32_t nLatestType, std::int64_t nLatestPolicy, std::int64_t nPolicyID) {
    return nLatestType == qv_event_delete_user || nLatestPolicy == nPolicyID;
}

VLResult ObjectTransactionMap::Add(const VLStringWCHAR& sGUID, const ObjectTransactionEntry& xEntry) {
    ObjectTransactionList& xList = m_xObjects[sGUID];
    // The binary search relies on ascending ids: with 3 and 7 listed, 5 goes in before 7, and a
    // second 7 is turned down.
    auto it = std::lower_bound(
        xList.begin(), xList.end(), xEntry.nTransactionID,
        [](const ObjectTransactionEntry& x, std::int64_t nID) { return x.nTransactionID < nID; });
    if (it != xList.end() && it->nTransactionID == xEntry.nTransactionID) return VLR_NO_OPERATION;
    xList.insert(it, xEntry);
    return 0;
}

// Nothing is checked here: ids have to arrive ascending and without duplicates, or Add's search
// and the early exits below miss entries.
void ObjectTransactionMap::Append(const VLStringWCHAR& sGUID, const ObjectTransactionEntry& xEntry) {
    m_xObjects[sGUID].push_back(xEntry);
}

bool ObjectTransactionMap::UpdatePolicy(const VLStringWCHAR& sGUID, std::int64_t nTransactionID,
                                        std::int64_t nPolicyID) {
    const auto itObject = m_xObjects.find(sGUID);
    if (itObject == m_xObjects.end()) return false;
    for (ObjectTransactionEntry& x : itObject->second) {
        if (x.nTransactionID > nTransactionID) break;
        if (x.nTransactionID == nTransactionID) {
            // Negative ids are stored as 0, the value for no policy, which a policy filter never
            // matches.
            x.nPolicyID = nPolicyID > 0 ? nPolicyID : 0;
            return true;
        }
    }
    return false;
}

bool ObjectTransactionMap::Remove(const VLStringWCHAR& sGUID, std::int64_t nTransactionID) {
    const auto itObject = m_xObjects.find(sGUID);
    if (itObject == m_xObjects.end()) return false;
    ObjectTransactionList& xList = itObject->second;
    bool bRemoved = false;
    for (auto it = xList.begin(); it != xList.end() && it->nTransactionID <= nTransactionID; ++it) {
        if (it->nTransactionID == nTransactionID) {
            xList.erase(it);
            bRemoved = true;
            break;
        }
    }
    // Dropping the emptied list keeps ObjectCount to objects with entries; xList is dangling from
    // here on.
    if (xList.empty()) m_xObjects.erase(itObject);
    return bRemoved;
}

void ObjectTransactionMap::FindLatest(const VLStringWCHAR& sGUID, const EventTypeSet& xTypes,
                                      std::int64_t nTransactionID, std::int64_t nPolicyFilter, bool bAnyOrder,
                                      bool& bFound, std::int64_t& nLatest) const {
    bFound = false;
    nLatest = -1;
    const auto itObject = m_xObjects.find(sGUID);
    if (itObject == m_xObjects.end()) return;
    for (const ObjectTransactionEntry& x : itObject->second) {
        // With 3, 5 and 9 listed, asking for 5 finds 3; in any order it skips only 5 itself and
        // finds 9.
        if (!bAnyOrder && x.nTransactionID >= nTransactionID) break;
        if (bAnyOrder && x.nTransactionID == nTransactionID) continue;
        if (!xTypes.empty() && !Contains(xTypes, x.nEventType)) continue;
        if (nPolicyFilter > 0 && x.nPolicyID != nPolicyFilter) continue;
        bFound = true;
        nLatest = std::max(nLatest, x.nTransactionID);
    }
}

// Returns a copy, so later changes to the map don't affect the caller's list.
ObjectTransactionList ObjectTransactionMap::Get(const VLStringWCHAR& sGUID) const {
    const auto it = m_xObjects.find(sGUID);
    return it != m_xObjects.end() ? it->second : ObjectTransactionList();
}

void SetEventFaultHook(EventFaultHook pfnHook) {
    g_pfnFaultHook.store(pfnHook);
}

void EventFaultPoint(const char* pszPoint) {
    // The pointer is loaded once, so clearing the hook on another thread can't turn it null
    // between test and call.
    if (EventFaultHook pfn = g_pfnFaultHook.load()) pfn(pszPoint);
}

}  // namespace vl::qv::engine
