// Shared by the bench rows that compare with installed tools: a run of an
// external compressor on a file, counted but never stored, and the CPU clock
// of the calling thread (the speed per core, unaffected by other load).
#pragma once

#include <cstdint>

namespace oxa::bench {

struct ExternalRun {
    bool ran = false;
    std::uint64_t bytes = 0;  // what the program wrote to standard output
    double seconds = 0;       // CPU seconds of the child
    double wallSeconds = 0;
};

// Runs `program -9 -c` with the file at path as standard input through
// fork/exec with a fixed argument vector.
ExternalRun runExternal(const char* program, const char* path);

// CPU seconds of the calling thread.
double threadSeconds();

template <class Body>
double threadSecondsOf(Body&& body) {
    const double start = threadSeconds();
    body();
    return threadSeconds() - start;
}

}  // namespace oxa::bench
