/*
 * Signs an account in against the directory and builds an access token from what the directory
 * says about it. The credential is verified first, and the same credential then opens the objects
 * that are searched and read. The account's entry supplies the user SID, the primary group and the
 * domain names, and its tokenGroups values supply the group list, which a second search labels
 * with names. SIDs arrive as raw bytes and pass through one converter before they enter the token.
 * Groups that follow from the logon itself, not from the directory, are appended last.
 */
#include "common/ds/vl_ds_logon.h"

#include <string.h>
#include <strings.h>

#include "common/ds/vl_ds_dirquery.h"
#include "common/ds/vl_ds_escape.h"
#include "common/platform/vl_domain_join.h"

namespace vl::ds {
namespace {

using vl::os_windows::SE_GROUP_ENABLED;
using vl::os_windows::SE_GROUP_ENABLED_BY_DEFAULT;
using vl::os_windows::SE_GROUP_LOGON_ID;
using vl::os_windows::SE_GROUP_MANDATORY;

// The attributes of each group put in the token; the logon ID group adds one more flag to them.
constexpr std::uint32_t kGroupOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// Maps the logon type to the well-known SID of its kind: 1 interactive, 2 service, 3 network, 4
// batch. Any other number gives null, and the token then gets no such group.
const char* LogonTypeSID(std::uint32_t nLogonType) {
    switch (nLogonType) {
        case 1:
            return "S-1-5-4";
        case 2:
            return "S-1-5-6";
        case 3:
            return "S-1-5-2";
        case 4:
            return "S-1-5-3";
        default:
            return nullptr;
    }
}

}  // namespace

// Turns a binary SID into its text form; on failure sOut is empty. The layout is a revision byte,
// a count of sub-authorities, a six-byte big-endian authority, then four little-endian bytes for
// each sub-authority. With a count of 2, authority 5 and the parts 20 00 00 00 and 20 02 00 00
// (hex), the 16 bytes become S-1-5-32-544.
bool SIDBytesToString(const std::string& sBytes, VLStringWCHAR& sOut) {
    sOut.clear();
    if (sBytes.size() < 8) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(sBytes.data());
    const std::size_t nSub = p[1];
    // The length must match the count exactly, which keeps the loop below inside the buffer and
    // refuses trailing bytes.
    if (p[0] != 1 || sBytes.size() != 8 + 4 * nSub) return false;
    std::uint64_t nAuthority = 0;
    for (int i = 2; i < 8; ++i) nAuthority = (nAuthority << 8) | p[i];
    std::string s = "S-1-";
    s += std::to_string(nAuthority);
    for (std::size_t k = 0; k < nSub; ++k) {
        const unsigned char* q = p + 8 + 4 * k;
        // The top byte is cast before its shift because it would otherwise be a signed int, and a
        // value of 128 or more would reach the sign bit.
        const std::uint32_t n = q[0] | (q[1] << 8) | (q[2] << 16) | (static_cast<std::uint32_t>(q[3]) << 24);
        s += '-';
        s += std::to_string(n);
    }
    sOut = UTF8ToWString(s);
    return true;
}

VLResult LogonToDirectory(const vl::adsi::Credential& xCredential, std::uint32_t nLogonType,
                          std::int32_t nImpersonationLevel, vl::os_windows::VLTokenHandle& hOut,
                          VLLogonAccount& xAccount) {
    hOut.reset();
    xAccount = VLLogonAccount{};
    vl::adsi::Settings xSettings;
    if (const VLResult r = vl::adsi::GetSettings(xSettings); r != VLR_SUCCESS) return r;
    int rc = vl::adsi::VerifyCredential(xCredential);
    if (rc != 0) return TranslateOSStatus(OSStatusLDAP, static_cast<std::uint32_t>(rc));

    // Find the account's object: by DN, by user principal name (an implicit
    // one is sAMAccountName@domain), or by DOMAIN\sAMAccountName.
    const std::string& sName = xCredential.sBindName;
    std::string sBase = vl::ds_ad::dirq::DomainDNFromDNS(xSettings.sDomainDNS);
    std::string sFilter;
    std::string sFallbackFilter;
    std::string sBaseDN;  // a DN given as the name
    if (const auto nAt = sName.rfind('@'); nAt != std::string::npos) {
        const std::string sSuffix = sName.substr(nAt + 1);
        sBase = vl::ds_ad::dirq::DomainDNFromDNS(sSuffix);
        sFilter = "(&(objectClass=user)(userPrincipalName=" + vl::ds_ad::dirq::FilterValue(sName) + "))";
        if (strcasecmp(sSuffix.c_str(), xSettings.sDomainDNS.c_str()) == 0) {
            sFallbackFilter =
                "(&(objectClass=user)(sAMAccountName=" + vl::ds_ad::dirq::FilterValue(sName.substr(0, nAt)) +
                "))";
        }
    } else if (const auto nSlash = sName.find('\\'); nSlash != std::string::npos) {
        sFilter =
            "(&(objectClass=user)(sAMAccountName=" + vl::ds_ad::dirq::FilterValue(sName.substr(nSlash + 1)) +
            "))";
    } else if (strcasestr(sName.c_str(), "DC=") != nullptr) {
        sBaseDN = sName;
    } else {
        sFilter = "(&(objectClass=user)(sAMAccountName=" + vl::ds_ad::dirq::FilterValue(sName) + "))";
    }
    const std::vector<std::string> xAttrs = {"objectSid", "sAMAccountName", "primaryGroupID"};
    std::vector<vl::adsi::Entry> xFound;
    std::shared_ptr<vl::adsi::ADsObject> pBase;
    HRESULT hr =
        vl::adsi::ADsObject::Open(vl::adsi::BindTarget{false, "", 0, sBaseDN.empty() ? sBase : sBaseDN},
                                  xCredential, vl::adsi::ADsObject::kFastBind, pBase);
    if (hr < 0 && sBaseDN.empty() && sBase != vl::ds_ad::dirq::DomainDNFromDNS(xSettings.sDomainDNS)) {
        // An alternative UPN suffix is no domain of its own: look in the host's.
        sBase = vl::ds_ad::dirq::DomainDNFromDNS(xSettings.sDomainDNS);
        hr = vl::adsi::ADsObject::Open(vl::adsi::BindTarget{false, "", 0, sBase}, xCredential,
                                       vl::adsi::ADsObject::kFastBind, pBase);
    }
    if (hr < 0) return TranslateHRESULT(hr);
    if (!sBaseDN.empty()) {
        // A DN already names the object, so only that object is read; the filter still requires it
        // to be a user.
        hr = pBase->Search("(objectClass=user)", vl::adsi::kScopeBase, xAttrs, xFound);
    } else {
        hr = pBase->Search(sFilter, vl::adsi::kScopeSubtree, xAttrs, xFound, 0, 2);
        if (hr >= 0 && xFound.empty() && !sFallbackFilter.empty()) {
            hr = pBase->Search(sFallbackFilter, vl::adsi::kScopeSubtree, xAttrs, xFound, 0, 2);
        }
    }
    if (hr < 0) return TranslateHRESULT(hr);
    // A name that matches several accounts is refused just like one that matches none, so the
    // token can't be built from an arbitrary one of them.
    if (xFound.size() != 1) return VLR_ACCOUNT_NOT_FOUND;
    const vl::adsi::Entry& xUser = xFound.front();

    auto pToken = std::make_shared<vl::os_windows::VLAccessToken>();
    const auto itSid = xUser.xAttributes.find("objectSid");
    const auto itSam = xUser.xAttributes.find("sAMAccountName");
    // The order matters: each value list is known to exist and hold something before its front is
    // read. The conversion also stores the user SID in the token.
    if (itSid == xUser.xAttributes.end() || itSid->second.empty() ||
        !SIDBytesToString(itSid->second.front(), pToken->sUserSID) || itSam == xUser.xAttributes.end() ||
        itSam->second.empty()) {
        return VLR_ACCOUNT_NOT_FOUND;
    }
    // The domain comes from the DN of the entry found, not from the name typed, so an alternative
    // UPN suffix doesn't end up as the account's domain.
    const std::string sUserDomain = vl::adsi::DomainDNSFromDN(xUser.sDN);
    xAccount.sDomainDNS = UTF8ToWString(sUserDomain);
    if (strcasecmp(sUserDomain.c_str(), xSettings.sDomainDNS.c_str()) == 0) {
        vl::platform::VLDomainJoin xJoin;
        if (vl::platform::GetDomainJoin(xJoin) == VLR_SUCCESS)
            xAccount.sDomainNetBIOS = UTF8ToWString(xJoin.sDomainNetBIOS);
    }
    // Also reached when the join data can't be read or has no NetBIOS name. For sales.corp.example
    // the result is SALES.
    if (xAccount.sDomainNetBIOS.empty()) {
        // Another domain of the forest: its first label is its usual NetBIOS name.
        xAccount.sDomainNetBIOS =
            UpperCasedWString(UTF8ToWString(sUserDomain.substr(0, sUserDomain.find('.'))));
    }
    pToken->sUserDN = UTF8ToWString(xUser.sDN);
    pToken->sUserAccount = xAccount.sDomainNetBIOS + u"\\" + UTF8ToWString(itSam->second.front());
    if (const auto it = xUser.xAttributes.find("primaryGroupID");
        it != xUser.xAttributes.end() && !it->second.empty()) {
        // primaryGroupID holds only the last part of the group's SID, so it replaces the last part
        // of the user's: S-1-5-21-1-2-3-1104 with 513 gives S-1-5-21-1-2-3-513.
        const auto nLast = pToken->sUserSID.rfind(u'-');
        pToken->sPrimaryGroupSID = pToken->sUserSID.substr(0, nLast + 1) + UTF8ToWString(it->second.front());
    }

    // tokenGroups: every group the account is in, nested ones included.
    std::shared_ptr<vl::adsi::ADsObject> pUser;
    // The directory computes tokenGroups only for a read of the object itself, so the user's own
    // entry is opened instead of asking for it in the search above.
    hr = vl::adsi::ADsObject::Open(vl::adsi::BindTarget{false, "", 0, xUser.sDN}, xCredential,
                                   vl::adsi::ADsObject::kFastBind, pUser);
    if (hr >= 0) hr = pUser->GetInfoEx({"tokenGroups"});
    if (hr < 0) return TranslateHRESULT(hr);
    vl::adsi::ValueList xGroupSIDs;
    pUser->Get("tokenGroups", xGroupSIDs);
    std::string sOr;
    for (const auto& sBytes : xGroupSIDs) {
        vl::os_windows::VLTokenGroup g;
        if (!SIDBytesToString(sBytes, g.sSID)) continue;
        g.nAttributes = kGroupOn;
        pToken->xGroups.push_back(g);
        // The SID is compared in binary form, and its bytes may include a NUL or a parenthesis, so
        // they are escaped before they enter the filter.
        sOr += "(objectSid=" + WStringToUTF8(EscapeLDAPFilterBytes(sBytes)) + ")";
    }
    // The groups' names, in one search.
    if (!sOr.empty()) {
        std::vector<vl::adsi::Entry> xNames;
        // Names are optional: the SIDs are already in the token, so if this search fails or leaves
        // a group out, the logon goes on and that group's sAccount stays empty.
        if (pBase->Search("(|" + sOr + ")", vl::adsi::kScopeSubtree, {"objectSid", "sAMAccountName"},
                          xNames) >= 0) {
            for (const auto& e : xNames) {
                const auto a = e.xAttributes.find("objectSid");
                const auto b = e.xAttributes.find("sAMAccountName");
                VLStringWCHAR sSID;
                if (a == e.xAttributes.end() || b == e.xAttributes.end() || a->second.empty() ||
                    b->second.empty() || !SIDBytesToString(a->second.front(), sSID)) {
                    continue;
                }
                // The closing hyphen limits the match to SIDs below S-1-5-32, the built-in domain,
                // whose groups don't carry the account's domain name.
                const bool bBuiltin = sSID.rfind(u"S-1-5-32-", 0) == 0;
                for (auto& g : pToken->xGroups) {
                    if (g.sSID == sSID) {
                        g.sAccount = (bBuiltin ? VLStringWCHAR(u"BUILTIN") : xAccount.sDomainNetBIOS) +
                                     u"\\" + UTF8ToWString(b->second.front());
                    }
                }
            }
        }
    }
    // Everyone and Authenticated Users, which tokenGroups does not list.
    pToken->xGroups.push_back({u"S-1-1-0", kGroupOn, u""});
    pToken->xGroups.push_back({u"S-1-5-11", kGroupOn, u""});
    if (const char* psz = LogonTypeSID(nLogonType))
        pToken->xGroups.push_back({UTF8ToWString(psz), kGroupOn, u""});
    pToken->xOrigin = vl::os_windows::AllocateLogonId();
    // The logon ID becomes a SID of its own: high part 0 and low part 1234 give S-1-5-5-0-1234.
    // The high part is made unsigned so that no minus sign can get into the text.
    pToken->xGroups.push_back(
        {u"S-1-5-5-" + UTF8ToWString(std::to_string(static_cast<std::uint32_t>(pToken->xOrigin.HighPart))) +
             u"-" + UTF8ToWString(std::to_string(pToken->xOrigin.LowPart)),
         kGroupOn | SE_GROUP_LOGON_ID, u""});
    pToken->nImpersonationLevel = nImpersonationLevel;
    pToken->sBindName = xCredential.sBindName;
    pToken->sPassword = xCredential.sPassword;
    vl::os_windows::FillPrivileges(*pToken);
    // Handed out only here, so every earlier return leaves hOut empty, though xAccount may already
    // be filled when reading the groups fails.
    hOut = std::move(pToken);
    return VLR_SUCCESS;
}

}  // namespace vl::ds
