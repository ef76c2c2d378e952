// The frame around every public operation: it installs the worker pool, the
// GPU session and the search flags as the calling thread's context, relays
// progress reports with the resource and GPU texts added, completes the
// body's Result with hardware and counter data, rewords failures in
// confidential mode, and restores the context exactly as it found it.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "accel/cuda_backend.h"
#include "accel/gpu_session.h"
#include "base/execution_context.h"
#include "base/file_system_error.h"
#include "base/pool.h"
#include "base/records.h"
#include "platform/allocator_tuning.h"

namespace oxa {

// The only failure text a confidential operation shows: no file name, size
// or digest leaks through an exception message.
inline constexpr const char* kConfidentialFailureText =
    "Vertraulicher Archivvorgang fehlgeschlagen: Passwort, Archivintegritaet, Zielrechte und "
    "freien Arbeits-/Zielplatz pruefen. Keine fertige Ausgabe freigegeben.";
inline constexpr const char* kConfidentialItemText = "Vertraulicher Archivvorgang";

// Relay state of one operation; everything it points at outlives the body.
struct OperationRelay {
    const ProgressCallback* callback = nullptr;
    const Options* options = nullptr;
    gpu::Session* session = nullptr;
    const gpu::GpuStatus* gpuStart = nullptr;
};

// Passes one report on to the caller with item/detail hidden in confidential
// mode and escaped for display otherwise (escapeForMessage), and with
// Progress::resourceText and Progress::gpuText (this operation's counts).
void relayProgress(const OperationRelay& relay, const Progress& report);

// now with the six call and byte counters reduced by their start values. A
// counter below its start value belongs to a backend replaced meanwhile, which
// counted from 0: its whole value is new.
gpu::GpuStatus gpuDifference(const gpu::GpuStatus& now, const gpu::GpuStatus& start);

// Fills the frame's Result fields from fresh GPU and CUDA snapshots.
void finishOperationResult(Result& result, const Options& options, gpu::Session& session,
                           const gpu::GpuStatus& gpuStart, const cuda_backend::CudaStatus& cudaStart);

// The same with the "now" snapshots given instead of taken: the frame passes
// the session's and the backend's, tests pass figures of their own.
void finishOperationResult(Result& result, const Options& options, const gpu::GpuStatus& gpuStart,
                           const gpu::GpuStatus& gpuNow, const cuda_backend::CudaStatus& cudaStart,
                           const cuda_backend::CudaStatus& cudaNow);

// In confidential mode, releases GPU buffers and resets the CUDA backend when
// the operation leaves by an exception (the success path does it itself).
struct endOperationGpu {
    bool confidential;
    gpu::Session* session;
    bool finished = false;
    ~endOperationGpu();
};

namespace detail {

// Declared first in the frame, so that the memory of the pool's threads is
// freed too before it goes back to the system.
struct FreedMemoryReturn {
    FreedMemoryReturn() { platform::keepFreedBuffersMapped(); }
    ~FreedMemoryReturn() { platform::returnFreedMemory(); }
};

struct MinimumGainRestore {
    bool previous;
    ~MinimumGainRestore() { restoreMinimumGainFlag(previous); }
};

struct PoolContextRestore {
    parallel::SavedPool saved;
    ~PoolContextRestore() { parallel::restoreCurrentPool(std::move(saved)); }
};

struct GpuSessionRestore {
    std::shared_ptr<gpu::Session> previous;
    ~GpuSessionRestore() { restoreCurrentGpuSession(std::move(previous)); }
};

}  // namespace detail

// Runs body(relay) once inside the frame; body returns the operation's Result.
// The guards are declared in the order of the set-up, so unwinding restores
// GPU session, pool context, shuts the pool down, restores minimum gain, then
// returns the freed memory.
template <class Body>
Result runOperation(const Options& options, const ProgressCallback& callback, Body&& body) {
    const detail::FreedMemoryReturn memoryReturn;
    detail::MinimumGainRestore gainRestore{
        swapMinimumGainFlag(options.speed && !options.intensive)};

    std::shared_ptr<parallel::Pool> pool;
    if (options.parallel) pool = parallel::makePool(options.workers != 0 ? options.workers : 2);
    parallel::shutdownPoolGuard poolShutdown{pool};
    detail::PoolContextRestore poolRestore{
        parallel::swapCurrentPool(pool, options.ansParallel32, options.parallel)};

    const cuda_backend::CudaStatus cudaStart = cuda_backend::currentStatus();
    const std::shared_ptr<gpu::Session> session = gpu::Session::instance(options.useGpu);
    session->initializeLocked();
    const gpu::GpuStatus gpuStart = session->statusSnapshot();
    detail::GpuSessionRestore sessionRestore{swapCurrentGpuSession(session)};
    endOperationGpu gpuEnd{options.confidential, session.get()};

    const OperationRelay relayState{&callback, &options, session.get(), &gpuStart};
    const ProgressCallback relay = [&relayState](const Progress& report) {
        relayProgress(relayState, report);
    };

    try {
        Result result = std::forward<Body>(body)(relay);
        finishOperationResult(result, options, *session, gpuStart, cudaStart);
        if (options.confidential) {
            result.sourceDigest.clear();
            session->releaseBuffers();
            cuda_backend::Backend::reset();
        }
        gpuEnd.finished = true;
        return result;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::filesystem::filesystem_error& error) {
        // Every known query words its own failure; a library text that still
        // gets here would show English and perhaps a work path.
        if (options.confidential) throw std::runtime_error(kConfidentialFailureText);
        throw fileSystemError(error.code());
    } catch (const std::exception&) {
        if (options.confidential) throw std::runtime_error(kConfidentialFailureText);
        throw;
    }
}

}  // namespace oxa
