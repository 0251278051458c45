/*
 * Translates between FDNs, GUIDs and account names by loading directory objects, from the database
 * first and from the directory when that fails. The functions that take a set skip what they
 * cannot resolve, while those for a single name report the failure. Outputs are cleared at the
 * start, so an early return leaves no old values in them. The account of the context itself takes
 * another path, through name translation without loading an object.
 */
#include "engine/webui/qv_ui_policy_names.h"

#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_names.h"
#include "engine/policy/qv_ds_object.h"

namespace vl::qv::ui {

namespace {

// The object of an FDN: the database's row, else the directory's record.
VLResult LoadByFDN(const VLStringWCHAR& sFDN, vl::ds::VLDSContext& xContext, DSObjectData& xObject) {
    // Any database failure leads to the directory, not just a missing row, and only the
    // directory's result is then returned.
    const VLResult r = xObject.LoadFromDatabaseByFDN(sFDN);
    if (VLSucceeded(r)) return r;
    return xObject.LoadFromDirectoryByFDN(sFDN, xContext);
}

}  // namespace

VLResult GetGUIDsFromFDNs(const ObjectTextSet& xFDNs, ObjectTextSet& xGUIDs, vl::ds::VLDSContext& xContext) {
    xGUIDs.clear();
    for (const VLStringWCHAR& sFDN : xFDNs) {
        if (sFDN.empty()) continue;
        DSObjectData xObject;
        // An object loaded without a GUID is left out like one not found, so the result may be
        // smaller than the input and cannot be paired with it.
        if (VLSucceeded(LoadByFDN(sFDN, xContext, xObject)) && !xObject.GUID.empty())
            xGUIDs.insert(xObject.GUID);
    }
    return VLR_SUCCESS;
}

// The two look-ups are written out here instead of using LoadByFDN, so that each failure is logged
// with its own result, even when the directory then succeeds.
VLResult GetGUIDFromFDN(const VLStringWCHAR& sFDN, ObjectTextSet& xGUIDs, vl::ds::VLDSContext& xContext,
                        VLLogHandle& xLog) {
    xGUIDs.clear();
    if (sFDN.empty()) return VLR_SUCCESS;
    DSObjectData xObject;
    VLResult r = xObject.LoadFromDatabaseByFDN(sFDN);
    if (VLFailed(r)) {
        xLog.LogInformational(u"UI: Failed to load FDN \"%ls\" from database; Result = %d.", sFDN, r);
        r = xObject.LoadFromDirectoryByFDN(sFDN, xContext);
        if (VLFailed(r)) {
            xLog.LogInformational(u"UI: Failed to load FDN \"%ls\" from DS; Result = %d.", sFDN, r);
            return r;
        }
    }
    // Because of this check, success for a non-empty FDN means exactly one GUID in the set.
    if (xObject.GUID.empty()) return VLR_DS_OBJECT_NOT_FOUND;
    xGUIDs.insert(xObject.GUID);
    return VLR_SUCCESS;
}

VLResult GetContextAccountFDN(vl::ds::VLDSContext& xContext, VLStringWCHAR& sFDN) {
    sFDN.clear();
    // Tested before the general check, which would otherwise answer type 2 with
    // VLR_INVALID_PARAMETER.
    if (xContext.m_nType == 2) return VLR_NOT_SUPPORTED;
    if (xContext.m_nType != vl::ds::ds_type_active_directory) return VLR_INVALID_PARAMETER;
    const VLStringWCHAR sAccount = xContext.GetUserName();
    if (sAccount.empty()) return VLR_INVALID_PARAMETER;
    return vl::ds_ad::ConvertNameFormat(sAccount, vl::ds::ds_name_format_fdn, sFDN);
}

VLResult GetFDNsFromGUIDs(const ObjectTextSet& xGUIDs, ObjectTextSet& xFDNs, vl::ds::VLDSContext& xContext) {
    xFDNs.clear();
    for (const VLStringWCHAR& sGUID : xGUIDs) {
        if (sGUID.empty()) continue;
        DSObjectData xObject;
        VLResult r = xObject.LoadFromDatabaseByGUIDEx(sGUID);
        if (VLFailed(r)) r = xObject.LoadFromDirectoryByGUID(sGUID, xContext);
        if (VLSucceeded(r) && !xObject.DN.empty()) xFDNs.insert(xObject.DN);
    }
    return VLR_SUCCESS;
}

VLResult GetAccountNameFromFDN(const VLStringWCHAR& sFDN, VLStringWCHAR& sName,
                               vl::ds::VLDSContext& xContext) {
    sName.clear();
    if (sFDN.empty()) return VLR_INVALID_PARAMETER;
    DSObjectData xObject;
    const VLResult r = LoadByFDN(sFDN, xContext, xObject);
    if (VLFailed(r)) return r;
    // Domain "CORP" and account "jdoe" give "CORP\jdoe".
    sName = xObject.GetNetBiosDomain() + u"\\" + xObject.GetSAMAccount();
    return r;
}

void GetAccountNameMap(const ObjectTextSet& xFDNs, AccountNameMap& xOut, vl::ds::VLDSContext& xContext) {
    xOut.clear();
    for (const VLStringWCHAR& sFDN : xFDNs) {
        if (sFDN.empty()) continue;
        VLStringWCHAR sName;
        // Failures are dropped without a trace; a caller that needs to know of them has to compare
        // against its own set.
        if (VLSucceeded(GetAccountNameFromFDN(sFDN, sName, xContext))) xOut[sName] = sFDN;
    }
}

}  // namespace vl::qv::ui
