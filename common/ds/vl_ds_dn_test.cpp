/*
 * Checks how VLDistinguishedName parses, compares and copies names, and how its static helpers
 * treat escapes, mostly with tables of inputs and expected results. The ordering is also tried
 * over all triples of a list, because DNs serve as keys of sets. The last test sends values
 * through EscapeDNValue and Parse and expects them back unchanged. Each test builds its own
 * objects, so their order does not matter.
 */
#include "common/ds/vl_ds_dn.h"

#include <gtest/gtest.h>

#include <set>

#include "common/ds/vl_ds_escape.h"

namespace vl::ds {
namespace {

// One row of the parse table. When bOk is false, the fields after it are not looked at: the loop
// checks that the object is empty and moves on.
struct ParseCase {
    std::int32_t nKind;
    std::u16string sText;
    bool bOk;
    std::size_t nRDNs;
    std::u16string sLeafValue;  // value of the leaf's first pair
    bool bEscaped;
    bool bMultiValued;
    bool bTyped;
};

TEST(DistinguishedName, ParseEdgeCases) {
    // A doubled backslash in these literals is one in the text. The third row thus has three
    // before its first comma, an escaped backslash and an escaped comma, and two before its second
    // comma, which therefore splits.
    const ParseCase kCases[] = {
        {1, u"CN=a\\,b,DC=x", true, 2, u"a,b", true, false, true},
        {1, u"CN=a\\\\,DC=x", true, 2, u"a\\", true, false, true},  // escaped backslash, comma splits
        {1, u"CN=a\\\\\\,b\\\\,DC=x", true, 2, u"a\\,b\\", true, false,
         true},  // first comma escaped, second not
        {1, u"CN=\\4A", true, 1, u"J", true, false, true},
        {1, u"CN=\\4a", true, 1, u"J", true, false, true},
        {1, u"CN=\\4G", false, 0, u"", false, false, false},
        {1, u"CN=a\\", false, 0, u"", false, false, false},
        {3, u"CN=\\4A", false, 0, u"", false, false, false},
        {3, u"CN=a\\,b,DC=x", true, 2, u"a,b", true, false, true},
        {1, u"CN=a+CN=a,DC=x", false, 0, u"", false, false, false},
        {1, u"CN=a+cn=A,DC=x", false, 0, u"", false, false, false},  // duplicates compare without case
        {1, u"CN=a+UID=b,DC=x", true, 2, u"a", false, true, true},
        {1, u"CN=a,,DC=x", false, 0, u"", false, false, false},
        {1, u"CN=a,", false, 0, u"", false, false, false},
        {1, u"", false, 0, u"", false, false, false},
        {1, u"CN", false, 0, u"", false, false, false},
        {1, u"CN=a=b", true, 1, u"a=b", false, false, true},
        {2, u"a.b.c", true, 3, u"a", false, false, false},
        {2, u"CN=a.b.c", false, 0, u"", false, false, false},  // typed and untyped mixed
        {2, u"CN=a.DC=b", true, 2, u"a", false, false, true},
        {2, u"a\\.b.c", true, 2, u"a.b", true, false, false},
        {0, u"CN=a", false, 0, u"", false, false, false},
        // Hex escapes are gathered and decoded as UTF-8.
        {1, u"CN=\\C3\\A9,DC=x", true, 2, u"\u00e9", true, false, true},
        {1, u"CN=\\e2\\82\\ac", true, 1, u"\u20ac", true, false, true},
        {1, u"CN=\\F0\\9F\\98\\80x", true, 1, u"\U0001F600x", true, false, true},
        {1, u"CN=a\\C3\\A9b", true, 1, u"a\u00e9b", true, false, true},
        // A run that is not UTF-8 keeps one character per byte.
        {1, u"CN=\\E9", true, 1, u"\u00e9", true, false, true},
        {1, u"CN=\\C3\\28", true, 1, u"\u00c3(", true, false, true},
        {1, u"CN=a\\00b", true, 1, std::u16string(u"a\0b", 3), true, false, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.sText.begin(), c.sText.end()) + " kind " + std::to_string(c.nKind));
        VLDistinguishedName x(c.nKind);
        EXPECT_EQ(x.Parse(c.sText), c.bOk);
        EXPECT_EQ(x.IsParsed(), c.bOk);
        // Validity depends on the kind alone: text that fails to parse under kinds 1 to 3 still
        // leaves a valid object.
        EXPECT_EQ(x.IsValid(), c.nKind >= 1 && c.nKind <= 3);
        if (!c.bOk) {
            EXPECT_TRUE(x.GetComponents().empty());
            EXPECT_TRUE(x.GetDNString().empty());
            continue;
        }
        EXPECT_EQ(x.GetDNString(), c.sText);
        // Has to be fatal, because the next line indexes the first RDN.
        ASSERT_EQ(x.GetComponents().size(), c.nRDNs);
        EXPECT_EQ(x.GetComponents()[0][0].second, c.sLeafValue);
        EXPECT_EQ(x.IsEscaped(), c.bEscaped);
        EXPECT_EQ(x.IsMultiValued(), c.bMultiValued);
        EXPECT_EQ(x.IsTyped(), c.bTyped);
    }
}

TEST(DistinguishedName, RootAndDomain) {
    // The case differs from the constant's, to show that GetDNString returns the constant's
    // spelling and not the input.
    VLDistinguishedName xRoot(u"[root]");
    EXPECT_TRUE(xRoot.IsRoot());
    EXPECT_EQ(xRoot.GetDNString(), u"[Root]");
    EXPECT_TRUE(xRoot.GetComponents().empty());
    EXPECT_FALSE(xRoot.IsDomainDN());

    EXPECT_TRUE(VLDistinguishedName(u"DC=x,DC=y").IsDomainDN());
    EXPECT_TRUE(VLDistinguishedName(u"dc=x,dc=y").IsDomainDN());  // type tested without case
    EXPECT_FALSE(VLDistinguishedName(u"CN=a,DC=x").IsDomainDN());
    EXPECT_FALSE(VLDistinguishedName(u"DCX=a,DC=x").IsDomainDN());
    VLDistinguishedName xKind3(3);
    ASSERT_TRUE(xKind3.Parse(u"DC=x"));
    // The leaf is a domain component, but only kind 1 can be a domain DN.
    EXPECT_FALSE(xKind3.IsDomainDN());
}

TEST(DistinguishedName, CompareTable) {
    // n is the expected a.Compare(b); the loop also expects -n with the sides swapped.
    struct C {
        std::u16string a, b;
        int n;
    } const kCases[] = {
        {u"CN=A,DC=X", u"cn=a,dc=x", 0},
        {u"CN=a+UID=b,DC=x", u"uid=B+cn=A,DC=x", 0},
        {u"CN=a,DC=x", u"CN=a+UID=b,DC=x", -1},  // a sub-RDN is not equal to the whole RDN
        {u"[Root]", u"DC=x", -1},
        {u"[ROOT]", u"[root]", 0},
        {u"CN=a,DC=x", u"CN=a,DC=x,DC=y", -1},
        {u"CN=a,DC=x", u"CN=b,DC=x", -1},
        {u"CN=b,DC=x", u"CN=a,DC=y", 1},  // the leaf decides first
        {u"CN=a\\,b,DC=x", u"CN=a\\2Cb,DC=x", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.a.begin(), c.a.end()) + " vs " + std::string(c.b.begin(), c.b.end()));
        // Both names come straight from Parse with their pairs in written order, so the second row
        // passes only because CompareRDN sorts them.
        const VLDistinguishedName a(c.a), b(c.b);
        EXPECT_EQ(a.Compare(b), c.n);
        EXPECT_EQ(b.Compare(a), -c.n);
    }
    // Invalid < valid-not-parsed < parsed; kinds order numerically.
    const VLDistinguishedName xInvalid(0), xUnparsed(1), xParsed(u"CN=a");
    EXPECT_LT(xInvalid.Compare(xUnparsed), 0);
    EXPECT_LT(xUnparsed.Compare(xParsed), 0);
    // Kinds 0 and 5 are both invalid, and invalid names are equal whatever their kind.
    EXPECT_EQ(xInvalid.Compare(VLDistinguishedName(5)), 0);
    VLDistinguishedName xKind3(3);
    xKind3.Parse(u"CN=a");
    EXPECT_LT(xParsed.Compare(xKind3), 0);
}

TEST(DistinguishedName, OrderIsStrictWeak) {
    const std::u16string kTexts[] = {
        u"CN=a,DC=x",           u"CN=a+UID=b,DC=x", u"UID=b+CN=a,DC=x", u"CN=A+UID=c,DC=x",
        u"CN=a+UID=b+O=z,DC=x", u"UID=b,DC=x",      u"[Root]",          u"DC=x",
        u"cn=A,dc=X",           u"CN=b,DC=x",       u"O=a,DC=x"};
    std::vector<VLDistinguishedName> x;
    for (const auto& s : kTexts) x.emplace_back(s);
    for (const auto& a : x) {
        for (const auto& b : x) {
            // An exact negation can be expected because Compare yields only -1, 0 or 1.
            EXPECT_EQ(a.Compare(b), -b.Compare(a));
            for (const auto& c : x) {
                if (a.Compare(b) <= 0 && b.Compare(c) <= 0) {
                    EXPECT_LE(a.Compare(c), 0);
                }
                // Equality has to chain as well: a set keeps one of several equal names, and
                // without this rule its contents could depend on the order of insertion.
                if (a.Compare(b) == 0 && b.Compare(c) == 0) {
                    EXPECT_EQ(a.Compare(c), 0);
                }
            }
        }
    }
    const std::set<VLDistinguishedName> xSet(x.begin(), x.end());
    // 11 - 2 = 9: "UID=b+CN=a,DC=x" equals "CN=a+UID=b,DC=x", and "cn=A,dc=X" equals "CN=a,DC=x".
    EXPECT_EQ(xSet.size(), x.size() - 2);  // the reordered pair and the lower-case copy collapse
}

TEST(DistinguishedName, CopySortsPairs) {
    const VLDistinguishedName x(u"UID=b+CN=a,DC=x");
    EXPECT_EQ(x.GetComponents()[0][0].first, u"UID");  // parse keeps the written order
    const VLDistinguishedName y(x);
    // Pairs sort by value first, and "a" comes before "b", so CN=a moves ahead of UID=b; the text
    // checked next stays as written.
    EXPECT_EQ(y.GetComponents()[0][0].first, u"CN");
    EXPECT_EQ(y.GetDNString(), x.GetDNString());
    EXPECT_EQ(y.Compare(x), 0);
}

TEST(DistinguishedName, LeafAndParent) {
    // The two "abc" rows differ only in bValuesOnly: a missing type is refused when types are
    // wanted and ignored otherwise.
    struct L {
        std::u16string sText;
        std::int32_t nKind;
        bool bValuesOnly;
        std::u16string sExpected;
    } const kLeaf[] = {
        {u"CN=Doe\\, Jane,OU=Staff", 1, false, u"CN=Doe, Jane"},
        {u"CN=Doe\\, Jane,OU=Staff", 1, true, u"Doe, Jane"},
        {u"CN=x", 0, false, u""},
        {u"[root]", 1, false, u"[Root]"},
        {u"CN=a+UID=b,DC=x", 1, true, u"a+b"},
        {u"CN=a+UID=b,DC=x", 1, false, u"CN=a+UID=b"},
        {u"a.b", 2, false, u"a"},
        {u"abc", 1, false, u""},
        {u"abc", 1, true, u"abc"},
        {u"CN=\\4G,DC=x", 1, false, u""},
        {u"CN=\\C3\\A9,DC=x", 1, true, u"\u00e9"},
    };
    for (const auto& c : kLeaf) {
        EXPECT_EQ(VLDistinguishedName::GetLeafRDN(c.sText, c.nKind, c.bValuesOnly), c.sExpected)
            << std::string(c.sText.begin(), c.sText.end());
    }
    // The row "CN=a, DC=x" pins down that the space after the comma stays in the parent text, and
    // the last row that an escaped backslash does not protect the comma behind it.
    struct P {
        std::u16string sText;
        std::int32_t nKind;
        std::u16string sExpected;
    } const kParent[] = {
        {u"DC=x", 1, u"[Root]"},
        {u"CN=a\\,b,DC=x", 1, u"DC=x"},
        {u"CN=a, DC=x", 1, u" DC=x"},
        {u"[ROOT]", 1, u"[Root]"},
        {u"", 1, u""},
        {u"a.b.c", 2, u"b.c"},
        {u"CN=a,DC=x", 0, u""},
        {u"CN=a\\\\,DC=x", 1, u"DC=x"},
    };
    for (const auto& c : kParent) {
        EXPECT_EQ(VLDistinguishedName::GetParentDN(c.sText, c.nKind), c.sExpected)
            << std::string(c.sText.begin(), c.sText.end());
    }
}

TEST(DistinguishedName, FindUnescapedAndUnescape) {
    // One backslash escapes the comma; the two in the next line are an escaped backslash, so its
    // comma is found at index 3.
    EXPECT_EQ(VLDistinguishedName::FindUnescaped(0, u"a\\,b", u','), -1);
    EXPECT_EQ(VLDistinguishedName::FindUnescaped(0, u"a\\\\,b", u','), 3);
    EXPECT_EQ(VLDistinguishedName::FindUnescaped(1, u"\\,x", u','), 1);  // the start is never escaped
    EXPECT_EQ(VLDistinguishedName::FindUnescaped(0, u"", u','), -1);
    EXPECT_EQ(VLDistinguishedName::FindUnescaped(0, u"\\,a,b", u','), 3);

    std::u16string s = u"a\\+b";
    EXPECT_TRUE(VLDistinguishedName::UnescapeValue(s, 1));
    EXPECT_EQ(s, u"a+b");
    s = u"a\\.b";
    EXPECT_TRUE(VLDistinguishedName::UnescapeValue(s, 2));
    EXPECT_EQ(s, u"a.b");
    s = u"a\\,b";
    EXPECT_FALSE(VLDistinguishedName::UnescapeValue(s, 2));  // "," is not escapable in the dot form
    // Sets a new non-empty value, so that the emptiness checked below can come only from the call
    // with kind 0.
    s.assign(1, u'x');
    EXPECT_FALSE(VLDistinguishedName::UnescapeValue(s, 0));
    EXPECT_TRUE(s.empty());
}

TEST(DistinguishedName, EscapedValuesRoundTrip) {
    // The value with a NUL is built with an explicit length, as the literal alone would end after
    // "n".
    const std::u16string kValues[] = {u"a,b",
                                      u" lead",
                                      u"#hash",
                                      u"trail ",
                                      u"a\\b",
                                      u"x+y",
                                      u"q\"q",
                                      u"<>;=",
                                      u"mid # mid",
                                      std::u16string(u"n\0l", 3),
                                      u"\u00e9\u20ac\U0001F600",
                                      u"plain"};
    for (const auto& v : kValues) {
        for (std::int32_t nKind : {1, 3}) {
            std::u16string sEscaped;
            // Kind 3 has no hex escapes to write a NUL with, so EscapeDNValue is expected to
            // refuse that value, and there is nothing to parse back.
            const bool bHasNul = v.find(u'\0') != std::u16string::npos;
            ASSERT_EQ(EscapeDNValue(v, sEscaped, nKind), !(bHasNul && nKind == 3));
            if (bHasNul && nKind == 3) continue;
            VLDistinguishedName x(nKind);
            // The RDN behind the value exposes faulty escaping: a separator left bare would change
            // the number of RDNs or make the parse fail.
            ASSERT_TRUE(x.Parse(u"CN=" + sEscaped + u",DC=x"))
                << std::string(sEscaped.begin(), sEscaped.end());
            ASSERT_EQ(x.GetComponents().size(), 2u);
            EXPECT_EQ(x.GetComponents()[0][0].second, v);
        }
    }
    std::u16string sEscaped;
    // The value holds ".", "=", "+" and a backslash, which would split the text or escape its
    // neighbour if left bare; all of it has to come back as one value.
    ASSERT_TRUE(EscapeDNValue(u"a.b=c+d\\", sEscaped, 2));
    VLDistinguishedName xDot(2);
    ASSERT_TRUE(xDot.Parse(sEscaped + u".x"));
    EXPECT_EQ(xDot.GetComponents()[0][0].second, u"a.b=c+d\\");
    // An invalid kind is refused even for a value with nothing to escape.
    EXPECT_FALSE(EscapeDNValue(u"a", sEscaped, 0));
}

}  // namespace
}  // namespace vl::ds
