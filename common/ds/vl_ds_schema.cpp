/*
 * Loads attribute and class definitions from the Active Directory schema into objects. A load
 * checks the context and name, finds the one definition entry by cn or lDAPDisplayName, and passes
 * it to a reader that remembers its first error, so a long run of reads needs one status check at
 * the end. A class can be loaded as it stands or resolved: then its superclass and auxiliary
 * classes are loaded recursively and their lists folded in. Resolved classes stay for a limited
 * time in a process-wide cache under a mutex, keyed by identity and name. A failed load leaves the
 * object cleared.
 */
#include "common/ds/vl_ds_schema.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/core/vl_guid.h"
#include "common/ds/vl_ds_dirquery.h"
#include "common/ds/vl_ds_escape.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_value.h"
#include "common/ds/vl_ds_vocabulary.h"

namespace vl::ds::schema {
namespace {

using vl::adsi::Entry;
namespace dirq = vl::ds_ad::dirq;

constexpr VLResult kTooManyValues = 17;
constexpr VLResult kNoSuchAttribute = 19;
constexpr VLResult kNoSuchClass = 20;
// Depths 0 to 64 are resolved; a chain that goes deeper, such as classes that name each other as
// superclass, ends with VLR_ILLOGICAL instead of recursing without end.
constexpr int kMaxHierarchyDepth = 64;

// The definition's DN: "CN=<name>,<schema NC>" when it exists, else the one
// definition whose lDAPDisplayName is the name.
VLResult FindDefinition(const VLStringWCHAR& sName, const char* pszClass, VLResult rMissing, std::string& sDN,
                        Entry& xOut, const std::vector<std::string>& xAttributes) {
    Entry xRoot;
    // schemaNamingContext comes from the rootDSE, read here with an empty DN, so the DN of the
    // schema partition need not be configured.
    if (const VLResult r = dirq::Read(dirq::Target{}, "", {"schemaNamingContext"}, xRoot); r != VLR_SUCCESS)
        return r;
    const std::string sSchema = dirq::Value(xRoot, "schemaNamingContext");
    if (sSchema.empty()) return VLR_DS_ATTRIBUTE_NOT_FOUND;
    std::vector<std::string> xAll = xAttributes;
    xAll.push_back("objectClass");
    const std::string sByCN = "CN=" + WStringToUTF8(EscapeDNValue(sName)) + "," + sSchema;
    VLResult r = dirq::Read(dirq::Target{}, sByCN, xAll, xOut);
    // Any failed read leads to the search, not just a missing entry. An organizational unit shows
    // why it is needed: its class has the cn Organizational-Unit but the display name
    // organizationalUnit, so CN=organizationalUnit does not exist.
    if (r != VLR_SUCCESS) {
        std::vector<Entry> xFound;
        r = dirq::Search(dirq::Target{}, sSchema, vl::adsi::kScopeSubtree,
                         "(lDAPDisplayName=" + dirq::FilterValue(sName) + ")", xAll, xFound);
        if (r != VLR_SUCCESS) return r;
        if (xFound.size() > 1) return VLR_DS_MULTIPLE_MATCHES;
        if (xFound.empty()) return rMissing;
        xOut = std::move(xFound.front());
    }
    sDN = xOut.sDN;
    const auto* pClasses = dirq::Values(xOut, "objectClass");
    // Classes and attributes share one container, so a name can hit a definition of the other
    // kind. objectClass has several values (top, classSchema), and one match in any letter case is
    // enough.
    bool bRightClass = false;
    if (pClasses != nullptr) {
        for (const auto& s : *pClasses) bRightClass = bRightClass || strcasecmp(s.c_str(), pszClass) == 0;
    }
    return bRightClass ? VLR_SUCCESS : rMissing;
}

// Reads the attributes of one definition by the rules of the loaders.
class Reader {
public:
    explicit Reader(const Entry& e) : m_e(e) {}
    VLResult Status() const { return m_r; }

    // Required single value as text.
    void Text(const char* pszName, VLStringWCHAR& sOut, bool bRequired) {
        std::string s;
        if (Single(pszName, bRequired, s)) sOut = UTF8ToWString(s);
    }
    // An absent optional value leaves bOut at what it was, so the caller's default stands; text
    // other than TRUE or FALSE fails the load even when the attribute is optional.
    void Bool(const char* pszName, bool& bOut, bool bRequired) {
        std::string s;
        if (!Single(pszName, bRequired, s)) return;
        if (strcasecmp(s.c_str(), "TRUE") == 0) {
            bOut = true;
        } else if (strcasecmp(s.c_str(), "FALSE") == 0) {
            bOut = false;
        } else {
            Fail(VLR_DS_INVALID_SYNTAX);
        }
    }
    bool Int(const char* pszName, std::int64_t nMin, std::int64_t nMax, std::int64_t& nOut, bool bRequired) {
        std::string s;
        if (!Single(pszName, bRequired, s)) return false;
        char* pEnd = nullptr;
        // strtoll reports overflow through errno and does not reset it on success. The check below
        // also demands that the whole text was consumed, so 12x fails, and tests for empty text,
        // which would otherwise read as 0.
        errno = 0;
        const long long n = std::strtoll(s.c_str(), &pEnd, 10);
        if (s.empty() || *pEnd != '\0' || errno != 0 || n < nMin || n > nMax) {
            Fail(VLR_DS_INVALID_SYNTAX);
            return false;
        }
        nOut = n;
        return true;
    }
    bool Int32(const char* pszName, std::int32_t& nOut, bool bRequired) {
        std::int64_t n = 0;
        if (!Int(pszName, INT32_MIN, INT32_MAX, n, bRequired)) return false;
        nOut = static_cast<std::int32_t>(n);
        return true;
    }
    // The directory sends flag words above 0x7FFFFFFF as negative numbers.
    void UInt32(const char* pszName, std::uint32_t& nOut) {
        std::int64_t n = 0;
        // The range spans both spellings of a flag word: -2147483646 and 2147483650 both end as
        // 0x80000002.
        if (Int(pszName, INT32_MIN, UINT32_MAX, n, false)) nOut = static_cast<std::uint32_t>(n);
    }
    void GUID(const char* pszName, VLStringWCHAR& sOut, bool bRequired) {
        std::string s;
        if (!Single(pszName, bRequired, s)) return;
        // A GUID arrives as 16 raw bytes, not as text; another length fails the load, even for an
        // optional attribute.
        if (s.size() != 16 || GUIDBytesToString(sOut, s, true) != VLR_SUCCESS) {
            sOut.clear();
            Fail(VLR_INVALID_PARAMETER);
        }
    }
    void Hex(const char* pszName, VLStringWCHAR& sOut) {
        std::string s;
        if (Single(pszName, false, s)) HexEncodeString(s, sOut);
    }
    void Set(const char* pszName, VLSchemaNameSet& xOut) {
        if (m_r != VLR_SUCCESS) return;
        if (const auto* p = dirq::Values(m_e, pszName)) {
            for (const auto& s : *p) xOut.insert(UTF8ToWString(s));
        }
    }
    void Fail(VLResult r) {
        // The first error is kept, as later ones would hide the cause. Once it is set, Single and
        // Set read nothing more, so the remaining calls of a loader have no effect.
        if (m_r == VLR_SUCCESS) m_r = r;
    }

private:
    // The one value: false when absent or unusable (a required one fails).
    bool Single(const char* pszName, bool bRequired, std::string& sOut) {
        if (m_r != VLR_SUCCESS) return false;
        const auto* p = dirq::Values(m_e, pszName);
        // An optional attribute with several values counts as absent, whereas a required one
        // reports kTooManyValues.
        if (p == nullptr || p->size() != 1) {
            if (bRequired) Fail(p == nullptr ? VLR_DS_ATTRIBUTE_NOT_FOUND : kTooManyValues);
            return false;
        }
        sOut = p->front();
        return true;
    }

    const Entry& m_e;
    VLResult m_r = VLR_SUCCESS;
};

VLResult CheckEntry(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sName) {
    if (xContext.CheckGuard() != VLR_SUCCESS) return vl::ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT;
    if (sName.empty()) return VLR_INVALID_PARAMETER;
    if (xContext.m_nType != vl::ds::ds_type_active_directory) return VLR_NOT_SUPPORTED;
    return VLR_SUCCESS;
}

// Resolved classes, per identity and name.
struct ClassCache {
    struct Item {
        std::int64_t nStamp = 0;
        VLDSSchemaClass xClass;
    };
    std::mutex m;
    std::map<std::string, Item> xItems;
};
ClassCache& Cache() {
    // Created on first use and not destroyed, so it remains usable while static objects are torn
    // down at exit.
    static ClassCache* p = new ClassCache();
    return *p;
}

std::string CacheKey(const VLStringWCHAR& sName) {
    vl::adsi::Credential xCredential;
    vl::ds::GetCurrentCredential(xCredential);
    // The identity is part of the key because read rights can differ, so one identity's result is
    // not handed to another. Lower case makes User and user share an entry.
    std::string sKey = xCredential.sBindName + "|" + WStringToUTF8(sName);
    return LowerCaseString(sKey);
}

}  // namespace

void ClearSchemaClassCache() {
    std::lock_guard<std::mutex> lock(Cache().m);
    Cache().xItems.clear();
}

std::int32_t VLDSSchemaAttribute::Compare(const VLDSSchemaAttribute& x) const {
    // m_sName holds the cn, so order and equality rest on that alone and ignore the other fields.
    // The result is brought to -1, 0 or 1.
    const int n = CompareWString(m_sName, x.m_sName);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

std::int32_t VLDSSchemaClass::Compare(const VLDSSchemaClass& x) const {
    const int n = CompareWString(m_sName, x.m_sName);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

// sName is read after Clear(), so it must not refer to a field of this same object. The class
// loader below has the same condition.
VLResult VLDSSchemaAttribute::LoadFromDS(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sName) {
    Clear();
    const VLResult r = dirq::Boundary([&]() -> VLResult {
        if (const VLResult rc = CheckEntry(xContext, sName); rc != VLR_SUCCESS) return rc;
        // Only the attributes named here are requested. A read added below needs its name in this
        // list, or the attribute looks absent and, if required, fails the load.
        static const std::vector<std::string> kAttributes = {"cn",
                                                             "isSingleValued",
                                                             "lDAPDisplayName",
                                                             "adminDisplayName",
                                                             "schemaIDGUID",
                                                             "attributeID",
                                                             "attributeSecurityGUID",
                                                             "attributeSyntax",
                                                             "oMSyntax",
                                                             "oMObjectClass",
                                                             "isMemberOfPartialAttributeSet",
                                                             "searchFlags",
                                                             "linkID",
                                                             "rangeLower",
                                                             "rangeUpper",
                                                             "adminDescription",
                                                             "showInAdvancedViewOnly",
                                                             "isDefunct",
                                                             "systemFlags",
                                                             "systemOnly"};
        Entry e;
        std::string sDN;
        if (const VLResult rc =
                FindDefinition(sName, "attributeSchema", kNoSuchAttribute, sDN, e, kAttributes);
            rc != VLR_SUCCESS) {
            return rc;
        }
        m_sDN = UTF8ToWString(sDN);
        Reader x(e);
        x.Text("cn", m_sName, true);
        x.Bool("isSingleValued", m_bSingleValued, true);
        x.Text("lDAPDisplayName", m_sLDAPDisplayName, true);
        x.Text("adminDisplayName", m_sAdminDisplayName, false);
        x.GUID("schemaIDGUID", m_sSchemaIDGUID, true);
        x.Text("attributeID", m_sAttributeID, true);
        x.GUID("attributeSecurityGUID", m_sAttributeSecurityGUID, false);
        VLStringWCHAR sSyntax;
        x.Text("attributeSyntax", sSyntax, true);
        if (x.Status() == VLR_SUCCESS &&
            vl::ds_ad::GetValueTypeFromAttributeSyntax(sSyntax, m_eValueType) != VLR_SUCCESS) {
            x.Fail(VLR_INVALID_PARAMETER);
        }
        x.Int32("oMSyntax", m_nOMSyntax, true);
        x.Hex("oMObjectClass", m_sOMObjectClass);
        x.Bool("isMemberOfPartialAttributeSet", m_bMemberOfPartialAttributeSet, false);
        x.UInt32("searchFlags", m_nSearchFlags);
        x.UInt32("linkID", m_nLinkID);
        // 0 is a legitimate bound, so the flag, not the value, tells whether a limit exists.
        m_bHasRangeLower = x.Int32("rangeLower", m_nRangeLower, false);
        m_bHasRangeUpper = x.Int32("rangeUpper", m_nRangeUpper, false);
        x.Text("adminDescription", m_sAdminDescription, false);
        x.Bool("showInAdvancedViewOnly", m_bShowInAdvancedViewOnly, false);
        x.Bool("isDefunct", m_bDefunct, false);
        x.UInt32("systemFlags", m_nSystemFlags);
        x.Bool("systemOnly", m_bSystemOnly, false);
        return x.Status();
    });
    if (VLSucceeded(r)) {
        m_bLoaded = true;
    } else {
        Clear();
    }
    return r;
}

// Reads one definition without inheritance. A failure can leave some fields filled, so the callers
// either clear the object or load into a temporary. Setting m_bLoaded is left to them as well.
VLResult VLDSSchemaClass::LoadOne(const VLStringWCHAR& sName) {
    static const std::vector<std::string> kAttributes = {"cn",
                                                         "lDAPDisplayName",
                                                         "adminDisplayName",
                                                         "schemaIDGUID",
                                                         "governsID",
                                                         "rDNAttID",
                                                         "systemMustContain",
                                                         "mustContain",
                                                         "systemMayContain",
                                                         "mayContain",
                                                         "systemPossSuperiors",
                                                         "possSuperiors",
                                                         "objectClassCategory",
                                                         "subClassOf",
                                                         "systemAuxiliaryClass",
                                                         "auxiliaryClass",
                                                         "defaultObjectCategory",
                                                         "adminDescription",
                                                         "systemFlags",
                                                         "defaultHidingValue",
                                                         "defaultSecurityDescriptor",
                                                         "isDefunct",
                                                         "systemOnly"};
    Entry e;
    std::string sDN;
    if (const VLResult r = FindDefinition(sName, "classSchema", kNoSuchClass, sDN, e, kAttributes);
        r != VLR_SUCCESS) {
        return r;
    }
    m_sDN = UTF8ToWString(sDN);
    Reader x(e);
    x.Text("cn", m_sName, true);
    x.Text("lDAPDisplayName", m_sLDAPDisplayName, true);
    x.Text("adminDisplayName", m_sAdminDisplayName, false);
    x.GUID("schemaIDGUID", m_sSchemaIDGUID, true);
    x.Text("governsID", m_sClassOID, true);
    x.Text("rDNAttID", m_sRDNAttID, true);
    x.Set("systemMustContain", m_xMustContain);
    x.Set("mustContain", m_xRawMustContain);
    x.Set("systemMayContain", m_xMayContain);
    x.Set("mayContain", m_xRawMayContain);
    x.Set("systemPossSuperiors", m_xPossSuperiors);
    x.Set("possSuperiors", m_xRawPossSuperiors);
    std::int32_t nCategory = 0;
    if (x.Int32("objectClassCategory", nCategory, true)) {
        // Category 0 has its own constant, 1 to 3 are kept as they are, and a value such as 5
        // becomes 0.
        m_eCategory =
            nCategory == 0 ? ds_class_category_88 : (nCategory >= 1 && nCategory <= 3 ? nCategory : 0);
    }
    x.Text("subClassOf", m_sSuperClass, true);
    x.Set("systemAuxiliaryClass", m_xAuxiliaryClasses);
    x.Set("auxiliaryClass", m_xRawAuxiliaryClasses);
    x.Text("defaultObjectCategory", m_sDefaultObjectCategory, false);
    x.Text("adminDescription", m_sAdminDescription, false);
    x.UInt32("systemFlags", m_nSystemFlags);
    x.Bool("defaultHidingValue", m_bDefaultHidden, false);
    x.Text("defaultSecurityDescriptor", m_sDefaultSecurityDescriptor, false);
    x.Bool("isDefunct", m_bDefunct, false);
    x.Bool("systemOnly", m_bSystemOnly, false);
    return x.Status();
}

// Builds the class with everything it inherits. Each nested call returns an already flattened
// class, from the cache or the directory, so the caller merges just one level.
VLResult VLDSSchemaClass::Resolve(const VLStringWCHAR& sName, int nDepth) {
    if (nDepth > kMaxHierarchyDepth) return VLR_ILLOGICAL;
    const std::string sKey = CacheKey(sName);
    {
        // The lock ends with this block, before the directory is read and before the recursion,
        // which takes the same mutex again and would otherwise block itself.
        std::lock_guard<std::mutex> lock(Cache().m);
        const auto it = Cache().xItems.find(sKey);
        if (it != Cache().xItems.end() &&
            vl::ds::DSNow() - it->second.nStamp < vl::ds::DS_SCHEMA_CACHE_SECONDS) {
            *this = it->second.xClass;
            return VLR_SUCCESS;
        }
    }
    VLDSSchemaClass xOwn;
    if (const VLResult r = xOwn.LoadOne(sName); r != VLR_SUCCESS) return r;
    *this = xOwn;
    m_bResolved = true;
    // merge moves over only names the target lacks; duplicates stay in the raw set, which is why
    // the raw sets are cleared afterwards.
    m_xMustContain.merge(m_xRawMustContain);
    m_xMayContain.merge(m_xRawMayContain);
    m_xPossSuperiors.merge(m_xRawPossSuperiors);
    m_xAuxiliaryClasses.merge(m_xRawAuxiliaryClasses);
    m_xRawMustContain.clear();
    m_xRawMayContain.clear();
    m_xRawPossSuperiors.clear();
    m_xRawAuxiliaryClasses.clear();
    m_xSuperClasses.insert(m_sSuperClass);
    m_xInheritedFrom.insert(m_sSuperClass);
    m_xInheritedFrom.insert(m_xAuxiliaryClasses.begin(), m_xAuxiliaryClasses.end());
    VLSchemaNameSet xWalk;
    const bool bAuxiliary = m_eCategory == ds_class_category_auxiliary;
    // Skips two superclass steps: top names itself as superclass and would recurse up to the depth
    // limit, and an auxiliary class directly under top does not take in top's lists. A structural
    // class such as group, whose superclass is top, does walk to top.
    if (!(bAuxiliary && CompareWStringNoCase(m_sSuperClass, u"top") == 0) &&
        !(!bAuxiliary && CompareWStringNoCase(m_sSuperClass, m_sLDAPDisplayName) == 0)) {
        xWalk.insert(m_sSuperClass);
    }
    xWalk.insert(m_xAuxiliaryClasses.begin(), m_xAuxiliaryClasses.end());
    for (const auto& sWalk : xWalk) {
        VLDSSchemaClass xOther;
        if (const VLResult r = xOther.Resolve(sWalk, nDepth + 1); r != VLR_SUCCESS) return r;
        m_xMustContain.insert(xOther.m_xMustContain.begin(), xOther.m_xMustContain.end());
        m_xMayContain.insert(xOther.m_xMayContain.begin(), xOther.m_xMayContain.end());
        m_xAuxiliaryClasses.insert(xOther.m_xAuxiliaryClasses.begin(), xOther.m_xAuxiliaryClasses.end());
        // An auxiliary class adds its attributes but not its possible parents, so it does not
        // widen where this class may be created.
        if (xOther.m_eCategory != ds_class_category_auxiliary) {
            m_xPossSuperiors.insert(xOther.m_xPossSuperiors.begin(), xOther.m_xPossSuperiors.end());
        }
        m_xSuperClasses.insert(xOther.m_sSuperClass);
        m_xInheritedFrom.insert(xOther.m_sSuperClass);
        m_xInheritedFrom.insert(xOther.m_xAuxiliaryClasses.begin(), xOther.m_xAuxiliaryClasses.end());
    }
    // Runs after all merging, because an attribute optional here can be mandatory in an inherited
    // class; it then stays only in m_xMustContain.
    for (const auto& s : m_xMustContain) m_xMayContain.erase(s);
    // Set before the copy goes into the cache, so that a hit returns a class already marked as
    // loaded.
    m_bLoaded = true;
    std::lock_guard<std::mutex> lock(Cache().m);
    // The key is the name as asked for, apart from letter case, so one class requested by cn and
    // by a differing display name gets two entries. Storing also replaces an expired entry.
    Cache().xItems[sKey] = ClassCache::Item{vl::ds::DSNow(), *this};
    return VLR_SUCCESS;
}

VLResult VLDSSchemaClass::LoadFromDS(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sName,
                                     bool bResolve) {
    Clear();
    const VLResult r = dirq::Boundary([&]() -> VLResult {
        if (const VLResult rc = CheckEntry(xContext, sName); rc != VLR_SUCCESS) return rc;
        // Only the resolving path uses the cache; LoadOne reads the directory every time and keeps
        // the system lists apart from the others.
        return bResolve ? Resolve(sName, 0) : LoadOne(sName);
    });
    if (VLSucceeded(r)) {
        m_bLoaded = true;
    } else {
        Clear();
    }
    return r;
}

}  // namespace vl::ds::schema
