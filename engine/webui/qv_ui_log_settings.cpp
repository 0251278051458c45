/*
 * Lists a folder's files as an HTML table and carries the posted log form into the running logger
 * and the configuration. ApplyLogSettings works out type, limit and count before it locks
 * anything, so refused input changes nothing. Under the logger's settings lock it then applies the
 * default level, the rollover and the category levels, while the configuration's own lock is taken
 * in short blocks inside. The page and the save share one rounding to megabytes, which is how an
 * untouched limit is recognised.
 */
#include "engine/webui/qv_ui_log_settings.h"

#include <limits>

#include "common/core/vl_format.h"
#include "common/core/vl_time.h"
#include "common/core/vl_url.h"
#include "common/core/vl_xml.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "common/runtime/vl_logger.h"
#include "engine/core/qv_config.h"
#include "engine/webui/qv_ui_runtime_report.h"

namespace vl::qv::ui {
namespace {

constexpr std::uint64_t kMegabyte = 1048576;
// Ten times kMegabyte, used when the limit field is empty or was not posted.
constexpr std::uint64_t kDefaultRetentionLimit = 10485760;
constexpr std::uint32_t kDefaultRetentionCount = 10;
// The folder text of a file table was empty.
constexpr VLResult kNoFolder = 7;

VLStringWCHAR Escaped(const VLStringWCHAR& s) {
    VLStringWCHAR sOut;
    XMLEscape(sOut, s);
    return sOut;
}

// Percent-encoding works on bytes, so the name goes through UTF-8 first and the ASCII result is
// widened again.
VLStringWCHAR URLEncoded(const VLStringWCHAR& s) {
    std::string sOut;
    URLEncode(sOut, WStringToUTF8(s));
    return UTF8ToWString(sOut);
}

// The logger's rollover call for the posted type; false for a type the page
// does not offer.
bool SetRollover(vl::VLLogger& xLogger, std::uint32_t nType, std::uint64_t nLimit, std::uint32_t nCount) {
    // The size limit matters to type 2 alone; the other calls drop it. False tells
    // ApplyLogSettings to leave the stored rollover values as they are.
    switch (nType) {
        case 1:
            return xLogger.SetRolloverNone();
        case 2:
            return xLogger.SetRolloverBySize(nLimit, nCount);
        case 3:
            return xLogger.SetRolloverDaily(nCount);
        case 5:
            return xLogger.SetRolloverHourly(nCount);
        default:
            return false;
    }
}

}  // namespace

VLResult BuildFileTable(VLStringWCHAR& sOut, const VLStringWCHAR& sMask, const VLStringWCHAR& sFolder,
                        const VLStringWCHAR& sLinkPrefix) {
    sOut +=
        u"<div class=\"TableBox\"><table class=\"GenericTable\">"
        u"<thead><th>Name</th><th>Time</th><th>Size</th></thead><tbody>";
    // The table head is already in sOut, so each return below goes through here to close the
    // markup.
    const auto Close = [&](VLResult r) {
        sOut += u"</tbody></table></div>";
        return r;
    };
    if (sFolder.empty()) return Close(kNoFolder);
    VLStringListW xNames;
    const VLResult r = vl::fs::SimpleDirList(sFolder, sMask, xNames);
    if (VLFailed(r)) return Close(r);
    std::size_t nRow = 0;
    for (const VLStringWCHAR& sName : xNames) {
        if (sName == u"." || sName == u"..") continue;
        const VLStringWCHAR sPath = vl::fs::CombineFSObjSpec(sFolder, sName);
        bool bDirectory = false;
        std::uint64_t nSize = 0, nOnDisk = 0, nTime = 0;
        // A file may vanish between the listing and these calls, for example by a rollover; it
        // then loses its row and the table goes on.
        if (VLFailed(vl::fs::GetFSObjSizeInfo(sPath, bDirectory, nSize, nOnDisk, true)) || bDirectory ||
            VLFailed(vl::fs::GetFSObjectModifyTime(sPath, nTime)))
            continue;
        // The offset is the one in force when the file was written, not today's. In a zone one
        // hour ahead of UTC, a file written in January at 12:00 UTC shows 13:00, in summer as
        // well. The row counter moves for written rows alone, so the stripes alternate despite
        // skipped entries.
        const auto nWrite = static_cast<std::int64_t>(nTime);
        VLStringWCHAR sSize, sRow;
        FormatWString(
            sRow, u"<tr class='d%d'><td><a href=\"%ls%ls\" >%ls</a></td><td>%ls</td><td>%ls</td></tr>",
            static_cast<int>(nRow++ % 2), sLinkPrefix, URLEncoded(sName), Escaped(sName),
            FormatTimeUTC(nWrite + GetLocalTimeOffset(IsDaylightTime(nWrite)), u"%b %d %Y %H:%M:%S"),
            FormatByteSize(sSize, static_cast<std::int64_t>(nSize)));
        sOut += sRow;
    }
    return Close(VLR_SUCCESS);
}

std::uint64_t ShownLogFileMegabytes(std::uint64_t nBytes) {
    // Half a megabyte rounds up: 1572864 bytes give 1 with a remainder of 524288, hence 2. Testing
    // the remainder avoids the overflow that adding half before the division could cause near the
    // 64-bit end.
    return nBytes / kMegabyte + (nBytes % kMegabyte >= kMegabyte / 2 ? 1 : 0);
}

VLResult ApplyLogSettings(const FormValueReader& fnValue, vl::VLLogger& xLogger,
                          vl::qv::engine::QVConfig& xConfig) {
    const std::uint32_t nType = WStringToULong(fnValue(u"logfilerollovertype"), 10);
    const VLStringWCHAR sLimit = fnValue(u"logfileretentionlimit");
    const VLStringWCHAR sCount = fnValue(u"logfileretentioncount");
    const std::uint64_t nMegabytes = sLimit.empty() ? 0 : WStringToUInt64(sLimit);
    // The page offers no rollover by age, and a limit must fit in bytes.
    if (nType == 4 || nMegabytes > std::numeric_limits<std::uint64_t>::max() / kMegabyte)
        return VLR_INVALID_DATA;
    const std::uint64_t nCurrent = xLogger.GetFileSizeMax();
    // With a current limit of 1572864 bytes the page shows 2; a posted 2 keeps 1572864 instead of
    // making it 2097152, while a posted 5 gives 5242880. The product cannot wrap because of the
    // check above.
    const std::uint64_t nLimit = sLimit.empty()                                  ? kDefaultRetentionLimit
                                 : nMegabytes == ShownLogFileMegabytes(nCurrent) ? nCurrent
                                                                                 : nMegabytes * kMegabyte;
    const std::uint32_t nCount = sCount.empty() ? kDefaultRetentionCount : WStringToULong(sCount, 10);

    // From here to UnlockSettings there must be no early return, or the logger's settings would
    // stay locked.
    if (!xLogger.LockSettings()) return VLR_SUCCESS;
    const std::uint32_t nLevel = WStringToULong(fnValue(u"defaultloglevel"), 10);
    xLogger.SetConErrDefaultLevel(nLevel);
    // The configuration takes the level when the log file accepted it and it lies in 1 to 8; the
    // other two outputs get it regardless.
    if (xLogger.SetLogFileDefaultLevel(nLevel) && nLevel >= 1 && nLevel <= 8) {
        CMTALock xLock(&xConfig);
        if (xLock) xConfig.m_nLogLevel = nLevel;
    }
    xLogger.SetDebugPortDefaultLevel(nLevel);

    // Stored rollover values follow a change the logger accepted, so the configuration does not
    // describe a rollover that was refused.
    if (SetRollover(xLogger, nType, nLimit, nCount)) {
        xConfig.SetLogRolloverType(nType);
        xConfig.SetLogRetentionCount(nCount);
        xConfig.SetLogRetentionLimit(nLimit);
    }

    // A browser posts nothing for an unticked box, so an empty value means off.
    const bool bAdvanced = !fnValue(u"Advanced").empty();
    {
        CMTALock xLock(&xConfig);
        if (xLock) xConfig.m_bAdvancedLoggingEnabled = bAdvanced;
    }
    // With the flag off, the stored categories and the logger's category levels are left
    // untouched.
    if (bAdvanced) {
        // Levels are copied here so that the logger calls below run after the configuration lock
        // is released.
        std::vector<std::pair<VLStringWCHAR, std::uint32_t>> xLevels;
        {
            CMTALock xLock(&xConfig);
            // The list is rebuilt from the form; without clearing, a category put back to the
            // default would keep its old entry.
            xConfig.m_xCategories.Clear();
            for (const LogCategoryField& x : kLogCategoryFields) {
                const std::uint32_t nCategoryLevel = WStringToULong(fnValue(x.pszField), 10);
                // The default is stored as no entry at all, which LogManagementPage reads back as
                // the default.
                if (nCategoryLevel == kLogLevelDefault) continue;
                vl::qv::engine::QVLogCategoryConfig xEntry;
                xEntry.SetCategory(x.pszCategory);
                xEntry.SetLevel(nCategoryLevel);
                xConfig.m_xCategories.Add(xEntry);
            }
            const std::uint32_t n = xConfig.m_xCategories.GetCount();
            for (std::uint32_t i = 0; i < n; ++i) {
                vl::qv::engine::QVLogCategoryConfig xEntry;
                if (xConfig.m_xCategories.GetAt(i, xEntry))
                    xLevels.emplace_back(xEntry.GetCategory(), xEntry.GetLevel());
            }
        }
        for (const auto& [sCategory, nCategoryLevel] : xLevels) {
            xLogger.SetLogFileCategoryLevel(sCategory, nCategoryLevel);
            xLogger.SetConErrCategoryLevel(sCategory, nCategoryLevel);
            xLogger.SetDebugPortCategoryLevel(sCategory, nCategoryLevel);
        }
    }
    xLogger.UnlockSettings();
    return VLR_SUCCESS;
}

}  // namespace vl::qv::ui
