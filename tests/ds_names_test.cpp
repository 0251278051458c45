// Name translation, forest topology, membership expansion and schema objects
// against the test domain controller. Every object a test creates has a
// unique name and is removed at the end.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/vl_guid.h"
#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_expand.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_names.h"
#include "common/ds/vl_ds_schema.h"
#include "common/ds/vl_ds_search.h"
#include "common/ds/vl_ds_topology.h"
#include "common/fs/vl_os_sid.h"
#include "common/fs/vl_os_token.h"
#include "common/platform/vl_domain_join.h"
#include "tests/support/ds_test_util.h"
#include "tests/support/testdc.h"
#include "tests/support/testdc_objects.h"

namespace {

using vl::VLStringWCHAR;
using vl::ds::VLDSContext;
namespace ad = vl::ds_ad;
namespace os = vl::os_windows;

// CreateUser sets this password and the logons of test users present it again, so both sides must
// keep using the one constant.
constexpr char kPassword[] = "Qv-Names-Passw0rd!";

using qvtest::Unique;

using qvtest::UTF16LEQuoted;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}
std::string N(const VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}

// Declared ahead of its definition because DenyTo in the fixture calls it. The default for
// sObjectType stands here and must not be repeated at the definition.
std::string WithDeniedAce(const std::string& sSD, const std::string& sSID, std::uint32_t nMask,
                          const std::string& sObjectType = "");

// Fixture with two separate ways into the directory. The functions under test mostly run through
// m_xContext or a test user's context, in effect on the thread, while AsAdmin opens LDAP
// connections with its own credential to prepare, inspect and remove objects, whatever identity
// the thread has at that moment.
class DsDirectory : public qvtest::TestDcTest {
protected:
    // m_xSettings is copied right after the reset, so AsAdmin keeps working settings even when a
    // test later replaces the global ones. The base SetUp may have skipped or failed, which only
    // returns from that function, hence the test before going on.
    void SetUp() override {
        qvtest::TestDcTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, Dc().join_file.c_str(), 1);
        ASSERT_EQ(vl::platform::ReloadDomainJoin(), 0);
        vl::adsi::ResetSettings();
        ASSERT_EQ(vl::adsi::GetSettings(m_xSettings), 0);
        m_xAdmin = vl::adsi::Credential(Dc().admin_upn, Dc().admin_password);
        ASSERT_EQ(m_xContext.Logon(W(Dc().admin_upn), W(Dc().admin_password), vl::ds::ds_logon_type_batch),
                  0);
        ASSERT_EQ(m_xContext.Impersonate(), 0);
    }
    // The global settings are reset first because a test may have replaced them. Objects go in
    // reverse order of creation, so those that refer to earlier ones leave first. Delete results
    // are ignored, since a test may already have deleted or renamed an object. Clearing the thread
    // token ends whichever identity the test left in effect.
    void TearDown() override {
        vl::adsi::ResetSettings();
        for (auto it = m_xCreated.rbegin(); it != m_xCreated.rend(); ++it) {
            AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(*it); });
        }
        os::SetThreadToken(nullptr);
    }

    // Two tests call this from a second thread while the first one expands a group. It only reads
    // m_xSettings and m_xAdmin, so neither may be changed while such a thread runs.
    int AsAdmin(const std::function<int(vl::adsi::Connection&)>& fn) {
        return vl::adsi::ConnectionPool::Instance().Run(
            vl::adsi::Endpoint{Dc().dc_host, Dc().ldaps_port, false}, m_xSettings, m_xAdmin, fn);
    }
    // The DN is recorded for TearDown even if the creation failed, and a failure does not stop the
    // test. Tests that need a complete setup check HasFailure themselves. Returning the DN lets
    // callers pass it straight on as a member.
    std::string Add(const std::string& sDN, vl::adsi::AttributeMap x) {
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Add(sDN, x); }), 0) << "creating " << sDN;
        m_xCreated.push_back(sDN);
        return sDN;
    }
    // Hands the result back instead of checking it, because some callers expect success and others
    // do not care whether the value was still there.
    int Modify(const std::string& sDN, vl::adsi::ModOp eOp, const char* pszAttr,
               vl::adsi::ValueList xValues) {
        return AsAdmin([&](vl::adsi::Connection& c) {
            return c.Modify(sDN, {vl::adsi::Modification{eOp, pszAttr, std::move(xValues)}});
        });
    }
    // A failed read is reported but still returns, with whatever the entry then holds; a caller
    // that depends on a value has to check it.
    vl::adsi::Entry Read(const std::string& sDN, const std::vector<std::string>& xAttrs) {
        vl::adsi::Entry e;
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Read(sDN, xAttrs, e); }), 0) << sDN;
        return e;
    }
    // Gives the first value only. An absent attribute and one without values both come back as an
    // empty string, so callers that need the value assert that it is not empty.
    std::string Value(const vl::adsi::Entry& e, const char* psz) {
        const auto it = e.xAttributes.find(psz);
        return it == e.xAttributes.end() || it->second.empty() ? std::string() : it->second.front();
    }
    // Groups and computers get their DNs here as well: a name x with "CN=Computers" becomes
    // "CN=x,CN=Computers," followed by the base DN.
    std::string UserDN(const std::string& sName, const std::string& sContainer = "CN=Users") const {
        return "CN=" + sName + "," + sContainer + "," + Dc().base_dn;
    }
    std::string CreateUser(const std::string& sName, const std::string& sDisplay = "") {
        vl::adsi::AttributeMap x;
        x["objectClass"] = {"user"};
        x["sAMAccountName"] = {sName};
        x["userPrincipalName"] = {sName + "@" + Dc().domain_dns};
        if (!sDisplay.empty()) x["displayName"] = {sDisplay};
        // Active Directory takes unicodePwd as the password in double quotes, encoded in UTF-16LE,
        // and only over a protected connection, which is why AsAdmin uses the LDAPS port.
        x["unicodePwd"] = {UTF16LEQuoted(kPassword)};
        x["userAccountControl"] = {"512"};
        return Add(UserDN(sName), x);
    }
    // groupType: -2147483646 global security, 2 global distribution.
    std::string CreateGroup(const std::string& sName, const char* pszType = "-2147483646",
                            const std::vector<std::string>& xMembers = {}) {
        vl::adsi::AttributeMap x;
        x["objectClass"] = {"group"};
        x["sAMAccountName"] = {sName};
        x["groupType"] = {pszType};
        // The translation table expects exactly this "Display " prefix as the group's display
        // name.
        x["displayName"] = {"Display " + sName};
        // The attribute is left out for an empty list, since an LDAP add needs at least one value
        // for each attribute it names. Members must exist before the group that lists them, so
        // tests create the innermost objects first.
        if (!xMembers.empty()) x["member"] = xMembers;
        return Add(UserDN(sName), x);
    }
    ad::VLADsPath Path(const std::string& sDN) { return ad::VLADsPath(W("LDAP://" + sDN)); }
    // Denies the SID the access mask on the object (or on one attribute, by
    // its schemaIDGUID) with an ACE in front of its DACL.
    void DenyTo(const std::string& sDN, const std::string& sSID, std::uint32_t nMask,
                const std::string& sObjectType = "") {
        vl::adsi::Entry xSD;
        ASSERT_EQ(
            AsAdmin([&](vl::adsi::Connection& c) { return c.Read(sDN, {"nTSecurityDescriptor"}, xSD, 0x4); }),
            0);
        const std::string sSD = Value(xSD, "nTSecurityDescriptor");
        // WithDeniedAce reads offsets from the 20-byte header of the descriptor without checking
        // its length, so anything that short must stop here.
        ASSERT_GT(sSD.size(), 20u);
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Modify(
                          sDN,
                          {vl::adsi::Modification{vl::adsi::ModOp::Replace,
                                                  "nTSecurityDescriptor",
                                                  {WithDeniedAce(sSD, sSID, nMask, sObjectType)}}},
                          0x4);
                  }),
                  0);
    }
    // A context logged on as a test user, in effect on this thread.
    void LogonAs(VLDSContext& x, const std::string& sName) {
        // Impersonating replaces the identity the thread had. A test that wants the administrator
        // back has to call Impersonate on m_xContext again.
        ASSERT_EQ(x.Logon(W(sName + "@" + Dc().domain_dns), W(kPassword), vl::ds::ds_logon_type_network), 0);
        ASSERT_EQ(x.Impersonate(), 0);
    }

    vl::adsi::Settings m_xSettings;
    vl::adsi::Credential m_xAdmin;
    VLDSContext m_xContext;
    // Kept in order of creation, because TearDown walks it backwards.
    std::vector<std::string> m_xCreated;
};

// --- Name translation ---------------------------------------------------------

struct Names {
    std::string sLabel;
    // A format that is missing from the map means the object has no name of that kind: as a source
    // it is skipped, as a target it must give 16.
    std::map<std::int32_t, std::string> xForms;  // format -> the object's name in it
};

// Builds the names that three objects should have in the various formats, then translates from
// each known source form to each target form and compares. The single cases after the loops cover
// bad input, the two binding kinds and the converters built on the same translation.
TEST_F(DsDirectory, TranslationTableForUserGroupAndComputer) {
    const std::string sUser = Unique("qvnu");
    const std::string sGroup = Unique("qvng");
    const std::string sComputer = Unique("QVNC");
    CreateUser(sUser, "Display " + sUser);
    CreateGroup(sGroup);
    const std::string sComputerDN = UserDN(sComputer, "CN=Computers");
    // The host part is in lower case even though the account name is not, because the computer
    // name resolver at the end is expected to answer in lower case.
    const std::string sHost = vl::LowerCasedWString(W(sComputer)) == W(sComputer)
                                  ? sComputer
                                  : N(vl::LowerCasedWString(W(sComputer)));
    {
        vl::adsi::AttributeMap x;
        x["objectClass"] = {"computer"};
        // A computer's account name ends in "$", while its cn does not; the NT4 form expects the
        // "$" and the canonical form must not show it.
        x["sAMAccountName"] = {sComputer + "$"};
        x["userAccountControl"] = {"4096"};
        x["dNSHostName"] = {sHost + "." + Dc().domain_dns};
        x["servicePrincipalName"] = {"HOST/" + sHost + "." + Dc().domain_dns};
        Add(sComputerDN, x);
    }
    // The GUID and SID are read back from the directory, since it assigns them; the other names
    // are put together from the facts of the test domain.
    auto forms = [&](const std::string& sDN, const std::string& sSAM, const std::string& sContainer,
                     const std::string& sLeaf) {
        const vl::adsi::Entry e = Read(sDN, {"objectGUID", "objectSid"});
        VLStringWCHAR sGUID, sSID;
        EXPECT_EQ(vl::GUIDBytesToString(sGUID, Value(e, "objectGUID"), true), 0);
        EXPECT_EQ(os::GetStringFromSID(sSID, Value(e, "objectSid")), 0);
        std::map<std::int32_t, std::string> x;
        x[vl::ds::ds_name_format_fdn] = sDN;
        x[vl::ds::ds_name_format_nt4_account] = Dc().netbios_domain + "\\" + sSAM;
        x[vl::ds::ds_name_format_guid] = N(sGUID);
        x[vl::ds::ds_name_format_canonical] = Dc().domain_dns + "/" + sContainer + "/" + sLeaf;
        // Differs from the plain canonical form only in the last separator, a line feed in place
        // of the slash: "domain/Users/x" becomes "domain/Users", line feed, "x".
        x[vl::ds::ds_name_format_canonical_ex] = Dc().domain_dns + "/" + sContainer + "\n" + sLeaf;
        x[vl::ds::ds_name_format_sid] = N(sSID);
        x[vl::ds::ds_name_format_dns_domain] = Dc().domain_dns;
        return x;
    };
    std::vector<Names> xObjects = {{"user", forms(UserDN(sUser), sUser, "Users", sUser)},
                                   {"group", forms(UserDN(sGroup), sGroup, "Users", sGroup)},
                                   {"computer", forms(sComputerDN, sComputer + "$", "Computers", sComputer)}};
    // Names that not every object has. The computer gets no display name, and neither the group
    // nor the computer a UPN, so those targets take the branch that expects 16.
    xObjects[0].xForms[vl::ds::ds_name_format_display] = "Display " + sUser;
    xObjects[0].xForms[vl::ds::ds_name_format_upn] = sUser + "@" + Dc().domain_dns;
    xObjects[1].xForms[vl::ds::ds_name_format_display] = "Display " + sGroup;
    xObjects[2].xForms[vl::ds::ds_name_format_spn] = "HOST/" + sHost + "." + Dc().domain_dns;

    // Format 9 appears only among the sources and format 10 only among the targets. The opposite
    // use of each is checked after the loops and must give 14.
    const std::int32_t kSources[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::int32_t kTargets[] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    for (const auto& o : xObjects) {
        for (const std::int32_t eSource : kSources) {
            const auto itSource = o.xForms.find(eSource);
            if (itSource == o.xForms.end()) continue;
            for (const std::int32_t eTarget : kTargets) {
                SCOPED_TRACE(o.sLabel + " " + std::to_string(eSource) + " -> " + std::to_string(eTarget));
                const auto itTarget = o.xForms.find(eTarget);
                VLStringWCHAR sOut;
                const vl::VLResult r = ad::TranslateNameUsingGC(eSource, eTarget, W(itSource->second), sOut);
                if (itTarget == o.xForms.end()) {
                    EXPECT_EQ(r, 16) << "the object has no name of this form";
                    continue;
                }
                EXPECT_EQ(r, 0);
                EXPECT_EQ(N(sOut), itTarget->second);
                // Unknown source form: the name's shape tells.
                if (eTarget == vl::ds::ds_name_format_fdn && eSource != vl::ds::ds_name_format_canonical_ex) {
                    // Repeated for the FDN target alone, which is enough to show that the source
                    // form was recognised. The form with the line feed is left out of this check.
                    EXPECT_EQ(ad::TranslateNameUsingGC(vl::ds::ds_name_format_unknown, eTarget,
                                                       W(itSource->second), sOut),
                              0);
                    EXPECT_EQ(N(sOut), itTarget->second);
                }
            }
        }
    }
    // Source GUIDs in any letter case; a GUID of no object.
    VLStringWCHAR sOut;
    const std::string sGUID = xObjects[0].xForms[vl::ds::ds_name_format_guid];
    EXPECT_EQ(ad::TranslateNameUsingGC(4, 1, vl::LowerCasedWString(W(sGUID)), sOut), 0);
    EXPECT_EQ(N(sOut), UserDN(sUser));
    EXPECT_EQ(ad::TranslateNameUsingGC(4, 1, u"{01234567-89ab-cdef-0123-456789abcdef}", sOut), 15);
    // Text that is no complete GUID gives 45, while the well-formed GUID above that belongs to no
    // object gives 15.
    EXPECT_EQ(ad::TranslateNameUsingGC(4, 1, u"{0123}", sOut), 45);
    EXPECT_EQ(ad::TranslateNameUsingGC(2, 1, W(Dc().netbios_domain + "\\no-such-" + sUser), sOut), 15);
    EXPECT_EQ(ad::TranslateNameUsingGC(1, 9, W(UserDN(sUser)), sOut), 14);
    EXPECT_EQ(ad::TranslateNameUsingGC(10, 1, W(Dc().domain_dns), sOut), 14);
    // A filter-looking name is a value, not a filter.
    EXPECT_EQ(ad::TranslateNameUsingGC(6, 1, u"*)(sAMAccountName=*", sOut), 15);

    // Domain and server bindings reach the same answers.
    EXPECT_EQ(ad::TranslateName(W(Dc().netbios_domain), W(sUser + "@" + Dc().domain_dns),
                                ad::name_translate_bind_domain, 6, 1, sOut),
              0);
    EXPECT_EQ(N(sOut), UserDN(sUser));
    EXPECT_EQ(ad::TranslateName(W(Dc().dc_host), W(Dc().netbios_domain + "\\" + sUser),
                                ad::name_translate_bind_server, 2, 1, sOut),
              0);
    EXPECT_EQ(N(sOut), UserDN(sUser));
    // A domain that cannot be found gives 183, which keeps it apart from the 15 for an unknown
    // name in a known domain.
    EXPECT_EQ(ad::TranslateName(u"NOSUCHDOMAIN", W(sUser), ad::name_translate_bind_domain, 2, 1, sOut), 183);

    // Converters.
    const std::string sSID = xObjects[0].xForms[vl::ds::ds_name_format_sid];
    EXPECT_EQ(ad::ConvertSIDToFDN(W(sSID), sOut), 0);
    EXPECT_EQ(N(sOut), UserDN(sUser));
    std::string sBytes;
    // ConvertGUIDToFDN gets a bare pointer without a length, so the text is first turned into the
    // GUID's binary form, and sBytes has to outlive the call.
    ASSERT_EQ(vl::GUIDStringToBytes(W(sGUID), sBytes), 0);
    EXPECT_EQ(ad::ConvertGUIDToFDN(sBytes.data(), sOut), 0);
    EXPECT_EQ(N(sOut), UserDN(sUser));
    // With an empty account name the domain itself is translated, so the result is the base DN and
    // not an account.
    EXPECT_EQ(ad::ConvertDomainAndSAMNameFormat(W(Dc().netbios_domain), u"", 1, sOut), 0);
    EXPECT_EQ(N(sOut), Dc().base_dn);
    EXPECT_EQ(ad::ConvertDomainAndSAMNameFormat(W(Dc().netbios_domain), W(sGroup), 1, sOut), 0);
    EXPECT_EQ(N(sOut), UserDN(sGroup));
    // The reverse for a domain object: its NT4 form is expected to be the NetBIOS name alone, with
    // no backslash after it.
    EXPECT_EQ(ad::ConvertFDNNameFormat(W(Dc().base_dn), vl::ds::ds_name_format_nt4_account, sOut), 0);
    EXPECT_EQ(N(sOut), Dc().netbios_domain);
    EXPECT_EQ(ad::ConvertFDNNameFormat(W(Dc().base_dn), vl::ds::ds_name_format_canonical, sOut), 0);
    EXPECT_EQ(N(sOut), Dc().domain_dns);
    // No source format is passed here; the converter has to tell from the text that it is a
    // canonical name.
    EXPECT_EQ(ad::ConvertNameFormat(W(Dc().domain_dns + "/Computers/" + sComputer), 8, sOut), 0);
    EXPECT_EQ(N(sOut), "HOST/" + sHost + "." + Dc().domain_dns);

    // The resolver: any number of trailing "$", a lower-case host name.
    for (const std::string& s :
         {sComputer, sComputer + "$$$", Dc().netbios_domain + "\\" + sComputer + "$"}) {
        EXPECT_EQ(ad::GetDNSHostNameFromNT4ComputerName(W(s), sOut), 0) << s;
        EXPECT_EQ(N(sOut), sHost + "." + Dc().domain_dns);
    }
    EXPECT_EQ(ad::GetDNSHostNameFromNT4ComputerName(u"", sOut), 14);
}

TEST_F(DsDirectory, CatalogDownFallsBackToTheDomain) {
    const std::string sUser = Unique("qvnf");
    CreateUser(sUser, "Fallback " + sUser);
    // A catalog port nothing listens on: every catalog attempt fails.
    vl::adsi::Settings x = m_xSettings;
    x.nGCPort = 1;
    // Changes the settings for the whole process; TearDown resets them. AsAdmin is not affected,
    // because it uses the copy in m_xSettings.
    vl::adsi::SetSettings(x);
    VLStringWCHAR sOut;
    // The direct catalog call has no fallback and must fail. This also proves that the successes
    // below did not come from the catalog.
    EXPECT_NE(ad::TranslateNameUsingGC(1, 2, W(UserDN(sUser)), sOut), 0);
    EXPECT_EQ(ad::ConvertFDNNameFormat(W(UserDN(sUser)), 2, sOut), 0);
    EXPECT_EQ(N(sOut), Dc().netbios_domain + "\\" + sUser);
    EXPECT_EQ(ad::ConvertUPNNameFormat(W(sUser + "@" + Dc().domain_dns), 1, sOut), 0);
    EXPECT_EQ(N(sOut), UserDN(sUser));
    EXPECT_EQ(ad::ConvertDomainAndSAMNameFormat(W(Dc().netbios_domain + "\\" + sUser), 6, sOut), 0);
    EXPECT_EQ(N(sOut), sUser + "@" + Dc().domain_dns);
    EXPECT_EQ(ad::ConvertNameFormat(W(Dc().domain_dns + "/Users/" + sUser), 3, sOut), 0);
    EXPECT_EQ(N(sOut), "Fallback " + sUser);
    // A bare name, with no domain, "@" or "/" in it, cannot be converted here and gives 92.
    EXPECT_EQ(ad::ConvertNameFormat(W(sUser), 1, sOut), 92);
    // Without "\" the domain step has no domain.
    EXPECT_EQ(ad::ConvertDomainAndSAMNameFormat(W(sUser), 1, sOut), 14);
}

TEST_F(DsDirectory, ChangeUserPasswordNeedsTheOldOne) {
    const std::string sUser = Unique("qvnp");
    CreateUser(sUser);
    // A password policy of its own without a minimum age, so that a password
    // set a moment ago may change (the domain's policy stays as it is).
    {
        // Ages and durations are negative counts of 100-nanosecond steps: 36288000000000 /
        // 10000000 is 3628800 seconds, or 42 days, and 18000000000 gives 30 minutes. A lockout
        // threshold of 0 turns lockout off, so the wrong password tried below cannot lock the
        // account.
        vl::adsi::AttributeMap x;
        x["objectClass"] = {"msDS-PasswordSettings"};
        x["msDS-PasswordSettingsPrecedence"] = {"10"};
        x["msDS-PasswordReversibleEncryptionEnabled"] = {"FALSE"};
        x["msDS-PasswordHistoryLength"] = {"0"};
        x["msDS-PasswordComplexityEnabled"] = {"TRUE"};
        x["msDS-MinimumPasswordLength"] = {"7"};
        x["msDS-MinimumPasswordAge"] = {"0"};
        x["msDS-MaximumPasswordAge"] = {"-36288000000000"};
        x["msDS-LockoutThreshold"] = {"0"};
        x["msDS-LockoutObservationWindow"] = {"-18000000000"};
        x["msDS-LockoutDuration"] = {"-18000000000"};
        // The policy applies to this one user, so the user must exist first. TearDown then removes
        // the policy before the user.
        x["msDS-PSOAppliesTo"] = {UserDN(sUser)};
        Add("CN=" + sUser + ",CN=Password Settings Container,CN=System," + Dc().base_dn, x);
    }
    const std::string sNew = "Qv-Names-Chang3d!";
    VLDSContext xUser;
    ASSERT_EQ(xUser.Logon(W(sUser + "@" + Dc().domain_dns), W(kPassword), vl::ds::ds_logon_type_network), 0);
    ASSERT_EQ(xUser.Impersonate(), 0);
    // The wrong password is tried before the right one, while the old password is still in force.
    // A later logon with the new password confirms that the change really took place.
    EXPECT_NE(ad::ChangeUserPassword(xUser, Path(UserDN(sUser)), u"wrong-old-password", W(sNew)), 0);
    EXPECT_EQ(ad::ChangeUserPassword(xUser, Path(UserDN(sUser)), W(kPassword), W(sNew)), 0);
    VLDSContext xCheck;
    EXPECT_EQ(xCheck.Logon(W(sUser + "@" + Dc().domain_dns), W(sNew), vl::ds::ds_logon_type_network), 0);
    // The context is the right one and in effect, so the 14 is due to the empty path alone.
    EXPECT_EQ(ad::ChangeUserPassword(xUser, ad::VLADsPath(), W(kPassword), W(sNew)), 14);
    // The admin context is not the one in effect now.
    EXPECT_EQ(ad::ChangeUserPassword(m_xContext, Path(UserDN(sUser)), W(sNew), W(kPassword)), 237);
    VLDSContext xOther(0);
    // A context that never logged on is refused with the same 237 as one that is logged on but not
    // in effect.
    EXPECT_EQ(ad::ChangeUserPassword(xOther, Path(UserDN(sUser)), W(sNew), W(kPassword)), 237);
}

TEST_F(DsDirectory, ShimHoldsBothResolvers) {
    // The shim is one object for the whole process, so what this test installs or removes is also
    // seen by tests that run later.
    auto& xShim = os::VLDSToolsADShimSingleton::Instance();
    ASSERT_EQ(ad::InstallADShimCallback(), 0);
    EXPECT_NE(xShim.m_pfnResolver, nullptr);
    EXPECT_NE(xShim.m_pfnTypedResolver, nullptr);
    // Account look-ups of the OS layer still answer through the shim.
    VLStringWCHAR sSID;
    std::uint32_t nType = 0;
    EXPECT_EQ(xShim.Resolve(W(Dc().netbios_domain + "\\" + Dc().admin_name), sSID, nType), 0);
    EXPECT_EQ(sSID.rfind(u"S-1-5-21-", 0), 0u);
    VLStringWCHAR sHost;
    // Calls the stored function pointer directly, to show that the installed resolver turns the
    // controller's NetBIOS name into its DNS name.
    EXPECT_EQ(xShim.m_pfnResolver(W(Dc().Fact("DC_NETBIOS_NAME")), sHost), 0);
    EXPECT_EQ(N(sHost), Dc().dc_dns_name);
    ASSERT_EQ(ad::UninstallADShimCallback(), 0);
    EXPECT_EQ(xShim.m_pfnResolver, nullptr);
    // Installed again after the removal, so that the process is left with working resolvers.
    EXPECT_EQ(ad::InstallADShimCallback(), 0);
}

// --- Topology ----------------------------------------------------------------------

TEST_F(DsDirectory, TopologyOfTheSingleDomainForest) {
    std::vector<vl::ds::VLDSObjectInfo> xTrees;
    ASSERT_EQ(ad::GetFDNsOfTreesInForest(xTrees), 0);
    // The test forest has one domain, so there is one tree and its root is the base DN.
    ASSERT_EQ(xTrees.size(), 1u);
    EXPECT_EQ(N(xTrees[0].GetFDN()), Dc().base_dn);
    EXPECT_EQ(N(xTrees[0].GetSAMAccountName()), Dc().netbios_domain);
    EXPECT_EQ(xTrees[0].GetObjectClass(), u"domainDNS");
    EXPECT_EQ(xTrees[0].GetObjectSid().rfind(u"S-1-5-21-", 0), 0u);
    // A GUID in text form has 32 hex digits, 4 hyphens and 2 braces: 38 characters.
    EXPECT_EQ(xTrees[0].GetObjectGUID().size(), 38u);

    VLStringWCHAR s, s2;
    EXPECT_EQ(ad::GetForestRootDomainFDN(m_xContext, s), 0);
    EXPECT_EQ(N(s), Dc().base_dn);
    EXPECT_EQ(ad::GetForestRootDomainDNSName(m_xContext, s), 0);
    EXPECT_EQ(N(s), Dc().domain_dns);
    EXPECT_EQ(ad::GetSchemaMasterInfo(s, s2, m_xContext), 0);
    EXPECT_EQ(N(s), "CN=" + Dc().Fact("DC_NETBIOS_NAME") + ",OU=Domain Controllers," + Dc().base_dn);
    EXPECT_EQ(N(s2), Dc().dc_dns_name);
    EXPECT_EQ(ad::GetSchemaMasterDNSHostName(s, m_xContext), 0);
    EXPECT_EQ(N(s), Dc().dc_dns_name);

    // The level as the directory states it (Samba's forest: 4 or above).
    std::int32_t nLevel = 0;
    // An empty DN reads the root entry of the server. The expected level is taken from there
    // rather than fixed, so the test holds whatever level the domain was set up with.
    const vl::adsi::Entry xRoot = Read("", {"forestFunctionality"});
    EXPECT_EQ(ad::GetFunctionalLevelFromForest(u"", nLevel, m_xContext), 0);
    EXPECT_EQ(nLevel, std::atoi(Value(xRoot, "forestFunctionality").c_str()));
    EXPECT_GE(nLevel, 4);
    EXPECT_EQ(ad::GetFunctionalLevelFromForest(W(Dc().base_dn), nLevel, m_xContext), 0);
    EXPECT_EQ(nLevel, std::atoi(Value(xRoot, "forestFunctionality").c_str()));
    EXPECT_EQ(ad::GetFunctionalLevelFromForest(u"OU=x", nLevel, m_xContext), 14);
    // The failed call must also overwrite the level that the successful call before it left in
    // nLevel.
    EXPECT_EQ(nLevel, -1);
    VLDSContext xOther(0);
    // Without a logon this function gives 170, not the 237 that the look-up and password functions
    // return.
    EXPECT_EQ(ad::GetFunctionalLevelFromForest(u"", nLevel, xOther), 170);

    EXPECT_EQ(ad::GetParentInForestTree(W(Dc().base_dn), s, m_xContext), 0);
    // The root domain has no parent, which is reported as this marker text. Passing the marker
    // back in, here in other letter case, gives 41.
    EXPECT_EQ(s, u"[Root]");
    EXPECT_EQ(ad::GetParentInForestTree(u"[ROOT]", s, m_xContext), 41);
    EXPECT_EQ(ad::GetParentInForestTree(W("OU=x," + Dc().base_dn), s, m_xContext), 14);
    // A DN below the domain is not a domain name and gives 14; one that has the right form but is
    // not in the forest gives 15.
    EXPECT_EQ(ad::GetParentInForestTree(u"DC=nosuch,DC=invalid", s, m_xContext), 15);

    EXPECT_EQ(ad::GetNT4DomainNameFromDNSName(W(Dc().domain_dns), s), 0);
    EXPECT_EQ(N(s), Dc().netbios_domain);
    EXPECT_EQ(ad::GetNT4DomainNameFromDNSName(u"nosuch.invalid", s), 15);
    EXPECT_EQ(ad::GetNT4DomainNameFromDNSName(u"*", s), 15);  // a value, not a wildcard
    EXPECT_EQ(ad::GetNT4NameFromFDN(s, W(Dc().base_dn)), 0);
    EXPECT_EQ(N(s), Dc().netbios_domain);

    vl::platform::VLDomainJoin xJoin;
    // The computer's expected DN comes from the domain join data that SetUp loaded.
    ASSERT_EQ(vl::platform::GetDomainJoin(xJoin), 0);
    EXPECT_EQ(ad::GetLocalSystemFDN(s), 0);
    EXPECT_EQ(N(s), xJoin.sComputerDN);
    EXPECT_EQ(ad::GetLocalSystemDomainFDN(s), 0);
    EXPECT_EQ(N(s), Dc().base_dn);
    EXPECT_EQ(ad::GetLocalSystemDomainNT4Name(s), 0);
    EXPECT_EQ(N(s), Dc().netbios_domain);
}

// --- Membership expansion --------------------------------------------------------------

TEST_F(DsDirectory, NestedGroupsWithALoopExpandEachOnce) {
    // C holds UC and B, B holds UB and A, and A holds UA and B, so the walk from C comes back to
    // B. The sets compared below show that this ends, and that a starting group is left out unless
    // something inside it lists it.
    const std::string sUA = CreateUser(Unique("qvea"));
    const std::string sUB = CreateUser(Unique("qveb"));
    const std::string sUC = CreateUser(Unique("qvec"));
    const std::string sA = CreateGroup(Unique("qvgA"), "-2147483646", {sUA});
    const std::string sB = CreateGroup(Unique("qvgB"), "-2147483646", {sUB, sA});
    const std::string sC = CreateGroup(Unique("qvgC"), "-2147483646", {sUC, sB});
    // The loop can only be closed afterwards, because B did not exist yet when A was created.
    ASSERT_EQ(Modify(sA, vl::adsi::ModOp::Add, "member", {sB}), 0);  // the loop A <-> B

    vl::ds::VLStringSetW xOut;
    ASSERT_EQ(ad::GetMembersOfGroupSet(m_xContext, Path(sC), 0, xOut), 0);
    EXPECT_EQ(xOut, (vl::ds::VLStringSetW{W(sA), W(sB), W(sUA), W(sUB), W(sUC)}));
    // From A: B, A again (reached from B), and both users.
    ASSERT_EQ(ad::GetMembersOfGroupSet(m_xContext, Path(sA), 0, xOut), 0);
    EXPECT_EQ(xOut, (vl::ds::VLStringSetW{W(sA), W(sB), W(sUA), W(sUB)}));
    // 0x8: groups expanded but not kept; 0x2: not expanded; 0x4: no users.
    ASSERT_EQ(ad::GetMembersOfGroupSet(m_xContext, Path(sC), 0x8, xOut), 0);
    EXPECT_EQ(xOut, (vl::ds::VLStringSetW{W(sUA), W(sUB), W(sUC)}));
    ASSERT_EQ(ad::GetMembersOfGroupSet(m_xContext, Path(sC), 0x2, xOut), 0);
    // Without expansion just the direct members of C remain, its user and the group B.
    EXPECT_EQ(xOut, (vl::ds::VLStringSetW{W(sB), W(sUC)}));
    ASSERT_EQ(ad::GetMembersOfGroupSet(m_xContext, Path(sC), 0x4, xOut), 0);
    EXPECT_EQ(xOut, (vl::ds::VLStringSetW{W(sA), W(sB)}));

    // Records and SIDs: one entry per object.
    vl::ds::VLDSObjectInfoSet xRecords;
    vl::ds::VLStringSetW xLoop;
    // The kind and the container go together: 10 fills a set of records, 8 a set of SID texts and
    // 3 a set of DNs. xLoop is handed in empty for each of these calls.
    ASSERT_EQ(ad::GetMembersOfGroupSetEx(m_xContext, Path(sC), 0, 10, 0, &xRecords, xLoop), 0);
    EXPECT_EQ(xRecords.size(), 5u);
    vl::ds::VLStringSetW xSIDs;
    xLoop.clear();
    ASSERT_EQ(ad::GetMembersOfGroupSetEx(m_xContext, Path(sC), 0, 8, 0, &xSIDs, xLoop), 0);
    EXPECT_EQ(xSIDs.size(), 5u);
    for (const auto& s : xSIDs) EXPECT_EQ(s.rfind(u"S-1-5-21-", 0), 0u);

    // Refusals.
    xLoop.clear();
    // Both refusals give 14: the flag 0x10 with an otherwise valid kind, and in the loop below the
    // kinds 4, 5 and 9 without flags.
    EXPECT_EQ(ad::GetMembersOfGroupSetEx(m_xContext, Path(sC), 0x10, 3, 0, &xOut, xLoop), 14);
    for (std::int32_t k : {4, 5, 9}) {
        xLoop.clear();
        EXPECT_EQ(ad::GetMembersOfGroupSetEx(m_xContext, Path(sC), 0, k, 0, &xOut, xLoop), 14) << k;
    }
    xLoop.clear();
    EXPECT_EQ(ad::GetMembersOfGroupSetEx(m_xContext, Path(sC), 0, 3, 0, nullptr, xLoop), 11);
    // A user is not a group and gives 45. xOut still held the names from an earlier call, so the
    // check after this one shows that a failure clears it.
    EXPECT_EQ(ad::GetMembersOfGroupSet(m_xContext, Path(sUA), 0, xOut), 45);
    EXPECT_TRUE(xOut.empty());
    vl::VLStringListW xList;
    EXPECT_EQ(ad::GetMembersOfGroupList(nullptr, m_xContext, Path(sC), 0), 11);
    ASSERT_EQ(ad::GetMembersOfGroupList(&xList, m_xContext, Path(sC), 0x8), 0);
    EXPECT_EQ(xList.size(), 3u);

    // Groups of an object: memberOf only, or nested (each once despite the loop).
    ASSERT_EQ(ad::GetGroupsOfObjectSet(m_xContext, Path(sUA), xOut), 0);
    // UA is a direct member of A alone; B and C appear only in the nested call that follows.
    EXPECT_EQ(xOut, (vl::ds::VLStringSetW{W(sA)}));
    xLoop.clear();
    ASSERT_EQ(ad::GetGroupsOfObjectSetEx(m_xContext, Path(sUA), 0x100, 3, 0, &xOut, 0, xLoop), 0);
    EXPECT_EQ(xOut, (vl::ds::VLStringSetW{W(sA), W(sB), W(sC)}));
    xLoop.clear();
    ASSERT_EQ(ad::GetGroupsOfObjectSetEx(m_xContext, Path(sUA), 0, 3, 0, &xOut, 0, xLoop), 0);
    // Without 0x100 the user's primary group, Domain Users, is reported too, although memberOf
    // does not list it.
    EXPECT_EQ(xOut.count(W("CN=Domain Users,CN=Users," + Dc().base_dn)), 1u);
    EXPECT_EQ(xOut.count(W(sC)), 1u);
    xLoop.clear();
    EXPECT_EQ(ad::GetGroupsOfObjectSetEx(m_xContext, Path(sUA), 0xC0, 3, 0, &xOut, 0, xLoop), 0);
    // With 0xC0 none of the groups is left, and that is an empty success, not an error.
    EXPECT_TRUE(xOut.empty());
}

// Membership through primaryGroupID is not stored in the group's member attribute. The test makes
// this the user's only link to the group, then checks which calls and flags report it.
TEST_F(DsDirectory, PrimaryGroupOnlyMemberAppearsUnlessExcluded) {
    const std::string sUser = CreateUser(Unique("qvep"));
    // The user joins the group at creation because the directory accepts as primary group only one
    // that the user already belongs to.
    const std::string sGroup = CreateGroup(Unique("qvgP"), "-2147483646", {sUser});
    const vl::adsi::Entry g = Read(sGroup, {"primaryGroupToken"});
    const std::string sToken = Value(g, "primaryGroupToken");
    ASSERT_FALSE(sToken.empty());
    // The group can only be removed once it is no one's primary group.
    struct Restore {
        std::function<void()> fn;
        // Runs when the test returns, also after a failed ASSERT, and therefore before TearDown
        // deletes the group. It puts Domain Users (513) back as the primary group.
        ~Restore() { fn(); }
    } xRestore{[&] { Modify(sUser, vl::adsi::ModOp::Replace, "primaryGroupID", {"513"}); }};
    ASSERT_EQ(Modify(sUser, vl::adsi::ModOp::Replace, "primaryGroupID", {sToken}), 0);
    // The directory takes the user out of member itself; make sure it is out.
    Modify(sGroup, vl::adsi::ModOp::Delete, "member", {sUser});
    // The premise of what follows: if the user were still listed in member, the expansions below
    // would find it without looking at primary groups.
    ASSERT_FALSE(Read(sGroup, {"member"}).xAttributes.count("member"));

    vl::ds::VLStringSetW xOut;
    ASSERT_EQ(ad::GetMembersOfGroupSet(m_xContext, Path(sGroup), 0, xOut), 0);
    EXPECT_EQ(xOut, (vl::ds::VLStringSetW{W(sUser)}));
    // Either flag on its own is enough to leave out primary members.
    for (std::uint32_t nFlags : {0x1u, 0x100u}) {
        ASSERT_EQ(ad::GetMembersOfGroupSet(m_xContext, Path(sGroup), nFlags, xOut), 0);
        EXPECT_TRUE(xOut.empty()) << nFlags;
    }
    vl::ds::VLStringSetW xMembers, xPrimary;
    ASSERT_EQ(ad::GetGroupMembersAndPrimaryMembers(Path(sGroup), xMembers, m_xContext, xPrimary), 0);
    // The two sets stay apart: member values go to the first, which is empty here, and users
    // linked by primaryGroupID go to the second.
    EXPECT_TRUE(xMembers.empty());
    EXPECT_EQ(xPrimary, (vl::ds::VLStringSetW{W(sUser)}));
    ASSERT_EQ(ad::GetPrimaryGroupMembers(m_xContext, xOut, Path(sGroup)), 0);
    EXPECT_EQ(xOut, (vl::ds::VLStringSetW{W(sUser)}));
    // Its primary group is among the user's groups unless 0x100.
    vl::ds::VLStringSetW xLoop;
    ASSERT_EQ(ad::GetGroupsOfObjectSetEx(m_xContext, Path(sUser), 0x2, 3, 0, &xOut, 0, xLoop), 0);
    EXPECT_EQ(xOut.count(W(sGroup)), 1u);
    xLoop.clear();
    ASSERT_EQ(ad::GetGroupsOfObjectSetEx(m_xContext, Path(sUser), 0x102, 3, 0, &xOut, 0, xLoop), 0);
    EXPECT_EQ(xOut.count(W(sGroup)), 0u);
    // 0x1000: Domain Users (token 513) is skipped as the starting group.
    ASSERT_EQ(
        ad::GetMembersOfGroupSet(m_xContext, Path("CN=Domain Users,CN=Users," + Dc().base_dn), 0x1000, xOut),
        0);
    // The call succeeds with an empty set, although Domain Users does have members.
    EXPECT_TRUE(xOut.empty());
}

// The type of the group above decides whether a nested distribution group is opened, so the same
// sDist is expanded once from a security group and once as the starting point.
TEST_F(DsDirectory, DistributionGroupInSecurityGroupIsKeptNotExpanded) {
    const std::string sU1 = CreateUser(Unique("qvd1"));
    const std::string sU2 = CreateUser(Unique("qvd2"));
    const std::string sInner = CreateGroup(Unique("qvgI"), "2", {sU2});
    const std::string sDist = CreateGroup(Unique("qvgD"), "2", {sU1, sInner});
    const std::string sSec = CreateGroup(Unique("qvgS"), "-2147483646", {sDist});
    vl::ds::VLStringSetW xOut;
    ASSERT_EQ(ad::GetMembersOfGroupSet(m_xContext, Path(sSec), 0, xOut), 0);
    // The distribution group itself is in the result, but not U1, U2 or the inner group behind it.
    EXPECT_EQ(xOut, (vl::ds::VLStringSetW{W(sDist)}));
    // 0x40 drops it altogether.
    ASSERT_EQ(ad::GetMembersOfGroupSet(m_xContext, Path(sSec), 0x40, xOut), 0);
    EXPECT_TRUE(xOut.empty());
    // From a distribution group every nested distribution group is expanded.
    ASSERT_EQ(ad::GetMembersOfGroupSet(m_xContext, Path(sDist), 0, xOut), 0);
    EXPECT_EQ(xOut, (vl::ds::VLStringSetW{W(sInner), W(sU1), W(sU2)}));
}

// A DACL with one more ACE in front, denying the SID the access mask: on the
// whole object, or, with an attribute's schemaIDGUID (16 bytes), on that
// attribute only.
std::string WithDeniedAce(const std::string& sSD, const std::string& sSID, std::uint32_t nMask,
                          const std::string& sObjectType) {
    // The readers always look at sSD, the unchanged input, so offsets stay right while sOut is
    // being edited. The casts to unsigned char keep a byte such as 0x90 from turning negative
    // where char is signed.
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(sSD[at]) |
                                          static_cast<unsigned char>(sSD[at + 1]) << 8);
    };
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16);
    };
    // Fields are little-endian, low byte first, so 0x0124 is stored as 0x24 0x01.
    auto put16 = [](std::string& s, std::size_t at, std::uint32_t v) {
        s[at] = static_cast<char>(v & 0xFF);
        s[at + 1] = static_cast<char>(v >> 8 & 0xFF);
    };
    auto put32 = [&](std::string& s, std::size_t at, std::uint32_t v) {
        put16(s, at, v & 0xFFFF);
        put16(s, at + 2, v >> 16);
    };
    // A self-relative descriptor keeps the offsets of its owner, group, SACL and DACL at bytes 4,
    // 8, 12 and 16, counted from its start.
    const std::uint32_t nDacl = u32(16);
    // The first eight bytes of an ACE are its type, flags, two bytes of size and four of access
    // mask. The flags stay 0, so the entry is not passed on to child objects.
    std::string sAce(8, '\0');
    sAce[0] = sObjectType.empty() ? 1 : 6;  // ACCESS_DENIED(_OBJECT)
    put32(sAce, 4, nMask);
    // For the object form a four-byte flag field and the attribute's GUID come between mask and
    // SID. The length 4 is given explicitly because the literal contains zero bytes.
    if (!sObjectType.empty()) sAce += std::string("\x01\0\0\0", 4) + sObjectType;  // object type present
    sAce += sSID;
    // Only now is the length known. With a 28-byte SID it is 8 + 28 = 36, or 8 + 4 + 16 + 28 = 56
    // with an attribute GUID.
    put16(sAce, 2, static_cast<std::uint32_t>(sAce.size()));
    std::string sOut = sSD;
    const std::uint32_t nAclSize = u16(nDacl + 2);
    // The ACL header takes eight bytes, so this is the place of the first ACE. Entries are
    // evaluated in order, and the denial has to come before any entry that grants the same access.
    sOut.insert(nDacl + 8, sAce);
    put16(sOut, nDacl + 2, nAclSize + static_cast<std::uint32_t>(sAce.size()));
    // Size and entry count in the ACL header must both match the added ACE, or the list would be
    // malformed.
    put16(sOut, nDacl + 4, u16(nDacl + 4) + 1u);
    for (std::size_t at : {4u, 8u, 12u}) {
        // Parts stored behind the DACL have moved by the length of the new ACE: with the DACL at
        // 20 and 36 bytes inserted, an owner at 120 is now at 156. Parts in front of it, and
        // absent ones with offset 0, keep their value.
        if (u32(at) > nDacl) put32(sOut, at, u32(at) + static_cast<std::uint32_t>(sAce.size()));
    }
    return sOut;
}

// Members deleted while a group is expanded (an administrator cleaning up, a
// burst of deletions) and others joining meanwhile, as in a busy built-in
// Administrators group: the member values read first name objects that are
// gone by the time each is read. They are no members any more, so every
// expansion is complete (0, not 308), holds the members that stayed and may
// hold the ones that joined; a nested group deleted half-read brings none of
// its members.
TEST_F(DsDirectory, MembersDeletedDuringTheExpansionAreNoMembers) {
    const std::string sStay1 = CreateUser(Unique("qvds"));
    const std::string sStay2 = CreateUser(Unique("qvds"));
    std::vector<std::string> xDoomed, xMembers{sStay1, sStay2};
    // The upper bound: whatever an expansion returns at any moment must be in this set. It
    // includes the users inside the nested groups, which may show up as long as their group
    // exists.
    vl::ds::VLStringSetW xEver{W(sStay1), W(sStay2)};
    for (int i = 0; i < 6; ++i) {
        const std::string sInner = CreateUser(Unique("qvdi"));
        const std::string sNested = CreateGroup(Unique("qvdN"), "-2147483646", {sInner});
        xDoomed.push_back(sNested);
        xMembers.push_back(sNested);
        xEver.insert(W(sInner));
        xEver.insert(W(sNested));
    }
    for (int i = 0; i < 30; ++i) {
        const std::string sUser = CreateUser(Unique("qvdd"));
        xDoomed.push_back(sUser);
        xMembers.push_back(sUser);
        xEver.insert(W(sUser));
    }
    const std::string sGroup = CreateGroup(Unique("qvdG"), "-2147483646", xMembers);
    std::vector<std::string> xJoining;
    // The exact membership once the other thread has finished: the two that stay and the twelve
    // that join.
    vl::ds::VLStringSetW xStay{W(sStay1), W(sStay2)};
    for (int i = 0; i < 12; ++i) {
        xJoining.push_back(CreateUser(Unique("qvdj")));
        xEver.insert(W(xJoining.back()));
        xStay.insert(W(xJoining.back()));
    }
    // Stops before the thread starts if any object could not be created, since the counts below
    // would then mean nothing.
    ASSERT_FALSE(HasFailure());

    std::atomic<bool> bStarted{false}, bDone{false};
    std::atomic<int> nDeleted{0}, nJoined{0};
    // Starts deleting only when the first expansion is about to begin. It works through AsAdmin,
    // with its own credential, and so does not depend on the identity impersonated on the main
    // thread.
    std::thread xDeleter([&] {
        while (!bStarted) std::this_thread::yield();
        for (std::size_t i = 0; i < xDoomed.size(); ++i) {
            if (AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(xDoomed[i]); }) == 0) ++nDeleted;
            // Every third deletion is followed by one join. There are 6 + 30 = 36 objects to
            // delete, so i = 0, 3, ..., 33 gives i / 3 = 0 to 11, exactly the twelve users in
            // xJoining.
            if (i % 3 == 0 && i / 3 < xJoining.size() &&
                AsAdmin([&](vl::adsi::Connection& c) {
                    return c.Modify(sGroup, {{vl::adsi::ModOp::Add, "member", {xJoining[i / 3]}}});
                }) == 0)
                ++nJoined;
        }
        // Set after the last deletion and join, so whoever sees it true also sees the final
        // membership.
        bDone = true;
    });
    int nExpansions = 0;
    bool bOverlapped = false;
    for (bool bLast = false; !bLast;) {
        // Read before the expansion, not after it: the last round is then one that began when all
        // changes were finished, and its result can be compared exactly.
        bLast = bDone;
        vl::ds::VLStringSetW xOut;
        const int nBefore = nDeleted;
        bStarted = true;
        const vl::VLResult r = ad::GetMembersOfGroupSet(m_xContext, Path(sGroup), 0, xOut);
        // Counts a round as overlapping when the number of deletions changed between its start and
        // its end.
        bOverlapped = bOverlapped || nDeleted != nBefore;
        ++nExpansions;
        // Reported without leaving the test function, because returning while xDeleter is still
        // joinable would terminate the program.
        EXPECT_EQ(r, 0) << "expansion " << nExpansions << ": " << nDeleted << " of " << xDoomed.size()
                        << " members deleted when it ended";
        EXPECT_EQ(xOut.count(W(sStay1)) + xOut.count(W(sStay2)), 2u) << "expansion " << nExpansions;
        for (const auto& s : xOut) EXPECT_EQ(xEver.count(s), 1u) << N(s);
        if (bLast) {
            EXPECT_EQ(xOut, xStay);
        }
        if (HasFailure()) break;
    }
    xDeleter.join();
    // A deletion or join that failed on the other thread shows up only here, as a count that is
    // too low.
    EXPECT_EQ(nDeleted, static_cast<int>(xDoomed.size()));
    EXPECT_EQ(nJoined, static_cast<int>(xJoining.size()));
    // Deletions ran during an expansion, or the test showed nothing.
    EXPECT_TRUE(bOverlapped);
}

// Members renamed while a group is expanded: a member read under its old
// name is not found, but it is still a member (listed under its new name), so
// an expansion that says it is complete (0) holds every member under one of
// its names; one that caught a rename may say it is partial (308).
TEST_F(DsDirectory, MembersRenamedDuringTheExpansionAreNeverLeftOut) {
    std::vector<std::string> xUsers, xRenamed;
    for (int i = 0; i < 30; ++i) xUsers.push_back(CreateUser(Unique("qvdr")));
    const std::string sGroup = CreateGroup(Unique("qvdR"), "-2147483646", xUsers);
    ASSERT_FALSE(HasFailure());
    std::map<VLStringWCHAR, std::size_t> xIndex;  // either name -> the user
    for (std::size_t i = 0; i < xUsers.size(); ++i) {
        const std::string sRDN = "CN=" + Unique("qvdn");
        xRenamed.push_back(sRDN + ",CN=Users," + Dc().base_dn);
        // Both the old and the new DN lead to the same index, so a member is recognised under
        // whichever name the expansion happened to read.
        xIndex[W(xUsers[i])] = xIndex[W(xRenamed[i])] = i;
    }

    std::atomic<bool> bStarted{false}, bDone{false};
    std::atomic<int> nRenamed{0};
    std::thread xRenamer([&] {
        while (!bStarted) std::this_thread::yield();
        for (std::size_t i = 0; i < xUsers.size(); ++i) {
            // Takes the part in front of the first comma, the new "CN=..." name, out of the full
            // DN that was prepared above.
            const std::string sRDN = xRenamed[i].substr(0, xRenamed[i].find(','));
            // An empty answer from RenameObject is counted as a successful rename.
            if (qvtest::RenameObject(Dc(), xUsers[i], sRDN).empty()) ++nRenamed;
        }
        bDone = true;
    });
    int nExpansions = 0, nComplete = 0;
    for (bool bLast = false; !bLast;) {
        // As in the deletion test, taken before the expansion, so the final round starts after the
        // last rename.
        bLast = bDone;
        vl::ds::VLStringSetW xOut;
        bStarted = true;
        const vl::VLResult r = ad::GetMembersOfGroupSet(m_xContext, Path(sGroup), 0, xOut);
        ++nExpansions;
        ASSERT_TRUE(r == 0 || r == vl::ds::VLR_DS_PARTIAL_RESULT) << r;
        // A partial result makes no promise about its content and is not examined. If the final
        // round were partial too, the loop would still end, and the check on nComplete would fail.
        if (r != 0) continue;
        ++nComplete;
        // Holds indexes instead of names, so a user that was returned under both names counts once
        // and cannot hide one that is missing.
        std::set<std::size_t> xFound;
        for (const auto& s : xOut) {
            const auto it = xIndex.find(s);
            EXPECT_NE(it, xIndex.end()) << N(s);
            if (it != xIndex.end()) xFound.insert(it->second);
        }
        EXPECT_EQ(xFound.size(), xUsers.size())
            << "expansion " << nExpansions << " said it was complete with " << nRenamed << " members renamed";
        if (HasFailure()) break;
    }
    xRenamer.join();
    // m_xCreated knows these users by their old names only, so TearDown would not find them; they
    // are removed here under the new ones.
    for (const auto& sDN : xRenamed) AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(sDN); });
    EXPECT_EQ(nRenamed, static_cast<int>(xUsers.size()));
    EXPECT_GE(nComplete, 1);  // the last, after every rename
}

TEST_F(DsDirectory, UnreadableMemberMakesTheExpansionPartial) {
    const std::string sReader = Unique("qvpr");
    CreateUser(sReader);
    const std::string sVisible = CreateUser(Unique("qvpv"));
    const std::string sHidden = CreateUser(Unique("qvph"));
    const std::string sGroup = CreateGroup(Unique("qvgH"), "-2147483646", {sVisible, sHidden});
    // The SID in its stored binary form, as it has to appear inside the ACE.
    const std::string sReaderSID = Value(Read(UserDN(sReader), {"objectSid"}), "objectSid");
    DenyTo(sHidden, sReaderSID, 0x10000000);  // GENERIC_ALL
    VLDSContext xReader;
    LogonAs(xReader, sReader);
    vl::ds::VLStringSetW xOut;
    // Not a success: what was readable is there, and the caller knows it is not all.
    EXPECT_EQ(ad::GetMembersOfGroupSet(xReader, Path(sGroup), 0, xOut), vl::ds::VLR_DS_PARTIAL_RESULT);
    // The readable member is still delivered with the partial result, and the hidden one is absent
    // without a placeholder.
    EXPECT_EQ(xOut, (vl::ds::VLStringSetW{W(sVisible)}));
    // The member the identity cannot see at all is, to it, not found.
    EXPECT_EQ(ad::GetMembersOfGroupSet(xReader, Path(sGroup), vl::ds::ds_group_expand_fail_on_error, xOut),
              vl::VLR_DS_OBJECT_NOT_FOUND);
    EXPECT_TRUE(xOut.empty());
    // The administrator reads both.
    ASSERT_EQ(m_xContext.Impersonate(), 0);
    EXPECT_EQ(ad::GetMembersOfGroupSet(m_xContext, Path(sGroup), 0, xOut), 0);
    EXPECT_EQ(xOut.size(), 2u);
}

// Expansion judges its members by the same records and kind tests as
// IsGroupOfType: a distribution, a security and a universal group, and a
// group whose groupType the identity may not read, which is no group of any
// kind to IsGroupOfType and an unreadable member to expansion.
TEST_F(DsDirectory, ExpansionJudgesGroupsLikeIsGroupOfType) {
    const std::string sReader = Unique("qvkr");
    CreateUser(sReader);
    const std::string u1 = CreateUser(Unique("qvk1")), u2 = CreateUser(Unique("qvk2"));
    const std::string u3 = CreateUser(Unique("qvk3")), u4 = CreateUser(Unique("qvk4"));
    const std::string sDist = CreateGroup(Unique("qvkD"), "2", {u1});
    const std::string sSec = CreateGroup(Unique("qvkS"), "-2147483646", {u2});
    // The sign bit marks a security group and the low bits its scope: -2147483640 is -2147483648 +
    // 8 for universal, -2147483646 is -2147483648 + 2 for global.
    const std::string sUniv = CreateGroup(Unique("qvkU"), "-2147483640", {u3});
    const std::string sHidden = CreateGroup(Unique("qvkH"), "-2147483646", {u4});
    const std::string sTop = CreateGroup(Unique("qvkT"), "-2147483646", {sDist, sSec, sUniv, sHidden});
    // groupType's schemaIDGUID {9a9a021e-4a5b-11d1-a9c3-0000f80367c1}, as stored.
    const std::string kGroupTypeGUID("\x1e\x02\x9a\x9a\x5b\x4a\xd1\x11\xa9\xc3\x00\x00\xf8\x03\x67\xc1", 16);
    // Denies reading one attribute, not the object. The reader can still fetch sHidden and see
    // that it is a group, but not of which type.
    DenyTo(sHidden, Value(Read(UserDN(sReader), {"objectSid"}), "objectSid"), 0x10,
           kGroupTypeGUID);  // read property
    VLDSContext xReader;
    LogonAs(xReader, sReader);

    struct Kinds {
        // Points at the strings above, which live until the end of the test.
        const std::string* dn;
        bool security, distribution, universal, any;
    } kinds[] = {
        {&sDist, false, true, false, true},
        {&sSec, true, false, false, true},
        {&sUniv, true, false, true, true},
        {&sHidden, false, false, false, false},
    };
    for (const auto& k : kinds) {
        vl::ds::VLDSObjectInfo x;
        // Succeeds for sHidden as well. What an unreadable groupType changes is the four kind
        // tests below, which must then all be false.
        ASSERT_EQ(vl::ds::GetObjectInfo(xReader, Path(*k.dn), x, 0x700772), 0) << *k.dn;
        EXPECT_EQ(x.GetObjectType(), vl::ds::ds_object_class_group) << *k.dn;
        EXPECT_EQ(ad::IsGroupOfType(x, vl::ds::ds_group_kind_security), k.security) << *k.dn;
        EXPECT_EQ(ad::IsGroupOfType(x, vl::ds::ds_group_kind_distribution), k.distribution) << *k.dn;
        EXPECT_EQ(ad::IsGroupOfType(x, vl::ds::ds_group_kind_universal), k.universal) << *k.dn;
        EXPECT_EQ(ad::IsGroupOfType(x, vl::ds::ds_group_kind_any_scope), k.any) << *k.dn;
    }

    // The distribution group is kept but not expanded (a security group
    // above it), the others are expanded; the hidden one makes the result
    // partial, or ends the call with the fail-on-error flag.
    struct Case {
        std::uint32_t flags;
        // In none of the cases may u1 or u4 appear: u1 sits in the distribution group that is not
        // opened, u4 in the group that cannot be judged. With skip_security u2 and u3 go too,
        // since a skipped group is not expanded.
        vl::VLResult result;
        std::vector<std::string> members;
    } cases[] = {
        {0, vl::ds::VLR_DS_PARTIAL_RESULT, {sDist, sSec, u2, sUniv, u3}},
        {vl::ds::ds_group_expand_skip_distribution, vl::ds::VLR_DS_PARTIAL_RESULT, {sSec, u2, sUniv, u3}},
        {vl::ds::ds_group_expand_skip_security, vl::ds::VLR_DS_PARTIAL_RESULT, {sDist}},
        {vl::ds::ds_group_expand_fail_on_error, vl::VLR_ACCESS_DENIED, {}},
    };
    for (const auto& c : cases) {
        vl::ds::VLStringSetW xOut, xExpected;
        for (const auto& sDN : c.members) xExpected.insert(W(sDN));
        EXPECT_EQ(ad::GetMembersOfGroupSet(xReader, Path(sTop), c.flags, xOut), c.result) << c.flags;
        EXPECT_EQ(xOut, xExpected) << c.flags;
    }
    // Starting from the hidden group itself: it cannot be judged.
    vl::ds::VLStringSetW xOut;
    EXPECT_EQ(ad::GetMembersOfGroupSet(xReader, Path(sHidden), 0, xOut), vl::VLR_ACCESS_DENIED);
    // The administrator reads every groupType: the whole membership.
    ASSERT_EQ(m_xContext.Impersonate(), 0);
    EXPECT_EQ(ad::GetMembersOfGroupSet(m_xContext, Path(sTop), 0, xOut), 0);
    // Seven names now: sHidden and u4 have joined because their type can be read. u1 is still
    // missing, as sDist remains unexpanded below a security group.
    EXPECT_EQ(xOut, (vl::ds::VLStringSetW{W(sDist), W(sSec), W(u2), W(sUniv), W(u3), W(sHidden), W(u4)}));
}

// --- Schema ------------------------------------------------------------------------------

TEST_F(DsDirectory, SchemaClassUserResolvedWithItsAncestors) {
    // Forces the first load to read from the directory, even if an earlier test in this process
    // left the class in the cache.
    vl::ds::schema::ClearSchemaClassCache();
    vl::ds::schema::VLDSSchemaClass xUser;
    ASSERT_EQ(xUser.LoadFromDS(m_xContext, u"user", true), 0);
    EXPECT_TRUE(xUser.m_bLoaded);
    EXPECT_TRUE(xUser.m_bResolved);
    // The class was asked for as "user"; the stored name is the one the schema definition carries,
    // with a capital letter.
    EXPECT_EQ(xUser.m_sName, u"User");
    EXPECT_EQ(xUser.m_eCategory, vl::ds::schema::ds_class_category_structural);
    const auto xMust = xUser.GetMustContain();
    const auto xMay = xUser.GetMayContain();
    for (const char16_t* p : {u"objectClass", u"objectSid", u"sAMAccountName", u"cn", u"instanceType"}) {
        EXPECT_EQ(xMust.count(p), 1u) << vl::WStringToUTF8(p);
    }
    for (const char16_t* p : {u"userPrincipalName", u"sn", u"telephoneNumber", u"description", u"memberOf"}) {
        EXPECT_EQ(xMay.count(p), 1u) << vl::WStringToUTF8(p);
    }
    // After resolution an attribute is either mandatory or optional, never in both sets, even if
    // classes in the ancestry disagree about it.
    for (const auto& s : xMust) EXPECT_EQ(xMay.count(s), 0u) << vl::WStringToUTF8(s);
    EXPECT_EQ(xUser.m_xSuperClasses.count(u"organizationalPerson"), 1u);
    EXPECT_EQ(xUser.m_xInheritedFrom.count(u"securityPrincipal"), 1u);
    // The raw sets are working data of the load and are expected to be empty once the names are
    // resolved.
    EXPECT_TRUE(xUser.m_xRawMustContain.empty());
    EXPECT_TRUE(xUser.GetAttributeNames().empty());
    // The cached answer is the same.
    vl::ds::schema::VLDSSchemaClass xAgain;
    ASSERT_EQ(xAgain.LoadFromDS(m_xContext, u"user", true), 0);
    EXPECT_EQ(xAgain.GetMayContain(), xMay);

    // Without resolution: the class's own system sets only.
    vl::ds::schema::VLDSSchemaClass xPlain;
    ASSERT_EQ(xPlain.LoadFromDS(m_xContext, u"user", false), 0);
    EXPECT_FALSE(xPlain.m_bResolved);
    // objectClass is mandatory through an ancestor, so it is in the resolved set above but not in
    // the class's own.
    EXPECT_EQ(xPlain.GetMustContain().count(u"objectClass"), 0u);
    EXPECT_EQ(xPlain.m_sSuperClass, u"organizationalPerson");
    EXPECT_EQ(xPlain.m_sSchemaIDGUID.size(), 38u);

    // Names that match nothing, or the wrong kind of definition.
    EXPECT_EQ(xPlain.LoadFromDS(m_xContext, u"noSuchClassQv", false), 20);
    EXPECT_FALSE(xPlain.m_bLoaded);
    // An existing schema definition of the wrong kind, an attribute instead of a class, gives 20
    // just like a name that does not exist.
    EXPECT_EQ(xPlain.LoadFromDS(m_xContext, u"sAMAccountName", false), 20);
    EXPECT_EQ(xPlain.LoadFromDS(m_xContext, u"", false), 14);
    EXPECT_EQ(xPlain.LoadFromDS(m_xContext, u"*)(cn=*", false), 20);
    VLDSContext xOther(0);
    EXPECT_EQ(xPlain.LoadFromDS(xOther, u"user", false), 237);
}

TEST_F(DsDirectory, SchemaAttributeByDisplayNameAndByCn) {
    vl::ds::schema::VLDSSchemaAttribute x;
    ASSERT_EQ(x.LoadFromDS(m_xContext, u"sAMAccountName"), 0);  // not its cn: found by search
    EXPECT_TRUE(x.m_bLoaded);
    // The name stored is the cn, which differs from the display name that was searched for;
    // GetLDAPDisplayName returns the latter.
    EXPECT_EQ(x.m_sName, u"SAM-Account-Name");
    EXPECT_EQ(x.GetLDAPDisplayName(), u"sAMAccountName");
    EXPECT_TRUE(x.m_bSingleValued);
    EXPECT_EQ(x.m_eValueType, 3);
    EXPECT_EQ(x.m_sAttributeID, u"1.2.840.113556.1.4.221");
    EXPECT_EQ(x.m_sSchemaIDGUID.size(), 38u);
    EXPECT_EQ(x.m_nOMSyntax, 64);
    vl::ds::schema::VLDSSchemaAttribute y;
    ASSERT_EQ(y.LoadFromDS(m_xContext, u"Member"), 0);  // its cn
    EXPECT_FALSE(y.m_bSingleValued);
    EXPECT_EQ(y.m_eValueType, 10);
    // Linked attributes are numbered in pairs, the forward link even and its back link one higher,
    // so member has 2.
    EXPECT_EQ(y.m_nLinkID, 2u);
    EXPECT_FALSE(y.m_sOMObjectClass.empty());
    EXPECT_EQ(y.LoadFromDS(m_xContext, u"noSuchAttributeQv"), 19);
    // The mirror image of the class test: a class name given to the attribute loader is not found,
    // here with 19 instead of 20, and the earlier success does not leave m_bLoaded set.
    EXPECT_EQ(y.LoadFromDS(m_xContext, u"user"), 19);
    EXPECT_FALSE(y.m_bLoaded);
}

}  // namespace
