// Policy records on a real dbase.db made from the shipped schema script.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "common/runtime/vl_log_handle.h"
#include "engine/core/qv_config.h"
#include "engine/core/db/qv_databases.h"
#include "engine/core/qv_global_access.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_policy_data.h"

namespace {

using vl::VLStringWCHAR;
using vl::qv::policy::PolicyData;

namespace fs = std::filesystem;

// Stands in for the engine's global state. It overrides only GetConfig, and the config is a public
// member so that the fixture can point it at a database of its own before any policy code asks for
// it.
class TestGlobals : public vl::qv::engine::QVGlobalState {
public:
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    vl::qv::engine::QVConfig m_xConfig;
};

// Gives each test an empty database in a directory of its own, the globals that lead policy code
// to it, and one new PolicyData. Tests put rows in through Exec, behind the back of the classes
// under test, then load them through those classes.
class PolicyDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qv_policy_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        ASSERT_TRUE(m_globals.m_xConfig.SetDatabasePath(vl::UTF8ToWString(m_dir.string())));
        // With no name configured, the main database is the dbase.db in m_dir that Exec and Rows
        // open by name.
        m_globals.m_xConfig.m_sMainDBName.clear();
        vl::VLLogHandle xLog(2, u"Engine Globals");
        vl::qv::engine::QVDatabaseGlobals xDb{m_globals.m_xConfig, u"", xLog};
        // Runs the schema script, so the tables exist before a test's first Exec. sqlite3_open
        // alone would only give an empty database, and the inserts would fail.
        ASSERT_EQ(vl::qv::engine::OpenDatabase(
                      u"sqlite", m_globals.m_xConfig.GetMainDatabaseFileSpec(), xDb, u"", 0, u"", u"",
                      vl::UTF8ToWString(QV_SOURCE_DIR "/engine/core/sql/dbase_DDL.sql"),
                      vl::qv::engine::kMainDatabaseRevision),
                  0);
        // The installed pointer refers to a member of the fixture, which dies with the test. The
        // previous state is kept so that TearDown can put it back before that.
        m_pPrevious = vl::qv::engine::SetGlobalState(&m_globals);
        m_pPolicy = new PolicyData();
    }
    void TearDown() override {
        // The policy is reference counted, so the reference that came with new is released instead
        // of deleting the object. This happens while the test's globals are still installed.
        m_pPolicy->Release(vl::VL_REFCOUNT_TYPE_1);
        vl::qv::engine::SetGlobalState(m_pPrevious);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    // Opens and closes a connection of its own for each call, so the statements are committed, and
    // visible to the engine's connection, when it returns. One string may hold several statements.
    void Exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir / "dbase.db").c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }

    fs::path m_dir;
    TestGlobals m_globals;
    vl::qv::engine::QVGlobalState* m_pPrevious = nullptr;
    PolicyData* m_pPolicy = nullptr;
};

TEST_F(PolicyDataTest, NewPolicyAndMissingRow) {
    EXPECT_EQ(m_pPolicy->GetID(), -1);
    EXPECT_TRUE(m_pPolicy->IsEnabled());
    EXPECT_EQ(m_pPolicy->GetContainerSearchFlags(), 2);
    EXPECT_EQ(m_pPolicy->GetInheritanceDepth(), -1);
    EXPECT_EQ(m_pPolicy->GetQueryRules().GetCount(), 0u);
    // Starts as true so that the check below proves the call cleared it. A missing row is not an
    // error: the result is 0, only the flag tells, and the policy keeps the ID -1.
    bool bFound = true;
    EXPECT_EQ(m_pPolicy->LoadFromDatabase(42, bFound), 0);
    EXPECT_FALSE(bFound);
    EXPECT_EQ(m_pPolicy->GetID(), -1);
    EXPECT_EQ(m_pPolicy->GetName(), u"");
}

TEST_F(PolicyDataTest, LoadsTheStoredColumns) {
    // Row 7 has an empty query, which loads as no rules. Row 8 has NULL in description and
    // ldap_query, and its second rule lacks operator and value yet still counts, hence 2 rules.
    Exec(
        "INSERT INTO policies (id, name, description, enabled, weight, inheritance_flags, inheritance_depth, "
        "query, "
        "ldap_query, use_ldap, container_search_flags) VALUES "
        "(7, 'Sales', 'd', 2, 30, 1, 4, '', '(cn=x)', 1, 3),"
        "(8, 'Eng', NULL, 1, 0, 0, 0, '<QueryRules><QueryRule><AttributeName>department</AttributeName>"
        "<Operator>0</Operator><Value>Eng</Value></QueryRule><QueryRule><AttributeName>title</AttributeName>"
        "</QueryRule></QueryRules>', NULL, 0, 2)");
    bool bFound = false;
    ASSERT_EQ(m_pPolicy->LoadFromDatabase(7, bFound), 0);
    EXPECT_TRUE(bFound);
    EXPECT_EQ(m_pPolicy->GetID(), 7);
    EXPECT_EQ(m_pPolicy->GetName(), u"Sales");
    EXPECT_FALSE(m_pPolicy->IsEnabled());  // only 1 is true
    EXPECT_EQ(m_pPolicy->GetWeight(), 30);
    EXPECT_EQ(m_pPolicy->GetInheritanceFlags(), 1);
    EXPECT_EQ(m_pPolicy->GetInheritanceDepth(), 4);
    EXPECT_EQ(m_pPolicy->GetQueryRules().GetCount(), 0u);
    EXPECT_EQ(m_pPolicy->GetLdapQuery(), u"(cn=x)");
    EXPECT_TRUE(m_pPolicy->GetUseLdap());
    EXPECT_EQ(m_pPolicy->GetContainerSearchFlags(), 3);

    PolicyData* pOther = new PolicyData();
    ASSERT_EQ(pOther->LoadFromDatabase(8), 0);
    EXPECT_TRUE(pOther->IsEnabled());
    EXPECT_EQ(pOther->GetQueryRules().GetCount(), 2u);
    pOther->Release(vl::VL_REFCOUNT_TYPE_1);
}

TEST_F(PolicyDataTest, XmlWithAssociations) {
    Exec(
        "INSERT INTO policies (id, name, description, enabled, weight) VALUES (5, 'A&B', '<d>', 1, 9);"
        "INSERT INTO ds_objects (id, guid, fdn, type) VALUES (1, '{G1}', 'CN=G1,DC=x', 2), (2, '{G2}', "
        "'CN=G2,DC=x', 2);"
        "INSERT INTO policy_associations (object_id, policy_id) VALUES (1, 5), (2, 5);");
    ASSERT_EQ(m_pPolicy->LoadFromDatabase(5), 0);
    VLStringWCHAR sXML;
    ASSERT_EQ(m_pPolicy->ToXML(sXML), 0);
    // The query column was never set, so the policy writes an empty rule list, escaped because it
    // is XML carried as text. Depth and search flags are 0 here, not the -1 and 2 of a new policy,
    // because loading replaces those defaults.
    EXPECT_EQ(sXML,
              u"<Policy><ID>5</ID><Name>A&amp;B</Name><Description>&lt;d&gt;</Description>"
              u"<Query>&lt;QueryRules/&gt;</Query><Enabled>1</Enabled><PolicyWeight>9</PolicyWeight>"
              u"<InheritanceFlags>0</InheritanceFlags><InheritanceDepth>0</InheritanceDepth>"
              u"<ContainerSearchFlags>0</ContainerSearchFlags><Associations>"
              u"<Entry><FDN>CN=G1,DC=x</FDN><GUID>{G1}</GUID></Entry>"
              u"<Entry><FDN>CN=G2,DC=x</FDN><GUID>{G2}</GUID></Entry></Associations></Policy>")
        << vl::WStringToUTF8(sXML);
}

// Reads the file directly, so that saved rows are checked without the code that saved them.
// Columns are joined with '|' and SQL NULL becomes the word NULL, as in "CN=N,DC=x|1|NULL|X". A
// statement that cannot be prepared gives an empty list, the same as no rows.
std::vector<std::string> Rows(const fs::path& file, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                if (i != 0) row += '|';
                row += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

TEST_F(PolicyDataTest, DirectoryObjectRowsLoadAndUpsert) {
    Exec(
        "INSERT INTO ds_objects (id, guid, fdn, type, sam_account_name, netbios_domain) VALUES "
        "(1, '{A}', 'CN=A,DC=x', 2, 'a', 'X'), (2, '{V}', 'CN=V,DC=x', 10, NULL, 'X'), "
        "(3, '{P}', 'CN=P,DC=x', 13, 'p', 'X')");
    vl::sql::SQLQuery xQuery;
    vl::qv::DSObjectData x;
    ASSERT_EQ(x.LoadFromDatabaseByID(1, xQuery), 0);
    EXPECT_EQ(x.GUID, u"{A}");
    EXPECT_EQ(x.Type, 2);
    EXPECT_EQ(x.ClassName, u"group");
    EXPECT_TRUE(x.IsLoadedFromDatabase());
    for (const char16_t* psz : {u"{V}", u"{P}"}) {  // types 10 and 13 are not kept
        ASSERT_EQ(x.LoadFromDatabaseByGUID(psz, xQuery), 0);
        EXPECT_EQ(x.Type, 0);
        EXPECT_EQ(x.ClassName, u"");
    }
    // The object still holds row 3 from the loop above, so the -1 shows that a failed look-up
    // resets the ID.
    EXPECT_EQ(x.LoadFromDatabaseByFDN(u"CN=None,DC=x"), 15);
    EXPECT_EQ(x.ID, -1);
    ASSERT_EQ(x.LoadFromDatabaseByFDN(u"CN=A,DC=x"), 0);
    EXPECT_EQ(x.ID, 1);

    struct Case {
        const char* name;
        vl::qv::DSObjectData record;
        vl::VLResult expected;
        const char* row;  // the row of the record's GUID afterwards
    };
    auto record = [](const char16_t* guid, const char16_t* dn, std::int32_t type, const char16_t* sam,
                     const char16_t* domain) {
        vl::qv::DSObjectData r;
        r.GUID = guid;
        r.DN = dn;
        r.Type = type;
        r.SAMAccount = sam;
        r.NetBiosDomain = domain;
        return r;
    };
    // The order matters, since the cases share one table. {N} is refused twice with 7 and leaves
    // no row, then is inserted, its empty SAM stored as NULL. {A} exists with type 2 and SAM 'a':
    // saving it with type 1 and no SAM changes only name and domain, and the last case then
    // replaces the SAM too.
    const Case cases[] = {
        {"no NetBIOS domain", record(u"{N}", u"CN=N,DC=x", 1, u"n", u""), 7, nullptr},
        {"type 0", record(u"{N}", u"CN=N,DC=x", 0, u"n", u"X"), 7, nullptr},
        {"new without SAM", record(u"{N}", u"CN=N,DC=x", 1, u"", u"X"), 0, "CN=N,DC=x|1|NULL|X"},
        {"update keeps type and SAM", record(u"{A}", u"CN=A2,DC=x", 1, u"", u"Y"), 0, "CN=A2,DC=x|2|a|Y"},
        {"update with SAM", record(u"{A}", u"CN=A3,DC=x", 2, u"a3", u"Y"), 0, "CN=A3,DC=x|2|a3|Y"},
    };
    // Each case is copied because the array is const while saving may write to the record, as it
    // does with the ID checked at the end.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.record.SaveToDatabase(xQuery), c.expected);
        const auto rows = Rows(m_dir / "dbase.db",
                               "SELECT fdn, type, sam_account_name, netbios_domain FROM "
                               "ds_objects WHERE guid = '" +
                                   vl::WStringToUTF8(c.record.GUID) + "'");
        if (c.row == nullptr) {
            EXPECT_TRUE(rows.empty());
        } else {
            EXPECT_EQ(rows, std::vector<std::string>{c.row});
        }
    }
    // The lambda sets no ID, so the match with the stored id shows that saving a new object fills
    // it in.
    vl::qv::DSObjectData xNew = record(u"{M}", u"CN=M,DC=x", 3, u"m$", u"X");
    ASSERT_EQ(xNew.SaveToDatabase(xQuery), 0);
    EXPECT_EQ(Rows(m_dir / "dbase.db", "SELECT id FROM ds_objects WHERE guid = '{M}'"),
              std::vector<std::string>{std::to_string(xNew.ID)});
}

}  // namespace
