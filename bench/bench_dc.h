// For the benchmarks against the test domain controller: its facts, the
// administrator's password in a file for the OpenLDAP tools, and a paged
// `ldapsearch` that counts what it reads (the peer the benchmarks measure
// beside the product).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "common/ds/adsi/vl_adsi.h"
#include "common/platform/vl_domain_join.h"

namespace qvbench {

using Facts = std::map<std::string, std::string>;

// The facts of the running test DC whose folder QV_TESTDC_DIR names; false
// when it is unset or the facts lack the join file or the administrator.
inline bool LoadTestDcFacts(Facts& xFacts) {
    const char* dir = std::getenv("QV_TESTDC_DIR");
    if (dir == nullptr) return false;
    std::ifstream in(std::string(dir) + "/facts.env");
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) xFacts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return !xFacts["JOIN_FILE"].empty() && !xFacts["ADMIN_UPN"].empty() && !xFacts["BASE_DN"].empty();
}

// The directory layer works with the test DC's domain join file and fresh
// settings.
inline void UseTestDcJoin(Facts& xFacts) {
    ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, xFacts["JOIN_FILE"].c_str(), 1);
    vl::platform::ReloadDomainJoin();
    vl::adsi::ResetSettings();
}

// A benchmark of nDefault users unless its argument names another count: the
// count, the facts loaded and the directory layer on the DC's join file; 0
// with the usage printed when there is no DC or no count.
inline int UserCountOnTestDc(int argc, char** argv, int nDefault, Facts& xFacts) {
    const int nUsers = argc > 1 ? std::atoi(argv[1]) : nDefault;
    if (!LoadTestDcFacts(xFacts) || nUsers <= 0) {
        std::fprintf(stderr,
                     "set QV_TESTDC_DIR to a running test DC's folder; the argument is the user count\n");
        return 0;
    }
    UseTestDcJoin(xFacts);
    return nUsers;
}

// The administrator's password for the OpenLDAP tools (-y), never on their
// command line: a 0600 temporary file, unlinked at once and held open, read
// by the tools as /dev/fd/N. A long run cannot lose it to a cleaner of /tmp
// (the burst's peer once found its file gone).
class PasswordFile {
public:
    explicit PasswordFile(const std::string& sPassword) {
        char szPath[] = "/tmp/qv_bench_pw_XXXXXX";
        m_fd = ::mkstemp(szPath);
        if (m_fd < 0) return;
        ::unlink(szPath);
        m_bOK = ::write(m_fd, sPassword.data(), sPassword.size()) == static_cast<ssize_t>(sPassword.size());
    }
    ~PasswordFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    PasswordFile(const PasswordFile&) = delete;
    PasswordFile& operator=(const PasswordFile&) = delete;
    bool OK() const { return m_bOK; }
    // Opened anew by each reader (its own offset); the descriptor is
    // inherited by the tools popen starts.
    std::string Path() const { return "/dev/fd/" + std::to_string(m_fd); }

private:
    int m_fd = -1;
    bool m_bOK = false;
};

// An OpenLDAP tool's command line, bound to the DC as the administrator.
inline std::string AdminTool(Facts& xFacts, const PasswordFile& xPassword, const char* pszTool) {
    return "LDAPCONF='" + xFacts["LDAP_CONF"] + "' " + pszTool + " -x -H '" + xFacts["LDAPS_URI"] + "' -D '" +
           xFacts["ADMIN_UPN"] + "' -y '" + xPassword.Path() + "'";
}

// The entries a subtree search with pages of 100 reads (the dn lines of its
// LDIF); -1 when it fails.
inline std::int64_t CountSearch(Facts& xFacts, const PasswordFile& xPassword, const std::string& sBase,
                                const std::string& sFilter, const std::string& sAttributes) {
    const std::string sCommand = AdminTool(xFacts, xPassword, "ldapsearch") + " -LLL -b '" + sBase +
                                 "' -s sub -E pr=100/noprompt '" + sFilter + "' " + sAttributes;
    FILE* p = ::popen(sCommand.c_str(), "r");
    if (p == nullptr) return -1;
    char line[4096];
    std::int64_t n = 0;
    while (std::fgets(line, sizeof line, p) != nullptr) {
        if (line[0] == 'd' && line[1] == 'n' && line[2] == ':') ++n;
    }
    return ::pclose(p) == 0 ? n : -1;
}

// The OU sOU with nUsers users "CN=<sPrefix>NNNNN", made by ldapadd when it
// holds another count (the old set goes first); false when that fails.
inline bool EnsureUsers(Facts& xFacts, const PasswordFile& xPassword, const std::string& sOU,
                        const std::string& sPrefix, int nUsers) {
    const std::int64_t nHave = CountSearch(xFacts, xPassword, sOU, "(objectClass=user)", "1.1");
    if (nHave == nUsers) return true;
    std::fprintf(stderr, "making %d users below %s...\n", nUsers, sOU.c_str());
    if (nHave > 0) {
        const std::string sDelete =
            AdminTool(xFacts, xPassword, "ldapdelete") + " -r '" + sOU + "' >/dev/null 2>&1";
        if (std::system(sDelete.c_str()) != 0) return false;
    }
    FILE* p = ::popen((AdminTool(xFacts, xPassword, "ldapadd") + " -c >/dev/null").c_str(), "w");
    if (p == nullptr) return false;
    // Missing, or gone with the old set.
    if (nHave != 0) std::fprintf(p, "dn: %s\nobjectClass: organizationalUnit\n\n", sOU.c_str());
    for (int i = 0; i < nUsers; ++i) {
        std::fprintf(p, "dn: CN=%s%05d,%s\nobjectClass: user\nsAMAccountName: %s%05d\n\n", sPrefix.c_str(), i,
                     sOU.c_str(), sPrefix.c_str(), i);
    }
    return ::pclose(p) == 0 && CountSearch(xFacts, xPassword, sOU, "(objectClass=user)", "1.1") == nUsers;
}

// The event-record files in the monitor's queue folder, their names in
// *pNames when given.
inline std::size_t RecordFiles(const std::filesystem::path& dir, std::vector<std::string>* pNames = nullptr) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string s = e.path().filename().string();
        if (s.rfind("event_record_", 0) != 0 || !s.ends_with(".dat")) continue;
        ++n;
        if (pNames != nullptr) pNames->push_back(std::move(s));
    }
    return n;
}

// Prepares and starts the monitor's pipeline (tests/support) over sDir with
// the administrator as proxy, DirSync and the processor every nPollMs, and
// waits out its first poll (1st Run: a cookie only); false with the reason
// printed. fnPrepared sees the prepared pipeline before its threads start
// (a filter set later would cost a partial rebuild); fnMonitorPoint sees the
// DirSync poll's points.
template <class Pipeline>
bool StartPipeline(Pipeline& x, Facts& xFacts, const std::string& sDir, std::uint32_t nPollMs,
                   const std::type_identity_t<std::function<void(Pipeline&)>>& fnPrepared = {},
                   std::function<void(const char*, std::uint64_t)> fnMonitorPoint = {}) {
    const std::string sServer =
        "CN=" + xFacts["DC_NETBIOS_NAME"] + ",OU=Domain Controllers," + xFacts["BASE_DN"];
    const bool bPrepared =
        x.Prepare(sDir, sServer, xFacts["ADMIN_UPN"], xFacts["ADMIN_PASSWORD"], nPollMs, nPollMs);
    if (bPrepared && fnPrepared) fnPrepared(x);
    if (!bPrepared || !x.Start(std::move(fnMonitorPoint))) {
        std::fprintf(stderr, "pipeline: %s\n", x.Error().c_str());
        return false;
    }
    ::usleep(3 * nPollMs * 1000);
    return true;
}

}  // namespace qvbench
