// An event monitor's event record request as posted to "/QV/EVENT": the batch
// form (VERSION 2, a list of ERE records in EREs) or the older single-event
// form (VERSION 1, one record in Event with its SEQUENCE). The engine keeps
// every request in the QVEventRequest form; that form is also what the event
// processor stores in pending_events and reads back after a restart.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_comparable.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml_persistence.h"

namespace vl::qv::engine {

// The component type of an event monitor and the one operation a request may
// carry (event records).
inline constexpr std::int32_t kEventRequestComponentMonitor = 2;
inline constexpr std::int32_t kEventRequestOperationEvents = 4;
inline constexpr std::int32_t kEventRequestVersionSingle = 1;
inline constexpr std::int32_t kEventRequestVersionBatch = 2;

class QVEventRequest : public CXMLObject, public CComparable<QVEventRequest> {
public:
    // Trigger time now, everything else empty.
    QVEventRequest();
    QVEventRequest(const QVEventRequest& xOther);
    // As the copy, taking the texts over (the intake queues a request so).
    QVEventRequest(QVEventRequest&& xOther) noexcept;
    // Copies everything but the component: the target keeps its own.
    QVEventRequest& operator=(const QVEventRequest& xOther);
    QVEventRequest& operator=(QVEventRequest&& xOther) noexcept;
    ~QVEventRequest() override = default;

    // Saving writes component and operation into their XML numbers; loading
    // takes them back (the component only for 1 to 7). Both then validate:
    // 45 unless the request is valid.
    VLResult OnBegin(std::int32_t mode) override;
    VLResult OnEnd(std::int32_t mode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;
    // By sequence number, unsigned.
    std::int32_t Compare(const QVEventRequest& xOther) const override;

    // Reads a posted body: the batch form first, then the single-event form
    // (whose fields are copied in, keeping the component of the first load).
    // 45 when it is neither; the persistence layer's code when the text is no
    // XML.
    VLResult LoadPostedBody(const VLStringWCHAR& sBody);
    // The same on the posted UTF-8 text, and on success sStored the UTF-8 of
    // the stored form (SaveToXML, fragment layout; empty when that fails).
    // The batch form is read and written on the UTF-8 text itself, which
    // gives the same request and bytes as the wide round trip without its
    // cost; the single-event form and every refusal take the wide way.
    VLResult LoadPostedBody(const std::string& sBody, std::string& sStored);

    std::int32_t GetComponent() const { return m_nComponent; }
    void SetComponent(std::int32_t nComponent) { m_nComponent = nComponent; }
    std::int32_t GetVersion() const { return m_nVersion; }
    void SetVersion(std::int32_t nVersion) { m_nVersion = nVersion; }
    std::int32_t GetOperation() const { return m_nOperation; }
    void SetOperation(std::int32_t nOperation) { m_nOperation = nOperation; }
    std::uint64_t GetSequence() const { return m_nSequence; }
    void SetSequence(std::uint64_t nSequence) { m_nSequence = nSequence; }
    // The record text (EREs, or Event of the single-event form), unescaped.
    const VLStringWCHAR& GetEREs() const { return m_sEventRecords; }
    void SetEREs(const VLStringWCHAR& sRecords) { m_sEventRecords = sRecords; }
    VLStringWCHAR GetName() const { return m_sName; }
    void SetName(const VLStringWCHAR& sName) { m_sName = sName; }
    VLStringWCHAR GetGUID() const { return m_sGUID; }
    void SetGUID(const VLStringWCHAR& sGUID) { m_sGUID = sGUID; }
    // Whose sequence numbers the records' duplicate keys count: the sending
    // monitor's GUID as the registry keys it (upper case), which the intake
    // checked against the sender; the NAME of a request stored without one.
    VLStringWCHAR GetDuplicateKeyOwner() const {
        return m_sGUID.empty() ? m_sName : UpperCasedWString(m_sGUID);
    }
    std::int64_t GetTriggerTime() const { return m_nTriggerTime; }
    void SetTriggerTime(std::int64_t nTime) { m_nTriggerTime = nTime; }

protected:
    virtual bool IsValid() const;

    std::int32_t m_nComponent = 0;
    std::int32_t m_nVersion = 0;
    std::int32_t m_nOperation = 0;
    std::uint64_t m_nSequence = 0;
    VLStringWCHAR m_sEventRecords;
    VLStringWCHAR m_sName;
    VLStringWCHAR m_sGUID;
    std::int64_t m_nTriggerTime;
    std::uint32_t m_nComponentNumber = 0;
    std::uint32_t m_nOperationNumber = 0;
};

// The single-event form: the same fields with the record in Event and its
// SEQUENCE; only VERSION 1 is valid.
class QVEventRequestLegacy : public QVEventRequest {
public:
    QVEventRequestLegacy() = default;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

protected:
    bool IsValid() const override;
};

}  // namespace vl::qv::engine
