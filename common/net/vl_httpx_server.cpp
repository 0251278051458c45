#include "common/net/vl_httpx_server.h"

#include <sys/epoll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>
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
            m_bDeferring = false;  // new listeners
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
            m_xRoomFreed.notify_all();  // newcomers waiting for room end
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
        auto* pSlot = m_xRefusals.Find(address);
        if (pSlot != nullptr && m_xRefusals.IsFresh(*pSlot, tNow)) {
            ++pSlot->value;
        } else {
            ullRefused = (pSlot != nullptr ? pSlot->value : 0) + 1;
            m_xRefusals.Put(address, tNow) = 0;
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

std::uint64_t VLHTTPxServer::Admit(vl::comm::VLSocket* pTransport, std::uint64_t ullProver,
                                   std::uint64_t ullParkId) {
    std::vector<vl::comm::VLSocket*> closing;
    std::uint64_t ullId = 0;
    Refusal refusal = Refusal::kServer;
    {
        CMTALock lock(this);
        // A woken connection held its place in the park until now: from here
        // the server lock keeps every newcomer out until it holds its entry.
        if (ullParkId != 0) {
            std::lock_guard<std::mutex> guard(m_xIdleLock);
            ForgetWoken(ullParkId);
        }
        if (!lock || m_bStopped) {
            delete pTransport;
            return 0;
        }
        std::string address = pTransport->GetPeerAddress();
        std::uint64_t ullVictim = 0;
        refusal = MakeRoom(*pTransport, ullProver, closing, ullVictim);
        DeferWhileFull(refusal == Refusal::kServer);
        if (refusal == Refusal::kNone) {
            pTransport->SetConnectTimeout(m_lHandshakeTimeout);
            ullId = m_ullNextRequestId++;
            RequestEntry& entry = m_xRequestThreads[ullId];
            entry.pTransport = pTransport;
            entry.clientAddress = std::move(address);
            entry.tSlowSince = std::chrono::steady_clock::now();
            entry.ullProver = ullProver;
            entry.bWoken = ullParkId != 0;
            if (ullVictim != 0) {
                entry.ullAwaited = ullVictim;
                entry.tRoomBy = entry.tSlowSince + kRoomWait;
                ++m_nAwaitingRoom;
            }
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

std::size_t VLHTTPxServer::ListenerParked(const std::string* pAddress) {
    // Without idle threads the listeners keep the parked connections.
    std::size_t n = 0;
    if (m_ulMaxIdleRequestThreads != 0) return n;
    for (auto& pListener : m_xSocketServers)
        n += pAddress != nullptr ? pListener->GetParkedCount(*pAddress) : pListener->GetParkedCount();
    return n;
}

std::size_t VLHTTPxServer::HeldConnections() {
    return m_xRequestThreads.size() + m_nParked.load() + ListenerParked(nullptr);
}

bool VLHTTPxServer::CloseOldestParked(const std::string& address, std::vector<vl::comm::VLSocket*>& closing) {
    if (TakeOldestParked(address, closing)) return true;
    if (m_ulMaxIdleRequestThreads != 0) return false;
    for (auto& pListener : m_xSocketServers) {
        if (pListener->CloseOldestParked(address)) return true;
    }
    return false;
}

VLHTTPxServer::Refusal VLHTTPxServer::MakeRoom(vl::comm::VLSocket& transport, std::uint64_t ullProver,
                                               std::vector<vl::comm::VLSocket*>& closing,
                                               std::uint64_t& ullVictim) {
    const std::string address = transport.GetPeerAddress();
    // A connection that was served before (woken from its park with a
    // request) is never refused for its address.
    const bool bNew = !transport.IsOpen();
    // Whether the address proved itself lately, asked once at most.
    int nProvenAddress = -1;
    auto provenAddress = [&] {
        if (nProvenAddress == -1) nProvenAddress = IsProvenAddress(address, std::chrono::steady_clock::now());
        return nProvenAddress == 1;
    };
    std::unique_lock<std::mutex> idle(m_xIdleLock, std::defer_lock);
    for (;;) {
        // Every connection holds its descriptor until it is closed, those
        // that gave way too.
        const std::size_t nHeld = HeldConnections();
        // Well below both caps (an address parks no more than all do, and
        // reads no more than all the server holds) nothing gives way, and
        // the park is not looked at.
        if (nHeld < m_ulConnectionCap && nHeld < m_ulMaxRequestThreadsPerClient) return Refusal::kNone;
        if (!idle.owns_lock()) {
            // Counted again with the park held still: a parked connection
            // woken meanwhile is on its way in, counted by none of the rules
            // below, and a count that still holds it would refuse a newcomer
            // while those proven hold every place.
            idle.lock();
            continue;
        }
        // The address's connections held without being served (parked, or
        // their handshake or request being read) stay within its cap: its
        // oldest parked connection gives way, else its slow one waiting
        // longest, unless they proved themselves (and hold all it may);
        // without one, a new connection is refused here, before a thread or
        // a TLS handshake is spent on it.
        std::uint32_t nAddress = CountReading(address) + static_cast<std::uint32_t>(ListenerParked(&address));
        const std::uint32_t nParked = ParkedAt(address);
        nAddress += nParked;
        if (nAddress >= m_ulMaxRequestThreadsPerClient) {
            if (CloseOldestParked(address, closing)) continue;
            if (const std::uint64_t ullSlow = EvictSlowest(address); ullSlow != 0) {
                ullVictim = ullSlow;
                continue;
            }
            if (bNew && YieldProvenPlace(address, nAddress, closing)) continue;
            if (bNew) return Refusal::kAddress;
        }
        // At the server's cap a handshake or head that is slow gives way
        // first (a parked client has shown it is one, a stalled handshake
        // has not); to a newcomer that sent its first flight whole at once,
        // also one that has stalled, unless a head of its address stalled
        // lately (a crowd that stalls after a whole first flight would churn
        // out its own heads as fast as it reconnects, and a fresh client
        // would have to win a race with it); then the oldest parked
        // connection, whatever its address, then another slow one (see
        // EvictReading). A connection being read within its first second
        // gives way to no other newcomer but one that proved itself, and
        // only when it is of an address holding at least as many places: a
        // crowd that reconnects at once would otherwise churn out every
        // handshake that takes a moment, and a crowd that stalls would churn
        // out its own, never older than the time it takes to stall. Being
        // proven spares a connection while it is served or parked, not while
        // its request arrives slowly. A proven connection served or parked
        // gives way here only when those proven hold every place, and only
        // to a newcomer (see YieldProvenPlace). Without one to give way, a
        // new connection is refused here, before a thread or a TLS handshake
        // is spent; one woken from its park is let in all the same (below).
        // The room that connections giving way leave is for the newcomers
        // they gave way to: another new one needs a place of its own.
        if (nHeld - m_nEvicted >= m_ulConnectionCap ||
            (bNew && ullVictim == 0 && nHeld >= m_ulConnectionCap)) {
            const auto tNow = std::chrono::steady_clock::now();
            const std::uint32_t* pStalls = m_xStalledAddresses.FindFresh(address, tNow);
            const bool bSent =
                bNew && SentFirstFlight(transport) && (pStalls == nullptr || *pStalls < kStallsKept);
            std::uint64_t ullEvicted = EvictReading(Reach::kSlowHeads);
            if (ullEvicted == 0 && bSent) ullEvicted = EvictReading(Reach::kStalledHeads);
            if (ullEvicted == 0 && CloseOldestParked(std::string(), closing)) continue;
            if (ullEvicted == 0) ullEvicted = EvictReading(Reach::kSlow);
            // What the newcomer's address holds (besides the newcomer).
            const std::uint32_t nHolds =
                CountOpen(address) + nParked + static_cast<std::uint32_t>(ListenerParked(&address));
            if (ullEvicted == 0 && (ullProver != 0 || provenAddress()))
                ullEvicted = EvictReading(Reach::kYoung, address, nHolds);
            if (ullEvicted != 0) {
                ullVictim = ullEvicted;
                continue;
            }
            if (bNew && YieldProvenPlace(std::string(), nHeld - m_nEvicted, closing, &address, nHolds))
                continue;
            if (bNew) return Refusal::kServer;
        }
        if (nHeld < m_ulConnectionCap) {
            ullVictim = 0;
            return Refusal::kNone;
        }
        // A connection woken from its park has held its descriptor all
        // along: room is on its way (less the connections giving way than
        // the cap are held), and it waits for nothing.
        if (!bNew) {
            ullVictim = 0;
            return Refusal::kNone;
        }
        // Room comes once the connection that gave way has closed: the
        // newcomer waits for that (a while, on its own thread; a few at a
        // time, besides those of an address that proved itself).
        if (ullVictim == 0 || (m_nAwaitingRoom >= kRoomAwaitersMax && !provenAddress()))
            return Refusal::kServer;
        return Refusal::kNone;
    }
}

void VLHTTPxServer::DeferWhileFull(bool bRefused) {
    // Full once a newcomer was refused for the server's cap; no longer once
    // a quarter of the places is free.
    const bool bFull = bRefused || (m_bDeferring && HeldConnections() * 4 > m_ulConnectionCap * 3);
    if (bFull == m_bDeferring) return;
    // A listener that refused keeps the old state: the next pass tries again.
    bool bApplied = true;
    for (auto& pListener : m_xSocketServers)
        bApplied = pListener->SetDeferAccept(bFull ? kDeferAcceptFor : 0) && bApplied;
    if (bApplied) m_bDeferring = bFull;
}

bool VLHTTPxServer::SentFirstFlight(vl::comm::VLSocket& transport) {
    const int h = transport.GetHandle();
    int nUnread = 0;
    if (h == -1 || ::ioctl(h, SIOCINQ, &nUnread) != 0 || nUnread <= 0) return false;
    if (transport.IsSecure()) {
        // A whole TLS record (the ClientHello): its header gives its length.
        unsigned char header[5];
        return ::recv(h, header, sizeof(header), MSG_PEEK | MSG_DONTWAIT) == sizeof(header) &&
               nUnread >= 5 + ((header[3] << 8) | header[4]);
    }
    // A whole request head, as far as a look at its first bytes shows.
    char head[4096];
    const ssize_t n = ::recv(h, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
    return n > 0 &&
           std::string_view(head, static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

namespace {

// The server lock in the form a condition variable waits with.
struct ServerLockRef {
    CMTALock& held;
    void lock() { held.Lock(); }
    void unlock() { held.Unlock(); }
};

}  // namespace

bool VLHTTPxServer::AwaitRoom(std::uint64_t ullId) {
    CMTALock lock(this);
    auto it = m_xRequestThreads.find(ullId);
    if (it == m_xRequestThreads.end()) return false;
    if (it->second.ullAwaited == 0) return true;
    // The entry stays while its own thread waits here.
    ServerLockRef server{lock};
    const std::uint64_t ullAwaited = std::exchange(it->second.ullAwaited, 0);
    const bool bRoom = m_xRoomFreed.wait_until(
        server, it->second.tRoomBy, [&] { return m_bStopped || m_xRequestThreads.count(ullAwaited) == 0; });
    --m_nAwaitingRoom;
    return bRoom && !m_bStopped;
}

bool VLHTTPxServer::IsProvenAddress(const std::string& address, std::chrono::steady_clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xProvenLock);
    return m_xProvenAddresses.FindFresh(address, tNow) != nullptr;
}

void VLHTTPxServer::AddProvenAddress(const std::string& address, std::chrono::steady_clock::time_point tNow) {
    std::lock_guard<std::mutex> guard(m_xProvenLock);
    m_xProvenAddresses.Put(address, tNow) = true;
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

bool VLHTTPxServer::IsStalled(const RequestEntry& entry, std::chrono::steady_clock::time_point tNow) {
    if (!entry.bHead || !entry.bReading || entry.bEvicted || entry.bWoken || entry.pTransport == nullptr ||
        tNow - entry.tSlowSince < kStalledAfter) {
        return false;
    }
    // The kernel knows when the last bytes came, also those the TLS library
    // reads during a handshake; bytes not yet read are the server's delay.
    const int h = entry.pTransport->GetHandle();
    tcp_info info{};
    socklen_t length = sizeof(info);
    int nUnread = 0;
    return h != -1 && ::getsockopt(h, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_last_data_recv >= static_cast<std::uint32_t>(kStalledAfter.count()) &&
           ::ioctl(h, SIOCINQ, &nUnread) == 0 && nUnread == 0;
}

std::uint32_t VLHTTPxServer::CountSlow(const std::string& address) {
    const auto tNow = std::chrono::steady_clock::now();
    std::uint32_t n = 0;
    for (const auto& [id, entry] : m_xRequestThreads) {
        if (entry.clientAddress == address && IsSlow(entry, tNow)) ++n;
    }
    return n;
}

std::uint32_t VLHTTPxServer::CountOpen(const std::string& address) {
    std::uint32_t n = 0;
    for (const auto& [id, entry] : m_xRequestThreads) {
        if (entry.clientAddress == address && !entry.bEvicted) ++n;
    }
    return n;
}

std::uint32_t VLHTTPxServer::ParkedAt(const std::string& address) {
    const auto it = m_xParkedByAddress.find(address);
    return it != m_xParkedByAddress.end() ? it->second : 0;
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

std::uint64_t VLHTTPxServer::EvictReading(VLHTTPxServer::Reach eReach, const std::string& spared,
                                          std::uint32_t nNewcomerHolds) {
    // The connections each address holds open (served or being read).
    std::map<std::string, std::uint32_t> xCounts;
    for (const auto& [id, entry] : m_xRequestThreads) {
        if (!entry.bEvicted) ++xCounts[entry.clientAddress];
    }
    // A young one of an address with a proven connection is most likely
    // that client's on its way too: spared.
    std::set<std::string> xProvenAt;
    if (eReach == Reach::kYoung) {
        for (const auto& [id, entry] : m_xRequestThreads) {
            if (entry.ullProver != 0 && !entry.bEvicted) xProvenAt.insert(entry.clientAddress);
        }
        for (const auto& [id, parked] : m_xParked) {
            if (parked.ullProver != 0) xProvenAt.insert(parked.clientAddress);
        }
    }
    const auto tNow = std::chrono::steady_clock::now();
    RequestEntry* pChosen = nullptr;
    std::uint64_t ullChosen = 0;
    std::uint32_t nChosen = 0;
    auto reached = [&](const RequestEntry& entry) {
        switch (eReach) {
            case Reach::kSlowHeads:
                return entry.bHead && IsSlow(entry, tNow);
            case Reach::kStalledHeads:
                return IsStalled(entry, tNow);
            case Reach::kSlow:
                return IsSlow(entry, tNow);
            case Reach::kYoung:
                return entry.bReading && !entry.bEvicted && entry.pTransport != nullptr;
        }
        return false;
    };
    for (auto& [id, entry] : m_xRequestThreads) {
        // A young one that proved itself is on its way; a slow or stalled
        // one gives way whoever proved it, after those that did not.
        if ((entry.ullProver != 0 && eReach == Reach::kYoung) || entry.clientAddress == spared ||
            !reached(entry)) {
            continue;
        }
        const std::uint32_t n = xCounts[entry.clientAddress];
        // A young one only for a newcomer whose address holds no more.
        if (eReach == Reach::kYoung && (n + ParkedAt(entry.clientAddress) < nNewcomerHolds ||
                                        xProvenAt.count(entry.clientAddress) != 0)) {
            continue;
        }
        // An unproven one before a proven one, then one of the address
        // holding the most, the one read longest: never decided by the
        // address's text.
        const bool bBetter = pChosen == nullptr ||
                             ((entry.ullProver == 0) != (pChosen->ullProver == 0)
                                  ? entry.ullProver == 0
                                  : (n != nChosen ? n > nChosen : entry.tSlowSince < pChosen->tSlowSince));
        if (!bBetter) continue;
        pChosen = &entry;
        ullChosen = id;
        nChosen = n;
    }
    if (pChosen == nullptr) return 0;
    if (eReach != Reach::kYoung && pChosen->bHead) RememberStalled(pChosen->clientAddress, tNow);
    Evict(*pChosen, u"HTTP: Closing a connection from client address %ls for a newer one.");
    return ullChosen;
}

void VLHTTPxServer::RememberStalled(const std::string& address, std::chrono::steady_clock::time_point tNow) {
    const auto* pSlot = m_xStalledAddresses.Find(address);
    const bool bFresh = pSlot != nullptr && m_xStalledAddresses.IsFresh(*pSlot, tNow);
    std::uint32_t& nStalls = m_xStalledAddresses.Put(address, tNow);
    nStalls = bFresh ? nStalls + 1 : 1;
}

bool VLHTTPxServer::YieldProvenPlace(const std::string& address, std::size_t nHeld,
                                     std::vector<vl::comm::VLSocket*>& closing, const std::string* pNewcomer,
                                     std::uint32_t nNewcomerHolds) {
    // The places each prover holds (of the address: those held without
    // being served); those giving way are counted by nobody.
    std::map<std::uint64_t, std::uint32_t> xHeld;
    std::size_t nProven = 0;
    for (const auto& [id, entry] : m_xRequestThreads) {
        if (entry.ullProver == 0 || entry.bEvicted ||
            (!address.empty() && (entry.clientAddress != address || !entry.bReading))) {
            continue;
        }
        ++xHeld[entry.ullProver];
        ++nProven;
    }
    auto inScope = [&](const Parked& parked) {
        return parked.ullProver != 0 && (address.empty() || parked.clientAddress == address);
    };
    for (const auto& [id, parked] : m_xParked) {
        if (!inScope(parked)) continue;
        ++xHeld[parked.ullProver];
        ++nProven;
    }
    if (nProven < nHeld) return false;
    // Of the prover holding the most, its connection parked longest. One
    // served is not asked: it may be in the middle of an answer, and a
    // quiet one lingers on its thread only while fewer than half the places
    // are served, so at the cap most of them are parked or busy.
    std::uint32_t nMost = 0;
    for (const auto& [id, parked] : m_xParked)
        if (inScope(parked) && !parked.bWaking) nMost = std::max(nMost, xHeld[parked.ullProver]);
    for (const auto& [tDeadline, ullId] : m_xParkDeadlines) {
        auto it = m_xParked.find(ullId);
        if (it == m_xParked.end() || !inScope(it->second) || xHeld[it->second.ullProver] != nMost) continue;
        // A newcomer of an address that holds, besides this place, half as
        // many as the prover giving way or more is one of the crowd holding
        // every place: it waits for one to close. One of an address holding
        // nothing, or a few (a monitor, an administrator's browser), takes
        // it, however many of the crowd's own knock meanwhile.
        if (pNewcomer != nullptr) {
            const std::uint32_t nBesides = nNewcomerHolds - (it->second.clientAddress == *pNewcomer ? 1 : 0);
            if (nBesides * 2 >= nMost) return false;
        }
        closing.push_back(it->second.pTransport);
        ForgetParked(it);
        return true;
    }
    return false;
}

std::uint64_t VLHTTPxServer::EvictSlowest(const std::string& address) {
    const auto tNow = std::chrono::steady_clock::now();
    auto slowest = m_xRequestThreads.end();
    for (auto it = m_xRequestThreads.begin(); it != m_xRequestThreads.end(); ++it) {
        const RequestEntry& entry = it->second;
        if (entry.clientAddress != address || !IsSlow(entry, tNow)) continue;
        // Whoever proved it: an unproven one first.
        const RequestEntry* pBest = slowest != m_xRequestThreads.end() ? &slowest->second : nullptr;
        if (pBest == nullptr ||
            ((entry.ullProver == 0) != (pBest->ullProver == 0) ? entry.ullProver == 0
                                                               : entry.tSlowSince < pBest->tSlowSince)) {
            slowest = it;
        }
    }
    if (slowest == m_xRequestThreads.end()) return 0;
    if (slowest->second.bHead) RememberStalled(address, tNow);
    Evict(slowest->second, u"HTTP: Closing a slow connection from client address %ls for a newer one.");
    return slowest->first;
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
    if (it == m_xRequestThreads.end()) return;
    it->second.bHead = false;
    it->second.bWoken = false;  // what was read ahead is read
    // A client whose head arrived whole has shown it is one.
    if (m_xStalledAddresses.Size() != 0) m_xStalledAddresses.Erase(it->second.clientAddress);
}

std::uint32_t VLHTTPxServer::CountProven(std::uint64_t ullProver) {
    std::uint32_t n = 0;
    for (const auto& [id, entry] : m_xRequestThreads)
        n += entry.ullProver == ullProver && !entry.bEvicted ? 1 : 0;
    std::lock_guard<std::mutex> guard(m_xIdleLock);
    for (const auto& [id, parked] : m_xParked) n += parked.ullProver == ullProver ? 1 : 0;
    return n;
}

bool VLHTTPxServer::SetProvenLocked(std::uint64_t ullId, std::uint64_t ullProver) {
    auto it = m_xRequestThreads.find(ullId);
    if (it == m_xRequestThreads.end() || CountProven(ullProver) >= ProvenBound()) return false;
    it->second.ullProver = ullProver;
    return true;
}

std::uint64_t VLHTTPxServer::ProverOf(const std::string& sProver) {
    const std::uint64_t ullHash = std::hash<std::string>()(sProver);
    return ullHash != 0 ? ullHash : 1;
}

void VLHTTPxServer::Prove(VLHTTPxRequestContext& context, std::uint64_t ullProver) {
    // A session's next requests on its connection ask nothing of the
    // server: the connection is proven already, or its account has proved
    // as many as it may.
    if (context.m_ullOffered == ullProver || context.m_ullProver != 0) return;
    context.m_ullOffered = ullProver;
    bool bProven;
    {
        CMTALock lock(this);
        bProven = SetProvenLocked(context.m_ullId, ullProver);
    }
    if (!bProven) return;
    context.m_ullProver = ullProver;
    if (context.m_pTransport != nullptr) {
        AddProvenAddress(context.m_pTransport->GetPeerAddress(), std::chrono::steady_clock::now());
    }
}

void VLHTTPxServer::MarkProven(VLHTTPxRequestContext& context, const std::string& sProver) {
    Prove(context, ProverOf("account:" + sProver));
}

void VLHTTPxServer::EndRequest(std::uint64_t ullId) {
    CMTALock lock(this);
    auto it = m_xRequestThreads.find(ullId);
    if (it == m_xRequestThreads.end()) return;
    const bool bEvicted = it->second.bEvicted;
    m_xRequestThreads.erase(it);
    m_nServing = m_xRequestThreads.size();
    if (bEvicted) --m_nEvicted;
    if (bEvicted || m_nAwaitingRoom != 0) m_xRoomFreed.notify_all();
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
