// The processor object without a directory: start refusals, settings, a
// thread that ends on its own and is started again, and the replica half of
// member resolution. The passes against the test DC are in
// tests/eventmonitor_processor_test.cpp.
#include "eventmonitor/processor/ev_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <type_traits>

#include "common/ext/vl_fs_names.h"
#include "eventmonitor/store/ev_globals.h"
#include "tests/support/ev_test_support.h"

namespace vl::qv::event_monitor {

// A rebuild worker's store write, tried until it lands.
struct ProcessorWriteAccess {
    static WriteOutcome WorkerWrite(EventProcessor& x, const std::function<VLResult()>& fnWrite) {
        const ProcessorRun xRun(false, x.m_xSignature);
        return x.RetryWrite(xRun, u"a rebuild worker's entry", fnWrite);
    }
};

namespace {

namespace stdfs = std::filesystem;

template <class Fn>
bool Eventually(Fn fn) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fn()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ProcessorObjectTest : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        m_xGlobals.m_xConfig.SetDataPath(Spec("data"));
        m_xGlobals.m_xConfig.SetLogPath(Spec("log"));
        m_xGlobals.SetSignature(test::TestSignature(u"processor-test"));
        ASSERT_TRUE(m_xGlobals.ValidateDataPaths());
    }
    EventGlobals m_xGlobals;
};

// The thread writes these at its start and end without the lock while the
// watchdog reads them: a plain field there is a data race.
static_assert(std::is_same_v<decltype(EventProcessor::m_bFailed), std::atomic<bool>>);
static_assert(std::is_same_v<decltype(EventProcessor::m_nFailureCount), std::atomic<std::uint32_t>>);
static_assert(std::is_same_v<decltype(EventProcessor::m_nTimeStamp), std::atomic<std::int64_t>>);

// Two rebuild workers wait on a full disk: the one whose write lands first
// leaves the processor failing for the other, and the last one clears it.
TEST_F(ProcessorObjectTest, FailingWhileAnyRebuildWorkerWaitsOnAWrite) {
    EventProcessor x;
    struct Worker {
        std::atomic<bool> bDiskFull{true};
        std::atomic<int> nTries{0};
        WriteOutcome eOutcome = WriteOutcome::kLasting;
        std::thread xThread;
    } xWorkers[2];
    for (Worker& w : xWorkers) {
        w.xThread = std::thread([&x, &w] {
            w.eOutcome = ProcessorWriteAccess::WorkerWrite(x, [&w] {
                ++w.nTries;
                return w.bDiskFull ? VLR_DISK_FULL : VLR_SUCCESS;
            });
        });
    }
    // A second try follows the first one's failing report.
    EXPECT_TRUE(Eventually([&] { return xWorkers[0].nTries >= 2 && xWorkers[1].nTries >= 2; }));
    EXPECT_TRUE(x.HasFailed());
    xWorkers[0].bDiskFull = false;
    xWorkers[0].xThread.join();
    EXPECT_EQ(WriteOutcome::kWritten, xWorkers[0].eOutcome);
    EXPECT_TRUE(x.HasFailed());
    EXPECT_GT(x.GetFailureCount(), 0u);
    xWorkers[1].bDiskFull = false;
    xWorkers[1].xThread.join();
    EXPECT_EQ(WriteOutcome::kWritten, xWorkers[1].eOutcome);
    EXPECT_FALSE(x.HasFailed());
    EXPECT_EQ(0u, x.GetFailureCount());
}

TEST_F(ProcessorObjectTest, ThreadEntriesRefuseANullProcessor) {
    VLThread x;
    EXPECT_EQ(11, EventProcessor::PrimaryThreadProc(&x, nullptr));
    EXPECT_EQ(11, EventProcessor::RebuildWorkerThreadProc(&x, nullptr));
}

TEST_F(ProcessorObjectTest, SettingsAndStartRefusals) {
    EventProcessor x;
    ASSERT_TRUE(x.m_bValid);
    EXPECT_EQ(60000u, x.GetInterval());
    EXPECT_EQ(-1, x.GetTimeStamp());
    // No globals, no signature.
    EXPECT_FALSE(x.Start());
    EXPECT_FALSE(x.Initialize(nullptr));

    // An EPInterval of 0 (or all ones) in the configuration means 60000.
    for (std::uint32_t n : {0u, 0xFFFFFFFFu, 1234u}) {
        m_xGlobals.m_xConfig.m_nEPInterval = n;
        EXPECT_TRUE(x.Initialize(&m_xGlobals)) << n;
        EXPECT_EQ(n == 1234u ? 1234u : 60000u, x.GetInterval()) << n;
    }
    EXPECT_TRUE(x.SetInterval(0));
    EXPECT_EQ(60000u, x.GetInterval());

    // An incomplete signature empties the processor's and blocks Start.
    VLXMLMessageSignature xIncomplete;
    xIncomplete.Set(u"id", u"", u"b");
    EXPECT_FALSE(x.SetSignature(xIncomplete));
    EXPECT_FALSE(x.m_xSignature.IsSet());
    EXPECT_FALSE(x.Start());
    EXPECT_TRUE(x.SetSignature(test::TestSignature(u"processor-test")));

    // A critical failure and a pending terminate request block Start too.
    x.m_bCriticalFailure = true;
    EXPECT_FALSE(x.Start());
    EXPECT_TRUE(x.HasCriticalFailure());
    x.m_bCriticalFailure = false;
    x.m_bTerminate = true;
    EXPECT_FALSE(x.Start());
    x.m_bTerminate = false;

    // An unusable lock: Lock refuses, HasCriticalFailure says true.
    x.m_bValid = false;
    EXPECT_FALSE(x.Lock());
    EXPECT_TRUE(x.HasCriticalFailure());
    EXPECT_FALSE(x.Start());
    x.m_bValid = true;

    EXPECT_TRUE(x.Uninitialize());
    EXPECT_EQ(nullptr, x.m_pxGlobalData);
    EXPECT_FALSE(x.Start());
}

TEST_F(ProcessorObjectTest, ThreadThatEndsOnItsOwnStartsAgain) {
    // Without a proxy logon the thread ends after its first pass (or its start
    // when no DC answers): not a critical failure, so it may run again.
    EventProcessor x;
    ASSERT_TRUE(x.Initialize(&m_xGlobals));
    m_xGlobals.m_sServerFDN = u"CN=HOST,OU=Domain Controllers,DC=corp,DC=example";
    for (int nRun = 1; nRun <= 2; ++nRun) {
        ASSERT_TRUE(x.Start()) << nRun;
        ASSERT_TRUE(Eventually([&] { return x.IsFinished(); })) << nRun;
        EXPECT_FALSE(x.HasCriticalFailure());
        EXPECT_TRUE(x.m_bTerminate);  // the thread's own end asks for it
        EXPECT_TRUE(x.IsStopped());
        EXPECT_FALSE(x.m_bTerminate);
        EXPECT_TRUE(x.IsReady());
        EXPECT_EQ(static_cast<std::uint64_t>(nRun), x.GetStartCount());
    }
    // Terminate once: a second call does nothing more.
    x.Terminate();
    x.Terminate();
    EXPECT_TRUE(x.m_bTerminate);
    EXPECT_FALSE(x.Start());
    EXPECT_TRUE(x.IsStopped());
    EXPECT_TRUE(x.Uninitialize());
}

TEST_F(ProcessorObjectTest, NoGlobalsAtTheThreadStartIsCritical) {
    EventProcessor x;
    ASSERT_TRUE(x.Initialize(&m_xGlobals));
    ASSERT_TRUE(x.Uninitialize());
    // Run the thread function directly: Start refuses without globals.
    EXPECT_EQ(0, EventProcessor::ThreadFunction(&x, &x, true));
    EXPECT_TRUE(x.HasCriticalFailure());
    EXPECT_TRUE(x.HasFailed());
    EXPECT_EQ(1u, x.GetFailureCount());
}

// --- Member resolution through the FDN naming links ---------------------------

class MemberLinkTest : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        stdfs::create_directories(Path("fdn"));
        stdfs::create_directories(Path("guid"));
    }
    void LinkFile(const VLStringWCHAR& sKey, const std::string& sGUID) { WriteBytes(LinkPath(sKey), sGUID); }
    void SymLink(const VLStringWCHAR& sKey, const VLStringWCHAR& sGUID) {
        const stdfs::path target = Path("guid") / WStringToUTF8(fs::EncodeFSObjName(sGUID) + u".dat");
        WriteBytes(target, "entry");
        stdfs::create_symlink(target, LinkPath(sKey));
    }
    stdfs::path LinkPath(const VLStringWCHAR& sKey) const {
        return Path("fdn") / WStringToUTF8(fs::EncodeFSObjName(sKey) + u".dat");
    }
};

TEST_F(MemberLinkTest, OnlyMembersOfThisDomainUseTheLink) {
    const VLStringWCHAR sDomain = u"DC=corp,DC=example";
    LinkFile(u"CN=Ann,OU=Staff", "{AAAAAAAA-0000-0000-0000-000000000001}");
    LinkFile(u"CN=x/y:z,OU=Staff", "{AAAAAAAA-0000-0000-0000-000000000002}");
    LinkFile(u"CN=Empty,OU=Staff", "");
    SymLink(u"CN=Bob,OU=Staff", u"{BBBBBBBB-0000-0000-0000-000000000001}");
    const struct {
        const char16_t* pszMember;
        bool bSymLinks;
        const char16_t* pszGUID;
        bool bDomainOK;
    } kCases[] = {
        {u"CN=Ann,OU=Staff,DC=corp,DC=example", false, u"{AAAAAAAA-0000-0000-0000-000000000001}", true},
        // The domain part is compared without case.
        {u"CN=Ann,OU=Staff,dc=CORP,DC=Example", false, u"", true},
        {u"CN=Ann,OU=Staff,DC=CORP,DC=Example", false, u"{AAAAAAAA-0000-0000-0000-000000000001}", true},
        // A like-named member of another domain asks the directory.
        {u"CN=Ann,OU=Staff,DC=other,DC=example", false, u"", true},
        {u"CN=Ann,OU=Staff,DC=child,DC=corp,DC=example", false, u"", true},
        // "DC=" inside an RDN value is no domain part.
        {u"CN=xDC=corp,OU=Staff,DC=corp,DC=example", false, u"", true},
        {u"CN=x/y:z,OU=Staff,DC=corp,DC=example", false, u"{AAAAAAAA-0000-0000-0000-000000000002}", true},
        {u"CN=Empty,OU=Staff,DC=corp,DC=example", false, u"", true},
        {u"CN=Nobody,OU=Staff,DC=corp,DC=example", false, u"", true},
        {u"CN=Bob,OU=Staff,DC=corp,DC=example", true, u"{BBBBBBBB-0000-0000-0000-000000000001}", true},
        // A link file read in symlink mode is no link: the directory decides.
        {u"CN=Ann,OU=Staff,DC=corp,DC=example", true, u"", true},
        {u"DC=corp,DC=example", false, u"", false},
        {u"CN=NoDomain,OU=Staff", false, u"", false},
    };
    for (const auto& c : kCases) {
        bool bDomainOK = !c.bDomainOK;
        EXPECT_EQ(VLStringWCHAR(c.pszGUID),
                  ReadMemberGUIDFromFDNLink(Spec("fdn"), c.bSymLinks, sDomain, c.pszMember, bDomainOK))
            << WStringToUTF8(c.pszMember);
        EXPECT_EQ(c.bDomainOK, bDomainOK) << WStringToUTF8(c.pszMember);
    }
}

}  // namespace
}  // namespace vl::qv::event_monitor
