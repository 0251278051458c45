#include "common/net/vl_network.h"

#include <chrono>
#include <vector>

namespace vl::comm {

namespace {
constexpr int kWatchdogPeriodMs = 1000;
}

VLNetwork::VLNetwork() = default;

VLNetwork::~VLNetwork() {
    {
        std::lock_guard<std::mutex> guard(m_xSleepLock);
        m_bStop = true;
    }
    m_xThread.RequestStop();
    m_xSleep.notify_all();
    {
        CMTALock lock(this);
        for (auto& [conn, deadline] : m_deadlines) conn->Abort();
        m_deadlines.clear();
    }
    if (m_bThreadStarted) {
        while (!m_xThread.IsFinished() && !m_xThread.IsReady()) m_xThread.WaitForFinish(500);
    }
}

VLNetwork& VLNetwork::Instance() {
    static VLNetwork s_xNetwork;
    return s_xNetwork;
}

std::int64_t VLNetwork::NowMs() {
    // Monotonic: a change of the wall clock neither aborts nor spares anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void VLNetwork::Register(IVLCommConnection* pConnection, std::int32_t lTimeoutSeconds) {
    if (pConnection == nullptr || lTimeoutSeconds <= 0) return;
    CMTALock lock(this);
    if (!lock) return;
    m_deadlines[pConnection] = NowMs() + static_cast<std::int64_t>(lTimeoutSeconds) * 1000;
    if (!m_bThreadStarted) {
        m_xThread = VLThread(&VLNetwork::WatchdogThread, this);
        m_xThread.SetName(u"Connection deadline watchdog");
        m_bThreadStarted = m_xThread.Start();
    }
}

void VLNetwork::Unregister(IVLCommConnection* pConnection) {
    if (pConnection == nullptr) return;
    CMTALock lock(this);
    if (!lock) return;
    m_deadlines.erase(pConnection);
    if (std::this_thread::get_id() == m_watchdogId) return;
    LockRef ref{this};
    // The base lock is held once here (CMTALock), so the wait releases it.
    while (m_pAborting == pConnection) m_xAbortDone.wait(ref);
}

bool VLNetwork::IsWatchdogRunning() {
    CMTALock lock(this);
    return m_bThreadStarted && !m_xThread.IsFinished();
}

bool VLNetwork::HasDeadline(IVLCommConnection* pConnection) {
    CMTALock lock(this);
    return m_deadlines.count(pConnection) != 0;
}

std::size_t VLNetwork::GetRegisteredCount() {
    CMTALock lock(this);
    return m_deadlines.size();
}

VLResult VLNetwork::WatchdogThread(VLThread* pThread, void* pData) {
    auto* pNetwork = static_cast<VLNetwork*>(pData);
    if (pNetwork == nullptr) return VLR_NULL_POINTER;
    return pNetwork->RunWatchdog(pThread);
}

VLResult VLNetwork::RunWatchdog(VLThread* pThread) {
    {
        CMTALock lock(this);
        m_watchdogId = std::this_thread::get_id();
    }
    std::vector<IVLCommConnection*> expired;
    for (;;) {
        {
            std::unique_lock<std::mutex> sleep(m_xSleepLock);
            m_xSleep.wait_for(sleep, std::chrono::milliseconds(kWatchdogPeriodMs), [&] { return m_bStop; });
        }
        if (pThread->IsStopRequested()) break;
        expired.clear();
        {
            CMTALock lock(this);
            for (const auto& [conn, deadline] : m_deadlines) {
                if (deadline < NowMs()) expired.push_back(conn);
            }
        }
        if (pThread->IsStopRequested()) break;
        for (IVLCommConnection* conn : expired) {
            {
                // Only a connection still registered is aborted, and it stays
                // alive: its Unregister waits until the abort has returned.
                CMTALock lock(this);
                auto it = m_deadlines.find(conn);
                if (it == m_deadlines.end() || it->second >= NowMs()) continue;
                m_pAborting = conn;
            }
            conn->Abort();
            {
                CMTALock lock(this);
                m_deadlines.erase(conn);
                m_pAborting = nullptr;
            }
            m_xAbortDone.notify_all();
            if (pThread->IsStopRequested()) return VLR_SUCCESS;
        }
    }
    return VLR_SUCCESS;
}

}  // namespace vl::comm
