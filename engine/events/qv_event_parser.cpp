/*
 * Turns the XML records of event monitors into event objects, and carries out renames on the spot.
 * ParseRequestRecords takes either one record or a list, and both ways lead to ParseEventRecord,
 * which picks a handler by the record's type. A handler fills the event reference or leaves it
 * empty when there is nothing to queue; a filled one is then stamped with hash, source and trigger
 * time. A rename makes no event: it reads the directory first, then writes the stored objects in
 * one transaction, and last renames the policies. The result code is separate from the event, so
 * success with an empty reference is a normal outcome.
 */
#include "engine/events/qv_event_parser.h"

#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_facade.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/sql/sql_query.h"
#include "engine/events/qv_event_cache.h"
#include "engine/events/qv_event_classes.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_policy_cache.h"

namespace vl::qv::engine {

using vl::qv::DSObjectData;
using vl::qv::Int64Param;
using vl::qv::event::GetEventLogHandle;
using vl::qv::event::VLEventRef;
using vl::sql::SQLQuery;

namespace {

constexpr VLResult kMalformedRecord = 7;  // "The record data is invalid."

// ModifyType values of modification records.
enum qv_modify_type : std::int32_t {
    // The values are single bits, but ParseModifyEvent compares the whole number: 8 + 16 = 24
    // would match no case and give no event.
    qv_modify_group_type = 4,
    qv_modify_member_add = 8,
    qv_modify_member_remove = 16,
    qv_modify_member_rename = 32,
    qv_modify_manager_add = 64,
    qv_modify_manager_remove = 128,
    qv_modify_manager_rename = 256,
    qv_modify_uac = 512,
    qv_modify_unspecified = 1024,
};

constexpr std::uint32_t kUACAccountDisabled = 0x2;

// Decides whether a rename has to refresh stored descendants. The object types 1 and 2, which
// ParseDeleteEvent turns into events, are not among the containers.
bool IsContainerType(std::int32_t nType) {
    return (nType >= 4 && nType <= 9) || nType == 16 || nType == 17;
}

// The Old and New values inside the element sTag; r is the element's own
// read (45 when absent).
VLResult ReadOldNew(const VLStringWCHAR& sRecord, const char16_t* pszTag, VLStringWCHAR& sOld,
                    VLStringWCHAR& sNew) {
    VLStringWCHAR sPair;
    VLResult r = GetXMLElement(sRecord, pszTag, sPair);
    if (VLFailed(r)) return r;
    // Both values must be present. When New is missing, sOld is already filled, so callers must
    // test the result before using either.
    r = GetXMLElement(sPair, u"Old", sOld);
    if (VLSucceeded(r)) r = GetXMLElement(sPair, u"New", sNew);
    return r;
}

// The arguments must follow the order of T's constructor. They are mostly strings, so a swap still
// compiles: MoveUserEvent and RemoveCollaborativeMemberEvent take an extra FDN before the GUID.
template <class T, class... A>
void MakeEvent(VLEventRef& xOut, A&&... args) {
    xOut.Attach(new T(std::forward<A>(args)...));
}

// Member and manager records differ only in the name of the element around the member, so one
// handler serves both.
const char16_t* MemberTag(bool bManagers, const char16_t* pszMembers, const char16_t* pszManagers) {
    return bManagers ? pszManagers : pszMembers;
}

// Gives null while there is no global state; the callers in this file turn that into
// VLR_SYNC_FAILURE.
vl::qv::policy::PolicyCache* GetPolicyCache() {
    QVGlobalState* pGlobals = GetGlobalState();
    return pGlobals != nullptr ? pGlobals->GetPolicyCache() : nullptr;
}

// Impersonates the proxy account on this thread for the scope's life.
class ProxyScope {
public:
    // A constructor cannot return a code, so the outcome is kept in m_nResult. Callers must test
    // Result() before they use Context().
    ProxyScope() {
        QVGlobalState* pGlobals = GetGlobalState();
        if (pGlobals == nullptr || !pGlobals->GetProxyDSContext(m_xContext)) {
            m_nResult = vl::ds::VLR_NO_SECURITY_CONTEXT;
            return;
        }
        m_nResult = m_xContext.Impersonate();
        m_bImpersonating = VLSucceeded(m_nResult);
    }
    ~ProxyScope() {
        // Reverts only what was begun: after a failed Impersonate there is nothing to undo on this
        // thread.
        if (m_bImpersonating) m_xContext.RevertToSelf();
    }
    // A copy would revert the same impersonation a second time.
    ProxyScope(const ProxyScope&) = delete;
    ProxyScope& operator=(const ProxyScope&) = delete;

    VLResult Result() const { return m_nResult; }
    vl::ds::VLDSContext& Context() { return m_xContext; }

private:
    vl::ds::VLDSContext m_xContext;
    VLResult m_nResult = 0;
    bool m_bImpersonating = false;
};

// What a container rename does to one stored descendant: its fresh record, or
// the removal of its row.
struct DescendantUpdate {
    std::int64_t nID = -1;
    DSObjectData xFresh;
    // When set, WriteRename deletes the row by nID and does not look at xFresh.
    bool bGone = false;
};

// Reads every stored descendant of sOldFDN again from the directory, before
// any write, so that no database transaction spans directory reads.
VLResult ReadDescendants(const VLStringWCHAR& sOldFDN, std::vector<DescendantUpdate>& xOut) {
    SQLQuery xQuery(GetEventLogHandle());
    vl::sql::SQLRowList xRows;
    VLResult r = xQuery.Execute(xRows,
                                u"SELECT id, guid FROM ds_objects WHERE delete_time IS NULL AND fdn LIKE ? "
                                u"ESCAPE '\\'",
                                {CXMLPropertyValue(MakeDescendantPattern(sOldFDN))});
    if (VLFailed(r) || xRows.empty()) return r;
    // Impersonation starts only once there are rows to read, so a container without stored
    // descendants needs no proxy account.
    ProxyScope xProxy;
    if (VLFailed(xProxy.Result())) return xProxy.Result();
    for (auto& xRow : xRows) {
        DescendantUpdate xUpdate;
        xUpdate.nID = WStringToInt64(xRow[u"id"]);
        r = xUpdate.xFresh.LoadFromDirectoryByGUID(xRow[u"guid"], xProxy.Context());
        // Only a clear "not found" marks the row for deletion. Any other failure ends the rename
        // before a write, so a directory that cannot be reached does not cost stored rows.
        if (r == VLR_DS_OBJECT_NOT_FOUND) {
            xUpdate.bGone = true;
        } else if (VLFailed(r)) {
            return r;
        }
        xOut.push_back(std::move(xUpdate));
    }
    return 0;
}

// The object's new names and the refreshed descendants, in one short
// transaction of the main database.
VLResult WriteRename(DSObjectData* pObject, std::vector<DescendantUpdate>& xDescendants) {
    SQLQuery xQuery(GetEventLogHandle());
    VLResult r = xQuery.BeginWriteTransaction();
    if (VLFailed(r)) return r;
    // Null when the renamed container itself has no stored row but some of its descendants do.
    if (pObject != nullptr) r = pObject->SaveToDatabase(xQuery);
    // The loop stops at the first failed write, and r keeps that failure for EndTransaction.
    for (auto it = xDescendants.begin(); VLSucceeded(r) && it != xDescendants.end(); ++it) {
        r = it->bGone ? xQuery.ExecuteNonQuery(u"DELETE FROM ds_objects WHERE id=?", {Int64Param(it->nID)})
                      : it->xFresh.SaveToDatabase(xQuery);
    }
    // Runs after a failure too, so the transaction is ended on every path once it has begun. The
    // write error takes precedence over the result of ending it.
    const VLResult nEnd = xQuery.EndTransaction(VLSucceeded(r));
    return VLFailed(r) ? r : nEnd;
}

// Names every policy associated with the object after its new leaf name.
VLResult RenamePolicies(const VLStringWCHAR& sGUID, const VLStringWCHAR& sNewFDN) {
    vl::qv::policy::PolicyCache* pCache = GetPolicyCache();
    if (pCache == nullptr) return VLR_SYNC_FAILURE;
    vl::qv::policy::PolicyList xPolicies;
    VLResult r = pCache->GetAssociatedPolicyIDsByGUID(sGUID, xPolicies);
    // An object without policies is the ordinary case and counts as success.
    if (r == vl::qv::policy::VLR_NO_POLICIES_APPLY) return 0;
    if (VLFailed(r)) return r;
    ProxyScope xProxy;
    if (VLFailed(xProxy.Result())) return xProxy.Result();
    VLStringWCHAR sName;
    // The leaf name is the same for every policy, so it is resolved once, before the loop.
    r = vl::ds::GetNameFromFDN(sNewFDN, sName, xProxy.Context());
    if (VLFailed(r)) return r;
    for (auto& xPolicy : xPolicies) {
        // A copy takes the name: the cache's policy, which other threads
        // read, changes only with a write that succeeded.
        vl::qv::policy::PolicyDataRef xCopy = xPolicy->Clone();
        if (!xCopy) return VLR_SYNC_FAILURE;
        xCopy->SetName(sName);
        VLStringWCHAR sError;
        r = pCache->SavePolicy(xProxy.Context(), *xCopy, sError);
        if (VLFailed(r)) return r;
    }
    return 0;
}

}  // namespace

// Tells ParseEventRecordList which failures concern only one record: it skips that record and goes
// on, while other failures end the list.
bool IsUnreadableRecord(VLResult nResult) {
    return nResult == VLR_INVALID_DATA || nResult == kMalformedRecord;
}

// Builds the LIKE pattern for everything below an FDN. "OU=A_B,DC=x" gives "%,OU=A\_B,DC=x", which
// matches "CN=u,OU=A_B,DC=x" but not the container itself, as the comma must come first. The
// backslash must stay the same as the ESCAPE character in ReadDescendants.
VLStringWCHAR MakeDescendantPattern(const VLStringWCHAR& sFDN) {
    VLStringWCHAR sPattern = u"%,";
    for (const char16_t c : sFDN) {
        if (c == u'%' || c == u'_' || c == u'\\') sPattern += u'\\';
        sPattern += c;
    }
    return sPattern;
}

VLResult ParseCreateEvent(const VLStringWCHAR& sRecord, const VLStringWCHAR& sGUID, std::int32_t nObjectType,
                          VLEventRef& xOut) {
    if (nObjectType != vl::qv::event::kEventObjectUser) return VLR_NO_OPERATION;
    std::uint64_t nCreateTS = 0;
    VLStringWCHAR sSAM, sFDN;
    // The reads are chained on r, so the first failure is the one returned. CreateTS, SAM and FDN
    // are all required, although SAM does not go into the event.
    VLResult r = GetXMLElementUInt64(sRecord, u"CreateTS", nCreateTS);
    if (VLSucceeded(r)) r = GetXMLElement(sRecord, u"SAM", sSAM);
    if (VLSucceeded(r)) r = GetXMLElement(sRecord, u"FDN", sFDN);
    if (VLFailed(r)) return r;
    bool bReAnimate = false;
    // ReAnimate is optional: its read result is ignored, and the flag stays false when the element
    // is absent.
    GetXMLElementBool(sRecord, u"ReAnimate", bReAnimate);
    if (bReAnimate) {
        DSObjectData xObject;
        r = xObject.LoadFromDatabaseByGUIDEx(sGUID);
        if (VLFailed(r) && r != VLR_DS_OBJECT_NOT_FOUND) return r;
    }
    // The event is made only after the last check that can fail, so a failing return leaves xOut
    // empty.
    MakeEvent<vl::qv::event::CreateUserEvent>(xOut, sGUID, sFDN);
    xOut->SetObjectCreateTime(static_cast<std::int64_t>(nCreateTS));
    return 0;
}

VLResult ParseDeleteEvent(const VLStringWCHAR& sRecord, const VLStringWCHAR& sGUID, std::int32_t nObjectType,
                          VLEventRef& xOut) {
    VLStringWCHAR sFDN;
    const VLResult r = GetXMLElement(sRecord, u"FDN", sFDN);
    if (VLFailed(r)) return r;
    // Type 1 gives a user deletion and type 2 a group deletion. Types 4 to 9 are dropped silently,
    // and the rest, such as 3 or 10, are dropped with a log line; each of these returns success.
    if (nObjectType == 1) {
        MakeEvent<vl::qv::event::DeleteUserEvent>(xOut, sGUID, sFDN);
    } else if (nObjectType == 2) {
        MakeEvent<vl::qv::event::DeleteCollaborativeStorageEvent>(xOut, sGUID, sFDN);
    } else if (nObjectType < 4 || nObjectType > 9) {
        GetEventLogHandle().Log(VL_LOG_LEVEL_INFORMATIONAL,
                                u"Discarding delete for unsupported object type %d, fdn: %ls.", nObjectType,
                                sFDN);
    }
    // The deletion time is the moment of parsing, whereas ParseCreateEvent takes the creation time
    // from the record.
    if (xOut) xOut->SetObjectDeleteTime(vl::GetTime());
    return 0;
}

VLResult ParseMoveEvent(const VLStringWCHAR& sRecord, const VLStringWCHAR& sGUID, std::int32_t nObjectType,
                        VLEventRef& xOut) {
    VLStringWCHAR sOld, sNew;
    // The names are read before the type is tested, because the log line for a discarded move
    // shows them. A bad pair therefore fails for other object types as well.
    const VLResult r = ReadOldNew(sRecord, u"FDN", sOld, sNew);
    if (VLFailed(r)) return r;
    if (nObjectType != vl::qv::event::kEventObjectUser) {
        GetEventLogHandle().Log(
            VL_LOG_LEVEL_INFORMATIONAL,
            u"Discarding move for unsupported object type %d, old fdn: %ls, new fdn: %ls.", nObjectType, sOld,
            sNew);
        return 0;
    }
    MakeEvent<vl::qv::event::MoveUserEvent>(xOut, sOld, sGUID, sNew);
    return 0;
}

// Has no event to hand back: it checks that the group and the added user can be read, and its
// result is all the caller gets.
VLResult ParseGroupMemberAdd(const VLStringWCHAR& sRecord, bool bManagers) {
    VLStringWCHAR sGroupFDN, sMember;
    VLResult r = GetXMLElement(sRecord, u"FDN", sGroupFDN);
    if (VLSucceeded(r))
        r = GetXMLElement(sRecord, MemberTag(bManagers, u"GroupMemberAdd", u"GroupManagerOwnersAdd"),
                          sMember);
    std::int32_t nType = 0;
    if (VLSucceeded(r)) r = GetXMLElementInt32(sMember, u"ObjectType", nType);
    if (VLFailed(r)) return r;
    if (nType != vl::qv::event::kEventObjectUser) return VLR_NO_OPERATION;
    VLStringWCHAR sGUID, sFDN;
    r = GetXMLElement(sMember, u"GUID", sGUID);
    if (VLSucceeded(r)) r = GetXMLElement(sMember, u"FDN", sFDN);
    return r;
}

VLResult ParseGroupMemberRemove(const VLStringWCHAR& sRecord, bool bManagers, VLEventRef& xOut) {
    VLStringWCHAR sGroupFDN;
    VLResult r = GetXMLElement(sRecord, u"FDN", sGroupFDN);
    if (VLFailed(r)) return r;
    vl::qv::policy::PolicyCache* pCache = GetPolicyCache();
    if (pCache == nullptr) return VLR_SYNC_FAILURE;
    vl::qv::policy::PolicyList xPolicies;
    // The policies are asked for before the member is read. A group without policies ends here
    // with VLR_NO_OPERATION, since there would be nothing to synchronize the departed user
    // against.
    r = pCache->GetAssociatedPolicyIDsByFDN(sGroupFDN, xPolicies);
    if (r == vl::qv::policy::VLR_NO_POLICIES_APPLY) return VLR_NO_OPERATION;
    if (VLFailed(r)) return r;
    VLStringWCHAR sMember;
    r = GetXMLElement(sRecord, MemberTag(bManagers, u"GroupMemberRemove", u"GroupManagerOwnersRemove"),
                      sMember);
    std::int32_t nType = 0;
    if (VLSucceeded(r)) r = GetXMLElementInt32(sMember, u"ObjectType", nType);
    if (VLFailed(r)) return r;
    if (nType != vl::qv::event::kEventObjectUser) return VLR_NO_OPERATION;
    VLStringWCHAR sGUID, sFDN, sSAM;
    r = GetXMLElement(sMember, u"GUID", sGUID);
    if (VLSucceeded(r)) r = GetXMLElement(sMember, u"FDN", sFDN);
    if (VLSucceeded(r)) r = GetXMLElement(sMember, u"SAM", sSAM);
    if (VLFailed(r)) return r;
    // The GUID and FDN are those of the member, read from sMember. The record's own FDN is the
    // group's, and it goes first.
    MakeEvent<vl::qv::event::RemoveCollaborativeMemberEvent>(xOut, sGroupFDN, sGUID, sFDN);
    return 0;
}

VLResult ParseGroupMemberRename(const VLStringWCHAR& sRecord, bool bManagers) {
    VLStringWCHAR sGroupFDN, sMember;
    VLResult r = GetXMLElement(sRecord, u"FDN", sGroupFDN);
    if (VLSucceeded(r))
        r = GetXMLElement(sRecord, MemberTag(bManagers, u"GroupMemberRename", u"GroupManagerOwnersRename"),
                          sMember);
    std::int32_t nType = 0;
    if (VLSucceeded(r)) r = GetXMLElementInt32(sMember, u"ObjectType", nType);
    if (VLFailed(r)) return r;
    if (nType != vl::qv::event::kEventObjectUser) return VLR_NO_OPERATION;
    VLStringWCHAR sGUID, sFDNPair, sSAMPair, sOld, sNew;
    r = GetXMLElement(sMember, u"GUID", sGUID);
    if (VLFailed(r)) return r;
    // The FDN pair is optional, as a rename may change the account name alone. Without it,
    // ObjectFDN must be there instead.
    if (VLSucceeded(GetXMLElement(sMember, u"FDN", sFDNPair))) {
        r = ReadOldNew(sMember, u"FDN", sOld, sNew);
    } else {
        VLStringWCHAR sObjectFDN;
        r = GetXMLElement(sMember, u"ObjectFDN", sObjectFDN);
    }
    if (VLFailed(r)) return r;
    if (VLFailed(GetXMLElement(sMember, u"SAM", sSAMPair))) return VLR_NO_OPERATION;
    r = ReadOldNew(sMember, u"SAM", sOld, sNew);
    if (VLFailed(r)) return r;
    return !sSAMPair.empty() || !sFDNPair.empty() ? 0 : VLR_INVALID_DATA;
}

VLResult ParseUACFlagsChange(const VLStringWCHAR& sRecord, const VLStringWCHAR& sGUID, VLEventRef& xOut) {
    VLStringWCHAR sFlags, sFDN;
    VLResult r = GetXMLElement(sRecord, u"UACFlags", sFlags);
    if (VLFailed(r)) return r;
    // The result is ignored on purpose of the flow below: a missing FDN leaves sFDN empty and does
    // not fail the record.
    GetXMLElement(sRecord, u"FDN", sFDN);
    std::uint32_t nOld = 0, nNew = 0;
    r = GetXMLElementUInt32(sFlags, u"Old", nOld);
    if (VLSucceeded(r)) r = GetXMLElementUInt32(sFlags, u"New", nNew);
    if (VLFailed(r)) return r;
    // XOR leaves the bits that differ, and the mask keeps the disabled bit. From 512 to 514 the
    // difference is 2, which gives an event; from 512 to 66048 it is 65536, which gives none.
    if (((nOld ^ nNew) & kUACAccountDisabled) != 0)
        MakeEvent<vl::qv::event::SetPolicyUserEvent>(xOut, sGUID, sFDN);
    return 0;
}

VLResult ParseModifyEvent(const VLStringWCHAR& sRecord, const VLStringWCHAR& sGUID, std::int32_t nObjectType,
                          VLEventRef& xOut) {
    std::int32_t nModifyType = 0;
    const VLResult r = GetXMLElementInt32(sRecord, u"ModifyType", nModifyType);
    if (VLFailed(r)) return r;
    switch (nModifyType) {
        case qv_modify_group_type:
            return VLR_NO_OPERATION;
        case qv_modify_member_add:
        // Additions and renames are not passed xOut, so of the membership changes only a removal
        // can produce an event.
        case qv_modify_manager_add:
            return ParseGroupMemberAdd(sRecord, nModifyType == qv_modify_manager_add);
        case qv_modify_member_remove:
        case qv_modify_manager_remove:
            return ParseGroupMemberRemove(sRecord, nModifyType == qv_modify_manager_remove, xOut);
        case qv_modify_member_rename:
        case qv_modify_manager_rename:
            return ParseGroupMemberRename(sRecord, nModifyType == qv_modify_manager_rename);
        case qv_modify_uac:
            return ParseUACFlagsChange(sRecord, sGUID, xOut);
        case qv_modify_unspecified: {
            // The record's own GUID and FDN are used here, so the changed object itself must be a
            // user.
            if (nObjectType != vl::qv::event::kEventObjectUser) return VLR_NO_OPERATION;
            VLStringWCHAR sFDN;
            const VLResult nRead = GetXMLElement(sRecord, u"FDN", sFDN);
            if (VLFailed(nRead)) return nRead;
            MakeEvent<vl::qv::event::SetPolicyUserEvent>(xOut, sGUID, sFDN);
            return 0;
        }
        default:
            return 0;
    }
}

VLResult ApplyRenameEvent(const VLStringWCHAR& sRecord, const VLStringWCHAR& sGUID,
                          std::int32_t nObjectType) {
    VLStringWCHAR sOldFDN, sNewFDN, sOldSAM, sNewSAM, sElement;
    // sElement only shows whether the element is present; ReadOldNew reads the values afterwards.
    const bool bHasFDN = VLSucceeded(GetXMLElement(sRecord, u"FDN", sElement));
    VLResult r = bHasFDN ? ReadOldNew(sRecord, u"FDN", sOldFDN, sNewFDN) : VLR_SUCCESS;
    if (VLFailed(r)) return r;
    VLStringWCHAR sObjectFDN;
    // Without a new FDN, ObjectFDN stands for both the old and the new name. They are then equal,
    // so the descendants are not read again, and RenamePolicies still gets a name to work from.
    if (VLSucceeded(GetXMLElement(sRecord, u"ObjectFDN", sObjectFDN)) && sNewFDN.empty())
        sOldFDN = sNewFDN = sObjectFDN;
    const bool bHasSAM = VLSucceeded(GetXMLElement(sRecord, u"SAM", sElement));
    if (bHasSAM) {
        r = ReadOldNew(sRecord, u"SAM", sOldSAM, sNewSAM);
        if (VLFailed(r)) return r;
    }
    if ((bHasFDN && sOldFDN == sNewFDN) || (bHasSAM && sOldSAM == sNewSAM) || (!bHasFDN && !bHasSAM))
        return VLR_NO_OPERATION;

    DSObjectData xObject;
    bool bStored = false;
    {
        // The inner scope ends the query object before the directory reads below begin.
        SQLQuery xQuery(GetEventLogHandle());
        r = xObject.LoadFromDatabaseByGUID(sGUID, xQuery);
        // An object that is not stored is no error: its descendants and policies may still need
        // the new name.
        if (VLFailed(r) && r != VLR_DS_OBJECT_NOT_FOUND) return r;
        bStored = VLSucceeded(r);
    }
    if (bStored) {
        xObject.DN = sNewFDN;
        xObject.SAMAccount = sNewSAM;
    }
    std::vector<DescendantUpdate> xDescendants;
    // The stored type is preferred to the record's. Descendants are looked up by the old FDN,
    // since their rows still carry it.
    if (IsContainerType(bStored ? xObject.Type : nObjectType) && !sOldFDN.empty() && sOldFDN != sNewFDN) {
        r = ReadDescendants(sOldFDN, xDescendants);
        if (VLFailed(r)) return r;
    }
    // With neither a stored row nor descendants there is nothing to write, so no transaction is
    // opened.
    if (bStored || !xDescendants.empty()) {
        r = WriteRename(bStored ? &xObject : nullptr, xDescendants);
        if (VLFailed(r)) return r;
    }
    // Comes last, so the policies are touched only after the database part has succeeded.
    return RenamePolicies(sGUID, sNewFDN);
}

// The event of a record as the monitor stored it, without its "Event" tags:
// the same text whether it came alone (the single-event form's "Event"
// element) or as an ERE of a batch (after its sequence).
static VLStringWCHAR EventText(const VLStringWCHAR& sRecord) {
    const std::size_t nOpen = sRecord.find(u"<Event>");
    const std::size_t nClose = sRecord.rfind(u"</Event>");
    // The first opening and the last closing tag are used; 7 is the length of "<Event>". In
    // "<Sequence>5</Sequence><Event>ab</Event>" they stand at 22 and 31, so 31 - 22 - 7 = 2
    // characters remain. The last test keeps that unsigned length from wrapping below zero.
    if (nOpen == VLStringWCHAR::npos || nClose == VLStringWCHAR::npos || nClose < nOpen + 7) return sRecord;
    return sRecord.substr(nOpen + 7, nClose - nOpen - 7);
}

VLResult ParseEventRecord(const VLStringWCHAR& sRecord, const VLStringWCHAR& sMonitor,
                          std::int64_t nTriggerTime, std::uint64_t nSequence, VLEventRef& xOut,
                          const VLStringWCHAR& sKeyOwner) {
    VLLogHandle& xLog = GetEventLogHandle();
    // Clears any event the caller passed in; otherwise a record that yields none would stamp the
    // old one further down.
    xOut.Reset();
    xLog.Log(VL_LOG_LEVEL_DEBUG, u"EP: ParseEvent() Preparing to parse event data: %ls.", sRecord);
    std::int32_t nVersion = 0;
    VLResult r = GetXMLElementInt32(sRecord, u"Version", nVersion);
    // The tag is accepted in either spelling, and the record fails only if both reads do.
    if (VLFailed(r)) r = GetXMLElementInt32(sRecord, u"VERSION", nVersion);
    if (VLFailed(r)) return r;
    if (nVersion < kMinRecordVersion || nVersion > kMaxRecordVersion) {
        xLog.Log(VL_LOG_LEVEL_INFORMATIONAL,
                 u"EP: ParseEvent() ignoring event from unsupported monitor, version: %d\n", nVersion);
        // An unsupported version counts as handled: the record is dropped with a log line, and the
        // caller sees success without an event.
        return 0;
    }
    std::int32_t nType = 0, nObjectType = 0;
    VLStringWCHAR sGUID, sClass;
    r = GetXMLElementInt32(sRecord, u"Type", nType);
    if (VLSucceeded(r)) r = GetXMLElementInt32(sRecord, u"ObjectType", nObjectType);
    if (VLSucceeded(r)) r = GetXMLElement(sRecord, u"GUID", sGUID);
    if (VLFailed(r)) return r;
    r = GetXMLElement(sRecord, u"Class", sClass);
    xLog.Log(VL_LOG_LEVEL_DEBUG, u"EP: ParseEvent() parsed GUID '%ls', CLASS '%ls', TYPE '%d'.", sGUID,
             sClass, nObjectType);
    switch (nType) {
        case qv_record_create:
            r = ParseCreateEvent(sRecord, sGUID, nObjectType, xOut);
            break;
        case qv_record_delete:
            r = ParseDeleteEvent(sRecord, sGUID, nObjectType, xOut);
            break;
        case qv_record_rename:
            r = ApplyRenameEvent(sRecord, sGUID, nObjectType);
            break;
        case qv_record_move:
            r = ParseMoveEvent(sRecord, sGUID, nObjectType, xOut);
            break;
        case qv_record_modify:
            r = ParseModifyEvent(sRecord, sGUID, nObjectType, xOut);
            break;
        // These types are recognized but lead to no event.
        case qv_record_immigrate:
        case qv_record_emigrate:
            r = 0;
            break;
        default:
            break;
    }
    if (xOut) {
        // The hash is built from the key owner, or the monitor when none is given, together with
        // the sequence and the event text. The same record from the same owner thus gives the same
        // input each time it arrives.
        const VLStringWCHAR sHash = vl::qv::event::MakeEventHash(sKeyOwner.empty() ? sMonitor : sKeyOwner,
                                                                 nSequence, EventText(sRecord));
        xOut->SetEventHash(sHash);
        xLog.Log(VL_LOG_LEVEL_DEBUG, u"EP: ParseEvent() Sequence ID: %ls", sHash);
        xLog.Log(VL_LOG_LEVEL_DEBUG,
                 u"EP: ParseEvent() Got valid event pointer, attempting to add to queue.");
        // The source is always the monitor, even when sKeyOwner took its place in the hash.
        xOut->SetEventSource(sMonitor);
        xOut->SetEventTriggerTime(nTriggerTime);
    } else {
        xLog.Log(VL_LOG_LEVEL_DEBUG, u"EP: ParseEvent() Got invalid event pointer.");
    }
    return r;
}

VLResult ParseEventRecordList(const VLStringWCHAR& sRecords, const VLStringWCHAR& sMonitor,
                              std::int64_t nTriggerTime, EventList& xOut, const VLStringWCHAR& sKeyOwner) {
    if (sRecords.empty()) return 0;
    VLStringListW xRecords;
    VLResult r = GetXMLElementList(sRecords, u"ERE", xRecords);
    if (VLFailed(r)) return r;
    for (const VLStringWCHAR& sRecord : xRecords) {
        std::uint64_t nSequence = 0;
        // Each record of a list carries its own sequence number, while a single record gets its
        // number from the caller.
        r = GetXMLElementUInt64(sRecord, u"Sequence", nSequence);
        VLEventRef xEvent;
        if (VLSucceeded(r))
            r = ParseEventRecord(sRecord, sMonitor, nTriggerTime, nSequence, xEvent, sKeyOwner);
        if (IsUnreadableRecord(r)) {
            GetEventLogHandle().Log(
                VL_LOG_LEVEL_INFORMATIONAL,
                u"EP: ParseEvent() giving up unreadable record %llu of Event Monitor '%ls': %d.",
                static_cast<unsigned long long>(nSequence), sMonitor, r);
            continue;
        }
        // Ends the list at this record. Events parsed before it are already in xOut, so the caller
        // must go by the result.
        if (VLFailed(r)) return r;
        if (xEvent) xOut.push_back(std::move(xEvent));
    }
    return 0;
}

VLResult ParseRequestRecords(std::int32_t nVersion, const VLStringWCHAR& sRecords,
                             const VLStringWCHAR& sMonitor, std::int64_t nTriggerTime,
                             std::uint64_t nSequence, EventList& xOut, const VLStringWCHAR& sKeyOwner) {
    // ParseEventRecordList only appends, so the list has to be emptied here.
    xOut.clear();
    if (nVersion == 2) return ParseEventRecordList(sRecords, sMonitor, nTriggerTime, xOut, sKeyOwner);
    // A request version other than 1 or 2 gives success and an empty list.
    if (nVersion != 1) return 0;
    VLEventRef xEvent;
    const VLResult r = ParseEventRecord(sRecords, sMonitor, nTriggerTime, nSequence, xEvent, sKeyOwner);
    if (xEvent && VLSucceeded(r)) xOut.push_back(std::move(xEvent));
    // A record that calls for no work is a success to the caller, so VLR_NO_OPERATION becomes 0.
    return r == VLR_NO_OPERATION ? 0 : r;
}

}  // namespace vl::qv::engine
