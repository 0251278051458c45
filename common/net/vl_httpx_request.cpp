#include "common/net/vl_httpx_request.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <new>
#include <utility>

#include "common/core/vl_url.h"
#include "common/fs/vl_fs_lock.h"
#include "common/fs/vl_os_token.h"
#include "common/net/vl_httpx_server.h"
#include "common/net/vl_openssl.h"

namespace vl {

namespace {

VLStringWCHAR Wide(const std::string& latin1) {
    return Latin1ToWString(latin1);
}

// How long a request thread whose connection is done waits for another one
// before it ends.
constexpr std::chrono::seconds kIdleRequestThreadWait{15};

// The wait set's key of the hand-over signal; a parked connection's key is
// its park number, which starts at 1 and never repeats.
constexpr std::uint64_t kHandoffKey = 0;
constexpr std::uint64_t kTimerKey = ~std::uint64_t{0};

// A request body is read and counted against the unauthenticated budget in
// pieces of this size.
constexpr std::int64_t kBodyPiece = 65536;
// How often a body waiting for others to give way looks whether one of them
// has stalled since.
constexpr std::chrono::milliseconds kBodyStallCheck{250};

// What parsing a form body of that many fields and bytes may take: each
// field a name and value pair in the list and in the map (with its node),
// and each byte at most one wide character in each.
std::int64_t FormParseCost(std::size_t nFields, std::size_t nBytes) {
    constexpr std::size_t kPair = sizeof(std::pair<VLStringWCHAR, VLStringWCHAR>);
    constexpr std::size_t kNode = kPair + 4 * sizeof(void*);
    return static_cast<std::int64_t>(nFields * (kPair + kNode) + nBytes * 2 * sizeof(char16_t) * 2);
}

bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

}  // namespace

VLHTTPxRequestContext::VLHTTPxRequestContext(VLHTTPxServer* pServer,
                                             vl::comm::VLSocketConnectionServer* pListener,
                                             vl::comm::VLSocket* pTransport, std::int32_t lTimeoutSeconds)
    : m_pServer(pServer),
      m_pListener(pListener),
      m_pTransport(pTransport),
      m_pConnection(std::make_unique<vl::http::VLHttpConnection>(pTransport, lTimeoutSeconds)) {}

VLHTTPxRequestContext::~VLHTTPxRequestContext() {
    m_pConnection.reset();
    if (m_pTransport != nullptr) {
        if (m_pTransport->IsOpen()) m_pTransport->Disconnect();
        delete m_pTransport;
        m_pTransport = nullptr;
    }
}

// --- Pure pipeline steps -------------------------------------------------------------

std::string StripAbsoluteFormTarget(const std::string& target) {
    // Absolute form: scheme "://" authority [path]. An origin-form target
    // starts with "/", and a colon later in it (a query value such as
    // t=12:30) must not rewrite it.
    if (target.empty() || target[0] == '/') return target;
    const std::size_t sep = target.find("://");
    if (sep == std::string::npos || sep == 0) return target;
    const char first = target[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return target;
    for (std::size_t i = 0; i < sep; ++i) {
        if (!IsSchemeChar(target[i])) return target;
    }
    const std::size_t slash = target.find('/', sep + 3);
    return slash == std::string::npos ? std::string("/") : target.substr(slash);
}

bool ParseFormValues(const std::string& text, VLFormValueList& values) {
    values.clear();
    if (text.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t amp = text.find('&', start);
        const std::string piece =
            text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const std::size_t eq = piece.find('=');
        if (eq != std::string::npos) {
            std::string name, value;
            if (!URLDecodeFormValue(piece.substr(0, eq), name) ||
                !URLDecodeFormValue(piece.substr(eq + 1), value)) {
                values.clear();
                return false;
            }
            if (!name.empty()) values.emplace_back(UTF8ToWString(name), UTF8ToWString(value));
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return true;
}

bool ParseFormValues(const std::string& text, VLFormValueMap& values) {
    values.clear();
    VLFormValueList list;
    if (!ParseFormValues(text, list)) return false;
    for (auto& [name, value] : list) values[name] = std::move(value);
    return true;
}

bool DecodeRequestPath(const std::string& target, VLStringWCHAR& path) {
    path.clear();
    std::string utf8;
    if (!URLDecodeLatin1ToUTF8(target, utf8)) return false;
    path = UTF8ToWString(utf8);
    return true;
}

bool IsSafeRequestPath(const VLStringWCHAR& path) {
    if (path.find(u'\0') != VLStringWCHAR::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = path.find_first_of(u"/\\", start);
        const std::size_t len = (sep == VLStringWCHAR::npos ? path.size() : sep) - start;
        if (len == 2 && path.compare(start, 2, u"..") == 0) return false;
        if (sep == VLStringWCHAR::npos) break;
        start = sep + 1;
    }
    return true;
}

bool ResolveWebRootPath(const std::string& root, const VLStringWCHAR& path, std::string& file) {
    namespace fs = std::filesystem;
    file.clear();
    if (root.empty() || !IsSafeRequestPath(path)) return false;
    std::string relative = WStringToUTF8(path);
    for (char& c : relative) {
        if (c == '\\') c = '/';
    }
    while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::path(root), ec);
    if (ec) return false;
    const fs::path resolved = fs::weakly_canonical(base / relative, ec);
    if (ec) return false;
    // Inside the root after every link is followed.
    auto b = base.begin();
    auto r = resolved.begin();
    for (; b != base.end(); ++b, ++r) {
        if (b->empty() && std::next(b) == base.end()) break;  // trailing separator of the root
        if (r == resolved.end() || *b != *r) return false;
    }
    file = resolved.string();
    return true;
}

// --- Request thread ------------------------------------------------------------------

VLResult VLHTTPxServer::RequestHandlingThread(VLThread* pThread, void* pData) {
    auto* pWorker = static_cast<Worker*>(pData);
    if (pWorker == nullptr) return VLR_NULL_POINTER;
    VLHTTPxServer* pServer = pWorker->pServer;
    Handoff connection = std::exchange(pWorker->next, Handoff());
    VLResult result = VLR_SUCCESS;
    for (;;) {
        if (connection.pTransport != nullptr) {
            result = pServer->ServeConnection(pThread, *pWorker, connection);
            pServer->ResetThreadState();
        }
        connection = pServer->AwaitConnection(pThread, *pWorker);
        if (connection.pTransport == nullptr) break;
    }
    pServer->EndWorker(pWorker->ullId);  // deletes the worker record
    return result;
}

VLResult VLHTTPxServer::ServeConnection(VLThread* pThread, Worker& worker, const Handoff& connection) {
    const std::uint64_t ullId = connection.ullId;
    // A newcomer another connection gave way to waits here for its close.
    if (!AwaitRoom(ullId)) {
        EndRequest(ullId);
        Refuse(connection.pTransport, false);
        return VLR_BUSY_NOW;
    }
    std::unique_ptr<VLHTTPxRequestContext> pContext;
    try {
        pContext = std::make_unique<VLHTTPxRequestContext>(this, connection.pListener, connection.pTransport,
                                                           m_lTimeout);
    } catch (...) {
        EndRequest(ullId);
        delete connection.pTransport;
        return VLR_OUT_OF_MEMORY;
    }
    pContext->m_ullId = ullId;
    pContext->m_tHeadDeadline = connection.tDeadline;
    pContext->m_ullProver = connection.ullProver;
    VLResult result = VLR_EXCEPTION;
    bool bEnded = false;
    for (;;) {
        try {
            result = ServeRequest(pThread, *pContext);
            if (!pContext->m_bKeepAlive) break;
            std::unique_ptr<VLHTTPxRequestContext> pNext =
                AwaitNextRequest(pThread, worker, *pContext, bEnded);
            if (!pNext) break;
            pContext = std::move(pNext);
        } catch (...) {
            result = VLR_EXCEPTION;
            break;
        }
    }
    // Whatever happened, the transport is closed unless it was parked, and
    // then the entry leaves the list (its descriptor counted until closed;
    // Shutdown no longer aborts the transport, and can finish).
    if (!bEnded) {
        pContext->m_pConnection.reset();
        if (pContext->m_pTransport != nullptr && pContext->m_pTransport->IsOpen()) {
            pContext->m_pTransport->Disconnect();
        }
        EndRequest(ullId);
    }
    pContext.reset();
    return result;
}

bool VLHTTPxServer::OfferIdle(VLThread* pThread, Worker& worker) {
    if (worker.bIdle) return true;
    if (IsStopping(pThread) || m_xIdleWorkers.size() >= m_ulMaxIdleRequestThreads) return false;
    m_xIdleWorkers.push_back(&worker);
    worker.bIdle = true;
    return true;
}

void VLHTTPxServer::LeaveIdle(Worker& worker, std::unique_lock<std::mutex>& idle) {
    if (worker.bIdle) {
        m_xIdleWorkers.erase(std::find(m_xIdleWorkers.begin(), m_xIdleWorkers.end(), &worker));
        worker.bIdle = false;
    }
    // A connection handed over for this thread while it took another one.
    Handoff orphan;
    if (m_xHandoffs.size() > m_xIdleWorkers.size()) {
        orphan = m_xHandoffs.back();
        m_xHandoffs.pop_back();
    }
    const bool bWatch = m_xIdleWorkers.empty() && HasWaitingParked() && !m_bStopping.load();
    idle.unlock();
    if (orphan.pTransport != nullptr) StartWorker(orphan);
    // The parked connections keep a watcher while this thread serves.
    if (bWatch) StartWorker(Handoff());
}

VLHTTPxServer::Handoff VLHTTPxServer::AwaitConnection(VLThread* pThread, Worker& worker) {
    // A thread that parked its connection is idle already (only it changes
    // that), and the wait set stays while it runs: no lock on that path.
    std::unique_lock<std::mutex> idle(m_xIdleLock, std::defer_lock);
    if (!worker.bIdle) {
        idle.lock();
        if (m_hParkWait == -1 || !OfferIdle(pThread, worker)) {
            LeaveIdle(worker, idle);
            return Handoff();
        }
        idle.unlock();
    }
    auto tQuietEnd = std::chrono::steady_clock::now() + kIdleRequestThreadWait;
    for (;;) {
        // A connection handed over is served even while stopping: it takes
        // the shutdown path and is closed.
        if (IsStopping(pThread)) {
            idle.lock();
            if (m_xHandoffs.empty()) {
                LeaveIdle(worker, idle);
                return Handoff();
            }
            idle.unlock();
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(tQuietEnd - std::chrono::steady_clock::now())
                .count();
        epoll_event ev{};
        int n = ::epoll_wait(m_hParkWait, &ev, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000)));
        if (n < 0 && errno != EINTR) {
            // Not to spin on a failing wait; the connections stay parked.
            m_xLog.LogError(u"HTTP: Waiting for parked connections failed. errno = %d.", errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        idle.lock();
        if (n == 1 && ev.data.u64 == kHandoffKey) {
            if (IsStopping(pThread) && m_xHandoffs.empty()) {
                idle.unlock();
                continue;  // the stop signal, left for the others
            }
            std::uint64_t ullCount = 0;
            ssize_t r = ::read(m_hHandoff, &ullCount, sizeof(ullCount));
            (void)r;  // nothing to read: another thread took it
            if (m_xHandoffs.empty()) {
                idle.unlock();
                continue;
            }
            const Handoff connection = m_xHandoffs.front();
            m_xHandoffs.pop_front();
            LeaveIdle(worker, idle);
            return connection;
        }
        if (n == 1 && ev.data.u64 == kTimerKey) {
            // One thread closes the parked connections past their deadline.
            std::uint64_t ullCount = 0;
            if (::read(m_hParkTimer, &ullCount, sizeof(ullCount)) == sizeof(ullCount)) {
                m_tParkTimer = std::chrono::steady_clock::time_point::max();
            }
            idle.unlock();
            CloseParked(false);
            continue;
        }
        if (n == 1) {
            auto it = m_xParked.find(ev.data.u64);
            if (it == m_xParked.end()) {
                idle.unlock();
                continue;  // closed since
            }
            // It holds its place until it is let in: a newcomer meanwhile
            // counts it.
            const Parked parked = it->second;
            MarkWaking(it);
            LeaveIdle(worker, idle);
            Handoff connection = Unpark(ev.data.u64, parked, ev.events);
            if (connection.pTransport != nullptr) return connection;
            idle.lock();
            if (!OfferIdle(pThread, worker)) return Handoff();
            idle.unlock();
            continue;
        }
        const auto tNow = std::chrono::steady_clock::now();
        if (n != 0 || tNow < tQuietEnd) {
            idle.unlock();
            continue;
        }
        // Quiet long enough: the thread ends, unless it is the last watcher
        // of parked connections or a hand-over is on its way to it.
        if (m_xHandoffs.size() < m_xIdleWorkers.size() &&
            (m_xIdleWorkers.size() > 1 || !HasWaitingParked())) {
            LeaveIdle(worker, idle);
            return Handoff();
        }
        tQuietEnd = tNow + kIdleRequestThreadWait;
        idle.unlock();
    }
}

bool VLHTTPxServer::Park(vl::comm::VLSocketConnectionServer* pListener, vl::comm::VLSocket* pTransport,
                         std::chrono::steady_clock::time_point tDeadline, std::uint64_t ullProver,
                         std::vector<vl::comm::VLSocket*>& closing) {
    const int h = pTransport->GetHandle();
    if (!m_bParkOpen || h == -1) return false;
    const std::string address = pTransport->GetPeerAddress();
    // The address's oldest parked connections give way beyond its cap (one
    // that proved itself only to another that did).
    for (auto it = m_xParkedByAddress.find(address);
         it != m_xParkedByAddress.end() && it->second >= m_ulMaxRequestThreadsPerClient;
         it = m_xParkedByAddress.find(address)) {
        if (!TakeOldestParked(address, closing, ullProver != 0 ? Sparing::kNone : Sparing::kProven)) break;
    }
    // And so do the server's oldest beyond the server's cap, whatever their
    // address, unless they proved themselves: the server holds more than its
    // cap for a moment while connections giving way close.
    while (!m_xParked.empty() && m_nServing.load() + m_xParked.size() >= m_ulConnectionCap.load()) {
        if (!TakeOldestParked(std::string(), closing)) break;
    }
    const std::uint64_t ullId = m_ullNextParkId++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = ullId;
    // A connection parked before is still in the set, disarmed by its event.
    if (::epoll_ctl(m_hParkWait, EPOLL_CTL_MOD, h, &ev) != 0 &&
        (errno != ENOENT || ::epoll_ctl(m_hParkWait, EPOLL_CTL_ADD, h, &ev) != 0)) {
        return false;
    }
    if (tDeadline == std::chrono::steady_clock::time_point::max() && m_lTimeout > 0) {
        tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_lTimeout);
    }
    // The timer is always set for the earliest deadline.
    if (tDeadline < m_tParkTimer) ArmParkTimer(tDeadline);
    m_xParked.emplace(ullId, Parked{pListener, pTransport, tDeadline, address, ullProver});
    m_xParkDeadlines.emplace(tDeadline, ullId);
    ++m_xParkedByAddress[address];
    m_nParked = m_xParked.size();
    return true;
}

void VLHTTPxServer::ForgetParked(std::map<std::uint64_t, Parked>::iterator it) {
    m_xParkDeadlines.erase({it->second.tDeadline, it->first});
    auto count = m_xParkedByAddress.find(it->second.clientAddress);
    if (count != m_xParkedByAddress.end() && --count->second == 0) m_xParkedByAddress.erase(count);
    m_xParked.erase(it);
    m_nParked = m_xParked.size();
}

void VLHTTPxServer::MarkWaking(std::map<std::uint64_t, Parked>::iterator it) {
    // Out of the deadline order, which is what the timer closes and what
    // gives way.
    m_xParkDeadlines.erase({it->second.tDeadline, it->first});
    it->second.bWaking = true;
    ++m_nWaking;
}

void VLHTTPxServer::ForgetWoken(std::uint64_t ullParkId) {
    auto it = m_xParked.find(ullParkId);
    if (it == m_xParked.end() || !it->second.bWaking) return;
    --m_nWaking;
    ForgetParked(it);
}

bool VLHTTPxServer::TakeOldestParked(const std::string& address, std::vector<vl::comm::VLSocket*>& closing,
                                     Sparing eSparing) {
    for (const auto& [tDeadline, ullId] : m_xParkDeadlines) {
        auto it = m_xParked.find(ullId);
        if (it == m_xParked.end() || (!address.empty() && it->second.clientAddress != address) ||
            (it->second.ullProver != 0 && eSparing == Sparing::kProven)) {
            continue;
        }
        closing.push_back(it->second.pTransport);
        ForgetParked(it);
        return true;
    }
    return false;
}

bool VLHTTPxServer::ParkWithListener(vl::comm::VLSocketConnectionServer* pListener,
                                     vl::comm::VLSocket* pTransport) {
    const std::string address = pTransport->GetPeerAddress();
    auto closeOldest = [&](const std::string& from) {
        for (auto& pOne : m_xSocketServers) {
            if (pOne->CloseOldestParked(from)) return true;
        }
        return false;
    };
    {
        CMTALock lock(this);
        // As with the idle threads: the address's oldest beyond its cap,
        // then the oldest of any address beyond the server's.
        for (;;) {
            std::uint32_t n = CountSlow(address);
            for (auto& pOne : m_xSocketServers)
                n += static_cast<std::uint32_t>(pOne->GetParkedCount(address));
            if (n < m_ulMaxRequestThreadsPerClient || !closeOldest(address)) break;
        }
        for (;;) {
            std::size_t nOpen = m_xRequestThreads.size();
            for (auto& pOne : m_xSocketServers) nOpen += pOne->GetParkedCount();
            if (nOpen < m_ulConnectionCap || !closeOldest(std::string())) break;
        }
    }
    return pListener->ParkConnection(pTransport);
}

void VLHTTPxServer::ArmParkTimer(std::chrono::steady_clock::time_point tDeadline) {
    if (tDeadline == std::chrono::steady_clock::time_point::max()) return;
    m_tParkTimer = tDeadline;
    // The steady clock is the monotonic one.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(tDeadline.time_since_epoch()).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    (void)::timerfd_settime(m_hParkTimer, TFD_TIMER_ABSTIME, &when, nullptr);
}

VLHTTPxServer::Handoff VLHTTPxServer::Unpark(std::uint64_t ullParkId, const Parked& parked,
                                             std::uint32_t ulEvents) {
    std::int32_t lCount = 0;
    bool bWaiting = false;
    // A TLS connection with bytes and no end of stream is let in without a
    // look (a clear one's bytes are read ahead, which its reader needs anyway).
    const bool bData = ulEvents == EPOLLIN && parked.pTransport->IsSecure();
    if (!bData && (!parked.pTransport->ProbeParked(lCount, bWaiting) || (!bWaiting && lCount == 0))) {
        delete parked.pTransport;  // the client closed it
        std::lock_guard<std::mutex> guard(m_xIdleLock);
        ForgetWoken(ullParkId);
        return Handoff();
    }
    if (bWaiting) {
        // Only part of a TLS record so far: parked again, with the deadline
        // it had.
        bool bParked;
        std::vector<vl::comm::VLSocket*> closing;
        {
            std::lock_guard<std::mutex> guard(m_xIdleLock);
            ForgetWoken(ullParkId);
            bParked = Park(parked.pListener, parked.pTransport, parked.tDeadline, parked.ullProver, closing);
        }
        for (vl::comm::VLSocket* pClosing : closing) delete pClosing;
        if (!bParked) delete parked.pTransport;
        return Handoff();
    }
    const std::uint64_t ullId = Admit(parked.pTransport, parked.ullProver, ullParkId);
    if (ullId == 0) return Handoff();
    return Handoff{parked.pListener, parked.pTransport, ullId, parked.tDeadline, parked.ullProver};
}

void VLHTTPxServer::CloseParked(bool bAll) {
    std::vector<vl::comm::VLSocket*> closing;
    {
        std::lock_guard<std::mutex> guard(m_xIdleLock);
        if (bAll) m_bParkOpen = false;
        const auto tNow = std::chrono::steady_clock::now();
        while (!m_xParkDeadlines.empty() && (bAll || m_xParkDeadlines.begin()->first <= tNow)) {
            auto it = m_xParked.find(m_xParkDeadlines.begin()->second);
            if (it == m_xParked.end()) {
                m_xParkDeadlines.erase(m_xParkDeadlines.begin());
                continue;
            }
            closing.push_back(it->second.pTransport);
            ForgetParked(it);
        }
        // Set for the earliest deadline left, also when a park since the
        // timer fired set it for its own, later one. (A timer left set after
        // the last one went fires for nothing.)
        if (!m_xParkDeadlines.empty() && m_xParkDeadlines.begin()->first < m_tParkTimer) {
            ArmParkTimer(m_xParkDeadlines.begin()->first);
        }
    }
    // Closing a descriptor takes it out of the wait set.
    for (vl::comm::VLSocket* pTransport : closing) delete pTransport;
}

bool VLHTTPxServer::OpenParkWait() {
    CloseParkWait();
    m_hParkWait = ::epoll_create1(EPOLL_CLOEXEC);
    m_hHandoff = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    m_hParkTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kHandoffKey;
    epoll_event timer{};
    timer.events = EPOLLIN;
    timer.data.u64 = kTimerKey;
    if (m_hParkWait == -1 || m_hHandoff == -1 || m_hParkTimer == -1 ||
        ::epoll_ctl(m_hParkWait, EPOLL_CTL_ADD, m_hHandoff, &ev) != 0 ||
        ::epoll_ctl(m_hParkWait, EPOLL_CTL_ADD, m_hParkTimer, &timer) != 0) {
        const int error = errno;
        CloseParkWait();
        errno = error;
        return false;
    }
    return true;
}

void VLHTTPxServer::CloseParkWait() {
    std::lock_guard<std::mutex> guard(m_xIdleLock);
    for (const Handoff& connection : m_xHandoffs) delete connection.pTransport;  // none are left normally
    m_xHandoffs.clear();
    if (m_hParkWait != -1) ::close(m_hParkWait);
    if (m_hHandoff != -1) ::close(m_hHandoff);
    if (m_hParkTimer != -1) ::close(m_hParkTimer);
    m_hParkWait = -1;
    m_hHandoff = -1;
    m_hParkTimer = -1;
    m_tParkTimer = std::chrono::steady_clock::time_point::max();
}

void VLHTTPxServer::ResetThreadState() {
    vl::os_windows::SetThreadToken(nullptr);
    const std::uint64_t ullLocks =
        vl::fs::VLFSObjectSingleton::ReleaseThreadLocks(vl::fs::VLFSObjectSingleton::CurrentThreadID());
    if (ullLocks != 0) {
        m_xLog.LogWarning(u"HTTP: Released %llu advisory file locks that a request left held.",
                          static_cast<unsigned long long>(ullLocks));
    }
}

void VLHTTPxServer::OpenBody(Body& body, const std::string& address, vl::comm::VLSocket* pTransport,
                             std::int64_t llDeclared, std::int64_t llFirst) {
    body.clientAddress = address;
    body.pTransport = pTransport;
    body.llDeclared = llDeclared;
    std::lock_guard<std::mutex> guard(m_xBudgetLock);
    body.ullAge = m_ullNextBody++;
    body.pOlder = m_pYoungestBody;
    (m_pYoungestBody != nullptr ? m_pYoungestBody->pYounger : m_pOldestBody) = &body;
    m_pYoungestBody = &body;
    TakeIfRoom(body, llFirst);
}

bool VLHTTPxServer::TakeIfRoom(Body& body, std::int64_t llBytes) {
    if (llBytes > m_llMaxUnauthenticatedBytes - m_llUnauthenticatedBytes) return false;
    m_llUnauthenticatedBytes += llBytes;
    m_xUnauthenticatedByAddress[body.clientAddress] += llBytes;
    body.llHeld += llBytes;
    body.bWaiting = true;
    body.tWaitingSince = std::chrono::steady_clock::now();
    return true;
}

bool VLHTTPxServer::ChooseBodiesToGiveWay(Body& me, std::int64_t llBytes, std::vector<Body*>& victims) {
    const std::uint64_t ullBody = me.ullAge;
    const std::string& address = me.clientAddress;
    const std::size_t nHolders =
        m_xUnauthenticatedByAddress.size() + (m_xUnauthenticatedByAddress.count(address) != 0 ? 0 : 1);
    const std::int64_t llShare = AddressShare(nHolders);
    if (me.llHeld + llBytes > llShare) return false;  // it would not fit alone
    // What stays held once the bodies giving way have returned their bytes.
    std::map<std::string, std::int64_t> xHeld = m_xUnauthenticatedByAddress;
    std::int64_t llTotal = m_llUnauthenticatedBytes;
    auto giveWay = [&](Body& body) {
        xHeld[body.clientAddress] -= body.llHeld;
        llTotal -= body.llHeld;
    };
    for (Body* pBody = m_pOldestBody; pBody != nullptr; pBody = pBody->pYounger) {
        if (pBody->bGivingWay) giveWay(*pBody);
    }
    auto undo = [&]() {
        for (Body* pBody : victims) pBody->bGivingWay = false;
        victims.clear();
        return false;
    };
    auto choose = [&](Body& body) {
        body.bGivingWay = true;
        victims.push_back(&body);
        giveWay(body);
    };
    // Of the address's bodies still arriving, those that could never fit
    // its share and the younger ones give way: of two that cross it side by
    // side, the older is served.
    for (Body* pBody = m_pYoungestBody; pBody != nullptr && xHeld[address] + llBytes > llShare;
         pBody = pBody->pOlder) {
        Body& body = *pBody;
        if (&body == &me || body.bGivingWay || !body.bReading || body.llHeld == 0 ||
            body.clientAddress != address || (body.ullAge < ullBody && body.llDeclared <= llShare)) {
            continue;
        }
        choose(body);
    }
    if (xHeld[address] + llBytes > llShare) return undo();
    // Then, for the whole budget, bodies being read of the addresses beyond
    // their share (which they took while fewer held some): of the address
    // holding the most, the one waiting longest. Each gives way at its next
    // piece, or once it has stopped arriving.
    while (llTotal + llBytes > m_llMaxUnauthenticatedBytes) {
        Body* pChosen = nullptr;
        for (Body* pBody = m_pOldestBody; pBody != nullptr; pBody = pBody->pYounger) {
            Body& body = *pBody;
            if (body.bGivingWay || !body.bWaiting || body.llHeld == 0 || body.clientAddress == address ||
                xHeld[body.clientAddress] <= llShare) {
                continue;
            }
            if (pChosen == nullptr || xHeld[body.clientAddress] > xHeld[pChosen->clientAddress] ||
                (xHeld[body.clientAddress] == xHeld[pChosen->clientAddress] &&
                 body.tWaitingSince < pChosen->tWaitingSince)) {
                pChosen = &body;
            }
        }
        if (pChosen == nullptr) return undo();
        choose(*pChosen);
    }
    return true;
}

bool VLHTTPxServer::TakeBodyBytes(Body& me, std::int64_t llBytes) {
    std::unique_lock<std::mutex> lock(m_xBudgetLock);
    if (!me.bGivingWay && TakeIfRoom(me, llBytes)) return true;
    // The budget is short. The bodies that give way end as soon as their
    // reads fail; this bounds the wait all the same.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(m_lTimeout, 1));
    for (;;) {
        if (me.bGivingWay) return false;
        if (TakeIfRoom(me, llBytes)) return true;
        std::vector<Body*> victims;
        const auto tNow = std::chrono::steady_clock::now();
        if (tNow >= tEnd || !ChooseBodiesToGiveWay(me, llBytes, victims)) return false;
        for (Body* pVictim : victims) {
            m_xLog.LogVerbose(u"HTTP: A request body from client address %ls gives way to another one.",
                              Latin1ToWString(pVictim->clientAddress));
        }
        // One that waits for bytes that do not come stops reading (and is
        // answered 503); one still arriving takes no more and is answered at
        // its next piece, or once it stalls.
        for (Body* pBody = m_pOldestBody; pBody != nullptr; pBody = pBody->pYounger) {
            Body& body = *pBody;
            if (body.bGivingWay && !body.bStopped && body.bWaiting &&
                tNow - body.tWaitingSince >= kSlowAfter) {
                body.pTransport->StopReading();
                body.bStopped = true;
            }
        }
        // A victim waiting here for bytes of its own learns it gives way.
        if (!victims.empty()) m_xBudgetReturned.notify_all();
        m_xBudgetReturned.wait_until(lock, std::min(tEnd, tNow + kBodyStallCheck));
    }
}

void VLHTTPxServer::BodyArrived(Body& body, bool bWhole) {
    body.bWaiting = false;
    if (bWhole) body.bReading = false;
}

void VLHTTPxServer::ReturnHeldBytes(Body& body) {
    if (body.llHeld == 0) return;
    m_llUnauthenticatedBytes -= body.llHeld;
    auto held = m_xUnauthenticatedByAddress.find(body.clientAddress);
    if (held != m_xUnauthenticatedByAddress.end() && (held->second -= body.llHeld) <= 0) {
        m_xUnauthenticatedByAddress.erase(held);
    }
    body.llHeld = 0;
    m_xBudgetReturned.notify_all();
}

void VLHTTPxServer::ReturnBodyBytes(Body& body) {
    std::lock_guard<std::mutex> guard(m_xBudgetLock);
    ReturnHeldBytes(body);
}

void VLHTTPxServer::CloseBody(Body& body) {
    std::lock_guard<std::mutex> guard(m_xBudgetLock);
    ReturnHeldBytes(body);
    (body.pOlder != nullptr ? body.pOlder->pYounger : m_pOldestBody) = body.pYounger;
    (body.pYounger != nullptr ? body.pYounger->pOlder : m_pYoungestBody) = body.pOlder;
    body.pOlder = body.pYounger = nullptr;
}

std::unique_ptr<VLHTTPxRequestContext> VLHTTPxServer::AwaitNextRequest(VLThread* pThread, Worker& worker,
                                                                       VLHTTPxRequestContext& context,
                                                                       bool& bEnded) {
    std::int32_t lLinger = m_lKeepAliveLinger;
    const std::int32_t lTimeout = m_lTimeout;
    // A quiet connection must not cost a new one its thread: once half of
    // the request threads the cap allows are alive, connections are parked
    // at once.
    if (m_nServing.load() * 2 > m_ulConnectionCap.load()) lLinger = 0;
    vl::comm::VLSocket* pTransport = context.m_pTransport;
    context.m_pConnection.reset();
    std::int32_t lCount = 0;
    bool bWaiting = true;
    // Bytes already received (pipelined, or held by the TLS session) would
    // wake no parked connection: they are looked at here, linger or not.
    if ((lLinger > 0 || pTransport->HasReceivedData()) && !IsStopping(pThread)) {
        // Ends early when Shutdown aborts the transport.
        if (!pTransport->WaitForData(lLinger, lCount, bWaiting)) return nullptr;
        if (!bWaiting && lCount == 0) return nullptr;  // the client closed
    }
    if (IsStopping(pThread)) return nullptr;
    if (!bWaiting) {
        auto pNext = std::make_unique<VLHTTPxRequestContext>(this, context.m_pListener, pTransport, lTimeout);
        pNext->m_ullId = context.m_ullId;
        pNext->m_ullProver = context.m_ullProver;
        pNext->m_ullOffered = context.m_ullOffered;
        context.m_pTransport = nullptr;  // the next context's now
        return pNext;
    }
    // Quiet: parked without a thread until its next request, with the idle
    // threads (or the listener when there are none). This thread is offered
    // as idle first, so that a request that follows at once finds it
    // instead of starting another thread.
    bEnded = true;
    bool bParked;
    std::vector<vl::comm::VLSocket*> closing;
    if (m_ulMaxIdleRequestThreads != 0) {
        // From served to parked under the server lock: a newcomer never finds
        // its place free in between.
        CMTALock lock(this);
        EndRequest(context.m_ullId);
        std::lock_guard<std::mutex> guard(m_xIdleLock);
        OfferIdle(pThread, worker);
        bParked = Park(context.m_pListener, pTransport, std::chrono::steady_clock::time_point::max(),
                       context.m_ullProver, closing);
    } else {
        EndRequest(context.m_ullId);
        bParked = ParkWithListener(context.m_pListener, pTransport);
    }
    for (vl::comm::VLSocket* pClosing : closing) delete pClosing;
    if (bParked) context.m_pTransport = nullptr;
    return nullptr;
}

VLResult VLHTTPxServer::ServeRequest(VLThread* pThread, VLHTTPxRequestContext& context) {
    vl::http::VLHttpConnection& conn = *context.m_pConnection;
    // The client's address as logged (made only for a line).
    auto client = [&]() { return Wide(context.m_pTransport->GetPeerAddress()); };
    auto shutdownPath = [&]() -> VLResult {
        m_xLog.LogDebug(u"HTTP: Shutdown in Progress. Aborting Request Handling thread...");
        return VLR_TASK_ABORTED;
    };
    // Answers an error found while reading and checking the request; the
    // connection is closed afterwards (the result is not 0).
    auto refuse = [&](std::int32_t lStatus, VLResult lResult) -> VLResult {
        SendHTTPError(context, lStatus);
        return lResult;
    };

    if (IsStopping(pThread)) return shutdownPath();
    // Reading until the whole request is in (a kept-alive connection's next
    // request too).
    SetReading(context.m_ullId, true);
    if (conn.Connect() != VLR_SUCCESS) {
        m_xLog.LogVerbose(
            u"HTTP: Unable to accept incoming connection from client address: %ls. Comm error: %d.", client(),
            conn.GetLastCommError());
        return VLR_NETWORK_ERROR;
    }
    if (IsStopping(pThread)) return shutdownPath();
    VLResult r = ReadRequest(context);
    if (r == VLR_SUCCESS) SetHeadRead(context.m_ullId);
    if (r == VLR_NETWORK_ERROR) {
        m_xLog.LogVerbose(
            u"HTTP: A Network Error has occurred while receiving HTTP Request from client Address: %ls. Comm "
            u"Error: %d.",
            client(), conn.GetLastCommError());
        return r;
    }
    if (r != VLR_SUCCESS) {
        m_xLog.LogError(u"HTTP: Invalid HTTP Request received from client address: %ls. Result: %d.",
                        client(), r);
        // A refused head is answered before the close, so that the client
        // learns why: beyond the limit, or not a head this server reads.
        if (conn.WasHeadTooLarge()) return refuse(431, r);
        if (r == vl::http::VLR_HTTP_BAD_REQUEST_HEADERS) return refuse(400, r);
        return r;
    }
    if (IsStopping(pThread)) return shutdownPath();

    vl::http::VLHttpRequest& request = context.m_xRequest;
    if (!IsClientAuthorized(context.m_pTransport->GetPeerAddress())) {
        m_xLog.LogCritical(u"HTTP: Unauthorized connection request from client address: %ls.", client());
        return refuse(401, VLR_ACCESS_DENIED);
    }
    const vl::http::HttpVersion version = request.GetVersion();
    if (version != vl::http::HttpVersion10 && version != vl::http::HttpVersion11) {
        m_xLog.LogError(u"HTTP: Unsupported HTTP Version/Level on request received from client address: %ls.",
                        client());
        return refuse(505, VLR_NOT_SUPPORTED);
    }
    const vl::http::HttpMethod method = request.GetMethod();
    if (method != vl::http::HttpMethodGet && method != vl::http::HttpMethodPost) {
        m_xLog.LogError(u"HTTP: Unsupported HTTP Method on request received from client address: %ls.",
                        client());
        return refuse(501, VLR_NOT_SUPPORTED);
    }
    const std::int64_t llLength = request.GetContentLength();
    if (llLength < 0 || request.IsChunked()) {
        m_xLog.LogError(u"HTTP: HTTP request without content-length received from client address: %ls.",
                        client());
        return refuse(411, VLR_INVALID_REQUEST);
    }
    const std::int64_t llLimit = context.m_bIsXMLMessage ? m_llMaxXMLContentLength : m_llMaxContentLength;
    if (llLength > llLimit) {
        m_xLog.LogError(
            u"HTTP: Client address %ls has attempted to send content of %lld bytes in size. Maximum limit "
            u"allowed is %lld bytes.",
            client(), static_cast<long long>(llLength), static_cast<long long>(llLimit));
        return refuse(413, VLR_INVALID_REQUEST);
    }
    // The decoded path must not reach outside the folder it is mapped into.
    if (context.m_bUnsafePath) {
        m_xLog.LogError(u"HTTP: Invalid request path received from client address: %ls.", client());
        return refuse(400, VLR_INVALID_REQUEST);
    }
    // A form's body and values stay counted against the budget until it is
    // answered.
    BodyInBudget budget(this);
    if (!context.m_bIsMultipart && (r = ReadBody(context, llLength, budget)) != VLR_SUCCESS) return r;
    if (IsStopping(pThread)) return shutdownPath();

    SetReading(context.m_ullId, false);
    VLResult result = HandleRequest(context);
    if (context.m_pTransport->IsOpen() && !context.m_bResponseSent) {
        if (context.m_bIsXMLMessage) {
            result = SendXMLStatus(context, result);
        } else {
            m_xLog.LogError(u"HTTP: Request Handler forgot to send response to client address: %ls.",
                            client());
            result = SendHTTPError(context, 500);
        }
    }
    context.m_bKeepAlive = (result == VLR_SUCCESS || result == VLR_NO_OPERATION) && request.IsKeepAlive() &&
                           conn.IsConnected() && context.m_xResponse.IsKeepAlive();
    return result;
}

bool VLHTTPxServer::FormBeyondBounds(VLHTTPxRequestContext& context, std::size_t nFields,
                                     std::int64_t llLength) {
    if (nFields > m_ulMaxFormFields) {
        m_xLog.LogError(
            u"HTTP: Client address %ls has sent a form of %llu fields. Maximum limit allowed is %lu fields.",
            Wide(context.m_pTransport->GetPeerAddress()), static_cast<unsigned long long>(nFields),
            static_cast<unsigned long>(m_ulMaxFormFields));
        return true;
    }
    const std::int64_t llParse = FormParseCost(nFields, static_cast<std::size_t>(llLength));
    if (llParse > FormParseBound()) {
        m_xLog.LogError(
            u"HTTP: Client address %ls has sent a form that would take %lld bytes once parsed. Maximum limit "
            u"allowed is %lld bytes.",
            Wide(context.m_pTransport->GetPeerAddress()), static_cast<long long>(llParse),
            static_cast<long long>(FormParseBound()));
        return true;
    }
    return false;
}

VLResult VLHTTPxServer::RefuseBody(VLHTTPxRequestContext& context, BodyRefusal eWhy, std::int64_t llLeft) {
    switch (eWhy) {
        case BodyRefusal::kBusy:
            m_xLog.LogError(
                u"HTTP: Too much unauthenticated content in progress. Refusing %lld bytes from client "
                u"address: "
                u"%ls.",
                static_cast<long long>(llLeft), Wide(context.m_pTransport->GetPeerAddress()));
            SendHTTPError(context, 503);
            return VLR_BUSY_NOW;
        case BodyRefusal::kFormUnread:
            // Its bytes are read and dropped for a while after the answer, so
            // that a client that sends the whole form before it reads learns
            // why instead of having the connection reset under it.
            SendHTTPError(context, 413);
            DropRefusedBody(*context.m_pTransport, llLeft);
            return VLR_INVALID_REQUEST;
    }
    return VLR_INVALID_REQUEST;
}

VLResult VLHTTPxServer::ReadBody(VLHTTPxRequestContext& context, std::int64_t llLength,
                                 BodyInBudget& budget) {
    vl::http::VLHttpConnection& conn = *context.m_pConnection;
    // A form is parsed only within its bounds: a body of many short fields
    // takes many times its size once split into wide strings. What it would
    // take grows with the fields counted so far, so a form that cannot pass
    // is refused as soon as that shows, from its declared length on, with
    // the rest of it unread.
    if (context.m_bIsForm && llLength > 0 && FormBeyondBounds(context, 1, llLength)) {
        return RefuseBody(context, BodyRefusal::kFormUnread, llLength);
    }
    // The first piece is taken as the body opens, when the budget has room.
    if (llLength > 0) {
        budget.Open(context.m_pTransport->GetPeerAddress(), context.m_pTransport, llLength,
                    std::min(kBodyPiece, llLength));
    }
    // Only an XML message's and a form's bytes are kept; another body's are
    // dropped as they arrive, and hold no more than a piece.
    const bool bKept = context.m_bIsXMLMessage || context.m_bIsForm;
    std::size_t nFields = 1;
    std::string bytes, piece;
    for (std::int64_t llDone = 0, llPiece = 0; llDone < llLength; llDone += llPiece) {
        llPiece = std::min<std::int64_t>(kBodyPiece, llLength - llDone);
        const bool bTaken = llDone == 0 && budget.pBody->llHeld == llPiece;
        if (!bTaken && !TakeBodyBytes(*budget.pBody, llPiece)) {
            return RefuseBody(context, BodyRefusal::kBusy, llLength - llDone);
        }
        VLResult r =
            conn.ReceiveContentByLength(context.m_xRequest, static_cast<std::int32_t>(llPiece), piece);
        if (r != VLR_SUCCESS && budget.pBody->bGivingWay.load()) {
            return RefuseBody(context, BodyRefusal::kBusy, llLength - llDone);
        }
        if (r != VLR_SUCCESS) {
            m_xLog.LogVerbose(
                u"HTTP: Unable to to receive complete HTTP Request content from client address: %ls. "
                u"Result = %d. Comm Error = %d",
                Wide(context.m_pTransport->GetPeerAddress()), r, conn.GetLastCommError());
            SendHTTPError(context, 400);
            return r;
        }
        BodyArrived(*budget.pBody, llDone + llPiece >= llLength);
        if (context.m_bIsForm) {
            nFields += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '&'));
            if (llDone + llPiece < llLength && FormBeyondBounds(context, nFields, llLength)) {
                return RefuseBody(context, BodyRefusal::kFormUnread, llLength - llDone - llPiece);
            }
        }
        if (!bKept) {
            ReturnBodyBytes(*budget.pBody);
            continue;
        }
        try {
            // Grown at most to the declared length, in steps that keep the
            // copies few.
            if (bytes.capacity() < bytes.size() + piece.size()) {
                bytes.reserve(static_cast<std::size_t>(std::min<std::int64_t>(
                    llLength, std::max<std::int64_t>(2 * static_cast<std::int64_t>(bytes.capacity()),
                                                     llDone + llPiece))));
            }
            bytes += piece;
        } catch (const std::bad_alloc&) {
            m_xLog.LogCritical(
                u"HTTP: Unable to allocate memory (%lld bytes) for HTTP Request content from client address: "
                u"%ls.",
                static_cast<long long>(llLength), Wide(context.m_pTransport->GetPeerAddress()));
            SendHTTPError(context, 500);
            return VLR_OUT_OF_MEMORY;
        }
    }
    if (context.m_bIsXMLMessage) return TakeXMLMessage(context, std::move(bytes), budget);
    if (context.m_bIsForm && !bytes.empty()) return TakeForm(context, std::move(bytes), budget);
    if (!context.m_bIsForm) budget.Close();
    return VLR_SUCCESS;
}

VLResult VLHTTPxServer::TakeXMLMessage(VLHTTPxRequestContext& context, std::string&& bytes,
                                       BodyInBudget& budget) {
    auto refuse = [&](const char16_t* pszWhy) {
        m_xLog.LogError(pszWhy, Wide(context.m_pTransport->GetPeerAddress()));
        SendHTTPError(context, 400);
        return VLR_INVALID_DATA;
    };
    context.m_sSignature = context.m_xRequest.GetSignature();
    if (context.m_sSignature.empty()) {
        if (bytes.size() < 33)
            return refuse(u"HTTP: Incomplete XML Message received from client address: %ls.");
        context.m_sSignature = bytes.substr(0, 32);
        bytes.erase(0, 32);
    }
    context.m_sBody = std::move(bytes);
    const VLStringWCHAR signer = CheckMessageSignature(context);
    if (signer.empty())
        return refuse(u"HTTP: Invalid Signature on XML Message received from client address: %ls.");
    // Verified: the bytes are no longer anybody's, and the connection has
    // proved itself.
    budget.Close();
    if (context.m_ullProver == 0) Prove(context, ProverOf("signer:" + WStringToUTF8(signer)));
    return VLR_SUCCESS;
}

VLResult VLHTTPxServer::TakeForm(VLHTTPxRequestContext& context, std::string&& bytes, BodyInBudget& budget) {
    context.m_sBody = std::move(bytes);
    const std::size_t nFields =
        static_cast<std::size_t>(std::count(context.m_sBody.begin(), context.m_sBody.end(), '&')) + 1;
    if (FormBeyondBounds(context, nFields, static_cast<std::int64_t>(context.m_sBody.size()))) {
        SendHTTPError(context, 413);
        return VLR_INVALID_REQUEST;
    }
    // The parse stays counted against the budget until the request is
    // answered.
    const std::int64_t llParse = FormParseCost(nFields, context.m_sBody.size());
    if (!TakeBodyBytes(*budget.pBody, llParse)) return RefuseBody(context, BodyRefusal::kBusy, llParse);
    BodyArrived(*budget.pBody, true);
    VLFormValueList list;
    list.reserve(nFields);
    if (!ParseFormValues(context.m_sBody, list)) {
        m_xLog.LogError(u"HTTP: Invalid Form-URL-Encoded values received from client address: %ls.",
                        Wide(context.m_pTransport->GetPeerAddress()));
        SendHTTPError(context, 400);
        return VLR_INVALID_DATA;
    }
    context.m_xFormValues.clear();
    for (const auto& [name, value] : list) context.m_xFormValues[name] = value;
    context.m_xFormValueList = std::move(list);
    return VLR_SUCCESS;
}

VLResult VLHTTPxServer::ReadRequest(VLHTTPxRequestContext& context) {
    vl::http::VLHttpRequest& request = context.m_xRequest;
    // A connection woken from its park has until the park's deadline for
    // its whole request, however it trickles.
    std::int32_t lHeadTimeout = m_lHeadTimeout;
    if (context.m_tHeadDeadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(context.m_tHeadDeadline -
                                                                  std::chrono::steady_clock::now());
        lHeadTimeout = static_cast<std::int32_t>(std::clamp<std::int64_t>(left.count(), 1, lHeadTimeout));
    }
    const VLResult r = context.m_pConnection->ReceiveRequest(request, lHeadTimeout);
    if (r != VLR_SUCCESS) return r;
    std::string target = StripAbsoluteFormTarget(request.GetPath());
    const std::size_t q = target.find('?');
    if (q != std::string::npos) {
        const std::string query = Latin1ToUTF8(target.substr(q + 1));
        ParseFormValues(query, context.m_xFormValues);
        ParseFormValues(query, context.m_xFormValueList);
        target.erase(q);
    }
    DecodeRequestPath(target, context.m_sPath);
    context.m_bUnsafePath = !IsSafeRequestPath(context.m_sPath);
    const std::string type = request.GetContentType();
    context.m_bIsXMLMessage = type == vl::http::kHttpTextXml;
    context.m_bIsMultipart = type == vl::http::kHttpMultipartFormData;
    context.m_bIsForm = type == vl::http::kHttpFormUrlEncoded;
    return VLR_SUCCESS;
}

void VLHTTPxServer::DropRefusedBody(vl::comm::VLSocket& transport, std::int64_t llLeft) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(m_lHeadTimeout);
    char scratch[16384];
    while (llLeft > 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
        std::int32_t lCount = 0;
        bool bWaiting = true;
        if (left <= 0 || !transport.WaitForData(static_cast<std::int32_t>(left), lCount, bWaiting) ||
            bWaiting || lCount <= 0) {
            return;
        }
        std::int32_t lRead = static_cast<std::int32_t>(
            std::min<std::int64_t>({lCount, static_cast<std::int64_t>(sizeof(scratch)), llLeft}));
        if (!transport.ReceiveBytes(scratch, lRead) || lRead <= 0) return;
        llLeft -= lRead;
    }
}

VLStringWCHAR VLHTTPxServer::CheckMessageSignature(VLHTTPxRequestContext& context) {
    std::shared_lock<std::shared_mutex> read(m_xSignatureLock);
    for (const auto& [identity, signature] : m_xSignatureMap) {
        if (signature.VerifySignature(context.m_sBody, context.m_sSignature)) return identity;
    }
    return VLStringWCHAR();
}

}  // namespace vl
