/*
 * Translates between SIDs and Linux user and group ids. A SID is first matched against answers
 * known locally, and only a domain SID goes on to the directory; an id goes to the directory at
 * once and falls back to a Unix SID made from the number. Directory answers pass through one
 * process-wide cache guarded by a mutex, and failures are not cached.
 */
#include "common/fs/vl_os_idmap.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "common/fs/vl_os_sid.h"
#include "common/fs/vl_os_token.h"

namespace vl::os_windows {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCacheLifetime = std::chrono::seconds(60);
// Reaching this many entries empties the whole cache; there is no eviction by age.
constexpr std::size_t kCacheLimit = 4096;

struct CacheEntry {
    VLStringWCHAR sSID;
    std::uint32_t nId = 0;
    Clock::time_point tExpires;
};

// Keyed by the query and its input (the SID text, or the id in decimal).
struct Cache {
    std::mutex m;
    std::map<std::pair<std::uint32_t, VLStringWCHAR>, CacheEntry> x;
};

Cache& TheCache() {
    // Never deleted, so the cache stays usable while other static objects are destroyed at exit.
    static Cache* p = new Cache();
    return *p;
}

VLResult NoneMapped() {
    return TranslateOSStatus(OSStatusWin32, ERROR_NONE_MAPPED);
}

bool IsDomainSID(const VLStringWCHAR& sSID) {
    // The closing hyphen matters: without it, S-1-5-210 would match too.
    return sSID.rfind(u"S-1-5-21-", 0) == 0;
}

// The directory's answer, from the cache when it is fresh.
VLResult AskDirectory(std::uint32_t nQuery, VLStringWCHAR& sSID, std::uint32_t& nId) {
    const bool bBySID = nQuery == unix_id_uid_of_sid || nQuery == unix_id_gid_of_sid;
    // Built before the query, which may write to either argument. The query number in the key
    // keeps uid 1000 and gid 1000 apart.
    const auto xKey = std::make_pair(nQuery, bBySID ? sSID : MakeWStringFromUInt(nId));
    Cache& c = TheCache();
    {
        // The lock ends with this block, so a slow directory call does not hold up other threads.
        // Two threads may then ask the same question, and the later answer replaces the earlier.
        std::lock_guard<std::mutex> lock(c.m);
        const auto it = c.x.find(xKey);
        if (it != c.x.end() && it->second.tExpires > Clock::now()) {
            if (bBySID)
                nId = it->second.nId;
            else
                sSID = it->second.sSID;
            return VLR_SUCCESS;
        }
    }
    const VLResult r = VLDSToolsADShimSingleton::Instance().ResolveUnixId(nQuery, sSID, nId);
    if (r != VLR_SUCCESS) return r;
    std::lock_guard<std::mutex> lock(c.m);
    if (c.x.size() >= kCacheLimit) c.x.clear();
    c.x[xKey] = CacheEntry{sSID, nId, Clock::now() + kCacheLifetime};
    return VLR_SUCCESS;
}

VLStringWCHAR ProcessUserSID() {
    VLTokenHandle h;
    std::uint32_t dwError = 0;
    // An empty result cannot match in GetUidFromSID, which has already refused an empty SID.
    if (!OpenProcessToken(h, dwError) || !h) return {};
    return h->sUserSID;
}

}  // namespace

VLResult GetUidFromSID(const VLStringWCHAR& sSID, std::uint32_t& nUid) {
    nUid = 0;
    if (sSID.empty()) return VLR_INVALID_PARAMETER;
    bool bGroup = false;
    std::uint32_t nId = 0;
    if (ParseUnixSID(sSID, bGroup, nId)) {
        // A Unix group SID names no user, so it is refused here and not sent to the directory.
        if (bGroup) return NoneMapped();
        nUid = nId;
        return VLR_SUCCESS;
    }
    // Tested before the domain check, so the process's own domain account resolves without the
    // directory.
    if (CompareWStringNoCase(sSID, ProcessUserSID()) == 0) {
        nUid = static_cast<std::uint32_t>(::geteuid());
        return VLR_SUCCESS;
    }
    // Succeeds with uid 0, set at the top.
    if (CompareWStringNoCase(sSID, u"S-1-5-18") == 0) return VLR_SUCCESS;
    if (!IsDomainSID(sSID)) return NoneMapped();
    VLStringWCHAR s = sSID;
    const VLResult r = AskDirectory(unix_id_uid_of_sid, s, nUid);
    // A failed query may have written to the output; callers get 0 with any error.
    if (r != VLR_SUCCESS) nUid = 0;
    return r;
}

VLResult GetGidFromSID(const VLStringWCHAR& sSID, std::uint32_t& nGid) {
    nGid = 0;
    if (sSID.empty()) return VLR_INVALID_PARAMETER;
    bool bGroup = false;
    std::uint32_t nId = 0;
    if (ParseUnixSID(sSID, bGroup, nId)) {
        if (!bGroup) return NoneMapped();
        nGid = nId;
        return VLR_SUCCESS;
    }
    // The Administrators group maps to gid 0, already set above.
    if (CompareWStringNoCase(sSID, u"S-1-5-32-544") == 0) return VLR_SUCCESS;
    if (!IsDomainSID(sSID)) return NoneMapped();
    VLStringWCHAR s = sSID;
    const VLResult r = AskDirectory(unix_id_gid_of_sid, s, nGid);
    if (r != VLR_SUCCESS) nGid = 0;
    return r;
}

// Reports success even when the directory fails. The substitute SID is not cached, so the next
// call asks the directory again.
VLResult GetSIDFromUid(std::uint32_t nUid, VLStringWCHAR& sSID) {
    if (AskDirectory(unix_id_sid_of_uid, sSID, nUid) != VLR_SUCCESS) sSID = MakeUnixUserSID(nUid);
    return VLR_SUCCESS;
}

VLResult GetSIDFromGid(std::uint32_t nGid, VLStringWCHAR& sSID) {
    if (AskDirectory(unix_id_sid_of_gid, sSID, nGid) != VLR_SUCCESS) sSID = MakeUnixGroupSID(nGid);
    return VLR_SUCCESS;
}

// A directory query already running on another thread can still store its answer after this
// returns.
void ClearIdentityMapCache() {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.m);
    c.x.clear();
}

}  // namespace vl::os_windows
