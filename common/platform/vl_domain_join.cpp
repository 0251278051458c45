/*
 * Loads a key=value file describing the host's domain membership and keeps one result for the
 * whole process. ReadDomainJoinFile checks the opened file, reads it into a fixed buffer, collects
 * the keys in a map and only then fills the record. GetDomainJoin answers from a mutex-guarded
 * cache and calls ReloadDomainJoin when nothing has been loaded yet; a failed load is cached too.
 * Working copies of the password are overwritten on the way.
 */
#include "common/platform/vl_domain_join.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "common/core/vl_string.h"

namespace vl::platform {
namespace {

constexpr off_t kMaxFileSize = 64 * 1024;

// Order is kept, and pieces that are empty after trimming are dropped: "a, ,b" gives a and b,
// while " , " gives an empty list.
std::vector<std::string> SplitHosts(const std::string& sList) {
    std::vector<std::string> xHosts;
    std::size_t nStart = 0;
    // The last piece sets nEnd to the size, so nStart becomes size + 1 and ends the loop.
    while (nStart <= sList.size()) {
        std::size_t nEnd = sList.find(',', nStart);
        if (nEnd == std::string::npos) nEnd = sList.size();
        std::string sHost = sList.substr(nStart, nEnd - nStart);
        while (!sHost.empty() && (sHost.front() == ' ' || sHost.front() == '\t')) sHost.erase(0, 1);
        while (!sHost.empty() && (sHost.back() == ' ' || sHost.back() == '\t')) sHost.pop_back();
        if (!sHost.empty()) xHosts.push_back(sHost);
        nStart = nEnd + 1;
    }
    return xHosts;
}

// The mutex guards the other fields. bLoaded only says that a load was tried; nResult decides
// whether x is usable.
struct JoinCache {
    std::mutex m;
    bool bLoaded = false;
    VLResult nResult = VLR_CONFIG_MISSING;
    VLDomainJoin x;
};

JoinCache& Cache() {
    static JoinCache c;
    return c;
}

}  // namespace

VLDomainJoin::~VLDomainJoin() {
    vl::SecureClearString(sComputerPassword);
}

// Assigning a string may release its old buffer with the password still in it, hence the wipe
// before the copy. The self-assignment test is essential, since the wipe would otherwise destroy
// the source. A new field must be added here and in Clear.
VLDomainJoin& VLDomainJoin::operator=(const VLDomainJoin& o) {
    if (this != &o) {
        vl::SecureClearString(sComputerPassword);
        sDomainDNS = o.sDomainDNS;
        sDomainNetBIOS = o.sDomainNetBIOS;
        sSite = o.sSite;
        xDCHosts = o.xDCHosts;
        nLDAPSPort = o.nLDAPSPort;
        sComputerAccount = o.sComputerAccount;
        sComputerPassword = o.sComputerPassword;
        sComputerDN = o.sComputerDN;
        sCAFile = o.sCAFile;
    }
    return *this;
}

void VLDomainJoin::Clear() {
    sDomainDNS.clear();
    sDomainNetBIOS.clear();
    sSite.clear();
    xDCHosts.clear();
    nLDAPSPort = 636;
    sComputerAccount.clear();
    vl::SecureClearString(sComputerPassword);
    sComputerDN.clear();
    sCAFile.clear();
}

// An empty variable counts as unset. Trailing slashes of QV_ROOT are dropped, so "/r/" and "/r"
// give the same path.
std::string GetDomainJoinFilePath() {
    if (const char* p = std::getenv(DOMAIN_JOIN_FILE_ENV); p != nullptr && *p != '\0') return p;
    std::string sRoot;
    if (const char* p = std::getenv("QV_ROOT"); p != nullptr) sRoot = p;
    while (!sRoot.empty() && sRoot.back() == '/') sRoot.pop_back();
    return sRoot + "/var/opt/Velmora Corporation/Quorvane-AD/domain-join.conf";
}

VLResult ReadDomainJoinFile(const std::string& sPath, VLDomainJoin& xOut, std::string& sError) {
    xOut.Clear();
    sError.clear();
    // With O_NOFOLLOW, open fails if the last path component is a symbolic link; like every error
    // but ENOENT, that becomes VLR_ACCESS_DENIED.
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Saved first, because building the message may change errno.
        const int e = errno;
        sError = sPath + ": " + std::strerror(e);
        return e == ENOENT ? VLR_FILE_NOT_FOUND : VLR_ACCESS_DENIED;
    }
    struct stat st {};
    // Checking the descriptor rather than the path ties the type, owner, mode and size tests to
    // the very file that is read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        sError = sPath + ": not a regular file";
        return VLR_ACCESS_DENIED;
    }
    // The file holds the computer account's password: a root process trusts
    // only a root-owned file nobody else can read or write.
    if (::geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & 077) != 0)) {
        ::close(fd);
        sError = sPath + ": must be owned by root with mode 0600";
        return VLR_ACCESS_DENIED;
    }
    if (st.st_size > kMaxFileSize) {
        ::close(fd);
        sError = sPath + ": file too large";
        return VLR_INVALID_BUFFER_SIZE;
    }
    // Read into storage that never grows (a growing string leaves its former
    // copies of the password in freed memory), one byte more than allowed to
    // see a file that grew past the limit; the read buffer is wiped as well.
    std::string sData(static_cast<std::size_t>(kMaxFileSize) + 1, '\0');
    std::size_t nRead = 0;
    // Short reads add up until read returns 0. The buffer has 65537 bytes: a file of 65536 passes,
    // and one more byte is refused, so read is never called with no room left.
    for (;;) {
        const ssize_t n = ::read(fd, sData.data() + nRead, sData.size() - nRead);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            vl::SecureClearString(sData);
            sError = sPath + ": read failed";
            return VLR_IO_ERROR;
        }
        if (n == 0) break;
        nRead += static_cast<std::size_t>(n);
        if (nRead > static_cast<std::size_t>(kMaxFileSize)) {
            ::close(fd);
            vl::SecureClearString(sData);
            sError = sPath + ": file too large";
            return VLR_INVALID_BUFFER_SIZE;
        }
    }
    ::close(fd);
    sData.resize(nRead);  // shrinks in place

    std::map<std::string, std::string> xValues;
    VLResult nResult = VLR_SUCCESS;
    std::size_t nPos = 0;
    // Parsing stops at the first bad line, so sError describes that one. Blank and comment lines
    // are counted too, which keeps nLine equal to the line number in an editor.
    for (int nLine = 1; nPos < sData.size() && nResult == VLR_SUCCESS; ++nLine) {
        std::size_t nEnd = sData.find('\n', nPos);
        if (nEnd == std::string::npos) nEnd = sData.size();
        std::string sLine = sData.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
        if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
        if (sLine.empty() || sLine[0] == '#') continue;
        const std::size_t nEq = sLine.find('=');
        // Only the first "=" separates, so a value may contain more of them; a line starting with
        // "=" has no key and is refused.
        if (nEq == std::string::npos || nEq == 0) {
            sError = sPath + ":" + std::to_string(nLine) + ": not a key=value line";
            nResult = VLR_CONFIG_INVALID;
        } else {
            std::string sKey = sLine.substr(0, nEq);
            std::string sValue = sLine.substr(nEq + 1);
            if (xValues.count(sKey) != 0) {
                sError = sPath + ":" + std::to_string(nLine) + ": repeated key " + sKey;
                nResult = VLR_CONFIG_INVALID;
            } else {
                xValues.emplace(std::move(sKey), std::move(sValue));
            }
            // Needed on both paths: a refused duplicate still holds its text, and a moved-from
            // string has unspecified contents.
            vl::SecureClearString(sValue);
        }
        vl::SecureClearString(sLine);
    }
    vl::SecureClearString(sData);

    if (nResult == VLR_SUCCESS) {
        // An empty value counts as missing. The keys site, computer_dn and ldaps_port are
        // optional, and unknown keys are ignored.
        for (const char* pszKey : {"domain_dns", "domain_netbios", "dc_hosts", "computer_account",
                                   "computer_password", "ca_file"}) {
            auto it = xValues.find(pszKey);
            if (it == xValues.end() || it->second.empty()) {
                sError = sPath + ": " + pszKey + " is missing";
                nResult = VLR_CONFIG_INVALID;
                break;
            }
        }
    }
    if (nResult == VLR_SUCCESS) {
        xOut.sDomainDNS = xValues["domain_dns"];
        xOut.sDomainNetBIOS = xValues["domain_netbios"];
        xOut.sSite = xValues["site"];
        xOut.xDCHosts = SplitHosts(xValues["dc_hosts"]);
        xOut.sComputerAccount = xValues["computer_account"];
        vl::SecureClearString(xOut.sComputerPassword);
        xOut.sComputerPassword = xValues["computer_password"];
        xOut.sComputerDN = xValues["computer_dn"];
        xOut.sCAFile = xValues["ca_file"];
        // Looked up with find, not operator[], so that an absent key leaves the default of 636 set
        // by Clear.
        if (const auto it = xValues.find("ldaps_port"); it != xValues.end()) {
            char* pEnd = nullptr;
            const long n = std::strtol(it->second.c_str(), &pEnd, 10);
            // Text after the digits, as in "63x", leaves pEnd on the "x" and is refused. A number
            // too large for long comes back as LONG_MAX and fails the range test.
            if (it->second.empty() || *pEnd != '\0' || n <= 0 || n > 65535) {
                sError = sPath + ": ldaps_port is not a port number";
                nResult = VLR_CONFIG_INVALID;
            } else {
                xOut.nLDAPSPort = static_cast<int>(n);
            }
        }
        if (nResult == VLR_SUCCESS && xOut.xDCHosts.empty()) {
            sError = sPath + ": dc_hosts names no host";
            nResult = VLR_CONFIG_INVALID;
        }
    }
    for (auto& [k, v] : xValues) vl::SecureClearString(v);
    // The caller gets either a complete record or a cleared one.
    if (nResult != VLR_SUCCESS) xOut.Clear();
    return nResult;
}

// The file is read before the lock is taken, so readers of the cache don't wait for the disk. A
// failed reload replaces an earlier good membership.
VLResult ReloadDomainJoin() {
    JoinCache& c = Cache();
    VLDomainJoin x;
    std::string sError;
    const VLResult r = ReadDomainJoinFile(GetDomainJoinFilePath(), x, sError);
    std::lock_guard<std::mutex> lock(c.m);
    c.bLoaded = true;
    c.nResult = r;
    c.x = x;
    return r;
}

VLResult GetDomainJoin(VLDomainJoin& xOut) {
    JoinCache& c = Cache();
    {
        // This scope must end before ReloadDomainJoin, which locks the same non-recursive mutex.
        // Two threads may therefore both load the file at first use.
        std::lock_guard<std::mutex> lock(c.m);
        if (c.bLoaded) {
            // On a cached failure xOut is left as the caller passed it.
            if (c.nResult == VLR_SUCCESS) xOut = c.x;
            return c.nResult;
        }
    }
    const VLResult r = ReloadDomainJoin();
    std::lock_guard<std::mutex> lock(c.m);
    if (c.nResult == VLR_SUCCESS) xOut = c.x;
    return r == VLR_SUCCESS ? c.nResult : r;
}

}  // namespace vl::platform
