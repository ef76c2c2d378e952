// What the window shows of a job: the stage labels, the German number texts
// of the factor and the savings, one progress snapshot rendered into the
// controls (showProgress, every refresh tick while a job runs) and the outcome
// of an ended job (showOutcome, after finishJob has joined the worker).
// Rendering happens on the window thread only, from copies taken under the
// state lock.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/records.h"

namespace oxa {

// x in fixed notation with exactly five decimals and a decimal comma,
// independent of the process locale: 75.5 -> "75,50000", -3 -> "-3,00000".
std::string formatDecimal(double x);
// a / b in the same form; "0,00000" when b is 0. (1000, 400) -> "2,50000".
std::string formatRatio(std::uint64_t a, std::uint64_t b);

}  // namespace oxa

namespace oxa::gui {

class MainWindow;

// The German label of a progress stage; empty for a code outside 0..13.
QString stageName(int code);

// The bar position 0..10000 of a report (0 when total is 0).
int progressPosition(const oxa::Progress& progress);

// Renders a snapshot into the controls; `now` is the window's steady clock,
// the run time is measured from GuiState::jobStart.
void showProgress(MainWindow& window, const oxa::Progress& progress,
                  std::chrono::steady_clock::time_point now);
void showProgress(MainWindow& window, const oxa::Progress& progress);

// Shows the outcome of the ended job: the last snapshot, then the result
// summary, the cancellation or the failure (with the box "OXA – Fehler").
void showOutcome(MainWindow& window, std::chrono::steady_clock::time_point now);
void showOutcome(MainWindow& window);

}  // namespace oxa::gui
