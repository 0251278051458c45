// The engine's application shell: one process-wide object whose thread runs
// the engine mainline (command line, start-up phases, Setup Mode decisions,
// the watchdog and the ordered shutdown), and the process's access to the
// engine's global state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"
#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_app_shell.h"
#include "common/runtime/vl_relogon_schedule.h"
#include "common/runtime/vl_command_line.h"
#include "common/runtime/vl_service_shell.h"
#include "engine/core/qv_global_access.h"
#include "engine/program/qv_globals.h"

namespace vl::qv::engine {

using QVRelogonSchedule = VLRelogonSchedule;

class QVAppShell : public VLServiceShell, public QVGlobalStateOwner {
public:
    QVAppShell();
    QVAppShell(const QVAppShell&) = delete;
    QVAppShell& operator=(const QVAppShell&) = delete;
    ~QVAppShell() override;

    QVGlobalState* GetOwnedGlobalState() override { return m_pGlobals; }
    QVGlobals& GetGlobals() { return *m_pGlobals; }

    // Creates the task manager and the HTTPx server; a factory that gives
    // none leaves the part out of this build (logged once at start).
    void SetSubsystemFactories(const QVShellSubsystemFactory& fnTaskMgr,
                               const QVShellSubsystemFactory& fnHTTPxServer);

    // Command line and service actions.
    bool ParseCommandLine(bool& bDaemon) override;
    bool PerformServiceActions() override;
    // After --svc-install: fresh message keys into a qvengine.cfg that is not
    // set up yet and holds none.
    void GiveInstallationKeys();
    static VLStringWCHAR GetHelpText();
    VLStringWCHAR GetVersionText();
    const std::map<VLStringWCHAR, VLStringWCHAR>& GetSwitches() const { return m_xSwitches; }
    bool HasSwitch(const char16_t* pszName) const { return m_xSwitches.count(pszName) != 0; }
    // The service name, display name, description and arguments of the
    // instance.
    using ServiceIdentity = VLServiceIdentity;
    ServiceIdentity GetServiceIdentity();

    // Start-up phases.
    bool ConfigureLoggingPhaseI() override;
    bool ConfigureLoggingPhaseII();
    bool GetOperationalDataPhaseI() override;
    bool GetOperationalDataPhaseII();
    bool GetOperationalDataPhaseIII();
    bool InitializeConfiguration();
    bool LoadState();
    bool SaveState();
    bool InitializeSubsystems();
    bool StartSubsystems();
    bool ShutdownSubsystems();
    bool AuthenticateProxyAccount();
    bool DisableStorageInfoCache();
    bool ReleaseLoggers(bool bImmediate);
    // The configuration's log levels onto the logger; a level above 8 is not
    // applied and is named in a Warning (0: no level configured).
    void ApplyConfiguredLogLevels();
    // Outside Setup Mode: the cache rebuild waits, then accepting and event
    // processing as "--no-accepting" and "--no-processing" ask.
    void StartNormalModeProcessing();

    // The watchdog loop; 0 when the shell state becomes stop pending.
    VLResult WatchDog() override;

    // For tests: the clock of the watchdog's logon schedule (seconds); the
    // host name's source is SetHostNameSource.
    void SetClock(std::function<std::int64_t()> fnClock) { m_fnClock = std::move(fnClock); }
    VLLogHandle& GetShellLog() { return m_xLogHandle; }
    std::int32_t GetLogLevel() const { return m_nLogLevel; }
    vl::ds::VLDSContext& GetDSContext() { return m_xDSContext; }

    // Full path of the running program.
    static VLStringWCHAR GetProgramFileSpec();

protected:
    bool IsReadyToRun() override { return m_bInitialised; }
    void OnDaemonStart() override;
    void EndWithoutDaemon(bool bOK) override;
    bool StartUp(bool bOK) override;
    void ShutDown() override;
    void ReleaseProcessObjects() override;
    bool ReleaseLogging(bool bImmediate) override { return ReleaseLoggers(bImmediate); }
    void ApplySinkLevel(std::int32_t nLevel) override;

private:
    std::int64_t Now() const;
    void ValidateAndRotateProxy(bool bSaltComplete);
    void CheckProxyLogon(QVRelogonSchedule& xSchedule);
    void CheckSchemaExtension(bool& bReported);
    // Retries a failed rebuild of the schema attribute cache (events wait for it).
    void CheckSchemaAttributeCache(std::uint32_t& nFailures);
    void CheckSubsystems();
    // The databases of the configuration (step 10 of the start-up).
    bool OpenDatabases();
    VLStringWCHAR ApplicationName();

    bool m_bInitialised = false;
    std::unique_ptr<QVShellSubsystem> m_pHTTPxServer;
    std::unique_ptr<QVShellSubsystem> m_pTaskMgr;
    QVGlobals* m_pGlobals = nullptr;
    vl::ds::VLDSContext m_xDSContext;
    std::map<VLStringWCHAR, VLStringWCHAR> m_xSwitches;
    bool m_bSubsystemsInitialised = false;
    bool m_bSubsystemsStarted = false;
    std::function<std::int64_t()> m_fnClock;
};

}  // namespace vl::qv::engine
