// The handlers of the engine task manager's commands. Each runs on its task's
// worker thread as the identity of its access level, reads its inputs from the
// task's request and delivers its output as items of the task's result list.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_object_info.h"
#include "engine/webui/qv_task_mgr.h"

namespace vl::qv::ui {

using TaskCmdHandler = VLResult(const VLStringWCHAR& sRequest, VLStringWCHAR& sResponse,
                                TaskMgrCmdHandlerParam& xParam);

TaskCmdHandler TaskCmdSearchObjects;       // 106004
TaskCmdHandler TaskCmdResolveObjects;      // 106005
TaskCmdHandler TaskCmdListUsers;           // 35
TaskCmdHandler TaskCmdListGroups;          // 45
TaskCmdHandler TaskCmdListContainers;      // 46
TaskCmdHandler TaskCmdGetObject;           // 106002
TaskCmdHandler TaskCmdListDirectories;     // 100008
TaskCmdHandler TaskCmdRemoveDirectory;     // 100011
TaskCmdHandler TaskCmdListFiles;           // 100012
TaskCmdHandler TaskCmdSummarizeFileTypes;  // 100013, 109001
TaskCmdHandler TaskCmdEffectiveRights;     // 100014
TaskCmdHandler TaskCmdEventList;           // 102007
TaskCmdHandler TaskCmdReadReportFile;      // 103009
TaskCmdHandler TaskCmdNoOperation;         // 102011
TaskCmdHandler TaskCmdListServers;         // 100004
TaskCmdHandler TaskCmdListVolumes;         // 100005

// One OBJECT item: the layout of the directory searches, or that of command
// 106002. A failed parent look-up of a domain is the answer; the item is built.
VLResult MakeObjectItem(const vl::ds::VLDSObjectInfo& xInfo, vl::ds::VLDSContext& xContext,
                        bool bSearchLayout, VLStringWCHAR& sItem);

// Appends one item to the task's result list under the task's lock.
VLResult AppendTaskItem(VLTaskItem& xTask, const VLStringWCHAR& sItem);

}  // namespace vl::qv::ui
