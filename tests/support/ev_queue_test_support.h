// Shared by the monitor's queue tests (change-notify and event-record): the
// store's globals on a fresh folder, and one queue's entry files and
// high-water mark on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "eventmonitor/store/ev_entries.h"
#include "eventmonitor/store/ev_globals.h"
#include "tests/support/ev_test_support.h"

namespace vl::qv::event_monitor::test {

class QueueFolderTest : public TempFolderTest {
protected:
    // The queue's files sit in sQueueFolder (below the test folder) named
    // with pszFilePrefix, its mark in sMarkFile; files are signed as pszSigner.
    QueueFolderTest(const char16_t* pszSigner, std::string sQueueFolder, const char16_t* pszFilePrefix,
                    std::string sMarkFile)
        : m_pszSigner(pszSigner),
          m_sQueueFolder(std::move(sQueueFolder)),
          m_pszFilePrefix(pszFilePrefix),
          m_sMarkFile(std::move(sMarkFile)) {}

    void SetUp() override {
        TempFolderTest::SetUp();
        m_x = Fresh();
    }
    // Globals as a new process makes them: data and log below the test folder.
    std::unique_ptr<EventGlobals> Fresh() {
        auto x = std::make_unique<EventGlobals>();
        x->m_xConfig.SetDataPath(Spec("data"));
        x->m_xConfig.SetLogPath(Spec("log"));
        x->SetSignature(TestSignature(m_pszSigner));
        EXPECT_TRUE(x->ValidateDataPaths());
        return x;
    }
    std::filesystem::path File(std::uint64_t seq) const {
        return std::filesystem::path(
            WStringToUTF8(MakeEntryFileSpec(Spec(m_sQueueFolder), m_pszFilePrefix, seq)));
    }
    std::string Mark() const { return ReadBytes(Path(m_sMarkFile)); }

    const char16_t* const m_pszSigner;
    const std::string m_sQueueFolder;
    const char16_t* const m_pszFilePrefix;
    const std::string m_sMarkFile;
    std::unique_ptr<EventGlobals> m_x;
};

}  // namespace vl::qv::event_monitor::test
