// Group synchronization against the test domain controller: one policy whose
// filter selects the 10,000 users of one OU (made once with ldapadd and kept),
// timed over SynchronizeGroup in two shapes: "fill" (an empty group, 10,000
// adds in ten batches; the group is emptied between iterations outside the
// timing) and "steady" (nothing to change). The floor does the same work with
// the OpenLDAP tools in the same run: ldapsearch of the users (same base,
// scope, composed filter, pages of 100, DNs only), of the group's member
// values and primaryGroupToken and of the accounts with that primaryGroupID,
// the set difference here, and for "fill" one ldapmodify connection sending
// the same ten add requests of 1000 members. Prints both times per shape and
// the ratio (goal: within 1.25x of the floor).
//
//   QV_TESTDC_DIR=/path/to/testdc policy_sync_bench
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_schema.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "common/platform/vl_domain_join.h"
#include "engine/core/db/qv_schema_cache.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/policy/qv_policy_sync.h"
#include "tests/support/qv_event_processing_placeholder.h"

namespace {

namespace policy = vl::qv::policy;
using vl::VLResult;
using vl::VLStringWCHAR;

// QV_BENCH_USERS makes a smaller OU of its own (a quick look).
int UsersWanted() {
    // A value of 0, a negative number or text that atoi cannot read falls back to 10000, so kUsers
    // is at least 1.
    const char* v = std::getenv("QV_BENCH_USERS");
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 10000;
}
// The count becomes part of the OU's name and of the account names, so runs of different sizes
// keep separate users. Floor also checks its additions against it.
const int kUsers = UsersWanted();
constexpr int kIterations = 3;

// Filled once by LoadFacts. F looks up with operator[], so an absent key yields an empty string,
// not an error, and the returned reference stays valid while further keys are inserted.
std::map<std::string, std::string> g_facts;
const std::string& F(const char* k) {
    return g_facts[k];
}

bool LoadFacts() {
    const char* dir = std::getenv("QV_TESTDC_DIR");
    if (dir == nullptr) return false;
    std::ifstream in(std::string(dir) + "/facts.env");
    for (std::string line; std::getline(in, line);) {
        // The split is at the first equals sign only, since values may hold more:
        // BASE_DN=DC=a,DC=b gives the key BASE_DN and the value DC=a,DC=b.
        const auto eq = line.find('=');
        if (!line.empty() && line[0] != '#' && eq != std::string::npos)
            g_facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return !F("BASE_DN").empty() && !F("ADMIN_UPN").empty();
}

// One policy over the OU and the group it manages.
class BenchSource : public policy::PolicySyncSource {
public:
    // The source keeps the policy's first reference for its whole life and gives it back in the
    // destructor. Ref adds one more for each SyncPolicyRef it hands out.
    BenchSource() : m_pPolicy(new policy::PolicyData()) {}
    ~BenchSource() override { m_pPolicy->Release(vl::VL_REFCOUNT_TYPE_1); }

    VLResult GetPolicy(vl::qv::PolicyID, policy::SyncPolicyRef& xOut) override {
        xOut = Ref();
        return 0;
    }
    VLResult GetExplicitIncludePolicies(const VLStringWCHAR&, policy::SyncPolicyList&) override {
        return 535;
    }
    VLResult GetAssociatedPolicies(const VLStringWCHAR& sFDN, policy::SyncPolicyList& xOut) override {
        xOut.clear();
        // The policy is found only under a DN held in m_xGroup. That is why main fills the set and
        // names the group to SynchronizeGroup from the same b.sGroup string.
        if (m_xGroup.count(sFDN) == 0) return 535;
        xOut.push_back(Ref());
        return 0;
    }
    VLResult GetQueryTargetPolicies(const VLStringWCHAR&, policy::SyncPolicyList&) override { return 535; }
    VLResult GetQueryTargetFDNs(policy::PolicyData&, policy::FDNSet& x) override {
        x = m_xTargets;
        return 0;
    }
    VLResult GetIncludedGUIDs(policy::PolicyData&, policy::GUIDSet& x) override {
        // Explicit includes and excludes are both left empty, so that the query over the target OU
        // alone decides who belongs in the group, which is also all that the floor computes.
        x.clear();
        return 0;
    }
    VLResult GetExcludedGUIDs(policy::PolicyData&, policy::GUIDSet& x) override {
        x.clear();
        return 0;
    }
    VLResult GetAssociatedFDNs(policy::PolicyData&, policy::FDNSet& x) override {
        x = m_xGroup;
        return 0;
    }

    policy::PolicyData* m_pPolicy;
    policy::FDNSet m_xTargets, m_xGroup;

private:
    policy::SyncPolicyRef Ref() {
        m_pPolicy->AddRef(vl::VL_REFCOUNT_TYPE_1);
        return policy::SyncPolicyRef(m_pPolicy);
    }
};

// The global state main installs with SetGlobalState. It is installed as a bare pointer to a local
// of main, so main takes it out again before the object ends.
class BenchGlobals : public vl::qv::engine::QVGlobalState {
public:
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    vl::qv::SchemaAttributeCache* GetSchemaAttributeCache() override { return &m_xSchema; }
    vl::qv::engine::EventProcessing* GetEventProcessing() override { return &m_xEvents; }
    policy::PolicySyncSource* GetPolicySyncSource() override { return &m_xSource; }

    vl::qv::engine::QVConfig m_xConfig;
    vl::qv::SchemaAttributeCache m_xSchema;
    vl::qv::engine::EventProcessingPlaceholder m_xEvents;
    BenchSource m_xSource;
};

struct Bench {
    vl::adsi::Settings xSettings;
    vl::adsi::Credential xAdmin;
    std::string sOU, sGroup, sDir, sFilter;

    int AsAdmin(const std::function<int(vl::adsi::Connection&)>& fn) {
        return vl::adsi::ConnectionPool::Instance().Run(
            vl::adsi::Endpoint{F("DC_HOST"), std::atoi(F("LDAPS_PORT").c_str()), false}, xSettings, xAdmin,
            fn);
    }
    // Start of a shell command line for one OpenLDAP tool. The values stand in single quotes so
    // that each reaches the tool as one argument, which requires that they hold no single quote
    // themselves. The file pw must exist in sDir before the first command runs.
    std::string Tool(const char* pszTool) const {
        return "LDAPCONF='" + F("LDAP_CONF") + "' " + pszTool + " -x -H '" + F("LDAPS_URI") + "' -D '" +
               F("ADMIN_UPN") + "' -y '" + sDir + "/pw'";
    }
    // The values of the lines "<attribute>: ..." that ldapsearch prints.
    bool Search(const std::string& sArgs, const std::string& sAttribute,
                std::vector<std::string>& xOut) const {
        xOut.clear();
        FILE* p =
            ::popen((Tool("ldapsearch") + " -LLL -o ldif-wrap=no " + sArgs + " 2>/dev/null").c_str(), "r");
        if (p == nullptr) return false;
        // Matching needs each value whole on one line, hence ldif-wrap=no in the command. With the
        // attribute dn, the line "dn: CN=a,DC=b" yields "CN=a,DC=b"; lines of other attributes and
        // the blank lines between entries are passed over.
        const std::string sPrefix = sAttribute + ": ";
        std::string sLine;
        for (int c; (c = std::fgetc(p)) != EOF;) {
            if (c != '\n') {
                sLine.push_back(static_cast<char>(c));
                continue;
            }
            if (sLine.rfind(sPrefix, 0) == 0) xOut.push_back(sLine.substr(sPrefix.size()));
            sLine.clear();
        }
        // The tool's exit status counts too: a search that fails after printing some entries
        // returns false, although xOut then holds the values read so far.
        return ::pclose(p) == 0;
    }
    // A failed search, as when the OU does not exist yet, gives -1, which can never equal kUsers.
    // Asking for 1.1 returns no attributes, so each entry costs little more than its dn line.
    int CountUsers() const {
        std::vector<std::string> x;
        if (!Search("-b '" + sOU + "' -s one -E pr=1000/noprompt '(objectClass=user)' 1.1", "dn", x))
            return -1;
        return static_cast<int>(x.size());
    }
    // Removes every member value (an empty group has none to remove).
    bool EmptyGroup() {
        AsAdmin([&](vl::adsi::Connection& c) {
            return c.Modify(sGroup, {{vl::adsi::ModOp::Delete, "member", {}}});
        });
        // The answer to the Modify is not looked at. The group counts as empty only if this search
        // succeeds and brings back no member value.
        std::vector<std::string> x;
        return Search("-b '" + sGroup + "' -s base '(objectClass=*)' member", "member", x) && x.empty();
    }

    // The floor: what the synchronization reads and writes, by the tools.
    bool Floor(bool bWrite, double& dSeconds) const {
        // The clock covers starting the tools, the four searches, the set difference and, when
        // writing, the LDIF file and ldapmodify.
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> xUsers, xMembers, xToken, xPrimary;
        // Search collects one attribute per call, so the group is read once for its members and
        // once for its token. The last search needs that token: accounts whose primary group this
        // is are not listed in the member attribute.
        if (!Search("-b '" + sOU + "' -s sub -E pr=100/noprompt '" + sFilter + "' 1.1", "dn", xUsers) ||
            !Search("-b '" + sGroup + "' -s base '(objectClass=*)' member primaryGroupToken", "member",
                    xMembers) ||
            !Search("-b '" + sGroup + "' -s base '(objectClass=*)' primaryGroupToken", "primaryGroupToken",
                    xToken) ||
            xToken.empty() ||
            !Search("-b '" + F("BASE_DN") + "' -s sub -E pr=100/noprompt '(primaryGroupID=" + xToken.front() +
                        ")' 1.1",
                    "dn", xPrimary)) {
            return false;
        }
        // set_difference needs both ranges sorted, which std::set provides. The DNs are compared
        // as plain strings, exactly as ldapsearch printed them.
        const std::set<std::string> xDesired(xUsers.begin(), xUsers.end());
        std::set<std::string> xCurrent(xMembers.begin(), xMembers.end());
        xCurrent.insert(xPrimary.begin(), xPrimary.end());
        std::vector<std::string> xAdd;
        std::set_difference(xDesired.begin(), xDesired.end(), xCurrent.begin(), xCurrent.end(),
                            std::back_inserter(xAdd));
        if (bWrite) {
            // The fill floor is comparable only if it adds every user, so a group that was not
            // empty beforehand ends the run here.
            if (xAdd.size() != static_cast<std::size_t>(kUsers)) return false;
            std::ofstream ldif(sDir + "/add.ldif");
            // One change record per 1000 members: 10000 users make ten modify requests, 2500 make
            // three, of 1000, 1000 and 500. The line with a single dash closes the modification
            // and the blank line ends the record.
            for (std::size_t i = 0; i < xAdd.size(); i += 1000) {
                ldif << "dn: " << sGroup << "\nchangetype: modify\nadd: member\n";
                for (std::size_t j = i; j < std::min(xAdd.size(), i + 1000); ++j)
                    ldif << "member: " << xAdd[j] << "\n";
                ldif << "-\n\n";
            }
            // Closed explicitly so that the buffered text is in the file before ldapmodify opens
            // it.
            ldif.close();
            if (std::system((Tool("ldapmodify") + " -f '" + sDir + "/add.ldif' >/dev/null").c_str()) != 0)
                return false;
        } else if (!xAdd.empty()) {
            // The steady floor expects nothing to add. A user still absent here means that the
            // synchronization before it did not fill the group.
            return false;
        }
        dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return true;
    }
};

// The users of the OU, made once with ldapadd (existing entries are kept):
// four ldapadd processes at once, each with a quarter of the users.
bool EnsureUsers(Bench& b) {
    if (b.CountUsers() == kUsers) return true;
    constexpr int kParts = 4;
    // The shell command has two stages. The OU is added first and alone, because the users need
    // their parent entry; then the four user files run in the background and wait holds the shell
    // until all have ended. With -c, ldapadd goes on past entries that already exist.
    std::string sCommand = "(" + b.Tool("ldapadd") + " -c -f '" + b.sDir + "/users-ou.ldif'";
    {
        std::ofstream ldif(b.sDir + "/users-ou.ldif");
        ldif << "dn: " << b.sOU << "\nobjectClass: organizationalUnit\n\n";
    }
    sCommand += ") >/dev/null 2>&1; (";
    for (int nPart = 0; nPart < kParts; ++nPart) {
        const std::string sFile = b.sDir + "/users" + std::to_string(nPart) + ".ldif";
        std::ofstream ldif(sFile);
        // The parts take every fourth index, so no name occurs in two files. With 10 users, part 0
        // gets 0, 4 and 8, and part 3 gets 3 and 7.
        for (int i = nPart; i < kUsers; i += kParts) {
            const std::string sName = "qvbs" + std::to_string(kUsers) + "-" + std::to_string(i);
            // The department value must stay the same as in main's query rule, or the policy's
            // filter selects none of these users.
            ldif << "dn: CN=" << sName << "," << b.sOU << "\nobjectClass: user\nsAMAccountName: " << sName
                 << "\nuserAccountControl: 544\ndepartment: Bench\n\n";
        }
        sCommand += b.Tool("ldapadd") + " -c -f '" + sFile + "' & ";
    }
    sCommand += "wait) >/dev/null 2>&1";
    std::fprintf(stderr, "making %d users below %s with ldapadd (once)...\n", kUsers, b.sOU.c_str());
    std::system(sCommand.c_str());
    for (int nPart = 0; nPart < kParts; ++nPart)
        std::remove((b.sDir + "/users" + std::to_string(nPart) + ".ldif").c_str());
    std::remove((b.sDir + "/users-ou.ldif").c_str());
    // The exit status of the command says little, as entries kept from an earlier run count as
    // errors to ldapadd. The new count decides.
    const int n = b.CountUsers();
    if (n != kUsers) std::fprintf(stderr, "%d users found\n", n);
    return n == kUsers;
}

}  // namespace

int main() {
    if (!LoadFacts()) {
        std::fprintf(stderr, "set QV_TESTDC_DIR to a running test DC's folder\n");
        return 77;
    }
    ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, F("JOIN_FILE").c_str(), 1);
    // The join file's variable has to be set before this reload, and the settings are reset before
    // GetSettings asks for them.
    vl::platform::ReloadDomainJoin();
    vl::adsi::ResetSettings();
    Bench b;
    if (vl::adsi::GetSettings(b.xSettings) != 0) return 1;
    b.xAdmin = vl::adsi::Credential(F("ADMIN_UPN"), F("ADMIN_PASSWORD"));
    b.sOU = "OU=qvbench-sync-" + std::to_string(kUsers) + "," + F("BASE_DN");
    b.sGroup = "CN=qvbench-sync-group," + b.sOU;
    char szDir[] = "/tmp/qv_sync_bench_XXXXXX";
    if (::mkdtemp(szDir) == nullptr) return 1;
    b.sDir = szDir;
    {
        // The tools read the password from a 0600 file, never from their command line.
        const int fd = ::open((b.sDir + "/pw").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        // Written without a newline at the end, because the tools' -y option takes the whole
        // content of the file as the password.
        if (fd < 0 || ::write(fd, F("ADMIN_PASSWORD").data(), F("ADMIN_PASSWORD").size()) < 0) return 1;
        ::close(fd);
    }
    int rc = 1;
    vl::ds::VLDSContext xContext;
    BenchGlobals xGlobals;
    // Runs once. Each break leaves rc at 1 and still reaches the clean-up below the loop.
    do {
        if (!EnsureUsers(b)) {
            std::fprintf(stderr, "the users could not be made\n");
            break;
        }
        // The result is ignored because the group remains from earlier runs. It lies inside the
        // OU, so this has to follow EnsureUsers.
        b.AsAdmin([&](vl::adsi::Connection& c) {
            return c.Add(b.sGroup, {{"objectClass", {"group"}},
                                    {"sAMAccountName", {"qvbench-sync-g" + std::to_string(kUsers)}}});
        });
        if (xContext.Logon(vl::UTF8ToWString(F("ADMIN_UPN")), vl::UTF8ToWString(F("ADMIN_PASSWORD")),
                           vl::ds::ds_logon_type_batch) != 0 ||
            xContext.Impersonate() != 0) {
            std::fprintf(stderr, "logon failed\n");
            break;
        }
        vl::ds::schema::VLDSSchemaAttribute xDepartment;
        if (xDepartment.LoadFromDS(xContext, u"department") != 0 ||
            !xGlobals.m_xSchema.PutUserAttribute(xDepartment)) {
            break;
        }
        policy::QueryRule xRule;
        xRule.m_sAttributeName = u"department";
        xRule.m_sValue = u"Bench";
        policy::QueryRuleList xRules;
        xRules.Add(xRule);
        policy::PolicyData& xPolicy = *xGlobals.m_xSource.m_pPolicy;
        xPolicy.SetQueryRules(xRules);
        xPolicy.SetContainerSearchFlags(policy::POLICY_SEARCH_SUBTREE);
        xGlobals.m_xSource.m_xTargets = {vl::UTF8ToWString(b.sOU)};
        xGlobals.m_xSource.m_xGroup = {vl::UTF8ToWString(b.sGroup)};
        // Installed before the filter is built and the group synchronized, with the policy, its
        // targets and the schema cache already filled.
        vl::qv::engine::SetGlobalState(&xGlobals);
        xGlobals.m_xEvents.StartProcessing();
        VLStringWCHAR sPolicyFilter;
        if (policy::BuildLdapFilter(xPolicy.GetQueryRules(), sPolicyFilter) != 0) break;
        // The floor's filter comes from the same BuildLdapFilter and the same rules as the policy,
        // so both sides select the same users.
        b.sFilter =
            "(&" + vl::WStringToUTF8(vl::ds::DS_FILTER_USERS) + vl::WStringToUTF8(sPolicyFilter) + ")";

        const VLStringWCHAR sGroup = vl::UTF8ToWString(b.sGroup);
        double dFill = 1e9, dFillFloor = 1e9, dSteady = 1e9, dSteadyFloor = 1e9;  // best of the iterations
        bool bOk = true;
        for (int i = 0; i < kIterations && bOk; ++i) {
            double d = 0;
            // The work is done while the second argument is evaluated; step itself only reports a
            // failure by name and records it in bOk, which ends the loop.
            auto step = [&](const char* pszWhat, bool bStep) {
                if (!bStep) std::fprintf(stderr, "failed: %s\n", pszWhat);
                bOk = bStep;
                return bStep;
            };
            // The order matters, as each measurement relies on the state the one before it left:
            // fill needs the empty group, steady and its floor need the full one, and the fill
            // floor needs it emptied again. The emptying stays outside the timings.
            if (!step("emptying the group", b.EmptyGroup())) break;
            auto t0 = std::chrono::steady_clock::now();
            if (!step("fill", policy::SynchronizeGroup(sGroup, xContext) == 0)) break;
            dFill =
                std::min(dFill, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            t0 = std::chrono::steady_clock::now();
            if (!step("steady", policy::SynchronizeGroup(sGroup, xContext) == 0)) break;
            dSteady = std::min(dSteady,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            if (!step("steady floor", b.Floor(false, d))) break;
            dSteadyFloor = std::min(dSteadyFloor, d);
            if (!step("emptying the group", b.EmptyGroup()) || !step("fill floor", b.Floor(true, d))) break;
            dFillFloor = std::min(dFillFloor, d);
        }
        if (!bOk) {
            std::fprintf(stderr, "a run failed\n");
            break;
        }
        std::printf("%d users, best of %d iterations\n", kUsers, kIterations);
        // The ratio is the best time of one side over the best of the other, which need not come
        // from the same iteration: 2.5 s against 2.0 s prints 1.25x and just meets the goal.
        std::printf(
            "fill    SynchronizeGroup %7.3f s   OpenLDAP tools %7.3f s   ratio %.2fx (goal <= 1.25x)\n",
            dFill, dFillFloor, dFill / dFillFloor);
        std::printf(
            "steady  SynchronizeGroup %7.3f s   OpenLDAP tools %7.3f s   ratio %.2fx (goal <= 1.25x)\n",
            dSteady, dSteadyFloor, dSteady / dSteadyFloor);
        rc = 0;
    } while (false);
    vl::qv::engine::SetGlobalState(nullptr);
    xContext.RevertToSelf();
    // Done after failed runs as well, so that the next run finds the users and an empty group. It
    // must come before the password file is removed, since its search reads that file.
    b.EmptyGroup();
    // rmdir removes only an empty folder, so the files go first. EnsureUsers has already removed
    // its own.
    for (const char* psz : {"/pw", "/add.ldif"}) std::remove((b.sDir + psz).c_str());
    ::rmdir(b.sDir.c_str());
    return rc;
}
