// Privileges and account rights.
//
// On Linux a privilege is the set of capabilities that does its work:
// backup = CAP_DAC_READ_SEARCH, restore = CAP_DAC_OVERRIDE + CAP_FOWNER,
// take ownership = CAP_CHOWN. Enabling one raises those capabilities in the
// calling thread's effective set (they must be in its permitted set, else
// 219); capabilities are per thread on Linux, so other threads never see the
// change. Privileges that need no capability on Linux (creating symbolic
// links, change notify) are always held. The others are held when the
// thread's (else the process's) token lists them; enabling them changes
// nothing on the system.
//
// VLPrivilegeState takes a snapshot of the thread's effective capabilities
// and puts back exactly those it changed when it is restored or destroyed;
// it must be restored on the thread that loaded it. The snapshot is the one
// read of the thread's capabilities: enabling what is already effective, and
// restoring when nothing was raised, make no system call.
//
// Account rights (the LSA policy) live in a local rights store: an XML file
// "accountrights.xml" in the product's configuration folder
// (<common data>/Velmora Corporation/Quorvane-AD/config), written atomically.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/fs/vl_os_token.h"

namespace vl::os_windows {

using lsa_privilege = std::uint32_t;
inline constexpr lsa_privilege lsa_privilege_take_ownership = 9;
inline constexpr lsa_privilege lsa_privilege_backup = 17;
inline constexpr lsa_privilege lsa_privilege_restore = 18;
inline constexpr lsa_privilege lsa_privilege_create_symbolic_link = 35;
inline constexpr lsa_privilege lsa_privilege_first = 1;
inline constexpr lsa_privilege lsa_privilege_last = 45;

inline constexpr std::uint32_t ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr std::uint32_t ERROR_NO_SUCH_PRIVILEGE = 1313;

// The 45 names of the table, id order (index 0 is id 1).
const VLStringListW& GetPrivilegeNames();
// 14 for an id outside 1-45; the output is emptied first.
VLResult GetPrivilegeNameFromId(VLStringWCHAR& sName, std::uint32_t nId);
// 14 for a zero LUID; the translated ERROR_NONE_MAPPED for an unknown one.
VLResult GetPrivilegeNameFromLUID(VLStringWCHAR& sName, const VLStringWCHAR& sServer, std::uint64_t nLUID);
// LUID of a privilege name on a system; 14 empty name, 218 unknown name.
VLResult GetPrivilegeValueFromName(const VLStringWCHAR& sServer, const VLStringWCHAR& sName,
                                   std::uint64_t& nLUID);
// The same lookups on this computer alone (the Windows LUIDs); an unknown
// LUID or name gives the translated ERROR_NONE_MAPPED, an empty name 14.
VLResult GetPrivilegeNameFromLUID(std::uint64_t nLUID, VLStringWCHAR& sName);
VLResult GetPrivilegeLUIDFromName(const VLStringWCHAR& sName, std::uint64_t& nLUID);

// Enables or disables one privilege (by LUID) for the calling thread.
// 0 when done; 219 when it is not held.
VLResult SetPrivilegeState(std::uint64_t nLUID, const VLTokenHandle& hToken, bool bThreadToken, bool bEnable);
VLResult EnablePrivilege(const VLStringWCHAR& sName, bool bEnable);
bool EnablePrivilegeByName(const VLStringWCHAR& sName);
bool DisablePrivilegeByName(const VLStringWCHAR& sName);
VLResult SetPrivilegeStateByName(const VLStringWCHAR& sName, bool bEnable);
VLResult EnablePrivilegeById(std::uint32_t nId, const VLTokenHandle& hToken, bool bThreadToken);

// Whether the calling thread holds / has enabled a privilege now.
VLResult IsPrivilegeEnabled(std::uint32_t nId, bool& bEnabled);

class VLPrivilegeState {
public:
    VLPrivilegeState() = default;
    ~VLPrivilegeState();
    VLPrivilegeState(const VLPrivilegeState&) = delete;
    VLPrivilegeState& operator=(const VLPrivilegeState&) = delete;

    // Snapshot of the calling thread's privileges; every caller passes
    // (nullptr, true).
    VLResult LoadPrivilegeStateFromToken(const VLTokenHandle& hToken = nullptr, bool bThreadToken = true);
    // Enables one privilege (needs no snapshot).
    VLResult EnablePrivilege(std::uint32_t nId);
    // Puts back what changed since the snapshot; 45 without one.
    VLResult RestoreTokenPrivilegeState();
    bool IsLoaded() const { return m_bLoaded; }

private:
    void Reset();

    bool m_bLoaded = false;
    // Effective and permitted flags of every capability the privileges map
    // to, at the snapshot, and those this state raised since.
    std::map<int, bool> m_xSaved;
    std::map<int, bool> m_xPermitted;
    std::set<int> m_xRaised;
    VLTokenHandle m_hToken;
    bool m_bThreadToken = false;
};

// A counted UTF-16 string of at most 32,766 characters.
class VLLsaUnicodeString {
public:
    VLLsaUnicodeString() = default;
    VLResult Clear();
    VLResult Allocate(std::uint16_t nCharacters);
    VLResult Assign(const VLStringWCHAR& s);
    VLResult Set(const VLStringWCHAR& s);
    bool IsValid() const { return m_bValid; }
    std::uint16_t Length() const { return m_nLength; }                // bytes, no terminator
    std::uint16_t MaximumLength() const { return m_nMaximumLength; }  // bytes
    VLStringWCHAR Text() const { return VLStringWCHAR(m_xBuffer.data(), m_nLength / 2); }

private:
    bool m_bValid = true;
    std::uint16_t m_nLength = 0;
    std::uint16_t m_nMaximumLength = 0;
    VLStringWCHAR m_xBuffer;
};

// --- Local rights store ----------------------------------------------------------

// The store's file; empty: the default place in the configuration folder.
void SetLSARightsStoreSpec(const VLStringWCHAR& sFileSpec);
VLResult GetLSARightsStoreSpec(VLStringWCHAR& sFileSpec);

// Adds one right to an account (by SID text). 14 for an empty SID or right,
// or the right "*"; the SID conversion's failure; 218 for a name that is no
// privilege or logon right; 182 for a server other than this computer.
VLResult GrantLSARightsToAccount(const VLStringWCHAR& sServer, const VLStringWCHAR& sSIDText,
                                 const VLStringWCHAR& sRight);
// Removes one right (0 also when it was not granted).
VLResult RevokeLSARightsFromAccount(const VLStringWCHAR& sServer, const VLStringWCHAR& sSIDText,
                                    const VLStringWCHAR& sRight);
// The rights of an account (empty when it has none).
VLResult GetAccountLSARights(const VLStringWCHAR& sSIDText, std::set<VLStringWCHAR>& xRights,
                             const VLStringWCHAR& sServer);
VLResult IsLSARightGrantedToAccount(const VLStringWCHAR& sSIDText, const VLStringWCHAR& sServer,
                                    const VLStringWCHAR& sRight, bool& bGranted);

// Installs the token privilege source that gives a token the privileges the
// store grants its user and groups (present, not enabled).
void InstallLSARightsPrivilegeSource();

}  // namespace vl::os_windows
