// Policy records on a real dbase.db made from the shipped schema script.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "common/runtime/vl_log_handle.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_databases.h"
#include "engine/core/qv_global_access.h"
#include "engine/policy/qv_policy_data.h"

namespace {

using vl::VLStringWCHAR;
using vl::qv::policy::PolicyData;

namespace fs = std::filesystem;

class TestGlobals : public vl::qv::engine::QVGlobalState {
public:
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    vl::qv::engine::QVConfig m_xConfig;
};

class PolicyDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_policy_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        ASSERT_TRUE(m_globals.m_xConfig.SetDatabasePath(vl::UTF8ToWString(m_dir.string())));
        m_globals.m_xConfig.m_sMainDBName.clear();
        vl::VLLogHandle xLog(2, u"Engine Globals");
        vl::qv::engine::QVDatabaseGlobals xDb{m_globals.m_xConfig, u"", xLog};
        ASSERT_EQ(vl::qv::engine::OpenDatabase(
                      u"sqlite", m_globals.m_xConfig.GetMainDatabaseFileSpec(), xDb, u"", 0, u"", u"",
                      vl::UTF8ToWString(QV_SOURCE_DIR "/engine/core/sql/dbase_DDL.sql"),
                      vl::qv::engine::kMainDatabaseRevision),
                  0);
        m_pPrevious = vl::qv::engine::SetGlobalState(&m_globals);
        m_pPolicy = new PolicyData();
    }
    void TearDown() override {
        m_pPolicy->Release(vl::VL_REFCOUNT_TYPE_1);
        vl::qv::engine::SetGlobalState(m_pPrevious);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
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
    bool bFound = true;
    EXPECT_EQ(m_pPolicy->LoadFromDatabase(42, bFound), 0);
    EXPECT_FALSE(bFound);
    EXPECT_EQ(m_pPolicy->GetID(), -1);
    EXPECT_EQ(m_pPolicy->GetName(), u"");
}

TEST_F(PolicyDataTest, LoadsTheStoredColumns) {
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
    EXPECT_EQ(sXML,
              u"<Policy><ID>5</ID><Name>A&amp;B</Name><Description>&lt;d&gt;</Description>"
              u"<Query>&lt;QueryRules/&gt;</Query><Enabled>1</Enabled><PolicyWeight>9</PolicyWeight>"
              u"<InheritanceFlags>0</InheritanceFlags><InheritanceDepth>0</InheritanceDepth>"
              u"<ContainerSearchFlags>0</ContainerSearchFlags><Associations>"
              u"<Entry><FDN>CN=G1,DC=x</FDN><GUID>{G1}</GUID></Entry>"
              u"<Entry><FDN>CN=G2,DC=x</FDN><GUID>{G2}</GUID></Entry></Associations></Policy>")
        << vl::WStringToUTF8(sXML);
}

}  // namespace
