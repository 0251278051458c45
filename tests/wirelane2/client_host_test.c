/* libwirelane2.so as a host program uses its client, SMTP and UDP families:
 * the client against the library's own server (HTTP and HTTPS) and small
 * scripted servers, SMTP against a real server (aiosmtpd) and a scripted one,
 * UDP datagrams to a socket of the test. */
#include "wirelane2.h"

#include "host_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/* Handed to posix_spawn so that the mail server inherits this process's environment; POSIX leaves
   the declaration to the program. */
extern char** environ;

/* Debian's interpreter, which python3-aiosmtpd installs for. */
#define PYTHON "/usr/bin/python3"

/* Filled in by main through mkdtemp before the tests run. The certificates, the attachment files
   and the Maildir all live under it, and main removes the whole tree at the end. */
static char g_dir[64];

/* ---- The library's own server: answers with what it saw --------------------- */

static void on_request(WLServerHandle* s, uint64_t id) {
    char out[16384];
    char path[128] = "";
    char line[200];
    /* A NULL name fetches the request line. The scan skips the method and takes at most 127
       characters, which leaves room for the terminator in path; if nothing is found path stays
       empty and the request is echoed. */
    if (SNIGetHeaderValue(NULL, line, sizeof line, id, s) > 0) sscanf(line, "%*s %127s", path);
    if (strcmp(path, "/chunks") == 0) {
        SNISendChunkResponse("hello ", 6, "text/plain", 1, 0, id, s);
        SNISendChunkResponse("world", 5, NULL, 1, 0, id, s);
        /* The zero-length piece ends the chunked body: the client reads 6 bytes, then 5, then NULL
           with length 0. */
        SNISendChunkResponse(NULL, 0, NULL, 1, 0, id, s);
        return;
    }
    if (strcmp(path, "/long-header") == 0) {
        static char extra[2100];
        strcpy(extra, "X-Long: ");
        /* The name "X-Long: " takes 8 characters and the filler 1992, so the line is exactly 2000
           long. The text copied to offset 2000 ends that line and adds a second header, which
           shows whether the client finds its place again after cutting the long one. */
        memset(extra + 8, 'L', 1992);
        strcpy(extra + 2000, "\r\nX-After: 1\r\n");
        SNISendMultiBufResponse("ok", 2, 2, "text/plain", extra, 0, 1, 0, id, s);
        return;
    }
    /* Anything else: the head as stored, "|", the body read whole. */
    snprintf(out, sizeof out, "id=%llu %s|", (unsigned long long)id, SNIGetRequest(id, s));
    /* The body is appended from here without a terminator, so used, not strlen, gives the length
       of the response. */
    size_t used = strlen(out);
    char value[32];
    if (SNIGetHeaderValue("Content-Length: ", value, sizeof value, id, s) > 0) {
        int32_t n = atoi(value);
        /* Anything other than n means the body did not arrive whole. Returning without a response
           then makes the client's own check fail, instead of echoing a partial body. */
        if (SNIReceiveBuff(n, out + used, 5, id, s) != n) return;
        used += (size_t)n;
    } else if (SNIGetHeaderValue("Transfer-Encoding: ", value, sizeof value, id, s) > 0) {
        int32_t n;
        const void* chunk;
        while ((chunk = SNIReceiveChunk(&n, 5, id, s)) != NULL && n > 0) {
            memcpy(out + used, chunk, (size_t)n);
            used += (size_t)n;
        }
        /* The loop ends on NULL for both outcomes; n tells them apart, 0 for the end of the body
           and a negative value for a failure, which gets no echo. */
        if (n < 0) return;
    }
    SNISendMultiBufResponse(out, (uint32_t)used, used, "text/plain", NULL, 0, 1, 0, id, s);
}

/* ---- A scripted raw server: one connection, a canned answer ------------------ */

typedef struct {
    int listening;
    const char* reply; /* NULL: stays silent until the client goes */
    size_t reply_length;
    const char* tail; /* sent after a big filler of tail_fill bytes */
    size_t tail_fill;
    const char* repeat;   /* after the reply, sent again every millisecond until the client goes */
    int close_after;      /* closes once the reply is out, without waiting for the client */
    /* Needed when the request has a body: the head's end may arrive before the body does, and the
       reply would then go out while got is still incomplete. */
    size_t read_at_least; /* request bytes read before the reply (else up to the head's end) */
    char got[4096];       /* what was read */
    pthread_t thread;
} scripted_t;

/* Thread body of the scripted server. It serves one connection in fixed steps: read the request
   into got, send the reply, send filler and tail, repeat a line if asked, wait for the client to
   leave, close. Each step is switched on or off by the fields of scripted_t, which must be set
   before the thread starts. */
static void* scripted_run(void* arg) {
    scripted_t* sc = (scripted_t*)arg;
    int fd = accept(sc->listening, NULL, NULL);
    if (fd < 0) return NULL;
    char* buffer = sc->got;
    size_t used = 0;
    /* One byte is held back for the terminator, because strstr here and the tests' comparison
       afterwards treat got as a string. */
    while (used < sizeof sc->got - 1) { /* the request */
        ssize_t n = recv(fd, buffer + used, sizeof sc->got - 1 - used, 0);
        if (n <= 0) break;
        used += (size_t)n;
        buffer[used] = '\0';
        if (sc->read_at_least ? used >= sc->read_at_least : strstr(buffer, "\r\n\r\n") != NULL) break;
    }
    if (sc->reply) {
        size_t left = sc->reply_length, off = 0;
        while (left > 0) {
            /* A send may take less than it was given, hence the offset. MSG_NOSIGNAL turns a
               client that has already gone into an error return; without it SIGPIPE would end the
               whole test program. */
            ssize_t n = send(fd, sc->reply + off, left, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += (size_t)n;
            left -= (size_t)n;
        }
        if (sc->tail_fill > 0) {
            static char filler[65536];
            memset(filler, 'f', sizeof filler);
            size_t fill = sc->tail_fill;
            while (fill > 0) {
                /* The filler goes out in blocks of up to 65536 bytes: 9,999,999 bytes are 152 full
                   blocks and one of 38,527 when every send is taken whole. */
                ssize_t n = send(fd, filler, fill < sizeof filler ? fill : sizeof filler, MSG_NOSIGNAL);
                if (n <= 0) break;
                fill -= (size_t)n;
            }
            send(fd, sc->tail, strlen(sc->tail), MSG_NOSIGNAL);
        }
    }
    while (sc->repeat && send(fd, sc->repeat, strlen(sc->repeat), MSG_NOSIGNAL) > 0) usleep(1000);
    char rest[4096];
    /* Holding the connection open until the client leaves makes a stalled response look stalled
       and not cut off. With close_after the wait is skipped and the client sees the stream end. */
    while (!sc->close_after && recv(fd, rest, sizeof rest, 0) > 0) {
    }
    close(fd);
    return NULL;
}

/* Starts the server thread and returns the port to connect to. The caller clears the struct and
   sets the optional fields first, since the thread reads them without a lock. */
static int scripted_start(scripted_t* sc, const char* reply, size_t length) {
    int port;
    sc->listening = loopback_socket(SOCK_STREAM, &port);
    sc->reply = reply;
    sc->reply_length = length;
    pthread_create(&sc->thread, NULL, scripted_run, sc);
    return port;
}

/* Joins the server thread, so the client must be shut down before this call unless close_after is
   set: the thread otherwise waits for the client to go. After the join sc->got can be read without
   a lock. */
static void scripted_stop(scripted_t* sc) {
    pthread_join(sc->thread, NULL);
    close(sc->listening);
}

/* ---- Client ----------------------------------------------------------------- */

static char g_text[65536];

/* The body of the last response: Content-Length bytes. */
static const char* read_body(WLClientHandle* c) {
    char value[32];
    g_text[0] = '\0';
    if (CNIGetResponseHeaderValue("Content-Length: ", value, sizeof value, c) <= 0) return g_text;
    uint32_t n = (uint32_t)atoi(value);
    /* A negative header value becomes a huge unsigned number and is turned away here too. The
       bound also keeps one byte for the terminator. */
    if (n >= sizeof g_text || !CNIReceiveBuff(n, g_text, 5, c)) return "(receive failed)";
    g_text[n] = '\0';
    return g_text;
}

/* Calls the client functions with a NULL handle: each must return its failure value and leave the
   caller's output alone, which is why buffer starts as "x" and length as 7. */
static void test_client_nulls(void) {
    char buffer[8] = "x";
    int32_t length = 7;
    CHECK(!CNIOpen(NULL));
    CNIClose(NULL);
    CNIShutdown(NULL);
    CHECK(!CNISendPost("a", 1, NULL, "/", 1, 0, NULL));
    CHECK(!CNISendMultiPost("a", 1, 1, NULL, NULL, "/", 0, 1, 0, NULL));
    CHECK(!CNISendGet("/", NULL, 1, 0, NULL));
    CNIGetResponse(buffer, sizeof buffer, NULL);
    CHECK_STR(buffer, "x");
    CHECK(CNIGetResponseHeaderValue(NULL, buffer, sizeof buffer, NULL) == 0);
    CHECK(!CNIReceiveBuff(1, buffer, 0, NULL));
    CHECK(CNIReceiveChunk(&length, 0, NULL) == NULL && length == 7);
    CHECK(CNIGetLastNetError(NULL) == -1);
}

/* What the request calls write, as a raw server reads it: no Host line of
 * the library's own (the server below wants one, so those calls pass it). */
static void test_client_request_bytes(void) {
    /* The rows cover how the body is announced: data gives Content-Length, no data and no type
       gives no body header at all, and a type without data gives a chunked body made of the empty
       last chunk. */
    static const struct {
        int get;
        const char* body;
        uint32_t length;
        const char* type;
        const char* path;
        const char* written;
    } rows[] = {
        {0, "abc", 3, "text/xml", "/in",
         "POST /in HTTP/1.1\r\nConnection: keep-alive\r\nContent-Type: text/xml\r\nContent-Length: "
         "3\r\n\r\nabc"},
        {0, NULL, 0, NULL, "/empty", "POST /empty HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"},
        {0, NULL, 0, "text/plain", "/empty-chunked",
         "POST /empty-chunked HTTP/1.1\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {1, NULL, 0, NULL, "/get", "GET /get HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"},
    };
    static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        scripted_t sc;
        memset(&sc, 0, sizeof sc);
        /* The server answers once the full expected length has come in, so the body "abc" is in
           got as well as the head. A request shorter than expected leaves the server waiting until
           the client gives up. */
        sc.read_at_least = strlen(rows[i].written);
        int port = scripted_start(&sc, ok, sizeof ok - 1);
        WLClientHandle* c = NewClientNetworkInterface("127.0.0.1", port, 0, 0);
        CHECK(CNIOpen(c));
        if (rows[i].get) {
            CHECK(CNISendGet(rows[i].path, NULL, 1, 10, c));
        } else {
            CHECK(CNISendPost(rows[i].body, rows[i].length, rows[i].type, rows[i].path, 1, 10, c));
        }
        char head[256];
        CNIGetResponse(head, sizeof head, c);
        CHECK(strncmp(head, "HTTP/1.1 200 OK\r", 16) == 0);
        /* The client goes first because the server thread waits for it; got is compared after the
           join. */
        CNIShutdown(c);
        scripted_stop(&sc);
        CHECK_STR(sc.got, rows[i].written);
    }
}

/* Runs a series of requests against the library's own server. The numbers in the expected echoes
   count connections: the refused request is on 1, most of the others on 2, the last on 3. They
   hold because nothing else connects to this server earlier, so a test added before this one must
   not use the same port. */
static void test_client_requests(int port) {
    WLClientHandle* c = NewClientNetworkInterface("127.0.0.1", port, 0, 0);
    CHECK(c != NULL);
    CHECK(CNIGetLastNetError(c) == 0);
    CHECK(CNIOpen(c));
    CHECK(CNIOpen(c)); /* one connection */
    /* Without a Host line (CNISendPost has no room for one) the server refuses the request. */
    CHECK(CNISendPost("abc", 3, "text/xml", "/in", 1, 10, c));
    char head[256];
    CNIGetResponse(head, sizeof head, c);
    CHECK(strncmp(head, "HTTP/1.1 400 Bad Request\r", 25) == 0);
    CNIClose(c);
    /* The requests below run on this second connection, hence "id=2". Had the repeated CNIOpen
       above made a connection of its own, the number would be higher. */
    CHECK(CNIOpen(c));
    /* Both multi-piece schemes. */
    CHECK(CNISendMultiPost("ab", 2, 6, "text/plain", "Host: t\r\nX-P: 1\r\n", "/pieces", 0, 1, 10, c));
    /* With a total of 6 the pieces are marked 0, 1 and 2 and travel under one Content-Length. With
       a total of 0, further down, the marks are 0, 3 and 4 and the pieces travel as chunks. Type,
       header text and path go with the first piece, so later ones pass NULL. */
    CHECK(CNISendMultiPost("cd", 2, 6, NULL, NULL, NULL, 1, 1, 10, c));
    CHECK(CNISendMultiPost("ef", 2, 6, NULL, NULL, NULL, 2, 1, 10, c));
    CHECK_STR(read_body(c),
              "id=2 POST /pieces HTTP/1.1\rConnection: keep-alive\rContent-Type: text/plain\r"
              "Content-Length: 6\rHost: t\rX-P: 1\r|abcdef");
    CHECK(CNISendMultiPost("ab", 2, 0, "text/plain", "Host: t\r\n", "/chunked", 0, 1, 10, c));
    CHECK(CNISendMultiPost("cd", 2, 0, NULL, NULL, NULL, 3, 1, 10, c));
    /* A chunk of size zero is the end mark of a chunked body. Writing one for this empty middle
       piece would end the request before "ef". */
    CHECK(CNISendMultiPost(NULL, 0, 0, NULL, NULL, NULL, 3, 1, 10, c)); /* nothing sent */
    CHECK(CNISendMultiPost("ef", 2, 0, NULL, NULL, NULL, 4, 1, 10, c));
    CHECK_STR(read_body(c),
              "id=2 POST /chunked HTTP/1.1\rConnection: keep-alive\rContent-Type: text/plain\r"
              "Transfer-Encoding: chunked\rHost: t\r|abcdef");
    /* 5 is not one of the piece marks 0 to 4 used above, and the call is refused. */
    CHECK(!CNISendMultiPost("x", 1, 1, NULL, NULL, "/", 5, 1, 10, c));
    /* A chunked response. */
    CHECK(CNISendGet("/chunks", "Host: t\r\n", 1, 10, c));
    int32_t length = 0;
    const char* chunk = (const char*)CNIReceiveChunk(&length, 5, c);
    CHECK(chunk && length == 6 && memcmp(chunk, "hello ", 6) == 0);
    chunk = (const char*)CNIReceiveChunk(&length, 5, c);
    CHECK(chunk && length == 5 && memcmp(chunk, "world", 5) == 0);
    /* NULL with length 0 is the regular end of the body; a failure would give -1. */
    CHECK(CNIReceiveChunk(&length, 5, c) == NULL && length == 0);
    /* A header line of 2,000 characters keeps its first 999; the lines after it stay. */
    CHECK(CNISendGet("/long-header", "Host: t\r\n", 1, 10, c));
    char value[2100];
    /* The name takes 8 of the 999 characters kept, which leaves 991 for the value. */
    CHECK(CNIGetResponseHeaderValue("X-Long: ", value, sizeof value, c) == 991);
    CHECK(CNIGetResponseHeaderValue("X-After: ", value, sizeof value, c) == 1);
    CHECK_STR(read_body(c), "ok");
    /* GET: request line, connection line, the host's text. */
    CHECK(CNISendGet("/get", "Host: t\r\nX-H: 1\r\n", 0, 10, c));
    CHECK_STR(read_body(c), "id=2 GET /get HTTP/1.1\rConnection: close\rHost: t\rX-H: 1\r|");
    /* CNIClose then CNIOpen: a new connection. */
    CNIClose(c);
    CHECK(CNIOpen(c));
    CHECK(CNISendGet("/again", "Host: t\r\n", 1, 10, c));
    CHECK_STR(read_body(c), "id=3 GET /again HTTP/1.1\rConnection: keep-alive\rHost: t\r|");
    CNIShutdown(c);

    /* A refused port. */
    c = NewClientNetworkInterface("127.0.0.1", free_port(), 0, 0);
    CHECK(!CNIOpen(c));
    CHECK(CNIGetLastNetError(c) == 10061);
    /* After a failed open there is no connection to send on, and the request call does not make
       one by itself. */
    CHECK(!CNISendGet("/", NULL, 1, 0, c));
    CNIShutdown(c);
}

/* Each block pairs a fresh scripted server with a fresh client and tests one way of reading a
   response. The order at the end of a block matters: CNIShutdown first, then scripted_stop, which
   waits for the client to leave. */
static void test_client_scripted(void) {
    scripted_t sc;
    memset(&sc, 0, sizeof sc);
    char value[64];
    /* Header look-up: a name matches at the start of a line only. */
    static const char heads[] =
        "HTTP/1.1 200 OK\r\nX-Content-Length: 99\r\nContent-Length: 12\r\n\r\nhello world!";
    int port = scripted_start(&sc, heads, sizeof heads - 1);
    WLClientHandle* c = NewClientNetworkInterface("localhost", port, 100, 0);
    CHECK(CNIOpen(c));
    CHECK(CNISendGet("/", NULL, 1, 10, c));
    /* The result is the length of the value. A plain substring search would have stopped at
       "X-Content-Length: 99" and still returned 2, so the text is compared as well. */
    CHECK(CNIGetResponseHeaderValue("Content-Length: ", value, sizeof value, c) == 2);
    CHECK_STR(value, "12");
    /* A buffer of 2 holds one character and the terminator: "12" is cut to "1" and the result is
       the length copied, not the full length. */
    CHECK(CNIGetResponseHeaderValue("Content-Length: ", value, 2, c) == 1);
    CHECK_STR(value, "1");
    /* The name is matched with its case. A miss gives -1 and empties the buffer, so the old value
       cannot be taken for a result. */
    CHECK(CNIGetResponseHeaderValue("content-length: ", value, sizeof value, c) == -1);
    CHECK_STR(value, "");
    CHECK(CNIGetResponseHeaderValue(NULL, value, sizeof value, c) == 15);
    CHECK_STR(value, "HTTP/1.1 200 OK");
    CHECK_STR(read_body(c), "hello world!");
    CNIShutdown(c);
    scripted_stop(&sc);

    /* Chunk sizes: an extension, 9,999,999 accepted, then 10,000,000 refused. */
    static const char chunks[] =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
        "chunked\r\n\r\n1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n98967f\r\n";
    memset(&sc, 0, sizeof sc);
    /* Must equal the size announced at the end of chunks: hexadecimal 98967f is 9,999,999. The
       first chunk's 1a is 26, the length of the alphabet. */
    sc.tail_fill = 9999999;
    /* The leading CR LF closes the big chunk's data. The next size line, hexadecimal 989680, is
       10,000,000, one more than the largest size accepted. */
    sc.tail = "\r\n989680\r\n";
    port = scripted_start(&sc, chunks, sizeof chunks - 1);
    c = NewClientNetworkInterface("127.0.0.1", port, 0, 0);
    CHECK(CNIOpen(c));
    CHECK(CNISendGet("/", NULL, 1, 10, c));
    int32_t length = 0;
    const char* chunk = (const char*)CNIReceiveChunk(&length, 10, c);
    CHECK(chunk && length == 26 && memcmp(chunk, "abcdefghijklmnopqrstuvwxyz", 26) == 0);
    /* Once a chunk has been read, the response's head can no longer be searched; header values
       have to be fetched before the first chunk. */
    CHECK(CNIGetResponseHeaderValue("Transfer-Encoding: ", value, sizeof value, c) == -1);
    chunk = (const char*)CNIReceiveChunk(&length, 10, c);
    CHECK(chunk && length == 9999999 && chunk[9999998] == 'f');
    /* The refusal comes from the size line alone, as the server sends no data after it. Length -1
       sets it apart from the end of the body. */
    CHECK(CNIReceiveChunk(&length, 10, c) == NULL && length == -1);
    CHECK(CNIGetLastNetError(c) == -2002);
    CHECK(!CNISendGet("/", NULL, 1, 10, c)); /* closed */
    CNIShutdown(c);
    scripted_stop(&sc);

    /* A head larger than the receive buffer (0 asks for the 4000-byte least):
     * the lines that fit stay, the rest is dropped up to the empty line, and
     * the body starts right after it. */
    static char big[8000];
    strcpy(big, "HTTP/1.1 200 OK\r\n");
    for (int i = 0; i < 10; ++i) {
        char line[600];
        snprintf(line, sizeof line, "X-Fill-%d: %0500d\r\n", i, i);
        strcat(big, line);
    }
    strcat(big, "Content-Length: 4\r\n\r\nBODY");
    memset(&sc, 0, sizeof sc);
    port = scripted_start(&sc, big, strlen(big));
    c = NewClientNetworkInterface("127.0.0.1", port, 0, 0);
    CHECK(CNIOpen(c));
    CHECK(CNISendGet("/", NULL, 1, 10, c));
    /* The value has 500 digits; the 64-byte buffer takes 63 and the terminator. */
    CHECK(CNIGetResponseHeaderValue("X-Fill-6: ", value, sizeof value, c) == 63);
    CHECK(CNIGetResponseHeaderValue("X-Fill-7: ", value, sizeof value, c) == -1);
    /* Content-Length was among the dropped lines, so read_body cannot be used here and the body is
       asked for by its known length of 4. */
    CHECK(CNIGetResponseHeaderValue("Content-Length: ", value, sizeof value, c) == -1);
    char body[5] = "";
    CHECK(CNIReceiveBuff(4, body, 5, c));
    CHECK_STR(body, "BODY");
    CNIShutdown(c);
    scripted_stop(&sc);

    /* A response that begins with an empty line stores nothing: the request fails. */
    static const char empty[] = "\r\nHTTP/1.1 200 OK\r\n\r\n";
    memset(&sc, 0, sizeof sc);
    port = scripted_start(&sc, empty, sizeof empty - 1);
    c = NewClientNetworkInterface("127.0.0.1", port, 0, 0);
    CHECK(CNIOpen(c));
    /* CNISendGet covers the wait for the response's head, so a response it cannot store shows up
       in its own result. */
    CHECK(!CNISendGet("/", NULL, 1, 10, c));
    CNIShutdown(c);
    scripted_stop(&sc);

    /* A time-out of 5 cuts a GET to a server that never answers. */
    memset(&sc, 0, sizeof sc);
    /* With no reply set, the server keeps the connection open and silent, which leaves the
       client's time-out as the thing that ends the call. */
    port = scripted_start(&sc, NULL, 0);
    c = NewClientNetworkInterface("127.0.0.1", port, 0, 0);
    CHECK(CNIOpen(c));
    int64_t start = now_ms();
    CHECK(!CNISendGet("/", NULL, 1, 5, c));
    int64_t took = now_ms() - start;
    CHECK(took >= 3500 && took <= 60000);   /* honoured, and it ends a wait that had no end */
    CHECK(!CNISendGet("/", NULL, 1, 5, c)); /* the time-out closed the connection */
    CNIShutdown(c);
    scripted_stop(&sc);
}

/* Chunked bodies from a hostile server, read with CNIReceiveChunk until it
 * gives 0 or -1: whatever is cut off or framed loosely is a failure with its
 * error, never the end of the body. */
static void test_client_chunked_forms(void) {
    static const struct {
        const char* name;
        const char* body; /* after the head that announces chunked */
        int close_after;  /* else the server stays silent (or repeats the last line) */
        int repeat;       /* the server sends the body's last line again and again */
        const char* read; /* the bytes delivered before the last call */
        int32_t last;     /* the last call's length: 0 the end, -1 a failure */
        int32_t error;    /* the last error then */
    } rows[] = {
        {"whole, with a trailer", "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", 0, 0, "hello", 0, 0},
        {"XX after the data", "5\r\nhelloXX5\r\nworld\r\n0\r\n\r\n", 0, 0, "", -1, -2007},
        {"size -5", "-5\r\nhello\r\n0\r\n\r\n", 0, 0, "", -1, -2007},
        {"size 0x10", "0x10\r\n0123456789abcdef\r\n0\r\n\r\n", 0, 0, "", -1, -2007},
        {"empty size line", "\r\n5\r\nhello\r\n0\r\n\r\n", 0, 0, "", -1, -2007},
        {"lone LF in the trailer", "5\r\nhello\r\n0\r\nX-T: 1\n\r\n", 0, 0, "hello", -1, -2007},
        {"trailer cut by a close", "5\r\nhello\r\n0\r\nX-T: 1\r\n", 1, 0, "hello", -1, 10054},
        {"size line cut by a close", "5\r\nhello\r\n0", 1, 0, "hello", -1, 10054},
        {"CR LF cut by a close", "5\r\nhello", 1, 0, "", -1, 10054},
        {"trailer that never ends", "5\r\nhello\r\n0\r\nX-T: 1\r\n", 0, 0, "hello", -1, 10060},
        {"trailer whose lines never end", "5\r\nhello\r\n0\r\nX-T: 1\r\n", 0, 1, "hello", -1, 10060},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        /* Static, and read by the server thread while it sends. It is rewritten in the next round
           only after scripted_stop has joined that thread. */
        static char reply[512];
        snprintf(reply, sizeof reply, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%s",
                 rows[i].body);
        scripted_t sc;
        memset(&sc, 0, sizeof sc);
        sc.close_after = rows[i].close_after;
        /* The repeated line is fixed, so a row that sets repeat has to end its body with this same
           trailer line. */
        sc.repeat = rows[i].repeat ? "X-T: 1\r\n" : NULL;
        int port = scripted_start(&sc, reply, strlen(reply));
        WLClientHandle* c = NewClientNetworkInterface("127.0.0.1", port, 0, 0);
        /* Compared after the row's checks, so that the row's name and results are printed when one
           of them failed. */
        int failed_before = g_checks_failed;
        CHECK(CNIOpen(c));
        CHECK(CNISendGet("/", NULL, 1, 10, c));
        char got[256] = "";
        int32_t length = 0;
        int64_t start = now_ms();
        /* Every row is expected to finish within two calls. The limit of 8 stops the loop if the
           client kept delivering chunks without an end. */
        for (int calls = 0; calls < 8; ++calls) {
            const char* chunk = (const char*)CNIReceiveChunk(&length, 5, c);
            if (length <= 0) {
                CHECK(chunk == NULL);
                break;
            }
            strncat(got, chunk, (size_t)length < sizeof got - strlen(got) - 1 ? (size_t)length : 0);
        }
        /* A chunk is handed out once the CR LF after its data has been seen. That is why "5,
           hello, XX" and "5, hello" cut by a close both deliver nothing, while rows broken after
           the first chunk deliver "hello". */
        CHECK_STR(got, rows[i].read);
        CHECK(length == rows[i].last);
        CHECK(CNIGetLastNetError(c) == rows[i].error);
        CHECK(now_ms() - start < 60000); /* a minute: the endless rows would take for ever */
        if (rows[i].last == 0) {
            char trailer[64];
            /* After the last chunk the stored response holds the trailer lines, each ended by CR
               alone. The one row that ends well carries the trailer expected here. */
            CNIGetResponse(trailer, sizeof trailer, c);
            CHECK_STR(trailer, "X-T: 1\r");
        }
        if (g_checks_failed != failed_before)
            fprintf(stderr, "chunked response \"%s\": read \"%s\", length %d, error %d\n", rows[i].name, got,
                    length, CNIGetLastNetError(c));
        CNIShutdown(c);
        scripted_stop(&sc);
    }
}

/* Opens TLS connections to the three servers main starts. Trust comes from SSL_CERT_FILE, which
   main sets before InitWirelane; a connection must succeed by name and by address on the first
   server and fail on the other two. */
static void test_client_tls(int trusted_port, int other_address_port, int untrusted_port) {
    WLClientHandle* c = NewClientNetworkInterface("localhost", trusted_port, 0, 1);
    CHECK(CNIOpen(c));
    CHECK(CNISendMultiPost("tls", 3, 3, "text/plain", "Host: localhost\r\n", "/tls", 0, 1, 10, c));
    /* The first piece already carried all 3 bytes of the total, so the last piece is empty and
       just completes the request. */
    CHECK(CNISendMultiPost(NULL, 0, 3, NULL, NULL, NULL, 2, 1, 10, c));
    CHECK(strstr(read_body(c), "|tls") != NULL);
    CNIShutdown(c);
    c = NewClientNetworkInterface("127.0.0.1", trusted_port, 0, 1); /* the address is in the certificate */
    CHECK(CNIOpen(c));
    CNIShutdown(c);
    /* A name the certificate does not carry, and an untrusted certificate. */
    struct {
        const char* host;
        int port;
    } refused[] = {{"127.0.0.2", other_address_port}, {"localhost", untrusted_port}};
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        c = NewClientNetworkInterface(refused[i].host, refused[i].port, 0, 1);
        CHECK(!CNIOpen(c));
        int32_t code = CNIGetLastNetError(c);
        /* Both refusals must report a code from 1 to 12. That keeps them apart from 10061 and
           10060, which would mean that the port was closed or the handshake timed out. */
        CHECK(code >= 1 && code <= 12);
        /* No request may go out over a connection whose certificate was refused. */
        CHECK(!CNISendGet("/", NULL, 1, 5, c));
        CNIShutdown(c);
    }
}

/* A TLS server that accepts the connection (the kernel does) and never answers
 * the handshake: CNIOpen gives up at its handshake deadline (10 s) with 10060.
 * It runs on a thread of its own beside the other tests. */
typedef struct {
    int opened;
    int32_t code;
    int64_t ms;
    pthread_t thread;
} silent_open_t;

/* The socket is never accepted from, so the TCP connection comes up while the handshake gets no
   answer. The results go into the struct, which the main thread reads after joining. */
static void* silent_open_run(void* arg) {
    silent_open_t* so = (silent_open_t*)arg;
    int port;
    int listening = loopback_socket(SOCK_STREAM, &port);
    WLClientHandle* c = NewClientNetworkInterface("127.0.0.1", port, 0, 1);
    int64_t start = now_ms();
    so->opened = CNIOpen(c);
    so->ms = now_ms() - start;
    /* Read before CNIShutdown, which ends the use of the handle. */
    so->code = CNIGetLastNetError(c);
    CNIShutdown(c);
    close(listening);
    return NULL;
}

/* Joins before it reads the results. The checks are made here on the main thread, as elsewhere in
   this program: none of its helper threads calls CHECK. */
static void silent_open_check(silent_open_t* so) {
    pthread_join(so->thread, NULL);
    CHECK(!so->opened);
    CHECK(so->code == 10060);
    CHECK(so->ms < 60000);
}

/* ---- SMTP --------------------------------------------------------------------- */

/* A scripted SMTP server: greeting, then replies by command; the transcript
 * keeps every line it got. */
typedef struct {
    int listening;
    const char* greeting;
    /* Indexed by the order in which recipients arrive; the fourth entry also answers any after it. */
    const char* rcpt_replies[4];
    const char* data_reply;
    /* Lines are joined by a single LF with their CR removed, so the expected texts in the tests
       are written with "\n" alone. */
    char transcript[8192];
    int connections;
    pthread_t thread;
} smtp_script_t;

/* Reads the session byte by byte, stores each finished line and answers it. Commands are compared
   in the exact case the client writes them, and a line that matches none gets no answer. */
static void* smtp_script_run(void* arg) {
    smtp_script_t* ss = (smtp_script_t*)arg;
    struct pollfd p = {ss->listening, POLLIN, 0};
    /* Some tests expect the client to refuse the mail before it connects. Without this limit
       accept would wait for ever; with it the thread ends after 3 seconds and connections stays 0. */
    if (poll(&p, 1, 3000) <= 0) return NULL; /* no connection at all */
    int fd = accept(ss->listening, NULL, NULL);
    ss->connections++;
    send(fd, ss->greeting, strlen(ss->greeting), MSG_NOSIGNAL);
    char line[1024];
    size_t n = 0;
    int rcpt = 0, in_data = 0;
    char ch;
    while (recv(fd, &ch, 1, 0) == 1) {
        if (ch != '\n') {
            /* Characters past the first 1023 of a line are dropped, and the line is still
               completed at its LF. */
            if (n + 1 < sizeof line) line[n++] = ch;
            continue;
        }
        if (n > 0 && line[n - 1] == '\r') --n;
        line[n] = '\0';
        n = 0;
        strcat(ss->transcript, line);
        strcat(ss->transcript, "\n");
        const char* answer = NULL;
        if (in_data) {
            /* While mail text is coming in, lines are recorded but not answered; the lone dot ends
               it and gets the one reply. */
            if (strcmp(line, ".") == 0) {
                in_data = 0;
                answer = "250 queued\r\n";
            }
        } else if (strncmp(line, "Helo ", 5) == 0 || strncmp(line, "mail from:", 10) == 0) {
            answer = "250 ok\r\n";
        } else if (strncmp(line, "rcpt to:", 8) == 0) {
            answer = ss->rcpt_replies[rcpt < 3 ? rcpt : 3];
            rcpt++;
        } else if (strcmp(line, "DATA") == 0) {
            answer = ss->data_reply;
            /* Only a 354 reply switches to mail text. After a refusal such as 554 the next line is
               read as a command again, which is how the QUIT that follows is recognised. */
            in_data = strncmp(answer, "354", 3) == 0;
        } else if (strcmp(line, "QUIT") == 0) {
            send(fd, "221 bye\r\n", 9, MSG_NOSIGNAL);
            break;
        }
        if (answer) send(fd, answer, strlen(answer), MSG_NOSIGNAL);
    }
    close(fd);
    return NULL;
}

static int smtp_script_start(smtp_script_t* ss) {
    int port;
    ss->listening = loopback_socket(SOCK_STREAM, &port);
    pthread_create(&ss->thread, NULL, smtp_script_run, ss);
    return port;
}

/* Waits for the session to end, by QUIT, by the client's close or by the 3 seconds without a
   connection. The transcript and the connection count are read after this. */
static void smtp_script_stop(smtp_script_t* ss) {
    pthread_join(ss->thread, NULL);
    close(ss->listening);
}

static void test_smtp_scripted(void) {
    /* A recipient list is ended by an empty string, not by NULL. */
    const char* three[] = {"a@x.test", "b@x.test", "c@x.test", ""};
    smtp_script_t ss;

    /* Three recipients, the second refused: 2; the exact commands. */
    memset(&ss, 0, sizeof ss);
    ss.greeting = "220 scripted\r\n";
    ss.rcpt_replies[0] = "250 ok\r\n";
    ss.rcpt_replies[1] = "550 no such user\r\n";
    ss.rcpt_replies[2] = ss.rcpt_replies[3] = "250 ok\r\n";
    ss.data_reply = "354 go\r\n";
    WLSmtpHandle* m = NewSmtpInterface("127.0.0.1", smtp_script_start(&ss), "host1");
    /* The result is the number of recipients the server accepted: two of three, since the 550 for
       the second does not stop the mail. */
    CHECK(SmtpSendMail(three, "", "To text", "From text", "", "body", 10, m) == 2);
    smtp_script_stop(&ss);
    const char* commands =
        "Helo host1\nmail from:<>\nrcpt to:<a@x.test>\nrcpt to:<b@x.test>\nrcpt to:<c@x.test>\nDATA\n"
        "To: To text\nFrom: From text\nDate: ";
    /* Compared as a prefix that stops at "Date: ", because the date changes with every run; the
       text after the date is searched for separately. */
    CHECK(strncmp(ss.transcript, commands, strlen(commands)) == 0);
    CHECK(strstr(ss.transcript, "\nSubject: \n\nbody\n.\nQUIT\n") != NULL);
    SmtpShutdown(m);

    /* An empty body: the headers, the empty line that ends them, the end of data. */
    memset(&ss, 0, sizeof ss);
    ss.greeting = "220 scripted\r\n";
    ss.rcpt_replies[0] = "250 ok\r\n";
    ss.data_reply = "354 go\r\n";
    m = NewSmtpInterface("127.0.0.1", smtp_script_start(&ss), "host1");
    /* three + 2 starts the list at its last address, which leaves one recipient and the end mark. */
    CHECK(SmtpSendMail(three + 2, "s@x.test", "t", "f", "s", "", 10, m) == 1);
    smtp_script_stop(&ss);
    CHECK(strstr(ss.transcript, "\nSubject: s\n\n.\nQUIT\n") != NULL);
    SmtpShutdown(m);

    /* A multi-line greeting: its next line is read as the HELO reply: 0. */
    memset(&ss, 0, sizeof ss);
    ss.greeting = "220-first\r\n220 second\r\n";
    ss.data_reply = "354 go\r\n";
    m = NewSmtpInterface("127.0.0.1", smtp_script_start(&ss), "host1");
    CHECK(SmtpSendMail(three, "s@x.test", "t", "f", "s", "b", 10, m) == 0);
    smtp_script_stop(&ss);
    SmtpShutdown(m);

    /* DATA refused: 0, then QUIT. */
    memset(&ss, 0, sizeof ss);
    ss.greeting = "220 scripted\r\n";
    ss.rcpt_replies[0] = ss.rcpt_replies[1] = ss.rcpt_replies[2] = ss.rcpt_replies[3] = "250 ok\r\n";
    ss.data_reply = "554 no\r\n";
    m = NewSmtpInterface("127.0.0.1", smtp_script_start(&ss), "host1");
    CHECK(SmtpSendMail(three, "s@x.test", "t", "f", "s", "b", 10, m) == 0);
    smtp_script_stop(&ss);
    /* DATA followed directly by QUIT shows that no line of the mail was sent after the refusal. */
    CHECK(strstr(ss.transcript, "DATA\nQUIT\n") != NULL);
    SmtpShutdown(m);

    /* CR or LF in a header text or an address: 0 and nothing sent. */
    const char* evil_rcpt[] = {"a@x.test>\r\nRCPT TO:<evil@x.test", ""};
    struct {
        const char* const* rcpt;
        const char* sender;
        const char* to;
        const char* subject;
    } cases[] = {{three, "s@x.test", "t\r\nBcc: evil@x.test", "s"},
                 {three, "s@x.test", "t", "s\nX: y"},
                 {three, "s@x.test>\r\nRCPT TO:<evil@x.test", "t", "s"},
                 {evil_rcpt, "s@x.test", "t", "s"}};
    /* A line break in any of these texts would let it add a header or an SMTP command of its own.
       Each case puts one in a different argument, and the session count proves that the mail is
       turned down before a connection is made. Each round lasts the script's 3 seconds. */
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        memset(&ss, 0, sizeof ss);
        ss.greeting = "220 scripted\r\n";
        ss.data_reply = "354 go\r\n";
        m = NewSmtpInterface("127.0.0.1", smtp_script_start(&ss), "host1");
        CHECK(SmtpSendMail(cases[i].rcpt, cases[i].sender, cases[i].to, "f", cases[i].subject, "b", 10, m) ==
              0);
        smtp_script_stop(&ss);
        CHECK(ss.connections == 0);
        SmtpShutdown(m);
    }
    CHECK(NewSmtpInterface("127.0.0.1", 25, "host\r\nMAIL FROM:<x>") == NULL);
    CHECK(NewSmtpInterface("127.0.0.1", 0, "host1") == NULL);
    CHECK(NewSmtpInterface(NULL, 25, "host1") == NULL);
    /* A NULL handle gives -1, which differs from the 0 of a mail that no recipient got. */
    CHECK(SmtpSendMail(three, "", "", "", "", "b", 0, NULL) == -1);
    SmtpShutdown(NULL);
    /* The server's name is not looked up when the handle is made: creation succeeds, and the
       unknown name makes the sending fail with 0. The ending ".invalid" is reserved and never
       resolves. */
    m = NewSmtpInterface("no-such-host.invalid", 25, "host1");
    CHECK(m != NULL);
    CHECK(SmtpSendMail(three, "", "t", "f", "s", "b", 5, m) == 0);
    SmtpShutdown(m);
}

/* Starts the mail server with a Maildir as its store and returns its process id once it accepts
   connections, or -1. The caller has to stop and reap the process on success; on failure that is
   done here. */
static pid_t start_aiosmtpd(int port, const char* maildir) {
    char listen_arg[64];
    snprintf(listen_arg, sizeof listen_arg, "127.0.0.1:%d", port);
    char* argv[] = {PYTHON,         "-m",       "aiosmtpd", "-n",
                    "-l",           listen_arg, "-c",       "aiosmtpd.handlers.Mailbox",
                    (char*)maildir, NULL};
    pid_t pid;
    if (posix_spawn(&pid, PYTHON, NULL, NULL, argv, environ) != 0) return -1;
    for (int i = 0; i < 600; ++i) { /* until it accepts, for up to a minute */
        /* A started process is not yet listening, so a plain connection is tried every 100 ms, up
           to 600 times. The probe is closed at once and leaves no mail behind. */
        conn_t probe;
        if (conn_open(&probe, port, 0)) {
            conn_close(&probe);
            return pid;
        }
        usleep(100000);
    }
    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
    return -1;
}

/* Sends mails of each kind through a real server, stops it, then has a Python script parse the
   stored messages and looks for the expected summaries. This tests that an independent parser
   reads the mails as meant, which the scripted server cannot show. */
static void test_smtp_real_server(void) {
    char maildir[128], binary[128], text[128], command[512];
    snprintf(maildir, sizeof maildir, "%s/mail", g_dir);
    snprintf(binary, sizeof binary, "%s/report.bin", g_dir);
    snprintf(text, sizeof text, "%s/notes.txt", g_dir);
    FILE* f = fopen(binary, "wb");
    /* The 300 bytes run through all 256 values and then 0 to 43 again, so the attachment contains
       NUL, CR and LF, which plain text transfer would not keep. */
    for (int i = 0; i < 300; ++i) fputc(i & 0xff, f);
    fclose(f);
    f = fopen(text, "wb");
    /* A line with a lone dot ends the data of an SMTP mail. It has to be escaped on the way for
       "last" to arrive; the first mail's body tests the same. */
    fputs("first\n.\nlast\n", f);
    fclose(f);

    int port = free_port();
    pid_t server = start_aiosmtpd(port, maildir);
    CHECK(server > 0);
    if (server <= 0) return;
    const char* to[] = {"rcpt@example.test", ""};
    WLSmtpHandle* m = NewSmtpInterface("localhost", port, "wirelane2-test");
    CHECK(SmtpSendMail(to, "sender@example.test", "Rcpt <rcpt@example.test>", "Sender", "1 plain",
                       "Line one\n.\nLine three", 10, m) == 1);
    CHECK(SmtpSendMailFileAttach(to, "sender@example.test", "r", "s", "2 file", "See attached",
                                 "application/octet-stream", binary, 10, m) == 1);
    CHECK(SmtpSendMailFileAttach(to, "sender@example.test", "r", "s", "3 text file", "Text", "text/plain",
                                 text, 10, m) == 1);
    /* The length 4 decides what is attached: "0123" of the ten characters given. The NULL before
       the data leaves the part without a name. */
    CHECK(SmtpSendMailBufAttach(to, "sender@example.test", "r", "s", "4 buffer", "Buffer",
                                "application/x-data", NULL, "0123456789", 4, 10, m) == 1);
    /* A file that cannot be opened must give 0 and no mail at all; the last check of this function
       looks for the subject in the mailbox. */
    CHECK(SmtpSendMailFileAttach(to, "sender@example.test", "r", "s", "5 missing", "x", "text/plain",
                                 "/nonexistent/file", 10, m) == 0);
    CHECK(SmtpSendMail(to, "sender@example.test", "r", "s", "6 empty", "", 10, m) == 1);
    SmtpShutdown(m);
    /* The server is stopped and reaped before the mailbox is read. */
    kill(server, SIGTERM);
    waitpid(server, NULL, 0);

    snprintf(command, sizeof command, PYTHON " %s/mailbox_summary.py %s %s %s", WL_TEST_SOURCE_DIR, maildir,
             binary, text);
    FILE* p = popen(command, "r");
    size_t n = fread(g_text, 1, sizeof g_text - 1, p);
    g_text[n] = '\0';
    pclose(p);
    const char* expected[] = {
        "subject='1 plain' to='Rcpt <rcpt@example.test>' from='Sender' date=True\n"
        "  part text/plain - name=None disp=- data='Line one\\n.\\nLine three\\n'\n",
        "subject='2 file' to='r' from='s' date=True\n"
        "  part text/plain 7bit name=None disp=- data='See attached'\n"
        "  part application/octet-stream base64 name=report.bin disp=attachment =FILE0",
        "subject='3 text file' to='r' from='s' date=True\n"
        "  part text/plain 7bit name=None disp=- data='Text'\n"
        "  part text/plain 7bit name=notes.txt disp=attachment =FILE1 data='first\\n.\\nlast\\n'\n",
        "subject='4 buffer' to='r' from='s' date=True\n"
        "  part text/plain 7bit name=None disp=- data='Buffer'\n"
        "  part application/x-data base64 name=None disp=- data='0123'\n",
        "subject='6 empty' to='r' from='s' date=True\n"
        "  part text/plain - name=None disp=- data=''\n",
    };
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        /* Each summary is searched for on its own, so the order in which the messages are listed
           does not matter. The counters are raised by hand in order to print the whole mailbox on
           a miss. */
        if (!strstr(g_text, expected[i])) {
            ++g_checks_failed;
            fprintf(stderr, "mailbox lacks:\n%s\nmailbox:\n%s\n", expected[i], g_text);
        } else {
            ++g_checks_passed;
        }
    }
    CHECK(!strstr(g_text, "5 missing"));
}

/* ---- UDP ---------------------------------------------------------------------- */

static void test_udp(void) {
    int port;
    int receiver = loopback_socket(SOCK_DGRAM, &port);

    CHECK(UDPOpen("127.0.0.1", 0) == NULL);
    CHECK(UDPOpen("127.0.0.1", -5) == NULL);
    CHECK(UDPOpen("10.254.254.254", free_port()) == NULL); /* no local interface has it */
    WLUdpHandle* u = UDPOpen("127.0.0.1", free_port());
    CHECK(u != NULL);
    CHECK(UDPMaxMsgSize(u) == 512);
    CHECK(UDPLastError(u) == 0);
    char buffer[64];
    struct {
        const char* host;
        const char* text;
    } sends[] = {{"127.0.0.1", "by address"}, {"localhost", "by name"}};
    for (size_t i = 0; i < 2; ++i) {
        CHECK(UDPSendMsg(sends[i].text, (int32_t)strlen(sends[i].text), sends[i].host, port, 3, u));
        struct pollfd p = {receiver, POLLIN, 0};
        CHECK(poll(&p, 1, 2000) == 1);
        ssize_t n = recv(receiver, buffer, sizeof buffer - 1, 0);
        /* A failed receive gives -1 and is turned into an empty string, so the comparison fails
           and the index stays in range. */
        buffer[n > 0 ? n : 0] = '\0';
        CHECK_STR(buffer, sends[i].text);
    }
    CHECK(!UDPSendMsg("x", 1, "no-such-host.invalid", port, 0, u));
    UDPClose(u);
    /* A closed handle is still accepted by the calls: its size drops from 512 to 0 and sending
       fails. A NULL handle answers -1 instead. */
    CHECK(UDPMaxMsgSize(u) == 0);
    CHECK(!UDPSendMsg("x", 1, "127.0.0.1", port, 0, u));
    UDPClose(u); /* a second close does nothing */
    CHECK(!UDPSendMsg("x", 1, "127.0.0.1", port, 0, NULL));
    UDPClose(NULL);
    CHECK(UDPMaxMsgSize(NULL) == -1);
    CHECK(UDPLastError(NULL) == -1);
    close(receiver);
}

/* Makes the certificates, checks the calls before and after InitWirelane, starts the servers, runs
   the tests one after another and takes everything down again. The exit status is 1 when a check
   failed, which is how the test runner learns of it. */
int main(void) {
    snprintf(g_dir, sizeof g_dir, "/tmp/wl-client-XXXXXX");
    if (!mkdtemp(g_dir) || !make_certificate(g_dir)) {
        fprintf(stderr, "cannot make the test certificates (openssl missing?)\n");
        return 1;
    }
    char ca[128], pem[128], self[128];
    snprintf(ca, sizeof ca, "%s/ca.pem", g_dir);
    snprintf(pem, sizeof pem, "%s/server.pem", g_dir);
    snprintf(self, sizeof self, "%s/self.pem", g_dir);
    setenv("SSL_CERT_FILE", ca, 1); /* read by InitWirelane */

    /* Before InitWirelane the constructors of all three families must return NULL, even for valid
       arguments. */
    CHECK(NewClientNetworkInterface("127.0.0.1", 80, 0, 0) == NULL);
    CHECK(NewSmtpInterface("127.0.0.1", 25, "h") == NULL);
    CHECK(UDPOpen("127.0.0.1", 9) == NULL);
    CHECK(InitWirelane());

    int http_port = free_port(), tls_port = free_port(), untrusted_port = free_port();
    int other_address_port = free_port();
    /* The TLS port comes before the plain one, and this server opens both. The two servers below
       pass 0 for the plain port, as they are there for their certificates alone. */
    WLServerHandle* s = NewServerNetworkInterface("127.0.0.1", tls_port, http_port, 0, pem, on_request, NULL);
    /* The same certificate on an address it does not name. */
    WLServerHandle* other =
        NewServerNetworkInterface("127.0.0.2", other_address_port, 0, 0, pem, on_request, NULL);
    WLServerHandle* untrusted =
        NewServerNetworkInterface("127.0.0.1", untrusted_port, 0, 0, self, on_request, NULL);
    CHECK(SNIGetLastServerNetError(s) == 0 && SNIGetLastServerNetError(untrusted) == 0 &&
          SNIGetLastServerNetError(other) == 0);

    silent_open_t silent_open;
    memset(&silent_open, 0, sizeof silent_open);
    /* Started first because it takes about 10 seconds; it runs alongside the other tests instead
       of adding to their time. */
    pthread_create(&silent_open.thread, NULL, silent_open_run, &silent_open);
    test_client_nulls();
    test_client_request_bytes();
    test_client_requests(http_port);
    test_client_tls(tls_port, other_address_port, untrusted_port);
    test_client_scripted();
    test_client_chunked_forms();
    test_smtp_scripted();
    test_smtp_real_server();
    test_udp();

    /* Joined before CloseWirelane, since the thread uses a client of the library until it ends.
       The servers are shut down before that call as well. */
    silent_open_check(&silent_open);
    SNIShutdown(untrusted);
    SNIShutdown(other);
    SNIShutdown(s);
    CloseWirelane();
    char command[128];
    snprintf(command, sizeof command, "rm -rf %s", g_dir);
    (void)!system(command);
    printf("%d passed, %d failed\n", g_checks_passed, g_checks_failed);
    return g_checks_failed == 0 ? 0 : 1;
}
