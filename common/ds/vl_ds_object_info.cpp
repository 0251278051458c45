/*
 * Keeps what is known about one directory object: the fields, a bit mask telling which of them
 * hold a value, and an identity kind telling which name stands for the object. Setters change a
 * field and its bit together, and those for naming fields may also move the identity. Copying goes
 * by the mask, while reading and comparing the identity go by the kind. A last known parent turns
 * the record into a deleted one, which drops a group of fields and makes their setters refuse new
 * values until the mark is lifted by an empty parent or by Clear.
 */
#include "common/ds/vl_ds_object_info.h"

#include <algorithm>

namespace vl::ds {

namespace {
// Relies on the order of the enum: every value from container to domain_dns counts as a container,
// so a class inserted between them becomes one too.
bool IsContainerType(ds_object_class e) {
    return e >= ds_object_class_container && e <= ds_object_class_domain_dns;
}

// Sorts a copy and leaves the caller's list alone. Duplicates stay, so the stored list has as many
// entries as the one given.
vl::VLStringListW SortedOrdinal(const vl::VLStringListW& x) {
    vl::VLStringListW xSorted = x;
    std::stable_sort(
        xSorted.begin(), xSorted.end(),
        [](const vl::VLStringWCHAR& a, const vl::VLStringWCHAR& b) { return vl::CompareWString(a, b) < 0; });
    return xSorted;
}

// Brings a comparison result of any size down to -1, 0 or 1, for example -7 to -1, so that
// CompareIdentity answers text differences on the same scale as differences of kind.
int SignOf(int n) {
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}
}  // namespace

VLDSObjectInfo::~VLDSObjectInfo() = default;

// Resets the mask and the identity kind along with the fields, so no bit outlives its value. It
// also lifts the deleted mark, after which the setters that refuse on a deleted record accept
// values again.
void VLDSObjectInfo::Clear() {
    m_nValidMask = 0;
    m_eIdentityKind = ds_object_id_type_none;
    m_sFDN.clear();
    m_xDN.Clear();  // keeps its DN kind
    m_sObjectGUID.clear();
    m_sObjectClass.clear();
    m_eObjectType = ds_object_class_unknown;
    m_nWhenCreated = m_nWhenChanged = 0;
    m_bContainer = false;
    m_sObjectSid.clear();
    m_nPrimaryGroupID = m_nPrimaryGroupToken = 0;
    m_sSAMAccountName.clear();
    m_nSAMAccountType = 0;
    m_sUserPrincipalName.clear();
    m_nUserAccountControl = 0;
    m_bDeleted = false;
    m_sLastKnownParent.clear();
    m_xSIDHistory.clear();
    m_sOperatingSystem.clear();
    m_sOperatingSystemHotfix.clear();
    m_sOperatingSystemServicePack.clear();
    m_sOperatingSystemVersion.clear();
    m_nGroupType = 0;
    m_xManagedBy.clear();
}

void VLDSObjectInfo::CopyTo(VLDSObjectInfo& t) const {
    // Without this test, copying a record onto itself would clear the source before anything was
    // read from it.
    if (&t == this) return;
    // Fields whose bit is not set are skipped below, so the target must start from defaults or it
    // would keep its old values there.
    t.Clear();
    // The mask is taken over whole, and the lines below must supply each field it announces. A new
    // field with a bit needs its own line here, or the copy will claim a value it does not hold.
    t.m_nValidMask = m_nValidMask;
    t.m_eIdentityKind = m_eIdentityKind;
    if (Has(ds_object_info_field_fdn)) t.m_sFDN = m_sFDN;
    if (Has(ds_object_info_field_dn)) t.m_xDN = m_xDN;
    if (Has(ds_object_info_field_object_guid)) t.m_sObjectGUID = m_sObjectGUID;
    if (Has(ds_object_info_field_object_class)) {
        t.m_sObjectClass = m_sObjectClass;
        t.m_eObjectType = m_eObjectType;
    }
    if (Has(ds_object_info_field_when_created)) t.m_nWhenCreated = m_nWhenCreated;
    if (Has(ds_object_info_field_when_changed)) t.m_nWhenChanged = m_nWhenChanged;
    if (Has(ds_object_info_field_object_sid)) t.m_sObjectSid = m_sObjectSid;
    if (Has(ds_object_info_field_primary_group_id)) t.m_nPrimaryGroupID = m_nPrimaryGroupID;
    if (Has(ds_object_info_field_primary_group_token)) t.m_nPrimaryGroupToken = m_nPrimaryGroupToken;
    if (Has(ds_object_info_field_sam_account_name)) t.m_sSAMAccountName = m_sSAMAccountName;
    if (Has(ds_object_info_field_sam_account_type)) t.m_nSAMAccountType = m_nSAMAccountType;
    if (Has(ds_object_info_field_user_principal_name)) t.m_sUserPrincipalName = m_sUserPrincipalName;
    if (Has(ds_object_info_field_user_account_control)) t.m_nUserAccountControl = m_nUserAccountControl;
    if (Has(ds_object_info_field_last_known_parent)) t.m_sLastKnownParent = m_sLastKnownParent;
    if (Has(ds_object_info_field_sid_history)) t.m_xSIDHistory = m_xSIDHistory;
    if (Has(ds_object_info_field_operating_system)) t.m_sOperatingSystem = m_sOperatingSystem;
    if (Has(ds_object_info_field_operating_system_hotfix))
        t.m_sOperatingSystemHotfix = m_sOperatingSystemHotfix;
    if (Has(ds_object_info_field_operating_system_service_pack)) {
        t.m_sOperatingSystemServicePack = m_sOperatingSystemServicePack;
    }
    if (Has(ds_object_info_field_operating_system_version))
        t.m_sOperatingSystemVersion = m_sOperatingSystemVersion;
    if (Has(ds_object_info_field_group_type)) t.m_nGroupType = m_nGroupType;
    if (Has(ds_object_info_field_managed_by)) t.m_xManagedBy = m_xManagedBy;
    // These two flags have no bit of their own in the mask and are copied unconditionally.
    t.m_bContainer = m_bContainer;
    t.m_bDeleted = m_bDeleted;
}

// Returns the text of the field the identity kind points at, or an empty string when the record
// has no identity. The kind is kept in step by the setters, so the field it names is filled.
vl::VLStringWCHAR VLDSObjectInfo::GetIdentity() const {
    switch (m_eIdentityKind) {
        case ds_object_id_type_dn:
            return m_xDN.GetDNString();
        case ds_object_id_type_fdn:
            return m_sFDN;
        case ds_object_id_type_object_guid:
            return m_sObjectGUID;
        case ds_object_id_type_sam_account_name:
            return m_sSAMAccountName;
        case ds_object_id_type_object_sid:
            return m_sObjectSid;
        case ds_object_id_type_user_principal_name:
            return m_sUserPrincipalName;
        default:
            return {};
    }
}

// Orders by kind first and by value only within one kind. Two records of the same object, one
// identified by FDN and the other by GUID, therefore compare as different.
int VLDSObjectInfo::CompareIdentity(const VLDSObjectInfo& x) const {
    if (m_eIdentityKind != x.m_eIdentityKind) return m_eIdentityKind < x.m_eIdentityKind ? -1 : 1;
    switch (m_eIdentityKind) {
        case ds_object_id_type_dn:
            return m_xDN.Compare(x.m_xDN);
        case ds_object_id_type_fdn:
        case ds_object_id_type_object_guid:
        case ds_object_id_type_sam_account_name:
        case ds_object_id_type_object_sid:
        case ds_object_id_type_user_principal_name:
            // These identifiers are compared without regard to case, so "Alice" and "alice" are
            // the same account name.
            return SignOf(vl::CompareWStringNoCase(GetIdentity(), x.GetIdentity()));
        default:
            // Two records without any identity compare as equal, whatever else they hold.
            return 0;
    }
}

// Picks the identity anew from the fields still marked as present, ignoring which one was set as
// primary. Callers must update the mask first, because the choice rests on the bits and not on the
// field contents.
bool VLDSObjectInfo::RecomputeIdentity() {
    // Order of preference, first match wins: a record with a GUID and an account name but no DN or
    // FDN is identified by its GUID.
    static constexpr std::pair<std::uint32_t, ds_object_id_type> kOrder[] = {
        {ds_object_info_field_dn, ds_object_id_type_dn},
        {ds_object_info_field_fdn, ds_object_id_type_fdn},
        {ds_object_info_field_object_guid, ds_object_id_type_object_guid},
        {ds_object_info_field_object_sid, ds_object_id_type_object_sid},
        {ds_object_info_field_sam_account_name, ds_object_id_type_sam_account_name},
        {ds_object_info_field_user_principal_name, ds_object_id_type_user_principal_name},
    };
    for (const auto& [nBit, eKind] : kOrder) {
        if (Has(nBit)) {
            m_eIdentityKind = eKind;
            return true;
        }
    }
    m_eIdentityKind = ds_object_id_type_none;
    return false;
}

// Common path of the text identifiers. The first one stored becomes the identity even when it is
// not primary; later ones take over only when bPrimary is set. After SetFDN(x, false),
// SetSAMAccountName(a, false) leaves the FDN as identity, while passing true moves it to the
// account name.
void VLDSObjectInfo::SetIdentifier(vl::VLStringWCHAR& sField, const vl::VLStringWCHAR& s, std::uint32_t nBit,
                                   ds_object_id_type eKind, bool bPrimary) {
    if (!s.empty()) {
        sField = s;
        m_nValidMask |= nBit;
        if (bPrimary || m_eIdentityKind == ds_object_id_type_none) m_eIdentityKind = eKind;
    } else {
        sField.clear();
        // The bit has to go before the identity is recomputed, otherwise the emptied field could
        // be chosen again. The new choice follows the fixed order even if another field was the
        // identity, so an earlier primary choice may be replaced.
        m_nValidMask &= ~nBit;
        RecomputeIdentity();
    }
}

// An invalid or unparsed DN is treated like an empty text in SetIdentifier: it removes the stored
// DN and lets another field become the identity. The FDN text is a separate field and is not
// updated from here.
void VLDSObjectInfo::SetDN(const VLDistinguishedName& xDN, bool bPrimary) {
    if (xDN.IsValid() && xDN.IsParsed()) {
        m_xDN = xDN;
        m_nValidMask |= ds_object_info_field_dn;
        if (bPrimary || m_eIdentityKind == ds_object_id_type_none) m_eIdentityKind = ds_object_id_type_dn;
    } else {
        m_xDN.Clear();
        m_nValidMask &= ~static_cast<std::uint32_t>(ds_object_info_field_dn);
        RecomputeIdentity();
    }
}

void VLDSObjectInfo::SetFDN(const vl::VLStringWCHAR& s, bool bPrimary) {
    SetIdentifier(m_sFDN, s, ds_object_info_field_fdn, ds_object_id_type_fdn, bPrimary);
}
void VLDSObjectInfo::SetObjectGUID(const vl::VLStringWCHAR& s, bool bPrimary) {
    SetIdentifier(m_sObjectGUID, s, ds_object_info_field_object_guid, ds_object_id_type_object_guid,
                  bPrimary);
}
void VLDSObjectInfo::SetObjectSid(const vl::VLStringWCHAR& s, bool bPrimary) {
    SetIdentifier(m_sObjectSid, s, ds_object_info_field_object_sid, ds_object_id_type_object_sid, bPrimary);
}
void VLDSObjectInfo::SetSAMAccountName(const vl::VLStringWCHAR& s, bool bPrimary) {
    SetIdentifier(m_sSAMAccountName, s, ds_object_info_field_sam_account_name,
                  ds_object_id_type_sam_account_name, bPrimary);
}
void VLDSObjectInfo::SetUserPrincipalName(const vl::VLStringWCHAR& s, bool bPrimary) {
    // The call is dropped without a sign to the caller, since this setter returns nothing.
    // MarkDeleted has already emptied the field.
    if (m_bDeleted) return;
    SetIdentifier(m_sUserPrincipalName, s, ds_object_info_field_user_principal_name,
                  ds_object_id_type_user_principal_name, bPrimary);
}

// Class text, object type and container flag change together so that they cannot disagree. The
// class is accepted on a deleted record as well.
bool VLDSObjectInfo::SetObjectClass(const vl::VLStringWCHAR& s) {
    if (s.empty()) {
        m_sObjectClass.clear();
        m_eObjectType = ds_object_class_unknown;
        m_bContainer = false;
        m_nValidMask &= ~static_cast<std::uint32_t>(ds_object_info_field_object_class);
    } else {
        m_sObjectClass = s;
        m_eObjectType = vl::ds_ad::GetObjectTypeFromClass(s);
        m_bContainer = IsContainerType(m_eObjectType);
        m_nValidMask |= ds_object_info_field_object_class;
    }
    return true;
}

// False means the record is deleted and was left unchanged. Any number counts as known, zero
// included, because the bit is set regardless of the value; the two time setters below work the
// same way.
bool VLDSObjectInfo::SetSAMAccountType(std::uint32_t n) {
    if (m_bDeleted) return false;
    m_nSAMAccountType = n;
    m_nValidMask |= ds_object_info_field_sam_account_type;
    return true;
}

bool VLDSObjectInfo::SetWhenCreated(std::uint64_t n) {
    if (m_bDeleted) return false;
    m_nWhenCreated = n;
    m_nValidMask |= ds_object_info_field_when_created;
    return true;
}

bool VLDSObjectInfo::SetWhenChanged(std::uint64_t n) {
    if (m_bDeleted) return false;
    m_nWhenChanged = n;
    m_nValidMask |= ds_object_info_field_when_changed;
    return true;
}

// Unlike the account type, this value may be set on a deleted record and survives MarkDeleted; the
// same holds for the group type.
bool VLDSObjectInfo::SetUserAccountControl(std::uint32_t n) {
    m_nUserAccountControl = n;
    m_nValidMask |= ds_object_info_field_user_account_control;
    return true;
}

bool VLDSObjectInfo::SetGroupType(std::uint32_t n) {
    m_nGroupType = n;
    m_nValidMask |= ds_object_info_field_group_type;
    return true;
}

// Zero stands for "not known" here and clears the bit, as it does for the primary group token.
void VLDSObjectInfo::SetPrimaryGroupID(std::uint32_t n) {
    m_nPrimaryGroupID = n;
    if (n) {
        m_nValidMask |= ds_object_info_field_primary_group_id;
    } else {
        m_nValidMask &= ~static_cast<std::uint32_t>(ds_object_info_field_primary_group_id);
    }
}

void VLDSObjectInfo::SetPrimaryGroupToken(std::uint32_t n) {
    m_nPrimaryGroupToken = n;
    if (n) {
        m_nValidMask |= ds_object_info_field_primary_group_token;
    } else {
        m_nValidMask &= ~static_cast<std::uint32_t>(ds_object_info_field_primary_group_token);
    }
}

namespace {
// Works on the field and the mask through references, so the caller's record is changed directly.
// An empty text still sets the bit and counts as a known value, in contrast to SetList and
// SetIdentifier.
bool SetText(bool bDeleted, vl::VLStringWCHAR& sField, const vl::VLStringWCHAR& s, std::uint32_t& nMask,
             std::uint32_t nBit) {
    if (bDeleted) return false;
    sField = s;
    nMask |= nBit;
    return true;
}

// An empty list removes the field and its bit. Otherwise the values are stored sorted, so readers
// cannot rely on the order in which they were passed.
bool SetList(bool bDeleted, vl::VLStringListW& xField, const vl::VLStringListW& x, std::uint32_t& nMask,
             std::uint32_t nBit) {
    if (bDeleted) return false;
    if (x.empty()) {
        xField.clear();
        nMask &= ~nBit;
    } else {
        xField = SortedOrdinal(x);
        nMask |= nBit;
    }
    return true;
}
}  // namespace

bool VLDSObjectInfo::SetOperatingSystem(const vl::VLStringWCHAR& s) {
    return SetText(m_bDeleted, m_sOperatingSystem, s, m_nValidMask, ds_object_info_field_operating_system);
}
bool VLDSObjectInfo::SetOperatingSystemHotfix(const vl::VLStringWCHAR& s) {
    return SetText(m_bDeleted, m_sOperatingSystemHotfix, s, m_nValidMask,
                   ds_object_info_field_operating_system_hotfix);
}
bool VLDSObjectInfo::SetOperatingSystemServicePack(const vl::VLStringWCHAR& s) {
    return SetText(m_bDeleted, m_sOperatingSystemServicePack, s, m_nValidMask,
                   ds_object_info_field_operating_system_service_pack);
}
bool VLDSObjectInfo::SetOperatingSystemVersion(const vl::VLStringWCHAR& s) {
    return SetText(m_bDeleted, m_sOperatingSystemVersion, s, m_nValidMask,
                   ds_object_info_field_operating_system_version);
}
bool VLDSObjectInfo::SetSIDHistory(const vl::VLStringListW& x) {
    return SetList(m_bDeleted, m_xSIDHistory, x, m_nValidMask, ds_object_info_field_sid_history);
}
bool VLDSObjectInfo::SetManagedBy(const vl::VLStringListW& x) {
    return SetList(m_bDeleted, m_xManagedBy, x, m_nValidMask, ds_object_info_field_managed_by);
}

// This field decides whether the record is deleted. An empty text lifts the mark but does not
// bring back what MarkDeleted dropped; those fields have to be set again.
void VLDSObjectInfo::SetLastKnownParent(const vl::VLStringWCHAR& s) {
    if (s.empty()) {
        m_sLastKnownParent.clear();
        m_nValidMask &= ~static_cast<std::uint32_t>(ds_object_info_field_last_known_parent);
        m_bDeleted = false;
    } else {
        m_sLastKnownParent = s;
        MarkDeleted();
        m_nValidMask |= ds_object_info_field_last_known_parent;
    }
}

// Drops exactly the fields whose setters refuse on a deleted record, each with its bit. The result
// is the same whether such a field was set before or after the mark. A field added to one side has
// to be added to the other.
void VLDSObjectInfo::MarkDeleted() {
    m_nValidMask &= ~static_cast<std::uint32_t>(ds_object_info_field_sam_account_type);
    m_nSAMAccountType = 0;
    m_bDeleted = true;
    m_sUserPrincipalName.clear();
    m_nValidMask &= ~static_cast<std::uint32_t>(ds_object_info_field_user_principal_name);
    // Must follow the removal of the user principal name, which may have been the identity. It
    // runs in any case, so a primary choice made earlier gives way to the fixed order: with both
    // an FDN and an account name present, the FDN is the identity afterwards.
    RecomputeIdentity();
    m_nValidMask &=
        ~static_cast<std::uint32_t>(ds_object_info_field_when_created | ds_object_info_field_when_changed);
    m_nWhenCreated = m_nWhenChanged = 0;
    m_xSIDHistory.clear();
    m_nValidMask &= ~static_cast<std::uint32_t>(ds_object_info_field_sid_history);
    m_sOperatingSystem.clear();
    m_sOperatingSystemHotfix.clear();
    m_sOperatingSystemServicePack.clear();
    m_sOperatingSystemVersion.clear();
    m_nValidMask &= ~static_cast<std::uint32_t>(
        ds_object_info_field_operating_system | ds_object_info_field_operating_system_hotfix |
        ds_object_info_field_operating_system_service_pack | ds_object_info_field_operating_system_version);
    m_xManagedBy.clear();
    m_nValidMask &= ~static_cast<std::uint32_t>(ds_object_info_field_managed_by);
}

bool VLDSObjectInfo::SetBasicInfo(const vl::VLStringWCHAR& sObjectGUID, const vl::VLStringWCHAR& sFDN,
                                  const vl::VLStringWCHAR& sObjectClass) {
    // Comes before the check of the FDN, so a failed call leaves an empty record and not the old
    // one. The arguments must not refer to this record's own fields, which are emptied here before
    // they are read.
    Clear();
    if (sFDN.empty()) return false;
    // On a cleared record the first name stored becomes the identity, so the FDN goes before the
    // GUID. An empty GUID only triggers a new choice, which finds the FDN again.
    SetFDN(sFDN, false);
    SetObjectClass(sObjectClass);
    SetObjectGUID(sObjectGUID, false);
    return m_eIdentityKind != ds_object_id_type_none;
}

}  // namespace vl::ds
