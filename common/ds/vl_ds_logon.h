// Logon against the directory: checks a credential with a bind over TLS and
// reads the account (DN, SID, sAMAccountName, tokenGroups) into a token.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_result.h"
#include "common/ds/adsi/vl_adsi.h"
#include "common/fs/vl_os_token.h"

namespace vl::ds {

// What a logon learnt about the account besides its token.
struct VLLogonAccount {
    VLStringWCHAR sDomainNetBIOS;  // the account's domain, NetBIOS form
    VLStringWCHAR sDomainDNS;      // the account's domain, DNS form
};

// Binds as the credential (a fresh bind: the DC decides whether the password
// is right) and builds the token of the account: the user's SID, DN and
// "DOMAIN\name", its tokenGroups (each enabled) plus Everyone, Authenticated
// Users, the logon type's group and a logon SID, the privileges of the local
// rights store, a new origin id. The failure of the bind is the translated
// LDAP result (49, invalid credentials, gives the logon failure code).
VLResult LogonToDirectory(const vl::adsi::Credential& xCredential, std::uint32_t nLogonType,
                          std::int32_t nImpersonationLevel, vl::os_windows::VLTokenHandle& hOut,
                          VLLogonAccount& xAccount);

// Binary SID -> "S-1-..."; false when the bytes are not a SID.
bool SIDBytesToString(const std::string& sBytes, VLStringWCHAR& sOut);

}  // namespace vl::ds
