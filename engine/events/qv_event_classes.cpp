/*
 * Gives each kind of directory event its type code, its final states, its way of being carried out
 * and its stored members. Execute does the work and IsComplete judges the state number, whose
 * final values differ by class, so the two must be changed together. User changes go to a shared
 * user synchronization and deletions to a shared object deletion, while a policy event walks the
 * policy's groups itself. CreateEventOfType makes a bare event from a type code, and
 * BuildPropertyMap names the members that belong to the class.
 */
#include "engine/events/qv_event_classes.h"

#include "common/core/vl_format.h"
#include "common/core/vl_time.h"
#include "common/runtime/vl_log_handle.h"
#include "common/runtime/vl_logger.h"
#include "engine/policy/qv_ds_object.h"

namespace vl::qv::event {

namespace {

using Row = CXMLPropertyMapEntry;

// The property map of a class without members of its own: one empty element.
VLResult EmptyElement(CXMLPropertyMap& map, const char16_t* pszElement) {
    map.push_back(Row::SectionBegin(pszElement));
    map.push_back(Row::SectionEnd());
    return VLR_SUCCESS;
}

// The callers name their own final pair: 3 and 4 for a user creation, 2 and 3 for a policy
// synchronization.
bool IsFinal(std::int32_t nState, std::int32_t nFirst, std::int32_t nSecond) {
    return nState == nFirst || nState == nSecond;
}

}  // namespace

// Returns a new object that nothing here keeps, or null for a type not listed, so the caller must
// test the result and take charge of it. Members beyond GUID and FDN are not set from arguments: a
// move starts with an empty old FDN and a member removal with an empty collaborative FDN. A new
// event class needs its case here to be made from its type code.
VLEvent* CreateEventOfType(std::int32_t nEventType, const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN) {
    switch (nEventType) {
        case qv_event_create_user:
            return new CreateUserEvent(sGUID, sFDN);
        case qv_event_move_user:
            return new MoveUserEvent(sGUID, sFDN);
        case qv_event_delete_user:
            return new DeleteUserEvent(sGUID, sFDN);
        case qv_event_set_policy_user:
            return new SetPolicyUserEvent(sGUID, sFDN);
        case qv_event_remove_collaborative_member:
            return new RemoveCollaborativeMemberEvent(sGUID, sFDN);
        case qv_event_delete_collaborative_storage:
            return new DeleteCollaborativeStorageEvent(sGUID, sFDN);
        case qv_event_synchronize_policy:
            return new SynchronizePolicyEvent(sGUID, sFDN);
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------------------
// User events

CreateUserEvent::CreateUserEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN)
    : VLEvent(qv_event_create_user, sGUID, sFDN, kEventObjectUser, vl::GetTime()) {}

bool CreateUserEvent::IsComplete() {
    return IsFinal(GetState(), 3, 4);
}

// The empty FDN says that no collaborative group is involved; compare
// RemoveCollaborativeMemberEvent, which passes one.
VLResult CreateUserEvent::Execute() {
    return ExecuteUserSynchronization(VLStringWCHAR(), false);
}

bool CreateUserEvent::JoinsUserBatch() {
    return true;
}

VLResult CreateUserEvent::BuildPropertyMap(CXMLPropertyMap& map) {
    return EmptyElement(map, u"CreateUserEvent");
}

// The old FDN comes first. All three parameters are strings, so a mixed-up order compiles without
// complaint.
MoveUserEvent::MoveUserEvent(const VLStringWCHAR& sOldFDN, const VLStringWCHAR& sGUID,
                             const VLStringWCHAR& sFDN)
    : VLEvent(qv_event_move_user, sGUID, sFDN, kEventObjectUser, vl::GetTime()), m_sOldFDN(sOldFDN) {}

MoveUserEvent::MoveUserEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN)
    : MoveUserEvent(VLStringWCHAR(), sGUID, sFDN) {}

// A move from "cn=a,ou=x" to "cn=a,ou=y" gives "cn=a,ou=x|cn=a,ou=y". The text becomes part of the
// computed key in EventCache::GetEventKey, so moves of one user to different places within the
// window stay distinct. The lock is taken again inside GetOldFDN, which relies on its being
// re-entrant.
VLStringWCHAR MoveUserEvent::GetTransactionData() {
    CMTALock xLock(this);
    return GetOldFDN() + u"|" + GetObjectFDN();
}

// Returns a copy made under the lock, so the caller can use it after the lock is gone.
VLStringWCHAR MoveUserEvent::GetOldFDN() {
    CMTALock xLock(this);
    return m_sOldFDN;
}

// Only 3 is final here; state 4, which ends a create or delete event, leaves a move incomplete.
bool MoveUserEvent::IsComplete() {
    return GetState() == 3;
}

VLResult MoveUserEvent::Execute() {
    return ExecuteUserSynchronization(VLStringWCHAR(), false);
}

bool MoveUserEvent::JoinsUserBatch() {
    return true;
}

VLResult MoveUserEvent::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(Row::SectionBegin(u"MoveUserEvent"));
    // The map gets the member's address, not a copy of its value, so the event must stay alive
    // while the map is in use.
    map.push_back(Row::WString(u"OldFDN", &m_sOldFDN));
    map.push_back(Row::SectionEnd());
    return VLR_SUCCESS;
}

DeleteUserEvent::DeleteUserEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN)
    : VLEvent(qv_event_delete_user, sGUID, sFDN, kEventObjectUser, vl::GetTime()) {}

bool DeleteUserEvent::IsComplete() {
    return IsFinal(GetState(), 3, 4);
}

VLResult DeleteUserEvent::Execute() {
    // No callback: unlike a collaborative storage, a user has no policies to be removed along with
    // it.
    return ExecuteObjectDeletion(nullptr);
}

VLResult DeleteUserEvent::BuildPropertyMap(CXMLPropertyMap& map) {
    return EmptyElement(map, u"DeleteUserEvent");
}

// ---------------------------------------------------------------------------
// Policy and collaborative events

SetPolicyUserEvent::SetPolicyUserEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN)
    : VLEvent(qv_event_set_policy_user, sGUID, sFDN, kEventObjectUser, vl::GetTime()) {}

// As with a move, state 4 does not count as complete.
bool SetPolicyUserEvent::IsComplete() {
    return GetState() == 3;
}

VLResult SetPolicyUserEvent::Execute() {
    return ExecuteUserSynchronization(VLStringWCHAR(), false);
}

bool SetPolicyUserEvent::JoinsUserBatch() {
    return true;
}

VLResult SetPolicyUserEvent::BuildPropertyMap(CXMLPropertyMap& map) {
    return EmptyElement(map, u"SetPolicyUserEvent");
}

// Delegates first, so the base event is fully built before the policy id is set on it.
SynchronizePolicyEvent::SynchronizePolicyEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN,
                                               std::int64_t nPolicyID)
    : SynchronizePolicyEvent(sGUID, sFDN) {
    SetPolicyID(nPolicyID);
}

SynchronizePolicyEvent::SynchronizePolicyEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN)
    : VLEvent(qv_event_synchronize_policy, sGUID, sFDN, kEventObjectNone, vl::GetTime()) {}

// Execute sets 2 once it has gone through the groups; 3 is accepted as final too, though Execute
// does not set it.
bool SynchronizePolicyEvent::IsComplete() {
    return IsFinal(GetState(), 2, 3);
}

// A negative id such as -1 is refused before the source is asked, while 0 is passed on. The
// event's lock is held during the source's lookup as well.
VLResult SynchronizePolicyEvent::GetPolicy(vl::qv::policy::SyncPolicyRef& xOut) {
    CMTALock xLock(this);
    const std::int64_t nPolicyID = GetPolicyID();
    if (nPolicyID < 0) return VLR_POLICY_INVALID;
    vl::qv::policy::PolicySyncSource* pSource = vl::qv::policy::GetPolicySyncSource();
    if (pSource == nullptr) return VLR_POLICY_NOT_FOUND;
    return pSource->GetPolicy(nPolicyID, xOut);
}

// State 0 becomes 1 when work starts and 2 when all groups are through. An error on the way leaves
// 1, so the next call takes the whole set again, including groups already done; synchronizing a
// group must therefore bear repetition. The policy is looked up before the state is tested, so a
// missing policy is reported in any state.
VLResult SynchronizePolicyEvent::Execute() {
    vl::qv::policy::SyncPolicyRef xPolicy;
    const VLResult nPolicy = GetPolicy(xPolicy);
    if (VLFailed(nPolicy)) return nPolicy;
    if (GetState() == 0) SetState(1);
    // In a later state nothing is left to do, and the result of the successful lookup is returned.
    if (GetState() != 1) return nPolicy;

    vl::qv::policy::PolicySyncSource* pSource = vl::qv::policy::GetPolicySyncSource();
    if (pSource == nullptr) return VLR_POLICY_NOT_FOUND;
    vl::qv::policy::FDNSet xFDNs;
    VLResult nResult = pSource->GetAssociatedFDNs(*xPolicy, xFDNs);
    if (VLFailed(nResult)) return nResult;
    for (const VLStringWCHAR& sFDN : xFDNs) {
        nResult = vl::qv::policy::SynchronizeGroup(sFDN, GetDSContext());
        // A group deleted meanwhile needs no synchronization; the others still
        // do.
        if (nResult == VLR_DS_OBJECT_NOT_FOUND) {
            WriteLog(-1, u"Associated group no longer exists: " + sFDN);
            // Must be a code that VLFailed does not count as a failure, or the test below would
            // end the loop. If the last group is the one that is gone, this is also what Execute
            // returns.
            nResult = VLR_NO_OPERATION;
        }
        // The first real error ends the pass: if the second of three groups fails, the third is
        // not tried until the next call.
        if (VLFailed(nResult)) return nResult;
    }
    SetState(2);
    return nResult;
}

VLResult SynchronizePolicyEvent::BuildPropertyMap(CXMLPropertyMap& map) {
    return EmptyElement(map, u"SynchronizePolicyEvent");
}

// The collaborative FDN comes first, then the user's GUID and FDN; as strings they can be swapped
// unnoticed.
RemoveCollaborativeMemberEvent::RemoveCollaborativeMemberEvent(const VLStringWCHAR& sCollaborativeFDN,
                                                               const VLStringWCHAR& sGUID,
                                                               const VLStringWCHAR& sFDN)
    : VLEvent(qv_event_remove_collaborative_member, sGUID, sFDN, kEventObjectUser, vl::GetTime()),
      m_sCollaborativeFDN(sCollaborativeFDN) {}

RemoveCollaborativeMemberEvent::RemoveCollaborativeMemberEvent(const VLStringWCHAR& sGUID,
                                                               const VLStringWCHAR& sFDN)
    : RemoveCollaborativeMemberEvent(VLStringWCHAR(), sGUID, sFDN) {}

VLStringWCHAR RemoveCollaborativeMemberEvent::GetCollaborativeFDN() {
    CMTALock xLock(this);
    return m_sCollaborativeFDN;
}

bool RemoveCollaborativeMemberEvent::IsComplete() {
    return IsFinal(GetState(), 3, 4);
}

// The only event here that hands the synchronization a collaborative FDN.
VLResult RemoveCollaborativeMemberEvent::Execute() {
    return ExecuteUserSynchronization(GetCollaborativeFDN(), IsDoneWhenUserIsGone());
}

bool RemoveCollaborativeMemberEvent::JoinsUserBatch() {
    return true;
}

// The same FDN that Execute passes on, so a batched removal and one run by itself name the same
// group.
VLStringWCHAR RemoveCollaborativeMemberEvent::GetUserBatchGroup() {
    return GetCollaborativeFDN();
}

// Execute passes this answer on, where the create, move and policy-setting events pass false.
bool RemoveCollaborativeMemberEvent::IsDoneWhenUserIsGone() {
    return true;
}

VLResult RemoveCollaborativeMemberEvent::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(Row::SectionBegin(u"DeleteUserEvent"));
    map.push_back(Row::WString(u"CollaborativeFDN", &m_sCollaborativeFDN));
    map.push_back(Row::SectionEnd());
    return VLR_SUCCESS;
}

DeleteCollaborativeStorageEvent::DeleteCollaborativeStorageEvent(const VLStringWCHAR& sGUID,
                                                                 const VLStringWCHAR& sFDN)
    : VLEvent(qv_event_delete_collaborative_storage, sGUID, sFDN, kEventObjectNone, vl::GetTime()) {}

bool DeleteCollaborativeStorageEvent::IsComplete() {
    return IsFinal(GetState(), 3, 4);
}

// The deletion is shared with DeleteUserEvent; the callback adds the removal of the policies tied
// to the group. It captures this, so the event must live until ExecuteObjectDeletion returns. An
// error from the callback is its way of reporting that the policies are not all gone.
VLResult DeleteCollaborativeStorageEvent::Execute() {
    return ExecuteObjectDeletion([this](vl::qv::DSObjectData& xObject) {
        vl::qv::policy::PolicySyncSource* pSource = vl::qv::policy::GetPolicySyncSource();
        if (pSource == nullptr) return VLR_POLICY_NOT_FOUND;
        vl::qv::policy::SyncPolicyList xPolicies;
        const VLResult nFind = pSource->GetAssociatedPolicies(xObject.DN, xPolicies);
        // A group without policies is an ordinary case, not an error: the event's object
        // information is still cleared below.
        if (VLFailed(nFind) && nFind != VLR_NO_POLICIES_APPLY) return nFind;
        // A policy still named by a transaction refuses (554): the state stays
        // and the next attempt starts over with what is left.
        for (vl::qv::policy::SyncPolicyRef& xPolicy : xPolicies) {
            // Id and name are read before the deletion because the log lines after it need them.
            const std::int64_t nID = xPolicy->GetID();
            const VLStringWCHAR sName = xPolicy->GetName();
            // Policies go one at a time. If the second of three is refused, the first is already
            // deleted and logged, and the third is untouched.
            const VLResult nDelete = DeletePolicy(nID);
            if (VLFailed(nDelete)) return nDelete;
            // A policy that goes with its group is said in every log an
            // administrator reads: it leaves no other trace.
            VLStringWCHAR sLine;
            FormatWString(sLine, u"Policy '%ls' (id %lld) removed: its target group %ls was deleted.", sName,
                          static_cast<long long>(nID), xObject.DN);
            WriteLog(-1, sLine);
            VLLogHandle(8, u"Event Processor").LogWarning(u"EP: %ls", sLine);
            // This log is optional; without a logger the line still goes to the other two.
            if (VLLogger* p = vl::qv::policy::g_pxSyncOperationsLogger) {
                p->Enqueue(VL_LOG_LEVEL_INFORMATIONAL, vl::qv::policy::SYNC_OPERATIONS_LOG_CATEGORY, u"%ls",
                           sLine);
            }
        }
        // Drops the list's references to the deleted policies before the callback hands back.
        xPolicies.clear();
        // The event's row no longer names the record it is about to delete.
        ClearObjectInfo();
        // The lambda declares no return type, so its returns must all deduce to the same one; the
        // explicit VLResult keeps this one in line.
        return VLResult(VLR_SUCCESS);
    });
}

VLResult DeleteCollaborativeStorageEvent::BuildPropertyMap(CXMLPropertyMap& map) {
    return EmptyElement(map, u"DeleteCollaborativeStorageEvent");
}

}  // namespace vl::qv::event
