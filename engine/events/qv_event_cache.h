// The duplicate filter of event intake: a monitor may post a batch again when
// its reply went missing, and the engine must not turn a record into a second
// transaction. Every queued event is copied, with its duplicate key, into the
// transactions table of the event-cache database (ecache.db); copies are
// purged by age once a day.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"

namespace vl::sql {
class SQLQuery;
}

namespace vl::qv::event {

class VLEventRef;

// Seconds within which two events with the same computed key count as one.
inline constexpr std::int64_t kComputedKeyWindowSeconds = 60;

// The duplicate key of a monitor record: whose sequence it is (the sending
// monitor's GUID), the record's sequence number and, when given, the MD5 of
// the record's text, parted by "|" so that "DC1"+"15" and "DC11"+"5" stay
// apart. The text tells a repeat (a monitor sends the same stored record
// again) from a monitor instance that numbers from the start again.
VLStringWCHAR MakeEventHash(const VLStringWCHAR& sOwner, std::uint64_t nSequence,
                            const VLStringWCHAR& sRecord = {});

class EventCache : public CMTACritSecImpl {
public:
    // The last purge is now: the first purge comes a day later. A test may
    // name an earlier time.
    EventCache();
    explicit EventCache(std::int64_t nLastPurgeTime);
    EventCache(const EventCache&) = delete;
    EventCache& operator=(const EventCache&) = delete;
    ~EventCache() override = default;

    // Whether an event with the same key is cached: a record's hash at any
    // age, a computed key only within the last minute. bFound is false unless
    // the query succeeds and counts a row. pReader: a runner on the event
    // cache's database the caller keeps (else one is opened).
    VLResult IsCached(const VLEventRef& xEvent, bool& bFound, vl::sql::SQLQuery* pReader = nullptr);
    // Copies a queued event with its key and the request's sequence number
    // (0 for a batch request) into the cache, then purges when due. The copy
    // and its key land in one transaction or not at all; the event keeps its
    // own transaction id on every path.
    VLResult AddToCache(const VLEventRef& xEvent, std::uint64_t nRequestSequence);
    // Deletes the copies whose trigger time is older than the retention
    // (EventQueueProcessor/EventCacheLogPurge days) once a day; a failure
    // waits for the next day.
    void Purge();

    // The event's duplicate key: its hash when it has one; else its object
    // GUID, event type and transaction data run together (bComputed true).
    static VLStringWCHAR GetEventKey(const VLEventRef& xEvent, bool* pbComputed = nullptr);

private:
    std::int64_t m_nLastPurgeTime;
};

}  // namespace vl::qv::event
