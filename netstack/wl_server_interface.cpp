#include "netstack/wl_server_interface.h"

#include "common/net/vl_http_framing.h"
#include "netstack/wl_errors.h"
#include "netstack/wl_http_text.h"
#include "netstack/wl_library.h"
#include "netstack/wl_timeout_queue.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <set>
#include <system_error>

namespace wirelane2 {

namespace {

constexpr int kHandshakeTimeoutMs = 10000;
// From the start of the wait for a request head (kept-alive connections
// included) until the head is complete.
constexpr int32_t kHeadDeadlineSeconds = 10;

// A connection that has waited this long for its handshake or head, or whose
// body the host has waited on this long without a byte, is slow (or idle) and
// gives way to a new one past a cap; a younger one does not, so
// a crowd that reconnects at once cannot make the server start a thread for
// every attempt.
constexpr int64_t kSlowAfterMs = 1000;
// How long a newcomer waits for the one that gave way to it to close.
constexpr int64_t kRoomWaitMs = 2000;
// Ended workers are joined before a new one starts: near the cap every time,
// elsewhere once this many have ended (by then most have exited, so the join
// costs next to nothing). None is detached: a detached thread still exiting
// is a thread the caps could not see, and a crowd evicted and back at once
// would find the cap full of them.
constexpr uint64_t kJoinNearCap = 64;

// The servers alive, so that CloseWirelane can stop them.
std::mutex g_serversLock;
std::set<ServerNetworkInterface*> g_servers;

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

ConnectionEntry::~ConnectionEntry() {
    connection.Close();
    if (tls) SSL_free(tls);
}

ServerNetworkInterface::ServerNetworkInterface(const char* bind_address, int32_t tls_port, int32_t http_port,
                                               uint32_t request_buffer_size, const char* pem_path,
                                               bool start_suspended, SNIRequestCallback on_request,
                                               SNIConnectionClosedCallback on_closed)
    : m_generation(CurrentGeneration()) {
    {
        std::lock_guard lock(g_serversLock);
        g_servers.insert(this);
    }
    m_tls.port = tls_port < 0 ? -1 : tls_port;
    m_plain.port = http_port < 0 ? -1 : http_port;
    m_tls.secure = true;
    std::snprintf(m_bindAddress, sizeof m_bindAddress, "%s", bind_address ? bind_address : "0.0.0.0");
    m_requestBufferSize = request_buffer_size > 4000 ? request_buffer_size : 4000;
    if (!on_request) {
        lastServerError = -2004;
        m_plain.stopTime = m_tls.stopTime = Now();
        return;
    }
    m_onRequest = on_request;
    m_onClosed = on_closed;
    try {
        std::lock_guard lock(m_listenerLock);  // a CloseWirelane meanwhile stops them once they stand
        StartListeners(pem_path, start_suspended);
    } catch (...) {
        Shutdown();  // no listener thread outlives a handle that was never made
        throw;
    }
}

void ServerNetworkInterface::StartListeners(const char* pem_path, bool start_suspended) {
    if (NetworkLibrary* library = NetworkLibrary::Instance())
        m_tlsContext = library->CreateServerContext(pem_path);
    if (m_plain.port != -1) {
        m_plain.socket = std::make_unique<server>(m_bindAddress, m_plain.port, "HTTP channel");
        StartListener(m_plain, start_suspended);
    }
    if (m_tls.port != -1) {
        if (!m_tlsContext) {
            lastServerError = -2006;
            m_tls.stopTime = Now();
        } else {
            m_tls.socket = std::make_unique<sserver>(m_bindAddress, m_tls.port, m_tlsContext);
            StartListener(m_tls, start_suspended);
        }
    }
}

void ServerNetworkInterface::StartListener(Listener& listener, bool start_suspended) {
    if (!listener.socket->Open()) {
        lastServerError = listener.socket->LastError();
        listener.socket.reset();
        listener.stopTime = Now();
        return;
    }
    if (start_suspended) listener.socket->Close(0);
    listener.stopTime = 0;
    try {
        listener.thread = std::thread([this, &listener] { ListenerThread(listener); });
    } catch (const std::system_error&) {
        lastServerError = -2005;
        listener.socket.reset();
        listener.stopTime = Now();
    }
}

ServerNetworkInterface::~ServerNetworkInterface() {
    Shutdown();
}

void ServerNetworkInterface::PauseListener(int ms) {
    std::unique_lock lock(m_pauseLock);
    m_pauseWake.wait_for(lock, std::chrono::milliseconds(ms));
}

void ServerNetworkInterface::ListenerThread(Listener& listener) {
    int pause_after_500 = listener.secure ? 1000 : 100;
    while (m_running.load()) {
        char address[16] = {};
        SSL* tls = nullptr;
        int32_t port = 0;
        int fd = listener.socket->Accept(address, &tls, &port);
        if (fd >= 0 && !LibraryOpen()) {  // accepted as the library closed
            if (tls) SSL_free(tls);
            ::close(fd);
            continue;
        }
        if (fd < 0) {
            if (m_running.load()) {
                lastServerError = listener.socket->LastError();
                PauseListener(1000);
            }
            continue;
        }
        if (!ServeConnection(fd, tls, listener.secure, address, port)) PauseListener(pause_after_500);
    }
    listener.stopTime = Now();
}

bool ServerNetworkInterface::ServeConnection(int fd, SSL* tls, bool secure, const char* address,
                                             int32_t port) {
    EntryPin entry;
    try {
        entry = std::make_shared<ConnectionEntry>();
    } catch (const std::bad_alloc&) {
        // Nothing can be said on a connection without an object to say it with.
        if (tls) SSL_free(tls);
        ::close(fd);
        lastServerError = 500;
        return false;
    }
    entry->server = this;
    entry->secure = secure;
    entry->tls = tls;
    std::snprintf(entry->clientAddress, sizeof entry->clientAddress, "%s", address ? address : "");
    entry->clientPort = port;
    if (tls) {
        entry->connection.AttachTls(fd, tls);
    } else {
        entry->connection.Attach(fd);
    }
    // Past the caps and with no connection to give way, the new one goes at
    // once, costing no thread; the listener goes on without a pause.
    try {
        if (!Admit(*entry)) return true;
    } catch (const std::bad_alloc&) {
        lastServerError = 500;
        return false;
    }
    try {
        entry->request = std::make_unique<char[]>(m_requestBufferSize);
        entry->request[0] = '\0';
        ++m_openConnections;
        try {
            // A connection's thread counts with it: ended ones are joined
            // here, in batches or near the cap (kJoinNearCap).
            std::lock_guard lock(m_workersLock);
            if (m_endedWorkers.size() >= kJoinNearCap ||
                m_openConnections.load() + m_endedWorkers.size() + kJoinNearCap > TotalCap())
                JoinEndedWorkersLocked();
            entry->worker = std::thread(&ServerNetworkInterface::Worker, this, entry);
        } catch (...) {
            --m_openConnections;
            throw;
        }
    } catch (...) {
        if (!tls) entry->connection.SendStatus("500 Internal Server Error");
        entry->connection.Close();
        Release(*entry);
        lastServerError = 500;
        return false;
    }
    return true;
}

void ServerNetworkInterface::SetConnectionLimits(uint32_t per_address, uint32_t total) {
    m_perAddressCap = per_address ? per_address : kDefaultPerAddressCap;
    m_totalCap = total ? total : kDefaultTotalCap;
}

uint32_t ServerNetworkInterface::TotalCap() const {
    uint32_t cap = m_totalCap.load();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        uint64_t usable = limit.rlim_cur > kDescriptorReserve ? limit.rlim_cur - kDescriptorReserve : 1;
        if (usable < cap) cap = static_cast<uint32_t>(usable);
    }
    return cap;
}

void ServerNetworkInterface::UnlistLocked(ConnectionEntry& entry) {
    m_admitted.erase(entry.admittedAt);
    entry.admitted = false;
    if (entry.phase.load() == ConnectionEntry::Phase::kLeaving) {
        --m_leaving;
        --entry.addressCount->leaving;
    }
    if (--entry.addressCount->held == 0) m_perAddress.erase(entry.clientAddress);
    entry.addressCount = nullptr;
    m_roomFreed.notify_all();
}

ServerNetworkInterface::Victim ServerNetworkInterface::ChooseVictimLocked(const AddressCount* address,
                                                                          int64_t min_wait_ms,
                                                                          int64_t now) const {
    using Phase = ConnectionEntry::Phase;
    auto staying = [](const AddressCount* count) { return count->held - count->leaving; };
    Victim victim;
    for (ConnectionEntry* other : m_admitted) {
        if (address && other->addressCount != address) continue;
        // Idle since: waiting for a head, or with the host waiting on a body
        // that has brought nothing since.
        int64_t since;
        Phase phase = other->phase.load();
        if (phase == Phase::kWaiting) {
            since = other->waitingSince.load();
        } else if (phase == Phase::kServing && other->bodyReadSince.load() != 0) {
            since = std::max(other->bodyReadSince.load(), other->connection.LastReceiveMs());
        } else {
            continue;
        }
        if (now - since < min_wait_ms) continue;
        bool before = !victim.entry;
        if (!before && !address && staying(other->addressCount) != staying(victim.entry->addressCount)) {
            before = staying(other->addressCount) > staying(victim.entry->addressCount);
        } else if (!before) {
            before = since < victim.idleSince;
        }
        if (before) victim = Victim{other, since, phase};
    }
    return victim;
}

bool ServerNetworkInterface::EvictLocked(const Victim& victim) {
    using Phase = ConnectionEntry::Phase;
    ConnectionEntry& entry = *victim.entry;
    Phase expected = victim.phase;
    if (expected == Phase::kServing && entry.bodyReadSince.load() == 0) return false;  // its read just ended
    if (!entry.phase.compare_exchange_strong(expected, Phase::kLeaving)) return false;
    ++m_leaving;
    ++entry.addressCount->leaving;
    // Its worker's read (or the host's read of the body) fails and it ends;
    // the descriptor is closed there, never under a reader.
    entry.connection.ShutdownReceives();
    return true;
}

bool ServerNetworkInterface::Admit(ConnectionEntry& entry) {
    entry.waitingSince = SteadyMs();
    const uint32_t per_address = m_perAddressCap.load();
    const uint32_t total = TotalCap();
    std::unique_lock lock(m_admitLock);
    const int64_t deadline = SteadyMs() + kRoomWaitMs;
    bool took_anothers_place = false;
    for (;;) {
        const int64_t now = SteadyMs();
        auto found = m_perAddress.find(entry.clientAddress);
        AddressCount* mine = found != m_perAddress.end() ? &found->second : nullptr;
        const uint32_t mine_staying = mine ? mine->held - mine->leaving : 0;
        Victim victim;
        if (mine_staying >= per_address) {
            victim = ChooseVictimLocked(mine, kSlowAfterMs, now);
            if (!victim.entry) return false;
        } else if (m_admitted.size() - m_leaving >= total) {
            victim = ChooseVictimLocked(nullptr, kSlowAfterMs, now);
            // A crowd that reconnects as soon as it is closed keeps all its
            // connections young: a newcomer of an address holding fewer takes
            // the place of the busiest address's longest waiting, however
            // young, or that crowd would keep every other address out.
            if (!victim.entry) victim = ChooseVictimLocked(nullptr, 0, now);
            if (victim.entry && now - victim.idleSince < kSlowAfterMs &&
                victim.entry->addressCount->held - victim.entry->addressCount->leaving <= mine_staying + 1)
                victim = Victim();
            if (!victim.entry) return false;
        } else if ((mine && mine->held >= per_address) || m_admitted.size() >= total) {
            // Room comes when one that was made to leave has closed. The
            // listener waits for it only for a newcomer that took another
            // address's place or whose address holds fewer than the busiest: a
            // crowd's newcomer is closed (its next attempt finds the room), so
            // that the crowd cannot keep the listener from everyone else.
            if (!m_running.load() || now >= deadline ||
                !(took_anothers_place || BusierAddressLocked(mine_staying + 1)))
                return false;
            m_roomFreed.wait_for(lock, std::chrono::milliseconds(deadline - now));
            continue;
        } else {
            if (!mine) mine = &m_perAddress.emplace(entry.clientAddress, AddressCount()).first->second;
            entry.admittedAt = m_admitted.insert(m_admitted.end(), &entry);
            entry.addressCount = mine;
            ++mine->held;
            entry.admitted = true;
            return true;
        }
        // When its worker claimed it meanwhile, the next pass chooses again.
        if (EvictLocked(victim) && victim.entry->addressCount != mine) took_anothers_place = true;
    }
}

bool ServerNetworkInterface::BusierAddressLocked(uint32_t count) const {
    for (const auto& [address, held] : m_perAddress) {
        if (held.held - held.leaving > count) return true;
    }
    return false;
}

void ServerNetworkInterface::JoinEndedWorkersLocked() {
    for (std::thread& ended : m_endedWorkers) ended.join();
    m_endedWorkers.clear();
}

void ServerNetworkInterface::Release(ConnectionEntry& entry) {
    std::lock_guard lock(m_admitLock);
    if (entry.admitted) UnlistLocked(entry);
}

void ServerNetworkInterface::StartServing(ConnectionEntry& entry) {
    auto expected = ConnectionEntry::Phase::kWaiting;
    entry.phase.compare_exchange_strong(expected, ConnectionEntry::Phase::kServing);
}

bool ServerNetworkInterface::WaitAgain(ConnectionEntry& entry) {
    // Idle from here (the first wait counts from the accept).
    entry.waitingSince = SteadyMs();
    auto expected = ConnectionEntry::Phase::kServing;
    return entry.phase.compare_exchange_strong(expected, ConnectionEntry::Phase::kWaiting);
}

BodyRead::BodyRead(ConnectionEntry& entry) : m_entry(entry) {
    m_entry.bodyReadSince = SteadyMs();
}

void ServerNetworkInterface::Worker(EntryPin entry) {
    HttpServerConnection& connection = entry->connection;
    // A connection counts against the caps until its descriptor is closed.
    auto end = [this](EntryPin& ended) {
        ended->connection.Close();
        Release(*ended);
        {
            std::lock_guard lock(m_workersLock);
            try {
                m_endedWorkers.push_back(std::move(ended->worker));
            } catch (const std::bad_alloc&) {
            }
            if (ended->worker.joinable()) ended->worker.detach();
        }
        ended.reset();
        --m_openConnections;  // the last touch of this object: shutdown may free it now
    };
    if (entry->secure) {
        if (!connection.AcceptTls(kHandshakeTimeoutMs, [this] { return m_running.load(); })) {
            lastServerError = connection.LastError();
            end(entry);
            return;
        }
    }
    if (!AddConnection(entry)) {
        end(entry);
        return;
    }
    uint64_t id = entry->id;
    char* buffer = entry->request.get();
    for (;;) {
        HttpServerConnection::HeadShape shape;
        bool read;
        {
            // A peer that sends no complete head in time (a silent one, a TLS
            // client on the plain port) gives its worker back.
            TimeoutGuard deadline(kHeadDeadlineSeconds, TimeoutKind::kServer, this, id);
            read = connection.ReadRequestHead(buffer, m_requestBufferSize, &shape);
        }
        if (!read) break;
        StartServing(*entry);
        if (!NoteBody(*entry, shape)) {
            // A head another reader could frame differently: what follows it
            // cannot be told apart from a next request.
            lastServerError = 400;
            connection.SendBadRequest();
            break;
        }
        int version = 0;
        int32_t refused = CheckRequestLine(buffer, m_requestBufferSize, shape.cut, version);
        try {
            if (refused == 0) {
                m_onRequest(Handle(), id);
            } else {
                connection.SendStatus(buffer);
            }
        } catch (...) {
            break;
        }
        // A cut head, a malformed one or an unread body leaves bytes that must
        // not be read as the next request; chunked framing below HTTP/1.1 is
        // faulty framing, answered once.
        if (std::strstr(buffer, "Connection: close") || shape.cut || refused == 400 ||
            BodyLeftUnread(*entry) || vl::http::HttpChunkedNeedsClose(version, entry->chunked) ||
            !WaitAgain(*entry))
            break;
    }
    try {
        if (m_onClosed) m_onClosed(Handle(), id);
    } catch (...) {
    }
    RemoveConnection(id);
    end(entry);
}

bool ServerNetworkInterface::NoteBody(ConnectionEntry& entry, const HttpServerConnection::HeadShape& shape) {
    entry.chunked = false;
    entry.chunkedDone = false;
    entry.declared = 0;
    entry.consumed = 0;
    const char* head = entry.request.get();
    if (shape.stray || std::strlen(head) != shape.length) return false;  // a lone CR or LF, a NUL
    // The header lines after the request line, each ended by its CR; the
    // last line of a cut head may be cut itself and is not judged.
    std::string_view lines(head, shape.length);
    size_t end = lines.find('\r');
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    vl::http::HttpHeadFramingCheck check;
    while (!lines.empty()) {
        end = lines.find('\r');
        if (end == std::string_view::npos || (shape.cut && end + 1 == lines.size())) break;
        if (!check.AddLine(lines.substr(0, end))) return false;
        lines.remove_prefix(end + 1);
    }
    entry.chunked = check.Framing().bChunked;
    entry.declared = check.Framing().nLength;
    return true;
}

bool ServerNetworkInterface::BodyLeftUnread(const ConnectionEntry& entry) const {
    if (entry.chunked) return !entry.chunkedDone;
    return entry.consumed.load() < entry.declared;
}

void ServerNetworkInterface::RefuseBody(ConnectionEntry& entry) {
    lastServerError = 400;
    entry.connection.SendBadRequest();
    entry.connection.Close();
}

const void* ServerNetworkInterface::ReceiveChunk(ConnectionEntry& entry, int32_t& length) {
    length = -1;
    entry.chunk.reset();
    HttpServerConnection& connection = entry.connection;
    // A size line and a trailer section may each be as long as a head: a
    // longer one is refused, never cut (a cut size line could read as 0, a
    // cut trailer end early and leave field lines to be read as a request).
    const uint32_t limit = m_requestBufferSize;
    std::unique_ptr<char[]> line(new char[limit]);
    bool cut = false, stray = false;
    int32_t n = connection.ReadChunkLine(line.get(), limit, &cut, &stray);
    if (n <= 0) return nullptr;
    uint64_t size = 0;
    if (cut || stray || !ParseChunkSizeLine(std::string_view(line.get(), static_cast<size_t>(n - 1)), size)) {
        RefuseBody(entry);
        return nullptr;
    }
    if (size == 0) {
        HttpServerConnection::HeadShape shape;
        if (!connection.ReadRequestHead(line.get(), limit, &shape)) return nullptr;
        if (shape.cut || shape.stray) {
            RefuseBody(entry);
            return nullptr;
        }
        length = 0;
        entry.chunkedDone = true;
        return nullptr;
    }
    if (size >= 10000000) {
        lastServerError = -2002;
        connection.Close();
        return nullptr;
    }
    entry.chunk.reset(new (std::nothrow) char[size + 1]);
    if (!entry.chunk) {
        length = kChunkLengthUnset;
        return nullptr;
    }
    char end[2];
    if (!connection.ReceiveBody(entry.chunk.get(), static_cast<int64_t>(size)) ||
        !connection.ReceiveBody(end, sizeof end)) {
        entry.chunk.reset();
        return nullptr;
    }
    if (end[0] != '\r' || end[1] != '\n') {
        entry.chunk.reset();
        RefuseBody(entry);
        return nullptr;
    }
    length = static_cast<int32_t>(size);
    return entry.chunk.get();
}

int32_t ServerNetworkInterface::CheckRequestLine(char* buffer, size_t size, bool cut, int& version) {
    // The methods a host answers through this library's exports.
    static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT"};
    std::string_view head(buffer);
    size_t end = head.find('\r');
    vl::http::HttpRequestLine line;
    int32_t status = 0;
    version = 0;
    if (!vl::http::ParseHttpRequestLine(head.substr(0, end), line)) {
        status = 400;
    } else if ((version = vl::http::HttpRequestVersion(line.sVersion)) == 0) {
        status = 505;
    } else if (std::find(std::begin(kMethods), std::end(kMethods), line.sMethod) == std::end(kMethods)) {
        status = 501;
    } else {
        int hosts = 0;
        while (end != std::string_view::npos) {
            head.remove_prefix(end + 1);
            end = head.find('\r');
            if (vl::http::IsHttpHostLine(head.substr(0, end))) ++hosts;
        }
        if (!vl::http::HttpHostCountValid(version, hosts) && !(cut && hosts == 0)) status = 400;
    }
    if (status == 0) return 0;
    const char* text = status == 400   ? "400 Bad Request"
                       : status == 501 ? "501 Not Implemented"
                                       : "505 HTTP Version not supported";
    std::snprintf(buffer, size, "%s", text);
    lastServerError = status;
    return status;
}

bool ServerNetworkInterface::AddConnection(const EntryPin& entry) {
    std::lock_guard lock(m_tableLock);
    if (!m_running.load()) return false;
    entry->id = m_nextId++;
    if (m_nextId == 0) m_nextId = 1;
    m_table.emplace(entry->id, entry);
    return true;
}

EntryPin ServerNetworkInterface::FindConnection(uint64_t id) {
    std::lock_guard lock(m_tableLock);
    auto it = m_table.find(id);
    return it == m_table.end() ? nullptr : it->second;
}

void ServerNetworkInterface::CloseConnection(uint64_t id) {
    if (EntryPin entry = FindConnection(id)) entry->connection.Close();
}

void ServerNetworkInterface::RemoveConnection(uint64_t id) {
    EntryPin gone;
    {
        std::lock_guard lock(m_tableLock);
        auto it = m_table.find(id);
        if (it == m_table.end()) return;
        gone = std::move(it->second);
        m_table.erase(it);
    }
    // A call still pinning the entry on another thread fails now and frees it.
    gone->connection.Close();
}

void ServerNetworkInterface::CloseAllConnections() {
    std::lock_guard lock(m_tableLock);
    for (auto& [id, entry] : m_table) entry->connection.Close();
}

bool ServerNetworkInterface::LibraryOpen() const {
    return GenerationOpen(m_generation);
}

void ServerNetworkInterface::StopAllServing() {
    std::lock_guard lock(g_serversLock);
    for (ServerNetworkInterface* server : g_servers) {
        if (!server->LibraryOpen()) server->StopServing();
    }
}

void ServerNetworkInterface::StopServing() {
    {
        std::lock_guard lock(m_listenerLock);
        for (Listener* listener : {&m_plain, &m_tls}) {
            if (listener->socket) listener->socket->Close(0);
        }
    }
    CloseAllConnections();
}

void ServerNetworkInterface::Suspend(bool suspend) {
    std::lock_guard lock(m_listenerLock);
    if (!LibraryOpen()) return;  // a closed library's listeners stay closed
    for (Listener* listener : {&m_plain, &m_tls}) {
        if (!listener->socket) continue;
        if (suspend) {
            listener->socket->Close(0);
        } else {
            listener->socket->Open();
        }
    }
    if (!suspend) m_pauseWake.notify_all();
}

int32_t ServerNetworkInterface::GetListenerStatus(int32_t* plain_status, int64_t* plain_stop,
                                                  int32_t* tls_status, int64_t* tls_stop) const {
    auto report = [](const Listener& listener, int32_t* status, int64_t* stop) {
        int64_t stopped = listener.stopTime.load();
        bool down = listener.port != -1 && stopped != 0 && stopped != -1;
        if (status) *status = down ? -2004 : 0;
        if (stop) *stop = down ? stopped : 0;
    };
    report(m_plain, plain_status, plain_stop);
    report(m_tls, tls_status, tls_stop);
    return 0;
}

void ServerNetworkInterface::Shutdown() {
    if (m_shutDown) return;
    m_shutDown = true;
    {
        std::lock_guard lock(g_serversLock);
        g_servers.erase(this);
    }
    {
        std::lock_guard lock(m_pauseLock);
        m_running = false;
    }
    m_pauseWake.notify_all();
    {
        std::lock_guard lock(m_admitLock);  // a newcomer waiting for room gives up
    }
    m_roomFreed.notify_all();
    // Listeners first, so no connection is accepted that the wait below misses.
    for (Listener* listener : {&m_plain, &m_tls}) {
        if (listener->socket) listener->socket->Close(0);
        if (listener->thread.joinable()) listener->thread.join();
        listener->socket.reset();
    }
    for (;;) {
        CloseAllConnections();
        if (m_openConnections.load() == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard lock(m_workersLock);
        JoinEndedWorkersLocked();
    }
    {
        std::lock_guard lock(m_tableLock);
        m_table.clear();
    }
    if (m_tlsContext) SSL_CTX_free(m_tlsContext);
    m_tlsContext = nullptr;
}

}  // namespace wirelane2
