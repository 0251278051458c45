// The replica's bookkeeping files of one pass: the naming links by which an
// object's entry is found from its FDN, SAM account name, SID and UPN, the
// object-type placeholders, the purge of an entry, and a new user's or
// computer's place in its primary group's entry. Best effort throughout: a
// failure is logged and never defers the CNE.
#include "common/core/vl_format.h"
#include "common/ext/vl_fs_names.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_helpers.h"
#include "eventmonitor/processor/ev_processor.h"

namespace vl::qv::event_monitor {

namespace {

// Keeps the small files that lead to an object's entry in step with the entry itself.
// UpdateNamingLinks drives it from the flags of the run: a purge first, then the links of former
// names, then those of new names, and for a created object its placeholders, links and primary
// group. Writer and remover both get a link's path from LinkPathOf, so they agree on folder and
// encoding. m_bReplicaUsesSymLinks decides whether a link is a symlink to the entry file or a
// small file holding the GUID, and reading has to follow the same setting as writing.
enum NamingKind : std::uint32_t { kFDN = 0, kSAM = 1, kSID = 2, kUPN = 3 };
// Indexed by NamingKind, so the order here must follow the enum's values.
constexpr const char16_t* kKindNames[] = {u"FDN", u"SAM", u"SID", u"UPN"};

// The object-type placeholder folder of an entry: its type in decimal.
VLStringWCHAR TypeFolder(const PartialReplicaEntry& e) {
    VLStringWCHAR s;
    FormatWString(s, u"%u", static_cast<std::uint32_t>(e.m_eObjectType));
    return s;
}

}  // namespace

// Cuts the FDN at its first "DC=" and drops the commas left at the end:
// "CN=Ann,OU=Staff,DC=corp,DC=com" gives "CN=Ann,OU=Staff". The search is case-sensitive.
VLStringWCHAR GetFDNNamingKey(const VLStringWCHAR& sFDN) {
    const std::size_t nDC = sFDN.find(u"DC=");
    // No "DC=" means no domain part, and "DC=" at position 0 means the FDN is the domain itself.
    // Both give an empty key, which LinkPathOf turns into "no link".
    if (nDC == VLStringWCHAR::npos || nDC == 0) return {};
    VLStringWCHAR sKey = sFDN.substr(0, nDC);
    while (!sKey.empty() && sKey.back() == u',') sKey.pop_back();
    return sKey;
}

// Gives the GUID of the object a link belongs to. An empty result covers a missing link as well as
// one that cannot be read, so callers that must tell these apart have to test for the file first.
VLStringWCHAR ReadNamingLinkGUID(const VLStringWCHAR& sLink, bool bSymLinks) {
    if (!fs::FileExists(sLink)) return {};
    if (bSymLinks) {
        VLStringWCHAR sTarget;
        if (!Succeeded(fs::GetLinkTarget(sLink, sTarget))) return {};
        // A symlink carries the GUID in its target's file name, so this undoes what EntryFileOf
        // does: take off the extension, then decode the name.
        return fs::DecodeFSObjName(fs::GetFSObjNameWithoutExtension(sTarget));
    }
    std::string sContent;
    if (!Succeeded(fs::GetFileAsString(sLink, sContent))) return {};
    return UTF8ToWString(sContent);
}

// The one place that maps a GUID to its entry file. Symlink targets are built from it too, so a
// change of the naming here must be matched in ReadNamingLinkGUID and in the target check of
// AddToPrimaryGroup.
VLStringWCHAR EventProcessor::EntryFileOf(const VLStringWCHAR& sGUID) const {
    return fs::CombineFSObjSpec(m_sReplicaGUIDPathSpec, fs::EncodeFSObjName(sGUID) + u".dat");
}

namespace {

// The link's path for a name of a kind; "" (after the domain Warning) for an
// FDN without a naming key.
VLStringWCHAR LinkPathOf(EventProcessor& x, const ProcessorRun& xRun, std::uint32_t eKind,
                         const VLStringWCHAR& sName) {
    // Same order as NamingKind, since eKind indexes it directly and without a range check.
    const VLStringWCHAR* pFolders[] = {&x.m_sReplicaFDNPathSpec, &x.m_sReplicaSAMPathSpec,
                                       &x.m_sReplicaSIDPathSpec, &x.m_sReplicaUPNPathSpec};
    VLStringWCHAR sKey = sName;
    // Only an FDN is shortened to a key; the other three kinds use the whole name.
    if (eKind == kFDN) {
        sKey = GetFDNNamingKey(sName);
        if (sKey.empty()) {
            x.m_xLogHandle.LogWarning(
                u"EP:  FDN lacks a domain component or is a domain, CNE Sequence # = %llu, GUID = \"%ls\", "
                u"FDN = "
                u"\"%ls\", Class = \"%ls\".",
                xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID, sName, xRun.xEntry.m_sClass);
            return {};
        }
    }
    return fs::CombineFSObjSpec(*pFolders[eKind], fs::EncodeFSObjName(sKey) + u".dat");
}

}  // namespace

// Removes the link of one name if it still belongs to this run's object. A link that does not
// exist counts as done.
void EventProcessor::RemoveNamingLink(ProcessorRun& xRun, std::uint32_t eKind, const VLStringWCHAR& sName) {
    const VLStringWCHAR sLink = LinkPathOf(*this, xRun, eKind, sName);
    if (sLink.empty() || !fs::FileExists(sLink)) return;
    // A name another object has taken since keeps that object's link.
    const VLStringWCHAR sOwner = ReadNamingLinkGUID(sLink, m_bReplicaUsesSymLinks);
    // Example: object A gives up "ann" and object B takes it, so the link now holds B's GUID and
    // A's run leaves it alone. An owner that cannot be read comes back empty and does not stop the
    // removal.
    if (!sOwner.empty() && CompareWStringNoCase(sOwner, xRun.xCNE.m_sGUID) != 0) return;
    fs::RemoveFile(sLink, kRemoveResettingSecurity);
}

// Points a name at this run's object without asking who held the link before, so the last writer
// gets the name. bNew only chooses the wording of the Warning.
void EventProcessor::WriteNamingLink(ProcessorRun& xRun, std::uint32_t eKind, const VLStringWCHAR& sName,
                                     bool bNew) {
    const VLStringWCHAR sLink = LinkPathOf(*this, xRun, eKind, sName);
    if (sLink.empty()) return;
    // A link lost to a full disk would leave the name unresolved for good
    // (a member added under it later would go unreported).
    const WriteOutcome e = RetryWrite(xRun, u"the naming link \"" + sLink + u"\"", [&] {
        // The content is the bare GUID in UTF-8, the form ReadNamingLinkGUID reads back.
        if (!m_bReplicaUsesSymLinks) return WriteStoreFile(sLink, WStringToUTF8(xRun.xCNE.m_sGUID));
        std::string sPath;
        // Symlinks do not pass through WriteStoreFile, so StoreWriteFault is asked here, and a
        // fault it reports takes the place of creating the link. If the path has no native form
        // the question is skipped and the link is tried anyway.
        VLResult r = NativeStorePath(sLink, sPath) ? StoreWriteFault(sPath) : VLR_SUCCESS;
        if (r == VLR_SUCCESS) r = fs::SetSymLink(sLink, EntryFileOf(xRun.xCNE.m_sGUID), true);
        // Folds every success code into VLR_SUCCESS, while a failure keeps its own code for
        // RetryWrite.
        return Succeeded(r) ? VLR_SUCCESS : r;
    });
    if (e == WriteOutcome::kWritten) return;
    VLStringWCHAR sFormat;
    // Formats in two steps: this call fills in the words and turns each doubled percent sign into
    // a single one, so "%%llu" becomes the "%llu" that LogWarning fills below.
    FormatWString(
        sFormat,
        u"EP:  Failed to save %ls Partial Replica Entry %ls %ls, CNE Sequence # = %%llu, GUID = \"%%ls\", "
        u"FDN = \"%%ls\", Class = \"%%ls\", file = \"%%ls\".",
        VLStringWCHAR(bNew ? u"new" : u"updated"), VLStringWCHAR(kKindNames[eKind]),
        VLStringWCHAR(m_bReplicaUsesSymLinks ? u"symlink" : u"link file"));
    m_xLogHandle.LogWarning(sFormat, xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID, xRun.xEntry.m_sFDN,
                            xRun.xEntry.m_sClass, sLink);
}

// Marks the object as present under one type folder. The rebuild lists these folders to learn what
// the replica holds, and it takes the GUID from the file name, not from the content.
void EventProcessor::WritePlaceholder(ProcessorRun& xRun, const VLStringWCHAR& sFolderName) {
    const ChangeNotifyEntry& c = xRun.xCNE;
    const VLStringWCHAR sFolder = fs::CombineFSObjSpec(m_sReplicaObjectTypesPathSpec, sFolderName);
    VLResult r = fs::CreateDir(sFolder, false);
    // A failed creation matters only if the folder is still not there; one that already exists is
    // good enough.
    if (!Succeeded(r) && !fs::DirExists(sFolder)) {
        m_xLogHandle.LogWarning(
            u"EP:  Failed to create directory, CNE Sequence # = %llu, GUID = \"%ls\", FDN = \"%ls\", Class = "
            u"\"%ls\", Path Spec = \"%ls\", Result = %d.",
            c.m_nSequence, c.m_sGUID, xRun.xEntry.m_sFDN, xRun.xEntry.m_sClass, sFolder, r);
        return;
    }
    const VLStringWCHAR sFile = fs::CombineFSObjSpec(sFolder, fs::EncodeFSObjName(c.m_sGUID) + u".dat");
    if (RetryWrite(xRun, u"the object type placeholder \"" + sFile + u"\"", [&] {
            // Kept in the outer r so that the Warning below reports the result of the last
            // attempt.
            r = WriteStoreFile(sFile, WStringToUTF8(c.m_sGUID));
            return r;
        }) != WriteOutcome::kWritten) {
        m_xLogHandle.LogWarning(
            u"EP:  Failed to create object type placeholder file, CNE Sequence # = %llu, GUID = \"%ls\", FDN "
            u"= "
            u"\"%ls\", Class = \"%ls\", File Spec = \"%ls\", Result = %d.",
            c.m_nSequence, c.m_sGUID, xRun.xEntry.m_sFDN, xRun.xEntry.m_sClass, sFile, r);
    }
}

// A missing folder or file means there is nothing left to remove.
void EventProcessor::RemovePlaceholder(ProcessorRun& xRun, const VLStringWCHAR& sFolderName) {
    const VLStringWCHAR sFolder = fs::CombineFSObjSpec(m_sReplicaObjectTypesPathSpec, sFolderName);
    if (!fs::DirExists(sFolder)) return;
    const VLStringWCHAR sFile =
        fs::CombineFSObjSpec(sFolder, fs::EncodeFSObjName(xRun.xCNE.m_sGUID) + u".dat");
    if (fs::FileExists(sFile)) fs::RemoveFile(sFile, kRemoveResettingSecurity);
}

// Removes everything that leads to the entry and then the entry file. The names come from the
// loaded entry, not from the former names of the run, so xEntry must still hold what the links
// were written from.
void EventProcessor::PurgeEntry(ProcessorRun& xRun) {
    const PartialReplicaEntry& e = xRun.xEntry;
    const std::pair<std::uint32_t, const VLStringWCHAR*> xNames[] = {
        {kFDN, &e.m_sFDN}, {kSAM, &e.m_sSAMAccountName}, {kSID, &e.m_sSID}, {kUPN, &e.m_sUPN}};
    for (const auto& [eKind, pName] : xNames) {
        // An empty name, such as that of an object without a UPN, has no link to remove.
        if (!pName->empty()) RemoveNamingLink(xRun, eKind, *pName);
    }
    RemovePlaceholder(xRun, TypeFolder(e));
    // A container has two placeholders, one under its type number and one under "containers", the
    // folder the rebuild lists for all container types together.
    if (e.IsContainer()) RemovePlaceholder(xRun, u"containers");
    const ChangeNotifyEntry& c = xRun.xCNE;
    const VLResult r = fs::RemoveFile(xRun.sEntryFileSpec, kRemoveResettingSecurity);
    // A removal that fails because the file is already gone still counts as a purge.
    if (!Succeeded(r) && fs::FileExists(xRun.sEntryFileSpec)) {
        m_xLogHandle.LogWarning(
            u"EP:  Failed to purge the Partial Replica Entry file, CNE Sequence # = %llu, GUID = \"%ls\", "
            u"FDN = "
            u"\"%ls\", Class = \"%ls\", File Spec = \"%ls\", Result = %d.",
            c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass, xRun.sEntryFileSpec, r);
    } else {
        m_xLogHandle.LogInformational(
            u"EP:  Purged the Partial Replica Entry, CNE Sequence # = %llu, GUID = \"%ls\", FDN = \"%ls\", "
            u"Class = "
            u"\"%ls\", File Spec = \"%ls\".",
            c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass, xRun.sEntryFileSpec);
    }
}

// Applies the flags of the run in a fixed order. Former links go before new ones are written: if
// both names lead to the same link file, the reverse order would delete the link just written, as
// it carries this object's own GUID.
void EventProcessor::UpdateNamingLinks(ProcessorRun& xRun) {
    if (xRun.bPurgePRE) PurgeEntry(xRun);
    // A deletion takes part in this step but not in the next, so a deleted object loses its former
    // links and gets no new ones.
    if (xRun.bObjectDeleted || xRun.bRenamed || xRun.bMoved || xRun.bAttributeChange) {
        const std::pair<std::uint32_t, const VLStringWCHAR*> xFormer[] = {{kFDN, &xRun.sFormerFDN},
                                                                          {kSAM, &xRun.sFormerSAMAccountName},
                                                                          {kSID, &xRun.sFormerSID},
                                                                          {kUPN, &xRun.sFormerUPN}};
        for (const auto& [eKind, pName] : xFormer) {
            if (!pName->empty()) RemoveNamingLink(xRun, eKind, *pName);
        }
    }
    if (xRun.bRenamed || xRun.bMoved || xRun.bAttributeChange) {
        const std::pair<std::uint32_t, const VLStringWCHAR*> xNew[] = {{kFDN, &xRun.sNewFDN},
                                                                       {kSAM, &xRun.sNewSAMAccountName},
                                                                       {kSID, &xRun.sNewSID},
                                                                       {kUPN, &xRun.sNewUPN}};
        for (const auto& [eKind, pName] : xNew) {
            if (!pName->empty()) WriteNamingLink(xRun, eKind, *pName, false);
        }
    }
    // The rest is for an object that has just entered the replica.
    if (!xRun.bObjectCreated) return;
    const PartialReplicaEntry& e = xRun.xEntry;
    WritePlaceholder(xRun, TypeFolder(e));
    if (e.IsContainer()) WritePlaceholder(xRun, u"containers");
    // The FDN is not tested for being empty: LinkPathOf finds no naming key in it, logs the domain
    // Warning and writes no link.
    WriteNamingLink(xRun, kFDN, e.m_sFDN, true);
    const std::pair<std::uint32_t, const VLStringWCHAR*> xNames[] = {
        {kSAM, &e.m_sSAMAccountName}, {kSID, &e.m_sSID}, {kUPN, &e.m_sUPN}};
    for (const auto& [eKind, pName] : xNames) {
        if (!pName->empty()) WriteNamingLink(xRun, eKind, *pName, true);
    }
    AddToPrimaryGroup(xRun);
}

// Finds the group's entry through its SID link, loads it, adds the object as a member and saves
// it, all under the group's entry lock. Only then is the group noted in the object's own entry.
void EventProcessor::AddToPrimaryGroup(ProcessorRun& xRun) {
    PartialReplicaEntry& e = xRun.xEntry;
    // Types 1 and 3 are users and computers. An ID of 0 gives no group to look for, and Domain
    // Users is left out.
    if ((e.m_eObjectType != 1 && e.m_eObjectType != 3) || e.m_nPrimaryGroupID == 0 ||
        e.m_nPrimaryGroupID == kDomainUsersRID) {
        return;
    }
    const ChangeNotifyEntry& c = xRun.xCNE;
    VLStringWCHAR sGroupSID;
    // The group's SID is the domain's SID with the ID added: "S-1-5-21-1-2-3" and 515 give
    // "S-1-5-21-1-2-3-515".
    FormatWString(sGroupSID, u"%ls-%u", m_sDomainSID, e.m_nPrimaryGroupID);
    const VLStringWCHAR sLink =
        fs::CombineFSObjSpec(m_sReplicaSIDPathSpec, fs::EncodeFSObjName(sGroupSID) + u".dat");
    // Without a SID link the group's entry cannot be found, so the method leaves without a
    // Warning.
    if (!fs::FileExists(sLink)) return;

    // Only the GUID is taken from the link: the entry file is always the one
    // in the guid folder, whatever a symlink's target says.
    VLStringWCHAR sGroupGUID, sGroupFile;
    if (m_bReplicaUsesSymLinks) {
        VLStringWCHAR sTarget;
        // The target counts only if its file name, put back under the guid folder, gives exactly
        // the same path. Otherwise the GUID stays empty and the failed-load Warning below is
        // logged.
        if (Succeeded(fs::GetLinkTarget(sLink, sTarget)) &&
            fs::CombineFSObjSpec(m_sReplicaGUIDPathSpec, fs::GetFSObjName(sTarget)) == sTarget) {
            sGroupGUID = fs::DecodeFSObjName(fs::GetFSObjNameWithoutExtension(sTarget));
        }
    } else {
        sGroupGUID = ReadNamingLinkGUID(sLink, false);
    }
    if (!sGroupGUID.empty()) sGroupFile = EntryFileOf(sGroupGUID);

    m_xLogHandle.LogVerbose(
        u"EP:  Loading Partial Replica Entry for primary group, CNE Sequence # = %llu, GUID = \"%ls\", FDN = "
        u"\"%ls\", Class = \"%ls\", file = \"%ls\", Primary Group ID = %u...",
        c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass, sGroupFile, e.m_nPrimaryGroupID);
    PartialReplicaEntry xGroup(m_xSignature);
    // Declared out here so that the lock lasts from the load to the end of the method. Released
    // between load and save, it would let another holder of the same lock change the group and
    // have that change overwritten.
    std::unique_lock<std::mutex> xGroupLock;
    if (!sGroupGUID.empty()) xGroupLock = std::unique_lock<std::mutex>(EntryLock(sGroupGUID));
    // An unresolved link, which leaves the file name empty, ends in the same Warning as an entry
    // that does not load.
    if (sGroupFile.empty() || !xGroup.LoadFromFile(sGroupFile)) {
        m_xLogHandle.LogWarning(
            u"EP:  Failed to load Partial Replica Entry for primary group, CNE Sequence # = %llu, GUID = "
            u"\"%ls\", "
            u"FDN = \"%ls\", Class = \"%ls\", file = \"%ls\", Primary Group ID = %u.",
            c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass, sGroupFile, e.m_nPrimaryGroupID);
        return;
    }
    m_xLogHandle.LogSuccess(
        u"EP:  Loaded Partial Replica Entry for primary group, CNE Sequence # = %llu, GUID = \"%ls\", FDN = "
        u"\"%ls\", "
        u"Class = \"%ls\", file = \"%ls\", Primary Group ID = %u.",
        c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass, sGroupFile, e.m_nPrimaryGroupID);
    // A group entry of an older layout takes no delta: it is brought to the
    // current one with the new member in its set, so both sides record it.
    if (xGroup.m_nVersion < kPartialReplicaEntryVersion && xGroup.UpgradeToCurrentVersion()) {
        xGroup.m_setDirectMembers.insert(e.m_sGUID);
    }
    xGroup.SetFirstMembershipDelta(EventNameSet{e.m_sGUID});
    m_xLogHandle.LogVerbose(
        u"EP:  Saving Partial Replica Entry for primary group, CNE Sequence # = %llu, GUID = \"%ls\", FDN = "
        u"\"%ls\", "
        u"Class = \"%ls\", file = \"%ls\", Primary Group ID = %u...",
        c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass, sGroupFile, e.m_nPrimaryGroupID);
    if (RetryWrite(xRun, u"the Partial Replica Entry for the primary group \"" + sGroupFile + u"\"", [&] {
            return StoreWriteResult(xGroup.SaveToFile(sGroupFile));
        }) == WriteOutcome::kWritten) {
        m_xLogHandle.LogSuccess(
            u"EP:  Saved Partial Replica Entry for primary group, CNE Sequence # = %llu, GUID = \"%ls\", FDN "
            u"= "
            u"\"%ls\", Class = \"%ls\", file = \"%ls\", Primary Group ID = %u...",
            c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass, sGroupFile, e.m_nPrimaryGroupID);
        // Done only after the group's file is saved, so the object's entry does not name a group
        // whose own entry lacks the member. This changes the entry in memory; nothing here saves
        // it.
        e.m_setGroups.insert(sGroupGUID);
    } else {
        m_xLogHandle.LogWarning(
            u"EP:  Failed to save Partial Replica Entry for primary group, CNE Sequence # = %llu, GUID = "
            u"\"%ls\", "
            u"FDN = \"%ls\", Class = \"%ls\", file = \"%ls\", Primary Group ID = %u.",
            c.m_nSequence, c.m_sGUID, e.m_sFDN, e.m_sClass, sGroupFile, e.m_nPrimaryGroupID);
    }
}

}  // namespace vl::qv::event_monitor
