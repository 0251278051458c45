/*
 * wirelane2: HTTP and HTTPS server and client connections, SMTP mail and UDP
 * datagrams behind a flat C interface (valid C11 and C++).
 *
 * Conventions
 * - Call InitWirelane first and CloseWirelane last; the constructors return
 *   NULL before InitWirelane and after CloseWirelane. WirelaneVersion needs no
 *   initialisation.
 * - A handle belongs to the initialisation it was made in. Once CloseWirelane
 *   has run, every call on it that would use the network fails with its
 *   failure result and the last error 10093 (also after a new InitWirelane),
 *   and a server stops listening and closes its connections; reading a
 *   handle's state, closing and shutting it down still work.
 * - Every export takes its handle last (SNIGetListenerStatus takes it first)
 *   and answers its failure result for a NULL handle. No exception and no
 *   signal (SIGPIPE) ever reaches the host.
 * - Booleans are one byte (WLBOOL): 1 true, 0 false.
 * - Time-outs are in seconds: a value above 0 is raised to at least 5 and
 *   bounds the call (the connection is closed under it when it runs out);
 *   0 or less means none.
 * - A server connection is named by its 64-bit id, given to the callbacks;
 *   ids start at 1 and are never 0.
 *
 * Error codes (the "last error" of a connection, a server or a client)
 * - A Windows Sockets number for socket failures, mapped from errno:
 *     10004 EINTR        10009 EBADF         10013 EACCES       10014 EFAULT
 *     10022 EINVAL       10024 EMFILE        10035 EAGAIN       10036 EINPROGRESS
 *     10037 EALREADY     10038 ENOTSOCK      10040 EMSGSIZE     10047 EAFNOSUPPORT
 *     10048 EADDRINUSE   10049 EADDRNOTAVAIL 10050 ENETDOWN     10051 ENETUNREACH
 *     10052 ENETRESET    10053 ECONNABORTED  10054 ECONNRESET   10055 ENOBUFS
 *     10056 EISCONN      10057 ENOTCONN      10058 EPIPE        10060 ETIMEDOUT
 *     10061 ECONNREFUSED 10064 EHOSTDOWN     10065 EHOSTUNREACH 11001 host not found
 *     10093 the library was closed after the handle was made
 *   any other errno is passed on as 10000 + errno. 0 means nothing failed yet.
 * - For TLS operations, the SSL_get_error code of OpenSSL (1 to 12).
 * - The library's own codes are negative:
 *     -1     NULL handle, bad argument or no TLS object for the connection
 *     -1000  a client handle whose construction failed
 *     -2002  a chunk-size line announced 10,000,000 bytes or more (connection closed)
 *     -2003  no TLS object could be made for a client connection
 *     -2004  no request callback given, or a listener stopped or never started
 *     -2005  a listener thread could not be started
 *     -2006  a TLS port was given but the PEM file gave no certificate and key
 *     -2007  a chunked response body is malformed: a chunk-size line other than
 *            hexadecimal digits (blanks and a ";" extension allowed), chunk data
 *            not followed by CR LF, a lone CR or LF in the trailer (connection
 *            closed)
 *   and the server's 400, 500, 501, 505 (see SNIGetLastServerNetError).
 */
#ifndef WIRELANE2_H
#define WIRELANE2_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(WIRELANE2_BUILDING) && defined(__GNUC__)
#define WIRELANE2_API __attribute__((visibility("default")))
#else
#define WIRELANE2_API
#endif

#ifdef __cplusplus
#define WIRELANE2_NOEXCEPT noexcept
#else
#define WIRELANE2_NOEXCEPT
#endif

/* One-byte boolean of every export. */
typedef uint8_t WLBOOL;
#ifdef __cplusplus
static_assert(sizeof(WLBOOL) == 1, "WLBOOL is one byte");
#else
_Static_assert(sizeof(WLBOOL) == 1, "WLBOOL is one byte");
#endif

/* Opaque handles. */
typedef struct WLServerHandle WLServerHandle;
typedef struct WLClientHandle WLClientHandle;
typedef struct WLSmtpHandle WLSmtpHandle;
typedef struct WLUdpHandle WLUdpHandle;

/* Server callbacks: run on the connection's worker thread. */
typedef void (*SNIRequestCallback)(WLServerHandle* server, uint64_t connection_id);
typedef void (*SNIConnectionClosedCallback)(WLServerHandle* server, uint64_t connection_id);

/* ---- Frame ---------------------------------------------------------------- */

WIRELANE2_API WLBOOL InitWirelane(void) WIRELANE2_NOEXCEPT;
WIRELANE2_API void CloseWirelane(void) WIRELANE2_NOEXCEPT;
/* Writes "1.0.0.29"; the buffer length must exceed 8. */
WIRELANE2_API WLBOOL WirelaneVersion(char* buffer, int32_t length) WIRELANE2_NOEXCEPT;

/* ---- HTTP and HTTPS server ------------------------------------------------ */

/* bind_address: the dotted-quad local address both listeners bind to; NULL
 * (or "0.0.0.0") listens on every interface of the machine, so pass
 * "127.0.0.1" for a server only local programs may reach.
 * A port of 0 or -1 means no such listener. The PEM file holds the server's
 * certificate and private key (TLS 1.2 and later are accepted). The handle is
 * returned even when a listener could not start: see SNIGetLastServerNetError
 * and SNIGetListenerStatus. */
WIRELANE2_API WLServerHandle* NewServerNetworkInterface(
    const char* bind_address, int32_t tls_port, int32_t http_port, uint32_t request_buffer_size,
    const char* pem_file, SNIRequestCallback on_request,
    SNIConnectionClosedCallback on_closed) WIRELANE2_NOEXCEPT;
WIRELANE2_API WLServerHandle* NewServerNetworkInterfaceEx(
    const char* bind_address, int32_t tls_port, int32_t http_port, uint32_t request_buffer_size,
    const char* pem_file, WLBOOL start_suspended, SNIRequestCallback on_request,
    SNIConnectionClosedCallback on_closed) WIRELANE2_NOEXCEPT;
WIRELANE2_API uint64_t SNICurrentConnections(WLServerHandle* server) WIRELANE2_NOEXCEPT;
/* Caps on the connections a server holds open, whatever their state (in the
 * TLS handshake, sending a head, idle between requests or being served): per
 * client address (default 128) and in all (default 1024, and never more than
 * the process's descriptor limit, RLIMIT_NOFILE, less 64 kept for the host's
 * own files). A new connection past a cap takes the place of the connection
 * that has waited longest, and over a second, for its handshake or next head:
 * one of its own address at the address's cap, else one of the address
 * holding the most connections. A connection whose request is being served
 * never gives way; when none can, the new connection is closed at once,
 * without an answer. 0 keeps a default.
 * Takes effect at the next accepted connection; 0 for a NULL handle. */
WIRELANE2_API WLBOOL SNISetConnectionLimits(uint32_t per_address, uint32_t total,
                                            WLServerHandle* server) WIRELANE2_NOEXCEPT;
WIRELANE2_API void SNISuspend(WLBOOL suspend, WLServerHandle* server) WIRELANE2_NOEXCEPT;
/* A connection must send each complete request head within 10 seconds of the
 * server's waiting for it (on a kept-alive connection, from the end of the
 * previous request); otherwise it is closed, without a request callback.
 * A request head that another HTTP reader could frame differently gets
 * "400 Bad Request" and its connection is closed, without a request callback:
 * a NUL, a lone CR or LF, a field name with a blank before its colon or a
 * folded line, two Content-Length or Transfer-Encoding lines, a Content-Length
 * that is not a decimal number, a Transfer-Encoding other than "chunked", or
 * both at once. So do a request line other than method, target and version
 * separated by one blank each, an HTTP/1.1 head without exactly one Host line
 * and an HTTP/1.0 head with two or more. A version other than HTTP/1.0 and
 * HTTP/1.1 gets "505 HTTP Version not supported", a method other than GET,
 * POST and PUT "501 Not Implemented", and the connection goes on. A chunked
 * body on an HTTP/1.0 request is served, then the connection closed. */
/* Not from a callback: waits for every connection's closed callback. */
WIRELANE2_API void SNIShutdown(WLServerHandle* server) WIRELANE2_NOEXCEPT;
/* The request head: request line and header lines, each ended by one CR. */
WIRELANE2_API const char* SNIGetRequest(uint64_t connection_id, WLServerHandle* server) WIRELANE2_NOEXCEPT;
/* name NULL: the request line. The name matches at the start of a head line,
 * case-sensitive, with its colon and blank ("Content-Length: "). */
WIRELANE2_API int32_t SNIGetHeaderValue(const char* name, char* buffer, uint32_t buffer_size,
                                        uint64_t connection_id, WLServerHandle* server) WIRELANE2_NOEXCEPT;
/* address: 16 bytes. */
WIRELANE2_API WLBOOL SNIGetClientAddress(char* address, int32_t* port, WLBOOL* secure, uint64_t connection_id,
                                         WLServerHandle* server) WIRELANE2_NOEXCEPT;
/* piece_kind: 0 first piece (with the head), 1 next, 2 last. */
WIRELANE2_API WLBOOL SNISendMultiBufResponse(const void* data, uint32_t length, uint64_t content_length,
                                             const char* content_type, const char* extra_headers,
                                             int32_t piece_kind, WLBOOL keep_alive, int32_t timeout,
                                             uint64_t connection_id,
                                             WLServerHandle* server) WIRELANE2_NOEXCEPT;
/* content_type with the first chunk only; NULL and length 0 end the body. */
WIRELANE2_API WLBOOL SNISendChunkResponse(const void* data, uint32_t length, const char* content_type,
                                          WLBOOL keep_alive, int32_t timeout, uint64_t connection_id,
                                          WLServerHandle* server) WIRELANE2_NOEXCEPT;
WIRELANE2_API WLBOOL SNISendDocResponse(const char* file_path, const char* content_type, WLBOOL keep_alive,
                                        int32_t timeout, uint64_t connection_id,
                                        WLServerHandle* server) WIRELANE2_NOEXCEPT;
WIRELANE2_API WLBOOL SNISendErrorResponse(int32_t status, int32_t timeout, uint64_t connection_id,
                                          WLServerHandle* server) WIRELANE2_NOEXCEPT;
/* extra_headers: whole lines, each ended by CR LF. */
WIRELANE2_API WLBOOL SNISendErrorResponseEx(int32_t status, const char* reason, const void* body,
                                            uint32_t body_length, const char* content_type,
                                            const char* extra_headers, int32_t timeout,
                                            uint64_t connection_id,
                                            WLServerHandle* server) WIRELANE2_NOEXCEPT;
/* Exactly count body bytes; the count, or -1. */
WIRELANE2_API int32_t SNIReceiveBuff(int32_t count, void* buffer, int32_t timeout, uint64_t connection_id,
                                     WLServerHandle* server) WIRELANE2_NOEXCEPT;
/* The next chunk of a chunked body (valid until the next call); *length 0 at
 * the end, -1 on failure. */
WIRELANE2_API const void* SNIReceiveChunk(int32_t* length, int32_t timeout, uint64_t connection_id,
                                          WLServerHandle* server) WIRELANE2_NOEXCEPT;
WIRELANE2_API int32_t SNIGetLastNetError(uint64_t connection_id, WLServerHandle* server) WIRELANE2_NOEXCEPT;
WIRELANE2_API int32_t SNIGetLastServerNetError(WLServerHandle* server) WIRELANE2_NOEXCEPT;
/* Status -2004 with the stop time (seconds since 1970) for a configured
 * listener that stopped or never started, else 0 and 0. */
WIRELANE2_API int32_t SNIGetListenerStatus(WLServerHandle* server, int32_t* plain_status,
                                           int64_t* plain_stop_time, int32_t* tls_status,
                                           int64_t* tls_stop_time) WIRELANE2_NOEXCEPT;
WIRELANE2_API void SNICloseClientConnection(uint64_t connection_id,
                                            WLServerHandle* server) WIRELANE2_NOEXCEPT;
WIRELANE2_API WLBOOL SNISetInterfaceData(const void* data, uint32_t length, uint64_t connection_id,
                                         WLServerHandle* server) WIRELANE2_NOEXCEPT;
WIRELANE2_API void* SNIGetInterfaceData(uint64_t connection_id, WLServerHandle* server) WIRELANE2_NOEXCEPT;
/* Slot 0 only. */
WIRELANE2_API WLBOOL SNISetInstanceData(intptr_t value, int32_t slot,
                                        WLServerHandle* server) WIRELANE2_NOEXCEPT;
WIRELANE2_API intptr_t SNIGetInstanceData(int32_t slot, WLServerHandle* server) WIRELANE2_NOEXCEPT;

/* ---- HTTP and HTTPS client ------------------------------------------------ */

/* TLS connections verify the server: its certificate against OpenSSL's
 * default trust store (the SSL_CERT_FILE and SSL_CERT_DIR environment
 * variables point it elsewhere; read by InitWirelane) and its host name, or
 * its address for a dotted quad; TLS 1.2 and later. The library writes no Host
 * header: pass one in extra_headers ("Host: name\r\n") when the server wants it. */
WIRELANE2_API WLClientHandle* NewClientNetworkInterface(const char* host, int32_t port,
                                                        uint32_t receive_buffer_size,
                                                        WLBOOL tls) WIRELANE2_NOEXCEPT;
WIRELANE2_API void CNIShutdown(WLClientHandle* client) WIRELANE2_NOEXCEPT;
/* Connects (resolving the host again). For TLS the handshake must be done
 * within 10 seconds; a server that accepts but never answers it fails the call
 * with the last error 10060. */
WIRELANE2_API WLBOOL CNIOpen(WLClientHandle* client) WIRELANE2_NOEXCEPT;
WIRELANE2_API void CNIClose(WLClientHandle* client) WIRELANE2_NOEXCEPT;
/* Sends a POST and reads the response head. A body length of 0 with a
 * content type sends an empty chunked body. */
WIRELANE2_API WLBOOL CNISendPost(const void* body, uint32_t body_length, const char* content_type,
                                 const char* path, WLBOOL keep_alive, int32_t timeout,
                                 WLClientHandle* client) WIRELANE2_NOEXCEPT;
/* piece_kind: 0 first piece with the head (content_length 0: chunked), 1 next
 * piece, 2 last piece (reads the response head), 3 next chunk, 4 last chunk
 * (reads the response head). */
WIRELANE2_API WLBOOL CNISendMultiPost(const void* data, uint32_t length, uint64_t content_length,
                                      const char* content_type, const char* extra_headers, const char* path,
                                      uint32_t piece_kind, WLBOOL keep_alive, int32_t timeout,
                                      WLClientHandle* client) WIRELANE2_NOEXCEPT;
WIRELANE2_API WLBOOL CNISendGet(const char* path, const char* extra_headers, WLBOOL keep_alive,
                                int32_t timeout, WLClientHandle* client) WIRELANE2_NOEXCEPT;
/* The response head (status line and header lines, each ended by one CR). */
WIRELANE2_API void CNIGetResponse(char* buffer, uint32_t buffer_size,
                                  WLClientHandle* client) WIRELANE2_NOEXCEPT;
/* As SNIGetHeaderValue; not found: an empty text and -1. */
WIRELANE2_API int32_t CNIGetResponseHeaderValue(const char* name, char* buffer, uint32_t buffer_size,
                                                WLClientHandle* client) WIRELANE2_NOEXCEPT;
WIRELANE2_API WLBOOL CNIReceiveBuff(uint32_t count, void* buffer, int32_t timeout,
                                    WLClientHandle* client) WIRELANE2_NOEXCEPT;
/* The next chunk of a chunked body (valid until the next call); *length 0 at
 * the end (the trailer read to its empty line), -1 on failure. The first call
 * overwrites the stored head. A body cut off, by the server or by the time-out,
 * is a failure with its error (10060 for the time-out), never its end. */
WIRELANE2_API const void* CNIReceiveChunk(int32_t* length, int32_t timeout,
                                          WLClientHandle* client) WIRELANE2_NOEXCEPT;
WIRELANE2_API int32_t CNIGetLastNetError(WLClientHandle* client) WIRELANE2_NOEXCEPT;

/* ---- SMTP mail ------------------------------------------------------------ */

/* The server name is resolved here, once. A HELO name with CR or LF is refused. */
WIRELANE2_API WLSmtpHandle* NewSmtpInterface(const char* server, int32_t port,
                                             const char* helo_name) WIRELANE2_NOEXCEPT;
WIRELANE2_API void SmtpShutdown(WLSmtpHandle* smtp) WIRELANE2_NOEXCEPT;
/* recipients: addresses without angle brackets, ended by an empty text (not
 * NULL). Result: the number of recipients accepted when the mail was accepted,
 * 0 when the dialogue failed (also, before connecting, for a CR or LF in any
 * text but the body, or "<" or ">" in an address), -1 for a NULL handle. */
WIRELANE2_API int32_t SmtpSendMail(const char* const* recipients, const char* sender, const char* to,
                                   const char* from, const char* subject, const char* body, int32_t timeout,
                                   WLSmtpHandle* smtp) WIRELANE2_NOEXCEPT;
WIRELANE2_API int32_t SmtpSendMailFileAttach(const char* const* recipients, const char* sender,
                                             const char* to, const char* from, const char* subject,
                                             const char* body, const char* content_type,
                                             const char* file_path, int32_t timeout,
                                             WLSmtpHandle* smtp) WIRELANE2_NOEXCEPT;
/* name NULL: the part has no name. */
WIRELANE2_API int32_t SmtpSendMailBufAttach(const char* const* recipients, const char* sender, const char* to,
                                            const char* from, const char* subject, const char* body,
                                            const char* content_type, const char* name, const void* data,
                                            uint32_t length, int32_t timeout,
                                            WLSmtpHandle* smtp) WIRELANE2_NOEXCEPT;

/* ---- UDP datagrams ------------------------------------------------------- */

/* Binds to a dotted-quad address ("0.0.0.0": every interface) and a port of
 * 1 or more. A UDP handle stays valid until the process ends. */
WIRELANE2_API WLUdpHandle* UDPOpen(const char* address, int32_t port) WIRELANE2_NOEXCEPT;
WIRELANE2_API void UDPClose(WLUdpHandle* udp) WIRELANE2_NOEXCEPT;
WIRELANE2_API WLBOOL UDPSendMsg(const void* data, int32_t length, const char* host, int32_t port,
                                int32_t timeout, WLUdpHandle* udp) WIRELANE2_NOEXCEPT;
/* 512 while open, 0 after UDPClose. */
WIRELANE2_API int32_t UDPMaxMsgSize(WLUdpHandle* udp) WIRELANE2_NOEXCEPT;
WIRELANE2_API int32_t UDPLastError(WLUdpHandle* udp) WIRELANE2_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* WIRELANE2_H */
