/*
 * Exercises the session records, the list that shares them and its purge worker, on a clock the
 * tests move by hand. The fixture feeds m_nNow to the directory clock, so long idle times pass by
 * a simple addition. Session builds a record complete enough for the list: a key, a time-out and
 * two contexts bound to the process identity. The tests go from a single record to records shared
 * through a list, and then to the worker thread, whose last purge time shows that a pass has run.
 */
#include "common/ds/vl_ds_auth_users.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "common/platform/vl_domain_join.h"

namespace {

using vl::ds::VLAuthenticatedUser;
using vl::ds::VLAuthenticatedUserList;
using vl::ds::VLDSContext;

class AuthUsers : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, "/nonexistent/qv-domain-join.conf", 1);
        // Reload after the variable is set, so that the missing file takes effect and the process
        // runs under the built-in identity.
        vl::platform::ReloadDomainJoin();
        vl::ds::SetDSClock([this] { return m_nNow.load(); });
        ASSERT_EQ(m_xContext.UseDefaultSecurityCtx(), 0);
    }
    // The clock's lambda captures this fixture, so it has to go before the fixture does.
    void TearDown() override { vl::ds::SetDSClock(nullptr); }

    // A complete session: key, time-out, contexts in slots 1 and 2.
    VLAuthenticatedUser Session(const char16_t* pszKey, std::uint32_t nTimeout = 600) {
        VLAuthenticatedUser x;
        EXPECT_TRUE(x.Initialize(pszKey, u"", nTimeout));
        EXPECT_TRUE(x.SetDSContext(1, m_xContext));
        EXPECT_TRUE(x.SetDSContext(2, m_xContext));
        return x;
    }

    // Atomic because the list's worker thread can read it through the clock while a test moves it.
    std::atomic<std::int64_t> m_nNow{5'000'000};
    VLDSContext m_xContext;
};

TEST_F(AuthUsers, ExpiresAfterTheIdleTimeoutButNeverWhileInUse) {
    VLAuthenticatedUser x = Session(u"s1");
    m_nNow += 600;
    EXPECT_FALSE(x.IsExpired());
    EXPECT_TRUE(x.IsValid());
    // At 600 idle seconds the session still lives; the 601st ends it.
    m_nNow += 1;
    EXPECT_TRUE(x.IsExpired());
    EXPECT_FALSE(x.BeginUse());
    // Touch renews the last access even on an expired record, which lets the next BeginUse
    // succeed.
    x.Touch();
    ASSERT_TRUE(x.BeginUse());
    m_nNow += 10'000;
    EXPECT_FALSE(x.IsExpired());  // in use
    EXPECT_TRUE(x.EndUse());
    EXPECT_FALSE(x.EndUse());
    m_nNow += 601;
    EXPECT_TRUE(x.IsExpired());
    VLAuthenticatedUser never = Session(u"s2", vl::ds::AUTH_USER_NEVER_EXPIRES);
    m_nNow += 100'000'000;
    EXPECT_FALSE(never.IsExpired());
    // A time-out of 0 is refused and leaves a reset handle.
    VLAuthenticatedUser zero;
    EXPECT_FALSE(zero.Initialize(u"z", u"", 0));
    EXPECT_FALSE(zero.HasTextKey());
    EXPECT_FALSE(zero.IsComplete());
}

TEST_F(AuthUsers, ListFilesAcquiresAndReleases) {
    VLAuthenticatedUserList list;
    ASSERT_TRUE(list.IsListValid());
    VLAuthenticatedUser incomplete;
    ASSERT_TRUE(incomplete.Initialize(u"k0", u"", 600));
    EXPECT_FALSE(list.Add(incomplete));  // no directory context
    VLAuthenticatedUser a = Session(u"k1");
    ASSERT_TRUE(list.Add(a));
    VLAuthenticatedUser dup = Session(u"k1");
    EXPECT_FALSE(list.Add(dup));
    EXPECT_FALSE(a.SetDSContext(1, m_xContext));  // slot taken
    EXPECT_EQ(a.GetAccountName(), u"NT AUTHORITY\\SYSTEM");

    VLAuthenticatedUser held;
    ASSERT_TRUE(list.Acquire(held, u"k1"));
    EXPECT_TRUE(a.IsInUse());  // one shared record
    VLDSContext ctx;
    EXPECT_TRUE(held.GetDSContext(1, ctx));
    EXPECT_TRUE(ctx.HasSecurityContext());
    EXPECT_TRUE(list.Release(u"k1"));
    // The one use was given back above, so a second release is refused.
    EXPECT_FALSE(list.Release(u"k1"));
    EXPECT_FALSE(list.Release(u"nope"));

    a.SetLoggedOut();
    EXPECT_TRUE(list.Contains(u"k1"));
    VLAuthenticatedUser out;
    EXPECT_FALSE(list.Acquire(out, u"k1"));
    EXPECT_FALSE(out.HasTextKey());

    VLAuthenticatedUser b = Session(u"k2");
    ASSERT_TRUE(list.Add(b));
    EXPECT_TRUE(list.RemoveAll());
    EXPECT_EQ(list.GetCount(), 0u);
    // Handles still held keep working on their record, now logged out.
    EXPECT_TRUE(b.IsLoggedOut());
    EXPECT_EQ(b.GetTextKey(), u"k2");
}

TEST_F(AuthUsers, TheWorkerPurgesExpiredSessionsAndTheirContexts) {
    VLAuthenticatedUserList list;
    ASSERT_TRUE(list.IsListValid());
    EXPECT_FALSE(list.IsWorkerStopped());  // started with the list
    {
        VLAuthenticatedUser a = Session(u"old", 60);
        VLAuthenticatedUser b = Session(u"busy", 60);
        VLAuthenticatedUser c = Session(u"fresh", 6000);
        ASSERT_TRUE(list.Add(a) && list.Add(b) && list.Add(c));
        // This use is not ended: it is counted in the shared record, not in the handle that goes
        // away with the block, and so keeps the entry through the purge at 61 idle seconds.
        ASSERT_TRUE(b.BeginUse());
    }
    m_nNow += 61;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The worker records the purge's time just after it removes the entry.
    while ((list.Contains(u"old") || list.GetLastPurge() != m_nNow.load()) &&
           std::chrono::steady_clock::now() < deadline) {
        list.Wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(list.Contains(u"old"));
    EXPECT_TRUE(list.Contains(u"busy"));
    EXPECT_TRUE(list.Contains(u"fresh"));
    EXPECT_EQ(list.GetLastPurge(), m_nNow.load());
    list.Stop();
    EXPECT_TRUE(list.IsWorkerStopped());
}

TEST_F(AuthUsers, AListWhoseWorkerIsStoppedIsDestroyedAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    {
        VLAuthenticatedUserList list;
        VLAuthenticatedUser a = Session(u"k");
        ASSERT_TRUE(list.Add(a));
    }
    // Well under the worker's 60 second period: destroying the list must not wait for the next
    // regular pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
