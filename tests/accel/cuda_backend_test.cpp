// The CUDA backend against the CPU stand-in module: loading from the module
// folder, every refusal, the descriptor check, the every-64th recomputation,
// late answers, reset, counters and status lines, and the 32-lane coder
// falling back to the CPU with the same bytes.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accel/cuda_backend.h"
#include "accel/gpu_session.h"
#include "base/execution_context.h"
#include "codecs/rans_parallel32.h"
#include "engine/operation_frame.h"
#include "tests/support/bounded_call.h"

namespace oxa::cuda_backend {
namespace {

namespace fs = std::filesystem;

// A temporary folder holding liboxa_cuda.so (a link to a stand-in build), the
// loader pointed at it, the faults set and a fresh backend.
class ModuleFolder {
public:
    // Each instance gets its own folder, named by process id and a process-wide serial, and
    // removes any leftover of that name first. The fault list and log path go into the environment
    // before the backend is reset, so the next load reads them through this folder's module.
    ModuleFolder(const char* library, const std::string& faults) {
        static std::atomic<int> serial{0};
        dir = fs::temp_directory_path() /
              ("oxa_cuda_test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // A null library leaves the folder empty, which is how the missing-module case is built.
        if (library) fs::create_symlink(library, dir / kModuleFileName);
        logPath = dir / "calls.log";
        ::setenv("OXA_CUDA_FIXTURE", faults.c_str(), 1);
        ::setenv("OXA_CUDA_FIXTURE_LOG", logPath.c_str(), 1);
        setModuleFolderForTests(dir);
        // Dropping whatever backend an earlier test left makes the next isReady or run load from
        // this folder.
        Backend::reset();
    }
    // The backend is reset before the folder override is cleared and the folder deleted, so no
    // module from this folder stays in use once its file is gone.
    ~ModuleFolder() {
        Backend::reset();
        setModuleFolderForTests({});
        ::unsetenv("OXA_CUDA_FIXTURE");
        ::unsetenv("OXA_CUDA_FIXTURE_LOG");
        fs::remove_all(dir);
    }
    // Reads the whole log afresh on each call, so it lists every module call so far; a log that
    // was never written gives an empty list.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(logPath);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    fs::path dir;
    fs::path logPath;
};

// One encode request: `segments` segments of the values 0..15 at frequency 256.
struct Request {
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output;
    std::vector<CudaSegmentDescriptor> descriptors;
};

// Segments lie back to back: each source and target offset is the size reached so far. Only
// symbols 0..15 carry frequency 256, and 16 x 256 = 4096, so every other symbol sits at cumulative
// 4096 with frequency 0. Each segment reserves kLanes lane areas of laneCapacity bytes in the
// output.
Request encodeRequest(std::uint32_t segments, std::uint32_t lastSymbols = kSegmentSymbols) {
    Request r;
    std::uint32_t a = 7;
    for (std::uint32_t n = 0; n < segments; ++n) {
        // Only the last segment takes lastSymbols; all earlier ones are full, so encodeRequest(3,
        // 1000) gives two segments of kSegmentSymbols and one of 1000.
        const std::uint32_t symbols = n + 1 == segments ? lastSymbols : kSegmentSymbols;
        CudaSegmentDescriptor d{};
        d.sourceOffset = static_cast<std::uint32_t>(r.input.size());
        d.symbolCount = symbols;
        d.targetOffset = static_cast<std::uint32_t>(r.output.size());
        d.laneCapacity = 2 * ((symbols + kLanes - 1) / kLanes + 4);
        for (std::uint32_t s = 0; s < 16; ++s) {
            d.frequencies[s] = 256;
            d.cumulative[s] = 256 * s;
        }
        for (std::uint32_t s = 16; s < 256; ++s) d.cumulative[s] = 4096;
        for (std::uint32_t k = 0; k < symbols; ++k) {
            // One linear congruential generator, seeded once with 7, runs across all segments, so
            // requests of the same shape hold the same bytes while their segments differ; bits
            // 16..19 give the symbol.
            a = a * 1103515245u + 12345u;
            r.input.push_back(static_cast<std::uint8_t>((a >> 16) & 15));
        }
        r.output.resize(r.output.size() + std::size_t{kLanes} * d.laneCapacity);
        r.descriptors.push_back(d);
    }
    return r;
}

// Compares the raw bytes of every descriptor, so any field the module could have written, lane
// lengths included, must match; a different count is unequal.
bool sameDescriptors(const std::vector<CudaSegmentDescriptor>& a, const std::vector<CudaSegmentDescriptor>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(CudaSegmentDescriptor)) == 0;
}

// The decode request for the lanes an encode request's answer holds.
Request decodeRequestOf(const Request& encoded) {
    // Needs an encode request whose run succeeded, since laneLengths come from that answer. Lane i
    // of a segment starts at targetOffset + i x laneCapacity in the encoded output; its first
    // laneLengths[i] bytes are appended lane by lane, and the copied descriptor keeps frequencies
    // and lane lengths. Each segment's output area is symbolCount bytes.
    Request r;
    for (const CudaSegmentDescriptor& e : encoded.descriptors) {
        CudaSegmentDescriptor d = e;
        d.sourceOffset = static_cast<std::uint32_t>(r.input.size());
        d.targetOffset = static_cast<std::uint32_t>(r.output.size());
        // A decode descriptor reserves no lane areas, so laneCapacity is zero.
        d.laneCapacity = 0;
        for (std::uint32_t i = 0; i < kLanes; ++i) {
            const std::uint8_t* lane = encoded.output.data() + e.targetOffset + std::size_t{i} * e.laneCapacity;
            r.input.insert(r.input.end(), lane, lane + e.laneLengths[i]);
        }
        r.output.resize(r.output.size() + d.symbolCount);
        r.descriptors.push_back(d);
    }
    return r;
}

// False whenever the backend gives no answer: refused, switched off, or a request it turns down;
// the tests then check what happened to the descriptors.
bool run(bool decode, Request& r) { return tryRun(decode, r.input, r.output, r.descriptors); }

// The log of one successful load: the module is created and runs one encode and one decode as its
// start test.
const std::vector<std::string> kStartTestCalls = {"create", "run encode", "run decode"};

// The status line reads as pending until first use; the second isReady adds no call, since the log
// holds one load only. The line's counters stay 0/0 because the start test is not counted.
TEST(CudaBackend, LoadsTheModuleRunsTheStartTestAndReportsIt) {
    ModuleFolder folder(OXA_CUDA_FIXTURE_FULL, "");
    EXPECT_EQ(statusText(), "CUDA-ANS: bei Bedarf geprueft");
    ASSERT_TRUE(isReady());
    EXPECT_TRUE(isReady());  // loads once
    EXPECT_EQ(folder.calls(), kStartTestCalls);
    const CudaStatus s = currentStatus();
    EXPECT_TRUE(s.loaded);
    EXPECT_TRUE(s.verified);
    EXPECT_EQ(s.deviceName, "Fixture CPU");
    EXPECT_EQ(s.deviceMemory, 1ull << 30);
    EXPECT_EQ(s.streams, 4u);
    EXPECT_EQ(s.infoStreams, 4u);
    EXPECT_EQ(s.concurrentStreams, 2u);
    EXPECT_EQ(s.moduleMemory, 65536u);
    EXPECT_EQ(statusText(),
              "CUDA Fixture CPU | ANS Packen/Entpacken 0/0 | Streams 4 / gleichzeitig 2 | "
              "ANS-Parallel32 bytegeprueft");
}

// Runs `program` with `arguments` in `folder` as its working directory, with
// LD_LIBRARY_PATH = folder and the fixture's load mark pointed at `mark`;
// returns its exit code, or -1 when it did not end normally within 60 s.
int runInFolder(const std::string& program, const std::vector<std::string>& arguments, const fs::path& folder,
                const fs::path& mark) {
    // The child's environment is the parent's minus any LD_LIBRARY_PATH and load-mark entries,
    // plus the two set here. argv, envp and where are all built before fork, with their pointers
    // into words and environment, which live until execve, because the child may not allocate.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("LD_LIBRARY_PATH=", 0) != 0 && text.rfind("OXA_CUDA_FIXTURE_LOAD_MARK=", 0) != 0)
            environment.push_back(text);
    }
    environment.push_back("LD_LIBRARY_PATH=" + folder.string());
    environment.push_back("OXA_CUDA_FIXTURE_LOAD_MARK=" + mark.string());
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string where = folder.string();

    const pid_t child = ::fork();
    // A failed fork counts like a child that did not end normally.
    if (child < 0) return -1;
    // Exit codes 126 for a failed chdir and 127 for a returning execve keep those failures apart
    // from the 0 the tests expect.
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::chdir(where.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    // 6000 polls of 10 ms give the 60 s limit; WNOHANG lets the loop time out. A child ended by a
    // signal gives -1, and one still running at the limit is killed and reaped so no zombie
    // remains.
    for (int waited = 0; waited < 6000; ++waited) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

TEST(CudaBackend, TheModuleComesFromTheExecutablesFolderNeverTheWorkingDirectory) {
    // The program's own folder holds no module, so the backend must find none,
    // whatever the working directory and the library path hold.
    ModuleFolder folder(OXA_CUDA_FIXTURE_FULL, "");
    // The ModuleFolder still provides the linked module, the fault variables and the log; only the
    // override is dropped, so moduleFolder falls back to the folder of /proc/self/exe.
    setModuleFolderForTests({});
    const fs::path exeFolder = fs::read_symlink("/proc/self/exe").parent_path();
    ASSERT_FALSE(fs::exists(exeFolder / kModuleFileName));
    EXPECT_EQ(moduleFolder(), exeFolder);
    const fs::path child = OXA_CUDA_LOCATION_CHILD;
    ASSERT_FALSE(fs::exists(child.parent_path() / kModuleFileName));

    // A fresh process started with the marker module in its working directory
    // and on its library path, where the loader does read it.
    const fs::path mark = folder.dir / "loaded.mark";
    // Exit code 0, no mark and an empty call log together show the child neither loaded nor called
    // the module.
    EXPECT_EQ(runInFolder(child.string(), {}, folder.dir, mark), 0);
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_TRUE(folder.calls().empty());

    // The control: the same environment does hand the marker to a program
    // that asks the loader for the bare module name.
    EXPECT_EQ(runInFolder(child.string(), {"--control"}, folder.dir, mark), 0);
    // The mark now exists, so the environment itself does expose the module; its absence before
    // comes from where the backend looks.
    EXPECT_TRUE(fs::exists(mark));
}

// With nothing in the folder, the status names the missing module and the line reports the CPU
// fallback.
TEST(CudaBackend, MissingModuleLeavesTheCpu) {
    ModuleFolder folder(nullptr, "");
    EXPECT_FALSE(isReady());
    EXPECT_EQ(currentStatus().statusText, "CUDA-Modul nicht vorhanden/ladbar; CPU und OpenCL bleiben nutzbar");
    EXPECT_EQ(statusText(), "CUDA-ANS: inaktiv, CPU-Rueckfall");
}

// Three fixed points: with the flag set, 8 GiB gives 512 MiB and 2 GiB gives 256 MiB; without it,
// 8 GiB gives 32 MiB.
TEST(CudaBackend, HostMemoryBudget) {
    EXPECT_EQ(hostMemoryBudgetFor(true, 8ull << 30), 512ull << 20);
    EXPECT_EQ(hostMemoryBudgetFor(true, 2ull << 30), 256ull << 20);
    EXPECT_EQ(hostMemoryBudgetFor(false, 8ull << 30), 32ull << 20);
}

// One refusal: the library to link, the fault list, the expected status text and the module's
// complete call log.
struct Refusal {
    const char* library;
    const char* faults;
    const char* text;
    std::vector<std::string> calls;  // everything the module ever sees
    bool named = false;              // the module had named its device before the refusal
};

// Fault numbers count module runs: run 1 is the start test's encode, run 2 its decode. A refusal
// in the start test destroys the module, a failed create leaves nothing to destroy, and a library
// refused for a missing export is never called. Each case then turns down a run with the
// descriptors untouched and leaves the module unmapped.
TEST(CudaBackend, RefusedModuleIsDestroyedAtOnceAndNeverCalledAgain) {
    const std::vector<std::string> startThenDestroy = {"create", "run encode", "run decode", "destroy"};
    const std::vector<Refusal> cases = {
        {OXA_CUDA_FIXTURE_WITHOUT_INFO, "", kMissingExportText, {}},
        {OXA_CUDA_FIXTURE_FULL, "create_fail", "Fixture: kein Geraet", {"create"}},
        {OXA_CUDA_FIXTURE_FULL, "create_fail,empty_error", kEmptyModuleErrorText, {"create"}},
        {OXA_CUDA_FIXTURE_FULL, "abi=2", kAbiMismatchText, {"create", "destroy"}},
        {OXA_CUDA_FIXTURE_FULL, "abi=0", kAbiMismatchText, {"create", "destroy"}},
        // start test: wrong encoded bytes, a failing encode, an implausible
        // state, an overlong lane, wrong decoded bytes, a failing decode
        {OXA_CUDA_FIXTURE_FULL, "wrong_bytes=1", kStartTestFailedText, {"create", "run encode", "destroy"}, true},
        {OXA_CUDA_FIXTURE_FULL, "run_fail=1", kStartTestFailedText, {"create", "run encode", "destroy"}, true},
        {OXA_CUDA_FIXTURE_FULL, "low_state=1", kStartTestFailedText, {"create", "run encode", "destroy"}, true},
        {OXA_CUDA_FIXTURE_FULL, "long_lane=1", kStartTestFailedText, {"create", "run encode", "destroy"}, true},
        {OXA_CUDA_FIXTURE_FULL, "wrong_bytes=2", kStartTestFailedText, startThenDestroy, true},
        {OXA_CUDA_FIXTURE_FULL, "run_fail=2", kStartTestFailedText, startThenDestroy, true},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.faults);
        ModuleFolder folder(c.library, c.faults);
        EXPECT_FALSE(isReady());
        Request r = encodeRequest(1);
        const std::vector<CudaSegmentDescriptor> built = r.descriptors;
        // The run after the refusal must neither reload nor call the module; the log comparison
        // below checks that.
        EXPECT_FALSE(run(false, r));
        EXPECT_TRUE(sameDescriptors(r.descriptors, built));
        const CudaStatus s = currentStatus();
        EXPECT_EQ(s.statusText, c.text);
        EXPECT_FALSE(s.loaded);
        EXPECT_FALSE(s.verified);
        // A refused start test keeps the device and the reason in the line;
        // the module is gone, so nothing reports concurrent streams.
        EXPECT_EQ(statusText(), c.named ? std::string("CUDA Fixture CPU | ANS Packen/Entpacken 0/0 | Streams 4 / "
                                                      "gleichzeitig 0 | ") + c.text
                                        : std::string("CUDA-ANS: inaktiv, CPU-Rueckfall"));
        EXPECT_EQ(folder.calls(), c.calls);
        // Unloaded at once, not only switched off.
        if (c.library) {
            // RTLD_NOLOAD returns null only when the library is not already resident in the
            // process.
            EXPECT_EQ(::dlopen((folder.dir / kModuleFileName).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
        }
    }
}

// Three segments, the last of 1000 symbols, go through encode and back; bytes adds the encode's
// input and the decode's output, hence twice the input size.
TEST(CudaBackend, AnswersAreCountedAndDescriptorsFilled) {
    ModuleFolder folder(OXA_CUDA_FIXTURE_FULL, "");
    Request e = encodeRequest(3, 1000);
    ASSERT_TRUE(run(false, e));
    Request d = decodeRequestOf(e);
    ASSERT_TRUE(run(true, d));
    EXPECT_EQ(d.output, e.input);
    const CudaStatus s = currentStatus();
    EXPECT_EQ(s.encodeCalls, 1u);
    EXPECT_EQ(s.decodeCalls, 1u);
    EXPECT_EQ(s.bytes, 2 * e.input.size());
    EXPECT_EQ(statusText(),
              "CUDA Fixture CPU | ANS Packen/Entpacken 1/1 | Streams 4 / gleichzeitig 2 | "
              "ANS-Parallel32 bytegeprueft");
}

struct RunFault {
    const char* faults;
    bool decode;
    const char* text;
};

// Fault number 3 is the first run after the start test. Each case must switch the backend off: the
// run returns false, the descriptors are restored, the reason enters the status text while device
// and stream figures stay, no call is counted, and a second run never reaches the module.
TEST(CudaBackend, AFailedRunSwitchesTheBackendOffAndRestoresTheDescriptors) {
    const std::vector<RunFault> cases = {
        {"run_fail=3", false, "Fixture: Lauf fehlgeschlagen"},
        {"run_fail=3,empty_error", false, kEmptyModuleErrorText},
        {"low_state=3", false, kDescriptorCheckText},
        {"long_lane=3", false, kDescriptorCheckText},
        {"low_state=3", true, kDescriptorCheckText},  // a decode answer must leave the lanes as given
        {"wrong_bytes=3", false, kEncodeMismatchText},
        {"wrong_bytes=3", true, kDecodeMismatchText},
    };
    for (const RunFault& c : cases) {
        SCOPED_TRACE(std::string(c.faults) + (c.decode ? " decode" : " encode"));
        Request e = encodeRequest(2, 333);
        Request d;
        if (c.decode) {
            // A decode case needs real lanes, so it first encodes with a fault-free module; that
            // folder ends with the if block, resetting the backend before the faulty folder loads.
            ModuleFolder clean(OXA_CUDA_FIXTURE_FULL, "");
            ASSERT_TRUE(run(false, e));
            d = decodeRequestOf(e);
        }
        ModuleFolder folder(OXA_CUDA_FIXTURE_FULL, c.faults);
        Request& r = c.decode ? d : e;
        const std::vector<CudaSegmentDescriptor> built = r.descriptors;
        EXPECT_FALSE(run(c.decode, r));
        EXPECT_TRUE(sameDescriptors(r.descriptors, built));
        EXPECT_EQ(currentStatus().statusText, c.text);
        EXPECT_EQ(currentStatus().encodeCalls + currentStatus().decodeCalls, 0u);
        EXPECT_EQ(statusText(), std::string("CUDA Fixture CPU | ANS Packen/Entpacken 0/0 | Streams 4 / "
                                            "gleichzeitig 2 | ") + c.text);
        // Switched off: the module is not asked again.
        const std::size_t seen = folder.calls().size();
        EXPECT_FALSE(run(c.decode, r));
        EXPECT_EQ(folder.calls().size(), seen);
        EXPECT_FALSE(isReady());
    }
}

// Each case plants wrong bytes on one run and runs up to 66 requests, stopping at the first false.
// Counted calls are the runs before the one caught, or all 66: wrong bytes on run 65 are caught
// there with 64 counted, while wrong bytes on run 2 or 64 pass unnoticed.
TEST(CudaBackend, TheFirstAnswerAndEverySixtyFourthAreRecomputed) {
    // Run n is module call n + 2 (the start test makes two). Wrong bytes are
    // caught on runs 1 and 65 and, by design, not on the runs between.
    struct Case {
        int wrongRun;
        int caughtAt;  // 0: never
    };
    for (const Case c : {Case{1, 1}, Case{2, 0}, Case{64, 0}, Case{65, 65}}) {
        SCOPED_TRACE(c.wrongRun);
        ModuleFolder folder(OXA_CUDA_FIXTURE_FULL, "wrong_bytes=" + std::to_string(c.wrongRun + 2));
        int falseAt = 0;
        for (int n = 1; n <= 66 && falseAt == 0; ++n) {
            Request r = encodeRequest(1, 4000);
            if (!run(false, r)) falseAt = n;
        }
        EXPECT_EQ(falseAt, c.caughtAt);
        if (c.caughtAt) {
            EXPECT_EQ(currentStatus().statusText, kEncodeMismatchText);
        }
        EXPECT_EQ(currentStatus().encodeCalls, static_cast<std::uint64_t>(c.caughtAt ? c.caughtAt - 1 : 66));
    }
}

// Both requests are turned down before any module call: the output is one byte short of the last
// lane area, and a segment claims zero symbols. The log still holds only the start test.
TEST(CudaBackend, RequestsOutsideTheirBuffersNeverReachTheModule) {
    ModuleFolder folder(OXA_CUDA_FIXTURE_FULL, "");
    ASSERT_TRUE(isReady());
    Request r = encodeRequest(1);
    r.output.pop_back();  // one byte short of the last lane area
    EXPECT_FALSE(run(false, r));
    Request z = encodeRequest(1);
    z.descriptors[0].symbolCount = 0;
    EXPECT_FALSE(run(false, z));
    EXPECT_EQ(folder.calls(), kStartTestCalls);
    EXPECT_TRUE(isReady());  // the caller's mistake does not switch the module off
}

using HoldFn = void (*)();

struct LateCase {
    const char* faults;
    bool resetWhileHeld;
};

// The first run after the start test is held inside the module until release; meanwhile the
// backend is switched off, either by a second run that fails (run_fail=4) or by a reset. The late
// answer must come back false with the descriptors as built.
TEST(CudaBackend, AnAnswerArrivingAfterSwitchOffIsDiscarded) {
    for (const LateCase c : {LateCase{"hold=3,run_fail=4", false}, LateCase{"hold=3", true}}) {
        SCOPED_TRACE(c.faults);
        ModuleFolder folder(OXA_CUDA_FIXTURE_FULL, c.faults);
        ASSERT_TRUE(isReady());
        // RTLD_NOLOAD gives a handle to the module the backend already loaded without loading it
        // again; the dlclose at the end drops this extra reference.
        void* self = ::dlopen((folder.dir / kModuleFileName).c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(self, nullptr);
        const auto waitHeld = reinterpret_cast<HoldFn>(::dlsym(self, "oxaCudaFixtureWaitHeld"));
        const auto release = reinterpret_cast<HoldFn>(::dlsym(self, "oxaCudaFixtureRelease"));
        Request held = encodeRequest(1, 2000);
        const std::vector<CudaSegmentDescriptor> built = held.descriptors;
        // Starts true so that only a false answer from the held run passes.
        bool heldAnswer = true;
        test::BoundedThread worker([&] { heldAnswer = run(false, held); });
        waitHeld();
        if (c.resetWhileHeld) {
            Backend::reset();
        } else {
            Request other = encodeRequest(1, 100);
            // This run is module call 4, which fails and switches the backend off while the first
            // run is still inside the module.
            EXPECT_FALSE(run(false, other));
        }
        release();
        worker.join();
        EXPECT_FALSE(heldAnswer);
        EXPECT_TRUE(sameDescriptors(held.descriptors, built));
        if (!c.resetWhileHeld) {
            EXPECT_EQ(currentStatus().encodeCalls, 0u);
        }
        ::dlclose(self);
    }
}

// The failed third run switches the backend off; the faults are cleared before the reset so the
// next load passes its start test. The reset must destroy the module, the status returns to
// pending, and the calls after it are exactly one fresh start test. The same request, restored by
// the failed run, then succeeds as the only call counted.
TEST(CudaBackend, ResetDestroysTheDeviceAndTheNextUseLoadsAndTestsAgain) {
    ModuleFolder folder(OXA_CUDA_FIXTURE_FULL, "run_fail=3");
    Request r = encodeRequest(1, 500);
    EXPECT_FALSE(run(false, r));  // switched off by the failed run
    EXPECT_FALSE(isReady());
    ::setenv("OXA_CUDA_FIXTURE", "", 1);
    Backend::reset();  // as after a confidential operation
    const std::vector<std::string> afterReset = folder.calls();
    ASSERT_FALSE(afterReset.empty());
    EXPECT_EQ(afterReset.back(), "destroy");
    EXPECT_EQ(statusText(), "CUDA-ANS: bei Bedarf geprueft");
    ASSERT_TRUE(isReady());
    const std::vector<std::string> all = folder.calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + afterReset.size(), all.end()), kStartTestCalls);
    EXPECT_TRUE(run(false, r));
    EXPECT_EQ(currentStatus().encodeCalls, 1u);
}

// ---- the 32-lane coder with the module --------------------------------------

std::vector<std::uint8_t> textLike(std::size_t n) {
    std::vector<std::uint8_t> data(n);
    std::uint32_t a = 99;
    for (std::size_t i = 0; i < n; ++i) {
        a = a * 1664525u + 1013904223u;
        data[i] = static_cast<std::uint8_t>("  eeeetttaaoinshrdlu.,\n"[(a >> 20) % 23]);
    }
    return data;
}

// A GPU-enabled session current on this thread, so the coder offers work.
struct GpuOn {
    // Swaps a GPU-enabled session in for this thread and restores the previous one on destruction,
    // so each scope leaves the thread as it found it.
    GpuOn() : previous(swapCurrentGpuSession(std::make_shared<gpu::Session>(true))) {}
    ~GpuOn() { restoreCurrentGpuSession(previous); }
    std::shared_ptr<gpu::Session> previous;
};

// The CPU reference is made before any module is set up. With a fault-free module, encode and
// decode give the CPU bytes and each reaches the module once. Wrong bytes or a failing run on the
// first real run are caught, the coder falls back and its output still matches; encode and decode
// mismatches use separate folders because the first catch switches the module off.
TEST(CudaBackend, CoderGivesTheCpuBytesWithTheModuleAndAfterAFallback) {
    const std::vector<std::uint8_t> data = textLike(5 * 65536 + 777);
    const std::vector<std::uint8_t> cpu = advanced::encodeParallelAns(data);
    {
        ModuleFolder folder(OXA_CUDA_FIXTURE_FULL, "");
        GpuOn gpu;
        EXPECT_EQ(advanced::encodeParallelAns(data), cpu);
        EXPECT_EQ(advanced::decodeParallelAns(cpu, data.size()), data);
        EXPECT_EQ(currentStatus().encodeCalls, 1u);
        EXPECT_EQ(currentStatus().decodeCalls, 1u);
    }
    {
        ModuleFolder folder(OXA_CUDA_FIXTURE_FULL, "wrong_bytes=3");
        GpuOn gpu;
        EXPECT_EQ(advanced::encodeParallelAns(data), cpu);
        EXPECT_EQ(currentStatus().statusText, kEncodeMismatchText);
        EXPECT_EQ(currentStatus().encodeCalls, 0u);
    }
    {
        ModuleFolder folder(OXA_CUDA_FIXTURE_FULL, "wrong_bytes=3");
        GpuOn gpu;
        EXPECT_EQ(advanced::decodeParallelAns(cpu, data.size()), data);
        EXPECT_EQ(currentStatus().statusText, kDecodeMismatchText);
    }
    {
        ModuleFolder folder(OXA_CUDA_FIXTURE_FULL, "run_fail=3,empty_error");
        GpuOn gpu;
        EXPECT_EQ(advanced::encodeParallelAns(data), cpu);
        EXPECT_EQ(currentStatus().statusText, kEmptyModuleErrorText);
    }
}

// Both runs make one accelerated encode and one decode; only the confidential one ends the log
// with destroy and leaves a fresh backend with zero counters.
TEST(CudaBackend, AConfidentialOperationDropsTheModulesDeviceAfterwards) {
    const std::vector<std::uint8_t> data = textLike(4 * 65536);
    for (const bool confidential : {false, true}) {
        SCOPED_TRACE(confidential);
        ModuleFolder folder(OXA_CUDA_FIXTURE_FULL, "");
        Options o;
        o.useGpu = true;
        o.confidential = confidential;
        const Result result = runOperation(o, ProgressCallback{}, [&](const ProgressCallback&) {
            EXPECT_EQ(advanced::decodeParallelAns(advanced::encodeParallelAns(data), data.size()), data);
            return Result{};
        });
        EXPECT_EQ(result.acceleratedPackCalls, 1u);
        EXPECT_EQ(result.acceleratedUnpackCalls, 1u);
        const std::vector<std::string> calls = folder.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back() == "destroy", confidential);
        // After the reset the next user starts a fresh backend with zero counters.
        EXPECT_EQ(currentStatus().encodeCalls, confidential ? 0u : 1u);
    }
}

}  // namespace
}  // namespace oxa::cuda_backend
