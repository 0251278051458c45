// What the directory layer knows about one object after a look-up or search,
// and the parameters and current batch of one search.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/core/vl_comparable.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_dn.h"
#include "common/ds/vl_ds_vocabulary.h"

namespace vl::ds_ad {
class VLADsPath;  // the directory layer's ADSI path (common/ds/adsi)
}

namespace vl::ds {

// One bit per field; the same bits form the requested-field mask of a search.
enum ds_object_info_field : std::uint32_t {
    ds_object_info_field_dn = 0x1,
    ds_object_info_field_fdn = 0x2,
    ds_object_info_field_leaf_rdn = 0x4,        // request only: text rows
    ds_object_info_field_leaf_rdn_value = 0x8,  // request only: text rows
    ds_object_info_field_object_guid = 0x10,
    ds_object_info_field_object_sid = 0x20,
    ds_object_info_field_sam_account_name = 0x40,
    ds_object_info_field_user_principal_name = 0x80,
    ds_object_info_field_object_class = 0x100,
    ds_object_info_field_sam_account_type = 0x200,
    ds_object_info_field_group_type = 0x400,
    ds_object_info_field_user_account_control = 0x800,
    ds_object_info_field_last_known_parent = 0x1000,
    ds_object_info_field_when_created = 0x2000,
    ds_object_info_field_when_changed = 0x4000,
    ds_object_info_field_sid_history = 0x8000,
    ds_object_info_field_operating_system = 0x10000,
    ds_object_info_field_operating_system_hotfix = 0x20000,
    ds_object_info_field_operating_system_service_pack = 0x40000,
    ds_object_info_field_operating_system_version = 0x80000,
    ds_object_info_field_managed_by = 0x100000,
    ds_object_info_field_primary_group_id = 0x200000,
    ds_object_info_field_primary_group_token = 0x400000,
};

// The identifier a record is primarily known by (3 and 4 only name text rows
// of a search, never the identity of a record).
enum ds_object_id_type : std::uint32_t {
    ds_object_id_type_none = 0,
    ds_object_id_type_dn = 1,
    ds_object_id_type_fdn = 2,
    ds_object_id_type_leaf_rdn = 3,
    ds_object_id_type_leaf_rdn_value = 4,
    ds_object_id_type_object_guid = 5,
    ds_object_id_type_sam_account_name = 6,
    ds_object_id_type_object_sid = 7,
    ds_object_id_type_user_principal_name = 8,
};

class VLDSObjectInfo : public vl::CComparable<VLDSObjectInfo> {
public:
    VLDSObjectInfo() = default;
    VLDSObjectInfo(const VLDSObjectInfo& x) { x.CopyTo(*this); }
    VLDSObjectInfo& operator=(const VLDSObjectInfo& x) {
        if (this != &x) x.CopyTo(*this);
        return *this;
    }
    ~VLDSObjectInfo() override;
    // The identity order (see CompareIdentity).
    std::int32_t Compare(const VLDSObjectInfo& x) const override { return CompareIdentity(x); }

    void Clear();
    // Clears the target, then copies the mask, the identity kind, every field
    // whose bit is set, the container flag and the deleted flag.
    void CopyTo(VLDSObjectInfo& xTarget) const;
    // Order for sets of records: identity kind, then the identity.
    int CompareIdentity(const VLDSObjectInfo& x) const;
    bool operator<(const VLDSObjectInfo& x) const { return CompareIdentity(x) < 0; }

    vl::VLStringWCHAR GetIdentity() const;

    std::uint32_t GetValidMask() const { return m_nValidMask; }
    std::uint32_t GetIdentityKind() const { return m_eIdentityKind; }
    bool IsDeleted() const { return m_bDeleted; }
    bool IsContainer() const { return m_bContainer; }

    vl::VLStringWCHAR GetFDN() const { return m_sFDN; }
    VLDistinguishedName GetDN() const { return m_xDN; }
    vl::VLStringWCHAR GetObjectGUID() const { return m_sObjectGUID; }
    vl::VLStringWCHAR GetObjectClass() const { return m_sObjectClass; }
    ds_object_class GetObjectType() const { return m_eObjectType; }
    std::uint64_t GetWhenCreated() const { return m_nWhenCreated; }
    std::uint64_t GetWhenChanged() const { return m_nWhenChanged; }
    vl::VLStringWCHAR GetObjectSid() const { return m_sObjectSid; }
    std::uint32_t GetPrimaryGroupID() const { return m_nPrimaryGroupID; }
    std::uint32_t GetPrimaryGroupToken() const { return m_nPrimaryGroupToken; }
    vl::VLStringWCHAR GetSAMAccountName() const { return m_sSAMAccountName; }
    std::uint32_t GetSAMAccountType() const { return m_nSAMAccountType; }
    vl::VLStringWCHAR GetUserPrincipalName() const { return m_sUserPrincipalName; }
    std::uint32_t GetUserAccountControl() const { return m_nUserAccountControl; }
    vl::VLStringWCHAR GetLastKnownParent() const { return m_sLastKnownParent; }
    vl::VLStringListW GetSIDHistory() const { return m_xSIDHistory; }
    vl::VLStringWCHAR GetOperatingSystem() const { return m_sOperatingSystem; }
    vl::VLStringWCHAR GetOperatingSystemHotfix() const { return m_sOperatingSystemHotfix; }
    vl::VLStringWCHAR GetOperatingSystemServicePack() const { return m_sOperatingSystemServicePack; }
    vl::VLStringWCHAR GetOperatingSystemVersion() const { return m_sOperatingSystemVersion; }
    std::uint32_t GetGroupType() const { return m_nGroupType; }
    vl::VLStringListW GetManagedBy() const { return m_xManagedBy; }

    // Identifier setters: a non-empty value is stored with its bit and becomes
    // the identity when bPrimary is set or there is none yet; an empty value
    // clears the field and the identity is recomputed.
    void SetDN(const VLDistinguishedName& xDN, bool bPrimary);
    void SetFDN(const vl::VLStringWCHAR& s, bool bPrimary);
    void SetObjectGUID(const vl::VLStringWCHAR& s, bool bPrimary);
    void SetObjectSid(const vl::VLStringWCHAR& s, bool bPrimary);
    void SetSAMAccountName(const vl::VLStringWCHAR& s, bool bPrimary);
    void SetUserPrincipalName(const vl::VLStringWCHAR& s, bool bPrimary);  // nothing while deleted

    bool SetObjectClass(const vl::VLStringWCHAR& s);
    bool SetSAMAccountType(std::uint32_t n);  // false while deleted
    bool SetWhenCreated(std::uint64_t n);     // false while deleted
    bool SetWhenChanged(std::uint64_t n);     // false while deleted
    bool SetUserAccountControl(std::uint32_t n);
    bool SetGroupType(std::uint32_t n);
    void SetPrimaryGroupID(std::uint32_t n);     // bit set only for non-zero
    void SetPrimaryGroupToken(std::uint32_t n);  // bit set only for non-zero
    bool SetOperatingSystem(const vl::VLStringWCHAR& s);
    bool SetOperatingSystemHotfix(const vl::VLStringWCHAR& s);
    bool SetOperatingSystemServicePack(const vl::VLStringWCHAR& s);
    bool SetOperatingSystemVersion(const vl::VLStringWCHAR& s);
    bool SetSIDHistory(const vl::VLStringListW& x);  // kept sorted (ordinal)
    bool SetManagedBy(const vl::VLStringListW& x);   // kept sorted (ordinal)
    // Non-empty: stored and the record is marked deleted; empty: cleared and
    // the deleted flag taken back.
    void SetLastKnownParent(const vl::VLStringWCHAR& s);
    void MarkDeleted();
    // Clears the record, then FDN (the identity), objectClass and objectGUID;
    // false with the record cleared when the FDN is empty.
    bool SetBasicInfo(const vl::VLStringWCHAR& sObjectGUID, const vl::VLStringWCHAR& sFDN,
                      const vl::VLStringWCHAR& sObjectClass);
    // Picks the identity from the fields present; false when there is none.
    bool RecomputeIdentity();

private:
    void SetIdentifier(vl::VLStringWCHAR& sField, const vl::VLStringWCHAR& s, std::uint32_t nBit,
                       ds_object_id_type eKind, bool bPrimary);
    bool Has(std::uint32_t nBit) const { return (m_nValidMask & nBit) != 0; }

    std::uint32_t m_nValidMask = 0;
    std::uint32_t m_eIdentityKind = ds_object_id_type_none;
    vl::VLStringWCHAR m_sFDN;
    VLDistinguishedName m_xDN{ds_type_generic};
    vl::VLStringWCHAR m_sObjectGUID;
    vl::VLStringWCHAR m_sObjectClass;
    ds_object_class m_eObjectType = ds_object_class_unknown;
    std::uint64_t m_nWhenCreated = 0;
    std::uint64_t m_nWhenChanged = 0;
    bool m_bContainer = false;
    vl::VLStringWCHAR m_sObjectSid;
    std::uint32_t m_nPrimaryGroupID = 0;
    std::uint32_t m_nPrimaryGroupToken = 0;
    vl::VLStringWCHAR m_sSAMAccountName;
    std::uint32_t m_nSAMAccountType = 0;
    vl::VLStringWCHAR m_sUserPrincipalName;
    std::uint32_t m_nUserAccountControl = 0;
    bool m_bDeleted = false;
    vl::VLStringWCHAR m_sLastKnownParent;
    vl::VLStringListW m_xSIDHistory;
    vl::VLStringWCHAR m_sOperatingSystem;
    vl::VLStringWCHAR m_sOperatingSystemHotfix;
    vl::VLStringWCHAR m_sOperatingSystemServicePack;
    vl::VLStringWCHAR m_sOperatingSystemVersion;
    std::uint32_t m_nGroupType = 0;
    vl::VLStringListW m_xManagedBy;
};

// Result container kinds of a search request.
enum ds_search_container : std::uint32_t {
    ds_search_container_none = 0,
    ds_search_container_dn_objects = 2,
    ds_search_container_texts = 12,
    ds_search_container_object_infos = 13,
};

// The parameters and the current batch of one search; filled by the search
// engine before the first callback, read (and its current rows taken) by the
// row callback.
struct VLDSSearchRequest {
    VLDSSearchRequest() = default;
    ~VLDSSearchRequest() = default;
    void Clear() { *this = VLDSSearchRequest(); }

    vl::VLStringWCHAR m_sBaseDN;                                 // empty when the base path has no DN
    std::shared_ptr<const vl::ds_ad::VLADsPath> m_pxSearchBase;  // a copy of the base path
    std::uint32_t m_eObjectCategory = 0;                         // ds_object_category
    std::uint32_t m_eScope = 0;                                  // ds_search_scope
    std::uint32_t m_nOptions = 0;                                // bit 0: the caller's container is a set
    std::uint32_t m_nCallerWord = 0;                             // passed through untouched
    vl::VLStringWCHAR m_sNameOrFilter;
    vl::VLStringWCHAR m_sLDAPFilter;
    bool m_bSortAtEnd = false;
    std::uint32_t m_nFieldMask = 0;  // ds_object_info_field bits
    std::uint32_t m_nBatchSize = 0;  // 100 when the caller gives 0
    std::uint32_t m_eResultContainer = ds_search_container_none;
    vl::VLStringListW m_xTextRows;
    std::vector<VLDistinguishedName> m_xDNRows;
    std::vector<VLDSObjectInfo> m_xObjectInfoRows;
    bool m_bTopLevel = false;  // the caller's own search, not an inner one
};

}  // namespace vl::ds
