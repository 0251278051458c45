// File security on Linux: what the system enforces, the owner, the group and
// the POSIX ACL (libacl), in the shape of Windows owners and DACLs.
//
// Reading: owner and group from the object's own status (a link's own); the DACL from the access ACL (a file
// system without ACLs gives the three entries of the mode) and, for a folder,
// its default ACL (flags 0x0B; the default owner and owning group are CREATOR
// OWNER and CREATOR GROUP). "other" is Everyone. Named entries and the owning
// group are ANDed with the mask entry; an entry with no permission gives no
// ACE. r = 0x120089, w = 0x100116 (+ 0x40 on a folder), x = 0x1000A0. POSIX
// keeps no deny entries and no inheritance link: nothing is denied or marked
// inherited. A symbolic link has no ACL: owner, owning group and Everyone with
// rwx (Linux never checks a link's mode).
//
// Writing: allow entries only; an entry whose SID is the owner's (by uid) is
// the owner entry, the owning group's (by gid) the group entry (in the default
// ACL too), Everyone
// "other", CREATOR OWNER / GROUP the default owner / group entries, any other
// SID a named user (uidNumber) or group (gidNumber) entry. Bits 0x1, 0x2, 0x20
// of a mask are r, w, x. On a folder an entry with object or container inherit
// also goes into the default ACL (with inherit-only only there). Base entries
// without an ACE are "---"; the mask is recomputed. A deny entry, an
// unmappable SID or a link gives 182 and nothing changes. An unprotected DACL
// adds the parent folder's default ACL as the inherited entries, as Linux does
// for a new object.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/fs/vl_os_acl.h"

namespace vl::fs::filesec {

// One file system object opened once, together with its folder, without
// following a link in any component of its path (its folders are opened one by
// one from the root): every read and write through it reaches the object that
// had the name when it was opened, whatever takes the name afterwards, and a
// link swapped in for the object or one of its folders is never followed. A
// path through a link fails to open.
class SecurityObject {
public:
    SecurityObject() = default;
    ~SecurityObject();
    SecurityObject(const SecurityObject&) = delete;
    SecurityObject& operator=(const SecurityObject&) = delete;

    VLResult Open(const std::string& sPath);
    // An object the caller opened already (its descriptor is duplicated);
    // sPath names it, for the folder whose inheritable entries it takes.
    VLResult Adopt(int fd, const std::string& sPath);
    // fstat of the object as it is now.
    VLResult Stat(struct stat& st) const;
    // A path that names the object itself (/proc/self/fd/N), for the calls
    // that take no descriptor; empty for a folder that could not be opened.
    std::string ObjectPath() const { return ProcPath(m_fd); }
    std::string FolderPath() const { return ProcPath(m_folder); }
    int Descriptor() const { return m_fd; }

private:
    static std::string ProcPath(int fd);
    int m_fd = -1;
    int m_folder = -1;
};

// Read: any of the outputs may be null.
VLResult ReadSecurity(const SecurityObject& xObject, VLStringWCHAR* pOwnerSID, VLStringWCHAR* pGroupSID,
                      os_windows::VLAccessControlList* pDACL);
// The owner (bGroup false) or group set to the SID's id (a link's own, as
// lchown); the identity map's failure for an unmapped SID.
VLResult WriteOwner(const SecurityObject& xObject, const VLStringWCHAR& sSID, bool bGroup);
VLResult WriteDACL(const SecurityObject& xObject, const os_windows::VLAccessControlList& xDACL,
                   bool bProtected);

// The same, each opening the object once.
VLResult ReadSecurity(const std::string& sPath, VLStringWCHAR* pOwnerSID, VLStringWCHAR* pGroupSID,
                      os_windows::VLAccessControlList* pDACL);
VLResult WriteOwner(const std::string& sPath, const VLStringWCHAR& sSID, bool bGroup);
VLResult WriteDACL(const std::string& sPath, const os_windows::VLAccessControlList& xDACL, bool bProtected);

// The POSIX permission bits of an access mask and back.
unsigned MaskToPerms(std::uint32_t nMask);
std::uint32_t PermsToMask(unsigned nPerms, bool bFolder);

}  // namespace vl::fs::filesec
