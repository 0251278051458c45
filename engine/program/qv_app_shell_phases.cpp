// The engine's start-up phases, its subsystem starts and stops, and the proxy
// logon; each phase logs its steps through the shell's "Engine Watchdog"
// handle and ends with a line that reports its outcome.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>

#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_topology.h"
#include "common/fs/vl_fs_appdir.h"
#include "common/fs/vl_fs_path.h"
#include "common/platform/vl_os_info.h"
#include "common/runtime/vl_action_log.h"
#include "common/runtime/vl_logger.h"
#include "engine/policy/qv_policy_sync.h"
#include "engine/program/qv_app_shell.h"

namespace vl::qv::engine {

namespace {

// Length of the sleep between two passes of the wait loop in ShutdownSubsystems, in milliseconds.
constexpr std::uint32_t kShutdownPollMs = 100;
// Passes between two "Waiting for" warnings: 600 passes of 100 ms make 60,000 ms, so a subsystem
// that is slow to stop is named about once a minute, not ten times a second. The real gap is
// somewhat longer, because the calls made in each pass take time too.
constexpr std::uint32_t kShutdownNoticePasses = 600;

}  // namespace

// Both logging phases pass this name on, so they agree on it for a given instance. The program
// file and the instance name feed it, so the instance name has to be known before logging starts.
VLStringWCHAR QVAppShell::ApplicationName() {
    return VLServiceShell::ApplicationName(GetProgramFileSpec(), m_pGlobals->GetInstanceName());
}

bool QVAppShell::ConfigureLoggingPhaseI() {
    // "Web UI" is the web pages' category: without it none of their lines
    // would reach the log, nor could its level be set.
    static constexpr VLShellLogCategory kCategories[] = {
        {1, u"Engine Watchdog"}, {2, u"Engine Globals"},  {3, u"UI Session Manager"},
        {4, u"Policy"},          {8, u"Event Processor"}, {9, u"Scheduler"},
        {10, u"Web UI"}};
    // MakeCurrent has to come first, because both handles attach to whatever logger is current at
    // that moment. SetLogger stands to the left of the "&&", so it runs even when MakeCurrent
    // failed. The two handles are attached in either case, and the result reports whether both
    // calls succeeded.
    const auto fnAttach = [this] {
        bool bOK = m_pxLogger->MakeCurrent();
        bOK = m_pGlobals->SetLogger(m_pxLogger) && bOK;
        m_xLogHandle.AttachToCurrentLogger();
        m_pGlobals->GetLogHandle().AttachToCurrentLogger();
        return bOK;
    };
    // The attach and release steps are handed over as callbacks, and the base shell decides when
    // to run them. The release callback passes false for bImmediate, which ReleaseLoggers hands on
    // to the logger's Stop.
    return StartLoggingPhaseI({.sAppName = ApplicationName(),
                               .xCategories = kCategories,
                               .nDebugPortLevel = VL_LOG_LEVEL_INFORMATIONAL,
                               .fnAttach = fnAttach,
                               .fnRelease = [this] { ReleaseLoggers(false); }});
}

// The log file settings come from the configuration, so this phase belongs after
// InitializeConfiguration has loaded it. The callback opens the synchronization operations log as
// well; if that fails it logs a fatal line and reports false to the base shell.
bool QVAppShell::ConfigureLoggingPhaseII() {
    return VLServiceShell::ConfigureLoggingPhaseII(
        ReadLogFileSettings(m_pGlobals->GetConfig()), ApplicationName(), GetProgramFileSpec(), [this] {
            if (vl::qv::policy::InitializeSyncOperationsLog()) return true;
            m_xLogHandle.LogFatal(u"ML:   Failed to initialize synchronization operations log.");
            return false;
        });
}

// Fills a description of what the engine needs and leaves the work to the base shell. The
// callbacks hold references to sInstance and to the globals, and sInstance is a local, so the
// description must not be kept or used after this method returns.
bool QVAppShell::GetOperationalDataPhaseI() {
    QVGlobals& xGlobals = *m_pGlobals;
    const VLStringWCHAR sInstance = xGlobals.GetInstanceName();
    VLOperationalDataI x;
    x.sInstance = sInstance;
    x.sProgramFileSpec = GetProgramFileSpec();
    x.fnConfigFolder = [&sInstance](VLStringWCHAR& sFolder) {
        return vl::fs::GetApplicationDirSpec(u"Engine", sInstance, vl::fs::file_known_path_common_config,
                                             true, vl::fs::kVendorFolderName, vl::fs::kProductFolderName,
                                             sFolder);
    };
    x.fnSetConfigPath = [&xGlobals](const VLStringWCHAR& s) { return xGlobals.SetConfigPath(s); };
    x.fnSetProgramPath = [&xGlobals](const VLStringWCHAR& s) { return xGlobals.SetProgramPath(s); };
    return VLServiceShell::GetOperationalDataPhaseI(x, m_xSwitches);
}

// A chain of steps that share bOK: the first one to fail turns it false, the later ones are then
// skipped, and the closing line is still logged. When the node name step fails, for example, the
// O.S. version is neither read nor stored.
bool QVAppShell::GetOperationalDataPhaseII() {
    QVGlobals& xGlobals = *m_pGlobals;
    m_xLogHandle.LogInformational(u"ML:  Getting Operational Data [Phase II]...");
    bool bOK = true;

    // The deployment's own signature identity and keys replace the built-in
    // ones before the signature is copied and before any server or client
    // starts.
    // starts. The keys are secrets: a file that holds them must be readable
    // by its owner only.
    QVConfig& xConfig = xGlobals.GetConfig();
    // The test for security settings is made under the configuration's lock and kept in this flag,
    // so the lock is already released when the file is examined and the settings are applied. One
    // non-empty value among the five is enough to set it.
    bool bHoldsSecurity = false;
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(&xConfig));
        const VLSecuritySettings& x = xConfig.m_xSecurity;
        bHoldsSecurity = xLock && !(x.identity.empty() && x.keyA.empty() && x.keyB.empty() &&
                                    x.pepper.empty() && x.prefix.empty());
    }
    const VLStringWCHAR sConfigFile = xGlobals.GetConfigFileSpec();
    struct stat xStat {};
    // The mask covers the read, write and execute bits of group and others, 077 in octal. Mode
    // 0644 leaves 044 and is refused, while mode 0600 leaves 0 and passes. With no security
    // settings held, the file's mode does not matter and the stat call is not made.
    if (bHoldsSecurity && ::stat(WStringToUTF8(sConfigFile).c_str(), &xStat) == 0 &&
        (xStat.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        m_xLogHandle.LogCritical(
            u"ML:  The configuration file \"%ls\" holds Config/Security but group or others may read it; "
            u"make "
            u"it readable by its owner only (mode 0600).",
            sConfigFile);
        bOK = false;
    }
    if (bOK) {
        if (const VLResult r = xConfig.ApplySecuritySettings(m_xLogHandle); r != VLR_SUCCESS) {
            m_xLogHandle.LogCritical(u"ML:  Failed to apply the Config/Security settings, Result = %d.", r);
            bOK = false;
        }
    }

    // The globals take their copy of the global signature here. This has to follow
    // ApplySecuritySettings, or the copy would still carry the identity and keys that were in
    // place before.
    if (bOK)
        bOK =
            SetSignatureStep([&xGlobals] { return xGlobals.SetSignature(VLXMLMessageSignature::Global()); });
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  Setting the SSL/TLS certificate file...");
        const VLStringWCHAR sFile = xGlobals.GetCertificateFileSpec();
        // An empty path is the only thing that fails this step. The certificate file is not opened
        // here, so a wrong path or bad content shows up only where the file is used.
        bOK = !sFile.empty();
        m_xLogHandle.Log(
            OutcomeLevel(bOK),
            u"ML:  Completed setting the SSL/TLS certificate file, sFileSpec = \"%ls\", bOK = %u.", sFile,
            static_cast<std::uint32_t>(bOK));
    }
    if (bOK) bOK = NodeNameStep([&xGlobals](const VLStringWCHAR& s) { return xGlobals.SetServerName(s); });
    if (bOK) bOK = OSVersionStep([&xGlobals](const VLStringWCHAR& s) { return xGlobals.SetOSVersion(s); });
    if (bOK) {
        VLStringWCHAR sVersion;
        GetVersion(sVersion);
        bOK = FileVersionStep(GetProgramFileSpec(), sVersion, [&xGlobals](const VLStringWCHAR& s) {
            return xGlobals.SetEngineFileVersion(s);
        });
    }
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Completed getting Operational Data [Phase II], bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

// Sets up the directory context, waits for the directory to answer, then reads the forest root
// name and stores it as the tree name. The wait only gives the directory time to come up: the
// phase's result is decided afterwards by the forest root lookup and SetTreeName.
bool QVAppShell::GetOperationalDataPhaseIII() {
    QVGlobals& xGlobals = *m_pGlobals;
    m_xLogHandle.LogInformational(u"ML:  Getting Operational Data [Phase III]...");
    m_xDSContext = vl::ds::VLDSContext(vl::ds::ds_type_active_directory);
    // A context that cannot be created gets its own result code, so UseDefaultSecurityCtx is not
    // called on it. Either failure skips the whole block below and goes straight to RevertToSelf
    // and the closing line.
    VLResult r = m_xDSContext.CreateSecurityContext() ? m_xDSContext.UseDefaultSecurityCtx()
                                                      : vl::ds::VLR_NO_SECURITY_CONTEXT;
    bool bOK = IsSuccess(r);
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  Engine is getting its own FDN...");
        // The two wait settings are copied out under the lock, so the configuration is not locked
        // during the sleeps that follow. Both start at 0, which means one attempt and a wait of 0
        // ms.
        std::uint32_t nInterval = 0, nLimit = 0;
        {
            QVConfig& xConfig = xGlobals.GetConfig();
            CMTALock xLock(static_cast<CMultiThreadedAccess*>(&xConfig));
            if (xLock) {
                nInterval = xConfig.m_nWaitForDSReadyInterval;
                nLimit = xConfig.m_nWaitForDSReadyRetryLimit;
            }
        }
        VLStringWCHAR sFDN;
        std::uint32_t nAttempt = 0;
        for (;;) {
            if (!m_xDSContext.m_bValid || m_xDSContext.m_nType != vl::ds::ds_type_active_directory) {
                r = VLR_INVALID_PARAMETER;
            } else {
                // The join file names the computer object; reading it proves
                // that the directory answers.
                r = vl::ds::GetLocalSystemFDN(m_xDSContext, sFDN);
                if (IsSuccess(r)) {
                    vl::ds::VLDSObjectInfo xInfo;
                    r = vl::ds::GetObjectInfo(m_xDSContext, sFDN, xInfo, vl::ds::ds_object_info_field_fdn);
                }
            }
            if (IsSuccess(r)) break;
            // A failed attempt may have filled in the name before GetObjectInfo failed, so it is
            // cleared. The line after the loop then shows a name only if the directory confirmed
            // it.
            sFDN.clear();
            // Checked after each failed attempt and before the sleep, so a pending stop ends the
            // loop at once with its own result code and without another warning.
            if (m_nState.load() == VL_SHELL_STATE_STOP_PENDING) {
                r = VLR_TASK_INTERRUPTED;
                break;
            }
            ++nAttempt;
            m_xLogHandle.LogWarning(
                u"ML:  Engine failed to obtain its own FDN on attempt #%u [max # of attempts is %u], Result "
                u"= "
                u"%d.  Engine will sleep for %u ms and then retry...",
                nAttempt, nLimit, r, nInterval);
            // A stop releases the shell semaphore and ends the sleep early.
            m_xShellSemaphore.Wait(nInterval);
            // The limit is tested after the sleep, so each failed attempt is followed by a wait,
            // the last one included. A limit of 3 with an interval of 1000 ms gives three attempts
            // and up to about 3 seconds of sleep; a limit of 0 still gives one attempt and one
            // sleep.
            if (nAttempt >= nLimit) break;
        }
        m_xLogHandle.LogInformational(
            u"ML:  Engine completed determining its own FDN, Result = %d, bOK = %u, FDN = \"%ls\".", r, 1u,
            sFDN);

        VLStringWCHAR sForest;
        r = vl::ds_ad::GetForestRootDomainDNSName(m_xDSContext, sForest);
        bOK = IsSuccess(r);
        m_xLogHandle.Log(
            OutcomeLevel(bOK),
            u"ML:  Engine is finished preparing DS Context, Forest Root Domain DNS = \"%ls\", Result "
            u"= %d, bOK = %u.",
            sForest, r, static_cast<std::uint32_t>(bOK));
        if (bOK) bOK = xGlobals.SetTreeName(sForest);
    }
    // Reached on success and on failure alike, so the thread does not leave this method still
    // using the context taken on by UseDefaultSecurityCtx.
    m_xDSContext.RevertToSelf();
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Completed getting Operational Data [Phase III], bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

// Loads the configuration file, validates it, derives the data folders from it, creates them and
// then applies the log level switch. A failure skips the steps that depend on it, but the switch
// and the closing line are handled in any case.
bool QVAppShell::InitializeConfiguration() {
    QVGlobals& xGlobals = *m_pGlobals;
    QVConfig& xConfig = xGlobals.GetConfig();
    m_xLogHandle.LogInformational(u"ML:  Initializing the Configuration...");
    const VLStringWCHAR sFile = xGlobals.GetConfigFileSpec();
    bool bOK = true;
    // An empty path is turned into an error here, so the loader is not called without a file name.
    // LogConfigurationLoadFailure then receives the result together with the path.
    const VLResult r = sFile.empty() ? VLR_INVALID_PARAMETER : LoadXMLObjectFromFile(sFile, xConfig);
    if (!IsSuccess(r)) {
        LogConfigurationLoadFailure(r, sFile);
        bOK = false;
    }
    if (bOK && !xConfig.Validate()) {
        bOK = false;
        // Validation can leave several messages, and each gets a critical line of its own, so an
        // administrator can correct all the reported settings in one go.
        for (const VLStringWCHAR& sError : xConfig.GetMessages()) {
            VLStringWCHAR sLine;
            FormatWString(sLine, u"ML:  Configuration File Load Error - \"%ls\".", sError);
            m_xLogHandle.LogCriticalText(sLine);
        }
    }
    if (bOK) {
        // A web root from the configuration is kept. Only an empty one is filled in, as "www"
        // under the data path.
        if (xConfig.GetWebRoot().empty())
            xConfig.SetWebRoot(vl::fs::CombineFSObjSpec(xConfig.GetDataPath(), u"www"));
        using Getter = VLStringWCHAR (QVGlobals::*)();
        using Setter = bool (QVGlobals::*)(const VLStringWCHAR&);
        // The order of the rows matters. The base folder is a function that is called when its row
        // is reached, so the three rows based on GetReportsPath see the value the first row has
        // just stored. With a data path of /d, the first row sets /d/reports and the second
        // /d/reports/actions. Moved ahead of "reports", they would be built on the old value.
        const struct {
            const char16_t* pszWhat;
            std::function<VLStringWCHAR()> fnBase;
            const char16_t* pszName;
            Setter pfnSet;
            Getter pfnGet;
        } kFolders[] = {
            {u"reports", [&] { return xConfig.GetDataPath(); }, u"reports", &QVGlobals::SetReportsPath,
             &QVGlobals::GetReportsPath},
            {u"action reports", [&] { return xGlobals.GetReportsPath(); }, u"actions",
             &QVGlobals::SetActionsPath, &QVGlobals::GetActionsPath},
            {u"concheck reports", [&] { return xGlobals.GetReportsPath(); }, u"concheck",
             &QVGlobals::SetConCheckPath, &QVGlobals::GetConCheckPath},
            {u"rtconfig reports", [&] { return xGlobals.GetReportsPath(); }, u"rtconfig",
             &QVGlobals::SetRtConfigPath, &QVGlobals::GetRtConfigPath},
            {u"eventlog", [&] { return xConfig.GetLogPath(); }, u"eventlog", &QVGlobals::SetEventLogPath,
             &QVGlobals::GetEventLogPath},
            {u"translog", [&] { return xConfig.GetLogPath(); }, u"translog", &QVGlobals::SetTransLogPath,
             &QVGlobals::GetTransLogPath},
        };
        for (const auto& x : kFolders) {
            m_xLogHandle.LogInformational(u"ML:  Setting the %ls data path...", x.pszWhat);
            bOK = (xGlobals.*x.pfnSet)(vl::fs::CombineFSObjSpec(x.fnBase(), x.pszName));
            m_xLogHandle.Log(OutcomeLevel(bOK),
                             u"ML:  Completed setting the %ls data path, sPathSpec = \"%ls\", bOK = %u.",
                             x.pszWhat, (xGlobals.*x.pfnGet)(), static_cast<std::uint32_t>(bOK));
            if (!bOK) break;
        }
    }
    // Folders are created only after all the paths above have been set, since CreateDataFolders
    // works from the globals that hold them.
    if (bOK) {
        bOK = ValidateDataPathStep([&xGlobals] { return xGlobals.CreateDataFolders(); },
                                   [&xConfig] { return xConfig.GetDataPath(); });
    }
    // The switch is handled after the file has been loaded, so it overrides the level from the
    // file. A value outside 1 to 8 leaves the configured level as it is. This does not depend on
    // bOK, so the level also takes effect in a start-up that fails.
    if (auto it = m_xSwitches.find(u"--log-level"); it != m_xSwitches.end()) {
        const std::int32_t nLevel = LogLevelSwitchValue(it->second);
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(&xConfig));
        if (xLock && nLevel >= 1 && nLevel <= 8) xConfig.m_nLogLevel = static_cast<std::uint32_t>(nLevel);
    }
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Completed initializing the Configuration, bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

// The salt is the only state there is, so its result is also the result of the whole step and both
// closing lines report the same value.
bool QVAppShell::LoadState() {
    m_xLogHandle.LogInformational(u"ML:  Loading saved state information...");
    m_xLogHandle.LogInformational(u"ML:  Loading the Salt state information...");
    const bool bOK = m_pGlobals->LoadSaltState();
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Loaded the Salt state information, bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Completed loading state information, bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

// The counterpart of LoadState. It also runs when the start-up failed early; with no configuration
// loaded the salt cannot be saved, and the method then logs the failure and returns false.
bool QVAppShell::SaveState() {
    m_xLogHandle.LogInformational(u"ML:  Saving state information...");
    m_xLogHandle.LogInformational(u"ML:  Saving the Salt state information...");
    const bool bOK = m_pGlobals->SaveSaltState();
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Saved the Salt state information, bResult = %u.",
                     static_cast<std::uint32_t>(bOK));
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Completed saving state information, bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

bool QVAppShell::InitializeSubsystems() {
    // The flag is static, so the notes about absent subsystems appear once per process, even if
    // this method is called again or by another shell object.
    static bool bNoted = false;
    if (!bNoted) {
        bNoted = true;
        if (!m_pTaskMgr)
            m_xLogHandle.LogInformational(u"ML:  The Task Manager subsystem is not part of this build.");
        if (!m_pHTTPxServer)
            m_xLogHandle.LogInformational(u"ML:  The HTTPx Server subsystem is not part of this build.");
    }
    m_xLogHandle.LogInformational(u"ML:  Initializing the Task Manager subsystem...");
    // A subsystem whose pointer is null counts as initialized, so its absence does not fail the
    // start-up. If the Task Manager does fail, the HTTPx Server is not tried.
    bool bOK = !m_pTaskMgr || m_pTaskMgr->Initialize(*m_pGlobals);
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Completed initializing the Task Manager subsystem, bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  Initializing the HTTPx Server subsystem...");
        bOK = !m_pHTTPxServer || m_pHTTPxServer->Initialize(*m_pGlobals);
        m_xLogHandle.Log(OutcomeLevel(bOK),
                         u"ML:  Completed initializing the HTTPx Server subsystem, bOK = %u.",
                         static_cast<std::uint32_t>(bOK));
    }
    return bOK;
}

// Only subsystems that report themselves stopped are started, so a further call leaves running
// ones alone and brings back those that have stopped. One failed start does not keep the others
// from being tried; the combined result is false if either the Task Manager or the HTTPx Server
// failed.
bool QVAppShell::StartSubsystems() {
    bool bOK = true;
    if (m_pTaskMgr && m_pTaskMgr->IsStopped()) {
        m_xLogHandle.LogInformational(u"ML:  Starting the Task Manager subsystem...");
        const bool b = m_pTaskMgr->Start();
        m_xLogHandle.Log(OutcomeLevel(b),
                         u"ML:  Completed starting the Task Manager subsystem, bResult = %u.",
                         static_cast<std::uint32_t>(b));
        bOK = b && bOK;
    }
    if (m_pHTTPxServer && m_pHTTPxServer->IsStopped()) {
        m_xLogHandle.LogInformational(u"ML:  Starting the HTTPx Server subsystem...");
        const bool b = m_pHTTPxServer->Start();
        m_xLogHandle.Log(OutcomeLevel(b),
                         u"ML:  Completed starting the HTTPx Server subsystem, bResult = %u.",
                         static_cast<std::uint32_t>(b));
        bOK = b && bOK;
    }
    EventProcessing& xEvents = *m_pGlobals->GetEventProcessing();
    // The parser's start does not enter into bOK, so the returned value speaks only for the two
    // subsystems above.
    if (xEvents.IsIncomingEventParserStopped()) {
        m_xLogHandle.LogInformational(u"ML:  Starting Incoming Event Parser subsystem...");
        xEvents.Start();
    }
    return bOK;
}

// Shutdown has two parts: first the servers and the scheduler are told to stop, then a loop polls
// until all of them report that they are done. The loop has no time limit, so the method returns
// only after the last one has stopped, and its result is true.
bool QVAppShell::ShutdownSubsystems() {
    m_xLogHandle.LogInformational(u"ML:  Terminating the HTTPx Server subsystem...");
    if (m_pHTTPxServer) m_pHTTPxServer->Shutdown();
    m_xLogHandle.LogInformational(u"ML:  Terminating the Task Manager subsystem...");
    if (m_pTaskMgr) m_pTaskMgr->Shutdown();
    m_xLogHandle.LogInformational(u"ML:  Terminating the Scheduler subsystem...");
    m_pGlobals->GetScheduler()->Stop();
    vl::qv::SchemaAttributeCache& xSchemaCache = *m_pGlobals->GetSchemaAttributeCache();
    // The rebuild flag and worker count are cleared before the cache is saved. The loop below
    // clears them again in each pass, so a value set while work is still winding down does not
    // stay.
    xSchemaCache.SetRebuilding(false);
    xSchemaCache.SetWorkerCount(0);
    xSchemaCache.SaveToDatabase();
    // Counting starts at 1, so the first pass gives no warning and the first notice comes with
    // pass 600. When everything has already stopped, the loop ends in its first pass without
    // sleeping.
    for (std::uint32_t nPass = 1;; ++nPass) {
        const bool bNotice = nPass % kShutdownNoticePasses == 0;
        bool bDone = true;
        if (m_pHTTPxServer && !m_pHTTPxServer->IsStopped()) {
            bDone = false;
            if (bNotice)
                m_xLogHandle.LogWarning(u"ML:  Waiting for the HTTPx Server subsystem to shutdown...");
        }
        if (m_pTaskMgr && !m_pTaskMgr->IsStopped()) {
            bDone = false;
            if (bNotice)
                m_xLogHandle.LogWarning(u"ML:  Waiting for the Task Manager subsystem to shutdown...");
        }
        // Here the stop request is also the status query: it is repeated in each pass, and
        // anything but success means the event processor is still busy. AbortAll further down is
        // used in the same way.
        if (m_pGlobals->GetEventProcessing()->Shutdown() != VLR_SUCCESS) {
            bDone = false;
            if (bNotice)
                m_xLogHandle.LogWarning(u"ML:  Waiting for the Event Processor subsystem to shutdown...");
        }
        xSchemaCache.SetRebuilding(false);
        xSchemaCache.SetWorkerCount(0);
        m_pGlobals->GetEventProcessing()->StopBackfill();
        if (VLActionManager::Instance().AbortAll() != VLR_SUCCESS) {
            bDone = false;
            if (bNotice)
                m_xLogHandle.LogWarning(u"ML:  Waiting for the VLActionManager subsystem to shutdown...");
        }
        if (bDone) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kShutdownPollMs));
    }
    return true;
}

// Makes one logon attempt and reports the result; it does not retry by itself. A missing account
// name or salt is only a warning, because no logon could be tried, whereas a refused logon is
// logged as an error with its result code.
bool QVAppShell::AuthenticateProxyAccount() {
    QVGlobals& xGlobals = *m_pGlobals;
    if (!xGlobals.HasProxyAccount()) {
        m_xLogHandle.LogWarning(
            u"ML:  Unable to authenticate as the Proxy Account.  Either the Proxy Account name or the Salt "
            u"value "
            u"is missing.");
        return false;
    }
    const VLResult r = xGlobals.LogonProxyAccount();
    if (!IsSuccess(r)) {
        m_xLogHandle.LogError(u"ML:  Failed to authenticate as the Proxy Account, Result = %d.", r);
        return false;
    }
    m_xLogHandle.LogInformational(u"ML:  Successfully authenticated as the Proxy Account.");
    return true;
}

bool QVAppShell::DisableStorageInfoCache() {
    // No storage information cache is in use on this platform.
    return true;
}

// The globals and the shell's handle let go of the logger before it is stopped and released, so
// neither is left pointing at a released object. Setting the pointer to null lets a second call
// skip that part, while the synchronization log is released on each call.
bool QVAppShell::ReleaseLoggers(bool bImmediate) {
    m_pGlobals->ReleaseLogger();
    m_xLogHandle.Detach();
    if (m_pxLogger != nullptr) {
        m_pxLogger->ClearCurrent();
        m_pxLogger->Stop(bImmediate);
        m_pxLogger->Release();
        m_pxLogger = nullptr;
    }
    vl::qv::policy::ReleaseSyncOperationsLog();
    return true;
}

}  // namespace vl::qv::engine
