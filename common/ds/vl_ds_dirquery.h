// Small LDAP look-ups for the name, topology, membership and schema code:
// one read or one search as the calling thread's identity, against the
// global catalog, a DC of a given domain or a named server.
#pragma once

#include <new>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/adsi/vl_adsi.h"

namespace vl::ds_ad::dirq {

// Where a look-up goes. sServer empty: a DC (or GC) of sDomainDN's domain,
// or of the host's domain when that is empty too.
struct Target {
    bool bGC = false;
    std::string sServer;
    std::string sDomainDN;
};

// One object's attributes; "" or "rootDSE" reads the rootDSE. Bases such
// as "<GUID=...>" and "<SID=...>" work: the entry's DN is the real one.
VLResult Read(const Target& xTarget, const std::string& sDN, const std::vector<std::string>& xAttributes,
              vl::adsi::Entry& xOut);
VLResult Search(const Target& xTarget, const std::string& sBase, int nScope, const std::string& sFilter,
                const std::vector<std::string>& xAttributes, std::vector<vl::adsi::Entry>& xOut,
                int nSizeLimit = 0);

// The first value of an attribute; empty when it has none.
std::string Value(const vl::adsi::Entry& e, const char* pszName);
bool HasValue(const vl::adsi::Entry& e, const char* pszName);
const vl::adsi::ValueList* Values(const vl::adsi::Entry& e, const char* pszName);

// An RFC 4515 assertion value, as UTF-8.
std::string FilterValue(const VLStringWCHAR& s);
std::string FilterValue(const std::string& sUTF8);

// "example.com" -> "DC=example,DC=com" (each label escaped as a DN value).
std::string DomainDNFromDNS(const std::string& sDNS);

// "a,b" equals or lies below "b" (case-insensitive, by text).
bool IsAtOrBelow(const std::string& sDN, const std::string& sBase);

// A domain of the forest as its crossRef describes it.
struct Domain {
    std::string sNC;        // nCName
    std::string sDNS;       // dnsRoot
    std::string sNetBIOS;   // nETBIOSName
    std::string sCrossRef;  // the crossRef's own DN
    std::string sTrustParent;
};
// The domains of the forest (crossRefs with a NetBIOS name below
// CN=Partitions of the configuration naming context); each target's answer
// is kept for five minutes per identity.
VLResult GetDomains(const Target& xTarget, std::vector<Domain>& xOut);
void ForgetDomains();
// The domain whose naming context holds the DN (the longest match).
const Domain* DomainOfDN(const std::vector<Domain>& xDomains, const std::string& sDN);

}  // namespace vl::ds_ad::dirq

namespace vl::ds_ad::dirq {

// The API boundary: an allocation failure becomes 22, any other exception
// -3, so that nothing throws through the directory calls.
template <class F>
VLResult Boundary(F&& fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return VLR_OUT_OF_MEMORY;
    } catch (...) {
        return VLR_EXCEPTION;
    }
}

}  // namespace vl::ds_ad::dirq
