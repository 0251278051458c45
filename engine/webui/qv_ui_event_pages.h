// The handlers of the events, runtime configuration and log management pages
// and their form actions (UI commands 21, 23, 24, 25, 33, 37 and 38).
#pragma once

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "engine/webui/qv_ui_session_manager.h"

namespace vl::qv::engine {
class EventProcessor;
}

namespace vl::qv::ui {

// Events.html: every transaction as a row with a check box.
VLResult BuildEventsPageBody(const VLStringWCHAR& sPage, vl::qv::engine::EventProcessor& xProcessor,
                             const VLStringWCHAR& sStringsDatabase, VLStringWCHAR& sBody);
VLResult EventsPage(const VLStringWCHAR& sPage, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
// ManageEvents.Action: aborts the checked transactions.
VLResult ManageEventsAction(const VLStringWCHAR& sPage, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);

// RuntimeConfig.Action: writes a new report.
VLResult RuntimeConfigAction(const VLStringWCHAR& sPage, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
// RuntimeConfig.html: the report files.
VLResult RuntimeConfigPage(const VLStringWCHAR& sPage, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
// RuntimeConfigView.html?f=<name>: one report file in the page.
VLResult RuntimeConfigViewPage(const VLStringWCHAR& sPage, VLStringWCHAR& sResponse,
                               UIMsgHandlerParam& xParam);
// The report file a view may show: a bare name matching the report mask
// that resolves (links followed) inside the folder; VLR_INVALID_NAME else.
VLResult CheckRuntimeConfigFileName(const VLStringWCHAR& sFolder, const VLStringWCHAR& sName);

// LogManagement.html: the logger's settings and the log files.
VLResult LogManagementPage(const VLStringWCHAR& sPage, VLStringWCHAR& sResponse, UIMsgHandlerParam& xParam);
// SaveLogManagement.Action: the posted settings into the running logger and
// qvengine.cfg.
VLResult SaveLogManagementAction(const VLStringWCHAR& sPage, VLStringWCHAR& sResponse,
                                 UIMsgHandlerParam& xParam);

// "The specified file or directory name is invalid."
inline constexpr VLResult VLR_INVALID_NAME = 127;

}  // namespace vl::qv::ui
