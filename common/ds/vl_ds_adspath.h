// ADSI paths: "LDAP://server:port/DN", "GC://DN", "LDAP://rootDSE",
// "LDAP:" split into provider, server, port and DN, with the flags that say
// which parts are present and what kind of name the DN part is.
#pragma once

#include "common/core/vl_string.h"
#include "common/ds/vl_ds_dn.h"

namespace vl::ds_ad {

class VLADsPath {
public:
    VLADsPath() = default;
    explicit VLADsPath(const VLStringWCHAR& sPath) { Parse(sPath); }
    VLADsPath(const VLADsPath&) = default;
    VLADsPath& operator=(const VLADsPath&) = default;
    ~VLADsPath() = default;

    void Assign(const VLADsPath& xOther) { *this = xOther; }
    void Clear();

    bool Parse(const VLStringWCHAR& sPath);
    bool Parse(const VLStringWCHAR& sProvider, const VLStringWCHAR& sServer, const VLStringWCHAR& sPort,
               const VLStringWCHAR& sDN);
    bool Parse(const VLStringWCHAR& sProvider, const VLStringWCHAR& sServer, const VLStringWCHAR& sPort,
               const vl::ds::VLDistinguishedName& xDN);

    VLStringWCHAR GetPath() const { return m_bValid ? m_sPath : VLStringWCHAR(); }
    VLStringWCHAR GetProvider() const { return m_bValid ? m_sProvider : VLStringWCHAR(); }
    VLStringWCHAR GetServer() const { return m_bValid ? m_sServer : VLStringWCHAR(); }
    VLStringWCHAR GetDN() const { return m_bHasDNObject ? m_xDN.GetDNString() : m_sDN; }
    bool HasDNObject() const { return m_bValid && m_bHasDNObject; }
    // The DN as LDAP takes it: ADSI's "\/" escapes of a text DN removed.
    VLStringWCHAR GetLDAPDN() const;

    // Fields and flags, readable by the directory operations.
    bool m_bValid = false;
    VLStringWCHAR m_sPath;
    VLStringWCHAR m_sProvider;
    VLStringWCHAR m_sServer;
    VLStringWCHAR m_sPort;
    VLStringWCHAR m_sDN;
    vl::ds::VLDistinguishedName m_xDN{vl::ds::ds_type_active_directory};
    bool m_bHasDN = false;
    bool m_bHasServer = false;
    bool m_bHasPort = false;
    bool m_bHasDNObject = false;
    bool m_bIsRootDSE = false;
    bool m_bIsWKGUID = false;
    bool m_bIsLDAP = false;
    bool m_bIsGC = false;
    bool m_bIsOtherProvider = false;

private:
    bool Finish(const VLStringWCHAR& sProvider, const VLStringWCHAR& sServer, const VLStringWCHAR& sPort);
    void Compose();
};

}  // namespace vl::ds_ad
