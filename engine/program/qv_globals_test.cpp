#include "engine/program/qv_globals.h"

#include <gtest/gtest.h>

namespace {

using vl::qv::policy::PreviewParams;

class QVGlobalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pGlobals = new vl::qv::engine::QVGlobals();
        m_pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
    }
    void TearDown() override { m_pGlobals->Release(vl::VL_REFCOUNT_TYPE_1); }

    static PreviewParams For(const char16_t* pszGroup) {
        PreviewParams x;
        x.m_sTargetGroupFDN = pszGroup;
        return x;
    }

    vl::qv::engine::QVGlobals* m_pGlobals = nullptr;
};

TEST_F(QVGlobalsTest, PreviewsAreDeliveredOnceUnderKeysOfTheirOwn) {
    // Two previews stored in the same second keep their own keys.
    const std::int64_t nFirst = m_pGlobals->StorePreviewParams(For(u"CN=A"));
    const std::int64_t nSecond = m_pGlobals->StorePreviewParams(For(u"CN=B"));
    EXPECT_NE(nFirst, nSecond);
    PreviewParams x;
    m_pGlobals->GetPreviewParams(nFirst, x);
    EXPECT_EQ(x.m_sTargetGroupFDN, u"CN=A");
    m_pGlobals->GetPreviewParams(nSecond, x);
    EXPECT_EQ(x.m_sTargetGroupFDN, u"CN=B");
    m_pGlobals->GetPreviewParams(nSecond, x);
    EXPECT_EQ(x.m_sTargetGroupFDN, u"");
}

// With a session time-out of 600 s, retrieving key K drops the entries below
// K - 600 and keeps the others.
TEST_F(QVGlobalsTest, RetrievalDropsPreviewsOlderThanTheSessionTimeout) {
    m_pGlobals->GetConfig().m_nUserSessionTimeout = 600;
    const std::int64_t nOld = m_pGlobals->StorePreviewParams(For(u"CN=Old"));
    const std::int64_t nKept = m_pGlobals->StorePreviewParams(For(u"CN=Kept"));  // nOld + 1 or later
    PreviewParams x;
    m_pGlobals->GetPreviewParams(nOld + 601, x);  // drops the keys below nOld + 1
    EXPECT_EQ(x.m_sTargetGroupFDN, u"");
    m_pGlobals->GetPreviewParams(nOld, x);
    EXPECT_EQ(x.m_sTargetGroupFDN, u"");
    m_pGlobals->GetPreviewParams(nKept, x);
    EXPECT_EQ(x.m_sTargetGroupFDN, u"CN=Kept");
}

TEST_F(QVGlobalsTest, StatePathFollowsTheDataPath) {
    EXPECT_EQ(m_pGlobals->GetStatePath(), u"");
    EXPECT_EQ(m_pGlobals->GetSaltFileSpec(), u"");
    EXPECT_FALSE(m_pGlobals->LoadSaltState());
    ASSERT_TRUE(m_pGlobals->GetConfig().SetDataPath(u"/tmp/qvdata"));
    EXPECT_EQ(m_pGlobals->GetStatePath(), u"/tmp/qvdata/state");
    EXPECT_EQ(m_pGlobals->GetSaltFileSpec(), u"/tmp/qvdata/state/salt.dat");
}

// The globals hand out the event processor, its event cache and the backfill
// processor; accepting follows the engine's calls, the backfill workers start
// and stop, and a shutdown leaves nothing processing.
TEST_F(QVGlobalsTest, EventProcessingFlags) {
    vl::qv::engine::QVGlobalState& xState = *m_pGlobals;
    vl::qv::engine::QVGlobalState* pOuter = vl::qv::engine::SetGlobalState(&xState);
    vl::qv::engine::EventProcessing* p = xState.GetEventProcessing();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, static_cast<vl::qv::engine::EventProcessing*>(xState.GetEventProcessor()));
    EXPECT_NE(xState.GetEventCache(), nullptr);
    ASSERT_NE(xState.GetBackfillProcessor(), nullptr);
    EXPECT_FALSE(p->IsProcessing());
    EXPECT_TRUE(p->IsIncomingEventParserStopped());
    EXPECT_TRUE(p->IsAccepting());

    p->SetAccepting(u"", true);
    EXPECT_EQ(p->GetNotAcceptingReason(), u"");  // no change, no reason
    p->SetAccepting(u"Setup Mode", false);
    EXPECT_FALSE(p->IsAccepting());
    EXPECT_EQ(p->GetNotAcceptingReason(), u"Setup Mode");
    p->SetAccepting(u"", true);
    EXPECT_TRUE(p->IsAccepting());
    EXPECT_EQ(p->GetNotAcceptingReason(), u"");

    EXPECT_FALSE(p->IsBackfillRunning());
    EXPECT_TRUE(p->StartBackfill());
    EXPECT_TRUE(p->IsBackfillRunning());
    p->StopBackfill();
    EXPECT_FALSE(p->IsBackfillRunning());
    EXPECT_EQ(p->Shutdown(), 0);
    EXPECT_FALSE(p->IsProcessing());
    EXPECT_TRUE(p->IsIncomingEventParserStopped());
    vl::qv::engine::SetGlobalState(pOuter);
}

}  // namespace
