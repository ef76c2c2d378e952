// The GPU session on a real OpenCL device: PoCL's CPU device, admitted with
// OXA_GPU_ALLOW_CPU=1, runs the kernels, the pipeline, the calibration and the
// checks. Covers device selection, start tests, kernels against the CPU
// references, the 64th-answer control comparison, the switch-off for good,
// late results, budgets, buffer release and a missing OpenCL library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accel/gpu_offload.h"
#include "accel/gpu_session.h"
#include "accel/opencl_api.h"
#include "base/execution_context.h"
#include "codecs/filters/layout_filters.h"
#include "tests/support/bounded_call.h"

namespace oxa::gpu {

// Reaches the single-shot run, which the entry points only use for inputs of
// at least 256 KiB, so that the kernels' tail rules can be checked on small
// inputs.
struct SessionTestAccess {
    static std::vector<std::uint8_t> runOnce(Session& session, std::span<const std::uint8_t> input,
                                             std::uint32_t kind, std::uint32_t width, bool inverse, bool ecc) {
        // The session's own mutex is held around the private runOnce call, and the guard is
        // released only after the result vector has been built, so the single-shot run never
        // overlaps pipelined work on the same session.
        std::lock_guard lock(session.mutex);
        return session.runOnce(input, kind, width, inverse, ecc);
    }
};

namespace {

// A library name that no loader can resolve, so openClApi answers nullptr and a session pointed at
// it through its seams finds no OpenCL at all.
constexpr char kAbsentLibrary[] = "liboxa-no-such-opencl.so.1";

// Sets or clears OXA_GPU_ALLOW_CPU for one scope.
struct AllowCpuScope {
    // The value the variable had before this scope, restored by the destructor; had records
    // whether it was set at all, because an unset variable and an empty one are told apart.
    std::string previous;
    bool had = false;
    explicit AllowCpuScope(bool allow) {
        if (const char* value = std::getenv(kAllowCpuVariable)) {
            had = true;
            // Copied into a std::string before setenv runs below, because setenv may invalidate
            // the pointer that getenv returned.
            previous = value;
        }
        // Refusing means removing the variable rather than setting it to another value, so the
        // session sees it exactly as on a machine where it was never set.
        if (allow) setenv(kAllowCpuVariable, "1", 1);
        else unsetenv(kAllowCpuVariable);
    }
    ~AllowCpuScope() {
        if (had) setenv(kAllowCpuVariable, previous.c_str(), 1);
        else unsetenv(kAllowCpuVariable);
    }
};

// Swaps in the session that tryGpuTransform, tryGpuEcc and the filters use while the scope lasts,
// and hands back the previous one at scope end; in ManyWorkersShareTheSlots each worker thread
// opens its own scope.
struct SessionScope {
    std::shared_ptr<Session> previous;
    explicit SessionScope(std::shared_ptr<Session> session)
        : previous(swapCurrentGpuSession(std::move(session))) {}
    ~SessionScope() { restoreCurrentGpuSession(std::move(previous)); }
};

// Whether this machine lists an OpenCL CPU device at all (PoCL). Without one
// the device tests cannot run; that is an environment fact, not a failure.
bool cpuDeviceListed() {
    // Computed once per test program, since a function-local static is initialised a single time.
    // With the allowance refused the probe's initialisation fails, but its status still lists
    // every adapter, CPU devices included, which is all this check reads.
    static const bool listed = [] {
        AllowCpuScope refuse(false);
        Session probe(true);
        probe.initializeLocked();
        for (const AdapterInfo& adapter : probe.statusSnapshot().adapters)
            if (adapter.software) return true;
        return false;
    }();
    return listed;
}

// GTEST_SKIP returns from the function it appears in, so the macro has to stand directly in a test
// body rather than in a helper.
#define REQUIRE_CPU_DEVICE()                                                                  \
    if (!cpuDeviceListed())                                                                   \
    GTEST_SKIP() << "no OpenCL CPU device (PoCL, pocl-opencl-icd) is installed on this machine"

// A session on the CPU device, initialised; the start tests must pass.
std::shared_ptr<Session> deviceSession(SessionSeams seams = {}) {
    // The allowance is only needed while initializeLocked picks and tests the device; the variable
    // is restored on return and the session keeps its device afterwards.
    AllowCpuScope allow(true);
    auto session = std::make_shared<Session>(true);
    session->setSeams(std::move(seams));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(session->initializeLocked()) << session->statusSnapshot().statusText;
    return session;
}

SessionSeams preferringDevice() {
    SessionSeams seams;
    seams.preferGpu = true;
    return seams;
}

// Deterministic bytes from a linear congruential step: each byte is the top 8 bits of the 32-bit
// state. With seed 0 the first state is 1013904223, and 1013904223 >> 24 gives byte 60.
std::vector<std::uint8_t> patterned(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> data(n);
    std::uint32_t c = seed;
    for (std::uint8_t& byte : data) {
        c = c * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(c >> 24);
    }
    return data;
}

// The cases pin the ordering rules: software adapters are dropped unless allowed and then placed
// after every GPU; vendor 0x10DE comes first, larger dedicated memory before smaller, and ties
// keep their input order. For {cpu, 8 GiB 0x10DE, 16 GiB other, 12 GiB 0x10DE} the result is {3,
// 1, 2}.
TEST(GpuDeviceSelection, OrderTable) {
    auto adapter = [](std::uint32_t vendor, std::uint64_t gib, bool software) {
        AdapterInfo a;
        a.vendorId = vendor;
        // Shifting by 30 turns GiB into bytes, so 22 becomes 22 * 2^30.
        a.dedicatedVideoMemory = gib << 30;
        a.software = software;
        return a;
    };
    const AdapterInfo cpu = adapter(0x8086, 22, true);
    const AdapterInfo other16 = adapter(0x1002, 16, false);
    const AdapterInfo nvidia8 = adapter(0x10DE, 8, false);
    const AdapterInfo nvidia12 = adapter(0x10DE, 12, false);
    struct Case {
        const char* name;
        std::vector<AdapterInfo> adapters;
        bool allowSoftware;
        std::vector<std::size_t> order;
    };
    const Case cases[] = {
        {"CPU device alone is refused", {cpu}, false, {}},
        {"CPU device alone, allowed", {cpu}, true, {0}},
        {"NVIDIA first, larger first, CPU device never", {cpu, nvidia8, other16, nvidia12}, false, {3, 1, 2}},
        {"an allowed CPU device comes after every GPU", {cpu, nvidia8, other16}, true, {1, 2, 0}},
        {"equal adapters keep their order", {other16, other16, cpu, cpu}, true, {0, 1, 2, 3}},
        {"no adapters", {}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orderAdapters(c.adapters, c.allowSoftware), c.order);
    }
}

// Only the exact string "1" allows CPU devices; "0", "yes" and the empty string all refuse. The
// per-iteration scope restores the variable before the next value is set.
TEST(GpuDeviceSelection, AllowanceReadsExactlyOne) {
    for (const auto& [value, allowed] : {std::pair{"1", true}, std::pair{"0", false}, std::pair{"yes", false},
                                         std::pair{"", false}}) {
        AllowCpuScope scope(false);
        setenv(kAllowCpuVariable, value, 1);
        EXPECT_EQ(softwareAdaptersAllowed(), allowed) << value;
    }
    // This scope removes the variable, covering the unset case.
    AllowCpuScope unset(false);
    EXPECT_FALSE(softwareAdaptersAllowed());
}

TEST(GpuDeviceSelection, CpuDeviceIsListedButRefusedWithoutAllowance) {
    REQUIRE_CPU_DEVICE();
    AllowCpuScope refuse(false);
    Session session(true);
    // The CPU device is listed but refused, so there is no device name and no device was created;
    // this is not counted as a fallback.
    EXPECT_FALSE(session.initializeLocked());
    const GpuStatus s = session.statusSnapshot();
    EXPECT_EQ(s.statusText, "Keine nutzbare OpenCL-Hardware (OpenCL 1.2); CPU");
    EXPECT_TRUE(s.deviceName.empty());
    EXPECT_FALSE(s.deviceCreated);
    EXPECT_EQ(s.fallbacks, 0u);
    const std::string report = adapterReport(s);
    // rfind with start position 0 matches only at the beginning, so this checks that the report
    // starts with the heading.
    EXPECT_EQ(report.rfind("Grafikkarten laut OpenCL:\r\n", 0), 0u) << report;
    EXPECT_NE(report.find("\r\nSoftware: "), std::string::npos) << report;
    EXPECT_NE(report.find("Ausgewaehlt: CPU / kein GPU-Geraet\r\n"), std::string::npos);
    // A failed initialisation is not retried.
    AllowCpuScope allow(true);
    // A failed initialisation is remembered: granting the allowance afterwards still returns false
    // and picks no device.
    EXPECT_FALSE(session.initializeLocked());
    EXPECT_TRUE(session.statusSnapshot().deviceName.empty());
}

// The device's own answer, asked directly: the number the listing must show
// as shared memory (0 for a device with memory of its own).
std::vector<std::uint64_t> sharedMemoryByOpenCl() {
    // Walks platforms and devices in enumeration order, which the comparison below assumes is the
    // order of the session's adapter list. A device that does not share host memory contributes 0.
    std::vector<std::uint64_t> shared;
    const OpenClApi* api = openClApi(kOpenClLibrary);
    if (!api) return shared;
    cl_platform_id platforms[16];
    cl_uint platformCount = 0;
    if (api->GetPlatformIDs(16, platforms, &platformCount) != CL_SUCCESS) return shared;
    // OpenCL reports the total number of platforms, which can exceed the 16 entries requested, so
    // the loop is capped at the array size; the device loop below does the same with 64.
    for (cl_uint p = 0; p < std::min<cl_uint>(platformCount, 16); ++p) {
        cl_device_id devices[64];
        cl_uint count = 0;
        if (api->GetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, 64, devices, &count) != CL_SUCCESS) continue;
        for (cl_uint d = 0; d < std::min<cl_uint>(count, 64); ++d) {
            // Both values are preset, so a GetDeviceInfo call that fails (its result is not
            // checked) leaves the device counted as not shared.
            cl_bool unified = CL_FALSE;
            cl_ulong memory = 0;
            api->GetDeviceInfo(devices[d], CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof unified, &unified, nullptr);
            api->GetDeviceInfo(devices[d], CL_DEVICE_GLOBAL_MEM_SIZE, sizeof memory, &memory, nullptr);
            shared.push_back(unified ? memory : 0);
        }
    }
    return shared;
}

TEST(GpuDeviceSelection, SharedMemoryIsWhatOpenClSaysTheDeviceShares) {
    REQUIRE_CPU_DEVICE();
    AllowCpuScope refuse(false);
    Session session(true);
    session.initializeLocked();
    const GpuStatus s = session.statusSnapshot();
    const std::vector<std::uint64_t> expected = sharedMemoryByOpenCl();
    // The counts must match before the entries are compared index by index.
    ASSERT_EQ(s.adapters.size(), expected.size());
    bool anyShared = false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(s.adapters[i].sharedSystemMemory, expected[i]) << s.adapters[i].name;
        anyShared = anyShared || expected[i] != 0;
    }
    // PoCL's CPU device works in host memory: the report shows its size.
    ASSERT_TRUE(anyShared);
    const std::string report = adapterReport(s);
    for (const AdapterInfo& adapter : s.adapters)
        if (adapter.sharedSystemMemory != 0) {
            // Each adapter that shares memory must appear on a line giving its name, its dedicated
            // VRAM in GiB and in bytes, and its shared RAM in GiB, ending in CRLF.
            EXPECT_NE(report.find(adapter.name + "; dedizierter VRAM " + formatGiB(adapter.dedicatedVideoMemory) +
                                  " (" + std::to_string(adapter.dedicatedVideoMemory) + " Byte); geteilter RAM " +
                                  formatGiB(adapter.sharedSystemMemory) + "\r\n"),
                      std::string::npos)
                << report;
        }
}

TEST(GpuDeviceSelection, MissingLibraryMeansNoDeviceAndEverythingWorks) {
    AllowCpuScope allow(true);
    // The absent library is not found, so the session built below has no OpenCL API.
    EXPECT_EQ(openClApi(kAbsentLibrary), nullptr);
    auto session = std::make_shared<Session>(true);
    SessionSeams seams;
    seams.library = kAbsentLibrary;
    session->setSeams(seams);
    SessionScope scope(session);
    const std::vector<std::uint8_t> data = patterned(1 << 20, 3);
    std::vector<std::uint8_t> out;
    // Without a library both offload entry points answer false and the caller computes on the CPU.
    EXPECT_FALSE(tryGpuTransform(data, out, 0, 4, false));
    EXPECT_FALSE(tryGpuEcc(data, out, 0));
    // The filters compute the same bytes on the CPU.
    EXPECT_EQ(advanced::shuffleBytes(data, 4, false), advanced::shuffleBytesCpu(data, 4, false));
    EXPECT_EQ(advanced::transposeBitPlanes(data, true), advanced::transposeBitPlanesCpu(data, true));
    const GpuStatus s = session->statusSnapshot();
    // statusText adds the "GPU: " prefix to the session's own status text.
    EXPECT_EQ(statusText(s), "GPU: Keine nutzbare OpenCL-Hardware (OpenCL 1.2); CPU");
    EXPECT_TRUE(s.adapters.empty());
    EXPECT_EQ(adapterReport(s).rfind("Grafikkarten laut OpenCL:\r\nKeine OpenCL-Hardwaredaten verfuegbar.\r\n", 0),
              0u);
    // A missing library is not a device fault, so no fallback is counted.
    EXPECT_EQ(s.fallbacks, 0u);
}

TEST(GpuDevice, StartTestsPassAndStatusTexts) {
    REQUIRE_CPU_DEVICE();
    auto session = deviceSession();
    const GpuStatus s = session->statusSnapshot();
    EXPECT_TRUE(s.deviceCreated);
    EXPECT_TRUE(s.startTestsPassed);
    EXPECT_FALSE(s.preferGpu);  // a CPU device is never preferred
    // All 13 start tests passed; the CPU-device failure test further down stops after 0 or 12 of
    // them.
    EXPECT_EQ(s.startTests, 13u);
    EXPECT_EQ(s.statusText, "GPU geprueft; Leistungsvergleich je Stufe");
    EXPECT_FALSE(s.deviceName.empty());
    EXPECT_GT(s.vram, 0u);
    EXPECT_FALSE(s.budgetFromSystem);
    // Without a budget taken from the system, the process budget is half the device's VRAM.
    EXPECT_EQ(s.processBudget, s.vram / 2);
    // Field table plus the single-shot input and output of the 131,073-byte test.
    EXPECT_EQ(s.workBufferBytes, 786424u + 2 * 131076u);
    const std::string line = statusText(s);
    // Right after start no work has run, so every call counter in the status line is still 0.
    EXPECT_EQ(line.rfind(s.deviceName + " | VRAM " + formatGiB(s.vram) +
                             " | GPU geprueft; Leistungsvergleich je Stufe\r\nGPU-Aufrufe Packen/Entpacken: 0/0; "
                             "ECC-Erstellen/Pruefen: 0/0; Arbeitspuffer ",
                         0),
              0u)
        << line;
    const std::string report = adapterReport(s);
    EXPECT_NE(report.find("Ausgewaehlt: " + s.deviceName + "\r\n"), std::string::npos);
    EXPECT_NE(report.find(" (konservative Ersatzannahme); "), std::string::npos);
    EXPECT_NE(report.find("GPU-Starttests: 13; Status: GPU geprueft; Leistungsvergleich je Stufe\r\n"),
              std::string::npos);
}

TEST(GpuDevice, SingleShotKernelsMatchTheReferencesOnEveryTail) {
    REQUIRE_CPU_DEVICE();
    auto session = deviceSession();
    struct Case {
        std::uint32_t kind, width;
    };
    // Kind 0 is the byte shuffle, taken at widths 1, 2, 4 and 8, and kind 1 runs once at width 1;
    // together with sizes that are not multiples of the width this covers every tail rule.
    const Case kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {1, 1}};
    for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{6}, std::size_t{7}, std::size_t{10},
                                std::size_t{255}, std::size_t{256}, std::size_t{300}, std::size_t{1023},
                                std::size_t{1025}, std::size_t{65537}}) {
        const std::vector<std::uint8_t> data = patterned(n, static_cast<std::uint32_t>(n));
        for (const Case& c : kinds)
            for (const bool inverse : {false, true}) {
                SCOPED_TRACE(testing::Message() << "n " << n << " kind " << c.kind << " width " << c.width
                                                << " inverse " << inverse);
                EXPECT_EQ(SessionTestAccess::runOnce(*session, data, c.kind, c.width, inverse, false),
                          cpuTransformReference(data, c.kind, c.width, inverse));
            }
        // For correction words runOnce is given kind 0 and width 1, and the result must match
        // cpuEccReference for every size.
        EXPECT_EQ(SessionTestAccess::runOnce(*session, data, 0, 1, false, true), cpuEccReference(data)) << n;
    }
    // A shuffle of 10 bytes with width 4: planes of two bytes, bytes 8 and 9 copied.
    const std::vector<std::uint8_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Ten bytes at width 4 make two whole records; byte j of record i moves to position j * 2 + i,
    // so byte 5 (record 1, j = 1) lands at position 3, and the two tail bytes stay at the end.
    EXPECT_EQ(SessionTestAccess::runOnce(*session, ten, 0, 4, false, false),
              (std::vector<std::uint8_t>{0, 4, 1, 5, 2, 6, 3, 7, 8, 9}));
    // Two correction words for 65,537 bytes; the second from the one byte 0x5A.
    std::vector<std::uint8_t> block(65537, 0);
    block.back() = 0x5A;
    // Each correction word covers up to 65,536 input bytes and takes 4 bytes of output: 65,537
    // bytes make two words, 8 bytes. The second word sees only the final 0x5A.
    const std::vector<std::uint8_t> words = SessionTestAccess::runOnce(*session, block, 0, 1, false, true);
    ASSERT_EQ(words.size(), 8u);
    EXPECT_EQ(words[4], 0x5A);  // P = the symbol
    EXPECT_EQ(words[5], 0x00);
    EXPECT_EQ(words[6], 0x5A);  // Q = 1 * the symbol
    EXPECT_EQ(words[7], 0x00);
    // Empty input gives an empty result.
    EXPECT_TRUE(SessionTestAccess::runOnce(*session, {}, 0, 4, false, false).empty());
}

TEST(GpuDevice, OffloadedTransformsAndWordsEqualTheCpuOverManySizes) {
    REQUIRE_CPU_DEVICE();
    auto session = deviceSession(preferringDevice());
    SessionScope scope(session);
    struct Case {
        std::uint32_t kind, width;
    };
    const Case kinds[] = {{0, 2}, {0, 4}, {0, 8}, {1, 1}};
    // Every size class, odd tails, and the slot boundaries of 1, 4 and 8 MiB.
    const std::size_t sizes[] = {524288, 524289 + 2, kMiB - 1, kMiB, 4 * kMiB + 7, 8 * kMiB};
    std::uint64_t answers = 0;
    for (const std::size_t n : sizes) {
        const std::vector<std::uint8_t> data = patterned(n, static_cast<std::uint32_t>(n) ^ 0x9E37);
        for (const Case& c : kinds)
            for (const bool inverse : {false, true})
                for (int repeat = 0; repeat < 2; ++repeat) {  // measured, then pipelined
                    SCOPED_TRACE(testing::Message() << "n " << n << " kind " << c.kind << " width " << c.width
                                                    << " inverse " << inverse << " repeat " << repeat);
                    std::vector<std::uint8_t> out;
                    // ASSERT because with preferGpu set every one of these calls must be answered
                    // by the device; a refusal would throw off the counts checked below.
                    ASSERT_TRUE(tryGpuTransform(data, out, c.kind, c.width, inverse));
                    ++answers;
                    EXPECT_EQ(out, cpuTransformReference(data, c.kind, c.width, inverse));
                }
    }
    for (const std::size_t n : {std::size_t{262144}, std::size_t{262145}, std::size_t{kMiB}, 4 * kMiB + 1,
                                std::size_t{16 * kMiB}}) {
        const std::vector<std::uint8_t> data = patterned(n, static_cast<std::uint32_t>(n) + 11);
        for (const std::uint32_t mode : {0u, 1u})
            for (int repeat = 0; repeat < 2; ++repeat) {
                std::vector<std::uint8_t> out;
                // Mode 0 creates words and mode 1 checks them; both must give the CPU reference
                // bytes.
                ASSERT_TRUE(tryGpuEcc(data, out, mode)) << n;
                EXPECT_EQ(out, cpuEccReference(data)) << n;
            }
    }
    const GpuStatus s = session->statusSnapshot();
    // 6 sizes x 4 kinds x 2 directions x 2 repeats give 96 answers, half of them forward (pack)
    // and half inverse (unpack).
    EXPECT_EQ(s.packCalls + s.unpackCalls, answers);
    EXPECT_EQ(s.packCalls, s.unpackCalls);
    // Five sizes x two repeats per mode: 10 creating calls and 10 checking calls.
    EXPECT_EQ(s.eccCreateCalls, 10u);
    EXPECT_EQ(s.eccCheckCalls, 10u);
    // Words per size: 262,144 bytes give 4, 262,145 give 5, 1 MiB gives 16, 4 MiB + 1 gives 65 and
    // 16 MiB gives 256, a total of 346; two modes and two repeats make 1,384.
    EXPECT_EQ(s.eccWords, 2 * 2 * (4 + 5 + 16 + 65 + 256));
    EXPECT_EQ(s.fallbacks, 0u);
    EXPECT_EQ(s.slotCount, 4u);
    // Every answer but the first of each decision slot ran through the pipeline.
    EXPECT_EQ(s.pipelineRuns, answers - 32 + 20 - 4);
    // One measurement per decision slot: 4 kinds x 2 directions x 4 size classes
    // for the transforms, 4 slots for the words.
    EXPECT_EQ(s.calibrations, 32u + 4u);
    // The decision slot index is the width (12 for bit planes) plus 16 for inverse plus 32 times
    // the size class, 0 to 3.
    EXPECT_EQ(session->transformDecision(2 + 16 + 32 * 3), 1);  // width 2, inverse, 8 MiB and more
    EXPECT_EQ(session->transformDecision(12 + 32 * 0), 1);      // bit planes, forward, below 1 MiB
    EXPECT_EQ(session->eccDecision(0), 1);                       // creating, below 1 MiB
    EXPECT_EQ(session->eccDecision(3), 1);                       // checking, 1 MiB and more
    // -1 means the slot was never decided, as width-1 shuffles never reach a measurement.
    EXPECT_EQ(session->transformDecision(1), -1);                // width 1 is never offloaded
}

TEST(GpuDevice, CalibrationDecidesOncePerSlot) {
    REQUIRE_CPU_DEVICE();
    // No preferGpu seam, so the measured timings decide and the test accepts either outcome, as
    // long as every later answer follows it.
    auto session = deviceSession();
    SessionScope scope(session);
    const std::vector<std::uint8_t> data = patterned(kMiB, 5);
    std::vector<std::uint8_t> out;
    const bool first = tryGpuTransform(data, out, 1, 1, false);
    // Bit planes, forward, and exactly 1 MiB falls in size class 1: 12 + 32 * 1.
    const GpuDecision decision = session->transformDecision(12 + 32 * 1);
    ASSERT_NE(decision, -1);
    // The measuring call itself answers true only if the device won.
    EXPECT_EQ(first, decision == 1);
    if (first) {
        EXPECT_EQ(out, cpuTransformReference(data, 1, 1, false));
    }
    GpuStatus s = session->statusSnapshot();
    EXPECT_EQ(s.calibrations, 1u);
    EXPECT_GT(s.cpuSeconds, 0.0);
    EXPECT_GT(s.gpuSeconds, 0.0);
    // The same slot is never measured again; the answer follows the decision.
    for (int i = 0; i < 3; ++i) {
        out.clear();
        EXPECT_EQ(tryGpuTransform(data, out, 1, 1, false), decision == 1);
    }
    s = session->statusSnapshot();
    EXPECT_EQ(s.calibrations, 1u);
    // packCalls counts only calls the device answered: the measurement plus three repeats give 4
    // when the device won, 0 when it lost.
    EXPECT_EQ(s.packCalls, decision == 1 ? 4u : 0u);
    EXPECT_EQ(s.fallbacks, 0u);
}

// Flips one byte of a read-back when armed.
struct Corruption {
    std::atomic<bool> armed{false};
    std::atomic<int> hits{0};
    // Flips the lowest bit of the middle byte of every read-back while armed, and counts the
    // flips, so a test can tell how many read-backs passed through while armed.
    std::function<void(std::vector<std::uint8_t>&, bool)> seam() {
        return [this](std::vector<std::uint8_t>& bytes, bool) {
            if (!armed || bytes.empty()) return;
            bytes[bytes.size() / 2] ^= 0x01;
            ++hits;
        };
    }
};

TEST(GpuDeviceChecks, EverySixtyFourthAnswerIsComparedAndAFaultSwitchesOffForGood) {
    REQUIRE_CPU_DEVICE();
    struct Case {
        const char* name;
        bool ecc;
        const char* message;
    };
    // The same fault path is run once for transforms and once for correction words, which report
    // different status texts.
    for (const Case c : {Case{"transforms", false, "GPU-Kontrollvergleich fehlgeschlagen"},
                         Case{"correction words", true, "GPU-ECC: Kontrollvergleich fehlgeschlagen"}}) {
        SCOPED_TRACE(c.name);
        Corruption corruption;
        SessionSeams seams = preferringDevice();
        seams.alterReadback = corruption.seam();
        auto session = deviceSession(seams);
        SessionScope scope(session);
        const std::vector<std::uint8_t> data = patterned(524288, 17);
        auto call = [&](std::vector<std::uint8_t>& out) {
            return c.ecc ? tryGpuEcc(data, out, 0) : tryGpuTransform(data, out, 0, 8, false);
        };
        // Answer 0 is the measurement, answer 64 the first compared pipelined one.
        for (int answer = 0; answer < 64; ++answer) {
            std::vector<std::uint8_t> out;
            ASSERT_TRUE(call(out)) << answer;
        }
        corruption.armed = true;
        // Pre-filled so that the check below proves a refused call clears the output.
        std::vector<std::uint8_t> out = {1, 2, 3};
        EXPECT_FALSE(call(out));
        EXPECT_TRUE(out.empty());
        // Exactly one read-back went through while armed: the compared 64th pipelined answer,
        // which is rejected.
        EXPECT_EQ(corruption.hits, 1);
        GpuStatus s = session->statusSnapshot();
        EXPECT_EQ(s.fallbacks, 1u);
        EXPECT_EQ(s.statusText, c.message);
        // The rejected answer is not counted, leaving 64: the measurement plus 63 pipelined ones.
        EXPECT_EQ(c.ecc ? s.eccCreateCalls : s.packCalls, 64u);
        corruption.armed = false;
        // Off for good: every later call answers false at once, of either kind.
        EXPECT_FALSE(tryGpuTransform(data, out, 0, 8, false));
        EXPECT_FALSE(tryGpuTransform(data, out, 1, 1, true));
        EXPECT_FALSE(tryGpuEcc(data, out, 1));
        // Once switched off, a session cannot be initialised again.
        EXPECT_FALSE(session->initializeLocked());
        // The filters still give the CPU's bytes.
        EXPECT_EQ(advanced::shuffleBytes(data, 8, false), advanced::shuffleBytesCpu(data, 8, false));
        s = session->statusSnapshot();
        EXPECT_EQ(s.fallbacks, 1u);
        // Pipelined runs 1 to 64, the rejected one included, and none after the switch-off.
        EXPECT_EQ(s.pipelineRuns, 64u);
        EXPECT_EQ(s.statusText, c.message);
    }
}

TEST(GpuDeviceChecks, WrongBytesDuringMeasurementSwitchOff) {
    REQUIRE_CPU_DEVICE();
    struct Case {
        const char* name;
        bool ecc;
        const char* message;
    };
    for (const Case c : {Case{"transform", false, "GPU-Selbsttest: Byteabweichung; Backend deaktiviert"},
                         Case{"correction words", true, "GPU-ECC: Bytevergleich fehlgeschlagen"}}) {
        SCOPED_TRACE(c.name);
        Corruption corruption;
        SessionSeams seams;
        seams.alterReadback = corruption.seam();
        // No preferGpu here, so the first call is a measurement that compares the device bytes
        // with the CPU's, and the corruption is already armed when it runs.
        auto session = deviceSession(seams);
        SessionScope scope(session);
        corruption.armed = true;
        const std::vector<std::uint8_t> data = patterned(kMiB, 23);
        std::vector<std::uint8_t> out;
        EXPECT_FALSE(c.ecc ? tryGpuEcc(data, out, 1) : tryGpuTransform(data, out, 1, 1, true));
        const GpuStatus s = session->statusSnapshot();
        EXPECT_EQ(s.statusText, c.message);
        EXPECT_EQ(s.fallbacks, 1u);
        // The measurement that found wrong bytes does not count as a calibration, and its slot
        // (bit planes, inverse, class 1: 12 + 16 + 32) stays undecided.
        EXPECT_EQ(s.calibrations, 0u);
        EXPECT_EQ(session->transformDecision(12 + 16 + 32), -1);
        EXPECT_EQ(advanced::transposeBitPlanes(data, true), advanced::transposeBitPlanesCpu(data, true));
    }
}

TEST(GpuDeviceChecks, StartTestFailuresLeaveTheSessionUnusable) {
    REQUIRE_CPU_DEVICE();
    struct Case {
        const char* name;
        std::size_t corruptSize;  // 0: every read-back
        const char* message;
        std::uint64_t passed;
    };
    // The start test's 131,073 bytes give three correction words (12 bytes).
    for (const Case c : {Case{"transform", 0, "GPU-Starttest: Transformation abweichend", 0},
                         Case{"correction words", 12, "GPU-Starttest: ECC abweichend", 12}}) {
        SCOPED_TRACE(c.name);
        SessionSeams seams;
        // Size 0 flips every read-back, so the first, transform, start test fails with none
        // passed. Size 12 flips only the three-word read-back of the ECC start test, so the 12
        // transform tests pass first.
        seams.alterReadback = [size = c.corruptSize](std::vector<std::uint8_t>& bytes, bool) {
            if (size == 0 || bytes.size() == size) bytes[0] ^= 0x80;
        };
        AllowCpuScope allow(true);
        Session session(true);
        session.setSeams(seams);
        EXPECT_FALSE(session.initializeLocked());
        const GpuStatus s = session.statusSnapshot();
        EXPECT_EQ(s.statusText, c.message);
        EXPECT_EQ(s.startTests, c.passed);
        EXPECT_FALSE(s.startTestsPassed);
        // The device was created before the start tests failed, and a failed start test is not
        // counted as a fallback.
        EXPECT_TRUE(s.deviceCreated);
        EXPECT_EQ(s.fallbacks, 0u);
        const std::vector<std::uint8_t> data = patterned(kMiB, 1);
        std::vector<std::uint8_t> out;
        // runTransform refuses at once and leaves the start-test message in place.
        EXPECT_FALSE(session.runTransform(data, out, 0, 2, false));
        EXPECT_EQ(session.statusSnapshot().statusText, c.message);
    }
}

TEST(GpuDeviceChecks, AResultArrivingAfterTheSwitchOffIsDiscarded) {
    REQUIRE_CPU_DEVICE();
    std::shared_ptr<Session> session;
    SessionSeams seams = preferringDevice();
    // Captures session by reference and reads it only when the seam fires, after the assignment
    // below; the seam fires while a pipelined run is on the device.
    seams.whileInFlight = [&] { session->switchOffForTesting("GPU-Testabschaltung"); };
    session = deviceSession(seams);
    SessionScope scope(session);
    const std::vector<std::uint8_t> data = patterned(kMiB, 29);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(tryGpuTransform(data, out, 0, 4, false));  // measured: no pipeline yet
    out = {9};
    EXPECT_FALSE(tryGpuTransform(data, out, 0, 4, false));  // pipelined; switched off in flight
    EXPECT_TRUE(out.empty());
    const GpuStatus s = session->statusSnapshot();
    // Only the measured answer is counted; the discarded in-flight result adds no pack call.
    EXPECT_EQ(s.packCalls, 1u);
    EXPECT_EQ(s.fallbacks, 1u);  // the switch-off itself, nothing more
    EXPECT_EQ(s.statusText, "GPU-Testabschaltung");
    // The in-flight run gave its slot back, even though its result was thrown away.
    EXPECT_EQ(s.activeSlots, 0u);
    EXPECT_FALSE(tryGpuTransform(data, out, 0, 4, false));
}

TEST(GpuDeviceChecks, RunsWaitingForASlotGiveUpWhenSwitchedOff) {
    REQUIRE_CPU_DEVICE();
    std::shared_ptr<Session> session;
    const std::vector<std::uint8_t> data = patterned(kMiB, 31);
    std::optional<test::BoundedThread> waiter;
    std::atomic<bool> waiterAnswer{true};
    SessionSeams seams = preferringDevice();
    // With a 64 MiB budget the session builds only one pipeline slot, so a second concurrent run
    // has to wait for it.
    seams.processBudget = 64 * kMiB;  // below 96 MiB free: one slot
    seams.whileInFlight = [&] {
        // The waiter's own run would call this seam too; the engaged optional tells the two calls
        // apart.
        if (waiter) return;  // only the first run's seam acts
        waiter.emplace([&] {
            std::vector<std::uint8_t> out;
            waiterAnswer = session->runTransform(data, out, 0, 2, true);
        });
        // The waiter counts its run before it waits, under the mutex.
        if (!test::waitUntil([&] { return session->statusSnapshot().pipelineRuns >= 2; }))
            test::endWaitThatRanOut("the second run");
        session->switchOffForTesting("GPU-Testabschaltung");
    };
    session = deviceSession(seams);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(session->runTransform(data, out, 0, 2, true));   // measured
    EXPECT_FALSE(session->runTransform(data, out, 0, 2, true));  // in flight when switched off
    ASSERT_TRUE(waiter.has_value());
    waiter->join();
    // The waiter gave up instead of running once the slot was freed.
    EXPECT_FALSE(waiterAnswer);
    const GpuStatus s = session->statusSnapshot();
    EXPECT_EQ(s.slotCount, 1u);
    EXPECT_EQ(s.fallbacks, 2u);
    EXPECT_EQ(s.statusText, "GPU-Pipeline deaktiviert");
    // Only the measured inverse run was answered; inverse runs count as unpack calls.
    EXPECT_EQ(s.unpackCalls, 1u);
    EXPECT_EQ(s.activeSlots, 0u);
}

TEST(GpuDeviceBudget, SlotCountAndBufferLimits) {
    REQUIRE_CPU_DEVICE();
    const std::vector<std::uint8_t> four = patterned(4 * kMiB, 41);
    const std::vector<std::uint8_t> six = patterned(6 * kMiB, 43);
    {
        SCOPED_TRACE("200 MiB: two slots for good");
        SessionSeams seams = preferringDevice();
        seams.processBudget = 200 * kMiB;
        auto session = deviceSession(seams);
        std::vector<std::uint8_t> out;
        // The first run is measured and the second pipelined, and that second run fixes the slot
        // count for the 200 MiB budget.
        ASSERT_TRUE(session->runTransform(four, out, 0, 4, false));
        ASSERT_TRUE(session->runTransform(four, out, 0, 4, false));
        EXPECT_EQ(session->statusSnapshot().slotCount, 2u);
        seams.processBudget = 4096 * kMiB;
        session->setSeams(seams);
        ASSERT_TRUE(session->runTransform(four, out, 0, 4, false));
        // The slot count stays at 2 after a much larger budget is set.
        EXPECT_EQ(session->statusSnapshot().slotCount, 2u);
    }
    {
        SCOPED_TRACE("20 MiB free: 4 MiB fits, 6 MiB does not; 15 MiB free: nothing fits");
        struct Case {
            std::uint64_t freeBytes;
            const std::vector<std::uint8_t>* input;
            const char* message;  // nullptr: answered by the device
        };
        for (const Case c : {Case{20 * kMiB, &four, nullptr},
                             Case{20 * kMiB, &six, "GPU-Arbeitspuffer passen nicht ins Budget"},
                             Case{15 * kMiB, &four, "GPU-Budget knapp; CPU-Rueckfall"}}) {
            SCOPED_TRACE(c.input->size());
            SessionSeams seams = preferringDevice();
            auto session = deviceSession(seams);
            // The budget shrinks after the start; the usage is the session's
            // own buffers.
            seams.processBudget = c.freeBytes + session->statusSnapshot().workBufferBytes;
            session->setSeams(seams);
            try {
                EXPECT_EQ(SessionTestAccess::runOnce(*session, *c.input, 0, 4, false, false),
                          cpuTransformReference(*c.input, 0, 4, false));
                // A device answer is only correct for the case that expects no error message.
                EXPECT_EQ(c.message, nullptr);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), c.message);
            }
        }
    }
    {
        SCOPED_TRACE("below 32 MiB budget left: no start");
        SessionSeams seams;
        // One byte below 32 MiB of budget is enough to refuse the start, although the device is
        // created.
        seams.processBudget = 32 * kMiB - 1;
        AllowCpuScope allow(true);
        Session session(true);
        session.setSeams(seams);
        EXPECT_FALSE(session.initializeLocked());
        EXPECT_EQ(session.statusSnapshot().statusText, "Zu wenig freies GPU-Prozessbudget; CPU");
        EXPECT_TRUE(session.statusSnapshot().deviceCreated);
    }
    {
        SCOPED_TRACE("single-shot run above 16 MiB");
        auto session = deviceSession();
        const std::vector<std::uint8_t> large(16 * kMiB + 1, 0);
        try {
            // 16 MiB is the largest single-shot input; one byte more throws.
            SessionTestAccess::runOnce(*session, large, 0, 2, false, false);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "GPU: Blockgroesse ungueltig");
        }
    }
}

TEST(GpuDeviceBuffers, ReleaseWipesAndTheNextRunRebuilds) {
    REQUIRE_CPU_DEVICE();
    auto session = deviceSession(preferringDevice());
    SessionScope scope(session);
    const std::vector<std::uint8_t> data = patterned(2 * kMiB + 3, 47);
    std::vector<std::uint8_t> first, second;
    // The first call is measured, the second pipelined; each leaves its own input and output
    // buffers, 2 MiB + 3 bytes rounded up to 2,097,156.
    ASSERT_TRUE(tryGpuTransform(data, first, 1, 1, false));
    ASSERT_TRUE(tryGpuTransform(data, first, 1, 1, false));
    GpuStatus s = session->statusSnapshot();
    EXPECT_EQ(s.workBufferBytes, 786424u + 2 * (2 * kMiB + 4) + 2 * (2 * kMiB + 4));
    // Releasing frees every work buffer but the field table.
    session->releaseBuffers();
    s = session->statusSnapshot();
    EXPECT_EQ(s.workBufferBytes, 786424u);
    EXPECT_EQ(s.calibrations, 1u);
    ASSERT_TRUE(tryGpuTransform(data, second, 1, 1, false));
    EXPECT_EQ(second, first);
    EXPECT_EQ(second, cpuTransformReference(data, 1, 1, false));
    s = session->statusSnapshot();
    EXPECT_EQ(s.calibrations, 1u);  // decisions survive the release
    // The next run rebuilds only the one pair of buffers it uses.
    EXPECT_EQ(s.workBufferBytes, 786424u + 2 * (2 * kMiB + 4));
    // Two calls before the release and one after.
    EXPECT_EQ(s.packCalls, 3u);
}

TEST(GpuDevicePipeline, ManyWorkersShareTheSlots) {
    REQUIRE_CPU_DEVICE();
    auto session = deviceSession(preferringDevice());
    constexpr int kWorkers = 6;
    constexpr int kCallsEach = 8;
    std::vector<std::vector<std::uint8_t>> inputs;
    // Inputs of different sizes, all below 1 MiB, so every worker uses the same two decision slots
    // (shuffle and creating words).
    for (int w = 0; w < kWorkers; ++w) inputs.push_back(patterned(524288 + 1024 * w + w, 100 + w));
    // Measure the slots first, so that the workers all run pipelined.
    {
        std::vector<std::uint8_t> out;
        // One measured transform and one measured word run up front, so the 48 worker calls all go
        // through the pipeline.
        ASSERT_TRUE(session->runTransform(inputs[0], out, 0, 4, false));
        ASSERT_TRUE(session->runEcc(inputs[0], out, 0));
    }
    std::atomic<int> mismatches{0}, refusals{0};
    std::vector<test::BoundedThread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            SessionScope scope(session);
            const std::vector<std::uint8_t> expectedShuffle = cpuTransformReference(inputs[w], 0, 4, false);
            const std::vector<std::uint8_t> expectedWords = cpuEccReference(inputs[w]);
            for (int i = 0; i < kCallsEach; ++i) {
                std::vector<std::uint8_t> out;
                // Alternating per call and per worker, each worker runs four word calls and four
                // shuffles.
                const bool ecc = (i + w) % 2 == 1;
                if (!(ecc ? tryGpuEcc(inputs[w], out, 0) : tryGpuTransform(inputs[w], out, 0, 4, false)))
                    ++refusals;
                else if (out != (ecc ? expectedWords : expectedShuffle))
                    ++mismatches;
            }
        });
    for (test::BoundedThread& t : workers) t.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(refusals, 0);
    const GpuStatus s = session->statusSnapshot();
    // 2 measurements plus 6 x 8 worker calls, each counted either as a pack call or as a creating
    // call.
    EXPECT_EQ(s.packCalls + s.eccCreateCalls, 2u + kWorkers * kCallsEach);
    EXPECT_EQ(s.pipelineRuns, std::uint64_t{kWorkers * kCallsEach});
    EXPECT_EQ(s.slotCount, 4u);
    // How many slots were busy at once depends on thread timing, so only the bounds 1 to 4 are
    // checked.
    EXPECT_GE(s.peakSlots, 1u);
    EXPECT_LE(s.peakSlots, 4u);
    EXPECT_EQ(s.activeSlots, 0u);
    EXPECT_EQ(s.fallbacks, 0u);
}

}  // namespace
}  // namespace oxa::gpu

TEST(GpuCalibration, DecisionTable) {
    struct Row {
        bool preferGpu;
        double cpuSeconds;
        double gpuSeconds;
        int decision;
    };
    // Without preference the device must take strictly less than 90 % of the CPU time: 0.89 s
    // against 1.0 s wins, 0.9 s does not, a zero CPU time never loses to the device and a negative
    // device time never wins.
    const Row rows[] = {
        {true, 0.001, 1.0, 1},    // a preferred adapter wins even when slower
        {true, 0.0, 0.0, 1},
        {false, 1.0, 0.89, 1},    // more than 10 % faster
        {false, 1.0, 0.9, 0},     // exactly 10 % is not enough
        {false, 1.0, 1.5, 0},
        {false, 1.0, 0.0, 1},     // an instant device answer counts
        {false, 0.0, 0.0, 0},     // no CPU time measured: nothing to beat
        {false, 1.0, -0.1, 0},    // a negative device time is no measurement
    };
    for (const Row& row : rows)
        EXPECT_EQ(oxa::gpu::calibrationDecision(row.preferGpu, row.cpuSeconds, row.gpuSeconds),
                  row.decision)
            << row.preferGpu << " " << row.cpuSeconds << " " << row.gpuSeconds;
}
