/*
 * Expresses Windows privileges through Linux capabilities and keeps account rights in an XML
 * store. One table resolves names, ids and LUIDs; the backup, restore and take-ownership
 * privileges then become capability changes on the calling thread, while others are looked up in a
 * token. VLPrivilegeState must load a snapshot before it can track what it raises and lower
 * exactly that again. Grants and revokes load the whole store, alter the map and write it back
 * under a process mutex and a folder lock. The installed privilege source turns stored rights into
 * LUIDs for a token's user and groups.
 */
#include "common/fs/vl_os_privilege.h"

#include <fcntl.h>
#include <sys/capability.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "common/core/vl_file_atomic.h"
#include "common/core/vl_xml.h"
#include "common/fs/vl_fs_appdir.h"
#include "common/fs/vl_fs_files.h"
#include "common/fs/vl_fs_path.h"
#include "common/fs/vl_os_sid.h"

namespace vl::os_windows {
namespace {

// Every privilege and logon right: its id (the lsa_privilege numbers, 1-45,
// in that order; 0 for none) and its LUID (0 for none: the logon rights, and
// SeUnsolicitedInputPrivilege, whose old LUID 6 is SeMachineAccountPrivilege's).
struct PrivilegeRow {
    std::uint32_t nId;
    std::uint64_t nLUID;
    const char16_t* pszName;
};
// Ids index this table directly, while LUIDs and names are found by a scan. A row without an id
// therefore has to stay behind row 45, or the ids after it would shift.
constexpr PrivilegeRow kPrivileges[] = {
    {1, 2, u"SeCreateTokenPrivilege"},
    {2, 3, u"SeAssignPrimaryTokenPrivilege"},
    {3, 4, u"SeLockMemoryPrivilege"},
    {4, 5, u"SeIncreaseQuotaPrivilege"},
    {5, 0, u"SeUnsolicitedInputPrivilege"},
    {6, 6, u"SeMachineAccountPrivilege"},
    {7, 7, u"SeTcbPrivilege"},
    {8, 8, u"SeSecurityPrivilege"},
    {9, 9, u"SeTakeOwnershipPrivilege"},
    {10, 10, u"SeLoadDriverPrivilege"},
    {11, 11, u"SeSystemProfilePrivilege"},
    {12, 12, u"SeSystemtimePrivilege"},
    {13, 13, u"SeProfileSingleProcessPrivilege"},
    {14, 14, u"SeIncreaseBasePriorityPrivilege"},
    {15, 15, u"SeCreatePagefilePrivilege"},
    {16, 16, u"SeCreatePermanentPrivilege"},
    {17, 17, u"SeBackupPrivilege"},
    {18, 18, u"SeRestorePrivilege"},
    {19, 19, u"SeShutdownPrivilege"},
    {20, 20, u"SeDebugPrivilege"},
    {21, 21, u"SeAuditPrivilege"},
    {22, 22, u"SeSystemEnvironmentPrivilege"},
    {23, 23, u"SeChangeNotifyPrivilege"},
    {24, 24, u"SeRemoteShutdownPrivilege"},
    {25, 25, u"SeUndockPrivilege"},
    {26, 26, u"SeSyncAgentPrivilege"},
    {27, 27, u"SeEnableDelegationPrivilege"},
    {28, 28, u"SeManageVolumePrivilege"},
    {29, 29, u"SeImpersonatePrivilege"},
    {30, 30, u"SeCreateGlobalPrivilege"},
    {31, 31, u"SeTrustedCredManAccessPrivilege"},
    {32, 32, u"SeRelabelPrivilege"},
    {33, 33, u"SeIncreaseWorkingSetPrivilege"},
    {34, 34, u"SeTimeZonePrivilege"},
    {35, 35, u"SeCreateSymbolicLinkPrivilege"},
    {36, 0, u"SeInteractiveLogonRight"},
    {37, 0, u"SeNetworkLogonRight"},
    {38, 0, u"SeBatchLogonRight"},
    {39, 0, u"SeServiceLogonRight"},
    {40, 0, u"SeDenyInteractiveLogonRight"},
    {41, 0, u"SeDenyNetworkLogonRight"},
    {42, 0, u"SeDenyBatchLogonRight"},
    {43, 0, u"SeDenyServiceLogonRight"},
    {44, 0, u"SeRemoteInteractiveLogonRight"},
    {45, 0, u"SeDenyRemoteInteractiveLogonRight"},
    {0, 36, u"SeDelegateSessionUserImpersonatePrivilege"},
};

// Evaluated at compile time, this proves that kPrivileges[nId - 1] is the row of nId: id 17 is
// element 16, SeBackupPrivilege. The other functions index on the strength of it after a range
// check.
constexpr bool IdsInOrder() {
    for (std::uint32_t n = lsa_privilege_first; n <= lsa_privilege_last; ++n)
        if (kPrivileges[n - 1].nId != n) return false;
    return true;
}
static_assert(IdsInOrder(), "rows 1-45 are the ids in order");

// Well-known LUIDs of the privileges with a Linux counterpart.
constexpr std::uint64_t kLUIDTakeOwnership = 9;
constexpr std::uint64_t kLUIDBackup = 17;
constexpr std::uint64_t kLUIDRestore = 18;
constexpr std::uint64_t kLUIDChangeNotify = 23;
constexpr std::uint64_t kLUIDCreateSymbolicLink = 35;

// Every capability a privilege stands for.
constexpr cap_value_t kAllCaps[] = {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

// An empty result means that no capability stands for the LUID, and callers then take another
// path. SeRestorePrivilege needs two capabilities, so callers must treat the list as a unit.
std::vector<cap_value_t> CapsOf(std::uint64_t nLUID) {
    switch (nLUID) {
        case kLUIDTakeOwnership:
            return {CAP_CHOWN};
        case kLUIDBackup:
            return {CAP_DAC_READ_SEARCH};
        case kLUIDRestore:
            return {CAP_DAC_OVERRIDE, CAP_FOWNER};
        default:
            return {};
    }
}

// Owns a working copy of the process's capability state. Edits to it have no effect until
// cap_set_proc is called, and p is null when the state could not be read. Copying is deleted
// because two holders would free the same p.
struct CapHolder {
    cap_t p = nullptr;
    CapHolder() : p(cap_get_proc()) {}
    ~CapHolder() {
        if (p) cap_free(p);
    }
    CapHolder(const CapHolder&) = delete;
    CapHolder& operator=(const CapHolder&) = delete;
};

bool HasFlag(cap_t p, cap_value_t v, cap_flag_t f) {
    // A failed query counts as not set, so an error can't make a capability look held.
    cap_flag_value_t x = CAP_CLEAR;
    return cap_get_flag(p, v, f, &x) == 0 && x == CAP_SET;
}

// Sets the effective flag of the capabilities on the calling thread.
VLResult SetEffective(const std::vector<cap_value_t>& caps, bool bEnable) {
    CapHolder c;
    if (!c.p) return ErrnoResult(errno);
    bool bChange = false;
    // The whole list is checked before anything is altered, so a missing capability leaves the
    // thread as it was. Only enabling needs the permitted flag; lowering does not.
    for (cap_value_t v : caps) {
        if (bEnable && !HasFlag(c.p, v, CAP_PERMITTED)) return Win32Result(ERROR_NOT_ALL_ASSIGNED);
        if (HasFlag(c.p, v, CAP_EFFECTIVE) != bEnable) bChange = true;
    }
    // When the flags already stand as wanted, the system call is saved.
    if (!bChange) return VLR_SUCCESS;
    if (cap_set_flag(c.p, CAP_EFFECTIVE, static_cast<int>(caps.size()), caps.data(),
                     bEnable ? CAP_SET : CAP_CLEAR) != 0)
        return ErrnoResult(errno);
    // cap_set_flag above edited only the copy in memory; this call makes it take effect. A refusal
    // by the kernel is reported like a capability that isn't permitted.
    if (cap_set_proc(c.p) != 0)
        return errno == EPERM ? Win32Result(ERROR_NOT_ALL_ASSIGNED) : ErrnoResult(errno);
    return VLR_SUCCESS;
}

// The token a privilege question is put to.
VLTokenHandle TokenFor(const VLTokenHandle& hToken, bool bThreadToken) {
    // A token given by the caller wins, then the thread's token if asked for, then the process
    // token. The last open isn't checked here, so the caller must test the handle for null.
    if (hToken) return hToken;
    VLTokenHandle h;
    std::uint32_t dwError = 0;
    if (bThreadToken && OpenThreadToken(h, dwError)) return h;
    OpenProcessToken(h, dwError);
    return h;
}

// The LUID of a privilege id straight from the table (every file operation
// enables privileges by id): 14 outside 1-45, ERROR_NO_SUCH_PRIVILEGE for the
// logon rights, which have none.
VLResult LUIDOfId(std::uint32_t nId, std::uint64_t& nLUID) {
    nLUID = 0;
    if (nId < lsa_privilege_first || nId > lsa_privilege_last) return VLR_INVALID_PARAMETER;
    nLUID = kPrivileges[nId - 1].nLUID;
    // Id 5, SeUnsolicitedInputPrivilege, has LUID 0 in the table and so fails in the same way as
    // the logon rights.
    return nLUID != 0 ? VLR_SUCCESS : Win32Result(ERROR_NO_SUCH_PRIVILEGE);
}

// The table name (canonical spelling) of a privilege or right; false if none.
bool CanonicalRightName(const VLStringWCHAR& sName, VLStringWCHAR& sOut) {
    // The scan covers the whole table, so logon rights and the row without an id are accepted too.
    // The store then holds one spelling whatever case the caller used.
    for (const PrivilegeRow& r : kPrivileges) {
        if (CompareWStringNoCase(sName, r.pszName) == 0) {
            sOut = r.pszName;
            return true;
        }
    }
    return false;
}

}  // namespace

const VLStringListW& GetPrivilegeNames() {
    // Built on the first call and shared afterwards, so the reference stays valid. The loop
    // follows the ids, which brings in the logon rights but leaves out the last row, whose id is
    // 0.
    static const VLStringListW x = [] {
        VLStringListW names;
        for (std::uint32_t n = lsa_privilege_first; n <= lsa_privilege_last; ++n)
            names.emplace_back(kPrivileges[n - 1].pszName);
        return names;
    }();
    return x;
}

VLResult GetPrivilegeNameFromId(VLStringWCHAR& sName, std::uint32_t nId) {
    sName.clear();
    if (nId < lsa_privilege_first || nId > lsa_privilege_last) return VLR_INVALID_PARAMETER;
    // Unlike LUIDOfId, this also serves entries without a LUID: id 36 gives
    // SeInteractiveLogonRight.
    sName = kPrivileges[nId - 1].pszName;
    return VLR_SUCCESS;
}

VLResult GetPrivilegeNameFromLUID(std::uint64_t nLUID, VLStringWCHAR& sName) {
    sName.clear();
    for (const PrivilegeRow& r : kPrivileges) {
        // The test for 0 keeps a query for LUID 0 from matching the first row that has none,
        // SeUnsolicitedInputPrivilege.
        if (r.nLUID != 0 && r.nLUID == nLUID) {
            sName = r.pszName;
            return VLR_SUCCESS;
        }
    }
    return Win32Result(win32::ERROR_NONE_MAPPED);
}

VLResult GetPrivilegeLUIDFromName(const VLStringWCHAR& sName, std::uint64_t& nLUID) {
    nLUID = 0;
    if (sName.empty()) return VLR_INVALID_PARAMETER;
    for (const PrivilegeRow& r : kPrivileges) {
        // Rows without a LUID are skipped, so the name of a logon right ends as ERROR_NONE_MAPPED,
        // just like an unknown name.
        if (r.nLUID != 0 && CompareWStringNoCase(sName, r.pszName) == 0) {
            nLUID = r.nLUID;
            return VLR_SUCCESS;
        }
    }
    return Win32Result(win32::ERROR_NONE_MAPPED);
}

VLResult GetPrivilegeNameFromLUID(VLStringWCHAR& sName, const VLStringWCHAR& sServer, std::uint64_t nLUID) {
    sName.clear();
    // This overload rejects LUID 0 as a bad parameter, where the table look-up it wraps would
    // report ERROR_NONE_MAPPED.
    if (nLUID == 0) return VLR_INVALID_PARAMETER;
    if (!IsLocalComputerName(sServer)) return VLR_NOT_SUPPORTED;
    const VLResult r = GetPrivilegeNameFromLUID(nLUID, sName);
    if (VLFailed(r)) sName.clear();
    return r;
}

VLResult GetPrivilegeValueFromName(const VLStringWCHAR& sServer, const VLStringWCHAR& sName,
                                   std::uint64_t& nLUID) {
    nLUID = 0;
    if (sName.empty()) return VLR_INVALID_PARAMETER;
    if (!IsLocalComputerName(sServer)) return VLR_NOT_SUPPORTED;
    // The table's ERROR_NONE_MAPPED is replaced, so callers of this function see
    // ERROR_NO_SUCH_PRIVILEGE for unknown names and logon rights alike.
    if (VLFailed(GetPrivilegeLUIDFromName(sName, nLUID))) {
        nLUID = 0;
        return Win32Result(ERROR_NO_SUCH_PRIVILEGE);
    }
    return VLR_SUCCESS;
}

VLResult SetPrivilegeState(std::uint64_t nLUID, const VLTokenHandle& hToken, bool bThreadToken,
                           bool bEnable) {
    if (nLUID == kLUIDCreateSymbolicLink || nLUID == kLUIDChangeNotify)
        return VLR_SUCCESS;  // no right needed
    // LUID 17 gives CAP_DAC_READ_SEARCH and changes the calling thread; the token arguments play
    // no part. LUID 20 gives no capability and falls through to the token, where bEnable has no
    // influence and nothing is changed.
    const std::vector<cap_value_t> caps = CapsOf(nLUID);
    if (!caps.empty()) return SetEffective(caps, bEnable);
    // Nothing on Linux stands for it: held when the token lists it.
    const VLTokenHandle h = TokenFor(hToken, bThreadToken);
    if (!h || h->xPrivileges.count(nLUID) == 0) return Win32Result(ERROR_NOT_ALL_ASSIGNED);
    return VLR_SUCCESS;
}

VLResult EnablePrivilege(const VLStringWCHAR& sName, bool bEnable) {
    if (sName.empty()) return VLR_INVALID_PARAMETER;
    std::uint64_t nLUID = 0;
    if (VLResult r = GetPrivilegeValueFromName(u"", sName, nLUID); VLFailed(r)) return r;
    // No token is passed, so a privilege without a capability is looked up in the thread's token
    // first and in the process token if that can't be opened.
    return SetPrivilegeState(nLUID, nullptr, true, bEnable);
}

bool EnablePrivilegeByName(const VLStringWCHAR& sName) {
    return VLSucceeded(EnablePrivilege(sName, true));
}
bool DisablePrivilegeByName(const VLStringWCHAR& sName) {
    return VLSucceeded(EnablePrivilege(sName, false));
}
VLResult SetPrivilegeStateByName(const VLStringWCHAR& sName, bool bEnable) {
    return EnablePrivilege(sName, bEnable);
}

VLResult EnablePrivilegeById(std::uint32_t nId, const VLTokenHandle& hToken, bool bThreadToken) {
    std::uint64_t nLUID = 0;
    if (VLResult r = LUIDOfId(nId, nLUID); VLFailed(r)) return r;
    return SetPrivilegeState(nLUID, hToken, bThreadToken, true);
}

VLResult IsPrivilegeEnabled(std::uint32_t nId, bool& bEnabled) {
    bEnabled = false;
    std::uint64_t nLUID = 0;
    if (VLResult r = LUIDOfId(nId, nLUID); VLFailed(r)) return r;
    const std::vector<cap_value_t> caps = CapsOf(nLUID);
    if (caps.empty()) {
        // Asking to enable is a pure query here: with no capability behind the LUID,
        // SetPrivilegeState changes nothing. A privilege that isn't held gives false with a
        // success code; only a bad id or an unreadable capability state makes this function fail.
        bEnabled = VLSucceeded(SetPrivilegeState(nLUID, nullptr, true, true));
        return VLR_SUCCESS;
    }
    CapHolder c;
    if (!c.p) return ErrnoResult(errno);
    bEnabled = true;
    // All capabilities of the privilege must be effective. SeRestorePrivilege with
    // CAP_DAC_OVERRIDE but without CAP_FOWNER counts as not enabled.
    for (cap_value_t v : caps) bEnabled = bEnabled && HasFlag(c.p, v, CAP_EFFECTIVE);
    return VLR_SUCCESS;
}

// --- VLPrivilegeState -----------------------------------------------------------

VLPrivilegeState::~VLPrivilegeState() {
    // Restoring must come first, since Reset empties m_xRaised, the record of what has to be
    // lowered. On a state that was never loaded the call returns VLR_INVALID_DATA, which is
    // ignored.
    RestoreTokenPrivilegeState();
    Reset();
}

void VLPrivilegeState::Reset() {
    m_bLoaded = false;
    m_xSaved.clear();
    m_xPermitted.clear();
    m_xRaised.clear();
    m_hToken.reset();
    m_bThreadToken = false;
}

VLResult VLPrivilegeState::LoadPrivilegeStateFromToken(const VLTokenHandle& hToken, bool bThreadToken) {
    Reset();
    CapHolder c;
    if (!c.p) return ErrnoResult(errno);
    // kAllCaps has to cover whatever CapsOf can return. A capability left out would read as not
    // permitted in EnablePrivilege and be refused.
    for (cap_value_t v : kAllCaps) {
        m_xSaved[v] = HasFlag(c.p, v, CAP_EFFECTIVE);
        m_xPermitted[v] = HasFlag(c.p, v, CAP_PERMITTED);
    }
    m_hToken = hToken;
    m_bThreadToken = bThreadToken;
    // Set last, so a failed read above leaves the state unloaded.
    m_bLoaded = true;
    return VLR_SUCCESS;
}

VLResult VLPrivilegeState::EnablePrivilege(std::uint32_t nId) {
    // Without a snapshot the privilege is still enabled, but nothing is recorded, so
    // RestoreTokenPrivilegeState won't undo it.
    if (!m_bLoaded) return EnablePrivilegeById(nId, m_hToken, m_bThreadToken);
    std::uint64_t nLUID = 0;
    if (VLResult r = LUIDOfId(nId, nLUID); VLFailed(r)) return r;
    const std::vector<cap_value_t> caps = CapsOf(nLUID);
    if (caps.empty()) return SetPrivilegeState(nLUID, m_hToken, m_bThreadToken, true);
    // The snapshot answers: capabilities only change on this thread, and
    // only through states like this one, which put back what they changed.
    bool bRaise = false;
    // Each capability must be permitted, and the thread is touched only if one was neither
    // effective at the snapshot nor raised since. Repeated calls for the same id therefore cost no
    // system call.
    for (cap_value_t v : caps) {
        if (!m_xPermitted[v]) return Win32Result(ERROR_NOT_ALL_ASSIGNED);
        if (!m_xSaved[v] && m_xRaised.count(v) == 0) bRaise = true;
    }
    if (!bRaise) return VLR_SUCCESS;
    if (VLResult r = SetEffective(caps, true); VLFailed(r)) return r;
    // Only capabilities that were off at the snapshot are noted. If CAP_DAC_OVERRIDE was on and
    // CAP_FOWNER off, enabling SeRestorePrivilege records CAP_FOWNER alone, and restoring leaves
    // CAP_DAC_OVERRIDE on.
    for (cap_value_t v : caps)
        if (!m_xSaved[v]) m_xRaised.insert(v);
    return VLR_SUCCESS;
}

VLResult VLPrivilegeState::RestoreTokenPrivilegeState() {
    if (!m_bLoaded) return VLR_INVALID_DATA;
    if (m_xRaised.empty()) return VLR_SUCCESS;
    const std::vector<cap_value_t> xLower(m_xRaised.begin(), m_xRaised.end());
    // On failure m_xRaised is kept, so the call can be repeated. After success the snapshot stays
    // loaded, and a later EnablePrivilege raises and records afresh.
    if (VLResult r = SetEffective(xLower, false); VLFailed(r)) return r;
    m_xRaised.clear();
    return VLR_SUCCESS;
}

// --- VLLsaUnicodeString -----------------------------------------------------------

VLResult VLLsaUnicodeString::Clear() {
    m_xBuffer.clear();
    m_nLength = 0;
    m_nMaximumLength = 0;
    m_bValid = true;
    return VLR_SUCCESS;
}

VLResult VLLsaUnicodeString::Allocate(std::uint16_t nCharacters) {
    Clear();
    // The limit comes from the 16-bit byte count: 32767 characters make 65534 bytes, while 32768
    // would make 65536 and wrap to 0. Zero characters are refused too, and both cases leave the
    // string marked invalid.
    if (nCharacters == 0 || nCharacters > 32767) {
        m_bValid = false;
        return VLR_BUFFER_TOO_SMALL;
    }
    try {
        m_xBuffer.assign(nCharacters, u'\0');
    } catch (...) {
        m_bValid = false;
        return VLR_OUT_OF_MEMORY;
    }
    m_nMaximumLength = static_cast<std::uint16_t>(nCharacters * 2);
    return VLR_SUCCESS;
}

VLResult VLLsaUnicodeString::Assign(const VLStringWCHAR& s) {
    Clear();
    if (s.empty()) return VLR_SUCCESS;  // an empty counted string
    // One less than the limit of Allocate, because a terminator is added: 32766 characters need
    // 32767 places.
    if (s.size() > 32766) {
        m_bValid = false;
        return VLR_BUFFER_TOO_SMALL;
    }
    if (VLResult r = Allocate(static_cast<std::uint16_t>(s.size() + 1)); VLFailed(r)) return r;
    std::copy(s.begin(), s.end(), m_xBuffer.begin());
    // Lengths are in bytes, and this one leaves out the terminator that Allocate's zero fill
    // provides. For "abc" the length is 6 and the maximum length 8.
    m_nLength = static_cast<std::uint16_t>(s.size() * 2);
    return VLR_SUCCESS;
}

VLResult VLLsaUnicodeString::Set(const VLStringWCHAR& s) {
    Clear();
    return Assign(s);
}

// --- Local rights store -------------------------------------------------------------

namespace {

// This is 4194304 bytes, passed to the reader as the upper limit for the store file.
constexpr std::uint64_t kMaxRightsStoreSize = 4u << 20;

// Guards the path override and the use of the store within this process. The mutex is never
// destroyed, so it can still be locked while static objects are being torn down.
std::mutex& StoreMutex() {
    static std::mutex* p = new std::mutex();
    return *p;
}

VLStringWCHAR& StoreSpecOverride() {
    static VLStringWCHAR* p = new VLStringWCHAR();
    return *p;
}

using RightsMap = std::map<VLStringWCHAR, std::set<VLStringWCHAR>>;  // SID text (upper case) -> rights

VLResult LoadStore(const VLStringWCHAR& sSpec, RightsMap& xMap) {
    xMap.clear();
    std::string bytes;
    const VLResult r = fs::ReadWholeFile(WStringToUTF8(sSpec), bytes, kMaxRightsStoreSize);
    // A store that doesn't exist yet counts as empty, which lets the first grant create it. Other
    // read errors are passed on.
    if (r == VLR_FILE_NOT_FOUND || r == VLR_PATH_NOT_FOUND) return VLR_SUCCESS;
    if (VLFailed(r)) return r;
    const VLStringWCHAR xml = UTF8ToWString(bytes);
    VLStringListW accounts;
    if (VLResult r2 = GetXMLElementList(xml, u"Account", accounts, false, false); VLFailed(r2)) return r2;
    for (const VLStringWCHAR& a : accounts) {
        VLStringWCHAR sSID;
        // One account without a SID fails the whole load. Skipping it instead would let the next
        // change write the store back without that entry.
        if (VLFailed(GetXMLElement(a, u"SID", sSID, true)) || sSID.empty()) return VLR_INVALID_DATA;
        VLStringListW rights;
        if (VLResult r3 = GetXMLElementList(a, u"Right", rights, true); VLFailed(r3)) return r3;
        // The upper-case key has to match the one the callers look up. Two Account elements for
        // the same SID are merged into one set.
        auto& x = xMap[UpperCasedWString(sSID)];
        for (const VLStringWCHAR& s : rights) {
            if (!s.empty()) x.insert(s);
        }
    }
    return VLR_SUCCESS;
}

VLResult SaveStore(const VLStringWCHAR& sSpec, const RightsMap& xMap) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<AccountRights>\r\n";
    for (const auto& [sid, rights] : xMap) {
        // An account whose last right was revoked drops out of the file here. The map and its sets
        // are ordered, so equal contents are written in the same order.
        if (rights.empty()) continue;
        s += "\t<Account>\r\n\t\t" + WStringToUTF8(PutXMLElementString(sid, u"SID", true)) + "\r\n";
        for (const auto& right : rights)
            s += "\t\t" + WStringToUTF8(PutXMLElementString(right, u"Right", true)) + "\r\n";
        s += "\t</Account>\r\n";
    }
    s += "</AccountRights>\r\n";
    return fs::WriteFileAtomic(WStringToUTF8(sSpec), s, 0600);
}

// Serialises writers of the store across processes (the engine and the
// event monitor share it): an exclusive flock on the store's folder, which
// is created first when missing.
class StoreFolderLock {
public:
    // A constructor can't return a code, so the outcome is kept in m_r and the caller must check
    // Result() before touching the store. Locking the folder works even before the store file
    // exists.
    explicit StoreFolderLock(const VLStringWCHAR& sSpec) {
        const VLStringWCHAR sFolder = fs::GetFSObjParentSpec(sSpec);
        if (sFolder.empty()) {
            m_r = VLR_INVALID_PARAMETER;
            return;
        }
        if (!fs::DirExists(sFolder)) {
            m_r = fs::CreateDir(fs::DefaultFSContext(), sFolder, true);
            if (VLFailed(m_r)) return;
        }
        // O_CLOEXEC matters for the lock as well: a descriptor inherited by a started program
        // would keep the flock held after this object closes its own.
        m_fd = ::open(WStringToUTF8(sFolder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0) {
            m_r = ErrnoResult(errno);
            return;
        }
        int rc;
        // A signal can interrupt the wait for another process, in which case the lock isn't held
        // yet and is asked for again.
        do {
            rc = ::flock(m_fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        m_r = rc == 0 ? VLR_SUCCESS : ErrnoResult(errno);
    }
    ~StoreFolderLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing releases the flock
    }
    StoreFolderLock(const StoreFolderLock&) = delete;
    StoreFolderLock& operator=(const StoreFolderLock&) = delete;
    VLResult Result() const { return m_r; }

private:
    int m_fd = -1;
    VLResult m_r = VLR_SUCCESS;
};

// Checks shared by the store operations; the canonical SID text.
VLResult CheckAccount(const VLStringWCHAR& sServer, const VLStringWCHAR& sSIDText, VLStringWCHAR& sSID) {
    if (sSIDText.empty()) return VLR_INVALID_PARAMETER;
    unsigned char xBuffer[kSIDBufferSize];
    // The conversion to binary and back gives equal SIDs one text. It precedes the server test, so
    // a malformed SID reports its own error even for a remote server.
    if (VLResult r = ConvertStringToSID(sSIDText, xBuffer, sizeof(xBuffer)); VLFailed(r)) return r;
    const void* p = xBuffer;
    if (VLResult r = GetStringFromSID(sSID, &p); VLFailed(r)) return r;
    if (!IsLocalComputerName(sServer)) return VLR_NOT_SUPPORTED;
    return VLR_SUCCESS;
}

}  // namespace

void SetLSARightsStoreSpec(const VLStringWCHAR& sFileSpec) {
    std::lock_guard<std::mutex> lock(StoreMutex());
    // Setting an empty path removes the override, and GetLSARightsStoreSpec goes back to the
    // default folder.
    StoreSpecOverride() = sFileSpec;
}

VLResult GetLSARightsStoreSpec(VLStringWCHAR& sFileSpec) {
    sFileSpec.clear();
    {
        // The mutex is held just for this block. Callers lock it themselves after getting the
        // path, and since std::mutex isn't recursive, calling this function with it held would
        // hang.
        std::lock_guard<std::mutex> lock(StoreMutex());
        if (!StoreSpecOverride().empty()) {
            sFileSpec = StoreSpecOverride();
            return VLR_SUCCESS;
        }
    }
    VLStringWCHAR sFolder;
    if (VLResult r = fs::GetApplicationDirSpec(u"", u"", fs::file_known_path_common_config, false,
                                               fs::kVendorFolderName, fs::kProductFolderName, sFolder);
        VLFailed(r))
        return r;
    sFileSpec = fs::CombineFSObjSpec(sFolder, u"accountrights.xml");
    return sFileSpec.empty() ? VLR_INVALID_PARAMETER : VLR_SUCCESS;
}

namespace {

// One change of an account's rights under both store locks; change(map,
// SID key, right name) tells whether it altered the map, and only then is
// the store written.
template <typename Change>
VLResult ChangeAccountRight(const VLStringWCHAR& sServer, const VLStringWCHAR& sSIDText,
                            const VLStringWCHAR& sRight, Change&& change) {
    if (sSIDText.empty() || sRight.empty() || sRight == u"*") return VLR_INVALID_PARAMETER;
    VLStringWCHAR sSID, sName, sSpec;
    if (VLResult r = CheckAccount(sServer, sSIDText, sSID); VLFailed(r)) return r;
    if (!CanonicalRightName(sRight, sName)) return Win32Result(ERROR_NO_SUCH_PRIVILEGE);
    if (VLResult r = GetLSARightsStoreSpec(sSpec); VLFailed(r)) return r;
    // The mutex orders the threads of this process and the folder lock orders processes. Loading
    // happens under both, so a change made by another writer in the meantime is read and not
    // overwritten.
    std::lock_guard<std::mutex> lock(StoreMutex());
    StoreFolderLock xFolderLock(sSpec);
    if (VLFailed(xFolderLock.Result())) return xFolderLock.Result();
    RightsMap xMap;
    if (VLResult r = LoadStore(sSpec, xMap); VLFailed(r)) return r;
    if (!change(xMap, UpperCasedWString(sSID), sName)) return VLR_SUCCESS;
    return SaveStore(sSpec, xMap);
}

}  // namespace

VLResult GrantLSARightsToAccount(const VLStringWCHAR& sServer, const VLStringWCHAR& sSIDText,
                                 const VLStringWCHAR& sRight) {
    return ChangeAccountRight(sServer, sSIDText, sRight,
                              [](RightsMap& xMap, const VLStringWCHAR& sKey, const VLStringWCHAR& sName) {
                                  // The second member is false when the right was already there,
                                  // so granting it twice doesn't rewrite the file.
                                  return xMap[sKey].insert(sName).second;
                              });
}

VLResult RevokeLSARightsFromAccount(const VLStringWCHAR& sServer, const VLStringWCHAR& sSIDText,
                                    const VLStringWCHAR& sRight) {
    return ChangeAccountRight(sServer, sSIDText, sRight,
                              [](RightsMap& xMap, const VLStringWCHAR& sKey, const VLStringWCHAR& sName) {
                                  // Using find avoids creating an entry for an unknown account.
                                  // Revoking a right that isn't held succeeds without a write.
                                  auto it = xMap.find(sKey);
                                  return it != xMap.end() && it->second.erase(sName) != 0;
                              });
}

VLResult GetAccountLSARights(const VLStringWCHAR& sSIDText, std::set<VLStringWCHAR>& xRights,
                             const VLStringWCHAR& sServer) {
    xRights.clear();
    VLStringWCHAR sSID, sSpec;
    if (VLResult r = CheckAccount(sServer, sSIDText, sSID); VLFailed(r)) return r;
    if (VLResult r = GetLSARightsStoreSpec(sSpec); VLFailed(r)) return r;
    // Readers take the process mutex but not the folder lock, so they neither wait for another
    // process nor create the folder. An account without an entry gives an empty set and success.
    std::lock_guard<std::mutex> lock(StoreMutex());
    RightsMap xMap;
    if (VLResult r = LoadStore(sSpec, xMap); VLFailed(r)) return r;
    if (auto it = xMap.find(UpperCasedWString(sSID)); it != xMap.end()) xRights = it->second;
    return VLR_SUCCESS;
}

VLResult IsLSARightGrantedToAccount(const VLStringWCHAR& sSIDText, const VLStringWCHAR& sServer,
                                    const VLStringWCHAR& sRight, bool& bGranted) {
    bGranted = false;
    if (sSIDText.empty() || sRight.empty()) return VLR_INVALID_PARAMETER;
    std::set<VLStringWCHAR> x;
    if (VLResult r = GetAccountLSARights(sSIDText, x, sServer); VLFailed(r)) return r;
    bGranted = x.count(sRight) != 0;
    return VLR_SUCCESS;
}

void InstallLSARightsPrivilegeSource() {
    SetPrivilegeSource([](const VLAccessToken& xToken, std::map<std::uint64_t, std::uint32_t>& xOut) {
        std::vector<VLStringWCHAR> sids{xToken.sUserSID};
        for (const auto& g : xToken.xGroups) sids.push_back(g.sSID);
        for (const auto& sid : sids) {
            if (sid.empty()) continue;
            std::set<VLStringWCHAR> rights;
            // An account whose rights can't be read is passed over, so the others still
            // contribute. The store is loaded anew for each SID: a user with ten groups means up
            // to eleven reads.
            if (VLFailed(GetAccountLSARights(sid, rights, u""))) continue;
            for (const auto& right : rights) {
                std::uint64_t n = 0;
                // Logon rights have no LUID and drop out here. With emplace, a LUID already in
                // xOut keeps its value, so a right held through several groups is entered once.
                if (VLSucceeded(GetPrivilegeLUIDFromName(right, n))) xOut.emplace(n, 0u);
            }
        }
    });
}

}  // namespace vl::os_windows
