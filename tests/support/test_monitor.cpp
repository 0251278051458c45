/*
 * Two clients share one link: the heartbeat client fetches the batch size, and the event client
 * posts the queued records. SendHead copies entries from the front of the queue, Send picks the
 * request form, and PostEvents does the exchange and extracts the status. Only a status of 0 moves
 * the copied entries from the queue to the last acknowledged batch, which ReplayLastAcknowledged
 * can post again.
 */
#include "tests/support/test_monitor.h"

#include "common/core/vl_xml.h"
#include "common/net/vl_event_component.h"
#include "eventmonitor/link/ev_sender.h"

namespace qvtest {

using vl::qv::event_monitor::EventRecordEntry;

TestMonitor::TestMonitor(const TestMonitorLink& xLink, const VLStringWCHAR& sName, const VLStringWCHAR& sGUID,
                         const VLStringWCHAR& sDomainFDN)
    : m_xLink(xLink), m_sName(sName), m_sGUID(sGUID), m_sDomainFDN(sDomainFDN) {
    ConfigureClient(m_xHeartBeat.m_xClient, u"/QV/HB");
    m_xHeartBeat.SetSignature(m_xLink.xSignature);
    ConfigureClient(m_xEventClient, u"/QV/EVENT");
    m_xEventClient.Client().SetNoSignatureRequired(false);
    m_xEventClient.Client().SetSignature(m_xLink.xSignature);
}

void TestMonitor::ConfigureClient(vl::VLHTTPxSimpleClient& xClient, const char16_t* pszPath) {
    xClient.SetHost(m_xLink.sHost);
    xClient.Client().SetPort(m_xLink.nPort);
    xClient.Client().SetSecure(m_xLink.bSecure);
    xClient.Client().SetCAFile(m_xLink.sCAFile);
    xClient.Client().SetXMLMessaging(true);
    xClient.Client().SetTimeout(30);
    xClient.SetPath(pszPath);
}

void TestMonitor::SetPort(std::uint16_t nPort) {
    // An unchanged port returns early, so connections that are still alive are kept.
    if (nPort == m_xLink.nPort) return;
    m_xLink.nPort = nPort;
    // A connection kept alive goes with the old port.
    for (vl::VLHTTPxSimpleClient* p : {&m_xHeartBeat.m_xClient, &m_xEventClient}) {
        p->Client().Shutdown();
        p->Client().SetPort(nPort);
    }
}

vl::VLHeartBeatRequest TestMonitor::HeartBeatRequest() const {
    vl::VLHeartBeatRequest x;
    x.SetComponent(vl::ComponentTypeEventMonitor);
    x.SetServer(m_sName);
    x.SetServerVersion(u"1.0.0.1");
    x.SetServerPlatform(2);
    x.SetServerOSVersion(u"Linux");
    x.SetHTTPPort(0);
    x.SetHTTPSPort(0);
    x.SetTargetServer(m_sDomainFDN);
    x.SetGUID(m_sGUID);
    // The watchdog's status of a monitor that has just started.
    vl::qv::event_monitor::EventComponentStatus xStatus;
    x.GetComponentStatus().Assign(xStatus);
    return x;
}

// The request is built anew each time with a default status, so every heartbeat reports a monitor
// that has just started.
vl::VLResult TestMonitor::HeartBeat() {
    return m_xHeartBeat.DoHeartBeat(HeartBeatRequest());
}

std::uint64_t TestMonitor::Enqueue(const std::string& sEventRecord) {
    EventRecordEntry x(m_xLink.xSignature);
    x.m_nSequence = m_nNextSequence++;
    x.m_sEventRecord = sEventRecord;
    m_xQueue.push_back(x);
    return x.m_nSequence;
}

// An override of 0 counts as set and selects the single-event form; only a negative one falls back
// to the heartbeat's value.
std::uint32_t TestMonitor::BatchSize() const {
    return m_nBatchSizeOverride >= 0 ? static_cast<std::uint32_t>(m_nBatchSizeOverride)
                                     : m_xHeartBeat.m_nEventRecordBatchSize;
}

std::string TestMonitor::EventRequestBody(const std::vector<EventRecordEntry>& xEntries,
                                          bool bSingleEvent) const {
    return vl::qv::event_monitor::BuildEventRecordRequest(xEntries, bSingleEvent, m_sGUID, m_sName);
}

// The record count is only copied into the result and is not checked against the body. When the
// post fails, or the reply has no readable RESULT with a STATUS, nResult holds a failure, so
// callers must test it before nStatus.
EventPostResult TestMonitor::PostEvents(const std::string& sBody, std::size_t nRecords) {
    EventPostResult r;
    r.nSent = nRecords;
    std::string sType, sReply, sResult;
    r.nResult = m_xEventClient.Post(sBody, sType, sReply);
    if (vl::VLFailed(r.nResult)) return r;
    if (vl::VLFailed(vl::GetXMLElementA(sReply, "RESULT", sResult)) ||
        vl::VLFailed(vl::GetXMLElementInt32A(sResult, "STATUS", r.nStatus)))
        r.nResult = vl::VLR_INVALID_DATA;
    return r;
}

// The form follows the batch size at the time of this call, also for a replay.
EventPostResult TestMonitor::Send(const std::vector<EventRecordEntry>& xEntries) {
    return PostEvents(EventRequestBody(xEntries, BatchSize() == 0), xEntries.size());
}

EventPostResult TestMonitor::SendHead() {
    // With a batch size of 5 and 3 queued records this gives 3; with a batch size of 0 it gives 1.
    // An empty queue gives 0, and nothing is posted.
    const std::size_t nCount = std::min<std::size_t>(BatchSize() == 0 ? 1 : BatchSize(), m_xQueue.size());
    if (nCount == 0) return EventPostResult{vl::VLR_INVALID_PARAMETER, -1, 0};
    const std::vector<EventRecordEntry> xEntries(m_xQueue.begin(),
                                                 m_xQueue.begin() + static_cast<std::ptrdiff_t>(nCount));
    const EventPostResult r = Send(xEntries);
    // Both tests are needed, since an answered post can still carry a refusal. In that case the
    // queue and the last acknowledged batch stay as they were, and the next call starts from the
    // same head.
    if (vl::VLSucceeded(r.nResult) && r.nStatus == 0) {
        m_xQueue.erase(m_xQueue.begin(), m_xQueue.begin() + static_cast<std::ptrdiff_t>(nCount));
        m_xLastAcknowledged = xEntries;
    }
    return r;
}

// Neither the queue nor the stored batch changes here whatever the answer, so the same batch can
// be replayed repeatedly. Before the first acknowledgement there is nothing to send, and the call
// fails without posting.
EventPostResult TestMonitor::ReplayLastAcknowledged() {
    if (m_xLastAcknowledged.empty()) return EventPostResult{vl::VLR_INVALID_PARAMETER, -1, 0};
    return Send(m_xLastAcknowledged);
}

}  // namespace qvtest
