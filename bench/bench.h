// The oxa-bench row registry. Each bench/<name>_bench.cpp adds rows with
//   OXA_BENCH_ROW(rowname) { ... use argc/argv ...; return 0; }
// `oxa-bench` lists the rows; `oxa-bench <row> [args]` runs one, with argv[0]
// being the row name and argv[1..] its arguments.
#pragma once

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

// Megabytes (10^6 bytes) per second; 0 for a zero duration.
double megabytesPerSecond(uint64_t bytes, double seconds);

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
