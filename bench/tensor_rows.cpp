// oxa-bench tensor [--hostile] FILE...: the tensor stage on model files. Per
// file: the plan (format, tensors by layout, header bytes and how far planning
// read), the container (records by mode, channels by coder, output beside an
// order-0 estimate of the best channel split), prepare and restore speed on one
// core and on four pool threads, peak memory, and external compressors.
// --hostile plans 32 MiB safetensors headers of 2,000,000 values, each in a
// child process, and prints each one's peak memory.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/pool.h"
#include "base/scratch_file.h"
#include "bench/bench.h"
#include "bench/external_tool.h"
#include "stages/tensor/channel_stream.h"
#include "stages/tensor/model_plan.h"
#include "stages/tensor/tensor_container.h"
#include "stages/tensor/tensor_record.h"

namespace oxa::bench {
namespace {

namespace fs = std::filesystem;

// The printed speedups divide the one-thread wall time by the wall time on this many pool threads.
constexpr unsigned kPoolThreads = 4;
constexpr double kMegabyte = 1e6;

// A stream that forwards to a file and keeps the furthest byte handed out.
class CountingBuffer : public std::streambuf {
  public:
    // inner is not owned and must outlive this buffer; position_ starts at 0, so the file must be
    // opened at its beginning.
    explicit CountingBuffer(std::streambuf* inner) : inner_(inner) {}
    // The highest position any read reached; benchFile compares it with plan.dataStart to tell
    // whether planning read tensor bytes.
    std::uint64_t furthest = 0;
    // Counts every byte read, rereads after a seek included; benchFile resets it after probing the
    // magic, so only the parser's reads count.
    std::uint64_t bytesRead = 0;

  protected:
    // Every read passes through here, the one-character fetches of underflow too, so both counters
    // see every byte the stream takes.
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        const std::streamsize got = inner_->sgetn(s, n);
        position_ += static_cast<std::uint64_t>(got);
        bytesRead += static_cast<std::uint64_t>(got);
        furthest = std::max(furthest, position_);
        return got;
    }
    // The get area holds one character only, so each new character the stream needs goes through
    // xsgetn and is counted.
    int_type underflow() override {
        char c = 0;
        if (xsgetn(&c, 1) != 1) return traits_type::eof();
        one_ = c;
        setg(&one_, &one_, &one_ + 1);
        return traits_type::to_int_type(c);
    }
    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode which) override {
        // The inner buffer is ahead of the stream by the unread character in the get area: after
        // underflow fetched byte 10, position_ is 11 while the stream stands at 10, so seekoff(0,
        // cur) asks the inner buffer for -1.
        if (way == std::ios_base::cur) offset -= egptr() - gptr();
        // Dropping the get area makes the next read come from the inner buffer at its new
        // position.
        setg(nullptr, nullptr, nullptr);
        const pos_type result = inner_->pubseekoff(offset, way, which);
        // position_ changes only when the inner seek succeeds.
        if (result != pos_type(off_type(-1))) position_ = static_cast<std::uint64_t>(off_type(result));
        return result;
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

  private:
    std::streambuf* inner_;
    std::uint64_t position_ = 0;
    char one_ = 0;
};

// Ids missing from the table print as "?".
const char* layoutName(std::uint32_t id) {
    static const std::map<std::uint32_t, const char*> names = {
        {0, "raw"},   {1, "F32"},   {2, "F16"},   {3, "BF16"},  {4, "F64"},   {5, "I16"},   {6, "I32"},
        {7, "I64"},   {8, "I8"},    {9, "E4M3"},  {10, "E5M2"}, {16, "Q8_0"}, {17, "Q4_0"}, {18, "Q4_1"},
        {19, "Q5_0"}, {20, "Q5_1"}, {21, "Q2_K"}, {22, "Q3_K"}, {23, "Q4_K"}, {24, "Q5_K"}, {25, "Q6_K"},
    };
    const auto found = names.find(id);
    return found == names.end() ? "?" : found->second;
}

// Order-0 entropy of a channel in bytes.
double entropyBytes(const std::vector<std::uint8_t>& channel) {
    // An empty channel is 0 bytes; this also keeps n from being 0 below.
    if (channel.empty()) return 0;
    std::uint64_t counts[256] = {};
    for (std::uint8_t b : channel) ++counts[b];
    double bits = 0;
    const double n = static_cast<double>(channel.size());
    for (std::uint64_t c : counts) {
        // The sum of -c·log2(c/n) is n times the entropy in bits; four bytes with two values twice
        // each give 2·1 + 2·1 = 4 bits, 0.5 bytes.
        if (c != 0) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / n);
    }
    return bits / 8;
}

// The smallest order-0 estimate over the modes of a chunk's layout: 3 and 5
// for floats, 4 and 6 for quantised blocks, 1 and 2 for the rest.
double chunkEstimate(std::span<const std::uint8_t> chunk, std::uint32_t layout) {
    const llm::TensorLayout& l = llm::tensorLayout(layout);
    std::vector<llm::TensorMode> modes;
    if (l.isFloat()) {
        modes = {llm::TensorMode::floatFields, llm::TensorMode::symbolFloat};
    } else if (layout >= llm::kFirstBlockLayoutId) {
        modes = {llm::TensorMode::quantFields};
        if (layout == 16 || layout == 23) modes.push_back(llm::TensorMode::quantContexts);
    } else {
        modes = {llm::TensorMode::identity};
        // Byte planes are tried only for elements of two or more bytes.
        if (l.bytes >= 2) modes.push_back(llm::TensorMode::bytePlanes);
    }
    // Starting at the chunk size caps the estimate at storing the chunk as it is.
    double best = static_cast<double>(chunk.size());
    for (llm::TensorMode mode : modes) {
        double sum = 0;
        for (const auto& channel : llm::buildTransform(chunk, layout, mode, {})) sum += entropyBytes(channel);
        best = std::min(best, sum);
    }
    return best;
}

struct ContainerCounts {
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> modes;   // mode: records, stored bytes
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> coders;  // coder: channels, stored bytes
    std::uint64_t records = 0, channels = 0;
};

// Walks the records behind the container head: a 4-byte little-endian stored length at offset 4 of
// each record head, the record body from offset 8, and it stops when less than a record head is
// left.
ContainerCounts countContainer(const std::vector<std::uint8_t>& c) {
    ContainerCounts counts;
    std::uint64_t position = llm::kLxaHeadBytes;
    while (c.size() - position >= llm::kLxaRecordHeadBytes) {
        const std::uint64_t stored = loadLE(&c[position + 4], 4);
        const std::uint8_t* record = &c[position + 8];
        auto& mode = counts.modes[record[0]];
        ++mode.first;
        mode.second += stored;
        ++counts.records;
        // Records of mode 0 are not walked for channels; for the others byte 2 holds the channel
        // count and the channel heads start at byte 3, each 9 bytes with the coder at 0 and a
        // 4-byte length at 5, followed by that many bytes.
        if (record[0] != 0) {
            const std::uint8_t channels = record[2];
            std::uint64_t at = 3;
            // The at + 9 <= stored test stops the walk at the end of the record's stored bytes.
            for (unsigned i = 0; i < channels && at + 9 <= stored; ++i) {
                const std::uint64_t bytes = loadLE(record + at + 5, 4);
                auto& coder = counts.coders[record[at]];
                ++coder.first;
                coder.second += bytes;
                ++counts.channels;
                at += 9 + bytes;
            }
        }
        // A record with 100 stored bytes moves the walk on by 108.
        position += 8 + stored;
    }
    return counts;
}

// Loads the whole scratch file so the one-thread and pooled outputs can be compared byte for byte.
std::vector<std::uint8_t> contentOf(detail::ScratchFile& file) {
    std::vector<std::uint8_t> bytes(file.size());
    file.readAt(0, bytes.data(), bytes.size());
    return bytes;
}

void runExternal(const char* label, const std::string& program, const std::vector<const char*>& args,
                 const char* path, std::uint64_t size) {
    const ExternalRun run = runExternalTool(program, args, path);
    if (run.ran) {
        // The 1e-9 floor keeps a run too short to measure from dividing by zero; a tool that did
        // not run prints nothing.
        std::printf("  %-22s %6.2f%%  %.2f MB/s\n", label,
                    100.0 * static_cast<double>(run.bytes) / static_cast<double>(size),
                    static_cast<double>(size) / kMegabyte / std::max(run.cpuSeconds, 1e-9));
    }
}

// An archiver that takes file names (7zz, zpaq): the archive's size as % of
// the file, with the archive's own names and headers.
void archiver(const char* label, const std::string& command, const fs::path& archive, std::uint64_t size) {
    std::error_code ignored;
    // A leftover archive is removed first, so a failed run cannot be measured on an old file.
    fs::remove(archive, ignored);
    // Output is silenced; a non-zero exit or a missing archive prints no line.
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0 && fs::exists(archive)) {
        std::printf("  %-22s %6.2f%%\n", label,
                    100.0 * static_cast<double>(fs::file_size(archive, ignored)) / static_cast<double>(size));
    }
    fs::remove(archive, ignored);
}

void archivers(const fs::path& work, const char* path, std::uint64_t size) {
    const fs::path sevenZip = work / "bench.7z";
    archiver("7zz a -mx9", "7zz a -mx9 -bd -bb0 '" + sevenZip.string() + "' '" + path + "'", sevenZip, size);
    const fs::path zpaq = work / "bench.zpaq";
    archiver("zpaq -m4", "zpaq a '" + zpaq.string() + "' '" + path + "' -m4", zpaq, size);
}

int benchFile(const char* path, const fs::path& work) {
    const std::uint64_t size = fs::file_size(path);
    std::printf("%s: %llu bytes\n", path, static_cast<unsigned long long>(size));

    llm::Plan fullPlan;
    // Three timed planning runs with extended methods on; the plan of the last run is kept.
    const double planSeconds = bestWallSeconds(3, [&] { fullPlan = llm::planModelFile(path, size, {}, true); });
    const llm::Plan& plan = fullPlan;
    // The header once more through a counting reader: how far planning reads,
    // and the refusal's message where the stage does not take the file.
    std::filebuf file;
    // The header is parsed again through the counting reader, only for the counters and the
    // refusal text.
    file.open(path, std::ios::in | std::ios::binary);
    CountingBuffer counting(&file);
    std::istream in(&counting);
    std::string refusal;
    try {
        char magic[4] = {};
        in.read(magic, sizeof magic);
        // clear resets the fail state a file shorter than four bytes leaves, so the seek back to 0
        // works; furthest keeps the four probed bytes.
        in.clear();
        in.seekg(0);
        counting.bytesRead = 0;
        // Files without the GGUF magic all go to the safetensors parser; what either parser throws
        // becomes the refusal text.
        if (std::memcmp(magic, "GGUF", 4) == 0) {
            llm::parseGguf(in, size, {});
        } else {
            llm::parseSafetensors(in, size, {}, true);
        }
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    // A plan with no typed tensors means the stage does not take the file; it returns 0 so the
    // remaining files are still benchmarked.
    if (plan.typedTensorCount == 0) {
        std::printf("  not a model file the stage takes (format \"%s\"%s%s)\n", plan.formatName.c_str(),
                    refusal.empty() ? "" : ", refused: ", refusal.c_str());
        return 0;
    }
    std::printf(
        "  format %s, header %llu bytes, planning %.1f MB/s of header, read %llu bytes up to %llu%s\n",
        plan.formatName.c_str(), static_cast<unsigned long long>(plan.dataStart),
        static_cast<double>(plan.dataStart) / kMegabyte / std::max(planSeconds, 1e-9),
        static_cast<unsigned long long>(counting.bytesRead),
        static_cast<unsigned long long>(counting.furthest),
        counting.furthest <= plan.dataStart ? " (no tensor byte)" : " (TENSOR BYTES READ)");

    // Per layout id: how many tensors and their total bytes.
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> layouts;
    for (const llm::TensorInfo& t : plan.tensors) {
        ++layouts[t.layout].first;
        layouts[t.layout].second += t.length;
    }
    std::printf("  tensors:");
    for (const auto& [layout, entry] : layouts) {
        std::printf(" %s %llu (%llu bytes)", layoutName(layout), static_cast<unsigned long long>(entry.first),
                    static_cast<unsigned long long>(entry.second));
    }
    std::printf("\n");

    // Estimate over the same cut as the container.
    const std::vector<std::uint8_t> bytes = readWholeFile(path);
    // Cuts the file like the container: the gap before each tensor as layout 0, the tensor with
    // its own layout, then the tail after the last one, each region split into chunkLength pieces.
    // For one tensor at 100 of 50 bytes that gives [0,100) raw, [100,150) typed and [150,size)
    // raw; tensors must come in offset order without overlaps.
    const auto estimateOf = [&](const llm::Plan& cut) {
        double estimate = 0;
        std::uint64_t position = 0;
        auto region = [&](std::uint64_t length, std::uint32_t layout) {
            const std::uint64_t step = llm::chunkLength(layout);
            for (std::uint64_t done = 0; done < length;) {
                const std::uint64_t n = std::min(step, length - done);
                estimate += chunkEstimate({&bytes[position + done], n}, layout);
                done += n;
            }
            position += length;
        };
        for (const llm::TensorInfo& t : cut.tensors) {
            region(t.offset - position, 0);
            region(t.length, t.layout);
        }
        region(size - position, 0);
        return estimate;
    };

    // Static, so scratch names stay distinct over all files of one run.
    static int scratchNumber = 0;
    auto freshScratch = [&] {
        return std::make_unique<detail::ScratchFile>(
            work / ("llm-current-" + std::to_string(scratchNumber++) + ".raw"));
    };
    for (const bool extended : {false, true}) {
        // Without extended methods the stage plans no 8-bit floats: the plan
        // is made again with them off, as a compress without them makes it.
        const llm::Plan basicPlan = extended ? llm::Plan{} : llm::planModelFile(path, size, {}, false);
        const llm::Plan& runPlan = extended ? fullPlan : basicPlan;
        if (runPlan.typedTensorCount == 0) {
            std::printf("  basic   : not a model file without extended methods\n");
            continue;
        }
        const double estimate = estimateOf(runPlan);
        std::unique_ptr<detail::ScratchFile> out;
        llm::Prepared prepared;
        double prepareOneWall = 0;
        // One prepare run gives both figures: the thread's CPU seconds around it and the wall
        // seconds inside.
        const double prepareOne = threadSecondsOf([&] {
            prepareOneWall = elapsedSeconds([&] {
                out = freshScratch();
                prepared = llm::prepare(path, runPlan, *out, false, {}, extended);
            });
        });
        const std::vector<std::uint8_t> container = contentOf(*out);
        std::uint64_t restored = 0;
        // Both restores feed this sink, so a complete run counts twice the file size, as the check
        // at the end of the speed line expects.
        const auto sink = [&](std::span<const std::uint8_t> piece) { restored += piece.size(); };
        double restoreOneWall = 0;
        const double restoreOne = threadSecondsOf([&] {
            restoreOneWall = elapsedSeconds([&] { llm::restore(*out, size, sink, {}, true, true); });
        });

        // The pool becomes the current one for the pooled runs; the guard shuts it down on leaving
        // the loop body, after restoreCurrentPool has put back the one before.
        std::shared_ptr<parallel::Pool> pool = parallel::makePool(kPoolThreads);
        const parallel::shutdownPoolGuard guard{pool};
        const parallel::SavedPool saved = parallel::swapCurrentPool(pool, false, true);
        std::unique_ptr<detail::ScratchFile> pooledOut;
        const double preparePool = elapsedSeconds([&] {
            pooledOut = freshScratch();
            llm::prepare(path, runPlan, *pooledOut, false, {}, extended);
        });
        // The pooled container must equal the one-thread container byte for byte, or the line says
        // POOLED BYTES DIFFER.
        const bool same = contentOf(*pooledOut) == container;
        const double restorePool =
            elapsedSeconds([&] { llm::restore(*pooledOut, size, sink, {}, true, true); });
        parallel::restoreCurrentPool(saved);

        const ContainerCounts counts = countContainer(container);
        const double mb = static_cast<double>(size) / kMegabyte;
        // Head bytes are derived from the counts: the container head plus 10 per record, and 9 per
        // channel plus 1 per record.
        std::printf(
            "  %s: output %.2f%% (estimate %.2f%% + record heads %llu + channel heads %llu bytes), "
            "%llu records%s\n",
            extended ? "extended" : "basic   ",
            100.0 * static_cast<double>(container.size()) / static_cast<double>(size),
            100.0 * estimate / static_cast<double>(size),
            static_cast<unsigned long long>(llm::kLxaHeadBytes + counts.records * 10),
            static_cast<unsigned long long>(counts.channels * 9 + counts.records),
            static_cast<unsigned long long>(counts.records), same ? "" : " POOLED BYTES DIFFER");
        std::printf("    modes:");
        for (const auto& [mode, entry] : counts.modes) {
            std::printf(" %d: %llu (%llu bytes)", mode, static_cast<unsigned long long>(entry.first),
                        static_cast<unsigned long long>(entry.second));
        }
        std::printf("\n    coders:");
        for (const auto& [coder, entry] : counts.coders) {
            std::printf(" %d: %llu (%llu bytes)", coder, static_cast<unsigned long long>(entry.first),
                        static_cast<unsigned long long>(entry.second));
        }
        std::printf(
            "\n    prepare %.1f MB/s one core (CPU; %.1f wall), %.1f MB/s %u threads (wall, %.2fx); "
            "restore %.1f MB/s one core (CPU; %.1f wall), %.1f MB/s %u threads (wall, %.2fx)%s\n",
            mb / prepareOne, mb / prepareOneWall, mb / preparePool, kPoolThreads,
            prepareOneWall / preparePool, mb / restoreOne, mb / restoreOneWall, mb / restorePool,
            kPoolThreads, restoreOneWall / restorePool, restored == 2 * size ? "" : " RESTORED SIZE DIFFERS");
    }
    // Printed once per file, after both passes and before the external tools run.
    std::printf("  peak memory %.1f MB\n", static_cast<double>(peakMemoryBytes()) / kMegabyte);
    runExternal("xz -9e -T1", "xz", {"-9e", "-T1", "-c"}, path, size);
    runExternal("zstd -19 --long", "zstd", {"-19", "--long", "-c"}, path, size);
    archivers(work, path, size);
    return 0;
}

// Plans one file in this process and prints its peak memory and CPU speed;
// run in a fresh process per file so that nothing else counts.
int planOnly(const char* path, const char* label) {
    // Speed is taken over at most kMaxModelHeaderBytes, the part of the file planning reads as
    // header.
    const std::uint64_t size = fs::file_size(path);
    llm::Plan plan;
    const double seconds = threadSecondsOf([&] { plan = llm::planModelFile(path, size, {}, true); });
    std::printf("  %s: %s, %llu tensors, peak memory %.1f MB, %.2f s CPU (%.1f MB/s of header)\n", label,
                plan.formatName.empty() ? "empty plan" : plan.formatName.c_str(),
                static_cast<unsigned long long>(plan.tensors.size()),
                static_cast<double>(peakMemoryBytes()) / kMegabyte, seconds,
                static_cast<double>(std::min(size, llm::kMaxModelHeaderBytes)) / kMegabyte / seconds);
    return 0;
}

// A safetensors file of the JSON header (padded with spaces to padTo bytes)
// and no data.
void writeSafetensors(const fs::path& file, std::string json, std::size_t padTo) {
    // An 8-byte little-endian length, then the padded JSON; the file holds no tensor data.
    if (json.size() < padTo) json.resize(padTo, ' ');
    std::vector<std::uint8_t> bytes;
    appendLE(bytes, json.size(), 8);
    bytes.insert(bytes.end(), json.begin(), json.end());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void hostile(const fs::path& work, const char* self) {
    // Variants 0 to 2 are padded to this largest header size; the realistic variant 3 is written
    // as built.
    const std::size_t full = llm::kMaxSafetensorsHeaderBytes;
    for (int variant = 0; variant < 4; ++variant) {
        std::string json;
        const char* label = "";
        if (variant == 0) {
            label = "hostile: one array of 2,000,000 numbers";
            json = "{\"__metadata__\":{},\"a\":[0";
            for (int i = 3; i < 2000000; ++i) json += ",0";
            json += "]}";
        } else if (variant == 1) {
            label = "hostile: 1,999,998 metadata members";
            json = "{\"__metadata__\":{";
            for (int i = 0; i < 1999998; ++i) {
                char member[24];
                std::snprintf(member, sizeof member, "%s\"%07d\":\"\"", i ? "," : "", i);
                json += member;
            }
            json += "}}";
        } else if (variant == 2) {
            label = "hostile: long keys of empty objects";
            json = "{\"__metadata__\":{";
            // Stops 40 bytes short of full, so the last member, at most 26 characters, and the
            // closing braces still fit.
            for (int i = 0; json.size() < full - 40 && i < 1999998; ++i) {
                char member[40];
                std::snprintf(member, sizeof member, "%s\"%020d\":{}", i ? "," : "", i);
                json += member;
            }
            json += "}}";
        } else {
            label = "realistic: 200,000 empty F32 tensors";
            json = "{\"__metadata__\":{\"format\":\"pt\"}";
            for (int i = 0; i < 200000; ++i) {
                json += ",\"model.layers." + std::to_string(i) +
                        ".self_attn.q_proj.weight\":{\"dtype\":\"F32\",\"shape\":[4096,0],\"data_offsets\":["
                        "0,0]}";
            }
            json += "}";
        }
        const fs::path file = work / ("plan-" + std::to_string(variant) + ".safetensors");
        writeSafetensors(file, std::move(json), variant < 3 ? full : 0);
        // Each plan runs in a fresh process of this same binary with "tensor --plan-only FILE
        // LABEL", so its peak memory holds that plan alone; the child exits with 127 if exec
        // fails, and the parent waits and removes the file without reading the status.
        const pid_t child = fork();
        if (child == 0) {
            execl(self, self, "tensor", "--plan-only", file.c_str(), label, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

}  // namespace
}  // namespace oxa::bench

OXA_BENCH_ROW(tensor) {
    namespace fs = std::filesystem;
    if (argc < 2) {
        std::fprintf(stderr, "Aufruf: oxa-bench tensor [--hostile] DATEI...\n");
        return 2;
    }
    // The work folder is named after the process id, so parallel runs do not share scratch files
    // or archives.
    const fs::path work = fs::temp_directory_path() / ("oxa-bench-tensor-" + std::to_string(::getpid()));
    fs::create_directories(work);
    int result = 0;
    // This is the child started by hostile; it returns at once and plans only.
    if (argc == 4 && std::strcmp(argv[1], "--plan-only") == 0) return oxa::bench::planOnly(argv[2], argv[3]);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hostile") == 0) {
            // /proc/self/exe names this running binary on Linux, which hostile starts again for
            // each variant.
            oxa::bench::hostile(work, "/proc/self/exe");
        } else {
            // The return codes are ORed, so one non-zero file result makes the row non-zero.
            result |= oxa::bench::benchFile(argv[i], work);
        }
    }
    std::error_code ignored;
    // Scratch files and archives go with the folder; errors are ignored.
    fs::remove_all(work, ignored);
    return result;
}
