// The object that owns everything GPU-related: one process-wide session (or a
// disabled one per operation), its status record and the two texts built from
// it. This build has no device layer yet: initialisation finds no usable
// adapter, the session is never usable, and every offload answers false.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace oxa::gpu {

inline constexpr std::uint32_t kNvidiaVendorId = 0x10DE;
inline constexpr std::size_t kTransformDecisionSlots = 128;
inline constexpr std::size_t kEccDecisionSlots = 4;
// Inputs below these sizes never leave the CPU; above kMaxOffloadBytes neither.
inline constexpr std::size_t kMinTransformBytes = 524288;  // 512 KiB
inline constexpr std::size_t kMinEccBytes = 262144;        // 256 KiB
inline constexpr std::size_t kMaxOffloadBytes = 16777216;  // 16 MiB

inline constexpr const char* kDisabledText = "GPU deaktiviert oder wegen RAM-Druck nicht freigegeben";
inline constexpr const char* kNoHardwareText =
    "Keine nutzbare DirectCompute-Hardware (Feature Level 11.0); CPU";

struct AdapterInfo {
    std::string name;
    std::uint32_t vendorId = 0;
    std::uint32_t deviceId = 0;
    std::uint64_t dedicatedVideoMemory = 0;
    std::uint64_t sharedSystemMemory = 0;
    bool software = false;
};

struct GpuStatus {
    bool deviceCreated = false;
    bool startTestsPassed = false;
    bool preferGpu = false;
    bool budgetFromSystem = false;
    std::vector<AdapterInfo> adapters;
    std::string deviceName;
    std::string statusText;
    std::uint32_t slotCount = 0;
    std::uint32_t activeSlots = 0;
    std::uint32_t peakSlots = 0;
    std::uint64_t pipelineRuns = 0;
    double slotWaitSeconds = 0.0;
    double pipelineGpuSeconds = 0.0;
    std::uint64_t vram = 0;
    std::uint64_t processBudget = 0;
    std::uint64_t processUsage = 0;
    std::uint64_t workBufferBytes = 0;
    std::uint64_t packCalls = 0;
    std::uint64_t unpackCalls = 0;
    std::uint64_t gpuBytes = 0;
    std::uint64_t fallbacks = 0;
    std::uint64_t calibrations = 0;
    std::uint64_t eccCreateCalls = 0;
    std::uint64_t eccCheckCalls = 0;
    std::uint64_t eccWords = 0;
    std::uint64_t startTests = 0;
    double cpuSeconds = 0.0;
    double gpuSeconds = 0.0;
};

// -1 not measured yet, 0 use the CPU, 1 use the GPU.
using GpuDecision = int;

class Session {
public:
    // A disabled session never touches the GPU. Operations obtain sessions
    // through instance(); direct construction is for tests and probes.
    explicit Session(bool enabled);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // enabled: the process-wide session (same object every time); otherwise a
    // new disabled session.
    static std::shared_ptr<Session> instance(bool enabled);

    // One-time initialisation under the session's lock; true when usable.
    bool initializeLocked();
    GpuStatus statusSnapshot();
    void statusSnapshot(GpuStatus& out) { out = statusSnapshot(); }
    // Fixed at construction; read without the lock.
    bool enabled() const { return gpuEnabled; }
    // Waits until no GPU work is in flight, wipes host copies and releases the
    // work buffers; the session stays usable. Never fails.
    void releaseBuffers();

    // Offload entry points behind tryGpuTransform / tryGpuEcc: false means the
    // caller computes the bytes on the CPU.
    bool runTransform(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                      std::uint32_t kind, std::uint32_t width, bool inverse);
    bool runEcc(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                std::uint32_t mode);

private:
    // The caller holds the mutex. Later calls return usable at once.
    bool initialize();

    std::mutex mutex;
    GpuStatus status;
    const bool gpuEnabled;
    bool initAttempted = false;
    bool usable = false;
    GpuDecision transformDecisions[kTransformDecisionSlots];
    GpuDecision eccDecisions[kEccDecisionSlots];
};

// Candidate order: non-software adapters, NVIDIA first, then larger dedicated
// memory first, ties in enumeration order.
std::vector<std::size_t> orderAdapters(const std::vector<AdapterInfo>& adapters);

// bytes / 2^30 with two decimals and a decimal comma, then " GiB".
std::string formatGiB(std::uint64_t bytes);

// The status line shown in the window, in progress reports and in results.
std::string statusText(const GpuStatus& status);
// The hardware report of the info page.
std::string adapterReport(const GpuStatus& status);

}  // namespace oxa::gpu
