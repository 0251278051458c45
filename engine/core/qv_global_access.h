// How engine code reaches the engine's one global state, and two small text
// helpers that live with the engine shell.
#pragma once

#include "common/core/vl_string.h"

namespace vl {

// True when the two texts are equal code unit by code unit (case-sensitive).
// A null C string equals the empty text.
bool WStringEquals(const VLStringWCHAR& s, const char16_t* psz);

}  // namespace vl

namespace vl {
class VLLogger;
}
namespace vl::ds {
class VLDSContext;
}
namespace vl::qv {
class SchemaAttributeCache;
}
namespace vl::qv::policy {
class PolicySyncSource;
class PolicyCache;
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
