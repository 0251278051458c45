// The partial replica under SIGKILL: a child process saves group and user
// entries in a loop (new entries, member deltas, full rewrites) and is killed
// at random moments. After every kill each entry file loads, and markers and
// back-links disagree at most for the members of the one group being saved,
// which a full save of that group puts right.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/ext/vl_fs_names.h"
#include "eventmonitor/replica/ev_replica_entry.h"

namespace {

namespace stdfs = std::filesystem;
using vl::VLStringWCHAR;
using vl::qv::event_monitor::EventNameSet;
using vl::qv::event_monitor::PartialReplicaEntry;

// Indexes run 0 to 3 for groups and 0 to 11 for users, so the child soon comes back to entries it
// has already saved, and the groups share members.
constexpr int kGroups = 4;
constexpr int kUsers = 12;

// The parent loads what the child signed, so both sides build their entries with this one
// signature.
vl::VLXMLMessageSignature Signer() {
    vl::VLXMLMessageSignature x;
    x.Set(u"kill-test", u"ka", u"kb");
    return x;
}

VLStringWCHAR Group(int i) {
    return u"{G" + vl::UTF8ToWString(std::to_string(i)) + u"}";
}
VLStringWCHAR User(int i) {
    return u"{U" + vl::UTF8ToWString(std::to_string(i)) + u"}";
}

// Builds an entry in memory with m_bLoaded set by hand, as nothing was read from a file. Apart
// from the GUID, only the class and object type differ between entries.
PartialReplicaEntry Entry(const VLStringWCHAR& guid, bool group) {
    PartialReplicaEntry x(Signer());
    x.m_bLoaded = true;
    x.m_sGUID = guid;
    x.m_sClass = group ? u"group" : u"user";
    x.m_eObjectType = group ? vl::ds::ds_object_class_group : vl::ds::ds_object_class_user;
    x.m_sFDN = u"CN=x,DC=corp,DC=example";
    x.m_nCreateTS = x.m_nModifyTS = x.m_nWhenCreated = 1;
    x.m_sSAMAccountName = u"sam";
    x.m_sSID = u"S-1-5-1";
    return x;
}

class ReplicaKill : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is fixed before any fork, so the children inherit it and write where the parent
        // looks. The process id keeps parallel runs apart.
        m_dir = stdfs::temp_directory_path() / ("qv_replica_kill_" + std::to_string(::getpid()));
        stdfs::remove_all(m_dir);
        stdfs::create_directories(m_dir / "guid");
    }
    void TearDown() override { stdfs::remove_all(m_dir); }
    VLStringWCHAR Pre(const VLStringWCHAR& guid) const {
        return vl::UTF8ToWString((m_dir / "guid").string()) + u"/" + vl::fs::EncodeFSObjName(guid) + u".dat";
    }
    // Markers and back-links are files whose existence is the whole statement:
    // "guid/<owner>/<folder>/<other>.dat", beside the owner's own "<owner>.dat".
    bool Has(const VLStringWCHAR& owner, const char* folder, const VLStringWCHAR& other) const {
        return stdfs::exists(m_dir / "guid" / vl::WStringToUTF8(vl::fs::EncodeFSObjName(owner)) / folder /
                             vl::WStringToUTF8(vl::fs::EncodeFSObjName(other) + u".dat"));
    }
    // The child: saves forever.
    [[noreturn]] void Run(unsigned seed) {
        // The seed fixes the child's sequence of choices for a given round; where the kill cuts it
        // off still varies.
        std::mt19937 random(seed);
        std::map<int, EventNameSet> members;
        for (;;) {
            const int g = static_cast<int>(random() % kGroups);
            PartialReplicaEntry x = Entry(Group(g), true);
            // A group not saved yet has no file to load, so it starts from a fresh entry.
            if (!x.LoadFromFile(Pre(Group(g)))) x = Entry(Group(g), true);
            EventNameSet next;
            for (int u = 0; u < kUsers; ++u)
                if (random() % 3 == 0) next.insert(User(u));
            // Copied before the new set replaces it, since the deltas below are the difference
            // between the two.
            const EventNameSet old = x.m_setDirectMembers;
            x.m_setDirectMembers = next;
            // About half the saves carry deltas, the others rewrite the full member set. With old
            // {U1,U2} and next {U2,U3}, added is {U3} and removed is {U1}.
            if (random() % 2 == 0) {
                EventNameSet added, removed;
                for (const auto& m : next)
                    if (!old.count(m)) added.insert(m);
                for (const auto& m : old)
                    if (!next.count(m)) removed.insert(m);
                x.SetFirstMembershipDelta(added);
                x.SetSecondMembershipDelta(removed);
            }
            x.SaveToFile(Pre(Group(g)));
            if (random() % 4 == 0)
                Entry(User(static_cast<int>(random() % kUsers)), false)
                    .SaveToFile(Pre(User(static_cast<int>(random() % kUsers))));
        }
    }
    // Groups whose markers and back-links disagree.
    std::set<int> Disagreeing() const {
        // Compares the two directions for all 48 group and user pairs. Both files present or both
        // absent is agreement; a single one-sided pair is enough to list the group, and a set
        // lists it once however many pairs differ.
        std::set<int> out;
        for (int g = 0; g < kGroups; ++g) {
            for (int u = 0; u < kUsers; ++u) {
                if (Has(Group(g), "direct_members", User(u)) != Has(User(u), "groups", Group(g)))
                    out.insert(g);
            }
        }
        return out;
    }
    stdfs::path m_dir;
};

TEST_F(ReplicaKill, EveryKillLeavesLoadableEntriesAndOneGroupToMend) {
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    for (int round = 0; round < 100; ++round) {
        // The folder is kept between rounds, so a later child continues from the files its killed
        // predecessors left.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // Run never returns, so the child cannot fall through into the parent's checks or the
        // fixture's TearDown.
        if (child == 0) Run(static_cast<unsigned>(round) * 7919u + 1u);
        // Waits 5 to 44 ms, so the kill can land at different stages of a save.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
        ASSERT_EQ(0, ::kill(child, SIGKILL));
        int status = 0;
        // kill only sends the signal. Reaping the child makes sure it has ended and writes nothing
        // more while the folder is examined.
        ASSERT_EQ(child, ::waitpid(child, &status, 0));

        for (const auto& e : stdfs::directory_iterator(m_dir / "guid")) {
            // A killed write may leave its temporary file ("<name>.tmp.XXXXXX"),
            // which no "*.dat" listing of the replica ever picks up.
            if (!e.is_regular_file() || e.path().extension() != ".dat") continue;
            PartialReplicaEntry x(Signer());
            EXPECT_TRUE(x.LoadFromFile(vl::UTF8ToWString(e.path().string())))
                << e.path() << " round " << round;
        }
        const std::set<int> bad = Disagreeing();
        // The child saves one group at a time, so only the interrupted one may be out of step.
        // This holds per round only because the mending below leaves no old disagreement to add
        // up.
        ASSERT_LE(bad.size(), 1u) << "round " << round;
        for (const int g : bad) {
            PartialReplicaEntry x(Signer());
            ASSERT_TRUE(x.LoadFromFile(Pre(Group(g))));
            // No deltas are set after the load, so this is the full save that brings markers and
            // back-links together again.
            ASSERT_TRUE(x.SaveToFile(Pre(Group(g))));
        }
        EXPECT_TRUE(Disagreeing().empty()) << "round " << round;
        // Temporary files of killed writes are clutter only; clear them.
        for (const auto& e : stdfs::directory_iterator(m_dir / "guid"))
            if (e.path().filename().string().find(".tmp.") != std::string::npos) stdfs::remove(e.path());
    }
}

}  // namespace
