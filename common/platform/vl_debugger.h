// Debugger output: lines go to stderr, and only while a tracer (debugger) is
// attached to the process.
#pragma once

#include "common/core/vl_format.h"
#include "common/core/vl_result.h"

namespace vl::platform {

// True when /proc/self/status names a non-zero TracerPid.
bool IsDebuggerAttached();

// Writes the line and "\r\n" (UTF-8) to stderr when a debugger is attached.
// 0; -3 when the write raised an exception.
VLResult OutputDebugLine(const VLStringWCHAR& line);

}  // namespace vl::platform
