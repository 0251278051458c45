// The policy cache and policy storage on a real dbase.db, with directory
// objects of the test domain controller: rebuild, reload, save, associations,
// exceptions, query targets, look-ups, deletion, the event monitors' filters
// made from the policies, and the lock order of cache, registry and globals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ds/vl_ds_context.h"
#include "common/platform/vl_domain_join.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/policy/qv_policy_sync.h"
#include "engine/program/qv_globals.h"
#include "tests/support/engine_dc_test.h"
#include "tests/support/refused_directory.h"

namespace {

namespace fs = std::filesystem;
using vl::VLStringWCHAR;
using vl::qv::engine::EventMonitorManager;
using vl::qv::event_monitor::EventComponentControl;
using vl::qv::policy::ObjectTextSet;
using vl::qv::policy::PolicyCache;
using vl::qv::policy::PolicyData;
using vl::qv::policy::PolicyDataRef;
using vl::qv::policy::PolicyList;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}
std::string N(const VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}

constexpr const char* kNullGUID = "{00000000-0000-0000-0000-000000000000}";

using qvtest::ProxyContext;
using qvtest::TestEngineGlobals;

class PolicyCacheTest : public qvtest::EngineDcTest {
protected:
    PolicyCacheTest() : EngineDcTest("qvfx-policy", "/tmp/qv_pcache_XXXXXX", true) {}

    void SetUp() override {
        EngineDcTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // No list yet: the registry starts empty and writes its file here.
        ASSERT_EQ(m_pGlobals->LoadEventMonitorListFromCache(), vl::VLR_FILE_NOT_FOUND);
    }

    std::string Targets() const { return "OU=Targets," + Root(); }
    std::string Sub() const { return "OU=Sub," + Targets(); }
    std::string Deep() const { return "OU=Deep," + Sub(); }
    std::string Group(int n) const { return "CN=qpsg" + std::to_string(n) + "," + Root(); }
    std::string User(int n) const { return "CN=qpsu" + std::to_string(n) + "," + Targets(); }
    std::vector<qvtest::DirObject> Objects() const override {
        std::vector<qvtest::DirObject> x;
        for (const std::string& sOU : {Targets(), Sub(), Deep()})
            x.push_back({sOU, {{"objectClass", {"organizationalUnit"}}}});
        for (int i = 1; i <= 3; ++i)
            x.push_back(
                {Group(i), {{"objectClass", {"group"}}, {"sAMAccountName", {"qpsg" + std::to_string(i)}}}});
        for (int i = 1; i <= 2; ++i)
            x.push_back(
                {User(i), {{"objectClass", {"user"}}, {"sAMAccountName", {"qpsu" + std::to_string(i)}}}});
        return x;
    }

    PolicyCache& Cache() { return *m_pGlobals->GetPolicyCache(); }
    EventMonitorManager& Registry() { return *m_pGlobals->GetEventMonitorManager(); }

    void Rebuild() {
        ASSERT_EQ(Cache().StartRebuild(), 0);
        ASSERT_TRUE(Cache().WaitForRebuild(60000));
    }
    static std::string Names(const PolicyList& x) {
        std::string s;
        for (const auto& p : x) {
            if (!s.empty()) s += ',';
            s += N(p->GetName());
        }
        return s;
    }
    VLStringWCHAR GUIDOf(const std::string& sDN) {
        vl::qv::DSObjectData x;
        EXPECT_EQ(x.LoadFromDirectoryByFDN(W(sDN), ProxyContext()), 0) << sDN;
        return x.GUID;
    }
    // A monitor on this machine, authorized on its first heartbeat, watching
    // the domain sDomain.
    vl::VLResult Beat(const VLStringWCHAR& sGUID, const std::string& sDomain) {
        vl::VLHeartBeatRequest x;
        x.SetVersion(vl::HeartBeatVersionCurrent);
        x.SetComponent(vl::ComponentTypeEventMonitor);
        x.SetServerPlatform(2);
        x.SetServer(u"dc-" + sGUID);
        x.SetServerVersion(u"5.0");
        x.SetServerOSVersion(u"Debian 12");
        x.SetHostAddr(u"127.0.0.1");
        x.SetTargetServer(W(sDomain));
        x.SetGUID(sGUID);
        EventComponentControl xControl;
        const vl::VLResult r = Registry().UpdateFromComponentStatus(x, xControl);
        ProxyContext().Impersonate();  // authorizing ended the thread's impersonation
        return r;
    }
    EventComponentControl ControlOf(const VLStringWCHAR& sGUID) {
        vl::qv::engine::EventMonitorMap xMonitors;
        EXPECT_EQ(Registry().GetEventMonitors(xMonitors), 0);
        return xMonitors[sGUID].m_xComponentControl;
    }
    // "kind:GUID" of every included object, and the attribute names.
    static std::string Included(const EventComponentControl& x) {
        std::string s;
        for (const auto& [nKind, xGUIDs] : x.GetFilter().GetIncludeMap())
            for (const auto& sGUID : xGUIDs) {
                if (!s.empty()) s += ',';
                s += std::to_string(nKind) + ":" + N(sGUID);
            }
        return s;
    }
    static std::string Attributes(const EventComponentControl& x) {
        std::string s;
        for (const auto& sName : x.GetFilter().GetAttributeSet()) {
            if (!s.empty()) s += ',';
            s += N(sName);
        }
        return s;
    }
    static std::string Upper(const VLStringWCHAR& s) {
        VLStringWCHAR x = s;
        return N(vl::UpperCaseWString(x));
    }
    ino_t RegistryInode() {
        struct stat st {};
        return ::stat((m_dir / "eventmonitors.dat").c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(PolicyCacheTest, RebuildLoadsNamedPoliciesAndKeepsThemWhenTheTableIsUnreadable) {
    // Empty table: the rebuild completes with nothing cached.
    Rebuild();
    EXPECT_EQ(Cache().GetLastRebuildResult(), 0);
    PolicyList xAll;
    ASSERT_EQ(Cache().GetAllPolicies(xAll), 0);
    EXPECT_TRUE(xAll.empty());

    Exec("INSERT INTO policies (id, name) VALUES (1, 'beta'), (2, 'Alpha'), (3, ''), (4, 'alpha')");
    // A second start while one runs is refused (the held lock keeps it running).
    ASSERT_TRUE(Cache().Lock());
    ASSERT_EQ(Cache().StartRebuild(), 0);
    EXPECT_EQ(Cache().StartRebuild(), vl::qv::policy::VLR_REBUILD_RUNNING);
    EXPECT_FALSE(Cache().WaitForRebuild(50));
    Cache().Unlock();
    ASSERT_TRUE(Cache().WaitForRebuild(60000));

    ASSERT_EQ(Cache().GetAllPolicies(xAll), 0);
    EXPECT_EQ(Names(xAll), "Alpha,alpha,beta");  // by name, equal names in id order
    EXPECT_EQ(xAll[0]->GetID(), 2);
    PolicyDataRef xPolicy;
    EXPECT_EQ(Cache().GetPolicy(3, xPolicy), vl::qv::policy::VLR_POLICY_NOT_FOUND);  // empty name
    EXPECT_FALSE(xPolicy);
    EXPECT_EQ(Cache().GetPolicyName(4), u"alpha");
    EXPECT_EQ(Cache().GetPolicyName(3), u"");
    EXPECT_EQ(Cache().GetPolicyNameFromDatabase(1), u"beta");
    EXPECT_EQ(Cache().GetPolicyNameFromDatabase(99), u"");

    // An authorized monitor: every good rebuild rewrites its control.
    const VLStringWCHAR sMonitor = u"{0D000000-0000-0000-0000-000000000001}";
    ASSERT_EQ(Beat(sMonitor, Dc().base_dn), 0);
    const ino_t nBefore = RegistryInode();
    Rebuild();
    EXPECT_NE(RegistryInode(), nBefore);

    // Unreadable table: old map kept, no regeneration, the failure reported.
    Exec("ALTER TABLE policies RENAME TO policies_gone");
    const ino_t nKept = RegistryInode();
    Rebuild();
    EXPECT_NE(Cache().GetLastRebuildResult(), 0);
    EXPECT_EQ(RegistryInode(), nKept);
    EXPECT_EQ(Cache().GetPolicy(2, xPolicy), 0);
    EXPECT_EQ(xPolicy->GetName(), u"Alpha");
}

TEST_F(PolicyCacheTest, ReloadNeverHidesAStoredPolicyAndDropsADeletedOne) {
    Exec("INSERT INTO policies (id, name) VALUES (1, 'One')");
    Rebuild();
    std::atomic<bool> bStop{false};
    std::atomic<int> nMisses{0}, nReads{0};
    std::vector<std::thread> vReaders;
    for (int i = 0; i < 4; ++i) {
        vReaders.emplace_back([&] {
            while (!bStop) {
                PolicyDataRef x;
                if (Cache().GetPolicy(1, x) != 0) ++nMisses;
                ++nReads;
            }
        });
    }
    // Reload until many reloads have overlapped many reads; the deadline only
    // bounds a machine too loaded to get there.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int nReloads = 0;
    while ((nReloads < 50 || nReads < 1000) && std::chrono::steady_clock::now() < tEnd) {
        ASSERT_EQ(Cache().ReloadPolicy(1, ProxyContext()), 0);
        ++nReloads;
    }
    bStop = true;
    for (auto& t : vReaders) t.join();
    EXPECT_EQ(nMisses, 0) << nReads << " reads, " << nReloads << " reloads";
    EXPECT_GE(nReloads, 50) << "waited 120 s for 50 reloads beside 1000 reads; saw " << nReads << " reads";
    EXPECT_GE(nReads, 1000) << nReloads << " reloads";

    // A row that is gone takes the cached policy with it.
    Exec("DELETE FROM policies WHERE id=1");
    EXPECT_EQ(Cache().ReloadPolicy(1, ProxyContext()), vl::qv::policy::VLR_POLICY_NOT_FOUND);
    PolicyDataRef x;
    EXPECT_EQ(Cache().GetPolicy(1, x), vl::qv::policy::VLR_POLICY_NOT_FOUND);
    EXPECT_EQ(Cache().LoadPolicy(42), vl::qv::policy::VLR_POLICY_NOT_FOUND);
    EXPECT_EQ(Cache().GetPolicy(-1, x), vl::qv::policy::VLR_POLICY_NOT_FOUND);
}

TEST_F(PolicyCacheTest, NewPolicyWhoseUpdateFailsIsNotCachedAndStaysNew) {
    Exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON policies WHEN NEW.description = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    PolicyDataRef xPolicy = PolicyDataRef::Adopt(new PolicyData());
    xPolicy->SetName(u"Doomed");
    xPolicy->SetDescription(u"boom");
    VLStringWCHAR sError;
    EXPECT_NE(Cache().SavePolicy(ProxyContext(), *xPolicy, sError), 0);
    EXPECT_NE(N(sError).find("refused by test"), std::string::npos) << N(sError);
    EXPECT_EQ(xPolicy->GetID(), -1);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM policies"), "0");  // the insert went with the rollback
    PolicyList xAll;
    ASSERT_EQ(Cache().GetAllPolicies(xAll), 0);
    EXPECT_TRUE(xAll.empty());

    // The same policy saved again is inserted and cached.
    xPolicy->SetDescription(u"fine");
    sError.clear();
    ASSERT_EQ(Cache().SavePolicy(ProxyContext(), *xPolicy, sError), 0) << N(sError);
    ASSERT_GT(xPolicy->GetID(), 0);
    PolicyDataRef xCached;
    ASSERT_EQ(Cache().GetPolicy(xPolicy->GetID(), xCached), 0);
    EXPECT_EQ(xCached->GetDescription(), u"fine");
    EXPECT_NE(xCached.Get(), xPolicy.Get());  // the cache reads its own copy

    // A failed update of a stored policy keeps its id and the cached state.
    xPolicy->SetDescription(u"boom");
    EXPECT_NE(Cache().SavePolicy(ProxyContext(), *xPolicy, sError), 0);
    EXPECT_GT(xPolicy->GetID(), 0);
    ASSERT_EQ(Cache().GetPolicy(xPolicy->GetID(), xCached), 0);
    EXPECT_EQ(xCached->GetDescription(), u"fine");
}

// A policy saved with rules, an association, inclusions, exclusions and query
// targets, read back through the cache, its XML and the look-ups; the
// monitors' filters; moving the association; deleting.
TEST_F(PolicyCacheTest, StorageLookUpsFiltersAndDeletion) {
    Rebuild();
    const VLStringWCHAR sMonitor = u"{0D000000-0000-0000-0000-000000000002}";
    ASSERT_EQ(Beat(sMonitor, Dc().base_dn), 0);
    EXPECT_EQ(Included(ControlOf(sMonitor)), std::string("2:") + kNullGUID);

    // Objects of one domain share one NetBIOS translation (none when an earlier
    // test of this process made it).
    const std::uint64_t nTranslations = vl::qv::GetNetBiosDomainTranslationCount();
    const VLStringWCHAR sGroup1 = GUIDOf(Group(1)), sGroup2 = GUIDOf(Group(2)), sGroup3 = GUIDOf(Group(3));
    EXPECT_LE(vl::qv::GetNetBiosDomainTranslationCount(), nTranslations + 1);
    const VLStringWCHAR sUser1 = GUIDOf(User(1)), sUser2 = GUIDOf(User(2)), sTargets = GUIDOf(Targets());

    // Policy A: query rules, subtree search.
    PolicyDataRef xA = PolicyDataRef::Adopt(new PolicyData());
    xA->SetName(u"A");
    vl::qv::policy::QueryRuleList xRules;
    for (const char16_t* psz : {u"department", u"title"}) {
        vl::qv::policy::QueryRule x;
        x.m_sAttributeName = psz;
        x.m_sValue.assign(1, u'v');
        xRules.Add(x);
    }
    xA->SetQueryRules(xRules);
    xA->SetContainerSearchFlags(vl::qv::policy::POLICY_SEARCH_SUBTREE);
    VLStringWCHAR sError;
    ASSERT_EQ(Cache().SavePolicy(ProxyContext(), *xA, sError), 0) << N(sError);
    const vl::qv::PolicyID nA = xA->GetID();
    ASSERT_EQ(Cache().UpdatePolicyAssociation(xA, {sGroup1, sGroup3}, sError, ProxyContext()), 0)
        << N(sError);
    ASSERT_EQ(Cache().SetExceptions({sUser1}, nA, vl::qv::policy::POLICY_EXCEPTION_EXCLUDE, ProxyContext()),
              0);
    ASSERT_EQ(
        Cache().SetExceptions({sUser1, sUser2}, nA, vl::qv::policy::POLICY_EXCEPTION_INCLUDE, ProxyContext()),
        0);
    ASSERT_EQ(Cache().SetExceptions({sUser2}, nA, vl::qv::policy::POLICY_EXCEPTION_INCLUDE, ProxyContext()),
              0);
    ASSERT_EQ(Cache().SetQueryTargets({sTargets}, nA, ProxyContext()), 0);
    ASSERT_EQ(Cache().SetPolicyModifier(u"CN=Admin", sError, nA), 0);
    EXPECT_EQ(Query("SELECT modifier FROM policies WHERE id=" + std::to_string(nA)), "CN=Admin");
    EXPECT_NE(Query("SELECT modified_ts FROM policies WHERE id=" + std::to_string(nA)), "NULL");

    PolicyDataRef xCached;
    ASSERT_EQ(Cache().GetPolicy(nA, xCached), 0);
    EXPECT_EQ(xCached->GetQueryRules().GetCount(), 2u);
    ObjectTextSet xSet;
    ASSERT_EQ(xCached->GetIncludedGUIDs(xSet), 0);
    EXPECT_EQ(xSet, ObjectTextSet{sUser2});
    ASSERT_EQ(xCached->GetExcludedGUIDs(xSet), 0);
    EXPECT_EQ(xSet, ObjectTextSet{sUser1});
    ASSERT_EQ(xCached->GetAssociatedGUIDs(xSet), 0);
    EXPECT_EQ(xSet, (ObjectTextSet{sGroup1, sGroup3}));
    ASSERT_EQ(xCached->GetQueryTargetFDNs(xSet), 0);
    ASSERT_EQ(xSet.size(), 1u);
    EXPECT_EQ(vl::CompareWStringNoCase(*xSet.begin(), W(Targets())), 0);
    VLStringWCHAR sXML;
    ASSERT_EQ(xCached->ToXML(sXML), 0);
    EXPECT_NE(N(sXML).find("<GUID>" + N(sGroup1) + "</GUID>"), std::string::npos) << N(sXML);

    // Policy B: an LDAP filter, associated with group 2 and then group 3,
    // which moves group 3 away from A.
    PolicyDataRef xB = PolicyDataRef::Adopt(new PolicyData());
    xB->SetName(u"B");
    xB->SetUseLdap(true);
    xB->SetLdapQuery(u"(&(company=x)(l>=y))");
    ASSERT_EQ(Cache().SavePolicy(ProxyContext(), *xB, sError), 0) << N(sError);
    const vl::qv::PolicyID nB = xB->GetID();
    ASSERT_EQ(Cache().UpdatePolicyAssociation(xB, {sGroup2, sGroup3}, sError, ProxyContext()), 0)
        << N(sError);
    ASSERT_EQ(xCached->GetAssociatedGUIDs(xSet), 0);
    EXPECT_EQ(xSet, ObjectTextSet{sGroup1});

    PolicyList xList;
    ASSERT_EQ(Cache().GetAssociatedPolicyIDsByFDN(W(Group(3)), xList), 0);
    EXPECT_EQ(Names(xList), "B");
    ASSERT_EQ(Cache().GetAssociatedPolicyIDsByGUID(sGroup1, xList), 0);
    EXPECT_EQ(Names(xList), "A");
    EXPECT_EQ(Cache().GetAssociatedPolicyIDsByGUID(u"{0D000000-0000-0000-0000-0000000000FF}", xList),
              vl::qv::policy::VLR_NO_POLICIES_APPLY);
    EXPECT_TRUE(xList.empty());
    ASSERT_EQ(Cache().GetExplicitIncludePolicyIDs(W(User(2)), xList), 0);
    EXPECT_EQ(Names(xList), "A");
    ASSERT_EQ(Cache().GetExplicitIncludePolicyIDs(W(User(1)), xList), 0);  // excluded only
    EXPECT_TRUE(xList.empty());
    EXPECT_EQ(Cache().GetExplicitIncludePolicyIDs(W(Deep()), xList), vl::qv::policy::VLR_NO_POLICIES_APPLY);
    for (const char16_t* psz : {u"policies", u"exceptions; DROP TABLE policies", u""})
        EXPECT_EQ(Cache().GetPolicyIDsFromTable(psz, 1, xList), vl::VLR_INVALID_PARAMETER) << N(psz);

    // Query targets: the target itself whatever the flags, below it only
    // with the subtree flags.
    ASSERT_EQ(Cache().GetQueryTargetPolicyIDsByFDN(W(Targets()), xList), 0);
    EXPECT_EQ(Names(xList), "A");
    ASSERT_EQ(Cache().GetQueryTargetPolicyIDsByFDN(W(Deep()), xList), 0);
    EXPECT_EQ(Names(xList), "A");
    ASSERT_EQ(Cache().SetQueryTargets({sTargets}, nB, ProxyContext()), 0);  // B searches children only
    ASSERT_EQ(Cache().ReloadPolicy(nB, ProxyContext()), 0);
    ASSERT_EQ(Cache().GetQueryTargetPolicyIDsByFDN(W(Deep()), xList), 0);
    EXPECT_EQ(Names(xList), "A");
    ASSERT_EQ(Cache().GetQueryTargetPolicyIDsByFDN(W(Targets()), xList), 0);
    EXPECT_EQ(Names(xList), "A,B");

    // Synchronization reads the same through the globals' policy source.
    vl::qv::policy::PolicySyncSource& xSync = *m_pGlobals->GetPolicySyncSource();
    vl::qv::policy::SyncPolicyList xHeld;
    ASSERT_EQ(xSync.GetQueryTargetPolicies(W(Sub()), xHeld), 0);
    ASSERT_EQ(xHeld.size(), 1u);
    EXPECT_EQ(xHeld[0]->GetID(), nA);
    EXPECT_EQ(xSync.GetQueryTargetPolicies(W(Root()), xHeld), vl::qv::policy::VLR_NO_POLICIES_APPLY);
    ASSERT_EQ(xSync.GetAssociatedPolicies(W(Group(2)), xHeld), 0);
    ASSERT_EQ(xHeld.size(), 1u);
    EXPECT_EQ(xHeld[0]->GetID(), nB);
    vl::qv::policy::SyncPolicyRef xHold;
    ASSERT_EQ(xSync.GetPolicy(nA, xHold), 0);
    vl::qv::policy::GUIDSet xGUIDs;
    ASSERT_EQ(xSync.GetIncludedGUIDs(*xHold, xGUIDs), 0);
    EXPECT_EQ(xGUIDs, vl::qv::policy::GUIDSet{sUser2});
    EXPECT_EQ(xSync.GetPolicy(12345, xHold), vl::qv::policy::VLR_POLICY_NOT_FOUND);
    EXPECT_FALSE(xHold);

    // The monitor's filter: the associated groups of its domain with the
    // names their policies compare; another domain gets only the null GUID.
    const EventComponentControl xControl = ControlOf(sMonitor);
    std::string sExpected = std::string("2:") + kNullGUID;
    for (const std::string& s : std::set<std::string>{Upper(sGroup1), Upper(sGroup2), Upper(sGroup3)})
        sExpected += ",2:" + s;
    EXPECT_EQ(Included(xControl), sExpected);
    EXPECT_EQ(Attributes(xControl), "company,department,l,title");
    EXPECT_GT(xControl.GetFilterTimeStamp(), 0);
    EventComponentControl xOther;
    ASSERT_EQ(Cache().GenerateComponentControl(ProxyContext(), xOther, u"DC=elsewhere,DC=test"), 0);
    EXPECT_EQ(Included(xOther), std::string("2:") + kNullGUID);
    EXPECT_EQ(Attributes(xOther), "");

    // Deleting: refused while transactions name the policy.
    Exec("INSERT INTO schedules (policy_id) VALUES (" + std::to_string(nB) +
         ");"
         "INSERT INTO transactions (policy_id) VALUES (" +
         std::to_string(nB) + ")");
    EXPECT_EQ(Cache().DeletePolicy(nB), vl::qv::policy::VLR_POLICY_IN_USE);
    ASSERT_EQ(ProxyContext().Impersonate(), 0);
    EXPECT_EQ(Cache().GetPolicyName(nB), u"B");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM policies"), "2");
    Exec("DELETE FROM transactions");
    ASSERT_EQ(Cache().DeletePolicy(nB), 0);
    ASSERT_EQ(ProxyContext().Impersonate(), 0);  // the deletion ended it
    EXPECT_EQ(Cache().GetPolicy(nB, xCached), vl::qv::policy::VLR_POLICY_NOT_FOUND);
    const std::string sB = std::to_string(nB);
    for (const char* pszTable : {"policy_associations", "exceptions", "policy_query_targets", "schedules"})
        EXPECT_EQ(Query(std::string("SELECT COUNT(*) FROM ") + pszTable + " WHERE policy_id=" + sB), "0")
            << pszTable;
    const EventComponentControl xAfter = ControlOf(sMonitor);
    EXPECT_EQ(Included(xAfter), "2:" + std::string(kNullGUID) + ",2:" + Upper(sGroup1));
    EXPECT_EQ(Attributes(xAfter), "department,title");
}

// A policy's group the directory fails to look up for a passing cause (here
// the DC's port refuses connections, as while it restarts) is not left out of
// the monitors' filters: they keep their controls, and a heartbeat makes them
// again once the retry is due.
TEST_F(PolicyCacheTest, AControlTheDirectoryFailsToMakeIsMadeAgainByTheHeartbeats) {
    Rebuild();
    const VLStringWCHAR sMonitor = u"{0D000000-0000-0000-0000-000000000003}";
    ASSERT_EQ(Beat(sMonitor, Dc().base_dn), 0);
    const VLStringWCHAR sGroup = GUIDOf(Group(1));
    PolicyDataRef xA = PolicyDataRef::Adopt(new PolicyData());
    xA->SetName(u"Refused");
    VLStringWCHAR sError;
    ASSERT_EQ(Cache().SavePolicy(ProxyContext(), *xA, sError), 0) << N(sError);
    ASSERT_EQ(Cache().UpdatePolicyAssociation(xA, {sGroup}, sError, ProxyContext()), 0) << N(sError);
    const std::string sIncluded = std::string("2:") + kNullGUID + ",2:" + Upper(sGroup);
    ASSERT_EQ(Included(ControlOf(sMonitor)), sIncluded);
    const std::int64_t nStamp = ControlOf(sMonitor).GetFilterTimeStamp();

    {
        const qvtest::RefusedDirectory xRefused;
        EXPECT_EQ(Cache().ReloadPolicy(xA->GetID(), ProxyContext()), 0);  // what was stored stands
    }
    EXPECT_EQ(Included(ControlOf(sMonitor)), sIncluded);
    EXPECT_EQ(ControlOf(sMonitor).GetFilterTimeStamp(), nStamp);

    ASSERT_EQ(Beat(sMonitor, Dc().base_dn), 0);  // the retry is not due yet
    EXPECT_EQ(ControlOf(sMonitor).GetFilterTimeStamp(), nStamp);
    Registry().SetControlRetrySeconds(0);
    ASSERT_EQ(Beat(sMonitor, Dc().base_dn), 0);
    EXPECT_EQ(Included(ControlOf(sMonitor)), sIncluded);
    EXPECT_GT(ControlOf(sMonitor).GetFilterTimeStamp(), nStamp);
}

// Heartbeats that authorize monitors (registry lock, then the cache lock)
// against rebuilds, reloads, deletions (cache lock, then the registry lock)
// and logger changes (globals lock, then the cache lock), for 10 s. A hang
// fails the test through the watchdog.
TEST_F(PolicyCacheTest, LockOrderUnderLoad) {
    Exec("INSERT INTO policies (id, name) VALUES (1, 'One'), (2, 'Two')");
    Rebuild();
    PolicyDataRef xOne;
    ASSERT_EQ(Cache().GetPolicy(1, xOne), 0);
    VLStringWCHAR sError;
    ASSERT_EQ(Cache().UpdatePolicyAssociation(xOne, {GUIDOf(Group(1))}, sError, ProxyContext()), 0)
        << N(sError);

    std::atomic<bool> bStop{false};
    std::atomic<int> nDone{0}, nFailures{0}, nLastFailure{0};
    std::atomic<long> nOperations{0};
    auto worker = [&](auto&& fnStep) {
        return std::thread([&, fnStep] {
            ProxyContext().Impersonate();
            for (int i = 0; !bStop; ++i) {
                fnStep(i);
                ++nOperations;
            }
            ProxyContext().RevertToSelf();
            ++nDone;
        });
    };
    std::vector<std::thread> vThreads;
    for (int t = 0; t < 4; ++t) {
        vThreads.push_back(worker([&, t](int i) {
            char buf[64];
            // New monitors first, then the same ones again (the file grows with
            // each); 16 in all, as many as one address may register.
            std::snprintf(buf, sizeof buf, "{0D%06X-0000-0000-0000-%012X}", t, i % 4);
            const VLStringWCHAR sGUID = W(buf);
            // Each monitor watches a domain of its own, so each is authorized on sight.
            const vl::VLResult r =
                Beat(sGUID, "DC=m" + std::to_string(t) + "x" + std::to_string(i % 4) + "," + Dc().base_dn);
            if (r != 0) {
                ++nFailures;
                nLastFailure = r;
            }
            Registry().SetAuthorized(sGUID, false);
            Registry().SetAuthorized(sGUID, true);
        }));
    }
    vThreads.push_back(worker([&](int) {
        if (Cache().StartRebuild() == 0) Cache().WaitForRebuild(60000);
    }));
    vThreads.push_back(worker([&](int) { Cache().ReloadPolicy(1, ProxyContext()); }));
    vThreads.push_back(worker([&](int i) {
        // Delete and re-create a policy of its own.
        Exec("INSERT OR IGNORE INTO policies (id, name) VALUES (3, 'Three')");
        Cache().LoadPolicy(3);
        if (i % 2 == 0) Cache().DeletePolicy(3);
    }));
    vThreads.push_back(worker([&](int) {
        m_pGlobals->SetLogger(nullptr);
        m_pGlobals->ReleaseLogger();
    }));

    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bStop = true;
    // Watchdog: every thread must see the stop within a minute.
    const auto tLimit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (nDone < static_cast<int>(vThreads.size()) && std::chrono::steady_clock::now() < tLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (nDone < static_cast<int>(vThreads.size())) {
        ADD_FAILURE() << "deadlock: " << vThreads.size() - nDone << " threads still blocked";
        std::_Exit(1);
    }
    for (auto& t : vThreads) t.join();
    EXPECT_EQ(nFailures, 0) << "last failure " << nLastFailure;
    EXPECT_GT(nOperations, 20);
    std::uint32_t nAuthorized = 0, nTotal = 0;
    ASSERT_EQ(Registry().CountEventMonitors(nAuthorized, nTotal), 0);
    EXPECT_GT(nTotal, 4u);
}

}  // namespace
