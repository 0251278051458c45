// Reading monitors' event record requests, and their stored form.
#include "engine/events/qv_event_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"
#include "tests/support/wide_text.h"

namespace {

using vl::VLStringWCHAR;
using vl::qv::engine::QVEventRequest;

using qvtest::W;

// A record as the monitor stores it in an ERE: values escaped, tags plain.
const std::string kRecord =
    "<Event><Version>5</Version><Type>1</Type><ObjectType>1</ObjectType>"
    "<GUID>{0f1e2d3c-0000-4000-8000-000000000001}</GUID><Class>user</Class><CreateTS>1700000000</CreateTS>"
    "<SAM>jd</SAM><FDN>CN=J &amp; D &lt;x&gt; &#39;q&#39; "
    "&quot;r&quot;,OU=Staff,DC=example,DC=com</FDN></Event>";
// The same FDN as the parser reads it between the tags of the held record.
const VLStringWCHAR kHeldFDN = u"CN=J & D <x> 'q' \"r\",OU=Staff,DC=example,DC=com";

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// The batch form exactly as the monitor's sender writes it.
std::string Batch(const std::string& sEREs, const std::string& sComponent = "2") {
    return kDeclaration + "<RECORD><VERSION>2</VERSION><COMPONENT>" + sComponent +
           "</COMPONENT><GUID>{aa55aa55-0000-4000-8000-0000000000dc}</GUID><NAME>DC1</NAME>"
           "<OPERATION>4</OPERATION>" +
           (sEREs.empty() ? "<EREs/>" : "<EREs>" + sEREs + "</EREs>") + "</RECORD>";
}

// The single-event form.
std::string Single(const std::string& sVersion = "1") {
    return kDeclaration + "<RECORD><VERSION>" + sVersion +
           "</VERSION><COMPONENT>2</COMPONENT><GUID>{aa55aa55-0000-4000-8000-0000000000dc}</GUID>"
           "<NAME>DC1</NAME><OPERATION>4</OPERATION><SEQUENCE>42</SEQUENCE>" +
           kRecord + "</RECORD>";
}

TEST(EventRequest, PostedFormsLoad) {
    const std::int64_t nNow = vl::GetTime();
    const std::string sEREs =
        "<ERE><Sequence>15</Sequence>" + kRecord + "</ERE><ERE><Sequence>16</Sequence>" + kRecord + "</ERE>";
    struct Case {
        const char* name;
        std::string body;
        vl::VLResult result;
        std::int32_t version;
        std::uint64_t sequence;
    };
    const Case cases[] = {
        {"batch", Batch(sEREs), 0, 2, 0},
        {"single", Single(), 0, 1, 42},
        // VERSION 1 in the batch form: its EREs text is the one record.
        {"batch of version 1",
         kDeclaration +
             "<RECORD><VERSION>1</VERSION><COMPONENT>2</COMPONENT><NAME>DC1</NAME>"
             "<OPERATION>4</OPERATION><EREs>" +
             kRecord + "</EREs></RECORD>",
         0, 1, 0},
        {"no EREs",
         kDeclaration + "<RECORD><VERSION>2</VERSION><COMPONENT>2</COMPONENT><OPERATION>4</OPERATION>"
                        "</RECORD>",
         45, 2, 0},
        {"empty EREs", Batch(""), 45, 2, 0},
        {"single without Event",
         kDeclaration + "<RECORD><VERSION>1</VERSION><COMPONENT>2</COMPONENT><OPERATION>4</OPERATION>"
                        "<SEQUENCE>3</SEQUENCE></RECORD>",
         45, 1, 3},
        // A component number outside 1 to 7 leaves the component unset.
        {"component 0", Batch(sEREs, "0"), 45, 2, 0},
        {"component 8", Batch(sEREs, "8"), 45, 2, 0},
        {"component 3", Batch(sEREs, "3"), 45, 2, 0},
        {"single of version 2", Single("2"), 45, 2, 42},
        {"operation 5",
         kDeclaration + "<RECORD><VERSION>2</VERSION><COMPONENT>2</COMPONENT><OPERATION>5</OPERATION><EREs>" +
             sEREs + "</EREs></RECORD>",
         45, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVEventRequest x;
        EXPECT_EQ(x.LoadPostedBody(W(c.body)), c.result);
        EXPECT_EQ(x.GetVersion(), c.version);
        EXPECT_EQ(x.GetSequence(), c.sequence);
        if (c.result != 0) continue;
        EXPECT_EQ(x.GetComponent(), 2);
        EXPECT_EQ(x.GetOperation(), 4);
        EXPECT_EQ(x.GetName(), u"DC1");
        // No TRIGGER: the time of the load.
        EXPECT_LE(std::abs(x.GetTriggerTime() - nNow), 2);
    }
}

// Posted body -> stored row text -> restart -> the record's values as the
// parser reads them.
TEST(EventRequest, StoredFormKeepsRecordsAndSequence) {
    const std::string sEREs = "<ERE><Sequence>15</Sequence>" + kRecord + "</ERE>";
    for (const std::string& sBody : {Batch(sEREs), Single()}) {
        QVEventRequest xPosted;
        ASSERT_EQ(xPosted.LoadPostedBody(W(sBody)), 0);
        xPosted.SetTriggerTime(1700000123);
        VLStringWCHAR sStored;
        ASSERT_EQ(xPosted.SaveToXML(sStored, 0, vl::XMLLayoutFragment), 0);

        QVEventRequest xLoaded;
        ASSERT_EQ(xLoaded.LoadFromXML(sStored), 0);
        EXPECT_EQ(xLoaded.GetVersion(), xPosted.GetVersion());
        EXPECT_EQ(xLoaded.GetName(), u"DC1");
        EXPECT_EQ(xLoaded.GetGUID(), u"{aa55aa55-0000-4000-8000-0000000000dc}");
        EXPECT_EQ(xLoaded.GetTriggerTime(), 1700000123);
        // A single-event request keeps its record's sequence number.
        EXPECT_EQ(xLoaded.GetSequence(), xPosted.GetSequence());
        EXPECT_EQ(xLoaded.GetEREs(), xPosted.GetEREs());
        VLStringWCHAR sFDN;
        ASSERT_EQ(vl::GetXMLElement(xLoaded.GetEREs(), u"FDN", sFDN), 0);
        EXPECT_EQ(sFDN, kHeldFDN);
    }
}

TEST(EventRequest, InvalidRequestIsNotSaved) {
    QVEventRequest x;
    VLStringWCHAR sXML;
    EXPECT_EQ(x.SaveToXML(sXML, 0, vl::XMLLayoutFragment), 45);
    x.SetComponent(2);
    x.SetOperation(4);
    x.SetVersion(2);
    EXPECT_EQ(x.SaveToXML(sXML, 0, vl::XMLLayoutFragment), 45);  // no records
    x.SetEREs(u"<ERE/>");
    EXPECT_EQ(x.SaveToXML(sXML, 0, vl::XMLLayoutFragment), 0);
}

TEST(EventRequest, CopyKeepsTheTargetsComponentAndCompareBySequence) {
    QVEventRequest xSource;
    ASSERT_EQ(xSource.LoadPostedBody(W(Single())), 0);
    QVEventRequest xTarget;
    xTarget.SetComponent(5);
    xTarget = xSource;
    EXPECT_EQ(xTarget.GetComponent(), 5);
    EXPECT_EQ(xTarget.GetEREs(), xSource.GetEREs());
    EXPECT_EQ(xTarget.GetSequence(), 42u);
    EXPECT_EQ(QVEventRequest(xSource).GetComponent(), 0);
    // A move is the copy that takes the texts over.
    QVEventRequest xMoved{QVEventRequest(xTarget)};
    EXPECT_EQ(xMoved.GetComponent(), 0);
    EXPECT_EQ(xMoved.GetEREs(), xSource.GetEREs());
    EXPECT_EQ(xMoved.GetSequence(), 42u);
    xTarget = std::move(xMoved);
    EXPECT_EQ(xTarget.GetComponent(), 5);
    EXPECT_EQ(xTarget.GetEREs(), xSource.GetEREs());

    QVEventRequest xOther;
    xOther.SetName(u"another");
    EXPECT_EQ(xOther.Compare(QVEventRequest()), 0);  // batches compare equal
    xOther.SetSequence(~0ull);
    EXPECT_EQ(xOther.Compare(xSource), 1);  // unsigned
    EXPECT_EQ(xSource.Compare(xOther), -1);
    xOther.SetSequence(42);
    EXPECT_EQ(xOther.Compare(xSource), 0);
}

}  // namespace
