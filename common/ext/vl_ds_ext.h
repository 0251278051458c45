// Directory operations only the event monitor needs: where its DirSync host
// comes from (site, domain-controller locator, whether this host is a DC),
// how long the forest keeps deleted objects, the tombstone of an object by
// its GUID, a server's computer object, and the escaped leaf RDN of a name.
//
// The locator works as the directory layer's: DNS SRV records of the site,
// then of the domain, then the domain join file's DC list for the host's own
// domain. A "writable" DC is one whose rootDSE answers and that is no
// read-only DC. None of these operations logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_dn.h"
#include "common/ds/vl_ds_object_info.h"

namespace vl::ds_ad {

struct VLDCLocateRequest {
    VLStringWCHAR m_sComputerName;  // empty: this computer
    VLStringWCHAR m_sDomainName;    // DNS name; required
    bool m_bForceRediscovery = false;
    VLStringWCHAR m_sSiteName;    // empty: the locator's choice
    VLStringWCHAR m_sDomainGUID;  // empty: none
};

struct VLDCEnumerateRequest {
    VLStringWCHAR m_sDomainName;  // DNS name; required
    bool m_bForceRediscovery = false;
    VLStringWCHAR m_sSiteName;    // empty: no site restriction
    VLStringWCHAR m_sDomainGUID;  // given exactly when the forest name is
    VLStringWCHAR m_sForestName;
};

// The forest's defaults when tombstoneLifetime is not set, by functional level.
inline constexpr std::uint32_t DS_DEFAULT_TOMBSTONE_LIFETIME_DAYS = 60;        // below level 3
inline constexpr std::uint32_t DS_DEFAULT_TOMBSTONE_LIFETIME_DAYS_2003 = 180;  // level 3 and higher

// The site of a computer: this computer's is the domain join file's "site"
// (empty: in no site, still 0). Another computer's cannot be asked here: 182.
VLResult GetSiteName(VLStringWCHAR sComputerName, VLStringWCHAR& sSiteName);
// One writable DC of the domain (its DNS host name). 14 empty domain; the
// GUID text's conversion failure; 182 for a remote computer.
VLResult GetNearestDC(VLDCLocateRequest xRequest, VLStringWCHAR& sHostName);
// The writable DCs of the domain in the locator's order. 14 empty domain, or
// a GUID without a forest name (or the reverse).
VLResult GetDCsInSite(VLDCEnumerateRequest xRequest, std::vector<VLStringWCHAR>& xHosts);
VLResult IsDSRunningOnLocalSystem(bool& bRunning);

// Days the forest keeps deleted objects (msDS-DeletedObjectLifetime from
// level 4, else the tombstone lifetime). Server: "" the schema master, "*"
// this computer's DNS domain, "DC=..." a domain by its DN; else 14.
VLResult GetForestDeletedObjectLifetime(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sServer,
                                        std::uint32_t& nDays);
VLResult GetForestTombstoneLifetime(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sServer,
                                    std::uint32_t& nDays);
// The one deleted object with that objectGUID in the domain's Deleted
// Objects container: 15 none, 44 several; 14 invalid path, 45 not a domain.
VLResult GetDeletedObjectInfoFromGUID(vl::ds::VLDSContext& xContext, const VLADsPath& xDomainPath,
                                      const VLStringWCHAR& sGUID, vl::ds::VLDSObjectInfo& xInfo);
// Many of those look-ups in few requests (unpaged searches of at most
// nPerSearch GUIDs each): xOut maps each GUID, as the caller wrote it, that
// names exactly one deleted object to its record. A GUID missing from it may
// name none or several: its own GetDeletedObjectInfoFromGUID says which. A
// failed search fails the call; a text that is no GUID fails it with 45.
VLResult GetDeletedObjectInfosFromGUIDs(vl::ds::VLDSContext& xContext, const VLADsPath& xDomainPath,
                                        const std::vector<VLStringWCHAR>& xGUIDs,
                                        std::map<VLStringWCHAR, vl::ds::VLDSObjectInfo>& xOut,
                                        std::size_t nPerSearch = 250);
// The DN of the server's computer object, found by its sAMAccountName
// (the name with one "$") in the global catalog: 15 none, 44 several.
VLResult GetServerFDN(const VLStringWCHAR& sServer, vl::ds::VLDSContext& xContext, VLStringWCHAR& sFDN);

}  // namespace vl::ds_ad

namespace vl::ds {

// One numeric attribute (integer, time, large integer kinds): 26 for
// another kind, 45 for a value beyond 32 bits; the read's failure as it is.
VLResult GetAttributeValueAsUINT32(VLDSContext& xContext, const VLStringWCHAR& sPath,
                                   const VLStringWCHAR& sAttribute, std::uint32_t& nValue);

// Escapes one RDN value in place for a DN kind (1 LDAP, 2 dotted, 3 comma
// without hex escapes); false, and the value emptied, for another kind.
bool EscapeRDNValue(VLStringWCHAR& sValue, std::int32_t nKind);
// The leaf RDN of a parsed DN with its values escaped for the DN's kind
// ("CN=a\,b"; the pieces of a multi-valued RDN joined with "+"); empty for
// an invalid, unparsed or root DN.
VLStringWCHAR GetEscapedLeafRDN(const VLDistinguishedName& xDN);

}  // namespace vl::ds

namespace vl::os_windows {

// The last sub-authority of a SID text: 14 empty, 45 none readable.
VLResult GetRIDFromSIDString(const VLStringWCHAR& sSID, std::uint32_t& nRID);

}  // namespace vl::os_windows
