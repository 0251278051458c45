/*
 * Sends a heartbeat request as compact XML and turns the RESULT element of the reply into member
 * state for the caller to read. DoHeartBeat resets what the last exchange left, posts a copy of
 * the request through the two Post overloads and passes the widened reply to ReadReply. The
 * returned code tells whether the exchange worked; what the server answered is in m_nStatus, and
 * the remaining fields are read only for a success or no-operation status.
 */
#include "common/ext/vl_heartbeat_client.h"

#include <exception>

#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"

namespace vl {

namespace {

// The element's text as a whole signed / unsigned 32-bit number.
bool ReadInt32(const VLStringWCHAR& sXML, const char16_t* pszTag, std::int32_t& nOut) {
    VLStringWCHAR s;
    // On failure nOut is left alone, so the caller's preset, such as -1, marks a missing or
    // invalid number.
    if (VLFailed(GetXMLElement(sXML, pszTag, s, false, false)) || !IsValidLong(s)) return false;
    nOut = WStringToLong(s);
    return true;
}

bool ReadUInt32(const VLStringWCHAR& sXML, const char16_t* pszTag, std::uint32_t& nOut) {
    VLStringWCHAR s;
    // Signs are rejected separately, because C-style unsigned parsing can accept "-1" and wrap it
    // to 4294967295.
    if (VLFailed(GetXMLElement(sXML, pszTag, s, false, false)) || !IsValidULong(s, 10) ||
        s.find(u'-') != VLStringWCHAR::npos || s.find(u'+') != VLStringWCHAR::npos)
        return false;
    nOut = WStringToULong(s, 10);
    return true;
}

bool ReadText(const VLStringWCHAR& sXML, const char16_t* pszTag, VLStringWCHAR& sOut) {
    return VLSucceeded(GetXMLElement(sXML, pszTag, sOut, false, false));
}

}  // namespace

VLHeartBeat::VLHeartBeat() {
    m_xProxySaltState.Reset();
    m_xQMBXSaltState.Reset();
    m_xComponentControl.Clear();
}

// Must run before each request: ReadReply skips absent elements, so old values would otherwise
// pass for new ones.
void VLHeartBeat::ResetResponse() {
    m_sResponseXML.clear();
    m_nVersion = m_nStatus = m_nCmdStatus = -1;
    m_xProxySaltState.Reset();
    m_xQMBXSaltState.Reset();
    m_sCurrentStorageResources.clear();
    m_sDefaultServerName.clear();
    m_nEventRecordBatchSize = 0;
    m_xComponentControl.Clear();
}

void VLHeartBeat::GetHost(VLStringWCHAR& sHost) const {
    sHost = m_xClient.GetHost();
}

bool VLHeartBeat::HasSignature() const {
    return m_xClient.HasSignature();
}

// Refused once the client is connected. The signature becomes required before it is set, so it
// stays required even if setting it fails.
bool VLHeartBeat::SetSignature(VLXMLMessageSignature xSignature) {
    if (m_xClient.Client().IsConnected()) return false;
    m_xClient.Client().SetNoSignatureRequired(false);
    return m_xClient.Client().SetSignature(xSignature);
}

VLResult VLHeartBeat::Post(VLHTTPxSimpleClient& xClient, const std::string& sBody, std::string& sReply) {
    std::string sContentType;
    return xClient.Post(sBody, sContentType, sReply);
}

// The reply is cleared first, so a failed save or post returns it empty.
VLResult VLHeartBeat::Post(VLHTTPxSimpleClient& xClient, CXMLPersistence& xRecord, VLStringWCHAR& sReply) {
    sReply.clear();
    std::string sBody;
    VLResult r = xRecord.SaveToXMLCompactDocument(sBody);
    if (VLFailed(r)) return r;
    std::string sNarrow;
    r = Post(xClient, sBody, sNarrow);
    if (VLFailed(r)) return r;
    sReply = UTF8ToWString(sNarrow);
    return r;
}

VLResult VLHeartBeat::DoHeartBeat(const VLHeartBeatRequest& xRequest) {
    try {
        ResetResponse();
        // Post needs a non-const record to save, while the caller's request is const.
        VLHeartBeatRequest xCopy(xRequest);
        const VLResult r = Post(m_xClient, xCopy, m_sResponseXML);
        if (VLFailed(r)) return r;
        // A transport success with an empty body is still a failed heartbeat.
        if (m_sResponseXML.empty()) return VLR_RECORD_INVALID;
        return ReadReply();
    } catch (const std::exception&) {
        return VLR_EXCEPTION;
    }
}

VLResult VLHeartBeat::ReadReply() {
    VLStringWCHAR sResult;
    const VLResult r = GetXMLElement(m_sResponseXML, u"RESULT", sResult, false, false);
    if (VLFailed(r)) return r;
    ReadInt32(sResult, u"VERSION", m_nVersion);
    ReadInt32(sResult, u"STATUS", m_nStatus);
    // A refusal by the server is a completed exchange, so this returns success with the other
    // fields still reset; callers must check m_nStatus too.
    if (m_nStatus != VLR_SUCCESS && m_nStatus != VLR_NO_OPERATION) return VLR_SUCCESS;
    if (!ReadInt32(sResult, u"CMDSTATUS", m_nCmdStatus)) m_nCmdStatus = kHeartbeatCmdStatusMissing;

    VLStringWCHAR s;
    if (VLSucceeded(GetXMLElement(sResult, u"ComponentControl", s, false, true))) {
        m_xComponentControl.LoadFromXML(s);
    } else {
        m_xComponentControl.Clear();
    }
    // If ProxySalt is present, the older plain elements are not looked at.
    if (ReadText(sResult, u"ProxySalt", s)) {
        m_xProxySaltState.LoadFromXML(s);
    } else {
        // The older reply form: the salt and the accounts as plain elements.
        if (ReadText(sResult, u"SALT", s)) m_xProxySaltState.SetSalt(s);
        // Account and group are independent: either one alone marks the state changed and stamps
        // it with the local time.
        if (ReadText(sResult, u"PROXYACCT", s)) {
            m_xProxySaltState.SetChanged(true);
            m_xProxySaltState.SetTimeStamp(static_cast<std::uint64_t>(GetTime()));
            m_xProxySaltState.SetAccount(s);
        }
        if (ReadText(sResult, u"PROXYGROUPACCT", s)) {
            m_xProxySaltState.SetChanged(true);
            m_xProxySaltState.SetTimeStamp(static_cast<std::uint64_t>(GetTime()));
            m_xProxySaltState.SetRightsGroup(s);
        }
    }
    ReadText(sResult, u"CURRENTSTORAGERESOURCES", m_sCurrentStorageResources);
    if (ReadText(sResult, u"QMBXSALT", s)) m_xQMBXSaltState.LoadFromXML(s);
    ReadText(sResult, u"DEFAULTSERVERNAME", m_sDefaultServerName);
    // An absent or invalid size leaves the 0 set by ResetResponse.
    ReadUInt32(sResult, u"EventRecordBatchSize", m_nEventRecordBatchSize);
    return VLR_SUCCESS;
}

}  // namespace vl
