/*
 * Carries out directory writes: attribute changes, object creation and password setting.
 * Modifications by path pass the write guard, bind the object and end in ModifyBoundObject, which
 * validates and converts the whole record list before handing it to one SetInfo call. The group
 * member functions only wrap their values in a "member" record and take the same route. Creation
 * checks its attributes against the same schema reader and wire conversion, then sends them with
 * the new object in one call. Passwords bypass the record list and go straight to a pooled
 * connection. Failures come back as VLResult, translated from the HRESULT where a directory call
 * failed.
 */
#include "common/ds/vl_ds_modify.h"

#include <string>
#include <vector>

#include "common/core/vl_format.h"
#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_adsbind.h"
#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_vocabulary.h"

namespace vl::ds_ad {
namespace {

using vl::ds::DSTOOLS_LEVEL_VERBOSE;
using vl::ds::DSToolsLog;

// The format must take the HRESULT first, as unsigned hex, and the result second; the arguments
// are passed in that fixed order.
void LogHR(const char16_t* pszFormat, HRESULT hr, VLResult r) {
    VLStringWCHAR sLine;
    FormatWString(sLine, pszFormat, static_cast<std::uint32_t>(hr), r);
    DSToolsLog(DSTOOLS_LEVEL_VERBOSE, sLine);
}

// Same as above, for formats that begin with a string argument such as the path.
void LogHR(const char16_t* pszFormat, const VLStringWCHAR& sArg, HRESULT hr, VLResult r) {
    VLStringWCHAR sLine;
    FormatWString(sLine, pszFormat, sArg.c_str(), static_cast<std::uint32_t>(hr), r);
    DSToolsLog(DSTOOLS_LEVEL_VERBOSE, sLine);
}

// lDAPDisplayNames are letters, digits and hyphens; anything else (an option
// suffix such as ";range=", a filter character) is not an attribute name.
bool IsAttributeName(const VLStringWCHAR& s) {
    if (s.empty() || s.size() > 256) return false;
    // Compared against ASCII ranges, not a locale's idea of a letter, so accented characters are
    // refused.
    for (char16_t c : s) {
        const bool ok =
            (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-';
        if (!ok) return false;
    }
    return true;
}

// Whether the attribute is single-valued, from the one schema reader (its
// facts cached per identity for the schema cache's lifetime): 19 when the
// schema does not know the name.
VLResult IsSingleValued(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sName, bool& bSingleValued) {
    bSingleValued = false;
    // Checked before the schema is asked, so malformed text never becomes part of a lookup.
    if (!IsAttributeName(sName)) return VLR_INVALID_PARAMETER;
    std::int32_t nValueType = 0, nVariantType = 0;
    return GetAttributeSyntax(nValueType, bSingleValued, xContext, sName, nVariantType);
}

// The object options of one modification.
struct ObjectOptions {
    // These defaults apply when no option record is given. The first two members are passed to
    // SetInfo; the third only decides whether KeepLastPerAttribute runs.
    std::uint32_t nSDFlags = 0;
    bool bChaseReferrals = true;
    bool bAccumulative = true;
};

// Stores one option in x, or fails the modification. A case that leaves the switch by break, like
// an unknown option, ends in the warning and VLR_DS_NOT_SUPPORTED below.
VLResult ApplyObjectOption(std::int32_t nOption, const vl::ds::VLDSAttributeValue& xValue, ObjectOptions& x) {
    switch (nOption) {
        case ADS_OPTION_REFERRALS: {
            if (!xValue.CanGetAsUINT32()) return VLR_INVALID_DATA;
            const std::uint32_t n = xValue.GetAsUINT32();
            // These are ADSI's never, subordinate, external and always settings. Only on or off
            // survives: 0x20 and 0x60 both turn chasing on.
            if (n != 0 && n != 0x20 && n != 0x40 && n != 0x60) return VLR_INVALID_DATA;
            x.bChaseReferrals = n != 0;
            return VLR_SUCCESS;
        }
        case ADS_OPTION_SECURITY_MASK:
            if (!xValue.CanGetAsUINT32()) return VLR_INVALID_DATA;
            x.nSDFlags = xValue.GetAsUINT32();
            return VLR_SUCCESS;
        case ADS_OPTION_PASSWORD_METHOD:
            if (!xValue.CanGetAsUINT32()) return VLR_INVALID_DATA;
            // Method 0 requires an encrypted channel, which SetUserPassword uses anyway, so it is
            // accepted with nothing to store. Other methods are reported as unsupported.
            if (xValue.GetAsUINT32() == 0) return VLR_SUCCESS;
            break;
        case ADS_OPTION_ACCUMULATIVE_MODIFICATION:
            // Callers may give this option as a boolean or as an integer, where any nonzero number
            // means true.
            if (xValue.GetKind() == vl::ds::ds_attribute_value_type_boolean) {
                x.bAccumulative = xValue.GetAsBool();
            } else if (xValue.CanGetAsINT32()) {
                x.bAccumulative = xValue.GetAsINT32() != 0;
            } else {
                return VLR_INVALID_DATA;
            }
            return VLR_SUCCESS;
        default:
            break;
    }
    VLStringWCHAR sLine;
    FormatWString(sLine,
                  u"vl::ds_ad::ModifyAttributeValueMultiEx() - Object option %d with this value cannot be "
                  u"applied over LDAP, Result = %d.",
                  nOption, VLR_DS_NOT_SUPPORTED);
    DSToolsLog(vl::ds::DSTOOLS_LEVEL_WARNING, sLine);
    return VLR_DS_NOT_SUPPORTED;
}

// Without accumulation a record replaces what earlier records of the same
// attribute put into the property cache: only the last one is sent.
void KeepLastPerAttribute(std::vector<vl::adsi::Modification>& xChanges) {
    // Survivors keep their relative order: changes to member, description, MEMBER leave
    // description, MEMBER, since names are compared without regard to case. Moving an entry out is
    // harmless because later rounds only compare entries behind it.
    std::vector<vl::adsi::Modification> xKept;
    for (std::size_t i = 0; i < xChanges.size(); ++i) {
        bool bLater = false;
        for (std::size_t j = i + 1; j < xChanges.size() && !bLater; ++j)
            bLater = CompareStringNoCase(xChanges[i].sAttribute, xChanges[j].sAttribute) == 0;
        if (!bLater) xKept.push_back(std::move(xChanges[i]));
    }
    xChanges = std::move(xKept);
}

// Operations 1 to 3 and 6 to 8 carry values and need the schema's answer. The clears (4, 5) and
// the option pair (9, 10) have their own branches in ModifyBoundObject.
bool IsSchemaChecked(std::int32_t e) {
    return (e >= 1 && e <= 3) || (e >= 6 && e <= 8);
}

// Expects an operation that IsSchemaChecked accepted, so the default branch stands for 1 and 6.
// Any other number would silently become a replace.
vl::adsi::ModOp ModOpOf(std::int32_t e) {
    switch (e) {
        case 2:
        case 7:
            return vl::adsi::ModOp::Add;
        case 3:
        case 8:
            return vl::adsi::ModOp::Delete;
        default:
            return vl::adsi::ModOp::Replace;
    }
}

// The wire form of every value; 45 when a value has nothing to send.
VLResult ToWire(const vl::ds::VLDSAttributeValueList& xValues, vl::adsi::ValueList& xWire) {
    xWire.clear();
    // Looks for empty values before converting, so a list with one bad entry is refused as a
    // whole.
    for (const auto& v : xValues) {
        if (v.IsEmpty()) return VLR_INVALID_DATA;
    }
    const VLResult r = xValues.GetAsLDAPValues(xWire);
    if (r != VLR_SUCCESS) return r;
    // The counts must agree; otherwise a value lost in conversion would go unnoticed and a replace
    // would store fewer values than requested.
    if (xWire.empty() || xWire.size() != xValues.size()) return VLR_INVALID_DATA;
    return VLR_SUCCESS;
}

}  // namespace

// Called first by the writing functions, before any bind. The context's own guard result is passed
// on unchanged, and a context of another directory type is refused.
VLResult CheckWriteGuard(vl::ds::VLDSContext& xContext) {
    const VLResult r = xContext.CheckGuard();
    if (r != VLR_SUCCESS) return r;
    if (xContext.m_nType != vl::ds::ds_type_active_directory) return vl::ds::VLR_DS_CONTEXT_TYPE_MISMATCH;
    return VLR_SUCCESS;
}

VLResult ModifyAttributeValueMultiEx(vl::ds::VLDSContext& xContext, const VLADsPath& xPath,
                                     const vl::ds::VLDSAttributeNameOperationValuesList& xOperations) {
    VLResult r = CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    if (!xPath.m_bValid || xOperations.empty()) return VLR_INVALID_PARAMETER;
    bool bAnyName = false;
    // One named record is enough here. A list holding only unnamed option records is refused,
    // though ModifyBoundObject would take it as nothing to do.
    for (const auto& x : xOperations) bAnyName = bAnyName || !x.GetName().empty();
    if (!bAnyName) return VLR_INVALID_PARAMETER;

    // A fast bind: the object is not read; a missing object fails the commit
    // with the same "no such object" a full bind would have given.
    VLADsObjectPtr p;
    HRESULT hr = xADsOpenObject(xContext, xPath, u"", u"", ADS_SECURE_AUTHENTICATION | ADS_FAST_BIND, p);
    if (hr < 0) {
        r = TranslateHRESULT(hr);
        LogHR(
            u"vl::ds_ad::ModifyAttributeValueMultiEx() - Called vl::ds_ad::xADsGetObject(xDSContext, "
            u"L\"%ls\", "
            u"...), HRESULT = %08x, Result = %d.",
            xPath.GetPath(), hr, r);
        return r;
    }

    // The records themselves are validated only now, after the bind, so a bind failure is reported
    // ahead of a bad record.
    return ModifyBoundObject(xContext, p, xOperations);
}

VLResult ModifyBoundObject(vl::ds::VLDSContext& xContext, const VLADsObjectPtr& p,
                           const vl::ds::VLDSAttributeNameOperationValuesList& xOperations) {
    // CheckWriteGuard is not called here: whoever binds the object must have done so already, as
    // ModifyAttributeValueMultiEx and the member batches do.
    if (!p || xOperations.empty()) return VLR_INVALID_PARAMETER;
    VLResult r = VLR_SUCCESS;
    HRESULT hr = S_OK;
    // Every record is checked and converted before anything is sent.
    std::vector<vl::adsi::Modification> xChanges;
    ObjectOptions xOptions;
    for (std::size_t i = 0; i < xOperations.size(); ++i) {
        const auto& xRecord = xOperations[i];
        const std::int32_t eOp = xRecord.GetOperation();
        if (IsSchemaChecked(eOp)) {
            bool bSingle = false;
            // An attribute the schema does not know stops the whole list; nothing has been sent at
            // this point.
            r = IsSingleValued(xContext, xRecord.GetName(), bSingle);
            if (r != VLR_SUCCESS) return r;
            const bool bAppendOrDelete = eOp == 2 || eOp == 3 || eOp == 7 || eOp == 8;
            // A single-valued attribute can only be replaced or cleared. This comes before the
            // count checks, so an append with two values gives VLR_DS_NOT_ALLOWED, not
            // VLR_DS_TOO_MANY_VALUES.
            if (bSingle && bAppendOrDelete) return VLR_DS_NOT_ALLOWED;
            // Removing all values must be asked for with operation 4 or 5; an empty list here is
            // an error and not a hidden clear.
            if (xRecord.GetValues().empty()) return VLR_INVALID_DATA;
            if (bSingle && xRecord.GetValues().size() > 1) return VLR_DS_TOO_MANY_VALUES;
            vl::adsi::Modification xMod;
            xMod.eOp = ModOpOf(eOp);
            xMod.sAttribute = WStringToUTF8(xRecord.GetName());
            r = ToWire(xRecord.GetValues(), xMod.xValues);
            if (r != VLR_SUCCESS) return r;
            xChanges.push_back(std::move(xMod));
        } else if (eOp == 4 || eOp == 5) {
            // A clear looks only at the spelling of the name, without a schema lookup, and ignores
            // any values in the record.
            if (!IsAttributeName(xRecord.GetName())) return VLR_INVALID_PARAMETER;
            // A replace without values removes every value and, unlike a delete
            // of the attribute, also succeeds when there is none (ADSI's clear).
            xChanges.push_back({vl::adsi::ModOp::Replace, WStringToUTF8(xRecord.GetName()), {}});
        } else if (eOp == 9) {
            if (xRecord.GetValues().size() != 1 || !xRecord.GetValues().front().CanGetAsINT32())
                return VLR_INVALID_DATA;
            const std::int32_t nOption = xRecord.GetValues().front().GetAsINT32();
            // Operation 9 names the option and the record right behind it, operation 10, must hold
            // its value. A 9 at the end of the list or followed by anything else is refused.
            if (i + 1 >= xOperations.size() || xOperations[i + 1].GetOperation() != 10)
                return VLR_DS_NOT_ALLOWED;
            const auto& xValues = xOperations[i + 1].GetValues();
            if (xValues.size() != 1) return VLR_INVALID_DATA;
            // Options collect in one structure for the whole request, so their place among the
            // changes does not matter, and a repeated option overrides the earlier one.
            r = ApplyObjectOption(nOption, xValues.front(), xOptions);
            if (r != VLR_SUCCESS) return r;
            // Skips the value record just used: with the pair at indexes 0 and 1, the loop goes on
            // at 2.
            ++i;
        } else if (eOp == 10) {
            // A value without its option: nothing of its own.
        } else {
            return VLR_DS_NOT_SUPPORTED;
        }
    }
    // A list of options alone succeeds without contacting the server.
    if (xChanges.empty()) return VLR_SUCCESS;
    // Must wait until the loop is done, since the option may stand behind the changes it affects.
    if (!xOptions.bAccumulative) KeepLastPerAttribute(xChanges);

    // All changes go out in this one call. The member batches rely on it: they try all values
    // together first and fall back to single writes when it fails.
    hr = p->SetInfo(xChanges, xOptions.nSDFlags, xOptions.bChaseReferrals);
    if (hr < 0) {
        r = TranslateHRESULT(hr);
        LogHR(
            u"vl::ds_ad::ModifyAttributeValueMultiEx() - Called piIADs->SetInfo(), HRESULT = %08x, Result = "
            u"%d.",
            hr, r);
        return r;
    }
    return VLR_SUCCESS;
}

// Binds the group anew from its path. Whether the member is already there is not checked, so
// GroupMemberAdd and GroupMemberRemove look that up beforehand.
VLResult ModifyGroupMember(vl::ds::VLDSContext& xContext, const vl::ds::VLDSAttributeValue& xValue,
                           const VLADsPath& xGroupPath, std::int32_t eOperation) {
    vl::ds::VLDSAttributeNameOperationValuesList xList;
    xList.emplace_back(u"member", eOperation, vl::ds::VLDSAttributeValueList{xValue});
    return ModifyAttributeValueMultiEx(xContext, xGroupPath, xList);
}

// The values form one record and thus one request. An empty list is refused for an append or
// delete, while operations 4 and 5 ignore the list and clear the membership.
VLResult ModifyGroupMembers(const VLADsPath& xGroupPath, vl::ds::VLDSContext& xContext,
                            std::int32_t eOperation, const vl::ds::VLDSAttributeValueList& xValues) {
    vl::ds::VLDSAttributeNameOperationValuesList xList;
    xList.emplace_back(u"member", eOperation, xValues);
    return ModifyAttributeValueMultiEx(xContext, xGroupPath, xList);
}

VLResult CreateObject(const VLStringWCHAR& sRDN, const VLStringWCHAR& sClass, vl::ds::VLDSContext& xContext,
                      const VLADsPath& xContainer, const vl::ds::VLDSAttributeNameValuesMap& xAttributes) {
    VLResult r = CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    if (!xContainer.HasDNObject() || !xContainer.m_bIsLDAP || sRDN.empty() || sClass.empty()) {
        return VLR_INVALID_PARAMETER;
    }
    // The name must be one RDN: "CN=a,OU=b" would create the object in
    // another container than the one the caller named.
    const vl::ds::VLDistinguishedName xRDN(sRDN);
    // An escaped comma stays inside the RDN, so "CN=a\,b" still counts as one component and is
    // allowed.
    if (!xRDN.IsValid() || !xRDN.IsParsed() || xRDN.GetComponents().size() != 1) return VLR_INVALID_PARAMETER;

    VLADsObjectPtr p;
    // A full bind, unlike the fast one used for modifications, so a missing container fails here,
    // before the attributes are looked at.
    const HRESULT hrBind = xADsOpenObject(xContext, xContainer, u"", u"", ADS_SECURE_AUTHENTICATION, p);
    if (hrBind < 0) {
        r = TranslateHRESULT(hrBind);
        LogHR(
            u"vl::ds_ad::CreateObject() - Called vl::ds_ad::xADsOpenObject(xDSContext, L\"%ls\", ...), "
            u"HRESULT = "
            u"%08x, Result = %d.",
            xContainer.GetPath(), hrBind, r);
        return r;
    }
    vl::adsi::AttributeMap xMap;
    xMap["objectClass"] = {WStringToUTF8(sClass)};
    for (const auto& [sName, xValues] : xAttributes) {
        // An LDAP add has no way to express an attribute without values, so an empty list is an
        // error instead of being skipped.
        if (sName.empty() || xValues.empty()) return VLR_INVALID_PARAMETER;
        bool bSingle = false;
        r = IsSingleValued(xContext, sName, bSingle);
        if (r != VLR_SUCCESS) return r;
        if (bSingle && xValues.size() > 1) return VLR_DS_TOO_MANY_VALUES;
        vl::adsi::ValueList xWire;
        r = ToWire(xValues, xWire);
        if (r != VLR_SUCCESS) return r;
        xMap[WStringToUTF8(sName)] = std::move(xWire);
    }
    // The object is created with all its attributes at once; whatever its class requires must
    // therefore be in xAttributes already.
    const HRESULT hr = p->CreateChild(WStringToUTF8(sRDN), xMap);
    if (hr < 0) {
        r = TranslateHRESULT(hr);
        LogHR(u"vl::ds_ad::CreateObject() - Called piIADs->SetInfo(), HRESULT = %08x, Result = %d.", hr, r);
        return r;
    }
    return VLR_SUCCESS;
}

VLResult CreateUserObject(const VLADsPath& xContainer, const VLStringWCHAR& sRDN,
                          vl::ds::VLDSContext& xContext, const VLStringWCHAR& sSAMAccountName) {
    // Tested before CreateObject runs its guard, so an empty name gives VLR_INVALID_PARAMETER
    // whatever state the context is in.
    if (sSAMAccountName.empty()) return VLR_INVALID_PARAMETER;
    vl::ds::VLDSAttributeNameValuesMap xMap;
    // Indexing creates the value list and emplace_back its single value, which is then set in
    // place. No password is set here; that takes a separate SetUserPassword call.
    xMap[u"sAMAccountName"].emplace_back().SetAsCaseIgnoreString(sSAMAccountName);
    return CreateObject(sRDN, u"user", xContext, xContainer, xMap);
}

VLResult CreateGroupObject(const VLADsPath& xContainer, const VLStringWCHAR& sRDN,
                           vl::ds::VLDSContext& xContext, const VLStringWCHAR& sSAMAccountName) {
    if (sSAMAccountName.empty()) return VLR_INVALID_PARAMETER;
    vl::ds::VLDSAttributeNameValuesMap xMap;
    xMap[u"sAMAccountName"].emplace_back().SetAsCaseIgnoreString(sSAMAccountName);
    // Unsigned because security groups carry bit 0x80000000, which does not fit a positive signed
    // 32-bit number. The caller cannot choose another kind of group through this function.
    xMap[u"groupType"].emplace_back().SetAsUINT32(DS_GROUP_TYPE_UNIVERSAL_SECURITY);
    return CreateObject(sRDN, u"group", xContext, xContainer, xMap);
}

VLResult SetUserPassword(vl::ds::VLDSContext& xContext, const VLADsPath& xUserPath,
                         const VLStringWCHAR& sPassword) {
    VLResult r = CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    // The root DSE is an entry without an account behind it, so it is refused before binding.
    if (!xUserPath.m_bValid || !xUserPath.m_bHasDN || xUserPath.m_bIsRootDSE) return VLR_INVALID_PARAMETER;
    VLADsObjectPtr p;
    HRESULT hr = xADsOpenObject(xContext, xUserPath, u"", u"", 0, p);
    if (hr < 0) return TranslateHRESULT(hr);
    vl::adsi::Settings xSettings;
    // Read before the UTF-8 copy of the password is made, so this early return leaves no copy
    // behind.
    if (vl::adsi::GetSettings(xSettings) != VLR_SUCCESS) return VLR_OS_FAILURE;
    // Every connection of the layer is TLS with a checked certificate (LDAPS,
    // or StartTLS before the bind); unicodePwd is never sent otherwise.
    std::string sUTF8 = WStringToUTF8(sPassword);
    // Runs on the bound object's server under its credential. The lambda borrows p and sUTF8 by
    // reference, which holds because Run hands back the result before they go away.
    const int rc = vl::adsi::ConnectionPool::Instance().Run(
        p->GetEndpoint(), xSettings, p->GetCredential(),
        [&](vl::adsi::Connection& c) { return c.SetPassword(p->GetDN(), sUTF8); });
    // Wiped before the result is examined, so a refused password is cleared as well. Only the
    // local copy is covered; sPassword remains the caller's.
    vl::adsi::WipeString(sUTF8);
    // The LDAP code becomes an HRESULT first, so password failures pass through the same
    // TranslateHRESULT mapping as the other writes.
    hr = rc == 0 ? S_OK : LdapResultToHRESULT(rc);
    return TranslateHRESULT(hr);
}

}  // namespace vl::ds_ad
