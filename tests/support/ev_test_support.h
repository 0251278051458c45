// Shared by the event monitor service's unit tests: a fresh folder per test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/core/vl_string.h"
#include "common/net/vl_event_component.h"
#include "common/net/vl_xml_signature.h"

namespace vl::qv::event_monitor::test {

// The signature a test's files and messages are signed with.
inline VLXMLMessageSignature TestSignature(const char16_t* pszIdentity, const char16_t* pszKeyA = u"a",
                                           const char16_t* pszKeyB = u"b") {
    VLXMLMessageSignature x;
    x.Set(pszIdentity, pszKeyA, pszKeyB);
    return x;
}

// Gives each object type the filter has no include list for one of a GUID of
// no object: a type without an include list lets every object of it pass,
// and a first start reports every object its filter lets through (on the
// shared test DC, thousands of other tests' objects). False when the filter
// refuses one.
inline bool IncludeNoOtherObjects(EventMonitorFilter& x) {
    for (std::uint32_t eType = 1; eType <= 9; ++eType) {
        if (x.HasIncludedObjectsOfType(eType)) continue;
        if (!x.AddIncludedObject(
                u"{0BADC0DE-0000-0000-0000-00000000000" + UTF8ToWString(std::to_string(eType)).append(u"}"),
                eType))
            return false;
    }
    return true;
}

// Sets or clears a folder's immutable flag (false where the file system has
// none): even root cannot remove or add a file in an immutable folder.
inline bool SetImmutable(const std::filesystem::path& dir, bool bOn) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int nFlags = 0;
    bool bOk = ::ioctl(fd, FS_IOC_GETFLAGS, &nFlags) == 0;
    nFlags = bOn ? (nFlags | FS_IMMUTABLE_FL) : (nFlags & ~FS_IMMUTABLE_FL);
    bOk = bOk && ::ioctl(fd, FS_IOC_SETFLAGS, &nFlags) == 0;
    ::close(fd);
    return bOk;
}

// A folder name of the running test, unique per process: suite and test
// name, parameterized ones ("Forms/Suite", "Name/0") with "/" as "_", so
// that the folder sits directly in the temporary folder and its removal
// leaves nothing behind.
inline std::string TestFolderName(const std::string& sPrefix) {
    const ::testing::TestInfo* p = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string s = sPrefix + std::to_string(::getpid()) + "_" + p->test_suite_name() + "_" + p->name();
    for (char& c : s)
        if (c == '/') c = '_';
    return s;
}

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / TestFolderName("qv_evsvc_");
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path Path(const std::string& relative) const { return m_dir / relative; }
    VLStringWCHAR Spec(const std::string& relative = {}) const {
        return UTF8ToWString(relative.empty() ? m_dir.string() : Path(relative).string());
    }
    static std::string ReadBytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    std::filesystem::path m_dir;
};

}  // namespace vl::qv::event_monitor::test
