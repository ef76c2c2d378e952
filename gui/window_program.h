// The program `orvalis` from its first line to its exit status: the quit
// signals' mask, the application, the window with its jobs over the real
// engine, the GPU probe, the thread that takes the quit signals, the event
// loop and the shutdown. gui/main.cpp runs it as it is; a test program can
// wrap the engine and the user interaction and start something once the event
// loop runs, so that what it tests is this same code.
#pragma once

#include <functional>
#include <memory>

#include "gui/job_engine.h"
#include "gui/user_interaction.h"

namespace oxa::gui {

class MainWindow;

// Each hook left empty leaves the program as the user's.
struct WindowProgramHooks {
    // What the window's jobs run on instead of the real engine, which it is
    // given and which outlives it.
    std::function<std::unique_ptr<JobEngine>(JobEngine& engine)> wrapEngine;
    // What the window asks instead of the desktop, which it is given and
    // which outlives it.
    std::function<std::unique_ptr<UserInteraction>(UserInteraction& desktop)> wrapInteraction;
    // Runs on the window's thread once the event loop runs.
    std::function<void(MainWindow& window)> started;
};

// Runs the window until it quits and returns the program's exit status: 0
// once it closed, 128 + signal after a quit signal (0 when its job had
// published first), 1 when the mask, the probe thread or the signal thread
// cannot be set up. Call it first in main, before any thread starts, since
// threads inherit the mask.
int runWindowProgram(int argc, char** argv, const WindowProgramHooks& hooks = {});

}  // namespace oxa::gui
