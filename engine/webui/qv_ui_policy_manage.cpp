// Policy lists, previews, synchronization, deletion and schedules.
#include "engine/webui/qv_maintenance_ui.h"

namespace vl::qv::ui {

// Commands 15, 16, 17, 20, 22, 35, 36: none registered yet.
void RegisterPolicyManageCommands(MaintenanceUI& /*xUI*/) {}

}  // namespace vl::qv::ui
