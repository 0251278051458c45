// The setup wizard and the product updates page.
#include "engine/webui/qv_maintenance_ui.h"

namespace vl::qv::ui {

// Commands 6, 7, 19, 29, 34: none registered yet.
void RegisterSetupCommands(MaintenanceUI& /*xUI*/) {}

}  // namespace vl::qv::ui
