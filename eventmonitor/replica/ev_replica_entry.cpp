/*
 * Keeps the replica record of one directory object on disk: a signed XML file for its attributes
 * and, next to it, a folder of the same base name with one empty marker file per link. A link from
 * a group to a member or manager is stored twice, as a marker in the group's folder and as a
 * back-link in the other object's folder. Loading verifies and parses the XML first, because
 * version and class decide which marker folders are read. Saving keeps both sides in step and
 * orders its writes so that an interrupted upgrade loses no member.
 */
#include "eventmonitor/replica/ev_replica_entry.h"

#include <vector>

#include "common/core/vl_xml.h"
#include "common/core/vl_xml_persistence.h"
#include "common/ext/vl_fs_names.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_helpers.h"
#include "eventmonitor/store/ev_xml_text.h"

namespace vl::qv::event_monitor {

namespace {

constexpr VLLogCategory kReplicaLogCategory = 4;
constexpr const char16_t* kMask = u"*.dat";

VLStringWCHAR Join(const VLStringWCHAR& sFolder, const VLStringWCHAR& sName) {
    return fs::CombineFSObjSpec(sFolder, sName);
}

// The same form serves both sides of a link: a marker is named after the member, its back-link
// after the entry that holds the member. The encoding must be reversible, since LoadMembership
// gets the GUID back from the file name alone.
VLStringWCHAR MarkerName(const VLStringWCHAR& sGUID) {
    return fs::EncodeFSObjName(sGUID) + u".dat";
}

// The parent of a path; empty when it has none (a root).
VLStringWCHAR ParentFolder(const VLStringWCHAR& sPath) {
    // A path that is returned as its own parent counts as having none. Callers test for the empty
    // result before they build paths to neighbouring entries.
    const VLStringWCHAR sParent = fs::GetFSObjParentSpec(fs::DefaultFSContext(), sPath);
    return sParent.empty() || CompareWStringNoCase(sParent, sPath) == 0 ? VLStringWCHAR() : sParent;
}

bool IsContainerType(ds::ds_object_class e) {
    return (e >= 4 && e <= 7) || e == 9;
}

}  // namespace

// A membership folder and its counterpart in the other entries' folders.
struct PartialReplicaEntry::MembershipKind {
    const char16_t* pszFolder;
    const char16_t* pszOtherSide;
    std::vector<const char16_t*> xOldSubfolders;  // typed subfolders of versions 2 and 3
    // These three names are used in log lines only. A null marks an operation that is not run for
    // the kind: the back-link kinds are not saved and the two group-owned kinds are not cleaned
    // up.
    const char16_t* pszLoad;
    const char16_t* pszSave;
    const char16_t* pszCleanup;
};

// Direct members and managers are the links a group owns. Its saves write them, together with the
// matching file in the other object's folder.
const PartialReplicaEntry::MembershipKind PartialReplicaEntry::s_xDirectMembers{
    u"direct_members",
    u"groups",
    {u"users", u"groups", u"computers"},
    u"LoadGroupDirectMembers",
    u"SaveGroupDirectMemberships",
    nullptr};
const PartialReplicaEntry::MembershipKind PartialReplicaEntry::s_xManagers{
    u"managers",          u"managed_objects",   {u"users", u"groups"},
    u"LoadGroupManagers", u"SaveGroupManagers", nullptr};
// The next two kinds mirror the ones above, with folder and other side swapped. Their files are
// written by the saves of other entries, so here they are only loaded and, for a deleted object,
// cleaned up.
const PartialReplicaEntry::MembershipKind PartialReplicaEntry::s_xGroups{
    u"groups", u"direct_members", {}, u"LoadGroups", nullptr, u"CleanupGroups"};
const PartialReplicaEntry::MembershipKind PartialReplicaEntry::s_xManagedObjects{
    u"managed_objects", u"managers", {}, u"LoadManagedObjects", nullptr, u"CleanupManagedObjects"};

PartialReplicaEntry::PartialReplicaEntry() : m_xLogHandle(kReplicaLogCategory, u"Event Processor") {
    Clear();
    if (m_xLogHandle.IsValid()) m_xLogHandle.SetOwnLevel(VL_LOG_LEVEL_CRITICAL);
}

PartialReplicaEntry::PartialReplicaEntry(const VLXMLMessageSignature& xSignature) : PartialReplicaEntry() {
    xSignature.CopyTo(m_xSignature);
}

// Leaves the signature object and the log handle alone, so the same object can go on to load
// another file. The version returns to the current one, but SaveToFile still refuses the entry
// while m_bLoaded is false.
void PartialReplicaEntry::Clear() {
    m_bLoaded = false;
    m_sGUID.clear();
    m_eObjectType = ds::ds_object_class_unknown;
    m_sClass.clear();
    m_sFDN.clear();
    m_bIsDeleted = false;
    m_sLastKnownFDN.clear();
    m_nWhenCreated = m_nCreateTS = m_nModifyTS = 0;
    m_sSAMAccountName.clear();
    m_nSAMAccountType = 0;
    m_sSID.clear();
    m_setSIDHistory.clear();
    m_nUserAccountControl = 0;
    m_sUPN.clear();
    m_nPrimaryGroupID = 0;
    m_nGroupType = 0;
    for (EventNameSet* p :
         {&m_setDirectMembers, &m_setManagers, &m_setGroups, &m_setManagedObjects, &m_setDirectMembersAdded,
          &m_setDirectMembersRemoved, &m_setManagersAdded, &m_setManagersRemoved})
        p->clear();
    m_nVersion = kPartialReplicaEntryVersion;
    m_bUpgradePending = false;
    m_bDirectMembersAdded = m_bDirectMembersRemoved = m_bManagersAdded = m_bManagersRemoved = false;
}

bool PartialReplicaEntry::IsContainer() const {
    // Also false after a successful LoadOwnFile, because that method leaves m_bLoaded unset.
    return m_bLoaded && IsContainerType(m_eObjectType);
}

// Changes only memory. The files follow at the next SaveToFile, which picks its upgrade order from
// m_bUpgradePending. Version 0 and versions newer than this code knows are refused.
bool PartialReplicaEntry::UpgradeToCurrentVersion() {
    if (m_nVersion == 0 || m_nVersion > kPartialReplicaEntryVersion) return false;
    m_nVersion = kPartialReplicaEntryVersion;
    m_bUpgradePending = true;
    return true;
}

bool PartialReplicaEntry::SetDelta(EventNameSet& xTarget, bool& bFlag, const EventNameSet& xSet) {
    if (m_nVersion < kPartialReplicaEntryVersion) return false;
    // A caller may pass the entry's own delta set after filling it in place; then only the flag is
    // brought up to date.
    if (&xTarget != &xSet) xTarget = xSet;
    // An empty set clears the flag. If both flags of a kind are clear, SaveMembership writes the
    // full set instead of a delta.
    bFlag = !xTarget.empty();
    return true;
}
// The four setters stand for, in order: direct members added, direct members removed, managers
// added, managers removed.
bool PartialReplicaEntry::SetFirstMembershipDelta(const EventNameSet& xSet) {
    return SetDelta(m_setDirectMembersAdded, m_bDirectMembersAdded, xSet);
}
bool PartialReplicaEntry::SetSecondMembershipDelta(const EventNameSet& xSet) {
    return SetDelta(m_setDirectMembersRemoved, m_bDirectMembersRemoved, xSet);
}
bool PartialReplicaEntry::SetThirdMembershipDelta(const EventNameSet& xSet) {
    return SetDelta(m_setManagersAdded, m_bManagersAdded, xSet);
}
bool PartialReplicaEntry::SetFourthMembershipDelta(const EventNameSet& xSet) {
    return SetDelta(m_setManagersRemoved, m_bManagersRemoved, xSet);
}

// --- XML ---------------------------------------------------------------------------------

template <typename... Args>
bool PartialReplicaEntry::LoadFailed(const char16_t* pszFormat, const Args&... args) {
    // Logging has to come before Clear, because the arguments may refer to members that Clear
    // empties. The fixed result false lets callers log, reset and fail in one return statement.
    m_xLogHandle.Log(VL_LOG_LEVEL_ERROR, pszFormat, args...);
    Clear();
    return false;
}

bool PartialReplicaEntry::LoadFromXML(const std::string& sXML) {
    Clear();
    std::string sEntry;
    // Taken without unescaping, since the text still contains nested elements. The single values
    // are unescaped later, when each is read.
    VLResult r = XMLParseToString(sXML, "ENTRY", sEntry, false);
    if (VLFailed(r))
        return LoadFailed(
            u"PartialReplicaEntry::LoadFromXML() - Called XMLParseToString(..., L\"ENTRY\", ...), "
            u"Result = %d.",
            r);
    // A text, read with unescaping ("" when the read fails); a required one
    // fails the load when it is empty.
    const auto read = [&](const char* pszTag, VLStringWCHAR& sOut) {
        // Missing and empty look the same to the caller: both give false. The result stays in r,
        // so that the message logged afterwards can show it.
        std::string s;
        r = XMLParseToString(sEntry, pszTag, s, true);
        sOut = VLSucceeded(r) ? UTF8ToWString(s) : VLStringWCHAR();
        return !sOut.empty();
    };
    const auto text = [&](const char* pszTag, VLStringWCHAR& sOut) {
        return read(pszTag, sOut) || LoadFailed(
                                         u"PartialReplicaEntry::LoadFromXML() - Called XMLParseToString(..., "
                                         u"L\"%ls\", ...), m_%ls = \"%ls\", Result = %d.",
                                         UTF8ToWString(pszTag), UTF8ToWString(pszTag), sOut, r);
    };
    // A required number: a failed read fails the load.
    const auto number = [&](const char* pszTag, auto& nOut) {
        // The size of the target picks the parser, so one helper serves both the 32-bit and the
        // 64-bit fields.
        if constexpr (sizeof(nOut) == sizeof(std::uint32_t)) {
            r = XMLParseToUInt32(sEntry, pszTag, nOut);
        } else {
            r = XMLParseToUInt64(sEntry, pszTag, nOut);
        }
        return VLSucceeded(r) ||
               LoadFailed(
                   u"PartialReplicaEntry::LoadFromXML() - Called XMLParseToString(..., L\"%ls\", ...), "
                   u"Result = %d.",
                   UTF8ToWString(pszTag), r);
    };

    std::uint32_t nType = 0;
    r = XMLParseToUInt32(sEntry, "TYPE", nType);
    if (VLFailed(r) || nType != kPartialReplicaEntryType)
        return LoadFailed(
            u"PartialReplicaEntry::LoadFromXML() - Called XMLParseToString(..., L\"TYPE\", ...), Entry "
            u"Type = %u, Result = %d.",
            nType, r);
    std::uint32_t nVersion = 0;
    r = XMLParseToUInt32(sEntry, "VERSION", nVersion);
    m_nVersion = nVersion;
    // Versions from 1 up to the current one are read. A newer one is refused, as its layout is not
    // known here.
    if (VLFailed(r) || nVersion == 0 || nVersion > kPartialReplicaEntryVersion)
        return LoadFailed(
            u"PartialReplicaEntry::LoadFromXML() - Called XMLParseToString(..., L\"VERSION\", ...), "
            u"m_nVersion = %u, Result = %d.",
            nVersion, r);
    if (!text("CLASS", m_sClass)) return false;
    // The class is read this early because the object type decides which of the later tags are
    // required.
    m_eObjectType = ds_ad::GetObjectTypeFromClass(m_sClass);
    if (m_eObjectType == ds::ds_object_class_unknown)
        return LoadFailed(
            u"PartialReplicaEntry::LoadFromXML() - Called GetObjectTypeFromClass(L\"%ls\"), "
            u"m_eObjectType = ds_object_class_unknown.",
            m_sClass);
    std::uint32_t nDeleted = 0;
    if (!number("CREATETS", m_nCreateTS) || !number("MODIFYTS", m_nModifyTS) || !text("GUID", m_sGUID) ||
        !text("FDN", m_sFDN) || !number("ISDELETED", nDeleted)) {
        return false;
    }
    // Only the value 1 means deleted; any other number that parses counts as not deleted.
    m_bIsDeleted = nDeleted == 1;
    // A deleted entry without its last known name is still usable, so this gives a warning and the
    // load goes on.
    if (m_bIsDeleted && !read("LASTKNOWNFDN", m_sLastKnownFDN))
        m_xLogHandle.Log(
            VL_LOG_LEVEL_WARNING,
            u"PartialReplicaEntry::LoadFromXML() - Called XMLParseToString(..., L\"LASTKNOWNFDN\", "
            u"...), m_sLastKnownFDN is empty, Result = %d.",
            r);
    if (!number("WHENCREATED", m_nWhenCreated)) return false;
    const bool bAccount = m_eObjectType == ds::ds_object_class_user ||
                          m_eObjectType == ds::ds_object_class_group ||
                          m_eObjectType == ds::ds_object_class_computer;
    if (bAccount) {
        if (!text("SAMACCOUNTNAME", m_sSAMAccountName)) return false;
        // SaveToXML leaves this tag out for deleted entries. Requiring it for them would make
        // their own files unreadable.
        if (!m_bIsDeleted && !number("SAMACCOUNTTYPE", m_nSAMAccountType)) return false;
        if (!text("SID", m_sSID)) return false;
        std::string sHistory;
        // The result is ignored because the tag is optional: SaveToXML writes it only for a
        // history that is not empty. A history that is present but does not parse does fail the
        // load.
        XMLParseToString(sEntry, "SIDHISTORY", sHistory, false);
        if (!sHistory.empty()) {
            r = XMLParseToSet(u"SID", m_setSIDHistory, UTF8ToWString(sHistory));
            if (VLFailed(r))
                return LoadFailed(
                    u"PartialReplicaEntry::LoadFromXML() - Called XMLParseToSet(..., L\"SID\", ...) for "
                    u"tag SIDHISTORY, Result = %d.",
                    r);
        }
    }
    // A user may have no UPN, so the result of the read is not checked.
    if (m_eObjectType == ds::ds_object_class_user) read("UPN", m_sUPN);
    if (m_eObjectType == ds::ds_object_class_user || m_eObjectType == ds::ds_object_class_computer) {
        if (!number("USERACCOUNTCONTROL", m_nUserAccountControl) ||
            !number("PRIMARYGROUPID", m_nPrimaryGroupID))
            return false;
    }
    if (m_eObjectType == ds::ds_object_class_group) {
        if (!number("GROUPTYPE", m_nGroupType)) return false;
        // Version 1 kept the members inside the XML; later versions keep them as marker files.
        // LoadFromFile runs no marker step for version 1, so the set filled here is the one that
        // stays.
        if (m_nVersion == 1) {
            std::string sMembers;
            XMLParseToString(sEntry, "DIRECTMEMBERS", sMembers, false);
            const VLStringWCHAR sWide = UTF8ToWString(sMembers);
            const char16_t* kLists[][2] = {
                {u"USERS", u"USER"}, {u"GROUPS", u"GROUP"}, {u"COMPUTERS", u"COMPUTER"}};
            for (const auto& pair : kLists) {
                if (sWide.empty()) break;
                VLStringWCHAR sList;
                // A list that cannot be found counts as empty, whereas one that is found and does
                // not parse fails the whole load.
                if (VLFailed(GetXMLElement(sWide, pair[0], sList, false, false))) sList.clear();
                if (sList.empty()) continue;
                EventNameSet xScratch;
                if (VLFailed(XMLParseToSet(pair[1], xScratch, sList))) {
                    Clear();
                    return false;
                }
                // The three typed lists end up in one set, so the entry no longer knows which
                // member was a user, a group or a computer.
                m_setDirectMembers.insert(xScratch.begin(), xScratch.end());
            }
        }
    }
    // Set last, so that no failed return above leaves an entry that claims to be loaded.
    m_bLoaded = true;
    return true;
}

std::string PartialReplicaEntry::SaveToXML() const {
    // The links are not part of this XML. A version 1 entry gets an empty string, because its
    // members live only in the XML and would be lost.
    if (m_nVersion < 2 || !m_bLoaded) return {};
    const auto str = [](const VLStringWCHAR& s, const char* pszTag) {
        return XMLElementFromString(WStringToUTF8(s), pszTag);
    };
    std::string s = "<ENTRY>";
    s += XMLElementFromUInt32("TYPE", kPartialReplicaEntryType);
    s += XMLElementFromUInt32("VERSION", m_nVersion);
    s += str(m_sGUID, "GUID");
    s += str(m_sClass, "CLASS");
    s += str(m_sFDN, "FDN");
    s += XMLElementFromUInt32("ISDELETED", m_bIsDeleted ? 1 : 0);
    s += str(m_sLastKnownFDN, "LASTKNOWNFDN");
    s += XMLElementFromUInt64("WHENCREATED", m_nWhenCreated);
    s += XMLElementFromUInt64("CREATETS", m_nCreateTS);
    s += XMLElementFromUInt64("MODIFYTS", m_nModifyTS);
    const bool bUser = m_eObjectType == ds::ds_object_class_user;
    const bool bComputer = m_eObjectType == ds::ds_object_class_computer;
    const bool bGroup = m_eObjectType == ds::ds_object_class_group;
    if (bUser || bGroup || bComputer) {
        s += str(m_sSAMAccountName, "SAMACCOUNTNAME");
        // Matches LoadFromXML, which asks for this tag only when the object is not deleted.
        if (!m_bIsDeleted) s += XMLElementFromUInt32("SAMACCOUNTTYPE", m_nSAMAccountType);
        s += str(m_sSID, "SID");
        if (!m_setSIDHistory.empty()) {
            s += "<SIDHISTORY>";
            for (const VLStringWCHAR& sSID : m_setSIDHistory) s += str(sSID, "SID");
            s += "</SIDHISTORY>";
        }
    }
    if (bUser) s += str(m_sUPN, "UPN");
    if (bUser || bComputer) {
        s += XMLElementFromUInt32("USERACCOUNTCONTROL", m_nUserAccountControl);
        s += XMLElementFromUInt32("PRIMARYGROUPID", m_nPrimaryGroupID);
    }
    if (bGroup) s += XMLElementFromUInt32("GROUPTYPE", m_nGroupType);
    return s + "</ENTRY>";
}

// --- Files --------------------------------------------------------------------------------

VLStringWCHAR PartialReplicaEntry::EntryFolderOf(const VLStringWCHAR& sFileSpec) {
    // Drops the extension and keeps the place: "/r/abc.dat" belongs to the folder "/r/abc".
    return Join(fs::GetFSObjParentSpec(fs::DefaultFSContext(), sFileSpec),
                fs::GetFSObjNameWithoutExtension(sFileSpec));
}

bool PartialReplicaEntry::LoadFromFile(const VLStringWCHAR& sFileSpec) {
    Clear();
    const VLStringWCHAR sEntryFolder = EntryFolderOf(sFileSpec);
    std::string sBytes;
    const VLResult r = ReadStoreFile(sFileSpec, sBytes);
    if (r == VLR_FILE_NOT_FOUND || r == VLR_INVALID_PARAMETER) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_ERROR,
            u"PartialReplicaEntry::LoadFromFile() - Called FileExists(L\"%ls\"), bResult = false.",
            sFileSpec);
        return false;
    }
    if (VLFailed(r)) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_ERROR,
            u"PartialReplicaEntry::LoadFromFile() - Called GetFileAsString(L\"%ls\", ...), Result = %d.",
            sFileSpec, r);
        return false;
    }
    // The signature fills the first kSignatureLength bytes and the document is the rest. A shorter
    // file must stop here, because substr throws when its start lies beyond the end.
    if (sBytes.size() < kSignatureLength) {
        m_xLogHandle.Log(VL_LOG_LEVEL_ERROR,
                         u"PartialReplicaEntry::LoadFromFile() - Signature too short for file \"%ls\".",
                         sFileSpec);
        return false;
    }
    const std::string sDocument = sBytes.substr(kSignatureLength);
    // Checked before parsing, so a document that does not match its signature never reaches
    // LoadFromXML.
    if (!m_xSignature.VerifySignature(sDocument, sBytes.substr(0, kSignatureLength))) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_ERROR,
            u"PartialReplicaEntry::LoadFromFile() - Called VerifySignature(...) for file \"%ls\", "
            u"bResult = false.",
            sFileSpec);
        return false;
    }
    if (!LoadFromXML(sDocument)) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_ERROR,
            u"PartialReplicaEntry::LoadFromFile() - Called LoadFromXML(...) for XML read in from file "
            u"\"%ls\", bResult = false.",
            sFileSpec);
        return false;
    }
    const bool bGroup = m_eObjectType == ds::ds_object_class_group;
    const bool bUser = m_eObjectType == ds::ds_object_class_user;
    const bool bComputer = m_eObjectType == ds::ds_object_class_computer;
    // Which marker folders exist depends on version and class. Version 2 has direct members only;
    // version 3 adds managers, managed objects and groups. For example, a version 3 computer loads
    // only its groups, while a version 2 user loads nothing.
    const struct {
        bool bApplies;
        VLResult (PartialReplicaEntry::*pfn)(const VLStringWCHAR&);
        const char16_t* pszName;
    } xSteps[] = {
        {m_nVersion >= 2 && bGroup, &PartialReplicaEntry::LoadGroupDirectMembers, u"LoadGroupDirectMembers"},
        {m_nVersion >= 3 && bGroup, &PartialReplicaEntry::LoadGroupManagers, u"LoadGroupManagers"},
        {m_nVersion >= 3 && (bUser || bGroup), &PartialReplicaEntry::LoadManagedObjects,
         u"LoadManagedObjects"},
        {m_nVersion >= 3 && (bUser || bGroup || bComputer), &PartialReplicaEntry::LoadGroups, u"LoadGroups"},
    };
    for (const auto& x : xSteps) {
        if (!x.bApplies) continue;
        const VLResult rr = (this->*x.pfn)(sEntryFolder);
        if (VLFailed(rr)) {
            m_xLogHandle.Log(VL_LOG_LEVEL_ERROR,
                             u"PartialReplicaEntry::LoadFromFile() - Called %ls(L\"%ls\"), Result = %d.",
                             x.pszName, sEntryFolder, rr);
            return false;
        }
    }
    return true;
}

// Reads the signed file alone, without the marker folders. A missing file is told apart through
// bMissing and is not logged; other failures are logged and leave bMissing false.
bool PartialReplicaEntry::LoadOwnFile(const VLStringWCHAR& sFileSpec, bool& bMissing) {
    Clear();
    std::string sBytes;
    const VLResult r = ReadStoreFile(sFileSpec, sBytes);
    bMissing = r == VLR_FILE_NOT_FOUND;
    if (bMissing) return false;
    // The order of the conditions matters: the size test protects the substr calls, and the
    // signature is verified before the XML is parsed.
    const bool bOK =
        VLSucceeded(r) && sBytes.size() >= kSignatureLength &&
        m_xSignature.VerifySignature(sBytes.substr(kSignatureLength), sBytes.substr(0, kSignatureLength)) &&
        LoadFromXML(sBytes.substr(kSignatureLength));
    if (!bOK) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_ERROR,
            u"PartialReplicaEntry::LoadOwnFile() - Failed to load the entry file \"%ls\", Result = %d.",
            sFileSpec, r);
    }
    // Without its links a save would drop them.
    m_bLoaded = false;
    return bOK;
}

bool PartialReplicaEntry::SaveToFile(const VLStringWCHAR& sFileSpec) {
    // An unloaded entry would write a PRE that can never be loaded again.
    if (m_nVersion < kPartialReplicaEntryVersion || !m_bLoaded) return false;
    const VLStringWCHAR sEntryFolder = EntryFolderOf(sFileSpec);
    // The signature covers the XML declaration and the line end too. LoadFromFile verifies exactly
    // the bytes after the signature, so the text signed here must be the text written.
    const std::string sDocument = std::string(kXMLDeclaration) + "\r\n" + SaveToXML();
    std::string sSignature;
    // Done before any file is touched, so a failure here leaves the store as it was.
    if (!m_xSignature.GenerateSignature(sDocument, sSignature)) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_ERROR,
            u"PartialReplicaEntry::SaveToFile() - Called GenerateSignature(...) for file \"%ls\", "
            u"bResult = false.",
            sFileSpec);
        return false;
    }
    using Step = VLResult (PartialReplicaEntry::*)(const VLStringWCHAR&);
    const auto run = [&](bool bApplies, Step pfn, const char16_t* pszName) {
        // A step that does not apply counts as done, which lets the callers chain steps with "&&"
        // and stop at the first failure.
        if (!bApplies) return true;
        const VLResult r = (this->*pfn)(sEntryFolder);
        if (VLFailed(r)) {
            m_xLogHandle.Log(VL_LOG_LEVEL_ERROR,
                             u"PartialReplicaEntry::SaveToFile() - Called %ls(L\"%ls\"), Result = %d.",
                             pszName, sEntryFolder, r);
        }
        return VLSucceeded(r);
    };
    const auto markers = [&] {
        return run(true, &PartialReplicaEntry::SaveGroupDirectMemberships, u"SaveGroupDirectMemberships") &&
               run(true, &PartialReplicaEntry::SaveGroupManagers, u"SaveGroupManagers");
    };
    // An upgrade writes the new markers while the stored entry still reads
    // the old typed subfolders, switches the entry next and removes those
    // subfolders last: a stop anywhere in between loses no member.
    const bool bUpgrade = m_bUpgradePending;
    // Until the entry file is replaced, a reader sees the old version. For versions 2 and 3
    // LoadMembership reads the main member folder as well as the typed subfolders, and a version 1
    // entry still has its members in the XML.
    if (bUpgrade && !markers()) return false;
    // Replaced in one step: a crash leaves the old PRE or the new one.
    const VLResult r = WriteStoreFile(sFileSpec, sSignature + sDocument);
    if (VLFailed(r)) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_ERROR,
            u"PartialReplicaEntry::SaveToFile() - Called PutStringToFile(L\"%ls\", ...), Result = %d.",
            sFileSpec, r);
        return false;
    }
    if (s_xTestHooks.fnPoint) s_xTestHooks.fnPoint("entry-written", *this);
    // In an ordinary save the entry file has already been replaced at this point. If a marker
    // fails, the delta that was being written keeps its set and flag, so another save of this
    // object tries it again.
    if (!bUpgrade && !markers()) return false;
    // A deleted object is taken out of the groups that list it and the objects it manages. The
    // sets only decide whether a cleanup is needed; the files to remove are found by listing the
    // folders.
    if (!run(m_bIsDeleted && !m_setManagedObjects.empty(), &PartialReplicaEntry::CleanupManagedObjects,
             u"CleanupManagedObjects") ||
        !run(m_bIsDeleted && !m_setGroups.empty(), &PartialReplicaEntry::CleanupGroups, u"CleanupGroups")) {
        return false;
    }
    if (bUpgrade && !RemoveOldMembershipFolders(sEntryFolder)) return false;
    // Cleared only after everything succeeded. A retry after a failure with the same object
    // therefore goes through the upgrade order again.
    m_bUpgradePending = false;
    return true;
}

bool PartialReplicaEntry::RemoveOldMembershipFolders(const VLStringWCHAR& sEntryFolder) {
    // Entries of an older version still read these subfolders, so they may go only once the
    // version is the current one.
    if (m_nVersion < kPartialReplicaEntryVersion || sEntryFolder.empty()) return false;
    for (const MembershipKind* pxKind : {&s_xDirectMembers, &s_xManagers}) {
        for (const char16_t* pszSub : pxKind->xOldSubfolders) {
            // For direct members this gives paths such as "<entry>/direct_members/users".
            const VLStringWCHAR sSub = Join(Join(sEntryFolder, pxKind->pszFolder), pszSub);
            // A subfolder that is already gone is skipped, so a removal that stopped halfway can
            // simply be run again.
            if (!IsExistingDir(sSub)) continue;
            const VLResult r = s_xTestHooks.fnRemoveOldFolder ? s_xTestHooks.fnRemoveOldFolder(sSub)
                                                              : fs::RemoveDir(sSub, kRemoveResettingSecurity);
            if (VLFailed(r)) {
                m_xLogHandle.Log(
                    VL_LOG_LEVEL_ERROR,
                    u"PartialReplicaEntry::%ls() - Called RemoveDir(L\"%ls\", ...), Result = %d.",
                    pxKind->pszSave, sSub, r);
                return false;
            }
        }
    }
    return true;
}

// --- Membership folders ---------------------------------------------------------------------

VLResult PartialReplicaEntry::LoadGroupDirectMembers(const VLStringWCHAR& sEntryFolder) {
    // This wrapper and those below tie a kind to its folder work. They all share one signature, so
    // the step lists in LoadFromFile and SaveToFile can hold them as member pointers.
    return LoadMembership(s_xDirectMembers, sEntryFolder, m_setDirectMembers);
}
VLResult PartialReplicaEntry::LoadGroupManagers(const VLStringWCHAR& sEntryFolder) {
    return LoadMembership(s_xManagers, sEntryFolder, m_setManagers);
}
VLResult PartialReplicaEntry::LoadGroups(const VLStringWCHAR& sEntryFolder) {
    return LoadMembership(s_xGroups, sEntryFolder, m_setGroups);
}
VLResult PartialReplicaEntry::LoadManagedObjects(const VLStringWCHAR& sEntryFolder) {
    return LoadMembership(s_xManagedObjects, sEntryFolder, m_setManagedObjects);
}
VLResult PartialReplicaEntry::SaveGroupDirectMemberships(const VLStringWCHAR& sEntryFolder) {
    return SaveMembership(s_xDirectMembers, sEntryFolder);
}
VLResult PartialReplicaEntry::SaveGroupManagers(const VLStringWCHAR& sEntryFolder) {
    return SaveMembership(s_xManagers, sEntryFolder);
}
VLResult PartialReplicaEntry::CleanupGroups(const VLStringWCHAR& sEntryFolder) {
    return Cleanup(s_xGroups, sEntryFolder);
}
VLResult PartialReplicaEntry::CleanupManagedObjects(const VLStringWCHAR& sEntryFolder) {
    return Cleanup(s_xManagedObjects, sEntryFolder);
}

VLResult PartialReplicaEntry::LoadMembership(const MembershipKind& xKind, const VLStringWCHAR& sEntryFolder,
                                             EventNameSet& xSet) {
    // Emptied first, so a link folder that does not exist gives an empty set and success rather
    // than stale names.
    xSet.clear();
    if (sEntryFolder.empty()) return VLR_INVALID_PARAMETER;
    const VLStringWCHAR sFolder = Join(sEntryFolder, xKind.pszFolder);
    std::vector<VLStringWCHAR> xFolders{sFolder};
    // Before the current version the links were sorted by type into subfolders. Direct members are
    // then read from four places: the folder itself and its users, groups and computers
    // subfolders. A name found twice enters the set once.
    if (m_nVersion < kPartialReplicaEntryVersion) {
        for (const char16_t* pszSub : xKind.xOldSubfolders) xFolders.push_back(Join(sFolder, pszSub));
    }
    for (const VLStringWCHAR& sDir : xFolders) {
        if (!IsExistingDir(sDir)) continue;
        VLStringListW xNames;
        const VLResult r = fs::SimpleDirList(sDir, kMask, xNames);
        if (VLFailed(r)) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_ERROR,
                u"PartialReplicaEntry::%ls() - Called SimpleDirList(L\"%ls\", L\"%ls\", ...), Result = "
                u"%d.",
                xKind.pszLoad, sDir, kMask, r);
            // A partly filled set could be mistaken for the full one, so nothing is kept when a
            // listing fails.
            xSet.clear();
            return r;
        }
        for (const VLStringWCHAR& sName : xNames) {
            // The GUID comes from the file name alone; the content of a marker is never read.
            const VLStringWCHAR sGUID = fs::DecodeFSObjName(fs::GetFSObjNameWithoutExtension(sName));
            if (sGUID.empty()) {
                // Not written by this system: no member can be read from it.
                m_xLogHandle.Log(
                    VL_LOG_LEVEL_WARNING,
                    u"PartialReplicaEntry::%ls() - Skipping marker file \"%ls\" in \"%ls\", its name "
                    u"does not decode.",
                    xKind.pszLoad, sName, sDir);
                continue;
            }
            xSet.insert(sGUID);
        }
    }
    return VLR_SUCCESS;
}

VLResult PartialReplicaEntry::SaveMembership(const MembershipKind& xKind, const VLStringWCHAR& sEntryFolder) {
    // The kind is recognised by its address, and whatever is not the direct members is treated as
    // the managers. Only these two kinds may be passed in.
    const bool bDirect = &xKind == &s_xDirectMembers;
    const EventNameSet& xFull = bDirect ? m_setDirectMembers : m_setManagers;
    EventNameSet& xAdded = bDirect ? m_setDirectMembersAdded : m_setManagersAdded;
    EventNameSet& xRemoved = bDirect ? m_setDirectMembersRemoved : m_setManagersRemoved;
    // References on purpose: clearing the sets and flags further down changes the entry itself.
    bool& bAdded = bDirect ? m_bDirectMembersAdded : m_bManagersAdded;
    bool& bRemoved = bDirect ? m_bDirectMembersRemoved : m_bManagersRemoved;
    const char16_t* pszOp = xKind.pszSave;

    if (sEntryFolder.empty()) return VLR_INVALID_PARAMETER;
    if (m_nVersion < kPartialReplicaEntryVersion) return 4;  // "The schema version is invalid."
    const VLStringWCHAR sFolder = Join(sEntryFolder, xKind.pszFolder);
    VLResult rCreate = VLR_SUCCESS;
    const bool bNewFolder = !IsExistingDir(sFolder);
    if (bNewFolder) {
        rCreate = MakeStoreFolder(sFolder);
        if (VLFailed(rCreate) && !bDirect)
            m_xLogHandle.Log(VL_LOG_LEVEL_ERROR,
                             u"PartialReplicaEntry::%ls() - Called CreateDir(L\"%ls\", ...), Result = %d.",
                             pszOp, sFolder, rCreate);
    }
    // Walks up from the link folder: "<guids>/<me>/direct_members" gives "<guids>/<me>" and then
    // "<guids>". The folders of the members are expected right under that last one, next to this
    // entry's own.
    const VLStringWCHAR sEntry = ParentFolder(sFolder);
    const VLStringWCHAR sGuidFolder = sEntry.empty() ? VLStringWCHAR() : ParentFolder(sEntry);
    if (sEntry.empty() || sGuidFolder.empty()) return VLR_INVALID_PARAMETER;
    if (VLFailed(rCreate)) return rCreate;

    const VLStringWCHAR sMe = MarkerName(m_sGUID);
    const auto logFile = [&](const char16_t* pszCall, const VLStringWCHAR& sPath, VLResult r) {
        m_xLogHandle.Log(VL_LOG_LEVEL_ERROR,
                         u"PartialReplicaEntry::%ls() - Called %ls(L\"%ls\", ...), Result = %d.", pszOp,
                         pszCall, sPath, r);
        return r;
    };
    // The marker in this folder and the back-link in the member's folder,
    // made when missing. Store writes: within the pass's write batch they
    // are made durable together with the entry and its records.
    std::uint64_t nWritten = 0;
    const auto add = [&](const VLStringWCHAR& sGUID) {
        const VLStringWCHAR sMarker = Join(sFolder, MarkerName(sGUID));
        // Marker files are empty; that the file exists is the whole message. Writing one that is
        // already there changes nothing, so an add can be repeated.
        VLResult r = WriteStoreFile(sMarker, std::string());
        if (VLFailed(r)) return logFile(u"PutStringToFile", sMarker, r);
        const VLStringWCHAR sBackFolder =
            Join(Join(sGuidFolder, fs::EncodeFSObjName(sGUID)), xKind.pszOtherSide);
        const VLStringWCHAR sBack = Join(sBackFolder, sMe);
        r = WriteStoreFile(sBack, std::string());
        // The write is tried first, and the folder is made only when it turns out to be missing;
        // then the write is repeated once. Members that already have the folder need no extra
        // check.
        if (r == VLR_FILE_NOT_FOUND) {
            r = MakeStoreFolder(sBackFolder);
            if (VLFailed(r)) return logFile(u"CreateDir", sBackFolder, r);
            r = WriteStoreFile(sBack, std::string());
        }
        if (VLFailed(r)) return logFile(u"PutStringToFile", sBack, r);
        // Counts the links whose two files were both written in this call, so a test can step in
        // after a chosen one.
        if (s_xTestHooks.fnMember) s_xTestHooks.fnMember(++nWritten);
        return VLR_SUCCESS;
    };
    // The back-link first, then the marker: a marker never outlives the
    // knowledge of where its back-link is.
    const auto remove = [&](const VLStringWCHAR& sEncodedMember, const VLStringWCHAR& sMarker) {
        // Takes the encoded name instead of a GUID, so a marker whose name does not decode can be
        // removed as well.
        const VLStringWCHAR sBack = Join(Join(Join(sGuidFolder, sEncodedMember), xKind.pszOtherSide), sMe);
        VLResult r = RemoveStoreFile(sBack);
        if (VLFailed(r)) return logFile(u"RemoveFile", sBack, r);
        r = RemoveStoreFile(sMarker);
        return VLFailed(r) ? logFile(u"RemoveFile", sMarker, r) : VLR_SUCCESS;
    };

    if (!bAdded && !bRemoved) {
        // Full rewrite, by difference: markers and back-links of the whole
        // set are written first, then those of former members removed, so a
        // crash never leaves a lasting member without its files.
        // A folder made just now holds nothing to compare with.
        VLStringListW xListed;
        VLResult r = bNewFolder ? VLR_SUCCESS : fs::DirList(sFolder, kMask, xListed);
        if (VLFailed(r)) {
            m_xLogHandle.Log(
                VL_LOG_LEVEL_ERROR,
                u"PartialReplicaEntry::%ls() - Called DirList(L\"%ls\", L\"%ls\", ...), Result = %d.", pszOp,
                sFolder, kMask, r);
            return r;
        }
        // The folder was listed before this loop, so the removal pass below looks only at files
        // that were there before this save.
        for (const VLStringWCHAR& sGUID : xFull) {
            r = add(sGUID);
            if (VLFailed(r)) return r;
        }
        for (const VLStringWCHAR& sFile : xListed) {
            const VLStringWCHAR sEncoded = fs::GetFSObjNameWithoutExtension(sFile);
            const VLStringWCHAR sGUID = fs::DecodeFSObjName(sEncoded);
            // A file stays only if its name decodes, the GUID is still in the full set and the
            // name is spelled exactly as MarkerName spells it. Another spelling for a current
            // member is removed, since the loop above has just written the proper one.
            if (!sGUID.empty() && xFull.count(sGUID) != 0 && MarkerName(sGUID) == fs::GetFSObjName(sFile))
                continue;
            r = remove(sEncoded, sFile);
            if (VLFailed(r)) return r;
        }
        return VLR_SUCCESS;
    }
    // Additions come before removals, so a GUID that stands in both deltas ends up removed.
    if (bAdded) {
        for (const VLStringWCHAR& sGUID : xAdded) {
            const VLResult r = add(sGUID);
            if (VLFailed(r)) return r;
        }
        // Reached only when the whole delta was written. An early return keeps the set and the
        // flag, so the next save repeats all of it, including the links already made.
        xAdded.clear();
        bAdded = false;
    }
    if (bRemoved) {
        for (const VLStringWCHAR& sGUID : xRemoved) {
            const VLResult r = remove(fs::EncodeFSObjName(sGUID), Join(sFolder, MarkerName(sGUID)));
            if (VLFailed(r)) return r;
        }
        // Kept until the last removal has succeeded, for the same reason as the added set.
        xRemoved.clear();
        bRemoved = false;
    }
    return VLR_SUCCESS;
}

// Removes a deleted object's links from both sides. If "<me>/groups" holds "G.dat", the file
// "<me>.dat" in "G/direct_members" goes first and then "G.dat" itself. This entry's own sets in
// memory are not changed.
VLResult PartialReplicaEntry::Cleanup(const MembershipKind& xKind, const VLStringWCHAR& sEntryFolder) {
    if (sEntryFolder.empty()) return VLR_INVALID_PARAMETER;
    const VLStringWCHAR sFolder = Join(sEntryFolder, xKind.pszFolder);
    // No folder means no links of this kind, which counts as success.
    if (!IsExistingDir(sFolder)) return VLR_SUCCESS;
    const VLStringWCHAR sEntry = ParentFolder(sFolder);
    // The entry's name is taken from its folder and is already encoded, so it can be used in file
    // names as it stands.
    const VLStringWCHAR sOwnName =
        sEntry.empty() ? VLStringWCHAR() : fs::GetFSObjNameWithoutExtension(sEntry);
    const VLStringWCHAR sGuidFolder = sEntry.empty() ? VLStringWCHAR() : ParentFolder(sEntry);
    if (sEntry.empty() || sOwnName.empty() || sGuidFolder.empty()) return VLR_INVALID_PARAMETER;
    VLStringListW xNames;
    VLResult r = fs::SimpleDirList(sFolder, kMask, xNames);
    if (VLFailed(r)) {
        m_xLogHandle.Log(
            VL_LOG_LEVEL_ERROR,
            u"PartialReplicaEntry::%ls() - Called SimpleDirList(L\"%ls\", L\"%ls\", ...), Result = %d.",
            xKind.pszCleanup, sFolder, kMask, r);
        return r;
    }
    for (const VLStringWCHAR& sName : xNames) {
        const VLStringWCHAR sOther =
            Join(Join(sGuidFolder, fs::GetFSObjNameWithoutExtension(sName)), xKind.pszOtherSide);
        // The file on the other side goes first. If that removal fails, the own file is still
        // there, and a later cleanup finds the link again.
        for (const VLStringWCHAR& sFile :
             {Join(sOther, sOwnName + u".dat"), Join(sFolder, fs::GetFSObjName(sName))}) {
            r = RemoveStoreFile(sFile);
            if (VLFailed(r)) {
                m_xLogHandle.Log(
                    VL_LOG_LEVEL_ERROR,
                    u"PartialReplicaEntry::%ls() - Called RemoveFile(L\"%ls\", ...), Result = %d.",
                    xKind.pszCleanup, sFile, r);
                return r;
            }
        }
    }
    return VLR_SUCCESS;
}

}  // namespace vl::qv::event_monitor
