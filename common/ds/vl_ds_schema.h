// Schema objects: one attributeSchema or classSchema definition read from the
// forest's schema naming context, and the resolution of a class's hierarchy
// (its superclasses and auxiliary classes merged into what an object of the
// class must and may carry).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/core/vl_comparable.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_context.h"

namespace vl::ds::schema {

enum ds_class_category : std::int32_t {
    ds_class_category_unknown = 0,
    ds_class_category_structural = 1,
    ds_class_category_abstract = 2,
    ds_class_category_auxiliary = 3,
    ds_class_category_88 = 4,  // objectClassCategory 0
};

using VLSchemaNameSet = std::set<VLStringWCHAR>;  // ordinal order

class VLDSSchemaAttribute : public vl::CComparable<VLDSSchemaAttribute> {
public:
    VLDSSchemaAttribute() = default;
    VLDSSchemaAttribute(const VLDSSchemaAttribute&) = default;
    VLDSSchemaAttribute& operator=(const VLDSSchemaAttribute&) = default;
    ~VLDSSchemaAttribute() override = default;
    // Ordinal order of the names (cn): -1, 0, 1.
    std::int32_t Compare(const VLDSSchemaAttribute& x) const override;

    void Clear() { *this = VLDSSchemaAttribute(); }
    // By cn or lDAPDisplayName. 0; 237 no usable identity; 14 empty name, a
    // GUID that is not 16 bytes, a syntax outside the table; 182 not Active
    // Directory; 44 several definitions; 19 none (or not an attributeSchema);
    // 16 / 17 a required attribute missing / with several values; 26 a value
    // of the wrong kind. The record is cleared on failure.
    VLResult LoadFromDS(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sName);

    VLStringWCHAR GetLDAPDisplayName() const { return m_sLDAPDisplayName; }
    VLStringWCHAR GetAdminDisplayName() const { return m_sAdminDisplayName; }

    VLStringWCHAR m_sName;          // cn
    VLStringWCHAR m_sAttributeID;   // attributeID
    std::int32_t m_eValueType = 0;  // ds_attribute_value_type of attributeSyntax
    bool m_bLoaded = false;
    bool m_bSingleValued = false;
    bool m_bHasRangeLower = false;
    bool m_bHasRangeUpper = false;
    std::int32_t m_nRangeLower = 0;
    std::int32_t m_nRangeUpper = 0;
    std::uint32_t m_nSearchFlags = 0;
    std::uint32_t m_nSystemFlags = 0;
    bool m_bSystemOnly = false;
    VLStringWCHAR m_sLDAPDisplayName;
    VLStringWCHAR m_sAdminDisplayName;
    VLStringWCHAR m_sSchemaIDGUID;
    VLStringWCHAR m_sAttributeSecurityGUID;
    std::int32_t m_nOMSyntax = 0;
    VLStringWCHAR m_sOMObjectClass;  // upper-case hex
    bool m_bMemberOfPartialAttributeSet = false;
    std::uint32_t m_nLinkID = 0;
    VLStringWCHAR m_sAdminDescription;
    bool m_bShowInAdvancedViewOnly = true;
    bool m_bDefunct = false;
    VLStringWCHAR m_sDN;
};

class VLDSSchemaClass : public vl::CComparable<VLDSSchemaClass> {
public:
    VLDSSchemaClass() = default;
    VLDSSchemaClass(const VLDSSchemaClass&) = default;
    VLDSSchemaClass& operator=(const VLDSSchemaClass&) = default;
    ~VLDSSchemaClass() override = default;
    std::int32_t Compare(const VLDSSchemaClass& x) const override;

    void Clear() { *this = VLDSSchemaClass(); }
    // By cn or lDAPDisplayName; with bResolve the hierarchy is merged in.
    // Codes as the attribute loader, 20 for a missing class. Resolved classes
    // are kept per identity for DS_SCHEMA_CACHE_SECONDS.
    VLResult LoadFromDS(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sName, bool bResolve);

    VLSchemaNameSet GetMustContain() const { return m_xMustContain; }
    VLSchemaNameSet GetMayContain() const { return m_xMayContain; }
    VLSchemaNameSet GetAttributeNames() const { return m_xAttributeNames; }

    VLStringWCHAR m_sName;      // cn
    VLStringWCHAR m_sClassOID;  // governsID
    std::int32_t m_eCategory = ds_class_category_unknown;
    VLSchemaNameSet m_xAttributeNames;  // never filled by a load
    bool m_bLoaded = false;
    bool m_bResolved = false;
    VLSchemaNameSet m_xMustContain;
    VLSchemaNameSet m_xMayContain;
    VLSchemaNameSet m_xPossSuperiors;
    VLSchemaNameSet m_xSuperClasses;
    VLSchemaNameSet m_xInheritedFrom;
    std::uint32_t m_nSystemFlags = 0;
    bool m_bSystemOnly = false;
    VLStringWCHAR m_sLDAPDisplayName;
    VLStringWCHAR m_sAdminDisplayName;
    VLStringWCHAR m_sSchemaIDGUID;
    VLStringWCHAR m_sAdminDescription;
    bool m_bDefunct = false;
    VLStringWCHAR m_sSuperClass;  // subClassOf
    VLStringWCHAR m_sDefaultObjectCategory;
    VLSchemaNameSet m_xRawPossSuperiors;
    VLSchemaNameSet m_xRawMustContain;
    VLSchemaNameSet m_xRawMayContain;
    VLSchemaNameSet m_xAuxiliaryClasses;
    VLSchemaNameSet m_xRawAuxiliaryClasses;
    VLStringWCHAR m_sDefaultSecurityDescriptor;
    VLStringWCHAR m_sRDNAttID;
    bool m_bDefaultHidden = true;
    VLStringWCHAR m_sDN;

private:
    VLResult LoadOne(const VLStringWCHAR& sName);
    VLResult Resolve(const VLStringWCHAR& sName, int nDepth);
};

// Forgets every resolved class (the schema changed).
void ClearSchemaClassCache();

}  // namespace vl::ds::schema
