// The event monitor's heartbeat client against a test engine over loopback,
// in the clear and over TLS with a test certificate made at run time.
#include <gtest/gtest.h>

#include "common/core/vl_time.h"
#include "common/ext/vl_heartbeat_client.h"
#include "common/net/vl_net_test_support.h"
#include "tests/support/test_engine.h"

namespace {

using vl::VLHeartBeat;
using vl::comm::test::TestPki;

vl::VLXMLMessageSignature Signer() {
    vl::VLXMLMessageSignature s;
    s.Set(u"TestMonitor", u"KeyA", u"KeyB");
    return s;
}

std::string ProxySaltXML() {
    vl::VLSaltState x;
    x.SetSalt(u"0123456789ABCDEF0123456789ABCDEF");
    x.SetAccount(u"svc-proxy");
    vl::VLStringWCHAR s;
    EXPECT_EQ(0, x.SaveToXMLCompact(s));
    return vl::WStringToUTF8(s);
}

class HeartbeatClient : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        m_bSecure = GetParam();
        if (m_bSecure && !TestPki::Get().ok) GTEST_SKIP() << "openssl could not make the test certificates";
        ASSERT_TRUE(m_xEngine.Start(m_bSecure, TestPki::Get().serverPem, Signer()));
    }
    void Configure(VLHeartBeat& x, const std::string& sCAFile) {
        ASSERT_TRUE(x.m_xClient.SetHost(u"127.0.0.1"));
        x.m_xClient.Client().SetPort(m_xEngine.Port());
        x.m_xClient.Client().SetSecure(m_bSecure);
        x.m_xClient.Client().SetCAFile(sCAFile);
        x.m_xClient.Client().SetXMLMessaging(true);
        x.m_xClient.SetPath(u"/QV/HB");
        ASSERT_TRUE(x.SetSignature(Signer()));
    }
    vl::VLHeartBeatRequest Request() {
        vl::VLHeartBeatRequest x;
        return x;
    }
    bool m_bSecure = false;
    qvtest::TestEngine m_xEngine;
};

TEST_P(HeartbeatClient, ReplyFieldsTable) {
    const std::string salt = ProxySaltXML();
    struct Case {
        const char* name;
        std::string body;
        vl::VLResult result;
        std::int32_t status, cmd;
        std::uint32_t batch;
        const char16_t* account;
    };
    const Case cases[] = {
        {"status 5 stops the reading",
         "<RESULT><VERSION>1</VERSION><STATUS>5</STATUS><CMDSTATUS>0</CMDSTATUS>"
         "<EventRecordBatchSize>9</EventRecordBatchSize></RESULT>",
         0, 5, -1, 0, u""},
        {"no status", "<RESULT><VERSION>1</VERSION><CMDSTATUS>0</CMDSTATUS></RESULT>", 0, -1, -1, 0, u""},
        {"no cmdstatus", "<RESULT><VERSION>1</VERSION><STATUS>0</STATUS></RESULT>", 0, 0, 6, 0, u""},
        {"accepted",
         "<RESULT><VERSION>1</VERSION><STATUS>0</STATUS><CMDSTATUS>1</CMDSTATUS><ProxySalt>" + salt +
             "</ProxySalt><SALT>legacy</SALT><PROXYACCT>legacy-acct</PROXYACCT>"
             "<EventRecordBatchSize>25</EventRecordBatchSize></RESULT>",
         0, 0, 1, 25, u"svc-proxy"},
        {"batch abc", "<RESULT><STATUS>0</STATUS><EventRecordBatchSize>abc</EventRecordBatchSize></RESULT>",
         0, 0, 6, 0, u""},
        {"batch -5", "<RESULT><STATUS>-2</STATUS><EventRecordBatchSize>-5</EventRecordBatchSize></RESULT>", 0,
         -2, 6, 0, u""},
        {"legacy", "<RESULT><STATUS>0</STATUS><PROXYACCT>old-acct</PROXYACCT></RESULT>", 0, 0, 6, 0,
         u"old-acct"},
        {"empty body", "", 7, -1, -1, 0, u""},
        {"no RESULT", "<OTHER/>", 45, -1, -1, 0, u""},
    };
    VLHeartBeat x;
    Configure(x, TestPki::Get().caFile);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_xEngine.SetHeartbeatReply(c.body);
        EXPECT_EQ(c.result, x.DoHeartBeat(Request()));
        EXPECT_EQ(c.status, x.m_nStatus);
        EXPECT_EQ(c.cmd, x.m_nCmdStatus);
        EXPECT_EQ(c.batch, x.m_nEventRecordBatchSize);
        EXPECT_EQ(c.account, x.m_xProxySaltState.GetAccount());
    }
    // The legacy salt: empty SALT marks the state changed with no time stamp.
    m_xEngine.SetHeartbeatReply("<RESULT><STATUS>0</STATUS><SALT></SALT></RESULT>");
    ASSERT_EQ(0, x.DoHeartBeat(Request()));
    EXPECT_TRUE(x.m_xProxySaltState.IsChanged());
    EXPECT_EQ(0u, x.m_xProxySaltState.GetTimeStamp());
    m_xEngine.SetHeartbeatReply("<RESULT><STATUS>0</STATUS><PROXYACCT>a</PROXYACCT></RESULT>");
    ASSERT_EQ(0, x.DoHeartBeat(Request()));
    EXPECT_NEAR(static_cast<double>(vl::GetTime()), static_cast<double>(x.m_xProxySaltState.GetTimeStamp()),
                5);
    EXPECT_GE(m_xEngine.HeartbeatRequests().size(), 10u);
}

TEST_P(HeartbeatClient, IncompleteSignatureOrForeignCertificateFails) {
    m_xEngine.SetHeartbeatReply("<RESULT><STATUS>0</STATUS></RESULT>");
    VLHeartBeat x;
    Configure(x, TestPki::Get().caFile);
    ASSERT_EQ(0, x.DoHeartBeat(Request()));
    vl::VLXMLMessageSignature incomplete;
    incomplete.Set(u"TestMonitor", u"KeyA", u"");
    EXPECT_FALSE(x.SetSignature(incomplete));
    EXPECT_FALSE(x.HasSignature());
    EXPECT_EQ(107, x.DoHeartBeat(Request()));

    if (!m_bSecure) return;
    // An engine whose certificate another CA signed is refused.
    qvtest::TestEngine rogue;
    ASSERT_TRUE(rogue.Start(true, TestPki::Get().roguePem, Signer()));
    VLHeartBeat y;
    Configure(y, TestPki::Get().caFile);
    y.m_xClient.Client().SetPort(rogue.Port());
    EXPECT_NE(0, y.DoHeartBeat(Request()));
    EXPECT_TRUE(rogue.HeartbeatRequests().empty());
}

INSTANTIATE_TEST_SUITE_P(ClearAndTLS, HeartbeatClient, ::testing::Bool());

}  // namespace
