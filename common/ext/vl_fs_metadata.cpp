/*
 * Reads attributes, times, sizes, owners and access lists from open file system objects and copies
 * them from a source to a target, using Linux handles but Windows-style security data.
 * VLFSObjectMetaDataState::Assign() checks both specs, raises token privileges and prepares
 * advisory locks. The source is then opened, followed by the target, either directly or as a
 * temporary sibling that is later renamed into place. ManageFSObjectMetaData() works on these open
 * handles: phase 1 only reads, phase 4 reads the source and writes the target. Failures of single
 * items are collected as flags in VLFSObjectMetaDataInfo, so one failing item does not stop the
 * others. Reset(), which the destructor also runs, closes handles, removes an uncommitted
 * temporary file and restores the privileges.
 */
#include "common/ext/vl_fs_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/fs/vl_fs_filesec.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_fs_principal.h"
#include "common/fs/vl_fs_security.h"

namespace vl::fs {

namespace os = vl::os_windows;

namespace {

// These are Windows access bits, but the objects are opened with open(). Only the two write bits
// decide something here, namely whether OpenSide() uses O_RDWR; the rest of a mask shows up in the
// log text.
constexpr std::uint32_t FILE_READ_DATA = 0x1;
constexpr std::uint32_t FILE_WRITE_DATA = 0x2;
constexpr std::uint32_t FILE_APPEND_DATA = 0x4;
constexpr std::uint32_t FILE_READ_ATTRIBUTES = 0x80;
constexpr std::uint32_t FILE_GENERIC_READ = 0x120089;
// The two FILE_FLAG values are not passed to open(). They are stored per side and appear in the
// log line for a failed open.
constexpr std::uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr std::uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

// Native spec of the default-context conversion, as the file layers use it.
bool NativeOf(const VLFSContext& xContext, const VLStringWCHAR& sSpec, VLStringWCHAR& sNative,
              std::uint32_t& nFlags) {
    // The flags are cleared first because the conversion reports through them, and the absolute
    // bit tested below must come from this call and not from an earlier spec.
    nFlags = 0;
    sNative = ConvertFSObjSpec(xContext, sSpec, nFlags, true, true, false);
    // A relative result is refused as well as an empty one, since the native spec later becomes
    // the path for open(), rename() and unlink(), which would otherwise depend on the working
    // directory.
    return !sNative.empty() && (nFlags & fs_path_spec_absolute) != 0;
}

// Fills one side of x from the open handle of that side. Each group of items is read on its own
// and sets its own failure flag, so the caller gets whatever could be read and checks AnyFailure()
// at the end.
void ReadSide(VLFSObjectMetaDataInfo& x, std::uint32_t nFlags, VLFSObjectMetaDataState& s, bool bTarget) {
    const VLFSContext& xContext = bTarget ? s.m_xFSContextTgt : s.m_xFSContextSrc;
    const int fd = bTarget ? s.TargetHandle() : s.SourceHandle();
    const std::string& sPath = bTarget ? s.TargetIOPath() : s.SourceIOPath();
    const VLStringWCHAR sSpec = UTF8ToWString(sPath);
    // Slot 0 holds the creation time, slot 1 the write time and slot 2 the access time, in whole
    // seconds. The value -1 marks a time that is not known, and Apply() leaves such a time alone.
    std::int64_t* pTimes = bTarget ? x.m_anTimesTgt : x.m_anTimesSrc;
    // For a context that is not of the Windows type no system call is made: each requested group
    // is marked as failed, without a log line for the failed read.
    const bool bOther = xContext.GetType() != fs_context_type_windows;
    if (nFlags & fsobject_metadata_times) {
        struct statx st {};
        // The empty path with AT_EMPTY_PATH makes statx() report on the handle itself, so a rename
        // of the object in the meantime does not matter.
        if (bOther || ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
            const int nErr = bOther ? ENOTSUP : errno;
            if (!bOther)
                LogFSTools(3,
                           u"ManageFSObjectMetaData() - Called GetFileTime(L\"%ls\", ...), dwError = %u, "
                           u"Result = %d.",
                           sSpec, static_cast<std::uint32_t>(nErr), ErrnoResult(nErr));
            // All four slots are set, including those that were not requested, so that no partial
            // set of times survives a failed call.
            for (int i = 0; i < 4; ++i) pTimes[i] = -1;
            (bTarget ? x.m_bTimesFailedTgt : x.m_bTimesFailedSrc) = true;
        } else {
            // Some file systems keep no creation time, and statx() then leaves STATX_BTIME out of
            // the returned mask. Slot 0 stays untouched in that case and the read does not count
            // as failed.
            if ((nFlags & fsobject_metadata_creation_time) && (st.stx_mask & STATX_BTIME))
                pTimes[0] = st.stx_btime.tv_sec;
            if (nFlags & fsobject_metadata_write_time) pTimes[1] = st.stx_mtime.tv_sec;
            if (nFlags & fsobject_metadata_access_time) pTimes[2] = st.stx_atime.tv_sec;
        }
    }
    // The allocated size comes from st_blocks, which Linux counts in units of 512 bytes whatever
    // the block size of the file system: 8 blocks give 4096. For a sparse file it can be smaller
    // than the file size.
    if (nFlags & fsobject_metadata_sizes) {
        struct stat st {};
        if (bOther || ::fstat(fd, &st) != 0) {
            const int nErr = bOther ? ENOTSUP : errno;
            if (!bOther)
                LogFSTools(3,
                           u"ManageFSObjectMetaData() - Called GetFileSizeEx(L\"%ls\", ...), dwError = %u, "
                           u"Result = %d.",
                           sSpec, static_cast<std::uint32_t>(nErr), ErrnoResult(nErr));
            (bTarget ? x.m_bSizesFailedTgt : x.m_bSizesFailedSrc) = true;
        } else {
            (bTarget ? x.m_nSizeTgt : x.m_nSizeSrc) = static_cast<std::uint64_t>(st.st_size);
            (bTarget ? x.m_nAllocSizeTgt : x.m_nAllocSizeSrc) =
                static_cast<std::uint64_t>(st.st_blocks) * 512;
        }
    }
    if (nFlags & (fsobject_metadata_attributes_low | fsobject_metadata_attributes)) {
        std::uint32_t nNative = 0, nNeutral = 0;
        // Unlike times and sizes, the attributes are looked up by path and not through the handle,
        // so the path must still name the opened object.
        VLResult r = bOther ? VLR_NOT_SUPPORTED : GetFSObjectNativeAttributes(xContext, sSpec, nNative);
        if (r != VLR_SUCCESS && !bOther)
            LogFSTools(
                3,
                u"ManageFSObjectMetaData() - Called GetFileInformationByHandle(L\"%ls\", ...), dwError = %u, "
                u"Result = %d.",
                sSpec, 0u, r);
        // The neutral form is what gets stored, because it can be compared and masked
        // independently of the context. A failed conversion is handled like a failed read: the
        // value becomes 0 and the flag is set.
        if (r == VLR_SUCCESS) {
            r = ConvertFSObjectAttributesNativeToNeutral(nNeutral, xContext, nNative);
            if (r != VLR_SUCCESS)
                LogFSTools(3,
                           u"ManageFSObjectMetaData() - Called "
                           u"ConvertFSObjectAttributesNativeToNeutral(...), Result = %d.",
                           r);
        }
        (bTarget ? x.m_nAttributesTgt : x.m_nAttributesSrc) = r == VLR_SUCCESS ? nNeutral : 0;
        if (r != VLR_SUCCESS) (bTarget ? x.m_bAttributesFailedTgt : x.m_bAttributesFailedSrc) = true;
    }
    if (nFlags & (fsobject_metadata_owners | fsobject_metadata_dacl | fsobject_metadata_dacl_protection)) {
        os::VLSecurityDescriptor& sd = bTarget ? x.m_xSDTgt : x.m_xSDSrc;
        const char16_t* pName = bTarget ? u"m_xSDTgt" : u"m_xSDSrc";
        // nInfo collects the parts of the security descriptor to fetch. The DACL part is needed
        // for the protection state too, since that state belongs to the DACL.
        std::uint32_t nInfo = 0;
        if (nFlags & fsobject_metadata_owner) nInfo |= os::OWNER_SECURITY_INFORMATION;
        if (nFlags & fsobject_metadata_group_owner) nInfo |= os::GROUP_SECURITY_INFORMATION;
        if (nFlags & (fsobject_metadata_dacl | fsobject_metadata_dacl_protection))
            nInfo |= os::DACL_SECURITY_INFORMATION;
        bool bOK = !bOther && nInfo != 0 && sd.GetFromHandle(sPath, nInfo, fd);
        if (!bOK && !bOther && nInfo != 0)
            LogFSTools(3,
                       u"ManageFSObjectMetaData() - Called xMetaDataInfo.%ls.GetFromHandle(L\"%ls\", ...), "
                       u"Result = %d.",
                       pName, sSpec, sd.GetLastResult());
        // The SID strings are extracted here because Apply() translates strings and does not work
        // on the owner objects in the descriptor.
        if (bOK && (nFlags & fsobject_metadata_owner)) {
            (bTarget ? x.m_sOwnerSIDTgt : x.m_sOwnerSIDSrc) = sd.GetOwner().GetSIDString();
            if (sd.GetLastResult() != VLR_SUCCESS) {
                LogFSTools(
                    3,
                    u"ManageFSObjectMetaData() - Called xMetaDataInfo.%ls.GetOwner().GetSIDString() [owner], "
                    u"Result = %d.",
                    pName, sd.GetLastResult());
                bOK = false;
            }
        }
        if (bOK && (nFlags & fsobject_metadata_group_owner)) {
            (bTarget ? x.m_sGroupSIDTgt : x.m_sGroupSIDSrc) = sd.GetGroupOwner().GetSIDString();
            if (sd.GetLastResult() != VLR_SUCCESS) {
                LogFSTools(
                    3,
                    u"ManageFSObjectMetaData() - Called xMetaDataInfo.%ls.GetGroupOwner().GetSIDString() "
                    u"[group owner], Result = %d.",
                    pName, sd.GetLastResult());
                bOK = false;
            }
        }
        // A failure in one part discards the whole descriptor. If owner, group and DACL were
        // requested and only the group SID cannot be turned into a string, the owner and DACL
        // flags are set as well, and no half-valid descriptor is left for Apply().
        if (!bOK && nInfo != 0) {
            // The last result is read before the descriptor is emptied and handed to Clear() along
            // with the request.
            sd.Clear(sd.GetLastResult());
            if (nFlags & fsobject_metadata_owners)
                (bTarget ? x.m_bOwnersFailedTgt : x.m_bOwnersFailedSrc) = true;
            if (nFlags & fsobject_metadata_dacl) (bTarget ? x.m_bDACLFailedTgt : x.m_bDACLFailedSrc) = true;
            if (nFlags & fsobject_metadata_dacl_protection)
                (bTarget ? x.m_bProtectionFailedTgt : x.m_bProtectionFailedSrc) = true;
        }
    }
}

// Translates one principal; empty when it is dropped (logged on failure).
VLStringWCHAR Translate(VLFSObjectMetaDataState& s, fs_security_principal_type nType,
                        const VLStringWCHAR& sSID, bool& bFailed) {
    // An empty return value has two meanings, and this flag tells them apart: false means that the
    // transform dropped the principal, true means that the translation failed.
    bFailed = false;
    // Without a normalized transform the SID passes through unchanged, which makes a plain copy
    // between equal contexts work without any mapping.
    if (!s.m_xSecurityTransform.GetIsNormalized()) return sSID;
    VLStringWCHAR sOut;
    // The SID format is requested explicitly because the results go straight into SetOwner(),
    // SetGroupOwner() and SetTrusteeSID().
    std::uint32_t nFormat = 0;
    const VLResult r = s.m_xSecurityTransform.TransformSecurityPrincipal(
        s.m_sNativeSpecSrc, s.m_xFSContextSrc, nType, sSID, fs_security_principal_name_format_sid, sOut,
        nFormat);
    if (VLFailed(r)) {
        LogFSTools(3,
                   u"ManageFSObjectMetaData() - Called "
                   u"xMetaDataState.m_xSecurityTransform.TransformSecurityPrincipal(..., "
                   u"L\"%ls\", false, %u, L\"%ls\", %u, ...), Result = %d.",
                   s.m_sNativeSpecSrc, static_cast<std::uint32_t>(nType), sSID,
                   fs_security_principal_name_format_sid, r);
        bFailed = true;
        return {};
    }
    return sOut;
}

// Writes the source values held in x to the open target. ReadSide() must have filled the source
// side first. Items whose source flag is set are logged and skipped; a failure while writing sets
// the matching target flag, and the following steps still run.
void Apply(VLFSObjectMetaDataInfo& x, std::uint32_t nFlags, VLFSObjectMetaDataState& s) {
    const VLStringWCHAR sTarget = UTF8ToWString(s.TargetIOPath());
    const bool bOwners = (nFlags & (fsobject_metadata_owner | fsobject_metadata_group_owner)) != 0;
    const bool bDACL = (nFlags & fsobject_metadata_dacl) != 0;
    const bool bProtection = (nFlags & fsobject_metadata_dacl_protection) != 0;
    // b. Owner and group owner through the transform.
    bool bFailed = false;
    if ((nFlags & fsobject_metadata_owner) && !x.m_bOwnersFailedSrc)
        x.m_sOwnerSIDTgt = Translate(s, fs_security_principal_type_owner, x.m_sOwnerSIDSrc, bFailed);
    if ((nFlags & fsobject_metadata_group_owner) && !x.m_bOwnersFailedSrc)
        x.m_sGroupSIDTgt = Translate(s, fs_security_principal_type_group_owner, x.m_sGroupSIDSrc, bFailed);
    // c. The source's explicit entries, each trustee translated.
    if (bDACL && !x.m_bDACLFailedSrc) {
        // A source without a DACL, or with a null one, is given an empty DACL, so the loop below
        // and the later AddACEs() call both have a list to walk, here one with no entries.
        if (!x.m_xSDSrc.HasDACL() || x.m_xSDSrc.HasNullDACL()) x.m_xSDSrc.SetEmptyDACL();
        os::VLACEList xKept;
        bool bChanged = false;
        // Only explicit entries are taken; inherited ones belong to the parent folder of the
        // source. Each entry is a copy, so changing its trustee does not touch the list before
        // SetACEs() is called.
        for (os::VLAccessControlEntry e : x.m_xSDSrc.PeekDACL().GetExplicitACEs()) {
            const VLStringWCHAR sTrustee =
                Translate(s, fs_security_principal_type_trustee, e.GetTrusteeSID(), bFailed);
            if (bFailed) break;
            // A dropped trustee takes its whole entry with it. With entries for A, B and C, where
            // A maps to X, B is dropped and C stays the same, the kept list is X, C.
            if (sTrustee.empty()) {
                bChanged = true;
                continue;
            }
            if (sTrustee != e.GetTrusteeSID()) {
                e.SetTrusteeSID(sTrustee);
                bChanged = true;
            }
            xKept.push_back(e);
        }
        // The source list is rewritten only after a real change. Without one, the descriptor stays
        // as it was read.
        if (bChanged) x.m_xSDSrc.GetDACL().SetACEs(xKept);
    }
    // d. Changes the source could not supply.
    if (bOwners && x.m_bOwnersFailedSrc)
        LogFSTools(3,
                   u"ManageFSObjectMetaData() - Setting the ownership values for FS Object \"%ls\" is not "
                   u"possible due "
                   u"to a failure to get ownership values.",
                   sTarget);
    if (bDACL && x.m_bDACLFailedSrc)
        LogFSTools(
            3,
            u"ManageFSObjectMetaData() - Setting the trustees for FS Object \"%ls\" is not possible due to a "
            u"failure to get trustees.",
            sTarget);
    if (bProtection && x.m_bProtectionFailedSrc)
        LogFSTools(
            3,
            u"ManageFSObjectMetaData() - Setting the trustee protection level value for FS Object \"%ls\" is "
            u"not possible due to a failure to get the trustee project level value.",
            sTarget);
    // e. The target's DACL.
    std::uint32_t nInfo = 0;
    // The target descriptor starts out empty, so it holds only what the steps below read or set,
    // and nInfo, which starts at 0, records which of those parts must be written.
    x.m_xSDTgt.Clear();
    // The present DACL is needed for comparing and for adding entries. It is not fetched for a
    // pure owner change, which therefore does not depend on the DACL being readable.
    if ((bDACL && !x.m_bDACLFailedSrc) || (bProtection && !x.m_bProtectionFailedSrc)) {
        if (!x.m_xSDTgt.GetFromHandle(s.TargetIOPath(), os::DACL_SECURITY_INFORMATION, s.TargetHandle())) {
            LogFSTools(3,
                       u"ManageFSObjectMetaData() - Called xMetaDataInfo.m_xSDTgt.GetFromHandle(L\"%ls\", "
                       u"...), Result = %d.",
                       sTarget, x.m_xSDTgt.GetLastResult());
            // Only the items that were asked for are marked as failed. An owner change can still
            // go ahead, as step f does not need the old DACL.
            x.m_bDACLFailedTgt = bDACL;
            x.m_bProtectionFailedTgt = bProtection;
        }
    }
    // f. Owner and group owner.
    if ((nFlags & fsobject_metadata_owner) && !x.m_bOwnersFailedSrc && !x.m_sOwnerSIDTgt.empty()) {
        // An owner that the transform dropped has an empty SID and does not get this far, so the
        // target keeps its present owner. The same holds for the group owner below.
        if (x.m_xSDTgt.SetOwner(os::VLSecurityOwner(x.m_sOwnerSIDTgt))) {
            nInfo |= os::OWNER_SECURITY_INFORMATION;
        } else {
            LogFSTools(
                3,
                u"ManageFSObjectMetaData() - Called xMetaDataInfo.m_xSDTgt.SetOwner(L\"%ls\"), Result = %d.",
                x.m_sOwnerSIDTgt, x.m_xSDTgt.GetLastResult());
            x.m_bOwnersFailedTgt = true;
        }
    }
    if ((nFlags & fsobject_metadata_group_owner) && !x.m_bOwnersFailedSrc && !x.m_sGroupSIDTgt.empty()) {
        if (x.m_xSDTgt.SetGroupOwner(os::VLSecurityOwner(x.m_sGroupSIDTgt))) {
            nInfo |= os::GROUP_SECURITY_INFORMATION;
        } else {
            LogFSTools(3,
                       u"ManageFSObjectMetaData() - Called xMetaDataInfo.m_xSDTgt.SetGroupOwner(L\"%ls\"), "
                       u"Result = %d.",
                       x.m_sGroupSIDTgt, x.m_xSDTgt.GetLastResult());
            x.m_bOwnersFailedTgt = true;
        }
    }
    // Steps g and h edit the target's list in place, so both need a DACL that exists and is not
    // null.
    const bool bTargetDACL = x.m_xSDTgt.HasDACL() && !x.m_xSDTgt.HasNullDACL();
    // g. Protection.
    if (bProtection && !x.m_bProtectionFailedSrc && bTargetDACL) {
        const bool bSource = x.m_xSDSrc.GetDACLProtected();
        // The protection state is written only when it differs. Setting it also needs the DACL
        // bit, because the protected and unprotected bits only qualify a DACL write.
        if (bSource != x.m_xSDTgt.GetDACLProtected()) {
            x.m_xSDTgt.SetDACLProtected(bSource);
            nInfo |= os::DACL_SECURITY_INFORMATION | (bSource ? os::PROTECTED_DACL_SECURITY_INFORMATION
                                                              : os::UNPROTECTED_DACL_SECURITY_INFORMATION);
        }
    }
    // h. Entries: replace the target's list, or add to it.
    if (bDACL && !x.m_bDACLFailedSrc && bTargetDACL) {
        // This snapshot must be taken before the list is edited. It is compared with the result
        // further down to find out whether a write is needed at all.
        const os::VLACESet xBefore = x.m_xSDTgt.PeekDACL().GetExplicitACEs();
        os::VLAccessControlList& xList = x.m_xSDTgt.GetDACL();
        // Without the add flag the old entries go first, so the target ends up with the source's
        // explicit entries. With the flag they stay and the source's entries join them.
        if ((nFlags & fsobject_metadata_dacl_add) == 0) xList.SetACEs(os::VLACEList());
        if (!x.m_xSDTgt.AddACEs(x.m_xSDSrc.PeekDACL().GetExplicitACEs())) {
            LogFSTools(3,
                       u"ManageFSObjectMetaData() - Called xMetaDataInfo.m_xSDTgt.AddACEs(...), Result = %d.",
                       x.m_xSDTgt.GetLastResult());
            x.m_bDACLFailedTgt = true;
        }
        const os::VLACESet xAfter = x.m_xSDTgt.PeekDACL().GetExplicitACEs();
        // The sizes are compared first because std::equal() with three iterators reads as many
        // elements from the second range as the first one has. If replacing shrinks the set from
        // two entries to one, the sizes already differ and the DACL is marked for writing; equal
        // sets cause no write.
        const bool bSame = xBefore.size() == xAfter.size() &&
                           std::equal(xBefore.begin(), xBefore.end(), xAfter.begin(),
                                      [](const auto& a, const auto& b) { return a.Compare(b) == 0; });
        if (!bSame) nInfo |= os::DACL_SECURITY_INFORMATION;
    }
    // i. Write what changed.
    if (nInfo != 0) {
        // When only the entries changed, no protection bit is set yet. The target's own state is
        // then stated explicitly, so a protected DACL is written back as protected and the entry
        // change does not alter its inheritance.
        if ((nInfo & os::DACL_SECURITY_INFORMATION) &&
            (nInfo & (os::PROTECTED_DACL_SECURITY_INFORMATION | os::UNPROTECTED_DACL_SECURITY_INFORMATION)) ==
                0)
            nInfo |= x.m_xSDTgt.GetDACLProtected() ? os::PROTECTED_DACL_SECURITY_INFORMATION
                                                   : os::UNPROTECTED_DACL_SECURITY_INFORMATION;
        // The binary form has to be built after the last edit, since it is what gets written. A
        // failure here skips the write and ends up in the same flags as a failed write.
        bool bOK = x.m_xSDTgt.BuildBinarySD();
        if (!bOK)
            LogFSTools(
                3,
                u"ManageFSObjectMetaData() - Called xMetaDataInfo.m_xSDTgt.BuildBinarySD(...), Result = %d.",
                x.m_xSDTgt.GetLastResult());
        if (bOK && !x.m_xSDTgt.SetOnHandle(s.TargetIOPath(), nInfo, s.TargetHandle())) {
            LogFSTools(3,
                       u"ManageFSObjectMetaData() - Called xMetaDataInfo.m_xSDTgt.SetOnHandle(L\"%ls\", "
                       u"...), Result = %d.",
                       sTarget, x.m_xSDTgt.GetLastResult());
            bOK = false;
        }
        // Owner, group and DACL go out in one call, so a failure counts for each part named in
        // nInfo. A failed protection change is reported through the DACL flag, because it carries
        // the DACL bit.
        if (!bOK) {
            if (nInfo & (os::OWNER_SECURITY_INFORMATION | os::GROUP_SECURITY_INFORMATION))
                x.m_bOwnersFailedTgt = true;
            if (nInfo & os::DACL_SECURITY_INFORMATION) x.m_bDACLFailedTgt = true;
        }
    }
    // j. Attributes.
    if (nFlags & (fsobject_metadata_attributes_low | fsobject_metadata_attributes)) {
        if (x.m_bAttributesFailedSrc) {
            LogFSTools(3,
                       u"ManageFSObjectMetaData() - Setting the attributes value for FS Object \"%ls\" is "
                       u"not possible "
                       u"due to a failure to get the attributes value.",
                       sTarget);
        } else {
            std::uint32_t nNative = 0, nNeutral = 0;
            // The target's current attributes are read first because the low variant changes just
            // four bits and must keep the others.
            VLResult r = GetFSObjectNativeAttributes(s.m_xFSContextTgt, sTarget, nNative);
            if (r == VLR_SUCCESS)
                r = ConvertFSObjectAttributesNativeToNeutral(nNeutral, s.m_xFSContextTgt, nNative);
            if (r == VLR_SUCCESS) {
                // The full variant takes the source bits within 0x120F and drops the target's own
                // bits; it also wins when both flags are set. The low variant replaces only the
                // lowest four bits: a target of 0x1220 and a source of 0x3 give 0x1223.
                nNeutral = (nFlags & fsobject_metadata_attributes)
                               ? (x.m_nAttributesSrc & 0x120F)
                               : ((nNeutral & ~0xFu) | (x.m_nAttributesSrc & 0xF));
                r = ConvertFSObjectAttributesNeutralToNative(nNative, s.m_xFSContextTgt, nNeutral);
                if (r != VLR_SUCCESS)
                    LogFSTools(3,
                               u"ManageFSObjectMetaData() - Called "
                               u"ConvertFSObjectAttributesNeutralToNative(...), Result = %d.",
                               r);
            }
            if (r == VLR_SUCCESS) {
                // Reading, both conversions and this call are chained through r, so the attributes
                // are set only if every step before succeeded, and a single check afterwards sets
                // the flag.
                r = os::SetFileAttributesViaFileHandle(s.TargetHandle(), nNative);
                if (r != VLR_SUCCESS)
                    LogFSTools(3,
                               u"ManageFSObjectMetaData() - Called SetFileAttributesViaFileHandle(L\"%ls\", "
                               u"%u), Result = %d.",
                               sTarget, nNative, r);
            }
            if (r != VLR_SUCCESS) x.m_bAttributesFailedTgt = true;
        }
    }
    // k. Times, in whole seconds; the creation time cannot be set on Linux.
    if (nFlags & fsobject_metadata_times) {
        if (x.m_bTimesFailedSrc) {
            LogFSTools(
                4,
                u"ManageFSObjectMetaData() - Setting the time stamp values for FS Object \"%ls\" is not "
                u"possible due to a failure to get time stamp values.",
                sTarget);
        } else {
            // Both entries start as UTIME_OMIT, which tells futimens() to leave that time alone.
            // The order is fixed by the call: access time first, then write time, the reverse of
            // slots 1 and 2 in m_anTimesSrc.
            struct timespec at[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
            if ((nFlags & fsobject_metadata_access_time) && x.m_anTimesSrc[2] != -1)
                at[0] = {x.m_anTimesSrc[2], 0};
            if ((nFlags & fsobject_metadata_write_time) && x.m_anTimesSrc[1] != -1)
                at[1] = {x.m_anTimesSrc[1], 0};
            // With nothing to set the call is skipped. Otherwise a source write time of 10.75
            // seconds arrives as 10.0, because the nanoseconds are always 0.
            if ((at[0].tv_nsec != UTIME_OMIT || at[1].tv_nsec != UTIME_OMIT) &&
                ::futimens(s.TargetHandle(), at) != 0) {
                // errno is saved at once, before the logging call can change it.
                const int nErr = errno;
                LogFSTools(3,
                           u"ManageFSObjectMetaData() - Called SetFileTime(L\"%ls\", ...), dwError = %u, "
                           u"Result = %d.",
                           sTarget, static_cast<std::uint32_t>(nErr), ErrnoResult(nErr));
                x.m_bTimesFailedTgt = true;
            }
            // Asking for the creation time therefore makes phase 4 return
            // VLR_INCOMPLETE_METADATA_COPY even if every other item was written. Callers that want
            // a plain success must leave that flag out.
            if (nFlags & fsobject_metadata_creation_time) x.m_bTimesFailedTgt = true;
        }
    }
}

}  // namespace

bool FSObjSpecsEqual(const VLFSContext& xContext, const VLStringWCHAR& a, const VLStringWCHAR& b) {
    // Native and Unix contexts distinguish upper and lower case, so "/Data" and "/data" are
    // different objects there. For the remaining contexts they are equal.
    return xContext.IsNative() || xContext.GetType() == fs_context_type_unix
               ? CompareWString(a, b) == 0
               : CompareWStringNoCase(a, b) == 0;
}

bool VLFSObjectMetaDataInfo::AnyFailure() const {
    // Both sides count, including items that failed on the source and were therefore never tried
    // on the target.
    return m_bAttributesFailedSrc || m_bAttributesFailedTgt || m_bTimesFailedSrc || m_bTimesFailedTgt ||
           m_bSizesFailedSrc || m_bSizesFailedTgt || m_bOwnersFailedSrc || m_bOwnersFailedTgt ||
           m_bDACLFailedSrc || m_bDACLFailedTgt || m_bProtectionFailedSrc || m_bProtectionFailedTgt;
}

// Runs one phase on the handles held by xState. A return of VLR_INCOMPLETE_METADATA_COPY means
// that the call ran to its end and the flags in xInfo tell which items are missing; other failures
// end the call early.
VLResult ManageFSObjectMetaData(VLFSObjectMetaDataInfo& xInfo, std::uint32_t nFlags,
                                VLFSObjectMetaDataState& xState, std::uint32_t nPhase) {
    if (nPhase == 2) return VLR_NOT_IMPLEMENTED;
    if (nPhase != 1 && nPhase != 4) return VLR_INVALID_PARAMETER;
    // Clearing comes before the checks for open objects, so flags and values of an earlier call
    // cannot be mistaken for results of this one.
    xInfo.Clear();
    // In phase 1 the source is the default side: no side flag reads the source, the target flag
    // alone reads only the target, and both flags read both. Phase 4 always reads the source, and
    // Apply() fetches what it needs from the target itself.
    const bool bReadSource = nPhase == 4 || (nFlags & fsobject_metadata_read_source) ||
                             (nFlags & fsobject_metadata_read_target) == 0;
    const bool bReadTarget = nPhase == 1 && (nFlags & fsobject_metadata_read_target);
    if ((bReadSource || nPhase == 4) && !xState.m_bSourceOpen) {
        LogFSTools(3, u"ManageFSObjectMetaData() - Missing a source FS Object.");
        return VLR_INVALID_PARAMETER;
    }
    if ((bReadTarget || nPhase == 4) && !xState.m_bTargetOpen) {
        LogFSTools(3, u"ManageFSObjectMetaData() - Missing a target FS Object.");
        return VLR_INVALID_PARAMETER;
    }
    if (bReadSource) ReadSide(xInfo, nFlags, xState, false);
    if (bReadTarget) ReadSide(xInfo, nFlags, xState, true);
    if (nPhase == 4) {
        // Writing needs two contexts of the same kind, with the target of the Windows type. The
        // source has been read by now, so its values are in xInfo even when this returns
        // VLR_NOT_SUPPORTED.
        if (xState.m_eMigrationType != fs_migration_type_same ||
            xState.m_xFSContextTgt.GetType() != fs_context_type_windows)
            return VLR_NOT_SUPPORTED;
        Apply(xInfo, nFlags, xState);
    }
    return xInfo.AnyFailure() ? VLR_INCOMPLETE_METADATA_COPY : VLR_SUCCESS;
}

// Sets bits in nRelation for what the two paths share: 0x1 server, 0x2 share, 0x4 local drive, 0x8
// the same object; 0x80 marks a Windows comparison made without local paths. Assign() uses the 0x8
// bit to decide whether both sides share one lock.
VLResult AnalyzePathInfo(const VLPathInfo& xSource, const VLPathInfo& xTarget,
                         const VLFSObjectMetaDataState& xState, std::uint32_t& nRelation) {
    nRelation = 0;
    const VLFSContext& xContext = xState.m_xFSContextSrc;
    const std::uint32_t nType = xContext.GetType();
    // Both path infos must have the type of the source context, because that context alone
    // supplies the rules for comparing names.
    if (!xContext.IsValid() || xSource.m_sFSObjSpec.empty() || xTarget.m_sFSObjSpec.empty() ||
        xSource.m_nFSContextType != nType || xTarget.m_nFSContextType != nType)
        return VLR_INVALID_PARAMETER;
    if (CompareWStringNoCase(xSource.m_sServer, xTarget.m_sServer) == 0) nRelation |= 0x1;
    const bool bLocal = !xSource.m_sLocalPath.empty() && !xTarget.m_sLocalPath.empty();
    auto Equal = [](const VLStringWCHAR& a, const VLStringWCHAR& b, bool bCase) {
        return bCase ? CompareWString(a, b) == 0 : CompareWStringNoCase(a, b) == 0;
    };
    if (nType == fs_context_type_windows) {
        // Only drive, local path and relative path follow the case rule of the context. Server and
        // share names are compared without regard to case throughout.
        const bool bCase = xContext.IsNative();
        if (CompareWStringNoCase(xSource.m_sShare, xTarget.m_sShare) == 0) nRelation |= 0x2;
        if (bLocal) {
            if (Equal(xSource.m_sLocalDrive, xTarget.m_sLocalDrive, bCase)) nRelation |= 0x4;
            // Equal paths mean the same object only on the same server and drive, hence the test
            // for both bits. Equal server (0x1), share (0x2), drive (0x4) and path (0x8) give 0xF
            // in total.
            if ((nRelation & 0x5) == 0x5 && Equal(xSource.m_sLocalPath, xTarget.m_sLocalPath, bCase))
                nRelation |= 0x8;
        } else {
            nRelation |= 0x80;
            // Without local paths, server and share take the place of the drive: 0x1 and 0x2 must
            // both be set before equal relative paths count as the same object.
            if ((nRelation & 0x3) == 0x3 && Equal(xSource.m_sRelativePath, xTarget.m_sRelativePath, bCase))
                nRelation |= 0x8;
        }
        return VLR_SUCCESS;
    }
    if (nType == fs_context_type_unix || nType == fs_context_type_netware) {
        // These types are compared by local path alone, so there is no fallback to share and
        // relative path when one is missing.
        if (!bLocal) return VLR_EXTENDED_PATH_INFO_MISSING;
        const bool bCase = nType == fs_context_type_unix;
        if (Equal(xSource.m_sLocalDrive, xTarget.m_sLocalDrive, bCase)) nRelation |= 0x4;
        if ((nRelation & 0x5) == 0x5 && Equal(xSource.m_sLocalPath, xTarget.m_sLocalPath, bCase))
            nRelation |= 0x8;
        return VLR_SUCCESS;
    }
    return VLR_INVALID_PARAMETER;
}

// --- VLFSObjectMetaDataState --------------------------------------------------------

VLFSObjectMetaDataState::VLFSObjectMetaDataState() = default;

VLFSObjectMetaDataState::~VLFSObjectMetaDataState() {
    Reset();
}

// Returns the object to its unassigned state. Assign() runs it before and, on failure, after its
// work, so it must cope with any half-finished state.
void VLFSObjectMetaDataState::Reset() {
    // The clean-up order matters. The staged file is found through its stored path, CloseTarget()
    // reads m_bSameObject to decide about the lock, and the locks are released through their
    // current assignment, so all of this happens before the fields below are cleared.
    DiscardStagedTarget();
    CloseSource();
    CloseTarget();
    RestoreTokenPrivs();
    m_xFSContextSrc = VLFSContext(0);
    m_xFSContextTgt = VLFSContext(0);
    m_eMigrationType = fs_migration_type_same;
    m_xSecurityTransform.CreateData();
    m_nMetaDataFlags = 0;
    m_eOperation = 0;
    m_bHasSource = m_bHasTarget = m_bSourceChecked = m_bTargetChecked = false;
    m_bSkipExistenceChecks = m_bNoTokenPrivs = false;
    m_sFSObjSpecSrc.clear();
    m_sNativeSpecSrc.clear();
    m_sFSObjSpecTgt.clear();
    m_sNativeSpecTgt.clear();
    m_xPathInfoSrc.Clear();
    m_xPathInfoTgt.Clear();
    m_nPathRelation = 0;
    m_xExistsInfoSrc = m_xExistsInfoTgt = VLFSObjExistsInfo();
    m_nPathSpecFlagsSrc = m_nPathSpecFlagsTgt = 0;
    m_nFlagsAndAttributesSrc = m_nFlagsAndAttributesTgt = 0;
    m_nDesiredAccessSrc = m_nDesiredAccessTgt = 0;
    m_xOptionalPrivs.clear();
    m_xFSALockSrc.Init();
    m_xFSALockTgt.Init();
    m_bSourceIsDirectory = m_bTargetIsDirectory = false;
    m_bSameObject = false;
    m_bAssigned = false;
    m_sSourcePath.clear();
    m_sTargetPath.clear();
}

VLResult VLFSObjectMetaDataState::RecheckExistence() {
    // Refreshes the existence data of the sides in use, for instance after an assignment that
    // skipped those checks. If the source check fails, the target data stays as it was.
    if (!m_bAssigned) return VLR_INVALID_DATA;
    for (bool bTarget : {false, true}) {
        if (!(bTarget ? m_bHasTarget : m_bHasSource)) continue;
        VLFSObjExistsInfo& x = bTarget ? m_xExistsInfoTgt : m_xExistsInfoSrc;
        const VLResult r = FSObjExists(bTarget ? m_xFSContextTgt : m_xFSContextSrc, x,
                                       bTarget ? m_sNativeSpecTgt : m_sNativeSpecSrc);
        if (VLFailed(r)) return r;
        (bTarget ? m_bTargetChecked : m_bSourceChecked) = true;
    }
    return VLR_SUCCESS;
}

VLResult VLFSObjectMetaDataState::Assign(const VLFSContext& xSourceContext, const VLStringWCHAR& sSourceSpec,
                                         bool bSourceIsDirectory, bool bResolveSourceLink,
                                         const VLFSContext& xTargetContext, const VLStringWCHAR& sTargetSpec,
                                         bool bTargetIsDirectory, bool bResolveTargetLink,
                                         std::uint32_t nMetaDataFlags, std::uint32_t nOperation,
                                         VLSecurityTransformEx* pTransform) {
    // Reset() clears the members first, so arguments must not refer to strings or contexts stored
    // in this object.
    Reset();
    // The work sits in a lambda so that each early return passes through one place at the end,
    // where a failure is rolled back.
    const VLResult r = [&]() -> VLResult {
        // A failed call is logged and ends the assignment with its result.
        const auto Failed = [](VLResult rr, const char16_t* pszCall, const auto&... args) {
            if (VLSucceeded(rr)) return false;
            const VLStringWCHAR sFormat =
                VLStringWCHAR(u"VLFSObjectMetaDataState::Assign() - Called ") + pszCall + u", Result = %d.";
            LogFSTools(3, sFormat.c_str(), args..., rr);
            return true;
        };
        if (sSourceSpec.empty()) return VLR_INVALID_PARAMETER;
        m_xFSContextSrc = VLFSContext(xSourceContext);
        m_xFSContextTgt = VLFSContext(xTargetContext);
        m_sFSObjSpecSrc = sSourceSpec;
        m_sFSObjSpecTgt = sTargetSpec;
        m_bHasSource = true;
        // An empty target spec is allowed and means that only a source is used; the target steps
        // below are then skipped.
        m_bHasTarget = !sTargetSpec.empty();
        m_bSourceIsDirectory = bSourceIsDirectory;
        m_bTargetIsDirectory = bTargetIsDirectory;
        m_nMetaDataFlags = nMetaDataFlags;
        // The low three bits hold the operation, and exactly one of them must be set: 1, 2 and 4
        // pass, while 0 or a combination such as 3 is refused. The higher bits carry options.
        m_eOperation = static_cast<std::int32_t>(nOperation & 7);
        if (m_eOperation != 1 && m_eOperation != 2 && m_eOperation != 4) return VLR_INVALID_PARAMETER;
        m_bSkipExistenceChecks = (nOperation & fsobject_metadata_operation_skip_existence_checks) != 0;
        m_bNoTokenPrivs = (nOperation & fsobject_metadata_operation_no_token_privs) != 0;
        // With no target there is nothing to migrate between, so the type is set to "same" without
        // asking.
        m_eMigrationType = m_bHasTarget ? GetFSMigrationType(m_xFSContextSrc, m_xFSContextTgt.GetType())
                                        : fs_migration_type_same;
        if (m_eMigrationType == fs_migration_type_unsupported) return VLR_INVALID_PARAMETER;
        if (!NativeOf(m_xFSContextSrc, sSourceSpec, m_sNativeSpecSrc, m_nPathSpecFlagsSrc))
            return VLR_INVALID_PARAMETER;
        if (m_bHasTarget && !NativeOf(m_xFSContextTgt, sTargetSpec, m_sNativeSpecTgt, m_nPathSpecFlagsTgt))
            return VLR_INVALID_PARAMETER;
        m_sSourcePath = WStringToUTF8(m_sNativeSpecSrc);
        m_sTargetPath = WStringToUTF8(m_sNativeSpecTgt);
        if (!m_bSkipExistenceChecks) {
            for (bool bTarget : {false, true}) {
                if (bTarget && !m_bHasTarget) continue;
                VLFSObjExistsInfo& x = bTarget ? m_xExistsInfoTgt : m_xExistsInfoSrc;
                const VLStringWCHAR& sNative = bTarget ? m_sNativeSpecTgt : m_sNativeSpecSrc;
                const VLResult re = FSObjExists(bTarget ? m_xFSContextTgt : m_xFSContextSrc, x, sNative);
                if (Failed(re, u"FSObjExists(..., L\"%ls\", ...)", sNative)) return re;
                (bTarget ? m_bTargetChecked : m_bSourceChecked) = true;
                const bool bDir = bTarget ? bTargetIsDirectory : bSourceIsDirectory;
                // An object that exists must be of the announced kind; one that does not exist
                // passes, as a target may still have to be created. Links are left out because
                // their own kind says nothing about what they point to.
                if (x.m_bExists && !x.m_bIsReparsePoint) {
                    if (x.m_bIsDirectory && !bDir) return VLR_PATH_EXISTS;
                    if (!x.m_bIsDirectory && bDir) return VLR_FILE_EXISTS;
                }
                if (x.m_bExists && x.m_bIsReparsePoint &&
                    (bTarget ? bResolveTargetLink : bResolveSourceLink)) {
                    VLStringWCHAR sResolved;
                    const VLResult rl =
                        ResolveLink(bTarget ? m_xFSContextTgt : m_xFSContextSrc, sNative, sResolved, true);
                    if (Failed(rl, u"ResolveLink(..., L\"%ls\", ...)", sNative)) return rl;
                    // The assignment starts over with the resolved path, so the checks also cover
                    // the object behind the link. The nested call begins with Reset(), which
                    // overwrites the members, so the contexts are copied and the resolved spec is
                    // a local variable.
                    const VLFSContext xS(xSourceContext), xT(xTargetContext);
                    return Assign(xS, bTarget ? sSourceSpec : sResolved, bSourceIsDirectory,
                                  bResolveSourceLink, xT, bTarget ? sResolved : sTargetSpec,
                                  bTargetIsDirectory, bResolveTargetLink, nMetaDataFlags, nOperation,
                                  pTransform);
                }
            }
        }
        if (pTransform != nullptr) {
            const VLResult rt = SetSecurityTransform(*pTransform);
            // A transform that cannot be used is logged but does not end the assignment.
            if (VLFailed(rt))
                LogFSTools(
                    5, u"VLFSObjectMetaDataState::Assign() - Called SetSecurityTransform(...), Result = %d.",
                    rt);
        }
        VLResult rp = m_xPathInfoSrc.Assign(m_xFSContextSrc, m_sNativeSpecSrc);
        if (Failed(rp, u"m_xPathInfoSrc.Assign(..., L\"%ls\")", m_sNativeSpecSrc)) return rp;
        if (m_bHasTarget) {
            rp = m_xPathInfoTgt.Assign(m_xFSContextTgt, m_sNativeSpecTgt);
            if (Failed(rp, u"m_xPathInfoTgt.Assign(..., L\"%ls\")", m_sNativeSpecTgt)) return rp;
            // Path relations make sense only between contexts of the same kind. For other
            // migrations m_bSameObject stays false and each side takes its own lock.
            if (m_eMigrationType == fs_migration_type_same) {
                rp = AnalyzePathInfo(m_xPathInfoSrc, m_xPathInfoTgt, *this, m_nPathRelation);
                if (Failed(rp, u"AnalyzePathInfo(..., L\"%ls\", L\"%ls\", ...)", m_sNativeSpecSrc,
                           m_sNativeSpecTgt))
                    return rp;
                m_bSameObject = (m_nPathRelation & 0x8) != 0;
            }
        }
        // Access and privileges of a Windows-type side.
        auto Flags = [](const VLFSObjExistsInfo& x) {
            return FILE_FLAG_BACKUP_SEMANTICS | (x.m_bIsReparsePoint ? FILE_FLAG_OPEN_REPARSE_POINT : 0u);
        };
        if (m_xFSContextSrc.GetType() == fs_context_type_windows) {
            // The source is never opened for writing, so its mask does not depend on the metadata
            // flags.
            m_nDesiredAccessSrc = FILE_GENERIC_READ;
            m_nFlagsAndAttributesSrc = Flags(m_xExistsInfoSrc);
            m_xOptionalPrivs.insert(os::lsa_privilege_backup);
        }
        if (m_bHasTarget && m_xFSContextTgt.GetType() == fs_context_type_windows) {
            // The base mask 0x12019F already contains both write bits, so a file target is opened
            // with O_RDWR unless the open flags take them away.
            std::uint32_t nAccess = 0x12019F;
            m_xOptionalPrivs.insert({os::lsa_privilege_backup, os::lsa_privilege_restore});
            const std::uint32_t f = nMetaDataFlags;
            // No metadata flags means that everything may be touched, and the mask grows to
            // 0x1E019F. With owners alone it becomes 0x1A019F.
            if (f == 0) {
                nAccess |= 0x1E019F;
                m_xOptionalPrivs.insert(os::lsa_privilege_take_ownership);
            }
            if (f & 0x3) nAccess |= 0x198;
            if (f & fsobject_metadata_owners) {
                nAccess |= 0xA0000;
                m_xOptionalPrivs.insert(os::lsa_privilege_take_ownership);
            }
            if (f & fsobject_metadata_times) nAccess |= 0x180;
            if (f & fsobject_metadata_sizes) nAccess |= FILE_READ_ATTRIBUTES;
            if (f & 0xC0000) nAccess |= 0x60000;
            m_nDesiredAccessTgt = nAccess;
            m_nFlagsAndAttributesTgt = Flags(m_xExistsInfoTgt);
        }
        if (!m_bNoTokenPrivs && (m_xFSContextSrc.GetType() == fs_context_type_windows ||
                                 m_xFSContextTgt.GetType() == fs_context_type_windows)) {
            // The current privilege state is loaded before anything is enabled, because this is
            // the state that RestoreTokenPrivs() returns to.
            VLResult rv = LoadTokenPrivs();
            if (Failed(rv, u"LoadTokenPrivs()")) return rv;
            rv = AdjustTokenPrivs();
            if (Failed(rv, u"AdjustTokenPrivs()")) return rv;
        }
        // The locks are only tied to their paths here. They are taken when a side is opened, so an
        // assigned but unopened state blocks nobody.
        VLResult rl = m_xFSALockSrc.Assign(m_sNativeSpecSrc, m_xFSContextSrc);
        if (Failed(rl, u"m_xFSALockSrc.Assign(..., L\"%ls\")", m_sNativeSpecSrc)) return rl;
        if (m_bHasTarget) {
            rl = m_xFSALockTgt.Assign(m_sNativeSpecTgt, m_xFSContextTgt);
            if (Failed(rl, u"m_xFSALockTgt.Assign(..., L\"%ls\")", m_sNativeSpecTgt)) return rl;
        }
        m_bAssigned = true;
        return VLR_SUCCESS;
    }();
    // After a failure nothing stays assigned: enabled privileges are restored, and the existence
    // data gathered so far is gone too.
    if (VLFailed(r)) Reset();
    return r;
}

VLResult VLFSObjectMetaDataState::SetSecurityTransform(VLSecurityTransformEx& xTransform) {
    // The two side flags are tested and not m_bAssigned, because Assign() calls this method before
    // it is finished.
    if (!m_bHasSource || !m_bHasTarget) {
        LogFSTools(3,
                   u"VLFSObjectMetaDataState::SetSecurityTransform() - Unable to process the Security "
                   u"Transform due to "
                   u"a missing source or target FS Object.");
        return VLR_INVALID_DATA;
    }
    // A transform that is not normalized is ignored, and the call still succeeds. VLR_SUCCESS
    // therefore does not prove that the given transform is in use.
    if (!xTransform.GetIsNormalized()) {
        LogFSTools(
            4,
            u"VLFSObjectMetaDataState::GetFSContextTypesAreCompatible() - The security transform must be "
            u"normalized before passing it to this method as a parameter.  Ignoring xSecurityTransform.");
        return VLR_SUCCESS;
    }
    // The types and the name format are checked up front, so a mismatch shows here and not once
    // for each principal during the copy.
    if (!xTransform.GetFSContextTypesAreCompatible(m_xFSContextSrc.GetType(), m_xFSContextTgt.GetType())) {
        LogFSTools(3,
                   u"VLFSObjectMetaDataState::SetSecurityTransform() - Called "
                   u"xSecurityTransform.GetFSContextTypesAreCompatible(...), bResult = false.");
        return VLR_INVALID_PARAMETER;
    }
    if (!xTransform.GetTargetSecurityPrincipalNameFormatIsCompatible(
            fs_security_principal_name_format_default)) {
        LogFSTools(
            3,
            u"VLFSObjectMetaDataState::GetFSContextTypesAreCompatible() - Called "
            u"xSecurityTransform.GetTargetSecurityPrincipalNameFormatIsCompatible(fs_security_principal_name_"
            u"format_default), bResult = false.");
        return VLR_INVALID_PARAMETER;
    }
    return m_xSecurityTransform.Assign(xTransform) ? VLR_SUCCESS : VLR_SYNC_FAILURE;
}

VLResult VLFSObjectMetaDataState::LoadTokenPrivs() {
    // An earlier load is undone first. Otherwise the new snapshot would record privileges that
    // this object had enabled itself, and restoring would leave them on.
    RestoreTokenPrivs();
    const VLResult r = m_xPrivState.LoadPrivilegeStateFromToken();
    if (VLFailed(r)) {
        LogFSTools(3,
                   u"VLFSObjectMetaDataState::LoadTokenPrivs() - Called "
                   u"m_xPrivState.LoadPrivilegeStateFromToken(), Result = %d.",
                   r);
        return r;
    }
    m_bPrivsLoaded = true;
    return VLR_SUCCESS;
}

VLResult VLFSObjectMetaDataState::AdjustTokenPrivs() {
    if (!m_bPrivsLoaded) return VLR_INVALID_DATA;
    // These privileges are optional: a process without the right to one of them still gets
    // VLR_SUCCESS, and the later file access shows whether it was needed.
    for (const std::uint32_t n : m_xOptionalPrivs) {
        const VLResult r = m_xPrivState.EnablePrivilege(n);
        if (VLFailed(r))
            LogFSTools(4,
                       u"VLFSObjectMetaDataState::AdjustTokenPrivs() - Called "
                       u"m_xPrivState.EnablePrivilege(%u) [optional], Result = %d.",
                       n, r);
    }
    return VLR_SUCCESS;
}

VLResult VLFSObjectMetaDataState::RestoreTokenPrivs() {
    if (!m_bPrivsLoaded) return VLR_SUCCESS;
    const VLResult r = m_xPrivState.RestoreTokenPrivilegeState();
    if (VLFailed(r))
        LogFSTools(3,
                   u"VLFSObjectMetaDataState::RestoreTokenPrivs() - Called "
                   u"m_xPrivState.RestoreTokenPrivilegeState(), Result = %d.",
                   r);
    // The flag is cleared even when restoring failed, so the attempt is not repeated by the next
    // Reset() or by the destructor.
    m_bPrivsLoaded = false;
    return r;
}

VLResult VLFSObjectMetaDataState::CloseSource() {
    // The lock is tied to the handle, so it is released only if one was open, and a second call
    // does nothing. If source and target are the same object, this lock covers both, so the target
    // should be closed first.
    if (m_hSource >= 0) {
        ::close(m_hSource);
        m_hSource = -1;
        m_xFSALockSrc.Unlock();
    }
    m_bSourceOpen = false;
    return VLR_SUCCESS;
}

VLResult VLFSObjectMetaDataState::CloseTarget() {
    if (m_hTarget >= 0) {
        ::close(m_hTarget);
        m_hTarget = -1;
        // For the same object the target never took a lock of its own, so there is none to
        // release. A staged file is not deleted here; that is left to DiscardStagedTarget().
        if (!m_bSameObject) m_xFSALockTgt.Unlock();
    }
    m_bTargetOpen = false;
    return VLR_SUCCESS;
}

VLResult VLFSObjectMetaDataState::OpenSource() {
    return OpenSide(false, 0);
}

VLResult VLFSObjectMetaDataState::OpenTarget(std::uint32_t nOpenFlags) {
    return OpenSide(true, nOpenFlags);
}

VLResult VLFSObjectMetaDataState::OpenSide(bool bTarget, std::uint32_t nOpenFlags) {
    // Reopening a side closes it first, which also releases its lock. Without that the old handle
    // would leak and the new lock request would meet the old one.
    bTarget ? CloseTarget() : CloseSource();
    if (!(bTarget ? m_bHasTarget : m_bHasSource)) return VLR_INVALID_DATA;
    const bool bDir = bTarget ? m_bTargetIsDirectory : m_bSourceIsDirectory;
    // A handle without data access is opened with O_PATH, for which Linux ignores O_CREAT and the
    // access mode, so these two options are removed before they are checked.
    if (nOpenFlags & fsobject_metadata_open_flag_no_data)
        nOpenFlags &= ~(fsobject_metadata_open_flag_read_only | fsobject_metadata_open_flag_create);
    const bool bReadOnly = (nOpenFlags & fsobject_metadata_open_flag_read_only) != 0;
    const bool bCreate = (nOpenFlags & fsobject_metadata_open_flag_create) != 0;
    // Creating needs write access, and open() cannot create a directory, so both combinations are
    // refused before a lock is taken.
    if (bTarget && ((bReadOnly && bCreate) || (bCreate && bDir))) return VLR_INVALID_PARAMETER;
    const VLFSContext& xContext = bTarget ? m_xFSContextTgt : m_xFSContextSrc;
    if (xContext.GetType() == fs_context_type_unix || xContext.GetType() == fs_context_type_netware)
        return VLR_NOT_SUPPORTED;
    if (xContext.GetType() != fs_context_type_windows) return VLR_INVALID_DATA;
    VLFSObjectAdvisoryLock& xLock = bTarget ? m_xFSALockTgt : m_xFSALockSrc;
    // If both sides are the same object, only the source takes the lock, and it asks at once for
    // mode 2, the one a target uses. The target side relies on it, so the source should be opened
    // first and stay open.
    const bool bLock = !bTarget || !m_bSameObject;
    if (bLock && !xLock.Lock(bTarget || m_bSameObject ? 2 : 1)) return VLR_SYNC_FAILURE;
    const std::string& sPath = bTarget ? m_sTargetPath : m_sSourcePath;
    const VLStringWCHAR& sSpec = bTarget ? m_sNativeSpecTgt : m_sNativeSpecSrc;
    const char16_t* pOp = bTarget ? u"OpenTarget" : u"OpenSource";
    std::uint32_t nAccess = bTarget ? m_nDesiredAccessTgt : m_nDesiredAccessSrc;
    // Linux refuses to open a directory for writing, so the write bits are removed for directories
    // as well as for read-only targets, and the mode below becomes O_RDONLY.
    if (bTarget && (bReadOnly || bDir)) nAccess &= ~(FILE_WRITE_DATA | FILE_APPEND_DATA);
    if (bTarget && (nOpenFlags & fsobject_metadata_open_flag_no_data))
        nAccess &= ~(FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA);
    int nMode = (bTarget && (nAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA))) ? O_RDWR : O_RDONLY;
    if (nOpenFlags & fsobject_metadata_open_flag_no_data) nMode = O_PATH;
    // O_NOFOLLOW keeps a link in the last path component from being followed, and O_DIRECTORY
    // makes the open fail if the object is not a directory.
    int nFlags = nMode | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (bDir ? O_DIRECTORY : 0);
    // O_EXCL makes creation fail with EEXIST if the name is already taken, so an existing object
    // is never opened as if it were new.
    if (bCreate) nFlags |= O_CREAT | O_EXCL;
    const VLResult r = [&]() -> VLResult {
        const int fd = ::open(sPath.c_str(), nFlags, 0666);
        if (fd < 0) {
            const int nErr = errno;
            // EEXIST comes from exclusive creation, ELOOP from a link that O_NOFOLLOW refused.
            // Neither says what is really there, so the path is examined again to choose a precise
            // result.
            if (nErr == EEXIST || nErr == ELOOP) {
                VLFSObjExistsInfo& x = bTarget ? m_xExistsInfoTgt : m_xExistsInfoSrc;
                const VLResult re = FSObjExists(xContext, x, sSpec);
                if (VLFailed(re)) {
                    LogFSTools(3,
                               u"VLFSObjectMetaDataState::%ls() - Called FSObjExists(..., L\"%ls\", ...), "
                               u"Result = %d.",
                               pOp, sSpec, re);
                    return re;
                }
                // The object can disappear between the failed open and this check.
                if (!x.m_bExists) {
                    LogFSTools(3,
                               u"VLFSObjectMetaDataState::%ls() - Called FSObjExists(..., L\"%ls\", ...), "
                               u"xExistsInfo.m_bExists = false.  Illogical condition!",
                               pOp, sSpec);
                    return VLR_ILLOGICAL;
                }
                return x.m_bIsReparsePoint ? VLR_IS_A_LINK
                       : x.m_bIsDirectory  ? VLR_PATH_EXISTS
                                           : VLR_FILE_EXISTS;
            }
            if (nErr == ENOENT) {
                // A missing folder on the way is a missing path, as Windows reports it.
                const VLStringWCHAR sParent = GetFSObjParentSpec(xContext, sSpec);
                struct stat st {};
                // For "/a/b/c.txt" with no "/a/b" the result is VLR_PARENT_NOT_FOUND; if "/a/b"
                // exists, it is VLR_FILE_NOT_FOUND.
                if (!sParent.empty() && ::stat(WStringToUTF8(sParent).c_str(), &st) != 0)
                    return VLR_PARENT_NOT_FOUND;
                return bDir ? VLR_PATH_NOT_FOUND : VLR_FILE_NOT_FOUND;
            }
            // For a file, ENOTDIR means that something on the way is not a folder. For a directory
            // it may also come from O_DIRECTORY and concern the object itself, so that case takes
            // the general route below.
            if (nErr == ENOTDIR && !bDir) return VLR_PARENT_NOT_FOUND;
            const VLResult rr = ErrnoResult(nErr);
            LogFSTools(
                3,
                u"VLFSObjectMetaDataState::%ls() - Called CreateFileW(L\"%ls\", %u, %u, NULL, %u, %u, NULL), "
                u"dwError = %u, Result = %d.",
                pOp, sSpec, nAccess, 7u, bCreate ? 1u : 3u,
                bTarget ? m_nFlagsAndAttributesTgt : m_nFlagsAndAttributesSrc,
                static_cast<std::uint32_t>(nErr), rr);
            return rr;
        }
        // Blocking I/O from here on (O_NONBLOCK only kept a FIFO from hanging the open).
        if ((nFlags & O_PATH) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        (bTarget ? m_hTarget : m_hSource) = fd;
        // With this flag the kind of the object is not verified, and the stored existence data
        // keeps its earlier values.
        if (bTarget && (nOpenFlags & fsobject_metadata_open_flag_no_checks)) return VLR_SUCCESS;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int nErr = errno;
            LogFSTools(3,
                       u"VLFSObjectMetaDataState::%ls() - Called GetFileInformationByHandle(L\"%ls\", ...), "
                       u"dwError = %u, "
                       u"Result = %d.",
                       pOp, sSpec, static_cast<std::uint32_t>(nErr), ErrnoResult(nErr));
            return ErrnoResult(nErr);
        }
        VLFSObjExistsInfo& x = bTarget ? m_xExistsInfoTgt : m_xExistsInfoSrc;
        // From here on the stored data describes the object behind the handle and no longer what
        // an earlier check found under the path.
        x.m_bExists = true;
        x.m_bIsDirectory = S_ISDIR(st.st_mode);
        x.m_bIsReparsePoint = false;
        // The kind is tested again because the object may have been replaced since Assign(), or
        // because the existence checks were skipped there.
        if (x.m_bIsDirectory && !bDir) return VLR_PATH_EXISTS;
        if (!x.m_bIsDirectory && bDir) return VLR_FILE_EXISTS;
        // This turns away FIFOs, sockets and devices, on which copying data could block or have
        // side effects.
        if (!x.m_bIsDirectory && !S_ISREG(st.st_mode)) return VLR_NOT_A_FILE;
        return VLR_SUCCESS;
    }();
    // One exit for each failure after locking: a handle that was already stored is closed and the
    // lock released, if this side took it. The open flag stays false, as set by the close at the
    // start.
    if (r != VLR_SUCCESS) {
        int& fd = bTarget ? m_hTarget : m_hSource;
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (bLock) xLock.Unlock();
        return r;
    }
    (bTarget ? m_bTargetOpen : m_bSourceOpen) = true;
    return VLR_SUCCESS;
}

// Creates a new file next to the target for the caller to fill. The real target stays untouched
// until CommitStagedTarget() renames the new file over it, and being in the same folder keeps that
// rename within one file system.
VLResult VLFSObjectMetaDataState::OpenStagedTarget() {
    CloseTarget();
    DiscardStagedTarget();
    // An open source is required because the permission bits of the new file come from it.
    if (!m_bHasTarget || !m_bSourceOpen) return VLR_INVALID_DATA;
    struct stat st {};
    if (::fstat(m_hSource, &st) != 0) return ErrnoResult(errno);
    // The lock belongs to the final target path, not to the temporary name, so others that respect
    // it stay away while the replacement is being prepared.
    if (!m_bSameObject && !m_xFSALockTgt.Lock(2)) return VLR_SYNC_FAILURE;
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device xSeed;
    std::mt19937 xRandom(xSeed());
    int fd = -1;
    // Starting with EEXIST lets the loop begin. Later it goes on only for that error, up to 100
    // names; any other error would come back for the next name too.
    int nErr = EEXIST;
    std::string sStaged;
    // The house form of a temporary file ("<name>.tmp.XXXXXX"): start-up
    // clean-ups find those a crash left behind.
    for (int i = 0; i < 100 && fd < 0 && nErr == EEXIST; ++i) {
        sStaged = m_sTargetPath + ".tmp.";
        // The -1 leaves out the terminating zero of the array, so the index runs from 0 to 61 over
        // the 62 characters.
        for (int j = 0; j < 6; ++j) sStaged += kChars[xRandom() % (sizeof(kChars) - 1)];
        // The mask keeps only the ordinary permission bits: a source mode of 04755 asks for 0755,
        // without the set-user-ID bit. The umask can take away more.
        fd = ::open(sStaged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
        nErr = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        if (!m_bSameObject) m_xFSALockTgt.Unlock();
        // With O_CREAT a missing file is no error, so ENOENT points to a missing folder.
        return nErr == ENOENT ? VLR_PARENT_NOT_FOUND : ErrnoResult(nErr);
    }
    m_hTarget = fd;
    m_sStagedPath = sStaged;
    // The staged file now counts as the open target, so phase 4 can write metadata to it before it
    // becomes visible under the final name.
    m_bTargetOpen = true;
    return VLR_SUCCESS;
}

VLResult VLFSObjectMetaDataState::CommitStagedTarget() {
    if (m_sStagedPath.empty() || m_hTarget < 0) return VLR_INVALID_DATA;
    // The content is forced to disk before the rename; in the other order a crash could leave the
    // final name on an incomplete file. If either call fails, the staged path is kept, so the
    // temporary file can still be discarded.
    if (::fsync(m_hTarget) != 0 || ::rename(m_sStagedPath.c_str(), m_sTargetPath.c_str()) != 0)
        return ErrnoResult(errno);
    // From here on DiscardStagedTarget() and Reset() have nothing to delete. The handle and the
    // lock stay until CloseTarget().
    m_sStagedPath.clear();
    // The rename itself must reach the disk before a caller removes the source.
    const std::string::size_type n = m_sTargetPath.rfind('/');
    // The folder of "/a/b" is "/a", that of "/b" is "/", and a name without a slash stands in ".".
    const std::string sFolder = n == std::string::npos ? "." : n == 0 ? "/" : m_sTargetPath.substr(0, n);
    // Syncing the folder is a best effort: the rename has already taken place, so a failure here
    // does not change the result.
    const int fdDir = ::open(sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir >= 0) {
        ::fsync(fdDir);
        ::close(fdDir);
    }
    return VLR_SUCCESS;
}

VLResult VLFSObjectMetaDataState::DiscardStagedTarget() {
    // Without a staged file the method returns at once and leaves a normally opened target open,
    // so it can be called at any time.
    if (m_sStagedPath.empty()) return VLR_SUCCESS;
    CloseTarget();
    const VLResult r =
        ::unlink(m_sStagedPath.c_str()) == 0 || errno == ENOENT ? VLR_SUCCESS : ErrnoResult(errno);
    // The path is forgotten even if the deletion failed, so it is not tried again and the result
    // is the caller's only notice of a leftover file.
    m_sStagedPath.clear();
    return r;
}

}  // namespace vl::fs
