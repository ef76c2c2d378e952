// Reading protected files: recognising one, validating its header copies,
// checking every block against its correction word, comparing management
// bytes with the mirror copy, and writing the wrapped archive out. Verify mode
// refuses any damage; repair mode restores what the mirror copy and the words
// allow and accepts the result only when its SHA-256 matches the header.
// The input file is never changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/records.h"
#include "base/sha256.h"
#include "wrappers/layer_files.h"
#include "wrappers/protection_container.h"
#include "wrappers/secure_bytes.h"

namespace oxa::protection {

struct ParsedHeader {
    ProtectionHeaderBytes bytes{};
    std::uint64_t archiveLength = 0;  // A
    std::uint64_t mirrorLength = 0;   // M
    std::uint64_t originalSize = 0;   // O
    std::uint64_t totalLength = 0;    // T = W(A) + W(M) + 512
    Digest archiveDigest{};
    Digest mirrorDigest{};
    bool encrypted = false;
};

// One step of a region: up to 4 MiB of data bytes and their words.
struct EccChunk {
    layers::SecureBytes data;  // wiped when released: it may be plain archive data
    std::vector<std::uint8_t> words;
    layers::SecureBytes raw;  // the data and words as read, interleaved
};

// True when the first 8 bytes, or (file of at least 512 bytes) the 8 bytes at
// length - 256, are the protection magic.
bool isProtectedArchive(const std::filesystem::path& archive);

// Validates one header copy against the file length; throws a runtime error
// naming the first violated rule.
ParsedHeader parseProtectionHeader(const ProtectionHeaderBytes& bytes, std::uint64_t fileLength,
                                   const Options& options);

// Reads the next min(4 MiB, left) data bytes of a region and their words in
// one piece, from a position on a block boundary.
void readEccChunk(layers::InputFile& input, std::uint64_t left, EccChunk& chunk);

Statistics checkProtection(const std::filesystem::path& protectedFile, const std::filesystem::path& output,
                           bool repair, const Options& options, const ProgressCallback& progress,
                           CancelFlag cancel);

}  // namespace oxa::protection
