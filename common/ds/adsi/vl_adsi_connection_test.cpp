#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/ds/adsi/vl_adsi.h"
#include "tests/support/wait_until.h"

#include <ldap.h>

namespace {

// A loopback listener that accepts connections and never says a word: a DC
// whose LDAP service hangs, or something else on its port.
class SilentServer {
public:
    SilentServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_fd, 8) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            return;
        }
        m_nPort = ntohs(a.sin_port);
        m_xAccept = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                if (m_bStop) {
                    ::close(fd);
                    return;
                }
                m_xHeld.push_back(fd);
            }
        });
    }
    ~SilentServer() { Close(); }
    int Port() const { return m_nPort; }
    // Closes what it holds: a client still waiting then sees the end.
    void Close() {
        if (m_fd < 0) return;
        m_bStop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_xAccept.joinable()) m_xAccept.join();
        ::close(m_fd);
        m_fd = -1;
        for (int fd : m_xHeld) ::close(fd);
    }

private:
    int m_fd = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_xAccept;
    std::vector<int> m_xHeld;
};

// A CA file for the TLS context: the handshake never gets far enough to use it.
std::string MakeCAFile() {
    std::string sDir = (std::filesystem::temp_directory_path() / "qvadsi-XXXXXX").string();
    if (::mkdtemp(sDir.data()) == nullptr) return "";
    const std::string sCmd = "cd '" + sDir +
                             "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                             "-keyout ca.key -out ca.crt -days 2 -subj '/CN=QV adsi test' >/dev/null 2>&1";
    return std::system(sCmd.c_str()) == 0 ? sDir + "/ca.crt" : "";
}

// A server that takes the connection and then says nothing must not hold the
// caller: the TLS handshake (LDAPS, or after StartTLS) is bounded by the
// network time-out, as the connect is, and the failure is one another DC may
// mend. The bound shown is 1 s against a wait of a minute.
TEST(AdsiConnection, ASilentServerEndsTheOpenAtTheNetworkTimeOut) {
    const std::string sCA = MakeCAFile();
    ASSERT_FALSE(sCA.empty());
    for (const bool bStartTLS : {false, true}) {
        SCOPED_TRACE(bStartTLS ? "StartTLS" : "LDAPS");
        SilentServer xServer;
        ASSERT_NE(xServer.Port(), 0);
        vl::adsi::Settings xSettings;
        xSettings.sCAFile = sCA;
        xSettings.bStartTLS = bStartTLS;
        xSettings.nNetworkTimeoutSeconds = 1;
        xSettings.nOperationTimeoutSeconds = 1;
        vl::adsi::Endpoint xEndpoint{"127.0.0.1", xServer.Port(), false};
        vl::adsi::Credential xCredential{"CN=nobody,DC=qvtest,DC=lan", "secret"};
        std::atomic<bool> bDone{false};
        int rc = LDAP_SUCCESS;
        std::thread xOpen([&] {
            std::unique_ptr<vl::adsi::Connection> p;
            rc = vl::adsi::Connection::Open(xEndpoint, xSettings, xCredential, p);
            bDone = true;
        });
        const bool bEnded = qvtest::WaitUntil([&] { return bDone.load(); });
        xServer.Close();  // frees a hung open, so the test itself ends
        xOpen.join();
        EXPECT_TRUE(bEnded) << "the open waited on the silent server for over a minute";
        EXPECT_TRUE(vl::adsi::IsConnectFailure(rc)) << rc;
    }
    std::filesystem::remove_all(std::filesystem::path(sCA).parent_path());
}

}  // namespace
