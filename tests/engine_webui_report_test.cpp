// The runtime configuration report of an engine on real files (databases,
// the registry of event monitors, the rtconfig folder), the file tables of
// the log and report pages, and the log settings applied to a running logger
// and stored in the configuration.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/runtime/vl_logger.h"
#include "engine/program/qv_globals.h"
#include "engine/webui/qv_ui_log_settings.h"
#include "engine/webui/qv_ui_runtime_report.h"
#include "tests/support/engine_setup.h"

namespace {

namespace fs = std::filesystem;
using vl::VLStringWCHAR;
using vl::qv::engine::QVGlobals;
using namespace vl::qv::ui;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}
std::string N(const VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}
// Binary mode keeps each "\r\n" as written, which SplitLines depends on. A file that can't be
// opened gives an empty string, so the caller sees a report without lines.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// Collects only text that ends in "\r\n": "a\r\nb" gives just "a". A last line without its line
// end is dropped, so back() on the result is the last properly ended line.
std::vector<std::string> SplitLines(const std::string& s) {
    std::vector<std::string> xLines;
    std::size_t b = 0, e;
    while ((e = s.find("\r\n", b)) != std::string::npos) {
        xLines.push_back(s.substr(b, e - b));
        b = e + 2;
    }
    return xLines;
}

// Gives each test its own temporary folder and its own QVGlobals, installed as the process-wide
// state for the length of the test. Tests fill the database or the caches first and then call
// Report(), which writes the file and reads it back as lines.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_report_XXXXXX";
        // mkdtemp replaces the X characters in place, so the template must be a writable array,
        // and m_dir can be taken from it only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_pGlobals = new QVGlobals();
        // This reference is the fixture's own; TearDown releases it with the same reference type.
        m_pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
        // The helper answers with a text that is empty on success, so comparing with "" prints its
        // message when the setup fails.
        ASSERT_EQ(qvtest::PrepareEngineFolders(qvtest::FoldersBelow(m_dir.string()),
                                               QV_SOURCE_DIR "/engine/core/sql", *m_pGlobals),
                  "");
        m_pGlobals->GetConfig().m_sStringsDBName = W(QV_STRINGS_DB);
        m_pGlobals->GetConfig().m_nHTTPSPort = 8443;
        m_pGlobals->SetRtConfigPath(W((m_dir / "data/reports/rtconfig").string()));
        m_pGlobals->SetServerName(u"engine1");
        // The previous state is kept so that TearDown can put it back.
        m_pOuter = vl::qv::engine::SetGlobalState(m_pGlobals);
    }
    void TearDown() override {
        // The outer state goes back before the release, so the global pointer never refers to an
        // object this fixture has already let go.
        vl::qv::engine::SetGlobalState(m_pOuter);
        m_pGlobals->Release(vl::VL_REFCOUNT_TYPE_1);
        fs::remove_all(m_dir);
    }
    // Runs SQL over a connection of its own to the database file, past the engine's objects. Rows
    // written this way still have to be loaded into the engine's caches by the test.
    void Exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir / "db/dbase.db").c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        // err stays null when the statement succeeds, and sqlite3_free accepts null.
        sqlite3_free(err);
        sqlite3_close(db);
    }
    // Writes a report; its lines.
    std::vector<std::string> Report() {
        VLStringWCHAR sAnswer;
        vl::ds::VLDSContext xContext;
        EXPECT_EQ(WriteRuntimeConfigReport(sAnswer, xContext, *m_pGlobals), 0);
        const std::string s = N(sAnswer);
        // The answer names the written file between <Path> and </Path>; 6 is the length of the
        // opening tag.
        const auto b = s.find("<Path>") + 6;
        m_sReport = s.substr(b, s.find("</Path>") - b);
        // rfind with position 0 can match only at the start, so this is a prefix test: the answer
        // has to begin with the <File> element.
        EXPECT_EQ(s.rfind("<File>RuntimeConfig-", 0), 0u) << s;
        return SplitLines(ReadFile(m_sReport));
    }
    // Matches whole lines exactly, indentation included, and returns the first hit. The result is
    // npos when nothing matches, so check it before using it as an index.
    static std::size_t Find(const std::vector<std::string>& x, const std::string& s) {
        for (std::size_t i = 0; i < x.size(); ++i)
            if (x[i] == s) return i;
        return std::string::npos;
    }

    fs::path m_dir;
    QVGlobals* m_pGlobals = nullptr;
    vl::qv::engine::QVGlobalState* m_pOuter = nullptr;
    std::string m_sReport;
};

TEST_F(ReportTest, EmptyEngineWritesTheFourNoneLinesAndTheFooterLast) {
    // The rtconfig folder does not exist yet: the report makes it, owner only.
    ASSERT_FALSE(fs::exists(m_dir / "data/reports/rtconfig"));
    const auto x = Report();
    struct stat st {};
    ASSERT_EQ(::stat((m_dir / "data/reports/rtconfig").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: 0700 is full access for the
    // owner and none for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Stops the test before the fixed indexes below could reach past the end of a short report.
    ASSERT_GT(x.size(), 20u);
    EXPECT_EQ(x[0], std::string(75, '-'));
    EXPECT_EQ(x[1], "------------------------ C O N F I G U R A T I O N ------------------------");
    EXPECT_EQ(x[2], std::string(75, '-'));
    // Only the label is compared, because the time after it changes with every run.
    EXPECT_EQ(x[3].rfind("Current server UTC   time is:   ", 0), 0u);
    for (const char* psz : {"*** No Event Servers ***", "*** No Policies Defined ***",
                            "*** No Active Events Present  ***", "*** No Pending Events Present  ***"}) {
        const std::size_t i = Find(x, psz);
        // Has to be an ASSERT: with npos, i + 1 would wrap to 0 and the next check would look at
        // the report's first line.
        ASSERT_NE(i, std::string::npos) << psz;
        EXPECT_EQ(x[i + 1], "") << psz;
    }
    for (const char* psz :
         {"Engine Server: engine1", "HTTPS Port: 8443", "HTTP  Port: 0",
          "Event Server Count:  Total: 0  Authorized: 0", "Pending Event Count: 0",
          "Thread Configuration:     Worker:10", "Accepting Events: true", "Processing Events: false"})
        EXPECT_NE(Find(x, psz), std::string::npos) << psz;
    EXPECT_EQ(x.back(), "---------------------- R E P O R T   C O M P L E T E ----------------------");
}

// The rows are inserted in an order that differs from the expected one. By character code "A" (65)
// comes before "a" (97) and "b" (98), so ids 1, 2, 3, 4 have to come out as 3, 2, 4, 1.
TEST_F(ReportTest, PoliciesInOrdinalNameOrderAndNamelessMonitorsCountedOnly) {
    Exec(
        "INSERT INTO policies (id, name, description, enabled, weight, ldap_query, use_ldap) VALUES "
        "(1, 'beta', 'b', 1, 3, '', 0), (2, 'alpha', '', 0, 0, '(cn=x)', 1), (3, 'Alpha', '', 1, 0, NULL, 0),"
        "(4, 'alpha', '<script>x</script>', 1, 0, NULL, 0)");
    // The rows went straight into the file, so each policy is loaded into the cache by its id
    // before the report is made.
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(m_pGlobals->GetPolicyCache()->LoadPolicy(i), 0);
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before LoadEventMonitorListFromCache reads it. The monitor has a GUID and an
    // authorization but no name.
    std::ofstream(m_dir / "data/eventmonitors.dat")
        << "<EventMonitorManager><EventMonitors><EventMonitor><GUID>{M1}</GUID><Authorized>1</Authorized>"
           "</EventMonitor></EventMonitors></EventMonitorManager>";
    ASSERT_EQ(m_pGlobals->LoadEventMonitorListFromCache(), 0);

    const auto x = Report();
    std::vector<std::string> xNames;
    // 14 is the length of "Policy Name = ", so only the name itself is collected, in report order.
    for (const std::string& s : x)
        if (s.rfind("Policy Name = ", 0) == 0) xNames.push_back(s.substr(14));
    EXPECT_EQ(xNames, (std::vector<std::string>{"Alpha", "alpha", "alpha", "beta"}));
    // Equal names keep their id order.
    const std::size_t i2 = Find(x, "  ID: 2"), i4 = Find(x, "  ID: 4");
    ASSERT_NE(i2, std::string::npos);
    EXPECT_LT(i2, i4);
    // The report is plain text, so markup in a description is expected unchanged, without HTML
    // escaping.
    EXPECT_EQ(x[i4 + 1], "  Description = <script>x</script>");
    // A policy block, the LDAP line whatever defines the membership.
    const std::size_t b = Find(x, "Policy Name = beta");
    // Sixteen lines are one whole block for a policy without rules or schedule, from its name to
    // the blank line after the schedule.
    const std::vector<std::string> xBeta(x.begin() + static_cast<std::ptrdiff_t>(b),
                                         x.begin() + static_cast<std::ptrdiff_t>(b) + 16);
    EXPECT_EQ(xBeta, (std::vector<std::string>{"Policy Name = beta", "  ID: 1", "  Description = b",
                                               "  Enabled = true", "  Policy Weight = 3",
                                               "  Associations:", "  Inclusion & Exclusion Lists:",
                                               "  Targets:", "   Membership defined by: Query Rules",
                                               "   LDAP Filter: ", "  Query Rules:", "    **None**", "",
                                               "Synchronization Schedule:", "    **None**", ""}));
    EXPECT_EQ(x[b + 8], "   Membership defined by: Query Rules");
    EXPECT_EQ(x[b + 9], "   LDAP Filter: ");
    // Policy 2 has use_ldap set. Seven lines below its ID is the same place in the block as eight
    // below the name, since the ID follows the name directly.
    EXPECT_EQ(x[Find(x, "  ID: 2") + 7], "   Membership defined by: LDAP Filter");
    EXPECT_EQ(x[b + 13], "Synchronization Schedule:");
    EXPECT_EQ(x[b + 14], "    **None**");
    // The nameless monitor is counted, not listed.
    EXPECT_NE(Find(x, "Event Server Count:  Total: 1  Authorized: 1"), std::string::npos);
    EXPECT_EQ(Find(x, "*** No Event Servers ***"), std::string::npos);
    for (const std::string& s : x) EXPECT_EQ(s.rfind("EventServer = ", 0), std::string::npos);
}

TEST(ReportTexts, ByteSizesFileNamesAndDomainLevels) {
    // The cases sit on the unit borders. 1048575 is one byte short of 1 MB and shows as 1023KB, so
    // fractions are cut off, not rounded. 1125899906842624 is 1024 TB and stays in TB, the largest
    // unit, and a negative size is printed as it is.
    struct {
        std::int64_t n;
        const char16_t* psz;
    } sizes[] = {{1023, u"1023"},         {1024, u"1KB"}, {1048575, u"1023KB"},         {1048576, u"1MB"},
                 {1099511627776, u"1TB"}, {-5, u"-5"},    {1125899906842624, u"1024TB"}};
    for (const auto& c : sizes) {
        VLStringWCHAR s;
        EXPECT_EQ(FormatByteSize(s, c.n), c.psz) << c.n;
    }
    VLStringWCHAR s;
    // Times are seconds since 1970 in UTC: 0 is midnight of the first day and 86399 its last
    // second, 23:59:59.
    EXPECT_EQ(MakeRuntimeConfigFileName(s, 0), u"RuntimeConfig-19700101-000000.cfg");
    EXPECT_EQ(MakeTimestampedCfgFileName(s, 86399, u"X"), u"X-19700101-235959.cfg");
    // The index in this array is the level number passed in as text below.
    const char16_t* levels[] = {u"Level:0  Win2K",
                                u"Level:1  Win2K3 Interim",
                                u"Level:2  Win2K3 Native Domain Mode",
                                u"Level:3  Win2K8 Domain Mode",
                                u"Level:4  Win2K8-R2 Domain Mode",
                                u"Level:5  Newer than Win2K8"};
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(DomainFunctionalLevelText(W(std::to_string(i))), levels[i]);
    // Without a security context nothing is asked.
    vl::ds::VLDSContext xContext;
    s = u"stale";
    EXPECT_EQ(GetDomainFunctionalLevelText(u"DC=x", s, xContext), 14);
    EXPECT_EQ(s, u"");
}

TEST(FileTable, ListsMatchingFilesWithEncodedLinksAndEscapedNames) {
    char tmpl[] = "/tmp/qv_table_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    // Two files should be listed, with sizes of 3 and 2048 bytes. The other log has the wrong
    // prefix, and the folder has the right prefix but isn't a file.
    std::ofstream(dir / "QVEngine-1.log") << "abc";
    std::ofstream(dir / "QVEngine-<b>&.log") << std::string(2048, 'x');
    std::ofstream(dir / "Other.log") << "x";
    fs::create_directories(dir / "QVEngine-dir");
    VLStringWCHAR sTable;
    EXPECT_EQ(BuildFileTable(sTable, u"QVEngine*.*", W(dir.string()), u"/QV/reports/logs/"), 0);
    const std::string s = N(sTable);
    EXPECT_EQ(
        s.rfind("<div class=\"TableBox\"><table class=\"GenericTable\"><thead><th>Name</th><th>Time</th>"
                "<th>Size</th></thead><tbody><tr class='d0'>",
                0),
        0u)
        << s;
    EXPECT_NE(s.find("<a href=\"/QV/reports/logs/QVEngine-1.log\" >QVEngine-1.log</a>"), std::string::npos);
    // The same name needs two encodings: percent codes inside the link address and HTML entities
    // in the visible text.
    EXPECT_NE(s.find("<a href=\"/QV/reports/logs/QVEngine-%3Cb%3E%26.log\" >QVEngine-&lt;b&gt;&amp;.log</a>"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("<td>3</td></tr>"), std::string::npos);
    EXPECT_NE(s.find("<td>2KB</td></tr>"), std::string::npos);
    // Row classes alternate, so the second of the two listed files gets d1.
    EXPECT_NE(s.find("<tr class='d1'>"), std::string::npos);
    EXPECT_EQ(s.find("Other.log"), std::string::npos);
    EXPECT_EQ(s.find("QVEngine-dir"), std::string::npos);
    // 22 is the length of the three closing tags.
    EXPECT_EQ(s.substr(s.size() - 22), "</tbody></table></div>");
    sTable.clear();
    // An empty folder name gives code 7 and a table without rows. The string is cleared first so
    // that rows of the earlier table can't be found in it.
    EXPECT_EQ(BuildFileTable(sTable, u"*", u"", u"/x"), 7);
    EXPECT_EQ(N(sTable).find("<tr"), std::string::npos);
    fs::remove_all(dir);
}

// ---- Log settings on a running logger --------------------------------------------

class LogSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_logset_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_pLogger = new vl::VLLogger();
        ASSERT_TRUE(m_pLogger->Configure(u"QVEngine-AD", W(m_dir.string()), u"QVEngine", 2, 10485760, 10));
        // Categories get consecutive numbers from 8 in the order of kLogCategoryFields. Tests look
        // a number up by the category's name, so they don't depend on that order.
        vl::VLLogCategory nNumber = 8;
        for (const LogCategoryField& x : kLogCategoryFields)
            ASSERT_TRUE(m_pLogger->AddCategory(nNumber++, x.pszCategory));
        ASSERT_TRUE(m_pLogger->Start());
        // No test posts level 3, so any other level read back from the configuration must have
        // come from a posted form.
        m_xConfig.m_nLogLevel = 3;
    }
    void TearDown() override {
        // The logger is stopped and released before its folder is removed from under it.
        m_pLogger->Stop(false);
        m_pLogger->Release();
        fs::remove_all(m_dir);
    }
    // Plays the browser's form. ApplyLogSettings asks for fields by name, and a field that isn't
    // in the map reads as an empty string, so a missing field and an empty one look the same.
    vl::VLResult Post(std::map<std::u16string, std::u16string> xForm) {
        return ApplyLogSettings(
            [&](const char16_t* psz) {
                const auto it = xForm.find(psz);
                return it == xForm.end() ? VLStringWCHAR() : VLStringWCHAR(it->second);
            },
            *m_pLogger, m_xConfig);
    }
    // Puts type/limit/count of the configuration and of the logger into one text, so a single
    // comparison shows whether both sides changed, or stayed, together.
    std::string Rollover() {
        std::uint32_t nType = 0, nCount = 0;
        std::uint64_t nLimit = 0;
        m_xConfig.GetLogRollover(nType, nLimit, nCount);
        return std::to_string(nType) + "/" + std::to_string(nLimit) + "/" + std::to_string(nCount) +
               " logger " + std::to_string(m_pLogger->GetRolloverType()) + "/" +
               std::to_string(m_pLogger->GetFileSizeMax()) + "/" +
               std::to_string(m_pLogger->GetFilesToRetain());
    }

    fs::path m_dir;
    vl::VLLogger* m_pLogger = nullptr;
    vl::qv::engine::QVConfig m_xConfig;
};

// The page shows whole megabytes: the logger's 10,000,000-byte limit shows as
// 10, and the page saved unchanged keeps it; a changed field sets megabytes.
TEST_F(LogSettingsTest, UnchangedLimitKeepsTheExactBytes) {
    ASSERT_TRUE(m_pLogger->SetRolloverBySize(10000000, 10));
    EXPECT_EQ(vl::qv::ui::ShownLogFileMegabytes(m_pLogger->GetFileSizeMax()), 10u);
    // One byte over 3 MB still shows as 3, while 10000000 bytes, about 9.54 MB, shows as 10: the
    // number isn't simply rounded up or cut off.
    EXPECT_EQ(vl::qv::ui::ShownLogFileMegabytes(3 * 1048576 + 1), 3u);
    const std::map<std::u16string, std::u16string> xForm = {{u"defaultloglevel", u"5"},
                                                            {u"logfilerollovertype", u"2"},
                                                            {u"logfileretentionlimit", u"10"},
                                                            {u"logfileretentioncount", u"10"}};
    EXPECT_EQ(Post(xForm), 0);
    // The posted 10 equals the number shown, so the logger keeps its 10000000 bytes and the
    // configuration takes the same value instead of 10485760.
    EXPECT_EQ(Rollover(), "2/10000000/10 logger 2/10000000/10");
    auto xChanged = xForm;
    xChanged[u"logfileretentionlimit"] = u"9";
    EXPECT_EQ(Post(xChanged), 0);
    // 9 differs from the shown 10, so it counts as megabytes: 9 * 1048576 = 9437184.
    EXPECT_EQ(Rollover(), "2/9437184/10 logger 2/9437184/10");
}

TEST_F(LogSettingsTest, SizeLimitsDefaultsAndLevelsReachLoggerAndConfiguration) {
    EXPECT_EQ(Post({{u"defaultloglevel", u"8"},
                    {u"logfilerollovertype", u"2"},
                    {u"logfileretentionlimit", u"3"},
                    {u"logfileretentioncount", u"4"}}),
              0);
    EXPECT_EQ(Rollover(), "2/3145728/4 logger 2/3145728/4");
    EXPECT_EQ(m_pLogger->GetLogFileDefaultLevel(), 8u);
    EXPECT_EQ(m_xConfig.GetLogLevel(), 8);
    EXPECT_FALSE(m_xConfig.IsAdvancedLoggingEnabled());

    // Empty limit and count: 10 MB and 10 files. Level 0 reaches the logger,
    // not the configuration.
    EXPECT_EQ(Post({{u"defaultloglevel", u"0"}, {u"logfilerollovertype", u"2"}}), 0);
    EXPECT_EQ(Rollover(), "2/10485760/10 logger 2/10485760/10");
    EXPECT_EQ(m_pLogger->GetLogFileDefaultLevel(), 0u);
    // Still the 8 of the first form.
    EXPECT_EQ(m_xConfig.GetLogLevel(), 8);

    // Advanced: a category at "-Default-" gets no entry, a missing field level 0.
    std::map<std::u16string, std::u16string> xForm{{u"defaultloglevel", u"5"},
                                                   {u"logfilerollovertype", u"3"},
                                                   {u"Advanced", u"1"},
                                                   {u"webui", u"7"},
                                                   {u"eventprocessor", u"4294967295"}};
    // Every remaining category field gets the "-Default-" value, and "scheduler" is left out on
    // purpose as the missing field. The name is wrapped in a string because comparing the bare
    // pointers would compare addresses, not text.
    for (const LogCategoryField& x : kLogCategoryFields)
        if (!xForm.count(x.pszField) && VLStringWCHAR(x.pszField) != u"scheduler")
            xForm[x.pszField] = u"4294967295";
    EXPECT_EQ(Post(xForm), 0);
    EXPECT_TRUE(m_xConfig.IsAdvancedLoggingEnabled());
    // Only "webui" with 7 and the missing "scheduler" with 0 leave entries.
    EXPECT_EQ(m_xConfig.m_xCategories.GetCount(), 2u);
    bool bFound = false;
    // Starts at -1 so that the level 0 expected for Scheduler can't be a leftover initial value.
    std::int32_t nLevel = -1;
    EXPECT_EQ(m_xConfig.GetLogCategoryLevel(u"Web UI", bFound, nLevel), 0);
    EXPECT_TRUE(bFound);
    EXPECT_EQ(nLevel, 7);
    EXPECT_EQ(m_xConfig.GetLogCategoryLevel(u"Scheduler", bFound, nLevel), 0);
    EXPECT_TRUE(bFound);
    EXPECT_EQ(nLevel, 0);
    // A category without an entry is no error: the call still returns 0 and only bFound tells.
    EXPECT_EQ(m_xConfig.GetLogCategoryLevel(u"Event Processor", bFound, nLevel), 0);
    EXPECT_FALSE(bFound);
    const vl::VLLogCategory nWebUI = m_pLogger->GetCategoryId(u"Web UI");
    EXPECT_EQ(m_pLogger->GetLogFileLevelMap()[nWebUI], 7u);
    // With type 3 the configuration still stores the default 10 MB, while the logger reports a
    // size limit of 0.
    EXPECT_EQ(Rollover(), "3/10485760/10 logger 3/0/10");
}

TEST_F(LogSettingsTest, RolloverByAgeAndOversizedLimitsChangeNothing) {
    ASSERT_EQ(Post({{u"defaultloglevel", u"4"},
                    {u"logfilerollovertype", u"2"},
                    {u"logfileretentionlimit", u"3"},
                    {u"logfileretentioncount", u"4"}}),
              0);
    const std::string sBefore = Rollover();
    // Each form also asks for level 8, so a form applied in part would show in the levels. The
    // second limit is too large for 64 bits. The third is 2^44 megabytes, which is 2^64 bytes and
    // would wrap to 0.
    for (auto xForm : std::vector<std::map<std::u16string, std::u16string>>{
             {{u"defaultloglevel", u"8"}, {u"logfilerollovertype", u"4"}, {u"logfileretentionlimit", u"3"}},
             {{u"defaultloglevel", u"8"},
              {u"logfilerollovertype", u"2"},
              {u"logfileretentionlimit", u"99999999999999999999"}},
             {{u"defaultloglevel", u"8"},
              {u"logfilerollovertype", u"2"},
              {u"logfileretentionlimit", u"17592186044416"}}}) {
        EXPECT_EQ(Post(xForm), 45);
        EXPECT_EQ(Rollover(), sBefore);
        EXPECT_EQ(m_pLogger->GetLogFileDefaultLevel(), 4u);
        EXPECT_EQ(m_xConfig.GetLogLevel(), 4);
    }
    // The largest limit that fits is taken.
    EXPECT_EQ(Post({{u"defaultloglevel", u"4"},
                    {u"logfilerollovertype", u"2"},
                    {u"logfileretentionlimit", u"17592186044415"}}),
              0);
    // (2^44 - 1) * 2^20 is 2^64 - 1048576, the last whole megabyte below the 64-bit end. The count
    // is 10 and no longer 4 because this form leaves it out.
    EXPECT_EQ(Rollover(), "2/18446744073708503040/10 logger 2/18446744073708503040/10");
}

}  // namespace
