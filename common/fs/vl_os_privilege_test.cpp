/*
 * Checks privileges against the capabilities the kernel really holds, and account rights against a
 * store in a temporary folder. The capability tests lower or drop capabilities in a thread or
 * child process of their own, so the main thread keeps what later tests need, and they skip where
 * the permitted set or the user id does not allow them. A folder with mode 0 serves as the probe,
 * since it opens only to a thread with a raised capability. The store tests point QV_ROOT at a
 * scratch directory and undo their process-wide settings afterwards.
 */
#include "common/fs/vl_os_privilege.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/fs/vl_fs_dirlist.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_objects.h"

namespace vl::os_windows {
namespace {

namespace stdfs = std::filesystem;

// Reads the calling thread's own flag, so it must run on the thread under test. The value starts
// as CAP_CLEAR, so a failed query counts as not effective.
bool Effective(cap_value_t v) {
    cap_t c = cap_get_proc();
    cap_flag_value_t x = CAP_CLEAR;
    cap_get_flag(c, v, CAP_EFFECTIVE, &x);
    cap_free(c);
    return x == CAP_SET;
}

// Changes the calling thread's capability sets (capabilities are per thread).
bool SetCaps(std::initializer_list<cap_value_t> caps, bool bPermittedToo) {
    // Starting from the current sets leaves the capabilities that are not listed as they were.
    cap_t c = cap_get_proc();
    std::vector<cap_value_t> v(caps);
    // The effective flags go in both modes, because the kernel refuses an effective capability
    // that is not permitted. With only these cleared the thread can raise them again; once the
    // permitted flags are gone too, it cannot.
    cap_set_flag(c, CAP_EFFECTIVE, static_cast<int>(v.size()), v.data(), CAP_CLEAR);
    if (bPermittedToo) cap_set_flag(c, CAP_PERMITTED, static_cast<int>(v.size()), v.data(), CAP_CLEAR);
    const bool ok = cap_set_proc(c) == 0;
    cap_free(c);
    return ok;
}

// The tests skip on this flag and not on the effective one, since a permitted capability is what a
// thread needs in order to raise it.
bool HasPermitted(cap_value_t v) {
    cap_t c = cap_get_proc();
    cap_flag_value_t x = CAP_CLEAR;
    cap_get_flag(c, v, CAP_PERMITTED, &x);
    cap_free(c);
    return x == CAP_SET;
}

// Gives each test a directory with a mode 0 folder that holds one file. Mode 0 shuts out even the
// owner, so access to the folder shows whether a capability is at work.
class PrivilegeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char sz[] = "/tmp/qv_priv_XXXXXX";
        ASSERT_NE(::mkdtemp(sz), nullptr);
        m_root = sz;
        stdfs::create_directory(m_root / "locked");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the folder is locked.
        std::ofstream(m_root / "locked" / "inside.txt") << "x";
        ::chmod((m_root / "locked").c_str(), 0);
    }
    // The mode goes back first, since remove_all has to list the folder in order to empty it.
    void TearDown() override {
        ::chmod((m_root / "locked").c_str(), 0700);
        stdfs::remove_all(m_root);
    }
    // Uses plain opendir, which raises nothing itself, so the answer reflects what the calling
    // thread may do at that moment.
    bool CanList() const {
        DIR* d = ::opendir((m_root / "locked").c_str());
        if (d) ::closedir(d);
        return d != nullptr;
    }
    stdfs::path m_root;
};

TEST(PrivilegeNames, Table) {
    // Starts non-empty, so the refused id 0 must be seen to empty it.
    VLStringWCHAR s = u"x";
    EXPECT_EQ(GetPrivilegeNameFromId(s, 0), 14);
    EXPECT_EQ(s, u"");
    EXPECT_EQ(GetPrivilegeNameFromId(s, 46), 14);
    EXPECT_EQ(GetPrivilegeNameFromId(s, 17), 0);
    EXPECT_EQ(s, u"SeBackupPrivilege");
    EXPECT_EQ(GetPrivilegeNameFromId(s, 35), 0);
    EXPECT_EQ(s, u"SeCreateSymbolicLinkPrivilege");
    EXPECT_EQ(GetPrivilegeNameFromId(s, 45), 0);
    EXPECT_EQ(s, u"SeDenyRemoteInteractiveLogonRight");
    EXPECT_EQ(GetPrivilegeNames().size(), 45u);
    EXPECT_EQ(GetPrivilegeNameFromLUID(s, u"", 0), 14);
    EXPECT_EQ(GetPrivilegeNameFromLUID(s, u"", 18), 0);
    EXPECT_EQ(s, u"SeRestorePrivilege");
    // Starts at 1, so the 0 expected below proves that a failed lookup resets the output.
    std::uint64_t n = 1;
    EXPECT_EQ(GetPrivilegeValueFromName(u"", u"SeNoSuchPrivilege", n), 218);
    EXPECT_EQ(n, 0u);
    // Ids and LUIDs differ below 5; logon rights have no LUID, and one
    // privilege has a LUID but no id.
    EXPECT_EQ(GetPrivilegeValueFromName(u"", u"SeCreateTokenPrivilege", n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(GetPrivilegeValueFromName(u"", u"SeNetworkLogonRight", n), 218);
    EXPECT_EQ(GetPrivilegeNameFromLUID(s, u"", 36), 0);
    EXPECT_EQ(s, u"SeDelegateSessionUserImpersonatePrivilege");
    EXPECT_EQ(EnablePrivilege(u"SeNoSuchPrivilege", true), 218);
    EXPECT_EQ(EnablePrivilege(u"", true), 14);
    EXPECT_TRUE(EnablePrivilegeByName(u"SeCreateSymbolicLinkPrivilege"));
    VLLsaUnicodeString u;
    // A zero length is refused and marks the string invalid; the successful Set after it makes the
    // same object valid again.
    EXPECT_EQ(u.Allocate(0), 13);
    EXPECT_FALSE(u.IsValid());
    EXPECT_EQ(u.Set(u"SeBackupPrivilege"), 0);
    EXPECT_TRUE(u.IsValid());
    // 17 characters of 2 bytes make 34; the maximum adds 2 for the terminator, giving 36.
    EXPECT_EQ(u.Length(), 34);
    EXPECT_EQ(u.MaximumLength(), 36);
    EXPECT_EQ(u.Text(), u"SeBackupPrivilege");
}

TEST_F(PrivilegeTest, StateIsRaisedForTheCallAndRestored) {
    if (!HasPermitted(CAP_DAC_READ_SEARCH) || !HasPermitted(CAP_DAC_OVERRIDE)) GTEST_SKIP() << "needs root";
    // The capability changes end with this thread. A failed ASSERT inside returns from the lambda
    // only, so the join and the check after it still run.
    std::thread([&] {
        // Permitted but not effective: the state raises them for its lifetime.
        ASSERT_TRUE(SetCaps({CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN}, false));
        // With the folder shut at the start, the later success of CanList can come only from the
        // raised capabilities.
        ASSERT_FALSE(CanList());
        {
            VLPrivilegeState x;
            EXPECT_EQ(x.EnablePrivilege(lsa_privilege_backup), 0);  // works without a snapshot
            EXPECT_TRUE(Effective(CAP_DAC_READ_SEARCH));
            EXPECT_EQ(x.RestoreTokenPrivilegeState(), 45);
            // Without a snapshot nothing was put back, so the flag is cleared by hand to give the
            // next block the same start.
            ASSERT_TRUE(SetCaps({CAP_DAC_READ_SEARCH}, false));
        }
        {
            VLPrivilegeState x;
            ASSERT_EQ(x.LoadPrivilegeStateFromToken(nullptr, true), 0);
            EXPECT_EQ(x.EnablePrivilege(lsa_privilege_backup), 0);
            EXPECT_EQ(x.EnablePrivilege(lsa_privilege_restore), 0);
            EXPECT_EQ(x.EnablePrivilege(lsa_privilege_take_ownership), 0);
            EXPECT_TRUE(Effective(CAP_DAC_READ_SEARCH));
            EXPECT_TRUE(Effective(CAP_DAC_OVERRIDE));
            EXPECT_TRUE(Effective(CAP_FOWNER));
            EXPECT_TRUE(Effective(CAP_CHOWN));
            EXPECT_TRUE(CanList());
            EXPECT_EQ(x.RestoreTokenPrivilegeState(), 0);
            EXPECT_EQ(x.RestoreTokenPrivilegeState(), 0);  // twice: nothing more to do
            EXPECT_FALSE(Effective(CAP_DAC_READ_SEARCH));
            // Raised again and left so with the snapshot still loaded, so that leaving the scope
            // has something to undo.
            EXPECT_EQ(x.EnablePrivilege(lsa_privilege_backup), 0);
        }  // the destructor restores too
        EXPECT_FALSE(Effective(CAP_DAC_READ_SEARCH));
        EXPECT_FALSE(Effective(CAP_CHOWN));
        EXPECT_FALSE(CanList());

        // A privileged operation reads the folder and leaves the thread as it was.
        VLStringListW v;
        // The thread itself cannot open the folder here, so finding the file means the listing
        // raised the capability on its own; the checks below show it was lowered again.
        EXPECT_EQ(fs::SimpleDirList(UTF8ToWString((m_root / "locked").string()), u"*", v), 0);
        EXPECT_EQ(v, (VLStringListW{u"inside.txt"}));
        EXPECT_FALSE(Effective(CAP_DAC_READ_SEARCH));
        EXPECT_FALSE(Effective(CAP_DAC_OVERRIDE));
        EXPECT_FALSE(CanList());

        // A privilege enabled before the snapshot stays enabled after it.
        ASSERT_TRUE(EnablePrivilegeByName(u"SeBackupPrivilege"));
        { fs::DirExists(UTF8ToWString(m_root.string())); }
        EXPECT_TRUE(Effective(CAP_DAC_READ_SEARCH));
        EXPECT_TRUE(DisablePrivilegeByName(u"SeBackupPrivilege"));
        EXPECT_FALSE(Effective(CAP_DAC_READ_SEARCH));
    }).join();
    // Other threads never saw the change.
    EXPECT_TRUE(Effective(CAP_DAC_READ_SEARCH));
}

TEST_F(PrivilegeTest, WithoutCapabilities) {
    if (!HasPermitted(CAP_DAC_READ_SEARCH)) GTEST_SKIP() << "needs root";
    std::thread([&] {
        // Dropped from the permitted set: like a user without capabilities.
        ASSERT_TRUE(SetCaps({CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN}, true));
        VLPrivilegeState x;
        ASSERT_EQ(x.LoadPrivilegeStateFromToken(nullptr, true), 0);
        EXPECT_EQ(x.EnablePrivilege(lsa_privilege_backup), 219);
        EXPECT_EQ(x.EnablePrivilege(lsa_privilege_restore), 219);
        EXPECT_EQ(x.EnablePrivilege(lsa_privilege_create_symbolic_link), 0);  // needs no capability
        // Starts true, so the false expected below must come from the call.
        bool b = true;
        EXPECT_EQ(IsPrivilegeEnabled(lsa_privilege_backup, b), 0);
        EXPECT_FALSE(b);
        // Nothing was raised, so there is nothing to undo and the call still succeeds.
        EXPECT_EQ(x.RestoreTokenPrivilegeState(), 0);

        // The operations carry on without the privilege; access is what the OS grants.
        const VLStringWCHAR locked = UTF8ToWString((m_root / "locked").string());
        // Seeing that the folder exists takes search permission on its parent only, so mode 0 on
        // the folder itself does not matter.
        EXPECT_TRUE(fs::DirExists(locked));
        VLStringListW v;
        // SimpleDirList answers an unreadable folder with success and an empty list, whereas
        // DirListAsyncEx below reports 54 for the same folder.
        EXPECT_EQ(fs::SimpleDirList(locked, u"*", v), 0);
        EXPECT_TRUE(v.empty());
        EXPECT_EQ(fs::DirListAsyncEx(fs::DefaultFSContext(), locked, u"", u"", 0x21, false, 0, 0, &v,
                                     fs::CollectDirListEntry, 0),
                  54);
        fs::VLFSObjExistsInfo xInfo;
        EXPECT_EQ(fs::FSObjExists(fs::DefaultFSContext(), xInfo, locked + u"/inside.txt"), 54);
        // A folder that can be listed but not searched still answers from its listing.
        ::chmod((m_root / "locked").c_str(), 0444);
        EXPECT_EQ(fs::FSObjExists(fs::DefaultFSContext(), xInfo, locked + u"/inside.txt"), 0);
        EXPECT_TRUE(xInfo.m_bExists);
        EXPECT_FALSE(xInfo.m_bIsDirectory);
        // A name absent from the listing still gives 54, so the caller is not told that the file
        // is missing.
        EXPECT_EQ(fs::FSObjExists(fs::DefaultFSContext(), xInfo, locked + u"/other.txt"), 54);
    }).join();
    EXPECT_TRUE(HasPermitted(CAP_DAC_READ_SEARCH));
}

// A process of an ordinary user: no capabilities at all.
TEST_F(PrivilegeTest, AsAnOrdinaryUser) {
    // A process cannot take back root after this setuid, so the switch happens in a forked child.
    // The directory is opened to 0755 first, because mkdtemp makes it 0700 and the new user could
    // not reach what is inside.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    ::chmod(m_root.c_str(), 0755);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through a distinct exit code for each check, as a failed assertion there
    // would not reach the parent's test result. _exit also skips destructors and TearDown, which
    // would delete the directory the parent still uses.
    if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Leaving user id 0 also clears the permitted and effective capabilities.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        VLPrivilegeState x;
        if (x.LoadPrivilegeStateFromToken(nullptr, true) != 0) ::_exit(11);
        if (x.EnablePrivilege(lsa_privilege_backup) != 219) ::_exit(12);
        if (x.EnablePrivilege(lsa_privilege_take_ownership) != 219) ::_exit(13);
        if (x.RestoreTokenPrivilegeState() != 0) ::_exit(14);
        VLStringListW v;
        if (fs::SimpleDirList(UTF8ToWString((m_root / "locked").string()), u"*", v) != 0 || !v.empty())
            ::_exit(15);
        if (!fs::DirExists(UTF8ToWString(m_root.string()))) ::_exit(16);
        // Whole-file writes into a folder the user may not write fail cleanly.
        if (fs::PutStringToFile(UTF8ToWString((m_root / "f.txt").string()), "x") != 54) ::_exit(17);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to compare.
    ASSERT_TRUE(WIFEXITED(status));
    // A non-zero value names the check that failed, such as 12 when enabling backup gave something
    // other than 219.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Holding is decided by whether the token's map contains the LUID. An attribute value of 0,
// present but not enabled, is enough to turn 219 into 0.
TEST(PrivilegeTokens, PrivilegesWithoutCapabilityFollowTheToken) {
    auto t = std::make_shared<VLAccessToken>();
    EXPECT_EQ(SetPrivilegeState(7, t, false, true), 219);  // SeTcbPrivilege not held
    t->xPrivileges[7] = 0;
    EXPECT_EQ(SetPrivilegeState(7, t, false, true), 0);
    // Here 36 is an id; as a LUID the same number names a real privilege, as the table test shows.
    EXPECT_EQ(EnablePrivilegeById(36, t, false), 218);  // a logon right is no privilege
}

// Gives each test a store of its own. The store's file setting, the privilege source and QV_ROOT
// are shared by the whole process, so each is reset to keep one test's rights out of the next.
class RightsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char sz[] = "/tmp/qv_rights_XXXXXX";
        ASSERT_NE(::mkdtemp(sz), nullptr);
        m_root = sz;
        // The old value is copied, because setenv may invalidate the pointer from getenv. The flag
        // tells an unset variable from an empty one.
        if (const char* p = std::getenv("QV_ROOT")) m_old = p, m_hadOld = true;
        ::setenv("QV_ROOT", sz, 1);
        // Clearing the override makes the store use its default place, which lies under the new
        // QV_ROOT.
        SetLSARightsStoreSpec(u"");
    }
    void TearDown() override {
        // Removes the source a test may have installed, so that tokens filled later do not consult
        // this store.
        SetPrivilegeSource(nullptr);
        SetLSARightsStoreSpec(u"");
        if (m_hadOld)
            ::setenv("QV_ROOT", m_old.c_str(), 1);
        else
            ::unsetenv("QV_ROOT");
        stdfs::remove_all(m_root);
    }
    stdfs::path m_root;
    std::string m_old;
    bool m_hadOld = false;
};

TEST_F(RightsStoreTest, GrantLookUpAndRevoke) {
    const VLStringWCHAR sid = u"S-1-5-21-1-2-3-1105";
    VLStringWCHAR spec;
    EXPECT_EQ(GetLSARightsStoreSpec(spec), 0);
    const std::string expected =
        m_root.string() + "/var/opt/Velmora Corporation/Quorvane-AD/config/accountrights.xml";
    EXPECT_EQ(WStringToUTF8(spec), expected);

    EXPECT_EQ(GrantLSARightsToAccount(u"", sid, u"*"), 14);
    EXPECT_EQ(GrantLSARightsToAccount(u"", u"", u"SeServiceLogonRight"), 14);
    EXPECT_EQ(GrantLSARightsToAccount(u"", sid, u""), 14);
    EXPECT_EQ(GrantLSARightsToAccount(u"", u"not-a-sid", u"SeServiceLogonRight"), 10);
    EXPECT_EQ(GrantLSARightsToAccount(u"", sid, u"SeMadeUpRight"), 218);
    EXPECT_EQ(GrantLSARightsToAccount(u"otherserver.example", sid, u"SeServiceLogonRight"), 182);
    EXPECT_FALSE(stdfs::exists(expected));  // nothing written by refusals

    EXPECT_EQ(GrantLSARightsToAccount(u"", sid, u"SeServiceLogonRight"), 0);
    EXPECT_EQ(GrantLSARightsToAccount(u"", sid, u"sebackupprivilege"), 0);  // stored in the table's spelling
    // A repeated grant succeeds and adds nothing, as the two-element set below shows.
    EXPECT_EQ(GrantLSARightsToAccount(u"", sid, u"SeServiceLogonRight"), 0);
    EXPECT_EQ(GrantLSARightsToAccount(u"", u"S-1-5-32-544", u"SeBatchLogonRight"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::set<VLStringWCHAR> rights;
    EXPECT_EQ(GetAccountLSARights(sid, rights, u""), 0);
    EXPECT_EQ(rights, (std::set<VLStringWCHAR>{u"SeBackupPrivilege", u"SeServiceLogonRight"}));
    // The set still holds two rights from the previous call, so an empty result shows that the
    // output is cleared.
    EXPECT_EQ(GetAccountLSARights(u"S-1-5-18", rights, u""), 0);
    EXPECT_TRUE(rights.empty());
    bool b = false;
    // The SID was granted in upper case and is asked for in lower case, so accounts must match
    // without regard to case.
    EXPECT_EQ(IsLSARightGrantedToAccount(u"s-1-5-32-544", u"", u"SeBatchLogonRight", b), 0);
    EXPECT_TRUE(b);

    // Granted privileges reach the tokens made after.
    InstallLSARightsPrivilegeSource();
    VLAccessToken t;
    t.sUserSID = sid;
    t.xGroups.push_back({u"S-1-5-32-544", SE_GROUP_ENABLED, u""});
    // The user has one privilege and one logon right, and the group has one logon right. Only the
    // privilege has a LUID, 17, so the token ends up with a single entry.
    FillPrivileges(t);
    EXPECT_EQ(t.xPrivileges.size(), 1u);
    EXPECT_EQ(t.xPrivileges.count(17), 1u);

    // Revoking one right must leave the account's other right in place.
    EXPECT_EQ(RevokeLSARightsFromAccount(u"", sid, u"SeBackupPrivilege"), 0);
    EXPECT_EQ(IsLSARightGrantedToAccount(sid, u"", u"SeBackupPrivilege", b), 0);
    EXPECT_FALSE(b);
    EXPECT_EQ(IsLSARightGrantedToAccount(sid, u"", u"SeServiceLogonRight", b), 0);
    EXPECT_TRUE(b);

    // A damaged store is reported, never taken as empty and overwritten.
    std::ofstream(expected) << "<AccountRights><Account><Right>X</Right></Account></AccountRights>";
    // The account in this file has no SID, and the grant returns 45 instead of adding to it.
    EXPECT_EQ(GrantLSARightsToAccount(u"", sid, u"SeBatchLogonRight"), 45);
}

}  // namespace
}  // namespace vl::os_windows
