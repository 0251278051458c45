/*
 * Fills a DSObjectData record from a ds_objects row or from an Active Directory read, and writes
 * it back to that table. Loads by name, UPN, SID and pre-Windows 2000 name first turn the
 * identifier into an FDN and finish in LoadFromDirectoryByFDN, while a GUID is read directly; both
 * reads pass through TakeDirectoryRecord and SetFromObjectInfo. Database loads by id, GUID and FDN
 * end in LoadFromDatabase, which replaces the whole record. The domain name comes from a
 * mutex-guarded cache shared by the process. A directory load does not set ID; an insert by
 * SaveToDatabase does.
 */
#include "engine/policy/qv_ds_object.h"

#include <atomic>
#include <map>
#include <mutex>

#include "common/ds/vl_ds_attributes.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_names.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_topology.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "common/fs/vl_fs_principal.h"

namespace vl::qv {

namespace {

constexpr VLResult kNotServed = 182;  // directory types 2 and 3 exist but are not served

// Needs the valid flag as well as the type, so an Active Directory context that is not valid fails
// here and then gets 14, not 182, from UnservedType.
bool IsActiveDirectory(const vl::ds::VLDSContext& xContext) {
    return xContext.m_bValid && xContext.m_nType == vl::ds::ds_type_active_directory;
}

// The loaders of the UPN, SID and pre-Windows 2000 forms: 182 for the types
// the code space names but the engine does not serve, 14 for the rest.
VLResult UnservedType(const vl::ds::VLDSContext& xContext) {
    return xContext.m_nType == 2 || xContext.m_nType == 3 ? kNotServed : VLR_INVALID_PARAMETER;
}

// Class numbers a row keeps; any other becomes 0.
std::int32_t KeptType(std::int32_t n) {
    // 9 and 12 stay as they are, 10 and 13 become 0. A record whose type ended up as 0 can be read
    // but is refused by SaveToDatabase.
    return (n >= 1 && n <= 9) || n == 11 || n == 12 ? n : 0;
}

CXMLPropertyValue Text(const VLStringWCHAR& s) {
    return CXMLPropertyValue(s);
}

}  // namespace

CXMLPropertyValue Int64Param(std::int64_t n) {
    CXMLPropertyValue x;
    x.SetInt64(n);
    return x;
}

CXMLPropertyValue TimeParam(std::int64_t t) {
    CXMLPropertyValue x;
    // The cast keeps the bits, so a negative time wraps: -1 is stored as 18446744073709551615.
    x.SetUInt64(static_cast<std::uint64_t>(t));
    return x;
}

// The rows are given the addresses of this object's own members, so the map must not be used after
// the object is gone. Type, SID, NetBiosDomain and ClassName have no row here. The -1 for ID
// equals the value of a record that has no database id yet.
VLResult DSObjectData::BuildPropertyMap(CXMLPropertyMap& map) {
    using Row = CXMLPropertyMapEntry;
    map.push_back(Row::SectionBegin(u"Entry"));
    map.push_back(Row::Int64(u"ID", &ID, -1));
    map.push_back(Row::WString(u"DN", &DN));
    map.push_back(Row::WString(u"GUID", &GUID));
    map.push_back(Row::WString(u"SAMAccount", &SAMAccount));
    map.push_back(Row::SectionEnd());
    return VLR_SUCCESS;
}

void DSObjectData::Clear() {
    *this = DSObjectData();
}

// Clearing comes before the query, so after a failure or a missing row the record is empty and
// both loaded flags are false. The SID is not read from the row and therefore stays empty after a
// database load.
VLResult DSObjectData::LoadFromDatabase(vl::sql::SQLQuery& xQuery, const VLStringWCHAR& sSQL,
                                        const vl::sql::SQLParamList& xParams) {
    Clear();
    vl::sql::SQLRow xRow;
    const VLResult r = xQuery.ExecuteSingleRow(sSQL, xParams, xRow);
    if (VLFailed(r)) return r;
    if (xRow.empty()) return VLR_DS_OBJECT_NOT_FOUND;
    // A column missing from the row leaves the cleared default in place, such as -1 for ID or 0
    // for Type; the returned flag keeps the number conversions from running on text left over from
    // another column.
    auto column = [&](const char16_t* pszName, VLStringWCHAR& sOut) {
        const auto it = xRow.find(pszName);
        if (it != xRow.end()) sOut = it->second;
        return it != xRow.end();
    };
    VLStringWCHAR sNumber;
    if (column(u"id", sNumber)) ID = vl::WStringToInt64(sNumber);
    column(u"guid", GUID);
    column(u"fdn", DN);
    column(u"sam_account_name", SAMAccount);
    column(u"netbios_domain", NetBiosDomain);
    if (column(u"type", sNumber)) Type = KeptType(WStringToLong(sNumber));
    // Derived from the filtered Type, not read from the row, so the two fields agree after a
    // database load.
    ClassName = vl::ds_ad::GetClassFromObjectType(Type);
    m_bLoadedFromDatabase = true;
    m_bLoadedFromDirectory = false;
    return 0;
}

VLResult DSObjectData::LoadFromDatabaseByID(std::int64_t nID, vl::sql::SQLQuery& xQuery) {
    return LoadFromDatabase(xQuery, u"select * from ds_objects where id=?", {Int64Param(nID)});
}

VLResult DSObjectData::LoadFromDatabaseByGUID(const VLStringWCHAR& sGUID, vl::sql::SQLQuery& xQuery) {
    return LoadFromDatabase(xQuery, u"select * from ds_objects where guid=?", {Text(sGUID)});
}

VLResult DSObjectData::LoadFromDatabaseByGUIDEx(const VLStringWCHAR& sGUID) {
    vl::sql::SQLQuery xQuery;
    return LoadFromDatabaseByGUID(sGUID, xQuery);
}

VLResult DSObjectData::LoadFromDatabaseByFDN(const VLStringWCHAR& sFDN) {
    vl::sql::SQLQuery xQuery;
    std::int64_t nID = -1;
    // An FDN without a row still succeeds here and leaves nID at -1; the load by id that follows
    // is what then reports the missing object.
    const VLResult r = GetIDFromDatabaseByFDN(nID, sFDN, xQuery);
    if (VLFailed(r)) return r;
    return LoadFromDatabaseByID(nID, xQuery);
}

VLResult DSObjectData::GetIDFromDatabaseByFDN(std::int64_t& nID, const VLStringWCHAR& sFDN,
                                              vl::sql::SQLQuery& xQuery) {
    nID = -1;
    vl::sql::SQLRow xRow;
    const VLResult r = xQuery.ExecuteSingleRow(u"select id from ds_objects where fdn=?", {Text(sFDN)}, xRow);
    // Success alone does not mean a match: callers must also look at nID, which stays -1 when the
    // row has no id.
    if (VLSucceeded(r) && xRow.count(u"id") != 0) nID = vl::WStringToInt64(xRow[u"id"]);
    return r;
}

VLResult DSObjectData::ExistsInDatabase(const VLStringWCHAR& sGUID, vl::sql::SQLQuery& xQuery,
                                        bool& bExists) {
    bExists = false;
    vl::sql::SQLRow xRow;
    const VLResult r = xQuery.ExecuteSingleRow(u"select count(*) as count from ds_objects where guid=?",
                                               {Text(sGUID)}, xRow);
    if (VLSucceeded(r)) bExists = xRow[u"count"] == u"1";
    return r;
}

// Overwrites fields one after another without clearing first. ID is never touched, and for a
// directory other than Active Directory the SID, account and domain keep their former values. If
// the domain look-up fails, the fields before it have already been replaced.
VLResult DSObjectData::SetFromObjectInfo(const vl::ds::VLDSObjectInfo& xInfo, vl::ds::VLDSContext& xContext) {
    DN = xInfo.GetFDN();
    GUID = xInfo.GetObjectGUID();
    Type = vl::ds_ad::GetObjectTypeFromClass(xInfo.GetObjectClass());
    ClassName = xInfo.GetObjectClass();
    if (xContext.m_nType != vl::ds::ds_type_active_directory) return 0;
    SID = xInfo.GetObjectSid();
    SAMAccount = xInfo.GetSAMAccountName();
    VLStringWCHAR sDomain;
    const VLResult r = GetNetBiosDomainFromFDN(DN, sDomain);
    if (VLFailed(r)) return r;
    // Cuts at the first backslash: "EXAMPLE\" is cut at index 7 and gives "EXAMPLE". Without a
    // backslash find returns npos and the whole name is kept.
    NetBiosDomain = sDomain.substr(0, sDomain.find(u'\\'));
    return 0;
}

// Takes the result of the read as an argument, so the loaders can pass the directory call straight
// in. The loaded flags change only when both the read and the copying of the fields succeed; after
// a failure they still describe the previous load.
VLResult DSObjectData::TakeDirectoryRecord(VLResult nRead, const vl::ds::VLDSObjectInfo& xInfo,
                                           vl::ds::VLDSContext& xContext) {
    const VLResult r = VLSucceeded(nRead) ? SetFromObjectInfo(xInfo, xContext) : nRead;
    if (VLSucceeded(r)) {
        m_bLoadedFromDirectory = true;
        m_bLoadedFromDatabase = false;
    }
    return r;
}

VLResult DSObjectData::LoadFromDirectoryByFDN(const VLStringWCHAR& sFDN, vl::ds::VLDSContext& xContext) {
    if (!IsActiveDirectory(xContext)) return VLR_INVALID_PARAMETER;
    vl::ds::VLDSObjectInfo xInfo;
    // The read runs while the arguments are evaluated. xInfo is bound by reference, so it is
    // filled by the time the callee looks at it, whatever the order of evaluation.
    return TakeDirectoryRecord(vl::ds::GetObjectInfo(xContext, sFDN, xInfo, kDSObjectFieldMask), xInfo,
                               xContext);
}

VLResult DSObjectData::LoadFromDirectoryByGUID(const VLStringWCHAR& sGUID, vl::ds::VLDSContext& xContext) {
    if (!IsActiveDirectory(xContext)) return VLR_INVALID_PARAMETER;
    vl::ds::VLDSObjectInfo xInfo;
    return TakeDirectoryRecord(vl::ds::GetObjectInfoFromGUID(xContext, xInfo, sGUID, kDSObjectFieldMask),
                               xInfo, xContext);
}

VLResult DSObjectData::LoadFromDirectoryByUPN(const VLStringWCHAR& sUPN, vl::ds::VLDSContext& xContext) {
    if (!IsActiveDirectory(xContext)) return UnservedType(xContext);
    VLStringWCHAR sFDN;
    const VLResult r = vl::ds_ad::ConvertUPNNameFormat(sUPN, vl::ds::ds_name_format_fdn, sFDN);
    return VLFailed(r) ? r : LoadFromDirectoryByFDN(sFDN, xContext);
}

// The second attempt of the SID and pre-Windows 2000 loaders is the
// translation through the object's own domain (the file-system layer's
// principal-name conversion will take its place).
namespace {

// The second attempt of the SID and pre-Windows 2000 loads: the principal-name
// conversion (this machine's account look-ups, then the directory's
// translation); a look-up that failed is the result.
VLResult ConvertPrincipalToFDN(const VLStringWCHAR& sName, std::uint32_t nSource, VLStringWCHAR& sFDN) {
    sFDN.clear();
    VLResult nStatus = VLR_SUCCESS;
    const VLResult r = vl::fs::ConvertSecurityPrincipalNameFormat(
        u"", nStatus, vl::fs::VLFSContext(vl::fs::fs_context_type_windows), sName, nSource, sFDN,
        vl::fs::fs_security_principal_name_format_dn, 0);
    // The conversion reports through two results, its return value and nStatus, and either can
    // fail alone. The return value takes precedence, and the name is emptied so that no partial
    // FDN gets out.
    if (VLFailed(r) || VLFailed(nStatus)) {
        sFDN.clear();
        return VLFailed(r) ? r : nStatus;
    }
    return VLR_SUCCESS;
}

}  // namespace

VLResult DSObjectData::LoadFromDirectoryBySID(const VLStringWCHAR& sSID, vl::ds::VLDSContext& xContext) {
    if (!IsActiveDirectory(xContext)) return UnservedType(xContext);
    VLStringWCHAR sFDN;
    VLResult r = vl::ds_ad::ConvertSIDToFDN(sSID, sFDN);
    // The second attempt runs only after the first has failed, and its result replaces the first
    // one, so the caller sees the error of the last attempt.
    if (VLFailed(r)) r = ConvertPrincipalToFDN(sSID, vl::fs::fs_security_principal_name_format_sid, sFDN);
    return VLFailed(r) ? r : LoadFromDirectoryByFDN(sFDN, xContext);
}

VLResult DSObjectData::LoadFromDirectoryByNT4Name(const VLStringWCHAR& sName, vl::ds::VLDSContext& xContext) {
    if (!IsActiveDirectory(xContext)) return UnservedType(xContext);
    VLStringWCHAR sFDN;
    VLResult r = vl::ds_ad::TranslateNameUsingGC(vl::ds::ds_name_format_nt4_account,
                                                 vl::ds::ds_name_format_fdn, sName, sFDN);
    if (VLFailed(r))
        r = ConvertPrincipalToFDN(sName, vl::fs::fs_security_principal_name_format_account, sFDN);
    return VLFailed(r) ? r : LoadFromDirectoryByFDN(sFDN, xContext);
}

// Converts the name before the context is looked at; the check is left to LoadFromDirectoryByFDN.
// Directory types 2 and 3 therefore give 14 here once the name converts, where the UPN, SID and
// pre-Windows 2000 loaders give 182.
VLResult DSObjectData::LoadFromDirectoryByName(const VLStringWCHAR& sName, vl::ds::VLDSContext& xContext) {
    VLStringWCHAR sFDN;
    const VLResult r = vl::ds_ad::ConvertNameFormat(sName, vl::ds::ds_name_format_fdn, sFDN);
    return VLFailed(r) ? r : LoadFromDirectoryByFDN(sFDN, xContext);
}

VLResult DSObjectData::LoadFromDirectory(std::int32_t eKind, const VLStringWCHAR& sID,
                                         vl::ds::VLDSContext& xContext) {
    switch (eKind) {
        case ds_object_id_name:
            return LoadFromDirectoryByName(sID, xContext);
        case ds_object_id_fdn:
            return LoadFromDirectoryByFDN(sID, xContext);
        case ds_object_id_guid:
            return LoadFromDirectoryByGUID(sID, xContext);
        case ds_object_id_nt4:
            return LoadFromDirectoryByNT4Name(sID, xContext);
        case ds_object_id_sid:
            return LoadFromDirectoryBySID(sID, xContext);
        case ds_object_id_upn:
            return LoadFromDirectoryByUPN(sID, xContext);
        default:
            return VLR_INVALID_PARAMETER;
    }
}

VLResult DSObjectData::SaveToDatabase(vl::sql::SQLQuery& xQuery) {
    if (GUID.empty() || DN.empty() || NetBiosDomain.empty() || Type == 0)
        return 7;  // "The record data is invalid."
    bool bExists = false;
    VLResult r = ExistsInDatabase(GUID, xQuery, bExists);
    if (VLFailed(r)) return r;
    VLStringWCHAR sSQL;
    vl::sql::SQLParamList xParams;
    if (bExists) {
        sSQL = u"update ds_objects set fdn=?";
        xParams.push_back(Text(DN));
        // An empty account name is left out of the statement, so an update keeps the stored name
        // instead of blanking it.
        if (!SAMAccount.empty()) {
            sSQL += u", sam_account_name=?";
            xParams.push_back(Text(SAMAccount));
        }
        sSQL += u", netbios_domain=? where guid=?";
        xParams.push_back(Text(NetBiosDomain));
        xParams.push_back(Text(GUID));
    } else {
        VLStringWCHAR sColumns = u"insert into ds_objects(guid, fdn, type", sValues = u" values(?,?,?";
        // Parameters must be pushed in the order of the question marks. With an account name there
        // are five: guid, fdn, type, sam_account_name, netbios_domain; without one there are four.
        xParams = {Text(GUID), Text(DN), CXMLPropertyValue(Type)};
        if (!SAMAccount.empty()) {
            sColumns += u", sam_account_name";
            sValues += u",?";
            xParams.push_back(Text(SAMAccount));
        }
        sColumns += u", netbios_domain";
        sValues += u",?";
        xParams.push_back(Text(NetBiosDomain));
        sSQL = sColumns + u")" + sValues + u")";
    }
    r = xQuery.ExecuteNonQuery(sSQL, xParams);
    // Only an insert by a record without an id fills ID. After an update the field is unchanged,
    // so a record fresh from the directory keeps -1 even though its row exists.
    if (VLSucceeded(r) && !bExists && ID < 0) ID = xQuery.GetLastInsertRowId();
    return r;
}

VLResult DSObjectData::DeleteFromDatabase(std::int64_t nID) {
    vl::sql::SQLQuery xQuery;
    return xQuery.ExecuteNonQuery(u"DELETE FROM ds_objects WHERE id=?", {Int64Param(nID)});
}

namespace {
// Atomic because the getter reads it without the lock that GetNetBiosDomainFromFDN holds while
// counting.
std::atomic<std::uint64_t> g_nNetBiosTranslations{0};
}

std::uint64_t GetNetBiosDomainTranslationCount() {
    return g_nNetBiosTranslations.load();
}

VLResult GetNetBiosDomainFromFDN(const VLStringWCHAR& sFDN, VLStringWCHAR& sName) {
    // The lock and the map are allocated once and never deleted, so a call made while the process
    // is shutting down still finds them intact.
    static std::mutex* pLock = new std::mutex();
    static auto* pCache = new std::map<VLStringWCHAR, VLStringWCHAR>();
    std::lock_guard<std::mutex> xGuard(*pLock);
    sName.clear();
    VLStringWCHAR sDomainFDN;
    // The key is the FDN of the domain, not of the object, so a second object of the same domain
    // is answered without a translation.
    VLResult r = vl::ds_ad::GetDomainFDNFromFDN(sDomainFDN, sFDN);
    if (VLFailed(r)) return r;
    if (const auto it = pCache->find(sDomainFDN); it != pCache->end()) {
        sName = it->second;
        return 0;
    }
    // Counted before the call, so a failed translation counts too, and so does each repeat of it.
    ++g_nNetBiosTranslations;
    r = vl::ds_ad::GetNT4NameFromFDN(sName, sDomainFDN);
    if (VLFailed(r)) {
        sName.clear();
        return r;
    }
    // Upper-cased before it is stored, so a hit and a miss return the same text. A backslash in
    // the name is kept here; SetFromObjectInfo cuts it off.
    UpperCaseWString(sName);
    (*pCache)[sDomainFDN] = sName;
    return 0;
}

}  // namespace vl::qv
