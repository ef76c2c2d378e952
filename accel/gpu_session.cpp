// GPU session lifecycle, adapter ordering and the status texts. Without a
// device layer, initialisation ends with "no usable hardware".
#include "accel/gpu_session.h"

#include <algorithm>
#include <charconv>

#include "accel/cuda_backend.h"
#include "base/encoding.h"

namespace oxa::gpu {

Session::Session(bool enabled) : gpuEnabled(enabled) {
    std::fill(std::begin(transformDecisions), std::end(transformDecisions), -1);
    std::fill(std::begin(eccDecisions), std::end(eccDecisions), -1);
    if (!gpuEnabled) status.statusText = kDisabledText;
}

Session::~Session() = default;

std::shared_ptr<Session> Session::instance(bool enabled) {
    if (!enabled) return std::make_shared<Session>(false);
    static const std::shared_ptr<Session> processWide = std::make_shared<Session>(true);
    return processWide;
}

bool Session::initializeLocked() {
    std::lock_guard lock(mutex);
    return initialize();
}

bool Session::initialize() {
    if (initAttempted) return usable;
    initAttempted = true;
    if (!gpuEnabled) return false;
    // Adapter enumeration and device creation belong to the device layer.
    // Without it no candidate gives a device, which is not a fallback.
    status.statusText = kNoHardwareText;
    return false;
}

GpuStatus Session::statusSnapshot() {
    std::lock_guard lock(mutex);
    return status;
}

void Session::releaseBuffers() {
    try {
        std::lock_guard lock(mutex);
        // No work buffers exist without a device; the figure reflects that.
        status.workBufferBytes = 0;
    } catch (...) {
        // Releasing never fails.
    }
}

bool Session::runTransform(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                           std::uint32_t kind, std::uint32_t width, bool inverse) {
    (void)output;
    (void)inverse;
    const bool widthOk = kind == 0   ? (width == 2 || width == 4 || width == 8)
                         : kind == 1 ? (width == 1 || width == 2 || width == 4 || width == 8)
                                     : false;
    if (!widthOk || input.size() < kMinTransformBytes || input.size() > kMaxOffloadBytes) return false;
    std::lock_guard lock(mutex);
    if (!initialize()) return false;
    return false;  // unreachable while no device layer exists
}

bool Session::runEcc(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                     std::uint32_t mode) {
    (void)output;
    // The decision table has two modes; anything else is never offloaded.
    if (mode > 1) return false;
    if (input.size() < kMinEccBytes || input.size() > kMaxOffloadBytes) return false;
    std::lock_guard lock(mutex);
    if (!initialize()) return false;
    return false;  // unreachable while no device layer exists
}

std::vector<std::size_t> orderAdapters(const std::vector<AdapterInfo>& adapters) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < adapters.size(); ++i)
        if (!adapters[i].software) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool nvidiaA = adapters[a].vendorId == kNvidiaVendorId;
        const bool nvidiaB = adapters[b].vendorId == kNvidiaVendorId;
        if (nvidiaA != nvidiaB) return nvidiaA;
        return adapters[a].dedicatedVideoMemory > adapters[b].dedicatedVideoMemory;
    });
    return order;
}

std::string formatGiB(std::uint64_t bytes) {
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
    std::string report = "Grafikkarten laut Windows/DXGI:\r\n";
    if (s.adapters.empty()) report += "Keine DXGI-Hardwaredaten verfuegbar.\r\n";
    for (const AdapterInfo& adapter : s.adapters) {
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
              (s.budgetFromSystem ? " (Windows)" : " (konservative Ersatzannahme)") +
              "; aktuelle Prozessnutzung: " + formatGiB(s.processUsage) + "\r\n";
    report += "GPU-Starttests: " + std::to_string(s.startTests) + "; Status: " + s.statusText + "\r\n";
    report += "NVIDIA wird nach erfolgreicher Bytepruefung automatisch bevorzugt. Ein Geraet, kein Multi-GPU-Verbund.\r\n";
    report += "Byte-/Bit-Transformationen und blockweises ECC nutzen Compute-Shader; ANS-Parallel32 kann optional CUDA verwenden; weitere Codecs bleiben CPU-basiert.\r\n";
    report += cuda_backend::statusText() + "\r\n";
    return report;
}

}  // namespace oxa::gpu
