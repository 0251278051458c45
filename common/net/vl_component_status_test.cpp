/*
 * Checks the status and control documents through their XML: exact output, reloading, rejection of
 * bad type or version, and copying. Expected documents are written out in full, so a change in
 * element order, indentation or escaping shows up as a failure. Rejection tests start from text
 * with non-default values, which makes an empty field afterwards proof of a reset. The hooks are
 * also called directly with modes that a load or save does not use.
 */
#include "common/net/vl_component_status.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "tests/support/vl_document_test_support.h"

namespace vl {
namespace {

using vl::test::Document;

TEST(ComponentStatusTest, GoldenDocumentAndCompactForm) {
    VLComponentStatus status;
    status.SetComponentType(ComponentTypeEngine);
    status.SetAuthorized(true);
    // Logger holds markup characters so that the output shows the difference: it is escaped as
    // text, while the specific part below goes out as it stands.
    status.SetLogger(u"a&b<c>");
    status.SetComponentSpecific(u"<X>1</X>");
    std::string doc;
    ASSERT_EQ(0, status.SaveToXMLDocument(doc));
    EXPECT_EQ(Document({"<ComponentStatus>", "\t<Common>", "\t\t<Version>1</Version>",
                        "\t\t<ComponentType>1</ComponentType>", "\t\t<IsAuthorized>1</IsAuthorized>",
                        "\t\t<Logger>a&amp;b&lt;c&gt;</Logger>", "\t</Common>",
                        "\t<ComponentSpecific><X>1</X></ComponentSpecific>", "</ComponentStatus>"}),
              doc);
    // During the save this field held 1, which is how ComponentType got its value; OnEnd cleared
    // it.
    EXPECT_EQ(0u, status.GetTransferType());

    VLStringWCHAR compact;
    ASSERT_EQ(0, status.SaveToXMLCompact(compact));
    EXPECT_EQ(
        u"<ComponentStatus><Common><Version>1</Version><ComponentType>1</ComponentType>"
        u"<IsAuthorized>1</IsAuthorized><Logger>a&amp;b&lt;c&gt;</Logger></Common>"
        u"<ComponentSpecific><X>1</X></ComponentSpecific></ComponentStatus>",
        compact);

    // Loading the compact form must undo the escaping of Logger and leave the specific fragment
    // unchanged.
    VLComponentStatus back;
    ASSERT_EQ(0, back.LoadFromXML(compact));
    EXPECT_EQ(ComponentTypeEngine, back.GetComponentType());
    EXPECT_EQ(0u, back.GetTransferType());
    EXPECT_TRUE(back.IsAuthorized());
    EXPECT_EQ(u"a&b<c>", back.GetLogger());
    EXPECT_EQ(u"<X>1</X>", back.GetComponentSpecific());
    EXPECT_TRUE(back.IsValid());
}

TEST(ComponentStatusTest, ComponentTypeAndVersionChecks) {
    struct Case {
        const char16_t* type;
        const char16_t* version;
        VLResult result;
        ComponentType loaded;
    };
    // The type cases sit on both sides of the limits: 0 and 8 fail, 1 and 7 pass, and the largest
    // 32-bit value and a non-number fail too. The last two rows keep a good type and vary the
    // version, so the version check alone rejects them.
    const Case cases[] = {
        {u"0", u"1", VLR_INVALID_DATA, 0},
        {u"1", u"1", 0, 1},
        {u"2", u"1", 0, 2},
        {u"7", u"1", 0, 7},
        {u"8", u"1", VLR_INVALID_DATA, 0},
        {u"4294967295", u"1", VLR_INVALID_DATA, 0},
        {u"x", u"1", VLR_INVALID_DATA, 0},
        {u"2", u"2", VLR_INVALID_DATA, 0},
        {u"2", u"0", VLR_INVALID_DATA, 0},
    };
    for (const Case& c : cases) {
        const VLStringWCHAR xml = VLStringWCHAR(u"<ComponentStatus><Common><Version>") + c.version +
                                  u"</Version><ComponentType>" + c.type +
                                  u"</ComponentType><IsAuthorized>1</IsAuthorized><Logger>L</Logger></Common>"
                                  u"<ComponentSpecific><A/></ComponentSpecific></ComponentStatus>";
        VLComponentStatus s;
        // The label on failure is just the first character of the type, so 4294967295 shows as 4.
        EXPECT_EQ(c.result, s.LoadFromXML(xml)) << std::string(c.type, c.type + 1);
        EXPECT_EQ(c.loaded, s.GetComponentType());
        // Holds for the rows with version 2 and 0 as well, because the reset puts the version back
        // to 1.
        EXPECT_EQ(1u, s.GetVersion());
        EXPECT_EQ(0u, s.GetTransferType());
        // The text sets IsAuthorized, Logger and ComponentSpecific in every case, so empty values
        // here come from the reset and not from missing elements.
        if (c.result != 0) {
            // Rejected documents are reset.
            EXPECT_FALSE(s.IsAuthorized());
            EXPECT_TRUE(s.GetLogger().empty());
            EXPECT_TRUE(s.GetComponentSpecific().empty());
        }
    }
}

TEST(ComponentStatusTest, OptionalElementsMissingAndRawTextStripped) {
    VLComponentStatus s;
    // Version and ComponentType are the two elements this load supplies; everything else falls
    // back to its reset value.
    ASSERT_EQ(0, s.LoadFromXML(u"<ComponentStatus><Common><Version>1</Version>"
                               u"<ComponentType>2</ComponentType></Common></ComponentStatus>"));
    EXPECT_EQ(2u, s.GetComponentType());
    EXPECT_FALSE(s.IsAuthorized());
    EXPECT_TRUE(s.GetLogger().empty());
    EXPECT_TRUE(s.GetComponentSpecific().empty());

    // TAB, CR and LF go; markup and entities stay as they are.
    ASSERT_EQ(0,
              s.LoadFromXML(u"<ComponentStatus><Common><Version>1</Version><ComponentType>3</ComponentType>"
                            u"</Common><ComponentSpecific>\r\n\t<A>x &amp; y</A>\r\n\t<B/>\n"
                            u"</ComponentSpecific></ComponentStatus>"));
    EXPECT_EQ(u"<A>x &amp; y</A><B/>", s.GetComponentSpecific());
}

TEST(ComponentStatusTest, HooksRejectOtherModesWithoutChange) {
    VLComponentStatus s;
    s.SetComponentType(2);
    s.SetLogger(u"kept");
    // Mode 2 is neither load nor save. OnBegin must refuse it before touching a field, as a Reset
    // here would lose the type and the logger.
    EXPECT_EQ(VLR_INVALID_PARAMETER, s.OnBegin(2));
    EXPECT_EQ(VLR_INVALID_PARAMETER, s.OnEnd(2));
    EXPECT_EQ(2u, s.GetComponentType());
    EXPECT_EQ(u"kept", s.GetLogger());

    VLComponentControl c;
    c.SetComponentType(2);
    // A negative mode takes the same path as one that is too large.
    EXPECT_EQ(VLR_INVALID_PARAMETER, c.OnBegin(-1));
    EXPECT_EQ(VLR_INVALID_PARAMETER, c.OnEnd(2));
    EXPECT_EQ(2u, c.GetComponentType());
}

TEST(ComponentControlTest, GoldenDocumentAndRoundTrip) {
    VLComponentControl control;
    control.SetComponentType(ComponentTypeEngine);
    control.SetTimeStamp(1700000000ull);
    control.SetCredentials(u"<User>u</User>");
    // In the control document Logger is a fragment, so its tags must appear unescaped in the
    // output, unlike in the status test.
    control.SetLogger(u"<Level>3</Level>");
    std::string doc;
    ASSERT_EQ(0, control.SaveToXMLDocument(doc));
    // The specific part was never set, and an empty fragment is written as a self-closing element
    // rather than left out.
    EXPECT_EQ(
        Document({"<ComponentControl>", "\t<Common>", "\t\t<Version>1</Version>",
                  "\t\t<ComponentType>1</ComponentType>", "\t\t<TS>1700000000</TS>",
                  "\t\t<Credentials><User>u</User></Credentials>", "\t\t<Logger><Level>3</Level></Logger>",
                  "\t</Common>", "\t<ComponentSpecific/>", "</ComponentControl>"}),
        doc);

    VLStringWCHAR compact;
    ASSERT_EQ(0, control.SaveToXMLCompact(compact));
    VLComponentControl back;
    ASSERT_EQ(0, back.LoadFromXML(compact));
    EXPECT_EQ(1u, back.GetComponentType());
    EXPECT_EQ(1700000000ull, back.GetTimeStamp());
    EXPECT_EQ(u"<User>u</User>", back.GetCredentials());
    EXPECT_EQ(u"<Level>3</Level>", back.GetLogger());
    // The self-closing element loads back as empty text.
    EXPECT_TRUE(back.GetComponentSpecific().empty());

    VLComponentControl bad;
    // Type 9 is above the limit of 7. The text also carries a TS of 5, so the zero time stamp
    // checked next shows that the control's own Reset ran, not just the base one.
    EXPECT_EQ(VLR_INVALID_DATA, bad.LoadFromXML(u"<ComponentControl><Common><Version>1</Version>"
                                                u"<ComponentType>9</ComponentType><TS>5</TS></Common>"
                                                u"</ComponentControl>"));
    EXPECT_EQ(0u, bad.GetTimeStamp());
    EXPECT_FALSE(bad.IsValid());
}

TEST(ComponentStatusTest, AssignCopiesEveryFieldDeeply) {
    VLComponentStatus a;
    // 5 is accepted as a type although it has no named constant.
    a.SetComponentType(5);
    a.SetAuthorized(true);
    a.SetLogger(u"log");
    a.SetComponentSpecific(u"<S/>");
    VLComponentStatus b;
    b.Assign(a);
    // Changing the source after the copy shows that the two documents share no logger text.
    a.SetLogger(u"changed");
    EXPECT_EQ(5u, b.GetComponentType());
    EXPECT_TRUE(b.IsAuthorized());
    EXPECT_EQ(u"log", b.GetLogger());
    EXPECT_EQ(u"<S/>", b.GetComponentSpecific());
    // Neither document claims a specific part of its own, so Assign copied the stored fragment
    // without saving the source first.
    EXPECT_FALSE(b.HasSpecificPart());
    // Assigning a document to itself must return early; going on to Reset would empty the logger
    // checked below.
    b.Assign(b);
    EXPECT_EQ(u"log", b.GetLogger());
}

}  // namespace
}  // namespace vl
