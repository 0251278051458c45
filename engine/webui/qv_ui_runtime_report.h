// The runtime configuration report: a text snapshot of the running engine
// (clocks, identity, ports and counters, processing flags, event monitors,
// policies with their membership rules and schedules, the events in memory
// and every stored transaction) written into the rtconfig reports folder,
// and the small texts the report and the log pages share.
#pragma once

#include <cstdint>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"
#include "engine/policy/qv_policy_data.h"

namespace vl::qv::engine {
class QVWebGlobalState;
class VLActionWriter;
}  // namespace vl::qv::engine

namespace vl::qv::ui {

// Writes a new report and appends <File>, <Dir> and <Path> to sAnswer. The
// directory context is the one the inclusion and exclusion look-ups run
// under.
VLResult WriteRuntimeConfigReport(VLStringWCHAR& sAnswer, vl::ds::VLDSContext& xContext,
                                  vl::qv::engine::QVWebGlobalState& xGlobals);

// prefix + "-" + "%Y%m%d-%H%M%S" of the UTC time + ".cfg".
VLStringWCHAR& MakeTimestampedCfgFileName(VLStringWCHAR& sName, std::int64_t nTime,
                                          const VLStringWCHAR& sPrefix);
VLStringWCHAR& MakeRuntimeConfigFileName(VLStringWCHAR& sName, std::int64_t nTime);

// The functional level of the domain that holds the FDN ("Level:3  Win2K8
// Domain Mode"), read from that domain's rootDSE.
VLResult GetDomainFunctionalLevelText(const VLStringWCHAR& sFDN, VLStringWCHAR& sText,
                                      vl::ds::VLDSContext& xContext);
// The same for the domain of the object with that GUID.
VLResult GetObjectDomainFunctionalLevelText(VLStringWCHAR& sText, vl::ds::VLDSContext& xContext,
                                            const VLStringWCHAR& sGUID);
// The level text of a domainFunctionality value.
VLStringWCHAR DomainFunctionalLevelText(const VLStringWCHAR& sValue);

// "1023", "1KB", "1023KB", "1MB", ... "TB" (truncating, no blank).
VLStringWCHAR& FormatByteSize(VLStringWCHAR& sText, std::int64_t nBytes);

// Ordinal name order (code units, then length): the report's policy order.
bool ComparePolicyNames(const vl::qv::policy::PolicyDataRef& xA, const vl::qv::policy::PolicyDataRef& xB);

// Writes the lines in one batch and empties the list when that succeeds.
VLResult FlushReportLines(std::vector<VLStringWCHAR>& xLines, vl::qv::engine::VLActionWriter& xWriter);

}  // namespace vl::qv::ui
