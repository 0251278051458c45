/*
 * Converts Windows access control entries (ACEs) and lists (ACLs) between raw bytes, editable
 * objects and XML. A loader checks sizes first, then feeds the values through the same setters
 * that callers use, so the text and binary forms of a SID or GUID stay in step. A list keeps its
 * entries sorted by the entry's Compare and derives its revision from them. The binary form is
 * built on demand and cached; setters mark it stale, and the build methods clear that mark.
 * SetType on an entry and Init on a list reset the whole object, so they come before the other
 * setters. Failures are left in m_nLastError, and a failed load leaves the object cleared.
 */
#include "common/fs/vl_os_acl.h"

#include <algorithm>

#include "common/core/vl_guid.h"
#include "common/fs/vl_os_sid.h"

namespace vl::os_windows {
namespace {

// One row per ACE type, found by using the type number as the index, so rows must not be moved or
// left out. nRank is the sort key within a list: the denied types hold 1 to 4 and the allowed ones
// 5 to 9, which puts denies ahead of allows.
struct TypeRow {
    VLACETypeProperties xKind;
    std::uint32_t nRank;
};

// access, system, allowed, denied, audit, alarm, label, object, callback, compound
constexpr TypeRow kTypes[] = {
    {{true, false, true, false, false, false, false, false, false, false}, 5},
    {{true, false, false, true, false, false, false, false, false, false}, 1},
    {{false, true, false, false, true, false, false, false, false, false}, 10},
    {{false, true, false, false, false, true, false, false, false, false}, 14},
    {{true, false, true, false, false, false, false, false, false, true}, 6},
    {{true, false, true, false, false, false, false, true, false, false}, 7},
    {{true, false, false, true, false, false, false, true, false, false}, 2},
    {{false, true, false, false, true, false, false, true, false, false}, 11},
    {{false, true, false, false, false, true, false, true, false, false}, 15},
    {{true, false, true, false, false, false, false, false, true, false}, 8},
    {{true, false, false, true, false, false, false, false, true, false}, 3},
    {{true, false, true, false, false, false, false, true, true, false}, 9},
    {{true, false, false, true, false, false, false, true, true, false}, 4},
    {{false, true, false, false, true, false, false, false, true, false}, 12},
    {{false, true, false, false, false, true, false, false, true, false}, 16},
    {{false, true, false, false, true, false, false, true, true, false}, 13},
    {{false, true, false, false, false, true, false, true, true, false}, 17},
    {{false, true, false, false, false, false, true, false, false, false}, 18},
};
// 18 rows, so types 0 to 17 are known. OnEnd of the entry repeats the 17 as a literal and has to
// change with the table.
constexpr std::int32_t kTypeCount = static_cast<std::int32_t>(sizeof(kTypes) / sizeof(kTypes[0]));

// Little-endian, put together byte by byte so that p needs no alignment: the bytes 2C 01 give
// 0x012C, which is 300.
std::uint16_t Read16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as a signed int,
// would run into the sign bit.
std::uint32_t Read32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Writes over two bytes that must already exist in x. Higher bits of v are dropped, so the
// builders check their size limits before they call this.
void Write16(std::string& x, std::size_t n, std::uint32_t v) {
    x[n] = static_cast<char>(v & 0xFF);
    x[n + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void Write32(std::string& x, std::size_t n, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) x[n + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Brings a comparison result of any magnitude down to -1, 0 or 1, so Compare returns just these
// three values.
int Sign(int n) {
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

// Compares instead of subtracting, since an unsigned difference wraps: 0 - 1 would come out as
// 0xFFFFFFFF and look greater.
template <class T>
int CompareNumbers(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// The output is reset first, so an unknown type leaves all properties false and the entry belongs
// to neither the access nor the system class.
bool GetACETypeProperties(std::int32_t nType, VLACETypeProperties& xProperties) {
    xProperties = VLACETypeProperties{};
    if (nType < 0 || nType >= kTypeCount) return false;
    xProperties = kTypes[nType].xKind;
    return true;
}

// An unknown type gets the highest possible number, behind the table's ranks. SetType asks for the
// rank only after the type was found, so the value it casts to a signed rank is small.
std::uint32_t GetACETypeRank(std::int32_t nType) {
    if (nType < 0 || nType >= kTypeCount) return 0xFFFFFFFFu;
    return kTypes[nType].nRank;
}

// --- Entry --------------------------------------------------------------------

VLAccessControlEntry::VLAccessControlEntry() = default;

// The bases are default-constructed and Assign does the copying, so a new field has to be added
// there to survive a copy.
VLAccessControlEntry::VLAccessControlEntry(const VLAccessControlEntry& other)
    : CXMLObject(), CComparable<VLAccessControlEntry>() {
    Assign(other);
}

VLAccessControlEntry& VLAccessControlEntry::operator=(const VLAccessControlEntry& other) {
    if (this != &other) Assign(other);
    return *this;
}

// Copies the values but not the built bytes: the copy starts stale and BuildBinaryACE makes its
// own.
void VLAccessControlEntry::Assign(const VLAccessControlEntry& other) {
    // Without this check a self-assignment would reach the clear() calls below and lose the
    // entry's own bytes.
    if (this == &other) return;
    m_nType = other.m_nType;
    m_nXMLType = other.m_nXMLType;
    m_nRank = other.m_nRank;
    m_nLastError = other.m_nLastError;
    m_xKind = other.m_xKind;
    m_nSize = other.m_nSize;
    m_nHeaderOffset = other.m_nHeaderOffset;
    m_nMaskOffset = other.m_nMaskOffset;
    m_nObjectFlagsOffset = other.m_nObjectFlagsOffset;
    m_nObjectTypeOffset = other.m_nObjectTypeOffset;
    m_nInheritedObjectTypeOffset = other.m_nInheritedObjectTypeOffset;
    m_nSIDOffset = other.m_nSIDOffset;
    m_nAppDataOffset = other.m_nAppDataOffset;
    m_nAccessMask = other.m_nAccessMask;
    m_nFlags = other.m_nFlags;
    m_nObjectFlags = other.m_nObjectFlags;
    m_sTrusteeSID = other.m_sTrusteeSID;
    m_xTrusteeSID = other.m_xTrusteeSID;
    m_sObjectTypeGUID = other.m_sObjectTypeGUID;
    m_xObjectTypeGUID = other.m_xObjectTypeGUID;
    m_sInheritedObjectTypeGUID = other.m_sInheritedObjectTypeGUID;
    m_xInheritedObjectTypeGUID = other.m_xInheritedObjectTypeGUID;
    m_xAppData = other.m_xAppData;
    m_sAppDataText.clear();
    m_xBinary.clear();
    m_bStale = true;
}

// Assigning a fresh entry resets all fields at once. The result goes in afterwards because the
// assignment also copies m_nLastError. It is passed by value, so Clear(m_nLastError) keeps the
// code it was called with.
void VLAccessControlEntry::Clear(VLResult nResult) {
    *this = VLAccessControlEntry();
    m_nLastError = nResult;
}

// Starts a new entry: trustee, mask, flags, GUIDs and callback data are dropped. It has to run
// before SetGUID and SetCallbackData, which check m_xKind. An unknown type leaves a cleared entry
// with VLR_INVALID_PARAMETER.
bool VLAccessControlEntry::SetType(std::int32_t nType) {
    Clear(VLR_SUCCESS);
    if (!GetACETypeProperties(nType, m_xKind)) {
        m_nLastError = VLR_INVALID_PARAMETER;
        return false;
    }
    m_nType = nType;
    m_nRank = static_cast<std::int32_t>(GetACETypeRank(nType));
    return true;
}

// Keeps the SID both as the given text and as bytes. On failure both are emptied, so a previous
// trustee does not linger and BuildBinaryACE refuses the entry.
bool VLAccessControlEntry::SetTrusteeSID(const VLStringWCHAR& sSID) {
    m_bStale = true;
    std::string x(kSIDBufferSize, '\0');
    const VLResult r = ConvertStringToSID(sSID, x.data(), x.size());
    if (r != VLR_SUCCESS) {
        m_sTrusteeSID.clear();
        m_xTrusteeSID.clear();
        m_nLastError = r;
        return false;
    }
    // The buffer has the fixed size kSIDBufferSize; cut it to the SID's real length, because
    // BuildBinaryACE and Compare use the size of this string.
    x.resize(GetBinarySIDLength(x.data(), x.size()));
    m_sTrusteeSID = sSID;
    m_xTrusteeSID = std::move(x);
    m_nLastError = VLR_SUCCESS;
    return true;
}

// Goes through the text form so that SetTrusteeSID remains the one place that fills both members.
bool VLAccessControlEntry::SetTrusteeSIDBinary(const std::string& xSID) {
    m_bStale = true;
    VLStringWCHAR sText;
    const VLResult r = GetStringFromSID(sText, xSID);
    if (r != VLR_SUCCESS) {
        m_sTrusteeSID.clear();
        m_xTrusteeSID.clear();
        m_nLastError = r;
        return false;
    }
    return SetTrusteeSID(sText);
}

// Sets one of the two optional GUIDs of an object ACE together with its presence bit. Text, bytes
// and bit are cleared before the checks, so after a failure the GUID counts as absent and
// BuildBinaryACE leaves no gap for it.
bool VLAccessControlEntry::SetGUID(bool bInherited, const VLStringWCHAR& sGUID) {
    m_bStale = true;
    VLStringWCHAR& sText = bInherited ? m_sInheritedObjectTypeGUID : m_sObjectTypeGUID;
    std::string& xBytes = bInherited ? m_xInheritedObjectTypeGUID : m_xObjectTypeGUID;
    const std::uint32_t nBit = bInherited ? ACE_INHERITED_OBJECT_TYPE_PRESENT : ACE_OBJECT_TYPE_PRESENT;
    sText.clear();
    xBytes.clear();
    m_nObjectFlags &= ~nBit;
    if (!m_xKind.bObject) {
        m_nLastError = VLR_NOT_SUPPORTED;
        return false;
    }
    std::string x;
    VLResult r = GUIDStringToBytes(sGUID, x);
    // BuildBinaryACE reserves exactly 16 bytes for a GUID, so no other length may be stored.
    if (r == VLR_SUCCESS && x.size() != 16) r = VLR_INVALID_DATA;
    if (r != VLR_SUCCESS) {
        m_nLastError = r;
        return false;
    }
    sText = sGUID;
    xBytes = std::move(x);
    m_nObjectFlags |= nBit;
    m_nLastError = VLR_SUCCESS;
    return true;
}

bool VLAccessControlEntry::SetObjectTypeGUID(const VLStringWCHAR& sGUID) {
    return SetGUID(false, sGUID);
}

bool VLAccessControlEntry::SetInheritedObjectTypeGUID(const VLStringWCHAR& sGUID) {
    return SetGUID(true, sGUID);
}

bool VLAccessControlEntry::SetObjectTypeGUIDBinary(const void* pGUID) {
    return SetGUID(false, GetStringFromGUID(pGUID));
}

bool VLAccessControlEntry::SetInheritedObjectTypeGUIDBinary(const void* pGUID) {
    return SetGUID(true, GetStringFromGUID(pGUID));
}

// Takes data only for callback types, and empty data is allowed. The old data is gone even when
// the call fails.
bool VLAccessControlEntry::SetCallbackData(const std::string& xData) {
    m_bStale = true;
    m_xAppData.clear();
    if (!m_xKind.bCallback) {
        m_nLastError = VLR_NOT_SUPPORTED;
        return false;
    }
    m_xAppData = xData;
    m_nLastError = VLR_SUCCESS;
    return true;
}

void VLAccessControlEntry::SetAccessMask(std::uint32_t nMask) {
    m_nAccessMask = nMask;
    m_bStale = true;
}

void VLAccessControlEntry::SetFlags(std::uint32_t nFlags) {
    m_nFlags = nFlags;
    m_bStale = true;
}

// The type goes first because SetType wipes the rest. S-1-0-0, the null SID, stands in as a
// trustee so that the entry is complete; callers put the real one in with SetTrusteeSID, as
// SetNullDACLEquivalent does.
bool VLAccessControlEntry::SetAccessAllowed(std::uint32_t nFlags, std::uint32_t nAccessMask) {
    if (!SetType(ACCESS_ALLOWED_ACE_TYPE)) return false;
    SetFlags(nFlags);
    SetAccessMask(nAccessMask);
    return SetTrusteeSID(u"S-1-0-0");
}

// Takes the ACE's own size field as the limit, so the caller must guarantee at least 4 readable
// bytes and as many as that field states. Where the buffer length is known, use the other
// overload.
void VLAccessControlEntry::LoadFromBinaryACE(const void* pACE) {
    if (pACE == nullptr) {
        Clear(VLR_NULL_POINTER);
        return;
    }
    LoadFromBinaryACE(pACE, Read16(static_cast<const unsigned char*>(pACE) + 2));
}

// Reads type (byte 0), flags (1), size (2-3) and mask (4-7), then for object types the object
// flags and GUIDs, then the SID, and for callback types the data after it. A plain ACE for S-1-1-0
// takes 8 + 12 = 20 bytes. A failure clears the entry and leaves the reason in m_nLastError.
void VLAccessControlEntry::LoadFromBinaryACE(const void* pACE, std::size_t nAvailable) {
    if (pACE == nullptr) {
        Clear(VLR_NULL_POINTER);
        return;
    }
    const auto* p = static_cast<const unsigned char*>(pACE);
    // Header and mask must be there, and the ACE's own size within the bytes.
    if (nAvailable < 8) {
        Clear(VLR_INVALID_DATA);
        return;
    }
    const std::size_t nSize = Read16(p + 2);
    if (nSize < 8 || nSize > nAvailable) {
        Clear(VLR_INVALID_DATA);
        return;
    }
    // SetType resets the entry, so the values read below are stored only after it has run. Type
    // bytes above 17 are refused here.
    if (!SetType(p[0])) {
        Clear(m_nLastError);
        return;
    }
    const std::uint32_t nFlags = p[1];
    const std::uint32_t nMask = Read32(p + 4);
    std::size_t nOffset = 8;
    VLStringWCHAR sObjectType, sInheritedObjectType;
    if (m_xKind.bObject) {
        if (nSize < 12) {
            Clear(VLR_INVALID_DATA);
            return;
        }
        const std::uint32_t nObjectFlags = Read32(p + 8);
        nOffset = 12;
        // The GUIDs have no fixed places: each takes up room only if its bit is set, in this
        // order. With only the inherited type present it lies at 12 and the SID at 28; with both,
        // the GUIDs lie at 12 and 28 and the SID at 44.
        for (const std::uint32_t nBit : {ACE_OBJECT_TYPE_PRESENT, ACE_INHERITED_OBJECT_TYPE_PRESENT}) {
            if ((nObjectFlags & nBit) == 0) continue;
            if (nOffset + 16 > nSize) {
                Clear(VLR_INVALID_DATA);
                return;
            }
            (nBit == ACE_OBJECT_TYPE_PRESENT ? sObjectType : sInheritedObjectType) =
                GetStringFromGUID(p + nOffset);
            nOffset += 16;
        }
    }
    // The checks above keep nOffset at or below nSize, so the subtraction cannot wrap.
    const std::size_t nSIDLength = GetBinarySIDLength(p + nOffset, nSize - nOffset);
    if (nSIDLength == 0) {
        Clear(VLR_INVALID_DATA);
        return;
    }
    m_nFlags = nFlags;
    m_nAccessMask = nMask;
    bool bOK = SetTrusteeSIDBinary(std::string(reinterpret_cast<const char*>(p + nOffset), nSIDLength));
    // Setting the GUIDs also sets their bits in m_nObjectFlags, so the flags word read above is
    // not stored itself.
    if (bOK && !sObjectType.empty()) bOK = SetObjectTypeGUID(sObjectType);
    if (bOK && !sInheritedObjectType.empty()) bOK = SetInheritedObjectTypeGUID(sInheritedObjectType);
    nOffset += nSIDLength;
    // What follows the SID is callback data. For other types such bytes are ignored, so a rebuilt
    // ACE can be shorter than the one read.
    if (bOK && m_xKind.bCallback && nOffset < nSize)
        bOK = SetCallbackData(std::string(reinterpret_cast<const char*>(p + nOffset), nSize - nOffset));
    if (!bOK) {
        Clear(m_nLastError);
        return;
    }
    m_nLastError = VLR_SUCCESS;
}

// Works in two steps: lay out the parts and note their offsets, then write them into a string of
// exactly that size. Bytes that are still current are reused. It needs a type and a trustee, so a
// fresh or cleared entry fails with VLR_INVALID_DATA.
bool VLAccessControlEntry::BuildBinaryACE() {
    if (!m_xBinary.empty() && !m_bStale) {
        m_nLastError = VLR_SUCCESS;
        return true;
    }
    m_xBinary.clear();
    if (m_nType < 0 || m_xTrusteeSID.empty()) {
        m_nLastError = VLR_INVALID_DATA;
        return false;
    }
    std::size_t nSize = 8;
    m_nHeaderOffset = 0;
    m_nMaskOffset = 4;
    // 0 means "not present" for these offsets; no real part can have it because the header lies
    // there.
    m_nObjectFlagsOffset = m_nObjectTypeOffset = m_nInheritedObjectTypeOffset = m_nAppDataOffset = 0;
    if (m_xKind.bObject) {
        m_nObjectFlagsOffset = 8;
        nSize = 12;
        if (!m_xObjectTypeGUID.empty()) {
            m_nObjectTypeOffset = static_cast<std::uint32_t>(nSize);
            nSize += 16;
        }
        if (!m_xInheritedObjectTypeGUID.empty()) {
            m_nInheritedObjectTypeOffset = static_cast<std::uint32_t>(nSize);
            nSize += 16;
        }
    }
    // The SID follows directly after the parts that are present: at 8 in a plain ACE, at 12, 28 or
    // 44 in an object ACE with no, one or two GUIDs.
    m_nSIDOffset = static_cast<std::uint32_t>(nSize);
    nSize += m_xTrusteeSID.size();
    if (m_xKind.bCallback) {
        m_nAppDataOffset = static_cast<std::uint32_t>(nSize);
        nSize += m_xAppData.size();
    }
    // The size field is 16 bits: a larger entry would wrap.
    if (nSize > kMaxBinaryACESize) {
        m_nSize = 0;
        m_nLastError = VLR_INVALID_DATA;
        return false;
    }
    m_nSize = static_cast<std::uint32_t>(nSize);
    std::string x(nSize, '\0');
    x[0] = static_cast<char>(m_nType);
    // The header has one byte for the flags; higher bits stay in m_nFlags and still count in
    // Compare.
    x[1] = static_cast<char>(m_nFlags & 0xFF);
    Write16(x, 2, m_nSize);
    Write32(x, 4, m_nAccessMask);
    if (m_xKind.bObject) Write32(x, 8, m_nObjectFlags);
    // The replaced range and the new text have the same length here and below, so x keeps its size
    // and the later offsets stay right.
    if (m_nObjectTypeOffset != 0) x.replace(m_nObjectTypeOffset, 16, m_xObjectTypeGUID);
    if (m_nInheritedObjectTypeOffset != 0)
        x.replace(m_nInheritedObjectTypeOffset, 16, m_xInheritedObjectTypeGUID);
    x.replace(m_nSIDOffset, m_xTrusteeSID.size(), m_xTrusteeSID);
    if (m_xKind.bCallback) x.replace(m_nAppDataOffset, m_xAppData.size(), m_xAppData);
    m_xBinary = std::move(x);
    m_bStale = false;
    m_nLastError = VLR_SUCCESS;
    return true;
}

// Defines the order of a list and what counts as a duplicate. Inheritance decides first, so an
// explicit allow (rank 5) comes before an inherited deny (rank 1), while among explicit entries
// the deny comes first. The remaining fields break ties, and 0 means that none of the compared
// fields differ. Both entries' m_nLastError are reset, even though they are const here.
std::int32_t VLAccessControlEntry::Compare(const VLAccessControlEntry& other) const {
    m_nLastError = VLR_SUCCESS;
    other.m_nLastError = VLR_SUCCESS;
    if (IsInherited() != other.IsInherited()) return IsInherited() ? 1 : -1;
    if (int c = CompareNumbers(m_nRank, other.m_nRank)) return c;
    if (int c = Sign(CompareStringBytes(m_xTrusteeSID, other.m_xTrusteeSID))) return c;
    if (int c = Sign(CompareWString(m_sObjectTypeGUID, other.m_sObjectTypeGUID))) return c;
    if (int c = Sign(CompareWString(m_sInheritedObjectTypeGUID, other.m_sInheritedObjectTypeGUID))) return c;
    if (int c = Sign(CompareStringBytes(m_xAppData, other.m_xAppData))) return c;
    if (int c = CompareNumbers(m_nAccessMask, other.m_nAccessMask)) return c;
    return CompareNumbers(m_nFlags, other.m_nFlags);
}

// Before a load the entry is emptied so that no old value mixes with the XML. Before a save the
// type and the callback data go into the helper members that the property map points to.
VLResult VLAccessControlEntry::OnBegin(std::int32_t nMode) {
    if (nMode == XMLModeLoad) {
        Clear(VLR_SUCCESS);
        return VLR_SUCCESS;
    }
    // A negative type turns into a huge number, such as -1 into 0xFFFFFFFF, which OnEnd refuses on
    // loading.
    m_nXMLType = static_cast<std::uint32_t>(m_nType);
    return HexEncodeString(m_xAppData, m_sAppDataText);
}

// On load the XML values sit in the members without any check. They are copied out, the entry is
// cleared, and the setters put them back, which validates them and builds the binary SID and
// GUIDs. After a save only the helper members are emptied.
VLResult VLAccessControlEntry::OnEnd(std::int32_t nMode) {
    if (nMode != XMLModeLoad) {
        m_nXMLType = 0;
        m_sAppDataText.clear();
        return VLR_SUCCESS;
    }
    // Checked while still unsigned, so a large value cannot become a negative type through the
    // cast below.
    if (m_nXMLType > 17) {
        Clear(VLR_INVALID_DATA);
        return VLR_INVALID_DATA;
    }
    const std::int32_t nType = static_cast<std::int32_t>(m_nXMLType);
    // Copies, not references: Clear and SetType empty these members before the values are used
    // again.
    const VLStringWCHAR sSID = m_sTrusteeSID;
    const VLStringWCHAR sObjectType = m_sObjectTypeGUID;
    const VLStringWCHAR sInheritedObjectType = m_sInheritedObjectTypeGUID;
    const std::uint32_t nMask = m_nAccessMask;
    const std::uint32_t nFlags = m_nFlags;
    std::string xData;
    if (!m_sAppDataText.empty()) {
        VLStringWCHAR sDigits = m_sAppDataText;
        // Two hex digits make one byte, so an odd count is damaged data. The even length also
        // keeps i + 1 in range in the loop.
        if (sDigits.size() % 2 != 0) {
            Clear(VLR_INVALID_DATA);
            return VLR_INVALID_DATA;
        }
        for (std::size_t i = 0; i < sDigits.size(); i += 2) {
            std::uint8_t b = 0;
            if (!HexCharToNibble(sDigits[i + 1], b, sDigits[i])) {
                Clear(VLR_INVALID_DATA);
                return VLR_INVALID_DATA;
            }
            xData.push_back(static_cast<char>(b));
        }
    }
    Clear(VLR_SUCCESS);
    bool bOK = SetType(nType);
    // A missing SID is accepted here, but the entry cannot be built, and AddChecked turns it away
    // from a list.
    if (bOK && !sSID.empty()) bOK = SetTrusteeSID(sSID);
    if (bOK) {
        SetAccessMask(nMask);
        SetFlags(nFlags);
    }
    // GUIDs given for a type that takes none are dropped without an error, as is callback data
    // below. The loaded ObjectFlags are not put back either: SetGUID derives the bits from the
    // GUIDs.
    if (bOK && m_xKind.bObject && !sObjectType.empty()) bOK = SetObjectTypeGUID(sObjectType);
    if (bOK && m_xKind.bObject && !sInheritedObjectType.empty())
        bOK = SetInheritedObjectTypeGUID(sInheritedObjectType);
    if (bOK && m_xKind.bCallback) bOK = SetCallbackData(xData);
    if (!bOK) {
        const VLResult r = m_nLastError;
        Clear(r);
        return r;
    }
    return VLR_SUCCESS;
}

// The map holds pointers to this object's members, so the entry has to stay in place while the map
// is in use. The names are part of the stored format; renaming one cuts off XML that was already
// saved.
VLResult VLAccessControlEntry::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"ACE"));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"Type", &m_nXMLType, 0xFFFFFFFFu));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"Flags", &m_nFlags, 0));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"ObjectFlags", &m_nObjectFlags, 0));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"AccessMask", &m_nAccessMask, 0));
    map.push_back(CXMLPropertyMapEntry::WString(u"SID", &m_sTrusteeSID));
    map.push_back(CXMLPropertyMapEntry::WString(u"ObjectTypeGUID", &m_sObjectTypeGUID));
    map.push_back(CXMLPropertyMapEntry::WString(u"InheritedObjectTypeGUID", &m_sInheritedObjectTypeGUID));
    map.push_back(CXMLPropertyMapEntry::WString(u"CallbackData", &m_sAppDataText));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    return VLR_SUCCESS;
}

// --- Binary ACL check -------------------------------------------------------------

bool IsValidBinaryACL(const void* pACL, std::size_t nAvailable, std::size_t* pACLSize,
                      std::vector<std::size_t>* pOffsets) {
    // Checks only the frame of the ACL: header, sizes and the chain of ACEs; LoadFromBinaryACE
    // checks what is inside them. The outputs are reset first, but a failure midway leaves the
    // offsets found so far in pOffsets, so use them only after a true result.
    if (pOffsets) pOffsets->clear();
    if (pACLSize) *pACLSize = 0;
    if (pACL == nullptr || nAvailable < kACLHeaderSize) return false;
    const auto* p = static_cast<const unsigned char*>(pACL);
    // Accepts the whole range between the two revisions, although RecomputeObjectState picks only
    // its two ends.
    if (p[0] < ACL_REVISION || p[0] > ACL_REVISION_DS) return false;
    const std::size_t nSize = Read16(p + 2);
    const std::size_t nCount = Read16(p + 4);
    if (nSize < kACLHeaderSize || nSize > nAvailable) return false;
    std::size_t nOffset = kACLHeaderSize;
    for (std::size_t i = 0; i < nCount; ++i) {
        // The ACE's size field lies in its first 4 bytes, so these must be inside the ACL before
        // it is read.
        if (nOffset + 4 > nSize) return false;
        const std::size_t nACESize = Read16(p + nOffset + 2);
        // A size of 0 would leave nOffset where it is and count the same bytes again; one that is
        // too large would lead past the end of the ACL.
        if (nACESize < 4 || nOffset + nACESize > nSize) return false;
        if (pOffsets) pOffsets->push_back(nOffset);
        nOffset += nACESize;
    }
    // Unused room between the last ACE and the end of the ACL is allowed, so nOffset need not
    // equal nSize here.
    if (pACLSize) *pACLSize = nSize;
    return true;
}

// --- List -------------------------------------------------------------------------

VLAccessControlList::VLAccessControlList() = default;

VLAccessControlList::VLAccessControlList(const VLAccessControlList& other) : CXMLObject() {
    *this = other;
}

// Unlike an entry, a list takes its built bytes along, together with the marks that tell whether
// they are current. The XML helper members matter only during a load or save and start empty.
VLAccessControlList& VLAccessControlList::operator=(const VLAccessControlList& other) {
    if (this == &other) return *this;
    m_nKind = other.m_nKind;
    m_nRevision = other.m_nRevision;
    m_nLastError = other.m_nLastError;
    m_bStale = other.m_bStale;
    m_bAcceptsAccess = other.m_bAcceptsAccess;
    m_bAcceptsSystem = other.m_bAcceptsSystem;
    m_bHasObjectACEs = other.m_bHasObjectACEs;
    m_nFlags = other.m_nFlags;
    m_xEntries = other.m_xEntries;
    m_nBinarySize = other.m_nBinarySize;
    m_xBinary = other.m_xBinary;
    m_bBinaryHeld = other.m_bBinaryHeld;
    m_bBinaryWithInherited = other.m_bBinaryWithInherited;
    m_nXMLType = m_nXMLRevision = 0;
    m_xXMLEntries.Clear();
    return *this;
}

void VLAccessControlList::Clear(VLResult nResult) {
    m_nKind = acl_kind_none;
    m_nXMLType = 0;
    m_nRevision = ACL_REVISION;
    m_nXMLRevision = 0;
    m_bStale = true;
    m_bAcceptsAccess = m_bAcceptsSystem = m_bHasObjectACEs = false;
    m_nFlags = 0;
    m_xEntries.clear();
    m_nBinarySize = 0;
    m_xBinary.clear();
    m_bBinaryHeld = m_bBinaryWithInherited = false;
    m_xXMLEntries.Clear();
    m_nLastError = nResult;
}

// Decides which class of entries the list takes. Until it has run, both accept marks are false and
// AddChecked refuses any entry. An invalid nKind leaves a cleared list.
bool VLAccessControlList::Init(std::uint32_t nKind) {
    Clear(VLR_SUCCESS);
    if (nKind != acl_kind_dacl && nKind != acl_kind_sacl) {
        m_nLastError = VLR_INVALID_PARAMETER;
        return false;
    }
    m_nKind = nKind;
    m_nRevision = ACL_REVISION;
    m_bAcceptsAccess = nKind == acl_kind_dacl;
    m_bAcceptsSystem = nKind == acl_kind_sacl;
    return true;
}

// A DACL without entries grants nobody access, the opposite of a missing DACL, for which
// SetNullDACLEquivalent exists.
bool VLAccessControlList::InitEmptyDACL() {
    return Init(acl_kind_dacl);
}

void VLAccessControlList::LoadFromBinaryACL(const void* pACL, std::uint32_t nKind) {
    if (pACL == nullptr) {
        Clear(VLR_NULL_POINTER);
        return;
    }
    // Without a length only the ACL's own size field bounds the read.
    const auto* p = static_cast<const unsigned char*>(pACL);
    LoadFromBinaryACL(pACL, Read16(p + 2), nKind);
}

// Reads the entries into a local list first and takes them over only when they are all good, so no
// half-read ACL remains. The entries end up in Compare's order without duplicates, which can
// differ from the order in the bytes.
void VLAccessControlList::LoadFromBinaryACL(const void* pACL, std::size_t nAvailable, std::uint32_t nKind) {
    if (pACL == nullptr) {
        Clear(VLR_NULL_POINTER);
        return;
    }
    std::size_t nSize = 0;
    std::vector<std::size_t> xOffsets;
    if (!IsValidBinaryACL(pACL, nAvailable, &nSize, &xOffsets)) {
        Clear(VLR_INVALID_PARAMETER);
        return;
    }
    const auto* p = static_cast<const unsigned char*>(pACL);
    VLACEList xRead;
    bool bAccess = false, bSystem = false;
    for (const std::size_t nOffset : xOffsets) {
        VLAccessControlEntry e;
        // The limit is the ACL's own end, not the end of the buffer.
        e.LoadFromBinaryACE(p + nOffset, nSize - nOffset);
        if (e.GetLastError() != VLR_SUCCESS) {
            Clear(e.GetLastError());
            return;
        }
        bAccess = bAccess || e.GetKind().bAccess;
        bSystem = bSystem || e.GetKind().bSystem;
        xRead.push_back(std::move(e));
    }
    // A DACL holds access entries and a SACL system entries; a mixture fits neither.
    if (bAccess && bSystem) {
        Clear(VLR_INVALID_DATA);
        return;
    }
    // The entries outweigh nKind: one audit ACE makes a SACL even if a DACL was asked for. nKind
    // counts only for a list without entries, where 0 means a DACL.
    const std::uint32_t nUse =
        bSystem ? acl_kind_sacl : (bAccess ? acl_kind_dacl : (nKind == 0 ? acl_kind_dacl : nKind));
    if (!Init(nUse) || !AddACEs(xRead)) {
        Clear(m_nLastError);
        return;
    }
    m_nLastError = VLR_SUCCESS;
}

// The common way in for new entries. All are checked before the first is added, so a refused one
// leaves m_xEntries as it was. The parameter is a copy, so its entries can be moved from.
bool VLAccessControlList::AddChecked(VLACEList xNew) {
    for (const auto& e : xNew) {
        const bool bAccepted =
            (m_bAcceptsAccess && e.GetKind().bAccess) || (m_bAcceptsSystem && e.GetKind().bSystem);
        if (!bAccepted || e.GetType() < 0 || e.GetTrusteeSIDBinary().empty()) {
            m_nLastError = VLR_INVALID_DATA;
            return false;
        }
    }
    for (auto& e : xNew) m_xEntries.push_back(std::move(e));
    m_bStale = true;
    // unique drops only equal neighbours, so the sort has to come first. Two entries for the same
    // trustee with different masks are not equal and both stay.
    std::stable_sort(m_xEntries.begin(), m_xEntries.end(), VLACELess());
    m_xEntries.erase(std::unique(m_xEntries.begin(), m_xEntries.end(),
                                 [](const VLAccessControlEntry& a, const VLAccessControlEntry& b) {
                                     return a.Compare(b) == 0;
                                 }),
                     m_xEntries.end());
    RecomputeObjectState();
    m_nLastError = VLR_SUCCESS;
    return true;
}

// One object ACE is enough to need ACL_REVISION_DS. Call this after any change to m_xEntries,
// since removing the last object ACE brings the revision back down.
void VLAccessControlList::RecomputeObjectState() {
    m_bHasObjectACEs = std::any_of(m_xEntries.begin(), m_xEntries.end(),
                                   [](const VLAccessControlEntry& e) { return e.GetKind().bObject; });
    m_nRevision = m_bHasObjectACEs ? ACL_REVISION_DS : ACL_REVISION;
}

bool VLAccessControlList::AddACEs(const VLACEList& xEntries) {
    return AddChecked(xEntries);
}

bool VLAccessControlList::AddACEs(const VLACESet& xEntries) {
    return AddChecked(VLACEList(xEntries.begin(), xEntries.end()));
}

bool VLAccessControlList::SetACEs(const VLACESet& xEntries) {
    return SetACEs(VLACEList(xEntries.begin(), xEntries.end()));
}

// The old entries go before the new ones are checked, so a failure leaves an empty list, not the
// former one.
bool VLAccessControlList::SetACEs(const VLACEList& xEntries) {
    m_bStale = true;
    m_xEntries.clear();
    m_bHasObjectACEs = false;
    m_nRevision = ACL_REVISION;
    return AddChecked(xEntries);
}

// Hands out copies in list order; changing them does not change the list.
VLACEList& VLAccessControlList::GetACEs(VLACEList& xOut, bool bIncludeInherited) const {
    xOut.clear();
    for (const auto& e : m_xEntries) {
        if (bIncludeInherited || !e.IsInherited()) xOut.push_back(e);
    }
    return xOut;
}

void VLAccessControlList::RemoveInheritedACEs() {
    m_xEntries.erase(std::remove_if(m_xEntries.begin(), m_xEntries.end(),
                                    [](const VLAccessControlEntry& e) { return e.IsInherited(); }),
                     m_xEntries.end());
    m_bStale = true;
    RecomputeObjectState();
}

// Inherited entries are removed only on the step from unprotected to protected; a list that is
// already protected keeps those it has. Taking the protection away does not bring removed entries
// back.
bool VLAccessControlList::SetProtected(bool bProtected) {
    m_bStale = true;
    if (bProtected) {
        if (!IsProtected()) RemoveInheritedACEs();
        m_nFlags |= ACL_FLAG_PROTECTED;
    } else {
        m_nFlags &= ~ACL_FLAG_PROTECTED;
    }
    m_nLastError = VLR_SUCCESS;
    return true;
}

VLACESet VLAccessControlList::GetExplicitACEs() const {
    VLACESet x;
    for (const auto& e : m_xEntries) {
        if (!e.IsInherited()) x.insert(e);
    }
    return x;
}

// Removes entries that the set finds equal. If none match, the call still succeeds and the built
// bytes remain valid.
bool VLAccessControlList::RemoveACEs(const VLACESet& xEntries) {
    const std::size_t nBefore = m_xEntries.size();
    m_xEntries.erase(std::remove_if(m_xEntries.begin(), m_xEntries.end(),
                                    [&](const VLAccessControlEntry& e) { return xEntries.count(e) != 0; }),
                     m_xEntries.end());
    if (m_xEntries.size() != nBefore) m_bStale = true;
    if (m_bStale) RecomputeObjectState();
    m_nLastError = VLR_SUCCESS;
    return true;
}

// Gives the explicit entries of one trustee to another; inherited ones stay as they are. Both SIDs
// are converted first, so an invalid one is noticed before any entry changes. The old SID is
// compared as text with the text the entry stores.
bool VLAccessControlList::ReplaceSIDInACEsWithSIDString(const VLStringWCHAR& sOldSID,
                                                        const VLStringWCHAR& sNewSID) {
    if (sOldSID.empty() || sNewSID.empty()) {
        m_nLastError = VLR_INVALID_PARAMETER;
        return false;
    }
    for (const VLStringWCHAR* p : {&sOldSID, &sNewSID}) {
        std::string xSID(kSIDBufferSize, '\0');
        const VLResult r = ConvertStringToSID(*p, xSID.data(), xSID.size());
        if (r != VLR_SUCCESS) {
            m_nLastError = r;
            return false;
        }
    }
    bool bChanged = false;
    for (auto& e : m_xEntries) {
        if (e.IsInherited() || CompareWString(e.GetTrusteeSID(), sOldSID) != 0) continue;
        if (!e.SetTrusteeSID(sNewSID)) {
            m_nLastError = e.GetLastError();
            return false;
        }
        bChanged = true;
    }
    if (bChanged) {
        m_bStale = true;
        // The SID is part of the sort order, so a new one can move the entry. Entries that become
        // equal here both stay until AddChecked runs again.
        std::stable_sort(m_xEntries.begin(), m_xEntries.end(), VLACELess());
        RecomputeObjectState();
    }
    m_nLastError = VLR_SUCCESS;
    return true;
}

// Replaces the whole flags word. If this switches protection on, the inherited entries are
// removed, which makes the order of SetFlags and AddACEs matter.
void VLAccessControlList::SetFlags(std::uint32_t nFlags) {
    m_bStale = true;
    if ((nFlags & ACL_FLAG_PROTECTED) != 0 && (m_nFlags & ACL_FLAG_PROTECTED) == 0) RemoveInheritedACEs();
    m_nFlags = nFlags;
}

// Keeps bytes for one variant at a time, with or without inherited entries; asking for the other
// one builds anew. The first loop builds the ACEs and adds up their size, the second joins them
// behind the header.
bool VLAccessControlList::BuildBinaryACL(bool bIncludeInherited) {
    if (m_bBinaryHeld && m_bBinaryWithInherited == bIncludeInherited && !m_bStale) {
        m_nLastError = VLR_SUCCESS;
        return true;
    }
    m_xBinary.clear();
    m_nBinarySize = 0;
    m_bBinaryHeld = false;
    if (m_nKind == acl_kind_none) {
        m_nLastError = VLR_INVALID_DATA;
        return false;
    }
    std::size_t nSize = kACLHeaderSize;
    std::size_t nCount = 0;
    for (auto& e : m_xEntries) {
        if (e.IsInherited() && !bIncludeInherited) continue;
        // Entries cache their own bytes, so only the changed ones are really rebuilt.
        if (!e.BuildBinaryACE()) {
            m_nLastError = e.GetLastError();
            return false;
        }
        if (e.GetBinaryACE().empty()) {
            m_nLastError = VLR_INVALID_DATA;
            return false;
        }
        nSize += e.GetBinaryACE().size();
        ++nCount;
    }
    // The ACL's size field is 16 bits: a larger list would wrap.
    if (nSize > kMaxBinaryACLSize) {
        m_nLastError = VLR_INVALID_DATA;
        return false;
    }
    std::string x(kACLHeaderSize, '\0');
    x.reserve(nSize);
    x[0] = static_cast<char>(m_nRevision);
    Write16(x, 2, static_cast<std::uint32_t>(nSize));
    // The count fits in its 16 bits once the size does, because a built ACE takes at least 8
    // bytes.
    Write16(x, 4, static_cast<std::uint32_t>(nCount));
    for (const auto& e : m_xEntries) {
        // Must be the same condition as in the first loop, or the size and count in the header
        // would not match the entries.
        if (e.IsInherited() && !bIncludeInherited) continue;
        x += e.GetBinaryACE();
    }
    m_xBinary = std::move(x);
    m_nBinarySize = static_cast<std::uint32_t>(nSize);
    m_bStale = false;
    m_bBinaryHeld = true;
    m_bBinaryWithInherited = bIncludeInherited;
    m_nLastError = VLR_SUCCESS;
    return true;
}

// Gives out only the variant with inherited entries, and null if the other or none is held.
// m_bStale is not looked at, so call BuildBinaryACL(true) after a change. The pointer leads into
// m_xBinary and ends with its next rebuild or Clear.
const void* VLAccessControlList::GetBinaryACL() const {
    return m_bBinaryHeld && m_bBinaryWithInherited ? m_xBinary.data() : nullptr;
}

// Before a save the entries are copied into m_xXMLEntries, the collection that the property map
// names; OnEnd empties it again.
VLResult VLAccessControlList::OnBegin(std::int32_t nMode) {
    if (nMode == XMLModeLoad) {
        Clear(VLR_SUCCESS);
        return VLR_SUCCESS;
    }
    m_nXMLType = m_nKind;
    m_nXMLRevision = m_nRevision;
    m_xXMLEntries.Clear();
    for (const auto& e : m_xEntries) {
        if (!m_xXMLEntries.Add(e)) {
            m_xXMLEntries.Clear();
            return VLR_INVALID_DATA;
        }
    }
    return VLR_SUCCESS;
}

VLResult VLAccessControlList::OnEnd(std::int32_t nMode) {
    if (nMode != XMLModeLoad) {
        m_nXMLType = m_nXMLRevision = 0;
        m_xXMLEntries.Clear();
        return VLR_SUCCESS;
    }
    // Init clears both members, so they are saved first.
    const std::uint32_t nKind = m_nXMLType;
    const std::uint32_t nFlags = m_nFlags;
    // The stored revision is only checked, not taken over; AddACEs works it out again from the
    // entries.
    if ((nKind != acl_kind_dacl && nKind != acl_kind_sacl) ||
        (m_nXMLRevision != ACL_REVISION && m_nXMLRevision != ACL_REVISION_DS)) {
        Clear(VLR_INVALID_DATA);
        return VLR_INVALID_DATA;
    }
    VLACEList xWork;
    const std::uint32_t nCount = m_xXMLEntries.GetCount();
    for (std::uint32_t i = 0; i < nCount; ++i) {
        VLAccessControlEntry e;
        if (!m_xXMLEntries.GetAt(i, e)) {
            Clear(VLR_INVALID_DATA);
            return VLR_INVALID_DATA;
        }
        xWork.push_back(std::move(e));
    }
    m_xXMLEntries.Clear();
    bool bOK = Init(nKind);
    if (bOK) {
        // The flags go in while the list is still empty. After AddACEs, switching protection on
        // would remove the inherited entries that were just loaded.
        SetFlags(nFlags);
        bOK = AddACEs(xWork);
    }
    if (!bOK) {
        const VLResult r = m_nLastError;
        Clear(r);
        return r;
    }
    return VLR_SUCCESS;
}

// Flags is tied directly to m_nFlags, while type and revision go through helper members so that
// OnEnd can check them first.
VLResult VLAccessControlList::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"ACL"));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"Type", &m_nXMLType, 0));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"Revision", &m_nXMLRevision, 0));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"Flags", &m_nFlags, 0));
    map.push_back(CXMLPropertyMapEntry::Object(u"ACEs", &m_xXMLEntries));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    return VLR_SUCCESS;
}

// --- DACL reader --------------------------------------------------------------------

bool SetNullDACLEquivalent(VLAccessControlList& xOut) {
    // Writes "no DACL", which on Windows means full access for everyone, as a real entry: S-1-1-0
    // (Everyone) with mask 0x1F01FF. SetAccessAllowed resets the entry, so the trustee has to
    // follow it.
    VLAccessControlEntry e;
    if (!xOut.InitDACL() || !e.SetAccessAllowed(0, 0x1F01FF) || !e.SetTrusteeSID(u"S-1-1-0")) return false;
    return xOut.AddACEs(VLACEList{e});
}

// A null pointer here means that the object has no DACL, not a failure, so it is caught before
// LoadFromBinaryACL, which would report VLR_NULL_POINTER.
VLResult ReadDACL(VLAccessControlList& xOut, const void* pACL, std::size_t nAvailable) {
    if (pACL == nullptr) return SetNullDACLEquivalent(xOut) ? VLR_SUCCESS : xOut.GetLastError();
    xOut.LoadFromBinaryACL(pACL, nAvailable, acl_kind_dacl);
    return xOut.GetLastError();
}

}  // namespace vl::os_windows
