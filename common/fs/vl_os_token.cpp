/*
 * Models Windows access tokens for the process and its threads. A thread may carry its own token
 * in a thread-local slot; the process token comes from an installed provider, or else from a
 * built-in identity that is made once and kept. The query functions let Resolve pick the token,
 * then hand out its fields as SIDs, names, numbers or a byte buffer. The provider, the privilege
 * source, the built-in token and the logon id counter share one mutex, and callbacks run only
 * after it is released.
 */
#include "common/fs/vl_os_token.h"

#include <cstdlib>
#include <mutex>

#include "common/core/vl_string.h"
#include "common/fs/vl_os_privilege.h"
#include "common/fs/vl_os_sid.h"

namespace vl::os_windows {
namespace {

thread_local VLTokenHandle t_hThreadToken;

// The mutex guards the other members. It is not recursive, so callbacks are copied out under the
// lock and called without it; a provider that calls back into these functions would otherwise
// deadlock.
struct Globals {
    std::mutex m;
    VLProcessTokenProvider fnProcess;
    VLTokenHandle hBuiltIn;
    VLPrivilegeSource fnPrivileges;
    std::uint64_t nNextLogonId = 0x10000;
};
Globals& G() {
    static Globals* g = new Globals();  // used until the last thread ends
    return *g;
}

struct TokenWellKnownRow {
    const char16_t* pszSID;
    const char16_t* pszAccount;
};
constexpr TokenWellKnownRow kWellKnown[] = {
    {u"S-1-1-0", u"Everyone"},
    {u"S-1-2-0", u"LOCAL"},
    {u"S-1-5-2", u"NT AUTHORITY\\NETWORK"},
    {u"S-1-5-3", u"NT AUTHORITY\\BATCH"},
    {u"S-1-5-4", u"NT AUTHORITY\\INTERACTIVE"},
    {u"S-1-5-6", u"NT AUTHORITY\\SERVICE"},
    {u"S-1-5-7", u"NT AUTHORITY\\ANONYMOUS LOGON"},
    {u"S-1-5-11", u"NT AUTHORITY\\Authenticated Users"},
    {u"S-1-5-15", u"NT AUTHORITY\\This Organization"},
    {u"S-1-5-18", u"NT AUTHORITY\\SYSTEM"},
    {u"S-1-5-32-544", u"BUILTIN\\Administrators"},
    {u"S-1-5-32-545", u"BUILTIN\\Users"},
    {u"S-1-5-32-546", u"BUILTIN\\Guests"},
    {u"S-1-5-32-548", u"BUILTIN\\Account Operators"},
    {u"S-1-5-32-549", u"BUILTIN\\Server Operators"},
    {u"S-1-5-32-550", u"BUILTIN\\Print Operators"},
    {u"S-1-5-32-551", u"BUILTIN\\Backup Operators"},
    {u"S-1-5-32-554", u"BUILTIN\\Pre-Windows 2000 Compatible Access"},
};

// The built-in process identity when nothing better is installed: the local
// system account, run as a service under systemd, else interactively.
VLTokenHandle BuiltInProcessToken() {
    auto p = std::make_shared<VLAccessToken>();
    p->sUserSID = u"S-1-5-18";
    p->sUserAccount = u"NT AUTHORITY\\SYSTEM";
    p->sPrimaryGroupSID = u"S-1-5-18";
    // systemd sets NOTIFY_SOCKET for services that report their state; unset or empty selects the
    // interactive group. The choice decides what GetTokenLogonType later returns for this token.
    const char* pszNotify = std::getenv("NOTIFY_SOCKET");
    const bool bService = pszNotify != nullptr && *pszNotify != '\0';
    p->xGroups.push_back(
        {u"S-1-5-32-544", SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_MANDATORY, u""});
    p->xGroups.push_back(
        {u"S-1-1-0", SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_MANDATORY, u""});
    p->xGroups.push_back({bService ? u"S-1-5-6" : u"S-1-5-4",
                          SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_MANDATORY, u""});
    p->xGroups.push_back(
        {u"S-1-5-11", SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_MANDATORY, u""});
    p->xOrigin = VLLUID{0x3e7, 0};
    p->nImpersonationLevel = SecurityImpersonation;
    // Comes last because the privilege source is handed the token and may look at its fields.
    FillPrivileges(*p);
    return p;
}

// The token an operation reads: the given one, or the thread's (when asked
// for and present), or the process token.
VLResult Resolve(const VLTokenHandle& hToken, bool bThreadToken, VLTokenHandle& hOut) {
    // An explicit handle wins, whatever bThreadToken says. On success hOut is not null, and the
    // callers read through it without a check.
    if (hToken) {
        hOut = hToken;
        return VLR_SUCCESS;
    }
    std::uint32_t dwError = 0;
    if (bThreadToken && OpenThreadToken(hOut, dwError)) return VLR_SUCCESS;
    if (!OpenProcessToken(hOut, dwError)) return TranslateOSStatus(OSStatusWin32, dwError);
    return VLR_SUCCESS;
}

// "S-1-5-21-1-2-3" -> binary SID; false when the text is not a SID.
bool SIDTextToBytes(const VLStringWCHAR& s, std::string& xOut) {
    xOut = GetSIDFromString(s);
    return !xOut.empty();
}

void PutU32(std::string& x, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) x.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

}  // namespace

// Runs when the last handle goes away. DuplicateToken copies the whole object, password included,
// so each copy clears its own.
VLAccessToken::~VLAccessToken() {
    vl::SecureClearString(sPassword);
}

VLLUID AllocateLogonId() {
    Globals& g = G();
    std::lock_guard<std::mutex> lock(g.m);
    // The first id is {0x10000, 0}; the high part starts to count once the low 32 bits wrap. The
    // counter starts afresh with each process.
    const std::uint64_t n = g.nNextLogonId++;
    return VLLUID{static_cast<std::uint32_t>(n & 0xFFFFFFFFu), static_cast<std::int32_t>(n >> 32)};
}

// Affects the calling thread only; null removes its token. The earlier token is not remembered, so
// a caller that wants it back must fetch it first with OpenThreadToken.
void SetThreadToken(VLTokenHandle hToken) {
    t_hThreadToken = std::move(hToken);
}

bool OpenThreadToken(VLTokenHandle& hOut, std::uint32_t& dwError) {
    hOut = t_hThreadToken;
    dwError = hOut ? 0 : ERROR_NO_TOKEN;
    return hOut != nullptr;
}

void SetProcessTokenProvider(VLProcessTokenProvider fn) {
    Globals& g = G();
    std::lock_guard<std::mutex> lock(g.m);
    g.fnProcess = std::move(fn);
}

bool OpenProcessToken(VLTokenHandle& hOut, std::uint32_t& dwError) {
    Globals& g = G();
    VLProcessTokenProvider fn;
    {
        std::lock_guard<std::mutex> lock(g.m);
        fn = g.fnProcess;
    }
    // No provider and a provider that returns null are treated alike: both fall through to the
    // built-in token.
    hOut = fn ? fn() : nullptr;
    if (!hOut) {
        {
            std::lock_guard<std::mutex> lock(g.m);
            hOut = g.hBuiltIn;
        }
        if (!hOut) {
            VLTokenHandle hNew = BuiltInProcessToken();  // asks the privilege source: not under the lock
            std::lock_guard<std::mutex> lock(g.m);
            // Two threads may both get here with a token of their own. The first one stored wins
            // and the other is dropped, so all callers share the same built-in token.
            if (!g.hBuiltIn) g.hBuiltIn = hNew;
            hOut = g.hBuiltIn;
        }
    }
    dwError = 0;
    return true;
}

VLTokenHandle DuplicateToken(const VLTokenHandle& hToken, std::int32_t nLevel) {
    if (!hToken) return nullptr;
    auto p = std::make_shared<VLAccessToken>(*hToken);
    p->nImpersonationLevel = nLevel;
    return p;
}

// Has effect only on later FillPrivileges calls. The built-in token keeps the privileges it was
// made with, so the source has to be installed before that token is first needed.
void SetPrivilegeSource(VLPrivilegeSource fn) {
    Globals& g = G();
    std::lock_guard<std::mutex> lock(g.m);
    g.fnPrivileges = std::move(fn);
}

// Without a source the privileges end up empty. The token is changed without a lock, so call this
// before other threads can see it.
void FillPrivileges(VLAccessToken& xToken) {
    VLPrivilegeSource fn;
    {
        Globals& g = G();
        std::lock_guard<std::mutex> lock(g.m);
        fn = g.fnPrivileges;
    }
    xToken.xPrivileges.clear();
    if (fn) fn(xToken, xToken.xPrivileges);
}

// Case does not matter for the SID. On a miss sAccount stays as it was, which
// GetTokenGroupAccounts relies on: its name is then still empty.
bool GetWellKnownAccount(const VLStringWCHAR& sSID, VLStringWCHAR& sAccount) {
    for (const auto& r : kWellKnown) {
        if (CompareWStringNoCase(sSID, r.pszSID) == 0) {
            sAccount = r.pszAccount;
            return true;
        }
    }
    return false;
}

VLResult QueryTokenInformation(const VLTokenHandle& hToken, bool bThreadToken, std::int32_t nClass,
                               std::string& xBuffer, std::uint32_t& nSize) {
    // The caller must pass an empty buffer and size 0; FreeTokenInformation restores that state
    // between queries. The answer is built in a local string, so a failure leaves the caller's
    // buffer empty.
    if (!xBuffer.empty() || nSize != 0) return VLR_INVALID_PARAMETER;
    VLTokenHandle h;
    if (const VLResult r = Resolve(hToken, bThreadToken, h); r != VLR_SUCCESS) return r;
    std::string x;
    switch (nClass) {
        case TokenUser:
        case TokenOwner:
            if (!SIDTextToBytes(h->sUserSID, x)) return VLR_NULL_POINTER;
            break;
        case TokenPrimaryGroup:
            // A token without a primary group reports the user SID here, whereas
            // GetTokenPrimaryGroupSID fails for it. A primary group text that is present but
            // malformed is still an error.
            if (!SIDTextToBytes(h->sPrimaryGroupSID.empty() ? h->sUserSID : h->sPrimaryGroupSID, x))
                return VLR_NULL_POINTER;
            break;
        case TokenGroups:
        case TokenLogonSid: {
            // Our layout: count, then per group its attribute word, SID length and SID.
            std::uint32_t nCount = 0;
            std::string xItems;
            for (const auto& g : h->xGroups) {
                // The whole mask must match, not just part of its bits. Groups skipped here do not
                // have their SID checked.
                if (nClass == TokenLogonSid && (g.nAttributes & SE_GROUP_LOGON_ID) != SE_GROUP_LOGON_ID)
                    continue;
                std::string sid;
                if (!SIDTextToBytes(g.sSID, sid)) return VLR_NULL_POINTER;
                PutU32(xItems, g.nAttributes);
                PutU32(xItems, static_cast<std::uint32_t>(sid.size()));
                xItems += sid;
                ++nCount;
            }
            // The count is known only after the filter, hence the separate item string. One group
            // S-1-5-32-544 gives 4 + 4 + 4 + 16 = 28 bytes; no matching group gives a zero count
            // and success.
            PutU32(x, nCount);
            x += xItems;
            break;
        }
        case TokenPrivileges:
            PutU32(x, static_cast<std::uint32_t>(h->xPrivileges.size()));
            for (const auto& [luid, attr] : h->xPrivileges) {
                PutU32(x, static_cast<std::uint32_t>(luid & 0xFFFFFFFFu));
                PutU32(x, static_cast<std::uint32_t>(luid >> 32));
                PutU32(x, attr);
            }
            break;
        case TokenSource:
            // The name has exactly eight characters and is stored without a terminator, which puts
            // the origin at offset 8; a name of another length would shift it.
            x = "Quorvane";
            PutU32(x, h->xOrigin.LowPart);
            PutU32(x, static_cast<std::uint32_t>(h->xOrigin.HighPart));
            break;
        case TokenOrigin:
            PutU32(x, h->xOrigin.LowPart);
            PutU32(x, static_cast<std::uint32_t>(h->xOrigin.HighPart));
            break;
        case TokenElevationType:
            PutU32(x, h->nElevationType);
            break;
        case TokenElevation:
            PutU32(x, h->nElevationType == 2 ? 1u : 0u);
            break;
        case TokenLinkedToken:  // Linux tokens are never split: no linked token
        default:
            return VLR_INVALID_PARAMETER;
    }
    if (x.empty()) return VLR_INVALID_BUFFER_SIZE;
    xBuffer = std::move(x);
    nSize = static_cast<std::uint32_t>(xBuffer.size());
    return VLR_SUCCESS;
}

void FreeTokenInformation(std::string& xBuffer, std::uint32_t& nSize) {
    xBuffer.clear();
    xBuffer.shrink_to_fit();
    nSize = 0;
}

VLResult GetTokenOrigin(bool bThreadToken, VLLUID& xOut, const VLTokenHandle& hToken) {
    xOut = VLLUID{};
    VLTokenHandle h;
    if (const VLResult r = Resolve(hToken, bThreadToken, h); r != VLR_SUCCESS) return r;
    xOut = h->xOrigin;
    return VLR_SUCCESS;
}

VLResult GetTokenUserSID(VLStringWCHAR& sOut) {
    sOut.clear();
    VLTokenHandle h;
    if (const VLResult r = Resolve(nullptr, true, h); r != VLR_SUCCESS) return r;
    if (h->sUserSID.empty()) return VLR_NULL_POINTER;
    sOut = h->sUserSID;
    return VLR_SUCCESS;
}

VLResult GetTokenPrimaryGroupSID(VLStringWCHAR& sOut) {
    sOut.clear();
    VLTokenHandle h;
    if (const VLResult r = Resolve(nullptr, true, h); r != VLR_SUCCESS) return r;
    if (h->sPrimaryGroupSID.empty()) return VLR_NULL_POINTER;
    sOut = h->sPrimaryGroupSID;
    return VLR_SUCCESS;
}

// A null handle means the process token even when the thread has its own. The name is not looked
// up from the SID: a token without one gives the mapping error.
VLResult GetTokenUserAccount(VLStringWCHAR& sOut, const VLTokenHandle& hToken) {
    sOut.clear();
    VLTokenHandle h;
    if (const VLResult r = Resolve(hToken, false, h); r != VLR_SUCCESS) return r;
    if (h->sUserAccount.empty()) return TranslateOSStatus(OSStatusWin32, win32::ERROR_NONE_MAPPED);
    sOut = h->sUserAccount;
    return VLR_SUCCESS;
}

VLResult GetTokenGroupSIDs(const VLTokenHandle& hToken, std::map<VLStringWCHAR, std::uint32_t>& xOut,
                           bool bThreadToken) {
    xOut.clear();
    VLTokenHandle h;
    if (const VLResult r = Resolve(hToken, bThreadToken, h); r != VLR_SUCCESS) return r;
    for (const auto& g : h->xGroups) {
        if (g.sSID.empty()) {
            xOut.clear();
            return VLR_NULL_POINTER;
        }
        xOut[g.sSID] = g.nAttributes;
    }
    return VLR_SUCCESS;
}

VLResult GetTokenGroupAccounts(std::uint32_t nOptions, const VLTokenHandle& hToken,
                               std::map<VLStringWCHAR, std::uint32_t>& xOut) {
    xOut.clear();
    VLTokenHandle h;
    if (const VLResult r = Resolve(hToken, false, h); r != VLR_SUCCESS) return r;
    for (const auto& g : h->xGroups) {
        VLStringWCHAR sAccount = g.sAccount;
        if (sAccount.empty()) GetWellKnownAccount(g.sSID, sAccount);
        // Bit 0x2 keeps a nameless group under its SID, and 0x4 adds a star, but only together
        // with 0x2. A nameless S-1-5-21-1-2-3-513 is dropped with options 0, kept as that text
        // with 0x2, and becomes *S-1-5-21-1-2-3-513 with 0x6.
        if (sAccount.empty() && (nOptions & 0x2) != 0) {
            if (g.sSID.empty()) {
                xOut.clear();
                return VLR_NULL_POINTER;
            }
            sAccount = (nOptions & 0x4) != 0 ? u"*" + g.sSID : g.sSID;
        }
        if (!sAccount.empty()) xOut[sAccount] = g.nAttributes;
    }
    return VLR_SUCCESS;
}

VLResult GetTokenPrivilegeAttributes(std::map<std::uint64_t, std::uint32_t>& xOut,
                                     const VLTokenHandle& hToken, bool bThreadToken) {
    xOut.clear();
    VLTokenHandle h;
    if (const VLResult r = Resolve(hToken, bThreadToken, h); r != VLR_SUCCESS) return r;
    xOut = h->xPrivileges;
    return VLR_SUCCESS;
}

VLResult GetTokenPrivilegeNames(const VLTokenHandle& hToken, std::map<VLStringWCHAR, std::uint32_t>& xOut) {
    xOut.clear();
    VLTokenHandle h;
    if (const VLResult r = Resolve(hToken, false, h); r != VLR_SUCCESS) return r;
    for (const auto& [luid, attr] : h->xPrivileges) {
        VLStringWCHAR sName;
        if (const VLResult r = GetPrivilegeNameFromLUID(luid, sName); r != VLR_SUCCESS) {
            xOut.clear();
            return r;
        }
        xOut[sName] = attr;
    }
    return VLR_SUCCESS;
}

VLResult GetTokenLogonSID(const VLTokenHandle& hToken, bool bThreadToken, VLStringWCHAR& sOut) {
    sOut.clear();
    std::map<VLStringWCHAR, std::uint32_t> xGroups;
    if (const VLResult r = GetTokenGroupSIDs(hToken, xGroups, bThreadToken); r != VLR_SUCCESS) return r;
    // The map is sorted by SID text, so with several logon groups the first in text order is
    // taken. A token with none gives success and an empty text.
    for (const auto& [sid, attr] : xGroups) {
        if ((attr & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) {
            sOut = sid;
            break;
        }
    }
    return VLR_SUCCESS;
}

VLResult GetTokenElevationType(const VLTokenHandle& hToken, std::uint32_t& nType) {
    nType = 0;
    VLTokenHandle h;
    if (const VLResult r = Resolve(hToken, false, h); r != VLR_SUCCESS) return r;
    // Values outside 1 to 3 are reported as 0, while the TokenElevationType query returns the
    // stored number unchanged.
    nType = h->nElevationType >= 1 && h->nElevationType <= 3 ? h->nElevationType : 0;
    return VLR_SUCCESS;
}

// hLinked has to be null on entry and stays null, so callers must test the handle and not just the
// result.
VLResult GetTokenLinkedToken(const VLTokenHandle& /*hToken*/, VLTokenHandle& hLinked) {
    if (hLinked) return VLR_INVALID_PARAMETER;
    return VLR_SUCCESS;  // never a linked token on Linux
}

VLResult GetTokenLogonType(const VLTokenHandle& hToken, std::uint32_t& nType) {
    nType = 0;
    std::map<VLStringWCHAR, std::uint32_t> xGroups;
    if (const VLResult r = GetTokenGroupSIDs(hToken, xGroups, false); r != VLR_SUCCESS) return r;
    // The order is the priority: a token with both S-1-5-2 and S-1-5-4 counts as network. Group
    // attributes are not looked at, and without a match the type stays 0.
    const std::pair<const char16_t*, std::uint32_t> xOrder[] = {{u"S-1-5-2", ds_logon_type_network},
                                                                {u"S-1-5-3", ds_logon_type_batch},
                                                                {u"S-1-5-4", ds_logon_type_interactive},
                                                                {u"S-1-5-6", ds_logon_type_service},
                                                                {u"S-1-5-7", ds_logon_type_anonymous}};
    for (const auto& [sid, type] : xOrder) {
        if (xGroups.count(sid) != 0) {
            nType = type;
            break;
        }
    }
    return VLR_SUCCESS;
}

VLResult DoesTokenHaveAccount(const VLTokenHandle& hToken, const VLStringWCHAR& sAccount, bool& bHas) {
    bHas = false;
    if (sAccount.empty()) return VLR_INVALID_PARAMETER;
    std::map<VLStringWCHAR, std::uint32_t> xAccounts;
    // Options 0 leave nameless groups out, so they cannot be matched by their SID text, and the
    // user account is not considered either.
    if (const VLResult r = GetTokenGroupAccounts(0, hToken, xAccounts); r != VLR_SUCCESS) return r;
    for (const auto& [name, attr] : xAccounts) {
        if (CompareWStringNoCase(name, sAccount) == 0) {
            // A group that is present but not enabled counts as absent.
            bHas = (attr & SE_GROUP_ENABLED) != 0;
            break;
        }
    }
    return VLR_SUCCESS;
}

}  // namespace vl::os_windows
