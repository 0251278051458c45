// Event records: the one-line "Event" XML texts the engine reads, one per
// detected change, built by appending flat elements to one wide buffer. The
// builders read the findings of a pass (ProcessorRun) and replace the buffer's
// text with one whole record from <Event> to </Event>.
#pragma once

#include <cstdint>

#include "common/core/vl_string.h"
#include "eventmonitor/processor/ev_processor.h"

namespace vl::qv::event_monitor {

inline constexpr std::uint32_t kEventRecordVersion = 5;

// Record kinds (Type).
inline constexpr std::uint32_t kEventCreation = 1;
inline constexpr std::uint32_t kEventDeletion = 2;
inline constexpr std::uint32_t kEventRename = 3;
inline constexpr std::uint32_t kEventMove = 4;
inline constexpr std::uint32_t kEventModification = 5;
inline constexpr std::uint32_t kEventImmigration = 6;
inline constexpr std::uint32_t kEventEmigration = 7;

// Modifications (ModifyType), one bit per record.
inline constexpr std::uint32_t kModifySID = 1;
inline constexpr std::uint32_t kModifySIDHistory = 2;
inline constexpr std::uint32_t kModifyGroupType = 4;
inline constexpr std::uint32_t kModifyMemberAdd = 8;
inline constexpr std::uint32_t kModifyMemberRemove = 16;
inline constexpr std::uint32_t kModifyMemberRename = 32;
inline constexpr std::uint32_t kModifyManagerAdd = 64;
inline constexpr std::uint32_t kModifyManagerRemove = 128;
inline constexpr std::uint32_t kModifyManagerRename = 256;
inline constexpr std::uint32_t kModifyUAC = 512;
inline constexpr std::uint32_t kModifyUnspecified = 1024;

// The capacity reserved once per CNE for the record buffer.
inline constexpr std::size_t kEventRecordReserve = 4096;

// <Event> and the head: Version, Type, TimeStamp, GUID, ObjectType, Class.
void BeginEventRecord(VLStringWCHAR& sXML, std::uint32_t nType, std::int64_t nTimeStamp,
                      const VLStringWCHAR& sGUID, std::uint32_t eObjectType, const VLStringWCHAR& sClass);
// <SIDHistory/> or the SIDs in the set's order inside <SIDHistory>.
void AppendSIDHistory(VLStringWCHAR& sXML, const EventNameSet& xSIDs);
// <Tag><Old>..</Old><New>..</New></Tag>, both texts escaped.
void AppendOldNew(VLStringWCHAR& sXML, const VLStringWCHAR& sTag, const VLStringWCHAR& sOld,
                  const VLStringWCHAR& sNew);
void AppendOldNew(VLStringWCHAR& sXML, const VLStringWCHAR& sTag, std::uint32_t nOld, std::uint32_t nNew);

// The object records of one CNE; each replaces sXML with a whole record about
// the CNE's entry, stamped with the CNE's time.
void BuildCreationRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML);  // Type 1, or 6 with a SID history
void BuildDeletionRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML);  // Type 2, or 7 without information
void BuildRenameRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML);
void BuildMoveRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML);
void BuildSIDRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML);
void BuildSIDHistoryRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML);
void BuildUACRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML);
void BuildGroupTypeRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML);
void BuildUnspecifiedRecord(const ProcessorRun& xRun, VLStringWCHAR& sXML);

// The ten membership kinds. Group side: raised from a group's own CNE, one
// record per GUID of its change set. Member side: raised from a member's or
// manager's CNE, one record per group its entry links back to.
enum class GroupRecordKind {
    MemberAdd,
    MemberRemove,
    ManagerAdd,
    ManagerRemove,
    SyntheticMemberAdd,
    SyntheticManagerAdd,
    MemberRename,
    ManagerRename,
    SyntheticMemberRemove,
    SyntheticManagerRemove,
};
// The kind's name in the log lines, e.g. "Synthetic Group Member Add".
const char16_t* GroupRecordKindName(GroupRecordKind eKind);
bool IsGroupSideKind(GroupRecordKind eKind);
bool IsManagerKind(GroupRecordKind eKind);

// A modification record of the CNE's group about xTarget, a member or
// manager with a replica entry (group side).
void BuildGroupSideRecord(const ProcessorRun& xRun, GroupRecordKind eKind, const PartialReplicaEntry& xTarget,
                          VLStringWCHAR& sXML);
// A modification record of xGroup about the CNE's own object (member side).
void BuildMemberSideRecord(const ProcessorRun& xRun, GroupRecordKind eKind, const PartialReplicaEntry& xGroup,
                           VLStringWCHAR& sXML);

}  // namespace vl::qv::event_monitor
