// Protection check and repair: header copies, mirror pass, archive pass.
#include "wrappers/protection_check.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "wrappers/block_ecc.h"

namespace oxa::protection {

namespace {

// Used to bound mirrorLength: no header may claim a mirror larger than the archive plus this
// overhead.
constexpr std::uint64_t kLargestMirrorOverhead =
    kMirrorHeadBytes + kMirrorEntryBytes * kMaxPlanRanges;  // 64,000,016
constexpr char kBeyondRepair[] =
    "Schaden ausserhalb der Korrekturmoeglichkeiten: innere Archiv-SHA-256 stimmt nicht. Keine Reparatur "
    "freigegeben.";

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Totals gathered over all chunks of one pass; uncorrectable only records that some block failed,
// and the caller decides what follows.
struct BlockCounts {
    std::uint64_t corrected = 0;
    std::uint64_t wordsRepaired = 0;
    bool uncorrectable = false;
};

// Compares the chunk's stored words with the recomputed ones; in repair mode
// corrects what correctBlock can, else throws `verifyMessage` at the first
// mismatch.
void checkChunkWords(EccChunk& chunk, bool repair, const char* verifyMessage, BlockCounts& counts) {
    // The words are recomputed from the data as read and compared block by block with the stored
    // words.
    std::vector<std::uint8_t> words;
    batchEccWords(chunk.data, 1, words);
    const std::size_t size = chunk.data.size();
    for (std::size_t offset = 0, b = 0; offset < size; offset += kEccBlockBytes, ++b) {
        std::uint8_t* stored = chunk.words.data() + kEccWordBytes * b;
        if (std::memcmp(stored, words.data() + kEccWordBytes * b, kEccWordBytes) == 0) continue;
        if (!repair) fail(verifyMessage);
        // Only the last block can be shorter than kEccBlockBytes.
        const std::size_t len = std::min<std::size_t>(kEccBlockBytes, size - offset);
        switch (correctBlock(chunk.data.data() + offset, len, stored)) {
            case BlockOutcome::intact:
                break;
            case BlockOutcome::symbolCorrected:
                ++counts.corrected;
                break;
            case BlockOutcome::wordRepaired:
                ++counts.wordsRepaired;
                break;
            // The loop goes on after an uncorrectable block, so the remaining blocks are still
            // counted and corrected.
            case BlockOutcome::uncorrectable:
                counts.uncorrectable = true;
                break;
        }
    }
}

}  // namespace

bool isProtectedArchive(const std::filesystem::path& archive) {
    layers::InputFile in;
    if (!in.open(archive)) fail("Archiv nicht lesbar.");
    const std::uint64_t length = in.size();
    if (length < sizeof kProtectionMagic) return false;
    std::uint8_t magic[8];
    if (!in.readAt(0, magic, sizeof magic)) fail(kProtectionReadFailure);
    if (std::memcmp(magic, kProtectionMagic, sizeof magic) == 0) return true;
    // The trailing copy is looked for only when the file can hold two header copies.
    if (length >= 2 * kProtectionHeaderBytes) {
        if (!in.readAt(length - kProtectionHeaderBytes, magic, sizeof magic)) fail(kProtectionReadFailure);
        if (std::memcmp(magic, kProtectionMagic, sizeof magic) == 0) return true;
    }
    return false;
}

ParsedHeader parseProtectionHeader(const ProtectionHeaderBytes& h, std::uint64_t fileLength,
                                   const Options& options) {
    const std::uint8_t* p = h.data();
    const std::uint32_t version = layers::loadU32(p + pheader::version);
    if (std::memcmp(p, kProtectionMagic, sizeof kProtectionMagic) != 0 || version != kProtectionVersion ||
        layers::loadU32(p + pheader::headerSize) != kProtectionHeaderBytes ||
        layers::loadU32(p + pheader::blockSize) != kProtectionBlockBytes ||
        layers::loadU32(p + pheader::versionCopy) != version)
        fail("Ungueltiger Schutzkopf.");
    // Every reserved byte must be zero; any other value is refused as unsupported.
    const bool reservedZero =
        std::all_of(p + pheader::reserved, p + pheader::reserved + pheader::reservedBytes,
                    [](std::uint8_t b) { return b == 0; });
    // Because of this check the encrypted byte may not exceed the version; only the value 1 sets
    // encrypted below.
    if (p[pheader::encrypted] > version || !reservedZero) fail("Nicht unterstuetzte Schutzparameter.");
    // The digest covers every header byte before the digest field itself.
    const Digest digest = sha256(p, pheader::headerDigest);
    if (std::memcmp(digest.data(), p + pheader::headerDigest, digest.size()) != 0)
        fail("Schutzkopf-Pruefsumme stimmt nicht.");
    ParsedHeader parsed;
    parsed.bytes = h;
    parsed.archiveLength = layers::loadU64(p + pheader::archiveLength);
    parsed.mirrorLength = layers::loadU64(p + pheader::mirrorLength);
    parsed.originalSize = layers::loadU64(p + pheader::originalSize);
    const std::uint64_t largestMirror = checkedAdd(parsed.archiveLength, kLargestMirrorOverhead);
    if (parsed.archiveLength < kMinNativeArchiveBytes || parsed.mirrorLength < 32 ||
        parsed.mirrorLength > largestMirror || parsed.originalSize > options.maxTotalBytes ||
        layers::loadU64(p + pheader::archiveBlocks) != eccBlockCount(parsed.archiveLength) ||
        layers::loadU64(p + pheader::mirrorBlocks) != eccBlockCount(parsed.mirrorLength))
        fail("Unplausible Schutzlaengen.");
    parsed.totalLength = protectedTotal(parsed.archiveLength, parsed.mirrorLength);
    // The lengths in the header must give exactly the file length, so inserted, deleted or cut
    // bytes are refused here rather than repaired.
    if (parsed.totalLength != fileLength)
        fail("Schutzdateilaenge stimmt nicht: Einfuegung/Loeschung/Abschneiden nicht reparierbar.");
    std::memcpy(parsed.archiveDigest.data(), p + pheader::archiveDigest, 32);
    std::memcpy(parsed.mirrorDigest.data(), p + pheader::mirrorDigest, 32);
    parsed.encrypted = p[pheader::encrypted] == 1;
    return parsed;
}

void readEccChunk(layers::InputFile& input, std::uint64_t left, EccChunk& chunk) {
    // At most kStepBytes of data per chunk; the last chunk holds what is left.
    const std::size_t dataBytes = static_cast<std::size_t>(std::min(kStepBytes, left));
    const std::size_t blocks = static_cast<std::size_t>(eccBlockCount(dataBytes));
    layers::SecureBytes& raw = chunk.raw;
    // On disk each block's data is followed directly by its word. With left = kEccBlockBytes + 1
    // there are two blocks, and the raw size is kEccBlockBytes + 1 + 2 * kEccWordBytes.
    raw.resize(dataBytes + kEccWordBytes * blocks);
    if (!input.readExact(raw.data(), raw.size())) fail(kProtectionReadFailure);
    chunk.data.resize(dataBytes);
    chunk.words.resize(kEccWordBytes * blocks);
    const std::uint8_t* at = raw.data();
    for (std::size_t offset = 0, b = 0; offset < dataBytes; offset += kEccBlockBytes, ++b) {
        const std::size_t len = std::min<std::size_t>(kEccBlockBytes, dataBytes - offset);
        std::memcpy(chunk.data.data() + offset, at, len);
        std::memcpy(chunk.words.data() + kEccWordBytes * b, at + len, kEccWordBytes);
        at += len + kEccWordBytes;
    }
}

// Runs a mirror pass and then an archive pass. Verify mode throws at the first mismatch; repair
// mode corrects what it can and writes the archive bytes to output.
Statistics checkProtection(const std::filesystem::path& protectedFile, const std::filesystem::path& output,
                           bool repair, const Options& options, const ProgressCallback& progress,
                           CancelFlag cancel) {
    throwIfCancelled(cancel);
    if (layers::pathTaken(output)) fail("Interne Schutzausgabe existiert bereits.");
    layers::InputFile input;
    if (!input.open(protectedFile)) fail(kProtectionReadFailure);
    const std::uint64_t length = input.size();
    if (length < 2 * kProtectionHeaderBytes) fail("Schutzarchiv abgeschnitten.");

    ProtectionHeaderBytes leading{}, trailing{};
    if (!input.readAt(0, leading.data(), leading.size()) ||
        !input.readAt(length - kProtectionHeaderBytes, trailing.data(), trailing.size()))
        fail(kProtectionReadFailure);
    // A header copy that fails to parse is only recorded as missing; the decision follows once
    // both copies have been tried.
    std::optional<ParsedHeader> first, second;
    try {
        first = parseProtectionHeader(leading, length, options);
    } catch (const std::runtime_error&) {
    }
    try {
        second = parseProtectionHeader(trailing, length, options);
    } catch (const std::runtime_error&) {
    }
    // Two valid copies that differ give no basis to choose one, so the check stops.
    if (first && second && leading != trailing)
        fail("Widerspruechliche Schutzkoepfe; keine Reparatur freigegeben.");
    if (!first && !second) fail("Keine intakte Schutzkopfkopie oder Dateilaenge veraendert.");
    // The leading copy is preferred whenever it parsed.
    const ParsedHeader& header = first ? *first : *second;
    const std::uint64_t a = header.archiveLength, m = header.mirrorLength;

    Statistics stats;
    stats.archiveLength = a;
    stats.mirrorLength = m;
    stats.eccBytes = kEccWordBytes * (eccBlockCount(a) + eccBlockCount(m));
    stats.protectedLength = header.totalLength;
    stats.badHeaderCopies = (first ? 0 : 1) + (second ? 0 : 1);
    // A damaged header copy is accepted only in repair mode.
    if (stats.badHeaderCopies != 0 && !repair)
        fail("Schutzkopf beschaedigt. Bitte in eine neue Datei reparieren.");

    // Room is needed for both work files: the mirror copy (m bytes) and the archive output (a
    // bytes).
    const std::uint64_t work = checkedAdd(a, m);
    if (layers::freeSpaceFor(output) < work) fail("Nicht genug Arbeitsplatz zur Schutzpruefung.");
    const std::filesystem::path mirrorRead = layers::withSuffix(output, ".mirror-read");
    if (layers::pathTaken(mirrorRead)) fail("Schutzarbeitsdatei existiert bereits.");

    const ProgressStage stage = repair ? ProgressStage::repair : ProgressStage::protect;
    const ProgressContext context{header.totalLength, header.originalSize};
    reportProgress(progress, stage, 0, work, context,
                   repair ? "Reparatur: Schutzkopie pruefen" : "Schutzhülle pruefen");

    // Mirror pass: the mirror copy is checked completely before any archive byte is written.
    layers::TempOutput mirrorGuard;
    bool mirrorBad = false;
    {
        // mirrorGuard is never committed, so the .mirror-read file is removed whenever this
        // function returns or throws, after the archive pass has read it.
        layers::OutputFile mirrorOut;
        std::error_code ec;
        if (!mirrorOut.create(mirrorRead, ec)) fail(kProtectionWriteFailure);
        mirrorGuard.arm(mirrorRead);  // created exclusively here, so ours to remove
        // The mirror follows the leading header and the archive with its interleaved words.
        seekInput(input, kProtectionHeaderBytes + sizeWithEcc(a));
        Sha256 hash;
        BlockCounts counts;
        EccChunk chunk;
        for (std::uint64_t done = 0; done < m;) {
            throwIfCancelled(cancel);
            readEccChunk(input, m - done, chunk);
            checkChunkWords(chunk, repair, "Schutzkopie/ECC beschaedigt. Bitte reparieren.", counts);
            if (!mirrorOut.writeAll(chunk.data.data(), chunk.data.size())) fail(kProtectionWriteFailure);
            hash.update(chunk.data.data(), chunk.data.size());
            done += chunk.data.size();
        }
        closeProtectionFile(mirrorOut);
        // The mirror is usable only if every block could be corrected and the corrected bytes hash
        // to the header's mirror digest.
        mirrorBad = counts.uncorrectable || sha256Final(hash) != header.mirrorDigest;
        stats.blocksCorrected = counts.corrected;
        stats.eccWordsRepaired = counts.wordsRepaired;
    }
    std::vector<MetadataRange> ranges;
    if (mirrorBad) {
        if (!repair) fail("SHA-256 der Metadatenkopie stimmt nicht.");
        stats.mirrorUnusable = true;  // its repairs are discarded with it
        // The mirror pass counts are reset so that statistics report only repairs whose data is
        // used.
        stats.blocksCorrected = 0;
        stats.eccWordsRepaired = 0;
    } else {
        // The ranges from the mirror tell which archive bytes have a stored copy; when the mirror
        // is unusable the list stays empty and no bytes are compared.
        ranges = readMirrorCopy(mirrorRead, m, a);
    }

    // Archive pass.
    layers::InputFile mirror;
    if (!mirror.open(mirrorRead)) fail(kProtectionReadFailure);
    seekInput(input, kProtectionHeaderBytes);
    layers::OutputFile out;
    {
        std::error_code ec;
        if (!out.create(output, ec)) fail(kProtectionWriteFailure);
    }
    Sha256 hash;
    BlockCounts counts;
    EccChunk chunk;
    layers::SecureBytes copy;
    // next only moves forward, so a range skipped for an earlier chunk is not looked at again.
    std::size_t next = 0;  // first range that may still overlap a chunk
    for (std::uint64_t done = 0; done < a;) {
        throwIfCancelled(cancel);
        readEccChunk(input, a - done, chunk);
        const std::uint64_t end = done + chunk.data.size();
        while (next < ranges.size() && ranges[next].offset + ranges[next].length <= done) ++next;
        for (std::size_t i = next; i < ranges.size() && ranges[i].offset < end; ++i) {
            const MetadataRange& r = ranges[i];
            // Overlap of range and chunk. Example: range offset 100, length 50, chunk done 120,
            // end 200: from = 120, to = 150, so 30 bytes are read from mirrorOffset + 20 and
            // compared at chunk position 0.
            const std::uint64_t from = std::max(r.offset, done);
            const std::uint64_t to = std::min(r.offset + r.length, end);
            if (from >= to) continue;
            copy.resize(static_cast<std::size_t>(to - from));
            if (!mirror.readAt(r.mirrorOffset + (from - r.offset), copy.data(), copy.size()))
                fail(kProtectionReadFailure);
            std::uint8_t* here = chunk.data.data() + (from - done);
            for (std::size_t k = 0; k < copy.size(); ++k) {
                if (here[k] == copy[k]) continue;
                if (!repair) fail("Metadaten weichen von Schutzkopie ab. Bitte reparieren.");
                // The archive byte is replaced by the mirror's byte and counted.
                here[k] = copy[k];
                ++stats.metadataBytesRestored;
            }
        }
        // Metadata is restored before the ECC check, so the words are checked against the restored
        // bytes.
        checkChunkWords(chunk, repair, "Archivdaten/ECC beschaedigt. Bitte in eine neue Datei reparieren.",
                        counts);
        if (!out.writeAll(chunk.data.data(), chunk.data.size())) fail(kProtectionWriteFailure);
        hash.update(chunk.data.data(), chunk.data.size());
        done = end;
        reportProgress(
            progress, stage, m + done, work, context,
            repair ? "Archivdaten pruefen und begrenzt korrigieren" : "ECC und Metadatenkopie pruefen");
    }
    closeProtectionFile(out);
    // Added to the mirror pass counts, which are zero when the mirror was unusable.
    stats.blocksCorrected += counts.corrected;
    stats.eccWordsRepaired += counts.wordsRepaired;
    // The final answer is the archive digest: any uncorrectable block or hash mismatch throws,
    // however many bytes were repaired.
    if (counts.uncorrectable || sha256Final(hash) != header.archiveDigest) fail(kBeyondRepair);
    return stats;
}

}  // namespace oxa::protection
