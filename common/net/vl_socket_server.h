// The process-wide socket library with its one accept thread, and the
// listening server that hands accepted connections to a callback and keeps
// idle kept-alive connections parked until their next request arrives.
//
// Lock order: a listener's lock, then the library's registry lock. The accept
// thread never holds the registry lock while it calls into a listener, and a
// listener's destructor waits until no dispatch to it is running, so a
// listener stays alive while its callback runs.
//
// Handles are numbers the system reuses: a listener that closes and a new
// listener or parked connection may get the same number while a wait result
// for the old one is still being handled. Every registration therefore gets
// its own generation, captured with the wait set; a result whose generation
// is no longer registered belongs to a closed socket and is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/net/vl_socket.h"

namespace vl::comm {

struct VLSSLContext;
class VLSocketConnectionServer;

class VLSocketLibrary {
public:
    VLSocketLibrary();
    virtual ~VLSocketLibrary();
    VLSocketLibrary(const VLSocketLibrary&) = delete;
    VLSocketLibrary& operator=(const VLSocketLibrary&) = delete;

    // The process-wide library, started on first use.
    static VLSocketLibrary& Instance();

    // The start-up result (0); kept, not consulted.
    std::int32_t GetStartupResult() const { return m_lStartupResult; }

    // Registers a handle for a listener and makes sure the accept thread
    // runs. bReadyNow: the handle has data waiting already (bytes read ahead
    // into the socket's buffer), so it is served at once without a wait.
    // bOnce: the handle is served once and then removed (a parked
    // connection), so the wait set disarms it by itself.
    bool AddSocket(int hSocket, VLSocketConnectionServer* pListener, bool bReadyNow = false,
                   bool bOnce = false);
    void RemoveSocket(int hSocket, VLSocketConnectionServer* pListener);
    void RemoveListener(VLSocketConnectionServer* pListener);
    // Waits until no dispatch to the listener runs on the accept thread
    // (immediately when called on the accept thread itself).
    void WaitForDispatch(VLSocketConnectionServer* pListener);

    // True while the handle is registered to the listener under this
    // generation. The listener asks under its own lock before it acts on a
    // dispatched handle, so that a re-registration in between is seen.
    bool IsCurrent(int hSocket, VLSocketConnectionServer* pListener, std::uint64_t ullGeneration);

    // The listener's handle leaves the wait set for a while and comes back
    // by itself (when still registered under that generation): a listener
    // out of descriptors keeps its waiting connection readable, and a wait
    // that reports it again at once would spin.
    void DeferSocket(int hSocket, VLSocketConnectionServer* pListener, std::uint64_t ullGeneration,
                     std::chrono::milliseconds delay);

    bool IsAcceptThreadRunning();
    std::size_t GetRegisteredCount();

    static VLResult AcceptThread(VLThread* pThread, void* pData);

private:
    struct Entry {
        VLSocketConnectionServer* pListener;
        std::uint64_t ullGeneration;
        bool bOnce;
    };
    struct Ready {
        int hSocket;
        VLSocketConnectionServer* pListener;
        std::uint64_t ullGeneration;
        bool bError;
    };
    VLResult RunAcceptThread(VLThread* pThread);
    void Wake();
    // The handle leaves the wait set; under m_xLock.
    void Unwatch(int hSocket);
    // The registration of the handle when it belongs to the listener under
    // that generation, else the registry's end; under m_xLock.
    std::map<int, Entry>::iterator FindCurrent(int hSocket, VLSocketConnectionServer* pListener,
                                               std::uint64_t ullGeneration);
    // Runs one dispatch when the handle is still registered under the
    // generation the wait saw.
    void Dispatch(const Ready& r);
    // Deferred handles whose time has come go back into the wait set; the
    // wait's time-out until the next one (kWaitMs at most). Under m_xLock.
    int RewatchDeferred();

    std::int32_t m_lStartupResult = 0;
    VLThread m_xAcceptThread;
    bool m_bThreadRunning = false;  // decided under m_xLock
    std::thread::id m_acceptThreadId;
    std::map<int, Entry> m_registry;
    std::uint64_t m_ullNextGeneration = 1;
    std::set<int> m_readyNow;
    // Handles removed after their one event: still in the wait set, disarmed,
    // unless they were closed since.
    std::set<int> m_disarmed;
    struct Deferred {
        std::uint64_t ullGeneration;
        std::chrono::steady_clock::time_point tUntil;
    };
    std::map<int, Deferred> m_deferred;
    VLSocketConnectionServer* m_pDispatching = nullptr;
    std::mutex m_xLock;  // guards everything above
    std::condition_variable m_xDispatchDone;
    int m_hWake = -1;   // eventfd that interrupts the wait
    int m_hEpoll = -1;  // the wait set: the registry's handles and m_hWake
    bool m_bStopping = false;
};

class VLSocketConnectionServer : public CMTACritSecImpl {
public:
    // Called on the accept thread for every newly accepted connection and for
    // every parked connection that received data. The callee takes ownership
    // of the connection and returns without blocking.
    using AcceptCallback = void (*)(VLSocketConnectionServer* pListener, VLSocket* pConnection, void* pData);

    VLSocketConnectionServer();
    ~VLSocketConnectionServer() override;
    VLSocketConnectionServer(const VLSocketConnectionServer&) = delete;
    VLSocketConnectionServer& operator=(const VLSocketConnectionServer&) = delete;

    bool Configure(const std::string& address, std::uint16_t usPort, bool bSecure,
                   const std::string& certificateFile, AcceptCallback pfnCallback, void* pCallbackData);
    bool IsConfigured();
    bool IsStarted();
    std::int32_t GetLastError();
    bool IsSecure();
    // The port the listening socket is bound to (the configured one, or the
    // one the system chose for port 0); 0 when not started.
    std::uint16_t GetLocalPort();
    std::size_t GetParkedCount();
    // Parked connections of the peer address.
    std::size_t GetParkedCount(const std::string& address);
    // Closes the oldest parked connection of the peer address (of any when
    // it is empty); false when there is none.
    bool CloseOldestParked(const std::string& address);

    // While lSeconds is above 0, the kernel hands over a new connection only
    // once its first bytes have arrived, or after about that many seconds;
    // 0: at once. Kept across a restart of the listener. False when the
    // listening socket refused it (the cause is GetLastError's).
    bool SetDeferAccept(int lSeconds);

    // 0, 107 (not configured), 150 (socket, address, bind or listen),
    // 2304 (secure without OpenSSL), 2305 (no TLS server context).
    VLResult Start();
    bool Stop();
    // Takes ownership of an open connection until its next request or its
    // end; false (ownership stays with the caller) for a null or closed
    // connection or a listener that is not started.
    bool ParkConnection(VLSocket* pConnection);

    // Called by the accept thread only, with the generation of the
    // registration the wait result belongs to; a stale one is ignored.
    void Accept(int hSocket, std::uint64_t ullGeneration);
    void OnSocketError(int hSocket, std::int32_t lError, std::uint64_t ullGeneration);

private:
    void AcceptListening();
    void UpdateLastError();
    // Sets m_lDeferAccept on the listening socket; false (and the last error) when refused.
    bool ApplyDeferAccept();

    bool m_bStarted = false;
    int m_hSocket = -1;
    bool m_bSecure = false;
    std::int32_t m_lLastError = 0;
    std::string m_address;
    std::uint16_t m_usPort = 0;
    std::string m_certificateFile;
    bool m_bConfigured = false;
    int m_lDeferAccept = 0;
    AcceptCallback m_pfnCallback = nullptr;
    void* m_pCallbackData = nullptr;
    std::map<int, VLSocket*> m_parked;
    // Park order of the same handles (a number that never repeats).
    std::map<int, std::uint64_t> m_parkOrder;
    std::uint64_t m_ullNextPark = 1;
    VLSSLContext* m_pContext = nullptr;
};

}  // namespace vl::comm
