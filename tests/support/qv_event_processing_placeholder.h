// The engine's event processing until the event processor exists: it keeps
// the accepting, processing, parser and backfill flags under one lock and
// executes nothing, so what depends on those flags (Setup Mode, shutdown,
// group synchronization) behaves as it will with the processor.
#pragma once

#include "common/core/vl_sync.h"
#include "engine/core/qv_event_processing.h"

namespace vl::qv::engine {

class EventProcessingPlaceholder : public EventProcessing, public CMTACritSecImpl {
public:
    void SetAccepting(const VLStringWCHAR& sReason, bool bAccepting) override;
    bool IsAccepting() override;
    VLStringWCHAR GetNotAcceptingReason() override;
    bool Start() override;
    VLResult StartProcessing() override;
    bool IsProcessing() override;
    VLStringWCHAR GetStopReason() override;
    bool IsIncomingEventParserStopped() override;
    VLResult Shutdown() override;
    VLResult LoadObjectTransactionMap() override { return VLR_SUCCESS; }
    bool StartBackfill() override;
    void StopBackfill() override;
    bool IsBackfillRunning() override;
    bool DetachLogger() override { return true; }

private:
    template <class T>
    T Read(const T& xField);

    bool m_bAccepting = true;  // as the processor starts
    VLStringWCHAR m_sNotAcceptingReason;
    bool m_bProcessing = false;
    VLStringWCHAR m_sStopReason;
    bool m_bParserRunning = false;
    bool m_bBackfillRunning = false;
};

}  // namespace vl::qv::engine
