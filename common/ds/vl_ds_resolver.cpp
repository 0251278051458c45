/*
 * Translates between account names, SIDs and Unix ids by asking the Active Directory domain the
 * host is joined to. Both account functions take the same path: find the joined domain, take the
 * current credential, build an LDAP filter from the input, run it through one capped search and
 * accept the answer only if exactly one entry matches. A failed domain lookup, a missing
 * credential and an unknown account all end in the same mapping failure, while search errors are
 * passed on. Name-format translation is only routed to a converter by source format.
 */
#include "common/ds/vl_ds_resolver.h"

#include <strings.h>

#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_dirquery.h"
#include "common/ds/vl_ds_escape.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_logon.h"
#include "common/ds/vl_ds_names.h"
#include "common/fs/vl_os_sid.h"
#include "common/platform/vl_domain_join.h"

namespace vl::ds {
namespace {

constexpr std::uint32_t kSidTypeUser = 1;
constexpr std::uint32_t kSidTypeGroup = 2;
constexpr std::uint32_t kSidTypeAlias = 4;
constexpr std::uint32_t kSidTypeComputer = 9;

VLResult NoneMapped() {
    return TranslateOSStatus(OSStatusWin32, win32::ERROR_NONE_MAPPED);
}

// At most two matches of the filter in the host's domain.
VLResult SearchHostDomain(const vl::platform::VLDomainJoin& xJoin, const vl::adsi::Credential& xCredential,
                          const std::string& sFilter, const std::vector<std::string>& xAttributes,
                          std::vector<vl::adsi::Entry>& xFound) {
    xFound.clear();
    std::shared_ptr<vl::adsi::ADsObject> pBase;
    HRESULT hr = vl::adsi::ADsObject::Open(
        vl::adsi::BindTarget{false, "", 0, vl::ds_ad::dirq::DomainDNFromDNS(xJoin.sDomainDNS)}, xCredential,
        vl::adsi::ADsObject::kFastBind, pBase);
    // The limit of 2 is enough to tell a unique match from an ambiguous one without fetching more.
    if (hr >= 0) hr = pBase->Search(sFilter, vl::adsi::kScopeSubtree, xAttributes, xFound, 0, 2);
    return hr < 0 ? TranslateHRESULT(hr) : VLR_SUCCESS;
}

}  // namespace

// The form of sName picks the direction: text starting with S- is taken as a SID and yields a
// name, anything else yields a SID. sOut and nAccountType are reset before sName is read, so sOut
// must be a different string object.
VLResult ResolveAccountInDirectory(const VLStringWCHAR& sName, VLStringWCHAR& sOut,
                                   std::uint32_t& nAccountType) {
    sOut.clear();
    nAccountType = 8;  // SidTypeUnknown
    if (sName.empty()) return VLR_INVALID_PARAMETER;
    vl::platform::VLDomainJoin xJoin;
    if (const VLResult r = vl::platform::GetDomainJoin(xJoin); r != VLR_SUCCESS) return NoneMapped();
    vl::adsi::Credential xCredential;
    if (!GetCurrentCredential(xCredential)) return NoneMapped();

    const bool bBySID = sName.size() > 2 && (sName[0] == u'S' || sName[0] == u's') && sName[1] == u'-';
    std::string sFilter;
    if (bBySID) {
        const std::string sBytes = vl::os_windows::GetSIDFromString(sName);
        if (sBytes.empty()) return NoneMapped();
        sFilter = "(objectSid=" + WStringToUTF8(EscapeLDAPFilterBytes(sBytes)) + ")";
    } else if (const auto nAt = sName.rfind(u'@'); nAt != VLStringWCHAR::npos) {
        // With the host's domain x, the name a@x becomes
        // (|(userPrincipalName=a@x)(sAMAccountName=a)), which also finds an account that has no
        // UPN stored. For another suffix only the UPN is tried, as the part before the @ then says
        // nothing about account names in this domain.
        sFilter = "(|(userPrincipalName=" + vl::ds_ad::dirq::FilterValue(sName) + ")";
        if (CompareWStringNoCase(sName.substr(nAt + 1), UTF8ToWString(xJoin.sDomainDNS)) == 0) {
            sFilter += "(sAMAccountName=" + vl::ds_ad::dirq::FilterValue(sName.substr(0, nAt)) + ")";
        }
        sFilter += ")";
    } else {
        const auto nSlash = sName.find(u'\\');
        const VLStringWCHAR sDomain =
            nSlash == VLStringWCHAR::npos ? VLStringWCHAR() : sName.substr(0, nSlash);
        const VLStringWCHAR sSAM = nSlash == VLStringWCHAR::npos ? sName : sName.substr(nSlash + 1);
        // Only the host's domain (and its built-in container) is answered here.
        const bool bBuiltin = CompareWStringNoCase(sDomain, u"BUILTIN") == 0;
        // An empty domain part means a bare name, which is looked up in the host's domain; both
        // the NetBIOS and the DNS spelling of that domain are accepted in any letter case.
        if (!sDomain.empty() && !bBuiltin &&
            CompareWStringNoCase(sDomain, UTF8ToWString(xJoin.sDomainNetBIOS)) != 0 &&
            CompareWStringNoCase(sDomain, UTF8ToWString(xJoin.sDomainDNS)) != 0) {
            return NoneMapped();
        }
        if (sSAM.empty()) return NoneMapped();
        sFilter = "(sAMAccountName=" + vl::ds_ad::dirq::FilterValue(sSAM) + ")";
    }
    std::vector<vl::adsi::Entry> xFound;
    if (const VLResult r = SearchHostDomain(
            xJoin, xCredential, sFilter, {"objectSid", "sAMAccountName", "objectClass", "groupType"}, xFound);
        r != VLR_SUCCESS) {
        return r;
    }
    if (xFound.size() != 1) return xFound.empty() ? NoneMapped() : VLR_DS_MULTIPLE_MATCHES;
    const auto& a = xFound.front().xAttributes;
    const auto itSid = a.find("objectSid");
    const auto itSam = a.find("sAMAccountName");
    VLStringWCHAR sSID;
    if (itSid == a.end() || itSid->second.empty() || !SIDBytesToString(itSid->second.front(), sSID) ||
        itSam == a.end() || itSam->second.empty()) {
        return NoneMapped();
    }
    // rfind with position 0 is a prefix test. The closing dash matters: S-1-5-32-544 is in the
    // built-in domain, S-1-5-320-1 is not.
    const bool bBuiltinSID = sSID.rfind(u"S-1-5-32-", 0) == 0;
    // User is the fallback; a computer entry also carries the class user, so computer is tested
    // and user is not.
    nAccountType = kSidTypeUser;
    if (const auto itClass = a.find("objectClass"); itClass != a.end()) {
        for (const auto& c : itClass->second) {
            if (strcasecmp(c.c_str(), "computer") == 0) nAccountType = kSidTypeComputer;
            if (strcasecmp(c.c_str(), "group") == 0) {
                nAccountType = kSidTypeGroup;
                // Domain-local (0x4) and built-in (0x1) groups are aliases.
                if (const auto itType = a.find("groupType"); itType != a.end() && !itType->second.empty()) {
                    const long n = std::strtol(itType->second.front().c_str(), nullptr, 10);
                    // groupType is a signed decimal: -2147483644 is 0x80000004 and gives 4 here,
                    // an alias; -2147483646 is 0x80000002 and gives 0, so it stays a group.
                    if ((n & 0x5) != 0) nAccountType = kSidTypeAlias;
                }
            }
        }
    }
    sOut = bBySID ? (bBuiltinSID ? VLStringWCHAR(u"BUILTIN") : UTF8ToWString(xJoin.sDomainNetBIOS)) + u"\\" +
                        UTF8ToWString(itSam->second.front())
                  : sSID;
    return VLR_SUCCESS;
}

// The query decides which of sSID and nId is input; the other is output and is reset before the
// lookup. A SID query that finds nothing leaves nId at 0, which is a valid id as well, so callers
// must go by the return value.
VLResult ResolveUnixIdInDirectory(std::uint32_t nQuery, VLStringWCHAR& sSID, std::uint32_t& nId) {
    namespace os = vl::os_windows;
    const bool bBySID = nQuery == os::unix_id_uid_of_sid || nQuery == os::unix_id_gid_of_sid;
    const bool bGroup = nQuery == os::unix_id_gid_of_sid || nQuery == os::unix_id_sid_of_gid;
    if (!bBySID && nQuery != os::unix_id_sid_of_uid && nQuery != os::unix_id_sid_of_gid)
        return VLR_INVALID_PARAMETER;
    const std::string sAttribute = bGroup ? "gidNumber" : "uidNumber";
    const std::string sClass = bGroup ? "group" : "user";
    std::string sFilter;
    if (bBySID) {
        nId = 0;
        VLStringWCHAR sSIDFilter;
        if (vl::ds_ad::EncodeSIDTextForSearch(sSIDFilter, sSID) != VLR_SUCCESS) return NoneMapped();
        sFilter = "(&(objectClass=" + sClass + ")" + WStringToUTF8(sSIDFilter) + ")";
    } else {
        sSID.clear();
        sFilter = "(&(objectClass=" + sClass + ")(" + sAttribute + "=" + std::to_string(nId) + "))";
    }
    vl::platform::VLDomainJoin xJoin;
    if (vl::platform::GetDomainJoin(xJoin) != VLR_SUCCESS) return NoneMapped();
    vl::adsi::Credential xCredential;
    if (!GetCurrentCredential(xCredential)) return NoneMapped();
    std::vector<vl::adsi::Entry> xFound;
    if (const VLResult r = SearchHostDomain(xJoin, xCredential, sFilter, {"objectSid", sAttribute}, xFound);
        r != VLR_SUCCESS) {
        return r;
    }
    // Two accounts with one id map to neither.
    if (xFound.size() != 1) return NoneMapped();
    const auto& a = xFound.front().xAttributes;
    if (bBySID) {
        const auto it = a.find(sAttribute);
        if (it == a.end() || it->second.empty()) return NoneMapped();
        const std::string& sValue = it->second.front();
        // Ten digits hold the largest 32-bit value, 4294967295, and keep stoull from throwing;
        // 9999999999 passes this test and is stopped by the range check. Letting only digits
        // through also rejects a minus sign, which stoull would accept and wrap.
        if (sValue.empty() || sValue.size() > 10 ||
            sValue.find_first_not_of("0123456789") != std::string::npos)
            return NoneMapped();
        const unsigned long long n = std::stoull(sValue);
        if (n > 0xFFFFFFFFull) return NoneMapped();
        nId = static_cast<std::uint32_t>(n);
        return VLR_SUCCESS;
    }
    const auto it = a.find("objectSid");
    if (it == a.end() || it->second.empty() || !SIDBytesToString(it->second.front(), sSID)) {
        // Cleared again because the conversion may have written to it before failing.
        sSID.clear();
        return NoneMapped();
    }
    return VLR_SUCCESS;
}

VLResult TranslateNameForSecurityLayer(std::int32_t eSource, std::int32_t eTarget, const VLStringWCHAR& sName,
                                       VLStringWCHAR& sOut) {
    // Cleared before the source format is examined, so an unsupported one leaves sOut empty;
    // eTarget is not checked here but handed to the converter.
    sOut.clear();
    switch (eSource) {
        case ds_name_format_guid:
            return vl::ds_ad::TranslateNameUsingGC(eSource, eTarget, sName, sOut);
        case ds_name_format_fdn:
            return vl::ds_ad::ConvertFDNNameFormat(sName, eTarget, sOut);
        case ds_name_format_nt4_account:
            return vl::ds_ad::ConvertDomainAndSAMNameFormat(sName, eTarget, sOut);
        case ds_name_format_upn:
            return vl::ds_ad::ConvertUPNNameFormat(sName, eTarget, sOut);
        default:
            return VLR_INVALID_PARAMETER;
    }
}

// The shim's plain slot holds the computer host-name resolver, its typed
// slot the account resolver above (which the OS security layer asks).
void InstallDirectoryResolver() {
    vl::ds_ad::InstallADShimCallback();
}

void RemoveDirectoryResolver() {
    vl::ds_ad::UninstallADShimCallback();
}

}  // namespace vl::ds
