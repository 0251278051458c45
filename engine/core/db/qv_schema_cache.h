// The cache of the user class's schema attributes: every attribute's schema
// entry (for turning query rules into filters) and a display name for the
// policy pages (the strings database's friendly name, else adminDisplayName).
// Loaded from the main database at start, refreshed from the directory by
// pool workers impersonating the proxy account, saved back at shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_schema.h"
#include "common/runtime/vl_log_handle.h"

namespace vl {
class VLLogger;
}

namespace vl::qv {

using SchemaDisplayMap = std::map<VLStringWCHAR, VLStringWCHAR>;

class SchemaAttributeCache {
public:
    // Workers of a rebuild, slots of the pool, and the attempts at reading one
    // attribute (500 ms apart) before it is left out.
    static constexpr std::uint32_t kPoolSlots = 20;
    static constexpr std::uint32_t kRebuildWorkers = 5;
    static constexpr int kReadAttempts = 3;
    static constexpr std::uint32_t kRetryMilliseconds = 500;
    static constexpr const char16_t* kPseudoAttribute = u"userAccountEnabled";
    static constexpr const char16_t* kPseudoAttributeName = u"User Account Enabled";

    SchemaAttributeCache();
    SchemaAttributeCache(const SchemaAttributeCache&) = delete;
    SchemaAttributeCache& operator=(const SchemaAttributeCache&) = delete;
    virtual ~SchemaAttributeCache();

    // The user class's display map with the pseudo attribute; 15 when the
    // user class is not cached.
    VLResult GetUserAttributes(SchemaDisplayMap& xOut);
    // 8 while rebuilding; 15 user class not cached; 16 no such attribute.
    VLResult GetAttribute(const VLStringWCHAR& sName, vl::ds::schema::VLDSSchemaAttribute& xOut);
    // Puts one schema record of the user class into the cache under its
    // lDAPDisplayName (a cache filled by hand, without a rebuild).
    bool PutUserAttribute(const vl::ds::schema::VLDSSchemaAttribute& xAttribute);
    // Display map from schema_attributes (main database), friendly names from
    // attribute_names (strings database); 787 when there are no friendly names.
    VLResult LoadFromDatabase();
    // Replaces schema_attributes by the display map in one transaction.
    VLResult SaveToDatabase();
    // Reads the user class (as the proxy account) and lets kRebuildWorkers
    // workers read its attributes; with bNoWait false, waits for them. When
    // the class cannot be read the rebuild ends at once and stays due.
    VLResult Rebuild(bool bNoWait);
    static VLResult RebuildWorker(VLThread* pThread, void* pCache);
    // Names the next rebuild reads besides the class's own attributes.
    void AddPendingAttributes(const std::set<VLStringWCHAR>& xNames);
    // Attributes whose schema entry a rebuild could not read (for another
    // reason than the schema lacking them) wait for a retry; the cache stays
    // available meanwhile. A full rebuild reads them again as well.
    bool HasFailedAttributes();
    // Lets the workers read the failed attributes again, in the background
    // (the watchdog's retry). False when none failed or workers still run.
    bool RetryFailedAttributes();

    VLLogHandle& GetLogHandle() { return m_xLog; }
    bool IsRebuilding() const { return m_bRebuilding.load(); }
    void SetRebuilding(bool bRebuilding) { m_bRebuilding.store(bRebuilding); }
    // A rebuild failed and waits for its retry: rule-based filters cannot be
    // built until one succeeds.
    bool IsRebuildDue() const { return m_bRebuildDue.load(); }
    // Events wait while this holds.
    bool IsUnavailable() const { return IsRebuilding() || IsRebuildDue(); }
    // Sizes the worker pool (0 retires the workers).
    bool SetWorkerCount(std::uint32_t nCount);

protected:
    // One read of an attribute's schema entry (the workers' only directory
    // access).
    virtual VLResult ReadAttribute(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sName,
                                   vl::ds::schema::VLDSSchemaAttribute& xOut);

private:
    // Starts kRebuildWorkers workers over the pending set.
    void StartWorkers();
    VLResult RunWorker(VLThread* pThread);
    VLStringWCHAR DisplayNameLocked(const VLStringWCHAR& sAttribute,
                                    const VLStringWCHAR& sAdminDisplayName) const;

    std::map<VLStringWCHAR, std::map<VLStringWCHAR, vl::ds::schema::VLDSSchemaAttribute>> m_xClassAttributes;
    VLThreadPool m_xPool;
    // Written by the global state, the last worker and the shutdown.
    std::atomic<bool> m_bRebuilding{false};
    std::atomic<bool> m_bRebuildDue{false};
    // Workers of the current rebuild that have not finished; the one that
    // brings it to 0 ends the rebuild.
    std::atomic<std::int32_t> m_nActiveWorkers{0};
    VLStringWCHAR m_sCurrentClass;
    std::set<VLStringWCHAR> m_xPending;
    // Names whose read failed, for the next retry or rebuild, and those
    // whose failure was logged as a warning since they were last read.
    std::set<VLStringWCHAR> m_xFailed;
    std::set<VLStringWCHAR> m_xWarned;
    std::map<VLStringWCHAR, SchemaDisplayMap> m_xDisplay;
    SchemaDisplayMap m_xFriendlyNames;
    CCritSec m_xLock;
    VLLogHandle m_xLog{2, u"Engine Globals"};
};

// Whether the directory schema carries the product's auxiliary class.
class SchemaClassChecker {
public:
    static constexpr const char16_t* kExtensionClass = u"vlw-MRWManagedAttributes";

    SchemaClassChecker(VLLogger* pLogger, vl::ds::VLDSContext& xContext);
    SchemaClassChecker(const SchemaClassChecker&) = delete;
    SchemaClassChecker& operator=(const SchemaClassChecker&) = delete;
    ~SchemaClassChecker();

    // False when the class is missing (silently) or cannot be read (logged).
    bool IsSchemaExtended();

private:
    vl::ds::VLDSContext m_xContext;
    VLLogger* m_pLogger = nullptr;
};

}  // namespace vl::qv
