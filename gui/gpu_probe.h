// The GPU probe: once per process, on a thread of its own, the process-wide
// GPU session is initialised and its status line and hardware report are
// handed to the window (GuiState::gpuLine, gpuReport, then gpuReady). The
// refresh timer picks them up; the window never waits for the probe.
#pragma once

#include <functional>

#include "accel/gpu_session.h"

namespace oxa::gui {

struct GuiState;

// Where the probe gets the status from; tests replace it.
using GpuStatusQuery = std::function<oxa::gpu::GpuStatus()>;

// The process-wide session, initialised once (usable or not: the status
// record tells), and a snapshot of its status.
oxa::gpu::GpuStatus processGpuStatus();

// The probe's body. A standard exception becomes the line
// "GPU-Startpruefung nicht moeglich; CPU: " + its message; the report keeps
// what was made before the failure.
void probeGpu(GuiState& state, const GpuStatusQuery& query = processGpuStatus) noexcept;

// Starts GuiState::gpuThread with probeGpu; the window joins it at shutdown.
// Throws std::system_error when the thread cannot be started.
void startGpuProbe(GuiState& state, GpuStatusQuery query = processGpuStatus);

}  // namespace oxa::gui
