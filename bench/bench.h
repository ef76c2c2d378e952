// The oxa-bench row registry. Each bench/<name>_bench.cpp adds rows with
//   OXA_BENCH_ROW(rowname) { ... use argc/argv ...; return 0; }
// `oxa-bench` lists the rows; `oxa-bench <row> [args]` runs one, with argv[0]
// being the row name and argv[1..] its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oxa::bench {

using RowFunction = int (*)(int argc, char** argv);

struct Row {
    const char* name;
    RowFunction run;
};

// Adds a row; called by OXA_BENCH_ROW at static initialisation.
bool registerRow(const char* name, RowFunction run);

// All rows, sorted by name.
std::vector<Row> rows();

// Peak resident memory of this process in bytes (VmHWM of /proc/self/status);
// 0 when it cannot be read.
uint64_t peakMemoryBytes();

// Monotonic wall clock in seconds, for elapsed-time differences.
double nowSeconds();

// Runs body and returns its wall-clock seconds.
template <class Body>
double elapsedSeconds(Body&& body) {
    const double start = nowSeconds();
    body();
    return nowSeconds() - start;
}

// CPU seconds of the calling thread: the speed per core, unaffected by other
// load on the machine.
double threadCpuSeconds();

// Runs body and returns the CPU seconds the calling thread spent in it.
template <class Body>
double threadSecondsOf(Body&& body) {
    const double start = threadCpuSeconds();
    body();
    return threadCpuSeconds() - start;
}

// The fewest CPU seconds of the calling thread over `rounds` runs of body;
// 1e300 when rounds is not positive.
template <class Body>
double bestThreadSeconds(int rounds, Body&& body) {
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const double seconds = threadSecondsOf(body);
        if (seconds < best) best = seconds;
    }
    return best;
}

// The fewest wall-clock seconds over `rounds` runs of body, for work spread
// over several threads; 1e300 when rounds is not positive.
template <class Body>
double bestWallSeconds(int rounds, Body&& body) {
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const double seconds = elapsedSeconds(body);
        if (seconds < best) best = seconds;
    }
    return best;
}

// The whole file at path; throws "Datei nicht lesbar: PATH" when it cannot be
// read.
std::vector<uint8_t> readWholeFile(const char* path);

// Megabytes (10^6 bytes) per second; 0 for a zero duration.
double megabytesPerSecond(uint64_t bytes, double seconds);

// The best speed of `rounds` runs of body over `bytes` bytes, in MB/s.
template <class Body>
double bestSpeed(uint64_t bytes, int rounds, Body&& body) {
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        const double speed = megabytesPerSecond(bytes, elapsedSeconds(body));
        if (speed > best) best = speed;
    }
    return best;
}

// The arguments of a row called as `oxa-bench <row> [MiB] [rounds]`.
struct SizeAndRounds {
    uint64_t mib = 256;
    int rounds = 3;
};

// Reads [MiB] (default 256) and [rounds] (default 3) from argv[1] and argv[2];
// throws the row's usage text when either is not positive.
SizeAndRounds sizeAndRounds(int argc, char** argv, const char* row);

// bytes of reproducible noise: 64-bit words of the 64-bit Mersenne twister
// seeded with seed, stored least significant byte first; a tail shorter than
// a word stays zero.
std::vector<uint8_t> randomBuffer(size_t bytes, uint64_t seed);

}  // namespace oxa::bench

#define OXA_BENCH_CONCAT_INNER(a, b) a##b
#define OXA_BENCH_CONCAT(a, b) OXA_BENCH_CONCAT_INNER(a, b)

// Defines and registers a bench row; the body follows as a function body with
// parameters argc and argv.
#define OXA_BENCH_ROW(rowname)                                                          \
    static int OXA_BENCH_CONCAT(oxaBenchRow_, rowname)(int argc, char** argv);          \
    [[maybe_unused]] static const bool OXA_BENCH_CONCAT(oxaBenchRegistered_, rowname) = \
        ::oxa::bench::registerRow(#rowname, &OXA_BENCH_CONCAT(oxaBenchRow_, rowname));  \
    static int OXA_BENCH_CONCAT(oxaBenchRow_, rowname)([[maybe_unused]] int argc,       \
                                                       [[maybe_unused]] char** argv)
