/*
 * Lists a domain's computers by turning the domain name into a DN, searching that domain's subtree
 * and reducing each FDN found to its leaf name.
 */
#include "common/ds/vl_ds_servers.h"

#include <vector>

#include "common/ds/vl_ds_dn.h"
#include "common/ds/vl_ds_search.h"
#include "common/ds/vl_ds_topology.h"

namespace vl::os_windows {

// Each label becomes one DC part: "a.b" yields DC=a up to the dot at 1, then DC=b from index 2,
// and the start moves to 4, past the end. An "=" marks the text as a DN already.
VLStringWCHAR DomainDNFromDNSName(const VLStringWCHAR& sDomain) {
    if (sDomain.find(u'=') != VLStringWCHAR::npos) return sDomain;
    VLStringWCHAR sDN;
    std::size_t nStart = 0;
    while (nStart <= sDomain.size()) {
        std::size_t nDot = sDomain.find(u'.', nStart);
        if (nDot == VLStringWCHAR::npos) nDot = sDomain.size();
        if (!sDN.empty()) sDN += u",";
        sDN += u"DC=" + sDomain.substr(nStart, nDot - nStart);
        nStart = nDot + 1;
    }
    return sDN;
}

VLResult GetServerList(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sDomain,
                       std::set<VLStringWCHAR>& xNames) {
    xNames.clear();
    VLStringWCHAR sDomainDN;
    if (sDomain.empty()) {
        const VLResult r = vl::ds_ad::GetLocalSystemDomainFDN(sDomainDN);
        if (r != 0) return r;
    } else {
        sDomainDN = DomainDNFromDNSName(sDomain);
    }
    std::vector<vl::ds::VLDSObjectInfo> xComputers;
    const VLResult r = vl::ds_ad::GetObjectListAsyncEx(
        xContext, vl::ds_ad::VLADsPath(sDomainDN), vl::ds::ds_object_category_computer,
        vl::ds::ds_search_scope_subtree, u"", u"", vl::ds::ds_object_info_field_fdn, xComputers);
    // A partial result also returns here, with the set still empty. Otherwise equal leaf names
    // merge into one entry.
    if (r != 0) return r;
    for (const auto& x : xComputers) {
        const VLStringWCHAR sName =
            vl::ds::VLDistinguishedName::GetLeafRDN(x.GetFDN(), vl::ds::ds_type_active_directory, true);
        if (!sName.empty()) xNames.insert(sName);
    }
    return 0;
}

}  // namespace vl::os_windows
