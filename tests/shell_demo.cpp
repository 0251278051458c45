// A small program on the application shell: its mainline prints every state
// it sees and ends on stop pending. Run from a terminal it is a console
// program; started with NOTIFY_SOCKET set it reports to that socket as a
// systemd service does.
//
//   shell_demo [--exit-code:N] [--return-at-once]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/ds/vl_ds_adscache.h"
#include "common/ds/vl_ds_names.h"
#include "common/net/vl_net_startup.h"
#include "common/runtime/vl_app_shell.h"

namespace {

void Say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

class DemoShell : public vl::VLAppShell {
public:
    DemoShell() { SetProcessShell(this); }
    ~DemoShell() override { WaitForFinish(); }

    vl::VLResult ThreadFunction(vl::VLThread* /*pThread*/, void* /*pData*/) override {
        std::int32_t nExitCode = 0;
        bool bReturnAtOnce = false;
        for (const auto& arg : m_xArgumentList) {
            const std::string s = vl::WStringToUTF8(arg);
            if (s.rfind("--exit-code:", 0) == 0) nExitCode = std::atoi(s.c_str() + 12);
            if (s == "--return-at-once") bReturnAtOnce = true;
        }
        Say(m_bRunningAsService.load() ? "mainline started (service)\n" : "mainline started (console)\n");
        std::int32_t nLast = -1;
        while (!bReturnAtOnce) {
            const std::int32_t nState = m_nState.load();
            if (nState != nLast) {
                char line[32];
                std::snprintf(line, sizeof line, "state %d\n", nState);
                Say(line);
                nLast = nState;
            }
            if (nState == vl::VL_SHELL_STATE_STOP_PENDING) break;
            m_xShellSemaphore.Wait(1000);
        }
        m_nExitCode.store(nExitCode);
        Say("mainline ended\n");
        return vl::VLR_SUCCESS;
    }
};

DemoShell g_xShell;

}  // namespace

int main(int argc, char** argv) {
    vl::VLProcessEntryHooks xHooks;
    xHooks.pfnStartProcessObjects = &vl::comm::StartNetworking;
    xHooks.pfnInstallADShimCallback = &vl::ds_ad::InstallADShimCallback;
    xHooks.pfnUninstallADShimCallback = &vl::ds_ad::UninstallADShimCallback;
    xHooks.pfnReleaseADsObjectCache = [] { return vl::ds_ad::VLADsObjectCache::ProcessWide().ReleaseAll(); };
    return vl::VLAppShellMain(argc, argv, xHooks);
}
