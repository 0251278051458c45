// Small helpers shared by the tests that create objects in the test domain
// controller.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>

namespace qvtest {

// A directory name unique to this test process, so tests running at the same
// time against one domain controller never meet each other's objects.
inline std::string Unique(const char* prefix) {
    static std::atomic<int> n{0};
    return std::string(prefix) + std::to_string(::getpid() % 100000) + "x" + std::to_string(n++);
}

// The unicodePwd value: the password in double quotes, UTF-16LE (ASCII only).
inline std::string UTF16LEQuoted(const std::string& s) {
    std::string out;
    for (char c : "\"" + s + "\"") {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

}  // namespace qvtest
