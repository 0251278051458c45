/*
 * Checks the local half of the identity map: a table gives SIDs with the result and number
 * expected from both the uid and the gid look-up. The process's own user SID, the id-to-SID
 * direction and the account names of the Unix ranges follow. One row expects a domain SID to stay
 * unmapped, so the first test has to run without a directory.
 */
#include "common/fs/vl_os_idmap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/fs/vl_os_sid.h"
#include "common/fs/vl_os_token.h"

namespace vl::os_windows {
namespace {

// The local part of the map: the Unix SID ranges, the built-in identities and
// what stays unmapped. Directory accounts are covered against the test DC.
TEST(IdentityMap, MapsLocalIdsBothWays) {
    const VLResult kNoneMapped = TranslateOSStatus(OSStatusWin32, ERROR_NONE_MAPPED);
    struct Case {
        const char16_t* pszSID;
        VLResult nUid;
        std::uint32_t nExpectedUid;
        VLResult nGid;
        std::uint32_t nExpectedGid;
    };
    const Case xCases[] = {
        {u"S-1-22-1-12345", VLR_SUCCESS, 12345, kNoneMapped, 0},
        {u"S-1-22-2-54321", kNoneMapped, 0, VLR_SUCCESS, 54321},
        {u"S-1-5-32-544", kNoneMapped, 0, VLR_SUCCESS, 0},
        {u"S-1-1-0", kNoneMapped, 0, kNoneMapped, 0},
        {u"S-1-3-0", kNoneMapped, 0, kNoneMapped, 0},
        {u"S-1-22-3-1", kNoneMapped, 0, kNoneMapped, 0},
        {u"S-1-5-21-1-2-3-1000", kNoneMapped, 0, kNoneMapped, 0},  // no directory installed
    };
    for (const auto& t : xCases) {
        // Both start at 7, a number no row expects, so a row that expects 0 passes only if the
        // call wrote it. The S-1-1-0 row thus shows that a failing look-up still clears its
        // output.
        std::uint32_t nUid = 7, nGid = 7;
        EXPECT_EQ(GetUidFromSID(t.pszSID, nUid), t.nUid) << WStringToUTF8(t.pszSID);
        EXPECT_EQ(nUid, t.nExpectedUid) << WStringToUTF8(t.pszSID);
        EXPECT_EQ(GetGidFromSID(t.pszSID, nGid), t.nGid) << WStringToUTF8(t.pszSID);
        EXPECT_EQ(nGid, t.nExpectedGid) << WStringToUTF8(t.pszSID);
    }

    // The process's own identity is the effective uid.
    VLTokenHandle h;
    std::uint32_t dwError = 0;
    ASSERT_TRUE(OpenProcessToken(h, dwError));
    std::uint32_t nUid = 7;
    ASSERT_EQ(GetUidFromSID(h->sUserSID, nUid), VLR_SUCCESS);
    EXPECT_EQ(nUid, static_cast<std::uint32_t>(::geteuid()));

    VLStringWCHAR sSID;
    ASSERT_EQ(GetSIDFromUid(12345, sSID), VLR_SUCCESS);
    EXPECT_EQ(sSID, u"S-1-22-1-12345");
    // Gid 0 becomes S-1-22-2-0 although the table above also maps S-1-5-32-544 to gid 0, so a
    // group SID need not survive the round trip.
    ASSERT_EQ(GetSIDFromGid(0, sSID), VLR_SUCCESS);
    EXPECT_EQ(sSID, u"S-1-22-2-0");
}

TEST(IdentityMap, AccountLookUpsNameTheUnixRanges) {
    struct Case {
        const char16_t* pszSID;
        const char16_t* pszAccount;
        std::uint32_t nType;
    };
    const Case xCases[] = {
        {u"S-1-22-1-12345", u"Unix User\\12345", SidTypeUser},
        {u"S-1-22-1-0", u"Unix User\\root", SidTypeUser},
        {u"S-1-22-2-0", u"Unix Group\\root", SidTypeGroup},
    };
    // Each row runs SID to name, name back to SID, then name to type, so both directions must
    // agree on one spelling.
    for (const auto& t : xCases) {
        VLStringWCHAR sAccount, sSID;
        ASSERT_EQ(GetAccountFromSID(u"", t.pszSID, sAccount), VLR_SUCCESS);
        EXPECT_EQ(sAccount, t.pszAccount);
        ASSERT_EQ(GetSIDFromAccount(u"", t.pszAccount, sSID), VLR_SUCCESS);
        EXPECT_EQ(sSID, t.pszSID);
        std::uint32_t nType = 0;
        ASSERT_EQ(GetAccountType(u"", t.pszAccount, nType), VLR_SUCCESS);
        EXPECT_EQ(nType, t.nType);
    }
    VLStringWCHAR sSID;
    EXPECT_NE(GetSIDFromAccount(u"", u"Unix User\\no-such-user-qv", sSID), VLR_SUCCESS);
    // The text 0x10 must not be taken for uid 16. Only failure is checked, not the code.
    EXPECT_NE(GetSIDFromAccount(u"", u"Unix User\\0x10", sSID), VLR_SUCCESS);
}

}  // namespace
}  // namespace vl::os_windows
