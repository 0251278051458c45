// The engine's event classes. User events re-synchronize one user after a
// change (creation, move, attribute change, leaving a group) or clean up after
// its deletion; policy events synchronize one policy's groups or remove the
// policies and record of a deleted group.
#pragma once

#include "engine/events/qv_event.h"
#include "engine/events/qv_event_policy.h"
#include "engine/policy/qv_policy_sync.h"

namespace vl::qv::event {

// States every class passes through: 0 new, then the class's work in 1 and 2.
inline constexpr std::int32_t kEventStateNew = 0;

// A new event of the type (for the row loader), null for an unknown type.
VLEvent* CreateEventOfType(std::int32_t nEventType, const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN);

// A user created or brought back: look-up (1), synchronization (2), done (3).
class CreateUserEvent : public VLEvent {
public:
    CreateUserEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN);
    bool IsComplete() override;
    VLResult Execute() override;
    bool JoinsUserBatch() override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;
};

// A user moved or renamed; its old FDN is part of the duplicate key.
class MoveUserEvent : public VLEvent {
public:
    MoveUserEvent(const VLStringWCHAR& sOldFDN, const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN);
    MoveUserEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN);
    VLStringWCHAR GetTransactionData() override;
    bool IsComplete() override;
    VLResult Execute() override;
    bool JoinsUserBatch() override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;
    VLStringWCHAR GetOldFDN();

private:
    VLStringWCHAR m_sOldFDN;
};

// A user deleted: waiting until the directory no longer returns it (1), then
// removing its ds_objects record (2), done (3).
class DeleteUserEvent : public VLEvent {
public:
    DeleteUserEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN);
    bool IsComplete() override;
    VLResult Execute() override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;
};

// A user whose attributes or account flags changed: as a creation.
class SetPolicyUserEvent : public VLEvent {
public:
    SetPolicyUserEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN);
    bool IsComplete() override;
    VLResult Execute() override;
    bool JoinsUserBatch() override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;
};

// Every group associated with one policy: synchronizing (1), done (2).
class SynchronizePolicyEvent : public VLEvent {
public:
    SynchronizePolicyEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN, std::int64_t nPolicyID);
    SynchronizePolicyEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN);
    bool IsComplete() override;
    VLResult Execute() override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;
    // The cached policy; 512 for a negative policy id, 530 when the cache does
    // not hold it (or there is no policy source yet).
    VLResult GetPolicy(vl::qv::policy::SyncPolicyRef& xOut);
};

// A user that left a group (as member, manager or owner): look-up (1), the
// user synchronized against that one group (2), done (3). Stored under the
// element of DeleteUserEvent; the row's type tells the two apart.
class RemoveCollaborativeMemberEvent : public VLEvent {
public:
    RemoveCollaborativeMemberEvent(const VLStringWCHAR& sCollaborativeFDN, const VLStringWCHAR& sGUID,
                                   const VLStringWCHAR& sFDN);
    RemoveCollaborativeMemberEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN);
    bool IsComplete() override;
    VLResult Execute() override;
    // The removals from one group are synchronized in batches, limited to it.
    bool JoinsUserBatch() override;
    VLStringWCHAR GetUserBatchGroup() override;
    bool IsDoneWhenUserIsGone() override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;
    VLStringWCHAR GetCollaborativeFDN();

private:
    VLStringWCHAR m_sCollaborativeFDN;
};

// A group deleted: waiting until the directory no longer returns it (1), then
// deleting its policies and its ds_objects record (2), done (3).
class DeleteCollaborativeStorageEvent : public VLEvent {
public:
    DeleteCollaborativeStorageEvent(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN);
    bool IsComplete() override;
    VLResult Execute() override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;
};

}  // namespace vl::qv::event
