// Object look-ups (by path, objectGUID, objectSid) and the small
// helpers around them: filter encodings of binary identifiers, parent and
// primary-group DNs, the kind tests on object records, and whether a server
// runs the directory service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_vocabulary.h"

namespace vl::ds {

// Group kinds of IsGroupOfType: bits combined into the accepted values.
enum ds_group_kind : std::int32_t {
    ds_group_kind_security = 1,
    ds_group_kind_distribution = 2,
    ds_group_kind_domain_local = 4,
    ds_group_kind_domain_local_security = 5,
    ds_group_kind_domain_local_distribution = 6,
    ds_group_kind_global = 8,
    ds_group_kind_global_security = 9,
    ds_group_kind_global_distribution = 10,
    ds_group_kind_universal = 16,
    ds_group_kind_universal_security = 17,
    ds_group_kind_universal_distribution = 18,
    ds_group_kind_any_scope = 31,
};

// Account kinds of IsUserOfAccountType.
enum ds_account_kind : std::uint32_t {
    ds_account_kind_normal = 1,
    ds_account_kind_trust = 2,
    ds_account_kind_normal_or_trust = 3,
    ds_account_kind_neither = 0x80000000u,
};

inline constexpr VLResult VLR_DS_TOP_OF_TREE = 41;

// The field mask of the look-up by SID: FDN, objectGUID, objectSid,
// sAMAccountName, objectClass, sAMAccountType, groupType, managedBy,
// primaryGroupID and primaryGroupToken.
inline constexpr std::uint32_t DS_SID_LOOKUP_FIELDS = 0x700772;

// The object at the path (a base search): 15 none, 44 several.
VLResult GetObjectInfo(VLDSContext& xContext, const vl::ds_ad::VLADsPath& xPath, VLDSObjectInfo& xOut,
                       std::uint32_t nFieldMask);
// The object with that objectGUID anywhere in the forest.
VLResult GetObjectInfoFromGUID(VLDSContext& xContext, VLDSObjectInfo& xOut, const VLStringWCHAR& sGUID,
                               std::uint32_t nFieldMask);
// The object with that objectGUID / objectSid below a domain (the path must
// name the domain itself: 45 otherwise).
VLResult GetObjectInfoFromGUID(VLDSContext& xContext, const vl::ds_ad::VLADsPath& xDomainPath,
                               const VLStringWCHAR& sGUID, VLDSObjectInfo& xOut, std::uint32_t nFieldMask);
VLResult GetObjectInfoFromSID(VLDSContext& xContext, const vl::ds_ad::VLADsPath& xDomainPath,
                              const VLStringWCHAR& sSID, VLDSObjectInfo& xOut);

// GUIDs per search of GetObjectInfosFromGUIDs: one request for a burst's
// look-ups, a filter the DC takes without strain.
inline constexpr std::size_t DS_GUIDS_PER_SEARCH = 250;
// Many look-ups by objectGUID below a domain in few requests: searches of at
// most nPerSearch GUIDs each (an OR of objectGUID terms, the objectGUID field
// added to the mask; unpaged while a search's GUIDs fit one response). xOut maps each GUID that names an object, as the caller
// wrote it, to its record; a GUID without an object is missing from it. A
// failed or partial search fails the call (a missing row must not pass for a
// missing object); a text that is no GUID fails it with 45.
VLResult GetObjectInfosFromGUIDs(VLDSContext& xContext, const vl::ds_ad::VLADsPath& xDomainPath,
                                 const std::vector<VLStringWCHAR>& xGUIDs, std::uint32_t nFieldMask,
                                 std::map<VLStringWCHAR, VLDSObjectInfo>& xOut,
                                 std::size_t nPerSearch = DS_GUIDS_PER_SEARCH);

}  // namespace vl::ds

namespace vl::ds_ad {

// "(objectGUID=\xx...)" with every byte of the GUID escaped; 45 when the
// text is not a GUID.
VLResult EncodeGUIDTextForSearch(const VLStringWCHAR& sGUID, VLStringWCHAR& sFilter);
// "(|(objectGUID=...)...)" of xGUIDs[nFirst, nEnd), and xAsGiven: each
// GUID's upper-case form (GUIDSearchKey, the directory layer's spelling of a
// row's GUID) to the caller's text; 45 when a text is not a GUID.
VLResult EncodeGUIDsForSearch(const std::vector<VLStringWCHAR>& xGUIDs, std::size_t nFirst, std::size_t nEnd,
                              VLStringWCHAR& sFilter, std::map<VLStringWCHAR, VLStringWCHAR>& xAsGiven);
VLStringWCHAR GUIDSearchKey(VLStringWCHAR sGUID);
// "(objectSid=\xx...)"; the SID text's conversion failure, 45 for an invalid SID.
VLResult EncodeSIDTextForSearch(VLStringWCHAR& sFilter, const VLStringWCHAR& sSID);

// The parent's DN: 14 empty DN, 45 no parent, 41 (and an empty text) when
// the parent is the top of the tree.
VLResult GetParentFDN(VLStringWCHAR& sOut, const VLStringWCHAR& sFDN);

// The DN of the object's primary group (its primaryGroupID in its domain):
// 16 when it has none, 26 for a value that is not a number.
VLResult GetPrimaryGroupFDN(VLStringWCHAR& sOut, vl::ds::VLDSContext& xContext, const VLADsPath& xPath);

// Kind tests on records. Each needs the fields it looks at to have been
// read (their bits in the record's mask); a field that was not read never
// answers true.
bool IsGroupOfType(const vl::ds::VLDSObjectInfo& xRecord, std::int32_t eKind);
bool IsUserOfAccountType(const vl::ds::VLDSObjectInfo& xRecord, std::uint32_t eKind);
bool IsComputerAccount(const vl::ds::VLDSObjectInfo& xRecord);

// The value type of an oMSyntax number (127: 0, attributeSyntax decides);
// 14, the output unchanged, for a number outside the table.
VLResult GetValueTypeFromOMSyntax(std::int32_t& nValueType, std::uint32_t nOMSyntax);
// The value type of an attributeSyntax OID (compared exactly); 14 for an
// empty or unknown text (the output 0).
VLResult GetValueTypeFromAttributeSyntax(const VLStringWCHAR& sSyntax, std::int32_t& nValueType);
// The VARIANT type a value type travels in; 14 and VT_EMPTY outside 1 to 15.
VLResult GetVariantTypeFromValueType(std::int32_t& nVariantType, std::int32_t nValueType);

// Whether the server (empty: this computer) runs the directory service: it
// answers on the directory's TLS port with a rootDSE that names its DSA.
// This computer answering nothing is "no"; a named server that cannot be
// reached gives its error.
VLResult IsDSRunningOnServer(const VLStringWCHAR& sServer, bool& bRunning);

}  // namespace vl::ds_ad
