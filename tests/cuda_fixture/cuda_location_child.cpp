// The child process of the module-location test. The parent starts it with
// LD_LIBRARY_PATH and the working directory pointing at a folder that holds a
// marker liboxa_cuda.so; the loader reads LD_LIBRARY_PATH only at process
// start, so only a fresh process shows whether the backend could pick the
// marker up.
//   (no argument)  the backend loads; exit 0 when it found no module and the
//                  marker is not mapped, 1 otherwise
//   --control      loads "liboxa_cuda.so" by bare name as a program searching
//                  the library path would; exit 0 when that maps the marker
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "accel/cuda_backend.h"

int main(int argc, char** argv) {
    using namespace oxa::cuda_backend;
    if (argc > 1 && std::strcmp(argv[1], "--control") == 0) {
        void* module = ::dlopen(kModuleFileName, RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            std::fprintf(stderr, "marker not found on the library path: %s\n", ::dlerror());
            return 1;
        }
        return 0;
    }
    const bool ready = isReady();
    const CudaStatus status = currentStatus();
    const bool mapped = ::dlopen(kModuleFileName, RTLD_NOW | RTLD_NOLOAD) != nullptr;
    if (ready || mapped || status.statusText != kModuleMissingText) {
        std::fprintf(stderr, "ready %d, marker mapped %d, status \"%s\"\n", ready ? 1 : 0, mapped ? 1 : 0,
                     status.statusText.c_str());
        return 1;
    }
    return 0;
}
