// The "FSTools" log category (0x8002) of the file-system library.
//
// The log handle itself lives in the service runtime, which sits above this
// library; the runtime installs a writer here at start-up. Until one is
// installed, lines at or below the console level (default 3, Error) go to
// standard error so that failures are never silent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/vl_format.h"
#include "common/core/vl_result.h"

namespace vl::fs {

inline constexpr std::uint16_t kFSToolsLogCategory = 0x8002;

// Writes one ready-made message at a level (1 Fatal .. 8 Debug).
using FSToolsLogWriter = VLResult (*)(std::uint32_t nLevel, const VLStringWCHAR& sMessage);
// Writes Warning lines, each prefixed "caption - " when the caption is not empty.
using FSToolsWarningLinesWriter = VLResult (*)(const VLStringWCHAR& sCaption,
                                               const std::vector<VLStringWCHAR>& lines);

// Installs (or, with null, removes) the writers; thread-safe.
void SetFSToolsLogWriters(FSToolsLogWriter pWriter, FSToolsWarningLinesWriter pLinesWriter);
// Level up to which messages go to stderr while no writer is installed.
void SetFSToolsConsoleLevel(std::uint32_t nLevel);

VLResult LogFSToolsText(std::uint32_t nLevel, const VLStringWCHAR& sMessage);

template <typename... A>
VLResult LogFSTools(std::uint32_t nLevel, const char16_t* pFormat, const A&... args) {
    VLStringWCHAR s;
    FormatWString(s, pFormat, args...);
    return LogFSToolsText(nLevel, s);
}

// The "Security" category (0x8009) of the security layers, written the same
// way: through a writer the runtime installs, else to stderr.
inline constexpr std::uint16_t kSecurityLogCategory = 0x8009;
void SetSecurityLogWriter(FSToolsLogWriter pWriter);
VLResult LogSecurityText(std::uint32_t nLevel, const VLStringWCHAR& sMessage);

template <typename... A>
VLResult LogSecurity(std::uint32_t nLevel, const char16_t* pFormat, const A&... args) {
    VLStringWCHAR s;
    FormatWString(s, pFormat, args...);
    return LogSecurityText(nLevel, s);
}

// Writes the texts as Warning lines of the FSTools category.
VLResult LogFSToolsWarningLines(const VLStringWCHAR& sCaption, const std::vector<VLStringWCHAR>& lines);

}  // namespace vl::fs
