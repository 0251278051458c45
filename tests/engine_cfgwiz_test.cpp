// The setup wizard's directory operations against the test domain controller,
// run as the domain administrator: groups, rights, memberships and the proxy
// user, with the trace entries of the failing calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/ds/vl_ds_context.h"
#include "common/fs/vl_os_privilege.h"
#include "common/fs/vl_os_sid.h"
#include "common/setup/vl_cfgwiz.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/dc_admin.h"

namespace {

using qvtest::Unique;
using vl::VLStringWCHAR;

// The tests call the wizard functions with an administrator context and check three things: the
// numeric result, the trace text, and the state read back from the directory or from the account's
// rights. Names are made unique and passed to Track before the objects are created. Where a call
// is expected to be refused, the tests look for the reason in the trace, and in places also
// confirm that nothing changed. Several tests build on their own earlier calls, so the order of
// the steps inside a test matters.
VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

// Looks for the text anywhere in any entry the trace holds. A match therefore does not tell which
// call wrote it, so the searched text should contain something specific, such as a unique name.
bool TraceHas(const std::string& sPart) {
    for (const auto& s : vl::CfgWizGetTrace())
        if (vl::WStringToUTF8(s).find(sPart) != std::string::npos) return true;
    return false;
}

class CfgWizDc : public qvtest::WizardDcTest {
protected:
    CfgWizDc() : WizardDcTest("qv_cfgwiz") {}

    // The name is tracked before the add, so it is registered even if the add fails. The group
    // type is the decimal text of a signed 32-bit value: -2147483640 is 0x80000008.
    std::string AddGroup(const std::string& sName, const std::string& sGroupType) {
        Track(sName);
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Add(UsersDN(sName), {{"objectClass", {"group"}},
                                                    {"sAMAccountName", {sName}},
                                                    {"groupType", {sGroupType}}});
                  }),
                  0);
        return sName;
    }
};

TEST_F(CfgWizDc, ProxyUserAndRightsGroupFromScratch) {
    const std::string sGroup = Track(Unique("qvrg"));
    const std::string sUser = Track(Unique("qvpx"));

    EXPECT_EQ(vl::CfgWizCreateADGroup(m_xAdminContext, Account(sGroup)), 0);
    // The second call finds the group made by the first and answers 49, which is distinct from the
    // 92 given when the name belongs to another kind of object.
    EXPECT_EQ(vl::CfgWizCreateADGroup(m_xAdminContext, Account(sGroup)), 49);
    EXPECT_EQ(ReadAttribute(UsersDN(sGroup), "groupType"), std::vector<std::string>{"-2147483640"});

    EXPECT_EQ(vl::CfgWizCreateProxyUser(m_xAdminContext, Account(sUser)), 0);
    EXPECT_EQ(vl::CfgWizCreateProxyUser(m_xAdminContext, Account(sUser)), 49);
    // Different NT domains: refused before anything changes.
    EXPECT_EQ(vl::CfgWizConfigureProxyUser(W("OTHER\\" + sGroup), m_xAdminContext, Account(sUser)), 14);
    EXPECT_TRUE(TraceHas("sUserDomainNT = \"" + Dc().netbios_domain + "\", sGroupDomainNT = \"OTHER\"."));
    // The group exists and has no members yet, so an empty list shows that the refused call did
    // not add the user.
    EXPECT_TRUE(ReadAttribute(UsersDN(sGroup), "member").empty());

    EXPECT_EQ(vl::CfgWizGrantBuiltinAdministratorsMembershipInDomain(Account(sGroup), m_xAdminContext, u""),
              0);
    // Member values are full DNs, so the entry is found by the unique group name inside it and not
    // by equality.
    const auto xAdmins = ReadAttribute("CN=Administrators,CN=Builtin," + Dc().base_dn, "member");
    EXPECT_NE(std::find_if(xAdmins.begin(), xAdmins.end(),
                           [&](const std::string& s) { return s.find(sGroup) != std::string::npos; }),
              xAdmins.end());
    // This host is the DC's host here, and a Linux host that is no DC has no
    // built-in Administrators group for directory accounts: 55 either way.
    EXPECT_EQ(vl::CfgWizGrantBuiltinAdministratorsMembershipOnServer(Account(sGroup), m_xAdminContext, u""),
              55);
}

// Whatever flags the user had, the configuration clears disabled, password
// not required and password expired, sets password never expires and keeps
// the rest; the user joins the rights group.
TEST_F(CfgWizDc, ConfigureProxyUserFlags) {
    const std::string sGroup = AddGroup(Unique("qvrg"), "-2147483640");
    struct Case {
        const char* before;
        const char* after;
    };
    // Worked through for 546: 0x222 loses 0x2 and 0x20, keeps 0x200 and gains 0x10000, which makes
    // 0x10200 or 66048. In the third case the extra bit 0x100000 passes through unchanged.
    const Case cases[] = {
        {"514", "66048"},        // 0x202 -> 0x10200
        {"546", "66048"},        // 0x222 -> 0x10200
        {"1049122", "1114624"},  // 0x100222 (not delegated kept) -> 0x110200
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        // A new user for each case keeps flags from carrying over. The group is shared and gathers
        // members, which is why the membership check below searches for this user's name.
        const std::string sUser = Track(Unique("qvpx"));
        ASSERT_EQ(vl::CfgWizCreateProxyUser(m_xAdminContext, Account(sUser)), 0);
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c2) {
                      return c2.Modify(UsersDN(sUser),
                                       {{vl::adsi::ModOp::Replace, "userAccountControl", {c.before}}});
                  }),
                  0);
        EXPECT_EQ(vl::CfgWizConfigureProxyUser(Account(sGroup), m_xAdminContext, Account(sUser)), 0);
        EXPECT_EQ(ReadAttribute(UsersDN(sUser), "userAccountControl"), std::vector<std::string>{c.after});
        const auto xMembers = ReadAttribute(UsersDN(sGroup), "member");
        EXPECT_NE(std::find_if(xMembers.begin(), xMembers.end(),
                               [&](const std::string& s) { return s.find(sUser) != std::string::npos; }),
                  xMembers.end());
    }
}

TEST_F(CfgWizDc, NamesThatBelongToSomethingElse) {
    const std::string sGlobal = AddGroup(Unique("qvgg"), "-2147483646");  // global security
    const std::string sUser = Track(Unique("qvpx"));
    ASSERT_EQ(vl::CfgWizCreateProxyUser(m_xAdminContext, Account(sUser)), 0);

    EXPECT_EQ(vl::CfgWizCreateProxyUser(m_xAdminContext, Account(sGlobal)), 92);
    EXPECT_TRUE(TraceHas("CfgWizCreateProxyUser() - Object FDN is \"" + UsersDN(sGlobal) +
                         "\", Object class is \"group\"."));
    // The name does belong to a group, but one of type 0x80000002 (-2147483646) instead of the
    // 0x80000008 the wizard creates, so it is refused like an object of another class.
    EXPECT_EQ(vl::CfgWizCreateADGroup(m_xAdminContext, Account(sGlobal)), 92);
    EXPECT_TRUE(TraceHas("CfgWizCreateADGroup() - Object FDN is \"" + UsersDN(sGlobal) +
                         "\", Group type = 0x80000002."));
    EXPECT_EQ(vl::CfgWizCreateADGroup(m_xAdminContext, Account(sUser)), 92);
    EXPECT_TRUE(TraceHas("Object class is \"user\"."));
}

TEST_F(CfgWizDc, RightsAreGrantedInNameOrderUntilARequiredOneFails) {
    const std::string sGroup = AddGroup(Unique("qvrg"), "-2147483640");
    VLStringWCHAR sSID;
    ASSERT_EQ(vl::os_windows::GetSIDFromAccount(u"", Account(sGroup), sSID), 0);
    // Reads the rights anew at each call. The result is a set, so the comparisons below do not
    // depend on the order in which rights are returned.
    auto rights = [&] {
        std::set<VLStringWCHAR> x;
        EXPECT_EQ(vl::os_windows::GetAccountLSARights(sSID, x, u""), 0);
        return x;
    };

    // An unknown kind-2 right is skipped; an unknown optional one too.
    EXPECT_EQ(vl::CfgWizGrantRightsToAccount({{u"SeBackupPrivilege", 1},
                                              {u"SeNoSuchPrivilege", 2},
                                              {u"SeNoSuchOptional", 3},
                                              {u"SeRestorePrivilege", 1}},
                                             m_xAdminContext, u"", Account(sGroup)),
              0);
    EXPECT_TRUE(
        TraceHas("L\"SeNoSuchPrivilege\"), Result = 218.  Optional [if exists] privilege, continuing"));
    EXPECT_TRUE(TraceHas("L\"SeNoSuchOptional\"), Result = 218.  Optional privilege, continuing function."));
    // SeRestorePrivilege sorts after both unknown names, so its presence proves that the grant
    // went on past them.
    EXPECT_EQ(rights(), (std::set<VLStringWCHAR>{u"SeBackupPrivilege", u"SeRestorePrivilege"}));

    // A required right that fails stops the grant; rights before it stay.
    EXPECT_EQ(vl::CfgWizGrantRightsToAccount(
                  {{u"SeBatchLogonRight", 1}, {u"SeNoSuchRequired", 1}, {u"SeTcbPrivilege", 1}},
                  m_xAdminContext, u"", Account(sGroup)),
              218);
    EXPECT_TRUE(TraceHas("L\"SeNoSuchRequired\"), Result = 218.  Aborting function."));
    // SeBatchLogonRight sorts before the failing name and stays granted, while SeTcbPrivilege
    // sorts after it and is never reached. The two rights from the first call are still there.
    EXPECT_EQ(rights(),
              (std::set<VLStringWCHAR>{u"SeBackupPrivilege", u"SeBatchLogonRight", u"SeRestorePrivilege"}));
    // The calls above use the kinds 1 to 3; a kind of 4 is refused with 45, although the right
    // itself is a real one.
    EXPECT_EQ(vl::CfgWizGrantRightsToAccount({{u"SeTcbPrivilege", 4}}, m_xAdminContext, u"", Account(sGroup)),
              45);
}

TEST_F(CfgWizDc, UsersContainerOfTheDomain) {
    VLStringWCHAR sContainer;
    EXPECT_EQ(vl::CfgWizGetUsersContainer(u"", sContainer, m_xAdminContext), 0);
    // DNs compare without regard to case, so a container spelled with other capitals is still the
    // right one.
    EXPECT_EQ(vl::CompareWStringNoCase(sContainer, W("CN=Users," + Dc().base_dn)), 0)
        << vl::WStringToUTF8(sContainer);
}

}  // namespace
