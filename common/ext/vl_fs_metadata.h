// Copy state and metadata transfer: everything a metadata-preserving copy
// keeps about its two sides (contexts, specs, path analyses, existence,
// access, privileges, advisory locks, open files), and the reading of one or
// both sides' metadata and its application to the target.
//
// On Linux a side is opened with open(2) and O_NOFOLLOW (creating is
// O_CREAT|O_EXCL); share modes have no meaning, the advisory locks stay.
// Times are read with statx and set with futimens: a creation time can be
// read where the file system keeps one but never set. Attributes and
// security are those of the file layers (vl_fs_security.h, vl_fs_filesec.h).
// A target can be staged: a temporary file beside it that is renamed over it
// once it is complete, so that no reader ever sees a partial target.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ext/vl_fs_transform.h"
#include "common/ext/vl_os_secdesc.h"
#include "common/fs/vl_fs_context.h"
#include "common/fs/vl_fs_lock.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_pathinfo.h"
#include "common/fs/vl_os_privilege.h"

namespace vl::fs {

// Operations (bits 0-2 of the operation word) and its option bits.
inline constexpr std::uint32_t fsobject_metadata_operation_copy = 4;
inline constexpr std::uint32_t fsobject_metadata_operation_no_token_privs = 0x20000000;
inline constexpr std::uint32_t fsobject_metadata_operation_skip_existence_checks = 0x80000000;

// Open flags of OpenTarget.
inline constexpr std::uint32_t fsobject_metadata_open_flag_read_only = 1;
inline constexpr std::uint32_t fsobject_metadata_open_flag_create = 2;
inline constexpr std::uint32_t fsobject_metadata_open_flag_no_data = 8;
inline constexpr std::uint32_t fsobject_metadata_open_flag_no_checks = 0x10;

// ManageFSObjectMetaData flags.
inline constexpr std::uint32_t fsobject_metadata_attributes_low = 0x1;
inline constexpr std::uint32_t fsobject_metadata_attributes = 0x2;
inline constexpr std::uint32_t fsobject_metadata_creation_time = 0x400;
inline constexpr std::uint32_t fsobject_metadata_write_time = 0x800;
inline constexpr std::uint32_t fsobject_metadata_access_time = 0x1000;
inline constexpr std::uint32_t fsobject_metadata_times = 0x3C00;
inline constexpr std::uint32_t fsobject_metadata_owner = 0x4000;
inline constexpr std::uint32_t fsobject_metadata_group_owner = 0x8000;
inline constexpr std::uint32_t fsobject_metadata_owners = 0x3C000;
inline constexpr std::uint32_t fsobject_metadata_dacl = 0x40000;
inline constexpr std::uint32_t fsobject_metadata_dacl_add = 0x80000;
inline constexpr std::uint32_t fsobject_metadata_dacl_protection = 0x800000;
inline constexpr std::uint32_t fsobject_metadata_sizes = 0x1000000;
inline constexpr std::uint32_t fsobject_metadata_read_source = 0x40000000;
inline constexpr std::uint32_t fsobject_metadata_read_target = 0x80000000;

// Neutral attribute of an encrypted file (never set on Linux).
inline constexpr std::uint32_t kNeutralAttributeEncrypted = 0x2000;

// Times: creation, last write, last access, change; seconds since 1970, -1 not read.
struct VLFSObjectMetaDataInfo {
    void Clear() { *this = VLFSObjectMetaDataInfo(); }

    os_windows::VLSecurityDescriptor m_xSDSrc;
    os_windows::VLSecurityDescriptor m_xSDTgt;
    std::uint32_t m_nAttributesSrc = 0;
    std::uint32_t m_nAttributesTgt = 0;
    std::int64_t m_anTimesSrc[4] = {-1, -1, -1, -1};
    std::int64_t m_anTimesTgt[4] = {-1, -1, -1, -1};
    VLStringWCHAR m_sOwnerSIDSrc;
    VLStringWCHAR m_sOwnerSIDTgt;
    VLStringWCHAR m_sGroupSIDSrc;
    VLStringWCHAR m_sGroupSIDTgt;
    std::uint64_t m_nSizeSrc = 0;
    std::uint64_t m_nAllocSizeSrc = 0;
    std::uint64_t m_nSizeTgt = 0;
    std::uint64_t m_nAllocSizeTgt = 0;
    // Failure marks per side: attributes, times, sizes, security (owner and
    // group, DACL, protection).
    bool m_bAttributesFailedSrc = false, m_bAttributesFailedTgt = false;
    bool m_bTimesFailedSrc = false, m_bTimesFailedTgt = false;
    bool m_bSizesFailedSrc = false, m_bSizesFailedTgt = false;
    bool m_bOwnersFailedSrc = false, m_bOwnersFailedTgt = false;
    bool m_bDACLFailedSrc = false, m_bDACLFailedTgt = false;
    bool m_bProtectionFailedSrc = false, m_bProtectionFailedTgt = false;

    bool AnyFailure() const;
};

class VLFSObjectMetaDataState {
public:
    VLFSObjectMetaDataState();
    ~VLFSObjectMetaDataState();
    VLFSObjectMetaDataState(const VLFSObjectMetaDataState&) = delete;
    VLFSObjectMetaDataState& operator=(const VLFSObjectMetaDataState&) = delete;

    VLResult Assign(const VLFSContext& xSourceContext, const VLStringWCHAR& sSourceSpec,
                    bool bSourceIsDirectory, bool bResolveSourceLink, const VLFSContext& xTargetContext,
                    const VLStringWCHAR& sTargetSpec, bool bTargetIsDirectory, bool bResolveTargetLink,
                    std::uint32_t nMetaDataFlags, std::uint32_t nOperation,
                    VLSecurityTransformEx* pTransform);
    VLResult SetSecurityTransform(VLSecurityTransformEx& xTransform);
    VLResult OpenSource();
    VLResult OpenTarget(std::uint32_t nOpenFlags);
    VLResult CloseSource();
    VLResult CloseTarget();
    VLResult RecheckExistence();
    VLResult LoadTokenPrivs();
    VLResult AdjustTokenPrivs();
    VLResult RestoreTokenPrivs();
    void Reset();

    // Staging: creates a temporary file beside the target (permission bits
    // of the source as a new file gets them: less the umask or as the
    // folder's default ACL says) and makes it the open target; Commit makes
    // it durable and renames it over the target, Discard removes it.
    VLResult OpenStagedTarget();
    VLResult CommitStagedTarget();
    VLResult DiscardStagedTarget();
    bool IsTargetStaged() const { return !m_sStagedPath.empty(); }

    // The paths the open sides are read and written through (the staged file
    // while there is one).
    const std::string& SourceIOPath() const { return m_sSourcePath; }
    const std::string& TargetIOPath() const { return m_sStagedPath.empty() ? m_sTargetPath : m_sStagedPath; }
    int SourceHandle() const { return m_hSource; }
    int TargetHandle() const { return m_hTarget; }

    VLFSContext m_xFSContextSrc{0};
    VLFSContext m_xFSContextTgt{0};
    fs_migration_type m_eMigrationType = fs_migration_type_same;
    VLSecurityTransformEx m_xSecurityTransform;
    std::uint32_t m_nMetaDataFlags = 0;
    std::int32_t m_eOperation = 0;
    bool m_bHasSource = false;
    bool m_bHasTarget = false;
    bool m_bSourceChecked = false;
    bool m_bTargetChecked = false;
    bool m_bSkipExistenceChecks = false;
    bool m_bNoTokenPrivs = false;
    VLStringWCHAR m_sFSObjSpecSrc, m_sNativeSpecSrc;
    VLStringWCHAR m_sFSObjSpecTgt, m_sNativeSpecTgt;
    VLPathInfo m_xPathInfoSrc, m_xPathInfoTgt;
    std::uint32_t m_nPathRelation = 0;
    VLFSObjExistsInfo m_xExistsInfoSrc, m_xExistsInfoTgt;
    std::uint32_t m_nPathSpecFlagsSrc = 0, m_nPathSpecFlagsTgt = 0;
    std::uint32_t m_nFlagsAndAttributesSrc = 0, m_nFlagsAndAttributesTgt = 0;
    std::uint32_t m_nDesiredAccessSrc = 0, m_nDesiredAccessTgt = 0;
    os_windows::VLPrivilegeState m_xPrivState;
    std::set<std::uint32_t> m_xOptionalPrivs;
    VLFSObjectAdvisoryLock m_xFSALockSrc, m_xFSALockTgt;
    bool m_bSourceIsDirectory = false, m_bTargetIsDirectory = false;
    bool m_bSameObject = false;
    bool m_bSourceOpen = false, m_bTargetOpen = false;
    bool m_bAssigned = false;

private:
    VLResult OpenSide(bool bTarget, std::uint32_t nOpenFlags);

    int m_hSource = -1;
    int m_hTarget = -1;
    std::string m_sSourcePath;
    std::string m_sTargetPath;
    std::string m_sStagedPath;
    bool m_bPrivsLoaded = false;
};

// Reads (phase 1) or applies (phase 4) metadata: 0, 251 when any failure
// mark is set, 14 (missing side, bad phase), 157 (phase 2) or 182.
VLResult ManageFSObjectMetaData(VLFSObjectMetaDataInfo& xInfo, std::uint32_t nFlags,
                                VLFSObjectMetaDataState& xState, std::uint32_t nPhase);

// Two specs of one context name the same path: native paths compare
// case-sensitively (Linux names differ by case), Windows-syntax and
// NetWare-style ones without regard to case.
bool FSObjSpecsEqual(const VLFSContext& xContext, const VLStringWCHAR& a, const VLStringWCHAR& b);

// Relation bits of two path analyses; bit 3: the same object.
VLResult AnalyzePathInfo(const VLPathInfo& xSource, const VLPathInfo& xTarget,
                         const VLFSObjectMetaDataState& xState, std::uint32_t& nRelation);

}  // namespace vl::fs
