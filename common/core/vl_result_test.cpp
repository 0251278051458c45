/*
 * Checks the result-code table and the translation of operating-system status values against fixed
 * expected numbers. The table tests walk the rows and look texts up by code. The translation tests
 * list a status kind, a raw status and the expected code, and pass them to TranslateOSStatus,
 * three of them through the shared helper CheckAll. Several cases go through more than one stage,
 * such as an HRESULT that is unwrapped to a Win32 error and then looked up, so one changed table
 * entry can fail tests of several kinds.
 */
#include "common/core/vl_result.h"

#include <cerrno>
#include <climits>

#include <gtest/gtest.h>

namespace vl {
namespace {

// Adding or removing a row means changing the expected count here, and a row placed before the
// first or after the last code also changes the two end checks.
TEST(ResultTable, RowsAscendUniqueAndComplete) {
    auto rows = GetResultCodeRows();
    EXPECT_EQ(rows.size(), 377u);  // the list plus the partial-read code
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            // Strictly less, so two rows with the same code fail here just as rows out of order
            // do.
            EXPECT_LT(rows[i - 1].code, rows[i].code);
        }
        // ASSERT ends the test at a null text, because the next line builds a string from the
        // pointer and that is undefined for null.
        ASSERT_NE(rows[i].text, nullptr);
        EXPECT_NE(std::u16string(rows[i].text), u"") << rows[i].code;
    }
    // A map keeps one entry per key, so a duplicated code would make it smaller than the row list.
    EXPECT_EQ(InitResultCodeTable().size(), rows.size());
    EXPECT_EQ(rows.front().code, -4);
    EXPECT_EQ(rows.back().code, 2566);
}

// The texts are compared character by character, so spelling, doubled blanks and a missing full
// stop are all part of what is fixed here.
TEST(ResultTable, TextsAreExact) {
    struct Case {
        VLResult code;
        const char16_t* text;
    } cases[] = {
        {-4, u"A null function pointer was encountered."},
        {-2, u"No operation taken."},
        {0, u"Operation successful."},
        {73, u"A task is in its initial state: worker thread might not yet have been created."},
        {85, u"Admin client version is too old to support"},  // no full stop
        {165,
         u"Existing credentials have already been authenticated.  Perform a logout before "
         u"re-authenticating with new credentials."},  // two blanks
        {173, u"A failure occurred while using a synchronization mechanism."},
        {287, u"The specified network resoruce or drive letter belongs to a different network provider."},
        {780, u"The database query failed"},
        {2566, u"The SMTP server rejected one or more mail recipients."},
    };
    // The left side is a std::u16string, so this compares contents and not pointers.
    for (const Case& c : cases) EXPECT_EQ(GetResultCodeText(c.code), c.text) << c.code;
}

// Covers a code above the last row (9999), one just below the first (-5, as the table starts at
// -4) and a gap between rows. INT_MIN has no positive counterpart in 32 bits, so formatting that
// negated the number first would overflow.
TEST(ResultTable, UnknownCodesGiveNumberedText) {
    EXPECT_EQ(GetResultCodeText(9999), u"Unknown status code: 9999.");
    EXPECT_EQ(GetResultCodeText(-5), u"Unknown status code: -5.");
    EXPECT_EQ(GetResultCodeText(21), u"Unknown status code: 21.");  // gap inside the general range
    EXPECT_EQ(GetResultCodeText(INT_MIN), u"Unknown status code: -2147483648.");
}

// -2 is a success lying between the failures -3 and -1, so a test on the sign or a plain
// comparison with zero cannot replace VLSucceeded.
TEST(ResultCodes, SuccessCheck) {
    EXPECT_TRUE(VLSucceeded(0));
    EXPECT_TRUE(VLSucceeded(-2));
    EXPECT_FALSE(VLSucceeded(-1));
    EXPECT_FALSE(VLSucceeded(-3));
    EXPECT_FALSE(VLSucceeded(173));
    EXPECT_TRUE(VLFailed(1));
}

// The first three fields follow the parameter order of TranslateOSStatus. The status is unsigned
// so that literals such as 0xC0000022 fit in braces without narrowing.
struct TranslateCase {
    OSStatusKind kind;
    std::uint32_t status;
    bool noCrossTry;
    VLResult expected;
};

// EXPECT lets the remaining rows run after a mismatch. A failure is reported at the line inside
// this helper, not at the row, so the printed kind, status and flag are what identify the case.
void CheckAll(std::initializer_list<TranslateCase> cases) {
    for (const TranslateCase& c : cases) {
        EXPECT_EQ(TranslateOSStatus(c.kind, c.status, c.noCrossTry), c.expected)
            << "kind " << c.kind << " status 0x" << std::hex << c.status << " flag " << c.noCrossTry;
    }
}

// Pairs of rows differ only in the flag to show the second lookup. Network status 5 gives 54 by
// way of the Win32 table, but 10 when noCrossTry is true. A status in neither table, such as 997,
// gives 10 either way.
TEST(TranslateOSStatus, Win32AndNetworkManagementCrossTry) {
    CheckAll({
        {OSStatusWin32, 0, false, 0},
        {OSStatusWin32, 5, false, 54},
        {OSStatusWin32, 87, false, 14},
        {OSStatusWin32, 183, false, 52},
        {OSStatusWin32, 8240, false, 15},
        {OSStatusWin32, 0x80090350, false, 171},  // listed although it looks like an HRESULT
        {OSStatusWin32, 2116, false, 28},         // only the network-management table lists it
        {OSStatusWin32, 2116, true, 10},
        {OSStatusWin32, 997, false, 10},  // listed nowhere
        {OSStatusWin32, 12345, true, 10},
        {OSStatusNetAPI, 0, false, 0},
        {OSStatusNetAPI, 2310, false, 88},
        {OSStatusNetAPI, 5, false, 54},  // through the Win32 table
        {OSStatusNetAPI, 5, true, 10},
        {OSStatusNetAPI, 99999, false, 10},
    });
}

// The rows fix an order of precedence: a direct table entry comes before unwrapping. For
// 0x80070844 the low 16 bits are 2116, which the Win32 table lacks and the network table turns
// into 28. A non-negative value is not automatically a success: 1 gives 0, but 0x080070B7 gives
// 49.
TEST(TranslateOSStatus, HResultRules) {
    CheckAll({
        {OSStatusHRESULT, 0, false, 0},
        {OSStatusHRESULT, 0x80070005, false, 54},  // table
        {OSStatusHRESULT, 0x80070002, false, 15},  // table wins over the Win32 wrapping (2 -> 53)
        {OSStatusHRESULT, 0x80070057, false, 14},  // wrapped Win32 87
        {OSStatusHRESULT, 0x800700B7, false, 52},  // wrapped Win32 183
        {OSStatusHRESULT, 0x80070844, false, 28},  // wrapped 2116: cross-try reaches the NERR table
        {OSStatusHRESULT, 0x800703E5, false, 10},  // wrapped 997: listed nowhere
        {OSStatusHRESULT, 0x80072030, false, 15},  // wrapped 8240
        {OSStatusHRESULT, 0x80005000, false, 92},
        {OSStatusHRESULT, 0x80005015, false, -1},   // facility 0: outside the 0x8005xxxx range
        {OSStatusHRESULT, 0x8005ABCD, false, 48},   // ADSI range
        {OSStatusHRESULT, 0x8004532B, false, -1},   // gap between ranges of the table
        {OSStatusHRESULT, 0x8004532C, false, 254},  // range start
        {OSStatusHRESULT, 0x8004532E, false, 254},  // range end
        {OSStatusHRESULT, 0x80045335, false, 254},
        {OSStatusHRESULT, 0x80045336, false, -1},
        {OSStatusHRESULT, 0x80004005, false, 10},
        {OSStatusHRESULT, 0x80040154, false, 260},
        {OSStatusHRESULT, 0xC0000001, false, -1},  // other negative value
        {OSStatusHRESULT, 0x00000001, false, 0},   // S_FALSE: success
        {OSStatusHRESULT, 0x080070B7, false, 49},  // non-negative table entries
        {OSStatusHRESULT, 0x0004531B, false, 254},
        {OSStatusHRESULT, 0x00005012, false, 48},
        {OSStatusHRESULT, 0x00005014, false, 0},
    });
    // E_ACCESSDENIED is signed and the next literal is unsigned, so the two calls exercise both
    // overloads.
    EXPECT_EQ(TranslateHRESULT(E_ACCESSDENIED), 54);
    EXPECT_EQ(TranslateHRESULT(0x80070057u), 14);
    // A round trip: 183 is wrapped to 0x800700B7, then unwrapped and looked up as 52.
    EXPECT_EQ(TranslateHRESULT(HRESULTFromWin32(win32::ERROR_ALREADY_EXISTS)), 52);
    EXPECT_EQ(TranslateHRESULT(E_POINTER), 11);
}

// An NTSTATUS is looked up by its Win32 error: 0xC0000022 becomes 5 and then 54. The sign does not
// decide the outcome, since 0x00000106 has no failure bits and still gives 219.
TEST(TranslateOSStatus, NtStatusAndSecurityPackage) {
    CheckAll({
        {OSStatusNTSTATUS, 0, false, 0},
        {OSStatusNTSTATUS, 0xC0000022, false, 54},
        {OSStatusNTSTATUS, 0xC0000034, false, 53},
        {OSStatusNTSTATUS, 0xC0000073, false, 215},
        {OSStatusNTSTATUS, 0xC0000005, false, 10},  // 998: listed nowhere
        {OSStatusNTSTATUS, 0xC0FFEE00, false, 10},  // no mapping
        {OSStatusSSPI, 0, false, 0},
        {OSStatusSSPI, 0xC000006D, false, 185},
        {OSStatusSSPI, 0x8009030C, false, 185},
        {OSStatusSSPI, 0xC0000071, false, 205},
        {OSStatusSSPI, 0xC0000072, false, 206},
        {OSStatusSSPI, 0x80090311, false, 191},
        {OSStatusSSPI, 0xC0000064, false, 15},
        {OSStatusSSPI, 0xC0000017, false, 22},
        {OSStatusSSPI, 0x00000106, false, 219},      // 1300: not all privileges assigned
        {OSStatusSSPI, 0xC000025A, false, 198},      // 615: password too short
        {OSStatusNTSTATUS, 0xC0020017, false, 261},  // RPC server unavailable
        {OSStatusSSPI, 0x00000103, false, 10},
        {OSStatusSSPI, 0xC0000005, false, 10},
        {OSStatusSSPI, 0xC0FFEE00, false, 10},
    });
    // Checks the intermediate error on its own; an unmapped status yields 317, which is why the
    // translation above ends in 10.
    EXPECT_EQ(NtStatusToWin32Error(0xC0000022), 5u);
    EXPECT_EQ(NtStatusToWin32Error(0xC0FFEE00), win32::ERROR_MR_MID_NOT_FOUND);
}

// Different errno values may share a result, for instance EINVAL, EBADF and ENAMETOOLONG all give
// 14, so a result cannot be turned back into its errno.
TEST(TranslateOSStatus, ErrnoBySymbolicName) {
    struct Case {
        int err;
        VLResult expected;
    } cases[] = {
        {EPERM, 54},       {EACCES, 54},      {ENOENT, 53},        {EINTR, 10},         {EIO, 102},
        {ENOMEM, 22},      {EEXIST, 52},      {ENOTDIR, 28},       {EINVAL, 14},        {ENAMETOOLONG, 14},
        {ENOSPC, 224},     {EDQUOT, 224},     {EBUSY, 264},        {ENOTEMPTY, 267},    {ELOOP, 95},
        {EROFS, 103},      {EXDEV, 259},      {EISDIR, 295},       {EBADF, 14},         {EMFILE, 10},
        {ENFILE, 10},      {EAGAIN, 226},     {ECONNREFUSED, 133}, {EHOSTUNREACH, 133}, {ENETUNREACH, 133},
        {ETIMEDOUT, 150},  {EADDRINUSE, 150}, {ECONNRESET, 153},   {EPIPE, 153},        {EILSEQ, 101},
        {EOPNOTSUPP, 182}, {ERANGE, 301},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TranslateOSStatus(OSStatusErrno, static_cast<std::uint32_t>(c.err)), c.expected) << c.err;
    }
    EXPECT_EQ(TranslateOSStatus(OSStatusErrno, 0), 0);
    // An unlisted errno gives -1, whereas an unlisted Win32 error gives 10.
    EXPECT_EQ(TranslateOSStatus(OSStatusErrno, 9999), -1);
    // Linux numbers, not the Windows CRT's: 38 is ENOSYS here (the CRT's ENAMETOOLONG).
    EXPECT_EQ(TranslateOSStatus(OSStatusErrno, 38), 182);
}

// The trailing comments name the intermediate value. LDAP_NO_SUCH_OBJECT becomes 0x80072030, whose
// low 16 bits are 8240, and that gives 15. The unknown 4242 becomes E_FAIL and so gives 10.
TEST(TranslateOSStatus, LdapCodesFollowTheirAdsiHResult) {
    struct Case {
        int ldap;
        VLResult expected;
    } cases[] = {
        {ldap_rc::LDAP_SUCCESS, 0},
        {ldap_rc::LDAP_NO_SUCH_OBJECT, 15},        // 0x80072030
        {ldap_rc::LDAP_INSUFFICIENT_ACCESS, 54},   // E_ACCESSDENIED
        {ldap_rc::LDAP_INVALID_CREDENTIALS, 185},  // 1326
        {ldap_rc::LDAP_ALREADY_EXISTS, 49},        // 5010
        {ldap_rc::LDAP_UNAVAILABLE, 171},          // 8207
        {ldap_rc::LDAP_SERVER_DOWN, 100},          // 8250
        {ldap_rc::LDAP_CONSTRAINT_VIOLATION, 239},
        {ldap_rc::LDAP_OBJECT_CLASS_VIOLATION, 239},
        {ldap_rc::LDAP_NO_SUCH_ATTRIBUTE, 16},
        {ldap_rc::LDAP_TYPE_OR_VALUE_EXISTS, 51},
        {ldap_rc::LDAP_INVALID_SYNTAX, 26},
        {ldap_rc::LDAP_UNDEFINED_TYPE, 50},
        {ldap_rc::LDAP_REFERRAL, 172},
        {ldap_rc::LDAP_UNWILLING_TO_PERFORM, 55},
        {ldap_rc::LDAP_NAMING_VIOLATION, 290},
        {ldap_rc::LDAP_INAPPROPRIATE_MATCHING, 306},
        {ldap_rc::LDAP_LOCAL_ERROR, 222},
        {ldap_rc::LDAP_FILTER_ERROR, 45},
        {ldap_rc::LDAP_NO_MEMORY, 22},
        {ldap_rc::LDAP_BUSY, 10},                // 8206: listed nowhere
        {ldap_rc::LDAP_TIMEOUT, 10},             // 1460
        {ldap_rc::LDAP_SIZELIMIT_EXCEEDED, 10},  // 8227
        {4242, 10},                              // unknown: E_FAIL
    };
    for (const Case& c : cases) {
        // The client-side codes are negative, so the cast turns -1 into 0xFFFFFFFF; the failure
        // message prints the signed original.
        EXPECT_EQ(TranslateOSStatus(OSStatusLDAP, static_cast<std::uint32_t>(c.ldap)), c.expected) << c.ldap;
    }
    EXPECT_EQ(static_cast<std::uint32_t>(LdapResultToHRESULT(ldap_rc::LDAP_NO_SUCH_OBJECT)), 0x80072030u);
}

// Kind 3 is the sum of two valid kinds and is still rejected, so kinds cannot be combined like
// flags. Status 0 also gives -1 here, which means the kind is checked before zero counts as
// success.
TEST(TranslateOSStatus, UnknownKindGivesMinusOne) {
    for (OSStatusKind kind : {0, 3, 16, 64, 4096, -1}) {
        EXPECT_EQ(TranslateOSStatus(kind, 0), -1) << kind;
        EXPECT_EQ(TranslateOSStatus(kind, 5), -1) << kind;
    }
}

}  // namespace
}  // namespace vl
