// How engine code reaches the engine's one global state, and two small text
// helpers that live with the engine shell.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl {

// True when the two texts are equal code unit by code unit (case-sensitive).
// A null C string equals the empty text.
bool WStringEquals(const VLStringWCHAR& s, const char16_t* psz);

}  // namespace vl

namespace vl {
class VLLogger;
class VLSaltState;
class VLXMLMessageSignature;
}  // namespace vl
namespace vl::ds {
class VLDSContext;
class VLAuthenticatedUserList;
}  // namespace vl::ds
namespace vl::qv {
class SchemaAttributeCache;
}
namespace vl::qv::policy {
class PolicySyncSource;
class PolicyCache;
class PreviewParams;
}  // namespace vl::qv::policy
namespace vl::qv::event {
class EventCache;
}

namespace vl::qv::engine {

class QVConfig;
class EventMonitorControlSource;
class EventProcessing;
class EventProcessor;
class BackfillProcessor;
class EventMonitorManager;
class QVScheduler;

// The engine's global state as the engine's parts reach it. The global state
// object implements it; tests install a double of their own. Every accessor
// beyond the configuration answers "not available" unless overridden.
class QVGlobalState {
public:
    virtual ~QVGlobalState() = default;
    virtual QVConfig& GetConfig() = 0;
    // The engine's configuration folder; empty when unknown.
    virtual VLStringWCHAR GetConfigPath() { return VLStringWCHAR(); }
    // The engine logger with one reference for the caller (VLLogger::Release);
    // null when none is held.
    virtual VLLogger* GetLogger() { return nullptr; }
    // Makes xContext share the proxy account's logon; false (and a context
    // without identity) when the proxy account is not logged on.
    virtual bool GetProxyDSContext(vl::ds::VLDSContext& /*xContext*/) { return false; }
    // The user class's schema attribute cache; null when there is none.
    virtual vl::qv::SchemaAttributeCache* GetSchemaAttributeCache() { return nullptr; }
    // What makes event monitors' filters (the policy cache); null when none.
    virtual EventMonitorControlSource* GetEventMonitorControlSource() { return nullptr; }
    // The engine's event processing (its accepting and processing state);
    // null when none.
    virtual EventProcessing* GetEventProcessing() { return nullptr; }
    // The event processor (intake of monitors' requests, queueing, lists);
    // null when none.
    virtual EventProcessor* GetEventProcessor() { return nullptr; }
    // The duplicate filter of event intake; null when none.
    virtual vl::qv::event::EventCache* GetEventCache() { return nullptr; }
    // The backfill processor (the events page's report requests); null when
    // none.
    virtual BackfillProcessor* GetBackfillProcessor() { return nullptr; }
    // The folder of the per-transaction log files: the data folder's
    // "translog"; empty when no data folder is configured.
    virtual VLStringWCHAR GetTransLogPath();
    // What synchronization reads of the cached policies; null when none.
    virtual vl::qv::policy::PolicySyncSource* GetPolicySyncSource() { return nullptr; }
    // The policy cache; null when there is none.
    virtual vl::qv::policy::PolicyCache* GetPolicyCache() { return nullptr; }
    // The registry of event monitors; null when there is none.
    virtual EventMonitorManager* GetEventMonitorManager() { return nullptr; }
    // The scheduler; null when there is none.
    virtual QVScheduler* GetScheduler() { return nullptr; }
};

// The engine's global state as the web interface reaches it (the pages, the
// task manager and the HTTPx server): besides what every engine part reaches,
// the folders, names and versions the pages show, Setup Mode, the proxy
// account and its salt, the web's authenticated users and the previews'
// parameters. The global state object implements it (see there for what each
// call does); the web holds it by reference count, as it holds the object.
class QVWebGlobalState : public QVGlobalState {
public:
    virtual bool AddRef(std::int32_t lType) = 0;
    virtual bool Release(std::int32_t lType) = 0;
    virtual bool IsConstructed() const = 0;

    virtual VLStringWCHAR GetCertificateFileSpec() = 0;
    virtual VLStringWCHAR GetActionsPath() = 0;
    virtual VLStringWCHAR GetConCheckPath() = 0;
    virtual VLStringWCHAR GetRtConfigPath() = 0;
    virtual VLStringWCHAR GetLogPath() = 0;

    virtual VLStringWCHAR GetServerName() = 0;
    virtual VLStringWCHAR GetEngineFileVersion() = 0;
    virtual VLStringWCHAR GetEngineVersion() = 0;
    virtual VLStringWCHAR GetOSVersion() = 0;
    virtual VLStringWCHAR GetTreeName() = 0;
    virtual VLStringWCHAR GetLoadTime() = 0;
    virtual std::int64_t GetStartTime() = 0;
    virtual VLXMLMessageSignature GetSignature() = 0;

    virtual bool IsSetupMode() = 0;
    virtual bool SetSetupMode(bool bOn) = 0;
    virtual bool SetUpgradePending(bool bPending) = 0;
    virtual VLResult SaveConfigFile(const VLStringWCHAR& sUpdateReason) = 0;

    virtual bool SaveSaltState() = 0;
    virtual bool GetSaltState(VLSaltState& xOut) = 0;
    virtual VLStringWCHAR GetSalt() = 0;
    virtual VLStringWCHAR GetProxyAccountName() = 0;
    virtual bool SetProxyAccountName(const VLStringWCHAR& sName) = 0;
    virtual VLStringWCHAR GetProxyRightsGroup() = 0;
    virtual bool SetProxyRightsGroup(const VLStringWCHAR& sName) = 0;
    virtual VLResult LogonProxyAccount() = 0;
    virtual VLResult GenerateNewSaltAndProxyPassword(vl::ds::VLDSContext& xContext, bool bReset) = 0;
    virtual VLResult ValidateAccounts(vl::ds::VLDSContext& xContext) = 0;
    // The FDN of the engine's "DOMAIN\name" account: the global catalog's
    // answer, else the account's own domain's.
    static VLResult ProxyAccountFDN(const VLStringWCHAR& sAccount, VLStringWCHAR& sFDN);

    virtual vl::ds::VLAuthenticatedUserList& GetAuthenticatedUsers() = 0;
    virtual std::int64_t StorePreviewParams(const vl::qv::policy::PreviewParams& xParams) = 0;
    virtual void GetPreviewParams(std::int64_t nKey, vl::qv::policy::PreviewParams& xOut) = 0;
};

// A subsystem the shell starts, watches, pauses and stops: the engine's task
// manager and HTTPx server. A build without one treats it as running.
class QVShellSubsystem {
public:
    virtual ~QVShellSubsystem() = default;
    virtual bool Initialize(QVWebGlobalState& xGlobals) = 0;
    // Never started or finished: the shell (re)starts it.
    virtual bool IsStopped() = 0;
    virtual bool Start() = 0;
    // Asks it to stop without waiting.
    virtual void Shutdown() = 0;
    virtual bool IsPaused() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
};
using QVShellSubsystemFactory = std::function<std::unique_ptr<QVShellSubsystem>()>;

// What the engine's application shell offers besides being the process's
// shell: the global state it creates and holds for the life of the process.
class QVGlobalStateOwner {
public:
    virtual ~QVGlobalStateOwner() = default;
    virtual QVGlobalState* GetOwnedGlobalState() = 0;
};

// Returns the engine's global state: the one a test installed, else the one
// of the process's application shell; null when there is neither.
QVGlobalState* GetGlobalState();

// Installs the global state that GetGlobalState hands out in place of the
// shell's (tests only) and returns the one installed before. The caller
// keeps ownership.
QVGlobalState* SetGlobalState(QVGlobalState* pGlobals);

}  // namespace vl::qv::engine
