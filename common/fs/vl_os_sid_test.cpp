/*
 * Checks the SID, GUID, account and Windows time conversions against literal texts, bytes and
 * result codes. Several outputs are preset to a stale value, so that a failing call is seen to
 * clear them or a null input to leave them alone. The account look-ups depend on one piece of
 * shared state, the resolver slot of the directory shim; the directory test therefore empties the
 * slot, installs its own small resolver and empties the slot again at the end.
 */
#include "common/fs/vl_os_sid.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vl::os_windows {
namespace {

TEST(SIDText, RoundTrips) {
    // The list spans the size limits: S-1-1 has no sub-authorities and takes 8 bytes, while 1 to
    // 15 after the authority 5 makes 15 of them, 8 + 15 * 4 = 68 bytes, which is kMaxSIDLength.
    for (const char16_t* s : {u"S-1-5-32-544", u"S-1-0-0", u"S-1-5-18", u"S-1-16-12288", u"S-1-1",
                              u"S-1-5-21-3623811015-3361044348-30300820-1013", u"S-1-0x123456789ABC-7",
                              u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"}) {
        SCOPED_TRACE(WStringToUTF8(s));
        const VLBinarySID x = GetSIDFromString(s);
        ASSERT_FALSE(x.empty());
        VLStringWCHAR t;
        EXPECT_EQ(GetStringFromSID(t, x), 0);
        EXPECT_EQ(t, s);
    }
    const VLBinarySID x = GetSIDFromString(u"S-1-5-32-544");
    // The length 16 must be given because the literal holds zero bytes, at which a plain C string
    // would end. 544 is 0x220, hence the last four bytes 20 02 00 00.
    EXPECT_EQ(x, std::string("\x01\x02\x00\x00\x00\x00\x00\x05\x20\x00\x00\x00\x20\x02\x00\x00", 16));
    // Lower-case "s" and a decimal authority above 2^32 are read; text is canonical.
    VLStringWCHAR t;
    EXPECT_EQ(GetStringFromSID(t, GetSIDFromString(u"s-1-20015998343868-1")), 0);
    EXPECT_EQ(t, u"S-1-0x123456789ABC-1");
}

TEST(SIDText, MalformedInput) {
    unsigned char buf[kSIDBufferSize];
    EXPECT_EQ(ConvertStringToSID(u"", buf, sizeof(buf)), 14);
    // Two of these are one past a numeric limit: 4294967296 is 2^32, too big for a sub-authority,
    // and 281474976710656 is 2^48, too big for the authority. The trailing space shows that the
    // whole text must be consumed.
    for (const char16_t* s : {u"S-2-5-18", u"S-1", u"S-1-5-", u"S-1--5", u"X-1-5-18", u"S-1-5-4294967296",
                              u"S-1-281474976710656-1", u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
                              u"S-1-5-18 ", u"S-1-5-a"}) {
        SCOPED_TRACE(WStringToUTF8(s));
        EXPECT_NE(ConvertStringToSID(s, buf, sizeof(buf)), 0);
        EXPECT_TRUE(GetSIDFromString(s).empty());
    }
    unsigned char small[8];
    EXPECT_EQ(ConvertStringToSID(u"S-1-5-32-544", small, sizeof(small)), 13);
    VLStringWCHAR t = u"stale";
    const void* p = nullptr;
    EXPECT_EQ(GetStringFromSID(t, &p), 11);
    EXPECT_EQ(t, u"");
    EXPECT_EQ(GetStringFromSID(t, VLBinarySID("\x02\x00\x00\x00\x00\x00\x00\x05", 8)), 10);
    EXPECT_EQ(GetStringFromSID(&p), u"");
}

TEST(SIDText, WellKnownTable) {
    // The sizes and first positions are pinned, so a change to the table rows means updating this
    // test. S-1-0-0 comes twice: the list keeps duplicates.
    EXPECT_EQ(GetWellKnownSIDPrefixes().size(), 15u);
    const VLStringListW& v = GetWellKnownSIDs();
    EXPECT_EQ(v.size(), 65u);
    EXPECT_EQ(v[0], u"S-1-0-0");
    EXPECT_EQ(v[1], u"S-1-0-0");
    EXPECT_EQ(v[3], u"S-1-1-0");
    for (const auto& s : v) EXPECT_FALSE(GetSIDFromString(s).empty()) << WStringToUTF8(s);

    struct Row {
        const char16_t* sid;
        const char16_t* account;
    } rows[] = {{u"S-1-1-0", u"Everyone"},
                {u"S-1-5-18", u"NT AUTHORITY\\SYSTEM"},
                {u"S-1-5-32-544", u"BUILTIN\\Administrators"},
                {u"S-1-5-7", u"NT AUTHORITY\\ANONYMOUS LOGON"}};
    for (const Row& r : rows) {
        VLStringWCHAR a, s;
        EXPECT_EQ(GetAccountFromSID(u"", r.sid, a), 0);
        EXPECT_EQ(a, r.account);
        EXPECT_EQ(GetSIDFromAccount(u"", r.account, s), 0);
        EXPECT_EQ(s, r.sid);
    }
    std::uint32_t type = 0;
    EXPECT_EQ(GetAccountType(u"", u"BUILTIN\\Administrators", type), 0);
    EXPECT_EQ(type, SidTypeAlias);
    EXPECT_EQ(GetAccountType(u"", u"Administrators", type), 0);  // without the domain
    VLBinarySID x;
    EXPECT_EQ(GetBinarySIDFromAccount(u"", u"SYSTEM", x, type), 0);
    EXPECT_EQ(x.size(), 12u);
    EXPECT_EQ(type, SidTypeWellKnownGroup);
}

VLResult TestResolver(const VLStringWCHAR& sName, VLStringWCHAR& sOut) {
    if (sName == u"CORP\\jsmith" || sName == u"jsmith")
        sOut = u"S-1-5-21-1-2-3-1105";
    else if (sName == u"S-1-5-21-1-2-3-1105")
        sOut = u"CORP\\jsmith";
    else
        return TranslateOSStatus(OSStatusWin32, ERROR_NONE_MAPPED);
    return 0;
}

TEST(SIDAccounts, DirectoryResolverAndFallback) {
    auto& shim = VLDSToolsADShimSingleton::Instance();
    VLStringWCHAR s, a;
    // The typed resolver defaults to null, so this clears both slots. It matters because the shim
    // lives as long as the process and a typed resolver would be preferred over TestResolver.
    shim.SetResolver(nullptr);
    EXPECT_EQ(GetSIDFromAccount(u"", u"CORP\\jsmith", s), 215);
    EXPECT_EQ(s, u"");
    EXPECT_EQ(GetAccountFromSID(u"", u"S-1-5-21-1-2-3-1105", a), 215);
    EXPECT_EQ(a, u"");
    shim.SetResolver(TestResolver);
    EXPECT_EQ(GetSIDFromAccount(u"", u"CORP\\jsmith", s), 0);
    EXPECT_EQ(s, u"S-1-5-21-1-2-3-1105");
    EXPECT_EQ(GetAccountFromSID(u"", u"S-1-5-21-1-2-3-1105", a), 0);
    EXPECT_EQ(a, u"CORP\\jsmith");
    // The domain option keeps the domain of domain accounts only.
    const VLBinarySID x = GetSIDFromString(u"S-1-5-21-1-2-3-1105");
    const void* p = x.data();
    EXPECT_EQ(GetAccountFromSID(u"", &p, true, a), 0);
    EXPECT_EQ(a, u"CORP\\jsmith");
    const VLBinarySID y = GetSIDFromString(u"S-1-5-18");
    p = y.data();
    EXPECT_EQ(GetAccountFromSID(u"", &p, true, a), 0);
    EXPECT_EQ(a, u"SYSTEM");
    EXPECT_EQ(GetSIDFromAccount(u"", u"CORP\\nobody", s), 215);
    EXPECT_EQ(GetSIDFromAccount(u"", u"", s), 14);
    EXPECT_EQ(GetAccountFromSID(u"", u"", a), 14);
    shim.SetResolver(nullptr);
}

TEST(SIDAccounts, DomainAccountSplit) {
    struct Row {
        const char16_t* text;
        const char16_t* domain;
        const char16_t* sam;
    } rows[] = {{u"CORP\\jsmith", u"CORP", u"jsmith"},
                {u"jsmith", u"", u"jsmith"},
                {u"CORP\\", u"CORP", u""},
                {u"\\jsmith", u"", u"jsmith"},
                {u"A\\B\\C", u"A", u"B\\C"}};
    // The split is at the first backslash, so A\B\C gives A and B\C; with no backslash the whole
    // text is the name.
    for (const Row& r : rows) {
        VLStringWCHAR d = u"x", n = u"x";
        EXPECT_EQ(GetDomainAndSAMFromDomainAccount(r.text, d, n), 0);
        EXPECT_EQ(d, r.domain);
        EXPECT_EQ(n, r.sam);
    }
    VLStringWCHAR d = u"x", n = u"x";
    EXPECT_EQ(GetDomainAndSAMFromDomainAccount(u"", d, n), 14);
    EXPECT_EQ(d + n, u"");
}

TEST(GUIDText, Conversions) {
    // The first three fields are stored little-endian, so 78 56 34 12 reads as 12345678, while the
    // last eight bytes keep their order in the text.
    const unsigned char g[16] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56,
                                 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78};
    VLStringWCHAR s;
    EXPECT_EQ(GetStringFromGUID(s, g), 0);
    EXPECT_EQ(s, u"{12345678-1234-5678-9ABC-DEF012345678}");
    EXPECT_EQ(GetStringFromGUID(s, nullptr), 14);
    EXPECT_EQ(s, u"");
    unsigned char out[16];
    EXPECT_EQ(GetGUIDFromString(u"12345678-1234-5678-9abc-def012345678", out), 0);
    EXPECT_EQ(std::memcmp(out, g, 16), 0);
    EXPECT_NE(GetGUIDFromString(u"{1234}", out), 0);
    // The buffer still held the GUID of the successful call above, so the zeros prove that a
    // failed conversion clears it.
    for (unsigned char c : out) EXPECT_EQ(c, 0);
}

TEST(WindowsTimes, FileAndSystemTimes) {
    auto FT = [](std::uint64_t n) {
        return FILETIME{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n >> 32)};
    };
    std::uint64_t t = 77;
    FILETIME f = FT(kFileTimeUnixEpoch);
    FileTimeToUnixTime(&f, &t);
    EXPECT_EQ(t, 0u);
    f = FT(kFileTimeUnixEpoch + 9999999);
    FileTimeToUnixTime(&f, &t);
    EXPECT_EQ(t, 0u);
    f = FT(kFileTimeUnixEpoch + 10000000);
    FileTimeToUnixTime(&f, &t);
    EXPECT_EQ(t, 1u);
    t = 77;
    FileTimeToUnixTime(nullptr, &t);
    EXPECT_EQ(t, 77u);
    // The third value is the day of the week. It is 0 although this date was a Thursday, so the
    // conversion must not depend on it; the 500 milliseconds are lost in the whole-second result.
    SYSTEMTIME st{2024, 2, 0, 29, 12, 30, 45, 500};
    SystemTimeToUnixTime(&st, &t);
    EXPECT_EQ(t, 1709209845u);
    const FILETIME u = UnixTimeToFileTime(1709209845, 0);
    FileTimeToUnixTime(&u, &t);
    EXPECT_EQ(t, 1709209845u);
    // 2023 is not a leap year, so 29 February has to be refused rather than carried over to 1
    // March.
    SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};
    FILETIME fb;
    EXPECT_FALSE(SystemTimeToFileTime(bad, fb));
}

}  // namespace
}  // namespace vl::os_windows
