/*
 * Checks a printf-style formatter that builds wide, narrow and UTF-8 strings from typed arguments.
 * Two tables run directives through small wrappers and compare the whole output, so a failed row
 * prints its name and the other rows are still checked. The later tests call the functions
 * directly for what the wrappers hide: returned strings, append forms, null formats, oversized
 * fields and a target that is also its own argument. The last test covers the allocating forms,
 * where the caller starts with a null pointer and frees the buffer afterwards.
 */
#include "common/core/vl_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/vl_string.h"

namespace vl {
namespace {

using namespace std::string_literals;

template <class... A>
std::u16string W(const char16_t* fmt, const A&... a) {
    // Starting from a marker makes a call that leaves its target alone show up as a mismatch
    // instead of passing as an empty result.
    std::u16string s = u"<untouched>";
    FormatWString(s, fmt, a...);
    return s;
}

template <class... A>
std::string N(const char* fmt, const A&... a) {
    std::string s = "<untouched>";
    FormatString(s, fmt, a...);
    return s;
}

// The formatter runs while a table is being built, so each got is already final when the comparing
// loop starts.
struct Case {
    const char* name;
    std::u16string got;
    std::u16string want;
};

// The conversions the system's message texts use, in wide formats.
TEST(Format, ConversionsOfTheMessageTexts) {
    // The letter U+00F6 lies outside ASCII. The same letter passed as the Latin-1 byte F6 through
    // %hs has to give the same wide text.
    const std::u16string name = u"J\u00F6rg";
    // A length prefix cuts the value to that width: 0x12345 under %#4hx keeps 0x2345, 65535 under
    // %hd becomes -1, and 258 under %hhu leaves 258 - 256 = 2. Without a prefix an int of -1 under
    // %u stays 32 bits wide and gives 4294967295. The field width counts the 0x prefix, so 0x12
    // fills four places exactly, while zero gets no prefix and is padded with three blanks.
    const std::vector<Case> cases = {
        {"%d negative", W(u"Result = %d.", -3), u"Result = -3."},
        {"%d of uint32 reads signed", W(u"%d", 0xFFFFFFFFu), u"-1"},
        {"%i", W(u"%i", 42), u"42"},
        {"%u", W(u"%u", 4294967295u), u"4294967295"},
        {"%u of int -1 in its width", W(u"%u", -1), u"4294967295"},
        {"%ld", W(u"%ld", 7L), u"7"},
        {"%lu", W(u"%lu", 7UL), u"7"},
        {"%lld min", W(u"%lld", INT64_MIN), u"-9223372036854775808"},
        {"%llu max", W(u"%llu", UINT64_MAX), u"18446744073709551615"},
        {"%llu of int32", W(u"%llu", 5), u"5"},
        {"%020llu", W(u"%020llu", 123ULL), u"00000000000000000123"},
        {"%ls", W(u"Name = \"%ls\".", name), u"Name = \"J\u00F6rg\"."},
        {"%s wide", W(u"[%s]", name), u"[J\u00F6rg]"},
        {"%S wide", W(u"[%S]", name), u"[J\u00F6rg]"},
        {"%lls wide", W(u"[%lls]", name), u"[J\u00F6rg]"},
        {"%hs narrow latin1", W(u"[%hs]", std::string("J\xF6rg")), u"[J\u00F6rg]"},
        {"%ls C string", W(u"%ls", u"lit"), u"lit"},
        {"%ls null", W(u"%ls", static_cast<const char16_t*>(nullptr)), u"(null)"},
        {"%-20s", W(u"%-20s|", u"abc"), u"abc                 |"},
        {"%20ls", W(u"%8ls|", u"abc"), u"     abc|"},
        {"%.2ls precision", W(u"%.2ls", u"abc"), u"ab"},
        {"%x", W(u"%x", 255), u"ff"},
        {"%02x", W(u"%02x", 5), u"05"},
        {"%02X byte", W(u"%02X", static_cast<std::uint8_t>(0xAB)), u"AB"},
        {"%04x", W(u"%04x", 0x1F), u"001f"},
        {"%04X", W(u"%04X", 0xBEEF), u"BEEF"},
        {"%08x", W(u"%08x", 0xABCu), u"00000abc"},
        {"%08X HRESULT", W(u"0x%08X", static_cast<std::int32_t>(-2147024882)), u"0x8007000E"},
        {"%016llx", W(u"%016llx", 0xABCDEFULL), u"0000000000abcdef"},
        {"%llx", W(u"%llx", UINT64_MAX), u"ffffffffffffffff"},
        {"%lx thread id", W(u"0x%lx", 0x1234UL), u"0x1234"},
        {"%#4hx suite mask", W(u"%#4hx", 0x100), u"0x100"},
        {"%#4hx small", W(u"%#4hx", 0x12), u"0x12"},
        {"%#4hx zero", W(u"%#4hx", 0), u"   0"},
        {"%#4hx narrows to 16 bits", W(u"%#4hx", 0x12345), u"0x2345"},
        {"%hd narrows", W(u"%hd", 65535), u"-1"},
        {"%hhu narrows", W(u"%hhu", 258), u"2"},
        {"%o", W(u"%o %#o", 8, 8), u"10 010"},
        {"%lc", W(u"[%lc]", u'\u00E9'), u"[\u00E9]"},
        {"%c char", W(u"%c", 'A'), u"A"},
        {"%C", W(u"%C", u'Z'), u"Z"},
        {"%c code point pair", W(u"%lc", U'\U0001F600'), u"\xD83D\xDE00"},
        {"%.2f", W(u"%.2f", 3.14159), u"3.14"},
        {"%0.2f", W(u"%0.2f", 2.5), u"2.50"},
        {"%.3f", W(u"%.3f", 1.0 / 3), u"0.333"},
        {"%8.3f", W(u"[%8.3f]", -1.5), u"[  -1.500]"},
        {"%e", W(u"%e", 12345.0), u"1.234500e+04"},
        {"%g", W(u"%g", 0.5), u"0.5"},
        {"%f of int", W(u"%.1f", 3), u"3.0"},
        {"%%", W(u"100%%"), u"100%"},
        {"%5d", W(u"[%5d]", 42), u"[   42]"},
        {"%-5d", W(u"[%-5d]", 42), u"[42   ]"},
        {"%05d negative", W(u"[%05d]", -42), u"[-0042]"},
        {"%+d", W(u"%+d % d", 5, 5), u"+5  5"},
        {"%.3d", W(u"%.3d", 7), u"007"},
        {"%.0d of 0", W(u"[%.0d]", 0), u"[]"},
        {"%*d", W(u"[%*d]", 4, 7), u"[   7]"},
        {"%-*d via negative", W(u"[%*d]", -4, 7), u"[7   ]"},
        {"%.*ls", W(u"%.*ls", 2, u"abcdef"), u"ab"},
        {"bool as %d", W(u"%d %u", true, false), u"1 0"},
        {"enum as %d", W(u"%d", std::byte{7}), u"7"},
        {"%p", W(u"[%p]", reinterpret_cast<const void*>(0x12FF38)), u"[000000000012FF38]"},
        {"%p null", W(u"%p", nullptr), u"0000000000000000"},
        {"%I64u", W(u"%I64u", 12ULL), u"12"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// An argument of the wrong kind leaves a marker with the conversion letter and the argument's
// type, and the text around it is kept. The length prefix is not part of the marker: 42 for [%ls]
// gives [%!s(int)].
TEST(Format, MismatchesAreVisibleNeverFatal) {
    // An unknown conversion is copied as text and uses up no argument, which is why the 3 after %y
    // still reaches %d. A directive cut off by the end of the format is copied as it stands.
    const std::vector<Case> cases = {
        {"string for %d", W(u"%d", u"text"), u"%!d(wstring)"},
        {"narrow string for %u", W(u"%u", "text"), u"%!u(string)"},
        {"number for %ls", W(u"[%ls]", 42), u"[%!s(int)]"},
        {"double for %d", W(u"%d", 1.5), u"%!d(double)"},
        {"pointer for %ls", W(u"%ls", reinterpret_cast<const void*>(8)), u"%!s(pointer)"},
        {"missing argument", W(u"%d and %ls", 1), u"1 and %!s(MISSING)"},
        {"extra arguments ignored", W(u"%d", 1, 2, 3), u"1"},
        {"%n never writes", W(u"a%nb", 5), u"a%!n(unsupported)b"},
        {"unknown conversion copied", W(u"%y%d", 3), u"%y3"},
        {"lone trailing percent", W(u"50%"), u"50%"},
        {"incomplete directive", W(u"x%-08l"), u"x%-08l"},
        {"string for %c", W(u"%c", u"ab"), u"%!c(wstring)"},
        {"string for %f", W(u"%f", u"ab"), u"%!f(wstring)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Format, NarrowFormatsAndConversions) {
    EXPECT_EQ(N("%s=%d", "a", 1), "a=1");
    EXPECT_EQ(N("%s", std::string("x\0y", 3)), "x\0y"s);  // counted, NUL kept
    EXPECT_EQ(N("%ls", u"\u00E9\u20AC"), "\xE9?");        // wide arg narrowed to Latin-1
    // The euro sign has no Latin-1 code, so a question mark takes its place in a narrow result.
    EXPECT_EQ(N("%c", u'\u20AC'), "?");
    EXPECT_EQ(N("%llu bytes", 10ULL), "10 bytes");

    std::u16string w;
    // In this form the format and the string argument are both Latin-1 bytes, and each E9 becomes
    // U+00E9. The append that follows builds on w, so it also shows that this call stored its
    // result as well as returning it.
    EXPECT_EQ(FormatWStringA(w, "%s \xE9 %d", "caf\xE9", 2), u"caf\u00E9 \u00E9 2");
    EXPECT_EQ(AppendFormatWStringA(w, "!%u", 3u), u"caf\u00E9 \u00E9 2!3");

    std::string u8;
    EXPECT_EQ(FormatUTF8String(u8, u"%ls", u"\u00E9"), "\xC3\xA9");
    // The expected text is split in two because a hex escape takes in every hex digit that
    // follows: \xA95 would be read as one escape, too large for a char.
    EXPECT_EQ(AppendFormatUTF8String(u8, u"%d", 5),
              "\xC3\xA9"
              "5");
    // The byte E9 is read as Latin-1 and written as UTF-8, giving C3 A9. The text from the two
    // calls before is replaced.
    EXPECT_EQ(FormatUTF8StringA(u8, "%s", "\xE9"), "\xC3\xA9");
    std::string n = "a";
    EXPECT_EQ(AppendFormatString(n, "%d", 1), "a1");
}

// A failed format empties its target, while a failed append leaves the target as it was. The
// strings are set back to keep after each call that empties them, so the next check starts from
// known text.
TEST(Format, FailureRulesAndSelfReference) {
    std::u16string s = u"keep";
    EXPECT_EQ(FormatWString(s, nullptr), u"");  // null format empties
    s = u"keep";
    EXPECT_EQ(AppendFormatWString(s, nullptr), u"keep");  // null format appends nothing
    // Having an argument makes no difference: a null format still empties the target.
    EXPECT_EQ(FormatWString(s, static_cast<const char16_t*>(nullptr), 1), u"");
    std::string n = "keep";
    EXPECT_EQ(FormatString(n, nullptr), "");
    n = "keep";
    EXPECT_EQ(AppendFormatString(n, nullptr), "keep");
    // A width beyond the limit fails rather than allocating without bound.
    s = u"keep";
    EXPECT_EQ(FormatWString(s, u"%99999999d", 1), u"");
    s = u"keep";
    // A width taken from an argument meets the same limit as one written in the format. Here 1 <<
    // 30 fails, and the text already in the target survives.
    EXPECT_EQ(AppendFormatWString(s, u"%*d", 1 << 30, 1), u"keep");

    // The target may be its own argument.
    s = u"same";
    // The argument must be read in full before the target is overwritten, or its text would be
    // lost halfway.
    EXPECT_EQ(FormatWString(s, u"%ls", s), u"same");
    // The argument counts as it was before the append: same, then a plus sign, then same again.
    EXPECT_EQ(AppendFormatWString(s, u"+%ls", s), u"same+same");
    // A format held in a wide string, and one that is the target itself.
    const std::u16string fmt = u"%ls-%d";
    EXPECT_EQ(FormatWString(s, fmt, u"x", 1), u"x-1");
    s = u"%d!";
    // The target's own text is the format here, so it has to stay readable until the result 9! is
    // complete.
    EXPECT_EQ(FormatWString(s, s, 9), u"9!");
}

TEST(Format, AllocCores) {
    char16_t* wb = nullptr;
    // The returned count leaves out the terminator: a=10 is four characters.
    EXPECT_EQ(VFormatAllocW(&wb, u"%ls=%d", MakeFormatArgs(u"a", 10)), 4u);
    ASSERT_NE(wb, nullptr);
    // Building the string from the bare pointer relies on the buffer ending in a NUL.
    EXPECT_EQ(std::u16string(wb), u"a=10");
    // Refuses a buffer pointer that is already set, and a missing one.
    char16_t* keep = wb;
    EXPECT_EQ(VFormatAllocW(&wb, u"x", FormatArgList()), 0u);
    // The refused call must not move the pointer, since it is the only way left to free the first
    // buffer.
    EXPECT_EQ(wb, keep);
    FreeFormatBuffer(wb);
    EXPECT_EQ(VFormatAllocW(nullptr, u"x", FormatArgList()), 0u);
    char* nb = nullptr;
    // The pointer has to stay null after this failure, because the next call takes only a pointer
    // that is not yet set.
    EXPECT_EQ(VFormatAllocA(&nb, nullptr, FormatArgList()), 0u);
    EXPECT_EQ(nb, nullptr);
    EXPECT_EQ(VFormatAllocA(&nb, "%s%s", MakeFormatArgs("ab", "c")), 3u);
    ASSERT_NE(nb, nullptr);
    EXPECT_STREQ(nb, "abc");
    FreeFormatBuffer(nb);

    // V-form with a packed list, as a logger forwards its arguments.
    const auto args = MakeFormatArgs(1, u"two", 3.5);
    std::u16string s;
    EXPECT_EQ(VFormatWString(s, u"%d %ls %.1f", args), u"1 two 3.5");
}

}  // namespace
}  // namespace vl
