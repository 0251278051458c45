/*
 * Turns the XML of an event request into its fields and back. The property map binds elements to
 * members, but component and operation pass through separate unsigned numbers, which OnBegin fills
 * before a save and OnEnd reads after a load before it validates. A posted body is tried as the
 * batch form, then as the single-event form, and both end up in one form whose saved XML loads
 * without the second attempt. Assignment leaves the component out, so code that needs it must
 * carry it over itself.
 */
#include "engine/events/qv_event_request.h"

#include <utility>

#include "common/core/vl_time.h"
#include "common/core/vl_xml.h"

namespace vl::qv::engine {

QVEventRequest::QVEventRequest() : m_nTriggerTime(vl::GetTime()) {}

// The assignment skips the component, so a copy starts with the initial 0 and fails IsValid until
// one is set, even when its source was valid.
QVEventRequest::QVEventRequest(const QVEventRequest& xOther)
    : CXMLObject(xOther), CComparable<QVEventRequest>(xOther), m_nTriggerTime(vl::GetTime()) {
    *this = xOther;
}

QVEventRequest::QVEventRequest(QVEventRequest&& xOther) noexcept
    : CXMLObject(xOther), CComparable<QVEventRequest>(xOther), m_nTriggerTime(xOther.m_nTriggerTime) {
    *this = std::move(xOther);
}

QVEventRequest& QVEventRequest::operator=(QVEventRequest&& xOther) noexcept {
    // Moving a string onto itself would leave its content unspecified.
    if (this == &xOther) return *this;
    m_nVersion = xOther.m_nVersion;
    m_nOperation = xOther.m_nOperation;
    m_nSequence = xOther.m_nSequence;
    m_sEventRecords = std::move(xOther.m_sEventRecords);
    m_nOperationNumber = xOther.m_nOperationNumber;
    m_nComponentNumber = xOther.m_nComponentNumber;
    m_nTriggerTime = xOther.m_nTriggerTime;
    m_sName = std::move(xOther.m_sName);
    m_sGUID = std::move(xOther.m_sGUID);
    return *this;
}

QVEventRequest& QVEventRequest::operator=(const QVEventRequest& xOther) {
    if (this == &xOther) return *this;
    m_nVersion = xOther.m_nVersion;
    m_nOperation = xOther.m_nOperation;
    m_nSequence = xOther.m_nSequence;
    m_sEventRecords = xOther.m_sEventRecords;
    m_nOperationNumber = xOther.m_nOperationNumber;
    m_nComponentNumber = xOther.m_nComponentNumber;
    m_nTriggerTime = xOther.m_nTriggerTime;
    m_sName = xOther.m_sName;
    m_sGUID = xOther.m_sGUID;
    return *this;
}

VLResult QVEventRequest::OnBegin(std::int32_t mode) {
    if (mode == XMLModeSave) {
        // The map binds the unsigned numbers, so without this step a fresh request given
        // SetOperation(4) would be saved with OPERATION 0.
        m_nComponentNumber = static_cast<std::uint32_t>(m_nComponent);
        m_nOperationNumber = static_cast<std::uint32_t>(m_nOperation);
    }
    return VLR_SUCCESS;
}

VLResult QVEventRequest::OnEnd(std::int32_t mode) {
    if (mode == XMLModeLoad) {
        // A COMPONENT of 3 is taken and then refused by IsValid; 8 leaves the earlier component
        // standing.
        if (m_nComponentNumber >= 1 && m_nComponentNumber <= 7) {
            m_nComponent = static_cast<std::int32_t>(m_nComponentNumber);
        }
        m_nOperation = static_cast<std::int32_t>(m_nOperationNumber);
    }
    return IsValid() ? VLR_SUCCESS : VLR_INVALID_DATA;
}

bool QVEventRequest::IsValid() const {
    return m_nComponent == kEventRequestComponentMonitor &&
           (m_nVersion == kEventRequestVersionSingle || m_nVersion == kEventRequestVersionBatch) &&
           m_nOperation == kEventRequestOperationEvents && !m_sEventRecords.empty();
}

VLResult QVEventRequest::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"RECORD"));
    // The order of the entries is the order of the saved elements, and the names must stay for
    // stored rows to load.
    map.push_back(CXMLPropertyMapEntry::Int32(u"VERSION", &m_nVersion));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"COMPONENT", &m_nComponentNumber));
    map.push_back(CXMLPropertyMapEntry::WString(u"GUID", &m_sGUID));
    map.push_back(CXMLPropertyMapEntry::WString(u"NAME", &m_sName));
    map.push_back(CXMLPropertyMapEntry::Int64(u"TRIGGER", &m_nTriggerTime, vl::GetTime()));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"OPERATION", &m_nOperationNumber));
    map.push_back(CXMLPropertyMapEntry::WString(u"EREs", &m_sEventRecords));
    // The stored form of a single-event request keeps its sequence number, so
    // that its duplicate key after a restart is the record's own. Absent in
    // what monitors post: 0.
    map.push_back(CXMLPropertyMapEntry::UInt64(u"SEQUENCE", &m_nSequence));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    return VLR_SUCCESS;
}

// Comparing instead of subtracting keeps the sign right for 64-bit values; batches without
// SEQUENCE hold 0 and compare equal.
std::int32_t QVEventRequest::Compare(const QVEventRequest& xOther) const {
    if (m_nSequence > xOther.m_nSequence) return 1;
    if (m_nSequence < xOther.m_nSequence) return -1;
    return 0;
}

VLResult QVEventRequest::LoadPostedBody(const VLStringWCHAR& sBody) {
    VLResult nResult = LoadFromXML(sBody);
    // Only VLR_INVALID_DATA leads to the second attempt; success and other failures are final.
    if (nResult != VLR_INVALID_DATA) return nResult;
    QVEventRequestLegacy xLegacy;
    // When this fails too, the caller gets the first result and the fields of the first load stay.
    // On success the assignment below keeps the component, which OnEnd took from the first load
    // before refusing it.
    if (VLFailed(xLegacy.LoadFromXML(sBody))) return nResult;
    *this = xLegacy;
    return VLR_SUCCESS;
}

VLResult QVEventRequest::LoadPostedBody(const std::string& sBody, std::string& sStored) {
    sStored.clear();
    // A fresh request reads the batch form exactly as the wide load would
    // on this one: a valid load sets every field, the component to 2 among
    // them. Anything else (the single-event form, refusals, a component this
    // request would keep) is left to the wide way and its result codes.
    QVEventRequest xBatch;
    if (xBatch.LoadFromXMLUTF8(sBody) == VLR_SUCCESS) {
        *this = std::move(xBatch);
        // The assignment leaves the component out, and with 0 in a fresh target the save below
        // would fail validation.
        m_nComponent = xBatch.m_nComponent;
        // A failed save only costs the stored text; the request itself is loaded.
        if (SaveToXMLUTF8(sStored, 0, XMLLayoutFragment) != VLR_SUCCESS) sStored.clear();
        return VLR_SUCCESS;
    }
    const VLResult nResult = LoadPostedBody(UTF8ToWString(sBody));
    if (VLFailed(nResult)) return nResult;
    VLStringWCHAR sXML;
    if (SaveToXML(sXML, 0, XMLLayoutFragment) == VLR_SUCCESS) sStored = WStringToUTF8(sXML);
    return nResult;
}

VLResult QVEventRequestLegacy::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(CXMLPropertyMapEntry::SectionBegin(u"RECORD"));
    map.push_back(CXMLPropertyMapEntry::Int32(u"VERSION", &m_nVersion));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"COMPONENT", &m_nComponentNumber));
    map.push_back(CXMLPropertyMapEntry::WString(u"NAME", &m_sName));
    map.push_back(CXMLPropertyMapEntry::WString(u"GUID", &m_sGUID));
    map.push_back(CXMLPropertyMapEntry::UInt32(u"OPERATION", &m_nOperationNumber));
    map.push_back(CXMLPropertyMapEntry::UInt64(u"SEQUENCE", &m_nSequence));
    CXMLPropertyValue xNow;
    xNow.SetUInt64Value(static_cast<std::uint64_t>(vl::GetTime()));
    // Reads an unsigned number into the signed member; without the element the time taken above
    // applies.
    map.push_back(CXMLPropertyMapEntry(u"TRIGGER", XMLPropUInt64, &m_nTriggerTime, xNow));
    map.push_back(CXMLPropertyMapEntry::WString(u"Event", &m_sEventRecords));
    map.push_back(CXMLPropertyMapEntry::SectionEnd());
    return VLR_SUCCESS;
}

// A VERSION 2 request that carries Event instead of EREs is refused here.
bool QVEventRequestLegacy::IsValid() const {
    return m_nComponent == kEventRequestComponentMonitor && m_nVersion == kEventRequestVersionSingle &&
           m_nOperation == kEventRequestOperationEvents && !m_sEventRecords.empty();
}

}  // namespace vl::qv::engine
