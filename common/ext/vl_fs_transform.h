// Security transform: which principal a metadata copy writes on the target
// for each principal (owner, group owner, ACE trustee, ...) read from the
// source. Rules live in shared, reference-counted rule data; a transform is
// loaded from its "SecurityTransform" document, normalized once for a pair
// of contexts and paths, and then maps principals without taking a lock,
// holding a read-only reference that keeps the rules from changing.
#pragma once

#include <cstdint>
#include <map>

#include "common/core/vl_list.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_xml_persistence.h"
#include "common/fs/vl_fs_context.h"

namespace vl::fs {

struct VLDirListEntry;

using fs_security_principal_type = std::int32_t;
inline constexpr fs_security_principal_type fs_security_principal_type_trustee = 1;
inline constexpr fs_security_principal_type fs_security_principal_type_owner = 2;
inline constexpr fs_security_principal_type fs_security_principal_type_group_owner = 3;
inline constexpr fs_security_principal_type fs_security_principal_type_modifier = 4;
inline constexpr fs_security_principal_type fs_security_principal_type_archiver = 5;
inline constexpr fs_security_principal_type fs_security_principal_type_generic = 6;

using fs_migration_type = std::uint32_t;
inline constexpr fs_migration_type fs_migration_type_same = 1;
inline constexpr fs_migration_type fs_migration_type_netware_to_windows = 2;
inline constexpr fs_migration_type fs_migration_type_windows_to_netware = 3;
inline constexpr fs_migration_type fs_migration_type_netware_to_unix = 4;
inline constexpr fs_migration_type fs_migration_type_unix_to_netware = 5;
inline constexpr fs_migration_type fs_migration_type_unsupported = 6;

fs_migration_type GetFSMigrationType(const VLFSContext& xSource, std::uint32_t nTargetType);

// Texts compared by UTF-16 code unit.
using VLRuleSet = std::map<VLStringWCHAR, VLStringWCHAR>;

// The shared rule data: kind-1 references own it, kind-2 references are the
// read-only ones of look-ups; it deletes itself when both reach 0.
class VLSecurityTransformDataEx : public CMTACritSecImpl, public CRefCountHeapOnly<CRefCountOneBasedImpl> {
public:
    VLSecurityTransformDataEx();
    bool Clear();

    std::map<std::int32_t, VLRuleSet> m_xMatchListMap;
    std::map<std::int32_t, VLRuleSet> m_xSubListMap;
    std::map<std::int32_t, bool> m_xNoTransFlagMap;
    std::map<std::int32_t, bool> m_xDroppedFlagMap;
    VLStringWCHAR m_sTranslationHostSrc;
    VLStringWCHAR m_sTranslationPathSrc;
    VLStringWCHAR m_sTranslationHostTgt;
    std::uint32_t m_nNameFormatSrc = 0;
    std::uint32_t m_nNameFormatTgt = 0;
    std::uint32_t m_nNameFormatTranslationFlags = 0;
    std::uint32_t m_nFSContextTypeSrc = 0;
    std::uint32_t m_nFSContextTypeTgt = 0;
    std::uint32_t m_nMigrationType = 0;
    std::uint32_t m_nVersion = 2;
    bool m_bIsNormalized = false;
    std::int64_t m_nNormalizationTS = 0;
    char16_t m_cSeparator = u'\u0004';
    std::map<std::uint32_t, std::map<VLStringWCHAR, VLStringWCHAR>> m_xConversionCache;

    // The document's lists (rows only between the begin and end of one load
    // or save) and the values that map onto no field directly.
    VLListXML<VLStringWCHAR> m_xTrusteeMatchList{u"TrusteeMatchList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xOwnerMatchList{u"OwnerMatchList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xGroupOwnerMatchList{u"GroupOwnerMatchList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xModifierMatchList{u"ModifierMatchList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xArchiverMatchList{u"ArchiverMatchList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xTrusteeSubList{u"TrusteeSubList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xOwnerSubList{u"OwnerSubList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xGroupOwnerSubList{u"GroupOwnerSubList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xModifierSubList{u"ModifierSubList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xArchiverSubList{u"ArchiverSubList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xGenericSubList{u"GenericSubList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xNoTransFlagList{u"NoTransFlagList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xDroppedFlagList{u"DroppedFlagList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xCreatorMatchList{u"CreatorMatchList", u"ListItem"};
    VLListXML<VLStringWCHAR> m_xCreatorSubList{u"CreatorSubList", u"ListItem"};
    std::uint32_t m_nDocNameFormatSrc = 0;
    std::uint32_t m_nDocNameFormatTgt = 0;
    std::uint32_t m_nDocFSContextTypeSrc = 0;
    std::uint32_t m_nDocFSContextTypeTgt = 0;
    std::uint32_t m_nDocMigrationType = 0;
    std::uint32_t m_nDocNameFormat = 0;
    std::uint32_t m_nDocNameFormatFlags = 0;
    // Trustee, Owner, GroupOwner, Creator, Modifier, Archiver: no-translation
    // then dropped.
    bool m_abDocV1Flags[12] = {};

    void ClearDocument();

protected:
    ~VLSecurityTransformDataEx() override = default;
};

class VLSecurityTransformEx : public CMTACritSecImpl, public CXMLObject {
public:
    VLSecurityTransformEx();
    ~VLSecurityTransformEx() override;
    VLSecurityTransformEx(const VLSecurityTransformEx&) = delete;
    VLSecurityTransformEx& operator=(const VLSecurityTransformEx&) = delete;

    // Shares the other's rule data.
    bool Assign(VLSecurityTransformEx& other);
    bool CreateData();
    bool Clear();
    bool GetIsNormalized();
    std::uint32_t GetNameFormatSrc();
    std::uint32_t GetNameFormatTgt();
    bool AcquireReadOnlyData();
    bool ReleaseReadOnlyData();

    VLResult Normalize(const VLFSContext& xSource, const VLStringWCHAR& sSourcePath,
                       const VLFSContext& xTarget, const VLStringWCHAR& sTargetPath);
    VLResult TransformSecurityPrincipal(const VLStringWCHAR& sObjectPath, const VLFSContext& xSource,
                                        fs_security_principal_type nType, const VLStringWCHAR& sName,
                                        std::uint32_t nFormat, VLStringWCHAR& sOut,
                                        std::uint32_t& nOutFormat);
    bool GetFSContextTypesAreCompatible(std::uint32_t nSourceType, std::uint32_t nTargetType);
    bool GetTargetSecurityPrincipalNameFormatIsCompatible(std::uint32_t nFormat);

    VLResult OnBegin(std::int32_t nMode) override;
    VLResult OnEnd(std::int32_t nMode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

    // The number of read-only references handed out (for tests and waits).
    std::uint32_t GetReadOnlyDataRefs();

private:
    static VLResult ExpandMatchLists(const VLFSContext& xSource, const VLDirListEntry& xObject,
                                     VLSecurityTransformDataEx* pData);
    VLResult LoadRows();
    VLResult SaveRows();

    VLSecurityTransformDataEx* m_pxData = nullptr;
    std::uint32_t m_nReadOnlyDataRefs = 0;
};

}  // namespace vl::fs
