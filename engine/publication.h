// Publication of a finished output: one move that never replaces anything
// already at the destination and reaches the disk before it is reported, and
// the seconds-since-start figure that every body and driver reports.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/records.h"

namespace oxa {

using SteadyTime = std::chrono::steady_clock::time_point;

// Throws Cancelled when the flag is set, then moves work (a file or a folder)
// onto destination without replacing anything there; a cancel set while the
// work is synced before the move also throws Cancelled, and nothing is
// moved. A failed move throws "Ziel kann nicht freigegeben werden. Es
// existiert bereits oder ist gesperrt. Windows-Fehler " + the Windows code
// of the failure. Once the move has happened the output is published, even
// if the folder sync after it fails.
void publishOutput(const std::filesystem::path& work, const std::filesystem::path& destination,
                   CancelFlag cancel);

// Seconds since start (steady clock nanoseconds / 1e9).
double secondsSince(SteadyTime start);

// Stamps p.elapsedSeconds with the seconds since start and reports p when the
// callback is not empty.
void reportElapsed(Progress& p, SteadyTime start, const ProgressCallback& callback);

}  // namespace oxa
