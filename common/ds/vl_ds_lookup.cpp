/*
 * Finds directory objects by path, objectGUID or objectSid and returns them as records, resolves
 * an object's primary group to a DN, and probes whether a server runs the directory service. The
 * record look-ups clear their output, pass the write guard and check what they were given before
 * they search; those for a single object then insist on exactly one row. The look-up by GUID alone
 * first asks the global catalog for the object's DN and hands over to the domain form, with a
 * forest-wide search as its fallback. The primary-group and server functions read single entries
 * through dirq instead.
 */
#include "common/ds/vl_ds_lookup.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/core/vl_format.h"
#include "common/ds/vl_ds_adscache.h"
#include "common/ds/vl_ds_dirquery.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_modify.h"
#include "common/ds/vl_ds_names.h"
#include "common/ds/vl_ds_search.h"
#include "common/fs/vl_os_sid.h"

namespace vl::ds {
namespace {

// Reduces a result list to one object. Two or more rows are an error rather than an arbitrary
// pick, and xOut is written only when there is exactly one row, so on failure it stays as the
// caller cleared it.
VLResult TakeOne(std::vector<VLDSObjectInfo>& xRows, VLDSObjectInfo& xOut) {
    if (xRows.empty()) return VLR_DS_OBJECT_NOT_FOUND;
    if (xRows.size() > 1) return VLR_DS_MULTIPLE_MATCHES;
    xRows.front().CopyTo(xOut);
    return VLR_SUCCESS;
}

// The domain forms: the path must name a domain itself.
VLResult CheckDomainPath(const vl::ds_ad::VLADsPath& xPath) {
    if (!xPath.m_bValid) return VLR_INVALID_PARAMETER;
    // The DN may be looked at only once the path is known to be valid and to carry one, so these
    // tests keep their order.
    if (!xPath.HasDNObject()) return VLR_INVALID_DATA;
    if (xPath.m_xDN.GetKind() != ds_type_active_directory) return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
    // With start position 0, rfind can match only at the beginning, which makes this a
    // case-sensitive prefix test: "DC=corp,DC=example" passes, "CN=Users,DC=corp,DC=example" does
    // not.
    if (xPath.m_xDN.GetDNString().rfind(u"DC=", 0) != 0) return VLR_INVALID_DATA;
    return VLR_SUCCESS;
}

// Common tail of the single-object look-ups below a domain: a subtree search with the prepared
// filter, then the one-row rule. pszLogFormat receives path, identifier and result in that order,
// so its placeholders must match. Only a failed search is logged; no row or several rows are left
// to the caller.
VLResult SearchBelowDomain(VLDSContext& xContext, const vl::ds_ad::VLADsPath& xDomainPath,
                           const VLStringWCHAR& sFilter, std::uint32_t nMask, VLDSObjectInfo& xOut,
                           const char16_t* pszLogFormat, const VLStringWCHAR& sIdentifier) {
    std::vector<VLDSObjectInfo> xRows;
    const VLResult r = vl::ds_ad::GetObjectListAsyncEx(xContext, xDomainPath, ds_object_category_any,
                                                       ds_search_scope_subtree, u"", sFilter, nMask, xRows);
    if (r != VLR_SUCCESS) {
        DSToolsLogF(DSTOOLS_LEVEL_ERROR, pszLogFormat, xDomainPath.GetPath(), sIdentifier, r);
        return r;
    }
    return TakeOne(xRows, xOut);
}

}  // namespace

// Uses base scope, which looks at the named entry alone, so the filter does not have to pick it
// out among others.
VLResult GetObjectInfo(VLDSContext& xContext, const vl::ds_ad::VLADsPath& xPath, VLDSObjectInfo& xOut,
                       std::uint32_t nFieldMask) {
    xOut.Clear();
    VLResult r = vl::ds_ad::CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    if (!xPath.m_bValid) return VLR_INVALID_PARAMETER;
    // Only a path that carries a DN has its kind tested; one without goes on to the search, unlike
    // in the domain forms, which refuse it.
    if (xPath.HasDNObject() && xPath.m_xDN.GetKind() != ds_type_active_directory) {
        return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
    }
    std::vector<VLDSObjectInfo> xRows;
    r = vl::ds_ad::GetObjectListAsyncEx(xContext, xPath, ds_object_category_any, ds_search_scope_base, u"",
                                        u"(objectCategory=*)", nFieldMask, xRows);
    // A missing object is an ordinary answer and returns without a log line; other failures are
    // logged as warnings.
    if (r == VLR_DS_OBJECT_NOT_FOUND) return r;
    if (r != VLR_SUCCESS) {
        DSToolsLogF(DSTOOLS_LEVEL_WARNING,
                    u"GetObjectInfo() - Called GetObjectList(..., L\"%ls\", ...), Result = %d.",
                    xPath.GetPath(), r);
        return r;
    }
    return TakeOne(xRows, xOut);
}

VLResult GetObjectInfoFromGUID(VLDSContext& xContext, VLDSObjectInfo& xOut, const VLStringWCHAR& sGUID,
                               std::uint32_t nFieldMask) {
    xOut.Clear();
    VLResult r = vl::ds_ad::CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    VLStringWCHAR sFDN;
    // A hit in the catalog gives the object's DN and so its domain, which narrows the search from
    // the whole forest to one domain. The record itself still comes from that domain's search,
    // whose result is final: a failure there does not lead to the forest-wide search below.
    if (vl::ds_ad::TranslateNameUsingGC(ds_name_format_guid, ds_name_format_fdn, sGUID, sFDN) ==
            VLR_SUCCESS &&
        !sFDN.empty()) {
        const VLStringWCHAR sDomain = vl::ds_ad::GetDomainFDNFromFDN(sFDN);
        if (sDomain.empty()) return VLR_DS_TOP_OF_TREE;
        const vl::ds_ad::VLADsPath xDomain(u"LDAP://" + sDomain);
        return GetObjectInfoFromGUID(xContext, xDomain, sGUID, xOut, nFieldMask);
    }
    // Reached when the translation failed or gave an empty DN. Its result code is dropped, and the
    // GUID is looked for in all domains instead.
    VLStringWCHAR sFilter;
    if ((r = vl::ds_ad::EncodeGUIDTextForSearch(sGUID, sFilter)) != VLR_SUCCESS) return r;
    std::vector<VLDSObjectInfo> xRows;
    r = GetObjectList(xContext, DS_ROOT_PSEUDO_DN, ds_object_category_any,
                      ds_search_scope_subtree_all_domains, 0, u"", sFilter, false, nFieldMask, &xRows);
    if (r != VLR_SUCCESS) {
        DSToolsLogF(
            DSTOOLS_LEVEL_ERROR,
            u"GetObjectInfoFromGUID() - Called GetObjectList(..., L\"%ls\", ...), for GUID \"%ls\", Result = "
            u"%d.",
            VLStringWCHAR(DS_ROOT_PSEUDO_DN), sGUID, r);
        return r;
    }
    return TakeOne(xRows, xOut);
}

VLResult GetObjectInfoFromGUID(VLDSContext& xContext, const vl::ds_ad::VLADsPath& xDomainPath,
                               const VLStringWCHAR& sGUID, VLDSObjectInfo& xOut, std::uint32_t nFieldMask) {
    xOut.Clear();
    VLResult r = vl::ds_ad::CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    // The path is checked before the GUID is encoded, so with both wrong the caller sees the
    // path's error.
    if ((r = CheckDomainPath(xDomainPath)) != VLR_SUCCESS) return r;
    VLStringWCHAR sFilter;
    if ((r = vl::ds_ad::EncodeGUIDTextForSearch(sGUID, sFilter)) != VLR_SUCCESS) return r;
    return SearchBelowDomain(
        xContext, xDomainPath, sFilter, nFieldMask, xOut,
        u"GetObjectInfoFromGUID() - Called GetObjectList(..., L\"%ls\", ...), for GUID \"%ls\", Result = %d.",
        sGUID);
}

// Works through the list in batches and joins the rows back to the caller's texts by GUID, since
// rows carry no reference to the position in xGUIDs.
VLResult GetObjectInfosFromGUIDs(VLDSContext& xContext, const vl::ds_ad::VLADsPath& xDomainPath,
                                 const std::vector<VLStringWCHAR>& xGUIDs, std::uint32_t nFieldMask,
                                 std::map<VLStringWCHAR, VLDSObjectInfo>& xOut, std::size_t nPerSearch) {
    xOut.clear();
    VLResult r = vl::ds_ad::CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    if ((r = CheckDomainPath(xDomainPath)) != VLR_SUCCESS) return r;
    // A step of zero would never advance nFirst, and the loop below would not end.
    if (nPerSearch == 0) return VLR_INVALID_PARAMETER;
    std::map<VLStringWCHAR, VLStringWCHAR> xAsGiven;
    for (std::size_t nFirst = 0; nFirst < xGUIDs.size(); nFirst += nPerSearch) {
        // The last batch is cut to what is left: 600 GUIDs at 250 per search give [0, 250), [250,
        // 500) and [500, 600). An empty list runs no search and succeeds with an empty map.
        const std::size_t nEnd = std::min(xGUIDs.size(), nFirst + nPerSearch);
        VLStringWCHAR sFilter;
        if ((r = vl::ds_ad::EncodeGUIDsForSearch(xGUIDs, nFirst, nEnd, sFilter, xAsGiven)) != VLR_SUCCESS)
            return r;
        // Each GUID names one object at most: a batch that fits one response
        // goes unpaged.
        std::vector<VLDSObjectInfo> xRows;
        const std::uint32_t nOptions =
            nEnd - nFirst <= vl::ds_ad::DS_UNPAGED_ROWS ? vl::ds_ad::DS_SEARCH_UNPAGED : 0;
        // The objectGUID field is added whatever the caller's mask says, because the loop over the
        // rows needs it to match each one to its text.
        r = vl::ds_ad::GetObjectListAsyncEx(
            xContext, xDomainPath, ds_object_category_any, ds_search_scope_subtree, nOptions, u"", sFilter,
            false, nFieldMask | ds_object_info_field_object_guid, ds_search_result_object_info, &xRows,
            CollectObjectListRows, 0, 0);
        if (r != VLR_SUCCESS) {
            DSToolsLogF(
                DSTOOLS_LEVEL_ERROR,
                u"GetObjectInfosFromGUIDs() - Called GetObjectList(..., L\"%ls\", ...) for %llu GUIDs, "
                u"Result = "
                u"%d.",
                xDomainPath.GetPath(), static_cast<unsigned long long>(nEnd - nFirst), r);
            // Rows of earlier batches are dropped too, so a failed search never leaves a partial
            // map behind.
            xOut.clear();
            return r;
        }
        for (VLDSObjectInfo& x : xRows) {
            // xAsGiven holds the current batch only, as the encoder refills it each time. A row
            // whose GUID is not in it is skipped.
            const auto it = xAsGiven.find(vl::ds_ad::GUIDSearchKey(x.GetObjectGUID()));
            if (it != xAsGiven.end()) xOut[it->second] = x;
        }
    }
    return VLR_SUCCESS;
}

// The caller cannot choose the fields here: the search reads the fixed set DS_SID_LOOKUP_FIELDS.
VLResult GetObjectInfoFromSID(VLDSContext& xContext, const vl::ds_ad::VLADsPath& xDomainPath,
                              const VLStringWCHAR& sSID, VLDSObjectInfo& xOut) {
    xOut.Clear();
    VLResult r = vl::ds_ad::CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    if ((r = CheckDomainPath(xDomainPath)) != VLR_SUCCESS) return r;
    VLStringWCHAR sFilter;
    if ((r = vl::ds_ad::EncodeSIDTextForSearch(sFilter, sSID)) != VLR_SUCCESS) return r;
    return SearchBelowDomain(
        xContext, xDomainPath, sFilter, DS_SID_LOOKUP_FIELDS, xOut,
        u"GetObjectInfoFromSID() - Called GetObjectList(..., L\"%ls\", ...), for SID \"%ls\", Result = %d.",
        sSID);
}

}  // namespace vl::ds

namespace vl::ds_ad {

// primaryGroupID holds only the last part of the group's SID, so the full SID is built from the
// domain's objectSid and then translated to a DN. With domain SID S-1-5-21-1-2-3 and ID 513 the
// group is S-1-5-21-1-2-3-513.
VLResult GetPrimaryGroupFDN(VLStringWCHAR& sOut, vl::ds::VLDSContext& xContext, const VLADsPath& xPath) {
    sOut.clear();
    VLResult r = CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    if (!xPath.m_bValid) return VLR_INVALID_PARAMETER;
    if (!xPath.HasDNObject()) return VLR_INVALID_DATA;
    const std::string sDN = WStringToUTF8(xPath.GetLDAPDN());
    const VLStringWCHAR sDomain = GetDomainFDNFromFDN(xPath.GetLDAPDN());
    if (sDomain.empty()) return vl::ds::VLR_DS_TOP_OF_TREE;
    dirq::Target xTarget;
    xTarget.sServer = WStringToUTF8(xPath.m_sServer);
    xTarget.sDomainDN = WStringToUTF8(sDomain);
    vl::adsi::Entry xEntry;
    r = dirq::Read(xTarget, sDN, {"primaryGroupID"}, xEntry);
    if (r != VLR_SUCCESS) return r;
    const std::string sID = dirq::Value(xEntry, "primaryGroupID");
    if (sID.empty()) return VLR_DS_ATTRIBUTE_NOT_FOUND;
    char* pEnd = nullptr;
    const unsigned long long nID = std::strtoull(sID.c_str(), &pEnd, 10);
    // strtoull accepts a leading minus and wraps the value, hence the separate test for it. The
    // upper bound keeps the cast to 32 bits below lossless and also catches overflow, where
    // strtoull returns its largest value.
    if (*pEnd != '\0' || sID[0] == '-' || nID > 0xFFFFFFFFull) return VLR_DS_INVALID_SYNTAX;

    vl::adsi::Entry xDomainEntry;
    r = dirq::Read(xTarget, WStringToUTF8(sDomain), {"objectSid"}, xDomainEntry);
    if (r != VLR_SUCCESS) return r;
    const std::string sSIDBytes = dirq::Value(xDomainEntry, "objectSid");
    if (sSIDBytes.empty()) return VLR_DS_INVALID_SYNTAX;
    VLStringWCHAR sDomainSID;
    if ((r = vl::os_windows::GetStringFromSID(sDomainSID, sSIDBytes)) != VLR_SUCCESS) return r;
    VLStringWCHAR sGroupSID;
    FormatWString(sGroupSID, u"%ls-%u", sDomainSID, static_cast<std::uint32_t>(nID));
    r = TranslateName(sDomain, sGroupSID, name_translate_bind_domain, vl::ds::ds_name_format_sid,
                      vl::ds::ds_name_format_fdn, sOut);
    // VLR_NO_OPERATION from the translation counts as success, and sOut is kept as it was
    // returned.
    if (r == VLR_NO_OPERATION) r = VLR_SUCCESS;
    if (r != VLR_SUCCESS) sOut.clear();
    return r;
}

VLResult IsDSRunningOnServer(const VLStringWCHAR& sServer, bool& bRunning) {
    bRunning = false;
    dirq::Target xTarget;
    const bool bLocal = sServer.empty();
    if (bLocal) {
        char szHost[256] = {};
        // One byte less than the zeroed buffer is offered, so the name stays terminated even if it
        // fills the space.
        if (::gethostname(szHost, sizeof(szHost) - 1) != 0) return VLR_OS_FAILURE;
        xTarget.sServer = szHost;
    } else {
        xTarget.sServer = WStringToUTF8(sServer);
    }
    vl::adsi::Entry xRoot;
    // An empty DN addresses the rootDSE, the entry in which a server describes itself.
    const VLResult r = dirq::Read(xTarget, "", {"dsServiceName"}, xRoot);
    // A named server on which no directory service answers at all (a member
    // server) is no DC; the caller's next call to it tells whether it is there.
    if (r != VLR_SUCCESS)
        return bLocal || r == TranslateOSStatus(OSStatusLDAP,
                                                static_cast<std::uint32_t>(ldap_rc::LDAP_SERVER_DOWN))
                   ? VLR_SUCCESS
                   : r;
    bRunning = dirq::HasValue(xRoot, "dsServiceName");
    return VLR_SUCCESS;
}

}  // namespace vl::ds_ad
