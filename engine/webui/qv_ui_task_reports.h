// Reports that task commands deliver line by line or row by row: a window of
// lines of one of the engine's report files, and the effective rights of a
// file-system path (who has which rights, through which route, with which
// protection), readable or as raw trustee records.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_trustee_report.h"
#include "common/runtime/vl_action_log.h"
#include "engine/core/qv_global_access.h"

namespace vl::qv::ui {

// The result writer's code when it could not be built at all.
inline constexpr VLResult VLR_RESULT_WRITER_INVALID = 5;

// Report kinds: 1 actions, 2 connection checks, 3 runtime configuration;
// any other kind gives an empty folder.
VLStringWCHAR GetReportFolder(vl::qv::engine::QVWebGlobalState& xGlobals, VLStringWCHAR& sFolder,
                              std::int32_t nKind);

// The report file a request names: Type with a bare FileName in that kind's
// folder, else mrwReportName, else File, each a file directly inside one of
// the three report folders (links followed). Anything else is 45: the
// engine reads as itself, whoever asks.
VLResult GetReportFileSpec(const VLStringWCHAR& sRequest, VLStringWCHAR& sFileSpec,
                           vl::qv::engine::QVWebGlobalState& xGlobals);

// True when sPath resolves (links followed) strictly below one of the three
// report folders.
bool IsBelowReportFolder(vl::qv::engine::QVWebGlobalState& xGlobals, const VLStringWCHAR& sPath);

// Lines LineStart.. of the report as items of the task; LineCount n gives up
// to n + 1 lines. Stops at the written end of a report still being written
// and after the end marker line.
VLResult ReadReportFileLines(const VLStringWCHAR& sRequest, const VLStringWCHAR& sTaskID,
                             vl::qv::engine::QVWebGlobalState& xGlobals);

// One trustee of a resource as the report shows it.
struct ReportTrustee {
    VLStringWCHAR m_sTrustee;  // a DN, or "*" + a name that is not a directory object
    bool m_bElevationRequired = false;
    VLStringWCHAR m_sRightsAssigned;
    VLStringWCHAR m_sRightsEffective;
    // 2 effective rights, 3 through a share; other values show the assigned rights.
    std::int32_t m_nRightsVia = 0;
};
using ReportTrusteeSet = std::vector<ReportTrustee>;
// Where the rows go: one item of the task's result list per call.
using ReportRowSink = std::function<VLResult(const VLStringWCHAR& sItem)>;

// The trustees of a resource record of the trustee listing, in its order.
ReportTrusteeSet ToReportTrustees(const std::set<vl::security::VLTrusteeAccessInfo>& xTrustees);

VLResult BuildEffectiveRightsReport(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sRequest,
                                    const VLStringWCHAR& sTaskID);

// Looks a trustee up: a DN in the directory (its identity text and class);
// a name with a leading "*" (or empty) is shown without it, with class 0.
VLResult ResolveTrustee(VLStringWCHAR& sDisplay, bool& bIsDSObject, VLStringWCHAR& sTrustee,
                        std::int32_t& nClass, vl::ds::VLDSContext& xContext, vl::ds::VLDSObjectInfo& xInfo);

// The readable rows of one trustee set of a resource.
VLResult WriteTrusteeRows(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sResourcePath,
                          const ReportRowSink& fnAppend, std::int32_t nTypeDS, std::int32_t nTypeFS,
                          bool bIsDirectory, std::int32_t nProtectionLevel,
                          const ReportTrusteeSet& xTrustees);

// The raw row of one resource: its first set with Inherited 0, its second with 1.
VLResult WriteRawResourceRow(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sResourcePath,
                             std::int32_t nTypeDS, std::int32_t nTypeFS, std::int32_t nProtectionLevel,
                             const ReportTrusteeSet& xFirst, const ReportTrusteeSet& xSecond,
                             const ReportRowSink& fnAppend);
VLResult MakeTrusteeInfo(bool bInherited, VLStringWCHAR& sText, vl::ds::VLDSContext& xContext,
                         const ReportTrustee& xTrustee);

}  // namespace vl::qv::ui
