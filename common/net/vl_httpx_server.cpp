#include "common/net/vl_httpx_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "common/core/vl_net_address.h"
#include "common/core/vl_xml.h"
#include "common/core/vl_xml_persistence.h"
#include "common/fs/vl_fs_objects.h"
#include "common/net/vl_openssl.h"
#include "common/net/vl_zlib.h"

namespace vl {

namespace {

// Stack of a request thread. A thread is created per connection (and again
// when a parked connection wakes), and with the system's 8 MiB default much
// of a short exchange went into mapping and tearing down that stack. The
// request path keeps its buffers on the heap, so a quarter MiB leaves room
// for the TLS and XML code it calls.
constexpr std::size_t kRequestThreadStackSize = 256 * 1024;

// The "<RESULT>" reply document: version, status, then the caller's XML.
std::string XMLResultBody(const char* version, std::int32_t lStatus, const std::string& xml) {
    std::string body = kXMLDeclaration;
    body += "<RESULT>";
    body += PutXMLElementA(version, "VERSION", false);
    body += PutXMLElementA(std::to_string(lStatus), "STATUS", false);
    body += xml;
    body += "</RESULT>";
    return body;
}

}  // namespace

VLHTTPxServer::VLHTTPxServer() : m_xLog(0x8004, u"HTTPxServer") {
    m_xLog.SetOwnLevel(VL_LOG_LEVEL_ERROR);
}

VLHTTPxServer::~VLHTTPxServer() {
    m_xLog.Detach();
    Shutdown(false);
}

bool VLHTTPxServer::IsClientAuthorized(const std::string&) {
    return true;
}

// --- Configuration -------------------------------------------------------------------

bool VLHTTPxServer::IsConfigurable() {
    return m_bStopped && m_xRequestThreads.empty() && m_xWorkers.empty();
}

template <class T, class V>
bool VLHTTPxServer::Configure(T& setting, const V& value, bool bValid) {
    CMTALock lock(this);
    if (!lock || !IsConfigurable() || !bValid) return false;
    setting = static_cast<T>(value);
    return true;
}

template <class T>
T VLHTTPxServer::Setting(const T& setting) {
    CMTALock lock(this);
    return setting;
}

bool VLHTTPxServer::SetIPAddress(const std::string& host) {
    CMTALock lock(this);
    if (!lock || !IsConfigurable()) return false;
    const std::string address = GetFirstHostAddress(host);
    if (address.empty()) return false;
    m_sIPAddress = address;
    return true;
}

bool VLHTTPxServer::SetSecurePort(std::uint32_t port) {
    return Configure(m_nSecurePort, port, port <= kHTTPxAnyPort);
}

bool VLHTTPxServer::SetClearPort(std::uint32_t port) {
    return Configure(m_nClearPort, port, port <= kHTTPxAnyPort);
}

bool VLHTTPxServer::SetCertificateFile(const std::string& path) {
    return Configure(m_sCertificateFile, path, true);
}

bool VLHTTPxServer::SetTimeout(std::int32_t lSeconds) {
    return Configure(m_lTimeout, lSeconds, true);
}

bool VLHTTPxServer::SetNoSignatureRequired(bool bNoSignature) {
    return Configure(m_bNoSignatureRequired, bNoSignature, true);
}

bool VLHTTPxServer::SetMaxContentLength(std::int64_t llMax) {
    return Configure(m_llMaxContentLength, llMax, llMax >= 0);
}

bool VLHTTPxServer::SetMaxXMLContentLength(std::int64_t llMax) {
    return Configure(m_llMaxXMLContentLength, llMax, llMax >= 0);
}

bool VLHTTPxServer::SetMaxRequestThreads(std::uint32_t count) {
    return Configure(m_ulMaxRequestThreads, count, count != 0);
}

bool VLHTTPxServer::SetMaxRequestThreadsPerClient(std::uint32_t count) {
    return Configure(m_ulMaxRequestThreadsPerClient, count, count != 0);
}

bool VLHTTPxServer::SetHandshakeTimeout(std::int32_t lSeconds) {
    return Configure(m_lHandshakeTimeout, lSeconds, lSeconds > 0);
}

bool VLHTTPxServer::SetHeadTimeout(std::int32_t lSeconds) {
    return Configure(m_lHeadTimeout, lSeconds, lSeconds > 0);
}

bool VLHTTPxServer::SetMaxUnauthenticatedBytes(std::int64_t llMax) {
    return Configure(m_llMaxUnauthenticatedBytes, llMax, llMax >= 0);
}

bool VLHTTPxServer::SetMaxIdleRequestThreads(std::uint32_t count) {
    return Configure(m_ulMaxIdleRequestThreads, count, true);
}

bool VLHTTPxServer::SetMaxFormFields(std::uint32_t count) {
    return Configure(m_ulMaxFormFields, count, true);
}

bool VLHTTPxServer::SetDescriptorReserve(std::uint32_t count) {
    return Configure(m_ulDescriptorReserve, count, true);
}

bool VLHTTPxServer::SetStandingHeaders(const std::vector<std::pair<std::string, std::string>>& every,
                                       const std::vector<std::pair<std::string, std::string>>& secure) {
    CMTALock lock(this);
    if (!lock || !IsConfigurable()) return false;
    m_xStandingHeaders = every;
    m_xSecureStandingHeaders = secure;
    return true;
}

void VLHTTPxServer::ApplyStandingHeaders(VLHTTPxRequestContext& context) const {
    vl::http::VLHttpResponse& response = context.m_xResponse;
    for (const auto& [name, value] : m_xStandingHeaders) response.SetHeader(name, value);
    if (context.m_pConnection && context.m_pConnection->IsSecure()) {
        for (const auto& [name, value] : m_xSecureStandingHeaders) response.SetHeader(name, value);
    }
}

std::uint32_t VLHTTPxServer::GetMaxFormFields() {
    return Setting(m_ulMaxFormFields);
}

std::uint32_t VLHTTPxServer::GetDescriptorReserve() {
    return Setting(m_ulDescriptorReserve);
}

std::uint32_t VLHTTPxServer::GetMaxRequestThreadsPerClient() {
    return Setting(m_ulMaxRequestThreadsPerClient);
}

std::int32_t VLHTTPxServer::GetHandshakeTimeout() {
    return Setting(m_lHandshakeTimeout);
}

std::int32_t VLHTTPxServer::GetHeadTimeout() {
    return Setting(m_lHeadTimeout);
}

std::int64_t VLHTTPxServer::GetMaxUnauthenticatedBytes() {
    return Setting(m_llMaxUnauthenticatedBytes);
}

std::uint32_t VLHTTPxServer::GetMaxIdleRequestThreads() {
    return Setting(m_ulMaxIdleRequestThreads);
}

bool VLHTTPxServer::SetKeepAliveLinger(std::int32_t lMilliseconds) {
    return Configure(m_lKeepAliveLinger, lMilliseconds, lMilliseconds >= 0);
}

std::int32_t VLHTTPxServer::GetKeepAliveLinger() {
    return Setting(m_lKeepAliveLinger);
}

bool VLHTTPxServer::AddSignature(const VLXMLMessageSignature& signature) {
    if (!signature.IsSet()) return false;
    CMTALock lock(this);
    if (!lock) return false;
    const VLStringWCHAR identity = signature.GetIdentity();
    std::unique_lock<std::shared_mutex> write(m_xSignatureLock);
    if (m_xSignatureMap.count(identity) != 0) return false;
    m_xSignatureMap.emplace(identity, signature);
    return true;
}

bool VLHTTPxServer::ClearSignatures() {
    CMTALock lock(this);
    if (!lock) return false;
    std::unique_lock<std::shared_mutex> write(m_xSignatureLock);
    m_xSignatureMap.clear();
    return true;
}

std::int32_t VLHTTPxServer::GetTimeout() {
    return Setting(m_lTimeout);
}

std::int64_t VLHTTPxServer::GetMaxContentLength() {
    return Setting(m_llMaxContentLength);
}

std::int64_t VLHTTPxServer::GetMaxXMLContentLength() {
    return Setting(m_llMaxXMLContentLength);
}

std::uint32_t VLHTTPxServer::GetMaxRequestThreads() {
    return Setting(m_ulMaxRequestThreads);
}

bool VLHTTPxServer::IsPaused() {
    CMTALock lock(this);
    return m_bPaused;
}

bool VLHTTPxServer::IsStopped() {
    CMTALock lock(this);
    return m_bStopped;
}

std::string VLHTTPxServer::GetIPAddress() {
    return Setting(m_sIPAddress);
}

std::size_t VLHTTPxServer::GetListenerCount() {
    CMTALock lock(this);
    return m_xSocketServers.size();
}

std::uint16_t VLHTTPxServer::GetListenerPort(std::size_t index) {
    CMTALock lock(this);
    if (index >= m_xSocketServers.size()) return 0;
    return m_xSocketServers[index]->GetLocalPort();
}

std::size_t VLHTTPxServer::GetRequestThreadCount() {
    CMTALock lock(this);
    return m_xRequestThreads.size();
}

std::size_t VLHTTPxServer::GetParkedConnectionCount() {
    CMTALock lock(this);
    std::size_t n = 0;
    for (auto& pListener : m_xSocketServers) n += pListener->GetParkedCount();
    std::lock_guard<std::mutex> guard(m_xIdleLock);
    return n + m_xParked.size();
}

std::size_t VLHTTPxServer::GetIdleRequestThreadCount() {
    std::lock_guard<std::mutex> guard(m_xIdleLock);
    return m_xIdleWorkers.size();
}

std::int64_t VLHTTPxServer::GetUnauthenticatedBytes() {
    std::lock_guard<std::mutex> guard(m_xBudgetLock);
    return m_llUnauthenticatedBytes;
}

// --- Lifecycle -----------------------------------------------------------------------

bool VLHTTPxServer::CanCreate() {
    CMTALock lock(this);
    if (!lock) return false;
    if (!m_xSocketServers.empty()) {
        m_xLog.LogWarning(u"VLHTTPxServer::CanCreate() - m_xSocketServers is not empty.");
        return false;
    }
    if (m_bNoSignatureRequired && !m_xSignatureMap.empty()) {
        m_xLog.LogWarning(
            u"VLHTTPxServer::CanCreate() - m_bNoSignatureRequired is true, but m_xSignatureMap is not "
            u"empty.");
        return false;
    }
    if (!m_bNoSignatureRequired && m_xSignatureMap.empty()) {
        m_xLog.LogWarning(
            u"VLHTTPxServer::CanCreate() - m_bNoSignatureRequired is false, but m_xSignatureMap is empty.");
        return false;
    }
    if (m_sIPAddress.empty()) {
        m_xLog.LogWarning(u"VLHTTPxServer::CanCreate() - m_sIPAddress is empty.");
        return false;
    }
    if (m_nSecurePort == 0 && m_nClearPort == 0) {
        m_xLog.LogWarning(u"VLHTTPxServer::CanCreate() - m_nSecurePort and m_nClearPort are both 0.");
        return false;
    }
    if (m_nSecurePort == 0) return true;
    vl::comm::VLOpenSSLLibrary& ssl = vl::comm::VLOpenSSLLibrary::Instance();
    if (!ssl.IsLoaded()) {
        m_xLog.LogWarning(
            u"VLHTTPxServer::CanCreate() - m_nSecurePort is set, but there was an error (%d) loading the "
            u"OpenSSL libraries.",
            ssl.GetLastLoadError());
        return false;
    }
    if (!vl::fs::FileExists(Latin1ToWString(m_sCertificateFile))) {
        m_xLog.LogWarning(
            u"VLHTTPxServer::CanCreate() - m_nSecurePort is set, but certificate file \"%ls\" does not exist "
            u"for interface \"%ls\".",
            Latin1ToWString(m_sCertificateFile), Latin1ToWString(m_sIPAddress));
        return false;
    }
    return true;
}

bool VLHTTPxServer::Create() {
    if (!CanCreate()) {
        m_xLog.LogError(u"VLHTTPxServer::Create() - VLHTTPxServer::CanCreate() failed.");
        return false;
    }
    bool bFailed = false;
    {
        CMTALock lock(this);
        if (!lock) return false;
        m_bPaused = true;
        struct ListenerPlan {
            std::uint32_t port;
            bool secure;
        };
        for (const ListenerPlan& plan :
             {ListenerPlan{m_nClearPort, false}, ListenerPlan{m_nSecurePort, true}}) {
            if (plan.port == 0) continue;
            auto pListener = std::make_unique<vl::comm::VLSocketConnectionServer>();
            const auto port = static_cast<std::uint16_t>(plan.port == kHTTPxAnyPort ? 0 : plan.port);
            if (!pListener->Configure(m_sIPAddress, port, plan.secure, plan.secure ? m_sCertificateFile : "",
                                      &VLHTTPxServer::OnAcceptConnection, this)) {
                m_xLog.LogError(u"VLHTTPxServer::Create() - VLSocketConnectionServer::Configure() failed.");
                bFailed = true;
                break;
            }
            m_xSocketServers.push_back(std::move(pListener));
        }
        if (!bFailed && m_ulMaxIdleRequestThreads != 0 && !OpenParkWait()) {
            m_xLog.LogError(
                u"VLHTTPxServer::Create() - the wait set of the parked connections failed. errno = %d.",
                errno);
            bFailed = true;
        }
        if (!bFailed) {
            m_bStopped = false;
            m_bStopping = false;
        }
    }
    if (bFailed) {
        // Not yet marked running: Shutdown only needs to drop the listeners.
        {
            CMTALock lock(this);
            m_bStopped = false;
        }
        Shutdown(false);
        return false;
    }
    return true;
}

void VLHTTPxServer::Resume() {
    bool bFailed = false;
    {
        CMTALock lock(this);
        if (!lock || m_bStopped || !m_bPaused) return;
        m_bPaused = false;
        // Every connection holds a descriptor: together they stay below the
        // process's limit less what it keeps for its own files.
        std::uint64_t ullCap = m_ulMaxRequestThreads;
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            const std::uint64_t ullFree =
                limit.rlim_cur > m_ulDescriptorReserve ? limit.rlim_cur - m_ulDescriptorReserve : 1;
            ullCap = std::min<std::uint64_t>(ullCap, ullFree);
        }
        m_ulConnectionCap = static_cast<std::uint32_t>(ullCap);
        {
            std::lock_guard<std::mutex> guard(m_xIdleLock);
            m_bParkOpen = m_hParkWait != -1;
        }
        for (auto& pListener : m_xSocketServers) {
            const VLResult r = pListener->Start();
            if (r != VLR_SUCCESS && r != VLR_NO_OPERATION) {
                m_xLog.LogError(
                    u"VLHTTPxServer::Resume() - VLSocketConnectionServer::Start() failed. nResult = %d, "
                    u"LastCommError = %d.",
                    r, pListener->GetLastError());
                bFailed = true;
                break;
            }
        }
    }
    if (bFailed) Shutdown(false);
}

void VLHTTPxServer::Pause() {
    {
        CMTALock lock(this);
        if (!lock || m_bPaused) return;
        m_bPaused = true;
        // The listeners close their parked connections as they stop.
        for (auto& pListener : m_xSocketServers) pListener->Stop();
    }
    CloseParked(true);
}

void VLHTTPxServer::Shutdown(bool bDontWait) {
    {
        CMTALock lock(this);
        if (!lock) return;
        if (!m_bStopped) {
            m_bStopped = true;
            m_bStopping = true;
            m_bPaused = true;
            for (auto& pListener : m_xSocketServers) pListener->Stop();
            for (auto& [id, pWorker] : m_xWorkers) {
                if (pWorker->thread.IsValid()) pWorker->thread.RequestStop();
            }
            // A read that blocks on an idle client would otherwise hold the
            // shutdown until the connection's deadline.
            for (auto& [id, entry] : m_xRequestThreads) {
                if (entry.pTransport != nullptr) entry.pTransport->Abort();
            }
            // Idle threads end: the hand-over signal stays set for all of
            // them, and they see m_bStopping once woken.
            if (m_hHandoff != -1) {
                const std::uint64_t ullAll = 1u << 30;
                ssize_t r = ::write(m_hHandoff, &ullAll, sizeof(ullAll));
                (void)r;
            }
        }
    }
    CloseParked(true);
    if (bDontWait) return;
    for (;;) {
        {
            CMTALock lock(this);
            if (m_xRequestThreads.empty() && m_xWorkers.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::unique_ptr<vl::comm::VLSocketConnectionServer>> listeners;
    {
        CMTALock lock(this);
        listeners.swap(m_xSocketServers);
        m_xRequestThreads.clear();
        CloseParkWait();  // no thread waits on it any more
    }
    // Deleted without the server lock: a listener's destructor waits for a
    // dispatch that may be waiting for this lock in OnAcceptConnection.
    listeners.clear();
}

// --- Accepting -----------------------------------------------------------------------

void VLHTTPxServer::OnAcceptConnection(vl::comm::VLSocketConnectionServer* pListener,
                                       vl::comm::VLSocket* pTransport, void* pData) {
    if (pListener == nullptr || pTransport == nullptr || pData == nullptr) {
        delete pTransport;
        return;
    }
    try {
        static_cast<VLHTTPxServer*>(pData)->Accept(pListener, pTransport);
    } catch (...) {
    }
}

void VLHTTPxServer::Refuse(vl::comm::VLSocket* pTransport, bool bPerClient) {
    const std::string address = pTransport->GetPeerAddress();
    // A crowd held at the cap is refused over and over: one line per address
    // a minute, with what was refused since the last one.
    std::uint64_t ullRefused = 0;
    {
        const auto tNow = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> guard(m_xRefusalLock);
        if (m_xRefusals.size() >= kRefusalsKept) {
            for (auto it = m_xRefusals.begin(); it != m_xRefusals.end();) {
                it = tNow - it->second.tLogged >= kRefusalLogEvery ? m_xRefusals.erase(it) : std::next(it);
            }
            if (m_xRefusals.size() >= kRefusalsKept) m_xRefusals.clear();  // each was logged once
        }
        auto [it, bFirst] = m_xRefusals.try_emplace(address);
        Refusals& refusals = it->second;
        ++refusals.ullSince;
        if (bFirst || tNow - refusals.tLogged >= kRefusalLogEvery) {
            ullRefused = std::exchange(refusals.ullSince, 0);
            refusals.tLogged = tNow;
        }
    }
    if (ullRefused != 0) {
        m_xLog.LogError(bPerClient ? u"HTTP: Too many concurrent requests from client address: %ls. Refusing "
                                     u"connection (%llu refused in the last minute)."
                                   : u"HTTP: Too many concurrent requests. Refusing connection from client "
                                     u"address: %ls (%llu refused in the last minute).",
                        Latin1ToWString(address), static_cast<unsigned long long>(ullRefused));
    }
    // A clear connection gets its 503 without waiting (a fresh socket's send
    // buffer takes it); a TLS one would need a handshake on the accept
    // thread, so it is only closed.
    if (!pTransport->IsSecure()) {
        std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: Close\r\n";
        for (const auto& [name, value] : m_xStandingHeaders) reply += name + ": " + value + "\r\n";
        reply += "\r\n";
        const int h = pTransport->GetHandle();
        if (h != -1) {
            char scratch[4096];
            for (int i = 0; i < 16 && ::recv(h, scratch, sizeof(scratch), MSG_DONTWAIT) > 0; ++i) {
            }
            (void)::send(h, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            ::shutdown(h, SHUT_WR);
        }
    }
    delete pTransport;
}

void VLHTTPxServer::Accept(vl::comm::VLSocketConnectionServer* pListener, vl::comm::VLSocket* pTransport) {
    const std::uint64_t ullId = Admit(pTransport);
    if (ullId == 0) return;
    const Handoff connection{pListener, pTransport, ullId};
    // An idle thread takes it (the wait set wakes the most recent waiter,
    // whose stack is still warm), or a new one.
    {
        std::lock_guard<std::mutex> guard(m_xIdleLock);
        if (m_hHandoff != -1 && m_xHandoffs.size() < m_xIdleWorkers.size()) {
            m_xHandoffs.push_back(connection);
            const std::uint64_t ullOne = 1;
            ssize_t r = ::write(m_hHandoff, &ullOne, sizeof(ullOne));
            (void)r;  // a full counter wakes the threads all the same
            return;
        }
    }
    StartWorker(connection);
}

std::uint64_t VLHTTPxServer::Admit(vl::comm::VLSocket* pTransport, bool bProven) {
    std::vector<vl::comm::VLSocket*> closing;
    std::uint64_t ullId = 0;
    enum class Refusal { kNone, kAddress, kServer } refusal = Refusal::kNone;
    {
        CMTALock lock(this);
        if (!lock || m_bStopped) {
            delete pTransport;
            return 0;
        }
        std::string address = pTransport->GetPeerAddress();
        // A connection that was served before (woken from its park with a
        // request) is never refused for its address.
        const bool bNew = !pTransport->IsOpen();
        // Without idle threads the listeners keep the parked connections.
        const bool bListenerParks = m_ulMaxIdleRequestThreads == 0;
        auto listenerParked = [&](const std::string* pFrom) {
            std::size_t n = 0;
            for (auto& pListener : m_xSocketServers) {
                if (bListenerParks)
                    n += pFrom ? pListener->GetParkedCount(*pFrom) : pListener->GetParkedCount();
            }
            return n;
        };
        auto closeOldestParked = [&](const std::string& from) {
            if (TakeOldestParked(from, closing)) return true;
            for (auto& pListener : m_xSocketServers) {
                if (bListenerParks && pListener->CloseOldestParked(from)) return true;
            }
            return false;
        };
        std::unique_lock<std::mutex> idle(m_xIdleLock, std::defer_lock);
        const auto tRoomBy = std::chrono::steady_clock::now() + kRoomWait;
        // A connection gave way for this one: its descriptor is on its way
        // out, and this one waits for that.
        bool bTookPlace = false;
        for (;;) {
            // Every connection holds its descriptor until it is closed, those
            // that gave way too.
            const std::size_t nHeld = m_xRequestThreads.size() + m_nParked.load() + listenerParked(nullptr);
            // Well below both caps (an address parks no more than all do, and
            // reads no more than all the server holds) nothing gives way, and
            // the park is not looked at.
            if (nHeld < m_ulConnectionCap && nHeld < m_ulMaxRequestThreadsPerClient) break;
            if (!idle.owns_lock()) idle.lock();
            // The address's connections held without being served (parked,
            // or their handshake or request being read) stay within its cap:
            // its oldest parked connection gives way, else its slow one
            // waiting longest, unless they proved themselves; without one, a
            // new connection is refused here, before a thread or a TLS
            // handshake is spent on it.
            std::uint32_t nAddress =
                CountReading(address) + static_cast<std::uint32_t>(listenerParked(&address));
            if (auto parked = m_xParkedByAddress.find(address); parked != m_xParkedByAddress.end()) {
                nAddress += parked->second;
            }
            if (nAddress >= m_ulMaxRequestThreadsPerClient) {
                if (closeOldestParked(address)) continue;
                if (EvictSlowest(address)) {
                    bTookPlace = true;
                    continue;
                }
                if (bNew) {
                    refusal = Refusal::kAddress;
                    break;
                }
            }
            // At the server's cap a handshake or head that is slow gives way
            // first (a parked client has shown it is one, a stalled handshake
            // has not), then the oldest parked connection, whatever its
            // address, then another slow one (see EvictReading). A connection
            // being read within its first second gives way only to one that
            // proved itself: a crowd that reconnects at once would otherwise
            // churn out every handshake that takes a moment. None that proved
            // itself gives way here. Without one to give way, a new connection
            // is refused here, before a thread or a TLS handshake is spent.
            if (nHeld - m_nEvicted >= m_ulConnectionCap) {
                if (EvictReading(Reach::kSlowHeads)) {
                    bTookPlace = true;
                    continue;
                }
                if (closeOldestParked(std::string())) continue;
                if (EvictReading(Reach::kSlow) ||
                    ((bProven || IsProvenAddress(address, std::chrono::steady_clock::now())) &&
                     EvictReading(Reach::kYoung, address))) {
                    bTookPlace = true;
                    continue;
                }
                refusal = Refusal::kServer;
                break;
            }
            if (nHeld < m_ulConnectionCap) break;
            // Room comes once a connection that gave way has closed. Only a
            // connection one gave way to waits for that (a while): another
            // newcomer is refused, and its next attempt finds the room.
            if (!bTookPlace || m_bStopped || std::chrono::steady_clock::now() >= tRoomBy) {
                refusal = Refusal::kServer;
                break;
            }
            idle.unlock();
            struct {
                CMTALock& held;
                void lock() { held.Lock(); }
                void unlock() { held.Unlock(); }
            } server{lock};
            m_xRoomFreed.wait_until(server, tRoomBy);
        }
        if (refusal == Refusal::kNone) {
            pTransport->SetConnectTimeout(m_lHandshakeTimeout);
            ullId = m_ullNextRequestId++;
            RequestEntry& entry = m_xRequestThreads[ullId];
            entry.pTransport = pTransport;
            entry.clientAddress = std::move(address);
            entry.tSlowSince = std::chrono::steady_clock::now();
            entry.bProven = bProven;
            m_nServing = m_xRequestThreads.size();
        }
    }
    if (!closing.empty()) {
        m_xLog.LogVerbose(u"HTTP: Closing %llu parked connections for newer ones.",
                          static_cast<unsigned long long>(closing.size()));
    }
    for (vl::comm::VLSocket* pClosing : closing) delete pClosing;
    // Written, drained and logged without the locks, which every request
    // thread needs meanwhile.
    if (refusal != Refusal::kNone) Refuse(pTransport, refusal == Refusal::kAddress);
    return ullId;
}

bool VLHTTPxServer::IsProvenAddress(const std::string& address, std::chrono::steady_clock::time_point tNow) {
    auto it = m_xProvenAddresses.find(address);
    return it != m_xProvenAddresses.end() && tNow - it->second < kProvenAddressFor;
}

bool VLHTTPxServer::StartWorker(const Handoff& connection) {
    {
        CMTALock lock(this);
        if (lock && !m_bStopped) {
            const std::uint64_t ullWorker = m_ullNextWorkerId++;
            auto pWorker = std::make_unique<Worker>();
            pWorker->pServer = this;
            pWorker->ullId = ullWorker;
            pWorker->next = connection;
            pWorker->thread = VLThread(&VLHTTPxServer::RequestHandlingThread, pWorker.get());
            pWorker->thread.SetStackSize(kRequestThreadStackSize);
            Worker& worker = *pWorker;
            m_xWorkers.emplace(ullWorker, std::move(pWorker));
            if (worker.thread.Start()) return true;
            m_xWorkers.erase(ullWorker);
        }
    }
    if (connection.pTransport != nullptr) {
        EndRequest(connection.ullId);
        delete connection.pTransport;
    }
    return false;
}

bool VLHTTPxServer::IsSlow(const RequestEntry& entry, std::chrono::steady_clock::time_point tNow) {
    return entry.bReading && !entry.bEvicted && entry.pTransport != nullptr &&
           tNow - entry.tSlowSince >= kSlowAfter;
}

std::uint32_t VLHTTPxServer::CountSlow(const std::string& address) {
    const auto tNow = std::chrono::steady_clock::now();
    std::uint32_t n = 0;
    for (const auto& [id, entry] : m_xRequestThreads) {
        if (entry.clientAddress == address && IsSlow(entry, tNow)) ++n;
    }
    return n;
}

std::uint32_t VLHTTPxServer::CountReading(const std::string& address) {
    std::uint32_t n = 0;
    for (const auto& [id, entry] : m_xRequestThreads) {
        if (entry.clientAddress == address && entry.bReading && !entry.bEvicted) ++n;
    }
    return n;
}

void VLHTTPxServer::Evict(RequestEntry& entry, const char16_t* pszWhy) {
    m_xLog.LogVerbose(pszWhy, Latin1ToWString(entry.clientAddress));
    // Its thread's read fails at once and ends the connection; until then
    // it counts.
    entry.pTransport->Abort();
    entry.bEvicted = true;
    ++m_nEvicted;
}

bool VLHTTPxServer::EvictReading(VLHTTPxServer::Reach eReach, const std::string& spared) {
    // The connections each address holds open (served or being read).
    std::map<std::string, std::uint32_t> xCounts;
    for (const auto& [id, entry] : m_xRequestThreads) {
        if (!entry.bEvicted) ++xCounts[entry.clientAddress];
    }
    const auto tNow = std::chrono::steady_clock::now();
    RequestEntry* pChosen = nullptr;
    std::uint32_t nChosen = 0;
    for (auto& [id, entry] : m_xRequestThreads) {
        if (entry.bProven || entry.clientAddress == spared) continue;
        if (eReach == Reach::kYoung ? !entry.bReading || entry.bEvicted || entry.pTransport == nullptr
                                    : !IsSlow(entry, tNow) || (eReach == Reach::kSlowHeads && !entry.bHead)) {
            continue;
        }
        const std::uint32_t n = xCounts[entry.clientAddress];
        // One of the address holding the most, the one read longest: never
        // decided by the address's text.
        const bool bBetter =
            pChosen == nullptr || (n != nChosen ? n > nChosen : entry.tSlowSince < pChosen->tSlowSince);
        if (!bBetter) continue;
        pChosen = &entry;
        nChosen = n;
    }
    if (pChosen == nullptr) return false;
    Evict(*pChosen, u"HTTP: Closing a connection from client address %ls for a newer one.");
    return true;
}

bool VLHTTPxServer::EvictSlowest(const std::string& address) {
    const auto tNow = std::chrono::steady_clock::now();
    RequestEntry* pSlowest = nullptr;
    for (auto& [id, entry] : m_xRequestThreads) {
        if (entry.bProven || entry.clientAddress != address || !IsSlow(entry, tNow)) continue;
        if (pSlowest == nullptr || entry.tSlowSince < pSlowest->tSlowSince) pSlowest = &entry;
    }
    if (pSlowest == nullptr) return false;
    Evict(*pSlowest, u"HTTP: Closing a slow connection from client address %ls for a newer one.");
    return true;
}

void VLHTTPxServer::SetReading(std::uint64_t ullId, bool bReading) {
    CMTALock lock(this);
    auto it = m_xRequestThreads.find(ullId);
    if (it == m_xRequestThreads.end() || it->second.bReading == bReading) return;
    it->second.bReading = bReading;
    it->second.bHead = bReading;
    if (bReading) it->second.tSlowSince = std::chrono::steady_clock::now();
}

void VLHTTPxServer::SetHeadRead(std::uint64_t ullId) {
    CMTALock lock(this);
    auto it = m_xRequestThreads.find(ullId);
    if (it != m_xRequestThreads.end()) it->second.bHead = false;
}

void VLHTTPxServer::SetProvenLocked(std::uint64_t ullId, std::chrono::steady_clock::time_point tNow) {
    auto it = m_xRequestThreads.find(ullId);
    if (it == m_xRequestThreads.end()) return;
    it->second.bProven = true;
    if (m_xProvenAddresses.size() >= kProvenAddressesKept &&
        m_xProvenAddresses.count(it->second.clientAddress) == 0) {
        for (auto old = m_xProvenAddresses.begin(); old != m_xProvenAddresses.end();) {
            old = tNow - old->second >= kProvenAddressFor ? m_xProvenAddresses.erase(old) : std::next(old);
        }
        if (m_xProvenAddresses.size() >= kProvenAddressesKept) return;  // each still counts a while
    }
    m_xProvenAddresses[it->second.clientAddress] = tNow;
}

void VLHTTPxServer::MarkProven(VLHTTPxRequestContext& context) {
    context.m_bProven = true;
    CMTALock lock(this);
    SetProvenLocked(context.m_ullId, std::chrono::steady_clock::now());
}

void VLHTTPxServer::EndRequest(std::uint64_t ullId) {
    CMTALock lock(this);
    auto it = m_xRequestThreads.find(ullId);
    if (it == m_xRequestThreads.end()) return;
    const bool bEvicted = it->second.bEvicted;
    m_xRequestThreads.erase(it);
    m_nServing = m_xRequestThreads.size();
    if (bEvicted) {
        --m_nEvicted;
        m_xRoomFreed.notify_all();
    }
}

void VLHTTPxServer::EndWorker(std::uint64_t ullId) {
    std::unique_ptr<Worker> pWorker;
    {
        CMTALock lock(this);
        auto it = m_xWorkers.find(ullId);
        if (it == m_xWorkers.end()) return;
        pWorker = std::move(it->second);
        m_xWorkers.erase(it);
    }
    // The thread handle's last copy goes here, outside the lock.
}

// --- Sending -------------------------------------------------------------------------

std::string VLHTTPxServer::GetClientAddress(VLHTTPxRequestContext& context) {
    return context.m_pTransport != nullptr ? context.m_pTransport->GetPeerAddress() : std::string();
}

VLResult VLHTTPxServer::SendResponseEx(VLHTTPxRequestContext& context, std::int32_t lStatus,
                                       const std::string& body, const std::string& contentType,
                                       bool bCompress) {
    vl::http::VLHttpResponse& response = context.m_xResponse;
    vl::http::VLHttpRequest& request = context.m_xRequest;
    if (context.m_pConnection == nullptr) return vl::http::VLR_NOT_CONNECTED;
    const std::string* pBody = &body;
    std::string compressed;
    if (!response.IsHeadSent()) {
        ApplyStandingHeaders(context);
        if (bCompress) {
            for (const vl::http::VLHttpCookie& cookie : context.m_xCookiesToSet) response.AddCookie(cookie);
        }
        response.SetStatusCode(lStatus);
        if (!contentType.empty()) response.SetContentType(contentType);
        response.SetContentLength(static_cast<std::int64_t>(body.size()));
        VLZLibLibrary& zlib = VLZLibLibrary::Instance();
        if (bCompress && !body.empty() && zlib.IsLoaded()) {
            const std::string accept = request.GetAcceptEncoding();
            int bits = 0;
            vl::http::HttpContentCoding coding = vl::http::HttpCodingIdentity;
            if (accept.find(vl::http::kHttpGzip) != std::string::npos) {
                bits = VL_ZLIB_WINDOW_GZIP;
                coding = vl::http::HttpCodingGzip;
            } else if (request.AcceptsDeflate()) {
                bits = VL_ZLIB_WINDOW_RAW;
                coding = vl::http::HttpCodingDeflate;
            }
            if (bits != 0 && zlib.Compress(body.size(), body.data(), bits, compressed) == VLR_SUCCESS) {
                response.SetContentCoding(coding);
                response.SetContentLength(static_cast<std::int64_t>(compressed.size()));
                pBody = &compressed;
            }
        }
        response.SetKeepAlive(request.IsKeepAlive());
    }
    context.m_bResponseSent = true;
    VLResult r;
    if (!bCompress && request.IsHeadReceived() && !request.IsContentComplete() &&
        context.m_pTransport != nullptr) {
        // An error before the body was read: the connection closes after the
        // reply, so the body is not drained first (a refused body may be
        // large, chunked without end, or never come).
        r = context.m_pConnection->SendClosingResponse(response, request, *pBody);
    } else {
        r = context.m_pConnection->SendResponse(response, request, *pBody);
    }
    if (r != VLR_SUCCESS) {
        m_xLog.LogVerbose(
            u"HTTP: Failed to send complete HTTP response to client address: %ls. Result: %d, Comm Error: "
            u"%d.",
            Latin1ToWString(GetClientAddress(context)), r,
            context.m_pTransport != nullptr ? context.m_pTransport->GetLastError() : 0);
    }
    return r;
}

VLResult VLHTTPxServer::SendResponse(VLHTTPxRequestContext& context, const std::string& body,
                                     const std::string& contentType) {
    return SendResponseEx(context, 200, body, contentType, true);
}

VLResult VLHTTPxServer::SendHTTPError(VLHTTPxRequestContext& context, std::int32_t lStatus,
                                      const std::string& body, const std::string& contentType) {
    m_xLog.LogDebug(u"HTTP: Sending HTTP Error %d to client address: %ls.", lStatus,
                    Latin1ToWString(GetClientAddress(context)));
    return SendResponseEx(context, lStatus, body, contentType, false);
}

VLResult VLHTTPxServer::SendHTTPError(VLHTTPxRequestContext& context, std::int32_t lStatus) {
    return SendHTTPError(context, lStatus, std::string(), std::string());
}

VLResult VLHTTPxServer::SendXMLResult(VLHTTPxRequestContext& context, std::int32_t lStatus,
                                      const std::string& xml) {
    return SendResponse(context, XMLResultBody("2", lStatus, xml), vl::http::kHttpTextXml);
}

VLResult VLHTTPxServer::SendXMLStatus(VLHTTPxRequestContext& context, std::int32_t lStatus) {
    return SendResponse(context, XMLResultBody("1", lStatus, std::string()), vl::http::kHttpTextXml);
}

}  // namespace vl
