// Loading the OpenCL ICD loader with dlopen and resolving the session's entry
// points; a missing library or entry point means "no OpenCL", never an error.
#include "accel/opencl_api.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace oxa::gpu {
namespace {

std::unique_ptr<OpenClApi> loadApi(const std::string& library) {
    // RTLD_LOCAL keeps the loader's symbols out of the global namespace.
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return nullptr;
    auto api = std::make_unique<OpenClApi>();
    bool complete = true;
    auto resolve = [&](auto& entry, const char* name, bool required) {
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(module, name));
        if (!entry && required) complete = false;
    };
#define OXA_CL_DEVICE(name) resolve(api->name, "cl" #name, true);
#define OXA_CL_COMPILER(name) resolve(api->name, "cl" #name, false);
    OXA_CL_DEVICE(GetPlatformIDs)
    OXA_CL_DEVICE(GetDeviceIDs)
    OXA_CL_DEVICE(GetDeviceInfo)
    OXA_CL_DEVICE(CreateContext)
    OXA_CL_DEVICE(ReleaseContext)
    OXA_CL_DEVICE(CreateCommandQueue)
    OXA_CL_DEVICE(ReleaseCommandQueue)
    OXA_CL_DEVICE(CreateBuffer)
    OXA_CL_DEVICE(ReleaseMemObject)
    OXA_CL_DEVICE(EnqueueWriteBuffer)
    OXA_CL_DEVICE(EnqueueCopyBuffer)
    OXA_CL_DEVICE(EnqueueFillBuffer)
    OXA_CL_DEVICE(EnqueueMapBuffer)
    OXA_CL_DEVICE(EnqueueUnmapMemObject)
    OXA_CL_DEVICE(EnqueueNDRangeKernel)
    OXA_CL_DEVICE(SetKernelArg)
    OXA_CL_DEVICE(Flush)
    OXA_CL_DEVICE(Finish)
    OXA_CL_DEVICE(GetEventInfo)
    OXA_CL_DEVICE(ReleaseEvent)
    OXA_CL_COMPILER(CreateProgramWithSource)
    OXA_CL_COMPILER(BuildProgram)
    OXA_CL_COMPILER(GetProgramBuildInfo)
    OXA_CL_COMPILER(ReleaseProgram)
    OXA_CL_COMPILER(CreateKernel)
    OXA_CL_COMPILER(ReleaseKernel)
    OXA_CL_COMPILER(GetKernelWorkGroupInfo)
#undef OXA_CL_DEVICE
#undef OXA_CL_COMPILER
    if (!complete) {
        // Nothing of it was called yet, so unloading is safe.
        dlclose(module);
        return nullptr;
    }
    return api;
}

}  // namespace

const OpenClApi* openClApi(const std::string& library) {
    static std::mutex mutex;
    // Intentionally never destroyed: drivers may still run threads at exit.
    static auto* loaded = new std::map<std::string, std::unique_ptr<OpenClApi>>();
    std::lock_guard lock(mutex);
    auto found = loaded->find(library);
    if (found == loaded->end()) found = loaded->emplace(library, loadApi(library)).first;
    return found->second.get();
}

void checkCl(cl_int code, const char* what) {
    if (code == CL_SUCCESS) return;
    throw std::runtime_error(std::string(what) + " (OpenCL-Fehler=" + std::to_string(code) + ")");
}

}  // namespace oxa::gpu
