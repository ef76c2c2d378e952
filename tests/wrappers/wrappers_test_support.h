// Shared helpers of the wrapper tests: the message of a thrown error (with
// cancellation marked) and byte-by-byte builders of native archives
// (direct version 1 and deduplicated versions 2 to 11) whose heads the
// protection plan walks. Digests here use OpenSSL directly, independent of the
// engine's own SHA-256.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/records.h"
#include "support/test_files.h"

namespace oxa::wrappers_test {

using test::Bytes;
using test::readFile;
using test::TempFolder;
using test::writeFile;

// The message of what f throws; Cancelled is marked so that a test can tell it
// from an error with the same text. "" when f throws nothing.
inline std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Cancelled&) {
        return "<cancelled>";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

inline std::array<std::uint8_t, 32> digestOf(const std::uint8_t* data, std::size_t n) {
    std::array<std::uint8_t, 32> d{};
    SHA256(data, n, d.data());
    return d;
}
inline std::array<std::uint8_t, 32> digestOf(const Bytes& b) { return digestOf(b.data(), b.size()); }

inline Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() >> 24);
    return b;
}

inline Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHexText(const std::uint8_t* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

inline void putLE(Bytes& b, std::uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void setLE(Bytes& b, std::size_t at, std::uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t getLE(const Bytes& b, std::size_t at, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = n; i-- > 0;) v = v << 8 | b[at + i];
    return v;
}

// ---- native archive builders -------------------------------------------------

inline char versionCharacter(std::uint32_t v) {
    return v <= 9 ? static_cast<char>('0' + v) : static_cast<char>('A' + v - 10);
}

inline void appendMagic(Bytes& b, std::uint32_t version) {
    const std::uint8_t m[8] = {'O',  'X',  'A',  static_cast<std::uint8_t>(versionCharacter(version)),
                               0x0D, 0x0A, 0x1A, 0x0A};
    b.insert(b.end(), m, m + 8);
}

// Re-seals the header digest after a header field was changed.
inline void resealHeader(Bytes& archive, bool direct) {
    const std::size_t n = direct ? 40 : 128;
    const auto d = digestOf(archive.data(), n);
    std::memcpy(archive.data() + n, d.data(), 32);
}

inline void appendTrailer(Bytes& b, std::uint32_t version) {
    const auto d = digestOf(b);
    b.insert(b.end(), d.begin(), d.end());
    const std::uint8_t end[8] = {
        'O', 'X', 'A', 'E', 'N', 'D', static_cast<std::uint8_t>(versionCharacter(version)), 0x0A};
    b.insert(b.end(), end, end + 8);
}

// 41-byte pack or block head followed by its payload.
inline void appendPack(Bytes& b, std::uint32_t raw, const Bytes& payload, std::uint8_t method = 0) {
    putLE(b, raw, 4);                  // raw length
    putLE(b, payload.size(), 4);       // stored length
    b.push_back(method);               // PackMethod
    const auto d = digestOf(payload);  // stands in for the digest of the raw bytes
    b.insert(b.end(), d.begin(), d.end());
    b.insert(b.end(), payload.begin(), payload.end());
}

struct DedupPack {
    std::uint32_t raw;
    Bytes payload;
};

struct DedupLayout {
    std::uint32_t version = 2;
    std::uint32_t packSize = 0x100000;
    std::vector<DedupPack> unique;
    std::vector<DedupPack> metadata;
};

// Version 2..11 archive: 160-byte header, unique packs, metadata packs, trailer.
inline Bytes buildDedupArchive(const DedupLayout& layout) {
    std::uint64_t uniqueBytes = 0, metadataBytes = 0;
    for (const auto& p : layout.unique) uniqueBytes += p.raw;
    for (const auto& p : layout.metadata) metadataBytes += p.raw;
    Bytes b;
    appendMagic(b, layout.version);       // 0: magic
    putLE(b, layout.version, 4);          // 8: version
    putLE(b, 1, 4);                       // 12: 1
    putLE(b, 0, 4);                       // 16: not read here
    putLE(b, layout.packSize, 4);         // 20: pack size
    b.resize(48, 0);                      // 24..47: not read here
    putLE(b, uniqueBytes * 2, 8);         // 48: total original size
    putLE(b, uniqueBytes, 8);             // 56: unique-data bytes
    b.resize(80, 0);                      // 64..79: not read here
    putLE(b, layout.unique.size(), 8);    // 80: unique-data packs
    putLE(b, metadataBytes, 8);           // 88: metadata bytes
    putLE(b, layout.metadata.size(), 8);  // 96: metadata packs
    b.resize(128, 0);                     // 104..127: not read here
    b.resize(160, 0);                     // 128: SHA-256 of bytes 0..127
    resealHeader(b, false);
    for (const auto& p : layout.unique) appendPack(b, p.raw, p.payload);
    for (const auto& p : layout.metadata) appendPack(b, p.raw, p.payload);
    appendTrailer(b, layout.version);
    return b;
}

struct DirectEntry {
    bool file = true;
    std::string name;
    std::vector<Bytes> blocks;  // payloads; raw length = payload length
};

// Version 1 archive: 72-byte header, records with blocks and digests, trailer.
inline Bytes buildDirectArchive(const std::vector<DirectEntry>& entries, std::uint32_t blockSize = 0x100000) {
    std::uint64_t total = 0;
    for (const auto& e : entries)
        for (const auto& blk : e.blocks) total += blk.size();
    Bytes b;
    appendMagic(b, 1);            // 0: magic "OXA1"
    putLE(b, 1, 4);               // 8: version 1
    putLE(b, 1, 4);               // 12: 1
    putLE(b, blockSize, 4);       // 16: block size
    putLE(b, 0, 4);               // 20: 0
    putLE(b, entries.size(), 8);  // 24: entry count
    putLE(b, total, 8);           // 32: total original size
    b.resize(72, 0);              // 40: SHA-256 of bytes 0..39
    resealHeader(b, true);
    for (const auto& e : entries) {
        std::uint64_t size = 0;
        for (const auto& blk : e.blocks) size += blk.size();
        b.push_back(e.file ? 1 : 0);  // kind
        putLE(b, e.name.size(), 4);   // name length
        b.insert(b.end(), e.name.begin(), e.name.end());
        putLE(b, size, 8);        // size
        putLE(b, 1700000000, 8);  // modification time
        if (!e.file) continue;
        Bytes all;
        for (const auto& blk : e.blocks) {
            appendPack(b, static_cast<std::uint32_t>(blk.size()), blk);
            all.insert(all.end(), blk.begin(), blk.end());
        }
        const auto d = digestOf(all);  // the file's SHA-256
        b.insert(b.end(), d.begin(), d.end());
    }
    appendTrailer(b, 1);
    return b;
}

}  // namespace oxa::wrappers_test
