// Access tokens on Linux. A token is an in-memory record of an identity:
// the user (SID, account name, DN), its groups with their attribute words
// (the domain's tokenGroups plus the well-known logon groups), its
// privileges, the logon type and origin, and the credential for later
// directory binds (memory only, wiped when the last handle goes). The
// directory layer makes tokens at logon (an LDAP bind that checks the
// password); impersonation puts a token on the calling thread.
//
// The readers answer what the Windows token calls answered, with the same
// result codes; a null token argument means the calling thread's token (when
// asked for and present) or the process token.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::os_windows {

struct VLLUID {
    std::uint32_t LowPart = 0;
    std::int32_t HighPart = 0;
    bool operator==(const VLLUID&) const = default;
    std::uint64_t AsUInt64() const {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(HighPart)) << 32) | LowPart;
    }
};

// Group attribute bits.
inline constexpr std::uint32_t SE_GROUP_MANDATORY = 0x1;
inline constexpr std::uint32_t SE_GROUP_ENABLED_BY_DEFAULT = 0x2;
inline constexpr std::uint32_t SE_GROUP_ENABLED = 0x4;
inline constexpr std::uint32_t SE_GROUP_LOGON_ID = 0xC0000000u;
inline constexpr std::uint32_t SE_PRIVILEGE_ENABLED = 0x2;

// Token information classes the fetch serves.
enum token_information_class : std::int32_t {
    TokenUser = 1,
    TokenGroups = 2,
    TokenPrivileges = 3,
    TokenOwner = 4,
    TokenPrimaryGroup = 5,
    TokenSource = 7,
    TokenOrigin = 17,
    TokenElevationType = 18,
    TokenLinkedToken = 19,
    TokenElevation = 20,
    TokenLogonSid = 28,
};

// Impersonation levels.
inline constexpr std::int32_t SecurityIdentification = 1;
inline constexpr std::int32_t SecurityImpersonation = 2;
inline constexpr std::int32_t SecurityDelegation = 3;

// The library's logon types.
inline constexpr std::uint32_t ds_logon_type_none = 0;
inline constexpr std::uint32_t ds_logon_type_interactive = 1;
inline constexpr std::uint32_t ds_logon_type_service = 2;
inline constexpr std::uint32_t ds_logon_type_network = 3;
inline constexpr std::uint32_t ds_logon_type_batch = 4;
inline constexpr std::uint32_t ds_logon_type_anonymous = 5;

// Win32 errors of the token calls.
inline constexpr std::uint32_t ERROR_NO_TOKEN = 1008;

struct VLTokenGroup {
    VLStringWCHAR sSID;
    std::uint32_t nAttributes = 0;
    VLStringWCHAR sAccount;  // "DOMAIN\name" when known at logon; empty otherwise
};

class VLAccessToken {
public:
    VLAccessToken() = default;
    VLAccessToken(const VLAccessToken&) = default;
    VLAccessToken& operator=(const VLAccessToken&) = default;
    ~VLAccessToken();

    VLStringWCHAR sUserSID;      // "S-1-5-21-..."
    VLStringWCHAR sUserAccount;  // "DOMAIN\name" (or the bare name)
    VLStringWCHAR sUserDN;       // the account's directory object
    VLStringWCHAR sPrimaryGroupSID;
    std::vector<VLTokenGroup> xGroups;                   // token order
    std::map<std::uint64_t, std::uint32_t> xPrivileges;  // LUID -> attributes
    VLLUID xOrigin;
    std::int32_t nImpersonationLevel = SecurityImpersonation;
    std::uint32_t nElevationType = 1;  // default: Linux has no split tokens
    // The credential later directory binds use (UTF-8; wiped at destruction).
    std::string sBindName;
    std::string sPassword;
};

using VLTokenHandle = std::shared_ptr<const VLAccessToken>;

// A new origin id for one logon (unique within the process).
VLLUID AllocateLogonId();

// The calling thread's token (impersonation). SetThreadToken with null ends
// impersonation. OpenThreadToken gives ERROR_NO_TOKEN when there is none.
void SetThreadToken(VLTokenHandle hToken);
bool OpenThreadToken(VLTokenHandle& hOut, std::uint32_t& dwError);
// The process token: made by the installed provider (the directory layer
// installs one for the computer account), else a built-in one for the local
// system identity.
using VLProcessTokenProvider = std::function<VLTokenHandle()>;
void SetProcessTokenProvider(VLProcessTokenProvider fn);
bool OpenProcessToken(VLTokenHandle& hOut, std::uint32_t& dwError);
// A copy of a token with another impersonation level.
VLTokenHandle DuplicateToken(const VLTokenHandle& hToken, std::int32_t nLevel);

// Privileges a logon receives, from the local rights store (installed by
// its owner); without one a token carries no privileges.
using VLPrivilegeSource =
    std::function<void(const VLAccessToken& xToken, std::map<std::uint64_t, std::uint32_t>& xOut)>;
void SetPrivilegeSource(VLPrivilegeSource fn);
void FillPrivileges(VLAccessToken& xToken);

// Accounts of the well-known SIDs a token carries ("NT AUTHORITY\NETWORK"...).
bool GetWellKnownAccount(const VLStringWCHAR& sSID, VLStringWCHAR& sAccount);

// --- Readers -------------------------------------------------------------
VLResult QueryTokenInformation(const VLTokenHandle& hToken, bool bThreadToken, std::int32_t nClass,
                               std::string& xBuffer, std::uint32_t& nSize);
void FreeTokenInformation(std::string& xBuffer, std::uint32_t& nSize);
VLResult GetTokenOrigin(bool bThreadToken, VLLUID& xOut, const VLTokenHandle& hToken = nullptr);
VLResult GetTokenUserSID(VLStringWCHAR& sOut);
VLResult GetTokenPrimaryGroupSID(VLStringWCHAR& sOut);
VLResult GetTokenUserAccount(VLStringWCHAR& sOut, const VLTokenHandle& hToken = nullptr);
VLResult GetTokenGroupSIDs(const VLTokenHandle& hToken, std::map<VLStringWCHAR, std::uint32_t>& xOut,
                           bool bThreadToken);
VLResult GetTokenGroupAccounts(std::uint32_t nOptions, const VLTokenHandle& hToken,
                               std::map<VLStringWCHAR, std::uint32_t>& xOut);
VLResult GetTokenPrivilegeAttributes(std::map<std::uint64_t, std::uint32_t>& xOut,
                                     const VLTokenHandle& hToken, bool bThreadToken);
VLResult GetTokenPrivilegeNames(const VLTokenHandle& hToken, std::map<VLStringWCHAR, std::uint32_t>& xOut);
VLResult GetTokenLogonSID(const VLTokenHandle& hToken, bool bThreadToken, VLStringWCHAR& sOut);
VLResult GetTokenElevationType(const VLTokenHandle& hToken, std::uint32_t& nType);
VLResult GetTokenLinkedToken(const VLTokenHandle& hToken, VLTokenHandle& hLinked);
VLResult GetTokenLogonType(const VLTokenHandle& hToken, std::uint32_t& nType);
VLResult DoesTokenHaveAccount(const VLTokenHandle& hToken, const VLStringWCHAR& sAccount, bool& bHas);

}  // namespace vl::os_windows
