// Security identifiers, GUIDs, account names and Windows times.
//
// SID text <-> binary conversion is pure code over the Windows binary layout
// (revision 1, sub-authority count, 48-bit big-endian identifier authority,
// little-endian 32-bit sub-authorities). Account look-ups answer the
// well-known SIDs from a fixed table; every other account goes through the
// directory shim's resolver, which the directory layer installs. Without a
// resolver only well-known accounts resolve (others give 215, the mapping
// failure of the look-up calls).
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"

namespace vl::os_windows {

// Win32 errors of the SID and account calls.
inline constexpr std::uint32_t ERROR_INVALID_SID = 1337;
inline constexpr std::uint32_t ERROR_NONE_MAPPED = 1332;

// SID_NAME_USE values.
inline constexpr std::uint32_t SidTypeUser = 1;
inline constexpr std::uint32_t SidTypeGroup = 2;
inline constexpr std::uint32_t SidTypeDomain = 3;
inline constexpr std::uint32_t SidTypeAlias = 4;
inline constexpr std::uint32_t SidTypeWellKnownGroup = 5;
inline constexpr std::uint32_t SidTypeDeletedAccount = 6;
inline constexpr std::uint32_t SidTypeInvalid = 7;
inline constexpr std::uint32_t SidTypeUnknown = 8;
inline constexpr std::uint32_t SidTypeComputer = 9;
inline constexpr std::uint32_t SidTypeLabel = 10;

// Size of the SID buffers of the conversions, and the largest valid SID.
inline constexpr std::size_t kSIDBufferSize = 256;
inline constexpr std::size_t kMaxSIDLength = 68;

// A binary SID as a byte string of its exact length; empty: no SID.
using VLBinarySID = std::string;

// Checks a binary SID (revision 1, at most 15 sub-authorities, length that
// fits the buffer); the SID's length in bytes, or 0 when it is not valid.
std::size_t GetBinarySIDLength(const void* pSID, std::size_t nAvailable);
bool IsValidBinarySID(const void* pSID, std::size_t nAvailable);

// Binary SID -> "S-1-..." text. The holder form takes the address of a SID
// pointer (the head of the token records); 11 when the SID pointer is null,
// the translated ERROR_INVALID_SID when it is not a valid SID.
VLResult GetStringFromSID(VLStringWCHAR& sText, const void* const* ppSID);
VLResult GetStringFromSID(VLStringWCHAR& sText, const VLBinarySID& xSID);
VLStringWCHAR GetStringFromSID(const void* const* ppSID);

// Text -> binary SID into the caller's buffer (zero-filled first): 14 for an
// empty text, the translated ERROR_INVALID_SID for a text that is not a SID,
// 13 when the SID does not fit, else 0.
VLResult ConvertStringToSID(const VLStringWCHAR& sText, void* pBuffer, std::size_t nBufferSize);
// The binary SID as a byte string; empty for an empty or invalid text.
VLBinarySID GetSIDFromString(const VLStringWCHAR& sText);

// GUID text (braced, upper case) from 16 bytes; 14 and empty for null.
VLResult GetStringFromGUID(VLStringWCHAR& sText, const void* pGUID);
VLStringWCHAR GetStringFromGUID(const void* pGUID);
// 16 bytes from a GUID text (braces and case optional); the GUID is zeroed
// first; the decoder's failure, or 45 when the text does not give 16 bytes.
VLResult GetGUIDFromString(const VLStringWCHAR& sText, void* pGUID);

// "DOMAIN\name" -> domain and name; 14 for empty text.
VLResult GetDomainAndSAMFromDomainAccount(const VLStringWCHAR& sAccount, VLStringWCHAR& sDomain,
                                          VLStringWCHAR& sSAMName);

// Account name -> SID. Server empty: the local computer. 14 for an empty name.
VLResult GetSIDFromAccount(const VLStringWCHAR& sServer, const VLStringWCHAR& sAccount,
                           VLStringWCHAR& sSIDText);
VLResult GetBinarySIDFromAccount(const VLStringWCHAR& sServer, const VLStringWCHAR& sAccount,
                                 VLBinarySID& xSID, std::uint32_t& nAccountType);
VLResult GetAccountType(const VLStringWCHAR& sServer, const VLStringWCHAR& sAccount,
                        std::uint32_t& nAccountType);

// SID -> account text ("DOMAIN\name", or the bare name without a domain).
VLResult GetAccountFromSID(const VLStringWCHAR& sServer, const VLStringWCHAR& sSIDText,
                           VLStringWCHAR& sAccount);
VLResult GetAccountFromSID(const VLStringWCHAR& sServer, const void* const* ppSID, bool bDomainOption,
                           VLStringWCHAR& sAccount);
// The core: type preset to 8, outputs emptied; 11 null SID, 14 invalid SID;
// a failed look-up is logged on the "OS Util" handle and returned.
VLResult GetAccountFromSID(std::uint32_t& nAccountType, const VLStringWCHAR& sServer,
                           const void* const* ppSID, VLStringWCHAR& sDomain, VLStringWCHAR& sName,
                           bool bDomainOption);

// The well-known table: the authority prefixes and the SID texts.
const VLStringListW& GetWellKnownSIDPrefixes();
const VLStringListW& GetWellKnownSIDs();
// Names of a well-known SID (domain may be empty); false when not in the table.
bool LookupWellKnownSID(const VLStringWCHAR& sSIDText, VLStringWCHAR& sDomain, VLStringWCHAR& sName,
                        std::uint32_t& nAccountType);
// A well-known account by name ("BUILTIN\Administrators", "Everyone",
// "NT AUTHORITY\SYSTEM", "SYSTEM", case-insensitive); false when unknown.
bool LookupWellKnownAccount(const VLStringWCHAR& sAccount, VLStringWCHAR& sSIDText,
                            std::uint32_t& nAccountType);

// Samba's SIDs of Unix ids: S-1-22-1-<uid> for users, S-1-22-2-<gid> for
// groups. The account look-ups name them "Unix User\<name>" and
// "Unix Group\<name>", the name from the passwd / group database, else the
// number in decimal.
VLStringWCHAR MakeUnixUserSID(std::uint32_t nUid);
VLStringWCHAR MakeUnixGroupSID(std::uint32_t nGid);
// True, the kind and the id when the SID is of one of these forms.
bool ParseUnixSID(const VLStringWCHAR& sSID, bool& bGroup, std::uint32_t& nId);

// True for "", ".", "localhost" and this computer's host name (short or full,
// any case, leading backslashes ignored).
bool IsLocalComputerName(const VLStringWCHAR& sServer);

// Windows times.
struct FILETIME {
    std::uint32_t dwLowDateTime = 0;
    std::uint32_t dwHighDateTime = 0;
};
struct SYSTEMTIME {
    std::uint16_t wYear = 0;
    std::uint16_t wMonth = 0;
    std::uint16_t wDayOfWeek = 0;
    std::uint16_t wDay = 0;
    std::uint16_t wHour = 0;
    std::uint16_t wMinute = 0;
    std::uint16_t wSecond = 0;
    std::uint16_t wMilliseconds = 0;
};
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
// (file time - epoch) / 10^7, unsigned; nothing happens for a null pointer.
void FileTimeToUnixTime(const FILETIME* pFileTime, std::uint64_t* pUnixTime);
// The SYSTEMTIME as a FILETIME (a time the conversion refuses gives file
// time 0), then as FileTimeToUnixTime.
void SystemTimeToUnixTime(const SYSTEMTIME* pSystemTime, std::uint64_t* pUnixTime);
// Helpers for the Linux layers: seconds + nanoseconds since 1970 -> FILETIME.
FILETIME UnixTimeToFileTime(std::int64_t nSeconds, std::uint32_t nNanoseconds = 0);
bool SystemTimeToFileTime(const SYSTEMTIME& xSystemTime, FILETIME& xFileTime);

// The directory shim: one resolver slot the directory layer fills. The
// resolver is asked with an account name ("DOMAIN\name", "name@domain" or a
// bare name) and answers the SID text, or is asked with a SID text ("S-1-...")
// and answers the account text ("DOMAIN\name"). The optional typed resolver,
// when set, is preferred and also gives the SID_NAME_USE of the account.
using VLDSToolsResolver = VLResult (*)(const VLStringWCHAR& sName, VLStringWCHAR& sOut);
using VLDSToolsTypedResolver = VLResult (*)(const VLStringWCHAR& sName, VLStringWCHAR& sOut,
                                            std::uint32_t& nAccountType);

// Name translation of the directory for the principal-name conversions: the
// forms are vl::ds::ds_name_format values (1 DN, 2 DOMAIN\name, 4 GUID, 6 UPN
// as sources; any target form).
using VLDSToolsNameTranslator = VLResult (*)(std::int32_t eSource, std::int32_t eTarget,
                                             const VLStringWCHAR& sName, VLStringWCHAR& sOut);
// Unix ids of directory accounts (uidNumber, gidNumber): the query says which
// way; the SID is the input of the first two and the output of the others.
inline constexpr std::uint32_t unix_id_uid_of_sid = 1;
inline constexpr std::uint32_t unix_id_gid_of_sid = 2;
inline constexpr std::uint32_t unix_id_sid_of_uid = 3;
inline constexpr std::uint32_t unix_id_sid_of_gid = 4;
using VLDSToolsUnixIdResolver = VLResult (*)(std::uint32_t nQuery, VLStringWCHAR& sSID, std::uint32_t& nId);

class VLDSToolsADShimSingleton : public CMTACritSecImpl {
public:
    static VLDSToolsADShimSingleton& Instance();

    // Written under the lock (Lock/Unlock of the base).
    VLDSToolsResolver m_pfnResolver = nullptr;
    VLDSToolsTypedResolver m_pfnTypedResolver = nullptr;
    VLDSToolsNameTranslator m_pfnNameTranslator = nullptr;
    VLDSToolsUnixIdResolver m_pfnUnixIdResolver = nullptr;

    // Installs or (with null) removes the resolvers under the lock.
    void SetResolver(VLDSToolsResolver pfn, VLDSToolsTypedResolver pfnTyped = nullptr);
    // Asks the installed resolver; 215 when none is installed; 173 when the
    // lock cannot be taken.
    VLResult Resolve(const VLStringWCHAR& sName, VLStringWCHAR& sOut, std::uint32_t& nAccountType);
    // Ask the installed translator / id resolver; 215 when none is installed,
    // 173 when the lock cannot be taken; outputs emptied on failure.
    VLResult TranslateName(std::int32_t eSource, std::int32_t eTarget, const VLStringWCHAR& sName,
                           VLStringWCHAR& sOut);
    VLResult ResolveUnixId(std::uint32_t nQuery, VLStringWCHAR& sSID, std::uint32_t& nId);

private:
    VLDSToolsADShimSingleton() = default;
};

}  // namespace vl::os_windows
