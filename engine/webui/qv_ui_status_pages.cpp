// Server status and processing control.
#include "engine/webui/qv_maintenance_ui.h"

namespace vl::qv::ui {

// Commands 8, 10, 30: none registered yet.
void RegisterStatusCommands(MaintenanceUI& /*xUI*/) {}

}  // namespace vl::qv::ui
