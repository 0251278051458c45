// One object of the partial replica (a PRE): its fields, its signed PRE file
// and, in the entry folder beside the file, its memberships as empty marker
// files, kept in both directions (a group's direct_members and managers, a
// member's groups and managed_objects).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "common/net/vl_event_component.h"
#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_log_handle.h"

namespace vl::qv::event_monitor {

inline constexpr std::uint32_t kPartialReplicaEntryType = 3;
inline constexpr std::uint32_t kPartialReplicaEntryVersion = 4;

class PartialReplicaEntry {
public:
    PartialReplicaEntry();
    explicit PartialReplicaEntry(const VLXMLMessageSignature& xSignature);

    // Every field but the signature and the log handle; version 4, unloaded.
    void Clear();
    // Reads and verifies the PRE file, then loads the membership folders.
    bool LoadFromFile(const VLStringWCHAR& sFileSpec);
    // The entry's own file only, without its membership folders (what a
    // record about the object needs): bMissing tells a file that is not
    // there, which is not logged. The entry cannot be saved afterwards.
    bool LoadOwnFile(const VLStringWCHAR& sFileSpec, bool& bMissing);
    // Version 4 and loaded entries only. Replaces the PRE file atomically,
    // then brings the entry folder (and the back-links in the other entries'
    // folders) up to date.
    bool SaveToFile(const VLStringWCHAR& sFileSpec);
    bool LoadFromXML(const std::string& sXML);
    // Empty for an unloaded entry or a version below 2.
    std::string SaveToXML() const;
    bool IsContainer() const;
    bool UpgradeToCurrentVersion();
    bool SetFirstMembershipDelta(const EventNameSet& xSet);   // direct members added
    bool SetSecondMembershipDelta(const EventNameSet& xSet);  // direct members removed
    bool SetThirdMembershipDelta(const EventNameSet& xSet);   // managers added
    bool SetFourthMembershipDelta(const EventNameSet& xSet);  // managers removed

    // The entry folder operations (0 or the failing call's result).
    VLResult LoadGroupDirectMembers(const VLStringWCHAR& sEntryFolder);
    VLResult LoadGroupManagers(const VLStringWCHAR& sEntryFolder);
    VLResult LoadGroups(const VLStringWCHAR& sEntryFolder);
    VLResult LoadManagedObjects(const VLStringWCHAR& sEntryFolder);
    VLResult SaveGroupDirectMemberships(const VLStringWCHAR& sEntryFolder);
    VLResult SaveGroupManagers(const VLStringWCHAR& sEntryFolder);
    VLResult CleanupGroups(const VLStringWCHAR& sEntryFolder);
    VLResult CleanupManagedObjects(const VLStringWCHAR& sEntryFolder);

    // Removes the typed member subfolders of entry versions 2 and 3 from a
    // current entry's folders; true when none is left. An upgrade whose last
    // step did not run is finished this way.
    bool RemoveOldMembershipFolders(const VLStringWCHAR& sEntryFolder);
    // Test hooks: fnPoint is called at "entry-written" (the PRE file
    // replaced, its folders not yet brought in line); fnMember after the
    // n-th member's marker and back-link of a save are written;
    // fnRemoveOldFolder replaces the removal of one old typed subfolder.
    struct TestHooks {
        std::function<void(const char* pszPoint, const PartialReplicaEntry& xEntry)> fnPoint;
        std::function<void(std::uint64_t nMember)> fnMember;
        std::function<VLResult(const VLStringWCHAR& sFolder)> fnRemoveOldFolder;
    };
    static inline TestHooks s_xTestHooks;

    // The folder beside a PRE file: the same path without the extension.
    static VLStringWCHAR EntryFolderOf(const VLStringWCHAR& sFileSpec);

    bool m_bLoaded = false;
    VLStringWCHAR m_sGUID;
    ds::ds_object_class m_eObjectType = ds::ds_object_class_unknown;
    VLStringWCHAR m_sClass;
    VLStringWCHAR m_sFDN;
    bool m_bIsDeleted = false;
    VLStringWCHAR m_sLastKnownFDN;
    std::uint64_t m_nWhenCreated = 0;
    std::uint64_t m_nCreateTS = 0;
    std::uint64_t m_nModifyTS = 0;
    VLStringWCHAR m_sSAMAccountName;
    std::uint32_t m_nSAMAccountType = 0;
    VLStringWCHAR m_sSID;
    EventNameSet m_setSIDHistory;
    std::uint32_t m_nUserAccountControl = 0;
    VLStringWCHAR m_sUPN;
    std::uint32_t m_nPrimaryGroupID = 0;
    std::uint32_t m_nGroupType = 0;
    EventNameSet m_setDirectMembers;
    EventNameSet m_setManagers;
    EventNameSet m_setGroups;
    EventNameSet m_setManagedObjects;
    VLXMLMessageSignature m_xSignature;
    VLLogHandle m_xLogHandle;
    std::uint32_t m_nVersion = kPartialReplicaEntryVersion;
    bool m_bUpgradePending = false;
    bool m_bDirectMembersAdded = false;
    bool m_bDirectMembersRemoved = false;
    bool m_bManagersAdded = false;
    bool m_bManagersRemoved = false;
    EventNameSet m_setDirectMembersAdded;
    EventNameSet m_setDirectMembersRemoved;
    EventNameSet m_setManagersAdded;
    EventNameSet m_setManagersRemoved;

private:
    struct MembershipKind;
    static const MembershipKind s_xDirectMembers;
    static const MembershipKind s_xManagers;
    static const MembershipKind s_xGroups;
    static const MembershipKind s_xManagedObjects;
    VLResult LoadMembership(const MembershipKind& xKind, const VLStringWCHAR& sEntryFolder,
                            EventNameSet& xSet);
    VLResult SaveMembership(const MembershipKind& xKind, const VLStringWCHAR& sEntryFolder);
    VLResult Cleanup(const MembershipKind& xKind, const VLStringWCHAR& sEntryFolder);
    bool SetDelta(EventNameSet& xTarget, bool& bFlag, const EventNameSet& xSet);
    template <typename... Args>
    bool LoadFailed(const char16_t* pszFormat, const Args&... args);
};

}  // namespace vl::qv::event_monitor
