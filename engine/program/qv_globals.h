// The engine's one shared state object ("Engine Globals"): the configuration
// with its folder, the engine logger, the salt state and the proxy account's
// directory context, the web interface's authenticated users and the
// schema-extensions flag, the policy cache and the registry of event
// monitors. Getters copy under the globals lock (empty or false
// when it cannot be taken); setters answer false then.
//
// The proxy account's password is never stored: it is derived from the salt
// in salt.dat (state folder). A new salt is written to salt.dat.pending before
// the directory learns the new password, so a crash between the two never
// loses the account: the next logon adopts the pending salt when the current
// one no longer works.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/ds/vl_ds_auth_users.h"
#include "common/ds/vl_ds_context.h"
#include "common/net/vl_salt_state.h"
#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_event_monitors.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/db/qv_schema_cache.h"
#include "engine/events/qv_backfill_processor.h"
#include "engine/events/qv_event_cache.h"
#include "engine/events/qv_event_processor.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/policy/qv_policy_cache_sync.h"
#include "engine/policy/qv_query_rule.h"
#include "engine/policy/qv_scheduler.h"

namespace vl::qv::engine {

// Parameters of membership previews by the key their page was given.
using PreviewParamsMap = std::map<std::int64_t, vl::qv::policy::PreviewParams>;

class QVGlobals : public CRefCountHeapOnly<CRefCountZeroBasedImpl>,
                  public CMTACritSecImpl,
                  public QVWebGlobalState {
public:
    QVGlobals();
    QVGlobals(const QVGlobals&) = delete;
    QVGlobals& operator=(const QVGlobals&) = delete;
    ~QVGlobals() override;

    // One reference count, whether held as the object or as the web's view of
    // it.
    bool AddRef(std::int32_t lType) override { return CRefCountHeapOnly::AddRef(lType); }
    bool Release(std::int32_t lType) override { return CRefCountHeapOnly::Release(lType); }

    bool IsConstructed() const override { return m_bConstructed; }
    VLLogHandle& GetLogHandle() { return m_xLog; }

    // Configuration and folders.
    QVConfig& GetConfig() override { return m_xConfig; }
    VLStringWCHAR GetConfigPath() override;
    bool SetConfigPath(const VLStringWCHAR& sPath);
    // Configuration folder + "qvengine.cfg".
    VLStringWCHAR GetConfigFileSpec();
    VLStringWCHAR GetInstanceName();
    bool SetInstanceName(const VLStringWCHAR& sName);
    // DataPath + "state"; empty when DataPath is.
    VLStringWCHAR GetStatePath();
    bool SetProgramPath(const VLStringWCHAR& sPath);
    VLStringWCHAR GetProgramPath();
    // Configuration folder + "server.pem".
    VLStringWCHAR GetCertificateFileSpec() override;
    // The working folders below DataPath and Logger/Path; each is stored in
    // its converted form.
    VLStringWCHAR GetReportsPath();
    bool SetReportsPath(const VLStringWCHAR& sPath);
    VLStringWCHAR GetActionsPath() override;
    bool SetActionsPath(const VLStringWCHAR& sPath);
    VLStringWCHAR GetConCheckPath() override;
    bool SetConCheckPath(const VLStringWCHAR& sPath);
    VLStringWCHAR GetRtConfigPath() override;
    bool SetRtConfigPath(const VLStringWCHAR& sPath);
    VLStringWCHAR GetEventLogPath();
    bool SetEventLogPath(const VLStringWCHAR& sPath);
    VLStringWCHAR GetTransLogPath() override;
    bool SetTransLogPath(const VLStringWCHAR& sPath);
    // The configuration's Logger/Path.
    VLStringWCHAR GetLogPath() override;
    // DataPath, the report folders, Logger/Path and its two folders, stopping
    // at the first that cannot be made; the state folder is always tried.
    bool CreateDataFolders();

    // Names and versions.
    VLStringWCHAR GetServerName() override;
    bool SetServerName(const VLStringWCHAR& sName);
    VLStringWCHAR GetEngineFileVersion() override;
    bool SetEngineFileVersion(const VLStringWCHAR& sVersion);
    // The file version, three blanks and the program's build date and time
    // ("Mar  1 2012 16:28:25").
    VLStringWCHAR GetEngineVersion() override;
    VLStringWCHAR GetOSVersion() override;
    bool SetOSVersion(const VLStringWCHAR& sVersion);
    // DNS name of the forest root domain.
    VLStringWCHAR GetTreeName() override;
    bool SetTreeName(const VLStringWCHAR& sName);
    // The start of the engine: UTC "%Y-%m-%d  %H:%M:%S" and seconds.
    VLStringWCHAR GetLoadTime() override;
    bool SetLoadTime();
    std::int64_t GetStartTime() override;
    bool SetStartTime();

    // The message signature of the engine's XML messages and files.
    VLXMLMessageSignature GetSignature() override;
    bool SetSignature(const VLXMLMessageSignature& xSignature);

    // Setup Mode. Switching stops (on) or starts (off) what must not run while
    // the engine is being set up; the calls are serialized, each runs its whole
    // sequence, and the globals lock is not held while subsystems change.
    bool IsSetupMode() override;
    bool SetSetupMode(bool bOn) override;

    // Writes the registry of event monitors to the file it was loaded from.
    VLResult SaveEventMonitorList();
    // Writes ("<Upgrade />") or removes upgrade.dat in the configuration folder.
    bool SetUpgradePending(bool bPending) override;
    bool IsUpgradePending();
    // Rebuilds the policy cache and waits for its completion, with a Debug
    // line every second; false when fnStop answered true before it completed.
    bool WaitForPolicyCacheRebuild(const std::function<bool()>& fnStop = {});
    // Writes qvengine.cfg and logs the outcome with the reason.
    VLResult SaveConfigFile(const VLStringWCHAR& sUpdateReason) override;

    // The engine databases (schema scripts in the configuration folder).
    VLResult OpenDatabase(const VLStringWCHAR& sHost, std::uint32_t nPort, const VLStringWCHAR& sUser,
                          const VLStringWCHAR& sPassword, const VLStringWCHAR& sFileSpec,
                          const VLStringWCHAR& sScriptFileSpec, std::int32_t nExpectedRevision);
    VLResult UpgradeDatabase(const VLStringWCHAR& sFileSpec, std::int32_t nRevision);

    // The engine logger: the globals hold one reference.
    bool SetLogger(VLLogger* pLogger);
    VLLogger* GetLogger() override;
    // Drops the logger and detaches the log handles that write to it.
    bool ReleaseLogger();

    // Salt state.
    VLStringWCHAR GetSaltFileSpec();
    // State folder + "salt.dat.pending": the new salt while the password changes.
    VLStringWCHAR GetPendingSaltFileSpec();
    bool LoadSaltState();
    bool SaveSaltState() override;
    bool GetSaltState(VLSaltState& xOut) override;
    VLStringWCHAR GetSalt() override;
    // Stores a new salt and drops the proxy logon made with the old password.
    bool SetSalt(const VLStringWCHAR& sSalt);
    bool HasProxyAccount();
    VLStringWCHAR GetProxyAccountName() override;
    bool SetProxyAccountName(const VLStringWCHAR& sName) override;
    VLStringWCHAR GetProxyRightsGroup() override;
    bool SetProxyRightsGroup(const VLStringWCHAR& sName) override;

    // Proxy account.
    bool HasProxyDSContext();
    bool GetProxyDSContext(vl::ds::VLDSContext& xContext) override;
    // Batch logon of the proxy account with the password derived from the
    // salt (the salt itself when low-sodium). A pending salt from an
    // interrupted rotation is adopted when it logs on and the current one
    // does not; a pending salt beside a working one is removed.
    VLResult LogonProxyAccount() override;
    void ReleaseDSContexts();
    // New salt and password: a reset with the given context, or a change from
    // the current password. 8 when low-sodium. A failed change may still have
    // reached the directory (a lost reply): the new salt is adopted when its
    // password logs on, and the pending salt file stays until a logon with
    // either password has shown which one holds.
    VLResult GenerateNewSaltAndProxyPassword(vl::ds::VLDSContext& xContext, bool bReset) override;
    // For tests: sees the directory's answer to the change or reset and
    // gives the one the rotation goes on with (a reply lost in transit).
    void SetPasswordChangeResultHook(std::function<VLResult(VLResult)> fnHook) {
        m_fnPasswordChangeResult = std::move(fnHook);
    }
    // Checks the proxy account, its rights group and the administrators group
    // in the directory and against the proxy's token; stores the directory's
    // spelling of their names. 163 wrong kind, 8 token without the rights group.
    VLResult ValidateAccounts(vl::ds::VLDSContext& xContext) override;
    // Whether the schema extensions may be used (auxiliary class present and
    // forest level Windows Server 2003 or higher).
    bool CheckSchemaExtension(vl::ds::VLDSContext& xContext);
    bool IsSchemaExtended();

    vl::ds::VLAuthenticatedUserList& GetAuthenticatedUsers() override { return m_xAuthenticatedUsers; }

    // Stores a preview's parameters under a key of its own: the current time,
    // or the next higher key that is free.
    std::int64_t StorePreviewParams(const vl::qv::policy::PreviewParams& xParams) override;
    // The parameters stored under the key, delivered once (an empty target
    // group FDN when there are none); entries older than the key by more than
    // the user session time-out are dropped.
    void GetPreviewParams(std::int64_t nKey, vl::qv::policy::PreviewParams& xOut) override;

    vl::qv::SchemaAttributeCache* GetSchemaAttributeCache() override { return &m_xSchemaCache; }
    EventProcessing* GetEventProcessing() override { return &m_xEventProcessor; }
    EventProcessor* GetEventProcessor() override { return &m_xEventProcessor; }
    vl::qv::event::EventCache* GetEventCache() override { return &m_xEventCache; }
    BackfillProcessor* GetBackfillProcessor() override { return &m_xBackfill; }
    // Loads the schema attribute cache from the databases and refreshes it
    // from the directory: in the background after a good load, waiting for it
    // otherwise. The cache is never left marked as rebuilding; a failure is
    // logged as an Error, leaves the rebuild due (events wait) and is answered.
    VLResult WaitForSchemaAttributeCacheRebuild();

    vl::qv::policy::PolicyCache* GetPolicyCache() override { return &m_xPolicyCache; }
    EventMonitorControlSource* GetEventMonitorControlSource() override { return &m_xPolicyCache; }
    EventMonitorManager* GetEventMonitorManager() override { return &m_xEventMonitors; }
    vl::qv::policy::PolicySyncSource* GetPolicySyncSource() override { return &m_xPolicySyncSource; }
    QVScheduler* GetScheduler() override { return &m_xScheduler; }
    // Gives the registry its file, DataPath + "eventmonitors.dat", and loads
    // it: 53 when the file does not exist.
    VLResult LoadEventMonitorListFromCache();

private:
    VLStringWCHAR GetText(const VLStringWCHAR QVGlobals::*pMember);
    bool SetText(VLStringWCHAR QVGlobals::*pMember, const VLStringWCHAR& sValue);
    bool SetPath(VLStringWCHAR QVGlobals::*pMember, const VLStringWCHAR& sPath);
    VLResult LogonWith(const VLSaltState& xSalt);
    // After a failed change or reset: the salt whose password logs on wins.
    VLResult SettleFailedPasswordChange(VLResult r, const VLSaltState& xCurrent, const VLSaltState& xPending,
                                        const VLStringWCHAR& sPending);
    struct AccountFacts;
    VLResult LookUpAccount(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sAccount, bool bProxyStyle,
                           std::uint32_t nFieldMask, AccountFacts& xFacts);

    bool m_bConstructed = false;
    VLLogHandle m_xLog{2, u"Engine Globals"};
    VLLogger* m_pLogger = nullptr;
    VLStringWCHAR m_sConfigPath;
    VLStringWCHAR m_sInstanceName;
    VLStringWCHAR m_sProgramPath;
    VLStringWCHAR m_sReportsPath;
    VLStringWCHAR m_sActionsPath;
    VLStringWCHAR m_sConCheckPath;
    VLStringWCHAR m_sRtConfigPath;
    VLStringWCHAR m_sEventLogPath;
    VLStringWCHAR m_sTransLogPath;
    VLStringWCHAR m_sServerName;
    VLStringWCHAR m_sEngineFileVersion;
    VLStringWCHAR m_sOSVersion;
    VLStringWCHAR m_sTreeName;
    VLStringWCHAR m_sLoadTime;
    std::int64_t m_nStartTime = 0;
    bool m_bSetupMode = false;
    bool m_bUpgradePending = false;
    // Serializes whole Setup Mode switches (never held with the globals lock
    // while subsystems start or stop).
    std::mutex m_xSetupModeLock;
    VLSaltState m_xSalt;
    VLXMLMessageSignature m_xSignature;
    vl::ds::VLDSContext m_xProxyContext;
    vl::ds::VLAuthenticatedUserList m_xAuthenticatedUsers;
    QVConfig m_xConfig;
    bool m_bSchemaExtended = false;
    vl::qv::SchemaAttributeCache m_xSchemaCache;
    std::function<VLResult(VLResult)> m_fnPasswordChangeResult;
    PreviewParamsMap m_xPreviewParams;
    // The cache's rebuild regenerates the registry's controls: the registry
    // is destroyed after the cache, which waits for a running rebuild.
    EventMonitorManager m_xEventMonitors{this};
    vl::qv::policy::PolicyCache m_xPolicyCache{this};
    vl::qv::policy::PolicyCacheSyncSource m_xPolicySyncSource{m_xPolicyCache};
    // The processor's threads use the cache, the policy cache and the
    // registry: it goes before them, after the scheduler that queues into it.
    vl::qv::event::EventCache m_xEventCache;
    EventProcessor m_xEventProcessor;
    // Reports only into the actions and connection-check folders.
    BackfillProcessor m_xBackfill{[this] {
        return std::vector<VLStringWCHAR>{GetActionsPath(), GetConCheckPath()};
    }};
    // Destroyed first: its threads run commands that read the cache.
    QVScheduler m_xScheduler;
};

}  // namespace vl::qv::engine
