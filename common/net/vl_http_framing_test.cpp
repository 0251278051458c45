/*
 * Runs tables of header lines and chunk-size lines through the framing rules and checks both the
 * verdict and the numbers read. The first table feeds whole heads line by line into one check
 * object per head, because several refusals depend on an earlier line. The second calls the
 * chunk-size parser once per row.
 */
#include "common/net/vl_http_framing.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace vl::http {
namespace {

TEST(HttpHeadFraming, RefusesHeadsTwoReadersCouldFrameDifferently) {
    struct Case {
        const char* name;
        // The lines are std::string so that a row can hold a NUL byte; with an explicit length of
        // 8 the text does not end at it.
        std::initializer_list<std::string> lines;
        bool ok;
        bool chunked = false;
        bool hasLength = false;
        std::uint64_t length = 0;
    };
    const Case cases[] = {
        {"length", {"Host: h", "content-length:\t26 "}, true, false, true, 26},
        {"chunked", {"Transfer-Encoding: CHUNKED"}, true, true, false, 0},
        {"chunked between blanks", {"Transfer-Encoding: \tchunked "}, true, true, false, 0},
        {"no body", {"X-A: 1", "Empty:"}, true, false, false, 0},
        {"high bytes in a value", {"X-Name: \xc3\xa9t\xc3\xa9"}, true, false, false, 0},
        {"two lengths", {"Content-Length: 0", "Content-Length: 26"}, false},
        {"two equal lengths", {"Content-Length: 5", "Content-Length: 5"}, false},
        {"blank before the colon", {"Content-Length : 26"}, false},
        {"folded line", {"X-A: 1", " Content-Length: 26"}, false},
        {"NUL", {std::string("X-A: a\0b", 8), "Content-Length: 26"}, false},
        {"lone LF", {"X-A: a\nContent-Length: 26"}, false},
        {"lone CR", {"X-A: a\rContent-Length: 26"}, false},
        {"no colon", {"Content-Length 26"}, false},
        {"empty name", {": 26"}, false},
        {"length not decimal", {"Content-Length: 0x1a"}, false},
        {"signed length", {"Content-Length: +26"}, false},
        {"empty length", {"Content-Length: "}, false},
        {"length beyond 64 bits", {"Content-Length: 99999999999999999999"}, false},
        {"list of lengths", {"Content-Length: 26, 26"}, false},
        {"chunked and a length", {"Transfer-Encoding: chunked", "Content-Length: 26"}, false},
        {"length and chunked", {"Content-Length: 26", "Transfer-Encoding: chunked"}, false},
        {"other coding", {"Transfer-Encoding: gzip, chunked"}, false},
        {"two codings", {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpHeadFramingCheck check;
        bool ok = true;
        // AddLine stands before "&& ok" so that it runs for each line, also after a refusal.
        // Swapped, the short circuit would skip the rest and not show that a refusal lasts.
        for (const std::string& line : c.lines) ok = check.AddLine(line) && ok;
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(check.Refused(), !c.ok);
        // The framing has no meaning for a refused head, so the remaining columns of such rows
        // keep their defaults and are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(check.Framing().bChunked, c.chunked);
        EXPECT_EQ(check.Framing().bHasLength, c.hasLength);
        EXPECT_EQ(check.Framing().nLength, c.length);
    }
}

// The engine's server, wirelane2's server and its client read sizes by this
// one rule: a size line is read whole or refused, so nothing another reader
// could size differently passes as some number.
TEST(HttpChunkSizeLine, OneRuleForEveryReader) {
    // Leading zeros do not add to the size, so 600 of them before "1a" still give 26, while 21
    // digits "f" exceed 64 bits and stay at the maximum. "0x10" fails because "x" follows the
    // digit 0.
    const struct {
        std::string line;
        bool ok;
        std::uint64_t size;
    } cases[] = {
        {"1a", true, 26},
        {" Ff \t", true, 255},
        {"0;name=value", true, 0},
        {"1A;name=value", true, 26},
        {"10 ;x", true, 16},
        {"5 ; ext", true, 5},
        {std::string(600, '0') + "1a", true, 26},
        {"", false, 0},
        {";x", false, 0},
        {"1 2", false, 0},
        {"1g", false, 0},
        {"zz", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {"0x10", false, 0},
        {std::string("5\0", 2), false, 0},
        {"fffffffffffffffffffff", true, UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // No row expects 7, so an accepted line that left the size unwritten would be noticed.
        std::uint64_t size = 7;
        EXPECT_EQ(ParseChunkSizeLine(c.line, size), c.ok);
        // The size after a refusal is unspecified for callers: "1 2" has already stored 1 when the
        // second digit makes it fail.
        if (c.ok) {
            EXPECT_EQ(size, c.size);
        }
    }
}

}  // namespace
}  // namespace vl::http
