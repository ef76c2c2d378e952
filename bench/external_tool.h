// Runs a well-known compressor (zstd, xz, bzip2, ...) on a file beside our
// own coders: the program reads the file on standard input, its output is
// counted (and stored only when asked), and its CPU seconds come from the
// kernel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oxa::bench {

struct ExternalRun {
    bool ran = false;         // started and exited with status 0
    std::uint64_t bytes = 0;  // bytes written to standard output
    double cpuSeconds = 0;    // user + system time of the child
    double wallSeconds = 0;
};

// program with the given arguments (argv[1..]), standard input from path;
// standard output is also written to outputPath when it is not null (a file
// that cannot be created leaves the output only counted).
ExternalRun runExternalTool(const std::string& program, const std::vector<const char*>& arguments,
                            const char* path, const char* outputPath = nullptr);

// For an archiver that writes its result to a file it is named (e.g. 7zz a):
// runs program with the arguments and standard input from /dev/null, and
// counts the bytes of outputFile, which is removed before and after the run.
ExternalRun runExternalToolIntoFile(const std::string& program, const std::vector<const char*>& arguments,
                                    const std::string& outputFile);

}  // namespace oxa::bench
