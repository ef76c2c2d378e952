// The GPU probe thread's body.
#include "gui/gpu_probe.h"

#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "gui/gui_state.h"

namespace oxa::gui {

oxa::gpu::GpuStatus processGpuStatus() {
    const std::shared_ptr<oxa::gpu::Session> session = oxa::gpu::Session::instance(true);
    session->initializeLocked();
    return session->statusSnapshot();
}

void probeGpu(GuiState& state, const GpuStatusQuery& query) noexcept {
    std::string line;
    std::string report;
    try {
        try {
            const oxa::gpu::GpuStatus status = query();
            line = oxa::gpu::statusText(status);
            report = oxa::gpu::adapterReport(status);
        } catch (const std::exception& error) {
            line = std::string("GPU-Startpruefung nicht moeglich; CPU: ") + error.what();
        }
        std::lock_guard lock(state.stateMutex);
        state.gpuLine = std::move(line);
        state.gpuReport = std::move(report);
    } catch (...) {
        // No memory for the texts: the window keeps its initial GPU line.
        return;
    }
    // Set after the lock is released, so the timer that takes the flag finds
    // both texts complete.
    state.gpuReady.exchange(true);
}

void startGpuProbe(GuiState& state, GpuStatusQuery query) {
    state.gpuThread = std::thread([&state, query = std::move(query)] { probeGpu(state, query); });
}

}  // namespace oxa::gui
