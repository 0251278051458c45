// Formatting and UTF-8 codecs: ns per call of vl::FormatWString and the UTF-8
// conversions beside snprintf (g++ 12 has no std::format) and a plain
// conversion loop on the same input. Prints the ratios after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "common/core/vl_string.h"

namespace {

const std::u16string kFDN = u"CN=J\u00F6rg M\u00FCller,OU=Sales,DC=example,DC=com";
// Depends on kFDN, so it must stay below it: globals of one source file are initialized in order.
// Both umlauts exist in Latin-1, so the narrow text has one byte for each UTF-16 unit of the wide
// one.
const std::string kFDNLatin1 = vl::WStringToLatin1(kFDN);
const std::u16string kClass = u"user";

// Formats one typical log line per iteration. The row number grows with each call, so the input is
// not constant, and DoNotOptimize keeps the compiler from dropping the unused result.
void BM_FormatWString(benchmark::State& st) {
    std::u16string out;
    unsigned long long row = 123456;
    for (auto _ : st) {
        vl::FormatWString(out,
                          u"EM:  Row = %llu, FDN = \"%ls\", Class = \"%ls\", Is Deleted = %u, Result = %08X.",
                          row++, kFDN, kClass, 0u, 0x8007000Eu);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatWString);

// The same line in narrow characters, with the same format and values as BM_Snprintf, which makes
// that pair the direct comparison.
void BM_FormatStringNarrow(benchmark::State& st) {
    std::string out;
    unsigned long long row = 123456;
    for (auto _ : st) {
        vl::FormatString(out,
                         "EM:  Row = %llu, FDN = \"%s\", Class = \"%s\", Is Deleted = %u, Result = %08X.",
                         row++, kFDNLatin1, "user", 0u, 0x8007000Eu);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatStringNarrow);

// Peer: the C library, measuring then formatting into a string as the
// library's alloc cores would.
void BM_Snprintf(benchmark::State& st) {
    std::string out;
    unsigned long long row = 123456;
    for (auto _ : st) {
        const char* fmt = "EM:  Row = %llu, FDN = \"%s\", Class = \"%s\", Is Deleted = %u, Result = %08X.";
        // With no buffer, snprintf only returns the length, without the terminating null.
        int n = std::snprintf(nullptr, 0, fmt, row, kFDNLatin1.c_str(), "user", 0u, 0x8007000Eu);
        // The extra byte is for the null that snprintf writes; the second resize cuts it off
        // again.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::snprintf(out.data(), out.size(), fmt, row, kFDNLatin1.c_str(), "user", 0u, 0x8007000Eu);
        out.resize(static_cast<std::size_t>(n));
        // Incremented only after both passes, which must see the same value: going from 999999 to
        // 1000000 between them would make the text longer than measured.
        ++row;
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Snprintf);

// A text of mixed scripts, about 1 KiB of UTF-8.
std::u16string MixedText() {
    std::u16string s;
    // Whole copies are appended, so no surrogate pair is cut in half. A copy has 46 UTF-16 units,
    // so the loop stops after 14 copies at 644. The text holds characters of one, two, three and
    // four UTF-8 bytes and so reaches every branch of the plain loops below.
    while (s.size() < 600)
        s += u"Gro\u00DFe \u00C4nderung: \u65E5\u672C\u8A9E text, ASCII mostly; \u0416\u0436 \xD83D\xDE00 ";
    return s;
}
const std::u16string kWide = MixedText();
// Built from kWide, so it must stay below it. Both conversion directions thus work on the same
// text.
const std::string kUTF8 = vl::WStringToUTF8(kWide);

void BM_WStringToUTF8(benchmark::State& st) {
    for (auto _ : st) {
        std::string r = vl::WStringToUTF8(kWide);
        benchmark::DoNotOptimize(r.data());
    }
    // All four conversion benchmarks count the UTF-8 size, whichever side is the input, so their
    // bytes per second can be compared.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kUTF8.size()));
}
BENCHMARK(BM_WStringToUTF8);

// Floor: a plain encoding loop with no replacement checks.
void BM_PlainLoopToUTF8(benchmark::State& st) {
    for (auto _ : st) {
        std::string r;
        // Three bytes per unit always suffice, since a surrogate pair needs only four bytes for
        // its two units. The loop therefore never reallocates.
        r.reserve(kWide.size() * 3);
        for (std::size_t i = 0; i < kWide.size(); ++i) {
            unsigned c = kWide[i];
            if (c < 0x80) {
                r.push_back(static_cast<char>(c));
            } else if (c < 0x800) {
                // Example: U+00DF gives C3 from its upper bits and 9F from the lower six.
                r.push_back(static_cast<char>(0xC0 | (c >> 6)));
                r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else if (c >= 0xD800 && c < 0xDC00 && i + 1 < kWide.size()) {
                // Joins the pair and steps over its second half, which is not checked to be a low
                // surrogate; kWide holds only complete pairs. Example: D83D DE00 gives 0x10000 +
                // 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80.
                unsigned cp = 0x10000 + ((c - 0xD800) << 10) + (kWide[++i] - 0xDC00u);
                r.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                r.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
                // Example: U+65E5 becomes E6 97 A5.
                r.push_back(static_cast<char>(0xE0 | (c >> 12)));
                r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        benchmark::DoNotOptimize(r.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kUTF8.size()));
}
BENCHMARK(BM_PlainLoopToUTF8);

void BM_UTF8ToWString(benchmark::State& st) {
    for (auto _ : st) {
        std::u16string r = vl::UTF8ToWString(kUTF8);
        benchmark::DoNotOptimize(r.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kUTF8.size()));
}
BENCHMARK(BM_UTF8ToWString);

// Floor: a plain decoding loop that trusts its input.
void BM_PlainLoopFromUTF8(benchmark::State& st) {
    // Read as unsigned, because where char is signed a byte from 0x80 up would turn into a huge
    // value in b and miss its branch.
    const auto* p = reinterpret_cast<const unsigned char*>(kUTF8.data());
    const std::size_t n = kUTF8.size();
    for (auto _ : st) {
        std::u16string r;
        // No sequence yields more units than it has bytes, so n is enough.
        r.reserve(n);
        for (std::size_t i = 0; i < n;) {
            // The lead byte alone decides the length of the sequence. The bytes after it are read
            // without a bounds check, which holds only because kUTF8 ends on a complete character.
            unsigned b = p[i];
            if (b < 0x80) {
                r.push_back(static_cast<char16_t>(b));
                i += 1;
            } else if (b < 0xE0) {
                r.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (p[i + 1] & 0x3F)));
                i += 2;
            } else if (b < 0xF0) {
                r.push_back(
                    static_cast<char16_t>(((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F)));
                i += 3;
            } else {
                unsigned cp = ((b & 0x07) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
                              (p[i + 3] & 0x3Fu);
                // Splits the code point into a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
                // whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
                cp -= 0x10000;
                r.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
                r.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
                i += 4;
            }
        }
        benchmark::DoNotOptimize(r.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kUTF8.size()));
}
BENCHMARK(BM_PlainLoopFromUTF8);

// Keeps each benchmark's CPU time per iteration so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Aggregate rows are skipped, and a later run of the same name replaces the earlier one. The
    // stored time is in the benchmark's own unit, nanoseconds by default, which PrintRatio relies
    // on for its labels.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                times[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void PrintRatio(const RatioReporter& rep, const char* ours, const char* peer) {
    auto a = rep.times.find(ours), b = rep.times.find(peer);
    // Prints nothing when either benchmark was filtered out, and avoids dividing by zero. These
    // are times, so below 1 means ours is faster: 300 ns against 200 ns prints 1.50.
    if (a == rep.times.end() || b == rep.times.end() || b->second <= 0) return;
    std::printf("ratio %-22s / %-22s = %.2f  (%.1f ns vs %.1f ns per call)\n", ours, peer,
                a->second / b->second, a->second, b->second);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // The wide formatter has no wide peer here; it is set against the narrow snprintf, so this
    // ratio includes the cost of UTF-16 output.
    PrintRatio(rep, "BM_FormatWString", "BM_Snprintf");
    PrintRatio(rep, "BM_FormatStringNarrow", "BM_Snprintf");
    PrintRatio(rep, "BM_WStringToUTF8", "BM_PlainLoopToUTF8");
    PrintRatio(rep, "BM_UTF8ToWString", "BM_PlainLoopFromUTF8");
    benchmark::Shutdown();
    return 0;
}
