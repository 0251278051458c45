// The tests' short forms of the UTF-8 <-> UTF-16 conversions.
#pragma once

#include <string>

#include "common/core/vl_string.h"

namespace qvtest {

inline std::string U8(const vl::VLStringWCHAR& s) {
    return vl::WStringToUTF8(s);
}
inline vl::VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

}  // namespace qvtest
