// For tests: a started logger in a temporary folder that takes every level of
// one category; Lines() stops it and hands back the lines' message texts.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/core/vl_string.h"
#include "common/runtime/vl_logger.h"

namespace vl::qv::event_monitor::test {

// Collects what code under test logs, so that a test can search it as text. The constructor sets
// up and starts the logger, the test passes Logger() to the code, and Lines() ends logging and
// reads the files back for Has() and Count(). Logger() returns null from then on, so the code
// under test must be done with the pointer first.
class LogCapture {
public:
    LogCapture(VLLogCategory nCategory, const char16_t* pszName) {
        // Process id and counter keep captures apart: the second one in process 4711 gets
        // "qv_logcap_4711_2".
        m_dir = std::filesystem::temp_directory_path() /
                ("qv_logcap_" + std::to_string(::getpid()) + "_" + std::to_string(++Counter()));
        std::filesystem::create_directories(m_dir);
        m_pLogger = new VLLogger();
        m_pLogger->SetUseUTCTime(true);
        m_pLogger->Configure(u"QVTest", UTF8ToWString(m_dir.string()), u"capture", 1, 0, 0);
        m_pLogger->AddCategory(nCategory, pszName);
        m_pLogger->SetLogFileDefaultLevel(8);
        m_pLogger->SetConErrDefaultLevel(0);
        m_pLogger->SetEventlogDefaultLevel(0);
        m_pLogger->Start();
    }
    ~LogCapture() {
        Stop();
        std::error_code ec;
        // The error code overload doesn't throw on a failed removal, which in a destructor would
        // end the program.
        std::filesystem::remove_all(m_dir, ec);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    VLLogger* Logger() const { return m_pLogger; }

    // Every line written so far (the logger stops: take the lines once).
    std::vector<std::string> Lines() {
        Stop();
        std::vector<std::string> x;
        for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
            // is_regular_file() follows links, so a link to a log file would otherwise add its
            // lines twice.
            if (e.is_symlink() || !e.is_regular_file()) continue;
            std::ifstream in(e.path());
            for (std::string s; std::getline(in, s);) x.push_back(s);
        }
        return x;
    }
    static bool Has(const std::vector<std::string>& xLines, const std::string& sPart) {
        for (const auto& s : xLines)
            if (s.find(sPart) != std::string::npos) return true;
        return false;
    }
    static std::size_t Count(const std::vector<std::string>& xLines, const std::string& sPart) {
        std::size_t n = 0;
        // Counts lines, not occurrences: a line holding the text twice adds 1.
        for (const auto& s : xLines) n += s.find(sPart) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    static int& Counter() {
        static int n = 0;
        return n;
    }
    void Stop() {
        // Lines() may have stopped it already when the destructor comes here.
        if (m_pLogger == nullptr) return;
        m_pLogger->Stop(false);
        m_pLogger->Release();
        m_pLogger = nullptr;
    }

    std::filesystem::path m_dir;
    VLLogger* m_pLogger = nullptr;
};

}  // namespace vl::qv::event_monitor::test
