// QVEvent-AD: the event monitor program. Its one application shell is a
// static object; the process entry runs the shell thread (the monitor's
// mainline) as a systemd service or as a console program.
#include <cstdlib>

#include "common/ds/vl_ds_adscache.h"
#include "common/ds/vl_ds_names.h"
#include "common/net/vl_net_startup.h"
#include "eventmonitor/program/ev_app_shell.h"
#include "eventmonitor/program/ev_worker_adapters.h"

namespace {

vl::qv::event_monitor::EventAppShell g_xShell;

}  // namespace

int main(int argc, char** argv) {
    using namespace vl::qv::event_monitor;
    g_xShell.SetWorkers(MakeEventMonitorWorker(&g_xShell.GetAppData()),
                        MakeEventProcessorWorker(&g_xShell.GetAppData()));
    vl::VLProcessEntryHooks xHooks;
    xHooks.pfnStartProcessObjects = &vl::comm::StartNetworking;
    xHooks.pfnInstallADShimCallback = &vl::ds_ad::InstallADShimCallback;
    xHooks.pfnUninstallADShimCallback = &vl::ds_ad::UninstallADShimCallback;
    xHooks.pfnReleaseADsObjectCache = [] { return vl::ds_ad::VLADsObjectCache::ProcessWide().ReleaseAll(); };
    const int nResult = vl::VLAppShellMain(argc, argv, xHooks);
    // A worker that did not stop in time still runs: the shell's and its
    // workers' destructors must not run under it. Logs are flushed by now.
    if (g_xShell.HasWorkersLeftRunning()) std::_Exit(nResult != 0 ? nResult : 1);
    return nResult;
}
