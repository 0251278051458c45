// The directory layer's vocabulary: every attribute name, class, filter,
// syntax OID, path piece and DN special character it relies on, spelled once.
//
// The constants are constexpr character arrays, so they hold their values
// from before the first start-up object runs until the last one is destroyed
// (no initialisation-order dependence on other translation units).
#pragma once

#include <cstdint>

#include "common/core/vl_string.h"

namespace vl::ds {

// --- Log handle of the directory layer -------------------------------------
inline constexpr std::uint16_t DSTOOLS_LOG_CATEGORY = 0x8003;
// An inline constexpr array is one object for the whole program, so including the header in many
// places makes no copies. Its size counts the terminating zero: this one has 7 characters and 8
// elements.
inline constexpr char16_t DSTOOLS_LOG_NAME[] = u"DSTools";

// Log levels the directory layer writes at (the logger's own numbering).
inline constexpr int DSTOOLS_LEVEL_ERROR = 3;
// A lower number is more severe: error 3, warning 4, verbose 7.
inline constexpr int DSTOOLS_LEVEL_WARNING = 4;
inline constexpr int DSTOOLS_LEVEL_VERBOSE = 7;

// Writes one line on the "DSTools" handle. The category logger is attached
// here once it exists; until then the lines are dropped.
void DSToolsLog(int nLevel, const vl::VLStringWCHAR& sText);

// DSToolsLog with a printf-style format (formatted type-safely).
template <class... A>
void DSToolsLogF(int nLevel, const char16_t* pszFormat, const A&... args) {
    // The text is built before DSToolsLog sees the level, so each call pays for formatting even
    // when the line is then dropped. Keep costly arguments out of frequently run code.
    vl::VLStringWCHAR sLine;
    vl::FormatWString(sLine, pszFormat, args...);
    DSToolsLog(nLevel, sLine);
}

// --- ADSI path, binding and account-name pieces -----------------------------
inline constexpr char16_t DS_PROVIDER_LDAP[] = u"LDAP";
// ADSI provider names are case-sensitive, so LDAP and GC must stay in capitals. GC addresses the
// global catalog.
inline constexpr char16_t DS_PROVIDER_GC[] = u"GC";
inline constexpr char16_t DS_PROVIDER_PREFIX_LDAP[] = u"LDAP:";
inline constexpr char16_t DS_PROVIDER_PREFIX_GC[] = u"GC:";
inline constexpr char16_t DS_PATH_PROVIDER_SEPARATOR[] = u"://";
inline constexpr char16_t DS_PATH_SERVER_PREFIX[] = u"//";
inline constexpr char16_t DS_PATH_SLASH[] = u"/";
// Follows the server name when a port is given, as in server:389.
inline constexpr char16_t DS_PATH_PORT_SEPARATOR[] = u":";
// Stands where a DN would stand in a path and reads the server's own entry, which lists its naming
// contexts.
inline constexpr char16_t DS_ROOT_DSE[] = u"rootDSE";
// The full form is the opening, the GUID, a comma, the DN of the domain and the closing bracket.
// The comma is not part of these pieces and has to be added.
inline constexpr char16_t DS_WKGUID_OPEN[] = u"<WKGUID=";
inline constexpr char16_t DS_WKGUID_CLOSE[] = u">";
// Written as 32 hex digits without braces or hyphens, the form that a WKGUID path takes.
inline constexpr char16_t DS_WKGUID_DELETED_OBJECTS[] = u"18e2ea80684f11d2b9aa00c04f79f805";
// One prefix per DNS label: example.com becomes DC=example,DC=com. The next constant has the same
// text, so a change to one must be made to both.
inline constexpr char16_t DS_DOMAIN_DN_PREFIX[] = u"DC=";
inline constexpr char16_t DS_DN_DOMAIN_COMPONENT_PREFIX[] = u"DC=";  // the DN parser's copy
inline constexpr char16_t DS_UPN_MARKER[] = u"@";
inline constexpr char16_t DS_NT4_SEPARATOR[] = u"\\";
inline constexpr char16_t DS_ROOT_PSEUDO_DN[] = u"[Root]";
inline constexpr char16_t DS_FILTER_MARKER[] = u"(";
inline constexpr char16_t DS_CR[] = u"\r";
inline constexpr char16_t DS_LF[] = u"\n";
// The same two characters as DS_CR followed by DS_LF, and the same text as DS_LINE_BREAK.
inline constexpr char16_t DS_CRLF[] = u"\r\n";
inline constexpr char16_t DS_LINE_BREAK[] = u"\r\n";

// --- LDAP filter pieces -----------------------------------------------------
inline constexpr char16_t DS_FILTER_AND_OPEN[] = u"(&";
inline constexpr char16_t DS_FILTER_OR_OPEN[] = u"(|";
// Negation takes exactly one filter; to negate several, wrap them in an AND or OR first.
inline constexpr char16_t DS_FILTER_NOT_OPEN[] = u"(!";
inline constexpr char16_t DS_FILTER_CLOSE[] = u")";
inline constexpr char16_t DS_FILTER_APPROX_OPEN[] = u"(~=";
inline constexpr char16_t DS_FILTER_GE_OPEN[] = u"(>=";
inline constexpr char16_t DS_FILTER_LE_OPEN[] = u"(<=";

// Goes between attribute name and value, with its colons and equals sign included. It matches when
// all bits of the value are set: a value of 6 needs both 2 and 4.
inline constexpr char16_t DS_MATCHING_RULE_BIT_AND[] = u":1.2.840.113556.1.4.803:=";
// Matches when at least one bit of the value is set, so 6 is met by 2 alone.
inline constexpr char16_t DS_MATCHING_RULE_BIT_OR[] = u":1.2.840.113556.1.4.804:=";
// Follows DN links through every level, so a test on memberOf also finds members of nested groups.
// It costs the server far more than a plain comparison.
inline constexpr char16_t DS_MATCHING_RULE_IN_CHAIN[] = u":1.2.840.113556.1.4.1941:=";

inline constexpr char16_t DS_FILTER_CONTAINERS[] =
    u"(|(objectCategory=container)(objectCategory=builtinDomain)(objectCategory=organization)"
    u"(objectCategory=organizationalUnit))";
inline constexpr char16_t DS_FILTER_COMPUTERS[] = u"(&(objectCategory=computer)(objectClass=computer))";
inline constexpr char16_t DS_FILTER_GROUPS[] = u"(&(objectCategory=group)(objectClass=group))";
// Category person also covers contacts, which the class test removes. Class user alone would also
// match computers, since that class derives from user. As inetOrgPerson derives from user too, it
// needs the explicit exclusion.
inline constexpr char16_t DS_FILTER_USERS[] =
    u"(&(objectCategory=person)(objectClass=user)(!(objectClass=inetOrgPerson)))";
inline constexpr char16_t DS_FILTER_INETORGPERSONS[] =
    u"(&(objectCategory=person)(objectClass=inetOrgPerson))";
// Active Directory returns deleted objects only if the search also carries the show-deleted
// control.
inline constexpr char16_t DS_FILTER_DELETED[] = u"(isDeleted=TRUE)";
// The lower-case spelling works because LDAP attribute names ignore case.
inline constexpr char16_t DS_FILTER_DOMAINS[] = u"(objectcategory=domainDNS)";
// The value is 2^31, the top bit of groupType, which marks security groups. The attribute is a
// signed 32-bit number, so a global security group reads as -2147483646, that is 0x80000002.
inline constexpr char16_t DS_FILTER_SECURITY_GROUPS[] = u"(groupType:1.2.840.113556.1.4.803:=2147483648)";
// Tests only groupType; to ask for groups, combine it with DS_FILTER_GROUPS inside one AND.
inline constexpr char16_t DS_FILTER_DISTRIBUTION_GROUPS[] =
    u"(!(groupType:1.2.840.113556.1.4.803:=2147483648))";
// The scope bits 2, 4 and 8 are independent of the security bit, so these three filters match
// security and distribution groups alike.
inline constexpr char16_t DS_FILTER_GLOBAL_GROUPS[] = u"(groupType:1.2.840.113556.1.4.803:=2)";
inline constexpr char16_t DS_FILTER_DOMAIN_LOCAL_GROUPS[] = u"(groupType:1.2.840.113556.1.4.803:=4)";
inline constexpr char16_t DS_FILTER_UNIVERSAL_GROUPS[] = u"(groupType:1.2.840.113556.1.4.803:=8)";
// Bit 2 marks a disabled account. A disabled normal account holds 514 = 512 + 2 and so matches
// here and in DS_FILTER_NORMAL_ACCOUNTS.
inline constexpr char16_t DS_FILTER_DISABLED_ACCOUNTS[] = u"(userAccountControl:1.2.840.113556.1.4.803:=2)";
inline constexpr char16_t DS_FILTER_ENABLED_ACCOUNTS[] = u"(!(userAccountControl:1.2.840.113556.1.4.803:=2))";
inline constexpr char16_t DS_FILTER_NORMAL_ACCOUNTS[] = u"(userAccountControl:1.2.840.113556.1.4.803:=512)";
inline constexpr char16_t DS_FILTER_TRUST_ACCOUNTS[] = u"(userAccountControl:1.2.840.113556.1.4.803:=2048)";

// --- Object classes ---------------------------------------------------------
inline constexpr char16_t DS_CLASS_USER[] = u"user";
// GetObjectTypeFromClass compares these names exactly, so their capitals matter although LDAP
// itself ignores case in class names.
inline constexpr char16_t DS_CLASS_GROUP[] = u"group";
inline constexpr char16_t DS_CLASS_COMPUTER[] = u"computer";
inline constexpr char16_t DS_CLASS_CONTAINER[] = u"container";
inline constexpr char16_t DS_CLASS_BUILTIN_DOMAIN[] = u"builtinDomain";
inline constexpr char16_t DS_CLASS_ORGANIZATION[] = u"organization";
inline constexpr char16_t DS_CLASS_ORGANIZATIONAL_UNIT[] = u"organizationalUnit";
inline constexpr char16_t DS_CLASS_LOCALITY[] = u"locality";
inline constexpr char16_t DS_CLASS_DOMAIN_DNS[] = u"domainDNS";
inline constexpr char16_t DS_CLASS_VOLUME[] = u"volume";
inline constexpr char16_t DS_CLASS_ATTRIBUTE_SCHEMA[] = u"attributeSchema";
inline constexpr char16_t DS_CLASS_CLASS_SCHEMA[] = u"classSchema";
inline constexpr char16_t DS_CLASS_INET_ORG_PERSON[] = u"inetOrgPerson";
// Has no number in ds_object_class, so a look-up by this name gives unknown.
inline constexpr char16_t DS_CLASS_SERVER[] = u"server";

// The directory layer's numbering of object classes.
enum ds_object_class : std::int32_t {
    // Has no class name; GetClassFromObjectType returns an empty string for it.
    ds_object_class_unknown = 0,
    ds_object_class_user = 1,
    ds_object_class_group = 2,
    ds_object_class_computer = 3,
    ds_object_class_container = 4,
    ds_object_class_builtin_domain = 5,
    ds_object_class_organization = 6,
    ds_object_class_organizational_unit = 7,
    ds_object_class_locality = 8,
    ds_object_class_domain_dns = 9,
    ds_object_class_volume = 10,
    ds_object_class_attribute_schema = 11,
    ds_object_class_class_schema = 12,
    // A further class needs a number here, a name constant above and a row in the look-up table,
    // or both translations will miss it.
    ds_object_class_inet_org_person = 13,
};

// --- Attribute syntax OIDs --------------------------------------------------
inline constexpr char16_t DS_SYNTAX_DN[] = u"2.5.5.1";
inline constexpr char16_t DS_SYNTAX_OID[] = u"2.5.5.2";
inline constexpr char16_t DS_SYNTAX_CASE_EXACT_STRING[] = u"2.5.5.3";
inline constexpr char16_t DS_SYNTAX_CASE_IGNORE_STRING[] = u"2.5.5.4";
inline constexpr char16_t DS_SYNTAX_PRINTABLE_STRING[] = u"2.5.5.5";
inline constexpr char16_t DS_SYNTAX_NUMERIC_STRING[] = u"2.5.5.6";
// The wire form is B:count:hex:DN, while DS_SYNTAX_DN_STRING uses S:count:text:DN.
inline constexpr char16_t DS_SYNTAX_DN_BINARY[] = u"2.5.5.7";
inline constexpr char16_t DS_SYNTAX_BOOLEAN[] = u"2.5.5.8";
inline constexpr char16_t DS_SYNTAX_INTEGER[] = u"2.5.5.9";
inline constexpr char16_t DS_SYNTAX_OCTET_STRING[] = u"2.5.5.10";
// Covers both UTCTime and GeneralizedTime, so this OID alone does not tell whether the year has
// two or four digits.
inline constexpr char16_t DS_SYNTAX_TIME[] = u"2.5.5.11";
inline constexpr char16_t DS_SYNTAX_UNICODE_STRING[] = u"2.5.5.12";
inline constexpr char16_t DS_SYNTAX_PRESENTATION_ADDRESS[] = u"2.5.5.13";
inline constexpr char16_t DS_SYNTAX_DN_STRING[] = u"2.5.5.14";
inline constexpr char16_t DS_SYNTAX_SECURITY_DESCRIPTOR[] = u"2.5.5.15";
inline constexpr char16_t DS_SYNTAX_LARGE_INTEGER[] = u"2.5.5.16";
inline constexpr char16_t DS_SYNTAX_SID[] = u"2.5.5.17";

// --- Attribute names (lDAPDisplayName) ---------------------------------------
inline constexpr char16_t DS_ATTR_MEMBER[] = u"member";
// Beginning of the name under which a server returns a large attribute in parts, such as
// member;range=0-1499. The semicolon keeps the prefix from matching memberOf.
inline constexpr char16_t DS_ATTR_MEMBER_RANGED[] = u"member;";
inline constexpr char16_t DS_ATTR_MEMBER_OF_RANGED[] = u"memberOf;";
// Holds the RID of the account's primary group. Active Directory leaves that group out of
// memberOf, so a full membership list has to add it.
inline constexpr char16_t DS_ATTR_PRIMARY_GROUP_ID[] = u"primaryGroupID";
// Calculated by the server on the group and equal to primaryGroupID of its primary members. Being
// calculated, it cannot be used in a search filter.
inline constexpr char16_t DS_ATTR_PRIMARY_GROUP_TOKEN[] = u"primaryGroupToken";
inline constexpr char16_t DS_ATTR_DNS_HOST_NAME[] = u"dNSHostName";
inline constexpr char16_t DS_ATTR_TRUST_PARENT[] = u"trustParent";
inline constexpr char16_t DS_ATTR_DISPLAY_NAME[] = u"displayName";
inline constexpr char16_t DS_ATTR_DISTINGUISHED_NAME[] = u"distinguishedName";
inline constexpr char16_t DS_ATTR_GENERATION_QUALIFIER[] = u"generationQualifier";
inline constexpr char16_t DS_ATTR_GIVEN_NAME[] = u"givenName";
inline constexpr char16_t DS_ATTR_GROUP_TYPE[] = u"groupType";
inline constexpr char16_t DS_ATTR_HOME_DIRECTORY[] = u"homeDirectory";
inline constexpr char16_t DS_ATTR_HOME_DRIVE[] = u"homeDrive";
inline constexpr char16_t DS_ATTR_INITIALS[] = u"initials";
inline constexpr char16_t DS_ATTR_INSTANCE_TYPE[] = u"instanceType";
inline constexpr char16_t DS_ATTR_IS_DEFUNCT[] = u"isDefunct";
inline constexpr char16_t DS_ATTR_IS_DELETED[] = u"isDeleted";
inline constexpr char16_t DS_ATTR_LAST_KNOWN_PARENT[] = u"lastKnownParent";
inline constexpr char16_t DS_ATTR_MANAGED_BY[] = u"managedBy";
// The back link of managedBy; it is maintained by the server and changes only through managedBy.
inline constexpr char16_t DS_ATTR_MANAGED_OBJECTS[] = u"managedObjects";
// The back link of member: to change a membership, write member on the group.
inline constexpr char16_t DS_ATTR_MEMBER_OF[] = u"memberOf";
inline constexpr char16_t DS_ATTR_NAME[] = u"name";
inline constexpr char16_t DS_ATTR_OBJECT_CLASS[] = u"objectClass";
// Sixteen raw bytes, not text, so it can contain zeros.
inline constexpr char16_t DS_ATTR_OBJECT_GUID[] = u"objectGUID";
inline constexpr char16_t DS_ATTR_OBJECT_SID[] = u"objectSid";
inline constexpr char16_t DS_ATTR_PROFILE_PATH[] = u"profilePath";
inline constexpr char16_t DS_ATTR_ROOT_TRUST[] = u"rootTrust";
inline constexpr char16_t DS_ATTR_SAM_ACCOUNT_NAME[] = u"sAMAccountName";
inline constexpr char16_t DS_ATTR_SAM_ACCOUNT_TYPE[] = u"sAMAccountType";
inline constexpr char16_t DS_ATTR_SID_HISTORY[] = u"sIDHistory";
inline constexpr char16_t DS_ATTR_STRUCTURAL_OBJECT_CLASS[] = u"structuralObjectClass";
inline constexpr char16_t DS_ATTR_SN[] = u"sn";
inline constexpr char16_t DS_ATTR_USER_ACCOUNT_CONTROL[] = u"userAccountControl";
inline constexpr char16_t DS_ATTR_USER_PARAMETERS[] = u"userParameters";
inline constexpr char16_t DS_ATTR_USER_PRINCIPAL_NAME[] = u"userPrincipalName";
// Update numbers are local to one domain controller, so values read from different controllers
// must not be compared.
inline constexpr char16_t DS_ATTR_USN_CHANGED[] = u"uSNChanged";
inline constexpr char16_t DS_ATTR_USN_CREATED[] = u"uSNCreated";

// --- DN syntax characters ---------------------------------------------------
inline constexpr char16_t DS_DN_RDN_SEPARATOR[] = u",";
inline constexpr char16_t DS_DN_TYPE_VALUE_SEPARATOR[] = u"=";
// Joins several type and value pairs within one RDN, as in CN=a+OU=b.
inline constexpr char16_t DS_DN_MULTI_VALUE_SEPARATOR[] = u"+";
inline constexpr char16_t DS_DN_DOT_SEPARATOR[] = u".";
inline constexpr char16_t DS_DN_ESCAPE[] = u"\\";
// Characters to be escaped wherever they stand in a value: Doe, Jane is written Doe\, Jane. The
// backslash is itself in the set.
inline constexpr char16_t DS_DN_SPECIAL_CHARS[] = u",+\"\\<>;=";
// A space needs escaping only at the start or end of a value, and # only at the start.
inline constexpr char16_t DS_DN_SPECIAL_CHARS_EXTRA[] = u" #";
inline constexpr char16_t DS_DN_SPECIAL_CHARS_SPACE[] = u" ";
// Holds the dot instead of the comma, to go with DS_DN_DOT_SEPARATOR.
inline constexpr char16_t DS_DN_SPECIAL_CHARS_DOTTED[] = u".=+\\";

// --- The product's own schema extension ---------------------------------------
inline constexpr char16_t DS_EXT_CLASS_AUXILIARY_STORAGE[] = u"vlw-MRWAuxiliaryStorage";
// These names must agree with the schema of the directory; a changed spelling no longer finds what
// was stored under the old one.
inline constexpr char16_t DS_EXT_CLASS_MANAGED_PATH[] = u"vlw-MRWManagedPath";
inline constexpr char16_t DS_EXT_CLASS_PROXY_ACCOUNT[] = u"vlw-ProxyAccount";
inline constexpr char16_t DS_EXT_CLASS_MANAGED_ATTRIBUTES[] = u"vlw-MRWManagedAttributes";
inline constexpr char16_t DS_EXT_GROUP_HOMEDIR[] = u"vlqMarrowgateGroupHomedir";
inline constexpr char16_t DS_EXT_AUX_STORAGE[] = u"vlqMarrowgateAuxStorage";
inline constexpr char16_t DS_EXT_AUX_STORAGE_CATALOG[] = u"vlqMarrowgateAuxStorageCatalog";
inline constexpr char16_t DS_EXT_HOME_DIRECTORY_QUOTA[] = u"vlqMarrowgateHomeDirectoryQuota";
inline constexpr char16_t DS_EXT_ACTION[] = u"vlqMarrowgateAction";
inline constexpr char16_t DS_EXT_ACTION_CLEANUP[] = u"vlqMarrowgateActionCleanup";
inline constexpr char16_t DS_EXT_ACTION_EXECUTE_TIME[] = u"vlqMarrowgateActionExecuteTime";
inline constexpr char16_t DS_EXT_ACTION_LINK_NEXT[] = u"vlqMarrowgateActionLinkNext";
inline constexpr char16_t DS_EXT_ACTION_OPERATION[] = u"vlqMarrowgateActionOperation";
inline constexpr char16_t DS_EXT_ACTION_OPTION[] = u"vlqMarrowgateActionOption";
inline constexpr char16_t DS_EXT_ACTION_PATH1[] = u"vlqMarrowgateActionPath1";
inline constexpr char16_t DS_EXT_ACTION_PATH2[] = u"vlqMarrowgateActionPath2";
inline constexpr char16_t DS_EXT_ACTION_RESULT[] = u"vlqMarrowgateActionResult";
inline constexpr char16_t DS_EXT_ACTION_STATUS[] = u"vlqMarrowgateActionStatus";
inline constexpr char16_t DS_EXT_ACTION_TARGET[] = u"vlqMarrowgateActionTarget";
inline constexpr char16_t DS_EXT_ACTION_TRIGGER[] = u"vlqMarrowgateActionTrigger";
inline constexpr char16_t DS_EXT_AFP_VOLUME_NAME[] = u"vlqTollenbyAFPVolumeName";
inline constexpr char16_t DS_EXT_GID_NUMBER[] = u"vlqTollenbyGidNumber";
inline constexpr char16_t DS_EXT_GID_NUMBER_CLASS[] = u"vlqTollenbyGidNumberClass";

// The private-enterprise arc and the identifiers formed by appending a suffix.
#define VL_DS_OID_ARC u"1.3.6.1.4.1.32473"
inline constexpr char16_t DS_OID_ARC[] = VL_DS_OID_ARC;
// Adjacent literals are joined at compile time, which a constexpr array could not offer; hence the
// macro, undefined again after its last use. The digits in each name repeat the suffix.
inline constexpr char16_t DS_OID_EXT_1_1_1[] = VL_DS_OID_ARC u".1.1.1";
inline constexpr char16_t DS_OID_EXT_1_1_2[] = VL_DS_OID_ARC u".1.1.2";
inline constexpr char16_t DS_OID_EXT_1_1_3[] = VL_DS_OID_ARC u".1.1.3";
inline constexpr char16_t DS_OID_EXT_1_1_100[] = VL_DS_OID_ARC u".1.1.100";
inline constexpr char16_t DS_OID_EXT_99_1_1[] = VL_DS_OID_ARC u".99.1.1";
inline constexpr char16_t DS_OID_EXT_99_1_2[] = VL_DS_OID_ARC u".99.1.2";
inline constexpr char16_t DS_OID_EXT_99_1_3[] = VL_DS_OID_ARC u".99.1.3";
inline constexpr char16_t DS_OID_EXT_99_1_100[] = VL_DS_OID_ARC u".99.1.100";
#undef VL_DS_OID_ARC

}  // namespace vl::ds

namespace vl::ds_ad {

// objectClass name -> class number; exact (case-sensitive) comparison, 0 for
// any other name.
vl::ds::ds_object_class GetObjectTypeFromClass(const vl::VLStringWCHAR& sClass);

// Class number -> objectClass name; empty for 0 and values outside 1 to 13.
vl::VLStringWCHAR GetClassFromObjectType(std::int32_t eType);

}  // namespace vl::ds_ad
