// Synchronization against the test domain controller: the policy filter
// searched on real users, group synchronization in batches, user
// synchronization, the membership preview and partial reads.
//
// Users are a shared set (read only): OU=Pool with 1500 users and two sub-OUs
// of 500 each, 300 of the direct ones in department "Gone"; OU=Filter with a
// few users of known attributes. Groups, computers and users that a test
// changes live in the test's own OU. Policies are real policy records of a
// dbase.db; their relations come from a policy source of the test.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_expand.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_schema.h"
#include "common/runtime/vl_log_handle.h"
#include "common/runtime/vl_logger.h"
#include "engine/core/db/qv_databases.h"
#include "engine/core/db/qv_schema_cache.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/policy/qv_policy_sync.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/qv_event_processing_placeholder.h"
#include "tests/support/testdc_objects.h"

namespace {

namespace fs = std::filesystem;
namespace policy = vl::qv::policy;

using policy::FDNSet;
using policy::GUIDSet;
using policy::PolicyData;
using policy::QueryRule;
using policy::QueryRuleList;
using policy::SyncPolicyList;
using policy::SyncPolicyRef;
using qvtest::Unique;
using vl::VLResult;
using vl::VLStringWCHAR;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}
std::string N(const VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}

// Policies and their relations as the policy cache and the policy tables
// give them. Policies are records loaded from the test's dbase.db.
class TestPolicySource : public policy::PolicySyncSource {
public:
    struct Relations {
        FDNSet xTargets;
        GUIDSet xIncluded;
        GUIDSet xExcluded;
        FDNSet xAssociated;
    };

    ~TestPolicySource() override {
        for (auto& [n, p] : m_xPolicies) p->Release(vl::VL_REFCOUNT_TYPE_1);
    }
    PolicyData& Add(std::int64_t nID, Relations x) {
        auto* p = new PolicyData();
        EXPECT_EQ(p->LoadFromDatabase(nID), 0);
        EXPECT_EQ(p->GetID(), nID) << "no policies row " << nID;
        m_xPolicies[nID] = p;
        m_xRelations[nID] = std::move(x);
        return *p;
    }
    Relations& Of(std::int64_t nID) { return m_xRelations[nID]; }

    VLResult GetPolicy(vl::qv::PolicyID nID, SyncPolicyRef& xOut) override {
        const auto it = m_xPolicies.find(nID);
        if (it == m_xPolicies.end()) return 530;
        xOut = Ref(it->second);
        return 0;
    }
    VLResult GetExplicitIncludePolicies(const VLStringWCHAR& sFDN, SyncPolicyList& xOut) override {
        ++m_xAsked["explicit"];
        // The objects the test names by GUID have ds_objects rows; a user
        // without an inclusion has none.
        return Select(xOut,
                      [&](std::int64_t n) { return m_xRelations[n].xIncluded.count(GUIDOf(sFDN)) != 0; });
    }
    VLResult GetAssociatedPolicies(const VLStringWCHAR& sFDN, SyncPolicyList& xOut) override {
        ++m_xAsked["associated"];
        return Select(xOut, [&](std::int64_t n) { return m_xRelations[n].xAssociated.count(sFDN) != 0; });
    }
    VLResult GetQueryTargetPolicies(const VLStringWCHAR& sContainer, SyncPolicyList& xOut) override {
        ++m_xAsked["query targets"];
        xOut.clear();
        for (auto& [n, p] : m_xPolicies) {
            if (m_xRelations[n].xTargets.count(sContainer) != 0) xOut.push_back(Ref(p));
        }
        VLStringWCHAR s = Parent(sContainer);
        for (; !s.empty(); s = Parent(s)) {
            for (auto& [n, p] : m_xPolicies) {
                if (p->GetContainerSearchFlags() == 3 && m_xRelations[n].xTargets.count(s) != 0)
                    xOut.push_back(Ref(p));
            }
        }
        return xOut.empty() ? 535 : 0;
    }
    VLResult GetQueryTargetFDNs(PolicyData& x, FDNSet& xOut) override {
        ++m_xAsked["target FDNs"];
        return Copy(x, &Relations::xTargets, xOut);
    }
    VLResult GetIncludedGUIDs(PolicyData& x, GUIDSet& xOut) override {
        ++m_xAsked["included"];
        return Copy(x, &Relations::xIncluded, xOut);
    }
    VLResult GetExcludedGUIDs(PolicyData& x, GUIDSet& xOut) override {
        ++m_xAsked["excluded"];
        return Copy(x, &Relations::xExcluded, xOut);
    }
    VLResult GetAssociatedFDNs(PolicyData& x, FDNSet& xOut) override {
        ++m_xAsked["associated FDNs"];
        return Copy(x, &Relations::xAssociated, xOut);
    }

    std::function<VLStringWCHAR(const VLStringWCHAR&)> GUIDOf;
    std::function<VLStringWCHAR(const VLStringWCHAR&)> Parent;
    // Questions asked, by kind.
    std::map<std::string, int> m_xAsked;

private:
    static SyncPolicyRef Ref(PolicyData* p) {
        p->AddRef(vl::VL_REFCOUNT_TYPE_1);
        return SyncPolicyRef(p);
    }
    template <class F>
    VLResult Select(SyncPolicyList& xOut, F&& fn) {
        xOut.clear();
        for (auto& [n, p] : m_xPolicies) {
            if (fn(n)) xOut.push_back(Ref(p));
        }
        return xOut.empty() ? 535 : 0;
    }
    VLResult Copy(PolicyData& x, FDNSet Relations::*pSet, FDNSet& xOut) {
        xOut = m_xRelations[x.GetID()].*pSet;
        return 0;
    }

    std::map<std::int64_t, PolicyData*> m_xPolicies;
    std::map<std::int64_t, Relations> m_xRelations;
};

// The engine globals as synchronization reaches them.
class SyncGlobals : public vl::qv::engine::QVGlobalState {
public:
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    vl::qv::SchemaAttributeCache* GetSchemaAttributeCache() override { return m_pSchema; }
    vl::qv::engine::EventProcessing* GetEventProcessing() override { return &m_xEvents; }
    policy::PolicySyncSource* GetPolicySyncSource() override { return &m_xSource; }

    vl::qv::engine::QVConfig m_xConfig;
    vl::qv::SchemaAttributeCache m_xSchema;
    vl::qv::SchemaAttributeCache* m_pSchema = &m_xSchema;
    vl::qv::engine::EventProcessingPlaceholder m_xEvents;
    TestPolicySource m_xSource;
};

// The production directory, counting the batch writes, and able to cut one
// search short as a partial read (308 with half its rows).
class CountingDirectory : public policy::SyncDirectory {
public:
    VLResult FindUsers(vl::ds::VLDSContext& c, const VLStringWCHAR& sBase, std::int32_t eScope,
                       const VLStringWCHAR& sFilter, FDNSet& xOut) override {
        const VLResult r = SyncDirectory::FindUsers(c, sBase, eScope, sFilter, xOut);
        if (r == 0 && !m_sPhantom.empty()) xOut.insert(m_sPhantom);
        if (r != 0 || sBase != m_sPartialBase) return r;
        for (std::size_t n = (xOut.size() + 1) / 2; n > 0; --n) xOut.erase(xOut.begin());
        return 308;
    }
    VLResult AddMembers(vl::ds::VLDSContext& c, const VLStringWCHAR& sGroup, const FDNSet& x,
                        FailureMap& xFailures) override {
        m_xAdds.push_back(x.size());
        return SyncDirectory::AddMembers(c, sGroup, x, xFailures);
    }
    VLResult RemoveMembers(vl::ds::VLDSContext& c, const VLStringWCHAR& sGroup, const FDNSet& x,
                           FailureMap& xFailures) override {
        m_xRemoves.push_back(x.size());
        return SyncDirectory::RemoveMembers(c, sGroup, x, xFailures);
    }
    VLResult AddMember(vl::ds::VLDSContext& c, const VLStringWCHAR& sGroup, const VLStringWCHAR& s) override {
        ++m_nSingleWrites;
        return SyncDirectory::AddMember(c, sGroup, s);
    }
    VLResult RemoveMember(vl::ds::VLDSContext& c, const VLStringWCHAR& sGroup,
                          const VLStringWCHAR& s) override {
        ++m_nSingleWrites;
        return SyncDirectory::RemoveMember(c, sGroup, s);
    }
    void Reset() {
        m_xAdds.clear();
        m_xRemoves.clear();
        m_nSingleWrites = 0;
    }

    VLStringWCHAR m_sPartialBase;  // its search (any scope) answers 308
    VLStringWCHAR m_sPhantom;      // found by every search, though no such object exists
    std::vector<std::size_t> m_xAdds, m_xRemoves;
    int m_nSingleWrites = 0;
};

class PolicySync : public qvtest::DcAdminTest {
protected:
    static constexpr char kSet[] = "qvfx-sync";
    static constexpr int kPoolDirect = 1500;
    static constexpr int kPoolSub = 500;
    static constexpr int kGone = 300;

    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(qvtest::EnsureSharedObjects(Dc(), kSet, SharedObjects()), "");
        ASSERT_EQ(m_xContext.Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_batch),
                  0);
        ASSERT_EQ(m_xContext.Impersonate(), 0);

        char tmpl[] = "/tmp/qv_sync_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_xDir = tmpl;
        auto& xConfig = m_xGlobals.m_xConfig;
        ASSERT_TRUE(xConfig.SetDatabasePath(W(m_xDir.string())));
        ASSERT_TRUE(xConfig.SetLogPath(W(m_xDir.string())));
        xConfig.m_sMainDBName.clear();
        vl::VLLogHandle xLog(2, u"Engine Globals");
        vl::qv::engine::QVDatabaseGlobals xDb{xConfig, u"", xLog};
        ASSERT_EQ(vl::qv::engine::OpenDatabase(u"sqlite", xConfig.GetMainDatabaseFileSpec(), xDb, u"", 0, u"",
                                               u"", W(QV_SOURCE_DIR "/engine/core/sql/dbase_DDL.sql"),
                                               vl::qv::engine::kMainDatabaseRevision),
                  0);
        m_pPrevious = vl::qv::engine::SetGlobalState(&m_xGlobals);
        for (const char* psz : {"department", "description", "countryCode", "manager", "msNPAllowDialin"}) {
            vl::ds::schema::VLDSSchemaAttribute x;
            ASSERT_EQ(x.LoadFromDS(m_xContext, W(psz)), 0) << psz;
            ASSERT_TRUE(m_xGlobals.m_xSchema.PutUserAttribute(x));
        }
        m_xGlobals.m_xSource.GUIDOf = [this](const VLStringWCHAR& s) { return GUID(s); };
        m_xGlobals.m_xSource.Parent = [this](const VLStringWCHAR& s) {
            VLStringWCHAR sParent;
            vl::ds::GetParentFDN(s, sParent, m_xContext);
            return sParent;
        };
        policy::SetSyncDirectory(&m_xDirectory);
        m_xGlobals.m_xEvents.StartProcessing();

        m_sOU = "OU=" + Unique("qvsy") + "," + Dc().base_dn;
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Add(m_sOU, {{"objectClass", {"organizationalUnit"}}});
                  }),
                  0);
    }

    void TearDown() override {
        policy::ReleaseSyncOperationsLog();
        policy::SetSyncDirectory(nullptr);
        if (m_pPrevious != nullptr || !m_xDir.empty()) vl::qv::engine::SetGlobalState(m_pPrevious);
        m_xContext.RevertToSelf();
        if (!m_sOU.empty()) AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(m_sOU, true); });
        std::error_code ec;
        if (!m_xDir.empty()) fs::remove_all(m_xDir, ec);
    }

    // --- the shared users ---------------------------------------------------
    std::string Root() const { return qvtest::SharedRoot(Dc(), kSet); }
    std::string Pool() const { return "OU=Pool," + Root(); }
    std::string Sub(int n) const { return "OU=Sub" + std::to_string(n) + "," + Pool(); }
    std::string FilterOU() const { return "OU=Filter," + Root(); }
    std::string PoolUser(int i) const {
        const std::string sOU = i < kPoolDirect ? Pool() : i < kPoolDirect + kPoolSub ? Sub(1) : Sub(2);
        return "CN=qsyp" + std::to_string(i) + "," + sOU;
    }
    // The users of OU=Filter by their short names f1 ... f5.
    std::string F(const std::string& s) const {
        return s == "f5" ? "CN=(qsyf5) x*y," + FilterOU() : "CN=qsy" + s + "," + FilterOU();
    }

    std::vector<qvtest::DirObject> SharedObjects() const {
        std::vector<qvtest::DirObject> x;
        x.push_back({Pool(), {{"objectClass", {"organizationalUnit"}}}});
        x.push_back({Sub(1), {{"objectClass", {"organizationalUnit"}}}});
        x.push_back({Sub(2), {{"objectClass", {"organizationalUnit"}}}});
        for (int i = 0; i < kPoolDirect + 2 * kPoolSub; ++i) {
            x.push_back({PoolUser(i),
                         {{"objectClass", {"user"}},
                          {"sAMAccountName", {"qsyp" + std::to_string(i)}},
                          {"userAccountControl", {"544"}},
                          {"department", {i < kGone ? "Gone" : "Kept"}}}});
        }
        x.push_back({FilterOU(), {{"objectClass", {"organizationalUnit"}}}});
        auto user = [&](const std::string& s, std::map<std::string, std::vector<std::string>> a) {
            a["objectClass"] = {"user"};
            a["sAMAccountName"] = {"qsy" + s};
            if (a.count("userAccountControl") == 0) a["userAccountControl"] = {"544"};
            x.push_back({F(s), std::move(a)});
        };
        user("f2", {{"department", {"Sales Ops"}},
                    {"description", {"be*ta"}},
                    {"countryCode", {"20"}},
                    {"msNPAllowDialin", {"FALSE"}}});
        user("f1", {{"department", {"Sales"}},
                    {"description", {"alpha (x)"}},
                    {"countryCode", {"10"}},
                    {"msNPAllowDialin", {"TRUE"}},
                    {"manager", {F("f2")}}});
        user("f3", {{"department", {"Eng"}}, {"countryCode", {"30"}}, {"userAccountControl", {"546"}}});
        user("f4", {{"department", {"R\\D"}}, {"countryCode", {"40"}}});
        user("f5", {{"department", {"Paren"}}, {"countryCode", {"50"}}});
        return x;
    }

    // --- the test's own objects ----------------------------------------------
    std::string Add(const std::string& sRDN, vl::adsi::AttributeMap x) {
        const std::string sDN = sRDN + "," + m_sOU;
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Add(sDN, x); }), 0) << sDN;
        return sDN;
    }
    // A global security group.
    std::string Group(const std::vector<std::string>& xMembers = {}) {
        const std::string sName = Unique("qsyg");
        vl::adsi::AttributeMap x{{"objectClass", {"group"}}, {"sAMAccountName", {sName}}};
        if (!xMembers.empty()) x["member"] = xMembers;
        return Add("CN=" + sName, x);
    }
    std::string Computer() {
        const std::string sName = Unique("qsyc");
        return Add("CN=" + sName, {{"objectClass", {"computer"}}, {"sAMAccountName", {sName + "$"}}});
    }
    std::string User() {
        const std::string sName = Unique("qsyu");
        return Add("CN=" + sName,
                   {{"objectClass", {"user"}}, {"sAMAccountName", {sName}}, {"userAccountControl", {"544"}}});
    }

    // --- policies ------------------------------------------------------------
    PolicyData& Policy(std::int64_t nID, TestPolicySource::Relations x, int nSearchFlags = 3,
                       std::vector<QueryRule> xRules = {}) {
        Exec("INSERT INTO policies (id, name) VALUES (" + std::to_string(nID) + ", 'p" + std::to_string(nID) +
             "')");
        PolicyData& p = m_xGlobals.m_xSource.Add(nID, std::move(x));
        p.SetContainerSearchFlags(nSearchFlags);
        SetRules(p, std::move(xRules));
        return p;
    }
    static void SetRules(PolicyData& p, std::vector<QueryRule> xRules) {
        QueryRuleList xList;
        for (auto& r : xRules) xList.Add(r);
        p.SetQueryRules(xList);
    }
    void Exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m_xDir / "dbase.db").c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }

    // --- reading the directory ---------------------------------------------------
    VLStringWCHAR GUID(const VLStringWCHAR& sFDN) {
        VLStringWCHAR s;
        policy::SyncDirectory().GetObjectGUID(m_xContext, sFDN, s);
        return s;
    }
    VLStringWCHAR GUID(const std::string& sFDN) { return GUID(W(sFDN)); }
    // The member values (and, apart, the primary-group members) as the directory has them.
    std::set<std::string> Members(const std::string& sGroup, std::set<std::string>* pPrimary = nullptr) {
        FDNSet xMembers, xPrimary;
        EXPECT_EQ(policy::SyncDirectory().GetGroupMembers(m_xContext, W(sGroup), xMembers, xPrimary), 0);
        std::set<std::string> x;
        for (const auto& s : xMembers) x.insert(Lower(N(s)));
        if (pPrimary != nullptr) {
            pPrimary->clear();
            for (const auto& s : xPrimary) pPrimary->insert(Lower(N(s)));
        }
        return x;
    }
    static std::string Lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    static std::set<std::string> Lowered(std::initializer_list<std::string> x) {
        std::set<std::string> xOut;
        for (const auto& s : x) xOut.insert(Lower(s));
        return xOut;
    }
    // The synchronization lines of the SyncOperations log as "<level> <category>
    // <message>", without the time stamps and the logger's own lines.
    std::vector<std::string> LogMessages() {
        policy::ReleaseSyncOperationsLog();
        static const std::regex kLine(R"(^\d+ \S+ \S+ \d+ (\d+) (0005|0001) \d+ \d+ (.*?)\r?$)");
        std::vector<std::string> x;
        for (const auto& e : fs::directory_iterator(m_xDir)) {
            if (e.path().filename().string().rfind("SyncOperations", 0) != 0 || fs::is_symlink(e.path()))
                continue;
            std::ifstream in(e.path());
            std::smatch m;
            for (std::string s; std::getline(in, s);) {
                if (std::regex_match(s, m, kLine))
                    x.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
            }
        }
        return x;
    }

    static QueryRule Rule(const char* pszAttribute, int nOperator, const std::string& sValue) {
        QueryRule x;
        x.m_sAttributeName = W(pszAttribute);
        x.m_nOperator = nOperator;
        x.m_sValue = W(sValue);
        return x;
    }

    fs::path m_xDir;
    SyncGlobals m_xGlobals;
    vl::qv::engine::QVGlobalState* m_pPrevious = nullptr;
    CountingDirectory m_xDirectory;
    vl::ds::VLDSContext m_xContext;
    std::string m_sOU;
};

// Every filter of the table is built and then searched below OU=Filter: it
// selects exactly the expected users. A value never changes the filter's
// structure; "*" stays a wildcard.
TEST_F(PolicySync, FilterTable) {
    const std::string kNormal = "(userAccountControl:1.2.840.113556.1.4.803:=512)";
    const std::string kEnabled = "(!(userAccountControl:1.2.840.113556.1.4.803:=2))";
    const std::string kDisabled = "(userAccountControl:1.2.840.113556.1.4.803:=2)";
    struct Row {
        std::vector<QueryRule> xRules;
        VLResult nResult;
        std::string sTerms;  // between the normal-account condition and the closer
        std::set<std::string> xUsers;
    };
    const std::string sManager = F("f2");
    const std::vector<Row> xRows = {
        {{}, 0, "", {"f1", "f2", "f3", "f4", "f5"}},
        {{Rule("userAccountEnabled", 0, "Yes")}, 0, kEnabled, {"f1", "f2", "f4", "f5"}},
        {{Rule("userAccountEnabled", 0, "no")}, 0, kDisabled, {"f3"}},
        {{Rule("userAccountEnabled", 1, "TRUE")}, 0, kDisabled, {"f3"}},
        {{Rule("userAccountEnabled", 1, "")}, 0, kEnabled, {"f1", "f2", "f4", "f5"}},
        {{Rule("msNPAllowDialin", 0, "on")}, 0, "(msNPAllowDialin=TRUE)", {"f1"}},
        {{Rule("msNPAllowDialin", 0, "false")}, 0, "(msNPAllowDialin=FALSE)", {"f2"}},
        {{Rule("department", 0, "Sales")}, 0, "(department=Sales)", {"f1"}},
        {{Rule("description", 0, "")}, 0, "(!(description=*))", {"f3", "f4", "f5"}},
        {{Rule("description", 1, "")}, 0, "(description=*)", {"f1", "f2"}},
        {{Rule("department", 1, "Sales")}, 0, "(!(department=Sales))", {"f2", "f3", "f4", "f5"}},
        {{Rule("department", 6, "sales")}, 0, "(department=*sales*)", {"f1", "f2"}},
        {{Rule("department", 7, "Sales")}, 0, "(!(department=*Sales*))", {"f3", "f4", "f5"}},
        {{Rule("department", 6, "")}, 0, "(department=*)", {"f1", "f2", "f3", "f4", "f5"}},
        {{Rule("department", 7, "")}, 0, "(!(department=*))", {}},
        {{Rule("description", 0, "b**e*")}, 0, "(description=b*e*)", {"f2"}},
        {{Rule("manager", 6, sManager)}, 0, "(manager=" + sManager + ")", {"f1"}},
        {{Rule("manager", 6, "")}, 0, "(manager=*)", {"f1"}},
        {{Rule("manager", 7, "")}, 0, "(!(manager=*))", {"f2", "f3", "f4", "f5"}},
        // Values are escaped: parentheses, backslash and NUL; "*" stays a wildcard.
        {{Rule("description", 0, "alpha (x)")}, 0, "(description=alpha \\28x\\29)", {"f1"}},
        {{Rule("description", 0, "be*ta")}, 0, "(description=be*ta)", {"f2"}},
        {{Rule("department", 0, "R\\D")}, 0, "(department=R\\5cD)", {"f4"}},
        {{Rule("department", 0, std::string("Sa\0les", 6))}, 0, "(department=Sa\\00les)", {}},
        {{Rule("department", 0, "x)(objectClass=*")}, 0, "(department=x\\29\\28objectClass=*)", {}},
        {{Rule("department", 6, "Sales)(cn=*")}, 0, "(department=*Sales\\29\\28cn=*)", {}},
        // Ordering: strictly greater and less exclude the value itself.
        {{Rule("countryCode", 2, "20")}, 0, "(&(countryCode>=20)(!(countryCode=20)))", {"f3", "f4", "f5"}},
        {{Rule("countryCode", 3, "20")}, 0, "(countryCode>=20)", {"f2", "f3", "f4", "f5"}},
        {{Rule("countryCode", 4, "20")}, 0, "(&(countryCode<=20)(!(countryCode=20)))", {"f1"}},
        {{Rule("countryCode", 5, "20")}, 0, "(countryCode<=20)", {"f1", "f2"}},
        {{Rule("department", 3, "S*")}, 0, "(department>=S\\2a)", {"f1", "f2"}},
        // Several rules in list order.
        {{Rule("department", 6, "Sales"), Rule("countryCode", 3, "15")},
         0,
         "(department=*Sales*)(countryCode>=15)",
         {"f2"}},
        // Failures.
        {{Rule("countryCode", 2, "")}, 45, "", {}},
        {{Rule("countryCode", 6, "1")}, 45, "", {}},
        {{Rule("countryCode", 8, "1")}, 45, "", {}},
        {{Rule("qvNoSuchAttribute", 0, "x")}, 16, "", {}},
    };
    for (const Row& x : xRows) {
        QueryRuleList xList;
        for (const auto& r : x.xRules) xList.Add(r);
        const std::string sWhat = x.xRules.empty() ? "(none)" : N(x.xRules.front().m_sAttributeName);
        VLStringWCHAR sFilter;
        ASSERT_EQ(policy::BuildLdapFilter(xList, sFilter), x.nResult) << sWhat;
        if (x.nResult != 0) continue;
        EXPECT_EQ(N(sFilter), "(&" + kNormal + x.sTerms + ")") << sWhat;
        FDNSet xFound;
        ASSERT_EQ(policy::SyncDirectory().FindUsers(m_xContext, W(FilterOU()), 4, sFilter, xFound), 0)
            << N(sFilter);
        std::set<std::string> xExpected, xGot;
        for (const auto& s : x.xUsers) xExpected.insert(Lower(F(s)));
        for (const auto& s : xFound) xGot.insert(Lower(N(s)));
        EXPECT_EQ(xGot, xExpected) << N(sFilter);
    }

    // The schema cache decides: 8 while it is rebuilt, 15 without the user class.
    QueryRuleList xList;
    xList.Add(Rule("department", 0, "x"));
    VLStringWCHAR sFilter;
    m_xGlobals.m_xSchema.SetRebuilding(true);
    EXPECT_EQ(policy::BuildLdapFilter(xList, sFilter), 8);
    m_xGlobals.m_xSchema.SetRebuilding(false);
    vl::qv::SchemaAttributeCache xEmpty;
    m_xGlobals.m_pSchema = &xEmpty;
    EXPECT_EQ(policy::BuildLdapFilter(xList, sFilter), 15);
    m_xGlobals.m_pSchema = &m_xGlobals.m_xSchema;

    bool b = true;
    for (const char* psz : {"yes", "TRUE", "On", "1"}) {
        EXPECT_EQ(policy::ParseBooleanValue(W(psz), b), 0);
        EXPECT_TRUE(b) << psz;
    }
    for (const char* psz : {"", "no", "0", "y", " true"}) {
        EXPECT_EQ(policy::ParseBooleanValue(W(psz), b), 0);
        EXPECT_FALSE(b) << psz;
    }
}

// A policy over the pool fills an empty group in batches of 1000, 1000 and
// 500; a second run writes nothing; 300 users that no longer match leave in
// one batch, and with search flags 2 the sub-OUs' 1000 users leave. Stopped
// event processing stops a run with changes before its first write.
TEST_F(PolicySync, GroupBatchesAndContainerScope) {
    const std::string sGroup = Group();
    PolicyData& p = Policy(1, {{W(Pool())}, {}, {}, {W(sGroup)}});
    using Sizes = std::vector<std::size_t>;

    EXPECT_EQ(policy::SynchronizeGroup(W(sGroup), m_xContext), 0);
    EXPECT_EQ(m_xDirectory.m_xAdds, (Sizes{1000, 1000, 500}));
    EXPECT_EQ(m_xDirectory.m_xRemoves, Sizes{});
    EXPECT_EQ(Members(sGroup).size(), 2500u);

    m_xDirectory.Reset();
    EXPECT_EQ(policy::SynchronizeGroup(W(sGroup), m_xContext), 0);
    EXPECT_EQ(m_xDirectory.m_xAdds, Sizes{});
    EXPECT_EQ(m_xDirectory.m_xRemoves, Sizes{});

    SetRules(p, {Rule("department", 1, "Gone")});
    m_xDirectory.Reset();
    EXPECT_EQ(policy::SynchronizeGroup(W(sGroup), m_xContext), 0);
    EXPECT_EQ(m_xDirectory.m_xAdds, Sizes{});
    EXPECT_EQ(m_xDirectory.m_xRemoves, Sizes{300});
    std::set<std::string> xMembers = Members(sGroup);
    EXPECT_EQ(xMembers.size(), 2200u);
    EXPECT_EQ(xMembers.count(Lower(PoolUser(0))), 0u);
    EXPECT_EQ(xMembers.count(Lower(PoolUser(kGone))), 1u);

    p.SetContainerSearchFlags(2);
    m_xDirectory.Reset();
    EXPECT_EQ(policy::SynchronizeGroup(W(sGroup), m_xContext), 0);
    EXPECT_EQ(m_xDirectory.m_xRemoves, Sizes{1000});
    xMembers = Members(sGroup);
    EXPECT_EQ(xMembers.size(), 1200u);
    EXPECT_EQ(xMembers.count(Lower(PoolUser(kPoolDirect))), 0u);

    m_xGlobals.m_xEvents.Shutdown();
    m_xDirectory.Reset();
    EXPECT_EQ(policy::SynchronizeGroup(W(sGroup), m_xContext), 0);  // nothing to change
    p.SetContainerSearchFlags(3);
    ASSERT_TRUE(policy::InitializeSyncOperationsLog());
    EXPECT_EQ(policy::SynchronizeGroup(W(sGroup), m_xContext), 67);
    // The run says the engine stopped it.
    EXPECT_EQ(LogMessages().back(),
              "5 0005 Synchronization operation for group " + sGroup + " stopped: the engine is stopping");
    EXPECT_EQ(m_xDirectory.m_xAdds, Sizes{});
    EXPECT_EQ(m_xDirectory.m_xRemoves, Sizes{});
    EXPECT_EQ(Members(sGroup).size(), 1200u);
}

// Explicit inclusions keep a computer and add a group; an exclusion removes a
// matching user; an included object that is gone is passed over; a nested
// group, a computer and a user that are members but not desired leave; a
// member by its primary group stays with a log line while the others leave.
TEST_F(PolicySync, GroupExceptionsForeignMembersAndPrimaryGroup) {
    const std::string sComputerIn = Computer(), sComputerOut = Computer(), sGone = Computer();
    const std::string sGroupIn = Group(), sGroupOut = Group();
    const std::string sPrimary = User();
    const std::string sGroup = Group({F("f2"), F("f3"), sComputerIn, sComputerOut, sGroupOut, sPrimary});
    const std::string sToken = ReadAttribute(sGroup, "primaryGroupToken").at(0);
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Modify(sPrimary, {{vl::adsi::ModOp::Replace, "primaryGroupID", {sToken}}});
              }),
              0);
    std::set<std::string> xPrimary;
    Members(sGroup, &xPrimary);
    ASSERT_EQ(xPrimary, Lowered({sPrimary}));
    const VLStringWCHAR sGoneGUID = GUID(sGone);
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sGone); }), 0);

    Policy(1, {{W(FilterOU())}, {GUID(sComputerIn), GUID(sGroupIn), sGoneGUID}, {GUID(F("f2"))}, {W(sGroup)}},
           3, {Rule("department", 6, "Sales")});
    ASSERT_TRUE(policy::InitializeSyncOperationsLog());
    EXPECT_EQ(policy::SynchronizeGroup(W(sGroup), m_xContext), 0);
    EXPECT_EQ(Members(sGroup, &xPrimary), Lowered({F("f1"), sComputerIn, sGroupIn}));
    EXPECT_EQ(xPrimary, Lowered({sPrimary}));
    // A group that no policy manages.
    EXPECT_EQ(policy::SynchronizeGroup(W(sGroupOut), m_xContext), -2);

    const std::vector<std::string> xLog = LogMessages();
    const std::string sStays = sPrimary + " stays in group " + sGroup + ": it is the member's primary group";
    EXPECT_EQ(std::count_if(xLog.begin(), xLog.end(),
                            [&](const std::string& s) { return s.find(sStays) != std::string::npos; }),
              1)
        << ::testing::PrintToString(xLog);
    EXPECT_NE(xLog.back().find("Starting synchronization operation for group " + sGroupOut),
              std::string::npos)
        << ::testing::PrintToString(xLog);
}

// A search that answers 308 with half its rows is a failure: the group run
// writes nothing, though members it would have removed were in the half-read
// target; the user run ends before the removal its match test decides.
TEST_F(PolicySync, PartialReadsRemoveNothing) {
    const std::string sComputer = Computer();
    const std::string sGroup = Group({F("f1"), F("f3"), sComputer});
    Policy(1, {{W(FilterOU())}, {}, {}, {W(sGroup)}}, 3, {Rule("department", 0, "Eng")});

    m_xDirectory.m_sPartialBase = W(FilterOU());
    EXPECT_EQ(policy::SynchronizeGroup(W(sGroup), m_xContext), 308);
    EXPECT_TRUE(m_xDirectory.m_xAdds.empty());
    EXPECT_TRUE(m_xDirectory.m_xRemoves.empty());
    EXPECT_EQ(Members(sGroup), Lowered({F("f1"), F("f3"), sComputer}));

    // f1 does not match: a complete match test (a search of the policy's
    // target for the user) would remove it.
    m_xDirectory.m_sPartialBase = W(FilterOU());
    EXPECT_EQ(policy::SynchronizeUser(W(F("f1")), m_xContext, u""), 308);
    EXPECT_EQ(m_xDirectory.m_nSingleWrites, 0);
    EXPECT_EQ(Members(sGroup), Lowered({F("f1"), F("f3"), sComputer}));

    m_xDirectory.m_sPartialBase.clear();
    EXPECT_EQ(policy::SynchronizeUser(W(F("f1")), m_xContext, u""), 0);
    EXPECT_EQ(Members(sGroup), Lowered({F("f3"), sComputer}));

    // A member that cannot be added ends the run with -1 before any removal.
    const std::string sPhantom = "CN=qsyphantom," + FilterOU();
    m_xDirectory.m_sPhantom = W(sPhantom);
    ASSERT_TRUE(policy::InitializeSyncOperationsLog());
    // The per-member lines are verbose lines of the application category.
    ASSERT_TRUE(policy::g_pxSyncOperationsLogger->SetLogFileCategoryLevelById(
        vl::VL_LOG_LEVEL_VERBOSE, vl::VL_LOG_CATEGORY_APPLICATION));
    EXPECT_EQ(policy::SynchronizeGroup(W(sGroup), m_xContext), -1);
    EXPECT_EQ(Members(sGroup), Lowered({F("f3"), sComputer}));
    const std::vector<std::string> xLog = LogMessages();
    ASSERT_EQ(xLog.size(), 4u) << ::testing::PrintToString(xLog);
    EXPECT_EQ(xLog[1], "5 0005 1 members failed to be added to group " + sGroup + ", aborting operation.");
    EXPECT_EQ(
        xLog[2].rfind("7 0001 " + sPhantom + " failed to be added to group " + sGroup + ", result: ", 0), 0u)
        << xLog[2];
    EXPECT_EQ(xLog[3], "5 0005 Synchronization operation for group " + sGroup + " failed, result: -1");
}

// A stored LDAP filter the domain controller refuses fails the group's run
// with the directory's result, and the run names the filter and its policy
// as the cause; nothing is written. (cn~=x) draws inappropriate matching
// (18); the run's search goes below the group, where Samba answers it with
// operationsError: the directory's own result (306, not an OS failure) is
// the one the search gets by asking again at its base. An extensible match
// on a value of the wrong syntax draws an operations error there too, where
// the same search without the filter is answered.
TEST_F(PolicySync, ARefusedFilterIsNamedAsTheCause) {
    const struct Case {
        const char16_t* pszFilter;
        vl::VLResult nResult;
        const char* pszReason;
    } kCases[] = {
        {u"(cn~=qsyf1)", vl::VLR_DS_INAPPROPRIATE_MATCHING,
         "The specified search filter contains an inappropriate matching expression."},
        {u"(userAccountControl:1.2.840.113556.1.4.803:=abc)", vl::VLR_OS_FAILURE,
         "an operations error (a term of the filter is one it does not evaluate)"},
    };
    const std::string sGroup = Group({F("f1")});
    PolicyData& p = Policy(1, {{W(FilterOU())}, {}, {}, {W(sGroup)}});
    p.SetUseLdap(true);
    for (const Case& c : kCases) {
        SCOPED_TRACE(N(c.pszFilter));
        p.SetLdapQuery(c.pszFilter);
        ASSERT_TRUE(policy::InitializeSyncOperationsLog());
        EXPECT_EQ(policy::SynchronizeGroup(W(sGroup), m_xContext), c.nResult);
        EXPECT_TRUE(m_xDirectory.m_xRemoves.empty());
        EXPECT_EQ(Members(sGroup), Lowered({F("f1")}));
        const std::vector<std::string> xLog = LogMessages();
        const auto Logged = [&](const std::string& sLine) {
            return std::count(xLog.begin(), xLog.end(), sLine) == 1;
        };
        EXPECT_TRUE(Logged("5 0005 Synchronization operation for group " + sGroup +
                           " failed: the domain controller refuses the LDAP filter " + N(c.pszFilter) +
                           " of policy 'p1': " + c.pszReason))
            << ::testing::PrintToString(xLog);
        EXPECT_TRUE(Logged("5 0005 Synchronization operation for group " + sGroup +
                           " failed, result: " + std::to_string(c.nResult)))
            << ::testing::PrintToString(xLog);
        // The preview of the stored policy fails for the same reason.
        FDNSet xDesired, xToAdd, xToRemove;
        EXPECT_EQ(policy::GetPolicyMembershipPreview(1, m_xContext, xDesired, xToAdd, xToRemove), c.nResult);
    }
}

// The preview computes the three sets and changes nothing.
TEST_F(PolicySync, MembershipPreview) {
    const std::string sGroup = Group({F("f3")});
    Policy(1, {{W(FilterOU())}, {}, {}, {W(sGroup)}}, 3, {Rule("department", 6, "Sales")});
    Policy(2, {{W(FilterOU())}, {}, {}, {}}, 3);
    FDNSet xDesired, xAdd, xRemove;
    auto lowered = [](const FDNSet& x) {
        std::set<std::string> xOut;
        for (const auto& s : x) xOut.insert(Lower(N(s)));
        return xOut;
    };
    ASSERT_EQ(policy::GetPolicyMembershipPreview(1, m_xContext, xDesired, xAdd, xRemove), 0);
    EXPECT_EQ(lowered(xDesired), Lowered({F("f1"), F("f2")}));
    EXPECT_EQ(lowered(xAdd), Lowered({F("f1"), F("f2")}));
    EXPECT_EQ(lowered(xRemove), Lowered({F("f3")}));
    EXPECT_EQ(Members(sGroup), Lowered({F("f3")}));
    EXPECT_TRUE(m_xDirectory.m_xAdds.empty() && m_xDirectory.m_xRemoves.empty());

    EXPECT_EQ(policy::GetPolicyMembershipPreview(99, m_xContext, xDesired, xAdd, xRemove), 530);
    EXPECT_EQ(policy::GetPolicyMembershipPreview(2, m_xContext, xDesired, xAdd, xRemove), 533);
}

// The user synchronization's decisions: search scope by container flags,
// exclusion removes, inclusion adds without a match, a restriction removes
// nothing and touches only its group, a name shaped like a filter is a name,
// and a value shaped like a filter selects nobody.
TEST_F(PolicySync, SynchronizeUserDecisions) {
    const std::string gA = Group(), gB = Group(), gC = Group({F("f1")}), gD = Group(), gE = Group(),
                      gF = Group();
    PolicyData& pA = Policy(1, {{W(Pool())}, {}, {}, {W(gA)}}, 2);
    PolicyData& pB = Policy(2, {{W(Pool())}, {}, {}, {W(gB)}}, 3);
    Policy(3, {{W(FilterOU())}, {}, {GUID(F("f1"))}, {W(gC)}}, 3, {Rule("department", 6, "Sales")});
    Policy(4, {{W(FilterOU())}, {GUID(F("f3"))}, {}, {W(gD)}}, 3, {Rule("department", 0, "Nomatch")});
    PolicyData& pE = Policy(5, {{W(FilterOU())}, {}, {}, {W(gE)}}, 3, {Rule("department", 0, "Paren")});
    Policy(6, {{W(FilterOU())}, {}, {}, {W(gF)}}, 3, {Rule("department", 0, "x)(objectClass=*")});

    EXPECT_EQ(policy::SynchronizeUser(W("CN=qsynobody," + FilterOU()), m_xContext, u""), -2);

    // A user of a sub-OU: only the subtree policy takes it.
    const std::string sSubUser = PoolUser(kPoolDirect);
    bool bMatch = true;
    EXPECT_EQ(policy::DoesUserMatchPolicy(bMatch, pA, m_xContext, W(sSubUser)), 0);
    EXPECT_FALSE(bMatch);
    EXPECT_EQ(policy::DoesUserMatchPolicy(bMatch, pB, m_xContext, W(sSubUser)), 0);
    EXPECT_TRUE(bMatch);
    EXPECT_EQ(policy::SynchronizeUser(W(sSubUser), m_xContext, u""), 0);
    EXPECT_EQ(Members(gA), std::set<std::string>{});
    EXPECT_EQ(Members(gB), Lowered({sSubUser}));

    // Restricted to gE: f1 stays in gC, from which it is excluded, and joins nothing.
    m_xDirectory.Reset();
    EXPECT_EQ(policy::SynchronizeUser(W(F("f1")), m_xContext, W(gE)), 0);
    EXPECT_EQ(m_xDirectory.m_nSingleWrites, 0);
    EXPECT_EQ(Members(gC), Lowered({F("f1")}));
    EXPECT_EQ(policy::SynchronizeUser(W(F("f1")), m_xContext, u""), 0);
    EXPECT_EQ(Members(gC), std::set<std::string>{});
    EXPECT_EQ(Members(gF), std::set<std::string>{});

    // f3 is included by a policy whose filter it does not match.
    EXPECT_EQ(policy::SynchronizeUser(W(F("f3")), m_xContext, u""), 0);
    EXPECT_EQ(Members(gD), Lowered({F("f3")}));

    // "(qsyf5) x*y" is a name, not a filter.
    EXPECT_EQ(policy::DoesUserMatchPolicy(bMatch, pE, m_xContext, W(F("f5"))), 0);
    EXPECT_TRUE(bMatch);
    EXPECT_EQ(policy::SynchronizeUser(W(F("f5")), m_xContext, W(gE)), 0);
    EXPECT_EQ(Members(gE), Lowered({F("f5")}));
    EXPECT_EQ(Members(gF), std::set<std::string>{});

    // No policy searches CN=Users.
    ASSERT_TRUE(policy::InitializeSyncOperationsLog());
    EXPECT_EQ(policy::SynchronizeUser(W(Dc().admin_dn), m_xContext, u""), 0);
    const std::vector<std::string> xLog = LogMessages();
    ASSERT_FALSE(xLog.empty());
    EXPECT_EQ(xLog.back(), "5 0005 No policies target user " + Dc().admin_dn +
                               "'s container, synchronization operation complete, result: 535");
}

// The users of a batch share their container, groups and policies: the
// source (a database read per answer in production) is asked each question
// once for all of them and both planning passes.
TEST_F(PolicySync, BatchAsksThePolicySourceEachQuestionOnce) {
    const std::string sGroup = Group(), sOther = Group({PoolUser(0), PoolUser(1)});
    Policy(1, {{W(Pool())}, {}, {}, {W(sGroup)}}, 2);
    Policy(2, {{W(FilterOU())}, {}, {}, {W(sOther)}}, 2);
    std::vector<policy::UserSyncItem> xUsers;
    for (int i = 0; i < 20; ++i) {
        FDNSet xGroups;
        if (i < 2) xGroups.insert(W(sOther));
        xUsers.push_back({GUID(PoolUser(i)), W(PoolUser(i)), xGroups});
    }
    auto& xAsked = m_xGlobals.m_xSource.m_xAsked;
    xAsked.clear();
    policy::SynchronizeUsers(xUsers, m_xContext, u"");
    for (const policy::UserSyncItem& x : xUsers) EXPECT_EQ(x.nResult, 0) << vl::WStringToUTF8(x.sFDN);
    EXPECT_EQ(Members(sGroup).size(), 20u);
    // Users 0 and 1 left the group of the policy whose container they are not in.
    EXPECT_EQ(Members(sOther), std::set<std::string>{});
    EXPECT_EQ(xAsked, (std::map<std::string, int>{{"explicit", 20},
                                                  {"associated", 1},
                                                  {"query targets", 1},
                                                  {"target FDNs", 2},
                                                  {"included", 2},
                                                  {"excluded", 2},
                                                  {"associated FDNs", 1}}));
}

// The SyncOperations log of a small run, line by line.
TEST_F(PolicySync, GoldenLog) {
    const std::string sGroup = Group({F("f4")}), sOther = Group({F("f4")});
    Policy(1, {{W(FilterOU())}, {}, {}, {W(sGroup)}}, 3, {Rule("department", 6, "Sales")});
    Policy(2, {{W(FilterOU())}, {}, {}, {W(sOther)}}, 3, {Rule("department", 0, "Eng")});
    ASSERT_TRUE(policy::InitializeSyncOperationsLog());
    EXPECT_EQ(policy::SynchronizeGroup(W(sGroup), m_xContext), 0);
    EXPECT_EQ(policy::SynchronizeUser(W(F("f4")), m_xContext, u""), 0);
    EXPECT_EQ(policy::SynchronizeUser(W(F("f1")), m_xContext, u""), 0);
    const std::vector<std::string> xExpected = {
        "5 0005 Starting synchronization operation for group " + sGroup,
        "5 0005 Synchronization operation for group " + sGroup + " complete, result: 0",
        "5 0005 Starting synchronization operation for user " + F("f4"),
        "5 0005 Attempted to remove non-matching user qsyf4 from group " + sOther + ", result: 0",
        "5 0005 Synchronization operation for user " + F("f4") + " complete, result: 0",
        "5 0005 Starting synchronization operation for user " + F("f1"),
        "5 0005 Synchronization operation for user " + F("f1") + " complete, result: 0",
    };
    EXPECT_EQ(LogMessages(), xExpected);
    EXPECT_EQ(Members(sGroup), Lowered({F("f1"), F("f2")}));
    EXPECT_EQ(Members(sOther), std::set<std::string>{});
}

}  // namespace
