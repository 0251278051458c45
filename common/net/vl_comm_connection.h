// The abstract connection that the deadline watchdog aborts; the HTTP
// connection implements it.
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"

namespace vl::comm {

class IVLCommConnection {
public:
    virtual ~IVLCommConnection() = default;
    virtual std::int32_t GetTransportType() = 0;
    virtual VLResult Connect() = 0;
    virtual bool IsConnected() = 0;
    virtual bool Disconnect() = 0;
    virtual bool IsSecure() = 0;
    // Called by the watchdog thread while the connection is registered: must
    // not block for long and must make a blocked transport call return (the
    // transport's Abort: shutdown of the socket, the owner closes it later).
    virtual bool Abort() = 0;
    virtual std::int32_t GetLastCommError() = 0;
};

}  // namespace vl::comm
