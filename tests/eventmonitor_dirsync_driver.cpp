// Test driver for the DirSync kill test: runs the monitor thread against the
// test DC (the domain join file from QV_DOMAIN_JOIN_FILE) on a data folder as
// the service would after a start, for a number of iterations, and kills
// itself with SIGKILL when the poll reaches the named point.
//
//   eventmonitor_dirsync_driver <data folder> <server FDN> <proxy UPN> <password>
//                               <point|none> <k: 0 any, else the point's count> <iterations>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "eventmonitor/detect/ev_event_monitor.h"
#include "eventmonitor/store/ev_globals.h"

using namespace vl;
using namespace vl::qv::event_monitor;

int main(int argc, char** argv) {
    if (argc != 8) return 64;
    const std::string sData = argv[1], sPoint = argv[5];
    const std::uint64_t nK = std::strtoull(argv[6], nullptr, 10);
    int nLeft = std::atoi(argv[7]);

    EventGlobals g;
    g.m_xConfig.SetDataPath(UTF8ToWString(sData + "/data"));
    g.m_xConfig.SetLogPath(UTF8ToWString(sData + "/log"));
    VLXMLMessageSignature xSignature;
    xSignature.Set(u"dirsync-test", u"k1", u"k2");
    g.SetSignature(xSignature);
    if (!g.ValidateDataPaths() || !g.LoadChangeNotifyQFromCache()) return 65;
    g.LoadDirSyncState();
    g.m_sServerFDN = UTF8ToWString(argv[2]);
    if (g.GetDSContext().Logon(UTF8ToWString(argv[3]), UTF8ToWString(argv[4]), ds::ds_logon_type_network) !=
        0)
        return 66;

    EventMonitor xMonitor;
    if (!xMonitor.Initialize(&g)) return 67;
    EventMonitorTestHooks xHooks;
    xHooks.fnIsDSRunningOnLocalSystem = [](bool& b) {
        b = false;
        return VLResult{0};
    };
    xHooks.fnPoint = [&](const char* psz, std::uint64_t n) {
        if (sPoint == psz && (nK == 0 || n == nK)) ::kill(::getpid(), SIGKILL);
        if (std::string(psz) == "iteration-end" && --nLeft <= 0) xMonitor.Terminate();
    };
    xMonitor.SetTestHooks(xHooks);
    xMonitor.SetInterval(1);
    if (!xMonitor.Start() || !xMonitor.WaitForFinish(120000)) return 68;
    xMonitor.IsStopped();
    return xMonitor.HasCriticalFailure() ? 69 : 0;
}
