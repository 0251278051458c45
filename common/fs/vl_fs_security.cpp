/*
 * Reads and changes the attributes, owner and access list of files and folders, with Windows
 * semantics on top of POSIX modes and extended attributes. The public functions follow one path:
 * check the arguments, let CheckFSObject confirm the object's type and resolve links, convert to a
 * native path, and then work on the object, in most cases under an advisory lock. Attributes exist
 * in a neutral and a native numbering, and kAttributes translates between them.
 * NukeFSObjectSecurity is built from the other functions, and the order of its steps matters
 * because it changes the owner on the way.
 */
#include "common/fs/vl_fs_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs/vl_fs_filesec.h"
#include "common/fs/vl_fs_internal.h"
#include "common/fs/vl_fs_lock.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_pathinfo.h"
#include "common/fs/vl_fs_principal.h"
#include "common/fs/vl_os_privilege.h"
#include "common/fs/vl_os_rights.h"
#include "common/fs/vl_os_sid.h"
#include "common/fs/vl_os_token.h"

namespace vl::fs {
namespace {

namespace os = vl::os_windows;
using namespace internal;

constexpr const char* kAttributeName = "user.qv.attributes";
// Windows bits kept in the extended attribute: hidden, system, archive,
// temporary, not content indexed.
constexpr std::uint32_t kXattrBits = 0x2 | 0x4 | 0x20 | 0x100 | 0x2000;
constexpr VLResult VLR_TOO_MANY_LINKS = 95;

// Pairs one neutral attribute bit with its native Windows bit. The two numberings differ: neutral
// 0x2 is native 0x20, and neutral 0x8 is native 0x2.
struct Row {
    std::uint32_t nNeutral, nNative;
};
constexpr Row kAttributes[] = {
    {0x0001, 0x00001}, {0x0002, 0x00020}, {0x0004, 0x00004}, {0x0008, 0x00002}, {0x0010, 0x00010},
    {0x0020, 0x00800}, {0x0040, 0x01000}, {0x0080, 0x00040}, {0x0100, 0x00080}, {0x0200, 0x00100},
    {0x0400, 0x00200}, {0x0800, 0x00400}, {0x1000, 0x02000}, {0x2000, 0x04000}, {0x4000, 0x10000},
};

VLResult CheckAttributeContext(const VLFSContext& x) {
    // A known context without these attributes is "not supported", while an unknown context type
    // is an invalid parameter.
    if (x.GetType() == fs_context_type_unix || x.GetType() == fs_context_type_netware)
        return VLR_NOT_SUPPORTED;
    if (x.GetType() != fs_context_type_windows) return VLR_INVALID_PARAMETER;
    return VLR_SUCCESS;
}

bool IsNoXattr(int e) {
    return e == ENOTSUP || e == EOPNOTSUPP;
}

// The Windows bits of an open object.
VLResult NativeBitsOf(int fd, const struct stat& st, std::uint32_t& nNative) {
    nNative = 0;
    // These three bits come from the file type and mode and are never taken from the extended
    // attribute, whose value is masked with kXattrBits below.
    if (S_ISDIR(st.st_mode)) nNative |= 0x10;
    if (S_ISLNK(st.st_mode)) nNative |= 0x400;
    if ((st.st_mode & 0222) == 0) nNative |= 0x1;
    unsigned char b[4] = {};
    // Without a descriptor, or when the attribute is missing, unreadable or not exactly four bytes
    // long, the stored bits count as clear and the call still succeeds.
    const ssize_t n = fd >= 0 ? ::fgetxattr(fd, kAttributeName, b, sizeof b) : -1;
    if (n == 4)
        nNative |=
            (b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24)) & kXattrBits;
    return VLR_SUCCESS;
}

// Gives both kinds of "not found" the one result that suits the type the caller asked for; other
// results pass through.
VLResult MapMissing(VLResult r, bool bIsDirectory) {
    if (r == VLR_FILE_NOT_FOUND || r == VLR_PATH_NOT_FOUND)
        return bIsDirectory ? VLR_PATH_NOT_FOUND : VLR_FILE_NOT_FOUND;
    return r;
}

VLResult SetAttributesOnDescriptor(int fd, std::uint32_t nAttributes) {
    if (fd < 0) return VLR_INVALID_PARAMETER;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ErrnoResult(errno);
    // Read-only: no write bit at all; clearing it gives the owner write.
    const bool bReadOnly = (nAttributes & 0x1) != 0;
    const mode_t nMode = st.st_mode & 07777;
    // Setting read-only turns 0664 into 0444. Clearing it gives 0644, since only the owner's write
    // bit is added and the earlier group bit is not known any more. A mode that already has some
    // write bit is left as it is.
    const mode_t nNewMode = bReadOnly ? (nMode & ~0222) : ((nMode & 0222) == 0 ? (nMode | 0200) : nMode);
    const std::uint32_t nBits = nAttributes & kXattrBits;
    unsigned char b[4] = {};
    const ssize_t n = ::fgetxattr(fd, kAttributeName, b, sizeof b);
    // The value is stored with its lowest byte first, whatever the byte order of the machine, and
    // the loop further down writes it in the same order.
    const std::uint32_t nOld =
        n == 4 ? (b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24)) & kXattrBits
               : 0;
    // The attribute is touched only when the bits differ, so a file system without extended
    // attributes still accepts a change of read-only alone.
    if (nBits != nOld) {
        if (nBits == 0) {
            // No stored bits means no attribute at all. An attribute that is already gone, or a
            // file system that cannot have one, is as good as removed.
            if (::fremovexattr(fd, kAttributeName) != 0 && errno != ENODATA && !IsNoXattr(errno))
                return ErrnoResult(errno);
        } else {
            for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>((nBits >> (8 * i)) & 0xFF);
            // A failure here returns before the mode is changed, so the read-only state stays as
            // it was.
            if (::fsetxattr(fd, kAttributeName, b, sizeof b, 0) != 0)
                return IsNoXattr(errno) ? VLR_NOT_SUPPORTED : ErrnoResult(errno);
        }
    }
    if (nNewMode != nMode && ::fchmod(fd, nNewMode) != 0) return ErrnoResult(errno);
    return VLR_SUCCESS;
}

}  // namespace

VLResult CheckFSObject(const VLFSContext& xFSContext, VLStringWCHAR& sSpec, bool bIsDirectory,
                       bool bFollowLinks, std::uint32_t nMaxLinks) {
    // sSpec is replaced by the link's target on each round, so the caller gets back the object it
    // should work on. With nMaxLinks 1 and a chain a, b, c, a is resolved to b and the loop stops
    // there.
    for (std::uint32_t nLinks = 0;; ++nLinks) {
        VLFSObjExistsInfo xInfo;
        if (const VLResult r = FSObjExists(xFSContext, xInfo, sSpec); VLFailed(r)) return r;
        if (!xInfo.m_bExists) return bIsDirectory ? VLR_PATH_NOT_FOUND : VLR_FILE_NOT_FOUND;
        // The result names what was found instead: VLR_FILE_EXISTS when a folder was wanted but a
        // file is there, and VLR_PATH_EXISTS for the reverse. The check runs for each link of the
        // chain as well as for its end.
        if (xInfo.m_bIsDirectory != bIsDirectory) return bIsDirectory ? VLR_FILE_EXISTS : VLR_PATH_EXISTS;
        if (!xInfo.m_bIsReparsePoint || !bFollowLinks || nLinks >= nMaxLinks) {
            // Stopping at a link is an error only if the caller allowed a full chain. With a
            // smaller limit the remaining link is accepted as the object.
            if (xInfo.m_bIsReparsePoint && bFollowLinks && nMaxLinks >= kMaxLinkChain)
                return VLR_TOO_MANY_LINKS;
            break;
        }
        VLStringWCHAR sResolved;
        if (const VLResult r = ResolveLink(xFSContext, sSpec, sResolved, false); VLFailed(r)) return r;
        sSpec = sResolved;
    }
    return CheckContext(xFSContext);
}

VLResult ConvertFSObjectAttributesNeutralToNative(std::uint32_t& nNative, const VLFSContext& xFSContext,
                                                  std::uint32_t nNeutral) {
    nNative = 0;
    if (const VLResult r = CheckAttributeContext(xFSContext); r != VLR_SUCCESS) return r;
    // No attributes at all are written as native 0x80, the Windows value for a plain file. That
    // value stands alone, so "normal" combined with other bits is refused below.
    if (nNeutral == 0 || nNeutral == fs_object_attribute_normal) {
        nNative = 0x80;
        return VLR_SUCCESS;
    }
    if ((nNeutral & fs_object_attribute_normal) != 0) return VLR_INVALID_DATA;
    // Neutral 0xB, which is read-only, archive and hidden, becomes 0x1 | 0x20 | 0x2 = 0x23. Bits
    // without a row in the table are dropped without an error.
    for (const auto& r : kAttributes)
        if (nNeutral & r.nNeutral) nNative |= r.nNative;
    return VLR_SUCCESS;
}

VLResult ConvertFSObjectAttributesNativeToNeutral(std::uint32_t& nNeutral, const VLFSContext& xFSContext,
                                                  std::uint32_t nNative) {
    nNeutral = 0;
    if (const VLResult r = CheckAttributeContext(xFSContext); r != VLR_SUCCESS) return r;
    for (const auto& r : kAttributes)
        if ((nNative & r.nNative) && r.nNative != 0x80) nNeutral |= r.nNeutral;
    return VLR_SUCCESS;
}

VLResult ParseFSObjectAttributesText(const VLStringWCHAR& sText, std::uint32_t& nAttributes) {
    nAttributes = 0;
    // Separators are removed before the words are split, so they do not end a word: "R-H" and "RH"
    // read the same, and so do "R h" and "Rh".
    const VLStringWCHAR s = RemoveChars(sText, u" \t+-,.:;|\n\r");
    for (const char16_t c : s)
        if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))) return VLR_INVALID_PARAMETER;
    std::size_t i = 0;
    while (i < s.size()) {
        // A word is one letter with the lower-case letters after it. "RHS" is three words and
        // gives 0x1 | 0x8 | 0x4 = 0xD, while "Rh" is a single unknown word and is refused. An
        // empty text gives 0 and success.
        std::size_t j = i + 1;
        while (j < s.size() && s[j] >= u'a' && s[j] <= u'z') ++j;
        const VLStringWCHAR sWord = s.substr(i, j - i);
        std::uint32_t nBit = 0;
        if (sWord == u"R")
            nBit = 0x1;
        else if (sWord == u"A")
            nBit = 0x2;
        else if (sWord == u"S")
            nBit = 0x4;
        else if (sWord == u"H")
            nBit = 0x8;
        else if (sWord == u"D")
            nBit = 0x10;
        if (nBit == 0) {
            nAttributes = 0;
            return VLR_INVALID_PARAMETER;
        }
        nAttributes |= nBit;
        i = j;
    }
    return VLR_SUCCESS;
}

VLResult GetFSObjectNativeAttributes(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec,
                                     std::uint32_t& nNative) {
    nNative = 0;
    std::string sPath;
    if (const VLResult r = NativePath(xFSContext, sSpec, sPath); r != VLR_SUCCESS) return r;
    struct stat st {};
    if (::lstat(sPath.c_str(), &st) != 0) return ErrnoResult(errno);
    // A link is not opened, so it is described by lstat alone. O_NONBLOCK keeps the open from
    // waiting on a named pipe, and a failed open only loses the bits kept in the extended
    // attribute.
    const int fd =
        S_ISLNK(st.st_mode) ? -1 : ::open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    NativeBitsOf(fd, st, nNative);
    if (fd >= 0) ::close(fd);
    return VLR_SUCCESS;
}

VLResult SetFSObjectAttributes(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, bool bIsDirectory,
                               bool bExtended, std::uint32_t nAttributes, fs_attribute_operation nOperation,
                               bool bFollowLinks) {
    if (sSpec.empty() || nOperation < 1 || nOperation > 3) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sObject = sSpec;
    if (const VLResult r = CheckFSObject(xFSContext, sObject, bIsDirectory, bFollowLinks, 1); VLFailed(r))
        return r;
    // Only read-only, archive, system and hidden can be changed, plus 0x200 and 0x1000 when
    // bExtended is set. Other bits in the request are ignored without an error.
    const std::uint32_t nBits = nAttributes & (0x000f | (bExtended ? 0x1200u : 0u));
    std::string sPath;
    if (const VLResult r = NativePath(xFSContext, sObject, sPath); r != VLR_SUCCESS) return r;
    const VLStringWCHAR sWide = UTF8ToWString(sPath);
    os::VLPrivilegeState xPrivState;
    if (const VLResult r = LoadPrivileges(xPrivState, u"SetFSObjectAttributes"); VLFailed(r)) return r;
    // The results of these calls are not checked: the change is tried even if a privilege cannot
    // be enabled.
    EnableLogged(xPrivState, os::lsa_privilege_backup, u"SetFSObjectAttributes", u"lsa_privilege_backup", 4);
    EnableLogged(xPrivState, os::lsa_privilege_restore, u"SetFSObjectAttributes", u"lsa_privilege_restore",
                 4);
    VLFSObjectAdvisoryLock xLock;
    if (const VLResult r = xLock.Assign(sObject, xFSContext); VLFailed(r)) return r;
    // Mode 2 is asked for since this function changes the object; LockedObject takes its shared
    // lock with mode 1.
    if (!xLock.Lock(2)) return VLR_SYNC_FAILURE;

    // A link itself carries no attributes.
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        // With O_NOFOLLOW a link as the last path component fails with ELOOP. This happens when
        // links are not followed, or when the one link that was followed leads to another.
        if (e == ELOOP) return VLR_NOT_SUPPORTED;
        const VLResult r = MapMissing(ErrnoResult(e), bIsDirectory);
        // A missing object is an ordinary answer and is returned without a log line.
        if (r != VLR_FILE_NOT_FOUND && r != VLR_PATH_NOT_FOUND)
            LogFSTools(
                3, u"SetFSObjectAttributes() - Called CreateFileW(L\"%ls\", ...), dwError = %u, Result = %d.",
                sWide, static_cast<std::uint32_t>(e), r);
        return r;
    }
    // Closes the descriptor on each return below. It is declared after xLock, so the descriptor is
    // closed before the lock object is destroyed.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } xCloser{fd};
    std::uint32_t nNew = nBits;
    // Set replaces the whole state, so it needs no look at the present one. Add and remove start
    // from the current bits.
    if (nOperation != fs_attribute_operation_set) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int e = errno;
            const VLResult r = ErrnoResult(e);
            LogFSTools(
                3,
                u"SetFSObjectAttributes() - Called GetFileInformationByHandle(L\"%ls\", ...), dwError = %u, "
                u"Result = %d.",
                sWide, static_cast<std::uint32_t>(e), r);
            return r;
        }
        std::uint32_t nNative = 0, nCurrent = 0;
        NativeBitsOf(fd, st, nNative);
        ConvertFSObjectAttributesNativeToNeutral(nCurrent, xFSContext, nNative);
        // The mask drops bits that cannot be set here, such as the folder bit, but keeps 0x200 and
        // 0x1000 even without bExtended, so adding or removing does not lose them. Removing 0xD
        // from a current 0x3 leaves 0x2.
        nCurrent &= 0x120f;
        nNew = nOperation == fs_attribute_operation_add ? (nCurrent | nBits) : (nCurrent & ~nBits);
    }
    std::uint32_t nNative = 0;
    if (const VLResult r = ConvertFSObjectAttributesNeutralToNative(nNative, xFSContext, nNew);
        r != VLR_SUCCESS)
        return r;
    // When nothing is left, nNative is 0x80. It has neither the read-only bit nor a stored bit, so
    // the call restores the owner's write bit if no write bit is set and removes the extended
    // attribute.
    if (const VLResult r = os::SetFileAttributesViaFileHandle(fd, nNative); r != VLR_SUCCESS) {
        LogFSTools(
            3, u"SetFSObjectAttributes() - Called SetFileAttributesViaFileHandle(L\"%ls\", %u), Result = %d.",
            sWide, nNative, r);
        return r;
    }
    return VLR_SUCCESS;
}

VLResult ClearFSObjectAttributes(const VLStringWCHAR& sText, const VLFSContext& xFSContext,
                                 const VLStringWCHAR& sSpec, bool bIsDirectory, bool bFollowLinks) {
    std::uint32_t nBits = 0;
    if (const VLResult r = ParseFSObjectAttributesText(sText, nBits); r != VLR_SUCCESS) return r;
    // bExtended is false, so the change is limited to R, A, S and H. The parser also accepts D,
    // but its bit 0x10 is masked out and has no effect.
    const VLResult r = SetFSObjectAttributes(xFSContext, sSpec, bIsDirectory, false, nBits,
                                             fs_attribute_operation_remove, bFollowLinks);
    // Having nothing to change is no failure for a caller that only wants the attributes gone.
    return r == VLR_NO_OPERATION ? VLR_SUCCESS : r;
}

namespace {

// The object's native path under a shared advisory lock, and the machine
// that holds it (its accounts are looked up there).
struct LockedObject {
    std::string sPath;
    VLStringWCHAR sWide;
    VLFSObjectAdvisoryLock xLock;
    VLPathInfo xPathInfo;

    // The members may be used only after this has succeeded, because an early return leaves the
    // path set without a lock or path information. The lock is taken before the path information
    // is read.
    VLResult Open(const char16_t* pszFunction, const VLFSContext& x, const VLStringWCHAR& sObject) {
        if (const VLResult r = NativePath(x, sObject, sPath); r != VLR_SUCCESS) return r;
        sWide = UTF8ToWString(sPath);
        if (const VLResult r = xLock.Assign(sObject, x); VLFailed(r)) return r;
        if (!xLock.Lock(1)) return VLR_SYNC_FAILURE;
        if (const VLResult r = xPathInfo.Assign(x, sWide); VLFailed(r)) {
            LogFSTools(3, u"%ls() - Called xPathInfo.Assign(..., L\"%ls\"), Result = %d.",
                       VLStringWCHAR(pszFunction), sWide, r);
            return r;
        }
        return VLR_SUCCESS;
    }
};

VLResult GetOwnerCore(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, bool bIsDirectory,
                      VLStringWCHAR& sOwner, std::uint32_t nFlags, fs_owner_kind nKind, bool bFollowLinks) {
    sOwner.clear();
    if (sSpec.empty() || nFlags == 0) return VLR_INVALID_PARAMETER;
    std::uint32_t nFormat = 0;
    bool bMark = false, bOnly = false, bSkip = false;
    if (const VLResult r =
            ValidateSecurityPrincipalNameFormatFlags(nFormat, nFlags, xFSContext, bMark, bOnly, bSkip);
        r != VLR_SUCCESS) {
        return r;
    }
    // These two options are valid flag words but have no meaning for a single owner, so they are
    // refused here and not by the validator.
    if (bOnly || bSkip) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sObject = sSpec;
    if (const VLResult r = CheckFSObject(xFSContext, sObject, bIsDirectory, bFollowLinks, 1); VLFailed(r))
        return r;
    os::VLPrivilegeState xPrivState;
    if (const VLResult r = LoadPrivileges(xPrivState, u"GetFSObjectOwner"); VLFailed(r)) return r;
    xPrivState.EnablePrivilege(os::lsa_privilege_backup);
    // Comes after the object check, so a missing object is reported before an unsuitable format or
    // kind.
    if (nFormat == fs_security_principal_name_format_upn) return VLR_INVALID_PARAMETER;
    if (nKind != fs_owner_kind_owner && nKind != fs_owner_kind_primary_group) return VLR_INVALID_PARAMETER;
    LockedObject xObject;
    if (const VLResult r = xObject.Open(u"GetFSObjectOwner", xFSContext, sObject); VLFailed(r)) return r;
    const std::string& sPath = xObject.sPath;
    const VLStringWCHAR& sWide = xObject.sWide;
    const VLPathInfo& xPathInfo = xObject.xPathInfo;
    VLStringWCHAR sOwnerSID, sGroupSID;
    // Both SIDs are read in one call and nKind selects one afterwards; the null argument leaves
    // the access list out.
    if (const VLResult r = filesec::ReadSecurity(sPath, &sOwnerSID, &sGroupSID, nullptr); r != VLR_SUCCESS) {
        LogFSTools(3,
                   u"GetFSObjectOwner() - Called GetSecurityInfo(L\"%ls\", ...), dwError = %u, Result = %d.",
                   sWide, static_cast<std::uint32_t>(r), r);
        return r;
    }
    VLResult nStatus = VLR_SUCCESS;
    // The SID is translated with the server that holds the object, as its accounts may be unknown
    // here. r reports a bad request, while nStatus reports a name that could not be translated.
    if (const VLResult r = ConvertSecurityPrincipalNameFormat(
            xPathInfo.m_sServer, nStatus, xFSContext, nKind == fs_owner_kind_owner ? sOwnerSID : sGroupSID,
            fs_security_principal_name_format_sid, sOwner, nFlags, 0);
        r != VLR_SUCCESS) {
        sOwner.clear();
        return r;
    }
    if (VLFailed(nStatus)) {
        // With the mark option an untranslated owner is a success, and the text the conversion
        // left is returned with an asterisk, for example *S-1-5-21-1-2-3-4000. Without it the
        // caller gets the status and an empty text.
        if (bMark) {
            sOwner = u"*" + sOwner;
            return VLR_SUCCESS;
        }
        sOwner.clear();
        return nStatus;
    }
    return VLR_SUCCESS;
}

}  // namespace

VLResult GetFSObjectOwner(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, bool bIsDirectory,
                          VLStringWCHAR& sOwner, std::uint32_t nFormatFlags, bool bPrimaryGroup,
                          bool bFollowLinks) {
    return GetOwnerCore(xFSContext, sSpec, bIsDirectory, sOwner, nFormatFlags,
                        bPrimaryGroup ? fs_owner_kind_primary_group : fs_owner_kind_owner, bFollowLinks);
}

VLResult SetFSObjectOwner(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, bool bIsDirectory,
                          const VLStringWCHAR& sPrincipal, fs_owner_kind nKind, bool bFollowLinks) {
    // Strips the asterisks that GetFSObjectOwner may put before a name, so its output can be
    // passed back in. A text of asterisks alone is refused as empty.
    const std::size_t nStart = sPrincipal.find_first_not_of(u'*');
    const VLStringWCHAR sName = nStart == VLStringWCHAR::npos ? VLStringWCHAR() : sPrincipal.substr(nStart);
    if (sSpec.empty() || sName.empty()) return VLR_INVALID_PARAMETER;
    std::uint32_t nFormat = 0;
    if (const VLResult r = IdentifySecurityPrincipalNameFormat(nFormat, xFSContext, sName, 0);
        r != VLR_SUCCESS)
        return r;
    // Format 0 is a successful identification without a match, so it needs its own check.
    if (nFormat == 0) return VLR_INVALID_DATA;
    VLStringWCHAR sObject = sSpec;
    // Unlike reading the owner, which follows one link, this follows the whole chain and fails if
    // the chain is too long.
    if (const VLResult r = CheckFSObject(xFSContext, sObject, bIsDirectory, bFollowLinks, kMaxLinkChain);
        VLFailed(r)) {
        return r;
    }
    os::VLPrivilegeState xPrivState;
    if (const VLResult r = LoadPrivileges(xPrivState, u"SetFSObjectOwner"); VLFailed(r)) return r;
    if (nKind != fs_owner_kind_owner && nKind != fs_owner_kind_primary_group) return VLR_INVALID_PARAMETER;
    LockedObject xObject;
    if (const VLResult r = xObject.Open(u"SetFSObjectOwner", xFSContext, sObject); VLFailed(r)) return r;
    const std::string& sPath = xObject.sPath;
    const VLStringWCHAR& sWide = xObject.sWide;
    const VLPathInfo& xPathInfo = xObject.xPathInfo;
    VLResult nStatus = VLR_SUCCESS;
    VLStringWCHAR sSID;
    if (const VLResult r =
            ConvertSecurityPrincipalNameFormat(xPathInfo.m_sServer, nStatus, xFSContext, sName, nFormat, sSID,
                                               fs_security_principal_name_format_sid, 0);
        r != VLR_SUCCESS) {
        return r;
    }
    // Nothing has been written yet. Failing here matters because sSID may still hold the
    // untranslated name.
    if (VLFailed(nStatus)) return nStatus;
    if (os::GetSIDFromString(sSID).empty()) return TranslateOSStatus(OSStatusWin32, os::ERROR_INVALID_SID);
    // The privileges are enabled only once the new owner is known to be a valid SID. Failures are
    // not checked, and WriteOwner then decides the outcome.
    EnableLogged(xPrivState, os::lsa_privilege_take_ownership, u"SetFSObjectOwner",
                 u"lsa_privilege_take_ownership", 4);
    EnableLogged(xPrivState, os::lsa_privilege_backup, u"SetFSObjectOwner", u"lsa_privilege_backup", 4);
    EnableLogged(xPrivState, os::lsa_privilege_restore, u"SetFSObjectOwner", u"lsa_privilege_restore", 4);
    if (const VLResult r = filesec::WriteOwner(sPath, sSID, nKind == fs_owner_kind_primary_group);
        r != VLR_SUCCESS) {
        LogFSTools(3,
                   u"SetFSObjectOwner() - Called SetSecurityInfo(L\"%ls\", ...), dwError = %d, Result = %d.",
                   sWide, r, r);
        return r;
    }
    return VLR_SUCCESS;
}

VLResult NukeFSObjectSecurity(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, bool bIsDirectory,
                              fs_nuke_security_mode nMode, bool bFollowLinks) {
    if (sSpec.empty()) return VLR_INVALID_PARAMETER;
    // Mode 1 asks for no change and succeeds before the object is even looked up, so it also
    // succeeds for an object that does not exist.
    if (nMode == 1) return VLR_SUCCESS;
    if (nMode < 2 || nMode > 4) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sObject = sSpec;
    // Links are resolved once, and the later calls get sObject with bFollowLinks false. This keeps
    // each step on the same object.
    if (const VLResult r = CheckFSObject(xFSContext, sObject, bIsDirectory, bFollowLinks, kMaxLinkChain);
        VLFailed(r)) {
        return r;
    }
    os::VLPrivilegeState xPrivState;
    if (const VLResult r = LoadPrivileges(xPrivState, u"NukeFSObjectSecurity"); VLFailed(r)) return r;
    std::string sPath;
    if (const VLResult r = NativePath(xFSContext, sObject, sPath); r != VLR_SUCCESS) return r;
    const VLStringWCHAR sWide = UTF8ToWString(sPath);

    // A privilege that cannot be enabled stops the operation here, unlike in the attribute and
    // owner functions, which go on without it.
    auto EnableBoth = [&]() -> VLResult {
        for (const auto& [nId, psz] : {std::pair{os::lsa_privilege_backup, u"lsa_privilege_backup"},
                                       std::pair{os::lsa_privilege_restore, u"lsa_privilege_restore"}}) {
            if (const VLResult r = EnableLogged(xPrivState, nId, u"NukeFSObjectSecurity", psz, 3);
                VLFailed(r))
                return r;
        }
        return VLR_SUCCESS;
    };
    auto WriteDACL = [&](const os::VLAccessControlList& xDACL, bool bProtected) -> VLResult {
        const VLResult r = filesec::WriteDACL(sPath, xDACL, bProtected);
        if (r != VLR_SUCCESS)
            LogFSTools(3,
                       u"NukeFSObjectSecurity() - Called SetSecurityInfo(L\"%ls\", ...), dwResult = %d, "
                       u"Result = %d.",
                       sWide, r, r);
        return r;
    };
    VLStringWCHAR sMe;
    // The current user's SID is fetched before anything is changed; mode 2 has no use for it, as
    // it only clears attributes.
    if (nMode == 3 || nMode == 4) {
        if (const VLResult r = os::GetTokenUserSID(sMe); r != VLR_SUCCESS) return r;
    }
    if (nMode == 4) {
        VLStringWCHAR sSaved;
        // The owner is saved as a SID, so that putting it back does not depend on a name look-up.
        // If it cannot be read, the function returns with the object unchanged.
        if (const VLResult r = GetFSObjectOwner(xFSContext, sObject, bIsDirectory, sSaved,
                                                fs_security_principal_name_format_sid, false, false);
            r != VLR_SUCCESS) {
            return r;
        }
        if (const VLResult r =
                SetFSObjectOwner(xFSContext, sObject, bIsDirectory, sMe, fs_owner_kind_owner, false);
            r != VLR_SUCCESS) {
            return r;
        }
        // From here on the owner is changed, so a failure is kept in r and does not return at
        // once; the code below must be reached to restore sSaved.
        VLResult r = EnableBoth();
        if (r == VLR_SUCCESS) {
            os::VLAccessControlList xDACL;
            xDACL.InitEmptyDACL();
            xDACL.SetFlags(0);
            r = WriteDACL(xDACL, false);
        }
        // The previous owner comes back whatever happened since it was changed.
        const VLResult rBack =
            SetFSObjectOwner(xFSContext, sObject, bIsDirectory, sSaved, fs_owner_kind_owner, false);
        // The first error is the one reported, and a failed restore shows only if the rest went
        // well. Mode 4 ends here and leaves the attributes alone.
        return r != VLR_SUCCESS ? r : rBack;
    }
    if (nMode == 3) {
        // Mode 3 keeps the current user as the owner, so there is no saved owner to restore, and
        // each failure can return directly.
        if (const VLResult r =
                SetFSObjectOwner(xFSContext, sObject, bIsDirectory, sMe, fs_owner_kind_owner, false);
            r != VLR_SUCCESS) {
            return r;
        }
        if (const VLResult r = EnableBoth(); r != VLR_SUCCESS) return r;
        os::VLACEList xEntries;
        if (const VLResult r =
                os::GetACEsFromAccessRightsText(xEntries, os::rights_kind_file, bIsDirectory, u"F");
            r != VLR_SUCCESS) {
            return r;
        }
        // The rights text "F" describes full access but not for whom, so every entry gets the
        // current user as its trustee. The list is then written as protected, unlike the empty one
        // of mode 4.
        for (auto& e : xEntries) e.SetTrusteeSID(sMe);
        os::VLAccessControlList xDACL;
        xDACL.InitEmptyDACL();
        xDACL.SetFlags(os::ACL_FLAG_PROTECTED);
        if (!xDACL.AddACEs(xEntries)) return xDACL.GetLastError();
        if (const VLResult r = WriteDACL(xDACL, true); r != VLR_SUCCESS) return r;
    }
    // Reached by the modes 2 and 3. Read-only, hidden and system are removed, and the archive
    // attribute stays as it was.
    if (const VLResult r = ClearFSObjectAttributes(u"RHS", xFSContext, sObject, bIsDirectory, false);
        r != VLR_SUCCESS) {
        LogFSTools(3, u"NukeFSObjectSecurity() - Called SetFSObjectAttributes(L\"%ls\", ...), Result = %d.",
                   sSpec, r);
        return r;
    }
    return VLR_SUCCESS;
}

}  // namespace vl::fs

namespace vl::os_windows {

// Takes native Windows bits, not neutral ones, so callers convert first. It replaces the whole
// state: a stored bit that is absent from nAttributes is cleared. A negative descriptor is an
// invalid parameter, and the descriptor stays open for the caller to close.
VLResult SetFileAttributesViaFileHandle(int fd, std::uint32_t nAttributes) {
    return vl::fs::SetAttributesOnDescriptor(fd, nAttributes);
}

}  // namespace vl::os_windows
