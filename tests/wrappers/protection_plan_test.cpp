// The protection plan: range bookkeeping, the worked examples of both native
// container families, every version 2..11, and one mutation per message of
// the native walk.
#include "wrappers/protection_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "wrappers_test_support.h"

namespace oxa::protection {
namespace {

using namespace oxa::wrappers_test;
namespace fs = std::filesystem;

using Triple = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
// Flattens each range to (offset, length, mirror offset) in plan order, so a whole plan compares
// against one expected vector.
std::vector<Triple> triples(const Plan& plan) {
    std::vector<Triple> out;
    for (const auto& r : plan.ranges) out.emplace_back(r.offset, r.length, r.mirrorOffset);
    return out;
}

TEST(PlanRanges, AddMergeAndRefuse) {
    Plan plan;
    plan.archiveLength = 100;
    plan.addRange(0, 10);
    plan.addRange(10, 5);  // touches: extends the first range
    ASSERT_EQ(plan.ranges.size(), 1u);
    EXPECT_EQ(plan.ranges[0].length, 15u);
    // Offset 12 lies inside the merged range [0, 15), so it is refused as an overlap rather than
    // merged.
    EXPECT_EQ(errorOf([&] { plan.addRange(12, 1); }), "Schutz: ueberlappende Metadatenbereiche.");
    EXPECT_EQ(errorOf([&] { plan.addRange(20, 0); }), "Schutz: ungueltiger Metadatenbereich.");
    // A start of 101 lies past archiveLength 100, and 90 + 11 = 101 ends past it; both are
    // refused.
    EXPECT_EQ(errorOf([&] { plan.addRange(101, 1); }), "Schutz: ungueltiger Metadatenbereich.");
    EXPECT_EQ(errorOf([&] { plan.addRange(90, 11); }), "Schutz: ungueltiger Metadatenbereich.");
    plan.addRange(90, 10);  // up to the end is fine
    // Mirror offsets here start at 48 and follow back to back: 48 + 15 = 63 for the second range,
    // so the mirror length is 63 + 10 = 73.
    plan.assignMirrorOffsets();
    EXPECT_EQ(triples(plan), (std::vector<Triple>{{0, 15, 48}, {90, 10, 63}}));
    EXPECT_EQ(plan.mirrorLength, 73u);
}

TEST(PlanRanges, AtMostFourMillionRanges) {
    Plan plan;
    // Even offsets of length 1 leave a gap between neighbours, so none merge and the loop fills
    // the limit exactly. The length 2k + 2 keeps offset 2k inside the archive, so only the range
    // count can reject it.
    plan.archiveLength = 2 * kMaxPlanRanges + 2;
    for (std::uint64_t i = 0; i < kMaxPlanRanges; ++i) plan.addRange(2 * i, 1);
    EXPECT_EQ(errorOf([&] { plan.addRange(2 * kMaxPlanRanges, 1); }), "Zu viele Schutz-Metadatenbereiche.");
    // Offset 2k - 1 touches the last range [2k - 2, 2k - 1) and extends it instead of adding a
    // range.
    plan.addRange(2 * kMaxPlanRanges - 1, 1);  // merging still works
    EXPECT_EQ(plan.ranges.size(), kMaxPlanRanges);
}

TEST(PlanRanges, CheckedAddAndSeek) {
    EXPECT_EQ(checkedAdd(UINT64_MAX - 1, 1), UINT64_MAX);
    EXPECT_EQ(errorOf([] { checkedAdd(UINT64_MAX, 1); }), "Schutz: Groessenueberlauf.");
    layers::InputFile in;
    // 2^63 is refused while 2^63 - 1 throws nothing, even on a default-constructed input file.
    EXPECT_EQ(errorOf([&] { seekInput(in, std::uint64_t{1} << 63); }), "Schutz: Offset zu gross.");
    EXPECT_EQ(errorOf([&] { seekInput(in, (std::uint64_t{1} << 63) - 1); }), "");
}

TEST(EncryptedPlan, FromRanges) {
    // The given ranges are kept unchanged and mirrored from 64: 64 + 128 = 192, 192 + 16 = 208,
    // total 224. The last range ends exactly at 1000, while 990 + 16 = 1006 passes the end and is
    // refused.
    const Plan plan = planForEncrypted(1000, {{0, 128}, {500, 16}, {984, 16}});
    EXPECT_EQ(plan.originalSize, 0u);
    EXPECT_EQ(plan.archiveLength, 1000u);
    EXPECT_EQ(triples(plan), (std::vector<Triple>{{0, 128, 64}, {500, 16, 192}, {984, 16, 208}}));
    EXPECT_EQ(plan.mirrorLength, 224u);
    EXPECT_EQ(errorOf([] { planForEncrypted(1000, {}); }), "Leerer verschluesselter Schutzplan.");
    EXPECT_EQ(errorOf([] { planForEncrypted(1000, {{990, 16}}); }), "Schutz: ungueltiger Metadatenbereich.");
}

// Version 2 with one unique pack (payload S) and one metadata pack.
TEST(NativePlan, DeduplicatedWorkedExample) {
    TempFolder dir;
    const std::size_t s = 300;
    const Bytes archive =
        buildDedupArchive({2, 0x100000, {{400, randomBytes(s, 1)}}, {{90, randomBytes(70, 2)}}});
    writeFile(dir / "a.oxa", archive);
    // With a 160-byte header, 41-byte heads and a 40-byte trailer, a = 160 + 41 + 300 + 41 + 70 +
    // 40 = 652. The plan keeps header plus unique head (201), skips the 300-byte payload and keeps
    // everything from 501 on.
    const std::uint64_t a = archive.size();
    const Plan plan = planForNative(dir / "a.oxa", Options{});
    EXPECT_EQ(plan.archiveLength, a);
    // The builder writes twice the unique raw bytes as the original size: 2 * 400 = 800. The raw
    // length 400 differs from the stored 300, and only the stored 300 is skipped.
    EXPECT_EQ(plan.originalSize, 800u);
    EXPECT_EQ(triples(plan), (std::vector<Triple>{{0, 201, 48}, {201 + s, a - 201 - s, 249}}));
    // The second mirror offset is 48 + 201 = 249, so the mirror ends at 249 + (a - 501) = 48 + a -
    // 300.
    EXPECT_EQ(plan.mirrorLength, 48 + a - s);
    // Yields the same offsets and lengths as the plan, without mirror placement.
    EXPECT_EQ(nativeMetadataRanges(dir / "a.oxa", Options{}), (ByteRanges{{0, 201}, {201 + s, a - 201 - s}}));
}

TEST(NativePlan, EveryDeduplicatedVersion) {
    TempFolder dir;
    // Versions 10 and 11 get the magic characters 'A' and 'B'. With raw and stored lengths both
    // 100, the skipped payload is [201, 301) in every version.
    for (std::uint32_t v = 2; v <= 11; ++v) {
        SCOPED_TRACE(v);
        const Bytes archive =
            buildDedupArchive({v, 0x400000, {{100, randomBytes(100, v)}}, {{30, randomBytes(30, 3)}}});
        writeFile(dir / "a.oxa", archive);
        const Plan plan = planForNative(dir / "a.oxa", Options{});
        // header + unique head | metadata pack + trailer
        EXPECT_EQ(triples(plan), (std::vector<Triple>{{0, 201, 48}, {301, archive.size() - 301, 249}}));
    }
}

// Version 1: a file with two blocks, an empty file, a directory.
TEST(NativePlan, DirectRecordsBlocksAndDigests) {
    TempFolder dir;
    const Bytes archive = buildDirectArchive({
        {true, "a.txt", {randomBytes(100, 1), randomBytes(60, 2)}},
        {true, "leer", {}},
        {false, "ordner", {}},
    });
    writeFile(dir / "a.oxa", archive);
    const Plan plan = planForNative(dir / "a.oxa", Options{});
    // 160 = 100 + 60, the summed block sizes the builder writes into the header.
    EXPECT_EQ(plan.originalSize, 160u);
    // The 21 fixed record bytes (kind 1, name length 4, size 8, time 8) plus the 5-byte name give
    // 26.
    const std::uint64_t record1 = 21 + 5;  // header + record of a.txt merge
    // The second block head follows header 72, record 26, first head 41 and first payload 100:
    // 239.
    const std::uint64_t block2 = 72 + record1 + 41 + 100;
    const std::uint64_t digest1 = block2 + 41 + 60;
    // digest of a.txt | record "leer" | its digest | record "ordner" | trailer: one range.
    const std::uint64_t tail = 32 + (21 + 4) + 32 + (21 + 6) + 40;
    // Checks the hand arithmetic against the builder first, 340 + 156 = 496, so a layout slip
    // fails here and not in the plan comparison.
    ASSERT_EQ(digest1 + tail, archive.size());
    // Only block payloads are skipped, leaving three ranges mirrored from 64: 64 + 139 = 203 and
    // 203 + 41 = 244, for a mirror length of 244 + 156 = 400.
    EXPECT_EQ(triples(plan), (std::vector<Triple>{{0, 72 + record1 + 41, 64},
                                                  {block2, 41, 64 + 72 + record1 + 41},
                                                  {digest1, tail, 64 + 72 + record1 + 82}}));
    EXPECT_EQ(plan.mirrorLength, 64 + 72 + record1 + 82 + tail);
}

// Pairs one expected message with the edit meant to cause it. direct selects the version 1 base,
// and options can lower a limit while mutate leaves the bytes alone.
struct Mutation {
    const char* message;
    std::function<void(Bytes&)> mutate;
    bool direct = false;
    std::function<void(Options&)> options = [](Options&) {};
};

TEST(NativePlan, OneMutationPerMessage) {
    // Base archives: version 2 with one unique pack and one metadata pack (the
    // pack counts must be ceil(bytes / pack size)), and version 1 with one file
    // of one block.
    const DedupLayout dedup{2, 0x100000, {{100, randomBytes(80, 4)}}, {{50, randomBytes(40, 6)}}};
    const Bytes v2 = buildDedupArchive(dedup);
    const Bytes v1 = buildDirectArchive({{true, "datei", {randomBytes(300, 7)}}});
    // The v2 base is 160 + (41 + 80) + (41 + 40) + 40 = 402 bytes, and the unique pack head starts
    // right after the header.
    const std::size_t firstHead = 160;
    // After the 72-byte header, the kind is at 72, the name length at 73, the size at 82, and the
    // block head's raw and stored lengths at 98 and 102.
    const std::size_t v1Record = 72;
    // maxTotalBytes 199 sits one below the v2 original size 2 * 100 = 200, and maxMetadataBytes 49
    // one below its 50 metadata bytes.
    const std::vector<Mutation> rows = {
        {"Kein vollstaendiges natives OXA-Archiv.", [](Bytes& b) { b.resize(111); }},
        {"Schutzdaten: Lesefehler oder abgeschnittene Datei.",
         [](Bytes& b) { b.resize(150); }},  // header cut
        {"Nicht unterstuetztes inneres OXA-Format.", [](Bytes& b) { setLE(b, 8, 12, 4); }},
        {"Nicht unterstuetztes inneres OXA-Format.", [](Bytes& b) { setLE(b, 12, 2, 4); }},
        {"Ungueltige native OXA-Kennung.", [](Bytes& b) { b[3] = '3'; }},  // magic of version 3
        {"Nativer Archivkopf beschaedigt; Schutz nicht erzeugt.", [](Bytes& b) { b[60] ^= 1; }},
        {"Ungueltige native Paketgroesse.",
         [](Bytes& b) {
             // 0x200000 is refused, although 0x100000 and 0x400000 pass in other tests. Resealing
             // keeps the header digest valid, so the damaged-header message does not come first.
             setLE(b, 20, 0x200000, 4);
             resealHeader(b, false);
         }},
        {"Originalgroesse ueberschreitet das Sicherheitslimit.", [](Bytes&) {}, false,
         [](Options& o) { o.maxTotalBytes = 199; }},
        {"Abgeschnittenes natives Archiv.", [](Bytes& b) { b.resize(199); }},
        {"Ungueltige Paketanzahl im Schutzplan.",
         [](Bytes& b) {
             // Announces two unique packs for 100 unique bytes under a 0x100000 pack size.
             setLE(b, 80, 2, 8);
             resealHeader(b, false);
         }},
        {"Ungueltige Paketanzahl im Schutzplan.",
         [](Bytes& b) {
             // Announces two metadata packs for 50 metadata bytes.
             setLE(b, 96, 2, 8);
             resealHeader(b, false);
         }},
        {"Ungueltige Paketanzahl im Schutzplan.", [](Bytes&) {}, false,
         [](Options& o) { o.maxMetadataBytes = 49; }},
        {"Nativer Paketkopf fehlt.",  // the metadata pack's head and payload are gone
         [&](Bytes& b) { b.erase(b.end() - 40 - 81, b.end() - 40); }},
        {"Ungueltige Paketlaenge im Schutzplan.", [&](Bytes& b) { b[firstHead + 8] = 3; }},       // method
        {"Ungueltige Paketlaenge im Schutzplan.", [&](Bytes& b) { setLE(b, firstHead, 0, 4); }},  // raw 0
        {"Ungueltige Paketlaenge im Schutzplan.",
         [&](Bytes& b) { setLE(b, firstHead + 4, 101, 4); }},  // stored > raw
        {"Ungueltige Paketlaenge im Schutzplan.",
         [&](Bytes& b) { setLE(b, firstHead, 0x100001, 4); }},  // raw > pack size
        {"Ungueltige Paketlaenge im Schutzplan.",               // raw above the unique bytes still expected
         [&](Bytes& b) { setLE(b, firstHead, 101, 4); }},
        {"Native Archivlaenge stimmt nicht mit dem Schutzplan ueberein.", [](Bytes& b) { b.push_back(0); }},
        {"Natives Archivende fehlt.", [](Bytes& b) { b.back() = 0x0B; }},
        {"Ungueltige Eintragszahl.",
         [](Bytes& b) {
             // Announces 1000 entries. Resealing the 40-byte v1 header makes the count check, not
             // the header digest, reject it.
             setLE(b, 24, 1000, 8);
             resealHeader(b, true);
         },
         true},
        {"Ungueltige Eintragszahl.", [](Bytes&) {}, true, [](Options& o) { o.maxEntries = 0; }},
        {"Dateirezept fehlt.",  // two entries announced, one present
         [](Bytes& b) {
             // Announces two entries, but the walk meets the trailer after one record.
             setLE(b, 24, 2, 8);
             resealHeader(b, true);
         },
         true},
        {"Ungueltiges Dateirezept.", [&](Bytes& b) { b[v1Record] = 2; }, true},               // kind
        {"Ungueltiges Dateirezept.", [&](Bytes& b) { setLE(b, v1Record + 1, 0, 4); }, true},  // name length 0
        {"Ungueltiges Dateirezept.", [&](Bytes& b) { setLE(b, v1Record + 1, 32768, 4); }, true},  // too long
        {"Ungueltige Dateigroesse.", [&](Bytes& b) { b[v1Record] = 0; }, true},  // a directory with a size
        {"Ungueltige Dateigroesse.",  // the header's total stays within the limit, the record does not
         [](Bytes& b) {
             // A header total of 0 passes the 299 limit, and the record's 300-byte size then
             // exceeds it.
             setLE(b, 32, 0, 8);
             resealHeader(b, true);
         },
         true, [](Options& o) { o.maxTotalBytes = 299; }},
        {"Native Archivlaenge stimmt nicht mit dem Schutzplan ueberein.",  // block larger than the file says
         [&](Bytes& b) {
             // The file size and the block's raw and stored lengths all say 299 while 300 payload
             // bytes remain, so the walk ends one byte short of the real end.
             setLE(b, v1Record + 5 + 5, 299, 8);
             setLE(b, v1Record + 26, 299, 4);
             setLE(b, v1Record + 30, 299, 4);
         },
         true},
    };
    TempFolder dir;
    // Each row starts from a fresh copy of its base and default options, so no edit carries over
    // to the next row.
    for (const Mutation& row : rows) {
        SCOPED_TRACE(row.message);
        Bytes b = row.direct ? v1 : v2;
        row.mutate(b);
        writeFile(dir / "m.oxa", b);
        Options options;
        row.options(options);
        EXPECT_EQ(errorOf([&] { planForNative(dir / "m.oxa", options); }), row.message);
    }
    // The unmodified bases plan without error, so each message above comes from its row's edit or
    // option alone.
    writeFile(dir / "v1.oxa", v1);
    writeFile(dir / "v2.oxa", v2);
    EXPECT_NO_THROW(planForNative(dir / "v1.oxa", Options{}));
    EXPECT_NO_THROW(planForNative(dir / "v2.oxa", Options{}));
}

}  // namespace
}  // namespace oxa::protection
