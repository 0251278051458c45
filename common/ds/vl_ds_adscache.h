// The bind cache: keeps one bound directory object per (bind kind,
// provider, server, naming context, identity, user, flags) so that the
// connection for a domain and identity stays warm between operations.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "common/core/vl_result.h"
#include "common/core/vl_sync.h"
#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_adspath.h"

namespace vl::ds_ad {

// Bind kinds: 1 the calling thread's identity (ADsGetObject), 2 explicit
// credentials (ADsOpenObject).
inline constexpr std::int32_t ads_bind_get_object = 1;
inline constexpr std::int32_t ads_bind_open_object = 2;

struct VLADsObjectCacheEntry {
    std::int32_t nBindKind = 0;
    std::shared_ptr<vl::adsi::ADsObject> pObject;
    VLStringWCHAR sProvider;
    VLStringWCHAR sServer;
    VLStringWCHAR sIdentityKey;
    VLStringWCHAR sUser;
    VLStringWCHAR sNamingContext;
    std::int64_t nLastUse = 0;
    std::uint32_t nFlags = 0;
};

class VLADsObjectCache {
public:
    VLADsObjectCache();
    ~VLADsObjectCache();
    VLADsObjectCache(const VLADsObjectCache&) = delete;
    VLADsObjectCache& operator=(const VLADsObjectCache&) = delete;

    bool IsValid() const { return m_bValid; }
    VLResult Add(std::int32_t nBindKind, const VLADsPath& xPath, const VLStringWCHAR& sIdentityKey,
                 const VLStringWCHAR& sUser, const VLStringWCHAR& sPassword, std::uint32_t nFlags);
    VLResult ReleaseAll();
    std::size_t GetCount();

    // The process-wide instance (identities of kinds 1 and 2).
    static VLADsObjectCache& ProcessWide();

private:
    bool m_bValid = false;
    std::list<VLADsObjectCacheEntry> m_xEntries;
    vl::CCritSec m_xLock;
};

// The naming context of a DN: its trailing DC= components ("DC=x,DC=y");
// empty when it has none.
VLStringWCHAR GetDomainFDNFromFDN(const VLStringWCHAR& sDN);

}  // namespace vl::ds_ad
