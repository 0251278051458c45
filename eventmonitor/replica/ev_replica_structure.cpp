// The partial replica's folder structure: validation at start-up, creation,
// the upgrades from older layouts and the naming links ("fdn", "sam", "sid",
// "upn"), which are symbolic links to the entry files in "guid".
#include <set>

#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ext/vl_fs_names.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/store/ev_helpers.h"
#include "eventmonitor/replica/ev_replica_entry.h"

namespace vl::qv::event_monitor {

namespace {

// The mask limits the listings to the store's own file names. Entry files, naming links and
// markers all end this way.
constexpr const char16_t* kDatMask = u"*.dat";
constexpr std::uint64_t kStructureProgressEvery = 1000;
// Asking for termination takes a lock, so the repair loop does it once per 100 files instead of
// for each one.
constexpr std::uint64_t kTerminationCheckEvery = 100;
// A GUID in text form has 32 hexadecimal digits and 4 hyphens, and the two braces make 38.
// ConvertNamingLinks uses this to reject content that cannot be a GUID.
constexpr std::size_t kBracedGUIDLength = 38;
// Field mask for both directory lookups of UpgradeReplicaFromV2. That code reads the FDN from one
// result and the object GUID from the other, so a changed mask must still deliver both.
constexpr std::uint32_t kObjectInfoFields = 0x112;

// The helpers shared by several steps get one of these prefixes as an argument, so a message names
// the step that was running and not the helper.
constexpr const char16_t* kConvertPrefix = u"EventGlobals::ConvertReplicaFilesToSymLinks() - ";
constexpr const char16_t* kFixPrefix = u"EventGlobals::FixReplicaSymLinks() - ";
constexpr const char16_t* kV1Prefix = u"EventGlobals::UpgradeReplicaFromV1ToV2() - ";
constexpr const char16_t* kV2Prefix = u"EventGlobals::UpgradeReplicaFromV2() - ";
constexpr const char16_t* kV3Prefix = u"EventGlobals::UpgradeReplicaFromV3() - ";
constexpr const char16_t* kV4Prefix = u"EventGlobals::UpgradeReplicaFromV4() - ";

// Creates a single folder. InitializeReplicaStructure calls it for the replica folder before the
// folders inside it; UpgradeReplicaFromV4 drops the result and lets RequireFolder report a folder
// that is still absent.
VLResult CreateOneDir(const VLStringWCHAR& sPath) {
    return fs::CreateDir(sPath, false);
}

}  // namespace

// As this is constantly true, a replica without symbolic links counts as needing an upgrade even
// at the current version, and the branches that test it take the symbolic link path.
bool EventGlobals::GetReplicaCanUseSymLinks() {
    return true;
}

bool EventGlobals::IsTerminating() {
    CMTALock xLock(this);
    // If the lock cannot be taken, the answer is false and the caller goes on working until its
    // next check.
    return xLock && m_bTerminating;
}

// --- Validation, deletion, creation --------------------------------------------------------

bool EventGlobals::ValidateReplicaStructure() {
    bool bResult = IsExistingDir(GetReplicaPathSpec());
    // A version of 0 or one above the current version makes the structure invalid below, since no
    // upgrade step here starts from such a state.
    const std::uint32_t nVersion = GetReplicaVersion();
    if (nVersion >= 1 && nVersion <= kCurrentReplicaVersion) {
        // Before the current version there is no object types folder to demand. The last slot then
        // names the guid folder a second time, which keeps the list at a fixed length without
        // adding a condition.
        const VLStringWCHAR xFolders[] = {
            GetReplicaGUIDPathSpec(),
            GetReplicaFDNPathSpec(),
            GetReplicaSAMPathSpec(),
            GetReplicaSIDPathSpec(),
            GetReplicaUPNPathSpec(),
            nVersion == kCurrentReplicaVersion ? GetReplicaObjectTypesPathSpec() : GetReplicaGUIDPathSpec()};
        for (const VLStringWCHAR& s : xFolders) {
            if (!bResult) break;
            bResult = fs::DirExists(s);
        }
        if (bResult) {
            // An outdated replica is still valid. It is merely flagged here, and UpgradeReplica
            // does the work later. A replica at the current version is flagged as well if its
            // naming links are still plain files.
            if (nVersion < kCurrentReplicaVersion) {
                m_bReplicaUpgradeRequired = true;
            } else if (GetReplicaCanUseSymLinks() && !GetReplicaIsUsingSymLinks()) {
                m_bReplicaUpgradeRequired = true;
            }
        }
    } else {
        bResult = false;
    }
    // Writes that a crash interrupted leave their temporary files beside the
    // entry files; the entries themselves are whole.
    if (bResult) RemoveTemporaryFiles(GetReplicaGUIDPathSpec());
    // Repair applies only to a replica that has already switched to symbolic links. Where naming
    // files are still the normal form, the upgrade converts them. A failed repair makes the whole
    // structure invalid.
    if (bResult && GetReplicaIsUsingSymLinks()) {
        if (GetReplicaSymLinksNeedFixed()) {
            if (!FixReplicaSymLinks()) bResult = false;
        } else {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_INFORMATIONAL,
                u"EventGlobals::ValidateReplicaStructure() - Called GetReplicaSymLinksNeedFixed(), bResult = "
                u"false.  Skipping fix-up of symbolic links.");
        }
    }
    return bResult;
}

bool EventGlobals::DeleteReplicaStructure() {
    const VLStringWCHAR sReplica = GetReplicaPathSpec();
    // An empty path must never reach the recursive removal below. It counts as a failure, whereas
    // a folder that does not exist counts as success because there is nothing left to delete.
    if (sReplica.empty()) return false;
    if (!IsExistingDir(sReplica)) return true;
    return VLSucceeded(
        fs::RemoveDirAsync(fs::DefaultFSContext(), sReplica, true, 3, false, nullptr, nullptr));
}

bool EventGlobals::InitializeReplicaStructure() {
    const VLStringWCHAR sReplica = GetReplicaPathSpec();
    if (sReplica.empty() || VLFailed(CreateOneDir(sReplica))) return false;
    // The first folder that cannot be created ends the set-up. Folders made before it stay in
    // place.
    for (const VLStringWCHAR& s :
         {GetReplicaGUIDPathSpec(), GetReplicaFDNPathSpec(), GetReplicaSIDPathSpec(), GetReplicaSAMPathSpec(),
          GetReplicaUPNPathSpec(), GetReplicaObjectTypesPathSpec()}) {
        if (s.empty() || VLFailed(CreateOneDir(s))) return false;
    }
    // The settings are tried one after the other even if one fails, but the failure is remembered
    // and then keeps SaveReplicaData from running at the end.
    bool bResult = SetReplicaVersion(kCurrentReplicaVersion);
    if (!SetReplicaDomainFDN()) bResult = false;
    if (GetReplicaCanUseSymLinks() && !SetReplicaIsUsingSymLinks(true)) bResult = false;
    {
        // The scope releases the lock before SaveReplicaData is called. The new folders hold no
        // entries yet, so the rebuild flag asks for them to be filled.
        CMTALock xLock(this);
        if (!xLock) return false;
        m_bReplicaRebuildRequired = true;
        m_bReplicaDataChanged = true;
    }
    return bResult && SaveReplicaData();
}

// --- Naming links ---------------------------------------------------------------------------

bool EventGlobals::CheckReplicaFolders(const char16_t* pszPrefix) {
    // Each path is paired with the name of its getter, so the message about an empty path can say
    // which one failed. The object types folder is not in the list: the conversion also runs for
    // older layouts, before UpgradeReplicaFromV4 creates that folder.
    const struct {
        VLStringWCHAR sPath;
        const char16_t* pszGetter;
    } xFolders[] = {{GetReplicaGUIDPathSpec(), u"GetReplicaGUIDPathSpec"},
                    {GetReplicaFDNPathSpec(), u"GetReplicaFDNPathSpec"},
                    {GetReplicaSAMPathSpec(), u"GetReplicaSAMPathSpec"},
                    {GetReplicaSIDPathSpec(), u"GetReplicaSIDPathSpec"},
                    {GetReplicaUPNPathSpec(), u"GetReplicaUPNPathSpec"}};
    for (const auto& x : xFolders) {
        if (x.sPath.empty()) {
            LogWith(VL_LOG_LEVEL_ERROR, pszPrefix, u"%ls() returned an empty string.", x.pszGetter);
            return false;
        }
        bool bExists = false;
        bool bIsLink = false;
        const VLResult r = fs::DirExists(x.sPath, fs::DefaultFSContext(), bExists, bIsLink);
        // A check that fails is kept apart from a folder that is absent. Both stop the caller, but
        // the first gives a result code to follow up.
        if (VLFailed(r)) {
            LogWith(VL_LOG_LEVEL_ERROR, pszPrefix,
                    u"Unable to determine if the directory \"%ls\" exists, Result = %d.", x.sPath, r);
            return false;
        }
        if (!bExists) {
            LogWith(VL_LOG_LEVEL_ERROR, pszPrefix, u"The directory \"%ls\" does not exist.", x.sPath);
            return false;
        }
    }
    return true;
}

// Replaces each naming file by a symbolic link to the entry it names. In plain mode a file's
// content is taken as the GUID; in repair mode a file may also be a whole entry, and the work can
// be stopped. The first failure returns false and leaves the links made so far. As links are not
// listed, a later run continues with the files that remain.
bool EventGlobals::ConvertNamingLinks(const char16_t* pszPrefix, bool bRepair) {
    if (!CheckReplicaFolders(pszPrefix)) return false;
    const VLStringWCHAR sGuidFolder = GetReplicaGUIDPathSpec();
    // One entry object serves all files, which is why it is cleared before each load.
    PartialReplicaEntry xEntry(GetSignature());
    std::uint64_t nStarted = 0;
    for (const VLStringWCHAR& sFolder : {GetReplicaFDNPathSpec(), GetReplicaSAMPathSpec(),
                                         GetReplicaSIDPathSpec(), GetReplicaUPNPathSpec()}) {
        // A requested stop returns false just like an error, so FixReplicaSymLinks reports it as a
        // failed repair. The conversion during an upgrade does not ask for termination.
        if (bRepair && IsTerminating()) return false;
        VLStringListW xFiles;
        // Symbolic links are not listed: only naming link files (and stray
        // entry files) are.
        const VLResult rList = fs::DirList(sFolder, kDatMask, xFiles);
        if (VLFailed(rList)) {
            LogWith(VL_LOG_LEVEL_ERROR, pszPrefix,
                    u"Called vl::fs::DirList(\"%ls\", \"%ls\", ...), Result = %d.", sFolder, kDatMask, rList);
            return false;
        }
        for (const VLStringWCHAR& sFile : xFiles) {
            // The counter runs on across the four folders and is checked at 100, 200 and so on.
            // Outside repair mode the condition ends at its first part and the counter stays at 0.
            if (bRepair && ++nStarted % kTerminationCheckEvery == 0 && IsTerminating()) return false;
            VLStringWCHAR sGUID;
            bool bExtraneous = false;
            if (bRepair) {
                LogWith(VL_LOG_LEVEL_INFORMATIONAL, pszPrefix, u"Analyzing the file \"%ls\"...", sFile);
                xEntry.Clear();
                // The load is tried first because it tells the two kinds of file apart. Text
                // holding just a GUID is not a signed entry and fails here, which is no error; it
                // is read as text further down. If the load succeeds, the GUID comes from the
                // entry itself.
                if (xEntry.LoadFromFile(sFile)) {
                    bExtraneous = true;
                    sGUID = xEntry.m_sGUID;
                    LogWith(VL_LOG_LEVEL_VERBOSE, pszPrefix,
                            u"Read the file \"%ls\" into a Partial Replica Entry.", sFile);
                }
            } else {
                LogWith(VL_LOG_LEVEL_INFORMATIONAL, pszPrefix,
                        u"Reading the file \"%ls\" and converting its content to a symbolic link.", sFile);
            }
            if (!bExtraneous) {
                const VLResult r = fs::GetFileAsWideString(sFile, sGUID);
                if (VLFailed(r)) {
                    LogWith(VL_LOG_LEVEL_ERROR, pszPrefix,
                            u"Failed to read the file \"%ls\" into a string, Result = %d.", sFile, r);
                    return false;
                }
                LogWith(VL_LOG_LEVEL_VERBOSE, pszPrefix, u"Read the file \"%ls\" into a string.", sFile);
                // An empty or cut-off file is caught here by its length, before a link target is
                // built from its content. The text {11111111-2222-3333-4444-555555555551} has 38
                // characters and passes.
                if (bRepair && sGUID.size() != kBracedGUIDLength) {
                    LogWith(VL_LOG_LEVEL_ERROR, pszPrefix,
                            u"The string data L\"%ls\" in the file \"%ls\" is not a GUID string.", sGUID,
                            sFile);
                    return false;
                }
            }
            // The target is checked and the link made under a temporary name
            // before it replaces the file: a failure leaves the file in place.
            const VLStringWCHAR sTarget =
                fs::CombineFSObjSpec(sGuidFolder, fs::EncodeFSObjName(sGUID) + u".dat");
            // The link takes over the name of the file, so the key by which an object is found
            // stays the same; only what lies behind the name changes, to guid/GUID.dat with the
            // GUID encoded.
            const VLResult r = fs::ReplaceFileWithSymLink(sFile, sTarget);
            if (VLFailed(r)) {
                LogWith(
                    VL_LOG_LEVEL_ERROR, pszPrefix,
                    u"Failed to create the symbolic link \"%ls\" pointing to the file \"%ls\", Result = %d.",
                    sFile, sTarget, r);
                return false;
            }
            // From here on the replacement is done. The messages about the deleted file and the
            // new link both describe that single call, which is why they come after it and not
            // around separate steps.
            const char16_t* pszWhat = bExtraneous ? u"extraneous PRE file" : u"naming link file";
            LogWith(VL_LOG_LEVEL_VERBOSE, pszPrefix, u"Deleted the %ls \"%ls\".", pszWhat, sFile);
            LogWith(VL_LOG_LEVEL_VERBOSE, pszPrefix,
                    bRepair ? u"Created the symbolic link \"%ls\" pointing to the file \"%ls\"."
                            : u"Create the symbolic link \"%ls\" pointing to the file \"%ls\".",
                    sFile, sTarget);
            if (bRepair) {
                LogWith(VL_LOG_LEVEL_SUCCESS, pszPrefix,
                        u"Successuflly converted the %ls \"%ls\" and its content to a symbolic link.",
                        pszWhat, sFile);
            } else {
                LogWith(VL_LOG_LEVEL_SUCCESS, pszPrefix,
                        u"Successuflly converted the file \"%ls\" and its content to a symbolic link.",
                        sFile);
            }
        }
    }
    return true;
}

bool EventGlobals::ConvertReplicaFilesToSymLinks() {
    // Version 1 is refused, so UpgradeReplica has to run UpgradeReplicaFromV1ToV2 before it
    // converts.
    const std::uint32_t nVersion = m_nReplicaVersion;
    if (nVersion <= 1) {
        LogWith(
            VL_LOG_LEVEL_ERROR, kConvertPrefix,
            u"Unable to convert Partial Replica Naming Link Files to symbolic links, m_nReplicaVersion = %u.",
            nVersion);
        return false;
    }
    LogWith(VL_LOG_LEVEL_INFORMATIONAL, kConvertPrefix,
            u"Converting Partial Replica Naming Link Files to symbolic links.");
    bool bOk = ConvertNamingLinks(kConvertPrefix, false);
    // The flag is set only after every listed file has been replaced, and it is stored last. If
    // the work breaks off earlier, the replica still counts as unconverted and the next upgrade
    // takes up the remaining files.
    if (bOk && !SetReplicaIsUsingSymLinks(true)) {
        LogWith(VL_LOG_LEVEL_ERROR, kConvertPrefix, u"SetReplicaIsUsingSymLinks() failed.");
        bOk = false;
    }
    if (bOk && !SaveReplicaData()) {
        LogWith(VL_LOG_LEVEL_ERROR, kConvertPrefix, u"SaveReplicaData() failed.");
        bOk = false;
    }
    if (!bOk) {
        LogWith(VL_LOG_LEVEL_CRITICAL, kConvertPrefix,
                u"Conversion process failed.  Event Monitor cannot run.");
        return false;
    }
    LogWith(VL_LOG_LEVEL_SUCCESS, kConvertPrefix, u"Conversion process succeeded.");
    return true;
}

bool EventGlobals::FixReplicaSymLinks() {
    const std::uint32_t nVersion = m_nReplicaVersion;
    // Returning true matters here: ValidateReplicaStructure treats false as an invalid structure,
    // and a version without these links has nothing to repair.
    if (nVersion < 2) {
        LogWith(VL_LOG_LEVEL_INFORMATIONAL, kFixPrefix,
                u"Skipping fix-up of symbolic links, m_nReplicaVersion = %u.", nVersion);
        return true;
    }
    LogWith(VL_LOG_LEVEL_INFORMATIONAL, kFixPrefix, u"Analyzing symbolic links...");
    // Whether anything was repaired: a second listing finds nothing left.
    VLStringListW xBefore;
    // Only the difference between zero and more than zero is used, to choose the closing message.
    // A folder that cannot be listed adds nothing here; ConvertNamingLinks lists it again and
    // reports the error. The count has to be taken before that call, which removes what is being
    // counted.
    std::size_t nDamaged = 0;
    for (const VLStringWCHAR& s : {GetReplicaFDNPathSpec(), GetReplicaSAMPathSpec(), GetReplicaSIDPathSpec(),
                                   GetReplicaUPNPathSpec()}) {
        if (VLSucceeded(fs::DirList(s, kDatMask, xBefore))) nDamaged += xBefore.size();
    }
    if (!ConvertNamingLinks(kFixPrefix, true)) {
        LogWith(VL_LOG_LEVEL_CRITICAL, kFixPrefix, u"Fix-up process failed.  Event Monitor cannot run.");
        return false;
    }
    LogWith(VL_LOG_LEVEL_INFORMATIONAL, kFixPrefix,
            nDamaged != 0
                ? u"Fix-up process successfully repaired one or more symbolic links in the partial replica."
                : u"Fix-up process completed w/o having to perform any work.  No damaged symbolic links "
                  u"were found in the partial replica.");
    return true;
}

// --- Upgrades ---------------------------------------------------------------------------------

bool EventGlobals::UpgradeReplica(ds::VLDSContext& xDSContext) {
    // Being called without need is logged as an error but returned as success, since the replica
    // is already in the state the caller wants.
    if (!m_bReplicaUpgradeRequired) {
        m_xLogHandle.Log(VL_LOG_LEVEL_ERROR,
                         u"EventGlobals::UpgradeReplica() - Partial Replica does not require an upgrade, "
                         u"m_nReplicaVersion = %u.",
                         m_nReplicaVersion);
        return true;
    }
    // The version at the start decides which steps run, while each step checks the stored version,
    // which the step before it has moved on. Starting from 1 runs every step; starting from 3 runs
    // the conversion, then UpgradeReplicaFromV3 and UpgradeReplicaFromV4; the current version gets
    // the conversion alone.
    const std::uint32_t nVersion = m_nReplicaVersion;
    if (nVersion < 1 || nVersion > kCurrentReplicaVersion) return false;
    // Yields true without doing anything when the links are already in use, so it can stand in the
    // chain for every starting version.
    const auto convert = [this] {
        return !GetReplicaCanUseSymLinks() || GetReplicaIsUsingSymLinks() || ConvertReplicaFilesToSymLinks();
    };
    // The order is fixed: the conversion refuses version 1, and each later step accepts exactly
    // one version. Once a step fails, the following ones are skipped.
    bool bOk = nVersion != 1 || UpgradeReplicaFromV1ToV2();
    bOk = bOk && convert();
    if (bOk && nVersion <= 2) bOk = UpgradeReplicaFromV2(xDSContext);
    if (bOk && nVersion <= 3) bOk = UpgradeReplicaFromV3();
    if (bOk && nVersion <= 4) bOk = UpgradeReplicaFromV4();
    // Cleared only when the whole chain succeeded, so a partly upgraded replica stays marked.
    if (bOk) m_bReplicaUpgradeRequired = false;
    return bOk;
}

// Common ending of the upgrade steps. The result of the work is passed in so that a failure there
// and a failure to store the version end in the same message. The new version is set and saved
// only after the work succeeded; until then the replica keeps its old number and the step can run
// again.
bool EventGlobals::FinishUpgradeStep(const char16_t* pszPrefix, bool bOk, std::uint32_t nVersion) {
    if (bOk && !SetReplicaVersion(nVersion)) {
        LogWith(VL_LOG_LEVEL_ERROR, pszPrefix, u"SetReplicaVersion() failed.");
        bOk = false;
    }
    if (bOk && !SaveReplicaData()) {
        LogWith(VL_LOG_LEVEL_ERROR, pszPrefix, u"SaveReplicaData() failed.");
        bOk = false;
    }
    if (!bOk) {
        LogWith(VL_LOG_LEVEL_CRITICAL, pszPrefix, u"Upgrade process failed.");
        return false;
    }
    LogWith(VL_LOG_LEVEL_INFORMATIONAL, pszPrefix, u"Upgrade process succeeded.");
    return true;
}

// Lists "guid" and calls fn(entry, file) for every entry that loads; fn
// returns false to fail the step. Progress every 1000 entries.
template <class Fn>
bool EventGlobals::ForEachEntry(const char16_t* pszPrefix, Fn fn) {
    // The folder is listed once, before the first callback, so entries that a callback saves again
    // do not change the sequence.
    const VLStringWCHAR sGuidFolder = GetReplicaGUIDPathSpec();
    LogWith(VL_LOG_LEVEL_INFORMATIONAL, pszPrefix, u"Enumerating PRE files...");
    VLStringListW xFiles;
    const VLResult r = fs::DirList(sGuidFolder, kDatMask, xFiles);
    std::uint64_t nDone = 0;
    const std::uint64_t nTotal = xFiles.size();
    bool bOk = VLSucceeded(r);
    if (!bOk) {
        LogWith(VL_LOG_LEVEL_ERROR, pszPrefix, u"Called vl::fs::DirList(\"%ls\", \"%ls\", ...), Result = %d.",
                sGuidFolder, kDatMask, r);
    } else {
        LogWith(VL_LOG_LEVEL_INFORMATIONAL, pszPrefix, u"Enumerated %llu PRE files.", nTotal);
    }
    // Shared by all files; a callback must not keep a reference to it, because the next round
    // clears and refills it.
    PartialReplicaEntry xEntry(GetSignature());
    for (std::size_t i = 0; bOk && i < xFiles.size(); ++i) {
        // With 2500 files this reports at 1000 and 2000, and the closing line after the loop gives
        // the final count.
        if (++nDone % kStructureProgressEvery == 0)
            LogWith(VL_LOG_LEVEL_INFORMATIONAL, pszPrefix, u"Processed %llu out of %llu PRE files.", nDone,
                    nTotal);
        xEntry.Clear();
        // An entry that does not load fails the whole step instead of being passed over. Otherwise
        // the version would move on while that entry stayed in its old form.
        if (!xEntry.LoadFromFile(xFiles[i])) {
            LogWith(VL_LOG_LEVEL_ERROR, pszPrefix, u"Failed to load PRE from file \"%ls\".", xFiles[i]);
            bOk = false;
            break;
        }
        // A false result ends the loop through its condition. The closing message is logged in
        // that case too, and its count includes the file that failed.
        bOk = fn(xEntry, xFiles[i]);
    }
    LogWith(VL_LOG_LEVEL_INFORMATIONAL, pszPrefix, u"Processed %llu out of %llu PRE files.", nDone, nTotal);
    return bOk;
}

bool EventGlobals::UpgradeReplicaFromV1ToV2() {
    if (m_nReplicaVersion != 1) {
        LogWith(VL_LOG_LEVEL_ERROR, kV1Prefix,
                u"Unable to upgrade Partial Replica from v1 to v2, m_nReplicaVersion = %u.",
                m_nReplicaVersion);
        return false;
    }
    LogWith(VL_LOG_LEVEL_WARNING, kV1Prefix,
            u"The Partial Replica must be upgraded from from v1 to v2, m_nReplicaVersion = %u.",
            m_nReplicaVersion);
    // Nothing on disk is rewritten here except the stored version. Raising it opens the way for
    // the link conversion; the entries themselves are handled by the steps that follow.
    return FinishUpgradeStep(kV1Prefix, true, 2);
}

namespace {

// Existence of a step's folder, with the step's messages.
template <class LogFn>
bool RequireFolder(const VLStringWCHAR& sPath, const char16_t* pszGetter, LogFn log) {
    // The caller passes in its logging function, since this free function has no access to the log
    // or to the prefix of the step. An empty path is reported by the name of the getter because
    // there is no path to show.
    if (sPath.empty()) {
        log(VL_LOG_LEVEL_ERROR, u"%ls() returned an empty string.", pszGetter);
        return false;
    }
    bool bExists = false;
    bool bIsLink = false;
    const VLResult r = fs::DirExists(sPath, fs::DefaultFSContext(), bExists, bIsLink);
    // A failed check and an absent folder both return false, with different messages, so the log
    // shows whether the step met an access problem or a gap in the layout.
    if (VLFailed(r)) {
        log(VL_LOG_LEVEL_ERROR, u"Unable to determine if the directory \"%ls\" exists, Result = %d.",
            sPath.c_str(), r);
        return false;
    }
    if (!bExists) {
        log(VL_LOG_LEVEL_ERROR, u"The directory \"%ls\" does not exist.", sPath);
        return false;
    }
    return true;
}

// The "fdn" naming key of version 3: the FDN before its first "DC=", without
// the commas that precede it; "" when there is no such part.
VLStringWCHAR FDNKeyOf(const VLStringWCHAR& sFDN) {
    // For "CN=Bob,OU=T,DC=corp,DC=example" the first "DC=" is at position 12. The part before it
    // is "CN=Bob,OU=T," and trimming the comma gives "CN=Bob,OU=T".
    const std::size_t p = sFDN.find(u"DC=");
    // A name that starts with "DC=" is the domain itself and has no part in front. A name without
    // "DC=" is also answered with an empty key, for instance one that is already in the short
    // form.
    if (p == VLStringWCHAR::npos || p == 0) return {};
    VLStringWCHAR sKey = sFDN.substr(0, p);
    return TrimTrailingChar(sKey, u',');
}

}  // namespace

bool EventGlobals::UpgradeReplicaFromV2(ds::VLDSContext& xDSContext) {
    if (m_nReplicaVersion != 2) {
        LogWith(VL_LOG_LEVEL_ERROR, kV2Prefix,
                u"Unable to upgrade Partial Replica from v2 to v%u, m_nReplicaVersion = %u.",
                kCurrentReplicaVersion, m_nReplicaVersion);
        return false;
    }
    LogWith(VL_LOG_LEVEL_WARNING, kV2Prefix,
            u"The Partial Replica must be upgraded from from v2 to v%u, m_nReplicaVersion = %u.",
            kCurrentReplicaVersion, m_nReplicaVersion);
    // Binds this step's prefix, so RequireFolder can log in its name.
    const auto log = [this](VLLogLevel n, const char16_t* pszText, const auto&... args) {
        LogWith(n, kV2Prefix, pszText, args...);
    };
    bool bOk = true;
    VLStringWCHAR sComputer;
    VLStringWCHAR sDomain;
    // This step queries the directory for the managers of groups, so it needs an active security
    // context before any entry is touched.
    if (!xDSContext.IsActiveSecurityContext()) {
        LogWith(VL_LOG_LEVEL_ERROR, kV2Prefix, u"xDSContext.IsActiveSecurityContext() returned false.");
        bOk = false;
    }
    if (bOk) {
        // The domain is found by way of this computer: its FDN comes first and the domain part is
        // derived from that, then used below as the root for lookups by GUID.
        const VLResult r = ds::GetLocalSystemFDN(xDSContext, sComputer);
        if (VLFailed(r)) {
            LogWith(VL_LOG_LEVEL_ERROR, kV2Prefix, u"Called GetLocalSystemFDN(), Result = %d.", r);
            bOk = false;
        }
    }
    if (bOk) {
        const VLResult r = ds_ad::GetDomainFDNFromFDN(sDomain, sComputer);
        if (VLFailed(r)) {
            LogWith(VL_LOG_LEVEL_ERROR, kV2Prefix, u"Called GetDomainFDNFromFDN(), Result = %d.", r);
            bOk = false;
        }
    }
    const VLStringWCHAR sFDNFolder = GetReplicaFDNPathSpec();
    bOk = bOk && RequireFolder(GetReplicaGUIDPathSpec(), u"GetReplicaGUIDPathSpec", log) &&
          RequireFolder(sFDNFolder, u"GetReplicaFDNPathSpec", log);
    const ds_ad::VLADsPath xDomainPath(u"LDAP://" + sDomain);
    bOk =
        bOk && ForEachEntry(kV2Prefix, [&](PartialReplicaEntry& xEntry, const VLStringWCHAR& sFile) {
            // Deleted entries keep their old version. Entries that are already current are passed
            // over, so a run after an interruption goes on where the last one stopped. Old
            // subfolders left beside a current entry are removed by UpgradeReplicaFromV3, which
            // runs next.
            if (xEntry.m_bIsDeleted || xEntry.m_nVersion == kPartialReplicaEntryVersion) return true;
            LogWith(VL_LOG_LEVEL_VERBOSE, kV2Prefix,
                    u"PRE is not at current version for file \"%ls\".  This PRE will be upgraded.", sFile);
            // Groups get their manager from the directory here. Other types need no lookup and go
            // straight to the upgrade below.
            if (xEntry.m_eObjectType == ds::ds_object_class_group) {
                ds::VLDSObjectInfo xGroup;
                VLStringWCHAR sManagedBy;
                ds::VLDSObjectInfo xManager;
                // The group is looked up by GUID, so it is found even if it was renamed or moved
                // after the entry was written. The FDN used for the next query comes from this
                // answer, not from the entry.
                VLResult r = ds::GetObjectInfoFromGUID(xDSContext, xDomainPath, xEntry.m_sGUID, xGroup,
                                                       kObjectInfoFields);
                if (VLFailed(r)) {
                    LogWith(VL_LOG_LEVEL_ERROR, kV2Prefix,
                            u"Called vl::ds::GetObjectInfoFromGUID(..., L\"%ls\", ...), Result = %d.",
                            xEntry.m_sGUID, r);
                } else {
                    r = ds::GetAttributeValue(xDSContext, xGroup.GetFDN(), sManagedBy, u"managedBy");
                    // A group without a manager is normal. The missing attribute is turned into
                    // success, and the empty value then skips the lookup of the manager.
                    if (r == VLR_DS_ATTRIBUTE_NOT_FOUND) r = VLR_SUCCESS;
                    if (VLFailed(r))
                        LogWith(
                            VL_LOG_LEVEL_ERROR, kV2Prefix,
                            u"Called vl::ds::GetAttributeValue(..., L\"%ls\", L\"%ls\", ...), Result = %d.",
                            xGroup.GetFDN(), u"managedBy", r);
                }
                if (VLSucceeded(r) && !sManagedBy.empty()) {
                    r = ds::GetObjectInfo(xDSContext, sManagedBy, xManager, kObjectInfoFields);
                    if (VLFailed(r)) {
                        LogWith(VL_LOG_LEVEL_ERROR, kV2Prefix,
                                u"Called vl::ds::GetObjectInfo(..., L\"%ls\", ...), Result = %d.", sManagedBy,
                                r);
                    } else {
                        // The directory names the manager by FDN, but the entry stores GUIDs,
                        // hence the second lookup.
                        xEntry.m_setManagers.insert(xManager.GetObjectGUID());
                    }
                }
                // Reached after a failure in any of the three queries. Returning true keeps the
                // loop going, so one group that cannot be resolved does not stop the others; this
                // entry is neither upgraded nor saved.
                if (VLFailed(r)) {
                    // The entry stays behind without its managers: have the
                    // processor rebuild the replica from the directory.
                    LogWith(VL_LOG_LEVEL_ERROR, kV2Prefix, u"Failed to upgrade PRE for file \"%ls\".", sFile);
                    SetReplicaUpgradeRequired(true);
                    return true;
                }
            }
            // Must come before the save, because SaveToFile refuses an entry below the current
            // version. The managers were added above so that the same save writes their markers.
            if (!xEntry.UpgradeToCurrentVersion()) {
                LogWith(VL_LOG_LEVEL_ERROR, kV2Prefix,
                        u"Failed to upgrade PRE to current version for file \"%ls\".", sFile);
                return false;
            }
            if (!xEntry.SaveToFile(sFile)) {
                LogWith(VL_LOG_LEVEL_ERROR, kV2Prefix, u"Failed to save upgraded PRE to to file \"%ls\".",
                        sFile);
                return false;
            }
            LogWith(VL_LOG_LEVEL_SUCCESS, kV2Prefix, u"Upgraded PRE and saved it to file \"%ls\".", sFile);
            return true;
        });
    if (bOk) {
        LogWith(VL_LOG_LEVEL_INFORMATIONAL, kV2Prefix, u"Enumerating FDN link files...");
        VLStringListW xFiles;
        const VLResult r = fs::DirList(sFDNFolder, kDatMask, xFiles);
        if (VLFailed(r)) {
            LogWith(VL_LOG_LEVEL_ERROR, kV2Prefix,
                    u"Called vl::fs::DirList(\"%ls\", \"%ls\", ...), Result = %d.", sFDNFolder, kDatMask, r);
            bOk = false;
        } else {
            LogWith(VL_LOG_LEVEL_INFORMATIONAL, kV2Prefix, u"Enumerated %llu FDN link files.",
                    static_cast<std::uint64_t>(xFiles.size()));
        }
        std::uint64_t nDone = 0;
        for (const VLStringWCHAR& sFile : xFiles) {
            if (!bOk) break;
            if (++nDone % kStructureProgressEvery == 0)
                LogWith(VL_LOG_LEVEL_INFORMATIONAL, kV2Prefix, u"Processed %llu out of %llu FDN link files.",
                        nDone, static_cast<std::uint64_t>(xFiles.size()));
            const VLStringWCHAR sKey = FDNKeyOf(fs::DecodeFSObjName(fs::GetFSObjNameWithoutExtension(sFile)));
            if (sKey.empty()) continue;
            const VLStringWCHAR sNewName = fs::EncodeFSObjName(sKey) + u".dat";
            const VLResult rr = fs::RenameFile(sFile, sNewName);
            if (VLFailed(rr)) {
                LogWith(VL_LOG_LEVEL_ERROR, kV2Prefix,
                        u"Called vl::fs::RenameFile(\"%ls\", \"%ls\"), Result = %d.", sFile, sNewName, rr);
                bOk = false;
            }
        }
        LogWith(VL_LOG_LEVEL_INFORMATIONAL, kV2Prefix, u"Processed %llu out of %llu FDN link files.", nDone,
                static_cast<std::uint64_t>(xFiles.size()));
    }
    // Ends at 3, not at the current version: the following steps still have to run, and
    // UpgradeReplicaFromV3 accepts nothing but 3.
    return FinishUpgradeStep(kV2Prefix, bOk, 3);
}

bool EventGlobals::UpgradeReplicaFromV3() {
    if (m_nReplicaVersion != 3) {
        LogWith(VL_LOG_LEVEL_ERROR, kV3Prefix,
                u"Unable to upgrade Partial Replica from v3 to v%u, m_nReplicaVersion = %u.",
                kCurrentReplicaVersion, m_nReplicaVersion);
        return false;
    }
    LogWith(VL_LOG_LEVEL_WARNING, kV3Prefix,
            u"The Partial Replica must be upgraded from from v3 to v%u, m_nReplicaVersion = %u.",
            kCurrentReplicaVersion, m_nReplicaVersion);
    const auto log = [this](VLLogLevel n, const char16_t* pszText, const auto&... args) {
        LogWith(n, kV3Prefix, pszText, args...);
    };
    // Unlike the step before it, this one works from the stored files alone and needs no directory
    // connection.
    bool bOk = RequireFolder(GetReplicaGUIDPathSpec(), u"GetReplicaGUIDPathSpec", log);
    bOk = bOk && ForEachEntry(kV3Prefix, [&](PartialReplicaEntry& xEntry, const VLStringWCHAR& sFile) {
              // A deleted entry is left in its old version, as in the previous step, and this does
              // not count against the step.
              if (xEntry.m_bIsDeleted) return true;
              // Switched already, its old subfolders not yet removed: finish.
              if (xEntry.m_nVersion == kPartialReplicaEntryVersion) {
                  return xEntry.RemoveOldMembershipFolders(PartialReplicaEntry::EntryFolderOf(sFile));
              }
              LogWith(VL_LOG_LEVEL_VERBOSE, kV3Prefix,
                      u"PRE is not at current version for file \"%ls\".  This PRE will be upgraded.", sFile);
              // By now the load has collected the members from the typed subfolders as well, which
              // it does for entries below version 4. Switching the version first would hide those
              // members from a load, so the set has to be complete before the save writes it in
              // the new layout.
              if (!xEntry.UpgradeToCurrentVersion()) {
                  LogWith(VL_LOG_LEVEL_ERROR, kV3Prefix,
                          u"Failed to upgrade PRE to current version for file \"%ls\".", sFile);
                  return false;
              }
              // A failure ends the step with the stored version unchanged. The next run visits the
              // entries again: finished ones take the short branch above, and the one that failed
              // is tried once more.
              if (!xEntry.SaveToFile(sFile)) {
                  LogWith(VL_LOG_LEVEL_ERROR, kV3Prefix, u"Failed to save upgraded PRE to to file \"%ls\".",
                          sFile);
                  return false;
              }
              LogWith(VL_LOG_LEVEL_SUCCESS, kV3Prefix, u"Upgraded PRE and saved it to file \"%ls\".", sFile);
              return true;
          });
    return FinishUpgradeStep(kV3Prefix, bOk, 4);
}

bool EventGlobals::UpgradeReplicaFromV4() {
    if (m_nReplicaVersion != 4) {
        LogWith(VL_LOG_LEVEL_ERROR, kV4Prefix,
                u"Unable to upgrade Partial Replica from v4 to v%u, m_nReplicaVersion = %u.",
                kCurrentReplicaVersion, m_nReplicaVersion);
        return false;
    }
    LogWith(VL_LOG_LEVEL_WARNING, kV4Prefix,
            u"The Partial Replica must be upgraded from from v4 to v%u, m_nReplicaVersion = %u.",
            kCurrentReplicaVersion, m_nReplicaVersion);
    const auto log = [this](VLLogLevel n, const char16_t* pszText, const auto&... args) {
        LogWith(n, kV4Prefix, pszText, args...);
    };
    const VLStringWCHAR sTypes = GetReplicaObjectTypesPathSpec();
    // Layouts before 5 have no "object_types": this step brings it.
    if (!sTypes.empty() && !IsExistingDir(sTypes)) CreateOneDir(sTypes);
    // This also catches a failure of the folder creation just above, whose result is not looked at
    // there.
    bool bOk = RequireFolder(GetReplicaGUIDPathSpec(), u"GetReplicaGUIDPathSpec", log) &&
               RequireFolder(sTypes, u"GetReplicaObjectTypesPathSpec", log);
    // The markers are made durable together, before the new version is set.
    StoreWriteBatch xWrites;
    // Remembers which folders this run has already asked for. With 10000 users the type folder is
    // requested once, while 10000 markers are written into it.
    std::set<VLStringWCHAR> xMade;
    const auto mark = [&](const VLStringWCHAR& sFolder, const VLStringWCHAR& sGUID) {
        // The name is recorded before the folder is made. This does no harm if the creation fails,
        // because false then ends the whole step and the set is discarded with it.
        if (xMade.insert(sFolder).second) {
            const VLResult r = MakeStoreFolder(sFolder);
            if (VLFailed(r)) {
                LogWith(VL_LOG_LEVEL_ERROR, kV4Prefix, u"Failed to create directory \"%ls\", Result = %d.",
                        sFolder, r);
                return false;
            }
        }
        const VLStringWCHAR sMarker = fs::CombineFSObjSpec(sFolder, fs::EncodeFSObjName(sGUID) + u".dat");
        // The marker is empty: its folder gives the type and its name gives the object. Running
        // the step again writes the same names with the same content, so repeating it is harmless.
        const VLResult r = WriteStoreFile(sMarker, std::string());
        if (VLFailed(r)) {
            LogWith(VL_LOG_LEVEL_ERROR, kV4Prefix, u"Called PutStringToFile(L\"%ls\", ...), Result = %d.",
                    sMarker, r);
            return false;
        }
        return true;
    };
    bOk =
        bOk && ForEachEntry(kV4Prefix, [&](PartialReplicaEntry& xEntry, const VLStringWCHAR&) {
            // The folder is named after the numeric value of the type, so an entry of type 1 is
            // marked in object_types/1. Changing those numbers would detach the markers already on
            // disk. Deleted entries are marked too, unlike in the two steps before, which pass
            // them over.
            const VLStringWCHAR sTypeFolder = fs::CombineFSObjSpec(
                sTypes, MakeWStringFromUInt64(static_cast<std::uint32_t>(xEntry.m_eObjectType)));
            if (!mark(sTypeFolder, xEntry.m_sGUID)) return false;
            // A container gets two markers, one below its own type and one in the common
            // "containers" folder. For other entries the first one is enough.
            return !xEntry.IsContainer() || mark(fs::CombineFSObjSpec(sTypes, u"containers"), xEntry.m_sGUID);
        });
    // The commit has to succeed before the version is raised. Otherwise a crash could leave a
    // replica that claims the new layout while some of its markers never reached the disk.
    if (bOk && !CommitStoreWrites()) {
        LogWith(VL_LOG_LEVEL_ERROR, kV4Prefix, u"Failed to make the object type markers durable.");
        bOk = false;
    }
    // With 5 stored, ValidateReplicaStructure demands the object types folder as well, which this
    // step has created and filled.
    return FinishUpgradeStep(kV4Prefix, bOk, 5);
}

}  // namespace vl::qv::event_monitor
