// Security transform: the document (both versions, invalid rows, saving and
// reloading), read-only references, sharing, normalization and look-ups.
#include "common/ext/vl_fs_transform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fs/vl_fs_log.h"

namespace vl::fs {
namespace {

const VLStringWCHAR kSep(1, u'\u0004');

// CaptureWarnings locks this for each push, as a writer may run on whichever thread logs. The test
// clears the vector before installing the writer and reads it after removing the writer and
// joining its thread, so it takes no lock itself.
std::mutex g_xWarningsLock;
std::vector<VLStringWCHAR> g_xWarnings;

// Log writer that keeps the text of level 4 messages and drops the rest; it returns 0 for both.
VLResult CaptureWarnings(std::uint32_t nLevel, const VLStringWCHAR& sMessage) {
    std::lock_guard<std::mutex> x(g_xWarningsLock);
    if (nLevel == 4) g_xWarnings.push_back(sMessage);
    return 0;
}

// A document with the given inner elements.
VLStringWCHAR Doc(const VLStringWCHAR& sInner) {
    return u"<SecurityTransform>" + sInner + u"</SecurityTransform>";
}

// Builds a list in the version 2 form, where a row is the plain text of one ListItem, such as a,
// separator, b. Version 1 rows use Source and Target child elements instead and are written out by
// hand. Items are inserted unescaped, so they must not contain XML special characters.
VLStringWCHAR List(const char16_t* pName, std::initializer_list<VLStringWCHAR> xItems) {
    VLStringWCHAR s = u"<" + VLStringWCHAR(pName) + u">";
    for (const auto& i : xItems) s += u"<ListItem>" + i + u"</ListItem>";
    return s + u"</" + pName + u">";
}

const VLStringWCHAR kDir = UTF8ToWString(QV_BINARY_DIR);

// A transform that never loaded a document must still save a complete one: version 2, with flag
// rows such as "1,0" and "6,0", meaning principal type 1 or 6 with the flag off. Saving the
// reloaded copy must give identical text, so a load neither loses nor adds anything.
TEST(SecurityTransform, NewTransformSavesAndReloads) {
    VLSecurityTransformEx x;
    EXPECT_FALSE(x.GetIsNormalized());
    VLStringWCHAR sXML;
    ASSERT_EQ(0, x.SaveToXML(sXML, 0, 0));
    EXPECT_NE(VLStringWCHAR::npos, sXML.find(u"<Version>2</Version>")) << WStringToUTF8(sXML);
    for (const char16_t* p : {u"1,0", u"6,0"}) EXPECT_NE(VLStringWCHAR::npos, sXML.find(p));
    VLSecurityTransformEx y;
    ASSERT_EQ(0, y.LoadFromXML(sXML));
    VLStringWCHAR sAgain;
    ASSERT_EQ(0, y.SaveToXML(sAgain, 0, 0));
    EXPECT_EQ(sXML, sAgain);
}

// Loads a document, then saves it: the rules as they were read come back.
struct DocCase {
    const char* pName;
    VLStringWCHAR sDoc;
    VLResult nExpected;
    // Texts that must occur somewhere in the saved document, in no given order; left empty for
    // loads expected to fail.
    std::vector<const char16_t*> xExpectedInSave;
};

TEST(SecurityTransform, DocumentTable) {
    // In the first case the creator rules fold into the owner rules, type 2: both lists have the
    // key a*, so Y replaces X, and CreatorNoTrans 1 comes back as the flag row "2,1". The save is
    // in version 2 whatever version was read. A malformed row makes the whole load return 45,
    // whereas a well-formed flag row for an unknown type, "9,1", is kept.
    const DocCase cases[] = {
        {"version 1 by default; creator rows override owner rows",
         Doc(u"<OwnerMatchList><ListItem><Source>a*</Source><Target>X</Target></ListItem></OwnerMatchList>"
             u"<CreatorMatchList><ListItem><Source>a*</Source><Target>Y</Target></ListItem></"
             u"CreatorMatchList>"
             u"<CreatorNoTrans>1</CreatorNoTrans>"),
         0,
         {u"<OwnerMatchList>", u"a*\u0004Y", u"2,1", u"<Version>2</Version>"}},
        {"version 2 ignores creator rows",
         Doc(u"<Version>2</Version>" + List(u"CreatorSubList", {u"a" + kSep + u"b"}) +
             List(u"TrusteeSubList", {u"S-1-5-18" + kSep + u"S-1-5-32-544" + kSep + u"x"})),
         0,
         {u"S-1-5-18\u0004S-1-5-32-544\u0004x"}},
        {"row without separator", Doc(u"<Version>2</Version>" + List(u"OwnerSubList", {u"ab"})), 45, {}},
        {"separator first", Doc(u"<Version>2</Version>" + List(u"OwnerSubList", {kSep + u"b"})), 45, {}},
        {"separator last", Doc(u"<Version>2</Version>" + List(u"OwnerSubList", {u"a" + kSep})), 45, {}},
        {"version-1 row without Source",
         Doc(u"<TrusteeSubList><ListItem><Target>B</Target></ListItem></TrusteeSubList>"),
         45,
         {}},
        {"flag row outside 1-6 kept",
         Doc(u"<Version>2</Version>" + List(u"DroppedFlagList", {u"9,1"})),
         0,
         {u"9,1"}},
        {"flag row not decimal", Doc(u"<Version>2</Version>" + List(u"NoTransFlagList", {u"x,1"})), 45, {}},
        {"flag row with comma last",
         Doc(u"<Version>2</Version>" + List(u"NoTransFlagList", {u"3,"})),
         45,
         {}},
        {"version 3", Doc(u"<Version>3</Version>"), 45, {}},
    };
    for (const DocCase& c : cases) {
        VLSecurityTransformEx x;
        // Every case starts from rules that a failed load must clear.
        ASSERT_EQ(
            0, x.LoadFromXML(Doc(u"<Version>2</Version>" + List(u"GenericSubList", {u"p" + kSep + u"q"}))));
        EXPECT_EQ(c.nExpected, x.LoadFromXML(c.sDoc)) << c.pName;
        VLStringWCHAR sSaved;
        ASSERT_EQ(0, x.SaveToXML(sSaved, 0, 0));
        // Checked for good and bad documents alike: a load replaces the earlier rules instead of
        // merging with them, and one that returns 45 leaves the transform empty of them but still
        // able to save.
        EXPECT_EQ(VLStringWCHAR::npos, sSaved.find(u"p\u0004q")) << c.pName;
        for (const char16_t* p : c.xExpectedInSave)
            EXPECT_NE(VLStringWCHAR::npos, sSaved.find(p)) << c.pName << ": " << WStringToUTF8(sSaved);
    }
}

// Looks up one name, given in format 8, with a type 1 source context and no object path. The
// format starts at 99, a value no case expects, so a check for 0 or 8 proves that the look-up
// wrote it.
VLStringWCHAR TransformOf(VLSecurityTransformEx& x, fs_security_principal_type nType, const char16_t* pName,
                          VLResult* pResult = nullptr, std::uint32_t* pFormat = nullptr) {
    VLStringWCHAR sOut;
    std::uint32_t nFormat = 99;
    const VLResult r = x.TransformSecurityPrincipal(u"", VLFSContext(1), nType, pName, 8, sOut, nFormat);
    if (pResult) *pResult = r;
    if (pFormat) *pFormat = nFormat;
    return sOut;
}

TEST(SecurityTransform, NormalizeAndLookUp) {
    VLSecurityTransformEx x;
    VLResult r = 0;
    // Without normalization a look-up fails with 45 and yields no name, even though there are no
    // rules to apply.
    EXPECT_EQ(u"", TransformOf(x, 1, u"S-1-5-18", &r));
    EXPECT_EQ(45, r);

    const VLFSContext w(1);
    ASSERT_EQ(0, x.Normalize(w, kDir + u"/a", w, kDir + u"/b"));
    ASSERT_TRUE(x.GetIsNormalized());
    EXPECT_TRUE(x.GetFSContextTypesAreCompatible(1, 1));
    EXPECT_TRUE(x.GetTargetSecurityPrincipalNameFormatIsCompatible(1));
    std::uint32_t nFormat = 0;
    struct Case {
        const char16_t* pIn;
        const char16_t* pOut;
        std::uint32_t nFormat;
    };
    // With no rules loaded, a name maps to itself and keeps format 8. An empty name is a success
    // with format 0, and two leading asterisks are stripped from the result.
    for (const Case& c : {Case{u"S-1-5-21-1-2-3-500", u"S-1-5-21-1-2-3-500", 8}, Case{u"", u"", 0},
                          Case{u"**S-1-5-18", u"S-1-5-18", 8}}) {
        EXPECT_EQ(c.pOut, TransformOf(x, 1, c.pIn, &r, &nFormat)) << WStringToUTF8(c.pIn);
        EXPECT_EQ(0, r);
        EXPECT_EQ(c.nFormat, nFormat);
    }
    // Principal types run from 1 to 6, so 7 is rejected with 14 and an empty name.
    EXPECT_EQ(u"", TransformOf(x, 7, u"S-1-5-18", &r));
    EXPECT_EQ(14, r);
    VLStringWCHAR sOut;
    // The transform was normalized for a type 1 source, so a look-up that passes a type 2 source
    // is refused.
    EXPECT_EQ(14, x.TransformSecurityPrincipal(u"", VLFSContext(2), 1, u"S-1-5-18", 8, sOut, nFormat));
    EXPECT_TRUE(sOut.empty());

    // A second normalization for the same pair changes nothing; another pair is refused.
    VLStringWCHAR sBefore, sAfter;
    x.SaveToXML(sBefore, 0, 0);
    // Only the paths differ from the first call. That counts as the same pair, because the context
    // types decide; a type 3 target below does not.
    EXPECT_EQ(0, x.Normalize(w, kDir + u"/c", w, kDir + u"/d"));
    x.SaveToXML(sAfter, 0, 0);
    EXPECT_EQ(sBefore, sAfter);
    EXPECT_EQ(14, x.Normalize(w, kDir + u"/c", VLFSContext(3), u"SRV/VOL:x"));

    // A saved normalized transform loads as normalized and answers at once.
    VLSecurityTransformEx y;
    // No Normalize call is made on y: the normalized state travels in the saved document.
    ASSERT_EQ(0, y.LoadFromXML(sAfter));
    EXPECT_TRUE(y.GetIsNormalized());
    EXPECT_EQ(u"S-1-5-18", TransformOf(y, 2, u"S-1-5-18"));

    // Pairs that cannot be normalized.
    VLSecurityTransformEx z;
    EXPECT_EQ(14, z.Normalize(w, kDir + u"/a", VLFSContext(2), u"/b"));
    EXPECT_EQ(182, z.Normalize(VLFSContext(3), u"SRV/VOL:dir/a", w, kDir + u"/b"));
    // Both refusals above, 14 and 182, must leave the transform unnormalized.
    EXPECT_FALSE(z.GetIsNormalized());
}

TEST(SecurityTransform, RulesTypeBeforeGenericAndDrops) {
    VLSecurityTransformEx x;
    ASSERT_EQ(0, x.LoadFromXML(Doc(
                     u"<Version>2</Version>" + List(u"OwnerSubList", {u"S-1-5-18" + kSep + u"S-1-5-32-544"}) +
                     List(u"ModifierSubList", {u"S-1-5-19" + kSep + u"S-1-5-20"}) +
                     List(u"GenericSubList", {u"S-1-5-18" + kSep + u"S-1-5-32-545", u"*" + kSep + u"*"}))));
    const VLFSContext w(1);
    ASSERT_EQ(0, x.Normalize(w, kDir + u"/a", w, kDir + u"/b"));
    std::uint32_t nFormat = 0;
    VLResult r = 0;
    // S-1-5-18 has an owner rule to S-1-5-32-544 and a generic rule to S-1-5-32-545. Type 2 finds
    // the owner rule first; type 1 has no rule of its own and falls back to the generic one.
    EXPECT_EQ(u"S-1-5-32-544", TransformOf(x, 2, u"S-1-5-18", &r, &nFormat));  // own type wins
    EXPECT_EQ(8u, nFormat);
    EXPECT_EQ(u"S-1-5-32-545", TransformOf(x, 1, u"S-1-5-18"));    // generic
    // No exact row matches S-1-5-11, so the generic "*" row applies. Dropping a principal is a
    // success with an empty name and format 0, so callers must check the name and not just the
    // result.
    EXPECT_EQ(u"", TransformOf(x, 1, u"S-1-5-11", &r, &nFormat));  // "*" -> "*" drops
    EXPECT_EQ(0, r);
    EXPECT_EQ(0u, nFormat);
    EXPECT_EQ(u"S-1-5-20", TransformOf(x, 4, u"S-1-5-19"));  // modifier rules stay as written
}

TEST(SecurityTransform, ReadOnlyReferencesSharingAndDestruction) {
    VLSecurityTransformEx a;
    VLSecurityTransformEx b;
    // Assigned before the load on purpose: a's load must fill the shared rule data in place, or b
    // would normalize different rules and a would not become normalized.
    ASSERT_TRUE(b.Assign(a));
    ASSERT_EQ(0, a.LoadFromXML(Doc(u"<Version>2</Version>" +
                                   List(u"GenericSubList", {u"S-1-5-18" + kSep + u"S-1-5-32-544"}))));
    const VLFSContext w(1);
    ASSERT_EQ(0, b.Normalize(w, kDir + u"/a", w, kDir + u"/b"));
    EXPECT_TRUE(a.GetIsNormalized());  // shared data
    EXPECT_EQ(u"S-1-5-32-544", TransformOf(a, 1, u"S-1-5-18"));

    // While a look-up holds a reference, loading through that transform is refused.
    ASSERT_TRUE(a.AcquireReadOnlyData());
    // The refused load returns 45 and Clear returns false, both without touching the rules, as the
    // next look-up shows. Look-ups still work while the reference is held.
    EXPECT_EQ(45, a.LoadFromXML(Doc(u"<Version>2</Version>")));
    EXPECT_FALSE(a.Clear());
    EXPECT_EQ(u"S-1-5-32-544", TransformOf(a, 1, u"S-1-5-18"));
    ASSERT_TRUE(a.ReleaseReadOnlyData());

    // The destructor waits for the look-up thread's reference.
    auto* p = new VLSecurityTransformEx();
    ASSERT_EQ(0, p->Normalize(w, kDir + u"/a", w, kDir + u"/b"));
    ASSERT_TRUE(p->AcquireReadOnlyData());
    std::atomic<bool> bReleased{false};
    std::thread t([&] {
        // The delay keeps the reference held while the destructor starts, so that it has something
        // to wait for and logs it. The flag is set before the release; set afterwards, the
        // destructor could finish before the flag was visible and the check would fail at random.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        bReleased = true;
        p->ReleaseReadOnlyData();
    });
    g_xWarnings.clear();
    // Installed just around the delete, so that the first captured warning is the destructor's
    // own, naming the 1 reference still held.
    SetFSToolsLogWriters(&CaptureWarnings, nullptr);
    delete p;
    SetFSToolsLogWriters(nullptr, nullptr);
    EXPECT_TRUE(bReleased);
    t.join();
    ASSERT_FALSE(g_xWarnings.empty());
    EXPECT_EQ(
        u"VLSecurityTransformEx::~VLSecurityTransformEx() - Waiting for 1 read-only data references to be "
        u"released...",
        g_xWarnings.front());
}

}  // namespace
}  // namespace vl::fs
