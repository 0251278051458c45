/*
 * Holds the log entry point of the directory layer and the translation between objectClass names
 * and class numbers. Both directions scan the one table kClasses, so a row added there serves both
 * look-ups. Names and numbers are unique in it, so the order of rows does not affect the result.
 */
#include "common/ds/vl_ds_vocabulary.h"

namespace vl::ds {

void DSToolsLog(int nLevel, const vl::VLStringWCHAR& sText) {
    // Interim: the category log handle is plugged in here when the logger lands.
    (void)nLevel;
    (void)sText;
}

}  // namespace vl::ds

namespace vl::ds_ad {

namespace {
struct ClassName {
    const char16_t* pszName;
    vl::ds::ds_object_class eType;
};
// Order of the look-up as the directory layer has always tested it.
constexpr ClassName kClasses[] = {
    {vl::ds::DS_CLASS_USER, vl::ds::ds_object_class_user},
    {vl::ds::DS_CLASS_GROUP, vl::ds::ds_object_class_group},
    {vl::ds::DS_CLASS_COMPUTER, vl::ds::ds_object_class_computer},
    {vl::ds::DS_CLASS_CONTAINER, vl::ds::ds_object_class_container},
    {vl::ds::DS_CLASS_BUILTIN_DOMAIN, vl::ds::ds_object_class_builtin_domain},
    {vl::ds::DS_CLASS_ORGANIZATION, vl::ds::ds_object_class_organization},
    {vl::ds::DS_CLASS_ORGANIZATIONAL_UNIT, vl::ds::ds_object_class_organizational_unit},
    {vl::ds::DS_CLASS_DOMAIN_DNS, vl::ds::ds_object_class_domain_dns},
    {vl::ds::DS_CLASS_LOCALITY, vl::ds::ds_object_class_locality},
    {vl::ds::DS_CLASS_VOLUME, vl::ds::ds_object_class_volume},
    {vl::ds::DS_CLASS_ATTRIBUTE_SCHEMA, vl::ds::ds_object_class_attribute_schema},
    {vl::ds::DS_CLASS_CLASS_SCHEMA, vl::ds::ds_object_class_class_schema},
    {vl::ds::DS_CLASS_INET_ORG_PERSON, vl::ds::ds_object_class_inet_org_person},
};
}  // namespace

// Returns the number of the first row whose name matches; server has a name constant but no row
// and gives unknown.
vl::ds::ds_object_class GetObjectTypeFromClass(const vl::VLStringWCHAR& sClass) {
    for (const auto& c : kClasses) {
        if (sClass == c.pszName) return c.eType;
    }
    return vl::ds::ds_object_class_unknown;
}

// Takes a plain integer, so any number may be passed; 0 has no row and falls through to the empty
// string.
vl::VLStringWCHAR GetClassFromObjectType(std::int32_t eType) {
    for (const auto& c : kClasses) {
        if (c.eType == eType) return c.pszName;
    }
    return {};
}

}  // namespace vl::ds_ad
