// The event monitor under one large group change against the test domain
// controller: N users (default 2,500) and a group below a fresh OU, made
// while DirSync polls every P = 1000 ms and the processor runs over one data
// folder (their creation records fill the replica), department watched. One
// `ldapmodify` adds all N users to the group and, at once after its reply, a
// second one changes one member's department, as a change made right after a
// large synchronization. Timed from the group modify's reply until its N
// member-add records are on disk, with the stages the pipeline's hooks see
// (the poll that queued it ending, the group evaluated, its entry file and
// member folders written, its record files written, the N-th record
// queued) and the syncs the store made meanwhile (goal: none per member),
// beside `ldapsearch` of the group's N members with the attributes DirSync
// asks for (goal: within 3x of it, busy or quiet); and from the department
// change's reply until its record is on disk, beside P (goal: at most
// P + 2 s). The record folder is listed every 50 ms: each listing reads
// thousands of names, taken from the processor on a small machine.
//
//   QV_TESTDC_DIR=/tmp/qv-dev-dc monitor_group_bench [users]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_dc.h"
#include "common/core/vl_file_atomic.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "tests/support/monitor_pipeline.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPollMs = 1000;
constexpr auto kListEvery = std::chrono::milliseconds(50);

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double Seconds(std::int64_t nFrom, std::int64_t nTo) {
    return static_cast<double>(nTo - nFrom) / 1e9;
}

double Seconds(Clock::time_point tFrom, Clock::time_point tTo) {
    return std::chrono::duration<double>(tTo - tFrom).count();
}

// What the pipeline's hooks see once armed (steady clock, ns; 0: not yet).
// Nothing else changes in the bench's domain then, so the first poll that
// queues an entry queued the group, and the first N records are its own.
struct Moments {
    std::size_t nMembers = 0;
    std::atomic<bool> bArmed{false};
    std::atomic<bool> bPollQueued{false};
    std::atomic<std::int64_t> tPollEnd{0};  // the poll that queued the group ended, the processor woken
    std::atomic<std::int64_t> tGroupEvaluated{0};
    std::atomic<int> nGroupPasses{0};
    std::atomic<std::int64_t> tGroupWritten{0};  // its entry file replaced, its member folders not yet
    std::atomic<std::int64_t> tGroupSaved{0};    // its member folders too
    // A pass queues its records once all their files are written; the pass
    // whose count reaches N is the group's (the department change's record
    // may come before or after it).
    std::atomic<std::int64_t> tPassFirstQueued{0};
    std::atomic<std::int64_t> tFirstQueued{0};  // the group's files written, its first record queued
    std::atomic<std::int64_t> tGroupQueued{0};  // its N-th record queued
    std::atomic<std::uint64_t> nPollsEnded{0};

    void MonitorPoint(const char* psz, std::uint64_t) {
        if (std::strcmp(psz, "queued") == 0) bPollQueued = true;
        if (std::strcmp(psz, "iteration-end") != 0) return;
        ++nPollsEnded;
        if (bArmed && bPollQueued && tPollEnd == 0) tPollEnd = Now();
        bPollQueued = false;
    }
    void Evaluated(const vl::qv::event_monitor::ProcessorRun& xRun) {
        if (!bArmed || xRun.xCNE.m_eObjectType != vl::ds::ds_object_class_group) return;
        ++nGroupPasses;
        std::int64_t nZero = 0;
        tGroupEvaluated.compare_exchange_strong(nZero, Now());
    }
    void EntryPoint(const char* psz, const vl::qv::event_monitor::PartialReplicaEntry& xEntry) {
        if (!bArmed || xEntry.m_eObjectType != vl::ds::ds_object_class_group ||
            std::strcmp(psz, "entry-written") != 0)
            return;
        std::int64_t nZero = 0;
        tGroupWritten.compare_exchange_strong(nZero, Now());
    }
    void ProcessorPoint(const char* psz, std::uint64_t n) {
        if (!bArmed) return;
        if (std::strcmp(psz, "entry-saved") == 0 && tGroupWritten != 0) {
            std::int64_t nZero = 0;
            tGroupSaved.compare_exchange_strong(nZero, Now());
        }
        if (std::strcmp(psz, "record-queued") != 0) return;
        if (n == 1) tPassFirstQueued = Now();
        if (n != nMembers) return;
        tGroupQueued = Now();
        tFirstQueued = tPassFirstQueued.load();
    }
};

std::string ReadFile(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until at least n record files are in dir beyond those in xBefore;
// the moment each new one was first seen, or false at the deadline.
bool WaitForRecords(const stdfs::path& dir, const std::set<std::string>& xBefore, std::size_t n,
                    Clock::time_point deadline, std::map<std::string, Clock::time_point>& xSeen) {
    for (;;) {
        std::vector<std::string> xNames;
        qvbench::RecordFiles(dir, &xNames);
        const auto t = Clock::now();
        for (std::string& s : xNames)
            if (xBefore.count(s) == 0) xSeen.emplace(std::move(s), t);
        if (xSeen.size() >= n) return true;
        if (t >= deadline) return false;
        std::this_thread::sleep_for(kListEvery);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int nUsers = argc > 1 ? std::atoi(argv[1]) : 2500;
    qvbench::Facts xFacts;
    if (!qvbench::LoadTestDcFacts(xFacts) || nUsers <= 0) {
        std::fprintf(stderr,
                     "set QV_TESTDC_DIR to a running test DC's folder; the argument is the user count\n");
        return 77;
    }
    const auto nMembers = static_cast<std::size_t>(nUsers);
    qvbench::UseTestDcJoin(xFacts);
    qvbench::PasswordFile xPassword(xFacts["ADMIN_PASSWORD"]);
    if (!xPassword.OK()) return 2;
    const std::string sTag = std::to_string(::getpid());
    const std::string sOU = "OU=qvgroup" + sTag + "," + xFacts["BASE_DN"];
    const std::string sGroup = "CN=qvgg" + sTag + "," + sOU;
    const auto User = [&](int i) {
        char sz[64];
        std::snprintf(sz, sizeof sz, "qvgu%s_%05d", sTag.c_str(), i);
        return std::string(sz);
    };
    auto tool = [&](const char* psz) { return qvbench::AdminTool(xFacts, xPassword, psz); };

    char tmpl[] = "/tmp/qv_group_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 4;
    const std::string sDir = tmpl;
    const stdfs::path ereDir = stdfs::path(sDir) / "data/cache/ere";
    Moments xMoments;
    xMoments.nMembers = nMembers;
    vl::qv::event_monitor::ProcessorTestHooks xHooks;
    xHooks.fnEvaluated = [&](vl::qv::event_monitor::ProcessorRun& xRun) { xMoments.Evaluated(xRun); };
    xHooks.fnPoint = [&](const char* psz, std::uint64_t n) { xMoments.ProcessorPoint(psz, n); };
    vl::qv::event_monitor::SetProcessorTestHooks(xHooks);
    vl::qv::event_monitor::PartialReplicaEntry::s_xTestHooks.fnPoint =
        [&](const char* psz, const vl::qv::event_monitor::PartialReplicaEntry& xEntry) {
            xMoments.EntryPoint(psz, xEntry);
        };
    int rc = 1;
    {
        qvtest::MonitorPipeline x;
        const auto WatchDepartment = [](qvtest::MonitorPipeline& y) {
            vl::qv::event_monitor::EventMonitorFilter xFilter;
            xFilter.AttributeSet().insert(u"department");
            y.Globals().m_xConfig.SetEventMonitorFilter(xFilter, 1);
        };
        if (!qvbench::StartPipeline(x, xFacts, sDir, kPollMs, WatchDepartment,
                                    [&](const char* psz, std::uint64_t n) { xMoments.MonitorPoint(psz, n); }))
            return 5;

        // The users and the group come into the replica as creations.
        std::vector<std::string> xStart;
        qvbench::RecordFiles(ereDir, &xStart);
        std::map<std::string, Clock::time_point> xSeen;
        FILE* p = ::popen((tool("ldapadd") + " >/dev/null").c_str(), "w");
        if (p == nullptr) return 3;
        std::fprintf(p, "dn: %s\nobjectClass: organizationalUnit\n\n", sOU.c_str());
        std::fprintf(p, "dn: %s\nobjectClass: group\nsAMAccountName: qvgg%s\n\n", sGroup.c_str(),
                     sTag.c_str());
        for (int i = 0; i < nUsers; ++i)
            std::fprintf(p, "dn: CN=%s,%s\nobjectClass: user\nsAMAccountName: %s\ndepartment: Match\n\n",
                         User(i).c_str(), sOU.c_str(), User(i).c_str());
        if (::pclose(p) != 0) {
            std::fprintf(stderr, "ldapadd failed\n");
            return 3;
        }
        const auto tCreated = Clock::now();
        const bool bReady = WaitForRecords(ereDir, {xStart.begin(), xStart.end()}, nMembers + 1,
                                           tCreated + std::chrono::minutes(30), xSeen);
        // Settled: nothing left in the change queue, and a whole poll after that.
        while (bReady && x.Globals().GetChangeNotifyQueueSize() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::uint64_t nPolls = xMoments.nPollsEnded;
        while (bReady && xMoments.nPollsEnded < nPolls + 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double dCreations = Seconds(tCreated, Clock::now());

        std::vector<std::string> xNames;
        qvbench::RecordFiles(ereDir, &xNames);
        const std::set<std::string> xBefore(xNames.begin(), xNames.end());
        xSeen.clear();
        xMoments.bArmed = true;
        const std::uint64_t nSyncsBefore = vl::fs::SyncsMade();
        const auto tFirst = Clock::now();
        bool bModified = false;
        if (bReady && (p = ::popen((tool("ldapmodify") + " >/dev/null").c_str(), "w")) != nullptr) {
            std::fprintf(p, "dn: %s\nchangetype: modify\nadd: member\n", sGroup.c_str());
            for (int i = 0; i < nUsers; ++i)
                std::fprintf(p, "member: CN=%s,%s\n", User(i).c_str(), sOU.c_str());
            std::fprintf(p, "\n");
            bModified = ::pclose(p) == 0;
        }
        const auto tLast = Clock::now();
        const std::string sDepartment = tool("ldapmodify") + " >/dev/null <<'EOF'\ndn: CN=" + User(0) + "," +
                                        sOU +
                                        "\nchangetype: modify\nreplace: department\ndepartment: Other\n\nEOF";
        const bool bDepartment = bModified && std::system(sDepartment.c_str()) == 0;
        const auto tDepartment = Clock::now();
        const auto deadline = tLast + std::chrono::minutes(30);
        const bool bRecorded = bDepartment && WaitForRecords(ereDir, xBefore, nMembers + 1, deadline, xSeen);
        const std::uint64_t nSyncs = vl::fs::SyncsMade() - nSyncsBefore;
        x.Stop();

        // The new files are the group's N member adds and the one department
        // change, nothing else (else the times above counted other records).
        std::size_t nAdds = 0, nHints = 0;
        Clock::time_point tGroupDone = tLast, tDepartmentDone = tDepartment;
        for (const auto& [sName, t] : xSeen) {
            const std::string sRecord = ReadFile(ereDir / sName);
            if (sRecord.find("GroupMemberAdd") != std::string::npos &&
                sRecord.find("qvgg" + sTag) != std::string::npos) {
                ++nAdds;
                tGroupDone = std::max(tGroupDone, t);
            } else if (sRecord.find("AttributeHints") != std::string::npos &&
                       sRecord.find(User(0)) != std::string::npos) {
                ++nHints;
                tDepartmentDone = t;
            }
        }
        const std::size_t nNew = xSeen.size();
        if (!bReady || !bRecorded || nNew != nMembers + 1 || nAdds != nMembers || nHints != 1) {
            std::fprintf(
                stderr,
                "creations %s, group modify %s, department modify %s; %zu new records: %zu member adds "
                "of %zu, %zu department records (see %s)\n",
                bReady ? "recorded" : "not all recorded", bModified ? "ok" : "failed",
                bDepartment ? "ok" : "failed", nNew, nAdds, nMembers, nHints, sDir.c_str());
        } else {
            const std::string sAttributes =
                "distinguishedName groupType instanceType isDeleted lastKnownParent managedBy member name "
                "objectGUID objectSid primaryGroupID sAMAccountName sAMAccountType sIDHistory "
                "userAccountControl userPrincipalName objectClass department";
            const auto t0 = Clock::now();
            const std::int64_t nRead =
                qvbench::CountSearch(xFacts, xPassword, sOU, "(memberOf=" + sGroup + ")", sAttributes);
            const double dPeer = Seconds(t0, Clock::now());
            const std::int64_t nModified =
                std::chrono::duration_cast<std::chrono::nanoseconds>(tLast.time_since_epoch()).count();
            const double dLatency = Seconds(tLast, tGroupDone);
            const double dDepartment = Seconds(tDepartment, tDepartmentDone);
            double adLoad[3] = {0, 0, 0};
            ::getloadavg(adLoad, 3);
            std::printf("machine load  %.1f %.1f %.1f\n", adLoad[0], adLoad[1], adLoad[2]);
            std::printf("creations     %6d users and the group recorded, the queue settled, in %7.2f s\n",
                        nUsers, dCreations);
            std::printf("ldapmodify    %6d members added to the group in %7.2f s\n", nUsers,
                        Seconds(tFirst, tLast));
            std::printf("monitor       %6zu member-add records on disk %7.2f s after the modify's reply\n",
                        nMembers, dLatency);
            std::printf("  poll        the poll that queued the group ended    %7.2f s after the reply\n",
                        Seconds(nModified, xMoments.tPollEnd));
            std::printf("  processor   %7.2f s from that poll's end to the %zu-th record queued:\n",
                        Seconds(xMoments.tPollEnd, xMoments.tGroupQueued), nMembers);
            std::printf(
                "              %7.2f s to the group evaluated (%d pass(es)), %.2f s more to its entry file "
                "written,\n",
                Seconds(xMoments.tPollEnd, xMoments.tGroupEvaluated), xMoments.nGroupPasses.load(),
                Seconds(xMoments.tGroupEvaluated, xMoments.tGroupWritten));
            std::printf(
                "              %7.2f s more to its member folders written, %.2f s more to its record files "
                "written (entry reloaded, links, records), %.2f s more to the last record queued\n",
                Seconds(xMoments.tGroupWritten, xMoments.tGroupSaved),
                Seconds(xMoments.tGroupSaved, xMoments.tFirstQueued),
                Seconds(xMoments.tFirstQueued, xMoments.tGroupQueued));
            std::printf(
                "  syncs       %6llu made by the store until the last record was seen (%.3f per member)\n",
                static_cast<unsigned long long>(nSyncs), static_cast<double>(nSyncs) / nUsers);
            std::printf("ldapsearch    %6lld members in %7.2f s; ratio records / ldapsearch %.2fx\n",
                        static_cast<long long>(nRead), dPeer, dLatency / dPeer);
            std::printf("group goal    within 3x of ldapsearch: %s\n",
                        dLatency <= 3 * dPeer ? "met" : "not met");
            std::printf(
                "department    record on disk %7.2f s after its reply (%s the group's); P = %.1f s, goal <= "
                "P + 2 "
                "s: %s\n",
                dDepartment, tDepartmentDone < tGroupDone ? "before" : "after", kPollMs / 1000.0,
                dDepartment <= kPollMs / 1000.0 + 2 ? "met" : "not met");
            rc = nRead == nUsers ? 0 : 1;
        }
    }
    vl::qv::event_monitor::SetProcessorTestHooks({});
    vl::qv::event_monitor::PartialReplicaEntry::s_xTestHooks.fnPoint = {};
    const std::string sDelete = tool("ldapdelete") + " -r '" + sOU + "' >/dev/null 2>&1";
    if (std::system(sDelete.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", sOU.c_str());
    std::error_code ec;
    if (rc == 0) stdfs::remove_all(sDir, ec);
    return rc;
}
