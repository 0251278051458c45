// The HTTPx server under load, for bench/httpx_bench.sh and
// bench/httpx_crowd_bench.py: answers a signed "text/xml" POST with a small
// "<RESULT>" reply, and "/QV/session" with the cookie "S=bench" as a request
// with a valid session.
//
//   httpx_server serve CLEAR_PORT SECURE_PORT CERT_PEM [KEEPALIVE_LINGER_MS]  (runs until stdin closes)
//   httpx_server sign BODY                               (prints the body's signature)
//   httpx_server reply                                   (prints the reply body)
#include <cstdio>
#include <iostream>
#include <string>

#include "common/net/vl_httpx_server.h"
#include "common/net/vl_net_startup.h"

namespace {

vl::VLXMLMessageSignature BenchSigner() {
    vl::VLXMLMessageSignature s;
    s.Set(u"BenchMonitorID", u"Ab", u"CdEfGh");
    return s;
}

const std::string kReplyXml = "<ACK>1</ACK>";

std::string ReplyBody() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" "
           "standalone=\"yes\"?><RESULT><VERSION>2</VERSION><STATUS>0</STATUS>" +
           kReplyXml + "</RESULT>";
}

class BenchServer : public vl::VLHTTPxServer {
public:
    ~BenchServer() override { Shutdown(false); }
    vl::VLResult HandleRequest(vl::VLHTTPxRequestContext& c) override {
        // The bench's stand-in for a logged-on administrator's session.
        std::string cookie;
        if (c.m_sPath == u"/QV/session" && c.m_xRequest.GetHeader("Cookie", cookie) && cookie == "S=bench") {
            MarkProven(c, cookie);
            return SendResponse(c, "ok", "text/plain");
        }
        if (!c.m_bIsXMLMessage) return SendHTTPError(c, 404);
        return SendXMLResult(c, 0, kReplyXml);
    }
    int ServerExtension(int) override { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sign" && argc == 3) {
        std::string sig;
        if (!BenchSigner().GenerateSignature(argv[2], sig)) return 1;
        std::cout << sig << "\n";
        return 0;
    }
    if (mode == "reply") {
        std::cout << ReplyBody();
        return 0;
    }
    if (mode != "serve" || argc < 5 || argc > 6) {
        std::fprintf(stderr,
                     "usage: httpx_server serve CLEAR_PORT SECURE_PORT CERT_PEM [KEEPALIVE_LINGER_MS]"
                     " | sign BODY | reply\n");
        return 2;
    }
    vl::comm::StartNetworking();
    BenchServer server;
    if (!server.SetIPAddress("127.0.0.1") || !server.SetClearPort(std::stoul(argv[2])) ||
        !server.SetSecurePort(std::stoul(argv[3])) || !server.SetCertificateFile(argv[4]) ||
        !server.AddSignature(BenchSigner()) ||
        (argc == 6 && !server.SetKeepAliveLinger(std::stoi(argv[5]))) || !server.Create()) {
        std::fprintf(stderr, "httpx_server: configuration failed\n");
        return 1;
    }
    server.Resume();
    if (server.IsStopped()) {
        std::fprintf(stderr, "httpx_server: listeners did not start\n");
        return 1;
    }
    std::cout << "READY" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.Shutdown(false);
    return 0;
}
