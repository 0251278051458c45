/*
 * Binds OpenSSL at run time through a table of function pointers and wraps it for client and
 * server TLS over descriptors the caller has already opened. Load fills the table and sets
 * m_bLoaded, which the wrappers test before they call through it. A session comes from
 * NewClientSession, or from NewServerContext followed by NewServerSession; it then goes through
 * Connect or Accept, is used by Read, Peek and Write, and ends with Shutdown and FreeSession.
 * Failures of these session calls leave a code in the session's m_lLastError. Client contexts are
 * shared and cached per CA file, while server contexts belong to the caller.
 */
#include "common/net/vl_openssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>

#include "common/core/vl_result.h"
#include "common/core/vl_thread.h"
#include "common/net/vl_dl_binding.h"

namespace vl::comm {

namespace {

// The lock array of the old locking callback. OpenSSL 3 needs none, so the
// array is never filled and the callback finds nothing to do.
std::mutex g_xLockArrayGuard;
std::list<CMTACritSecImpl> g_lockArray;
std::vector<CMTACritSecImpl*> g_lockIndex;

// Not owned. While it is set, Instance() returns this object instead of the static one.
std::atomic<VLOpenSSLLibrary*> g_pTestInstance{nullptr};

// OPENSSL_thread_stop of a loaded library (none loaded: no thread has state).
std::atomic<void (*)()> g_pfnThreadStop{nullptr};

constexpr int kCryptoLock = 1;  // CRYPTO_LOCK

}  // namespace

// Entry points, typed after the declarations in the OpenSSL headers.
struct VLOpenSSLLibrary::Api {
// decltype only reads the type from the header's declaration, so no reference to OpenSSL is left
// for the linker. Each pointer is null until Load binds it.
#define VL_SSL_FN(name) decltype(&::name) name = nullptr
    // libcrypto
    VL_SSL_FN(ERR_get_error);
    VL_SSL_FN(ERR_clear_error);
    VL_SSL_FN(X509_VERIFY_PARAM_set1_ip_asc);
    VL_SSL_FN(OPENSSL_thread_stop);
    // libssl
    VL_SSL_FN(OPENSSL_init_ssl);
    VL_SSL_FN(SSL_CTX_new);
    VL_SSL_FN(SSL_CTX_free);
    VL_SSL_FN(SSL_new);
    VL_SSL_FN(SSL_set_fd);
    VL_SSL_FN(SSL_free);
    VL_SSL_FN(SSL_accept);
    VL_SSL_FN(SSL_connect);
    VL_SSL_FN(SSL_read);
    VL_SSL_FN(SSL_peek);
    VL_SSL_FN(SSL_has_pending);
    VL_SSL_FN(SSL_write);
    VL_SSL_FN(SSL_get_error);
    VL_SSL_FN(SSL_shutdown);
    VL_SSL_FN(SSL_CTX_use_PrivateKey_file);
    VL_SSL_FN(SSL_CTX_use_certificate_file);
    VL_SSL_FN(SSL_CTX_check_private_key);
    VL_SSL_FN(TLS_server_method);
    VL_SSL_FN(TLS_client_method);
    // SSL_CTX_set_min_proto_version and similar calls are macros over this function in the OpenSSL
    // headers, so there is no symbol of their own to bind. The same holds for SSL_ctrl below and
    // the SNI host name.
    VL_SSL_FN(SSL_CTX_ctrl);
    VL_SSL_FN(SSL_CTX_set_options);
    VL_SSL_FN(SSL_CTX_set_verify);
    VL_SSL_FN(SSL_CTX_load_verify_locations);
    VL_SSL_FN(SSL_CTX_set_default_verify_paths);
    VL_SSL_FN(SSL_ctrl);
    VL_SSL_FN(SSL_set1_host);
    VL_SSL_FN(SSL_get0_param);
#undef VL_SSL_FN
};

VLOpenSSLLibrary::VLOpenSSLLibrary() : VLOpenSSLLibrary(kCryptoLibraryName, kSSLLibraryName) {}

VLOpenSSLLibrary::VLOpenSSLLibrary(const char* cryptoLibrary, const char* sslLibrary)
    : m_pApi(std::make_unique<Api>()) {
    Load(cryptoLibrary, sslLibrary);
}

// Binds libcrypto first, then libssl, which depends on it. Either failure returns before m_bLoaded
// is set, so the wrappers keep refusing and m_lLastLoadError, handed to the loader, is what
// remains to explain it.
void VLOpenSSLLibrary::Load(const char* cryptoLibrary, const char* sslLibrary) {
    Api& a = *m_pApi;
    // The && chain stops at the first name that cannot be bound, so one absent entry point fails
    // the whole load instead of leaving a null pointer to be called later.
    if (!LoadLibraryEntryPoints(cryptoLibrary, m_hCrypto, m_lLastLoadError, [&](void* h) {
            return BindEntryPoint(h, "ERR_get_error", a.ERR_get_error) &&
                   BindEntryPoint(h, "ERR_clear_error", a.ERR_clear_error) &&
                   BindEntryPoint(h, "X509_VERIFY_PARAM_set1_ip_asc", a.X509_VERIFY_PARAM_set1_ip_asc) &&
                   BindEntryPoint(h, "OPENSSL_thread_stop", a.OPENSSL_thread_stop);
        }))
        return;
    if (!LoadLibraryEntryPoints(sslLibrary, m_hSSL, m_lLastLoadError, [&](void* h) {
            return BindEntryPoint(h, "OPENSSL_init_ssl", a.OPENSSL_init_ssl) &&
                   BindEntryPoint(h, "SSL_CTX_new", a.SSL_CTX_new) &&
                   BindEntryPoint(h, "SSL_CTX_free", a.SSL_CTX_free) &&
                   BindEntryPoint(h, "SSL_new", a.SSL_new) && BindEntryPoint(h, "SSL_set_fd", a.SSL_set_fd) &&
                   BindEntryPoint(h, "SSL_free", a.SSL_free) &&
                   BindEntryPoint(h, "SSL_accept", a.SSL_accept) &&
                   BindEntryPoint(h, "SSL_connect", a.SSL_connect) &&
                   BindEntryPoint(h, "SSL_read", a.SSL_read) && BindEntryPoint(h, "SSL_peek", a.SSL_peek) &&
                   BindEntryPoint(h, "SSL_has_pending", a.SSL_has_pending) &&
                   BindEntryPoint(h, "SSL_write", a.SSL_write) &&
                   BindEntryPoint(h, "SSL_get_error", a.SSL_get_error) &&
                   BindEntryPoint(h, "SSL_shutdown", a.SSL_shutdown) &&
                   BindEntryPoint(h, "SSL_CTX_use_PrivateKey_file", a.SSL_CTX_use_PrivateKey_file) &&
                   BindEntryPoint(h, "SSL_CTX_use_certificate_file", a.SSL_CTX_use_certificate_file) &&
                   BindEntryPoint(h, "SSL_CTX_check_private_key", a.SSL_CTX_check_private_key) &&
                   BindEntryPoint(h, "TLS_server_method", a.TLS_server_method) &&
                   BindEntryPoint(h, "TLS_client_method", a.TLS_client_method) &&
                   BindEntryPoint(h, "SSL_CTX_ctrl", a.SSL_CTX_ctrl) &&
                   BindEntryPoint(h, "SSL_CTX_set_options", a.SSL_CTX_set_options) &&
                   BindEntryPoint(h, "SSL_CTX_set_verify", a.SSL_CTX_set_verify) &&
                   BindEntryPoint(h, "SSL_CTX_load_verify_locations", a.SSL_CTX_load_verify_locations) &&
                   BindEntryPoint(h, "SSL_CTX_set_default_verify_paths",
                                  a.SSL_CTX_set_default_verify_paths) &&
                   BindEntryPoint(h, "SSL_ctrl", a.SSL_ctrl) &&
                   BindEntryPoint(h, "SSL_set1_host", a.SSL_set1_host) &&
                   BindEntryPoint(h, "SSL_get0_param", a.SSL_get0_param);
        }))
        return;
    try {
        m_bLoaded = true;
        m_lLastLoadError = 0;
        // Published as a plain function pointer because the end-of-thread hook is static and has
        // no library object to ask.
        g_pfnThreadStop.store(a.OPENSSL_thread_stop);
        // Every thread that may have used it frees its state as it finishes.
        (void)VLThread::AddEndOfThreadHook(&VLOpenSSLLibrary::EndThread);
        // SSL_library_init and SSL_load_error_strings in OpenSSL 3 terms.
        a.OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // The lock array: OpenSSL 3 reports no locks and takes no callback.
        std::lock_guard<std::mutex> guard(g_xLockArrayGuard);
        g_lockIndex.clear();
        g_lockArray.clear();
    } catch (...) {
        // An exception halfway through the set-up turns the binding off again, so no wrapper runs
        // on a half-initialised library.
        m_bLoaded = false;
        m_lLastLoadError = VLR_EXCEPTION;
    }
}

VLOpenSSLLibrary::~VLOpenSSLLibrary() {
    {
        std::lock_guard<std::mutex> guard(m_xClientLock);
        if (m_bLoaded) {
            // This drops the cache's own reference. OpenSSL counts references, so a context still
            // used by a live SSL object is released only with that object.
            for (auto& [file, ctx] : m_clientContexts) m_pApi->SSL_CTX_free(ctx);
        }
        m_clientContexts.clear();
    }
    std::lock_guard<std::mutex> guard(g_xLockArrayGuard);
    g_lockIndex.clear();
    g_lockArray.clear();
    // The library handles are never released: OpenSSL keeps state of its own.
}

VLOpenSSLLibrary& VLOpenSSLLibrary::Instance() {
    // The acquire load pairs with the release store in SetInstanceForTest, so a thread that sees
    // the pointer also sees the object behind it fully built.
    VLOpenSSLLibrary* p = g_pTestInstance.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    static VLOpenSSLLibrary s_xLibrary;
    return s_xLibrary;
}

// Runs on the thread that is ending, because OpenSSL's per-thread state can only be freed from
// that thread. The pointer outlives the library object, and stays callable because the handles are
// not released.
void VLOpenSSLLibrary::EndThread() {
    if (auto pfnStop = g_pfnThreadStop.load()) pfnStop();
}

// The caller keeps ownership and must keep the object alive while it is set; null brings back the
// static instance.
void VLOpenSSLLibrary::SetInstanceForTest(VLOpenSSLLibrary* pLibrary) {
    g_pTestInstance.store(pLibrary, std::memory_order_release);
}

void VLOpenSSLLibrary::LockingCallback(int mode, int n, const char* /*file*/, int /*line*/) {
    CMTACritSecImpl* p = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_xLockArrayGuard);
        if (n < 0 || static_cast<std::size_t>(n) >= g_lockIndex.size()) return;
        p = g_lockIndex[static_cast<std::size_t>(n)];
    }
    // The guard is released by now. A thread blocked in Lock while holding it would keep the owner
    // from reaching Unlock.
    if ((mode & kCryptoLock) != 0) {
        p->Lock();
    } else {
        p->Unlock();
    }
}

// Takes the oldest entry off the calling thread's error queue, so it must run on the thread where
// the call failed, and a second call yields the next entry or 0.
std::uint32_t VLOpenSSLLibrary::GetErrorCode() {
    if (!m_bLoaded) return VLR_OPENSSL_NOT_LOADED;
    return static_cast<std::uint32_t>(m_pApi->ERR_get_error());
}

// Must follow the failed call directly and on the same thread, since SSL_get_error also looks at
// that thread's error queue. For SSL_ERROR_SSL and SSL_ERROR_SYSCALL the queued error is stored;
// other results, such as SSL_ERROR_WANT_READ, are stored as they are. Handshake also puts errno
// values in the same field, so the number alone does not tell which kind it is.
void VLOpenSSLLibrary::StoreError(VLSSLSession* pSession, int ret) {
    int code = m_pApi->SSL_get_error(pSession->m_pSession, ret);
    if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) {
        pSession->m_lLastError = static_cast<std::int32_t>(m_pApi->ERR_get_error());
    } else {
        pSession->m_lLastError = code;
    }
}

// Returns a borrowed context that stays cached until the library object is destroyed, so a CA file
// changed on disk is not read again. The lock is held while a context is built, which keeps two
// threads from building one for the same file. A failure is not cached, and the next call tries
// again.
SSL_CTX* VLOpenSSLLibrary::ClientContext(const std::string& caFile) {
    std::lock_guard<std::mutex> guard(m_xClientLock);
    auto it = m_clientContexts.find(caFile);
    if (it != m_clientContexts.end()) return it->second;
    const Api& a = *m_pApi;
    SSL_CTX* ctx = a.SSL_CTX_new(a.TLS_client_method());
    if (ctx == nullptr) return nullptr;
    bool bOk = a.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) > 0;
    if (bOk) {
        bOk = caFile.empty() ? a.SSL_CTX_set_default_verify_paths(ctx) > 0
                             : a.SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) > 0;
    }
    if (!bOk) {
        a.SSL_CTX_free(ctx);
        return nullptr;
    }
    // Without this a client handshake would go on after a failed certificate check, and the host
    // name set on the session would have no effect either.
    a.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    m_clientContexts.emplace(caFile, ctx);
    return ctx;
}

// Either accepted kind gives the same session with TLS 1.2 as the minimum; lKind is checked but
// selects nothing further. The result is null on failure, otherwise the caller's to release with
// FreeSession.
VLSSLSession* VLOpenSSLLibrary::NewClientSession(std::int32_t lKind, const std::string& caFile,
                                                 const std::string& host) {
    if (!m_bLoaded) return nullptr;
    if (lKind != VL_TLS_CLIENT_KIND_SSL3 && lKind != VL_TLS_CLIENT_KIND_TLS) return nullptr;
    const Api& a = *m_pApi;
    a.ERR_clear_error();
    SSL_CTX* ctx = ClientContext(caFile);
    if (ctx == nullptr) return nullptr;
    SSL* ssl = a.SSL_new(ctx);
    if (ssl == nullptr) return nullptr;
    // The name the certificate must carry: an IP address or a DNS name (then
    // also sent as SNI).
    in_addr addr{};
    bool bOk;
    if (host.empty()) {
        // Refused because SSL_set1_host with an empty name switches the name check off rather than
        // failing.
        bOk = false;
    } else if (inet_pton(AF_INET, host.c_str(), &addr) == 1) {
        // An address is compared with the certificate's IP entries, and no SNI is sent, as SNI
        // carries DNS names only.
        bOk = a.X509_VERIFY_PARAM_set1_ip_asc(a.SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        bOk = a.SSL_set1_host(ssl, host.c_str()) == 1 &&
              a.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(host.c_str())) == 1;
    }
    if (!bOk) {
        // Frees the session and its reference to the context; the cached context stays for other
        // sessions.
        a.SSL_free(ssl);
        return nullptr;
    }
    auto* p = new VLSSLSession;
    p->m_pSession = ssl;
    return p;
}

// The one PEM file must hold both the certificate and its private key. The caller releases the
// result with FreeServerContext.
VLSSLContext* VLOpenSSLLibrary::NewServerContext(const std::string& pemFile) {
    if (!m_bLoaded) return nullptr;
    const Api& a = *m_pApi;
    a.ERR_clear_error();
    SSL_CTX* ctx = a.SSL_CTX_new(a.TLS_server_method());
    if (ctx == nullptr) return nullptr;
    a.SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
    // The order matters: the last step compares the loaded key with the loaded certificate, so
    // both must be in place. A mismatch fails here instead of at the first handshake.
    bool bOk = a.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) > 0 &&
               a.SSL_CTX_use_certificate_file(ctx, pemFile.c_str(), SSL_FILETYPE_PEM) > 0 &&
               a.SSL_CTX_use_PrivateKey_file(ctx, pemFile.c_str(), SSL_FILETYPE_PEM) > 0 &&
               a.SSL_CTX_check_private_key(ctx) > 0;
    if (!bOk) {
        a.SSL_CTX_free(ctx);
        return nullptr;
    }
    // A record's header and body in one read from the socket instead of two;
    // the bytes read beyond a record stay in the session, where the socket's
    // readiness checks look (SSL_has_pending) before they wait on the socket.
    a.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    auto* p = new VLSSLContext;
    p->m_pContext = ctx;
    return p;
}

void VLOpenSSLLibrary::FreeServerContext(VLSSLContext* pContext) {
    if (pContext == nullptr) return;
    if (pContext->m_pContext != nullptr && m_bLoaded) m_pApi->SSL_CTX_free(pContext->m_pContext);
    delete pContext;
}

VLSSLSession* VLOpenSSLLibrary::NewServerSession(VLSSLContext* pContext) {
    if (!m_bLoaded || pContext == nullptr || pContext->m_pContext == nullptr) return nullptr;
    m_pApi->ERR_clear_error();
    SSL* ssl = m_pApi->SSL_new(pContext->m_pContext);
    if (ssl == nullptr) {
        // There is no session to hold the error, so it goes to the context. The queue was cleared
        // above, so the code stems from this call.
        pContext->m_lLastError = static_cast<std::int32_t>(m_pApi->ERR_get_error());
        return nullptr;
    }
    auto* p = new VLSSLSession;
    p->m_pSession = ssl;
    return p;
}

// With a time-out of 0 or less the descriptor keeps its mode and the handshake is tried once, for
// as long as a blocking socket takes. With a positive one the descriptor is made non-blocking for
// the duration, and the loop alternates handshake attempts with poll until success, an error or
// the deadline.
bool VLOpenSSLLibrary::Handshake(int fd, VLSSLSession* pSession, bool bServer, std::int32_t lTimeoutMs) {
    if (!m_bLoaded || pSession == nullptr || pSession->m_pSession == nullptr) return false;
    const Api& a = *m_pApi;
    SSL* ssl = pSession->m_pSession;
    a.ERR_clear_error();
    // The descriptor remains the caller's to close: SSL_set_fd attaches it without taking
    // ownership.
    int ret = a.SSL_set_fd(ssl, fd);
    if (ret <= 0) {
        StoreError(pSession, ret);
        return false;
    }
    // Stays -1 when the mode is not touched, which tells the end of the function that there is
    // nothing to restore.
    int flags = -1;
    if (lTimeoutMs > 0) {
        flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            pSession->m_lLastError = errno;
            return false;
        }
    }
    // One deadline for the whole handshake, not one per wait: with 5000 ms and a peer that answers
    // after 1200, the next poll waits at most 3800. A peer that trickles bytes cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lTimeoutMs);
    bool bOk = false;
    for (;;) {
        a.ERR_clear_error();
        ret = bServer ? a.SSL_accept(ssl) : a.SSL_connect(ssl);
        if (ret > 0) {
            pSession->m_lLastError = 0;
            bOk = true;
            break;
        }
        int code = a.SSL_get_error(ssl, ret);
        if (lTimeoutMs <= 0 || (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)) {
            StoreError(pSession, ret);
            break;
        }
        // Rounded up, so that a remaining 0.4 ms becomes a wait of 1 ms rather than 0, which would
        // count as expired.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            pSession->m_lLastError = ETIMEDOUT;
            break;
        }
        // The direction comes from OpenSSL, not from the role: either side both sends and receives
        // during a handshake.
        pollfd pfd{fd, static_cast<short>(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        int n = poll(&pfd, 1, static_cast<int>(left.count()));
        // An interrupted or timed-out poll falls through to another attempt, and the deadline test
        // above then ends the loop if the time is up.
        if (n < 0 && errno != EINTR) {
            pSession->m_lLastError = errno;
            break;
        }
    }
    if (flags >= 0) fcntl(fd, F_SETFL, flags);
    return bOk;
}

bool VLOpenSSLLibrary::Accept(int fd, VLSSLSession* pSession, std::int32_t lTimeoutMs) {
    return Handshake(fd, pSession, true, lTimeoutMs);
}

bool VLOpenSSLLibrary::Connect(int fd, VLSSLSession* pSession, std::int32_t lTimeoutMs) {
    return Handshake(fd, pSession, false, lTimeoutMs);
}

bool VLOpenSSLLibrary::Read(char* pBuffer, std::int32_t& lCount, VLSSLSession* pSession) {
    return Receive(false, pBuffer, lCount, pSession);
}

bool VLOpenSSLLibrary::Peek(char* pBuffer, std::int32_t& lCount, VLSSLSession* pSession) {
    return Receive(true, pBuffer, lCount, pSession);
}

// Bytes already held in the session do not make the socket readable, so a caller that only polled
// the descriptor could wait for data it already has. A true result may also mean an incomplete
// record, so a read can still have to wait.
bool VLOpenSSLLibrary::HasPending(VLSSLSession* pSession) {
    if (!m_bLoaded || pSession == nullptr || pSession->m_pSession == nullptr) return false;
    return m_pApi->SSL_has_pending(pSession->m_pSession) == 1;
}

// lCount is the buffer size on entry and the bytes received on return: asking for 4096 when 100
// are available gives true with 100. On false it keeps the requested size, so it must not be taken
// for a length.
bool VLOpenSSLLibrary::Receive(bool bPeek, char* pBuffer, std::int32_t& lCount, VLSSLSession* pSession) {
    if (!m_bLoaded || pSession == nullptr || pSession->m_pSession == nullptr) return false;
    m_pApi->ERR_clear_error();
    const auto pfnReceive = bPeek ? m_pApi->SSL_peek : m_pApi->SSL_read;
    int ret = pfnReceive(pSession->m_pSession, pBuffer, lCount);
    if (ret > 0) {
        lCount = ret;
        pSession->m_lLastError = 0;
        return true;
    }
    int code = m_pApi->SSL_get_error(pSession->m_pSession, ret);
    // The peer ended the stream with close_notify. This is reported as true with a count of 0, so
    // callers must test the count to notice the end.
    if (code == SSL_ERROR_ZERO_RETURN) {
        lCount = 0;
        pSession->m_lLastError = code;
        return true;
    }
    // A peer that closes without close_notify is an error in OpenSSL 3
    // (a truncated stream), not an end of stream.
    StoreError(pSession, ret);
    return false;
}

bool VLOpenSSLLibrary::Write(std::int32_t lCount, const char* pBuffer, VLSSLSession* pSession,
                             std::int32_t& lWritten) {
    // Cleared first, so each failing path reports nothing written.
    lWritten = 0;
    if (!m_bLoaded || pSession == nullptr || pSession->m_pSession == nullptr) return false;
    m_pApi->ERR_clear_error();
    int ret = m_pApi->SSL_write(pSession->m_pSession, pBuffer, lCount);
    if (ret > 0) {
        lWritten = ret;
        pSession->m_lLastError = 0;
        return true;
    }
    StoreError(pSession, ret);
    return false;
}

// Passes on OpenSSL's result: 1 when both sides have sent close_notify, 0 when only this side has,
// negative on failure. A missing session also gives -1, and m_lLastError is left alone.
int VLOpenSSLLibrary::Shutdown(VLSSLSession* pSession) {
    if (!m_bLoaded || pSession == nullptr || pSession->m_pSession == nullptr) return -1;
    m_pApi->ERR_clear_error();
    return m_pApi->SSL_shutdown(pSession->m_pSession);
}

// Releases only the OpenSSL object. The wrapper and its last error stay readable, later calls on
// it are refused because the pointer is null, and a second call frees nothing twice.
void VLOpenSSLLibrary::FreeSessionHandle(VLSSLSession* pSession) {
    if (pSession == nullptr) return;
    if (pSession->m_pSession != nullptr && m_bLoaded) m_pApi->SSL_free(pSession->m_pSession);
    pSession->m_pSession = nullptr;
}

void VLOpenSSLLibrary::FreeSession(VLSSLSession* pSession) {
    FreeSessionHandle(pSession);
    delete pSession;
}

}  // namespace vl::comm
