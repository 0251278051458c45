// References to directory objects: the in-memory form of a ds_objects row
// (GUID, FDN, sAMAccountName, NetBIOS domain, class), filled from the
// directory or the database and saved by an upsert keyed on the GUID. Every
// table that ties an object to a policy refers to the row's id.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml_persistence.h"
#include "engine/core/sql/sql_query.h"

namespace vl::ds {
class VLDSContext;
class VLDSObjectInfo;
}  // namespace vl::ds

namespace vl::qv {

// Identifier kinds of the directory loaders (the web pages' "IDType").
enum ds_object_id_kind : std::int32_t {
    ds_object_id_name = 0,
    ds_object_id_fdn = 1,
    ds_object_id_guid = 2,
    ds_object_id_nt4 = 3,
    ds_object_id_sid = 4,
    ds_object_id_upn = 5,
};

// Fields the directory loads request: FDN, objectGUID, objectSid,
// sAMAccountName, objectClass, whenCreated.
inline constexpr std::uint32_t kDSObjectFieldMask = 0x2172;

class DSObjectData : public CXMLObject {
public:
    DSObjectData() = default;
    DSObjectData(const DSObjectData&) = default;
    DSObjectData& operator=(const DSObjectData&) = default;
    ~DSObjectData() override = default;

    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;  // "Entry": ID, DN, GUID, SAMAccount
    void Clear();

    VLStringWCHAR GetDN() const { return DN; }
    VLStringWCHAR GetSAMAccount() const { return SAMAccount; }
    VLStringWCHAR GetNetBiosDomain() const { return NetBiosDomain; }
    VLStringWCHAR GetSID() const { return SID; }
    bool IsLoadedFromDirectory() const { return m_bLoadedFromDirectory; }
    bool IsLoadedFromDatabase() const { return m_bLoadedFromDatabase; }

    // Database loaders: 15 when no row matches; the record is cleared first.
    VLResult LoadFromDatabase(vl::sql::SQLQuery& xQuery, const VLStringWCHAR& sSQL,
                              const vl::sql::SQLParamList& xParams);
    VLResult LoadFromDatabaseByID(std::int64_t nID, vl::sql::SQLQuery& xQuery);
    VLResult LoadFromDatabaseByGUID(const VLStringWCHAR& sGUID, vl::sql::SQLQuery& xQuery);
    VLResult LoadFromDatabaseByGUIDEx(const VLStringWCHAR& sGUID);
    VLResult LoadFromDatabaseByFDN(const VLStringWCHAR& sFDN);
    static VLResult GetIDFromDatabaseByFDN(std::int64_t& nID, const VLStringWCHAR& sFDN,
                                           vl::sql::SQLQuery& xQuery);
    static VLResult ExistsInDatabase(const VLStringWCHAR& sGUID, vl::sql::SQLQuery& xQuery, bool& bExists);

    // Directory loaders: 14 for a context that is not Active Directory; the
    // UPN, SID and pre-Windows 2000 loaders answer 182 for the directory types
    // 2 and 3, which the type numbers name but the engine does not serve.
    VLResult LoadFromDirectoryByFDN(const VLStringWCHAR& sFDN, vl::ds::VLDSContext& xContext);
    VLResult LoadFromDirectoryByGUID(const VLStringWCHAR& sGUID, vl::ds::VLDSContext& xContext);
    VLResult LoadFromDirectoryByUPN(const VLStringWCHAR& sUPN, vl::ds::VLDSContext& xContext);
    VLResult LoadFromDirectoryBySID(const VLStringWCHAR& sSID, vl::ds::VLDSContext& xContext);
    VLResult LoadFromDirectoryByNT4Name(const VLStringWCHAR& sName, vl::ds::VLDSContext& xContext);
    VLResult LoadFromDirectoryByName(const VLStringWCHAR& sName, vl::ds::VLDSContext& xContext);
    // By identifier kind (ds_object_id_kind); 14 for another kind.
    VLResult LoadFromDirectory(std::int32_t eKind, const VLStringWCHAR& sID, vl::ds::VLDSContext& xContext);
    VLResult SetFromObjectInfo(const vl::ds::VLDSObjectInfo& xInfo, vl::ds::VLDSContext& xContext);

    // Upsert keyed on the GUID; 7 for a record without GUID, DN, NetBIOS
    // domain or type. The stored type never changes.
    VLResult SaveToDatabase(vl::sql::SQLQuery& xQuery);
    static VLResult DeleteFromDatabase(std::int64_t nID);

    std::int64_t ID = -1;
    VLStringWCHAR GUID;
    VLStringWCHAR DN;
    VLStringWCHAR SAMAccount;
    VLStringWCHAR NetBiosDomain;
    VLStringWCHAR SID;
    std::int32_t Type = 0;
    VLStringWCHAR ClassName;

private:
    // A directory read's record into the fields, marked as loaded from the directory.
    VLResult TakeDirectoryRecord(VLResult nRead, const vl::ds::VLDSObjectInfo& xInfo,
                                 vl::ds::VLDSContext& xContext);

    bool m_bLoadedFromDirectory = false;
    bool m_bLoadedFromDatabase = false;
};

// The upper-case pre-Windows 2000 name of the object's domain, from a
// process-wide cache (misses are translated under its lock; failures are not
// cached).
VLResult GetNetBiosDomainFromFDN(const VLStringWCHAR& sFDN, VLStringWCHAR& sName);
// How many translations that cache has asked of the directory (its misses).
std::uint64_t GetNetBiosDomainTranslationCount();

// A 64-bit statement parameter.
CXMLPropertyValue Int64Param(std::int64_t n);
// A time stamp (seconds since 1970) as the event tables store it.
CXMLPropertyValue TimeParam(std::int64_t t);

}  // namespace vl::qv
