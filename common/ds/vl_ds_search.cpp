/*
 * Runs directory searches and hands the rows to a callback in batches. GetObjectListAsyncEx checks
 * the call, turns the result kind and field mask into a Shape, and drives a Search: SearchBase
 * composes the filter, binds, and passes entries through AddRow and ConvertRow into the row lists
 * of one VLDSSearchRequest. Continuation references extend that search, while forest trees and
 * child domains are searched by calling GetObjectListAsyncEx again with the same SearchCall. Row
 * lists are cleared after a batch event, so the callback must take its rows during the event.
 * Failures in other domains usually make the result partial instead of ending the search.
 */
#include "common/ds/vl_ds_search.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "common/core/vl_format.h"
#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_adsbind.h"
#include "common/ds/vl_ds_dirquery.h"
#include "common/ds/vl_ds_escape.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_filter.h"
#include "common/ds/vl_ds_topology.h"
#include "common/ds/vl_ds_value.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "common/fs/vl_os_sid.h"

namespace vl::ds_ad {

using namespace vl::ds;

namespace {

constexpr int kPageSize = 100;  // fixed, independent of the batch size
// Used when the caller passes a batch size of 0; AddRow divides by the batch size, so 0 must not
// reach the request.
constexpr std::uint32_t kDefaultBatch = 100;
constexpr std::uint32_t kSearchBindFlags = ADS_SECURE_AUTHENTICATION | ADS_FAST_BIND;  // 33
// The LDAP control that makes the server return deleted objects; without it they are left out even
// when the filter matches them.
constexpr char kShowDeletedOID[] = "1.2.840.113556.1.4.417";
// ComposeSearchFilter refuses this exact term in the caller's filter for deleted objects, since
// the two conditions exclude each other.
constexpr char16_t kFilterNotDeleted[] = u"(isDeleted=FALSE)";
// Three characters, backslash, 0 and A: the escaped line feed that Active Directory puts between a
// deleted object's former RDN and its DEL: suffix.
constexpr char16_t kFormerRDNMark[] = u"\\0A";

// The field bits whose values come from the entry's DN. 0x1000 (lastKnownParent) is among them
// because the former RDN has to be cut out of the DN first.
constexpr std::uint32_t kDNBits = 0x1 | 0x2 | 0x4 | 0x8 | 0x1000;

// Keeps exceptions of the callback from unwinding through the running search; they come back as
// VLR_EXCEPTION and are handled like a failure the callback returned.
VLResult Fire(DSObjectListCallback pfn, VLDSContext& xContext, std::int32_t eEvent,
              VLDSSearchRequest& xRequest, std::int32_t nWord, std::int32_t eKind, void* pData) {
    try {
        return pfn(xContext, eEvent, xRequest, nWord, eKind, pData);
    } catch (...) {
        // On abort the search is already ending with a failure of its own, so an exception there
        // adds nothing and is dropped.
        return eEvent == ds_search_event_abort ? VLR_SUCCESS : VLR_EXCEPTION;
    }
}

// The row shape of a result kind: the identity kind, the mask and the list.
struct Shape {
    // The identifier that names the row. If it is a SID, account name or UPN and the entry lacks
    // it, ConvertRow skips the row.
    std::uint32_t nIdentity = 0;
    // Field bits to read; they decide both the attributes requested and the steps ConvertRow
    // takes.
    std::uint32_t nMask = 0;
    // Which of the request's three row lists receives the rows.
    std::uint32_t nContainer = 0;
};

// Default fields of a category, as the bits of kColumns plus 0x2 for the FDN. For example 0x112 is
// objectClass (0x100), objectGUID (0x10) and the FDN (0x2), and the deleted set 0x1112 adds
// lastKnownParent (0x1000). An unknown category returns false and leaves nSet alone.
bool CategorySet(std::int32_t eCategory, std::uint32_t& nSet) {
    switch (eCategory) {
        case ds_object_category_any:
            nSet = 0x112;
            return true;
        case ds_object_category_container:
            nSet = 0x2112;
            return true;
        case ds_object_category_user:
            nSet = 0x602BF2;
            return true;
        case ds_object_category_group:
            nSet = 0x702772;
            return true;
        case ds_object_category_deleted:
            nSet = 0x1112;
            return true;
        case ds_object_category_computer:
            nSet = 0x6F2B72;
            return true;
        default:
            return false;
    }
}

// Kinds that yield a single identifier take their shape from the table and ignore the caller's
// mask; the other kinds yield records and combine the caller's mask with what the kind or category
// needs.
VLResult ResolveShape(std::int32_t eKind, std::int32_t eCategory, std::uint32_t nMask, Shape& x) {
    // Indexed by the result kind itself, so the entries must stay in enumerator order; the two
    // empty ones in front keep the index aligned.
    static const Shape kFixed[] = {
        {},
        {},
        {ds_object_id_type_dn, 0x1, ds_search_container_dn_objects},
        {ds_object_id_type_fdn, 0x2, ds_search_container_texts},
        {ds_object_id_type_leaf_rdn, 0x4, ds_search_container_texts},
        {ds_object_id_type_leaf_rdn_value, 0x8, ds_search_container_texts},
        {ds_object_id_type_object_guid, 0x10, ds_search_container_texts},
        {ds_object_id_type_sam_account_name, 0x40, ds_search_container_texts},
        {ds_object_id_type_object_sid, 0x20, ds_search_container_texts},
        {ds_object_id_type_user_principal_name, 0x80, ds_search_container_texts},
    };
    if (eKind >= ds_search_result_dn_object && eKind <= ds_search_result_upn) {
        x = kFixed[eKind];
        return VLR_SUCCESS;
    }
    x.nContainer = ds_search_container_object_infos;
    std::uint32_t nSet = 0;
    switch (eKind) {
        case ds_search_result_object_info:
            x.nIdentity = ds_object_id_type_fdn;
            // The FDN bit is forced in because the FDN is the identity of these records, whatever
            // the caller asked for.
            x.nMask = nMask | 0x2;
            return VLR_SUCCESS;
        case ds_search_result_object_info_by_category:
            if (!CategorySet(eCategory, nSet)) return VLR_INVALID_PARAMETER;
            x.nIdentity = ds_object_id_type_fdn;
            x.nMask = nMask | nSet;
            return VLR_SUCCESS;
        case ds_search_result_callback:
            // The category is checked here as well, but its field set is not used: a callback gets
            // the fields it asked for plus the FDN, or plus 0x1112 for deleted objects.
            if (!CategorySet(eCategory, nSet)) return VLR_INVALID_PARAMETER;
            if (eCategory != ds_object_category_any) {
                x.nIdentity = ds_object_id_type_fdn;
                x.nMask = nMask | (eCategory == ds_object_category_deleted ? 0x1112 : 0x2);
                return VLR_SUCCESS;
            }
            // With category any, the caller's mask also picks the identity, and the first match in
            // the order DN, FDN, GUID, SID, account name wins. A mask of 0x50 holds the GUID
            // (0x10) and the account name (0x40) and so gives the GUID.
            x.nMask = nMask;
            if (nMask == 0) {
                x.nIdentity = ds_object_id_type_fdn;
                x.nMask = 0x2;
            } else if (nMask & 0x1) {
                x.nIdentity = ds_object_id_type_dn;
            } else if (nMask & 0x2) {
                x.nIdentity = ds_object_id_type_fdn;
            } else if (nMask & 0x10) {
                x.nIdentity = ds_object_id_type_object_guid;
            } else if (nMask & 0x20) {
                x.nIdentity = ds_object_id_type_object_sid;
            } else if (nMask & 0x40) {
                x.nIdentity = ds_object_id_type_sam_account_name;
            } else {
                // A mask without one of the five identity bits is refused: 0x80, the UPN alone,
                // ends up here.
                return VLR_INVALID_PARAMETER;
            }
            return VLR_SUCCESS;
        default:
            return VLR_INVALID_PARAMETER;
    }
}

// Expands preset bits into the field bits they stand for. The preset bits stay set, which does no
// harm because AttributeList and ConvertRow test field bits. The user preset's 0x600BF2 differs
// from the basic user preset's 0x600B72 by 0x80, the userPrincipalName. Deleted objects get 0x1000
// whatever the mask, so the former DN can be rebuilt.
std::uint32_t CompleteMask(std::uint32_t m, std::int32_t eCategory) {
    if (eCategory == ds_object_category_deleted) m |= 0x1000;
    if (m & ds_object_info_preset_user_basic) m |= 0x600B72;
    if (m & ds_object_info_preset_basic) m |= 0x112;
    if (m & ds_object_info_preset_group_basic) m |= 0x700772;
    if (m & ds_object_info_preset_identifiers) m |= 0xFF;
    if (m & ds_object_info_preset_user) m |= 0x600BF2;
    return m;
}

// The attributes asked of the directory. The DN comes with every entry, so
// it is not asked for as an attribute.
std::vector<std::string> AttributeList(std::uint32_t m) {
    // The names must match those ConvertRow looks up, and a new field needs an entry here as well
    // as a step there. Otherwise the attribute is not requested and looks missing on every entry.
    static const std::pair<std::uint32_t, const char*> kColumns[] = {
        {0x10, "objectGUID"},
        {0x20, "objectSid"},
        {0x200000, "primaryGroupID"},
        {0x400000, "primaryGroupToken"},
        {0x40, "sAMAccountName"},
        {0x80, "userPrincipalName"},
        {0x100, "objectClass"},
        {0x200, "sAMAccountType"},
        {0x400, "groupType"},
        {0x100000, "managedBy"},
        {0x800, "userAccountControl"},
        {0x1000, "lastKnownParent"},
        {0x2000, "whenCreated"},
        {0x4000, "whenChanged"},
        {0x8000, "sIDHistory"},
        {0x10000, "operatingSystem"},
        {0x20000, "operatingSystemHotfix"},
        {0x40000, "operatingSystemServicePack"},
        {0x80000, "operatingSystemVersion"},
    };
    std::vector<std::string> x;
    // A mask of 0x112 yields objectGUID and objectClass; its 0x2 has no column, since the FDN is
    // taken from the entry's DN.
    for (const auto& [nBit, pszName] : kColumns) {
        if (m & nBit) x.emplace_back(pszName);
    }
    if (x.empty()) x.emplace_back("1.1");  // no attributes, the DN only
    return x;
}

// A whole filter a caller hands in: what the administrator's filter may be,
// with the terms the caller wrapped around it.
bool IsWholeFilter(const VLStringWCHAR& s) {
    // The checker's explanation is dropped; the callers report a refused filter as
    // VLR_INVALID_PARAMETER.
    VLStringWCHAR sWhy;
    return vl::ds::CheckLDAPFilter(s, sWhy, vl::ds::kMaxLDAPFilterDepth + vl::ds::kLDAPFilterWrapDepth);
}

// Returns null for category any as well as for unknown values, so ComposeSearchFilter deals with
// any before it calls this.
const char16_t* CategoryFilter(std::int32_t eCategory) {
    switch (eCategory) {
        case ds_object_category_container:
            return DS_FILTER_CONTAINERS;
        case ds_object_category_user:
            return DS_FILTER_USERS;
        case ds_object_category_group:
            return DS_FILTER_GROUPS;
        case ds_object_category_deleted:
            return DS_FILTER_DELETED;
        case ds_object_category_computer:
            return DS_FILTER_COMPUTERS;
        default:
            return nullptr;
    }
}

// A subtree over all domains is an ordinary subtree search at this level; the other domains are
// reached separately through Descend.
int ADSIScope(std::int32_t eScope) {
    switch (eScope) {
        case ds_search_scope_base:
            return vl::adsi::kScopeBase;
        case ds_search_scope_one_level:
            return vl::adsi::kScopeOneLevel;
        default:
            return vl::adsi::kScopeSubtree;
    }
}

// Accepts the signed and the unsigned spelling of a 32-bit value, because the directory writes
// flag words as signed integers. A groupType of "-2147483646" becomes 0x80000002. Empty text,
// trailing characters and values outside INT32_MIN to UINT32_MAX fail and leave n unchanged.
bool ParseUInt32(const std::string& s, std::uint32_t& n) {
    std::int64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < INT32_MIN ||
        v > static_cast<std::int64_t>(UINT32_MAX)) {
        return false;
    }
    n = static_cast<std::uint32_t>(v);
    return true;
}

// The caller's parameters of one search: every search below it (a tree of
// the forest, a child domain) runs with them again.
struct SearchCall {
    // The struct is filled by position in GetObjectListAsyncEx, so the order of its members must
    // match that initializer.
    std::int32_t eCategory;
    std::int32_t eScope;
    std::uint32_t nOptions;
    std::uint32_t nCallerWord;
    // The two strings are references to the arguments of the running call. A SearchCall must
    // therefore not outlive that call.
    const VLStringWCHAR& sNameOrFilter;
    const VLStringWCHAR& sFilter;
    bool bSortAtEnd;
    // The mask as the caller gave it, before presets and defaults; a search below this one derives
    // its own Shape from it again.
    std::uint32_t nFieldMask;
    std::int32_t eResultKind;
    void* pCallerData;
    DSObjectListCallback pfn;
    std::int32_t nCallbackWord;
    std::int32_t nBatchSize;
    bool bTopLevel;
};

// The state of one running search.
struct Search {
    // Filled by position, like SearchCall. The request is shared by the base search and the
    // references it follows, while a search of another domain gets a Search and a request of its
    // own.
    VLDSContext& xContext;
    VLDSSearchRequest& xRequest;
    Shape xShape;
    const SearchCall& xCall;
    const VLADsPath& xBase;
    // Rows added so far, including those from followed references; skipped entries and listed
    // domains are not counted. It is not reset after a batch, because AddRow looks at its
    // remainder.
    std::uint64_t nCount = 0;

    // The qualified name is needed because this member hides the free function of the same name.
    VLResult Fire(std::int32_t eEvent) {
        return ::vl::ds_ad::Fire(xCall.pfn, xContext, eEvent, xRequest, xCall.nCallbackWord,
                                 xCall.eResultKind, xCall.pCallerData);
    }
    // Clears all three lists, whichever one the shape fills, so that the request can carry the
    // next batch.
    void ClearRows() {
        xRequest.m_xTextRows.clear();
        xRequest.m_xDNRows.clear();
        xRequest.m_xObjectInfoRows.clear();
    }

    // Only logs; the caller decides whether the missing attribute fails the search, skips the row
    // or leaves a field unset. The HRESULT is a constant, ADSI's code for a column that is not
    // set, since no ADSI call is made here.
    void ColumnMissing(const char16_t* pszAttr, int nLevel) {
        ds::DSToolsLogF(
            nLevel,
            u"vl::ds_ad::GetObjectListAsyncEx() - Called piDirSearch->GetColumn(..., L\"%ls\", ...), HRESULT "
            u"= %08x, "
            u"Result = %d.",
            pszAttr, static_cast<std::uint32_t>(0x80005010u), VLR_DS_ATTRIBUTE_NOT_FOUND);
    }

    // Pages of kPageSize, or none (0) when the caller's answer fits one response.
    int PageSize() const { return (xCall.nOptions & DS_SEARCH_UNPAGED) != 0 ? 0 : kPageSize; }
    // Converts one entry; 0 with bSkip when the row's identity is missing.
    VLResult ConvertRow(vl::adsi::Entry& e, bool& bSkip);
    // Appends a converted row, sending a batch when it is full.
    VLResult AddRow(vl::adsi::Entry& e);
    // Rows from records of listed domains (tree roots, child domains).
    void AddListedDomains(std::vector<VLDSObjectInfo>& xRecords);
    // Sends the listed domains as one batch of rows; a failure of the batch is
    // returned after event 4.
    VLResult SendListedDomains(std::vector<VLDSObjectInfo> xRecords, VLResult rRunning);

    // The steps of one search, in the order they run.
    VLResult SearchForestRoot();
    // On failure the abort event has already been sent. On success rRunning holds what the
    // callback returned for the last batch.
    VLResult SearchBase(const std::vector<std::string>& xAttributes, VLResult& rRunning, bool& bPartial);
    // The rest of the search in the naming contexts its continuation
    // references name; a failing row ends the search (its result returned).
    VLResult FollowReferences(const std::vector<std::string>& xReferences, const std::string& sFilter,
                              const std::vector<std::string>& xAttributes,
                              const std::vector<std::string>& xControls, int nHop, bool& bPartial);
    // Also fills xControls, which must go with the search on this binding. On failure the abort
    // event has already been sent.
    VLResult BindBase(VLADsObjectPtr& pSearch, std::vector<std::string>& xControls);
    // Sets bPartial for domains that could not be listed or searched. After a failing return no
    // end event may follow, because the abort event has been sent.
    VLResult SearchChildDomains(VLResult& rRunning, bool& bPartial);
    // The one recursion: the same search below each listed domain (a tree of
    // the forest or a child domain), each failure logged and the rest searched.
    // 163 when a tree's path cannot be composed (after event 4).
    VLResult Descend(const std::vector<VLDSObjectInfo>& xDomains, bool bTrees, VLResult& rLast,
                     bool& bPartial);
    // To be called only when the steps before it returned success, since at the top level it sends
    // the end event.
    VLResult Finish(VLResult rRunning, bool bPartial);
    VLResult DirectoryVerdict(vl::adsi::ADsObject& xSearch, VLResult r);
};

// Builds one row in local variables, step by step in a fixed order. The first failure stays in r
// and turns the later steps into no-ops; it ends the search, as AddRow passes it on. A row is
// appended only after the last step, so a half-read entry does not reach the callback. A skipped
// entry returns success with bSkip set.
VLResult Search::ConvertRow(vl::adsi::Entry& e, bool& bSkip) {
    const std::uint32_t m = xShape.nMask;
    const std::uint32_t id = xShape.nIdentity;
    const bool bTexts = xShape.nContainer == ds_search_container_texts;
    const bool bRecords = xShape.nContainer == ds_search_container_object_infos;
    VLResult r = VLR_SUCCESS;
    bSkip = false;
    VLStringWCHAR sText;
    VLDistinguishedName xDN(ds_type_active_directory);
    VLDSObjectInfo xRecord;
    VLStringWCHAR sDN, sFormerRDN;

    // 1. distinguishedName
    if (m & kDNBits) {
        // The DN comes with the entry and not as an attribute, which is why AttributeList does not
        // request it. An entry without one is a failure, not a skip.
        sDN = vl::UTF8ToWString(e.sDN);
        if (sDN.empty()) {
            ColumnMissing(DS_ATTR_DISTINGUISHED_NAME, DSTOOLS_LEVEL_ERROR);
            return VLR_DS_ATTRIBUTE_NOT_FOUND;
        }
        // The DN is parsed only when a DN object is wanted; the other DN fields work on the text.
        if ((m & 0x1) && !xDN.Parse(sDN)) r = VLR_INVALID_DATA;
        if (VLSucceeded(r) && (m & 0x1000)) {
            // The text before the mark is the former RDN: in "CN=Old\0ADEL:...,CN=Deleted
            // Objects,..." the mark is at position 6, which leaves "CN=Old". An entry without the
            // mark cannot give a former DN and fails with VLR_INVALID_DATA.
            const std::size_t nPos = sDN.find(kFormerRDNMark);
            if (nPos == VLStringWCHAR::npos) {
                r = VLR_INVALID_DATA;
            } else {
                sFormerRDN = sDN.substr(0, nPos);
            }
        }
        if (VLSucceeded(r)) {
            if (bRecords && (m & 0x1)) xRecord.SetDN(xDN, id == ds_object_id_type_dn);
            if (m & 0x2) {
                if (bTexts && id == ds_object_id_type_fdn) sText = sDN;
                if (bRecords) xRecord.SetFDN(sDN, id == ds_object_id_type_fdn);
            }
            if (bTexts && id == ds_object_id_type_leaf_rdn)
                sText = VLDistinguishedName::GetLeafRDN(sDN, 1, false);
            if (bTexts && id == ds_object_id_type_leaf_rdn_value)
                sText = VLDistinguishedName::GetLeafRDN(sDN, 1, true);
        }
    }
    // 2. objectGUID
    if (VLSucceeded(r) && (m & 0x10)) {
        // Every Active Directory object has an objectGUID, so a missing one is an error and not a
        // skip. The length is checked before the conversion because GetStringFromGUID gets a bare
        // pointer and cannot check it.
        const auto* p = dirq::Values(e, "objectGUID");
        if (p == nullptr) {
            ColumnMissing(DS_ATTR_OBJECT_GUID, DSTOOLS_LEVEL_ERROR);
            r = VLR_DS_ATTRIBUTE_NOT_FOUND;
        } else if (p->front().size() != 16) {
            r = VLR_INVALID_DATA;
        } else {
            VLStringWCHAR s;
            r = vl::os_windows::GetStringFromGUID(s, p->front().data());
            if (VLSucceeded(r)) {
                if (bTexts && id == ds_object_id_type_object_guid) sText = s;
                if (bRecords) xRecord.SetObjectGUID(s, id == ds_object_id_type_object_guid);
            }
        }
    }
    // 3. objectClass: the last value is the most derived class
    if (VLSucceeded(r) && (m & 0x100)) {
        const auto* p = dirq::Values(e, "objectClass");
        if (p == nullptr) {
            ColumnMissing(DS_ATTR_OBJECT_CLASS, DSTOOLS_LEVEL_ERROR);
            r = VLR_DS_ATTRIBUTE_NOT_FOUND;
        } else if (bRecords) {
            xRecord.SetObjectClass(vl::UTF8ToWString(p->back()));
        }
    }
    // 4. objectSid
    if (VLSucceeded(r) && (m & 0x20)) {
        // Many objects, organizational units among them, have no SID. That matters only when the
        // SID is the row's identity: the row is then skipped, otherwise the field stays unset.
        const auto* p = dirq::Values(e, "objectSid");
        if (p == nullptr) {
            if (id == ds_object_id_type_object_sid) {
                bSkip = true;
                ColumnMissing(DS_ATTR_OBJECT_SID, DSTOOLS_LEVEL_VERBOSE);
            }
        } else {
            VLStringWCHAR s;
            r = vl::os_windows::GetStringFromSID(s, p->front());
            if (VLSucceeded(r)) {
                if (bTexts && id == ds_object_id_type_object_sid) sText = s;
                if (bRecords) xRecord.SetObjectSid(s, id == ds_object_id_type_object_sid);
            }
        }
    }
    // This helper and the ones below capture r and bSkip by reference and do nothing once a
    // failure or a skip is recorded, so their callers test only the mask bit. A missing value is
    // logged and leaves the field unset, while an unreadable number fails the search.
    auto readInt = [&](const char* pszName, const char16_t* pszW, auto&& fnStore) {
        if (!VLSucceeded(r) || bSkip) return;
        const auto* p = dirq::Values(e, pszName);
        if (p == nullptr) {
            ColumnMissing(pszW, DSTOOLS_LEVEL_VERBOSE);
            return;
        }
        std::uint32_t n = 0;
        if (!ParseUInt32(p->front(), n)) {
            r = VLR_INVALID_DATA;
            return;
        }
        if (bRecords) fnStore(n);
    };
    // Unlike readInt, this calls fnStore for every row shape, so the lambdas passed to it test
    // bRecords themselves.
    auto readText = [&](const char* pszName, const char16_t* pszW, auto&& fnStore) {
        if (!VLSucceeded(r) || bSkip) return;
        const auto* p = dirq::Values(e, pszName);
        if (p == nullptr) {
            ColumnMissing(pszW, DSTOOLS_LEVEL_VERBOSE);
            return;
        }
        fnStore(vl::UTF8ToWString(p->front()));
    };
    // Same rules as readInt, for timestamps: missing is tolerated, a value that cannot be parsed
    // is VLR_INVALID_DATA. The record receives the parsed seconds.
    auto readTime = [&](const char* pszName, const char16_t* pszW, auto&& fnStore) {
        if (!VLSucceeded(r) || bSkip) return;
        const auto* p = dirq::Values(e, pszName);
        if (p == nullptr) {
            ColumnMissing(pszW, DSTOOLS_LEVEL_VERBOSE);
            return;
        }
        std::int64_t nSeconds = 0;
        if (!ParseLDAPTime(p->front(), ds_ldap_time_auto, nSeconds)) {
            r = VLR_INVALID_DATA;
            return;
        }
        if (bRecords) fnStore(static_cast<std::uint64_t>(nSeconds));
    };
    // 5, 6
    if (m & 0x200000)
        readInt("primaryGroupID", DS_ATTR_PRIMARY_GROUP_ID,
                [&](std::uint32_t n) { xRecord.SetPrimaryGroupID(n); });
    if (m & 0x400000) {
        readInt("primaryGroupToken", DS_ATTR_PRIMARY_GROUP_TOKEN,
                [&](std::uint32_t n) { xRecord.SetPrimaryGroupToken(n); });
    }
    // A name that can be the identity: missing, it skips the row only when it
    // is the identity asked for.
    auto readName = [&](const char* pszName, const char16_t* pszW, std::uint32_t idKind, auto&& fnStore) {
        // fnStore is told whether this name is the row's identity, so the record can mark it as
        // such. A missing name that is not the identity is passed over without a log entry.
        if (!VLSucceeded(r) || bSkip) return;
        const auto* p = dirq::Values(e, pszName);
        if (p == nullptr) {
            if (id == idKind) {
                bSkip = true;
                ColumnMissing(pszW, DSTOOLS_LEVEL_VERBOSE);
            }
            return;
        }
        const VLStringWCHAR s = vl::UTF8ToWString(p->front());
        if (bTexts && id == idKind) sText = s;
        if (bRecords) fnStore(s, id == idKind);
    };
    // 7
    if (m & 0x40) {
        readName("sAMAccountName", DS_ATTR_SAM_ACCOUNT_NAME, ds_object_id_type_sam_account_name,
                 [&](const VLStringWCHAR& s, bool bIdentity) { xRecord.SetSAMAccountName(s, bIdentity); });
    }
    // 8
    if (m & 0x200)
        readInt("sAMAccountType", DS_ATTR_SAM_ACCOUNT_TYPE,
                [&](std::uint32_t n) { xRecord.SetSAMAccountType(n); });
    // 9
    if (m & 0x80) {
        readName("userPrincipalName", DS_ATTR_USER_PRINCIPAL_NAME, ds_object_id_type_user_principal_name,
                 [&](const VLStringWCHAR& s, bool bIdentity) { xRecord.SetUserPrincipalName(s, bIdentity); });
    }
    // 10-12
    if (m & 0x400)
        readInt("groupType", DS_ATTR_GROUP_TYPE, [&](std::uint32_t n) { xRecord.SetGroupType(n); });
    if (m & 0x100000) {
        readText("managedBy", DS_ATTR_MANAGED_BY, [&](const VLStringWCHAR& s) {
            if (bRecords) xRecord.SetManagedBy({s});
        });
    }
    if (m & 0x800) {
        readInt("userAccountControl", DS_ATTR_USER_ACCOUNT_CONTROL,
                [&](std::uint32_t n) { xRecord.SetUserAccountControl(n); });
    }
    // 13. lastKnownParent: the former DN is the former RDN under it
    if (VLSucceeded(r) && !bSkip && (m & 0x1000)) {
        // With the former RDN "CN=Old" and a lastKnownParent of "OU=Staff,DC=example" the record
        // gets "CN=Old,OU=Staff,DC=example". SetLastKnownParent is thus given the object's whole
        // former DN and not just the parent. Without the attribute the record is still marked as
        // deleted.
        const auto* p = dirq::Values(e, "lastKnownParent");
        if (p == nullptr) {
            ColumnMissing(DS_ATTR_LAST_KNOWN_PARENT, DSTOOLS_LEVEL_VERBOSE);
            if (bRecords) xRecord.MarkDeleted();
        } else if (bRecords) {
            VLStringWCHAR s;
            vl::FormatWString(s, u"%ls%ls%ls", sFormerRDN, VLStringWCHAR(u","),
                              vl::UTF8ToWString(p->front()));
            xRecord.SetLastKnownParent(s);
        }
    }
    // 14, 15
    if (m & 0x2000)
        readTime("whenCreated", u"whenCreated", [&](std::uint64_t n) { xRecord.SetWhenCreated(n); });
    if (m & 0x4000)
        readTime("whenChanged", u"whenChanged", [&](std::uint64_t n) { xRecord.SetWhenChanged(n); });
    // 16. sIDHistory: all values or none
    if (VLSucceeded(r) && !bSkip && (m & 0x8000)) {
        const auto* p = dirq::Values(e, "sIDHistory");
        if (p == nullptr) {
            ColumnMissing(DS_ATTR_SID_HISTORY, DSTOOLS_LEVEL_VERBOSE);
        } else {
            // The values are gathered in a local list first. One SID that cannot be converted
            // leaves r failed, and the record's history is then not touched.
            vl::VLStringListW x;
            for (const auto& v : *p) {
                VLStringWCHAR s;
                r = vl::os_windows::GetStringFromSID(s, v);
                if (!VLSucceeded(r)) break;
                x.push_back(std::move(s));
            }
            if (VLSucceeded(r) && bRecords) xRecord.SetSIDHistory(x);
        }
    }
    // 17-20
    if (m & 0x10000) {
        readText("operatingSystem", u"operatingSystem", [&](const VLStringWCHAR& s) {
            if (bRecords) xRecord.SetOperatingSystem(s);
        });
    }
    if (m & 0x20000) {
        readText("operatingSystemHotfix", u"operatingSystemHotfix", [&](const VLStringWCHAR& s) {
            if (bRecords) xRecord.SetOperatingSystemHotfix(s);
        });
    }
    if (m & 0x40000) {
        readText("operatingSystemServicePack", u"operatingSystemServicePack", [&](const VLStringWCHAR& s) {
            if (bRecords) xRecord.SetOperatingSystemServicePack(s);
        });
    }
    if (m & 0x80000) {
        readText("operatingSystemVersion", u"operatingSystemVersion", [&](const VLStringWCHAR& s) {
            if (bRecords) xRecord.SetOperatingSystemVersion(s);
        });
    }
    // The one exit for failures and skips after the DN step; nothing has been added to the request
    // at this point.
    if (!VLSucceeded(r) || bSkip) return r;
    switch (xShape.nContainer) {
        case ds_search_container_dn_objects:
            xRequest.m_xDNRows.push_back(std::move(xDN));
            break;
        case ds_search_container_texts:
            xRequest.m_xTextRows.push_back(std::move(sText));
            break;
        default:
            xRequest.m_xObjectInfoRows.push_back(std::move(xRecord));
            break;
    }
    return VLR_SUCCESS;
}

// A skipped entry returns success without being counted, so it does not bring the next batch
// closer.
VLResult Search::AddRow(vl::adsi::Entry& e) {
    bool bSkip = false;
    VLResult r = ConvertRow(e, bSkip);
    if (!VLSucceeded(r) || bSkip) return r;
    ++nCount;
    // With a batch size of 100 and 250 rows, batches go out at rows 100 and 200, and SearchBase
    // sends the remaining 50. The rows are cleared even when the callback fails; its failure is
    // returned and stops the search.
    if (nCount % xRequest.m_nBatchSize == 0) {
        r = Fire(ds_search_event_batch);
        ClearRows();
    }
    return r;
}

void Search::AddListedDomains(std::vector<VLDSObjectInfo>& xRecords) {
    // A domain that lacks the requested GUID, account name or SID gives no row, and for UPNs no
    // domain does. These rows do not go through AddRow, so they are sent together whatever the
    // batch size.
    for (auto& x : xRecords) {
        const VLStringWCHAR sFDN = x.GetFDN();
        switch (xCall.eResultKind) {
            case ds_search_result_dn_object:
                // Uses the parsed DN if the record carries one, otherwise builds it from the FDN
                // text.
                if (x.GetValidMask() & ds_object_info_field_dn) {
                    xRequest.m_xDNRows.push_back(x.GetDN());
                } else {
                    xRequest.m_xDNRows.emplace_back(sFDN);
                }
                break;
            case ds_search_result_fdn:
                xRequest.m_xTextRows.push_back(sFDN);
                break;
            case ds_search_result_leaf_rdn:
                xRequest.m_xTextRows.push_back(VLDistinguishedName::GetLeafRDN(sFDN, 1, false));
                break;
            case ds_search_result_leaf_rdn_value:
                xRequest.m_xTextRows.push_back(VLDistinguishedName::GetLeafRDN(sFDN, 1, true));
                break;
            case ds_search_result_guid:
                if (!x.GetObjectGUID().empty()) xRequest.m_xTextRows.push_back(x.GetObjectGUID());
                break;
            case ds_search_result_sam_account_name:
                if (!x.GetSAMAccountName().empty()) xRequest.m_xTextRows.push_back(x.GetSAMAccountName());
                break;
            case ds_search_result_sid:
                if (!x.GetObjectSid().empty()) xRequest.m_xTextRows.push_back(x.GetObjectSid());
                break;
            case ds_search_result_upn:
                break;
            default:
                // Moves the record out, which is why the list is emptied at the end and must not
                // be read afterwards.
                xRequest.m_xObjectInfoRows.push_back(std::move(x));
                break;
        }
    }
    xRecords.clear();
}

// The server for a search of a domain's Deleted Objects container: the base
// path's own, else a DC of the base domain.
VLResult DeletedObjectsServer(const VLADsPath& xBase, VLStringWCHAR& sServer) {
    // A server named in the path wins and no lookup is made.
    sServer = xBase.GetServer();
    if (!sServer.empty()) return VLR_SUCCESS;
    vl::adsi::Settings xSettings;
    VLResult r = vl::adsi::GetSettings(xSettings);
    if (!VLSucceeded(r)) return r;
    std::vector<std::string> xHosts;
    // The domain's DNS name is derived from the base DN, and a global catalog path looks for
    // global catalog servers. The first host found is used.
    const int rc = vl::adsi::LocateDomainControllers(
        xSettings, vl::adsi::DomainDNSFromDN(vl::WStringToUTF8(xBase.GetLDAPDN())), xBase.m_bIsGC, xHosts);
    // An empty host list counts as a failure even when rc is 0; -1 then stands in for the missing
    // error code, so that a success status is not translated.
    if (rc != 0 || xHosts.empty())
        return vl::TranslateOSStatus(vl::OSStatusLDAP, static_cast<std::uint32_t>(rc ? rc : -1));
    sServer = vl::UTF8ToWString(xHosts.front());
    return VLR_SUCCESS;
}

}  // namespace

// Joins category, name and filter with an LDAP AND. For category any, the name "Sales" alone gives
// "(name=Sales)", and with the filter "(description=x)" it gives "(&(name=Sales)(description=x))".
// For other categories the category's own filter comes first and stands alone if both strings are
// empty. On failure sOut is left empty.
VLResult ComposeSearchFilter(std::int32_t eCategory, const VLStringWCHAR& sNameOrFilter,
                             const VLStringWCHAR& sFilter, VLStringWCHAR& sOut) {
    sOut.clear();
    VLStringWCHAR sN, sF;
    if (!sNameOrFilter.empty()) {
        // The first character decides: an opening parenthesis means a complete filter, which is
        // checked and used as it is. Anything else is an object name.
        if (sNameOrFilter.front() == u'(') {
            // A whole filter from a trusted caller.
            if (!IsWholeFilter(sNameOrFilter)) return VLR_INVALID_PARAMETER;
            sN = sNameOrFilter;
        } else {
            // The name is escaped so that a parenthesis in it is matched as text and cannot close
            // the term.
            sN = u"(name=" + EscapeLDAPFilterValue(sNameOrFilter) + u")";
        }
    }
    if (!sFilter.empty()) {
        if (!IsWholeFilter(sFilter)) return VLR_INVALID_PARAMETER;
        sF = sFilter;
    }
    if (eCategory == ds_object_category_any) {
        // Category any adds no term of its own, so without a name or a filter there would be
        // nothing to search for.
        if (sN.empty() && sF.empty()) return VLR_INVALID_PARAMETER;
        if (!sN.empty() && !sF.empty()) {
            sOut = u"(&" + sN + sF + u")";
        } else {
            sOut = sN.empty() ? sF : sN;
        }
        return VLR_SUCCESS;
    }
    const char16_t* pszCategory = CategoryFilter(eCategory);
    if (pszCategory == nullptr) return VLR_INVALID_PARAMETER;
    // Looks for the exact text in sFilter. Combined with the deleted category such a filter could
    // not match anything, so it is refused instead of giving an empty result.
    if (eCategory == ds_object_category_deleted && sF.find(kFilterNotDeleted) != VLStringWCHAR::npos) {
        return VLR_INVALID_PARAMETER;
    }
    sOut = sN.empty() && sF.empty() ? VLStringWCHAR(pszCategory)
                                    : u"(&" + VLStringWCHAR(pszCategory) + sN + sF + u")";
    return VLR_SUCCESS;
}

// xRecords is taken by value because AddListedDomains empties its list, while the callers still
// need theirs for Descend. The batch event is sent even if there are no rows.
VLResult Search::SendListedDomains(std::vector<VLDSObjectInfo> xRecords, VLResult rRunning) {
    AddListedDomains(xRecords);
    const VLResult rBatch = Fire(ds_search_event_batch);
    ClearRows();
    // A failure handed in by the caller wins over the batch's own result. Either one leads to the
    // abort event and ends the search.
    if (VLSucceeded(rRunning)) rRunning = rBatch;
    if (!VLSucceeded(rRunning)) Fire(ds_search_event_abort);
    return rRunning;
}

// From "[Root]": the tree roots themselves (containers), then every tree of
// the forest with scope 3.
VLResult Search::SearchForestRoot() {
    // The root has no object of its own to return, so a base search there sends just the end
    // event.
    if (xCall.eScope == ds_search_scope_base) return Fire(ds_search_event_end);
    std::vector<VLDSObjectInfo> xTrees;
    VLResult r = GetFDNsOfTreesInForest(xTrees);
    if (!VLSucceeded(r)) {
        Fire(ds_search_event_abort);
        ds::DSToolsLogF(
            DSTOOLS_LEVEL_ERROR,
            u"vl::ds_ad::GetObjectListAsyncEx() - Called vl::ds_ad::GetFDNsOfTreesInForest(..., true), "
            u"Result = %d.",
            r);
        return r;
    }
    // Tree roots are rows only for the container category; for others they serve as starting
    // points.
    if (xCall.eCategory == ds_object_category_container) {
        r = SendListedDomains(xTrees, VLR_SUCCESS);
        if (!VLSucceeded(r)) return r;
    }
    bool bPartial = false;
    // Without scope 3 the search ends after the tree roots.
    if (xCall.eScope == ds_search_scope_subtree_all_domains) {
        // The last tree's result is not used here; failed trees show up through bPartial.
        VLResult rLast = VLR_SUCCESS;
        r = Descend(xTrees, true, rLast, bPartial);
        if (!VLSucceeded(r)) return r;
    }
    // The running result is success at this point, since a failure above has already returned.
    return Finish(VLR_SUCCESS, bPartial);
}

// Opens the object the search starts from: the base itself or, for deleted objects, the Deleted
// Objects container of its domain. Every failing path sends the abort event before it returns, so
// SearchBase just passes the result on.
VLResult Search::BindBase(VLADsObjectPtr& pSearch, std::vector<std::string>& xControls) {
    VLADsPath xPath = xBase;
    if (xCall.eCategory == ds_object_category_deleted) {
        // The domain's Deleted Objects container, by its well-known GUID.
        VLStringWCHAR sServer;
        // The path for the container is composed with an explicit server, so the server must be
        // settled before Parse.
        const VLResult r = DeletedObjectsServer(xBase, sServer);
        if (!VLSucceeded(r)) {
            ds::DSToolsLogF(
                DSTOOLS_LEVEL_ERROR,
                u"vl::ds_ad::GetObjectListAsyncEx() - Called GetDomainDNSFromDomainFDN(L\"%ls\", ...), "
                u"Result = %d.",
                xBase.m_xDN.GetDNString(), r);
            Fire(ds_search_event_abort);
            return r;
        }
        const VLStringWCHAR sDN = VLStringWCHAR(DS_WKGUID_OPEN) + DS_WKGUID_DELETED_OBJECTS + u"," +
                                  xBase.m_xDN.GetDNString() + DS_WKGUID_CLOSE;
        if (!xPath.Parse(xBase.GetProvider(), sServer, xBase.m_sPort, sDN)) {
            ds::DSToolsLogF(
                DSTOOLS_LEVEL_ERROR,
                u"vl::ds_ad::GetObjectListAsyncEx() - Called xPath.Parse(L\"%ls\", L\"%ls\", L\"%ls\", "
                u"L\"%ls\"), bResult = false.",
                xBase.GetProvider(), sServer, xBase.m_sPort, sDN);
            Fire(ds_search_event_abort);
            return VLR_DS_UNKNOWN_ERROR;
        }
        // Goes out with the search in SearchBase and with any references followed from it, because
        // each server has to be asked for deleted objects.
        xControls.emplace_back(kShowDeletedOID);
    }
    const HRESULT hr = xADsOpenObject(xContext, xPath, u"", u"", kSearchBindFlags, pSearch);
    if (hr < 0) {
        Fire(ds_search_event_abort);
        const VLResult r = vl::TranslateHRESULT(hr);
        ds::DSToolsLogF(
            DSTOOLS_LEVEL_ERROR,
            u"vl::ds_ad::GetObjectListAsyncEx() - Called vl::ds_ad::xADsOpenObject(xDSContext, L\"%ls\", "
            u"...), HRESULT = %08x, Result = %d.",
            xPath.GetPath(), static_cast<std::uint32_t>(hr), r);
        return r;
    }
    return VLR_SUCCESS;
}

// The base's own naming context: the filter, the bind, the rows as they
// arrive, the domains below it that its continuation references name, and
// the last batch (also when it is empty), whose result is the running result.
VLResult Search::SearchBase(const std::vector<std::string>& xAttributes, VLResult& rRunning, bool& bPartial) {
    VLStringWCHAR sComposed;
    // The filter is composed after the begin event, so a bad filter is answered with an abort
    // event, unlike the parameter checks in GetObjectListAsyncEx.
    VLResult r = ComposeSearchFilter(xCall.eCategory, xCall.sNameOrFilter, xCall.sFilter, sComposed);
    if (!VLSucceeded(r)) {
        Fire(ds_search_event_abort);
        return r;
    }
    VLADsObjectPtr pSearch;
    std::vector<std::string> xControls;
    if ((r = BindBase(pSearch, xControls)) != VLR_SUCCESS) return r;

    // Holds the outcome of rows and callbacks, apart from the directory's own result in hrSearch,
    // so the two kinds of failure can be told apart below.
    VLResult rRow = VLR_SUCCESS;
    std::vector<std::string> xReferences;
    const std::string sFilter = vl::WStringToUTF8(sComposed);
    // Entries are converted as they arrive. Returning false from the lambda stops the search
    // early, and rRow then holds the reason. Continuation references are collected and followed
    // after the base has been read.
    const HRESULT hrSearch = pSearch->SearchEach(
        sFilter, ADSIScope(xCall.eScope), xAttributes, PageSize(), xControls,
        [&](vl::adsi::Entry& e) {
            rRow = AddRow(e);
            return VLSucceeded(rRow);
        },
        &xReferences);
    // References are followed only after a complete base search; hop 1 is the first step away from
    // it.
    if (VLSucceeded(rRow) && hrSearch >= 0 && !xReferences.empty())
        rRow = FollowReferences(xReferences, sFilter, xAttributes, xControls, 1, bPartial);
    // Tested before hrSearch so that a failed row or callback is reported as itself. The unsent
    // rows are still in the request during the abort event and are dropped after it.
    if (!VLSucceeded(rRow)) {
        Fire(ds_search_event_abort);
        ClearRows();
        return rRow;
    }
    if (hrSearch < 0) {
        Fire(ds_search_event_abort);
        ClearRows();
        // The directory's code may be too general, so DirectoryVerdict gets the chance to replace
        // it. It needs pSearch, whose last LDAP result still belongs to this search.
        r = DirectoryVerdict(*pSearch, vl::TranslateHRESULT(hrSearch));
        ds::DSToolsLogF(
            DSTOOLS_LEVEL_ERROR,
            u"vl::ds_ad::GetObjectListAsyncEx() - Called piDirSearch->GetNextRow(...), HRESULT = %08x, "
            u"Result = %d.",
            static_cast<std::uint32_t>(hrSearch), r);
        return r;
    }
    // Sends what is left since the last full batch. A failing callback does not return from here:
    // its result goes to rRunning for the later steps to weigh.
    rRunning = Fire(ds_search_event_batch);
    ClearRows();
    return VLR_SUCCESS;
}

// Samba answers a one-level or subtree search whose filter holds a term it
// will not evaluate (an approximate match, say) with operationsError, which
// has no code of its own here and would read as an OS failure, and answers
// the same filter at the base with the term's own result (inappropriate
// matching). Asked once more there, the directory says what it meant; any
// other answer keeps the first result.
VLResult Search::DirectoryVerdict(vl::adsi::ADsObject& xSearch, VLResult r) {
    // The second query is made only for an operationsError that would read as an OS failure. A
    // base-scope search has already been asked that way, and without a caller's filter there is no
    // term of the caller's to blame.
    if (r != VLR_OS_FAILURE || xSearch.GetLastLDAPResult() != vl::ldap_rc::LDAP_OPERATIONS_ERROR ||
        xCall.eScope == ds_search_scope_base || xCall.sFilter.empty())
        return r;
    std::vector<vl::adsi::Entry> xRows;
    // Asks with the caller's filter alone, without the category and name terms, so the answer is
    // about that filter.
    const HRESULT hr = xSearch.Search(vl::WStringToUTF8(xCall.sFilter), ADSIScope(ds_search_scope_base),
                                      {"1.1"}, xRows, 0, 1);
    const VLResult rBase = hr < 0 ? vl::TranslateHRESULT(hr) : VLR_SUCCESS;
    // If the base query succeeds or fails just as vaguely, it explains nothing and the first
    // result stands.
    return VLSucceeded(rBase) || rBase == VLR_OS_FAILURE ? r : rBase;
}

// Continuation references lead into other naming contexts below the base.
// Those of the forest's domains are searched in turn, over TLS as the same
// identity, up to the referral hop limit; one that cannot be searched makes
// the rows partial. Where the child domains are searched anyway (below a
// domain with scope 3, or containers) they are not searched twice. The
// configuration, schema and application partitions hold no accounts or
// groups and are passed over.
VLResult Search::FollowReferences(const std::vector<std::string>& xReferences, const std::string& sFilter,
                                  const std::vector<std::string>& xAttributes,
                                  const std::vector<std::string>& xControls, int nHop, bool& bPartial) {
    // The same condition under which SearchChildDomains does its work, so for a given base one of
    // the two handles the domains below. Keep both tests in step, or those domains are searched
    // twice or not at all.
    if (xBase.HasDNObject() && xBase.m_xDN.IsDomainDN() &&
        (xCall.eCategory == ds_object_category_container ||
         xCall.eScope == ds_search_scope_subtree_all_domains)) {
        return VLR_SUCCESS;
    }
    std::vector<dirq::Domain> xDomains;
    // The forest's domains are read when the first usable reference turns up, and once per call,
    // so a search without references does not pay for them.
    bool bDomainsRead = false;
    for (const auto& sURL : xReferences) {
        vl::adsi::Reference x;
        const bool bParsed = vl::adsi::ParseReference(sURL, x);
        // Only a name of domain components can be a domain's naming context;
        // the forest's crossRefs tell the domains from application partitions.
        if (bParsed && !vl::ds::VLDistinguishedName(vl::UTF8ToWString(x.sDN)).IsDomainDN()) continue;
        if (bParsed && !bDomainsRead) {
            if (const VLResult r = dirq::GetDomains(dirq::Target{}, xDomains); r != VLR_SUCCESS) {
                ds::DSToolsLogF(
                    DSTOOLS_LEVEL_ERROR,
                    u"vl::ds_ad::GetObjectListAsyncEx() - The domains of the forest could not be read to "
                    u"follow "
                    u"search continuation references, Result = %d.",
                    r);
                // Without the domain list, domains cannot be told from application partitions, so
                // the remaining references are left unread. The rows found so far stay valid and
                // are marked partial.
                bPartial = true;
                return VLR_SUCCESS;
            }
            bDomainsRead = true;
        }
        if (bParsed && std::none_of(xDomains.begin(), xDomains.end(), [&](const dirq::Domain& d) {
                return CompareStringNoCase(d.sNC, x.sDN) == 0;
            })) {
            continue;  // an application partition
        }
        VLADsPath xPath;
        VLADsObjectPtr pSearch;
        // Starts as a failure so that an unreadable reference, one beyond the hop limit and one
        // whose path cannot be composed all reach the partial branch below, just like a failed
        // bind.
        HRESULT hr = E_FAIL;
        if (bParsed && nHop <= vl::adsi::ConnectionPool::kReferralHops &&
            xPath.Parse(DS_PROVIDER_LDAP, vl::UTF8ToWString(x.sHost), u"", vl::UTF8ToWString(x.sDN))) {
            hr = xADsOpenObject(xContext, xPath, u"", u"", kSearchBindFlags, pSearch);
        }
        VLResult rRow = VLR_SUCCESS;
        std::vector<std::string> xMore;
        if (hr >= 0) {
            // A scope given in the reference wins over the caller's. In a one-level search the
            // reference to a child domain normally asks for that domain's head alone, and using
            // the caller's scope would return its children instead.
            hr = pSearch->SearchEach(
                sFilter, x.nScope >= 0 ? x.nScope : ADSIScope(xCall.eScope), xAttributes, PageSize(),
                xControls,
                [&](vl::adsi::Entry& e) {
                    rRow = AddRow(e);
                    return VLSucceeded(rRow);
                },
                &xMore);
        }
        // A failed row or callback ends the whole search, not just this reference; SearchBase
        // sends the abort event.
        if (!VLSucceeded(rRow)) return rRow;
        if (hr < 0) {
            ds::DSToolsLogF(
                DSTOOLS_LEVEL_ERROR,
                u"vl::ds_ad::GetObjectListAsyncEx() - Could not follow the search continuation reference "
                u"\"%ls\" (hop %d), HRESULT = %08x.  The rows are partial.",
                vl::UTF8ToWString(sURL), nHop, static_cast<std::uint32_t>(hr));
            // Rows already received through this reference are kept.
            bPartial = true;
            continue;
        }
        if (!xMore.empty()) {
            // References found behind a reference go one hop deeper, which bounds the chain even
            // when servers point at each other. A failure returned here comes from a row or the
            // callback, since unreachable servers only set bPartial.
            const VLResult r = FollowReferences(xMore, sFilter, xAttributes, xControls, nHop + 1, bPartial);
            if (!VLSucceeded(r)) return r;
        }
    }
    return VLR_SUCCESS;
}

// Below a domain: the child domains the global catalog lists, as rows
// (containers) and, with scope 3, searched in turn. A failure that ends the
// search is returned (after event 4); the others make the rows partial.
VLResult Search::SearchChildDomains(VLResult& rRunning, bool& bPartial) {
    if (!xBase.HasDNObject() || !xBase.m_xDN.IsDomainDN() ||
        (xCall.eCategory != ds_object_category_container &&
         xCall.eScope != ds_search_scope_subtree_all_domains)) {
        return VLR_SUCCESS;
    }
    std::vector<VLDSObjectInfo> xChildren;
    // The global catalog path names no server; the domain's direct children are looked up there
    // instead of with the base's provider.
    VLADsPath xGCPath;
    if (!xGCPath.Parse(DS_PROVIDER_GC, u"", u"", xBase.m_xDN.GetDNString())) {
        ds::DSToolsLogF(
            DSTOOLS_LEVEL_ERROR,
            u"vl::ds_ad::GetObjectListAsyncEx() - Called xPath.Parse(L\"GC\", L\"\", L\"\", L\"%ls\"), "
            u"bResult = false.",
            xBase.m_xDN.GetDNString());
        bPartial = true;
    } else {
        // A separate top-level search that collects into xChildren, so the caller's callback sees
        // none of its events. Category any with one-level scope makes its own SearchChildDomains
        // return at once, which ends the recursion. Deeper domains are found when Descend searches
        // each child.
        rRunning =
            GetObjectListAsyncEx(xContext, xGCPath, ds_object_category_any, ds_search_scope_one_level, 0, 0,
                                 VLStringWCHAR(), DS_FILTER_DOMAINS, false, xShape.nMask,
                                 ds_search_result_object_info, &xChildren, CollectObjectListRows, 0, 0, true);
        if (!VLSucceeded(rRunning)) {
            ds::DSToolsLogF(
                DSTOOLS_LEVEL_ERROR,
                u"vl::ds_ad::GetObjectListAsyncEx() - Called GetObjectList(..., L\"%ls\", ...) to enumerate "
                u"child domains, Result = %d.  Continuing with recursive search operation.",
                xGCPath.GetPath(), rRunning);
            // A listing that broke off may hold some children; they are dropped, and the result is
            // marked partial.
            xChildren.clear();
            bPartial = true;
        }
    }
    if (xCall.eCategory == ds_object_category_container) {
        // For containers the child domains are rows themselves. A failed listing is still in
        // rRunning here, and SendListedDomains then sends the abort event and the search ends.
        rRunning = SendListedDomains(xChildren, rRunning);
        if (!VLSucceeded(rRunning)) return rRunning;
    }
    if (xCall.eScope == ds_search_scope_subtree_all_domains)
        return Descend(xChildren, false, rRunning, bPartial);
    return VLR_SUCCESS;
}

// Returns a failure only for a tree whose path cannot be composed. What happened inside the
// domains is reported through rLast, which keeps the last domain's result, and bPartial.
VLResult Search::Descend(const std::vector<VLDSObjectInfo>& xDomains, bool bTrees, VLResult& rLast,
                         bool& bPartial) {
    // Used only for the closing log entry; the return value does not depend on it.
    bool bAnySucceeded = false;
    for (const auto& xDomain : xDomains) {
        VLADsPath xPath;
        // Provider, server and port are taken over from the base, so only the DN changes from
        // domain to domain.
        const bool bParsed =
            (xDomain.GetValidMask() & ds_object_info_field_dn)
                ? xPath.Parse(xBase.GetProvider(), xBase.GetServer(), xBase.m_sPort, xDomain.GetDN())
                : xPath.Parse(xBase.GetProvider(), xBase.GetServer(), xBase.m_sPort, xDomain.GetFDN());
        if (!bParsed) {
            if (bTrees) {
                ds::DSToolsLogF(
                    DSTOOLS_LEVEL_ERROR,
                    u"vl::ds_ad::GetObjectListAsyncEx() - Called xTreePath.Parse(L\"%ls\", L\"%ls\", "
                    u"L\"%ls\", "
                    u"L\"%ls\"), bResult = false.",
                    xBase.GetProvider(), xBase.GetServer(), xBase.m_sPort, xDomain.GetFDN());
                Fire(ds_search_event_abort);
                return VLR_ILLOGICAL;
            }
            ds::DSToolsLogF(
                DSTOOLS_LEVEL_ERROR,
                u"vl::ds_ad::GetObjectListAsyncEx() - Called xPath.Parse(L\"%ls\", L\"%ls\", L\"%ls\", "
                u"L\"%ls\") "
                u"while recursively searching into a subdomain, bResult = false.  Continuing with recursive "
                u"search operation.",
                xBase.GetProvider(), xBase.GetServer(), xBase.m_sPort, xDomain.GetFDN());
            bPartial = true;
            continue;
        }
        // Passes the caller's original values, not the completed mask or the replaced batch size,
        // so the nested call derives them in the same way. With bTopLevel false it sends no begin
        // event, but its batches, and an abort event if it fails, do reach the same callback while
        // this loop goes on.
        rLast = GetObjectListAsyncEx(xContext, xPath, xCall.eCategory, xCall.eScope, xCall.nOptions,
                                     xCall.nCallerWord, xCall.sNameOrFilter, xCall.sFilter, xCall.bSortAtEnd,
                                     xCall.nFieldMask, xCall.eResultKind, xCall.pCallerData, xCall.pfn,
                                     xCall.nCallbackWord, xCall.nBatchSize, false);
        if (VLSucceeded(rLast)) {
            bAnySucceeded = true;
            continue;
        }
        bPartial = true;
        ds::DSToolsLogF(
            DSTOOLS_LEVEL_ERROR,
            bTrees
                ? u"vl::ds_ad::GetObjectListAsyncEx() - Called GetObjectListAsyncEx(..., L\"%ls\", ...) as a "
                  u"subtree search from the root of the forest, Result = %d.  Attempting to continue "
                  u"searching any other available trees in the forest."
                : u"vl::ds_ad::GetObjectListAsyncEx() - Called GetObjectListAsyncEx(..., L\"%ls\", ...) "
                  u"while "
                  u"recursively searching into a subdomain, Result = %d.  Continuing with recursive search "
                  u"operation.",
            xPath.GetPath(), rLast);
    }
    if (bTrees && !bAnySucceeded && !xDomains.empty()) {
        ds::DSToolsLogF(
            DSTOOLS_LEVEL_ERROR,
            u"vl::ds_ad::GetObjectListAsyncEx() - All subtree searches failed when performing search from "
            u"the "
            u"root of the forest.");
    }
    return VLR_SUCCESS;
}

// A search below another returns its own outcome; the top level sends
// event 3. A failed step below makes the rows partial (308).
VLResult Search::Finish(VLResult rRunning, bool bPartial) {
    // A nested search hands its outcome to Descend without an event, and partial takes precedence
    // over a failed running result.
    if (!xCall.bTopLevel)
        return bPartial ? VLR_DS_PARTIAL_RESULT : (VLSucceeded(rRunning) ? VLR_SUCCESS : rRunning);
    // The end event is sent even when rRunning holds a failure. For a partial result a failing end
    // event takes precedence over VLR_DS_PARTIAL_RESULT; otherwise the running result comes first,
    // then that of the end event.
    const VLResult rEnd = Fire(ds_search_event_end);
    if (bPartial) return VLSucceeded(rEnd) ? VLR_DS_PARTIAL_RESULT : rEnd;
    if (!VLSucceeded(rRunning)) return rRunning;
    return VLSucceeded(rEnd) ? VLR_SUCCESS : rEnd;
}

// The full form, which the other overloads and the recursion call. Parameters are checked before
// the first event, so a call refused here leaves the callback untouched. After the begin event the
// order is fixed: the base, then the child domains, then Finish.
VLResult GetObjectListAsyncEx(VLDSContext& xContext, const VLADsPath& xBase, std::int32_t eCategory,
                              std::int32_t eScope, std::uint32_t nOptions, std::uint32_t nCallerWord,
                              const VLStringWCHAR& sNameOrFilter, const VLStringWCHAR& sFilter,
                              bool bSortAtEnd, std::uint32_t nFieldMask, std::int32_t eResultKind,
                              void* pCallerData, DSObjectListCallback pfnCallback, std::int32_t nCallbackWord,
                              std::int32_t nBatchSize, bool bTopLevel) {
    // 1, 2: the identity in effect and the directory type.
    if (!xContext.m_bValid || !xContext.Lock()) return VLR_NOT_ACTIVE_SECURITY_CONTEXT;
    // The lock covers just this test and is released before the search, so it is not held during
    // network traffic or callbacks.
    const bool bActive = xContext.HasSecurityContext() && xContext.IsActiveSecurityContext();
    xContext.Unlock();
    if (!bActive) return VLR_NOT_ACTIVE_SECURITY_CONTEXT;
    if (xContext.m_nType != ds_type_active_directory) return VLR_DS_CONTEXT_TYPE_MISMATCH;
    // 3
    if (!xBase.m_bValid) return VLR_INVALID_PARAMETER;
    if (pfnCallback == nullptr) return VLR_NULL_POINTER;
    // Of the batch sizes only -1 is refused; 0 selects the default of 100.
    if (nBatchSize == -1) return VLR_INVALID_PARAMETER;
    const std::uint32_t nBatch = nBatchSize == 0 ? kDefaultBatch : static_cast<std::uint32_t>(nBatchSize);
    // 4
    VLDSSearchRequest xRequest;
    xRequest.m_sBaseDN = xBase.HasDNObject() ? xBase.m_xDN.GetDNString() : VLStringWCHAR();
    // A shared copy of the base, so the request does not depend on the lifetime of the caller's
    // path object.
    xRequest.m_pxSearchBase = std::make_shared<const VLADsPath>(xBase);
    xRequest.m_eObjectCategory = static_cast<std::uint32_t>(eCategory);
    xRequest.m_eScope = static_cast<std::uint32_t>(eScope);
    xRequest.m_nOptions = nOptions;
    xRequest.m_nCallerWord = nCallerWord;
    xRequest.m_sNameOrFilter = sNameOrFilter;
    xRequest.m_sLDAPFilter = sFilter;
    xRequest.m_bSortAtEnd = bSortAtEnd;
    xRequest.m_nBatchSize = nBatch;
    xRequest.m_bTopLevel = bTopLevel;
    if (eResultKind < ds_search_result_callback || eResultKind > ds_search_result_object_info) {
        return VLR_INVALID_PARAMETER;
    }
    // The collecting kinds need a place to put their rows. For the callback kind the pointer is
    // the caller's own business and may be null.
    if (eResultKind != ds_search_result_callback && bTopLevel && pCallerData == nullptr)
        return VLR_NULL_POINTER;
    Shape xShape;
    // For example, records by category for groups with a field mask of 0 get 0x702772, whose 0x2
    // is the FDN that serves as identity. Plain records with a mask of 0 get 0x2, and the
    // directory is then asked for no attributes at all.
    VLResult r = ResolveShape(eResultKind, eCategory, nFieldMask, xShape);
    if (!VLSucceeded(r)) return r;
    // 5
    xShape.nMask = CompleteMask(xShape.nMask, eCategory);
    // The callback sees the completed mask, which may hold more fields than the caller asked for.
    xRequest.m_nFieldMask = xShape.nMask;
    xRequest.m_eResultContainer = xShape.nContainer;
    const std::vector<std::string> xAttributes = AttributeList(xShape.nMask);
    // 6, 7
    if (eScope < ds_search_scope_base || eScope > ds_search_scope_subtree) return VLR_INVALID_PARAMETER;
    const bool bRootBase = xBase.HasDNObject() && xBase.m_xDN.IsRoot();
    // Deleted objects are searched one level below a domain's Deleted Objects container and
    // returned as records, so the base must be a domain DN and not the forest root. Other scopes
    // and result kinds are refused.
    if (eCategory == ds_object_category_deleted &&
        (!xBase.HasDNObject() || bRootBase || xBase.m_xDN.GetDNString().rfind(DS_DOMAIN_DN_PREFIX, 0) != 0 ||
         eScope != ds_search_scope_one_level ||
         (eResultKind != ds_search_result_object_info &&
          eResultKind != ds_search_result_object_info_by_category))) {
        return VLR_INVALID_PARAMETER;
    }

    // xCall and xSearch refer to this function's parameters and locals, which is sound because the
    // search finishes before the function returns.
    const SearchCall xCall{eCategory,   eScope,        nOptions,   nCallerWord, sNameOrFilter,
                           sFilter,     bSortAtEnd,    nFieldMask, eResultKind, pCallerData,
                           pfnCallback, nCallbackWord, nBatchSize, bTopLevel};
    Search xSearch{xContext, xRequest, xShape, xCall, xBase};
    if (bTopLevel) {
        // A callback that fails the begin event stops the search before anything is sent to the
        // directory, and no abort event follows.
        r = xSearch.Fire(ds_search_event_begin);
        if (!VLSucceeded(r)) return r;
    }
    // The forest root has no naming context to bind to, so it takes its own path and does not
    // reach SearchBase.
    if (bRootBase) return xSearch.SearchForestRoot();

    VLResult rRunning = VLR_SUCCESS;
    bool bPartial = false;
    r = xSearch.SearchBase(xAttributes, rRunning, bPartial);
    // The abort event has already been sent when a step fails, so Finish and its end event are
    // skipped.
    if (!VLSucceeded(r)) return r;
    r = xSearch.SearchChildDomains(rRunning, bPartial);
    if (!VLSucceeded(r)) return r;
    return xSearch.Finish(rRunning, bPartial);
}

VLResult GetObjectListAsyncEx(VLDSContext& xContext, const VLADsPath& xBase, std::int32_t eCategory,
                              std::int32_t eScope, std::uint32_t nOptions, const VLStringWCHAR& sNameOrFilter,
                              const VLStringWCHAR& sFilter, bool bSortAtEnd, std::uint32_t nFieldMask,
                              std::int32_t eResultKind, void* pCallerData, DSObjectListCallback pfnCallback,
                              std::int32_t nCallbackWord, std::int32_t nBatchSize) {
    // A top-level search with a caller word of 0.
    return GetObjectListAsyncEx(xContext, xBase, eCategory, eScope, nOptions, 0, sNameOrFilter, sFilter,
                                bSortAtEnd, nFieldMask, eResultKind, pCallerData, pfnCallback, nCallbackWord,
                                nBatchSize, true);
}

VLResult GetObjectListAsyncEx(VLDSContext& xContext, const VLADsPath& xBase, std::int32_t eCategory,
                              std::int32_t eScope, const VLStringWCHAR& sNameOrFilter,
                              const VLStringWCHAR& sFilter, vl::VLStringListW& xFDNs) {
    // The list goes through a void pointer, so the FDN result kind and the string list type belong
    // together; changing one without the other would make CollectObjectListRows treat the memory
    // as the wrong type.
    return GetObjectListAsyncEx(xContext, xBase, eCategory, eScope, 0, 0, sNameOrFilter, sFilter, false, 0,
                                ds_search_result_fdn, &xFDNs, CollectObjectListRows, 0, 0, true);
}

VLResult GetObjectListAsyncEx(VLDSContext& xContext, const VLADsPath& xBase, std::int32_t eCategory,
                              std::int32_t eScope, const VLStringWCHAR& sNameOrFilter,
                              const VLStringWCHAR& sFilter, std::uint32_t nFieldMask,
                              std::vector<VLDSObjectInfo>& xRecords) {
    // The record kind has to match the vector type behind the void pointer here too. The caller's
    // mask is extended by the FDN, so the records carry it even when the mask is 0.
    return GetObjectListAsyncEx(xContext, xBase, eCategory, eScope, 0, 0, sNameOrFilter, sFilter, false,
                                nFieldMask, ds_search_result_object_info, &xRecords, CollectObjectListRows, 0,
                                0, true);
}

}  // namespace vl::ds_ad
