// Writing and reading the VXA1 stream, and the cutting of a file into records.
#include "media/video/video_record_container.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "media/video/video_record_decoder.h"
#include "media/video/video_record_encoder.h"

namespace oxa::video {

// Cuts the record that begins at start_, at most kMaxVideoRecordBytes long, and returns false once
// start_ reaches the file size. Records tile the file with no gaps, so calling next until it fails
// covers every byte exactly once.
bool RecordCutter::next(RecordCut& cut) {
    const std::uint64_t fileSize = plan_.fileSize;
    const std::uint64_t d = start_;
    if (d >= fileSize) return false;
    const std::uint64_t window = std::min(fileSize - d, kMaxVideoRecordBytes);
    std::uint64_t end = d + window;
    const std::vector<VideoRegion>& regions = plan_.regions;
    if (plan_.tsPacketSize != 0) {
        // Transport streams end on a whole packet counted from d: with a window of 1000 and
        // 188-byte packets, 1000 % 188 = 60 and the record takes 940 bytes. A tail shorter than
        // one packet leaves end at d and raises the error.
        end = d + window - window % plan_.tsPacketSize;
        if (end <= d) throw Unsupported("TS-Endausrichtung");
    } else {
        // A region that straddles the window's end begins the next record
        // whole, when it fits into one record and does not start here.
        for (std::size_t i = regionIndex_; i < regions.size() && regions[i].offset < end; ++i) {
            const VideoRegion& region = regions[i];
            // A region that starts at d is not moved, since moving it would give an empty record;
            // one longer than a record is split wherever the window ends.
            if (region.offset + region.length > end && region.length <= kMaxVideoRecordBytes &&
                region.offset > d) {
                end = region.offset;
                break;
            }
        }
    }
    // Regions are sorted and do not overlap, so one that ends at or before d cannot reach this
    // record or any later one and is skipped for good.
    while (regionIndex_ < regions.size() && regions[regionIndex_].offset + regions[regionIndex_].length <= d)
        ++regionIndex_;
    cut.start = d;
    cut.end = end;
    cut.regions.clear();
    for (std::size_t i = regionIndex_; i < regions.size() && regions[i].offset < end; ++i) {
        const VideoRegion& region = regions[i];
        const std::uint64_t regionEnd = region.offset + region.length;
        // Whole regions are rebased to the record start; a partly covered region that is not a
        // table is left out, and its bytes stay in the record without region information.
        if (region.offset >= d && regionEnd <= end) {
            VideoRegion local = region;
            local.offset -= d;
            cut.regions.push_back(local);
        } else if (region.kind == VideoRegionKind::table) {
            // Whole rows of the table's own grid that lie inside the record.
            const std::uint64_t row = std::uint64_t{region.unitSize} * region.columns;
            // A zero unit size or zero columns would make the modulo below divide by zero.
            if (row == 0) continue;
            std::uint64_t t = std::max(d, region.offset);
            // Rounds t up to the table's own row grid: offset 100, row 12, d 130 gives (130 − 100)
            // % 12 = 6, so t becomes 136.
            t += (row - (t - region.offset) % row) % row;
            const std::uint64_t stop = std::min(regionEnd, end);
            if (t >= stop) continue;
            // Keeps whole rows only: with stop 200, 64 bytes remain, which is 5 rows, so the
            // length is 60.
            const std::uint64_t length = (stop - t) / row * row;
            if (length == 0) continue;
            VideoRegion local = region;
            local.offset = t - d;
            local.length = length;
            cut.regions.push_back(local);
        }
    }
    start_ = end;
    return true;
}

namespace {

// prepareFrom writes its header at offset 0 and later patches offset 12, so the output must start
// empty and the plan must name a container.
void checkPreparable(const VideoPlan& plan, const detail::ScratchFile& out) {
    if (plan.container.empty() || out.size() != 0) throw Unsupported("Video-Vorbereitung ohne Plan");
}

// Writes the magic, the original size and a zero record count, then one record after another: a
// 4-byte original length, a 4-byte encoded length and the encoded bytes. The digest covers the
// records in file order, which is the whole source.
PrepareResult prepareFrom(VideoSource& source, const VideoPlan& plan, detail::ScratchFile& out, bool intensive,
                          const Tick& tick, const RecordObserver& observer) {
    Sha256 digest;
    out.write(0, kVxaMagic, 4);
    out.appendLE(plan.fileSize, 8);
    out.appendLE(0, 8);
    PrepareResult result;
    RecordCutter cutter(plan);
    RecordCut cut;
    std::vector<std::uint8_t> bytes;
    EncodeReport report;
    while (true) {
        advanced::callTick(tick);
        if (!cutter.next(cut)) break;
        bytes.resize(cut.end - cut.start);
        source.read(cut.start, bytes.data(), bytes.size());
        digest.update(bytes.data(), bytes.size());
        const std::vector<std::uint8_t> encoded =
            encodeRecord(bytes, cut.regions, plan.tsPacketSize, intensive, tick, &report);
        if (observer) observer(cut, report, encoded.size());
        out.appendLE(bytes.size(), 4);
        out.appendLE(encoded.size(), 4);
        out.write(out.size(), encoded.data(), encoded.size());
        ++result.recordCount;
    }
    // The record count is known only after the cutter runs out, so it overwrites the placeholder
    // at offset 12.
    std::uint8_t count[8];
    storeLE(count, result.recordCount, 8);
    out.write(12, count, sizeof count);
    result.sourceDigest = sha256Final(digest);
    // Gives zero when the stream is not smaller than the source.
    result.savedBytes = out.size() < plan.fileSize ? plan.fileSize - out.size() : 0;
    return result;
}

}  // namespace

PrepareResult prepare(const std::filesystem::path& file, const VideoPlan& plan, detail::ScratchFile& out,
                      bool intensive, const Tick& tick) {
    return prepareObserved(file, plan, out, intensive, tick, {});
}

PrepareResult prepare(int fd, const VideoPlan& plan, detail::ScratchFile& out, bool intensive, const Tick& tick) {
    checkPreparable(plan, out);
    VideoSource source(fd, plan.fileSize, tick);
    return prepareFrom(source, plan, out, intensive, tick, {});
}

PrepareResult prepareObserved(const std::filesystem::path& file, const VideoPlan& plan,
                              detail::ScratchFile& out, bool intensive, const Tick& tick,
                              const RecordObserver& observer) {
    checkPreparable(plan, out);
    VideoSource source(file, plan.fileSize, tick);
    return prepareFrom(source, plan, out, intensive, tick, observer);
}

void restore(detail::ScratchFile& recordStream, std::uint64_t originalSize, RestoreSink sink,
             RestoreTick tick) {
    const std::uint64_t streamSize = recordStream.size();
    std::uint8_t header[kVxaHeaderBytes];
    if (streamSize < kVxaHeaderBytes) throw Unsupported("VXA1-Dateikopf");
    recordStream.readCached(0, header, sizeof header);
    if (std::memcmp(header, kVxaMagic, 4) != 0 || loadLE(header + 4, 8) != originalSize)
        throw Unsupported("VXA1-Dateikopf");
    const std::uint64_t records = loadLE(header + 12, 8);
    if (records < 1 || records > originalSize ||
        records > (streamSize - kVxaHeaderBytes) / kMinVxaRecordBytes)
        throw Unsupported("VXA1-Recordzahl");
    std::uint64_t position = kVxaHeaderBytes;
    std::uint64_t produced = 0;
    std::vector<std::uint8_t> encoded;
    for (std::uint64_t r = 0; r < records; ++r) {
        advanced::callTick(tick);
        if (streamSize - position < kVxaRecordHeadBytes) throw Unsupported("VXA1-Record abgeschnitten");
        std::uint8_t head[kVxaRecordHeadBytes];
        recordStream.readCached(position, head, sizeof head);
        const std::uint64_t o = loadLE(head, 4);
        const std::uint64_t e = loadLE(head + 4, 4);
        if (o < 1 || o > kMaxVideoRecordBytes || o > originalSize - produced || e < 1 || e > o + 1 ||
            e > streamSize - position - kVxaRecordHeadBytes)
            throw Unsupported("VXA1-Recordgroessen");
        encoded.resize(e);
        recordStream.readCached(position + kVxaRecordHeadBytes, encoded.data(), e);
        const std::vector<std::uint8_t> decoded = decodeRecord(encoded, o, tick);
        sink(decoded);
        position += kVxaRecordHeadBytes + e;
        produced += o;
    }
    // Every original byte must have been produced, and no stream bytes may be left after the last
    // record.
    if (produced != originalSize || position != streamSize) throw Unsupported("VXA1-Abschlussgroesse");
}

}  // namespace oxa::video
