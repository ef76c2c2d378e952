// fork/exec of an external compressor with a fixed argument vector; the
// child's output is drained through a pipe, counted and, when asked, stored.
#include "bench/external_tool.h"

#include <fcntl.h>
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
    const double start = nowSeconds();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(input, STDIN_FILENO);
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) ::dup2(devNull, STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(input);
    ::close(pipeEnds[1]);
    if (child < 0) {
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
