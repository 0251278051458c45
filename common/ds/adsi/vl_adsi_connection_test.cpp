#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/ds/adsi/vl_adsi.h"
#include "tests/support/silent_server.h"
#include "tests/support/wait_until.h"

#include <ldap.h>

namespace {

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
        qvtest::SilentServer xServer;
        ASSERT_EQ(xServer.Error(), "");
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
