// A stand-in for the engine's side of the monitor protocol: an HTTPx server
// on 127.0.0.1 (clear or TLS) that checks the monitor's signature, answers
// POST "/QV/HB" and "/QV/EVENT" with scripted bodies and records every
// request body for assertions. Event replies can be delayed, and an event
// request can be recorded and then answered by closing the connection.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/net/vl_httpx_server.h"
#include "common/net/vl_net_startup.h"

namespace qvtest {

class TestEngine : public vl::VLHTTPxServer {
public:
    ~TestEngine() override { Shutdown(false); }

    // Listens on a loopback port the system chooses (Port() tells which);
    // false when no listener could be started.
    bool Start(bool bSecure, const std::string& sCertificatePem,
               const vl::VLXMLMessageSignature& xSignature) {
        vl::comm::StartNetworking();
        if (!SetIPAddress("127.0.0.1") || !AddSignature(xSignature) || !SetTimeout(20)) return false;
        if (bSecure ? !(SetSecurePort(vl::kHTTPxAnyPort) && SetCertificateFile(sCertificatePem))
                    : !SetClearPort(vl::kHTTPxAnyPort))
            return false;
        if (!Create()) return false;
        // The listener binds as it starts.
        Resume();
        m_usPort = GetListenerPort(0);
        return !IsStopped() && m_usPort != 0;
    }
    std::uint16_t Port() const { return m_usPort; }

    void SetHeartbeatReply(const std::string& sBody) {
        std::lock_guard<std::mutex> g(m_xLock);
        m_sHeartbeatReply = sBody;
    }
    void SetEventReply(const std::string& sBody) {
        std::lock_guard<std::mutex> g(m_xLock);
        m_sEventReply = sBody;
    }
    // Each event reply waits a random time in [nMinDelayMs, nMaxDelayMs]; one
    // in nCloseOneIn event requests (0: none) is recorded and then answered
    // by closing the connection, as an engine that fails mid-exchange.
    void SetEventFaults(int nMinDelayMs, int nMaxDelayMs, int nCloseOneIn) {
        std::lock_guard<std::mutex> g(m_xLock);
        m_nMinDelayMs = nMinDelayMs;
        m_nMaxDelayMs = nMaxDelayMs;
        m_nCloseOneIn = nCloseOneIn;
    }
    std::vector<std::string> HeartbeatRequests() {
        std::lock_guard<std::mutex> g(m_xLock);
        return m_xHeartbeats;
    }
    std::vector<std::string> EventRequests() {
        std::lock_guard<std::mutex> g(m_xLock);
        return m_xEvents;
    }
    // The number of connections the event requests came over (a new one
    // counted wherever the sender's port changed from the request before).
    std::size_t EventConnectionCount() {
        std::lock_guard<std::mutex> g(m_xLock);
        std::size_t n = 0;
        for (std::size_t i = 0; i < m_xEventPorts.size(); ++i)
            n += i == 0 || m_xEventPorts[i] != m_xEventPorts[i - 1] ? 1 : 0;
        return n;
    }

    vl::VLResult HandleRequest(vl::VLHTTPxRequestContext& c) override {
        std::string sReply;
        int nDelayMs = 0;
        bool bClose = false;
        {
            std::lock_guard<std::mutex> g(m_xLock);
            if (c.m_sPath == u"/QV/HB") {
                m_xHeartbeats.push_back(c.m_sBody);
                sReply = m_sHeartbeatReply;
            } else if (c.m_sPath == u"/QV/EVENT") {
                m_xEvents.push_back(c.m_sBody);
                m_xEventPorts.push_back(PeerPort(c));
                sReply = m_sEventReply;
                if (m_nMaxDelayMs > 0)
                    nDelayMs = m_nMinDelayMs +
                               static_cast<int>(m_xRandom() %
                                                static_cast<unsigned>(m_nMaxDelayMs - m_nMinDelayMs + 1));
                bClose = m_nCloseOneIn > 0 && m_xRandom() % static_cast<unsigned>(m_nCloseOneIn) == 0;
            } else {
                return SendHTTPError(c, 404, "not here", "text/plain");
            }
        }
        if (nDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(nDelayMs));
        if (bClose) {
            // No reply: the server sends nothing on a closed transport.
            c.m_pTransport->Close();
            return vl::VLR_NETWORK_ERROR;
        }
        return SendResponse(c, sReply, "text/xml");
    }
    int ServerExtension(int) override { return 0; }

private:
    static std::uint16_t PeerPort(vl::VLHTTPxRequestContext& c) {
        sockaddr_storage xAddress{};
        socklen_t nLength = sizeof(xAddress);
        if (c.m_pTransport == nullptr ||
            ::getpeername(c.m_pTransport->GetHandle(), reinterpret_cast<sockaddr*>(&xAddress), &nLength) != 0)
            return 0;
        return ntohs(xAddress.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&xAddress)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&xAddress)->sin_port);
    }

    std::mutex m_xLock;
    std::uint16_t m_usPort = 0;
    std::string m_sHeartbeatReply;
    std::string m_sEventReply;
    std::vector<std::string> m_xHeartbeats;
    std::vector<std::string> m_xEvents;
    std::vector<std::uint16_t> m_xEventPorts;
    std::mt19937 m_xRandom{static_cast<unsigned>(::getpid())};
    int m_nMinDelayMs = 0;
    int m_nMaxDelayMs = 0;
    int m_nCloseOneIn = 0;
};

}  // namespace qvtest
