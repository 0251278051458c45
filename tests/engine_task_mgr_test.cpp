// The engine task manager against the test domain controller: tasks added
// with their request XML as the dispatcher's asynchronous path adds them,
// run under the identity of the session's access level, and their results
// fetched bucket by bucket by the session that started them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/core/vl_xml.h"
#include "common/ds/vl_ds_auth_users.h"
#include "common/ds/vl_ds_context.h"
#include "common/net/vl_xml_signature.h"
#include "tests/support/vl_task_test_support.h"
#include "engine/program/qv_globals.h"
#include "engine/webui/qv_task_mgr.h"
#include "engine/webui/qv_ui_task_reports.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/testdc_objects.h"

namespace {

namespace fs = std::filesystem;
using vl::VLResult;
using vl::VLStringWCHAR;
using vl::VLTaskItem;
using vl::qv::engine::QVGlobals;
using vl::qv::engine::QVTaskMgr;
using vl::qv::ui::TaskMgrCmdHandlerParam;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}
// The cast to unsigned char comes first because std::tolower has undefined behaviour for a
// negative value, which a plain char above 127 can be.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Passes every few milliseconds instead of every 5 s.
class QuickTaskMgr : public QVTaskMgr {
public:
    // At 20 ms, the 300 ms sleep in TaskWithoutGlobalsWaitsAndRunsOnALaterPass spans up to 15
    // passes. Raising this value weakens that test, which relies on several passes going by.
    std::uint32_t GetPollInterval() override { return 20; }
};

// What Run() brings back. nStatus stays at -99 when the task could not be found or locked, so a
// status check then fails instead of passing by chance as 0.
struct TaskRun {
    VLResult nStatus = -99;
    std::vector<std::string> xItems;
    std::string sTaskID;
};

// Test-only commands: the calling thread's identity at levels 0, 1 and 2.
constexpr std::int32_t kWhoAmI = 900000;

// Builds a running task manager, a scratch folder and two sessions for each test. SetUp() goes
// from the globals to the manager, then to the directory objects, the two logons and last the
// sessions, as each step uses what came before. Tests mostly go through Run(), which starts a task
// and waits for its end.
class TaskMgrTest : public qvtest::DcAdminTest {
protected:
    static constexpr char kSet[] = "qvfx-tasks";
    // Expected counts depend on this number. The mask "qtku19*" matches 11 users, u19 and u190 to
    // u199, and a subtree search finds 201 objects, the users plus the group. Changing it to 195,
    // for instance, would leave 6 matches for the mask.
    static constexpr int kUsers = 200;

    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        // A skip or fatal failure in the base SetUp() returns from that function alone, so this
        // one has to look for it before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        // mkdtemp() writes the chosen name over the six X characters, so the template must be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/qv_tasks_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_sRoot = tmpl;
        // The first three folders are handed to the globals below. "state" and "tree" are not, so
        // the tests use them as places outside the report folders.
        for (const char* p : {"actions", "concheck", "rtconfig", "state", "tree"})
            fs::create_directories(m_sRoot + "/" + p);
        m_pGlobals = new QVGlobals();
        // The fixture holds its own reference, given back in TearDown(). The same goes for the
        // task manager below.
        m_pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
        ASSERT_TRUE(m_pGlobals->SetActionsPath(W(m_sRoot + "/actions")));
        ASSERT_TRUE(m_pGlobals->SetConCheckPath(W(m_sRoot + "/concheck")));
        ASSERT_TRUE(m_pGlobals->SetRtConfigPath(W(m_sRoot + "/rtconfig")));
        ASSERT_TRUE(m_pGlobals->SetTreeName(W(Dc().domain_dns)));
        vl::VLXMLMessageSignature xSignature;
        ASSERT_TRUE(xSignature.Set(u"test", u"0123456789abcdef", u"fedcba9876543210"));
        ASSERT_TRUE(m_pGlobals->SetSignature(xSignature));

        m_pTaskMgr = new QuickTaskMgr();
        m_pTaskMgr->AddRef(vl::VL_REFCOUNT_TYPE_1);
        // Registers commands 900000, 900001 and 900002 for levels 0, 1 and 2. They share one
        // handler, so a difference in their results comes from the identity the dispatcher set up
        // and not from the command.
        for (std::int32_t nLevel = 0; nLevel <= 2; ++nLevel) {
            m_pTaskMgr->GetDispatcher().Register(
                kWhoAmI + nLevel, nLevel,
                [](const VLStringWCHAR&, VLStringWCHAR&, TaskMgrCmdHandlerParam& xParam) -> VLResult {
                    vl::adsi::Credential xCred;
                    // The credential belongs to the calling thread, so it must be read here in the
                    // handler, where the level's identity is in force.
                    if (!vl::ds::GetCurrentCredential(xCred)) return vl::VLR_ACCESS_DENIED;
                    // Result items are read by the test thread too, so they are added under the
                    // task's lock. The early return on a failed lock leaves nothing to unlock.
                    if (!xParam.m_xTask.LockWait()) return vl::VLR_SYNC_FAILURE;
                    xParam.m_xTask.AddResultDataItem(xCred.sBindName);
                    xParam.m_xTask.Unlock();
                    return 0;
                });
        }
        // Two steps in this order: the first gives the manager its globals, the second names the
        // parameterless base class Initialize() directly.
        ASSERT_TRUE(m_pTaskMgr->Initialize(*m_pGlobals));
        ASSERT_TRUE(m_pTaskMgr->VLTaskMgr::Initialize());
        // Waits for the processing loop, so that no test measures its timeouts from before the
        // manager is running.
        ASSERT_TRUE(vl::testing_support::WaitUntil([&] { return m_pTaskMgr->IsProcessing(); }));

        // Sessions: slot 1 the "proxy" (a user of the set), slot 2 the administrator.
        ASSERT_EQ(qvtest::EnsureSharedObjects(Dc(), kSet, Objects()), "");
        // This logon needs the shared objects from the step above, because the proxy account is
        // one of them.
        ASSERT_EQ(m_xProxy.Logon(W(Dc().netbios_domain + "\\" + ProxyName()), W(kPassword),
                                 vl::ds::ds_logon_type_network),
                  0);
        ASSERT_EQ(m_xAdminCtx.Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_network),
                  0);
        // Both sessions get the same two contexts and differ in their token alone. A refusal of
        // tokenB for a task of tokenA can therefore only be about ownership, not about rights.
        AddSession(u"tokenA");
        AddSession(u"tokenB");
    }

    // GoogleTest calls this even when SetUp() stopped early, hence the null checks and the check
    // for an empty root. The manager is released before the globals it was initialized with.
    void TearDown() override {
        if (m_pTaskMgr != nullptr) m_pTaskMgr->Release(vl::VL_REFCOUNT_TYPE_1);
        if (m_pGlobals != nullptr) m_pGlobals->Release(vl::VL_REFCOUNT_TYPE_1);
        std::error_code ec;
        // The overload with an error code reports a failed removal without throwing, so leftover
        // files do not fail a test.
        if (!m_sRoot.empty()) fs::remove_all(m_sRoot, ec);
    }

    // Slot numbers match the command levels: level 1 runs with slot 1 and level 2 with slot 2.
    // Level 0 has no slot, as it runs under the identity of the process. Both contexts must be
    // logged on before this is called.
    void AddSession(const VLStringWCHAR& sToken) {
        vl::ds::VLAuthenticatedUser xUser;
        ASSERT_TRUE(xUser.Initialize(sToken, u"", 1800));
        ASSERT_TRUE(xUser.SetDSContext(1, m_xProxy));
        ASSERT_TRUE(xUser.SetDSContext(2, m_xAdminCtx));
        ASSERT_TRUE(m_pGlobals->GetAuthenticatedUsers().Add(xUser));
    }

    static constexpr char kPassword[] = "Tasks-Pass-1234";
    std::string Tag() const { return "qtk"; }
    std::string UsersOU() const { return "OU=Users," + qvtest::SharedRoot(Dc(), kSet); }
    // UserDN(3) gives "CN=qtku3,OU=Users," followed by the shared root. Expected results are
    // compared with this text exactly, so its form must match what the directory returns.
    std::string UserDN(int i) const { return "CN=" + Tag() + "u" + std::to_string(i) + "," + UsersOU(); }
    std::string GroupDN() const { return "CN=" + Tag() + "grp," + UsersOU(); }
    std::string ProxyName() const { return Tag() + "proxy"; }
    // The organizational unit is listed ahead of its users and group, since a directory refuses an
    // entry whose parent does not exist.
    std::vector<qvtest::DirObject> Objects() const {
        std::vector<qvtest::DirObject> x;
        x.push_back({UsersOU(), {{"objectClass", {"organizationalUnit"}}}});
        for (int i = 0; i < kUsers; ++i) {
            const std::string sName = Tag() + "u" + std::to_string(i);
            x.push_back({UserDN(i),
                         {{"objectClass", {"user"}},
                          {"sAMAccountName", {sName}},
                          {"userPrincipalName", {sName + "@" + Dc().domain_dns}}}});
        }
        x.push_back({GroupDN(), {{"objectClass", {"group"}}, {"sAMAccountName", {Tag() + "grp"}}}});
        // The proxy sits directly under the shared root and not in the Users unit, which keeps it
        // out of the counts of 200 and 201. Active Directory takes unicodePwd as the quoted
        // password in UTF-16LE, and userAccountControl 512 marks a normal account.
        x.push_back({"CN=" + ProxyName() + "," + qvtest::SharedRoot(Dc(), kSet),
                     {{"objectClass", {"user"}},
                      {"sAMAccountName", {ProxyName()}},
                      {"unicodePwd", {qvtest::UTF16LEQuoted(kPassword)}},
                      {"userAccountControl", {"512"}}}});
        return x;
    }

    // Adds the request as a task of the session (none: added without an
    // owner), waits for its end and takes its items.
    TaskRun Run(std::int32_t nCommand, const std::string& sRequest, const VLStringWCHAR& sOwner = u"tokenA",
                std::uint32_t nWaitMs = 30000) {
        TaskRun x;
        auto& xDispatcher = m_pTaskMgr->GetDispatcher();
        // The two ways differ in who supplies the task ID. StartAsyncCommand() returns it in the
        // BUCKET element of its response, while the path without an owner generates one and adds
        // the task itself. EXPECT is used throughout because ASSERT cannot be used in a function
        // that returns a value.
        if (!sOwner.empty()) {
            std::string sResponse;
            // The command that runs is the one in the request XML: Run(0, Request(kWhoAmI + 1,
            // "")) passes 0 here and still runs 900001.
            EXPECT_EQ(xDispatcher.StartAsyncCommand(nCommand, sRequest, sResponse, sOwner), 0);
            EXPECT_EQ(vl::GetXMLElementA(sResponse, "BUCKET", x.sTaskID), 0);
        } else {
            EXPECT_TRUE(m_pTaskMgr->GenerateTaskID(sRequest, 1, x.sTaskID));
            EXPECT_EQ(m_pTaskMgr->AddTask(sRequest, x.sTaskID), 0);
        }
        EXPECT_TRUE(vl::testing_support::WaitUntil([&] { return Finished(x.sTaskID); },
                                                   std::chrono::milliseconds(nWaitMs)))
            << sRequest;
        VLTaskItem xTask;
        // The lock is tried only for a task that was found. If either step fails, x keeps its -99
        // and an empty item list.
        if (m_pTaskMgr->GetTask(x.sTaskID, xTask) == 0 && xTask.LockWait()) {
            x.nStatus = xTask.GetTaskStatus();
            // Peeking leaves the items in the task, so a test can still fetch them with
            // RetrieveBucket() after Run(). The limit is far above what the tests here produce, so
            // the list is complete.
            x.xItems = xTask.PeekResultDataItems(1000000);
            xTask.Unlock();
        }
        return x;
    }
    // A task that cannot be found or locked counts as not finished, so WaitUntil() simply asks
    // again until its time is up.
    bool Finished(const std::string& sTaskID) {
        VLTaskItem xTask;
        if (m_pTaskMgr->GetTask(sTaskID, xTask) != 0 || !xTask.LockWait()) return false;
        // Both flags are read under one lock, and both are needed: the status and items are to be
        // read once the task is finished and no longer running.
        const bool b = xTask.IsFinished() && !xTask.IsRunning();
        xTask.Unlock();
        return b;
    }
    // An empty sToken leaves the TOKEN element out altogether, which is a different case from an
    // unknown token. sInner and sToken go in unescaped, so they must already be valid XML text.
    static std::string Request(std::int32_t nCommand, const std::string& sInner,
                               const std::string& sToken = "tokenA") {
        return "<R><Command>" + std::to_string(nCommand) + "</Command>" +
               (sToken.empty() ? "" : "<TOKEN>" + sToken + "</TOKEN>") + sInner + "</R>";
    }
    // The return code is dropped on purpose of brevity at the call sites: callers compare the
    // text, so an unexpected value shows up there.
    static std::string Element(const std::string& sItem, const std::string& sTag) {
        std::string s;
        vl::GetXMLElementA(sItem, sTag, s);
        return s;
    }

    std::string m_sRoot;
    // Both stay null until SetUp() reaches them, which TearDown() relies on.
    QVGlobals* m_pGlobals = nullptr;
    QuickTaskMgr* m_pTaskMgr = nullptr;
    vl::ds::VLDSContext m_xProxy;
    vl::ds::VLDSContext m_xAdminCtx;
};

TEST_F(TaskMgrTest, CommandNumberTaskIdAndSessionChecks) {
    struct Case {
        const char* pszWhat;
        std::string sRequest;
        VLResult nStatus;
    };
    // These tasks are added without an owner, so the session can come only from the TOKEN in the
    // request. An unregistered Command such as 4711 ends with 9 even though UICMD is valid, while
    // a Command that is not a number falls back to UICMD.
    const Case xCases[] = {
        {"Command", Request(102011, ""), 0},
        {"UICMD only", "<R><UICMD>102011</UICMD><TOKEN>tokenA</TOKEN></R>", 0},
        {"Command wins", "<R><Command>4711</Command><UICMD>102011</UICMD><TOKEN>tokenA</TOKEN></R>", 9},
        {"Command not a number", "<R><Command>x1</Command><UICMD>102011</UICMD><TOKEN>tokenA</TOKEN></R>", 0},
        {"neither", "<R><TOKEN>tokenA</TOKEN></R>", 45},
        // The event list builder answers an unknown transaction with nothing.
        {"event list", Request(102007, "<TransactionID>987654321</TransactionID>"), 0},
        // The element read first is the one already there: an unknown task.
        {"own __TASKID__", Request(102011, "<__TASKID__>NOSUCHTASK</__TASKID__>"), vl::VLR_TASK_NOT_LISTED},
        {"no TOKEN level 0", Request(kWhoAmI, "", ""), 63},
        {"no TOKEN level 1", Request(kWhoAmI + 1, "", ""), 63},
        {"no TOKEN level 2", Request(kWhoAmI + 2, "", ""), 63},
        {"forged TOKEN level 0", Request(kWhoAmI, "", "forged"), 63},
        {"forged TOKEN level 2", Request(kWhoAmI + 2, "", "forged"), 63},
    };
    for (const Case& c : xCases) {
        const TaskRun x = Run(0, c.sRequest, u"");
        EXPECT_EQ(x.nStatus, c.nStatus) << c.pszWhat;
        // For the identity commands this also shows that the handler did not run, since it would
        // have added one item.
        EXPECT_TRUE(x.xItems.empty()) << c.pszWhat;
    }

    // A logged-out session is refused at every level and its entry removed.
    for (std::int32_t nLevel = 0; nLevel <= 2; ++nLevel) {
        // The session is added again in each round because the refusal in the round before removed
        // it.
        AddSession(u"gone");
        vl::ds::VLAuthenticatedUser xUser;
        ASSERT_TRUE(m_pGlobals->GetAuthenticatedUsers().Get(xUser, u"gone"));
        // This works only because the fetched user shares its state with the stored entry; the
        // dispatcher looks up its own object by token.
        xUser.SetLoggedOut();
        EXPECT_EQ(Run(0, Request(kWhoAmI + nLevel, "", "gone"), u"").nStatus, 63) << nLevel;
        EXPECT_FALSE(m_pGlobals->GetAuthenticatedUsers().Contains(u"gone")) << nLevel;
    }
}

TEST_F(TaskMgrTest, LevelsRunAsTheEngineTheProxyAndTheAdministrator) {
    vl::adsi::Credential xProcess;
    ASSERT_TRUE(vl::ds::GetCurrentCredential(xProcess));
    // The index is the level: the process itself, the proxy, the administrator. Names are lowered
    // on both sides because the directory ignores their case.
    const std::string sExpected[] = {Lower(xProcess.sBindName), Lower(ProxyName()), Lower(Dc().admin_name)};
    for (std::int32_t nLevel = 0; nLevel <= 2; ++nLevel) {
        const TaskRun x = Run(0, Request(kWhoAmI + nLevel, ""));
        EXPECT_EQ(x.nStatus, 0) << nLevel;
        ASSERT_EQ(x.xItems.size(), 1u) << nLevel;
        // A substring match is enough, as the bind name may carry a domain besides the account
        // name.
        EXPECT_NE(Lower(x.xItems[0]).find(sExpected[nLevel]), std::string::npos)
            << nLevel << ": " << x.xItems[0];
    }
    // The uses ended: the session is idle again.
    vl::ds::VLAuthenticatedUser xUser;
    // The use count is read through a freshly fetched user, so it reflects the stored session that
    // the three tasks above ran under.
    ASSERT_TRUE(m_pGlobals->GetAuthenticatedUsers().Get(xUser, u"tokenA"));
    EXPECT_FALSE(xUser.IsInUse());
}

TEST_F(TaskMgrTest, TaskWithoutGlobalsWaitsAndRunsOnALaterPass) {
    ASSERT_TRUE(m_pTaskMgr->UnbindGlobals());
    std::string sResponse, sTaskID;
    // Starting the task succeeds without globals; they matter only when a pass tries to run it.
    ASSERT_EQ(m_pTaskMgr->GetDispatcher().StartAsyncCommand(0, Request(102011, ""), sResponse, u"tokenA"), 0);
    ASSERT_EQ(vl::GetXMLElementA(sResponse, "BUCKET", sTaskID), 0);
    // Several passes leave it waiting in its initial state.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(Finished(sTaskID));
    ASSERT_TRUE(m_pTaskMgr->BindGlobals(*m_pGlobals));
    // The same task ID finishes after the globals are bound again, so the waiting task was kept
    // and did not have to be added anew.
    EXPECT_TRUE(vl::testing_support::WaitUntil([&] { return Finished(sTaskID); }));
}

TEST_F(TaskMgrTest, BucketsReachOnlyTheOwningSession) {
    // Each stream is a temporary that is closed at the end of its statement, so the five files are
    // on disk before the listing starts.
    for (int i = 0; i < 5; ++i) std::ofstream(m_sRoot + "/tree/f" + std::to_string(i) + ".txt") << i;
    const std::string sRequest = Request(100012, "<Root>" + m_sRoot + "/tree</Root>");
    const TaskRun x = Run(100012, sRequest);
    ASSERT_EQ(x.nStatus, 0);
    ASSERT_EQ(x.xItems.size(), 5u);
    auto& xDispatcher = m_pTaskMgr->GetDispatcher();
    std::string sResponse;
    // The foreign session asks first. The full count of files below then also shows that its
    // refused request took no items out of the task.
    xDispatcher.RetrieveBucket(100012, x.sTaskID, "<NUMITEMS>2</NUMITEMS>", sResponse, u"tokenB");
    EXPECT_EQ(Element(sResponse, "BSTATUS"), "65");
    EXPECT_EQ(sResponse.find("<File>"), std::string::npos);
    std::vector<std::string> xStatus;
    std::size_t nFiles = 0;
    // Five items in buckets of two arrive as 2, 2 and 1. The first two buckets report 0, and the
    // third reports 66 together with the last item.
    for (int i = 0; i < 3; ++i) {
        // Cleared so that files from the bucket before cannot be counted twice.
        sResponse.clear();
        xDispatcher.RetrieveBucket(100012, x.sTaskID, "<NUMITEMS>2</NUMITEMS>", sResponse, u"tokenA");
        xStatus.push_back(Element(sResponse, "BSTATUS"));
        for (std::size_t n = sResponse.find("<File>"); n != std::string::npos;
             n = sResponse.find("<File>", n + 1))
            ++nFiles;
    }
    EXPECT_EQ(xStatus, (std::vector<std::string>{"0", "0", "66"}));
    EXPECT_EQ(nFiles, 5u);
}

TEST_F(TaskMgrTest, FileListingsOfATree) {
    const std::string sTree = m_sRoot + "/tree";
    // "deeper" lies one level further down and is missing from the expected folder list: command
    // 100008 lists direct subfolders only.
    fs::create_directories(sTree + "/sub/deeper");
    fs::create_directories(sTree + "/other");
    std::ofstream(sTree + "/Readme.TXT") << "12345";
    std::ofstream(sTree + "/sub/notes.txt") << "123";
    std::ofstream(sTree + "/sub/deeper/Makefile") << "1";
    std::ofstream(sTree + "/data.bin") << "12";
    // A link whose target is gone is listed as a file.
    fs::create_symlink(sTree + "/missing", sTree + "/dangling");
    const std::string sRoot = "<Root>" + sTree + "</Root>";

    TaskRun x = Run(100008, Request(100008, sRoot));
    EXPECT_EQ(x.nStatus, 0);
    // The order in which a file system returns its entries is not fixed, so the items are sorted
    // before the comparison.
    std::sort(x.xItems.begin(), x.xItems.end());
    EXPECT_EQ(x.xItems,
              (std::vector<std::string>{"<Directory>other</Directory>", "<Directory>sub</Directory>"}));

    x = Run(100012, Request(100012, sRoot));
    EXPECT_EQ(x.nStatus, 0);
    // Keyed by name for the same reason. Three entries are expected, Readme.TXT, data.bin and
    // dangling, because the listing does not go down to sub/notes.txt.
    std::map<std::string, std::string> xFiles;
    for (const auto& s : x.xItems) xFiles[Element(s, "Name")] = s;
    ASSERT_EQ(xFiles.size(), 3u) << ::testing::PrintToString(x.xItems);
    EXPECT_EQ(Element(xFiles["Readme.TXT"], "Size"), "5");
    EXPECT_NE(Element(xFiles["Readme.TXT"], "LastModifiedTime"), "");
    EXPECT_NE(xFiles["dangling"].find("<Name>dangling</Name>"), std::string::npos);

    // The same summary from both numbers: sorted by extension, lower case.
    const std::vector<std::string> xTypes = {
        "",  // "No Extension": Makefile and the link, whose size is its target text's
        "<FileType><Ext>bin</Ext><Size>2</Size><Count>1</Count></FileType>",
        "<FileType><Ext>txt</Ext><Size>8</Size><Count>2</Count></FileType>",
    };
    // Unlike the listing above, the summary covers the whole tree. Readme.TXT with 5 bytes and
    // sub/notes.txt with 3 make the txt row with size 8 and count 2, which also shows that "TXT"
    // and "txt" are one type.
    for (std::int32_t nCommand : {100013, 109001}) {
        x = Run(nCommand, Request(nCommand, sRoot));
        EXPECT_EQ(x.nStatus, 0) << nCommand;
        EXPECT_EQ(x.xItems.size(), 3u) << nCommand;
        // The EXPECT above does not stop the test, so the size is checked again before the rows
        // are indexed.
        if (x.xItems.size() == 3u) {
            EXPECT_NE(x.xItems[0].find("<Ext>No Extension</Ext>"), std::string::npos) << x.xItems[0];
            EXPECT_NE(x.xItems[0].find("<Count>2</Count>"), std::string::npos) << x.xItems[0];
            EXPECT_EQ(x.xItems[1], xTypes[1]);
            EXPECT_EQ(x.xItems[2], xTypes[2]);
        }
    }
    EXPECT_EQ(Run(100012, Request(100012, "")).nStatus, 45);
}

TEST_F(TaskMgrTest, TreeRemovalOnlyBelowTheReportFolders) {
    const std::string sInside = m_sRoot + "/actions/run1";
    fs::create_directories(sInside + "/a/b");
    std::ofstream(sInside + "/a/b/f.txt") << "x";
    const std::string sOutside = m_sRoot + "/tree/keep";
    fs::create_directories(sOutside + "/c");
    std::ofstream(sOutside + "/c/g.txt") << "y";
    // By its text this path lies below the actions folder, but it resolves to a folder outside.
    // The refusal expected below therefore depends on the resolved path.
    fs::create_directory_symlink(sOutside, m_sRoot + "/actions/link-out");

    struct Case {
        std::string sPath;
        VLResult nStatus;
    };
    // The actions folder itself is refused too, as only what lies below it may go. An empty path
    // has a status of its own, separate from a path in the wrong place.
    const Case xCases[] = {
        {sOutside, vl::VLR_NOT_SUPPORTED},
        {m_sRoot + "/actions/link-out", vl::VLR_NOT_SUPPORTED},
        {m_sRoot + "/actions/../tree/keep", vl::VLR_NOT_SUPPORTED},
        {m_sRoot + "/actions", vl::VLR_NOT_SUPPORTED},
        {"", vl::VLR_INVALID_DATA},
    };
    for (const Case& c : xCases) {
        EXPECT_EQ(
            Run(100011, Request(100011, "<Path>" + c.sPath + "</Path><Recursive>1</Recursive>")).nStatus,
            c.nStatus)
            << c.sPath;
    }
    // The status alone would not show whether something was deleted before the refusal, so the
    // files are checked as well.
    EXPECT_TRUE(fs::exists(sOutside + "/c/g.txt"));
    EXPECT_TRUE(fs::exists(m_sRoot + "/actions"));

    // run1 holds a/b/f.txt, so this passes only if the removal goes through nested folders.
    const TaskRun x = Run(100011, Request(100011, "<Path>" + sInside + "</Path><Recursive>1</Recursive>"));
    EXPECT_EQ(x.nStatus, 0);
    EXPECT_TRUE(x.xItems.empty());
    EXPECT_FALSE(fs::exists(sInside));
}

TEST_F(TaskMgrTest, ReportFileWindows) {
    const std::string sReport = m_sRoot + "/actions/report.txt";
    {
        // Binary mode keeps the "\r\n" pairs exactly as written. The enclosing block closes the
        // stream, so the file is complete before a task reads it.
        std::ofstream out(sReport, std::ios::binary);
        for (int i = 0; i < 10; ++i) out << "line " << i << "\r\n";
        out << "<EOF>1</EOF>\r\n";
    }
    // This file has no end marker, which stands for a report that is still being written; its two
    // lines are returned all the same.
    const std::string sPartial = m_sRoot + "/concheck/partial.txt";
    std::ofstream(sPartial, std::ios::binary) << "first\r\nsecond\r\n";
    std::ofstream(m_sRoot + "/state/salt.dat") << "secret";
    fs::create_symlink(m_sRoot + "/state/salt.dat", m_sRoot + "/actions/salt-link.txt");

    struct Case {
        const char* pszWhat;
        std::string sInner;
        VLResult nStatus;
        std::vector<std::string> xLines;
    };
    const Case xCases[] = {
        {"window",
         "<Type>1</Type><FileName>report.txt</FileName><LineStart>5</LineStart><LineCount>2</LineCount>",
         0,
         {"line 5", "line 6", "line 7"}},
        {"to the end marker",
         "<mrwReportName>" + sReport + "</mrwReportName><LineStart>9</LineStart>",
         0,
         {"line 9", "<EOF>1</EOF>"}},
        {"still being written", "<Type>2</Type><FileName>partial.txt</FileName>", 0, {"first", "second"}},
        {"FileName with ../", "<Type>1</Type><FileName>../state/salt.dat</FileName>", 45, {}},
        {"Type out of range", "<Type>4</Type><FileName>report.txt</FileName>", 45, {}},
        {"mrwReportName outside", "<mrwReportName>/etc/hostname</mrwReportName>", 45, {}},
        {"File of salt.dat", "<File>" + m_sRoot + "/state/salt.dat</File>", 45, {}},
        {"link out of the folder", "<File>" + m_sRoot + "/actions/salt-link.txt</File>", 45, {}},
        {"nothing named", "<LineStart>1</LineStart>", 45, {}},
    };
    for (const Case& c : xCases) {
        const TaskRun x = Run(103009, Request(103009, c.sInner));
        EXPECT_EQ(x.nStatus, c.nStatus) << c.pszWhat;
        std::vector<std::string> xLines;
        // Taken by value, since the line ends are cut from the copy before it is compared.
        for (std::string s : x.xItems) {
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            xLines.push_back(s);
        }
        // For the refused cases the expected list is empty, so this also shows that no line of the
        // file was handed out.
        EXPECT_EQ(xLines, c.xLines) << c.pszWhat;
    }
}

// Counts the items that contain the text, not its occurrences, so an item with two matches adds 1.
std::size_t CountWith(const std::vector<std::string>& xItems, const std::string& sText) {
    return static_cast<std::size_t>(std::count_if(xItems.begin(), xItems.end(), [&](const std::string& s) {
        return s.find(sText) != std::string::npos;
    }));
}

TEST_F(TaskMgrTest, DirectorySearchesAndLists) {
    const std::string sOU = "<Root>" + UsersOU() + "</Root>";
    // With 25 items to a bucket, the 201 results need nine buckets. The total shows that none is
    // lost or repeated at a bucket's edge, and that the searched unit itself is not among them.
    TaskRun x = Run(106004, Request(106004, sOU + "<Scope>2</Scope><NUMITEMS>25</NUMITEMS>"));
    EXPECT_EQ(x.nStatus, 0);
    EXPECT_EQ(x.xItems.size(), static_cast<std::size_t>(kUsers + 1));
    // The tags make the match exact: the text cannot be found in a ParentFDN element, nor in the
    // entry of u30.
    const std::string sUser3 = "<FDN>" + UserDN(3) + "</FDN>";
    ASSERT_EQ(CountWith(x.xItems, sUser3), 1u);
    const std::string sItem = *std::find_if(x.xItems.begin(), x.xItems.end(), [&](const std::string& s) {
        return s.find(sUser3) != std::string::npos;
    });
    // rfind() with position 0 tests whether the item starts with this text, which also fixes the
    // order of NAME, SAM and SID. The rest of the SID depends on the domain and is left out.
    EXPECT_EQ(sItem.rfind("<OBJECT><NAME>" + Tag() + "u3</NAME><SAM>" + Tag() + "u3</SAM><SID>S-1-5-21-", 0),
              0u)
        << sItem;
    EXPECT_EQ(Element(sItem, "Domain"), Dc().netbios_domain);
    EXPECT_EQ(Element(sItem, "ParentFDN"), UsersOU());
    EXPECT_EQ(Element(sItem, "TypeIndex"), "1");
    EXPECT_EQ(Element(sItem, "TYPE"), "user");
    EXPECT_EQ(Element(sItem, "ClassName"), "user");
    // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters.
    EXPECT_EQ(Element(sItem, "GUID").size(), 38u) << sItem;

    struct Case {
        const char* pszWhat;
        std::int32_t nCommand;
        std::string sInner;
        VLResult nStatus;
        // kUsers + 1 is an int, and the braces below accept it for this type only because it is a
        // constant that fits.
        std::size_t nItems;
    };
    // The filter for u7 gives one item, as it is an exact match and does not take in u70. One
    // container is found below the shared root, the Users unit; the proxy beside it is a user.
    const Case xCases[] = {
        {"filter", 106004, sOU + "<Scope>2</Scope><Filter>(cn=" + Tag() + "u7)</Filter>", 0, 1},
        {"FilterType 2 ignores Filter", 106004,
         sOU + "<Scope>2</Scope><FilterType>2</FilterType><Filter>(cn=" + Tag() + "u7)</Filter>", 0,
         kUsers + 1},
        {"Scope 0", 106004, sOU + "<Scope>0</Scope>", 14, 0},
        {"Scope 5", 106004, sOU + "<Scope>5</Scope>", 45, 0},
        {"[Root] by name", 106004, "<NameMask>" + Tag() + "u7</NameMask><Scope>3</Scope>", 0, 1},
        {"users one level", 35, "<ROOT>" + UsersOU() + "</ROOT>", 0, kUsers},
        {"groups one level", 45, "<ROOT>" + UsersOU() + "</ROOT><BUCKETSIZE>7</BUCKETSIZE>", 0, 1},
        {"users by mask", 35, "<ROOT>" + UsersOU() + "</ROOT><FILTER>" + Tag() + "u19*</FILTER>", 0, 11},
        {"a run of '*' in a mask", 35, "<ROOT>" + UsersOU() + "</ROOT><FILTER>" + Tag() + "u19**</FILTER>", 0,
         11},
        {"containers", 46, "<ROOT>" + qvtest::SharedRoot(Dc(), kSet) + "</ROOT>", 0, 1},
        {"empty FDN", 106002, "<FDN></FDN>", 0, 0},
        {"no FDN", 106002, "", 45, 0},
    };
    for (const Case& c : xCases) {
        x = Run(c.nCommand, Request(c.nCommand, c.sInner));
        EXPECT_EQ(x.nStatus, c.nStatus) << c.pszWhat;
        EXPECT_EQ(x.xItems.size(), c.nItems) << c.pszWhat << ": " << ::testing::PrintToString(x.xItems);
    }

    // The domain object from "[ForestRoot]": its parent is the top of the forest.
    x = Run(106004, Request(106004, "<Root>[ForestRoot]</Root><Scope>1</Scope>"));
    EXPECT_EQ(x.nStatus, 0);
    ASSERT_EQ(x.xItems.size(), 1u);
    EXPECT_EQ(Element(x.xItems[0], "FDN"), Dc().base_dn);
    EXPECT_EQ(Element(x.xItems[0], "ParentFDN"), "[Root]");
    EXPECT_EQ(Element(x.xItems[0], "TypeIndex"), "9");

    // Single objects: a user, a group and the domain object.
    struct Object {
        // bSAM tells whether the item must have a SAM element: the user and the group do, the
        // domain object does not.
        std::string sFDN, sParent, sTypeIndex;
        bool bSAM;
    };
    for (const Object& o : {Object{UserDN(3), UsersOU(), "1", true}, Object{GroupDN(), UsersOU(), "2", true},
                            Object{Dc().base_dn, "[Root]", "9", false}}) {
        x = Run(106002, Request(106002, "<FDN>" + o.sFDN + "</FDN>"));
        EXPECT_EQ(x.nStatus, 0) << o.sFDN;
        ASSERT_EQ(x.xItems.size(), 1u) << o.sFDN;
        EXPECT_EQ(Element(x.xItems[0], "FDN"), o.sFDN);
        EXPECT_EQ(Element(x.xItems[0], "ParentFDN"), o.sParent);
        EXPECT_EQ(Element(x.xItems[0], "TypeIndex"), o.sTypeIndex);
        EXPECT_EQ(x.xItems[0].find("<SAM>") != std::string::npos, o.bSAM) << x.xItems[0];
    }
}

TEST_F(TaskMgrTest, StopEndsASearchWithinOneBucket) {
    // Paused first, so that the task cannot start before the abort request is set. Without this
    // the search could finish first and the test would depend on timing.
    m_pTaskMgr->Pause();
    std::string sResponse, sTaskID;
    ASSERT_EQ(
        m_pTaskMgr->GetDispatcher().StartAsyncCommand(
            106004, Request(106004, "<Root>" + UsersOU() + "</Root><Scope>2</Scope><NUMITEMS>10</NUMITEMS>"),
            sResponse, u"tokenA"),
        0);
    ASSERT_EQ(vl::GetXMLElementA(sResponse, "BUCKET", sTaskID), 0);
    VLTaskItem xTask;
    ASSERT_EQ(m_pTaskMgr->GetTask(sTaskID, xTask), 0);
    ASSERT_TRUE(xTask.LockWait());
    xTask.RequestAbort();
    // The lock is given up before Resume(), because Finished() has to lock the same task while
    // waiting.
    xTask.Unlock();
    m_pTaskMgr->Resume();
    ASSERT_TRUE(vl::testing_support::WaitUntil([&] { return Finished(sTaskID); }, std::chrono::seconds(30)));
    ASSERT_TRUE(xTask.LockWait());
    // Read through the xTask fetched before the run, which shares its state with the task the
    // manager worked on. The abort was already pending at the start, so not even the first bucket
    // of 10 was added.
    EXPECT_EQ(xTask.GetTaskStatus(), vl::VLR_TASK_ABORTED);
    EXPECT_EQ(xTask.GetResultDataItemCount(), 0u);
    xTask.Unlock();
}

TEST_F(TaskMgrTest, ObjectReferencesServersAndVolumes) {
    TaskRun x = Run(106002, Request(106002, "<FDN>" + UserDN(3) + "</FDN>"));
    ASSERT_EQ(x.xItems.size(), 1u);
    const std::string sGUID = Element(x.xItems[0], "GUID");
    // With no Scope given, the search returns the root object itself, here the user whose SID is
    // needed.
    x = Run(106004, Request(106004, "<Root>" + UserDN(3) + "</Root>"));
    ASSERT_EQ(x.xItems.size(), 1u);
    const std::string sSID = Element(x.xItems[0], "SID");
    const std::string sNT4 = Dc().netbios_domain + "\\" + Tag() + "u3";
    // The position is the IDType sent with the entry. Types 0 and 3 both take the DOMAIN\name
    // form; 1 is the distinguished name, 2 the GUID, 4 the SID and 5 the user principal name.
    const std::string xIDs[] = {sNT4, UserDN(3), sGUID, sNT4, sSID, Tag() + "u3@" + Dc().domain_dns};
    std::string sEntries;
    for (int i = 0; i < 6; ++i)
        sEntries += "<Entry><ID>" + xIDs[i] + "</ID><IDType>" + std::to_string(i) + "</IDType></Entry>";
    x = Run(106005,
            Request(106005, sEntries + "<Entry><ID>x</ID><IDType>7</IDType></Entry><NUMITEMS>4</NUMITEMS>"));
    // The seventh entry has the unknown type 7. It sets the status of the whole task to 14, yet
    // the six valid entries are still answered, across a bucket size of 4.
    EXPECT_EQ(x.nStatus, 14);
    ASSERT_EQ(x.xItems.size(), 6u);
    // Results come in the order of the entries, so the index can be compared with IDType.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Element(x.xItems[i], "Status"), "0") << x.xItems[i];
        EXPECT_EQ(Element(x.xItems[i], "IDType"), std::to_string(i));
        EXPECT_EQ(Element(x.xItems[i], "FDN"), UserDN(3)) << x.xItems[i];
        EXPECT_EQ(Element(x.xItems[i], "SAM"), Tag() + "u3");
        EXPECT_EQ(Element(x.xItems[i], "TypeIndex"), "1");
    }
    x = Run(106005, Request(106005, ""));
    EXPECT_EQ(x.nStatus, 0);
    EXPECT_TRUE(x.xItems.empty());

    x = Run(100004, Request(100004, ""));
    EXPECT_EQ(x.nStatus, 0);
    EXPECT_EQ(CountWith(x.xItems, "<Server>DC1</Server>"), 1u) << ::testing::PrintToString(x.xItems);
    // Another server's share list is asked over SMB; the DC's short name does
    // not resolve here, which the network client reports (225).
    EXPECT_EQ(Run(100005, Request(100005, "<Server>DC1</Server>")).nStatus, 225);
    EXPECT_EQ(Run(100005, Request(100005, "")).nStatus, vl::VLR_INVALID_DATA);
}

TEST_F(TaskMgrTest, EffectiveRightsReport) {
    const std::string sFile = m_sRoot + "/tree/rights.txt";
    std::ofstream(sFile) << "x";
    TaskRun x = Run(100014, Request(100014, "<Path>" + sFile + "</Path><RawData>0</RawData>"));
    EXPECT_EQ(x.nStatus, 0);
    // Only a lower bound, because the number of rows follows from the permissions of the file.
    // Items 0 and 1 repeat the request's values, and the rows start at item 2.
    ASSERT_GE(x.xItems.size(), 3u);
    EXPECT_EQ(x.xItems[0], "<Path>" + sFile + "</Path>");
    EXPECT_EQ(x.xItems[1], "<RawData>0</RawData>");
    EXPECT_EQ(x.xItems[2].rfind(
                  "\r\n<Row><Target><Name>" + sFile + "</Name><Type>1</Type><TargetType>1</TargetType>", 0),
              0u)
        << x.xItems[2];

    x = Run(100014, Request(100014, "<Path>" + sFile + "</Path><RawData>1</RawData>"));
    EXPECT_EQ(x.nStatus, 0);
    ASSERT_GE(x.xItems.size(), 3u);
    EXPECT_EQ(x.xItems[1], "<RawData>1</RawData>");
    // RawData 1 changes the form of the rows: they open with Object and TypeDS instead of a Target
    // block.
    EXPECT_EQ(x.xItems[2].rfind("\r\n<Row><Object>" + sFile + "</Object><TypeDS>19</TypeDS>", 0), 0u)
        << x.xItems[2];
    EXPECT_NE(x.xItems[2].find("<TrusteeInfo><Inherited>"), std::string::npos);

    EXPECT_EQ(Run(100014, Request(100014, "<Path>" + sFile + ".gone</Path><RawData>0</RawData>")).nStatus,
              vl::VLR_FILE_NOT_FOUND);
    // Leaving RawData out is an error and is not treated as 0.
    EXPECT_EQ(Run(100014, Request(100014, "<Path>" + sFile + "</Path>")).nStatus, vl::VLR_INVALID_DATA);
}

TEST_F(TaskMgrTest, RightsRowsOfBuiltRecords) {
    using vl::qv::ui::ReportTrustee;
    std::vector<std::string> xRows;
    // Collects the rows in memory, so the two row writers can be tested without a task. Returning
    // 0 reports each row as accepted.
    const vl::qv::ui::ReportRowSink fnAppend = [&](const VLStringWCHAR& s) {
        xRows.push_back(vl::WStringToUTF8(s));
        return VLResult(0);
    };
    // The writers run as the administrator until RevertToSelf() below, since one of the trustees
    // is a directory object.
    ASSERT_EQ(m_xAdminCtx.Impersonate(), 0);
    // One record for each case of the rights column: elevated, without a second rights text, and
    // not elevated with both texts. A leading "*" marks a plain name, which appears in the rows
    // without it, in contrast to the distinguished name in the third record.
    const vl::qv::ui::ReportTrusteeSet xSet = {
        {u"*Everyone", true, u"RX", u"R", 1},
        {u"*Share Users", false, u"F", u"", 3},
        {W(Dc().admin_dn), false, u"RW", u"R", 2},
    };
    ASSERT_EQ(vl::qv::ui::WriteTrusteeRows(m_xAdminCtx, u"/srv/data", fnAppend, 19, 2, true, 3, xSet), 0);
    ASSERT_EQ(
        vl::qv::ui::WriteRawResourceRow(m_xAdminCtx, u"/srv/data", 19, 2, 1, {xSet[0]}, {xSet[2]}, fnAppend),
        0);
    m_xAdminCtx.RevertToSelf();
    // Three rows come from WriteTrusteeRows(), one for each record, and the fourth from
    // WriteRawResourceRow().
    ASSERT_EQ(xRows.size(), 4u);
    // The elevated record holds RX and R and shows the first, RX, with [E] after it. The third
    // record holds RW and R without elevation and shows the second, R. [P] is missing from the row
    // whose second text is empty.
    EXPECT_NE(xRows[0].find(
                  "<Target><Name>/srv/data</Name><Type>2</Type><TargetType>2</TargetType><TypeDS>19</TypeDS>"
                  "<TypeFS>2</TypeFS></Target><Via>1</Via><TrusteeProtectionLevel>3</TrusteeProtectionLevel>"
                  "<Rights>[P]  RX  [E]</Rights><Object><Name>Everyone</Name><Type>0</Type><TypeDS>0</TypeDS>"
                  "<NT4Type>"),
              std::string::npos)
        << xRows[0];
    // The value 3 in the second record replaces the type 2 passed in the call, and the protection
    // level is left out of this row.
    EXPECT_NE(xRows[1].find("<Type>3</Type><TargetType>3</TargetType>"), std::string::npos) << xRows[1];
    EXPECT_EQ(xRows[1].find("TrusteeProtectionLevel"), std::string::npos);
    EXPECT_NE(xRows[1].find("<Rights>F</Rights>"), std::string::npos) << xRows[1];
    EXPECT_NE(xRows[2].find("<Rights>[P]  R</Rights><Object><Name>"), std::string::npos) << xRows[2];
    EXPECT_NE(xRows[2].find("<Type>1</Type><TypeDS>1</TypeDS></Object>"), std::string::npos) << xRows[2];
    // The raw form puts both lists into a single row: the trustee of the first list has Inherited
    // 0, the one of the second list has Inherited 1.
    EXPECT_NE(xRows[3].find("<Object>/srv/data</Object><TypeDS>19</TypeDS><TypeFS>2</TypeFS>"
                            "<ProtectionLevel>1</ProtectionLevel><TrusteeInfo><Inherited>0</Inherited>"
                            "<TrusteeFDN>Everyone</TrusteeFDN><Trustee>Everyone</Trustee>"
                            "<ElevationRequired>1</ElevationRequired>"),
              std::string::npos)
        << xRows[3];
    EXPECT_NE(
        xRows[3].find("<TrusteeInfo><Inherited>1</Inherited><TrusteeFDN>" + Dc().admin_dn + "</TrusteeFDN>"),
        std::string::npos)
        << xRows[3];
}

}  // namespace
