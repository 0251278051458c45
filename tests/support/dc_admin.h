// A test fixture that works on the test domain controller as its
// administrator: the host's domain join file of the DC is in effect, the
// directory layer's settings are fresh, and AsAdmin runs raw LDAP operations
// (setting up and inspecting fixture objects) with the administrator's bind.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_context.h"
#include "common/fs/vl_os_privilege.h"
#include "common/fs/vl_os_sid.h"
#include "common/platform/vl_domain_join.h"
#include "tests/support/testdc.h"

namespace qvtest {

class DcAdminTest : public TestDcTest {
protected:
    void SetUp() override {
        TestDcTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, Dc().join_file.c_str(), 1);
        ASSERT_EQ(vl::platform::ReloadDomainJoin(), 0);
        vl::adsi::ResetSettings();
        ASSERT_EQ(vl::adsi::GetSettings(m_xSettings), 0);
        m_xAdmin = vl::adsi::Credential(Dc().admin_upn, Dc().admin_password);
    }

    int AsAdmin(const std::function<int(vl::adsi::Connection&)>& fn) {
        return vl::adsi::ConnectionPool::Instance().Run(
            vl::adsi::Endpoint{Dc().dc_host, Dc().ldaps_port, false}, m_xSettings, m_xAdmin, fn);
    }
    // The values of one attribute (empty when the read fails, which is reported).
    vl::adsi::ValueList ReadAttribute(const std::string& sDN, const std::string& sAttribute) {
        vl::adsi::Entry x;
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Read(sDN, {sAttribute}, x); }), 0) << sDN;
        return x.xAttributes[sAttribute];
    }
    // The object's GUID in its string form ("{...}"); empty when it does not read.
    std::string GUIDTextOf(const std::string& sDN) {
        const auto x = ReadAttribute(sDN, "objectGUID");
        return x.empty() || x.front().size() != 16
                   ? std::string()
                   : vl::WStringToUTF8(vl::os_windows::GetStringFromGUID(x.front().data()));
    }

    vl::adsi::Settings m_xSettings;
    vl::adsi::Credential m_xAdmin;
};

// The setup wizard's operations as the administrator runs them: the
// administrator logged on and impersonated, the local rights store in a
// folder of the test's own, and the objects in CN=Users that the test tracks
// removed at its end, the last made first.
class WizardDcTest : public DcAdminTest {
protected:
    explicit WizardDcTest(std::string sTempPrefix) : m_sTempPrefix(std::move(sTempPrefix)) {}

    void SetUp() override {
        DcAdminTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string sTemplate = "/tmp/" + m_sTempPrefix + "_XXXXXX";
        ASSERT_NE(::mkdtemp(sTemplate.data()), nullptr);
        m_sTemp = sTemplate;
        vl::os_windows::SetLSARightsStoreSpec(vl::UTF8ToWString(m_sTemp + "/accountrights.xml"));
        ASSERT_EQ(
            m_xAdminContext.Logon(vl::UTF8ToWString(Dc().netbios_domain + "\\" + Dc().admin_name),
                                  vl::UTF8ToWString(Dc().admin_password), vl::ds::ds_logon_type_network),
            0);
        ASSERT_EQ(m_xAdminContext.Impersonate(), 0);
    }
    void TearDown() override {
        m_xAdminContext.RevertToSelf();
        for (auto it = m_xCreated.rbegin(); it != m_xCreated.rend(); ++it)
            AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(*it); });
        vl::os_windows::SetLSARightsStoreSpec(u"");
        std::error_code ec;
        if (!m_sTemp.empty()) std::filesystem::remove_all(m_sTemp, ec);
    }

    std::string UsersDN(const std::string& sName) { return "CN=" + sName + ",CN=Users," + Dc().base_dn; }
    vl::VLStringWCHAR Account(const std::string& sName) {
        return vl::UTF8ToWString(Dc().netbios_domain + "\\" + sName);
    }
    // The name, its object removed at the end of the test.
    std::string Track(const std::string& sName) {
        m_xCreated.push_back(UsersDN(sName));
        return sName;
    }

    const std::string m_sTempPrefix;
    vl::ds::VLDSContext m_xAdminContext;
    std::string m_sTemp;
    std::vector<std::string> m_xCreated;
};

}  // namespace qvtest
