// The policy pages of this area: the group tree walk, the object picker, the
// policy editor with its save action, and the attribute help.
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_policy_edit_page.h"
#include "engine/webui/qv_ui_policy_tree.h"

namespace vl::qv::ui {

void RegisterPolicyEditCommands(MaintenanceUI& xUI) {
    xUI.RegisterHandler(kCmdObjectSelectPage, ObjectSelectPage);
    xUI.RegisterHandler(kCmdTreeWalkPage, TreeWalkPage);
    xUI.RegisterHandler(kCmdPolicyEditPage, PolicyEditPage);
    xUI.RegisterHandler(kCmdAttributeHelpPage, AttributeHelpPage);
    xUI.RegisterHandler(kCmdSavePolicyAction, Action_SavePolicy);
}

}  // namespace vl::qv::ui
