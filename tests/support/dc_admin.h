// A test fixture that works on the test domain controller as its
// administrator: the host's domain join file of the DC is in effect, the
// directory layer's settings are fresh, and AsAdmin runs raw LDAP operations
// (setting up and inspecting fixture objects) with the administrator's bind.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>

#include "common/ds/adsi/vl_adsi.h"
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

    vl::adsi::Settings m_xSettings;
    vl::adsi::Credential m_xAdmin;
};

}  // namespace qvtest
