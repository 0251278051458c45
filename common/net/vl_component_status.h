// Component status and control documents: the records a component and the
// engine exchange. Both have a common part ("Common") that every component
// shares and a component-specific part ("ComponentSpecific") that these
// classes keep as an opaque XML fragment, so a document of any component can
// be received, stored, copied and sent on without knowing its type. A class
// per component type derives from them and parses and writes that part.
//
// The validated component type is kept apart from the value bound to the
// "ComponentType" element (the transfer type): a save copies the validated
// value into the transfer field first, a load checks the transfer value
// afterwards and rejects the document (reset, 45) when it is unusable.
//
// No lock: a document is owned by one object at a time.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml_persistence.h"

namespace vl {

// The component a document belongs to. 3 to 7 are accepted as valid values;
// no component of the system uses them.
using ComponentType = std::uint32_t;
inline constexpr ComponentType ComponentTypeNone = 0;
inline constexpr ComponentType ComponentTypeEngine = 1;
inline constexpr ComponentType ComponentTypeEventMonitor = 2;
inline constexpr ComponentType kMaxComponentType = 7;

// The raw value when it is a valid component type, else 0.
constexpr ComponentType ToComponentType(std::uint32_t raw) noexcept {
    return raw >= 1 && raw <= kMaxComponentType ? raw : ComponentTypeNone;
}

// The one document version both documents carry.
inline constexpr std::uint32_t kComponentDocumentVersion = 1;

// What the two documents share: the frame (the root element; "Common" with
// the version and the transfer type first, then the document's own rows;
// "ComponentSpecific"), the checks on load and save, and the copy that brings
// a derived document's specific text up to date.
class VLComponentDocument : public CXMLObjectEx {
public:
    ~VLComponentDocument() override;

    // Mode 0: Reset; mode 1: transfer type := component type; then
    // OnBeginSpecific. Other modes: 14.
    VLResult OnBegin(std::int32_t mode) override;
    // Mode 0 validates type (1 to 7) and version (1), resetting the document
    // and answering 45 when either fails; then OnEndSpecific.
    VLResult OnEnd(std::int32_t mode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

    virtual void Clear();
    // Component type and version both non-zero.
    virtual bool IsValid() const;
    // Extension points of the derived component classes.
    virtual VLResult OnBeginSpecific(std::int32_t mode);
    virtual VLResult OnEndSpecific(std::int32_t mode);
    // Version 1, every other field zero, false or empty.
    virtual void Reset();

    std::uint32_t GetVersion() const { return m_nVersion; }
    ComponentType GetComponentType() const { return m_eComponentType; }
    void SetComponentType(ComponentType type) { m_eComponentType = type; }
    std::uint32_t GetTransferType() const { return m_nTransferType; }
    const VLStringWCHAR& GetLogger() const { return m_sLogger; }
    void SetLogger(const VLStringWCHAR& logger) { m_sLogger = logger; }
    const VLStringWCHAR& GetComponentSpecific() const { return m_sComponentSpecific; }
    void SetComponentSpecific(const VLStringWCHAR& text) { m_sComponentSpecific = text; }
    bool HasSpecificPart() const { return m_bHasSpecificPart; }

protected:
    explicit VLComponentDocument(const char16_t* pszRootTag);
    VLComponentDocument(const VLComponentDocument&) = default;
    VLComponentDocument& operator=(const VLComponentDocument&) = default;

    // The document's own rows of "Common", after version and component type.
    virtual void AddCommonRows(CXMLPropertyMap& map) = 0;
    // The shared part of a copy, after this document was reset: when other
    // parses its own specific part, other is first saved (compact form, text
    // discarded) so that its component-specific text is brought up to date;
    // then the shared fields are copied.
    void AssignDocument(VLComponentDocument& other);

    std::uint32_t m_nVersion = kComponentDocumentVersion;
    ComponentType m_eComponentType = ComponentTypeNone;
    std::uint32_t m_nTransferType = 0;
    VLStringWCHAR m_sLogger;  // text in the status, an XML fragment in the control
    VLStringWCHAR m_sComponentSpecific;
    bool m_bHasSpecificPart = false;

private:
    const char16_t* m_pszRootTag;
};

class VLComponentStatus : public VLComponentDocument {
public:
    VLComponentStatus();
    ~VLComponentStatus() override;
    VLComponentStatus(const VLComponentStatus&) = default;
    VLComponentStatus& operator=(const VLComponentStatus&) = default;

    void Reset() override;
    // Makes this document a copy of other (see AssignDocument); this is how
    // a derived document becomes a plain one.
    void Assign(VLComponentStatus& other);

    bool IsAuthorized() const { return m_bAuthorized; }
    void SetAuthorized(bool authorized) { m_bAuthorized = authorized; }

protected:
    void AddCommonRows(CXMLPropertyMap& map) override;

    bool m_bAuthorized = false;
};

class VLComponentControl : public VLComponentDocument {
public:
    VLComponentControl();
    ~VLComponentControl() override;
    VLComponentControl(const VLComponentControl&) = default;
    VLComponentControl& operator=(const VLComponentControl&) = default;

    void Reset() override;
    // As VLComponentStatus::Assign.
    void Assign(VLComponentControl& other);

    std::uint64_t GetTimeStamp() const { return m_nTimeStamp; }
    void SetTimeStamp(std::uint64_t ts) { m_nTimeStamp = ts; }
    const VLStringWCHAR& GetCredentials() const { return m_sCredentials; }
    void SetCredentials(const VLStringWCHAR& xml) { m_sCredentials = xml; }

protected:
    void AddCommonRows(CXMLPropertyMap& map) override;

    std::uint64_t m_nTimeStamp = 0;
    VLStringWCHAR m_sCredentials;  // XML fragment
};

}  // namespace vl
