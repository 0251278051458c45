// The event monitor's start-up phases: the two logging phases and the logging
// shutdown, the two operational-data phases, the configuration and the saved
// state. Each phase logs its start and an end line with its outcome.
#include <algorithm>

#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_names.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ext/vl_text_ext.h"
#include "common/fs/vl_fs_path.h"
#include "common/platform/vl_os_info.h"
#include "common/runtime/vl_logger.h"
#include "eventmonitor/program/ev_app_shell.h"
#include "eventmonitor/program/ev_startup_paths.h"

namespace vl::qv::event_monitor {

namespace {

// ConfigFileSpec() joins this name to the configuration folder, so loading and saving address the
// same file.
constexpr const char16_t* kConfigFileName = u"qvevent.cfg";

}  // namespace

// Both logging phases take their application name from here, so the program file and the instance
// name identify the same application in each of them.
VLStringWCHAR EventAppShell::ApplicationName() {
    return VLServiceShell::ApplicationName(GetProgramFileSpec(), m_xAppData.GetInstanceName());
}

// An empty result means that no configuration folder is set. LoadConfiguration() and
// SaveConfiguration() test for it and report VLR_INVALID_PARAMETER instead of trying a bare file
// name.
VLStringWCHAR EventAppShell::ConfigFileSpec() {
    const VLStringWCHAR sFolder = m_xAppData.GetConfigPathSpec();
    return sFolder.empty() ? VLStringWCHAR() : fs::CombineFSObjSpec(sFolder, kConfigFileName);
}

// Each attach call stands to the left of "&& bOK", so the remaining handles are still attached
// after one has failed, while the result stays false. With the order reversed, the first failure
// would leave the later handles without a logger. The monitor and the processor are used without a
// null test, so both objects must exist before this runs.
bool EventAppShell::AttachHandles() {
    bool bOK = m_xLogHandle.AttachLogger(m_pxLogger);
    bOK = m_xEventHeartbeat.AttachLogger(m_pxLogger) && bOK;
    bOK = m_pxEventMonitor->AttachLogger(m_pxLogger) && bOK;
    bOK = m_pxEventProcessor->AttachLogger(m_pxLogger) && bOK;
    bOK = m_xEventSender.AttachLogger(m_pxLogger) && bOK;
    {
        CMTALock xLock(&m_xAppData);
        // Here the lock is tested first: without it the globals' handle is left alone and the
        // result becomes false.
        bOK = xLock && m_xAppData.m_xLogHandle.AttachLogger(m_pxLogger) && bOK;
    }
    // The library-wide "FSTools" and "DSTools" handles (categories the logger
    // knows of itself) attach to the current logger.
    bOK = m_pxLogger->MakeCurrent() && bOK;
    return bOK;
}

// The shell's StartLoggingPhaseI() receives the category table and two callbacks, one to attach
// the handles and one to take them off again. The release callback is the ordinary
// ShutdownLogging(), which passes false on to the logger's Stop().
bool EventAppShell::ConfigureLoggingPhaseI() {
    // Static storage lets the table outlive this call, so a view of it does not dangle. The
    // watchdog's entry comes from shared constants, while the other numbers and names are fixed
    // here.
    static constexpr VLShellLogCategory kCategories[] = {{kWatchdogLogCategory, kWatchdogLogName},
                                                         {2, u"Event Heartbeat"},
                                                         {3, u"Event Monitor"},
                                                         {4, u"Event Processor"},
                                                         {5, u"Event Sender"},
                                                         {6, u"Event Globals"}};
    return StartLoggingPhaseI({.sAppName = ApplicationName(),
                               .xCategories = kCategories,
                               .nDebugPortLevel = VL_LOG_LEVEL_CRITICAL,
                               .fnAttach = [this] { return AttachHandles(); },
                               .fnRelease = [this] { ShutdownLogging(false); }});
}

// The log file settings are taken from the configuration object, so values from the configuration
// file count here only when LoadConfiguration() has run before.
bool EventAppShell::ConfigureLoggingPhaseII() {
    return VLServiceShell::ConfigureLoggingPhaseII(ReadLogFileSettings(m_xAppData.m_xConfig),
                                                   ApplicationName(), GetProgramFileSpec());
}

// The handles are detached before the logger is stopped and released, so that none of them goes on
// using an object that has been given up. The monitor and the processor are tested for null, so
// this also works when they have not been created.
bool EventAppShell::ShutdownLogging(bool bWait) {
    m_xLogHandle.Detach();
    m_xEventHeartbeat.DetachLogger();
    if (m_pxEventMonitor) m_pxEventMonitor->DetachLogger();
    if (m_pxEventProcessor) m_pxEventProcessor->DetachLogger();
    m_xEventSender.DetachLogger();
    {
        CMTALock xLock(&m_xAppData);
        if (xLock) m_xAppData.m_xLogHandle.Detach();
    }
    if (m_pxLogger != nullptr) {
        // Detaches the library handles that attached to it as the current logger.
        m_pxLogger->ClearCurrent();
        m_pxLogger->Stop(bWait);
        m_pxLogger->Release();
        // With the pointer cleared, a second call skips the whole block and does not stop or
        // release the logger twice.
        m_pxLogger = nullptr;
    }
    return true;
}

// The work is done by the shell's method of the same name. This one supplies what is particular to
// the event monitor: the instance, the program file, the lookup of the configuration folder and
// the two setters that store the resulting paths in the globals.
bool EventAppShell::GetOperationalDataPhaseI() {
    const VLStringWCHAR sInstance = m_xAppData.GetInstanceName();
    // Only the presence of the switch counts; a value given with it is not looked at.
    const bool bCreate = m_mapSwitches.count(u"--create-dirs") != 0;
    VLOperationalDataI x;
    x.sInstance = sInstance;
    x.sProgramFileSpec = GetProgramFileSpec();
    // The callback captures sInstance and bCreate by reference. Both are locals of this method, so
    // the callback must not be kept beyond the shell call below.
    x.fnConfigFolder = [&](VLStringWCHAR& sFolder) {
        return GetEventConfigFolder(sInstance, bCreate, sFolder);
    };
    x.fnSetConfigPath = [this](const VLStringWCHAR& s) { return m_xAppData.SetConfigPathSpec(s); };
    x.fnSetProgramPath = [this](const VLStringWCHAR& s) { return m_xAppData.SetProgramPathSpec(s); };
    return VLServiceShell::GetOperationalDataPhaseI(x, m_mapSwitches);
}

// The steps form a chain on bOK: the first failure turns it false, the later blocks are skipped,
// and the end line still reports the outcome. The order carries dependencies. The DS context must
// be prepared before the FDN lookup, and the domain and the GUID are both derived from that FDN.
// The security settings and the retry limits are read from the configuration, which therefore has
// to be loaded earlier.
bool EventAppShell::GetOperationalDataPhaseII() {
    EventGlobals& g = m_xAppData;
    m_xLogHandle.LogInformational(u"ML:  Getting Operational Data [Phase II]...");
    bool bOK = true;
    // The deployment's own signature identity and keys replace the built-in
    // ones before the signature is copied.
    if (const VLResult r = g.m_xConfig.ApplySecuritySettings(m_xLogHandle); r != VLR_SUCCESS) {
        m_xLogHandle.LogCritical(u"ML:  Failed to apply the Config/Security settings, Result = %d.", r);
        bOK = false;
    }
    if (bOK) bOK = SetSignatureStep([&g] { return g.SetSignature(VLXMLMessageSignature::Global()); });
    // Stores one identity text under the globals lock.
    const auto store = [&g](VLStringWCHAR EventGlobals::*pMember, const VLStringWCHAR& sValue) {
        // The pointer to member lets this one lambda fill six different text members. If the lock
        // is not obtained, the member keeps its old value and the false result fails the step that
        // called it.
        CMTALock xLock(&g);
        if (!xLock) return false;
        g.*pMember = sValue;
        return true;
    };
    if (bOK)
        bOK = NodeNameStep([&](const VLStringWCHAR& s) { return store(&EventGlobals::m_sNetBIOSName, s); });
    if (bOK) {
        CMTALock xLock(&g);
        // Without the lock the platform is not set, and the phase fails instead of going on
        // without it.
        bOK = static_cast<bool>(xLock);
        if (bOK) g.m_nServerPlatform = 2;
    }
    if (bOK)
        bOK = OSVersionStep([&](const VLStringWCHAR& s) { return store(&EventGlobals::m_sOSVersion, s); });
    if (bOK) {
        bOK = FileVersionStep(GetProgramFileSpec(), kEventMonitorVersion, [&](const VLStringWCHAR& s) {
            return store(&EventGlobals::m_sFileVersion, s);
        });
    }
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  Event Monitor is preparing DS Context...");
        // This value stands when Lock() fails, so the log line shows a synchronisation failure and
        // not a result of UseDefaultSecurityCtx().
        VLResult r = VLR_SYNC_FAILURE;
        if (m_xShellDSContext.Lock()) {
            r = m_xShellDSContext.UseDefaultSecurityCtx();
            m_xShellDSContext.Unlock();
        }
        bOK = IsSuccess(r);
        m_xLogHandle.Log(OutcomeLevel(bOK),
                         u"ML:  Event Monitor is preparing DS Context, Result = %d, bOK = %u.", r,
                         static_cast<std::uint32_t>(bOK));
    }
    // Declared outside the block that fills it, because the domain and GUID steps further down
    // start from the same FDN.
    VLStringWCHAR sFDN;
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  Event Monitor is getting its own FDN...");
        const auto limits = [&g](std::uint32_t& nLimit, std::uint32_t& nInterval) {
            // The values are read under the configuration's own lock. If it is not obtained, both
            // become 0, which allows a single attempt at the start and ends the loop when it
            // happens between retries.
            CMTALock xLock(&g.m_xConfig);
            nLimit = xLock ? g.m_xConfig.m_nWaitForDSReadyRetryLimit : 0;
            nInterval = xLock ? g.m_xConfig.m_nWaitForDSReadyInterval : 0;
        };
        VLResult r = VLR_INVALID_PARAMETER;
        std::uint32_t nLimit = 0, nInterval = 0;
        limits(nLimit, nInterval);
        // The limit counts retries, not attempts. With a limit of 3 the lookup runs at most four
        // times, for nAttempt 0 to 3, with three waits between; with 0 it runs once. The counter
        // is raised in the body, and the loop's step expression reads the limits again, so a
        // configuration change during the wait applies to the next round.
        for (std::uint32_t nAttempt = 0; nAttempt <= nLimit; limits(nLimit, nInterval)) {
            // A context that is not valid, or not of the Active Directory type, counts as a failed
            // attempt and is tested again after the wait.
            if (!m_xShellDSContext.m_bValid || m_xShellDSContext.m_nType != ds::ds_type_active_directory) {
                r = VLR_INVALID_PARAMETER;
            } else {
                // The join file names the computer object; reading it proves
                // that the directory answers.
                r = ds::GetLocalSystemFDN(m_xShellDSContext, sFDN);
                if (IsSuccess(r)) {
                    ds::VLDSObjectInfo xInfo;
                    r = ds::GetObjectInfo(m_xShellDSContext, sFDN, xInfo, ds::ds_object_info_field_fdn);
                }
            }
            if (IsSuccess(r)) break;
            m_xLogHandle.LogWarning(
                u"ML:  Called GetLocalSystemFDN(), Result = %d.  Will retry this operation after a short "
                u"wait.",
                r);
            // The last attempt is not followed by a wait; a stop request
            // ends the wait early.
            if (++nAttempt > nLimit) break;
            // Looked at before each wait, so a service that is being stopped does not begin
            // another one. The failed result stays in r, and the phase ends as failed.
            if (m_nState.load() == VL_SHELL_STATE_STOP_PENDING) break;
            m_xShellSemaphore.Wait(nInterval);
        }
        // Both the lookup and the storing must succeed. The log line can therefore show a
        // successful Result together with bOK = 0, which means that the globals lock was not
        // obtained.
        bOK = IsSuccess(r) && store(&EventGlobals::m_sServerFDN, sFDN);
        m_xLogHandle.Log(
            OutcomeLevel(bOK),
            u"ML:  Event Monitor completed determining its own FDN, Result = %d, bOK = %u, FDN = "
            u"\"%ls\".",
            r, static_cast<std::uint32_t>(bOK), sFDN);
    }
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  Event Monitor is getting its own Domain FDN...");
        VLStringWCHAR sDomain;
        const VLResult r = ds_ad::GetDomainFDNFromFDN(sDomain, sFDN);
        bOK = IsSuccess(r) && store(&EventGlobals::m_sDomainFDN, sDomain);
        m_xLogHandle.Log(
            OutcomeLevel(bOK),
            u"ML:  Event Monitor completed determining its own Domain FDN, Result = %d, bOK = %u, "
            u"FDN = \"%ls\".",
            r, static_cast<std::uint32_t>(bOK), sDomain);
    }
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  Event Monitor is getting its own GUID...");
        VLStringWCHAR sGUID;
        const VLResult r = ds_ad::ConvertFDNNameFormat(sFDN, ds::ds_name_format_guid, sGUID);
        bOK = IsSuccess(r) && store(&EventGlobals::m_sServerGUID, sGUID);
        m_xLogHandle.Log(
            OutcomeLevel(bOK),
            u"ML:  Event Monitor completed determining its own GUID, Result = %d, bOK = %u, GUID = "
            u"\"%ls\".",
            r, static_cast<std::uint32_t>(bOK), sGUID);
    }
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  Testing completeness of operational & configuration data...");
        // The server GUID alone decides this step. The list of incomplete data does not influence
        // the outcome and only explains it in the log.
        bOK = !g.GetServerGUID().empty();
        if (!bOK) {
            std::vector<VLStringWCHAR> xMissing;
            {
                // The list is copied under the lock and logged after the lock is released, so the
                // globals are not held while the messages are written.
                CMTALock xLock(&g);
                if (xLock) xMissing = g.m_lstIncompleteData;
            }
            for (const VLStringWCHAR& s : xMissing)
                m_xLogHandle.LogCritical(u"ML:  Incomplete operational & configuration data: \"%ls\".", s);
        }
        m_xLogHandle.Log(
            OutcomeLevel(bOK),
            u"ML:  Completed testing completeness of operational & configuration data, bOK = %u.",
            static_cast<std::uint32_t>(bOK));
    }
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Completed getting Operational Data [Phase II], bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

// There are three ways to fail: the file cannot be loaded, its content is loaded but not valid, or
// the data paths do not pass their check. Each is handled in its own branch, and all of them reach
// the common end line.
bool EventAppShell::LoadConfiguration() {
    m_xLogHandle.LogInformational(u"ML:  Loading the Configuration...");
    EventConfig& xConfig = m_xAppData.m_xConfig;
    const VLStringWCHAR sFile = ConfigFileSpec();
    bool bOK = true;
    // An empty path means an unknown configuration folder, and the load is then not attempted.
    const VLResult r = sFile.empty() ? VLR_INVALID_PARAMETER : LoadXMLObjectFromFile(sFile, xConfig);
    if (r != VLR_SUCCESS) {
        bOK = false;
        LogConfigurationLoadFailure(r, sFile);
    } else if (xConfig.IsValid()) {
        // Reached only with a loaded and valid configuration, since the data path to be checked is
        // taken from it.
        bOK = ValidateDataPathStep([this] { return m_xAppData.ValidateDataPaths(); },
                                   [&xConfig] { return xConfig.GetDataPath(); });
    } else {
        bOK = false;
        // The file was read but its content was rejected. Each load error gets a critical line of
        // its own, so that one start shows them together.
        for (const VLStringWCHAR& s : xConfig.GetLoadErrors())
            m_xLogHandle.LogCritical(u"%ls - %ls", VLStringWCHAR(u"ML:  Configuration File Load Errors"), s);
    }
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Completed loading the Configuration, bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

// Besides any direct use, the watchdog calls this at the end of a running pass when the
// configuration reports a change.
bool EventAppShell::SaveConfiguration() {
    m_xLogHandle.LogInformational(u"ML:  Saving the Configuration...");
    EventConfig& xConfig = m_xAppData.m_xConfig;
    const VLStringWCHAR sFile = ConfigFileSpec();
    const VLResult r = sFile.empty() ? VLR_INVALID_PARAMETER : SaveXMLObjectToFile(sFile, xConfig);
    const bool bOK = IsSuccess(r);
    if (bOK) {
        // The mark is cleared only after a successful save. After a failure it stays set, and the
        // watchdog's next running pass tries to save again.
        xConfig.SetChanged(false);
    } else {
        m_xLogHandle.LogCritical(u"ML:  Failed to save configuration file \"%ls\"; Result = %d.", sFile, r);
    }
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Completed saving the Configuration, bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

// The first failure skips the remaining steps, with one exception: a replica that cannot be loaded
// is replaced. The replica comes after the change-notify queue because its replacement also purges
// that queue, which has to be loaded by then; in the other order, outdated entries would be read
// back in from the cache.
bool EventAppShell::LoadState() {
    EventGlobals& g = m_xAppData;
    m_xLogHandle.LogInformational(u"ML:  Loading saved state information...");
    bool bOK = true;
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  Loading the Change Notify Queue from cache...");
        bOK = g.LoadChangeNotifyQFromCache();
        m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Loaded the Change Notify Queue from cache, bOK = %u.",
                         static_cast<std::uint32_t>(bOK));
    }
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  Loading the Event Record Queue from cache...");
        bOK = g.LoadEventRecordQFromCache();
        m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Loaded the Event Record Queue from cache, bOK = %u.",
                         static_cast<std::uint32_t>(bOK));
    }
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  Loading the Dir Sync state information...");
        bOK = g.LoadDirSyncState();
        // Serves the log line only; a first run does not change the course of the loading.
        const bool b1stRun = g.IsDirSyncFirstRun();
        m_xLogHandle.Log(OutcomeLevel(bOK),
                         u"ML:  Loaded the Dir Sync state information, bOK = %u, b1stRun = %u.",
                         static_cast<std::uint32_t>(bOK), static_cast<std::uint32_t>(b1stRun));
    }
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  Loading the Salt state information...");
        bOK = g.LoadSaltState();
        m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Loaded the Salt state information, bOK = %u.",
                         static_cast<std::uint32_t>(bOK));
    }
    if (bOK) {
        m_xLogHandle.LogInformational(u"ML:  Loading & validating the Partial Replica data...");
        if (!g.LoadReplicaData()) {
            // The change-notify entries describe changes against the replica
            // that is gone: they go with it.
            m_xLogHandle.LogWarning(
                u"ML:  Determined that the Partial Replica data is damaged or missing.  A new Partial "
                u"Replica "
                u"will be created, initialized and marked as needing to be rebuilt.");
            // The result of the deletion is logged but does not enter bOK. Whether the start can
            // go on is decided by InitializeReplicaStructure() below, so a failed deletion alone
            // does not end it.
            const bool bDeleted = g.DeleteReplicaStructure();
            m_xLogHandle.Log(bDeleted ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_WARNING,
                             u"ML:  Called m_xAppData.DeleteReplicaStructure(), bResult = %u.",
                             static_cast<std::uint32_t>(bDeleted));
            // From here bOK stands for the new structure: if it is created and the queue is
            // purged, the step counts as successful although the load itself failed.
            bOK = g.InitializeReplicaStructure();
            m_xLogHandle.Log(OutcomeLevel(bOK),
                             u"ML:  Called m_xAppData.InitializeReplicaStructure(), bResult = %u.",
                             static_cast<std::uint32_t>(bOK));
            if (bOK) {
                bOK = g.PurgeChangeNotifyQAndCache();
                m_xLogHandle.Log(OutcomeLevel(bOK),
                                 u"ML:  Called m_xAppData.PurgeChangeNotifyQAndCache(), bResult = %u.",
                                 static_cast<std::uint32_t>(bOK));
            }
        }
        m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Loaded the Partial Replica data, bOK = %u.",
                         static_cast<std::uint32_t>(bOK));
    }
    if (bOK) {
        // Checks a loaded replica and a newly created one alike.
        bOK = g.ValidateReplicaStructure();
        m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Validated the Partial Replica data, bOK = %u.",
                         static_cast<std::uint32_t>(bOK));
    }
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Completed loading saved state information, bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

// In contrast to LoadState(), a failed step does not keep the later ones from running, so trouble
// with one cache does not cost the other state its save.
bool EventAppShell::SaveState() {
    EventGlobals& g = m_xAppData;
    m_xLogHandle.LogInformational(u"ML:  Saving state information...");
    // The table gives each save the same treatment in the loop below. An end text must hold
    // exactly one %u, because the loop passes the result as the only argument.
    const struct {
        const char16_t* pszStart;
        const char16_t* pszEnd;
        std::function<bool()> fnSave;
    } kSteps[] = {
        {u"ML:  Saving the Event Record Queue to cache...",
         u"ML:  Saved the Event Record Queue to cache, bResult = %u.",
         [&g] { return g.SaveEventRecordQToCache(); }},
        {u"ML:  Saving the Change Notify Queue to cache...",
         u"ML:  Saved the Change Notify Queue to cache, bResult = %u.",
         [&g] { return g.SaveChangeNotifyQToCache(true); }},
        {u"ML:  Saving the Dir Sync state information...",
         u"ML:  Saved the Dir Sync state information, bResult = %u.", [&g] { return g.SaveDirSyncState(); }},
        {u"ML:  Saving the Salt state information...",
         u"ML:  Saved the Salt state information, bResult = %u.", [&g] { return g.SaveSaltState(); }},
        {u"ML:  Saving the Partial Replica data...", u"ML:  Saved the Partial Replica data, bResult = %u.",
         [&g] { return g.SaveReplicaData(); }},
    };
    bool bOK = true;
    for (const auto& x : kSteps) {
        m_xLogHandle.LogInformational(x.pszStart);
        const bool bResult = x.fnSave();
        m_xLogHandle.Log(OutcomeLevel(bResult), x.pszEnd, static_cast<std::uint32_t>(bResult));
        // The save has already run when its result is combined here, so the short circuit skips
        // nothing. With the results 1, 0, 1, 1, 1 all five saves are made and the method returns
        // false.
        bOK = bOK && bResult;
    }
    m_xLogHandle.Log(OutcomeLevel(bOK), u"ML:  Completed saving state information, bOK = %u.",
                     static_cast<std::uint32_t>(bOK));
    return bOK;
}

}  // namespace vl::qv::event_monitor
