// GPU session lifecycle: the one-time initialisation (enumerating the OpenCL
// devices, choosing one, creating its context and queue, the budget check,
// kernels, field table and start tests), the budget, and the status texts.
#include "accel/gpu_session.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "accel/cuda_backend.h"
#include "accel/gpu_device.h"
#include "accel/gpu_kernels.h"
#include "accel/gpu_process_session.h"
#include "base/encoding.h"

namespace oxa::gpu {
namespace {

// The stack arrays in selectDevice hold this many entries; a larger count reported by the driver
// is clamped to it, so only the first entries are read.
inline constexpr cl_uint kMaxPlatforms = 16;
inline constexpr cl_uint kMaxDevicesPerPlatform = 64;
// Budget assumed by queryBudget when the device reports zero global memory.
inline constexpr std::uint64_t kFallbackBudgetBytes = 128 * kMiB;

// Two calls: the first asks for the size, the second reads. An error, a size of zero or a size
// above 65536 bytes gives an empty string. The resize cuts at the first NUL, so a reported size of
// 6 for a five-letter name, terminator included, leaves five characters.
std::string deviceText(const OpenClApi& api, cl_device_id id, cl_device_info what) {
    std::size_t size = 0;
    if (api.GetDeviceInfo(id, what, 0, nullptr, &size) != CL_SUCCESS || size == 0 || size > 65536) return {};
    std::string text(size, '\0');
    if (api.GetDeviceInfo(id, what, size, text.data(), nullptr) != CL_SUCCESS) return {};
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Reads a fixed-size property straight into value; T must have the size of the property's OpenCL
// type, and any error code answers false.
template <class T>
bool deviceValue(const OpenClApi& api, cl_device_id id, cl_device_info what, T& value) {
    return api.GetDeviceInfo(id, what, sizeof value, &value, nullptr) == CL_SUCCESS;
}

// "OpenCL <major>.<minor> ..." of CL_DEVICE_VERSION, at least 1.2.
bool versionAtLeast12(const std::string& version) {
    constexpr std::string_view prefix = "OpenCL ";
    if (version.compare(0, prefix.size(), prefix) != 0) return false;
    const char* at = version.data() + prefix.size();
    const char* end = version.data() + version.size();
    // Example: "OpenCL 1.2 vendor" parses 1, '.', 2 and passes; "OpenCL 3.0" passes on its major;
    // "OpenCL 1.1" fails, as does a version without a dot after the major.
    int major = 0, minor = 0;
    auto parsed = std::from_chars(at, end, major);
    if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != '.') return false;
    parsed = std::from_chars(parsed.ptr + 1, end, minor);
    if (parsed.ec != std::errc()) return false;
    return major > 1 || (major == 1 && minor >= 2);
}

}  // namespace

// Only the exact value "1" counts; an unset variable or any other text keeps software adapters
// out.
bool softwareAdaptersAllowed() {
    const char* value = std::getenv(kAllowCpuVariable);
    return value && std::strcmp(value, "1") == 0;
}

// Every decision slot starts at -1, not measured. A disabled session gets its text here, because
// initialize returns before it touches the status.
Session::Session(bool enabled) : gpuEnabled(enabled) {
    std::fill(std::begin(transformDecisions), std::end(transformDecisions), -1);
    std::fill(std::begin(eccDecisions), std::end(eccDecisions), -1);
    if (!gpuEnabled) status.statusText = kDisabledText;
}

Session::~Session() = default;

namespace {

// The mutex guards only which session is current, never the session's own state.
struct ProcessWide {
    std::mutex mutex;
    std::shared_ptr<Session> session = std::make_shared<Session>(true);
};

ProcessWide& processWide() {
    // Never destroyed: at process exit the OpenCL driver may already be gone.
    static auto* holder = new ProcessWide();
    return *holder;
}

}  // namespace

// Each disabled request gets a new object, so disabled operations share no status or decisions.
// The enabled one is copied under the lock, so a holder keeps its session alive even after
// replaceProcessWideSession swaps another in.
std::shared_ptr<Session> Session::instance(bool enabled) {
    if (!enabled) return std::make_shared<Session>(false);
    ProcessWide& holder = processWide();
    std::lock_guard lock(holder.mutex);
    return holder.session;
}

std::shared_ptr<Session> replaceProcessWideSession(std::shared_ptr<Session> session) {
    ProcessWide& holder = processWide();
    std::lock_guard lock(holder.mutex);
    // After the swap the parameter holds the previous session, which is returned.
    std::swap(holder.session, session);
    return session;
}

bool Session::initializeLocked() {
    // initialize and every helper it calls expect this mutex held.
    std::lock_guard lock(mutex);
    return initialize();
}

void Session::setSeams(SessionSeams newSeams) {
    std::lock_guard lock(mutex);
    seams = std::move(newSeams);
}

// The caller holds the mutex. initAttempted is not cleared, so after a finished initialisation
// later initialize calls answer false without retrying; notify_all wakes every thread blocked on
// slotFreed.
void Session::switchOff(const std::string& reason) {
    usable = false;
    ++status.fallbacks;
    status.statusText = reason;
    slotFreed.notify_all();
}

void Session::switchOffForTesting(const std::string& reason) {
    std::lock_guard lock(mutex);
    switchOff(reason);
}

GpuDecision Session::transformDecision(std::size_t slot) {
    std::lock_guard lock(mutex);
    // A slot beyond the table answers -1, as if not measured.
    return slot < kTransformDecisionSlots ? transformDecisions[slot] : -1;
}

GpuDecision Session::eccDecision(std::size_t slot) {
    std::lock_guard lock(mutex);
    return slot < kEccDecisionSlots ? eccDecisions[slot] : -1;
}

bool Session::initialize() {
    // The first call decides for good: later calls return its outcome without retrying.
    if (initAttempted) return usable;
    initAttempted = true;
    if (!gpuEnabled) return false;
    try {
        selectDevice();
        if (!device) {
            // No candidate gave a device: not a fallback, just no hardware.
            status.statusText = kNoHardwareText;
            return false;
        }
        // From here on a failure leaves device set and deviceCreated true but usable false; the
        // thrown message becomes the status text through the catch below.
        status.deviceCreated = true;
        queryBudget();
        // The first comparison keeps the subtraction from wrapping. Example: budget 64 MiB,
        // reserve 32 MiB and usage 40 MiB give 32 < 40, so the check throws kLowBudgetText.
        if (status.processBudget < kBudgetReserveBytes ||
            status.processBudget - kBudgetReserveBytes < status.processUsage)
            throw std::runtime_error(kLowBudgetText);
        if (!device->api->hasCompiler()) throw std::runtime_error(kNoCompilerText);
        compileKernels();
        buildGaloisBuffer();
        runStartTests();
    } catch (const std::exception& error) {
        status.statusText = error.what();
        return false;
    }
    // Reached only when every step above returned without throwing.
    status.startTestsPassed = true;
    usable = true;
    status.statusText = status.preferGpu ? kNvidiaReadyText : kReadyText;
    return true;
}

void Session::selectDevice() {
    // openClApi answers nullptr when the library or one of its device entry points is missing,
    // which means no device rather than an error.
    const OpenClApi* api = openClApi(seams.library);
    if (!api) return;  // no OpenCL installed: no device
    cl_platform_id platforms[kMaxPlatforms];
    cl_uint platformCount = 0;
    const cl_int listed = api->GetPlatformIDs(kMaxPlatforms, platforms, &platformCount);
    // The ICD loader reports "no platform" when no driver is installed.
    if (listed == -1001 /* CL_PLATFORM_NOT_FOUND_KHR */) return;
    // Any other error throws and ends initialisation in the catch of initialize.
    checkCl(listed, "OpenCL");
    platformCount = std::min(platformCount, kMaxPlatforms);

    // Every readable device goes into status.adapters with its id and version pushed at the same
    // positions, so an index from orderAdapters addresses all three vectors.
    std::vector<cl_device_id> ids;
    std::vector<std::string> versions;
    for (cl_uint p = 0; p < platformCount; ++p) {
        cl_device_id devices[kMaxDevicesPerPlatform];
        cl_uint deviceCount = 0;
        // A platform whose enumeration fails is skipped, as is each device
        // whose description cannot be read.
        if (api->GetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, kMaxDevicesPerPlatform, devices,
                              &deviceCount) != CL_SUCCESS)
            continue;
        deviceCount = std::min(deviceCount, kMaxDevicesPerPlatform);
        for (cl_uint d = 0; d < deviceCount; ++d) {
            AdapterInfo info;
            cl_device_type type = 0;
            cl_uint vendor = 0;
            cl_ulong memory = 0;
            // A device whose type, vendor or memory cannot be read is left out of the adapter
            // report as well as the candidates.
            if (!deviceValue(*api, devices[d], CL_DEVICE_TYPE, type) ||
                !deviceValue(*api, devices[d], CL_DEVICE_VENDOR_ID, vendor) ||
                !deviceValue(*api, devices[d], CL_DEVICE_GLOBAL_MEM_SIZE, memory))
                continue;
            info.name = deviceText(*api, devices[d], CL_DEVICE_NAME);
            info.vendorId = vendor;
            info.dedicatedVideoMemory = memory;
            // A device that works in host memory (an integrated GPU, a CPU
            // runtime) shares its global memory with the system; OpenCL has no
            // separate figure for a card that can also borrow host memory.
            cl_bool unified = CL_FALSE;
            if (deviceValue(*api, devices[d], CL_DEVICE_HOST_UNIFIED_MEMORY, unified) && unified)
                info.sharedSystemMemory = memory;
            // Only the CPU device type marks a software adapter.
            info.software = (type & CL_DEVICE_TYPE_CPU) != 0;
            status.adapters.push_back(std::move(info));
            ids.push_back(devices[d]);
            versions.push_back(deviceText(*api, devices[d], CL_DEVICE_VERSION));
        }
    }

    // Candidates are tried in order; one below OpenCL 1.2, one unavailable, or one whose context
    // or queue creation fails is skipped, and the first that passes all four becomes the device.
    for (const std::size_t candidate : orderAdapters(status.adapters, softwareAdaptersAllowed())) {
        cl_bool available = CL_FALSE;
        if (!versionAtLeast12(versions[candidate]) ||
            !deviceValue(*api, ids[candidate], CL_DEVICE_AVAILABLE, available) || !available)
            continue;
        auto objects = std::make_unique<DeviceObjects>();
        objects->api = api;
        objects->deviceId = ids[candidate];
        cl_int code = CL_SUCCESS;
        cl_context context = api->CreateContext(nullptr, 1, &ids[candidate], nullptr, nullptr, &code);
        if (code != CL_SUCCESS || !context) continue;
        objects->context.adopt(context, api->ReleaseContext);
        cl_command_queue queue = api->CreateCommandQueue(context, ids[candidate], 0, &code);
        if (code != CL_SUCCESS || !queue) continue;  // the context goes with `objects`
        objects->queue.adopt(queue, api->ReleaseCommandQueue);
        const AdapterInfo& chosen = status.adapters[candidate];
        status.deviceName = chosen.name;
        status.vram = chosen.dedicatedVideoMemory;
        // The seam can force the preference on any device; otherwise only a non-software NVIDIA
        // device sets it.
        status.preferGpu = (chosen.vendorId == kNvidiaVendorId && !chosen.software) || seams.preferGpu;
        device = std::move(objects);
        return;  // one device only, no multi-GPU operation
    }
}

void Session::queryBudget() {
    // OpenCL has no portable per-process memory budget: the conservative
    // assumption is half the device memory, and the session's own buffers
    // as the usage.
    status.budgetFromSystem = false;
    // Example: 8 GiB of device memory gives a 4 GiB budget; a device reporting 0 gets 128 MiB. A
    // seam value replaces either.
    status.processBudget = status.vram == 0 ? kFallbackBudgetBytes : status.vram / 2;
    if (seams.processBudget) status.processBudget = *seams.processBudget;
    status.processUsage = status.workBufferBytes;
}

std::uint64_t Session::freeBudget() const {
    // Clamped at zero when usage has reached or passed the budget.
    return status.processBudget > status.processUsage ? status.processBudget - status.processUsage : 0;
}

GpuStatus Session::statusSnapshot() {
    std::lock_guard lock(mutex);
    // A copy taken under the lock, so its fields belong to one moment.
    return status;
}

void Session::releaseBuffers() {
    try {
        // A unique_lock rather than a lock_guard, because releaseBuffersLocked receives it as a
        // Lock&. The catch-all swallows any exception, the lock's own included.
        Lock lock(mutex);
        releaseBuffersLocked(lock);
    } catch (...) {
        // Releasing never fails.
    }
}

// Filters first, then stable-sorts: software after hardware, NVIDIA before other vendors, more
// dedicated memory first, and enumeration order for full ties. Example: [other 8 GiB, NVIDIA 4
// GiB, other 8 GiB, CPU] without allowSoftware gives [1, 0, 2].
std::vector<std::size_t> orderAdapters(const std::vector<AdapterInfo>& adapters, bool allowSoftware) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < adapters.size(); ++i)
        if (!adapters[i].software || allowSoftware) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (adapters[a].software != adapters[b].software) return !adapters[a].software;
        const bool nvidiaA = adapters[a].vendorId == kNvidiaVendorId;
        const bool nvidiaB = adapters[b].vendorId == kNvidiaVendorId;
        if (nvidiaA != nvidiaB) return nvidiaA;
        return adapters[a].dedicatedVideoMemory > adapters[b].dedicatedVideoMemory;
    });
    return order;
}

std::string formatGiB(std::uint64_t bytes) {
    // Example: 1610612736 bytes give 1.5, formatted as "1.50" and returned as "1,50 GiB".
    const double gib = static_cast<double>(bytes) / 1073741824.0;
    char buffer[64];
    // to_chars ignores the process locale, so the only separator is the '.'
    // that becomes the decimal comma.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, gib, std::chars_format::fixed, 2);
    std::string text(buffer, result.ptr);
    std::replace(text.begin(), text.end(), '.', ',');
    return text + " GiB";
}

std::string statusText(const GpuStatus& s) {
    // Without a device name the text is one line; with one it has three, separated by CRLF, the
    // last from the CUDA backend.
    if (s.deviceName.empty())
        return "GPU: " + (s.statusText.empty() ? std::string("Startpruefung ausstehend") : s.statusText);
    return s.deviceName + " | VRAM " + formatGiB(s.vram) + " | " + s.statusText + "\r\n" +
           "GPU-Aufrufe Packen/Entpacken: " + std::to_string(s.packCalls) + "/" +
           std::to_string(s.unpackCalls) + "; ECC-Erstellen/Pruefen: " +
           std::to_string(s.eccCreateCalls) + "/" + std::to_string(s.eccCheckCalls) +
           "; Arbeitspuffer " + formatByteSize(s.workBufferBytes) + "; Slots " +
           std::to_string(s.slotCount) + " / gleichzeitig " + std::to_string(s.peakSlots) +
           "\r\n" + cuda_backend::statusText();
}

std::string adapterReport(const GpuStatus& s) {
    std::string report = "Grafikkarten laut OpenCL:\r\n";
    if (s.adapters.empty()) report += "Keine OpenCL-Hardwaredaten verfuegbar.\r\n";
    for (const AdapterInfo& adapter : s.adapters) {
        // The software flag wins over the vendor, so a CPU runtime with the NVIDIA vendor id is
        // listed as software.
        const char* prefix = adapter.software                     ? "Software: "
                             : adapter.vendorId == kNvidiaVendorId ? "NVIDIA: "
                                                                   : "GPU: ";
        report += prefix + adapter.name + "; dedizierter VRAM " +
                  formatGiB(adapter.dedicatedVideoMemory) + " (" +
                  std::to_string(adapter.dedicatedVideoMemory) + " Byte); geteilter RAM " +
                  formatGiB(adapter.sharedSystemMemory) + "\r\n";
    }
    report += "Ausgewaehlt: " + (s.deviceName.empty() ? std::string("CPU / kein GPU-Geraet") : s.deviceName) + "\r\n";
    report += "Prozessbudget: " + formatGiB(s.processBudget) +
              (s.budgetFromSystem ? " (OpenCL)" : " (konservative Ersatzannahme)") +
              "; aktuelle Prozessnutzung: " + formatGiB(s.processUsage) + "\r\n";
    report += "GPU-Starttests: " + std::to_string(s.startTests) + "; Status: " + s.statusText + "\r\n";
    report += "NVIDIA wird nach erfolgreicher Bytepruefung automatisch bevorzugt. Ein Geraet, kein Multi-GPU-Verbund.\r\n";
    report += "Byte-/Bit-Transformationen und blockweises ECC nutzen Compute-Shader; ANS-Parallel32 kann optional CUDA verwenden; weitere Codecs bleiben CPU-basiert.\r\n";
    report += cuda_backend::statusText() + "\r\n";
    return report;
}

}  // namespace oxa::gpu
