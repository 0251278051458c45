/*
 * Checks the operating system queries in two ways. Functions that ask the running machine are held
 * to shape, ranges and agreement with each other, since their values differ from host to host.
 * Parsing helpers that take their input as an argument are held to exact results, including empty
 * input. The string queries report success as 0 and hand their text back through a reference.
 */
#include "common/platform/vl_os_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace vl::os_windows {
namespace {

TEST(OSInfo, VersionLineHasThePartsShape) {
    // The old content must be replaced, not extended: regex_match has to cover the entire line, so
    // a leftover "junk" would fail it.
    VLStringWCHAR s = u"junk";
    ASSERT_EQ(GetOSVersionString(s), 0);
    const std::string line = WStringToUTF8(s);
    // "%#4hx" of a zero suite mask is three blanks and 0.
    const std::regex shape(
        "O\\.S\\. Name: .+, Architecture: [^,]+, Platform ID: 0, Version: v[0-9]+\\.[0-9]+, Build: [0-9]+, "
        "SP: v0\\.0 \\[.+\\], Product Type: 0, Suite Mask:    0");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    VLOSVersionInfo x;
    ASSERT_EQ(GetOSVersionInfo(x), 0);
    EXPECT_GT(x.dwMajorVersion, 0u);
    EXPECT_FALSE(x.szCSDVersion.empty());
    // The architecture text is pinned on x86_64 only; elsewhere the shape above is the whole
    // check.
    if (x.sMachine == "x86_64") {
        EXPECT_NE(line.find(", Architecture: x86_64, "), std::string::npos);
    }
}

TEST(OSInfo, OSReleaseNameAndMachineWidths) {
    EXPECT_EQ(
        ParseOSReleaseName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
        u"Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(ParseOSReleaseName("NAME=Alpine\n"), u"Alpine");
    // The text handed over is in single quotes, has backslashes before the inner quotes and ends
    // in CR LF; none of these may remain in the name.
    EXPECT_EQ(ParseOSReleaseName("PRETTY_NAME='Say \\\"hi\\\"'\r\n"), u"Say \"hi\"");
    EXPECT_EQ(ParseOSReleaseName(""), u"");
    struct {
        const char* machine;
        int bits;
    } cases[] = {{"x86_64", 64}, {"aarch64", 64}, {"ia64", 64}, {"i686", 32},
                 {"i386", 32},   {"armv7l", 32},  {"vax", 0},   {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(MachineBitWidth(c.machine), c.bits) << c.machine;
}

TEST(OSInfo, BitWidths) {
    bool bSystem = false, bProcess = false;
    ASSERT_EQ(IsNativeArchitecture64Bit(bSystem), 0);
    ASSERT_EQ(IsProcess64Bit(bProcess), 0);
    // A 32-bit process reports false even on a 64-bit system.
    EXPECT_EQ(bProcess, bSystem && sizeof(void*) == 8);
}

TEST(OSInfo, ProgramPathIsTheRunningExecutable) {
    VLStringWCHAR s = u"junk";
    ASSERT_EQ(GetAppBinaryFileSpec(s), 0);
    const std::string path = WStringToUTF8(s);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(path.rfind("\\\\?\\", 0), std::string::npos);
    // Ties the test to the name of the test binary: renaming that target breaks it.
    EXPECT_EQ(std::filesystem::path(path).filename(), "common_platform_tests");
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
}

TEST(NetBIOSNodeName, FirstLabelInUpperCaseAtMostFifteen) {
    VLStringWCHAR s;
    ASSERT_EQ(GetNetBIOSNodeName(s), 0);
    EXPECT_FALSE(s.empty());
    EXPECT_LE(s.size(), 15u);
    EXPECT_EQ(s.find(u'.'), VLStringWCHAR::npos);
    for (char16_t c : s) EXPECT_FALSE(c >= u'a' && c <= u'z');
}

TEST(NetBIOSNodeName, FromHostNames) {
    EXPECT_EQ(NetBIOSNameFromHostName("dc1.example.test"), u"DC1");
    // 23 characters are cut to the first 15.
    EXPECT_EQ(NetBIOSNameFromHostName("a-very-long-host-name-x"), u"A-VERY-LONG-HOS");
    EXPECT_EQ(NetBIOSNameFromHostName("Mixed"), u"MIXED");
    // An empty first label gives an empty name; the next label does not step in.
    EXPECT_EQ(NetBIOSNameFromHostName(".example.test"), u"");
    EXPECT_EQ(NetBIOSNameFromHostName(""), u"");
}

}  // namespace
}  // namespace vl::os_windows
