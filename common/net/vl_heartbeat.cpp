/*
 * Holds the fields of a heartbeat request and maps them to a RECORD section in XML. Operation,
 * platform and component pass through separate transfer members, which the property map binds in
 * place of the real ones. OnBegin fills these before a save; OnEnd converts them back after a load
 * and decides whether the request is valid. The mode argument tells both hooks which way the data
 * moves.
 */
#include "common/net/vl_heartbeat.h"

namespace vl {

// Reset holds the defaults, so a new object and a reused one start out the same.
VLHeartBeatRequest::VLHeartBeatRequest() {
    Reset();
}
VLHeartBeatRequest::~VLHeartBeatRequest() = default;

void VLHeartBeatRequest::Reset() {
    m_sHostAddr.clear();
    m_eComponent = ComponentTypeNone;
    m_nVersion = 0;
    m_nOperation = HeartBeatOperation;
    m_sServer.clear();
    m_sServerVersion.clear();
    m_nServerPlatform = 0;
    m_sServerOSVersion.clear();
    m_nStatus = 0;
    m_nServerStatus = 0;
    m_nHTTPPort = 0;
    m_nHTTPSPort = 0;
    m_sTargetServer.clear();
    m_sGUID.clear();
    m_bSSL = true;
    m_nStorageResourcesTS = 0;
    m_bQMBXCapable = false;
    m_nTransferOperation = 0;
    m_nTransferPlatform = 0;
    m_nTransferComponent = 0;
    m_xComponentStatus.Clear();
}

VLResult VLHeartBeatRequest::OnBegin(std::int32_t mode) {
    if (mode == XMLModeLoad) return VLR_SUCCESS;
    if (mode != XMLModeSave) return VLR_INVALID_PARAMETER;
    m_nTransferOperation = m_nOperation;
    m_nTransferPlatform = m_nServerPlatform;
    m_nTransferComponent = m_eComponent;
    // Version 0 means that none was set. The current version is stored in the member itself, so it
    // stays there after the save; a version set earlier is left alone.
    if (m_nVersion == 0) m_nVersion = HeartBeatVersionCurrent;
    return VLR_SUCCESS;
}

VLResult VLHeartBeatRequest::OnEnd(std::int32_t mode) {
    if (mode == XMLModeSave) return VLR_SUCCESS;
    if (mode != XMLModeLoad) return VLR_INVALID_PARAMETER;
    UpperCaseWString(m_sGUID);
    // A number outside the known range becomes 0, which then fails the validity test below. The
    // members are assigned before that test, so they are changed even when the load is rejected.
    m_nOperation = m_nTransferOperation >= 1 && m_nTransferOperation <= kMaxHeartBeatOperation
                       ? m_nTransferOperation
                       : 0;
    m_nServerPlatform =
        m_nTransferPlatform >= 1 && m_nTransferPlatform <= kMaxServerPlatform ? m_nTransferPlatform : 0;
    m_eComponent = ToComponentType(m_nTransferComponent);
    // An engine needs at least one port: HTTP 0 with HTTPS 443 passes, both 0 fails. Other
    // components may leave both at 0.
    const bool valid = m_nVersion >= HeartBeatVersionLegacy && m_nVersion <= kMaxHeartBeatVersion &&
                       m_nOperation == HeartBeatOperation && m_eComponent != ComponentTypeNone &&
                       m_nServerPlatform != 0 && !m_sServerVersion.empty() && !m_sServer.empty() &&
                       (m_eComponent != ComponentTypeEngine || m_nHTTPPort != 0 || m_nHTTPSPort != 0);
    return valid ? VLR_SUCCESS : VLR_INVALID_DATA;
}

// The entries are given the addresses of members, so the map must not be used after this object is
// gone.
VLResult VLHeartBeatRequest::BuildPropertyMap(CXMLPropertyMap& map) {
    using E = CXMLPropertyMapEntry;
    // The time entry is built with the general constructor, which takes its default as a property
    // value, so a zero is prepared here.
    CXMLPropertyValue zeroTime;
    zeroTime.SetUInt64(0);
    map.push_back(E::SectionBegin(u"RECORD"));
    map.push_back(E::Int32(u"VERSION", &m_nVersion, 0));
    map.push_back(E::UInt32(u"OPERATION", &m_nTransferOperation, 0));
    map.push_back(E::WString(u"HOSTADDR", &m_sHostAddr));
    map.push_back(E::Bool(u"SSL", &m_bSSL, true));
    map.push_back(E::WString(u"GUID", &m_sGUID));
    map.push_back(E::UInt32(u"COMPONENT", &m_nTransferComponent, 0));
    map.push_back(E::WString(u"SERVER", &m_sServer, u"Unknown"));
    map.push_back(E::WString(u"SERVERVERSION", &m_sServerVersion));
    map.push_back(E::UInt32(u"SERVERPLATFORM", &m_nTransferPlatform, 0));
    map.push_back(E::WString(u"SERVEROSVERSION", &m_sServerOSVersion, u"Unknown"));
    map.push_back(E::Int32(u"STATUS", &m_nStatus, 0));
    map.push_back(E::UInt64(u"SERVERSTATUS", &m_nServerStatus, 0));
    map.push_back(E::UInt32(u"HTTPPORT", &m_nHTTPPort, 0));
    map.push_back(E::UInt32(u"HTTPSPORT", &m_nHTTPSPort, 0));
    map.push_back(E::WString(u"TARGETSERVER", &m_sTargetServer, u"N/A"));
    map.push_back(E(u"STORAGERESOURCESTS", XMLPropTime, &m_nStorageResourcesTS, zeroTime));
    map.push_back(E::Bool(u"QMBXCapable", &m_bQMBXCapable, false));
    map.push_back(E::Object(u"ComponentStatus", &m_xComponentStatus));
    map.push_back(E::SectionEnd());
    return VLR_SUCCESS;
}

std::int32_t VLHeartBeatRequest::Compare(const VLHeartBeatRequest& other) const {
    // Only the host address counts, without regard to case: two requests from one host compare
    // equal even if their status differs.
    return CompareWStringNoCase(m_sHostAddr, other.m_sHostAddr);
}

}  // namespace vl
