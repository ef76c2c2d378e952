// The process-wide CUDA backend without a module loader: loading is attempted
// once and reports the module as missing, so tryRun always answers false and
// the 32-lane coder stays on the CPU.
#include "accel/cuda_backend.h"

#include <exception>

namespace oxa::cuda_backend {
namespace {

std::mutex& instanceMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Backend>& instanceSlot() {
    static std::shared_ptr<Backend> backend;
    return backend;
}

}  // namespace

Backend::~Backend() {
    if (device && destroyFn) destroyFn(device);
    device = nullptr;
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
    // The old backend is destroyed here, outside the global mutex, unless a
    // running call still holds it.
}

bool Backend::load() {
    std::lock_guard lock(loadMutex);
    if (loadAttempted) return usable.load();
    loadAttempted = true;
    // No module loader in this build: the module counts as missing.
    setStatus(kModuleMissingText);
    return false;
}

bool Backend::run(bool decode, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, std::vector<CudaSegmentDescriptor>& descriptors) {
    (void)decode;
    (void)output;
    (void)descriptors;
    if (!load() || input.empty()) return false;
    // Unreachable without a loaded module: load() never reports usable.
    return false;
}

bool Backend::startTest() { return false; }

void Backend::setStatus(const std::string& message) {
    usable.store(false);
    std::lock_guard lock(statusMutex);
    status.verified = false;
    // An empty text would read as "nothing tried yet" in the status line.
    status.statusText = message.empty() ? std::string(kEmptyModuleErrorText) : message;
}

CudaStatus Backend::statusSnapshot() {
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
    if (status.loaded)
        return "CUDA " + status.deviceName + " | ANS Packen/Entpacken " +
               std::to_string(status.encodeCalls) + "/" + std::to_string(status.decodeCalls) +
               " | Streams " + std::to_string(status.streams) + " / gleichzeitig " +
               std::to_string(status.concurrentStreams) + " | " + status.statusText;
    return std::string("CUDA-ANS: ") +
           (status.statusText.empty() ? "bei Bedarf geprueft" : "inaktiv, CPU-Rueckfall");
}

std::string statusText() { return statusText(currentStatus()); }

}  // namespace oxa::cuda_backend
