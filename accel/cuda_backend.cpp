// The process-wide CUDA backend: loads liboxa_cuda.so from the executable's
// own folder once, resolves its four exports, creates the device handle, runs
// the start test, calls the module for work, checks every answer and
// recomputes every 64th on the CPU. Any doubt switches the backend off and the
// 32-lane coder computes on the CPU.
#include "accel/cuda_backend.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "accel/resource_planner.h"

namespace oxa::cuda_backend {
namespace {

// Room for the executable's path, as the program would give it on any platform.
constexpr std::size_t kProgramPathCapacity = 32768;
constexpr std::uint32_t kSlotBits = 12;
constexpr std::uint32_t kTotalFrequency = 1u << kSlotBits;
// x >= f x this bound must renormalise before coding a symbol of frequency f.
constexpr std::uint32_t kEncodeRenormFactor = (kLaneStateLow >> kSlotBits) << 8;
constexpr std::uint64_t kHostBudgetCap = 512ull << 20;
constexpr std::uint64_t kHostBudgetUnknown = 32ull << 20;

// Start test: eight full segments of the values 0..15 at equal frequency.
constexpr std::uint32_t kStartSegments = 8;
constexpr std::uint32_t kStartSampleBytes = kStartSegments * kSegmentSymbols;
constexpr std::uint32_t kStartLaneCapacity = 2 * (kSegmentSymbols / kLanes + 4);
constexpr std::uint32_t kStartSegmentArea = kLanes * kStartLaneCapacity;
constexpr std::uint32_t kStartSymbols = 16;
constexpr std::uint32_t kStartSeed = 150;

constexpr const char* kBadInitialState = "PAR1: Ungueltiger Anfangszustand.";
constexpr const char* kTruncatedLane = "PAR1: Lane abgeschnitten.";
constexpr const char* kBadLaneEnd = "PAR1: Lane-Endzustand/Restbytes.";
constexpr const char* kBadTable = "PAR1: Ungueltige Kodiertabelle.";
constexpr const char* kCapacity = "PAR1: Ausgabekapazitaet.";

std::mutex& instanceMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Backend>& instanceSlot() {
    static std::shared_ptr<Backend> backend;
    return backend;
}

std::mutex& folderMutex() {
    static std::mutex mutex;
    return mutex;
}

std::filesystem::path& testFolder() {
    static std::filesystem::path folder;
    return folder;
}

// The module writes NUL-terminated text; a module that fills the buffer is
// still read only up to its end.
std::string moduleText(const char* buffer, std::size_t capacity) {
    return std::string(buffer, strnlen(buffer, capacity));
}

// Descriptor word i (0..835) as the module sees it.
std::uint32_t word(const CudaSegmentDescriptor& d, std::size_t i) {
    std::uint32_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&d) + 4 * i, 4);
    return value;
}

std::uint64_t laneTotal(const CudaSegmentDescriptor& d) {
    std::uint64_t total = 0;
    for (std::uint32_t lane = 0; lane < kLanes; ++lane) total += d.laneLengths[lane];
    return total;
}

// True when every descriptor of the request lies inside the caller's buffers,
// so neither the module nor the CPU recomputation reads or writes beyond them.
bool requestFits(bool decode, std::uint64_t inputBytes, std::uint64_t outputBytes,
                 const std::vector<CudaSegmentDescriptor>& descriptors) {
    for (const CudaSegmentDescriptor& d : descriptors) {
        if (d.symbolCount == 0 || d.symbolCount > kSegmentSymbols) return false;
        const std::uint64_t sourceBytes = decode ? laneTotal(d) : d.symbolCount;
        const std::uint64_t targetBytes = decode ? d.symbolCount : std::uint64_t{kLanes} * d.laneCapacity;
        if (d.sourceOffset > inputBytes || inputBytes - d.sourceOffset < sourceBytes) return false;
        if (d.targetOffset > outputBytes || outputBytes - d.targetOffset < targetBytes) return false;
    }
    return true;
}

// Codes lane `lane` of the segment on the CPU into buffer (laneCapacity bytes,
// the lane's bytes in stream order); gives the length and the final state.
std::uint32_t encodeLane(const std::uint8_t* symbols, const CudaSegmentDescriptor& d, std::uint32_t lane,
                         std::vector<std::uint8_t>& buffer, std::uint32_t& state) {
    buffer.assign(d.laneCapacity, 0);
    std::uint32_t x = kLaneStateLow;
    std::uint32_t j = 0;
    const std::uint32_t count = lane < d.symbolCount ? (d.symbolCount - lane + kLanes - 1) / kLanes : 0;
    for (std::uint32_t c = count; c-- > 0;) {
        const std::uint8_t s = symbols[lane + kLanes * c];
        const std::uint32_t f = d.frequencies[s];
        if (f < 1 || f > kTotalFrequency) throw std::runtime_error(kBadTable);
        while (x >= f * kEncodeRenormFactor) {
            if (j >= d.laneCapacity) throw std::runtime_error(kCapacity);
            buffer[j++] = static_cast<std::uint8_t>(x & 0xFF);
            x >>= 8;
        }
        x = (x / f) * kTotalFrequency + d.cumulative[s] + x % f;
    }
    std::reverse(buffer.begin(), buffer.begin() + j);
    state = x;
    return j;
}

// Decodes one segment on the CPU from its lanes at input + sourceOffset into
// symbols (symbolCount bytes).
void decodeSegment(const std::uint8_t* input, const CudaSegmentDescriptor& d, std::uint8_t* symbols) {
    std::uint8_t table[kTotalFrequency] = {};
    for (std::uint32_t s = 0; s < 256; ++s) {
        if (d.frequencies[s] == 0) continue;
        if (d.cumulative[s] > kTotalFrequency || d.frequencies[s] > kTotalFrequency - d.cumulative[s])
            throw std::runtime_error(kBadTable);
        std::memset(table + d.cumulative[s], static_cast<int>(s), d.frequencies[s]);
    }
    const std::uint8_t* lane = input + d.sourceOffset;
    for (std::uint32_t i = 0; i < kLanes; ++i) {
        std::uint32_t x = d.laneStates[i];
        if (x < kLaneStateLow || x > kLaneStateHigh) throw std::runtime_error(kBadInitialState);
        std::uint32_t j = 0;
        for (std::uint32_t k = i; k < d.symbolCount; k += kLanes) {
            const std::uint32_t slot = x % kTotalFrequency;
            const std::uint8_t s = table[slot];
            if (d.frequencies[s] == 0) throw std::runtime_error(kBadTable);
            symbols[k] = s;
            x = (x / kTotalFrequency) * d.frequencies[s] + slot - d.cumulative[s];
            while (x < kLaneStateLow) {
                if (j >= d.laneLengths[i]) throw std::runtime_error(kTruncatedLane);
                x = (x << 8) | lane[j++];
            }
        }
        if (x != kLaneStateLow || j != d.laneLengths[i]) throw std::runtime_error(kBadLaneEnd);
        lane += d.laneLengths[i];
    }
}

// Recomputes a whole run on the CPU; a difference throws. Decoded symbols are
// wiped before the buffer is freed: they may be a confidential file's bytes.
void crossCheck(bool decode, std::span<const std::uint8_t> input, std::span<const std::uint8_t> output,
                const std::vector<CudaSegmentDescriptor>& descriptors) {
    if (decode) {
        std::vector<std::uint8_t> symbols(kSegmentSymbols);
        struct Wipe {
            std::vector<std::uint8_t>& bytes;
            ~Wipe() { explicit_bzero(bytes.data(), bytes.size()); }
        } wipe{symbols};
        for (const CudaSegmentDescriptor& d : descriptors) {
            decodeSegment(input.data(), d, symbols.data());
            if (std::memcmp(symbols.data(), output.data() + d.targetOffset, d.symbolCount) != 0)
                throw std::runtime_error(kDecodeMismatchText);
        }
        return;
    }
    std::vector<std::uint8_t> lane;
    for (const CudaSegmentDescriptor& d : descriptors) {
        for (std::uint32_t i = 0; i < kLanes; ++i) {
            std::uint32_t state = 0;
            const std::uint32_t length = encodeLane(input.data() + d.sourceOffset, d, i, lane, state);
            if (length != d.laneLengths[i] || state != d.laneStates[i] ||
                std::memcmp(lane.data(), output.data() + d.targetOffset + std::uint64_t{i} * d.laneCapacity,
                            length) != 0)
                throw std::runtime_error(kEncodeMismatchText);
        }
    }
}

// Words 0..515 unchanged; lanes plausible (encode) or unchanged (decode).
bool descriptorsPlausible(bool decode, const std::vector<CudaSegmentDescriptor>& answer,
                          const std::vector<CudaSegmentDescriptor>& built) {
    for (std::size_t n = 0; n < answer.size(); ++n) {
        const CudaSegmentDescriptor& a = answer[n];
        const CudaSegmentDescriptor& b = built[n];
        for (std::size_t i = 0; i < offsetof(CudaSegmentDescriptor, reserved) / 4; ++i)
            if (word(a, i) != word(b, i)) return false;
        for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
            if (decode) {
                if (a.laneLengths[lane] != b.laneLengths[lane] || a.laneStates[lane] != b.laneStates[lane])
                    return false;
            } else if (a.laneLengths[lane] > b.laneCapacity || a.laneStates[lane] < kLaneStateLow ||
                       a.laneStates[lane] > kLaneStateHigh) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::uint64_t hostMemoryBudgetFor(bool known, std::uint64_t availableRam) {
    if (!known) return kHostBudgetUnknown;
    return std::min(availableRam / 8, kHostBudgetCap);
}

std::filesystem::path moduleFolder() {
    {
        std::lock_guard lock(folderMutex());
        if (!testFolder().empty()) return testFolder();
    }
    std::vector<char> buffer(kProgramPathCapacity);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length))).parent_path();
}

void setModuleFolderForTests(const std::filesystem::path& folder) {
    std::lock_guard lock(folderMutex());
    testFolder() = folder;
}

Backend::~Backend() {
    if (device && destroyFn) destroyFn(device);
    device = nullptr;
    if (module) ::dlclose(module);
    module = nullptr;
}

std::shared_ptr<Backend> Backend::instance() {
    std::lock_guard lock(instanceMutex());
    std::shared_ptr<Backend>& slot = instanceSlot();
    if (!slot) slot = std::make_shared<Backend>();
    return slot;
}

void Backend::reset() {
    std::shared_ptr<Backend> dropped;
    {
        std::lock_guard lock(instanceMutex());
        dropped = std::move(instanceSlot());
    }
    // A run still in flight on the old backend keeps it alive; its answer
    // must not be used once the backend was dropped.
    if (dropped) dropped->usable.store(false);
    // The old backend is destroyed here, outside the global mutex, unless a
    // running call still holds it.
}

std::uint64_t Backend::hostMemoryBudget() {
    const SystemResources system = probeSystem();
    return hostMemoryBudgetFor(system.known, system.availableRam);
}

void Backend::refuse(const std::string& message) {
    setStatus(message);
    if (device && destroyFn) destroyFn(device);
    device = nullptr;
    if (module) ::dlclose(module);
    module = nullptr;
    createFn = nullptr;
    destroyFn = nullptr;
    runFn = nullptr;
    infoFn = nullptr;
    std::lock_guard lock(statusMutex);
    status.loaded = false;
}

bool Backend::load() {
    std::lock_guard lock(loadMutex);
    if (loadAttempted) return usable.load();
    loadAttempted = true;
    try {
        const std::filesystem::path folder = moduleFolder();
        if (folder.empty()) throw std::runtime_error(kProgramPathText);
        const std::string path = (folder / kModuleFileName).string();
        module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            setStatus(kModuleMissingText);
            return false;
        }
        createFn = reinterpret_cast<CreateFn>(::dlsym(module, "oxaCudaCreate"));
        destroyFn = reinterpret_cast<DestroyFn>(::dlsym(module, "oxaCudaDestroy"));
        runFn = reinterpret_cast<RunFn>(::dlsym(module, "oxaCudaRun"));
        infoFn = reinterpret_cast<InfoFn>(::dlsym(module, "oxaCudaInfo"));
        if (!createFn || !destroyFn || !runFn || !infoFn) {
            refuse(kMissingExportText);
            return false;
        }
        CudaDeviceInfo info{};
        info.abiVersion = kCudaAbiVersion;
        info.hostMemoryBudget = hostMemoryBudget();
        char error[kModuleErrorCapacity] = {};
        device = createFn(&info, error, kModuleErrorCapacity);
        if (!device) {
            refuse(moduleText(error, sizeof error));
            return false;
        }
        if (info.abiVersion != kCudaAbiVersion) {
            refuse(kAbiMismatchText);
            return false;
        }
        {
            std::lock_guard statusLock(statusMutex);
            status.loaded = true;
            status.deviceName = moduleText(info.deviceName, sizeof info.deviceName);
            status.streams = info.streams;
            status.deviceMemory = info.deviceMemory;
        }
        if (!startTest()) {
            refuse(kStartTestFailedText);
            return false;
        }
        usable.store(true);
        std::lock_guard statusLock(statusMutex);
        status.verified = true;
        status.statusText = kVerifiedText;
        return true;
    } catch (const std::exception& e) {
        refuse(e.what());
        return false;
    }
}

bool Backend::run(bool decode, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                  std::vector<CudaSegmentDescriptor>& descriptors) {
    if (!load() || input.empty()) return false;
    // A request that does not fit its buffers is the caller's to code; the
    // module is never handed it.
    if (descriptors.empty() || descriptors.size() > UINT32_MAX ||
        !requestFits(decode, input.size(), output.size(), descriptors))
        return false;
    const std::vector<CudaSegmentDescriptor> built = descriptors;
    char error[kModuleErrorCapacity] = {};
    const int answer = runFn(device, decode ? 1 : 0, input.data(), input.size(), output.data(), output.size(),
                             descriptors.data(), static_cast<std::uint32_t>(descriptors.size()), error,
                             kModuleErrorCapacity);
    if (answer == 0) {
        descriptors = built;
        setStatus(moduleText(error, sizeof error));
        return false;
    }
    try {
        if (!descriptorsPlausible(decode, descriptors, built)) throw std::runtime_error(kDescriptorCheckText);
        if (runCounter.fetch_add(1) % kCrossCheckInterval == 0) crossCheck(decode, input, output, descriptors);
        // An answer that arrives after the backend was switched off (by
        // another run's failure or by reset) is not used.
        if (!usable.load()) {
            descriptors = built;
            return false;
        }
        std::lock_guard lock(statusMutex);
        if (decode) {
            ++status.decodeCalls;
            status.bytes += output.size();
        } else {
            ++status.encodeCalls;
            status.bytes += input.size();
        }
        return true;
    } catch (const std::exception& e) {
        descriptors = built;
        setStatus(e.what());
        return false;
    }
}

bool Backend::startTest() {
    std::vector<std::uint8_t> sample(kStartSampleBytes);
    std::uint32_t a = kStartSeed;
    for (std::uint8_t& byte : sample) {
        a = a * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>((a >> 24) % kStartSymbols);
    }
    std::vector<CudaSegmentDescriptor> descriptors(kStartSegments);
    for (std::uint32_t i = 0; i < kStartSegments; ++i) {
        CudaSegmentDescriptor& d = descriptors[i];
        std::memset(&d, 0, sizeof d);
        d.sourceOffset = kSegmentSymbols * i;
        d.symbolCount = kSegmentSymbols;
        d.targetOffset = kStartSegmentArea * i;
        d.laneCapacity = kStartLaneCapacity;
        for (std::uint32_t s = 0; s < 256; ++s) {
            d.frequencies[s] = s < kStartSymbols ? kTotalFrequency / kStartSymbols : 0;
            d.cumulative[s] = kTotalFrequency / kStartSymbols * std::min(s, kStartSymbols);
        }
    }

    std::vector<std::uint8_t> cpuArea(std::size_t{kStartSegments} * kStartSegmentArea, 0);
    std::vector<CudaSegmentDescriptor> cpu = descriptors;
    std::vector<std::uint8_t> lane;
    for (CudaSegmentDescriptor& d : cpu)
        for (std::uint32_t i = 0; i < kLanes; ++i) {
            d.laneLengths[i] = encodeLane(sample.data() + d.sourceOffset, d, i, lane, d.laneStates[i]);
            std::memcpy(cpuArea.data() + d.targetOffset + i * d.laneCapacity, lane.data(), d.laneLengths[i]);
        }

    std::vector<std::uint8_t> moduleArea(cpuArea.size(), 0);
    char error[kModuleErrorCapacity] = {};
    if (runFn(device, 0, sample.data(), sample.size(), moduleArea.data(), moduleArea.size(), descriptors.data(),
              kStartSegments, error, kModuleErrorCapacity) == 0)
        return false;
    for (std::uint32_t n = 0; n < kStartSegments; ++n) {
        const CudaSegmentDescriptor& m = descriptors[n];
        const CudaSegmentDescriptor& c = cpu[n];
        for (std::uint32_t i = 0; i < kLanes; ++i) {
            const std::size_t at = c.targetOffset + std::size_t{i} * c.laneCapacity;
            if (m.laneLengths[i] != c.laneLengths[i] || m.laneStates[i] != c.laneStates[i] ||
                std::memcmp(moduleArea.data() + at, cpuArea.data() + at, c.laneLengths[i]) != 0)
                return false;
        }
    }

    // The lengths now equal the CPU's, so the lanes fit the area they came from.
    std::vector<std::uint8_t> lanes;
    for (std::uint32_t n = 0; n < kStartSegments; ++n) {
        CudaSegmentDescriptor& d = descriptors[n];
        const std::uint32_t laneStart = d.targetOffset;
        d.sourceOffset = static_cast<std::uint32_t>(lanes.size());
        d.targetOffset = kSegmentSymbols * n;
        for (std::uint32_t i = 0; i < kLanes; ++i) {
            const std::uint8_t* from = moduleArea.data() + laneStart + std::size_t{i} * d.laneCapacity;
            lanes.insert(lanes.end(), from, from + d.laneLengths[i]);
        }
        d.laneCapacity = 0;
    }
    std::vector<std::uint8_t> decoded(kStartSampleBytes, 0);
    std::memset(error, 0, sizeof error);
    if (runFn(device, 1, lanes.data(), lanes.size(), decoded.data(), decoded.size(), descriptors.data(),
              kStartSegments, error, kModuleErrorCapacity) == 0)
        return false;
    return decoded == sample;
}

void Backend::setStatus(const std::string& message) {
    usable.store(false);
    std::lock_guard lock(statusMutex);
    status.verified = false;
    // An empty text would read as "nothing tried yet" in the status line.
    status.statusText = message.empty() ? std::string(kEmptyModuleErrorText) : message;
}

CudaStatus Backend::statusSnapshot() {
    // Both locks are taken together without a lock-order deadlock.
    std::scoped_lock lock(loadMutex, statusMutex);
    CudaStatus snapshot = status;
    if (device && infoFn) {
        CudaDeviceInfo info{};
        if (infoFn(device, &info) != 0) {
            snapshot.moduleMemory = info.moduleMemory;
            snapshot.infoStreams = info.infoStreams;
            snapshot.concurrentStreams = info.concurrentStreams;
        }
    }
    return snapshot;
}

bool isReady() { return Backend::instance()->load(); }

CudaStatus currentStatus() { return Backend::instance()->statusSnapshot(); }

bool tryRun(bool decode, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
            std::vector<CudaSegmentDescriptor>& descriptors) {
    try {
        return Backend::instance()->run(decode, input, output, descriptors);
    } catch (...) {
        return false;
    }
}

std::string statusText(const CudaStatus& status) {
    // A module refused after it named its device is unloaded, but the line
    // still names the device and the reason, as for a loaded module.
    if (status.loaded || !status.deviceName.empty())
        return "CUDA " + status.deviceName + " | ANS Packen/Entpacken " +
               std::to_string(status.encodeCalls) + "/" + std::to_string(status.decodeCalls) +
               " | Streams " + std::to_string(status.streams) + " / gleichzeitig " +
               std::to_string(status.concurrentStreams) + " | " + status.statusText;
    return std::string("CUDA-ANS: ") +
           (status.statusText.empty() ? "bei Bedarf geprueft" : "inaktiv, CPU-Rueckfall");
}

std::string statusText() { return statusText(currentStatus()); }

}  // namespace oxa::cuda_backend
