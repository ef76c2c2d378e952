// The interface's state: what the window shows, the job and GPU probe threads
// and what they hand back. One instance, owned by the main window. stateMutex
// is the interface's only lock; it guards the fields marked below, and no
// widget is touched while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/records.h"
#include "gui/control_ids.h"

namespace oxa::gui {

struct GuiState {
    // Window thread only.
    Page page = Page::archive;
    bool detailsShown = false;
    int idleTicks = 0;  // refresh ticks while no job runs; never reset
    int scrollY = 0;    // units, kept within 0 .. content extent - client height
    std::thread jobThread;
    std::thread gpuThread;
    bool running = false;         // a job was started and finishJob has not yet run
    bool closeRequested = false;  // the user confirmed closing while a job ran; never cleared
    int quitStatus = 0;           // 128 + the first quit signal's number; 0: none came
    Job jobKind = Job::compress;
    std::chrono::steady_clock::time_point jobStart{};

    // Shared with the GPU probe and the job worker.
    std::atomic<bool> gpuReady{false};
    std::atomic<bool> cancelFlag{false};  // its address is every operation's cancel pointer
    std::mutex stateMutex;

    // Under stateMutex.
    std::string gpuLine;
    std::string gpuReport;
    oxa::Progress snapshot;
    oxa::Result result;
    std::string errorText;
    bool cancelled = false;
    // Written under stateMutex; the refresh timer reads it without the lock
    // only while no job runs (the worker that wrote it has been joined then).
    bool done = false;
};

}  // namespace oxa::gui
