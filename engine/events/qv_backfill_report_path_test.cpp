// The backfill report may only land directly inside the report folders, on
// real files, folders and links.
#include "engine/events/qv_backfill_report_path.h"
#include "tests/support/wide_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using vl::VLR_INVALID_DATA;
using vl::VLR_SUCCESS;
using vl::VLStringWCHAR;
using vl::qv::event::CheckBackfillReportPath;

using qvtest::W;

TEST(BackfillReportPath, OnlyFilesDirectlyInsideTheReportFolders) {
    char szTemplate[] = "/tmp/qv_backfill_path_XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    const fs::path xRoot = szTemplate;
    const fs::path xActions = xRoot / "actions";
    const fs::path xConCheck = xRoot / "concheck";
    fs::create_directories(xActions / "sub");
    fs::create_directories(xConCheck);
    fs::create_directories(xRoot / "actions2");
    fs::create_directories(xRoot / "outside");
    std::ofstream(xRoot / "outside" / "target.txt") << "keep";
    std::ofstream(xActions / "existing.xml") << "header";
    fs::create_symlink(xRoot / "outside" / "target.txt", xActions / "link.xml");
    fs::create_directory_symlink(xRoot / "outside", xActions / "dirlink");
    fs::create_directory(xActions / "folder.xml");

    const std::vector<VLStringWCHAR> vFolders = {W(xActions.string()), W(xConCheck.string())};
    const std::string sA = xActions.string();
    struct Case {
        std::string sPath;
        bool bAccepted;
    };
    const Case aCases[] = {
        {sA + "/new.xml", true},
        {sA + "/existing.xml", true},
        {xConCheck.string() + "/report.xml", true},
        {sA + "//new.xml", true},
        {"", false},
        {"new.xml", false},  // relative
        {sA, false},         // the folder itself
        {sA + "/", false},
        {sA + "/sub/new.xml", false},  // below the folder
        {sA + "/../outside/new.xml", false},
        {sA + "/sub/../new.xml", false},  // ".." even when it stays inside
        {sA + "/./new.xml", false},
        {xRoot.string() + "/actions2/new.xml", false},  // a sibling sharing the prefix
        {xRoot.string() + "/outside/target.txt", false},
        {sA + "/link.xml", false},         // a link leading out
        {sA + "/dirlink/new.xml", false},  // through a linked folder
        {sA + "/folder.xml", false},       // not a file
        {sA + "/missing/new.xml", false},
    };
    for (const Case& c : aCases) {
        EXPECT_EQ(CheckBackfillReportPath(W(c.sPath), vFolders), c.bAccepted ? VLR_SUCCESS : VLR_INVALID_DATA)
            << c.sPath;
    }
    EXPECT_EQ(CheckBackfillReportPath(W(sA + "/new.xml"), {}), VLR_INVALID_DATA);

    // The folder reached through a link of its own still counts as the folder.
    fs::create_directory_symlink(xActions, xRoot / "actions-link");
    EXPECT_EQ(CheckBackfillReportPath(W(xRoot.string() + "/actions-link/new.xml"), vFolders), VLR_SUCCESS);

    fs::remove_all(xRoot);
}

}  // namespace
