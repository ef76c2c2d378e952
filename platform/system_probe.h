// Memory and processor figures of the machine, read from Linux: /proc/meminfo
// (with the strict-overcommit commit figure and cgroup v2 memory limits),
// the process's CPU affinity and the core topology in sysfs. The parsers are
// pure functions over file texts so tests can feed fixtures; the query
// functions read below a file-system root ("/" by default, a fixture tree in
// tests). Nothing here keeps state; planning on these figures lives elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::platform {

// The memory figures the planner works with, all in bytes.
struct MemoryStatus {
    std::uint64_t totalPhysical = 0;      // MemTotal, lowered to a cgroup limit
    std::uint64_t availablePhysical = 0;  // MemAvailable, lowered to the cgroup headroom
    std::uint64_t availablePageFile = 0;  // available commit: physical + free swap (or commit figure)
};

// The /proc/meminfo fields we read, converted from kB to bytes; a field that
// is absent or unparsable stays empty.
struct MeminfoFields {
    std::optional<std::uint64_t> memTotal;
    std::optional<std::uint64_t> memFree;
    std::optional<std::uint64_t> memAvailable;
    std::optional<std::uint64_t> swapFree;
    std::optional<std::uint64_t> commitLimit;
    std::optional<std::uint64_t> committedAs;
};

// vm.overcommit_memory = 2: the kernel refuses allocations beyond CommitLimit.
inline constexpr int kStrictOvercommit = 2;

// Lines "Name:   <number> kB". Values saturate at 2^64 - 1 instead of wrapping.
MeminfoFields parseMeminfo(std::string_view text);

// Text of /proc/sys/vm/overcommit_memory ("0\n", "1\n" or "2\n").
std::optional<int> parseOvercommitMode(std::string_view text);

// Figures from meminfo. Empty when MemTotal is missing (the query failed).
// Available physical is MemAvailable (MemFree on kernels without it, else 0),
// never above the total. The page file figure is MemAvailable + SwapFree, or
// under strict overcommit CommitLimit - Committed_AS clamped at 0 (when both
// are present).
std::optional<MemoryStatus> memoryStatusFromMeminfo(const MeminfoFields& fields, int overcommitMode);

// Path of the process's cgroup v2 group from /proc/self/cgroup (the "0::<path>"
// line); empty when the process has no v2 group.
std::optional<std::string> parseCgroupV2Path(std::string_view procSelfCgroup);

// Where the cgroup v2 hierarchy is mounted, from /proc/self/mountinfo.
struct Cgroup2Mount {
    std::string root;        // the group the mount shows as its top ("/" without namespaces)
    std::string mountPoint;  // e.g. "/sys/fs/cgroup"
};
std::optional<Cgroup2Mount> parseCgroup2Mount(std::string_view mountinfo);

// A byte figure of a cgroup file (memory.max, memory.current, memory.swap.max,
// memory.swap.current): a decimal number. Empty for "max" (no limit) and for
// anything unparsable.
std::optional<std::uint64_t> parseCgroupBytes(std::string_view text);

// One level of the cgroup hierarchy with a memory limit.
struct CgroupMemoryLevel {
    std::uint64_t limitBytes = 0;                 // memory.max
    std::optional<std::uint64_t> usedBytes;       // memory.current
    std::optional<std::uint64_t> swapLimitBytes;  // memory.swap.max (empty: "max" or absent)
    std::optional<std::uint64_t> swapUsedBytes;   // memory.swap.current
};

// Lowers the figures to what a group with that limit leaves the process:
// total = min(total, limit), available = min(available, limit - used), page
// file = min(page file, new available + swap still allowed).
MemoryStatus applyCgroupLimit(MemoryStatus status, const CgroupMemoryLevel& level);

// A sysfs CPU list ("0-3,8,10-11\n") as sorted, merged, inclusive ranges;
// empty when the text is empty or malformed.
using CpuRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
std::optional<CpuRanges> parseCpuList(std::string_view text);

// Number of distinct cores among the per-CPU sibling lists (each the
// core_cpus_list or thread_siblings_list text of one CPU). Lists that mean the
// same CPUs count once however they are written; malformed lists are skipped.
std::uint32_t countDistinctCores(const std::vector<std::string>& siblingLists);

// Queries. Each reads below root (the file system root unless a test passes a
// fixture tree) and never throws.

// /proc/meminfo, /proc/sys/vm/overcommit_memory and every cgroup v2 level from
// the process's group up to the mount's top that sets memory.max. Empty when
// meminfo cannot be read or has no MemTotal.
std::optional<MemoryStatus> queryMemoryStatus(const std::filesystem::path& root = "/");

// Distinct cores over /sys/devices/system/cpu/cpu<N>/topology; 0 when none
// can be read.
std::uint32_t queryPhysicalCoreCount(const std::filesystem::path& root = "/");

// Logical processors in the process's affinity mask (sched_getaffinity);
// 0 when the query fails.
std::uint32_t queryAffinityCpuCount();

}  // namespace oxa::platform
