// The log-on of a web administrator: the credential checked by a bind
// against the directory, the membership that makes an account an
// administrator of this engine, and the session entry with its tokens.
//
// Outside Setup Mode an administrator is a (nested) member of the
// configuration's AdminsGroup, asked as the proxy account; in Setup Mode,
// before any proxy account exists, a member of the domain's Domain Admins,
// asked as the user.
#pragma once

#include <cstddef>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"
#include "common/runtime/vl_log_handle.h"

namespace vl::qv::engine {
class QVWebGlobalState;
}

namespace vl::qv::ui {

// 128 bits from the kernel's random source as 32 upper-case hex digits: the
// session token and the session's form token, each unguessable on its own.
VLResult MakeRandomToken(VLStringWCHAR& sOut);

// 0 when the account is a member (nested membership counts) of the group,
// asked with the context, whose identity must be the one in effect on this
// thread (else 237). Names in any form the directory's name translation
// takes. 14 empty account or a context of another type, 54 empty group or
// not a member, 182 a context of the generic type.
VLResult VerifyGroupMembership(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sGroup,
                               const VLStringWCHAR& sAccount);

// Setup Mode: writes the groups and privileges of the user's token to the
// log. 163 when the logon left no token; else the result of reading the
// privileges (reading the groups may fail without failing the log-on).
VLResult SetupModeAuth(vl::ds::VLDSContext& xUser, const VLStringWCHAR& sAccount, VLLogHandle& xLog);

// The longest account name a log-on takes, in UTF-16 units, its blanks
// trimmed. Every account has a name within it: a userPrincipalName holds at
// most 1024 characters, DOMAIN\name and name@domain at most 15 or 255, the
// "\" or "@", and 256. A DN's parts hold at most 64 characters each; a DN
// longer than this (some 15 levels of full-length OUs) is refused, and its
// account logs on by its other names. A longer name is refused before the
// directory is asked.
inline constexpr std::size_t kMaxLogonNameLength = 1024;
// The longest password a log-on takes to the directory, in UTF-16 units.
// Active Directory keeps passwords of at most 256 characters; Samba's
// directory takes longer ones, so the bound leaves four times that, still
// far below a bind a directory server drops unanswered. A longer password
// is refused before the bind, as a wrong one is, and counts for the address.
inline constexpr std::size_t kMaxLogonPasswordLength = 1024;

// What a typed account name stands for in a log-on.
struct LogonIdentity {
    VLStringWCHAR sKey;    // the throttle's key
    VLStringWCHAR sBind;   // the name the bind uses
    VLStringWCHAR sCheck;  // the name the administrators' check uses
    // On failure: the directory did not answer a question that names no
    // account either, so the failure says nothing about the name.
    bool bUnreachable = false;
};

// The one account a typed name (its blanks trimmed) stands for, found as the
// identity in effect on the thread: "guid:" and its objectGUID is the key,
// DOMAIN\name the bind, the DN the check, so that every spelling of one
// account (DOMAIN\name, a bare name, user@DNS or NetBIOS domain, the UPN, the
// DN, in any case) is one. A name the directory does not resolve to one
// account fails with the look-up's result; the directory is then asked
// about no name at all (its root), and when that fails too the failure is
// the directory's (bUnreachable), save that in Setup Mode a directory that
// answers but refuses the identity has the name taken as DOMAIN\name of the
// host's domain, lower-cased, for the key, the bind and the check alike.
VLResult ResolveLogonIdentity(const VLStringWCHAR& sName, bool bSetupMode, LogonIdentity& xOut);
// Setup Mode's throttle key of a typed name: a DN of a domain in one
// spelling (blanks around its separators, case and escapes aside), so that
// the spellings a simple bind takes count as one account; any other name as
// the bind takes it, DOMAIN\name of the host's domain lower-cased.
VLStringWCHAR SetupModeAccountKey(const VLStringWCHAR& sName);

class LogonThrottle;
// Reads the lockout policy of the host's domain (lockoutThreshold and
// lockOutObservationWindow of the domain object), as the identity in effect
// on the thread, into the throttle. Log-ons read it again when the last
// reading is older than the throttle's kPolicyLife.
VLResult ReadLogonLockoutPolicy(LogonThrottle& xThrottle);

// What a log-on gives the page that asked for it.
struct WebLogon {
    VLStringWCHAR sErrorMessage;  // for the browser; empty when the result's text stands
    VLStringWCHAR sToken;         // the new session's key (the "Token" cookie)
    VLStringWCHAR sFormToken;     // the session's form token (SetSessionFormToken)
    VLStringWCHAR sUserName;      // the account as its logon recorded it
};

// Checks the credential and the membership (by the engine's mode), then adds
// a session to the globals' authenticated users: slot 1 the proxy context
// (unbound in Setup Mode), slot 2 the user's. The password is wiped on every
// path. The account's blanks are trimmed once, here; every step that fails
// is logged with the account as typed (cut when long, with its length) and
// the client's address; no impersonation outlives the call. A directory that
// does not answer is told as such, and counts as no guess. A name or
// password longer than any account has is refused without asking.
VLResult LogOnWebUser(vl::qv::engine::QVWebGlobalState& xGlobals, VLLogHandle& xLog,
                      const VLStringWCHAR& sAccount, VLStringWCHAR& sPassword,
                      const VLStringWCHAR& sClientAddress, WebLogon& xOut);

}  // namespace vl::qv::ui
