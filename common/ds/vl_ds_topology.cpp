/*
 * Answers questions about domains and the forest by reading the rootDSE, then following the DNs it
 * gives to the objects that hold the answer. The crossRef lookups serve the NetBIOS name and the
 * parent of a domain, while the schema master is reached through its role owner. The local
 * computer's names start from the domain join data instead. Outputs are reset before the work
 * starts, so a failed call does not leave an old value behind.
 */
#include "common/ds/vl_ds_topology.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/core/vl_guid.h"
#include "common/ds/vl_ds_adscache.h"
#include "common/ds/vl_ds_dirquery.h"
#include "common/ds/vl_ds_names.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "common/fs/vl_os_sid.h"
#include "common/platform/vl_domain_join.h"

namespace vl::ds_ad {
namespace {

using vl::adsi::Entry;
// Result for having no parent to go to: the "[Root]" pseudo DN itself, or a role owner DN without
// a parent.
constexpr VLResult kTopOfTree = 41;

// The guard is tested before the type, so a context failing both reports the inactive security
// context.
VLResult CheckContext(vl::ds::VLDSContext& xContext) {
    if (xContext.CheckGuard() != VLR_SUCCESS) return vl::ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT;
    if (xContext.m_nType != vl::ds::ds_type_active_directory) return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
    return VLR_SUCCESS;
}

// One rootDSE attribute as text.
VLResult RootDSE(const dirq::Target& xTarget, const char* pszName, std::string& sOut) {
    sOut.clear();
    Entry e;
    // In LDAP the empty DN with a base read addresses the rootDSE, the server's own description of
    // its naming contexts.
    if (const VLResult r = dirq::Read(xTarget, "", {pszName}, e); r != VLR_SUCCESS) return r;
    if (!dirq::HasValue(e, pszName)) return VLR_DS_ATTRIBUTE_NOT_FOUND;
    sOut = dirq::Value(e, pszName);
    return VLR_SUCCESS;
}

// One attribute of one object as text.
VLResult Attribute(const std::string& sDN, const char* pszName, std::string& sOut) {
    sOut.clear();
    Entry e;
    // The target carries the object's DN in place of a server name, and the same DN is the object
    // read.
    if (const VLResult r = dirq::Read(dirq::Target{false, "", sDN}, sDN, {pszName}, e); r != VLR_SUCCESS)
        return r;
    if (!dirq::HasValue(e, pszName)) return VLR_DS_ATTRIBUTE_NOT_FOUND;
    sOut = dirq::Value(e, pszName);
    return VLR_SUCCESS;
}

// The one crossRef below CN=Partitions matching the filter.
VLResult FindCrossRef(const std::string& sFilter, const std::vector<std::string>& xAttributes, Entry& xOut) {
    // The partitions container sits in the configuration naming context, whose DN differs per
    // forest and so is asked for first. Callers put values into the filter through FilterValue,
    // since the filter is sent as given.
    std::string sConfig;
    if (const VLResult r = RootDSE(dirq::Target{}, "configurationNamingContext", sConfig); r != VLR_SUCCESS)
        return r;
    std::vector<Entry> xFound;
    if (const VLResult r = dirq::Search(dirq::Target{}, "CN=Partitions," + sConfig, vl::adsi::kScopeOneLevel,
                                        sFilter, xAttributes, xFound);
        r != VLR_SUCCESS) {
        return r;
    }
    if (xFound.empty()) return VLR_DS_OBJECT_NOT_FOUND;
    // Several matches are an error instead of a pick of the first, because the caller could not
    // tell which domain it got.
    if (xFound.size() > 1) return VLR_DS_MULTIPLE_MATCHES;
    xOut = std::move(xFound.front());
    return VLR_SUCCESS;
}

// The local computer's fully qualified DNS name, lower case.
VLResult LocalFQDN(std::string& sOut) {
    sOut.clear();
    char szHost[256] = {};
    // The buffer starts zeroed and its last byte is withheld from the call, so the name stays
    // terminated even if it is cut.
    if (gethostname(szHost, sizeof szHost - 1) != 0 || szHost[0] == '\0') return VLR_OS_FAILURE;
    sOut = szHost;
    addrinfo xHints{};
    xHints.ai_flags = AI_CANONNAME;
    addrinfo* pInfo = nullptr;
    // A failed lookup is not an error: the host name stands and the join data below may complete
    // it. A canonical name without a dot is ignored, as it would add no domain.
    if (getaddrinfo(szHost, nullptr, &xHints, &pInfo) == 0 && pInfo != nullptr) {
        if (pInfo->ai_canonname != nullptr && std::strchr(pInfo->ai_canonname, '.') != nullptr)
            sOut = pInfo->ai_canonname;
        freeaddrinfo(pInfo);
    }
    // With host name "pc1" and joined domain "example.com" the result is "pc1.example.com". If the
    // join data gives no domain either, the short name is returned with success.
    if (sOut.find('.') == std::string::npos) {
        vl::platform::VLDomainJoin xJoin;
        if (vl::platform::GetDomainJoin(xJoin) == VLR_SUCCESS && !xJoin.sDomainDNS.empty())
            sOut += "." + xJoin.sDomainDNS;
    }
    LowerCaseString(sOut);
    return VLR_SUCCESS;
}

}  // namespace

// Opens its own context and takes up the security context already in effect, so the caller needs
// no context to pass but must have an identity active.
VLResult GetNT4DomainNameFromDNSName(const VLStringWCHAR& sDNSName, VLStringWCHAR& sOut) {
    sOut.clear();
    return dirq::Boundary([&]() -> VLResult {
        vl::ds::VLDSContext xContext(vl::ds::ds_type_active_directory);
        if (!xContext.m_bValid) return VLR_INVALID_PARAMETER;
        if (const VLResult r = xContext.UseExistingSecurityContext(); !VLSucceeded(r)) return r;
        if (sDNSName.empty()) return VLR_INVALID_PARAMETER;
        Entry e;
        // The (nETBIOSName=*) term leaves only domain entries. The configuration and schema
        // crossRefs carry the forest root's dnsRoot too, so without the term the root domain would
        // match more than once and give 44.
        if (const VLResult r = FindCrossRef(
                "(&(objectcategory=crossRef)(dnsRoot=" + dirq::FilterValue(sDNSName) + ")(nETBIOSName=*))",
                {"nETBIOSName"}, e);
            r != VLR_SUCCESS) {
            return r;
        }
        if (!dirq::HasValue(e, "nETBIOSName")) return VLR_DS_ATTRIBUTE_NOT_FOUND;
        sOut = UTF8ToWString(dirq::Value(e, "nETBIOSName"));
        return VLR_SUCCESS;
    });
}

// An empty FDN is refused before the translation is asked for.
VLResult GetNT4NameFromFDN(VLStringWCHAR& sOut, const VLStringWCHAR& sFDN) {
    sOut.clear();
    if (sFDN.empty()) return VLR_INVALID_PARAMETER;
    return TranslateNameUsingGC(vl::ds::ds_name_format_fdn, vl::ds::ds_name_format_nt4_account, sFDN, sOut);
}

VLResult GetParentInForestTree(const VLStringWCHAR& sDN, VLStringWCHAR& sOut, vl::ds::VLDSContext& xContext) {
    sOut.clear();
    return dirq::Boundary([&]() -> VLResult {
        if (xContext.m_nType != vl::ds::ds_type_active_directory) return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
        if (sDN.empty()) return VLR_INVALID_PARAMETER;
        // The pseudo root has no crossRef, so it must be caught before the DC= test, which would
        // refuse it with 14.
        if (CompareWStringNoCase(sDN, vl::ds::DS_ROOT_PSEUDO_DN) == 0) return kTopOfTree;
        if (sDN.rfind(u"DC=", 0) != 0) return VLR_INVALID_PARAMETER;
        Entry e;
        if (const VLResult r = FindCrossRef(
                "(&(objectcategory=crossRef)(nCName=" + dirq::FilterValue(sDN) + "))", {"trustParent"}, e);
            r != VLR_SUCCESS) {
            return r;
        }
        // A domain without trustParent is the root of its tree, so its parent is the pseudo root
        // that joins the trees.
        if (!dirq::HasValue(e, "trustParent")) {
            sOut = vl::ds::DS_ROOT_PSEUDO_DN;
            return VLR_SUCCESS;
        }
        // trustParent only tells that a parent exists. The parent's DN is cut from the domain's
        // own DN, because the attribute holds the DN of a crossRef and not of a domain:
        // DC=a,DC=example,DC=com gives DC=example,DC=com.
        const VLStringWCHAR sParent =
            vl::ds::VLDistinguishedName::GetParentDN(sDN, vl::ds::ds_type_active_directory);
        sOut = sParent.empty() ? VLStringWCHAR(vl::ds::DS_ROOT_PSEUDO_DN) : sParent;
        return VLR_SUCCESS;
    });
}

// Builds a record for each domain that has no trust parent, reading GUID and SID from the domain
// object itself. One domain that cannot be read fails the whole call.
VLResult GetFDNsOfTreesInForest(std::vector<vl::ds::VLDSObjectInfo>& xOut) {
    xOut.clear();
    const VLResult rOuter = dirq::Boundary([&]() -> VLResult {
        // The tree roots: the domain crossRefs without a trust parent.
        std::vector<dirq::Domain> xDomains;
        if (const VLResult r = dirq::GetDomains(dirq::Target{}, xDomains); r != VLR_SUCCESS) return r;
        for (const auto& d : xDomains) {
            if (!d.sTrustParent.empty()) continue;
            Entry e;
            if (const VLResult r =
                    dirq::Read(dirq::Target{false, "", d.sNC}, d.sNC, {"objectGUID", "objectSid"}, e);
                r != VLR_SUCCESS) {
                return r;
            }
            const std::string sGUIDBytes = dirq::Value(e, "objectGUID");
            // The conversions below receive only a pointer to the bytes, so the length of 16 must
            // be established here.
            if (sGUIDBytes.size() != 16) return VLR_INVALID_DATA;
            VLStringWCHAR sFDN, sGUID, sSID;
            if (const VLResult r = ConvertGUIDToFDN(sGUIDBytes.data(), sFDN); r != VLR_SUCCESS) return r;
            if (const VLResult r = vl::os_windows::GetStringFromGUID(sGUID, sGUIDBytes.data());
                r != VLR_SUCCESS)
                return r;
            // The SID is optional: a missing one leaves the field unset, while one that cannot be
            // converted fails the call.
            if (const std::string sSIDBytes = dirq::Value(e, "objectSid"); !sSIDBytes.empty()) {
                if (const VLResult r = vl::os_windows::GetStringFromSID(sSID, sSIDBytes); r != VLR_SUCCESS)
                    return r;
            }
            vl::ds::VLDSObjectInfo x;
            if (!x.SetBasicInfo(sGUID, sFDN, vl::ds::DS_CLASS_DOMAIN_DNS)) return VLR_INVALID_DATA;
            // A domain has its NetBIOS name where an account has its SAM account name, so it goes
            // into that field.
            if (!d.sNetBIOS.empty()) x.SetSAMAccountName(UTF8ToWString(d.sNetBIOS), false);
            if (!sSID.empty()) x.SetObjectSid(sSID, false);
            xOut.push_back(std::move(x));
        }
        std::sort(xOut.begin(), xOut.end(),
                  [](const vl::ds::VLDSObjectInfo& a, const vl::ds::VLDSObjectInfo& b) {
                      return CompareWStringNoCase(a.GetFDN(), b.GetFDN()) < 0;
                  });
        return VLR_SUCCESS;
    });
    // Records added before a failure are dropped, so a caller cannot take part of the forest for
    // all of it.
    if (rOuter != VLR_SUCCESS) xOut.clear();
    return rOuter;
}

// Any domain controller's rootDSE names the forest root, so the domain of the one that answers
// does not matter.
VLResult GetForestRootDomainFDN(vl::ds::VLDSContext& xContext, VLStringWCHAR& sOut) {
    sOut.clear();
    return dirq::Boundary([&]() -> VLResult {
        if (const VLResult r = CheckContext(xContext); r != VLR_SUCCESS) return r;
        std::string s;
        if (const VLResult r = RootDSE(dirq::Target{}, "rootDomainNamingContext", s); r != VLR_SUCCESS)
            return r;
        sOut = UTF8ToWString(s);
        return VLR_SUCCESS;
    });
}

// The context is checked by the FDN lookup, which runs first. The name is then read from the root
// domain object.
VLResult GetForestRootDomainDNSName(vl::ds::VLDSContext& xContext, VLStringWCHAR& sOut) {
    sOut.clear();
    VLStringWCHAR sRoot;
    if (const VLResult r = GetForestRootDomainFDN(xContext, sRoot); r != VLR_SUCCESS) return r;
    return dirq::Boundary([&]() -> VLResult {
        std::string s;
        // The canonical name of a domain ends in a slash, as in "example.com/", which is stripped
        // to leave the DNS name.
        if (const VLResult r = Attribute(WStringToUTF8(sRoot), "canonicalName", s); r != VLR_SUCCESS)
            return r;
        while (!s.empty() && s.back() == '/') s.pop_back();
        sOut = UTF8ToWString(s);
        return VLR_SUCCESS;
    });
}

// Follows a chain of objects: the schema naming context names its role owner, that owner's parent
// is the server object, and the server object refers to the computer and holds its host name.
VLResult GetSchemaMasterInfo(VLStringWCHAR& sComputerDN, VLStringWCHAR& sHostName,
                             vl::ds::VLDSContext& xContext) {
    sComputerDN.clear();
    sHostName.clear();
    return dirq::Boundary([&]() -> VLResult {
        if (const VLResult r = CheckContext(xContext); r != VLR_SUCCESS) return r;
        std::string sSchema, sOwner;
        if (const VLResult r = RootDSE(dirq::Target{}, "schemaNamingContext", sSchema); r != VLR_SUCCESS)
            return r;
        if (const VLResult r = Attribute(sSchema, "fSMORoleOwner", sOwner); r != VLR_SUCCESS) return r;
        // The role owner is the server's settings object, not the server: CN=NTDS
        // Settings,CN=DC1,CN=Servers,... must go up one level to CN=DC1,CN=Servers,...
        const VLStringWCHAR sServer =
            vl::ds::VLDistinguishedName::GetParentDN(UTF8ToWString(sOwner), vl::ds::ds_type_active_directory);
        if (sServer.empty()) return kTopOfTree;
        Entry e;
        const std::string sServerDN = WStringToUTF8(sServer);
        if (const VLResult r = dirq::Read(dirq::Target{false, "", sServerDN}, sServerDN,
                                          {"serverReference", "dNSHostName"}, e);
            r != VLR_SUCCESS) {
            return r;
        }
        // Both values are required before either output is set, so the caller gets the pair or two
        // empty texts.
        if (!dirq::HasValue(e, "serverReference") || !dirq::HasValue(e, "dNSHostName"))
            return VLR_DS_ATTRIBUTE_NOT_FOUND;
        sComputerDN = UTF8ToWString(dirq::Value(e, "serverReference"));
        sHostName = UTF8ToWString(dirq::Value(e, "dNSHostName"));
        return VLR_SUCCESS;
    });
}

// Runs the full lookup and drops the computer DN, so a missing serverReference fails this call
// too.
VLResult GetSchemaMasterDNSHostName(VLStringWCHAR& sHostName, vl::ds::VLDSContext& xContext) {
    VLStringWCHAR sComputer;
    return GetSchemaMasterInfo(sComputer, sHostName, xContext);
}

// Chooses whom to ask from the forest text, then reads forestFunctionality from that rootDSE and
// turns it into a number.
VLResult GetFunctionalLevelFromForest(const VLStringWCHAR& sForest, std::int32_t& nLevel,
                                      vl::ds::VLDSContext& xContext) {
    nLevel = -1;
    return dirq::Boundary([&]() -> VLResult {
        if (xContext.m_nType != vl::ds::ds_type_active_directory) return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
        if (xContext.CheckGuard() != VLR_SUCCESS) return vl::ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT;
        std::string sServer;
        // "*" must be tested before the general non-empty case, which accepts only text starting
        // with an upper-case "DC=".
        if (sForest == u"*") {
            if (const VLResult r = LocalFQDN(sServer); r != VLR_SUCCESS) return r;
        } else if (!sForest.empty()) {
            if (sForest.rfind(u"DC=", 0) != 0) return VLR_INVALID_PARAMETER;
            VLStringWCHAR sDNS;
            if (const VLResult r = ConvertFDNNameFormat(sForest, vl::ds::ds_name_format_dns_domain, sDNS);
                !VLSucceeded(r)) {
                return r;
            }
            sServer = WStringToUTF8(sDNS);
        } else {
            VLStringWCHAR sHost;
            if (const VLResult r = GetSchemaMasterDNSHostName(sHost, xContext); r != VLR_SUCCESS) return r;
            sServer = WStringToUTF8(sHost);
        }
        // A domain's DNS name is not a host to connect to: its DCs are.
        dirq::Target xTarget{false, sServer, ""};
        if (!sForest.empty() && sForest != u"*") xTarget = dirq::Target{false, "", WStringToUTF8(sForest)};
        std::string sText;
        if (const VLResult r = RootDSE(xTarget, "forestFunctionality", sText); r != VLR_SUCCESS) return r;
        // At most 18 digits and nothing else: the largest such number is below 2^64, so the
        // conversion that follows can neither overflow nor meet a sign or a blank.
        if (sText.empty() || sText.size() > 18 ||
            !std::all_of(sText.begin(), sText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return VLR_INVALID_DATA;
        }
        // "7" gives 7, while "4294967296" exceeds 0x7FFFFFFF and gives the unknown level instead
        // of being cut to 0.
        const unsigned long long n = std::stoull(sText);
        // Levels newer than this code knows are passed through as they are.
        nLevel = n > 0x7FFFFFFFull ? DS_FUNCTIONAL_LEVEL_UNKNOWN : static_cast<std::int32_t>(n);
        return VLR_SUCCESS;
    });
}

// Takes the DN from the join data without asking the directory. Join data without a computer DN
// gives the attribute-not-found result.
VLResult GetLocalSystemFDN(VLStringWCHAR& sOut) {
    sOut.clear();
    return dirq::Boundary([&]() -> VLResult {
        vl::platform::VLDomainJoin xJoin;
        if (const VLResult r = vl::platform::GetDomainJoin(xJoin); r != VLR_SUCCESS) return r;
        if (xJoin.sComputerDN.empty()) return VLR_DS_ATTRIBUTE_NOT_FOUND;
        sOut = UTF8ToWString(xJoin.sComputerDN);
        return VLR_SUCCESS;
    });
}

VLResult GetLocalSystemDomainFDN(VLStringWCHAR& sOut) {
    sOut.clear();
    VLStringWCHAR sFDN;
    if (const VLResult r = GetLocalSystemFDN(sFDN); r != VLR_SUCCESS) return r;
    // CN=pc1,OU=x,DC=example,DC=com gives DC=example,DC=com. A computer DN from which no domain
    // can be taken counts as an invalid parameter.
    sOut = GetDomainFDNFromFDN(sFDN);
    return sOut.empty() ? VLR_INVALID_PARAMETER : VLR_SUCCESS;
}

// Chains the local domain's FDN into the name translation, so it needs the join data and a working
// translation; a failure of either is returned unchanged.
VLResult GetLocalSystemDomainNT4Name(VLStringWCHAR& sOut) {
    sOut.clear();
    VLStringWCHAR sFDN;
    if (const VLResult r = GetLocalSystemDomainFDN(sFDN); r != VLR_SUCCESS) return r;
    return GetNT4NameFromFDN(sOut, sFDN);
}

}  // namespace vl::ds_ad
