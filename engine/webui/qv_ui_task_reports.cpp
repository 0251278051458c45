/*
 * Serves three task commands by turning a request's XML into result items of the task. The
 * handlers at the end take the task ID, the globals or the directory context from their parameter
 * and pass them on; the response string stays untouched, because output goes through a
 * VLActionReader bound to the task ID. For a report file, the request is first resolved to a
 * checked path, then lines are read and copied one by one. For effective rights, the path is
 * checked, the writer is opened, and each resource record is turned into rows whose trustees are
 * looked up in the directory. Items are written as they are produced, so a later failure leaves
 * the earlier ones in the result.
 */
#include "engine/webui/qv_ui_task_reports.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "common/core/vl_xml.h"
#include "common/ds/vl_ds_facade.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_os_sid.h"
#include "engine/events/qv_backfill_report_path.h"
#include "engine/webui/qv_ui_event_list.h"
#include "engine/webui/qv_ui_task_commands.h"

namespace vl::qv::ui {

namespace {

using vl::qv::engine::QVWebGlobalState;
using vl::qv::engine::VLActionReader;

// Account type of a name whose kind cannot be determined.
constexpr std::uint32_t kAccountTypeUnknown = 8;
// The element readers' answer for an element without its closing tag.
constexpr VLResult kUnclosedElement = 7;

VLStringWCHAR Number(std::int64_t n) {
    return UTF8ToWString(std::to_string(n));
}

VLStringWCHAR Bool(bool b) {
    return b ? VLStringWCHAR(u"1") : VLStringWCHAR(u"0");
}

// Leaf values go through the escaping form, so a path or name containing "&" or "<" cannot break
// the row. Nesting the result again must use Group, or the tags would be escaped too.
VLStringWCHAR Element(const VLStringWCHAR& sValue, const char16_t* pszTag) {
    return PutXMLElementString(sValue, pszTag, true);
}

// Wraps inner elements that are escaped already.
VLStringWCHAR Group(const VLStringWCHAR& sInner, const char16_t* pszTag) {
    return PutXMLElementString(sInner, pszTag, false);
}

// An entry may be an empty string when a folder is not set, so users of this list have to skip
// empty ones.
std::vector<VLStringWCHAR> ReportFolders(QVWebGlobalState& xGlobals) {
    return {xGlobals.GetActionsPath(), xGlobals.GetConCheckPath(), xGlobals.GetRtConfigPath()};
}

// A file directly inside one of the folders (links followed), else 45.
VLResult CheckReportFile(const VLStringWCHAR& sFile, const std::vector<VLStringWCHAR>& xFolders) {
    // Empty folders are dropped before the check; when none is left the file is refused rather
    // than checked against an empty list.
    std::vector<VLStringWCHAR> xSet;
    for (const auto& s : xFolders)
        if (!s.empty()) xSet.push_back(s);
    if (xSet.empty()) return VLR_INVALID_DATA;
    return vl::qv::event::CheckBackfillReportPath(sFile, xSet) == 0 ? VLR_SUCCESS : VLR_INVALID_DATA;
}

// The result writer's own state as a result: 5 when it could not be built,
// its failure when it is not bound to the task's output.
VLResult WriterState(VLActionReader& xWriter) {
    if (!xWriter.IsSound()) return VLR_RESULT_WRITER_INVALID;
    // A failure recorded by the writer takes precedence; a missing action with no recorded failure
    // is reported as VLR_UNABLE_TO_OPEN_FILE, so an unbound writer cannot pass as success.
    if (xWriter.GetAction() == nullptr || VLFailed(xWriter.GetLastResult()))
        return VLFailed(xWriter.GetLastResult()) ? xWriter.GetLastResult() : VLR_UNABLE_TO_OPEN_FILE;
    return 0;
}

// The route is tested before the resource type: a file-system directory reached with nRightsVia 3
// gives 3, not 2. Otherwise a directory gives 2, a file 1, and a resource outside the file system
// 4.
std::int32_t TargetType(std::int32_t nRightsVia, std::int32_t nTypeDS, bool bIsDirectory) {
    if (nRightsVia == 3) return 3;
    if (nTypeDS == vl::security::resource_type_fs) return bIsDirectory ? 2 : 1;
    return 4;
}

// Route 2 shows the effective rights, any other route the assigned ones. With route 2, protection
// level 2, effective rights "Read" and elevation required, the text is "[P]  Read  [E]"; with
// route 3 the "[P]" is left out whatever the level.
VLStringWCHAR RightsText(const ReportTrustee& x, std::int32_t nProtectionLevel) {
    VLStringWCHAR s = x.m_nRightsVia == 2 ? x.m_sRightsEffective : x.m_sRightsAssigned;
    if (x.m_nRightsVia != 3 && nProtectionLevel > 1) s = u"[P]  " + s;
    if (x.m_bElevationRequired) s += u"  [E]";
    return s;
}

}  // namespace

// The folder is both stored in sFolder and returned, so a caller can test the result for emptiness
// in the same expression.
VLStringWCHAR GetReportFolder(QVWebGlobalState& xGlobals, VLStringWCHAR& sFolder, std::int32_t nKind) {
    switch (nKind) {
        case 1:
            sFolder = xGlobals.GetActionsPath();
            break;
        case 2:
            sFolder = xGlobals.GetConCheckPath();
            break;
        case 3:
            sFolder = xGlobals.GetRtConfigPath();
            break;
        default:
            sFolder.clear();
    }
    return sFolder;
}

VLResult GetReportFileSpec(const VLStringWCHAR& sRequest, VLStringWCHAR& sFileSpec,
                           QVWebGlobalState& xGlobals) {
    // Cleared first and set only after a check has passed, so on failure the caller holds an empty
    // path.
    sFileSpec.clear();
    std::int32_t nKind = 0;
    VLStringWCHAR sName;
    // This form is chosen only when both elements can be read. From then on an unknown kind, an
    // empty name or a refused file ends the request; the full-path elements are not tried as a
    // substitute.
    if (GetXMLElementInt32(sRequest, u"Type", nKind) == 0 &&
        GetXMLElement(sRequest, u"FileName", sName) == 0) {
        VLStringWCHAR sFolder;
        if (GetReportFolder(xGlobals, sFolder, nKind).empty() || sName.empty()) return VLR_INVALID_DATA;
        const VLStringWCHAR sFile = vl::fs::CombineFSObjSpec(sFolder, sName);
        // Checked after joining, and against the folder of the requested kind alone, so a FileName
        // that climbs out of that folder is refused.
        if (CheckReportFile(sFile, {sFolder}) != 0) return VLR_INVALID_DATA;
        sFileSpec = sFile;
        return 0;
    }
    // The first element that can be read decides: if the path in mrwReportName is refused, File is
    // not consulted.
    for (const char16_t* pszTag : {u"mrwReportName", u"File"}) {
        if (GetXMLElement(sRequest, pszTag, sName) != 0) continue;
        if (CheckReportFile(sName, ReportFolders(xGlobals)) != 0) return VLR_INVALID_DATA;
        sFileSpec = sName;
        return 0;
    }
    return VLR_INVALID_DATA;
}

// Accepts any depth below a folder, unlike CheckReportFile, which wants the file directly inside.
// The path need not exist: weakly_canonical resolves the part that does and normalizes the rest.
bool IsBelowReportFolder(QVWebGlobalState& xGlobals, const VLStringWCHAR& sPath) {
    namespace fs = std::filesystem;
    const fs::path xPath(WStringToUTF8(sPath));
    // A relative path would be resolved against the process's current directory, so it is turned
    // down before that.
    if (!xPath.is_absolute()) return false;
    std::error_code ec;
    const fs::path xResolved = fs::weakly_canonical(xPath, ec);
    if (ec) return false;
    for (const VLStringWCHAR& sFolder : ReportFolders(xGlobals)) {
        if (sFolder.empty()) continue;
        const fs::path xFolder = fs::weakly_canonical(fs::path(WStringToUTF8(sFolder)), ec);
        // A folder that cannot be resolved is passed over, and the remaining ones can still match.
        if (ec) continue;
        // With folder /r/a, the path /r/a/x/f.xml gives "x/f.xml" and matches; /r/a itself gives
        // "." and /r/b/f.xml gives "../b/f.xml", and neither does. Comparing whole components also
        // keeps /r/ab from counting as below /r/a.
        const fs::path xRelative = xResolved.lexically_relative(xFolder);
        if (!xRelative.empty() && xRelative != "." && *xRelative.begin() != "..") return true;
    }
    return false;
}

VLResult ReadReportFileLines(const VLStringWCHAR& sRequest, const VLStringWCHAR& sTaskID,
                             QVWebGlobalState& xGlobals) {
    VLStringWCHAR sFile;
    VLResult r = GetReportFileSpec(sRequest, sFile, xGlobals);
    if (r != 0) return r;
    std::uint32_t nStart = 0;
    // A missing or unreadable LineStart means the first line.
    if (GetXMLElementUInt32(sRequest, u"LineStart", nStart) != 0) nStart = 0;
    // Left unset when LineCount cannot be read; the copy then runs until the report's end. A count
    // of 0 is a real limit, which is why this is an optional.
    std::optional<std::uint32_t> nCount;
    if (std::uint32_t n = 0; GetXMLElementUInt32(sRequest, u"LineCount", n) == 0) nCount = n;

    VLActionReader xReader(sTaskID, sFile, 10);
    r = WriterState(xReader);
    if (r != 0) return r;
    vl::qv::engine::VLAction* pAction = xReader.GetAction();
    std::uint64_t nIndex = 0;
    std::uint64_t nDelivered = 0;
    for (;;) {
        VLStringWCHAR sLine;
        bool bEndOfData = false;
        bool bEndMarker = false;
        r = pAction->ReadLine(xReader, sLine, bEndOfData, bEndMarker);
        if (r != 0) return r;
        // Nothing more was written within the read's wait.
        if (sLine.empty() && bEndOfData) return 0;
        // nIndex counts every line read, from 0: LineStart 2 skips the lines with index 0 and 1
        // and delivers the third one first.
        if (nIndex++ < nStart) continue;
        r = xReader.AddResultLine(sLine);
        if (r != 0) return r;
        ++nDelivered;
        // Tested after the line was added, so the last line or the end marker is itself delivered.
        // LineCount 2 stops once nDelivered is 3, and LineCount 0 still gives one line.
        if (bEndOfData || bEndMarker || (nCount && nDelivered > *nCount)) return 0;
    }
}

// The listing's source value becomes the route. The elevation flag is set to false for every
// trustee, so rows made from this set carry no "[E]".
ReportTrusteeSet ToReportTrustees(const std::set<vl::security::VLTrusteeAccessInfo>& xTrustees) {
    ReportTrusteeSet xOut;
    xOut.reserve(xTrustees.size());
    for (const auto& x : xTrustees)
        xOut.push_back({x.m_sTrustee, false, x.m_sRightsAssigned, x.m_sRightsEffective, x.m_nSource});
    return xOut;
}

// sTrustee is both input and output: a leading "*" is removed from it, so callers pass a copy. The
// outputs are reset first, which leaves bIsDSObject false and the class unknown when the directory
// look-up fails; that failure is returned to the caller.
VLResult ResolveTrustee(VLStringWCHAR& sDisplay, bool& bIsDSObject, VLStringWCHAR& sTrustee,
                        std::int32_t& nClass, vl::ds::VLDSContext& xContext, vl::ds::VLDSObjectInfo& xInfo) {
    sDisplay.clear();
    bIsDSObject = false;
    nClass = vl::ds::ds_object_class_unknown;
    xInfo.Clear();
    if (sTrustee.empty() || sTrustee[0] == u'*') {
        // "*Everyone" becomes "Everyone" in both sTrustee and sDisplay, without asking the
        // directory. An empty name has nothing to erase.
        if (!sTrustee.empty()) sTrustee.erase(0, 1);
        sDisplay = sTrustee;
        return 0;
    }
    const VLResult r = vl::ds::GetObjectInfo(
        xContext, sTrustee, xInfo,
        vl::ds::ds_object_info_field_fdn | vl::ds::ds_object_info_field_object_guid |
            vl::ds::ds_object_info_field_object_sid | vl::ds::ds_object_info_field_sam_account_name |
            vl::ds::ds_object_info_field_object_class | vl::ds::ds_object_info_field_when_created);
    if (r != 0) return r;
    sDisplay = xInfo.GetIdentity();
    nClass = static_cast<std::int32_t>(xInfo.GetObjectType());
    bIsDSObject = true;
    return 0;
}

// Writes one row per trustee and stops at the first failed look-up or append; rows already
// appended stay in the result.
VLResult WriteTrusteeRows(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sResourcePath,
                          const ReportRowSink& fnAppend, std::int32_t nTypeDS, std::int32_t nTypeFS,
                          bool bIsDirectory, std::int32_t nProtectionLevel,
                          const ReportTrusteeSet& xTrustees) {
    for (const ReportTrustee& x : xTrustees) {
        VLStringWCHAR sDisplay;
        VLStringWCHAR sName = x.m_sTrustee;
        bool bIsDSObject = false;
        std::int32_t nClass = 0;
        vl::ds::VLDSObjectInfo xInfo;
        VLResult r = ResolveTrustee(sDisplay, bIsDSObject, sName, nClass, xContext, xInfo);
        if (r != 0) return r;
        const VLStringWCHAR sTarget = Number(TargetType(x.m_nRightsVia, nTypeDS, bIsDirectory));
        VLStringWCHAR sTargetInner = Element(sResourcePath, u"Name") + Element(sTarget, u"Type") +
                                     Element(sTarget, u"TargetType") + Element(Number(nTypeDS), u"TypeDS");
        if (nTypeDS == vl::security::resource_type_fs) sTargetInner += Element(Number(nTypeFS), u"TypeFS");
        VLStringWCHAR sRow = Group(sTargetInner, u"Target") + Element(Number(x.m_nRightsVia), u"Via");
        // Left out for route 3, in step with RightsText, which shows no protection mark for that
        // route either.
        if (x.m_nRightsVia != 3) sRow += Element(Number(nProtectionLevel), u"TrusteeProtectionLevel");
        sRow += Element(RightsText(x, nProtectionLevel), u"Rights");
        VLStringWCHAR sObject = Element(sDisplay, u"Name") + Element(Number(nClass), u"Type") +
                                Element(Number(nClass), u"TypeDS");
        // With no directory class to show, the account type is asked for by name on the server
        // taken from the resource path.
        if (nClass == 0) {
            VLStringWCHAR sServer;
            vl::fs::GetServerFromUNCPath(sServer, sResourcePath);
            std::uint32_t nAccountType = kAccountTypeUnknown;
            // A failed query does not end the report: the row is written with type 8. The value is
            // set again because the call may have changed it.
            if (vl::os_windows::GetAccountType(sServer, sDisplay, nAccountType) != 0)
                nAccountType = kAccountTypeUnknown;
            sObject += Element(Number(nAccountType), u"NT4Type");
        }
        sRow += Group(sObject, u"Object");
        r = fnAppend(u"\r\n" + Group(sRow, u"Row"));
        if (r != 0) return r;
    }
    return 0;
}

// Appends to sText rather than replacing it, and only once the look-up has succeeded. TrusteeFDN
// receives the name as ResolveTrustee left it, so a "*" name appears there without its star.
VLResult MakeTrusteeInfo(bool bInherited, VLStringWCHAR& sText, vl::ds::VLDSContext& xContext,
                         const ReportTrustee& xTrustee) {
    VLStringWCHAR sDisplay;
    VLStringWCHAR sName = xTrustee.m_sTrustee;
    bool bIsDSObject = false;
    std::int32_t nClass = 0;
    vl::ds::VLDSObjectInfo xInfo;
    const VLResult r = ResolveTrustee(sDisplay, bIsDSObject, sName, nClass, xContext, xInfo);
    if (r != 0) return r;
    sText += Group(Element(Bool(bInherited), u"Inherited") + Element(sName, u"TrusteeFDN") +
                       Element(sDisplay, u"Trustee") +
                       Element(Bool(xTrustee.m_bElevationRequired), u"ElevationRequired") +
                       Element(xTrustee.m_sRightsAssigned, u"AccessStringAssigned") +
                       Element(xTrustee.m_sRightsEffective, u"AccessStringEffective") +
                       Element(Number(xTrustee.m_nRightsVia), u"RightsVia"),
                   u"TrusteeInfo");
    return 0;
}

// The row is collected completely before its single append, so a failed trustee look-up leaves no
// partial row for this resource.
VLResult WriteRawResourceRow(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sResourcePath,
                             std::int32_t nTypeDS, std::int32_t nTypeFS, std::int32_t nProtectionLevel,
                             const ReportTrusteeSet& xFirst, const ReportTrusteeSet& xSecond,
                             const ReportRowSink& fnAppend) {
    VLStringWCHAR sRow = Element(sResourcePath, u"Object") + Element(Number(nTypeDS), u"TypeDS") +
                         Element(Number(nTypeFS), u"TypeFS") +
                         Element(Number(nProtectionLevel), u"ProtectionLevel");
    for (const auto& x : xFirst)
        if (const VLResult r = MakeTrusteeInfo(false, sRow, xContext, x); r != 0) return r;
    for (const auto& x : xSecond)
        if (const VLResult r = MakeTrusteeInfo(true, sRow, xContext, x); r != 0) return r;
    return fnAppend(u"\r\n" + Group(sRow, u"Row"));
}

VLResult BuildEffectiveRightsReport(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sRequest,
                                    const VLStringWCHAR& sTaskID) {
    VLStringWCHAR sPath;
    VLResult r = GetXMLElement(sRequest, u"Path", sPath);
    if (r != 0) return r;
    bool bRawData = false;
    r = GetXMLElementBool(sRequest, u"RawData", bRawData);
    // Only this result falls back to readable rows; any other failure to read RawData ends the
    // command.
    if (r == kUnclosedElement) {
        bRawData = false;
    } else if (r != 0) {
        return r;
    }
    // Existence is checked before the writer is created, so a wrong path is answered by the result
    // code alone, with no items written.
    vl::fs::VLFSObjExistsInfo xExists;
    r = vl::fs::FSObjExists(vl::fs::DefaultFSContext(), xExists, sPath);
    if (r != 0) return r;
    if (!xExists.m_bExists) return VLR_FILE_NOT_FOUND;
    // A local path goes on with an empty share and this host as the server.
    VLStringWCHAR sShare, sRest, sServer;
    if (sPath.rfind(u"\\\\", 0) == 0 && (r = vl::fs::SplitUNCPath(sShare, sRest, sServer, sPath)) != 0)
        return r;

    VLActionReader xWriter(sTaskID, u"", 10);
    r = WriterState(xWriter);
    if (r != 0) return r;
    const ReportRowSink fnAppend = [&xWriter](const VLStringWCHAR& sItem) {
        return xWriter.AddResultLine(sItem);
    };
    // These two items come before the trustee listing is fetched, so they are in the result even
    // when the listing fails.
    if ((r = fnAppend(Element(sPath, u"Path"))) != 0) return r;
    if ((r = fnAppend(Element(Bool(bRawData), u"RawData"))) != 0) return r;

    vl::security::VLResourceTrusteeList xResources;
    r = vl::security::GetFullTrusteeListFromFSResource(xResources, xContext, sPath, xExists.m_bIsDirectory);
    if (r != 0) return r;
    bool bFirst = true;
    for (const auto& x : xResources) {
        const ReportTrusteeSet xExplicit = ToReportTrustees(x.m_xTrustees);
        const ReportTrusteeSet xInherited = ToReportTrustees(x.m_xInheritedTrustees);
        if (bRawData) {
            r = WriteRawResourceRow(xContext, x.m_sPath, x.m_nResourceType, x.m_nResourceKind,
                                    x.m_nProtectionLevel, xExplicit, xInherited, fnAppend);
        } else {
            // The first record is treated as the requested path itself and keeps its real kind,
            // later ones as directories. For a file, the file-system rows of the first record thus
            // get target type 1 and those of later records 2, route 3 aside.
            const bool bIsDirectory = bFirst ? xExists.m_bIsDirectory : true;
            // Explicit trustees come before inherited ones. Readable rows have no Inherited
            // element, so only this order separates the two sets; the raw form marks each trustee.
            r = WriteTrusteeRows(xContext, x.m_sPath, fnAppend, x.m_nResourceType, x.m_nResourceKind,
                                 bIsDirectory, x.m_nProtectionLevel, xExplicit);
            if (r == 0)
                r = WriteTrusteeRows(xContext, x.m_sPath, fnAppend, x.m_nResourceType, x.m_nResourceKind,
                                     bIsDirectory, x.m_nProtectionLevel, xInherited);
        }
        if (r != 0) return r;
        bFirst = false;
    }
    return 0;
}

namespace {

VLStringWCHAR TaskIDOf(const TaskMgrCmdHandlerParam& xParam) {
    return UTF8ToWString(xParam.m_xTask.GetTaskID());
}

}  // namespace

VLResult TaskCmdEventList(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                          TaskMgrCmdHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr) return VLR_NULL_POINTER;
    return BuildEventList(sRequest, TaskIDOf(xParam), *xParam.m_pGlobals);
}

VLResult TaskCmdReadReportFile(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                               TaskMgrCmdHandlerParam& xParam) {
    if (xParam.m_pGlobals == nullptr) return VLR_NULL_POINTER;
    return ReadReportFileLines(sRequest, TaskIDOf(xParam), *xParam.m_pGlobals);
}

// Needs only the directory context and the task ID, so unlike the other two handlers it does not
// require the globals to be set.
VLResult TaskCmdEffectiveRights(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                                TaskMgrCmdHandlerParam& xParam) {
    return BuildEffectiveRightsReport(xParam.m_xDSContext, sRequest, TaskIDOf(xParam));
}

}  // namespace vl::qv::ui
