/*
 * Drives the security principal name functions with tables of cases, using Windows, Unix and
 * NetWare contexts shared by the tests. Each row holds the inputs and the expected answer, and a
 * loop passes every row to one function: the first test checks words of format flags, the second
 * identifies a name's format from its spelling, and the third converts a name to another format.
 * Format and text outputs are preset to values that no row expects, so a call that leaves them
 * untouched fails.
 */
#include "common/fs/vl_fs_principal.h"

#include <gtest/gtest.h>

#include "common/fs/vl_os_sid.h"

namespace vl::fs {
namespace {

const VLFSContext kWindows(fs_context_type_windows);
const VLFSContext kUnixContext(fs_context_type_unix);
const VLFSContext kNetWare(fs_context_type_netware);

TEST(PrincipalNames, ValidatesFormatWords) {
    struct Case {
        std::uint32_t nFlags;
        const VLFSContext* pContext;
        VLResult nExpected;
        std::uint32_t nFormat;
    };
    // Flag 1 asks for the context's default format: 4 on Windows, 32 on Unix, 2 on NetWare. Two
    // formats at once, such as 2 | 4, are an invalid parameter, while 0x20000000 and 0x40000000
    // together are invalid data.
    const Case xCases[] = {
        {0, &kWindows, VLR_INVALID_PARAMETER, 0},
        {1, &kWindows, VLR_SUCCESS, 4},
        {1, &kUnixContext, VLR_SUCCESS, 32},
        {1, &kNetWare, VLR_SUCCESS, 2},
        {32, &kWindows, VLR_INVALID_PARAMETER, 0},
        {2 | 4, &kWindows, VLR_INVALID_PARAMETER, 0},
        {2048 | 0x80000000u, &kWindows, VLR_SUCCESS, 2048},
        {256, &kUnixContext, VLR_SUCCESS, 256},
        {8, &kNetWare, VLR_INVALID_PARAMETER, 0},
        {4 | 0x20000000u | 0x40000000u, &kWindows, VLR_INVALID_DATA, 0},
    };
    for (const auto& t : xCases) {
        std::uint32_t nFormat = 99;
        bool bMark = true, bOnly = true, bSkip = true;
        EXPECT_EQ(
            ValidateSecurityPrincipalNameFormatFlags(nFormat, t.nFlags, *t.pContext, bMark, bOnly, bSkip),
            t.nExpected)
            << t.nFlags;
        // Failing rows expect 0, so the function must clear the format even when it refuses the
        // flags.
        EXPECT_EQ(nFormat, t.nFormat) << t.nFlags;
        // The top bit sets the mark only when the call succeeds. bMark starts as true, so a
        // refused word must reset it to false.
        EXPECT_EQ(bMark, t.nExpected == 0 && (t.nFlags & 0x80000000u) != 0);
    }
    VLFSContext xInvalid(7);
    std::uint32_t n = 0;
    bool b1, b2, b3;
    EXPECT_EQ(ValidateSecurityPrincipalNameFormatFlags(n, 4, xInvalid, b1, b2, b3), VLR_INVALID_PARAMETER);
}

TEST(PrincipalNames, IdentifiesFormats) {
    struct Case {
        const char16_t* pszName;
        const VLFSContext* pContext;
        std::uint32_t nUnixKind, nFormat;
    };
    // A row that expects 0 is still a successful call: the name fitted no format. nUnixKind
    // decides between formats for the same text: 1000 gives 64, 256 or 1024 for the kinds 0, 2 and
    // 3.
    const Case xCases[] = {
        {u"CN=a@b,DC=x", &kWindows, 0, 2},
        {u"cn=a,dc=x", &kWindows, 0, 2},
        {u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", &kWindows, 0, 2048},
        {u"{a{b}", &kWindows, 0, 4},  // not a GUID: an account name by the last rule
        {u"user@example.com", &kWindows, 0, 16},
        {u"a@b@c", &kWindows, 0, 0},
        {u"DOMAIN\\user", &kWindows, 0, 4},
        {u"DOMAIN\\", &kWindows, 0, 0},
        {u"\\user", &kWindows, 0, 0},
        {u"a\\b\\c", &kWindows, 0, 4},
        {u"user-one", &kWindows, 0, 4},
        {u"**S-1-5-21-1-2-3", &kWindows, 0, 8},
        {u"X-1-5-21", &kWindows, 0, 0},
        {u"a-b", &kWindows, 0, 4},
        {u"--x", &kWindows, 0, 0},
        {u"1000", &kUnixContext, 0, 64},
        {u"1000", &kUnixContext, 2, 256},
        {u"1000", &kUnixContext, 3, 1024},
        {u"staff", &kUnixContext, 2, 128},
        {u"staff", &kUnixContext, 3, 512},
        {u"root", &kUnixContext, 1, 32},
        {u"CN=a.OU=b", &kNetWare, 0, 2},
        {u"a.b.c=d", &kNetWare, 0, 0},
        {u"[Root]", &kNetWare, 0, 2},
        {u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", &kNetWare, 0, 2048},
    };
    for (const auto& t : xCases) {
        std::uint32_t nFormat = 99;
        EXPECT_EQ(IdentifySecurityPrincipalNameFormat(nFormat, *t.pContext, t.pszName, t.nUnixKind),
                  VLR_SUCCESS);
        EXPECT_EQ(nFormat, t.nFormat) << WStringToUTF8(t.pszName);
    }
    std::uint32_t n = 0;
    // Leading asterisks are accepted before a name, as in the **S-1-5-21-1-2-3 row, but a name
    // made of nothing else is refused.
    EXPECT_EQ(IdentifySecurityPrincipalNameFormat(n, kWindows, u"**", 0), VLR_INVALID_PARAMETER);
    EXPECT_EQ(IdentifySecurityPrincipalNameFormat(n, VLFSContext(9), u"x", 0), VLR_INVALID_PARAMETER);
}

// Conversions that need no directory: the input checks, the unchanged cases
// and the look-ups a Windows system answers itself.
TEST(PrincipalNames, ConvertsWithoutTheDirectory) {
    struct Case {
        const char16_t* pszName;
        const VLFSContext* pContext;
        // A hint of 0 leaves the source format to be identified from the name, while 8 states that
        // the name is a SID.
        std::uint32_t nHint, nTarget;
        VLResult nResult;
        bool bStatusOK;
        const char16_t* pszOut;
    };
    // Two results come back: the return value judges the request, and nStatus tells whether the
    // name was translated. Rows with a failed return expect a success status and empty text. Rows
    // with a failed status expect a successful return and still some text, either the input or the
    // last name reached.
    const Case xCases[] = {
        {u"*", &kUnixContext, 0, 0, VLR_SUCCESS, true, u"*"},
        {u"*S-1-1-0", &kWindows, 0, 4, VLR_SUCCESS, true, u"Everyone"},
        // The account is known; its DN needs the directory (the last look-up decides the status).
        {u"S-1-5-32-544", &kWindows, 0, 2, VLR_SUCCESS, false, u"BUILTIN\\Administrators"},
        {u"BUILTIN\\Administrators", &kWindows, 0, 8, VLR_SUCCESS, true, u"S-1-5-32-544"},
        {u"S-1-22-1-12345", &kWindows, 0, 4, VLR_SUCCESS, true, u"Unix User\\12345"},
        {u"Unix User\\root", &kWindows, 0, 8, VLR_SUCCESS, true, u"S-1-22-1-0"},
        {u"DOMAIN\\x", &kWindows, 0, 4, VLR_SUCCESS, true, u"DOMAIN\\x"},
        {u"--x", &kWindows, 0, 8, VLR_SUCCESS, false, u"--x"},
        {u"a@b.c", &kWindows, 0, 4, VLR_ILLOGICAL, true, u""},
        {u"a@b.c", &kWindows, 0, 16, VLR_SUCCESS, true, u"a@b.c"},
        {u"DOMAIN\\x", &kWindows, 0, 16, VLR_INVALID_PARAMETER, true, u""},
        {u"1000", &kUnixContext, 0, 32, VLR_NOT_SUPPORTED, true, u""},
        {u"x", &kWindows, 0, 0, VLR_INVALID_PARAMETER, true, u""},
        {u"", &kWindows, 0, 4, VLR_INVALID_PARAMETER, true, u""},
        {u"x", &kWindows, 0, 32, VLR_INVALID_PARAMETER, true, u""},
        // Without the directory the translation fails in the status only.
        {u"CN=x,DC=example,DC=com", &kWindows, 0, 8, VLR_SUCCESS, false, u"CN=x,DC=example,DC=com"},
        {u"S-1-5-21-1-2-3-4000", &kWindows, 8, 2, VLR_SUCCESS, false, u"S-1-5-21-1-2-3-4000"},
    };
    for (const auto& t : xCases) {
        VLResult nStatus = 12345;
        VLStringWCHAR sOut = u"old";
        EXPECT_EQ(ConvertSecurityPrincipalNameFormat(u"", nStatus, *t.pContext, t.pszName, t.nHint, sOut,
                                                     t.nTarget, 0),
                  t.nResult)
            << WStringToUTF8(t.pszName);
        // Only success or failure is compared; the actual status is printed when the expectation
        // fails.
        EXPECT_EQ(nStatus == VLR_SUCCESS, t.bStatusOK) << WStringToUTF8(t.pszName) << " status " << nStatus;
        EXPECT_EQ(sOut, t.pszOut) << WStringToUTF8(t.pszName);
    }
}

}  // namespace
}  // namespace vl::fs
