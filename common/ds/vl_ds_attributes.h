// Reading attribute values of directory objects and the schema facts that
// reading and writing depend on: single and multi-attribute reads, ranged
// reads of large multi-valued attributes in windows of 1000 values, typed
// readers, the attribute-schema look-up, an existence test and two DN helpers.
#pragma once

#include <cstdint>
#include <set>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_adspath.h"
#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_value.h"

namespace vl::ds_ad {

// Values per window of a ranged read.
inline constexpr std::uint32_t DS_RANGE_WINDOW = 1000;

// VARIANT type codes ADSI carries attribute values in.
inline constexpr std::int32_t DS_VT_EMPTY = 0;
inline constexpr std::int32_t DS_VT_I4 = 3;
inline constexpr std::int32_t DS_VT_DATE = 7;
inline constexpr std::int32_t DS_VT_BSTR = 8;
inline constexpr std::int32_t DS_VT_DISPATCH = 9;
inline constexpr std::int32_t DS_VT_BOOL = 11;
inline constexpr std::int32_t DS_VT_ARRAY_UI1 = 8209;

// One value of one attribute of rootDSE or of an object named by a DN.
VLResult GetAttributeValueEx(vl::ds::VLDSAttributeValue* pValue, vl::ds::VLDSContext& xContext,
                             const VLADsPath& xPath, const VLStringWCHAR& sAttribute);
inline VLResult GetAttributeValueEx(vl::ds::VLDSAttributeValue& xValue, vl::ds::VLDSContext& xContext,
                                    const VLADsPath& xPath, const VLStringWCHAR& sAttribute) {
    return GetAttributeValueEx(&xValue, xContext, xPath, sAttribute);
}

// Several attributes into a map (an unset attribute gets no entry; 16 when
// none is set), or one ranged request "name;" read in windows of 1000.
VLResult GetAttributeValueMultiEx(const vl::VLStringListW& xNames, vl::ds::VLDSContext& xContext,
                                  const VLADsPath& xPath, vl::ds::VLDSAttributeNameValuesMap& xOut);

// The single value of one attribute (16 none, 17 several).
VLResult GetAttributeValue(const VLStringWCHAR& sAttribute, const VLADsPath& xPath,
                           vl::ds::VLDSContext& xContext, vl::ds::VLDSAttributeValue& xOut);
// Every value of one attribute.
VLResult GetAttributeValue(const VLADsPath& xPath, const VLStringWCHAR& sAttribute,
                           vl::ds::VLDSContext& xContext, vl::ds::VLDSAttributeValueList& xOut);
VLResult GetAttributeValueUINT32(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sAttribute,
                                 const VLADsPath& xPath, std::uint32_t& nOut);
VLResult GetTrustParent(vl::ds::VLDSContext& xContext, const VLADsPath& xPath, VLStringWCHAR& sOut);
// Every "member" value as text, read in ranges.
VLResult GetMemberFDNs(vl::ds::VLDSContext& xContext, const VLADsPath& xPath, vl::VLStringListW& xOut);

VLResult GetAttributeSyntax(std::int32_t& nValueType, bool& bSingleValued, vl::ds::VLDSContext& xContext,
                            const VLStringWCHAR& sAttribute, std::int32_t& nVariantType);
VLResult ObjectExists(vl::ds::VLDSContext& xContext, const VLADsPath& xPath, bool& bExists);

// The objects whose rights count as the object's own (the object's groups,
// expanded). Needs the group-membership expansion; see the implementation.
VLResult GetObjectsSecurityEquivalentToMe(std::set<VLStringWCHAR>& xOut, vl::ds::VLDSContext& xContext,
                                          const VLADsPath& xPath);

// The naming value of the leaf RDN; 14 empty FDN, 45 empty result.
VLResult GetNameFromFDN(VLStringWCHAR& sOut, const VLStringWCHAR& sFDN);
// The DN of the domain that holds the object (first ancestor-or-self that
// begins with "DC="); 41 when none.
VLResult GetDomainFDNFromFDN(VLStringWCHAR& sOut, const VLStringWCHAR& sFDN);

}  // namespace vl::ds_ad
