// One policy as the engine holds it: identity, description, how it selects
// users (query rules or a raw LDAP query), where it searches and the settings
// stored with it. Shared between threads and reference counted; every access
// takes the policy's lock and getters hand out copies (the rule list, which
// locks itself, by reference). The cache's policies are never changed in
// place: a writer changes a Clone and saves that, and the cache then reads
// the stored policy afresh.
#pragma once

#include <cstdint>
#include <utility>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/runtime/vl_log_handle.h"
#include "common/net/vl_event_component.h"
#include "engine/policy/qv_query_rule.h"

namespace vl::qv {
using PolicyID = std::int64_t;
}

namespace vl::qv::policy {

// The "Policy" log handle (category 4, own level 2) of the policy code.
VLLogHandle& GetPolicyLogHandle();

// Container search flags: only the direct children of each query target, or
// the whole subtree.
inline constexpr std::int32_t POLICY_SEARCH_CHILDREN = 2;
inline constexpr std::int32_t POLICY_SEARCH_SUBTREE = 3;

// Ordered (ordinal) sets of object identities: GUID or FDN texts.
using ObjectTextSet = vl::qv::event_monitor::EventNameSet;

class PolicyCache;
class PolicyDataRef;

class PolicyData : public CRefCountHeapOnly<CRefCountOneBasedImpl>, public CMTACritSecImpl {
public:
    PolicyData() = default;
    PolicyData(const PolicyData&) = delete;
    PolicyData& operator=(const PolicyData&) = delete;

    PolicyID GetID();
    VLStringWCHAR GetName();
    VLStringWCHAR GetDescription();
    QueryRuleList& GetQueryRules() { return m_xQueryRules; }
    VLStringWCHAR GetLdapQuery();
    bool GetUseLdap();
    bool IsEnabled();
    std::int32_t GetWeight();
    std::int32_t GetInheritanceFlags();
    std::int32_t GetInheritanceDepth();
    std::int32_t GetContainerSearchFlags();

    void SetName(const VLStringWCHAR& s);
    void SetDescription(const VLStringWCHAR& s);
    void SetLdapQuery(const VLStringWCHAR& s);
    void SetUseLdap(bool b);
    void SetEnabled(bool b);
    void SetContainerSearchFlags(std::int32_t n);
    void SetQueryRules(const QueryRuleList& xRules);

    // A policy of its own with every column of this one, its id too.
    PolicyDataRef Clone();

    // Copies the present columns of the policies row of the id. No row changes
    // nothing and answers 0; bFound tells whether there was one.
    virtual VLResult LoadFromDatabase(PolicyID nID);
    VLResult LoadFromDatabase(PolicyID nID, bool& bFound);
    // Appends the content elements (ID ... Associations), none indented.
    virtual VLResult WriteXML(VLStringWCHAR& sOut);
    // "<Policy>" + WriteXML + "</Policy>".
    VLResult ToXML(VLStringWCHAR& sOut);

    // The policy's objects, read under its lock: explicit inclusions and
    // exclusions and associations by GUID, associations and query targets by
    // FDN. A failing statement leaves the set empty and is the result.
    VLResult GetIncludedGUIDs(ObjectTextSet& xOut);
    VLResult GetExcludedGUIDs(ObjectTextSet& xOut);
    VLResult GetAssociatedGUIDs(ObjectTextSet& xOut);
    VLResult GetAssociatedFDNs(ObjectTextSet& xOut);
    VLResult GetQueryTargetFDNs(ObjectTextSet& xOut);

protected:
    ~PolicyData() override = default;

private:
    // Only storage gives a policy its id (the row's) or takes it back.
    friend class PolicyCache;
    void SetID(PolicyID nID);
    VLResult QueryObjects(const char16_t* pszSQL, const char16_t* pszColumn, ObjectTextSet& xOut);

    PolicyID m_nID = -1;
    VLStringWCHAR m_sName;
    VLStringWCHAR m_sDescription;
    QueryRuleList m_xQueryRules;
    VLStringWCHAR m_sLdapQuery;
    bool m_bUseLdap = false;
    std::int32_t m_nInheritanceFlags = 0;
    std::int32_t m_nInheritanceDepth = -1;
    std::int32_t m_nWeight = 0;
    bool m_bEnabled = true;
    std::int32_t m_nContainerSearchFlags = POLICY_SEARCH_CHILDREN;
};

// A counted handle to one policy: holds one reference of counter type 1 for
// as long as it points at the policy.
class PolicyDataRef {
public:
    PolicyDataRef() = default;
    // Takes a new reference to p (none for null).
    explicit PolicyDataRef(PolicyData* p) : m_p(p) {
        if (m_p != nullptr) m_p->AddRef(VL_REFCOUNT_TYPE_1);
    }
    PolicyDataRef(const PolicyDataRef& other) : PolicyDataRef(other.m_p) {}
    PolicyDataRef(PolicyDataRef&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    PolicyDataRef& operator=(PolicyDataRef other) noexcept {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~PolicyDataRef() { Reset(); }

    // Adopts the creator's reference of a new policy.
    static PolicyDataRef Adopt(PolicyData* p) {
        PolicyDataRef x;
        x.m_p = p;
        return x;
    }
    void Reset() {
        if (m_p != nullptr) std::exchange(m_p, nullptr)->Release(VL_REFCOUNT_TYPE_1);
    }
    // Gives up the reference to the caller, who must release it.
    PolicyData* Detach() { return std::exchange(m_p, nullptr); }
    PolicyData* Get() const { return m_p; }
    PolicyData* operator->() const { return m_p; }
    PolicyData& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    PolicyData* m_p = nullptr;
};

}  // namespace vl::qv::policy
