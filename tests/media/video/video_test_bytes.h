// Byte builders for the video stage's tests: big- and little-endian fields,
// MP4 boxes, RIFF chunks and lists, transport-stream packets, and the path of
// the committed video fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace oxa::test::video {

using Bytes = std::vector<std::uint8_t>;

inline std::filesystem::path fixturePath(const std::string& name) {
    return std::filesystem::path(OXA_TEST_DATA_DIR).parent_path() / "media" / "fixtures" / "video" / name;
}

// Appends fields one call per field, so that a builder reads like a layout.
struct Writer {
    Bytes bytes;

    Writer& be(std::uint64_t value, unsigned width) {
        for (unsigned i = width; i-- > 0;) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        return *this;
    }
    Writer& le(std::uint64_t value, unsigned width) {
        for (unsigned i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        return *this;
    }
    Writer& varint(std::uint64_t value) {
        while (value >= 0x80) {
            bytes.push_back(static_cast<std::uint8_t>(value | 0x80));
            value >>= 7;
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
        return *this;
    }
    Writer& text(const std::string& characters) {
        bytes.insert(bytes.end(), characters.begin(), characters.end());
        return *this;
    }
    Writer& raw(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    Writer& fill(std::size_t count, std::uint8_t value) {
        bytes.insert(bytes.end(), count, value);
        return *this;
    }
};

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An MP4 box with the 8-byte header.
inline Bytes box(const std::string& type, const Bytes& payload) {
    return Writer{}.be(8 + payload.size(), 4).text(type).raw(payload).bytes;
}

// An MP4 box with size field 1 and the 64-bit size behind the type.
inline Bytes box64(const std::string& type, const Bytes& payload) {
    return Writer{}.be(1, 4).text(type).be(16 + payload.size(), 8).raw(payload).bytes;
}

// An MP4 box with size field 0: it runs to the end of its enclosing range.
inline Bytes boxToEnd(const std::string& type, const Bytes& payload) {
    return Writer{}.be(0, 4).text(type).raw(payload).bytes;
}

// A RIFF chunk: id, little-endian size, payload and the pad byte of an odd size.
inline Bytes chunk(const std::string& id, const Bytes& payload) {
    Writer w;
    w.text(id).le(payload.size(), 4).raw(payload);
    if (payload.size() % 2 == 1) w.fill(1, 0);
    return w.bytes;
}

// A LIST chunk (or, with id "RIFF", a RIFF chunk) of the given type.
inline Bytes list(const std::string& id, const std::string& type, const Bytes& children) {
    return chunk(id, Writer{}.text(type).raw(children).bytes);
}

// A 188-byte transport-stream packet: sync byte, PID, payload only, filled.
inline Bytes tsPacket(std::uint32_t pid, std::uint8_t fillByte) {
    return Writer{}
        .be(0x47, 1)                     // sync byte
        .be(0x4000 | (pid & 0x1FFF), 2)  // payload unit start, PID
        .be(0x10, 1)                     // payload only, continuity 0
        .fill(184, fillByte)             // payload
        .bytes;
}

// A channel block stored raw (mode 0).
inline Bytes rawBlock(const Bytes& bytes) {
    return Writer{}.be(0, 1).le(bytes.size(), 4).le(bytes.size(), 4).raw(bytes).bytes;
}

// A recipe (mode 1): channel count, the command block stored raw, then the
// channel blocks as given.
inline Bytes recipeRecord(const Bytes& commands, const std::vector<Bytes>& channelBlocks) {
    Writer w;
    w.be(1, 1).le(channelBlocks.size(), 2).raw(rawBlock(commands));
    for (const Bytes& block : channelBlocks) w.raw(block);
    return w.bytes;
}

}  // namespace oxa::test::video
