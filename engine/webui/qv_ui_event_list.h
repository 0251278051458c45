// The event list of the UI task command (one XML element list per event,
// written into the running task's result data), the two small element
// writers other data builders share, and the builder of backfill requests of
// scheduled tasks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"
#include "engine/events/qv_event.h"

namespace vl::qv::engine {
class QVGlobalState;
class QVWebGlobalState;
}  // namespace vl::qv::engine
namespace vl::qv::engine::sched_cmd {
struct SchedCmdHandlerParam;
}

namespace vl::qv::ui {

// sOut becomes <Name>1</Name> or <Name>0</Name>; returns sOut.
VLStringWCHAR& MakeBoolElement(const VLStringWCHAR& sName, VLStringWCHAR& sOut, bool bValue);
// sOut becomes <Name>value</Name> ("%lld"); returns sOut.
VLStringWCHAR& MakeLLongElement(const VLStringWCHAR& sName, VLStringWCHAR& sOut, std::int64_t nValue);

// sOut becomes the event's element list (TransactionID ... VLStatus); the
// all-properties flag adds the source, object, policy and time details.
void MakeEventXML(VLResult nStatus, vl::qv::engine::QVGlobalState& xGlobals, vl::qv::event::VLEventRef xEvent,
                  bool bAllProperties, VLStringWCHAR& sOut);

// The ordering and filter an event-list request may carry: OrderBy a comma
// list of transactions columns with optional ASC/DESC; SqlFilter comparisons
// "column op ?" (=, <>, <, <=, >, >=, LIKE) joined by AND or OR, with
// parentheses, and exactly one parameter per "?". 0, else VLR_INVALID_DATA.
VLResult CheckEventListClauses(const VLStringWCHAR& sFilter, const VLStringWCHAR& sOrderBy,
                               std::size_t nParams);

// Lists the events the request names ("TransactionID") or selects (paging,
// "OrderBy", "SqlFilter"/"SqlParm") into the result data of task sTaskID.
VLResult BuildEventList(const VLStringWCHAR& sRequest, const VLStringWCHAR& sTaskID,
                        vl::qv::engine::QVGlobalState& xGlobals);

// Names a report file for the "ManagementAction" of the parameter XML (in the
// connection-check folder for option 1, else the actions folder), appends the
// request header to sOutput, writes header and action into the file and
// queues the request on the backfill processor with a copy of the context.
VLResult BuildBackfillRequest(const VLStringWCHAR& sRequester, vl::qv::engine::QVWebGlobalState& xGlobals,
                              const VLStringWCHAR& sParamXML, vl::ds::VLDSContext& xContext,
                              VLStringWCHAR& sOutput);

// The scheduler's hook for its backfill command: the task's parameter XML out
// of its Schedule element, built under the run's directory context.
VLResult BuildScheduledBackfillRequest(const VLStringWCHAR& sSource, vl::qv::engine::QVGlobalState* pGlobals,
                                       const VLStringWCHAR& sRequest,
                                       vl::qv::engine::sched_cmd::SchedCmdHandlerParam& xParam,
                                       VLStringWCHAR& sReply);

}  // namespace vl::qv::ui
