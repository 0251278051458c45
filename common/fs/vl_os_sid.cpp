/*
 * Converts Windows security identifiers between binary, text and account-name form, and also
 * converts GUIDs and Windows times. Text is parsed into the binary layout and printed back from
 * it, so a SID that makes the round trip comes out in one normal spelling. Account look-ups in
 * both directions try sources in order: a fixed table of well-known SIDs and Unix ids held under
 * S-1-22, then a directory resolver installed at run time. That resolver lives in a process-wide
 * singleton whose function pointers are copied under its lock and called after it is released.
 * Without a resolver, an account found in neither local source ends as ERROR_NONE_MAPPED.
 */
#include "common/fs/vl_os_sid.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "common/core/vl_guid.h"
#include "common/core/vl_time.h"
#include "common/fs/vl_fs_log.h"

namespace vl::os_windows {
namespace {

// The authority is stored big-endian in bytes 2 to 7, unlike the little-endian sub-authorities
// after it. Bytes 00 00 00 00 00 05 give 5. The caller must have at least 8 readable bytes.
std::uint64_t Authority(const unsigned char* p) {
    std::uint64_t n = 0;
    for (int i = 0; i < 6; ++i) n = (n << 8) | p[2 + i];
    return n;
}

// Sub-authorities are 4-byte little-endian values starting at offset 8. Nothing here checks i
// against the count in p[1], so callers test the count first. In S-1-5-32-544, index 1 reads 20 02
// 00 00 at offset 12, which is 0x220 or 544.
std::uint32_t SubAuthority(const unsigned char* p, std::size_t i) {
    const unsigned char* q = p + 8 + 4 * i;
    return static_cast<std::uint32_t>(q[0]) | (static_cast<std::uint32_t>(q[1]) << 8) |
           (static_cast<std::uint32_t>(q[2]) << 16) | (static_cast<std::uint32_t>(q[3]) << 24);
}

// Decimal (or "0x" hexadecimal, as Windows writes large authorities) number
// of at most nMax; false for anything else.
bool ParseNumber(const VLStringWCHAR& s, std::uint64_t nMax, std::uint64_t& n) {
    n = 0;
    if (s.empty()) return false;
    std::size_t i = 0;
    int nBase = 10;
    // A bare "0x" is too short for this branch, so it is read as decimal and refused at the 'x'.
    if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
        nBase = 16;
        i = 2;
    }
    for (; i < s.size(); ++i) {
        const char16_t c = s[i];
        std::uint64_t d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (nBase == 16 && c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (nBase == 16 && c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            return false;
        // Tests for overflow before multiplying, so n never passes nMax and cannot wrap. With nMax
        // 255 and n 25, digit 5 gives (255 - 5) / 10 = 25 and is accepted as 255, while digit 6
        // gives 24 and is refused. nMax must be at least 15, the largest digit, or nMax - d would
        // wrap.
        if (n > (nMax - d) / static_cast<std::uint64_t>(nBase)) return false;
        n = n * static_cast<std::uint64_t>(nBase) + d;
    }
    return true;
}

// "S-1-<authority>-<sub>..." -> binary; false when the text is not a SID.
bool ParseSIDText(const VLStringWCHAR& sText, std::string& xOut) {
    // xOut is empty on every false return. Callers can therefore rely on a true result meaning a
    // whole SID of 8 bytes plus 4 for each sub-authority.
    xOut.clear();
    if (sText.size() < 4 || (sText[0] != u'S' && sText[0] != u's') || sText[1] != u'-') return false;
    VLStringListW parts;
    std::size_t nPos = 2;
    // Empty pieces are kept on purpose: a doubled or trailing dash, as in "S-1-5-", yields an
    // empty part, which ParseNumber then refuses.
    while (true) {
        const std::size_t nEnd = sText.find(u'-', nPos);
        parts.push_back(sText.substr(nPos, nEnd == VLStringWCHAR::npos ? VLStringWCHAR::npos : nEnd - nPos));
        if (nEnd == VLStringWCHAR::npos) break;
        nPos = nEnd + 1;
    }
    // revision, authority, then 0 to 15 sub-authorities
    if (parts.size() < 2 || parts.size() > 17) return false;
    std::uint64_t nRevision = 0, nAuthority = 0;
    if (!ParseNumber(parts[0], 0xFF, nRevision) || nRevision != 1) return false;
    if (!ParseNumber(parts[1], 0xFFFFFFFFFFFFull, nAuthority)) return false;
    xOut.push_back(static_cast<char>(1));
    // The count byte leaves out revision and authority. "S-1-5-32-544" splits into 4 parts, so the
    // count is 2 and the finished SID has 8 + 4 * 2 = 16 bytes.
    xOut.push_back(static_cast<char>(parts.size() - 2));
    // Byte order changes between the two loops: the authority goes out high byte first, each
    // sub-authority low byte first, matching what Authority and SubAuthority read.
    for (int i = 5; i >= 0; --i) xOut.push_back(static_cast<char>((nAuthority >> (8 * i)) & 0xFF));
    for (std::size_t k = 2; k < parts.size(); ++k) {
        std::uint64_t n = 0;
        if (!ParseNumber(parts[k], 0xFFFFFFFFull, n)) {
            xOut.clear();
            return false;
        }
        for (int i = 0; i < 4; ++i) xOut.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    return true;
}

// One table row serves both directions: LookupWellKnownSID searches by pszSID and
// LookupWellKnownAccount by name. The first match wins, and pszSID is compared as text, so it must
// be written exactly as GetStringFromSID prints it.
struct WellKnownRow {
    const char16_t* pszSID;
    const char16_t* pszDomain;
    const char16_t* pszName;
    std::uint32_t nType;
};

// Account names of the well-known SIDs, as a Windows system of the product's
// era names them (domain "" for the world authorities).
constexpr WellKnownRow kWellKnownNames[] = {
    {u"S-1-0-0", u"", u"NULL SID", SidTypeWellKnownGroup},
    {u"S-1-1-0", u"", u"Everyone", SidTypeWellKnownGroup},
    {u"S-1-2-0", u"", u"LOCAL", SidTypeWellKnownGroup},
    {u"S-1-2-1", u"", u"CONSOLE LOGON", SidTypeWellKnownGroup},
    {u"S-1-3-0", u"", u"CREATOR OWNER", SidTypeWellKnownGroup},
    {u"S-1-3-1", u"", u"CREATOR GROUP", SidTypeWellKnownGroup},
    {u"S-1-3-2", u"", u"CREATOR OWNER SERVER", SidTypeWellKnownGroup},
    {u"S-1-3-3", u"", u"CREATOR GROUP SERVER", SidTypeWellKnownGroup},
    {u"S-1-3-4", u"", u"OWNER RIGHTS", SidTypeWellKnownGroup},
    {u"S-1-5-1", u"NT AUTHORITY", u"DIALUP", SidTypeWellKnownGroup},
    {u"S-1-5-2", u"NT AUTHORITY", u"NETWORK", SidTypeWellKnownGroup},
    {u"S-1-5-3", u"NT AUTHORITY", u"BATCH", SidTypeWellKnownGroup},
    {u"S-1-5-4", u"NT AUTHORITY", u"INTERACTIVE", SidTypeWellKnownGroup},
    {u"S-1-5-6", u"NT AUTHORITY", u"SERVICE", SidTypeWellKnownGroup},
    {u"S-1-5-7", u"NT AUTHORITY", u"ANONYMOUS LOGON", SidTypeWellKnownGroup},
    {u"S-1-5-8", u"NT AUTHORITY", u"PROXY", SidTypeWellKnownGroup},
    {u"S-1-5-9", u"NT AUTHORITY", u"ENTERPRISE DOMAIN CONTROLLERS", SidTypeWellKnownGroup},
    {u"S-1-5-10", u"NT AUTHORITY", u"SELF", SidTypeWellKnownGroup},
    {u"S-1-5-11", u"NT AUTHORITY", u"Authenticated Users", SidTypeWellKnownGroup},
    {u"S-1-5-12", u"NT AUTHORITY", u"RESTRICTED", SidTypeWellKnownGroup},
    {u"S-1-5-13", u"NT AUTHORITY", u"TERMINAL SERVER USER", SidTypeWellKnownGroup},
    {u"S-1-5-14", u"NT AUTHORITY", u"REMOTE INTERACTIVE LOGON", SidTypeWellKnownGroup},
    {u"S-1-5-15", u"NT AUTHORITY", u"This Organization", SidTypeWellKnownGroup},
    {u"S-1-5-17", u"NT AUTHORITY", u"IUSR", SidTypeWellKnownGroup},
    {u"S-1-5-18", u"NT AUTHORITY", u"SYSTEM", SidTypeWellKnownGroup},
    {u"S-1-5-19", u"NT AUTHORITY", u"LOCAL SERVICE", SidTypeWellKnownGroup},
    {u"S-1-5-20", u"NT AUTHORITY", u"NETWORK SERVICE", SidTypeWellKnownGroup},
    {u"S-1-5-33", u"NT AUTHORITY", u"WRITE RESTRICTED", SidTypeWellKnownGroup},
    {u"S-1-5-1000", u"NT AUTHORITY", u"Other Organization", SidTypeWellKnownGroup},
    {u"S-1-5-32-544", u"BUILTIN", u"Administrators", SidTypeAlias},
    {u"S-1-5-32-545", u"BUILTIN", u"Users", SidTypeAlias},
    {u"S-1-5-32-546", u"BUILTIN", u"Guests", SidTypeAlias},
    {u"S-1-5-32-547", u"BUILTIN", u"Power Users", SidTypeAlias},
    {u"S-1-5-32-548", u"BUILTIN", u"Account Operators", SidTypeAlias},
    {u"S-1-5-32-549", u"BUILTIN", u"Server Operators", SidTypeAlias},
    {u"S-1-5-32-550", u"BUILTIN", u"Print Operators", SidTypeAlias},
    {u"S-1-5-32-551", u"BUILTIN", u"Backup Operators", SidTypeAlias},
    {u"S-1-5-32-552", u"BUILTIN", u"Replicator", SidTypeAlias},
    {u"S-1-5-32-554", u"BUILTIN", u"Pre-Windows 2000 Compatible Access", SidTypeAlias},
    {u"S-1-5-32-555", u"BUILTIN", u"Remote Desktop Users", SidTypeAlias},
    {u"S-1-5-32-556", u"BUILTIN", u"Network Configuration Operators", SidTypeAlias},
    {u"S-1-5-32-557", u"BUILTIN", u"Incoming Forest Trust Builders", SidTypeAlias},
    {u"S-1-5-32-558", u"BUILTIN", u"Performance Monitor Users", SidTypeAlias},
    {u"S-1-5-32-559", u"BUILTIN", u"Performance Log Users", SidTypeAlias},
    {u"S-1-5-32-560", u"BUILTIN", u"Windows Authorization Access Group", SidTypeAlias},
    {u"S-1-5-32-561", u"BUILTIN", u"Terminal Server License Servers", SidTypeAlias},
    {u"S-1-5-32-562", u"BUILTIN", u"Distributed COM Users", SidTypeAlias},
    {u"S-1-5-32-568", u"BUILTIN", u"IIS_IUSRS", SidTypeAlias},
    {u"S-1-5-32-569", u"BUILTIN", u"Cryptographic Operators", SidTypeAlias},
    {u"S-1-5-32-573", u"BUILTIN", u"Event Log Readers", SidTypeAlias},
    {u"S-1-5-32-574", u"BUILTIN", u"Certificate Service DCOM Access", SidTypeAlias},
    {u"S-1-16-0", u"Mandatory Label", u"Untrusted Mandatory Level", SidTypeLabel},
    {u"S-1-16-4096", u"Mandatory Label", u"Low Mandatory Level", SidTypeLabel},
    {u"S-1-16-8192", u"Mandatory Label", u"Medium Mandatory Level", SidTypeLabel},
    {u"S-1-16-12288", u"Mandatory Label", u"High Mandatory Level", SidTypeLabel},
    {u"S-1-16-16384", u"Mandatory Label", u"System Mandatory Level", SidTypeLabel},
    {u"S-1-16-20480", u"Mandatory Label", u"Protected Process Mandatory Level", SidTypeLabel},
};

// Looks at the prefix only; whether the rest is a proper SID is left to the parser.
bool IsSIDText(const VLStringWCHAR& s) {
    return s.size() > 2 && (s[0] == u'S' || s[0] == u's') && s[1] == u'-';
}

// Windows' own fixed-sized look-up buffers.
constexpr std::size_t kAccountBufferChars = 512;

}  // namespace

// Returns the length the header calls for, or 0 when the SID is unusable: null, fewer than 8
// bytes, a revision other than 1, more than 15 sub-authorities, or a body longer than nAvailable.
// Extra bytes after the SID are allowed, which lets GetSIDFromString measure a SID inside a larger
// zeroed buffer. The largest result is 8 + 4 * 15 = 68.
std::size_t GetBinarySIDLength(const void* pSID, std::size_t nAvailable) {
    if (!pSID || nAvailable < 8) return 0;
    const auto* p = static_cast<const unsigned char*>(pSID);
    if (p[0] != 1 || p[1] > 15) return 0;
    const std::size_t n = 8 + 4 * static_cast<std::size_t>(p[1]);
    return n <= nAvailable ? n : 0;
}

bool IsValidBinarySID(const void* pSID, std::size_t nAvailable) {
    return GetBinarySIDLength(pSID, nAvailable) != 0;
}

// Takes a pointer to the SID pointer and no size, so the caller must guarantee that 8 + 4 * p[1]
// bytes are readable. Code that knows its size should use the VLBinarySID overload, which checks
// it first.
VLResult GetStringFromSID(VLStringWCHAR& sText, const void* const* ppSID) {
    sText.clear();
    if (!ppSID || !*ppSID) return VLR_NULL_POINTER;
    const auto* p = static_cast<const unsigned char*>(*ppSID);
    // The header tells the length; a holder carries no size of its own.
    if (p[0] != 1 || p[1] > 15) return Win32Result(ERROR_INVALID_SID);
    const std::uint64_t nAuthority = Authority(p);
    VLStringWCHAR s = u"S-1-";
    // Authorities that fit in 32 bits print in decimal, larger ones as 12 hexadecimal digits:
    // 4294967296 becomes "0x000100000000". ParseNumber accepts both spellings, so the text can be
    // parsed back.
    if (nAuthority <= 0xFFFFFFFFull) {
        s += MakeWStringFromUInt64(nAuthority);
    } else {
        VLStringWCHAR sHex;
        FormatWString(sHex, u"0x%012llX", static_cast<unsigned long long>(nAuthority));
        s += sHex;
    }
    for (std::size_t i = 0; i < p[1]; ++i) {
        s += u'-';
        s += MakeWStringFromUInt(SubAuthority(p, i));
    }
    sText = std::move(s);
    return VLR_SUCCESS;
}

// Checks the size that the pointer overload cannot see, then hands over. An empty holder counts as
// a null pointer, while a truncated or malformed one is ERROR_INVALID_SID.
VLResult GetStringFromSID(VLStringWCHAR& sText, const VLBinarySID& xSID) {
    sText.clear();
    if (xSID.empty()) return VLR_NULL_POINTER;
    if (!IsValidBinarySID(xSID.data(), xSID.size())) return Win32Result(ERROR_INVALID_SID);
    const void* p = xSID.data();
    return GetStringFromSID(sText, &p);
}

// Folds every failure into an empty string, for callers that do not need the reason.
VLStringWCHAR GetStringFromSID(const void* const* ppSID) {
    VLStringWCHAR s;
    if (VLFailed(GetStringFromSID(s, ppSID))) s.clear();
    return s;
}

// The order of checks decides the error. Bad text gives ERROR_INVALID_SID even when the buffer is
// null or small, and VLR_BUFFER_TOO_SMALL is returned only for text that parsed. The buffer is
// zeroed first, so after a failure it holds no partial SID, and after success the bytes behind the
// SID are zero.
VLResult ConvertStringToSID(const VLStringWCHAR& sText, void* pBuffer, std::size_t nBufferSize) {
    if (pBuffer && nBufferSize) std::memset(pBuffer, 0, nBufferSize);
    if (sText.empty()) return VLR_INVALID_PARAMETER;
    std::string x;
    if (!ParseSIDText(sText, x)) return Win32Result(ERROR_INVALID_SID);
    if (!pBuffer || x.size() > nBufferSize) return VLR_BUFFER_TOO_SMALL;
    std::memcpy(pBuffer, x.data(), x.size());
    return VLR_SUCCESS;
}

VLBinarySID GetSIDFromString(const VLStringWCHAR& sText) {
    // Grows the buffer as the look-up of old did; a SID never needs more
    // than 68 bytes, so the first size always fits.
    for (std::size_t n = 128; n <= 8192; n *= 2) {
        std::string x(n, '\0');
        const VLResult r = ConvertStringToSID(sText, x.data(), x.size());
        if (r == VLR_SUCCESS) {
            // Cuts the zero padding off, so the holder's size is the SID's own length. "S-1-5-18"
            // fills the 128-byte buffer but comes back as 12 bytes.
            x.resize(GetBinarySIDLength(x.data(), x.size()));
            return x;
        }
        // Only a short buffer is worth another round; bad text would fail the same way at any
        // size.
        if (r != VLR_BUFFER_TOO_SMALL) break;
    }
    return {};
}

VLResult GetStringFromGUID(VLStringWCHAR& sText, const void* pGUID) {
    sText.clear();
    if (!pGUID) return VLR_INVALID_PARAMETER;
    // The explicit length of 16 is needed because GUID bytes may contain zeros, which would end a
    // plain C-string copy. pGUID must therefore point to 16 readable bytes.
    const VLResult r = GUIDBytesToString(sText, std::string(static_cast<const char*>(pGUID), 16), true);
    if (VLFailed(r)) sText.clear();
    return r;
}

VLStringWCHAR GetStringFromGUID(const void* pGUID) {
    VLStringWCHAR s;
    // The result code can be dropped because the call leaves s empty on failure.
    GetStringFromGUID(s, pGUID);
    return s;
}

VLResult GetGUIDFromString(const VLStringWCHAR& sText, void* pGUID) {
    if (!pGUID) return VLR_NULL_POINTER;
    // Cleared before parsing, so the caller's 16 bytes are all zero after any failure past the
    // null check.
    std::memset(pGUID, 0, 16);
    std::string x;
    const VLResult r = GUIDStringToBytes(sText, x);
    if (VLFailed(r)) return r;
    // Guards the fixed-size copy below, which would read past the end of a shorter string.
    if (x.size() != 16) return VLR_INVALID_DATA;
    std::memcpy(pGUID, x.data(), 16);
    return VLR_SUCCESS;
}

// Splits at the first backslash: "BUILTIN\Guests" gives "BUILTIN" and "Guests", and text without
// one is all name with an empty domain. Text ending in the backslash still succeeds with an empty
// name, so callers test for that themselves. sAccount must not be the same object as either
// output, as both are cleared before it is read.
VLResult GetDomainAndSAMFromDomainAccount(const VLStringWCHAR& sAccount, VLStringWCHAR& sDomain,
                                          VLStringWCHAR& sSAMName) {
    sDomain.clear();
    sSAMName.clear();
    if (sAccount.empty()) return VLR_INVALID_PARAMETER;
    const std::size_t n = sAccount.find(u'\\');
    if (n == VLStringWCHAR::npos) {
        sSAMName = sAccount;
        return VLR_SUCCESS;
    }
    sDomain = sAccount.substr(0, n);
    sSAMName = sAccount.substr(n + 1);
    return VLR_SUCCESS;
}

// The closing dash belongs to each prefix: without it "S-1-1" would also match "S-1-16-0". Some
// entries lie within others, as "S-1-5-21-" does within "S-1-5-", so a SID can match more than
// one.
const VLStringListW& GetWellKnownSIDPrefixes() {
    static const VLStringListW x = {u"S-1-0-",   u"S-1-1-",    u"S-1-2-",    u"S-1-3-",  u"S-1-5-",
                                    u"S-1-5-5-", u"S-1-5-21-", u"S-1-5-32-", u"S-1-9-",  u"S-1-16-",
                                    u"S-1-64-",  u"S-1-80-",   u"S-1-81-",   u"S-1-82-", u"S-1-83-"};
    return x;
}

// This list is kept apart from kWellKnownNames and does not match it row for row. S-1-5-32-553 and
// S-1-64-10 are listed here but have no name there, so a SID from this list can still fail
// LookupWellKnownSID. Adding a SID in one place does not add it in the other. The list is built
// once, on the first call.
const VLStringListW& GetWellKnownSIDs() {
    static const VLStringListW x = [] {
        VLStringListW v = {u"S-1-0-0",  u"S-1-0-0",  u"S-1-1-0",  u"S-1-1-0",  u"S-1-2-0",  u"S-1-3-0",
                           u"S-1-3-1",  u"S-1-3-2",  u"S-1-3-3",  u"S-1-3-4",  u"S-1-5-1",  u"S-1-5-2",
                           u"S-1-5-3",  u"S-1-5-4",  u"S-1-5-6",  u"S-1-5-7",  u"S-1-5-8",  u"S-1-5-9",
                           u"S-1-5-10", u"S-1-5-11", u"S-1-5-12", u"S-1-5-13", u"S-1-5-14", u"S-1-5-15",
                           u"S-1-5-17", u"S-1-5-18", u"S-1-5-19", u"S-1-5-20", u"S-1-5-33", u"S-1-5-1000"};
        for (int n = 544; n <= 562; ++n) v.push_back(u"S-1-5-32-" + MakeWStringFromInt(n));
        for (int n : {568, 569, 571, 572, 573, 574}) v.push_back(u"S-1-5-32-" + MakeWStringFromInt(n));
        for (const char16_t* s :
             {u"S-1-64-10", u"S-1-64-14", u"S-1-64-21", u"S-1-9-0", u"S-1-16-0", u"S-1-16-4096",
              u"S-1-16-8192", u"S-1-16-12288", u"S-1-16-16384", u"S-1-16-20480"})
            v.push_back(s);
        return v;
    }();
    return x;
}

// Compares text, not binary SIDs, so the caller should pass normal spelling: "S-1-5-018" would not
// match the row for S-1-5-18. The outputs are left as they were when nothing matches.
bool LookupWellKnownSID(const VLStringWCHAR& sSIDText, VLStringWCHAR& sDomain, VLStringWCHAR& sName,
                        std::uint32_t& nAccountType) {
    for (const auto& r : kWellKnownNames) {
        if (CompareWStringNoCase(sSIDText, r.pszSID) == 0) {
            sDomain = r.pszDomain;
            sName = r.pszName;
            nAccountType = r.nType;
            return true;
        }
    }
    return false;
}

bool LookupWellKnownAccount(const VLStringWCHAR& sAccount, VLStringWCHAR& sSIDText,
                            std::uint32_t& nAccountType) {
    VLStringWCHAR sDomain, sName;
    GetDomainAndSAMFromDomainAccount(sAccount, sDomain, sName);
    if (sName.empty()) return false;
    for (const auto& r : kWellKnownNames) {
        if (CompareWStringNoCase(sName, r.pszName) != 0) continue;
        // A domain is checked only if the caller gave one. "SYSTEM" and "NT AUTHORITY\SYSTEM" both
        // find S-1-5-18, while "BUILTIN\SYSTEM" finds nothing. Rows with an empty domain, such as
        // Everyone, match only the bare name.
        if (!sDomain.empty() && CompareWStringNoCase(sDomain, r.pszDomain) != 0) continue;
        sSIDText = r.pszSID;
        nAccountType = r.nType;
        return true;
    }
    return false;
}

// --- Unix ids -----------------------------------------------------------------

VLStringWCHAR MakeUnixUserSID(std::uint32_t nUid) {
    // Under authority 22 the first sub-authority tells the kind, 1 for a user and 2 for a group,
    // and the second is the id. Uid 1000 becomes S-1-22-1-1000; ParseUnixSID reverses this.
    return u"S-1-22-1-" + MakeWStringFromUInt(nUid);
}

VLStringWCHAR MakeUnixGroupSID(std::uint32_t nGid) {
    return u"S-1-22-2-" + MakeWStringFromUInt(nGid);
}

bool ParseUnixSID(const VLStringWCHAR& sSID, bool& bGroup, std::uint32_t& nId) {
    bGroup = false;
    nId = 0;
    std::string x;
    if (!ParseSIDText(sSID, x)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(x.data());
    // The count must be exactly 2 before the sub-authorities are read, since SubAuthority does not
    // check its index. S-1-22-1 has no id and is refused here.
    if (Authority(p) != 22 || p[1] != 2) return false;
    const std::uint32_t nKind = SubAuthority(p, 0);
    if (nKind != 1 && nKind != 2) return false;
    bGroup = nKind == 2;
    nId = SubAuthority(p, 1);
    return true;
}

namespace {

// These domain names are written by GetAccountFromSID and recognised by LookupUnixAccount, so
// changing one changes both what is shown and what is accepted.
constexpr const char16_t* kUnixUserDomain = u"Unix User";
constexpr const char16_t* kUnixGroupDomain = u"Unix Group";

// The passwd / group name of an id, or the number in decimal.
VLStringWCHAR UnixIdName(bool bGroup, std::uint32_t nId) {
    // The strings of the found entry point into this buffer, so the name is converted before the
    // buffer goes away. The calls return 0 with a null result when the id does not exist, hence
    // the double test. An entry too large for the buffer is an error, and it too falls back to the
    // number.
    std::vector<char> xBuffer(16384);
    if (bGroup) {
        struct group g {};
        struct group* pFound = nullptr;
        if (::getgrgid_r(nId, &g, xBuffer.data(), xBuffer.size(), &pFound) == 0 && pFound)
            return UTF8ToWString(pFound->gr_name);
    } else {
        struct passwd pw {};
        struct passwd* pFound = nullptr;
        if (::getpwuid_r(nId, &pw, xBuffer.data(), xBuffer.size(), &pFound) == 0 && pFound)
            return UTF8ToWString(pFound->pw_name);
    }
    return MakeWStringFromUInt(nId);
}

// "Unix User\name" / "Unix Group\name" (a name from the database, or a number).
bool LookupUnixAccount(const VLStringWCHAR& sAccount, VLStringWCHAR& sSID, std::uint32_t& nType) {
    VLStringWCHAR sDomain, sName;
    GetDomainAndSAMFromDomainAccount(sAccount, sDomain, sName);
    const bool bUser = CompareWStringNoCase(sDomain, kUnixUserDomain) == 0;
    const bool bGroup = CompareWStringNoCase(sDomain, kUnixGroupDomain) == 0;
    // Only names with one of the two Unix domains are handled. A bare "root" is not looked up in
    // the passwd database here and goes on to the directory.
    if ((!bUser && !bGroup) || sName.empty()) return false;
    std::uint32_t nId = 0;
    bool bFound = false;
    std::vector<char> xBuffer(16384);
    const std::string sNarrow = WStringToUTF8(sName);
    if (bGroup) {
        struct group g {};
        struct group* pFound = nullptr;
        if (::getgrnam_r(sNarrow.c_str(), &g, xBuffer.data(), xBuffer.size(), &pFound) == 0 && pFound) {
            nId = pFound->gr_gid;
            bFound = true;
        }
    } else {
        struct passwd pw {};
        struct passwd* pFound = nullptr;
        if (::getpwnam_r(sNarrow.c_str(), &pw, xBuffer.data(), xBuffer.size(), &pFound) == 0 && pFound) {
            nId = pFound->pw_uid;
            bFound = true;
        }
    }
    // The database is asked first, so an account whose name is all digits wins over the id with
    // that number.
    if (!bFound) {
        std::uint64_t n = 0;
        // A name not in the database is taken as a plain decimal id.
        if (sName.find_first_not_of(u"0123456789") != VLStringWCHAR::npos) return false;
        // The digit test above is needed because ParseNumber alone would also take "0x10". This
        // call then limits the range: 4294967295 is accepted and 4294967296 is not.
        if (!ParseNumber(sName, 0xFFFFFFFFull, n)) return false;
        nId = static_cast<std::uint32_t>(n);
    }
    sSID = bGroup ? MakeUnixGroupSID(nId) : MakeUnixUserSID(nId);
    nType = bGroup ? SidTypeGroup : SidTypeUser;
    return true;
}

}  // namespace

// --- Account look-ups -------------------------------------------------------

bool IsLocalComputerName(const VLStringWCHAR& sServer) {
    if (sServer.empty() || sServer == u"." || CompareWStringNoCase(sServer, u"localhost") == 0) return true;
    char szHost[256] = {};
    // Passing one byte less than the zeroed array keeps a terminator in place even if the host
    // name is cut short.
    if (::gethostname(szHost, sizeof(szHost) - 1) != 0) return false;
    VLStringWCHAR sHost = UTF8ToWString(szHost);
    VLStringWCHAR s = sServer;
    while (!s.empty() && s.front() == u'\\') s.erase(0, 1);
    if (CompareWStringNoCase(s, sHost) == 0) return true;
    // When the full names differ, only the parts before the first dot are compared. On a host
    // called "alpha.lab", "\\ALPHA" loses its backslashes, fails against the full name, then
    // matches "alpha" without regard to case.
    const std::size_t nDot = sHost.find(u'.');
    const VLStringWCHAR sShort = nDot == VLStringWCHAR::npos ? sHost : sHost.substr(0, nDot);
    const std::size_t nDot2 = s.find(u'.');
    return CompareWStringNoCase(nDot2 == VLStringWCHAR::npos ? s : s.substr(0, nDot2), sShort) == 0;
}

namespace {

// Name -> SID text and type: the well-known table, then the directory shim.
VLResult LookupAccountName(const VLStringWCHAR& sServer, const VLStringWCHAR& sAccount, VLStringWCHAR& sSID,
                           std::uint32_t& nType) {
    // Local sources come first, so a well-known name such as "SYSTEM" is answered from the table
    // and the resolver is not asked about it.
    sSID.clear();
    nType = SidTypeUnknown;
    if (LookupWellKnownAccount(sAccount, sSID, nType)) return VLR_SUCCESS;
    if (LookupUnixAccount(sAccount, sSID, nType)) return VLR_SUCCESS;
    (void)sServer;  // domain accounts are the directory's, wherever asked
    VLResult r = VLDSToolsADShimSingleton::Instance().Resolve(sAccount, sSID, nType);
    if (VLFailed(r)) {
        sSID.clear();
        return r;
    }
    // The resolver's answer is not taken on its word: it must parse as a SID. This is what lets
    // callers convert the text after success without testing the result again.
    if (!IsSIDText(sSID) || GetSIDFromString(sSID).empty()) {
        sSID.clear();
        return Win32Result(ERROR_NONE_MAPPED);
    }
    return VLR_SUCCESS;
}

}  // namespace

VLResult GetSIDFromAccount(const VLStringWCHAR& sServer, const VLStringWCHAR& sAccount,
                           VLStringWCHAR& sSIDText) {
    sSIDText.clear();
    if (sAccount.empty()) return VLR_INVALID_PARAMETER;
    std::uint32_t nType = SidTypeUnknown;
    VLStringWCHAR sSID;
    const VLResult r = LookupAccountName(sServer, sAccount, sSID, nType);
    if (VLFailed(r)) return r;
    // Through the binary form, as the look-up call hands out a binary SID.
    const VLBinarySID x = GetSIDFromString(sSID);
    // Printing from the binary form also normalises the resolver's spelling: "s-1-0x5-21-7" comes
    // back as "S-1-5-21-7".
    return GetStringFromSID(sSIDText, x);
}

VLResult GetBinarySIDFromAccount(const VLStringWCHAR& sServer, const VLStringWCHAR& sAccount,
                                 VLBinarySID& xSID, std::uint32_t& nAccountType) {
    xSID.clear();
    nAccountType = SidTypeUnknown;
    if (sAccount.empty()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sSID;
    const VLResult r = LookupAccountName(sServer, sAccount, sSID, nAccountType);
    if (VLFailed(r)) return r;
    // Cannot come back empty, since LookupAccountName succeeds only with text that parses.
    xSID = GetSIDFromString(sSID);
    return VLR_SUCCESS;
}

VLResult GetAccountType(const VLStringWCHAR& sServer, const VLStringWCHAR& sAccount,
                        std::uint32_t& nAccountType) {
    nAccountType = SidTypeUnknown;
    if (sAccount.empty()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sSID;
    // Runs the same full look-up as the SID calls, so a name fails here too if its SID is
    // unusable.
    return LookupAccountName(sServer, sAccount, sSID, nAccountType);
}

// Turns the SID into normal text, then asks the Unix ids, the well-known table and the directory
// in that order. The domain, name and type outputs are filled only at the very end, so each
// failure leaves them empty and unknown. As in GetStringFromSID, the SID must be readable for the
// whole length its header states.
VLResult GetAccountFromSID(std::uint32_t& nAccountType, const VLStringWCHAR& sServer,
                           const void* const* ppSID, VLStringWCHAR& sDomain, VLStringWCHAR& sName,
                           bool bDomainOption) {
    nAccountType = SidTypeUnknown;
    sDomain.clear();
    sName.clear();
    if (!ppSID || !*ppSID) return VLR_NULL_POINTER;
    const auto* p = static_cast<const unsigned char*>(*ppSID);
    if (p[0] != 1 || p[1] > 15) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sSID;
    if (VLResult r = GetStringFromSID(sSID, ppSID); VLFailed(r)) return r;

    VLStringWCHAR sFoundDomain, sFoundName;
    std::uint32_t nType = SidTypeUnknown;
    VLResult r = VLR_SUCCESS;
    bool bUnixGroup = false;
    std::uint32_t nUnixId = 0;
    // A SID of this form always gets an answer: an id missing from the system database is named by
    // its number, with no question to the directory.
    if (ParseUnixSID(sSID, bUnixGroup, nUnixId)) {
        sFoundDomain = bUnixGroup ? kUnixGroupDomain : kUnixUserDomain;
        sFoundName = UnixIdName(bUnixGroup, nUnixId);
        nType = bUnixGroup ? SidTypeGroup : SidTypeUser;
    } else if (!LookupWellKnownSID(sSID, sFoundDomain, sFoundName, nType)) {
        VLStringWCHAR sAccount;
        r = VLDSToolsADShimSingleton::Instance().Resolve(sSID, sAccount, nType);
        if (VLSucceeded(r)) {
            GetDomainAndSAMFromDomainAccount(sAccount, sFoundDomain, sFoundName);
            // An answer with nothing after the backslash names no account, so it counts as not
            // mapped.
            if (sFoundName.empty()) r = Win32Result(ERROR_NONE_MAPPED);
        }
    }
    if (VLFailed(r)) {
        fs::LogFSTools(
            3,
            u"GetAccountFromSID() - Called LookupAccountSidW(L\"%ls\", L\"%ls\", ...), dwError = %u, "
            u"Result = %d.",
            sServer, sSID, ERROR_NONE_MAPPED, r);
        return r;
    }
    // A 512-character buffer holds 511 characters and a terminator, so a length of 512 is already
    // too long.
    if (sFoundName.size() >= kAccountBufferChars || sFoundDomain.size() >= kAccountBufferChars)
        return VLR_BUFFER_TOO_SMALL;
    sName = sFoundName;
    // The option keeps the domain only for domain accounts (S-1-5-21-...).
    const bool bKeepDomain = !bDomainOption || (Authority(p) == 5 && p[1] >= 1 && SubAuthority(p, 0) == 21);
    // With the option set, S-1-5-32-544 yields just "Administrators", while an account under
    // S-1-5-21 keeps its domain. The count is tested before the first sub-authority is read,
    // because a SID may have none.
    if (bKeepDomain) sDomain = sFoundDomain;
    nAccountType = nType;
    return VLR_SUCCESS;
}

VLResult GetAccountFromSID(const VLStringWCHAR& sServer, const void* const* ppSID, bool bDomainOption,
                           VLStringWCHAR& sAccount) {
    sAccount.clear();
    std::uint32_t nType = SidTypeUnknown;
    VLStringWCHAR sDomain, sName;
    const VLResult r = GetAccountFromSID(nType, sServer, ppSID, sDomain, sName, bDomainOption);
    if (VLFailed(r)) return r;
    // Without a domain the separator is dropped too, giving "Everyone" rather than a name with a
    // leading backslash.
    if (sDomain.empty())
        sAccount = sName;
    else
        FormatWString(sAccount, u"%ls\\%ls", sDomain, sName);
    return VLR_SUCCESS;
}

VLResult GetAccountFromSID(const VLStringWCHAR& sServer, const VLStringWCHAR& sSIDText,
                           VLStringWCHAR& sAccount) {
    sAccount.clear();
    if (sSIDText.empty()) return VLR_INVALID_PARAMETER;
    unsigned char xBuffer[kSIDBufferSize];
    if (VLResult r = ConvertStringToSID(sSIDText, xBuffer, sizeof(xBuffer)); VLFailed(r)) return r;
    const void* p = xBuffer;
    // Passing false keeps the domain for every kind of account, so S-1-5-32-544 becomes
    // "BUILTIN\Administrators".
    return GetAccountFromSID(sServer, &p, false, sAccount);
}

// --- Times ------------------------------------------------------------------

void FileTimeToUnixTime(const FILETIME* pFileTime, std::uint64_t* pUnixTime) {
    if (!pFileTime || !pUnixTime) return;
    // A FILETIME counts 100-nanosecond ticks since 1601 in two 32-bit halves. Joining them,
    // subtracting the 1970 offset and dividing by 10000000 leaves whole seconds, with the fraction
    // cut off. A null pointer on either side leaves the output untouched.
    const std::uint64_t n =
        (static_cast<std::uint64_t>(pFileTime->dwHighDateTime) << 32) | pFileTime->dwLowDateTime;
    // Unsigned, as of old: a time before 1970 wraps to a huge value.
    *pUnixTime = (n - kFileTimeUnixEpoch) / 10000000ull;
}

bool SystemTimeToFileTime(const SYSTEMTIME& x, FILETIME& xOut) {
    xOut = FILETIME{};
    if (x.wYear < 1601 || x.wYear > 30827 || x.wMonth < 1 || x.wMonth > 12 || x.wDay < 1 || x.wHour > 23 ||
        x.wMinute > 59 || x.wSecond > 59 || x.wMilliseconds > 999)
        return false;
    // Must follow the range checks, so that DaysInMonth is given a month from 1 to 12. This is
    // where 30 February is refused; xOut is then still zero.
    if (x.wDay > vl::DaysInMonth(x.wYear, x.wMonth)) return false;
    // Days since 1601-01-01.
    const std::int64_t nDays = vl::DaysFromCivil(x.wYear, x.wMonth, x.wDay) - vl::DaysFromCivil(1601, 1, 1);
    // Builds up from days to seconds, milliseconds and 100-nanosecond ticks. 1601-01-02
    // 00:00:01.500 is 1 day, so 86401 seconds, 86401500 milliseconds and 864015000000 ticks.
    const std::uint64_t n =
        ((static_cast<std::uint64_t>(nDays) * 86400ull + x.wHour * 3600ull + x.wMinute * 60ull + x.wSecond) *
             1000ull +
         x.wMilliseconds) *
        10000ull;
    xOut.dwLowDateTime = static_cast<std::uint32_t>(n & 0xFFFFFFFFu);
    xOut.dwHighDateTime = static_cast<std::uint32_t>(n >> 32);
    return true;
}

void SystemTimeToUnixTime(const SYSTEMTIME* pSystemTime, std::uint64_t* pUnixTime) {
    if (!pSystemTime || !pUnixTime) return;
    FILETIME ft;
    // An invalid date leaves ft at zero, which the next call turns into a huge wrapped number
    // rather than an error. A caller that must tell the difference should use SystemTimeToFileTime
    // and test its result.
    SystemTimeToFileTime(*pSystemTime, ft);  // unchecked, as of old
    FileTimeToUnixTime(&ft, pUnixTime);
}

FILETIME UnixTimeToFileTime(std::int64_t nSeconds, std::uint32_t nNanoseconds) {
    // Negative seconds work through unsigned wrap-around: -1 becomes 2^64 - 10000000, and adding
    // the epoch offset wraps back to 10000000 ticks before 1970. Nanoseconds are cut to whole
    // ticks, so 250 counts as 2.
    const std::uint64_t n =
        static_cast<std::uint64_t>(nSeconds) * 10000000ull + nNanoseconds / 100 + kFileTimeUnixEpoch;
    FILETIME x;
    x.dwLowDateTime = static_cast<std::uint32_t>(n & 0xFFFFFFFFu);
    x.dwHighDateTime = static_cast<std::uint32_t>(n >> 32);
    return x;
}

// --- Directory shim -----------------------------------------------------------

VLDSToolsADShimSingleton& VLDSToolsADShimSingleton::Instance() {
    // Built on first use and kept to the end of the process: threads may ask
    // while static destruction runs.
    static VLDSToolsADShimSingleton* p = new VLDSToolsADShimSingleton();
    return *p;
}

// Both pointers change within one lock, and Resolve copies both within one lock, so it cannot pair
// an old resolver with a new one. Passing null for both removes the resolver.
void VLDSToolsADShimSingleton::SetResolver(VLDSToolsResolver pfn, VLDSToolsTypedResolver pfnTyped) {
    CMTALock lock(this);
    m_pfnResolver = pfn;
    m_pfnTypedResolver = pfnTyped;
}

// Serves both directions: LookupAccountName passes an account and expects SID text,
// GetAccountFromSID passes SID text and expects an account.
VLResult VLDSToolsADShimSingleton::Resolve(const VLStringWCHAR& sName, VLStringWCHAR& sOut,
                                           std::uint32_t& nAccountType) {
    sOut.clear();
    nAccountType = SidTypeUnknown;
    VLDSToolsResolver pfn = nullptr;
    VLDSToolsTypedResolver pfnTyped = nullptr;
    {
        // The pointers are copied and the lock released before the call, so a slow resolver does
        // not hold up other threads. It also means a call may still be running in the old function
        // after SetResolver returns, so a replaced resolver must stay callable.
        if (!Lock()) return VLR_SYNC_FAILURE;
        pfn = m_pfnResolver;
        pfnTyped = m_pfnTypedResolver;
        Unlock();
    }
    VLResult r;
    try {
        // The typed resolver takes precedence; the plain one is used only when no typed one is
        // set.
        if (pfnTyped) {
            r = pfnTyped(sName, sOut, nAccountType);
        } else if (pfn) {
            r = pfn(sName, sOut);
            // The plain resolver does not tell the kind: a SID answer names an
            // account whose kind is unknown, a name answer is a user or group.
            nAccountType = SidTypeUnknown;
        } else {
            r = Win32Result(ERROR_NONE_MAPPED);
        }
    } catch (...) {
        r = VLR_EXCEPTION;
    }
    // Wipes whatever a failing or throwing resolver had already written, so callers see no
    // half-filled answer.
    if (VLFailed(r)) {
        sOut.clear();
        nAccountType = SidTypeUnknown;
    }
    return r;
}

namespace {

// Copies one function pointer out under the lock, for the same reason as in Resolve. A null return
// has two meanings, so bLocked tells a failed lock from a slot that was never set.
template <class F>
F TakeSlot(VLDSToolsADShimSingleton& x, F VLDSToolsADShimSingleton::*pMember, bool& bLocked) {
    bLocked = x.Lock();
    if (!bLocked) return nullptr;
    F pfn = x.*pMember;
    x.Unlock();
    return pfn;
}

}  // namespace

VLResult VLDSToolsADShimSingleton::TranslateName(std::int32_t eSource, std::int32_t eTarget,
                                                 const VLStringWCHAR& sName, VLStringWCHAR& sOut) {
    sOut.clear();
    bool bLocked = false;
    const auto pfn = TakeSlot(*this, &VLDSToolsADShimSingleton::m_pfnNameTranslator, bLocked);
    if (!bLocked) return VLR_SYNC_FAILURE;
    // This result stands when no translator is installed.
    VLResult r = Win32Result(ERROR_NONE_MAPPED);
    try {
        if (pfn) r = pfn(eSource, eTarget, sName, sOut);
    } catch (...) {
        r = VLR_EXCEPTION;
    }
    if (VLFailed(r)) sOut.clear();
    return r;
}

VLResult VLDSToolsADShimSingleton::ResolveUnixId(std::uint32_t nQuery, VLStringWCHAR& sSID,
                                                 std::uint32_t& nId) {
    // The query decides which argument is input. For the two "of_sid" queries sSID is read and nId
    // is the answer; for the others it is the reverse. Only the answer side is cleared, before the
    // call and after a failure, so the caller's input is not wiped here.
    const bool bBySID = nQuery == unix_id_uid_of_sid || nQuery == unix_id_gid_of_sid;
    if (bBySID) nId = 0;
    if (!bBySID) sSID.clear();
    bool bLocked = false;
    const auto pfn = TakeSlot(*this, &VLDSToolsADShimSingleton::m_pfnUnixIdResolver, bLocked);
    if (!bLocked) return VLR_SYNC_FAILURE;
    VLResult r = Win32Result(ERROR_NONE_MAPPED);
    try {
        if (pfn) r = pfn(nQuery, sSID, nId);
    } catch (...) {
        r = VLR_EXCEPTION;
    }
    if (VLFailed(r)) {
        if (bBySID) nId = 0;
        if (!bBySID) sSID.clear();
    }
    return r;
}

}  // namespace vl::os_windows
