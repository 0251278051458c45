// A backfill request as the events page queues it (an XML fragment), and the
// row format of the report a backfill run writes.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::qv::event {

// The parts of a request text a run uses.
struct BackfillRequestData {
    std::int32_t nOption = 0;   // mrwBackfillOption: what the run reports
    std::int32_t nScope = 0;    // mrwBackfillScope: 1, 2 or 3
    VLStringWCHAR sReportName;  // mrwReportName
    VLStringListW vObjects;     // mrwBackfillObject, unescaped, in the order given
    std::int32_t nSubtree = 0;  // Subtree: non-zero searches the whole subtree
    VLStringWCHAR sMask;        // mrwMask: wildcard mask, may be empty
};

// Reads option, scope and report name (the first that is missing or not a
// number ends the read with its result), then the objects (none: 45), then
// Subtree and the mask (absent: 0 and empty).
VLResult ParseBackfillRequest(const VLStringWCHAR& sRequest, BackfillRequestData& xData);

// The options whose named objects are expanded through the directory: 1-11,
// 13, 20 and 21.
bool IsExpandingBackfillOption(std::int32_t nOption);

// One report line without its CR LF:
// <Row><Object>FDN</Object><PathType>0</PathType>[<LastError>0</LastError>]</Row>
// with LastError for options 2 and 3; empty for options that write no rows
// (any but 1, 2 and 3).
VLStringWCHAR FormatBackfillRow(const VLStringWCHAR& sFDN, std::int32_t nOption);

}  // namespace vl::qv::event
