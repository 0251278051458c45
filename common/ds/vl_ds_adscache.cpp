/*
 * Keeps one bound object per domain and identity in a list. Add reduces a path to its naming
 * context, reuses a matching entry that still answers, and otherwise binds a new one. A single
 * lock guards the list and stays held during those directory calls, so concurrent Add calls wait
 * for each other.
 */
#include "common/ds/vl_ds_adscache.h"

#include "common/ds/vl_ds_adsbind.h"
#include "common/ds/vl_ds_context.h"

namespace vl::ds_ad {

// Walks the components from right to left and moves nStart back while they begin with DC=. For
// "CN=a,DC=x,DC=y" nStart goes from 14 to 10, then to 5, and CN=a ends the walk, which gives
// "DC=x,DC=y". Text that does not parse, or the root, gives an empty result.
VLStringWCHAR GetDomainFDNFromFDN(const VLStringWCHAR& sDN) {
    vl::ds::VLDistinguishedName xDN(vl::ds::ds_type_active_directory);
    if (!xDN.Parse(sDN) || xDN.IsRoot()) return {};
    // The trailing run of DC= components, as written in the text.
    std::size_t nStart = sDN.size();
    std::size_t nEnd = sDN.size();
    while (nEnd > 0) {
        std::size_t nComma = nEnd;
        std::ptrdiff_t nLast = -1;
        // The search only runs forward, so each round scans from the start to find the last
        // unescaped comma before nEnd.
        for (std::ptrdiff_t p = vl::ds::VLDistinguishedName::FindUnescaped(0, sDN, u',');
             p >= 0 && static_cast<std::size_t>(p) < nEnd;
             p = vl::ds::VLDistinguishedName::FindUnescaped(static_cast<std::size_t>(p) + 1, sDN, u',')) {
            nLast = p;
        }
        nComma = nLast < 0 ? 0 : static_cast<std::size_t>(nLast) + 1;
        VLStringWCHAR sRDN = TrimBlanks(sDN.substr(nComma, nEnd - nComma));
        if (sRDN.size() < 3 || CompareWStringNoCase(sRDN.substr(0, 3), u"DC=") != 0) break;
        nStart = nComma;
        // The leftmost component was a DC= too, so the whole text is the result. Going on would
        // cast -1 to a huge nEnd.
        if (nLast < 0) break;
        nEnd = static_cast<std::size_t>(nLast);
    }
    return nStart >= sDN.size() ? VLStringWCHAR() : TrimBlanks(sDN.substr(nStart));
}

VLADsObjectCache::VLADsObjectCache() {
    m_bValid = m_xLock.Init();
}

VLADsObjectCache::~VLADsObjectCache() {
    ReleaseAll();
    m_xLock.Delete();
}

// The instance is never deleted, so no cached object is released during static destruction at
// process exit.
VLADsObjectCache& VLADsObjectCache::ProcessWide() {
    static VLADsObjectCache* p = new VLADsObjectCache();
    return *p;
}

std::size_t VLADsObjectCache::GetCount() {
    vl::CCritSecLock lock(m_xLock);
    return lock.Entered() ? m_xEntries.size() : 0;
}

VLResult VLADsObjectCache::Add(std::int32_t nBindKind, const VLADsPath& xPath,
                               const VLStringWCHAR& sIdentityKey, const VLStringWCHAR& sUser,
                               const VLStringWCHAR& sPassword, std::uint32_t nFlags) {
    if (!m_bValid) return VLR_SUCCESS;
    if (!xPath.m_bValid) return VLR_INVALID_PARAMETER;
    // Objects of one domain share an entry: "CN=a,DC=x,DC=y" and "CN=b,DC=x,DC=y" both reduce to
    // "DC=x,DC=y". A path without such a run falls back to its full text.
    VLStringWCHAR sNamingContext = xPath.HasDNObject() ? GetDomainFDNFromFDN(xPath.GetDN()) : xPath.GetDN();
    if (sNamingContext.empty()) sNamingContext = xPath.GetPath();
    VLADsPath xLocal;
    if (!xLocal.Parse(sNamingContext)) return VLR_DS_UNKNOWN_ERROR;
    VLStringWCHAR sKey;
    const bool bExplicit = nBindKind == ads_bind_open_object && !sUser.empty();
    // With explicit credentials the key stays empty, since sUser tells those entries apart.
    // Otherwise an empty identity is replaced by the current user's SID.
    if (!bExplicit) {
        sKey = sIdentityKey;
        if (sKey.empty()) {
            if (const VLResult r = vl::ds::GetCurrentUserSID(sKey); r != VLR_SUCCESS) return r;
        }
    }
    vl::CCritSecLock lock(m_xLock);
    if (!lock.Entered()) return VLR_OS_FAILURE;
    for (auto it = m_xEntries.begin(); it != m_xEntries.end(); ++it) {
        if (it->nBindKind != nBindKind || CompareWString(it->sProvider, xPath.m_sProvider) != 0 ||
            CompareWString(it->sNamingContext, sNamingContext) != 0 ||
            CompareWString(it->sIdentityKey, sKey) != 0 ||
            CompareWString(it->sServer, xPath.m_sServer) != 0) {
            continue;
        }
        if (nBindKind == ads_bind_open_object &&
            (CompareWString(it->sUser, sUser) != 0 || it->nFlags != nFlags))
            continue;
        // GetInfo shows whether the kept object still answers. If it fails, the entry is dropped
        // and a new bind follows; the loop must end there because erase invalidates the iterator.
        if (it->pObject && it->pObject->GetInfo() >= 0) {
            it->nLastUse = vl::ds::DSNow();
            return VLR_SUCCESS;
        }
        m_xEntries.erase(it);
        break;
    }
    VLADsObjectCacheEntry xEntry;
    xEntry.nBindKind = nBindKind;
    xEntry.sProvider = xPath.m_sProvider;
    xEntry.sServer = xPath.m_sServer;
    xEntry.sNamingContext = sNamingContext;
    xEntry.sIdentityKey = sKey;
    if (nBindKind == ads_bind_open_object) {
        xEntry.sUser = sUser;
        xEntry.nFlags = nFlags;
    }
    vl::adsi::Credential xCredential;
    // Stays in place for an unknown bind kind, which then fails without adding an entry.
    HRESULT hr = E_INVALIDARG;
    if (nBindKind == ads_bind_get_object || (nBindKind == ads_bind_open_object && sUser.empty())) {
        hr = vl::ds::GetCurrentCredential(xCredential) ? BindADsPath(xLocal, xCredential, 0, xEntry.pObject)
                                                       : E_ACCESSDENIED;
    } else if (nBindKind == ads_bind_open_object) {
        xCredential = vl::adsi::Credential(WStringToUTF8(sUser), WStringToUTF8(sPassword));
        hr = BindADsPath(xLocal, xCredential, nFlags, xEntry.pObject);
    }
    if (hr < 0) return TranslateHRESULT(hr);
    xEntry.nLastUse = vl::ds::DSNow();
    m_xEntries.push_back(std::move(xEntry));
    return VLR_SUCCESS;
}

VLResult VLADsObjectCache::ReleaseAll() {
    if (!m_bValid) return VLR_BUSY_NOW;
    // Taken under the lock, so that a concurrent Add never sees a list being
    // emptied.
    std::list<VLADsObjectCacheEntry> xOld;
    {
        vl::CCritSecLock lock(m_xLock);
        if (!lock.Entered()) return VLR_SYNC_FAILURE;
        // The swap only moves the entries out. The cache's references are dropped when xOld is
        // destroyed, after the lock's scope has ended, so slow disconnects do not hold up other
        // threads.
        xOld.swap(m_xEntries);
    }
    return VLR_SUCCESS;
}

}  // namespace vl::ds_ad
