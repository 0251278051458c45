// Log-on and log-off: the log-on and error pages and their actions.
#include "engine/webui/qv_maintenance_ui.h"

namespace vl::qv::ui {

// Commands 1, 2, 27, 32: none registered yet.
void RegisterLogonCommands(MaintenanceUI& /*xUI*/) {}

}  // namespace vl::qv::ui
