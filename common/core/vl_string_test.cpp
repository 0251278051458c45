/*
 * Exercises the string helpers of namespace vl: conversion between UTF-8, Latin-1 and UTF-16,
 * number parsing, comparison, case mapping, trimming, secure clearing and splitting. Larger groups
 * are tables of cases walked by a loop whose failure message names the row, so covering another
 * input usually means adding one row. Output arguments are often filled with old text first, which
 * shows whether a call replaces, extends or empties its target. The tests share no fixture, but
 * two of them touch process-wide state: the converter test reads errno straight after a call, and
 * the case test switches the locale and restores it.
 */
#include "common/core/vl_string.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vl {
namespace {

using namespace std::string_literals;

// Takes unsigned values so that bytes from 0x80 up can be listed without a narrowing error where
// char is signed. Appending one by one keeps zero bytes: Bytes({0xE9, 0x80, 0x00, 0x41}) is four
// bytes long, where a C string would stop at the third.
std::string Bytes(std::initializer_list<unsigned> b) {
    std::string s;
    for (unsigned c : b) s.push_back(static_cast<char>(c));
    return s;
}

// --- Codecs -------------------------------------------------------------------------

struct Utf8DecodeCase {
    const char* name;
    // A counted string rather than a pointer, so a row can hold an embedded NUL.
    std::string bytes;
    std::u16string units;
};

// Pins how many U+FFFD a malformed sequence yields. A truncated but so far valid sequence
// collapses into one, so E2 82 gives one. Bytes that cannot start or continue a valid sequence
// count singly: C0 is no legal lead byte, so C0 AF gives two, and ED may not be followed by A0, so
// ED A0 80 gives three.
TEST(StringCodec, Utf8ToWideTable) {
    const std::vector<Utf8DecodeCase> cases = {
        {"empty", "", u""},
        {"ascii", "abc", u"abc"},
        {"two-byte e-acute", Bytes({0xC3, 0xA9}), u"\u00E9"},
        {"lone lead byte", Bytes({0xC3}), u"\uFFFD"},
        {"lead byte then ascii", Bytes({0xC3, 0x41}), u"\uFFFDA"},
        {"three-byte euro", Bytes({0xE2, 0x82, 0xAC}), u"\u20AC"},
        {"truncated three-byte", Bytes({0xE2, 0x82}), u"\uFFFD"},
        {"four-byte becomes pair", Bytes({0xF0, 0x9F, 0x98, 0x80}), u"\xD83D\xDE00"},
        {"overlong slash", Bytes({0xC0, 0xAF}), u"\uFFFD\uFFFD"},
        {"encoded surrogate", Bytes({0xED, 0xA0, 0x80}), u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"stray continuation", Bytes({0x80, 0x41}), u"\uFFFDA"},
        {"invalid FF", Bytes({0xFF}), u"\uFFFD"},
        {"embedded NUL kept", "a\0b"s, u"a\0b"s},
        {"BOM kept as U+FEFF", Bytes({0xEF, 0xBB, 0xBF, 0x41}), u"\uFEFFA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UTF8ToWString(c.bytes), c.units) << c.name;
        // The appending form reports whether anything had to be replaced.
        VLStringWCHAR appended = u"x";
        // The expected return value is derived from the row: true exactly when the expected units
        // hold no U+FFFD. This works only while no row contains a correctly encoded U+FFFD.
        EXPECT_EQ(AppendWideFromUTF8(appended, c.bytes), c.units.find(u'\uFFFD') == VLStringWCHAR::npos)
            << c.name;
        // The target starts as "x", so a version that overwrote it instead of appending would fail
        // here.
        EXPECT_EQ(appended, u"x" + c.units) << c.name;
    }
    // Kept out of the table because the loop would expect false for this input, although nothing
    // had to be replaced.
    VLStringWCHAR replacement;
    EXPECT_TRUE(AppendWideFromUTF8(replacement, Bytes({0xEF, 0xBF, 0xBD})));  // U+FFFD itself is well-formed
}

struct Utf8EncodeCase {
    const char* name;
    std::u16string units;
    std::string bytes;
};

// Covers the encoder's length boundaries and surrogates. D83D DE00 combine to 0x10000 + (0x3D <<
// 10) + 0x200 = 0x1F600, which takes four bytes. A surrogate without its partner becomes EF BF BD,
// so a reversed pair produces that sequence twice.
TEST(StringCodec, WideToUtf8Table) {
    const std::vector<Utf8EncodeCase> cases = {
        {"empty", u"", ""},
        {"e-acute", u"\u00E9", Bytes({0xC3, 0xA9})},
        {"U+0800 boundary", u"\u0800", Bytes({0xE0, 0xA0, 0x80})},
        {"U+FFFF", u"\uFFFF", Bytes({0xEF, 0xBF, 0xBF})},
        {"surrogate pair", u"\xD83D\xDE00", Bytes({0xF0, 0x9F, 0x98, 0x80})},
        {"lone high surrogate", u"\xD83Dx", Bytes({0xEF, 0xBF, 0xBD, 'x'})},
        {"lone low surrogate", u"\xDE00", Bytes({0xEF, 0xBF, 0xBD})},
        {"reversed pair", u"\xDE00\xD83D", Bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD})},
        {"high at end", u"a\xD800", Bytes({'a', 0xEF, 0xBF, 0xBD})},
        {"embedded NUL", u"a\0b"s, "a\0b"s},
    };
    for (const auto& c : cases) EXPECT_EQ(WStringToUTF8(c.units), c.bytes) << c.name;
}

TEST(StringCodec, Latin1BothWays) {
    EXPECT_EQ(WStringToLatin1(u"\u00E9"), Bytes({0xE9}));
    // U+20AC does not fit in one byte and turns into '?', while U+00FF is the highest unit that
    // still converts.
    EXPECT_EQ(WStringToLatin1(u"a\u20ACb\u00FF"), Bytes({'a', '?', 'b', 0xFF}));
    // A Latin-1 byte becomes the unit of the same value, so 0x80 gives U+0080 and not the euro
    // sign that Windows-1252 would give. The zero byte is carried through because the length is
    // counted.
    EXPECT_EQ(Latin1ToWString(Bytes({0xE9, 0x80, 0x00, 0x41})), u"\u00E9\u0080\0A"s);
    EXPECT_EQ(Latin1ToUTF8(Bytes({0x41, 0xE9})), Bytes({0x41, 0xC3, 0xA9}));
    // The two UTF-8 sequences shrink to one byte apiece: C3 A9 is U+00E9 and fits, E2 82 AC is
    // U+20AC and is replaced.
    EXPECT_EQ(http::Utf8ToLatin1(Bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC})), Bytes({0xE9, '?'}));
    EXPECT_EQ(WStringToLatin1(u""), "");
    EXPECT_EQ(Latin1ToWString(""), u"");
    // Every byte survives Latin-1 -> UTF-16 -> Latin-1.
    std::string all;
    // Starts at 0, so the round trip also proves that a leading NUL does not cut the text short.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(WStringToLatin1(Latin1ToWString(all)), all);
    // And Latin-1 -> UTF-8 -> UTF-16 equals Latin-1 -> UTF-16.
    EXPECT_EQ(UTF8ToWString(Latin1ToUTF8(all)), Latin1ToWString(all));
}

TEST(StringCodec, RoundTripAllBmpAndPairs) {
    std::u16string s;
    // The counter is wider than char16_t because a 16-bit one would wrap before reaching 0x10000.
    // Surrogates are skipped since a lone one encodes as U+FFFD and could not survive the round
    // trip.
    for (std::uint32_t c = 1; c < 0x10000; ++c)
        if (c < 0xD800 || c > 0xDFFF) s.push_back(static_cast<char16_t>(c));
    // Adds both ends of the supplementary range: DBFF DFFF is U+10FFFF and D800 DC00 is U+10000.
    s += u"\xDBFF\xDFFF\xD800\xDC00";
    EXPECT_EQ(UTF8ToWString(WStringToUTF8(s)), s);
}

// Fixes the contract for null sources: the Make forms return an empty string, the Assign forms
// empty their target, and the Append and Concat forms treat null as no text. Targets are reset to
// "x" before the Assign calls, because an already empty target could not show that it was cleared.
TEST(StringCodec, NullPointerHelpers) {
    EXPECT_EQ(MakeWString(nullptr), u"");
    EXPECT_EQ(MakeString(nullptr), "");
    EXPECT_EQ(MakeUTF8String(nullptr), "");
    EXPECT_EQ(MakeWStringFromLatin1(nullptr), u"");
    // The null pointer wins over the count, so nothing is read even though five units are
    // requested.
    EXPECT_EQ(MakeWStringN(nullptr, 5), u"");
    EXPECT_EQ(MakeWStringN(u"abc", 0), u"");
    // With an explicit count the NUL is ordinary data, and all three units are copied.
    EXPECT_EQ(MakeWStringN(u"a\0c", 3), u"a\0c"s);
    std::u16string w = u"x";
    EXPECT_EQ(AssignWString(w, nullptr), u"");
    w = u"x";
    EXPECT_EQ(AssignWStringFromLatin1(nullptr, w), u"");
    std::string n = "x";
    EXPECT_EQ(AssignString(nullptr, n), "");
    n = "x";
    EXPECT_EQ(AssignUTF8FromWString(nullptr, n), "");
    n = "x";
    EXPECT_EQ(AssignUTF8FromLatin1(nullptr, n), "");
    n = "x";
    EXPECT_EQ(AppendCString(nullptr, n), "x");
    EXPECT_EQ(AppendWStringAsUTF8(n, static_cast<const char16_t*>(nullptr)), "x");
    w = u"x";
    EXPECT_EQ(AppendLatin1ToWString(nullptr, w), u"x");
    EXPECT_EQ(ConcatWStringPtr(u"a", nullptr), u"a");
    EXPECT_EQ(ConcatPtrWString(nullptr, u"a"), u"a");
    EXPECT_EQ(ConcatWStringLatin1(u"a", nullptr), u"a");
}

TEST(StringBuild, AssignAppendConcat) {
    std::u16string w;
    // A NUL character gives a string of length one, not an empty string.
    EXPECT_EQ(AssignWStringFromChar(w, '\0'), u"\0"s);
    // Where char is signed, 0xE9 is negative; widening it directly would give U+FFE9, so the
    // conversion has to pass through unsigned char.
    EXPECT_EQ(AssignWStringFromChar(w, static_cast<char>(0xE9)), u"\u00E9");
    std::string n;
    EXPECT_EQ(AssignUTF8FromChar(n, 'A'), "A");
    EXPECT_EQ(AssignUTF8FromChar(n, static_cast<char>(0xE9)), Bytes({0xC3, 0xA9}));
    EXPECT_EQ(AssignUTF8FromLatin1("\xE9", n), Bytes({0xC3, 0xA9}));
    n = "a";
    EXPECT_EQ(AppendWStringAsUTF8(n, u"\u00E9"), Bytes({'a', 0xC3, 0xA9}));
    // Here the source comes first and the target last, the reverse of the call above. The text
    // builds up in n across both calls.
    EXPECT_EQ(AppendWStringAsUTF8(u"!"s, n), Bytes({'a', 0xC3, 0xA9, '!'}));
    // The argument is only the tail of the result: the function supplies the fixed lead-in with
    // its opening quote, and the caller passes the closing one.
    EXPECT_EQ(ConcatLatin1WString(u"Group'"), u"Effective Membership for 'Group'");
    EXPECT_EQ(ConcatWStrings(u"a", Bytes({0xC3, 0xA9})), u"a\u00E9");
    EXPECT_EQ(ConcatWStringLatin1(u"a", "\xE9"), u"a\u00E9");
    EXPECT_EQ(ConcatString("ab", "cd"), "abcd");
    // Self-assignment from the target's own buffer.
    w = u"hello";
    // The source pointer aims at unit 2 of w itself, so clearing w before copying would destroy
    // the text still to be read.
    EXPECT_EQ(AssignWString(w, w.c_str() + 2), u"llo");
    n = "abc";
    // The returned pointer refers to the emptied string's own buffer, so it is read before n
    // changes again.
    char* p = ClearString(n);
    EXPECT_TRUE(n.empty());
    EXPECT_EQ(p[0], '\0');
    auto pr = MakeWStringPair(u"k", u"v");
    EXPECT_EQ(pr.first, u"k");
    EXPECT_EQ(pr.second, u"v");
    EXPECT_EQ(CopyStringChecked(""), "");
}

TEST(StringBuild, AppendCharIfMissing) {
    std::u16string s = u"C:\\dir\\";
    EXPECT_EQ(AppendCharIfMissing(u'\\', s), u"C:\\dir\\");
    s = u"C:\\dir";
    EXPECT_EQ(AppendCharIfMissing(u'\\', s), u"C:\\dir\\");
    // An empty string has no last unit to compare, so the character is added.
    s.clear();
    EXPECT_EQ(AppendCharIfMissing(u'\\', s), u"\\");
}

// A position equal to the length is legal and gives an empty result, while one further throws, as
// with substr of the standard strings. A count that is too large is cut to what remains: position
// 4 with count 100 leaves "ef".
TEST(StringSub, PositionsAndCounts) {
    const std::u16string s = u"abcdef";
    EXPECT_EQ(SubWString(s, 2, 3), u"cde");
    EXPECT_EQ(SubWString(s, 2), u"cdef");
    EXPECT_EQ(SubWString(s, 2, kWholeRest), u"cdef");
    EXPECT_EQ(SubWString(s, 4, 100), u"ef");
    EXPECT_EQ(SubWString(s, 6, 1), u"");
    EXPECT_THROW(SubWString(s, 7, 1), std::out_of_range);
    // (count, position, source) order; count -1 is the rest.
    EXPECT_EQ(SubWString(static_cast<std::size_t>(-1), 1, s), u"bcdef");
    EXPECT_EQ(SubWString(2, 1, s), u"bc");
    EXPECT_EQ(SubString("abc", 1, 1), "b");
    EXPECT_THROW(SubString("abc", 4, 1), std::out_of_range);
    // The position counts bytes, not characters. Offset 1 falls inside C3 A9, so the result starts
    // with the continuation byte A9.
    EXPECT_EQ(SubUTF8String(Bytes({0xC3, 0xA9, 'x'}), 1), Bytes({0xA9, 'x'}));
}

// --- Numbers --------------------------------------------------------------------------

TEST(StringNumbers, ToText) {
    // The minimum is the hard case, because its magnitude does not fit in the signed type and a
    // plain negation would overflow.
    EXPECT_EQ(MakeWStringFromInt(INT32_MIN), u"-2147483648");
    EXPECT_EQ(MakeWStringFromInt(0), u"0");
    EXPECT_EQ(MakeWStringFromUInt(UINT32_MAX), u"4294967295");
    EXPECT_EQ(MakeWStringFromInt64(INT64_MIN), u"-9223372036854775808");
    EXPECT_EQ(MakeWStringFromUInt64(UINT64_MAX), u"18446744073709551615");
    std::u16string t = u"old";
    EXPECT_EQ(FormatWStringUInt64(t, 42), u"42");
}

struct ValidCase {
    std::u16string text;
    int base;
    bool valid;
};

// Valid means that the whole text is consumed and the value fits in 32 bits. Leading white space
// and a sign are accepted, but anything left over fails: "0x" in base 16 parses the 0 and leaves
// the x. Base 0 picks the base from the prefix, so "077" is octal and "08" stops at the 8. Bases 1
// and 37 lie outside the usable range of 2 to 36.
TEST(StringNumbers, IsValidULongTable) {
    const std::vector<ValidCase> cases = {
        {u"12", 10, true},           {u"12 ", 10, false},
        {u" 12", 10, true},          {u"", 10, false},
        {u"4294967295", 10, true},   {u"4294967296", 10, false},
        {u"0x1F", 16, true},         {u"1F", 16, true},
        {u"1G", 16, false},          {u"0x", 16, false},
        {u"1\0"s + u"2", 10, false}, {u"1.5", 10, false},
        {u"+7", 10, true},           {u"-1", 10, true},
        {u"-4294967296", 10, false}, {u"abc", 10, false},
        {u"12", 1, false},           {u"12", 37, false},
        {u"\t\n12", 10, true},       {u"z", 36, true},
        {u"077", 0, true},           {u"0x10", 0, true},
        {u"08", 0, false},
    };
    for (const auto& c : cases) {
        std::string shown = WStringToUTF8(c.text);
        EXPECT_EQ(IsValidULong(c.text, c.base), c.valid) << "'" << shown << "' base " << c.base;
    }
}

// The converters are lenient where the IsValid functions are strict: they return the value of the
// longest numeric prefix, 0 if there is none, and the nearest limit on overflow.
TEST(StringNumbers, Converters) {
    EXPECT_EQ(WStringToULong(u"0x1F", 16), 31u);
    // Base 0 reads the leading zero as octal: 7 * 8 + 7 = 63.
    EXPECT_EQ(WStringToULong(u"077", 0), 63u);
    EXPECT_EQ(WStringToULong(u"-1", 10), 4294967295u);  // negated in unsigned arithmetic
    EXPECT_EQ(WStringToULong(u"99999999999", 10), UINT32_MAX);
    // errno must be checked directly after the conversion, since later calls may change it.
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(WStringToULong(u"12", 10), 12u);
    // A successful conversion sets errno back to 0, unlike the C library's strtoul, which leaves
    // an older ERANGE standing.
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(WStringToLong(u"-42"), -42);
    EXPECT_TRUE(IsValidLong(u"-42"));
    EXPECT_EQ(WStringToLong(u"abc"), 0);
    // The same text gives 12 here and is rejected by IsValidLong, so the returned value alone does
    // not reveal trailing characters.
    EXPECT_EQ(WStringToLong(u"12abc"), 12);
    EXPECT_FALSE(IsValidLong(u"12abc"));
    // 32-bit "long", as Windows has it: its limits, not the host's.
    EXPECT_EQ(WStringToLong(u"2147483648"), INT32_MAX);
    EXPECT_EQ(WStringToLong(u"-2147483649"), INT32_MIN);
    EXPECT_TRUE(IsValidLong(u"-2147483648"));
    EXPECT_FALSE(IsValidLong(u"2147483648"));
    EXPECT_EQ(WStringToUInt64(u"18446744073709551615"), UINT64_MAX);
    EXPECT_TRUE(IsValidUInt64(u"18446744073709551615"));
    EXPECT_FALSE(IsValidUInt64(u"18446744073709551616"));
    EXPECT_EQ(WStringToUInt64(u"18446744073709551616"), UINT64_MAX);
    EXPECT_EQ(WStringToInt64(u"-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(WStringToInt64(u"9223372036854775808"), INT64_MAX);
    EXPECT_TRUE(IsValidInt64(u" -9223372036854775808"));
    EXPECT_FALSE(IsValidInt64(u"9223372036854775808"));
    EXPECT_FALSE(IsValidInt64(std::u16string(u"1\0", 2)));  // the NUL is not consumed
    EXPECT_FALSE(IsValidInt64(u"0x10"));
    EXPECT_FALSE(IsValidInt64(u""));
    EXPECT_EQ(StringToLong(" -17x"), -17);
    EXPECT_TRUE(IsValidLongA("-17"));
    EXPECT_FALSE(IsValidLongA("-17 "));
    EXPECT_FALSE(IsValidLongA(""));
    EXPECT_EQ(StringToUInt64("123456789012"), 123456789012ULL);
    EXPECT_EQ(UTF8ToULong("ff", 16), 255u);
    // A non-ASCII digit is not a digit.
    EXPECT_EQ(WStringToULong(u"1\uFF12", 10), 1u);
    EXPECT_FALSE(IsValidULong(u"1\uFF12", 10));
}

// --- Comparison -------------------------------------------------------------------------

struct CmpCase {
    const char* name;
    int got;
    int want;
};

// Results are compared with exactly -1, 0 or 1, so a raw difference or memcmp result would not
// pass. Byte 0x80 is -128 when signed and 128 when unsigned, which puts it below or above 0x41
// (65) depending on the function. Case-blind order uses the lower-case form: "B" follows "a",
// although 0x42 is less than 0x61. For buffers, null is decided before length, so two nulls are
// equal even with lengths 5 and 9.
TEST(StringCompare, Table) {
    const std::string b80 = Bytes({0x80}), b41 = Bytes({0x41});
    const std::vector<CmpCase> cases = {
        {"ab < abc", CompareWString(u"ab", u"abc"), -1},
        {"b > abc", CompareWString(u"b", u"abc"), 1},
        {"empty == empty", CompareWString(u"", u""), 0},
        {"units unsigned", CompareWString(u"\uFFFF", u"a"), 1},
        {"case counts", CompareWString(u"ABC", u"abc"), -1},
        {"nocase equal", CompareWStringNoCase(u"ABC", u"abc"), 0},
        {"nocase non-ascii", CompareWStringNoCase(u"\u00C9T\u00C9", u"\u00E9t\u00E9"), 0},
        {"nocase cyrillic", CompareWStringNoCase(u"\u0416", u"\u0436"), 0},
        {"nocase order by lower", CompareWStringNoCase(u"B", u"a"), 1},
        {"nocase shorter first", CompareWStringNoCase(u"AB", u"abc"), -1},
        {"big difference still 1", CompareWString(u"z", u"\0"s), 1},
        {"signed bytes 80 < 41", CompareString(b80, b41), -1},
        {"unsigned bytes 80 > 41", CompareStringBytes(b80, b41), 1},
        {"signed nocase", CompareStringNoCase("ABC", "abc"), 0},
        {"signed nocase high byte", CompareStringNoCase(b80, "a"), -1},
        {"string prefix", CompareString("ab", "abc"), -1},
        {"string data unsigned", CompareStringData(b80, b41), 1},
        {"string data embedded NUL", CompareStringData("a\0b"s, "a\0c"s), -1},
        {"utf8", CompareUTF8String(Bytes({0xC3, 0xA9}), "z"), 1},
        {"utf8 nocase", CompareUTF8StringNoCase(Bytes({0xC3, 0x89}), Bytes({0xC3, 0xA9})), 0},
        {"buffers null vs non-null", CompareBuffers(nullptr, "a", 0, 1), -1},
        {"buffers non-null vs null", CompareBuffers("a", nullptr, 1, 0), 1},
        {"buffers null vs null", CompareBuffers(nullptr, nullptr, 5, 9), 0},
        {"buffers shorter first", CompareBuffers("ab", "abc", 2, 3), -1},
        {"buffers memcmp sign", CompareBuffers("\xF0", "\x01", 1, 1), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// --- Case ---------------------------------------------------------------------------------

TEST(StringCase, PerUnitMappingIgnoresProcessLocale) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copied at once, because a later setlocale call may overwrite the string that the query
    // returned.
    std::string saved = old ? old : "C";
    // The mapping must not change with the process locale.
    for (const char* loc : {"C", "C.UTF-8"}) {
        // If the system does not have this locale, the call changes nothing and the pass repeats
        // under the previous one.
        std::setlocale(LC_ALL, loc);
        // U+0130 must become a plain i and the lone surrogate must pass through, so the result has
        // as many units as the input.
        std::u16string s = u"Ab\u00C9\u0130\u03A3\u0416\xD800z";
        EXPECT_EQ(LowerCasedWString(s), u"ab\u00E9i\u03C3\u0436\xD800z") << loc;
        // U+00FF maps to U+0178, which lies outside Latin-1, so a mapping confined to the low 256
        // units would fail.
        EXPECT_EQ(UpperCasedWString(u"ab\u00E9\u00FF\u03C3\u0436\u00DF"),
                  u"AB\u00C9\u0178\u03A3\u0416\u00DF")
            << loc;  // sharp s stays one unit
    }
    // The locale belongs to the whole process, so leaving it changed would affect tests that run
    // later.
    std::setlocale(LC_ALL, saved.c_str());
    std::u16string t = u"MiXeD";
    // Comparing addresses proves that the argument is changed in place and returned by reference.
    EXPECT_EQ(&LowerCaseWString(t), &t);
    EXPECT_EQ(t, u"mixed");
    EXPECT_EQ(UpperCaseWString(t), u"MIXED");
    // Narrow text: ASCII letters only, so UTF-8 bytes stay intact.
    std::string n = "AbC" + Bytes({0xC3, 0x89});
    // C3 89 is a capital E-acute in UTF-8; it keeps its bytes instead of becoming C3 A9.
    EXPECT_EQ(LowerCaseString(n), "abc" + Bytes({0xC3, 0x89}));
}

// --- Trimming and friends ------------------------------------------------------------------

TEST(StringTrim, Table) {
    EXPECT_EQ(TrimChars(u" \t \t", u" \t"), u"");
    EXPECT_EQ(TrimChars(u"xxaxbxx", u"x"), u"axb");
    EXPECT_EQ(TrimChars(u"abc", u""), u"abc");
    EXPECT_EQ(TrimChars(u"", u" "), u"");
    EXPECT_EQ(TrimBlanks(u" \ta b\t "), u"a b");
    // A run of blanks shrinks to one space, even at the ends, so this does not trim.
    EXPECT_EQ(CollapseBlanks(u"\t a  \t b "), u" a b ");
    EXPECT_EQ(CollapseBlanks(u""), u"");
    // The second argument is a set of characters, not a substring to look for.
    EXPECT_EQ(RemoveChars(u"a-b_c-", u"-_"), u"abc");
    std::u16string s = u"\\\\a\\\\";
    EXPECT_EQ(TrimTrailingChar(s, u'\\'), u"\\\\a");
    // Works on what the previous call left, since both trim s in place.
    EXPECT_EQ(TrimLeadingChar(u'\\', s), u"a");
    s = u"////";
    EXPECT_EQ(TrimLeadingChar(u'/', s), u"");
    std::string n = "a,b,,,";
    EXPECT_EQ(TrimTrailingCommas(n), "a,b");
    EXPECT_EQ(RemoveSubstring("a-b", "-"), "ab");
    EXPECT_EQ(RemoveSubstring("--", "-"), "");
    EXPECT_EQ(RemoveSubstring("abc", "-"), "abc");
    EXPECT_EQ(RemoveSubstring("a\r\nb\r\n", "\r\n"), "ab");
    // Matching runs left to right without overlap: the first two letters go, and the remaining one
    // is no match.
    EXPECT_EQ(RemoveSubstring("aaa", "aa"), "a");
    EXPECT_EQ(CountChar(u"a,b,,c", u','), 3u);
    EXPECT_EQ(CountQuotes("\"a\"\""), 3u);
}

TEST(StringTrim, TruncateAndSecureClear) {
    std::u16string s = u"ab\0cd"s;
    EXPECT_EQ(TruncateAtNul(s), u"ab");
    s = u"abc";
    EXPECT_EQ(TruncateAtNul(s), u"abc");

    std::u16string pw = u"secret-password";
    // The pointer and length are taken before clearing, because afterwards the size is 0 and the
    // string no longer shows how far the old text reached.
    const char16_t* buf = pw.data();
    const std::size_t n = pw.size();
    EXPECT_EQ(&SecureClearWString(pw), &pw);
    EXPECT_EQ(pw.size(), 0u);
    // A fatal assertion, because with a replaced buffer the loop below would read released memory.
    ASSERT_EQ(pw.data(), buf);  // same buffer, so we can look at the old units
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(buf[i], 0) << i;

    // At 41 bytes the text exceeds the inline storage of the common standard libraries, so the
    // heap-allocated case is covered.
    std::string key = "a-key-longer-than-the-small-string-buffer";
    const char* keyBuf = key.data();
    const std::size_t keyLength = key.size();
    EXPECT_EQ(&SecureClearString(key), &key);
    EXPECT_TRUE(key.empty());
    ASSERT_EQ(key.data(), keyBuf);
    for (std::size_t i = 0; i < keyLength; ++i) EXPECT_EQ(keyBuf[i], 0) << i;
}

// --- Splitters -------------------------------------------------------------------------------

TEST(StringSplit, SplitStringToListTable) {
    struct Case {
        std::string delim, text;
        VLResult result;
        VLStringListA pieces;
    };
    // Text with n delimiters gives n + 1 pieces, and empty ones are kept: "aaaa" at "aa" matches
    // at 0 and 2 and yields three empty strings. Empty text is the exception and yields no piece.
    // An empty delimiter returns 14.
    const std::vector<Case> cases = {
        {",", "a,,b", 0, {"a", "", "b"}},
        {",", ",a,", 0, {"", "a", ""}},
        {",", "abc", 0, {"abc"}},
        {",", "", 0, {}},
        {"", "a,b", 14, {}},
        {"::", "a::b::", 0, {"a", "b", ""}},
        {"aa", "aaaa", 0, {"", "", ""}},
        {",", ",", 0, {"", ""}},
    };
    for (const auto& c : cases) {
        // The old entry shows that the list is emptied on failure too, not only when pieces are
        // stored.
        VLStringListA out = {"stale"};
        EXPECT_EQ(SplitStringToList(c.delim, c.text, out), c.result) << c.text;
        EXPECT_EQ(out, c.pieces) << "'" << c.text << "' at '" << c.delim << "'";
    }
}

TEST(StringSplit, OccurrencesAndPositions) {
    VLOffsetList pos = {99};
    EXPECT_EQ(FindAllOccurrencesA(pos, "aaaa", "aa"), 0);
    // The search resumes behind a match, so offset 1 is not reported.
    EXPECT_EQ(pos, (VLOffsetList{0, 2}));
    EXPECT_EQ(FindAllOccurrencesA(pos, "", "a"), 0);
    EXPECT_TRUE(pos.empty());
    EXPECT_EQ(FindAllOccurrencesA(pos, "abc", ""), 14);
    EXPECT_TRUE(pos.empty());

    VLStringListA out = {"stale"};
    EXPECT_EQ(SplitAtPositionsA("abc", {1}, out, 0), 14);
    EXPECT_TRUE(out.empty());
    // The last argument is the delimiter length, skipped after a position: the pieces begin at 0,
    // 2 and 4. A length of 0 is refused above.
    EXPECT_EQ(SplitAtPositionsA("a-b-c", {1, 3}, out, 1), 0);
    EXPECT_EQ(out, (VLStringListA{"a", "b", "c"}));
    // A position list that does not fit the text cannot read past its end.
    EXPECT_EQ(SplitAtPositionsA("ab", {5}, out, 1), 0);
    // Position 5 is cut to the text length 2, so the first piece is the whole text and the last is
    // empty.
    EXPECT_EQ(out, (VLStringListA{"ab", ""}));
}

}  // namespace
}  // namespace vl
