// The backfill processor against the test domain controller: the objects a
// request names, expanded by scope, Subtree and mask, become report rows
// appended to the events page's header and closed with the end marker; the
// report path is held to the report folders; queued requests wait while the
// workers are stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/ds/vl_ds_context.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_backfill_processor.h"
#include "tests/support/dc_admin.h"

// testdc_objects.h brings ldap.h, whose LDAP codes are macros: after every
// header of ours.
#include "tests/support/testdc_objects.h"

namespace {

using vl::VLStringWCHAR;
using vl::qv::engine::BackfillProcessor;
using vl::qv::engine::BackfillRequest;

// SetUp logs on to the domain, installs a global state whose config and directory context the
// fixture owns, and builds a processor that may report into one temporary folder. Request composes
// the request text, Run executes it on the calling thread, and the tests compare the report file
// byte for byte with the output of Rows plus kEnd. The queue test goes through QueueRequest and
// the worker threads instead. A processor must be started before a request yields rows, and
// TearDown destroys it before the global state is put back.
constexpr const char* kSet = "qvbackfill";

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

class BackfillGlobals : public vl::qv::engine::QVGlobalState {
public:
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    bool GetProxyDSContext(vl::ds::VLDSContext& xContext) override {
        xContext = m_xProxy;
        return true;
    }
    vl::qv::engine::QVConfig m_xConfig;
    vl::ds::VLDSContext m_xProxy;
};

class BackfillDcTest : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        // The base SetUp can skip or fail without ending this function, so its outcome is tested
        // here. On this early return m_dir is still empty, which is the case TearDown checks for.
        if (IsSkipped() || HasFatalFailure()) return;
        m_sRoot = qvtest::SharedRoot(Dc(), kSet);
        ASSERT_EQ(qvtest::EnsureSharedObjects(Dc(), kSet, Objects()), "");
        char tmpl[] = "/tmp/qv_backfill_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // The processor is given only this subfolder as a report folder. m_dir itself stays
        // outside, so the refusal cases have a writable place in which no file may appear.
        std::filesystem::create_directory(m_dir / "actions");
        ASSERT_EQ(m_xGlobals.m_xProxy.Logon(W(Dc().admin_upn), W(Dc().admin_password),
                                            vl::ds::ds_logon_type_network),
                  0);
        m_xRequester = m_xGlobals.m_xProxy;
        m_xGlobals.m_xConfig.m_nBackfillThreadCount = 0;  // runs on the test's thread unless a test says so
        m_pPrevious = vl::qv::engine::SetGlobalState(&m_xGlobals);
        // The lambda captures this and builds the folder list when it is called, so the fixture
        // must outlive the processor.
        m_pProcessor = std::make_unique<BackfillProcessor>(
            [this] { return std::vector<VLStringWCHAR>{W((m_dir / "actions").string())}; });
    }
    void TearDown() override {
        // The processor goes first, while the global state and the report folder it uses still
        // exist.
        m_pProcessor.reset();
        vl::qv::engine::SetGlobalState(m_pPrevious);
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }

    // An OU with users, a computer, a group holding a user and a nested group,
    // and a sub-OU with a user, a group and an OU of its own.
    std::vector<qvtest::DirObject> Objects() const {
        auto User = [](const std::string& sName) {
            return std::map<std::string, std::vector<std::string>>{{"objectClass", {"user"}},
                                                                   {"sAMAccountName", {"qvbf" + sName}}};
        };
        // Parents come before children and members before the groups that name them: sub before
        // carol, carol before inner, inner before outer. A directory refuses an entry without its
        // parent and a member link without its target, so new objects must keep to this order.
        return {
            {Sub(), {{"objectClass", {"organizationalUnit"}}}},
            {"OU=deeper," + Sub(), {{"objectClass", {"organizationalUnit"}}}},
            {Fdn("alice"), User("alice")},
            {Fdn("bob"), User("bob")},
            {Fdn("carol", Sub()), User("carol")},
            {Fdn("pc1"), {{"objectClass", {"computer"}}, {"sAMAccountName", {"qvbfpc1$"}}}},
            {Fdn("subgrp", Sub()), {{"objectClass", {"group"}}, {"sAMAccountName", {"qvbfsubgrp"}}}},
            {Fdn("inner"),
             {{"objectClass", {"group"}},
              {"sAMAccountName", {"qvbfinner"}},
              {"member", {Fdn("carol", Sub())}}}},
            {Fdn("outer"),
             {{"objectClass", {"group"}},
              {"sAMAccountName", {"qvbfouter"}},
              {"member", {Fdn("alice"), Fdn("inner")}}}},
        };
    }
    std::string Sub() const { return "OU=sub," + m_sRoot; }
    // An empty parent means the test root, so alice becomes CN=alice plus the root, and carol with
    // Sub() becomes CN=carol,OU=sub plus the root. Names are not escaped and must hold no
    // character that is special in a DN, such as a comma.
    std::string Fdn(const std::string& sName, const std::string& sParent = {}) const {
        return "CN=" + sName + "," + (sParent.empty() ? m_sRoot : sParent);
    }

    std::string ReportPath(const std::string& sName = "report.txt") const {
        return (m_dir / "actions" / sName).string();
    }
    // Values go into the tags unescaped, so callers must pass text without markup characters. An
    // empty object list leaves the object element out altogether, which is how the "no objects"
    // case is made.
    static std::string Request(int nOption, int nScope, const std::string& sReport,
                               const std::vector<std::string>& xObjects, int nSubtree = 0,
                               const std::string& sMask = {}) {
        std::string s = "<mrwBackfillOption>" + std::to_string(nOption) +
                        "</mrwBackfillOption><mrwBackfillScope>" + std::to_string(nScope) +
                        "</mrwBackfillScope><mrwReportName>" + sReport + "</mrwReportName>";
        for (const std::string& sObject : xObjects)
            s += "<mrwBackfillObject>" + sObject + "</mrwBackfillObject>";
        s += "<Subtree>" + std::to_string(nSubtree) + "</Subtree><mrwMask>" + sMask + "</mrwMask>";
        return s;
    }
    // Runs the request on this thread into a report that holds the page's
    // header; the result and the report's bytes after the header.
    vl::VLResult Run(const std::string& sRequest, std::string& sBody, const std::string& sReport = {}) {
        const std::string sPath = sReport.empty() ? ReportPath() : sReport;
        std::filesystem::remove(sPath);
        // The file starts again with the header alone, because the processor appends and rows of
        // the case before would count as this one's. The stream is a temporary, so it is flushed
        // and closed before the request runs.
        std::ofstream(sPath, std::ios::binary) << kHeader;
        BackfillRequest xRequest(W(sRequest), m_xRequester);
        const vl::VLResult r = m_pProcessor->RunRequest(xRequest, nullptr);
        sBody = Read(sPath);
        if (sBody.compare(0, kHeader.size(), kHeader) == 0) sBody.erase(0, kHeader.size());
        return r;
    }
    // Binary mode keeps the \r\n pairs as written. A file that does not exist reads as an empty
    // string, which WaitForReport relies on while a report has yet to appear.
    static std::string Read(const std::string& sPath) {
        std::ifstream in(sPath, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Rows come out in the order given, so callers must list the names in the order the report
    // should have.
    static std::string Rows(const std::vector<std::string>& xFDNs, bool bLastError = false) {
        std::string s;
        for (const std::string& sFDN : xFDNs)
            s += "<Row><Object>" + sFDN + "</Object><PathType>0</PathType>" +
                 (bLastError ? "<LastError>0</LastError>" : "") + "</Row>\r\n";
        return s;
    }

    inline static const std::string kHeader = "<Header>backfill</Header>\r\n";
    inline static const std::string kEnd = "<EOF>1</EOF>\r\n\r\n";
    std::string m_sRoot;
    std::filesystem::path m_dir;
    BackfillGlobals m_xGlobals;
    vl::ds::VLDSContext m_xRequester;
    vl::qv::engine::QVGlobalState* m_pPrevious = nullptr;
    std::unique_ptr<BackfillProcessor> m_pProcessor;
};

// (option, scope, Subtree, mask, objects) -> result and rows, sorted and
// without duplicates, after the header and before the end marker.
TEST_F(BackfillDcTest, ExpansionByOptionScopeSubtreeAndMask) {
    // Run calls RunRequest directly, yet the start is still needed, because a stopped processor
    // ends a run before its first row.
    ASSERT_TRUE(m_pProcessor->Start());
    const std::string sAlice = Fdn("alice"), sBob = Fdn("bob"), sCarol = Fdn("carol", Sub()),
                      sPc = Fdn("pc1"), sInner = Fdn("inner"), sOuter = Fdn("outer"),
                      sSubGrp = Fdn("subgrp", Sub());
    struct Case {
        const char* pszName;
        int nOption, nScope, nSubtree;
        std::string sMask;
        std::vector<std::string> xObjects;
        vl::VLResult nResult;
        std::string sRows;
    };
    // The group outer names alice and inner: without Subtree only alice is a direct user, with
    // Subtree carol is reached through inner. In the zz* case the mask drops the named bob, while
    // the members of outer are still written, so alice and carol remain.
    const Case aCases[] = {
        {"group by its direct users", 1, 1, 0, "", {sOuter}, 0, Rows({sAlice})},
        {"group by nested users", 1, 1, 1, "", {sOuter}, 0, Rows({sAlice, sCarol})},
        {"OU by its users", 1, 1, 0, "", {m_sRoot}, 0, Rows({sAlice, sBob})},
        {"OU subtree users", 1, 1, 1, "", {m_sRoot}, 0, Rows({sAlice, sBob, sCarol})},
        {"scope 2 keeps the group", 1, 2, 0, "", {m_sRoot, sOuter}, 0, Rows({sInner, sOuter})},
        {"scope 2 subtree groups", 1, 2, 1, "", {m_sRoot}, 0, Rows({sInner, sOuter, sSubGrp})},
        {"scope 3 container and the ones below", 1, 3, 1, "", {m_sRoot}, 0, Rows({m_sRoot, Sub()})},
        {"users once, computer not with scope 1",
         1,
         1,
         0,
         "",
         {sBob, sAlice, sPc, sAlice},
         0,
         Rows({sAlice, sBob})},
        {"computer with scope 2", 1, 2, 0, "", {sPc}, 0, Rows({sPc})},
        {"mask matching no leaf keeps what was collected",
         1,
         1,
         1,
         "zz*",
         {m_sRoot, sOuter, sBob},
         0,
         Rows({sAlice, sCarol})},
        {"mask narrows the search and the named", 1, 1, 1, "a*", {m_sRoot, sBob, sAlice}, 0, Rows({sAlice})},
        {"mask cannot add filter clauses", 1, 1, 1, "*)(name=*", {m_sRoot}, 0, ""},
        {"options 2 and 3 write LastError", 3, 1, 0, "", {sBob, sAlice}, 0, Rows({sAlice, sBob}, true)},
        {"option 4 writes no rows", 4, 1, 0, "", {sAlice}, 0, ""},
        {"option 12 is not expanded and writes no rows", 12, 1, 0, "", {sAlice, "CN=nowhere"}, 0, ""},
        {"option 0 ends at the first object", 0, 1, 0, "", {sAlice}, vl::VLR_INVALID_DATA, ""},
        {"missing objects are left out", 1, 1, 0, "", {"CN=missing," + m_sRoot, sBob}, 0, Rows({sBob})},
    };
    for (const Case& c : aCases) {
        std::string sBody;
        EXPECT_EQ(Run(Request(c.nOption, c.nScope, ReportPath(), c.xObjects, c.nSubtree, c.sMask), sBody),
                  c.nResult)
            << c.pszName;
        // The comparison is exact, so a wrong order or a duplicate fails just as a missing row
        // does. The end marker is expected even where the rows are empty or the result is
        // VLR_INVALID_DATA.
        EXPECT_EQ(sBody, c.sRows + kEnd) << c.pszName;
    }
}

// What never opens a report: an incomplete request, a path outside the report
// folders (also through a link); a stopped processor ends the run before the
// first row, with the end marker.
TEST_F(BackfillDcTest, RefusedRequestsWriteNothing) {
    ASSERT_TRUE(m_pProcessor->Start());
    const std::string sOutside = (m_dir / "outside.txt").string();
    // The link up points back to m_dir, so actions/up/outside.txt starts with the report folder as
    // text but names the same file as m_dir/outside.txt.
    std::filesystem::create_directory_symlink(m_dir, m_dir / "actions" / "up");
    struct Case {
        const char* pszName;
        std::string sRequest;
        // Where the file would really appear: for the dot segments and the link this is
        // m_dir/outside.txt, not the path written in the request.
        std::string sPath;
    };
    const Case aCases[] = {
        {"no option",
         "<mrwBackfillScope>1</mrwBackfillScope><mrwReportName>" + ReportPath() +
             "</mrwReportName><mrwBackfillObject>" + Fdn("alice") + "</mrwBackfillObject>",
         ReportPath()},
        {"no scope",
         "<mrwBackfillOption>1</mrwBackfillOption><mrwReportName>" + ReportPath() +
             "</mrwReportName><mrwBackfillObject>" + Fdn("alice") + "</mrwBackfillObject>",
         ReportPath()},
        {"no objects", Request(1, 1, ReportPath(), {}), ReportPath()},
        {"outside the folders", Request(1, 1, sOutside, {Fdn("alice")}), sOutside},
        {"dot segments", Request(1, 1, (m_dir / "actions" / ".." / "outside.txt").string(), {Fdn("alice")}),
         sOutside},
        {"through a link", Request(1, 1, (m_dir / "actions" / "up" / "outside.txt").string(), {Fdn("alice")}),
         sOutside},
    };
    for (const Case& c : aCases) {
        // Unlike Run, this writes no header first. The file has to be absent, so that finding it
        // afterwards can only mean the request created it.
        std::filesystem::remove(c.sPath);
        BackfillRequest xRequest(W(c.sRequest), m_xRequester);
        EXPECT_NE(m_pProcessor->RunRequest(xRequest, nullptr), 0) << c.pszName;
        EXPECT_FALSE(std::filesystem::exists(c.sPath)) << c.pszName;
    }

    m_pProcessor->Stop();
    std::string sBody;
    EXPECT_EQ(Run(Request(1, 1, ReportPath(), {Fdn("alice"), Fdn("bob")}), sBody), 0);
    EXPECT_EQ(sBody, kEnd);
}

// The workers take queued requests; a stop leaves them queued until the next
// start.
TEST_F(BackfillDcTest, WorkersRunQueuedRequestsAndKeepThemWhileStopped) {
    m_xGlobals.m_xConfig.m_nBackfillThreadCount = 2;
    // Polls every 20 ms for up to 30 seconds until the file ends in kEnd; the marker closes a
    // report, so the rows before it are then complete. The size test comes first because s.size()
    // - kEnd.size() would wrap around on a shorter file. After the time-out it returns what is
    // there, so the failed comparison shows it.
    auto WaitForReport = [&](const std::string& sPath) {
        const auto xEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < xEnd) {
            const std::string s = Read(sPath);
            if (s.size() >= kEnd.size() && s.compare(s.size() - kEnd.size(), kEnd.size(), kEnd) == 0)
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Read(sPath);
    };

    ASSERT_TRUE(m_pProcessor->Start());
    EXPECT_TRUE(m_pProcessor->IsRunning());
    EXPECT_EQ(m_pProcessor->QueueRequest(W(Request(1, 1, ReportPath("a.txt"), {Fdn("bob")})), m_xRequester),
              0);
    EXPECT_EQ(WaitForReport(ReportPath("a.txt")), Rows({Fdn("bob")}) + kEnd);

    m_pProcessor->Stop();
    EXPECT_FALSE(m_pProcessor->IsRunning());
    EXPECT_EQ(m_pProcessor->QueueRequest(W(Request(1, 1, ReportPath("b.txt"), {Fdn("alice")})), m_xRequester),
              0);
    EXPECT_EQ(m_pProcessor->GetQueuedCount(), 1u);
    EXPECT_FALSE(std::filesystem::exists(ReportPath("b.txt")));

    ASSERT_TRUE(m_pProcessor->Start());
    // No new request is queued after the second Start, so b.txt can only come from the one kept
    // while the processor was stopped.
    EXPECT_EQ(WaitForReport(ReportPath("b.txt")), Rows({Fdn("alice")}) + kEnd);
    EXPECT_EQ(m_pProcessor->GetQueuedCount(), 0u);
}

}  // namespace
