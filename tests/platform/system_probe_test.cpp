// Linux memory and processor probe: the text parsers on fixture files of
// /proc, cgroup v2 and sysfs, and the queries on small fixture trees.

#include "platform/system_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace oxa::platform {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;

const std::filesystem::path kProbeData = std::filesystem::path(OXA_TEST_DATA_DIR) / "probe";

std::string fixture(const std::string& name) {
    std::ifstream in(kProbeData / name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void expectStatus(const std::optional<MemoryStatus>& status, std::uint64_t total, std::uint64_t available,
                  std::uint64_t pageFile) {
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->totalPhysical, total);
    EXPECT_EQ(status->availablePhysical, available);
    EXPECT_EQ(status->availablePageFile, pageFile);
}

TEST(Meminfo, ReadsTheFieldsOfATypicalFileInBytes) {
    const MeminfoFields fields = parseMeminfo(fixture("meminfo_typical.txt"));
    EXPECT_EQ(fields.memTotal, 16 * kGiB);
    EXPECT_EQ(fields.memFree, 1 * kGiB);
    EXPECT_EQ(fields.memAvailable, 8 * kGiB);
    EXPECT_EQ(fields.swapFree, 2 * kGiB);
    EXPECT_EQ(fields.commitLimit, 12 * kGiB);
    EXPECT_EQ(fields.committedAs, 4 * kGiB);
}

TEST(Meminfo, MissingAndMalformedFieldsStayEmpty) {
    const MeminfoFields none = parseMeminfo("");
    EXPECT_FALSE(none.memTotal || none.memFree || none.memAvailable || none.swapFree || none.commitLimit ||
                 none.committedAs);

    const MeminfoFields fields = parseMeminfo(
        "MemTotal: abc kB\n"    // not a number
        "MemFree:  12 MB\n"     // unknown unit
        "MemAvailable\n"        // no colon
        "SwapFree:   -5 kB\n"   // signed
        "CommitLimit:  7\n"     // no unit: taken as bytes
        "Committed_AS: 3 kB");  // last line without newline
    EXPECT_FALSE(fields.memTotal);
    EXPECT_FALSE(fields.memFree);
    EXPECT_FALSE(fields.memAvailable);
    EXPECT_FALSE(fields.swapFree);
    EXPECT_EQ(fields.commitLimit, 7u);
    EXPECT_EQ(fields.committedAs, 3u * 1024);
}

TEST(Meminfo, HugeValuesSaturateInsteadOfWrapping) {
    const MeminfoFields fields = parseMeminfo(
        "MemTotal: 18014398509481984 kB\n"          // 2^54 kB = 2^64 bytes
        "SwapFree: 99999999999999999999999 kB\n");  // beyond 64 bits before scaling
    EXPECT_EQ(fields.memTotal, UINT64_MAX);
    EXPECT_EQ(fields.swapFree, UINT64_MAX);
    const std::optional<MemoryStatus> status = memoryStatusFromMeminfo(
        parseMeminfo("MemTotal: 1 kB\nMemAvailable: 1 kB\nSwapFree: 99999999999999999999 kB\n"), 0);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->availablePageFile, UINT64_MAX);
}

TEST(Meminfo, FirstOccurrenceOfANameCounts) {
    EXPECT_EQ(parseMeminfo("MemTotal: 4 kB\nMemTotal: 8 kB\n").memTotal, 4096u);
}

TEST(Overcommit, ParsesTheThreeModes) {
    EXPECT_EQ(parseOvercommitMode("0\n"), 0);
    EXPECT_EQ(parseOvercommitMode("1\n"), 1);
    EXPECT_EQ(parseOvercommitMode("2\n"), 2);
    EXPECT_EQ(parseOvercommitMode(" 2 "), 2);
    EXPECT_FALSE(parseOvercommitMode("3\n"));
    EXPECT_FALSE(parseOvercommitMode(""));
    EXPECT_FALSE(parseOvercommitMode("two"));
}

TEST(MemoryStatusFromMeminfo, FixtureCases) {
    struct Case {
        const char* file;
        int overcommit;
        bool valid;
        std::uint64_t total, available, pageFile;
    };
    const Case cases[] = {
        // page file = MemAvailable + SwapFree = 8 + 2 GiB
        {"meminfo_typical.txt", 0, true, 16 * kGiB, 8 * kGiB, 10 * kGiB},
        {"meminfo_typical.txt", 1, true, 16 * kGiB, 8 * kGiB, 10 * kGiB},
        // strict overcommit: CommitLimit - Committed_AS = 12 - 4 GiB
        {"meminfo_typical.txt", 2, true, 16 * kGiB, 8 * kGiB, 8 * kGiB},
        // no MemAvailable (old kernel): MemFree, no SwapFree line: nothing added
        {"meminfo_no_available.txt", 0, true, 4 * kGiB, 1 * kGiB, 1 * kGiB},
        // strict mode without commit lines falls back to available + swap
        {"meminfo_no_available.txt", 2, true, 4 * kGiB, 1 * kGiB, 1 * kGiB},
        // Committed_AS 6 GiB above CommitLimit 5 GiB: clamped at 0
        {"meminfo_overcommitted.txt", 2, true, 8 * kGiB, 2 * kGiB, 0},
        {"meminfo_overcommitted.txt", 0, true, 8 * kGiB, 2 * kGiB, 3 * kGiB},
        // no MemTotal: the query failed
        {"meminfo_no_total.txt", 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " mode " + std::to_string(c.overcommit));
        const std::optional<MemoryStatus> status =
            memoryStatusFromMeminfo(parseMeminfo(fixture(c.file)), c.overcommit);
        if (!c.valid) {
            EXPECT_FALSE(status.has_value());
            continue;
        }
        expectStatus(status, c.total, c.available, c.pageFile);
    }
}

TEST(MemoryStatusFromMeminfo, AvailableNeverExceedsTotal) {
    const auto status = memoryStatusFromMeminfo(parseMeminfo("MemTotal: 100 kB\nMemAvailable: 200 kB\n"), 0);
    expectStatus(status, 100 * 1024, 100 * 1024, 100 * 1024);
}

TEST(CgroupPath, FindsTheUnifiedHierarchyLine) {
    EXPECT_EQ(parseCgroupV2Path(fixture("cgroup_v2.txt")), "/user.slice/user-1000.slice/session-2.scope");
    EXPECT_EQ(parseCgroupV2Path(fixture("cgroup_hybrid.txt")), "/user.slice/user-1000.slice/session-2.scope");
    EXPECT_FALSE(parseCgroupV2Path(fixture("cgroup_v1_only.txt")));
    EXPECT_FALSE(parseCgroupV2Path(""));
    EXPECT_EQ(parseCgroupV2Path("0::/\n"), "/");
    // The path may itself hold colons.
    EXPECT_EQ(parseCgroupV2Path("0::/a:b\n"), "/a:b");
    // A v1 line with hierarchy 0 but controllers, and a relative path, are not v2 groups.
    EXPECT_FALSE(parseCgroupV2Path("0:memory:/x\n"));
    EXPECT_FALSE(parseCgroupV2Path("0::relative\n"));
}

TEST(CgroupMount, FindsTheCgroup2Mount) {
    const auto unified = parseCgroup2Mount(fixture("mountinfo_unified.txt"));
    ASSERT_TRUE(unified);
    EXPECT_EQ(unified->root, "/");
    EXPECT_EQ(unified->mountPoint, "/sys/fs/cgroup");

    // Optional fields ("shared:7 master:2") stand before the separator.
    const auto hybrid = parseCgroup2Mount(fixture("mountinfo_hybrid.txt"));
    ASSERT_TRUE(hybrid);
    EXPECT_EQ(hybrid->mountPoint, "/sys/fs/cgroup/unified");

    EXPECT_FALSE(parseCgroup2Mount(fixture("mountinfo_v1_only.txt")));
    EXPECT_FALSE(parseCgroup2Mount(""));
    // A truncated line without the separator is skipped.
    EXPECT_FALSE(parseCgroup2Mount("26 22 0:23 / /sys/fs/cgroup rw cgroup2\n"));

    // Octal escapes of the mount point and a mount root other than "/".
    const auto escaped = parseCgroup2Mount("7 1 0:5 /ct\\0401 /mnt/cg\\040v2 rw - cgroup2 none rw\n");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->root, "/ct 1");
    EXPECT_EQ(escaped->mountPoint, "/mnt/cg v2");
}

TEST(CgroupBytes, MaxMeansNoLimit) {
    EXPECT_FALSE(parseCgroupBytes("max\n"));
    EXPECT_EQ(parseCgroupBytes("2147483648\n"), 2 * kGiB);
    EXPECT_EQ(parseCgroupBytes("0\n"), 0u);
    EXPECT_FALSE(parseCgroupBytes(""));
    EXPECT_FALSE(parseCgroupBytes("12abc\n"));
    EXPECT_FALSE(parseCgroupBytes("-1\n"));
}

TEST(CgroupLimit, LowersTheFiguresToTheGroup) {
    const MemoryStatus host{16 * kGiB, 8 * kGiB, 10 * kGiB};  // 2 GiB of swap on top
    struct Case {
        const char* what;
        CgroupMemoryLevel level;
        MemoryStatus expected;
    };
    const Case cases[] = {
        {"headroom below available, host swap still usable",
         {4 * kGiB, 1 * kGiB, std::nullopt, std::nullopt},
         {4 * kGiB, 3 * kGiB, 5 * kGiB}},
        {"no memory.current: the whole limit is headroom",
         {4 * kGiB, std::nullopt, std::nullopt, std::nullopt},
         {4 * kGiB, 4 * kGiB, 6 * kGiB}},
        {"swap forbidden to the group",
         {4 * kGiB, 1 * kGiB, 0, std::nullopt},
         {4 * kGiB, 3 * kGiB, 3 * kGiB}},
        {"swap limit partly used",
         {4 * kGiB, 1 * kGiB, 1 * kGiB, 768 * kMiB},
         {4 * kGiB, 3 * kGiB, 3 * kGiB + 256 * kMiB}},
        {"group already over its limit",
         {2 * kGiB, 3 * kGiB, std::nullopt, std::nullopt},
         {2 * kGiB, 0, 2 * kGiB}},
        {"limit above the machine changes nothing",
         {64 * kGiB, 1 * kGiB, std::nullopt, std::nullopt},
         {16 * kGiB, 8 * kGiB, 10 * kGiB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MemoryStatus got = applyCgroupLimit(host, c.level);
        EXPECT_EQ(got.totalPhysical, c.expected.totalPhysical);
        EXPECT_EQ(got.availablePhysical, c.expected.availablePhysical);
        EXPECT_EQ(got.availablePageFile, c.expected.availablePageFile);
    }
}

TEST(CpuList, ParsesAndNormalisesRanges) {
    using R = CpuRanges;
    EXPECT_EQ(parseCpuList("0-3,8,10-11\n"), (R{{0, 3}, {8, 8}, {10, 11}}));
    EXPECT_EQ(parseCpuList("5\n"), (R{{5, 5}}));
    // Order, overlap and adjacency do not matter.
    EXPECT_EQ(parseCpuList("3,2,0-1"), (R{{0, 3}}));
    EXPECT_EQ(parseCpuList("0-2,1-4"), (R{{0, 4}}));
    EXPECT_EQ(parseCpuList("0-4294967295"), (R{{0, 4294967295u}}));
    for (const char* bad : {"", "\n", "a", "3-1", "1,", ",1", "1--2", "-1", "4294967296", "1 2"})
        EXPECT_FALSE(parseCpuList(bad)) << '"' << bad << '"';
}

TEST(CpuList, CountsDistinctCoresOnce) {
    // Two hyper-threaded cores seen from each of their threads, one written
    // two ways, one single-thread core, and one unreadable list.
    EXPECT_EQ(countDistinctCores({"0-1\n", "0-1\n", "2,3\n", "2-3\n", "4\n", "garbage\n"}), 3u);
    EXPECT_EQ(countDistinctCores({"0,4\n", "1,5\n", "2,6\n", "3,7\n", "0,4\n", "1,5\n", "2,6\n", "3,7\n"}),
              4u);
    EXPECT_EQ(countDistinctCores({}), 0u);
    EXPECT_EQ(countDistinctCores({"", "x"}), 0u);
}

TEST(ProbeTree, NestedCgroupLimitsAndTopology) {
    const std::filesystem::path root = kProbeData / "tree_nested_limits";
    // Group job.scope: limit 2 GiB, 512 MiB used -> 1.5 GiB headroom; host swap 2 GiB.
    // Parent app.slice: limit 3 GiB, 256 MiB used; swap limit 1 GiB, 256 MiB used
    // -> 768 MiB of swap left, so page file = 1.5 GiB + 768 MiB.
    expectStatus(queryMemoryStatus(root), 2 * kGiB, 1536 * kMiB, 1536 * kMiB + 768 * kMiB);
    // cpu0/cpu1 share "0-1", cpu2/cpu3 "2,3" = "2-3", cpu4 only has
    // thread_siblings_list, cpu5's list is malformed; cpufreq and cpuidle are no CPUs.
    EXPECT_EQ(queryPhysicalCoreCount(root), 3u);
}

TEST(ProbeTree, StrictOvercommitWithoutLimit) {
    const std::filesystem::path root = kProbeData / "tree_no_limit_strict";
    // memory.max "max": meminfo figures stand; page file = 12 - 4 GiB commit left.
    expectStatus(queryMemoryStatus(root), 16 * kGiB, 8 * kGiB, 8 * kGiB);
    EXPECT_EQ(queryPhysicalCoreCount(root), 0u);  // no sysfs topology
}

TEST(ProbeTree, HybridHierarchyUsesTheUnifiedMount) {
    // The limit sits on the parent of the process's group below /sys/fs/cgroup/unified;
    // the v1 memory controller's files are not read.
    expectStatus(queryMemoryStatus(kProbeData / "tree_hybrid"), 4 * kGiB, 4 * kGiB, 6 * kGiB);
}

TEST(ProbeTree, MountShowingASubtreeOfTheHierarchy) {
    // The mount's top is /machine.slice/ct-7, so the group /machine.slice/ct-7/job
    // is the folder "job" below the mount point.
    expectStatus(queryMemoryStatus(kProbeData / "tree_mount_below_root"), 1 * kGiB, 1 * kGiB, 3 * kGiB);
    // A group outside the mounted subtree ("ct-70" is not below "ct-7") is not
    // looked up there: none of that mount's limits apply.
    expectStatus(queryMemoryStatus(kProbeData / "tree_group_outside_mount"), 16 * kGiB, 8 * kGiB, 10 * kGiB);
}

TEST(ProbeTree, MissingMeminfoFailsTheQuery) {
    EXPECT_FALSE(queryMemoryStatus(kProbeData / "tree_no_meminfo"));
    EXPECT_FALSE(queryMemoryStatus(kProbeData / "does_not_exist"));
    EXPECT_EQ(queryPhysicalCoreCount(kProbeData / "does_not_exist"), 0u);
}

TEST(ProbeLive, ThisMachineGivesConsistentFigures) {
    const std::optional<MemoryStatus> status = queryMemoryStatus();
    ASSERT_TRUE(status);
    EXPECT_GT(status->totalPhysical, 0u);
    EXPECT_LE(status->availablePhysical, status->totalPhysical);
    const std::uint32_t logical = queryAffinityCpuCount();
    EXPECT_GE(logical, 1u);
    const unsigned hardware = std::thread::hardware_concurrency();
    if (hardware != 0) {
        EXPECT_LE(logical, hardware);
    }
}

}  // namespace
}  // namespace oxa::platform
