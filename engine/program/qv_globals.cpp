/*
 * Holds the state the engine's threads share: paths, names, mode flags, the logger, the proxy
 * account's salt and logon, and the caches. Accessors take the object's lock for a short copy or
 * store, and a lock that is not obtained shows as an empty value, false or an error code. Methods
 * call each other with that lock held, so it has to be re-entrant. The proxy account's password is
 * derived from a salt: a change writes the new salt to a pending file, then alters the directory,
 * then saves the salt, and the logon code settles whatever an interruption left behind.
 */
#include "engine/program/qv_globals.h"

#include <map>

#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_modify.h"
#include "common/ds/vl_ds_names.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_schema.h"
#include "common/ds/vl_ds_topology.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_os_sid.h"
#include "common/fs/vl_os_token.h"
#include "common/core/vl_time.h"
#include "common/core/vl_xml_persistence.h"
#include "common/runtime/vl_logger.h"
#include "engine/core/db/qv_databases.h"
#include "engine/core/sql/sql_connection.h"

namespace vl::qv::engine {

namespace {

// Length of one wait in WaitForPolicyCacheRebuild. The caller's stop function is asked between
// waits, so a stop can take about a second to be noticed.
constexpr std::uint32_t kPolicyCacheWaitMs = 1000;
// Tested as a bit, not as a whole value: flags of 0x10200 still pass, since 0x10200 & 0x200 is
// 0x200.
constexpr std::uint32_t kNormalAccount = 0x200;
constexpr std::int32_t kUniversalSecurityGroup = 17;
// Fields the validation reads: FDN, sAMAccountName, class and, for the proxy
// account, sAMAccountType and userAccountControl; for a group its groupType.
constexpr std::uint32_t kUserFields =
    vl::ds::ds_object_info_field_fdn | vl::ds::ds_object_info_field_sam_account_name |
    vl::ds::ds_object_info_field_object_class | vl::ds::ds_object_info_field_sam_account_type |
    vl::ds::ds_object_info_field_user_account_control;
constexpr std::uint32_t kGroupFields =
    vl::ds::ds_object_info_field_fdn | vl::ds::ds_object_info_field_sam_account_name |
    vl::ds::ds_object_info_field_object_class | vl::ds::ds_object_info_field_group_type;

// The derivation the directory layer uses for derived logons: form 0 is the
// unprefixed password.
VLResult DerivePassword(const VLStringWCHAR& sInput, std::uint32_t nForm, VLStringWCHAR& sOut) {
    // GenerateNewSaltAndProxyPassword passes false here as well, which is form 0. The two must
    // agree, or the password set in the directory would differ from the one derived at logon.
    return GeneratePasswordFromSalt(sOut, sInput, nForm != 0);
}

// The result is dropped on purpose of the callers' flow: a pending salt file that stays behind is
// met again by the next LogonProxyAccount, which removes or adopts it.
void RemoveFileQuietly(const VLStringWCHAR& sFileSpec) {
    if (!sFileSpec.empty()) vl::fs::RemoveFile(vl::fs::g_xDefaultFSContext, sFileSpec, 1);
}

vl::ds_ad::VLADsPath PathOf(const VLStringWCHAR& sDN) {
    vl::ds_ad::VLADsPath xPath;
    xPath.Parse(u"", u"", u"", sDN);
    return xPath;
}

}  // namespace

QVGlobals::QVGlobals() {
    m_xProxyContext.CreateSecurityContext();
    // The directory layer keeps a pointer to a free function that uses nothing of this object, so
    // the registration does not depend on the object's lifetime.
    vl::ds::SetPasswordDeriver(&DerivePassword);
    m_bConstructed = true;
}

// The cache's workers and the authenticated users' worker are told to stop before the logger
// reference is given up.
QVGlobals::~QVGlobals() {
    m_xSchemaCache.SetRebuilding(false);
    m_xSchemaCache.SetWorkerCount(0);
    if (!m_xAuthenticatedUsers.IsWorkerStopped()) m_xAuthenticatedUsers.Stop();
    ReleaseLogger();
}

// An empty result means either that no path was set or that the lock failed. The methods that
// build file names from it treat both as having no file.
VLStringWCHAR QVGlobals::GetConfigPath() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock ? m_sConfigPath : VLStringWCHAR();
}

bool QVGlobals::SetConfigPath(const VLStringWCHAR& sPath) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    m_sConfigPath = sPath;
    return true;
}

// The member pointer lets the plain text getters share one locked read. The copy is made while the
// lock is held, so a caller never sees a string that another thread is replacing.
VLStringWCHAR QVGlobals::GetText(const VLStringWCHAR QVGlobals::*pMember) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock ? this->*pMember : VLStringWCHAR();
}

// False means only that the lock was not obtained; the value itself is not checked, and an empty
// one is stored like any other.
bool QVGlobals::SetText(VLStringWCHAR QVGlobals::*pMember, const VLStringWCHAR& sValue) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    this->*pMember = sValue;
    return true;
}

bool QVGlobals::SetPath(VLStringWCHAR QVGlobals::*pMember, const VLStringWCHAR& sPath) {
    // An empty path bypasses the conversion and is stored as it is, because an empty string is how
    // the rest of the code recognises a path that is not set. The conversion runs before SetText
    // takes the lock.
    return SetText(pMember, sPath.empty() ? sPath : vl::fs::ConvertFSObjSpec(sPath, false, false, false));
}

bool QVGlobals::SetProgramPath(const VLStringWCHAR& sPath) {
    return SetPath(&QVGlobals::m_sProgramPath, sPath);
}
VLStringWCHAR QVGlobals::GetProgramPath() {
    return GetText(&QVGlobals::m_sProgramPath);
}

VLStringWCHAR QVGlobals::GetCertificateFileSpec() {
    const VLStringWCHAR sFolder = GetConfigPath();
    // Without a configuration folder the answer is empty; combining with an empty folder could
    // otherwise yield a bare file name.
    return sFolder.empty() ? VLStringWCHAR() : vl::fs::CombineFSObjSpec(sFolder, u"server.pem");
}

VLStringWCHAR QVGlobals::GetReportsPath() {
    return GetText(&QVGlobals::m_sReportsPath);
}
bool QVGlobals::SetReportsPath(const VLStringWCHAR& sPath) {
    return SetPath(&QVGlobals::m_sReportsPath, sPath);
}
VLStringWCHAR QVGlobals::GetActionsPath() {
    return GetText(&QVGlobals::m_sActionsPath);
}
bool QVGlobals::SetActionsPath(const VLStringWCHAR& sPath) {
    return SetPath(&QVGlobals::m_sActionsPath, sPath);
}
VLStringWCHAR QVGlobals::GetConCheckPath() {
    return GetText(&QVGlobals::m_sConCheckPath);
}
bool QVGlobals::SetConCheckPath(const VLStringWCHAR& sPath) {
    return SetPath(&QVGlobals::m_sConCheckPath, sPath);
}
VLStringWCHAR QVGlobals::GetRtConfigPath() {
    return GetText(&QVGlobals::m_sRtConfigPath);
}
bool QVGlobals::SetRtConfigPath(const VLStringWCHAR& sPath) {
    return SetPath(&QVGlobals::m_sRtConfigPath, sPath);
}
VLStringWCHAR QVGlobals::GetEventLogPath() {
    return GetText(&QVGlobals::m_sEventLogPath);
}
bool QVGlobals::SetEventLogPath(const VLStringWCHAR& sPath) {
    return SetPath(&QVGlobals::m_sEventLogPath, sPath);
}
VLStringWCHAR QVGlobals::GetTransLogPath() {
    return GetText(&QVGlobals::m_sTransLogPath);
}
bool QVGlobals::SetTransLogPath(const VLStringWCHAR& sPath) {
    return SetPath(&QVGlobals::m_sTransLogPath, sPath);
}

// Unlike the paths above, this one belongs to the configuration object and has no copy among the
// globals' own members.
VLStringWCHAR QVGlobals::GetLogPath() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock ? m_xConfig.GetLogPath() : VLStringWCHAR();
}

namespace {

// An existing directory, or one made now with its missing parents.
bool EnsureFolderExists(const VLStringWCHAR& sSpec) {
    // A path that was never set counts as a failure, so CreateDataFolders reports it instead of
    // skipping it.
    if (sSpec.empty()) return false;
    if (vl::fs::DirExists(sSpec)) return true;
    // The result of CreateDir is not used. The second DirExists decides, which also accepts a
    // folder that someone else created between the two calls.
    vl::fs::CreateDir(vl::fs::g_xDefaultFSContext, sSpec, true);
    return vl::fs::DirExists(sSpec);
}

}  // namespace

// The data folder comes first because the state folder lies below it. The loop ends at the first
// failure, so later folders in the list are then not tried. In the return, the state folder is the
// left operand of &&: with bOK first, a failure in the loop would skip creating it.
bool QVGlobals::CreateDataFolders() {
    const VLStringWCHAR xFolders[] = {m_xConfig.GetDataPath(), GetReportsPath(),  GetActionsPath(),
                                      GetConCheckPath(),       GetRtConfigPath(), m_xConfig.GetLogPath(),
                                      GetEventLogPath(),       GetTransLogPath()};
    bool bOK = true;
    for (const VLStringWCHAR& sFolder : xFolders) {
        if (!EnsureFolderExists(sFolder)) {
            bOK = false;
            break;
        }
    }
    // The state folder holds salt.dat: it is wanted even when another failed.
    return EnsureFolderExists(GetStatePath()) && bOK;
}

VLStringWCHAR QVGlobals::GetServerName() {
    return GetText(&QVGlobals::m_sServerName);
}
bool QVGlobals::SetServerName(const VLStringWCHAR& sName) {
    return SetText(&QVGlobals::m_sServerName, sName);
}
VLStringWCHAR QVGlobals::GetEngineFileVersion() {
    return GetText(&QVGlobals::m_sEngineFileVersion);
}
bool QVGlobals::SetEngineFileVersion(const VLStringWCHAR& sVersion) {
    return SetText(&QVGlobals::m_sEngineFileVersion, sVersion);
}

// The stamp is the time at which this source file was compiled, so a build that does not recompile
// it keeps the older stamp.
VLStringWCHAR QVGlobals::GetEngineVersion() {
    // __DATE__ is "Mmm dd yyyy" with a blank before a day below 10, as shown.
    return GetEngineFileVersion() + u"   " + UTF8ToWString(__DATE__) + u" " + UTF8ToWString(__TIME__);
}

VLStringWCHAR QVGlobals::GetOSVersion() {
    return GetText(&QVGlobals::m_sOSVersion);
}
bool QVGlobals::SetOSVersion(const VLStringWCHAR& sVersion) {
    return SetText(&QVGlobals::m_sOSVersion, sVersion);
}
VLStringWCHAR QVGlobals::GetTreeName() {
    return GetText(&QVGlobals::m_sTreeName);
}
bool QVGlobals::SetTreeName(const VLStringWCHAR& sName) {
    return SetText(&QVGlobals::m_sTreeName, sName);
}
VLStringWCHAR QVGlobals::GetLoadTime() {
    return GetText(&QVGlobals::m_sLoadTime);
}

bool QVGlobals::SetLoadTime() {
    return SetText(&QVGlobals::m_sLoadTime,
                   FormatTimeUTC(static_cast<std::int64_t>(std::time(nullptr)), u"%Y-%m-%d  %H:%M:%S"));
}

// 0 stands for a failed lock, so a caller computing an uptime has to rule it out first.
std::int64_t QVGlobals::GetStartTime() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock ? m_nStartTime : 0;
}

bool QVGlobals::SetStartTime() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    m_nStartTime = static_cast<std::int64_t>(std::time(nullptr));
    return true;
}

// The copy is made with CopyTo under the lock. A failed lock gives back a default signature, which
// the caller cannot tell from one that was never set.
VLXMLMessageSignature QVGlobals::GetSignature() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    VLXMLMessageSignature xCopy;
    if (xLock) m_xSignature.CopyTo(xCopy);
    return xCopy;
}

bool QVGlobals::SetSignature(const VLXMLMessageSignature& xSignature) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock && xSignature.CopyTo(m_xSignature);
}

// A failed lock reads as normal operation, not as Setup Mode.
bool QVGlobals::IsSetupMode() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock && m_bSetupMode;
}

bool QVGlobals::SetSetupMode(bool bOn) {
    // Two switches that interleaved could leave processing running in Setup
    // Mode: each runs whole, one after the other.
    std::lock_guard<std::mutex> xSwitch(m_xSetupModeLock);
    {
        // The object lock covers the flag alone. The steps below can wait for whole cache
        // rebuilds, and holding it across them would stall every getter; m_xSetupModeLock is what
        // keeps two switches apart.
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        if (xLock) m_bSetupMode = bOn;
    }
    if (bOn) {
        // New events are refused before the processor is shut down, so nothing is accepted while
        // it winds down. The backfill and the scheduler, which work on their own, are stopped
        // after it.
        m_xEventProcessor.SetAccepting(u"Setup Mode", false);
        m_xEventProcessor.Shutdown();
        m_xEventProcessor.StopBackfill();
        m_xScheduler.Stop();
    } else {
        SaveXMLObjectToFile(GetConfigFileSpec(), m_xConfig);
        // Both caches are brought up before events are accepted and processed. This wait has no
        // stop function, so it ends only with the rebuild. A failed schema rebuild does not hold
        // up the start: its result is not read here, and the watchdog retries.
        WaitForPolicyCacheRebuild();
        WaitForSchemaAttributeCacheRebuild();
        if (!m_xEventProcessor.IsAccepting()) m_xEventProcessor.SetAccepting(VLStringWCHAR(), true);
        m_xEventProcessor.Start();
        m_xEventProcessor.StartProcessing();
        m_xEventProcessor.StartBackfill();
        m_xScheduler.ResumeSchedules();
    }
    return true;
}

VLResult QVGlobals::SaveEventMonitorList() {
    // Only a registry that was given its file (loaded at start) is written.
    return m_xEventMonitors.GetFilePath().empty() ? VLR_NO_OPERATION : m_xEventMonitors.SaveToFile();
}

// The flag serves the running engine, while upgrade.dat in the configuration folder is a marker
// that outlasts the process. The return value speaks for the flag alone: without a configuration
// folder, or if the file operation fails, it is still true.
bool QVGlobals::SetUpgradePending(bool bPending) {
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        if (!xLock) return false;
        m_bUpgradePending = bPending;
    }
    const VLStringWCHAR sConfig = GetConfigPath();
    if (sConfig.empty()) return true;
    const VLStringWCHAR sFile = vl::fs::CombineFSObjSpec(sConfig, u"upgrade.dat");
    if (bPending)
        vl::fs::PutStringToFile(sFile, "<Upgrade />");
    else
        vl::fs::RemoveFile(vl::fs::g_xDefaultFSContext, sFile, 3);
    return true;
}

bool QVGlobals::IsUpgradePending() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock && m_bUpgradePending;
}

bool QVGlobals::WaitForPolicyCacheRebuild(const std::function<bool()>& fnStop) {
    // A rebuild already running refuses the start; the wait is for that one.
    m_xPolicyCache.StartRebuild();
    // True means the rebuild finished; false comes only from fnStop, which is asked after a wait
    // has timed out. A stop ends the waiting, not the rebuild. Without fnStop the loop has no
    // other way out.
    for (;;) {
        m_xLog.LogDebug(u"GL:  Waiting on Policy Cache rebuild...");
        if (m_xPolicyCache.WaitForRebuild(kPolicyCacheWaitMs)) return true;
        if (fnStop && fnStop()) return false;
    }
}

// The reason is only logged, never stored. The result goes back to the caller unchanged, and a
// failed save is logged as a warning.
VLResult QVGlobals::SaveConfigFile(const VLStringWCHAR& sUpdateReason) {
    const VLStringWCHAR sFile = GetConfigFileSpec();
    const VLResult r = SaveXMLObjectToFile(sFile, m_xConfig);
    m_xLog.Log(VLSucceeded(r) ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_WARNING,
               u"GL:  Saved Config File \"%ls\", UpdateReason=\"%ls\" Result = %d.", sFile, sUpdateReason, r);
    return r;
}

VLResult QVGlobals::OpenDatabase(const VLStringWCHAR& sHost, std::uint32_t nPort, const VLStringWCHAR& sUser,
                                 const VLStringWCHAR& sPassword, const VLStringWCHAR& sFileSpec,
                                 const VLStringWCHAR& sScriptFileSpec, std::int32_t nExpectedRevision) {
    QVDatabaseGlobals xDb{m_xConfig, GetConfigPath(), m_xLog};
    // The qualified name is needed: inside this method a plain OpenDatabase would find the member
    // itself and hide the function of the namespace. UpgradeDatabase below does the same.
    return vl::qv::engine::OpenDatabase(m_xConfig.GetDatabaseType(), sFileSpec, xDb, sHost, nPort, sUser,
                                        sPassword, sScriptFileSpec, nExpectedRevision);
}

VLResult QVGlobals::UpgradeDatabase(const VLStringWCHAR& sFileSpec, std::int32_t nRevision) {
    QVDatabaseGlobals xDb{m_xConfig, GetConfigPath(), m_xLog};
    return vl::qv::engine::UpgradeDatabase(sFileSpec, xDb, nRevision);
}

VLStringWCHAR QVGlobals::GetConfigFileSpec() {
    const VLStringWCHAR sFolder = GetConfigPath();
    return sFolder.empty() ? VLStringWCHAR() : vl::fs::CombineFSObjSpec(sFolder, u"qvengine.cfg");
}

VLStringWCHAR QVGlobals::GetInstanceName() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock ? m_sInstanceName : VLStringWCHAR();
}

bool QVGlobals::SetInstanceName(const VLStringWCHAR& sName) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    m_sInstanceName = sName;
    return true;
}

// Derived from the data path at each call, so a changed data path moves the salt files with it. A
// data path of /srv/qv gives a folder named state below it, and no data path gives an empty
// string.
VLStringWCHAR QVGlobals::GetStatePath() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLStringWCHAR();
    const VLStringWCHAR sData = m_xConfig.GetDataPath();
    return sData.empty() ? VLStringWCHAR() : vl::fs::CombineFSObjSpec(sData, u"state");
}

// The globals hold a reference of their own, so the caller keeps and releases its own separately.
// ReleaseLogger also detaches the log handle, the policy cache and the event processor, and this
// method does not attach them again.
bool QVGlobals::SetLogger(VLLogger* pLogger) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    ReleaseLogger();
    m_pLogger = pLogger;
    if (m_pLogger != nullptr) m_pLogger->AddRef();
    return true;
}

VLLogger* QVGlobals::GetLogger() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock || m_pLogger == nullptr) return nullptr;
    // The reference is added under the lock, so a concurrent ReleaseLogger cannot drop the last
    // one before the caller has its own. The caller must call Release on a pointer that is not
    // null, as CheckSchemaExtension does.
    m_pLogger->AddRef();
    return m_pLogger;
}

// Safe to call repeatedly, as the pointer is cleared after its Release. The detaching runs even
// when no logger was set.
bool QVGlobals::ReleaseLogger() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    if (m_pLogger != nullptr) m_pLogger->Release();
    m_pLogger = nullptr;
    m_xLog.Detach();
    m_xPolicyCache.DetachLogHandle();
    m_xEventProcessor.DetachLogger();
    return true;
}

VLStringWCHAR QVGlobals::GetSaltFileSpec() {
    const VLStringWCHAR sState = GetStatePath();
    return sState.empty() ? VLStringWCHAR() : vl::fs::CombineFSObjSpec(sState, u"salt.dat");
}

// The presence of this file is itself a signal: a password change was begun and its outcome has
// not been settled. LogonProxyAccount acts on it.
VLStringWCHAR QVGlobals::GetPendingSaltFileSpec() {
    const VLStringWCHAR sState = GetStatePath();
    return sState.empty() ? VLStringWCHAR() : vl::fs::CombineFSObjSpec(sState, u"salt.dat.pending");
}

bool QVGlobals::LoadSaltState() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    const VLStringWCHAR sFile = GetSaltFileSpec();
    if (!xLock || sFile.empty()) return false;
    if (VLSucceeded(m_xSalt.LoadFromFile(sFile))) return true;
    // A failed load may have filled part of the state, so it is reset as a whole. When the lock or
    // the path is missing, the state in memory is left as it was.
    m_xSalt.Reset();
    return false;
}

bool QVGlobals::SaveSaltState() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    const VLStringWCHAR sFile = GetSaltFileSpec();
    if (!xLock || sFile.empty()) return false;
    // Nothing to write counts as saved. Callers use true as their leave to delete the pending salt
    // file.
    if (!m_xSalt.IsChanged()) return true;
    return VLSucceeded(m_xSalt.SaveToFile(sFile));
}

// Hands out a copy, so a caller can work through slow directory calls without the lock. Later
// changes to the globals do not show in it.
bool QVGlobals::GetSaltState(VLSaltState& xOut) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    xOut = m_xSalt;
    return true;
}

VLStringWCHAR QVGlobals::GetSalt() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock ? m_xSalt.GetSalt() : VLStringWCHAR();
}

bool QVGlobals::SetSalt(const VLStringWCHAR& sSalt) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    m_xSalt.SetSalt(sSalt);
    // The existing logon was made with the password of the former salt, so the proxy context is
    // replaced. This changes memory only; SaveSaltState has to follow to keep the salt.
    m_xProxyContext.CreateSecurityContext();
    return true;
}

bool QVGlobals::HasProxyAccount() {
    return !GetProxyAccountName().empty();
}

VLStringWCHAR QVGlobals::GetProxyAccountName() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock ? m_xSalt.GetAccount() : VLStringWCHAR();
}

bool QVGlobals::SetProxyAccountName(const VLStringWCHAR& sName) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    // The changed mark is what makes a later SaveSaltState write the file; nothing is written
    // here. SetProxyRightsGroup follows the same pattern.
    m_xSalt.SetChanged(true);
    m_xSalt.SetTimeStamp(static_cast<std::uint64_t>(std::time(nullptr)));
    m_xSalt.SetAccount(sName);
    return true;
}

VLStringWCHAR QVGlobals::GetProxyRightsGroup() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock ? m_xSalt.GetRightsGroup() : VLStringWCHAR();
}

bool QVGlobals::SetProxyRightsGroup(const VLStringWCHAR& sName) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    m_xSalt.SetChanged(true);
    m_xSalt.SetTimeStamp(static_cast<std::uint64_t>(std::time(nullptr)));
    m_xSalt.SetRightsGroup(sName);
    return true;
}

bool QVGlobals::HasProxyDSContext() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock && m_xProxyContext.HasSecurityContext();
}

bool QVGlobals::GetProxyDSContext(vl::ds::VLDSContext& xContext) {
    // The caller's context is renewed before anything can fail, so a false result never leaves it
    // holding an earlier logon.
    xContext.CreateSecurityContext();
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock || !m_xProxyContext.HasSecurityContext()) return false;
    xContext = m_xProxyContext;
    return true;
}

// Both callers hold the object lock, which protects m_xProxyContext here. The former logon is
// given up at the start and is not restored on failure, so a caller that tries several salts must
// do the one it wants to keep last or clean up afterwards.
VLResult QVGlobals::LogonWith(const VLSaltState& xSalt) {
    // A fresh Active Directory context whose security context the proxy
    // context takes over.
    m_xProxyContext.CreateSecurityContext();
    {
        vl::ds::VLDSContext xFresh(vl::ds::ds_type_active_directory);
        xFresh.CreateSecurityContext();
        m_xProxyContext = xFresh;
    }
    if (!m_xProxyContext.Lock()) return VLR_SYNC_FAILURE;
    const VLResult r = m_xProxyContext.Logon(xSalt.GetAccount(), xSalt.GetSalt(), vl::ds::ds_logon_type_batch,
                                             !xSalt.IsLowSodium(), 0, true);
    m_xProxyContext.Unlock();
    return r;
}

VLResult QVGlobals::LogonProxyAccount() {
    // Held across the directory logons, so the salt cannot change between the attempt and the
    // decision about the pending file. Other threads that need the globals wait meanwhile.
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    VLResult r = LogonWith(m_xSalt);
    const VLStringWCHAR sPending = GetPendingSaltFileSpec();
    // The normal case: no change was interrupted, so the result of the current salt stands.
    if (sPending.empty() || !vl::fs::FileExists(sPending)) return r;
    if (VLSucceeded(r)) {
        // The rotation never reached the directory: the current salt works.
        RemoveFileQuietly(sPending);
        return r;
    }
    // The directory may hold the password of a rotation whose salt was not
    // saved: try the pending salt and adopt it when it logs on.
    VLSaltState xPending;
    // A pending salt that cannot be read, or that was written for another account, says nothing
    // about this one. The file is left in place and the first error is returned. Account names are
    // compared without regard to case.
    if (VLFailed(xPending.LoadFromFile(sPending)) ||
        CompareWStringNoCase(xPending.GetAccount(), m_xSalt.GetAccount()) != 0)
        return r;
    const VLResult rPending = LogonWith(xPending);
    if (VLFailed(rPending)) {
        // The failed second attempt left its own context behind, so it is replaced. The caller
        // gets the error of the current salt, not that of the pending one.
        m_xProxyContext.CreateSecurityContext();
        return r;
    }
    m_xLog.LogWarning(u"GL:  Adopted the proxy account's salt of an interrupted password change.");
    m_xSalt.Assign(xPending);
    // The pending file goes only once its salt is in salt.dat. If that save fails, the file stays
    // as the only copy on disk that logs on.
    if (SaveSaltState()) RemoveFileQuietly(sPending);
    return rPending;
}

// Gives up the proxy logon and drops expired authenticated users; users still valid keep theirs.
void QVGlobals::ReleaseDSContexts() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return;
    m_xProxyContext.CreateSecurityContext();
    m_xAuthenticatedUsers.PurgeExpired();
}

// With bReset the password is set outright and the old one is not needed; otherwise the directory
// is given both the old and the new one. Every step that can fail on its own side comes before the
// directory call, so an early return leaves the account's password as it was. The object lock is
// not held throughout: the work is done on a copy of the salt state.
VLResult QVGlobals::GenerateNewSaltAndProxyPassword(vl::ds::VLDSContext& xContext, bool bReset) {
    VLSaltState xCurrent;
    if (!GetSaltState(xCurrent)) return VLR_SYNC_FAILURE;
    if (xCurrent.IsLowSodium()) return VLR_BUSY_NOW;

    // Declared before xWipe because locals are destroyed in reverse order: its destructor must run
    // while these strings still exist. It also covers the early returns.
    VLStringWCHAR sNewSalt, sNewPassword, sOldPassword;
    // Whatever the outcome, no password or salt outlives this call in memory.
    struct Wipe {
        VLStringWCHAR* p[3];
        ~Wipe() {
            for (VLStringWCHAR* s : p) SecureClearWString(*s);
        }
    } xWipe{{&sNewSalt, &sNewPassword, &sOldPassword}};

    VLResult r = GenerateSalt(sNewSalt);
    if (VLFailed(r)) return r;
    r = GeneratePasswordFromSalt(sNewPassword, sNewSalt, false);
    if (VLFailed(r)) return r;
    VLStringWCHAR sFDN;
    r = ProxyAccountFDN(xCurrent.GetAccount(), sFDN);
    if (VLFailed(r)) return r;

    // The new salt is on disk before the directory changes the password.
    const VLStringWCHAR sPending = GetPendingSaltFileSpec();
    // Copied from the current state so that the account name goes along; LogonProxyAccount ignores
    // a pending file whose account differs.
    VLSaltState xPending(xCurrent);
    xPending.SetSalt(sNewSalt);
    if (sPending.empty()) return VLR_PATH_NOT_FOUND;
    r = xPending.SaveToFile(sPending);
    if (VLFailed(r)) return r;

    if (bReset) {
        r = vl::ds_ad::SetUserPassword(xContext, PathOf(sFDN), sNewPassword);
    } else {
        VLStringWCHAR sOldSource = xCurrent.GetSalt();
        // With no salt stored, the domain part of the account name is the source of the old
        // password: for CORP\svc that is CORP. The SAM name is obtained only because the call
        // returns both.
        if (sOldSource.empty()) {
            VLStringWCHAR sSAM;
            r = vl::os_windows::GetDomainAndSAMFromDomainAccount(xCurrent.GetAccount(), sOldSource, sSAM);
        }
        if (VLSucceeded(r)) r = GeneratePasswordFromSalt(sOldPassword, sOldSource, false);
        // This copy of the source is not in the list that xWipe clears, so it is cleared here,
        // after its last use and on failure too.
        SecureClearWString(sOldSource);
        if (VLSucceeded(r))
            r = vl::ds_ad::ChangeUserPassword(xContext, PathOf(sFDN), sOldPassword, sNewPassword);
    }
    // An installed hook receives the directory's answer and its return value replaces it, so the
    // hook decides which of the two paths below is taken.
    if (m_fnPasswordChangeResult) r = m_fnPasswordChangeResult(r);
    if (VLFailed(r)) return SettleFailedPasswordChange(r, xCurrent, xPending, sPending);
    // The salt in memory is replaced first, since SaveSaltState writes that one. If the save
    // fails, the pending file remains and the next start can still find the new salt.
    SetSalt(sNewSalt);
    if (SaveSaltState()) RemoveFileQuietly(sPending);
    return r;
}

// An error does not prove that the directory kept the old password: a reply may be lost after the
// change was made. Logging on is the test. If the new salt works, the error becomes success; if
// the current one works, the pending file is obsolete and r is returned; if neither does, the file
// is kept.
VLResult QVGlobals::SettleFailedPasswordChange(VLResult r, const VLSaltState& xCurrent,
                                               const VLSaltState& xPending, const VLStringWCHAR& sPending) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return r;
    // The successful attempt also leaves m_xProxyContext logged on, so no further logon is needed.
    // The same holds for the current salt below.
    if (VLSucceeded(LogonWith(xPending))) {
        m_xLog.LogWarning(
            u"GL:  The proxy account's password change answered %d, but the new password logs "
            u"on: the new salt is kept.",
            r);
        m_xSalt.Assign(xPending);
        if (SaveSaltState()) RemoveFileQuietly(sPending);
        return VLR_SUCCESS;
    }
    if (VLSucceeded(LogonWith(xCurrent))) {
        RemoveFileQuietly(sPending);
    } else {
        // Neither logs on now (the directory may be out of reach): the next
        // logon tries both.
        m_xProxyContext.CreateSecurityContext();
    }
    return r;
}

// Filled step by step by LookUpAccount; after a failure only the parts before the failing step are
// set, so use it only when that call succeeded.
struct QVGlobals::AccountFacts {
    VLStringWCHAR m_sFDN;
    VLStringWCHAR m_sActualName;  // NT domain + "\" + sAMAccountName
    vl::ds::VLDSObjectInfo m_xInfo;
};

// Goes from the account name to its FDN, from there to the domain's FDN and NT4 name, then reads
// the object and joins domain and sAMAccountName into the actual name. nFieldMask must include the
// sAMAccountName field, because that join depends on it. bProxyStyle only picks how the FDN is
// found.
VLResult QVGlobals::LookUpAccount(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sAccount,
                                  bool bProxyStyle, std::uint32_t nFieldMask, AccountFacts& xFacts) {
    VLResult r = bProxyStyle ? ProxyAccountFDN(sAccount, xFacts.m_sFDN)
                             : vl::ds_ad::ConvertDomainAndSAMNameFormat(sAccount, vl::ds::ds_name_format_fdn,
                                                                        xFacts.m_sFDN);
    if (VLFailed(r)) {
        m_xLog.LogError(
            u"GL:  ValidateAccounts() - Unable to obtain FDN for the universal group NT4 account "
            u"\"%ls\", Result = %d.",
            sAccount, r);
        return r;
    }
    VLStringWCHAR sDomainFDN;
    r = vl::ds_ad::GetDomainFDNFromFDN(sDomainFDN, xFacts.m_sFDN);
    if (VLFailed(r)) {
        m_xLog.LogError(
            u"GL:  ValidateAccounts() - Unable to obtain the domain FDN for the object \"%ls\", "
            u"Result = %d.",
            xFacts.m_sFDN, r);
        return r;
    }
    VLStringWCHAR sDomainNT;
    r = vl::ds_ad::GetNT4NameFromFDN(sDomainNT, sDomainFDN);
    if (VLFailed(r)) {
        m_xLog.LogError(
            u"GL:  ValidateAccounts() - Unable to obtain the NT4 domain name for the domain object "
            u"\"%ls\", Result = %d.",
            sDomainFDN, r);
        return r;
    }
    r = vl::ds::GetObjectInfo(xContext, xFacts.m_sFDN, xFacts.m_xInfo, nFieldMask);
    if (VLFailed(r)) {
        m_xLog.LogError(
            u"GL:  ValidateAccounts() - Failed to get object information for object FDN \"%ls\", "
            u"Result = %d.",
            xFacts.m_sFDN, r);
        return r;
    }
    // Exactly one backslash between domain and name.
    while (!sDomainNT.empty() && sDomainNT.back() == u'\\') sDomainNT.pop_back();
    xFacts.m_sActualName = sDomainNT + u"\\" + xFacts.m_xInfo.GetSAMAccountName();
    return 0;
}

// xContext has to be logged on as the proxy account, since its token is examined below. Names that
// differ from the directory are corrected in memory as they are found, but the files are written
// only in the last step, so an early return skips that write.
VLResult QVGlobals::ValidateAccounts(vl::ds::VLDSContext& xContext) {
    bool bChanged = false;
    const VLStringWCHAR sAccount = GetProxyAccountName();
    const VLStringWCHAR sRightsGroup = GetProxyRightsGroup();

    // 1. The proxy account: a normal user account.
    AccountFacts xUser;
    VLResult r = LookUpAccount(xContext, sAccount, true, kUserFields, xUser);
    if (VLFailed(r)) return r;
    const vl::ds::VLDSObjectInfo& xUserInfo = xUser.m_xInfo;
    // An object without valid fields or identity is refused before its class and flags can mean
    // anything. The class test is needed besides the flag, as only a user object is accepted.
    if (xUserInfo.GetValidMask() == 0 || xUserInfo.GetIdentityKind() == 0 ||
        vl::ds_ad::GetObjectTypeFromClass(xUserInfo.GetObjectClass()) != vl::ds::ds_object_class_user ||
        (xUserInfo.GetUserAccountControl() & kNormalAccount) == 0) {
        m_xLog.LogError(
            u"GL:  ValidateAccounts() - Object FDN \"%ls\" [NT4 \"%ls\"] is not a normal user, User "
            u"Account Control Flags = %08x, SAM Account Type = %08x.",
            xUser.m_sFDN, xUserInfo.GetSAMAccountName(), xUserInfo.GetUserAccountControl(),
            xUserInfo.GetSAMAccountType());
        return VLR_ILLOGICAL;
    }
    // Compared with a plain !=, not with CompareWStringNoCase, so the spelling in the directory is
    // the one that is kept.
    if (xUser.m_sActualName != sAccount) {
        m_xLog.LogWarning(
            u"GL:  ValidateAccounts() - There is a mismatch between the actual proxy account name "
            u"\"%ls\" and the configuration file proxy account name \"%ls\".  The actual group name "
            u"will be used.",
            xUser.m_sActualName, sAccount);
        SetProxyAccountName(xUser.m_sActualName);
        bChanged = true;
    }

    // 2. and 7. The groups: universal security groups.
    auto checkGroup = [&](const VLStringWCHAR& sGroup, bool bProxyStyle, AccountFacts& xGroup) {
        VLResult rGroup = LookUpAccount(xContext, sGroup, bProxyStyle, kGroupFields, xGroup);
        if (VLFailed(rGroup)) return rGroup;
        if (!vl::ds_ad::IsGroupOfType(xGroup.m_xInfo, kUniversalSecurityGroup)) {
            m_xLog.LogError(
                u"GL:  ValidateAccounts() - Object FDN \"%ls\" [NT4 \"%ls\"] is not a universal "
                u"security group, Group Type = %08x.",
                xGroup.m_sFDN, xGroup.m_xInfo.GetSAMAccountName(), xGroup.m_xInfo.GetGroupType());
            return VLR_ILLOGICAL;
        }
        if (xGroup.m_sActualName != sGroup) {
            m_xLog.LogWarning(
                u"GL:  ValidateAccounts() - There is a mismatch between the actual group name \"%ls\" "
                u"and the configuration file group name \"%ls\".  The actual group name will be "
                u"used.",
                xGroup.m_sActualName, sGroup);
            bChanged = true;
        }
        return VLResult(0);
    };
    AccountFacts xRights;
    r = checkGroup(sRightsGroup, true, xRights);
    if (VLFailed(r)) return r;
    if (xRights.m_sActualName != sRightsGroup) SetProxyRightsGroup(xRights.m_sActualName);

    // 3.-6. The proxy's token must hold the rights group.
    const vl::os_windows::VLTokenHandle hToken = xContext.GetToken();
    if (!hToken) return VLR_ILLOGICAL;
    std::map<VLStringWCHAR, std::uint32_t> xEntries;
    // Both dumps are for the log only. A failure is logged and validation goes on, because r is
    // overwritten by the next call; DoesTokenHaveAccount makes the actual decision.
    r = vl::os_windows::GetTokenGroupAccounts(6, hToken, xEntries);
    if (VLFailed(r)) {
        m_xLog.LogInformational(u"GL:  ValidateAccounts() - Called GetTokenGroupAccounts(), Result = %d.", r);
    } else {
        m_xLog.LogInformational(
            u"GL:  ValidateAccounts() - Dump of group accounts & SIDs in the access-token for "
            u"account \"%ls\":",
            sAccount);
        for (const auto& [sName, nAttributes] : xEntries)
            m_xLog.LogInformational(u"GL:  ValidateAccounts() - Attributes = %08x, Account/SID = \"%ls\".",
                                    nAttributes, sName);
    }
    // The map is used again for the privileges, and group entries left in it would be listed as
    // privileges.
    xEntries.clear();
    r = vl::os_windows::GetTokenPrivilegeNames(hToken, xEntries);
    if (VLFailed(r)) {
        m_xLog.LogInformational(u"GL:  ValidateAccounts() - Called GetTokenPrivilegeNames(), Result = %d.",
                                r);
    } else {
        m_xLog.LogInformational(
            u"GL:  ValidateAccounts() - Dump of privileges in the access-token for account \"%ls\":",
            sAccount);
        for (const auto& [sName, nAttributes] : xEntries)
            m_xLog.LogInformational(u"GL:  ValidateAccounts() - Attributes = %08x, Privilege = \"%ls\".",
                                    nAttributes, sName);
    }
    // Read again because the rights group may have just been replaced by its actual name;
    // sRightsGroup still holds the configured spelling.
    const VLStringWCHAR sGroupNow = GetProxyRightsGroup();
    bool bHas = false;
    r = vl::os_windows::DoesTokenHaveAccount(hToken, sGroupNow, bHas);
    if (VLFailed(r)) {
        m_xLog.LogInformational(
            u"GL:  ValidateAccounts() - Called DoesTokenHaveAccount(..., \"%ls\", ...), "
            u"Result = %d.",
            sGroupNow, r);
        return r;
    }
    if (!bHas) {
        m_xLog.LogInformational(
            u"GL:  ValidateAccounts() - User \"%ls\" does not have the group \"%ls\" enabled "
            u"in its access-token.",
            GetProxyAccountName(), sGroupNow);
        // A different code from the VLR_ILLOGICAL of a wrong account type. Windows fixes a token's
        // groups at logon, so an account added to the group afterwards needs a new logon before
        // this check can pass.
        return VLR_BUSY_NOW;
    }

    // 7. The administrators group.
    const VLStringWCHAR sAdmins = m_xConfig.GetAdminsGroup();
    AccountFacts xAdmins;
    r = checkGroup(sAdmins, false, xAdmins);
    if (VLFailed(r)) return r;
    if (xAdmins.m_sActualName != sAdmins) m_xConfig.SetAdminsGroup(xAdmins.m_sActualName);

    // 8. Both files carry the names: write both.
    if (bChanged) {
        const VLStringWCHAR sConfigFile = GetConfigFileSpec();
        const VLResult rConfig = SaveXMLObjectToFile(sConfigFile, m_xConfig);
        m_xLog.Log(
            VLSucceeded(rConfig) ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_WARNING,
            u"GL:  ValidateAccounts() - Configuration settings were \"dirty\" after account validation.  "
            u"Called m_xConfig.SaveToFile(\"%ls\", true, ...), Result = %d.",
            sConfigFile, rConfig);
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        const VLStringWCHAR sSaltFile = GetSaltFileSpec();
        // Written directly and not through SaveSaltState, which skips a state not marked as
        // changed. A failed write is only logged: validation still returns 0, and the corrected
        // names hold in memory.
        const VLResult rSalt = xLock ? m_xSalt.SaveToFile(sSaltFile) : VLR_SYNC_FAILURE;
        m_xLog.Log(VLSucceeded(rSalt) ? VL_LOG_LEVEL_INFORMATIONAL : VL_LOG_LEVEL_WARNING,
                   u"GL:  ValidateAccounts() - Salt State settings were \"dirty\" after account validation.  "
                   u"Called m_xSalt.SaveToFile(\"%ls\", true, ...), Result = %d.",
                   sSaltFile, rSalt);
    }
    return 0;
}

bool QVGlobals::CheckSchemaExtension(vl::ds::VLDSContext& xContext) {
    VLLogger* pLogger = GetLogger();
    // Once the classes were found, the stored flag spares the search on later calls. The forest
    // level is still asked each time and can turn the answer back to false, after which the next
    // call searches again.
    bool bExtended = IsSchemaExtended();
    if (!bExtended) {
        vl::qv::SchemaClassChecker xChecker(pLogger, xContext);
        bExtended = xChecker.IsSchemaExtended();
        if (bExtended) m_xLog.LogInformational(u"GL:  Base schema appears to be properly extended.");
    }
    std::int32_t nLevel = -1;
    // The engine's host is no DC on Linux: the forest's level is asked of its
    // schema master (forestFunctionality, the Partitions' msDS-Behavior-Version).
    const VLResult r = vl::ds_ad::GetFunctionalLevelFromForest(u"", nLevel, xContext);
    if (VLFailed(r)) {
        m_xLog.LogError(
            u"GL:  Failed to obtain the functional level for the AD forest.  Called "
            u"GetFunctionalLevelFromForest(..., L\"*\", ...), Result = %d.",
            r);
        if (bExtended)
            m_xLog.LogWarning(
                u"GL:  Disabling usage of the schema extensions even though they are present in the forest "
                u"schema.");
        // Levels 0 and 1 lie below Windows Server 2003, which is 2. With classes present and level
        // 1 the result is false; with level 2 it stays true.
        bExtended = false;
    } else if (nLevel == 0 || nLevel == 1) {
        m_xLog.Log(
            bExtended ? VL_LOG_LEVEL_ERROR : VL_LOG_LEVEL_WARNING,
            u"GL:  The AD forest function level is below the Windows Server 2003 Native level.  Auxiliary "
            u"class schema extensions are not supported on a per-object basis.");
        if (bExtended)
            m_xLog.LogWarning(
                u"GL:  Disabling usage of the schema extensions even though they are present in the forest "
                u"schema.");
        bExtended = false;
    }
    {
        // The directory calls above run without the object lock, which is taken only to store the
        // result. If it is not obtained, the caller still gets the right answer but
        // IsSchemaExtended keeps the former one.
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        if (xLock) m_bSchemaExtended = bExtended;
    }
    // Gives back the reference that GetLogger added; every path through the method reaches this
    // line.
    if (pLogger != nullptr) pLogger->Release();
    return bExtended;
}

VLResult QVGlobals::WaitForSchemaAttributeCacheRebuild() {
    m_xLog.LogDebug(u"GL:  Waiting on Schema Attribute Cache rebuild...");
    m_xSchemaCache.SetRebuilding(true);
    VLResult r = m_xSchemaCache.LoadFromDatabase();
    // SQL_NO_MORE_ROWS means that the store is empty, which is no error worth logging. Any other
    // failure is logged, but neither ends the method, as the directory is the real source.
    if (VLFailed(r) && r != vl::sql::SQL_NO_MORE_ROWS) {
        // Only display names are lost: the directory still gives every
        // attribute and its adminDisplayName.
        m_xLog.LogError(
            u"GL:  The stored Schema Attribute Cache could not be loaded, result = '%d'; it is "
            u"rebuilt from the directory.",
            r);
    }
    // Without stored rows the attributes are awaited: filters need them.
    r = m_xSchemaCache.Rebuild(VLSucceeded(r));
    if (VLFailed(r)) {
        m_xLog.LogError(
            u"GL:  The Schema Attribute Cache could not be rebuilt from the directory, result = "
            u"'%d'; events wait until a retry succeeds.",
            r);
        // The watchdog's CheckSchemaAttributeCache counts this failure and calls again while a
        // rebuild is due.
        return r;
    }
    m_xLog.LogDebug(u"GL:  Schema Attribute Cache rebuild complete.");
    return r;
}

std::int64_t QVGlobals::StorePreviewParams(const vl::qv::policy::PreviewParams& xParams) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return -1;
    // The key is the time in seconds and also serves as the entry's age. A second entry stored
    // within second 1000 gets 1001, so no entry overwrites another. A failed lock returns -1.
    std::int64_t nKey = static_cast<std::int64_t>(std::time(nullptr));
    while (m_xPreviewParams.count(nKey) != 0) ++nKey;
    m_xPreviewParams[nKey] = xParams;
    return nKey;
}

// An entry can be fetched once, as it is removed here. An unknown key or a failed lock gives
// default parameters, with no error to tell them apart.
void QVGlobals::GetPreviewParams(std::int64_t nKey, vl::qv::policy::PreviewParams& xOut) {
    vl::qv::policy::PreviewParams xResult;
    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        if (xLock) {
            // The subscript adds a default entry for an unknown key; the erase at the end removes
            // it again.
            xResult = m_xPreviewParams[nKey];
            std::int64_t nTimeout = 0;
            {
                // The configuration's lock is taken inside the globals' lock. Code that needs both
                // has to keep this order, or two threads could block each other.
                CMTALock xConfigLock(static_cast<CMultiThreadedAccess*>(&m_xConfig));
                if (xConfigLock) nTimeout = m_xConfig.m_nUserSessionTimeout;
            }
            // Age is measured from the requested key, not from the clock. With key 5000 and a
            // timeout of 600, entries below 4400 go, while 4400 and later ones stay; the key
            // itself is erased next.
            m_xPreviewParams.erase(m_xPreviewParams.begin(), m_xPreviewParams.lower_bound(nKey - nTimeout));
            m_xPreviewParams.erase(nKey);
        }
    }
    xOut = xResult;
}

VLResult QVGlobals::LoadEventMonitorListFromCache() {
    const VLStringWCHAR sData = m_xConfig.GetDataPath();
    if (sData.empty()) return VLR_PATH_NOT_FOUND;
    // Setting the path also enables SaveEventMonitorList, which does nothing while the path is
    // empty. It is set before loading, so saving is possible even when the file could not be read.
    const VLResult r = m_xEventMonitors.SetFilePath(vl::fs::CombineFSObjSpec(sData, u"eventmonitors.dat"));
    return VLFailed(r) ? r : m_xEventMonitors.LoadFromFile();
}

// Returns what the last CheckSchemaExtension stored and does not ask the directory. A failed lock
// reads as not extended, so callers fall back to working without the extensions.
bool QVGlobals::IsSchemaExtended() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock && m_bSchemaExtended;
}

}  // namespace vl::qv::engine
