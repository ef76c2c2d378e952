// Test-side builder of deduplicated archives (versions 2 to 11) from a plain
// model: a pool of chunks, entries with their chunk references, and every
// header and metadata field as an override. serialize() seals the header
// digest, each pack's digest and the trailer over the mutated model unless a
// test overrides them, so every mutation reaches the reader check it aims at;
// reseal() does the same for bytes edited after serialisation.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/sha256.h"
#include "codecs/oxa1.h"
#include "engine/archive_io.h"
#include "engine/dedup_container.h"
#include "engine/pack_head.h"
#include "support/test_files.h"
#include "tests/engine/direct_archive_builder.h"

namespace oxa::dedup_test {

using Bytes = std::vector<std::uint8_t>;

// A pack is built exactly as a version-1 block: OXA-1 coded when that is
// shorter (and allowed), else stored.
using BuiltPack = direct_test::BuiltBlock;

// A stream cut into packs of packSize.
inline std::vector<BuiltPack> makePacks(const Bytes& stream, std::uint32_t packSize, bool allowCoded) {
    std::vector<BuiltPack> packs;
    for (std::size_t done = 0; done < stream.size();) {
        const std::size_t n = std::min<std::size_t>(packSize, stream.size() - done);
        packs.push_back(direct_test::makeBlock(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(done),
                                                     stream.begin() + static_cast<std::ptrdiff_t>(done + n)),
                                               allowCoded));
        done += n;
    }
    return packs;
}

struct BuiltEntry {
    std::uint8_t kind = 0;
    std::string name;
    std::optional<std::uint64_t> nameLength;  // stored length; default name.size()
    std::uint64_t size = 0;
    std::int64_t mtime = 1700000000;
    std::uint64_t dataLength = 0;  // written for kinds 2..7 only
    std::vector<std::uint64_t> references;
    std::optional<Bytes> referenceBytes;  // replaces the encoded references
    Digest fileDigest{};
};

struct BuiltDedupArchive {
    unsigned version = 2;
    std::optional<ContainerTag> magic;  // default: the version's
    std::optional<std::uint32_t> versionField;
    std::uint32_t fixedField1 = 1;
    std::uint32_t fixedField2 = 1;
    std::uint32_t packSize = kPackSize1MiB;
    std::array<std::uint32_t, 4> chunking = {kChunkingRule, kMinChunkBytes, kChunkMaskSwitchBytes,
                                             kMaxChunkBytes};
    // Header fields; each defaults to what the model holds.
    std::optional<std::uint64_t> entryCount, originalBytes, poolBytes, uniqueChunks, references, poolPacks,
        metadataBytes, metadataPacks, files, directories, structuredSavings;
    std::optional<Digest> headerDigest;  // default: sealed

    std::vector<Bytes> chunks;  // the pool, in chunk-index order
    std::optional<std::array<std::uint8_t, 4>> tag;
    std::optional<std::uint64_t> chunkCount;
    std::optional<std::vector<std::uint32_t>> chunkLengths;
    std::vector<BuiltEntry> entries;
    Bytes metadataTail;  // bytes behind the last record

    bool allowCodedPacks = true;
    std::function<void(std::vector<BuiltPack>&)> editPoolPacks;
    std::function<void(std::vector<BuiltPack>&)> editMetadataPacks;
    std::optional<Digest> trailerDigest;  // default: sealed
    std::optional<ContainerTag> endMarker;
    Bytes appended;                    // bytes after the trailer
    std::optional<std::size_t> cutTo;  // keep only this many bytes

    BuiltDedupArchive& directory(const std::string& name, std::int64_t mtime = 1700000000) {
        BuiltEntry entry;
        entry.name = name;
        entry.mtime = mtime;
        entries.push_back(entry);
        return *this;
    }

    // Index of a chunk with these bytes, appended to the pool when new.
    std::uint64_t chunkIndex(const Bytes& bytes) {
        const auto found = std::find(chunks.begin(), chunks.end(), bytes);
        if (found != chunks.end()) return static_cast<std::uint64_t>(found - chunks.begin());
        chunks.push_back(bytes);
        return chunks.size() - 1;
    }

    // References covering content cut at the given lengths (the rest in one
    // chunk per 65536 bytes); equal chunks are stored once.
    std::vector<std::uint64_t> chunkReferences(const Bytes& content, const std::vector<std::size_t>& cuts) {
        std::vector<std::uint64_t> refs;
        std::size_t done = 0;
        std::size_t cutIndex = 0;
        while (done < content.size()) {
            std::size_t n = cutIndex < cuts.size() ? cuts[cutIndex++] : kMaxChunkBytes;
            n = std::min(n, content.size() - done);
            refs.push_back(chunkIndex(Bytes(content.begin() + static_cast<std::ptrdiff_t>(done),
                                            content.begin() + static_cast<std::ptrdiff_t>(done + n))));
            done += n;
        }
        return refs;
    }

    BuiltDedupArchive& file(const std::string& name, const Bytes& content, std::vector<std::size_t> cuts = {},
                            std::int64_t mtime = 1700000000) {
        BuiltEntry entry;
        entry.kind = 1;
        entry.name = name;
        entry.size = content.size();
        entry.mtime = mtime;
        entry.references = chunkReferences(content, cuts);
        entry.fileDigest = sha256(content.data(), content.size());
        entries.push_back(entry);
        return *this;
    }

    // An entry of kind 2..7 whose references cover stageBytes (its data
    // length) and which claims a size and a digest of the rebuilt file.
    BuiltDedupArchive& staged(std::uint8_t kind, const std::string& name, std::uint64_t size,
                              const Bytes& stageBytes, std::vector<std::size_t> cuts = {}) {
        BuiltEntry entry;
        entry.kind = kind;
        entry.name = name;
        entry.size = size;
        entry.dataLength = stageBytes.size();
        entry.references = chunkReferences(stageBytes, cuts);
        entries.push_back(entry);
        return *this;
    }

    BuiltEntry& entry(const std::string& name) {
        for (auto& e : entries)
            if (e.name == name) return e;
        throw std::logic_error("no such entry " + name);
    }

    Bytes pool() const {
        Bytes out;
        for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
        return out;
    }

    Bytes metadata() const {
        const auto t = tag.value_or(metadataTag(version));
        Bytes out(t.begin(), t.end());
        appendLE(out, chunkCount.value_or(chunks.size()), 8);
        if (chunkLengths) {
            for (std::uint32_t length : *chunkLengths) appendLE(out, length, 4);
        } else {
            for (const auto& c : chunks) appendLE(out, c.size(), 4);
        }
        for (const auto& e : entries) {
            appendLE(out, e.kind, 1);
            appendLE(out, e.nameLength.value_or(e.name.size()), 4);
            out.insert(out.end(), e.name.begin(), e.name.end());
            appendLE(out, e.size, 8);
            appendLE(out, static_cast<std::uint64_t>(e.mtime), 8);
            if (e.kind == 0) continue;
            if (e.kind > 1) appendLE(out, e.dataLength, 8);
            if (e.referenceBytes) {
                out.insert(out.end(), e.referenceBytes->begin(), e.referenceBytes->end());
            } else {
                for (std::uint64_t r : e.references) appendVarint(out, r);
            }
            out.insert(out.end(), e.fileDigest.begin(), e.fileDigest.end());
        }
        out.insert(out.end(), metadataTail.begin(), metadataTail.end());
        return out;
    }

    // The 160 header bytes, sealed unless headerDigest is set.
    Bytes header() const {
        std::uint64_t sizes = 0, savings = 0, refs = 0, fileCount = 0, directoryCount = 0;
        for (const auto& e : entries) {
            sizes += e.size;
            refs += e.references.size();
            if (e.kind == 0) {
                directoryCount += 1;
            } else {
                fileCount += 1;
                if (e.kind > 1) savings += e.size - e.dataLength;
            }
        }
        const std::uint64_t poolSize = pool().size();
        const std::uint64_t metaSize = metadata().size();
        const ContainerTag m = magic.value_or(containerMagic(version));
        Bytes out(m.begin(), m.end());
        appendLE(out, versionField.value_or(version), 4);
        appendLE(out, fixedField1, 4);
        appendLE(out, fixedField2, 4);
        appendLE(out, packSize, 4);
        for (std::uint32_t v : chunking) appendLE(out, v, 4);
        appendLE(out, entryCount.value_or(entries.size()), 8);
        appendLE(out, originalBytes.value_or(sizes), 8);
        appendLE(out, poolBytes.value_or(poolSize), 8);
        appendLE(out, uniqueChunks.value_or(chunks.size()), 8);
        appendLE(out, references.value_or(refs), 8);
        appendLE(out, poolPacks.value_or(packCount(poolSize, packSize)), 8);
        appendLE(out, metadataBytes.value_or(metaSize), 8);
        appendLE(out, metadataPacks.value_or(packCount(metaSize, packSize)), 8);
        appendLE(out, files.value_or(fileCount), 8);
        appendLE(out, directories.value_or(directoryCount), 8);
        appendLE(out, structuredSavings.value_or(savings), 8);
        const Digest sealed = sha256(out.data(), out.size());
        const Digest& d = headerDigest ? *headerDigest : sealed;
        out.insert(out.end(), d.begin(), d.end());
        return out;
    }

    Bytes serialize() const {
        Bytes out = header();
        std::vector<BuiltPack> poolPackList = makePacks(pool(), packSize, allowCodedPacks);
        std::vector<BuiltPack> metadataPackList = makePacks(metadata(), packSize, allowCodedPacks);
        if (editPoolPacks) editPoolPacks(poolPackList);
        if (editMetadataPacks) editMetadataPacks(metadataPackList);
        for (const auto* list : {&poolPackList, &metadataPackList}) {
            for (const BuiltPack& p : *list) {
                PackHeader head;
                head.rawLength = p.rawLength;
                head.storedLength = p.storedLength;
                head.method = p.method;
                head.digest = p.digest;
                const auto bytes = encodePackHead(head);
                out.insert(out.end(), bytes.begin(), bytes.end());
                out.insert(out.end(), p.payload.begin(), p.payload.end());
            }
        }
        const Digest sealed = sha256(out.data(), out.size());
        const Digest& d = trailerDigest ? *trailerDigest : sealed;
        out.insert(out.end(), d.begin(), d.end());
        const ContainerTag end = endMarker.value_or(containerEndMarker(version));
        out.insert(out.end(), end.begin(), end.end());
        out.insert(out.end(), appended.begin(), appended.end());
        if (cutTo && *cutTo < out.size()) out.resize(*cutTo);
        return out;
    }

    void writeTo(const std::filesystem::path& path) const { test::writeFile(path, serialize()); }
};

// Seals a serialised archive again after its bytes were edited: the header
// digest over bytes 0..127 and the trailer digest over everything before the
// last 40 bytes.
inline void reseal(Bytes& archive) {
    if (archive.size() < kMinDedupArchiveBytes) return;
    const Digest header = sha256(archive.data(), kDedupHeaderSealedBytes);
    std::copy(header.begin(), header.end(), archive.begin() + kDedupHeaderSealedBytes);
    const std::size_t trailer = archive.size() - kTrailerBytes;
    const Digest whole = sha256(archive.data(), trailer);
    std::copy(whole.begin(), whole.end(), archive.begin() + static_cast<std::ptrdiff_t>(trailer));
}

}  // namespace oxa::dedup_test
