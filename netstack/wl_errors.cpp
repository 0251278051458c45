/*
 * Maps errno values to Windows Sockets numbers through one switch, with LastWsaError as the short
 * form for the current errno. Zero stays zero, so "no error" survives the mapping. ETIMEDOUT
 * becomes 10060, while ENOENT, which is 2 and not listed, becomes 10002 by the default.
 */
#include "netstack/wl_errors.h"

#include <cerrno>

namespace wirelane2 {

int32_t WsaError(int err) {
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return 10004;
        case EBADF:
            return 10009;
        case EACCES:
            return 10013;
        case EFAULT:
            return 10014;
        case EINVAL:
            return 10022;
        case EMFILE:
            return 10024;
        // Where EWOULDBLOCK has the same value, as on Linux, it lands here too; a case label of
        // its own would not compile there.
        case EAGAIN:
            return 10035;
        case EINPROGRESS:
            return 10036;
        case EALREADY:
            return 10037;
        case ENOTSOCK:
            return 10038;
        case EMSGSIZE:
            return 10040;
        case EAFNOSUPPORT:
            return 10047;
        case EADDRINUSE:
            return 10048;
        case EADDRNOTAVAIL:
            return 10049;
        case ENETDOWN:
            return 10050;
        case ENETUNREACH:
            return 10051;
        case ENETRESET:
            return 10052;
        case ECONNABORTED:
            return 10053;
        case ECONNRESET:
            return 10054;
        case ENOBUFS:
            return 10055;
        case EISCONN:
            return 10056;
        case ENOTCONN:
            return 10057;
        case EPIPE:
            return 10058;
        case ETIMEDOUT:
            return 10060;
        case ECONNREFUSED:
            return 10061;
        case EHOSTDOWN:
            return 10064;
        case EHOSTUNREACH:
            return 10065;
        default:
            return 10000 + err;
    }
}

int32_t LastWsaError() {
    // Call it straight after the failing call, before another one can change errno.
    return WsaError(errno);
}

}  // namespace wirelane2
