#include "netstack/wl_http_text.h"

#include <gtest/gtest.h>

#include <string>

namespace wirelane2 {
namespace {

// A size line is read whole or refused: nothing another reader could size
// differently passes as some number.
TEST(HttpText, ChunkSizeLine) {
    struct Case {
        std::string line;
        bool ok;
        uint64_t size;
    };
    const Case cases[] = {
        {"1a", true, 26},
        {"1A;name=value", true, 26},
        {"5 ; ext", true, 5},
        {" 5", true, 5},
        {"0", true, 0},
        {std::string(600, '0') + "1a", true, 26},
        {"ffffffffffffffffffff", true, UINT64_MAX},
        {"", false, 0},
        {"zz", false, 0},
        {"0x1c", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {"1 2", false, 0},
        {";x", false, 0},
        {std::string("5\0", 2), false, 0},
    };
    for (const Case& c : cases) {
        uint64_t size = 99;
        EXPECT_EQ(ParseChunkSizeLine(c.line, size), c.ok) << '"' << c.line << '"';
        if (c.ok) {
            EXPECT_EQ(size, c.size) << '"' << c.line << '"';
        }
    }
}

}  // namespace
}  // namespace wirelane2
