// oxa-bench format [--intensive] [--no-speed] [--no-tools] [--digest] PATH...: the format stage on
// every file below the paths (64 bytes to 512 MiB). Per file class (the
// lower-cased extension): files, candidates, ranges kept and skipped, the
// bytes the kept ranges cover and their recipes (% of the input), the format
// files' size, xz -9e and brotli -q 11 --large_window=24 per file and
// 7zz a -mx9 over the class as one solid archive, when installed. Then the
// MB/s per core (thread CPU time) of each phase: the scan (input bytes over
// the build time the other phases leave), the DEFLATE analysis (decompressed
// bytes), the encode (DEFLATE input bytes), the build's verification decode
// (rebuilt bytes), readFormatFile (bytes the kept recipes rebuild) and the
// whole build (input bytes); the CPU seconds of JPEG recipes beside. Per part
// kind: the ranges kept with their covered and recipe bytes. Then every
// candidate refusal by message and the peak memory. --no-tools leaves out
// xz, brotli and 7zz; --digest prints per class the SHA-256 over every
// file's format file (its length as 8 bytes LE, then its bytes; length 0
// where none was kept) in path order, and the SHA-256 over every packed
// sub-stream the recipes made, kept or not, so that two builds of the coders
// can be shown to write the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/sha256.h"
#include "bench/bench.h"
#include "bench/external_tool.h"
#include "media/format/format_file.h"
#include "media/format/format_phase_times.h"
#include "media/format/format_substreams.h"

namespace oxa::bench {
namespace {

namespace fs = std::filesystem;

struct ClassLine {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t formatBytes = 0;  // format file, or the input where none was kept
    std::uint64_t candidates = 0;
    std::uint64_t recoded = 0;
    std::uint64_t skipped = 0;
    std::uint64_t covered = 0;
    std::uint64_t recipes = 0;
    double buildSeconds = 0;
    format::FormatPhaseTimes phases;
    double readSeconds = 0;
    std::uint64_t readBytes = 0;  // bytes the kept recipes rebuild
    std::uint64_t xz = 0;
    std::uint64_t brotli = 0;
    std::uint64_t sevenZip = 0;
    bool xzRan = true;
    bool brotliRan = true;
    bool sevenZipRan = false;
    std::vector<std::string> paths;
    Sha256 formatDigest;
    Sha256 subStreamDigest;
};

void addPhases(format::FormatPhaseTimes& sum, const format::FormatPhaseTimes& add) {
    sum.analysisSeconds += add.analysisSeconds;
    sum.analysisBytes += add.analysisBytes;
    sum.encodeSeconds += add.encodeSeconds;
    sum.encodeBytes += add.encodeBytes;
    sum.verifySeconds += add.verifySeconds;
    sum.verifyBytes += add.verifyBytes;
    sum.jpegSeconds += add.jpegSeconds;
}

// 7zz a -mx9 over the listed files as one solid archive in a fresh
// temporary folder; not ran when 7zz is missing or fails.
ExternalRun sevenZipOf(const std::vector<std::string>& paths) {
    ExternalRun none;
    char folder[] = "/tmp/oxa-bench-7z-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return none;
    const std::string list = std::string(folder) + "/files.txt";
    const std::string archive = std::string(folder) + "/class.7z";
    std::FILE* out = std::fopen(list.c_str(), "w");
    if (out == nullptr) return none;
    for (const std::string& path : paths) std::fprintf(out, "%s\n", path.c_str());
    std::fclose(out);
    const std::string listArgument = "@" + list;
    const ExternalRun run = runExternalToolIntoFile(
        "7zz", {"a", "-t7z", "-mx9", "-bd", "-bso0", "-bsp0", "-y", archive.c_str(), listArgument.c_str()},
        archive);
    std::error_code error;
    fs::remove_all(folder, error);
    return run;
}

struct KindLine {
    std::uint64_t parts = 0;
    std::uint64_t covered = 0;
    std::uint64_t recipes = 0;
};

const char* kindName(std::uint8_t kind) {
    switch (static_cast<format::FormatPartKind>(kind)) {
        case format::FormatPartKind::raw:
            return "raw";
        case format::FormatPartKind::jpeg:
            return "jpeg";
        case format::FormatPartKind::zlib:
            return "zlib";
        case format::FormatPartKind::deflate:
            return "deflate";
        case format::FormatPartKind::png:
            return "png";
        case format::FormatPartKind::gzip:
            return "gzip";
    }
    return "?";
}

std::string classOf(const fs::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension.empty() ? "(none)" : extension;
}

void collect(const fs::path& path, std::vector<fs::path>& files) {
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        files.push_back(path);
        return;
    }
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        if (it->is_regular_file(typeError) && !it->is_symlink(typeError)) files.push_back(it->path());
    }
}

double percent(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace
}  // namespace oxa::bench

OXA_BENCH_ROW(format) {
    using namespace oxa;
    using namespace oxa::bench;
    bool intensive = false;
    bool speed = true;
    bool tools = true;
    bool digest = false;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--intensive") == 0)
            intensive = true;
        else if (std::strcmp(argv[i], "--no-speed") == 0)
            speed = false;
        else if (std::strcmp(argv[i], "--no-tools") == 0)
            tools = false;
        else if (std::strcmp(argv[i], "--digest") == 0)
            digest = true;
        else
            collect(argv[i], files);
    }
    if (files.empty()) {
        std::fprintf(stderr,
                     "Aufruf: oxa-bench format [--intensive] [--no-speed] [--no-tools] [--digest] PFAD...\n");
        return 2;
    }
    std::sort(files.begin(), files.end());
    const bool previousGain = swapMinimumGainFlag(speed);
    struct RestoreGain {
        bool previous;
        ~RestoreGain() { restoreMinimumGainFlag(previous); }
    } restoreGain{previousGain};

    std::map<std::string, ClassLine> classes;
    std::map<std::string, KindLine> kinds;
    std::map<std::string, std::uint64_t> refusals;
    format::detail::setRefusalObserverForTesting([&](const std::string& m) { refusals[m] += 1; });
    for (const fs::path& path : files) {
        std::error_code error;
        const std::uint64_t size = fs::file_size(path, error);
        if (error || size < format::kMinFormatInputBytes || size > format::kMaxFormatInputBytes) continue;
        const std::vector<std::uint8_t> data = readWholeFile(path.c_str());
        ClassLine& line = classes[classOf(path)];
        line.files += 1;
        line.bytes += data.size();

        format::FormatResult result;
        format::FormatPhaseTimes phases;
        if (digest)
            format::detail::setPackObserverForMeasurement([&line](const std::vector<std::uint8_t>& packed) {
                std::uint8_t length[8];
                storeLE(length, packed.size(), 8);
                line.subStreamDigest.update(length, sizeof length);
                line.subStreamDigest.update(packed.data(), packed.size());
            });
        format::detail::setPhaseTimesForMeasurement(&phases);
        line.buildSeconds += threadSecondsOf(
            [&] { result = format::buildFormatFile(data, path.filename().string(), {}, intensive); });
        format::detail::setPhaseTimesForMeasurement(nullptr);
        format::detail::setPackObserverForMeasurement({});
        addPhases(line.phases, phases);
        line.candidates += result.candidates;
        line.recoded += result.recoded;
        line.skipped += result.skipped;
        line.formatBytes += result.data.empty() ? data.size() : result.data.size();
        line.paths.push_back(path.string());
        std::uint8_t length[8];
        storeLE(length, result.data.size(), 8);
        line.formatDigest.update(length, sizeof length);
        line.formatDigest.update(result.data.data(), result.data.size());
        if (!result.data.empty()) {
            // Walk the parts: kind, source length, stored length.
            const std::vector<std::uint8_t>& f = result.data;
            std::size_t at = format::kFormatFileHeadBytes;
            const std::uint64_t parts = loadLE(f.data() + 12, 4);
            std::uint64_t covered = 0;
            for (std::uint64_t p = 0; p < parts; ++p) {
                const std::uint8_t kind = f[at];
                const std::uint64_t source = loadLE(f.data() + at + 1, 4);
                const std::uint64_t stored = loadLE(f.data() + at + 5, 4);
                at += format::kFormatPartHeadBytes + static_cast<std::size_t>(stored);
                if (kind == 0) continue;
                KindLine& k = kinds[kindName(kind)];
                k.parts += 1;
                k.covered += source;
                k.recipes += stored;
                covered += source;
                line.recipes += stored;
            }
            line.covered += covered;
            std::uint64_t recoded = 0;
            line.readSeconds += threadSecondsOf([&] {
                if (format::readFormatFile(result.data, data.size(), {}, &recoded) != data)
                    throw std::runtime_error("Formatdatei rekonstruiert die Datei nicht: " + path.string());
            });
            line.readBytes += covered;
        }
    }
    // The peers run once every build and read above is measured, not
    // between them: a peer run between two files left the next build with
    // cold caches and often on another core (on 1,000 small PNG icons, xz and
    // brotli after each file: 261 migrations against none, and the build fell
    // from about 10 to 6 MB/s per core, the scan from about 100 to 40).
    for (auto& [name, line] : classes) {
        if (!tools) {
            line.xzRan = line.brotliRan = false;
            continue;
        }
        for (const std::string& path : line.paths) {
            const ExternalRun xz = runExternalTool("xz", {"-9e", "-c"}, path.c_str());
            const ExternalRun brotli =
                runExternalTool("brotli", {"-q", "11", "--large_window=24", "-c"}, path.c_str());
            line.xzRan = line.xzRan && xz.ran;
            line.brotliRan = line.brotliRan && brotli.ran;
            line.xz += xz.bytes;
            line.brotli += brotli.bytes;
        }
        const ExternalRun sevenZip = sevenZipOf(line.paths);
        line.sevenZipRan = sevenZip.ran;
        line.sevenZip = sevenZip.bytes;
    }
    format::detail::setRefusalObserverForTesting({});

    std::printf("%-10s %6s %12s %6s %6s %6s %8s %8s %8s %8s %8s %8s\n", "class", "files", "bytes", "cand",
                "kept", "skip", "cover%", "recipe%", "format%", "xz%", "brotli%", "7zz%");
    const auto toolPercent = [](bool ran, std::uint64_t bytes, std::uint64_t whole, char (&text)[16]) {
        std::snprintf(text, sizeof text, "n/a");
        if (ran) std::snprintf(text, sizeof text, "%.2f", percent(bytes, whole));
    };
    for (const auto& [name, l] : classes) {
        char xz[16];
        char br[16];
        char sz[16];
        toolPercent(l.xzRan, l.xz, l.bytes, xz);
        toolPercent(l.brotliRan, l.brotli, l.bytes, br);
        toolPercent(l.sevenZipRan, l.sevenZip, l.bytes, sz);
        std::printf("%-10s %6llu %12llu %6llu %6llu %6llu %8.2f %8.2f %8.2f %8s %8s %8s\n", name.c_str(),
                    static_cast<unsigned long long>(l.files), static_cast<unsigned long long>(l.bytes),
                    static_cast<unsigned long long>(l.candidates), static_cast<unsigned long long>(l.recoded),
                    static_cast<unsigned long long>(l.skipped), percent(l.covered, l.bytes),
                    percent(l.recipes, l.bytes), percent(l.formatBytes, l.bytes), xz, br, sz);
    }
    std::printf(
        "\nMB/s per core: scan over input bytes, analysis over decompressed, encode over DEFLATE input,\n"
        "verify and restore over rebuilt bytes, build over input bytes\n");
    std::printf("%-10s %9s %9s %9s %9s %9s %9s %9s %12s %12s\n", "class", "scan", "analysis", "encode",
                "verify", "restore", "build", "jpeg s", "decompressed", "rebuilt");
    for (const auto& [name, l] : classes) {
        const format::FormatPhaseTimes& p = l.phases;
        const double scanSeconds = std::max(
            0.0, l.buildSeconds - p.analysisSeconds - p.encodeSeconds - p.verifySeconds - p.jpegSeconds);
        std::printf(
            "%-10s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.2f %12llu %12llu\n", name.c_str(),
            megabytesPerSecond(l.bytes, scanSeconds), megabytesPerSecond(p.analysisBytes, p.analysisSeconds),
            megabytesPerSecond(p.encodeBytes, p.encodeSeconds),
            megabytesPerSecond(p.verifyBytes, p.verifySeconds),
            megabytesPerSecond(l.readBytes, l.readSeconds), megabytesPerSecond(l.bytes, l.buildSeconds),
            p.jpegSeconds, static_cast<unsigned long long>(p.analysisBytes),
            static_cast<unsigned long long>(l.readBytes));
    }
    std::printf("\n%-10s %8s %12s %12s %8s\n", "part kind", "kept", "covered", "recipes", "recipe%");
    for (const auto& [name, k] : kinds)
        std::printf("%-10s %8llu %12llu %12llu %8.2f\n", name.c_str(),
                    static_cast<unsigned long long>(k.parts), static_cast<unsigned long long>(k.covered),
                    static_cast<unsigned long long>(k.recipes), percent(k.recipes, k.covered));
    std::printf("\nrefusals\n");
    for (const auto& [message, count] : refusals)
        std::printf("%8llu  %s\n", static_cast<unsigned long long>(count), message.c_str());
    if (digest) {
        std::printf("\n%-10s %-64s %s\n", "digests", "format files", "packed sub-streams");
        for (const auto& [name, l] : classes)
            std::printf("%-10s %s %s\n", name.c_str(), toHex(sha256Final(l.formatDigest)).c_str(),
                        toHex(sha256Final(l.subStreamDigest)).c_str());
    }
    std::printf("\npeak memory %llu bytes\n", static_cast<unsigned long long>(peakMemoryBytes()));
    return 0;
}

namespace {

// Bits in DEFLATE's order: values least significant bit first, Huffman
// codes most significant bit first.
class CraftedBits {
  public:
    explicit CraftedBits(std::vector<std::uint8_t>& out) : out_(out) {}
    void value(std::uint32_t bits, unsigned count) {
        for (unsigned i = 0; i < count; ++i) bit((bits >> i) & 1u);
    }
    void code(std::uint32_t bits, unsigned count) {
        for (unsigned i = count; i-- > 0;) bit((bits >> i) & 1u);
    }
    std::size_t bitsWritten() const { return bits_; }

  private:
    void bit(std::uint32_t b) {
        if (bits_ % 8 == 0) out_.push_back(0);
        out_.back() = static_cast<std::uint8_t>(out_.back() | (b << (bits_ % 8)));
        ++bits_;
    }
    std::vector<std::uint8_t>& out_;
    std::size_t bits_ = 0;
};

}  // namespace

// oxa-bench format_crafted: the hostile file the DEFLATE work budget exists
// for: 64 MiB of 8192 gzip candidates, 8 KiB apart, each a fixed-code block
// of one literal and length-258 copies at distance 1 (about 1.3 MB of output
// per candidate) that never ends and runs into the next candidate's header.
// Prints the seconds buildFormatFile needs and what it counted.
OXA_BENCH_ROW(format_crafted) {
    (void)argc;
    (void)argv;
    using namespace oxa;
    constexpr std::size_t kSlot = 8192;
    constexpr std::size_t kCandidates = 8192;
    std::vector<std::uint8_t> slot = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
    {
        CraftedBits bits(slot);
        bits.value(0, 1);  // not the last block
        bits.value(1, 2);  // fixed codes
        bits.code(0x30 + 'a', 8);
        while ((bits.bitsWritten() + 13) / 8 + 10 < kSlot) {
            bits.code(0xC5, 8);  // length symbol 285: 258 bytes
            bits.code(0, 5);     // distance symbol 0: distance 1
        }
    }
    slot.resize(kSlot, 0);
    std::vector<std::uint8_t> file;
    file.reserve(kSlot * kCandidates);
    for (std::size_t i = 0; i < kCandidates; ++i) file.insert(file.end(), slot.begin(), slot.end());
    for (const bool strong : {false, true}) {
        std::map<std::string, std::size_t> refusals;
        format::detail::setRefusalObserverForTesting([&](const std::string& m) { refusals[m] += 1; });
        format::FormatResult result;
        const double seconds =
            bench::elapsedSeconds([&] { result = format::buildFormatFile(file, "crafted.bin", {}, strong); });
        format::detail::setRefusalObserverForTesting({});
        std::printf("crafted %zu bytes%s: %.1f s, %llu candidates, %llu recoded, %llu skipped\n", file.size(),
                    strong ? " (Intensiv)" : "", seconds, static_cast<unsigned long long>(result.candidates),
                    static_cast<unsigned long long>(result.recoded),
                    static_cast<unsigned long long>(result.skipped));
        for (const auto& [message, count] : refusals) std::printf("  %6zu x %s\n", count, message.c_str());
    }
    return 0;
}
