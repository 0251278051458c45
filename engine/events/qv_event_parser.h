// The reading of monitor event records: one record becomes at most one event
// (a user to re-synchronize, a deleted user or group, a member that left a
// group), a rename is applied to the stored object records and policy names at
// once, and the other kinds of change are read and dropped. Values are taken
// as they stand between the tags; the monitor's writer decides their escaping.
#pragma once

#include <cstdint>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "engine/events/qv_event.h"

namespace vl::qv::engine {

using EventList = std::vector<vl::qv::event::VLEventRef>;

// Record types ("Type" of a record).
enum qv_record_type : std::int32_t {
    qv_record_create = 1,
    qv_record_delete = 2,
    qv_record_rename = 3,
    qv_record_move = 4,
    qv_record_modify = 5,
    qv_record_immigrate = 6,
    qv_record_emigrate = 7,
};

// Oldest and newest record format the engine reads.
inline constexpr std::int32_t kMinRecordVersion = 3;
inline constexpr std::int32_t kMaxRecordVersion = 5;

// A record that cannot be read (an element missing or malformed): it is given
// up and logged. Every other failure keeps the request for a later attempt.
bool IsUnreadableRecord(VLResult nResult);

// One record of monitor sMonitor: the event it produces (xOut empty when it
// produces none) with its duplicate key, source and trigger time set. A
// rename is applied here. 0 or -2 when done. The key is
// "<sKeyOwner>|<sequence>": the sending monitor's authenticated GUID, so that
// no other sender's records can match it (sMonitor when empty).
VLResult ParseEventRecord(const VLStringWCHAR& sRecord, const VLStringWCHAR& sMonitor,
                          std::int64_t nTriggerTime, std::uint64_t nSequence, vl::qv::event::VLEventRef& xOut,
                          const VLStringWCHAR& sKeyOwner = {});

// Every ERE of a batch request's records text, in order. An unreadable record
// is logged with its monitor and sequence and skipped; any other failure of a
// record is returned at once (the events parsed so far are then dropped by the
// caller and come back, or are found duplicates, when the request is parsed
// again).
VLResult ParseEventRecordList(const VLStringWCHAR& sRecords, const VLStringWCHAR& sMonitor,
                              std::int64_t nTriggerTime, EventList& xOut,
                              const VLStringWCHAR& sKeyOwner = {});

// The events of a request: version 1 is one record with the request's
// sequence, version 2 the batch form; another version gives none. 0 when
// done; 45/7 when the request as a whole cannot be read; any other failure
// asks for a later attempt.
VLResult ParseRequestRecords(std::int32_t nVersion, const VLStringWCHAR& sRecords,
                             const VLStringWCHAR& sMonitor, std::int64_t nTriggerTime,
                             std::uint64_t nSequence, EventList& xOut, const VLStringWCHAR& sKeyOwner = {});

// The handlers of the record types; each returns the element reader's code for
// a required element that is missing or not a number.
VLResult ParseCreateEvent(const VLStringWCHAR& sRecord, const VLStringWCHAR& sGUID, std::int32_t nObjectType,
                          vl::qv::event::VLEventRef& xOut);
VLResult ParseDeleteEvent(const VLStringWCHAR& sRecord, const VLStringWCHAR& sGUID, std::int32_t nObjectType,
                          vl::qv::event::VLEventRef& xOut);
VLResult ParseMoveEvent(const VLStringWCHAR& sRecord, const VLStringWCHAR& sGUID, std::int32_t nObjectType,
                        vl::qv::event::VLEventRef& xOut);
VLResult ParseModifyEvent(const VLStringWCHAR& sRecord, const VLStringWCHAR& sGUID, std::int32_t nObjectType,
                          vl::qv::event::VLEventRef& xOut);
// bManagers: the managers-and-owners form of the member element.
VLResult ParseGroupMemberAdd(const VLStringWCHAR& sRecord, bool bManagers);
VLResult ParseGroupMemberRemove(const VLStringWCHAR& sRecord, bool bManagers,
                                vl::qv::event::VLEventRef& xOut);
VLResult ParseGroupMemberRename(const VLStringWCHAR& sRecord, bool bManagers);
VLResult ParseUACFlagsChange(const VLStringWCHAR& sRecord, const VLStringWCHAR& sGUID,
                             vl::qv::event::VLEventRef& xOut);

// A rename: the object's ds_objects row takes the new FDN and SAM account
// name; below a container every stored descendant is read again from the
// directory (or its row deleted when the directory no longer has it); the
// policies associated with the object are renamed after its new leaf name.
// nObjectType (the record's) decides the container question when the object
// has no stored row. -2 when there is nothing to do.
VLResult ApplyRenameEvent(const VLStringWCHAR& sRecord, const VLStringWCHAR& sGUID, std::int32_t nObjectType);

// The LIKE pattern (with ESCAPE '\') of every FDN strictly below sFDN.
VLStringWCHAR MakeDescendantPattern(const VLStringWCHAR& sFDN);

}  // namespace vl::qv::engine
