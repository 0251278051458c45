// The library's HTTP and HTTPS server: one clear and one TLS listener on one
// IPv4 address, a set of accepted signers for XML messages, and a request
// thread per connection being served. Accepting runs on the socket library's
// one accept thread. A kept-alive connection whose next request follows
// within the keep-alive linger keeps its thread; a quiet one is parked,
// without a thread, until its next request wakes it or the time-out closes
// it. A request thread whose connection is done waits a while for the next
// connection instead of ending. The idle request threads are the event loop
// of the parked connections: they wait together on one wait set holding the
// parked connections and the hand-over of new ones, so a parked connection's
// next request wakes one idle thread, which serves it itself. While
// connections are parked, one thread at least keeps watching. Without idle
// threads (a maximum of 0) the listener keeps the parked connections.
//
// Hostile clients are bounded: a cap on the connections open at once (served
// or parked, and below the descriptor limit less a reserve for the process's
// own files), short deadlines for the TLS handshake and for the whole request
// head (a parked connection's next request must be whole by its park's
// deadline), a cap per client address on the connections held without being
// served (parked, or their handshake or request being read), a bound on the
// fields of a form, and a server-wide budget for the request bodies (and
// form parses) that are buffered before they are authenticated, taken as
// their bytes arrive. While the budget has room a body is read, whatever its
// address holds; once it is short, no address takes more than its share (it
// shrinks as more addresses hold some), and the bodies of an address beyond
// it give way to others. A new connection of an
// address at its cap takes the place of the address's oldest parked
// connection, else of its slow one (whose request has been read for over a
// second) waiting longest; when all are fresh it is refused at accept. At the
// server's cap a new connection takes the place of a slow handshake or head
// first, else of a stalled one (silent for a quarter second, with nothing
// unread) when it sent its first flight whole and no head of its address
// gave way lately for being slow or stalled, else of the oldest parked
// connection of the server, whatever its address, else of another slow
// one, of the address holding the most connections. A connection being
// read within its first second that is not stalled never gives way to a
// newcomer: without one that is, the new connection is refused at accept.
// Slow or parked connections cannot starve a client that sends its
// requests at once, even from its address; a crowd that reconnects at once
// cannot churn out the handshakes being made, and a crowd whose handshakes
// stall, after a whole first flight or not, gives way to a newcomer whatever
// its address did before, however fast it reconnects. A connection that gave
// way counts against the caps until its descriptor is closed; the newcomer it
// made room for waits a while for that on its own request thread (a few at a
// time), never on the accept thread.
//
// A connection proves itself with a request that carried a valid signature
// or, as its handler tells (MarkProven), a valid session; what one signer or
// account proves is bounded (the per-address cap, and a quarter of the
// server's), its further connections count as unproven. Being proven spares
// a connection while it is served or parked, not while its request arrives
// slowly (a slow or stalled one gives way as anyone's does, after those
// that did not prove themselves). A proven connection served or parked never
// gives way to one that is not while any place is held by a connection that
// has not proved itself: a crowd cannot close the kept-alive link of a
// monitor or an administrator's browser, and one session on many
// connections cannot hold every place. When several provers together hold
// every place (or those of an address all it may hold), a parked connection
// of the prover holding the most gives way to a newcomer, at the server's
// cap only to one whose address holds less than half as many besides: a
// fresh address, a monitor or a browser goes before the crowd's own
// reconnecting connections. Its next requests (after a park too), and a new
// connection of an address that proved itself lately, take the place of a
// connection being read that has not proved itself, however young, of the
// address holding the most, when the server is at its cap and that address
// holds at least as many as theirs.
//
// A derived server supplies HandleRequest and answers through exactly one of
// the Send operations. Its destructor must call Shutdown() before its own
// members go away, since requests may still be running its handler.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/core/vl_expiring_table.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/net/vl_httpx_request.h"
#include "common/net/vl_socket_server.h"
#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_log_handle.h"

namespace vl {

inline constexpr std::int64_t kHTTPxDefaultMaxContentLength = 10485760;  // 10 MiB
inline constexpr std::uint32_t kHTTPxDefaultMaxRequestThreads = 256;
inline constexpr std::uint32_t kHTTPxDefaultMaxRequestThreadsPerClient = 32;
inline constexpr std::int32_t kHTTPxDefaultKeepAliveLingerMs = 50;
inline constexpr std::int32_t kHTTPxDefaultHandshakeTimeout = 5;  // seconds
inline constexpr std::int32_t kHTTPxDefaultHeadTimeout = 5;       // seconds
inline constexpr std::int64_t kHTTPxDefaultMaxUnauthenticatedBytes = 64 * 1048576;
inline constexpr std::uint32_t kHTTPxDefaultMaxIdleRequestThreads = 16;
inline constexpr std::uint32_t kHTTPxDefaultMaxFormFields = 10000;
inline constexpr std::uint32_t kHTTPxDefaultDescriptorReserve = 64;
inline constexpr std::uint32_t kHTTPxAnyPort = 65536;

class VLHTTPxServer : public CMTACritSecImpl {
public:
    VLHTTPxServer();
    ~VLHTTPxServer() override;
    VLHTTPxServer(const VLHTTPxServer&) = delete;
    VLHTTPxServer& operator=(const VLHTTPxServer&) = delete;

    // Asked for every request; the base answers true.
    virtual bool IsClientAuthorized(const std::string& clientAddress);
    // Answers the request (see the file comment); its result decides
    // keep-alive together with the request: anything but 0 and -2 closes.
    virtual VLResult HandleRequest(VLHTTPxRequestContext& context) = 0;
    // Reserved for the derived server; never called here.
    virtual int ServerExtension(int argument) = 0;

    // --- Configuration (the setters marked configurable fail unless the server
    // is stopped and no request thread is alive) ---
    bool SetIPAddress(const std::string& host);  // configurable
    // A port of 0 means no such listener; kHTTPxAnyPort one on a port the
    // system chooses (GetListenerPort tells which).
    bool SetSecurePort(std::uint32_t port);            // configurable
    bool SetClearPort(std::uint32_t port);             // configurable
    bool SetCertificateFile(const std::string& path);  // configurable
    // Deadline of each blocking read or write of a request body or a
    // response, and of a kept-alive connection's wait for its next request,
    // parked too while idle request threads watch it (default 60 s).
    bool SetTimeout(std::int32_t lSeconds);          // configurable
    bool SetNoSignatureRequired(bool bNoSignature);  // configurable
    // Largest body of a non-XML request (default 10 MiB).
    bool SetMaxContentLength(std::int64_t llMax);  // configurable
    // Largest body of an XML message (default 10 MiB); checked before any
    // buffer is reserved.
    bool SetMaxXMLContentLength(std::int64_t llMax);  // configurable
    // Connections open at the same time, served or parked (default 256);
    // beyond it a new connection takes the place of a slow one or of the
    // server's oldest parked connection (see the file comment), and without
    // one is answered 503 (a TLS connection is closed).
    bool SetMaxRequestThreads(std::uint32_t count);  // configurable
    // Parked connections and connections being read (handshake or request)
    // of one client address (default 32; loopback counts like any other
    // address); beyond it the address's oldest parked connection is closed,
    // else its slow connection (read for over a second) waiting longest, and
    // without one a new connection is answered 503 (a TLS one closed).
    bool SetMaxRequestThreadsPerClient(std::uint32_t count);  // configurable
    // Deadline of a new connection's TLS handshake (default 5 s).
    bool SetHandshakeTimeout(std::int32_t lSeconds);  // configurable
    // Deadline of a whole request head, from its first read (default 5 s).
    bool SetHeadTimeout(std::int32_t lSeconds);  // configurable
    // Body bytes buffered by requests that are not yet authenticated (read,
    // and for an XML message not yet verified), across the server (default
    // 64 MiB), taken as they arrive. While the budget has room they are
    // taken whatever the address holds. Once it is short, while n client
    // addresses hold some, one takes no more than 1/(n+1) of it (half while
    // it is alone), so that as much again stays for the others: a body whose
    // next bytes would go beyond its address's share, or find no room, is
    // answered 503, the rest unread, unless others give way: a younger body
    // of its address still arriving, and a body being read of an address
    // holding more than its share (at its next bytes, or once it has waited
    // a second for them).
    bool SetMaxUnauthenticatedBytes(std::int64_t llMax);  // configurable
    // Request threads that wait for the next connection once theirs is done
    // and watch the parked connections (default 16). A waiting thread ends
    // after a quiet while, unless it is the last one watching. 0: a request
    // thread ends with its connection, and the listener keeps the parked
    // connections, without the time-out.
    bool SetMaxIdleRequestThreads(std::uint32_t count);  // configurable
    // How long a request thread waits on its kept-alive connection for the
    // next request before it parks the connection and ends (default 50 ms;
    // 0: parks at once). No thread waits while more than half of the
    // request threads the cap allows are alive.
    bool SetKeepAliveLinger(std::int32_t lMilliseconds);  // configurable
    // Fields of a form body (default 10,000); a form with more, or whose
    // parse would take more memory than half the unauthenticated budget,
    // is answered 413 unparsed, as soon as that shows (from its declared
    // length on), the rest unread. The parse counts against that budget
    // until the request is answered.
    bool SetMaxFormFields(std::uint32_t count);  // configurable
    // Descriptors of the process kept free of connections for its own files
    // (default 64): the connections (served and parked) stay below the
    // descriptor limit less this, whatever the request thread cap.
    bool SetDescriptorReserve(std::uint32_t count);  // configurable
    // Header fields put on every answer, the server's own refusals too; the
    // second list only on answers over TLS.
    bool SetStandingHeaders(const std::vector<std::pair<std::string, std::string>>& every,
                            const std::vector<std::pair<std::string, std::string>>& secure);  // configurable
    bool AddSignature(const VLXMLMessageSignature& signature);
    bool ClearSignatures();

    std::int32_t GetTimeout();
    std::int64_t GetMaxContentLength();
    std::int64_t GetMaxXMLContentLength();
    std::uint32_t GetMaxRequestThreads();
    std::uint32_t GetMaxRequestThreadsPerClient();
    std::int32_t GetHandshakeTimeout();
    std::int32_t GetHeadTimeout();
    std::int64_t GetMaxUnauthenticatedBytes();
    std::uint32_t GetMaxIdleRequestThreads();
    std::uint32_t GetMaxFormFields();
    std::uint32_t GetDescriptorReserve();
    std::int32_t GetKeepAliveLinger();
    bool IsPaused();
    bool IsStopped();
    std::string GetIPAddress();
    std::size_t GetListenerCount();
    // The bound port of the listener at that index (0 when not listening).
    std::uint16_t GetListenerPort(std::size_t index);
    // Connections being served (each on its own request thread).
    std::size_t GetRequestThreadCount();
    // Kept-alive connections parked between their requests.
    std::size_t GetParkedConnectionCount();
    // Request threads waiting for a connection.
    std::size_t GetIdleRequestThreadCount();
    // Bytes held against the unauthenticated budget now.
    std::int64_t GetUnauthenticatedBytes();

    // --- Lifecycle ---
    bool CanCreate();
    bool Create();
    void Resume();
    void Pause();
    void Shutdown(bool bDontWait = false);

    // --- Operations for the handler ---
    std::string GetClientAddress(VLHTTPxRequestContext& context);
    // The request carried a valid session of the account (its name): its
    // connection has proved itself, within the account's bound (see the file
    // comment). A verified signature marks it without this. The connection's
    // next requests for the same account take no lock.
    void MarkProven(VLHTTPxRequestContext& context, const std::string& sProver);
    VLResult SendResponse(VLHTTPxRequestContext& context, const std::string& body,
                          const std::string& contentType);
    VLResult SendHTTPError(VLHTTPxRequestContext& context, std::int32_t lStatus, const std::string& body,
                           const std::string& contentType);
    VLResult SendHTTPError(VLHTTPxRequestContext& context, std::int32_t lStatus);
    // "<RESULT>" reply with VERSION 2, the status and the caller's (escaped)
    // XML text.
    VLResult SendXMLResult(VLHTTPxRequestContext& context, std::int32_t lStatus, const std::string& xml);
    // "<RESULT>" reply with VERSION 1 and the status.
    VLResult SendXMLStatus(VLHTTPxRequestContext& context, std::int32_t lStatus);

    // --- Internal: accept callback and request thread ---
    static void OnAcceptConnection(vl::comm::VLSocketConnectionServer* pListener,
                                   vl::comm::VLSocket* pTransport, void* pData);
    static VLResult RequestHandlingThread(VLThread* pThread, void* pData);

protected:
    // Puts the standing header fields on the context's response (a handler
    // that sends its answer itself calls it first).
    void ApplyStandingHeaders(VLHTTPxRequestContext& context) const;

    VLLogHandle m_xLog;

private:
    // A connection being served.
    struct RequestEntry {
        vl::comm::VLSocket* pTransport = nullptr;  // aborted by Shutdown while set
        std::string clientAddress;
        // Its handshake or request is still being read, since then; slow
        // once that has taken longer than kSlowAfter.
        bool bReading = true;
        bool bHead = true;  // of that, still the handshake or the head
        std::chrono::steady_clock::time_point tSlowSince;
        bool bEvicted = false;  // aborted for a newer connection, not yet ended
        // Woken from its park: its first bytes were read ahead (or are held
        // by the TLS session), where the kernel no longer shows them.
        bool bWoken = false;
        std::uint64_t ullProver = 0;  // who proved it (0: nobody)
        // Let in for the connection that gave way (its key; 0: none), whose
        // close it waits for on its own thread, at most until then.
        std::uint64_t ullAwaited = 0;
        std::chrono::steady_clock::time_point tRoomBy{};
    };
    // A connection handed to a request thread, which makes its request
    // context itself (memory freed by the thread that took it is cheaper).
    struct Handoff {
        vl::comm::VLSocketConnectionServer* pListener = nullptr;
        vl::comm::VLSocket* pTransport = nullptr;  // null: nothing handed over
        std::uint64_t ullId = 0;                   // the request entry's key
        // Woken from a park: its request must be whole by the park's deadline.
        std::chrono::steady_clock::time_point tDeadline = std::chrono::steady_clock::time_point::max();
        std::uint64_t ullProver = 0;
    };
    // A request thread; it serves one connection after another.
    struct Worker {
        VLHTTPxServer* pServer = nullptr;
        std::uint64_t ullId = 0;
        VLThread thread;
        Handoff next;        // its first connection (none: it starts idle)
        bool bIdle = false;  // in m_xIdleWorkers
    };
    // A kept-alive connection parked with the idle request threads.
    struct Parked {
        vl::comm::VLSocketConnectionServer* pListener = nullptr;
        vl::comm::VLSocket* pTransport = nullptr;
        // Set at its first park after a request, kept until the next one.
        std::chrono::steady_clock::time_point tDeadline;
        std::string clientAddress;
        std::uint64_t ullProver = 0;
        // Woken by its next request and on its way in: it still holds its
        // place (counted as parked), but no longer waits for a deadline nor
        // gives way, until Admit takes it from the park.
        bool bWaking = false;
    };

    bool IsConfigurable();
    // A setting changes only while the server is configurable and the value
    // is valid; both read and write it under the server lock.
    template <class T, class V>
    bool Configure(T& setting, const V& value, bool bValid);
    template <class T>
    T Setting(const T& setting);
    void Accept(vl::comm::VLSocketConnectionServer* pListener, vl::comm::VLSocket* pTransport);
    // Lets a connection in (a new one, or a parked one with a request, with
    // who proved it) under the server's caps: the key of its request entry,
    // or 0 when it was refused and deleted. Never waits. A woken parked
    // connection (ullParkId: its park number) leaves the park here.
    std::uint64_t Admit(vl::comm::VLSocket* pTransport, std::uint64_t ullProver = 0,
                        std::uint64_t ullParkId = 0);
    enum class Refusal { kNone, kAddress, kServer };
    // Makes room for the connection under the caps, as far as others give
    // way (those to close into closing): kNone when it may come in, with the
    // key of the connection that gave way for it and that it must wait for
    // (0: none). Under the server lock.
    Refusal MakeRoom(vl::comm::VLSocket& transport, std::uint64_t ullProver,
                     std::vector<vl::comm::VLSocket*>& closing, std::uint64_t& ullVictim);
    // A new connection's first flight (a TLS record, or a clear request
    // head as far as its first 4 KiB show) has arrived whole.
    static bool SentFirstFlight(vl::comm::VLSocket& transport);
    // While the server is full, the listeners hand over a new connection
    // only once its first bytes have come (or kDeferAcceptFor seconds
    // later): a newcomer is judged by its first flight, not by a race with
    // it, and one that says nothing waits outside. Under the server lock.
    void DeferWhileFull(bool bRefused);
    static constexpr int kDeferAcceptFor = 1;
    bool m_bDeferring = false;
    // Connections holding a descriptor (those that gave way too, and those
    // waiting for them); under the server lock.
    std::size_t HeldConnections();
    // Connections the listeners keep parked (of the address, or all);
    // under the server lock.
    std::size_t ListenerParked(const std::string* pAddress);
    // The oldest parked connection of the address (any: empty) that has not
    // proved itself gives way; under the server lock and m_xIdleLock.
    bool CloseOldestParked(const std::string& address, std::vector<vl::comm::VLSocket*>& closing);
    // On the connection's request thread: waits until the connection that
    // gave way to it has closed; false when that took too long (or the
    // server stops), and it is to be refused.
    bool AwaitRoom(std::uint64_t ullId);
    // How long a newcomer waits for the connection that gave way to it to
    // close its descriptor, and how many of addresses that have not proved
    // themselves wait at once (each holds a descriptor beyond the cap, out
    // of the reserve).
    static constexpr std::chrono::seconds kRoomWait{2};
    static constexpr std::size_t kRoomAwaitersMax = 8;
    std::size_t m_nAwaitingRoom = 0;  // entries with ullAwaited set; under the server lock
    // How long an address counts as proven after a connection of it proved
    // itself, and how many such addresses are remembered.
    static constexpr std::chrono::minutes kProvenAddressFor{10};
    static constexpr std::size_t kProvenAddressesKept = 4096;
    // The address proved itself lately (under m_xProvenLock), and it did now.
    bool IsProvenAddress(const std::string& address, std::chrono::steady_clock::time_point tNow);
    void AddProvenAddress(const std::string& address, std::chrono::steady_clock::time_point tNow);
    // The most connections one prover's proof holds.
    std::uint32_t ProvenBound() const {
        return std::max<std::uint32_t>(
            1, std::min(m_ulMaxRequestThreadsPerClient, m_ulConnectionCap.load() / 4));
    }
    // The connections open (served or parked) the prover proved; under the
    // server lock.
    std::uint32_t CountProven(std::uint64_t ullProver);
    // A request thread for the connection (none: a thread that starts idle);
    // false when none could start (the connection is then ended).
    bool StartWorker(const Handoff& connection);
    // Answers a new connection 503 (a TLS one is closed) and deletes it;
    // without the server and idle locks.
    void Refuse(vl::comm::VLSocket* pTransport, bool bPerClient);
    // A request that takes longer than this to arrive marks a slow client;
    // one that sends at once is never slow.
    static constexpr std::chrono::seconds kSlowAfter{1};
    // A handshake or head from which nothing arrived for this long, with
    // nothing left unread, has stalled (a client on its way sends at once);
    // never the head of a woken connection, whose unread bytes the kernel
    // does not show (it is slow after kSlowAfter like any other).
    static constexpr std::chrono::milliseconds kStalledAfter{250};
    static bool IsStalled(const RequestEntry& entry, std::chrono::steady_clock::time_point tNow);
    static bool IsSlow(const RequestEntry& entry, std::chrono::steady_clock::time_point tNow);
    // Slow connections of the address; under the server lock.
    std::uint32_t CountSlow(const std::string& address);
    // Connections of the address whose handshake or request is being read;
    // under the server lock.
    std::uint32_t CountReading(const std::string& address);
    // Connections of the address open (served or being read), and parked
    // with the idle threads; under the server lock (and m_xIdleLock).
    std::uint32_t CountOpen(const std::string& address);
    std::uint32_t ParkedAt(const std::string& address);
    // Addresses whose handshakes or heads gave way for being slow or stalled,
    // each within a minute of the one before, with no request of theirs
    // read since: how many. Once kStallsKept did, their newcomers take no
    // stalled place for a first flight sent whole (a client whose
    // handshake stalled once on a busy machine keeps it). Under the server
    // lock.
    static constexpr std::chrono::minutes kStalledAddressFor{1};
    static constexpr std::size_t kStalledAddressesKept = 4096;
    static constexpr std::uint32_t kStallsKept = 3;
    VLExpiringTable<std::string, std::uint32_t> m_xStalledAddresses{kStalledAddressesKept,
                                                                    kStalledAddressFor};
    void RememberStalled(const std::string& address, std::chrono::steady_clock::time_point tNow);
    // Closes the slow connection that has been read longest of the address
    // for a newer one, one that proved itself only when no other is slow:
    // its key, 0 when there is none. Under the server lock.
    std::uint64_t EvictSlowest(const std::string& address);
    // How far EvictReading may go for a newcomer.
    enum class Reach {
        kSlowHeads,     // a slow handshake or head
        kStalledHeads,  // a handshake or head that has stalled
        kSlow,          // any slow connection being read
        kYoung,         // any being read, however young (for a proven newcomer)
    };
    // At the server's cap: closes a connection being read for a newer one
    // (as far as the reach allows; none of the spared address), one that has
    // not proved itself first, of the address holding the most connections,
    // the one read longest: its key, 0 when there is none. A young one is
    // reached only when it has not proved itself and its address holds (open
    // or parked) at least what the newcomer's does (nNewcomerHolds), none of
    // them proven. Under the server lock and m_xIdleLock.
    std::uint64_t EvictReading(Reach eReach, const std::string& spared = std::string(),
                               std::uint32_t nNewcomerHolds = 0);
    // When the connections that proved themselves hold every place of the
    // server (address empty), or all the address may hold without being
    // served (nHeld: those places, less any giving way), the parked one of
    // the prover holding the most there gives way, into closing; false
    // when none is parked. Each prover's proof is bounded, so only several
    // hold every place of the server together; a newcomer (a monitor, an
    // administrator on his way to the log-on page) still finds room, and
    // the provers holding the fewest places keep theirs longest. A new
    // connection (its address given, holding nNewcomerHolds places) is let
    // in so only when its address holds, besides the place given up, less
    // than half of what that prover holds. A parked connection on its way in
    // (bWaking) counts as parked and never gives way. Under the server lock
    // and m_xIdleLock.
    bool YieldProvenPlace(const std::string& address, std::size_t nHeld,
                          std::vector<vl::comm::VLSocket*>& closing, const std::string* pNewcomer = nullptr,
                          std::uint32_t nNewcomerHolds = 0);
    // Aborts the connection for a newer one; it counts until it ends.
    void Evict(RequestEntry& entry, const char16_t* pszWhy);
    // The connection's request is being read, or has been.
    void SetReading(std::uint64_t ullId, bool bReading);
    // The request entry is proven by the prover, unless the prover's bound
    // is reached (false); under the server lock.
    bool SetProvenLocked(std::uint64_t ullId, std::uint64_t ullProver);
    // The prover of a signature or an account (never 0).
    static std::uint64_t ProverOf(const std::string& sProver);
    // Marks the context's connection proven (once per prover offered).
    void Prove(VLHTTPxRequestContext& context, std::uint64_t ullProver);
    // The connection's request head has been read (its body may follow):
    // its address stalls no longer.
    void SetHeadRead(std::uint64_t ullId);
    // Serves the connection's requests until it is parked or closed.
    VLResult ServeConnection(VLThread* pThread, Worker& worker, const Handoff& connection);
    // Puts the thread among the idle ones unless it is to end (stopping, or
    // enough idle threads); under m_xIdleLock.
    bool OfferIdle(VLThread* pThread, Worker& worker);
    // The thread leaves the idle ones for a connection; what it leaves
    // undone is passed on: a handed-over connection no idle thread is left
    // for, and the watch of the parked connections. Under m_xIdleLock,
    // released on return.
    void LeaveIdle(Worker& worker, std::unique_lock<std::mutex>& idle);
    // The next connection of an idle request thread; none (a null
    // transport) when the thread is to end (stopping, enough idle threads,
    // or none came in time).
    Handoff AwaitConnection(VLThread* pThread, Worker& worker);
    // Parks a kept-alive connection with the idle request threads until the
    // deadline (max: the time-out from now); false (the caller keeps it)
    // while paused or stopping, or when the wait set refuses it. The
    // address's oldest parked connections beyond its cap are closed (into
    // closing, for the caller to delete without the lock). Under m_xIdleLock.
    bool Park(vl::comm::VLSocketConnectionServer* pListener, vl::comm::VLSocket* pTransport,
              std::chrono::steady_clock::time_point tDeadline, std::uint64_t ullProver,
              std::vector<vl::comm::VLSocket*>& closing);
    // The parked connection leaves the park; under m_xIdleLock.
    void ForgetParked(std::map<std::uint64_t, Parked>::iterator it);
    // The parked connection is woken: it stays in the park, holding its
    // place, until ForgetWoken; under m_xIdleLock.
    void MarkWaking(std::map<std::uint64_t, Parked>::iterator it);
    void ForgetWoken(std::uint64_t ullParkId);
    // Parked connections that still wait for a request; under m_xIdleLock.
    bool HasWaitingParked() const { return m_xParked.size() > m_nWaking; }
    // Which parked connections may give way.
    enum class Sparing { kProven, kNone };
    // The oldest parked connection (of the address, any when it is empty)
    // that has not proved itself, or any when sparing none, leaves the park
    // into closing; false when there is none. Under m_xIdleLock.
    bool TakeOldestParked(const std::string& address, std::vector<vl::comm::VLSocket*>& closing,
                          Sparing eSparing = Sparing::kProven);
    // Parks with the listener (no idle threads), closing the address's
    // oldest connections parked there beyond its cap.
    bool ParkWithListener(vl::comm::VLSocketConnectionServer* pListener, vl::comm::VLSocket* pTransport);
    // A parked connection an idle thread was woken for (and marked waking):
    // what it holds is let in, a closed one deleted, part of a TLS record
    // parked again.
    Handoff Unpark(std::uint64_t ullParkId, const Parked& parked, std::uint32_t ulEvents);
    // Closes the parked connections (all, or those past their deadline).
    void CloseParked(bool bAll);
    // Sets the park timer for the deadline; under m_xIdleLock.
    void ArmParkTimer(std::chrono::steady_clock::time_point tDeadline);
    // The wait set of the idle threads, its hand-over signal and timer.
    bool OpenParkWait();
    void CloseParkWait();
    void EndWorker(std::uint64_t ullId);
    // What a request may have left on its thread (an impersonation, advisory
    // file locks) is undone before the thread serves another connection.
    void ResetThreadState();
    VLResult ServeRequest(VLThread* pThread, VLHTTPxRequestContext& context);
    VLResult ReadRequest(VLHTTPxRequestContext& context);
    // The identity of the signer whose signature the message carries; empty
    // when none does.
    VLStringWCHAR CheckMessageSignature(VLHTTPxRequestContext& context);
    // Reads and drops what arrives of a refused body, up to llLeft bytes,
    // for at most the head time-out.
    void DropRefusedBody(vl::comm::VLSocket& transport, std::int64_t llLeft);
    // What one address may hold of the budget while that many addresses
    // (the asking one included) hold some: as much again stays for the
    // addresses that hold none, so that no few clients take it all.
    std::int64_t AddressShare(std::size_t nHolders) const {
        return m_llMaxUnauthenticatedBytes / static_cast<std::int64_t>(nHolders + 1);
    }
    // The most any form's parse may take: the share of an address alone.
    std::int64_t FormParseBound() const { return AddressShare(1); }
    // The request entry leaves the list, and with it the transport the
    // Shutdown abort list (before it is parked or deleted).
    void EndRequest(std::uint64_t ullId);
    bool IsStopping(VLThread* pThread) { return pThread->IsStopRequested() || m_bStopping.load(); }
    // After a kept-alive exchange: the context of the next request when it
    // arrives within the linger; otherwise null, and a quiet connection is
    // parked (its request ended first: bEnded), a closed one left to close.
    std::unique_ptr<VLHTTPxRequestContext> AwaitNextRequest(VLThread* pThread, Worker& worker,
                                                            VLHTTPxRequestContext& context, bool& bEnded);
    VLResult SendResponseEx(VLHTTPxRequestContext& context, std::int32_t lStatus, const std::string& body,
                            const std::string& contentType, bool bCompress);

    // Configuration: changed only while configurable, so request threads
    // (which exist only while it is not) read it without the lock.
    std::int32_t m_lTimeout = 60;
    std::int64_t m_llMaxContentLength = kHTTPxDefaultMaxContentLength;
    std::int64_t m_llMaxXMLContentLength = kHTTPxDefaultMaxContentLength;
    std::uint32_t m_ulMaxRequestThreads = kHTTPxDefaultMaxRequestThreads;
    std::uint32_t m_ulMaxRequestThreadsPerClient = kHTTPxDefaultMaxRequestThreadsPerClient;
    std::int32_t m_lHandshakeTimeout = kHTTPxDefaultHandshakeTimeout;
    std::int32_t m_lHeadTimeout = kHTTPxDefaultHeadTimeout;
    std::int64_t m_llMaxUnauthenticatedBytes = kHTTPxDefaultMaxUnauthenticatedBytes;
    std::uint32_t m_ulMaxIdleRequestThreads = kHTTPxDefaultMaxIdleRequestThreads;
    std::uint32_t m_ulMaxFormFields = kHTTPxDefaultMaxFormFields;
    std::uint32_t m_ulDescriptorReserve = kHTTPxDefaultDescriptorReserve;
    // Set before the start, read by the request threads without the lock.
    std::vector<std::pair<std::string, std::string>> m_xStandingHeaders, m_xSecureStandingHeaders;
    // Connections open at once: the thread cap, or less under a low
    // descriptor limit; set as the server resumes.
    std::atomic<std::uint32_t> m_ulConnectionCap{kHTTPxDefaultMaxRequestThreads};
    std::int32_t m_lKeepAliveLinger = kHTTPxDefaultKeepAliveLingerMs;
    std::string m_sCertificateFile;
    std::vector<std::unique_ptr<vl::comm::VLSocketConnectionServer>> m_xSocketServers;
    std::map<VLStringWCHAR, VLXMLMessageSignature> m_xSignatureMap;  // changed under both locks
    // Request threads check signatures in parallel, without the server lock.
    std::shared_mutex m_xSignatureLock;
    bool m_bNoSignatureRequired = false;
    std::string m_sIPAddress;
    std::uint32_t m_nSecurePort = 0;
    std::uint32_t m_nClearPort = 0;
    std::map<std::uint64_t, RequestEntry> m_xRequestThreads;
    // Its size (the connections that gave way still among them), for
    // readers without the lock.
    std::atomic<std::size_t> m_nServing{0};
    std::size_t m_nEvicted = 0;  // entries with bEvicted
    // An entry that gave way has ended: room for the newcomer waiting for it.
    std::condition_variable_any m_xRoomFreed;
    // Addresses of connections that proved themselves, and since when.
    std::mutex m_xProvenLock;
    VLExpiringTable<std::string, bool> m_xProvenAddresses{kProvenAddressesKept, kProvenAddressFor};
    std::uint64_t m_ullNextRequestId = 1;
    std::map<std::uint64_t, std::unique_ptr<Worker>> m_xWorkers;
    std::uint64_t m_ullNextWorkerId = 1;
    std::mutex m_xIdleLock;               // taken inside the server lock, never around it
    std::vector<Worker*> m_xIdleWorkers;  // under m_xIdleLock
    // New connections for the idle threads, each announced on m_hHandoff;
    // never more than there are idle threads. Under m_xIdleLock.
    std::deque<Handoff> m_xHandoffs;
    // Parked connections by park order (deadlines rise with it).
    std::map<std::uint64_t, Parked> m_xParked;  // under m_xIdleLock
    // The same by deadline, earliest first (a connection parked again keeps
    // its first deadline, so park order is not deadline order).
    std::set<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> m_xParkDeadlines;
    // The same counted by client address.
    std::map<std::string, std::uint32_t> m_xParkedByAddress;
    std::atomic<std::size_t> m_nParked{0};  // its size, for readers without m_xIdleLock
    std::size_t m_nWaking = 0;              // of them waking; under m_xIdleLock
    std::uint64_t m_ullNextParkId = 1;
    bool m_bParkOpen = false;  // under m_xIdleLock: running and not paused
    int m_hParkWait = -1;      // epoll set: the parked connections (one-shot), m_hHandoff, m_hParkTimer
    // eventfd counting hand-overs; set high at a stop, which wakes every
    // idle thread.
    int m_hHandoff = -1;
    int m_hParkTimer = -1;  // timerfd: the first parked connection's deadline
    // What it is set for (max: not set); under m_xIdleLock.
    std::chrono::steady_clock::time_point m_tParkTimer = std::chrono::steady_clock::time_point::max();
    // An unauthenticated body in the budget's ledger, kept by its reader (no
    // allocation per request), linked into the ledger from OpenBody to
    // CloseBody; the reader alone changes what it holds.
    struct Body {
        std::uint64_t ullAge = 0;  // rises with each body opened
        Body* pOlder = nullptr;    // the ledger's order, under m_xBudgetLock
        Body* pYounger = nullptr;
        std::string clientAddress;
        // Aborted when the body gives way: the ledger holds it no longer
        // than the transport lives.
        vl::comm::VLSocket* pTransport = nullptr;
        std::int64_t llDeclared = 0;
        std::int64_t llHeld = 0;  // changed under m_xBudgetLock
        // Set by its reader as the bytes arrive, without the lock.
        std::atomic<bool> bReading{true};   // not yet whole
        std::atomic<bool> bWaiting{false};  // bytes taken that have not arrived yet, since then
        std::chrono::steady_clock::time_point tWaitingSince;  // under m_xBudgetLock
        // For others (set under m_xBudgetLock), its bytes not yet back: its
        // reader's next read may have been stopped for it.
        std::atomic<bool> bGivingWay{false};
        bool bStopped = false;  // its reading stopped for that; under m_xBudgetLock
    };
    // The unauthenticated-bytes budget, body by body (see the file comment).
    // A body opens with its declared length and the transport it arrives on,
    // and takes its first bytes then when the budget has room for them.
    void OpenBody(Body& body, const std::string& address, vl::comm::VLSocket* pTransport,
                  std::int64_t llDeclared, std::int64_t llFirst);
    // Takes bytes for the body: while the budget has room, whatever its
    // address holds; when it is short, only within its address's share, once
    // the bodies that give way for them have returned theirs (false when
    // none would do, or the body gives way itself). It calls BodyArrived
    // after each piece taken.
    bool TakeBodyBytes(Body& body, std::int64_t llBytes);
    void BodyArrived(Body& body, bool bWhole);
    // Returns what the body holds (all of it when closed).
    void ReturnBodyBytes(Body& body);
    void CloseBody(Body& body);
    // Takes the bytes when the budget has room for them; under m_xBudgetLock.
    bool TakeIfRoom(Body& body, std::int64_t llBytes);
    // Bodies that give way for the body's next bytes: the younger ones of
    // its address still arriving (and those that could never fit its
    // share), then bodies being read of other addresses beyond their share;
    // added to victims until the bytes would fit once they are back; false
    // when they would not all the same. Under m_xBudgetLock.
    bool ChooseBodiesToGiveWay(Body& me, std::int64_t llBytes, std::vector<Body*>& victims);
    // Returns what the body holds; under m_xBudgetLock.
    void ReturnHeldBytes(Body& body);
    // A request's body in the ledger (none: pBody null), closed when it goes.
    struct BodyInBudget {
        explicit BodyInBudget(VLHTTPxServer* pOwner) : pServer(pOwner) {}
        BodyInBudget(const BodyInBudget&) = delete;
        BodyInBudget& operator=(const BodyInBudget&) = delete;
        ~BodyInBudget() { Close(); }
        void Open(const std::string& address, vl::comm::VLSocket* pTransport, std::int64_t llDeclared,
                  std::int64_t llFirst) {
            pServer->OpenBody(xBody, address, pTransport, llDeclared, llFirst);
            pBody = &xBody;
        }
        void Close() {
            if (pBody != nullptr) pServer->CloseBody(*std::exchange(pBody, nullptr));
        }
        VLHTTPxServer* pServer;
        Body xBody;
        Body* pBody = nullptr;
    };
    // Reads the request's body (XML messages and forms kept, and checked:
    // the signature verified, the form parsed within its bounds), its bytes
    // counted against the budget as they arrive; a form's stay counted in
    // budget until it goes. Anything but 0: refused, and answered.
    VLResult ReadBody(VLHTTPxRequestContext& context, std::int64_t llLength, BodyInBudget& budget);
    // The whole body of an XML message: its signature verified, which proves
    // the connection; anything but 0: refused, and answered.
    VLResult TakeXMLMessage(VLHTTPxRequestContext& context, std::string&& bytes, BodyInBudget& budget);
    // The whole body of a form: parsed within its bounds, the parse counted
    // in the budget; anything but 0: refused, and answered.
    VLResult TakeForm(VLHTTPxRequestContext& context, std::string&& bytes, BodyInBudget& budget);
    // A form of that many fields, declared that long, would go beyond the
    // field bound or the parse bound (logged).
    bool FormBeyondBounds(VLHTTPxRequestContext& context, std::size_t nFields, std::int64_t llLength);
    // Why a body is refused: no room in the budget (503), or a form beyond
    // its bounds whose rest is read and dropped (413).
    enum class BodyRefusal { kBusy, kFormUnread };
    // Answers the refusal, llLeft the bytes not read; its result.
    VLResult RefuseBody(VLHTTPxRequestContext& context, BodyRefusal eWhy, std::int64_t llLeft);
    // Refusals by client address since its last logged one (put when logged).
    static constexpr std::chrono::minutes kRefusalLogEvery{1};
    static constexpr std::size_t kRefusalsKept = 4096;
    std::mutex m_xRefusalLock;
    VLExpiringTable<std::string, std::uint64_t> m_xRefusals{kRefusalsKept,
                                                            kRefusalLogEvery};  // under m_xRefusalLock
    std::mutex m_xBudgetLock;
    std::condition_variable m_xBudgetReturned;  // bytes came back
    std::int64_t m_llUnauthenticatedBytes = 0;  // under m_xBudgetLock
    // The same by client address (none held: no entry).
    std::map<std::string, std::int64_t> m_xUnauthenticatedByAddress;  // under m_xBudgetLock
    // The ledger, oldest to youngest; under m_xBudgetLock.
    Body* m_pOldestBody = nullptr;
    Body* m_pYoungestBody = nullptr;
    std::uint64_t m_ullNextBody = 1;  // under m_xBudgetLock
    std::atomic<bool> m_bStopping{false};
    bool m_bPaused = true;
    bool m_bStopped = true;
};

}  // namespace vl
