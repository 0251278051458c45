// The servers of a domain, as the file-system pages list them: the computer
// objects of the domain, by name.
#pragma once

#include <set>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"

namespace vl::os_windows {

// "DC=a,DC=b" for the DNS name "a.b"; a DN stays as it is.
VLStringWCHAR DomainDNFromDNSName(const VLStringWCHAR& sDomain);

// sDomain: a DNS domain name or a domain DN; empty names this host's domain.
// The search runs as the calling thread's identity through xContext.
VLResult GetServerList(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sDomain,
                       std::set<VLStringWCHAR>& xNames);

}  // namespace vl::os_windows
