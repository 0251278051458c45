// The HTTP and HTTPS server behind a server handle: its listener threads, one
// worker thread per connection and the table of connections.
#pragma once

#include "wirelane2.h"
#include "netstack/wl_http_server_connection.h"
#include "netstack/wl_listener.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace wirelane2 {

class ServerNetworkInterface;

// The connections an address holds, those leaving among them.
struct AddressCount {
    uint32_t held = 0;
    uint32_t leaving = 0;
};

// One accepted connection. The table holds one reference and every export
// call that names the connection pins it with another, so an entry outlives
// each call made on it, whichever thread ends the connection.
struct ConnectionEntry {
    ~ConnectionEntry();

    uint64_t id = 0;
    ServerNetworkInterface* server = nullptr;
    HttpServerConnection connection;
    std::atomic<int32_t> lastError{0};
    bool secure = false;
    SSL* tls = nullptr;  // owned
    char clientAddress[16] = {};
    int32_t clientPort = 0;
    std::unique_ptr<char[]> request;  // the current request head

    std::mutex dataLock;  // the chunk and the interface data
    std::unique_ptr<char[]> chunk;
    std::unique_ptr<char[]> interfaceData;

    // The body the current head declares and what the host has read of it:
    // what is left unread must never be parsed as the next head.
    bool chunked = false;
    bool chunkedDone = false;
    uint64_t declared = 0;
    std::atomic<uint64_t> consumed{0};

    // Under the caps. A connection waits (for its handshake, its head or its
    // next request) since waitingSince, is served once its worker has a whole
    // head, or leaves once made to give way: its receives are shut down, and
    // it counts until its worker has closed it. The worker's claim of a head
    // and a newcomer's choice of who gives way are one exchange on phase.
    enum class Phase { kWaiting, kServing, kLeaving };
    std::atomic<Phase> phase{Phase::kWaiting};
    std::atomic<int64_t> waitingSince{0};  // steady milliseconds
    // When the host's current read of the body began (steady milliseconds; 0:
    // none): a body that brings nothing for long gives way like a stalled head.
    std::atomic<int64_t> bodyReadSince{0};
    std::thread worker;     // detached as it ends, or joined after it when it ends near the cap
    bool admitted = false;  // the admission lock guards these
    AddressCount* addressCount = nullptr;
    std::list<ConnectionEntry*>::iterator admittedAt;
};

using EntryPin = std::shared_ptr<ConnectionEntry>;

// The host's read of a request body, marked for its duration.
class BodyRead {
public:
    explicit BodyRead(ConnectionEntry& entry);
    ~BodyRead() { m_entry.bodyReadSince = 0; }
    BodyRead(const BodyRead&) = delete;
    BodyRead& operator=(const BodyRead&) = delete;

private:
    ConnectionEntry& m_entry;
};

class ServerNetworkInterface {
public:
    // Negative ports mean no such listener.
    ServerNetworkInterface(const char* bind_address, int32_t tls_port, int32_t http_port,
                           uint32_t request_buffer_size, const char* pem_path, bool start_suspended,
                           SNIRequestCallback on_request, SNIConnectionClosedCallback on_closed);
    ~ServerNetworkInterface();
    ServerNetworkInterface(const ServerNetworkInterface&) = delete;
    ServerNetworkInterface& operator=(const ServerNetworkInterface&) = delete;

    void Shutdown();
    void Suspend(bool suspend);
    // CloseWirelane: every server of the closed library stops serving (its
    // listeners and connections are closed) until the host shuts it down.
    static void StopAllServing();
    // False once the library the handle was made in is closed.
    bool LibraryOpen() const;
    uint64_t CurrentConnections() const { return m_openConnections.load(); }
    int32_t GetListenerStatus(int32_t* plain_status, int64_t* plain_stop, int32_t* tls_status,
                              int64_t* tls_stop) const;
    EntryPin FindConnection(uint64_t id);
    void CloseConnection(uint64_t id);

    // The request line and Host lines of the head in the buffer (RFC 9112):
    // 0 when it is served, else the refusal status, whose text ("400 Bad
    // Request", "501 Not Implemented", "505 HTTP Version not supported")
    // replaces the head in the buffer. version: 10 or 11 for a served head.
    // A cut head is not refused for a Host line it may have lost.
    int32_t CheckRequestLine(char* buffer, size_t size, bool cut, int& version);

    // An accepted connection (the descriptor and TLS object become its own):
    // its entry and worker, as the listeners start them. False when it could
    // not be served (it is closed then).
    bool ServeConnection(int fd, SSL* tls, bool secure, const char* address, int32_t port);

    // The next chunk of the current request's chunked body (SNIReceiveChunk):
    // length is its size, 0 at the end (the trailer read), -1 on failure, or
    // kChunkLengthUnset when no memory could be had for it. A body another
    // reader could frame differently gets "400 Bad Request" and the connection
    // closed: none of its bytes can then be read as a request.
    static constexpr int32_t kChunkLengthUnset = INT32_MIN;

    // The caps on open connections (SNISetConnectionLimits); 0 keeps a default.
    static constexpr uint32_t kDefaultPerAddressCap = 128;
    static constexpr uint32_t kDefaultTotalCap = 1024;
    // Descriptors below the process's limit that connections never take.
    static constexpr uint32_t kDescriptorReserve = 64;
    void SetConnectionLimits(uint32_t per_address, uint32_t total);
    const void* ReceiveChunk(ConnectionEntry& entry, int32_t& length);

    std::atomic<int32_t> lastServerError{0};
    std::atomic<intptr_t> instanceData{0};
    uint32_t RequestBufferSize() const { return m_requestBufferSize; }
    WLServerHandle* Handle() { return reinterpret_cast<WLServerHandle*>(this); }

private:
    struct Listener {
        std::unique_ptr<server> socket;
        std::thread thread;
        std::atomic<int64_t> stopTime{-1};
        int32_t port = -1;
        bool secure = false;
    };

    void StartListeners(const char* pem_path, bool start_suspended);
    void StartListener(Listener& listener, bool start_suspended);
    void ListenerThread(Listener& listener);
    void Worker(EntryPin entry);
    bool AddConnection(const EntryPin& entry);
    void RemoveConnection(uint64_t id);
    void CloseAllConnections();
    // The body the head declares; false for a head that must be refused.
    bool NoteBody(ConnectionEntry& entry, const HttpServerConnection::HeadShape& shape);
    bool BodyLeftUnread(const ConnectionEntry& entry) const;
    void RefuseBody(ConnectionEntry& entry);
    void PauseListener(int ms);
    // Counts a new connection in, making room past a cap: the connection
    // chosen gives way, and the newcomer waits until it has closed (unless it
    // is a crowd's). False when no room can be made (the connection is then
    // closed, without a thread).
    bool Admit(ConnectionEntry& entry);
    void Release(ConnectionEntry& entry);
    void UnlistLocked(ConnectionEntry& entry);
    // The one to give way: a connection idle at least min_wait_ms, waiting for
    // its head or with the host waiting on its body, of the address given,
    // else of the address holding most, the longest idle first; null when
    // there is none.
    struct Victim {
        ConnectionEntry* entry = nullptr;
        int64_t idleSince = 0;
        ConnectionEntry::Phase phase = ConnectionEntry::Phase::kWaiting;  // as chosen
    };
    Victim ChooseVictimLocked(const AddressCount* address, int64_t min_wait_ms, int64_t now) const;
    // Whether some address has more than count connections that stay.
    bool BusierAddressLocked(uint32_t count) const;
    // Makes the victim leave; false when its worker claimed it meanwhile.
    bool EvictLocked(const Victim& victim);
    // The worker's moves: a whole head is served whatever was chosen; back to
    // waiting after a request, false when the connection was made to leave.
    void StartServing(ConnectionEntry& entry);
    bool WaitAgain(ConnectionEntry& entry);
    void JoinEndedWorkersLocked();
    uint32_t TotalCap() const;
    void StopServing();

    SSL_CTX* m_tlsContext = nullptr;
    uint64_t m_generation;
    std::mutex m_listenerLock;  // suspending, resuming and stopping the listeners
    uint32_t m_requestBufferSize = 4000;
    char m_bindAddress[16] = {};
    Listener m_plain;
    Listener m_tls;
    std::atomic<bool> m_running{true};
    std::mutex m_pauseLock;  // wakes listener pauses on resume and shutdown
    std::condition_variable m_pauseWake;
    std::atomic<uint64_t> m_openConnections{0};
    std::mutex m_tableLock;  // the table and the next id
    uint64_t m_nextId = 1;
    std::unordered_map<uint64_t, EntryPin> m_table;
    SNIRequestCallback m_onRequest = nullptr;
    SNIConnectionClosedCallback m_onClosed = nullptr;
    bool m_shutDown = false;

    std::atomic<uint32_t> m_perAddressCap{kDefaultPerAddressCap};
    std::atomic<uint32_t> m_totalCap{kDefaultTotalCap};
    std::mutex m_workersLock;                 // the workers' handles
    std::vector<std::thread> m_endedWorkers;  // to be joined
    std::mutex m_admitLock;                   // the admitted connections and the counts
    std::condition_variable m_roomFreed;
    std::list<ConnectionEntry*> m_admitted;  // those leaving included
    uint32_t m_leaving = 0;
    std::unordered_map<std::string, AddressCount> m_perAddress;
};

}  // namespace wirelane2
