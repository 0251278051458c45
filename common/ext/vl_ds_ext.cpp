/*
 * Answers directory questions from LDAP and the host's domain-join record: which domain
 * controllers of a domain are writable, how long a forest keeps deleted objects, which deleted
 * object has a given GUID and where a server's computer object lies. The two DC look-ups check
 * their arguments, then share one helper that probes candidates through their rootDSE. The two
 * lifetime readers share a path builder, and the deleted-object one falls back on the tombstone
 * one. Look-ups by GUID or account name accept a match only when it is the sole one. The RDN and
 * SID helpers at the end work on text alone.
 */
#include "common/ext/vl_ds_ext.h"

#include <strings.h>

#include <algorithm>
#include <string>

#include "common/core/vl_format.h"
#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_dirquery.h"
#include "common/ds/vl_ds_escape.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_modify.h"
#include "common/ds/vl_ds_names.h"
#include "common/ds/vl_ds_search.h"
#include "common/ds/vl_ds_topology.h"
#include "common/fs/vl_os_sid.h"
#include "common/platform/vl_domain_join.h"

namespace vl::ds_ad {
namespace {

// rootDSE capability of a read-only DC.
constexpr char kPartialSecretsCapability[] = "1.2.840.113556.1.4.1920";
// The functional level from which the deleted-object lifetime exists, and
// the one from which the tombstone default is 180 days.
constexpr std::int32_t kLevelDeletedObjectLifetime = 4;
constexpr std::int32_t kLevelLongTombstone = 3;

// A failed locator call and a candidate list without a writable DC both end in this result, so
// callers cannot tell them apart.
VLResult NoDomainController() {
    return vl::TranslateOSStatus(vl::OSStatusWin32, vl::win32::ERROR_NO_SUCH_DOMAIN);
}

// Reads the rootDSE (empty base DN) of the host itself. A host that does not answer counts as not
// writable, so one dead DC is passed over and does not fail the whole look-up.
bool IsWritableDC(const std::string& sHost) {
    dirq::Target xTarget;
    xTarget.sServer = sHost;
    vl::adsi::Entry xRoot;
    if (dirq::Read(xTarget, "", {"dsServiceName", "supportedCapabilities"}, xRoot) != VLR_SUCCESS)
        return false;
    // A domain controller names its own settings object here; an LDAP server without the value is
    // not accepted as a DC.
    if (!dirq::HasValue(xRoot, "dsServiceName")) return false;
    const vl::adsi::ValueList* pCapabilities = dirq::Values(xRoot, "supportedCapabilities");
    // Without a capability list nothing marks the DC as read-only, so it counts as writable.
    return pCapabilities == nullptr || std::find(pCapabilities->begin(), pCapabilities->end(),
                                                 kPartialSecretsCapability) == pCapabilities->end();
}

// The locator's writable DCs of the domain; sSite empty keeps the host's site.
VLResult LocateWritable(const VLStringWCHAR& sDomain, const VLStringWCHAR& sSite, bool bKeepHostSite,
                        bool bRediscover, bool bFirstOnly, std::vector<VLStringWCHAR>& xOut) {
    vl::adsi::Settings xSettings;
    VLResult r = vl::adsi::GetSettings(xSettings);
    if (r != VLR_SUCCESS) return r;
    // A given site replaces the configured one. An empty site keeps the configured one when
    // bKeepHostSite is set (GetNearestDC) and otherwise clears it (GetDCsInSite), which lifts the
    // site restriction.
    if (!sSite.empty() || !bKeepHostSite) xSettings.sSite = WStringToUTF8(sSite);
    std::vector<std::string> xHosts;
    if (vl::adsi::LocateDomainControllers(xSettings, WStringToUTF8(sDomain), false, xHosts, bRediscover) !=
        0) {
        return NoDomainController();
    }
    // Probes in the locator's order, one rootDSE read per host. With bFirstOnly the loop ends at
    // the first writable DC and spares the remaining reads.
    for (const auto& sHost : xHosts) {
        if (!IsWritableDC(sHost)) continue;
        xOut.push_back(UTF8ToWString(sHost));
        if (bFirstOnly) break;
    }
    return xOut.empty() ? NoDomainController() : VLR_SUCCESS;
}

// Only validates: the parsed bytes are dropped and the GUID takes no part in locating a DC. Empty
// text means that none was given and passes.
VLResult CheckGUIDText(const VLStringWCHAR& sGUID) {
    if (sGUID.empty()) return VLR_SUCCESS;
    unsigned char xGUID[16];
    return vl::os_windows::GetGUIDFromString(sGUID, xGUID);
}

// Type first, then the identity (the lifetime readers' order).
VLResult CheckTypeThenIdentity(vl::ds::VLDSContext& xContext) {
    if (xContext.m_nType != vl::ds::ds_type_active_directory) return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
    return CheckWriteGuard(xContext);
}

// The directory-service settings object of the forest, on the DC the server
// argument names. A domain's DNS name is no host: the layer's locator then
// finds a DC of that domain, as a serverless bind by domain name does.
VLResult DirectoryServiceSettingsPath(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sServer,
                                      VLStringWCHAR& sPath) {
    VLResult r = CheckTypeThenIdentity(xContext);
    if (r != VLR_SUCCESS) return r;
    VLStringWCHAR sHost;
    // True while the server argument stands for a domain. The path then carries no host, and sHost
    // is left out of it.
    bool bDomainName = true;
    if (sServer.empty()) {
        // The schema master is a real host, so this is the one form whose name goes into the path.
        if ((r = GetSchemaMasterDNSHostName(sHost, xContext)) != VLR_SUCCESS) return r;
        bDomainName = false;
    } else if (sServer == u"*") {
        vl::platform::VLDomainJoin xJoin;
        if (vl::platform::GetDomainJoin(xJoin) != VLR_SUCCESS || xJoin.sDomainDNS.empty())
            return VLR_OS_FAILURE;
        sHost = UTF8ToWString(xJoin.sDomainDNS);
        vl::TruncateAtNul(sHost);
        vl::LowerCaseWString(sHost);
    } else if (sServer.rfind(u"DC=", 0) == 0) {
        if ((r = ConvertFDNNameFormat(sServer, vl::ds::ds_name_format_dns_domain, sHost)) != VLR_SUCCESS)
            return r;
    } else {
        // Plain host names end here, and so does a lower-case "dc=" prefix, because the test above
        // compares case-sensitively.
        return VLR_INVALID_PARAMETER;
    }
    vl::ds::VLDSAttributeValue xNC;
    // The settings object lies in the configuration partition, which all DCs of a forest hold. Its
    // DN comes from the rootDSE because it is built on the forest root, which may differ from the
    // domain asked about.
    if ((r = GetAttributeValue(u"configurationNamingContext", VLADsPath(u"LDAP://rootDSE"), xContext, xNC)) !=
        VLR_SUCCESS) {
        return r;
    }
    const VLStringWCHAR sObject = u"CN=Directory Service,CN=Windows NT,CN=Services," + xNC.GetAsString();
    if (bDomainName) {
        sPath = u"LDAP://" + sObject;
    } else {
        vl::FormatWString(sPath, u"%ls%ls%ls%ls%ls", VLStringWCHAR(u"LDAP:"), VLStringWCHAR(u"//"), sHost,
                          VLStringWCHAR(u"/"), sObject);
    }
    return VLR_SUCCESS;
}

// The forest whose level the deleted-object lifetime depends on. "*" names
// this computer's domain: the level reader would ask this computer itself,
// which answers only on a DC.
VLStringWCHAR LevelSource(const VLStringWCHAR& sServer) {
    if (sServer != u"*") return sServer;
    vl::platform::VLDomainJoin xJoin;
    // The path builder, which runs first, already refuses "*" without a joined domain, so "*"
    // comes back unchanged only if the join record changes between the two reads.
    if (vl::platform::GetDomainJoin(xJoin) != VLR_SUCCESS || xJoin.sDomainDNS.empty()) return sServer;
    return UTF8ToWString(dirq::DomainDNFromDNS(xJoin.sDomainDNS));
}

}  // namespace

VLResult GetSiteName(VLStringWCHAR sComputerName, VLStringWCHAR& sSiteName) {
    sSiteName.clear();
    if (!sComputerName.empty()) return VLR_NOT_SUPPORTED;
    vl::platform::VLDomainJoin xJoin;
    const VLResult r = vl::platform::GetDomainJoin(xJoin);
    if (r != VLR_SUCCESS) return r;
    sSiteName = UTF8ToWString(xJoin.sSite);
    return VLR_SUCCESS;
}

// The order of the checks decides which error wins: an empty domain before a malformed GUID, and
// that before a remote computer name.
VLResult GetNearestDC(VLDCLocateRequest xRequest, VLStringWCHAR& sHostName) {
    sHostName.clear();
    if (xRequest.m_sDomainName.empty()) return VLR_INVALID_PARAMETER;
    VLResult r = CheckGUIDText(xRequest.m_sDomainGUID);
    if (r != VLR_SUCCESS) return r;
    if (!xRequest.m_sComputerName.empty()) return VLR_NOT_SUPPORTED;
    std::vector<VLStringWCHAR> xHosts;
    r = LocateWritable(xRequest.m_sDomainName, xRequest.m_sSiteName, true, xRequest.m_bForceRediscovery, true,
                       xHosts);
    if (r != VLR_SUCCESS) return r;
    // LocateWritable succeeds only with at least one host, so front() has an element. Backslashes
    // around the name, as in the \\server form, are removed.
    sHostName = vl::TrimChars(xHosts.front(), u"\\");
    return VLR_SUCCESS;
}

VLResult GetDCsInSite(VLDCEnumerateRequest xRequest, std::vector<VLStringWCHAR>& xHosts) {
    xHosts.clear();
    if (xRequest.m_sDomainName.empty()) return VLR_INVALID_PARAMETER;
    const VLResult r = CheckGUIDText(xRequest.m_sDomainGUID);
    if (r != VLR_SUCCESS) return r;
    // The two sides differ when exactly one of the texts is empty, so a GUID alone or a forest
    // alone fails, while both or neither pass.
    if (xRequest.m_sDomainGUID.empty() != xRequest.m_sForestName.empty()) return VLR_INVALID_PARAMETER;
    return LocateWritable(xRequest.m_sDomainName, xRequest.m_sSiteName, false, xRequest.m_bForceRediscovery,
                          false, xHosts);
}

VLResult IsDSRunningOnLocalSystem(bool& bRunning) {
    return IsDSRunningOnServer(u"", bRunning);
}

VLResult GetForestDeletedObjectLifetime(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sServer,
                                        std::uint32_t& nDays) {
    nDays = 0;
    VLStringWCHAR sPath;
    VLResult r = DirectoryServiceSettingsPath(xContext, sServer, sPath);
    if (r != VLR_SUCCESS) return r;
    std::int32_t nLevel = 0;
    // The level is needed before the attribute is read: with level 3, for example,
    // msDS-DeletedObjectLifetime is not looked at and the tombstone lifetime is returned.
    if ((r = GetFunctionalLevelFromForest(LevelSource(sServer), nLevel, xContext)) != VLR_SUCCESS) return r;
    if (nLevel < kLevelDeletedObjectLifetime) return GetForestTombstoneLifetime(xContext, sServer, nDays);
    r = vl::ds::GetAttributeValueAsUINT32(xContext, sPath, u"msDS-DeletedObjectLifetime", nDays);
    // An unset attribute means that the tombstone lifetime applies. Other failures go to the
    // caller as they are, so that an unreachable DC is not mistaken for an unset value.
    if (r == VLR_DS_ATTRIBUTE_NOT_FOUND || r == VLR_DS_ATTRIBUTE_NOT_IN_SCHEMA) {
        return GetForestTombstoneLifetime(xContext, sServer, nDays);
    }
    return r;
}

VLResult GetForestTombstoneLifetime(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sServer,
                                    std::uint32_t& nDays) {
    nDays = 0;
    VLStringWCHAR sPath;
    VLResult r = DirectoryServiceSettingsPath(xContext, sServer, sPath);
    if (r != VLR_SUCCESS) return r;
    std::int32_t nLevel = 0;
    // Read ahead of the attribute although only the default depends on it, so a failing level read
    // ends the call even where tombstoneLifetime is set.
    if ((r = GetFunctionalLevelFromForest(u"", nLevel, xContext)) != VLR_SUCCESS) return r;
    r = vl::ds::GetAttributeValueAsUINT32(xContext, sPath, u"tombstoneLifetime", nDays);
    // Only an unset attribute has a default: level 2 gives 60 days, level 3 gives 180. An
    // attribute missing from the schema stays an error here, unlike in
    // GetForestDeletedObjectLifetime.
    if (r == VLR_DS_ATTRIBUTE_NOT_FOUND) {
        nDays = nLevel < kLevelLongTombstone ? DS_DEFAULT_TOMBSTONE_LIFETIME_DAYS
                                             : DS_DEFAULT_TOMBSTONE_LIFETIME_DAYS_2003;
        return VLR_SUCCESS;
    }
    return r;
}

// The four per-class presets, whenCreated and lastKnownParent: the replica
// records where a deleted object was before its deletion.
constexpr std::uint32_t kDeletedObjectFields =
    0x0F000000u | vl::ds::ds_object_info_field_last_known_parent | vl::ds::ds_object_info_field_when_created;

VLResult GetDeletedObjectInfoFromGUID(vl::ds::VLDSContext& xContext, const VLADsPath& xDomainPath,
                                      const VLStringWCHAR& sGUID, vl::ds::VLDSObjectInfo& xInfo) {
    xInfo.Clear();
    VLResult r = CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    if (!xDomainPath.m_bValid) return VLR_INVALID_PARAMETER;
    if (!xDomainPath.HasDNObject()) return VLR_INVALID_DATA;
    if (xDomainPath.m_xDN.GetKind() != vl::ds::ds_type_active_directory) {
        return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
    }
    if (!xDomainPath.m_xDN.IsDomainDN()) return VLR_INVALID_DATA;
    VLStringWCHAR sFilter;
    // Malformed GUID text fails here, before a search is sent.
    if ((r = EncodeGUIDTextForSearch(sGUID, sFilter)) != VLR_SUCCESS) return r;
    std::vector<vl::ds::VLDSObjectInfo> xRows;
    // One level is enough because deletion normally moves an object directly under the Deleted
    // Objects container, however deep it lay before.
    r = GetObjectListAsyncEx(xContext, xDomainPath, vl::ds::ds_object_category_deleted,
                             vl::ds::ds_search_scope_one_level, u"", sFilter, kDeletedObjectFields, xRows);
    if (r != VLR_SUCCESS) return r;
    if (xRows.empty()) return VLR_DS_OBJECT_NOT_FOUND;
    if (xRows.size() > 1) return VLR_DS_MULTIPLE_MATCHES;
    // Copied only once the match is known to be unique; on the error paths xInfo stays cleared.
    xRows.front().CopyTo(xInfo);
    return VLR_SUCCESS;
}

VLResult GetDeletedObjectInfosFromGUIDs(vl::ds::VLDSContext& xContext, const VLADsPath& xDomainPath,
                                        const std::vector<VLStringWCHAR>& xGUIDs,
                                        std::map<VLStringWCHAR, vl::ds::VLDSObjectInfo>& xOut,
                                        std::size_t nPerSearch) {
    xOut.clear();
    VLResult r = CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    // A batch size of 0 would never advance the loop below, and one above DS_UNPAGED_ROWS could
    // ask for more rows than an unpaged search is meant to return.
    if (!xDomainPath.m_bValid || nPerSearch == 0 || nPerSearch > DS_UNPAGED_ROWS)
        return VLR_INVALID_PARAMETER;
    if (!xDomainPath.HasDNObject()) return VLR_INVALID_DATA;
    if (xDomainPath.m_xDN.GetKind() != vl::ds::ds_type_active_directory) {
        return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
    }
    if (!xDomainPath.m_xDN.IsDomainDN()) return VLR_INVALID_DATA;
    // Maps the normalised search key of a GUID to the caller's spelling. It grows over the
    // batches, while xRowsOf is emptied for each one.
    std::map<VLStringWCHAR, VLStringWCHAR> xAsGiven;
    std::map<VLStringWCHAR, std::size_t> xRowsOf;
    // With 600 GUIDs and 250 per search the ranges are 0 to 250, 250 to 500 and 500 to 600, the
    // end excluded: three searches.
    for (std::size_t nFirst = 0; nFirst < xGUIDs.size(); nFirst += nPerSearch) {
        const std::size_t nEnd = std::min(xGUIDs.size(), nFirst + nPerSearch);
        VLStringWCHAR sFilter;
        // One malformed text fails the whole call, and the results of earlier batches are dropped
        // with it.
        if ((r = EncodeGUIDsForSearch(xGUIDs, nFirst, nEnd, sFilter, xAsGiven)) != VLR_SUCCESS) {
            xOut.clear();
            return r;
        }
        // One row per GUID but for a duplicate GUID, which the map drops: a
        // batch fits one response.
        std::vector<vl::ds::VLDSObjectInfo> xRows;
        // The objectGUID is requested on top of the usual fields because it is the only link from
        // a row back to the GUID that was asked for.
        r = GetObjectListAsyncEx(xContext, xDomainPath, vl::ds::ds_object_category_deleted,
                                 vl::ds::ds_search_scope_one_level, DS_SEARCH_UNPAGED, u"", sFilter, false,
                                 kDeletedObjectFields | vl::ds::ds_object_info_field_object_guid,
                                 vl::ds::ds_search_result_object_info, &xRows, vl::ds::CollectObjectListRows,
                                 0, 0);
        // A partial map would make GUIDs that were not searched look like GUIDs without a unique
        // match, so it is emptied.
        if (r != VLR_SUCCESS) {
            xOut.clear();
            return r;
        }
        // Counts hold for one batch only. A GUID listed again in a later batch brings its row a
        // second time, and that must not count as a second object.
        xRowsOf.clear();
        for (vl::ds::VLDSObjectInfo& x : xRows) {
            const auto it = xAsGiven.find(GUIDSearchKey(x.GetObjectGUID()));
            if (it == xAsGiven.end()) continue;
            // A new counter starts at 0, so the first row stores the record. A second row with the
            // same GUID removes it again, and a third finds nothing left to erase, so ambiguous
            // GUIDs stay out.
            if (++xRowsOf[it->first] == 1) {
                xOut[it->second] = x;
            } else {
                xOut.erase(it->second);
            }
        }
    }
    return VLR_SUCCESS;
}

VLResult GetServerFDN(const VLStringWCHAR& sServer, vl::ds::VLDSContext& xContext, VLStringWCHAR& sFDN) {
    sFDN.clear();
    VLResult r = CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    if (sServer.empty()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sAccount = sServer;
    // Computer accounts end in "$": SRV1 becomes SRV1$, while SRV1$ stays as it is.
    if (sAccount.back() != u'$') sAccount += u'$';
    // The name is a value, never filter syntax.
    VLStringWCHAR sFilter;
    vl::FormatWString(sFilter, u"(sAMAccountName=%ls)", vl::ds::EscapeLDAPFilterValue(sAccount));
    std::vector<vl::ds::VLDSObjectInfo> xRows;
    r = GetObjectListAsyncEx(xContext, VLADsPath(u"GC://[Root]"), vl::ds::ds_object_category_computer,
                             vl::ds::ds_search_scope_subtree_all_domains, u"", sFilter,
                             vl::ds::ds_object_info_preset_basic, xRows);
    if (r != VLR_SUCCESS) return r;
    if (xRows.empty()) return VLR_DS_OBJECT_NOT_FOUND;
    // An account name is unique within a domain but not within a forest, so two domains can each
    // have a SRV1$. The call then fails and does not pick one.
    if (xRows.size() > 1) return VLR_DS_MULTIPLE_MATCHES;
    sFDN = xRows.front().GetFDN();
    return VLR_SUCCESS;
}

}  // namespace vl::ds_ad

namespace vl::ds {

VLResult GetAttributeValueAsUINT32(VLDSContext& xContext, const VLStringWCHAR& sPath,
                                   const VLStringWCHAR& sAttribute, std::uint32_t& nValue) {
    nValue = 0;
    VLDSAttributeValue xValue;
    const VLResult r =
        vl::ds_ad::GetAttributeValue(sAttribute, vl::ds_ad::VLADsPath(sPath), xContext, xValue);
    if (r != VLR_SUCCESS) return r;
    switch (static_cast<std::int32_t>(xValue.GetKind())) {
        case 4:
        case 6:
        case 13:
        case 17:
        case 19:
        case 23:
        case 24:
        case 33:
            // The kind is numeric but the value may still not fit 32 bits; nValue then stays 0.
            if (!xValue.CanGetAsUINT32()) return VLR_INVALID_DATA;
            nValue = xValue.GetAsUINT32();
            return VLR_SUCCESS;
        default:
            return VLR_DS_INVALID_SYNTAX;
    }
}

bool EscapeRDNValue(VLStringWCHAR& sValue, std::int32_t nKind) {
    // Needs no default: each case below either sets it or returns. The other sets start as empty
    // strings because their length is taken for each character.
    const char16_t* pszAnywhere = nullptr;
    const char16_t* pszHex = u"";
    const char16_t* pszFirst = u"";
    const char16_t* pszLast = u"";
    switch (nKind) {
        case ds_type_active_directory:
            pszAnywhere = u",+\"\\<>;=";
            // Line breaks become hex pairs for this kind only; the comma kind below lets them
            // through unchanged.
            pszHex = u"\r\n";
            pszFirst = u" #";
            pszLast = u" ";
            break;
        case ds_type_dotted:
            pszAnywhere = u".=+\\";
            break;
        case ds_type_comma_no_hex:
            pszAnywhere = u",+\"\\<>;=";
            pszFirst = u" #";
            pszLast = u" ";
            break;
        default:
            // Emptied so that a caller who ignores the result cannot put unescaped text into a
            // name.
            sValue.clear();
            return false;
    }
    // The search covers the set without its terminator, so a NUL inside the value does not match.
    const auto in = [](const char16_t* pszSet, char16_t c) {
        return std::char_traits<char16_t>::find(pszSet, std::char_traits<char16_t>::length(pszSet), c) !=
               nullptr;
    };
    VLStringWCHAR sOut;
    bool bEscaped = false;
    for (std::size_t i = 0; i < sValue.size(); ++i) {
        const char16_t c = sValue[i];
        if (in(pszHex, c)) {
            // A line feed (10) becomes \0A and a carriage return (13) becomes \0D.
            vl::AppendFormatWString(sOut, u"%ls%02X", VLStringWCHAR(u"\\"), static_cast<unsigned>(c));
            bEscaped = true;
        } else if (in(pszAnywhere, c) || (i == 0 && in(pszFirst, c)) ||
                   (i + 1 == sValue.size() && in(pszLast, c))) {
            // The position tests are joined by "or", so a value of a single blank, both first and
            // last, still gets one backslash.
            sOut += u'\\';
            sOut += c;
            bEscaped = true;
        } else {
            sOut += c;
        }
    }
    if (bEscaped) sValue = std::move(sOut);
    return true;
}

// The parsed components hold unescaped values, so each is escaped afresh; a name that was already
// escaped does not gain a second layer.
VLStringWCHAR GetEscapedLeafRDN(const VLDistinguishedName& xDN) {
    if (!xDN.IsValid() || !xDN.IsParsed() || xDN.IsRoot() || xDN.GetComponents().empty()) return {};
    VLStringWCHAR sOut;
    bool bFirst = true;
    for (const auto& xPair : xDN.GetComponents().front()) {  // leaf first
        VLStringWCHAR sValue = xPair.second;
        // One value that cannot be escaped empties the whole result, so no partial RDN is
        // returned.
        if (!EscapeRDNValue(sValue, xDN.GetKind())) return {};
        if (!bFirst) sOut += u'+';
        bFirst = false;
        // An untyped name yields its values alone, without "CN=".
        if (xDN.IsTyped()) sOut += xPair.first + u"=";
        sOut += sValue;
    }
    return sOut;
}

}  // namespace vl::ds

namespace vl::os_windows {

VLResult GetRIDFromSIDString(const VLStringWCHAR& sSID, std::uint32_t& nRID) {
    nRID = 0;
    if (sSID.empty()) return VLR_INVALID_PARAMETER;
    const std::size_t nDash = sSID.rfind(u'-');
    // Rejects text without a dash, such as "500", and text that ends in one, such as "S-1-5-21-".
    // The part before the last dash is not checked.
    if (nDash == VLStringWCHAR::npos || nDash + 1 == sSID.size()) return VLR_INVALID_DATA;
    std::uint64_t n = 0;
    for (std::size_t i = nDash + 1; i < sSID.size(); ++i) {
        const char16_t c = sSID[i];
        if (c < u'0' || c > u'9') return VLR_INVALID_DATA;
        n = n * 10 + static_cast<std::uint64_t>(c - u'0');
        // Tested after each digit: n is at most 4294967295 before the next step, so n * 10 + 9
        // stays far below the 64-bit limit and a long run of digits cannot wrap round.
        if (n > 0xFFFFFFFFull) return VLR_INVALID_DATA;
    }
    nRID = static_cast<std::uint32_t>(n);
    return VLR_SUCCESS;
}

}  // namespace vl::os_windows
