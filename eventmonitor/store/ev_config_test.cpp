/*
 * Checks the configuration by loading small XML bodies from a temporary folder and comparing the
 * members, result codes and error list that come out. The fixture points QV_ROOT at that folder,
 * so the default data and log paths come out below it. Load wraps a body in the Config element and
 * Minimal supplies the data path, host and port that IsValid asks for, so a test adds just the
 * elements it is about. One test also saves and reloads; the last applies the security settings,
 * which are process-wide and so have to be reset between steps.
 */
#include "eventmonitor/store/ev_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "common/net/vl_salt_state.h"
#include "common/net/vl_xml_signature.h"
#include "tests/support/ev_test_support.h"

namespace vl::qv::event_monitor {
namespace {

class EventConfigTest : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        const char* old = ::getenv("QV_ROOT");
        // The text is copied before setenv runs, because that call may invalidate the pointer
        // getenv returned. Null cannot go into a std::string, so an unset variable is kept as
        // empty text and m_bHadRoot tells the two apart.
        m_oldRoot = old != nullptr ? old : "";
        m_bHadRoot = old != nullptr;
        ::setenv("QV_ROOT", m_dir.c_str(), 1);
    }
    void TearDown() override {
        // A variable that was unset is removed again; setting it to empty text would leave it
        // defined for the tests that follow in this process.
        if (m_bHadRoot) {
            ::setenv("QV_ROOT", m_oldRoot.c_str(), 1);
        } else {
            ::unsetenv("QV_ROOT");
        }
        TempFolderTest::TearDown();
    }
    // Hands back the load's result unchecked, since some tests expect a refusal. The body goes in
    // unescaped and may begin with Version, which sits directly below Config.
    VLResult Load(EventConfig& x, const std::string& body) {
        WriteBytes(Path("qvevent.cfg"), "<Config>" + body + "</Config>");
        return LoadXMLObjectFromFile(Spec("qvevent.cfg"), x);
    }
    // The arguments land at the end of Event, at the end of Engine and after Engine, in that
    // order.
    static std::string Minimal(const std::string& extraEvent = "", const std::string& extraEngine = "",
                               const std::string& extra = "") {
        return "<Event><DataPath>/srv/qv data</DataPath>" + extraEvent +
               "</Event><Engine><HostAddress>engine.example</HostAddress><Port>8443</Port>" + extraEngine +
               "</Engine>" + extra;
    }
    std::string m_oldRoot;
    bool m_bHadRoot = false;
};

TEST_F(EventConfigTest, MinimalFileTakesTheFileDefaults) {
    EventConfig x;
    // Cleared first so that IsChanged further down can only be true because the load set the mark.
    x.SetChanged(false);
    ASSERT_EQ(0, Load(x, Minimal()));
    EXPECT_TRUE(x.IsValid());
    EXPECT_TRUE(x.IsChanged());
    EXPECT_EQ(u"/srv/qv data", x.GetDataPath());
    EXPECT_EQ(30000u, x.m_nEMInterval);
    EXPECT_EQ(60000u, x.m_nESInterval);
    EXPECT_EQ(60000u, x.m_nEPInterval);
    EXPECT_EQ(50u, x.GetEPThreadPoolSize());
    EXPECT_EQ(5000u, x.m_nWatchdogInterval);
    EXPECT_EQ(5000u, x.m_nWaitForDSReadyInterval);
    EXPECT_EQ(24u, x.m_nWaitForDSReadyRetryLimit);
    EXPECT_EQ(60, x.m_nHTTPXClientTimeout);
    EXPECT_TRUE(x.m_bSSL);
    EXPECT_EQ(60000u, x.m_nHBInterval);
    EXPECT_FALSE(x.m_bPersistent);
    EXPECT_EQ(4, x.GetLogLevel());
    EXPECT_EQ(3u, x.m_nLogRolloverType);  // 0 corrected to daily
    EXPECT_EQ(10u, x.m_nLogRetentionCount);
    EXPECT_EQ(u"", x.GetEngineCAFile());
    EXPECT_EQ(u"", x.m_xSecurity.identity);
    // Minimal names no log path, so the load fills in the known folder, here below QV_ROOT.
    EXPECT_EQ(Spec() + u"/var/opt/Velmora Corporation/Quorvane-AD/Event/log", x.GetLogPath());
    std::string host;
    x.GetEngineHostAddress(host);
    EXPECT_EQ("engine.example", host);
}

TEST_F(EventConfigTest, CorrectionsAndRefusals) {
    struct Case {
        std::string body;
        VLResult result;
        std::uint32_t level, rollover, retention, em, hb, watchdog;
    };
    // Rows one and two show versions 3 and -1 accepted. Version 4 is refused and leaves the reset
    // values, among them 30000 for EMInterval and 0 for the others compared. In row four
    // EMInterval 0 becomes 30000, while HBInterval 0 and WatchdogInterval 0 stay. In the last two,
    // levels 9 and 0 become 5, although a missing level gives 4; rollover 6 becomes 3 but 5 is
    // kept; retention count 0 becomes 10 but 3 is kept.
    const Case cases[] = {
        {"<Version>3</Version>" + Minimal(), 0, 4, 3, 10, 30000, 60000, 5000},
        {"<Version>-1</Version>" + Minimal(), 0, 4, 3, 10, 30000, 60000, 5000},
        {"<Version>4</Version>" + Minimal(), 106, 0, 0, 0, 30000, 0, 0},
        {Minimal("<EMInterval>0</EMInterval><WatchdogInterval>0</WatchdogInterval>",
                 "<HBInterval>0</HBInterval>"),
         0, 4, 3, 10, 30000, 0, 0},
        {Minimal("", "",
                 "<Logger><Level>9</Level><RolloverType>6</RolloverType><RetentionCount>0</RetentionCount>"
                 "</Logger>"),
         0, 5, 3, 10, 30000, 60000, 5000},
        {Minimal("", "",
                 "<Logger><Level>0</Level><RolloverType>5</RolloverType><RetentionCount>3</RetentionCount>"
                 "</Logger>"),
         0, 5, 5, 3, 30000, 60000, 5000},
    };
    for (const Case& c : cases) {
        EventConfig x;
        EXPECT_EQ(c.result, Load(x, c.body)) << c.body;
        EXPECT_EQ(c.level, x.m_nLogLevel) << c.body;
        EXPECT_EQ(c.rollover, x.m_nLogRolloverType) << c.body;
        EXPECT_EQ(c.retention, x.m_nLogRetentionCount) << c.body;
        EXPECT_EQ(c.em, x.m_nEMInterval) << c.body;
        EXPECT_EQ(c.hb, x.m_nHBInterval) << c.body;
        EXPECT_EQ(c.watchdog, x.m_nWatchdogInterval) << c.body;
    }
    EventConfig refused;
    ASSERT_EQ(106, Load(refused, "<Version>4</Version>" + Minimal()));
    ASSERT_EQ(1u, refused.GetLoadErrors().size());
    EXPECT_EQ(u"Configuration file version # must be no higher than 3, but is 4.",
              refused.GetLoadErrors()[0]);
    // The body did set a data path, so the empty value shows that a refused load keeps nothing
    // from the file.
    EXPECT_EQ(u"", refused.GetDataPath());

    EventConfig x;
    // A missing file has its own result, 53, distinct from the 106 of a refused one.
    EXPECT_EQ(53, LoadXMLObjectFromFile(Spec("missing.cfg"), x));
    // The setters refuse what a load would correct: 9 lies above the highest level 8, and 0 below
    // the lowest rollover type 1.
    EXPECT_FALSE(x.SetLogLevel(9));
    EXPECT_FALSE(x.SetLogFileRolloverType(0));
}

TEST_F(EventConfigTest, CompletenessAndDefaultFolders) {
    EventConfig x;
    // A load succeeds without a host address; completeness is left to IsValid, which has to run
    // before the error list shows the reason. The data path is no second error because the load
    // filled it in.
    ASSERT_EQ(0, Load(x, "<Engine><Port>1</Port></Engine>"));
    EXPECT_EQ(Spec() + u"/var/opt/Velmora Corporation/Quorvane-AD/Event/data", x.GetDataPath());
    EXPECT_FALSE(x.IsValid());
    ASSERT_EQ(1u, x.GetLoadErrors().size());
    EXPECT_EQ(u"The 'Engine - HostAddress' tag is missing or contains an invalid value.",
              x.GetLoadErrors()[0]);

    EventConfig named;
    // The name has to be set before the load, which is when the folders are filled in, and it
    // survives the reset at the start of that load.
    named.SetInstanceName(u"west");
    ASSERT_EQ(0, Load(named, "<Engine><Port>1</Port></Engine>"));
    EXPECT_EQ(Spec() + u"/var/opt/Velmora Corporation/Quorvane-AD/Event/data/west", named.GetDataPath());
    EXPECT_EQ(Spec() + u"/var/opt/Velmora Corporation/Quorvane-AD/Event/log/west", named.GetLogPath());

    EventConfig bad;
    // A name that climbs out of the default folder makes the load itself fail.
    bad.SetInstanceName(u"../x");
    EXPECT_EQ(106, Load(bad, "<Engine><Port>1</Port></Engine>"));

    EventConfig empty;
    // With the whole Engine element absent, host and port each add one error, while the given data
    // path adds none.
    ASSERT_EQ(0, Load(empty, "<Event><DataPath>/d</DataPath></Event>"));
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(2u, empty.GetLoadErrors().size());
}

TEST_F(EventConfigTest, SaveWritesEveryElementOwnerOnlyAndReloads) {
    EventConfig x;
    ASSERT_EQ(0, Load(x, Minimal("", "<CAFile>/etc/qv/engine-ca.pem</CAFile>",
                                 "<Security><Identity>site-a</Identity><KeyA>k1</KeyA><KeyB>k2</KeyB>"
                                 "<Pepper>0123456789</Pepper><Prefix>ABCDEF</Prefix></Security>")));
    EventMonitorFilter filter;
    ASSERT_TRUE(filter.AddIncludedObject(u"0123abcd-4567-89ef-0123-456789abcdef", 2));
    ASSERT_TRUE(x.SetEventMonitorFilter(filter, 1234));
    std::int64_t ts = 0;
    ASSERT_TRUE(x.GetEventMonitorFilterTS(ts));
    EXPECT_EQ(1234, ts);
    ASSERT_EQ(0, SaveXMLObjectToFile(Spec("saved.cfg"), x));
    struct stat st {};
    ASSERT_EQ(0, ::stat(Path("saved.cfg").c_str(), &st));
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for group or others.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // A second object does the reading, so its values can only come from the saved file and the
    // load's own defaults.
    EventConfig y;
    ASSERT_EQ(0, LoadXMLObjectFromFile(Spec("saved.cfg"), y));
    EXPECT_EQ(u"/etc/qv/engine-ca.pem", y.GetEngineCAFile());
    EXPECT_EQ(u"site-a", y.m_xSecurity.identity);
    EXPECT_EQ(u"ABCDEF", y.m_xSecurity.prefix);
    EXPECT_EQ(Spec() + u"/var/opt/Velmora Corporation/Quorvane-AD/Event/log", y.GetLogPath());
    EventMonitorFilter back;
    ASSERT_TRUE(y.GetEventMonitorFilter(back));
    EXPECT_EQ(0, back.Compare(filter));
    ASSERT_TRUE(y.GetEventMonitorFilterTS(ts));
    EXPECT_EQ(1234, ts);
}

TEST_F(EventConfigTest, SecuritySettingsApplyProcessWide) {
    EventConfig x;
    // KeyB is left out on purpose: identity and key A must come from the file while key B stays at
    // its built-in value.
    ASSERT_EQ(0, Load(x, Minimal("", "",
                                 "<Security><Identity>site-a</Identity><KeyA>k1</KeyA>"
                                 "<Pepper>0123456789</Pepper><Prefix>ABCDEF</Prefix></Security>")));
    VLLogHandle xLog(9, u"Security");
    ASSERT_EQ(0, x.ApplySecuritySettings(xLog));
    EXPECT_EQ(u"site-a", GetSignatureSettings().identity);
    EXPECT_EQ(u"k1", GetSignatureSettings().keyA);
    EXPECT_EQ(GetDefaultSignatureSettings().keyB, GetSignatureSettings().keyB);
    // Without these two calls the values of this step would still be in force for the next ones.
    ResetSignatureSettings();
    ResetSaltDerivationConstants();

    // A pepper alone keeps the built-in prefix; a refused value changes nothing.
    EventConfig half;
    ASSERT_EQ(0, Load(half, Minimal("", "", "<Security><Pepper>0123456789</Pepper></Security>")));
    EXPECT_EQ(0, half.ApplySecuritySettings(xLog));
    ResetSaltDerivationConstants();
    EventConfig bad;
    // The load takes the three-character prefix as it is; the refusal comes only when the settings
    // are applied.
    ASSERT_EQ(0, Load(bad, Minimal("", "", "<Security><Prefix>ABC</Prefix></Security>")));
    EXPECT_EQ(14, bad.ApplySecuritySettings(xLog));
    EventConfig none;
    ASSERT_EQ(0, Load(none, Minimal()));
    EXPECT_EQ(0, none.ApplySecuritySettings(xLog));
    // Holds only because the first step was reset and neither the refused object nor this one,
    // which has no Security element, changed the identity.
    EXPECT_EQ(GetDefaultSignatureSettings().identity, GetSignatureSettings().identity);
}

}  // namespace
}  // namespace vl::qv::event_monitor
