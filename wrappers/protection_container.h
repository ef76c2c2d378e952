// The "OXAP" protection container: two identical 256-byte headers around the
// archive region (the archive in 64 KiB blocks, each followed by its EccWord)
// and the mirror region (the "MXA1" mirror copy of the management data,
// blocked the same way). Writer, mirror copy, exact sizes and progress here;
// checking and repair are in wrappers/protection_check.h.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "base/records.h"
#include "base/sha256.h"
#include "wrappers/layer_files.h"
#include "wrappers/protection_plan.h"

namespace oxa::protection {

inline constexpr std::uint8_t kProtectionMagic[8] = {'O', 'X', 'A', 'P', 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr std::uint8_t kMirrorMagic[4] = {'M', 'X', 'A', '1'};
inline constexpr std::size_t kProtectionHeaderBytes = 256;
inline constexpr std::uint32_t kProtectionVersion = 1;
inline constexpr std::uint32_t kProtectionBlockBytes = 65536;
inline constexpr std::uint64_t kStepBytes = 4 * 1024 * 1024;  // one read, one word batch, one write
inline constexpr std::uint64_t kMirrorPieceBytes = 65536;
static_assert(kStepBytes % kProtectionBlockBytes == 0, "a step is a whole number of blocks");

// The I/O messages of the protection writer, checker and repairer.
inline constexpr char kProtectionReadFailure[] = "Schutzdaten: Lesefehler oder abgeschnittene Datei.";
inline constexpr char kProtectionWriteFailure[] = "Schutzdaten: Schreibfehler / Datentraeger voll.";

// Header field offsets.
namespace pheader {
inline constexpr std::size_t magic = 0, version = 8, headerSize = 12, blockSize = 16, versionCopy = 20,
                             archiveLength = 24, mirrorLength = 32, archiveBlocks = 40, mirrorBlocks = 48,
                             originalSize = 56, archiveDigest = 64, mirrorDigest = 96, encrypted = 128,
                             reserved = 129, headerDigest = 224;
inline constexpr std::size_t reservedBytes = 95;
}  // namespace pheader

using ProtectionHeaderBytes = std::array<std::uint8_t, kProtectionHeaderBytes>;

struct Statistics {
    std::uint64_t archiveLength = 0;
    std::uint64_t mirrorLength = 0;
    std::uint64_t eccBytes = 0;
    std::uint64_t protectedLength = 0;
    std::uint64_t blocksCorrected = 0;
    std::uint64_t eccWordsRepaired = 0;
    std::uint64_t metadataBytesRestored = 0;
    std::uint64_t badHeaderCopies = 0;
    bool mirrorUnusable = false;
};

// What every progress report of the protection layer carries besides the counts.
struct ProgressContext {
    std::uint64_t protectedLength = 0;  // Progress::archiveBytes
    std::uint64_t originalSize = 0;     // Progress::originalBytes
};

// W(n) = n + 4 * ceil(n / 65536); "Schutz: Groessenueberlauf." on overflow.
std::uint64_t sizeWithEcc(std::uint64_t n);
// W(A) + W(M) + 512, with the same overflow rule (also for a sum above 2^64 - 513).
std::uint64_t protectedTotal(std::uint64_t archiveLength, std::uint64_t mirrorLength);
std::uint64_t protectedSizeNative(const std::filesystem::path& archive, const Options& options);
std::uint64_t protectedSizeEncrypted(std::uint64_t containerLength, const ByteRanges& ranges);

// The 256 header bytes (with the header digest) for the given values.
ProtectionHeaderBytes buildProtectionHeader(std::uint64_t archiveLength, std::uint64_t mirrorLength,
                                            std::uint64_t originalSize, const Digest& archiveDigest,
                                            const Digest& mirrorDigest, bool encrypted);

// Words of one batch (at most 16 MiB, starting on a block boundary): the GPU
// offload is asked first; when it declines, the CPU computes them.
// mode 0 creates words for a new file, mode 1 checks a file.
void batchEccWords(std::span<const std::uint8_t> data, std::uint32_t mode, std::vector<std::uint8_t>& words);

Digest writeMirrorCopy(const std::filesystem::path& archive, const std::filesystem::path& mirrorWork,
                       const Plan& plan, CancelFlag cancel);
std::vector<MetadataRange> readMirrorCopy(const std::filesystem::path& mirror, std::uint64_t length,
                                          std::uint64_t archiveLength);
Digest writeWithEcc(layers::InputFile& input, layers::OutputFile& output, std::uint64_t count,
                    CancelFlag cancel, const std::function<void(std::uint64_t)>& progress);
void closeProtectionFile(layers::OutputFile& output);
void reportProgress(const ProgressCallback& progress, ProgressStage stage, std::uint64_t done,
                    std::uint64_t total, const ProgressContext& context, const char* text);

// Protects input by plan. The input must still be exactly the plan's archive
// length when opened and end there after streaming, else "Schutzdaten:
// Lesefehler oder abgeschnittene Datei.".
Statistics encodePlan(const std::filesystem::path& input, const std::filesystem::path& output,
                      const Options& options, const Plan& plan, bool encrypted,
                      const ProgressCallback& progress, CancelFlag cancel);
Statistics protectNativeArchive(const std::filesystem::path& archive, const std::filesystem::path& output,
                                const Options& options, const ProgressCallback& progress, CancelFlag cancel);
Statistics protectEncryptedArchive(const std::filesystem::path& encryptedArchive,
                                   const std::filesystem::path& output, const ByteRanges& ranges,
                                   const Options& options, const ProgressCallback& progress,
                                   CancelFlag cancel);

}  // namespace oxa::protection
