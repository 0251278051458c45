/*
 * Keeps the registry of event monitors: heartbeats add and refresh records, authorization ties a
 * monitored server to one monitor, and authorized monitors receive a component control in return.
 * Records by key and authorized GUIDs by server are two maps under one lock. Controls are
 * generated with that lock released, so the code reads what it needs, generates, locks again and
 * checks the record anew before storing. A failed regeneration is flagged, and later heartbeats
 * repeat it. Non-legacy records reach the XML file through a transfer list used between OnBegin()
 * and OnEnd().
 */
#include "engine/core/qv_event_monitors.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <utility>
#include <vector>

#include "common/ds/vl_ds_context.h"
#include "engine/core/qv_global_access.h"

namespace vl::qv::engine {

using vl::qv::event_monitor::EventComponentControl;
using vl::qv::event_monitor::EventComponentStatus;

namespace {

constexpr const char16_t* kLocalHost = u"127.0.0.1";
// Attempts of SetAuthorized when the monitored server changes while the
// control is being generated.
constexpr int kAuthorizeAttempts = 3;

// Returns true if the guard already holds the lock and otherwise tries to take it. This can fail,
// so callers test the result before touching shared state.
bool TakeLock(CMTALock& lock) {
    return lock.IsLocked() || lock.Lock();
}

// The heartbeat checks of the record's own validity rules.
bool IsValidHeartBeat(const VLHeartBeatRequest& x) {
    const std::int32_t nVersion = x.GetVersion();
    if (nVersion < HeartBeatVersionLegacy || nVersion > kMaxHeartBeatVersion) return false;
    if (x.GetOperation() != HeartBeatOperation) return false;
    if (x.GetComponent() < ComponentTypeEngine || x.GetComponent() > kMaxComponentType) return false;
    if (x.GetServerPlatform() < 1 || x.GetServerPlatform() > kMaxServerPlatform) return false;
    if (x.GetServerVersion().empty() || x.GetServer().empty()) return false;
    // Only an engine has to report a port, and either of the two is enough.
    if (x.GetComponent() == ComponentTypeEngine && x.GetHTTPPort() == 0 && x.GetHTTPSPort() == 0)
        return false;
    return true;
}

// Legacy means the old version number, an engine without a host address, or a missing GUID. Such a
// monitor is keyed by server name, not saved, and refused by SetAuthorized().
bool IsLegacyHeartBeat(const VLHeartBeatRequest& x) {
    return x.GetVersion() == HeartBeatVersionLegacy ||
           (x.GetComponent() == ComponentTypeEngine && x.GetHostAddr().empty()) || x.GetGUID().empty();
}

// What a monitor reports at once, between its regular heartbeats, when it
// changes: its replica state and whether each worker runs or fails.
bool SameState(const EventComponentStatus& a, const EventComponentStatus& b) {
    // Only three flags per worker count; other differences in the status are ignored.
    // NoteHeartbeat() uses this to keep heartbeats sent because of a change out of the measured
    // period.
    const auto same = [](const vl::qv::event_monitor::EventSubsystemStatus& x,
                         const vl::qv::event_monitor::EventSubsystemStatus& y) {
        return x.m_bIsRunning == y.m_bIsRunning && x.m_bHasFailed == y.m_bHasFailed &&
               x.m_bHasCriticalFailure == y.m_bHasCriticalFailure;
    };
    return a.GetReplicaState() == b.GetReplicaState() && same(a.GetEM(), b.GetEM()) &&
           same(a.GetEP(), b.GetEP()) && same(a.GetES(), b.GetES());
}

template <class T>
void Update(T& field, const T& value, bool& bChanged) {
    // An equal value leaves the flag alone, so a heartbeat that brings nothing new does not cause
    // the registry file to be written.
    if (field == value) return;
    field = value;
    bChanged = true;
}

}  // namespace

// ---- EventMonitor ----------------------------------------------------------

VLResult EventMonitor::BuildPropertyMap(CXMLPropertyMap& map) {
    using Row = CXMLPropertyMapEntry;
    // The gap history and the relearn flag are not stored. After a load only the period is known,
    // and NoteHeartbeat() seeds the history from it.
    map.push_back(Row::SectionBegin(u"EventMonitor"));
    map.push_back(Row::WString(u"GUID", &m_sGUID));
    map.push_back(Row::WString(u"Version", &m_sVersion, u"Unknown"));
    map.push_back(Row::WString(u"ServerName", &m_sServerName));
    map.push_back(Row::WString(u"HostName", &m_sHostName));
    map.push_back(Row::WString(u"MonitoredServer", &m_sMonitoredServer));
    map.push_back(Row::Time(u"LastEvent", &m_nLastEvent));
    map.push_back(Row::Time(u"LastHeartbeat", &m_nLastHeartbeat));
    map.push_back(Row::UInt64(u"ServerStatus", &m_nServerStatus));
    map.push_back(Row::UInt32(u"OSPlatform", &m_nOSPlatform));
    map.push_back(Row::WString(u"OSVersion", &m_sOSVersion, u"Unknown"));
    map.push_back(Row::Bool(u"Authorized", &m_bAuthorized));
    map.push_back(Row::UInt32(u"EventCount", &m_nEventCount));
    map.push_back(Row::Bool(u"Legacy", &m_bLegacy));
    map.push_back(Row::Object(u"ComponentControl", &m_xComponentControl));
    map.push_back(Row::Object(u"ComponentStatus", &m_xComponentStatus));
    map.push_back(Row::Int64(u"HeartbeatPeriod", &m_nHeartbeatPeriod));
    map.push_back(Row::SectionEnd());
    return VLR_SUCCESS;
}

std::int32_t EventMonitor::Compare(const EventMonitor& other) const {
    return CompareWString(m_sGUID, other.m_sGUID);
}

void EventMonitor::Clear() {
    m_sGUID.clear();
    m_sVersion.clear();
    m_sServerName.clear();
    m_sHostName.clear();
    m_sMonitoredServer.clear();
    m_nLastEvent = 0;
    m_nLastHeartbeat = 0;
    m_nHeartbeatPeriod = 0;
    std::fill(std::begin(m_nHeartbeatGaps), std::end(m_nHeartbeatGaps), 0);
    m_bRelearnPeriod = false;
    m_nServerStatus = 0;
    m_nOSPlatform = 0;
    m_sOSVersion.clear();
    m_bAuthorized = false;
    m_nEventCount = 0;
    m_bLegacy = false;
    m_xComponentControl.Reset();
    m_xComponentStatus.Reset();
}

// Learns how often this monitor reports by taking the largest of the last kPeriodGaps gaps, so one
// early heartbeat does not shorten the period. The previous time and status come from the record,
// so this must run before the caller overwrites them.
void EventMonitor::NoteHeartbeat(std::int64_t nBeat, const EventComponentStatus& xStatus) {
    if (m_nLastHeartbeat <= 0 || nBeat <= m_nLastHeartbeat) return;
    // The rhythm may differ once this worker starts or stops. The old period stays for now and is
    // discarded at the next gap that can be measured.
    if (xStatus.GetEM().m_bIsRunning != m_xComponentStatus.GetEM().m_bIsRunning) {
        m_bRelearnPeriod = true;  // started or stopped
        return;
    }
    // A change is reported at once, between regular heartbeats, so the gap before it says nothing
    // about the period.
    if (!SameState(xStatus, m_xComponentStatus)) return;
    const std::int64_t nGap = nBeat - m_nLastHeartbeat;
    auto& xGaps = m_nHeartbeatGaps;
    // Starts over: the history is emptied and the current gap alone becomes the period. There is
    // no usable period to judge an outage by.
    if (m_bRelearnPeriod || m_nHeartbeatPeriod <= 0) {
        std::fill(std::begin(xGaps), std::end(xGaps), 0);
        m_bRelearnPeriod = false;
    } else if (nGap > kMissedHeartbeats * m_nHeartbeatPeriod) {
        return;  // an outage
    } else if (xGaps[kPeriodGaps - 1] == 0) {
        // The newest slot is zero only while nothing has been measured since the load. Seeding it
        // keeps the stored period in the maximum: with 60 stored and room for several gaps, a
        // first gap of 55 leaves the period at 60.
        xGaps[kPeriodGaps - 1] = m_nHeartbeatPeriod;  // as loaded
    }
    // Moves the oldest gap into the last slot, where the next line overwrites it. Slots not yet
    // used are zero and cannot win the maximum.
    std::rotate(std::begin(xGaps), std::begin(xGaps) + 1, std::end(xGaps));
    xGaps[kPeriodGaps - 1] = nGap;
    m_nHeartbeatPeriod = *std::max_element(std::begin(xGaps), std::end(xGaps));
}

void EventMonitor::SetComponentControl(EventComponentControl& xControl) {
    // A monitor takes a control only when its filter time stamp moved, and the
    // stamp counts seconds: two regenerations within one second (a policy's
    // row saved, then its group associated) would otherwise share one, and a
    // monitor that fetched the first would keep it. Each new control of a
    // record is stamped later than the one before.
    const std::int64_t nPrevious = m_xComponentControl.GetFilterTimeStamp();
    m_xComponentControl.Reset();
    m_xComponentControl.Assign(xControl);
    const std::int64_t nStamp = m_xComponentControl.GetFilterTimeStamp();
    // With 100 stored, a new stamp of 100 or 98 becomes 101. A stamp of 0 stays 0.
    if (nStamp != 0 && nStamp <= nPrevious) m_xComponentControl.SetFilterTimeStamp(nPrevious + 1);
}

// ---- EventMonitorManager ---------------------------------------------------

EventMonitorManager::EventMonitorManager(QVGlobalState* pGlobals) : m_pGlobals(pGlobals) {}

// For example, dc01 gives {DC01}, so the letter case a sender uses does not create a second
// record.
VLStringWCHAR EventMonitorManager::GetMonitorKey(const VLHeartBeatRequest& xHeartBeat) {
    VLStringWCHAR sServer = xHeartBeat.GetServer();
    return u"{" + UpperCaseWString(sServer) + u"}";
}

// An unknown key gets an empty record, which the caller recognizes by its empty GUID. The lock
// must be held as long as the reference is used.
EventMonitor& EventMonitorManager::FindOrAddMonitor(const VLStringWCHAR& sKey) {
    return m_mapMonitors[sKey];
}

void EventMonitorManager::RemoveMonitor(const VLStringWCHAR& sKey) {
    m_mapMonitors.erase(sKey);
}

void EventMonitorManager::DropFromIndex(const VLStringWCHAR& sGUID) {
    // By GUID, not by the record's current MonitoredServer: a heartbeat may
    // have retargeted the monitor since it was indexed, and that server may
    // now belong to another monitor.
    std::erase_if(m_mapAuthorizedServers, [&](const auto& entry) { return entry.second == sGUID; });
}

// Handles one heartbeat: validates it, finds or adds the record, refreshes it and fills in the
// control if the monitor is authorized. An unauthorized monitor on the local machine goes on to a
// second stage, which authorizes it with the lock released.
VLResult EventMonitorManager::UpdateFromComponentStatus(VLHeartBeatRequest& xHeartBeat,
                                                        EventComponentControl& xControl) {
    // Runs before the lock is taken, because a retry generates controls and must not do so under
    // the registry lock.
    RetryRegeneration();
    VLStringWCHAR sKey;
    {
        CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
        if (!TakeLock(lock)) return VLR_SYNC_FAILURE;
        if (!IsValidHeartBeat(xHeartBeat)) return VLR_INVALID_DATA;

        const bool bLegacy = IsLegacyHeartBeat(xHeartBeat);
        sKey = bLegacy ? GetMonitorKey(xHeartBeat) : xHeartBeat.GetGUID();
        if (!bLegacy) {
            // A monitor registered as legacy gives way to its current registration.
            const VLStringWCHAR sLegacyKey = GetMonitorKey(xHeartBeat);
            // The keys are equal when the GUID is itself the server name in braces; removing that
            // record would discard the current registration.
            if (sLegacyKey != sKey) RemoveMonitor(sLegacyKey);
        }

        if (m_mapMonitors.count(sKey) == 0) {
            // Every registration is written to the registry file: one address
            // cannot make it grow without bound.
            const VLStringWCHAR sHost = xHeartBeat.GetHostAddr();
            // Counts authorized and unauthorized records alike. Only an unknown key gets here, so
            // heartbeats of a registered monitor are not subject to the limit.
            const auto nAtAddress = static_cast<std::size_t>(
                std::count_if(m_mapMonitors.begin(), m_mapMonitors.end(),
                              [&](const auto& x) { return x.second.m_sHostName == sHost; }));
            if (nAtAddress >= kMonitorsPerAddress) {
                // The unauthorized monitor of that address heard from longest
                // ago gives way (a reinstalled monitor gets in); with none, the
                // new one is not recorded.
                auto itStale = m_mapMonitors.end();
                for (auto it = m_mapMonitors.begin(); it != m_mapMonitors.end(); ++it) {
                    if (it->second.m_sHostName != sHost || it->second.m_bAuthorized) continue;
                    if (itStale == m_mapMonitors.end() ||
                        it->second.m_nLastHeartbeat < itStale->second.m_nLastHeartbeat)
                        itStale = it;
                }
                // A copy of the key, because RemoveMonitor() destroys the one inside the map.
                const VLStringWCHAR sStale =
                    itStale != m_mapMonitors.end() ? itStale->first : VLStringWCHAR();
                const std::int64_t nNow = static_cast<std::int64_t>(std::time(nullptr));
                std::int64_t& nLogged = m_xRefusalLogged[sHost];
                // Limits the warning to one a minute per address; the refusal or replacement still
                // happens each time.
                if (nNow - nLogged >= 60) {
                    nLogged = nNow;
                    m_xLog.LogWarning(
                        u"GL:  The address %ls has registered %llu event monitors; the event "
                        u"monitor %ls from there %ls.",
                        sHost, static_cast<unsigned long long>(nAtAddress), sKey,
                        sStale.empty() ? VLStringWCHAR(u"is not registered")
                                       : u"takes the place of the unauthorized " + sStale);
                }
                if (sStale.empty()) return VLR_MONITOR_NOT_AUTHORIZED;
                RemoveMonitor(sStale);
            }
        }
        EventMonitor& rec = FindOrAddMonitor(sKey);
        bool bChanged = false;
        // After these assignments the Update() calls below find equal values, so the change flag
        // has to be set here or a new record would not be saved.
        if (rec.m_sGUID.empty()) {
            rec.m_sGUID = sKey;
            rec.m_sHostName = xHeartBeat.GetHostAddr();
            rec.m_nOSPlatform = xHeartBeat.GetServerPlatform();
            rec.m_bLegacy = bLegacy;
            rec.m_sServerName = xHeartBeat.GetServer();
            rec.m_sMonitoredServer = xHeartBeat.GetTargetServer();
            bChanged = true;
        }
        const std::int64_t nBeat = m_fnClock ? m_fnClock() : static_cast<std::int64_t>(std::time(nullptr));
        const EventComponentStatus xStatus(xHeartBeat.GetComponentStatus());
        const std::int64_t nPeriod = rec.m_nHeartbeatPeriod;
        // Must come before the heartbeat time and the status are replaced, since it compares
        // against both.
        rec.NoteHeartbeat(nBeat, xStatus);
        // A changed period is worth a save. A new heartbeat time or component status alone is not,
        // and reaches the file with the next save.
        if (rec.m_nHeartbeatPeriod != nPeriod) bChanged = true;
        rec.m_nLastHeartbeat = nBeat;
        Update(rec.m_bLegacy, bLegacy, bChanged);
        Update(rec.m_sServerName, xHeartBeat.GetServer(), bChanged);
        Update(rec.m_sHostName, xHeartBeat.GetHostAddr(), bChanged);
        Update(rec.m_sMonitoredServer, xHeartBeat.GetTargetServer(), bChanged);
        Update(rec.m_sVersion, xHeartBeat.GetServerVersion(), bChanged);
        Update(rec.m_nServerStatus, xHeartBeat.GetServerStatus(), bChanged);
        Update(rec.m_sOSVersion, xHeartBeat.GetServerOSVersion(), bChanged);
        rec.m_xComponentStatus = xStatus;

        // The lock is held here, and GetFilePath() and OnBegin() take it again, so this relies on
        // a lock that the same thread can enter repeatedly. Legacy records are not in the file and
        // need no write.
        if (bChanged && !rec.m_bLegacy) SaveToFile();

        // The control is handed over under the lock, since a regeneration can replace the stored
        // one once it is released.
        if (rec.m_bAuthorized) {
            xControl.Assign(rec.m_xComponentControl);
            return VLR_SUCCESS;
        }
        // A monitor on the engine's own machine is trusted on sight.
        if (rec.m_sHostName != kLocalHost) return VLR_MONITOR_NOT_AUTHORIZED;
    }

    // Authorizing generates the control, which takes the policy cache's lock:
    // never while the registry lock is held.
    const VLResult r = SetAuthorized(sKey, true);
    // The registry was unlocked in between, so the record is looked up again and no reference from
    // the first scope is used.
    CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
    if (!TakeLock(lock)) return VLR_SYNC_FAILURE;
    if (r == VLR_INVALID_COMPONENT_OP) {
        // Refused at every heartbeat while the other one holds the server:
        // said once (again only when the holder changes).
        auto it = m_mapMonitors.find(sKey);
        auto itServer = it != m_mapMonitors.end() ? m_mapAuthorizedServers.find(it->second.m_sMonitoredServer)
                                                  : m_mapAuthorizedServers.end();
        // Remembers the holder's GUID per refused monitor, so the warning repeats only when
        // another GUID holds the server.
        if (itServer != m_mapAuthorizedServers.end() && m_xServerTakenLogged[sKey] != itServer->second) {
            m_xServerTakenLogged[sKey] = itServer->second;
            const auto itHolder = m_mapMonitors.find(itServer->second);
            const EventMonitor* pHolder = itHolder != m_mapMonitors.end() ? &itHolder->second : nullptr;
            m_xLog.LogWarning(
                u"GL:  The event monitor %ls (%ls at %ls) is refused: the server %ls it watches is "
                u"already watched by the authorized event monitor %ls (%ls at %ls).  Its heartbeats "
                u"are answered 160 until that monitor is no longer authorized.",
                sKey, it->second.m_sServerName, it->second.m_sHostName, itServer->first, itServer->second,
                pHolder != nullptr ? pHolder->m_sServerName : VLStringWCHAR(),
                pHolder != nullptr ? pHolder->m_sHostName : VLStringWCHAR());
        }
    } else {
        // A different outcome ends the series of refusals, so a later one is logged again even
        // with the same holder.
        m_xServerTakenLogged.erase(sKey);
    }
    if (VLFailed(r)) return r;
    auto it = m_mapMonitors.find(sKey);
    // Success above is not enough: another thread may have removed the record or withdrawn the
    // authorization before the lock was retaken.
    if (it == m_mapMonitors.end() || !it->second.m_bAuthorized) return VLR_MONITOR_NOT_AUTHORIZED;
    xControl.Assign(it->second.m_xComponentControl);
    return VLR_SUCCESS;
}

// Withdrawing takes one locked step. Granting checks the record, generates the control unlocked,
// then locks and repeats the checks before storing anything. If the state is already as asked, it
// succeeds without a change or a save.
VLResult EventMonitorManager::SetAuthorized(const VLStringWCHAR& sKey, bool bAuthorize) {
    for (int nAttempt = 0; nAttempt < kAuthorizeAttempts; ++nAttempt) {
        VLStringWCHAR sServer;
        {
            CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
            if (!TakeLock(lock)) return VLR_SYNC_FAILURE;
            auto it = m_mapMonitors.find(sKey);
            // An unknown monitor is already without authorization, so withdrawing it succeeds.
            if (it == m_mapMonitors.end()) return bAuthorize ? VLR_INVALID_PARAMETER : VLR_SUCCESS;
            EventMonitor& rec = it->second;
            if (rec.m_bLegacy) return VLR_INVALID_PARAMETER;
            if (rec.m_bAuthorized == bAuthorize) return VLR_SUCCESS;
            if (!bAuthorize) {
                DropFromIndex(rec.m_sGUID);
                rec.m_bAuthorized = false;
                SaveToFile();
                return VLR_SUCCESS;
            }
            // Checked here to spare a pointless generation, and again afterwards because another
            // monitor may take the server in the meantime.
            if (m_mapAuthorizedServers.contains(rec.m_sMonitoredServer)) return VLR_INVALID_COMPONENT_OP;
            sServer = rec.m_sMonitoredServer;
        }

        vl::ds::VLDSContext xContext;
        if (m_pGlobals != nullptr) m_pGlobals->GetProxyDSContext(xContext);
        EventMonitorControlSource* pSource =
            m_pGlobals != nullptr ? m_pGlobals->GetEventMonitorControlSource() : nullptr;
        if (pSource == nullptr) return VLR_NULL_POINTER;
        VLResult r = xContext.Impersonate();
        if (VLFailed(r)) return r;
        EventComponentControl xControl;
        r = pSource->GenerateComponentControl(xContext, xControl, sServer);
        // Stands before the result check, so the impersonation also ends when generation failed.
        xContext.RevertToSelf();
        if (VLFailed(r)) return r;

        CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
        if (!TakeLock(lock)) return VLR_SYNC_FAILURE;
        auto it = m_mapMonitors.find(sKey);
        if (it == m_mapMonitors.end()) return VLR_INVALID_PARAMETER;
        EventMonitor& rec = it->second;
        if (rec.m_bLegacy) return VLR_INVALID_PARAMETER;
        if (rec.m_bAuthorized) return VLR_SUCCESS;        // another thread was first
        if (rec.m_sMonitoredServer != sServer) continue;  // generated for the wrong server
        if (m_mapAuthorizedServers.contains(sServer)) return VLR_INVALID_COMPONENT_OP;
        // Control, index entry and flag change under one lock, so other threads cannot see an
        // authorized monitor without its control or with its server still free.
        rec.SetComponentControl(xControl);
        m_mapAuthorizedServers[sServer] = rec.m_sGUID;
        rec.m_bAuthorized = true;
        SaveToFile();
        return VLR_SUCCESS;
    }
    // The monitored server changed during every attempt, for example from S1 to S2 while the
    // control for S1 was made. Nothing was stored, so the caller can ask again.
    return VLR_BUSY_NOW;
}

// An unknown key and a lock that cannot be taken both count as not authorized.
bool EventMonitorManager::IsAuthorized(const VLStringWCHAR& sKey) {
    CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
    if (!TakeLock(lock)) return false;
    auto it = m_mapMonitors.find(sKey);
    return it != m_mapMonitors.end() && it->second.m_bAuthorized;
}

bool EventMonitorManager::IsAuthorizedAt(const VLStringWCHAR& sKey, const VLStringWCHAR& sHostName) {
    CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
    if (!TakeLock(lock)) return false;
    auto it = m_mapMonitors.find(sKey);
    return it != m_mapMonitors.end() && it->second.m_bAuthorized && it->second.m_sHostName == sHostName;
}

VLStringWCHAR EventMonitorManager::GetServerName(const VLStringWCHAR& sKey) {
    CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
    if (!TakeLock(lock)) return VLStringWCHAR();
    auto it = m_mapMonitors.find(sKey);
    return it != m_mapMonitors.end() ? it->second.m_sServerName : VLStringWCHAR();
}

// Changes memory only, as does IncrementEventCount(), so events do not cause file writes; the next
// save stores the values.
VLResult EventMonitorManager::SetLastEvent(const VLStringWCHAR& sKey, std::int64_t nTime) {
    CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
    if (!TakeLock(lock)) return VLR_SYNC_FAILURE;
    auto it = m_mapMonitors.find(sKey);
    if (it == m_mapMonitors.end()) return VLR_INVALID_PARAMETER;
    it->second.m_nLastEvent = nTime;
    return VLR_SUCCESS;
}

VLResult EventMonitorManager::IncrementEventCount(const VLStringWCHAR& sKey) {
    CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
    if (!TakeLock(lock)) return VLR_SYNC_FAILURE;
    auto it = m_mapMonitors.find(sKey);
    if (it == m_mapMonitors.end()) return VLR_INVALID_PARAMETER;
    ++it->second.m_nEventCount;
    return VLR_SUCCESS;
}

// Hands out a copy, so the caller can walk it without the lock. If the lock fails, the map is
// empty.
VLResult EventMonitorManager::GetEventMonitors(EventMonitorMap& xMonitors) {
    xMonitors.clear();
    CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
    if (!TakeLock(lock)) return VLR_SYNC_FAILURE;
    xMonitors = m_mapMonitors;
    return VLR_SUCCESS;
}

VLResult EventMonitorManager::CountEventMonitors(std::uint32_t& nAuthorized, std::uint32_t& nTotal) {
    nAuthorized = 0;
    nTotal = 0;
    EventMonitorMap xMonitors;
    const VLResult r = GetEventMonitors(xMonitors);
    for (const auto& [sKey, rec] : xMonitors) {
        ++nTotal;
        if (rec.m_bAuthorized) ++nAuthorized;
    }
    return r;
}

// Replaces the time source for heartbeats only; log and retry intervals keep using the system
// time.
void EventMonitorManager::SetClock(std::function<std::int64_t()> fnClock) {
    CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
    if (TakeLock(lock)) m_fnClock = std::move(fnClock);
}

void EventMonitorManager::SetControlRetrySeconds(std::int64_t nSeconds) {
    CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
    if (TakeLock(lock)) m_nControlRetrySeconds = nSeconds;
}

void EventMonitorManager::RetryRegeneration() {
    {
        CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
        if (!TakeLock(lock) || !m_bControlsStale) return;
        const auto nNow = static_cast<std::int64_t>(std::time(nullptr));
        // With a failed try at 1000 and an interval of 30, a heartbeat at 1029 returns here and
        // one at 1030 goes on.
        if (nNow - m_nControlsTried < m_nControlRetrySeconds) return;
        m_nControlsTried = nNow;  // one heartbeat tries, the others go on
    }
    // Outside the registry lock: the generation takes the policy cache's.
    vl::ds::VLDSContext xContext;
    EventMonitorControlSource* pSource =
        m_pGlobals != nullptr ? m_pGlobals->GetEventMonitorControlSource() : nullptr;
    // The order matters: pSource is set only if the globals exist, so testing it first protects
    // the call on them.
    if (pSource == nullptr || !m_pGlobals->GetProxyDSContext(xContext) || VLFailed(xContext.Impersonate()))
        return;
    RegenerateComponentControls(xContext, *pSource);
    xContext.RevertToSelf();
}

// Works from a list of authorized monitors taken at the start. One authorized later is not in it
// and gets its control from SetAuthorized(). Generation runs unlocked, so heartbeats can continue.
VLResult EventMonitorManager::RegenerateComponentControls(vl::ds::VLDSContext& xContext,
                                                          EventMonitorControlSource& xSource) {
    std::vector<std::pair<VLStringWCHAR, VLStringWCHAR>> vAuthorized;  // key, monitored server
    {
        CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
        if (!TakeLock(lock)) return VLR_SYNC_FAILURE;
        for (const auto& [sKey, rec] : m_mapMonitors) {
            if (rec.m_bAuthorized) vAuthorized.emplace_back(sKey, rec.m_sMonitoredServer);
        }
    }
    EventComponentControl xControl;
    for (const auto& [sKey, sServer] : vAuthorized) {
        const VLResult r = xSource.GenerateComponentControl(xContext, xControl, sServer);
        if (VLFailed(r)) {
            // A control short of what the policies name would leave their
            // objects unwatched: every monitor keeps the one it has.
            CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
            if (!TakeLock(lock)) return r;
            // Logged at the first failure of a series; the flag stays set until a whole pass
            // succeeds.
            if (!m_bControlsStale) {
                m_xLog.LogWarning(
                    u"GL:  The event monitors' controls could not be made, Result = %d.  They keep "
                    u"the ones they have, and the heartbeats try again.",
                    r);
            }
            m_bControlsStale = true;
            m_nControlsTried = static_cast<std::int64_t>(std::time(nullptr));
            return r;
        }
        CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
        if (!TakeLock(lock)) return VLR_SYNC_FAILURE;
        // A record de-authorized or retargeted meanwhile keeps what it has.
        auto it = m_mapMonitors.find(sKey);
        // The control was made for sServer, so a record that now watches another server must not
        // receive it.
        if (it != m_mapMonitors.end() && it->second.m_bAuthorized &&
            it->second.m_sMonitoredServer == sServer) {
            it->second.SetComponentControl(xControl);
        }
    }
    {
        CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
        if (TakeLock(lock) && m_bControlsStale) {
            m_bControlsStale = false;
            m_xLog.LogInformational(u"GL:  The event monitors' controls were made again.");
        }
    }
    // One save covers the whole pass, not one per monitor.
    SaveToFile();
    return VLR_SUCCESS;
}

VLResult EventMonitorManager::SetFilePath(const VLStringWCHAR& sPath) {
    CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
    if (!TakeLock(lock)) return VLR_SYNC_FAILURE;
    m_sFilePath = sPath;
    return VLR_SUCCESS;
}

VLStringWCHAR EventMonitorManager::GetFilePath() {
    CMTALock lock(static_cast<CMultiThreadedAccess*>(this));
    if (!TakeLock(lock)) return VLStringWCHAR();
    return m_sFilePath;
}

VLResult EventMonitorManager::LoadFromFile() {
    return LoadXMLObjectFromFile(GetFilePath(), *this);
}

// Works with the lock held, as in SetAuthorized(), or without it, as in
// RegenerateComponentControls(); the path and the records are read under the lock either way.
VLResult EventMonitorManager::SaveToFile() {
    return SaveXMLObjectToFile(GetFilePath(), *this);
}

// Takes the lock and leaves it held, so the maps and the list cannot change during the transfer.
// After a success OnEnd() must follow, or the registry stays locked for other threads.
VLResult EventMonitorManager::OnBegin(std::int32_t mode) {
    if (!Lock()) return VLR_SYNC_FAILURE;
    if (mode == XMLModeSave) {
        m_xPersistList.Clear();
        for (const auto& [sKey, rec] : m_mapMonitors) {
            if (!rec.m_bLegacy) m_xPersistList.Add(rec);
        }
    }
    return VLR_SUCCESS;
}

// A load replaces both maps. The server index is not stored but rebuilt from the authorized
// records, and records that existed only in memory, legacy ones included, are dropped.
VLResult EventMonitorManager::OnEnd(std::int32_t mode) {
    if (mode == XMLModeLoad) {
        m_mapMonitors.clear();
        m_mapAuthorizedServers.clear();
        const std::uint32_t nCount = m_xPersistList.GetCount();
        EventMonitor rec;
        for (std::uint32_t i = 0; i < nCount; ++i) {
            if (!m_xPersistList.GetAt(i, rec) || rec.m_bLegacy) continue;
            // If GUID A is listed first as authorized for S1 and then for S2, this removes S1 and
            // leaves only S2 indexed.
            DropFromIndex(rec.m_sGUID);  // a later record with the same GUID wins
            m_mapMonitors[rec.m_sGUID].CopyFrom(rec);
            if (rec.m_bAuthorized) m_mapAuthorizedServers[rec.m_sMonitoredServer] = rec.m_sGUID;
        }
    }
    m_xPersistList.Clear();
    Unlock();
    return VLR_SUCCESS;
}

// Binds the transfer list and not the map, so OnBegin() must fill it for a save and OnEnd() must
// unpack it after a load.
VLResult EventMonitorManager::BuildPropertyMap(CXMLPropertyMap& map) {
    using Row = CXMLPropertyMapEntry;
    map.push_back(Row::SectionBegin(u"EventMonitorManager"));
    map.push_back(Row::Object(u"EventMonitors", &m_xPersistList));
    map.push_back(Row::SectionEnd());
    return VLR_SUCCESS;
}

}  // namespace vl::qv::engine
