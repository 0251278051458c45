/*
 * Checks, recognises and converts the formats in which a user, group or account can be named.
 * ConvertSecurityPrincipalNameFormat drives the rest: it validates the wanted format, takes the
 * source format from the hint or has it identified from the text, and then goes from form to form
 * through directory translation and account look-ups. Real conversions exist for Windows contexts
 * only; elsewhere a name is handed back when it already has the wanted format or is not
 * recognised. Input errors come back as the result, while look-up outcomes go into a separate
 * status.
 */
#include "common/fs/vl_fs_principal.h"

#include <algorithm>

#include "common/fs/vl_fs_internal.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_os_sid.h"

namespace vl::fs {
namespace {

// The directory's name forms (vl_fs_internal.h).
using internal::kDSFormatAccount;
using internal::kDSFormatDN;
using internal::kDSFormatGUID;

std::size_t Count(const VLStringWCHAR& s, char16_t c) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
}

// A text of stars only becomes empty, which the callers refuse as a bad parameter.
VLStringWCHAR WithoutLeadingStars(const VLStringWCHAR& s) {
    const std::size_t n = s.find_first_not_of(u'*');
    return n == VLStringWCHAR::npos ? VLStringWCHAR() : s.substr(n);
}

// Tests the shape only: one pair of braces, at the two ends. What stands between them is not
// looked at.
bool IsGUIDText(const VLStringWCHAR& s) {
    return s.size() >= 2 && s.front() == u'{' && s.back() == u'}' && Count(s, u'{') == 1 &&
           Count(s, u'}') == 1;
}

// The format bits each context type accepts, as a sum of the header's constants. Windows: 1 + 2 +
// 4 + 8 + 16 + 2048 = 0x81f; Unix: 1 and 32 to 1024 = 0x7e1; NetWare: 1 + 2 + 2048 = 0x803. An
// unknown type gets 0, which the validation refuses.
std::uint32_t AllowedMask(std::uint32_t nType) {
    switch (nType) {
        case fs_context_type_windows:
            return 0x81f;
        case fs_context_type_unix:
            return 0x7e1;
        case fs_context_type_netware:
            return 0x803;
        default:
            return 0;
    }
}

// The formats a source hint may name directly. The default (1) says nothing about a name, and UPN
// (16) is left out as well, so with either hint the text itself is examined.
bool IsPlaceableSource(std::uint32_t n) {
    switch (n) {
        case 2:
        case 4:
        case 8:
        case 32:
        case 64:
        case 128:
        case 256:
        case 512:
        case 1024:
        case 2048:
            return true;
        default:
            return false;
    }
}

}  // namespace

VLResult ValidateSecurityPrincipalNameFormatFlags(std::uint32_t& nFormat, std::uint32_t nFlags,
                                                  const VLFSContext& xContext, bool& bMarkUnresolved,
                                                  bool& bOnlyUnresolved, bool& bSkipUnresolved) {
    nFormat = 0;
    bMarkUnresolved = bOnlyUnresolved = bSkipUnresolved = false;
    // The two options contradict each other; this is checked before the type, so it is reported
    // for any context.
    if ((nFlags & fs_security_principal_name_format_skip_unresolved) != 0 &&
        (nFlags & fs_security_principal_name_format_only_unresolved) != 0) {
        return VLR_INVALID_DATA;
    }
    const std::uint32_t nMask = AllowedMask(xContext.GetType());
    if (nMask == 0) return VLR_INVALID_PARAMETER;
    // Bits outside the mask are dropped, not refused: for Windows 0x24 (32 + 4) leaves 4 and is
    // accepted, while 0x20 alone leaves 0 and fails below.
    const std::uint32_t nBits = nFlags & nMask;
    // Exactly one bit, and (through the mask) one the type allows.
    if (nBits == 0 || (nBits & (nBits - 1)) != 0) return VLR_INVALID_PARAMETER;
    nFormat = nBits;
    // The default must become a concrete format here, because the conversion compares the target
    // with a source format that is never 1.
    if (nFormat == fs_security_principal_name_format_default) {
        nFormat = xContext.GetType() == fs_context_type_windows ? fs_security_principal_name_format_account
                  : xContext.GetType() == fs_context_type_unix  ? fs_security_principal_name_format_unix_user
                                                                : fs_security_principal_name_format_dn;
    }
    bMarkUnresolved = (nFlags & fs_security_principal_name_format_mark_unresolved) != 0;
    bOnlyUnresolved = (nFlags & fs_security_principal_name_format_only_unresolved) != 0;
    bSkipUnresolved = (nFlags & fs_security_principal_name_format_skip_unresolved) != 0;
    return VLR_SUCCESS;
}

// Goes by the look of the text alone, with no look-up. An unrecognised name still returns success
// with nFormat 0, so callers must test for that.
VLResult IdentifySecurityPrincipalNameFormat(std::uint32_t& nFormat, const VLFSContext& xContext,
                                             const VLStringWCHAR& sName, std::uint32_t nUnixKind) {
    nFormat = 0;
    const VLStringWCHAR s = WithoutLeadingStars(sName);
    if (s.empty()) return VLR_INVALID_PARAMETER;
    const std::uint32_t nType = xContext.GetType();
    // Other types have to stop here, since the last branch below takes whatever is neither Windows
    // nor Unix.
    if (nType < fs_context_type_windows || nType > fs_context_type_netware) return VLR_INVALID_PARAMETER;
    // The order of the tests matters. A distinguished name may hold "@", "\" or "-", and a GUID
    // holds dashes, so both are tried before the tests that count those characters.
    if (nType == fs_context_type_windows) {
        // "DC=" in any case: distinguished names are case-insensitive.
        if (UpperCasedWString(s).find(u"DC=") != VLStringWCHAR::npos) {
            nFormat = fs_security_principal_name_format_dn;
        } else if (IsGUIDText(s)) {
            nFormat = fs_security_principal_name_format_guid;
        } else if (const std::size_t nAt = Count(s, u'@'); nAt > 0) {
            nFormat = nAt == 1 ? fs_security_principal_name_format_upn : 0;
        } else if (Count(s, u'\\') == 1) {
            const std::size_t n = s.find(u'\\');
            // Both halves are needed: "\bob" and "DOM\" are not recognised.
            nFormat = n == 0 || n + 1 == s.size() ? 0 : fs_security_principal_name_format_account;
        } else if (Count(s, u'-') < 2) {
            // A plain name may hold one dash, as in "mary-ann"; from two dashes on the text only
            // counts if it is a SID.
            nFormat = fs_security_principal_name_format_account;
        } else if (s.size() >= 4) {
            // The prefix is compared with case, so "s-1-5-18" is not recognised, and neither is
            // "a-b-c".
            nFormat = s.compare(0, 4, u"S-1-") == 0 ? fs_security_principal_name_format_sid : 0;
        }
    } else if (nType == fs_context_type_unix) {
        // The text is not empty here, so true means at least one digit and nothing else: "1001" is
        // an id, "user1" a name.
        const bool bDigits = s.find_first_not_of(u"0123456789") == VLStringWCHAR::npos;
        if (nUnixKind == 2)
            nFormat = bDigits ? fs_security_principal_name_format_unix_gid
                              : fs_security_principal_name_format_unix_group;
        else if (nUnixKind == 3)
            nFormat = bDigits ? fs_security_principal_name_format_unix_other_id
                              : fs_security_principal_name_format_unix_other;
        else
            nFormat = bDigits ? fs_security_principal_name_format_unix_uid
                              : fs_security_principal_name_format_unix_user;
    } else {
        // A typed name has more "=" than ".": "CN=bob.OU=it.O=org" has 3 and 2. A name without "="
        // is recognised only in braces or square brackets.
        const std::size_t e = Count(s, u'='), p = Count(s, u'.');
        if (IsGUIDText(s))
            nFormat = fs_security_principal_name_format_guid;
        else if (e >= 1 && p < e)
            nFormat = fs_security_principal_name_format_dn;
        else if (s.size() >= 2 && s.front() == u'[' && s.back() == u']')
            nFormat = fs_security_principal_name_format_dn;
    }
    return VLR_SUCCESS;
}

VLResult ConvertSecurityPrincipalNameFormat(const VLStringWCHAR& sLookupServer, VLResult& nStatus,
                                            const VLFSContext& xContext, const VLStringWCHAR& sName,
                                            std::uint32_t nSourceHint, VLStringWCHAR& sOut,
                                            std::uint32_t nTargetFlags, std::uint32_t nUnixKind) {
    // Must come before the stars are stripped, which would leave nothing of a lone "*" and make it
    // an error.
    if (sName == u"*") {
        sOut = sName;
        nStatus = VLR_SUCCESS;
        return VLR_SUCCESS;
    }
    const VLStringWCHAR sInput = WithoutLeadingStars(sName);
    sOut.clear();
    nStatus = VLR_SUCCESS;
    if (sInput.empty() || nTargetFlags == 0) return VLR_INVALID_PARAMETER;

    std::uint32_t nTarget = 0;
    bool bMark = false, bOnly = false, bSkip = false;
    if (const VLResult r =
            ValidateSecurityPrincipalNameFormatFlags(nTarget, nTargetFlags, xContext, bMark, bOnly, bSkip);
        VLFailed(r)) {
        LogFSTools(
            3,
            u"ConvertSecurityPrincipalNameFormat() - Called ValidateSecurityPrincipalNameFormatFlags(..., "
            u"%u, ...), Result = %d.",
            nTargetFlags, r);
        return r;
    }
    // Keeps the twelve format bits and drops the option bits. A hint that is empty or combines
    // several formats is not placeable, so the name is identified instead.
    std::uint32_t nSource = nSourceHint & 0xFFF;
    if (!IsPlaceableSource(nSource)) {
        if (const VLResult r = IdentifySecurityPrincipalNameFormat(nSource, xContext, sInput, nUnixKind);
            VLFailed(r)) {
            LogFSTools(
                3,
                u"ConvertSecurityPrincipalNameFormat() - Called IdentifySecurityPrincipalNameFormat(..., "
                u"L\"%ls\", %u, ...), Result = %d.",
                sInput, nSource, r);
            return r;
        }
    }
    // Nothing to look up, but the leading stars are gone from the output.
    if (nSource == nTarget) {
        sOut = sInput;
        return VLR_SUCCESS;
    }
    // An unrecognised name is passed through unchanged apart from its stars, and only the status
    // tells the caller.
    if (nSource == 0) {
        sOut = sInput;
        nStatus = VLR_INVALID_DATA;
        return VLR_SUCCESS;
    }
    if (xContext.GetType() != fs_context_type_windows) return VLR_NOT_SUPPORTED;

    // The forms known so far; an empty string means not known. Exactly one is filled from the
    // input, and the steps below fill others from it.
    VLStringWCHAR sDN, sAccount, sSID, sGUID;
    switch (nSource) {
        case fs_security_principal_name_format_dn:
            sDN = sInput;
            break;
        case fs_security_principal_name_format_account:
            sAccount = sInput;
            break;
        case fs_security_principal_name_format_sid:
            sSID = sInput;
            break;
        case fs_security_principal_name_format_guid:
            sGUID = sInput;
            break;
        // Reached by a UPN source, and by a hint that names a Unix format in a Windows context.
        default:
            return VLR_ILLOGICAL;
    }
    auto& xShim = vl::os_windows::VLDSToolsADShimSingleton::Instance();
    // Does nothing when the source form is not known, and then leaves the status alone. The cases
    // below can thus list their steps for all sources, and the status is that of the last step
    // that really ran.
    auto Translate = [&](std::int32_t eSource, const VLStringWCHAR& sIn, std::int32_t eTarget,
                         VLStringWCHAR& sTo) {
        if (sIn.empty()) return;
        nStatus = xShim.TranslateName(eSource, eTarget, sIn, sTo);
    };
    auto AccountOfSID = [&] {
        if (!sSID.empty()) nStatus = vl::os_windows::GetAccountFromSID(sLookupServer, sSID, sAccount);
    };
    // Takes the first known form in the given order of preference, and the input itself when none
    // is known.
    auto FirstOf = [&](std::initializer_list<const VLStringWCHAR*> xForms) {
        for (const VLStringWCHAR* p : xForms) {
            if (!p->empty()) {
                sOut = *p;
                return;
            }
        }
        sOut = sInput;
    };
    switch (nTarget) {
        case fs_security_principal_name_format_account:
            // Only one of these three steps runs, since just one source form is filled and each
            // step writes sAccount only.
            Translate(kDSFormatGUID, sGUID, kDSFormatAccount, sAccount);
            AccountOfSID();
            Translate(kDSFormatDN, sDN, kDSFormatAccount, sAccount);
            FirstOf({&sAccount, &sSID});
            break;
        case fs_security_principal_name_format_dn:
            Translate(kDSFormatGUID, sGUID, kDSFormatDN, sDN);
            // A SID takes two steps, to the account and then to the DN, so this must precede the
            // translation from sAccount. If it yields no account, the next step is skipped and
            // this status stands.
            AccountOfSID();
            Translate(kDSFormatAccount, sAccount, kDSFormatDN, sDN);
            FirstOf({&sDN, &sAccount, &sSID});
            break;
        case fs_security_principal_name_format_sid:
            // SIDs are looked up by account, so a GUID or DN is first turned into an account name.
            Translate(kDSFormatGUID, sGUID, kDSFormatAccount, sAccount);
            Translate(kDSFormatDN, sDN, kDSFormatAccount, sAccount);
            if (!sAccount.empty()) nStatus = vl::os_windows::GetSIDFromAccount(sLookupServer, sAccount, sSID);
            FirstOf({&sSID, &sAccount, &sDN});
            break;
        case fs_security_principal_name_format_guid:
            // A SID goes through the account here too, while a DN is translated directly by the
            // last step.
            AccountOfSID();
            Translate(kDSFormatAccount, sAccount, kDSFormatGUID, sGUID);
            Translate(kDSFormatDN, sDN, kDSFormatGUID, sGUID);
            FirstOf({&sGUID, &sDN, &sAccount, &sSID});
            break;
        // A UPN target passes the validation but has no conversion here, so it ends as a bad
        // parameter with an empty output.
        default:
            return VLR_INVALID_PARAMETER;
    }
    return VLR_SUCCESS;
}

}  // namespace vl::fs
