// Writing protected files: mirror copy, blocked archive and mirror regions
// with their correction words, and the two header copies.
#include "wrappers/protection_container.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "accel/gpu_offload.h"
#include "wrappers/block_ecc.h"
#include "wrappers/secure_bytes.h"

namespace oxa::protection {

namespace {

// The largest batch batchEccWords accepts. writeWithEcc passes at most one kStepBytes step of 4
// MiB, so this limit only guards other callers.
constexpr std::uint64_t kMaxBatchBytes = 16 * 1024 * 1024;

// Every failure in this file becomes a std::runtime_error that carries only the message text, so
// callers can tell failures apart only by that text.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

}  // namespace

// The result is the region's length once each block carries its word. With 64 KiB blocks and
// 4-byte words, n = 100000 gives 2 blocks and returns 100008. n = 0 gives 0 blocks and returns 0.
std::uint64_t sizeWithEcc(std::uint64_t n) {
    const std::uint64_t blocks = eccBlockCount(n);
    // The product of block count and word size is checked before it is computed, because
    // checkedAdd can only catch overflow in the sum.
    if (blocks > UINT64_MAX / kEccWordBytes) fail("Schutz: Groessenueberlauf.");
    return checkedAdd(n, kEccWordBytes * blocks);
}

// Example: A = 100000 and M = 1000 give 100008 + 1004 + 512 = 101524. This figure is the exact
// file size that encodePlan checks after writing.
std::uint64_t protectedTotal(std::uint64_t archiveLength, std::uint64_t mirrorLength) {
    const std::uint64_t sum = checkedAdd(sizeWithEcc(archiveLength), sizeWithEcc(mirrorLength));
    // This is the same overflow test as checkedAdd, applied to the constant for the two header
    // copies.
    if (sum > UINT64_MAX - 2 * kProtectionHeaderBytes) fail("Schutz: Groessenueberlauf.");
    return sum + 2 * kProtectionHeaderBytes;
}

// Walks and validates the whole archive through planForNative. A size query therefore fails on
// exactly the archives that encoding would refuse.
std::uint64_t protectedSizeNative(const std::filesystem::path& archive, const Options& options) {
    const Plan plan = planForNative(archive, options);
    return protectedTotal(plan.archiveLength, plan.mirrorLength);
}

// The ranges come from the caller as given. planForEncrypted rejects an empty set and ranges that
// are out of order or overlap.
std::uint64_t protectedSizeEncrypted(std::uint64_t containerLength, const ByteRanges& ranges) {
    const Plan plan = planForEncrypted(containerLength, ranges);
    return protectedTotal(plan.archiveLength, plan.mirrorLength);
}

// h starts as all zeros, so the reserved field stays zero. The version is stored twice, and the
// block counts are stored next to the lengths they are derived from.
ProtectionHeaderBytes buildProtectionHeader(std::uint64_t archiveLength, std::uint64_t mirrorLength,
                                            std::uint64_t originalSize, const Digest& archiveDigest,
                                            const Digest& mirrorDigest, bool encrypted) {
    ProtectionHeaderBytes h{};
    std::memcpy(h.data() + pheader::magic, kProtectionMagic, sizeof kProtectionMagic);
    layers::storeU32(h.data() + pheader::version, kProtectionVersion);
    layers::storeU32(h.data() + pheader::headerSize, kProtectionHeaderBytes);
    layers::storeU32(h.data() + pheader::blockSize, kProtectionBlockBytes);
    layers::storeU32(h.data() + pheader::versionCopy, kProtectionVersion);
    layers::storeU64(h.data() + pheader::archiveLength, archiveLength);
    layers::storeU64(h.data() + pheader::mirrorLength, mirrorLength);
    layers::storeU64(h.data() + pheader::archiveBlocks, eccBlockCount(archiveLength));
    layers::storeU64(h.data() + pheader::mirrorBlocks, eccBlockCount(mirrorLength));
    layers::storeU64(h.data() + pheader::originalSize, originalSize);
    std::memcpy(h.data() + pheader::archiveDigest, archiveDigest.data(), archiveDigest.size());
    std::memcpy(h.data() + pheader::mirrorDigest, mirrorDigest.data(), mirrorDigest.size());
    h[pheader::encrypted] = encrypted ? 1 : 0;
    // The digest covers every byte before the headerDigest field and fills the last 32 bytes, so
    // any later change to a field breaks it.
    const Digest d = sha256(h.data(), pheader::headerDigest);
    std::memcpy(h.data() + pheader::headerDigest, d.data(), d.size());
    return h;
}

// A GPU result is used only when the offload reports success and returns exactly one word per
// block; otherwise the CPU result replaces whatever is in words. Example: a 4 MiB batch has 64
// blocks and needs 64 words. The mode is passed only to the offload.
void batchEccWords(std::span<const std::uint8_t> data, std::uint32_t mode, std::vector<std::uint8_t>& words) {
    if (data.size() > kMaxBatchBytes) fail("ECC-Referenz: Batch zu gross.");
    const std::size_t expected = kEccWordBytes * eccBlockCount(data.size());
    if (gpu::tryGpuEcc(data, words, mode) && words.size() == expected) return;
    words = gpu::cpuEccReference(data);
}

// Does nothing when no callback is set. Every report also carries the protected length and the
// original size from context.
void reportProgress(const ProgressCallback& progress, ProgressStage stage, std::uint64_t done,
                    std::uint64_t total, const ProgressContext& context, const char* text) {
    if (!progress) return;
    Progress p;
    p.stage = static_cast<std::int32_t>(stage);
    p.item = text;
    p.done = done;
    p.total = total;
    p.archiveBytes = context.protectedLength;
    p.originalBytes = context.originalSize;
    progress(p);
}

// Flushing before closing makes a late write error, such as a full disk, throw here instead of
// going unnoticed.
void closeProtectionFile(layers::OutputFile& output) {
    if (!output.flush()) fail("Schutzdatei konnte nicht geschrieben werden.");
    if (!output.close()) fail("Schutzdatei konnte nicht geschlossen werden.");
}

// Writes the mirror copy in this order: a head (magic, range count, archive length), one table
// entry per range, then the bytes of each range in plan order. The digest covers every byte
// written. The caller must keep the file, because the guard is committed on success.
Digest writeMirrorCopy(const std::filesystem::path& archive, const std::filesystem::path& mirrorWork,
                       const Plan& plan, CancelFlag cancel) {
    layers::InputFile input;
    if (!input.open(archive)) fail(kProtectionReadFailure);
    layers::OutputFile out;
    std::error_code ec;
    if (!out.create(mirrorWork, ec)) fail(kProtectionWriteFailure);
    layers::TempOutput guard(mirrorWork);  // created here, so ours to remove on failure
    Sha256 hash;
    auto put = [&](const std::uint8_t* data, std::size_t n) {
        if (!out.writeAll(data, n)) fail(kProtectionWriteFailure);
        hash.update(data, n);
    };
    std::uint8_t head[kMirrorHeadBytes];
    std::memcpy(head, kMirrorMagic, 4);
    layers::storeU32(head + 4, static_cast<std::uint32_t>(plan.ranges.size()));  // at most 4,000,000
    layers::storeU64(head + 8, plan.archiveLength);
    put(head, sizeof head);
    layers::SecureBytes piece;
    piece.reserve(kMirrorPieceBytes);
    // Table entries are collected into pieces of up to kMirrorPieceBytes, so a large table takes
    // few writes.
    for (const MetadataRange& r : plan.ranges) {  // the table, batched into 64 KiB writes
        std::uint8_t entry[kMirrorEntryBytes];
        layers::storeU64(entry, r.offset);
        layers::storeU64(entry + 8, r.length);
        piece.insert(piece.end(), entry, entry + sizeof entry);
        if (piece.size() >= kMirrorPieceBytes) {
            put(piece.data(), piece.size());
            piece.clear();
        }
    }
    if (!piece.empty()) put(piece.data(), piece.size());
    // The same wiped buffer is reused as the read buffer for range data, sized to one full piece.
    piece.resize(kMirrorPieceBytes);
    for (const MetadataRange& r : plan.ranges) {
        // Ranges are sorted and do not overlap, but gaps can lie between them, so each range needs
        // its own seek.
        seekInput(input, r.offset);
        for (std::uint64_t left = r.length; left > 0;) {
            throwIfCancelled(cancel);
            // Copies in pieces of at most 64 KiB and checks for cancellation before each piece. A
            // long range can therefore be stopped part way.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMirrorPieceBytes));
            if (!input.readExact(piece.data(), n)) fail(kProtectionReadFailure);
            put(piece.data(), n);
            left -= n;
        }
    }
    // The file is closed before the guard is committed, so a failed flush still removes the work
    // file.
    closeProtectionFile(out);
    guard.commit();
    return sha256Final(hash);
}

// Reads and validates a mirror copy against the stated archive length and file length. Each
// range's mirrorOffset is recomputed here in the same sequential way the writer assigned it.
std::vector<MetadataRange> readMirrorCopy(const std::filesystem::path& mirror, std::uint64_t length,
                                          std::uint64_t archiveLength) {
    // The check ensures that length - kMirrorHeadBytes in the test below cannot underflow.
    if (length < kMirrorHeadBytes) fail("Schutzkopie zu kurz.");
    layers::InputFile input;
    if (!input.open(mirror)) fail(kProtectionReadFailure);
    std::uint8_t head[kMirrorHeadBytes];
    if (!input.readExact(head, sizeof head)) fail(kProtectionReadFailure);
    const std::uint64_t count = layers::loadU32(head + 4);
    if (std::memcmp(head, kMirrorMagic, 4) != 0 || layers::loadU64(head + 8) != archiveLength || count < 1 ||
        count > kMaxPlanRanges || (length - kMirrorHeadBytes) / 17 < count)
        fail("Ungueltige Schutzkopie.");
    // A count of zero is rejected above, so the table always holds at least one entry.
    std::vector<MetadataRange> ranges;
    ranges.reserve(count);
    std::uint64_t data = kMirrorHeadBytes + kMirrorEntryBytes * count;  // <= length by the check above
    std::uint64_t previousEnd = 0;
    std::vector<std::uint8_t> table;
    // The table is read in batches that fit in one mirror piece, so the buffer stays bounded
    // whatever the count.
    for (std::uint64_t i = 0; i < count;) {
        const std::uint64_t batch = std::min<std::uint64_t>(count - i, kMirrorPieceBytes / kMirrorEntryBytes);
        table.resize(batch * kMirrorEntryBytes);
        if (!input.readExact(table.data(), table.size())) fail(kProtectionReadFailure);
        for (std::uint64_t j = 0; j < batch; ++j, ++i) {
            const std::uint64_t o = layers::loadU64(table.data() + kMirrorEntryBytes * j);
            const std::uint64_t l = layers::loadU64(table.data() + kMirrorEntryBytes * j + 8);
            // o >= previousEnd keeps the ranges ascending and free of overlap. The other
            // conditions keep each range inside the archive and its bytes inside the mirror file,
            // checked without overflow.
            if (l == 0 || o < previousEnd || o > archiveLength || archiveLength - o < l || data > length ||
                length - data < l)
                fail("Ungueltige Schutzkopie-Bereiche.");
            // data is where this range's bytes start in the mirror copy. Example: with two ranges,
            // the first starts at kMirrorHeadBytes + 2 * kMirrorEntryBytes.
            ranges.push_back({o, l, data});
            // o + l cannot overflow, because l <= archiveLength - o was checked above.
            previousEnd = o + l;
            data += l;
        }
    }
    // The ranges must use up the file exactly, with no trailing bytes.
    if (data != length) fail("Ueberzaehlige Bytes der Schutzkopie.");
    return ranges;
}

// Streams count bytes in steps of up to 4 MiB. Each step is hashed as plain data, its words are
// computed, and the blocks are written, each followed by its word. The returned digest therefore
// excludes the words. Example: a 100000-byte step is written as 65536 bytes, a word, 34464 bytes,
// a word.
Digest writeWithEcc(layers::InputFile& input, layers::OutputFile& output, std::uint64_t count,
                    CancelFlag cancel, const std::function<void(std::uint64_t)>& progress) {
    Sha256 hash;
    // For count = 0 the buffer is empty, the loop never runs, and the result is the digest of no
    // bytes.
    layers::SecureBytes data(static_cast<std::size_t>(std::min(count, kStepBytes)));
    std::vector<std::uint8_t> words;
    layers::SecureBytes interleaved;
    for (std::uint64_t done = 0; done < count;) {
        throwIfCancelled(cancel);
        const std::size_t step = static_cast<std::size_t>(std::min(kStepBytes, count - done));
        if (!input.readExact(data.data(), step)) fail(kProtectionReadFailure);
        hash.update(data.data(), step);
        const std::span<const std::uint8_t> batch(data.data(), step);
        batchEccWords(batch, 0, words);
        interleaved.resize(step + words.size());
        std::uint8_t* at = interleaved.data();
        // The last block of a step may be short. Its word still follows it directly.
        for (std::size_t offset = 0, b = 0; offset < step; offset += kEccBlockBytes, ++b) {
            const std::size_t len = std::min<std::size_t>(kEccBlockBytes, step - offset);
            std::memcpy(at, data.data() + offset, len);
            std::memcpy(at + len, words.data() + kEccWordBytes * b, kEccWordBytes);
            at += len + kEccWordBytes;
        }
        if (!output.writeAll(interleaved.data(), interleaved.size())) fail(kProtectionWriteFailure);
        done += step;
        if (progress) progress(done);
    }
    return sha256Final(hash);
}

// The order of steps matters. First it refuses existing paths and checks free space. Then it
// writes the mirror work file, reserves the leading header, and streams the archive region and
// then the mirror region. Last it writes both header copies and checks the final size.
Statistics encodePlan(const std::filesystem::path& input, const std::filesystem::path& output, const Options&,
                      const Plan& plan, bool encrypted, const ProgressCallback& progress, CancelFlag cancel) {
    throwIfCancelled(cancel);
    if (layers::pathTaken(output)) fail("Schutzausgabe existiert bereits.");
    const std::filesystem::path mirrorWork = layers::withSuffix(output, ".mirror-work");
    if (layers::pathTaken(mirrorWork)) fail("Schutzarbeitsdatei existiert bereits.");
    const std::uint64_t a = plan.archiveLength, m = plan.mirrorLength;
    const std::uint64_t total = protectedTotal(a, m);
    // Needs room for the mirror work file and the output together, because both exist until
    // mirrorGuard removes the work file.
    if (layers::freeSpaceFor(output) < checkedAdd(m, total))
        fail("Nicht genug Platz fuer Schutzhülle und Metadatenkopie.");
    const ProgressContext context{total, plan.originalSize};
    // Progress counts the data bytes streamed, not the word bytes. The mirror region continues
    // from a.
    const std::uint64_t work = checkedAdd(a, m);
    reportProgress(progress, ProgressStage::protect, 0, work, context,
                   "Basisschutz: Metadatenkopie und ECC erstellen");

    const Digest mirrorDigest = writeMirrorCopy(input, mirrorWork, plan, cancel);
    layers::TempOutput mirrorGuard(mirrorWork);  // created by writeMirrorCopy; removed on every exit

    layers::OutputFile out;
    std::error_code ec;
    if (!out.create(output, ec)) fail(kProtectionWriteFailure);
    // Zeros reserve the leading header slot. The real header needs both digests, which are known
    // only after streaming.
    const ProtectionHeaderBytes placeholder{};
    if (!out.writeAll(placeholder.data(), placeholder.size())) fail(kProtectionWriteFailure);

    // The plan describes an input of exactly A bytes: one that has grown or
    // shrunk since, or grows while it is streamed, is not what was planned.
    layers::InputFile archive;
    if (!archive.open(input) || archive.size() != a) fail(kProtectionReadFailure);
    const Digest archiveDigest = writeWithEcc(archive, out, a, cancel, [&](std::uint64_t done) {
        reportProgress(progress, ProgressStage::protect, done, work, context,
                       "64-KiB-Archivbloecke mit 4 ECC-Bytes schuetzen");
    });
    // After exactly a bytes the archive must be at its end. An input that grew during streaming
    // fails here.
    if (!archive.atEnd()) fail(kProtectionReadFailure);
    layers::InputFile mirror;
    if (!mirror.open(mirrorWork)) fail(kProtectionReadFailure);
    const Digest streamedMirror = writeWithEcc(mirror, out, m, cancel, [&](std::uint64_t done) {
        reportProgress(progress, ProgressStage::protect, a + done, work, context, "Metadatenkopie schuetzen");
    });
    // The mirror is hashed a second time while it is streamed. A mismatch means the work file
    // changed between writing and reading.
    if (streamedMirror != mirrorDigest) fail("Metadatenkopie waehrend Schutzaufbau veraendert.");

    const ProtectionHeaderBytes h =
        buildProtectionHeader(a, m, plan.originalSize, archiveDigest, mirrorDigest, encrypted);
    // Trailing copy first: until the leading copy is written the file starts with zeros.
    if (!out.writeAll(h.data(), h.size()) || !out.writeAt(0, h.data(), h.size()))
        fail(kProtectionWriteFailure);
    closeProtectionFile(out);
    std::error_code sizeError;
    // The file size on disk must equal protectedTotal exactly.
    const std::uint64_t written = std::filesystem::file_size(output, sizeError);
    if (sizeError || written != total) fail("Schutz-Ausgabegroesse stimmt nicht.");

    Statistics s;
    s.archiveLength = a;
    s.mirrorLength = m;
    // This is one word for each block in both regions.
    s.eccBytes = kEccWordBytes * (eccBlockCount(a) + eccBlockCount(m));
    s.protectedLength = total;
    return s;
}

Statistics protectNativeArchive(const std::filesystem::path& archive, const std::filesystem::path& output,
                                const Options& options, const ProgressCallback& progress, CancelFlag cancel) {
    throwIfCancelled(cancel);
    const Plan plan = planForNative(archive, options);
    return encodePlan(archive, output, options, plan, false, progress, cancel);
}

Statistics protectEncryptedArchive(const std::filesystem::path& encryptedArchive,
                                   const std::filesystem::path& output, const ByteRanges& ranges,
                                   const Options& options, const ProgressCallback& progress,
                                   CancelFlag cancel) {
    // The input is opened here only to learn its size. encodePlan reopens it and checks that size
    // again.
    throwIfCancelled(cancel);
    layers::InputFile input;
    if (!input.open(encryptedArchive)) fail(kProtectionReadFailure);
    const Plan plan = planForEncrypted(input.size(), ranges);
    return encodePlan(encryptedArchive, output, options, plan, true, progress, cancel);
}

}  // namespace oxa::protection
