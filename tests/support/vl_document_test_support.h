// Shared helper of the record tests: an XML document the way the records
// write it, for comparison with a saved one.
#pragma once

#include <initializer_list>
#include <string>

#include "common/core/vl_xml_persistence.h"

namespace vl::test {

// A UTF-8 document: the declaration and every line ended by CR LF.
inline std::string Document(std::initializer_list<const char*> lines) {
    std::string out = kXMLDeclaration;
    out += "\r\n";
    for (const char* line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

}  // namespace vl::test
