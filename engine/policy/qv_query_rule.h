// Query rules (one condition on one user attribute), the rule list every
// policy and preview holds, and the parameters of a membership preview of a
// policy being edited.
#pragma once

#include <cstdint>
#include <set>

#include "common/core/vl_list.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml_persistence.h"

namespace vl::qv::policy {

// Comparison codes of a rule.
enum query_rule_operator : std::int32_t {
    query_rule_equal = 0,  // an empty value: the attribute is absent
    query_rule_not_equal = 1,
    query_rule_greater = 2,
    query_rule_greater_or_equal = 3,
    query_rule_less = 4,
    query_rule_less_or_equal = 5,
    query_rule_contains = 6,
    query_rule_does_not_contain = 7,
};

// One rule; XML element "QueryRule" with "AttributeName", "Operator" (0 when
// missing) and "Value". A value inside a locked list: no lock of its own.
class QueryRule : public CXMLObject {
public:
    QueryRule() = default;
    QueryRule(const QueryRule&) = default;
    QueryRule& operator=(const QueryRule&) = default;
    ~QueryRule() override = default;

    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

    VLStringWCHAR m_sAttributeName;  // lDAPDisplayName or "userAccountEnabled"
    std::int32_t m_nOperator = query_rule_equal;
    VLStringWCHAR m_sValue;
};

// Every rule list of the system: "QueryRules" enclosing "QueryRule" items.
class QueryRuleList : public VLListXML<QueryRule> {
public:
    QueryRuleList() : VLListXML<QueryRule>(u"QueryRules", u"QueryRule") {}
};

// The complete description of a policy being edited, handed from the policy
// page to the membership preview through the engine globals.
class PreviewParams {
public:
    PreviewParams() = default;
    PreviewParams(const PreviewParams&) = default;
    PreviewParams& operator=(const PreviewParams&) = default;
    virtual ~PreviewParams() = default;

    std::int32_t m_bSearchSubContainers = 1;  // whole subtree of each query target
    VLStringWCHAR m_sTargetGroupFDN;          // empty: no parameters (expired or never stored)
    QueryRuleList m_xQueryRules;
    VLStringWCHAR m_sLdapQuery;
    bool m_bUseLdap = false;
    std::set<VLStringWCHAR> m_xQueryTargets;  // container FDNs
    std::set<VLStringWCHAR> m_xIncludedGUIDs;
    std::set<VLStringWCHAR> m_xExcludedGUIDs;
};

}  // namespace vl::qv::policy
