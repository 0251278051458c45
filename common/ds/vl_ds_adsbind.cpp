/*
 * Opens directory objects for parsed ADSI paths. BindADsPath turns a path into a bind target and
 * opens it; the two guarded entry points pick the credential, go through it, and after a
 * successful bind pass the same path and arguments on to the context's cache.
 */
#include "common/ds/vl_ds_adsbind.h"

#include "common/ds/vl_ds_escape.h"

namespace vl::ds_ad {

HRESULT BindADsPath(const VLADsPath& xPath, const vl::adsi::Credential& xCredential, std::uint32_t nFlags,
                    VLADsObjectPtr& pOut) {
    pOut.reset();
    if (!xPath.m_bValid) return E_FAIL;
    if (xPath.m_bIsOtherProvider) return E_ADS_BAD_PATHNAME;
    vl::adsi::BindTarget xTarget;
    xTarget.bGC = xPath.m_bIsGC;
    xTarget.sServer = WStringToUTF8(xPath.m_sServer);
    if (xPath.m_bHasPort) {
        if (!IsValidULong(xPath.m_sPort, 10)) return E_ADS_BAD_PATHNAME;
        const std::uint32_t nPort = WStringToULong(xPath.m_sPort, 10);
        // Port 0 is refused because 0 in the target already means the default port: "3268" becomes
        // 0, "636" stays 636 and "70000" fails.
        if (nPort == 0 || nPort > 65535) return E_ADS_BAD_PATHNAME;
        // Every bind is over TLS: the plain LDAP and GC ports stand for their
        // TLS counterparts (the connection layer picks them for port 0).
        xTarget.nPort = nPort == 389 || nPort == 3268 ? 0 : static_cast<int>(nPort);
    }
    // In LDAP the rootDSE is the entry with the empty DN, so its name is not sent as one.
    xTarget.sDN = xPath.m_bIsRootDSE ? std::string() : WStringToUTF8(xPath.GetLDAPDN());
    return vl::adsi::ADsObject::Open(xTarget, xCredential, nFlags, pOut);
}

HRESULT xADsGetObject(vl::ds::VLDSContext& xContext, const VLADsPath& xPath, VLADsObjectPtr& pOut) {
    pOut.reset();
    if (xContext.CheckGuard() != VLR_SUCCESS || !xPath.m_bValid) return E_FAIL;
    vl::adsi::Credential xCredential;
    if (!vl::ds::GetCurrentCredential(xCredential)) return E_ACCESSDENIED;
    const HRESULT hr = BindADsPath(xPath, xCredential, 0, pOut);
    if (hr < 0) return hr;
    // Runs only after a successful bind; the caller gets the bind's hr whatever comes of the
    // caching.
    xContext.AddADsObjectToCache(ads_bind_get_object, xPath, u"", u"", u"", 0);
    return hr;
}

HRESULT xADsOpenObject(vl::ds::VLDSContext& xContext, const VLADsPath& xPath, const VLStringWCHAR& sUser,
                       const VLStringWCHAR& sPassword, std::uint32_t nFlags, VLADsObjectPtr& pOut) {
    pOut.reset();
    if (xContext.CheckGuard() != VLR_SUCCESS || !xPath.m_bValid) return E_FAIL;
    vl::adsi::Credential xCredential;
    // Without a user name the password plays no part in the bind.
    if (sUser.empty()) {
        if (!vl::ds::GetCurrentCredential(xCredential)) return E_ACCESSDENIED;
    } else {
        xCredential = vl::adsi::Credential(WStringToUTF8(sUser), WStringToUTF8(sPassword));
    }
    const HRESULT hr = BindADsPath(xPath, xCredential, nFlags, pOut);
    if (hr < 0) return hr;
    xContext.AddADsObjectToCache(ads_bind_open_object, xPath, u"", sUser, sPassword, nFlags);
    return hr;
}

VLResult EncodeBinaryData(std::int32_t nCount, const void* pBytes, VLStringWCHAR& sOut) {
    sOut.clear();
    // A null pointer is accepted only with a count of 0; a real pointer with a count of 0 or less
    // is an error.
    if (pBytes == nullptr) return nCount != 0 ? VLR_NULL_POINTER : VLR_SUCCESS;
    if (nCount <= 0) return VLR_INVALID_BUFFER_SIZE;
    sOut = vl::ds::EscapeLDAPFilterBytes(pBytes, static_cast<std::size_t>(nCount));
    // At least one byte went in, so an empty text can only mean that the escaping failed.
    return sOut.empty() ? VLR_ILLOGICAL : VLR_SUCCESS;
}

}  // namespace vl::ds_ad
