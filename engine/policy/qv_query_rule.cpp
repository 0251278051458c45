/*
 * Maps one query rule to an XML section whose entries are bound to the rule's fields.
 */
#include "engine/policy/qv_query_rule.h"

namespace vl::qv::policy {

VLResult QueryRule::BuildPropertyMap(CXMLPropertyMap& map) {
    using Row = CXMLPropertyMapEntry;
    map.push_back(Row::SectionBegin(u"QueryRule"));
    // Rows take addresses inside this object, so a copied rule needs its own map.
    map.push_back(Row::WString(u"AttributeName", &m_sAttributeName));
    map.push_back(Row::Int32(u"Operator", &m_nOperator, query_rule_equal));
    map.push_back(Row::WString(u"Value", &m_sValue));
    map.push_back(Row::SectionEnd());
    return VLR_SUCCESS;
}

}  // namespace vl::qv::policy
