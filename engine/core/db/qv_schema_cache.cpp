/*
 * Keeps the user class's schema attributes in memory, for display lists and lookups by LDAP name,
 * with a copy of the display names in the database. A rebuild reads the class, queues its
 * attribute names, and lets pool threads take them one at a time, read each entry and store it.
 * Names whose reads keep failing wait in a separate set for a later retry. The maps, both name
 * sets and the current class are shared under one lock, while atomic flags and a worker count tell
 * when a rebuild has ended. A separate checker looks up one extension class.
 */
#include "engine/core/db/qv_schema_cache.h"

#include <chrono>
#include <thread>

#include "common/ds/vl_ds_value.h"
#include "common/runtime/vl_logger.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/sql/sql_query.h"

namespace vl::qv {

namespace {

constexpr const char16_t* kUserClass = u"user";
// The read's result when the schema has no attribute of that name.
constexpr VLResult kNoSuchAttribute = 19;

// Attributes whose values cannot be typed into a query rule (octet strings,
// SIDs, security descriptors) stay out of the policy pages' list.
bool IsListedSyntax(std::int32_t eValueType) {
    return eValueType != vl::ds::ds_attribute_value_type_octet_string &&
           eValueType != vl::ds::ds_attribute_value_type_security_descriptor &&
           eValueType != vl::ds::ds_attribute_value_type_empty;
}

// Impersonates the proxy account on the calling thread for its lifetime, when
// the global state has a proxy logon.
class ProxyImpersonation {
public:
    ProxyImpersonation() {
        qv::engine::QVGlobalState* pGlobals = qv::engine::GetGlobalState();
        // True only when the logon was found and the impersonation succeeded, so the destructor
        // reverts nothing that was not begun. Otherwise the directory reads go on under the
        // thread's own account.
        m_bActive = pGlobals != nullptr && pGlobals->GetProxyDSContext(m_xContext) &&
                    VLSucceeded(m_xContext.Impersonate());
    }
    ~ProxyImpersonation() {
        if (m_bActive) m_xContext.RevertToSelf();
    }
    // A copy would revert the same impersonation a second time.
    ProxyImpersonation(const ProxyImpersonation&) = delete;
    ProxyImpersonation& operator=(const ProxyImpersonation&) = delete;
    vl::ds::VLDSContext& Context() { return m_xContext; }

private:
    vl::ds::VLDSContext m_xContext;
    bool m_bActive = false;
};

}  // namespace

SchemaAttributeCache::SchemaAttributeCache() {
    m_xLock.Init();
    m_xPool.SetThreadFunction(&SchemaAttributeCache::RebuildWorker);
    // The pool's threads work on this address, so the cache must stay in place while they run.
    m_xPool.SetThreadData(this);
    m_xPool.SetName(u"SchemaAttributeCache");
    m_xPool.SetMaxThreadCount(kPoolSlots, true);
}

SchemaAttributeCache::~SchemaAttributeCache() {
    m_bRebuilding.store(false);
    m_xPool.SetMaxThreadCount(0, false);
}

bool SchemaAttributeCache::SetWorkerCount(std::uint32_t nCount) {
    return m_xPool.SetMaxThreadCount(nCount, false);
}

// The caller must hold m_xLock, because the friendly names are read here without taking it. A
// friendly name wins over the schema's admin display name.
VLStringWCHAR SchemaAttributeCache::DisplayNameLocked(const VLStringWCHAR& sAttribute,
                                                      const VLStringWCHAR& sAdminDisplayName) const {
    const auto it = m_xFriendlyNames.find(sAttribute);
    return it != m_xFriendlyNames.end() ? it->second : sAdminDisplayName;
}

VLResult SchemaAttributeCache::GetUserAttributes(SchemaDisplayMap& xOut) {
    CCritSecLock xGuard(m_xLock);
    if (!xGuard.Entered()) return VLR_SYNC_FAILURE;
    const auto it = m_xDisplay.find(kUserClass);
    if (it == m_xDisplay.end()) return VLR_DS_OBJECT_NOT_FOUND;
    xOut = it->second;
    // The pseudo attribute goes into the caller's copy alone, so SaveToDatabase does not write it.
    // An entry already stored under that name is kept, since emplace does not overwrite.
    xOut.emplace(kPseudoAttribute, kPseudoAttributeName);
    return 0;
}

VLResult SchemaAttributeCache::GetAttribute(const VLStringWCHAR& sName,
                                            vl::ds::schema::VLDSSchemaAttribute& xOut) {
    // Answered before the lookup, so that an attribute the workers have not read yet is not
    // reported as missing.
    if (m_bRebuilding.load()) return VLR_BUSY_NOW;
    CCritSecLock xGuard(m_xLock);
    if (!xGuard.Entered()) return VLR_SYNC_FAILURE;
    const auto itClass = m_xClassAttributes.find(kUserClass);
    if (itClass == m_xClassAttributes.end()) return VLR_DS_OBJECT_NOT_FOUND;
    const auto it = itClass->second.find(sName);
    if (it == itClass->second.end()) return VLR_DS_ATTRIBUTE_NOT_FOUND;
    xOut = it->second;
    return 0;
}

bool SchemaAttributeCache::PutUserAttribute(const vl::ds::schema::VLDSSchemaAttribute& xAttribute) {
    CCritSecLock xGuard(m_xLock);
    if (!xGuard.Entered() || xAttribute.GetLDAPDisplayName().empty()) return false;
    // Replaces an entry of the same name. The display map is not touched, so GetAttribute finds
    // the attribute but GetUserAttributes does not list it because of this call.
    m_xClassAttributes[kUserClass][xAttribute.GetLDAPDisplayName()] = xAttribute;
    return true;
}

// Merges the stored rows into the maps without clearing them first. The two queries run outside
// the cache lock, and a failure in the second part leaves the display names from the first part
// loaded.
VLResult SchemaAttributeCache::LoadFromDatabase() {
    vl::sql::SQLRowList xRows;
    {
        vl::sql::SQLQuery xQuery;
        const VLResult r = xQuery.ExecuteRows(u"SELECT * FROM schema_attributes", xRows);
        if (VLFailed(r)) return r;
    }
    {
        CCritSecLock xGuard(m_xLock);
        if (!xGuard.Entered()) return VLR_SYNC_FAILURE;
        for (auto& xRow : xRows)
            m_xDisplay[xRow[u"object_name"]][xRow[u"attribute_name"]] = xRow[u"admin_display_name"];
    }
    qv::engine::QVGlobalState* pGlobals = qv::engine::GetGlobalState();
    if (pGlobals == nullptr) return vl::sql::SQL_NOT_CONNECTED;
    xRows.clear();
    {
        vl::sql::SQLQuery xQuery;
        xQuery.SetDatabaseFileSpec(pGlobals->GetConfig().GetStringsDatabaseFileSpec());
        const VLResult r = xQuery.ExecuteRows(u"SELECT * FROM attribute_names", xRows);
        if (VLFailed(r)) return r;
    }
    // An empty friendly name table is reported as a result of its own, although the display map
    // has been filled by then.
    if (xRows.empty()) return vl::sql::SQL_NO_MORE_ROWS;
    CCritSecLock xGuard(m_xLock);
    if (!xGuard.Entered()) return VLR_SYNC_FAILURE;
    for (auto& xRow : xRows) m_xFriendlyNames[xRow[u"attribute_name"]] = xRow[u"friendly_name"];
    return 0;
}

VLResult SchemaAttributeCache::SaveToDatabase() {
    // A copy of the rows to write, so no statement runs under the cache lock.
    std::vector<vl::sql::SQLParamList> xInserts;
    {
        CCritSecLock xGuard(m_xLock);
        if (!xGuard.Entered()) return VLR_SYNC_FAILURE;
        for (const auto& [sClass, xAttributes] : m_xDisplay) {
            for (const auto& [sAttribute, sDisplay] : xAttributes) {
                // The friendly name is looked up again here because LoadFromDatabase fills the
                // display map with the stored names before it reads the friendly ones.
                xInserts.push_back({CXMLPropertyValue(sClass), CXMLPropertyValue(sAttribute),
                                    CXMLPropertyValue(DisplayNameLocked(sAttribute, sDisplay))});
            }
        }
    }
    vl::sql::SQLQuery xQuery;  // rolls back when left inside the transaction
    VLResult r = xQuery.BeginWriteTransaction();
    if (VLFailed(r)) return r;
    // The table is replaced as a whole. Delete and inserts share one transaction, so an early
    // return on a failed insert keeps the former rows.
    r = xQuery.ExecuteNonQuery(u"DELETE FROM schema_attributes");
    if (VLFailed(r)) return r;
    for (const auto& xParams : xInserts) {
        r = xQuery.ExecuteNonQuery(
            u"INSERT INTO schema_attributes (object_name, attribute_name, admin_display_name) VALUES (?,?,?)",
            xParams);
        if (VLFailed(r)) return r;
    }
    return xQuery.EndTransaction(true);
}

// The result covers the class read and the lock, not the single attributes: those that cannot be
// read are found through HasFailedAttributes. With bNoWait set, the call returns as soon as the
// workers are started.
VLResult SchemaAttributeCache::Rebuild(bool bNoWait) {
    vl::ds::schema::VLDSSchemaClass xClass;
    VLResult r;
    {
        ProxyImpersonation xProxy;
        r = xClass.LoadFromDS(xProxy.Context(), kUserClass, true);
    }
    {
        CCritSecLock xGuard(m_xLock);
        if (VLSucceeded(r) && !xGuard.Entered()) r = VLR_SYNC_FAILURE;
        if (VLFailed(r)) {
            // No worker runs to end this rebuild: it ends here and stays due.
            m_bRebuildDue.store(true);
            // Without this, GetAttribute would go on answering VLR_BUSY_NOW although no worker is
            // left to clear the flag.
            m_bRebuilding.store(false);
            return r;
        }
        m_sCurrentClass = kUserClass;
        for (const auto& xSet : {xClass.GetAttributeNames(), xClass.GetMustContain(), xClass.GetMayContain()})
            m_xPending.insert(xSet.begin(), xSet.end());
        // Earlier failures get a new chance with each rebuild. They leave m_xFailed because they
        // are pending now, and a worker puts them back if they fail again.
        m_xPending.insert(m_xFailed.begin(), m_xFailed.end());
        m_xFailed.clear();
    }
    m_bRebuildDue.store(false);
    StartWorkers();
    if (!bNoWait) {
        // The flag alone is not enough to wait on: the loop also ends when no worker is counted as
        // active or the pool has no threads left.
        while (m_bRebuilding.load() && m_nActiveWorkers.load() > 0 && m_xPool.GetThreadCount() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return r;
}

void SchemaAttributeCache::StartWorkers() {
    // The count must be set before a thread can run, because a worker that finds nothing pending
    // subtracts itself at once. With a count of 3, the workers see 3, 2 and 1 when they leave, and
    // the one that sees 1 ends the rebuild.
    m_nActiveWorkers.store(static_cast<std::int32_t>(kRebuildWorkers));
    m_xPool.SetMaxThreadCount(kRebuildWorkers, true);
    m_xPool.StartAllThreads();
    m_xPool.WakeupAThread(kRebuildWorkers);
}

// Starts no worker itself: running workers pick the names up, otherwise they wait for the next
// rebuild or retry.
void SchemaAttributeCache::AddPendingAttributes(const std::set<VLStringWCHAR>& xNames) {
    CCritSecLock xGuard(m_xLock);
    if (xGuard.Entered()) m_xPending.insert(xNames.begin(), xNames.end());
}

// False is also the answer when the lock cannot be entered.
bool SchemaAttributeCache::HasFailedAttributes() {
    CCritSecLock xGuard(m_xLock);
    return xGuard.Entered() && !m_xFailed.empty();
}

// Refuses while workers are active, since StartWorkers would reset the count they are still
// subtracting from. It leaves m_bRebuilding alone, so GetAttribute keeps answering from the cache
// during a retry. True means that the workers were started, not that the reads succeeded.
bool SchemaAttributeCache::RetryFailedAttributes() {
    {
        CCritSecLock xGuard(m_xLock);
        if (!xGuard.Entered() || m_xFailed.empty() || m_bRebuilding.load() || m_nActiveWorkers.load() > 0)
            return false;
        // Workers store their results under this class, so an empty name would put them where no
        // lookup for the user class finds them.
        if (m_sCurrentClass.empty()) m_sCurrentClass = kUserClass;
        m_xPending.insert(m_xFailed.begin(), m_xFailed.end());
        m_xFailed.clear();
    }
    StartWorkers();
    return true;
}

VLResult SchemaAttributeCache::ReadAttribute(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sName,
                                             vl::ds::schema::VLDSSchemaAttribute& xOut) {
    return xOut.LoadFromDS(xContext, sName);
}

VLResult SchemaAttributeCache::RebuildWorker(VLThread* pThread, void* pCache) {
    return static_cast<SchemaAttributeCache*>(pCache)->RunWorker(pThread);
}

VLResult SchemaAttributeCache::RunWorker(VLThread* pThread) {
    {
        // The enclosing block ends the impersonation before the worker is counted out below.
        ProxyImpersonation xProxy;
        // Kept across loop passes: a name still set is read again, and an empty one tells the
        // worker to take the next pending name.
        VLStringWCHAR sName;
        int nAttempts = 0;
        while (!pThread->IsStopRequested() && !pThread->IsInterruptRequested()) {
            VLStringWCHAR sClass;
            {
                CCritSecLock xGuard(m_xLock);
                if (!xGuard.Entered()) break;
                if (sName.empty()) {
                    if (m_xPending.empty()) break;
                    sName = *m_xPending.begin();
                    m_xPending.erase(m_xPending.begin());
                    nAttempts = 0;
                }
                sClass = m_sCurrentClass;
            }
            vl::ds::schema::VLDSSchemaAttribute xAttribute;
            // The lock is not held during the read or the pause after a failure, so other workers
            // and callers can go on meanwhile.
            const VLResult r = ReadAttribute(xProxy.Context(), sName, xAttribute);
            if (VLFailed(r)) {
                // The last failing attempt does not pause: with a limit of 3, the first two
                // failures sleep and retry, and the third is recorded below.
                if (++nAttempts < kReadAttempts) {
                    if (!pThread->SleepUnlessStopped(kRetryMilliseconds)) break;
                    continue;
                }
                // An attribute the schema does not have is dropped for good, as another read would
                // not help. Other failures go into m_xFailed for a later retry.
                if (r == kNoSuchAttribute) {
                    m_xLog.LogWarning(
                        u"Schema:  The schema entry of attribute '%ls' could not be read in %d attempts, "
                        u"result = '%d'; the attribute is left out.",
                        sName, kReadAttempts, r);
                } else {
                    CCritSecLock xGuard(m_xLock);
                    if (!xGuard.Entered()) break;
                    m_xFailed.insert(sName);
                    // Warned once until it is read: the retries of a lasting
                    // failure do not repeat it.
                    m_xLog.Log(m_xWarned.insert(sName).second ? VL_LOG_LEVEL_WARNING : VL_LOG_LEVEL_DEBUG,
                               u"Schema:  The schema entry of attribute '%ls' could not be read in %d "
                               u"attempts, result = '%d'; it is read again at the next retry.",
                               sName, kReadAttempts, r);
                }
                sName.clear();
                continue;
            }
            CCritSecLock xGuard(m_xLock);
            if (!xGuard.Entered()) break;
            const VLStringWCHAR sKey = xAttribute.GetLDAPDisplayName();
            // This must come before the entry is moved into the map below. Attributes with an
            // unlisted syntax miss the display list but can still be found through GetAttribute.
            if (IsListedSyntax(xAttribute.m_eValueType))
                m_xDisplay[sClass][sKey] = DisplayNameLocked(sKey, xAttribute.GetAdminDisplayName());
            m_xClassAttributes[sClass][sKey] = std::move(xAttribute);
            // After a successful read, a new failure of the same attribute is worth a warning
            // again.
            m_xWarned.erase(sName);
            sName.clear();
        }
    }
    // Exactly the last worker of the rebuild ends it.
    if (m_nActiveWorkers.fetch_sub(1) == 1) m_bRebuilding.store(false);
    return 0;
}

SchemaClassChecker::SchemaClassChecker(VLLogger* pLogger, vl::ds::VLDSContext& xContext)
    : m_pLogger(pLogger) {
    m_xContext = xContext;
    // The reference is held until the destructor, so the logger outlives the checker's use of it.
    // A null logger is allowed and turns logging off.
    if (m_pLogger != nullptr) m_pLogger->AddRef();
}

SchemaClassChecker::~SchemaClassChecker() {
    if (m_pLogger != nullptr) m_pLogger->Release();
}

bool SchemaClassChecker::IsSchemaExtended() {
    vl::ds::schema::VLDSSchemaClass xClass;
    const VLResult r = xClass.LoadFromDS(m_xContext, kExtensionClass, false);
    if (VLSucceeded(r)) return true;
    // Result 20 is the one failure that is not logged. The caller gets false for any failure, so
    // the log alone tells a failed lookup from that case.
    if (r != 20 && m_pLogger != nullptr)
        m_pLogger->LogAppError(u"Schema:  Error looking for schema object class '%ls'. result = '%d'",
                               kExtensionClass, r);
    return false;
}

}  // namespace vl::qv
