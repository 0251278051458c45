/*
 * Binds to one directory object and runs reads, changes and searches on it through the shared
 * connection pool. Open picks the server and fixes endpoint, settings and credential for the
 * object's lifetime; the later operations go through RunOp, which borrows a connection for one
 * call and records the LDAP result and diagnostic. Attribute values are served from a cache that
 * Open, GetInfo and GetInfoEx fill, so Get never touches the network and changes become visible
 * only after another read.
 */
#include "common/ds/adsi/vl_adsi.h"

// libldap after our headers: its macros share names with vl::ldap_rc.
#include <ldap.h>
#include <strings.h>

namespace vl::adsi {

// pOut is set only on full success. On failure it stays empty and the half-built object goes away
// with its diagnostic, so the HRESULT is all the caller gets.
HRESULT ADsObject::Open(const BindTarget& xTarget, const Credential& xCredential, std::uint32_t nFlags,
                        std::shared_ptr<ADsObject>& pOut) {
    pOut.reset();
    std::shared_ptr<ADsObject> p(new ADsObject());
    if (GetSettings(p->m_xSettings) != VLR_SUCCESS) return E_FAIL;
    if (xCredential.IsEmpty()) return E_INVALIDARG;
    p->m_xCredential = xCredential;
    // The root DSE is addressed by the empty DN, which CreateChild, DeleteChild and DeleteObject
    // test for later.
    p->m_sDN = strcasecmp(xTarget.sDN.c_str(), "rootDSE") == 0 ? std::string() : xTarget.sDN;
    std::vector<std::string> xHosts;
    if (!xTarget.sServer.empty()) {
        xHosts.push_back(xTarget.sServer);
    } else {
        const std::string sDomain = DomainDNSFromDN(p->m_sDN);
        const int rc = LocateDomainControllers(p->m_xSettings, sDomain, xTarget.bGC, xHosts);
        if (rc != LDAP_SUCCESS) return LdapResultToHRESULT(rc);
    }
    int rc = LDAP_SERVER_DOWN;
    for (const auto& sHost : xHosts) {
        const int nPort = xTarget.nPort != 0 ? xTarget.nPort : p->m_xSettings.PortFor(xTarget.bGC);
        // Set before each attempt, so after the loop it names the host that answered, and later
        // operations stay on that host.
        p->m_xEndpoint = Endpoint{sHost, nPort, xTarget.bGC};
        // A fast bind leaves the cache empty: Get returns E_ADS_PROPERTY_NOT_FOUND until GetInfo
        // or GetInfoEx has run.
        if ((nFlags & kFastBind) != 0) {
            // No read: only prove that a bound connection exists.
            ConnectionPool::Lease xLease;
            rc = ConnectionPool::Instance().Acquire(p->m_xEndpoint, p->m_xSettings, p->m_xCredential, xLease,
                                                    &p->m_sLastDiagnostic);
        } else {
            Entry xEntry;
            rc = ConnectionPool::Instance().Run(
                p->m_xEndpoint, p->m_xSettings, p->m_xCredential,
                [&](Connection& c) { return c.Read(p->m_sDN, {}, xEntry); }, &p->m_sLastDiagnostic);
            if (rc == LDAP_SUCCESS) p->m_xCache = std::move(xEntry);
        }
        // Only a connection failure moves on to the next host. An answer such as "no such object"
        // is final, since the server was reached.
        if (!IsConnectFailure(rc)) break;
    }
    p->m_nLastLDAP = rc;
    if (rc != LDAP_SUCCESS) return LdapResultToHRESULT(rc);
    pOut = std::move(p);
    return S_OK;
}

HRESULT ADsObject::RunOp(const std::function<int(Connection&)>& fn, int nReferralHops) {
    // Cleared first because Run fills it only on failure; otherwise a success would still show the
    // text of an earlier error.
    m_sLastDiagnostic.clear();
    m_nLastLDAP = ConnectionPool::Instance().Run(m_xEndpoint, m_xSettings, m_xCredential, fn,
                                                 &m_sLastDiagnostic, nReferralHops);
    return LdapResultToHRESULT(m_nLastLDAP);
}

HRESULT ADsObject::GetInfo() {
    Entry xEntry;
    const HRESULT hr = RunOp([&](Connection& c) { return c.Read(m_sDN, {}, xEntry); });
    // Read into a local entry and moved over only on success, so a failed refresh keeps the old
    // values.
    if (hr >= 0) m_xCache = std::move(xEntry);
    return hr;
}

HRESULT ADsObject::GetInfoEx(const std::vector<std::string>& xAttributes, std::uint32_t nSDFlags) {
    Entry xEntry;
    const HRESULT hr = RunOp([&](Connection& c) { return c.Read(m_sDN, xAttributes, xEntry, nSDFlags); });
    if (hr < 0) return hr;
    // Asked-for attributes replace their cached values; an asked-for
    // attribute the object does not have leaves the cache.
    for (const auto& sName : xAttributes) m_xCache.xAttributes.erase(sName);
    for (auto& [sName, xValues] : xEntry.xAttributes) m_xCache.xAttributes[sName] = std::move(xValues);
    m_xCache.sDN = xEntry.sDN;
    return hr;
}

HRESULT ADsObject::Get(const std::string& sAttribute, ValueList& xOut) const {
    xOut.clear();
    const auto it = m_xCache.xAttributes.find(sAttribute);
    if (it == m_xCache.xAttributes.end()) return E_ADS_PROPERTY_NOT_FOUND;
    xOut = it->second;
    return S_OK;
}

// The cache is not touched: Get returns the old values until the next GetInfo or GetInfoEx. With
// no hops allowed, a referral comes back as the result.
HRESULT ADsObject::SetInfo(const std::vector<Modification>& xChanges, std::uint32_t nSDFlags,
                           bool bChaseReferrals) {
    return RunOp([&](Connection& c) { return c.Modify(m_sDN, xChanges, nSDFlags); },
                 bChaseReferrals ? ConnectionPool::kReferralHops : 0);
}

HRESULT ADsObject::CreateChild(const std::string& sRDN, const AttributeMap& xAttributes) {
    if (sRDN.empty()) return E_INVALIDARG;
    // "CN=a" below "DC=x" becomes "CN=a,DC=x". The RDN is joined as given, so special characters
    // must already be escaped.
    const std::string sDN = m_sDN.empty() ? sRDN : sRDN + "," + m_sDN;
    return RunOp([&](Connection& c) { return c.Add(sDN, xAttributes); });
}

HRESULT ADsObject::DeleteChild(const std::string& sRDN) {
    if (sRDN.empty()) return E_INVALIDARG;
    const std::string sDN = m_sDN.empty() ? sRDN : sRDN + "," + m_sDN;
    return RunOp([&](Connection& c) { return c.Delete(sDN); });
}

HRESULT ADsObject::DeleteObject() {
    if (m_sDN.empty()) return E_INVALIDARG;
    return RunOp([&](Connection& c) { return c.Delete(m_sDN); });
}

HRESULT ADsObject::Search(const std::string& sFilter, int nScope, const std::vector<std::string>& xAttributes,
                          std::vector<Entry>& xOut, std::uint32_t nSDFlags, int nSizeLimit) {
    xOut.clear();
    return RunOp([&](Connection& c) {
        return c.Search(m_sDN, nScope, sFilter, xAttributes, xOut, nSDFlags, nSizeLimit);
    });
}

HRESULT ADsObject::SearchEach(const std::string& sFilter, int nScope,
                              const std::vector<std::string>& xAttributes, int nPageSize,
                              const std::vector<std::string>& xControlOIDs,
                              const std::function<bool(Entry&)>& fnEntry,
                              std::vector<std::string>* pReferences) {
    // Lives outside the lambda because Run may call it a second time on a new connection. It is
    // set before the callback runs, so even one delivered entry rules out a repeat.
    bool bHandedOut = false;
    return RunOp([&](Connection& c) {
        if (bHandedOut) return static_cast<int>(LDAP_OTHER);  // a retry would repeat entries
        // A first attempt that broke before any entry may have left references; the retry would
        // list them twice.
        if (pReferences != nullptr) pReferences->clear();
        return c.SearchEach(
            m_sDN, nScope, sFilter, xAttributes, nPageSize, xControlOIDs,
            [&](Entry& e) {
                bHandedOut = true;
                return fnEntry(e);
            },
            pReferences);
    });
}

}  // namespace vl::adsi
