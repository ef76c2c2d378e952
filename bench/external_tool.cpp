// An external compressor started with posix_spawnp and a fixed argument
// vector; the child's output is drained through a pipe, counted and, when
// asked, stored.
//
// Not fork: a fork write-protects every private page of this process for
// copy-on-write, and after the child's exec each page the parent writes
// takes a fault, counted in the thread CPU time of whatever the row measures
// next. With the allocator keeping freed buffers mapped that is every heap
// page again after each run: oxa-bench format on 1,000 small PNG icons, xz and
// brotli after each file, took about 178,000 page faults in the parent
// against 1,090 with --no-tools, and its build MB/s per core fell from about
// 10 to 3.
// posix_spawnp starts the child without copying the address space (glibc
// clones with the parent's memory until the exec), so the parent's pages
// stay as they are.
#include "bench/external_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "bench/bench.h"

extern char** environ;

namespace oxa::bench {

ExternalRun runExternalTool(const std::string& program, const std::vector<const char*>& arguments,
                            const char* path, const char* outputPath) {
    ExternalRun result;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const char* a : arguments) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    const int input = ::open(path, O_RDONLY | O_CLOEXEC);
    if (input < 0) return result;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        ::close(input);
        return result;
    }
    // The child's descriptors: dup2 leaves the copies without O_CLOEXEC, the
    // originals close at the exec.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const double start = nowSeconds();
    pid_t child = -1;
    const int spawnError = ::posix_spawnp(&child, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    ::close(input);
    ::close(pipeEnds[1]);
    if (spawnError != 0) {
        ::close(pipeEnds[0]);
        return result;
    }
    std::FILE* sink = outputPath ? std::fopen(outputPath, "wb") : nullptr;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(pipeEnds[0], buffer.data(), buffer.size());
        if (got > 0) {
            result.bytes += static_cast<std::uint64_t>(got);
            if (sink) std::fwrite(buffer.data(), 1, static_cast<size_t>(got), sink);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    if (sink) std::fclose(sink);
    ::close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.wallSeconds = nowSeconds() - start;
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    result.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

ExternalRun runExternalToolIntoFile(const std::string& program, const std::vector<const char*>& arguments,
                                    const std::string& outputFile) {
    std::error_code error;
    std::filesystem::remove(outputFile, error);
    ExternalRun result = runExternalTool(program, arguments, "/dev/null");
    const std::uintmax_t size = std::filesystem::file_size(outputFile, error);
    result.bytes = error ? 0 : static_cast<std::uint64_t>(size);
    result.ran = result.ran && !error;
    std::filesystem::remove(outputFile, error);
    return result;
}

}  // namespace oxa::bench
