// Version-1 header, records and blocks: layout and reader checks.
#include "engine/direct_container.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "engine/archive_io.h"
#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/records.h"
#include "base/sha256.h"

namespace oxa {
namespace {

// The header digest covers the first 40 bytes: 8 magic bytes, four u32 fields and the two u64
// counts. The 32-byte digest that follows brings the header to the 72 bytes of kDirectHeaderBytes.
constexpr unsigned kHeaderDigestOffset = 40;

// Only these three block sizes are accepted. Any other value in a header is refused after its
// digest has been checked.
bool isBlockSize(std::uint64_t size) {
    return size == kPackSize1MiB || size == kPackSize4MiB || size == kPackSize16MiB;
}

}  // namespace

// Fields go at offsets 8, 12, 16, 20, 24 and 32, the same offsets readDirectHeader loads, and the
// digest is appended at offset 40.
std::vector<std::uint8_t> buildHeaderV1(unsigned blockSize, std::uint64_t entryCount,
                                        std::uint64_t totalBytes) {
    const ContainerTag& magic = containerMagic(ContainerVersion::direct);
    std::vector<std::uint8_t> header(magic.begin(), magic.end());
    appendLE(header, 1, 4);
    appendLE(header, 1, 4);
    appendLE(header, blockSize, 4);
    appendLE(header, 0, 4);
    appendLE(header, entryCount, 8);
    appendLE(header, totalBytes, 8);
    const Digest digest = sha256(header.data(), header.size());
    header.insert(header.end(), digest.begin(), digest.end());
    return header;
}

DirectHeader readDirectHeader(Reader& reader, const Options& options) {
    // This size check comes first, so the subtraction in the entry-count plausibility check
    // further down cannot wrap.
    if (reader.fileSize() < kMinDirectArchiveBytes)
        throw std::runtime_error("Datei ist zu klein fuer ein OXA-Archiv.");
    std::array<std::uint8_t, kDirectHeaderBytes> bytes{};
    reader.read(bytes.data(), bytes.size(), true);
    if (!std::equal(bytes.begin(), bytes.begin() + 8, containerMagic(ContainerVersion::direct).begin()))
        throw std::runtime_error("Kein OXA-1-Archiv. ZIP/RAR werden nicht unterstuetzt.");
    // The two fields at 8 and 12 must both be 1 and the field at 20 must be 0, which are exactly
    // the constants buildHeaderV1 writes.
    if (loadLE(&bytes[8], 4) != 1 || loadLE(&bytes[12], 4) != 1 || loadLE(&bytes[20], 4) != 0)
        throw std::runtime_error("Nicht unterstuetzte OXA-Version oder Optionen.");
    // The digest is compared before any field is interpreted, so a damaged block size or count is
    // reported as a damaged header.
    const Digest digest = sha256(bytes.data(), kHeaderDigestOffset);
    if (!std::equal(digest.begin(), digest.end(), bytes.begin() + kHeaderDigestOffset))
        throw std::runtime_error("Archivkopf ist beschaedigt.");
    DirectHeader header;
    const std::uint64_t blockSize = loadLE(&bytes[16], 4);
    if (!isBlockSize(blockSize)) throw std::runtime_error("Ungueltige Archiv-Blockgroesse.");
    header.blockSize = static_cast<std::uint32_t>(blockSize);
    header.entryCount = loadLE(&bytes[24], 8);
    header.totalBytes = loadLE(&bytes[32], 8);
    // Both limits come from the caller's options, so the same archive can pass under one
    // configuration and fail under another.
    if (header.entryCount > options.maxEntries || header.totalBytes > options.maxTotalBytes)
        throw std::runtime_error(
            "Archiv ueberschreitet das konfigurierte Sicherheitslimit (Eintraege/Datenmenge).");
    // Each entry needs at least 22 bytes beyond the 112-byte empty archive. For example, a
    // 1,112-byte file allows at most 1000 / 22 = 45 entries.
    if ((reader.fileSize() - kMinDirectArchiveBytes) / kMinEntryRecordBytes < header.entryCount)
        throw std::runtime_error("Unplausible Anzahl Archiveintraege.");
    return header;
}

DirectEntryRecord readDirectEntryRecord(Reader& reader) {
    DirectEntryRecord record;
    record.recordOffset = reader.position();
    record.kind = static_cast<std::uint8_t>(reader.readLE(1));
    const std::uint64_t nameBytes = reader.readLE(4);
    // The kind and the name length are checked before the name is read, so a bogus length never
    // sizes the buffer. Any kind above 1 is refused.
    if (record.kind > kDirectEntryFile || nameBytes == 0 || nameBytes > kMaxArchivePathBytes)
        throw std::runtime_error("Ungueltiger Archiveintrag.");
    record.name.resize(nameBytes);
    reader.read(record.name.data(), nameBytes, true);
    record.size = reader.readLE(8);
    record.mtime = static_cast<std::int64_t>(reader.readLE(8));
    return record;
}

std::string readDirectRecordNameAgain(const Reader& reader, std::uint64_t recordOffset) {
    std::array<std::uint8_t, 4> length{};
    // The layout is the one readDirectEntryRecord read: the kind byte is skipped, the 4-byte
    // length sits at +1 and the name starts at +5.
    reader.readAgain(recordOffset + 1, length.data(), length.size());
    std::string name(static_cast<std::size_t>(loadLE(length.data(), 4)), '\0');
    reader.readAgain(recordOffset + 5, name.data(), name.size());
    return name;
}

DirectEntryRules::DirectEntryRules(const Reader& reader, const DirectHeader& header)
    : totalBytes_(header.totalBytes),
      paths_([&reader](std::uint64_t offset) { return readDirectRecordNameAgain(reader, offset); },
             header.entryCount) {}

std::uint64_t DirectEntryRules::admit(const DirectEntryRecord& record) {
    const std::uint64_t parent = paths_.admit(record.name, record.recordOffset, record.isDirectory(),
                                              "Doppelter Dateiname im Archiv: ");
    if (!isValidFileTimeSeconds(record.mtime))
        throw std::runtime_error("Ungueltiger Zeitstempel im Archiv.");
    if (record.isDirectory() && record.size != 0)
        throw std::runtime_error("Verzeichnis hat eine ungueltige Datengroesse.");
    // Comparing against the remainder avoids overflow, because sizeSum_ never exceeds totalBytes_.
    // For example, with a total of 100 and a sum of 70, a size of 40 is refused since 40 > 30.
    if (record.size > totalBytes_ - sizeSum_)
        throw std::runtime_error("Dateigroesse ueberschreitet Archivsumme.");
    sizeSum_ += record.size;
    return parent;
}

void checkDirectBlockHead(const PackHeader& head, std::uint32_t blockSize, std::uint64_t missing) {
    // Raw length must fit both the block size and the file bytes still missing. For example, 400
    // raw bytes with 300 missing is refused.
    const bool rawValid = head.rawLength != 0 && head.rawLength <= blockSize && head.rawLength <= missing;
    const bool storedValid = head.storedLength != 0 && head.storedLength <= head.rawLength;
    bool methodValid = false;
    // Stored blocks must keep both lengths equal, while oxa1 blocks must be strictly shorter and
    // at least the minimum payload. Any other method leaves methodValid false.
    if (head.method == static_cast<std::uint8_t>(PackMethod::stored))
        methodValid = head.storedLength == head.rawLength;
    else if (head.method == static_cast<std::uint8_t>(PackMethod::oxa1))
        methodValid = head.storedLength >= kMinCodedPayloadBytes && head.storedLength < head.rawLength;
    if (!rawValid || !storedValid || !methodValid)
        throw std::runtime_error("Ungueltige oder zu grosse Blockdaten.");
}

void writeDirectEntryRecord(Writer& writer, const std::string& name, bool isDirectory,
                            std::uint64_t size, std::int64_t mtime) {
    // This field order and these widths mirror readDirectEntryRecord. The time is cast to its
    // unsigned two's-complement form, and the reader casts it back.
    writer.writeLE(isDirectory ? kDirectEntryDirectory : kDirectEntryFile, 1);
    writer.writeLE(name.size(), 4);
    writer.write(name.data(), name.size(), true);
    writer.writeLE(size, 8);
    writer.writeLE(static_cast<std::uint64_t>(mtime), 8);
}

void writeDirectBlock(Writer& writer, const PackHeader& head, const std::uint8_t* payload) {
    const auto bytes = encodePackHead(head);
    writer.write(bytes.data(), bytes.size(), true);
    writer.write(payload, head.storedLength, true);
}

}  // namespace oxa
