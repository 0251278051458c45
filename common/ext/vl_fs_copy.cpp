/*
 * Copies one file, with the data and metadata its options select, onto a target path. New data
 * goes into a staged file, metadata is handled while that file is still staged, and the commit
 * then puts it in the target's place, so a failure before the commit leaves the old target's data
 * alone. One metadata state object carries paths, handles and the staging status through these
 * steps. A progress callback is asked between them and can stop the copy through its result. The
 * read buffer's size comes from the environment, which is read under a process-wide lock.
 */
#include "common/ext/vl_fs_copy.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/core/vl_sync.h"
#include "common/ext/vl_fs_metadata.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_path.h"

namespace vl {

namespace {

// The process environment is read under one lock (setenv elsewhere is not
// thread-safe against getenv).
CCritSec& EnvironmentLock() {
    // Initialising a function-local static is thread-safe, so the lock is created once even when
    // threads race for it. It is never deleted and thus stays usable while other statics are
    // destroyed at exit.
    static CCritSec* p = [] {
        auto* x = new CCritSec();
        x->Init();
        return x;
    }();
    return *p;
}

}  // namespace

// An unset variable and one set to an empty text both give false.
bool GetEnvironmentValue(const VLStringWCHAR& sName, VLStringWCHAR& sValue) {
    sValue.clear();
    if (sName.empty() || sName.find(u'=') != VLStringWCHAR::npos) return false;
    const std::string sNarrow = WStringToUTF8(sName);
    // The name is passed on as a C string, so an embedded NUL would cut it short and a different
    // variable would be read.
    if (sNarrow.find('\0') != std::string::npos) return false;
    CCritSecLock xLock(EnvironmentLock());
    if (!xLock.Entered()) return false;
    const char* p = std::getenv(sNarrow.c_str());
    if (p == nullptr || *p == '\0') return false;
    // getenv returns a pointer into the environment itself, so the text is converted while the
    // lock is still held.
    sValue = UTF8ToWString(p);
    return true;
}

}  // namespace vl

namespace vl::fs {

namespace {

// Sizes in bytes: 1 MiB by default, and 4 KiB to 100 MiB, both ends included, for a configured
// value.
constexpr std::uint32_t kDefaultBufferSize = 1048576;
constexpr std::uint32_t kMinBufferSize = 4096;
constexpr std::uint32_t kMaxBufferSize = 104857600;
// Where the file layer keeps the Windows attribute bits: they travel as
// attributes (options 0x1/0x2), not as data.
constexpr const char* kAttributesXattr = "user.qv.attributes";

std::uint32_t MetaDataFlagsOf(std::uint32_t nOptions) {
    std::uint32_t n = 0;
    if (nOptions & fs_copy_option_attributes_low) n |= fsobject_metadata_attributes_low;
    if (nOptions & fs_copy_option_attributes) n |= fsobject_metadata_attributes;
    if (nOptions & fs_copy_option_times) n |= 0x1C00;
    if (nOptions & fs_copy_option_owners) n |= fsobject_metadata_owner | fsobject_metadata_group_owner;
    // When both DACL options are set, the adding one wins and the plain one is ignored.
    if (nOptions & fs_copy_option_dacl_add)
        n |= fsobject_metadata_dacl | fsobject_metadata_dacl_add | fsobject_metadata_dacl_protection;
    else if (nOptions & fs_copy_option_dacl)
        n |= fsobject_metadata_dacl | fsobject_metadata_dacl_protection;
    return n;
}

// No callback counts as consent. An exception becomes a result here because, thrown through the
// copy, it would skip the removal of the staged file.
VLResult Report(VLFSCopyProgressCallback pfn, VLFSCopyProgress& x, void* pData) {
    if (pfn == nullptr) return VLR_SUCCESS;
    try {
        return pfn(x, pData);
    } catch (...) {
        return VLR_EXCEPTION;
    }
}

VLResult WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // A write may take fewer bytes than offered: if 400000 of 1048576 go out, the next round
        // offers the remaining 648576. An interrupted call wrote nothing and is repeated.
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            // CopyData logs errno after this returns, so nothing that may change errno belongs
            // between the failed write and the return.
            return ErrnoResult(errno);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return VLR_SUCCESS;
}

// The file's user extended attributes, but the attribute bits, onto the
// target; the bytes written are added to the total.
VLResult CopyUserXattrs(int src, int dst, const VLStringWCHAR& sSource, const VLStringWCHAR& sTarget,
                        std::uint64_t& nTotal) {
    // A size of 0 only asks how many bytes the name list needs.
    ssize_t n = ::flistxattr(src, nullptr, 0);
    // A file system without extended attributes has none to copy, which is no error.
    if (n < 0) return errno == ENOTSUP ? VLR_SUCCESS : ErrnoResult(errno);
    // The extra byte keeps the buffer non-empty when there are no names; a length of 0 would make
    // the second call another size query.
    std::vector<char> xNames(static_cast<std::size_t>(n) + 1);
    n = ::flistxattr(src, xNames.data(), xNames.size());
    if (n < 0) return ErrnoResult(errno);
    // The list is a row of NUL-terminated names. For "user.a" and "user.bc" it holds 15 bytes, and
    // p moves on by 7 and then by 8.
    for (const char* p = xNames.data(); p < xNames.data() + n; p += std::strlen(p) + 1) {
        if (std::strncmp(p, "user.", 5) != 0 || std::strcmp(p, kAttributesXattr) == 0) continue;
        const ssize_t nValue = ::fgetxattr(src, p, nullptr, 0);
        // An empty value still gets a buffer of one byte, since a length of 0 would again only ask
        // for the size. nRead is then 0 and an empty attribute is written.
        std::vector<char> xValue(nValue > 0 ? static_cast<std::size_t>(nValue) : 1);
        // A failed size query is carried on as -1, so both kinds of read failure share the branch
        // below.
        const ssize_t nRead = nValue < 0 ? -1 : ::fgetxattr(src, p, xValue.data(), xValue.size());
        if (nRead < 0) {
            const int nErr = errno;
            LogFSTools(
                3, u"CopySingleFileAsync() - Called BackupRead(L\"%ls\", ...), dwError = %u, Result = %d.",
                sSource, static_cast<std::uint32_t>(nErr), ErrnoResult(nErr));
            return ErrnoResult(nErr);
        }
        if (::fsetxattr(dst, p, xValue.data(), static_cast<std::size_t>(nRead), 0) != 0) {
            const int nErr = errno;
            LogFSTools(
                3, u"CopySingleFileAsync() - Called BackupWrite(L\"%ls\", ...), dwError = %u, Result = %d.",
                sTarget, static_cast<std::uint32_t>(nErr), ErrnoResult(nErr));
            return ErrnoResult(nErr);
        }
        nTotal += static_cast<std::uint64_t>(nRead);
    }
    return VLR_SUCCESS;
}

// The data copy onto the open (staged) target, with its progress reports.
VLResult CopyData(VLFSObjectMetaDataState& xState, VLFSCopyProgress& xProgress, VLFSCopyProgressCallback pfn,
                  void* pData) {
    // Looked up for each copy, so a changed environment value takes effect with the next file.
    const std::uint32_t nBuffer = GetCopyFileBufferSize();
    std::vector<char> xBuffer(nBuffer);
    const VLStringWCHAR sSource = xState.m_sNativeSpecSrc;
    const VLStringWCHAR sTarget = xState.m_sNativeSpecTgt;
    xProgress.m_xFSContextSrc.SetType(xState.m_xFSContextSrc.GetType());
    xProgress.m_xFSContextTgt.SetType(xState.m_xFSContextTgt.GetType());
    xProgress.m_ePhase = 2;
    xProgress.m_nTotalBytes = xProgress.m_nTotalBytesCopied = 0;
    xProgress.m_nStreamBytes = xProgress.m_nStreamBytesCopied = 0;
    xProgress.m_nFileCount = 1;
    // The first report goes out with all counts at 0, before a byte is read, so the callback can
    // still stop the copy at no cost.
    VLResult r = Report(pfn, xProgress, pData);
    if (!VLSucceeded(r)) return r;
    std::uint64_t nTotal = 0;
    // Refreshes the shared progress structure and reports it. nTotal is captured by reference, so
    // each call sends the count reached by then.
    auto Phase3 = [&]() {
        xProgress.m_xFSContextSrc.SetType(xState.m_xFSContextSrc.GetType());
        xProgress.m_xFSContextTgt.SetType(xState.m_xFSContextTgt.GetType());
        xProgress.m_ePhase = 3;
        xProgress.m_nTotalBytesCopied = xProgress.m_nStreamBytesCopied = nTotal;
        return Report(pfn, xProgress, pData);
    };
    for (;;) {
        const ssize_t nRead = ::read(xState.SourceHandle(), xBuffer.data(), xBuffer.size());
        if (nRead < 0) {
            if (errno == EINTR) continue;
            // Saved at once, because the calls that follow may overwrite errno.
            const int nErr = errno;
            LogFSTools(
                3, u"CopySingleFileAsync() - Called BackupRead(L\"%ls\", ...), dwError = %u, Result = %d.",
                sSource, static_cast<std::uint32_t>(nErr), ErrnoResult(nErr));
            return ErrnoResult(nErr);
        }
        if (nRead == 0) break;
        r = WriteAll(xState.TargetHandle(), xBuffer.data(), static_cast<std::size_t>(nRead));
        if (r != VLR_SUCCESS) {
            LogFSTools(
                3, u"CopySingleFileAsync() - Called BackupWrite(L\"%ls\", ...), dwError = %u, Result = %d.",
                sTarget, static_cast<std::uint32_t>(errno), r);
            return r;
        }
        // Reports when the total enters a new step, not after each read. If the step were 4 MiB
        // and reads 1 MiB, the quotient would stay 0 for three reads and become 1 at the fourth,
        // which reports.
        const std::uint64_t nBefore = nTotal / kCopyProgressStep;
        nTotal += static_cast<std::uint64_t>(nRead);
        if (nTotal / kCopyProgressStep != nBefore) {
            r = Phase3();
            if (!VLSucceeded(r)) return r;
        }
    }
    // Runs after the data, and its bytes count towards the same total, so the final figure can
    // exceed the file's size.
    r = CopyUserXattrs(xState.SourceHandle(), xState.TargetHandle(), sSource, sTarget, nTotal);
    if (r != VLR_SUCCESS) return r;
    // Sends the closing count when the total is not a whole number of steps. An empty file without
    // user attributes ends at 0 and gets no phase 3 report.
    if (nTotal % kCopyProgressStep != 0) {
        r = Phase3();
        if (!VLSucceeded(r)) return r;
    }
    return VLR_SUCCESS;
}

// Removes the staged file of a failed copy; the target itself was never touched.
void DiscardLogged(VLFSObjectMetaDataState& xState) {
    if (!xState.IsTargetStaged()) return;
    // Taken before the discard, as the log line below needs the path afterwards.
    const std::string sStaged = xState.TargetIOPath();
    // A failed removal is only logged; the caller still returns the error that ended the copy.
    const VLResult r = xState.DiscardStagedTarget();
    if (VLFailed(r))
        LogFSTools(
            3,
            u"CopySingleFileAsync() - Called RemoveFile(L\"%ls\", ...) to clean up partially copied target "
            u"file, Result = %d.",
            UTF8ToWString(sStaged), r);
}

}  // namespace

void VLFSCopyProgress::Clear() {
    m_ePhase = 0;
    m_sFSObjSpecSrc.clear();
    m_sFSObjSpecTgt.clear();
    m_xFSContextSrc.SetType(0);
    m_xFSContextTgt.SetType(0);
    m_nTotalBytes = m_nTotalBytesCopied = m_nStreamBytes = m_nStreamBytesCopied = 0;
    m_nFileCount = 0;
}

// A value that cannot be used gives the default and is not moved to the nearest limit.
std::uint32_t GetCopyFileBufferSize() {
    VLStringWCHAR sValue;
    if (!GetEnvironmentValue(u"VLCOPYFILEBUFSIZE", sValue)) return kDefaultBufferSize;
    const std::string s = WStringToUTF8(sValue);
    char* pEnd = nullptr;
    // strtoull sets errno only on failure, so a leftover value would look like an overflow.
    errno = 0;
    const unsigned long long n = std::strtoull(s.c_str(), &pEnd, 10);
    // "65536" is accepted. "64k" stops at the "k", "1024" is below the minimum and "-1" wraps to a
    // huge number, so all three give the default.
    if (errno != 0 || pEnd == s.c_str() || *pEnd != '\0' || n < kMinBufferSize || n > kMaxBufferSize)
        return kDefaultBufferSize;
    return static_cast<std::uint32_t>(n);
}

// Does the whole copy before it returns. VLR_INCOMPLETE_METADATA_COPY means that the data step is
// complete and only metadata failed. The checks up to the phase 1 report come before any change to
// the target.
VLResult CopySingleFileAsync(const VLFSContext& xSourceContext, const VLStringWCHAR& sSourceSpec,
                             const VLFSContext& xTargetContext, const VLStringWCHAR& sTargetSpec,
                             std::uint32_t nOptions, std::uint32_t nOverwriteMode,
                             VLSecurityTransformEx& xSecurityTransform, VLFSCopyProgressCallback pfnCallback,
                             void* pCallbackData) {
    VLFSCopyProgress xProgress;
    xProgress.Clear();
    if (sSourceSpec.empty() || sTargetSpec.empty()) return VLR_INVALID_PARAMETER;
    const std::uint32_t nSourceType = xSourceContext.GetType();
    const std::uint32_t nTargetType = xTargetContext.GetType();
    const fs_migration_type nMigration = GetFSMigrationType(xSourceContext, nTargetType);
    if (nMigration == fs_migration_type_unsupported) return VLR_INVALID_PARAMETER;
    std::uint32_t nFlags = 0;
    const VLStringWCHAR sNativeSrc = ConvertFSObjSpec(xSourceContext, sSourceSpec, nFlags, true, true, false);
    if ((nFlags & 1) == 0 || sNativeSrc.empty()) return VLR_INVALID_PARAMETER;
    // Reset so that a bit left by the source's conversion cannot pass for the target's.
    nFlags = 0;
    const VLStringWCHAR sNativeTgt = ConvertFSObjSpec(xTargetContext, sTargetSpec, nFlags, true, true, false);
    if ((nFlags & 1) == 0 || sNativeTgt.empty()) return VLR_INVALID_PARAMETER;
    // Compares the two names only; two different names of one file are caught later, once both are
    // open.
    if (nMigration == fs_migration_type_same && FSObjSpecsEqual(xTargetContext, sNativeSrc, sNativeTgt))
        return VLR_INVALID_PARAMETER;
    if (nOptions == 0) return VLR_INVALID_PARAMETER;
    const std::uint32_t nMetaDataFlags = MetaDataFlagsOf(nOptions);

    // The transform matters only when owners or the DACL travel. One that is already normalised
    // must suit this pair of contexts; otherwise the caller's own object is normalised here.
    if (nOptions & (fs_copy_option_owners | fs_copy_option_dacl | fs_copy_option_dacl_add)) {
        if (xSecurityTransform.GetIsNormalized()) {
            if (!xSecurityTransform.GetFSContextTypesAreCompatible(nSourceType, nTargetType)) {
                LogFSTools(3,
                           u"CopySingleFileAsync() - Called "
                           u"xSecurityTransform.GetFSContextTypesAreCompatible(%u, %u), "
                           u"bResult = false.",
                           nSourceType, nTargetType);
                return VLR_INVALID_PARAMETER;
            }
            if (!xSecurityTransform.GetTargetSecurityPrincipalNameFormatIsCompatible(1)) {
                LogFSTools(3,
                           u"CopySingleFileAsync() - Called "
                           u"xSecurityTransform.GetTargetSecurityPrincipalNameFormatIsCompatible(%u), "
                           u"bResult = false.",
                           1u);
                return VLR_INVALID_PARAMETER;
            }
        } else {
            const VLResult r =
                xSecurityTransform.Normalize(xSourceContext, sSourceSpec, xTargetContext, sTargetSpec);
            if (VLFailed(r)) {
                LogFSTools(3,
                           u"CopySingleFileAsync() - Called xSecurityTransform.Normalize(%u, L\"%ls\", "
                           u"false, %u, %u, "
                           u"L\"%ls\", false, %u, 0, NULL, NULL), Result = %d.",
                           nSourceType, sSourceSpec, nTargetType, nTargetType, sTargetSpec, nTargetType, r);
                return r;
            }
        }
    }

    VLFSObjectMetaDataState xState;
    VLFSObjectMetaDataInfo xInfo;
    VLResult r = xState.Assign(xSourceContext, sSourceSpec, false, false, xTargetContext, sTargetSpec, false,
                               false, nMetaDataFlags, fsobject_metadata_operation_copy, &xSecurityTransform);
    if (VLFailed(r)) {
        LogFSTools(
            3,
            u"CopySingleFileAsync() - Called xMetaDataState.Assign(..., L\"%ls\", ..., L\"%ls\", true, %u, "
            u"fsobject_metadata_operation_copy, xSecurityTransform, false), Result = %d.",
            sSourceSpec, sTargetSpec, nMetaDataFlags, r);
        return r;
    }
    // Tested before existence, so a link is reported as a link even if m_bExists is false for it.
    if (xState.m_xExistsInfoSrc.m_bIsReparsePoint) return VLR_IS_A_LINK;
    if (!xState.m_xExistsInfoSrc.m_bExists) return VLR_FILE_NOT_FOUND;
    r = xState.OpenSource();
    if (VLFailed(r)) {
        LogFSTools(3, u"CopySingleFileAsync() - Called xMetaDataState.OpenSource(0), Result = %d.  {#1}", r);
        return r;
    }
    if (nSourceType == fs_context_type_windows) {
        r = ManageFSObjectMetaData(xInfo, fsobject_metadata_read_source | fsobject_metadata_attributes,
                                   xState, 1);
        if (VLFailed(r)) return r;
        // Refused here, before a target is opened or staged.
        if (xInfo.m_nAttributesSrc & kNeutralAttributeEncrypted) return VLR_ENCRYPTED_FILE;
    }
    if (xState.m_xExistsInfoTgt.m_bIsReparsePoint) return VLR_IS_A_LINK;

    const bool bData = (nOptions & fs_copy_option_data) != 0;
    // Stays true for a target that does not exist yet; for an existing one the overwrite mode
    // below decides.
    bool bCopyData = bData;
    if (xState.m_xExistsInfoTgt.m_bExists) {
        r = xState.OpenTarget(fsobject_metadata_open_flag_read_only);
        if (VLFailed(r)) {
            LogFSTools(3,
                       u"CopySingleFileAsync() - Called "
                       u"xMetaDataState.OpenTarget(fsobject_metadata_open_flag_read_only), "
                       u"Result = %d.  {#1}",
                       r);
            return r;
        }
        // Two names of one file (a hard link): copying would empty it.
        struct stat stSrc {
        }, stTgt{};
        // Device and inode number together identify a file, whatever names lead to it.
        if (::fstat(xState.SourceHandle(), &stSrc) == 0 && ::fstat(xState.TargetHandle(), &stTgt) == 0 &&
            stSrc.st_dev == stTgt.st_dev && stSrc.st_ino == stTgt.st_ino)
            return VLR_INVALID_PARAMETER;
        if (bData) {
            std::uint32_t nCompare = 0;
            // For an existing target, mode 0 copies when the sizes differ, 1 in any case, 2 when
            // the source is newer or the sizes differ, 3 not at all and 4 only when the source is
            // newer. Modes 1 and 3 leave nCompare at 0 and need no comparison. An unknown mode is
            // rejected only here, so it goes unnoticed for a new target.
            switch (nOverwriteMode) {
                case 0:
                    nCompare = 0xC1000000;
                    break;
                case 1:
                case 3:
                    break;
                case 2:
                    nCompare = 0xC1000800;
                    break;
                case 4:
                    nCompare = 0xC0000800;
                    break;
                default:
                    return VLR_INVALID_PARAMETER;
            }
            if (nCompare != 0) {
                VLFSObjectMetaDataInfo xCompare;
                r = ManageFSObjectMetaData(xCompare, nCompare, xState, 1);
                if (VLFailed(r)) return r;
                const bool bSizes = xCompare.m_nSizeSrc != xCompare.m_nSizeTgt;
                // Equal times do not count as newer. A source that is older but of another size is
                // thus copied in mode 2 and skipped in mode 4.
                const bool bNewer = xCompare.m_anTimesSrc[1] > xCompare.m_anTimesTgt[1];
                bCopyData = nOverwriteMode == 0 ? bSizes : nOverwriteMode == 2 ? (bNewer || bSizes) : bNewer;
            } else {
                bCopyData = nOverwriteMode == 1;
            }
            // The old target stays in place until the new one is complete.
            if (bCopyData) xState.CloseTarget();
        }
    } else if (!bData) {
        // Without data no target is created, so there is nothing to put metadata on. This counts
        // as success and sends no progress report.
        return VLR_SUCCESS;
    }

    xProgress.Clear();
    xProgress.m_sFSObjSpecSrc = xState.m_sNativeSpecSrc;
    xProgress.m_sFSObjSpecTgt = xState.m_sNativeSpecTgt;
    xProgress.m_xFSContextSrc.SetType(nSourceType);
    xProgress.m_xFSContextTgt.SetType(nTargetType);
    xProgress.m_ePhase = 1;
    // Sent even when the overwrite mode skips the data, because the metadata step still follows.
    r = Report(pfnCallback, xProgress, pCallbackData);
    if (!VLSucceeded(r)) return r;

    // Other combinations get their phase 1 report and then stop here, before anything is written.
    if (nMigration != fs_migration_type_same || nTargetType != fs_context_type_windows)
        return VLR_NOT_SUPPORTED;

    if (bCopyData) {
        r = xState.OpenStagedTarget();
        if (VLFailed(r)) {
            LogFSTools(4,
                       u"CopySingleFileAsync() - Called "
                       u"xMetaDataState.OpenTarget(fsobject_metadata_open_flag_create), "
                       u"Result = %d.  {#2}",
                       r);
            return r;
        }
        r = CopyData(xState, xProgress, pfnCallback, pCallbackData);
        if (!VLSucceeded(r)) {
            // Reached on read or write errors and also when the callback stops the copy, so
            // neither leaves a partial staged file behind without an attempt to remove it.
            DiscardLogged(xState);
            return r;
        }
    }
    bool bMetaDataFailed = false;
    // Done before the commit, so that the new file takes the target's name with its metadata
    // already handled. A failure is remembered but does not stop the commit: the data is complete
    // and worth keeping.
    const VLResult rm = ManageFSObjectMetaData(xInfo, nMetaDataFlags, xState, 4);
    if (VLFailed(rm)) {
        LogFSTools(4,
                   u"CopySingleFileAsync() - Called ManageFSObjectMetaData(..., %u, %u, ...), Result = %d.",
                   nMetaDataFlags, 4u, rm);
        bMetaDataFailed = true;
    }
    // False when no data was copied; the metadata step then worked on the existing target and
    // there is nothing to commit.
    if (xState.IsTargetStaged()) {
        const std::string sStaged = xState.TargetIOPath();
        r = xState.CommitStagedTarget();
        if (VLFailed(r)) {
            LogFSTools(3, u"CopySingleFileAsync() - Called rename(L\"%ls\", L\"%ls\"), Result = %d.",
                       UTF8ToWString(sStaged), xState.m_sNativeSpecTgt, r);
            DiscardLogged(xState);
            return r;
        }
    }
    xProgress.m_ePhase = 4;
    // The file is already in place, so a callback that refuses now changes only the result and
    // undoes nothing. Its result also takes precedence over a remembered metadata failure.
    r = Report(pfnCallback, xProgress, pCallbackData);
    if (!VLSucceeded(r)) return r;
    return bMetaDataFailed ? VLR_INCOMPLETE_METADATA_COPY : VLR_SUCCESS;
}

// Copies data only and, with mode 1, replaces an existing target whatever its size or age. Owners
// and DACL are not requested, so the fresh transform is neither checked nor normalised.
VLResult CopySingleFile(const VLStringWCHAR& sSourceSpec, const VLStringWCHAR& sTargetSpec) {
    VLSecurityTransformEx xTransform;
    return CopySingleFileAsync(DefaultFSContext(), sSourceSpec, DefaultFSContext(), sTargetSpec,
                               fs_copy_option_data, 1, xTransform, nullptr, nullptr);
}

}  // namespace vl::fs
