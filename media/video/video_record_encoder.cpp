// The record encoder: candidates, the recipe builder and the NAL unit split.
#include "media/video/video_record_encoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/records.h"
#include "base/self_check_seam.h"
#include "media/jpeg/jpeg_recipe.h"
#include "media/jpeg/jpeg_scan.h"

namespace oxa::video {

namespace {

// Checking for empty first keeps memcmp away from the data pointers of empty spans.
bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// NAL header bytes after the length prefix: 2 for HEVC and 1 for AVC.
std::uint32_t nalHeadExtra(VideoRegionKind kind) { return kind == VideoRegionKind::hevcSample ? 2 : 1; }

// HEVC keeps the unit type in bits 1 to 6 of its first header byte, and AVC in the low five bits;
// for example, 0x40 gives 32 under HEVC and 0x65 gives 5 under AVC.
std::uint32_t nalType(VideoRegionKind kind, std::uint8_t firstHeaderByte) {
    return kind == VideoRegionKind::hevcSample ? (firstHeaderByte >> 1) & 0x3F : firstHeaderByte & 0x1F;
}

// Runs one candidate; a refusal of the stage drops it and leaves best alone.
template <class Build>
void tryCandidate(std::span<const std::uint8_t> record, const Tick& tick, std::vector<std::uint8_t>& best,
                  VideoCandidate candidate, EncodeReport& report, Build&& build) {
    // Every attempt is listed in tried. winner changes only when keepCandidate actually replaced
    // best, so it names the last candidate that shrank it. Exceptions other than Unsupported pass
    // through and end the encoding.
    report.tried.push_back(candidate);
    try {
        const std::size_t before = best.size();
        keepCandidate(record, tick, best, build());
        if (best.size() < before) report.winner = candidate;
    } catch (const Unsupported& refusal) {
        report.dropped.emplace_back(refusal.what());
    }
}

// Command 3 or 4 for a frame of `length` bytes and its recipe.
void appendFrameCommand(RecipeBuilder& builder, VideoRecipeCommand command, std::uint64_t length,
                        const std::vector<std::uint8_t>& recipe) {
    // All frame recipes of a record share one channel. The command holds n and the channel, then
    // the recipe length q, the order in which decodeRecord reads them.
    const std::uint32_t channel = builder.channelFor(kJpegRecipeChannelKey);
    std::vector<std::uint8_t>& bytes = builder.channels[channel];
    // The size check happens before the command is written, so a refusal leaves the command stream
    // unchanged.
    if (recipe.size() > kMaxVideoRecipeBytes - bytes.size()) throw Unsupported("Video-Teilstromlimit");
    builder.appendCommand(command, length, channel);
    appendVarint(builder.commands, recipe.size());
    bytes.insert(bytes.end(), recipe.begin(), recipe.end());
}

// A recipe worth keeping: it rebuilds the whole frame and is more than the
// margin shorter.
bool recipeGains(const format::JpegRecipeResult& result, std::uint64_t frameBytes) {
    // The length must match because the decoder rejects a recipe whose stored image length differs
    // from the command's length.
    return result.jpegLength == frameBytes && result.recipe.size() + kMinJpegRecipeGain < frameBytes;
}

// The frame coded with the shared models, checked by decoding it from a copy
// of the models as they were; on success the models move on as the encoder
// left them. Empty when the frame gets no recipe (models unchanged).
std::vector<std::uint8_t> sharedFrameRecipe(std::span<const std::uint8_t> frame, format::JpegModels& models,
                                            const Tick& tick) {
    // Separate copies for encoding and decoding both start from the same model state. The round
    // trip therefore proves that the decoder, holding the models as they were, rebuilds the frame.
    // Only on success do the models advance, which matches the decoder, whose models change only
    // on command 4.
    format::JpegModels encoding = models;
    format::JpegModels decoding = models;
    try {
        format::JpegRecipeResult result = format::encodeJpegRecipe(frame, tick, &encoding);
        if (!recipeGains(result, frame.size())) return {};
        const std::vector<std::uint8_t> decoded = format::decodeJpegRecipe(result.recipe, tick, &decoding);
        if (!sameBytes(decoded, frame)) throw Unsupported("MJPEG-Historien-Rundlauf");
        models = std::move(encoding);
        return std::move(result.recipe);
    } catch (const format::Unsupported&) {
        return {};
    }
}

// Standalone recipes of the record's distinct frames; an exact repeat of an
// earlier frame is left to a copy command.
FrameRecipeMap standaloneFrameRecipes(std::span<const std::uint8_t> record,
                                      const std::vector<VideoRegion>& regions, const Tick& tick,
                                      RangeDigests& digests) {
    // Only frames within the size bounds are coded. Their digests go into digests so that
    // tryDuplicate in every candidate reuses them instead of hashing again.
    FrameRecipeMap recipes;
    std::unordered_map<std::string, std::uint64_t> seen;
    for (const VideoRegion& region : regions) {
        if (region.kind != VideoRegionKind::mjpegFrame || region.length < kMinMjpegFrameBytes ||
            region.length > kMaxVideoRecordBytes)
            continue;
        advanced::callTick(tick);
        // This runs outside tryCandidate, so a region outside the record ends the whole
        // encodeRecord call.
        if (region.offset > record.size() || region.length > record.size() - region.offset)
            throw Unsupported("MJPEG-Recordgrenze");
        const std::span<const std::uint8_t> frame = record.subspan(region.offset, region.length);
        const Digest frameDigest = sha256(frame.data(), frame.size());
        digests.emplace(std::pair{region.offset, region.length}, frameDigest);
        const std::string digest = toHex(frameDigest);
        const auto earlier = seen.find(digest);
        // A frame is skipped when it equals an earlier frame that ends at or before its start, the
        // same rule tryDuplicate uses for copies.
        if (earlier != seen.end() && earlier->second + region.length <= region.offset &&
            sameBytes(record.subspan(earlier->second, region.length), frame))
            continue;
        // seen keeps the latest offset for each digest.
        seen[digest] = region.offset;
        try {
            format::JpegRecipeResult result = format::encodeJpegRecipe(frame, tick, nullptr);
            if (!recipeGains(result, region.length)) continue;
            const std::vector<std::uint8_t> decoded = format::decodeJpegRecipe(result.recipe, tick, nullptr);
            // A failed round trip is not a refusal: runtime_error escapes the catch below and ends
            // the encodeRecord call.
            if (!sameBytes(decoded, frame)) throw std::runtime_error("MJPEG-Sofortpruefung fehlgeschlagen");
            recipes[region.offset] = std::move(result.recipe);
        } catch (const format::Unsupported&) {
        }
    }
    return recipes;
}

}  // namespace

// ---- builder -------------------------------------------------------------------

std::uint32_t RecipeBuilder::channelFor(std::uint32_t key) {
    // Keys map to channel indexes in order of first use; only the indexes reach the stream. The
    // cap equals the decoder's largest channel count.
    const auto found = channelIndex.find(key);
    if (found != channelIndex.end()) return found->second;
    if (channels.size() >= kMaxVideoChannels) throw Unsupported("Video-Spurkanallimit");
    const auto index = static_cast<std::uint32_t>(channels.size());
    channels.emplace_back();
    channelIndex.emplace(key, index);
    return index;
}

// The type byte, length varint and argument varint that decodeRecord reads at the start of every
// command.
void RecipeBuilder::appendCommand(VideoRecipeCommand command, std::uint64_t length, std::uint64_t argument) {
    commands.push_back(static_cast<std::uint8_t>(command));
    appendVarint(commands, length);
    appendVarint(commands, argument);
}

void RecipeBuilder::appendLiteral(std::uint64_t offset, std::uint64_t length, std::uint32_t key) {
    // Zero lengths write nothing, because the decoder rejects commands with n = 0.
    if (length == 0) return;
    const std::uint32_t index = channelFor(key);
    std::vector<std::uint8_t>& channel = channels[index];
    if (length > kMaxVideoRecipeBytes - channel.size()) throw Unsupported("Video-Teilstromlimit");
    appendCommand(VideoRecipeCommand::channelBytes, length, index);
    channel.insert(channel.end(), record.begin() + offset, record.begin() + offset + length);
}

bool RecipeBuilder::tryDuplicate(std::uint64_t offset, std::uint64_t length) {
    // Ranges shorter than kMinDuplicateBytes, or any range once the index holds kMaxDuplicateKeys
    // keys, are written normally and not indexed.
    if (length < kMinDuplicateBytes || duplicateIndex.size() >= kMaxDuplicateKeys) return false;
    const std::span<const std::uint8_t> range = record.subspan(offset, length);
    Digest digest;
    if (rangeDigests == nullptr) {
        digest = sha256(range.data(), range.size());
    } else {
        // The cache is keyed by (offset, length) and shared across candidates, so each range is
        // hashed at most once per record.
        const auto [known, added] = rangeDigests->try_emplace({offset, length});
        if (added) known->second = sha256(range.data(), range.size());
        digest = known->second;
    }
    // The key mixes the length with the first eight digest bytes; a match still needs an equal
    // digest and equal bytes.
    const std::uint64_t key = length ^ loadLE(digest.data(), 8);
    std::vector<DuplicateEntry>& entries = duplicateIndex[key];
    for (const DuplicateEntry& entry : entries) {
        // Only earlier ranges that end at or before offset qualify, keeping the copy distance at
        // or above the length as the decoder demands. For example, an entry at 100 of length 50
        // serves a range at 400 with distance 300.
        if (entry.length != length || entry.digest != digest || entry.offset + length > offset) continue;
        if (!sameBytes(record.subspan(entry.offset, length), range)) continue;
        appendCommand(VideoRecipeCommand::copy, length, offset - entry.offset);
        return true;
    }
    // An unmatched range is indexed so that later ranges can copy it; its bytes reach the output
    // through whatever the caller writes next.
    if (entries.size() < kMaxDuplicateEntriesPerKey) entries.push_back({offset, length, digest});
    return false;
}

std::vector<std::uint8_t> RecipeBuilder::finish() {
    // All blocks first, so that the recipe is made at its size once instead
    // of growing (and copying) block by block.
    std::vector<std::vector<std::uint8_t>> blocks;
    blocks.reserve(channels.size() + 1);
    // total starts with the 3-byte head, and each block is checked against the remaining room, so
    // the recipe never exceeds kMaxVideoRecipeBytes.
    std::uint64_t total = kVideoRecipeHeadBytes;
    const auto addBlock = [&](std::vector<std::uint8_t>&& block) {
        if (block.size() > kMaxVideoRecipeBytes - total) throw Unsupported("Video-Teilstromlimit");
        total += block.size();
        blocks.push_back(std::move(block));
    };
    addBlock(packVideoChannel(commands, tick));
    for (const std::vector<std::uint8_t>& channel : channels) {
        advanced::callTick(tick);
        addBlock(packVideoChannel(channel, tick));
    }
    std::vector<std::uint8_t> recipe;
    recipe.reserve(total);
    recipe.push_back(static_cast<std::uint8_t>(VideoRecordMode::recipe));
    // The channel count fits in u16 because channelFor stops at kMaxVideoChannels.
    appendLE(recipe, channels.size(), 2);
    for (const std::vector<std::uint8_t>& block : blocks)
        recipe.insert(recipe.end(), block.begin(), block.end());
    return recipe;
}

// ---- NAL units -----------------------------------------------------------------

std::vector<NalUnit> splitNalUnits(std::span<const std::uint8_t> record, const VideoRegion& region) {
    // Reads big-endian length prefixes of 1, 2 or 4 bytes. Any inconsistency returns no units, so
    // the caller stores the sample whole. For example, with s = 4, the bytes 00 00 00 05 followed
    // by 5 bytes make one unit of 9 bytes.
    const std::uint64_t s = region.unitSize;
    if (s != 1 && s != 2 && s != 4) return {};
    const bool hevc = region.kind == VideoRegionKind::hevcSample;
    const std::uint64_t minLength = hevc ? 2 : 1;
    std::vector<NalUnit> units;
    std::uint64_t position = region.offset;
    const std::uint64_t end = region.offset + region.length;
    while (position < end) {
        const std::uint64_t left = end - position;
        if (left < s || units.size() >= kMaxNalUnitsPerSample) return {};
        std::uint64_t length = 0;
        for (std::uint64_t i = 0; i < s; ++i) length = (length << 8) | record[position + i];
        // The unit must hold at least its NAL header bytes, so head never exceeds a unit's length
        // in buildRecipe.
        if (length < minLength || length > left - s) return {};
        const std::uint8_t first = record[position + s];
        // The NAL forbidden_zero_bit must be clear, and an HEVC nuh_temporal_id_plus1 (low three
        // bits of the second header byte) must not be zero.
        if ((first & 0x80) != 0) return {};
        if (hevc && (record[position + s + 1] & 0x07) == 0) return {};
        units.push_back({position, s + length});
        position += s + length;
    }
    return units;
}

// ---- recipes ---------------------------------------------------------------------

std::vector<std::uint8_t> buildRecipe(std::span<const std::uint8_t> record,
                                      const std::vector<VideoRegion>& regions, bool nalSplit,
                                      TableDeltaMode deltaMode, const FrameRecipeMap& frameRecipes,
                                      const Tick& tick, bool sharedModels) {
    RangeDigests digests;
    // This overload gives each call its own digest cache.
    return buildRecipe(record, regions, nalSplit, deltaMode, frameRecipes, tick, sharedModels, digests);
}

std::vector<std::uint8_t> buildRecipe(std::span<const std::uint8_t> record,
                                      const std::vector<VideoRegion>& regions, bool nalSplit,
                                      TableDeltaMode deltaMode, const FrameRecipeMap& frameRecipes,
                                      const Tick& tick, bool sharedModels, RangeDigests& digests) {
    // Regions must be ascending, non-overlapping and inside the record. Uncovered bytes go to the
    // gap channel, so the commands tile the record in order.
    RecipeBuilder builder(record, tick);
    builder.rangeDigests = &digests;
    // The models the frames of this candidate share, evolving in record order
    // exactly as the decoder's will.
    std::unique_ptr<format::JpegModels> shared;
    // A region written as a copy never touches these models, and the decoder's models skip copy
    // commands too, so both sides stay in step.
    if (sharedModels) shared = std::make_unique<format::JpegModels>(format::makeJpegModels());
    std::uint64_t covered = 0;
    const std::uint64_t size = record.size();
    for (const VideoRegion& q : regions) {
        advanced::callTick(tick);
        if (q.offset < covered || q.offset > size || q.length > size - q.offset)
            throw Unsupported("Video-Recordbereiche");
        if (covered < q.offset) builder.appendLiteral(covered, q.offset - covered, kGapChannelKey);
        covered = q.offset + q.length;
        if (q.kind == VideoRegionKind::table) {
            const std::uint32_t channel = builder.channelFor(kTableChannelKey);
            const std::vector<std::uint8_t> transformed =
                transformTableLayout(record.subspan(q.offset, q.length), q.unitSize, q.columns,
                                     static_cast<std::uint32_t>(deltaMode), TableDirection::forward);
            std::vector<std::uint8_t>& bytes = builder.channels[channel];
            if (transformed.size() > kMaxVideoRecipeBytes - bytes.size())
                throw Unsupported("Video-Teilstromlimit");
            // Same layout as a plain command, followed by the three parameter bytes that
            // decodeRecord reads for command 2.
            builder.appendCommand(VideoRecipeCommand::tableLayout, q.length, channel);
            builder.commands.push_back(static_cast<std::uint8_t>(q.unitSize));
            builder.commands.push_back(static_cast<std::uint8_t>(q.columns));
            builder.commands.push_back(static_cast<std::uint8_t>(deltaMode));
            bytes.insert(bytes.end(), transformed.begin(), transformed.end());
            continue;
        }
        // Every non-table region first tries a copy, so a repeated frame or sample costs only one
        // command.
        if (builder.tryDuplicate(q.offset, q.length)) continue;
        if (shared && q.kind == VideoRegionKind::mjpegFrame) {
            std::vector<std::uint8_t> recipe =
                sharedFrameRecipe(record.subspan(q.offset, q.length), *shared, tick);
            if (!recipe.empty()) {
                appendFrameCommand(builder, VideoRecipeCommand::mjpegSharedFrame, q.length, recipe);
                continue;
            }
        }
        const auto frameRecipe =
            q.kind == VideoRegionKind::mjpegFrame ? frameRecipes.find(q.offset) : frameRecipes.end();
        if (frameRecipe != frameRecipes.end()) {
            appendFrameCommand(builder, VideoRecipeCommand::mjpegFrame, q.length, frameRecipe->second);
            continue;
        }
        const bool nalSample = q.kind == VideoRegionKind::avcSample || q.kind == VideoRegionKind::hevcSample;
        if (nalSplit && nalSample) {
            const std::vector<NalUnit> units = splitNalUnits(record, q);
            if (units.empty()) {
                builder.appendLiteral(q.offset, q.length, q.stream + kStoredChannelBase);
                continue;
            }
            // The length prefix plus the NAL header bytes; for example, AVC with a 4-byte prefix
            // sends 5 bytes of each unit to the stream's head channel.
            const std::uint64_t head = q.unitSize + nalHeadExtra(q.kind);
            for (const NalUnit& unit : units) {
                if (builder.tryDuplicate(unit.offset, unit.length)) continue;
                const std::uint32_t type = nalType(q.kind, record[unit.offset + q.unitSize]);
                builder.appendLiteral(unit.offset, head, q.stream + kNalHeadChannelBase);
                // Each stream has a pair of body channels, and units of type above 5 go to the
                // second one of the pair.
                builder.appendLiteral(unit.offset + head, unit.length - head,
                                      q.stream * 4 + kNalBodyChannelBase + (type > 5 ? 1 : 0));
            }
            continue;
        }
        builder.appendLiteral(q.offset, q.length, q.stream + kStoredChannelBase);
    }
    // The tail after the last region; appendLiteral ignores it when empty.
    builder.appendLiteral(covered, size - covered, kGapChannelKey);
    return builder.finish();
}

std::vector<std::uint8_t> buildTsRecipe(std::span<const std::uint8_t> record, std::uint32_t packetSize,
                                        const Tick& tick) {
    RecipeBuilder builder(record, tick);
    // One key per distinct packet at most: no rehash while the index grows.
    builder.duplicateIndex.reserve(std::min<std::uint64_t>(record.size() / packetSize, kMaxDuplicateKeys));
    std::map<std::uint32_t, std::uint32_t> pidOrdinals;
    // 192-byte packets carry 4 bytes before the sync byte. encodeRecord has already checked that
    // the record is a whole number of packets.
    const std::uint64_t prefix = packetSize == 192 ? 4 : 0;
    for (std::uint64_t x = 0; x < record.size(); x += packetSize) {
        advanced::callTick(tick);
        const std::uint8_t* sync = record.data() + x + prefix;
        if (sync[0] != 0x47) throw Unsupported("TS-Synchronisation");
        // A packet equal to an earlier one becomes a copy; any other packet is split into header
        // bytes (gap channel) and payload (one channel per PID, numbered in first-seen order).
        if (builder.tryDuplicate(x, packetSize)) continue;
        const std::uint32_t pid = (std::uint32_t(sync[1] & 0x1F) << 8) | sync[2];
        auto found = pidOrdinals.find(pid);
        if (found == pidOrdinals.end()) {
            if (pidOrdinals.size() >= kMaxTsPids) throw Unsupported("TS: PID-Limit");
            found = pidOrdinals.emplace(pid, static_cast<std::uint32_t>(pidOrdinals.size())).first;
        }
        std::uint64_t head = 4 + prefix;
        const std::uint8_t adaptation = sync[3] & 0x30;
        // Adaptation field control 2 or 3 means an adaptation field follows the 4-byte header, and
        // its first byte gives its length. For example, a 188-byte packet with length 7 has a head
        // of 12 and a payload of 176; larger lengths keep the 4-byte head.
        if ((adaptation == 0x20 || adaptation == 0x30) && sync[4] <= kMaxTsAdaptationBytes)
            head = sync[4] + 5 + prefix;
        builder.appendLiteral(x, head, kGapChannelKey);
        builder.appendLiteral(x + head, packetSize - head, found->second + kStoredChannelBase);
    }
    return builder.finish();
}

// ---- candidates ------------------------------------------------------------------

void keepCandidate(std::span<const std::uint8_t> record, const Tick& tick, std::vector<std::uint8_t>& best,
                   std::vector<std::uint8_t>&& candidate) {
    // Anything longer than the raw form is dropped without decoding, because decodeRecord would
    // reject it. A round-trip mismatch throws Unsupported, which tryCandidate records as dropped.
    if (candidate.size() > record.size() + 1) return;
    detail::beforeSelfCheck(detail::SelfCheckSite::videoCandidate, candidate);
    const std::vector<std::uint8_t> decoded = decodeRecord(candidate, record.size(), tick);
    if (!sameBytes(decoded, record)) throw Unsupported("Video-Kandidaten-Rundlauf fehlgeschlagen");
    // Ties keep the earlier best, so the order in which candidates are tried decides equal sizes.
    if (candidate.size() < best.size()) best = std::move(candidate);
}

std::vector<std::uint8_t> encodeRecord(std::span<const std::uint8_t> record,
                                       const std::vector<VideoRegion>& regions, std::uint32_t tsPacketSize,
                                       bool intensive, const Tick& tick, EncodeReport* report) {
    EncodeReport local;
    EncodeReport& seen = report != nullptr ? *report : local;
    // A caller's report is reset, so it describes only this record.
    seen = {};
    advanced::callTick(tick);
    if (record.empty() || record.size() > kMaxVideoRecordBytes) throw Unsupported("Video-Recordgroesse");
    std::vector<std::uint8_t> best;
    // The raw form (mode byte plus record) is the baseline, and every candidate must beat it.
    best.reserve(record.size() + 1);
    best.push_back(static_cast<std::uint8_t>(VideoRecordMode::raw));
    best.insert(best.end(), record.begin(), record.end());

    // The transport-stream path excludes the region candidates.
    if (tsPacketSize != 0) {
        if ((tsPacketSize != 188 && tsPacketSize != 192) || record.size() % tsPacketSize != 0)
            throw Unsupported("TS-Recordausrichtung");
        tryCandidate(record, tick, best, VideoCandidate::transportStream, seen,
                     [&] { return buildTsRecipe(record, tsPacketSize, tick); });
    } else if (!regions.empty()) {
        // The digests and standalone recipes are computed once and shared by every candidate
        // below.
        RangeDigests digests;
        const FrameRecipeMap frameRecipes = standaloneFrameRecipes(record, regions, tick, digests);
        seen.frameRecipes = frameRecipes.size();
        std::size_t frames = 0;
        bool nalSamples = false;
        bool tables = false;
        for (const VideoRegion& region : regions) {
            frames += region.kind == VideoRegionKind::mjpegFrame ? 1 : 0;
            nalSamples |=
                region.kind == VideoRegionKind::avcSample || region.kind == VideoRegionKind::hevcSample;
            tables |= region.kind == VideoRegionKind::table;
        }
        // Candidates run in a fixed order: shared models (two or more frames), plain, NAL split
        // (only with AVC or HEVC samples), and delta of delta (intensive with tables, NAL-split
        // when samples exist).
        if (frames >= 2)
            tryCandidate(record, tick, best, VideoCandidate::sharedModels, seen, [&] {
                return buildRecipe(record, regions, false, TableDeltaMode::delta, frameRecipes, tick, true,
                                   digests);
            });
        tryCandidate(record, tick, best, VideoCandidate::plain, seen, [&] {
            return buildRecipe(record, regions, false, TableDeltaMode::delta, frameRecipes, tick, false,
                               digests);
        });
        if (nalSamples)
            tryCandidate(record, tick, best, VideoCandidate::nalSplit, seen, [&] {
                return buildRecipe(record, regions, true, TableDeltaMode::delta, frameRecipes, tick, false,
                                   digests);
            });
        if (intensive && tables)
            tryCandidate(record, tick, best, VideoCandidate::deltaOfDelta, seen, [&] {
                return buildRecipe(record, regions, nalSamples, TableDeltaMode::deltaOfDelta, frameRecipes,
                                   tick, false, digests);
            });
    }

    // The kept encoding, raw included, is decoded once more; a mismatch here is a runtime_error,
    // not a refusal.
    const std::vector<std::uint8_t> check = decodeRecord(best, record.size(), tick);
    if (!sameBytes(check, record)) throw std::runtime_error("Video-Sofortrekonstruktion nicht byteidentisch");
    return best;
}

}  // namespace oxa::video
