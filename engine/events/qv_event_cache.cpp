/*
 * Keeps a copy of each event added in a database of its own and tells whether an event's key is
 * already there. The lookup and the insert both take their key from GetEventKey, so a change to
 * the key's form stops new events from matching rows already stored. The methods that touch the
 * database take the object's lock, which must be re-entrant because AddToCache calls Purge while
 * holding it. Lookup and insert are separate calls, so a caller that needs them as one step must
 * hold the lock across both.
 */
#include "engine/events/qv_event_cache.h"

#include <optional>

#include "common/core/vl_format.h"
#include "common/core/vl_md5.h"
#include "common/core/vl_time.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/sql/sql_query.h"
#include "engine/events/qv_event.h"
#include "engine/policy/qv_ds_object.h"

namespace vl::qv::event {

using vl::qv::Int64Param;
using vl::sql::SQLParamList;
using vl::sql::SQLQuery;
using vl::sql::SQLRow;

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Bound as unsigned, so a sequence number above the signed 64-bit range does not turn negative.
CXMLPropertyValue SequenceParam(std::uint64_t n) {
    CXMLPropertyValue x;
    x.SetUInt64Value(n);
    return x;
}

engine::QVConfig* GetConfig() {
    engine::QVGlobalState* pGlobals = engine::GetGlobalState();
    return pGlobals != nullptr ? &pGlobals->GetConfig() : nullptr;
}

// A query on the event-cache database; false when no configuration is there
// to name it.
bool OpenCacheQuery(SQLQuery& xQuery) {
    engine::QVConfig* pConfig = GetConfig();
    if (pConfig == nullptr) return false;
    xQuery.SetDatabaseFileSpec(pConfig->GetECacheDatabaseFileSpec());
    return true;
}

}  // namespace

// Owner DC1 with sequence 15 gives "DC1|15"; with record text, a further "|" and the hex digest
// follow.
VLStringWCHAR MakeEventHash(const VLStringWCHAR& sOwner, std::uint64_t nSequence,
                            const VLStringWCHAR& sRecord) {
    VLStringWCHAR sHash = sOwner;
    sHash += u'|';
    AppendFormatWString(sHash, u"%llu", static_cast<unsigned long long>(nSequence));
    std::string sDigest;
    // A digest that cannot be made leaves the two-part form, the same as for an empty record.
    if (!sRecord.empty() && MD5ToHexString(WStringToUTF8(sRecord), sDigest)) {
        sHash += u'|';
        sHash += UTF8ToWString(sDigest);
    }
    return sHash;
}

EventCache::EventCache() : m_nLastPurgeTime(vl::GetTime()) {}

EventCache::EventCache(std::int64_t nLastPurgeTime) : m_nLastPurgeTime(nLastPurgeTime) {}

// The event must not be null: it is dereferenced at once, and both callers test it first. The flag
// is reset before the early return, so it is valid on either path.
VLStringWCHAR EventCache::GetEventKey(const VLEventRef& xEvent, bool* pbComputed) {
    if (pbComputed != nullptr) *pbComputed = false;
    VLStringWCHAR sKey = xEvent->GetEventHash();
    if (!sKey.empty()) return sKey;
    if (pbComputed != nullptr) *pbComputed = true;
    // The wide form: the narrow one would fold every character beyond
    // ISO-8859-1 into one, and two moves into differently named containers
    // would share a key.
    const VLStringWCHAR sGUID = xEvent->GetObjectGUID();
    const VLStringWCHAR sData = xEvent->GetTransactionData();
    // Nothing parts the pieces: GUID "G", type 5 and data "a|b" become "G5a|b".
    FormatWString(sKey, u"%ls%d%ls", sGUID.c_str(), xEvent->GetEventType(), sData.c_str());
    return sKey;
}

VLResult EventCache::IsCached(const VLEventRef& xEvent, bool& bFound, SQLQuery* pReader) {
    bFound = false;
    if (!xEvent) return VLR_INVALID_PARAMETER;
    CMTALock xLock(this);
    // Holds the locally opened query until the method returns, as pReader then points into it. A
    // query passed in is used as it is, without naming the database again.
    std::optional<SQLQuery> xOwn;
    if (pReader == nullptr) {
        pReader = &xOwn.emplace(GetEventLogHandle());
        if (!OpenCacheQuery(*pReader)) return VLR_INVALID_PARAMETER;
    }
    SQLQuery& xQuery = *pReader;
    bool bComputed = false;
    const VLStringWCHAR sKey = GetEventKey(xEvent, &bComputed);
    SQLRow xRow;
    VLResult nResult;
    // A computed key carries no sequence number, so the same action done again later yields the
    // same key; the window keeps that from counting as a repeat. At time 1000 a row must be later
    // than 940, and one at exactly 940 does not count.
    if (bComputed) {
        nResult = xQuery.ExecuteSingleRow(
            u"SELECT count(*) AS count FROM transactions WHERE event_hash=? AND event_trigger_time > ?",
            {CXMLPropertyValue(sKey), TimeParam(vl::GetTime() - kComputedKeyWindowSeconds)}, xRow);
    } else {
        nResult = xQuery.ExecuteSingleRow(u"SELECT count(*) AS count FROM transactions WHERE event_hash=?",
                                          {CXMLPropertyValue(sKey)}, xRow);
    }
    if (VLSucceeded(nResult)) bFound = WStringToInt64(xRow[u"count"]) > 0;
    return nResult;
}

VLResult EventCache::AddToCache(const VLEventRef& xEvent, std::uint64_t nRequestSequence) {
    if (!xEvent) return VLR_INVALID_PARAMETER;
    CMTALock xLock(this);
    SQLQuery xQuery(GetEventLogHandle());
    if (!OpenCacheQuery(xQuery)) return VLR_INVALID_PARAMETER;
    // The insert hands the event the cache row's id; the event's own id (the
    // main database's) comes back whatever happens.
    const std::int64_t nMainID = xEvent->GetTransactionID();
    VLResult nResult = xQuery.BeginWriteTransaction();
    if (VLSucceeded(nResult)) {
        nResult = xEvent->Insert(xQuery, true);
        // Only a row of its own gets the key: after a failed insert the id
        // would name another event's copy.
        if (VLSucceeded(nResult)) {
            nResult = xQuery.ExecuteNonQuery(
                u"UPDATE transactions SET event_hash=?,event_sequence_id=? WHERE id=?",
                {CXMLPropertyValue(GetEventKey(xEvent)), SequenceParam(nRequestSequence),
                 Int64Param(xEvent->GetTransactionID())});
        }
        // Runs only after a successful begin, and rolls back if either statement failed. A failed
        // commit becomes the result, but an earlier error is never replaced by that of the
        // rollback.
        const VLResult nEnd = xQuery.EndTransaction(VLSucceeded(nResult));
        if (VLSucceeded(nResult)) nResult = nEnd;
    }
    xEvent->SetTransactionID(nMainID);
    Purge();
    return nResult;
}

void EventCache::Purge() {
    CMTALock xLock(this);
    const std::int64_t nNow = vl::GetTime();
    const std::int64_t nSince = nNow - m_nLastPurgeTime;
    // A clock set back gives a negative span and no purge; otherwise 86399 seconds is too early
    // and 86400 is due.
    if (nSince < 0 || nSince < kSecondsPerDay) return;
    engine::QVConfig* pConfig = GetConfig();
    if (pConfig == nullptr) return;
    // Stays in force when the configuration's lock is not obtained.
    std::uint32_t nDays = 30;
    {
        CMTALock xConfigLock(pConfig);
        if (xConfigLock) nDays = pConfig->m_nEventCacheLogPurge;
    }
    SQLQuery xQuery(GetEventLogHandle());
    OpenCacheQuery(xQuery);
    // With 30 days the limit lies 2592000 seconds before now; a row exactly on it stays.
    xQuery.ExecuteNonQuery(u"DELETE FROM transactions WHERE event_trigger_time < ?",
                           {TimeParam(nNow - static_cast<std::int64_t>(nDays) * kSecondsPerDay)});
    m_nLastPurgeTime = nNow;
}

}  // namespace vl::qv::event
