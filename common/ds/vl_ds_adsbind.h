// Binding directory objects from ADSI paths, behind the identity guard: a
// bind happens only on a thread that runs as the directory context's
// identity, and every successful bind keeps the connection warm in the
// identity's bind cache.
#pragma once

#include <cstdint>
#include <memory>

#include "common/core/vl_result.h"
#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_context.h"

namespace vl::ds_ad {

using VLADsObjectPtr = std::shared_ptr<vl::adsi::ADsObject>;

// ADSI flag bits.
inline constexpr std::uint32_t ADS_SECURE_AUTHENTICATION = 0x1;
inline constexpr std::uint32_t ADS_FAST_BIND = 0x20;

// Binds the path as the calling thread's identity. E_FAIL when the guard
// fails or the path is not valid; otherwise the HRESULT of the bind.
HRESULT xADsGetObject(vl::ds::VLDSContext& xContext, const VLADsPath& xPath, VLADsObjectPtr& pOut);
// Binds with explicit credentials (an empty user: the calling thread's
// identity).
HRESULT xADsOpenObject(vl::ds::VLDSContext& xContext, const VLADsPath& xPath, const VLStringWCHAR& sUser,
                       const VLStringWCHAR& sPassword, std::uint32_t nFlags, VLADsObjectPtr& pOut);

// The bind itself, without guard or cache (the cache's own binds use it).
HRESULT BindADsPath(const VLADsPath& xPath, const vl::adsi::Credential& xCredential, std::uint32_t nFlags,
                    VLADsObjectPtr& pOut);

// The text form of a byte string for an LDAP filter: "\xx" per byte.
VLResult EncodeBinaryData(std::int32_t nCount, const void* pBytes, VLStringWCHAR& sOut);

}  // namespace vl::ds_ad
