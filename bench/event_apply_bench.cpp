// The engine's event processor against the test domain controller: users
// below an OU of their own and one policy over that OU managing a group, one
// CreateUserEvent per user queued while processing is stopped, then
// StartProcessing and the time until no event is left, with the default
// workers. Beside it, in the same run, the floor of that work: one search
// reading the users (with their GUIDs and groups), then one ldapmodify adding
// them to the group in batches of 1,000. Both start with the users out of the
// group, so both make the same membership writes. Prints both times and the
// ratio (goal: within 2x of the floor).
//
//   QV_TESTDC_DIR=/tmp/qv-dev-dc event_apply_bench [users (5000)]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_dc.h"
#include "common/ds/vl_ds_context.h"
#include "engine/events/qv_event_classes.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/policy/qv_policy_cache_sync.h"
#include "engine/policy/qv_policy_sync.h"
#include "tests/support/engine_events_env.h"
#include "tests/support/engine_processor_env.h"

// testdc_objects.h brings ldap.h, whose LDAP codes are macros: after every
// header of ours.
#include "tests/support/testdc_objects.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vl::VLResult;
using vl::VLStringWCHAR;

// Filled by LoadTestDcFacts at the start of main, before any reader; the search, modify and delete
// helpers all take it, together with the password file, to reach the test domain.
qvbench::Facts g_facts;
// Null until main has loaded the facts, because it is built from ADMIN_PASSWORD. It has to outlive
// the last AdminTool command, the removal of the OU, so main resets it at the very end.
std::unique_ptr<qvbench::PasswordFile> g_password;

// The processor's globals with the proxy's logon (the administrator's).
class BenchGlobals : public qvtest::ProcessorGlobals {
public:
    // Answers true without checking the logon, so m_xProxy must be logged on before the processor
    // runs; main does that right after opening the databases.
    bool GetProxyDSContext(vl::ds::VLDSContext& xContext) override {
        xContext = m_xProxy;
        return true;
    }
    vl::ds::VLDSContext m_xProxy;
};

// xGUIDs[i] belongs to the user CN=u<i>. RunProcessor and RunFloor rebuild the name from the index
// alone, so the list must keep its creation order and have no gaps.
struct Users {
    std::string sOU, sGroup;
    std::vector<VLStringWCHAR> xGUIDs;
};

// The production directory of the synchronization, with each kind of call
// counted and timed: where the processor's time goes on the wire, beside
// what it spends in itself.
class TimedDirectory : public vl::qv::policy::SyncDirectory {
public:
    using Base = vl::qv::policy::SyncDirectory;
    // Each kind is an index into the three counter arrays and into kNames in Print, so a new kind
    // needs its name at the same position there. kKinds is the array size and must stay last.
    enum Kind { kFindByGUIDs, kFindUsers, kAddMembers, kRemoveMembers, kOther, kKinds };

    // The Base:: qualifier matters in this and the other overrides: an unqualified call would
    // dispatch back to the override and recurse without end. Searches pass 0 values, which leaves
    // the value column to membership changes.
    VLResult FindUsers(vl::ds::VLDSContext& c, const VLStringWCHAR& sBase, std::int32_t eScope,
                       const VLStringWCHAR& sFilter, vl::qv::policy::FDNSet& xOut) override {
        return Time(kFindUsers, 0, [&] { return Base::FindUsers(c, sBase, eScope, sFilter, xOut); });
    }
    VLResult GetGroupMembers(vl::ds::VLDSContext& c, const VLStringWCHAR& sGroup, vl::qv::policy::FDNSet& x,
                             vl::qv::policy::FDNSet& y) override {
        return Time(kOther, 0, [&] { return Base::GetGroupMembers(c, sGroup, x, y); });
    }
    VLResult GetFDNFromGUID(vl::ds::VLDSContext& c, const VLStringWCHAR& sGUID, VLStringWCHAR& s) override {
        return Time(kOther, 0, [&] { return Base::GetFDNFromGUID(c, sGUID, s); });
    }
    VLResult GetObjectGUID(vl::ds::VLDSContext& c, const VLStringWCHAR& sFDN, VLStringWCHAR& s) override {
        return Time(kOther, 0, [&] { return Base::GetObjectGUID(c, sFDN, s); });
    }
    VLResult GetGroupsOf(vl::ds::VLDSContext& c, const VLStringWCHAR& sFDN,
                         vl::qv::policy::FDNSet& x) override {
        return Time(kOther, 0, [&] { return Base::GetGroupsOf(c, sFDN, x); });
    }
    VLResult FindByGUIDs(vl::ds::VLDSContext& c, const vl::qv::policy::GUIDSet& xGUIDs,
                         std::map<VLStringWCHAR, FoundObject>& xOut) override {
        return Time(kFindByGUIDs, 0, [&] { return Base::FindByGUIDs(c, xGUIDs, xOut); });
    }
    VLResult AddMembers(vl::ds::VLDSContext& c, const VLStringWCHAR& sGroup, const vl::qv::policy::FDNSet& x,
                        FailureMap& xFailures) override {
        return Time(kAddMembers, x.size(), [&] { return Base::AddMembers(c, sGroup, x, xFailures); });
    }
    // Counts the members asked for, whatever ends up in xFailures: one call with 300 names adds 1
    // call and 300 values.
    VLResult RemoveMembers(vl::ds::VLDSContext& c, const VLStringWCHAR& sGroup,
                           const vl::qv::policy::FDNSet& x, FailureMap& xFailures) override {
        return Time(kRemoveMembers, x.size(), [&] { return Base::RemoveMembers(c, sGroup, x, xFailures); });
    }
    // The single-member forms go under kOther, so the rows for adds and removes show only calls
    // made through the set forms.
    VLResult AddMember(vl::ds::VLDSContext& c, const VLStringWCHAR& sGroup, const VLStringWCHAR& s) override {
        return Time(kOther, 1, [&] { return Base::AddMember(c, sGroup, s); });
    }
    VLResult RemoveMember(vl::ds::VLDSContext& c, const VLStringWCHAR& sGroup,
                          const VLStringWCHAR& s) override {
        return Time(kOther, 1, [&] { return Base::RemoveMember(c, sGroup, s); });
    }

    // The summed time can exceed the wall time, since calls overlap: four workers each waiting 2 s
    // in the same 2 s give 8 s here. Kinds without a call are left out.
    void Print(double dWall) const {
        static const char* const kNames[] = {"find by GUIDs", "match searches", "member adds",
                                             "member removes", "other calls"};
        std::printf("processor's directory calls (time summed over the workers; wall %.2f s):\n", dWall);
        for (int k = 0; k < kKinds; ++k) {
            if (m_nCalls[k] == 0) continue;
            std::printf("  %-15s %5llu calls %7llu values %8.2f s\n", kNames[k],
                        static_cast<unsigned long long>(m_nCalls[k].load()),
                        static_cast<unsigned long long>(m_nValues[k].load()), m_nMicros[k].load() / 1e6);
        }
    }

private:
    // Runs the call and passes its result on unchanged. Failed calls are counted and timed like
    // successful ones, so the figures cover everything sent through the directory.
    template <typename F>
    VLResult Time(Kind k, std::size_t nValues, F&& f) {
        const auto t0 = Clock::now();
        const VLResult r = f();
        // Workers run this at the same time, hence the atomics. The three updates are not one step
        // together, so the numbers of a kind agree only once the workers are idle; main prints
        // after RunProcessor has returned.
        m_nMicros[k] += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        ++m_nCalls[k];
        m_nValues[k] += nValues;
        return r;
    }
    std::atomic<std::uint64_t> m_nCalls[kKinds] = {}, m_nValues[kKinds] = {}, m_nMicros[kKinds] = {};
};

// The users and the group below a new OU, and the users' GUIDs.
bool MakeUsers(const qvtest::TestDc& dc, vl::ds::VLDSContext& xProxy, int nUsers, Users& x) {
    // The process id keeps runs apart: process 4321 works below OU=qvapply4321. Account names are
    // unique across the whole domain and not just within an OU, so they carry the tag as well.
    const std::string sTag = "qvapply" + std::to_string(::getpid());
    // Set before anything is created. main takes a non-empty sOU as the sign that there may be
    // something to delete, which also covers a creation that failed halfway.
    x.sOU = "OU=" + sTag + "," + dc.base_dn;
    x.sGroup = "CN=g," + x.sOU;
    // The OU comes first because a directory refuses an entry whose parent does not exist yet. The
    // group starts without members, the state both runs have to start from.
    std::vector<qvtest::DirObject> objects = {
        {x.sOU, {{"objectClass", {"organizationalUnit"}}}},
        {x.sGroup, {{"objectClass", {"group"}}, {"sAMAccountName", {sTag + "-g"}}}}};
    for (int i = 0; i < nUsers; ++i) {
        const std::string sName = std::string("u").append(std::to_string(i));
        objects.push_back({"CN=" + sName + "," + x.sOU,
                           {{"objectClass", {"user"}}, {"sAMAccountName", {sTag + "-" + sName}}}});
    }
    const std::string sError = qvtest::AddObjects(dc, objects);
    if (!sError.empty()) {
        std::fprintf(stderr, "cannot make the users: %s\n", sError.c_str());
        return false;
    }
    // The reads below run under the proxy's identity. The loop leaves by break rather than return,
    // so RevertToSelf is reached after a failed read too.
    if (xProxy.Impersonate() != 0) return false;
    for (int i = 0; i < nUsers; ++i) {
        vl::qv::DSObjectData xUser;
        if (xUser.LoadFromDirectoryByFDN(vl::UTF8ToWString("CN=u" + std::to_string(i) + "," + x.sOU),
                                         xProxy) != 0)
            break;
        x.xGUIDs.push_back(xUser.GUID);
    }
    xProxy.RevertToSelf();
    // A read that failed shows up here as a short list: if u3000 of 5000 cannot be loaded, the
    // list holds 3000 GUIDs and the setup fails instead of benchmarking fewer users than asked
    // for.
    return static_cast<int>(x.xGUIDs.size()) == nUsers;
}

// The policy over the users' OU that manages the group (query: every user).
bool MakePolicy(const Users& x, const VLStringWCHAR& sGroupGUID) {
    vl::sql::SQLQuery q;
    // Turns a UTF-8 string into a bound parameter, so names reach the statement as values and need
    // no quoting inside the SQL text.
    const auto W = [](const std::string& s) {
        return vl::sql::SQLParamList::value_type(vl::UTF8ToWString(s));
    };
    // The chain runs left to right and stops at the first failure. The order counts: the rows
    // linking the policy to the OU and to the group look up ids that the inserts into ds_objects
    // just before them created. The fixed policy id 1 is free because the databases lie in a new
    // folder. '{ou}' is no real GUID, just the key by which the next statement finds the row.
    return q.ExecuteNonQuery(
               u"INSERT INTO policies (id, name, enabled, use_ldap, ldap_query, "
               u"container_search_flags) VALUES (1, 'bench', 1, 1, '(objectClass=user)', 2)") == 0 &&
           q.ExecuteNonQuery(u"INSERT INTO ds_objects (guid, fdn, type) VALUES ('{ou}', ?, 7)", {W(x.sOU)}) ==
               0 &&
           q.ExecuteNonQuery(
               u"INSERT INTO policy_query_targets (policy_id, object_id) SELECT 1, id FROM "
               u"ds_objects WHERE guid = '{ou}'") == 0 &&
           q.ExecuteNonQuery(u"INSERT INTO ds_objects (guid, fdn, type) VALUES (?, ?, 2)",
                             {vl::sql::SQLParamList::value_type(sGroupGUID), W(x.sGroup)}) == 0 &&
           q.ExecuteNonQuery(
               u"INSERT INTO policy_associations (object_id, policy_id) SELECT id, 1 FROM "
               u"ds_objects WHERE fdn = ?",
               {W(x.sGroup)}) == 0;
}

// The group's members below the OU; -1 when the search fails.
std::int64_t Members(const Users& x) {
    // The attribute list "1.1" is LDAP's way to ask for no attributes at all, so the server
    // returns bare entries, and those are enough for a count.
    return qvbench::CountSearch(g_facts, *g_password, x.sOU, "(memberOf=" + x.sGroup + ")", "1.1");
}

// The group emptied again, so the next run makes the same writes.
bool ClearGroup(const Users& x) {
    FILE* p = ::popen((qvbench::AdminTool(g_facts, *g_password, "ldapmodify") + " >/dev/null").c_str(), "w");
    if (p == nullptr) return false;
    // A delete without values removes the whole attribute, so the members need not be listed. The
    // LDIF goes to the tool through its standard input.
    std::fprintf(p, "dn: %s\nchangetype: modify\ndelete: member\n-\n", x.sGroup.c_str());
    // pclose waits for the tool to end and gives its exit status, so it must come before the
    // count; the other way round, Members would still see the old membership.
    return ::pclose(p) == 0 && Members(x) == 0;
}

// The processor's run: seconds until no event is left; -1 on failure.
double RunProcessor(BenchGlobals& g, const Users& x) {
    using namespace vl::qv::event;
    auto& xProcessor = g.NewProcessor();
    if (xProcessor.LoadObjectTransactionMap() != 0) return -1;
    // All events are queued before the clock starts, so the time to create and queue them is not
    // part of the result.
    for (std::size_t i = 0; i < x.xGUIDs.size(); ++i) {
        VLEventRef xEvent;
        xEvent.Attach(
            new CreateUserEvent(x.xGUIDs[i], vl::UTF8ToWString("CN=u" + std::to_string(i) + "," + x.sOU)));
        if (xProcessor.QueueEvent(xEvent, true, false, false, nullptr) != 0) return -1;
    }
    // Taken before StartProcessing, so starting the workers counts towards the processor's time.
    const auto t0 = Clock::now();
    if (xProcessor.StartProcessing() != 0) return -1;
    // Starts at -1 so that a count that never succeeds ends as a failure and is not mistaken for
    // an empty queue.
    std::int32_t nLeft = -1;
    const auto tEnd = t0 + std::chrono::minutes(10);
    // A failed count makes the loop try again without looking at nLeft. The pause keeps the
    // polling from loading the machine, at the price of noticing the end up to about 5 ms late.
    while ((xProcessor.GetEventCount(nLeft) != 0 || nLeft != 0) && Clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read before StopProcessing, so shutting the workers down is not measured.
    const double dSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    xProcessor.StopProcessing(u"benchmark done");
    if (nLeft != 0) std::fprintf(stderr, "%d events left after 10 minutes\n", nLeft);
    return nLeft == 0 ? dSeconds : -1;
}

// The floor: one search for the users, then one ldapmodify adding them in
// batches of 1,000 values. Seconds; -1 when one fails.
double RunFloor(const Users& x) {
    constexpr std::size_t kBatch = 1000;
    // The clock covers everything the floor needs, including starting both tools and piping the
    // names to ldapmodify.
    const auto t0 = Clock::now();
    const std::int64_t nFound =
        qvbench::CountSearch(g_facts, *g_password, x.sOU, "(objectClass=user)", "objectGUID memberOf");
    // Every user must be found, or the floor would be timed on less reading than the processor's
    // run had.
    if (nFound != static_cast<std::int64_t>(x.xGUIDs.size())) return -1;
    FILE* p = ::popen((qvbench::AdminTool(g_facts, *g_password, "ldapmodify") + " >/dev/null").c_str(), "w");
    if (p == nullptr) return -1;
    for (std::size_t i = 0; i < x.xGUIDs.size(); ++i) {
        // Opens a new LDIF record at each multiple of kBatch, after closing the one before with
        // "-" and a blank line. With 2,500 users, records start at 0, 1000 and 2000, and the last
        // holds 500 names; at 0 there is nothing to close.
        if (i % kBatch == 0)
            std::fprintf(p, "%sdn: %s\nchangetype: modify\nadd: member\n", i ? "-\n\n" : "",
                         x.sGroup.c_str());
        std::fprintf(p, "member: CN=u%zu,%s\n", i, x.sOU.c_str());
    }
    // Closes the last record. One is always open here, since main rejects user counts below 1 and
    // the list was checked to be complete.
    std::fprintf(p, "-\n");
    // Waits until ldapmodify has finished, so the time read next includes the server's answers to
    // every batch.
    if (::pclose(p) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, and the test for nUsers <= 0 below turns that into
    // the usage message.
    const int nUsers = argc > 1 ? std::atoi(argv[1]) : 5000;
    qvtest::TestDc dc;
    std::string sMessage;
    if (!qvbench::LoadTestDcFacts(g_facts) ||
        qvtest::LoadTestDc(dc, sMessage) != qvtest::TestDcLoad::kLoaded || nUsers <= 0) {
        std::fprintf(stderr,
                     "set QV_TESTDC_DIR to a running test DC's folder; the argument is the user count\n");
        return 77;
    }
    qvbench::UseTestDcJoin(g_facts);
    g_password = std::make_unique<qvbench::PasswordFile>(g_facts["ADMIN_PASSWORD"]);

    // mkdtemp writes the final name into this array, so it must be modifiable; the same array
    // later names the folder to remove.
    char szDir[] = "/tmp/qv_apply_bench_XXXXXX";
    // The password file is tested first, so when it fails no folder has been made and returning
    // here leaves none behind.
    if (!g_password->OK() || ::mkdtemp(szDir) == nullptr) return 1;
    BenchGlobals g;
    vl::qv::engine::QVGlobalState* pOuter = vl::qv::engine::SetGlobalState(&g);
    qvtest::TestPolicySource xSource;
    vl::qv::policy::SetPolicySyncSource(&xSource);
    const unsigned nWorkers = g.m_xConfig.m_nWorkerThreadCount;

    // Stays 1 until both runs have succeeded and been printed. Failures from here on do not return
    // but fall through to the shared cleanup at the end.
    int rc = 1;
    Users x;
    vl::qv::DSObjectData xGroup;
    // Each step of this chain relies on the ones before: the policy rows need open databases,
    // loading the users needs the proxy's logon, and the policy needs the group's GUID from the
    // directory.
    if (g.OpenFolder(szDir) != 0) {
        std::fprintf(stderr, "cannot open the databases in %s\n", szDir);
    } else if (g.m_xProxy.Logon(vl::UTF8ToWString(g_facts["ADMIN_UPN"]),
                                vl::UTF8ToWString(g_facts["ADMIN_PASSWORD"]),
                                vl::ds::ds_logon_type_network) != 0) {
        std::fprintf(stderr, "the proxy's logon failed\n");
    } else if (!MakeUsers(dc, g.m_xProxy, nUsers, x) || g.m_xProxy.Impersonate() != 0 ||
               xGroup.LoadFromDirectoryByFDN(vl::UTF8ToWString(x.sGroup), g.m_xProxy) != 0 ||
               g.m_xProxy.RevertToSelf() != 0 || !MakePolicy(x, xGroup.GUID)) {
        std::fprintf(stderr, "cannot set up the users and the policy\n");
    } else {
        // The engine's policy source: the policy cache, rebuilt from the database.
        auto* pCache = new vl::qv::policy::PolicyCache(&g);
        // The rebuild must come after MakePolicy, because the cache takes the policy from the rows
        // written there. It is waited for here, up to 120 seconds, so that it does not run into
        // the measured time.
        if (pCache->StartRebuild() != 0 || !pCache->WaitForRebuild(120000) ||
            pCache->GetLastRebuildResult() != 0)
            std::fprintf(stderr, "the policy cache's rebuild failed: %d\n", pCache->GetLastRebuildResult());
        vl::qv::policy::PolicyCacheSyncSource xCacheSource(*pCache);
        vl::qv::policy::SetPolicySyncSource(&xCacheSource);
        TimedDirectory xTimed;
        vl::qv::policy::SetSyncDirectory(&xTimed);
        const double dProcessor = RunProcessor(g, x);
        // xTimed and xCacheSource are locals of this block, so both are taken out of use before it
        // ends, and the cache is released only after its source has been replaced.
        vl::qv::policy::SetSyncDirectory(nullptr);
        vl::qv::policy::SetPolicySyncSource(&xSource);
        pCache->Release(vl::VL_REFCOUNT_TYPE_1);
        // Counted before ClearGroup, which wipes the evidence of what the processor wrote.
        const std::int64_t nAfterProcessor = Members(x);
        const bool bCleared = ClearGroup(x);
        // The floor runs only on a group known to be empty; otherwise its writes would not match
        // the processor's.
        const double dFloor = bCleared ? RunFloor(x) : -1;
        const std::int64_t nAfterFloor = Members(x);
        // Timings are printed only if both runs put every user into the group, so a run that is
        // fast because it skipped writes never gets a ratio.
        if (nAfterProcessor != nUsers || nAfterFloor != nUsers) {
            std::fprintf(stderr, "members after the processor: %lld, after the floor: %lld (of %d)\n",
                         static_cast<long long>(nAfterProcessor), static_cast<long long>(nAfterFloor),
                         nUsers);
        } else if (dProcessor > 0 && dFloor > 0) {
            std::printf("processor  %6d events in %7.2f s  %8.1f events/s  (%u workers)\n", nUsers,
                        dProcessor, nUsers / dProcessor, nWorkers);
            std::printf(
                "floor      %6d users  in %7.2f s  %8.1f users/s   (one search, ldapmodify in batches "
                "of 1,000)\n",
                nUsers, dFloor, nUsers / dFloor);
            xTimed.Print(dProcessor);
            double xLoad[1] = {0};
            if (::getloadavg(xLoad, 1) == 1) std::printf("load average (1 min) %.1f\n", xLoad[0]);
            // A processor time of 6 s against a floor of 4 s gives 1.50 and "met"; 12 s gives 3.00
            // and "resolved, goal not met"; 24 s gives 6.00 and "not met". The verdict does not
            // change the exit code, which is 0 in all three cases.
            const double dRatio = dProcessor / dFloor;
            std::printf("ratio %.2fx of the floor (goal <= 2x, resolves at 5x): %s\n", dRatio,
                        dRatio <= 2   ? "met"
                        : dRatio <= 5 ? "resolved, goal not met"
                                      : "not met");
            std::fflush(stdout);  // before the long removal of the users
            rc = 0;
        }
    }
    if (!x.sOU.empty()) {
        // -r deletes the entries below the OU too; without it the server would refuse to delete an
        // OU that still has children. The quotes keep the shell from splitting the name.
        const std::string sDelete =
            qvbench::AdminTool(g_facts, *g_password, "ldapdelete") + " -r '" + x.sOU + "' >/dev/null 2>&1";
        if (std::system(sDelete.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", x.sOU.c_str());
    }
    // The processor goes first, while the policy source, the global state and the folder with its
    // databases are all still in place.
    g.m_pProcessor.reset();
    vl::qv::policy::SetPolicySyncSource(nullptr);
    vl::qv::engine::SetGlobalState(pOuter);
    std::error_code ec;
    // The error_code form does not throw, so a folder that cannot be removed leaves the result of
    // the benchmark as it is.
    stdfs::remove_all(szDir, ec);
    g_password.reset();
    return rc;
}
