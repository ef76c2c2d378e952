// oxa-bench special_text FILE csv|jsonl|log [delimiter] [rounds] [intensive]: FILE cut
// into text records as the special-stage writer cuts it (1 MiB windows ending
// at their last line end, a window over the line or field limit cut to what
// fits), each record coded and decoded on this thread. Prints records, coded
// records, count cuts, the container size in % of the file beside xz -9e,
// and encode/decode MB/s per CPU second of this thread. "intensive" lets the
// channels try OXA-1 as the "Intensiv" profile does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "bench/bench.h"
#include "bench/external_tool.h"
#include "stages/special/text_record.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace oxa::special;

// SXA1 head (magic, size, count, family) and per record its two lengths.
constexpr std::uint64_t kContainerHeadBytes = 21;
// Both head sizes only feed the containerBytes sum below; no container is written here.
constexpr std::uint64_t kRecordHeadBytes = 8;

// Behind the last line end of window (CSV: outside quotes), or 0.
std::uint64_t lastLineEnd(const std::uint8_t* bytes, std::uint64_t length, bool quotes) {
    // With quotes set, every '"' flips the state, so a doubled quote "" flips twice and leaves it
    // as it was, and line ends inside a quoted CSV field never count as cuts.
    bool quoted = false;
    std::uint64_t cut = 0;
    for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint8_t byte = bytes[i];
        if (quotes && byte == '"') quoted = !quoted;
        if (quoted) continue;
        if (byte == '\n') cut = i + 1;
        // For "a\r\nb\r" (length 5) the pair at 1 gives cut 3 and skips the '\n'; the '\r' at 4 is
        // the last byte, so the scan stops there and 3 is returned, because its '\n' may start the
        // next window.
        if (byte == '\r') {
            if (i + 1 == length) break;
            cut = bytes[i + 1] == '\n' ? i + 2 : i + 1;
            if (bytes[i + 1] == '\n') ++i;
        }
    }
    // 0 means no line end outside quotes in the window; the caller then switches to raw storage.
    return cut;
}

// The first byte of encoded flags the record: 1 marks a coded record, 0 marks a window stored raw
// behind it; rawBytes is the window's length after any count cut.
struct Record {
    Bytes encoded;
    std::uint64_t rawBytes;
};

}  // namespace

OXA_BENCH_ROW(special_text) {
    if (argc < 3)
        throw std::runtime_error(
            "Aufruf: oxa-bench special_text DATEI csv|jsonl|log [Trennzeichen] [Runden] [intensive]");
    const std::string modeName = argv[2];
    // Any mode name other than csv or jsonl falls through to log without an error.
    const TextMode mode = modeName == "csv"     ? TextMode::csv
                          : modeName == "jsonl" ? TextMode::jsonl
                                                : TextMode::log;
    // The delimiter is a number, not a character; text that is no number makes atoi return 0.
    const std::uint32_t delimiter =
        argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : kCommaDelimiter;
    // Rounds below 1, or text that is no number, become 1.
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    const bool intensive = argc > 5 && std::string(argv[5]) == "intensive";
    const Bytes data = oxa::bench::readWholeFile(argv[1]);

    std::vector<Record> records;
    std::uint64_t countCuts = 0;
    // Every round recuts the whole file, so the vectors are cleared first; decode reads the
    // records of the last round.
    const double encodeSeconds = oxa::bench::bestThreadSeconds(rounds, [&] {
        records.clear();
        countCuts = 0;
        // Once set, fallback stays set for the rest of the file: every later window is taken at
        // full size and stored raw, without looking for line ends.
        bool fallback = false;
        for (std::uint64_t p = 0; p < data.size();) {
            std::uint64_t n = std::min<std::uint64_t>(impl::kMaxTextRecordBytes, data.size() - p);
            // The window that reaches the end of the file is taken whole, even without a final
            // line end.
            if (!fallback && p + n < data.size()) {
                const std::uint64_t cut = lastLineEnd(data.data() + p, n, mode == TextMode::csv);
                if (cut == 0)
                    fallback = true;
                else
                    n = cut;
            }
            Bytes window(data.begin() + static_cast<std::ptrdiff_t>(p),
                         data.begin() + static_cast<std::ptrdiff_t>(p + n));
            Bytes encoded;
            if (fallback) {
                encoded.push_back(0);
                encoded.insert(encoded.end(), window.begin(), window.end());
            } else {
                // A TextCountRefusal gives through fitBytes the prefix that fits the limits; the
                // window is cut to it and coded again, and since p advances by the new n the rest
                // opens the next window. A refusal on the second try is not caught.
                try {
                    encoded = impl::encodeTextRecord(window, mode, delimiter, intensive, {});
                } catch (const impl::TextCountRefusal& refusal) {
                    n = refusal.fitBytes();
                    window.resize(n);
                    ++countCuts;
                    encoded = impl::encodeTextRecord(window, mode, delimiter, intensive, {});
                }
            }
            records.push_back({std::move(encoded), n});
            p += n;
        }
    });

    std::uint64_t containerBytes = kContainerHeadBytes;
    std::uint64_t coded = 0;
    for (const Record& record : records) {
        containerBytes += kRecordHeadBytes + record.encoded.size();
        // coded counts only records flagged 1, so fallback windows are left out.
        coded += record.encoded[0] == 1 ? 1 : 0;
    }
    const double decodeSeconds = oxa::bench::bestThreadSeconds(rounds, [&] {
        std::uint64_t rebuilt = 0;
        for (const Record& record : records) {
            // Raw records add their length less the flag byte, without being copied.
            if (record.encoded[0] != 1) {
                rebuilt += record.encoded.size() - 1;
                continue;
            }
            // The cursor starts behind the flag byte; bytes left over after decoding count as a
            // failure just as a wrong length does.
            oxa::advanced::Cursor cursor(record.encoded, 1);
            const Bytes out = impl::decodeTextRecord(cursor, record.rawBytes, {});
            if (!cursor.atEnd() || out.size() != record.rawBytes)
                throw std::runtime_error("Datensatz nicht rekonstruierbar.");
            rebuilt += out.size();
        }
        // The total must match the file, so a lost or doubled window stops the benchmark.
        if (rebuilt != data.size()) throw std::runtime_error("Datei nicht rekonstruierbar.");
    });

    // MB here means 1e6 bytes.
    const double megabytes = static_cast<double>(data.size()) / 1e6;
    const double size = static_cast<double>(data.size());
    std::printf("file %s: %llu bytes, mode %s, delimiter %u%s\n", argv[1],
                static_cast<unsigned long long>(data.size()), modeName.c_str(), delimiter,
                intensive ? ", intensive" : "");
    std::printf("records %zu, coded %llu, count cuts %llu\n", records.size(),
                static_cast<unsigned long long>(coded), static_cast<unsigned long long>(countCuts));
    std::printf("container %llu bytes = %.2f%% of file; encode %.2f MB/s, decode %.2f MB/s (one core)\n",
                static_cast<unsigned long long>(containerBytes),
                100.0 * static_cast<double>(containerBytes) / size, megabytes / encodeSeconds,
                megabytes / decodeSeconds);
    // xz runs once on the whole file; its speed uses the CPU seconds it reports, and the line is
    // left out when xz did not run.
    const oxa::bench::ExternalRun xz = oxa::bench::runExternalTool("xz", {"-9e", "-c"}, argv[1]);
    if (xz.ran)
        std::printf("xz -9e %llu bytes = %.2f%% of file, %.2f MB/s\n",
                    static_cast<unsigned long long>(xz.bytes), 100.0 * static_cast<double>(xz.bytes) / size,
                    megabytes / xz.cpuSeconds);
    return 0;
}
