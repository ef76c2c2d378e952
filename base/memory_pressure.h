// The process-wide memory-pressure question that work-file caches ask inside
// their access loops. The resource planner, which owns the probe, installs its
// answer here; until something is installed there is never pressure. Keeping
// only the question here lets the ground floor stay free of the planner.
#pragma once

namespace oxa {

using MemoryPressureQuery = bool (*)();

// Replaces the installed query; nullptr removes it. Thread-safe.
void installMemoryPressureQuery(MemoryPressureQuery query) noexcept;

// The installed query's answer, false when none is installed.
bool currentMemoryPressure();

}  // namespace oxa
