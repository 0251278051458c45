// The event step of a pass: the object and membership records of one CNE in
// their order, each numbered and queued as one ERE. A record whose file
// cannot be written for a passing cause (a full disk) is tried again; one
// that cannot be queued for a lasting cause is logged lost and ends the
// primary thread with a critical failure.
#include "eventmonitor/processor/ev_event_records.h"

#include "common/core/vl_xml.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/store/ev_helpers.h"

namespace vl::qv::event_monitor {

namespace {

// Picks the classes whose creation record carries SAM, SID and SIDHistory. Another class gets just
// FDN and CreateTS after the head, with ReAnimate where that is set.
bool IsPrincipal(std::uint32_t eType) {
    return eType == ds::ds_object_class_user || eType == ds::ds_object_class_group ||
           eType == ds::ds_object_class_computer;
}

void AppendText(VLStringWCHAR& sXML, const VLStringWCHAR& sValue, const VLStringWCHAR& sTag) {
    sXML += PutXMLElementString(sValue, sTag, true);
}

void AppendNumber(VLStringWCHAR& sXML, std::uint32_t nValue, const VLStringWCHAR& sTag) {
    sXML += PutXMLElementUInt32Flat(nValue, sTag);
}

// The head of a record about the CNE's own entry.
void BeginEntryRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML, std::uint32_t nType) {
    // The time comes from the CNE, while GUID, object type and class come from the replica entry,
    // so the entry must be loaded before a record is built.
    const PartialReplicaEntry& x = xRun.xEntry;
    BeginEventRecord(sXML, nType, xRun.xCNE.m_nTimeStamp, x.m_sGUID,
                     static_cast<std::uint32_t>(x.m_eObjectType), x.m_sClass);
}

// Head, FDN and ModifyType of a modification record of this entry.
void BeginModification(const ProcessorRun& xRun, VLStringWCHAR& sXML, std::uint32_t nModifyType,
                       bool bGroupTypeFirst = false) {
    BeginEntryRecord(xRun, sXML, kEventModification);
    AppendText(sXML, xRun.xEntry.m_sFDN, u"FDN");
    // Only the SID history record asks for this. The entry must also be a group, so for a user the
    // flag changes nothing.
    if (bGroupTypeFirst && xRun.xEntry.m_eObjectType == ds::ds_object_class_group) {
        AppendNumber(sXML, xRun.xEntry.m_nGroupType, u"GroupType");
    }
    AppendNumber(sXML, nModifyType, u"ModifyType");
}

}  // namespace

// Starts every record and leaves the Event element open. The builder that calls it, directly or
// through a helper, must append the closing tag itself as its last step.
void BeginEventRecord(VLStringWCHAR& sXML, std::uint32_t nType, std::int64_t nTimeStamp,
                      const VLStringWCHAR& sGUID, std::uint32_t eObjectType, const VLStringWCHAR& sClass) {
    // This assigns where everything after it appends. The text of the previous record is dropped
    // here, which lets one buffer serve all the records of a run.
    sXML = u"<Event>";
    AppendNumber(sXML, kEventRecordVersion, u"Version");
    AppendNumber(sXML, nType, u"Type");
    sXML += PutXMLElementInt64Flat(nTimeStamp, u"TimeStamp");
    AppendText(sXML, sGUID, u"GUID");
    AppendNumber(sXML, eObjectType, u"ObjectType");
    AppendText(sXML, sClass, u"Class");
}

// Writes the whole set, one SID element per value. An empty set still gives an empty SIDHistory
// element, so a reader can tell "no history" from a record that does not carry the field.
void AppendSIDHistory(VLStringWCHAR& sXML, const EventNameSet& xSIDs) {
    if (xSIDs.empty()) {
        sXML += u"<SIDHistory/>";
        return;
    }
    sXML += u"<SIDHistory>";
    for (const VLStringWCHAR& sSID : xSIDs) AppendText(sXML, sSID, u"SID");
    sXML += u"</SIDHistory>";
}

// The tag goes into the text as it stands, without escaping, so it must be a valid element name.
// The callers pass literals. The two values go through AppendText.
void AppendOldNew(VLStringWCHAR& sXML, const VLStringWCHAR& sTag, const VLStringWCHAR& sOld,
                  const VLStringWCHAR& sNew) {
    sXML += u"<" + sTag + u">";
    AppendText(sXML, sOld, u"Old");
    AppendText(sXML, sNew, u"New");
    sXML += u"</" + sTag + u">";
}

// The numeric twin of the overload above, chosen by the argument types. A change of UACFlags from
// 512 to 514 gives one UACFlags element that holds Old 512 and New 514.
void AppendOldNew(VLStringWCHAR& sXML, const VLStringWCHAR& sTag, std::uint32_t nOld, std::uint32_t nNew) {
    sXML += u"<" + sTag + u">";
    AppendNumber(sXML, nOld, u"Old");
    AppendNumber(sXML, nNew, u"New");
    sXML += u"</" + sTag + u">";
}

// The fields depend on the class. A user gets SAM, SID, SIDHistory, UACFlags and UPN; a computer
// the same without UPN; a group gets SAM, SID, SIDHistory and GroupType.
void BuildCreationRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML) {
    const PartialReplicaEntry& x = xRun.xEntry;
    const auto eType = static_cast<std::uint32_t>(x.m_eObjectType);
    // A new object that already has a SID history is recorded as an immigration and not as a
    // creation. CreateRecordsOfFindings repeats this test for its log text, so the two must change
    // together.
    BeginEntryRecord(xRun, sXML, x.m_setSIDHistory.empty() ? kEventCreation : kEventImmigration);
    AppendText(sXML, x.m_sFDN, u"FDN");
    sXML += PutXMLElementInt64Flat(static_cast<std::int64_t>(x.m_nCreateTS), u"CreateTS");
    // Written only when set: a record without the element is about an object that was not
    // reanimated.
    if (xRun.bReAnimate) AppendNumber(sXML, 1, u"ReAnimate");
    if (IsPrincipal(eType)) {
        AppendText(sXML, x.m_sSAMAccountName, u"SAM");
        AppendText(sXML, x.m_sSID, u"SID");
        AppendSIDHistory(sXML, x.m_setSIDHistory);
    }
    if (eType == ds::ds_object_class_user || eType == ds::ds_object_class_computer) {
        AppendNumber(sXML, x.m_nUserAccountControl, u"UACFlags");
    }
    if (eType == ds::ds_object_class_user) AppendText(sXML, x.m_sUPN, u"UPN");
    if (eType == ds::ds_object_class_group) AppendNumber(sXML, x.m_nGroupType, u"GroupType");
    sXML += u"</Event>";
}

// Works from what was known before the deletion: the last known FDN of the entry and the former
// group type kept in the run, not the entry's present m_sFDN and m_nGroupType.
void BuildDeletionRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML) {
    BeginEntryRecord(xRun, sXML, xRun.bDeletedWithoutInfo ? kEventEmigration : kEventDeletion);
    AppendText(sXML, xRun.xEntry.m_sLastKnownFDN, u"FDN");
    if (xRun.xEntry.m_eObjectType == ds::ds_object_class_group) {
        AppendNumber(sXML, xRun.nFormerGroupType, u"GroupType");
    }
    sXML += u"</Event>";
}

// ObjectFDN is always written, so the object can be named even when only its SAM or UPN changed.
// Each Old/New pair appears only if the run holds a new value for it; a change of SAM alone gives
// ObjectFDN and one SAM pair.
void BuildRenameRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML) {
    BeginEntryRecord(xRun, sXML, kEventRename);
    AppendText(sXML, xRun.xEntry.m_sFDN, u"ObjectFDN");
    if (!xRun.sNewFDN.empty()) AppendOldNew(sXML, u"FDN", xRun.sFormerFDN, xRun.sNewFDN);
    if (!xRun.sNewSAMAccountName.empty()) {
        AppendOldNew(sXML, u"SAM", xRun.sFormerSAMAccountName, xRun.sNewSAMAccountName);
    }
    if (!xRun.sNewUPN.empty()) AppendOldNew(sXML, u"UPN", xRun.sFormerUPN, xRun.sNewUPN);
    sXML += u"</Event>";
}

// A group's type comes once, before the FDN pair: the engine reads an
// element's first occurrence, so a second copy at the end would say nothing.
void BuildMoveRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML) {
    const PartialReplicaEntry& x = xRun.xEntry;
    BeginEntryRecord(xRun, sXML, kEventMove);
    if (x.m_eObjectType == ds::ds_object_class_group) AppendNumber(sXML, x.m_nGroupType, u"GroupType");
    // The pair is written without a test, unlike in the rename record, where an empty new FDN
    // leaves it out.
    AppendOldNew(sXML, u"FDN", xRun.sFormerFDN, xRun.sNewFDN);
    if (!x.m_sSAMAccountName.empty()) AppendText(sXML, x.m_sSAMAccountName, u"SAM");
    if (!x.m_sUPN.empty()) AppendText(sXML, x.m_sUPN, u"UPN");
    sXML += u"</Event>";
}

void BuildSIDRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML) {
    BeginModification(xRun, sXML, kModifySID);
    AppendOldNew(sXML, u"SID", xRun.sFormerSID, xRun.sNewSID);
    sXML += u"</Event>";
}

// Carries the complete history as it is now, not the difference from the former one. It is also
// the one modification record that puts a group's type ahead of ModifyType.
void BuildSIDHistoryRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML) {
    BeginModification(xRun, sXML, kModifySIDHistory, true);
    AppendSIDHistory(sXML, xRun.xEntry.m_setSIDHistory);
    sXML += u"</Event>";
}

void BuildUACRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML) {
    BeginModification(xRun, sXML, kModifyUAC);
    AppendOldNew(sXML, u"UACFlags", xRun.nOldUAC, xRun.nNewUAC);
    sXML += u"</Event>";
}

void BuildGroupTypeRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML) {
    // The group type is not asked for in the head here. A plain GroupType element would come
    // before the Old/New pair of the same name, and a reader that takes the first occurrence would
    // miss the pair.
    BeginModification(xRun, sXML, kModifyGroupType);
    AppendOldNew(sXML, u"GroupType", xRun.nOldGroupType, xRun.nNewGroupType);
    sXML += u"</Event>";
}

// Reports that something else changed, by attribute name and without values. The names come from
// the CNE and not from the findings, so they stay the same whichever set of findings the run has
// adopted.
void BuildUnspecifiedRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML) {
    BeginModification(xRun, sXML, kModifyUnspecified);
    const EventNameSet& xHints = xRun.xCNE.m_setAttributeHints;
    if (xHints.empty()) {
        sXML += u"<AttributeHints/>";
    } else {
        sXML += u"<AttributeHints>";
        for (const VLStringWCHAR& sName : xHints) AppendText(sXML, sName, u"Attribute");
        sXML += u"</AttributeHints>";
    }
    sXML += u"</Event>";
}

namespace {

// One row per kind: the name used in log lines, the ModifyType number and the child element.
// Synthetic kinds share the number and the element with their plain counterparts, so only the log
// tells them apart.
struct GroupKindInfo {
    const char16_t* pszName;
    std::uint32_t nModifyType;
    const char16_t* pszChild;
};

// In the order of GroupRecordKind.
constexpr GroupKindInfo kGroupKinds[] = {
    {u"Group Member Add", kModifyMemberAdd, u"GroupMemberAdd"},
    {u"Group Member Remove", kModifyMemberRemove, u"GroupMemberRemove"},
    {u"Group Manager Add", kModifyManagerAdd, u"GroupManagerOwnersAdd"},
    {u"Group Manager Remove", kModifyManagerRemove, u"GroupManagerOwnersRemove"},
    {u"Synthetic Group Member Add", kModifyMemberAdd, u"GroupMemberAdd"},
    {u"Synthetic Group Manager/Owners Add", kModifyManagerAdd, u"GroupManagerOwnersAdd"},
    {u"Group Member Rename", kModifyMemberRename, u"GroupMemberRename"},
    {u"Group Manager/Owners Rename", kModifyManagerRename, u"GroupManagerOwnersRename"},
    {u"Synthetic Group Member Remove", kModifyMemberRemove, u"GroupMemberRemove"},
    {u"Synthetic Group Manager/Owners Remove", kModifyManagerRemove, u"GroupManagerOwnersRemove"},
};

// The enum value is used as the index, without a range check: value 6 picks the seventh row,
// "Group Member Rename". A new kind needs its row at the same position, or later kinds would read
// the wrong row or run past the table.
const GroupKindInfo& Info(GroupRecordKind eKind) {
    return kGroupKinds[static_cast<std::size_t>(eKind)];
}

// Decides whether a last known FDN may stand in for the current one. A new remove kind must be
// added here too, as the list is not derived from the table.
bool IsRemoveKind(GroupRecordKind eKind) {
    return eKind == GroupRecordKind::MemberRemove || eKind == GroupRecordKind::ManagerRemove ||
           eKind == GroupRecordKind::SyntheticMemberRemove ||
           eKind == GroupRecordKind::SyntheticManagerRemove;
}

// Head, FDN, ModifyType and GroupType of a record about a group.
void BeginGroupRecord(const ProcessorRun& xRun, GroupRecordKind eKind, const PartialReplicaEntry& xGroup,
                      const VLStringWCHAR& sGroupFDN, VLStringWCHAR& sXML) {
    // Identity comes from the group passed in, which is the run's own entry for group-side kinds
    // and a loaded one for member-side kinds. The time is that of the CNE in both cases.
    BeginEventRecord(sXML, kEventModification, xRun.xCNE.m_nTimeStamp, xGroup.m_sGUID,
                     static_cast<std::uint32_t>(xGroup.m_eObjectType), xGroup.m_sClass);
    AppendText(sXML, sGroupFDN, u"FDN");
    AppendNumber(sXML, Info(eKind).nModifyType, u"ModifyType");
    AppendNumber(sXML, xGroup.m_nGroupType, u"GroupType");
}

// The group's FDN in a group-side record: a deleted group's last known one
// for its removes.
const VLStringWCHAR& GroupSideFDN(const ProcessorRun& xRun, GroupRecordKind eKind) {
    // Both conditions must hold: a remove from a group that still exists uses its current FDN, as
    // do all adds. The result refers into the run's entry and is good only while that entry is
    // unchanged.
    const PartialReplicaEntry& x = xRun.xEntry;
    return IsRemoveKind(eKind) && x.m_bIsDeleted ? x.m_sLastKnownFDN : x.m_sFDN;
}

// The member's or manager's FDN in the short log line of a member-side kind.
const VLStringWCHAR& MemberSideFDN(const ProcessorRun& xRun, GroupRecordKind eKind) {
    // No test of m_bIsDeleted is needed: the remove kinds on this side are the synthetic ones,
    // which CreateRecordsOfFindings asks for only when the object was deleted.
    return IsRemoveKind(eKind) ? xRun.xEntry.m_sLastKnownFDN : xRun.xEntry.m_sFDN;
}

}  // namespace

const char16_t* GroupRecordKindName(GroupRecordKind eKind) {
    return Info(eKind).pszName;
}

// Relies on the order of the enum: the group-side kinds must come first, with ManagerRemove the
// last of them. A kind inserted elsewhere would be sorted to the wrong side.
bool IsGroupSideKind(GroupRecordKind eKind) {
    return eKind <= GroupRecordKind::ManagerRemove;
}

// Goes by the ModifyType in the table rather than by a list of kinds, so the plain and synthetic
// manager kinds are covered alike.
bool IsManagerKind(GroupRecordKind eKind) {
    const std::uint32_t n = Info(eKind).nModifyType;
    return n == kModifyManagerAdd || n == kModifyManagerRemove || n == kModifyManagerRename;
}

// Here the run's entry is the group and the target is the member or manager, placed in the child
// element. SAM, SID and UPN are written whatever the target's class, so UPN can be present for a
// group as well.
void BuildGroupSideRecord(const ProcessorRun& xRun, GroupRecordKind eKind, const PartialReplicaEntry& xTarget,
                          VLStringWCHAR& sXML) {
    BeginGroupRecord(xRun, eKind, xRun.xEntry, GroupSideFDN(xRun, eKind), sXML);
    const VLStringWCHAR sChild = Info(eKind).pszChild;
    sXML += u"<" + sChild + u">";
    AppendText(sXML, xTarget.m_sGUID, u"GUID");
    AppendText(sXML, xTarget.m_sFDN, u"FDN");
    AppendNumber(sXML, static_cast<std::uint32_t>(xTarget.m_eObjectType), u"ObjectType");
    AppendText(sXML, xTarget.m_sSAMAccountName, u"SAM");
    AppendText(sXML, xTarget.m_sSID, u"SID");
    AppendText(sXML, xTarget.m_sUPN, u"UPN");
    sXML += u"</" + sChild + u"></Event>";
}

// The mirror of the group-side record: the event is about the loaded group, while the run's own
// entry becomes the child element. The object that changed is therefore not the one named in the
// record's head.
void BuildMemberSideRecord(const ProcessorRun& xRun, GroupRecordKind eKind, const PartialReplicaEntry& xGroup,
                           VLStringWCHAR& sXML) {
    const PartialReplicaEntry& x = xRun.xEntry;
    const bool bUser = x.m_eObjectType == ds::ds_object_class_user;
    const bool bGroup = x.m_eObjectType == ds::ds_object_class_group;
    BeginGroupRecord(xRun, eKind, xGroup, xGroup.m_sFDN, sXML);
    const VLStringWCHAR sChild = Info(eKind).pszChild;
    sXML += u"<" + sChild + u">";
    AppendText(sXML, x.m_sGUID, u"GUID");
    // The child takes one of three shapes: old and new names for a rename, the former values for a
    // remove caused by a deletion, and the current values for the rest.
    switch (eKind) {
        case GroupRecordKind::MemberRename:
        case GroupRecordKind::ManagerRename:
            AppendText(sXML, x.m_sFDN, u"ObjectFDN");
            AppendNumber(sXML, static_cast<std::uint32_t>(x.m_eObjectType), u"ObjectType");
            // Follows the same rule as BuildRenameRecord: a pair is present only where the run
            // holds a new value. The two must stay in step, since both describe one rename.
            if (!xRun.sNewFDN.empty()) AppendOldNew(sXML, u"FDN", xRun.sFormerFDN, xRun.sNewFDN);
            if (!xRun.sNewSAMAccountName.empty()) {
                AppendOldNew(sXML, u"SAM", xRun.sFormerSAMAccountName, xRun.sNewSAMAccountName);
            }
            if (!xRun.sNewUPN.empty()) AppendOldNew(sXML, u"UPN", xRun.sFormerUPN, xRun.sNewUPN);
            if (bGroup) AppendNumber(sXML, x.m_nGroupType, u"GroupType");
            break;
        case GroupRecordKind::SyntheticMemberRemove:
        case GroupRecordKind::SyntheticManagerRemove:
            // What the replica knew before the deletion.
            AppendText(sXML, x.m_sLastKnownFDN, u"FDN");
            AppendNumber(sXML, static_cast<std::uint32_t>(x.m_eObjectType), u"ObjectType");
            // SAM, SID, UPN and group type are taken from the run's former values, while the FDN
            // above comes from the entry's last known one.
            AppendText(sXML, xRun.sFormerSAMAccountName, u"SAM");
            AppendText(sXML, xRun.sFormerSID, u"SID");
            if (bUser) AppendText(sXML, xRun.sFormerUPN, u"UPN");
            if (bGroup) AppendNumber(sXML, xRun.nFormerGroupType, u"GroupType");
            break;
        // Reached in practice by the synthetic adds, whose object has just been created, so its
        // current values are the right ones.
        default:
            AppendText(sXML, x.m_sFDN, u"FDN");
            AppendNumber(sXML, static_cast<std::uint32_t>(x.m_eObjectType), u"ObjectType");
            AppendText(sXML, x.m_sSAMAccountName, u"SAM");
            AppendText(sXML, x.m_sSID, u"SID");
            if (bUser) AppendText(sXML, x.m_sUPN, u"UPN");
            if (bGroup) AppendNumber(sXML, x.m_nGroupType, u"GroupType");
            break;
    }
    sXML += u"</" + sChild + u"></Event>";
}

// Keeps the record for the pass's queuing, once.
void EventProcessor::QueueEventRecord(ProcessorRun& xRun, const VLStringWCHAR& sXML,
                                      const VLStringWCHAR& sKind, const VLStringWCHAR& sFDNs,
                                      bool& bEventsOK) {
    // After a failure nothing more is collected. The callers can go on through their remaining
    // steps without checking after each call.
    if (!bEventsOK) return;
    // The findings of an earlier pass and this pass's own may call for the
    // same record (both made from the entry as it is now): it goes once.
    std::string sRecord = WStringToUTF8(sXML);
    // The comparison is on the full UTF-8 text, so records that differ in a single value are both
    // kept. The set takes its own copy here, which is why the string can be moved on the next
    // line.
    if (!xRun.xOutgoingSeen.insert(sRecord).second) return;
    xRun.xOutgoing.push_back({std::move(sRecord), sKind, sFDNs});
}

// Works in four steps over the collected records: give each a sequence number, note them in the
// journal (primary only), write them to the queue with retries, then log the fate of each. The
// order of xOutgoing is kept throughout, so entry i of xEntries belongs to record i of xOutgoing.
// It can turn bEventsOK to false but never back to true.
void EventProcessor::QueueOutgoingRecords(ProcessorRun& xRun, bool& bEventsOK) {
    // Nothing is noted in the journal in this case, so bRecordsMarked is not set here, and a
    // pending record is marked done by CreateEventRecords instead.
    if (xRun.xOutgoing.empty()) return;
    std::vector<EventRecordEntry> xEntries;
    xEntries.reserve(xRun.xOutgoing.size());
    std::vector<std::pair<std::uint64_t, std::string>> xMarked;
    for (std::size_t i = 0; bEventsOK && i < xRun.xOutgoing.size(); ++i) {
        // Numbers are drawn in record order and the loop ends at the first one refused. That keeps
        // xEntries a prefix of xOutgoing, on which the shared index in the log loop below depends.
        const std::uint64_t n = m_pxGlobalData->GetNextEventRecordSequence();
        if (n == UINT64_MAX) {
            bEventsOK = false;
            m_xLogHandle.LogError(u"EP:  ERE Sequence # is -1.  Integer overflow detected.");
            break;
        }
        EventRecordEntry& e = xEntries.emplace_back(m_xSignature);
        e.m_nSequence = n;
        e.m_sEventRecord = xRun.xOutgoing[i].sRecord;
        // The text is stored together with its number, so files completed later from the journal
        // carry the same numbers. For a run that is not the primary's the list stays empty and
        // unused.
        if (xRun.bPrimary) xMarked.emplace_back(n, e.m_sEventRecord);
    }
    // The primary's records go to the journal before their files: a kill of
    // this boot then finds the CNE done and completes the files its records
    // lack, so none comes twice. Only a CNE whose records all got a number
    // is done; a failed note costs only that guard.
    if (bEventsOK && xRun.bPrimary) {
        // The result is kept in the run because CreateEventRecords reads it: a CNE marked here
        // must not have its pending record marked done a second time.
        xRun.bRecordsMarked = RetryWrite(xRun, u"the event records in the pending change journal", [&] {
                                  return StoreWriteResult(Journal().MarkQueued(xRun.xCNE.m_nSequence,
                                                                               xRun.xCNE.m_sGUID, xMarked));
                              }) == WriteOutcome::kWritten;
        if (!xRun.bRecordsMarked) {
            m_xLogHandle.LogWarning(
                u"EP:  Failed to note the event records of CNE Sequence # = %llu, GUID = \"%ls\" in the "
                u"pending change journal.",
                xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID);
        }
    }
    // The files in order, each queued once written: a write that fails for a
    // passing cause is tried again from the record it stopped at.
    std::size_t nAdded = 0;
    WriteOutcome eQueued = WriteOutcome::kWritten;
    // One try at queuing what is left. nAdded lives outside the lambda, so progress carries over
    // from one try to the next.
    const auto queueRest = [&] {
        std::size_t n = 0;
        // The first try passes the full list as it is; only a later one builds a list of the rest.
        // With 5 entries of which the first try adds 2, the second gets entries 2 to 4, and nAdded
        // ends at 5.
        const bool b = nAdded == 0
                           ? m_pxGlobalData->AddEntriesToTailOfEventRecordQ(xEntries, n)
                           : m_pxGlobalData->AddEntriesToTailOfEventRecordQ(
                                 {xEntries.begin() + static_cast<std::ptrdiff_t>(nAdded), xEntries.end()}, n);
        // Added before the result is looked at, since a failed call may have queued some entries.
        // Skipping this on failure would queue those entries twice on the next try.
        nAdded += n;
        return StoreWriteResult(b);
    };
    // The records that got a number are queued even when a later one got none.
    if (!xEntries.empty()) {
        eQueued = RetryWrite(xRun, u"the event records of the CNE", queueRest);
        // The flag is only lowered here. If a sequence number was refused above, it stays false
        // even when all the numbered entries were written.
        if (eQueued != WriteOutcome::kWritten) bEventsOK = false;
    }
    // Stopped before all are queued: the journal holds them (a start of this
    // boot writes the files they lack) or the CNE's pending findings do.
    if (eQueued == WriteOutcome::kStopped) {
        // Tells CreateEventRecords that this was a stop and not a lasting failure, so the thread
        // ends without the critical failure flag.
        xRun.bEventsStopped = true;
        m_xLogHandle.LogWarning(
            u"EP:  Stopped before every event record of CNE Sequence # = %llu, GUID = \"%ls\" was queued: "
            u"%llu of %llu are.  The next start queues the rest.",
            xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID, static_cast<unsigned long long>(nAdded),
            static_cast<unsigned long long>(xRun.xOutgoing.size()));
    }
    // Goes over all the collected records, not just the numbered ones, so those that never got a
    // number are reported too.
    for (std::size_t i = 0; i < xRun.xOutgoing.size(); ++i) {
        const ProcessorRun::OutgoingRecord& x = xRun.xOutgoing[i];
        // Entries are added from the front, so the count is also the border. With 3 of 5 added,
        // records 0 to 2 are reported as created and 3 and 4 as lost.
        if (i >= nAdded) {
            // After a stop the rest is not lost, as the next start queues it, so no loss is logged
            // for it.
            if (eQueued == WriteOutcome::kStopped) continue;
            m_xLogHandle.LogError(
                u"EP:  Lost an %ls, CNE Sequence # = %llu, GUID = \"%ls\", Event Entry XML = \"%ls\".",
                x.sKind, xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID, UTF8ToWString(x.sRecord));
            continue;
        }
        // Set per queued record, so a pass that queued only some of its records still counts as
        // having created EREs.
        xRun.bEREsCreated = true;
        ++xRun.nEREs;
        ProcessorTestPoint("record-queued", xRun.nEREs);
        m_xLogHandle.LogInformational(
            u"EP:  Successfully created an %ls, CNE Sequence # = %llu, GUID = \"%ls\", ERE Sequence "
            u"# = %llu, %ls.",
            x.sKind, xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID, xEntries[i].m_nSequence, x.sFDNs);
        m_xLogHandle.LogVerbose(
            u"EP:  Successfully created an %ls, CNE Sequence # = %llu, GUID = \"%ls\", ERE Sequence "
            u"# = "
            u"%llu, Event Entry XML = \"%ls\".",
            x.sKind, xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID, xEntries[i].m_nSequence,
            UTF8ToWString(x.sRecord));
    }
    // Both are emptied together. If the seen set kept its texts, a later identical record of the
    // same run would be dropped as already queued.
    xRun.xOutgoing.clear();
    xRun.xOutgoingSeen.clear();
}

// Queues one record per target of a changed group. The run's entry must be the group; the caller
// checks that. A target that is excluded, missing, unreadable or deleted is passed over, and the
// others still get their records.
void EventProcessor::CreateGroupSideRecords(ProcessorRun& xRun, GroupRecordKind eKind,
                                            const EventNameSet& xTargets, VLStringWCHAR& sXML,
                                            bool& bEventsOK) {
    const VLStringWCHAR sName = GroupRecordKindName(eKind);
    const char16_t* pszRole = IsManagerKind(eKind) ? u"Manager" : u"Member";
    const VLStringWCHAR sGroupFDN = GroupSideFDN(xRun, eKind);
    PartialReplicaEntry xTarget(m_xSignature);
    for (const VLStringWCHAR& sGUID : xTargets) {
        if (!bEventsOK) return;
        // The test is made before the file is read, so an excluded target costs no load.
        if (xRun.xFilter.IsGUIDInExcludeList(sGUID)) {
            m_xLogHandle.LogWarning(
                u"EP:  Skipping %ls processing for ignored member object, CNE Sequence # = %llu, Group "
                u"Member "
                u"GUID = \"%ls\", GUID = \"%ls\", Group FDN = \"%ls\".",
                sName, xRun.xCNE.m_nSequence, sGUID, xRun.xCNE.m_sGUID, xRun.xEntry.m_sFDN);
            continue;
        }
        const VLStringWCHAR sFile = EntryFileOf(sGUID);
        // Its own file only, read once: the record needs none of its links,
        // and a large group's change reads thousands of them.
        bool bMissing = false;
        // Two outcomes give no usable entry: bMissing for a file that is not there, and false for
        // one that could not be loaded. They are logged differently, but both skip the target.
        const bool bLoaded = xTarget.LoadOwnFile(sFile, bMissing);
        if (bMissing) {
            m_xLogHandle.LogWarning(
                u"EP:  Partial Replica Entry from file does not exist, CNE Sequence # = %llu, Group %ls GUID "
                u"= "
                u"\"%ls\", file = \"%ls\".",
                xRun.xCNE.m_nSequence, VLStringWCHAR(pszRole), sGUID, sFile);
            continue;
        }
        m_xLogHandle.Log(
            bLoaded ? VL_LOG_LEVEL_VERBOSE : VL_LOG_LEVEL_WARNING,
            u"EP:  Loaded Partial Replica Entry from file, CNE Sequence # = %llu, Group %ls GUID = "
            u"\"%ls\", file = \"%ls\", bResult = %u.",
            xRun.xCNE.m_nSequence, VLStringWCHAR(pszRole), sGUID, sFile, bLoaded ? 1u : 0u);
        // A deleted target gets no record from the group's side. The run of a deleted object
        // queues remove records itself, from its former groups.
        if (!bLoaded || xTarget.m_bIsDeleted) continue;
        BuildGroupSideRecord(xRun, eKind, xTarget, sXML);
        QueueEventRecord(
            xRun, sXML, u"object modification [" + sName + u"] event",
            u"Group FDN = \"" + sGroupFDN + u"\", " + pszRole + u" FDN = \"" + xTarget.m_sFDN + u"\"",
            bEventsOK);
    }
}

// Queues one record per group that the run's entry belongs to or manages. The class test is made
// in here, so callers may pass any object; one of an unsuited class gets no records.
void EventProcessor::CreateMemberSideRecords(ProcessorRun& xRun, GroupRecordKind eKind,
                                             const EventNameSet& xGroups, VLStringWCHAR& sXML,
                                             bool& bEventsOK) {
    const PartialReplicaEntry& x = xRun.xEntry;
    // Narrows the class test that follows: a computer gets records for MemberRename but none for
    // ManagerRename.
    const bool bManager = IsManagerKind(eKind);
    // Members are users, groups and computers; managers users and groups.
    if (x.m_eObjectType != ds::ds_object_class_user && x.m_eObjectType != ds::ds_object_class_group &&
        (bManager || x.m_eObjectType != ds::ds_object_class_computer))
        return;
    const VLStringWCHAR sName = GroupRecordKindName(eKind);
    const VLStringWCHAR& sObjectFDN = MemberSideFDN(xRun, eKind);
    // The one line that writes "GroupFDN" without the space.
    const VLStringWCHAR sGroupLabel =
        eKind == GroupRecordKind::SyntheticManagerAdd ? u"GroupFDN" : u"Group FDN";
    PartialReplicaEntry xGroup(m_xSignature);
    for (const VLStringWCHAR& sGUID : xGroups) {
        if (!bEventsOK) return;
        const VLStringWCHAR sFile = EntryFileOf(sGUID);
        // The group's own file only: a large group's member links are not
        // read for a record of one member.
        bool bMissing = false;
        // A missing file and an unreadable one are treated alike here: one warning, and the group
        // is skipped. The flag is passed because the call needs it and is not read afterwards.
        if (!xGroup.LoadOwnFile(sFile, bMissing)) {
            m_xLogHandle.LogWarning(
                u"EP:  Failed to load Partial Replica Entry for group [%ls], CNE Sequence # = %llu, GUID = "
                u"\"%ls\", FDN = \"%ls\", Class = \"%ls\", file = \"%ls\".",
                sName, xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID, sObjectFDN, x.m_sClass, sFile);
            continue;
        }
        // A deleted group gets no record of a change to one of its members, and the skip is not
        // logged.
        if (xGroup.m_bIsDeleted) continue;
        BuildMemberSideRecord(xRun, eKind, xGroup, sXML);
        QueueEventRecord(xRun, sXML, u"object modification [" + sName + u"] event",
                         sGroupLabel + u" = \"" + xGroup.m_sFDN + u"\", " +
                             (bManager ? u"Manager" : u"Member") + u" FDN = \"" + sObjectFDN + u"\"",
                         bEventsOK);
    }
}

// Turns the finding flags of the run into records, in a fixed order: creation, attribute changes,
// rename, move, deletion. CreateEventRecords may call it several times in one pass with different
// findings adopted, so it must leave the findings as they are. It only collects; numbering and
// writing come later in QueueOutgoingRecords.
void EventProcessor::CreateRecordsOfFindings(ProcessorRun& xRun, bool& bEventsOK) {
    VLStringWCHAR sXML;
    // Reserved once and reused by every builder below, which saves growing the string again for
    // each record.
    sXML.reserve(kEventRecordReserve);
    const PartialReplicaEntry& x = xRun.xEntry;
    // Takes a plain function pointer, so each builder of a record about the object itself must
    // have this same signature.
    const auto Queue = [&](void (*fnBuild)(const ProcessorRun&, VLStringWCHAR&), const char16_t* pszKind,
                           const VLStringWCHAR& sFDN) {
        fnBuild(xRun, sXML);
        QueueEventRecord(xRun, sXML, pszKind, u"FDN = \"" + sFDN + u"\"", bEventsOK);
    };
    const auto MemberSide = [&](GroupRecordKind eKind, const EventNameSet& xGroups) {
        CreateMemberSideRecords(xRun, eKind, xGroups, sXML, bEventsOK);
    };
    // Member and manager changes make sense only for a group, so for another class the sets are
    // ignored.
    const auto GroupSide = [&](GroupRecordKind eKind, const EventNameSet& xTargets) {
        if (x.m_eObjectType == ds::ds_object_class_group) {
            CreateGroupSideRecords(xRun, eKind, xTargets, sXML, bEventsOK);
        }
    };

    if (xRun.bObjectCreated) {
        // Goes ahead of the membership records, so a reader meets the object before the groups it
        // was added to.
        Queue(BuildCreationRecord,
              x.m_setSIDHistory.empty() ? u"object creation event" : u"object immigration event", x.m_sFDN);
        // The entry was saved and reloaded: its groups are the stored reverse links.
        MemberSide(GroupRecordKind::SyntheticMemberAdd, x.m_setGroups);
        MemberSide(GroupRecordKind::SyntheticManagerAdd, x.m_setManagedObjects);
    }
    // Gates all the flags inside it: a changed SID or a set of added members gives no record
    // unless bAttributeChange is set as well.
    if (xRun.bAttributeChange) {
        if (xRun.bSIDChanged) Queue(BuildSIDRecord, u"object modification [SID] event", x.m_sFDN);
        if (xRun.bSIDHistoryChanged) {
            Queue(BuildSIDHistoryRecord, u"object modification [SID History] event", x.m_sFDN);
        }
        if (xRun.bUACChanged) Queue(BuildUACRecord, u"object modification [UACFlags] event", x.m_sFDN);
        if (xRun.bGroupTypeChanged) {
            Queue(BuildGroupTypeRecord, u"object modification [Group Type] event", x.m_sFDN);
        }
        // For both members and managers the adds are queued before the removes, and sequence
        // numbers follow that order.
        GroupSide(GroupRecordKind::MemberAdd, xRun.xMembersAdded);
        GroupSide(GroupRecordKind::MemberRemove, xRun.xMembersRemoved);
        GroupSide(GroupRecordKind::ManagerAdd, xRun.xManagersAdded);
        GroupSide(GroupRecordKind::ManagerRemove, xRun.xManagersRemoved);
        if (xRun.bHasHints) {
            Queue(BuildUnspecifiedRecord, u"object modification [Unspecified modification] event", x.m_sFDN);
        }
    }
    if (xRun.bRenamed) {
        Queue(BuildRenameRecord, u"object rename event", x.m_sFDN);
        // The object's own rename record comes first, then one for each group that holds it and
        // each object it manages, so those who follow the group learn the new name too.
        MemberSide(GroupRecordKind::MemberRename, x.m_setGroups);
        MemberSide(GroupRecordKind::ManagerRename, x.m_setManagedObjects);
    }
    // Tested apart from the rename, so a run with both flags queues both records. A move by itself
    // gives no records for the groups.
    if (xRun.bMoved) Queue(BuildMoveRecord, u"object move event", x.m_sFDN);
    if (xRun.bObjectDeleted) {
        // The object's links are removed before the object itself, the reverse of a creation. The
        // sets come from the run, which kept them from before the deletion.
        MemberSide(GroupRecordKind::SyntheticMemberRemove, xRun.xFormerGroups);
        MemberSide(GroupRecordKind::SyntheticManagerRemove, xRun.xFormerManagedObjects);
        Queue(BuildDeletionRecord,
              xRun.bDeletedWithoutInfo ? u"object emigration event" : u"object deletion event",
              x.m_sLastKnownFDN);
    }
}

// Collects the records of earlier unfinished passes first and this pass's own second, queues them
// together, then settles the outcome: on failure the pending record stays and the thread ends, on
// success it is marked done if the journal does not show that yet.
void EventProcessor::CreateEventRecords(ProcessorRun& xRun) {
    bool bEventsOK = true;
    if (!xRun.xPendingChanges.empty()) {
        // An earlier pass saved the entry but did not queue all its records:
        // they come first, made from the entry as it is now.
        if (!xRun.xEntry.m_bLoaded && !xRun.xEntry.LoadFromFile(EntryFileOf(xRun.xCNE.m_sGUID))) {
            // No records are made for these findings. If this pass's own records are queued
            // without failure, the journal record is settled below like any other, so the findings
            // are not tried again.
            m_xLogHandle.LogWarning(
                u"EP:  Dropping the pending change record of CNE Sequence # = %llu, GUID = \"%ls\": its "
                u"Partial Replica Entry cannot be loaded.",
                xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID);
        } else {
            // AdoptFindings overwrites the run's findings, so this pass's own are set aside here
            // and put back after the loop. Without that, the call further down would build records
            // from the last pending set.
            const PendingChange xOwn = xRun.Findings();
            for (const PendingChange& xPending : xRun.xPendingChanges) {
                xRun.AdoptFindings(xPending);
                CreateRecordsOfFindings(xRun, bEventsOK);
            }
            xRun.AdoptFindings(xOwn);
        }
    }
    // A skipped or no-event CNE makes no records of its own, yet pending ones from an earlier pass
    // are still queued by the next call.
    if (!xRun.bSkip && !xRun.xCNE.m_bIsNoEvent) CreateRecordsOfFindings(xRun, bEventsOK);
    QueueOutgoingRecords(xRun, bEventsOK);

    if (!bEventsOK) {
        // The CNE stays held and its pending record in place: after the
        // restart the same CNE queues the missing records.
        if (!xRun.bEventsStopped) m_bCriticalFailure = true;
        xRun.bOK = false;
        xRun.bTerminate = true;
        return;
    }
    if (xRun.bEREsCreated) m_bBatchRecords = true;
    // The class is read from the CNE, not from the replica entry.
    if (xRun.bEREsCreated && xRun.xCNE.m_eObjectType != kGroup) m_bBatchNonGroupRecords = true;
    // The records are durable with the batch's commit, which empties the
    // journal; until then a restart of this boot believes the mark.
    // A CNE whose records went to the journal is marked there already.
    if ((xRun.bPendingWritten || !xRun.xPendingChanges.empty()) && !xRun.bRecordsMarked)
        RemovePendingChanges(xRun.xCNE);
}

// Opens the journal on first use and returns it whether or not that worked. A failed open leaves
// the flag false, so each later call tries and logs again. A caller that must know if the journal
// is usable checks m_bJournalOpen afterwards.
PendingChangeJournal& EventProcessor::Journal() {
    if (!m_bJournalOpen) {
        std::string sPath;
        const VLStringWCHAR sFile = m_pxGlobalData->GetPendingChangeFileSpec();
        // Evaluated left to right: an empty file name or a path that cannot be converted ends the
        // chain before Open is reached.
        m_bJournalOpen =
            !sFile.empty() && NativeStorePath(sFile, sPath) && m_xJournal.Open(m_xSignature, sPath);
        if (!m_bJournalOpen) {
            m_xLogHandle.LogError(u"EP:  Failed to read the pending change journal \"%ls\".", sFile);
        }
    }
    return m_xJournal;
}

// Fetches what an earlier pass left for this CNE. Both the sequence number and the GUID must
// match. When nothing is found the run is left as it was.
void EventProcessor::LoadPendingChanges(ProcessorRun& xRun) {
    const PendingChangeRecord* p = Journal().Find(xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID);
    if (p == nullptr) return;
    // A copy, so the run's sets do not depend on the journal's own storage, which later appends
    // may change.
    xRun.xPendingChanges = p->m_xChanges;
    m_xLogHandle.LogWarning(
        u"EP:  Found a pending change record with %u set(s) of findings whose event records may not all "
        u"have been queued, CNE Sequence # = %llu, GUID = \"%ls\".  They are queued first.",
        static_cast<std::uint32_t>(xRun.xPendingChanges.size()), xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID);
}

// Notes the findings of this pass before their records are queued, so a restart can make the
// records again. On false the entry about to be saved has no such guard. With bSync false the
// record is durable only after a later sync.
bool EventProcessor::WritePendingChanges(ProcessorRun& xRun, bool bSync) {
    PendingChangeRecord x;
    x.m_nSequence = xRun.xCNE.m_nSequence;
    x.m_sGUID = xRun.xCNE.m_sGUID;
    x.m_xChanges = xRun.xPendingChanges;
    // Earlier sets are carried along and this pass's findings come last. With 2 sets found at
    // load, the new record holds 3, and a later pass works through them in that order.
    x.m_xChanges.push_back(xRun.Findings());
    // Durable before the entry it guards is saved: now, or with the sync
    // that precedes the saves of the CNEs evaluated together.
    if (RetryWrite(xRun, u"the pending change record", [&] {
            // The comma expression calls Journal() for its attempt to open, then tests the flag
            // again. As it sits inside the retried step, each try gets a fresh chance to open the
            // file.
            if (!m_bJournalOpen && (Journal(), !m_bJournalOpen)) return StoreWriteResult(false);
            return StoreWriteResult(m_xJournal.Append(x, bSync));
        }) != WriteOutcome::kWritten) {
        m_xLogHandle.LogError(
            u"EP:  Failed to write the pending change record \"%ls\", CNE Sequence # = %llu, GUID = \"%ls\".",
            m_pxGlobalData->GetPendingChangeFileSpec(), xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID);
        return false;
    }
    // CreateEventRecords reads this to know that a journal record exists and has to be marked done
    // once the records are queued.
    xRun.bPendingWritten = true;
    return true;
}

// Settles the journal record once its event records are queued. It must not run earlier, or a
// restart in between would find nothing left to queue. A failure is only logged and does not fail
// the CNE.
void EventProcessor::RemovePendingChanges(const ChangeNotifyEntry& xCNE) {
    // A mark lost to a failed write is read again only for the same CNE,
    // whose records may then come twice.
    if (!Journal().MarkDone(xCNE.m_nSequence, xCNE.m_sGUID)) {
        m_xLogHandle.LogWarning(
            u"EP:  Failed to mark the pending change record of CNE Sequence # = %llu, GUID = \"%ls\" done.",
            xCNE.m_nSequence, xCNE.m_sGUID);
    }
}

}  // namespace vl::qv::event_monitor
