/*
 * Gathers result items for a task and moves them into its result list a bucket at a time, and also
 * walks repeated elements in a text. Adding an item appends it and then tries an unforced flush,
 * while destruction forces out the remainder. Flush takes the dumper's own lock first and the
 * task's lock inside it.
 */
#include "engine/webui/qv_ui_task_bucket.h"

#include "common/core/vl_xml.h"

namespace vl::qv::ui {

VLTaskBucketDumper::VLTaskBucketDumper(const VLTaskItem& xTask, const VLStringWCHAR& sRequest)
    : m_xTask(xTask) {
    if (GetXMLElementUInt32(sRequest, u"NUMITEMS", m_nBucketSize) != 0) m_nBucketSize = kDefaultBucketSize;
}

VLTaskBucketDumper::~VLTaskBucketDumper() {
    Flush(true);
    m_xTask.ReleaseData();
}

VLResult VLTaskBucketDumper::AddItem(const VLStringWCHAR& sItem) {
    return AddItemUTF8(WStringToUTF8(sItem));
}

VLResult VLTaskBucketDumper::AddItemUTF8(const std::string& sItem) {
    CMTALock lock(this);
    if (!lock) return VLR_SYNC_FAILURE;
    // Both calls lock the dumper again while this method holds it, so the lock has to be
    // re-entrant.
    AppendPending(sItem);
    return Flush(false);
}

VLResult VLTaskBucketDumper::AppendPending(const std::string& sItem) {
    CMTALock lock(this);
    if (!lock) return VLR_SYNC_FAILURE;
    m_lstPending.push_back(sItem);
    ++m_nPending;
    return 0;
}

VLResult VLTaskBucketDumper::Flush(bool bForce) {
    CMTALock lock(this);
    if (!lock) return VLR_SYNC_FAILURE;
    if (m_nPending == 0 || m_lstPending.empty()) return 0;
    // With NUMITEMS 3 the first two items wait and the third sends all three; a bucket size of 0
    // or 1 sends each item at once.
    if (!bForce && static_cast<std::uint32_t>(m_nPending) < m_nBucketSize) return 0;
    if (!m_xTask.IsValid() || !m_xTask.LockWait()) return VLR_SYNC_FAILURE;
    // An interrupted task gets nothing: the items stay pending, and the destructor's forced flush
    // has to pass this same check.
    const VLResult r = m_xTask.CheckInterrupt();
    if (r != 0) {
        m_xTask.Unlock();
        return r;
    }
    m_xTask.AddResultDataItems(m_lstPending);
    Clear();
    m_xTask.Unlock();
    return 0;
}

VLResult VLTaskBucketDumper::Clear() {
    CMTALock lock(this);
    if (!lock) return VLR_SYNC_FAILURE;
    m_lstPending.clear();
    m_nPending = 0;
    return 0;
}

VLStringWCHAR MakeXMLTag(const VLStringWCHAR& sName, bool bClosing) {
    return (bClosing ? VLStringWCHAR(u"</") : VLStringWCHAR(u"<")) + sName + u">";
}

VLResult ExtractNextXMLElement(const VLStringWCHAR& sText, const VLStringWCHAR& sTag, std::size_t& nPosition,
                               VLStringWCHAR& sValue) {
    const VLStringWCHAR sOpen = MakeXMLTag(sTag, false);
    const VLStringWCHAR sClose = MakeXMLTag(sTag, true);
    sValue.clear();
    if (nPosition > sText.size()) return VLR_DATA_NOT_AVAILABLE;
    const std::size_t nOpen = sText.find(sOpen, nPosition);
    if (nOpen == VLStringWCHAR::npos) return VLR_DATA_NOT_AVAILABLE;
    const std::size_t nStart = nOpen + sOpen.size();
    // The first closing tag ends the value, so elements of the same name do not nest. For a single
    // Entry element holding "a" at position 0, nStart is 7, nClose is 8 and nPosition becomes 16.
    const std::size_t nClose = sText.find(sClose, nOpen);
    if (nClose == VLStringWCHAR::npos) {
        // Unclosed: the rest of the text is the value, and nothing follows it.
        sValue = sText.substr(nStart);
        nPosition = sText.size();
        return 0;
    }
    sValue = sText.substr(nStart, nClose - nStart);
    nPosition = nClose + sClose.size();
    return 0;
}

}  // namespace vl::qv::ui
