// The look-up helpers that need no directory: filter encodings, parent DNs
// and the kind tests on records.
#include <cstring>

#include "common/ds/vl_ds_adsbind.h"
#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_dn.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "common/fs/vl_os_sid.h"

namespace vl::ds_ad {

// Converts the text to its 16 binary bytes first, because objectGUID is stored in binary and a
// filter on the printed form would not match. sFilter is filled only at the end, so a failure
// leaves it empty.
VLResult EncodeGUIDTextForSearch(const VLStringWCHAR& sGUID, VLStringWCHAR& sFilter) {
    sFilter.clear();
    unsigned char xBytes[16] = {};
    if (vl::os_windows::GetGUIDFromString(sGUID, xBytes) != VLR_SUCCESS) return VLR_INVALID_DATA;
    VLStringWCHAR sEncoded;
    const VLResult r = EncodeBinaryData(16, xBytes, sEncoded);
    if (r != VLR_SUCCESS) return r;
    // Sixteen bytes cannot encode to nothing. The test keeps "(objectGUID=)" from ever being sent
    // as a filter.
    if (sEncoded.empty()) return VLR_ILLOGICAL;
    sFilter = u"(objectGUID=" + sEncoded + u")";
    return VLR_SUCCESS;
}

// Folds a to z only and leaves digits, hyphens and other characters alone, so the key does not
// depend on a locale. Both the caller's text and the GUID of a returned row must go through it to
// compare equal: "3f2a" and "3F2A" both give "3F2A".
VLStringWCHAR GUIDSearchKey(VLStringWCHAR sGUID) {
    for (char16_t& c : sGUID)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return sGUID;
}

// Builds an OR of one term per GUID and, beside it, the map that leads from a row's GUID back to
// the caller's text. The caller guarantees nEnd <= xGUIDs.size(), as the index is not checked.
// After a failure sFilter holds an unclosed expression and must not be used.
VLResult EncodeGUIDsForSearch(const std::vector<VLStringWCHAR>& xGUIDs, std::size_t nFirst, std::size_t nEnd,
                              VLStringWCHAR& sFilter, std::map<VLStringWCHAR, VLStringWCHAR>& xAsGiven) {
    sFilter = u"(|";
    // Cleared on each call, so the map describes this range only and not the batches before it.
    xAsGiven.clear();
    for (std::size_t i = nFirst; i < nEnd; ++i) {
        VLStringWCHAR sTerm;
        if (const VLResult r = EncodeGUIDTextForSearch(xGUIDs[i], sTerm); r != VLR_SUCCESS) return r;
        sFilter += sTerm;
        xAsGiven.emplace(GUIDSearchKey(xGUIDs[i]), xGUIDs[i]);
    }
    sFilter += u")";
    return VLR_SUCCESS;
}

// Goes through the binary form, as objectSid is stored in binary. Only the SID's own length is
// encoded, not the whole buffer: S-1-5-32-544 has two sub-authorities and takes 8 + 2 * 4 = 16
// bytes, and trailing zeros would make the filter miss.
VLResult EncodeSIDTextForSearch(VLStringWCHAR& sFilter, const VLStringWCHAR& sSID) {
    sFilter.clear();
    // Ample room: a SID has at most 15 sub-authorities, hence 8 + 15 * 4 = 68 bytes.
    unsigned char xBuffer[256] = {};
    VLResult r = vl::os_windows::ConvertStringToSID(sSID, xBuffer, sizeof(xBuffer));
    if (r != VLR_SUCCESS) return r;
    const std::size_t nLength = vl::os_windows::GetBinarySIDLength(xBuffer, sizeof(xBuffer));
    if (nLength == 0) return VLR_INVALID_DATA;
    VLStringWCHAR sEncoded;
    r = EncodeBinaryData(static_cast<std::int32_t>(nLength), xBuffer, sEncoded);
    if (r != VLR_SUCCESS) return r;
    sFilter = u"(objectSid=" + sEncoded + u")";
    return VLR_SUCCESS;
}

VLResult GetParentFDN(VLStringWCHAR& sOut, const VLStringWCHAR& sFDN) {
    sOut.clear();
    if (sFDN.empty()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sParent = vl::ds::VLDistinguishedName::GetParentDN(sFDN, vl::ds::ds_type_active_directory);
    if (sParent.empty()) return VLR_INVALID_DATA;
    // The pseudo root is no DN a caller could bind to, so it is reported by its own code and sOut
    // stays empty. The comparison ignores case.
    if (CompareWStringNoCase(sParent, vl::ds::DS_ROOT_PSEUDO_DN) == 0) return vl::ds::VLR_DS_TOP_OF_TREE;
    sOut = std::move(sParent);
    return VLR_SUCCESS;
}

namespace {

// Gate for the kind tests: the record must have had some field read, must have an identity, and
// must be of exactly this class. The class is compared for equality, so a computer record does not
// pass as a user although computer derives from user in the schema.
bool IsRecordOf(const vl::ds::VLDSObjectInfo& x, vl::ds::ds_object_class eClass) {
    return x.GetValidMask() != 0 && x.GetIdentityKind() != 0 && x.GetObjectType() == eClass;
}

}  // namespace

// The kind numbers are not the bits of groupType. A kind is a scope (4 domain local, 8 global, 16
// universal) plus 1 for security or 2 for distribution, while groupType marks global with 0x2,
// domain local with 0x4, universal with 0x8 and security with the top bit. For example, 0x80000002
// is a global security group: kinds 1, 8, 9 and 31 answer true, 2, 10 and 16 false.
bool IsGroupOfType(const vl::ds::VLDSObjectInfo& xRecord, std::int32_t eKind) {
    if (!IsRecordOf(xRecord, vl::ds::ds_object_class_group) || eKind < 1 || eKind > 31) return false;
    // A groupType that was never read is no group type at all: without this a
    // record read without it would count as a distribution group.
    if ((xRecord.GetValidMask() & vl::ds::ds_object_info_field_group_type) == 0) return false;
    // Taken as unsigned so that the security flag, the sign bit of the signed attribute, can be
    // tested with a plain mask.
    const std::uint32_t n = xRecord.GetGroupType();
    const bool bSecurity = (n & 0x80000000u) != 0;
    switch (eKind) {
        case 1:
            return bSecurity;
        case 2:
            return !bSecurity;
        case 4:
            return (n & 0x4) != 0;
        case 5:
            return (n & 0x4) != 0 && bSecurity;
        case 6:
            return (n & 0x4) != 0 && !bSecurity;
        case 8:
            return (n & 0x2) != 0;
        case 9:
            return (n & 0x2) != 0 && bSecurity;
        case 10:
            return (n & 0x2) != 0 && !bSecurity;
        case 16:
            return (n & 0x8) != 0;
        case 17:
            return (n & 0x8) != 0 && bSecurity;
        case 18:
            return (n & 0x8) != 0 && !bSecurity;
        case 31:
            // 0xE joins the three scope bits 0x2, 0x4 and 0x8; whether the group is a security
            // group does not matter here.
            return (n & 0xE) != 0;
        // Combinations without a case of their own, such as 3 or 12, match no group, though they
        // lie within the accepted range.
        default:
            return false;
    }
}

bool IsUserOfAccountType(const vl::ds::VLDSObjectInfo& xRecord, std::uint32_t eKind) {
    if (!IsRecordOf(xRecord, vl::ds::ds_object_class_user)) return false;
    // The same for userAccountControl: "neither" must not follow from a
    // field that was not read.
    if ((xRecord.GetValidMask() & vl::ds::ds_object_info_field_user_account_control) == 0) return false;
    const std::uint32_t n = xRecord.GetUserAccountControl();
    // 0x200 is the normal-account flag and 0x800 the interdomain-trust flag. Other bits are
    // ignored, so a disabled normal account (0x202) still counts as normal.
    const bool bNormal = (n & 0x200) != 0, bTrust = (n & 0x800) != 0;
    switch (eKind) {
        case 1:
            return bNormal;
        case 2:
            return bTrust;
        case 3:
            return bNormal || bTrust;
        case 0x80000000u:
            return !bNormal && !bTrust;
        default:
            return false;
    }
}

bool IsComputerAccount(const vl::ds::VLDSObjectInfo& xRecord) {
    if (!IsRecordOf(xRecord, vl::ds::ds_object_class_computer)) return false;
    // 0x3000 joins 0x1000, a workstation or member server, and 0x2000, a domain controller; either
    // one is enough.
    return (xRecord.GetUserAccountControl() & 0x3000) != 0;
}

// Several syntax numbers share one value type, so the mapping cannot be reversed. Success with the
// empty type, as for 127, means the caller still has to ask GetValueTypeFromAttributeSyntax.
VLResult GetValueTypeFromOMSyntax(std::int32_t& nValueType, std::uint32_t nOMSyntax) {
    switch (nOMSyntax) {
        case 1:
            nValueType = vl::ds::ds_attribute_value_type_boolean;
            return VLR_SUCCESS;
        case 2:
        case 10:
            nValueType = vl::ds::ds_attribute_value_type_integer;
            return VLR_SUCCESS;
        case 4:
            nValueType = vl::ds::ds_attribute_value_type_octet_string;
            return VLR_SUCCESS;
        case 6:
            nValueType = vl::ds::ds_attribute_value_type_object_class;
            return VLR_SUCCESS;
        case 18:
            nValueType = vl::ds::ds_attribute_value_type_numeric_string;
            return VLR_SUCCESS;
        case 19:
            nValueType = vl::ds::ds_attribute_value_type_printable_string;
            return VLR_SUCCESS;
        case 20:
        case 22:
        case 64:
            nValueType = vl::ds::ds_attribute_value_type_case_ignore_string;
            return VLR_SUCCESS;
        case 23:
        case 24:
            nValueType = vl::ds::ds_attribute_value_type_time;
            return VLR_SUCCESS;
        case 27:
            nValueType = vl::ds::ds_attribute_value_type_case_exact_string;
            return VLR_SUCCESS;
        case 65:
            nValueType = vl::ds::ds_attribute_value_type_large_integer;
            return VLR_SUCCESS;
        case 66:
            nValueType = vl::ds::ds_attribute_value_type_security_descriptor;
            return VLR_SUCCESS;
        case 127:  // an object syntax: attributeSyntax decides
            nValueType = vl::ds::ds_attribute_value_type_empty;
            return VLR_SUCCESS;
        default:
            return VLR_INVALID_PARAMETER;
    }
}

// Searches a short table from top to bottom. Several syntaxes lead to the same type: the SID
// syntax, for instance, is handled as an octet string.
VLResult GetValueTypeFromAttributeSyntax(const VLStringWCHAR& sSyntax, std::int32_t& nValueType) {
    static const std::pair<const char16_t*, std::int32_t> kTable[] = {
        {vl::ds::DS_SYNTAX_DN, vl::ds::ds_attribute_value_type_dn},
        {vl::ds::DS_SYNTAX_OID, vl::ds::ds_attribute_value_type_object_class},
        {vl::ds::DS_SYNTAX_CASE_EXACT_STRING, vl::ds::ds_attribute_value_type_case_exact_string},
        {vl::ds::DS_SYNTAX_CASE_IGNORE_STRING, vl::ds::ds_attribute_value_type_case_ignore_string},
        {vl::ds::DS_SYNTAX_PRINTABLE_STRING, vl::ds::ds_attribute_value_type_printable_string},
        {vl::ds::DS_SYNTAX_NUMERIC_STRING, vl::ds::ds_attribute_value_type_numeric_string},
        {vl::ds::DS_SYNTAX_DN_BINARY, vl::ds::ds_attribute_value_type_dn_with_binary},
        {vl::ds::DS_SYNTAX_BOOLEAN, vl::ds::ds_attribute_value_type_boolean},
        {vl::ds::DS_SYNTAX_INTEGER, vl::ds::ds_attribute_value_type_integer},
        {vl::ds::DS_SYNTAX_OCTET_STRING, vl::ds::ds_attribute_value_type_octet_string},
        {vl::ds::DS_SYNTAX_TIME, vl::ds::ds_attribute_value_type_time},
        {vl::ds::DS_SYNTAX_UNICODE_STRING, vl::ds::ds_attribute_value_type_case_ignore_string},
        {vl::ds::DS_SYNTAX_PRESENTATION_ADDRESS, vl::ds::ds_attribute_value_type_case_ignore_string},
        {vl::ds::DS_SYNTAX_DN_STRING, vl::ds::ds_attribute_value_type_dn_with_string},
        {vl::ds::DS_SYNTAX_SECURITY_DESCRIPTOR, vl::ds::ds_attribute_value_type_security_descriptor},
        {vl::ds::DS_SYNTAX_LARGE_INTEGER, vl::ds::ds_attribute_value_type_large_integer},
        {vl::ds::DS_SYNTAX_SID, vl::ds::ds_attribute_value_type_octet_string},
    };
    // Set before the search, so an unknown syntax overwrites the caller's earlier value, whereas
    // GetValueTypeFromOMSyntax leaves it alone.
    nValueType = vl::ds::ds_attribute_value_type_empty;
    for (const auto& [psz, n] : kTable) {
        if (sSyntax == psz) {
            nValueType = n;
            return VLR_SUCCESS;
        }
    }
    return VLR_INVALID_PARAMETER;
}

// Named constants and plain numbers stand side by side as case labels. Renumbering boolean,
// integer or time onto one of the plain numbers stops the build with a duplicate label, but
// renumbering another value type would silently change its variant type.
VLResult GetVariantTypeFromValueType(std::int32_t& nVariantType, std::int32_t nValueType) {
    switch (nValueType) {
        case vl::ds::ds_attribute_value_type_boolean:
            nVariantType = DS_VT_BOOL;
            return VLR_SUCCESS;
        case vl::ds::ds_attribute_value_type_integer:
            nVariantType = DS_VT_I4;
            return VLR_SUCCESS;
        case vl::ds::ds_attribute_value_type_time:
            nVariantType = DS_VT_DATE;
            return VLR_SUCCESS;
        case 9:
        case 15:
            nVariantType = DS_VT_ARRAY_UI1;
            return VLR_SUCCESS;
        case 11:
        case 12:
        case 13:
        case 14:
            nVariantType = DS_VT_DISPATCH;
            return VLR_SUCCESS;
        case 2:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
            nVariantType = DS_VT_BSTR;
            return VLR_SUCCESS;
        default:
            // The output is written on failure too, so a caller that ignores the result gets the
            // empty type and not a stale one.
            nVariantType = DS_VT_EMPTY;
            return VLR_INVALID_PARAMETER;
    }
}

}  // namespace vl::ds_ad
