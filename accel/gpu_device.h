// The OpenCL objects a GPU session holds once it has a device: context, queues,
// kernels, the field table, the single-shot buffers and the four pipeline
// slots. Only the session's own sources include this.
#pragma once

#include <cstdint>
#include <vector>

#include "accel/opencl_api.h"
#include "accel/gpu_session.h"

namespace oxa::gpu {

// One independent buffer set of the pipelined run, with its own in-order
// queue so that runs in different slots overlap on the device.
struct PipelineSlot {
    ClMemory input;
    ClMemory output;
    // Host-readable copy of the output, mapped once the run is done.
    ClMemory readback;
    ClMemory constants;
    ClEvent done;
    ClQueue queue;
    // Host copy of the input, padded to a multiple of 4.
    std::vector<std::uint8_t> hostBuffer;
    std::uint64_t inputCapacity = 0;
    std::uint64_t outputCapacity = 0;
    bool busy = false;

    // Wipes the host copy and, on the device, the buffers (which a CPU device
    // keeps in host memory), releases them and sets both capacities to 0.
    void release(const OpenClApi& api);
};

struct DeviceObjects {
    const OpenClApi* api = nullptr;
    cl_device_id deviceId = nullptr;
    ClContext context;
    ClQueue queue;
    ClProgram program;
    ClKernel transformKernel;
    ClKernel eccKernel;
    ClMemory singleInput;
    ClMemory singleOutput;
    ClMemory singleStaging;
    ClMemory parameterBuffer;
    ClMemory galoisBuffer;
    PipelineSlot slots[kPipelineSlots];
    std::uint64_t singleCapacity = 0;
    std::vector<std::uint8_t> singleHostBuffer;
    // Members are destroyed in reverse order: buffers and kernels before the
    // queues, the context last.
};

// Overwrites the bytes with zeros in a way the compiler keeps, then frees them.
void wipeAndFree(std::vector<std::uint8_t>& bytes);

}  // namespace oxa::gpu
