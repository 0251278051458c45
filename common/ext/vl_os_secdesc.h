// Editable security descriptors: an owner record and a descriptor with
// owner, group, DACL, SACL, control bits and the resource-manager byte, held
// as fields, persisted as XML ("SO", "SD") and built into the self-relative
// binary layout on demand.
//
// The binary layout is read and written by this code (there is no system
// descriptor API on Linux): revision (1 byte), the resource-manager byte,
// control (16 bits), then the offsets of owner, group, SACL and DACL (32 bits
// each, 0 when absent), all little-endian; the parts follow the 20-byte
// header. Every read is bounded by the bytes the caller gives.
//
// On files the descriptor is the one the file-security layer reads and
// writes (vl_fs_filesec.h): the POSIX owner, group and ACL. There is no SACL
// on Linux; a DACL with a deny entry or a SID without a uid or gid is refused
// there (182).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml_persistence.h"
#include "common/fs/vl_os_acl.h"

namespace vl::os_windows {

// SECURITY_INFORMATION bits.
inline constexpr std::uint32_t OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr std::uint32_t GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr std::uint32_t DACL_SECURITY_INFORMATION = 0x4;
inline constexpr std::uint32_t SACL_SECURITY_INFORMATION = 0x8;
inline constexpr std::uint32_t UNPROTECTED_SACL_SECURITY_INFORMATION = 0x10000000;
inline constexpr std::uint32_t UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr std::uint32_t PROTECTED_SACL_SECURITY_INFORMATION = 0x40000000;
inline constexpr std::uint32_t PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

// Control bits.
inline constexpr std::uint32_t SE_OWNER_DEFAULTED = 0x0001;
inline constexpr std::uint32_t SE_GROUP_DEFAULTED = 0x0002;
inline constexpr std::uint32_t SE_DACL_PRESENT = 0x0004;
inline constexpr std::uint32_t SE_DACL_DEFAULTED = 0x0008;
inline constexpr std::uint32_t SE_SACL_PRESENT = 0x0010;
inline constexpr std::uint32_t SE_SACL_DEFAULTED = 0x0020;
inline constexpr std::uint32_t SE_DACL_AUTO_INHERIT_REQ = 0x0100;
inline constexpr std::uint32_t SE_SACL_AUTO_INHERIT_REQ = 0x0200;
inline constexpr std::uint32_t SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr std::uint32_t SE_SACL_AUTO_INHERITED = 0x0800;
inline constexpr std::uint32_t SE_DACL_PROTECTED = 0x1000;
inline constexpr std::uint32_t SE_SACL_PROTECTED = 0x2000;
inline constexpr std::uint32_t SE_RM_CONTROL_VALID = 0x4000;
inline constexpr std::uint32_t SE_SELF_RELATIVE = 0x8000;

inline constexpr std::uint32_t SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr std::size_t kSecurityDescriptorHeaderSize = 20;

// List flag bits a descriptor reads and writes.
inline constexpr std::uint32_t ACL_FLAG_AUTO_INHERIT_REQ = 0x1;
inline constexpr std::uint32_t ACL_FLAG_AUTO_INHERITED = 0x2;
inline constexpr std::uint32_t ACL_FLAG_DEFAULTED = 0x4;

// A nested member written under an element of its holder's naming, keeping
// its own root element inside: <Owner><SO>...</SO></Owner>.
class VLXMLNamedMember : public CXMLObject {
public:
    VLXMLNamedMember(const char16_t* pOuter, const char16_t* pInner, CXMLPersistence* pMember)
        : m_pOuter(pOuter), m_pInner(pInner), m_pMember(pMember) {}
    VLXMLNamedMember(const VLXMLNamedMember&) = delete;
    VLXMLNamedMember& operator=(const VLXMLNamedMember&) = delete;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

private:
    const char16_t* m_pOuter;
    const char16_t* m_pInner;
    CXMLPersistence* m_pMember;
};

// An owner or group owner: SID text and binary form, flag bit 0 = defaulted.
class VLSecurityOwner : public CXMLObject {
public:
    VLSecurityOwner() = default;
    explicit VLSecurityOwner(const VLStringWCHAR& sSID);
    VLSecurityOwner(const VLSecurityOwner& other) = default;
    VLSecurityOwner& operator=(const VLSecurityOwner& other) = default;
    ~VLSecurityOwner() override = default;

    bool SetFromSIDString(const VLStringWCHAR& sSID, std::uint32_t nFlags);
    // nAvailable bounds the read of the binary SID.
    bool SetFromSID(const void* pSID, std::size_t nAvailable, std::uint32_t nFlags);
    VLStringWCHAR GetSIDString();
    const std::string& GetBinarySID() const { return m_sBinarySID; }
    std::uint32_t GetFlags() const { return m_nFlags; }
    bool IsEmpty() const { return m_sSID.empty(); }
    void Clear();
    VLResult GetLastResult() const { return m_nLastResult; }

    VLResult OnBegin(std::int32_t nMode) override;
    VLResult OnEnd(std::int32_t nMode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

private:
    VLResult m_nLastResult = VLR_SUCCESS;
    std::uint32_t m_nFlags = 0;
    VLStringWCHAR m_sSID;
    std::string m_sBinarySID;
};

class VLSecurityDescriptor : public CXMLObject {
public:
    VLSecurityDescriptor();
    VLSecurityDescriptor(const VLSecurityDescriptor& other);
    VLSecurityDescriptor& operator=(const VLSecurityDescriptor& other);
    ~VLSecurityDescriptor() override = default;

    void Clear(VLResult nResult = VLR_SUCCESS);
    void InvalidateBinarySD();

    // The parts of the file named by the bits, read through the file-security
    // layer from the open file's descriptor when one is given (else the file
    // is opened once by its path, without following a link). 14 for an empty
    // path or zero bits.
    bool GetFromHandle(const std::string& sOpenFilePath, std::uint32_t nSecurityInformation, int fd = -1);
    // Reads a self-relative descriptor of at most nAvailable bytes.
    bool LoadFromBinarySD(const void* pSD, std::size_t nAvailable);
    // Writes owner, group and DACL (as the bits say; 0 = GetSecurityInformation)
    // through the file-security layer. A SACL cannot be set on Linux (182).
    // Every part goes through one descriptor (fd, or the file opened once).
    bool SetOnHandle(const std::string& sOpenFilePath, std::uint32_t nSecurityInformation, int fd = -1);
    bool BuildBinarySD();
    const std::string& GetBinarySD() const { return m_sBinarySD; }
    bool IsBinaryBuilt() const { return m_bBinaryBuilt && !m_bBinaryStale; }

    std::uint32_t GetSecurityInformation();
    void UpdateControl();
    std::uint32_t GetControl() const { return m_nControl; }
    std::uint32_t GetRevision() const { return m_nRevision; }

    VLSecurityOwner GetOwner();
    VLSecurityOwner GetGroupOwner();
    bool HasOwner() const { return m_bHasOwner; }
    bool HasGroupOwner() const { return m_bHasGroupOwner; }
    bool SetOwner(const VLSecurityOwner& xOwner);
    bool SetGroupOwner(const VLSecurityOwner& xOwner);
    bool SetOwnerFromSID(const void* pSID, std::size_t nAvailable, std::uint32_t nFlags);
    bool SetGroupOwnerFromSID(const void* pSID, std::size_t nAvailable, std::uint32_t nFlags);

    bool SetRMControl(std::uint32_t nValue);
    bool HasRMControl() const { return m_bHasRMControl; }
    std::uint32_t GetRMControl() const { return m_nRMControl; }

    bool SetDACL(const VLAccessControlList& xDACL);
    bool SetSACL(const VLAccessControlList& xSACL);
    bool SetDACLFromBinary(const void* pACL, std::size_t nAvailable, std::uint32_t nFlags);
    bool SetSACLFromBinary(const void* pACL, std::size_t nAvailable, std::uint32_t nFlags);
    bool SetNullDACL();
    bool SetNullSACL();
    bool SetEmptyDACL();
    void ClearDACL();
    VLAccessControlList& GetDACL();
    const VLAccessControlList& PeekDACL() const { return m_xDACL; }
    const VLAccessControlList& PeekSACL() const { return m_xSACL; }
    bool HasDACL() const { return m_bHasDACL; }
    bool HasNullDACL() const { return m_bHasNullDACL; }
    bool HasSACL() const { return m_bHasSACL; }
    bool HasNullSACL() const { return m_bHasNullSACL; }
    bool GetDACLProtected() const;
    bool SetDACLProtected(bool bProtected);

    bool AddACEs(const VLACEList& xEntries);
    bool AddACEs(const VLACESet& xEntries);
    bool RemoveACEs(const VLACESet& xEntries);
    bool ReplaceSIDInACEsWithSIDString(const VLStringWCHAR& sOldSID, const VLStringWCHAR& sNewSID);

    VLResult GetLastResult() const { return m_nLastResult; }

    VLResult OnBegin(std::int32_t nMode) override;
    VLResult OnEnd(std::int32_t nMode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

private:
    bool Fail(VLResult nResult);
    bool SetOwnerPart(bool bGroup, const VLSecurityOwner& xOwner);
    bool SetOwnerPartFromSID(bool bGroup, const void* pSID, std::size_t nAvailable, std::uint32_t nFlags);
    bool SetListFromBinary(bool bSACL, const void* pACL, std::size_t nAvailable, std::uint32_t nFlags);
    bool SetList(bool bSACL, const VLAccessControlList& xList);

    std::uint32_t m_nRevision = SECURITY_DESCRIPTOR_REVISION;
    std::uint32_t m_nXMLRevision = 0;
    VLResult m_nLastResult = VLR_SUCCESS;
    bool m_bBinaryStale = true;
    bool m_bBinaryBuilt = false;
    bool m_bHasRMControl = false;
    bool m_bHasOwner = false;
    bool m_bHasGroupOwner = false;
    bool m_bHasDACL = false;
    bool m_bHasNullDACL = false;
    bool m_bHasSACL = false;
    bool m_bHasNullSACL = false;
    std::uint32_t m_nControl = 0;
    std::uint32_t m_nRMControl = 0;
    VLSecurityOwner m_xOwner;
    VLSecurityOwner m_xGroupOwner;
    VLAccessControlList m_xDACL;
    VLAccessControlList m_xSACL;
    std::string m_sBinarySD;
    VLXMLNamedMember m_xOwnerXML{u"Owner", u"SO", &m_xOwner};
    VLXMLNamedMember m_xGroupOwnerXML{u"GroupOwner", u"SO", &m_xGroupOwner};
    VLXMLNamedMember m_xDACLXML{u"DACL", u"ACL", &m_xDACL};
    VLXMLNamedMember m_xSACLXML{u"SACL", u"ACL", &m_xSACL};
};

}  // namespace vl::os_windows
