// The object that owns everything GPU-related: one process-wide session (or a
// disabled one per operation), its device selection among the OpenCL devices,
// its status record and the two texts built from it. The kernels, buffers and
// dispatch live in gpu_dispatch.cpp, the offload rules in gpu_offload.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
inline constexpr const char* kNoHardwareText = "Keine nutzbare OpenCL-Hardware (OpenCL 1.2); CPU";
inline constexpr const char* kLowBudgetText = "Zu wenig freies GPU-Prozessbudget; CPU";
inline constexpr const char* kNoCompilerText = "clBuildProgram fehlt";
inline constexpr const char* kNvidiaReadyText = "NVIDIA fuer Transformations- und ECC-Arbeit bereit";
inline constexpr const char* kReadyText = "GPU geprueft; Leistungsvergleich je Stufe";
// A CPU OpenCL device is a software adapter: only this variable set to "1"
// lets the session choose one (tests and diagnostics).
inline constexpr const char* kAllowCpuVariable = "OXA_GPU_ALLOW_CPU";
inline constexpr std::uint64_t kMiB = 1048576;
inline constexpr std::uint64_t kBudgetReserveBytes = 32 * kMiB;
inline constexpr std::uint32_t kPipelineSlots = 4;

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

struct DeviceObjects;

// Seams for what tests cannot otherwise control. Set before the session's
// first use; the callbacks run with the session's mutex held unless noted.
struct SessionSeams {
    // The OpenCL library to load (a missing one means no OpenCL at all).
    std::string library = "libOpenCL.so.1";
    // Treat the chosen device as preferred, so calibrations choose it.
    bool preferGpu = false;
    // Replaces the process budget the session would assume.
    std::optional<std::uint64_t> processBudget;
    // Sees and may change every result read back from the device.
    std::function<void(std::vector<std::uint8_t>& bytes, bool pipelined)> alterReadback;
    // Runs once per pipelined run while its work is in flight, with the
    // mutex released.
    std::function<void()> whileInFlight;
};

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

    void setSeams(SessionSeams seams);
    // Switches the GPU off as a failed call elsewhere would: one more
    // fallback, the reason in the status text, waiters woken.
    void switchOffForTesting(const std::string& reason);
    // The decision a transform or correction-word slot holds (-1, 0 or 1).
    GpuDecision transformDecision(std::size_t slot);
    GpuDecision eccDecision(std::size_t slot);

private:
    friend struct SessionTestAccess;
    using Lock = std::unique_lock<std::mutex>;

    // The caller holds the mutex. Later calls return usable at once.
    bool initialize();
    void selectDevice();
    void queryBudget();
    std::uint64_t freeBudget() const;
    void compileKernels();
    void buildGaloisBuffer();
    void runStartTests();
    void switchOff(const std::string& reason);

    void ensureBuffers(std::uint64_t n);
    std::vector<std::uint8_t> runOnce(std::span<const std::uint8_t> input, std::uint32_t kind,
                                      std::uint32_t width, bool inverse, bool ecc);
    void ensureSlotBuffers(std::size_t slot, std::uint64_t inputBytes, std::uint64_t outputBytes);
    std::vector<std::uint8_t> runPipelined(std::span<const std::uint8_t> input, std::uint32_t kind,
                                           std::uint32_t width, bool inverse, bool ecc, Lock& lock);
    void releaseBuffersLocked(Lock& lock);
    void updateWorkBufferBytes();

    std::mutex mutex;
    GpuStatus status;
    const bool gpuEnabled;
    bool initAttempted = false;
    bool usable = false;
    GpuDecision transformDecisions[kTransformDecisionSlots];
    GpuDecision eccDecisions[kEccDecisionSlots];
    std::condition_variable slotFreed;
    SessionSeams seams;
    // The OpenCL objects; empty until a device was created.
    std::unique_ptr<DeviceObjects> device;
};

// Candidate order: NVIDIA first, then larger dedicated memory first, ties in
// enumeration order. Software adapters are never candidates, unless allowed,
// and then only after every other adapter.
std::vector<std::size_t> orderAdapters(const std::vector<AdapterInfo>& adapters,
                                       bool allowSoftware = false);

// Whether the environment lets the session choose a software adapter.
bool softwareAdaptersAllowed();

// bytes / 2^30 with two decimals and a decimal comma, then " GiB".
std::string formatGiB(std::uint64_t bytes);

// The status line shown in the window, in progress reports and in results.
std::string statusText(const GpuStatus& status);
// The hardware report of the info page.
std::string adapterReport(const GpuStatus& status);

}  // namespace oxa::gpu
