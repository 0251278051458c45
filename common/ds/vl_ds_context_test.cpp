/*
 * Checks directory contexts on the built-in local process identity, plus two string helpers of the
 * bind layer: the escaping of binary values and the domain part of a DN. The context tests start
 * from an unbound VLDSContext, and those that need an identity bind it with UseDefaultSecurityCtx.
 * They then watch the result codes as the clock, the thread token or the set of holders changes.
 * The clock and the thread token outlive a single context, so the fixture resets both after each
 * test.
 */
#include "common/ds/vl_ds_context.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "common/ds/vl_ds_adsbind.h"
#include "common/platform/vl_domain_join.h"

namespace {

using vl::ds::VLDSContext;

// Contexts bound to the process identity without a domain: the join file is
// pointed at a file that does not exist, so the process token is the
// built-in local one.
class DSContext : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, "/nonexistent/qv-domain-join.conf", 1);
        // Must follow setenv, so that the reload sees the new path. It must also precede the first
        // context, because the process identity is installed only once.
        vl::platform::ReloadDomainJoin();
    }
    void TearDown() override {
        // The schema test's clock captures a local variable by reference; left installed, it would
        // read a dead variable in the next test.
        vl::ds::SetDSClock(nullptr);
        // A test that stops at a failed ASSERT may leave its token on this thread, and the next
        // test would then run as that identity.
        vl::os_windows::SetThreadToken(nullptr);
    }
};

TEST_F(DSContext, SchemaCacheKeepsEntriesFor299SecondsNot300) {
    std::int64_t nNow = 1'000'000;
    vl::ds::SetDSClock([&] { return nNow; });
    VLDSContext ctx;
    std::int32_t nType = 0, nVariant = 0;
    bool bSingle = false;
    // The schema cache belongs to a bound identity, so a write before any bind is refused with
    // 180.
    EXPECT_EQ(ctx.SetCachedAttributeSchema(u"member", 7, false, 12), vl::ds::VLR_NO_SECURITY_CONTEXT);
    ASSERT_EQ(ctx.UseDefaultSecurityCtx(), 0);
    EXPECT_EQ(ctx.GetCachedAttributeSchema(u"member", nType, bSingle, nVariant),
              vl::VLR_DS_ATTRIBUTE_NOT_FOUND);
    ASSERT_EQ(ctx.SetCachedAttributeSchema(u"member", 7, true, 12), 0);
    // Stamped at 1,000,000 and read at 1,000,299: the age of 299 is still below the limit of 300.
    nNow += 299;
    ASSERT_EQ(ctx.GetCachedAttributeSchema(u"member", nType, bSingle, nVariant), 0);
    EXPECT_EQ(nType, 7);
    EXPECT_TRUE(bSingle);
    EXPECT_EQ(nVariant, 12);
    nNow += 1;  // 300 s old: gone, and erased
    EXPECT_EQ(ctx.GetCachedAttributeSchema(u"member", nType, bSingle, nVariant),
              vl::VLR_DS_ATTRIBUTE_NOT_FOUND);
    // A miss also clears the outputs: nType held 7 from the earlier hit.
    EXPECT_EQ(nType, 0);
    // Back at 1,000,000 the entry would have age 0 again, so a second miss shows that the expired
    // lookup removed it and did not merely skip it.
    nNow -= 300;
    EXPECT_EQ(ctx.GetCachedAttributeSchema(u"member", nType, bSingle, nVariant),
              vl::VLR_DS_ATTRIBUTE_NOT_FOUND);
    // A stamp in the future counts as fresh.
    ASSERT_EQ(ctx.SetCachedAttributeSchema(u"cn", 1, true, 8), 0);
    // The age is now -1000, which is below 300.
    nNow -= 1000;
    EXPECT_EQ(ctx.GetCachedAttributeSchema(u"cn", nType, bSingle, nVariant), 0);
}

TEST_F(DSContext, ProcessIdentityBindsOnceAndIsActiveOnEveryThread) {
    VLDSContext ctx;
    EXPECT_FALSE(ctx.HasSecurityContext());
    EXPECT_EQ(ctx.Impersonate(), vl::ds::VLR_NO_SECURITY_CONTEXT);
    // The guard folds a missing identity into 237, where Impersonate reports 180.
    EXPECT_EQ(ctx.CheckGuard(), vl::ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT);
    ASSERT_EQ(ctx.UseDefaultSecurityCtx(), 0);
    EXPECT_EQ(ctx.GetUserName(), u"NT AUTHORITY\\SYSTEM");
    // A bound context refuses every further kind of bind with 181 and keeps the identity it has.
    EXPECT_EQ(ctx.UseDefaultSecurityCtx(), vl::ds::VLR_SECURITY_CONTEXT_BOUND);
    EXPECT_EQ(ctx.UseExistingSecurityContext(), vl::ds::VLR_SECURITY_CONTEXT_BOUND);
    EXPECT_EQ(ctx.Logon(u"someone", u"pw", vl::ds::ds_logon_type_interactive),
              vl::ds::VLR_SECURITY_CONTEXT_BOUND);
    EXPECT_EQ(ctx.Impersonate(), vl::VLR_ILLOGICAL);  // no token of its own
    EXPECT_EQ(ctx.GetToken(), nullptr);
    EXPECT_TRUE(ctx.IsActiveSecurityContext());
    // The new thread carries no token, so the process identity is in effect there too.
    std::thread([&] { EXPECT_TRUE(ctx.IsActiveSecurityContext()); }).join();
    // A thread that impersonates another identity is not running as it.
    auto hOther = std::make_shared<vl::os_windows::VLAccessToken>();
    // A newly allocated logon id gives the token an origin different from that of the process
    // identity.
    hOther->xOrigin = vl::os_windows::AllocateLogonId();
    vl::os_windows::SetThreadToken(hOther);
    EXPECT_FALSE(ctx.IsActiveSecurityContext());
    EXPECT_EQ(ctx.CheckGuard(), vl::ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT);
    vl::ds_ad::VLADsObjectPtr p;
    EXPECT_EQ(vl::ds_ad::xADsGetObject(ctx, vl::ds_ad::VLADsPath(u"LDAP://DC=x"), p), vl::E_FAIL);
    // ...and cannot bind the process identity, but can bind its own.
    VLDSContext other;
    EXPECT_EQ(other.UseDefaultSecurityCtx(), vl::ds::VLR_SECURITY_CONTEXT_BOUND);
    EXPECT_FALSE(other.HasSecurityContext());
    // Reverting changes the thread, not the binding: ctx keeps its identity, which is in effect
    // again.
    EXPECT_EQ(ctx.RevertToSelf(), 0);
    EXPECT_TRUE(ctx.IsActiveSecurityContext());
    VLDSContext existing;
    EXPECT_EQ(existing.UseExistingSecurityContext(), 0);  // no thread token: kind 2
    EXPECT_TRUE(existing.IsActiveSecurityContext());
}

TEST_F(DSContext, CopiesShareTheSecurityContext) {
    // Allocated outside the block so that it outlives ctx, the context it is assigned from.
    auto* pCopy = new VLDSContext();
    {
        VLDSContext ctx;
        ASSERT_EQ(ctx.UseDefaultSecurityCtx(), 0);
        *pCopy = ctx;
        VLDSContext copy2(ctx);
        EXPECT_TRUE(copy2.HasSecurityContext());
        // Written through ctx after the copies were made; reading it through pCopy below shows
        // that the schema cache sits in the shared security context.
        ASSERT_EQ(ctx.SetCachedAttributeSchema(u"cn", 1, true, 8), 0);
        // A fresh security context on one copy leaves the others.
        ASSERT_TRUE(copy2.CreateSecurityContext());
        // A security context exists here but has no identity yet, and that counts as having none.
        EXPECT_FALSE(copy2.HasSecurityContext());
    }
    // The first holder is gone; the copy keeps the shared security context.
    EXPECT_TRUE(pCopy->HasSecurityContext());
    std::int32_t nType = 0, nVariant = 0;
    bool bSingle = false;
    EXPECT_EQ(pCopy->GetCachedAttributeSchema(u"cn", nType, bSingle, nVariant), 0);
    delete pCopy;
}

TEST_F(DSContext, UnusableContextsReportTheirFailure) {
    // Only types 0 and 1 get a security context.
    VLDSContext bad(2);
    EXPECT_FALSE(bad.m_bValid);
    EXPECT_EQ(bad.UseDefaultSecurityCtx(), vl::VLR_SYNC_FAILURE);
    EXPECT_EQ(bad.UseExistingSecurityContext(), vl::VLR_SYNC_FAILURE);  // not a silent 0
    EXPECT_EQ(bad.Logon(u"a", u"b", vl::ds::ds_logon_type_interactive), vl::VLR_SYNC_FAILURE);
    EXPECT_FALSE(bad.IsActiveSecurityContext());
    EXPECT_EQ(bad.GetUserName(), u"");
    VLDSContext ctx;
    EXPECT_EQ(ctx.Logon(u"", u"pw", vl::ds::ds_logon_type_interactive), vl::VLR_INVALID_PARAMETER);
    EXPECT_EQ(ctx.Logon(u"a", u"pw", vl::ds::ds_logon_type_anonymous), vl::VLR_INVALID_PARAMETER);
    // A domain with no user name after the backslash gets a code of its own, unlike the wholly
    // empty account above.
    EXPECT_EQ(ctx.Logon(u"DOMAIN\\", u"pw", vl::ds::ds_logon_type_interactive), vl::VLR_ILLOGICAL);
    // Deriving needs the engine's derivation.
    EXPECT_EQ(ctx.Logon(u"DOMAIN\\a", u"pw", vl::ds::ds_logon_type_interactive, true, 1),
              vl::VLR_NOT_IMPLEMENTED);
    // The failed logons leave the context unbound, so a later bind is not refused with 181.
    EXPECT_FALSE(ctx.HasSecurityContext());
}

TEST(EncodeBinaryData, EncodesEveryByte) {
    vl::VLStringWCHAR s = u"old";
    const unsigned char bytes[] = {0x01, 0xAB, 0x00, 0x2A};
    EXPECT_EQ(vl::ds_ad::EncodeBinaryData(4, bytes, s), 0);
    // Each byte becomes a backslash and two hex digits, zero bytes included. Upper-casing keeps
    // the check independent of the case of the digits.
    EXPECT_EQ(vl::UpperCasedWString(s), u"\\01\\AB\\00\\2A");
    EXPECT_EQ(vl::ds_ad::EncodeBinaryData(0, nullptr, s), 0);
    EXPECT_EQ(s, u"");
    // Length and pointer must agree: zero goes with null, and a null pointer with a length or a
    // buffer without one is an error.
    EXPECT_EQ(vl::ds_ad::EncodeBinaryData(3, nullptr, s), vl::VLR_NULL_POINTER);
    EXPECT_EQ(vl::ds_ad::EncodeBinaryData(0, bytes, s), vl::VLR_INVALID_BUFFER_SIZE);
    EXPECT_EQ(vl::ds_ad::EncodeBinaryData(-1, bytes, s), vl::VLR_INVALID_BUFFER_SIZE);
}

TEST(GetDomainFDNFromFDN, TakesTheTrailingDomainComponents) {
    EXPECT_EQ(vl::ds_ad::GetDomainFDNFromFDN(u"CN=x,OU=y,DC=example,DC=com"), u"DC=example,DC=com");
    EXPECT_EQ(vl::ds_ad::GetDomainFDNFromFDN(u"DC=example,DC=com"), u"DC=example,DC=com");
    // The escaped comma belongs to the CN value, so the DC=b after it is text and not a domain
    // component.
    EXPECT_EQ(vl::ds_ad::GetDomainFDNFromFDN(u"CN=a\\,DC=b,DC=com"), u"DC=com");
    EXPECT_EQ(vl::ds_ad::GetDomainFDNFromFDN(u"CN=x,OU=y"), u"");
}

}  // namespace
