/*
 * Holds a security descriptor as owner, group, DACL, SACL and flags, and converts it to and from
 * the self-relative binary form, an XML record and the security of a file. Loading from binary,
 * file or XML clears the object first and then fills it through the same setters that callers use.
 * Each part has a presence flag, and a list can also be present but null, which differs from being
 * absent. Changes mark the cached binary form stale; BuildBinarySD makes it current again, and
 * SetOnHandle refuses to work until that has been done.
 */
#include "common/ext/vl_os_secdesc.h"

#include "common/fs/vl_fs_filesec.h"
#include "common/fs/vl_os_sid.h"

namespace vl::os_windows {

namespace {

// Builds the value byte by byte, low byte first, so neither alignment nor host byte order matters:
// bytes 04 80 give 0x8004. The caller must have checked that two bytes are there.
std::uint32_t Read16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}
// The low half comes first: bytes 14 00 00 00 give 20.
std::uint32_t Read32(const unsigned char* p) {
    return Read16(p) | (Read16(p + 2) << 16);
}
// Overwrites bytes in place and never grows the string, so s must already be at least at + 2 bytes
// long.
void Write16(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void Write32(std::string& s, std::size_t at, std::uint32_t v) {
    Write16(s, at, v & 0xFFFF);
    Write16(s, at + 2, v >> 16);
}

// The part of a self-relative descriptor at an offset: bounded by the
// descriptor's bytes; null for offset 0.
const unsigned char* PartAt(const unsigned char* p, std::size_t n, std::uint32_t nOffset, bool& bBad) {
    // Leaves bBad alone, so the caller can tell a part that is not there from one with a bad
    // offset.
    if (nOffset == 0) return nullptr;
    // An offset below the header size would lay the part over the fixed fields. Only the start is
    // checked here; the part's length is the caller's to check. bBad is set but never reset, so
    // one flag can collect the outcome of several calls.
    if (nOffset < kSecurityDescriptorHeaderSize || nOffset >= n) {
        bBad = true;
        return nullptr;
    }
    return p + nOffset;
}

}  // namespace

// Puts the member's own entry inside a section named by m_pOuter, which gives the XML one more
// level than a plain Object entry.
VLResult VLXMLNamedMember::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(CXMLPropertyMapEntry::SectionBegin(m_pOuter));
    map.push_back(CXMLPropertyMapEntry::Object(m_pInner, m_pMember));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    return VLR_SUCCESS;
}

// --- VLSecurityOwner ----------------------------------------------------------------

VLSecurityOwner::VLSecurityOwner(const VLStringWCHAR& sSID) {
    // A constructor has no return value: after a string that does not convert, the object is empty
    // and the last result holds the reason.
    SetFromSIDString(sSID, 0);
}

// Leaves m_nLastResult as it is; the failing paths clear first and then store their code.
void VLSecurityOwner::Clear() {
    m_nFlags = 0;
    m_sSID.clear();
    m_sBinarySID.clear();
}

// Converts into a local buffer and replaces the members only after that, so text and binary form
// always describe the same SID. A failed call does not keep the former SID; it leaves the object
// empty.
bool VLSecurityOwner::SetFromSIDString(const VLStringWCHAR& sSID, std::uint32_t nFlags) {
    std::string x(kSIDBufferSize, '\0');
    const VLResult r = ConvertStringToSID(sSID, x.data(), x.size());
    if (r != VLR_SUCCESS) {
        Clear();
        m_nLastResult = r;
        return false;
    }
    // Cuts the buffer to the SID's real length, since the unused zero bytes would otherwise stay
    // in m_sBinarySID. A SID with five subauthorities, for example, takes 8 + 5 * 4 = 28 bytes.
    x.resize(GetBinarySIDLength(x.data(), x.size()));
    m_sSID = sSID;
    m_sBinarySID = std::move(x);
    m_nFlags = nFlags;
    m_nLastResult = VLR_SUCCESS;
    return true;
}

// Takes the way through the text form, so that SetFromSIDString remains the one place that fills
// the members. nAvailable limits how far the SID may reach.
bool VLSecurityOwner::SetFromSID(const void* pSID, std::size_t nAvailable, std::uint32_t nFlags) {
    const std::size_t n = pSID != nullptr ? GetBinarySIDLength(pSID, nAvailable) : 0;
    VLStringWCHAR sText;
    // The order of the cases matters: the bytes are copied and converted only when the pointer is
    // set and a length within nAvailable was found.
    const VLResult r = pSID == nullptr ? VLR_NULL_POINTER
                       : n == 0        ? VLR_INVALID_DATA
                                : GetStringFromSID(sText, std::string(static_cast<const char*>(pSID), n));
    if (r != VLR_SUCCESS) {
        Clear();
        m_nLastResult = r;
        return false;
    }
    return SetFromSIDString(sText, nFlags);
}

VLStringWCHAR VLSecurityOwner::GetSIDString() {
    m_nLastResult = VLR_SUCCESS;
    return m_sSID;
}

// Clearing before a load keeps a field that the XML lacks from retaining its former value.
VLResult VLSecurityOwner::OnBegin(std::int32_t nMode) {
    if (nMode == XMLModeLoad) {
        Clear();
        return VLR_SUCCESS;
    }
    return nMode == XMLModeSave ? VLR_SUCCESS : VLR_INVALID_PARAMETER;
}

// The property map fills only the text and the flags, so after a load the binary SID has to be
// made here. A record without a SID is an error, not an empty owner.
VLResult VLSecurityOwner::OnEnd(std::int32_t nMode) {
    if (nMode == XMLModeSave) return VLR_SUCCESS;
    if (nMode != XMLModeLoad) return VLR_INVALID_PARAMETER;
    if (m_sSID.empty()) {
        Clear();
        m_nLastResult = VLR_INVALID_DATA;
        return m_nLastResult;
    }
    // SetFromSIDString takes a reference and clears or assigns m_sSID itself, so it is given a
    // copy.
    const VLStringWCHAR sSID = m_sSID;
    return SetFromSIDString(sSID, m_nFlags) ? VLR_SUCCESS : m_nLastResult;
}

// The binary SID is not stored in the XML; OnEnd derives it from the text.
VLResult VLSecurityOwner::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"SO"));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"Flags", &m_nFlags, 0xFFFFFFFFu));
    map.push_back(CXMLPropertyMapEntry::WString(u"SID", &m_sSID));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    return VLR_SUCCESS;
}

// --- VLSecurityDescriptor -----------------------------------------------------------

VLSecurityDescriptor::VLSecurityDescriptor() {
    Clear(VLR_SUCCESS);
}

VLSecurityDescriptor::VLSecurityDescriptor(const VLSecurityDescriptor& other) : CXMLObject(other) {
    *this = other;
}

// Copies the parts and flags but not the built bytes. The copy starts without a binary form and
// needs its own BuildBinarySD before SetOnHandle.
VLSecurityDescriptor& VLSecurityDescriptor::operator=(const VLSecurityDescriptor& other) {
    if (this == &other) return *this;
    m_nRevision = other.m_nRevision;
    m_nXMLRevision = other.m_nXMLRevision;
    m_nLastResult = other.m_nLastResult;
    m_bHasRMControl = other.m_bHasRMControl;
    m_bHasOwner = other.m_bHasOwner;
    m_bHasGroupOwner = other.m_bHasGroupOwner;
    m_bHasDACL = other.m_bHasDACL;
    m_bHasNullDACL = other.m_bHasNullDACL;
    m_bHasSACL = other.m_bHasSACL;
    m_bHasNullSACL = other.m_bHasNullSACL;
    m_nControl = other.m_nControl;
    m_nRMControl = other.m_nRMControl;
    m_xOwner = other.m_xOwner;
    m_xGroupOwner = other.m_xGroupOwner;
    m_xDACL = other.m_xDACL;
    m_xSACL = other.m_xSACL;
    m_sBinarySD.clear();
    m_bBinaryBuilt = false;
    m_bBinaryStale = true;
    return *this;
}

// Sets the revision to the valid value rather than zero, because BuildBinarySD refuses revision 0;
// a cleared descriptor therefore builds to a bare header. The last result is overwritten too, so a
// caller that fails passes its code in.
void VLSecurityDescriptor::Clear(VLResult nResult) {
    m_nRevision = SECURITY_DESCRIPTOR_REVISION;
    m_nXMLRevision = 0;
    m_nLastResult = nResult;
    m_sBinarySD.clear();
    m_bBinaryBuilt = false;
    m_bBinaryStale = true;
    m_bHasRMControl = m_bHasOwner = m_bHasGroupOwner = false;
    m_bHasDACL = m_bHasNullDACL = m_bHasSACL = m_bHasNullSACL = false;
    m_nControl = m_nRMControl = 0;
    m_xOwner.Clear();
    m_xGroupOwner.Clear();
    m_xDACL.Clear();
    m_xSACL.Clear();
}

// Must be called for every change to a part. m_bBinaryBuilt keeps its value, so the bytes count as
// current only when built is true and stale is false.
void VLSecurityDescriptor::InvalidateBinarySD() {
    m_bBinaryStale = true;
    if (m_bBinaryBuilt) m_sBinarySD.clear();
}

// Returns false so that a caller can store the code and leave in one statement.
bool VLSecurityDescriptor::Fail(VLResult nResult) {
    m_nLastResult = nResult;
    return false;
}

// Computes the control word from nothing, so no bit of a removed part survives. The owner and list
// setters do not call it; m_nControl may lag behind them until a load, a save or BuildBinarySD
// refreshes it.
void VLSecurityDescriptor::UpdateControl() {
    std::uint32_t n = 0;
    // Bit 0 of an owner's flags marks it as defaulted; LoadFromBinarySD passes 1 for the same
    // meaning.
    if (m_bHasOwner && (m_xOwner.GetFlags() & 1) != 0) n |= SE_OWNER_DEFAULTED;
    if (m_bHasGroupOwner && (m_xGroupOwner.GetFlags() & 1) != 0) n |= SE_GROUP_DEFAULTED;
    if (m_bHasDACL) n |= SE_DACL_PRESENT;
    if (m_bHasSACL) n |= SE_SACL_PRESENT;
    // A null list contributes its present bit and nothing else, since there is no list to take
    // flags from.
    if (m_bHasDACL && !m_bHasNullDACL) {
        const std::uint32_t f = m_xDACL.GetFlags();
        if (f & ACL_FLAG_DEFAULTED) n |= SE_DACL_DEFAULTED;
        if (f & ACL_FLAG_AUTO_INHERIT_REQ) n |= SE_DACL_AUTO_INHERIT_REQ;
        if (f & ACL_FLAG_AUTO_INHERITED) n |= SE_DACL_AUTO_INHERITED;
        if (f & ACL_FLAG_PROTECTED) n |= SE_DACL_PROTECTED;
    }
    if (m_bHasSACL && !m_bHasNullSACL) {
        const std::uint32_t f = m_xSACL.GetFlags();
        if (f & ACL_FLAG_DEFAULTED) n |= SE_SACL_DEFAULTED;
        if (f & ACL_FLAG_AUTO_INHERIT_REQ) n |= SE_SACL_AUTO_INHERIT_REQ;
        if (f & ACL_FLAG_AUTO_INHERITED) n |= SE_SACL_AUTO_INHERITED;
        if (f & ACL_FLAG_PROTECTED) n |= SE_SACL_PROTECTED;
    }
    if (m_bHasRMControl) n |= SE_RM_CONTROL_VALID;
    m_nControl = n;
}

// A real list adds exactly one of the protected and unprotected bits, a null list adds neither.
// For an owner and a protected DACL the result is OWNER, DACL and PROTECTED_DACL. SetOnHandle uses
// this as its default selection.
std::uint32_t VLSecurityDescriptor::GetSecurityInformation() {
    std::uint32_t n = 0;
    if (m_bHasOwner) n |= OWNER_SECURITY_INFORMATION;
    if (m_bHasGroupOwner) n |= GROUP_SECURITY_INFORMATION;
    if (m_bHasDACL) {
        n |= DACL_SECURITY_INFORMATION;
        if (!m_bHasNullDACL)
            n |= m_xDACL.IsProtected() ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION;
    }
    if (m_bHasSACL) {
        n |= SACL_SECURITY_INFORMATION;
        if (!m_bHasNullSACL)
            n |= m_xSACL.IsProtected() ? PROTECTED_SACL_SECURITY_INFORMATION
                                       : UNPROTECTED_SACL_SECURITY_INFORMATION;
    }
    m_nLastResult = VLR_SUCCESS;
    return n;
}

// Returns a copy whether or not an owner is present; the last result tells the two cases apart.
VLSecurityOwner VLSecurityDescriptor::GetOwner() {
    m_nLastResult = m_bHasOwner ? VLR_SUCCESS : VLR_INVALID_DATA;
    return m_xOwner;
}

VLSecurityOwner VLSecurityDescriptor::GetGroupOwner() {
    m_nLastResult = m_bHasGroupOwner ? VLR_SUCCESS : VLR_INVALID_DATA;
    return m_xGroupOwner;
}

// The former part is dropped before the new one is checked, so a refused empty owner leaves the
// descriptor with none.
bool VLSecurityDescriptor::SetOwnerPart(bool bGroup, const VLSecurityOwner& xOwner) {
    InvalidateBinarySD();
    VLSecurityOwner& x = bGroup ? m_xGroupOwner : m_xOwner;
    bool& bHas = bGroup ? m_bHasGroupOwner : m_bHasOwner;
    x.Clear();
    bHas = false;
    if (xOwner.IsEmpty()) return Fail(VLR_INVALID_PARAMETER);
    x = xOwner;
    bHas = true;
    m_nLastResult = VLR_SUCCESS;
    return true;
}

bool VLSecurityDescriptor::SetOwner(const VLSecurityOwner& xOwner) {
    return SetOwnerPart(false, xOwner);
}

bool VLSecurityDescriptor::SetGroupOwner(const VLSecurityOwner& xOwner) {
    return SetOwnerPart(true, xOwner);
}

// A null pSID removes the part and counts as success, unlike an empty owner in SetOwnerPart. A SID
// that does not parse also leaves the part absent, but returns false with the owner's error.
bool VLSecurityDescriptor::SetOwnerPartFromSID(bool bGroup, const void* pSID, std::size_t nAvailable,
                                               std::uint32_t nFlags) {
    InvalidateBinarySD();
    VLSecurityOwner& x = bGroup ? m_xGroupOwner : m_xOwner;
    bool& bHas = bGroup ? m_bHasGroupOwner : m_bHasOwner;
    x.Clear();
    bHas = false;
    m_nLastResult = VLR_SUCCESS;
    if (pSID == nullptr) return true;
    if (!x.SetFromSID(pSID, nAvailable, nFlags)) return Fail(x.GetLastResult());
    bHas = true;
    return true;
}

bool VLSecurityDescriptor::SetOwnerFromSID(const void* pSID, std::size_t nAvailable, std::uint32_t nFlags) {
    return SetOwnerPartFromSID(false, pSID, nAvailable, nFlags);
}

bool VLSecurityDescriptor::SetGroupOwnerFromSID(const void* pSID, std::size_t nAvailable,
                                                std::uint32_t nFlags) {
    return SetOwnerPartFromSID(true, pSID, nAvailable, nFlags);
}

// The value is stored in one header byte, so 255 is accepted and 256 refused. A refused value
// changes nothing but the last result.
bool VLSecurityDescriptor::SetRMControl(std::uint32_t nValue) {
    if (nValue > 255) return Fail(VLR_INVALID_PARAMETER);
    // Setting the value it already has keeps a built binary form usable.
    if (!m_bHasRMControl || m_nRMControl != nValue) InvalidateBinarySD();
    m_bHasRMControl = true;
    m_nRMControl = nValue;
    UpdateControl();
    m_nLastResult = VLR_SUCCESS;
    return true;
}

// The former list is gone even when the new one is refused; the part is then absent, not null.
bool VLSecurityDescriptor::SetList(bool bSACL, const VLAccessControlList& xList) {
    InvalidateBinarySD();
    VLAccessControlList& x = bSACL ? m_xSACL : m_xDACL;
    bool& bHas = bSACL ? m_bHasSACL : m_bHasDACL;
    bool& bNull = bSACL ? m_bHasNullSACL : m_bHasNullDACL;
    x.Clear();
    bHas = bNull = false;
    x = xList;
    // Keeps a list of the other kind out of the slot.
    if (x.GetKind() != (bSACL ? acl_kind_sacl : acl_kind_dacl)) {
        x.Clear();
        return Fail(VLR_INVALID_DATA);
    }
    bHas = true;
    m_nLastResult = VLR_SUCCESS;
    return true;
}

bool VLSecurityDescriptor::SetDACL(const VLAccessControlList& xDACL) {
    return SetList(false, xDACL);
}

bool VLSecurityDescriptor::SetSACL(const VLAccessControlList& xSACL) {
    return SetList(true, xSACL);
}

// Sets one of three states: a null pACL gives a present null list, a valid ACL gives a present
// list, and a failure leaves the part absent.
bool VLSecurityDescriptor::SetListFromBinary(bool bSACL, const void* pACL, std::size_t nAvailable,
                                             std::uint32_t nFlags) {
    VLAccessControlList& x = bSACL ? m_xSACL : m_xDACL;
    bool& bHas = bSACL ? m_bHasSACL : m_bHasDACL;
    bool& bNull = bSACL ? m_bHasNullSACL : m_bHasNullDACL;
    m_nLastResult = VLR_SUCCESS;
    // The list is already null, so nothing changes and the built bytes stay valid.
    if (bHas && bNull && pACL == nullptr) return true;
    InvalidateBinarySD();
    x.Clear();
    bHas = bNull = false;
    if (pACL == nullptr) {
        bHas = bNull = true;
        return true;
    }
    const std::uint32_t nKind = bSACL ? acl_kind_sacl : acl_kind_dacl;
    x.LoadFromBinaryACL(pACL, nAvailable, nKind);
    if (x.GetLastError() != VLR_SUCCESS) {
        // The code is read out before Clear touches the list it comes from.
        const VLResult r = x.GetLastError();
        x.Clear();
        return Fail(r);
    }
    // SetFlags drops the inherited entries when it protects the list.
    x.SetFlags(nFlags);
    // Tested after SetFlags, so that it judges the list in its final state.
    if (x.GetKind() != nKind) {
        x.Clear();
        return Fail(VLR_INVALID_DATA);
    }
    bHas = true;
    return true;
}

bool VLSecurityDescriptor::SetDACLFromBinary(const void* pACL, std::size_t nAvailable, std::uint32_t nFlags) {
    return SetListFromBinary(false, pACL, nAvailable, nFlags);
}

bool VLSecurityDescriptor::SetSACLFromBinary(const void* pACL, std::size_t nAvailable, std::uint32_t nFlags) {
    return SetListFromBinary(true, pACL, nAvailable, nFlags);
}

// In the binary form this becomes the present bit with offset 0, which a reader takes as
// unrestricted access.
bool VLSecurityDescriptor::SetNullDACL() {
    InvalidateBinarySD();
    m_xDACL.Clear();
    m_bHasDACL = m_bHasNullDACL = true;
    m_nLastResult = VLR_SUCCESS;
    return true;
}

bool VLSecurityDescriptor::SetNullSACL() {
    InvalidateBinarySD();
    m_xSACL.Clear();
    m_bHasSACL = m_bHasNullSACL = true;
    m_nLastResult = VLR_SUCCESS;
    return true;
}

// The opposite of a null DACL: a present list without entries grants nothing, so the null flag
// must be off.
bool VLSecurityDescriptor::SetEmptyDACL() {
    InvalidateBinarySD();
    m_xDACL.Clear();
    m_xDACL.InitEmptyDACL();
    m_bHasDACL = true;
    m_bHasNullDACL = false;
    m_nLastResult = VLR_SUCCESS;
    return true;
}

// Makes the DACL absent, which is neither null nor empty: the present bit is no longer set. The
// last result is not touched.
void VLSecurityDescriptor::ClearDACL() {
    InvalidateBinarySD();
    m_xDACL.Clear();
    m_bHasDACL = m_bHasNullDACL = false;
}

// Hands out a writable reference, and edits made through it are not noticed here, so the binary
// form is given up in advance, even if the caller only reads. A reference must not be used for
// changes after a later BuildBinarySD, because that would leave the bytes marked as current.
VLAccessControlList& VLSecurityDescriptor::GetDACL() {
    InvalidateBinarySD();
    m_nLastResult = m_bHasDACL && !m_bHasNullDACL ? VLR_SUCCESS : VLR_INVALID_DATA;
    return m_xDACL;
}

// Reads the list directly instead of through GetDACL, which would invalidate the binary form.
bool VLSecurityDescriptor::GetDACLProtected() const {
    return m_bHasDACL && !m_bHasNullDACL && m_xDACL.IsProtected();
}

bool VLSecurityDescriptor::SetDACLProtected(bool bProtected) {
    // Protection is a property of a real list, so an absent or null DACL cannot take it.
    if (!m_bHasDACL || m_bHasNullDACL) return Fail(VLR_INVALID_PARAMETER);
    if (m_xDACL.IsProtected() != bProtected) {
        InvalidateBinarySD();
        m_xDACL.SetProtected(bProtected);
    }
    m_nLastResult = VLR_SUCCESS;
    return true;
}

// GetDACL invalidates the binary form before the edit, so even a failed call requires a rebuild.
// The outcome of the edit replaces the last result that GetDACL stored.
bool VLSecurityDescriptor::AddACEs(const VLACEList& xEntries) {
    VLAccessControlList& x = GetDACL();
    return x.AddACEs(xEntries) ? (m_nLastResult = VLR_SUCCESS, true) : Fail(x.GetLastError());
}

bool VLSecurityDescriptor::AddACEs(const VLACESet& xEntries) {
    VLAccessControlList& x = GetDACL();
    return x.AddACEs(xEntries) ? (m_nLastResult = VLR_SUCCESS, true) : Fail(x.GetLastError());
}

bool VLSecurityDescriptor::RemoveACEs(const VLACESet& xEntries) {
    VLAccessControlList& x = GetDACL();
    return x.RemoveACEs(xEntries) ? (m_nLastResult = VLR_SUCCESS, true) : Fail(x.GetLastError());
}

bool VLSecurityDescriptor::ReplaceSIDInACEsWithSIDString(const VLStringWCHAR& sOldSID,
                                                         const VLStringWCHAR& sNewSID) {
    VLAccessControlList& x = GetDACL();
    return x.ReplaceSIDInACEsWithSIDString(sOldSID, sNewSID) ? (m_nLastResult = VLR_SUCCESS, true)
                                                             : Fail(x.GetLastError());
}

// Works in two passes: offsets and extents of all parts are checked first, and only then are the
// setters called. The header has the revision in byte 0, the RM control in byte 1, the control
// word at 2, and the offsets of owner, group, SACL and DACL at 4, 8, 12 and 16.
bool VLSecurityDescriptor::LoadFromBinarySD(const void* pSD, std::size_t nAvailable) {
    Clear(VLR_SUCCESS);
    const auto* p = static_cast<const unsigned char*>(pSD);
    // The size test stands before Read16, so the control word is read only when the header is
    // complete.
    if (p == nullptr || nAvailable < kSecurityDescriptorHeaderSize ||
        (Read16(p + 2) & SE_SELF_RELATIVE) == 0) {
        Clear(VLR_INVALID_PARAMETER);
        return false;
    }
    const std::uint32_t nControl = Read16(p + 2);
    bool bBad = false;
    const unsigned char* pOwner = PartAt(p, nAvailable, Read32(p + 4), bBad);
    const unsigned char* pGroup = PartAt(p, nAvailable, Read32(p + 8), bBad);
    // A list's offset counts only with its present bit. Without the bit it is ignored; with the
    // bit and offset 0 the pointer is null, which later becomes a null list.
    const unsigned char* pSACL =
        (nControl & SE_SACL_PRESENT) ? PartAt(p, nAvailable, Read32(p + 12), bBad) : nullptr;
    const unsigned char* pDACL =
        (nControl & SE_DACL_PRESENT) ? PartAt(p, nAvailable, Read32(p + 16), bBad) : nullptr;
    // Bytes from a part's start to the end of the input: with 100 bytes and a part at offset 20,
    // 80 remain.
    auto Rest = [&](const unsigned char* q) { return nAvailable - static_cast<std::size_t>(q - p); };
    if (bBad || (pOwner && GetBinarySIDLength(pOwner, Rest(pOwner)) == 0) ||
        (pGroup && GetBinarySIDLength(pGroup, Rest(pGroup)) == 0) ||
        (pDACL && !IsValidBinaryACL(pDACL, Rest(pDACL))) ||
        (pSACL && !IsValidBinaryACL(pSACL, Rest(pSACL)))) {
        Clear(VLR_INVALID_PARAMETER);
        return false;
    }
    // Byte 1 has a meaning only when the control word says so.
    if (nControl & SE_RM_CONTROL_VALID) {
        m_bHasRMControl = true;
        m_nRMControl = p[1];
    }
    m_nRevision = p[0];
    VLResult r = VLR_SUCCESS;
    // A wrong revision makes r a failure, which skips all the setters below and ends in the common
    // Clear.
    if (m_nRevision != SECURITY_DESCRIPTOR_REVISION) r = VLR_INVALID_DATA;
    if (r == VLR_SUCCESS && pOwner &&
        !SetOwnerFromSID(pOwner, Rest(pOwner), (nControl & SE_OWNER_DEFAULTED) ? 1 : 0))
        r = m_nLastResult;
    if (r == VLR_SUCCESS && pGroup &&
        !SetGroupOwnerFromSID(pGroup, Rest(pGroup), (nControl & SE_GROUP_DEFAULTED) ? 1 : 0))
        r = m_nLastResult;
    // The reverse of the list part of UpdateControl: turns the control bits of one list into the
    // flags that the list keeps.
    auto ListFlags = [&](bool bSACL) {
        std::uint32_t n = 0;
        if (nControl & (bSACL ? SE_SACL_AUTO_INHERIT_REQ : SE_DACL_AUTO_INHERIT_REQ))
            n |= ACL_FLAG_AUTO_INHERIT_REQ;
        if (nControl & (bSACL ? SE_SACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED))
            n |= ACL_FLAG_AUTO_INHERITED;
        if (nControl & (bSACL ? SE_SACL_DEFAULTED : SE_DACL_DEFAULTED)) n |= ACL_FLAG_DEFAULTED;
        if (nControl & (bSACL ? SE_SACL_PROTECTED : SE_DACL_PROTECTED)) n |= ACL_FLAG_PROTECTED;
        return n;
    };
    // The present bit decides, not the pointer, so that a present list with offset 0 reaches the
    // setter and is recorded as null.
    if (r == VLR_SUCCESS && (nControl & SE_DACL_PRESENT) &&
        !SetDACLFromBinary(pDACL, pDACL ? Rest(pDACL) : 0, ListFlags(false)))
        r = m_nLastResult;
    if (r == VLR_SUCCESS && (nControl & SE_SACL_PRESENT) &&
        !SetSACLFromBinary(pSACL, pSACL ? Rest(pSACL) : 0, ListFlags(true)))
        r = m_nLastResult;
    // An earlier setter may have succeeded already; clearing everything keeps a half loaded
    // descriptor from being seen.
    if (r != VLR_SUCCESS) {
        Clear(r);
        return false;
    }
    // The control word is derived from the loaded parts, not copied from the input. The input
    // bytes are not kept either, so SetOnHandle needs a BuildBinarySD after a load as well.
    UpdateControl();
    m_nLastResult = VLR_SUCCESS;
    return true;
}

// Returns at once when the bytes are current. Otherwise it checks the parts, builds both lists,
// and then lays out header and parts in a local string that replaces m_sBinarySD only when
// complete.
bool VLSecurityDescriptor::BuildBinarySD() {
    if (m_bBinaryBuilt && !m_bBinaryStale) {
        m_nLastResult = VLR_SUCCESS;
        return true;
    }
    auto Failed = [&](VLResult r) {
        m_sBinarySD.clear();
        m_bBinaryBuilt = false;
        m_bBinaryStale = true;
        return Fail(r);
    };
    // Each presence flag must have data behind it. Null lists are exempt, as they have no content
    // to check.
    if (m_nRevision == 0 || (m_bHasOwner && m_xOwner.IsEmpty()) ||
        (m_bHasGroupOwner && m_xGroupOwner.IsEmpty()) ||
        (m_bHasDACL && !m_bHasNullDACL && m_xDACL.GetRevision() == 0) ||
        (m_bHasSACL && !m_bHasNullSACL && m_xSACL.GetRevision() == 0))
        return Failed(VLR_INVALID_DATA);
    UpdateControl();
    // A present list that does not build fails the build: a null ACL in its
    // place would read as "no restriction at all".
    std::string sDACL, sSACL;
    for (bool bSACL : {true, false}) {
        VLAccessControlList& x = bSACL ? m_xSACL : m_xDACL;
        if (!(bSACL ? m_bHasSACL && !m_bHasNullSACL : m_bHasDACL && !m_bHasNullDACL)) continue;
        if (!x.BuildBinaryACL(true))
            return Failed(x.GetLastError() != VLR_SUCCESS ? x.GetLastError() : VLR_INVALID_DATA);
        (bSACL ? sSACL : sDACL) = x.GetBinaryACLBytes();
    }
    // LoadFromBinarySD accepts only input with the self-relative bit. The mask selects which bits
    // of m_nControl are written; the auto-inherit bits are not among them.
    std::uint32_t nControl = SE_SELF_RELATIVE;
    nControl |= m_nControl & (SE_OWNER_DEFAULTED | SE_GROUP_DEFAULTED | SE_DACL_PRESENT | SE_SACL_PRESENT |
                              SE_DACL_DEFAULTED | SE_SACL_DEFAULTED | SE_DACL_PROTECTED | SE_SACL_PROTECTED |
                              SE_RM_CONTROL_VALID);
    std::string x(kSecurityDescriptorHeaderSize, '\0');
    x[0] = static_cast<char>(m_nRevision);
    x[1] = static_cast<char>(m_bHasRMControl ? (m_nRMControl & 0xFF) : 0);
    Write16(x, 2, nControl);
    // The offset must be taken before the part is appended, because the size at that moment is
    // where the part starts. With no SACL and a DACL of 52 bytes, slot 16 gets 20 and the owner's
    // slot 4 gets 72.
    auto Append = [&](std::size_t nSlot, const std::string& sPart) {
        Write32(x, nSlot, static_cast<std::uint32_t>(x.size()));
        x += sPart;
    };
    // Parts in the order the system's self-relative form has them.
    if (m_bHasSACL && !m_bHasNullSACL) Append(12, sSACL);
    if (m_bHasDACL && !m_bHasNullDACL) Append(16, sDACL);
    if (m_bHasOwner) Append(4, m_xOwner.GetBinarySID());
    if (m_bHasGroupOwner) Append(8, m_xGroupOwner.GetBinarySID());
    m_sBinarySD = std::move(x);
    m_bBinaryBuilt = true;
    m_bBinaryStale = false;
    m_nLastResult = VLR_SUCCESS;
    return true;
}

// A negative fd means that the file is opened by its path. Only the requested parts are read, and
// they pass through the setters. A failure leaves the descriptor cleared with the error as last
// result.
bool VLSecurityDescriptor::GetFromHandle(const std::string& sOpenFilePath, std::uint32_t nSecurityInformation,
                                         int fd) {
    Clear(VLR_SUCCESS);
    if (sOpenFilePath.empty() || nSecurityInformation == 0) {
        Clear(VLR_INVALID_PARAMETER);
        return false;
    }
    // A request that includes the SACL is refused as a whole, before the file is opened.
    if (nSecurityInformation & SACL_SECURITY_INFORMATION) {
        Clear(VLR_NOT_SUPPORTED);
        return false;
    }
    VLStringWCHAR sOwner, sGroup;
    VLAccessControlList xDACL;
    const bool bDACL = (nSecurityInformation & DACL_SECURITY_INFORMATION) != 0;
    fs::filesec::SecurityObject xObject;
    VLResult r = fd >= 0 ? xObject.Adopt(fd, sOpenFilePath) : xObject.Open(sOpenFilePath);
    if (r == VLR_SUCCESS)
        r = fs::filesec::ReadSecurity(xObject,
                                      (nSecurityInformation & OWNER_SECURITY_INFORMATION) ? &sOwner : nullptr,
                                      (nSecurityInformation & GROUP_SECURITY_INFORMATION) ? &sGroup : nullptr,
                                      bDACL ? &xDACL : nullptr);
    // An empty owner or group means it was not requested or not delivered; the part stays absent
    // and this is no error.
    if (r == VLR_SUCCESS && !sOwner.empty() && !SetOwner(VLSecurityOwner(sOwner))) r = m_nLastResult;
    if (r == VLR_SUCCESS && !sGroup.empty() && !SetGroupOwner(VLSecurityOwner(sGroup))) r = m_nLastResult;
    if (r == VLR_SUCCESS && bDACL && !SetDACL(xDACL)) r = m_nLastResult;
    if (r != VLR_SUCCESS) {
        Clear(r);
        return false;
    }
    UpdateControl();
    m_nLastResult = VLR_SUCCESS;
    return true;
}

// Writes from the parts, not from the built bytes, and leaves the descriptor's parts unchanged.
bool VLSecurityDescriptor::SetOnHandle(const std::string& sOpenFilePath, std::uint32_t nSecurityInformation,
                                       int fd) {
    if (sOpenFilePath.empty()) return Fail(VLR_INVALID_PARAMETER);
    // Requires a BuildBinarySD since the last change, so the parts have passed its checks before a
    // file is touched.
    if (!m_bBinaryBuilt || m_bBinaryStale) return Fail(VLR_INVALID_DATA);
    // Zero selects all parts the descriptor has. If a SACL is among them, the test below refuses
    // the call, so such a descriptor needs an explicit selection.
    if (nSecurityInformation == 0) nSecurityInformation = GetSecurityInformation();
    if (nSecurityInformation == 0) return Fail(VLR_INVALID_DATA);
    if (nSecurityInformation & SACL_SECURITY_INFORMATION) return Fail(VLR_NOT_SUPPORTED);
    // Everything is checked before the first change: a part the file layer
    // cannot hold must not leave the file half changed.
    const bool bOwner = (nSecurityInformation & OWNER_SECURITY_INFORMATION) != 0;
    const bool bGroup = (nSecurityInformation & GROUP_SECURITY_INFORMATION) != 0;
    const bool bDACL = (nSecurityInformation & DACL_SECURITY_INFORMATION) != 0;
    if ((bOwner && !m_bHasOwner) || (bGroup && !m_bHasGroupOwner) || (bDACL && !m_bHasDACL))
        return Fail(VLR_INVALID_PARAMETER);
    // Works on a copy, because a null DACL is replaced by real entries below and the descriptor
    // itself must stay null.
    VLAccessControlList xDACL = m_xDACL;
    // A null DACL grants everyone everything: that is what it becomes.
    if (bDACL && m_bHasNullDACL && !SetNullDACLEquivalent(xDACL)) return Fail(xDACL.GetLastError());
    if (bDACL) {
        // Only allow entries can be written; a single entry of another kind refuses the whole
        // call.
        for (const auto& e : xDACL.GetEntries()) {
            if (!e.GetKind().bAllowed) return Fail(VLR_NOT_SUPPORTED);
        }
    }
    // Protection: explicit bits win; otherwise the list's own mark.
    bool bProtected = xDACL.IsProtected();
    if (nSecurityInformation & PROTECTED_DACL_SECURITY_INFORMATION) bProtected = true;
    // Tested last, so it prevails when both bits are given.
    if (nSecurityInformation & UNPROTECTED_DACL_SECURITY_INFORMATION) bProtected = false;
    // Owner and group first, so that the DACL's entries for them become the
    // owner and group entries; a DACL the file layer refuses puts them back.
    // Every step goes through one descriptor: a link swapped in for the name
    // meanwhile is never followed.
    fs::filesec::SecurityObject xObject;
    VLStringWCHAR sOldOwner, sOldGroup;
    VLResult r = fd >= 0 ? xObject.Adopt(fd, sOpenFilePath) : xObject.Open(sOpenFilePath);
    // The former owner and group are needed to undo a later failure. The DACL is not read, because
    // writing it is the last step and nothing after it can fail.
    if (r == VLR_SUCCESS) r = fs::filesec::ReadSecurity(xObject, &sOldOwner, &sOldGroup, nullptr);
    if (r == VLR_SUCCESS && bOwner) r = fs::filesec::WriteOwner(xObject, m_xOwner.GetSIDString(), false);
    if (r == VLR_SUCCESS && bGroup) r = fs::filesec::WriteOwner(xObject, m_xGroupOwner.GetSIDString(), true);
    if (r == VLR_SUCCESS && bDACL) r = fs::filesec::WriteDACL(xObject, xDACL, bProtected);
    // A filled sOldOwner shows that the read above delivered something to restore; after a failed
    // open there is nothing to undo. The results of these two writes are dropped, so the caller
    // gets the error that caused the undo.
    if (r != VLR_SUCCESS && !sOldOwner.empty()) {
        fs::filesec::WriteOwner(xObject, sOldOwner, false);
        fs::filesec::WriteOwner(xObject, sOldGroup, true);
    }
    m_nLastResult = r;
    return r == VLR_SUCCESS;
}

// Before a save, brings the control word up to date and copies the revision into the field that
// the map writes. A load starts from a cleared object, so flags missing from the record stay
// false.
VLResult VLSecurityDescriptor::OnBegin(std::int32_t nMode) {
    if (nMode == XMLModeLoad) {
        Clear(VLR_SUCCESS);
        return VLR_SUCCESS;
    }
    if (nMode != XMLModeSave) return VLR_INVALID_PARAMETER;
    UpdateControl();
    m_nXMLRevision = m_nRevision;
    return VLR_SUCCESS;
}

VLResult VLSecurityDescriptor::OnEnd(std::int32_t nMode) {
    if (nMode == XMLModeSave) {
        m_nXMLRevision = 0;
        return VLR_SUCCESS;
    }
    if (nMode != XMLModeLoad) return VLR_INVALID_PARAMETER;
    // Clear set this field to 0 before the load, so a record that brings no revision fails here.
    if (m_nXMLRevision != SECURITY_DESCRIPTOR_REVISION) {
        Clear(VLR_INVALID_DATA);
        return VLR_INVALID_DATA;
    }
    // The loaded values are taken aside, the object is cleared, and each part is put back through
    // its setter. XML input thus meets the same checks as other callers, such as the kind of a
    // list, and a presence flag without an owner behind it is refused.
    const bool bHasRM = m_bHasRMControl, bHasOwner = m_bHasOwner, bHasGroup = m_bHasGroupOwner;
    const bool bHasDACL = m_bHasDACL, bNullDACL = m_bHasNullDACL, bHasSACL = m_bHasSACL,
               bNullSACL = m_bHasNullSACL;
    const std::uint32_t nRM = m_nRMControl;
    const VLSecurityOwner xOwner = m_xOwner, xGroup = m_xGroupOwner;
    const VLAccessControlList xDACL = m_xDACL, xSACL = m_xSACL;
    Clear(VLR_SUCCESS);
    m_nRevision = SECURITY_DESCRIPTOR_REVISION;
    VLResult r = VLR_SUCCESS;
    if (bHasRM && !SetRMControl(nRM)) r = m_nLastResult;
    if (r == VLR_SUCCESS && bHasOwner)
        r = xOwner.IsEmpty() ? VLR_INVALID_DATA : (SetOwner(xOwner) ? 0 : m_nLastResult);
    if (r == VLR_SUCCESS && bHasGroup)
        r = xGroup.IsEmpty() ? VLR_INVALID_DATA : (SetGroupOwner(xGroup) ? 0 : m_nLastResult);
    // The null flag counts only together with the presence flag, and a null list ignores any
    // entries the record has for it.
    if (r == VLR_SUCCESS && bHasDACL && !(bNullDACL ? SetNullDACL() : SetDACL(xDACL))) r = m_nLastResult;
    if (r == VLR_SUCCESS && bHasSACL && !(bNullSACL ? SetNullSACL() : SetSACL(xSACL))) r = m_nLastResult;
    if (r != VLR_SUCCESS) {
        Clear(VLR_SUCCESS);
        return r;
    }
    m_nXMLRevision = 0;
    // Replaces the control word read from the XML with one computed from the accepted parts.
    UpdateControl();
    return VLR_SUCCESS;
}

// The map points at m_nXMLRevision instead of m_nRevision, so that OnEnd can judge the loaded
// value first. The presence and null flags are stored beside the parts, since an empty list
// element alone could not tell absent, null and empty apart.
VLResult VLSecurityDescriptor::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"SD"));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"Revision", &m_nXMLRevision, 0));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"Control", &m_nControl, 0));
    map.push_back(CXMLPropertyMapEntry::Bool(u"HasRMControl", &m_bHasRMControl));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"RMControl", &m_nRMControl, 0));
    map.push_back(CXMLPropertyMapEntry::Bool(u"HasOwner", &m_bHasOwner));
    map.push_back(CXMLPropertyMapEntry::Bool(u"HasGroupOwner", &m_bHasGroupOwner));
    map.push_back(CXMLPropertyMapEntry::Bool(u"HasDACL", &m_bHasDACL));
    map.push_back(CXMLPropertyMapEntry::Bool(u"HasNullDACL", &m_bHasNullDACL));
    map.push_back(CXMLPropertyMapEntry::Bool(u"HasSACL", &m_bHasSACL));
    map.push_back(CXMLPropertyMapEntry::Bool(u"HasNullSACL", &m_bHasNullSACL));
    map.push_back(CXMLPropertyMapEntry::Object(u"Owner", &m_xOwnerXML));
    map.push_back(CXMLPropertyMapEntry::Object(u"GroupOwner", &m_xGroupOwnerXML));
    map.push_back(CXMLPropertyMapEntry::Object(u"DACL", &m_xDACLXML));
    map.push_back(CXMLPropertyMapEntry::Object(u"SACL", &m_xSACLXML));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    return VLR_SUCCESS;
}

}  // namespace vl::os_windows
