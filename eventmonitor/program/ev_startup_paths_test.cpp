/*
 * Runs the folder lookup against a temporary root set through QV_ROOT, covering the missing
 * folder, its creation and the cleaning of instance names.
 */
#include "eventmonitor/program/ev_startup_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace vl::qv::event_monitor {
namespace {

namespace fs = std::filesystem;

class EventConfigFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/qv-ev-root-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_root = dir;
        // Remembers whether the variable was set at all, because an unset variable and an empty
        // one must be restored differently.
        if (const char* p = ::getenv("QV_ROOT")) m_sOldRoot = p, m_bHadRoot = true;
        ::setenv("QV_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        if (m_bHadRoot)
            ::setenv("QV_ROOT", m_sOldRoot.c_str(), 1);
        else
            ::unsetenv("QV_ROOT");
        fs::remove_all(m_root);
    }
    // Spelled out in full rather than taken from the code under test, so a change to the folder
    // layout shows up here.
    fs::path Base() const { return m_root / "var/opt/Velmora Corporation/Quorvane-AD/Event/config"; }

    fs::path m_root;
    std::string m_sOldRoot;
    bool m_bHadRoot = false;
};

TEST_F(EventConfigFolder, MissingWithoutCreateIs28AndCreateMakesIt) {
    VLStringWCHAR s;
    EXPECT_EQ(GetEventConfigFolder(u"e2e", false, s), 28);
    // The lookup without bCreate must not leave even the parent folder behind.
    EXPECT_FALSE(fs::exists(Base()));
    ASSERT_EQ(GetEventConfigFolder(u"e2e", true, s), 0);
    EXPECT_EQ(WStringToUTF8(s), (Base() / "e2e").string());
    EXPECT_TRUE(fs::is_directory(Base() / "e2e"));
    EXPECT_EQ(GetEventConfigFolder(u"e2e", false, s), 0);
}

TEST_F(EventConfigFolder, InstanceNameTrimmedAndCollapsedEmptyAddsNothing) {
    VLStringWCHAR s;
    ASSERT_EQ(GetEventConfigFolder(u"", true, s), 0);
    EXPECT_EQ(fs::path(WStringToUTF8(s)), Base());
    // Outer blanks go and inner runs shrink to one: " a   b " becomes "a b".
    ASSERT_EQ(GetEventConfigFolder(u" a   b ", true, s), 0);
    EXPECT_EQ(WStringToUTF8(s), (Base() / "a b").string());
}

}  // namespace
}  // namespace vl::qv::event_monitor
