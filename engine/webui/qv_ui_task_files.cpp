// File-system commands of the task manager: the folders and files of a
// folder, the file types below it, and the removal of a report folder tree.
#include <filesystem>
#include <map>

#include "common/core/vl_xml.h"
#include "common/fs/vl_fs_dirlist.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "engine/webui/qv_ui_task_commands.h"
#include "engine/webui/qv_ui_task_reports.h"

namespace vl::qv::ui {

namespace {

struct FileTypeTotals {
    VLStringWCHAR m_sExtension;
    std::uint64_t m_nSize = 0;
    std::uint64_t m_nCount = 0;
};

// Caller data of the listings.
struct FileListContext {
    VLTaskItem m_xTask;
    std::int32_t m_nCommand = 0;
    // Filled only by the file type summary. Being a map, it yields the totals in order of
    // extension.
    std::map<VLStringWCHAR, FileTypeTotals> m_xExtensions;
    const vl::fs::VLFSContext& m_xFSContext = vl::fs::DefaultFSContext();
};

VLStringWCHAR UInt64Text(std::uint64_t n) {
    return UTF8ToWString(std::to_string(n));
}

// Called for each entry of a listing. Command 100008 turns folders into items, 100012 turns files
// into items, and any other command adds files to the totals per extension. The item is built
// before the task's lock is taken, so reading file times does not hold the lock.
VLResult FileListEntryCallback(const vl::fs::VLFSContext& /*xFSContext*/, vl::fs::VLDirListEntry& xEntry,
                               std::uintptr_t nCallbackData, void* /*pCallbackList*/) {
    auto* pList = reinterpret_cast<FileListContext*>(nCallbackData);
    if (pList == nullptr) return VLR_NULL_POINTER;
    VLTaskItem& xTask = pList->m_xTask;
    if (!xTask.IsTaskValid()) return VLR_INVALID_TASK_ITEM;
    VLStringWCHAR sItem;
    if (pList->m_nCommand == 100008 && xEntry.m_bIsDirectory) {
        sItem = PutXMLElementString(xEntry.m_sName, u"Directory", true);
    } else if (pList->m_nCommand == 100012 && !xEntry.m_bIsDirectory) {
        sItem = u"<File>" + PutXMLElementString(xEntry.m_sName, u"Name", true) +
                PutXMLElementString(UInt64Text(xEntry.m_nSize), u"Size", true);
        std::uint64_t nCreation = 0, nAccess = 0, nWrite = 0;
        const VLStringWCHAR sPath = vl::fs::CombineFSObjSpec(xEntry.m_sDirSpec, xEntry.m_sName);
        // The write time comes first and the creation time last. All three have the same type, so
        // swapped arguments would still compile. A file whose times cannot be read is still
        // listed, with name and size only.
        if (vl::fs::GetFSObjectTimeInfo(nWrite, nAccess, pList->m_xFSContext, sPath, nCreation) == 0) {
            sItem += PutXMLElementString(UInt64Text(nCreation), u"CreationTime", true) +
                     PutXMLElementString(UInt64Text(nAccess), u"LastAccessTime", true) +
                     PutXMLElementString(UInt64Text(nWrite), u"LastModifiedTime", true);
        }
        sItem += u"</File>";
    } else if (!xEntry.m_bIsDirectory && pList->m_nCommand != 100008 && pList->m_nCommand != 100012) {
        VLStringWCHAR sExtension = LowerCasedWString(vl::fs::GetFSObjExtension(xEntry.m_sName));
        if (sExtension.empty()) sExtension = u"No Extension";
        // The first file of an extension creates a zeroed entry. Lower-casing makes A.TXT with 10
        // bytes and b.txt with 20 share one entry, with size 30 and count 2.
        FileTypeTotals& x = pList->m_xExtensions[sExtension];
        x.m_sExtension = sExtension;
        ++x.m_nCount;
        x.m_nSize += xEntry.m_nSize;
    }
    // Done for every entry, even without an item: a summary delivers nothing during the walk, and
    // this is where it notices a stop request.
    if (!xTask.LockWait()) return VLR_SYNC_FAILURE;
    const VLResult r = xTask.CheckInterrupt();
    if (r == 0 && !sItem.empty()) xTask.AddResultDataItem(WStringToUTF8(sItem));
    xTask.Unlock();
    return r;
}

VLResult ListFolder(const VLStringWCHAR& sRequest, TaskMgrCmdHandlerParam& xParam, std::uint32_t nOptions,
                    std::uint32_t nMaxDepth) {
    VLStringWCHAR sRoot;
    if (GetXMLElement(sRequest, u"Root", sRoot) != 0 || sRoot.empty()) return VLR_INVALID_DATA;
    FileListContext xList;
    xList.m_xTask = xParam.m_xTask;
    xList.m_nCommand = xParam.m_nCommand;
    // The callback gets the address of the local xList as an integer, so the listing has to be
    // finished with it when this call returns.
    VLResult r = vl::fs::DirListAsync(nOptions, xList.m_xFSContext, sRoot, u"", true, nMaxDepth,
                                      &FileListEntryCallback, reinterpret_cast<std::uintptr_t>(&xList));
    // Only the summary continues, and only after a complete walk; a failed or stopped one delivers
    // no totals.
    if (r != 0 || xList.m_nCommand == 100008 || xList.m_nCommand == 100012) return r;
    for (const auto& [sKey, x] : xList.m_xExtensions) {
        if (!xList.m_xTask.LockWait()) return VLR_SYNC_FAILURE;
        xList.m_xTask.AddResultDataItem(
            WStringToUTF8(u"<FileType>" + PutXMLElementString(sKey, u"Ext", true) +
                          PutXMLElementString(UInt64Text(x.m_nSize), u"Size", true) +
                          PutXMLElementString(UInt64Text(x.m_nCount), u"Count", true) + u"</FileType>"));
        xList.m_xTask.Unlock();
    }
    return r;
}

// Delivers nothing; it exists so that a pause or stop request reaches the removal between entries.
VLResult RemoveDirEntryCallback(const vl::fs::VLFSContext& /*xFSContext*/,
                                const vl::fs::VLRemoveDirAsyncEntry& /*xEntry*/, void* pData) {
    auto* pTask = static_cast<VLTaskItem*>(pData);
    if (pTask == nullptr) return VLR_NULL_POINTER;
    if (!pTask->IsTaskValid()) return VLR_INVALID_TASK_ITEM;
    if (!pTask->LockWait()) return VLR_SYNC_FAILURE;
    const VLResult r = pTask->CheckInterrupt();
    pTask->Unlock();
    return r;
}

}  // namespace

VLResult TaskCmdListDirectories(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                                TaskMgrCmdHandlerParam& xParam) {
    return ListFolder(sRequest, xParam, vl::fs::dirlist_dirs | vl::fs::dirlist_include_reparse, 0);
}

VLResult TaskCmdListFiles(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                          TaskMgrCmdHandlerParam& xParam) {
    return ListFolder(sRequest, xParam, vl::fs::dirlist_files | vl::fs::dirlist_include_reparse, 0);
}

VLResult TaskCmdSummarizeFileTypes(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                                   TaskMgrCmdHandlerParam& xParam) {
    // Commands 100013 and 109001 both arrive here. Neither is 100008 or 100012, so the callback
    // counts their files instead of listing them, at any depth below Root.
    return ListFolder(sRequest, xParam, vl::fs::dirlist_files | vl::fs::dirlist_include_reparse,
                      vl::fs::kDirListUnlimitedDepth);
}

VLResult TaskCmdRemoveDirectory(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                                TaskMgrCmdHandlerParam& xParam) {
    VLStringWCHAR sPath;
    if (GetXMLElement(sRequest, u"Path", sPath) != 0 || sPath.empty()) return VLR_INVALID_DATA;
    bool bRecursive = false;
    // A missing or unreadable flag means no recursion, so a whole tree is removed only on explicit
    // request.
    if (GetXMLElementBool(sRequest, u"Recursive", bRecursive) != 0) bRecursive = false;
    // The engine removes as its own (root) process: only report trees are
    // its to remove, whoever asks.
    if (xParam.m_pGlobals == nullptr || !IsBelowReportFolder(*xParam.m_pGlobals, sPath)) {
        xParam.m_xLog.LogWarning(u"UI: Refused to remove \"%ls\": not below a report folder.", sPath);
        return VLR_NOT_SUPPORTED;
    }
    // RemoveDirEntryCallback casts the last argument back to a VLTaskItem pointer. It travels as
    // void, so the compiler would not notice another type being passed.
    return vl::fs::RemoveDirAsync(vl::fs::DefaultFSContext(), sPath, bRecursive, 3, true,
                                  &RemoveDirEntryCallback, &xParam.m_xTask);
}

}  // namespace vl::qv::ui
