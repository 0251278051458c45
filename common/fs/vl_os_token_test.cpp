/*
 * Checks the token readers against tokens built in memory, so no directory or logon is needed.
 * MakeToken supplies the same user, primary group and privileges each time; the groups vary from
 * test to test and carry most of what is being checked. Handles are passed in directly, except
 * where the choice between thread and process token is itself the subject: there the test installs
 * a token on its own thread and takes it off again.
 */
#include "common/fs/vl_os_token.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

namespace os = vl::os_windows;

// The token is filled in while still mutable and handed out as a pointer to const. Impersonation
// level and elevation type keep their defaults, which the elevation check at the end relies on.
os::VLTokenHandle MakeToken(std::vector<os::VLTokenGroup> xGroups) {
    auto p = std::make_shared<os::VLAccessToken>();
    p->sUserSID = u"S-1-5-21-1-2-3-1104";
    p->sUserAccount = u"QVTEST\\alice";
    p->sPrimaryGroupSID = u"S-1-5-21-1-2-3-513";
    p->xGroups = std::move(xGroups);
    // A fresh origin per token lets a test tell this token from the process token by origin alone.
    p->xOrigin = os::AllocateLogonId();
    // One privilege enabled and one held with attributes 0, so listing a privilege and having it
    // enabled can be checked apart.
    p->xPrivileges = {{17, os::SE_PRIVILEGE_ENABLED}, {9, 0}};
    return p;
}

// The three bits give 4 | 2 | 1 = 7, an enabled group. A group with the mandatory bit alone is
// present but not enabled.
constexpr std::uint32_t kOn = os::SE_GROUP_ENABLED | os::SE_GROUP_ENABLED_BY_DEFAULT | os::SE_GROUP_MANDATORY;

// Precedence comes from the reader, not from the token's group order: S-1-5-4 stands first in the
// first case, yet S-1-5-2 decides. A token with none of the logon groups gives 0.
TEST(Token, LogonTypeFollowsTheFirstWellKnownGroupInItsOrder) {
    struct Case {
        std::vector<const char16_t*> xSIDs;
        std::uint32_t nType;
    } cases[] = {
        {{u"S-1-5-4", u"S-1-5-2"}, os::ds_logon_type_network},  // network wins over interactive
        {{u"S-1-5-6"}, os::ds_logon_type_service},
        {{u"S-1-5-3", u"S-1-5-4"}, os::ds_logon_type_batch},
        {{u"S-1-5-7"}, os::ds_logon_type_anonymous},
        {{u"S-1-5-11"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<os::VLTokenGroup> xGroups;
        for (const auto* p : c.xSIDs) xGroups.push_back({p, 0, u""});  // attributes are not looked at
        // 99 is no logon type, so a reader that left the output untouched would fail, even in the
        // case that expects 0.
        std::uint32_t nType = 99;
        EXPECT_EQ(os::GetTokenLogonType(MakeToken(xGroups), nType), 0);
        EXPECT_EQ(nType, c.nType);
    }
}

TEST(Token, GroupAccountsAndMembership) {
    const auto h = MakeToken({{u"S-1-5-32-544", kOn, u""},
                              {u"S-1-5-21-1-2-3-1200", kOn, u"QVTEST\\Sales"},
                              {u"S-1-5-21-1-2-3-1201", os::SE_GROUP_MANDATORY, u"QVTEST\\Disabled"},
                              {u"S-1-5-21-9-9-9-1", kOn, u""},
                              {u"S-1-5-5-0-77", kOn | os::SE_GROUP_LOGON_ID, u""}});
    std::map<vl::VLStringWCHAR, std::uint32_t> x;
    ASSERT_EQ(os::GetTokenGroupAccounts(6, h, x), 0);
    EXPECT_EQ(x.count(u"BUILTIN\\Administrators"), 1u);
    EXPECT_EQ(x.count(u"QVTEST\\Sales"), 1u);
    EXPECT_EQ(x.count(u"*S-1-5-21-9-9-9-1"), 1u);  // no account: its SID, marked
    // The map still holds the starred entry from the call before, so this also shows that the
    // reader drops old contents.
    ASSERT_EQ(os::GetTokenGroupAccounts(0, h, x), 0);
    EXPECT_EQ(x.count(u"*S-1-5-21-9-9-9-1"), 0u);
    EXPECT_EQ(x.count(u"S-1-5-21-9-9-9-1"), 0u);
    bool bHas = false;
    // The group was stored without an account name, so the match rests on the name known for its
    // SID, and it ignores case.
    EXPECT_EQ(os::DoesTokenHaveAccount(h, u"BUILTIN\\administrators", bHas), 0);
    EXPECT_TRUE(bHas);
    // bHas is still true here; the reader has to write false itself.
    EXPECT_EQ(os::DoesTokenHaveAccount(h, u"qvtest\\disabled", bHas), 0);
    EXPECT_FALSE(bHas);  // present, not enabled
    EXPECT_EQ(os::DoesTokenHaveAccount(h, u"", bHas), vl::VLR_INVALID_PARAMETER);
    vl::VLStringWCHAR s;
    EXPECT_EQ(os::GetTokenLogonSID(h, false, s), 0);
    EXPECT_EQ(s, u"S-1-5-5-0-77");
    std::map<vl::VLStringWCHAR, std::uint32_t> xNames;
    EXPECT_EQ(os::GetTokenPrivilegeNames(h, xNames), 0);
    // Indexing inserts 0 for a missing name, which would not equal the enabled bit. The next check
    // uses count because that privilege's attributes really are 0.
    EXPECT_EQ(xNames[u"SeBackupPrivilege"], os::SE_PRIVILEGE_ENABLED);
    EXPECT_EQ(xNames.count(u"SeTakeOwnershipPrivilege"), 1u);
}

TEST(Token, ThreadTokenOrProcessToken) {
    const auto h = MakeToken({{u"S-1-5-2", kOn, u""}});
    vl::VLStringWCHAR sProcessSID, s;
    // Read before impersonation starts, as the baseline for the other thread.
    ASSERT_EQ(os::GetTokenUserSID(sProcessSID), 0);  // no thread token: the process's
    os::SetThreadToken(h);
    EXPECT_EQ(os::GetTokenUserSID(s), 0);
    EXPECT_EQ(s, h->sUserSID);
    // Joined at once, because the lambda uses sProcessSID by reference.
    std::thread([&] {
        vl::VLStringWCHAR t;
        EXPECT_EQ(os::GetTokenUserSID(t), 0);
        EXPECT_EQ(t, sProcessSID);  // impersonation belongs to one thread
    }).join();
    os::VLLUID x;
    EXPECT_EQ(os::GetTokenOrigin(true, x), 0);
    EXPECT_EQ(x, h->xOrigin);
    EXPECT_EQ(os::GetTokenOrigin(false, x), 0);  // the process token
    EXPECT_NE(x, h->xOrigin);
    // The thread token outlives the test body unless cleared, and later tests on this thread would
    // then read it.
    os::SetThreadToken(nullptr);
    os::VLTokenHandle hOut;
    std::uint32_t dwError = 0;
    EXPECT_FALSE(os::OpenThreadToken(hOut, dwError));
    EXPECT_EQ(dwError, os::ERROR_NO_TOKEN);
}

TEST(Token, QueryTokenInformationRules) {
    const auto h = MakeToken({{u"S-1-5-5-0-9", kOn | os::SE_GROUP_LOGON_ID, u""}});
    std::string xBuffer = "x";
    std::uint32_t nSize = 0;
    // A buffer that already holds data is refused, hence the clear here and the frees between
    // later queries.
    EXPECT_EQ(os::QueryTokenInformation(h, false, os::TokenUser, xBuffer, nSize), vl::VLR_INVALID_PARAMETER);
    xBuffer.clear();
    ASSERT_EQ(os::QueryTokenInformation(h, false, os::TokenUser, xBuffer, nSize), 0);
    // A binary SID has 8 fixed bytes (revision, count, six-byte authority) and 4 per
    // sub-authority: 8 + 20 = 28.
    EXPECT_EQ(nSize, 8u + 4 * 5);  // S-1-5-21-1-2-3-1104: five sub-authorities
    EXPECT_EQ(static_cast<unsigned char>(xBuffer[0]), 1);
    os::FreeTokenInformation(xBuffer, nSize);
    EXPECT_EQ(nSize, 0u);
    ASSERT_EQ(os::QueryTokenInformation(h, false, os::TokenOrigin, xBuffer, nSize), 0);
    EXPECT_EQ(nSize, 8u);
    os::FreeTokenInformation(xBuffer, nSize);
    EXPECT_EQ(os::QueryTokenInformation(h, false, os::TokenLinkedToken, xBuffer, nSize),
              vl::VLR_INVALID_PARAMETER);
    // No linked token, no elevation on Linux.
    os::VLTokenHandle hLinked;
    EXPECT_EQ(os::GetTokenLinkedToken(h, hLinked), 0);
    EXPECT_EQ(hLinked, nullptr);
    // The same handle as input and output is refused.
    EXPECT_EQ(os::GetTokenLinkedToken(h, const_cast<os::VLTokenHandle&>(h)), vl::VLR_INVALID_PARAMETER);
    std::uint32_t nType = 9;
    EXPECT_EQ(os::GetTokenElevationType(h, nType), 0);
    EXPECT_EQ(nType, 1u);
}

}  // namespace
