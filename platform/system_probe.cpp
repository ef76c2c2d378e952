// Linux memory and processor probe: text parsers for the proc, cgroup and
// sysfs files, and the queries that read those files below a root.

#include "platform/system_probe.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <set>
#include <system_error>

namespace oxa::platform {

namespace {

// Saturation value: parseDecimal returns it for a number too large for 64 bits, and saturatingMul
// and saturatingAdd return it on overflow, so an oversized figure reads as "as much as possible"
// instead of wrapping to a small one.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The files read here are a few KiB; anything much larger is not what we expect.
constexpr std::size_t kMaxProbeFileBytes = 1 << 20;
// sched_getaffinity wants a mask at least as large as the kernel's; grow up to this many CPUs.
constexpr int kMaxAffinityCpus = 1 << 20;

// Strips only space, tab, newline and carriage return from both ends; other control characters
// stay and make parseDecimal reject the text.
std::string_view trim(std::string_view s) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Splits off the next line (without its '\n').
std::string_view nextLine(std::string_view& rest) {
    // With no '\n' left, the whole rest is the line and rest becomes empty, so a last line without
    // a newline is still returned; a text ending in "\n" leaves rest empty, so callers looping
    // while the text is non-empty never see a trailing empty line.
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

// The whole text is one unsigned decimal number; too large a number saturates.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    // Checking every character first keeps signs, spaces and "max" out of from_chars; leading
    // zeros pass ("007" gives 7), and "18446744073709551616" (2^64) gives result_out_of_range and
    // so kU64Max.
    if (text.empty()) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return kU64Max;
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) {
    // Dividing instead of multiplying detects overflow: a = 2^60, b = 1024 gives kU64Max / a = 15
    // < 1024, so kU64Max; a = 0 skips the division and yields 0.
    if (a != 0 && b > kU64Max / a) return kU64Max;
    return a * b;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Reads until read returns 0, not to a size taken beforehand, retrying EINTR; a failed open, a
// read error or more than kMaxProbeFileBytes in total gives nullopt, and each path closes the
// descriptor.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        if (text.size() + static_cast<std::size_t>(n) > kMaxProbeFileBytes) {
            ::close(fd);
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Joins an absolute path of the probed system below the root being read.
std::filesystem::path underRoot(const std::filesystem::path& root, std::string_view absolute) {
    // relative_path drops the leading '/', so root "/" with "/proc/meminfo" gives "/proc/meminfo"
    // and root "/tmp/fake" gives "/tmp/fake/proc/meminfo", letting tests probe a fake tree.
    return root / std::filesystem::path(std::string(absolute)).relative_path();
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescapeMountField(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by three octal digits, the first at most 3 (so the value fits
        // one byte), is decoded: "\040" becomes 4*8 = 32, a space; any other backslash is copied
        // as it stands.
        if (field[i] == '\\' && field.size() - i >= 4) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Splits on runs of spaces only (tabs stay inside a field), and never yields an empty field, so
// doubled or leading spaces do not shift field indices.
std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) break;
        const std::size_t end = std::min(line.find(' ', pos), line.size());
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

}  // namespace

// Lines without a colon or with a non-numeric value are skipped; a "kB" suffix multiplies by 1024,
// so "MemTotal:  16384 kB" gives 16777216 bytes, and a value without a unit is taken as bytes.
MeminfoFields parseMeminfo(std::string_view text) {
    MeminfoFields fields;
    while (!text.empty()) {
        const std::string_view line = nextLine(text);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        std::uint64_t unit = 1;
        if (value.size() >= 2 && value.substr(value.size() - 2) == "kB") {
            unit = 1024;
            value = trim(value.substr(0, value.size() - 2));
        }
        const std::optional<std::uint64_t> number = parseDecimal(value);
        if (!number) continue;
        const std::uint64_t bytes = saturatingMul(*number, unit);
        std::optional<std::uint64_t>* slot = nullptr;
        if (name == "MemTotal")
            slot = &fields.memTotal;
        else if (name == "MemFree")
            slot = &fields.memFree;
        else if (name == "MemAvailable")
            slot = &fields.memAvailable;
        else if (name == "SwapFree")
            slot = &fields.swapFree;
        else if (name == "CommitLimit")
            slot = &fields.commitLimit;
        else if (name == "Committed_AS")
            slot = &fields.committedAs;
        // The first occurrence counts; the kernel writes each name once.
        if (slot != nullptr && !slot->has_value()) *slot = bytes;
    }
    return fields;
}

// Only 0, 1 and 2 are accepted; anything else, including an empty file, is nullopt, which
// queryMemoryStatus turns into 0.
std::optional<int> parseOvercommitMode(std::string_view text) {
    const std::optional<std::uint64_t> value = parseDecimal(trim(text));
    if (!value || *value > 2) return std::nullopt;
    return static_cast<int>(*value);
}

// Without MemTotal there is no status. Available memory prefers MemAvailable, then MemFree, then
// 0, and is capped at the total; in strict overcommit mode the page file figure is CommitLimit
// minus Committed_AS, clamped at 0, otherwise available memory plus SwapFree, e.g. 4 GiB + 2 GiB =
// 6 GiB.
std::optional<MemoryStatus> memoryStatusFromMeminfo(const MeminfoFields& fields, int overcommitMode) {
    if (!fields.memTotal) return std::nullopt;
    MemoryStatus status;
    status.totalPhysical = *fields.memTotal;
    const std::uint64_t available = fields.memAvailable ? *fields.memAvailable : fields.memFree.value_or(0);
    status.availablePhysical = std::min(available, status.totalPhysical);
    if (overcommitMode == kStrictOvercommit && fields.commitLimit && fields.committedAs) {
        status.availablePageFile =
            *fields.commitLimit > *fields.committedAs ? *fields.commitLimit - *fields.committedAs : 0;
    } else {
        status.availablePageFile = saturatingAdd(status.availablePhysical, fields.swapFree.value_or(0));
    }
    return status;
}

// Takes the first line of the form "0::/path": hierarchy ID "0" and an empty controller field
// (second colon right after the first); the path must start with '/'.
std::optional<std::string> parseCgroupV2Path(std::string_view procSelfCgroup) {
    while (!procSelfCgroup.empty()) {
        const std::string_view line = nextLine(procSelfCgroup);
        // "hierarchy-ID:controllers:path"; the path itself may hold colons.
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        if (line.substr(0, first) != "0" || second != first + 1) continue;
        const std::string_view path = line.substr(second + 1);
        if (path.empty() || path.front() != '/') continue;
        return std::string(path);
    }
    return std::nullopt;
}

std::optional<Cgroup2Mount> parseCgroup2Mount(std::string_view mountinfo) {
    while (!mountinfo.empty()) {
        const std::vector<std::string_view> fields = splitSpaces(nextLine(mountinfo));
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        if (fields.size() < 7) continue;
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 1 >= fields.size()) continue;
        if (fields[dash + 1] != "cgroup2") continue;
        return Cgroup2Mount{unescapeMountField(fields[3]), unescapeMountField(fields[4])};
    }
    return std::nullopt;
}

// A limit of "max" is not a decimal number, so it yields nullopt and that level imposes no limit.
std::optional<std::uint64_t> parseCgroupBytes(std::string_view text) { return parseDecimal(trim(text)); }

// Only ever lowers figures: e.g. host available 8 GiB and page file 12 GiB give a swap allowance
// of 4 GiB; a limit of 2 GiB with 1.5 GiB used leaves 0.5 GiB; a swap.max of 1 GiB with none used
// caps the allowance at 1 GiB, so the page file becomes min(12, 0.5 + 1) = 1.5 GiB. Missing usage
// counts as 0; a missing swap limit keeps the host allowance.
MemoryStatus applyCgroupLimit(MemoryStatus status, const CgroupMemoryLevel& level) {
    const std::uint64_t used = level.usedBytes.value_or(0);
    const std::uint64_t headroom = level.limitBytes > used ? level.limitBytes - used : 0;
    // The part of the page file figure that swap contributes on the host.
    std::uint64_t swapAllowance = status.availablePageFile > status.availablePhysical
                                      ? status.availablePageFile - status.availablePhysical
                                      : 0;
    if (level.swapLimitBytes) {
        const std::uint64_t swapUsed = level.swapUsedBytes.value_or(0);
        swapAllowance =
            std::min(swapAllowance, *level.swapLimitBytes > swapUsed ? *level.swapLimitBytes - swapUsed : 0);
    }
    status.totalPhysical = std::min(status.totalPhysical, level.limitBytes);
    status.availablePhysical = std::min({status.availablePhysical, headroom, status.totalPhysical});
    status.availablePageFile =
        std::min(status.availablePageFile, saturatingAdd(status.availablePhysical, swapAllowance));
    return status;
}

// Any malformed token rejects the whole list, including an empty one from a trailing comma, a
// reversed range or a value above 32 bits; ranges are then sorted and merged, so "4-5,0-3" becomes
// the single range 0..5.
std::optional<CpuRanges> parseCpuList(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    CpuRanges ranges;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view token = text.substr(0, comma);
        const std::size_t dash = token.find('-');
        const std::optional<std::uint64_t> low = parseDecimal(token.substr(0, dash));
        const std::optional<std::uint64_t> high =
            dash == std::string_view::npos ? low : parseDecimal(token.substr(dash + 1));
        if (!low || !high || *low > *high || *high > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
        ranges.emplace_back(static_cast<std::uint32_t>(*low), static_cast<std::uint32_t>(*high));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    std::sort(ranges.begin(), ranges.end());
    CpuRanges merged;
    for (const auto& range : ranges) {
        // Overlapping or adjacent ranges merge; "back.second + 1" is taken in 64 bits.
        if (!merged.empty() && std::uint64_t{range.first} <= std::uint64_t{merged.back().second} + 1)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    return merged;
}

// CPUs sharing a core list the same siblings, so after normalising by parseCpuList their ranges
// are equal and the set keeps one: "0,4" from cpu0 and cpu4 plus "1,5" from cpu1 count 2 cores;
// unparsable lists are ignored.
std::uint32_t countDistinctCores(const std::vector<std::string>& siblingLists) {
    std::set<CpuRanges> cores;
    for (const std::string& list : siblingLists)
        if (std::optional<CpuRanges> ranges = parseCpuList(list)) cores.insert(std::move(*ranges));
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(cores.size(), std::numeric_limits<std::uint32_t>::max()));
}

std::optional<MemoryStatus> queryMemoryStatus(const std::filesystem::path& root) {
    const std::optional<std::string> meminfo = readSmallFile(underRoot(root, "/proc/meminfo"));
    if (!meminfo) return std::nullopt;
    // Without a readable or valid overcommit setting, mode 0 is assumed, which is never treated as
    // strict.
    int overcommit = 0;
    if (const std::optional<std::string> text =
            readSmallFile(underRoot(root, "/proc/sys/vm/overcommit_memory")))
        overcommit = parseOvercommitMode(*text).value_or(0);
    std::optional<MemoryStatus> status = memoryStatusFromMeminfo(parseMeminfo(*meminfo), overcommit);
    if (!status) return std::nullopt;

    const std::optional<std::string> cgroupText = readSmallFile(underRoot(root, "/proc/self/cgroup"));
    const std::optional<std::string> group = cgroupText ? parseCgroupV2Path(*cgroupText) : std::nullopt;
    // Without a cgroup v2 entry or a cgroup2 mount the host figures are returned unchanged.
    if (!group) return status;
    const std::optional<std::string> mountinfo = readSmallFile(underRoot(root, "/proc/self/mountinfo"));
    std::optional<Cgroup2Mount> mount = mountinfo ? parseCgroup2Mount(*mountinfo) : std::nullopt;
    if (!mount) return status;

    // The group as seen below the mount: strip the part of the path the mount hides.
    std::string relative;
    // With mount root "/a", group "/a/b" becomes "/b" and group "/a" becomes "/"; group "/ab" is
    // not below it because the character after the root must be '/'.
    if (mount->root == "/") {
        relative = *group;
    } else if (*group == mount->root) {
        relative = "/";
    } else if (group->size() > mount->root.size() &&
               group->compare(0, mount->root.size(), mount->root) == 0 &&
               (*group)[mount->root.size()] == '/') {
        relative = group->substr(mount->root.size());
    } else {
        return status;  // our group is not visible below this mount
    }
    std::filesystem::path top = underRoot(root, mount->mountPoint).lexically_normal();
    // lexically_normal keeps a trailing separator as an empty filename, which would make level ==
    // top fail at the end of the upward walk.
    if (!top.has_filename() && top.has_parent_path()) top = top.parent_path();  // drop a trailing '/'
    std::filesystem::path level = top;
    for (const std::filesystem::path& part : std::filesystem::path(relative).relative_path()) {
        // Refusing "." and ".." keeps the walk from leaving the mount below top.
        if (part.empty() || part == "." || part == "..") return status;
        level /= part;
    }

    // Every level up to the mount's top may set a limit; the tightest one binds.
    for (;;) {
        // Walks from the group's own folder up to the mount's top; since applyCgroupLimit only
        // lowers values, the order of levels does not matter and the tightest limit binds. A level
        // without a numeric memory.max is passed over.
        if (const std::optional<std::string> maxText = readSmallFile(level / "memory.max")) {
            if (const std::optional<std::uint64_t> limit = parseCgroupBytes(*maxText)) {
                CgroupMemoryLevel cgroup;
                cgroup.limitBytes = *limit;
                if (const auto text = readSmallFile(level / "memory.current"))
                    cgroup.usedBytes = parseCgroupBytes(*text);
                if (const auto text = readSmallFile(level / "memory.swap.max"))
                    cgroup.swapLimitBytes = parseCgroupBytes(*text);
                if (const auto text = readSmallFile(level / "memory.swap.current"))
                    cgroup.swapUsedBytes = parseCgroupBytes(*text);
                *status = applyCgroupLimit(*status, cgroup);
            }
        }
        // Stops at the mount's top, or at a path without parent so a malformed tree cannot loop.
        if (level == top || !level.has_parent_path()) break;
        level = level.parent_path();
    }
    return status;
}

// Counts only entries named "cpu" followed by digits, so "cpufreq" and "cpuidle" are skipped;
// core_cpus_list is preferred, thread_siblings_list is the fallback, and a CPU with neither is not
// counted. An unopenable folder gives 0; an error while iterating keeps what was gathered.
std::uint32_t queryPhysicalCoreCount(const std::filesystem::path& root) {
    std::vector<std::string> lists;
    std::error_code ec;
    std::filesystem::directory_iterator it(underRoot(root, "/sys/devices/system/cpu"), ec);
    if (ec) return 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const std::filesystem::path topology = it->path() / "topology";
        std::optional<std::string> list = readSmallFile(topology / "core_cpus_list");
        if (!list) list = readSmallFile(topology / "thread_siblings_list");
        if (list) lists.push_back(std::move(*list));
    }
    return countDistinctCores(lists);
}

std::uint32_t queryAffinityCpuCount() {
    // Tries masks of 1024, 2048, and so on up to 2^20 CPUs, eleven sizes in all; only EINVAL (mask
    // too small) moves to the next size, while a failed allocation or any other error gives 0.
    for (int cpus = 1024; cpus <= kMaxAffinityCpus; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<std::uint32_t>(count) : 0;
        }
        const int error = errno;
        CPU_FREE(set);
        if (error != EINVAL) return 0;  // EINVAL: the kernel's mask is larger than ours
    }
    return 0;
}

}  // namespace oxa::platform
