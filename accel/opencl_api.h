// The OpenCL entry points the GPU session uses, resolved at run time from the
// system's ICD loader so that the program starts and works where no OpenCL is
// installed, plus a small owner for OpenCL objects. Nothing here links OpenCL.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <string>
#include <utility>

namespace oxa::gpu {

inline constexpr char kOpenClLibrary[] = "libOpenCL.so.1";

// Function pointers, typed after the standard declarations (which are only
// used for their types). The device group is required; the compiler group may
// be incomplete, which the session reports as a missing compiler.
struct OpenClApi {
#define OXA_CL_ENTRY(name) decltype(&::cl##name) name = nullptr;
    OXA_CL_ENTRY(GetPlatformIDs)
    OXA_CL_ENTRY(GetDeviceIDs)
    OXA_CL_ENTRY(GetDeviceInfo)
    OXA_CL_ENTRY(CreateContext)
    OXA_CL_ENTRY(ReleaseContext)
    OXA_CL_ENTRY(CreateCommandQueue)
    OXA_CL_ENTRY(ReleaseCommandQueue)
    OXA_CL_ENTRY(CreateBuffer)
    OXA_CL_ENTRY(ReleaseMemObject)
    OXA_CL_ENTRY(EnqueueWriteBuffer)
    OXA_CL_ENTRY(EnqueueCopyBuffer)
    OXA_CL_ENTRY(EnqueueFillBuffer)
    OXA_CL_ENTRY(EnqueueMapBuffer)
    OXA_CL_ENTRY(EnqueueUnmapMemObject)
    OXA_CL_ENTRY(EnqueueNDRangeKernel)
    OXA_CL_ENTRY(SetKernelArg)
    OXA_CL_ENTRY(Flush)
    OXA_CL_ENTRY(Finish)
    OXA_CL_ENTRY(GetEventInfo)
    OXA_CL_ENTRY(ReleaseEvent)
    // Compiler group.
    OXA_CL_ENTRY(CreateProgramWithSource)
    OXA_CL_ENTRY(BuildProgram)
    OXA_CL_ENTRY(GetProgramBuildInfo)
    OXA_CL_ENTRY(ReleaseProgram)
    OXA_CL_ENTRY(CreateKernel)
    OXA_CL_ENTRY(ReleaseKernel)
    OXA_CL_ENTRY(GetKernelWorkGroupInfo)
#undef OXA_CL_ENTRY

    bool hasCompiler() const {
        return CreateProgramWithSource && BuildProgram && GetProgramBuildInfo && ReleaseProgram &&
               CreateKernel && ReleaseKernel && GetKernelWorkGroupInfo;
    }
};

// The entry points of the named library, loaded once per process and name and
// kept until the process ends (an ICD loader is not safe to unload while its
// drivers may hold threads). nullptr when the library cannot be loaded or lacks
// one of the device entry points. Thread-safe.
const OpenClApi* openClApi(const std::string& library);

// Owns one OpenCL object and releases it exactly once through the API's
// release function. Releasing a buffer with commands still queued on it is
// allowed: the implementation frees it when they are done.
template <class Handle>
class ClOwner {
public:
    using ReleaseFunction = cl_int (*)(Handle);
    ClOwner() = default;
    ClOwner(const ClOwner&) = delete;
    ClOwner& operator=(const ClOwner&) = delete;
    ClOwner(ClOwner&& other) noexcept { *this = std::move(other); }
    ClOwner& operator=(ClOwner&& other) noexcept {
        if (this != &other) {
            reset();
            std::swap(handle, other.handle);
            std::swap(release, other.release);
        }
        return *this;
    }
    ~ClOwner() { reset(); }

    void reset() noexcept {
        if (handle && release) release(handle);
        handle = nullptr;
    }
    void adopt(Handle h, ReleaseFunction r) noexcept {
        reset();
        handle = h;
        release = r;
    }
    Handle get() const noexcept { return handle; }
    explicit operator bool() const noexcept { return handle != nullptr; }

private:
    Handle handle = nullptr;
    ReleaseFunction release = nullptr;
};

using ClContext = ClOwner<cl_context>;
using ClQueue = ClOwner<cl_command_queue>;
using ClMemory = ClOwner<cl_mem>;
using ClProgram = ClOwner<cl_program>;
using ClKernel = ClOwner<cl_kernel>;
using ClEvent = ClOwner<cl_event>;

// Does nothing for CL_SUCCESS; otherwise throws std::runtime_error with
// what + " (OpenCL-Fehler=" + the code as a signed decimal number + ")".
void checkCl(cl_int code, const char* what);

}  // namespace oxa::gpu
