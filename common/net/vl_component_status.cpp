#include "common/net/vl_component_status.h"

namespace vl {

namespace {

// The begin hook both documents share.
template <class Doc>
VLResult ComponentBeginHook(Doc& doc, std::int32_t mode, std::uint32_t& transfer, const ComponentType& type) {
    if (mode == XMLModeLoad) {
        doc.Reset();
    } else if (mode == XMLModeSave) {
        transfer = type;  // the validated type is what goes on the wire
    } else {
        return VLR_INVALID_PARAMETER;
    }
    const VLResult r = doc.OnBeginSpecific(mode);
    return VLSucceeded(r) ? VLR_SUCCESS : r;
}

// The end hook both documents share.
template <class Doc>
VLResult ComponentEndHook(Doc& doc, std::int32_t mode, std::uint32_t& transfer, ComponentType& type,
                          const std::uint32_t& version) {
    if (mode == XMLModeLoad) {
        type = ToComponentType(transfer);
        transfer = 0;
        if (type == ComponentTypeNone || version != kComponentDocumentVersion) {
            doc.Reset();
            return VLR_INVALID_DATA;
        }
        const VLResult r = doc.OnEndSpecific(XMLModeLoad);
        if (VLFailed(r)) {
            doc.Reset();
            return r;
        }
        return VLR_SUCCESS;
    }
    if (mode == XMLModeSave) {
        transfer = 0;
        const VLResult r = doc.OnEndSpecific(XMLModeSave);
        return VLSucceeded(r) ? VLR_SUCCESS : r;
    }
    return VLR_INVALID_PARAMETER;
}

CXMLPropertyMapEntry TimeRow(const char16_t* tag, std::uint64_t* member) {
    CXMLPropertyValue def;
    def.SetUInt64(0);
    return CXMLPropertyMapEntry(tag, XMLPropTime, member, def);
}

}  // namespace

// --- VLComponentStatus ---------------------------------------------------------

VLComponentStatus::VLComponentStatus() {
    VLComponentStatus::Reset();
}
VLComponentStatus::~VLComponentStatus() = default;

VLResult VLComponentStatus::OnBegin(std::int32_t mode) {
    return ComponentBeginHook(*this, mode, m_nTransferType, m_eComponentType);
}

VLResult VLComponentStatus::OnEnd(std::int32_t mode) {
    return ComponentEndHook(*this, mode, m_nTransferType, m_eComponentType, m_nVersion);
}

VLResult VLComponentStatus::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"ComponentStatus"));
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"Common"));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"Version", &m_nVersion, 0));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"ComponentType", &m_nTransferType, 0));
    map.push_back(CXMLPropertyMapEntry::Bool(u"IsAuthorized", &m_bAuthorized, false));
    map.push_back(CXMLPropertyMapEntry::WString(u"Logger", &m_sLogger));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    map.push_back(CXMLPropertyMapEntry::Raw(u"ComponentSpecific", &m_sComponentSpecific));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    return VLR_SUCCESS;
}

void VLComponentStatus::Clear() {
    Reset();
}

bool VLComponentStatus::IsValid() const {
    return m_eComponentType != ComponentTypeNone && m_nVersion != 0;
}

VLResult VLComponentStatus::OnBeginSpecific(std::int32_t) {
    return VLR_SUCCESS;
}
VLResult VLComponentStatus::OnEndSpecific(std::int32_t) {
    return VLR_SUCCESS;
}

void VLComponentStatus::Reset() {
    m_nVersion = kComponentDocumentVersion;
    m_eComponentType = ComponentTypeNone;
    m_nTransferType = 0;
    m_bAuthorized = false;
    m_sLogger.clear();
    m_sComponentSpecific.clear();
    m_bHasSpecificPart = false;
}

void VLComponentStatus::Assign(VLComponentStatus& other) {
    if (&other == this) return;
    Reset();
    if (other.m_bHasSpecificPart) {
        VLStringWCHAR discarded;
        other.SaveToXMLCompact(discarded);
    }
    m_nVersion = other.m_nVersion;
    m_eComponentType = other.m_eComponentType;
    m_nTransferType = other.m_nTransferType;
    m_bAuthorized = other.m_bAuthorized;
    m_sLogger = other.m_sLogger;
    m_sComponentSpecific = other.m_sComponentSpecific;
    m_bHasSpecificPart = other.m_bHasSpecificPart;
}

// --- VLComponentControl --------------------------------------------------------

VLComponentControl::VLComponentControl() {
    VLComponentControl::Reset();
}
VLComponentControl::~VLComponentControl() = default;

VLResult VLComponentControl::OnBegin(std::int32_t mode) {
    return ComponentBeginHook(*this, mode, m_nTransferType, m_eComponentType);
}

VLResult VLComponentControl::OnEnd(std::int32_t mode) {
    return ComponentEndHook(*this, mode, m_nTransferType, m_eComponentType, m_nVersion);
}

VLResult VLComponentControl::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"ComponentControl"));
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"Common"));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"Version", &m_nVersion, 0));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"ComponentType", &m_nTransferType, 0));
    map.push_back(TimeRow(u"TS", &m_nTimeStamp));
    map.push_back(CXMLPropertyMapEntry::Raw(u"Credentials", &m_sCredentials));
    map.push_back(CXMLPropertyMapEntry::Raw(u"Logger", &m_sLogger));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    map.push_back(CXMLPropertyMapEntry::Raw(u"ComponentSpecific", &m_sComponentSpecific));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    return VLR_SUCCESS;
}

void VLComponentControl::Clear() {
    Reset();
}

bool VLComponentControl::IsValid() const {
    return m_eComponentType != ComponentTypeNone && m_nVersion != 0;
}

VLResult VLComponentControl::OnBeginSpecific(std::int32_t) {
    return VLR_SUCCESS;
}
VLResult VLComponentControl::OnEndSpecific(std::int32_t) {
    return VLR_SUCCESS;
}

void VLComponentControl::Reset() {
    m_nVersion = kComponentDocumentVersion;
    m_eComponentType = ComponentTypeNone;
    m_nTransferType = 0;
    m_nTimeStamp = 0;
    m_sCredentials.clear();
    m_sLogger.clear();
    m_sComponentSpecific.clear();
    m_bHasSpecificPart = false;
}

void VLComponentControl::Assign(VLComponentControl& other) {
    if (&other == this) return;
    Reset();
    if (other.m_bHasSpecificPart) {
        VLStringWCHAR discarded;
        other.SaveToXMLCompact(discarded);
    }
    m_nVersion = other.m_nVersion;
    m_eComponentType = other.m_eComponentType;
    m_nTransferType = other.m_nTransferType;
    m_nTimeStamp = other.m_nTimeStamp;
    m_sCredentials = other.m_sCredentials;
    m_sLogger = other.m_sLogger;
    m_sComponentSpecific = other.m_sComponentSpecific;
    m_bHasSpecificPart = other.m_bHasSpecificPart;
}

}  // namespace vl
