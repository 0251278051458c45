// Events, log management and runtime configuration pages.
#include "engine/webui/qv_maintenance_ui.h"

namespace vl::qv::ui {

// Commands 21, 23, 24, 25, 33, 37, 38: none registered yet.
void RegisterEventCommands(MaintenanceUI& /*xUI*/) {}

}  // namespace vl::qv::ui
