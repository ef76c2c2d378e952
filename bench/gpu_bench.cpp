// oxa-bench gpu [rounds]: the GPU offload on this machine. Prints the start-up
// probe cost without OpenCL (goal: under 50 ms) and with OpenCL but no
// admitted device, then, on a device admitted with OXA_GPU_ALLOW_CPU=1 (the
// row sets it), for each offloaded kind and size the CPU time, the device time
// of the calibration's single-shot run and of a pipelined run, and the
// decision the calibration took.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "accel/gpu_offload.h"
#include "accel/gpu_session.h"
#include "base/execution_context.h"
#include "bench/bench.h"

namespace {

using oxa::gpu::Session;
using oxa::gpu::SessionSeams;

double milliseconds(double seconds) { return seconds * 1000.0; }

// Runs the body once without timing it, then times it rounds more times with elapsedSeconds and
// returns the middle of the sorted times. For rounds 3 and sorted times [a, b, c] it returns b;
// for rounds 4 it returns index 2, the upper of the two middle values. rounds must be at least 1,
// or times is empty and the index reads past it.
template <class Body>
double medianSeconds(int rounds, Body&& body) {
    std::vector<double> times;
    body();  // untimed: first touch of the pages and the code
    for (int i = 0; i < rounds; ++i) times.push_back(oxa::bench::elapsedSeconds(body));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Only initializeLocked is timed; building the session and installing the seams are not.
double probeSeconds(const SessionSeams& seams) {
    Session session(true);
    session.setSeams(seams);
    return oxa::bench::elapsedSeconds([&] { session.initializeLocked(); });
}

// For ecc rows, kind is never passed to the device call, and width only feeds the random seed.
// inverse picks the inverse transform, or ECC mode 1 (check).
struct Kind {
    const char* name;
    bool ecc;
    std::uint32_t kind, width;
    bool inverse;
};

// Buckets a size for the transform slot index: below 1 MiB is 0, below 4 MiB is 1, below 8 MiB is
// 2, anything else is 3. So 512 KiB, 1 MiB, 4 MiB and 16 MiB each land in their own class.
std::size_t sizeClass(std::size_t n) {
    return n < (1u << 20) ? 0 : n < (4u << 20) ? 1 : n < (8u << 20) ? 2 : 3;
}

}  // namespace

OXA_BENCH_ROW(gpu) {
    // A non-numeric argument makes atoi return 0, which is raised to 1, so medianSeconds always
    // gets at least one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    SessionSeams absent;
    absent.library = "liboxa-no-such-opencl.so.1";
    // Unset before both probes, so neither probe admits the CPU device; the second probe uses the
    // default seams.
    unsetenv(oxa::gpu::kAllowCpuVariable);
    const double probeAbsent = probeSeconds(absent);
    const double probeRefused = probeSeconds({});
    std::printf("gpu: start-up probe without OpenCL %.3f ms (goal < 50 ms); with OpenCL, no admitted device %.1f ms\n",
                milliseconds(probeAbsent), milliseconds(probeRefused));

    // Must be set before the two sessions below initialize, because both of them need the CPU
    // device admitted.
    setenv(oxa::gpu::kAllowCpuVariable, "1", 1);
    auto deciding = std::make_shared<Session>(true);
    const double startSeconds = oxa::bench::elapsedSeconds([&] { deciding->initializeLocked(); });
    SessionSeams prefer;
    prefer.preferGpu = true;
    auto pipelined = std::make_shared<Session>(true);
    pipelined->setSeams(prefer);
    pipelined->initializeLocked();
    const oxa::gpu::GpuStatus start = deciding->statusSnapshot();
    std::printf("gpu: device \"%s\" (OXA_GPU_ALLOW_CPU=1), start with kernel build and %llu start tests %.1f ms; %s\n",
                start.deviceName.c_str(), (unsigned long long)start.startTests, milliseconds(startSeconds),
                start.statusText.c_str());
    // If either session fails its start tests, the row stops with exit code 1 and prints no table.
    if (!pipelined->statusSnapshot().startTestsPassed || !start.startTestsPassed) return 1;

    const Kind kinds[] = {
        {"shuffle w2", false, 0, 2, false},   {"unshuffle w2", false, 0, 2, true},
        {"shuffle w4", false, 0, 4, false},   {"unshuffle w4", false, 0, 4, true},
        {"shuffle w8", false, 0, 8, false},   {"unshuffle w8", false, 0, 8, true},
        {"bit planes", false, 1, 1, false},   {"bit planes inv", false, 1, 1, true},
        {"ecc create", true, 0, 1, false},    {"ecc check", true, 0, 1, true},
    };
    const std::size_t sizes[] = {512u << 10, 1u << 20, 4u << 20, 16u << 20};
    std::printf("  %-15s %9s %10s %12s %12s  %s\n", "kind", "size", "CPU ms", "device ms", "pipelined ms",
                "decision");
    int mismatches = 0;
    for (const Kind& k : kinds)
        for (const std::size_t n : sizes) {
            // The seed is n + width, so rows with equal width and size get the same data. For
            // example, shuffle w2 and unshuffle w2 share it, and so do ecc create and ecc check.
            const std::vector<std::uint8_t> data = oxa::bench::randomBuffer(n, n + k.width);
            std::vector<std::uint8_t> expected, out;
            const double cpu = medianSeconds(rounds, [&] {
                expected = k.ecc ? oxa::gpu::cpuEccReference(data)
                                 : oxa::gpu::cpuTransformReference(data, k.kind, k.width, k.inverse);
            });
            // The calibration: its GPU median is the single-shot device time.
            const oxa::gpu::GpuStatus before = deciding->statusSnapshot();
            const std::uint32_t mode = k.inverse ? 1 : 0;
            {
                // The swap makes the deciding session the current one for the try call, and the
                // restore must follow so the next swap sees the previous session again.
                auto previous = oxa::swapCurrentGpuSession(deciding);
                if (k.ecc) oxa::gpu::tryGpuEcc(data, out, mode);
                else oxa::gpu::tryGpuTransform(data, out, k.kind, k.width, k.inverse);
                oxa::restoreCurrentGpuSession(std::move(previous));
            }
            const oxa::gpu::GpuStatus after = deciding->statusSnapshot();
            // Slot indices: ECC uses 2 * mode + (n >= 1 MiB), so ecc check at 4 MiB gives 3, the
            // same slot as at 1 MiB and 16 MiB. Transforms use (12 for bit planes, else width) +
            // 16 for inverse + 32 * sizeClass, so unshuffle w4 at 4 MiB gives 4 + 16 + 64 = 84.
            const int decision =
                k.ecc ? deciding->eccDecision(2 * mode + (n >= (1u << 20) ? 1 : 0))
                      : deciding->transformDecision((k.kind == 1 ? 12 : k.width) + 16 * (k.inverse ? 1 : 0) +
                                                    32 * sizeClass(n));
            // Tells whether this call ran a calibration; otherwise the counters' differences are
            // not this row's.
            const bool measured = after.calibrations > before.calibrations;
            // Pipelined runs on the preferring session (its first call per slot
            // is its own calibration, not timed).
            auto previous = oxa::swapCurrentGpuSession(pipelined);
            // Every call counts toward mismatches, including the two untimed ones: this explicit
            // call and the first call inside medianSeconds.
            auto run = [&] {
                out.clear();
                const bool ok = k.ecc ? oxa::gpu::tryGpuEcc(data, out, mode)
                                      : oxa::gpu::tryGpuTransform(data, out, k.kind, k.width, k.inverse);
                if (!ok || out != expected) ++mismatches;
            };
            run();
            const double device = medianSeconds(rounds, run);
            oxa::restoreCurrentGpuSession(std::move(previous));
            // The status times are cumulative, so after minus before is the device time of this
            // single call. ECC rows and rows without a calibration print "-".
            char single[32] = "-";
            if (!k.ecc && measured)
                std::snprintf(single, sizeof single, "%.2f", milliseconds(after.gpuSeconds - before.gpuSeconds));
            char why[64] = "";
            if (!k.ecc && measured)
                std::snprintf(why, sizeof why, " (calibration: CPU %.2f ms, device %.2f ms)",
                              milliseconds(after.cpuSeconds - before.cpuSeconds),
                              milliseconds(after.gpuSeconds - before.gpuSeconds));
            std::printf("  %-15s %6zu KiB %10.2f %12s %12.2f  %s%s\n", k.name, n >> 10, milliseconds(cpu), single,
                        milliseconds(device),
                        decision == 1   ? "GPU"
                        : decision == 0 ? "CPU"
                                        : (measured ? "?" : "slot already decided"),
                        why);
        }
    const oxa::gpu::GpuStatus end = pipelined->statusSnapshot();
    std::printf("gpu: pipelined session (device preferred through the test seam): %llu runs, %u slots, peak %u, fallbacks %llu, mismatches %d; status: %s\n",
                (unsigned long long)end.pipelineRuns, end.slotCount, end.peakSlots,
                (unsigned long long)end.fallbacks, mismatches, end.statusText.c_str());
    std::printf("gpu: peak memory %.1f MiB\n", oxa::bench::peakMemoryBytes() / 1048576.0);
    // Any failed or differing device result, from either session's calls, makes the exit code 1.
    return mismatches == 0 ? 0 : 1;
}
