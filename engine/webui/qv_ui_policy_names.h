// Directory names of the policy pages: the editor's form carries objects by
// FDN while the policy tables keep them by GUID. Each object is looked up in
// the engine's ds_objects table first and in the directory (under the
// caller's identity) when the table does not know it.
#pragma once

#include <map>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/policy/qv_policy_data.h"

namespace vl::ds {
class VLDSContext;
}

namespace vl::qv::ui {

using vl::qv::policy::ObjectTextSet;

// GUIDs of the FDNs that can be found; the others are left out. Always 0.
VLResult GetGUIDsFromFDNs(const ObjectTextSet& xFDNs, ObjectTextSet& xGUIDs, vl::ds::VLDSContext& xContext);
// The one GUID of an FDN (an empty FDN gives an empty set and 0). Each
// failed look-up is logged (level 5); the directory's failure is the result.
VLResult GetGUIDFromFDN(const VLStringWCHAR& sFDN, ObjectTextSet& xGUIDs, vl::ds::VLDSContext& xContext,
                        VLLogHandle& xLog);
// The FDN of the account the context logged on as: 182 for directory type
// 2, 14 for any type but Active Directory, else the name translation's result.
VLResult GetContextAccountFDN(vl::ds::VLDSContext& xContext, VLStringWCHAR& sFDN);

// FDNs of the GUIDs that can be found; the others are left out. Always 0.
VLResult GetFDNsFromGUIDs(const ObjectTextSet& xGUIDs, ObjectTextSet& xFDNs, vl::ds::VLDSContext& xContext);
// "NETBIOS\sAMAccountName" of an FDN: 14 for an empty FDN, the directory's
// result when neither look-up finds it.
VLResult GetAccountNameFromFDN(const VLStringWCHAR& sFDN, VLStringWCHAR& sName,
                               vl::ds::VLDSContext& xContext);
// Account name -> FDN for each FDN whose account name can be found (a later
// FDN with the same name replaces an earlier one).
using AccountNameMap = std::map<VLStringWCHAR, VLStringWCHAR>;
void GetAccountNameMap(const ObjectTextSet& xFDNs, AccountNameMap& xOut, vl::ds::VLDSContext& xContext);

}  // namespace vl::qv::ui
