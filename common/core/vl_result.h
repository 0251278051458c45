// Result codes of the whole system, their texts, and the translation of
// operating-system status values (Win32, HRESULT, network management, NTSTATUS,
// errno, security package, LDAP) into result codes.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace vl {

// Signed 32-bit result code. 0 and -2 are success; everything else failed.
using VLResult = std::int32_t;

constexpr bool VLSucceeded(VLResult r) noexcept {
    return r == 0 || r == -2;
}
constexpr bool VLFailed(VLResult r) noexcept {
    return !VLSucceeded(r);
}

// Codes the code base uses often. The text of each is in the result table.
inline constexpr VLResult VLR_NULL_FUNCTION = -4;
inline constexpr VLResult VLR_EXCEPTION = -3;
inline constexpr VLResult VLR_NO_OPERATION = -2;
inline constexpr VLResult VLR_UNSPECIFIED = -1;
inline constexpr VLResult VLR_SUCCESS = 0;
inline constexpr VLResult VLR_BUSY_NOW = 8;  // Unable to service the request at this time.
inline constexpr VLResult VLR_INVALID_COMMAND = 9;
inline constexpr VLResult VLR_OS_FAILURE = 10;  // An OS function has failed.
inline constexpr VLResult VLR_NULL_POINTER = 11;
inline constexpr VLResult VLR_INVALID_BUFFER_SIZE = 12;
inline constexpr VLResult VLR_BUFFER_TOO_SMALL = 13;
inline constexpr VLResult VLR_INVALID_PARAMETER = 14;
inline constexpr VLResult VLR_DS_OBJECT_NOT_FOUND = 15;
inline constexpr VLResult VLR_DS_ATTRIBUTE_NOT_FOUND = 16;
inline constexpr VLResult VLR_OUT_OF_MEMORY = 22;
inline constexpr VLResult VLR_DS_INVALID_SYNTAX = 26;
inline constexpr VLResult VLR_PATH_EXISTS = 27;
inline constexpr VLResult VLR_PATH_NOT_FOUND = 28;
inline constexpr VLResult VLR_PARENT_NOT_FOUND = 35;
inline constexpr VLResult VLR_UNABLE_TO_OPEN_FILE = 36;
inline constexpr VLResult VLR_DS_MULTIPLE_MATCHES = 44;
inline constexpr VLResult VLR_INVALID_DATA = 45;
inline constexpr VLResult VLR_DS_UNKNOWN_ERROR = 48;
inline constexpr VLResult VLR_DS_OBJECT_EXISTS = 49;
inline constexpr VLResult VLR_DS_ATTRIBUTE_EXISTS = 51;
inline constexpr VLResult VLR_FILE_EXISTS = 52;
inline constexpr VLResult VLR_FILE_NOT_FOUND = 53;
inline constexpr VLResult VLR_ACCESS_DENIED = 54;
inline constexpr VLResult VLR_DS_NOT_ALLOWED = 55;
inline constexpr VLResult VLR_DS_NOT_SUPPORTED = 56;
inline constexpr VLResult VLR_BUCKET_NOT_FOUND = 65;
inline constexpr VLResult VLR_BUCKET_END = 66;
inline constexpr VLResult VLR_TASK_INTERRUPTED = 67;
inline constexpr VLResult VLR_TASK_ABORTED = 68;
inline constexpr VLResult VLR_MUTEX_TIMEOUT = 69;
inline constexpr VLResult VLR_MUTEX_ABANDONED = 70;
inline constexpr VLResult VLR_TASK_NOT_STARTED = 72;
inline constexpr VLResult VLR_TASK_NOT_LISTED = 73;
inline constexpr VLResult VLR_TASK_MGR_NOT_RUNNING = 76;
inline constexpr VLResult VLR_TASK_ID_EXISTS = 77;
inline constexpr VLResult VLR_FILENAME_TOO_LONG = 96;
inline constexpr VLResult VLR_PATHNAME_TOO_LONG = 97;
inline constexpr VLResult VLR_DS_SERVER_UNAVAILABLE = 100;
inline constexpr VLResult VLR_BAD_ENCODING = 101;
inline constexpr VLResult VLR_IO_ERROR = 102;
inline constexpr VLResult VLR_READ_ONLY = 103;
inline constexpr VLResult VLR_CONFIG_INVALID = 106;
inline constexpr VLResult VLR_CONFIG_MISSING = 107;
inline constexpr VLResult VLR_NETWORK_ERROR = 150;
inline constexpr VLResult VLR_INVALID_TASK_ITEM = 154;
inline constexpr VLResult VLR_NOT_A_LINK = 155;
inline constexpr VLResult VLR_NOT_IMPLEMENTED = 157;
inline constexpr VLResult VLR_INVALID_REQUEST = 158;
inline constexpr VLResult VLR_INVALID_COMPONENT_OP = 160;
inline constexpr VLResult VLR_ILLOGICAL = 163;
inline constexpr VLResult VLR_COM_INIT_FAILED = 167;
inline constexpr VLResult VLR_DS_UNAVAILABLE = 171;  // The directory is not ready or cannot be reached.
inline constexpr VLResult VLR_SYNC_FAILURE = 173;    // A lock that cannot be taken.
inline constexpr VLResult VLR_NOT_SUPPORTED = 182;
inline constexpr VLResult VLR_NO_SUCH_DOMAIN = 183;
inline constexpr VLResult VLR_AUTH_FAILED = 185;
inline constexpr VLResult VLR_AUTH_SERVER_UNREACHABLE = 191;
inline constexpr VLResult VLR_ACCOUNT_NOT_FOUND = 208;
inline constexpr VLResult VLR_PRIVILEGE_NOT_HELD = 219;
inline constexpr VLResult VLR_NO_THREAD_FUNCTION = 221;
inline constexpr VLResult VLR_LDAP_LOCAL_ERROR = 222;
inline constexpr VLResult VLR_IS_A_LINK = 223;
inline constexpr VLResult VLR_DISK_FULL = 224;
inline constexpr VLResult VLR_NAME_NOT_RESOLVED = 225;
inline constexpr VLResult VLR_BUSY = 226;
inline constexpr VLResult VLR_ACCESS_VIOLATION = 231;
inline constexpr VLResult VLR_DS_CONSTRAINT_VIOLATION = 239;
inline constexpr VLResult VLR_NETWORK_UNEXPECTED = 249;
inline constexpr VLResult VLR_INCOMPLETE_METADATA_COPY = 251;
inline constexpr VLResult VLR_END_OF_FILE = 252;
inline constexpr VLResult VLR_END_OF_LINE_MARKER = 253;
inline constexpr VLResult VLR_VOLUME_SPAN = 259;
inline constexpr VLResult VLR_RPC_SERVER_UNAVAILABLE = 261;
inline constexpr VLResult VLR_IN_USE = 264;
inline constexpr VLResult VLR_ABORTED = 265;
inline constexpr VLResult VLR_DIR_NOT_EMPTY = 267;
inline constexpr VLResult VLR_ENCRYPTED_FILE = 269;
inline constexpr VLResult VLR_DS_VALUE_EXISTS = 272;
inline constexpr VLResult VLR_DS_VALUE_NOT_FOUND = 273;
inline constexpr VLResult VLR_NOT_A_FILE = 295;
inline constexpr VLResult VLR_NOT_A_DIRECTORY = 296;
inline constexpr VLResult VLR_FS_DEADLOCK = 300;
inline constexpr VLResult VLR_OUT_OF_RANGE = 301;
inline constexpr VLResult VLR_EXTENDED_PATH_INFO_MISSING = 303;
inline constexpr VLResult VLR_DS_NAMING_VIOLATION = 290;
inline constexpr VLResult VLR_DS_INAPPROPRIATE_MATCHING = 306;
inline constexpr VLResult VLR_DS_SCHEMA_VIOLATION = 307;
inline constexpr VLResult VLR_DS_PARTIAL_RESULT = 308;  // never remove members on it

// One row of the result-code table.
struct ResultCodeRow {
    VLResult code;
    const char16_t* text;
};

// Every row of the table, in ascending order of code.
std::span<const ResultCodeRow> GetResultCodeRows() noexcept;

// The process-wide code -> text map. Built once on first use (thread-safe
// static initialisation) and read-only afterwards. Calling it early (as the
// programs do at start) builds it before any other thread runs.
const std::map<VLResult, std::u16string>& InitResultCodeTable();

// The text of a code; a code without a row gives
// "Unknown status code: " followed by the code formatted with "%d.".
std::u16string GetResultCodeText(VLResult code);

// Kind of an operating-system status given to TranslateOSStatus.
using OSStatusKind = std::int32_t;
inline constexpr OSStatusKind OSStatusWin32 = 1;     // GetLastError-style Win32 error
inline constexpr OSStatusKind OSStatusHRESULT = 2;   // COM / ADSI result
inline constexpr OSStatusKind OSStatusNetAPI = 4;    // network-management status
inline constexpr OSStatusKind OSStatusNTSTATUS = 8;  // LSA status
inline constexpr OSStatusKind OSStatusErrno = 32;    // C-library errno (Linux values, mapped by name)
inline constexpr OSStatusKind OSStatusSSPI = 1024;   // logon / security-package status
inline constexpr OSStatusKind OSStatusLDAP =
    2048;  // LDAP result code (RFC 4511 and libldap's negative API codes)

// Turns a status of the given kind into a result code. Callers pass false for
// noCrossTry; the translation sets it itself when it tries the other of the
// Win32 and network-management tables. Unknown kinds give -1.
VLResult TranslateOSStatus(OSStatusKind kind, std::uint32_t status, bool noCrossTry = false);

// The result of a C-library errno and of a Win32 error.
inline VLResult ErrnoResult(int e) {
    return TranslateOSStatus(OSStatusErrno, static_cast<std::uint32_t>(e));
}
inline VLResult Win32Result(std::uint32_t e) {
    return TranslateOSStatus(OSStatusWin32, e);
}

// HRESULT: a signed 32-bit value; failures are negative.
using HRESULT = std::int32_t;

// TranslateOSStatus with the HRESULT kind. Both overloads exist so that
// unsigned hexadecimal literals (0x80070005) and signed values both fit.
VLResult TranslateHRESULT(HRESULT hr);
VLResult TranslateHRESULT(std::uint32_t hr);

// The Win32 error an NTSTATUS maps to (the LsaNtStatusToWinError mapping, for
// the statuses whose error our tables know); 317 (ERROR_MR_MID_NOT_FOUND)
// for any other status.
std::uint32_t NtStatusToWin32Error(std::uint32_t status);

// Win32 error numbers the Linux layers produce when they report a failure in
// Win32 terms. Plain constants: the translation tables depend on their values.
namespace win32 {
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr std::uint32_t ERROR_CURRENT_DIRECTORY = 16;
inline constexpr std::uint32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr std::uint32_t ERROR_WRITE_PROTECT = 19;
inline constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr std::uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr std::uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_BAD_NETPATH = 53;
inline constexpr std::uint32_t ERROR_UNEXP_NET_ERR = 59;
inline constexpr std::uint32_t ERROR_NETNAME_DELETED = 64;
inline constexpr std::uint32_t ERROR_BAD_NET_NAME = 67;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr std::uint32_t ERROR_DISK_FULL = 112;
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
inline constexpr std::uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr std::uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr std::uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr std::uint32_t ERROR_BUSY = 170;
inline constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr std::uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr std::uint32_t ERROR_WAIT_TIMEOUT = 258;  // same number as WAIT_TIMEOUT
inline constexpr std::uint32_t ERROR_NOT_OWNER = 288;
inline constexpr std::uint32_t ERROR_TOO_MANY_POSTS = 298;
inline constexpr std::uint32_t ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr std::uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr std::uint32_t ERROR_IO_PENDING = 997;
inline constexpr std::uint32_t ERROR_NOACCESS = 998;
inline constexpr std::uint32_t ERROR_CANTOPEN = 1011;
inline constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr std::uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr std::uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr std::uint32_t ERROR_CONNECTION_REFUSED = 1225;
inline constexpr std::uint32_t ERROR_NONE_MAPPED = 1332;
inline constexpr std::uint32_t ERROR_LOGON_FAILURE = 1326;
inline constexpr std::uint32_t ERROR_NO_SUCH_DOMAIN = 1355;
inline constexpr std::uint32_t ERROR_TIMEOUT = 1460;
inline constexpr std::uint32_t ERROR_NOT_A_REPARSE_POINT = 4390;
inline constexpr std::uint32_t ERROR_DS_NO_SUCH_OBJECT = 8240;
inline constexpr std::uint32_t ERROR_NO_SUCH_MEMBER = 1387;  // not in our tables: gives 10
}  // namespace win32

// HRESULT values used across the code base.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_ADS_BAD_PATHNAME = static_cast<HRESULT>(0x80005000u);
inline constexpr HRESULT E_ADS_INVALID_DOMAIN_OBJECT = static_cast<HRESULT>(0x80005001u);
inline constexpr HRESULT E_ADS_PROPERTY_NOT_FOUND = static_cast<HRESULT>(0x8000500Du);
inline constexpr HRESULT E_ADS_PROPERTY_NOT_SUPPORTED = static_cast<HRESULT>(0x80005006u);
inline constexpr HRESULT E_ADS_OBJECT_EXISTS = static_cast<HRESULT>(0x8000500Eu);
inline constexpr HRESULT E_ADS_SCHEMA_VIOLATION = static_cast<HRESULT>(0x8000500Fu);
inline constexpr HRESULT E_ADS_CANT_CONVERT_DATATYPE = static_cast<HRESULT>(0x8000500Cu);

// A Win32 error wrapped as an HRESULT (facility 7).
constexpr HRESULT HRESULTFromWin32(std::uint32_t err) noexcept {
    return static_cast<HRESULT>(err) <= 0 ? static_cast<HRESULT>(err)
                                          : static_cast<HRESULT>((err & 0xFFFFu) | 0x80070000u);
}

// LDAP result codes (RFC 4511) and libldap's negative API codes, as plain
// numbers so that core does not depend on ldap.h. Pass them to
// TranslateOSStatus with OSStatusLDAP (negative values cast to uint32).
namespace ldap_rc {
inline constexpr int LDAP_SUCCESS = 0x00;
inline constexpr int LDAP_OPERATIONS_ERROR = 0x01;
inline constexpr int LDAP_PROTOCOL_ERROR = 0x02;
inline constexpr int LDAP_TIMELIMIT_EXCEEDED = 0x03;
inline constexpr int LDAP_SIZELIMIT_EXCEEDED = 0x04;
inline constexpr int LDAP_COMPARE_FALSE = 0x05;
inline constexpr int LDAP_COMPARE_TRUE = 0x06;
inline constexpr int LDAP_AUTH_METHOD_NOT_SUPPORTED = 0x07;
inline constexpr int LDAP_STRONG_AUTH_REQUIRED = 0x08;
inline constexpr int LDAP_REFERRAL = 0x0a;
inline constexpr int LDAP_ADMINLIMIT_EXCEEDED = 0x0b;
inline constexpr int LDAP_UNAVAILABLE_CRITICAL_EXTENSION = 0x0c;
inline constexpr int LDAP_CONFIDENTIALITY_REQUIRED = 0x0d;
inline constexpr int LDAP_SASL_BIND_IN_PROGRESS = 0x0e;
inline constexpr int LDAP_NO_SUCH_ATTRIBUTE = 0x10;
inline constexpr int LDAP_UNDEFINED_TYPE = 0x11;
inline constexpr int LDAP_INAPPROPRIATE_MATCHING = 0x12;
inline constexpr int LDAP_CONSTRAINT_VIOLATION = 0x13;
inline constexpr int LDAP_TYPE_OR_VALUE_EXISTS = 0x14;
inline constexpr int LDAP_INVALID_SYNTAX = 0x15;
inline constexpr int LDAP_NO_SUCH_OBJECT = 0x20;
inline constexpr int LDAP_ALIAS_PROBLEM = 0x21;
inline constexpr int LDAP_INVALID_DN_SYNTAX = 0x22;
inline constexpr int LDAP_IS_LEAF = 0x23;
inline constexpr int LDAP_ALIAS_DEREF_PROBLEM = 0x24;
inline constexpr int LDAP_INAPPROPRIATE_AUTH = 0x30;
inline constexpr int LDAP_INVALID_CREDENTIALS = 0x31;
inline constexpr int LDAP_INSUFFICIENT_ACCESS = 0x32;
inline constexpr int LDAP_BUSY = 0x33;
inline constexpr int LDAP_UNAVAILABLE = 0x34;
inline constexpr int LDAP_UNWILLING_TO_PERFORM = 0x35;
inline constexpr int LDAP_LOOP_DETECT = 0x36;
inline constexpr int LDAP_NAMING_VIOLATION = 0x40;
inline constexpr int LDAP_OBJECT_CLASS_VIOLATION = 0x41;
inline constexpr int LDAP_NOT_ALLOWED_ON_NONLEAF = 0x42;
inline constexpr int LDAP_NOT_ALLOWED_ON_RDN = 0x43;
inline constexpr int LDAP_ALREADY_EXISTS = 0x44;
inline constexpr int LDAP_NO_OBJECT_CLASS_MODS = 0x45;
inline constexpr int LDAP_RESULTS_TOO_LARGE = 0x46;
inline constexpr int LDAP_AFFECTS_MULTIPLE_DSAS = 0x47;
inline constexpr int LDAP_OTHER = 0x50;
// libldap API (client-side) codes.
inline constexpr int LDAP_SERVER_DOWN = -1;
inline constexpr int LDAP_LOCAL_ERROR = -2;
inline constexpr int LDAP_ENCODING_ERROR = -3;
inline constexpr int LDAP_DECODING_ERROR = -4;
inline constexpr int LDAP_TIMEOUT = -5;
inline constexpr int LDAP_AUTH_UNKNOWN = -6;
inline constexpr int LDAP_FILTER_ERROR = -7;
inline constexpr int LDAP_USER_CANCELLED = -8;
inline constexpr int LDAP_PARAM_ERROR = -9;
inline constexpr int LDAP_NO_MEMORY = -10;
inline constexpr int LDAP_CONNECT_ERROR = -11;
inline constexpr int LDAP_NOT_SUPPORTED = -12;
inline constexpr int LDAP_CONTROL_NOT_FOUND = -13;
inline constexpr int LDAP_NO_RESULTS_RETURNED = -14;
inline constexpr int LDAP_MORE_RESULTS_TO_RETURN = -15;
inline constexpr int LDAP_CLIENT_LOOP = -16;
inline constexpr int LDAP_REFERRAL_LIMIT_EXCEEDED = -17;
}  // namespace ldap_rc

// The HRESULT that ADSI reports for an LDAP result code (a Win32 directory
// error wrapped in facility 7, e.g. LDAP_NO_SUCH_OBJECT -> 0x80072030).
// LDAP_SUCCESS gives 0; a code without a Win32 counterpart gives E_FAIL.
HRESULT LdapResultToHRESULT(int ldapResult);

}  // namespace vl
