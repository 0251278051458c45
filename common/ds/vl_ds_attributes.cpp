/*
 * Reads attribute values of Active Directory objects and turns them into typed values. A read
 * checks the context, binds to the path, fetches the raw strings and then asks for the attribute's
 * value kind, which comes from the schema partition and is kept in the context's schema cache. The
 * schema look-up itself uses the single-value reader, so rootDSE reads and the few schema
 * attributes take paths that need no look-up; without them the two would call each other forever.
 * The typed readers and the existence test are thin layers over the multi-attribute reader, which
 * also handles ranged reads of large attributes.
 */
#include "common/ds/vl_ds_attributes.h"

#include <charconv>
#include <strings.h>

#include "common/core/vl_format.h"
#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_adsbind.h"
#include "common/ds/vl_ds_escape.h"
#include "common/ds/vl_ds_expand.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_schema.h"
#include "common/ds/vl_ds_search.h"
#include "common/ds/vl_ds_vocabulary.h"

namespace vl::ds_ad {

using namespace vl::ds;

namespace {

// In a ranged read this code means that the window starts past the last value, so the window loop
// treats it as the end and not as an error.
constexpr HRESULT kRangeEnd = static_cast<HRESULT>(0x80072020u);  // ERROR_DS_OPERATIONS_ERROR
// A fast bind in ADSI does not check that the object exists, so a missing object may show up only
// at the first read after a successful open.
constexpr std::uint32_t kReadBindFlags = ADS_SECURE_AUTHENTICATION | ADS_FAST_BIND;

// Run at the start of the public reads that use a context. Any failure of the context's own check
// is reported as one code, and contexts of another directory type are refused because the code
// below speaks ADSI only.
VLResult Guard(VLDSContext& xContext) {
    const VLResult r = xContext.CheckGuard();
    if (r != VLR_SUCCESS) return VLR_NOT_ACTIVE_SECURITY_CONTEXT;
    if (xContext.m_nType != ds_type_active_directory) return VLR_DS_CONTEXT_TYPE_MISMATCH;
    return VLR_SUCCESS;
}

// Tells whether a value kind can be handed out as text. GetTrustParent and GetMemberFDNs use it to
// refuse a value of another kind with VLR_DS_INVALID_SYNTAX.
bool IsStringKind(std::int32_t e) {
    switch (e) {
        case 2:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 11:
        case 12:
            return true;
        default:
            return false;
    }
}

// The schema's own attributes, read while the schema facts of an attribute
// are being found (asking the schema about them would never end).
std::int32_t SchemaAttributeKind(const VLStringWCHAR& sName) {
    // The comparison is case-sensitive, so the reads in GetAttributeSyntax must spell these names
    // exactly as here; any other spelling would go back to the schema look-up.
    if (sName == u"oMSyntax") return ds_attribute_value_type_integer;
    if (sName == u"isSingleValued") return ds_attribute_value_type_boolean;
    if (sName == u"attributeSyntax") return ds_attribute_value_type_object_class;
    if (sName == u"lDAPDisplayName") return ds_attribute_value_type_case_ignore_string;
    return ds_attribute_value_type_empty;
}

// Value type and single-valued flag of an attribute that exists on rootDSE but has no schema
// object. GetAttributeSyntax falls back to this table when its schema search finds nothing.
struct RootDSEFact {
    const char16_t* pszName;
    std::int32_t nType;
    bool bSingle;
};
constexpr RootDSEFact kRootDSE[] = {
    {u"configurationNamingContext", 3, true},
    {u"currentTime", 3, true},
    {u"defaultNamingContext", 3, true},
    {u"dnsHostName", 3, true},
    {u"domainControllerFunctionality", 3, true},
    {u"domainFunctionality", 3, true},
    {u"dsServiceName", 3, true},
    {u"forestFunctionality", 3, true},
    {u"highestCommittedUSN", 3, true},
    {u"isGlobalCatalogReady", 3, true},
    {u"isSynchronized", 3, true},
    {u"ldapServiceName", 3, true},
    {u"rootDomainNamingContext", 3, true},
    {u"schemaNamingContext", 3, true},
    {u"serverName", 3, true},
    {u"subschemaSubentry", 3, true},
    {u"namingContexts", 3, false},
    {u"supportedCapabilities", 3, false},
    {u"supportedControl", 3, false},
    {u"supportedLDAPPolicies", 3, false},
    {u"supportedLDAPVersion", 3, false},
    {u"supportedSASLMechanisms", 3, false},
    {u"schemaUpdateNow", 4, true},
};

// The value kind an attribute's values are read as.
VLResult KindOf(VLDSContext& xContext, const VLStringWCHAR& sName, std::int32_t& nKind) {
    // A kind other than 0 comes from the fixed list and ends the call here, which is what stops
    // the recursion between value reads and schema look-ups.
    nKind = SchemaAttributeKind(sName);
    if (nKind != 0) return VLR_SUCCESS;
    bool bSingle = false;
    std::int32_t nVariant = 0;
    return GetAttributeSyntax(nKind, bSingle, xContext, sName, nVariant);
}

// "member;range=1000-1999" -> true with the high end ("1999" or "*") when the
// name is the ranged form of sBase.
bool RangedName(const std::string& sAttr, const std::string& sBase, std::string& sHigh) {
    const std::string sPrefix = sBase + ";range=";
    // At least one character must follow the prefix. For sBase "member" the prefix has 13
    // characters, so in "member;range=0-999" the dash is found at index 14 and sHigh becomes
    // "999".
    if (sAttr.size() <= sPrefix.size() || strncasecmp(sAttr.c_str(), sPrefix.c_str(), sPrefix.size()) != 0)
        return false;
    const auto nDash = sAttr.find('-', sPrefix.size());
    if (nDash == std::string::npos) return false;
    sHigh = sAttr.substr(nDash + 1);
    return true;
}

}  // namespace

// Reads exactly one value. The checks run in the order context, path and name, output pointer, and
// the output is cleared only after they pass, so a refused call leaves the old value in place.
VLResult GetAttributeValueEx(VLDSAttributeValue* pValue, VLDSContext& xContext, const VLADsPath& xPath,
                             const VLStringWCHAR& sAttribute) {
    VLResult r = Guard(xContext);
    if (!VLSucceeded(r)) return r;
    if (!xPath.m_bValid || sAttribute.empty()) return VLR_INVALID_PARAMETER;
    if (pValue == nullptr) return VLR_NULL_POINTER;
    pValue->Clear();
    const std::string sName = vl::WStringToUTF8(sAttribute);
    // rootDSE values are stored as case-insensitive text without asking for their kind.
    // GetAttributeSyntax reads schemaNamingContext through this branch, so a look-up of the kind
    // here would recurse.
    if (xPath.m_bIsRootDSE) {
        VLADsObjectPtr p;
        HRESULT hr = xADsOpenObject(xContext, xPath, u"", u"", kReadBindFlags, p);
        if (hr < 0) {
            r = vl::TranslateHRESULT(hr);
            ds::DSToolsLogF(
                DSTOOLS_LEVEL_VERBOSE,
                u"vl::ds_ad::GetAttributeValueEx() - Called vl::ds_ad::xADsGetObject(xDSContext, L\"%ls\", "
                u"...), HRESULT = "
                u"%08x, Result = %d.",
                xPath.GetPath(), static_cast<std::uint32_t>(hr), r);
            return r;
        }
        vl::adsi::ValueList x;
        // GetInfoEx requests just this attribute, and Get then reads what was fetched.
        hr = p->GetInfoEx({sName});
        if (hr >= 0) hr = p->Get(sName, x);
        if (hr < 0) {
            r = vl::TranslateHRESULT(hr);
            ds::DSToolsLogF(
                DSTOOLS_LEVEL_VERBOSE,
                u"vl::ds_ad::GetAttributeValueEx() - Called piInterface-Get(L\"%ls\", ...), HRESULT = %08x, "
                u"Result = %d.",
                sAttribute, static_cast<std::uint32_t>(hr), r);
            return r;
        }
        // 17 is the code for several values where one was asked for. No value at all gives
        // VLR_INVALID_DATA in this branch, but VLR_DS_ATTRIBUTE_NOT_FOUND in the branch for DN
        // objects.
        if (x.size() > 1) return 17;
        if (x.empty()) return VLR_INVALID_DATA;
        pValue->SetAsCaseIgnoreString(vl::UTF8ToWString(x.front()));
        return pValue->IsEmpty() ? VLR_INVALID_DATA : VLR_SUCCESS;
    }
    if (!xPath.HasDNObject()) return VLR_INVALID_DATA;
    VLADsObjectPtr p;
    HRESULT hr = xADsOpenObject(xContext, xPath, u"", u"", kReadBindFlags, p);
    if (hr < 0) {
        r = vl::TranslateHRESULT(hr);
        ds::DSToolsLogF(
            DSTOOLS_LEVEL_VERBOSE,
            u"vl::ds_ad::GetAttributeValueEx() - Called vl::ds_ad::xADsGetObject(xDSContext, L\"%ls\", ...), "
            u"HRESULT = "
            u"%08x, Result = %d.",
            xPath.GetPath(), static_cast<std::uint32_t>(hr), r);
        return r;
    }
    hr = p->GetInfoEx({sName});
    if (hr < 0) {
        r = vl::TranslateHRESULT(hr);
        ds::DSToolsLogF(
            DSTOOLS_LEVEL_VERBOSE,
            u"vl::ds_ad::GetAttributeValueEx() - Called piInterface->GetObjectAttributes(L\"%ls\", ...), "
            u"HRESULT = %08x, "
            u"Result = %d.",
            sAttribute, static_cast<std::uint32_t>(hr), r);
        return r;
    }
    vl::adsi::ValueList x;
    // A failed Get and an empty list both mean that the attribute is not set on the object.
    if (p->Get(sName, x) < 0 || x.empty()) return VLR_DS_ATTRIBUTE_NOT_FOUND;
    if (x.size() > 1) return 17;
    std::int32_t nKind = 0;
    // The kind is looked up only once there is a value to convert, so an unset attribute costs no
    // schema search. The look-up may call this function again for the schema object, but with its
    // own value and path.
    r = KindOf(xContext, sAttribute, nKind);
    if (!VLSucceeded(r)) return r;
    if (!pValue->SetFromLDAPValue(nKind, x.front()) || pValue->IsEmpty()) return VLR_INVALID_DATA;
    return VLR_SUCCESS;
}

// Works in one of three modes, chosen by the names. {"cn", "mail"} is one plain request for both;
// "member;range=5-10" is one request with the caller's own options; "member;" with nothing after
// the semicolon reads all values window by window. In the last two modes the values are filed
// under the base name "member".
VLResult GetAttributeValueMultiEx(const vl::VLStringListW& xNames, VLDSContext& xContext,
                                  const VLADsPath& xPath, VLDSAttributeNameValuesMap& xOut) {
    xOut.clear();
    VLResult r = Guard(xContext);
    if (!VLSucceeded(r)) return r;
    if (!xPath.m_bValid) return VLR_INVALID_PARAMETER;
    std::size_t nNames = 0;
    bool bRanged = false;
    VLStringWCHAR sBase, sOptions;
    for (const auto& s : xNames) {
        if (s.empty()) continue;
        ++nNames;
        const std::size_t nSemi = s.find(u';');
        if (nSemi == VLStringWCHAR::npos) continue;
        // A semicolon at the start leaves no attribute name to ask for.
        if (nSemi == 0) return VLR_INVALID_PARAMETER;
        bRanged = true;
        sBase = s.substr(0, nSemi);
        sOptions = s.substr(nSemi + 1);
    }
    // A ranged name must stand alone, because sBase and sOptions hold the parts of a single name.
    if (nNames == 0 || (bRanged && nNames > 1)) return VLR_INVALID_PARAMETER;

    VLADsObjectPtr p;
    HRESULT hr = xADsOpenObject(xContext, xPath, u"", u"", kReadBindFlags, p);
    if (hr < 0) {
        r = vl::TranslateHRESULT(hr);
        ds::DSToolsLogF(
            DSTOOLS_LEVEL_VERBOSE,
            u"vl::ds_ad::GetAttributeValueMultiEx() - Called vl::ds_ad::xADsGetObject(xDSContext, L\"%ls\", "
            u"...), "
            u"HRESULT = %08x, Result = %d.",
            xPath.GetPath(), static_cast<std::uint32_t>(hr), r);
        return r;
    }
    // Every failure after the bind goes through here, so the caller never gets a partly filled map
    // together with an error.
    auto fail = [&](VLResult rFail) {
        xOut.clear();
        return rFail;
    };
    auto logInfoEx = [&](HRESULT h, VLResult rr) {
        ds::DSToolsLogF(
            DSTOOLS_LEVEL_VERBOSE,
            u"vl::ds_ad::GetAttributeValueMultiEx() - Called piIADs-GetInfoEx(...), HRESULT = %08x, Result = "
            u"%d.",
            static_cast<std::uint32_t>(h), rr);
    };

    if (!bRanged) {
        std::vector<std::string> xRequest;
        for (const auto& s : xNames) {
            if (!s.empty()) xRequest.push_back(vl::WStringToUTF8(s));
        }
        // All names travel in one request; the loop below only picks the results apart and
        // converts them.
        hr = p->GetInfoEx(xRequest);
        if (hr < 0) {
            r = vl::TranslateHRESULT(hr);
            logInfoEx(hr, r);
            return fail(r);
        }
        for (const auto& s : xNames) {
            std::int32_t nKind = 0;
            r = s.empty() ? VLR_INVALID_PARAMETER : KindOf(xContext, s, nKind);
            if (!VLSucceeded(r)) return fail(r);
            vl::adsi::ValueList x;
            hr = p->Get(vl::WStringToUTF8(s), x);
            if (hr < 0 || x.empty()) continue;  // not set: no entry
            // The key is the name as the caller spelled it, without change to the server's
            // spelling. ReadEntry depends on this when it looks its entry up.
            r = xOut[s].SetFromLDAPValues(nKind, x);
            if (!VLSucceeded(r)) {
                ds::DSToolsLogF(DSTOOLS_LEVEL_ERROR,
                                u"vl::ds_ad::GetAttributeValueMultiEx() - Called "
                                u"xAttrNameAndValuesMap[L\"%ls\"].SetValues(vPropertyValue), "
                                u", Result = %d.",
                                s, r);
                return fail(r);
            }
        }
        // An empty map means that the object was read but has none of the attributes. ObjectExists
        // relies on this being a different code from a missing object.
        return xOut.empty() ? VLR_DS_ATTRIBUTE_NOT_FOUND : VLR_SUCCESS;
    }

    std::int32_t nKind = 0;
    // The schema knows only the base name, so the options are cut off before the look-up.
    r = KindOf(xContext, sBase, nKind);
    if (!VLSucceeded(r)) return fail(r);
    const std::string sBase8 = vl::WStringToUTF8(sBase);
    if (!sOptions.empty()) {
        // Options of the caller's own ("member;range=5-10"): one request with
        // them, the values the server gives filed under the base name.
        hr = p->GetInfoEx({vl::WStringToUTF8(sBase + u";" + sOptions)});
        if (hr < 0) {
            r = vl::TranslateHRESULT(hr);
            logInfoEx(hr, r);
            return fail(r);
        }
        vl::adsi::ValueList x;
        // A failed Get is not an error here: the map stays empty and the return below reports the
        // attribute as not found.
        if (p->Get(sBase8, x) >= 0 && !x.empty()) {
            r = xOut[sBase].SetFromLDAPValues(nKind, x);
            if (!VLSucceeded(r)) return fail(r);
        }
        return xOut.empty() ? VLR_DS_ATTRIBUTE_NOT_FOUND : VLR_SUCCESS;
    }
    // Windows of 1000 values until the server says the range is complete.
    std::uint64_t nLow = 0;
    // With 2500 members the first request is "member;range=0-999". An answer with the high end 999
    // sets nLow to 1000, the next request is 1000-1999, and the third answer comes back as
    // "2000-*", which ends the loop. The buffers are declared inside the loop so that nothing from
    // one window reaches the next.
    for (;;) {
        const std::uint64_t nHigh = nLow + DS_RANGE_WINDOW - 1;
        const std::string sRequest = sBase8 + ";range=" + std::to_string(nLow) + "-" + std::to_string(nHigh);
        vl::adsi::ValueList xValues;
        std::string sReturnedHigh;
        bool bPlain = false;
        hr = p->SearchEach("(objectClass=*)", vl::adsi::kScopeBase, {sRequest}, 0, {},
                           [&](vl::adsi::Entry& e) {
                               // The server names the attribute in its answer either with the
                               // range it really served or, when it returns the whole set, with
                               // the plain name. Both are matched without regard to case.
                               for (auto& [sAttr, x] : e.xAttributes) {
                                   if (RangedName(sAttr, sBase8, sReturnedHigh)) {
                                       xValues = std::move(x);
                                   } else if (strcasecmp(sAttr.c_str(), sBase8.c_str()) == 0) {
                                       xValues = std::move(x);
                                       bPlain = true;
                                   }
                               }
                               return true;
                           });
        // This happens when the previous window ended exactly at the last value without being
        // marked with "*". What was gathered so far is the full result; if nothing was gathered,
        // the return below reports the attribute as not found.
        if (hr == kRangeEnd) break;  // past the last value
        if (hr < 0) {
            r = vl::TranslateHRESULT(hr);
            logInfoEx(hr, r);
            return fail(r);
        }
        if (xValues.empty()) break;
        // Each window is appended to the same entry, so the order of the values is the order in
        // which the server gave them.
        r = xOut[sBase].AddFromLDAPValues(nKind, xValues);
        if (!VLSucceeded(r)) {
            ds::DSToolsLogF(DSTOOLS_LEVEL_ERROR,
                            u"vl::ds_ad::GetAttributeValueMultiEx() - Called "
                            u"xAttrNameAndValuesMap[L\"%ls\"].AddValues(vPropertyValue), "
                            u", Result = %d.",
                            sBase, r);
            return fail(r);
        }
        if (bPlain || sReturnedHigh == "*") break;
        std::uint64_t nReturned = 0;
        const auto res =
            std::from_chars(sReturnedHigh.data(), sReturnedHigh.data() + sReturnedHigh.size(), nReturned);
        // The high end must be a number and must not lie below the window's start. This makes nLow
        // grow with each round, so an odd answer cannot keep the loop running forever.
        if (res.ec != std::errc() || nReturned < nLow) return fail(VLR_INVALID_DATA);
        // The next window starts after what the server really returned and not after nHigh. If
        // 0-999 was asked for and 0-499 came back, the next request is 500-1499 and no value is
        // skipped.
        nLow = nReturned + 1;
    }
    return xOut.empty() ? VLR_DS_ATTRIBUTE_NOT_FOUND : VLR_SUCCESS;
}

namespace {
// Reads one attribute into the caller's map and points pOut at its list. The pointer refers into
// xMap, so it is valid only while the map lives and the entry is not removed.
VLResult ReadEntry(const VLStringWCHAR& sAttribute, const VLADsPath& xPath, VLDSContext& xContext,
                   const VLDSAttributeValueList*& pOut, VLDSAttributeNameValuesMap& xMap) {
    pOut = nullptr;
    const std::size_t nSemi = sAttribute.find(u';');
    if (nSemi == 0) return VLR_INVALID_PARAMETER;
    // The multi-attribute reader files ranged values under the name without options, so the key
    // must be cut the same way: "member;" is looked up as "member". Without a semicolon the whole
    // name is kept.
    const VLStringWCHAR sKey = sAttribute.substr(0, nSemi);
    const VLResult r = GetAttributeValueMultiEx({sAttribute}, xContext, xPath, xMap);
    if (!VLSucceeded(r)) return r;
    const auto it = xMap.find(sKey);
    if (it == xMap.end() || it->second.empty()) return VLR_DS_ATTRIBUTE_NOT_FOUND;
    pOut = &it->second;
    return VLR_SUCCESS;
}
}  // namespace

VLResult GetAttributeValue(const VLStringWCHAR& sAttribute, const VLADsPath& xPath, VLDSContext& xContext,
                           VLDSAttributeValue& xOut) {
    xOut.Clear();
    VLDSAttributeNameValuesMap xMap;
    const VLDSAttributeValueList* p = nullptr;
    const VLResult r = ReadEntry(sAttribute, xPath, xContext, p, xMap);
    if (!VLSucceeded(r)) return r;
    if (p->size() > 1) return 17;
    // Copied while xMap is still alive, since p points into it.
    xOut = p->front();
    return VLR_SUCCESS;
}

// Differs from the overload above in its argument order and gives the whole list instead of
// insisting on one value.
VLResult GetAttributeValue(const VLADsPath& xPath, const VLStringWCHAR& sAttribute, VLDSContext& xContext,
                           VLDSAttributeValueList& xOut) {
    xOut.clear();
    VLDSAttributeNameValuesMap xMap;
    const VLDSAttributeValueList* p = nullptr;
    const VLResult r = ReadEntry(sAttribute, xPath, xContext, p, xMap);
    if (!VLSucceeded(r)) return r;
    // Only one name was requested, so the first entry is the one that p points at. The list is
    // moved out because the map is dropped right after.
    xOut = std::move(xMap.begin()->second);
    return VLR_SUCCESS;
}

// Accepts integers, times and large integers and refuses other kinds with VLR_DS_INVALID_SYNTAX.
// nOut is 0 after any failure, so the result code has to be checked to tell a failure from a
// stored 0.
VLResult GetAttributeValueUINT32(VLDSContext& xContext, const VLStringWCHAR& sAttribute,
                                 const VLADsPath& xPath, std::uint32_t& nOut) {
    nOut = 0;
    VLDSAttributeValue x;
    const VLResult r = GetAttributeValue(sAttribute, xPath, xContext, x);
    if (!VLSucceeded(r)) return r;
    const auto e = x.GetKind();
    if (e != ds_attribute_value_type_integer && e != ds_attribute_value_type_time &&
        e != ds_attribute_value_type_large_integer) {
        return VLR_DS_INVALID_SYNTAX;
    }
    // A value of a fitting kind may still not be representable in 32 bits; it is then refused and
    // not cut down.
    if (!x.CanGetAsUINT32()) return VLR_INVALID_DATA;
    nOut = x.GetAsUINT32();
    return VLR_SUCCESS;
}

VLResult GetTrustParent(VLDSContext& xContext, const VLADsPath& xPath, VLStringWCHAR& sOut) {
    sOut.clear();
    VLDSAttributeValue x;
    const VLResult r = GetAttributeValue(DS_ATTR_TRUST_PARENT, xPath, xContext, x);
    if (!VLSucceeded(r)) return r;
    if (!IsStringKind(x.GetKind())) return VLR_DS_INVALID_SYNTAX;
    sOut = x.GetAsString();
    return VLR_SUCCESS;
}

// A group without members does not give an empty list with success: the read below reports
// VLR_DS_ATTRIBUTE_NOT_FOUND, and callers have to expect that code.
VLResult GetMemberFDNs(VLDSContext& xContext, const VLADsPath& xPath, vl::VLStringListW& xOut) {
    xOut.clear();
    VLDSAttributeValueList x;
    const VLResult r = GetAttributeValue(xPath, DS_ATTR_MEMBER_RANGED, xContext, x);
    if (!VLSucceeded(r)) return r;
    // All values of one read are converted with the same kind, so checking the first one is
    // enough.
    if (x.empty() || !IsStringKind(x.front().GetKind())) return VLR_DS_INVALID_SYNTAX;
    xOut.reserve(x.size());
    for (const auto& v : x) xOut.push_back(v.GetAsString());
    return VLR_SUCCESS;
}

// Finds the facts in three steps: the context's cache, then a search of the schema partition, then
// the rootDSE table. The outputs are set to zero first and filled only at the very end, so a
// failure on the way never leaves half of the facts behind.
VLResult GetAttributeSyntax(std::int32_t& nValueType, bool& bSingleValued, VLDSContext& xContext,
                            const VLStringWCHAR& sAttribute, std::int32_t& nVariantType) {
    nValueType = 0;
    bSingleValued = false;
    nVariantType = 0;
    VLResult r = Guard(xContext);
    if (!VLSucceeded(r)) return r;
    if (sAttribute.empty()) return VLR_INVALID_PARAMETER;
    if (xContext.GetCachedAttributeSchema(sAttribute, nValueType, bSingleValued, nVariantType) ==
        VLR_SUCCESS) {
        return VLR_SUCCESS;
    }
    std::int32_t nType = 0;
    bool bSingle = false;
    VLDSAttributeValue xValue;
    // The schema's DN differs from forest to forest, so it is asked from rootDSE. That read needs
    // no attribute kind and cannot lead back here.
    r = GetAttributeValueEx(xValue, xContext, VLADsPath(u"LDAP://rootDSE"), u"schemaNamingContext");
    if (!VLSucceeded(r)) return r;
    if (!xValue.IsStringType()) return VLR_DS_INVALID_SYNTAX;
    VLADsPath xSchema;
    if (!xSchema.Parse(DS_PROVIDER_LDAP, u"", u"", xValue.GetAsString())) return VLR_INVALID_DATA;
    vl::VLStringListW xFound;
    // The name is escaped so that characters with a meaning in an LDAP filter, such as "*" or "(",
    // are matched literally.
    r = GetObjectListAsyncEx(xContext, xSchema, ds_object_category_any, ds_search_scope_subtree,
                             VLStringWCHAR(), u"(lDAPDisplayName=" + EscapeLDAPFilterValue(sAttribute) + u")",
                             xFound);
    if (!VLSucceeded(r)) return r;
    if (xFound.size() > 1) return VLR_DS_MULTIPLE_MATCHES;
    if (xFound.size() == 1) {
        VLADsPath xAttr;
        if (!xAttr.Parse(DS_PROVIDER_LDAP, u"", u"", xFound.front())) return VLR_INVALID_DATA;
        r = GetAttributeValueEx(xValue, xContext, xAttr, u"oMSyntax");
        if (!VLSucceeded(r)) return r;
        if (!xValue.CanGetAsUINT32()) return VLR_DS_INVALID_SYNTAX;
        // Taken out now because the next read reuses xValue.
        const std::uint32_t nOMSyntax = xValue.GetAsUINT32();
        r = GetAttributeValueEx(xValue, xContext, xAttr, u"isSingleValued");
        if (!VLSucceeded(r)) return r;
        if (xValue.IsEmpty() || xValue.GetKind() == ds_attribute_value_type_dn_with_binary ||
            xValue.GetKind() == ds_attribute_value_type_dn_with_string) {
            return VLR_DS_INVALID_SYNTAX;
        }
        bSingle = xValue.GetAsBool();
        r = GetValueTypeFromOMSyntax(nType, nOMSyntax);
        if (!VLSucceeded(r)) return r;
        // Type 0 means that oMSyntax alone did not settle the kind, as one oMSyntax number can
        // stand for several object syntaxes. The attributeSyntax OID then decides, and if that
        // gives 0 as well the look-up fails.
        if (nType == 0) {
            r = GetAttributeValueEx(xValue, xContext, xAttr, u"attributeSyntax");
            if (!VLSucceeded(r)) return r;
            if (!xValue.IsStringType()) return VLR_DS_INVALID_SYNTAX;
            r = GetValueTypeFromAttributeSyntax(xValue.GetAsString(), nType);
            if (!VLSucceeded(r)) return r;
            if (nType == 0) return 25;
        }
    } else {
        // No schema object has this name, so only the operational attributes of rootDSE remain.
        // The match is exact, including case.
        bool bFound = false;
        for (const auto& x : kRootDSE) {
            if (sAttribute == x.pszName) {
                nType = x.nType;
                bSingle = x.bSingle;
                bFound = true;
                break;
            }
        }
        if (!bFound) return 19;
    }
    std::int32_t nVariant = 0;
    r = GetVariantTypeFromValueType(nVariant, nType);
    if (!VLSucceeded(r)) return r;
    // Overrides the schema's answer, so description is always treated as single-valued. It is done
    // before the caching step so that later calls served from the cache agree with the first one.
    if (sAttribute == u"description") bSingle = true;
    // A failure to store the facts fails the whole call, and the outputs stay at zero.
    r = xContext.SetCachedAttributeSchema(sAttribute, nType, bSingle, nVariant);
    if (!VLSucceeded(r)) return r;
    nValueType = nType;
    bSingleValued = bSingle;
    nVariantType = nVariant;
    return VLR_SUCCESS;
}

VLResult ObjectExists(VLDSContext& xContext, const VLADsPath& xPath, bool& bExists) {
    bExists = false;
    VLResult r = Guard(xContext);
    if (!VLSucceeded(r)) return r;
    if (!xPath.m_bValid) return VLR_INVALID_PARAMETER;
    VLDSAttributeNameValuesMap xMap;
    // Reads the name attribute only as a probe. Success and "attribute not found" both prove that
    // the object could be read.
    r = GetAttributeValueMultiEx({DS_ATTR_NAME}, xContext, xPath, xMap);
    if (VLSucceeded(r) || r == VLR_DS_ATTRIBUTE_NOT_FOUND) {
        bExists = true;
        return VLR_SUCCESS;
    }
    // A missing object is a valid answer: success with bExists false. Other errors are passed on,
    // so bExists means something only when the call succeeds.
    if (r == VLR_DS_OBJECT_NOT_FOUND) return VLR_SUCCESS;
    return r;
}

VLResult GetObjectsSecurityEquivalentToMe(std::set<VLStringWCHAR>& xOut, VLDSContext& xContext,
                                          const VLADsPath& xPath) {
    xOut.clear();
    const VLResult r = GetMembersOfGroupSet(xContext, xPath, 320, xOut);
    // VLR_INVALID_DATA from the group expansion is not treated as a failure; other errors reach
    // the caller unchanged.
    return r == VLR_INVALID_DATA ? VLR_SUCCESS : r;
}

VLResult GetNameFromFDN(VLStringWCHAR& sOut, const VLStringWCHAR& sFDN) {
    sOut.clear();
    if (sFDN.empty()) return VLR_INVALID_PARAMETER;
    sOut = VLDistinguishedName::GetLeafRDN(sFDN, ds_type_active_directory, true);
    return sOut.empty() ? VLR_INVALID_DATA : VLR_SUCCESS;
}

VLResult GetDomainFDNFromFDN(VLStringWCHAR& sOut, const VLStringWCHAR& sFDN) {
    sOut.clear();
    VLStringWCHAR s = sFDN;
    // Climbs one RDN at a time until the text starts with the domain prefix.
    // "CN=Bob,OU=Sales,DC=example,DC=com" becomes "OU=Sales,DC=example,DC=com" and then
    // "DC=example,DC=com", which is the result. A DN that already starts with the prefix is
    // returned as it is. The prefix test is case-sensitive.
    while (s.rfind(DS_DOMAIN_DN_PREFIX, 0) != 0) {
        if (s.empty()) return VLR_INVALID_PARAMETER;
        const VLStringWCHAR sParent = VLDistinguishedName::GetParentDN(s, ds_type_active_directory);
        if (CompareWStringNoCase(sParent, DS_ROOT_PSEUDO_DN) == 0) return 41;
        // A parent that is empty or equal to its child would bring no progress, so the climb stops
        // here instead of looping.
        if (sParent.empty() || sParent == s) return VLR_INVALID_DATA;
        s = sParent;
    }
    sOut = s;
    return VLR_SUCCESS;
}

}  // namespace vl::ds_ad
