// Access control entries and lists in text and binary form.
//
// There is no system ACL API on Linux: the binary layout (8-byte ACL header:
// revision, pad, 16-bit size, 16-bit count, pad; then the ACEs back to back,
// little-endian) is read and written by this code. Every read is bounded by
// the bytes the caller says are there: a malformed list gives 14, a malformed
// entry 45, and nothing is read past the buffer. A list keeps its entries in
// the canonical order (explicit before inherited, then by type rank) with
// duplicates removed, builds its binary form on demand and persists as XML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/core/vl_comparable.h"
#include "common/core/vl_list.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml_persistence.h"

namespace vl::os_windows {

// ACE flags.
inline constexpr std::uint32_t OBJECT_INHERIT_ACE = 0x01;
inline constexpr std::uint32_t CONTAINER_INHERIT_ACE = 0x02;
inline constexpr std::uint32_t NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr std::uint32_t INHERIT_ONLY_ACE = 0x08;
inline constexpr std::uint32_t INHERITED_ACE = 0x10;
// Object flags of object ACEs.
inline constexpr std::uint32_t ACE_OBJECT_TYPE_PRESENT = 0x1;
inline constexpr std::uint32_t ACE_INHERITED_OBJECT_TYPE_PRESENT = 0x2;
// ACL flags word: the list keeps no inherited entries.
inline constexpr std::uint32_t ACL_FLAG_PROTECTED = 0x8;
// ACL revisions.
inline constexpr std::uint32_t ACL_REVISION = 2;
inline constexpr std::uint32_t ACL_REVISION_DS = 4;
// List kinds.
inline constexpr std::uint32_t acl_kind_none = 0;
inline constexpr std::uint32_t acl_kind_dacl = 1;
inline constexpr std::uint32_t acl_kind_sacl = 2;

// ACE types.
inline constexpr std::int32_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr std::int32_t ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr std::int32_t SYSTEM_AUDIT_ACE_TYPE = 2;
inline constexpr std::int32_t ACCESS_ALLOWED_OBJECT_ACE_TYPE = 5;
inline constexpr std::int32_t ACCESS_DENIED_OBJECT_ACE_TYPE = 6;
inline constexpr std::int32_t ACCESS_ALLOWED_CALLBACK_ACE_TYPE = 9;
inline constexpr std::int32_t SYSTEM_MANDATORY_LABEL_ACE_TYPE = 17;

// Largest binary ACE and ACL: both carry their size in 16 bits.
inline constexpr std::size_t kMaxBinaryACESize = 0xFFFF;
inline constexpr std::size_t kMaxBinaryACLSize = 0xFFFF;
inline constexpr std::size_t kACLHeaderSize = 8;

// The kind flags of an ACE type.
struct VLACETypeProperties {
    bool bAccess = false;
    bool bSystem = false;
    bool bAllowed = false;
    bool bDenied = false;
    bool bAudit = false;
    bool bAlarm = false;
    bool bMandatoryLabel = false;
    bool bObject = false;
    bool bCallback = false;
    bool bCompound = false;
};

// False (and no flags) for a type outside 0..17.
bool GetACETypeProperties(std::int32_t nType, VLACETypeProperties& xProperties);
// Rank in the canonical order; 0xFFFFFFFF for a type outside 0..17.
std::uint32_t GetACETypeRank(std::int32_t nType);

class VLAccessControlEntry : public CXMLObject, public CComparable<VLAccessControlEntry> {
public:
    VLAccessControlEntry();
    // Copies everything but the binary ACE and the callback-data text; the
    // copy is stale.
    VLAccessControlEntry(const VLAccessControlEntry& other);
    VLAccessControlEntry& operator=(const VLAccessControlEntry& other);
    ~VLAccessControlEntry() override = default;
    void Assign(const VLAccessControlEntry& other);

    // Resets every field and keeps the code as the last error.
    void Clear(VLResult nResult = VLR_SUCCESS);

    // Clears the entry, then sets the type; 14 for a type outside 0..17.
    bool SetType(std::int32_t nType);
    std::int32_t GetType() const { return m_nType; }
    std::int32_t GetRank() const { return m_nRank; }
    const VLACETypeProperties& GetKind() const { return m_xKind; }

    const VLStringWCHAR& GetTrusteeSID() const { return m_sTrusteeSID; }
    const std::string& GetTrusteeSIDBinary() const { return m_xTrusteeSID; }
    bool SetTrusteeSID(const VLStringWCHAR& sSID);
    bool SetTrusteeSIDBinary(const std::string& xSID);

    // Object types only (else 182, that GUID absent). The binary forms take
    // 16 bytes.
    bool SetObjectTypeGUID(const VLStringWCHAR& sGUID);
    bool SetObjectTypeGUIDBinary(const void* pGUID);
    bool SetInheritedObjectTypeGUID(const VLStringWCHAR& sGUID);
    bool SetInheritedObjectTypeGUIDBinary(const void* pGUID);
    const VLStringWCHAR& GetObjectTypeGUID() const { return m_sObjectTypeGUID; }
    const VLStringWCHAR& GetInheritedObjectTypeGUID() const { return m_sInheritedObjectTypeGUID; }
    std::uint32_t GetObjectFlags() const { return m_nObjectFlags; }

    // Callback types only (else 182, data emptied).
    bool SetCallbackData(const std::string& xData);
    const std::string& GetCallbackData() const { return m_xAppData; }

    std::uint32_t GetAccessMask() const { return m_nAccessMask; }
    void SetAccessMask(std::uint32_t nMask);
    std::uint32_t GetFlags() const { return m_nFlags; }
    void SetFlags(std::uint32_t nFlags);
    bool IsInherited() const { return (m_nFlags & INHERITED_ACE) != 0; }

    // Type 0 with the flags and mask, trustee the null SID "S-1-0-0".
    bool SetAccessAllowed(std::uint32_t nFlags, std::uint32_t nAccessMask);

    // Reads one binary ACE. The first form trusts the ACE's own size field;
    // the second reads at most nAvailable bytes. Outcome in the last error.
    void LoadFromBinaryACE(const void* pACE);
    void LoadFromBinaryACE(const void* pACE, std::size_t nAvailable);

    // 45 without a type or a trustee, or when the ACE would exceed 65,535 bytes.
    bool BuildBinaryACE();
    const std::string& GetBinaryACE() const { return m_xBinary; }
    bool IsStale() const { return m_bStale; }

    // Canonical order; clears both entries' last errors.
    std::int32_t Compare(const VLAccessControlEntry& other) const override;

    VLResult GetLastError() const { return m_nLastError; }

    VLResult OnBegin(std::int32_t nMode) override;
    VLResult OnEnd(std::int32_t nMode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

private:
    bool SetGUID(bool bInherited, const VLStringWCHAR& sGUID);

    std::int32_t m_nType = -1;
    std::uint32_t m_nXMLType = 0;
    std::int32_t m_nRank = -1;
    mutable VLResult m_nLastError = VLR_SUCCESS;
    bool m_bStale = true;
    VLACETypeProperties m_xKind;
    // Binary layout: size, then offsets of header, mask, object flags, object
    // type GUID, inherited object type GUID, SID and application data.
    std::uint32_t m_nSize = 0;
    std::uint32_t m_nHeaderOffset = 0;
    std::uint32_t m_nMaskOffset = 0;
    std::uint32_t m_nObjectFlagsOffset = 0;
    std::uint32_t m_nObjectTypeOffset = 0;
    std::uint32_t m_nInheritedObjectTypeOffset = 0;
    std::uint32_t m_nSIDOffset = 0;
    std::uint32_t m_nAppDataOffset = 0;
    std::uint32_t m_nAccessMask = 0;
    std::uint32_t m_nFlags = 0;
    std::uint32_t m_nObjectFlags = 0;
    VLStringWCHAR m_sTrusteeSID;
    std::string m_xTrusteeSID;
    VLStringWCHAR m_sObjectTypeGUID;
    std::string m_xObjectTypeGUID;
    VLStringWCHAR m_sInheritedObjectTypeGUID;
    std::string m_xInheritedObjectTypeGUID;
    std::string m_xAppData;
    VLStringWCHAR m_sAppDataText;
    std::string m_xBinary;
};

struct VLACELess {
    bool operator()(const VLAccessControlEntry& a, const VLAccessControlEntry& b) const {
        return a.Compare(b) < 0;
    }
};
using VLACEList = std::vector<VLAccessControlEntry>;
using VLACESet = std::set<VLAccessControlEntry, VLACELess>;

// The structural check of a binary ACL (the system's IsValidAcl): header,
// revision 2 to 4, the ACL size within the bytes given, every ACE header and
// size within the ACL. Gives the ACL size and the offsets of its ACEs.
bool IsValidBinaryACL(const void* pACL, std::size_t nAvailable, std::size_t* pACLSize = nullptr,
                      std::vector<std::size_t>* pOffsets = nullptr);

class VLAccessControlList;

// The DACL reader of every descriptor source. A null DACL (the object has no
// DACL at all) grants everyone full control: it reads as one allow entry for
// Everyone (S-1-1-0) with 0x1F01FF, never as an empty list. Otherwise the
// binary ACL of nAvailable bytes is loaded; the list's last error tells.
VLResult ReadDACL(VLAccessControlList& xOut, const void* pACL, std::size_t nAvailable);
// The entry a null DACL stands for.
bool SetNullDACLEquivalent(VLAccessControlList& xOut);

class VLAccessControlList : public CXMLObject {
public:
    VLAccessControlList();
    VLAccessControlList(const VLAccessControlList& other);
    VLAccessControlList& operator=(const VLAccessControlList& other);
    ~VLAccessControlList() override = default;

    // Kind 0, nothing held, stale.
    void Clear(VLResult nResult = VLR_SUCCESS);
    // Kinds 1 and 2 only (else 14).
    bool Init(std::uint32_t nKind);
    // An empty discretionary list (for an object without one).
    bool InitEmptyDACL();
    bool InitDACL() { return InitEmptyDACL(); }

    // Reads a binary ACL; nKind is the kind of an ACL without entries (0 =
    // discretionary). The first form trusts the ACL's own size field; the
    // second reads at most nAvailable bytes. Outcome in the last error.
    void LoadFromBinaryACL(const void* pACL, std::uint32_t nKind);
    void LoadFromBinaryACL(const void* pACL, std::size_t nAvailable, std::uint32_t nKind);

    bool AddACEs(const VLACEList& xEntries);
    bool AddACEs(const VLACESet& xEntries);
    bool SetACEs(const VLACESet& xEntries);
    bool SetACEs(const VLACEList& xEntries);
    VLACEList& GetACEs(VLACEList& xOut, bool bIncludeInherited) const;
    const VLACEList& GetEntries() const { return m_xEntries; }
    void RemoveInheritedACEs();

    // Protecting drops the inherited entries first; unprotecting brings none back.
    bool SetProtected(bool bProtected);
    // Copies of the entries without the inherited flag, each once.
    VLACESet GetExplicitACEs() const;
    // Removes every entry equal to a member of the set; always true.
    bool RemoveACEs(const VLACESet& xEntries);
    // The explicit entries naming the old SID name the new one; inherited
    // entries stay as they are. 14 for an empty text; a text that is not a
    // SID gives the conversion's result.
    bool ReplaceSIDInACEsWithSIDString(const VLStringWCHAR& sOldSID, const VLStringWCHAR& sNewSID);

    std::uint32_t GetKind() const { return m_nKind; }
    std::uint32_t GetRevision() const { return m_nRevision; }
    std::uint32_t GetFlags() const { return m_nFlags; }
    void SetFlags(std::uint32_t nFlags);
    bool IsProtected() const { return (m_nFlags & ACL_FLAG_PROTECTED) != 0; }

    // 45 for kind 0, an entry that does not build, or an ACL that would
    // exceed 65,535 bytes.
    bool BuildBinaryACL(bool bIncludeInherited);
    // The binary ACL built with inherited entries, or null.
    const void* GetBinaryACL() const;
    // The last built binary ACL, whichever option built it.
    const std::string& GetBinaryACLBytes() const { return m_xBinary; }

    VLResult GetLastError() const { return m_nLastError; }

    VLResult OnBegin(std::int32_t nMode) override;
    VLResult OnEnd(std::int32_t nMode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

private:
    bool AddChecked(VLACEList xNew);
    void RecomputeObjectState();

    std::uint32_t m_nKind = acl_kind_none;
    std::uint32_t m_nXMLType = 0;
    std::uint32_t m_nRevision = ACL_REVISION;
    std::uint32_t m_nXMLRevision = 0;
    VLResult m_nLastError = VLR_SUCCESS;
    bool m_bStale = true;
    bool m_bAcceptsAccess = false;
    bool m_bAcceptsSystem = false;
    bool m_bHasObjectACEs = false;
    std::uint32_t m_nFlags = 0;
    VLACEList m_xEntries;
    std::uint32_t m_nBinarySize = 0;
    std::string m_xBinary;
    bool m_bBinaryHeld = false;
    bool m_bBinaryWithInherited = false;
    VLListXML<VLAccessControlEntry> m_xXMLEntries{u"ACEs", u"ACE"};
};

}  // namespace vl::os_windows
