/* What the wirelane2 host tests share: checks, loopback clients (plain and
 * TLS), a certificate made at test time. C only, beside wirelane2.h. */
#ifndef WIRELANE2_HOST_SUPPORT_H
#define WIRELANE2_HOST_SUPPORT_H

#include <openssl/ssl.h>
#include <stddef.h>
#include <stdint.h>

extern int g_checks_failed;
extern int g_checks_passed;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (cond) {                                                                  \
            ++g_checks_passed;                                                       \
        } else {                                                                     \
            ++g_checks_failed;                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                            \
    } while (0)

#define CHECK_STR(actual, expected)                                                         \
    do {                                                                                    \
        const char* a_ = (actual);                                                          \
        const char* e_ = (expected);                                                        \
        if (a_ && strcmp(a_, e_) == 0) {                                                    \
            ++g_checks_passed;                                                              \
        } else {                                                                            \
            ++g_checks_failed;                                                              \
            fprintf(stderr, "%s:%d: expected \"%s\", got \"%s\"\n", __FILE__, __LINE__, e_, \
                    a_ ? a_ : "(null)");                                                    \
        }                                                                                   \
    } while (0)

/* A socket bound to a free loopback port (listening for SOCK_STREAM). */
int loopback_socket(int type, int* port);
/* A free loopback port. */
int free_port(void);
/* Milliseconds of a monotonic clock. */
int64_t now_ms(void);

/* A loopback client connection, plain or TLS (the client trusts anything). */
typedef struct {
    int fd;
    SSL* tls;
} conn_t;

int conn_open(conn_t* c, int port, int use_tls);
/* The same to another local address (dotted quad). */
int conn_open_at(conn_t* c, const char* address, int port, int use_tls);
/* conn_open from another local source address (dotted quad), every receive
 * giving up after limit_ms when above 0. */
int conn_open_from(conn_t* c, const char* source, int port, int use_tls, int limit_ms);
/* conn_open whose every receive (the TLS handshake's too) gives up after limit_ms. */
int conn_open_limited(conn_t* c, int port, int use_tls, int limit_ms);
void conn_close(conn_t* c);
/* Closes with a reset (linger 0). */
void conn_reset(conn_t* c);
int conn_send(conn_t* c, const char* data, size_t length);
int conn_send_str(conn_t* c, const char* text);
/* One response: its head (up to the empty line) and body (Content-Length or
 * chunked, decoded); -1 when the connection ended first. */
int conn_read_response(conn_t* c, char* head, size_t head_size, char* body, size_t body_size,
                       size_t* body_length);
/* 1 when the peer closes the connection (EOF or reset) within wait_ms. */
int conn_sees_close(conn_t* c, int wait_ms);
/* 1 when the peer closes within wait_ms, whatever it sends before. */
int conn_drains_to_close(conn_t* c, int wait_ms);

/* Writes into dir: ca.pem (a test CA), server.pem (a certificate for
 * localhost and 127.0.0.1 that the CA signed, and its key) and self.pem (a
 * self-signed certificate for the same names, and its key). */
int make_certificate(const char* dir);

#endif
