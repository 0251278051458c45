// Raw HTTP exchanges with a server on loopback for the tests of the engine's
// web server: a request written byte for byte, sent over clear or TLS (or
// from another loopback address), and the reply's status, content type and
// body. Each exchange asks the server to close the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/core/vl_xml_persistence.h"
#include "tests/support/vl_net_test_support.h"
#include "common/net/vl_httpx_server.h"
#include "common/net/vl_socket.h"
#include "common/net/vl_xml_signature.h"
#include "engine/core/qv_event_monitors.h"
#include "engine/core/qv_global_access.h"
#include "engine/program/qv_globals.h"
#include "tests/support/engine_setup.h"

namespace qvtest {

struct HttpReply {
    int nStatus = 0;  // 0: no reply
    std::string sContentType;
    std::string sBody;
    std::string sHead;  // status line and header lines, each ending in CR LF

    bool HasHeader(const std::string& sLine) const {
        return sHead.find("\r\n" + sLine + "\r\n") != std::string::npos;
    }
};

// The signer of the tests' monitors and engines.
inline vl::VLXMLMessageSignature TestMonitorSignature() {
    vl::VLXMLMessageSignature s;
    s.Set(u"TestMonitorID", u"Ab", u"CdEfGh");
    return s;
}

// One monitor of the registry file, authorized at 127.0.0.1 (as after its
// first heartbeat on the engine's machine), in the registry's own form.
struct RegistryMonitor {
    vl::VLStringWCHAR sGUID;
    vl::VLStringWCHAR sName;
    vl::VLStringWCHAR sMonitoredServer;
    vl::qv::event_monitor::EventComponentControl xControl = {};
};

// The text of a registry file ("eventmonitors.dat") as the registry writes
// it, holding these monitors.
inline std::string AuthorizedMonitorsRegistry(const std::vector<RegistryMonitor>& xMonitors) {
    std::string sMonitors;
    for (const RegistryMonitor& m : xMonitors) {
        vl::qv::engine::EventMonitor x;
        x.m_sGUID = m.sGUID;
        x.m_sServerName = m.sName;
        x.m_sHostName = u"127.0.0.1";
        x.m_sMonitoredServer = m.sMonitoredServer;
        x.m_bAuthorized = true;
        vl::qv::event_monitor::EventComponentControl xControl = m.xControl;
        x.SetComponentControl(xControl);
        vl::VLStringWCHAR s;
        x.SaveToXMLCompact(s);
        sMonitors += vl::WStringToUTF8(s);
    }
    return "<EventMonitorManager><EventMonitors>" + sMonitors + "</EventMonitors></EventMonitorManager>";
}

// The same with one monitor.
inline std::string AuthorizedMonitorRegistry(const vl::VLStringWCHAR& sGUID, const vl::VLStringWCHAR& sName,
                                             const vl::VLStringWCHAR& sMonitoredServer,
                                             vl::qv::event_monitor::EventComponentControl xControl = {}) {
    return AuthorizedMonitorsRegistry({{sGUID, sName, sMonitoredServer, xControl}});
}

// A fresh engine root below the temporary folder ("<prefix>-XXXXXX"),
// prepared for the globals as by PrepareEngineFolders, with the test PKI's
// server.pem as the engine's certificate. Returns "" or what failed.
inline std::string PrepareTestEngineRoot(const std::string& sPrefix, vl::qv::engine::QVGlobals& xGlobals,
                                         std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / (sPrefix + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) return "cannot make " + tmpl;
    root = tmpl;
    const std::string sFailed =
        PrepareEngineFolders(FoldersBelow(root.string()), QV_SOURCE_DIR "/engine/core/sql", xGlobals);
    if (!sFailed.empty()) return sFailed;
    std::error_code ec;
    fs::copy_file(vl::comm::test::TestPki::Get().serverPem, root / "config/server.pem", ec);
    return ec ? "cannot copy server.pem" : "";
}

// The engine of a web server test binary (a global test environment's):
// globals of type Globals (one reference held) over a fresh engine root,
// installed as the global state, with both listeners on loopback ports the
// system chooses (Start reads them back). A test's own struct derives from it
// and holds the server: members of the derived struct go first, so the server
// stops before the globals and their root go.
template <class Globals>
struct TestEngineServer {
    std::filesystem::path root;
    Globals* pGlobals = nullptr;
    vl::qv::engine::QVGlobalState* pPreviousState = nullptr;
    std::uint16_t clearPort = 0, securePort = 0;

    // "" or what failed.
    std::string Prepare(const std::string& sRootPrefix) {
        vl::comm::StartNetworking();
        if (!vl::comm::test::TestPki::Get().ok) return "no test certificates";
        pGlobals = new Globals();
        pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
        const std::string sFailed = PrepareTestEngineRoot(sRootPrefix, *pGlobals, root);
        if (!sFailed.empty()) return sFailed;
        pPreviousState = vl::qv::engine::SetGlobalState(pGlobals);
        vl::qv::engine::QVConfig& c = pGlobals->GetConfig();
        c.m_sHostAddress = u"127.0.0.1";
        c.m_nHTTPPort = static_cast<std::int32_t>(vl::kHTTPxAnyPort);
        c.m_nHTTPSPort = static_cast<std::int32_t>(vl::kHTTPxAnyPort);
        return "";
    }
    // Creates and resumes the server initialized from the configuration, and
    // puts the ports it listens on in clearPort, securePort and the
    // configuration (the pages' redirects name the HTTPS port) before a test
    // sends anything. False when it does not serve.
    bool Start(vl::VLHTTPxServer& xServer) {
        if (!xServer.Create()) return false;
        // The listeners bind as they start; the clear one comes first.
        xServer.Resume();
        clearPort = xServer.GetListenerPort(0);
        securePort = xServer.GetListenerPort(1);
        {
            // Not held while the server's lock is taken: Initialize takes the
            // server's, then the configuration's.
            vl::qv::engine::QVConfig& c = pGlobals->GetConfig();
            vl::CMTALock lock(c);
            c.m_nHTTPPort = clearPort;
            c.m_nHTTPSPort = securePort;
        }
        return !xServer.IsStopped() && clearPort != 0 && securePort != 0;
    }
    ~TestEngineServer() {
        vl::qv::engine::SetGlobalState(pPreviousState);
        if (pGlobals != nullptr) pGlobals->Release(vl::VL_REFCOUNT_TYPE_1);
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
};

inline std::string HttpGet(const std::string& sPath) {
    return "GET " + sPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// sSignature is sent as the "VLSignature" header when not empty.
inline std::string HttpPost(const std::string& sPath, const std::string& sBody,
                            const std::string& sContentType, const std::string& sSignature = std::string()) {
    std::string s = "POST " + sPath +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + sContentType +
                    "\r\nContent-Length: " + std::to_string(sBody.size()) + "\r\n";
    if (!sSignature.empty()) s += "VLSignature: " + sSignature + "\r\n";
    return s + "\r\n" + sBody;
}

// An XML message signed with the signer.
inline std::string HttpPostXML(const std::string& sPath, const std::string& sBody,
                               const vl::VLXMLMessageSignature& xSigner = TestMonitorSignature()) {
    std::string sSignature;
    xSigner.GenerateSignature(sBody, sSignature);
    return HttpPost(sPath, sBody, "text/xml", sSignature);
}

// Status line, Content-Type and the body after the head.
inline HttpReply ParseHttpReply(const std::string& s) {
    HttpReply r;
    const std::size_t nHead = s.find("\r\n\r\n");
    if (s.compare(0, 9, "HTTP/1.1 ") != 0 || nHead == std::string::npos) return r;
    r.nStatus = std::atoi(s.c_str() + 9);
    r.sBody = s.substr(nHead + 4);
    const std::string sHead = s.substr(0, nHead);
    r.sHead = s.substr(0, nHead + 2);
    const std::size_t nType = sHead.find("\r\nContent-Type: ");
    if (nType != std::string::npos) {
        const std::size_t nStart = nType + 16;
        r.sContentType = sHead.substr(nStart, sHead.find("\r\n", nStart) - nStart);
    }
    return r;
}

// The whole reply (head and body) as it came; empty when nothing came.
inline std::string HttpExchangeRaw(const std::string& sHost, std::uint16_t nPort, bool bSecure,
                                   const std::string& sCAFile, const std::string& sRequest) {
    vl::comm::VLSocket xSocket(sHost, nPort, bSecure);
    xSocket.SetCAFile(sCAFile);
    xSocket.SetConnectTimeout(5);
    if (!xSocket.Connect() || !xSocket.Send(sRequest, static_cast<std::int32_t>(sRequest.size())))
        return std::string();
    std::string sAll;
    std::string sBuffer(65536, '\0');
    for (;;) {
        std::int32_t n = static_cast<std::int32_t>(sBuffer.size());
        if (!xSocket.Receive(sBuffer, n) || n <= 0) break;
        sAll.append(sBuffer.data(), static_cast<std::size_t>(n));
    }
    return sAll;
}

inline HttpReply HttpExchange(const std::string& sHost, std::uint16_t nPort, bool bSecure,
                              const std::string& sCAFile, const std::string& sRequest) {
    return ParseHttpReply(HttpExchangeRaw(sHost, nPort, bSecure, sCAFile, sRequest));
}

// A clear exchange from a loopback address of its own (127.0.0.0/8 is all
// local), so that the server sees another client address.
inline HttpReply HttpExchangeFrom(const char* pszFrom, std::uint16_t nPort, const std::string& sRequest) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, pszFrom, &sa.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string sAll;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(nPort);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
            ::send(fd, sRequest.data(), sRequest.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(sRequest.size())) {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
                if (n <= 0) break;
                sAll.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return ParseHttpReply(sAll);
}

}  // namespace qvtest
