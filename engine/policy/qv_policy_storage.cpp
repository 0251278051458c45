// The writers of the policy tables, the queries of a policy record and the
// cache's look-ups of the policies that concern an object.
#include <algorithm>
#include <array>

#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_facade.h"
#include "engine/core/qv_global_access.h"
#include "engine/core/sql/sql_query.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/policy/qv_policy_cache.h"

namespace vl::qv::policy {

namespace {

using vl::qv::Int64Param;
using vl::sql::SQLParamList;

// These three helpers wrap a value for a statement's parameter list, so that names, rules and ids
// reach the database as bound values and not as parts of the SQL text.
CXMLPropertyValue Text(const VLStringWCHAR& s) {
    return CXMLPropertyValue(s);
}

CXMLPropertyValue Number(std::int32_t n) {
    return CXMLPropertyValue(n);
}

// Stores a boolean as the integer 1 or 0, the form the enabled and use_ldap columns are written
// in.
CXMLPropertyValue Flag(bool b) {
    return CXMLPropertyValue(static_cast<std::int32_t>(b ? 1 : 0));
}

// The policy ids of the rows' "policy_id" columns, in row order.
std::vector<PolicyID> PolicyIDs(const vl::sql::SQLRowList& xRows) {
    // A row without a "policy_id" column is skipped, so the result can be shorter than the row
    // list. Repeated ids are kept.
    std::vector<PolicyID> vIDs;
    for (const auto& xRow : xRows) {
        const auto it = xRow.find(u"policy_id");
        if (it != xRow.end()) vIDs.push_back(vl::WStringToInt64(it->second));
    }
    return vIDs;
}

// The tables that tie a policy to objects: the only names the table look-up
// puts into its statement.
constexpr std::array<const char16_t*, 3> kObjectTables = {u"policy_associations", u"exceptions",
                                                          u"policy_query_targets"};

}  // namespace

// ---- Queries of a policy record -------------------------------------------

void PolicyData::SetID(PolicyID nID) {
    // The id is changed only while the record's lock is held, the same lock under which
    // QueryObjects reads it.
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (xLock) m_nID = nID;
}

// Shared runner of the getters below. pszSQL must take exactly one parameter, the policy id, and
// pszColumn must name the column it selects. The output is cleared before anything can fail, so a
// failed call leaves it empty and not holding an earlier answer. Being a set, it drops duplicates
// and does not keep row order. A policy with no rows gives success and an empty set.
VLResult PolicyData::QueryObjects(const char16_t* pszSQL, const char16_t* pszColumn, ObjectTextSet& xOut) {
    xOut.clear();
    // Held until the return, so m_nID cannot be changed through SetID while the statement that
    // uses it runs.
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    vl::sql::SQLQuery xQuery;
    vl::sql::SQLRowList xRows;
    const VLResult r = xQuery.Execute(xRows, pszSQL, {Int64Param(m_nID)});
    if (VLFailed(r)) return r;
    for (const auto& xRow : xRows) {
        const auto it = xRow.find(pszColumn);
        if (it != xRow.end()) xOut.insert(it->second);
    }
    return r;
}

// Included and excluded objects share the exceptions table and differ only in exception_type: 0
// here, 1 in GetExcludedGUIDs. The writers must store the same numbers, or an object would turn up
// in the wrong list.
VLResult PolicyData::GetIncludedGUIDs(ObjectTextSet& xOut) {
    return QueryObjects(
        u"SELECT guid FROM ds_objects WHERE id IN (SELECT object_id FROM exceptions WHERE "
        u"policy_id=? AND exception_type = 0)",
        u"guid", xOut);
}

VLResult PolicyData::GetExcludedGUIDs(ObjectTextSet& xOut) {
    return QueryObjects(
        u"SELECT guid FROM ds_objects WHERE id IN (SELECT object_id FROM exceptions WHERE "
        u"policy_id=? AND exception_type = 1)",
        u"guid", xOut);
}

// Reads the same rows as GetAssociatedFDNs but returns the objects' GUIDs, the form in which the
// writers below take their object lists.
VLResult PolicyData::GetAssociatedGUIDs(ObjectTextSet& xOut) {
    return QueryObjects(
        u"SELECT guid FROM ds_objects WHERE id IN (SELECT object_id FROM policy_associations WHERE "
        u"policy_id=?)",
        u"guid", xOut);
}

VLResult PolicyData::GetAssociatedFDNs(ObjectTextSet& xOut) {
    return QueryObjects(
        u"SELECT fdn FROM ds_objects WHERE id IN (SELECT object_id FROM policy_associations WHERE "
        u"policy_id=?)",
        u"fdn", xOut);
}

VLResult PolicyData::GetQueryTargetFDNs(ObjectTextSet& xOut) {
    return QueryObjects(
        u"SELECT fdn FROM ds_objects WHERE id IN (SELECT object_id FROM policy_query_targets WHERE "
        u"policy_id=?)",
        u"fdn", xOut);
}

// ---- Writers ---------------------------------------------------------------

// The stamp of the id's row in the query's transaction; 530 without a row.
VLResult ReadPolicyStamp(vl::sql::SQLQuery& xQuery, PolicyID nID, PolicyStamp& xOut) {
    // COALESCE turns a row that was never stamped into time 0 and an empty modifier, so a caller
    // that read such a row can pass 0 as the expected stamp and still match.
    vl::sql::SQLRowList xRows;
    const VLResult r = xQuery.Execute(
        xRows,
        u"SELECT COALESCE(modified_ts,0) AS ts, COALESCE(modifier,'') AS modifier FROM policies WHERE id=?",
        {Int64Param(nID)});
    if (VLFailed(r)) return r;
    if (xRows.empty()) return VLR_POLICY_NOT_FOUND;
    xOut.nModified = vl::WStringToInt64(xRows.front()[u"ts"]);
    xOut.sModifier = xRows.front()[u"modifier"];
    return VLR_SUCCESS;
}

// Reads on a query of its own, outside any write transaction, so the stamp may move as soon as
// this returns. WritePolicy therefore reads it again inside its transaction before comparing.
VLResult PolicyCache::GetPolicyStamp(PolicyID nID, PolicyStamp& xOut) {
    vl::sql::SQLQuery xQuery;
    return ReadPolicyStamp(xQuery, nID, xOut);
}

// Saves the policy's own row only. The null callback leaves its associations, exceptions and query
// targets as they are; SavePolicyWithObjects writes those too.
VLResult PolicyCache::SavePolicy(vl::ds::VLDSContext& xContext, PolicyData& xPolicy, VLStringWCHAR& sError,
                                 const VLStringWCHAR& sModifier, const std::int64_t* pExpected,
                                 PolicyStamp* pStored) {
    return WritePolicy(xContext, xPolicy, sError, sModifier, pExpected, pStored, nullptr);
}

// One transaction covers the insert of a new policy, the stamp check, the update, the caller's
// object rows and the commit. fnObjects may be empty; when set, it must work through the query it
// is given, so that its rows stand or fall with the policy's. A null pExpected skips the stamp
// check, and a null pStored means the caller does not want the stamp.
VLResult PolicyCache::WritePolicy(vl::ds::VLDSContext& xContext, PolicyData& xPolicy, VLStringWCHAR& sError,
                                  const VLStringWCHAR& sModifier, const std::int64_t* pExpected,
                                  PolicyStamp* pStored,
                                  const std::function<VLResult(vl::sql::SQLQuery&, PolicyID)>& fnObjects) {
    vl::sql::SQLQuery xQuery;
    VLResult r = xQuery.BeginWriteTransaction();
    if (VLFailed(r)) {
        sError = xQuery.GetLastErrorText();
        return r;
    }
    // A negative id marks a policy that has no row yet.
    const bool bNew = xPolicy.GetID() < 0;
    if (bNew) {
        // Only the name is inserted; the UPDATE further down fills the other columns for new and
        // existing policies alike. The row is needed first because its id keys that UPDATE and the
        // object rows.
        r = xQuery.ExecuteNonQuery(u"insert into policies(name) values (?)", {Text(xPolicy.GetName())});
        if (VLFailed(r)) {
            sError = xQuery.GetLastErrorText();
            return r;
        }
        xPolicy.SetID(xQuery.GetLastInsertRowId());
    }
    // Kept in a local because a failed insert sets the policy's id back to -1 before the reload at
    // the end, which still needs the id used here.
    const PolicyID nID = xPolicy.GetID();

    // The stamp is read and moved in the write's transaction: of two saves
    // from forms read at one stamp, the second finds the first's.
    if (!bNew) {
        PolicyStamp xStored;
        r = ReadPolicyStamp(xQuery, nID, xStored);
        // For example, two forms read the policy at stamp 1000. The first save moves it to 1005,
        // and the second, still expecting 1000, finds 1005 and is refused with
        // VLR_POLICY_NOT_WRITTEN.
        if (VLSucceeded(r) && pExpected != nullptr && xStored.nModified != *pExpected)
            r = VLR_POLICY_NOT_WRITTEN;
        // Filled on a refusal too, so the caller can tell who saved in between and when.
        if (pStored != nullptr) *pStored = xStored;
        if (VLFailed(r)) {
            // Nothing has been written yet on this path, so the transaction is dropped and the
            // cache needs no reload.
            xQuery.EndTransaction(false);
            return r;
        }
    }
    // The query rules are stored as compact XML text in the query column. If they can't be
    // serialised the UPDATE is skipped and the whole transaction is rolled back, including the row
    // of a new policy.
    VLStringWCHAR sRules;
    r = xPolicy.GetQueryRules().SaveToXML(sRules, 0, XMLLayoutCompact);
    if (VLSucceeded(r)) {
        // Never the same stamp twice, even within a second.
        r = xQuery.ExecuteNonQuery(
            u"UPDATE policies SET "
            u"name=?,description=?,enabled=?,weight=?,inheritance_flags=?,inheritance_depth=?,"
            u"query=?,ldap_query=?,use_ldap=?,container_search_flags=?,modifier=?,"
            u"modified_ts=MAX(CAST(strftime('%s','now') AS INTEGER),COALESCE(modified_ts,0)+1) WHERE id=?",
            {Text(xPolicy.GetName()), Text(xPolicy.GetDescription()), Flag(xPolicy.IsEnabled()),
             Number(xPolicy.GetWeight()), Number(xPolicy.GetInheritanceFlags()),
             Number(xPolicy.GetInheritanceDepth()), Text(sRules), Text(xPolicy.GetLdapQuery()),
             Flag(xPolicy.GetUseLdap()), Number(xPolicy.GetContainerSearchFlags()), Text(sModifier),
             Int64Param(nID)});
        if (VLFailed(r)) sError = xQuery.GetLastErrorText();
    }
    // Runs after the UPDATE and before the commit, so a refusal by the callback also undoes the
    // changes to the policy's own row.
    if (VLSucceeded(r) && fnObjects) r = fnObjects(xQuery, nID);
    // The new stamp is computed inside the SQL from the database's clock, so it has to be read
    // back. Doing so before the commit makes sure it is this save's stamp and not that of a later
    // writer.
    if (VLSucceeded(r) && pStored != nullptr) r = ReadPolicyStamp(xQuery, nID, *pStored);
    // A commit that fails saved nothing.
    const VLResult rEnd = xQuery.EndTransaction(VLSucceeded(r));
    // The result of ending the transaction counts only when all before it worked; otherwise the
    // first failure stays the one reported.
    if (VLSucceeded(r) && VLFailed(rEnd)) {
        r = rEnd;
        sError = xQuery.GetLastErrorText();
    }
    // The inserted row went with the rollback: the policy is new again, so
    // that a later save inserts it rather than updating nothing.
    if (bNew && VLFailed(r)) xPolicy.SetID(-1);
    // The cache holds what is stored: the written policy, or the one from
    // before a write that failed (the caller's object is never the cache's).
    ReloadPolicy(nID, xContext);
    return r;
}

namespace {

// The directory's record of one object; a failure is logged and named in
// sError.
VLResult LoadObject(const VLStringWCHAR& sGUID, vl::ds::VLDSContext& xContext, VLLogHandle& xLog,
                    VLStringWCHAR& sError, vl::qv::DSObjectData& xObject) {
    // The GUID is looked up in the directory, not in ds_objects, so the record is current and can
    // serve to add or refresh the database row.
    const VLResult r = xObject.LoadFromDirectoryByGUID(sGUID, xContext);
    if (VLFailed(r)) {
        xLog.LogError(
            u"PC:  Failed to load DSObjectData reference from Directory Services for '%ls'. rc = '%d'", sGUID,
            r);
        sError = u"Failed to load DSObjectData reference from Directory Services for '" + sGUID + u"'";
    }
    return r;
}

// The directory's records of objects, read before a write's transaction:
// nothing holds the database while the directory answers.
VLResult LoadObjects(const ObjectTextSet& xGUIDs, vl::ds::VLDSContext& xContext, VLLogHandle& xLog,
                     VLStringWCHAR& sError, std::vector<vl::qv::DSObjectData>& xOut) {
    // Stops at the first object that can't be loaded, with the earlier ones already in xOut.
    // SavePolicyWithObjects then gives up before it opens a transaction, so nothing is written.
    for (const VLStringWCHAR& sGUID : xGUIDs) {
        vl::qv::DSObjectData xObject;
        const VLResult r = LoadObject(sGUID, xContext, xLog, sError, xObject);
        if (VLFailed(r)) return r;
        xOut.push_back(std::move(xObject));
    }
    return VLR_SUCCESS;
}

// Replaces a policy's rows of one relation table with the objects', whose
// ds_objects rows are written first; in the query's transaction.
VLResult ReplaceRelation(vl::sql::SQLQuery& xQuery, std::vector<vl::qv::DSObjectData>& xObjects,
                         const VLStringWCHAR& sDeleteSQL, const VLStringWCHAR& sInsertSQL,
                         const SQLParamList& xParams) {
    // The same parameters serve the DELETE and the tail of each INSERT. With an empty object list
    // only the DELETE runs, which clears the relation.
    VLResult r = xQuery.ExecuteNonQuery(sDeleteSQL, xParams);
    for (auto it = xObjects.begin(); VLSucceeded(r) && it != xObjects.end(); ++it) {
        r = it->SaveToDatabase(xQuery);
        SQLParamList xInsert = xParams;
        // The INSERT statements take the GUID first. For policy 7 and exception type 1, the DELETE
        // gets (7, 1) and each INSERT gets (GUID, 7, 1). A change to the order of columns in
        // either statement must keep this shape.
        xInsert.insert(xInsert.begin(), Text(it->GUID));
        if (VLSucceeded(r)) r = xQuery.ExecuteNonQuery(sInsertSQL, xInsert);
    }
    return r;
}

}  // namespace

// Works in two phases: all four object lists are loaded from the directory, then WritePolicy
// stores the policy and calls WriteObjects inside its transaction. A failure in either phase
// leaves the stored policy and its relations as they were.
VLResult PolicyCache::SavePolicyWithObjects(vl::ds::VLDSContext& xContext, PolicyData& xPolicy,
                                            const PolicyObjects& xObjects, VLStringWCHAR& sError,
                                            const VLStringWCHAR& sModifier, const std::int64_t* pExpected,
                                            PolicyStamp* pStored) {
    std::vector<vl::qv::DSObjectData> xGroups, xExcluded, xIncluded, xTargets;
    VLResult r = LoadObjects(xObjects.xGroups, xContext, m_xLogHandle, sError, xGroups);
    if (VLSucceeded(r)) r = LoadObjects(xObjects.xExcluded, xContext, m_xLogHandle, sError, xExcluded);
    if (VLSucceeded(r)) r = LoadObjects(xObjects.xIncluded, xContext, m_xLogHandle, sError, xIncluded);
    if (VLSucceeded(r)) r = LoadObjects(xObjects.xTargets, xContext, m_xLogHandle, sError, xTargets);
    if (VLFailed(r)) return r;

    // Captures the loaded lists and the caller's outputs by reference, which holds because
    // WritePolicy calls it before this method returns. The check of the groups comes first, ahead
    // of any object row.
    const auto WriteObjects = [&](vl::sql::SQLQuery& xQuery, PolicyID nID) {
        // A group another policy holds stays with it: two saves that each
        // created the group's first policy must not leave one of them
        // belonging to no group, listed nowhere.
        for (const vl::qv::DSObjectData& xGroup : xGroups) {
            vl::sql::SQLRowList xRows;
            VLResult rHeld = xQuery.Execute(
                xRows,
                u"SELECT policy_id FROM policy_associations WHERE policy_id<>? AND object_id=(SELECT id FROM "
                u"ds_objects WHERE guid=?) LIMIT 1",
                {Int64Param(nID), Text(xGroup.GUID)});
            if (VLFailed(rHeld)) return rHeld;
            // No row means the group is free or already belongs to this policy. A group without a
            // ds_objects row also ends here: the inner SELECT yields NULL, and a comparison with
            // NULL matches nothing.
            if (xRows.empty()) continue;
            const PolicyID nOther = vl::WStringToInt64(xRows.front()[u"policy_id"]);
            PolicyStamp xOther;
            rHeld = ReadPolicyStamp(xQuery, nOther, xOther);
            if (VLFailed(rHeld)) return rHeld;
            m_xLogHandle.LogInformational(
                u"PC:  Policy %lld not saved: its group '%ls' belongs to policy %lld.",
                static_cast<long long>(nID), xGroup.DN, static_cast<long long>(nOther));
            // On this refusal the caller gets the stamp of the policy that holds the group, not of
            // the one being saved, and so learns who last changed the other policy.
            if (pStored != nullptr) *pStored = xOther;
            return VLR_POLICY_NOT_WRITTEN;
        }
        VLResult rWrite = VLR_SUCCESS;
        for (auto it = xGroups.begin(); VLSucceeded(rWrite) && it != xGroups.end(); ++it) {
            // The ds_objects row must exist before the INSERT below, which finds the object's id
            // by its GUID.
            rWrite = it->SaveToDatabase(xQuery);
            // The check above, made in the same transaction, found no other policy holding the
            // group, so this removes only this policy's own row and avoids a duplicate. The DELETE
            // goes by object: groups the policy already has but which are not in xGroups keep
            // their rows, unlike the lists replaced below.
            if (VLSucceeded(rWrite))
                rWrite = xQuery.ExecuteNonQuery(
                    u"DELETE FROM policy_associations WHERE object_id=(SELECT id FROM ds_objects WHERE "
                    u"guid=?)",
                    {Text(it->GUID)});
            if (VLSucceeded(rWrite))
                rWrite = xQuery.ExecuteNonQuery(
                    u"INSERT INTO policy_associations (object_id, policy_id) VALUES ((SELECT id FROM "
                    u"ds_objects "
                    u"WHERE guid=?), ?)",
                    {Text(it->GUID), Int64Param(nID)});
        }
        const VLStringWCHAR sInsertException =
            u"INSERT INTO exceptions(object_id, policy_id, exception_type) VALUES ((SELECT id FROM "
            u"ds_objects "
            u"WHERE guid=?), ?, ?)";
        // Excluded and included objects are replaced separately. The exception type in the DELETE
        // keeps one list's replacement from wiping the other's rows in the shared table.
        if (VLSucceeded(rWrite))
            rWrite = ReplaceRelation(xQuery, xExcluded,
                                     u"DELETE FROM exceptions WHERE policy_id=? AND exception_type=?",
                                     sInsertException, {Int64Param(nID), Number(POLICY_EXCEPTION_EXCLUDE)});
        if (VLSucceeded(rWrite))
            rWrite = ReplaceRelation(xQuery, xIncluded,
                                     u"DELETE FROM exceptions WHERE policy_id=? AND exception_type=?",
                                     sInsertException, {Int64Param(nID), Number(POLICY_EXCEPTION_INCLUDE)});
        if (VLSucceeded(rWrite))
            rWrite =
                ReplaceRelation(xQuery, xTargets, u"DELETE FROM policy_query_targets WHERE policy_id=?",
                                u"INSERT INTO policy_query_targets(object_id, policy_id) VALUES ((SELECT id "
                                u"FROM ds_objects WHERE guid=?), ?)",
                                {Int64Param(nID)});
        if (VLFailed(rWrite)) {
            sError = xQuery.GetLastErrorText();
            m_xLogHandle.LogError(u"PC:  Failed to write the objects of policy %lld. rc = '%d' - %ls",
                                  static_cast<long long>(nID), rWrite, sError);
        }
        return rWrite;
    };
    return WritePolicy(xContext, xPolicy, sError, sModifier, pExpected, pStored, WriteObjects);
}

VLResult PolicyCache::DeletePolicy(PolicyID nID) {
    // Read before the row is deleted, since the log messages below still need the name.
    const VLStringWCHAR sName = GetPolicyNameFromDatabase(nID);

    // The proxy context is taken before the cache lock (the global state's
    // lock comes first).
    vl::ds::VLDSContext xContext;
    vl::qv::engine::QVGlobalState* pGlobals = Globals();
    if (pGlobals == nullptr) return VLR_SYNC_FAILURE;
    if (!pGlobals->GetProxyDSContext(xContext)) return VLR_NO_SECURITY_CONTEXT;
    if (!xContext.Lock()) return VLR_SYNC_FAILURE;
    // From here on the thread acts under the proxy identity, so each later way out has to call
    // RevertToSelf.
    VLResult r = xContext.Impersonate();
    xContext.Unlock();
    if (VLFailed(r)) return r;

    {
        CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
        if (!xLock) {
            xContext.RevertToSelf();
            return VLR_SYNC_FAILURE;
        }
        vl::sql::SQLQuery xQuery;
        bool bCommit = true;
        r = xQuery.BeginWriteTransaction();
        if (VLSucceeded(r)) {
            vl::sql::SQLRow xRow;
            // A policy that rows of the transactions table still refer to is not deleted: the
            // count decides between VLR_POLICY_IN_USE with a rollback and the DELETE. Both run in
            // one write transaction, so no such row can be added between them.
            r = xQuery.ExecuteSingleRow(u"SELECT COUNT(*) AS count FROM transactions WHERE policy_id=?",
                                        {Int64Param(nID)}, xRow);
            if (VLFailed(r)) {
                bCommit = false;
            } else if (const auto it = xRow.find(u"count"); it != xRow.end()) {
                if (vl::WStringToInt64(it->second) != 0) {
                    bCommit = false;
                    r = VLR_POLICY_IN_USE;
                } else {
                    r = xQuery.ExecuteNonQuery(
                        VLStringWCHAR(u"DELETE FROM ") + u"policies" + u" WHERE " + u"id" + u"=?",
                        {Int64Param(nID)});
                    bCommit = VLSucceeded(r);
                }
            }
            const VLResult rEnd = xQuery.EndTransaction(bCommit);
            // Only a failed commit replaces the result. After a rollback r already holds the
            // reason, such as VLR_POLICY_IN_USE.
            if (bCommit && VLFailed(rEnd)) r = rEnd;
        }
        if (VLFailed(r)) {
            m_xLogHandle.LogError(u"PC:  Failed to delete policy '%ls' with id=%lld. result = '%d'", sName,
                                  static_cast<long long>(nID), r);
        } else {
            // The cache entry goes only after the commit, and under the cache lock, so the cache
            // never drops a policy whose deletion was undone.
            m_mapPolicies.erase(nID);
            m_xLogHandle.LogSuccess(u"PC:  Successfully deleted policy '%ls' with id=%lld.", sName,
                                    static_cast<long long>(nID));
            // The deletion is already committed here, so a failure returned from this step does
            // not mean that the policy still exists.
            r = RegenerateControls(xContext);
        }
    }
    xContext.RevertToSelf();
    return r;
}

// Moves the stamp to the clock or to one past the old value, whichever is greater. A row at 1000
// becomes 1001 if the clock still says 1000 and 1500 if it says 1500, so a save that expects 1000
// is refused in both cases.
VLResult PolicyCache::SetPolicyModifier(const VLStringWCHAR& sModifier, VLStringWCHAR& sError, PolicyID nID) {
    vl::sql::SQLQuery xQuery;
    const VLResult r =
        // The last step of a save moves the stamp once more: an editor opened
        // while the save's later parts were written holds the stamp of its
        // first step, and is refused.
        xQuery.ExecuteNonQuery(
            u"UPDATE policies SET modifier=?,modified_ts=MAX(CAST(strftime('%s','now') AS "
            u"INTEGER),COALESCE(modified_ts,0)+1) WHERE id=?",
            {Text(sModifier), Int64Param(nID)});
    if (VLFailed(r)) sError = xQuery.GetLastErrorText();
    return r;
}

// The controls are regenerated only once the new associations are committed; if the rebuild fails
// they are left alone.
VLResult PolicyCache::UpdatePolicyAssociation(const PolicyDataRef& xPolicy, const ObjectTextSet& xGUIDs,
                                              VLStringWCHAR& sError, vl::ds::VLDSContext& xContext) {
    if (!xPolicy) return VLR_NULL_POINTER;
    const VLResult r = RebuildAssociations(sError, xGUIDs, xPolicy->GetID(), xContext);
    return VLFailed(r) ? r : RegenerateControls(xContext);
}

// Moves each listed object to policy nID, whatever policy held it before; the check for another
// holder is made only in SavePolicyWithObjects. Objects tied to nID but not listed keep their
// association, and an empty list changes nothing.
VLResult PolicyCache::RebuildAssociations(VLStringWCHAR& sError, const ObjectTextSet& xGUIDs, PolicyID nID,
                                          vl::ds::VLDSContext& xContext) {
    vl::sql::SQLQuery xQuery;
    VLResult r = xQuery.BeginWriteTransaction();
    if (VLFailed(r)) {
        m_xLogHandle.LogError(u"PC:  Failed to begin transaction. rc = '%d'", r);
        return r;
    }
    // A failure below returns with the transaction open: the runner rolls
    // back every row of this call.
    for (const VLStringWCHAR& sGUID : xGUIDs) {
        // Routine progress, not a fault: an Error here would drown the real ones.
        m_xLogHandle.LogVerbose(u"PC:  Loading GUID '%ls'.", sGUID);
        vl::qv::DSObjectData xObject;
        r = LoadObject(sGUID, xContext, m_xLogHandle, sError, xObject);
        if (VLFailed(r)) return r;
        // Written first because the statements below look up the object's id in ds_objects by
        // GUID, and without a row they would find none.
        r = xObject.SaveToDatabase(xQuery);
        if (VLFailed(r)) {
            m_xLogHandle.LogError(
                u"PC:  Failed to add or update Directory Service reference in database for '%ls'. rc = '%d'",
                sGUID, r);
            sError = u"Failed to add or update Directory Services reference in database for '" + sGUID + u"'";
            return r;
        }
        // The row is keyed on the directory's spelling of the GUID.
        r = xQuery.ExecuteNonQuery(
            u"DELETE FROM policy_associations WHERE id IN (SELECT id FROM policy_associations_view WHERE "
            u"object_id=(SELECT id FROM ds_objects WHERE guid=?))",
            {Text(xObject.GUID)});
        if (VLFailed(r)) {
            m_xLogHandle.LogError(u"PC:  Failed to execute association clearing query. rc = '%d'", r);
            return r;
        }
        r = xQuery.ExecuteNonQuery(
            u"INSERT INTO policy_associations (object_id, policy_id) VALUES ((SELECT id FROM ds_objects "
            u"WHERE "
            u"guid=?), ?)",
            {Text(xObject.GUID), Int64Param(nID)});
        if (VLFailed(r)) {
            m_xLogHandle.LogError(u"PC:  Failed to execute association query. rc = '%d'", r);
            return r;
        }
        m_xLogHandle.LogVerbose(u"PC:  Finished with GUID '%ls'.", sGUID);
    }
    // The single commit for all objects: either the whole list is moved or none of it.
    r = xQuery.EndTransaction(true);
    if (VLFailed(r)) m_xLogHandle.LogError(u"PC:  Failed to end transaction. rc = '%d'", r);
    return r;
}

// Replaces one list of a policy in a relation table, first making sure that each object has its
// ds_objects row. The DELETE and all INSERTs share one transaction, so a reader sees the old list
// or the new one. An empty GUID set just clears the list.
VLResult PolicyCache::ReplaceObjectList(const ObjectTextSet& xGUIDs, const VLStringWCHAR& sDeleteSQL,
                                        const SQLParamList& xDeleteParams, const VLStringWCHAR& sInsertSQL,
                                        const SQLParamList& xInsertPrefix, vl::ds::VLDSContext& xContext) {
    vl::sql::SQLQuery xQuery;
    // Each object's row first, committed on its own.
    std::vector<VLStringWCHAR> vGUIDs;
    for (const VLStringWCHAR& sGUID : xGUIDs) {
        vl::qv::DSObjectData xObject;
        VLResult r = xObject.LoadFromDirectoryByGUID(sGUID, xContext);
        if (VLSucceeded(r)) r = xObject.SaveToDatabase(xQuery);
        if (VLFailed(r)) return r;
        // Keeps the GUID as the directory's record spells it, since the row was saved under that
        // spelling and is looked up by it below.
        vGUIDs.push_back(xObject.GUID);
    }
    VLResult r = xQuery.BeginWriteTransaction();
    if (VLFailed(r)) return r;
    r = xQuery.ExecuteNonQuery(sDeleteSQL, xDeleteParams);
    if (VLFailed(r)) return r;
    for (const VLStringWCHAR& sGUID : vGUIDs) {
        vl::qv::DSObjectData xObject;
        // Reads the row back for its database id, which is what the relation tables store.
        r = xObject.LoadFromDatabaseByGUID(sGUID, xQuery);
        if (VLFailed(r)) return r;
        SQLParamList xParams = xInsertPrefix;
        // The object id goes second, so xInsertPrefix must hold at least the policy id. For policy
        // 7 and object 42, a prefix of (7, 1) becomes (7, 42, 1) for exceptions, and (7) becomes
        // (7, 42) for query targets.
        xParams.insert(xParams.begin() + 1, Int64Param(xObject.ID));
        r = xQuery.ExecuteNonQuery(sInsertSQL, xParams);
        if (VLFailed(r)) return r;
    }
    return xQuery.EndTransaction(true);
}

// Replaces only the exceptions of the given type; the policy's list of the other type stays.
VLResult PolicyCache::SetExceptions(const ObjectTextSet& xGUIDs, PolicyID nID, std::int32_t nExceptionType,
                                    vl::ds::VLDSContext& xContext) {
    return ReplaceObjectList(xGUIDs, u"DELETE FROM exceptions WHERE policy_id=? AND exception_type=?",
                             {Int64Param(nID), Number(nExceptionType)},
                             u"INSERT INTO exceptions(policy_id, object_id, exception_type) VALUES (?, ?, ?)",
                             {Int64Param(nID), Number(nExceptionType)}, xContext);
}

VLResult PolicyCache::SetQueryTargets(const ObjectTextSet& xGUIDs, PolicyID nID,
                                      vl::ds::VLDSContext& xContext) {
    return ReplaceObjectList(xGUIDs, u"DELETE FROM policy_query_targets WHERE policy_id=?", {Int64Param(nID)},
                             u"INSERT INTO policy_query_targets(policy_id, object_id) VALUES (?, ?)",
                             {Int64Param(nID)}, xContext);
}

// ---- Look-ups --------------------------------------------------------------

VLResult PolicyCache::GetExplicitIncludePolicyIDs(const VLStringWCHAR& sFDN, PolicyList& xOut) {
    // An object the database does not know gives VLR_NO_POLICIES_APPLY, while a known one without
    // included policies gives 0 and an empty list, so callers should look at both. The policies
    // come in ascending order of id.
    xOut.clear();
    vl::qv::DSObjectData xObject;
    VLResult r = xObject.LoadFromDatabaseByFDN(sFDN);
    if (r == VLR_DS_OBJECT_NOT_FOUND) return VLR_NO_POLICIES_APPLY;
    if (VLFailed(r)) return r;
    vl::sql::SQLQuery xQuery;
    vl::sql::SQLRowList xRows;
    r = xQuery.Execute(
        xRows, u"SELECT policy_id FROM exceptions WHERE object_id=? AND exception_type=0 ORDER BY policy_id",
        {Int64Param(xObject.ID)});
    if (VLFailed(r)) return r;
    for (const PolicyID nID : PolicyIDs(xRows)) {
        PolicyDataRef xPolicy;
        // One policy that can't be fetched ends the look-up with its error, and xOut then holds
        // those found before it.
        r = GetPolicy(nID, xPolicy);
        if (VLFailed(r)) return r;
        xOut.push_back(xPolicy);
    }
    return 0;
}

VLResult PolicyCache::GetPolicyIDsFromTable(const VLStringWCHAR& sTable, std::int64_t nObjectID,
                                            PolicyList& xOut) {
    xOut.clear();
    // A table name can't be bound as a parameter and is joined into the statement text, so it must
    // be one of the listed names. The object id is bound as usual.
    if (std::find(kObjectTables.begin(), kObjectTables.end(), sTable) == kObjectTables.end())
        return VLR_INVALID_PARAMETER;
    vl::sql::SQLQuery xQuery(m_xLogHandle);
    vl::sql::SQLRowList xRows;
    const VLResult r = xQuery.Execute(xRows, u"select policy_id from " + sTable + u" where object_id=?",
                                      {Int64Param(nObjectID)});
    if (VLFailed(r)) return r;
    if (xRows.empty()) return VLR_NO_POLICIES_APPLY;
    const std::vector<PolicyID> vIDs = PolicyIDs(xRows);
    // Taken after the query, so the cache is not blocked while the database works.
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    // Walks the cache and not the rows, so the result follows the map's order. A row whose policy
    // is not cached adds nothing: rows for 5 and 8 with only 5 cached give just policy 5. Repeated
    // rows repeat the policy.
    for (const auto& [nID, xPolicy] : m_mapPolicies) {
        const PolicyID nPolicyID = xPolicy->GetID();
        for (const PolicyID nRowID : vIDs) {
            if (nRowID == nPolicyID) xOut.push_back(xPolicy);
        }
    }
    return 0;
}

VLResult PolicyCache::GetAssociatedPolicyIDs(const vl::qv::DSObjectData& xObject, PolicyList& xOut) {
    const VLResult r = GetPolicyIDsFromTable(u"policy_associations", xObject.ID, xOut);
    if (VLFailed(r)) return r;
    // Rows may exist although none of their policies is cached. The look-up then succeeds with an
    // empty list, which is turned here into the same answer as no rows at all.
    return xOut.empty() ? VLR_NO_POLICIES_APPLY : 0;
}

VLResult PolicyCache::GetAssociatedPolicyIDsByFDN(const VLStringWCHAR& sFDN, PolicyList& xOut) {
    xOut.clear();
    vl::qv::DSObjectData xObject;
    const VLResult r = xObject.LoadFromDatabaseByFDN(sFDN);
    if (r == VLR_DS_OBJECT_NOT_FOUND) return VLR_NO_POLICIES_APPLY;
    if (VLFailed(r)) return r;
    return GetAssociatedPolicyIDs(xObject, xOut);
}

VLResult PolicyCache::GetAssociatedPolicyIDsByGUID(const VLStringWCHAR& sGUID, PolicyList& xOut) {
    // Cleared here as well as in the table look-up, because the returns below come before that
    // look-up is reached.
    xOut.clear();
    vl::qv::DSObjectData xObject;
    vl::sql::SQLQuery xQuery;
    const VLResult r = xObject.LoadFromDatabaseByGUID(sGUID, xQuery);
    if (r == VLR_DS_OBJECT_NOT_FOUND) return VLR_NO_POLICIES_APPLY;
    if (VLFailed(r)) return r;
    return GetAssociatedPolicyIDs(xObject, xOut);
}

// Collects the policies that target the object itself, then climbs through its containers. A
// policy that targets a container counts only if its search flag is POLICY_SEARCH_SUBTREE. Nearer
// matches come first, and a policy that matches at several levels is listed once for each.
VLResult PolicyCache::GetQueryTargetPolicyIDsByFDN(const VLStringWCHAR& sFDN, PolicyList& xOut) {
    xOut.clear();
    // The proxy context before the cache lock (the global state's lock first).
    vl::ds::VLDSContext xContext;
    if (vl::qv::engine::QVGlobalState* pGlobals = Globals(); pGlobals != nullptr)
        pGlobals->GetProxyDSContext(xContext);
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    vl::sql::SQLQuery xQuery(m_xLogHandle);
    VLStringWCHAR sCurrent = sFDN;
    bool bFirst = true;
    for (;;) {
        vl::sql::SQLRowList xRows;
        const VLResult r = xQuery.Execute(
            xRows,
            u"select policy_id from policy_query_targets JOIN ds_objects ON policy_query_targets.object_id = "
            u"ds_objects.id WHERE ds_objects.fdn = ?",
            {Text(sCurrent)});
        if (VLFailed(r)) return r;
        for (const PolicyID nID : PolicyIDs(xRows)) {
            const auto it = m_mapPolicies.find(nID);
            // Ids without a cached policy are skipped, as in GetPolicyIDsFromTable.
            if (it == m_mapPolicies.end()) continue;
            // On the first pass sCurrent is the object asked about, so its policies count whatever
            // their search flag; from the second pass on it is an ancestor.
            if (bFirst || it->second->GetContainerSearchFlags() == POLICY_SEARCH_SUBTREE)
                xOut.push_back(it->second);
        }
        VLStringWCHAR sParent;
        // A failed parent look-up is treated as an empty parent name and not as an error, so the
        // policies found so far are kept.
        if (VLFailed(vl::ds::GetParentFDN(sCurrent, sParent, xContext))) sParent.clear();
        bFirst = false;
        // The climb ends when a name is its own parent, which would otherwise repeat the same
        // query for ever. The code returned is that of the last successful query, even if no
        // policy was found, so callers must check xOut.
        if (sParent == sCurrent) return r;
        sCurrent = sParent;
    }
}

}  // namespace vl::qv::policy
