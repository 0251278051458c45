/*
 * Writes a plain-text report on the running engine to a time-stamped .cfg file, and formats the
 * names, sizes and domain levels that go with it. WriteRuntimeConfigReport drives the run: server
 * information, event servers, policies with their schedules, active events, then stored events.
 * The section helpers only append to one line buffer, which FlushReportLines moves to the file and
 * empties. When a step ends the run early, the sections flushed by then stay in the file, and the
 * XML answer is added only after the last flush.
 */
#include "engine/webui/qv_ui_runtime_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/core/vl_format.h"
#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"
#include "common/ds/vl_ds_dirquery.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/fs/vl_fs_path.h"
#include "common/runtime/vl_action_log.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_event_monitors.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event_processor.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/policy/qv_schedule.h"
#include "engine/policy/qv_scheduler.h"
#include "engine/webui/qv_ui_event_names.h"

namespace vl::qv::ui {
namespace {

using Lines = std::vector<VLStringWCHAR>;

const char16_t* const kDashes =
    u"---------------------------------------------------------------------------";
// Active events between two flushes of their section.
constexpr std::size_t kActiveFlushEvery = 99;
// The result of a schedule look-up for a policy without schedule.
constexpr VLResult kNoSchedule = 533;

const char16_t* TrueFalse(bool b) {
    return b ? u"true" : u"false";
}

// A number without a text gives an empty string, so its rule still prints, with a gap between
// attribute and value.
const char16_t* OperatorText(std::int32_t nOperator) {
    switch (nOperator) {
        case 0:
            return u"Equal To";
        case 1:
            return u"Not equal to";
        case 6:
            return u"Contains";
        case 7:
            return u"Does not contain";
        default:
            return u"";
    }
}

// The folder of the reports, made (owner only) when it is missing.
VLResult EnsureReportFolder(const VLStringWCHAR& sFolder) {
    if (sFolder.empty()) return VLR_PATH_NOT_FOUND;
    const std::filesystem::path xPath(WStringToUTF8(sFolder));
    std::error_code ec;
    if (std::filesystem::is_directory(xPath, ec)) return VLR_SUCCESS;
    // Missing parents get default permissions; only the last folder gets mode 0700. An error here
    // is not looked at, because mkdir then fails too and supplies the errno.
    std::filesystem::create_directories(xPath.parent_path(), ec);
    // EEXIST counts as success: another request may have made the folder between the check above
    // and this call.
    if (::mkdir(xPath.c_str(), 0700) == 0 || errno == EEXIST) return VLR_SUCCESS;
    return TranslateOSStatus(OSStatusErrno, errno);
}

// The include or exclude lines of one policy's objects.
void AppendObjectLines(Lines& xLines, const vl::qv::policy::ObjectTextSet& xGUIDs, const char16_t* pszWhat,
                       vl::ds::VLDSContext& xContext) {
    for (const VLStringWCHAR& sGUID : xGUIDs) {
        vl::ds::VLDSObjectInfo xInfo;
        // Starts as a failure, so a context without credentials or of another directory type skips
        // the look-up and takes the error line below, which shows the raw GUID and this code.
        VLResult r = VLR_INVALID_PARAMETER;
        if (xContext.HasSecurityContext() && xContext.m_nType == vl::ds::ds_type_active_directory)
            r = vl::ds::GetObjectInfoFromGUID(
                xContext, xInfo, sGUID,
                vl::ds::ds_object_info_field_fdn | vl::ds::ds_object_info_field_sam_account_name);
        VLStringWCHAR s;
        if (VLSucceeded(r))
            FormatWString(s, u"    %ls: %ls (%ls)", pszWhat, xInfo.GetFDN(), xInfo.GetSAMAccountName());
        else
            FormatWString(s, u"    %ls: %ls (Error retrieving object information: %ld)", pszWhat, sGUID,
                          static_cast<long>(r));
        xLines.push_back(std::move(s));
    }
}

// One policy's block up to its schedule; a failing read of its objects stops
// the report.
VLResult AppendPolicyLines(Lines& xLines, vl::qv::policy::PolicyData& xPolicy,
                           vl::ds::VLDSContext& xContext) {
    VLStringWCHAR s;
    xLines.push_back(u"Policy Name = " + xPolicy.GetName());
    xLines.push_back(FormatWString(s, u"  ID: %lld", static_cast<long long>(xPolicy.GetID())));
    xLines.push_back(u"  Description = " + xPolicy.GetDescription());
    xLines.push_back(VLStringWCHAR(u"  Enabled = ") + TrueFalse(xPolicy.IsEnabled()));
    xLines.push_back(FormatWString(s, u"  Policy Weight = %d", xPolicy.GetWeight()));

    vl::qv::policy::ObjectTextSet xSet;
    VLResult r = xPolicy.GetAssociatedFDNs(xSet);
    // On a failure the lines gathered so far stay in xLines, but the caller returns without a
    // flush, so this half block never reaches the file.
    if (VLFailed(r)) return r;
    xLines.emplace_back(u"  Associations:");
    for (const VLStringWCHAR& sFDN : xSet) xLines.push_back(u"    " + sFDN);

    vl::qv::policy::ObjectTextSet xIncluded, xExcluded;
    if (VLFailed(r = xPolicy.GetIncludedGUIDs(xIncluded)) ||
        VLFailed(r = xPolicy.GetExcludedGUIDs(xExcluded)))
        return r;
    xLines.emplace_back(u"  Inclusion & Exclusion Lists:");
    if (!xIncluded.empty() || !xExcluded.empty()) {
        // Impersonation serves only the directory look-ups, and its failure does not stop the
        // report: the look-ups then run without it. AppendObjectLines has no error to return early
        // on, so the revert below is reached, and it runs only if Impersonate succeeded.
        const bool bImpersonated = xContext.HasSecurityContext() && VLSucceeded(xContext.Impersonate());
        AppendObjectLines(xLines, xIncluded, u"Include", xContext);
        AppendObjectLines(xLines, xExcluded, u"Exclude", xContext);
        if (bImpersonated) xContext.RevertToSelf();
    }

    // The set still holds the associations, which must not be listed again as targets.
    xSet.clear();
    if (VLFailed(r = xPolicy.GetQueryTargetFDNs(xSet))) return r;
    xLines.emplace_back(u"  Targets:");
    for (const VLStringWCHAR& sFDN : xSet) xLines.push_back(u"    " + sFDN);
    xLines.push_back(FormatWString(s, u"   Membership defined by: %ls",
                                   xPolicy.GetUseLdap() ? u"LDAP Filter" : u"Query Rules"));
    xLines.push_back(FormatWString(s, u"   LDAP Filter: %ls", xPolicy.GetLdapQuery()));
    xLines.emplace_back(u"  Query Rules:");
    vl::qv::policy::QueryRuleList& xRules = xPolicy.GetQueryRules();
    const std::uint32_t nRules = xRules.GetCount();
    for (std::uint32_t i = 0; i < nRules; ++i) {
        vl::qv::policy::QueryRule xRule;
        if (!xRules.GetAt(i, xRule)) continue;
        xLines.push_back(FormatWString(s, u"    '%ls' %ls '%ls'", xRule.m_sAttributeName,
                                       OperatorText(xRule.m_nOperator), xRule.m_sValue));
    }
    if (nRules == 0) xLines.emplace_back(u"    **None**");
    xLines.emplace_back();
    return VLR_SUCCESS;
}

// Adds the schedule block of one policy. It returns no result: a failed look-up becomes a line of
// the report, so unlike a failing policy read it does not stop the run.
void AppendScheduleLines(Lines& xLines, vl::qv::engine::QVWebGlobalState& xGlobals, std::int64_t nPolicyID) {
    xLines.emplace_back(u"Synchronization Schedule:");
    vl::qv::engine::QVSchedule xSchedule;
    const VLResult r = xGlobals.GetScheduler()->GetScheduleForPolicy(nPolicyID, xSchedule);
    VLStringWCHAR s, sRecurrence;
    // Tested before the general failure check, so that a policy that merely has no schedule is not
    // shown as an error.
    if (r == kNoSchedule) {
        xLines.emplace_back(u"    **None**");
    } else if (VLFailed(r)) {
        xLines.push_back(FormatWString(s, u"    Unable to retrieve schedule: %ld", static_cast<long>(r)));
    } else {
        const std::int64_t nNext = xSchedule.GetNextRun();
        xLines.push_back(u"    Start Date: " + FormatTimeUTC(xSchedule.GetStartDate(), u"%b %d %Y %H:%M"));
        // Shown in local time, with the offset that applies at the run itself rather than now: a
        // run planned beyond a daylight saving change appears at the hour the clock will then
        // show.
        xLines.push_back(u"    Next Run: " + FormatShiftedTime(nNext,
                                                               GetLocalTimeOffset(IsDaylightTime(nNext)),
                                                               u"%b %d %Y %H:%M"));
        xSchedule.GetRecurrenceText(sRecurrence);
        xLines.push_back(u"    Recurrence: " + sRecurrence);
    }
    xLines.emplace_back();
}

}  // namespace

// Fills and returns the caller's string; a report of 14:05:09 UTC ends in -140509.cfg. Year-first
// digits of fixed width make names of one prefix sort by time, and UTC keeps that order across
// daylight saving changes. Two calls within one second give the same name.
VLStringWCHAR& MakeTimestampedCfgFileName(VLStringWCHAR& sName, std::int64_t nTime,
                                          const VLStringWCHAR& sPrefix) {
    sName = sPrefix + u"-" + FormatTimeUTC(nTime, u"%Y%m%d-%H%M%S") + u".cfg";
    return sName;
}

// The prefix has to fit the RuntimeConfig*.* mask of the report pages, or the list would not show
// the file and the view would refuse its name.
VLStringWCHAR& MakeRuntimeConfigFileName(VLStringWCHAR& sName, std::int64_t nTime) {
    return MakeTimestampedCfgFileName(sName, nTime, u"RuntimeConfig");
}

// The level number is the index into the table, so the entries must stay in level order without
// gaps. "4" gives "Level:4  Win2K8-R2 Domain Mode"; "7" is past the end and gives "Level:7  Newer
// than Win2K8".
VLStringWCHAR DomainFunctionalLevelText(const VLStringWCHAR& sValue) {
    static const char16_t* const kLevels[] = {
        u"Level:0  Win2K",
        u"Level:1  Win2K3 Interim",
        u"Level:2  Win2K3 Native Domain Mode",
        u"Level:3  Win2K8 Domain Mode",
        u"Level:4  Win2K8-R2 Domain Mode",
    };
    const std::uint32_t nLevel = WStringToULong(sValue, 10);
    if (nLevel < std::size(kLevels)) return kLevels[nLevel];
    return u"Level:" + sValue + u"  Newer than Win2K8";
}

VLResult GetDomainFunctionalLevelText(const VLStringWCHAR& sFDN, VLStringWCHAR& sText,
                                      vl::ds::VLDSContext& xContext) {
    // Cleared first, so that a failure below leaves the caller an empty text instead of an old
    // one.
    sText.clear();
    if (!xContext.HasSecurityContext()) return VLR_INVALID_PARAMETER;
    if (xContext.m_nType != vl::ds::ds_type_active_directory) return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
    if (sFDN.empty()) return VLR_INVALID_PARAMETER;
    // The rootDSE of a DC of the FDN's domain, located as every look-up of a
    // domain is (DNS, else the join file's list).
    vl::adsi::Entry xEntry;
    const VLResult r = vl::ds_ad::dirq::Read(vl::ds_ad::dirq::Target{false, "", WStringToUTF8(sFDN)}, "",
                                             {"domainFunctionality"}, xEntry);
    if (VLFailed(r)) return r;
    if (!vl::ds_ad::dirq::HasValue(xEntry, "domainFunctionality")) return VLR_DS_ATTRIBUTE_NOT_FOUND;
    const VLStringWCHAR sValue = UTF8ToWString(vl::ds_ad::dirq::Value(xEntry, "domainFunctionality"));
    // DomainFunctionalLevelText converts without checking, so text that is not a number must be
    // stopped here.
    if (!IsValidULong(sValue, 10)) return VLR_INVALID_DATA;
    sText = DomainFunctionalLevelText(sValue);
    return VLR_SUCCESS;
}

// Resolves the GUID to a distinguished name, which then selects the domain to ask. Both steps use
// one copy of the context, so the caller's own is passed to neither. If the object cannot be
// loaded, sText keeps its old value.
VLResult GetObjectDomainFunctionalLevelText(VLStringWCHAR& sText, vl::ds::VLDSContext& xContext,
                                            const VLStringWCHAR& sGUID) {
    vl::ds::VLDSContext xCopy(xContext);
    vl::qv::DSObjectData xObject;
    const VLResult r = xObject.LoadFromDirectoryByGUID(sGUID, xCopy);
    if (VLFailed(r)) return r;
    return GetDomainFunctionalLevelText(xObject.GetDN(), sText, xCopy);
}

// Shortens a byte count to a whole number with a unit, rounding down at each division. 1023 stays
// "1023", 1536 gives "1KB", and 5000000 becomes 4882, then 4, and gives "4MB". Negative counts
// take the first branch and print unchanged.
VLStringWCHAR& FormatByteSize(VLStringWCHAR& sText, std::int64_t nBytes) {
    if (nBytes < 1024) return FormatWString(sText, u"%lld", static_cast<long long>(nBytes));
    static const char16_t* const kUnits[] = {u"KB", u"MB", u"GB", u"TB"};
    std::int64_t n = nBytes / 1024;
    std::size_t nUnit = 0;
    // The second test stops at TB, the last unit, so beyond it only the number grows, as in
    // "2048TB".
    while (n >= 1024 && nUnit + 1 < std::size(kUnits)) {
        n /= 1024;
        ++nUnit;
    }
    return FormatWString(sText, u"%lld%ls", static_cast<long long>(n), kUnits[nUnit]);
}

bool ComparePolicyNames(const vl::qv::policy::PolicyDataRef& xA, const vl::qv::policy::PolicyDataRef& xB) {
    return CompareWString(xA->GetName(), xB->GetName()) < 0;
}

// The lines are cleared only after a successful write, so a failed flush keeps them in the buffer.
// An empty buffer succeeds without touching the writer.
VLResult FlushReportLines(std::vector<VLStringWCHAR>& xLines, vl::qv::engine::VLActionWriter& xWriter) {
    if (xLines.empty()) return VLR_SUCCESS;
    const VLResult r = xWriter.WriteLines(xLines);
    if (VLSucceeded(r)) xLines.clear();
    return r;
}

VLResult WriteRuntimeConfigReport(VLStringWCHAR& sAnswer, vl::ds::VLDSContext& xContext,
                                  vl::qv::engine::QVWebGlobalState& xGlobals) {
    const vl::qv::engine::QVConfig xConfig(xGlobals.GetConfig());
    const std::int64_t nNow = GetTime();
    const std::int64_t nOffset = GetLocalTimeOffset(IsDaylightTime(nNow));
    // For display only: an offset of 19800 seconds prints as 5.50 hours, -18000 as -5.00.
    const double dHours = static_cast<double>(nOffset) / 3600.0;
    VLStringWCHAR sName, s;
    MakeRuntimeConfigFileName(sName, nNow);
    const VLStringWCHAR sFolder = xGlobals.GetRtConfigPath();
    const VLStringWCHAR sPath = vl::fs::CombineFSObjSpec(sFolder, sName);
    EnsureReportFolder(sFolder);
    vl::qv::engine::VLActionWriter xWriter(u"", sPath, true);
    if (VLFailed(xWriter.GetLastResult())) return xWriter.GetLastResult();
    vl::qv::engine::EventProcessor* pProcessor = xGlobals.GetEventProcessor();
    auto UTC = [](std::int64_t t) { return FormatTimeUTC(t, kLongTimeFormat); };

    Lines xLines{kDashes, u"------------------------ C O N F I G U R A T I O N ------------------------",
                 kDashes};
    VLResult r = FlushReportLines(xLines, xWriter);
    if (VLFailed(r)) return r;
    xLines.push_back(u"Current server UTC   time is:   " + UTC(nNow));
    xLines.push_back(u"Current server local time is:   " + FormatShiftedTime(nNow, nOffset, kLongTimeFormat));
    xLines.push_back(FormatWString(s, u"Current server local offset is: %.2f hours   (%lld secs)", dHours,
                                   static_cast<long long>(nOffset)));
    xLines.insert(xLines.end(), 2, VLStringWCHAR());

    // Server information and flags.
    VLStringWCHAR sLocalFDN, sLevel;
    // The domain level is optional here: if the server's own name or the level cannot be had, the
    // line is printed blank. The event servers below are stricter, and a level that cannot be read
    // there ends the report.
    if (VLFailed(vl::ds::GetLocalSystemFDN(xContext, sLocalFDN)) ||
        VLFailed(GetDomainFunctionalLevelText(sLocalFDN, sLevel, xContext)))
        sLevel.clear();
    std::uint32_t nAuthorized = 0, nTotal = 0;
    vl::qv::engine::EventMonitorManager* pMonitors = xGlobals.GetEventMonitorManager();
    if (VLFailed(r = pMonitors->CountEventMonitors(nAuthorized, nTotal))) return r;
    std::int32_t nEvents = 0;
    if (VLFailed(r = pProcessor->GetEventCount(nEvents))) return r;
    std::uint32_t nWorkers = 0;
    {
        // The live object rather than the copy in xConfig, so its lock is held for this block. If
        // the lock is not obtained, the count is printed as 0.
        vl::qv::engine::QVConfig& xLive = xGlobals.GetConfig();
        CMTALock xLock(&xLive);
        if (xLock) nWorkers = xLive.m_nWorkerThreadCount;
    }
    xLines.emplace_back(u"------- S E R V E R   I N F O R M A T I O N -------");
    xLines.push_back(u"Engine Server: " + xGlobals.GetServerName());
    xLines.push_back(u"Engine Version: " + xGlobals.GetEngineVersion());
    xLines.push_back(u"Engine OS Build Version: " + xGlobals.GetOSVersion());
    xLines.push_back(u"Tree Name: " + xGlobals.GetTreeName());
    xLines.push_back(u"Domain Level: " + sLevel);
    xLines.push_back(u"Proxy Acct: " + xGlobals.GetProxyAccountName());
    xLines.push_back(FormatWString(s, u"HTTPS Port: %d", xConfig.m_nHTTPSPort));
    xLines.push_back(FormatWString(s, u"HTTP  Port: %d", xConfig.m_nHTTPPort));
    xLines.push_back(u"Engine Loaded (UTC): " + xGlobals.GetLoadTime());
    xLines.push_back(
        FormatWString(s, u"Event Server Count:  Total: %u  Authorized: %u", nTotal, nAuthorized));
    xLines.push_back(FormatWString(s, u"Pending Event Count: %d", nEvents));
    xLines.push_back(FormatWString(s, u"Thread Configuration:     Worker:%u", nWorkers));
    xLines.emplace_back();
    xLines.emplace_back(u"------- F L A G S -------");
    xLines.push_back(VLStringWCHAR(u"Accepting Events: ") + TrueFalse(pProcessor->IsAccepting()));
    xLines.push_back(VLStringWCHAR(u"Processing Events: ") + TrueFalse(pProcessor->IsProcessing()));
    xLines.insert(xLines.end(), 2, VLStringWCHAR());
    if (VLFailed(r = FlushReportLines(xLines, xWriter))) return r;

    // Event servers, in the registry's key order.
    vl::qv::engine::EventMonitorMap xMap;
    if (VLFailed(r = pMonitors->GetEventMonitors(xMap))) return r;
    xLines.emplace_back(u"------- E V E N T   S E R V E R S -------");
    if (xMap.empty()) {
        xLines.emplace_back(u"*** No Event Servers ***");
        xLines.emplace_back();
    }
    for (const auto& [sKey, xMonitor] : xMap) {
        // Entries without a server name are passed over before the directory is asked about them,
        // so they can neither add a block nor fail the report.
        if (xMonitor.m_sServerName.empty()) continue;
        VLStringWCHAR sMonitorLevel;
        if (VLFailed(r = GetObjectDomainFunctionalLevelText(sMonitorLevel, xContext, xMonitor.m_sGUID)))
            return r;
        xLines.push_back(u"EventServer = " + xMonitor.m_sServerName);
        xLines.push_back(u"  Host = " + xMonitor.m_sHostName);
        xLines.push_back(u"  GUID = " + xMonitor.m_sGUID);
        xLines.push_back(u"  Domain Level: " + sMonitorLevel);
        xLines.push_back(u"  Monitored Domain = " + xMonitor.m_sMonitoredServer);
        xLines.push_back(VLStringWCHAR(u"  Authorized = ") + TrueFalse(xMonitor.m_bAuthorized));
        xLines.push_back(FormatWString(s, u"  Event Count = %u", xMonitor.m_nEventCount));
        xLines.push_back(u"  Event Time (UTC) = " + (xMonitor.m_nLastEvent > 0 ? UTC(xMonitor.m_nLastEvent)
                                                                               : u"None since Engine load."));
        xLines.push_back(u"  Version = " + xMonitor.m_sVersion);
        xLines.push_back(u"  OSVersion = " + xMonitor.m_sOSVersion);
        xLines.push_back(u"  Last Heartbeat (UTC) = " + UTC(xMonitor.m_nLastHeartbeat));
        xLines.emplace_back();
    }
    xLines.emplace_back();
    if (VLFailed(r = FlushReportLines(xLines, xWriter))) return r;

    // Policies by name; equal names keep their id order.
    vl::qv::policy::PolicyList xPolicies;
    if (VLFailed(r = xGlobals.GetPolicyCache()->GetAllPolicies(xPolicies))) return r;
    std::sort(xPolicies.begin(), xPolicies.end(),
              [](const auto& a, const auto& b) { return a->GetID() < b->GetID(); });
    // The stable second pass keeps the id order among equal names: ids 7 "B", 3 "B" and 5 "A"
    // become 3, 5, 7 and then 5, 3, 7. A plain std::sort here could swap the two named B.
    std::stable_sort(xPolicies.begin(), xPolicies.end(), &ComparePolicyNames);
    xLines.emplace_back(u"------ P O L I C Y   L I S T -------");
    if (xPolicies.empty()) {
        xLines.emplace_back(u"*** No Policies Defined ***");
        xLines.emplace_back();
    }
    for (const vl::qv::policy::PolicyDataRef& xPolicy : xPolicies) {
        if (VLFailed(r = AppendPolicyLines(xLines, *xPolicy, xContext))) return r;
        if (VLFailed(r = FlushReportLines(xLines, xWriter))) return r;
        // These lines stay in the buffer and go out with the next policy's flush, or after the
        // loop for the last policy.
        AppendScheduleLines(xLines, xGlobals, xPolicy->GetID());
    }
    if (VLFailed(r = FlushReportLines(xLines, xWriter))) return r;

    // The events workers hold now.
    std::vector<vl::qv::event::VLEventRef> xQueued;
    if (VLFailed(r = pProcessor->GetQueuedEvents(xQueued))) return r;
    xLines.emplace_back();
    xLines.emplace_back(u"------- A C T I V E   E V E N T S   L I S T -------");
    xLines.emplace_back();
    for (std::size_t i = 0; i < xQueued.size(); ++i) {
        if (xQueued[i] && xQueued[i]->GetEventType() != 0) DumpEvent(xLines, xQueued[i], xGlobals);
        // Goes by position in the list, not by events dumped: the buffer is flushed at 0, 99, 198
        // and so on, which limits what a long list holds in memory.
        if (i % kActiveFlushEvery == 0 && VLFailed(r = FlushReportLines(xLines, xWriter))) return r;
    }
    if (xQueued.empty()) {
        xLines.emplace_back(u"*** No Active Events Present  ***");
        xLines.emplace_back();
    }
    if (VLFailed(r = FlushReportLines(xLines, xWriter))) return r;

    // Every stored transaction.
    xLines.emplace_back();
    xLines.emplace_back(u"------- P R O C E S S   L I S T -------");
    xLines.emplace_back();
    vl::qv::engine::EventListQuery* pQuery = nullptr;
    if (VLFailed(pProcessor->OpenEventListQuery(u"", -1, 0, u"", {}, pQuery)) || pQuery == nullptr)
        return VLR_BUSY_NOW;
    bool bDumped = false;
    // Runs until the query fails to deliver, which is also how the end of the list shows, so no
    // error is returned from here. The loop neither returns nor flushes, because the query must be
    // closed below and an early return on a failed write would skip that. The stored events' lines
    // are therefore held in xLines until after the close.
    for (;;) {
        vl::qv::event::VLEventRef xEvent;
        if (VLFailed(pProcessor->GetNextEventFromQuery(pQuery, xEvent))) break;
        if (!xEvent || xEvent->GetEventType() == 0) continue;
        DumpEvent(xLines, xEvent, xGlobals);
        bDumped = true;
    }
    pProcessor->CloseEventListQuery(pQuery);
    if (!bDumped) {
        xLines.emplace_back(u"*** No Pending Events Present  ***");
        xLines.emplace_back();
    }
    if (VLFailed(r = FlushReportLines(xLines, xWriter))) return r;
    // Reached only when the earlier flushes have worked, so a report without this line was cut
    // short.
    xLines.emplace_back(u"---------------------- R E P O R T   C O M P L E T E ----------------------");
    r = FlushReportLines(xLines, xWriter);
    if (VLFailed(r)) return r;

    // Appended to what the caller already has in sAnswer, and only now that the file is complete,
    // so a failed run adds nothing to it.
    sAnswer += PutXMLElementString(sName, u"File", true);
    sAnswer += PutXMLElementString(sFolder, u"Dir", true);
    sAnswer += PutXMLElementString(sPath, u"Path", true);
    return r;
}

}  // namespace vl::qv::ui
