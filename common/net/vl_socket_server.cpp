#include "common/net/vl_socket_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <vector>

#include "common/net/vl_openssl.h"

namespace vl::comm {

namespace {

constexpr int kWaitMs = 2000;
constexpr int kMaxEvents = 64;
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

// The wait set's key of a registration: the handle and the low half of its
// generation, so that an event for a closed handle whose number is already
// registered again is recognised as stale.
std::uint64_t EventKey(int hSocket, std::uint64_t ullGeneration) {
    return (ullGeneration << 32) | static_cast<std::uint32_t>(hSocket);
}
// The kernel's queue of connections not yet accepted: a burst the server's
// caps could take must not be dropped while the accept thread works through
// it (the system bounds it by net.core.somaxconn).
constexpr int kListenBacklog = SOMAXCONN;
// How long a listener out of descriptors is left out of the wait.
constexpr std::chrono::milliseconds kAcceptBackoff{200};
constexpr VLResult kNoServerContext = 2305;

}  // namespace

// ---------------------------------------------------------------------------
// Socket library

VLSocketLibrary::VLSocketLibrary() {
    // A peer that closes while we write must give an error, not end the
    // process (TLS writes go through write(2), which raises SIGPIPE).
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGPIPE, &ign, nullptr);
    }
    // Registering a handle needs no wake-up of the waiting thread: the wait
    // set is the kernel's, and a kept-alive connection parked after each
    // request costs one wake-up (its next request) instead of two.
    m_hWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_hEpoll = epoll_create1(EPOLL_CLOEXEC);
    m_lStartupResult = m_hWake >= 0 && m_hEpoll >= 0 ? 0 : errno;
    if (m_hWake >= 0 && m_hEpoll >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeKey;
        if (epoll_ctl(m_hEpoll, EPOLL_CTL_ADD, m_hWake, &ev) != 0) m_lStartupResult = errno;
    }
}

VLSocketLibrary::~VLSocketLibrary() {
    VLThread thread;
    {
        std::lock_guard<std::mutex> guard(m_xLock);
        m_bStopping = true;
        thread = m_xAcceptThread;
    }
    thread.RequestStop();
    Wake();
    while (!thread.IsReady() && !thread.IsFinished()) thread.WaitForFinish(500);
    {
        std::lock_guard<std::mutex> guard(m_xLock);
        m_registry.clear();
        m_readyNow.clear();
    }
    if (m_hWake >= 0) ::close(m_hWake);
    m_hWake = -1;
    if (m_hEpoll >= 0) ::close(m_hEpoll);
    m_hEpoll = -1;
}

VLSocketLibrary& VLSocketLibrary::Instance() {
    static VLSocketLibrary s_xLibrary;
    return s_xLibrary;
}

void VLSocketLibrary::Wake() {
    if (m_hWake < 0) return;
    std::uint64_t one = 1;
    ssize_t r = ::write(m_hWake, &one, sizeof(one));
    (void)r;  // a full counter already wakes the thread
}

void VLSocketLibrary::Unwatch(int hSocket) {
    epoll_event ev{};
    (void)epoll_ctl(m_hEpoll, EPOLL_CTL_DEL, hSocket, &ev);  // gone already when the handle was closed
}

bool VLSocketLibrary::AddSocket(int hSocket, VLSocketConnectionServer* pListener, bool bReadyNow,
                                bool bOnce) {
    if (pListener == nullptr || hSocket == -1) return false;
    {
        std::lock_guard<std::mutex> guard(m_xLock);
        if (m_bStopping || m_hEpoll < 0 || m_registry.count(hSocket) != 0) return false;
        const std::uint64_t ullGeneration = m_ullNextGeneration++;
        epoll_event ev{};
        ev.events = bOnce ? EPOLLIN | EPOLLONESHOT : EPOLLIN;
        ev.data.u64 = EventKey(hSocket, ullGeneration);
        // A disarmed handle is armed again; one closed since has left the
        // set, and a handle closed while watched leaves it with its last
        // reference only, so either guess may miss.
        const bool bDisarmed = m_disarmed.erase(hSocket) != 0;
        const int first = bDisarmed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        const int second = bDisarmed ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        if (epoll_ctl(m_hEpoll, first, hSocket, &ev) != 0 &&
            (errno != (bDisarmed ? ENOENT : EEXIST) || epoll_ctl(m_hEpoll, second, hSocket, &ev) != 0)) {
            return false;
        }
        m_registry.emplace(hSocket, Entry{pListener, ullGeneration, bOnce});
        if (bReadyNow) m_readyNow.insert(hSocket);
        if (!m_bThreadRunning) {
            // A fresh thread object: the one that ended may still be leaving.
            m_xAcceptThread = VLThread(&VLSocketLibrary::AcceptThread, this);
            m_xAcceptThread.SetName(u"Socket accept thread");
            if (!m_xAcceptThread.Start()) {
                m_registry.erase(hSocket);
                m_readyNow.erase(hSocket);
                Unwatch(hSocket);
                return false;
            }
            m_bThreadRunning = true;
        }
    }
    // Only a handle to serve at once needs the thread out of its wait.
    if (bReadyNow) Wake();
    return true;
}

void VLSocketLibrary::RemoveSocket(int hSocket, VLSocketConnectionServer* pListener) {
    {
        std::lock_guard<std::mutex> guard(m_xLock);
        auto it = m_registry.find(hSocket);
        if (it == m_registry.end() || it->second.pListener != pListener) return;
        // A one-time handle disarmed itself when its event came (or has at
        // most that one event left, which the generation check drops).
        if (it->second.bOnce) {
            m_disarmed.insert(hSocket);
        } else {
            Unwatch(hSocket);
        }
        m_registry.erase(it);
        m_readyNow.erase(hSocket);
        m_deferred.erase(hSocket);
    }
}

void VLSocketLibrary::RemoveListener(VLSocketConnectionServer* pListener) {
    {
        std::lock_guard<std::mutex> guard(m_xLock);
        for (auto it = m_registry.begin(); it != m_registry.end();) {
            if (it->second.pListener == pListener) {
                m_readyNow.erase(it->first);
                m_disarmed.erase(it->first);
                m_deferred.erase(it->first);
                Unwatch(it->first);
                it = m_registry.erase(it);
            } else {
                ++it;
            }
        }
    }
    Wake();
}

void VLSocketLibrary::WaitForDispatch(VLSocketConnectionServer* pListener) {
    std::unique_lock<std::mutex> lock(m_xLock);
    if (std::this_thread::get_id() == m_acceptThreadId) return;
    m_xDispatchDone.wait(lock, [&] { return m_pDispatching != pListener; });
}

std::map<int, VLSocketLibrary::Entry>::iterator VLSocketLibrary::FindCurrent(
    int hSocket, VLSocketConnectionServer* pListener, std::uint64_t ullGeneration) {
    auto it = m_registry.find(hSocket);
    if (it == m_registry.end() || it->second.pListener != pListener ||
        it->second.ullGeneration != ullGeneration) {
        return m_registry.end();
    }
    return it;
}

bool VLSocketLibrary::IsCurrent(int hSocket, VLSocketConnectionServer* pListener,
                                std::uint64_t ullGeneration) {
    std::lock_guard<std::mutex> guard(m_xLock);
    return FindCurrent(hSocket, pListener, ullGeneration) != m_registry.end();
}

void VLSocketLibrary::DeferSocket(int hSocket, VLSocketConnectionServer* pListener,
                                  std::uint64_t ullGeneration, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> guard(m_xLock);
    if (FindCurrent(hSocket, pListener, ullGeneration) == m_registry.end()) return;
    Unwatch(hSocket);
    m_readyNow.erase(hSocket);
    m_deferred[hSocket] = Deferred{ullGeneration, std::chrono::steady_clock::now() + delay};
}

int VLSocketLibrary::RewatchDeferred() {
    const auto tNow = std::chrono::steady_clock::now();
    auto tNext = tNow + std::chrono::milliseconds(kWaitMs);
    for (auto it = m_deferred.begin(); it != m_deferred.end();) {
        if (it->second.tUntil > tNow) {
            tNext = std::min(tNext, it->second.tUntil);
            ++it;
            continue;
        }
        auto reg = m_registry.find(it->first);
        if (reg != m_registry.end() && reg->second.ullGeneration == it->second.ullGeneration) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = EventKey(it->first, it->second.ullGeneration);
            (void)epoll_ctl(m_hEpoll, EPOLL_CTL_ADD, it->first, &ev);
        }
        it = m_deferred.erase(it);
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(tNext - tNow).count());
}

bool VLSocketLibrary::IsAcceptThreadRunning() {
    VLThread thread;
    {
        std::lock_guard<std::mutex> guard(m_xLock);
        if (m_bThreadRunning) return true;
        thread = m_xAcceptThread;
    }
    return thread.IsStarted() || thread.IsRunning();
}

std::size_t VLSocketLibrary::GetRegisteredCount() {
    std::lock_guard<std::mutex> guard(m_xLock);
    return m_registry.size();
}

VLResult VLSocketLibrary::AcceptThread(VLThread* pThread, void* pData) {
    auto* pLibrary = static_cast<VLSocketLibrary*>(pData);
    if (pLibrary == nullptr) return VLR_NULL_POINTER;
    return pLibrary->RunAcceptThread(pThread);
}

VLResult VLSocketLibrary::RunAcceptThread(VLThread* pThread) {
    epoll_event events[kMaxEvents];
    std::vector<Ready> ready;
    for (;;) {
        if (pThread->IsStopRequested()) break;
        // The thread ends on an empty registry, decided under the lock so
        // that a registration never misses a thread.
        bool bReadyNow = false;
        int waitMs = kWaitMs;
        {
            std::lock_guard<std::mutex> guard(m_xLock);
            m_acceptThreadId = std::this_thread::get_id();
            if (m_registry.empty() || m_bStopping) {
                m_bThreadRunning = false;
                m_acceptThreadId = std::thread::id();
                break;
            }
            bReadyNow = !m_readyNow.empty();
            if (!m_deferred.empty()) waitMs = RewatchDeferred();
        }
        int n = ::epoll_wait(m_hEpoll, events, kMaxEvents, bReadyNow ? 0 : waitMs);
        if (pThread->IsStopRequested()) break;
        if (n < 0) n = 0;  // a failed wait is ignored
        // Classify against the registry as it is now, in handle order. An
        // event whose generation is no longer registered is about a closed
        // socket whose number may be in use again, and is dropped.
        ready.clear();
        {
            std::lock_guard<std::mutex> guard(m_xLock);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == kWakeKey) {
                    std::uint64_t count = 0;
                    ssize_t r = ::read(m_hWake, &count, sizeof(count));
                    (void)r;
                    continue;
                }
                const int h = static_cast<int>(static_cast<std::uint32_t>(events[i].data.u64));
                auto it = m_registry.find(h);
                if (it == m_registry.end() || EventKey(h, it->second.ullGeneration) != events[i].data.u64) {
                    continue;
                }
                const bool bMarked = m_readyNow.erase(h) != 0;
                const bool bReadable = bMarked || (events[i].events & (EPOLLIN | EPOLLHUP)) != 0;
                const bool bError = (events[i].events & EPOLLERR) != 0;
                if (bReadable || bError) {
                    ready.push_back(Ready{h, it->second.pListener, it->second.ullGeneration, !bReadable});
                }
            }
            // Handles with bytes read ahead are served without their own event.
            for (int h : m_readyNow) {
                auto it = m_registry.find(h);
                if (it != m_registry.end()) {
                    ready.push_back(Ready{h, it->second.pListener, it->second.ullGeneration, false});
                }
            }
            m_readyNow.clear();
        }
        std::sort(ready.begin(), ready.end(),
                  [](const Ready& a, const Ready& b) { return a.hSocket < b.hSocket; });
        // Readable handles first, then errors.
        for (const Ready& r : ready) {
            if (!r.bError) Dispatch(r);
            if (pThread->IsStopRequested()) break;
        }
        for (const Ready& r : ready) {
            if (pThread->IsStopRequested()) break;
            if (r.bError) Dispatch(r);
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_xLock);
        if (m_acceptThreadId == std::this_thread::get_id()) {
            m_bThreadRunning = false;
            m_acceptThreadId = std::thread::id();
        }
    }
    return VLR_SUCCESS;
}

void VLSocketLibrary::Dispatch(const Ready& r) {
    {
        std::lock_guard<std::mutex> guard(m_xLock);
        if (FindCurrent(r.hSocket, r.pListener, r.ullGeneration) == m_registry.end()) return;
        m_pDispatching = r.pListener;
    }
    if (r.bError) {
        std::int32_t lError = 0;
        socklen_t len = sizeof(lError);
        if (getsockopt(r.hSocket, SOL_SOCKET, SO_ERROR, &lError, &len) != 0) lError = errno;
        r.pListener->OnSocketError(r.hSocket, lError, r.ullGeneration);
    } else {
        r.pListener->Accept(r.hSocket, r.ullGeneration);
    }
    std::lock_guard<std::mutex> guard(m_xLock);
    if (r.bError) {
        // A handle that keeps failing must not keep the thread spinning.
        auto it = FindCurrent(r.hSocket, r.pListener, r.ullGeneration);
        if (it != m_registry.end()) {
            Unwatch(r.hSocket);
            m_registry.erase(it);
        }
        m_disarmed.erase(r.hSocket);
    }
    m_pDispatching = nullptr;
    m_xDispatchDone.notify_all();
}

// ---------------------------------------------------------------------------
// Listening server

VLSocketConnectionServer::VLSocketConnectionServer() = default;

VLSocketConnectionServer::~VLSocketConnectionServer() {
    Stop();
    VLSocketLibrary::Instance().WaitForDispatch(this);
    CMTALock lock(this);
    for (auto& [h, conn] : m_parked) delete conn;
    m_parked.clear();
    m_parkOrder.clear();
}

bool VLSocketConnectionServer::Configure(const std::string& address, std::uint16_t usPort, bool bSecure,
                                         const std::string& certificateFile, AcceptCallback pfnCallback,
                                         void* pCallbackData) {
    CMTALock lock(this);
    if (!lock) return false;
    if (m_bStarted || address.empty() || pfnCallback == nullptr || (bSecure && certificateFile.empty()))
        return false;
    m_address = address;
    m_usPort = usPort;
    m_bSecure = bSecure;
    m_certificateFile = certificateFile;
    m_pfnCallback = pfnCallback;
    m_pCallbackData = pCallbackData;
    m_bConfigured = true;
    return true;
}

bool VLSocketConnectionServer::IsConfigured() {
    CMTALock lock(this);
    return lock && m_bConfigured;
}

bool VLSocketConnectionServer::IsStarted() {
    CMTALock lock(this);
    return lock && m_bStarted && m_hSocket != -1;
}

std::int32_t VLSocketConnectionServer::GetLastError() {
    CMTALock lock(this);
    return m_lLastError;
}

bool VLSocketConnectionServer::IsSecure() {
    CMTALock lock(this);
    return m_bSecure;
}

std::uint16_t VLSocketConnectionServer::GetLocalPort() {
    CMTALock lock(this);
    if (m_hSocket == -1) return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    if (getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

std::size_t VLSocketConnectionServer::GetParkedCount() {
    CMTALock lock(this);
    return m_parked.size();
}

std::size_t VLSocketConnectionServer::GetParkedCount(const std::string& address) {
    CMTALock lock(this);
    std::size_t n = 0;
    for (const auto& [h, conn] : m_parked) n += conn->GetPeerAddress() == address ? 1 : 0;
    return n;
}

bool VLSocketConnectionServer::CloseOldestParked(const std::string& address) {
    CMTALock lock(this);
    int hOldest = -1;
    std::uint64_t ullOldest = 0;
    for (const auto& [h, conn] : m_parked) {
        const std::uint64_t ullOrder = m_parkOrder[h];
        if ((address.empty() || conn->GetPeerAddress() == address) &&
            (hOldest == -1 || ullOrder < ullOldest)) {
            hOldest = h;
            ullOldest = ullOrder;
        }
    }
    if (hOldest == -1) return false;
    VLSocketLibrary::Instance().RemoveSocket(hOldest, this);
    delete m_parked[hOldest];
    m_parked.erase(hOldest);
    m_parkOrder.erase(hOldest);
    return true;
}

bool VLSocketConnectionServer::SetDeferAccept(int lSeconds) {
    CMTALock lock(this);
    m_lDeferAccept = lSeconds;
    return m_hSocket == -1 || ApplyDeferAccept();
}

bool VLSocketConnectionServer::ApplyDeferAccept() {
    if (setsockopt(m_hSocket, IPPROTO_TCP, TCP_DEFER_ACCEPT, &m_lDeferAccept, sizeof(m_lDeferAccept)) == 0)
        return true;
    UpdateLastError();
    return false;
}

void VLSocketConnectionServer::UpdateLastError() {
    m_lLastError = errno;
}

VLResult VLSocketConnectionServer::Start() {
    CMTALock lock(this);
    if (!lock) return VLR_SYNC_FAILURE;
    if (m_bStarted) return VLR_SUCCESS;
    if (!m_bConfigured) return VLR_CONFIG_MISSING;
    VLOpenSSLLibrary& ssl = VLOpenSSLLibrary::Instance();
    if (m_bSecure && !ssl.IsLoaded()) return VLR_OPENSSL_NOT_LOADED;
    VLSocketLibrary& library = VLSocketLibrary::Instance();

    // Non-blocking, so that a connection that vanishes between the wait and
    // the accept cannot block the accept thread.
    m_hSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_hSocket < 0) {
        m_hSocket = -1;
        UpdateLastError();
        return VLR_NETWORK_ERROR;
    }
    linger l{0, 0};
    setsockopt(m_hSocket, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    // A restarted listener (pause and continue) must get its port back while
    // old connections linger in TIME_WAIT.
    int one = 1;
    setsockopt(m_hSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // A listener the kernel would not defer for still serves (the error is
    // its last one).
    if (m_lDeferAccept > 0) (void)ApplyDeferAccept();

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_usPort);
    const int rcResolve = ResolveIPv4Address(m_address, sa.sin_addr);
    if (rcResolve != 0) {
        m_lLastError = rcResolve;
        Stop();
        return VLR_NETWORK_ERROR;
    }
    if (::bind(m_hSocket, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::listen(m_hSocket, kListenBacklog) != 0) {
        UpdateLastError();
        Stop();
        return VLR_NETWORK_ERROR;
    }
    if (m_bSecure) {
        m_pContext = ssl.NewServerContext(m_certificateFile);
        if (m_pContext == nullptr) {
            m_lLastError = static_cast<std::int32_t>(ssl.GetErrorCode());
            Stop();
            return kNoServerContext;
        }
    }
    if (!library.AddSocket(m_hSocket, this)) {
        Stop();
        return VLR_NETWORK_ERROR;
    }
    m_bStarted = true;
    return VLR_SUCCESS;
}

bool VLSocketConnectionServer::Stop() {
    CMTALock lock(this);
    if (!lock) return false;
    if (m_hSocket != -1) {
        VLSocketLibrary::Instance().RemoveListener(this);
        if (m_pContext != nullptr) {
            VLOpenSSLLibrary::Instance().FreeServerContext(m_pContext);
            m_pContext = nullptr;
        }
        CloseSocketHandle(m_hSocket);
        m_bStarted = false;
        for (auto& [h, conn] : m_parked) delete conn;
        m_parked.clear();
        m_parkOrder.clear();
    }
    return !m_bStarted;
}

bool VLSocketConnectionServer::ParkConnection(VLSocket* pConnection) {
    if (pConnection == nullptr || !pConnection->IsOpen()) return false;
    CMTALock lock(this);
    if (!lock || !m_bStarted || m_hSocket == -1) return false;
    const int h = pConnection->GetHandle();
    if (m_parked.count(h) != 0) return false;
    m_parked.emplace(h, pConnection);
    if (!VLSocketLibrary::Instance().AddSocket(h, this, pConnection->HasReceivedData(), true)) {
        m_parked.erase(h);
        return false;
    }
    m_parkOrder[h] = m_ullNextPark++;
    return true;
}

void VLSocketConnectionServer::Accept(int hSocket, std::uint64_t ullGeneration) {
    AcceptCallback pfnCallback = nullptr;
    void* pData = nullptr;
    VLSocket* pConnection = nullptr;
    bool bParked = false;
    {
        CMTALock lock(this);
        if (!lock || !m_bStarted) return;
        if (!VLSocketLibrary::Instance().IsCurrent(hSocket, this, ullGeneration)) return;
        pfnCallback = m_pfnCallback;
        pData = m_pCallbackData;
        if (hSocket == m_hSocket) {
            // The listening socket: accepted under the lock (it does not block)
            // so that a Stop cannot close and reuse the handle meanwhile.
            sockaddr_in peer{};
            socklen_t len = sizeof(peer);
            int h = ::accept4(m_hSocket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (h < 0) {
                // Out of descriptors or memory: the connection stays waiting
                // and the listener readable, so it sits out a while instead
                // of being reported again at once. (Otherwise nothing is
                // there any more, or the peer reset.)
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    m_lLastError = errno;
                    VLSocketLibrary::Instance().DeferSocket(m_hSocket, this, ullGeneration, kAcceptBackoff);
                }
                return;
            }
            VLSSLSession* pSession = nullptr;
            if (m_bSecure) {
                pSession = VLOpenSSLLibrary::Instance().NewServerSession(m_pContext);
                if (pSession == nullptr) {
                    // Never hand a connection on the secure port on in the clear.
                    int hClose = h;
                    CloseSocketHandle(hClose);
                    return;
                }
            }
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
            pConnection = new VLSocket(h, pSession, text);
        } else {
            auto it = m_parked.find(hSocket);
            if (it == m_parked.end()) return;
            pConnection = it->second;
            bParked = true;
            m_parked.erase(it);
            m_parkOrder.erase(hSocket);
            VLSocketLibrary::Instance().RemoveSocket(hSocket, this);
        }
    }
    if (bParked) {
        // A parked connection woke up: data, or the end of the stream.
        std::int32_t lCount = 0;
        bool bWaiting = false;
        if (!pConnection->ProbeParked(lCount, bWaiting) || (!bWaiting && lCount == 0)) {
            delete pConnection;
            return;
        }
        if (bWaiting) {
            // Only part of a TLS record so far: park it again.
            if (!ParkConnection(pConnection)) delete pConnection;
            return;
        }
    }
    pfnCallback(this, pConnection, pData);
}

void VLSocketConnectionServer::OnSocketError(int hSocket, std::int32_t lError, std::uint64_t ullGeneration) {
    CMTALock lock(this);
    if (!lock || !m_bStarted) return;
    // The error of a socket closed meanwhile must not stop the listener or
    // drop the connection that now has its handle number.
    if (!VLSocketLibrary::Instance().IsCurrent(hSocket, this, ullGeneration)) return;
    if (hSocket == m_hSocket) {
        m_lLastError = lError;
        Stop();
        return;
    }
    auto it = m_parked.find(hSocket);
    if (it == m_parked.end()) return;
    VLSocketLibrary::Instance().RemoveSocket(hSocket, this);
    delete it->second;
    m_parked.erase(it);
    m_parkOrder.erase(hSocket);
}

}  // namespace vl::comm
