// Bench row "namebomb": writes a deduplicated archive of FOLDERS top-level
// folders whose names have the longest allowed length (32,767 bytes), so that
// a small archive decodes to FOLDERS x 32 KiB of metadata. Verifying it with
// `oxa-bench verify` (under /usr/bin/time -v) shows what the reader's memory
// follows: the metadata or the entry count.
//
//   oxa-bench namebomb FOLDERS OUTPUT [--pack MIB]
//
// Options: the archive is written with default Options (its version is the
// one a default run writes), 4 MiB packs unless --pack gives 1, 4 or 16, each
// pack coded with OXA-1 (stored when that is not shorter). No pool, no files.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/records.h"
#include "base/sha256.h"
#include "bench/bench.h"
#include "codecs/oxa1.h"
#include "engine/archive_io.h"
#include "engine/dedup_container.h"
#include "engine/pack_head.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The record of folder i: kind 0, name length, name, size 0, time.
void appendFolderRecord(Bytes& out, std::size_t index) {
    std::string name = "folder-" + std::to_string(index) + "-";
    name.resize(oxa::kMaxArchivePathBytes, 'n');
    oxa::appendLE(out, 0, 1);
    oxa::appendLE(out, name.size(), 4);
    out.insert(out.end(), name.begin(), name.end());
    oxa::appendLE(out, 0, 8);
    oxa::appendLE(out, 1700000000, 8);
}

void writePack(oxa::Writer& writer, const Bytes& raw) {
    oxa::PackHeader head;
    head.rawLength = static_cast<std::uint32_t>(raw.size());
    head.digest = oxa::sha256(raw.data(), raw.size());
    Bytes coded = oxa::advanced::encodeOxa1(raw);
    const bool useCoded = coded.size() < raw.size();
    const Bytes& payload = useCoded ? coded : raw;
    head.method = static_cast<std::uint8_t>(useCoded ? oxa::PackMethod::oxa1 : oxa::PackMethod::stored);
    head.storedLength = static_cast<std::uint32_t>(payload.size());
    const auto bytes = oxa::encodePackHead(head);
    writer.write(bytes.data(), bytes.size(), true);
    writer.write(payload.data(), payload.size(), true);
}

}  // namespace

OXA_BENCH_ROW(namebomb) {
    if (argc < 3) {
        std::fprintf(stderr, "Aufruf: oxa-bench namebomb ORDNERZAHL AUSGABE [--pack MIB]\n");
        return 2;
    }
    const std::size_t folders = std::strtoull(argv[1], nullptr, 10);
    oxa::Options options;
    if (argc >= 5 && std::strcmp(argv[3], "--pack") == 0)
        options.packSize = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)) << 20;
    const std::uint32_t packSize = options.packSize;

    const std::uint64_t recordBytes = 1 + 4 + oxa::kMaxArchivePathBytes + 8 + 8;
    oxa::Result totals;
    totals.metadataBytes = oxa::kMetadataPreambleBytes + recordBytes * folders;
    totals.directoryCount = folders;
    const Bytes header = oxa::buildHeaderV2(options, folders, totals);
    const unsigned version = static_cast<unsigned>(oxa::loadLE(&header[8], 4));

    oxa::Writer writer(argv[2]);
    writer.write(header.data(), header.size(), true);
    // The metadata stream, cut into packs as it is made.
    Bytes stream;
    const auto tag = oxa::metadataTag(version);
    stream.insert(stream.end(), tag.begin(), tag.end());
    oxa::appendLE(stream, 0, 8);  // no chunks
    std::uint64_t packs = 0;
    auto flush = [&](bool all) {
        while (stream.size() >= packSize || (all && !stream.empty())) {
            const std::size_t n = std::min<std::size_t>(packSize, stream.size());
            writePack(writer, Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n)));
            stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n));
            packs += 1;
        }
    };
    for (std::size_t i = 0; i < folders; ++i) {
        appendFolderRecord(stream, i);
        flush(false);
    }
    flush(true);
    oxa::finishArchive(writer, oxa::containerEndMarker(version));
    std::printf("folders          %zu\n", folders);
    std::printf("container        %u\n", version);
    std::printf("metadata bytes   %llu\n", static_cast<unsigned long long>(totals.metadataBytes));
    std::printf("metadata packs   %llu\n", static_cast<unsigned long long>(packs));
    std::printf("archive bytes    %llu\n", static_cast<unsigned long long>(writer.bytesWritten()));
    return 0;
}
