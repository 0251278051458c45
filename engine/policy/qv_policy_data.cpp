/*
 * Keeps one policy's members behind its lock and moves them between memory, the policies table and
 * XML. Getters and setters lock for a single member, so two calls in a row may see two different
 * states; Clone, LoadFromDatabase and WriteXML hold the lock from the first member to the last. A
 * lock that fails shows as an empty value, a null handle or VLR_SYNC_FAILURE, depending on what
 * the method returns.
 */
#include "engine/policy/qv_policy_data.h"

#include "common/core/vl_format.h"
#include "common/core/vl_xml.h"
#include "engine/core/sql/sql_query.h"
#include "engine/policy/qv_ds_object.h"

namespace vl::qv::policy {

namespace {

// Reads a member under the policy's lock (the empty value when it fails).
template <class T>
T Locked(PolicyData& xPolicy, const T& member) {
    // The member comes in by reference and is copied only in the return, while the lock is still
    // held; taking it by value would read it before the lock. A failed lock gives T(), which for
    // the id is 0 and not the -1 of a new policy.
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(&xPolicy));
    return xLock ? member : T();
}

template <class T>
void SetLocked(PolicyData& xPolicy, T& member, const T& value) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(&xPolicy));
    // Without the lock the member keeps its old value, and the setters have no result to tell the
    // caller.
    if (xLock) member = value;
}

// Free text passes true as the last argument, where numbers and elements already built pass false.
VLStringWCHAR Element(const VLStringWCHAR& sValue, const char16_t* pszTag) {
    return PutXMLElementString(sValue, pszTag, true);
}

template <class... A>
VLStringWCHAR NumberElement(const char16_t* pszTag, WFormat format, const A&... args) {
    VLStringWCHAR s;
    FormatWString(s, format, args...);
    return PutXMLElementString(s, pszTag, false);
}

}  // namespace

VLLogHandle& GetPolicyLogHandle() {
    // The handle is made once, on first use, and never deleted, so code that runs during static
    // destruction can still log through it.
    static VLLogHandle* pHandle = [] {
        auto* p = new VLLogHandle(4, u"Policy");
        p->SetOwnLevel(VL_LOG_LEVEL_CRITICAL);
        return p;
    }();
    return *pHandle;
}

PolicyID PolicyData::GetID() {
    return Locked(*this, m_nID);
}
VLStringWCHAR PolicyData::GetName() {
    return Locked(*this, m_sName);
}
VLStringWCHAR PolicyData::GetDescription() {
    return Locked(*this, m_sDescription);
}
VLStringWCHAR PolicyData::GetLdapQuery() {
    return Locked(*this, m_sLdapQuery);
}
bool PolicyData::GetUseLdap() {
    return Locked(*this, m_bUseLdap);
}
bool PolicyData::IsEnabled() {
    return Locked(*this, m_bEnabled);
}
std::int32_t PolicyData::GetWeight() {
    return Locked(*this, m_nWeight);
}
std::int32_t PolicyData::GetInheritanceFlags() {
    return Locked(*this, m_nInheritanceFlags);
}
std::int32_t PolicyData::GetInheritanceDepth() {
    return Locked(*this, m_nInheritanceDepth);
}
std::int32_t PolicyData::GetContainerSearchFlags() {
    return Locked(*this, m_nContainerSearchFlags);
}

void PolicyData::SetName(const VLStringWCHAR& s) {
    SetLocked(*this, m_sName, s);
}
void PolicyData::SetDescription(const VLStringWCHAR& s) {
    SetLocked(*this, m_sDescription, s);
}
void PolicyData::SetLdapQuery(const VLStringWCHAR& s) {
    SetLocked(*this, m_sLdapQuery, s);
}
void PolicyData::SetUseLdap(bool b) {
    SetLocked(*this, m_bUseLdap, b);
}
void PolicyData::SetEnabled(bool b) {
    SetLocked(*this, m_bEnabled, b);
}
void PolicyData::SetContainerSearchFlags(std::int32_t n) {
    SetLocked(*this, m_nContainerSearchFlags, n);
}

void PolicyData::SetQueryRules(const QueryRuleList& xRules) {
    // Covers the assignment only. GetQueryRules hands out the same list without this lock, so its
    // readers depend on the list's own locking.
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (xLock) m_xQueryRules = xRules;
}

PolicyDataRef PolicyData::Clone() {
    // The copy starts with its creator's reference, which the handle adopts; if the lock then
    // fails, the handle releases it and the caller gets null, which it must test for.
    PolicyDataRef xCopy = PolicyDataRef::Adopt(new PolicyData());
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return PolicyDataRef();
    // The copy's members are written without its lock, since no other thread can know of it yet.
    PolicyData& x = *xCopy;
    // With the id kept, saving the copy updates the same row; only a negative id makes a save
    // insert a new one.
    x.m_nID = m_nID;
    x.m_sName = m_sName;
    x.m_sDescription = m_sDescription;
    x.m_xQueryRules = m_xQueryRules;
    x.m_sLdapQuery = m_sLdapQuery;
    x.m_bUseLdap = m_bUseLdap;
    x.m_nInheritanceFlags = m_nInheritanceFlags;
    x.m_nInheritanceDepth = m_nInheritanceDepth;
    x.m_nWeight = m_nWeight;
    x.m_bEnabled = m_bEnabled;
    x.m_nContainerSearchFlags = m_nContainerSearchFlags;
    return xCopy;
}

VLResult PolicyData::LoadFromDatabase(PolicyID nID) {
    bool bFound = false;
    // Drops bFound, so a caller of this overload cannot tell a missing row from a loaded one: both
    // answer 0.
    return LoadFromDatabase(nID, bFound);
}

VLResult PolicyData::LoadFromDatabase(PolicyID nID, bool& bFound) {
    bFound = false;
    VLLogHandle& xLog = GetPolicyLogHandle();
    // Held across the query as well, so other threads' getters wait for the database and never see
    // half of a new row.
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    vl::sql::SQLQuery xQuery(xLog);
    vl::sql::SQLRow xRow;
    const VLResult r = xQuery.ExecuteSingleRow(u"SELECT * FROM policies WHERE id=?",
                                               vl::sql::SQLParamList{vl::qv::Int64Param(nID)}, xRow);
    // A missing row is no error here: bFound stays false and the members keep their values.
    if (r == vl::sql::SQL_NO_MORE_ROWS) return 0;
    if (VLFailed(r)) {
        xLog.LogError(u"PC:  Error reading policy from database: %ls.  result = '%d'",
                      xQuery.GetLastErrorText(), r);
        return r;
    }
    bFound = !xRow.empty();
    // A column the row lacks leaves its member alone. In a new policy without
    // container_search_flags, for example, the flags stay at 2, the direct children.
    auto column = [&](const char16_t* pszName, auto&& fnApply) {
        const auto it = xRow.find(pszName);
        if (it != xRow.end()) fnApply(it->second);
    };
    column(u"name", [&](const VLStringWCHAR& s) {
        m_sName = s;
        xLog.LogSuccess(u"PC:  Loading policy data for '%ls'", m_sName);
        for (const auto& [sColumn, sText] : xRow) xLog.LogDebug(u"        %ls -> '%ls'", sColumn, sText);
    });
    column(u"id", [&](const VLStringWCHAR& s) { m_nID = vl::WStringToInt64(s); });
    column(u"description", [&](const VLStringWCHAR& s) { m_sDescription = s; });
    column(u"weight", [&](const VLStringWCHAR& s) { m_nWeight = WStringToLong(s); });
    // Only the number 1 means true; use_ldap below follows the same rule.
    column(u"enabled", [&](const VLStringWCHAR& s) { m_bEnabled = WStringToLong(s) == 1; });
    column(u"inheritance_flags", [&](const VLStringWCHAR& s) { m_nInheritanceFlags = WStringToLong(s); });
    column(u"inheritance_depth", [&](const VLStringWCHAR& s) { m_nInheritanceDepth = WStringToLong(s); });
    column(u"query", [&](const VLStringWCHAR& s) { m_xQueryRules.LoadFromXML(s); });
    column(u"ldap_query", [&](const VLStringWCHAR& s) { m_sLdapQuery = s; });
    column(u"use_ldap", [&](const VLStringWCHAR& s) { m_bUseLdap = WStringToLong(s) == 1; });
    column(u"container_search_flags",
           [&](const VLStringWCHAR& s) { m_nContainerSearchFlags = WStringToLong(s); });
    return 0;
}

VLResult PolicyData::WriteXML(VLStringWCHAR& sOut) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    VLStringWCHAR sRules;
    // The rules are XML themselves, yet go into Query as text, the same way as the name and the
    // description.
    m_xQueryRules.SaveToXML(sRules, 0, XMLLayoutCompact);
    // Appends, so what the caller put into sOut before stays in front.
    sOut += NumberElement(u"ID", u"%lld", m_nID);
    sOut += Element(m_sName, u"Name");
    sOut += Element(m_sDescription, u"Description");
    sOut += Element(sRules, u"Query");
    sOut += NumberElement(u"Enabled", u"%d", m_bEnabled ? 1 : 0);
    sOut += NumberElement(u"PolicyWeight", u"%d", m_nWeight);
    sOut += NumberElement(u"InheritanceFlags", u"%d", m_nInheritanceFlags);
    sOut += NumberElement(u"InheritanceDepth", u"%d", m_nInheritanceDepth);
    sOut += NumberElement(u"ContainerSearchFlags", u"%d", m_nContainerSearchFlags);

    vl::sql::SQLQuery xQuery(GetPolicyLogHandle());
    vl::sql::SQLRowList xRows;
    VLStringWCHAR sEntries;
    // A failing query does not fail the export: Associations is then written without entries and
    // the result is still 0.
    if (VLSucceeded(
            xQuery.Execute(xRows,
                           u"SELECT ds.fdn AS fdn, ds.guid AS guid, ds.type AS type FROM ds_objects ds, "
                           u"policy_associations pa WHERE ds.id=pa.object_id AND pa.policy_id=?",
                           vl::sql::SQLParamList{vl::qv::Int64Param(m_nID)}))) {
        for (auto& xRow : xRows)
            sEntries += PutXMLElementString(Element(xRow[u"fdn"], u"FDN") + Element(xRow[u"guid"], u"GUID"),
                                            u"Entry", false);
    }
    sOut += PutXMLElementString(sEntries, u"Associations", false);
    return 0;
}

VLResult PolicyData::ToXML(VLStringWCHAR& sOut) {
    // Discards what sOut held. WriteXML is virtual, so a derived policy's elements land between
    // the same tags, and the closing tag is added even when it fails.
    sOut = u"<Policy>";
    const VLResult r = WriteXML(sOut);
    sOut += u"</Policy>";
    return r;
}

}  // namespace vl::qv::policy
