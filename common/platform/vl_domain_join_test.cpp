/*
 * Tests the domain join reader against real files in a temporary folder that is made and removed
 * for each test. The Write helper creates each file with a chosen mode, and the tests check the
 * parsed fields, the result codes for refused files, the owner and mode rule for root, and the
 * choice of path from the environment.
 */
#include "common/platform/vl_domain_join.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

using vl::platform::ReadDomainJoinFile;
using vl::platform::VLDomainJoin;

class DomainJoinFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char szDir[] = "/tmp/qv-join-XXXXXX";
        ASSERT_NE(::mkdtemp(szDir), nullptr);
        m_sDir = szDir;
    }
    void TearDown() override { std::filesystem::remove_all(m_sDir); }

    // The running number gives every call a new file. The mode is set explicitly, since the umask
    // shapes the mode of a newly created file and a root process accepts only files closed to
    // group and others.
    std::string Write(const std::string& sText, mode_t nMode = 0600) {
        const std::string sPath = m_sDir + "/join-" + std::to_string(m_nFiles++) + ".conf";
        std::ofstream(sPath, std::ios::binary) << sText;
        ::chmod(sPath.c_str(), nMode);
        return sPath;
    }

    std::string m_sDir;
    int m_nFiles = 0;
};

// Besides all the known keys this holds a comment ending in CRLF, a space after the host comma, a
// password with "=", "#" and a trailing space, and an unknown key that must not cause an error.
constexpr char kComplete[] =
    "# written by hand\r\n"
    "domain_dns=example.com\n"
    "domain_netbios=EXAMPLE\n"
    "site=Default-First-Site-Name\n"
    "dc_hosts=dc1.example.com, dc2.example.com\n"
    "ldaps_port=1636\n"
    "computer_account=HOST$\n"
    "computer_password=p=ss # word \n"
    "computer_dn=CN=HOST,CN=Computers,DC=example,DC=com\n"
    "ca_file=/etc/ca.pem\n"
    "unknown_key=ignored\n";

TEST_F(DomainJoinFile, ReadsEveryKeyVerbatim) {
    VLDomainJoin x;
    std::string sError;
    ASSERT_EQ(ReadDomainJoinFile(Write(kComplete), x, sError), 0) << sError;
    EXPECT_EQ(x.sDomainDNS, "example.com");
    EXPECT_EQ(x.sDomainNetBIOS, "EXAMPLE");
    EXPECT_EQ(x.sSite, "Default-First-Site-Name");
    EXPECT_EQ(x.xDCHosts, (std::vector<std::string>{"dc1.example.com", "dc2.example.com"}));
    EXPECT_EQ(x.nLDAPSPort, 1636);
    EXPECT_EQ(x.sComputerAccount, "HOST$");
    EXPECT_EQ(x.sComputerPassword, "p=ss # word ");  // no trimming, "=" and "#" kept
    EXPECT_EQ(x.sComputerDN, "CN=HOST,CN=Computers,DC=example,DC=com");
    EXPECT_EQ(x.sCAFile, "/etc/ca.pem");
}

TEST_F(DomainJoinFile, RefusesBrokenFiles) {
    const std::string sBase = kComplete;
    struct Case {
        const char* what;
        std::string sText;
    } cases[] = {
        {"a line without =", sBase + "garbage\n"},
        {"a repeated key", sBase + "site=Other\n"},
        {"a port that is not a number", "ldaps_port=63x\n" + sBase.substr(sBase.find("computer_account"))},
        {"a missing password",
         "domain_dns=x\ndomain_netbios=X\ndc_hosts=a\ncomputer_account=H$\nca_file=/c\n"},
        {"an empty host list",
         "domain_dns=x\ndomain_netbios=X\ndc_hosts= , \ncomputer_account=H$\n"
         "computer_password=p\nca_file=/c\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VLDomainJoin x;
        std::string sError;
        EXPECT_EQ(ReadDomainJoinFile(Write(c.sText), x, sError), vl::VLR_CONFIG_INVALID);
        EXPECT_FALSE(sError.empty());
        // A refused file must not leave a password in the record.
        EXPECT_TRUE(x.sComputerPassword.empty());
    }
    VLDomainJoin x;
    std::string sError;
    EXPECT_EQ(ReadDomainJoinFile(m_sDir + "/missing.conf", x, sError), vl::VLR_FILE_NOT_FOUND);
    // 70 KiB is above the 64 KiB limit, so the size decides before any line is parsed; as text it
    // would be one long comment.
    EXPECT_EQ(ReadDomainJoinFile(Write(std::string(70 * 1024, '#')), x, sError), vl::VLR_INVALID_BUFFER_SIZE);
}

TEST_F(DomainJoinFile, RootRefusesAFileOthersCanRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "the owner and mode check applies to root only";
    VLDomainJoin x;
    std::string sError;
    EXPECT_EQ(ReadDomainJoinFile(Write(kComplete, 0644), x, sError), vl::VLR_ACCESS_DENIED);
    EXPECT_EQ(ReadDomainJoinFile(Write(kComplete, 0660), x, sError), vl::VLR_ACCESS_DENIED);
    const std::string sPath = Write(kComplete, 0600);
    // The mode stays 0600 here, so only the foreign owner can cause the refusal.
    ASSERT_EQ(::chown(sPath.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ReadDomainJoinFile(sPath, x, sError), vl::VLR_ACCESS_DENIED);
    // Accepted because the check looks only at the group and other bits; the owner's write bit is
    // not required.
    EXPECT_EQ(ReadDomainJoinFile(Write(kComplete, 0400), x, sError), 0);
}

TEST_F(DomainJoinFile, PathComesFromTheEnvironment) {
    const char* pszOld = std::getenv(vl::platform::DOMAIN_JOIN_FILE_ENV);
    // Copied, because the pointer from getenv may become invalid once setenv changes the variable.
    const std::string sOld = pszOld ? pszOld : "";
    ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, "/x/join.conf", 1);
    EXPECT_EQ(vl::platform::GetDomainJoinFilePath(), "/x/join.conf");
    ::unsetenv(vl::platform::DOMAIN_JOIN_FILE_ENV);
    ::setenv("QV_ROOT", "/r/", 1);
    // The trailing slash of "/r/" must not show up as a double slash.
    EXPECT_EQ(vl::platform::GetDomainJoinFilePath(),
              "/r/var/opt/Velmora Corporation/Quorvane-AD/domain-join.conf");
    ::unsetenv("QV_ROOT");
    if (pszOld != nullptr) ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, sOld.c_str(), 1);
}

}  // namespace
