// Plain driver for a libFuzzer-style target where libFuzzer is not available
// (g++ builds): replays every corpus file, then feeds random mutations of the
// corpus until the time budget is spent. Arguments: [-max_total_time=N]
// [-seed=N] corpus files or folders. A crash or sanitizer report fails the run;
// the seed is printed so that a failing run can be repeated.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Fragments that reach the interesting paths of XML text quickly.
const char* const kDictionary[] = {
    "<a>",          "</a>",        "<a/>",
    "<a />",        "<Record>",    "</Record>",
    "<Name>",       "</Name>",     "<ListItem>",
    "</ListItem>",  "<ListItem/>", "<ClassList>",
    "</ClassList>", "<Inner>",     "</Inner>",
    "<Detail>",     "</Detail>",   "<Small>",
    "</Small>",     "&amp;",       "&lt;",
    "&gt;",         "&#39;",       "&apos;",
    "&quot;",       "&",           "&#",
    "\r\n",         "\t",          "-",
    "65536",        "-32769",      "18446744073709551616",
    "\xed\xa0\x80", "\xc3",
};

std::string Mutate(std::string input, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        const std::size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
        switch (rng() % 6) {
            case 0:  // flip a byte
                if (!input.empty()) input[rng() % input.size()] = static_cast<char>(rng());
                break;
            case 1:  // insert a dictionary word
                input.insert(at, kDictionary[rng() % std::size(kDictionary)]);
                break;
            case 2:  // erase a slice
                if (!input.empty()) input.erase(at, rng() % 16);
                break;
            case 3: {  // duplicate a slice
                if (input.empty()) break;
                const std::size_t from = rng() % input.size();
                input.insert(at, input.substr(from, rng() % 64));
                break;
            }
            case 4: {  // splice another corpus entry
                const std::string& other = corpus[rng() % corpus.size()];
                if (!other.empty()) input.insert(at, other.substr(rng() % other.size(), rng() % 256));
                break;
            }
            default:  // truncate
                input.resize(at);
                break;
        }
    }
    if (input.size() > 65536) input.resize(65536);
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 10;
    std::uint64_t seed =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-max_total_time=", 0) == 0) {
            seconds = std::strtol(arg.c_str() + 16, nullptr, 10);
        } else if (arg.rfind("-seed=", 0) == 0) {
            seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
        } else if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) corpus.push_back(ReadFile(entry.path()));
        } else if (std::filesystem::is_regular_file(arg)) {
            corpus.push_back(ReadFile(arg));
        }
    }
    corpus.emplace_back();
    std::printf("fuzz driver: %zu corpus inputs, %ld s, -seed=%llu\n", corpus.size(), seconds,
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    for (const std::string& input : corpus) Run(input);

    std::mt19937_64 rng(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::uint64_t runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 64; ++i, ++runs) {
            const std::string input = Mutate(corpus[rng() % corpus.size()], corpus, rng);
            Run(input);
            // Keep some mutants so that the search can go deeper.
            if (rng() % 32 == 0 && corpus.size() < 4096) corpus.push_back(input);
        }
    }
    std::printf("fuzz driver: %llu runs, no failure\n", static_cast<unsigned long long>(runs));
    return 0;
}
