// The engine's global state against the test domain controller: the proxy
// account made by the wizard's steps, its logon from the salt state, password
// rotation (including a rotation interrupted between the directory and the
// salt file), account validation, the schema-extension check and the
// watchdog's re-logon on the proxy account.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/ds/vl_ds_context.h"
#include "common/net/vl_salt_state.h"
#include "common/setup/vl_cfgwiz.h"
#include "engine/core/db/qv_schema_cache.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/program/qv_app_shell.h"
#include "engine/program/qv_globals.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/engine_setup.h"

namespace {

using qvtest::Unique;
using vl::VLStringWCHAR;
using vl::qv::engine::QVGlobals;

namespace fs = std::filesystem;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}
std::string N(const VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}
std::string Derived(const VLStringWCHAR& sSalt) {
    VLStringWCHAR s;
    EXPECT_EQ(vl::GeneratePasswordFromSalt(s, sSalt, false), 0);
    return N(s);
}
// What the sqlite3 program prints for one statement.
std::string SqlOutput(const std::string& sFile, const std::string& sStatement) {
    std::string sOut;
    if (FILE* p = ::popen(("sqlite3 '" + sFile + "' \"" + sStatement + "\"").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) sOut += buf;
        ::pclose(p);
    }
    return sOut;
}
std::string ReadFile(const std::string& sPath) {
    std::ifstream in(sPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The engine's state as the setup wizard leaves it: a run root, both
// databases, the groups and the proxy user made by the wizard's steps as the
// domain administrator, the salt saved and the proxy account logged on.
class EngineStateTest : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        qvtest::DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A new domain refuses a user's own password change for a day.
        static const int nAge = AsAdmin([&](vl::adsi::Connection& c) {
            return c.Modify(Dc().base_dn, {{vl::adsi::ModOp::Replace, "minPwdAge", {"0"}}});
        });
        ASSERT_EQ(nAge, 0);

        char tmpl[] = "/tmp/qv_engine_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_sRoot = tmpl;
        ::setenv("QV_ROOT", m_sRoot.c_str(), 1);
        m_pGlobals = new QVGlobals();
        m_pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
        ASSERT_EQ(qvtest::PrepareEngineFolders(qvtest::FoldersBelow(m_sRoot),
                                               QV_SOURCE_DIR "/engine/core/sql", *m_pGlobals),
                  "");
        fs::copy_file(QV_STRINGS_DB, m_sRoot + "/db/strings.db");
        vl::qv::engine::SetGlobalState(m_pGlobals);

        m_xNames = {Dc().netbios_domain, Unique("qva"), Unique("qvr"), Unique("qvp")};
        for (const auto& s : {m_xNames.sProxyUser, m_xNames.sRightsGroup, m_xNames.sAdminsGroup})
            m_xCreated.push_back("CN=" + s + ",CN=Users," + Dc().base_dn);
        ASSERT_EQ(m_xAdmin.Logon(W(Dc().netbios_domain + "\\" + Dc().admin_name), W(Dc().admin_password),
                                 vl::ds::ds_logon_type_network),
                  0);
        ASSERT_EQ(m_xAdmin.Impersonate(), 0);
        const std::string sFailed = qvtest::RunWizardProxyStep(m_xAdmin, m_xNames, *m_pGlobals);
        m_xAdmin.RevertToSelf();
        ASSERT_EQ(sFailed, "");
        ASSERT_EQ(m_pGlobals->LogonProxyAccount(), 0);
    }

    void TearDown() override {
        vl::ds::VLDSContext().RevertToSelf();
        for (const auto& sDN : m_xCreated) AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sDN); });
        vl::qv::engine::SetGlobalState(nullptr);
        if (m_pGlobals != nullptr) m_pGlobals->Release(vl::VL_REFCOUNT_TYPE_1);
        vl::os_windows::SetLSARightsStoreSpec(u"");
        ::unsetenv("QV_ROOT");
        std::error_code ec;
        if (!m_sRoot.empty()) fs::remove_all(m_sRoot, ec);
    }

    VLStringWCHAR Proxy() const { return W(Dc().netbios_domain + "\\" + m_xNames.sProxyUser); }
    std::string ProxyDN() const { return "CN=" + m_xNames.sProxyUser + ",CN=Users," + Dc().base_dn; }
    std::string SaltFile() const { return m_sRoot + "/data/state/salt.dat"; }
    std::string PendingFile() const { return SaltFile() + ".pending"; }

    // A simple bind of the proxy account with this password.
    int BindAsProxy(const std::string& sPassword) { return BindAsProxyAccount(N(Proxy()), sPassword); }
    int BindAsProxyAccount(const std::string& sAccount, const std::string& sPassword) {
        std::unique_ptr<vl::adsi::Connection> p;
        return vl::adsi::Connection::Open(vl::adsi::Endpoint{Dc().dc_host, Dc().ldaps_port, false},
                                          m_xSettings, vl::adsi::Credential(sAccount, sPassword), p);
    }
    int SetProxyPasswordAsAdmin(const std::string& sPassword) {
        return AsAdmin([&](vl::adsi::Connection& c) { return c.SetPassword(ProxyDN(), sPassword); });
    }
    // Writes a salt state to salt.dat and loads it into the globals.
    void StoreSalt(const VLStringWCHAR& sSalt, bool bLowSodium) {
        vl::VLSaltState x;
        ASSERT_TRUE(m_pGlobals->GetSaltState(x));
        x.SetSalt(sSalt);
        x.SetLowSodium(bLowSodium);
        ASSERT_EQ(x.SaveToFile(W(SaltFile())), 0);
        ASSERT_TRUE(m_pGlobals->LoadSaltState());
    }
    // Runs fn impersonating the proxy account's logon.
    template <class F>
    auto AsProxy(F&& fn) {
        vl::ds::VLDSContext xProxy;
        EXPECT_TRUE(m_pGlobals->GetProxyDSContext(xProxy));
        EXPECT_EQ(xProxy.Impersonate(), 0);
        auto r = fn(xProxy);
        xProxy.RevertToSelf();
        return r;
    }

    std::string m_sRoot;
    QVGlobals* m_pGlobals = nullptr;
    qvtest::EngineSetupNames m_xNames;
    vl::ds::VLDSContext m_xAdmin;
    std::vector<std::string> m_xCreated;
    std::string m_sLog;
};

TEST_F(EngineStateTest, SaltRotationAndLogon) {
    // Everything the globals log goes to stderr here; no salt or password may show.
    m_pGlobals->GetLogHandle().SetOwnLevel(vl::VL_LOG_LEVEL_DEBUG);
    testing::internal::CaptureStderr();
    std::vector<std::string> xSecrets;

    // The wizard's salt logs on.
    const VLStringWCHAR sFirst = m_pGlobals->GetSalt();
    xSecrets.push_back(N(sFirst));
    xSecrets.push_back(Derived(sFirst));
    EXPECT_TRUE(m_pGlobals->HasProxyDSContext());
    EXPECT_EQ(BindAsProxy(Derived(sFirst)), 0);

    // The account changes its own password; the old one stops working.
    EXPECT_EQ(AsProxy([&](vl::ds::VLDSContext& c) {
                  return m_pGlobals->GenerateNewSaltAndProxyPassword(c, false);
              }),
              0);
    const VLStringWCHAR sSecond = m_pGlobals->GetSalt();
    xSecrets.push_back(N(sSecond));
    xSecrets.push_back(Derived(sSecond));
    EXPECT_NE(sSecond, sFirst);
    EXPECT_FALSE(m_pGlobals->HasProxyDSContext());  // the logon with the old password is dropped
    EXPECT_EQ(m_pGlobals->LogonProxyAccount(), 0);
    EXPECT_NE(BindAsProxy(Derived(sFirst)), 0);
    EXPECT_NE(ReadFile(SaltFile()).find(N(sSecond)), std::string::npos);
    EXPECT_FALSE(fs::exists(PendingFile()));
    EXPECT_EQ(fs::status(SaltFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A change the directory refuses (wrong current salt) keeps salt.dat and the logon.
    EXPECT_TRUE(m_pGlobals->SetSalt(u"00000000000000000000000000000000"));
    // (SetSalt dropped the proxy logon: the attempt runs as the administrator.)
    ASSERT_EQ(m_xAdmin.Impersonate(), 0);
    EXPECT_NE(m_pGlobals->GenerateNewSaltAndProxyPassword(m_xAdmin, false), 0);
    m_xAdmin.RevertToSelf();
    // Neither the salt in memory nor the new one logged on: the pending salt
    // stays until a logon shows which password holds.
    EXPECT_TRUE(fs::exists(PendingFile()));
    EXPECT_TRUE(m_pGlobals->LoadSaltState());
    EXPECT_EQ(m_pGlobals->GetSalt(), sSecond);
    EXPECT_EQ(m_pGlobals->LogonProxyAccount(), 0);
    EXPECT_FALSE(fs::exists(PendingFile()));

    const std::string sOutput = testing::internal::GetCapturedStderr();
    for (const auto& s : vl::CfgWizGetTrace()) {
        for (const auto& sSecret : xSecrets) EXPECT_EQ(N(s).find(sSecret), std::string::npos);
    }
    for (const auto& sSecret : xSecrets) EXPECT_EQ(sOutput.find(sSecret), std::string::npos) << sOutput;
}

TEST_F(EngineStateTest, LowSodiumAndEmptySalt) {
    // Low sodium: the stored text is the password itself and is never replaced.
    ASSERT_EQ(SetProxyPasswordAsAdmin("Low-Sodium-Passw0rd!"), 0);
    StoreSalt(u"Low-Sodium-Passw0rd!", true);
    EXPECT_EQ(m_pGlobals->LogonProxyAccount(), 0);
    EXPECT_EQ(AsProxy([&](vl::ds::VLDSContext& c) {
                  return m_pGlobals->GenerateNewSaltAndProxyPassword(c, false);
              }),
              8);
    EXPECT_EQ(m_pGlobals->GetSalt(), u"Low-Sodium-Passw0rd!");

    // An empty salt: the password derives from the account's domain part.
    ASSERT_EQ(SetProxyPasswordAsAdmin(Derived(W(Dc().netbios_domain))), 0);
    StoreSalt(u"", false);
    ASSERT_EQ(m_pGlobals->LogonProxyAccount(), 0);
    EXPECT_EQ(AsProxy([&](vl::ds::VLDSContext& c) {
                  return m_pGlobals->GenerateNewSaltAndProxyPassword(c, false);
              }),
              0);
    EXPECT_FALSE(m_pGlobals->GetSalt().empty());
    EXPECT_EQ(m_pGlobals->LogonProxyAccount(), 0);
}

// The directory applies the password change but its reply is lost: the new
// salt is kept (its password logs on), not thrown away with the pending file.
// A change that failed for real keeps the old salt and drops the pending one.
TEST_F(EngineStateTest, LostPasswordChangeReplyKeepsTheNewSalt) {
    const VLStringWCHAR sFirst = m_pGlobals->GetSalt();
    m_pGlobals->SetPasswordChangeResultHook([](vl::VLResult r) { return r == 0 ? vl::VLResult(81) : r; });
    EXPECT_EQ(AsProxy([&](vl::ds::VLDSContext& c) {
                  return m_pGlobals->GenerateNewSaltAndProxyPassword(c, false);
              }),
              0);
    const VLStringWCHAR sSecond = m_pGlobals->GetSalt();
    EXPECT_NE(sSecond, sFirst);
    EXPECT_EQ(BindAsProxy(Derived(sSecond)), 0);
    EXPECT_NE(ReadFile(SaltFile()).find(N(sSecond)), std::string::npos);
    EXPECT_FALSE(fs::exists(PendingFile()));
    EXPECT_TRUE(m_pGlobals->HasProxyDSContext());

    // Refused before it reached the directory: the old salt still logs on.
    m_pGlobals->SetPasswordChangeResultHook([](vl::VLResult) { return vl::VLResult(81); });
    vl::ds::VLDSContext xNone;  // a context that changes nothing
    ASSERT_EQ(AsProxy([&](vl::ds::VLDSContext&) {
                  return m_pGlobals->GenerateNewSaltAndProxyPassword(xNone, true);
              }),
              81);
    EXPECT_EQ(m_pGlobals->GetSalt(), sSecond);
    EXPECT_FALSE(fs::exists(PendingFile()));
    EXPECT_TRUE(m_pGlobals->HasProxyDSContext());
    m_pGlobals->SetPasswordChangeResultHook({});
}

// A crash between the directory's password change and the save of salt.dat
// leaves salt.dat.pending: the next logon adopts it. A pending file beside a
// salt that still works is stale and goes.
TEST_F(EngineStateTest, PendingSaltOfAnInterruptedRotation) {
    const VLStringWCHAR sCurrent = m_pGlobals->GetSalt();
    vl::VLSaltState xPending;
    ASSERT_TRUE(m_pGlobals->GetSaltState(xPending));
    VLStringWCHAR sNew;
    ASSERT_EQ(vl::GenerateSalt(sNew), 0);
    xPending.SetSalt(sNew);

    // Stale: the directory still has the current password.
    ASSERT_EQ(xPending.SaveToFile(W(PendingFile())), 0);
    EXPECT_EQ(m_pGlobals->LogonProxyAccount(), 0);
    EXPECT_FALSE(fs::exists(PendingFile()));
    EXPECT_EQ(m_pGlobals->GetSalt(), sCurrent);

    // Interrupted: the directory has the new password, salt.dat the old salt.
    ASSERT_EQ(xPending.SaveToFile(W(PendingFile())), 0);
    ASSERT_EQ(SetProxyPasswordAsAdmin(Derived(sNew)), 0);
    EXPECT_EQ(m_pGlobals->LogonProxyAccount(), 0);
    EXPECT_TRUE(m_pGlobals->HasProxyDSContext());
    EXPECT_EQ(m_pGlobals->GetSalt(), sNew);
    EXPECT_FALSE(fs::exists(PendingFile()));
    EXPECT_NE(ReadFile(SaltFile()).find(N(sNew)), std::string::npos);
}

TEST_F(EngineStateTest, ValidateAccounts) {
    auto validate = [&] {
        m_pGlobals->GetLogHandle().SetOwnLevel(vl::VL_LOG_LEVEL_DEBUG);
        testing::internal::CaptureStderr();
        const vl::VLResult r =
            AsProxy([&](vl::ds::VLDSContext& c) { return m_pGlobals->ValidateAccounts(c); });
        m_sLog = testing::internal::GetCapturedStderr();
        return r;
    };
    EXPECT_EQ(validate(), 0) << m_sLog;

    // Another letter case: one warning, the directory's spelling stored in both files.
    std::string sUpper = N(Proxy());
    for (auto& ch : sUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    m_pGlobals->SetProxyAccountName(W(sUpper));
    fs::remove(SaltFile());
    EXPECT_EQ(validate(), 0) << m_sLog;
    EXPECT_EQ(m_pGlobals->GetProxyAccountName(), Proxy());
    EXPECT_NE(m_sLog.find("There is a mismatch between the actual proxy account name \"" + N(Proxy()) +
                          "\" and the configuration file proxy account name \"" + sUpper + "\""),
              std::string::npos)
        << m_sLog;
    EXPECT_NE(ReadFile(SaltFile()).find(N(Proxy())), std::string::npos);
    EXPECT_TRUE(fs::exists(m_sRoot + "/config/qvengine.cfg"));

    // A token without the rights group (membership added after the logon): 8.
    const std::string sLate = Unique("qvl");
    m_xCreated.insert(m_xCreated.begin(), "CN=" + sLate + ",CN=Users," + Dc().base_dn);
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Add(m_xCreated.front(), {{"objectClass", {"group"}},
                                                    {"sAMAccountName", {sLate}},
                                                    {"groupType", {"-2147483640"}},
                                                    {"member", {ProxyDN()}}});
              }),
              0);
    const VLStringWCHAR sRights = m_pGlobals->GetProxyRightsGroup();
    m_pGlobals->SetProxyRightsGroup(W(Dc().netbios_domain + "\\" + sLate));
    EXPECT_EQ(validate(), 8) << m_sLog;
    EXPECT_NE(m_sLog.find("does not have the group"), std::string::npos) << m_sLog;

    // Global security groups are refused as rights group and as administrators group.
    const std::string sGlobal = Unique("qvg");
    m_xCreated.insert(m_xCreated.begin(), "CN=" + sGlobal + ",CN=Users," + Dc().base_dn);
    ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                  return c.Add(m_xCreated.front(), {{"objectClass", {"group"}},
                                                    {"sAMAccountName", {sGlobal}},
                                                    {"groupType", {"-2147483646"}}});
              }),
              0);
    m_pGlobals->SetProxyRightsGroup(W(Dc().netbios_domain + "\\" + sGlobal));
    EXPECT_EQ(validate(), 163) << m_sLog;
    EXPECT_NE(m_sLog.find("is not a universal security group, Group Type = 80000002."), std::string::npos);
    m_pGlobals->SetProxyRightsGroup(sRights);
    m_pGlobals->GetConfig().SetAdminsGroup(W(Dc().netbios_domain + "\\" + sGlobal));
    EXPECT_EQ(validate(), 163) << m_sLog;
}

TEST_F(EngineStateTest, SchemaExtensionOnSamba) {
    m_pGlobals->GetLogHandle().SetOwnLevel(vl::VL_LOG_LEVEL_DEBUG);
    testing::internal::CaptureStderr();
    const bool bExtended =
        AsProxy([&](vl::ds::VLDSContext& c) { return m_pGlobals->CheckSchemaExtension(c); });
    const std::string sLog = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(bExtended);
    EXPECT_EQ(sLog, "");  // no extension class, and the forest level is accepted
}

// The user class's attributes read from the directory by the cache's workers
// as the proxy account, with the friendly names of the strings database.
TEST_F(EngineStateTest, SchemaAttributeCache) {
    vl::qv::SchemaAttributeCache& xCache = *m_pGlobals->GetSchemaAttributeCache();
    const std::string sStrings = m_sRoot + "/db/strings.db";
    auto sql = [](const std::string& sFile, const std::string& sStatement) {
        return std::system(("sqlite3 '" + sFile + "' \"" + sStatement + "\"").c_str());
    };

    // No friendly names: the load answers 787 and the start waits for the rebuild.
    ASSERT_EQ(sql(sStrings, "DELETE FROM attribute_names"), 0);
    EXPECT_EQ(xCache.LoadFromDatabase(), 787);
    m_pGlobals->WaitForSchemaAttributeCacheRebuild();
    EXPECT_FALSE(xCache.IsRebuilding());
    vl::qv::SchemaDisplayMap xUser;
    ASSERT_EQ(xCache.GetUserAttributes(xUser), 0);
    EXPECT_NE(xUser[u"l"], u"");
    EXPECT_NE(xUser[u"l"], u"City");

    // With friendly names the next rebuild shows them.
    ASSERT_EQ(sql(sStrings, "INSERT INTO attribute_names VALUES ('l', 'City'), ('sn', 'Last Name')"), 0);
    EXPECT_EQ(xCache.LoadFromDatabase(), 0);
    xCache.SetRebuilding(true);
    EXPECT_EQ(xCache.Rebuild(false), 0);
    EXPECT_FALSE(xCache.IsRebuilding());

    vl::ds::schema::VLDSSchemaAttribute xAttribute;
    EXPECT_EQ(xCache.GetAttribute(u"objectSid", xAttribute), 0);
    EXPECT_EQ(xAttribute.GetLDAPDisplayName(), u"objectSid");
    EXPECT_EQ(xCache.GetAttribute(u"noSuchAttribute", xAttribute), 16);
    ASSERT_EQ(xCache.GetUserAttributes(xUser), 0);
    EXPECT_EQ(xUser.count(u"objectSid"), 0u);  // a SID is no query-rule value
    EXPECT_EQ(xUser[u"userAccountEnabled"], u"User Account Enabled");
    EXPECT_EQ(xUser[u"department"], u"Department");  // adminDisplayName
    EXPECT_EQ(xUser[u"l"], u"City");                 // friendly name, not "Locality-Name"

    xCache.SetRebuilding(true);
    EXPECT_EQ(xCache.GetAttribute(u"objectSid", xAttribute), 8);
    xCache.SetRebuilding(false);

    // Saved with the friendly names; a failing insert keeps the old rows.
    ASSERT_EQ(xCache.SaveToDatabase(), 0);
    const std::string sMain = m_sRoot + "/db/dbase.db";
    EXPECT_EQ(SqlOutput(sMain, "SELECT admin_display_name FROM schema_attributes WHERE attribute_name = 'l'"),
              "City\n");
    ASSERT_EQ(sql(sMain, "DELETE FROM schema_attributes WHERE attribute_name = 'department'"), 0);
    ASSERT_EQ(sql(sMain,
                  "CREATE TRIGGER refuse BEFORE INSERT ON schema_attributes WHEN NEW.attribute_name = 'sn' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              0);
    EXPECT_NE(xCache.SaveToDatabase(), 0);
    ASSERT_EQ(sql(sMain, "DROP TRIGGER refuse"), 0);
    vl::qv::SchemaAttributeCache xReloaded;
    ASSERT_EQ(xReloaded.LoadFromDatabase(), 0);
    vl::qv::SchemaDisplayMap xSaved;
    ASSERT_EQ(xReloaded.GetUserAttributes(xSaved), 0);
    EXPECT_EQ(xSaved.count(u"department"), 0u);  // still the rows from before the failed save
    EXPECT_EQ(xSaved[u"l"], u"City");

    // A name the schema does not have is tried, dropped with a warning, and
    // the rebuild still ends.
    xCache.GetLogHandle().SetOwnLevel(vl::VL_LOG_LEVEL_DEBUG);
    xCache.AddPendingAttributes({u"qvNoSuchAttribute"});
    xCache.SetRebuilding(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xCache.Rebuild(false), 0);
    const std::string sLog = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(xCache.IsRebuilding());
    EXPECT_NE(sLog.find("The schema entry of attribute 'qvNoSuchAttribute' could not be read in 3 attempts"),
              std::string::npos)
        << sLog;
    EXPECT_EQ(xCache.GetAttribute(u"qvNoSuchAttribute", xAttribute), 16);

    // Sizing the pool to 0 ends the workers of a running rebuild.
    xCache.SetRebuilding(true);
    EXPECT_EQ(xCache.Rebuild(true), 0);
    EXPECT_TRUE(xCache.SetWorkerCount(0));
    xCache.SetRebuilding(false);
}

// A cache whose reads of the named attributes fail (as a busy or unreachable
// directory fails them) until they are let through.
class FlakySchemaCache : public vl::qv::SchemaAttributeCache {
public:
    std::set<VLStringWCHAR> m_xFailing;
    std::atomic<bool> m_bLetThrough{false};

protected:
    vl::VLResult ReadAttribute(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sName,
                               vl::ds::schema::VLDSSchemaAttribute& xOut) override {
        if (!m_bLetThrough && m_xFailing.count(sName) != 0) return vl::VLR_BUSY_NOW;
        return SchemaAttributeCache::ReadAttribute(xContext, sName, xOut);
    }
};

// A rebuild that reads some attributes and fails on others ends, and the
// cache serves what it read; the failed ones are read again by the retry (not
// left out until the next start). One that is not in the schema is not.
TEST_F(EngineStateTest, SchemaAttributesARebuildFailedOnAreReadAgain) {
    FlakySchemaCache xCache;
    xCache.m_xFailing = {u"department", u"sn"};
    xCache.AddPendingAttributes({u"qvNoSuchAttribute"});
    xCache.GetLogHandle().SetOwnLevel(vl::VL_LOG_LEVEL_INFORMATIONAL);
    testing::internal::CaptureStderr();
    xCache.SetRebuilding(true);
    ASSERT_EQ(xCache.Rebuild(false), 0);
    EXPECT_FALSE(xCache.IsUnavailable());
    vl::ds::schema::VLDSSchemaAttribute xAttribute;
    EXPECT_EQ(xCache.GetAttribute(u"l", xAttribute), 0);
    EXPECT_EQ(xCache.GetAttribute(u"department", xAttribute), 16);
    EXPECT_TRUE(xCache.HasFailedAttributes());

    // A retry while the reads still fail keeps them due.
    ASSERT_TRUE(xCache.RetryFailedAttributes());
    const auto fnWait = [&](const auto& fnDone) {
        for (const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(120);
             std::chrono::steady_clock::now() < tEnd;
             std::this_thread::sleep_for(std::chrono::milliseconds(100)))
            if (fnDone()) return true;
        return false;
    };
    ASSERT_TRUE(fnWait([&] { return xCache.HasFailedAttributes(); }));
    const std::string sLog = testing::internal::GetCapturedStderr();
    xCache.m_bLetThrough = true;
    // The retry starts once the workers of the last one are done.
    ASSERT_TRUE(fnWait([&] { return xCache.RetryFailedAttributes(); }));
    ASSERT_TRUE(fnWait([&] {
        return xCache.GetAttribute(u"department", xAttribute) == 0 &&
               xCache.GetAttribute(u"sn", xAttribute) == 0;
    })) << "waited 120 s for the retried attributes";
    EXPECT_EQ(xAttribute.GetLDAPDisplayName(), u"sn");
    vl::qv::SchemaDisplayMap xUser;
    ASSERT_EQ(xCache.GetUserAttributes(xUser), 0);
    EXPECT_EQ(xUser[u"department"], u"Department");
    EXPECT_FALSE(xCache.HasFailedAttributes()) << "the name the schema lacks is not retried";
    EXPECT_FALSE(xCache.RetryFailedAttributes());
    EXPECT_TRUE(xCache.SetWorkerCount(0));
    // Each failing attribute is warned about once, not at every retry.
    const std::string sWarning = "attribute 'department' could not be read in 3 attempts";
    const std::size_t nFirst = sLog.find(sWarning);
    EXPECT_NE(nFirst, std::string::npos) << sLog;
    EXPECT_EQ(sLog.find(sWarning, nFirst + 1), std::string::npos) << sLog;
}

// A rebuild whose identity cannot read the user class (the proxy's password
// was changed behind the engine's back, so it has no logon) ends at once: the
// cache is not left marked as rebuilding, the failure is an Error with its
// result, events wait (the rebuild stays due) and the next try, with an
// identity that reads the class, brings the attributes back.
TEST_F(EngineStateTest, FailedSchemaAttributeCacheRebuildIsRetried) {
    vl::qv::SchemaAttributeCache& xCache = *m_pGlobals->GetSchemaAttributeCache();
    ASSERT_EQ(SetProxyPasswordAsAdmin("Not-The-Derived-0ne!"), 0);
    EXPECT_NE(m_pGlobals->LogonProxyAccount(), 0);
    m_pGlobals->GetLogHandle().SetOwnLevel(vl::VL_LOG_LEVEL_DEBUG);
    testing::internal::CaptureStderr();
    const vl::VLResult r = m_pGlobals->WaitForSchemaAttributeCacheRebuild();
    const std::string sLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(r, 0);
    EXPECT_FALSE(xCache.IsRebuilding());
    EXPECT_TRUE(xCache.IsRebuildDue());
    EXPECT_TRUE(xCache.IsUnavailable());
    EXPECT_NE(sLog.find("The Schema Attribute Cache could not be rebuilt from the directory, result = '" +
                        std::to_string(r) + "'"),
              std::string::npos)
        << sLog;

    ASSERT_EQ(SetProxyPasswordAsAdmin(Derived(m_pGlobals->GetSalt())), 0);
    ASSERT_EQ(m_pGlobals->LogonProxyAccount(), 0);
    EXPECT_EQ(m_pGlobals->WaitForSchemaAttributeCacheRebuild(), 0);
    // The stored names let the workers read the attributes in the background.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (xCache.IsUnavailable() && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(xCache.IsUnavailable()) << "waited 120 s for the retried rebuild to end";
    vl::ds::schema::VLDSSchemaAttribute xAttribute;
    EXPECT_EQ(xCache.GetAttribute(u"department", xAttribute), 0);

    // A strings database that cannot be read loses only the friendly names.
    fs::remove(m_sRoot + "/db/strings.db");
    testing::internal::CaptureStderr();
    EXPECT_EQ(m_pGlobals->WaitForSchemaAttributeCacheRebuild(), 0);
    const std::string sLoad = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(xCache.IsUnavailable());  // nothing stored could be read: the rebuild was awaited
    EXPECT_NE(sLoad.find("The stored Schema Attribute Cache could not be loaded, result = '"),
              std::string::npos)
        << sLoad;
}

// The program that prepares a run root for the engine: a complete
// qvengine.cfg and a salt.dat whose proxy account logs on; a second run on
// the same root takes the existing objects over.
TEST_F(EngineStateTest, EngineSetupProgramWritesAWorkingConfiguration) {
    const std::string sRunRoot = m_sRoot + "/run";
    const std::string sAdmins = Unique("qsa"), sRights = Unique("qsr"), sProxy = Unique("qsp");
    for (const auto& s : {sProxy, sRights, sAdmins})
        m_xCreated.push_back("CN=" + s + ",CN=Users," + Dc().base_dn);
    const std::string sCommand = std::string(QV_ENGINE_SETUP) + " '" + sRunRoot + "' '" + Dc().dir +
                                 "/facts.env' --admins=" + sAdmins + " --rights=" + sRights +
                                 " --proxy=" + sProxy + " --http-port=18080 >/dev/null";
    ASSERT_EQ(std::system(sCommand.c_str()), 0);
    ASSERT_EQ(std::system(sCommand.c_str()), 0);

    const std::string sEngine = sRunRoot + "/var/opt/Velmora Corporation/Quorvane-AD/Engine";
    vl::qv::engine::QVConfig xConfig;
    ASSERT_EQ(vl::LoadXMLObjectFromFile(W(sEngine + "/config/qvengine.cfg"), xConfig), 0);
    EXPECT_TRUE(xConfig.IsComplete());
    EXPECT_EQ(xConfig.m_nHTTPPort, 18080);
    EXPECT_EQ(xConfig.GetAdminsGroup(), W(Dc().netbios_domain + "\\" + sAdmins));
    vl::VLSaltState xSalt;
    ASSERT_EQ(xSalt.LoadFromFile(W(sEngine + "/data/state/salt.dat")), 0);
    EXPECT_EQ(xSalt.GetAccount(), W(Dc().netbios_domain + "\\" + sProxy));
    EXPECT_EQ(BindAsProxyAccount(Dc().netbios_domain + "\\" + sProxy, Derived(xSalt.GetSalt())), 0);
    EXPECT_TRUE(fs::exists(sEngine + "/data/dbase.db"));
}

// Directory-object references filled from the directory by every identifier
// kind, as the proxy account.
TEST_F(EngineStateTest, DirectoryObjectReferencesByEveryKind) {
    vl::qv::DSObjectData xByFDN;
    ASSERT_EQ(AsProxy([&](vl::ds::VLDSContext& c) { return xByFDN.LoadFromDirectoryByFDN(W(ProxyDN()), c); }),
              0);
    EXPECT_TRUE(xByFDN.IsLoadedFromDirectory());
    EXPECT_EQ(xByFDN.Type, 1);
    EXPECT_EQ(xByFDN.ClassName, u"user");
    EXPECT_EQ(xByFDN.SAMAccount, W(m_xNames.sProxyUser));
    EXPECT_EQ(xByFDN.NetBiosDomain, W(Dc().netbios_domain));
    ASSERT_FALSE(xByFDN.GUID.empty());
    ASSERT_FALSE(xByFDN.SID.empty());

    struct Case {
        std::int32_t kind;
        VLStringWCHAR id;
    };
    const Case cases[] = {
        {vl::qv::ds_object_id_name, Proxy()},     {vl::qv::ds_object_id_fdn, W(ProxyDN())},
        {vl::qv::ds_object_id_guid, xByFDN.GUID}, {vl::qv::ds_object_id_nt4, Proxy()},
        {vl::qv::ds_object_id_sid, xByFDN.SID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        vl::qv::DSObjectData x;
        ASSERT_EQ(AsProxy([&](vl::ds::VLDSContext& ctx) { return x.LoadFromDirectory(c.kind, c.id, ctx); }),
                  0);
        EXPECT_EQ(x.GUID, xByFDN.GUID);
        EXPECT_EQ(vl::CompareWStringNoCase(x.DN, xByFDN.DN), 0);
    }
    vl::qv::DSObjectData xAdmin;
    ASSERT_EQ(AsProxy([&](vl::ds::VLDSContext& c) {
                  return xAdmin.LoadFromDirectory(vl::qv::ds_object_id_upn, W(Dc().admin_upn), c);
              }),
              0);
    EXPECT_EQ(vl::CompareWStringNoCase(xAdmin.DN, W(Dc().admin_dn)), 0);

    // Other directory types are refused.
    vl::ds::VLDSContext xDotted(2);
    EXPECT_EQ(vl::qv::DSObjectData().LoadFromDirectoryBySID(xByFDN.SID, xDotted), 182);
    EXPECT_EQ(vl::qv::DSObjectData().LoadFromDirectoryByFDN(W(ProxyDN()), xDotted), 14);
}

// The watchdog's re-logon on the proxy account, on a clock of the test's (20 s
// a pass): with the logon dropped and the account disabled every attempt fails
// and the waits grow (300 s, then 600 s); once the account is enabled again the
// next due attempt logs on and says after how many failures.
TEST_F(EngineStateTest, WatchdogLogsOnAgainOnItsSchedule) {
    vl::qv::engine::QVAppShell xShell;
    QVGlobals& xGlobals = xShell.GetGlobals();
    ASSERT_TRUE(xGlobals.SetProxyAccountName(Proxy()));
    ASSERT_TRUE(xGlobals.SetSalt(m_pGlobals->GetSalt()));
    ASSERT_FALSE(xGlobals.HasProxyDSContext());
    xGlobals.GetConfig().m_nWatchdogInterval = 1;
    const auto setDisabled = [&](bool bDisabled) {
        const std::uint32_t nFlags =
            static_cast<std::uint32_t>(std::stoul(ReadAttribute(ProxyDN(), "userAccountControl").at(0)));
        const std::string sFlags = std::to_string(bDisabled ? (nFlags | 2u) : (nFlags & ~2u));
        return AsAdmin([&](vl::adsi::Connection& c) {
            return c.Modify(ProxyDN(), {{vl::adsi::ModOp::Replace, "userAccountControl", {sFlags}}});
        });
    };
    ASSERT_EQ(setDisabled(true), 0);

    // Time stands still at T0 + 1000 s until the account is enabled again.
    constexpr std::int64_t T0 = 1'800'000'000;
    std::mutex xLock;
    std::condition_variable xChanged;
    std::int64_t nNow = T0;
    bool bAtGate = false, bEnabled = false;
    xShell.SetClock([&] {
        std::unique_lock<std::mutex> l(xLock);
        nNow += 20;
        if (nNow >= T0 + 1000 && !bEnabled) {
            bAtGate = true;
            xChanged.notify_all();
            xChanged.wait(l, [&] { return bEnabled; });
        }
        return nNow;
    });
    xShell.StartSubsystems();
    xShell.GetShellLog().SetOwnLevel(vl::VL_LOG_LEVEL_INFORMATIONAL);
    xShell.m_nState.store(vl::VL_SHELL_STATE_RUNNING);
    testing::internal::CaptureStderr();
    vl::VLResult rWatchDog = -1;
    std::thread xWatchDog([&] { rWatchDog = xShell.WatchDog(); });
    {
        std::unique_lock<std::mutex> l(xLock);
        EXPECT_TRUE(xChanged.wait_for(l, std::chrono::seconds(60), [&] { return bAtGate; }));
    }
    EXPECT_EQ(setDisabled(false), 0);
    {
        std::lock_guard<std::mutex> l(xLock);
        bEnabled = true;
        xChanged.notify_all();
    }
    for (int i = 0; i < 600 && !xGlobals.HasProxyDSContext(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    xShell.m_nState.store(vl::VL_SHELL_STATE_STOP_PENDING);
    xShell.m_xShellSemaphore.Release();
    xWatchDog.join();
    const std::string sLog = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rWatchDog, 0);
    EXPECT_TRUE(xGlobals.HasProxyDSContext()) << sLog;

    // Attempts at T0+20, T0+340 and T0+960 fail; the one at T0+1880 logs on.
    std::size_t nFailures = 0;
    for (std::size_t n = sLog.find("ML:  Failed to authenticate as the Proxy Account, Result = ");
         n != std::string::npos; n = sLog.find("ML:  Failed to authenticate as the Proxy Account", n + 1))
        ++nFailures;
    EXPECT_EQ(nFailures, 3u) << sLog;
    EXPECT_NE(sLog.find("WD:  Successfully authenticated as the Proxy Account was after 3 repeated "
                        "authentication failures."),
              std::string::npos)
        << sLog;
    // The first notice, on the pass after the first failure, names T0+320.
    const std::string sNotice = "WD:  Next attempt to authenticate as the Proxy Account will occur at \"";
    EXPECT_NE(sLog.find(sNotice + N(vl::FormatTimeStamp(T0 + 320)) + "\" UTC [280 seconds from now]."),
              std::string::npos)
        << sLog;
    // At most one notice a minute: 1880 s of waiting, notices every 80 s.
    std::size_t nNotices = 0;
    for (std::size_t n = sLog.find(sNotice); n != std::string::npos; n = sLog.find(sNotice, n + 1))
        ++nNotices;
    EXPECT_GE(nNotices, 15u);
    EXPECT_LE(nNotices, 1880u / 60u);
}

}  // namespace
