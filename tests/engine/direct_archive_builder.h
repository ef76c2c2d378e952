// Test-side builder of version-1 archives from a plain model. Tests mutate the
// model (any field, also into values no writer produces) and serialise it; the
// header digest and the trailer digest are sealed again over the mutated bytes
// unless a test overrides them, so every mutation reaches the reader check it
// aims at instead of failing on a digest first.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/oxa1.h"
#include "engine/archive_io.h"
#include "base/encoding.h"
#include "base/sha256.h"
#include "engine/pack_head.h"
#include "support/test_files.h"

namespace oxa::direct_test {

using Bytes = std::vector<std::uint8_t>;

struct BuiltBlock {
    std::uint32_t rawLength = 0;
    std::uint32_t storedLength = 0;
    std::uint8_t method = 0;
    Digest digest{};
    Bytes payload;
};

struct BuiltEntry {
    std::uint8_t kind = 0;  // 0 directory, 1 file
    std::string name;
    std::optional<std::uint64_t> nameLength;  // stored length; default name.size()
    std::uint64_t size = 0;
    std::int64_t mtime = 1700000000;
    std::vector<BuiltBlock> blocks;
    Digest fileDigest{};
    bool hasFileDigest = false;
};

// A block of raw bytes: OXA-1 when that is shorter (or when forced), else stored.
inline BuiltBlock makeBlock(const Bytes& raw, bool allowCoded = true) {
    BuiltBlock block;
    block.rawLength = static_cast<std::uint32_t>(raw.size());
    block.digest = sha256(raw.data(), raw.size());
    Bytes coded;
    if (allowCoded) coded = advanced::encodeOxa1(raw, {});
    if (allowCoded && coded.size() < raw.size()) {
        block.method = 1;
        block.payload = std::move(coded);
    } else {
        block.method = 0;
        block.payload = raw;
    }
    block.storedLength = static_cast<std::uint32_t>(block.payload.size());
    return block;
}

struct BuiltArchive {
    std::array<std::uint8_t, 8> magic = containerMagic(ContainerVersion::direct);
    std::uint32_t formatVersion = 1;
    std::uint32_t fixedField = 1;
    std::uint32_t blockSize = 0x100000;
    std::uint32_t optionBits = 0;
    std::optional<std::uint64_t> entryCount;  // default entries.size()
    std::optional<std::uint64_t> totalBytes;  // default sum of sizes
    std::optional<Digest> headerDigest;       // default: sealed
    std::vector<BuiltEntry> entries;
    std::optional<Digest> trailerDigest;      // default: sealed
    std::array<std::uint8_t, 8> endMarker = containerEndMarker(ContainerVersion::direct);
    Bytes appended;                           // bytes after the trailer
    std::optional<std::size_t> cutTo;         // keep only this many bytes

    BuiltArchive& directory(const std::string& name, std::int64_t mtime = 1700000000) {
        BuiltEntry entry;
        entry.kind = 0;
        entry.name = name;
        entry.mtime = mtime;
        entries.push_back(entry);
        return *this;
    }

    // A file cut into blocks of blockSize (or of the given cut sizes).
    BuiltArchive& file(const std::string& name, const Bytes& content, std::int64_t mtime = 1700000000,
                       std::vector<std::size_t> cuts = {}, bool allowCoded = true) {
        BuiltEntry entry;
        entry.kind = 1;
        entry.name = name;
        entry.size = content.size();
        entry.mtime = mtime;
        std::size_t done = 0;
        std::size_t cutIndex = 0;
        while (done < content.size()) {
            std::size_t n = cutIndex < cuts.size() ? cuts[cutIndex++] : blockSize;
            n = std::min(n, content.size() - done);
            entry.blocks.push_back(makeBlock(Bytes(content.begin() + done, content.begin() + done + n), allowCoded));
            done += n;
        }
        entry.fileDigest = sha256(content.data(), content.size());
        entry.hasFileDigest = true;
        entries.push_back(entry);
        return *this;
    }

    BuiltEntry& entry(const std::string& name) {
        for (auto& e : entries)
            if (e.name == name) return e;
        throw std::logic_error("no such entry " + name);
    }

    Bytes serialize() const {
        Bytes out(magic.begin(), magic.end());
        appendLE(out, formatVersion, 4);
        appendLE(out, fixedField, 4);
        appendLE(out, blockSize, 4);
        appendLE(out, optionBits, 4);
        std::uint64_t sum = 0;
        for (const auto& e : entries) sum += e.size;
        appendLE(out, entryCount.value_or(entries.size()), 8);
        appendLE(out, totalBytes.value_or(sum), 8);
        const Digest sealedHeader = sha256(out.data(), out.size());
        const Digest& header = headerDigest ? *headerDigest : sealedHeader;
        out.insert(out.end(), header.begin(), header.end());
        for (const auto& e : entries) {
            appendLE(out, e.kind, 1);
            appendLE(out, e.nameLength.value_or(e.name.size()), 4);
            out.insert(out.end(), e.name.begin(), e.name.end());
            appendLE(out, e.size, 8);
            appendLE(out, static_cast<std::uint64_t>(e.mtime), 8);
            for (const auto& b : e.blocks) {
                appendLE(out, b.rawLength, 4);
                appendLE(out, b.storedLength, 4);
                appendLE(out, b.method, 1);
                out.insert(out.end(), b.digest.begin(), b.digest.end());
                out.insert(out.end(), b.payload.begin(), b.payload.end());
            }
            if (e.hasFileDigest) out.insert(out.end(), e.fileDigest.begin(), e.fileDigest.end());
        }
        const Digest sealedTrailer = sha256(out.data(), out.size());
        const Digest& trailer = trailerDigest ? *trailerDigest : sealedTrailer;
        out.insert(out.end(), trailer.begin(), trailer.end());
        out.insert(out.end(), endMarker.begin(), endMarker.end());
        out.insert(out.end(), appended.begin(), appended.end());
        if (cutTo && *cutTo < out.size()) out.resize(*cutTo);
        return out;
    }

    void writeTo(const std::filesystem::path& path) const { test::writeFile(path, serialize()); }
};

// Deterministic bytes: compressible text when `text`, else pseudo-random.
inline Bytes sampleBytes(std::size_t n, std::uint32_t seed, bool text) {
    Bytes out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = text ? static_cast<std::uint8_t>("the quick brown fox jumps over "[(x >> 8) % 8 + (i % 23)])
                      : static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

using test::readFile;
using test::TempFolder;
using test::writeFile;

}  // namespace oxa::direct_test
