/*
 * Routes log messages to writers that are installed at run time, and falls back to standard error
 * while none is set. The setters and the logging functions share the writer pointers under one
 * mutex. A logging function copies the pointer under the lock and calls it after the lock is
 * released, so a writer may itself log or install writers without a deadlock. The console level is
 * a separate atomic and filters only the fallback.
 */
#include "common/fs/vl_fs_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vl::fs {
namespace {

std::mutex& WriterLock() {
    static std::mutex m;
    return m;
}
FSToolsLogWriter g_pWriter = nullptr;
FSToolsWarningLinesWriter g_pLinesWriter = nullptr;
FSToolsLogWriter g_pSecurityWriter = nullptr;
std::atomic<std::uint32_t> g_nConsoleLevel{3};

VLResult WriteToStdErr(std::uint32_t nLevel, const VLStringWCHAR& sMessage,
                       const char16_t* pszCategory = u"FSTools") {
    // A lower number is more severe: at the default of 3, level 3 is printed and level 4 is
    // dropped. A dropped line still returns 0.
    if (nLevel > g_nConsoleLevel.load()) return 0;
    std::string s;
    FormatUTF8String(s, u"%ls [%u] %ls\n", VLStringWCHAR(pszCategory), nLevel, sMessage);
    if (std::fputs(s.c_str(), stderr) < 0) return 253;
    return 0;
}

}  // namespace

void SetFSToolsLogWriters(FSToolsLogWriter pWriter, FSToolsWarningLinesWriter pLinesWriter) {
    std::lock_guard<std::mutex> g(WriterLock());
    g_pWriter = pWriter;
    g_pLinesWriter = pLinesWriter;
}

void SetFSToolsConsoleLevel(std::uint32_t nLevel) {
    g_nConsoleLevel.store(nLevel);
}

VLResult LogFSToolsText(std::uint32_t nLevel, const VLStringWCHAR& sMessage) {
    FSToolsLogWriter p;
    {
        std::lock_guard<std::mutex> g(WriterLock());
        p = g_pWriter;
    }
    return p ? p(nLevel, sMessage) : WriteToStdErr(nLevel, sMessage);
}

void SetSecurityLogWriter(FSToolsLogWriter pWriter) {
    std::lock_guard<std::mutex> g(WriterLock());
    g_pSecurityWriter = pWriter;
}

VLResult LogSecurityText(std::uint32_t nLevel, const VLStringWCHAR& sMessage) {
    FSToolsLogWriter p;
    {
        std::lock_guard<std::mutex> g(WriterLock());
        p = g_pSecurityWriter;
    }
    return p ? p(nLevel, sMessage) : WriteToStdErr(nLevel, sMessage, u"Security");
}

VLResult LogFSToolsWarningLines(const VLStringWCHAR& sCaption, const std::vector<VLStringWCHAR>& lines) {
    FSToolsWarningLinesWriter pLines;
    FSToolsLogWriter p;
    {
        std::lock_guard<std::mutex> g(WriterLock());
        pLines = g_pLinesWriter;
        p = g_pWriter;
    }
    if (pLines) return pLines(sCaption, lines);
    for (const auto& sLine : lines) {
        VLStringWCHAR s;
        if (sCaption.empty() && p) {
            s = sLine;
        } else {
            FormatWString(s, u"%ls - %ls", sCaption, sLine);
        }
        // Without a writer these level 4 lines appear only once the console level is raised to 4
        // or more.
        VLResult r = p ? p(4, s) : WriteToStdErr(4, s);
        // The first failed line ends the loop, so the lines after it are not written.
        if (VLFailed(r)) return r;
    }
    return 0;
}

}  // namespace vl::fs
