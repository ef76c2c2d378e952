// What runs on the device and how work gets there: building the kernels and
// the field table, the single-shot buffers and run used by start tests and
// calibrations, the pipelined run through up to four slots, and the release of
// every buffer with the host copies wiped. Every function here runs with the
// session's mutex held; the pipelined run gives it up only while it waits.
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "accel/gpu_device.h"
#include "accel/gpu_kernels.h"
#include "accel/gpu_session.h"

namespace oxa::gpu {
namespace {

using Clock = std::chrono::steady_clock;

// If the staging copy of a single-shot run has not completed within this time, runOnce throws and
// the run is abandoned; the pipelined path has its own, longer limit below.
inline constexpr auto kReadbackLimit = std::chrono::seconds(5);
inline constexpr auto kPipelineLimit = std::chrono::seconds(10);
inline constexpr auto kPollSleep = std::chrono::microseconds(200);
// ensureBuffers refuses every single-shot run while the free budget is under 16 MiB, even when the
// existing buffers are already large enough.
inline constexpr std::uint64_t kMinSingleShotFreeBytes = 16 * kMiB;
// Slot count from the free budget at the first pipelined run: 256 MiB or more gives 4 slots, under
// 96 MiB gives 1, anything between gives 2.
inline constexpr std::uint64_t kFourSlotFreeBytes = 256 * kMiB;
inline constexpr std::uint64_t kTwoSlotFreeBytes = 96 * kMiB;
// A failed build's log is cut to this many bytes before it goes into the exception text.
inline constexpr std::size_t kMaxBuildLogBytes = 2000;

// Adds 3, then clears the two low bits: 5 becomes 8, 8 stays 8. All buffers are sized this way so
// that fills and copies cover whole 4-byte words.
constexpr std::uint64_t roundUp4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// The ECC kernel writes one 4-byte word per started block of kEccBlockBytesOnDevice input bytes,
// so one block plus one byte gives 8 output bytes; the transform keeps the input size.
std::uint64_t outputBytes(std::uint64_t n, bool ecc) {
    return ecc ? 4 * ((n + kEccBlockBytesOnDevice - 1) / kEccBlockBytesOnDevice) : n;
}

// One work group of kGroupSize items per started ECC block or per started kTransformGroupBytes of
// input, so a 1-byte input still launches one full group.
std::size_t globalWorkItems(std::uint64_t n, bool ecc) {
    const std::uint64_t groups = ecc ? (n + kEccBlockBytesOnDevice - 1) / kEccBlockBytesOnDevice
                                     : (n + kTransformGroupBytes - 1) / kTransformGroupBytes;
    return static_cast<std::size_t>(groups * kGroupSize);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A null handle that comes with a success code is still reported as an allocation failure; the
// handle is released through ReleaseMemObject when the returned owner goes away.
ClMemory makeBuffer(const DeviceObjects& d, cl_mem_flags flags, std::uint64_t bytes, void* initial,
                    const char* what) {
    cl_int code = CL_SUCCESS;
    cl_mem memory = d.api->CreateBuffer(d.context.get(), flags, bytes, initial, &code);
    checkCl(code, what);
    if (!memory) checkCl(CL_MEM_OBJECT_ALLOCATION_FAILURE, what);
    ClMemory owner;
    owner.adopt(memory, d.api->ReleaseMemObject);
    return owner;
}

// Zero-fills a device buffer (a CPU device keeps it in host memory) and
// releases it; the release takes effect once the fill is done. Never throws.
void wipeAndRelease(const OpenClApi& api, cl_command_queue queue, ClMemory& memory, std::uint64_t bytes) {
    // The fill pattern is one 4-byte word, so the fill length is cut down to a multiple of 4, and
    // buffers under 4 bytes are not filled. Flush sends the fill to the device ahead of the
    // release. A fill that cannot be queued is skipped, and the buffer is released all the same.
    if (memory && queue && bytes >= 4) {
        const cl_uint zero = 0;
        if (api.EnqueueFillBuffer(queue, memory.get(), &zero, sizeof zero, 0, bytes & ~std::uint64_t{3}, 0,
                                  nullptr, nullptr) == CL_SUCCESS)
            api.Flush(queue);
    }
    memory.reset();
}

void setArguments(const OpenClApi& api, cl_kernel kernel, cl_mem parameters, cl_mem source,
                  cl_mem destination, cl_mem galois) {
    // Each step runs only after the one before it succeeded, and the first failing code is the one
    // reported; argument 3, the field table, is set only when one is passed, so the transform
    // kernel gets three arguments.
    cl_int code = api.SetKernelArg(kernel, 0, sizeof(cl_mem), &parameters);
    if (code == CL_SUCCESS) code = api.SetKernelArg(kernel, 1, sizeof(cl_mem), &source);
    if (code == CL_SUCCESS) code = api.SetKernelArg(kernel, 2, sizeof(cl_mem), &destination);
    if (code == CL_SUCCESS && galois) code = api.SetKernelArg(kernel, 3, sizeof(cl_mem), &galois);
    checkCl(code, "OpenCL-Kernelargumente");
}

// The execution status of a command: CL_COMPLETE (0), a positive state while
// pending, or a negative error (the command was aborted, as on device loss).
cl_int executionStatus(const OpenClApi& api, const ClEvent& event, const char* pollName, const char* lostName) {
    // A failed query is reported under pollName. A negative state, meaning the command was
    // aborted, is reported under lostName, so callers only ever see CL_COMPLETE or a pending
    // state.
    cl_int state = CL_QUEUED;
    checkCl(api.GetEventInfo(event.get(), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof state, &state, nullptr),
            pollName);
    if (state < 0) checkCl(state, lostName);
    return state;
}

// Copies `bytes` bytes out of a host-readable buffer; the map waits for the
// commands queued before it.
void readMapped(const OpenClApi& api, cl_command_queue queue, const ClMemory& memory, std::uint64_t mapBytes,
                std::uint8_t* out, std::uint64_t bytes, const char* what) {
    // The map blocks, so the bytes are ready once it returns. The padded mapBytes are mapped, but
    // only `bytes` are copied, so the padding never reaches the caller.
    cl_int code = CL_SUCCESS;
    void* mapped = api.EnqueueMapBuffer(queue, memory.get(), CL_TRUE, CL_MAP_READ, 0, mapBytes, 0, nullptr,
                                        nullptr, &code);
    checkCl(code, what);
    if (bytes) std::memcpy(out, mapped, bytes);
    checkCl(api.EnqueueUnmapMemObject(queue, memory.get(), mapped, 0, nullptr, nullptr), what);
}

}  // namespace

// Swapping with an empty vector frees the capacity too, which clear() would keep.
void wipeAndFree(std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    std::vector<std::uint8_t>().swap(bytes);
}

// The device buffers are filled on the slot's own queue, and readback is sized like output. The
// constants buffer and the event are only released, with no fill. The queue is kept for later
// runs.
void PipelineSlot::release(const OpenClApi& api) {
    wipeAndFree(hostBuffer);
    wipeAndRelease(api, queue.get(), input, inputCapacity);
    wipeAndRelease(api, queue.get(), output, outputCapacity);
    wipeAndRelease(api, queue.get(), readback, outputCapacity);
    constants.reset();
    done.reset();
    inputCapacity = 0;
    outputCapacity = 0;
}

// Builds the kernel source as OpenCL C 1.2 and creates the transform and ECC kernels. If the build
// fails, the exception carries the first part of the device's build log.
void Session::compileKernels() {
    DeviceObjects& d = *device;
    const OpenClApi& api = *d.api;
    const char* source = kernelSource();
    const std::size_t length = std::strlen(source);
    cl_int code = CL_SUCCESS;
    cl_program program = api.CreateProgramWithSource(d.context.get(), 1, &source, &length, &code);
    checkCl(code, "OpenCL-Programm");
    // The program is owned before the build, so a failed build still releases it when the
    // exception unwinds.
    d.program.adopt(program, api.ReleaseProgram);
    code = api.BuildProgram(program, 1, &d.deviceId, "-cl-std=CL1.2", nullptr, nullptr);
    if (code != CL_SUCCESS) {
        std::string message = "OpenCL-C-Compilerfehler";
        std::size_t logBytes = 0;
        if (api.GetProgramBuildInfo(program, d.deviceId, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logBytes) ==
                CL_SUCCESS &&
            logBytes > 1) {
            std::string log(logBytes, '\0');
            if (api.GetProgramBuildInfo(program, d.deviceId, CL_PROGRAM_BUILD_LOG, logBytes, log.data(),
                                        nullptr) == CL_SUCCESS) {
                // strlen stops at the first NUL, so padding the driver adds after the text is
                // dropped before the length cap is applied.
                log.resize(std::min(std::strlen(log.c_str()), kMaxBuildLogBytes));
                if (!log.empty()) message += ": " + log;
            }
        }
        throw std::runtime_error(message);
    }
    for (auto [name, kernel] : {std::pair{kTransformKernelName, &d.transformKernel},
                                std::pair{kEccKernelName, &d.eccKernel}}) {
        cl_kernel created = api.CreateKernel(program, name, &code);
        checkCl(code, "OpenCL-Kernel");
        kernel->adopt(created, api.ReleaseKernel);
        std::size_t groupLimit = 0;
        checkCl(api.GetKernelWorkGroupInfo(created, d.deviceId, CL_KERNEL_WORK_GROUP_SIZE, sizeof groupLimit,
                                           &groupLimit, nullptr),
                "OpenCL-Kernel");
        // Every dispatch uses a local size of kGroupSize, so a kernel whose device limit is lower
        // is rejected here instead of failing at its first run.
        if (groupLimit < kGroupSize) checkCl(CL_INVALID_WORK_GROUP_SIZE, "OpenCL-Kernel");
    }
}

// The table is copied into the buffer when it is created, so the host vector may go out of scope.
// The parameter buffer is left unfilled; runOnce writes it before each dispatch.
void Session::buildGaloisBuffer() {
    DeviceObjects& d = *device;
    std::vector<std::uint32_t> table = buildGaloisTable();
    d.galoisBuffer = makeBuffer(d, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, kGaloisTableBytes, table.data(),
                                "GPU-ECC-Tabelle");
    d.parameterBuffer = makeBuffer(d, CL_MEM_READ_ONLY, kParameterBytes, nullptr, "GPU-Parameter");
    status.workBufferBytes = kGaloisTableBytes;
}

// Recomputes the figure from scratch: the field table if it exists, twice the single-shot
// capacity, and each slot's input and output capacity.
void Session::updateWorkBufferBytes() {
    std::uint64_t bytes = device && device->galoisBuffer ? kGaloisTableBytes : 0;
    if (device) {
        bytes += 2 * device->singleCapacity;
        for (const PipelineSlot& slot : device->slots) bytes += slot.inputCapacity + slot.outputCapacity;
    }
    status.workBufferBytes = bytes;
}

// The budget is probed before the size check, so a shrinking budget can refuse even a size that
// fits. Example: n = 1,000,001 gives a = 1,000,004, which needs at least 4,000,016 free bytes as
// well as the 16 MiB floor.
void Session::ensureBuffers(std::uint64_t n) {
    if (n == 0 || n > kMaxOffloadBytes) throw std::runtime_error("GPU: Blockgroesse ungueltig");
    queryBudget();
    const std::uint64_t free = freeBudget();
    if (free < kMinSingleShotFreeBytes) throw std::runtime_error("GPU-Budget knapp; CPU-Rueckfall");
    DeviceObjects& d = *device;
    const std::uint64_t a = roundUp4(n);
    if (d.singleCapacity >= a) return;
    if (free / 2 < 2 * a) throw std::runtime_error("GPU-Arbeitspuffer passen nicht ins Budget");
    const OpenClApi& api = *d.api;
    wipeAndRelease(api, d.queue.get(), d.singleInput, d.singleCapacity);
    wipeAndRelease(api, d.queue.get(), d.singleOutput, d.singleCapacity);
    wipeAndRelease(api, d.queue.get(), d.singleStaging, d.singleCapacity);
    wipeAndFree(d.singleHostBuffer);
    // The capacity drops to 0 before the new buffers exist, so if an allocation throws, the next
    // call allocates again instead of using the released buffers.
    d.singleCapacity = 0;
    status.workBufferBytes = kGaloisTableBytes;
    d.singleInput = makeBuffer(d, CL_MEM_READ_ONLY, a, nullptr, "GPU-Eingang");
    d.singleOutput = makeBuffer(d, CL_MEM_READ_WRITE, a, nullptr, "GPU-Ausgang");
    d.singleStaging = makeBuffer(d, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, a, nullptr, "GPU-Staging");
    d.singleCapacity = a;
    status.workBufferBytes = kGaloisTableBytes + 2 * a;
    d.singleHostBuffer.resize(a);
}

// Takes an empty input back at once, without touching the device. Otherwise the run is a blocking
// upload, a dispatch, a copy into the host-allocated staging buffer, a poll until that copy
// completes, and a mapped read.
std::vector<std::uint8_t> Session::runOnce(std::span<const std::uint8_t> input, std::uint32_t kind,
                                           std::uint32_t width, bool inverse, bool ecc) {
    const std::uint64_t n = input.size();
    if (n == 0) return {};
    ensureBuffers(n);
    DeviceObjects& d = *device;
    const OpenClApi& api = *d.api;
    cl_command_queue queue = d.queue.get();
    const std::uint64_t a = roundUp4(n);
    std::memcpy(d.singleHostBuffer.data(), input.data(), n);
    // The tail up to the next multiple of 4 is zeroed, so the last word the device reads holds no
    // bytes of an earlier, longer input in the reused host buffer.
    std::fill(d.singleHostBuffer.begin() + static_cast<std::ptrdiff_t>(n),
              d.singleHostBuffer.begin() + static_cast<std::ptrdiff_t>(a), 0);
    checkCl(api.EnqueueWriteBuffer(queue, d.singleInput.get(), CL_TRUE, 0, a, d.singleHostBuffer.data(), 0,
                                   nullptr, nullptr),
            "GPU-Eingang");
    // The layout the kernels read: byte count, width, inverse flag (0 or 1), and kind.
    const cl_uint parameters[4] = {static_cast<cl_uint>(n), width, inverse ? 1u : 0u, kind};
    checkCl(api.EnqueueWriteBuffer(queue, d.parameterBuffer.get(), CL_TRUE, 0, sizeof parameters, parameters, 0,
                                   nullptr, nullptr),
            "GPU-Parameter");
    cl_kernel kernel = ecc ? d.eccKernel.get() : d.transformKernel.get();
    setArguments(api, kernel, d.parameterBuffer.get(), d.singleInput.get(), d.singleOutput.get(),
                 ecc ? d.galoisBuffer.get() : nullptr);
    const std::size_t global = globalWorkItems(n, ecc);
    const std::size_t local = kGroupSize;
    checkCl(api.EnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, &local, 0, nullptr, nullptr),
            "GPU-Dispatch");
    const std::uint64_t m = outputBytes(n, ecc);
    ClEvent copied;
    cl_event event = nullptr;
    checkCl(api.EnqueueCopyBuffer(queue, d.singleOutput.get(), d.singleStaging.get(), 0, 0, roundUp4(m), 0,
                                  nullptr, &event),
            "GPU-Staging");
    // The copy's event is the only completion signal polled, and the in-order queue completes the
    // kernel first.
    copied.adopt(event, api.ReleaseEvent);
    const Clock::time_point start = Clock::now();
    checkCl(api.Flush(queue), "GPU-Readback");
    // Polls with yield instead of sleep, which keeps the lock held for the whole wait; a lost
    // device ends the loop through executionStatus.
    while (executionStatus(api, copied, "GPU-Readback", "GPU-Geraet verloren") != CL_COMPLETE) {
        if (Clock::now() - start > kReadbackLimit) throw std::runtime_error("GPU-Readback-Zeitlimit; CPU-Rueckfall");
        std::this_thread::yield();
    }
    std::vector<std::uint8_t> result(m);
    readMapped(api, queue, d.singleStaging, roundUp4(m), result.data(), m, "GPU-Readback");
    // The false flag tells the test seam that this result comes from the single-shot path.
    if (seams.alterReadback) seams.alterReadback(result, false);
    return result;
}

// Reuses the slot only when both capacities suffice. Otherwise half the free budget must hold the
// input plus two output-sized buffers (output and readback); for example, a = 1,024 and b = 2,048
// need 10,240 free bytes.
void Session::ensureSlotBuffers(std::size_t index, std::uint64_t inputBytes, std::uint64_t outputBytes) {
    DeviceObjects& d = *device;
    PipelineSlot& slot = d.slots[index];
    const std::uint64_t a = roundUp4(inputBytes);
    const std::uint64_t b = roundUp4(outputBytes);
    if (slot.inputCapacity >= a && slot.outputCapacity >= b) return;
    queryBudget();
    if (freeBudget() / 2 < a + 2 * b) throw std::runtime_error("GPU-Pipeline: Speicherbudget knapp");
    const OpenClApi& api = *d.api;
    slot.release(api);
    if (!slot.queue) {
        cl_int code = CL_SUCCESS;
        cl_command_queue queue = api.CreateCommandQueue(d.context.get(), d.deviceId, 0, &code);
        checkCl(code, "Pipeline-Warteschlange");
        slot.queue.adopt(queue, api.ReleaseCommandQueue);
    }
    slot.input = makeBuffer(d, CL_MEM_READ_ONLY, a, nullptr, "Pipeline-Eingang");
    slot.output = makeBuffer(d, CL_MEM_READ_WRITE, b, nullptr, "Pipeline-Ausgang");
    slot.readback = makeBuffer(d, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, b, nullptr, "Pipeline-Ruecklesen");
    slot.constants = makeBuffer(d, CL_MEM_READ_ONLY, kParameterBytes, nullptr, "Pipeline-Konstanten");
    // The capacities are set only after all four buffers exist. release() has already zeroed them,
    // so a failed allocation leaves the slot marked empty.
    slot.inputCapacity = a;
    slot.outputCapacity = b;
    slot.hostBuffer.resize(a);
    updateWorkBufferBytes();
}

std::vector<std::uint8_t> Session::runPipelined(std::span<const std::uint8_t> input, std::uint32_t kind,
                                                std::uint32_t width, bool inverse, bool ecc, Lock& lock) {
    queryBudget();
    if (status.slotCount == 0) {
        const std::uint64_t free = freeBudget();
        // For example, 100 MiB free gives 2 slots and 300 MiB gives 4. The count then stays fixed
        // for the session.
        status.slotCount = free >= kFourSlotFreeBytes ? 4 : free < kTwoSlotFreeBytes ? 1 : 2;
    }
    const Clock::time_point waitStart = Clock::now();
    ++status.pipelineRuns;
    DeviceObjects& d = *device;
    auto freeSlot = [&]() -> PipelineSlot* {
        for (std::uint32_t i = 0; i < status.slotCount; ++i)
            if (!d.slots[i].busy) return &d.slots[i];
        return nullptr;
    };
    // The wait releases the lock, and it wakes when a slot among the first slotCount frees up or
    // when the session has been switched off.
    slotFreed.wait(lock, [&] { return !usable || freeSlot(); });
    status.slotWaitSeconds += secondsSince(waitStart);
    if (!usable) throw std::runtime_error("GPU-Pipeline deaktiviert");
    // The predicate has just proved that a free slot exists, so the pointer is not null.
    PipelineSlot& slot = *freeSlot();
    slot.busy = true;
    ++status.activeSlots;
    status.peakSlots = std::max(status.peakSlots, status.activeSlots);
    // notify_all wakes both runs waiting for a slot and releaseBuffersLocked, which waits for
    // activeSlots to reach zero.
    auto leaveSlot = [&] {
        slot.busy = false;
        --status.activeSlots;
        slotFreed.notify_all();
    };
    try {
        const std::uint64_t n = input.size();
        const std::uint64_t m = outputBytes(n, ecc);
        ensureSlotBuffers(static_cast<std::size_t>(&slot - d.slots), n, m);
        const OpenClApi& api = *d.api;
        cl_command_queue queue = slot.queue.get();
        const std::uint64_t a = roundUp4(n);
        std::memcpy(slot.hostBuffer.data(), input.data(), n);
        std::fill(slot.hostBuffer.begin() + static_cast<std::ptrdiff_t>(n),
                  slot.hostBuffer.begin() + static_cast<std::ptrdiff_t>(a), 0);
        // Blocking uploads on the slot's own queue wait for nothing else, and
        // leave no host memory that the device could read later.
        checkCl(api.EnqueueWriteBuffer(queue, slot.input.get(), CL_TRUE, 0, a, slot.hostBuffer.data(), 0,
                                       nullptr, nullptr),
                "Pipeline-Eingang");
        const cl_uint parameters[4] = {static_cast<cl_uint>(n), width, inverse ? 1u : 0u, kind};
        checkCl(api.EnqueueWriteBuffer(queue, slot.constants.get(), CL_TRUE, 0, sizeof parameters, parameters,
                                       0, nullptr, nullptr),
                "Pipeline-Konstanten");
        cl_kernel kernel = ecc ? d.eccKernel.get() : d.transformKernel.get();
        // Arguments are captured when the kernel is queued, so the shared
        // kernel object is free again once this locked stretch ends.
        setArguments(api, kernel, slot.constants.get(), slot.input.get(), slot.output.get(),
                     ecc ? d.galoisBuffer.get() : nullptr);
        const std::size_t global = globalWorkItems(n, ecc);
        const std::size_t local = kGroupSize;
        checkCl(api.EnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, &local, 0, nullptr, nullptr),
                "Pipeline-Dispatch");
        cl_event event = nullptr;
        checkCl(api.EnqueueCopyBuffer(queue, slot.output.get(), slot.readback.get(), 0, 0, roundUp4(m), 0,
                                      nullptr, &event),
                "Pipeline-Ruecklesen");
        slot.done.adopt(event, api.ReleaseEvent);
        checkCl(api.Flush(queue), "Pipeline-Ereignis");
        const Clock::time_point submitted = Clock::now();
        // The seam is copied and cleared by exchange, so it runs exactly once per run, outside the
        // lock.
        std::function<void()> inFlight = seams.whileInFlight;
        while (executionStatus(api, slot.done, "Pipeline-Ereignis", "Pipeline-Geraet") != CL_COMPLETE) {
            if (Clock::now() - submitted > kPipelineLimit) throw std::runtime_error("GPU-Pipeline-Zeitlimit");
            // The slot is marked busy and every queued command is in the
            // slot's own queue, so other runs may use the session meanwhile.
            lock.unlock();
            if (inFlight) {
                std::exchange(inFlight, nullptr)();
            } else {
                std::this_thread::sleep_until(Clock::now() + kPollSleep);
            }
            lock.lock();
        }
        if (inFlight) {
            // Finished before the first poll: the seam still sees the run in
            // its slot, before the result is taken.
            lock.unlock();
            inFlight();
            lock.lock();
        }
        // Measured from submission to the poll that saw completion, so it includes up to one poll
        // sleep.
        status.pipelineGpuSeconds += secondsSince(submitted);
        std::vector<std::uint8_t> result(m);
        readMapped(api, queue, slot.readback, roundUp4(m), result.data(), m, "Pipeline-Map");
        if (seams.alterReadback) seams.alterReadback(result, true);
        // The slot is freed only after the result has been copied out of the mapped readback
        // buffer; its buffers stay allocated for the next run.
        leaveSlot();
        return result;
    } catch (...) {
        leaveSlot();
        // One failed run switches pipelining off for every later run; runs woken by leaveSlot then
        // see this and throw.
        usable = false;  // runs waiting for a slot wake up and give up
        throw;
    }
}

// Waits, with the lock released, until no slot is busy, then wipes and releases every slot and the
// single-shot buffers. The field table and the parameter buffer stay, so the figure afterwards
// counts only the table.
void Session::releaseBuffersLocked(Lock& lock) {
    slotFreed.wait(lock, [&] { return status.activeSlots == 0; });
    if (device) {
        DeviceObjects& d = *device;
        const OpenClApi& api = *d.api;
        for (PipelineSlot& slot : d.slots) slot.release(api);
        wipeAndFree(d.singleHostBuffer);
        wipeAndRelease(api, d.queue.get(), d.singleInput, d.singleCapacity);
        wipeAndRelease(api, d.queue.get(), d.singleOutput, d.singleCapacity);
        wipeAndRelease(api, d.queue.get(), d.singleStaging, d.singleCapacity);
        d.singleCapacity = 0;
    }
    updateWorkBufferBytes();
}

}  // namespace oxa::gpu
