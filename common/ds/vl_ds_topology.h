// Domain and forest topology: the forest's domains from the crossRef objects
// below CN=Partitions, the tree roots, the forest root, the schema master,
// the forest functional level, and the local computer's object and domain
// (from the domain join file).
#pragma once

#include <cstdint>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_object_info.h"

namespace vl::ds_ad {

// The level reported for a forestFunctionality that does not fit 32 bits.
inline constexpr std::int32_t DS_FUNCTIONAL_LEVEL_UNKNOWN = 0x7FFFFFFF;

// The NetBIOS name of the domain with that DNS name (15 none, 44 several).
VLResult GetNT4DomainNameFromDNSName(const VLStringWCHAR& sDNSName, VLStringWCHAR& sOut);
// The pre-Windows 2000 name of an object (a domain: its bare NetBIOS name).
VLResult GetNT4NameFromFDN(VLStringWCHAR& sOut, const VLStringWCHAR& sFDN);
// The parent of a domain in the forest-wide tree: its parent domain, or
// "[Root]" for a tree root; 41 for "[Root]" itself, 14 for a non-domain DN.
VLResult GetParentInForestTree(const VLStringWCHAR& sDN, VLStringWCHAR& sOut, vl::ds::VLDSContext& xContext);
// One record per tree of the forest (its root domain), sorted by FDN.
VLResult GetFDNsOfTreesInForest(std::vector<vl::ds::VLDSObjectInfo>& xOut);
VLResult GetForestRootDomainFDN(vl::ds::VLDSContext& xContext, VLStringWCHAR& sOut);
VLResult GetForestRootDomainDNSName(vl::ds::VLDSContext& xContext, VLStringWCHAR& sOut);
VLResult GetSchemaMasterInfo(VLStringWCHAR& sComputerDN, VLStringWCHAR& sHostName,
                             vl::ds::VLDSContext& xContext);
VLResult GetSchemaMasterDNSHostName(VLStringWCHAR& sHostName, vl::ds::VLDSContext& xContext);
// Forest "" asks the schema master, "*" the local computer, a domain FDN a
// DC of that domain. The level is forestFunctionality as the directory
// gives it (-1 on failure).
VLResult GetFunctionalLevelFromForest(const VLStringWCHAR& sForest, std::int32_t& nLevel,
                                      vl::ds::VLDSContext& xContext);
// The local computer's object: computer_dn of the domain join file.
VLResult GetLocalSystemFDN(VLStringWCHAR& sOut);
VLResult GetLocalSystemDomainFDN(VLStringWCHAR& sOut);
VLResult GetLocalSystemDomainNT4Name(VLStringWCHAR& sOut);

}  // namespace vl::ds_ad
