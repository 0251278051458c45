/*
 * Collects facts about the system and the program from uname, the os-release file, /proc/self/exe
 * and the host name. GetOSVersionInfo fills a record that GetOSVersionString formats into one
 * line, and MachineBitWidth is the shared table behind that line and the 64-bit queries. Functions
 * returning a VLResult reset their output first, so a failure leaves no stale value.
 */
#include "common/platform/vl_os_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/core/vl_format.h"

namespace vl::os_windows {
namespace {

// A file that cannot be opened and an empty one both give an empty string, which makes the caller
// try its next source.
std::string ReadTextFile(const char* pszPath) {
    std::ifstream f(pszPath, std::ios::binary);
    if (!f) return {};
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Leading decimal number of a text, and the rest after it.
std::uint32_t TakeNumber(const char*& p) {
    std::uint32_t n = 0;
    while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<std::uint32_t>(*p++ - '0');
    return n;
}

bool IsX86_64(const std::string& m) {
    return m == "x86_64" || m == "amd64" || m == "ia64";
}
// Matches "x86" and "i386" to "i686".
bool IsX86_32(const std::string& m) {
    return m == "x86" ||
           (m.size() == 4 && m[0] == 'i' && m[1] >= '3' && m[1] <= '6' && m.compare(2, 2, "86") == 0);
}

}  // namespace

// Names are compared exactly, including case. A machine missing from both tables gives 0, which
// callers report as an error, so support for a new architecture starts here.
int MachineBitWidth(const std::string& m) {
    static const char* const k64[] = {"x86_64",      "amd64",   "ia64",  "aarch64", "arm64",
                                      "ppc64",       "ppc64le", "s390x", "riscv64", "mips64",
                                      "loongarch64", "sparc64", "alpha"};
    static const char* const k32[] = {"arm",  "armv6l", "armv7l",  "armv8l", "ppc",
                                      "s390", "mips",   "riscv32", "sparc"};
    if (IsX86_32(m)) return 32;
    for (const char* p : k64)
        if (m == p) return 64;
    for (const char* p : k32)
        if (m == p) return 32;
    return 0;
}

VLStringWCHAR ParseOSReleaseName(const std::string& sText) {
    std::string sPretty, sName;
    std::istringstream in(sText);
    std::string sLine;
    // A later line with the same key replaces the earlier value; lines without "=" are skipped.
    while (std::getline(in, sLine)) {
        std::size_t eq = sLine.find('=');
        if (eq == std::string::npos) continue;
        std::string key = sLine.substr(0, eq), value = sLine.substr(eq + 1);
        if (!value.empty() && value.back() == '\r') value.pop_back();
        // Quotes are removed only when both ends match; the size test keeps a lone quote from
        // counting as both.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
            std::string raw = value.substr(1, value.size() - 2);
            value.clear();
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Inside quotes a backslash is dropped and the next character kept, so \" becomes
                // a plain quote. Unquoted values keep their backslashes.
                if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        }
        if (key == "PRETTY_NAME")
            sPretty = value;
        else if (key == "NAME")
            sName = value;
    }
    return UTF8ToWString(!sPretty.empty() ? sPretty : sName);
}

VLResult GetOSVersionInfo(VLOSVersionInfo& x) {
    x = VLOSVersionInfo{};
    struct utsname u {};
    if (::uname(&u) != 0) return ErrnoResult(errno);
    // p moves through the release text: "6.1.0-18-amd64" gives 6, 1 and 0. For "5.15-rc1" it stops
    // at "-" after the minor number, and the build number stays 0.
    const char* p = u.release;
    x.dwMajorVersion = TakeNumber(p);
    if (*p == '.') x.dwMinorVersion = TakeNumber(++p);
    if (*p == '.') x.dwBuildNumber = TakeNumber(++p);
    x.szCSDVersion = UTF8ToWString(u.release);
    x.sMachine = u.machine;
    std::string sOS = ReadTextFile("/etc/os-release");
    if (sOS.empty()) sOS = ReadTextFile("/usr/lib/os-release");
    x.sSystemName = ParseOSReleaseName(sOS);
    if (x.sSystemName.empty()) x.sSystemName = UTF8ToWString(u.sysname);
    return 0;
}

VLResult GetOSVersionString(VLStringWCHAR& sText) {
    sText.clear();
    VLOSVersionInfo x;
    VLResult r = GetOSVersionInfo(x);
    if (VLFailed(r)) return r;
    const int nBits = MachineBitWidth(x.sMachine);
    // Checked before formatting, so the text stays empty for an unknown machine.
    if (nBits == 0) return VLR_INVALID_DATA;
    VLStringWCHAR sArch;
    if (IsX86_64(x.sMachine))
        sArch = u"x86_64";
    else if (IsX86_32(x.sMachine))
        sArch = u"x86";
    else
        sArch = UTF8ToWString(x.sMachine);
    FormatWString(
        sText,
        u"O.S. Name: %ls, Architecture: %ls, Platform ID: %u, Version: v%u.%u, Build: %u, SP: v%u.%u [%ls], "
        u"Product Type: %u, Suite Mask: %#4hx",
        x.sSystemName, sArch, x.dwPlatformId, x.dwMajorVersion, x.dwMinorVersion, x.dwBuildNumber,
        x.wServicePackMajor, x.wServicePackMinor, x.szCSDVersion, x.wProductType, x.wSuiteMask);
    return 0;
}

// Drops the result code; a caller sees a failure only as an empty string.
VLStringWCHAR GetOSVersionString() {
    VLStringWCHAR s;
    GetOSVersionString(s);
    return s;
}

VLResult IsNativeArchitecture64Bit(bool& b64Bit) {
    b64Bit = false;
    struct utsname u {};
    if (::uname(&u) != 0) return ErrnoResult(errno);
    switch (MachineBitWidth(u.machine)) {
        case 64:
            b64Bit = true;
            return 0;
        case 32:
            return 0;
        default:
            return VLR_INVALID_DATA;
    }
}

VLResult IsProcessNative64Bit(bool& b64Bit) {
    bool bSystem64 = false;
    VLResult r = IsNativeArchitecture64Bit(bSystem64);
    b64Bit = false;
    if (VLFailed(r)) return r;
    // A 32-bit process on a 64-bit system has 4-byte pointers and gives false.
    b64Bit = bSystem64 && sizeof(void*) == 8;
    return 0;
}

VLResult IsProcess64Bit(bool& b64Bit) {
    return IsProcessNative64Bit(b64Bit);
}

VLResult GetModuleFileSpec(VLStringWCHAR& sPath) {
    sPath.clear();
    std::vector<char> buf(32768);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n < 0) return ErrnoResult(errno);
    // readlink cuts off a long path without an error and adds no terminating NUL. A completely
    // filled buffer is therefore treated as too long, and the string is built from the returned
    // length.
    if (static_cast<std::size_t>(n) >= buf.size() - 1) return VLR_PATHNAME_TOO_LONG;
    // readlink gives the canonical absolute path: already the native form.
    sPath = UTF8ToWString(std::string(buf.data(), static_cast<std::size_t>(n)));
    return 0;
}

VLResult GetAppBinaryFileSpec(VLStringWCHAR& sPath) {
    sPath.clear();
    return GetModuleFileSpec(sPath);
}

VLStringWCHAR NetBIOSNameFromHostName(const std::string& sHost) {
    constexpr std::size_t kNetBIOSNameMax = 15;
    // Without a dot, find returns npos and the whole name is taken.
    // "fileserver-berlin.example.com" has a first label of 17 characters and ends up as
    // "FILESERVER-BERL".
    std::string sName = sHost.substr(0, sHost.find('.')).substr(0, kNetBIOSNameMax);
    // Only ASCII letters change, whatever the locale; other bytes pass through.
    for (char& c : sName)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return UTF8ToWString(sName);
}

VLResult GetNetBIOSNodeName(VLStringWCHAR& sName) {
    sName.clear();
    char szHost[256] = {};
    // The last byte is held back and stays zero, because gethostname need not terminate a
    // truncated name.
    if (::gethostname(szHost, sizeof szHost - 1) != 0) return VLR_OS_FAILURE;
    sName = NetBIOSNameFromHostName(szHost);
    // A host name that is empty or starts with a dot has no first label and counts as a failure.
    return sName.empty() ? VLR_OS_FAILURE : VLR_SUCCESS;
}

}  // namespace vl::os_windows
