/*
 * Splits ADSI path text into its parts and writes it back in a normalized form. The text form of
 * Parse finds the separators and hands the pieces to the overload that takes parts, which tries
 * the DN as a distinguished name. Finish then classifies provider and special names, and Compose
 * builds m_sPath. Each Parse clears the object first, so a failed one leaves it empty and invalid.
 */
#include "common/ds/vl_ds_adspath.h"

#include "common/ds/vl_ds_vocabulary.h"

namespace vl::ds_ad {

void VLADsPath::Clear() {
    m_bValid = false;
    m_sPath.clear();
    m_sProvider.clear();
    m_sServer.clear();
    m_sPort.clear();
    m_sDN.clear();
    m_xDN = vl::ds::VLDistinguishedName(vl::ds::ds_type_active_directory);
    m_bHasDN = m_bHasServer = m_bHasPort = m_bHasDNObject = m_bIsRootDSE = m_bIsWKGUID = false;
    m_bIsLDAP = m_bIsGC = m_bIsOtherProvider = false;
}

// The argument must not be one of this object's own fields, because Clear empties them before the
// text is read.
bool VLADsPath::Parse(const VLStringWCHAR& sPath) {
    Clear();
    if (sPath.empty()) return false;
    VLStringWCHAR sProvider, sRest, sServer, sPort, sDN;
    const std::size_t nSep = sPath.find(u"://");
    if (nSep != VLStringWCHAR::npos) {
        sProvider = UpperCasedWString(sPath.substr(0, nSep));
        sRest = sPath.substr(nSep + 3);
    } else {
        const std::size_t nColon = sPath.find(u':');
        // A colon counts as the provider's end only as the last character, as in "LDAP:". Other
        // text, such as "CN=a:b,DC=x", is taken whole as a DN under LDAP.
        if (nColon == VLStringWCHAR::npos || nColon + 1 != sPath.size()) {
            return Parse(u"LDAP", u"", u"", sPath);
        }
        sProvider = UpperCasedWString(sPath.substr(0, nColon));
    }
    const std::size_t nSlash = sRest.find(u'/');
    if (nSlash == VLStringWCHAR::npos) {
        sDN = sRest;
    } else if (nSlash == 0) {
        sDN = sRest.substr(1);
    } else {
        const std::size_t nComma = sRest.find(u',');
        const std::size_t nEquals = sRest.find(u'=');
        // A slash ends a server name only if it comes before the first comma and equals sign. In
        // "srv/DC=x" it is at 3 and "=" at 6, so srv is the server; in "CN=a/b,DC=x" the "=" at 2
        // comes first, so all of it is the DN.
        if (nComma > nSlash && nEquals > nSlash) {  // npos counts as "after"
            sServer = sRest.substr(0, nSlash);
            sDN = sRest.substr(nSlash + 1);
        } else {
            sDN = sRest;
        }
    }
    if (const std::size_t nPort = sServer.find(u':'); nPort != VLStringWCHAR::npos) {
        sPort = sServer.substr(nPort + 1);
        sServer = sServer.substr(0, nPort);
    }
    return Parse(sProvider, sServer, sPort, sDN);
}

bool VLADsPath::Parse(const VLStringWCHAR& sProvider, const VLStringWCHAR& sServer,
                      const VLStringWCHAR& sPort, const VLStringWCHAR& sDN) {
    Clear();
    vl::ds::VLDistinguishedName xDN(vl::ds::ds_type_active_directory);
    if (!sDN.empty() && xDN.Parse(sDN) && xDN.IsValid() && xDN.IsParsed()) {
        m_xDN = xDN;
        m_sDN = xDN.GetDNString();
        // Text that does not parse as a DN is kept as it stands and is no error here, so m_bHasDN
        // can be set without m_bHasDNObject.
        m_bHasDN = m_bHasDNObject = true;
    } else if (!sDN.empty()) {
        m_sDN = sDN;
        m_bHasDN = true;
    }
    return Finish(sProvider, sServer, sPort);
}

bool VLADsPath::Parse(const VLStringWCHAR& sProvider, const VLStringWCHAR& sServer,
                      const VLStringWCHAR& sPort, const vl::ds::VLDistinguishedName& xDN) {
    Clear();
    if (!xDN.IsValid() || !xDN.IsParsed() || xDN.GetKind() != vl::ds::ds_type_active_directory) return false;
    m_xDN = xDN;
    m_sDN = xDN.GetDNString();
    m_bHasDN = m_bHasDNObject = true;
    return Finish(sProvider, sServer, sPort);
}

bool VLADsPath::Finish(const VLStringWCHAR& sProvider, const VLStringWCHAR& sServer,
                       const VLStringWCHAR& sPort) {
    m_sProvider = sProvider.empty() ? VLStringWCHAR(vl::ds::DS_PROVIDER_LDAP) : sProvider;
    // The case is ignored because only the text form of Parse upper-cases the provider; the other
    // overloads pass it on as given.
    if (CompareWStringNoCase(m_sProvider, vl::ds::DS_PROVIDER_LDAP) == 0) {
        m_bIsLDAP = true;
    } else if (CompareWStringNoCase(m_sProvider, vl::ds::DS_PROVIDER_GC) == 0) {
        m_bIsGC = true;
    } else {
        m_bIsOtherProvider = true;
    }
    if (!sServer.empty()) {
        m_sServer = sServer;
        m_bHasServer = true;
        if (!sPort.empty()) {
            m_sPort = sPort;
            m_bHasPort = true;
        }
    } else if (!sPort.empty()) {
        Clear();
        return false;
    }
    if (m_bHasDN) {
        if (CompareWStringNoCase(m_sDN, vl::ds::DS_ROOT_DSE) == 0) {
            m_sDN = vl::ds::DS_ROOT_DSE;
            m_bIsRootDSE = true;
            // A parsed DN object is dropped here, because GetDN and Compose would prefer it to the
            // fixed spelling in m_sDN.
            if (m_bHasDNObject) {
                m_bHasDNObject = false;
                m_xDN = vl::ds::VLDistinguishedName(vl::ds::ds_type_active_directory);
            }
        } else if (m_sDN.rfind(vl::ds::DS_WKGUID_OPEN, 0) == 0) {
            m_bIsWKGUID = true;
        }
    }
    m_bValid = true;
    Compose();
    return true;
}

void VLADsPath::Compose() {
    if (!m_bHasServer && !m_bHasDN) {
        m_sPath = m_sProvider + u":";
        return;
    }
    m_sPath = m_sProvider + u"://";
    if (m_bHasServer) {
        m_sPath += m_sServer;
        if (m_bHasPort) m_sPath += u":" + m_sPort;
        m_sPath += u"/";
    }
    if (!m_bHasDN) return;
    if (!m_bHasDNObject) {
        m_sPath += m_sDN;
        return;
    }
    // A "/" inside a DN would end the DN part of the path: ADSI writes "\/".
    const VLStringWCHAR& sText = m_xDN.GetDNString();
    // Copies the DN piece by piece between slashes. "CN=a/b" becomes "CN=a\/b", while a slash that
    // already follows a backslash gets no second one.
    std::size_t nStart = 0;
    for (;;) {
        const std::size_t nSlash = sText.find(u'/', nStart);
        if (nSlash == VLStringWCHAR::npos) {
            m_sPath += sText.substr(nStart);
            break;
        }
        const VLStringWCHAR sPiece = sText.substr(nStart, nSlash - nStart);
        m_sPath += sPiece;
        m_sPath += (!sPiece.empty() && sPiece.back() == u'\\') ? u"/" : u"\\/";
        nStart = nSlash + 1;
    }
}

// Compose adds its escapes only to m_sPath, so a parsed DN is returned unchanged. In a text DN
// "a\/b" becomes "a/b", while other backslashes stay, since they are part of the DN's own
// escaping.
VLStringWCHAR VLADsPath::GetLDAPDN() const {
    if (!m_bValid || !m_bHasDN || m_bIsRootDSE) return {};
    if (m_bHasDNObject) return m_xDN.GetDNString();
    VLStringWCHAR s;
    for (std::size_t i = 0; i < m_sDN.size(); ++i) {
        if (m_sDN[i] == u'\\' && i + 1 < m_sDN.size() && m_sDN[i + 1] == u'/') continue;
        s += m_sDN[i];
    }
    return s;
}

}  // namespace vl::ds_ad
