// The first stage of a pass: the CNE against the processor's filter and the
// directory. It decides whether the object is skipped, current or deleted
// and reads what the replica comparison needs (SID history, primary group,
// a group's direct members and manager as GUID texts). Nothing on disk or
// in the directory changes here.
#include <mutex>
#include <unordered_map>

#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_expand.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_names.h"
#include "common/ext/vl_ds_ext.h"
#include "common/ext/vl_fs_names.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_os_sid.h"
#include "eventmonitor/store/ev_helpers.h"
#include "eventmonitor/processor/ev_processor.h"

namespace vl::qv::event_monitor {

namespace {

// The target format for ConvertFDNNameFormat wherever a member's FDN is translated; the text that
// call gives back is stored as the member's GUID.
constexpr std::int32_t kGUIDNameFormat = 4;

// Guards g_xHooks. Readers copy the hook out under the lock and call the copy after releasing it,
// so a hook may itself set or get the hooks without blocking on this non-recursive mutex.
std::mutex g_xHooksLock;
ProcessorTestHooks g_xHooks;

// Passes the result of a directory read through the fnRead hook, or returns it unchanged when none
// is set. The callers branch on what comes back, not on the read's own result, so a test can force
// a failure or a "not found" on any of these reads.
VLResult Seen(ProcessorRead eRead, VLResult r) {
    std::function<VLResult(ProcessorRead, VLResult)> fn;
    {
        std::lock_guard<std::mutex> xLock(g_xHooksLock);
        fn = g_xHooks.fnRead;
    }
    return fn ? fn(eRead, r) : r;
}

// The results of a SID that does not convert to text.
bool IsUnreadableSIDHistory(VLResult r) {
    // LookUpObject uses this to tell a row spoilt by one bad SID, which a plainer look-up can
    // still read, from a failure that must hold the CNE.
    return r == VLR_NULL_POINTER || r == TranslateOSStatus(OSStatusWin32, os_windows::ERROR_INVALID_SID);
}

}  // namespace

// Replaces the hooks as a whole: a member left empty in xHooks switches that hook off, and a
// default-constructed value clears them all.
void SetProcessorTestHooks(const ProcessorTestHooks& xHooks) {
    std::lock_guard<std::mutex> xLock(g_xHooksLock);
    g_xHooks = xHooks;
}

// Returns a copy, so a test can keep the present hooks and set them again afterwards.
ProcessorTestHooks GetProcessorTestHooks() {
    std::lock_guard<std::mutex> xLock(g_xHooksLock);
    return g_xHooks;
}

// Returns before copying anything when no hook is set, so a point on the processor's normal path
// costs one lock and one test.
void ProcessorTestPoint(const char* pszPoint, std::uint64_t n) {
    std::function<void(const char*, std::uint64_t)> fnPoint;
    {
        std::lock_guard<std::mutex> xLock(g_xHooksLock);
        if (!g_xHooks.fnPoint) return;
        fnPoint = g_xHooks.fnPoint;
    }
    fnPoint(pszPoint, n);
}

// With sDomainFDN "DC=corp,DC=example" and the member "CN=Ann,OU=Ops,DC=corp,DC=example", nDC is
// 14, the text from there matches the domain, and the key "CN=Ann,OU=Ops" names the link file. An
// empty result is no error: the callers then ask the directory. bDomainOK stays true for a member
// of another domain, although the result is empty.
VLStringWCHAR ReadMemberGUIDFromFDNLink(const VLStringWCHAR& sFDNFolder, bool bSymLinks,
                                        const VLStringWCHAR& sDomainFDN, const VLStringWCHAR& sMemberFDN,
                                        bool& bDomainOK) {
    const std::size_t nDC = sMemberFDN.find(u"DC=");
    // A "DC=" at position 0 is the domain object itself, which leaves nothing in front to form a
    // key from.
    bDomainOK = nDC != VLStringWCHAR::npos && nDC != 0;
    if (!bDomainOK) return {};
    // The key drops the domain: only a member of this domain may use it, or
    // a like-named object of another domain would resolve to a local one.
    if (sDomainFDN.empty() || CompareWStringNoCase(sMemberFDN.substr(nDC), sDomainFDN) != 0) return {};
    const VLStringWCHAR sKey = GetFDNNamingKey(sMemberFDN);
    if (sKey.empty()) return {};
    // The key is encoded before it becomes a file name, so the code that writes the links has to
    // use the same encoding and the same ".dat" ending for a link to be found here.
    return ReadNamingLinkGUID(fs::CombineFSObjSpec(sFDNFolder, fs::EncodeFSObjName(sKey) + u".dat"),
                              bSymLinks);
}

// Runs the reads in a fixed order and leaves its verdict in the run's flags: bSkip for an object
// of no interest, bRestart for one that vanished during the pass, and bOK false for a read that
// failed. Each Read method tests these flags itself through CanRead, so the calls can follow one
// another without checks in between.
void EventProcessor::EvaluateCNE(ProcessorRun& xRun, VLThread* pxThread) {
    ChangeNotifyEntry& c = xRun.xCNE;
    // A purge needs neither the filter nor the directory.
    if (c.m_bPurgePRE) return;
    // The filter needs just the type and GUID the CNE already carries, so a skipped object costs
    // no directory request.
    if (m_xEventMonitorFilter.ShouldSkipObject(c.m_eObjectType, c.m_sGUID)) {
        xRun.bSkip = true;
        xRun.bPREChanged = xRun.bNewPRE = false;
        m_xLogHandle.LogWarning(
            u"EP:  Event Monitor Filter processing has resulted in skipping this object, CNE Sequence # = "
            u"%llu, "
            u"GUID = \"%ls\", Is Deleted = %u.",
            c.m_nSequence, c.m_sGUID, U(c.m_bIsTombstone));
        return;
    }
    LookUpObject(xRun);
    // A type that matches none of the tests below, such as 0 for an unknown class, gets by with
    // what the look-up found.
    const std::uint32_t eType = c.m_eObjectType;
    if (eType == kUser || eType == kGroup || eType == kComputer) ReadSIDHistory(xRun);
    if (eType == kUser || eType == kComputer) ReadPrimaryGroupID(xRun);
    // After a restart request the CNE has become a deletion and this pass is abandoned, so its
    // attribute hints no longer matter.
    if (xRun.bRestart) return;
    // A deletion's row always names parentGUID (the move into Deleted
    // Objects): for a deleted object the deletion records say it all.
    if (xRun.bOK && !xRun.bNoWork && !xRun.bSkip && !c.m_bIsTombstone && !c.m_setAttributeHints.empty()) {
        xRun.bAttributeChange = xRun.bHasHints = true;
    }
    if (eType == kGroup) {
        // Membership comes first because it may skip the group, restart it as deleted or fail;
        // ReadManager then returns at once and saves its request.
        ReadMembership(xRun, pxThread);
        ReadManager(xRun);
    }
}

// Settles whether the object is live or deleted and fills xObjectInfo. A live look-up that finds
// nothing turns the CNE into a deletion and falls through to the look-up among deleted objects
// within the same pass. Any result other than success or "not found" holds the CNE for a later
// try.
void EventProcessor::LookUpObject(ProcessorRun& xRun) {
    ChangeNotifyEntry& c = xRun.xCNE;
    const VLStringWCHAR sDomainDN = m_xDomainPath.GetDN();
    VLResult r = VLR_SUCCESS;
    // Taken before the live look-up, which may set m_bIsTombstone itself. The deleted look-up
    // below serves both cases: a CNE that arrived as a deletion and one whose object has just
    // proved missing.
    bool bDeletedFromStart = c.m_bIsTombstone;
    if (!c.m_bIsTombstone) {
        m_xLogHandle.LogVerbose(
            u"EP:  Calling GetObjectInfoFromGUID(..., L\"%ls\", L\"%ls\", ...) for CNE Sequence # = %llu ...",
            sDomainDN, c.m_sGUID, c.m_nSequence);
        try {
            if (xRun.bLookedUpAhead) {
                // Read together with other objects, after this change was seen.
                xRun.xObjectInfo = xRun.xLookedUpAhead;
                // The flag has to travel with the copied info. ReadSIDHistory takes an empty list
                // as "attribute not set" when it is true, so a true flag on info read without the
                // SID history would make an existing history look empty.
                xRun.bLookupHasReads = xRun.bAheadHasReads;
                r = VLR_SUCCESS;
            } else {
                r = ds::GetObjectInfoFromGUID(xRun.xDSContext, m_xDomainPath, c.m_sGUID, xRun.xObjectInfo,
                                              kProcessorFoldedLookupFields);
                xRun.bLookupHasReads = r == VLR_SUCCESS;
            }
            // bLookupHasReads is already false here, because the first look-up did not succeed,
            // and it stays false after the second. That is what sends ReadSIDHistory and
            // ReadPrimaryGroupID to their separate requests.
            if (IsUnreadableSIDHistory(r)) {
                // The look-up fails a whole row on one unreadable SID; the
                // plain look-up and the separate read leave just that value out.
                r = ds::GetObjectInfoFromGUID(xRun.xDSContext, m_xDomainPath, c.m_sGUID, xRun.xObjectInfo,
                                              kProcessorLookupFields);
            }
        } catch (...) {
            // An exception must not leave the thread function's loop unnoticed: it marks the
            // critical failure, asks the run to end, and with bOK false the CNE is not taken as
            // done.
            m_xLogHandle.LogCritical(u"EP:  Exception occurred while calling GetObjectInfoFromGUID().");
            m_bCriticalFailure = true;
            xRun.bTerminate = true;
            xRun.bOK = false;
            r = -3;
        }
        // The hook comes before the result is logged and tested, so the log line and the branches
        // below agree on the value a test put in.
        r = Seen(ProcessorRead::ObjectLookup, r);
        m_xLogHandle.LogVerbose(
            u"EP:  Called GetObjectInfoFromGUID(..., L\"%ls\", L\"%ls\", ...) for CNE Sequence # = %llu, "
            u"Result = "
            u"%d.",
            sDomainDN, c.m_sGUID, c.m_nSequence, r);
        // The flag is written into the CNE, which outlives the pass. If the deleted look-up then
        // fails, the repeated pass goes straight to it and does not ask for the live object again.
        if (r == VLR_DS_OBJECT_NOT_FOUND) c.m_bIsTombstone = true;
    }
    if (c.m_bIsTombstone && (bDeletedFromStart || r == VLR_DS_OBJECT_NOT_FOUND)) {
        if (c.m_eObjectType == 0) {
            // A tombstone of unknown class: nothing to look up.
            xRun.xObjectInfo.Clear();
            // Counts as success with empty info, so the deletion goes on with little more than the
            // GUID the CNE carries.
            r = VLR_SUCCESS;
        } else {
            m_xLogHandle.LogVerbose(
                u"EP:  Calling GetDeletedObjectInfoFromGUID(..., L\"%ls\", L\"%ls\", ...) for CNE Sequence # "
                u"= "
                u"%llu ...",
                sDomainDN, c.m_sGUID, c.m_nSequence);
            try {
                // This result replaces that of the live look-up, so the three outcomes below judge
                // the last look-up made.
                r = ds_ad::GetDeletedObjectInfoFromGUID(xRun.xDSContext, m_xDomainPath, c.m_sGUID,
                                                        xRun.xObjectInfo);
            } catch (...) {
                m_xLogHandle.LogCritical(
                    u"EP:  Exception occurred while calling GetDeletedObjectInfoFromGUID().");
                m_bCriticalFailure = true;
                xRun.bTerminate = true;
                xRun.bOK = false;
                r = -3;
            }
            r = Seen(ProcessorRead::DeletedObjectLookup, r);
            m_xLogHandle.LogVerbose(
                u"EP:  Called GetDeletedObjectInfoFromGUID(..., L\"%ls\", L\"%ls\", ...) for CNE Sequence # "
                u"= "
                u"%llu, Result = %d.",
                sDomainDN, c.m_sGUID, c.m_nSequence, r);
        }
    }
    if (r == VLR_SUCCESS) {
        m_xLogHandle.LogSuccess(
            u"EP:  Obtained object info, CNE Sequence # = %llu, GUID = \"%ls\", Object Type = %u, Is Deleted "
            u"= %u, "
            u"FDN = \"%ls\".",
            c.m_nSequence, c.m_sGUID, c.m_eObjectType, U(c.m_bIsTombstone), xRun.xObjectInfo.GetFDN());
    } else if (r == VLR_DS_OBJECT_NOT_FOUND) {
        // Reached when the object is neither live nor among the deleted ones, since a live "not
        // found" has already led to the second look-up. bOK stays true: the deletion is still
        // processed, with the info cleared so that no values of an earlier look-up are taken for
        // this object's.
        xRun.xObjectInfo.Clear();
        m_xLogHandle.LogWarning(
            u"EP:  The object was not found, CNE Sequence # = %llu, GUID = \"%ls\", Object Type = %u, Is "
            u"Deleted = "
            u"%u.",
            c.m_nSequence, c.m_sGUID, c.m_eObjectType, U(c.m_bIsTombstone));
    } else {
        // The directory gave no usable answer, which says nothing about the object. Treating it as
        // missing would report a deletion that may not have happened, so the pass fails and the
        // CNE waits.
        xRun.bOK = false;
        xRun.bNoWork = true;
        m_xLogHandle.LogError(
            u"EP:  Failed to obtain object information from AD, Result = %d, CNE Sequence # = %llu, GUID = "
            u"\"%ls\", "
            u"Object Type = %u, Is Deleted = %u.  Deferring retry for this CNE until the next polling "
            u"interval.",
            r, c.m_nSequence, c.m_sGUID, c.m_eObjectType, U(c.m_bIsTombstone));
    }
}

namespace {

// Steps 5 to 9 read only a live object that the look-up found.
bool CanRead(const ProcessorRun& xRun) {
    // Each of the four Read methods starts with this test. One failure, skip or restart therefore
    // turns the remaining reads of the pass into no-ops, and a deleted object is not asked for
    // live attributes.
    return xRun.bOK && !xRun.bNoWork && !xRun.bSkip && !xRun.bRestart && !xRun.xCNE.m_bPurgePRE &&
           !xRun.xCNE.m_bIsTombstone && IsValidInfo(xRun.xObjectInfo);
}

}  // namespace

// For an object that the look-up found but a later read did not: it was deleted in between. The
// changed CNE survives into the next pass, where LookUpObject leaves out the live look-up. bOK is
// not touched, since this is no failure.
void EventProcessor::RestartAsDeleted(ProcessorRun& xRun) {
    xRun.xCNE.m_bIsTombstone = true;
    xRun.bRestart = true;
}

// The values come either from the folded look-up, already as text, or from a separate request as
// raw SIDs. Both ways are brought to one result code first, so that a single chain of branches
// handles them.
void EventProcessor::ReadSIDHistory(ProcessorRun& xRun) {
    if (!CanRead(xRun)) return;
    const ChangeNotifyEntry& c = xRun.xCNE;
    const VLStringWCHAR sFDN = xRun.xObjectInfo.GetFDN();
    m_xLogHandle.LogVerbose(
        u"EP:  Obtaining the SID History, CNE Sequence # = %llu, GUID = \"%ls\", Object Type = %u, Is "
        u"Deleted = "
        u"%u, FDN = \"%ls\"...",
        c.m_nSequence, c.m_sGUID, c.m_eObjectType, U(c.m_bIsTombstone), sFDN);
    // The look-up already read the values as text (none: the attribute is not set).
    const VLStringListW xLookedUp = xRun.xObjectInfo.GetSIDHistory();
    ds::VLDSAttributeValueList xValues;
    VLResult r = VLR_SUCCESS;
    if (!xRun.bLookupHasReads) {
        r = ds_ad::GetAttributeValue(PathOf(sFDN), u"sIDHistory", xRun.xDSContext, xValues);
    } else if (xLookedUp.empty()) {
        // The folded look-up reports an unset attribute as an empty list; this gives it the code
        // the separate request would return, and both end in the same branch.
        r = VLR_DS_ATTRIBUTE_NOT_FOUND;
    }
    r = Seen(ProcessorRead::SIDHistory, r);
    if (r == VLR_SUCCESS) {
        m_xLogHandle.LogSuccess(
            u"EP:  Obtained the SID History, CNE Sequence # = %llu, GUID = \"%ls\", Object Type = %u, Is "
            u"Deleted "
            u"= %u, FDN = \"%ls\".",
            c.m_nSequence, c.m_sGUID, c.m_eObjectType, U(c.m_bIsTombstone), sFDN);
        // Just one source contributes: after a folded look-up xValues is empty and the loop below
        // does nothing, and otherwise xLookedUp is ignored.
        if (xRun.bLookupHasReads) xRun.xSIDHistory.insert(xLookedUp.begin(), xLookedUp.end());
        for (const ds::VLDSAttributeValue& v : xValues) {
            VLStringWCHAR sSID;
            const VLResult rSID = os_windows::GetStringFromSID(sSID, v.xData_AD_OctetString().GetBytes());
            // One bad value does not fail the pass. Of three values with one unreadable, the set
            // ends up with the other two and the log names the failure.
            if (Succeeded(rSID) && !sSID.empty()) {
                xRun.xSIDHistory.insert(sSID);
            } else {
                m_xLogHandle.LogWarning(
                    u"EP:  Failed to convert a SID History value to a string and left it out, Result = %d, "
                    u"CNE "
                    u"Sequence # = %llu, GUID = \"%ls\", FDN = \"%ls\".",
                    rSID, c.m_nSequence, c.m_sGUID, sFDN);
            }
        }
    } else if (r == VLR_DS_ATTRIBUTE_NOT_FOUND) {
        // Having no SID history is an ordinary state, not an error, so the pass goes on with an
        // empty set.
        xRun.xSIDHistory.clear();
    } else if (r == VLR_DS_OBJECT_NOT_FOUND) {
        RestartAsDeleted(xRun);
    } else {
        // Going on with an empty set here would make a history that could not be read look like
        // one that was removed.
        xRun.bOK = false;
        xRun.bNoWork = true;
        m_xLogHandle.LogError(
            u"EP:  Failed to obtain SID History list, Result = %d, CNE Sequence # = %llu, GUID = \"%ls\", "
            u"FDN = "
            u"\"%ls\".",
            r, c.m_nSequence, c.m_sGUID, sFDN);
    }
}

void EventProcessor::ReadPrimaryGroupID(ProcessorRun& xRun) {
    if (!CanRead(xRun)) return;
    const ChangeNotifyEntry& c = xRun.xCNE;
    const VLStringWCHAR sFDN = xRun.xObjectInfo.GetFDN();
    m_xLogHandle.LogVerbose(
        u"EP:  Obtaining the Primary Group ID, CNE Sequence # = %llu, GUID = \"%ls\", Object Type = %u, Is "
        u"Deleted = %u, FDN = \"%ls\"...",
        c.m_nSequence, c.m_sGUID, c.m_eObjectType, U(c.m_bIsTombstone), sFDN);
    // A value the look-up did not return (not set, or 0) is read on its own,
    // so that its answer stays the directory's.
    const ds::VLDSObjectInfo& xInfo = xRun.xObjectInfo;
    // The field's bit in the valid mask tells a value that was returned from one that was not.
    // With the bit set, a looked-up 513 is used as it stands and no request is made; without it,
    // the attribute is requested by name.
    const bool bLookedUp =
        xRun.bLookupHasReads && (xInfo.GetValidMask() & ds::ds_object_info_field_primary_group_id) != 0;
    ds::VLDSAttributeValue xValue;
    VLResult r = VLR_SUCCESS;
    if (!bLookedUp) r = ds_ad::GetAttributeValue(u"primaryGroupID", PathOf(sFDN), xRun.xDSContext, xValue);
    r = Seen(ProcessorRead::PrimaryGroupID, r);
    if (r == VLR_SUCCESS) {
        m_xLogHandle.LogSuccess(
            u"EP:  Obtained the Primary Group ID, CNE Sequence # = %llu, GUID = \"%ls\", Object Type = %u, "
            u"Is "
            u"Deleted = %u, FDN = \"%ls\".",
            c.m_nSequence, c.m_sGUID, c.m_eObjectType, U(c.m_bIsTombstone), sFDN);
        xRun.nPrimaryGroupID = bLookedUp ? xInfo.GetPrimaryGroupID() : xValue.GetAsUINT32();
    } else if (r == VLR_DS_OBJECT_NOT_FOUND) {
        // The object is gone, not just the attribute, which has a result code of its own below.
        RestartAsDeleted(xRun);
    } else {
        xRun.bOK = false;
        xRun.bNoWork = true;
        // Unlike a missing SID history this fails the pass, since a user or computer is expected
        // to have a primary group. It gets its own log text because a retry may well meet it
        // again.
        if (r == VLR_DS_ATTRIBUTE_NOT_FOUND) {
            m_xLogHandle.LogError(
                u"EP:  Failed to obtain Primary Group ID {Illogical condition: attribute not found}, Result "
                u"= %d, "
                u"CNE Sequence # = %llu, GUID = \"%ls\", FDN = \"%ls\".",
                r, c.m_nSequence, c.m_sGUID, sFDN);
        } else {
            m_xLogHandle.LogError(
                u"EP:  Failed to obtain Primary Group ID, Result = %d, CNE Sequence # = %llu, GUID = "
                u"\"%ls\", FDN = "
                u"\"%ls\".",
                r, c.m_nSequence, c.m_sGUID, sFDN);
        }
    }
}

// Turns the group's member FDNs into GUIDs: xDirectMemberGUIDs gets the present members,
// xChangedMemberGUIDs those the CNE named as changed, whether still members or not. Both sets grow
// as the loops run, so they are complete only if bOK is still true at the end.
void EventProcessor::ReadMembership(ProcessorRun& xRun, VLThread* pxThread) {
    if (!CanRead(xRun)) return;
    const ChangeNotifyEntry& c = xRun.xCNE;
    const ds::VLDSObjectInfo& xInfo = xRun.xObjectInfo;
    const VLStringWCHAR sFDN = xInfo.GetFDN();
    std::uint32_t nRID = 0;
    // The RID is the last number of a SID, so "S-1-5-21-1-2-3-513" gives 513, the Domain Users
    // group. The test stands before the membership request, so that group's list is not fetched. A
    // SID that does not parse is treated as an ordinary group's.
    if (os_windows::GetRIDFromSIDString(xInfo.GetObjectSid(), nRID) == VLR_SUCCESS &&
        nRID == kDomainUsersRID) {
        xRun.bSkip = true;
        xRun.bPREChanged = xRun.bNewPRE = false;
        m_xLogHandle.LogInformational(
            u"EP:  Skipping processing for unsupported group, CNE Sequence # = %llu, GUID = \"%ls\", FDN = "
            u"\"%ls\", "
            u"SAM = \"%ls\", SID = \"%ls\".",
            c.m_nSequence, c.m_sGUID, sFDN, xInfo.GetSAMAccountName(), xInfo.GetObjectSid());
        return;
    }
    m_xLogHandle.LogVerbose(
        u"EP:  Obtaining the group's membership set, CNE Sequence # = %llu, GUID = \"%ls\", Object Type = "
        u"%u, Is "
        u"Deleted = %u, FDN = \"%ls\"...",
        c.m_nSequence, c.m_sGUID, c.m_eObjectType, U(c.m_bIsTombstone), sFDN);
    ds::VLStringSetW xMemberFDNs;
    const VLResult r = Seen(ProcessorRead::Membership,
                            ds_ad::GetPrimaryGroupMembers(xRun.xDSContext, xMemberFDNs, PathOf(sFDN)));
    if (r == VLR_DS_OBJECT_NOT_FOUND) {
        RestartAsDeleted(xRun);
        return;
    }
    // An unread membership must not pass for an empty one, which would look as if all members had
    // been removed.
    if (r != VLR_SUCCESS) {
        xRun.bOK = false;
        xRun.bNoWork = true;
        m_xLogHandle.LogError(
            u"EP:  Failed to obtain Direct Group Membership set, Result = %d, CNE Sequence # = %llu, GUID = "
            u"\"%ls\", "
            u"FDN = \"%ls\".",
            r, c.m_nSequence, c.m_sGUID, sFDN);
        return;
    }
    m_xLogHandle.LogSuccess(
        u"EP:  Obtained the group's membership set, CNE Sequence # = %llu, GUID = \"%ls\", Object Type = %u, "
        u"Is "
        u"Deleted = %u, FDN = \"%ls\".",
        c.m_nSequence, c.m_sGUID, c.m_eObjectType, U(c.m_bIsTombstone), sFDN);
    // The changed members the row named, by DN without case: those this read
    // finds take their GUID from it, the others are no longer members.
    std::unordered_map<VLStringWCHAR, VLStringWCHAR> xChangedLeft;
    // The upper-cased DN is the key because the row and the membership read may differ in case. Of
    // two changed DNs that differ only in case, emplace keeps the first.
    for (const VLStringWCHAR& sChanged : c.m_setChangedMembers)
        xChangedLeft.emplace(UpperCasedWString(sChanged), sChanged);
    for (const VLStringWCHAR& sMember : xMemberFDNs) {
        // Checked for each member, since a large group may need a directory request for many of
        // them. bOK false keeps a half-read membership from being used and the CNE from being
        // retired.
        if (m_bTerminate || pxThread->IsStopRequested()) {
            xRun.bOK = false;
            return;
        }
        bool bDomainOK = false;
        // The replica's link is tried first because it saves a request. A member of another
        // domain, or one without a link yet, comes back empty and is translated by the directory
        // below.
        VLStringWCHAR sGUID = ReadMemberGUIDFromFDNLink(m_sReplicaFDNPathSpec, m_bReplicaUsesSymLinks,
                                                        m_sDomainFDN, sMember, bDomainOK);
        if (!bDomainOK) {
            m_xLogHandle.LogWarning(
                u"EP:  Direct group member FDN lacks a domain component or is a domain, CNE Sequence # = "
                u"%llu, "
                u"GUID = \"%ls\", FDN = \"%ls\", Member FDN = \"%ls\".",
                c.m_nSequence, c.m_sGUID, sFDN, sMember);
        }
        if (sGUID.empty()) {
            const VLResult rName = Seen(ProcessorRead::MemberTranslation,
                                        ds_ad::ConvertFDNNameFormat(sMember, kGUIDNameFormat, sGUID));
            // A success that yields no text is handled as a failure too, so an empty GUID does not
            // get into the sets.
            if (!Succeeded(rName) || sGUID.empty()) {
                // Only a member the directory definitely does not know is
                // left out; any other failure would drop a real member.
                const bool bGone = rName == VLR_DS_OBJECT_NOT_FOUND;
                m_xLogHandle.Log(
                    bGone ? VL_LOG_LEVEL_WARNING : VL_LOG_LEVEL_ERROR,
                    u"EP:  Failed to obtain GUID from FDN for a direct group member, CNE Sequence # = "
                    u"%llu, GUID = \"%ls\", FDN = \"%ls\", Member FDN = \"%ls\", Result = %d.",
                    c.m_nSequence, c.m_sGUID, sFDN, sMember, rName);
                // Skipped before the erase below, so a vanished member that the row also named
                // stays in xChangedLeft and goes through ReadFormerMemberGUID.
                if (bGone) continue;
                xRun.bOK = false;
                xRun.bNoWork = true;
                return;
            }
        }
        // The erase both asks whether the row named this member and strikes it off. If the row
        // named A and B and the group now holds A and C, A goes into both sets, C into the direct
        // members alone, and B is left over for the loop below.
        if (!xChangedLeft.empty() && xChangedLeft.erase(UpperCasedWString(sMember)) != 0)
            xRun.xChangedMemberGUIDs.insert(sGUID);
        xRun.xDirectMemberGUIDs.insert(sGUID);
    }
    // What is left was named as changed but not resolved as a present member. The first one that
    // cannot be resolved ends the loop, with the pass already marked as failed.
    for (const auto& [sKey, sChanged] : xChangedLeft) {
        if (!ReadFormerMemberGUID(xRun, sChanged)) return;
    }
}

// A member the row reported changed that the group no longer holds: its GUID
// from the replica's FDN link, or from the directory when the replica has
// none. False (the pass fails and is repeated) when the directory cannot say.
bool EventProcessor::ReadFormerMemberGUID(ProcessorRun& xRun, const VLStringWCHAR& sMember) {
    const ChangeNotifyEntry& c = xRun.xCNE;
    bool bDomainOK = false;
    VLStringWCHAR sGUID = ReadMemberGUIDFromFDNLink(m_sReplicaFDNPathSpec, m_bReplicaUsesSymLinks,
                                                    m_sDomainFDN, sMember, bDomainOK);
    // The directory is asked only when the link gave nothing, so a former member can still be
    // identified from the replica after the directory has lost its name.
    if (sGUID.empty()) {
        const VLResult r = Seen(ProcessorRead::MemberTranslation,
                                ds_ad::ConvertFDNNameFormat(sMember, kGUIDNameFormat, sGUID));
        if (r == VLR_DS_OBJECT_NOT_FOUND) {
            // Gone from the directory: its deletion has records of its own.
            m_xLogHandle.LogVerbose(
                u"EP:  A changed member of the group is no longer in the directory, CNE Sequence # = %llu, "
                u"GUID = \"%ls\", Member FDN = \"%ls\".",
                c.m_nSequence, c.m_sGUID, sMember);
            // True with nothing added: the caller goes on with the next changed member, and the
            // pass stays sound.
            return true;
        }
        if (!Succeeded(r) || sGUID.empty()) {
            xRun.bOK = false;
            xRun.bNoWork = true;
            m_xLogHandle.LogError(
                u"EP:  Failed to obtain GUID from FDN for a changed member of the group, CNE Sequence "
                u"# = %llu, GUID = \"%ls\", Member FDN = \"%ls\", Result = %d.",
                c.m_nSequence, c.m_sGUID, sMember, r);
            return false;
        }
    }
    // Added to the changed members alone. Adding it to xDirectMemberGUIDs as well would present a
    // removed member as a current one.
    xRun.xChangedMemberGUIDs.insert(sGUID);
    return true;
}

// Finds the GUID of the first managedBy value, asking the directory for that one field. A group
// without a manager returns early, before any request.
void EventProcessor::ReadManager(ProcessorRun& xRun) {
    if (!CanRead(xRun)) return;
    const VLStringListW xManagedBy = xRun.xObjectInfo.GetManagedBy();
    if (xManagedBy.empty()) return;
    const ChangeNotifyEntry& c = xRun.xCNE;
    const VLStringWCHAR sFDN = xRun.xObjectInfo.GetFDN();
    const VLStringWCHAR sManager = xManagedBy.front();
    m_xLogHandle.LogVerbose(
        u"EP:  Obtainining the group manager's GUID, CNE Sequence # = %llu, GUID = \"%ls\", Object Type = "
        u"%u, Is "
        u"Deleted = %u, FDN = \"%ls\"...",
        c.m_nSequence, c.m_sGUID, c.m_eObjectType, U(c.m_bIsTombstone), sFDN);
    ds::VLDSObjectInfo xManager;
    const VLResult r = Seen(
        ProcessorRead::Manager,
        ds::GetObjectInfo(xRun.xDSContext, PathOf(sManager), xManager, ds::ds_object_info_field_object_guid));
    if (r == VLR_SUCCESS) {
        m_xLogHandle.LogSuccess(
            u"EP:  Obtained the group manager's GUID, CNE Sequence # = %llu, GUID = \"%ls\", Object Type = "
            u"%u, Is "
            u"Deleted = %u, FDN = \"%ls\".",
            c.m_nSequence, c.m_sGUID, c.m_eObjectType, U(c.m_bIsTombstone), sFDN);
        // Assigned, not inserted, so the set holds this one manager and nothing from before.
        xRun.xManagerGUIDs = {xManager.GetObjectGUID()};
    } else if (r == VLR_DS_OBJECT_NOT_FOUND) {
        // Here "not found" concerns the manager, not the group, so the CNE is not restarted as
        // deleted as in the other reads; the group simply counts as having no manager.
        xRun.xManagerGUIDs.clear();
    } else {
        // Any other failure holds the CNE, because an empty set would look like a manager taken
        // away from the group.
        xRun.bOK = false;
        xRun.bNoWork = true;
        m_xLogHandle.LogError(
            u"EP:  Failed to obtain the group manager's GUID, Result = %d, CNE Sequence # = %llu, GUID = "
            u"\"%ls\", "
            u"FDN = \"%ls\", Manager FDN = \"%ls\".",
            r, c.m_nSequence, c.m_sGUID, sFDN, sManager);
    }
}

}  // namespace vl::qv::event_monitor
