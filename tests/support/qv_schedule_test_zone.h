// Test helper: runs a scope under a given TZ and restores the previous zone
// afterwards. The zone is process state, so nothing else may depend on it
// meanwhile.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace vl::schedule::test {

class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        const char* old = std::getenv("TZ");
        m_bHad = old != nullptr;
        if (m_bHad) m_sOld = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (m_bHad) {
            ::setenv("TZ", m_sOld.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    bool m_bHad = false;
    std::string m_sOld;
};

}  // namespace vl::schedule::test
