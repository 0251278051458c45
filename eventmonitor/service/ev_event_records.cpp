// The event step of a pass: the object records of one CNE in their order,
// each numbered and queued as one ERE. A record that cannot be queued is
// logged lost and ends the primary thread with a critical failure.
#include "eventmonitor/service/ev_event_records.h"

#include "common/core/vl_xml.h"
#include "eventmonitor/service/ev_globals.h"

namespace vl::qv::event_monitor {

namespace {

// These are the classes whose creation record carries SAM, SID and SIDHistory.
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
    const PartialReplicaEntry& x = xRun.xEntry;
    // The time stamp is that of the CNE, while GUID, type and class come from the replica entry.
    BeginEventRecord(sXML, nType, xRun.xCNE.m_nTimeStamp, x.m_sGUID,
                     static_cast<std::uint32_t>(x.m_eObjectType), x.m_sClass);
}

// Head, FDN and ModifyType of a modification record of this entry.
void BeginModification(const ProcessorRun& xRun, VLStringWCHAR& sXML, std::uint32_t nModifyType,
                       bool bGroupTypeFirst = false) {
    // Leaves the Event element open: the calling builder adds its own details and must close it.
    BeginEntryRecord(xRun, sXML, kEventModification);
    AppendText(sXML, xRun.xEntry.m_sFDN, u"FDN");
    // Has an effect only for groups, and only BuildSIDHistoryRecord asks for it.
    // BuildGroupTypeRecord must not, because a plain GroupType ahead of its Old/New pair would be
    // the first occurrence, the one the engine reads.
    if (bGroupTypeFirst && xRun.xEntry.m_eObjectType == ds::ds_object_class_group) {
        AppendNumber(sXML, xRun.xEntry.m_nGroupType, u"GroupType");
    }
    AppendNumber(sXML, nModifyType, u"ModifyType");
}

}  // namespace

// Assigns to sXML where the other helpers append, so whatever the buffer held is dropped. That
// lets CreateEventRecords use one string for all its records. The Event element stays open for the
// caller to close.
void BeginEventRecord(VLStringWCHAR& sXML, std::uint32_t nType, std::int64_t nTimeStamp,
                      const VLStringWCHAR& sGUID, std::uint32_t eObjectType, const VLStringWCHAR& sClass) {
    sXML = u"<Event>";
    AppendNumber(sXML, kEventRecordVersion, u"Version");
    AppendNumber(sXML, nType, u"Type");
    sXML += PutXMLElementInt64Flat(nTimeStamp, u"TimeStamp");
    AppendText(sXML, sGUID, u"GUID");
    AppendNumber(sXML, eObjectType, u"ObjectType");
    AppendText(sXML, sClass, u"Class");
}

// The element is present even for an empty set, so a reader can tell an empty history from a
// record that does not carry one.
void AppendSIDHistory(VLStringWCHAR& sXML, const EventNameSet& xSIDs) {
    if (xSIDs.empty()) {
        sXML += u"<SIDHistory/>";
        return;
    }
    sXML += u"<SIDHistory>";
    for (const VLStringWCHAR& sSID : xSIDs) AppendText(sXML, sSID, u"SID");
    sXML += u"</SIDHistory>";
}

// The tag is pasted in as it stands, so it must be a valid element name; the two values go through
// AppendText.
void AppendOldNew(VLStringWCHAR& sXML, const VLStringWCHAR& sTag, const VLStringWCHAR& sOld,
                  const VLStringWCHAR& sNew) {
    sXML += u"<" + sTag + u">";
    AppendText(sXML, sOld, u"Old");
    AppendText(sXML, sNew, u"New");
    sXML += u"</" + sTag + u">";
}

// With tag UACFlags, old 512 and new 514, this adds a UACFlags element holding Old 512 and New
// 514.
void AppendOldNew(VLStringWCHAR& sXML, const VLStringWCHAR& sTag, std::uint32_t nOld, std::uint32_t nNew) {
    sXML += u"<" + sTag + u">";
    AppendNumber(sXML, nOld, u"Old");
    AppendNumber(sXML, nNew, u"New");
    sXML += u"</" + sTag + u">";
}

// A non-empty SID history turns the creation into an immigration. What follows depends on the
// class: a user gets SAM, SID, SIDHistory, UACFlags and UPN, a computer the same without UPN, a
// group SAM, SID, SIDHistory and GroupType. Other classes, such as an OU, end after CreateTS and
// the optional ReAnimate.
void BuildCreationRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML) {
    const PartialReplicaEntry& x = xRun.xEntry;
    const auto eType = static_cast<std::uint32_t>(x.m_eObjectType);
    BeginEntryRecord(xRun, sXML, x.m_setSIDHistory.empty() ? kEventCreation : kEventImmigration);
    AppendText(sXML, x.m_sFDN, u"FDN");
    sXML += PutXMLElementInt64Flat(static_cast<std::int64_t>(x.m_nCreateTS), u"CreateTS");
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

// The FDN element holds the last known FDN here, and a group's type is taken from the run's
// nFormerGroupType, not from the entry as in the creation and move records.
void BuildDeletionRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML) {
    BeginEntryRecord(xRun, sXML, xRun.bDeletedWithoutInfo ? kEventEmigration : kEventDeletion);
    AppendText(sXML, xRun.xEntry.m_sLastKnownFDN, u"FDN");
    if (xRun.xEntry.m_eObjectType == ds::ds_object_class_group) {
        AppendNumber(sXML, xRun.nFormerGroupType, u"GroupType");
    }
    sXML += u"</Event>";
}

void BuildRenameRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML) {
    BeginEntryRecord(xRun, sXML, kEventRename);
    // The current name goes under ObjectFDN because the tag FDN is needed for the Old/New pair.
    AppendText(sXML, xRun.xEntry.m_sFDN, u"ObjectFDN");
    // An empty new value means that this name did not change, so a record holds pairs only for the
    // names that did. If just the SAM name went from usr to usr2, the SAM pair is the only one.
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
    // Written without a test, unlike in the rename record, so both FDNs must be filled in whenever
    // bMoved is set.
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
    BeginModification(xRun, sXML, kModifyGroupType);
    AppendOldNew(sXML, u"GroupType", xRun.nOldGroupType, xRun.nNewGroupType);
    sXML += u"</Event>";
}

void BuildUnspecifiedRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML) {
    BeginModification(xRun, sXML, kModifyUnspecified);
    // The hints are attribute names only; the record gives no old or new values for them.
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

// Numbers the record, queues it as xRun.xERE and logs it, or logs it lost
// (without a sequence number once a record of the CNE is lost).
void EventProcessor::QueueEventRecord(ProcessorRun& xRun, const VLStringWCHAR& sXML, const char16_t* pszKind,
                                      const VLStringWCHAR& sFDN, bool& bEventsOK) {
    // Cleared before anything can fail, so a lost record never leaves the previous record's text
    // in xERE.
    xRun.xERE.Clear();
    if (bEventsOK) {
        xRun.xERE.m_nSequence = m_pxGlobalData->GetNextEventRecordSequence();
        // The highest 64-bit value, which is -1 when read as signed, is the sign that the numbers
        // have run out and is never used for a record.
        if (xRun.xERE.m_nSequence == UINT64_MAX) {
            bEventsOK = false;
            m_xLogHandle.LogError(u"EP:  ERE Sequence # is -1.  Integer overflow detected.");
        } else {
            xRun.xERE.m_sEventRecord = WStringToUTF8(sXML);
            // The number is drawn before the add, so a refused record has already used it, and
            // nothing here gives it back.
            if (m_pxGlobalData->AddEntryToTailOfEventRecordQ(xRun.xERE)) {
                xRun.bEREsCreated = true;
                ++xRun.nEREs;
                m_xLogHandle.LogInformational(
                    u"EP:  Successfully created an %ls, CNE Sequence # = %llu, GUID = \"%ls\", ERE Sequence "
                    u"# = "
                    u"%llu, FDN = \"%ls\".",
                    pszKind, xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID, xRun.xERE.m_nSequence, sFDN);
                m_xLogHandle.LogVerbose(
                    u"EP:  Successfully created an %ls, CNE Sequence # = %llu, GUID = \"%ls\", ERE Sequence "
                    u"# = "
                    u"%llu, Event Entry XML = \"%ls\".",
                    pszKind, xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID, xRun.xERE.m_nSequence, sXML);
                // Leaves before the error below, which is shared by the three ways to lose a
                // record: an earlier loss, no number left, or a refused add.
                return;
            }
            bEventsOK = false;
        }
    }
    // The full XML is logged because the record is not in the queue and is not tried again here.
    m_xLogHandle.LogError(
        u"EP:  Lost an %ls, CNE Sequence # = %llu, GUID = \"%ls\", Event Entry XML = \"%ls\".", pszKind,
        xRun.xCNE.m_nSequence, xRun.xCNE.m_sGUID, sXML);
}

// The order is fixed: creation, modifications, rename, move, deletion. Sequence numbers are drawn
// in that order, so it is also the order of the records. The flags are tested independently, so an
// object both renamed and moved gives two records.
void EventProcessor::CreateEventRecords(ProcessorRun& xRun) {
    VLStringWCHAR sXML;
    // Reserved once up front, so that building one record after another in the same string seldom
    // needs a new allocation.
    sXML.reserve(kEventRecordReserve);
    bool bEventsOK = true;
    const PartialReplicaEntry& x = xRun.xEntry;
    // Each call rebuilds sXML from scratch and then queues it. The text is built even after a
    // loss, because QueueEventRecord needs it for the log.
    const auto Queue = [&](void (*fnBuild)(const ProcessorRun&, VLStringWCHAR&), const char16_t* pszKind,
                           const VLStringWCHAR& sFDN) {
        fnBuild(xRun, sXML);
        QueueEventRecord(xRun, sXML, pszKind, sFDN, bEventsOK);
    };

    if (xRun.bObjectCreated) {
        // The kind is only for the log, but it repeats the SID history test of
        // BuildCreationRecord; the two must change together or the log will misname the record.
        Queue(BuildCreationRecord,
              x.m_setSIDHistory.empty() ? u"object creation event" : u"object immigration event", x.m_sFDN);
    }
    // This flag gates the whole block: a bSIDChanged or bHasHints set without it produces no
    // record.
    if (xRun.bAttributeChange) {
        if (xRun.bSIDChanged) Queue(BuildSIDRecord, u"object modification [SID] event", x.m_sFDN);
        if (xRun.bSIDHistoryChanged) {
            Queue(BuildSIDHistoryRecord, u"object modification [SID History] event", x.m_sFDN);
        }
        if (xRun.bUACChanged) Queue(BuildUACRecord, u"object modification [UACFlags] event", x.m_sFDN);
        if (xRun.bGroupTypeChanged) {
            Queue(BuildGroupTypeRecord, u"object modification [Group Type] event", x.m_sFDN);
        }
        if (xRun.bHasHints) {
            Queue(BuildUnspecifiedRecord, u"object modification [Unspecified modification] event", x.m_sFDN);
        }
    }
    if (xRun.bRenamed) Queue(BuildRenameRecord, u"object rename event", x.m_sFDN);
    if (xRun.bMoved) Queue(BuildMoveRecord, u"object move event", x.m_sFDN);
    if (xRun.bObjectDeleted) {
        // A deletion is logged under the last known FDN, the same one that BuildDeletionRecord
        // writes.
        Queue(BuildDeletionRecord,
              xRun.bDeletedWithoutInfo ? u"object emigration event" : u"object deletion event",
              x.m_sLastKnownFDN);
    }

    // Checked only at the end, so that later records are still logged as lost. If the second of
    // three is refused, the first stays queued, the second and third are logged, and nEREs has
    // grown by one before the failure flags are set.
    if (!bEventsOK) {
        m_bCriticalFailure = true;
        xRun.bTerminate = true;
    }
}

}  // namespace vl::qv::event_monitor
