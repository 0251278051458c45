// The filter of a policy's query rules and the synchronization-operations log.
#include "common/ds/vl_ds_escape.h"
#include "common/ds/vl_ds_schema.h"
#include "common/ds/vl_ds_value.h"
#include "common/runtime/vl_logger.h"
#include "engine/core/db/qv_schema_cache.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/policy/qv_policy_sync.h"

namespace vl::qv::policy {

// Null until InitializeSyncOperationsLog installs a logger and again after
// ReleaseSyncOperationsLog, so users must test it.
VLLogger* g_pxSyncOperationsLogger = nullptr;

namespace {

constexpr char16_t kSyncLogName[] = u"SyncOperations";
constexpr char16_t kAndOpener[] = u"(&";
constexpr char16_t kNotOpener[] = u"(!";
constexpr char16_t kCloser[] = u")";
// The long number names the directory's bitwise AND rule: the term matches when all bits of the
// value are set, whatever other bits the attribute has.
constexpr char16_t kNormalAccount[] = u"(userAccountControl:1.2.840.113556.1.4.803:=512)";
constexpr char16_t kAccountDisabled[] = u"(userAccountControl:1.2.840.113556.1.4.803:=2)";
constexpr char16_t kAccountEnabled[] = u"(!(userAccountControl:1.2.840.113556.1.4.803:=2))";
constexpr char16_t kPresence[] = u"*";
// Not looked up in the schema: BuildLdapFilter turns it into a test of the disabled bit. The
// comparison minds case, so another spelling is treated as a real attribute.
constexpr char16_t kAccountEnabledPseudo[] = u"userAccountEnabled";

// An assertion value in which "*" stays a wildcard: every other special
// character is escaped, so a value can never change the filter's structure.
// A run of asterisks is one wildcard (the directory refuses an empty
// substring between two).
VLStringWCHAR EscapeKeepingWildcards(const VLStringWCHAR& sValue) {
    VLStringWCHAR sOut;
    std::size_t nStart = 0;
    for (;;) {
        const std::size_t nStar = sValue.find(u'*', nStart);
        // Without a further star nStar is npos and the length reaches past the end, so substr
        // takes the whole rest.
        sOut += vl::ds::EscapeLDAPFilterValue(sValue.substr(nStart, nStar - nStart));
        if (nStar == VLStringWCHAR::npos) return sOut;
        // Adds a star only if the output does not already end in one: "a**b" becomes "a*b", and
        // "**" becomes "*".
        if (sOut.empty() || sOut.back() != u'*') sOut += u'*';
        nStart = nStar + 1;
    }
}

bool IsSubstringKind(std::int32_t eKind) {
    return eKind == vl::ds::ds_attribute_value_type_case_exact_string ||
           eKind == vl::ds::ds_attribute_value_type_case_ignore_string ||
           eKind == vl::ds::ds_attribute_value_type_printable_string;
}

bool IsDNKind(std::int32_t eKind) {
    return eKind == vl::ds::ds_attribute_value_type_dn ||
           eKind == vl::ds::ds_attribute_value_type_dn_with_string;
}

// The term of one rule on a real attribute of kind eKind.
VLResult AppendRuleTerm(const QueryRule& xRule, std::int32_t eKind, VLStringWCHAR& sFilter) {
    VLStringWCHAR sValue = xRule.m_sValue;
    if (eKind == vl::ds::ds_attribute_value_type_boolean) {
        // The directory's Boolean syntax matches only these two texts.
        bool b = false;
        // Any text becomes TRUE or FALSE, an empty one FALSE, so a Boolean rule never reaches the
        // forms for empty values below.
        ParseBooleanValue(sValue, b);
        sValue = b ? u"TRUE" : u"FALSE";
    }
    const VLStringWCHAR& sName = xRule.m_sAttributeName;
    switch (xRule.m_nOperator) {
        case query_rule_equal:
        case query_rule_not_equal: {
            // An empty value turns the sense round, because its term tests presence. Equal to ""
            // gives (!(cn=*)), no value at all; not equal to "" gives (cn=*); not equal to "x"
            // gives (!(cn=x)).
            const bool bNegated = (xRule.m_nOperator == query_rule_equal) == sValue.empty();
            const VLStringWCHAR sAssertion =
                sValue.empty() ? VLStringWCHAR(kPresence) : EscapeKeepingWildcards(sValue);
            const VLStringWCHAR sTerm = u"(" + sName + u"=" + sAssertion + kCloser;
            sFilter += bNegated ? kNotOpener + sTerm + kCloser : sTerm;
            return VLR_SUCCESS;
        }
        case query_rule_contains:
        case query_rule_does_not_contain: {
            VLStringWCHAR sAssertion;
            if (IsSubstringKind(eKind)) {
                // An empty value contains nothing: any value, the presence form.
                sAssertion = EscapeKeepingWildcards(u"*" + sValue + u"*");
            } else if (IsDNKind(eKind)) {
                // DN syntax has no substring match, so no stars are put around the value and
                // "contains" compares the whole name.
                sAssertion = sValue.empty() ? VLStringWCHAR(kPresence) : EscapeKeepingWildcards(sValue);
            } else {
                // Other kinds, such as numbers, can be neither searched for a part nor compared as
                // a name, so the rule is refused.
                return VLR_INVALID_DATA;
            }
            const VLStringWCHAR sTerm = u"(" + sName + u"=" + sAssertion + kCloser;
            // The negated form also matches objects that have no value for the attribute.
            sFilter +=
                xRule.m_nOperator == query_rule_does_not_contain ? kNotOpener + sTerm + kCloser : sTerm;
            return VLR_SUCCESS;
        }
        case query_rule_greater:
        case query_rule_greater_or_equal:
        case query_rule_less:
        case query_rule_less_or_equal: {
            // An ordering assertion has no wildcards and no presence form.
            if (sValue.empty()) return VLR_INVALID_DATA;
            const bool bGreater =
                xRule.m_nOperator == query_rule_greater || xRule.m_nOperator == query_rule_greater_or_equal;
            // Escapes stars too, unlike the terms above, so a "*" here is an ordinary character.
            const VLStringWCHAR sValueText = vl::ds::EscapeLDAPFilterValue(sValue);
            const VLStringWCHAR sTerm = u"(" + sName + (bGreater ? u">=" : u"<=") + sValueText + kCloser;
            // LDAP filters have only >= and <=, so greater than 5 is written as (&(n>=5)(!(n=5))).
            if (xRule.m_nOperator == query_rule_greater || xRule.m_nOperator == query_rule_less) {
                // Strictly: ordered and not equal.
                sFilter += kAndOpener + sTerm + kNotOpener + u"(" + sName + u"=" + sValueText + kCloser +
                           kCloser + kCloser;
            } else {
                sFilter += sTerm;
            }
            return VLR_SUCCESS;
        }
        default:
            return VLR_INVALID_DATA;
    }
}

}  // namespace

bool InitializeSyncOperationsLog() {
    vl::qv::engine::QVGlobalState* pState = vl::qv::engine::GetGlobalState();
    if (pState == nullptr) return false;
    // Allocated before the old logger is released, so running out of memory leaves the old one in
    // place.
    auto* pLogger = new (std::nothrow) VLLogger();
    if (pLogger == nullptr) return false;
    ReleaseSyncOperationsLog();
    g_pxSyncOperationsLogger = pLogger;

    vl::qv::engine::QVConfig& xConfig = pState->GetConfig();
    std::uint32_t nRolloverType = 0;
    std::uint64_t nRetentionLimit = 0;
    std::uint32_t nRetentionCount = 0;
    bool bOk = xConfig.GetLogRollover(nRolloverType, nRetentionLimit, nRetentionCount);
    // The call stands before "&& bOk" here and below, so each setting is still tried after an
    // earlier one failed.
    bOk = pLogger->Configure(kSyncLogName, xConfig.GetLogPath(), kSyncLogName, nRolloverType, nRetentionLimit,
                             nRetentionCount) &&
          bOk;
    bOk = pLogger->SetAppName(kSyncLogName) && bOk;
    bOk = pLogger->SetLogFileDefaultLevel(VL_LOG_LEVEL_INFORMATIONAL) && bOk;
    bOk = pLogger->SetConErrDefaultLevel(VL_LOG_LEVEL_DISABLED) && bOk;
    bOk = pLogger->SetUseUTCTime(false) && bOk;
    bOk = pLogger->AddCategory(SYNC_OPERATIONS_LOG_CATEGORY, u"Synchronization Operations") && bOk;
    // False does not mean that no logger is installed: the global already points at the new one,
    // and ReleaseSyncOperationsLog must still let go of it.
    if (!pLogger->Start()) return false;
    return bOk;
}

void ReleaseSyncOperationsLog() {
    VLLogger* pLogger = g_pxSyncOperationsLogger;
    // Cleared before the stop, so that later readers of the global find null and a second call
    // returns at once.
    g_pxSyncOperationsLogger = nullptr;
    if (pLogger == nullptr) return;
    pLogger->Stop(false);
    pLogger->CompleteStop();
    pLogger->Release();
}

VLResult ParseBooleanValue(const VLStringWCHAR& sText, bool& bValue) {
    VLStringWCHAR s = sText;
    LowerCaseWString(s);
    // Everything else is false, empty text and values with blanks around them included; the result
    // is success either way.
    bValue = s == u"yes" || s == u"true" || s == u"on" || s == u"1";
    return VLR_SUCCESS;
}

VLResult BuildLdapFilter(QueryRuleList& xRules, VLStringWCHAR& sFilter) {
    // Each rule adds one term inside this AND, so an object must meet all of them and be a normal
    // account. An empty rule list gives just the account term. On an error sFilter is left without
    // its closing bracket, so use it only after success.
    sFilter = VLStringWCHAR(kAndOpener) + kNormalAccount;
    const std::uint32_t nCount = xRules.GetCount();
    vl::qv::engine::QVGlobalState* pState = vl::qv::engine::GetGlobalState();
    for (std::uint32_t i = 0; i < nCount; ++i) {
        QueryRule xRule;
        // The count was read before the loop, so a list that has shrunk since then ends the build
        // here.
        if (!xRules.GetAt(i, xRule)) return VLR_INVALID_DATA;
        if (xRule.m_sAttributeName == kAccountEnabledPseudo) {
            bool b = false;
            ParseBooleanValue(xRule.m_sValue, b);
            // "yes" with equal and "no" with not equal both ask for enabled accounts; "no" with
            // equal and "yes" with not equal ask for disabled ones.
            const bool bEnabled = (b && xRule.m_nOperator == query_rule_equal) ||
                                  (!b && xRule.m_nOperator == query_rule_not_equal);
            sFilter += bEnabled ? kAccountEnabled : kAccountDisabled;
            continue;
        }
        vl::qv::SchemaAttributeCache* pCache =
            pState != nullptr ? pState->GetSchemaAttributeCache() : nullptr;
        // Reached only for real attributes, so rules on the pseudo attribute alone work without a
        // global state or a schema cache.
        if (pCache == nullptr) return VLR_DS_OBJECT_NOT_FOUND;
        vl::ds::schema::VLDSSchemaAttribute xAttribute;
        // The schema gives the attribute's kind, which decides the form of the term; a failed
        // look-up ends the build with its own result.
        if (const VLResult r = pCache->GetAttribute(xRule.m_sAttributeName, xAttribute); r != VLR_SUCCESS)
            return r;
        if (const VLResult r = AppendRuleTerm(xRule, xAttribute.m_eValueType, sFilter); r != VLR_SUCCESS)
            return r;
    }
    sFilter += kCloser;
    return VLR_SUCCESS;
}

}  // namespace vl::qv::policy
