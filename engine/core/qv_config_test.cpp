/*
 * Pins down how QVConfig turns XML text into settings, which values it corrects or refuses, and
 * what survives a save, a load and a copy. Tests build a document, mostly through the fixture's
 * Doc(), hand it to LoadFromXML() and read the fields, getters and collected messages. Two tests
 * also go through a real file in the fixture's temporary folder. The last one changes signature
 * and salt settings that live outside the configuration object, so it resets them before its final
 * checks.
 */
#include "engine/core/qv_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/net/vl_salt_state.h"
#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_log_handle.h"

namespace {

using vl::VLStringWCHAR;
using vl::qv::engine::QVConfig;
using vl::qv::engine::QVLogCategoryConfig;

namespace fs = std::filesystem;

// The three validation messages. Tests compare them character for character with GetMessages(), in
// this order, so a text changed in the configuration code must change here too.
const char16_t* const kMsgVersion = u"The 'Version' tag is missing or contains an invalid value.";
const char16_t* const kMsgHost = u"The 'HostAddress' tag is missing or contains an invalid value.";
const char16_t* const kMsgPorts = u"Either the 'HTTPPort' or the 'HTTPSPort' tag must be present and valid.";
// This text and the next two report corrections, not failures: the load still returns 0 and a
// fallback replaces the bad value.
const char16_t* const kMsgLevel =
    u"The \"Level\" tag has a value that could not be validated by SetLogLevel().  The built-in default "
    u"value will "
    u"be used instead.";
const char16_t* const kMsgRollover =
    u"The \"RolloverType\" tag has a value that could not be validated by SetLogFileRolloverType().  The "
    u"built-in "
    u"default value will be used instead (Rollover per size.";
const char16_t* const kMsgRetention =
    u"The \"RetentionCount\" tag has a value that could not be validated by SetLogFileRolloverType().  The "
    u"built-in default value will be used instead (Retention count of 10).";

// Gives each test its own temporary folder and points QV_ROOT inside it. The environment is
// process-wide, so TearDown() puts the previous value back.
class QVConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the unique name over the X characters in place, so this must be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/qv_cfg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        const char* old = std::getenv("QV_ROOT");
        // Unset and set-but-empty are different states, so a flag records which one to restore.
        m_hadRoot = old != nullptr;
        if (m_hadRoot) m_oldRoot = old;
        setenv("QV_ROOT", (m_dir / "root").c_str(), 1);
    }
    void TearDown() override {
        if (m_hadRoot) {
            setenv("QV_ROOT", m_oldRoot.c_str(), 1);
        } else {
            unsetenv("QV_ROOT");
        }
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Version 1, a host address, an HTTPS port and valid logger values, with
    // the given extra text in the Engine, Database and Logger sections.
    static VLStringWCHAR Doc(const std::u16string& engine, const std::u16string& database,
                             const std::u16string& logger,
                             const std::u16string& top = u"<Version>1</Version>") {
        // Texts are joined without escaping, so callers pass XML that is already escaped. An empty
        // argument still produces its section's tags, which is a different case from a missing
        // section.
        return u"<Config>" + top + u"<Engine>" + engine + u"</Engine><Database>" + database +
               u"</Database><Logger>" + logger + u"</Logger></Config>";
    }
    static std::u16string GoodEngine() {
        return u"<HostAddress>0.0.0.0</HostAddress><HTTPSPort>8443</HTTPSPort>";
    }
    // Rollover type 3 and retention 7 differ from the fallbacks 2 and 10, so a value read from the
    // file can be told from a corrected one. Level 5 equals the value for an absent element.
    static std::u16string GoodLogger() {
        return u"<Level>5</Level><RolloverType>3</RolloverType><RetentionCount>7</RetentionCount>";
    }
    std::u16string Dir(const char* name) const { return vl::UTF8ToWString((m_dir / name).string()); }

    fs::path m_dir;
    bool m_hadRoot = false;
    std::string m_oldRoot;
};

// Two sets of defaults exist. A new object has the constructor's values, and a load replaces them
// with the element defaults even where the file lacks the element: the session timeout goes from 0
// to 1800.
TEST_F(QVConfigTest, ConstructorValuesDifferFromLoadDefaults) {
    QVConfig xConfig;
    EXPECT_EQ(xConfig.m_nVersion, 0);
    EXPECT_EQ(xConfig.GetDatabaseType(), u"sqlite");
    EXPECT_EQ(xConfig.m_sMainDBName, u"dbase.db");
    EXPECT_EQ(xConfig.GetMainDatabaseFileSpec(), u"dbase.db");
    EXPECT_EQ(xConfig.m_nUserSessionTimeout, 0u);
    EXPECT_EQ(xConfig.m_nWatchdogInterval, 0u);
    EXPECT_EQ(xConfig.m_nEventRecordBatchSize, 0u);
    EXPECT_EQ(xConfig.m_nLogRetentionLimit, 0u);
    EXPECT_EQ(xConfig.GetLogLevel(), 0);
    EXPECT_EQ(xConfig.m_nWaitForDSReadyInterval, 5000u);
    EXPECT_EQ(xConfig.m_nWaitForDSReadyRetryLimit, 24u);
    EXPECT_EQ(xConfig.m_nUserCreateWaitInterval, 86400u);
    EXPECT_EQ(xConfig.m_nWorkerThreadCount, 10u);
    EXPECT_EQ(xConfig.m_nBackfillThreadCount, 5u);
    EXPECT_TRUE(xConfig.m_bUseExactCase);
    EXPECT_TRUE(xConfig.m_bStorageInfoCacheEnabled);
    EXPECT_FALSE(xConfig.IsAdvancedLoggingEnabled());
    EXPECT_TRUE(xConfig.GetMessages().empty());

    // A minimal valid file: every missing element takes the element default.
    ASSERT_EQ(xConfig.LoadFromXML(Doc(GoodEngine(), u"", GoodLogger())), 0);
    EXPECT_EQ(xConfig.m_nUserSessionTimeout, 1800u);
    EXPECT_EQ(xConfig.m_nHTTPXClientTimeout, 60);
    EXPECT_EQ(xConfig.m_nWatchdogInterval, 5000u);
    EXPECT_EQ(xConfig.m_nEventRecordBatchSize, 5u);
    EXPECT_EQ(xConfig.m_nLogRetentionLimit, 10485760u);
    // The load empties the name that the constructor had set. The file spec then uses dbase.db
    // under the data path, as FoldersAndDatabaseFileSpecs checks.
    EXPECT_TRUE(xConfig.m_sMainDBName.empty());
    EXPECT_EQ(xConfig.GetDatabaseType(), u"sqlite");
    EXPECT_TRUE(xConfig.m_bStorageInfoCacheUseByDefault);
    EXPECT_EQ(xConfig.m_nBackfillThreadCount, 5u);
}

// Runs one table through load, validation and correction. A failed validation returns 106, but a
// corrected logger value returns 0 with a message, so the result alone does not reveal a
// replacement.
TEST_F(QVConfigTest, LoadVariants) {
    struct Case {
        const char* name;
        VLStringWCHAR xml;
        vl::VLResult result;
        std::vector<VLStringWCHAR> messages;
        std::int32_t level;
        std::uint32_t rollover;
        std::uint32_t retention;
    };
    // Level has three outcomes: absent or not numeric gives 5 silently, while 0 or 9 is refused
    // and gives 4 with a message. An absent RolloverType becomes 2 with a message, yet stays 0 in
    // the rows that fail validation, because corrections are skipped there. An absent
    // RetentionCount gives 10 silently, and an explicit 0 gives 10 with a message.
    const Case cases[] = {
        {"valid, HTTPS only", Doc(GoodEngine(), u"", GoodLogger()), 0, {}, 5, 3, 7},
        {"valid, HTTP only",
         Doc(u"<HostAddress>h</HostAddress><HTTPPort>80</HTTPPort>", u"", GoodLogger()),
         0,
         {},
         5,
         3,
         7},
        {"no port", Doc(u"<HostAddress>h</HostAddress>", u"", GoodLogger()), 106, {kMsgPorts}, 5, 3, 7},
        {"nothing valid", u"<Config></Config>", 106, {kMsgVersion, kMsgHost, kMsgPorts}, 5, 0, 10},
        {"version 2",
         Doc(GoodEngine(), u"", GoodLogger(), u"<Version>2</Version>"),
         106,
         {kMsgVersion},
         5,
         3,
         7},
        {"no root element", u"<Other/>", 106, {kMsgVersion, kMsgHost, kMsgPorts}, 5, 0, 10},
        {"no RolloverType",
         Doc(GoodEngine(), u"", u"<Level>6</Level><RetentionCount>3</RetentionCount>"),
         0,
         {kMsgRollover},
         6,
         2,
         3},
        {"Level 0",
         Doc(GoodEngine(), u"", u"<Level>0</Level><RolloverType>1</RolloverType>"),
         0,
         {kMsgLevel},
         4,
         1,
         10},
        {"Level 9 and RolloverType 6 and RetentionCount 0",
         Doc(GoodEngine(), u"",
             u"<Level>9</Level><RolloverType>6</RolloverType><RetentionCount>0</RetentionCount>"),
         0,
         {kMsgLevel, kMsgRollover, kMsgRetention},
         4,
         2,
         10},
        {"Level not a number",
         Doc(GoodEngine(), u"", u"<Level>high</Level><RolloverType>5</RolloverType>"),
         0,
         {},
         5,
         5,
         10},
        {"no Logger section at all",
         u"<Config><Version>1</Version><Engine>" + GoodEngine() + u"</Engine></Config>",
         0,
         {kMsgRollover},
         5,
         2,
         10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each row, so no setting or message of the previous row can satisfy a
        // check.
        QVConfig xConfig;
        EXPECT_EQ(xConfig.LoadFromXML(c.xml), c.result);
        EXPECT_EQ(xConfig.GetMessages(), c.messages);
        EXPECT_EQ(xConfig.GetLogLevel(), c.level);
        EXPECT_EQ(xConfig.m_nLogRolloverType, c.rollover);
        EXPECT_EQ(xConfig.m_nLogRetentionCount, c.retention);
        if (c.result != 0) {
            // A failed validation skips the corrections and the folder defaults.
            EXPECT_TRUE(xConfig.GetDataPath().empty());
        }
    }
}

// Covers how database file specs are formed: without a name, a default name is joined to a folder;
// with one, it is used as it stands. The folder is Database/Path when given and the data path
// otherwise.
TEST_F(QVConfigTest, FoldersAndDatabaseFileSpecs) {
    // Missing folders get the common data and log folders, which are not created.
    QVConfig xConfig;
    ASSERT_EQ(xConfig.LoadFromXML(Doc(GoodEngine(), u"", GoodLogger())), 0);
    const std::string sData = vl::WStringToUTF8(xConfig.GetDataPath());
    const std::string sLog = vl::WStringToUTF8(xConfig.GetLogPath());
    EXPECT_TRUE(sData.ends_with("/Velmora Corporation/Quorvane-AD/Engine/data")) << sData;
    EXPECT_TRUE(sLog.ends_with("/Velmora Corporation/Quorvane-AD/Engine/log")) << sLog;
    EXPECT_FALSE(fs::exists(sData));
    EXPECT_FALSE(fs::exists(sLog));
    EXPECT_EQ(xConfig.GetMainDatabaseFileSpec(), xConfig.GetDataPath() + u"/dbase.db");
    EXPECT_EQ(xConfig.GetECacheDatabaseFileSpec(), xConfig.GetDataPath() + u"/ecache.db");
    EXPECT_EQ(xConfig.GetStringsDatabaseFileSpec(), xConfig.GetDataPath() + u"/strings.db");

    // A set name is the whole file spec; the others join Database/Path.
    const VLStringWCHAR sDbPath = Dir("db");
    // Loading into the same object shows that explicit folders replace the defaults of the first
    // load. The database path ends in a slash, which must not be doubled when joined.
    ASSERT_EQ(xConfig.LoadFromXML(Doc(GoodEngine() + u"<DataPath>" + Dir("data") + u"</DataPath>",
                                      u"<Path>" + sDbPath +
                                          u"/</Path><MainDBName>/srv/x/main.sqlite</MainDBName>"
                                          u"<StringsDBName>relative.db</StringsDBName>",
                                      GoodLogger() + u"<Path>" + Dir("log") + u"</Path>")),
              0);
    EXPECT_EQ(xConfig.GetDataPath(), Dir("data"));
    EXPECT_EQ(xConfig.GetLogPath(), Dir("log"));
    EXPECT_EQ(xConfig.GetMainDatabaseFileSpec(), u"/srv/x/main.sqlite");
    EXPECT_EQ(xConfig.GetECacheDatabaseFileSpec(), sDbPath + u"/ecache.db");
    EXPECT_EQ(xConfig.GetStringsDatabaseFileSpec(), u"relative.db");
}

// IsComplete() asks for what Validate() asks for and, on top of that, an administrators group.
TEST_F(QVConfigTest, ValidateAndIsComplete) {
    QVConfig xConfig;
    ASSERT_EQ(xConfig.LoadFromXML(Doc(GoodEngine(), u"", GoodLogger())), 0);
    EXPECT_TRUE(xConfig.Validate());
    EXPECT_FALSE(xConfig.IsComplete());  // valid, but no administrators group
    EXPECT_TRUE(xConfig.SetAdminsGroup(u"CORP\\QV Admins"));
    EXPECT_TRUE(xConfig.IsComplete());
    EXPECT_EQ(xConfig.GetAdminsGroup(), u"CORP\\QV Admins");

    // GoodEngine() sets no HTTP port, so neither port is usable now. The group is still set, so
    // IsComplete() turns false because of the ports alone.
    xConfig.m_nHTTPSPort = 0;
    EXPECT_FALSE(xConfig.Validate());
    EXPECT_EQ(xConfig.GetMessages(), std::vector<VLStringWCHAR>{kMsgPorts});
    EXPECT_FALSE(xConfig.IsComplete());

    // Setters that check their values.
    EXPECT_FALSE(xConfig.SetLogRolloverType(0));
    // With the 5 accepted in LoadVariants, this puts the accepted range at 1 to 5.
    EXPECT_FALSE(xConfig.SetLogRolloverType(6));
    EXPECT_TRUE(xConfig.SetLogRolloverType(4));
    EXPECT_EQ(xConfig.m_nLogRolloverType, 4u);
    EXPECT_FALSE(xConfig.SetLogRetentionCount(0));
    EXPECT_EQ(xConfig.m_nLogRetentionCount, 7u);
    // This value needs more than 32 bits, so a narrower parameter or field would lose it.
    EXPECT_TRUE(xConfig.SetLogRetentionLimit(1ull << 40));
    EXPECT_EQ(xConfig.m_nLogRetentionLimit, 1ull << 40);
}

TEST_F(QVConfigTest, CategoryLevels) {
    QVConfig xConfig;
    const VLStringWCHAR sCategories =
        u"<AdvancedLogging><Enabled>1</Enabled><Categories>"
        u"<CategoryConfig><Category>Policy</Category><Level>7</Level></CategoryConfig>"
        u"<CategoryConfig><Category>Scheduler</Category><Level>3</Level></CategoryConfig>"
        u"<CategoryConfig><Category>Policy</Category><Level>1</Level></CategoryConfig>"
        u"<CategoryConfig><Category>Broken</Category><Level>2</Level>"
        u"</Categories></AdvancedLogging>";
    ASSERT_EQ(xConfig.LoadFromXML(Doc(GoodEngine(), u"", GoodLogger() + sCategories)), 0);
    EXPECT_TRUE(xConfig.IsAdvancedLoggingEnabled());
    EXPECT_EQ(xConfig.m_xCategories.GetCount(), 3u);  // the unclosed entry is dropped

    bool bFound = false;
    std::int32_t nLevel = 0;
    // The return value and bFound answer different questions: a name that is not in the list still
    // returns 0.
    EXPECT_EQ(xConfig.GetLogCategoryLevel(u"Policy", bFound, nLevel), 0);
    EXPECT_TRUE(bFound);
    EXPECT_EQ(nLevel, 7);  // the first of two entries
    EXPECT_EQ(xConfig.GetLogCategoryLevel(u"Scheduler", bFound, nLevel), 0);
    EXPECT_TRUE(bFound);
    EXPECT_EQ(nLevel, 3);
    EXPECT_EQ(xConfig.GetLogCategoryLevel(u"policy", bFound, nLevel), 0);  // case matters
    EXPECT_FALSE(bFound);
    // The level is overwritten even when nothing is found; it was 3 after the lookup before.
    EXPECT_EQ(nLevel, -1);

    // A broken Categories list leaves the file loadable with no entries.
    ASSERT_EQ(xConfig.LoadFromXML(Doc(GoodEngine(), u"",
                                      GoodLogger() + u"<AdvancedLogging><Categories><CategoryConfig>"
                                                     u"</AdvancedLogging>")),
              0);
    // The three entries of the first load are gone too: a load replaces the list and does not add
    // to it.
    EXPECT_EQ(xConfig.m_xCategories.GetCount(), 0u);

    // Entries compare by name, ignoring case.
    QVLogCategoryConfig a;
    QVLogCategoryConfig b;
    a.SetCategory(u"Policy");
    b.SetCategory(u"POLICY");
    EXPECT_EQ(a.Compare(b), 0);
    b.SetCategory(u"Scheduler");
    EXPECT_LT(a.Compare(b), 0);
}

TEST_F(QVConfigTest, SaveLoadAndCopy) {
    const VLStringWCHAR sFile = Dir("qvengine.cfg");
    QVConfig xConfig;
    // The object still has its constructor values. The next check would fail if this call reset
    // the name as a load without that element does.
    EXPECT_EQ(vl::LoadXMLObjectFromFile(sFile, xConfig), 53);  // missing file: previous values stay
    EXPECT_EQ(xConfig.m_sMainDBName, u"dbase.db");

    // The group and the password hold XML special characters in escaped form. Reading them back
    // from the file tests unescaping on load and escaping on save.
    ASSERT_EQ(xConfig.LoadFromXML(Doc(GoodEngine() + u"<AdminsGroup>CORP\\Admins &amp; Co</AdminsGroup>",
                                      u"<Username>qv</Username><Password>s3cr&lt;t</Password><Port>5</Port>",
                                      GoodLogger())),
              0);
    QVLogCategoryConfig xEntry;
    xEntry.SetCategory(u"Policy");
    xEntry.SetLevel(8);
    ASSERT_TRUE(xConfig.m_xCategories.Add(xEntry));
    // These fields change after the load, so finding them in xLoaded proves that the save writes
    // the current fields and not the loaded text.
    xConfig.m_bPendingDeleteFastTime = true;
    xConfig.m_nWorkerThreadCount = 3;
    ASSERT_EQ(vl::SaveXMLObjectToFile(sFile, xConfig), 0);

    // The file holds the database password: owner-only.
    struct stat st {};
    ASSERT_EQ(stat(vl::WStringToUTF8(sFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    QVConfig xLoaded;
    ASSERT_EQ(vl::LoadXMLObjectFromFile(sFile, xLoaded), 0);
    EXPECT_EQ(xLoaded.GetAdminsGroup(), u"CORP\\Admins & Co");
    EXPECT_EQ(xLoaded.GetDatabaseUsername(), u"qv");
    EXPECT_EQ(xLoaded.GetDatabasePassword(), u"s3cr<t");
    EXPECT_EQ(xLoaded.GetDatabasePort(), 5u);
    // The source text named no data path, so the default that the first load filled in has to come
    // out the same here.
    EXPECT_EQ(xLoaded.GetDataPath(), xConfig.GetDataPath());
    EXPECT_TRUE(xLoaded.m_bPendingDeleteFastTime);
    EXPECT_EQ(xLoaded.m_nWorkerThreadCount, 3u);
    EXPECT_EQ(xLoaded.m_nLogRolloverType, 3u);
    bool bFound = false;
    std::int32_t nLevel = 0;
    EXPECT_EQ(xLoaded.GetLogCategoryLevel(u"Policy", bFound, nLevel), 0);
    EXPECT_TRUE(bFound);
    EXPECT_EQ(nLevel, 8);

    // A category level above 8 fails the save, and the file is not touched.
    xEntry.SetCategory(u"Scheduler");
    // SetLevel() and Add() accept 9, so the limit is enforced when saving. The entry stays in the
    // list and is counted in the copy checks below.
    xEntry.SetLevel(9);
    ASSERT_TRUE(xConfig.m_xCategories.Add(xEntry));
    std::ifstream before(vl::WStringToUTF8(sFile), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. The content is read before the save is attempted.
    const std::string sBefore((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
    EXPECT_EQ(vl::SaveXMLObjectToFile(sFile, xConfig), 45);
    std::ifstream after(vl::WStringToUTF8(sFile), std::ios::binary);
    const std::string sAfter((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>());
    EXPECT_EQ(sAfter, sBefore);

    // Copies carry settings, categories and messages.
    xConfig.Validate();
    // The pass before was valid and the next one is not, so the copies should carry the ports
    // message alone.
    xConfig.m_nHTTPSPort = 0;
    xConfig.Validate();
    QVConfig xCopy(xConfig);
    EXPECT_EQ(xCopy.GetDatabasePassword(), u"s3cr<t");
    EXPECT_EQ(xCopy.m_xCategories.GetCount(), 2u);
    EXPECT_EQ(xCopy.GetMessages(), std::vector<VLStringWCHAR>{kMsgPorts});
    QVConfig xAssigned;
    xAssigned = xConfig;
    EXPECT_EQ(xAssigned.m_nWorkerThreadCount, 3u);
    EXPECT_EQ(xAssigned.m_xCategories.GetCount(), 2u);
}

// Security values travel from the file into the configuration, and ApplySecuritySettings() then
// puts them into settings shared outside the object.
TEST_F(QVConfigTest, SecurityElementKeptAndApplied) {
    const VLStringWCHAR sFile = Dir("qvengine.cfg");
    QVConfig xConfig;
    ASSERT_EQ(xConfig.LoadFromXML(u"<Config><Version>1</Version><Engine>" + GoodEngine() +
                                  u"</Engine><Logger>" + GoodLogger() +
                                  u"</Logger><Security><Identity>site-a</Identity><KeyA>k&amp;1</KeyA>"
                                  u"<Pepper>0123456789abcdef</Pepper><Prefix>ABCDEF</Prefix></Security>"
                                  u"</Config>"),
              0);
    ASSERT_EQ(vl::SaveXMLObjectToFile(sFile, xConfig), 0);
    QVConfig xLoaded;
    ASSERT_EQ(vl::LoadXMLObjectFromFile(sFile, xLoaded), 0);
    EXPECT_EQ(xLoaded.m_xSecurity.keyA, u"k&1");
    // An absent key loads as empty text. Applying it leaves the built-in key in place, as the keyB
    // check below shows.
    EXPECT_EQ(xLoaded.m_xSecurity.keyB, u"");
    EXPECT_EQ(QVConfig(xLoaded).m_xSecurity.pepper, u"0123456789abcdef");

    vl::VLLogHandle xLog(9, u"Security");
    ASSERT_EQ(xLoaded.ApplySecuritySettings(xLog), 0);
    EXPECT_EQ(vl::GetSignatureSettings().identity, u"site-a");
    EXPECT_EQ(vl::GetSignatureSettings().keyA, u"k&1");
    EXPECT_EQ(vl::GetSignatureSettings().keyB, vl::GetDefaultSignatureSettings().keyB);

    // A refused prefix changes nothing; a file without the element keeps the
    // built-in values.
    xLoaded.m_xSecurity.prefix = u"ABC";
    EXPECT_EQ(xLoaded.ApplySecuritySettings(xLog), 14);
    EXPECT_EQ(vl::GetSignatureSettings().identity, u"site-a");
    // The applied settings outlive xLoaded. Without both resets the last check could see the
    // values applied above instead of the built-in ones, and so could later tests in the same
    // process.
    vl::ResetSignatureSettings();
    vl::ResetSaltDerivationConstants();
    QVConfig xPlain;
    ASSERT_EQ(xPlain.LoadFromXML(Doc(GoodEngine(), u"", GoodLogger())), 0);
    ASSERT_EQ(xPlain.ApplySecuritySettings(xLog), 0);
    EXPECT_EQ(vl::GetSignatureSettings().keyA, vl::GetDefaultSignatureSettings().keyA);
}

}  // namespace
