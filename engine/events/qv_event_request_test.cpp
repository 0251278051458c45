// Reading monitors' event record requests, and their stored form.
#include "engine/events/qv_event_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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

// Stands before the posted bodies only; the stored fragment form begins directly with RECORD.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// The batch form exactly as the monitor's sender writes it.
std::string Batch(const std::string& sEREs, const std::string& sComponent = "2") {
    // Empty records give an EREs element that is present but empty, which is a different input
    // from a body without the element. Both must be refused, because IsValid looks only at the
    // resulting text.
    return kDeclaration + "<RECORD><VERSION>2</VERSION><COMPONENT>" + sComponent +
           "</COMPONENT><GUID>{aa55aa55-0000-4000-8000-0000000000dc}</GUID><NAME>DC1</NAME>"
           "<OPERATION>4</OPERATION>" +
           (sEREs.empty() ? "<EREs/>" : "<EREs>" + sEREs + "</EREs>") + "</RECORD>";
}

// The single-event form.
std::string Single(const std::string& sVersion = "1") {
    // kRecord brings its own Event element, the one the single-event map reads. There is no EREs
    // here, so the first load finds no records and fails validation, which is what sends
    // LoadPostedBody to the second form.
    return kDeclaration + "<RECORD><VERSION>" + sVersion +
           "</VERSION><COMPONENT>2</COMPONENT><GUID>{aa55aa55-0000-4000-8000-0000000000dc}</GUID>"
           "<NAME>DC1</NAME><OPERATION>4</OPERATION><SEQUENCE>42</SEQUENCE>" +
           kRecord + "</RECORD>";
}

// Runs each posted form, and the ways a body can miss validation, through the wide LoadPostedBody.
// A refused body still leaves the fields of its first load in the request, so version and sequence
// are expected for the refusals as well.
TEST(EventRequest, PostedFormsLoad) {
    const std::int64_t nNow = vl::GetTime();
    const std::string sEREs =
        "<ERE><Sequence>15</Sequence>" + kRecord + "</ERE><ERE><Sequence>16</Sequence>" + kRecord + "</ERE>";
    // The result is 0 for success or 45, the VLR_INVALID_DATA that OnEnd returns. Version and
    // sequence are the values left in the request after the call.
    struct Case {
        const char* name;
        std::string body;
        vl::VLResult result;
        std::int32_t version;
        std::uint64_t sequence;
    };
    // Each refusal breaks one condition of IsValid. For example, "single without Event" reads
    // VERSION 1 and SEQUENCE 3 in the first load, then fails in both forms for want of a record,
    // so 1 and 3 remain. "component 3" lies within 1 to 7 and is therefore taken over, but it is
    // not the monitor's 2.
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
        // A new request for each case, since a component left from an earlier load would survive a
        // COMPONENT of 0 or 8 and let the body pass.
        QVEventRequest x;
        EXPECT_EQ(x.LoadPostedBody(W(c.body)), c.result);
        EXPECT_EQ(x.GetVersion(), c.version);
        EXPECT_EQ(x.GetSequence(), c.sequence);
        // The remaining fields are checked for accepted bodies only; several of the refused ones
        // carry no NAME or another operation.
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
        // A fixed time in the past can be told from the clock. If the saved row lacked TRIGGER,
        // the load would put in the current time and the check below would fail.
        xPosted.SetTriggerTime(1700000123);
        VLStringWCHAR sStored;
        ASSERT_EQ(xPosted.SaveToXML(sStored, 0, vl::XMLLayoutFragment), 0);

        QVEventRequest xLoaded;
        // The row is read with the plain load, without the single-event attempt. This works for
        // both bodies because saving writes the record text to EREs, whichever element it came
        // from, and IsValid accepts VERSION 1 there.
        ASSERT_EQ(xLoaded.LoadFromXML(sStored), 0);
        EXPECT_EQ(xLoaded.GetVersion(), xPosted.GetVersion());
        EXPECT_EQ(xLoaded.GetName(), u"DC1");
        EXPECT_EQ(xLoaded.GetGUID(), u"{aa55aa55-0000-4000-8000-0000000000dc}");
        EXPECT_EQ(xLoaded.GetTriggerTime(), 1700000123);
        // A single-event request keeps its record's sequence number.
        EXPECT_EQ(xLoaded.GetSequence(), xPosted.GetSequence());
        // The record text holds tags of its own, so saving has to escape it and loading has to
        // undo that exactly once for the two to be equal.
        EXPECT_EQ(xLoaded.GetEREs(), xPosted.GetEREs());
        VLStringWCHAR sFDN;
        // The element is found in both shapes of record text, within an ERE for the batch and
        // directly for the single event.
        ASSERT_EQ(vl::GetXMLElement(xLoaded.GetEREs(), u"FDN", sFDN), 0);
        EXPECT_EQ(sFDN, kHeldFDN);
    }
}

// The stored row of a posted body, byte for byte: as the wide round trip
// (the posted text widened, loaded, saved and narrowed again) makes it, and
// as the UTF-8 reading of the batch form makes it without that trip.
TEST(EventRequest, StoredFormOfAPostedBodyIsTheWideRoundTripsByteForByte) {
    // Loads each body by both overloads and compares result codes, fields and stored bytes. No
    // expected value is written out: the wide way is the reference, so a case may be accepted or
    // refused as long as both ways agree.
    const std::string sMove =
        "<ERE><Sequence>100</Sequence><Event><Version>5</Version><Type>4</"
        "Type><GUID>{5a5a0000-0000-4000-8000-"
        "000000001000}</GUID><ObjectType>1</ObjectType><Class>user</Class><FDN><Old>CN=Bench User "
        "1000,OU=Before,"
        "DC=example,DC=test</Old><New>CN=Bench User "
        "1000,OU=After,DC=example,DC=test</New></FDN></Event></ERE>";
    // Has UTF-8 sequences of two, three and four bytes; the last becomes a surrogate pair in the
    // wide text. The entities and the control characters show whether both ways unescape and
    // escape alike.
    const std::string sWide =
        "<ERE><Sequence>7</Sequence><Event><Version>5</Version><Type>2</Type><FDN>CN=Zo\xC3\xAB \xC3\x9Cnal "
        "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 &apos;x&apos; &amp;amp;,DC=example</FDN><Attr>a\r\nb\tc"
        "</Attr></Event></ERE>";
    // The length is given because the text holds a NUL, at which construction from the bare
    // literal would stop. It counts the NUL as one character and must be changed along with the
    // text.
    const std::string sNUL("<ERE><Sequence>8</Sequence><Event><SAM>a\0b</SAM></Event></ERE>", 62);
    // Ends before NAME, so that the cases below can supply their own NAME, TRIGGER and SEQUENCE.
    const std::string sHeader =
        "<RECORD><VERSION>2</VERSION><COMPONENT>2</COMPONENT><GUID>{aa55aa55-0000-4000-8000-0000000000dc}"
        "</GUID>";
    const std::string sEREs = "<ERE><Sequence>15</Sequence>" + kRecord + "</ERE>";
    // The cases reach both branches of the UTF-8 overload: batch bodies it can read itself, and
    // bodies it hands to the wide load. 18446744073709551615 is the largest unsigned 64-bit value
    // and would not fit a signed sequence, while the TRIGGER of -5 needs a signed time.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"batch of moves", Batch(sMove + sMove + sMove)},
        {"escapes in records", Batch(sEREs + sEREs)},
        {"non-ASCII, CR LF and TAB", Batch(sWide)},
        {"NUL in a record", Batch(sNUL)},
        {"malformed UTF-8", Batch("<ERE><Sequence>9</Sequence><Event><SAM>\xFF\xE4\xB8</SAM></Event></ERE>")},
        {"escaped and non-ASCII NAME", kDeclaration + sHeader +
                                           "<NAME>D&amp;C \xC3\xA9</NAME><OPERATION>4"
                                           "</OPERATION><EREs>" +
                                           sEREs + "</EREs></RECORD>"},
        {"bare & in NAME", kDeclaration + sHeader + "<NAME>D&C</NAME><OPERATION>4</OPERATION><EREs>" + sEREs +
                               "</EREs></RECORD>"},
        {"unknown entity in EREs", Batch("<ERE><Event><SAM>&bogus;</SAM></Event></ERE>")},
        {"empty-tag forms", kDeclaration +
                                "<RECORD><VERSION>2</VERSION><COMPONENT>2</COMPONENT><GUID/><NAME />"
                                "<OPERATION>4</OPERATION><EREs>" +
                                sEREs + "</EREs></RECORD>"},
        {"NAME only inside the records", kDeclaration +
                                             "<RECORD><VERSION>2</VERSION><COMPONENT>2</COMPONENT>"
                                             "<OPERATION>4</OPERATION><EREs><ERE><NAME>X</NAME>" +
                                             kRecord + "</ERE></EREs></RECORD>"},
        {"numbers at their edges", kDeclaration + sHeader +
                                       "<NAME>DC1</NAME><TRIGGER>-5</TRIGGER><OPERATION>4"
                                       "</OPERATION><SEQUENCE>18446744073709551615"
                                       "</SEQUENCE><EREs>" +
                                       sEREs + "</EREs></RECORD>"},
        {"TRIGGER that is no number", kDeclaration + sHeader +
                                          "<NAME>DC1</NAME><TRIGGER>x1</TRIGGER>"
                                          "<OPERATION>4</OPERATION><EREs>" +
                                          sEREs + "</EREs></RECORD>"},
        {"unclosed EREs",
         kDeclaration + sHeader + "<NAME>DC1</NAME><OPERATION>4</OPERATION><EREs>" + sEREs + "</RECORD>"},
        {"no RECORD",
         "<VERSION>2</VERSION><COMPONENT>2</COMPONENT><OPERATION>4</OPERATION><EREs>" + sEREs + "</EREs>"},
        {"single-event form", Single()},
        {"component 3", Batch(sEREs, "3")},
        {"no XML", "not a request"},
        {"empty body", ""},
    };
    for (const auto& [pszName, sBody] : cases) {
        SCOPED_TRACE(pszName);
        // Both within one second, so that a TRIGGER taken from the clock
        // is the same on both sides.
        for (int nTry = 0; nTry < 5; ++nTry) {
            const std::int64_t nSecond = vl::GetTime();
            QVEventRequest xWide, xUTF8;
            const vl::VLResult nWide = xWide.LoadPostedBody(W(sBody));
            VLStringWCHAR sWideXML;
            if (nWide == 0) {
                EXPECT_EQ(xWide.SaveToXML(sWideXML, 0, vl::XMLLayoutFragment), 0);
            }
            // Filled beforehand, so that a refusal passes only if the call really empties the
            // text.
            std::string sStored = "left over";
            const vl::VLResult nUTF8 = xUTF8.LoadPostedBody(sBody, sStored);
            // The two loads may have read different seconds, so this round is dropped before they
            // are compared and a new one starts with new requests. A round within one second runs
            // on to the break.
            if (vl::GetTime() != nSecond) continue;
            ASSERT_EQ(nUTF8, nWide);
            // The wide way's XML is narrowed for the comparison; for a refused body the stored
            // text must be empty.
            EXPECT_EQ(sStored, nWide == 0 ? qvtest::U8(sWideXML) : std::string());
            // These are compared after a refusal too. The UTF-8 attempt works on a request of its
            // own, so when it fails, the target must hold just what the wide load leaves in it.
            EXPECT_EQ(xUTF8.GetVersion(), xWide.GetVersion());
            EXPECT_EQ(xUTF8.GetComponent(), xWide.GetComponent());
            EXPECT_EQ(xUTF8.GetOperation(), xWide.GetOperation());
            EXPECT_EQ(xUTF8.GetSequence(), xWide.GetSequence());
            EXPECT_EQ(xUTF8.GetTriggerTime(), xWide.GetTriggerTime());
            EXPECT_EQ(xUTF8.GetName(), xWide.GetName());
            EXPECT_EQ(xUTF8.GetGUID(), xWide.GetGUID());
            EXPECT_EQ(xUTF8.GetEREs(), xWide.GetEREs());
            // The parser reads the request back from its row: it is the one
            // that was posted.
            if (nWide == 0) {
                // Starts from a fresh request with component 0, so the 2 expected below can come
                // only from the row.
                QVEventRequest xBack;
                EXPECT_EQ(xBack.LoadFromXML(W(sStored)), 0);
                EXPECT_EQ(xBack.GetVersion(), xWide.GetVersion());
                EXPECT_EQ(xBack.GetComponent(), xWide.GetComponent());
                EXPECT_EQ(xBack.GetOperation(), xWide.GetOperation());
                EXPECT_EQ(xBack.GetSequence(), xWide.GetSequence());
                EXPECT_EQ(xBack.GetTriggerTime(), xWide.GetTriggerTime());
                EXPECT_EQ(xBack.GetName(), xWide.GetName());
                EXPECT_EQ(xBack.GetGUID(), xWide.GetGUID());
                EXPECT_EQ(xBack.GetEREs(), xWide.GetEREs());
                // Compares the GUID in upper case, or the NAME when the row has no GUID, so that
                // records read from the row are counted under the same owner as when they were
                // posted.
                EXPECT_EQ(xBack.GetDuplicateKeyOwner(), xWide.GetDuplicateKeyOwner());
            }
            break;
        }
    }
}

// The stored row as it has always been written (rows that are already on
// disk are read back in this form).
TEST(EventRequest, StoredFormKeepsItsLayout) {
    // Carries TRIGGER, because otherwise the clock would enter the stored text and no fixed
    // expectation could match.
    const std::string sBody = kDeclaration +
                              "<RECORD><VERSION>2</VERSION><COMPONENT>2</"
                              "COMPONENT><GUID>{aa55aa55-0000-4000-8000-0000000000dc}</GUID>"
                              "<NAME>D&amp;C\xC3\xA9</NAME><TRIGGER>1700000123</TRIGGER><OPERATION>4</"
                              "OPERATION><EREs><ERE><Sequence>3"
                              "</Sequence><Event><FDN>CN=a &amp;amp; b \xE4\xB8\xAD "
                              "&quot;q&apos;</FDN></Event></ERE></EREs></RECORD>";
    // Loading unescapes the record text once and saving escapes it once. The posted &amp;amp; is
    // held as &amp; and written as &amp;amp; again, whereas the plain tags come out as &lt;ERE&gt;
    // and &apos; comes back as &#39;. SEQUENCE is written as 0 although the body had none.
    const std::string sExpected =
        "<RECORD>\r\n\t<VERSION>2</VERSION>\r\n\t<COMPONENT>2</"
        "COMPONENT>\r\n\t<GUID>{aa55aa55-0000-4000-8000-"
        "0000000000dc}</GUID>\r\n\t<NAME>D&amp;C\xC3\xA9</NAME>\r\n\t<TRIGGER>1700000123</"
        "TRIGGER>\r\n\t<OPERATION>"
        "4</OPERATION>\r\n\t<EREs>&lt;ERE&gt;&lt;Sequence&gt;3&lt;/Sequence&gt;&lt;Event&gt;&lt;FDN&gt;CN=a "
        "&amp;amp; b \xE4\xB8\xAD &quot;q&#39;&lt;/FDN&gt;&lt;/Event&gt;&lt;/ERE&gt;</EREs>\r\n\t<SEQUENCE>0"
        "</SEQUENCE>\r\n</RECORD>\r\n";
    QVEventRequest xWide;
    ASSERT_EQ(xWide.LoadPostedBody(W(sBody)), 0);
    VLStringWCHAR sWideXML;
    ASSERT_EQ(xWide.SaveToXML(sWideXML, 0, vl::XMLLayoutFragment), 0);
    // Both ways are held against the same literal. Comparing them only with each other would miss
    // a change that altered both alike, and rows already stored depend on this form.
    EXPECT_EQ(qvtest::U8(sWideXML), sExpected);
    QVEventRequest xUTF8;
    std::string sStored;
    ASSERT_EQ(xUTF8.LoadPostedBody(sBody, sStored), 0);
    EXPECT_EQ(sStored, sExpected);
}

// Fills a request step by step. Saving ends in the same OnEnd validation as loading, so the result
// stays 45 until component, version, operation and records are all in place.
TEST(EventRequest, InvalidRequestIsNotSaved) {
    QVEventRequest x;
    VLStringWCHAR sXML;
    EXPECT_EQ(x.SaveToXML(sXML, 0, vl::XMLLayoutFragment), 45);
    x.SetComponent(2);
    x.SetOperation(4);
    x.SetVersion(2);
    EXPECT_EQ(x.SaveToXML(sXML, 0, vl::XMLLayoutFragment), 45);  // no records
    // An empty ERE is enough, since validation asks only whether the text is empty and does not
    // parse it.
    x.SetEREs(u"<ERE/>");
    EXPECT_EQ(x.SaveToXML(sXML, 0, vl::XMLLayoutFragment), 0);
}

TEST(EventRequest, CopyKeepsTheTargetsComponentAndCompareBySequence) {
    QVEventRequest xSource;
    ASSERT_EQ(xSource.LoadPostedBody(W(Single())), 0);
    QVEventRequest xTarget;
    // Differs from the source's 2 and from the initial 0, so a component that was copied or reset
    // would show.
    xTarget.SetComponent(5);
    xTarget = xSource;
    EXPECT_EQ(xTarget.GetComponent(), 5);
    EXPECT_EQ(xTarget.GetEREs(), xSource.GetEREs());
    EXPECT_EQ(xTarget.GetSequence(), 42u);
    // A constructed copy has no earlier component to keep and so has the initial 0, although the
    // source holds 2.
    EXPECT_EQ(QVEventRequest(xSource).GetComponent(), 0);
    // A move is the copy that takes the texts over.
    QVEventRequest xMoved{QVEventRequest(xTarget)};
    EXPECT_EQ(xMoved.GetComponent(), 0);
    EXPECT_EQ(xMoved.GetEREs(), xSource.GetEREs());
    EXPECT_EQ(xMoved.GetSequence(), 42u);
    // The target's 5 must survive move assignment just as it survived the copy.
    xTarget = std::move(xMoved);
    EXPECT_EQ(xTarget.GetComponent(), 5);
    // Compared with xSource, as the texts of xMoved have been taken over and can no longer be
    // relied on.
    EXPECT_EQ(xTarget.GetEREs(), xSource.GetEREs());

    QVEventRequest xOther;
    xOther.SetName(u"another");
    // Both sequences are 0; the differing name plays no part.
    EXPECT_EQ(xOther.Compare(QVEventRequest()), 0);  // batches compare equal
    // All bits set is the largest unsigned value. Read as signed it would be -1, below the 42 of
    // xSource, and both results below would be reversed.
    xOther.SetSequence(~0ull);
    EXPECT_EQ(xOther.Compare(xSource), 1);  // unsigned
    EXPECT_EQ(xSource.Compare(xOther), -1);
    xOther.SetSequence(42);
    EXPECT_EQ(xOther.Compare(xSource), 0);
}

}  // namespace
