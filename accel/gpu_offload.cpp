// Offload entry points and their rules: eligibility, the per-size decision
// measured once per slot, the comparison with the CPU during start tests,
// calibrations and every 64th answer, and the switch-off for good on any
// failure. An entry point never fails: false means the CPU computes the bytes.
#include "accel/gpu_offload.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "accel/gpu_kernels.h"
#include "accel/gpu_session.h"
#include "base/execution_context.h"
#include "codecs/filters/layout_filters.h"
#include "wrappers/block_ecc.h"

namespace oxa::gpu {
namespace {

using Clock = std::chrono::steady_clock;

// Every 64th GPU answer of a kind is recomputed on the CPU and compared.
inline constexpr std::uint64_t kControlInterval = 64;
// Each calibration times the CPU and the GPU this many times; median3 takes the middle of a sorted
// array, so it is a median only while this stays 3.
inline constexpr std::size_t kCalibrationRounds = 3;
// A measured slot goes to the GPU only when it is at least 10 % faster.
inline constexpr double kGpuAdvantage = 0.9;
// 131073 = 2 * 65536 + 1, so the correction-word kernel forms three groups, the last holding a
// single byte and an odd final symbol. 131073 = 512 * 256 + 1 leaves a one-byte partial bit-plane
// block. For widths 2, 4 and 8 it leaves a one-byte shuffle tail.
inline constexpr std::size_t kStartTestBytes = 131073;  // 128 KiB + 1: every tail rule
inline constexpr std::uint32_t kStartTestSeed = 142;

// Four size classes split at 1, 4 and 8 MiB; 3 MiB gives class 1, and anything from 8 MiB up gives
// 3.
std::size_t sizeClass(std::size_t n) {
    if (n < 1 * kMiB) return 0;
    if (n < 4 * kMiB) return 1;
    if (n < 8 * kMiB) return 2;
    return 3;
}

// The base is the width (2, 4 or 8) for the shuffle and 12 for bit planes, so the bit-plane width
// never affects the slot. Every base is below 16, so adding 16 for inverse and 32 per size class
// cannot collide; for example, inverse bit planes at 5 MiB give 12 + 16 + 64 = 92.
std::size_t transformSlot(std::uint32_t kind, std::uint32_t width, bool inverse, std::size_t n) {
    const std::size_t base = kind == static_cast<std::uint32_t>(TransformKind::bitPlanes) ? 12 : width;
    return base + 16 * (inverse ? 1 : 0) + 32 * sizeClass(n);
}

// Two slots per mode, split at 1 MiB; mode 1 with 2 MiB gives slot 3.
std::size_t eccSlot(std::uint32_t mode, std::size_t n) { return 2 * mode + (n >= 1 * kMiB ? 1 : 0); }

// The byte shuffle takes widths 2, 4 and 8, bit planes also take 1, and any other kind is refused;
// both size bounds are inclusive.
bool transformEligible(std::size_t n, std::uint32_t kind, std::uint32_t width) {
    const bool widthOk = kind == 0   ? (width == 2 || width == 4 || width == 8)
                         : kind == 1 ? (width == 1 || width == 2 || width == 4 || width == 8)
                                     : false;
    return widthOk && n >= kMinTransformBytes && n <= kMaxOffloadBytes;
}

// Measures wall time in seconds on the steady clock, so any waiting done inside body counts too.
template <class Body>
double timed(Body&& body) {
    const Clock::time_point start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the array by value and sorts the copy, so one outlier round cannot decide the slot.
double median3(std::array<double, kCalibrationRounds> values) {
    std::sort(values.begin(), values.end());
    return values[1];
}

// A fixed-seed linear congruential generator, so every start test sees the same bytes. Only the
// top 8 bits of each state are kept, because the low bits of a power-of-two-modulus generator
// repeat with short periods.
std::vector<std::uint8_t> startTestData() {
    std::vector<std::uint8_t> data(kStartTestBytes);
    std::uint32_t c = kStartTestSeed;
    for (std::uint8_t& byte : data) {
        c = c * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(c >> 24);
    }
    return data;
}

}  // namespace

// Decision 1 means the GPU and 0 means the CPU. With cpu 0.010 s, a gpu time of 0.0085 s is below
// 0.009 and picks the GPU, while 0.0095 s does not. A CPU time of zero always keeps the CPU unless
// the GPU is preferred.
GpuDecision calibrationDecision(bool preferGpu, double cpuSeconds, double gpuSeconds) {
    if (preferGpu) return 1;
    return cpuSeconds > 0.0 && gpuSeconds >= 0.0 && gpuSeconds < kGpuAdvantage * cpuSeconds ? 1 : 0;
}

// Runs 2 kinds × 2 directions × 3 widths = 12 transform checks and then one correction-word check,
// raising startTests to 13. The first mismatch throws, and the counter has then stopped at the
// checks passed so far.
void Session::runStartTests() {
    const std::vector<std::uint8_t> data = startTestData();
    for (const std::uint32_t kind : {0u, 1u})
        for (const bool inverse : {false, true})
            for (const std::uint32_t width : {2u, 4u, 8u}) {
                if (runOnce(data, kind, width, inverse, false) != cpuTransformReference(data, kind, width, inverse))
                    throw std::runtime_error("GPU-Starttest: Transformation abweichend");
                ++status.startTests;
            }
    if (runOnce(data, 0, 1, false, true) != cpuEccReference(data))
        throw std::runtime_error("GPU-Starttest: ECC abweichend");
    ++status.startTests;
}

bool Session::runTransform(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                           std::uint32_t kind, std::uint32_t width, bool inverse) {
    const std::size_t n = input.size();
    // Ineligible input returns before the mutex is taken, so it costs no locking.
    if (!transformEligible(n, kind, width)) return false;
    Lock lock(mutex);
    if (!initialize()) return false;
    try {
        // A reference into the table, so a calibration's outcome is stored for every later call of
        // the same slot; a value other than 0 or 1 means the slot is not yet measured.
        GpuDecision& decision = transformDecisions[transformSlot(kind, width, inverse, n)];
        if (decision == 0) return false;
        if (decision == 1) {
            std::vector<std::uint8_t> result = runPipelined(input, kind, width, inverse, false, lock);
            // Switched off while this run was in flight: whatever failed
            // elsewhere may concern this result too.
            if (!usable) {
                output.clear();
                return false;
            }
            // The counters are read and raised in one locked stretch, so
            // exactly one of every 64 consecutive answers is compared.
            if ((status.packCalls + status.unpackCalls) % kControlInterval == 0 &&
                result != cpuTransformReference(input, kind, width, inverse))
                throw std::runtime_error("GPU-Kontrollvergleich fehlgeschlagen");
            // The counters are raised only after success, so the first GPU answer (sum 0) is
            // always compared, then the 65th and the 129th.
            output = std::move(result);
        } else {
            std::array<double, kCalibrationRounds> cpuTimes{}, gpuTimes{};
            std::vector<std::uint8_t> gpuResult;
            for (std::size_t round = 0; round < kCalibrationRounds; ++round) {
                std::vector<std::uint8_t> cpuResult;
                // The CPU runs before the GPU in each round; gpuResult keeps only the last round's
                // bytes.
                cpuTimes[round] = timed([&] { cpuResult = cpuTransformReference(input, kind, width, inverse); });
                gpuTimes[round] = timed([&] { gpuResult = runOnce(input, kind, width, inverse, false); });
                if (gpuResult != cpuResult)
                    throw std::runtime_error("GPU-Selbsttest: Byteabweichung; Backend deaktiviert");
            }
            const double cpuMedian = median3(cpuTimes);
            const double gpuMedian = median3(gpuTimes);
            ++status.calibrations;
            status.cpuSeconds += cpuMedian;
            status.gpuSeconds += gpuMedian;
            decision = calibrationDecision(status.preferGpu, cpuMedian, gpuMedian);
            // Choosing the CPU returns false even though GPU bytes exist, so the caller recomputes
            // them and no call counter is raised.
            if (decision == 0) return false;
            output = std::move(gpuResult);
        }
    } catch (const std::exception& error) {
        // Any exception inside the try, including a failed comparison, disables the session, and
        // the partial output is discarded.
        switchOff(error.what());
        output.clear();
        return false;
    }
    // Reached only when the output holds GPU bytes; inverse runs count as unpack calls.
    ++(inverse ? status.unpackCalls : status.packCalls);
    status.gpuBytes += n;
    return true;
}

bool Session::runEcc(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                     std::uint32_t mode) {
    const std::size_t n = input.size();
    // The decision table has two modes; anything else is never offloaded.
    if (mode > 1) return false;
    if (n < kMinEccBytes || n > kMaxOffloadBytes) return false;
    Lock lock(mutex);
    if (!initialize()) return false;
    try {
        GpuDecision& decision = eccDecisions[eccSlot(mode, n)];
        if (decision == 0) return false;
        if (decision == 1) {
            std::vector<std::uint8_t> result = runPipelined(input, 0, 1, false, true, lock);
            if (!usable) {
                output.clear();
                return false;
            }
            if ((status.eccCreateCalls + status.eccCheckCalls) % kControlInterval == 0 &&
                result != cpuEccReference(input))
                throw std::runtime_error("GPU-ECC: Kontrollvergleich fehlgeschlagen");
            output = std::move(result);
        } else {
            std::vector<std::uint8_t> cpuResult, gpuResult;
            // A single timed round per side, with no median, and the medians are not added to
            // cpuSeconds or gpuSeconds.
            const double cpuTime = timed([&] { cpuResult = cpuEccReference(input); });
            const double gpuTime = timed([&] { gpuResult = runOnce(input, 0, 1, false, true); });
            if (gpuResult != cpuResult) throw std::runtime_error("GPU-ECC: Bytevergleich fehlgeschlagen");
            ++status.calibrations;
            decision = calibrationDecision(status.preferGpu, cpuTime, gpuTime);
            if (decision == 0) return false;
            output = std::move(gpuResult);
        }
    } catch (const std::exception& error) {
        switchOff(error.what());
        output.clear();
        return false;
    }
    ++(mode == 1 ? status.eccCheckCalls : status.eccCreateCalls);
    // Each correction word is 4 bytes: P in the low 16 bits and Q in the high 16, as the kernel
    // stores them.
    status.eccWords += output.size() / 4;
    status.gpuBytes += n;
    return true;
}

bool tryGpuTransform(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                     std::uint32_t kind, std::uint32_t width, bool inverse) {
    const std::shared_ptr<Session>& session = currentGpuSession();
    if (!session) return false;
    return session->runTransform(input, output, kind, width, inverse);
}

bool tryGpuEcc(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
               std::uint32_t mode) {
    // An unsupported mode returns before the session is looked up.
    if (mode > 1) return false;
    const std::shared_ptr<Session>& session = currentGpuSession();
    if (!session) return false;
    return session->runEcc(input, output, mode);
}

std::vector<std::uint8_t> cpuTransformReference(std::span<const std::uint8_t> input, std::uint32_t kind,
                                                std::uint32_t width, bool inverse) {
    // The width is checked before the kind, so width 3 throws even for bit planes, although the
    // bit-plane reference never uses the width.
    if (width != 1 && width != 2 && width != 4 && width != 8) throw std::runtime_error(kReferenceWidthMessage);
    // The filters' own CPU computation, so that filter and check cannot drift apart.
    if (kind == 0) return advanced::shuffleBytesCpu(input, width, inverse);
    if (kind == 1) return advanced::transposeBitPlanesCpu(input, inverse);
    throw std::runtime_error(kReferenceKindMessage);
}

std::vector<std::uint8_t> cpuEccReference(std::span<const std::uint8_t> input) {
    if (input.size() > kMaxOffloadBytes) throw std::runtime_error(kEccReferenceSizeMessage);
    // One kEccWordBytes word per block, as counted by eccBlockCount, zero-filled before
    // computeEccWords writes them.
    std::vector<std::uint8_t> words(protection::kEccWordBytes * protection::eccBlockCount(input.size()));
    protection::computeEccWords(input, words.data());
    return words;
}

}  // namespace oxa::gpu
