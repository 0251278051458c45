// OpenSSL bound at run time by library and entry-point name.
//
// The process-wide binding loads libcrypto.so.3 and libssl.so.3 on first use.
// When a library or an entry point is missing the binding stays unloaded and
// TLS is simply unavailable: every operation reports failure and the callers
// turn that into 2304 ("Failed to load the OpenSSL Library.").
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/vl_sync.h"

namespace vl::comm {

// One server TLS context, shared by every session of a listener.
struct VLSSLContext {
    SSL_CTX* m_pContext = nullptr;
    std::int32_t m_lLastError = 0;
};

// One TLS session of a socket. The last error is the SSL_get_error code of
// the last TLS call, replaced by the ERR_get_error value for SSL_ERROR_SSL
// and SSL_ERROR_SYSCALL.
struct VLSSLSession {
    SSL* m_pSession = nullptr;
    std::int32_t m_lLastError = 0;
};

// The error reported for TLS while the binding is not loaded.
inline constexpr std::int32_t VLR_OPENSSL_NOT_LOADED = 2304;

// Client context kinds. Both give the same context: TLS 1.2 or later with the
// server's certificate and host name verified.
inline constexpr std::int32_t VL_TLS_CLIENT_KIND_SSL3 = 1;
inline constexpr std::int32_t VL_TLS_CLIENT_KIND_TLS = 2;

class VLOpenSSLLibrary {
public:
    static constexpr const char* kCryptoLibraryName = "libcrypto.so.3";
    static constexpr const char* kSSLLibraryName = "libssl.so.3";

    VLOpenSSLLibrary();
    // Binds the given files instead of the system ones (tests make a library
    // "missing" with a name that does not exist).
    VLOpenSSLLibrary(const char* cryptoLibrary, const char* sslLibrary);
    ~VLOpenSSLLibrary();
    VLOpenSSLLibrary(const VLOpenSSLLibrary&) = delete;
    VLOpenSSLLibrary& operator=(const VLOpenSSLLibrary&) = delete;

    // The process-wide binding (or the one a test installed).
    static VLOpenSSLLibrary& Instance();
    // Test-only: makes Instance() return the given binding; null restores the
    // process-wide one.
    static void SetInstanceForTest(VLOpenSSLLibrary* pLibrary);

    bool IsLoaded() const noexcept { return m_bLoaded; }
    // 0 after a successful load; 126 (module not found) or 127 (entry point not
    // found) after a failed one; -3 when the initialisation threw.
    std::int32_t GetLastLoadError() const noexcept { return m_lLastLoadError; }

    // The old CRYPTO locking callback. OpenSSL 3 locks internally and never
    // calls it; it is kept with its lock array, which stays empty.
    static void LockingCallback(int mode, int n, const char* file, int line);

    // Frees the calling thread's OpenSSL state (its error queue). Every
    // VLThread calls it as it finishes, once the library is loaded (the end
    // of thread hook): the system lets a thread go before it has quite gone,
    // and a process that exits meanwhile would leave that state behind.
    // Loads nothing.
    static void EndThread();

    // ERR_get_error, or 2304 when not loaded.
    std::uint32_t GetErrorCode();

    // A client session that verifies the server against the CA file (empty:
    // the system's default trust store) and the host name (a DNS name or a
    // dotted IPv4 address). Null when not loaded, for another kind, when the
    // CA file cannot be loaded or when SSL_new fails.
    VLSSLSession* NewClientSession(std::int32_t lKind, const std::string& caFile, const std::string& host);

    // A server context (TLS 1.2 or later) with certificate and private key
    // from one PEM file; null when not loaded or either cannot be used.
    VLSSLContext* NewServerContext(const std::string& pemFile);
    void FreeServerContext(VLSSLContext* pContext);
    VLSSLSession* NewServerSession(VLSSLContext* pContext);

    // SSL_set_fd, then the handshake (server: accept, client: connect). A
    // positive time-out (ms) bounds the whole handshake: the descriptor is
    // switched to non-blocking for it and back afterwards; a handshake that
    // runs out of time fails with ETIMEDOUT as the session's error.
    bool Accept(int fd, VLSSLSession* pSession, std::int32_t lTimeoutMs = 0);
    bool Connect(int fd, VLSSLSession* pSession, std::int32_t lTimeoutMs = 0);

    // SSL_read / SSL_peek of up to count bytes: a positive result sets count
    // and gives true; 0 (end of stream, also a clean close) sets count 0 and
    // gives true; a failure gives false.
    bool Read(char* pBuffer, std::int32_t& lCount, VLSSLSession* pSession);
    bool Peek(char* pBuffer, std::int32_t& lCount, VLSSLSession* pSession);
    // Whether the session holds received bytes not yet read (a whole or a
    // partial record), which waiting on the descriptor would not show.
    bool HasPending(VLSSLSession* pSession);
    // One SSL_write of count bytes; written gets the bytes taken.
    bool Write(std::int32_t lCount, const char* pBuffer, VLSSLSession* pSession, std::int32_t& lWritten);
    // SSL_shutdown's result; -1 without a session.
    int Shutdown(VLSSLSession* pSession);
    // Frees the session handle and deletes the record.
    void FreeSession(VLSSLSession* pSession);
    // Frees only the handle; the record stays, empty.
    void FreeSessionHandle(VLSSLSession* pSession);

private:
    struct Api;

    void Load(const char* cryptoLibrary, const char* sslLibrary);
    bool Handshake(int fd, VLSSLSession* pSession, bool bServer, std::int32_t lTimeoutMs);
    // Read (bPeek false) or Peek.
    bool Receive(bool bPeek, char* pBuffer, std::int32_t& lCount, VLSSLSession* pSession);
    void StoreError(VLSSLSession* pSession, int ret);
    SSL_CTX* ClientContext(const std::string& caFile);

    void* m_hCrypto = nullptr;
    void* m_hSSL = nullptr;
    bool m_bLoaded = false;
    std::int32_t m_lLastLoadError = 0;
    std::unique_ptr<Api> m_pApi;

    std::mutex m_xClientLock;                          // guards the client contexts
    std::map<std::string, SSL_CTX*> m_clientContexts;  // by CA file
};

}  // namespace vl::comm
