/*
 * Checks the heartbeat request and two records that come back in the engine's reply by writing
 * them to XML and reading them again. One group of tests fixes the exact text a save produces,
 * another feeds hand-written records to the load and looks at the result code and the fields left
 * behind. The status test follows the data the whole way: typed status into the request, request
 * into a compact document, document into a second request, and from there back into a typed
 * status. The reply test does the same for the salt state and the component control.
 */
#include "common/net/vl_heartbeat.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "common/net/vl_event_component.h"
#include "common/net/vl_salt_state.h"
#include "common/core/vl_xml.h"
#include "tests/support/vl_document_test_support.h"

namespace vl {
namespace {

using vl::test::Document;

// A save does not run the validity check that a load runs: this request has component 0 and
// platform 0, which ValidityRules shows a load refusing, and still saves with result 0. The
// expected text also fixes the element order and the written defaults, such as SSL 1 from m_bSSL
// starting as true.
TEST(HeartBeatRequestTest, GoldenFreshRequest) {
    VLHeartBeatRequest request;
    EXPECT_EQ(0, request.GetVersion());
    std::string doc;
    ASSERT_EQ(0, request.SaveToXMLDocument(doc));
    EXPECT_EQ(Document({"<RECORD>",
                        "\t<VERSION>2</VERSION>",
                        "\t<OPERATION>1</OPERATION>",
                        "\t<HOSTADDR/>",
                        "\t<SSL>1</SSL>",
                        "\t<GUID/>",
                        "\t<COMPONENT>0</COMPONENT>",
                        "\t<SERVER/>",
                        "\t<SERVERVERSION/>",
                        "\t<SERVERPLATFORM>0</SERVERPLATFORM>",
                        "\t<SERVEROSVERSION/>",
                        "\t<STATUS>0</STATUS>",
                        "\t<SERVERSTATUS>0</SERVERSTATUS>",
                        "\t<HTTPPORT>0</HTTPPORT>",
                        "\t<HTTPSPORT>0</HTTPSPORT>",
                        "\t<TARGETSERVER/>",
                        "\t<STORAGERESOURCESTS>0</STORAGERESOURCESTS>",
                        "\t<QMBXCapable>0</QMBXCapable>",
                        "\t<ComponentStatus>",
                        "\t\t<Common>",
                        "\t\t\t<Version>1</Version>",
                        "\t\t\t<ComponentType>0</ComponentType>",
                        "\t\t\t<IsAuthorized>0</IsAuthorized>",
                        "\t\t\t<Logger/>",
                        "\t\t</Common>",
                        "\t\t<ComponentSpecific/>",
                        "\t</ComponentStatus>",
                        "</RECORD>"}),
              doc);
    // The save changes the request itself and not just the text: version 0 became 2 in the object,
    // so a second save starts from 2.
    EXPECT_EQ(2, request.GetVersion());
}

// The values are picked so that a conversion shows: the GUID is in lower case because a load
// upper-cases it, and the server name holds an ampersand that must be escaped in the document and
// restored on reading. Both ports stay 0, which component 2 may do but component 1 may not.
VLHeartBeatRequest MonitorRequest(qv::event_monitor::EventComponentStatus& status) {
    VLHeartBeatRequest request;
    request.SetHostAddr(u"10.0.0.5");
    request.SetGUID(u"{0a1b2c3d-0000-1111-2222-333344445555}");
    request.SetComponent(ComponentTypeEventMonitor);
    request.SetServer(u"DC1 & Co");
    request.SetServerVersion(u"5.0.1");
    request.SetServerPlatform(2);
    request.SetServerOSVersion(u"Linux 6.1");
    request.SetServerStatus(12);
    request.SetTargetServer(u"dc1.example.com");
    request.GetComponentStatus().Assign(status);
    return request;
}

// The doubled form is the typed status's own ComponentSpecific element lying inside the
// ComponentSpecific element of the general status. Reading back has to undo both levels to reach
// the state and the failure counts.
TEST(HeartBeatRequestTest, EventMonitorStatusThroughRequestInDoubledForm) {
    qv::event_monitor::EventComponentStatus status;
    status.SetAuthorized(true);
    status.SetReplicaState(qv::event_monitor::ReplicaStateUpgrading);
    // The five values come out in the order IsRunning, HasFailed, HasCriticalFailure, FailureCount
    // and TS, so the EP element below reads 1, 0, 0, 1, 1700000002, while EM and ES keep zeros.
    status.SetEP({true, false, false, 1, 1700000002ull});
    VLHeartBeatRequest request = MonitorRequest(status);

    std::string doc;
    ASSERT_EQ(0, request.SaveToXMLDocument(doc));
    // The specific part stays on one line even in the indented document; only the tabs before the
    // outer element follow the layout around it.
    const char* kSpecific =
        "\t\t<ComponentSpecific><ComponentSpecific><Version>1</Version><PR><State>2</State></PR>"
        "<EM><IsRunning>0</IsRunning><HasFailed>0</HasFailed><HasCriticalFailure>0</HasCriticalFailure>"
        "<FailureCount>0</FailureCount><TS>0</TS></EM>"
        "<EP><IsRunning>1</IsRunning><HasFailed>0</HasFailed><HasCriticalFailure>0</HasCriticalFailure>"
        "<FailureCount>1</FailureCount><TS>1700000002</TS></EP>"
        "<ES><IsRunning>0</IsRunning><HasFailed>0</HasFailed><HasCriticalFailure>0</HasCriticalFailure>"
        "<FailureCount>0</FailureCount><TS>0</TS></ES></ComponentSpecific></ComponentSpecific>";
    // The GUID is still in lower case here, since upper-casing belongs to the load and a save
    // writes the field as it was set.
    EXPECT_EQ(Document({"<RECORD>",
                        "\t<VERSION>2</VERSION>",
                        "\t<OPERATION>1</OPERATION>",
                        "\t<HOSTADDR>10.0.0.5</HOSTADDR>",
                        "\t<SSL>1</SSL>",
                        "\t<GUID>{0a1b2c3d-0000-1111-2222-333344445555}</GUID>",
                        "\t<COMPONENT>2</COMPONENT>",
                        "\t<SERVER>DC1 &amp; Co</SERVER>",
                        "\t<SERVERVERSION>5.0.1</SERVERVERSION>",
                        "\t<SERVERPLATFORM>2</SERVERPLATFORM>",
                        "\t<SERVEROSVERSION>Linux 6.1</SERVEROSVERSION>",
                        "\t<STATUS>0</STATUS>",
                        "\t<SERVERSTATUS>12</SERVERSTATUS>",
                        "\t<HTTPPORT>0</HTTPPORT>",
                        "\t<HTTPSPORT>0</HTTPSPORT>",
                        "\t<TARGETSERVER>dc1.example.com</TARGETSERVER>",
                        "\t<STORAGERESOURCESTS>0</STORAGERESOURCESTS>",
                        "\t<QMBXCapable>0</QMBXCapable>",
                        "\t<ComponentStatus>",
                        "\t\t<Common>",
                        "\t\t\t<Version>1</Version>",
                        "\t\t\t<ComponentType>2</ComponentType>",
                        "\t\t\t<IsAuthorized>1</IsAuthorized>",
                        "\t\t\t<Logger/>",
                        "\t\t</Common>",
                        kSpecific,
                        "\t</ComponentStatus>",
                        "</RECORD>"}),
              doc);

    // The monitor posts the compact document; the engine reads it.
    std::string posted;
    ASSERT_EQ(0, request.SaveToXMLCompactDocument(posted));
    EXPECT_EQ(std::string::npos, posted.find_first_of("\r\n\t"));
    VLHeartBeatRequest received;
    // LoadFromXML is given the record without the XML declaration, so the declaration's length is
    // cut from the front of the posted text first.
    ASSERT_EQ(0, received.LoadFromXML(UTF8ToWString(posted.substr(std::string(kXMLDeclaration).size()))));
    EXPECT_EQ(u"{0A1B2C3D-0000-1111-2222-333344445555}", received.GetGUID());
    EXPECT_EQ(u"DC1 & Co", received.GetServer());
    EXPECT_EQ(ComponentTypeEventMonitor, received.GetComponent());
    EXPECT_EQ(12u, received.GetServerStatus());
    EXPECT_TRUE(received.GetSSL());

    // The typed view is built from the general status that the load filled, so these checks cover
    // the inner XML as well as the request's own fields.
    qv::event_monitor::EventComponentStatus engineView(received.GetComponentStatus());
    EXPECT_TRUE(engineView.IsAuthorized());
    EXPECT_EQ(qv::event_monitor::ReplicaStateUpgrading, engineView.GetReplicaState());
    EXPECT_EQ(status.GetEP(), engineView.GetEP());
    EXPECT_TRUE(engineView.IsValid());
}

// Each case changes one rule against a valid base; the empty case shows that the base itself
// loads. Operation 2 is in range and is taken over, but fails because only 1 is valid, while 6 is
// out of range, becomes 0 and fails as that. Component 1 needs at least one nonzero port, and
// either 80 for HTTP or 443 for HTTPS will do.
TEST(HeartBeatRequestTest, ValidityRules) {
    const struct {
        const char16_t* elements;
        VLResult result;
    } cases[] = {
        {u"", 0},
        {u"<VERSION>1</VERSION>", 0},
        {u"<VERSION>3</VERSION>", 0},
        {u"<VERSION>4</VERSION>", VLR_INVALID_DATA},
        {u"<VERSION>0</VERSION>", VLR_INVALID_DATA},
        {u"<OPERATION>2</OPERATION>", VLR_INVALID_DATA},
        {u"<OPERATION>6</OPERATION>", VLR_INVALID_DATA},
        {u"<COMPONENT>0</COMPONENT>", VLR_INVALID_DATA},
        {u"<COMPONENT>7</COMPONENT>", 0},
        {u"<COMPONENT>8</COMPONENT>", VLR_INVALID_DATA},
        {u"<COMPONENT>1</COMPONENT>", VLR_INVALID_DATA},
        {u"<COMPONENT>1</COMPONENT><HTTPSPORT>443</HTTPSPORT>", 0},
        {u"<COMPONENT>1</COMPONENT><HTTPPORT>80</HTTPPORT>", 0},
        {u"<SERVERPLATFORM>0</SERVERPLATFORM>", VLR_INVALID_DATA},
        {u"<SERVERPLATFORM>5</SERVERPLATFORM>", 0},
        {u"<SERVERPLATFORM>6</SERVERPLATFORM>", VLR_INVALID_DATA},
        {u"<SERVERVERSION/>", VLR_INVALID_DATA},
        {u"<SERVER/>", VLR_INVALID_DATA},
    };
    // Each case's elements come first and so win over the defaults after them.
    const VLStringWCHAR defaults =
        u"<VERSION>2</VERSION><OPERATION>1</OPERATION><COMPONENT>2</COMPONENT><SERVER>S</SERVER>"
        u"<SERVERVERSION>1.0</SERVERVERSION><SERVERPLATFORM>2</SERVERPLATFORM>";
    for (const auto& c : cases) {
        VLHeartBeatRequest r;
        // A case's element therefore appears twice in the record, for example VERSION 4 followed
        // by VERSION 2, and the test relies on the load using the first one.
        const VLStringWCHAR xml = VLStringWCHAR(u"<RECORD>") + c.elements + defaults + u"</RECORD>";
        EXPECT_EQ(c.result, r.LoadFromXML(xml)) << WStringToUTF8(c.elements);
    }

    VLHeartBeatRequest r;
    // A refused load does not reset the request. The raw 6 stays in the transfer field, where a
    // caller can still see what was sent, while the operation itself holds 0.
    EXPECT_EQ(VLR_INVALID_DATA,
              r.LoadFromXML(VLStringWCHAR(u"<RECORD><OPERATION>6</OPERATION>") + defaults + u"</RECORD>"));
    EXPECT_EQ(0u, r.GetOperation());
    EXPECT_EQ(6u, r.GetTransferOperation());
}

TEST(HeartBeatRequestTest, MissingElementsTakeTheirDefaults) {
    VLHeartBeatRequest r;
    // SERVER is missing here and the load succeeds, because the default "Unknown" fills it in. An
    // empty SERVER element, as in ValidityRules, counts as given and is refused.
    ASSERT_EQ(
        0, r.LoadFromXML(u"<RECORD><VERSION>2</VERSION><OPERATION>1</OPERATION><COMPONENT>2</COMPONENT>"
                         u"<SERVERVERSION>1.0</SERVERVERSION><SERVERPLATFORM>2</SERVERPLATFORM></RECORD>"));
    EXPECT_EQ(u"Unknown", r.GetServer());
    EXPECT_EQ(u"Unknown", r.GetServerOSVersion());
    EXPECT_EQ(u"N/A", r.GetTargetServer());
    EXPECT_TRUE(r.GetSSL());
    EXPECT_FALSE(r.GetQMBXCapable());
    // A missing host address has no substitute text and does not make the request invalid.
    EXPECT_TRUE(r.GetHostAddr().empty());
    // No "ComponentStatus": the embedded status is left as its own load leaves it.
    EXPECT_EQ(ComponentTypeNone, r.GetComponentStatus().GetComponentType());
    EXPECT_EQ(1u, r.GetComponentStatus().GetVersion());
}

TEST(HeartBeatReplyTest, EngineRecordsReadBackFromAReply) {
    // The engine writes its salt state and the monitor's control into the
    // reply; the monitor takes them out by element and loads them.
    VLSaltState salt;
    // The salt is saved compact and wrapped in a ProxySalt element by hand, whereas the control's
    // text already brings its own ComponentControl element and is appended as it is. The "old"
    // values in SALT and PROXYACCT sit next to them to show that they do not get into the loaded
    // state.
    salt.SetSalt(u"00112233445566778899AABBCCDDEEFF");
    salt.SetAccount(u"proxy");
    salt.SetRightsGroup(u"rights");
    qv::event_monitor::EventComponentControl control;
    control.SetFilterTimeStamp(1700000000);
    ASSERT_TRUE(control.GetFilter().AddIncludedObject(u"{0A1B2C3D-0000-1111-2222-333344445555}", 2));
    control.GetFilter().ClassSet().insert(u"group");
    VLStringWCHAR saltXML;
    VLStringWCHAR controlXML;
    ASSERT_EQ(0, salt.SaveToXMLCompact(saltXML));
    ASSERT_EQ(0, control.SaveToXML(controlXML, 1, XMLLayoutFragment));
    const VLStringWCHAR reply =
        u"<RESULT><VERSION>2</VERSION><STATUS>0</STATUS><CMDSTATUS>0</CMDSTATUS>"
        u"<ProxySalt>" +
        saltXML +
        u"</ProxySalt><SALT>old</SALT><PROXYACCT>old</PROXYACCT>"
        u"<EventRecordBatchSize>100</EventRecordBatchSize>" +
        controlXML + u"</RESULT>";

    VLStringWCHAR inner;
    ASSERT_EQ(0, GetXMLElement(reply, u"ProxySalt", inner));
    VLSaltState gotSalt;
    ASSERT_EQ(0, gotSalt.LoadFromXML(inner));
    EXPECT_EQ(0, gotSalt.Compare(salt));
    // The time stamp is checked by itself, so the test does not depend on Compare covering it.
    EXPECT_EQ(salt.GetTimeStamp(), gotSalt.GetTimeStamp());

    ASSERT_EQ(0, GetXMLElement(reply, u"ComponentControl", inner, false, true));
    // The control is read in two steps: the general control takes the XML, then the typed one is
    // filled from it and must find the filter and its time stamp there.
    VLComponentControl plain;
    ASSERT_EQ(0, plain.LoadFromXML(inner));
    qv::event_monitor::EventComponentControl gotControl;
    ASSERT_EQ(0, gotControl.LoadFromComponentControl(plain));
    EXPECT_TRUE(gotControl.IsValid());
    EXPECT_EQ(1700000000, gotControl.GetFilterTimeStamp());
    EXPECT_EQ(0, gotControl.GetFilter().Compare(control.GetFilter()));
}

TEST(HeartBeatRequestTest, HooksAndCompare) {
    VLHeartBeatRequest r;
    // The hooks take just the save and load modes; values on either side, 2 and -1, are refused
    // with an error instead of being treated as one of them.
    EXPECT_EQ(VLR_INVALID_PARAMETER, r.OnBegin(2));
    EXPECT_EQ(VLR_INVALID_PARAMETER, r.OnEnd(-1));

    VLHeartBeatRequest a;
    VLHeartBeatRequest b;
    a.SetHostAddr(u"Host.Example.COM");
    b.SetHostAddr(u"host.example.com");
    // The differing server name must not matter: the result stays 0 because the host addresses are
    // equal apart from case. With "zeta" the order is decided by the address, and "host" sorts
    // before it.
    b.SetServer(u"other");
    EXPECT_EQ(0, a.Compare(b));
    b.SetHostAddr(u"zeta");
    EXPECT_EQ(-1, a.Compare(b));
}

}  // namespace
}  // namespace vl
