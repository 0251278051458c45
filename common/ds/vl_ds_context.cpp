/*
 * Binds requests to an identity and keeps what belongs to it: account name, logon SID, origin,
 * token, bound directory objects and attribute schema facts. A VLDSContext is a handle with its
 * own lock; copies share one reference-counted VLSecurityContext, and calls pass through Forward,
 * which takes the handle's lock before the context's. A context starts empty, gets an identity
 * from the process, the thread or a logon, and refuses a second one until Reset. Impersonate then
 * puts a logon's token on the calling thread, and CheckGuard tells whether that thread still runs
 * under the context's identity. The process token itself comes from a provider installed once,
 * built from the host's domain join.
 */
#include "common/ds/vl_ds_context.h"

#include <ctime>
#include <mutex>

#include "common/core/vl_format.h"
#include "common/ds/vl_ds_logon.h"
#include "common/ds/vl_ds_resolver.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "common/platform/vl_domain_join.h"

namespace vl::ds {
namespace os = vl::os_windows;
namespace {

// The replaceable hooks of this module. The mutex guards the function objects themselves; callers
// copy one out and run it after unlocking.
struct ClockStore {
    std::mutex m;
    VLDSClock fnClock;
    VLPasswordDeriver fnDeriver;
};
ClockStore& Clocks() {
    // Allocated once and not freed, so that threads still running while static objects are
    // destroyed can go on reading the clock.
    static ClockStore* p = new ClockStore();
    return *p;
}

// The format must take the OS error as %u and then the result as %d, in this order.
void LogTokenFailure(const char16_t* pszFormat, std::uint32_t dwError, VLResult r) {
    VLStringWCHAR sLine;
    FormatWString(sLine, pszFormat, dwError, r);
    DSToolsLog(DSTOOLS_LEVEL_ERROR, sLine);
}

}  // namespace

// An empty function brings back the system time.
void SetDSClock(VLDSClock fn) {
    std::lock_guard<std::mutex> lock(Clocks().m);
    Clocks().fnClock = std::move(fn);
}

// Tells failures that may go away by themselves from lasting ones. A code not listed here, success
// included, gives false, so a new transient code has to be added to the list.
bool IsPassingDirectoryFailure(VLResult r) {
    switch (r) {
        case VLR_BUSY_NOW:
        case VLR_OS_FAILURE:  // busy and time-outs arrive as this
        case VLR_OUT_OF_MEMORY:
        case VLR_DS_SERVER_UNAVAILABLE:
        case VLR_NETWORK_ERROR:
        case VLR_DS_UNAVAILABLE:
        case VLR_SYNC_FAILURE:
        case VLR_NO_SECURITY_CONTEXT:
        case VLR_AUTH_FAILED:
        case VLR_AUTH_SERVER_UNREACHABLE:
        case VLR_LDAP_LOCAL_ERROR:
        case VLR_NAME_NOT_RESOLVED:
        case VLR_BUSY:
        case VLR_NOT_ACTIVE_SECURITY_CONTEXT:
        case VLR_NETWORK_UNEXPECTED:
        case VLR_RPC_SERVER_UNAVAILABLE:
            return true;
        default:
            return false;
    }
}

std::int64_t DSNow() {
    VLDSClock fn;
    {
        std::lock_guard<std::mutex> lock(Clocks().m);
        fn = Clocks().fnClock;
    }
    // Called after the lock is released: the mutex is not recursive, so a clock that itself came
    // back to these hooks would otherwise deadlock.
    return fn ? fn() : static_cast<std::int64_t>(std::time(nullptr));
}

// Until a deriver is set, a Logon that asks for derivation ends with VLR_NOT_IMPLEMENTED.
void SetPasswordDeriver(VLPasswordDeriver fn) {
    std::lock_guard<std::mutex> lock(Clocks().m);
    Clocks().fnDeriver = std::move(fn);
}

// --- Process identity --------------------------------------------------------

void InstallDirectoryProcessIdentity() {
    // The first caller does the work; concurrent callers wait for it and later ones pass straight
    // through, so the entry points below can call this freely.
    static std::once_flag once;
    std::call_once(once, [] {
        // Account names of the OS security layer resolve through the directory.
        InstallDirectoryResolver();
        // Owned by the provider's lambda through the shared pointer, so it lives as long as the
        // provider does.
        struct State {
            std::mutex m;
            os::VLTokenHandle hToken;     // the complete token, once read
            os::VLTokenHandle hFallback;  // account and credential only
            std::int64_t nRetryAt = 0;
        };
        auto pState = std::make_shared<State>();
        // Gives one of three answers: the complete token once it has been read, null on a host
        // without a domain join, or the fallback while the logon fails. The mutex stays held
        // during the logon, so that callers arriving together cause one logon and share its
        // result.
        os::SetProcessTokenProvider([pState]() -> os::VLTokenHandle {
            std::lock_guard<std::mutex> lock(pState->m);
            // A complete token is kept from then on; the logon is not repeated to refresh its
            // groups.
            if (pState->hToken) return pState->hToken;
            vl::platform::VLDomainJoin xJoin;
            if (vl::platform::GetDomainJoin(xJoin) != VLR_SUCCESS) return nullptr;  // the built-in identity
            // The system time, not DSNow: a clock set through SetDSClock does not move the retry.
            const std::int64_t nNow = static_cast<std::int64_t>(std::time(nullptr));
            // With a fallback built at second 1000, nRetryAt is 1060: a call at 1059 gets the
            // fallback at once, a call at 1060 tries the logon again.
            if (!pState->hFallback || nNow >= pState->nRetryAt) {
                vl::adsi::Credential xCredential(xJoin.sComputerAccount + "@" + xJoin.sDomainDNS,
                                                 xJoin.sComputerPassword);
                os::VLTokenHandle hRead;
                VLLogonAccount xAccount;
                if (LogonToDirectory(xCredential, os::ds_logon_type_service, os::SecurityImpersonation, hRead,
                                     xAccount) == VLR_SUCCESS) {
                    // The process identity: one fixed origin, no logon SID (as the
                    // system's own logon session).
                    auto p = std::make_shared<os::VLAccessToken>(*hRead);
                    p->xOrigin = os::VLLUID{0x3e7, 0};
                    // The whole mask is compared, so a group that shares just some of its bits
                    // stays. The removal works on the copy, not on the token the logon returned.
                    std::erase_if(p->xGroups, [](const os::VLTokenGroup& g) {
                        return (g.nAttributes & os::SE_GROUP_LOGON_ID) == os::SE_GROUP_LOGON_ID;
                    });
                    pState->hToken = p;
                    return p;
                }
                // The directory cannot be reached now: the account without its
                // groups; read again a minute later.
                auto p = std::make_shared<os::VLAccessToken>();
                p->sUserAccount = UTF8ToWString(xJoin.sDomainNetBIOS + "\\" + xJoin.sComputerAccount);
                p->sUserDN = UTF8ToWString(xJoin.sComputerDN);
                // S-1-5-6 is the well-known SERVICE group, in line with the service logon tried
                // above.
                p->xGroups.push_back(
                    {u"S-1-5-6", os::SE_GROUP_ENABLED | os::SE_GROUP_ENABLED_BY_DEFAULT, u""});
                // The same origin as the complete token, so a context bound while the fallback was
                // in use still compares as active once the complete token replaces it.
                p->xOrigin = os::VLLUID{0x3e7, 0};
                // The credential goes along although the logon failed: GetCurrentCredential takes
                // it from here for later binds.
                p->sBindName = xCredential.sBindName;
                p->sPassword = xCredential.sPassword;
                os::FillPrivileges(*p);
                pState->hFallback = p;
                pState->nRetryAt = nNow + 60;
            }
            return pState->hFallback;
        });
    });
}

// Prefers the calling thread's token and falls back to the process token. The output is cleared
// first, so a false return leaves an empty credential; a token without a bind name counts as
// having none.
bool GetCurrentCredential(vl::adsi::Credential& xOut) {
    xOut = vl::adsi::Credential();
    os::VLTokenHandle h;
    std::uint32_t dwError = 0;
    if (!os::OpenThreadToken(h, dwError)) {
        InstallDirectoryProcessIdentity();
        os::OpenProcessToken(h, dwError);
    }
    if (!h || h->sBindName.empty()) return false;
    xOut.sBindName = h->sBindName;
    xOut.sPassword = h->sPassword;
    return true;
}

VLResult GetCurrentUserSID(VLStringWCHAR& sOut) {
    InstallDirectoryProcessIdentity();
    return os::GetTokenUserSID(sOut);
}

// --- VLSecurityContext -------------------------------------------------------

VLSecurityContext::VLSecurityContext() {
    // Before a context can open the process token, the provider has to be in place; otherwise it
    // could bind to the built-in identity on a joined host.
    InstallDirectoryProcessIdentity();
    m_bValid = m_xLock.Init();
}

// Reset returns early on a context without identity and empties the object cache just for a token
// from Logon. A context bound to the thread's own token uses that cache too, so it is released
// here in every case.
VLSecurityContext::~VLSecurityContext() {
    Reset();
    m_xSchema.clear();
    m_xCache.ReleaseAll();
}

bool VLSecurityContext::AddRef() {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return false;
    ++m_nRefCount;
    return true;
}

// Drops one reference and deletes the object with the last. False means the lock could not be
// entered and the reference still counts.
bool VLSecurityContext::Release() {
    if (!m_bValid) {
        // AddRef refuses an invalid context, so no second holder can exist and no count is needed.
        delete this;
        return true;
    }
    if (!m_xLock.Enter()) return false;
    if (--m_nRefCount <= 0) {
        // The lock is a member, so it must be left before the object is deleted; a scoped lock
        // would touch it afterwards.
        m_xLock.Leave();
        delete this;
        return true;
    }
    m_xLock.Leave();
    return true;
}

bool VLSecurityContext::HasIdentity() {
    vl::CCritSecLock lock(m_xLock);
    return m_bValid && lock.Entered() && m_bHasIdentity;
}

ds_security_context_type VLSecurityContext::GetKind() {
    vl::CCritSecLock lock(m_xLock);
    return lock.Entered() ? m_nKind : ds_security_context_type_none;
}

ds_logon_type VLSecurityContext::GetLogonType() {
    vl::CCritSecLock lock(m_xLock);
    return lock.Entered() ? m_nLogonType : ds_logon_type_none;
}

// Copies the token's facts into the context, with m_xLock held by the caller. The token itself is
// not kept: m_hToken stays empty, so such a context can be compared with the running identity but
// not impersonated.
VLResult VLSecurityContext::BindFromToken(const os::VLTokenHandle& hToken, ds_security_context_type nKind) {
    std::uint32_t nLogonType = 0;
    VLResult r = os::GetTokenLogonType(hToken, nLogonType);
    if (r == VLR_SUCCESS) {
        m_bHasIdentity = true;
        m_nKind = nKind;
        m_nLogonType = static_cast<ds_logon_type>(nLogonType);
        r = os::GetTokenUserAccount(m_sAccountName, hToken);
    }
    if (r == VLR_SUCCESS) r = os::GetTokenLogonSID(hToken, false, m_sLogonSID);
    if (r == VLR_SUCCESS) r = os::GetTokenOrigin(false, m_xOrigin, hToken);
    if (r != VLR_SUCCESS) {
        m_bHasIdentity = true;  // Reset clears what was set
        // Reset enters m_xLock again while the caller holds it, so the lock must let its owner
        // re-enter.
        Reset();
    }
    return r;
}

// Binds to the process identity and insists that the thread has no token of its own; a thread that
// impersonates gets VLR_SECURITY_CONTEXT_BOUND.
VLResult VLSecurityContext::UseDefaultSecurityCtx() {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return VLR_SYNC_FAILURE;
    if (m_bHasIdentity) return VLR_SECURITY_CONTEXT_BOUND;
    os::VLTokenHandle hToken;
    std::uint32_t dwError = 0;
    if (os::OpenThreadToken(hToken, dwError)) return VLR_SECURITY_CONTEXT_BOUND;
    // Having no thread token is the expected case here. Another error means the thread's state is
    // unknown, so the process identity is not assumed.
    if (dwError != os::ERROR_NO_TOKEN) {
        const VLResult r = TranslateOSStatus(OSStatusWin32, dwError);
        LogTokenFailure(
            u"VLSecurityContext::UseDefaultSecurityCtx() - Called OpenThreadToken(...), dwError = %u, Result "
            u"= %d.",
            dwError, r);
        return r;
    }
    if (!os::OpenProcessToken(hToken, dwError)) {
        const VLResult r = TranslateOSStatus(OSStatusWin32, dwError);
        LogTokenFailure(
            u"VLSecurityContext::UseDefaultSecurityCtx() - Called OpenProcessToken(...), dwError = %u, "
            u"Result = %d.",
            dwError, r);
        return r;
    }
    return BindFromToken(hToken, ds_security_context_type_process);
}

// Takes whatever identity the thread runs under now: its own token if it has one, else the process
// token. The kind records which, and CacheForKind later picks the object cache by it.
VLResult VLSecurityContext::UseExistingSecurityContext() {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return VLR_SYNC_FAILURE;
    if (m_bHasIdentity) return VLR_SECURITY_CONTEXT_BOUND;
    os::VLTokenHandle hToken;
    std::uint32_t dwError = 0;
    if (os::OpenThreadToken(hToken, dwError)) return BindFromToken(hToken, ds_security_context_type_token);
    if (dwError != os::ERROR_NO_TOKEN) {
        const VLResult r = TranslateOSStatus(OSStatusWin32, dwError);
        LogTokenFailure(
            u"VLSecurityContext::UseExistingSecurityContext() - Called OpenThreadToken(...), dwError = %u, "
            u"Result = %d.",
            dwError, r);
        return r;
    }
    if (!os::OpenProcessToken(hToken, dwError)) {
        const VLResult r = TranslateOSStatus(OSStatusWin32, dwError);
        LogTokenFailure(
            u"VLSecurityContext::UseExistingSecurityContext() - Called OpenProcessToken(...), dwError = %u, "
            u"Result = %d.",
            dwError, r);
        return r;
    }
    return BindFromToken(hToken, ds_security_context_type_process_no_thread_token);
}

// Splits the account, derives the password if asked, logs on, and then checks and records who was
// logged on. Up to the logon a failure leaves the context untouched; after it, a failure goes
// through Reset, so the context ends up either fully bound or empty.
VLResult VLSecurityContext::Logon(const VLStringWCHAR& sAccount, const VLStringWCHAR& sPassword,
                                  ds_logon_type nLogonType, bool bDerive, std::uint32_t nDeriveForm,
                                  bool /*bFullToken*/) {
    if (sAccount.empty() || nLogonType < ds_logon_type_interactive || nLogonType > ds_logon_type_batch) {
        return VLR_INVALID_PARAMETER;
    }
    // Impersonate chooses between the same two levels by the stored logon type; the two places
    // must agree.
    const std::int32_t nLevel =
        nLogonType == ds_logon_type_network ? os::SecurityImpersonation : os::SecurityDelegation;
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return VLR_SYNC_FAILURE;
    if (m_bHasIdentity) return VLR_SECURITY_CONTEXT_BOUND;

    // Split the account: a user principal name binds as it is (the domain to
    // compare is its suffix); a DN binds as it is; DOMAIN\name binds as that,
    // "." or no domain meaning the host's own domain.
    VLStringWCHAR sUser, sDomain, sBindName;
    bool bUPN = false;
    if (sAccount.find(u'@') != VLStringWCHAR::npos) {
        bUPN = true;
        sUser = sAccount;
        sDomain = sAccount.substr(sAccount.rfind(u'@') + 1);
        sBindName = sAccount;
    } else if (LowerCasedWString(sAccount).find(u"dc=") != VLStringWCHAR::npos) {
        // sDomain stays empty for a DN, which also skips the domain check after the logon.
        sUser = sAccount;
        sBindName = sAccount;
    } else {
        const std::size_t nSlash = sAccount.find(u'\\');
        if (nSlash == VLStringWCHAR::npos) {
            sUser = sAccount;
        } else {
            sDomain = sAccount.substr(0, nSlash);
            sUser = sAccount.substr(nSlash + 1);
        }
        if (sDomain.empty()) sDomain.push_back(u'.');
        if (sUser.empty()) return VLR_ILLOGICAL;
        // Only the bind name gets the real domain. sDomain keeps the ".", by which the later check
        // knows that no domain was asked for.
        VLStringWCHAR sBindDomain = sDomain;
        if (sDomain == u".") {
            vl::platform::VLDomainJoin xJoin;
            if (const VLResult r = vl::platform::GetDomainJoin(xJoin); r != VLR_SUCCESS) return r;
            sBindDomain = UTF8ToWString(xJoin.sDomainNetBIOS);
        }
        sBindName = sBindDomain + u"\\" + sUser;
    }

    // A working copy that can be wiped; the caller's string is left as it is.
    VLStringWCHAR sUsePassword = sPassword;
    if (bDerive) {
        VLPasswordDeriver fn;
        {
            std::lock_guard<std::mutex> g(Clocks().m);
            fn = Clocks().fnDeriver;
        }
        if (!fn) return VLR_NOT_IMPLEMENTED;
        VLStringWCHAR sDerived;
        // Without a password the deriver gets the domain text: CORP for CORP\ann, "." for ann. A
        // user principal name or a DN hands it an empty text instead.
        const VLResult r =
            fn(sPassword.empty() ? (bUPN ? VLStringWCHAR() : sDomain) : sPassword, nDeriveForm, sDerived);
        if (r != VLR_SUCCESS) {
            // Wiped on failure too, since the deriver may have written part of a result.
            SecureClearWString(sDerived);
            return r;
        }
        // Wiped before the assignment, which may move to a new buffer and leave the old text in
        // freed memory.
        SecureClearWString(sUsePassword);
        sUsePassword = sDerived;
        SecureClearWString(sDerived);
    }
    vl::adsi::Credential xCredential(WStringToUTF8(sBindName), WStringToUTF8(sUsePassword));
    // The credential holds its own converted copy by now.
    SecureClearWString(sUsePassword);
    os::VLTokenHandle hToken;
    VLLogonAccount xAccount;
    VLResult r =
        LogonToDirectory(xCredential, static_cast<std::uint32_t>(nLogonType), nLevel, hToken, xAccount);
    if (r != VLR_SUCCESS) return r;

    // From here on the context holds state, so m_bHasIdentity must be set before anything can
    // fail: Reset does nothing without it.
    m_hToken = os::DuplicateToken(hToken, nLevel);
    m_bHasIdentity = true;
    m_nKind = ds_security_context_type_token;
    m_nLogonType = nLogonType;
    r = os::GetTokenUserAccount(m_sAccountName, m_hToken);
    if (r == VLR_SUCCESS && nLogonType == ds_logon_type_network && !sDomain.empty() && sDomain != u".") {
        // The account must lie in the domain that was asked for. A user
        // principal name names its domain by its DNS suffix.
        const std::size_t nSlash = m_sAccountName.find(u'\\');
        // An account name without a backslash gives an empty domain, which cannot match the
        // non-empty sDomain.
        const VLStringWCHAR sAccountDomain =
            nSlash == VLStringWCHAR::npos ? VLStringWCHAR() : m_sAccountName.substr(0, nSlash);
        const bool bSame = bUPN ? CompareWStringNoCase(sDomain, xAccount.sDomainDNS) == 0
                                : CompareWStringNoCase(sDomain, sAccountDomain) == 0;
        if (!bSame) r = VLR_ACCOUNT_NOT_FOUND;
    }
    if (r == VLR_SUCCESS) r = os::GetTokenLogonSID(m_hToken, false, m_sLogonSID);
    if (r == VLR_SUCCESS) r = os::GetTokenOrigin(false, m_xOrigin, m_hToken);
    // Besides clearing the fields, this drops the pooled connections the logon's bind name may
    // have left.
    if (r != VLR_SUCCESS) Reset();
    return r;
}

VLResult VLSecurityContext::Impersonate() {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered() || !m_bHasIdentity) return VLR_NO_SECURITY_CONTEXT;
    // A token is held after Logon alone; contexts bound to a process or thread token end here.
    if (!m_hToken) return VLR_ILLOGICAL;
    os::SetThreadToken(nullptr);
    // The thread gets its own duplicate, so a later Reset of this context does not take the token
    // off the thread; RevertToSelf does.
    os::SetThreadToken(os::DuplicateToken(m_hToken, m_nLogonType == ds_logon_type_network
                                                        ? os::SecurityImpersonation
                                                        : os::SecurityDelegation));
    return VLR_SUCCESS;
}

// Compares the identity in force now with the one recorded at binding. A mismatch is a success
// with bActive false; an error code means the question could not be answered.
VLResult VLSecurityContext::IsActiveSecurityContext(bool& bActive) {
    bActive = false;
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return VLR_SYNC_FAILURE;
    if (!m_bHasIdentity) return VLR_NO_SECURITY_CONTEXT;
    os::VLLUID xOrigin;
    if (const VLResult r = os::GetTokenOrigin(true, xOrigin); r != VLR_SUCCESS) return r;
    if (xOrigin == m_xOrigin) {
        // An origin of 0/0 identifies no logon session, so two unrelated tokens could both carry
        // it. The logon SIDs decide then.
        if (xOrigin.LowPart != 0 || xOrigin.HighPart != 0) {
            bActive = true;
        } else {
            VLStringWCHAR sLogonSID;
            if (const VLResult r = os::GetTokenLogonSID(nullptr, true, sLogonSID); r != VLR_SUCCESS) return r;
            bActive = CompareWString(sLogonSID, m_sLogonSID) == 0;
        }
    }
    return VLR_SUCCESS;
}

VLStringWCHAR VLSecurityContext::GetAccountName() {
    vl::CCritSecLock lock(m_xLock);
    return lock.Entered() ? m_sAccountName : VLStringWCHAR();
}

// Null also for a context that has an identity but was not bound by Logon.
os::VLTokenHandle VLSecurityContext::GetToken() {
    vl::CCritSecLock lock(m_xLock);
    return lock.Entered() ? m_hToken : nullptr;
}

// Returns the context to its empty state, ready for another identity. On an empty context it
// changes nothing and reports VLR_NO_SECURITY_CONTEXT.
VLResult VLSecurityContext::Reset() {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered() || !m_bHasIdentity) return VLR_NO_SECURITY_CONTEXT;
    m_bHasIdentity = false;
    m_sAccountName.clear();
    m_nKind = ds_security_context_type_none;
    m_sLogonSID.clear();
    m_xOrigin = os::VLLUID{};
    m_nLogonType = ds_logon_type_none;
    if (m_hToken) {
        // These objects were bound for the identity that is being dropped, so the next one must
        // not find them.
        m_xCache.ReleaseAll();
        // The identity's idle connections hold its password: let them go too.
        vl::adsi::ConnectionPool::Instance().Forget(m_hToken->sBindName);
        // Comes last because the pool call above reads the bind name from this token.
        m_hToken.reset();
    }
    return VLR_SUCCESS;
}

// Call with m_xLock held, since it reads m_nKind. Token contexts have a cache of their own; the
// two process kinds share one across the process.
vl::ds_ad::VLADsObjectCache& VLSecurityContext::CacheForKind() {
    return m_nKind == ds_security_context_type_token ? m_xCache : vl::ds_ad::VLADsObjectCache::ProcessWide();
}

VLResult VLSecurityContext::AddADsObjectToCache(std::int32_t nBindKind, const vl::ds_ad::VLADsPath& xPath,
                                                const VLStringWCHAR& sIdentityKey, const VLStringWCHAR& sUser,
                                                const VLStringWCHAR& sPassword, std::uint32_t nFlags) {
    vl::ds_ad::VLADsObjectCache* pCache = nullptr;
    {
        vl::CCritSecLock lock(m_xLock);
        if (!m_bValid || !lock.Entered()) return VLR_SYNC_FAILURE;
        if (!m_bHasIdentity) return VLR_NO_SECURITY_CONTEXT;
        pCache = &CacheForKind();
    }
    // The cache's own lock keeps its bind and its check of a kept object one
    // at a time (the kept object is shared); the context's lock, which every
    // worker of the identity takes for its checks, is not held while that
    // request is on the wire.
    return pCache->Add(nBindKind, xPath, sIdentityKey, sUser, sPassword, nFlags);
}

VLResult VLSecurityContext::ReleaseADsObjectCache() {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return VLR_SYNC_FAILURE;
    if (!m_bHasIdentity) return VLR_NO_SECURITY_CONTEXT;
    // For the process kinds this empties the process-wide cache, and so affects every other
    // context of those kinds.
    return CacheForKind().ReleaseAll();
}

// A missing and an outdated entry look the same to the caller: VLR_DS_ATTRIBUTE_NOT_FOUND with the
// outputs cleared, the cue to read the schema anew.
VLResult VLSecurityContext::GetCachedAttributeSchema(const VLStringWCHAR& sAttribute,
                                                     std::int32_t& nValueType, bool& bSingleValued,
                                                     std::int32_t& nVariantType) {
    nValueType = 0;
    bSingleValued = false;
    nVariantType = 0;
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return VLR_SYNC_FAILURE;
    if (!m_bHasIdentity) return VLR_NO_SECURITY_CONTEXT;
    const auto it = m_xSchema.find(sAttribute);
    if (it == m_xSchema.end()) return VLR_DS_ATTRIBUTE_NOT_FOUND;
    // An entry is outdated as soon as its age equals the limit, and is erased on that lookup;
    // there is no other sweep.
    if (DSNow() - it->second.nStamp >= DS_SCHEMA_CACHE_SECONDS) {
        m_xSchema.erase(it);
        return VLR_DS_ATTRIBUTE_NOT_FOUND;
    }
    nValueType = it->second.nValueType;
    bSingleValued = it->second.bSingleValued;
    nVariantType = it->second.nVariantType;
    return VLR_SUCCESS;
}

VLResult VLSecurityContext::SetCachedAttributeSchema(const VLStringWCHAR& sAttribute, std::int32_t nValueType,
                                                     bool bSingleValued, std::int32_t nVariantType) {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return VLR_SYNC_FAILURE;
    if (!m_bHasIdentity) return VLR_NO_SECURITY_CONTEXT;
    // Replaces an earlier entry and starts its age again.
    m_xSchema[sAttribute] = SchemaFacts{nValueType, bSingleValued, nVariantType, DSNow()};
    return VLR_SUCCESS;
}

VLResult VLSecurityContext::RemoveCachedAttributeSchema(const VLStringWCHAR& sAttribute) {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return VLR_SYNC_FAILURE;
    if (!m_bHasIdentity) return VLR_NO_SECURITY_CONTEXT;
    // Removing an attribute that is not cached is a success too.
    m_xSchema.erase(sAttribute);
    return VLR_SUCCESS;
}

// --- VLDSContext -------------------------------------------------------------

VLDSContext::VLDSContext(std::int32_t nType) : m_nType(nType) {
    // The lock comes first: CreateSecurityContext gives up if it is not initialised.
    m_bLockInitialised = m_xLock.Init();
    CreateSecurityContext();
}

VLDSContext::VLDSContext(const VLDSContext& xOther) : m_nType(xOther.m_nType) {
    m_bLockInitialised = m_xLock.Init();
    // Creates a context that the assignment then swaps for the shared one. It is needed because
    // the assignment returns early unless m_bValid is set, which happens here.
    CreateSecurityContext();
    *this = xOther;
}

// Shares the other handle's security context instead of copying it: a logon made through one
// handle is seen through both. If the source has no usable context, this handle is left without
// one and its calls report VLR_NO_SECURITY_CONTEXT.
VLDSContext& VLDSContext::operator=(const VLDSContext& xOther) {
    // Without this, the handle would release the very context it is about to take over.
    if (this == &xOther) return *this;
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return *this;
    if (m_pSecurityContext != nullptr) m_pSecurityContext->Release();
    m_pSecurityContext = nullptr;
    auto& xOtherLock = const_cast<vl::CCritSec&>(xOther.m_xLock);
    vl::CCritSecLock otherLock(xOtherLock);
    // AddRef stands last, so a reference is taken only when the pointer is then stored.
    if (otherLock.Entered() && xOther.m_pSecurityContext != nullptr && xOther.m_pSecurityContext->IsValid() &&
        xOther.m_pSecurityContext->AddRef()) {
        m_pSecurityContext = xOther.m_pSecurityContext;
        m_nType = xOther.m_nType;
    }
    return *this;
}

VLDSContext::~VLDSContext() {
    if (m_pSecurityContext != nullptr) m_pSecurityContext->Release();
    m_pSecurityContext = nullptr;
    m_xLock.Delete();
}

// Replaces the handle's context with a fresh, empty one. A type other than generic or Active
// Directory gets none and leaves the handle invalid.
bool VLDSContext::CreateSecurityContext() {
    if (!m_bLockInitialised) return false;
    if (m_pSecurityContext != nullptr) m_pSecurityContext->Release();
    m_pSecurityContext = nullptr;
    if (m_nType == ds_type_generic || m_nType == ds_type_active_directory) {
        m_pSecurityContext = new VLSecurityContext();
        if (!m_pSecurityContext->IsValid()) {
            m_pSecurityContext->Release();
            m_pSecurityContext = nullptr;
        }
    }
    m_bValid = m_pSecurityContext != nullptr;
    return m_bValid;
}

// Runs fn on the security context with this handle's lock held, so the context cannot be swapped
// or released meanwhile. bNeedIdentity is false for the calls that give the context its identity
// and true for those that use one.
template <class F>
VLResult VLDSContext::Forward(bool bNeedIdentity, F&& fn) {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return VLR_SYNC_FAILURE;
    if (m_pSecurityContext == nullptr || (bNeedIdentity && !m_pSecurityContext->HasIdentity())) {
        return VLR_NO_SECURITY_CONTEXT;
    }
    return fn(*m_pSecurityContext);
}

bool VLDSContext::HasSecurityContext() {
    vl::CCritSecLock lock(m_xLock);
    return m_bValid && lock.Entered() && m_pSecurityContext != nullptr && m_pSecurityContext->HasIdentity();
}

// False covers both another active identity and a failure to find out; use CheckGuard where a
// result code is needed.
bool VLDSContext::IsActiveSecurityContext() {
    bool bActive = false;
    const VLResult r =
        Forward(true, [&](VLSecurityContext& x) { return x.IsActiveSecurityContext(bActive); });
    return VLSucceeded(r) && bActive;
}

VLResult VLDSContext::UseDefaultSecurityCtx() {
    return Forward(false, [](VLSecurityContext& x) { return x.UseDefaultSecurityCtx(); });
}

VLResult VLDSContext::UseExistingSecurityContext() {
    // An unusable context reports its failure (173/180) here too: a success
    // would send the caller on with a context that binds nothing.
    return Forward(false, [](VLSecurityContext& x) { return x.UseExistingSecurityContext(); });
}

VLResult VLDSContext::Logon(const VLStringWCHAR& sAccount, const VLStringWCHAR& sPassword,
                            ds_logon_type nLogonType, bool bDerive, std::uint32_t nDeriveForm,
                            bool bFullToken) {
    return Forward(false, [&](VLSecurityContext& x) {
        return x.Logon(sAccount, sPassword, nLogonType, bDerive, nDeriveForm, bFullToken);
    });
}

VLResult VLDSContext::Impersonate() {
    return Forward(true, [](VLSecurityContext& x) { return x.Impersonate(); });
}

VLResult VLDSContext::RevertToSelf() {
    return Forward(true, [](VLSecurityContext&) {
        // Clears the calling thread's token whichever context put it there; the thread then runs
        // under the process identity again.
        os::SetThreadToken(nullptr);
        return VLR_SUCCESS;
    });
}

VLStringWCHAR VLDSContext::GetUserName() {
    VLStringWCHAR s;
    Forward(true, [&](VLSecurityContext& x) {
        s = x.GetAccountName();
        return VLR_SUCCESS;
    });
    return s;
}

os::VLTokenHandle VLDSContext::GetToken() {
    os::VLTokenHandle h;
    Forward(true, [&](VLSecurityContext& x) {
        h = x.GetToken();
        return VLR_SUCCESS;
    });
    return h;
}

VLResult VLDSContext::AddADsObjectToCache(std::int32_t nBindKind, const vl::ds_ad::VLADsPath& xPath,
                                          const VLStringWCHAR& sIdentityKey, const VLStringWCHAR& sUser,
                                          const VLStringWCHAR& sPassword, std::uint32_t nFlags) {
    // This handle's lock stays held while the cache binds. Other handles to the same security
    // context have locks of their own and are not held up by it.
    return Forward(true, [&](VLSecurityContext& x) {
        return x.AddADsObjectToCache(nBindKind, xPath, sIdentityKey, sUser, sPassword, nFlags);
    });
}

VLResult VLDSContext::ReleaseADsObjectCache() {
    return Forward(true, [](VLSecurityContext& x) { return x.ReleaseADsObjectCache(); });
}

VLResult VLDSContext::GetCachedAttributeSchema(const VLStringWCHAR& sAttribute, std::int32_t& nValueType,
                                               bool& bSingleValued, std::int32_t& nVariantType) {
    // Cleared here as well, because Forward can fail before the inner call gets to do it.
    nValueType = 0;
    bSingleValued = false;
    nVariantType = 0;
    return Forward(true, [&](VLSecurityContext& x) {
        return x.GetCachedAttributeSchema(sAttribute, nValueType, bSingleValued, nVariantType);
    });
}

VLResult VLDSContext::SetCachedAttributeSchema(const VLStringWCHAR& sAttribute, std::int32_t nValueType,
                                               bool bSingleValued, std::int32_t nVariantType) {
    return Forward(true, [&](VLSecurityContext& x) {
        return x.SetCachedAttributeSchema(sAttribute, nValueType, bSingleValued, nVariantType);
    });
}

// To be asked before work that must run under this context's identity. Whatever goes wrong, the
// caller sees the single code VLR_NOT_ACTIVE_SECURITY_CONTEXT, which IsPassingDirectoryFailure
// counts as passing.
VLResult VLDSContext::CheckGuard() {
    {
        vl::CCritSecLock lock(m_xLock);
        if (!m_bValid || !lock.Entered() || m_pSecurityContext == nullptr ||
            !m_pSecurityContext->HasIdentity()) {
            return VLR_NOT_ACTIVE_SECURITY_CONTEXT;
        }
        bool bActive = false;
        const VLResult r = m_pSecurityContext->IsActiveSecurityContext(bActive);
        if (!VLSucceeded(r) || !bActive) return VLR_NOT_ACTIVE_SECURITY_CONTEXT;
    }
    return VLR_SUCCESS;
}

}  // namespace vl::ds
