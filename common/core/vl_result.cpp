// Result-code text lookup and operating-system status translation.
#include "common/core/vl_result.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace vl {
namespace {

// A status (or inclusive range of statuses) and the result code it gives.
struct StatusRange {
    // Both ends are inclusive; a single status repeats the same value in first and last.
    std::uint32_t first;
    std::uint32_t last;
    VLResult code;
};

// Win32 error codes.
constexpr StatusRange kWin32Table[] = {
    {1, 1, 182},
    {2, 2, 53},
    {3, 3, 28},
    {5, 5, 54},
    {6, 6, 14},
    {8, 8, 22},
    {14, 14, 22},
    {16, 16, 264},
    {17, 17, 259},
    {32, 32, 264},
    {33, 33, 264},
    {38, 38, 252},
    {50, 50, 182},
    {53, 53, 225},
    {59, 59, 249},
    {64, 64, 250},
    {67, 67, 225},
    {87, 87, 14},
    {112, 112, 224},
    {123, 123, 14},
    {126, 126, 227},
    {127, 127, 178},
    {145, 145, 267},
    {183, 183, 52},
    {206, 206, 96},
    {568, 568, 204},
    {608, 608, 194},
    {615, 615, 198},
    {616, 616, 199},
    {617, 617, 200},
    {681, 681, 223},
    {740, 740, 209},
    {1004, 1004, 45},
    {1008, 1008, 180},
    {1056, 1056, 212},
    {1057, 1057, 208},
    {1058, 1058, 263},
    {1060, 1060, 211},
    {1062, 1062, 213},
    {1069, 1069, 185},
    {1073, 1073, 210},
    {1078, 1078, 210},
    {1212, 1212, 45},
    {1235, 1235, 265},
    {1238, 1238, 207},
    {1239, 1239, 187},
    {1240, 1240, 188},
    {1244, 1244, 166},
    {1245, 1245, 166},
    {1249, 1249, 184},
    {1300, 1300, 219},
    {1307, 1307, 216},
    {1308, 1308, 217},
    {1309, 1309, 245},
    {1311, 1311, 191},
    {1313, 1313, 218},
    {1314, 1314, 219},
    {1315, 1315, 208},
    {1316, 1316, 49},
    {1317, 1317, 15},
    {1318, 1318, 49},
    {1319, 1319, 15},
    {1323, 1323, 203},
    {1324, 1324, 202},
    {1325, 1325, 201},
    {1326, 1326, 185},
    {1327, 1327, 186},
    {1328, 1328, 187},
    {1329, 1329, 188},
    {1330, 1330, 205},
    {1331, 1331, 206},
    {1332, 1332, 215},
    {1346, 1346, 246},
    {1355, 1355, 183},
    {1367, 1367, 190},
    {1380, 1380, 190},
    {1385, 1385, 190},
    {1463, 1463, 156},
    {1464, 1464, 223},
    {1722, 1722, 261},
    {1726, 1726, 262},
    {1792, 1792, 191},
    {1793, 1793, 189},
    {1807, 1807, 195},
    {1808, 1808, 195},
    {1809, 1809, 195},
    {1907, 1907, 192},
    {1908, 1908, 191},
    {1909, 1909, 193},
    {1919, 1919, 184},
    {1935, 1935, 196},
    {4390, 4390, 155},
    {5010, 5010, 49},
    {6118, 6118, 268},
    {8202, 8202, 16},
    {8203, 8203, 26},
    {8204, 8204, 50},
    {8205, 8205, 51},
    {8207, 8207, 171},
    {8212, 8212, 239},
    {8235, 8235, 172},
    {8238, 8238, 306},
    {8239, 8239, 239},
    {8240, 8240, 15},
    {8245, 8245, 55},
    {8247, 8247, 290},
    {8250, 8250, 100},
    {8251, 8251, 222},
    {8254, 8254, 45},
    {8470, 8470, 169},
    {8471, 8471, 44},
    {8472, 8472, 169},
    {0x80090350, 0x80090350, 171},
};

// Network-management (NERR_*) status codes.
constexpr StatusRange kNetApiTable[] = {
    {2116, 2116, 28},  {2117, 2117, 89},  {2118, 2118, 87},  {2200, 2200, 165}, {2201, 2201, 166},
    {2202, 2202, 208}, {2203, 2203, 197}, {2210, 2210, 204}, {2215, 2215, 191}, {2220, 2220, 15},
    {2221, 2221, 15},  {2223, 2223, 49},  {2224, 2224, 49},  {2238, 2238, 208}, {2239, 2239, 189},
    {2240, 2240, 188}, {2241, 2241, 187}, {2242, 2242, 205}, {2243, 2243, 214}, {2244, 2244, 200},
    {2245, 2245, 198}, {2310, 2310, 88},  {2311, 2311, 88},
};

// HRESULT values, as unsigned bit patterns. 0x080070B7 and 0x0004531B are
// entries although they are not negative.
constexpr StatusRange kHResultTable[] = {
    {0x00005011, 0x00005013, 48},  {0x0004531B, 0x0004531B, 254}, {0x080070B7, 0x080070B7, 49},
    {0x80004001, 0x80004001, 10},  {0x80004002, 0x80004002, 10},  {0x80004003, 0x80004003, 11},
    {0x80004004, 0x80004004, 10},  {0x80004005, 0x80004005, 10},  {0x80005000, 0x80005000, 92},
    {0x80005001, 0x80005004, 15},  {0x80005005, 0x80005005, 48},  {0x80005006, 0x80005006, 24},
    {0x80005007, 0x8000500B, 48},  {0x8000500C, 0x8000500C, 284}, {0x8000500D, 0x8000500D, 16},
    {0x8000500E, 0x8000500E, 49},  {0x8000500F, 0x8000500F, 307}, {0x80005010, 0x80005010, 16},
    {0x80005014, 0x80005014, 48},  {0x8000FFFF, 0x8000FFFF, 10},  {0x80040154, 0x80040154, 260},
    {0x800401F0, 0x800401F0, 168}, {0x80045301, 0x80045301, 255}, {0x80045303, 0x80045303, 256},
    {0x80045304, 0x80045304, 28},  {0x80045305, 0x80045308, 14},  {0x80045309, 0x80045309, 254},
    {0x8004530A, 0x8004530A, 14},  {0x8004530B, 0x8004530B, 14},  {0x8004530D, 0x8004530D, 14},
    {0x8004530E, 0x8004530E, 45},  {0x8004530F, 0x8004530F, 45},  {0x80045310, 0x80045310, 256},
    {0x80045311, 0x80045311, 182}, {0x80045313, 0x80045313, 8},   {0x80045314, 0x80045314, 224},
    {0x80045315, 0x80045315, 257}, {0x80045316, 0x80045316, 254}, {0x80045317, 0x80045317, 254},
    {0x80045318, 0x80045318, 14},  {0x8004531C, 0x8004531C, 254}, {0x8004531E, 0x8004531E, 14},
    {0x8004531F, 0x8004531F, 254}, {0x80045320, 0x80045320, 254}, {0x80045321, 0x80045321, 14},
    {0x80045324, 0x80045324, 14},  {0x80045328, 0x8004532A, 14},  {0x8004532C, 0x8004532E, 254},
    {0x8004532F, 0x8004532F, 106}, {0x80045330, 0x80045335, 254}, {0x80070002, 0x80070002, 15},
    {0x80070005, 0x80070005, 54},  {0x8007007B, 0x8007007B, 26},  {0x800704B8, 0x800704B8, 48},
    {0x800704BC, 0x800704BC, 45},  {0x80090350, 0x80090350, 171},
};

// C-library errno values, by symbolic name: Linux numbers differ from the
// Windows CRT's, so the table is built from <cerrno>. The first block is the
// classic set (EPERM/EACCES 54, ENOENT 53, EINTR 10, EIO 102, E2BIG, EFAULT,
// EINVAL and ENAMETOOLONG 14, ENOMEM 22, EEXIST 52, ENOTDIR 28); the rest
// covers what our POSIX layers report, each with the code whose text says
// the same.
struct ErrnoRow {
    // Held as the signed type of the errno macros; the look-up casts it to unsigned to compare it
    // with the status.
    int err;
    VLResult code;
};

// Scanned from the top, first match wins. On Linux EAGAIN equals EWOULDBLOCK and ENOTSUP equals
// EOPNOTSUPP, so the second row of each pair is never reached there; keep the codes within a pair
// equal so that the result does not depend on row order or platform.
constexpr ErrnoRow kErrnoTable[] = {
    {EPERM, 54},
    {ENOENT, 53},
    {EINTR, 10},
    {EIO, 102},
    {E2BIG, 14},
    {ENOMEM, 22},
    {EACCES, 54},
    {EFAULT, 14},
    {EEXIST, 52},
    {ENOTDIR, 28},
    {EINVAL, 14},
    {ENAMETOOLONG, 14},
    // Files and file systems.
    {ENOSPC, 224},
    {EDQUOT, 224},
    {EBUSY, 264},
    {ETXTBSY, 264},
    {ENOTEMPTY, 267},
    {ELOOP, 95},
    {EBADF, 14},
    {ESPIPE, 14},
    {EMFILE, 10},
    {ENFILE, 10},
    {EROFS, 103},
    {EXDEV, 259},
    {EISDIR, 295},
    {EFBIG, 234},
    {EDEADLK, 300},
    {ENOLCK, 226},
    {EAGAIN, 226},
    {EWOULDBLOCK, 226},
    {ECANCELED, 265},
    {EILSEQ, 101},
    {ERANGE, 301},
    {EOVERFLOW, 301},
    {EDOM, 301},
    {ENOBUFS, 22},
    {ENOSYS, 182},
    {ENOTSUP, 182},
    {EOPNOTSUPP, 182},
    {ENOTSOCK, 14},
    // Networking.
    {ECONNREFUSED, 133},
    {ENETUNREACH, 133},
    {EHOSTUNREACH, 133},
    {EHOSTDOWN, 133},
    {ETIMEDOUT, 150},
    {ENETDOWN, 150},
    {EADDRINUSE, 150},
    {EADDRNOTAVAIL, 150},
    {ENETRESET, 150},
    {ECONNRESET, 153},
    {ECONNABORTED, 153},
    {EPIPE, 153},
    {ENOTCONN, 153},
    {EAFNOSUPPORT, 182},
    {EPROTONOSUPPORT, 182},
};

// NTSTATUS (and security-package status) -> Win32 error, after the
// operating system's published NTSTATUS mapping. Only statuses whose Win32
// error one of our tables knows are listed: every other status would end at
// result 10 anyway, which is also what an unlisted status gives.
struct NtStatusRow {
    std::uint32_t status;
    // Not a final result: it is translated again through the Win32 table, and through the network
    // table if that has no row.
    std::uint32_t win32;
};

// A row gives only the first of two steps: 0xC000006D maps to Win32 1326, which kWin32Table then
// turns into result 185. A change to a Win32 row therefore also changes every NTSTATUS that leads
// to it.
constexpr NtStatusRow kNtStatusTable[] = {
    {0x00000103, 997},  {0x00000105, 234},  {0x00000106, 1300}, {0x00000107, 1301}, {0x0000010C, 1022},
    {0x0000010D, 1302}, {0x80000002, 998},  {0x80000005, 234},  {0x80000006, 18},   {0x8000001A, 259},
    {0x8009030C, 1326}, {0x80090311, 1311}, {0xC0000001, 31},   {0xC0000002, 1},    {0xC0000003, 87},
    {0xC0000005, 998},  {0xC0000008, 6},    {0xC000000D, 87},   {0xC000000E, 2},    {0xC000000F, 2},
    {0xC0000010, 1},    {0xC0000011, 38},   {0xC0000017, 8},    {0xC000001C, 1},    {0xC0000022, 5},
    {0xC0000024, 6},    {0xC0000030, 87},   {0xC0000033, 123},  {0xC0000034, 2},    {0xC0000035, 183},
    {0xC000003A, 3},    {0xC0000043, 32},   {0xC000004B, 5},    {0xC0000054, 33},   {0xC0000055, 33},
    {0xC0000056, 5},    {0xC000005A, 1307}, {0xC000005B, 1308}, {0xC000005C, 1309}, {0xC000005E, 1311},
    {0xC0000060, 1313}, {0xC0000061, 1314}, {0xC0000062, 1315}, {0xC0000063, 1316}, {0xC0000064, 1317},
    {0xC0000065, 1318}, {0xC0000066, 1319}, {0xC000006A, 86},   {0xC000006B, 1324}, {0xC000006C, 1325},
    {0xC000006D, 1326}, {0xC000006E, 1327}, {0xC000006F, 1328}, {0xC0000070, 1329}, {0xC0000071, 1330},
    {0xC0000072, 1331}, {0xC0000073, 1332}, {0xC000007F, 112},  {0xC00000A5, 1346}, {0xC00000BA, 5},
    {0xC00000BB, 50},   {0xC00000BE, 53},   {0xC00000C4, 59},   {0xC00000C9, 64},   {0xC00000CC, 67},
    {0xC00000D4, 17},   {0xC00000DF, 1355}, {0xC00000EF, 87},   {0xC00000F0, 87},   {0xC00000F1, 87},
    {0xC00000F2, 87},   {0xC00000F3, 87},   {0xC00000F4, 87},   {0xC00000F5, 87},   {0xC00000F6, 87},
    {0xC00000F7, 87},   {0xC00000F8, 87},   {0xC00000F9, 87},   {0xC00000FA, 87},   {0xC0000101, 145},
    {0xC0000106, 206},  {0xC0000121, 5},    {0xC0000123, 5},    {0xC0000128, 6},    {0xC0000132, 568},
    {0xC0000135, 126},  {0xC0000139, 127},  {0xC000015B, 1385}, {0xC0000192, 1792}, {0xC0000193, 1793},
    {0xC0000198, 1807}, {0xC0000199, 1808}, {0xC000019A, 1809}, {0xC0000203, 59},   {0xC000020C, 64},
    {0xC0000224, 1907}, {0xC0000233, 1908}, {0xC0000234, 1909}, {0xC0000240, 1235}, {0xC0000250, 608},
    {0xC000025A, 615},  {0xC000025B, 616},  {0xC000025C, 617},  {0xC0000275, 4390}, {0xC0000413, 1935},
    {0xC000042C, 740},  {0xC0020017, 1722}, {0xC002001B, 1726},
};

// LDAP result code -> the Win32 error that ADSI wraps into its HRESULT.
struct LdapRow {
    int ldap;
    // The bare error number; LdapResultToHRESULT wraps it when the row is used.
    std::uint32_t win32;
};

// The rows reach a result code by way of an HRESULT. Invalid credentials give 1326, wrapped as
// 0x8007052E; that has no HRESULT row of its own, so its low 16 bits, 1326 again, are looked up as
// a Win32 error and give 185.
constexpr LdapRow kLdapTable[] = {
    {ldap_rc::LDAP_OPERATIONS_ERROR, 8224},
    {ldap_rc::LDAP_PROTOCOL_ERROR, 8225},
    {ldap_rc::LDAP_TIMELIMIT_EXCEEDED, 8226},
    {ldap_rc::LDAP_SIZELIMIT_EXCEEDED, 8227},
    {ldap_rc::LDAP_COMPARE_FALSE, 8229},
    {ldap_rc::LDAP_COMPARE_TRUE, 8230},
    {ldap_rc::LDAP_AUTH_METHOD_NOT_SUPPORTED, 8231},
    {ldap_rc::LDAP_STRONG_AUTH_REQUIRED, 8232},
    {9 /* partial results (LDAPv2 referral) */, 234},
    {ldap_rc::LDAP_REFERRAL, 8235},
    {ldap_rc::LDAP_ADMINLIMIT_EXCEEDED, 8228},
    {ldap_rc::LDAP_UNAVAILABLE_CRITICAL_EXTENSION, 8236},
    {ldap_rc::LDAP_CONFIDENTIALITY_REQUIRED, 8237},
    {ldap_rc::LDAP_NO_SUCH_ATTRIBUTE, 8202},
    {ldap_rc::LDAP_UNDEFINED_TYPE, 8204},
    {ldap_rc::LDAP_INAPPROPRIATE_MATCHING, 8238},
    {ldap_rc::LDAP_CONSTRAINT_VIOLATION, 8239},
    {ldap_rc::LDAP_TYPE_OR_VALUE_EXISTS, 8205},
    {ldap_rc::LDAP_INVALID_SYNTAX, 8203},
    {ldap_rc::LDAP_NO_SUCH_OBJECT, 8240},
    {ldap_rc::LDAP_ALIAS_PROBLEM, 8241},
    {ldap_rc::LDAP_INVALID_DN_SYNTAX, 8242},
    {ldap_rc::LDAP_IS_LEAF, 8243},
    {ldap_rc::LDAP_ALIAS_DEREF_PROBLEM, 8244},
    {ldap_rc::LDAP_INAPPROPRIATE_AUTH, 8233},
    {ldap_rc::LDAP_INVALID_CREDENTIALS, 1326},
    {ldap_rc::LDAP_INSUFFICIENT_ACCESS, 5},
    {ldap_rc::LDAP_BUSY, 8206},
    {ldap_rc::LDAP_UNAVAILABLE, 8207},
    {ldap_rc::LDAP_UNWILLING_TO_PERFORM, 8245},
    {ldap_rc::LDAP_LOOP_DETECT, 8246},
    {ldap_rc::LDAP_NAMING_VIOLATION, 8247},
    {ldap_rc::LDAP_OBJECT_CLASS_VIOLATION, 8212},
    {ldap_rc::LDAP_NOT_ALLOWED_ON_NONLEAF, 8213},
    {ldap_rc::LDAP_NOT_ALLOWED_ON_RDN, 8214},
    {ldap_rc::LDAP_ALREADY_EXISTS, 5010},
    {ldap_rc::LDAP_NO_OBJECT_CLASS_MODS, 8215},
    {ldap_rc::LDAP_RESULTS_TOO_LARGE, 8248},
    {ldap_rc::LDAP_AFFECTS_MULTIPLE_DSAS, 8249},
    {ldap_rc::LDAP_OTHER, 31},
    {ldap_rc::LDAP_SERVER_DOWN, 8250},
    {ldap_rc::LDAP_LOCAL_ERROR, 8251},
    {ldap_rc::LDAP_ENCODING_ERROR, 8252},
    {ldap_rc::LDAP_DECODING_ERROR, 8253},
    {ldap_rc::LDAP_TIMEOUT, 1460},
    {ldap_rc::LDAP_AUTH_UNKNOWN, 8234},
    {ldap_rc::LDAP_FILTER_ERROR, 8254},
    {ldap_rc::LDAP_USER_CANCELLED, 1223},
    {ldap_rc::LDAP_PARAM_ERROR, 8255},
    {ldap_rc::LDAP_NO_MEMORY, 8},
    {ldap_rc::LDAP_CONNECT_ERROR, 1225},
    {ldap_rc::LDAP_NOT_SUPPORTED, 8256},
    {ldap_rc::LDAP_CONTROL_NOT_FOUND, 8258},
    {ldap_rc::LDAP_NO_RESULTS_RETURNED, 8257},
    {ldap_rc::LDAP_MORE_RESULTS_TO_RETURN, 234},
    {ldap_rc::LDAP_CLIENT_LOOP, 8259},
    {ldap_rc::LDAP_REFERRAL_LIMIT_EXCEEDED, 8260},
};

// The table size is deduced from the array argument, so one function serves the Win32, network and
// HRESULT tables. On a miss, code is left as it was and only the return value counts.
template <std::size_t N>
bool FindRange(const StatusRange (&table)[N], std::uint32_t status, VLResult& code) {
    for (const StatusRange& row : table) {
        // Tables need not be sorted, but if two ranges overlapped, the earlier row would win. As
        // an example, 0x80045332 falls inside 0x80045330 to 0x80045335 and gives 254.
        if (status >= row.first && status <= row.last) {
            code = row.code;
            return true;
        }
    }
    return false;
}

// Returning the hit separately from the value lets the callers treat an unlisted status
// differently: NtStatusToWin32Error substitutes an error number, while the SSPI case stops at
// once.
bool FindNtStatus(std::uint32_t status, std::uint32_t& win32) {
    for (const NtStatusRow& row : kNtStatusTable) {
        if (row.status == status) {
            win32 = row.win32;
            return true;
        }
    }
    return false;
}

// Goes from the most specific rule to the most general: exact table rows, then success values,
// then the two facility ranges, then -1. The order of these tests is part of the result.
VLResult TranslateHRESULTBits(std::uint32_t hr) {
    if (hr == 0) return 0;
    VLResult code = 0;
    // The table must come first. It holds values with a clear top bit, such as 0x00005011, that
    // the success test would turn into 0, and it overrides some wrapped Win32 errors: 0x80070002
    // gives 15 here, whereas plain Win32 error 2 gives 53.
    if (FindRange(kHResultTable, hr, code)) return code;
    // A clear top bit marks success in an HRESULT, so unlisted values such as S_FALSE (1) become
    // 0.
    if ((hr & 0x80000000u) == 0) return 0;  // success HRESULT
    if (hr >= 0x80050000u && hr <= 0x8005FFFFu) return VLR_DS_UNKNOWN_ERROR;
    // Facility 7 carries a Win32 error in its low 16 bits: 0x80070020 yields 32 and so 264. The
    // cross try stays on, so a wrapped network status works too: 0x800708B0 yields 2224, which
    // only the network table knows, and gives 49.
    if (hr >= 0x80070000u && hr <= 0x8007FFFFu) return TranslateOSStatus(OSStatusWin32, hr & 0xFFFFu, false);
    return -1;
}

}  // namespace

// The table is a function-local static, so it is built on the first call, even if that call comes
// from another file's static initializer. The reference stays valid for the rest of the program's
// normal run.
const std::map<VLResult, std::u16string>& InitResultCodeTable() {
    static const std::map<VLResult, std::u16string> table = [] {
        std::map<VLResult, std::u16string> m;
        // The end hint makes each insertion cheap when the rows come in ascending code order;
        // other orders still give a correct map. If a code appears twice, the first row's text is
        // kept.
        for (const ResultCodeRow& row : GetResultCodeRows()) m.emplace_hint(m.end(), row.code, row.text);
        return m;
    }();
    return table;
}

// The table is built during static construction, before main, like the
// other process-wide objects; later look-ups only read it.
namespace {
// Nothing reads this flag; its initializer is what matters, as it forces the build. The attribute
// keeps the compiler from warning about an unused variable.
[[maybe_unused]] const bool g_bResultTableBuilt = !InitResultCodeTable().empty();
}  // namespace

// Does not fail for an unknown code: it builds a text with the number instead, so 9999 without a
// row gives "Unknown status code: 9999."
std::u16string GetResultCodeText(VLResult code) {
    const auto& table = InitResultCodeTable();
    auto it = table.find(code);
    if (it != table.end()) return it->second;
    // "%d." of the code; the digits are ASCII, so widening byte by byte is exact.
    std::string digits = std::to_string(code) + ".";
    std::u16string text = u"Unknown status code: ";
    text.append(digits.begin(), digits.end());
    return text;
}

std::uint32_t NtStatusToWin32Error(std::uint32_t status) {
    if (status == 0) return 0;
    std::uint32_t win32 = 0;
    // ERROR_MR_MID_NOT_FOUND stands for an unlisted status. Neither the Win32 nor the network
    // table has a row for it, so translating it further ends at VLR_OS_FAILURE.
    return FindNtStatus(status, win32) ? win32 : win32::ERROR_MR_MID_NOT_FOUND;
}

// Success is answered before the scan because kLdapTable has no row for it; without that test it
// would fall through to E_FAIL.
HRESULT LdapResultToHRESULT(int ldapResult) {
    if (ldapResult == ldap_rc::LDAP_SUCCESS) return S_OK;
    for (const LdapRow& row : kLdapTable) {
        if (row.ldap == ldapResult) return HRESULTFromWin32(row.win32);
    }
    // E_FAIL is 0x80004005, which has its own row in kHResultTable, so an unlisted LDAP code ends
    // at result 10.
    return E_FAIL;
}

// Each kind either looks the status up directly or converts it and calls back in with a simpler
// kind. HRESULT, NTSTATUS, SSPI and LDAP can all end in the Win32 case, and no case leads back to
// them, so the recursion is bounded. The noCrossTry flag matters only to the Win32 and network
// cases.
VLResult TranslateOSStatus(OSStatusKind kind, std::uint32_t status, bool noCrossTry) {
    VLResult code = 0;
    switch (kind) {
        case OSStatusWin32:
            if (status == 0) return 0;
            if (FindRange(kWin32Table, status, code)) return code;
            if (noCrossTry) return VLR_OS_FAILURE;
            // Passing true allows just one hop between the two tables; with false, a status in
            // neither table would bounce between these cases forever. Win32 2224 has no row above
            // and gets 49 from the network table.
            return TranslateOSStatus(OSStatusNetAPI, status, true);
        case OSStatusNetAPI:
            if (status == 0) return 0;
            if (FindRange(kNetApiTable, status, code)) return code;
            if (noCrossTry) return VLR_OS_FAILURE;
            // The same single hop in the other direction: network calls can also return plain
            // Win32 errors, so status 5 gets 54 from the Win32 table.
            return TranslateOSStatus(OSStatusWin32, status, true);
        case OSStatusHRESULT:
            // Zero needs no test here because TranslateHRESULTBits handles it.
            return TranslateHRESULTBits(status);
        case OSStatusNTSTATUS:
            if (status == 0) return 0;
            return TranslateOSStatus(OSStatusWin32, NtStatusToWin32Error(status), false);
        case OSStatusErrno: {
            if (status == 0) return 0;
            for (const ErrnoRow& row : kErrnoTable) {
                if (static_cast<std::uint32_t>(row.err) == status) return row.code;
            }
            // An unlisted errno gives -1, not the VLR_OS_FAILURE that unlisted Win32 and network
            // statuses give.
            return -1;
        }
        case OSStatusSSPI: {
            if (status == 0) return 0;
            std::uint32_t win32 = 0;
            // SSPI statuses share the NTSTATUS table: 0x8009030C maps to 1326 and then to 185. A
            // miss ends here without a Win32 look-up.
            if (!FindNtStatus(status, win32)) return VLR_OS_FAILURE;
            return TranslateOSStatus(OSStatusWin32, win32, false);
        }
        case OSStatusLDAP:
            // The status arrives unsigned and is cast back to int, so a negative LDAP code regains
            // its sign before it is compared with the rows.
            return TranslateHRESULTBits(
                static_cast<std::uint32_t>(LdapResultToHRESULT(static_cast<int>(status))));
        default:
            return -1;
    }
}

// The cast keeps the bit pattern, which is the form the table and range tests expect: -2147024891
// becomes 0x80070005 and gives 54.
VLResult TranslateHRESULT(HRESULT hr) {
    return TranslateOSStatus(OSStatusHRESULT, static_cast<std::uint32_t>(hr), false);
}

// Takes the unsigned form directly, so a literal such as 0x80070005 can be passed without a
// conversion to the signed type.
VLResult TranslateHRESULT(std::uint32_t hr) {
    return TranslateOSStatus(OSStatusHRESULT, hr, false);
}

}  // namespace vl
