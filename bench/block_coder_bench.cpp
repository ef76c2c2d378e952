// The shared body of the block coder rows: codes FILE in blocks of at most
// the coder's block size (as the pack pipeline would), checks the round trip,
// prints encode and decode MB/s per CPU second, our size and peak memory, and
// beside them the sizes and times of gzip -9, bzip2 -9 and xz -9 on the same
// file. The external programs run through fork/exec with a fixed argument
// vector; their output is counted, never stored.
#include "bench/block_coder_bench.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace oxa::bench {

namespace {

std::vector<std::uint8_t> readWholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// CPU seconds of the calling thread: the speed per core, unaffected by
// other load on the machine.
double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <class Body>
double threadSecondsOf(Body&& body) {
    const double start = threadSeconds();
    body();
    return threadSeconds() - start;
}

struct External {
    bool ran = false;
    std::uint64_t bytes = 0;
    double seconds = 0;  // CPU seconds of the child
    double wallSeconds = 0;
};

// Runs program -9 -c with the file as standard input and counts what it writes.
External runExternal(const char* program, const char* path) {
    External result;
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
        char* const argv[] = {const_cast<char*>(program), const_cast<char*>("-9"), const_cast<char*>("-c"),
                              nullptr};
        ::execvp(program, argv);
        ::_exit(127);
    }
    ::close(input);
    ::close(pipeEnds[1]);
    if (child < 0) {
        ::close(pipeEnds[0]);
        return result;
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(pipeEnds[0], buffer.data(), buffer.size());
        if (got > 0) {
            result.bytes += static_cast<std::uint64_t>(got);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.wallSeconds = nowSeconds() - start;
    result.seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    result.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

}  // namespace

int runBlockCoderRow(const BlockCoder& coder, int argc, char** argv) {
    if (argc < 2) throw std::runtime_error(std::string("usage: oxa-bench ") + coder.name + " FILE [rounds]");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const std::vector<std::uint8_t> data = readWholeFile(argv[1]);
    const std::uint64_t blockBytes = coder.maxBlockBytes;

    std::vector<std::vector<std::uint8_t>> coded;
    double encodeSeconds = 1e300, decodeSeconds = 1e300;
    bool same = true;
    for (int round = 0; round < rounds; ++round) {
        coded.clear();
        encodeSeconds = std::min(encodeSeconds, threadSecondsOf([&] {
                                     for (std::uint64_t at = 0; at < data.size(); at += blockBytes) {
                                         const std::uint64_t n =
                                             std::min<std::uint64_t>(blockBytes, data.size() - at);
                                         coded.push_back(coder.encode(std::span(data.data() + at, n)));
                                     }
                                 }));
        std::vector<std::uint8_t> back;
        back.reserve(data.size());
        decodeSeconds = std::min(decodeSeconds, threadSecondsOf([&] {
                                     std::uint64_t at = 0;
                                     for (const auto& block : coded) {
                                         const std::uint64_t n =
                                             std::min<std::uint64_t>(blockBytes, data.size() - at);
                                         const std::vector<std::uint8_t> part = coder.decode(block, n);
                                         back.insert(back.end(), part.begin(), part.end());
                                         at += n;
                                     }
                                 }));
        same = same && back == data;
    }
    std::uint64_t ours = 0;
    for (const auto& block : coded) ours += block.size();

    const double mb = static_cast<double>(data.size()) / 1e6;
    std::printf("%s: %s, %llu bytes, best of %d round(s); MB/s per CPU second\n", coder.name, argv[1],
                (unsigned long long)data.size(), rounds);
    std::printf("  %-8s %12s %8s %10s %10s\n", "coder", "bytes", "ratio", "enc MB/s", "dec MB/s");
    const auto ratio = [&](std::uint64_t bytes) {
        return data.empty() ? 0.0 : double(bytes) / double(data.size());
    };
    std::printf("  %-8s %12llu %8.4f %10.2f %10.2f\n", coder.name, (unsigned long long)ours, ratio(ours),
                megabytesPerSecond(data.size(), encodeSeconds),
                megabytesPerSecond(data.size(), decodeSeconds));
    for (const char* program : {"gzip", "bzip2", "xz"}) {
        const External e = runExternal(program, argv[1]);
        if (!e.ran) {
            std::printf("  %-8s %12s\n", program, "(not run)");
            continue;
        }
        std::printf("  %-8s %12llu %8.4f %10.2f %10s   (-9: %.3f CPU s, %.3f s wall)\n", program,
                    (unsigned long long)e.bytes, ratio(e.bytes), e.seconds > 0 ? mb / e.seconds : 0.0, "",
                    e.seconds, e.wallSeconds);
    }
    std::printf("  peak memory: %.1f MiB\n", static_cast<double>(peakMemoryBytes()) / (1024.0 * 1024.0));
    std::printf("  round trip: %s\n", same ? "identical" : "DIFFERENT");
    return same ? 0 : 1;
}

}  // namespace oxa::bench
