/* libwirelane2.so as a host program uses its server: HTTP and HTTPS on
 * loopback, driven by plain sockets and OpenSSL clients. */
#include "wirelane2.h"

#include "host_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

/* ---- The host's side: callbacks that answer by path ---------------------- */

static pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_log[8192];
static char g_doc_path[256];
static volatile int32_t g_wait_result = 0;
static volatile int64_t g_wait_ms = 0;
static volatile int g_big_send_failed = 0;
static volatile int g_closed_count = 0;
static volatile int g_library_closed = 0;

static void log_event(const char* format, uint64_t id, const char* detail) {
    pthread_mutex_lock(&g_log_lock);
    size_t used = strlen(g_log);
    snprintf(g_log + used, sizeof g_log - used, format, (unsigned long long)id, detail);
    pthread_mutex_unlock(&g_log_lock);
}

static void clear_log(void) {
    pthread_mutex_lock(&g_log_lock);
    g_log[0] = '\0';
    pthread_mutex_unlock(&g_log_lock);
}

static int log_contains(const char* text) {
    pthread_mutex_lock(&g_log_lock);
    int found = strstr(g_log, text) != NULL;
    pthread_mutex_unlock(&g_log_lock);
    return found;
}

/* The callback may still be running when the client has its answer. */
static int wait_log(const char* text) {
    for (int i = 0; i < 6000; ++i) { /* a minute */
        if (log_contains(text)) return 1;
        usleep(10000);
    }
    return 0;
}

static void reply(WLServerHandle* s, uint64_t id, const char* body) {
    SNISendMultiBufResponse(body, (uint32_t)strlen(body), strlen(body), "text/plain", NULL, 0, 1, 10, id, s);
}

static void header_report(WLServerHandle* s, uint64_t id) {
    char out[512], value[128];
    int32_t n;
    out[0] = '\0';
    n = SNIGetHeaderValue("Content-Length: ", value, sizeof value, id, s);
    sprintf(out + strlen(out), "cl=%d[%s]", n, n >= 0 ? value : "");
    n = SNIGetHeaderValue("Content-Length:", value, sizeof value, id, s);
    sprintf(out + strlen(out), " raw=%d[%s]", n, n >= 0 ? value : "");
    n = SNIGetHeaderValue("X-Number: ", value, 4, id, s);
    sprintf(out + strlen(out), " cut=%d[%s]", n, n >= 0 ? value : "");
    n = SNIGetHeaderValue(NULL, value, sizeof value, id, s);
    sprintf(out + strlen(out), " line=%d[%s]", n, n >= 0 ? value : "");
    strcpy(value, "untouched");
    n = SNIGetHeaderValue("X-Missing: ", value, sizeof value, id, s);
    sprintf(out + strlen(out), " missing=%d[%s]", n, value);
    n = SNIGetHeaderValue("content-length: ", value, sizeof value, id, s);
    sprintf(out + strlen(out), " case=%d", n);
    char body[8];
    SNIReceiveBuff(5, body, 5, id, s);
    reply(s, id, out);
}

static void on_request(WLServerHandle* s, uint64_t id) {
    char path[256] = "";
    char line[300];
    if (SNIGetHeaderValue(NULL, line, sizeof line, id, s) > 0) sscanf(line, "%*s %255s", path);
    log_event("req:%llu %s|", id, path);
    char buffer[4096];

    if (strcmp(path, "/echo") == 0) {
        char value[32];
        int32_t length =
            SNIGetHeaderValue("Content-Length: ", value, sizeof value, id, s) > 0 ? atoi(value) : 0;
        if (length > 0 && SNIReceiveBuff(length, buffer, 5, id, s) != length) return;
        buffer[length] = '\0';
        reply(s, id, buffer);
    } else if (strcmp(path, "/chunked-in") == 0) {
        size_t used = 0;
        int32_t length = 0;
        const void* chunk;
        while ((chunk = SNIReceiveChunk(&length, 5, id, s)) != NULL && length > 0) {
            memcpy(buffer + used, chunk, (size_t)length);
            used += (size_t)length;
        }
        if (length < 0) return;
        buffer[used] = '\0';
        reply(s, id, buffer);
    } else if (strcmp(path, "/headers") == 0) {
        header_report(s, id);
    } else if (strcmp(path, "/multi") == 0) {
        SNISendMultiBufResponse("ab", 2, 6, "text/plain", "X-Extra: 1\r\n", 0, 1, 0, id, s);
        SNISendMultiBufResponse("cd", 2, 6, NULL, NULL, 1, 1, 0, id, s);
        SNISendMultiBufResponse("ef", 2, 6, NULL, NULL, 2, 1, 0, id, s);
    } else if (strcmp(path, "/multi-bad") == 0) {
        int kind3 = SNISendMultiBufResponse("ab", 2, 2, "text/plain", NULL, 3, 1, 0, id, s);
        int empty = SNISendMultiBufResponse("ab", 2, 0, "text/plain", NULL, 0, 1, 0, id, s);
        log_event("multi-bad:%llu %s|", id, (kind3 == 0 && empty == 0) ? "ok" : "wrong");
    } else if (strcmp(path, "/chunks") == 0) {
        int head_only = SNISendChunkResponse("", 0, "text/plain", 1, 0, id, s);
        SNISendChunkResponse("hello ", 6, NULL, 1, 0, id, s);
        SNISendChunkResponse("world", 5, NULL, 1, 0, id, s);
        SNISendChunkResponse(NULL, 0, NULL, 1, 0, id, s);
        log_event("chunks:%llu %s|", id, head_only ? "ok" : "wrong");
    } else if (strcmp(path, "/doc") == 0) {
        SNISendDocResponse(g_doc_path, "application/octet-stream", 1, 0, id, s);
    } else if (strcmp(path, "/doc-missing") == 0) {
        if (!SNISendDocResponse("/nonexistent/doc", "text/plain", 1, 0, id, s))
            SNISendErrorResponse(404, 0, id, s);
    } else if (strcmp(path, "/error") == 0) {
        SNISendErrorResponse(999, 0, id, s);
    } else if (strcmp(path, "/errorex") == 0) {
        SNISendErrorResponseEx(404, NULL, "abc", 3, NULL, "X-A: 1\r\n", 0, id, s);
    } else if (strcmp(path, "/ignore-body") == 0) {
        reply(s, id, "ignored");
    } else if (strcmp(path, "/wait-body") == 0) {
        int64_t start = now_ms();
        g_wait_result = SNIReceiveBuff(100, buffer, 5, id, s);
        g_wait_ms = now_ms() - start;
        log_event("waited:%llu %s|", id, "");
    } else if (strcmp(path, "/hold") == 0) {
        /* A body of 1000 bytes, read with a time-out of 5 s. */
        if (SNIReceiveBuff(1000, buffer, 5, id, s) == 1000) reply(s, id, "held");
    } else if (strcmp(path, "/big") == 0) {
        static char big[1 << 20];
        memset(big, 'b', sizeof big);
        int ok = SNISendMultiBufResponse(big, sizeof big, 16ull * sizeof big, "a/b", NULL, 0, 1, 10, id, s);
        for (int i = 1; ok && i < 16; ++i)
            ok = SNISendMultiBufResponse(big, sizeof big, 0, NULL, NULL, 1, 1, 10, id, s);
        g_big_send_failed = !ok && SNIGetLastNetError(id, s) != 0;
    } else if (strcmp(path, "/info") == 0) {
        char address[16] = "";
        int32_t port = 0;
        WLBOOL secure = 2;
        int known = SNIGetClientAddress(address, &port, &secure, id, s);
        SNISetInterfaceData("remember", 9, id, s);
        snprintf(buffer, sizeof buffer, "%d %s %d %d %ld %s", known, address, port > 0, secure,
                 (long)SNIGetInstanceData(0, s), (const char*)SNIGetInterfaceData(id, s));
        reply(s, id, buffer);
    } else if (strcmp(path, "/after-close") == 0) {
        /* Waits for the test to close the library, then answers on the old handle. */
        for (int i = 0; i < 1000 && !g_library_closed; ++i) usleep(10000);
        int32_t length = 7;
        int sent = SNISendErrorResponse(404, 5, id, s);
        int error = SNIGetLastNetError(id, s);
        int received = SNIReceiveBuff(1, buffer, 5, id, s);
        const void* chunk = SNIReceiveChunk(&length, 5, id, s);
        int state = SNIGetRequest(id, s) != NULL && SNIGetInstanceData(0, s) == 7;
        snprintf(buffer, sizeof buffer, "old:%%llu %d %d %d %d %d|", sent, error, received, chunk != NULL,
                 state);
        log_event(buffer, id, "");
    } else if (strcmp(path, "/close") == 0) {
        SNICloseClientConnection(id, s);
        int sent = SNISendErrorResponse(404, 0, id, s);
        log_event("after-close:%llu %s|", id, sent ? "sent" : "failed");
    } else {
        SNISendErrorResponse(404, 0, id, s);
    }
}

static void on_closed(WLServerHandle* s, uint64_t id) {
    /* The entry still exists here: its data is there a last time. */
    const char* data = (const char*)SNIGetInterfaceData(id, s);
    log_event("closed:%llu%s|", id, data ? " data" : "");
    __atomic_add_fetch(&g_closed_count, 1, __ATOMIC_SEQ_CST);
}

/* ---- The client's side ----------------------------------------------------- */

static char g_head[8192];
static char g_body[1 << 16];
static size_t g_body_length;

/* Sends a request and reads its response; 0 when the connection ended first. */
static int exchange(conn_t* c, const char* request) {
    if (!conn_send_str(c, request)) return 0;
    return conn_read_response(c, g_head, sizeof g_head, g_body, sizeof g_body, &g_body_length) == 0;
}

/* Closed at once, not held for a next head (which the head deadline would end
 * 10 s later): a request sent after the answer is never answered, and the
 * close comes within a minute however busy the machine. */
static int closes_unanswered(conn_t* c) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    conn_send_str(c, "GET /probe HTTP/1.1\r\nHost: t\r\n\r\n"); /* fails once the server has closed */
    struct timespec none = {0, 0};
    sigtimedwait(&pipe, NULL, &none); /* the probe's own SIGPIPE, if any */
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    return conn_sees_close(c, 60000);
}

static void test_frame(void) {
    char buffer[16] = "unchanged";
    CHECK(!WirelaneVersion(buffer, 8));
    CHECK_STR(buffer, "unchanged");
    CHECK(WirelaneVersion(buffer, 9));
    CHECK_STR(buffer, "1.0.0.29");
    CHECK(!WirelaneVersion(NULL, 16));
    CHECK(!WirelaneVersion(buffer, 0));

    CloseWirelane(); /* without InitWirelane: nothing */
    CHECK(NewServerNetworkInterface("127.0.0.1", 0, 0, 0, NULL, on_request, NULL) == NULL);
    CHECK(InitWirelane());
    CHECK(InitWirelane());
    CloseWirelane();
    CHECK(NewServerNetworkInterface("127.0.0.1", 0, 0, 0, NULL, on_request, NULL) == NULL);
    CHECK(InitWirelane()); /* a new library state and queue: used by everything below */

    /* Null handles give the failure results. */
    int32_t status = 7;
    CHECK(SNICurrentConnections(NULL) == 0);
    CHECK(SNIGetLastServerNetError(NULL) == -1);
    CHECK(SNIGetListenerStatus(NULL, &status, NULL, NULL, NULL) == -1 && status == 7);
    CHECK(SNIGetRequest(1, NULL) == NULL);
    CHECK(SNIGetHeaderValue(NULL, buffer, sizeof buffer, 1, NULL) == -1);
    CHECK(!SNIGetClientAddress(buffer, NULL, NULL, 1, NULL));
    CHECK(SNIReceiveBuff(1, buffer, 0, 1, NULL) == -1);
    int32_t length = 7;
    CHECK(SNIReceiveChunk(&length, 0, 1, NULL) == NULL && length == 7);
    CHECK(!SNISendErrorResponse(404, 0, 1, NULL));
    CHECK(!SNISetInstanceData(1, 0, NULL));
    CHECK(SNIGetInstanceData(0, NULL) == 0);
    CHECK(SNIGetLastNetError(1, NULL) == -1);
    SNISuspend(1, NULL);
    SNIShutdown(NULL);
    SNICloseClientConnection(1, NULL);

    /* Both ports 0: nothing listens; four zeros. */
    WLServerHandle* none = NewServerNetworkInterface("127.0.0.1", 0, 0, 0, NULL, on_request, NULL);
    CHECK(none != NULL);
    int32_t plain_status = 1, tls_status = 1;
    int64_t plain_stop = 1, tls_stop = 1;
    CHECK(SNIGetListenerStatus(none, &plain_status, &plain_stop, &tls_status, &tls_stop) == 0);
    CHECK(plain_status == 0 && tls_status == 0 && plain_stop == 0 && tls_stop == 0);
    CHECK(SNISetInstanceData(42, 0, none));
    CHECK(!SNISetInstanceData(43, 1, none));
    CHECK(SNIGetInstanceData(0, none) == 42 && SNIGetInstanceData(1, none) == 0);
    CHECK(SNIGetRequest(1, none) == NULL); /* unknown id */
    length = 7;
    CHECK(SNIReceiveChunk(&length, 0, 1, none) == NULL && length == -1);
    SNIShutdown(none);
}

static void test_requests(int port, int use_tls, uint64_t first_id) {
    char expect[128];
    conn_t c;
    clear_log();
    CHECK(conn_open(&c, port, use_tls));
    /* Keep-alive across requests, then "Connection: close" ends the connection. */
    CHECK(exchange(&c, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
    CHECK(strstr(g_head, "HTTP/1.1 200 OK\r\n") == g_head);
    CHECK_STR(g_body, "hello");
    CHECK(exchange(&c, "GET /info HTTP/1.1\r\nHost: t\r\n\r\n"));
    snprintf(expect, sizeof expect, "1 127.0.0.1 1 %d 42 remember", use_tls);
    CHECK_STR(g_body, expect);
    CHECK(exchange(&c, "GET /multi HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    CHECK_STR(g_body, "abcdef");
    CHECK(strstr(g_head, "X-Extra: 1\r\n") != NULL);
    CHECK(closes_unanswered(&c));
    conn_close(&c);
    snprintf(expect, sizeof expect, "req:%llu /echo|req:%llu /info|req:%llu /multi|closed:%llu data|",
             (unsigned long long)first_id, (unsigned long long)first_id, (unsigned long long)first_id,
             (unsigned long long)first_id);
    CHECK_STR(g_log, expect);

    /* The next connection has the next id. */
    clear_log();
    CHECK(conn_open(&c, port, use_tls));
    CHECK(exchange(&c, "GET /chunks HTTP/1.1\r\nHost: t\r\n\r\n"));
    CHECK(strstr(g_head, "Transfer-Encoding: chunked\r\n") != NULL);
    CHECK_STR(g_body, "hello world");
    snprintf(expect, sizeof expect, "req:%llu /chunks|chunks:%llu ok|", (unsigned long long)first_id + 1,
             (unsigned long long)first_id + 1);
    CHECK(wait_log(expect));
    CHECK_STR(g_log, expect);
    conn_close(&c);
    snprintf(expect, sizeof expect, "closed:%llu|", (unsigned long long)first_id + 1);
    CHECK(wait_log(expect));
}

static void test_response_exports(int port) {
    conn_t c;
    CHECK(conn_open(&c, port, 0));
    CHECK(exchange(&c, "GET /doc HTTP/1.1\r\nHost: t\r\n\r\n"));
    CHECK(g_body_length == 3000 && g_body[0] == 'a' && g_body[2999] == 'a' + 2999 % 26);
    CHECK(strstr(g_head, "Content-Type: application/octet-stream\r\n") != NULL);
    CHECK(exchange(&c, "GET /doc-missing HTTP/1.1\r\nHost: t\r\n\r\n"));
    CHECK_STR(g_head, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n");
    CHECK(exchange(&c, "GET /error HTTP/1.1\r\nHost: t\r\n\r\n"));
    CHECK(strstr(g_head, "HTTP/1.1 400 Bad Request\r\n") == g_head);
    CHECK(exchange(&c, "GET /errorex HTTP/1.1\r\nHost: t\r\n\r\n"));
    CHECK_STR(g_head,
              "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 3\r\nContent-Type: text/xml\r\n"
              "X-A: 1\r\n");
    CHECK_STR(g_body, "abc");
    clear_log();
    CHECK(exchange(&c, "GET /multi-bad HTTP/1.1\r\nHost: t\r\n\r\n"));
    CHECK(strstr(g_head, "HTTP/1.1 400 Bad Request\r\n") == g_head);
    CHECK(wait_log("ok|"));
    /* Refused heads: the connection goes on. */
    CHECK(exchange(&c, "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
    CHECK(strstr(g_head, "HTTP/1.1 501 Not Implemented\r\n") == g_head);
    CHECK(exchange(&c, "GET / HTTP/2.0\r\n\r\n"));
    CHECK(strstr(g_head, "HTTP/1.1 505 HTTP Version not supported\r\n") == g_head);
    CHECK(
        exchange(&c,
                 "GET /headers HTTP/1.1\r\nHost: t\r\nX-Content-Length: 99\r\nContent-Length: 5\r\nX-Number: "
                 "12345\r\n\r\nabcde"));
    CHECK_STR(g_body,
              "cl=1[5] raw=2[ 5] cut=3[123] line=21[GET /headers HTTP/1.1] missing=-1[untouched] case=-1");
    /* SNICloseClientConnection: the next send fails and the closed callback follows. */
    clear_log();
    CHECK(conn_send_str(&c, "GET /close HTTP/1.1\r\nHost: t\r\n\r\n"));
    CHECK(closes_unanswered(&c));
    conn_close(&c);
    CHECK(wait_log("failed|closed:"));
}

static void test_chunked_request(int port) {
    conn_t c;
    CHECK(conn_open(&c, port, 0));
    CHECK(exchange(&c,
                   "POST /chunked-in HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n5\r\nHELLO\r\n0\r\nX-Trailer: t\r\n\r\n"));
    CHECK_STR(g_body, "abcdefghijklmnopqrstuvwxyzHELLO");
    /* The whole body was read: the connection serves the next request. */
    CHECK(exchange(&c, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok"));
    CHECK_STR(g_body, "ok");
    /* A chunk of 10,000,000 bytes or more: -2002 and the connection closed. */
    CHECK(conn_send_str(
        &c, "POST /chunked-in HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n989680\r\n"));
    CHECK(closes_unanswered(&c));
    conn_close(&c);
}

/* Appends count copies of text to out (of size bytes). */
static void repeat(char* out, size_t size, const char* text, int count) {
    for (int i = 0; i < count; ++i) strncat(out, text, size - strlen(out) - 1);
}

/* Chunked bodies read with SNIReceiveChunk until length 0. A framing the
 * server cannot read whole is refused with 400 and the connection closed;
 * nothing of such a body is ever served as a request. A valid body, however
 * long its size line or trailer section within the head limit (4000 bytes
 * here), is read whole and the connection goes on. */
static void test_chunked_framing(WLServerHandle* s, int port) {
    static const char smuggled[] = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n"; /* 35 bytes: 23 */
    static char zeros[600], many_zeros[5000], trailer[1200], long_trailer[5000];
    memset(zeros, '0', sizeof zeros - 1);
    memset(many_zeros, '0', sizeof many_zeros - 1);
    repeat(trailer, sizeof trailer, "X-Trailer-Field: /smuggled\r\n", 40);
    repeat(long_trailer, sizeof long_trailer, "X-Trailer-Field: /smuggled\r\n", 170);
    static char bodies[8][8192];
    snprintf(bodies[0], sizeof bodies[0], "zz\r\n\r\n%s", smuggled);
    snprintf(bodies[1], sizeof bodies[1], "0x1c\r\n\r\n%s", smuggled);
    snprintf(bodies[2], sizeof bodies[2], "-1\r\n\r\n%s", smuggled);
    snprintf(bodies[3], sizeof bodies[3], "5\r\nhelloXX\r\n0\r\n\r\n%s", smuggled); /* no CRLF after data */
    snprintf(bodies[4], sizeof bodies[4], "%s23\r\n%s\r\n0\r\n\r\n", many_zeros, smuggled);
    snprintf(bodies[5], sizeof bodies[5], "5\r\nhello\r\n0\r\n%s\r\n%s", long_trailer, smuggled);
    snprintf(bodies[6], sizeof bodies[6], "%s23\r\n%s\r\n0\r\n\r\n", zeros, smuggled);
    snprintf(bodies[7], sizeof bodies[7], "5\r\nhello\r\n0\r\n%s\r\n", trailer);
    static const struct {
        const char* name;
        const char* read; /* the body read whole, or NULL: refused */
    } rows[] = {
        {"size zz", NULL},
        {"size 0x1c", NULL},
        {"size -1", NULL},
        {"data without its CRLF", NULL},
        {"size line past the head limit", NULL},
        {"trailer past the head limit", NULL},
        {"zero-padded size of 600 digits", smuggled},
        {"trailer of 1120 bytes", "hello"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        static char request[9000];
        snprintf(request, sizeof request,
                 "POST /chunked-in HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n%.8191s",
                 bodies[i]);
        conn_t c;
        int failed_before = g_checks_failed;
        clear_log();
        CHECK(conn_open(&c, port, 0));
        int answered = exchange(&c, request);
        if (rows[i].read) {
            CHECK(answered && strstr(g_head, "HTTP/1.1 200 OK\r\n") == g_head);
            CHECK(answered && strcmp(g_body, rows[i].read) == 0);
            /* The body ended where its framing said: the next request is served. */
            CHECK(exchange(&c, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nnext"));
            CHECK_STR(g_body, "next");
        } else {
            CHECK(answered && strstr(g_head, "HTTP/1.1 400 Bad Request\r\n") == g_head);
            CHECK(closes_unanswered(&c));
            CHECK(SNIGetLastServerNetError(s) == 400);
        }
        conn_close(&c);
        CHECK(wait_log("closed:"));
        CHECK(!log_contains("/smuggled"));
        if (g_checks_failed != failed_before)
            fprintf(stderr, "chunked body \"%s\": answer \"%.40s\", log \"%.200s\"\n", rows[i].name, g_head,
                    g_log);
    }
}

/* Request heads read as RFC 9112 reads them: a malformed request line and a
 * missing or doubled Host on HTTP/1.1 get 400 and the connection closed, an
 * unknown method 501 and an unknown version 505 (the connection goes on);
 * none reaches the host. A chunked body on HTTP/1.0 is served, then the
 * connection closed. */
static void test_request_heads(WLServerHandle* s, int port) {
    static const struct {
        const char* request;
        const char* status;
        int closes;
        const char* body; /* of a served request */
    } rows[] = {
        {"GET  /dbl HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request", 1, NULL},
        {"GET /junk HTTP/1.1 x\r\nHost: t\r\n\r\n", "400 Bad Request", 1, NULL},
        {"GET /nohost HTTP/1.1\r\n\r\n", "400 Bad Request", 1, NULL},
        {"GET /twohosts HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request", 1, NULL},
        {"GETX /x HTTP/1.1\r\nHost: t\r\n\r\n", "501 Not Implemented", 0, NULL},
        {"GET /v HTTP/1.10\r\nHost: t\r\n\r\n", "505 HTTP Version not supported", 0, NULL},
        {"POST /echo HTTP/1.0\r\nContent-Length: 3\r\n\r\none", "200 OK", 0, "one"},
        {"POST /chunked-in HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "200 OK",
         1, "hello"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        conn_t c;
        int failed_before = g_checks_failed;
        clear_log();
        CHECK(conn_open(&c, port, 0));
        CHECK(exchange(&c, rows[i].request));
        char expect[64];
        snprintf(expect, sizeof expect, "HTTP/1.1 %s\r\n", rows[i].status);
        CHECK(strstr(g_head, expect) == g_head);
        if (rows[i].body) {
            CHECK_STR(g_body, rows[i].body);
        } else {
            CHECK(!log_contains("req:"));
            CHECK(SNIGetLastServerNetError(s) == atoi(rows[i].status));
        }
        if (rows[i].closes) {
            CHECK(closes_unanswered(&c));
        } else {
            CHECK(exchange(&c, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nnext"));
            CHECK_STR(g_body, "next");
        }
        conn_close(&c);
        CHECK(wait_log("closed:"));
        if (g_checks_failed != failed_before)
            fprintf(stderr, "request \"%.40s\": answer \"%.40s\"\n", rows[i].request, g_head);
    }
}

static void test_unread_body_is_not_a_request(int port) {
    conn_t c;
    clear_log();
    CHECK(conn_open(&c, port, 0));
    const char* smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
    char request[256];
    snprintf(request, sizeof request,
             "POST /ignore-body HTTP/1.1\r\nHost: t\r\nContent-Length: %zu\r\n\r\n%s", strlen(smuggled),
             smuggled);
    CHECK(exchange(&c, request));
    CHECK_STR(g_body, "ignored");
    CHECK(closes_unanswered(&c));
    conn_close(&c);
    CHECK(!log_contains("/smuggled"));

    /* A head cut for want of room ends the connection too. */
    clear_log();
    CHECK(conn_open(&c, port, 0));
    static char big[6000];
    strcpy(big, "GET /echo HTTP/1.1\r\nHost: t\r\n");
    while (strlen(big) < 4500) strcat(big, "X-Fill: 0123456789012345678901234567890123456789\r\n");
    strcat(big, "\r\n");
    CHECK(exchange(&c, big));
    CHECK(closes_unanswered(&c));
    conn_close(&c);
    CHECK(log_contains("req:"));
    CHECK(!log_contains("/X-Fill"));
}

/* Heads another reader could frame differently: 400 and the connection
 * closed, without a callback, so the body is never read as a request. */
static void test_smuggling_forms(WLServerHandle* s, int port) {
#define FORM(text) \
    { text, sizeof text - 1 }
    static const struct {
        const char* lines;
        size_t length;
    } forms[] = {
        FORM("X-A: a\0b\r\nContent-Length: 35\r\n"),
        FORM("Content-Length: 0\r\nContent-Length: 35\r\n"),
        FORM("Content-Length : 35\r\n"),
        FORM("X-A: a\nContent-Length: 35\r\n"),
    };
#undef FORM
    static const char smuggled[] = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n"; /* 35 bytes */
    for (size_t i = 0; i < sizeof forms / sizeof forms[0]; ++i) {
        char request[256];
        size_t n = (size_t)sprintf(request, "POST /ignore-body HTTP/1.1\r\nHost: t\r\n");
        memcpy(request + n, forms[i].lines, forms[i].length);
        n += forms[i].length;
        n += (size_t)sprintf(request + n, "\r\n%s", smuggled);
        conn_t c;
        clear_log();
        CHECK(conn_open(&c, port, 0));
        CHECK(conn_send(&c, request, n));
        CHECK(conn_read_response(&c, g_head, sizeof g_head, g_body, sizeof g_body, &g_body_length) == 0);
        CHECK(strstr(g_head, "HTTP/1.1 400 Bad Request\r\n") == g_head);
        CHECK(closes_unanswered(&c));
        conn_close(&c);
        CHECK(!log_contains("/smuggled") && !log_contains("/ignore-body"));
        CHECK(SNIGetLastServerNetError(s) == 400);
    }
}

static void test_timeout_cuts_a_blocked_receive(int port) {
    conn_t c;
    CHECK(conn_open(&c, port, 0));
    CHECK(conn_send_str(&c, "POST /wait-body HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly ten.."));
    CHECK(conn_sees_close(&c, 60000));
    conn_close(&c);
    CHECK(wait_log("waited:"));
    CHECK(g_wait_result == -1);
    /* Honoured (the queue counts whole seconds), and it ended a wait that
     * would otherwise last as long as the peer's silence: for ever here. */
    CHECK(g_wait_ms >= 3500 && g_wait_ms <= 60000);
}

/* A peer that sends nothing, and a TLS client on the plain port (whose hello
 * never ends a head), are closed by the head deadline (10 s), where without it
 * they would be held for ever: a minute is the bound. */
static void test_head_deadline(int port) {
    conn_t silent, tls;
    clear_log();
    CHECK(conn_open(&silent, port, 0));
    int64_t start = now_ms();
    CHECK(!conn_open_limited(&tls, port, 1, 60000)); /* fails when the server closes */
    int64_t tls_ms = now_ms() - start;
    CHECK(tls_ms < 60000);
    int left = 60000 - (int)(now_ms() - start);
    CHECK(conn_sees_close(&silent, left > 1 ? left : 1));
    conn_close(&silent);
    CHECK(!log_contains("req:"));
}

static void test_reset_mid_response(int port) {
    conn_t c;
    CHECK(conn_open(&c, port, 0));
    CHECK(conn_send_str(&c, "GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    char some[1000];
    CHECK(recv(c.fd, some, sizeof some, 0) > 0);
    conn_reset(&c);
    for (int i = 0; i < 6000 && !g_big_send_failed; ++i) usleep(10000);
    CHECK(g_big_send_failed);
    CHECK(conn_open(&c, port, 0)); /* the host lives on */
    CHECK(exchange(&c, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nalive"));
    CHECK_STR(g_body, "alive");
    conn_close(&c);
}

/* The control of both halves is a silent TCP connection on the TLS port, held
 * until its handshake deadline (10 s): what must happen at once happens while
 * it is still held. */
static void test_silent_tls_client(int tls_port) {
    conn_t silent, c;
    CHECK(conn_open(&silent, tls_port, 0)); /* TCP only: never says hello */
    CHECK(conn_open_limited(&c, tls_port, 1, 60000));
    CHECK(exchange(&c, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\ntls"));
    CHECK_STR(g_body, "tls");
    /* A server that finished one handshake before the next would have dropped it first. */
    CHECK(!conn_sees_close(&silent, 0));
    conn_close(&c);
    conn_close(&silent);

    /* A plain HTTP request on the TLS port: no callback, the OpenSSL code kept,
     * closed at once rather than at the handshake deadline of a connection
     * opened after the control (a second's margin for their order). */
    clear_log();
    CHECK(conn_open(&silent, tls_port, 0));
    CHECK(conn_open(&c, tls_port, 0));
    CHECK(conn_send_str(&c, "GET /plain-on-tls HTTP/1.1\r\nHost: t\r\n\r\n"));
    CHECK(conn_drains_to_close(&c, 60000));
    CHECK(!conn_sees_close(&silent, 1000));
    conn_close(&c);
    conn_close(&silent);
    CHECK(!log_contains("/plain-on-tls"));
}

static void test_listeners(const char* pem, int busy_port) {
    /* A port in use and an unreadable PEM file: recorded, status -2004 with the time. */
    int64_t before = (int64_t)time(NULL);
    WLServerHandle* s = NewServerNetworkInterface("127.0.0.1", free_port(), busy_port, 0, "/nonexistent.pem",
                                                  on_request, on_closed);
    CHECK(s != NULL);
    CHECK(SNIGetLastServerNetError(s) == -2006);
    int32_t plain_status = 0, tls_status = 0;
    int64_t plain_stop = 0, tls_stop = 0;
    SNIGetListenerStatus(s, &plain_status, &plain_stop, &tls_status, &tls_stop);
    CHECK(plain_status == -2004 && plain_stop >= before);
    CHECK(tls_status == -2004 && tls_stop >= before);
    SNIShutdown(s);
    s = NewServerNetworkInterface("127.0.0.1", 0, busy_port, 0, pem, on_request, on_closed);
    CHECK(SNIGetLastServerNetError(s) == 10048);
    SNIShutdown(s);
    s = NewServerNetworkInterface("127.0.0.1", 0, free_port(), 0, pem, NULL, on_closed);
    CHECK(SNIGetLastServerNetError(s) == -2004);
    SNIShutdown(s);

    /* Started suspended: refused until resumed; suspending again keeps accepted connections. */
    int port = free_port();
    s = NewServerNetworkInterfaceEx("127.0.0.1", 0, port, 0, pem, 1, on_request, on_closed);
    SNISetInstanceData(42, 0, s);
    conn_t c, d;
    CHECK(!conn_open(&c, port, 0));
    SNISuspend(0, s);
    CHECK(conn_open(&c, port, 0));
    CHECK(exchange(&c, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx"));
    SNISuspend(1, s);
    CHECK(!conn_open(&d, port, 0));
    CHECK(exchange(&c, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\ny"));
    CHECK_STR(g_body, "y");
    SNISuspend(0, s);
    CHECK(conn_open(&d, port, 0));
    CHECK(exchange(&d, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nz"));
    CHECK(SNICurrentConnections(s) == 2);
    SNIGetListenerStatus(s, &plain_status, &plain_stop, &tls_status, &tls_stop);
    CHECK(plain_status == 0 && tls_status == 0);

    /* Shutdown with open connections runs every closed callback before it returns. */
    g_closed_count = 0;
    SNIShutdown(s);
    CHECK(g_closed_count == 2);
    CHECK(conn_sees_close(&c, 60000)); /* the server is gone: nothing else would */
    conn_close(&c);
    conn_close(&d);
}

/* NULL as the bind address listens on every interface; an address only there. */
static void test_bind_address(const char* pem) {
    const char* binds[] = {NULL, "127.0.0.1"};
    for (int i = 0; i < 2; ++i) {
        int port = free_port();
        WLServerHandle* s = NewServerNetworkInterface(binds[i], 0, port, 0, pem, on_request, on_closed);
        conn_t c;
        CHECK(conn_open_at(&c, "127.0.0.1", port, 0));
        conn_close(&c);
        int other = conn_open_at(&c, "127.0.0.2", port, 0);
        CHECK(other == (binds[i] == NULL));
        if (other) conn_close(&c);
        SNIShutdown(s);
    }
}

/* Handles made before CloseWirelane: every call that would use the network
 * finds the library closed (10093), also once InitWirelane has run again; the
 * server stops serving; reading a handle's state and shutting it down work. */
static void test_closed_library_handles(const char* pem) {
    CHECK(InitWirelane());
    int port = free_port(), listening_port;
    int smtp_listener = loopback_socket(SOCK_STREAM, &listening_port);
    WLServerHandle* s = NewServerNetworkInterface("127.0.0.1", 0, port, 0, pem, on_request, on_closed);
    SNISetInstanceData(7, 0, s);
    WLClientHandle* tls_client = NewClientNetworkInterface("127.0.0.1", port, 0, 1);
    WLClientHandle* plain_client = NewClientNetworkInterface("127.0.0.1", port, 0, 0);
    CHECK(CNIOpen(plain_client));
    WLSmtpHandle* smtp = NewSmtpInterface("127.0.0.1", listening_port, "host1");
    WLUdpHandle* udp = UDPOpen("127.0.0.1", free_port());
    CHECK(s && tls_client && plain_client && smtp && udp);
    clear_log();
    g_library_closed = 0;
    conn_t c;
    CHECK(conn_open(&c, port, 0));
    CHECK(conn_send_str(&c, "GET /after-close HTTP/1.1\r\nHost: t\r\n\r\n"));
    CHECK(wait_log("req:"));

    CloseWirelane();
    CHECK(!CNIOpen(tls_client));
    CHECK(CNIGetLastNetError(tls_client) == 10093);
    CHECK(InitWirelane());
    g_library_closed = 1;
    CHECK(wait_log("old:"));
    CHECK(log_contains(" 0 10093 -1 0 1|"));
    CHECK(closes_unanswered(&c));
    conn_close(&c);
    CHECK(wait_log("closed:"));

    const char* to[] = {"a@x.test", ""};
    char text[64] = "unchanged";
    int32_t length = 7;
    CHECK(!CNIOpen(tls_client));
    CHECK(!CNISendGet("/", NULL, 1, 5, plain_client));
    CHECK(!CNISendPost("x", 1, "text/plain", "/", 1, 5, plain_client));
    CHECK(!CNISendMultiPost("x", 1, 1, "text/plain", NULL, "/", 0, 1, 5, plain_client));
    CHECK(!CNIReceiveBuff(1, text, 5, plain_client));
    CHECK(CNIReceiveChunk(&length, 5, plain_client) == NULL);
    CHECK(CNIGetLastNetError(plain_client) == 10093);
    CNIGetResponse(text, sizeof text, plain_client);
    CHECK_STR(text, "");
    CNIClose(plain_client);
    CHECK(SmtpSendMail(to, "s@x.test", "t", "f", "s", "b", 5, smtp) == 0);
    struct pollfd p = {smtp_listener, POLLIN, 0};
    CHECK(poll(&p, 1, 200) == 0); /* no connection was made */
    CHECK(!UDPSendMsg("x", 1, "127.0.0.1", listening_port, 5, udp));
    CHECK(UDPLastError(udp) == 10093);
    CHECK(UDPMaxMsgSize(udp) == 0);
    UDPClose(udp);
    /* The old server listens no more, not even when resumed. */
    SNISuspend(0, s);
    CHECK(!conn_open(&c, port, 0));
    CHECK(SNIGetInstanceData(0, s) == 7);
    CHECK(SNICurrentConnections(s) == 0);
    SNIShutdown(s);
    CNIShutdown(tls_client);
    CNIShutdown(plain_client);
    SmtpShutdown(smtp);
    close(smtp_listener);
    CloseWirelane();
}

/* ---- Crowds ------------------------------------------------------------------- */

/* The server of the crowd test, in a process of its own whose descriptor
 * limit is 512: TLS on argv[2], HTTP on argv[3], caps argv[4] and argv[5]
 * (0: the defaults), until its stdin closes. */
static int crowd_server(int argc, char** argv) {
    if (argc != 7) return 2;
    struct rlimit limit = {512, 512};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || !InitWirelane()) return 1;
    WLServerHandle* s =
        NewServerNetworkInterface("127.0.0.1", atoi(argv[2]), atoi(argv[3]), 0, argv[6], on_request, NULL);
    if (!s || SNIGetLastServerNetError(s) != 0 ||
        !SNISetConnectionLimits((uint32_t)atoi(argv[4]), (uint32_t)atoi(argv[5]), s))
        return 1;
    printf("READY\n");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    SNIShutdown(s);
    CloseWirelane();
    return 0;
}

#define CROWD 600

/* What each connection of a crowd says once connected, and no more. */
typedef enum {
    STALLED_HANDSHAKE, /* 6 bytes of a ClientHello, from 127.0.0.1 */
    HEAD_WITHOUT_BODY  /* a head announcing a body of 1000 bytes, the next when answered; 8 addresses */
} crowd_kind_t;

typedef struct {
    int port;
    crowd_kind_t kind;
    int size;
    volatile int stop;
    volatile int opened; /* connections opened so far */
    int fds[CROWD];
    int sent[CROWD]; /* what it says is out */
    pthread_t thread;
} crowd_t;

static const char g_hold_head[] = "POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n";

static int crowd_connect(const crowd_t* cr, int i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    if (cr->kind == HEAD_WITHOUT_BODY) {
        a.sin_addr.s_addr = htonl(0x7f000100u + (uint32_t)(i % 8) + 1); /* 127.0.1.1 to 127.0.1.8 */
        bind(fd, (struct sockaddr*)&a, sizeof a);
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)cr->port);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

static int crowd_say(const crowd_t* cr, int fd) {
    static const char hello[6] = {0x16, 0x03, 0x01, 0x00, (char)0xa5, 0x01};
    const char* text = cr->kind == STALLED_HANDSHAKE ? hello : g_hold_head;
    size_t length = cr->kind == STALLED_HANDSHAKE ? sizeof hello : sizeof g_hold_head - 1;
    return send(fd, text, length, MSG_NOSIGNAL) == (ssize_t)length;
}

/* Keeps the crowd's connections open, each saying its piece once connected;
 * one the server closes is opened again at once. At most 16 are connecting at
 * a time, so that no attempt waits for a retransmission of its SYN. */
static void* crowd_run(void* arg) {
    crowd_t* cr = (crowd_t*)arg;
    static struct pollfd polls[CROWD];
    for (int i = 0; i < cr->size; ++i) cr->fds[i] = -1;
    int64_t end = now_ms() + 120000;
    while (!cr->stop && now_ms() < end) {
        int connecting = 0;
        for (int i = 0; i < cr->size; ++i) connecting += cr->fds[i] >= 0 && !cr->sent[i];
        for (int i = 0; i < cr->size && connecting < 16; ++i) {
            if (cr->fds[i] >= 0) continue;
            cr->fds[i] = crowd_connect(cr, i);
            cr->sent[i] = 0;
            cr->opened++;
            ++connecting;
        }
        for (int i = 0; i < cr->size; ++i) {
            polls[i].fd = cr->fds[i];
            polls[i].events = cr->sent[i] ? POLLIN : POLLOUT;
            polls[i].revents = 0;
        }
        if (poll(polls, (nfds_t)cr->size, 20) <= 0) continue;
        for (int i = 0; i < cr->size; ++i) {
            if (!polls[i].revents || cr->fds[i] < 0) continue;
            if (!cr->sent[i] && !(polls[i].revents & (POLLERR | POLLHUP)) && crowd_say(cr, cr->fds[i])) {
                cr->sent[i] = 1;
                continue;
            }
            char answer[512];
            if (cr->sent[i] && recv(cr->fds[i], answer, sizeof answer, 0) > 0 && crowd_say(cr, cr->fds[i]))
                continue; /* answered: the next head */
            close(cr->fds[i]);
            cr->fds[i] = -1;
            cr->sent[i] = 0;
        }
    }
    for (int i = 0; i < cr->size; ++i)
        if (cr->fds[i] >= 0) close(cr->fds[i]);
    return NULL;
}

/* A number from /proc/PID/status ("Threads:"), or the count of /proc/PID/fd. */
static int process_threads(pid_t pid) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    int threads = -1;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "Threads: %d", &threads) == 1) break;
    if (f) fclose(f);
    return threads;
}

static int process_descriptors(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", (int)pid);
    DIR* d = opendir(path);
    int count = 0;
    while (d && readdir(d)) ++count;
    if (d) closedir(d);
    return count - 2;
}

/* Raises *threads and *descriptors to what the process holds now. */
static void sample_most(pid_t pid, int* threads, int* descriptors) {
    int n = process_threads(pid);
    if (n > *threads) *threads = n;
    n = process_descriptors(pid);
    if (n > *descriptors) *descriptors = n;
}

/* A crowd against a server limited to 512 descriptors: 600 connections from
 * one address in a stalled TLS handshake under the per-address cap (the
 * default) and under the descriptor reserve (the per-address cap raised past
 * it), and 8 addresses x 60 connections whose heads announce a body that
 * never comes. A good TLS client from another address is answered each time,
 * and the server's threads and descriptors stay bounded by the caps: 64
 * descriptors stay the host's.
 *
 * Unmended, the good client is refused at once or held until the crowd's
 * connections time out (10 s for a handshake, 5 s for a body); a mended server
 * answers it within a fraction of that, but a loaded machine can take as long,
 * so only the answer is checked, within a far longer bound. */
static void test_crowd(const char* self, const char* pem) {
    static const struct {
        const char* name;
        crowd_kind_t kind;
        int size;
        const char* per_address;
        int held;        /* connections the crowd gets */
        int max_threads; /* those, the listeners, the time-out queue, the good client, those giving way */
        int min_opened;  /* the server made room: the crowd was closed and came back */
    } rows[] = {
        {"default caps", STALLED_HANDSHAKE, CROWD, "0", 128, 128 + 40, 2 * CROWD},
        {"per-address cap past the descriptor limit", STALLED_HANDSHAKE, CROWD, "100000", 512 - 64,
         512 - 64 + 40, 2 * CROWD},
        {"heads without bodies from 8 addresses", HEAD_WITHOUT_BODY, 8 * 60, "0", 512 - 64, 512 - 64 + 40,
         8 * 60 + 8},
    };
    signal(SIGPIPE, SIG_IGN); /* a good client refused fails its write, never the test */
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
        limit.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        int failed_before = g_checks_failed;
        int tls_port = free_port(), http_port = free_port();
        char tls_text[16], http_text[16];
        snprintf(tls_text, sizeof tls_text, "%d", tls_port);
        snprintf(http_text, sizeof http_text, "%d", http_port);
        char* args[] = {(char*)self, "crowd-server", tls_text, http_text, (char*)rows[i].per_address,
                        "0",         (char*)pem,     NULL};
        int in[2], out[2];
        CHECK(pipe(in) == 0 && pipe(out) == 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        pid_t child = 0;
        CHECK(posix_spawn(&child, self, &actions, NULL, args, environ) == 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        char ready[16] = "";
        CHECK(read(out[0], ready, sizeof ready - 1) > 0 && strncmp(ready, "READY", 5) == 0);

        /* The most the server holds, sampled every 10 ms, against what it held before the crowd. */
        int threads = 0, descriptors = 0, base_descriptors = process_descriptors(child);
        static crowd_t cr;
        memset(&cr, 0, sizeof cr);
        cr.port = rows[i].kind == STALLED_HANDSHAKE ? tls_port : http_port;
        cr.kind = rows[i].kind;
        cr.size = rows[i].size;
        pthread_create(&cr.thread, NULL, crowd_run, &cr);
        /* Until the crowd holds what the server lets it hold. */
        for (int wait = 0; wait < 6000 && process_descriptors(child) < base_descriptors + rows[i].held;
             ++wait) {
            sample_most(child, &threads, &descriptors);
            usleep(10000);
        }
        int worst_ms = 0, answered = 0;
        for (int round = 0; round < 5; ++round) {
            conn_t c;
            int64_t start = now_ms();
            if (conn_open_from(&c, "127.0.0.2", tls_port, 1, 60000)) {
                answered += exchange(&c, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\ngood") &&
                            strcmp(g_body, "good") == 0;
                conn_close(&c);
            }
            int took = (int)(now_ms() - start);
            if (took > worst_ms) worst_ms = took;
            for (int k = 0; k < 20; ++k) {
                sample_most(child, &threads, &descriptors);
                usleep(10000);
            }
        }
        cr.stop = 1;
        pthread_join(cr.thread, NULL);
        close(in[1]);
        int status = -1;
        waitpid(child, &status, 0);
        close(out[0]);
        CHECK(answered == 5);
        CHECK(threads > 0 && threads <= rows[i].max_threads);
        /* At most the crowd's, the good client's and a newcomer in each listener's hand. */
        CHECK(descriptors > 0 && descriptors <= base_descriptors + rows[i].held + 3);
        CHECK(cr.opened > rows[i].min_opened);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        fprintf(stderr,
                "crowd, %s: %d of 5 answered, worst %d ms; at most %d threads, %d descriptors; %d opened\n",
                rows[i].name, answered, worst_ms, threads, descriptors, cr.opened);
        if (g_checks_failed != failed_before) fprintf(stderr, "crowd, %s: failed\n", rows[i].name);
    }
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "crowd-server") == 0) return crowd_server(argc, argv);
    if (argc > 1 && strcmp(argv[1], "crowd") == 0) { /* only the crowd, for a run by hand */
        char dir[] = "/tmp/wl-host-XXXXXX";
        char pem[300];
        if (!mkdtemp(dir) || !make_certificate(dir)) return 1;
        snprintf(pem, sizeof pem, "%s/server.pem", dir);
        test_crowd(argv[0], pem);
        printf("%d passed, %d failed\n", g_checks_passed, g_checks_failed);
        return g_checks_failed == 0 ? 0 : 1;
    }
    char dir[] = "/tmp/wl-host-XXXXXX";
    if (!mkdtemp(dir) || !make_certificate(dir)) {
        fprintf(stderr, "cannot make the test certificate (openssl missing?)\n");
        return 1;
    }
    char pem[300];
    snprintf(pem, sizeof pem, "%s/server.pem", dir);
    snprintf(g_doc_path, sizeof g_doc_path, "%s/doc.bin", dir);
    FILE* doc = fopen(g_doc_path, "wb");
    for (int i = 0; i < 3000; ++i) fputc('a' + i % 26, doc);
    fclose(doc);

    test_frame();

    int http_port = free_port(), tls_port = free_port();
    WLServerHandle* s =
        NewServerNetworkInterface("127.0.0.1", tls_port, http_port, 0, pem, on_request, on_closed);
    CHECK(s != NULL);
    CHECK(SNIGetLastServerNetError(s) == 0);
    SNISetInstanceData(42, 0, s);
    test_requests(http_port, 0, 1);
    test_requests(tls_port, 1, 3);
    test_response_exports(http_port);
    test_chunked_request(http_port);
    CHECK(SNIGetLastServerNetError(s) == -2002);
    test_chunked_framing(s, http_port);
    test_unread_body_is_not_a_request(http_port);
    test_request_heads(s, http_port);
    test_smuggling_forms(s, http_port);
    test_silent_tls_client(tls_port);
    test_reset_mid_response(http_port);
    test_timeout_cuts_a_blocked_receive(http_port);
    test_head_deadline(http_port);
    test_listeners(pem, http_port);
    test_bind_address(pem);
    SNIShutdown(s);
    CloseWirelane();
    test_closed_library_handles(pem);
    test_crowd(argv[0], pem);

    char command[400];
    snprintf(command, sizeof command, "rm -rf %s", dir);
    (void)!system(command);
    printf("%d passed, %d failed\n", g_checks_passed, g_checks_failed);
    return g_checks_failed == 0 ? 0 : 1;
}
