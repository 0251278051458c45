// The per-object view of the queued work: every transaction the processor
// knows, grouped by directory object and ordered by transaction id, so that a
// new event can ask whether it repeats pending work (redundancy) and which
// earlier transaction on its object it must wait for (dependency) by walking
// one object's short list. The processor guards it with its own lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::qv::engine {

struct ObjectTransactionEntry {
    std::int64_t nTransactionID = 0;
    std::int64_t nPolicyID = 0;  // 0 when the event has none
    std::int32_t nEventType = 0;
};

using ObjectTransactionList = std::vector<ObjectTransactionEntry>;

// A set of event types; empty means "any type".
using EventTypeSet = std::vector<std::int32_t>;

// The earlier event types an event of this type waits for on its object.
EventTypeSet GetDependencyTypes(std::int32_t nEventType);

class ObjectTransactionMap {
public:
    // Inserts in id order; -2 when the object already lists the id.
    VLResult Add(const VLStringWCHAR& sGUID, const ObjectTransactionEntry& xEntry);
    // Appends without ordering (the loader reads rows ordered by id).
    void Append(const VLStringWCHAR& sGUID, const ObjectTransactionEntry& xEntry);
    // The entry's policy id; false when the object does not list the id.
    bool UpdatePolicy(const VLStringWCHAR& sGUID, std::int64_t nTransactionID, std::int64_t nPolicyID);
    // Drops the entry (and the object when its list empties); false when absent.
    bool Remove(const VLStringWCHAR& sGUID, std::int64_t nTransactionID);
    // The latest listed transaction of the object whose type is in xTypes
    // (any when empty) and, for a filter above 0, whose policy is the
    // filter's. bAnyOrder: every other transaction counts; otherwise only
    // those with a smaller id than nTransactionID. bFound false and
    // nLatest -1 when none counts.
    void FindLatest(const VLStringWCHAR& sGUID, const EventTypeSet& xTypes, std::int64_t nTransactionID,
                    std::int64_t nPolicyFilter, bool bAnyOrder, bool& bFound, std::int64_t& nLatest) const;
    // The object's entries (empty when unknown).
    ObjectTransactionList Get(const VLStringWCHAR& sGUID) const;
    std::size_t ObjectCount() const { return m_xObjects.size(); }
    void Clear() { m_xObjects.clear(); }

private:
    std::map<VLStringWCHAR, ObjectTransactionList> m_xObjects;
};

// The types the redundancy question of an event type looks for (a creation:
// a pending creation or policy re-evaluation of its policy; a policy
// re-evaluation: also a pending deletion); empty for a type that is never
// redundant.
EventTypeSet GetRedundancyTypes(std::int32_t nEventType);
// Whether a policy re-evaluation repeats the latest pending event of those
// types: a deletion, or an event of the same policy.
bool IsRedundantSetPolicy(std::int32_t nLatestType, std::int64_t nLatestPolicy, std::int64_t nPolicyID);

// Test seam of the crash-point tests: a hook called at the named points of
// intake and parsing ("after-main-insert", "after-cache-commit",
// "between-events", "before-pending-delete") and of the batched user
// synchronization ("user-batch-before-commit": its directory writes done,
// its rows not yet written). None is set in production.
using EventFaultHook = void (*)(const char* pszPoint);
void SetEventFaultHook(EventFaultHook pfnHook);
void EventFaultPoint(const char* pszPoint);

}  // namespace vl::qv::engine
