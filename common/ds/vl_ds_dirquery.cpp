/*
 * Runs directory reads and searches as the calling thread's identity and turns their HRESULTs into
 * VLResult codes. Read is a base-scope Search, and each Search opens its own directory object
 * through Open. GetDomains uses both to list the forest's domains and keeps the answer in a
 * process-wide cache guarded by a mutex, which ForgetDomains empties. The remaining functions work
 * on values alone: they pick attributes from an entry, escape text and match DNs by suffix, which
 * is how DomainOfDN chooses from a domain list.
 */
#include "common/ds/vl_ds_dirquery.h"

#include <strings.h>

#include <map>
#include <mutex>

#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_escape.h"

namespace vl::ds_ad::dirq {
namespace {

// Opens the base as the calling thread's identity. A base without DC=
// components (rootDSE, "<GUID=...>") is looked for on a DC of the target's
// domain.
HRESULT Open(const Target& xTarget, const std::string& sBase, std::shared_ptr<vl::adsi::ADsObject>& pOut) {
    vl::adsi::Credential xCredential;
    if (!vl::ds::GetCurrentCredential(xCredential)) return E_ACCESSDENIED;
    vl::adsi::BindTarget xBind;
    xBind.bGC = xTarget.bGC;
    xBind.sServer = xTarget.sServer;
    xBind.sDN = sBase;
    if (xBind.sServer.empty() && vl::adsi::DomainDNSFromDN(sBase).empty()) {
        vl::adsi::Settings xSettings;
        if (vl::adsi::GetSettings(xSettings) != VLR_SUCCESS) return E_FAIL;
        std::vector<std::string> xHosts;
        const int rc = vl::adsi::LocateDomainControllers(
            xSettings, vl::adsi::DomainDNSFromDN(xTarget.sDomainDN), xTarget.bGC, xHosts);
        // An empty host list with rc 0 must still become an error; a success code here would let
        // Search use an object that was never opened.
        if (rc != 0 || xHosts.empty()) return LdapResultToHRESULT(rc != 0 ? rc : ldap_rc::LDAP_SERVER_DOWN);
        xBind.sServer = xHosts.front();
    }
    return vl::adsi::ADsObject::Open(xBind, xCredential, vl::adsi::ADsObject::kFastBind, pOut);
}

}  // namespace

// The filter matches any object, so base scope yields the named one or nothing. A search that
// succeeds with no entry is reported as not found.
VLResult Read(const Target& xTarget, const std::string& sDN, const std::vector<std::string>& xAttributes,
              vl::adsi::Entry& xOut) {
    xOut = vl::adsi::Entry{};
    std::vector<vl::adsi::Entry> xFound;
    const VLResult r = Search(xTarget, sDN, vl::adsi::kScopeBase, "(objectClass=*)", xAttributes, xFound);
    if (r != VLR_SUCCESS) return r;
    if (xFound.empty()) return VLR_DS_OBJECT_NOT_FOUND;
    xOut = std::move(xFound.front());
    return VLR_SUCCESS;
}

VLResult Search(const Target& xTarget, const std::string& sBase, int nScope, const std::string& sFilter,
                const std::vector<std::string>& xAttributes, std::vector<vl::adsi::Entry>& xOut,
                int nSizeLimit) {
    xOut.clear();
    // The empty DN is how LDAP addresses the root entry, so the name is mapped to it in any letter
    // case.
    const std::string sRealBase = strcasecmp(sBase.c_str(), "rootDSE") == 0 ? std::string() : sBase;
    std::shared_ptr<vl::adsi::ADsObject> p;
    HRESULT hr = Open(xTarget, sRealBase, p);
    if (hr >= 0) hr = p->Search(sFilter, nScope, xAttributes, xOut, 0, nSizeLimit);
    if (hr < 0) {
        // Drops entries gathered before the failure, so a caller never sees a partial result.
        xOut.clear();
        return TranslateHRESULT(hr);
    }
    return VLR_SUCCESS;
}

// The result points into e and is valid only as long as that entry is. An attribute with an empty
// value list counts as absent, which lets Value call front() unchecked.
const vl::adsi::ValueList* Values(const vl::adsi::Entry& e, const char* pszName) {
    const auto it = e.xAttributes.find(pszName);
    return it == e.xAttributes.end() || it->second.empty() ? nullptr : &it->second;
}

// Gives the first value only. An empty result can mean an absent attribute or an empty value;
// HasValue tells them apart.
std::string Value(const vl::adsi::Entry& e, const char* pszName) {
    const auto* p = Values(e, pszName);
    return p ? p->front() : std::string();
}

bool HasValue(const vl::adsi::Entry& e, const char* pszName) {
    return Values(e, pszName) != nullptr;
}

std::string FilterValue(const VLStringWCHAR& s) {
    return WStringToUTF8(vl::ds::EscapeLDAPFilterValue(s));
}
std::string FilterValue(const std::string& sUTF8) {
    return FilterValue(UTF8ToWString(sUTF8));
}

// Turns "example.com" into "DC=example,DC=com". Empty labels are skipped, so "example.com." gives
// the same. At the last label nPos becomes size + 1, which ends the loop.
std::string DomainDNFromDNS(const std::string& sDNS) {
    std::string sOut;
    std::size_t nPos = 0;
    while (nPos <= sDNS.size()) {
        std::size_t nEnd = sDNS.find('.', nPos);
        if (nEnd == std::string::npos) nEnd = sDNS.size();
        if (nEnd > nPos) {
            if (!sOut.empty()) sOut += ",";
            sOut +=
                "DC=" + WStringToUTF8(vl::ds::EscapeDNValue(UTF8ToWString(sDNS.substr(nPos, nEnd - nPos))));
        }
        nPos = nEnd + 1;
    }
    return sOut;
}

bool IsAtOrBelow(const std::string& sDN, const std::string& sBase) {
    if (sBase.empty()) return true;
    if (sDN.size() == sBase.size()) return strcasecmp(sDN.c_str(), sBase.c_str()) == 0;
    // Keeps nAt at 1 or more, so the index nAt - 1 below cannot wrap.
    if (sDN.size() < sBase.size() + 1) return false;
    const std::size_t nAt = sDN.size() - sBase.size();
    // For "OU=x,DC=a,DC=b" and base "DC=a,DC=b", nAt is 14 - 9 = 5 and the character at 4 is the
    // comma. Without the comma test "XDC=com" would count as below "DC=com".
    return sDN[nAt - 1] == ',' && strcasecmp(sDN.c_str() + nAt, sBase.c_str()) == 0;
}

namespace {

// The forest's domains change rarely: each target's answer is kept a while.
struct DomainCache {
    std::mutex m;
    struct Item {
        std::int64_t nStamp = 0;
        std::vector<Domain> xDomains;
    };
    std::map<std::string, Item> xItems;
};
DomainCache& Domains() {
    // Never deleted, so the cache stays usable while other static objects are destroyed at exit.
    static DomainCache* p = new DomainCache();
    return *p;
}
constexpr std::int64_t kDomainCacheSeconds = 300;

}  // namespace

void ForgetDomains() {
    std::lock_guard<std::mutex> lock(Domains().m);
    Domains().xItems.clear();
}

VLResult GetDomains(const Target& xTarget, std::vector<Domain>& xOut) {
    xOut.clear();
    vl::adsi::Credential xCredential;
    vl::ds::GetCurrentCredential(xCredential);
    // The bind name is part of the key, so an answer read under one account is not handed to
    // another.
    const std::string sKey = (xTarget.bGC ? "gc|" : "dc|") + xTarget.sServer + "|" +
                             vl::adsi::DomainDNSFromDN(xTarget.sDomainDN) + "|" + xCredential.sBindName;
    {
        // The lock covers only the lookup and is not held during the directory reads. Two threads
        // that miss together both query, and the later store wins.
        std::lock_guard<std::mutex> lock(Domains().m);
        const auto it = Domains().xItems.find(sKey);
        if (it != Domains().xItems.end() && vl::ds::DSNow() - it->second.nStamp < kDomainCacheSeconds) {
            xOut = it->second.xDomains;
            return VLR_SUCCESS;
        }
    }
    vl::adsi::Entry xRoot;
    VLResult r = Read(xTarget, "", {"configurationNamingContext"}, xRoot);
    if (r != VLR_SUCCESS) return r;
    const std::string sConfig = Value(xRoot, "configurationNamingContext");
    if (sConfig.empty()) return VLR_DS_ATTRIBUTE_NOT_FOUND;
    std::vector<vl::adsi::Entry> xFound;
    r = Search(xTarget, "CN=Partitions," + sConfig, vl::adsi::kScopeOneLevel,
               "(&(objectCategory=crossRef)(nETBIOSName=*))",
               {"nCName", "dnsRoot", "nETBIOSName", "trustParent"}, xFound);
    if (r != VLR_SUCCESS) return r;
    for (const auto& e : xFound) {
        // The values are positional and must follow the member order of Domain.
        Domain d{Value(e, "nCName"), Value(e, "dnsRoot"), Value(e, "nETBIOSName"), e.sDN,
                 Value(e, "trustParent")};
        // An empty sNC would match every DN in IsAtOrBelow, so such entries are left out.
        if (!d.sNC.empty()) xOut.push_back(std::move(d));
    }
    std::lock_guard<std::mutex> lock(Domains().m);
    // Reached only on success, so failures are not cached, while an empty list is.
    Domains().xItems[sKey] = DomainCache::Item{vl::ds::DSNow(), xOut};
    return VLR_SUCCESS;
}

// The longest match wins: a DN under "DC=eu,DC=example,DC=com" also lies below
// "DC=example,DC=com", but gets the child. The pointer refers into xDomains and is null when
// nothing matches.
const Domain* DomainOfDN(const std::vector<Domain>& xDomains, const std::string& sDN) {
    const Domain* pBest = nullptr;
    for (const auto& d : xDomains) {
        if (IsAtOrBelow(sDN, d.sNC) && (pBest == nullptr || d.sNC.size() > pBest->sNC.size())) pBest = &d;
    }
    return pBest;
}

}  // namespace vl::ds_ad::dirq
