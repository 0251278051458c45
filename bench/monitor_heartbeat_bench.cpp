// The engine's side of one event monitor's heartbeat: the registry's
// UpdateFromComponentStatus for an authorized monitor whose status did not
// change (the common case, a heartbeat a minute per monitor), its control
// copied out for the reply. The registry is loaded from a file holding that
// monitor, as after a restart. The floor in the same run is IsAuthorized, one
// look-up under the registry's lock. Prints both and their ratio; run two
// builds' copies interleaved to compare them.
//
//   build/rel/bench/monitor_heartbeat_bench [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/net/vl_event_component.h"
#include "common/net/vl_heartbeat.h"
#include "engine/core/qv_event_monitors.h"

namespace {

namespace fs = std::filesystem;
using vl::VLStringWCHAR;

constexpr const char16_t* kGUID = u"{1A63B8AE-76A8-4210-8BE9-ED52C8AC4563}";

const char* const kRegistry = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<EventMonitorManager><EventMonitors><EventMonitor>
<GUID>{1A63B8AE-76A8-4210-8BE9-ED52C8AC4563}</GUID><Version>5.0</Version><ServerName>dc-1</ServerName>
<HostName>127.0.0.1</HostName><MonitoredServer>DC=qvtest,DC=lan</MonitoredServer><LastEvent>0</LastEvent>
<LastHeartbeat>0</LastHeartbeat><ServerStatus>0</ServerStatus><OSPlatform>2</OSPlatform>
<OSVersion>Debian 12</OSVersion><Authorized>1</Authorized><EventCount>0</EventCount><Legacy>0</Legacy>
<ComponentControl><Common><Version>1</Version><ComponentType>2</ComponentType><TS>0</TS><Credentials/><Logger/>
</Common><ComponentSpecific><Version>1</Version><TS>1797461749</TS><EventMonitorFilter><Version>1</Version>
<ObjectIncludeList><ListItem>2,{00000000-0000-0000-0000-000000000000}</ListItem>
<ListItem>2,{EC72CD2C-B051-48B7-93F7-F04935013EE9}</ListItem></ObjectIncludeList><ObjectExcludeList/>
<UnspecifiedChangeMonitoring><ClassList/><AttributeList><ListItem>department</ListItem></AttributeList>
</UnspecifiedChangeMonitoring></EventMonitorFilter></ComponentSpecific></ComponentControl>
</EventMonitor></EventMonitors></EventMonitorManager>
)";

struct Registry {
    fs::path dir;
    vl::qv::engine::EventMonitorManager x{nullptr};
    Registry() {
        char sTemplate[] = "/tmp/qv_hb_bench_XXXXXX";
        dir = mkdtemp(sTemplate);
        std::ofstream(dir / "eventmonitors.dat") << kRegistry;
        x.SetFilePath(vl::UTF8ToWString((dir / "eventmonitors.dat").string()));
        if (x.LoadFromFile() != 0 || !x.IsAuthorized(kGUID)) std::fprintf(stderr, "registry not loaded\n");
    }
    ~Registry() { fs::remove_all(dir); }
};

vl::VLHeartBeatRequest Heartbeat() {
    vl::VLHeartBeatRequest x;
    x.SetVersion(vl::HeartBeatVersionCurrent);
    x.SetComponent(vl::ComponentTypeEventMonitor);
    x.SetServerPlatform(2);
    x.SetServer(u"dc-1");
    x.SetServerVersion(u"5.0");
    x.SetServerOSVersion(u"Debian 12");
    x.SetHostAddr(u"127.0.0.1");
    x.SetTargetServer(u"DC=qvtest,DC=lan");
    x.SetGUID(kGUID);
    return x;
}

template <class F>
double NanosPer(std::size_t nRounds, F&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < nRounds; ++i) fn();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           static_cast<double>(nRounds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t nRounds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    Registry xRegistry;
    vl::qv::engine::EventMonitorManager& x = xRegistry.x;
    vl::VLHeartBeatRequest xBeat = Heartbeat();
    vl::qv::event_monitor::EventComponentControl xControl;
    if (x.UpdateFromComponentStatus(xBeat, xControl) != 0) {
        std::fprintf(stderr, "the monitor is not authorized\n");
        return 1;
    }
    // The best of five interleaved tries of each.
    double nBeat = 1e300, nFloor = 1e300;
    bool bAuthorized = true;
    for (int i = 0; i < 5; ++i) {
        nBeat = std::min(nBeat, NanosPer(nRounds, [&] { x.UpdateFromComponentStatus(xBeat, xControl); }));
        nFloor =
            std::min(nFloor, NanosPer(nRounds, [&] { bAuthorized = x.IsAuthorized(kGUID) && bAuthorized; }));
    }
    std::printf(
        "a heartbeat of an authorized monitor: %8.0f ns  floor (IsAuthorized) %5.0f ns  ratio %.1f%s\n",
        nBeat, nFloor, nBeat / nFloor, bAuthorized ? "" : "  (not authorized!)");
    return 0;
}
