// The registry of event monitors: one record per monitor that has sent the
// engine a heartbeat, whether it may deliver event records, and the control
// document (its filter) the engine returns in every heartbeat reply. Kept in
// "eventmonitors.dat" (records of legacy monitors live in memory only).
//
// Lock order: the proxy context (global state), then the policy cache, then
// the registry. The registry never generates a control while it holds its
// own lock: it collects under the lock, generates without it and stores the
// result under it after checking that the record still wants it.
#pragma once

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "common/core/vl_comparable.h"
#include "common/core/vl_list.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_xml_persistence.h"
#include "common/net/vl_event_component.h"
#include "common/net/vl_heartbeat.h"
#include "common/runtime/vl_log_handle.h"

namespace vl::ds {
class VLDSContext;
}

namespace vl::qv::engine {

class QVGlobalState;

// Command status of a heartbeat reply for a monitor that is not authorized.
inline constexpr VLResult VLR_MONITOR_NOT_AUTHORIZED = 6;

// What makes an event monitor's filter from the policies (the policy cache).
// Defined here so that the registry needs nothing of the policy layer.
class EventMonitorControlSource {
public:
    virtual ~EventMonitorControlSource() = default;
    // Resets xControl and fills it for the monitor watching sMonitoredServer,
    // reading the directory under xContext.
    virtual VLResult GenerateComponentControl(vl::ds::VLDSContext& xContext,
                                              vl::qv::event_monitor::EventComponentControl& xControl,
                                              const VLStringWCHAR& sMonitoredServer) = 0;
};

// One registered monitor; a value guarded by the registry's lock.
class EventMonitor : public CXMLObject, public CComparable<EventMonitor> {
public:
    EventMonitor() = default;
    EventMonitor(const EventMonitor&) = default;
    EventMonitor& operator=(const EventMonitor&) = default;
    ~EventMonitor() override { Clear(); }

    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;
    // Ordinal by GUID (letter case matters).
    std::int32_t Compare(const EventMonitor& other) const override;

    void CopyFrom(const EventMonitor& other) { *this = other; }
    // Texts empty, numbers 0, flags false, default documents.
    void Clear();
    VLStringWCHAR GetVersion() const { return m_sVersion; }
    VLStringWCHAR GetServerName() const { return m_sServerName; }
    VLStringWCHAR GetOSVersion() const { return m_sOSVersion; }
    void SetComponentControl(vl::qv::event_monitor::EventComponentControl& xControl);

    VLStringWCHAR m_sGUID;  // the key in the registry
    VLStringWCHAR m_sVersion;
    VLStringWCHAR m_sServerName;
    VLStringWCHAR m_sHostName;         // address the heartbeat came from
    VLStringWCHAR m_sMonitoredServer;  // the key of the monitor's filter
    std::int64_t m_nLastEvent = 0;     // seconds since 1970 (UTC)
    std::int64_t m_nLastHeartbeat = 0;
    // The monitor's heartbeat interval as the engine learns it (seconds; 0
    // until known): the longest of the last kPeriodGaps regular gaps between
    // its heartbeats (NoteHeartbeat). Saved with the record: an engine that
    // starts again judges the monitor by it at once.
    static constexpr std::size_t kPeriodGaps = 8;
    std::int64_t m_nHeartbeatPeriod = 0;
    std::int64_t HeartbeatPeriod() const { return m_nHeartbeatPeriod; }
    // A heartbeat at nBeat with its status, which the record's status and
    // last heartbeat still hold the previous one's: learns the interval. A
    // monitor posts at once when its state changes, between its regular
    // heartbeats: a gap ending in a changed status says nothing of the
    // interval, and one longer than the missed heartbeats that make a monitor
    // "not reporting" is an outage. A monitor that starts or stops (its change
    // detection begins or ends running) may come back with another interval:
    // its next regular gap is learned afresh.
    void NoteHeartbeat(std::int64_t nBeat, const vl::qv::event_monitor::EventComponentStatus& xStatus);
    // The heartbeats a monitor may miss before it counts as not reporting.
    static constexpr std::int64_t kMissedHeartbeats = 3;
    std::uint64_t m_nServerStatus = 0;
    std::uint32_t m_nOSPlatform = 0;
    VLStringWCHAR m_sOSVersion;
    bool m_bAuthorized = false;
    std::uint32_t m_nEventCount = 0;  // wraps at 2^32
    bool m_bLegacy = false;           // never written to the file
    vl::qv::event_monitor::EventComponentControl m_xComponentControl;
    vl::qv::event_monitor::EventComponentStatus m_xComponentStatus;

private:
    // In memory: the regular gaps learned since the last fresh start, newest
    // last (0: none), and whether the next one starts afresh.
    std::int64_t m_nHeartbeatGaps[kPeriodGaps] = {};
    bool m_bRelearnPeriod = false;
};

// Copies of the records in ascending GUID order.
using EventMonitorMap = std::map<VLStringWCHAR, EventMonitor, vl::qv::event_monitor::WStringOrdinalLess>;

class EventMonitorManager : public CMTACritSecImpl, public CXMLObject {
public:
    // pGlobals (not owned) gives the proxy context and the control source.
    explicit EventMonitorManager(QVGlobalState* pGlobals);
    ~EventMonitorManager() override = default;
    EventMonitorManager(const EventMonitorManager&) = delete;
    EventMonitorManager& operator=(const EventMonitorManager&) = delete;

    // Monitors one address may register; another new one from there takes
    // the place of the address's unauthorized monitor heard from longest ago,
    // or is answered 6 and not recorded (a Warning names the address).
    static constexpr std::size_t kMonitorsPerAddress = 16;

    // Registers or updates the sender: 0 authorized (xControl filled), 6 not
    // authorized, 45 for an invalid heartbeat, else the failure.
    VLResult UpdateFromComponentStatus(VLHeartBeatRequest& xHeartBeat,
                                       vl::qv::event_monitor::EventComponentControl& xControl);
    // "{" + upper-case server name + "}": the key of a legacy monitor.
    static VLStringWCHAR GetMonitorKey(const VLHeartBeatRequest& xHeartBeat);
    // 0, 14 (no record to authorize, or a legacy one), 160 (the monitored
    // server already has an authorized monitor), 173, or the failure of
    // impersonation or control generation (the record then stays as it was).
    VLResult SetAuthorized(const VLStringWCHAR& sKey, bool bAuthorize);
    bool IsAuthorized(const VLStringWCHAR& sKey);
    // Authorized, and its heartbeats come from that address.
    bool IsAuthorizedAt(const VLStringWCHAR& sKey, const VLStringWCHAR& sHostName);
    // The server name the monitor's heartbeats report (empty when unknown).
    VLStringWCHAR GetServerName(const VLStringWCHAR& sKey);
    VLResult SetLastEvent(const VLStringWCHAR& sKey, std::int64_t nTime);
    VLResult IncrementEventCount(const VLStringWCHAR& sKey);
    VLResult CountEventMonitors(std::uint32_t& nAuthorized, std::uint32_t& nTotal);
    VLResult GetEventMonitors(EventMonitorMap& xMonitors);
    // Rebuilds every authorized monitor's control; the first failure is
    // returned at once and nothing is saved. After a failure the monitors
    // keep their controls, and the heartbeats try again, at most once every
    // kControlRetrySeconds (SetControlRetrySeconds), until it succeeds.
    VLResult RegenerateComponentControls(vl::ds::VLDSContext& xContext, EventMonitorControlSource& xSource);
    static constexpr std::int64_t kControlRetrySeconds = 30;
    void SetControlRetrySeconds(std::int64_t nSeconds);
    // For tests: the clock of the heartbeats (seconds since 1970).
    void SetClock(std::function<std::int64_t()> fnClock);

    VLLogHandle& GetLogHandle() { return m_xLog; }
    VLResult SetFilePath(const VLStringWCHAR& sPath);
    VLStringWCHAR GetFilePath();
    VLResult LoadFromFile();
    VLResult SaveToFile();

    // The lock is held from OnBegin to OnEnd of a load or save.
    VLResult OnBegin(std::int32_t mode) override;
    VLResult OnEnd(std::int32_t mode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

private:
    EventMonitor& FindOrAddMonitor(const VLStringWCHAR& sKey);
    void RemoveMonitor(const VLStringWCHAR& sKey);
    // Removes the index entries that name the monitor.
    void DropFromIndex(const VLStringWCHAR& sGUID);
    // The regeneration a failure left undone, when its retry is due.
    void RetryRegeneration();

    QVGlobalState* m_pGlobals;
    VLStringWCHAR m_sFilePath;
    EventMonitorMap m_mapMonitors;
    VLListXML<EventMonitor> m_xPersistList{u"EventMonitors", u"EventMonitor"};
    // MonitoredServer -> GUID of the one authorized monitor watching it.
    std::map<VLStringWCHAR, VLStringWCHAR, vl::qv::event_monitor::WStringOrdinalLess> m_mapAuthorizedServers;
    // Address -> when its refused registrations were last logged (once a minute).
    std::map<VLStringWCHAR, std::int64_t> m_xRefusalLogged;
    // Monitor -> the monitor already watching its server when its heartbeat
    // was last refused for that (logged once per holder).
    std::map<VLStringWCHAR, VLStringWCHAR> m_xServerTakenLogged;
    // The last regeneration failed; when it was last tried.
    bool m_bControlsStale = false;
    std::int64_t m_nControlsTried = 0;
    std::int64_t m_nControlRetrySeconds = kControlRetrySeconds;
    std::function<std::int64_t()> m_fnClock;
    VLLogHandle m_xLog{2, u"Engine Globals"};
};

}  // namespace vl::qv::engine
