// Access to the test domain controller (tools/testdc) from GoogleTest tests.
//
// A test that needs the directory derives its fixture from qvtest::TestDcTest:
// SetUp loads the facts the DC's start step wrote (facts.env in the instance
// folder) and skips the test with a clear message when no DC is available
// (fails it under CI=true).
// Register the test binary with `FIXTURES dc` so ctest starts the DC first.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qvtest {

// Reads a file of key=value lines (facts.env, the domain join file): '#'
// comments and empty lines are ignored, a CR before the line end is dropped,
// the key ends at the first '=' and the value is the rest of the line,
// verbatim. A line without '=' or a repeated key is an error.
inline bool ReadKeyValueFile(const std::string& path, std::map<std::string, std::string>& out,
                             std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    out.clear();
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            error = path + ":" + std::to_string(number) + ": not a key=value line";
            return false;
        }
        if (!out.emplace(line.substr(0, eq), line.substr(eq + 1)).second) {
            error = path + ":" + std::to_string(number) + ": repeated key " + line.substr(0, eq);
            return false;
        }
    }
    return true;
}

// What a test needs to reach the test DC (see tests/README.md for the keys).
struct TestDc {
    std::map<std::string, std::string> facts;

    std::string dir;             // TESTDC_DIR: the instance folder
    std::string realm;           // REALM, e.g. QVTEST.LAN
    std::string domain_dns;      // DOMAIN_DNS, e.g. qvtest.lan
    std::string netbios_domain;  // NETBIOS_DOMAIN, e.g. QVTEST
    std::string base_dn;         // BASE_DN: the domain's naming context
    std::string dc_host;         // DC_HOST: the name to connect to (in the certificate)
    std::string dc_dns_name;     // DC_DNS_NAME: the DC's dnsHostName
    int ldaps_port = 0;          // LDAPS_PORT
    std::string ldaps_uri;       // LDAPS_URI: ldaps://DC_HOST:LDAPS_PORT
    std::string ca_file;         // CA_FILE: the CA that signs the DC's certificate
    std::string admin_name;      // ADMIN_NAME (sAMAccountName)
    std::string admin_dn;        // ADMIN_DN
    std::string admin_upn;       // ADMIN_UPN
    std::string admin_password;  // ADMIN_PASSWORD: made per provisioning
    std::string join_file;       // JOIN_FILE: the host's domain join file

    const std::string& Fact(const std::string& key) const {
        static const std::string none;
        const auto it = facts.find(key);
        return it == facts.end() ? none : it->second;
    }
};

// The instance folders to look in: $QV_TESTDC_DIR when set; otherwise the
// folder ctest's fixture uses for this build, then tools/testdc's default.
inline std::vector<std::string> TestDcFolders() {
    if (const char* env = std::getenv("QV_TESTDC_DIR"); env != nullptr && *env != '\0') return {env};
    std::vector<std::string> folders;
#ifdef QV_TESTDC_BUILD_DIR
    folders.push_back(QV_TESTDC_BUILD_DIR);
#endif
    folders.push_back("/tmp/qv-testdc-" + std::to_string(::getuid()));
    return folders;
}

enum class TestDcLoad { kLoaded, kNotRunning, kBroken };

// Loads the facts of the first folder that has them. kNotRunning: no folder
// has a facts file (no DC started); kBroken: the file is there but unusable.
inline TestDcLoad LoadTestDc(TestDc& dc, std::string& message) {
    std::string path;
    for (const auto& folder : TestDcFolders()) {
        if (::access((folder + "/facts.env").c_str(), F_OK) == 0) {
            path = folder + "/facts.env";
            break;
        }
    }
    if (path.empty()) {
        std::string looked;
        for (const auto& folder : TestDcFolders()) looked += (looked.empty() ? "" : ", ") + folder;
        message = "no test domain controller is running (no facts.env in " + looked +
                  "). Run the tests through ctest, or start one with tools/testdc start "
                  "(QV_TESTDC_DIR selects its folder).";
        return TestDcLoad::kNotRunning;
    }
    if (!ReadKeyValueFile(path, dc.facts, message)) return TestDcLoad::kBroken;
    const std::pair<const char*, std::string*> keys[] = {
        {"TESTDC_DIR", &dc.dir},
        {"REALM", &dc.realm},
        {"DOMAIN_DNS", &dc.domain_dns},
        {"NETBIOS_DOMAIN", &dc.netbios_domain},
        {"BASE_DN", &dc.base_dn},
        {"DC_HOST", &dc.dc_host},
        {"DC_DNS_NAME", &dc.dc_dns_name},
        {"LDAPS_URI", &dc.ldaps_uri},
        {"CA_FILE", &dc.ca_file},
        {"ADMIN_NAME", &dc.admin_name},
        {"ADMIN_DN", &dc.admin_dn},
        {"ADMIN_UPN", &dc.admin_upn},
        {"ADMIN_PASSWORD", &dc.admin_password},
        {"JOIN_FILE", &dc.join_file},
    };
    for (const auto& [key, field] : keys) {
        *field = dc.Fact(key);
        if (field->empty()) {
            message = path + ": " + key + " is missing";
            return TestDcLoad::kBroken;
        }
    }
    dc.ldaps_port = std::atoi(dc.Fact("LDAPS_PORT").c_str());
    if (dc.ldaps_port <= 0 || dc.ldaps_port > 65535) {
        message = path + ": LDAPS_PORT is not a port number";
        return TestDcLoad::kBroken;
    }
    return TestDcLoad::kLoaded;
}

// Base fixture for tests against the test DC.
class TestDcTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string message;
        switch (LoadTestDc(dc_, message)) {
            case TestDcLoad::kLoaded:
                return;
            case TestDcLoad::kNotRunning:
                // Under CI every DC test has its DC (the fixture starts it):
                // one missing is a broken run, not a test to leave out.
                if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true")
                    FAIL() << message;
                GTEST_SKIP() << message;
            case TestDcLoad::kBroken:
                FAIL() << "test domain controller facts: " << message;
        }
    }
    const TestDc& Dc() const { return dc_; }

private:
    TestDc dc_;
};

}  // namespace qvtest
