// The lines a program shell's mainline logged, as a test compares them: only
// the mainline's own ("ML:" and "WD:"), each from its tag on (the logger's
// time stamp and levels in front of it vary).
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace qv_test {

inline std::vector<std::string> MainlineLines(const std::string& sLog) {
    std::vector<std::string> xLines;
    std::istringstream xIn(sLog);
    for (std::string sLine; std::getline(xIn, sLine);) {
        for (const char* pszTag : {"ML:", "WD:"}) {
            if (const std::size_t n = sLine.find(pszTag); n != std::string::npos) {
                xLines.push_back(sLine.substr(n));
                break;
            }
        }
    }
    return xLines;
}

}  // namespace qv_test
