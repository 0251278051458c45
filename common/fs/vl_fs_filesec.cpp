/*
 * Translates between a Windows-style owner, group and DACL and the Linux owner, group and POSIX
 * ACLs of a file or folder. An object is first held through descriptors for itself and its parent
 * folder, so later steps need not resolve its name again. Reading turns the permissions in force
 * into allow entries. Writing gathers rwx bits in tables keyed by tag and id, adds what the parent
 * passes on unless the DACL is protected, and builds new ACLs from them. A SecurityObject must be
 * opened or adopted before use; the path overloads do that for a single call.
 */
#include "common/fs/vl_fs_filesec.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/fs/vl_fs_internal.h"
#include "common/fs/vl_os_idmap.h"
#include "common/fs/vl_os_sid.h"

namespace vl::fs::filesec {
namespace {

namespace os = vl::os_windows;

constexpr const char16_t* kEveryone = u"S-1-1-0";
constexpr const char16_t* kCreatorOwner = u"S-1-3-0";
constexpr const char16_t* kCreatorGroup = u"S-1-3-1";
// Marks an entry that comes from a folder's default ACL: it passes to new files and folders but
// does not apply to the folder itself. WriteDACL reads the same flags back and puts such an entry
// into the default table only.
constexpr std::uint32_t kDefaultFlags =
    os::OBJECT_INHERIT_ACE | os::CONTAINER_INHERIT_ACE | os::INHERIT_ONLY_ACE;

// Frees the ACL on every way out of a function. The pointer is assigned directly, once per holder.
struct AclHolder {
    acl_t p = nullptr;
    ~AclHolder() {
        if (p) acl_free(p);
    }
};

// Returns the bits as in a file mode, 4 read, 2 write and 1 execute; an entry whose permissions
// cannot be fetched counts as granting nothing.
unsigned EntryPerms(acl_entry_t e) {
    acl_permset_t ps;
    if (acl_get_permset(e, &ps) != 0) return 0;
    unsigned n = 0;
    if (acl_get_perm(ps, ACL_READ) == 1) n |= 4;
    if (acl_get_perm(ps, ACL_WRITE) == 1) n |= 2;
    if (acl_get_perm(ps, ACL_EXECUTE) == 1) n |= 1;
    return n;
}

VLResult AddEntry(os::VLACEList& xOut, const VLStringWCHAR& sSID, unsigned nPerms, std::uint32_t nFlags,
                  bool bFolder) {
    // An entry that grants nothing has no counterpart among allow entries, so it is left out and
    // this counts as success.
    if (nPerms == 0) return VLR_SUCCESS;
    os::VLAccessControlEntry e;
    if (!e.SetAccessAllowed(nFlags, PermsToMask(nPerms, bFolder)) || !e.SetTrusteeSID(sSID))
        return e.GetLastError();
    xOut.push_back(std::move(e));
    return VLR_SUCCESS;
}

// One ACL into entries; bDefault marks the default ACL of a folder.
VLResult ReadACL(acl_t pACL, bool bDefault, bool bFolder, const VLStringWCHAR& sOwner,
                 const VLStringWCHAR& sGroup, os::VLACEList& xOut) {
    unsigned nMask = 7;
    bool bHasMask = false;
    acl_entry_t e;
    // The mask needs a pass of its own, since it may come after the entries it limits.
    for (int n = acl_get_entry(pACL, ACL_FIRST_ENTRY, &e); n == 1;
         n = acl_get_entry(pACL, ACL_NEXT_ENTRY, &e)) {
        acl_tag_t t;
        if (acl_get_tag_type(e, &t) == 0 && t == ACL_MASK) {
            nMask = EntryPerms(e);
            bHasMask = true;
        }
    }
    if (!bHasMask) nMask = 7;
    const std::uint32_t nFlags = bDefault ? kDefaultFlags : 0;
    for (int n = acl_get_entry(pACL, ACL_FIRST_ENTRY, &e); n == 1;
         n = acl_get_entry(pACL, ACL_NEXT_ENTRY, &e)) {
        acl_tag_t t;
        if (acl_get_tag_type(e, &t) != 0) return VLR_OS_FAILURE;
        const unsigned nPerms = EntryPerms(e);
        VLStringWCHAR sSID;
        // The mask limits named users, the owning group and named groups. With a mask of 4, a
        // named user with 7 is reported with 4. The owner and other cases below put the unmasked
        // bits back, as POSIX ACLs exempt them.
        unsigned nEffective = nPerms & nMask;
        switch (t) {
            case ACL_USER_OBJ:
                // In a default ACL the base entries stand for whoever creates the new object, not
                // for the present owner of the folder.
                sSID = bDefault ? kCreatorOwner : sOwner;
                nEffective = nPerms;
                break;
            case ACL_GROUP_OBJ:
                sSID = bDefault ? kCreatorGroup : sGroup;
                break;
            case ACL_OTHER:
                sSID = kEveryone;
                nEffective = nPerms;
                break;
            case ACL_USER:
            case ACL_GROUP: {
                void* q = acl_get_qualifier(e);
                // The qualifier is a copy allocated by libacl, so the id is read out before the
                // copy is freed.
                if (q == nullptr) return VLR_OS_FAILURE;
                const std::uint32_t nId = t == ACL_USER ? static_cast<std::uint32_t>(*static_cast<uid_t*>(q))
                                                        : static_cast<std::uint32_t>(*static_cast<gid_t*>(q));
                acl_free(q);
                if (t == ACL_USER)
                    os::GetSIDFromUid(nId, sSID);
                else
                    os::GetSIDFromGid(nId, sSID);
                break;
            }
            default:
                // Goes on with the next entry of the loop: the mask has been applied already and
                // gets no entry of its own.
                continue;
        }
        if (const VLResult r = AddEntry(xOut, sSID, nEffective, nFlags, bFolder); r != VLR_SUCCESS) return r;
    }
    return VLR_SUCCESS;
}

// The entries of one ACL to write: (tag, id) -> rwx.
using Table = std::map<std::pair<acl_tag_t, std::uint32_t>, unsigned>;

// Entries for the same tag and id add up: 4 from one and 1 from another give 5. A new key starts
// at 0.
void Merge(Table& x, acl_tag_t t, std::uint32_t nId, unsigned nPerms) {
    x[{t, nId}] |= nPerms;
}

void MergeACL(Table& x, acl_t pACL) {
    acl_entry_t e;
    for (int n = acl_get_entry(pACL, ACL_FIRST_ENTRY, &e); n == 1;
         n = acl_get_entry(pACL, ACL_NEXT_ENTRY, &e)) {
        acl_tag_t t;
        if (acl_get_tag_type(e, &t) != 0 || t == ACL_MASK) continue;
        // Tags without a qualifier use id 0, the same key WriteDACL uses, so inherited and
        // explicit base entries meet in one place.
        std::uint32_t nId = 0;
        if (t == ACL_USER || t == ACL_GROUP) {
            void* q = acl_get_qualifier(e);
            if (q == nullptr) continue;
            nId = t == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
            acl_free(q);
        }
        Merge(x, t, nId, EntryPerms(e));
    }
}

// Returns an ACL the caller must free, or null on failure with the partly built one already freed.
// A table with owner 6 and user 1000 with 5 gains an owning group and other with 0, then a mask of
// 5.
acl_t BuildACL(const Table& x) {
    Table xFull = x;
    // An ACL is valid only with all three base entries. The OR with 0 creates a missing one
    // without permissions and leaves an existing one as it is.
    for (acl_tag_t t : {ACL_USER_OBJ, ACL_GROUP_OBJ, ACL_OTHER}) xFull[{t, 0}] |= 0;
    // One place more than the table holds, for the mask that may be added at the end.
    acl_t p = acl_init(static_cast<int>(xFull.size() + 1));
    if (p == nullptr) return nullptr;
    for (const auto& [k, nPerms] : xFull) {
        acl_entry_t e;
        acl_permset_t ps;
        // Takes the address of the ACL pointer because libacl may move the ACL when it grows, so
        // the pointer must not be copied before this loop ends.
        if (acl_create_entry(&p, &e) != 0 || acl_set_tag_type(e, k.first) != 0 ||
            acl_get_permset(e, &ps) != 0) {
            acl_free(p);
            return nullptr;
        }
        if (k.first == ACL_USER || k.first == ACL_GROUP) {
            const id_t nId = k.second;
            if (acl_set_qualifier(e, &nId) != 0) {
                acl_free(p);
                return nullptr;
            }
        }
        acl_clear_perms(ps);
        if (nPerms & 4) acl_add_perm(ps, ACL_READ);
        if (nPerms & 2) acl_add_perm(ps, ACL_WRITE);
        if (nPerms & 1) acl_add_perm(ps, ACL_EXECUTE);
        acl_set_permset(e, ps);
    }
    const bool bNamed = std::any_of(xFull.begin(), xFull.end(), [](const auto& kv) {
        return kv.first.first == ACL_USER || kv.first.first == ACL_GROUP;
    });
    // Named entries require a mask, and it is computed as the union of the group-class entries so
    // that it cuts none of them. Without named entries no mask is added, which keeps the ACL
    // expressible as a plain mode for the fallback in WriteDACL.
    if (bNamed && acl_calc_mask(&p) != 0) {
        acl_free(p);
        return nullptr;
    }
    return p;
}

// O_PATH needs no read permission on the object and, together with O_NOFOLLOW, can hold a symbolic
// link itself.
constexpr int kPathFlags = O_PATH | O_CLOEXEC;

// The folder part and the last component of a path.
std::pair<std::string, std::string> SplitPath(const std::string& sPath) {
    // Trailing slashes are dropped first: /a/b/ gives /a and b, a bare b gives the folder ".", and
    // / gives / with an empty name, which Open treats as a case of its own.
    std::string sName = sPath;
    while (sName.size() > 1 && sName.back() == '/') sName.pop_back();
    const auto n = sName.find_last_of('/');
    if (n == std::string::npos) return {".", sName};
    return {n == 0 ? "/" : sName.substr(0, n), sName.substr(n + 1)};
}

// The folder a path names, opened one component at a time from the root (or
// the working folder for a relative path), none of them following a link: a
// link anywhere in the path, also one swapped in for a folder meanwhile, fails
// the open (ENOTDIR) instead of leading elsewhere. -1 with errno on failure.
int OpenFolderWithoutLinks(const std::string& sFolder) {
    // The path must not be empty, as its first character decides where the walk starts.
    int fd = ::open(sFolder.front() == '/' ? "/" : ".", kPathFlags | O_DIRECTORY);
    for (std::size_t i = 0; fd >= 0 && i < sFolder.size();) {
        std::size_t n = sFolder.find('/', i);
        if (n == std::string::npos) n = sFolder.size();
        const std::string sPart = sFolder.substr(i, n - i);
        i = n + 1;
        // Skips the empty parts that leading, doubled or trailing slashes leave, so /a//b/ opens a
        // and then b. A ".." is not skipped but opened like any other folder.
        if (sPart.empty() || sPart == ".") continue;
        const int next = ::openat(fd, sPart.c_str(), kPathFlags | O_DIRECTORY | O_NOFOLLOW);
        // Closing the previous folder may change errno, so the value of the openat is kept for the
        // caller.
        const int e = errno;
        ::close(fd);
        errno = e;
        fd = next;
    }
    return fd;
}

}  // namespace

// Open and Adopt store new descriptors without closing earlier ones, so each object is meant to be
// opened once.
SecurityObject::~SecurityObject() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_folder >= 0) ::close(m_folder);
}

// Gives calls that accept only a path a way to reach the open object: the entry under
// /proc/self/fd leads to what the descriptor holds, even if its name has since been moved or
// reused. No descriptor gives an empty string.
std::string SecurityObject::ProcPath(int fd) {
    return fd < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd);
}

// A link as the last component is opened as the link itself, while a link earlier in the path
// makes the call fail.
VLResult SecurityObject::Open(const std::string& sPath) {
    if (sPath.empty()) return VLR_INVALID_PARAMETER;
    const auto [sFolder, sName] = SplitPath(sPath);
    if (sName.empty() || sName == "." || sName == "..") {
        // The root, or a name that is a folder of its own: the whole path is folders.
        m_fd = OpenFolderWithoutLinks(sPath);
        if (m_fd < 0) return internal::ErrnoResult(errno);
        // A parent that cannot be opened is no error here; the object simply has no folder
        // descriptor.
        m_folder = ::openat(m_fd, "..", kPathFlags | O_DIRECTORY);
        return VLR_SUCCESS;
    }
    m_folder = OpenFolderWithoutLinks(sFolder);
    if (m_folder < 0) return internal::ErrnoResult(errno);
    m_fd = ::openat(m_folder, sName.c_str(), kPathFlags | O_NOFOLLOW);
    if (m_fd < 0) return internal::ErrnoResult(errno);
    return VLR_SUCCESS;
}

// Uses an object the caller has already open. The path serves only to find the parent folder, so
// it has to name the same object as the descriptor.
VLResult SecurityObject::Adopt(int fd, const std::string& sPath) {
    if (fd < 0 || sPath.empty()) return VLR_INVALID_PARAMETER;
    // Works on a duplicate, so the caller keeps its own descriptor and still has to close it.
    m_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (m_fd < 0) return internal::ErrnoResult(errno);
    const std::string sFolder = SplitPath(sPath).first;
    m_folder = OpenFolderWithoutLinks(sFolder);  // none: nothing to inherit
    return VLR_SUCCESS;
}

VLResult SecurityObject::Stat(struct stat& st) const {
    if (m_fd < 0) return VLR_INVALID_PARAMETER;
    if (::fstat(m_fd, &st) != 0) return internal::ErrnoResult(errno);
    return VLR_SUCCESS;
}

// Looks at three bits only, so a mask with none of them yields no permissions. 0x1200A9 has 0x1
// and 0x20 but not 0x2, which gives 4 + 1 = 5.
unsigned MaskToPerms(std::uint32_t nMask) {
    return ((nMask & 0x1) ? 4u : 0u) | ((nMask & 0x2) ? 2u : 0u) | ((nMask & 0x20) ? 1u : 0u);
}

// Reverses MaskToPerms for every rwx value: 5 becomes 0x120089 | 0x1000A0 = 0x1200A9, which maps
// back to 5. The additional 0x40 for a writable folder does not affect the way back.
std::uint32_t PermsToMask(unsigned nPerms, bool bFolder) {
    std::uint32_t n = 0;
    if (nPerms & 4) n |= 0x120089;
    if (nPerms & 2) n |= 0x100116 | (bFolder ? 0x40u : 0u);
    if (nPerms & 1) n |= 0x1000A0;
    return n;
}

// Each output pointer may be null. Owner and group are stored before the ACLs are read, so they
// are filled even when reading the DACL then fails.
VLResult ReadSecurity(const SecurityObject& xObject, VLStringWCHAR* pOwnerSID, VLStringWCHAR* pGroupSID,
                      os::VLAccessControlList* pDACL) {
    struct stat st {};
    if (const VLResult r = xObject.Stat(st); r != VLR_SUCCESS) return r;
    const std::string sPath = xObject.ObjectPath();
    VLStringWCHAR sOwner, sGroup;
    os::GetSIDFromUid(st.st_uid, sOwner);
    os::GetSIDFromGid(st.st_gid, sGroup);
    if (pOwnerSID) *pOwnerSID = sOwner;
    if (pGroupSID) *pGroupSID = sGroup;
    if (!pDACL) return VLR_SUCCESS;
    const bool bFolder = S_ISDIR(st.st_mode);
    os::VLACEList xEntries;
    // Linux does not check permissions on a link itself, so owner, group and everyone are shown
    // with full access and no ACL is read.
    if (S_ISLNK(st.st_mode)) {
        for (const VLStringWCHAR& s : {sOwner, sGroup, VLStringWCHAR(kEveryone)})
            AddEntry(xEntries, s, 7, 0, false);
    } else {
        AclHolder xAccess;
        xAccess.p = acl_get_file(sPath.c_str(), ACL_TYPE_ACCESS);
        // On a file system without ACL support the mode bits supply the three base entries
        // instead.
        if (xAccess.p == nullptr && (errno == ENOTSUP || errno == EOPNOTSUPP))
            xAccess.p = acl_from_mode(st.st_mode);
        if (xAccess.p == nullptr) return internal::ErrnoResult(errno);
        if (const VLResult r = ReadACL(xAccess.p, false, bFolder, sOwner, sGroup, xEntries); r != VLR_SUCCESS)
            return r;
        if (bFolder) {
            AclHolder xDefault;
            xDefault.p = acl_get_file(sPath.c_str(), ACL_TYPE_DEFAULT);
            // A default ACL that cannot be read adds no entries and is not reported as an error.
            if (xDefault.p != nullptr) {
                if (const VLResult r = ReadACL(xDefault.p, true, bFolder, sOwner, sGroup, xEntries);
                    r != VLR_SUCCESS)
                    return r;
            }
        }
    }
    if (!pDACL->InitDACL() || !pDACL->AddACEs(xEntries)) return pDACL->GetLastError();
    return VLR_SUCCESS;
}

VLResult WriteOwner(const SecurityObject& xObject, const VLStringWCHAR& sSID, bool bGroup) {
    std::uint32_t nId = 0;
    const VLResult r = bGroup ? os::GetGidFromSID(sSID, nId) : os::GetUidFromSID(sSID, nId);
    if (r != VLR_SUCCESS) return r;
    // An id of -1 tells the kernel to leave that one unchanged, so setting the owner keeps the
    // group and the other way round.
    const uid_t nUid = bGroup ? static_cast<uid_t>(-1) : static_cast<uid_t>(nId);
    const gid_t nGid = bGroup ? static_cast<gid_t>(nId) : static_cast<gid_t>(-1);
    // The empty path with AT_EMPTY_PATH acts on the descriptor itself; plain fchown refuses one
    // opened with O_PATH. This also changes the owner of a link, not of its target.
    if (::fchownat(xObject.Descriptor(), "", nUid, nGid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        return internal::ErrnoResult(errno);
    return VLR_SUCCESS;
}

// Replaces the access ACL and, for a folder, the default ACL. The whole DACL is translated before
// anything is written, so an entry that cannot be expressed leaves the object unchanged.
VLResult WriteDACL(const SecurityObject& xObject, const os::VLAccessControlList& xDACL, bool bProtected) {
    struct stat st {};
    if (const VLResult r = xObject.Stat(st); r != VLR_SUCCESS) return r;
    if (S_ISLNK(st.st_mode)) return VLR_NOT_SUPPORTED;
    const std::string sPath = xObject.ObjectPath();
    const bool bFolder = S_ISDIR(st.st_mode);
    Table xAccess, xDefault;
    for (const auto& e : xDACL.GetEntries()) {
        // The tables can only add permissions, so deny, object and callback entries are refused
        // rather than dropped.
        if (!e.GetKind().bAllowed || e.GetKind().bObject || e.GetKind().bCallback) return VLR_NOT_SUPPORTED;
        const unsigned nPerms = MaskToPerms(e.GetAccessMask());
        const std::uint32_t nFlags = e.GetFlags();
        // One entry can go into both tables. On a folder owned by uid 1000, an entry for that user
        // with mask 0x1200A9 and both inherit flags, but not inherit-only, adds 5 to the owner
        // entry of each.
        const bool bInherits =
            bFolder && (nFlags & (os::OBJECT_INHERIT_ACE | os::CONTAINER_INHERIT_ACE)) != 0;
        const bool bHere = (nFlags & os::INHERIT_ONLY_ACE) == 0;
        const VLStringWCHAR& sSID = e.GetTrusteeSID();
        // The tags the entry stands for here and in the default ACL.
        acl_tag_t tHere = ACL_UNDEFINED_TAG, tDefault = ACL_UNDEFINED_TAG;
        std::uint32_t nId = 0;
        if (CompareWStringNoCase(sSID, kEveryone) == 0) {
            tHere = tDefault = ACL_OTHER;
        } else if (CompareWStringNoCase(sSID, kCreatorOwner) == 0) {
            // The access tag stays undefined, because a creator exists only for objects still to
            // be made.
            tDefault = ACL_USER_OBJ;
        } else if (CompareWStringNoCase(sSID, kCreatorGroup) == 0) {
            tDefault = ACL_GROUP_OBJ;
        } else if (os::GetUidFromSID(sSID, nId) == VLR_SUCCESS) {
            // An id equal to the present owner becomes the base owner entry instead of a named
            // one; the group case below does the same. The user lookup comes first, so a SID that
            // resolves as both counts as a user.
            tHere = tDefault = nId == st.st_uid ? ACL_USER_OBJ : ACL_USER;
        } else if (os::GetGidFromSID(sSID, nId) == VLR_SUCCESS) {
            tHere = tDefault = nId == st.st_gid ? ACL_GROUP_OBJ : ACL_GROUP;
        } else {
            return VLR_NOT_SUPPORTED;
        }
        if (bHere && tHere != ACL_UNDEFINED_TAG)
            Merge(xAccess, tHere, tHere == ACL_USER || tHere == ACL_GROUP ? nId : 0, nPerms);
        if (bInherits && tDefault != ACL_UNDEFINED_TAG)
            Merge(xDefault, tDefault, tDefault == ACL_USER || tDefault == ACL_GROUP ? nId : 0, nPerms);
    }
    if (!bProtected) {
        // What a new object here would inherit: the parent's default ACL.
        AclHolder xParent;
        const std::string sFolder = xObject.FolderPath();
        if (!sFolder.empty()) xParent.p = acl_get_file(sFolder.c_str(), ACL_TYPE_DEFAULT);
        // A folder without a default ACL yields an empty ACL rather than null, hence the count. A
        // parent that is missing or cannot be read adds nothing.
        if (xParent.p != nullptr && acl_entries(xParent.p) > 0) {
            MergeACL(xAccess, xParent.p);
            // A new folder also takes over the parent's default ACL as its own, so the inheritance
            // goes on to the levels below.
            if (bFolder) MergeACL(xDefault, xParent.p);
        }
    }
    AclHolder xNewAccess;
    xNewAccess.p = BuildACL(xAccess);
    if (xNewAccess.p == nullptr) return VLR_OS_FAILURE;
    if (acl_set_file(sPath.c_str(), ACL_TYPE_ACCESS, xNewAccess.p) != 0) {
        const int e = errno;
        if (e != ENOTSUP && e != EOPNOTSUPP) return internal::ErrnoResult(e);
        // No ACLs here: the mode holds what only has base entries.
        mode_t nMode = 0;
        // acl_equiv_mode returns 0 only if the mode can express the whole ACL. Named entries or
        // anything in the default table would be lost, so they are refused.
        if (acl_equiv_mode(xNewAccess.p, &nMode) != 0 || !xDefault.empty()) return VLR_NOT_SUPPORTED;
        // Keeps the set-id and sticky bits, which an ACL does not hold: an old mode of 02750 with
        // a new ACL worth 0640 gives 02640.
        if (::chmod(sPath.c_str(), (st.st_mode & 07000) | nMode) != 0) return internal::ErrnoResult(errno);
        return VLR_SUCCESS;
    }
    if (bFolder) {
        // With nothing to pass on, an earlier default ACL has to go, or new objects would keep
        // inheriting from it.
        if (xDefault.empty()) {
            if (acl_delete_def_file(sPath.c_str()) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP)
                return internal::ErrnoResult(errno);
        } else {
            AclHolder xNewDefault;
            xNewDefault.p = BuildACL(xDefault);
            if (xNewDefault.p == nullptr) return VLR_OS_FAILURE;
            if (acl_set_file(sPath.c_str(), ACL_TYPE_DEFAULT, xNewDefault.p) != 0)
                return internal::ErrnoResult(errno);
        }
    }
    return VLR_SUCCESS;
}

// The descriptors live only as long as the local object, so each call of a path overload resolves
// the path anew. Callers that need several steps on the same object should hold one
// SecurityObject.
VLResult ReadSecurity(const std::string& sPath, VLStringWCHAR* pOwnerSID, VLStringWCHAR* pGroupSID,
                      os::VLAccessControlList* pDACL) {
    SecurityObject xObject;
    if (const VLResult r = xObject.Open(sPath); r != VLR_SUCCESS) return r;
    return ReadSecurity(xObject, pOwnerSID, pGroupSID, pDACL);
}

VLResult WriteOwner(const std::string& sPath, const VLStringWCHAR& sSID, bool bGroup) {
    SecurityObject xObject;
    if (const VLResult r = xObject.Open(sPath); r != VLR_SUCCESS) return r;
    return WriteOwner(xObject, sSID, bGroup);
}

VLResult WriteDACL(const std::string& sPath, const os::VLAccessControlList& xDACL, bool bProtected) {
    SecurityObject xObject;
    if (const VLResult r = xObject.Open(sPath); r != VLR_SUCCESS) return r;
    return WriteDACL(xObject, xDACL, bProtected);
}

}  // namespace vl::fs::filesec
