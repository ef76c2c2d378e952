// oxa-bench: runs one named speed row, or lists the rows when called without
// arguments. Rows live in bench/<name>_bench.cpp and register themselves.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#include "bench/bench.h"
#include "platform/allocator_tuning.h"

namespace oxa::bench {
namespace {

// A function-local static is built on first use, so it already exists when OXA_BENCH_ROW
// initialisers in other files call registerRow. Their order across files is unspecified.
std::vector<Row>& registry() {
    static std::vector<Row> all;
    return all;
}

}  // namespace

// The row is appended in registration order and duplicate names are kept. It returns true only so
// the macro has a value for its static bool.
bool registerRow(const char* name, RowFunction run) {
    registry().push_back(Row{name, run});
    return true;
}

std::vector<Row> rows() {
    // The sort works on a copy, so the registry keeps registration order. With two rows of the
    // same name, main runs whichever of them sorts first.
    std::vector<Row> sorted = registry();
    std::sort(sorted.begin(), sorted.end(),
              [](const Row& a, const Row& b) { return std::strcmp(a.name, b.name) < 0; });
    return sorted;
}

uint64_t peakMemoryBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind starting at position 0 is a prefix test: it matches only lines that begin with
        // "VmHWM:".
        if (line.rfind("VmHWM:", 0) == 0) {
            // "VmHWM:    123456 kB"
            unsigned long long kib = 0;
            // sscanf skips the spaces after the 6-character label and reads the kB figure, which
            // is then multiplied by 1024. A line that does not parse gives 0.
            if (std::sscanf(line.c_str() + 6, "%llu", &kib) == 1) return kib * 1024ull;
            return 0;
        }
    }
    return 0;
}

double nowSeconds() {
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::vector<uint8_t> readWholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("Datei nicht lesbar: ") + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double megabytesPerSecond(uint64_t bytes, double seconds) {
    // For example, 500,000,000 bytes in 0.25 s gives 2000 MB/s.
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

SizeAndRounds sizeAndRounds(int argc, char** argv, const char* row) {
    SizeAndRounds parsed;
    // Text that is not a number reads as 0 and is rejected by the check below.
    if (argc > 1) parsed.mib = std::strtoull(argv[1], nullptr, 10);
    if (argc > 2) parsed.rounds = std::atoi(argv[2]);
    if (parsed.mib == 0 || parsed.rounds <= 0)
        throw std::runtime_error(std::string("Aufruf: oxa-bench ") + row + " [MiB] [Runden]");
    return parsed;
}

std::vector<uint8_t> randomBuffer(size_t bytes, uint64_t seed) {
    std::vector<uint8_t> data(bytes);
    std::mt19937_64 random(seed);
    // Only whole 8-byte words are filled. For 20 bytes, words go to offsets 0 and 8, and bytes 16
    // to 19 stay zero.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        const uint64_t v = random();
        // The word is split by shifts, so the byte order is the same on any host.
        for (int j = 0; j < 8; ++j) data[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    return data;
}

}  // namespace oxa::bench

int main(int argc, char** argv) {
    // The rows that call coders and filters directly see the allocator as
    // the operations set it up.
    oxa::platform::keepFreedBuffersMapped();
    const auto all = oxa::bench::rows();
    if (argc < 2) {
        std::printf("Aufruf: oxa-bench <Messreihe> [Argumente]\nMessreihen:\n");
        for (const auto& row : all) std::printf("  %s\n", row.name);
        return 0;
    }
    for (const auto& row : all) {
        if (std::strcmp(row.name, argv[1]) == 0) {
            try {
                // The program name is dropped, so the row sees its own name as argv[0] and its
                // arguments from argv[1].
                return row.run(argc - 1, argv + 1);
            } catch (const std::exception& e) {
                // Thrown usage texts and read failures end up here, prefixed with the row name,
                // with exit status 1.
                std::fprintf(stderr, "oxa-bench %s: %s\n", row.name, e.what());
                return 1;
            }
        }
    }
    std::fprintf(stderr, "oxa-bench: Unbekannte Messreihe: %s (Aufruf ohne Argumente listet alle)\n",
                 argv[1]);
    // Status 2 separates an unknown row name from a row that ran and failed.
    return 2;
}
