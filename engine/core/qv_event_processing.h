// What the engine's core asks of event processing: whether event records are
// accepted, whether events are executed, the incoming-event parser, the
// backfill processor and the detach of the log handle at logger release; and
// the two calls an event makes into the processor. The
// event processor implements it; the engine globals hold one and hand it out
// (QVGlobalState::GetEventProcessing).
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::qv::engine {

class EventProcessing {
public:
    virtual ~EventProcessing() = default;

    // Switches the accepting of event records when the flag changes: off keeps
    // the reason, on clears it.
    virtual void SetAccepting(const VLStringWCHAR& sReason, bool bAccepting) = 0;
    virtual bool IsAccepting() = 0;
    // The reason given when accepting was last switched off.
    virtual VLStringWCHAR GetNotAcceptingReason() = 0;
    // Unless the incoming-event parser runs, reloads the pending events and
    // starts it.
    virtual bool Start() = 0;
    // Starts executing events.
    virtual VLResult StartProcessing() = 0;
    // Whether events are being executed; false before processing has been
    // started and after it has been stopped. Long directory work (a group
    // synchronization) asks before every write and stops when it turns false.
    virtual bool IsProcessing() = 0;
    // Why processing was last stopped ("Engine Shutdown" when the engine
    // stops); empty while it runs or when it never said.
    virtual VLStringWCHAR GetStopReason() { return VLStringWCHAR(); }
    virtual bool IsIncomingEventParserStopped() = 0;
    // Stops processing ("Engine Shutdown") and the parser and waits for it. 0.
    virtual VLResult Shutdown() = 0;
    // Reads the stored transactions into the per-object map.
    virtual VLResult LoadObjectTransactionMap() = 0;
    virtual bool StartBackfill() = 0;
    virtual void StopBackfill() = 0;
    virtual bool IsBackfillRunning() = 0;
    // Lets go of the engine logger's handle before the logger is released.
    virtual bool DetachLogger() = 0;

    // What an event asks of the processor (never while holding its own lock).
    // Copies the event's policy id into its entry of the per-object
    // transaction map: -2.
    virtual VLResult UpdateObjectTransactionPolicy(const VLStringWCHAR& /*sObjectGUID*/,
                                                   std::int64_t /*nTransactionID*/,
                                                   std::int64_t /*nPolicyID*/) {
        return VLR_NO_OPERATION;
    }
    // True once the processor shuts down: an event's row writes stop retrying.
    virtual bool IsShuttingDown() { return false; }
};

}  // namespace vl::qv::engine
