// Running a helper program: argv only (no shell), standard input from
// /dev/null or a given text, standard output and error captured up to a size cap, and a time
// limit after which the program is killed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/core/vl_result.h"

namespace vl::platform {

struct VLProgramRun {
    int nExitCode = -1;       // the exit status; -1 when killed by a signal
    std::string sOutput;      // standard output, at most nMaxOutput bytes
    std::string sError;       // standard error, at most 4 KiB
    bool bTruncated = false;  // standard output beyond the cap was thrown away
    bool bTimedOut = false;   // killed at the time limit
    int nStartError = 0;      // errno when the program could not be started (ENOENT: not installed)
};

// Where and with what a program runs: by default the caller's environment and
// working directory. With bOwnEnvironment the program gets exactly xEnvironment
// ("NAME=value" entries); a non-empty sDirectory is its working directory.
struct VLProgramPlace {
    bool bOwnEnvironment = false;
    std::vector<std::string> xEnvironment;
    std::string sDirectory;
};

// Runs argv[0] (looked up in PATH) with the arguments. 14 for an empty argv;
// 10 when the program cannot be started or was killed at the time limit;
// otherwise 0, whatever the program's exit code (see xRun).
VLResult RunProgram(const std::vector<std::string>& xArgv, std::size_t nMaxOutput, int nTimeoutMs,
                    VLProgramRun& xRun);
// The same with sInput on the program's standard input (closed after it), so
// that secrets never appear in its argv.
VLResult RunProgramWithInput(const std::vector<std::string>& xArgv, const std::string& sInput,
                             std::size_t nMaxOutput, int nTimeoutMs, VLProgramRun& xRun);
// The same in the given place.
VLResult RunProgramWithInput(const std::vector<std::string>& xArgv, const std::string& sInput,
                             std::size_t nMaxOutput, int nTimeoutMs, const VLProgramPlace& xPlace,
                             VLProgramRun& xRun);

}  // namespace vl::platform
