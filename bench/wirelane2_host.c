/* The benchmark's host program: a libwirelane2.so server that answers every
 * request with one small fixed body, over keep-alive unless the request asks
 * to close, until stdin closes.
 *   wirelane2_host HTTP_PORT TLS_PORT PEM_FILE */
#include "wirelane2.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char kBody[] = "<RECORD><Status>0</Status></RECORD>";

static void on_request(WLServerHandle* server, uint64_t id) {
    /* A request that asks to close gets an answer that says so, as nginx's does. */
    char connection[16] = "";
    int keep_alive = !(SNIGetHeaderValue("Connection: ", connection, sizeof connection, id, server) > 0 &&
                       strcmp(connection, "close") == 0);
    SNISendMultiBufResponse(kBody, sizeof kBody - 1, sizeof kBody - 1, "text/xml", NULL, 0, keep_alive, 0, id,
                            server);
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "body") == 0) {
        printf("%s\n", kBody);
        return 0;
    }
    if (argc != 4) {
        fprintf(stderr, "usage: wirelane2_host HTTP_PORT TLS_PORT PEM_FILE | wirelane2_host body\n");
        return 2;
    }
    if (!InitWirelane()) return 1;
    WLServerHandle* server =
        NewServerNetworkInterface("127.0.0.1", atoi(argv[2]), atoi(argv[1]), 0, argv[3], on_request, NULL);
    if (!server || SNIGetLastServerNetError(server) != 0) {
        fprintf(stderr, "wirelane2_host: server error %d\n", server ? SNIGetLastServerNetError(server) : -1);
        return 1;
    }
    printf("READY\n");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    SNIShutdown(server);
    CloseWirelane();
    return 0;
}
