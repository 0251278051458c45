// Directory contexts and security contexts: the identity under which a
// directory operation binds, and the guard that refuses an operation on a
// thread that does not run as that identity.
//
// On Linux an identity is a token (common/fs/vl_os_token.h): a logon is an
// LDAP simple bind over TLS that checks the password against a DC, after
// which the token holds the account, its SID and tokenGroups and the
// credential for later binds (memory only). Impersonation puts the token on
// the calling thread; the process identity is the host's computer account
// from the domain join file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/ds/vl_ds_adscache.h"
#include "common/ds/vl_ds_dn.h"
#include "common/fs/vl_os_token.h"

namespace vl::ds {

enum ds_security_context_type : std::int32_t {
    ds_security_context_type_none = 0,
    ds_security_context_type_process = 1,
    ds_security_context_type_process_no_thread_token = 2,
    ds_security_context_type_token = 3,
};

enum ds_logon_type : std::int32_t {
    ds_logon_type_none = 0,
    ds_logon_type_interactive = 1,
    ds_logon_type_service = 2,
    ds_logon_type_network = 3,
    ds_logon_type_batch = 4,
    ds_logon_type_anonymous = 5,
};

// Result codes of this part.
inline constexpr VLResult VLR_DS_CONTEXT_TYPE_MISMATCH = 170;
inline constexpr VLResult VLR_NO_SECURITY_CONTEXT = 180;
inline constexpr VLResult VLR_SECURITY_CONTEXT_BOUND = 181;
inline constexpr VLResult VLR_NOT_ACTIVE_SECURITY_CONTEXT = 237;
inline constexpr VLResult VLR_UAC_RESTRICTION = 248;

// Seconds an attribute-schema entry stays fresh.
inline constexpr std::int64_t DS_SCHEMA_CACHE_SECONDS = 300;

// The clock of the directory layer's caches and sessions (seconds since
// 1970). Tests install their own; null restores time(nullptr).
using VLDSClock = std::function<std::int64_t()>;
void SetDSClock(VLDSClock fn);
std::int64_t DSNow();

// A failure of a directory read that a later try may not meet again: the
// server, the connection, its bind or a lock failed, not the object read.
bool IsPassingDirectoryFailure(VLResult r);

// Derives a password from a salt text and a form selector (the engine
// installs its derivation); without one a derived logon fails with 157.
using VLPasswordDeriver =
    std::function<VLResult(const VLStringWCHAR& sInput, std::uint32_t nForm, VLStringWCHAR& sOut)>;
void SetPasswordDeriver(VLPasswordDeriver fn);

class VLSecurityContext {
public:
    VLSecurityContext();
    VLSecurityContext(const VLSecurityContext&) = delete;
    VLSecurityContext& operator=(const VLSecurityContext&) = delete;

    bool IsValid() const { return m_bValid; }
    bool AddRef();
    bool Release();
    bool HasIdentity();
    VLResult UseDefaultSecurityCtx();
    VLResult UseExistingSecurityContext();
    VLResult Logon(const VLStringWCHAR& sAccount, const VLStringWCHAR& sPassword, ds_logon_type nLogonType,
                   bool bDerive, std::uint32_t nDeriveForm, bool bFullToken);
    VLResult Impersonate();
    VLResult IsActiveSecurityContext(bool& bActive);
    VLStringWCHAR GetAccountName();
    VLResult Reset();
    vl::os_windows::VLTokenHandle GetToken();
    ds_security_context_type GetKind();
    ds_logon_type GetLogonType();

    VLResult AddADsObjectToCache(std::int32_t nBindKind, const vl::ds_ad::VLADsPath& xPath,
                                 const VLStringWCHAR& sIdentityKey, const VLStringWCHAR& sUser,
                                 const VLStringWCHAR& sPassword, std::uint32_t nFlags);
    VLResult ReleaseADsObjectCache();
    VLResult GetCachedAttributeSchema(const VLStringWCHAR& sAttribute, std::int32_t& nValueType,
                                      bool& bSingleValued, std::int32_t& nVariantType);
    VLResult SetCachedAttributeSchema(const VLStringWCHAR& sAttribute, std::int32_t nValueType,
                                      bool bSingleValued, std::int32_t nVariantType);
    VLResult RemoveCachedAttributeSchema(const VLStringWCHAR& sAttribute);

private:
    ~VLSecurityContext();
    VLResult BindFromToken(const vl::os_windows::VLTokenHandle& hToken, ds_security_context_type nKind);
    vl::ds_ad::VLADsObjectCache& CacheForKind();

    bool m_bValid = false;
    vl::CCritSec m_xLock;
    bool m_bHasIdentity = false;
    vl::os_windows::VLTokenHandle m_hToken;
    ds_logon_type m_nLogonType = ds_logon_type_none;
    VLStringWCHAR m_sLogonSID;
    vl::os_windows::VLLUID m_xOrigin;
    VLStringWCHAR m_sAccountName;
    vl::ds_ad::VLADsObjectCache m_xCache;
    struct SchemaFacts {
        std::int32_t nValueType = 0;
        bool bSingleValued = false;
        std::int32_t nVariantType = 0;
        std::int64_t nStamp = 0;
    };
    std::map<VLStringWCHAR, SchemaFacts> m_xSchema;
    ds_security_context_type m_nKind = ds_security_context_type_none;
    std::int32_t m_nRefCount = 1;
};

class VLDSContext {
public:
    explicit VLDSContext(std::int32_t nType = ds_type_active_directory);
    VLDSContext(const VLDSContext& xOther);
    VLDSContext& operator=(const VLDSContext& xOther);
    ~VLDSContext();

    bool CreateSecurityContext();
    bool HasSecurityContext();
    bool IsActiveSecurityContext();
    VLResult UseDefaultSecurityCtx();
    VLResult UseExistingSecurityContext();
    VLResult Logon(const VLStringWCHAR& sAccount, const VLStringWCHAR& sPassword, ds_logon_type nLogonType,
                   bool bDerive = false, std::uint32_t nDeriveForm = 0, bool bFullToken = false);
    VLResult Impersonate();
    VLResult RevertToSelf();
    VLStringWCHAR GetUserName();
    vl::os_windows::VLTokenHandle GetToken();
    VLResult AddADsObjectToCache(std::int32_t nBindKind, const vl::ds_ad::VLADsPath& xPath,
                                 const VLStringWCHAR& sIdentityKey, const VLStringWCHAR& sUser,
                                 const VLStringWCHAR& sPassword, std::uint32_t nFlags);
    VLResult ReleaseADsObjectCache();
    VLResult GetCachedAttributeSchema(const VLStringWCHAR& sAttribute, std::int32_t& nValueType,
                                      bool& bSingleValued, std::int32_t& nVariantType);
    VLResult SetCachedAttributeSchema(const VLStringWCHAR& sAttribute, std::int32_t nValueType,
                                      bool bSingleValued, std::int32_t nVariantType);

    // The guard of every directory operation: 0 when the context is valid,
    // holds an identity and that identity is in effect on the calling thread;
    // else 237 (or 173 when a lock fails).
    VLResult CheckGuard();

    bool Lock() { return m_xLock.Enter(); }
    void Unlock() { m_xLock.Leave(); }

    bool m_bValid = false;
    std::int32_t m_nType = ds_type_active_directory;

private:
    template <class F>
    VLResult Forward(bool bNeedIdentity, F&& fn);

    vl::CCritSec m_xLock;
    bool m_bLockInitialised = false;
    VLSecurityContext* m_pSecurityContext = nullptr;
};

// The credential the calling thread binds with: its impersonated token's,
// else the process identity's (the computer account). False when neither
// carries one.
bool GetCurrentCredential(vl::adsi::Credential& xOut);
// The SID text of the calling thread's user (its token, else the process's).
VLResult GetCurrentUserSID(VLStringWCHAR& sOut);

// Makes the process token the computer account of the domain join file (its
// SID and groups read from the directory on first use) and installs the
// directory resolver of the OS security layer. Runs once; every security
// context calls it.
void InstallDirectoryProcessIdentity();

}  // namespace vl::ds
