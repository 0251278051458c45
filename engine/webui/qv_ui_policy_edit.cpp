// The policy editor and its helper pages.
#include "engine/webui/qv_maintenance_ui.h"

namespace vl::qv::ui {

// Commands 9, 12, 13, 26, 31: none registered yet.
void RegisterPolicyEditCommands(MaintenanceUI& /*xUI*/) {}

}  // namespace vl::qv::ui
