// Non-template parts of the operation frame: the progress relay, the
// completion of the Result and the confidential GPU clean-up guard.
#include "engine/operation_frame.h"

#include "base/message_text.h"

namespace oxa {
namespace {

// Counters only grow within one session or backend; a backend replaced during
// the operation starts again at 0, and then everything it counted is new.
std::uint64_t grown(std::uint64_t now, std::uint64_t start) {
    // Example: start 10 and now 15 give 5. Start 10 and now 7 mean a replaced backend and give 7.
    return now >= start ? now - start : now;
}

}  // namespace

gpu::GpuStatus gpuDifference(const gpu::GpuStatus& now, const gpu::GpuStatus& start) {
    // Fields other than the six counters, such as buffer sizes, keep their current values.
    gpu::GpuStatus difference = now;
    difference.packCalls = grown(now.packCalls, start.packCalls);
    difference.unpackCalls = grown(now.unpackCalls, start.unpackCalls);
    difference.eccCreateCalls = grown(now.eccCreateCalls, start.eccCreateCalls);
    difference.eccCheckCalls = grown(now.eccCheckCalls, start.eccCheckCalls);
    difference.eccWords = grown(now.eccWords, start.eccWords);
    difference.gpuBytes = grown(now.gpuBytes, start.gpuBytes);
    return difference;
}

void relayProgress(const OperationRelay& relay, const Progress& report) {
    // Both the pointer and the callable it points at must be set.
    if (!relay.callback || !*relay.callback) return;
    Progress copy = report;
    // In confidential mode, entry names and details never reach the caller; a fixed text stands in
    // for the item.
    if (relay.options->confidential) {
        copy.item = kConfidentialItemText;
        copy.detail.clear();
    } else {
        // Items name entries of the tree or the archive: shown escaped.
        copy.item = escapeForMessage(report.item);
        copy.detail = escapeForMessage(report.detail);
    }
    copy.resourceText = relay.options->resourcePlanText;
    // The GPU text shows only this operation's counts, measured against the snapshot taken when
    // the frame started.
    copy.gpuText = gpu::statusText(gpuDifference(relay.session->statusSnapshot(), *relay.gpuStart));
    (*relay.callback)(copy);
}

void finishOperationResult(Result& result, const Options& options, gpu::Session& session,
                           const gpu::GpuStatus& gpuStart, const cuda_backend::CudaStatus& cudaStart) {
    const gpu::GpuStatus gpuNow = session.statusSnapshot();
    const cuda_backend::CudaStatus cudaNow = cuda_backend::currentStatus();
    finishOperationResult(result, options, gpuStart, gpuNow, cudaStart, cudaNow);
}

void finishOperationResult(Result& result, const Options& options, const gpu::GpuStatus& gpuStart,
                           const gpu::GpuStatus& gpuNow, const cuda_backend::CudaStatus& cudaStart,
                           const cuda_backend::CudaStatus& cudaNow) {
    const gpu::GpuStatus gpuDelta = gpuDifference(gpuNow, gpuStart);
    result.resourceText = options.resourcePlanText;
    result.gpuText = gpu::statusText(gpuDelta);
    // A worker count of 0 is reported as 1 thread.
    result.threads = options.workers != 0 ? options.workers : 1;
    result.cacheBytes = options.cacheBytes;
    result.indexBytes = options.indexBytes;

    // Accelerated pack calls add the CUDA encode delta to the GPU ECC-create and pack deltas: 2, 3
    // and 4 give 9.
    result.acceleratedPackCalls = grown(cudaNow.encodeCalls, cudaStart.encodeCalls) +
                                  gpuDelta.eccCreateCalls + gpuDelta.packCalls;
    result.acceleratedUnpackCalls = grown(cudaNow.decodeCalls, cudaStart.decodeCalls) +
                                    gpuDelta.eccCheckCalls + gpuDelta.unpackCalls;
    result.acceleratedBytes = grown(cudaNow.bytes, cudaStart.bytes) + gpuDelta.gpuBytes;
    // Buffer bytes are current levels, not differences from the start.
    result.acceleratorBufferBytes = gpuNow.workBufferBytes + cudaNow.moduleMemory;
}

endOperationGpu::~endOperationGpu() {
    // Nothing happens when the body finished, outside confidential mode, or without a session.
    if (finished || !confidential || !session) return;
    session->releaseBuffers();
    cuda_backend::Backend::reset();
}

}  // namespace oxa
