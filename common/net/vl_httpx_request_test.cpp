/*
 * Pins down how request targets, form texts and paths are decoded, and which paths may be mapped
 * to a file. The first three tests work on strings alone; the last builds a small folder tree,
 * because links can only be resolved on a real file system. Output variables are reused from call
 * to call on purpose, so leftovers of an earlier success would show up after a failure; reordering
 * the calls can weaken those checks.
 */
#include "common/net/vl_httpx_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vl {
namespace {

TEST(HTTPxRequestTarget, OnlyAbsoluteFormLosesSchemeAndHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://host/a/b", "/a/b"},
        {"https://host:8443/a?x=1", "/a?x=1"},
        {"http://host", "/"},
        {"/p?t=12:30", "/p?t=12:30"},  // a colon in the query is no scheme
        {"/a/b:c/d", "/a/b:c/d"},
        {"/x?u=http://other/y", "/x?u=http://other/y"},
        {"*", "*"},
        {"host:80", "host:80"},
        {"1http://h/x", "1http://h/x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(StripAbsoluteFormTarget(in), out) << in;
}

TEST(HTTPxRequestTarget, FormValues) {
    VLFormValueMap v;
    ASSERT_TRUE(ParseFormValues("a=1&b&=3&a=2", v));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[u"a"], u"2");

    // Splitting comes before decoding, so the %26 ends up as "&" inside the value and does not
    // start a new pair.
    ASSERT_TRUE(ParseFormValues("n+m=x+y%26z&e=&u=%C3%A9", v));
    EXPECT_EQ(v[u"n m"], u"x y&z");
    EXPECT_EQ(v[u"e"], u"");
    EXPECT_EQ(v[u"u"], u"\u00e9");

    // Planted so that the failing parse below has an entry to remove.
    v.emplace(u"keep", u"x");
    EXPECT_FALSE(ParseFormValues("a=%ZZ", v));
    EXPECT_TRUE(v.empty());
    EXPECT_FALSE(ParseFormValues("", v));

    // In order, with every value of a repeated name.
    VLFormValueList l;
    ASSERT_TRUE(ParseFormValues("a=1&b&=3&a=2&c=%C3%A9", l));
    const VLFormValueList expected = {{u"a", u"1"}, {u"a", u"2"}, {u"c", u"\u00e9"}};
    EXPECT_EQ(l, expected);
    // The first pair is valid, so a list filled before the error must be emptied again.
    EXPECT_FALSE(ParseFormValues("a=1&a=%ZZ", l));
    EXPECT_TRUE(l.empty());
}

TEST(HTTPxRequestTarget, PathDecodingAndSafety) {
    VLStringWCHAR path;
    ASSERT_TRUE(DecodeRequestPath("/a%20b/%C3%A9", path));
    // Each decoded byte is one ISO-8859-1 character.
    EXPECT_EQ(path, u"/a b/\u00c3\u00a9");
    EXPECT_FALSE(DecodeRequestPath("/a%G1", path));
    EXPECT_TRUE(path.empty());

    // Checked after decoding: "%2e%2e" and "..%2f" become real ".." segments, while "..b" and
    // "b.." are ordinary names.
    const std::pair<const char*, bool> cases[] = {
        {"/index.html", true}, {"/a/..b/c", true},    {"/a/b..", true},       {"/./a", true},
        {"/a/../b", false},    {"/..", false},        {"/a/%2e%2e/b", false}, {"/a/..%2fb", false},
        {"/a/..\\b", false},   {"/a%00.html", false}, {"..", false},
    };
    for (const auto& [target, safe] : cases) {
        ASSERT_TRUE(DecodeRequestPath(target, path)) << target;
        EXPECT_EQ(IsSafeRequestPath(path), safe) << target;
    }
}

TEST(HTTPxRequestTarget, WebRootMappingStaysInside) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time apart.
    const fs::path root = fs::temp_directory_path() / ("qv-webroot-" + std::to_string(::getpid()));
    fs::create_directories(root / "www" / "sub");
    std::ofstream(root / "www" / "sub" / "page.html") << "x";
    std::ofstream(root / "secret.txt") << "s";
    fs::create_symlink(root / "secret.txt", root / "www" / "link.txt");
    const std::string www = (root / "www").string();

    std::string file;
    EXPECT_TRUE(ResolveWebRootPath(www, u"/sub/page.html", file));
    EXPECT_EQ(file, (root / "www" / "sub" / "page.html").string());
    EXPECT_TRUE(ResolveWebRootPath(www + "/", u"/sub/page.html", file));
    EXPECT_FALSE(ResolveWebRootPath(www, u"/../secret.txt", file));
    EXPECT_TRUE(file.empty());
    EXPECT_FALSE(ResolveWebRootPath(www, u"/link.txt", file));  // a link that leads out
    // The explicit length 4 carries the NUL and the "b"; without it the string would end after
    // "/a".
    EXPECT_FALSE(ResolveWebRootPath(www, VLStringWCHAR(u"/a\0b", 4), file));
    fs::remove_all(root);
}

}  // namespace
}  // namespace vl
