/*
 * Carries the engine process from construction to teardown, with StartUp doing the bulk of the
 * work. StartUp passes one success flag through configuration, databases, proxy account, scheduler
 * and subsystems, in that order, and skips the later stages once it turns false. Setup Mode, kept
 * in the shared QVGlobals object, is a separate outcome: the start goes on, but schedules are not
 * resumed and event processing is not started. Two member flags record how far the subsystems got,
 * and ShutDown goes by them.
 */
#include "engine/program/qv_app_shell.h"

#include <ctime>

#include "common/ds/vl_ds_adscache.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "common/platform/vl_os_info.h"
#include "common/platform/vl_service.h"
#include "common/runtime/vl_logger.h"
#include "engine/core/db/qv_databases.h"

namespace vl::qv::engine {

namespace {

// The destructor tests for "greater than", so a count of 8 is reported and 7 or fewer passes
// without a message. The message has the 7 written into its text, so both change together.
constexpr std::int32_t kExpectedGlobalsRefs = 7;

// Constant-initialised, and so ready whatever the order of static construction: the shell in
// main.cpp is itself a static object whose constructor passes these texts to the base class.
constexpr VLServiceShellTexts kTexts = {.pszLogCategory = u"Engine Watchdog",
                                        .pszProgram = u"Engine",
                                        .pszSignalSource = u"Engine",
                                        .pszStopping = u"Engine",
                                        .nPausedRepeatLevel = VL_LOG_LEVEL_DEBUG};

}  // namespace

QVAppShell::QVAppShell() : VLServiceShell(kTexts) {
    // The shell is built before main and the global state starts worker
    // threads: block the control signals first, so that those threads inherit
    // the mask and only the signal thread ever takes a control.
    vl::os_windows::BlockControlSignals();
    m_xDSContext.CreateSecurityContext();
    // A failed security context does not stop the construction; IsReadyToRun reports the result
    // kept here.
    m_bInitialised = IsValid() && m_xDSContext.m_bValid;
    m_pGlobals = new QVGlobals();
    m_pGlobals->AddRef(VL_REFCOUNT_TYPE_1);
    SetProcessShell(this);
}

QVAppShell::~QVAppShell() {
    StopMainlineLastDitch(u"QVAppShell");
    if (m_pGlobals != nullptr) {
        const std::int32_t nRefs = m_pGlobals->GetRefCount(VL_REFCOUNT_TYPE_1);
        if (nRefs > kExpectedGlobalsRefs) {
            m_xLogHandle.LogCritical(
                u"ML: Globals Ref Count is higher than expected (current: %u, expected: 7). Possible memory "
                u"leak.",
                static_cast<std::uint32_t>(nRefs));
        }
        // The member is cleared before the release, because the shell is still registered as the
        // process shell at this point: GetOwnedGlobalState gives null from here on instead of an
        // object that may be going away.
        QVGlobals* p = m_pGlobals;
        m_pGlobals = nullptr;
        p->Release(VL_REFCOUNT_TYPE_1);
    }
    // The server was given a raw pointer to the task manager by the factories in main.cpp, so it
    // goes first; the other order would leave that pointer dangling.
    m_pHTTPxServer.reset();
    m_pTaskMgr.reset();
    m_xSwitches.clear();
    // Whoever asks for the global state later gets none, not a dangling shell.
    if (GetProcessShell() == this) SetProcessShell(nullptr);
}

void QVAppShell::SetSubsystemFactories(const QVShellSubsystemFactory& fnTaskMgr,
                                       const QVShellSubsystemFactory& fnHTTPxServer) {
    // The task manager's factory has to run first: in main.cpp it sets the pointer that the
    // server's factory then hands to the web server.
    m_pTaskMgr = fnTaskMgr ? fnTaskMgr() : nullptr;
    m_pHTTPxServer = fnHTTPxServer ? fnHTTPxServer() : nullptr;
}

VLStringWCHAR QVAppShell::GetProgramFileSpec() {
    VLStringWCHAR sPath;
    vl::os_windows::GetModuleFileSpec(sPath);
    return sPath;
}

std::int64_t QVAppShell::Now() const {
    return m_fnClock ? m_fnClock() : static_cast<std::int64_t>(std::time(nullptr));
}

void QVAppShell::ApplySinkLevel(std::int32_t nLevel) {
    if (m_pxLogger == nullptr || !m_pxLogger->LockSettings()) return;
    m_pxLogger->SetLogFileDefaultLevel(nLevel);
    m_pxLogger->SetConErrDefaultLevel(nLevel);
    m_pxLogger->SetDebugPortDefaultLevel(nLevel);
    m_pxLogger->UnlockSettings();
}

void QVAppShell::ApplyConfiguredLogLevels() {
    QVConfig& xConfig = m_pGlobals->GetConfig();
    const std::int32_t nLevel = xConfig.GetLogLevel();
    // A configuration that did not load has no level (0 would hide the start-up
    // failure that follows): the start-up level stays, and a level above 8 is
    // named.
    if (nLevel < 1 || nLevel > 8) {
        if (nLevel > 8)
            m_xLogHandle.LogWarning(
                u"ML:  The configured log level %d is not one of 1 to 8 and was not applied.", nLevel);
        return;
    }
    // The default level goes to the three sinks first and the categories then override it under
    // the same lock. No path between here and UnlockSettings returns, and a new one would have to
    // unlock first.
    if (m_pxLogger == nullptr || !m_pxLogger->LockSettings()) return;
    m_pxLogger->SetLogFileDefaultLevel(nLevel);
    m_pxLogger->SetConErrDefaultLevel(nLevel);
    m_pxLogger->SetDebugPortDefaultLevel(nLevel);
    if (xConfig.IsAdvancedLoggingEnabled()) {
        std::vector<std::pair<VLStringWCHAR, std::int32_t>> xLevels;
        const std::uint32_t nCount = xConfig.m_xCategories.GetCount();
        for (std::uint32_t i = 0; i < nCount; ++i) {
            QVLogCategoryConfig xEntry;
            if (xConfig.m_xCategories.GetAt(i, xEntry))
                xLevels.emplace_back(xEntry.GetCategory(), static_cast<std::int32_t>(xEntry.GetLevel()));
        }
        for (const auto& [sCategory, nCategoryLevel] : xLevels) {
            // Unlike the general level, a 0 is reported here too: 0 and 9 both get the warning and
            // are skipped, 3 is applied. One bad entry does not hold back the others.
            if (nCategoryLevel < 1 || nCategoryLevel > 8) {
                m_xLogHandle.LogWarning(
                    u"ML:  The configured log level %d of the category \"%ls\" is not one of "
                    u"1 to 8 and was not applied.",
                    nCategoryLevel, sCategory);
                continue;
            }
            if (!m_pxLogger->HasCategoryName(sCategory)) continue;
            m_pxLogger->SetLogFileCategoryLevel(sCategory, nCategoryLevel);
            m_pxLogger->SetConErrCategoryLevel(sCategory, nCategoryLevel);
            m_pxLogger->SetDebugPortCategoryLevel(sCategory, nCategoryLevel);
        }
    }
    m_pxLogger->UnlockSettings();
}

void QVAppShell::OnDaemonStart() {
    m_pGlobals->SetLoadTime();
    m_pGlobals->SetStartTime();
}

void QVAppShell::EndWithoutDaemon(bool /*bOK*/) {
    if (HasSwitch(u"--force-proxy-reset")) SaveState();
}

// Tries the event cache database even after the main one has failed, so that one start logs both
// failures. Either failure makes the result false, while trouble with the strings database gives
// only a warning.
bool QVAppShell::OpenDatabases() {
    QVGlobals& xGlobals = *m_pGlobals;
    QVConfig& xConfig = xGlobals.GetConfig();
    bool bOK = true;
    const bool bSQLite = WStringEquals(xConfig.GetDatabaseType(), u"sqlite");
    const VLStringWCHAR sConfigPath = xGlobals.GetConfigPath();
    const auto script = [&](const char16_t* pszName) {
        // Only SQLite gets a schema script, taken from the configuration directory; for other
        // database types OpenDatabase receives an empty path.
        return bSQLite ? vl::fs::CombineFSObjSpec(sConfigPath, pszName) : VLStringWCHAR();
    };
    const VLStringWCHAR sHost = xConfig.GetDatabaseHostName();
    const std::uint32_t nPort = xConfig.GetDatabasePort();
    const VLStringWCHAR sUser = xConfig.GetDatabaseUsername();
    const VLStringWCHAR sPassword = xConfig.GetDatabasePassword();
    m_xLogHandle.LogInformational(u"ML:  Initializing system database...");
    VLResult r = xGlobals.OpenDatabase(sHost, nPort, sUser, sPassword, xConfig.GetMainDatabaseFileSpec(),
                                       script(kMainSchemaScript), kMainDatabaseRevision);
    if (r != VLR_SUCCESS && r != VLR_NO_OPERATION) {
        m_xLogHandle.LogCritical(u"ML:  Failed to initialize system database.");
        bOK = false;
    }
    r = xGlobals.OpenDatabase(sHost, nPort, sUser, sPassword, xConfig.GetECacheDatabaseFileSpec(),
                              script(kECacheSchemaScript), kECacheDatabaseRevision);
    if (r != VLR_SUCCESS && r != VLR_NO_OPERATION) {
        m_xLogHandle.LogCritical(u"ML:  Failed to initialize event cache database.");
        bOK = false;
    }
    // The strings database was installed by others: its modes are corrected,
    // and the rows of later engines added.
    if (bSQLite) {
        const VLStringWCHAR sStrings = xConfig.GetStringsDatabaseFileSpec();
        RestrictDatabaseFileModes(sStrings);
        r = UpgradeStringsDatabase(sStrings);
        if (VLFailed(r))
            m_xLogHandle.LogWarning(
                u"ML:  The strings database '%ls' could not be brought up to date, "
                u"result = %d.",
                sStrings, r);
    }
    return bOK;
}

// Returns true in Setup Mode as well, as long as no stage failed. Failures of the scheduler and of
// the event monitor list are logged but do not end the start.
bool QVAppShell::StartUp(bool bOK) {
    QVGlobals& xGlobals = *m_pGlobals;
    // 6-10: configuration, Setup Mode triggers, operational data and
    // databases.
    if (bOK && !InitializeConfiguration()) {
        m_xLogHandle.LogCritical(u"ML:  Failed to load the configuration file.");
        bOK = false;
    }
    if (bOK) {
        if (!xGlobals.GetConfig().IsComplete()) {
            m_xLogHandle.LogCritical(u"ML:  The configuration file is incomplete >> Going into Setup Mode.");
            xGlobals.SetSetupMode(true);
        }
        if (vl::fs::FileExists(vl::fs::CombineFSObjSpec(xGlobals.GetConfigPath(), u"upgrade.dat"))) {
            m_xLogHandle.LogCritical(u"ML:  Upgrade Trigger file Detected >> Going into Setup Mode.");
            xGlobals.SetSetupMode(true);
            xGlobals.SetUpgradePending(true);
        }
        // The phases run from left to right and stop at the first that fails. Setup Mode, even if
        // just set above, does not skip them.
        if (!ConfigureLoggingPhaseII() || !GetOperationalDataPhaseII() || !GetOperationalDataPhaseIII())
            bOK = false;
    }
    if (bOK && !OpenDatabases()) bOK = false;
    if (bOK) {
        // Set before the call, so that ShutDown also cleans up after an initialisation that failed
        // part of the way; m_bSubsystemsStarted below follows the same rule.
        m_bSubsystemsInitialised = true;
        if (!InitializeSubsystems()) bOK = false;
    }

    // 11: the configured log levels, whatever happened.
    ApplyConfiguredLogLevels();

    // 12-14: salt state, proxy logon, accounts and a new password.
    bool bLowSodium = false;
    if (bOK) {
        bool bSaltComplete = LoadState();
        VLSaltState xSalt;
        // A loaded state counts as complete only with both an account and a rights group. If
        // LoadState failed, xSalt keeps its default values. An incomplete state leads to Setup
        // Mode and leaves bOK true.
        if (bSaltComplete) {
            bSaltComplete = xGlobals.GetSaltState(xSalt) && !xSalt.GetAccount().empty() &&
                            !xSalt.GetRightsGroup().empty();
        }
        bLowSodium = xSalt.IsLowSodium();
        if (!bSaltComplete) {
            m_xLogHandle.LogCritical(u"ML:  Salt State is incomplete >>> Going into Setup Mode.");
            xGlobals.SetSetupMode(true);
        }
        // The logon is the left operand and so is attempted in Setup Mode too, but its failure is
        // tolerated there; outside Setup Mode it ends the start.
        if (AuthenticateProxyAccount() || xGlobals.IsSetupMode()) {
            ValidateAndRotateProxy(bSaltComplete);
        } else {
            bOK = false;
        }
    }
    if (bLowSodium) {
        m_xLogHandle.LogWarning(
            u"ML:  Detected that a low-sodium variety of salt is being used.  Skipping generation of new "
            u"SALT & Proxy Password.");
    }

    // 15-16: scheduler, event monitors, caches and the subsystems.
    if (bOK) {
        const auto level = [](VLResult r) {
            return VLSucceeded(r) ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_ERROR;
        };
        QVScheduler& xScheduler = *xGlobals.GetScheduler();
        VLResult r = xScheduler.Load(&xGlobals);
        if (VLSucceeded(r)) r = xScheduler.InitializeSchedules();
        m_xLogHandle.Log(level(r), u"ML:  Called LoadScheduler(), Result = %d.", r);
        // The mode is asked for again because ValidateAndRotateProxy may have turned Setup Mode
        // on. The schedules are loaded and initialised in either mode.
        if (!xGlobals.IsSetupMode()) {
            r = xScheduler.ResumeSchedules();
            m_xLogHandle.Log(level(r), u"ML:  Called Scheduler().ResumeSchedules(), Result = %d.", r);
        }
        r = xGlobals.LoadEventMonitorListFromCache();
        m_xLogHandle.Log(level(r), u"ML:  Called LoadEventMonitorListFromCache(), Result = %d.", r);
        if (!xGlobals.IsSetupMode()) StartNormalModeProcessing();
        // StartNormalModeProcessing can wait a long time and returns nothing, so a stop requested
        // meanwhile is noticed here, before the subsystems are started.
        if (m_nState.load() == VL_SHELL_STATE_STOP_PENDING) bOK = false;
    }
    if (bOK) {
        m_bSubsystemsStarted = true;
        bOK = StartSubsystems();
    }
    return bOK;
}

void QVAppShell::ShutDown() {
    if (m_bSubsystemsStarted) ShutdownSubsystems();
    if (m_bSubsystemsInitialised) DisableStorageInfoCache();
    SaveState();
}

void QVAppShell::ReleaseProcessObjects() {
    QVGlobals& xGlobals = *m_pGlobals;
    xGlobals.SaveEventMonitorList();
    m_xDSContext.RevertToSelf();
    m_xDSContext.CreateSecurityContext();
    xGlobals.ReleaseDSContexts();
    vl::ds_ad::VLADsObjectCache::ProcessWide().ReleaseAll();
}

void QVAppShell::ValidateAndRotateProxy(bool /*bSaltComplete*/) {
    QVGlobals& xGlobals = *m_pGlobals;
    vl::ds::VLDSContext xProxy;
    const bool bProxy = xGlobals.GetProxyDSContext(xProxy);
    if (!xGlobals.IsSetupMode()) {
        // Starts as a failure, so that a missing proxy context leads to Setup Mode and shows up in
        // the logged result.
        VLResult r = vl::ds::VLR_NO_SECURITY_CONTEXT;
        if (bProxy) {
            r = xProxy.Impersonate();
            if (VLSucceeded(r)) {
                r = xGlobals.ValidateAccounts(xProxy);
                xProxy.RevertToSelf();
            }
        }
        const bool bValid = r == VLR_SUCCESS || r == VLR_NO_OPERATION;
        if (!bValid) xGlobals.SetSetupMode(true);
        m_xLogHandle.Log(bValid ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_CRITICAL,
                         u"ML:  Attempted validate accounts, Result = %d.", r);
    }
    VLSaltState xSalt;
    xGlobals.GetSaltState(xSalt);
    // A low-sodium state keeps its salt and password, and StartUp logs the skip. Otherwise the
    // rotation is attempted in Setup Mode too, since only the validation above depends on the
    // mode.
    if (xSalt.IsLowSodium()) return;
    VLResult r = vl::ds::VLR_NO_SECURITY_CONTEXT;
    if (bProxy) {
        r = xProxy.Impersonate();
        if (VLSucceeded(r)) {
            r = xGlobals.GenerateNewSaltAndProxyPassword(xProxy, false);
            xProxy.RevertToSelf();
        }
        // The earlier logon used the password that was just replaced, so the proxy account logs on
        // again.
        if (VLSucceeded(r)) AuthenticateProxyAccount();
    }
    m_xLogHandle.Log(VLSucceeded(r) ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_ERROR,
                     u"ML:  Attempted to Generate new SALT and Proxy Password, Result = %d.", r);
}

void QVAppShell::StartNormalModeProcessing() {
    QVGlobals& xGlobals = *m_pGlobals;
    const auto stopping = [this] { return m_nState.load() == VL_SHELL_STATE_STOP_PENDING; };
    m_xLogHandle.LogInformational(u"ML:  Rebuilding Policy Cache...");
    // When this wait gives false, nothing below is started, neither events nor backfill.
    if (!xGlobals.WaitForPolicyCacheRebuild(stopping)) return;
    m_xLogHandle.LogInformational(u"ML:  Policy Cache Rebuild complete.");
    EventProcessing& xEvents = *xGlobals.GetEventProcessing();
    xEvents.LoadObjectTransactionMap();
    m_xLogHandle.LogInformational(u"ML:  Rebuilding User Attribute Cache...");
    // This wait takes no stop predicate, and its failure does not return: the steps below are
    // still carried out.
    const VLResult r = xGlobals.WaitForSchemaAttributeCacheRebuild();
    if (VLSucceeded(r))
        m_xLogHandle.LogInformational(u"ML:  User Attribute Cache Rebuild complete.");
    else
        m_xLogHandle.LogError(
            u"ML:  User Attribute Cache Rebuild failed, result = %d; events wait until the "
            u"watchdog's retry succeeds.",
            r);
    // Accepting is turned off before processing starts, so that the switch already holds for the
    // first events. The two switches are independent, and neither holds back the backfill.
    if (HasSwitch(u"--no-accepting")) xEvents.SetAccepting(u"Command Line Request", false);
    if (!HasSwitch(u"--no-processing")) xEvents.StartProcessing();
    xEvents.StartBackfill();
}

}  // namespace vl::qv::engine
