// QVEngine-AD: the engine program. Its one application shell is a static
// object; the process entry runs the shell thread (the engine mainline) as a
// systemd service or as a console program.
#include "common/ds/vl_ds_adscache.h"
#include "common/ds/vl_ds_names.h"
#include "common/net/vl_net_startup.h"
#include "engine/policy/qv_scheduler_commands.h"
#include "engine/program/qv_app_shell.h"
#include "engine/webui/qv_httpx_subsystem.h"
#include "engine/webui/qv_ui_event_list.h"
#include "engine/webui/qv_task_mgr.h"

namespace {

vl::qv::engine::QVAppShell g_xShell;
// The web server hands task requests and bucket fetches to this manager.
vl::qv::engine::QVTaskMgr* g_pTaskMgr = nullptr;

}  // namespace

int main(int argc, char** argv) {
    g_xShell.SetSubsystemFactories(
        [] {
            auto pTaskMgr = vl::qv::engine::MakeTaskMgrSubsystem();
            g_pTaskMgr = &pTaskMgr->Manager();
            return std::unique_ptr<vl::qv::engine::QVShellSubsystem>(std::move(pTaskMgr));
        },
        [] {
            auto pServer = vl::qv::engine::MakeHTTPxSubsystem();
            static_cast<vl::qv::engine::QVHTTPxSubsystem&>(*pServer).Server().SetTaskMgr(g_pTaskMgr);
            return pServer;
        });
    // Scheduled backfill tasks write their reports through the web
    // interface's request builder.
    vl::qv::engine::sched_cmd::SetBackfillRequestBuilder(&vl::qv::ui::BuildScheduledBackfillRequest);
    vl::VLProcessEntryHooks xHooks;
    xHooks.pfnStartProcessObjects = &vl::comm::StartNetworking;
    xHooks.pfnInstallADShimCallback = &vl::ds_ad::InstallADShimCallback;
    xHooks.pfnUninstallADShimCallback = &vl::ds_ad::UninstallADShimCallback;
    xHooks.pfnReleaseADsObjectCache = [] { return vl::ds_ad::VLADsObjectCache::ProcessWide().ReleaseAll(); };
    return vl::VLAppShellMain(argc, argv, xHooks);
}
