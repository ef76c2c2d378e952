// The records and exceptions that cross every boundary of the engine: the
// settings of one operation (Options), one progress report (Progress), the
// outcome of one operation (Result), the cancel exception and the format
// stage's "cannot re-express this exactly" signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace oxa::encryption {
class Password;
}

namespace oxa {

// Accepted pack / block sizes and the option limits.
inline constexpr std::uint32_t kPackSize1MiB = 0x100000;
inline constexpr std::uint32_t kPackSize4MiB = 0x400000;
inline constexpr std::uint32_t kPackSize16MiB = 0x1000000;
inline constexpr std::uint64_t kMaxCacheBytes = 0x20000000;  // 512 MiB
inline constexpr std::uint32_t kMaxWorkers = 8;

struct Options {
    bool encrypt = false;
    bool confidential = false;
    std::shared_ptr<oxa::encryption::Password> password;
    bool autoResources = true;
    bool useGpu = true;
    bool parallelAnsNeedsCuda = true;
    bool parallel = true;
    bool ansParallel32 = true;
    std::string resourcePlanText;
    std::uint64_t availableMemory = 0;
    std::uint64_t usableMemory = 0;
    std::uint32_t packSize = kPackSize4MiB;
    std::uint32_t mode = 0;  // 0 deduplicated, 1 direct, 2 Maximum
    bool verify = true;
    // The interface always sets these three from its controls; these are its
    // initial states.
    bool protect = true;
    bool speed = true;
    bool skipArchives = false;
    std::uint64_t cacheBytes = 0x4000000;  // 64 MiB
    bool enhanced = true;
    bool formatStage = true;
    bool textStage = true;
    bool pcmStage = true;
    bool rasterStage = true;
    bool videoStage = true;
    bool tensorStage = true;
    bool extendedTensorMethods = true;
    bool targetedTensorSearch = true;
    bool trialCompare = true;
    bool intensive = false;
    bool allowSplit = true;
    bool tryContext2 = true;
    bool grouping = true;
    bool internalPatterns = true;
    bool factors = true;
    bool contextSegmentAns = true;
    bool lzSubstreams = true;
    bool learningSelector = true;
    std::uint32_t workers = 0;  // 0 automatic, or 1 to 8
    // With automatic resources the plan replaces workers; this keeps a given
    // count of 1 to 8 instead (the plan still sets every other budget). The
    // window never sets it; a shell run that names its worker count does.
    bool keepWorkers = false;
    std::filesystem::path selectorPath;
    std::uint64_t indexBytes = 0x10000000;  // 256 MiB
    std::filesystem::path workFolder;
    std::uint64_t maxTotalBytes = 0x100000000000ull;  // 16 TiB
    std::uint64_t maxEntries = 1000000;
    std::uint64_t maxUniqueChunks = 250000000;
    std::uint64_t maxReferences = 2000000000;
    std::uint64_t maxMetadataBytes = 0x200000000ull;  // 8 GiB
};

enum class ProgressStage : std::int32_t {
    scan = 0,
    structures = 1,
    deduplicate = 2,
    group = 3,
    compress = 4,
    metadata = 5,
    compareVariants = 6,
    verify = 7,
    extract = 8,
    protect = 9,
    repair = 10,
    encrypt = 11,
    decrypt = 12,
    done = 13,
};

struct Progress {
    std::int32_t stage = 0;
    std::string item;
    std::string detail;
    std::string resourceText;
    std::string gpuText;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t archiveBytes = 0;
    std::uint64_t originalBytes = 0;
    std::uint64_t fileCount = 0;
    std::uint64_t filesDone = 0;
    std::uint64_t storedPacks = 0;
    std::uint64_t codedPacks = 0;
    std::uint64_t uniqueBytes = 0;
    std::uint64_t reusedBytes = 0;
    std::uint64_t uniqueChunks = 0;
    std::uint64_t references = 0;
    bool dedupValid = false;
    bool indexOnDisk = false;
    double elapsedSeconds = 0.0;
};

struct Result {
    std::string resourceText;
    std::string gpuText;
    std::uint32_t threads = 1;
    std::uint64_t cacheBytes = 0;
    std::uint64_t indexBytes = 0;
    std::uint64_t acceleratedPackCalls = 0;
    std::uint64_t acceleratedUnpackCalls = 0;
    std::uint64_t acceleratedBytes = 0;
    std::uint64_t acceleratorBufferBytes = 0;
    std::filesystem::path outputPath;
    bool authenticated = false;
    std::uint64_t encryptionOverhead = 0;
    bool isProtected = false;
    std::uint64_t protectionOverhead = 0;
    std::uint64_t eccBytes = 0;
    std::uint64_t metadataCopyBytes = 0;
    std::uint64_t repairedSymbols = 0;
    std::uint64_t restoredMetadataBytes = 0;
    std::uint64_t badHeaderCopies = 0;
    std::uint64_t originalBytes = 0;
    std::uint64_t archiveBytes = 0;
    std::uint64_t fileCount = 0;
    std::uint64_t directoryCount = 0;
    std::uint64_t storedPacks = 0;
    std::uint64_t codedPacks = 0;
    std::uint64_t uniqueBytes = 0;
    std::uint64_t reusedBytes = 0;
    std::uint64_t uniqueChunks = 0;
    std::uint64_t references = 0;
    std::uint64_t poolPackedBytes = 0;
    std::uint64_t metadataBytes = 0;
    std::uint64_t metadataPackedBytes = 0;
    std::uint64_t maxDirectSize = 0;
    std::uint64_t maxDedupSize = 0;
    std::uint64_t indexHeadBytes = 0;
    std::int32_t containerVersion = 1;
    std::uint64_t maxEnhancedSize = 0;
    std::uint64_t maxFormattedSize = 0;
    std::uint64_t structuredSavings = 0;
    std::uint64_t structuredFiles = 0;
    std::uint64_t formatStreams = 0;
    std::uint64_t specialFiles[3] = {};    // entry kinds 5, 6, 7
    std::uint64_t specialSavings[3] = {};  // entry kinds 5, 6, 7
    std::uint64_t maxSpecialSize = 0;
    std::uint64_t maxOptimizedSize = 0;
    std::uint64_t videoFiles = 0;
    std::uint64_t videoSavings = 0;
    std::uint64_t videoRecords = 0;
    std::uint64_t maxVideoSize = 0;
    std::uint64_t tensorFiles = 0;
    std::uint64_t tensorSavings = 0;
    std::uint64_t tensorRecords = 0;
    std::uint64_t maxTensorSize = 0;
    std::uint64_t framePacks = 0;
    // Multi-sub-block frame packs; sub-blocks coded with "Kontext-2"; input
    // bytes covered by dictionary matches.
    std::uint64_t frameTotals[3] = {};
    std::uint64_t groupCount = 0;
    std::uint64_t filterUses[21] = {};  // per FilterId 0 to 20
    std::uint64_t codecUses[9] = {};    // per CodecId 0 to 8
    bool deduplicated = false;
    bool indexOnDisk = false;
    bool maximumWinner = false;
    std::string sourceDigest;
    double seconds = 0.0;
    bool verified = false;
};

// An honoured cancel request. Nothing converts it into another error; only
// the caller at the top catches it (catch it before std::runtime_error).
struct Cancelled : std::runtime_error {
    Cancelled();
};

namespace format {
// The format stage declines a file or candidate it cannot re-express exactly;
// the caller keeps the bytes unchanged.
struct Unsupported : std::runtime_error {
    explicit Unsupported(const char* message);
};
}  // namespace format

// Throws std::runtime_error with the message of the first violated limit.
void validateOptions(const Options& options);

// An empty callback means that nobody receives reports.
using ProgressCallback = std::function<void(const Progress&)>;
// A null pointer means that the operation cannot be cancelled.
using CancelFlag = const std::atomic<bool>*;

// Throws Cancelled when the caller's cancel flag is set.
inline void throwIfCancelled(CancelFlag cancel) {
    if (cancel != nullptr && cancel->load()) throw Cancelled();
}

}  // namespace oxa
