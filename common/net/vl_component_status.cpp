/*
 * Implements the load, save, reset and copy steps shared by the status and control documents. The
 * XML base class drives them: OnBegin prepares the fields, the rows from BuildPropertyMap bind
 * elements to members, and OnEnd checks or tidies up the result. The raw component type passes
 * through the transfer field during a load or save and is cleared again in OnEnd. Derived
 * documents add their rows through AddCommonRows and extend Reset, which the base calls virtually
 * so that their own fields are cleared too.
 */
#include "common/net/vl_component_status.h"

namespace vl {

namespace {

CXMLPropertyMapEntry TimeRow(const char16_t* tag, std::uint64_t* member) {
    CXMLPropertyValue def;
    def.SetUInt64(0);
    return CXMLPropertyMapEntry(tag, XMLPropTime, member, def);
}

}  // namespace

// --- VLComponentDocument -------------------------------------------------------

VLComponentDocument::VLComponentDocument(const char16_t* pszRootTag) : m_pszRootTag(pszRootTag) {}
VLComponentDocument::~VLComponentDocument() = default;

VLResult VLComponentDocument::OnBegin(std::int32_t mode) {
    if (mode == XMLModeLoad) {
        // Clearing first means an element absent from the text cannot leave a value from an
        // earlier load behind.
        Reset();
    } else if (mode == XMLModeSave) {
        m_nTransferType = m_eComponentType;  // the validated type is what goes on the wire
    } else {
        return VLR_INVALID_PARAMETER;
    }
    const VLResult r = OnBeginSpecific(mode);
    // Any success code of the hook is folded into VLR_SUCCESS; failures pass through unchanged.
    return VLSucceeded(r) ? VLR_SUCCESS : r;
}

VLResult VLComponentDocument::OnEnd(std::int32_t mode) {
    if (mode == XMLModeLoad) {
        m_eComponentType = ToComponentType(m_nTransferType);
        m_nTransferType = 0;
        // A raw type of 8 has become ComponentTypeNone by now, so this one test covers both zero
        // and out-of-range types.
        if (m_eComponentType == ComponentTypeNone || m_nVersion != kComponentDocumentVersion) {
            Reset();
            return VLR_INVALID_DATA;
        }
        // The hook runs after type and version have passed, so a derived class can rely on both.
        const VLResult r = OnEndSpecific(XMLModeLoad);
        if (VLFailed(r)) {
            // A specific part that fails to load empties the common fields as well; the caller
            // gets a whole document or a reset one.
            Reset();
            return r;
        }
        return VLR_SUCCESS;
    }
    if (mode == XMLModeSave) {
        // Cleared before the hook, so the field is 0 again even when the hook fails.
        m_nTransferType = 0;
        const VLResult r = OnEndSpecific(XMLModeSave);
        return VLSucceeded(r) ? VLR_SUCCESS : r;
    }
    return VLR_INVALID_PARAMETER;
}

// Row order is the element order on the wire. The first SectionEnd closes Common and the second
// the root, which makes ComponentSpecific a sibling of Common.
VLResult VLComponentDocument::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(CXMLPropertyMapEntry::SectionBegin(m_pszRootTag));
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"Common"));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"Version", &m_nVersion, 0));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"ComponentType", &m_nTransferType, 0));
    AddCommonRows(map);
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    map.push_back(CXMLPropertyMapEntry::Raw(u"ComponentSpecific", &m_sComponentSpecific));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    return VLR_SUCCESS;
}

void VLComponentDocument::Clear() {
    Reset();
}

bool VLComponentDocument::IsValid() const {
    return m_eComponentType != ComponentTypeNone && m_nVersion != 0;
}

VLResult VLComponentDocument::OnBeginSpecific(std::int32_t) {
    return VLR_SUCCESS;
}
VLResult VLComponentDocument::OnEndSpecific(std::int32_t) {
    return VLR_SUCCESS;
}

void VLComponentDocument::Reset() {
    // The version returns to 1, not 0, so a reset document needs just a component type to pass
    // IsValid.
    m_nVersion = kComponentDocumentVersion;
    m_eComponentType = ComponentTypeNone;
    m_nTransferType = 0;
    m_sLogger.clear();
    m_sComponentSpecific.clear();
    m_bHasSpecificPart = false;
}

// The source is not const because the save runs its hooks and may change its fields.
void VLComponentDocument::AssignDocument(VLComponentDocument& other) {
    if (other.m_bHasSpecificPart) {
        VLStringWCHAR discarded;
        other.SaveToXMLCompact(discarded);
    }
    m_nVersion = other.m_nVersion;
    m_eComponentType = other.m_eComponentType;
    m_nTransferType = other.m_nTransferType;
    m_sLogger = other.m_sLogger;
    m_sComponentSpecific = other.m_sComponentSpecific;
    m_bHasSpecificPart = other.m_bHasSpecificPart;
}

// --- VLComponentStatus ---------------------------------------------------------

VLComponentStatus::VLComponentStatus() : VLComponentDocument(u"ComponentStatus") {
    // Virtual dispatch does not reach a more derived class during construction, so such a class
    // has to initialise its own fields.
    VLComponentStatus::Reset();
}
VLComponentStatus::~VLComponentStatus() = default;

void VLComponentStatus::AddCommonRows(CXMLPropertyMap& map) {
    map.push_back(CXMLPropertyMapEntry::Bool(u"IsAuthorized", &m_bAuthorized, false));
    map.push_back(CXMLPropertyMapEntry::WString(u"Logger", &m_sLogger));
}

void VLComponentStatus::Reset() {
    VLComponentDocument::Reset();
    m_bAuthorized = false;
}

void VLComponentStatus::Assign(VLComponentStatus& other) {
    // Without this return, Reset would wipe the source before it is copied.
    if (&other == this) return;
    // A virtual call: in a derived object it also clears fields that Assign does not copy.
    Reset();
    AssignDocument(other);
    m_bAuthorized = other.m_bAuthorized;
}

// --- VLComponentControl --------------------------------------------------------

VLComponentControl::VLComponentControl() : VLComponentDocument(u"ComponentControl") {
    VLComponentControl::Reset();
}
VLComponentControl::~VLComponentControl() = default;

void VLComponentControl::AddCommonRows(CXMLPropertyMap& map) {
    map.push_back(TimeRow(u"TS", &m_nTimeStamp));
    map.push_back(CXMLPropertyMapEntry::Raw(u"Credentials", &m_sCredentials));
    // Logger is a raw fragment here, whereas the status document writes it as escaped text.
    map.push_back(CXMLPropertyMapEntry::Raw(u"Logger", &m_sLogger));
}

void VLComponentControl::Reset() {
    VLComponentDocument::Reset();
    m_nTimeStamp = 0;
    m_sCredentials.clear();
}

void VLComponentControl::Assign(VLComponentControl& other) {
    if (&other == this) return;
    Reset();
    AssignDocument(other);
    m_nTimeStamp = other.m_nTimeStamp;
    m_sCredentials = other.m_sCredentials;
}

}  // namespace vl
