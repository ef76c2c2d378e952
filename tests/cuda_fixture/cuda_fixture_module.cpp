// A stand-in for the optional CUDA module, for tests only: the four exports of
// the module interface, coding the 32-lane rANS segments on the CPU, with
// faults switched on by OXA_CUDA_FIXTURE (comma-separated: create_fail,
// empty_error, abi=N, wrong_bytes=N, low_state=N, long_lane=N, run_fail=N,
// hold=N, where N counts the run calls from 1), a call log written to the
// file named by OXA_CUDA_FIXTURE_LOG, and a mark written to the file named by
// OXA_CUDA_FIXTURE_LOAD_MARK as soon as the loader maps the module (for the
// tests that place it where it must never be loaded from).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "accel/cuda_backend.h"

using oxa::cuda_backend::CudaDeviceInfo;
using oxa::cuda_backend::CudaSegmentDescriptor;

namespace {

constexpr std::uint32_t kLanes = 32;
constexpr std::uint32_t kLow = 1u << 23;
constexpr std::uint32_t kTotal = 4096;

struct Faults {
    bool createFail = false;
    bool emptyError = false;
    long abi = 1;
    long wrongBytes = 0, lowState = 0, longLane = 0, runFail = 0, hold = 0;
};

struct Device {
    Faults faults;
    std::mutex mutex;
    long calls = 0;
};

std::mutex holdMutex;
std::condition_variable holdSignal;
// A held run and the test's wait for it give up after this long, so that a
// test that never releases or never reaches the hold fails instead of hanging.
constexpr std::chrono::seconds kHoldLimit{60};
bool held = false;
bool released = false;

void logLine(const char* line) {
    const char* path = std::getenv("OXA_CUDA_FIXTURE_LOG");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line);
        std::fclose(f);
    }
}

Faults readFaults() {
    Faults faults;
    const char* text = std::getenv("OXA_CUDA_FIXTURE");
    std::string all = text ? text : "";
    std::size_t at = 0;
    while (at <= all.size()) {
        std::size_t end = all.find(',', at);
        if (end == std::string::npos) end = all.size();
        const std::string token = all.substr(at, end - at);
        const std::size_t eq = token.find('=');
        const std::string key = token.substr(0, eq);
        const long value = eq == std::string::npos ? 0 : std::atol(token.c_str() + eq + 1);
        if (key == "create_fail") faults.createFail = true;
        if (key == "empty_error") faults.emptyError = true;
        if (key == "abi") faults.abi = value;
        if (key == "wrong_bytes") faults.wrongBytes = value;
        if (key == "low_state") faults.lowState = value;
        if (key == "long_lane") faults.longLane = value;
        if (key == "run_fail") faults.runFail = value;
        if (key == "hold") faults.hold = value;
        at = end + 1;
    }
    return faults;
}

void setError(const Faults& faults, const char* text, char* error, std::uint32_t capacity) {
    if (capacity == 0) return;
    std::snprintf(error, capacity, "%s", faults.emptyError ? "" : text);
}

std::uint32_t laneSymbols(const CudaSegmentDescriptor& d, std::uint32_t lane) {
    return lane < d.symbolCount ? (d.symbolCount - lane + kLanes - 1) / kLanes : 0;
}

// rANS: 12-bit frequencies, 32-bit state renormalised bytewise at 2^23. Each
// lane is coded from its last symbol to its first and its bytes reversed, so
// the decoder reads them forwards.
bool encodeSegment(const std::uint8_t* in, std::uint8_t* out, CudaSegmentDescriptor& d) {
    for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
        std::uint8_t* bytes = out + d.targetOffset + std::size_t{lane} * d.laneCapacity;
        std::uint32_t x = kLow, n = 0;
        for (std::uint32_t c = laneSymbols(d, lane); c-- > 0;) {
            const std::uint8_t s = in[d.sourceOffset + lane + kLanes * c];
            const std::uint32_t f = d.frequencies[s];
            if (f == 0 || f > kTotal) return false;
            while (x >= f * ((kLow >> 12) << 8)) {
                if (n >= d.laneCapacity) return false;
                bytes[n++] = static_cast<std::uint8_t>(x);
                x >>= 8;
            }
            x = (x / f) * kTotal + d.cumulative[s] + x % f;
        }
        for (std::uint32_t i = 0; i < n / 2; ++i) std::swap(bytes[i], bytes[n - 1 - i]);
        d.laneLengths[lane] = n;
        d.laneStates[lane] = x;
    }
    return true;
}

bool decodeSegment(const std::uint8_t* in, std::uint8_t* out, const CudaSegmentDescriptor& d) {
    std::vector<std::uint8_t> slots(kTotal, 0);
    for (std::uint32_t s = 0; s < 256; ++s)
        for (std::uint32_t k = 0; k < d.frequencies[s]; ++k)
            if (d.cumulative[s] + k < kTotal) slots[d.cumulative[s] + k] = static_cast<std::uint8_t>(s);
    const std::uint8_t* bytes = in + d.sourceOffset;
    for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
        std::uint32_t x = d.laneStates[lane], j = 0;
        for (std::uint32_t k = lane; k < d.symbolCount; k += kLanes) {
            const std::uint32_t slot = x % kTotal;
            const std::uint8_t s = slots[slot];
            out[d.targetOffset + k] = s;
            x = (x / kTotal) * d.frequencies[s] + slot - d.cumulative[s];
            while (x < kLow) {
                if (j >= d.laneLengths[lane]) return false;
                x = (x << 8) | bytes[j++];
            }
        }
        bytes += d.laneLengths[lane];
    }
    return true;
}

// Runs when the module is mapped, before any export could be called.
__attribute__((constructor)) void markLoad() {
    const char* path = std::getenv("OXA_CUDA_FIXTURE_LOAD_MARK");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "loaded\n");
        std::fclose(f);
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* oxaCudaCreate(CudaDeviceInfo* info, char* error,
                                                           std::uint32_t capacity) {
    logLine("create");
    Faults faults = readFaults();
    if (faults.createFail) {
        setError(faults, "Fixture: kein Geraet", error, capacity);
        return nullptr;
    }
    auto* device = new Device;
    device->faults = faults;
    info->abiVersion = static_cast<std::uint32_t>(faults.abi);
    info->streams = 4;
    info->deviceMemory = 1ull << 30;
    std::snprintf(info->deviceName, sizeof info->deviceName, "Fixture CPU");
    return device;
}

__attribute__((visibility("default"))) void oxaCudaDestroy(void* handle) {
    logLine("destroy");
    delete static_cast<Device*>(handle);
}

__attribute__((visibility("default"))) int oxaCudaRun(void* handle, int decode, const std::uint8_t* input,
                                                      std::uint64_t, std::uint8_t* output, std::uint64_t,
                                                      CudaSegmentDescriptor* descriptors, std::uint32_t count,
                                                      char* error, std::uint32_t capacity) {
    logLine(decode ? "run decode" : "run encode");
    auto* device = static_cast<Device*>(handle);
    long call;
    {
        std::lock_guard lock(device->mutex);
        call = ++device->calls;
    }
    const Faults& faults = device->faults;
    if (call == faults.hold) {
        std::unique_lock lock(holdMutex);
        held = true;
        holdSignal.notify_all();
        holdSignal.wait_for(lock, kHoldLimit, [] { return released; });
    }
    if (call == faults.runFail) {
        setError(faults, "Fixture: Lauf fehlgeschlagen", error, capacity);
        return 0;
    }
    for (std::uint32_t n = 0; n < count; ++n) {
        const bool ok = decode ? decodeSegment(input, output, descriptors[n])
                               : encodeSegment(input, output, descriptors[n]);
        if (!ok) {
            setError(faults, "Fixture: Segment nicht codierbar", error, capacity);
            return 0;
        }
    }
    const CudaSegmentDescriptor& last = descriptors[count - 1];
    if (call == faults.wrongBytes) output[decode ? last.targetOffset : last.targetOffset + 1] ^= 0x20;
    if (call == faults.lowState) descriptors[count - 1].laneStates[5] = kLow - 1;
    if (call == faults.longLane) descriptors[count - 1].laneLengths[7] = last.laneCapacity + 1;
    return 1;
}

#ifndef OXA_FIXTURE_WITHOUT_INFO
__attribute__((visibility("default"))) int oxaCudaInfo(void* handle, CudaDeviceInfo* info) {
    logLine("info");
    (void)handle;
    info->infoStreams = 4;
    info->concurrentStreams = 2;
    info->moduleMemory = 65536;
    return 1;
}
#endif

// Test control: waits until a run call is held (at most kHoldLimit).
__attribute__((visibility("default"))) void oxaCudaFixtureWaitHeld() {
    std::unique_lock lock(holdMutex);
    holdSignal.wait_for(lock, kHoldLimit, [] { return held; });
}

__attribute__((visibility("default"))) void oxaCudaFixtureRelease() {
    std::lock_guard lock(holdMutex);
    released = true;
    holdSignal.notify_all();
}

}  // extern "C"
