#include "common/platform/vl_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace {

using vl::platform::RunProgramWithInput;
using vl::platform::VLProgramPlace;
using vl::platform::VLProgramRun;

TEST(ProgramPlace, OwnEnvironmentAndWorkingDirectory) {
    char szDir[] = "/tmp/qv-place-XXXXXX";
    ASSERT_NE(::mkdtemp(szDir), nullptr);
    ::setenv("QV_PLACE_TEST_SECRET", "leaked", 1);
    VLProgramPlace xPlace;
    xPlace.bOwnEnvironment = true;
    xPlace.xEnvironment = {"A=1", "B=two words"};
    xPlace.sDirectory = szDir;
    VLProgramRun xRun;
    // Exactly the given environment, nothing of the caller's.
    ASSERT_EQ(RunProgramWithInput({"/usr/bin/env"}, "", 4096, 30000, xPlace, xRun), 0);
    EXPECT_EQ(xRun.sOutput, "A=1\nB=two words\n");
    ASSERT_EQ(RunProgramWithInput({"/bin/pwd", "-P"}, "", 4096, 30000, xPlace, xRun), 0);
    EXPECT_EQ(xRun.sOutput, std::filesystem::canonical(szDir).string() + "\n");
    // By default the caller's environment.
    ASSERT_EQ(RunProgramWithInput({"/usr/bin/env"}, "", 1 << 20, 30000, VLProgramPlace{}, xRun), 0);
    EXPECT_NE(xRun.sOutput.find("QV_PLACE_TEST_SECRET=leaked\n"), std::string::npos);
    ::unsetenv("QV_PLACE_TEST_SECRET");
    // A program that is not there, or a folder that is not, cannot start.
    EXPECT_NE(RunProgramWithInput({std::string(szDir) + "/missing"}, "", 4096, 30000, xPlace, xRun), 0);
    EXPECT_EQ(xRun.nStartError, ENOENT);
    xPlace.sDirectory = std::string(szDir) + "/gone";
    EXPECT_NE(RunProgramWithInput({"/bin/pwd"}, "", 4096, 30000, xPlace, xRun), 0);
    EXPECT_EQ(xRun.nStartError, ENOENT);
    std::filesystem::remove_all(szDir);
}

TEST(ProgramRun, OnlyStandardOutputBeyondItsCapIsTruncation) {
    VLProgramRun xRun;
    // Much said on standard error: kept up to its own cap, the answer whole.
    ASSERT_EQ(RunProgramWithInput({"/bin/sh", "-c", "head -c 65536 /dev/zero >&2; printf answer"}, "", 4096,
                                  30000, xRun),
              0);
    EXPECT_EQ(xRun.sOutput, "answer");
    EXPECT_FALSE(xRun.bTruncated);
    EXPECT_EQ(xRun.sError.size(), 4096u);
    ASSERT_EQ(RunProgramWithInput({"/bin/sh", "-c", "printf answer"}, "", 3, 30000, xRun), 0);
    EXPECT_EQ(xRun.sOutput, "ans");
    EXPECT_TRUE(xRun.bTruncated);
}

}  // namespace
