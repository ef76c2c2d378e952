// Program side of the optional CUDA module that can code the 64 KiB segments of
// the 32-lane rANS coder: the process-wide backend that loads liboxa_cuda.so
// from the executable's own folder, its status and counters, and the records
// exchanged with the module. Without the module every caller codes on the CPU.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace oxa::cuda_backend {

inline constexpr std::uint32_t kCudaAbiVersion = 1;
inline constexpr std::uint32_t kLanes = 32;
inline constexpr std::uint32_t kSegmentSymbols = 65536;
inline constexpr std::size_t kModuleErrorCapacity = 512;
inline constexpr const char* kModuleFileName = "liboxa_cuda.so";
// Lane states a module may report: at least the renormalisation bound, below 2^31.
inline constexpr std::uint32_t kLaneStateLow = 8388608;
inline constexpr std::uint32_t kLaneStateHigh = 0x7FFFFFFF;
// The first run that passes the descriptor check and every 64th after it are
// recomputed on the CPU.
inline constexpr std::uint64_t kCrossCheckInterval = 64;

// One per 64 KiB segment; 836 little-endian u32 words.
struct CudaSegmentDescriptor {
    std::uint32_t sourceOffset;
    std::uint32_t symbolCount;  // 1..65536
    std::uint32_t targetOffset;
    std::uint32_t laneCapacity;  // encode: 2 x (ceil(symbols / 32) + 4); decode: 0
    std::uint32_t frequencies[256];  // sum 4096
    std::uint32_t cumulative[256];   // exclusive prefix sums
    std::uint32_t reserved[256];     // 0
    std::uint32_t laneLengths[kLanes];
    std::uint32_t laneStates[kLanes];
};
static_assert(sizeof(CudaSegmentDescriptor) == 836 * 4);
static_assert(offsetof(CudaSegmentDescriptor, frequencies) == 4 * 4);
static_assert(offsetof(CudaSegmentDescriptor, cumulative) == 260 * 4);
static_assert(offsetof(CudaSegmentDescriptor, reserved) == 516 * 4);
static_assert(offsetof(CudaSegmentDescriptor, laneLengths) == 772 * 4);
static_assert(offsetof(CudaSegmentDescriptor, laneStates) == 804 * 4);

// 328 bytes, zero-filled by the caller before every call.
struct CudaDeviceInfo {
    std::uint32_t abiVersion;  // 1 in, must stay 1 (create)
    std::uint32_t reserved0;
    std::uint32_t streams;  // out (create)
    std::uint32_t reserved1;
    std::uint32_t infoStreams;        // out (info)
    std::uint32_t concurrentStreams;  // out (info)
    std::uint64_t deviceMemory;       // out (create)
    std::uint64_t hostMemoryBudget;   // in (create)
    std::uint64_t moduleMemory;       // out (info)
    std::uint8_t reserved2[24];
    char deviceName[256];  // NUL-terminated, out (create)
};
static_assert(sizeof(CudaDeviceInfo) == 328);
static_assert(offsetof(CudaDeviceInfo, deviceMemory) == 24);
static_assert(offsetof(CudaDeviceInfo, moduleMemory) == 40);
static_assert(offsetof(CudaDeviceInfo, deviceName) == 72);

// The four exports of the module.
extern "C" {
using CreateFn = void* (*)(CudaDeviceInfo* info, char* error, std::uint32_t errorCapacity);
using DestroyFn = void (*)(void* handle);
using RunFn = int (*)(void* handle, int decode, const std::uint8_t* input, std::uint64_t inputLength,
                      std::uint8_t* output, std::uint64_t outputLength,
                      CudaSegmentDescriptor* descriptors, std::uint32_t descriptorCount,
                      char* error, std::uint32_t errorCapacity);
using InfoFn = int (*)(void* handle, CudaDeviceInfo* info);
}

struct CudaStatus {
    bool loaded = false;
    bool verified = false;
    std::string deviceName;
    std::string statusText;
    std::uint64_t deviceMemory = 0;
    std::uint64_t moduleMemory = 0;
    std::uint64_t encodeCalls = 0;
    std::uint64_t decodeCalls = 0;
    std::uint64_t bytes = 0;
    std::uint32_t streams = 0;
    std::uint32_t infoStreams = 0;
    std::uint32_t concurrentStreams = 0;
};

inline constexpr const char* kModuleMissingText =
    "CUDA-Modul nicht vorhanden/ladbar; CPU und OpenCL bleiben nutzbar";
inline constexpr const char* kProgramPathText = "CUDA: Programmpfad nicht verfuegbar";
inline constexpr const char* kMissingExportText = "CUDA-Modulschnittstelle fehlt";
inline constexpr const char* kAbiMismatchText = "CUDA-ABI nicht kompatibel";
inline constexpr const char* kStartTestFailedText = "CUDA-ANS-Starttest fehlgeschlagen; CPU-Rueckfall";
inline constexpr const char* kVerifiedText = "ANS-Parallel32 bytegeprueft";
inline constexpr const char* kDescriptorCheckText = "CUDA-Deskriptorpruefung fehlgeschlagen";
inline constexpr const char* kDecodeMismatchText = "CUDA-Decodierung weicht ab";
inline constexpr const char* kEncodeMismatchText = "CUDA-Codierung weicht ab";

inline constexpr const char* kEmptyModuleErrorText = "CUDA-Modulfehler ohne Beschreibung";

class Backend {
public:
    Backend() = default;
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // The process-wide backend, created on first use.
    static std::shared_ptr<Backend> instance();
    // Drops the process-wide backend; the next instance() starts over. Never fails.
    static void reset();

    // Loads the module once; later calls return whether it is usable.
    bool load();
    // True only when the module coded every described segment and the answer
    // passed the checks; the descriptors are as the caller built them after
    // every false answer.
    bool run(bool decode, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
             std::vector<CudaSegmentDescriptor>& descriptors);
    bool startTest();
    // Switches the backend off and keeps the message (an empty message becomes
    // kEmptyModuleErrorText).
    void setStatus(const std::string& message);
    CudaStatus statusSnapshot();

private:
    // Switches the backend off for a module that must never be called again:
    // destroys the device handle and unloads the module at once. The device's
    // name and figures stay in the status, so the status line still says
    // which device was refused and why. Caller holds loadMutex.
    void refuse(const std::string& message);
    // Host memory the module may use, from a fresh probe.
    static std::uint64_t hostMemoryBudget();

    std::mutex loadMutex;
    std::mutex statusMutex;
    bool loadAttempted = false;
    std::atomic<bool> usable{false};
    void* module = nullptr;
    void* device = nullptr;
    CreateFn createFn = nullptr;
    DestroyFn destroyFn = nullptr;
    RunFn runFn = nullptr;
    InfoFn infoFn = nullptr;
    // What statusSnapshot() reports, before the module's live figures; guarded
    // by statusMutex.
    CudaStatus status;
    std::atomic<std::uint64_t> runCounter{0};
};

// Host memory a module may use for a probe of the machine: an eighth of the
// available memory, at most 512 MiB; 32 MiB when the figures are not valid.
std::uint64_t hostMemoryBudgetFor(bool known, std::uint64_t availableRam);

// The folder the module is loaded from: the executable's own folder (empty
// when /proc/self/exe cannot be read).
std::filesystem::path moduleFolder();
// Test seam only, never called by the program: load the module from this
// folder instead (an empty path restores the executable's folder).
void setModuleFolderForTests(const std::filesystem::path& folder);

// load() on the process-wide backend.
bool isReady();
CudaStatus currentStatus();
// run() on the process-wide backend; any exception gives false.
bool tryRun(bool decode, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
            std::vector<CudaSegmentDescriptor>& descriptors);
// The CUDA status line, from a fresh snapshot.
std::string statusText();
// The status line of a given snapshot: the device form whenever a device was
// named (also after its module was refused and unloaded), else "CUDA-ANS: "
// with "bei Bedarf geprueft" or "inaktiv, CPU-Rueckfall".
std::string statusText(const CudaStatus& status);

}  // namespace oxa::cuda_backend
