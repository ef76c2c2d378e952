// oxa-bench search FILE [profile] [MiB]: the method search per pack of FILE
// (4 MiB by default) as the parallel pack writer runs it (one trial worker,
// the streaming dictionary's coding of the pack, the incompressibility
// test): the chosen form, filter and codec, the packed size, the time in
// trials and in the whole search, the ratio of search time to the chosen
// coding alone, and xz -9e, zstd -19 and 7z -mx9 on the same pack.
// profile: speed (default), normal or intensive.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/records.h"
#include "bench/bench.h"
#include "bench/external_tool.h"
#include "codecs/filters/filter_dispatch.h"
#include "codecs/kontext2.h"
#include "codecs/lz_dictionary.h"
#include "codecs/lz_substreams.h"
#include "codecs/oxa1.h"
#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"
#include "codecs/rans_parallel32.h"
#include "codecs/rans_segmented.h"
#include "codecs/search/codec_ids.h"
#include "codecs/search/extended_packet.h"
#include "codecs/search/method_search.h"
#include "engine/pack_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace oxa;
using namespace oxa::advanced;

// Re-runs the coder that a sub-block header names. Codec 7 takes its parameter from byte 1 of the
// sub-block's stored bytes, or uses kSegmentAnsLargeLog2 when there are at most 1 stored bytes.
// Codec 0 and any unknown id return the filtered bytes unchanged.
Bytes encodeWithCodec(unsigned codec, const Bytes& filtered, const Bytes& stored) {
    switch (codec) {
        case 1:
            return encodeOxa1(filtered);
        case 2:
            return encodeContext2(filtered);
        case 3:
            return encodeAnsO0(filtered);
        case 4:
            return encodeContextAns(filtered, 4);
        case 5:
            return encodeContextAns(filtered, 8);
        case 6:
            return encodeLzSubstreams(filtered);
        case 7:
            return encodeSegmentAns(filtered, stored.size() > 1 ? stored[1] : kSegmentAnsLargeLog2);
        case 8:
            return encodeParallelAns(filtered);
        default:
            return filtered;
    }
}

// Holds one frame sub-block header: its decoded length, filter, filter parameter, codec and the
// number of stored payload bytes after the header.
struct SubBlock {
    std::uint64_t decoded = 0;
    unsigned filter = 0, parameter = 0, codec = 0;
    std::uint64_t stored = 0;
};

// A frame payload holds a little-endian count at bytes 1 to 4, and the first header starts at
// kFrameHeadSize. Each header carries the decoded size at bytes 0 to 3, filter, parameter and
// codec at bytes 4, 5 and 6, and the stored size at bytes 11 to 14. The next header follows the
// stored bytes: with 1000 stored bytes it starts at kFrameHeadSize + kSubBlockHeadSize + 1000. Any
// other method yields an empty list.
std::vector<SubBlock> subBlocksOf(const ExtendedPacket& packet) {
    std::vector<SubBlock> list;
    if (packet.method != kPackMethodFrame) return list;
    const std::uint64_t count = loadLE(packet.payload.data() + 1, 4);
    std::uint64_t at = kFrameHeadSize;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* h = packet.payload.data() + at;
        SubBlock s{loadLE(h, 4), h[4], h[5], h[6], loadLE(h + 11, 4)};
        list.push_back(s);
        at += kSubBlockHeadSize + s.stored;
    }
    return list;
}

// The chosen coding run alone: each sub-block's filter and coder (or OXA-1 of
// the whole pack), in thread CPU seconds.
double chosenCodingSeconds(const ExtendedPacket& packet, const Bytes& pack, const Bytes& reference) {
    // A stored pack does no coding, so its time is 0.
    if (packet.method == kPackMethodStored) return 0;
    // The OXA-1 method codes the whole pack at once, so a single timed encoding stands for it.
    if (packet.method == kPackMethodOxa1) return bench::threadSecondsOf([&] { (void)encodeOxa1(pack); });
    double seconds = 0;
    // offset walks the pack by decoded sizes, while at walks the payload by header plus stored
    // sizes; the two advance together.
    std::uint64_t offset = 0;
    std::uint64_t at = kFrameHeadSize;
    for (const SubBlock& s : subBlocksOf(packet)) {
        const Bytes part(pack.begin() + static_cast<std::ptrdiff_t>(offset),
                         pack.begin() + static_cast<std::ptrdiff_t>(offset + s.decoded));
        // The window and both copies are built outside the timed lambda, so only filtering and
        // coding are counted.
        const Bytes window = buildDictionaryWindow(reference, pack, offset);
        // The sub-block's stored bytes are copied only because encodeWithCodec reads codec 7's
        // parameter from them.
        const Bytes stored(
            packet.payload.begin() + static_cast<std::ptrdiff_t>(at + kSubBlockHeadSize),
            packet.payload.begin() + static_cast<std::ptrdiff_t>(at + kSubBlockHeadSize + s.stored));
        seconds += bench::threadSecondsOf([&] {
            const FilteredBlock filtered =
                applyFilter(static_cast<std::uint8_t>(s.filter), s.parameter, part, window);
            // With codec 0 only the filter is timed, since the filtered bytes are what gets
            // stored.
            if (s.codec != 0) (void)encodeWithCodec(s.codec, filtered.bytes, stored);
        });
        offset += s.decoded;
        at += kSubBlockHeadSize + s.stored;
    }
    return seconds;
}

// Gives German labels for the stored and OXA-1 methods; a frame becomes its sub-blocks'
// filter/codec names joined by " + ".
std::string describe(const ExtendedPacket& packet) {
    if (packet.method == kPackMethodStored) return "gespeichert";
    if (packet.method == kPackMethodOxa1) return "Paket/OXA-1";
    std::string text;
    for (const SubBlock& s : subBlocksOf(packet)) {
        if (!text.empty()) text += " + ";
        text += filterName(static_cast<std::uint8_t>(s.filter), s.parameter) + "/" + codecName(s.codec);
    }
    return text;
}

// The file is truncated first, so a shorter pack leaves no bytes from the previous one; failed
// opening or writing throws.
void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("Datei nicht schreibbar: " + path);
}

}  // namespace

OXA_BENCH_ROW(search) {
    // A missing file argument or an unknown profile both throw the usage text.
    if (argc < 2) throw std::runtime_error("Aufruf: oxa-bench search DATEI [speed|normal|intensive] [MiB]");
    const std::string profile = argc > 2 ? argv[2] : "speed";
    if (profile != "speed" && profile != "normal" && profile != "intensive")
        throw std::runtime_error("Aufruf: oxa-bench search DATEI [speed|normal|intensive] [MiB]");
    // Pack size is given in MiB and clamped to at least 1, because atoi returns 0 for unreadable
    // text. For example, "16" gives 16777216 bytes.
    const std::uint64_t packBytes = (argc > 3 ? std::max(1, std::atoi(argv[3])) : 4) * std::uint64_t{1 << 20};
    const Bytes data = bench::readWholeFile(argv[1]);

    Options engine;  // the interface's defaults
    engine.speed = profile == "speed";
    engine.intensive = profile == "intensive";
    // The process id in the name keeps two concurrent runs from sharing the temporary pack and
    // archive that the external tools read.
    const std::string packPath = "/tmp/oxa-bench-search-" + std::to_string(getpid()) + ".pack";
    const std::string archivePath = packPath + ".7z";

    std::printf("search: %s, %llu bytes, profile %s, packs of %llu bytes, one trial worker\n", argv[1],
                (unsigned long long)data.size(), profile.c_str(), (unsigned long long)packBytes);
    // One Dictionary object is passed to encodeDictionaryBlock for every pack, in file order.
    Dictionary dictionary;
    std::uint64_t totalOurs = 0, totalXz = 0, totalZstd = 0, total7z = 0;
    double totalSearch = 0, totalChosen = 0;
    bool same = true;
    for (std::uint64_t offset = 0; offset < data.size(); offset += packBytes) {
        // Every pack is packBytes long except possibly the last, which takes the remainder.
        const std::uint64_t n = std::min<std::uint64_t>(packBytes, data.size() - offset);
        const Bytes pack(data.begin() + static_cast<std::ptrdiff_t>(offset),
                         data.begin() + static_cast<std::ptrdiff_t>(offset + n));
        // The reference is at most kMaxPackReferenceBytes of the data just before the pack; for
        // the first pack it is empty.
        const std::uint64_t referenceBytes = std::min<std::uint64_t>(offset, kMaxPackReferenceBytes);
        const Bytes reference(data.begin() + static_cast<std::ptrdiff_t>(offset - referenceBytes),
                              data.begin() + static_cast<std::ptrdiff_t>(offset));
        // The writer's own sample tests and search options; no tensor search here.
        const oxa::detail::PackTests tests = oxa::detail::samplePack(pack, false, engine);
        const bool incompressible = tests.incompressible;
        SearchOptions options = oxa::detail::searchOptionsFor(engine, tests);
        // A single worker keeps all trials on this thread, so thread CPU time covers them.
        options.workers = 1;

        FilteredBlock dictionaryCoding;
        // The dictionary coding is timed on its own and then handed to the search by pointer; it
        // stays alive until encodeExtendedPacket returns.
        const double dictionarySeconds = bench::threadSecondsOf([&] {
            dictionaryCoding =
                encodeDictionaryBlock(dictionary, pack, {}, engine.intensive, tests.tensor ? 4 : 1);
        });
        options.dictionaryCoding = &dictionaryCoding;
        options.dictionaryInput = pack.data();

        // Time of each trial group: from its announcement to the next line,
        // which is the first result processed after the whole group.
        double trialSeconds = 0, groupStart = -1;
        std::uint64_t fullTests = 0;
        // Each progress line first closes any open group by adding the time since it opened. A
        // line starting with kParallelCandidatesText then opens a new group, and lines starting
        // with kFullTestText are counted. rfind(x, 0) == 0 is a prefix test. For example, a group
        // announced at 1.0 s and followed by a line at 1.4 s adds 0.4 s.
        const SearchProgress progress = [&](const std::string& line) {
            const double now = bench::threadCpuSeconds();
            if (groupStart >= 0) {
                trialSeconds += now - groupStart;
                groupStart = -1;
            }
            if (line.rfind(kParallelCandidatesText, 0) == 0) groupStart = now;
            if (line.rfind(kFullTestText, 0) == 0) ++fullTests;
        };
        ExtendedPacket packet;
        // The search time includes the dictionary-free trials, because the single worker runs on
        // this thread.
        const double searchSeconds = bench::threadSecondsOf(
            [&] { packet = encodeExtendedPacket(pack, reference, options, progress); });
        // The chosen coding is re-run after the search, so its timing does not overlap the search.
        const double chosenSeconds = chosenCodingSeconds(packet, pack, reference);

        writeFile(packPath, pack);
        const bench::ExternalRun xz = bench::runExternalTool("xz", {"-9e", "-c"}, packPath.c_str());
        const bench::ExternalRun zstd = bench::runExternalTool("zstd", {"-19", "-c"}, packPath.c_str());
        // The old archive is deleted first, because "7z a" adds to an existing archive; cat sends
        // the archive to standard output so its size is counted.
        const std::string sevenZip = "rm -f " + archivePath + " && 7z a -mx9 -bd -bso0 -bsp0 " + archivePath +
                                     " " + packPath + " && cat " + archivePath;
        const bench::ExternalRun seven =
            bench::runExternalTool("sh", {"-c", sevenZip.c_str()}, packPath.c_str());

        // The ratio is 0 when the chosen coding took no time, as for a stored pack.
        const double ratio = chosenSeconds > 0 ? searchSeconds / chosenSeconds : 0;
        std::printf("pack %llu (%llu bytes)%s: %s\n", (unsigned long long)(offset / packBytes),
                    (unsigned long long)n, incompressible ? " [nearly incompressible]" : "",
                    describe(packet).c_str());
        // The ours/xz share is printed as 0 when xz produced no bytes, which avoids a division by
        // zero.
        std::printf("  ours %10llu  xz -9e %10llu  zstd -19 %10llu  7z -mx9 %10llu   (ours/xz %.4f)\n",
                    (unsigned long long)packet.payload.size(), (unsigned long long)xz.bytes,
                    (unsigned long long)zstd.bytes, (unsigned long long)seven.bytes,
                    xz.bytes ? double(packet.payload.size()) / double(xz.bytes) : 0.0);
        std::printf(
            "  search %.3f s (trials %.3f s, %llu full tests), dictionary %.3f s, chosen coding alone %.3f s,"
            " search/chosen %.2fx; xz %.2f s, zstd %.2f s, 7z %.2f s CPU\n",
            searchSeconds, trialSeconds, (unsigned long long)fullTests, dictionarySeconds, chosenSeconds,
            ratio, xz.cpuSeconds, zstd.cpuSeconds, seven.cpuSeconds);
        totalOurs += packet.payload.size();
        totalXz += xz.bytes;
        totalZstd += zstd.bytes;
        total7z += seven.bytes;
        totalSearch += searchSeconds;
        totalChosen += chosenSeconds;
        // The result stays true only while xz and zstd ran for every pack; 7z's run is not
        // checked. A false value makes the row return 1.
        same = same && xz.ran && zstd.ran;
    }
    std::remove(packPath.c_str());
    std::remove(archivePath.c_str());
    std::printf(
        "total: ours %llu, xz -9e %llu, zstd -19 %llu, 7z -mx9 %llu; search %.3f s, chosen alone %.3f s"
        " (%.2fx), %.2f MB/s search on one core\n",
        (unsigned long long)totalOurs, (unsigned long long)totalXz, (unsigned long long)totalZstd,
        (unsigned long long)total7z, totalSearch, totalChosen,
        totalChosen > 0 ? totalSearch / totalChosen : 0, bench::megabytesPerSecond(data.size(), totalSearch));
    std::printf("  peak memory: %.1f MiB\n",
                static_cast<double>(bench::peakMemoryBytes()) / (1024.0 * 1024.0));
    return same ? 0 : 1;
}
