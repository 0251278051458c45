/*
 * Pins the header-value splitters and the cookie class through their public functions. The
 * splitter tests fix what the request parser builds on: which pieces come out, how quotes and
 * trimming interact, and that a refused call leaves no old pieces behind. The cookie tests take a
 * name and value from ParseItem or Set, change attributes through the setters and look at the text
 * produced for a Set-Cookie or Cookie line. Whole lines are compared in several places, so the
 * order and spelling of the attributes count as part of the contract.
 */
#include "common/net/vl_http_cookie.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

namespace vl::http {
namespace {

using Pieces = std::vector<std::string>;

// The separator is matched as a whole string, so "\r\n" is one cut and not two. Text that ends in
// a separator yields a last empty piece, which is why the head parsers skip empty lines.
TEST(HttpSplitters, PlainSplit) {
    struct Case {
        const char* text;
        const char* separator;
        VLResult result;
        Pieces pieces;
    } cases[] = {
        {"a;b", ";", 0, {"a", "b"}},
        {"a;", ";", 0, {"a", ""}},
        {";;", ";", 0, {"", "", ""}},
        {"a\r\nb\r\n", "\r\n", 0, {"a", "b", ""}},
        {"", ";", 0, {}},
        {"a;b", "", 14, {}},
    };
    for (const Case& c : cases) {
        // The stale piece shows that the output is cleared even by the rows that add nothing: the
        // empty text and the refused empty separator.
        Pieces out{"stale"};
        EXPECT_EQ(SplitStringToArray(out, c.text, c.separator), c.result) << c.text;
        EXPECT_EQ(out, c.pieces) << c.text;
    }
}

TEST(HttpSplitters, QuoteAwareSplits) {
    std::list<std::string> list;
    // Of the two semicolons only the first is outside quotes. Trimming then removes the outer
    // blanks and the tab but leaves the quotes in place.
    ASSERT_EQ(SplitQuotedList(";", " a=1 ;\tb=\"x;y\" ", list, " \t"), 0);
    EXPECT_EQ(list, (std::list<std::string>{"a=1", "b=\"x;y\""}));
    // An escaped quote keeps the quoted stretch open; an unterminated quote
    // runs to the end.
    ASSERT_EQ(SplitQuotedList(";", "a=\"p\"\";q\";b;c=\"open;rest", list, ""), 0);
    // The doubled quote after p does not close the stretch, so ";q" still belongs to the first
    // piece; the single quote after q closes it and the next semicolon cuts.
    EXPECT_EQ(list, (std::list<std::string>{"a=\"p\"\";q\"", "b", "c=\"open;rest"}));
    EXPECT_EQ(SplitQuotedList(";", "a", list, " \""), 14);
    EXPECT_EQ(SplitQuotedList("", "a", list, ""), 14);

    Pieces pairs;
    // The second "=" stands inside quotes and does not cut. Unquoting then drops the outer quotes
    // and halves the doubled ones.
    ASSERT_EQ(SplitQuotedPairs(pairs, "name=\"say \"\"hi\"\"=x\"", "=", ""), 0);
    EXPECT_EQ(pairs, (Pieces{"name", "say \"hi\"=x"}));
    // Text without a separator comes back as one piece; the Content-Type parser tests the piece
    // count to spot a parameter without a value.
    ASSERT_EQ(SplitQuotedPairs(pairs, "flag", "=", ""), 0);
    EXPECT_EQ(pairs, (Pieces{"flag"}));
    EXPECT_EQ(SplitQuotedPairs(pairs, "a=b", "=", "\""), 14);
    // The list still held "flag" from the call before, so this proves clearing on failure.
    EXPECT_TRUE(pairs.empty());

    EXPECT_EQ(TrimCharsA(" \t \t", " \t"), "");
    EXPECT_EQ(TrimCharsA("\t a b \t", " \t"), "a b");
    EXPECT_EQ(TrimCharsA("ab", ""), "ab");
    // The result also gets enclosing quotes, not just doubled inner ones, so it can be written
    // directly after a "=".
    EXPECT_EQ(QuoteText("a\"b"), "\"a\"\"b\"");
}

// Only the first "=" divides, so "a=b=c" keeps "b=c" as value. The "%24a" row shows that the "$"
// rule is applied to the decoded name, and "$Version" has its own code, 157, where another "$"
// name gives 45.
TEST(HttpCookie, ParseItem) {
    struct Case {
        const char* item;
        VLResult result;
        const char* name;
        const char* value;
    } cases[] = {
        {"a=b", 0, "a", "b"},
        {"a=", 0, "a", ""},
        {"a=b=c", 0, "a", "b=c"},
        {"a%20b=c%3Bd", 0, "a b", "c;d"},
        {"=b", 45, "", ""},
        {"ab", 45, "", ""},
        {"$a=b", 45, "", ""},
        {"%24a=b", 45, "", ""},
        {"$Version=\"1\"; a=b", 157, "", ""},
        {"", 14, "", ""},
    };
    for (const Case& c : cases) {
        VLHttpCookie cookie;
        EXPECT_EQ(cookie.ParseItem(c.item), c.result) << c.item;
        EXPECT_EQ(cookie.GetName(), c.name) << c.item;
        EXPECT_EQ(cookie.GetValue(), c.value) << c.item;
        // The creation time is stamped on success only; a refused item must leave it at 0, like
        // the name and value.
        EXPECT_EQ(cookie.GetCreationTime() != 0, c.result == 0) << c.item;
    }
}

TEST(HttpCookie, SetAndDomain) {
    VLHttpCookie cookie;
    EXPECT_EQ(cookie.Set("", "v"), 45);
    // A refused name must not let the other arguments through: the domain stays empty although one
    // was passed.
    EXPECT_EQ(cookie.Set("$n", "v", "example.com", "/"), 45);
    EXPECT_TRUE(cookie.GetDomain().empty());
    ASSERT_EQ(cookie.Set("n", "v", "example.com", "/p"), 0);
    EXPECT_EQ(cookie.GetDomain(), ".example.com");
    EXPECT_EQ(cookie.GetPath(), "/p");
    cookie.SetDomain(".x.org");
    EXPECT_EQ(cookie.GetDomain(), ".x.org");
    cookie.SetDomain("");
    EXPECT_EQ(cookie.GetDomain(), "");
}

TEST(HttpCookie, SetCookieForm) {
    VLHttpCookie cookie;
    ASSERT_EQ(cookie.Set("n", "v;1", "example.com", ""), 0);
    // The semicolon in the value has to leave as %3B, or a reader would end the value at "v". The
    // empty path gives no path attribute.
    EXPECT_EQ(cookie.ToSetCookieString(), "n=v%3B1; domain=.example.com; HttpOnly; SameSite=Strict");
    // Setting an expiry also ends the session state, so even time 0 writes an expires attribute,
    // the first second of 1970.
    cookie.SetExpiry(0);
    cookie.SetSecure(true);
    EXPECT_EQ(cookie.ToSetCookieString(),
              "n=v%3B1; domain=.example.com; expires=Thu, 01-Jan-1970 00:00:00 GMT; "
              "Secure; HttpOnly; SameSite=Strict");
    cookie.SetExpiry(1700000000);
    EXPECT_NE(cookie.ToSetCookieString().find("; expires=Tue, 14-Nov-2023 22:13:20 GMT"), std::string::npos);
    // Only version 0 has a Set-Cookie form here; any attributes already set make no difference.
    cookie.SetVersion(1);
    EXPECT_EQ(cookie.ToSetCookieString(), "");
    EXPECT_EQ(VLHttpCookie().ToSetCookieString(), "");

    // A path that could end the attribute is not written.
    VLHttpCookie odd;
    // Set accepts the path and the composer leaves it out; the rest of the cookie is still
    // written.
    ASSERT_EQ(odd.Set("n", "v", "", "/a;b"), 0);
    EXPECT_EQ(odd.ToSetCookieString(), "n=v; HttpOnly; SameSite=Strict");
}

// Every cookie is Secure over TLS, HttpOnly and SameSite=Strict unless its
// setter relaxes them; the session token keeps path=/ and HttpOnly.
TEST(HttpCookie, SetCookieFlags) {
    struct Case {
        const char* name;
        bool bHttpOnly;
        const char* sameSite;
        bool bTls;
        const char* expected;
    } cases[] = {
        {"Token", true, "Strict", false, "Token=T; path=/QV; HttpOnly; SameSite=Strict"},
        {"Token", true, "Strict", true, "Token=T; path=/QV; Secure; HttpOnly; SameSite=Strict"},
        {"Admin", false, "Lax", true, "Admin=T; path=/QV; Secure; SameSite=Lax"},
        {"Admin", false, "", false, "Admin=T; path=/QV"},
        {kHttpTokenName, false, "Strict", false, "VLTOKEN=T; path=/; HttpOnly; SameSite=Strict"},
        {kHttpTokenName, false, "", true, "VLTOKEN=T; path=/; Secure; HttpOnly"},
    };
    for (const Case& c : cases) {
        VLHttpCookie cookie;
        // The same path is given to all rows, so "path=/" in the token rows shows that the stored
        // path is overridden for that name.
        ASSERT_EQ(cookie.Set(c.name, "T", "", "/QV"), 0);
        cookie.SetHttpOnly(c.bHttpOnly);
        // An empty text is a legal choice that removes the attribute, hence the true result for
        // those rows as well.
        ASSERT_TRUE(cookie.SetSameSite(c.sameSite));
        // SetSecure is not called in this table; Secure appears through the channel argument
        // alone.
        EXPECT_EQ(cookie.ToSetCookieString(c.bTls), c.expected);
    }
    VLHttpCookie cookie;
    EXPECT_FALSE(cookie.SetSameSite("Strict; Secure"));
    EXPECT_EQ(cookie.GetSameSite(), "Strict");
    // A reset cookie (also one parsed from a request) is back to the defaults.
    cookie.SetHttpOnly(false);
    // Both attributes are relaxed first, otherwise the checks after ParseItem could not tell a
    // reset from untouched defaults.
    ASSERT_TRUE(cookie.SetSameSite(""));
    ASSERT_EQ(cookie.ParseItem("a=b"), 0);
    EXPECT_TRUE(cookie.IsHttpOnly());
    EXPECT_EQ(cookie.GetSameSite(), "Strict");
}

TEST(HttpCookie, CookieFormAndValidity) {
    VLHttpCookie cookie;
    ASSERT_EQ(cookie.Set("n", "v w", "example.com", "/"), 0);
    EXPECT_FALSE(cookie.IsValid());  // no request host
    EXPECT_EQ(cookie.ToCookieString(), "");
    cookie.SetRequestHost("www.example.com");
    EXPECT_TRUE(cookie.IsValid());
    // Domain and path decide validity but are not sent back; the blank in the value becomes %20.
    EXPECT_EQ(cookie.ToCookieString(), "n=v%20w");
    // A version-1 cookie needs a request port as well, so it is invalid until the port is set
    // below.
    cookie.SetVersion(1);
    EXPECT_FALSE(cookie.IsValid());
    cookie.SetRequestPort(80);
    EXPECT_TRUE(cookie.IsValid());
    cookie.SetPath("");
    EXPECT_FALSE(cookie.IsValid());
}

TEST(HttpCookie, Compare) {
    // The result of Set is not checked in this helper, so the names passed to it must be
    // acceptable ones.
    auto make = [](const char* host, std::uint32_t port, const char* name, const char* domain,
                   const char* path) {
        VLHttpCookie c;
        c.Set(name, "v", domain, path);
        c.SetRequestHost(host);
        c.SetRequestPort(port);
        return c;
    };
    const VLHttpCookie base = make("Host", 80, "n", "d.com", "/a");
    // Host and domain ignore letter case, unlike the name further down.
    EXPECT_EQ(base.Compare(make("host", 80, "n", "D.COM", "/a")), 0);
    EXPECT_LT(base.Compare(make("ihost", 80, "n", "d.com", "/a")), 0);
    // The port outranks the name: 80 sorts before 81 although "n" would sort after "a".
    EXPECT_LT(base.Compare(make("Host", 81, "a", "d.com", "/a")), 0);
    EXPECT_GT(base.Compare(make("Host", 80, "N", "d.com", "/a")), 0);    // names compare by byte
    EXPECT_GT(base.Compare(make("Host", 80, "n", "d.com", "/a/b")), 0);  // the longer path first
}

}  // namespace
}  // namespace vl::http
