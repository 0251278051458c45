/*
 * Writes debug text to stderr only while the kernel reports a tracer for this process. Every
 * output call reads /proc/self/status anew, so attaching or detaching a debugger takes effect at
 * the next line.
 */
#include "common/platform/vl_debugger.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/core/vl_string.h"

namespace vl::platform {

bool IsDebuggerAttached() {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) return false;
    char line[256];
    bool attached = false;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            // Stays 0 when no number can be parsed, which counts as not attached.
            long pid = 0;
            std::sscanf(line + 10, "%ld", &pid);
            attached = pid != 0;
            break;
        }
    }
    std::fclose(f);
    return attached;
}

VLResult OutputDebugLine(const VLStringWCHAR& line) {
    try {
        if (!IsDebuggerAttached()) return VLR_SUCCESS;
        std::string bytes = WStringToUTF8(line);
        bytes += "\r\n";
        // One lock for all callers keeps lines written here by different threads from mixing.
        static std::mutex lock;
        std::lock_guard<std::mutex> guard(lock);
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
        std::fflush(stderr);
        return VLR_SUCCESS;
    } catch (...) {
        return VLR_EXCEPTION;
    }
}

}  // namespace vl::platform
