/*
 * Translates the names of Active Directory objects from one format to another by asking the
 * directory itself. A translation picks a place to bind, lets Resolve turn the source name into
 * one directory entry, lets Render build the target form from that entry's DN and attributes, and
 * finally trims what the format does not want. The Convert functions wrap this, mostly by asking
 * the global catalog first and then a domain worked out from the name's own text. The rest changes
 * a user's password, finds a computer's DNS host name, and hands the security layer its directory
 * callbacks through a shared, locked singleton.
 */
#include "common/ds/vl_ds_names.h"

#include <strings.h>

#include <set>

#include "common/core/vl_guid.h"
#include "common/ds/vl_ds_adsbind.h"
#include "common/ds/vl_ds_adscache.h"
#include "common/ds/vl_ds_dirquery.h"
#include "common/ds/vl_ds_escape.h"
#include "common/ds/vl_ds_resolver.h"
#include "common/ds/vl_ds_topology.h"
#include "common/fs/vl_os_sid.h"
#include "common/platform/vl_domain_join.h"

namespace vl::ds_ad {
namespace {

using vl::adsi::Entry;
namespace os = vl::os_windows;

// The name had none of the forms the domain step knows.
constexpr VLResult kNoRecognisedForm = 92;

// Case is folded byte by byte, which is enough for NetBIOS names, DNS names and the ASCII parts of
// a DN.
bool EqualNoCase(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// What the target forms are made from (objectClass keeps every entry
// non-empty, so that a found entry is never taken for an unread one).
const std::vector<std::string> kNameAttributes = {"objectClass", "objectGUID",        "sAMAccountName",
                                                  "displayName", "userPrincipalName", "servicePrincipalName"};

// The translator of one call: where it looks and which naming contexts it
// answers for.
struct Translator {
    // TranslateNameImpl must fill xTarget, the scope and xDomains before Resolve or Render is
    // called; both methods are const and read them without further checks.
    dirq::Target xTarget;
    bool bForest = false;  // the global catalog: every domain of the forest
    std::string sScopeNC;  // otherwise the one domain it is bound to
    // Serves three purposes: turning a domain prefix into a naming context, dropping search hits
    // outside the domains, and supplying the NetBIOS and DNS names for rendering. DomainByName
    // returns a pointer into this vector, so it must not change while such a pointer is in use.
    std::vector<dirq::Domain> xDomains;

    // Accepts the NetBIOS and the DNS name alike. A caller whose format allows only the DNS name
    // has to compare sDNS again, as the UPN and canonical branches of Resolve do.
    const dirq::Domain* DomainByName(const std::string& s) const {
        for (const auto& d : xDomains) {
            if (EqualNoCase(d.sNetBIOS, s) || EqualNoCase(d.sDNS, s)) return &d;
        }
        return nullptr;
    }

    // Every object below a domain naming context that matches the filter,
    // with the attributes the target forms are made from.
    VLResult FindAll(const std::string& sFilter, std::vector<Entry>& xOut,
                     const std::string& sBase = "") const {
        xOut.clear();
        std::vector<Entry> xFound;
        // An explicit base wins. Otherwise a forest search starts at the empty base, the top of
        // the catalog, and any other search starts at the scope's naming context.
        const std::string sRealBase = !sBase.empty() ? sBase : (bForest ? std::string() : sScopeNC);
        const VLResult r =
            dirq::Search(xTarget, sRealBase, vl::adsi::kScopeSubtree, sFilter, kNameAttributes, xFound);
        if (r != VLR_SUCCESS) return r;
        std::set<std::string> xSeen;
        for (auto& e : xFound) {
            // A catalog search from the top also passes the configuration and
            // schema: only domain objects have names to translate.
            if (dirq::DomainOfDN(xDomains, e.sDN) == nullptr) continue;
            // The lower-cased key makes two spellings of one DN count once; otherwise FindOne
            // would report a single object as ambiguous. The key is a copy, so the entry keeps the
            // DN as the server wrote it.
            std::string sKey = e.sDN;
            if (xSeen.insert(LowerCaseString(sKey)).second) xOut.push_back(std::move(e));
        }
        return VLR_SUCCESS;
    }

    // Succeeds only on exactly one match. Two or more give VLR_DS_MULTIPLE_MATCHES instead of an
    // arbitrary first hit, and xOut is left untouched on every failure.
    VLResult FindOne(const std::string& sFilter, Entry& xOut, const std::string& sBase = "") const {
        std::vector<Entry> xFound;
        const VLResult r = FindAll(sFilter, xFound, sBase);
        if (r != VLR_SUCCESS) return r;
        if (xFound.empty()) return VLR_DS_OBJECT_NOT_FOUND;
        if (xFound.size() > 1) return VLR_DS_MULTIPLE_MATCHES;
        xOut = std::move(xFound.front());
        return VLR_SUCCESS;
    }

    // Reads one object directly, without the domain filter of FindAll. sBase can be a plain DN or
    // one of the "<GUID=...>" and "<SID=...>" forms that Active Directory accepts in place of a
    // DN. Both missing-object codes become VLR_DS_OBJECT_NOT_FOUND, because Resolve tests for that
    // one code before it tries another form.
    VLResult ReadDN(const std::string& sBase, Entry& xOut) const {
        const VLResult r = dirq::Read(xTarget, sBase, kNameAttributes, xOut);
        if (r != VLR_SUCCESS)
            return r == VLR_DS_OBJECT_NOT_FOUND || r == VLR_FILE_NOT_FOUND ? VLR_DS_OBJECT_NOT_FOUND : r;
        return VLR_SUCCESS;
    }

    VLResult Resolve(std::int32_t nType, const VLStringWCHAR& sName, Entry& xFound) const;
    VLResult Render(std::int32_t nType, const Entry& xFound, VLStringWCHAR& sOut) const;
};

// Each branch ends with one entry or an error. VLR_DS_OBJECT_NOT_FOUND and VLR_INVALID_DATA mean
// that the name does not work in this form, and the branch for unknown names relies on them to
// move on; any other code is a final answer.
VLResult Translator::Resolve(std::int32_t nType, const VLStringWCHAR& sName, Entry& xFound) const {
    const std::string sUTF8 = WStringToUTF8(sName);
    switch (nType) {
        case ADS_NAME_TYPE_1779: {
            vl::ds::VLDistinguishedName xDN(sName);
            // Text that does not parse as a DN is reported as not found without a request to the
            // server, so that the branch for unknown names can go on to the next form.
            if (!xDN.IsValid() || !xDN.IsParsed() || xDN.GetComponents().empty())
                return VLR_DS_OBJECT_NOT_FOUND;
            return ReadDN(sUTF8, xFound);
        }
        case ADS_NAME_TYPE_NT4: {
            const auto nSlash = sName.find(u'\\');
            if (nSlash == VLStringWCHAR::npos || nSlash == 0) return VLR_DS_OBJECT_NOT_FOUND;
            const dirq::Domain* pDomain = DomainByName(WStringToUTF8(sName.substr(0, nSlash)));
            if (pDomain == nullptr) return VLR_DS_OBJECT_NOT_FOUND;
            const VLStringWCHAR sAccount = sName.substr(nSlash + 1);
            // "CORP\" with nothing after the backslash names the domain itself. The entry gets the
            // DN of the naming context and no attributes; Render reads them later if the target
            // form needs them.
            if (sAccount.empty()) {
                xFound = Entry{pDomain->sNC, {}};
                return VLR_SUCCESS;
            }
            // The search is confined to the named domain because sAMAccountName is unique only
            // within one domain; the same account name elsewhere in the forest must not count as a
            // second match.
            return FindOne("(sAMAccountName=" + dirq::FilterValue(sAccount) + ")", xFound, pDomain->sNC);
        }
        case ADS_NAME_TYPE_DISPLAY:
            return FindOne("(displayName=" + dirq::FilterValue(sName) + ")", xFound);
        case ADS_NAME_TYPE_GUID: {
            const VLStringWCHAR sGUID = NormalizeGUIDString(false, sName);
            // The normalized text has 32 hex digits, 4 dashes and 2 braces, 38 characters in all.
            // Taking 36 characters from position 1 strips the braces for the "<GUID=...>" form.
            if (sGUID.size() != 38) return VLR_INVALID_DATA;
            return ReadDN("<GUID=" + WStringToUTF8(sGUID.substr(1, 36)) + ">", xFound);
        }
        case ADS_NAME_TYPE_USER_PRINCIPAL_NAME: {
            // The stored attribute comes first. Only a plain miss leads on to the implicit name,
            // so an ambiguous match or a failed search is returned as it is.
            VLResult r = FindOne("(userPrincipalName=" + dirq::FilterValue(sName) + ")", xFound);
            if (r != VLR_DS_OBJECT_NOT_FOUND) return r;
            // The implicit name: account@dns-domain.
            const auto nAt = sName.rfind(u'@');
            if (nAt == VLStringWCHAR::npos || nAt == 0 || nAt + 1 == sName.size()) return r;
            const dirq::Domain* pDomain = DomainByName(WStringToUTF8(sName.substr(nAt + 1)));
            // DomainByName would also accept a NetBIOS name after the '@', but the implicit form
            // is defined with the DNS name only. In all these exits r still holds
            // VLR_DS_OBJECT_NOT_FOUND.
            if (pDomain == nullptr || !EqualNoCase(pDomain->sDNS, WStringToUTF8(sName.substr(nAt + 1))))
                return r;
            return FindOne("(sAMAccountName=" + dirq::FilterValue(sName.substr(0, nAt)) + ")", xFound,
                           pDomain->sNC);
        }
        case ADS_NAME_TYPE_SERVICE_PRINCIPAL_NAME:
            return FindOne("(servicePrincipalName=" + dirq::FilterValue(sName) + ")", xFound);
        case ADS_NAME_TYPE_SID_OR_SID_HISTORY_NAME: {
            // The text is parsed to binary and written out again, so the read uses the canonical
            // spelling and the binary form is at hand for the search further down.
            const os::VLBinarySID xSID = os::GetSIDFromString(sName);
            if (xSID.empty()) return VLR_INVALID_DATA;
            VLStringWCHAR sCanonical;
            os::GetStringFromSID(sCanonical, xSID);
            VLResult r = ReadDN("<SID=" + WStringToUTF8(sCanonical) + ">", xFound);
            if (r != VLR_DS_OBJECT_NOT_FOUND) return r;
            // An object migrated from another domain keeps its former SID in sIDHistory. The
            // attribute is binary, so the filter carries the escaped bytes and not the text form.
            return FindOne("(sIDHistory=" + WStringToUTF8(vl::ds::EscapeLDAPFilterBytes(xSID)) + ")", xFound);
        }
        case ADS_NAME_TYPE_CANONICAL:
        case ADS_NAME_TYPE_CANONICAL_EX: {
            // Both canonical types share this branch because SplitCanonicalName treats '/' and the
            // newline of the extended form as the same separator.
            const VLStringListW xParts = SplitCanonicalName(sName);
            if (xParts.empty() || xParts.front().empty()) return VLR_DS_OBJECT_NOT_FOUND;
            const dirq::Domain* pDomain = DomainByName(WStringToUTF8(xParts.front()));
            if (pDomain == nullptr || !EqualNoCase(pDomain->sDNS, WStringToUTF8(xParts.front()))) {
                return VLR_DS_OBJECT_NOT_FOUND;
            }
            // Walks down from the domain, one level for each part. "corp.example/Staff/Printers"
            // searches directly below DC=corp,DC=example for name=Staff, then directly below that
            // hit for name=Printers. A level with no child or with several ends the walk.
            Entry xCurrent{pDomain->sNC, {}};
            std::size_t i = 0;
            for (const auto& sPart : xParts) {
                // The first part is the domain, already resolved above. Empty parts are skipped
                // too, so "corp.example/" yields the domain object itself, without attributes.
                if (i++ == 0 || sPart.empty()) continue;
                std::vector<Entry> xChildren;
                const VLResult r =
                    dirq::Search(xTarget, xCurrent.sDN, vl::adsi::kScopeOneLevel,
                                 "(name=" + dirq::FilterValue(sPart) + ")", kNameAttributes, xChildren);
                if (r != VLR_SUCCESS) return r;
                if (xChildren.empty()) return VLR_DS_OBJECT_NOT_FOUND;
                if (xChildren.size() > 1) return VLR_DS_MULTIPLE_MATCHES;
                xCurrent = std::move(xChildren.front());
            }
            xFound = std::move(xCurrent);
            return VLR_SUCCESS;
        }
        // Collects the candidate forms from characters in the text and calls Resolve again for
        // each. The list never contains ADS_NAME_TYPE_UNKNOWN, so the recursion is one level deep.
        // The name must not be empty, which TranslateNameImpl has checked.
        case ADS_NAME_TYPE_UNKNOWN: {
            // The forms a name can take, most specific first; the first that
            // finds the object wins.
            std::vector<std::int32_t> xTry;
            if (sName.size() > 4 && (sName[0] == u'S' || sName[0] == u's') && sName[1] == u'-' &&
                !os::GetSIDFromString(sName).empty()) {
                xTry.push_back(ADS_NAME_TYPE_SID_OR_SID_HISTORY_NAME);
            }
            if (sName[0] == u'{' && !NormalizeGUIDString(false, sName).empty())
                xTry.push_back(ADS_NAME_TYPE_GUID);
            if (sName.find(u'=') != VLStringWCHAR::npos) xTry.push_back(ADS_NAME_TYPE_1779);
            // A name with a slash can be canonical or a service principal name. "HOST/web01" is
            // tried as canonical first, misses because HOST is not the DNS name of a domain, and
            // is then tried as a service principal name and last as a display name.
            if (sName.find(u'/') != VLStringWCHAR::npos || sName.find(u'\n') != VLStringWCHAR::npos) {
                xTry.push_back(ADS_NAME_TYPE_CANONICAL);
            }
            if (sName.find(u'\\') != VLStringWCHAR::npos) xTry.push_back(ADS_NAME_TYPE_NT4);
            if (sName.find(u'@') != VLStringWCHAR::npos) xTry.push_back(ADS_NAME_TYPE_USER_PRINCIPAL_NAME);
            if (sName.find(u'/') != VLStringWCHAR::npos) xTry.push_back(ADS_NAME_TYPE_SERVICE_PRINCIPAL_NAME);
            // Any text can be a display name, so this form is always in the list and comes last.
            xTry.push_back(ADS_NAME_TYPE_DISPLAY);
            VLResult r = VLR_DS_OBJECT_NOT_FOUND;
            for (const std::int32_t n : xTry) {
                r = Resolve(n, sName, xFound);
                // Only a miss or unusable text moves on to the next form. Success, an ambiguous
                // match or a failed request ends the loop, so that a real error is not hidden by a
                // later miss.
                if (r != VLR_DS_OBJECT_NOT_FOUND && r != VLR_INVALID_DATA) return r;
            }
            return VLR_DS_OBJECT_NOT_FOUND;
        }
        default:
            return VLR_INVALID_PARAMETER;
    }
}

// Does as little as the target form needs: the DN form takes the entry as it is, the canonical
// forms need only the domain list, and the others need attributes. A form the object has no value
// for gives VLR_DS_ATTRIBUTE_NOT_FOUND.
VLResult Translator::Render(std::int32_t nType, const Entry& xFound, VLStringWCHAR& sOut) const {
    sOut.clear();
    const std::string& sDN = xFound.sDN;
    if (nType == ADS_NAME_TYPE_1779) {
        sOut = UTF8ToWString(sDN);
        return VLR_SUCCESS;
    }
    const dirq::Domain* pDomain = dirq::DomainOfDN(xDomains, sDN);
    if (nType == ADS_NAME_TYPE_CANONICAL || nType == ADS_NAME_TYPE_CANONICAL_EX) {
        if (pDomain == nullptr) return VLR_DS_ATTRIBUTE_NOT_FOUND;
        return BuildCanonicalName(UTF8ToWString(sDN), UTF8ToWString(pDomain->sNC),
                                  UTF8ToWString(pDomain->sDNS), nType == ADS_NAME_TYPE_CANONICAL_EX, sOut)
                   ? VLR_SUCCESS
                   : VLR_DS_ATTRIBUTE_NOT_FOUND;
    }
    // An entry that Resolve made for a domain itself has no attributes yet and is read here. xRead
    // is declared outside the block because the reference e may point to it until the end of the
    // method.
    Entry xRead;
    if (xFound.xAttributes.empty()) {
        if (const VLResult r = dirq::Read(xTarget, sDN, kNameAttributes, xRead); r != VLR_SUCCESS) return r;
    }
    const Entry& e = xFound.xAttributes.empty() ? xRead : xFound;
    std::string sValue;
    switch (nType) {
        case ADS_NAME_TYPE_NT4:
            if (pDomain == nullptr || pDomain->sNetBIOS.empty()) return VLR_DS_ATTRIBUTE_NOT_FOUND;
            // The domain object renders as "CORP\" and an account in it as "CORP\svc1".
            // TranslateNameImpl removes the trailing backslash of the first.
            if (EqualNoCase(sDN, pDomain->sNC)) {
                sValue = pDomain->sNetBIOS + "\\";
            } else {
                const std::string sSAM = dirq::Value(e, "sAMAccountName");
                if (sSAM.empty()) return VLR_DS_ATTRIBUTE_NOT_FOUND;
                sValue = pDomain->sNetBIOS + "\\" + sSAM;
            }
            break;
        case ADS_NAME_TYPE_GUID: {
            const std::string sBytes = dirq::Value(e, "objectGUID");
            // This branch writes sOut directly and skips the check for an empty value below, so it
            // has to clear a partial result itself.
            if (GUIDBytesToString(sOut, sBytes, false) != VLR_SUCCESS) {
                sOut.clear();
                return VLR_DS_ATTRIBUTE_NOT_FOUND;
            }
            return VLR_SUCCESS;
        }
        case ADS_NAME_TYPE_DISPLAY:
            sValue = dirq::Value(e, "displayName");
            break;
        case ADS_NAME_TYPE_USER_PRINCIPAL_NAME:
            sValue = dirq::Value(e, "userPrincipalName");
            break;
        case ADS_NAME_TYPE_SERVICE_PRINCIPAL_NAME:
            // This attribute can hold several values in the directory; the result is the single
            // one that dirq::Value returns.
            sValue = dirq::Value(e, "servicePrincipalName");
            break;
        default:
            return VLR_INVALID_PARAMETER;
    }
    if (sValue.empty()) return VLR_DS_ATTRIBUTE_NOT_FOUND;
    sOut = UTF8ToWString(sValue);
    return VLR_SUCCESS;
}

// The domain D of the domain binding, from the hint.
VLResult DomainFromHint(const VLStringWCHAR& sHint, VLStringWCHAR& sDomain) {
    // The hint forms are tested in a fixed order: a DN with "DC=", a DNS name with a dot, an
    // account with a backslash, and otherwise a NetBIOS name taken as it stands. The DN must come
    // first because its values may contain dots or backslashes. An empty hint passes through with
    // success and an empty domain, which TranslateNameImpl then rejects.
    sDomain.clear();
    if (sHint.find(u"DC=") != VLStringWCHAR::npos) {
        const VLStringWCHAR sDomainFDN = GetDomainFDNFromFDN(sHint);
        if (sDomainFDN.empty()) return VLR_INVALID_PARAMETER;
        // For DC=corp,DC=example this gives "CORP", the trailing backslash already trimmed. The
        // call binds to the catalog, which does not use DomainFromHint, so the recursion ends
        // there.
        const VLResult r = TranslateNameUsingGC(vl::ds::ds_name_format_fdn,
                                                vl::ds::ds_name_format_nt4_account, sDomainFDN, sDomain);
        if (VLSucceeded(r)) return r;
        // The catalog is what failed: the domain's own DC knows its crossRef.
        std::vector<dirq::Domain> xDomains;
        const std::string sNC = WStringToUTF8(sDomainFDN);
        if (dirq::GetDomains(dirq::Target{false, "", sNC}, xDomains) == VLR_SUCCESS) {
            for (const auto& d : xDomains) {
                if (EqualNoCase(d.sNC, sNC) && !d.sNetBIOS.empty()) {
                    sDomain = UTF8ToWString(d.sNetBIOS);
                    return VLR_SUCCESS;
                }
            }
        }
        // When the fallback finds nothing either, the caller gets the catalog's error, not that of
        // the second attempt.
        return r;
    }
    if (sHint.find(u'.') != VLStringWCHAR::npos) return GetNT4DomainNameFromDNSName(sHint, sDomain);
    VLStringWCHAR sAccount;
    if (sHint.find(u'\\') != VLStringWCHAR::npos)
        return os::GetDomainAndSAMFromDomainAccount(sHint, sDomain, sAccount);
    sDomain = sHint;
    return VLR_SUCCESS;
}

// Runs in a fixed order: binding, format check, domain list, scope, Resolve, Render, trimming.
// sOut is filled only at the very end, so it stays empty on every failure.
VLResult TranslateNameImpl(const VLStringWCHAR& sHint, const VLStringWCHAR& sNameIn, std::int32_t eBind,
                           std::int32_t eSource, std::int32_t eTarget, VLStringWCHAR& sOut) {
    sOut.clear();
    if (sNameIn.empty()) return VLR_INVALID_PARAMETER;
    Translator x;
    switch (eBind) {
        case name_translate_bind_gc:
            // The hint must fit the binding: the catalog takes none, while the server and domain
            // bindings cannot work without one.
            if (!sHint.empty()) return VLR_INVALID_PARAMETER;
            x.xTarget.bGC = true;
            x.bForest = true;
            break;
        case name_translate_bind_server:
            if (sHint.empty()) return VLR_INVALID_PARAMETER;
            // Only the server name is known at this point. The naming context of that server is
            // read further down, once the binding is complete.
            x.xTarget.sServer = WStringToUTF8(sHint);
            break;
        case name_translate_bind_domain: {
            VLStringWCHAR sDomain;
            const VLResult r = DomainFromHint(sHint, sDomain);
            // VLR_NO_OPERATION is let through as well; whether the domain name is empty then
            // decides if the hint was usable.
            if (r != VLR_SUCCESS && r != VLR_NO_OPERATION) return r;
            if (sDomain.empty()) return VLR_INVALID_PARAMETER;
            std::vector<dirq::Domain> xDomains;
            // The default target is used because the domain is known only by its NetBIOS name so
            // far; the list supplies the naming context to bind to.
            if (const VLResult rd = dirq::GetDomains(dirq::Target{}, xDomains); rd != VLR_SUCCESS) return rd;
            const std::string sWanted = WStringToUTF8(sDomain);
            const dirq::Domain* pFound = nullptr;
            for (const auto& d : xDomains) {
                if (EqualNoCase(d.sNetBIOS, sWanted)) pFound = &d;
            }
            if (pFound == nullptr) return VLR_NO_SUCH_DOMAIN;
            // pFound points into xDomains, so the naming context is copied out before the vector
            // is moved.
            x.xTarget.sDomainDN = pFound->sNC;
            x.sScopeNC = pFound->sNC;
            x.xDomains = std::move(xDomains);
            break;
        }
        default:
            return VLR_INVALID_PARAMETER;
    }
    // 0 means that the format cannot be used on this side. A SID or an unknown format, for
    // example, is valid as a source but not as a target.
    const std::int32_t nSourceType = GetSourceNameType(eSource);
    if (nSourceType == 0) return VLR_INVALID_PARAMETER;
    const std::int32_t nTargetType = GetTargetNameType(eTarget);
    if (nTargetType == 0) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sName = sNameIn;
    // Text that is not a GUID ends the call here with VLR_INVALID_DATA, before Resolve sends
    // anything.
    if (eSource == vl::ds::ds_name_format_guid) {
        sName = NormalizeGUIDString(false, sNameIn);
        if (sName.empty()) return VLR_INVALID_DATA;
    }
    // The domain binding has loaded its list already; the other two bindings read it through their
    // own target.
    if (x.xDomains.empty()) {
        if (const VLResult r = dirq::GetDomains(x.xTarget, x.xDomains); r != VLR_SUCCESS) return r;
    }
    // A read with an empty base returns the server's rootDSE, whose defaultNamingContext is the
    // domain that the server holds. Without this step sScopeNC would stay empty and FindAll would
    // have no domain to start from.
    if (eBind == name_translate_bind_server) {
        vl::adsi::Entry xRoot;
        if (const VLResult r = dirq::Read(x.xTarget, "", {"defaultNamingContext"}, xRoot); r != VLR_SUCCESS)
            return r;
        x.sScopeNC = dirq::Value(xRoot, "defaultNamingContext");
    }
    Entry xFound;
    if (const VLResult r = x.Resolve(nSourceType, sName, xFound); r != VLR_SUCCESS) return r;
    VLStringWCHAR sValue;
    if (const VLResult r = x.Render(nTargetType, xFound, sValue); r != VLR_SUCCESS) {
        return r == VLR_FILE_NOT_FOUND ? VLR_DS_OBJECT_NOT_FOUND : r;
    }
    // Removes the separator left over when the object is a domain: "CORP\" becomes "CORP" and
    // "corp.example/" becomes "corp.example". For the DNS domain format the canonical name is cut
    // at its first slash, so "corp.example/Staff/Printers" becomes "corp.example".
    switch (eTarget) {
        case vl::ds::ds_name_format_nt4_account:
            TrimTrailingChar(sValue, u'\\');
            break;
        case vl::ds::ds_name_format_guid:
            sValue = NormalizeGUIDString(true, sValue);
            break;
        case vl::ds::ds_name_format_canonical:
            TrimTrailingChar(sValue, u'/');
            break;
        case vl::ds::ds_name_format_canonical_ex:
            TrimTrailingChar(sValue, u'\n');
            break;
        case vl::ds::ds_name_format_dns_domain:
            if (const auto n = sValue.find(u'/'); n != VLStringWCHAR::npos) sValue.resize(n);
            break;
        default:
            break;
    }
    sOut = std::move(sValue);
    return VLR_SUCCESS;
}

VLResult DomainAndSAMUsingDomain(const VLStringWCHAR& sName, std::int32_t eTarget, VLStringWCHAR& sOut) {
    sOut.clear();
    VLStringWCHAR sDomain, sAccount;
    if (const VLResult r = os::GetDomainAndSAMFromDomainAccount(sName, sDomain, sAccount); r != VLR_SUCCESS)
        return r;
    // A name without a backslash gets an empty hint, whatever domain the split returned, and the
    // domain binding answers an empty hint with VLR_INVALID_PARAMETER.
    if (sName.find(u'\\') == VLStringWCHAR::npos) sDomain.clear();
    return TranslateName(sDomain, sName, name_translate_bind_domain, vl::ds::ds_name_format_nt4_account,
                         eTarget, sOut);
}

VLResult CanonicalUsingDomain(const VLStringWCHAR& sName, std::int32_t eTarget, VLStringWCHAR& sOut) {
    sOut.clear();
    if (sName.empty() || sName[0] == u'/') return VLR_INVALID_PARAMETER;
    const VLStringWCHAR sDNS = sName.substr(0, sName.find(u'/'));
    VLStringWCHAR sNT4;
    if (const VLResult r = GetNT4DomainNameFromDNSName(sDNS, sNT4); !VLSucceeded(r)) return r;
    return TranslateName(sNT4, sName, name_translate_bind_domain, vl::ds::ds_name_format_canonical, eTarget,
                         sOut);
}

// The host's domain NetBIOS name from the domain join file.
VLStringWCHAR HostDomainNetBIOS() {
    vl::platform::VLDomainJoin xJoin;
    // An empty result means that no domain is known, and the caller then leaves the computer name
    // unqualified.
    if (vl::platform::GetDomainJoin(xJoin) != VLR_SUCCESS) return {};
    return UTF8ToWString(xJoin.sDomainNetBIOS);
}

// Gives GetDNSHostNameFromNT4ComputerName a file-local function whose address
// InstallADShimCallback can store.
VLResult Resolver(const VLStringWCHAR& sName, VLStringWCHAR& sOut) {
    return GetDNSHostNameFromNT4ComputerName(sName, sOut);
}

}  // namespace

// Returns 0 for a format that cannot be a source, such as the DNS domain; TranslateNameImpl turns
// that into VLR_INVALID_PARAMETER. A format added here also needs its name type handled in
// Translator::Resolve.
std::int32_t GetSourceNameType(std::int32_t eFormat) {
    switch (eFormat) {
        case vl::ds::ds_name_format_unknown:
            return ADS_NAME_TYPE_UNKNOWN;
        case vl::ds::ds_name_format_fdn:
            return ADS_NAME_TYPE_1779;
        case vl::ds::ds_name_format_nt4_account:
            return ADS_NAME_TYPE_NT4;
        case vl::ds::ds_name_format_display:
            return ADS_NAME_TYPE_DISPLAY;
        case vl::ds::ds_name_format_guid:
            return ADS_NAME_TYPE_GUID;
        case vl::ds::ds_name_format_canonical:
            return ADS_NAME_TYPE_CANONICAL;
        case vl::ds::ds_name_format_upn:
            return ADS_NAME_TYPE_USER_PRINCIPAL_NAME;
        case vl::ds::ds_name_format_canonical_ex:
            return ADS_NAME_TYPE_CANONICAL_EX;
        case vl::ds::ds_name_format_spn:
            return ADS_NAME_TYPE_SERVICE_PRINCIPAL_NAME;
        case vl::ds::ds_name_format_sid:
            return ADS_NAME_TYPE_SID_OR_SID_HISTORY_NAME;
        default:
            return 0;
    }
}

// Returns 0 for a format that cannot be a target, such as a SID. A name type added here also needs
// a branch in Translator::Render.
std::int32_t GetTargetNameType(std::int32_t eFormat) {
    switch (eFormat) {
        case vl::ds::ds_name_format_fdn:
            return ADS_NAME_TYPE_1779;
        case vl::ds::ds_name_format_nt4_account:
            return ADS_NAME_TYPE_NT4;
        case vl::ds::ds_name_format_display:
            return ADS_NAME_TYPE_DISPLAY;
        case vl::ds::ds_name_format_guid:
            return ADS_NAME_TYPE_GUID;
        case vl::ds::ds_name_format_canonical:
            return ADS_NAME_TYPE_CANONICAL;
        case vl::ds::ds_name_format_upn:
            return ADS_NAME_TYPE_USER_PRINCIPAL_NAME;
        case vl::ds::ds_name_format_canonical_ex:
            return ADS_NAME_TYPE_CANONICAL_EX;
        case vl::ds::ds_name_format_spn:
            return ADS_NAME_TYPE_SERVICE_PRINCIPAL_NAME;
        // There is no name type for a DNS domain, so it is rendered as a canonical name and
        // TranslateNameImpl keeps only the part before the first slash.
        case vl::ds::ds_name_format_dns_domain:
            return ADS_NAME_TYPE_CANONICAL;
        default:
            return 0;
    }
}

// Checks that the DN ends in the naming context, then writes the remaining components in reverse,
// from the top container down to the object. CN=Printers,OU=Staff,DC=corp,DC=example with
// DC=corp,DC=example gives "corp.example/Staff/Printers"; the naming context itself gives
// "corp.example/".
bool BuildCanonicalName(const VLStringWCHAR& sDN, const VLStringWCHAR& sNC, const VLStringWCHAR& sDNS,
                        bool bExtended, VLStringWCHAR& sOut) {
    sOut.clear();
    vl::ds::VLDistinguishedName xDN(sDN), xNC(sNC);
    if (!xDN.IsValid() || !xDN.IsParsed() || !xNC.IsValid() || !xNC.IsParsed() || sDNS.empty()) return false;
    const auto& xParts = xDN.GetComponents();
    const auto& xNCParts = xNC.GetComponents();
    if (xParts.size() < xNCParts.size()) return false;
    // The number of components below the naming context: 4 - 2 = 2 in the example above, and 0 for
    // the domain itself. The size check before it keeps this unsigned subtraction from wrapping.
    const std::size_t nOwn = xParts.size() - xNCParts.size();
    // The tail is compared component by component, ignoring case and including every part of a
    // multi-valued RDN. A comparison of plain text would trip over different spacing.
    for (std::size_t i = 0; i < xNCParts.size(); ++i) {
        const auto& a = xParts[nOwn + i];
        const auto& b = xNCParts[i];
        if (a.size() != b.size()) return false;
        for (std::size_t j = 0; j < a.size(); ++j) {
            if (CompareWStringNoCase(a[j].first, b[j].first) != 0 ||
                CompareWStringNoCase(a[j].second, b[j].second) != 0) {
                return false;
            }
        }
    }
    VLStringWCHAR s = sDNS + u"/";
    // Counts down with the decrement inside the test, because i is unsigned and can never be below
    // zero. With nOwn = 0 the body does not run.
    for (std::size_t i = nOwn; i-- > 0;) {
        if (xParts[i].empty()) return false;
        for (const char16_t c : xParts[i].front().second) {
            // Slashes and backslashes inside a name are escaped, so that SplitCanonicalName does
            // not take them for separators.
            if (c == u'/' || c == u'\\') s += u'\\';
            s += c;
        }
        if (i > 0) s += u'/';
    }
    if (bExtended) {
        // A slash is always found, because one was put after sDNS. "corp.example/Staff/Printers"
        // becomes "corp.example/Staff", a newline and "Printers".
        const auto n = s.rfind(u'/');
        s[n] = u'\n';
    }
    sOut = std::move(s);
    return true;
}

// Reverses the escaping of BuildCanonicalName: "corp.example/R\/D" gives "corp.example" and "R/D".
// A backslash before any other character is kept as text. The list always has at least one part,
// and a trailing separator adds an empty one.
VLStringListW SplitCanonicalName(const VLStringWCHAR& sName) {
    VLStringListW xOut;
    VLStringWCHAR sPart;
    for (std::size_t i = 0; i < sName.size(); ++i) {
        const char16_t c = sName[i];
        if (c == u'\\' && i + 1 < sName.size() && (sName[i + 1] == u'/' || sName[i + 1] == u'\\')) {
            sPart += sName[++i];
        } else if (c == u'/' || c == u'\n') {
            xOut.push_back(sPart);
            sPart.clear();
        } else {
            sPart += c;
        }
    }
    xOut.push_back(sPart);
    return xOut;
}

VLResult TranslateName(const VLStringWCHAR& sDomainHint, const VLStringWCHAR& sName, std::int32_t eBind,
                       std::int32_t eSourceFormat, std::int32_t eTargetFormat, VLStringWCHAR& sOut) {
    // The output is cleared before the inputs are read, so a caller must not pass the same string
    // as sName and sOut. The same holds for the conversion functions that follow.
    sOut.clear();
    return dirq::Boundary(
        [&] { return TranslateNameImpl(sDomainHint, sName, eBind, eSourceFormat, eTargetFormat, sOut); });
}

VLResult TranslateNameUsingGC(std::int32_t eSourceFormat, std::int32_t eTargetFormat,
                              const VLStringWCHAR& sName, VLStringWCHAR& sOut) {
    return TranslateName(u"", sName, name_translate_bind_gc, eSourceFormat, eTargetFormat, sOut);
}

VLResult ConvertDomainAndSAMNameFormatUsingDomain(const VLStringWCHAR& sName, std::int32_t eTargetFormat,
                                                  VLStringWCHAR& sOut) {
    sOut.clear();
    return dirq::Boundary([&] { return DomainAndSAMUsingDomain(sName, eTargetFormat, sOut); });
}

// Tries the catalog first and then the domain in the name. When both fail, the caller sees only
// the error of the domain attempt.
VLResult ConvertDomainAndSAMNameFormat(const VLStringWCHAR& sName, std::int32_t eTargetFormat,
                                       VLStringWCHAR& sOut) {
    sOut.clear();
    return dirq::Boundary([&]() -> VLResult {
        if (VLSucceeded(TranslateNameUsingGC(vl::ds::ds_name_format_nt4_account, eTargetFormat, sName, sOut)))
            return 0;
        return DomainAndSAMUsingDomain(sName, eTargetFormat, sOut);
    });
}

VLResult ConvertDomainAndSAMNameFormat(const VLStringWCHAR& sDomain, const VLStringWCHAR& sAccount,
                                       std::int32_t eTargetFormat, VLStringWCHAR& sOut) {
    sOut.clear();
    return dirq::Boundary([&]() -> VLResult {
        // With an empty sDomain, sAccount has to carry its own domain, as in "CORP\svc1", and only
        // the catalog can answer it. A bare account misses there, and the empty hint then gives
        // VLR_INVALID_PARAMETER.
        const VLStringWCHAR sName = sDomain.empty() ? sAccount : sDomain + u"\\" + sAccount;
        if (VLSucceeded(TranslateNameUsingGC(vl::ds::ds_name_format_nt4_account, eTargetFormat, sName, sOut)))
            return 0;
        return TranslateName(sDomain, sName, name_translate_bind_domain, vl::ds::ds_name_format_nt4_account,
                             eTargetFormat, sOut);
    });
}

VLResult ConvertFDNNameFormatUsingDomain(const VLStringWCHAR& sFDN, std::int32_t eTargetFormat,
                                         VLStringWCHAR& sOut) {
    sOut.clear();
    return dirq::Boundary([&]() -> VLResult {
        // The hint comes from the DC= components of the name itself, so a DN without them is
        // refused before any request is made.
        const VLStringWCHAR sDomainFDN = GetDomainFDNFromFDN(sFDN);
        if (sDomainFDN.empty()) return VLR_INVALID_PARAMETER;
        return TranslateName(sDomainFDN, sFDN, name_translate_bind_domain, vl::ds::ds_name_format_fdn,
                             eTargetFormat, sOut);
    });
}

VLResult ConvertFDNNameFormat(const VLStringWCHAR& sFDN, std::int32_t eTargetFormat, VLStringWCHAR& sOut) {
    sOut.clear();
    if (VLSucceeded(TranslateNameUsingGC(vl::ds::ds_name_format_fdn, eTargetFormat, sFDN, sOut)))
        return VLR_SUCCESS;
    return ConvertFDNNameFormatUsingDomain(sFDN, eTargetFormat, sOut);
}

VLResult ConvertUPNNameFormatUsingDomain(const VLStringWCHAR& sUPN, std::int32_t eTargetFormat,
                                         VLStringWCHAR& sOut) {
    sOut.clear();
    return dirq::Boundary([&]() -> VLResult {
        // The part after the '@' becomes the hint, which DomainFromHint reads as a DNS name if it
        // has a dot and as a NetBIOS name otherwise. A suffix that names no domain therefore
        // cannot be resolved this way, only through the catalog.
        const auto nAt = sUPN.find(u'@');
        if (nAt == VLStringWCHAR::npos || nAt == 0 || nAt + 1 == sUPN.size()) return VLR_INVALID_PARAMETER;
        return TranslateName(sUPN.substr(nAt + 1), sUPN, name_translate_bind_domain,
                             vl::ds::ds_name_format_upn, eTargetFormat, sOut);
    });
}

VLResult ConvertUPNNameFormat(const VLStringWCHAR& sUPN, std::int32_t eTargetFormat, VLStringWCHAR& sOut) {
    sOut.clear();
    if (VLSucceeded(TranslateNameUsingGC(vl::ds::ds_name_format_upn, eTargetFormat, sUPN, sOut)))
        return VLR_SUCCESS;
    return ConvertUPNNameFormatUsingDomain(sUPN, eTargetFormat, sOut);
}

VLResult ConvertCanonicalNameFormatUsingDomain(const VLStringWCHAR& sName, std::int32_t eTargetFormat,
                                               VLStringWCHAR& sOut) {
    sOut.clear();
    return dirq::Boundary([&] { return CanonicalUsingDomain(sName, eTargetFormat, sOut); });
}

VLResult ConvertSIDToFDNUsingDomain(const VLStringWCHAR& sSID, VLStringWCHAR& sOut) {
    sOut.clear();
    return dirq::Boundary([&]() -> VLResult {
        // Dropping the last number of an account's SID leaves the SID of its domain:
        // S-1-5-21-1-2-3-1104 becomes S-1-5-21-1-2-3. The catalog translates that to the NetBIOS
        // name, which is the hint for looking up the full SID in the domain. This path thus still
        // needs a working catalog for its first step.
        const auto nDash = sSID.rfind(u'-');
        if (nDash == VLStringWCHAR::npos) return VLR_INVALID_PARAMETER;
        VLStringWCHAR sHint;
        if (const VLResult r = TranslateNameUsingGC(
                vl::ds::ds_name_format_sid, vl::ds::ds_name_format_nt4_account, sSID.substr(0, nDash), sHint);
            !VLSucceeded(r)) {
            return r;
        }
        return TranslateName(sHint, sSID, name_translate_bind_domain, vl::ds::ds_name_format_sid,
                             vl::ds::ds_name_format_fdn, sOut);
    });
}

VLResult ConvertSIDToFDN(const VLStringWCHAR& sSID, VLStringWCHAR& sOut) {
    sOut.clear();
    if (VLSucceeded(
            TranslateNameUsingGC(vl::ds::ds_name_format_sid, vl::ds::ds_name_format_fdn, sSID, sOut))) {
        return VLR_SUCCESS;
    }
    return ConvertSIDToFDNUsingDomain(sSID, sOut);
}

// There is no second attempt against a domain here, because a GUID contains nothing from which a
// domain could be derived.
VLResult ConvertGUIDToFDN(const void* pGUID, VLStringWCHAR& sOut) {
    sOut.clear();
    return dirq::Boundary([&]() -> VLResult {
        VLStringWCHAR sText;
        if (const VLResult r = os::GetStringFromGUID(sText, pGUID); r != VLR_SUCCESS) return r;
        return TranslateNameUsingGC(vl::ds::ds_name_format_guid, vl::ds::ds_name_format_fdn, sText, sOut);
    });
}

VLResult ConvertNameFormatByForm(const VLStringWCHAR& sName, std::int32_t eTargetFormat,
                                 VLStringWCHAR& sOut) {
    sOut.clear();
    // The order matters, because a DN may contain '@', a backslash or '/' in its values and must
    // be recognized before those are tested. Each form supplies its own domain hint; text with
    // none of them, such as a display name, gives kNoRecognisedForm.
    if (sName.find(u"DC=") != VLStringWCHAR::npos)
        return ConvertFDNNameFormatUsingDomain(sName, eTargetFormat, sOut);
    if (sName.find(u'@') != VLStringWCHAR::npos)
        return ConvertUPNNameFormatUsingDomain(sName, eTargetFormat, sOut);
    if (sName.find(u'\\') != VLStringWCHAR::npos) {
        return ConvertDomainAndSAMNameFormatUsingDomain(sName, eTargetFormat, sOut);
    }
    if (sName.find(u'/') != VLStringWCHAR::npos)
        return ConvertCanonicalNameFormatUsingDomain(sName, eTargetFormat, sOut);
    return kNoRecognisedForm;
}

// The catalog tries every form that Resolve can guess. The second attempt knows only the four
// forms that carry a domain, so bare SIDs, GUIDs and display names are answered by the catalog or
// not at all.
VLResult ConvertNameFormat(const VLStringWCHAR& sName, std::int32_t eTargetFormat, VLStringWCHAR& sOut) {
    sOut.clear();
    if (VLSucceeded(TranslateNameUsingGC(vl::ds::ds_name_format_unknown, eTargetFormat, sName, sOut))) {
        return VLR_SUCCESS;
    }
    return ConvertNameFormatByForm(sName, eTargetFormat, sOut);
}

// Changes a password with the user's old one, unlike a reset: the old value is deleted and the new
// one added in a single request, and Active Directory accepts the change only if the old value is
// right.
VLResult ChangeUserPassword(vl::ds::VLDSContext& xContext, const VLADsPath& xUserPath,
                            const VLStringWCHAR& sOldPassword, const VLStringWCHAR& sNewPassword) {
    return dirq::Boundary([&]() -> VLResult {
        if (xContext.CheckGuard() != VLR_SUCCESS) return vl::ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT;
        if (xContext.m_nType != vl::ds::ds_type_active_directory) return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
        if (!xUserPath.m_bValid) return VLR_INVALID_PARAMETER;
        VLADsObjectPtr pUser;
        HRESULT hr = xADsOpenObject(xContext, xUserPath, u"", u"", 0, pUser);
        if (hr >= 0) {
            std::vector<vl::adsi::Modification> xChanges;
            // Space for both entries is reserved up front, because growing the vector could leave
            // password bytes in released memory that WipeValues cannot reach.
            xChanges.reserve(2);
            xChanges.push_back(vl::adsi::UnicodePwdModification(vl::adsi::ModOp::Delete, sOldPassword));
            xChanges.push_back(vl::adsi::UnicodePwdModification(vl::adsi::ModOp::Add, sNewPassword));
            // Both changes must go in one call with the delete first; Active Directory recognizes
            // a password change by this pair.
            hr = pUser->SetInfo(xChanges);
            // The values are wiped whatever result SetInfo returned, and hr is translated only
            // afterwards.
            vl::adsi::WipeValues(xChanges);
        }
        return TranslateHRESULT(hr);
    });
}

VLResult GetDNSHostNameFromNT4ComputerName(const VLStringWCHAR& sName, VLStringWCHAR& sOut) {
    sOut.clear();
    return dirq::Boundary([&]() -> VLResult {
        vl::ds::VLDSContext xContext(vl::ds::ds_type_active_directory);
        if (sName.empty()) return VLR_INVALID_PARAMETER;
        if (!xContext.m_bValid) return VLR_INVALID_PARAMETER;
        if (const VLResult r = xContext.UseExistingSecurityContext(); !VLSucceeded(r)) return r;
        VLStringWCHAR sAccount = sName;
        // A computer's sAMAccountName ends in '$'. Trimming before appending makes "WEB01" and
        // "WEB01$" both come out as "WEB01$".
        TrimTrailingChar(sAccount, u'$');
        sAccount += u'$';
        // A bare computer name belongs to the host's own domain.
        if (sAccount.find(u'\\') == VLStringWCHAR::npos) {
            const VLStringWCHAR sDomain = HostDomainNetBIOS();
            // If the host's domain is unknown the name stays bare, and neither lookup below finds
            // an account without a domain prefix.
            if (!sDomain.empty()) sAccount = sDomain + u"\\" + sAccount;
        }
        VLStringWCHAR sFDN;
        if (!VLSucceeded(TranslateNameUsingGC(vl::ds::ds_name_format_nt4_account, vl::ds::ds_name_format_fdn,
                                              sAccount, sFDN))) {
            if (const VLResult r = DomainAndSAMUsingDomain(sAccount, vl::ds::ds_name_format_fdn, sFDN);
                !VLSucceeded(r)) {
                return r;
            }
        }
        vl::adsi::Entry e;
        const std::string sDN = WStringToUTF8(sFDN);
        // The attribute is read through a target made from the computer's own DN, not through the
        // catalog that may have supplied that DN.
        if (const VLResult r = dirq::Read(dirq::Target{false, "", sDN}, sDN, {"dNSHostName"}, e);
            r != VLR_SUCCESS) {
            return r;
        }
        // A computer account without a registered host name is reported as a missing attribute,
        // not as success with an empty string.
        if (!dirq::HasValue(e, "dNSHostName")) return VLR_DS_ATTRIBUTE_NOT_FOUND;
        sOut = UTF8ToWString(dirq::Value(e, "dNSHostName"));
        LowerCaseWString(sOut);
        return VLR_SUCCESS;
    });
}

// Connects the security layer to the directory: it calls back through these pointers. All four are
// set while the lock is held, so nobody else who takes the lock sees only some of them. If the
// lock cannot be taken, nothing is changed.
VLResult InstallADShimCallback() {
    auto& xShim = os::VLDSToolsADShimSingleton::Instance();
    if (!xShim.Lock()) return VLR_SYNC_FAILURE;
    xShim.m_pfnResolver = &Resolver;
    xShim.m_pfnTypedResolver = &vl::ds::ResolveAccountInDirectory;
    xShim.m_pfnNameTranslator = &vl::ds::TranslateNameForSecurityLayer;
    xShim.m_pfnUnixIdResolver = &vl::ds::ResolveUnixIdInDirectory;
    xShim.Unlock();
    return VLR_SUCCESS;
}

// Clears under the same lock every pointer that InstallADShimCallback sets; a callback added there
// has to be cleared here too.
VLResult UninstallADShimCallback() {
    auto& xShim = os::VLDSToolsADShimSingleton::Instance();
    if (!xShim.Lock()) return VLR_SYNC_FAILURE;
    xShim.m_pfnResolver = nullptr;
    xShim.m_pfnTypedResolver = nullptr;
    xShim.m_pfnNameTranslator = nullptr;
    xShim.m_pfnUnixIdResolver = nullptr;
    xShim.Unlock();
    return VLR_SUCCESS;
}

}  // namespace vl::ds_ad
