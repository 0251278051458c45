// A test event monitor that speaks the monitor's side of the engine link
// byte for byte: it heartbeats with the monitor's heartbeat request and
// reads the reply by the monitor's own rules (common/ext VLHeartBeat), and it
// keeps a queue of event records with increasing sequence numbers that it
// posts to "/QV/EVENT" with the monitor's own request builder, in batches of
// the batch size the engine gave (the single-event form for 0). Entries leave
// the queue only on an acknowledgement; everything else is sent again. A lost
// reply can be played: the last acknowledged batch is sent once more.
//
// One object is one monitor (name and computer GUID). Not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ext/vl_heartbeat_client.h"
#include "common/net/vl_heartbeat.h"
#include "common/net/vl_httpx_client.h"
#include "common/net/vl_xml_signature.h"
#include "eventmonitor/store/ev_entries.h"

namespace qvtest {

using vl::VLStringWCHAR;

struct TestMonitorLink {
    VLStringWCHAR sHost = u"127.0.0.1";
    std::uint16_t nPort = 0;
    bool bSecure = false;
    std::string sCAFile;  // the engine's certificate must chain to it (TLS)
    vl::VLXMLMessageSignature xSignature;
};

// What the engine answered to one post of event records.
struct EventPostResult {
    vl::VLResult nResult = 0;   // the post's own failure (network, 7 for a non-200 reply); 0 when answered
    std::int32_t nStatus = -1;  // STATUS of the reply: 0 ACK, 1 not accepting, other NAK
    std::size_t nSent = 0;      // records in the request
};

class TestMonitor {
public:
    // sName: the NetBIOS name; sGUID: the computer object's GUID text.
    TestMonitor(const TestMonitorLink& xLink, const VLStringWCHAR& sName, const VLStringWCHAR& sGUID,
                const VLStringWCHAR& sDomainFDN);
    TestMonitor(const TestMonitor&) = delete;
    TestMonitor& operator=(const TestMonitor&) = delete;

    // The engine's port, for an engine that listens anew (a connection kept
    // alive is dropped).
    void SetPort(std::uint16_t nPort);

    // The request the monitor's heartbeat worker sends.
    vl::VLHeartBeatRequest HeartBeatRequest() const;
    // One exchange; the reply's fields are in Reply(). 0 when a reply came.
    vl::VLResult HeartBeat();
    const vl::VLHeartBeat& Reply() const { return m_xHeartBeat; }
    bool IsAuthorized() const { return m_xHeartBeat.m_nStatus == 0 && m_xHeartBeat.m_nCmdStatus == 0; }

    // Appends a record (the text from <Event> to </Event>) under the next
    // sequence number and returns that number.
    std::uint64_t Enqueue(const std::string& sEventRecord);
    std::size_t QueueSize() const { return m_xQueue.size(); }
    std::uint64_t NextSequence() const { return m_nNextSequence; }
    void SetNextSequence(std::uint64_t n) { m_nNextSequence = n; }

    // Posts the head of the queue (batch size from the last heartbeat, or the
    // override below) and drops it on ACK.
    EventPostResult SendHead();
    // Sends the last acknowledged batch again, as after a lost reply.
    EventPostResult ReplayLastAcknowledged();
    // Overrides the batch size of the heartbeat reply (-1: use the reply's).
    void SetBatchSize(std::int64_t n) { m_nBatchSizeOverride = n; }
    std::uint32_t BatchSize() const;

    // The request body the monitor posts for these entries.
    std::string EventRequestBody(const std::vector<vl::qv::event_monitor::EventRecordEntry>& xEntries,
                                 bool bSingleEvent) const;
    // Posts a ready body to "/QV/EVENT" and reads the reply's STATUS.
    EventPostResult PostEvents(const std::string& sBody, std::size_t nRecords);

private:
    void ConfigureClient(vl::VLHTTPxSimpleClient& xClient, const char16_t* pszPath);
    EventPostResult Send(const std::vector<vl::qv::event_monitor::EventRecordEntry>& xEntries);

    TestMonitorLink m_xLink;
    VLStringWCHAR m_sName;
    VLStringWCHAR m_sGUID;
    VLStringWCHAR m_sDomainFDN;
    vl::VLHeartBeat m_xHeartBeat;
    vl::VLHTTPxSimpleClient m_xEventClient;
    std::deque<vl::qv::event_monitor::EventRecordEntry> m_xQueue;
    std::vector<vl::qv::event_monitor::EventRecordEntry> m_xLastAcknowledged;
    std::uint64_t m_nNextSequence = 1;
    std::int64_t m_nBatchSizeOverride = -1;
};

}  // namespace qvtest
