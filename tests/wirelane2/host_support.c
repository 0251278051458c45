/*
 * Gives tests the client side of a conversation with a server on the local machine: ports, a
 * clock, plain or TLS connections, HTTP response reading and throwaway certificates. The opening
 * functions all end in open_from, which fills a conn_t with a descriptor and, for TLS, an SSL
 * object. Later calls choose between OpenSSL and the bare socket by whether that SSL pointer is
 * null. An opened connection belongs to the caller until conn_close or conn_reset.
 */
#include "host_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

int g_checks_failed = 0;
int g_checks_passed = 0;

/* The port stays 0 from the memset, so the kernel picks a free one and getsockname reads it back.
   A stream socket is already listening on return, so clients can connect before accept is called. */
int loopback_socket(int type, int* port) {
    int fd = socket(AF_INET, type, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr*)&a, sizeof a);
    if (type == SOCK_STREAM) listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr*)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

/* Below the ephemeral range: no outgoing connection of a test running beside
 * this one takes the port between this check and the server's bind. */
int free_port(void) {
    static unsigned seed = 0;
    static int given[64], count = 0; /* not handed out twice */
    if (seed == 0) seed = (unsigned)getpid() ^ (unsigned)now_ms();
    for (;;) {
        /* The range is 20000 to 31999: a draw of 24500 leaves 500 after the modulo and gives
           20500. */
        int port = 20000 + (int)(rand_r(&seed) % 12000), again = 0;
        for (int i = 0; i < count && i < 64; ++i) again |= given[i] == port;
        if (again) continue;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        int ok = bind(fd, (struct sockaddr*)&a, sizeof a) == 0; /* every address: also for 0.0.0.0 */
        close(fd);
        if (ok) {
            /* The table is a ring: the 65th port overwrites slot 0, after which the first port may
               be handed out again. */
            given[count++ % 64] = port;
            return port;
        }
    }
}

/* Monotonic, so differences survive a change of the system date, but the value is no calendar
   time. 2 s and 345678901 ns give 2345. */
int64_t now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Built on first use and shared by all TLS connections of the process. Verification is off, so the
   handshake accepts test certificates from an unknown issuer. */
static SSL_CTX* client_context(void) {
    static SSL_CTX* ctx = NULL;
    if (!ctx) {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
    }
    return ctx;
}

static int open_connection(conn_t* c, const char* address, int port, int use_tls, int limit_ms);
static int open_from(conn_t* c, const char* source, const char* address, int port, int use_tls, int limit_ms);

int conn_open(conn_t* c, int port, int use_tls) {
    return open_connection(c, "127.0.0.1", port, use_tls, 0);
}

int conn_open_at(conn_t* c, const char* address, int port, int use_tls) {
    return open_connection(c, address, port, use_tls, 0);
}

int conn_open_limited(conn_t* c, int port, int use_tls, int limit_ms) {
    return open_connection(c, "127.0.0.1", port, use_tls, limit_ms);
}

int conn_open_from(conn_t* c, const char* source, int port, int use_tls, int limit_ms) {
    return open_from(c, source, "127.0.0.1", port, use_tls, limit_ms);
}

static int open_connection(conn_t* c, const char* address, int port, int use_tls, int limit_ms) {
    return open_from(c, NULL, address, port, use_tls, limit_ms);
}

/* Returns 1 with an open connection, or 0 with the descriptor at -1 and no SSL object. A limit_ms
   of 0 sets no timeouts. */
static int open_from(conn_t* c, const char* source, const char* address, int port, int use_tls,
                     int limit_ms) {
    c->tls = NULL;
    c->fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    if (source) {
        inet_pton(AF_INET, source, &a.sin_addr);
        /* The port is still 0 here, so only the source address is fixed. The same structure is
           then refilled with the destination. */
        bind(c->fd, (struct sockaddr*)&a, sizeof a);
        if (limit_ms > 0) { /* bounds the connect too */
            struct timeval limit = {limit_ms / 1000, (limit_ms % 1000) * 1000};
            setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
    }
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons((uint16_t)port);
    if (connect(c->fd, (struct sockaddr*)&a, sizeof a) != 0) {
        close(c->fd);
        c->fd = -1;
        return 0;
    }
    int one = 1;
    /* Turns off Nagle's algorithm, which could hold back a small write until earlier data is
       acknowledged. */
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (limit_ms > 0) {
        struct timeval limit = {limit_ms / 1000, (limit_ms % 1000) * 1000};
        /* Set before the handshake, so it covers those reads as well. It bounds each wait for
           data, not the whole exchange: 1500 ms becomes 1 s and 500000 us. */
        setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    if (use_tls) {
        c->tls = SSL_new(client_context());
        SSL_set_fd(c->tls, c->fd);
        if (SSL_connect(c->tls) != 1) {
            /* OpenSSL's error queue outlives the connection, and a stale entry could confuse a
               later call on this thread. */
            ERR_clear_error();
            conn_close(c);
            return 0;
        }
    }
    return 1;
}

/* SSL_set_fd leaves the descriptor with the caller, so it is closed separately. No SSL_shutdown is
   made, so the peer gets no TLS close notice. Clearing both fields makes a second call harmless. */
void conn_close(conn_t* c) {
    if (c->tls) SSL_free(c->tls);
    if (c->fd >= 0) close(c->fd);
    c->tls = NULL;
    c->fd = -1;
}

void conn_reset(conn_t* c) {
    /* Lingering for zero seconds makes close drop unsent data and send a reset instead of an
       orderly end, so it must be set before closing. */
    struct linger l = {1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    conn_close(c);
}

int conn_send(conn_t* c, const char* data, size_t length) {
    while (length > 0) {
        /* Either call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write
           to a closed peer into an error return instead of SIGPIPE. */
        int n = c->tls ? SSL_write(c->tls, data, (int)length) : (int)send(c->fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return 0;
        data += n;
        length -= (size_t)n;
    }
    return 1;
}

int conn_send_str(conn_t* c, const char* text) {
    return conn_send(c, text, strlen(text));
}

static int read_byte(conn_t* c, char* out) {
    int n = c->tls ? SSL_read(c->tls, out, 1) : (int)recv(c->fd, out, 1, 0);
    return n == 1;
}

static int read_exact(conn_t* c, char* out, size_t length) {
    while (length > 0) {
        int n = c->tls ? SSL_read(c->tls, out, (int)length) : (int)recv(c->fd, out, length, 0);
        if (n <= 0) return 0;
        out += n;
        length -= (size_t)n;
    }
    return 1;
}

/* Reads byte by byte so that nothing past the newline is consumed and the body stays for
   read_exact. Characters beyond size - 1 are dropped, but the line is still read to its end. */
static int read_line(conn_t* c, char* line, size_t size) {
    size_t n = 0;
    char ch;
    while (read_byte(c, &ch)) {
        if (ch == '\n') {
            if (n > 0 && line[n - 1] == '\r') --n;
            line[n] = '\0';
            return 1;
        }
        if (n + 1 < size) line[n++] = ch;
    }
    return 0;
}

/* Returns 0 on success, -1 if the stream ends early or the body exceeds body_size. With neither
   chunking nor a positive length the body counts as empty. Nothing beyond the response is read, so
   another can follow on the same connection. */
int conn_read_response(conn_t* c, char* head, size_t head_size, char* body, size_t body_size,
                       size_t* body_length) {
    size_t used = 0;
    char line[8192];
    long long content_length = -1;
    int chunked = 0;
    head[0] = '\0';
    for (;;) {
        if (!read_line(c, line, sizeof line)) return -1;
        if (line[0] == '\0') break;
        size_t n = strlen(line);
        /* The 3 covers CR, LF and the terminator, which the next line overwrites: "A: 1" writes 7
           bytes and advances used by 6. A line that does not fit is left out of head but still
           examined below. */
        if (used + n + 3 < head_size) {
            memcpy(head + used, line, n);
            memcpy(head + used + n, "\r\n", 3);
            used += n + 2;
        }
        if (strncmp(line, "Content-Length: ", 16) == 0) content_length = atoll(line + 16);
        if (strcmp(line, "Transfer-Encoding: chunked") == 0) chunked = 1;
    }
    *body_length = 0;
    if (chunked) {
        for (;;) {
            if (!read_line(c, line, sizeof line)) return -1;
            /* Sizes are hexadecimal, so "1a" means 26; parsing stops at a semicolon, which skips
               chunk extensions. */
            size_t size = strtoul(line, NULL, 16);
            if (size == 0) {
                /* Consumes trailers up to the blank line, which would otherwise be taken for the
                   start of the next response. */
                while (read_line(c, line, sizeof line) && line[0] != '\0') {
                }
                break;
            }
            if (*body_length + size > body_size) return -1;
            if (!read_exact(c, body + *body_length, size)) return -1;
            *body_length += size;
            /* Takes the line break after the chunk data; left unread, it would parse as size 0 and
               end the body early. */
            if (!read_line(c, line, sizeof line)) return -1;
        }
    } else if (content_length > 0) {
        if ((size_t)content_length > body_size) return -1;
        if (!read_exact(c, body, (size_t)content_length)) return -1;
        *body_length = (size_t)content_length;
    }
    /* A body that fills the buffer exactly gets no terminator, so body_length is the reliable end. */
    if (*body_length < body_size) body[*body_length] = '\0';
    return 0;
}

/* Returns 1 if the connection ends or fails within wait_ms, 0 on silence or data. When data is
   waiting on the socket, the probe consumes one byte of it. */
int conn_sees_close(conn_t* c, int wait_ms) {
    struct pollfd p = {c->fd, POLLIN, 0};
    /* Bytes OpenSSL has already decrypted are invisible to poll, so they are checked first. */
    if (c->tls && SSL_pending(c->tls) > 0) return 0;
    if (poll(&p, 1, wait_ms) <= 0) return 0;
    char ch;
    int n = c->tls ? SSL_read(c->tls, &ch, 1) : (int)recv(c->fd, &ch, 1, 0);
    ERR_clear_error();
    return n <= 0;
}

/* Leaves in dir a CA, a server certificate signed by it, and a separate self-signed one;
   server.pem and self.pem each hold certificate and key together. The commands are chained with
   &&, so the first failure stops the rest and gives 0. */
int make_certificate(const char* dir) {
    char command[2048];
    snprintf(
        command, sizeof command,
        "cd %s && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=wl-test-ca "
        "-keyout ca.key -out ca.pem >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
        "-keyout key.pem -out server.csr >/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
        "-out cert.pem >/dev/null 2>&1 && cat cert.pem key.pem > server.pem && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout self.key -out self.pem >/dev/null 2>&1 && "
        "cat self.key >> self.pem",
        dir);
    return system(command) == 0;
}

/* Unlike conn_sees_close, discards arriving data until the end or an error. It reads the raw
   socket even under TLS, so the SSL object cannot be read sensibly afterwards. */
int conn_drains_to_close(conn_t* c, int wait_ms) {
    int64_t deadline = now_ms() + wait_ms;
    char buffer[512];
    for (;;) {
        /* The wait shrinks against a fixed deadline, so a peer that keeps sending cannot prolong
           it. */
        int64_t left = deadline - now_ms();
        if (left <= 0) return 0;
        struct pollfd p = {c->fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0) return 0;
        ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
        if (n <= 0) return 1;
    }
}
