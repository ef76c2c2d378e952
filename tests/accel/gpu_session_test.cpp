// GPU session and CUDA backend without a device: session identity, the
// initialisation outcome, status texts, adapter order and the offload entry
// points that always leave the work to the CPU.
#include "accel/gpu_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accel/cuda_backend.h"
#include "accel/gpu_offload.h"
#include "base/execution_context.h"

namespace oxa::gpu {
namespace {

// Installs a session as the thread's currentGpuSession for one scope.
struct SessionScope {
    // Holds the session that was current before the scope, so the destructor can put it back and a
    // test never leaves its own session installed for later tests on the same thread.
    std::shared_ptr<Session> previous;
    explicit SessionScope(std::shared_ptr<Session> session)
        : previous(swapCurrentGpuSession(std::move(session))) {}
    ~SessionScope() { restoreCurrentGpuSession(std::move(previous)); }
};

// Counts every match, overlapping ones included, because the search resumes one byte after the
// last match: in "aaaa" the needle "aa" is found three times.
std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(GpuSessionTest, InstanceIdentity) {
    // Enabled sessions are shared, so both calls must return the same pointer, while each disabled
    // request below makes a new session of its own.
    EXPECT_EQ(Session::instance(true), Session::instance(true));
    EXPECT_TRUE(Session::instance(true)->enabled());
    auto a = Session::instance(false);
    auto b = Session::instance(false);
    EXPECT_NE(a, b);
    EXPECT_FALSE(a->enabled());
    // The snapshot keeps the bare reason; the free function statusText() renders the same reason
    // with a "GPU: " prefix, as the disabled case further down shows.
    EXPECT_EQ(a->statusSnapshot().statusText, "GPU deaktiviert oder wegen RAM-Druck nicht freigegeben");
}

TEST(GpuSessionTest, InitialisationWithoutADevice) {
    Session session(true);
    SessionSeams absent;
    // Pointing the seams at a library that cannot be loaded makes initialisation fail regardless
    // of the hardware the test runs on.
    absent.library = "liboxa-no-such-opencl.so.1";  // as on a machine without OpenCL
    session.setSeams(absent);
    // Before initialisation has run, the status reads as a pending start check.
    EXPECT_EQ(statusText(session.statusSnapshot()), "GPU: Startpruefung ausstehend");
    EXPECT_FALSE(session.initializeLocked());
    const GpuStatus s = session.statusSnapshot();
    EXPECT_EQ(statusText(s), "GPU: Keine nutzbare OpenCL-Hardware (OpenCL 1.2); CPU");
    EXPECT_FALSE(s.deviceCreated);
    EXPECT_FALSE(s.startTestsPassed);
    EXPECT_EQ(s.fallbacks, 0u);  // finding no device is not a fallback
    // A second call after the failed one answers false as well, so a failed initialisation does
    // not turn into a later success here.
    EXPECT_FALSE(session.initializeLocked());

    Session disabled(false);
    // A disabled session refuses initialisation outright and reports the disabled reason instead
    // of the no-hardware one.
    EXPECT_FALSE(disabled.initializeLocked());
    EXPECT_EQ(statusText(disabled.statusSnapshot()),
              "GPU: GPU deaktiviert oder wegen RAM-Druck nicht freigegeben");
    // Releasing buffers on a session that never allocated any is allowed and leaves the work
    // buffer at zero bytes.
    disabled.releaseBuffers();
    EXPECT_EQ(disabled.statusSnapshot().workBufferBytes, 0u);
}

TEST(GpuSessionTest, StatusLineWithADevice) {
    GpuStatus s;
    s.deviceName = "Testkarte";
    // 6 << 30 bytes renders as "6,00 GiB", with a comma as the decimal separator.
    s.vram = 6ull << 30;
    s.statusText = "GPU geprueft; Leistungsvergleich je Stufe";
    s.packCalls = 3;
    s.unpackCalls = 4;
    s.eccCreateCalls = 5;
    s.eccCheckCalls = 6;
    // 1536 bytes is 1.5 × 1024 and appears as "1,50 KiB" in the second line.
    s.workBufferBytes = 1536;
    s.slotCount = 2;
    s.peakSlots = 1;
    const std::string line = statusText(s);
    EXPECT_EQ(line,
              "Testkarte | VRAM 6,00 GiB | GPU geprueft; Leistungsvergleich je Stufe\r\n"
              "GPU-Aufrufe Packen/Entpacken: 3/4; ECC-Erstellen/Pruefen: 5/6; Arbeitspuffer "
              "1,50 KiB; Slots 2 / gleichzeitig 1\r\n" +
                  cuda_backend::statusText());
    // Only two CRLFs in the whole text mean the appended CUDA status line contributes none of its
    // own.
    EXPECT_EQ(countOf(line, "\r\n"), 2u);
}

TEST(GpuSessionTest, FormatGiB) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    for (const Case c : {Case{0, "0,00 GiB"}, Case{1ull << 30, "1,00 GiB"},
                         Case{3ull << 29, "1,50 GiB"}, Case{12ull << 30, "12,00 GiB"},
                         Case{1073741824ull / 100 * 1, "0,01 GiB"}}) {
        EXPECT_EQ(formatGiB(c.bytes), c.text);
    }
}

TEST(GpuSessionTest, AdapterOrder) {
    auto adapter = [](std::uint32_t vendor, std::uint64_t gib, bool software = false) {
        AdapterInfo a;
        a.vendorId = vendor;
        a.dedicatedVideoMemory = gib << 30;
        a.software = software;
        return a;
    };
    // NVIDIA 8 GiB, other 16 GiB, NVIDIA 12 GiB, software 32 GiB.
    const std::vector<AdapterInfo> mixed = {adapter(0x10DE, 8), adapter(0x8086, 16),
                                            adapter(0x10DE, 12), adapter(0x1414, 32, true)};
    // Both 0x10DE adapters come first, the larger ahead (index 2 with 12 GiB before index 0 with 8
    // GiB), then index 1 despite its 16 GiB; the software adapter at index 3 is left out.
    EXPECT_EQ(orderAdapters(mixed), (std::vector<std::size_t>{2, 0, 1}));
    // Equal adapters keep their enumeration order.
    const std::vector<AdapterInfo> equal = {adapter(0x1002, 4), adapter(0x1002, 4), adapter(0x8086, 4)};
    // Ties keep their input order, so the ordering behaves like a stable sort.
    EXPECT_EQ(orderAdapters(equal), (std::vector<std::size_t>{0, 1, 2}));
    // A list holding only a software adapter yields no candidates at all.
    EXPECT_TRUE(orderAdapters({adapter(0x1414, 1, true)}).empty());
}

TEST(GpuSessionTest, AdapterReport) {
    GpuStatus none;
    none.statusText = "Keine nutzbare OpenCL-Hardware (OpenCL 1.2); CPU";
    // 192 MiB is 0.1875 GiB and prints as "0,19 GiB" in the process budget line.
    none.processBudget = 192ull << 20;
    EXPECT_EQ(adapterReport(none),
              "Grafikkarten laut OpenCL:\r\n"
              "Keine OpenCL-Hardwaredaten verfuegbar.\r\n"
              "Ausgewaehlt: CPU / kein GPU-Geraet\r\n"
              "Prozessbudget: 0,19 GiB (konservative Ersatzannahme); aktuelle Prozessnutzung: 0,00 GiB\r\n"
              "GPU-Starttests: 0; Status: Keine nutzbare OpenCL-Hardware (OpenCL 1.2); CPU\r\n"
              "NVIDIA wird nach erfolgreicher Bytepruefung automatisch bevorzugt. Ein Geraet, kein "
              "Multi-GPU-Verbund.\r\n"
              "Byte-/Bit-Transformationen und blockweises ECC nutzen Compute-Shader; ANS-Parallel32 "
              "kann optional CUDA verwenden; weitere Codecs bleiben CPU-basiert.\r\n" +
                  cuda_backend::statusText() + "\r\n");

    GpuStatus listed;
    AdapterInfo soft;
    soft.name = "Basic Render";
    soft.software = true;
    AdapterInfo nvidia;
    nvidia.name = "Karte A";
    nvidia.vendorId = 0x10DE;
    nvidia.dedicatedVideoMemory = 6ull << 30;
    nvidia.sharedSystemMemory = 8ull << 30;
    // Each listed adapter, software ones included, gets its own line with a vendor label, both
    // memory sizes in GiB and the dedicated size in raw bytes (6 << 30 = 6442450944).
    listed.adapters = {nvidia, soft};
    listed.deviceName = "Karte A";
    listed.budgetFromSystem = true;
    const std::string report = adapterReport(listed);
    EXPECT_NE(report.find("NVIDIA: Karte A; dedizierter VRAM 6,00 GiB (6442450944 Byte); geteilter RAM 8,00 GiB\r\n"),
              std::string::npos);
    EXPECT_NE(report.find("Software: Basic Render; dedizierter VRAM 0,00 GiB (0 Byte); geteilter RAM 0,00 GiB\r\n"),
              std::string::npos);
    EXPECT_NE(report.find("Ausgewaehlt: Karte A\r\n"), std::string::npos);
    EXPECT_NE(report.find(" (OpenCL); "), std::string::npos);
}

TEST(GpuOffloadTest, WithoutASessionNothingIsOffloaded) {
    // Installing nullptr clears the thread's current session, so even a size and mode that would
    // otherwise qualify are refused.
    SessionScope none(nullptr);
    const std::vector<std::uint8_t> input(1 << 20, 7);
    std::vector<std::uint8_t> output;
    EXPECT_FALSE(tryGpuTransform(input, output, 1, 1, false));
    EXPECT_FALSE(tryGpuEcc(input, output, 0));
}

TEST(GpuOffloadTest, TransformEligibilityAndNoDevice) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::uint32_t kind, width;
        bool eligible;  // reaches the session's initialisation
    };
    // The cases put one byte under 512 KiB and one byte over 16 MiB against exactly 512 KiB and
    // exactly 16 MiB, and add kinds and widths outside the accepted set.
    const Case cases[] = {
        {"one byte below 512 KiB", 524287, 1, 1, false},
        {"shuffle with width 1", 524288, 0, 1, false},
        {"shuffle width 3", 524288, 0, 3, false},
        {"unknown kind", 524288, 2, 2, false},
        {"above 16 MiB", 16777217, 0, 4, false},
        {"bit planes width 1 at 512 KiB", 524288, 1, 1, true},
        {"shuffle width 8 at 16 MiB", 16777216, 0, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh enabled session per case keeps one case's initialisation attempt from showing up
        // in the next case's status.
        auto session = std::make_shared<Session>(true);
        SessionScope scope(session);
        const std::vector<std::uint8_t> input(c.bytes, 0x5A);
        std::vector<std::uint8_t> output;
        // Both values of the last flag are tried; without a device neither can succeed, eligible
        // or not.
        EXPECT_FALSE(tryGpuTransform(input, output, c.kind, c.width, false));
        EXPECT_FALSE(tryGpuTransform(input, output, c.kind, c.width, true));
        // Only an eligible call initialises the session.
        EXPECT_EQ(session->statusSnapshot().statusText.empty(), !c.eligible);
        // No GPU work was done, so neither the pack nor the unpack counter moved.
        EXPECT_EQ(session->statusSnapshot().packCalls + session->statusSnapshot().unpackCalls, 0u);
    }
}

TEST(GpuOffloadTest, EccEligibilityAndModes) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::uint32_t mode;
        bool eligible;
    };
    // ECC offload needs at least 262144 bytes and mode 0 or 1; mode 2 and a value with only the
    // top bit set are turned away before the session is touched.
    const Case cases[] = {
        {"below 256 KiB", 262143, 0, false},
        {"mode 2 is never offloaded", 1 << 20, 2, false},
        {"mode 0x80000000", 1 << 20, 0x80000000u, false},
        {"creating at 256 KiB", 262144, 0, true},
        {"checking at 1 MiB", 1 << 20, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = std::make_shared<Session>(true);
        SessionScope scope(session);
        const std::vector<std::uint8_t> input(c.bytes, 1);
        std::vector<std::uint8_t> output;
        EXPECT_FALSE(tryGpuEcc(input, output, c.mode));
        EXPECT_EQ(session->statusSnapshot().statusText.empty(), !c.eligible);
        // Calling runEcc on the session directly gives false as well, whatever the size or mode.
        EXPECT_FALSE(session->runEcc(input, output, c.mode));
    }
}

TEST(CudaBackendTest, MissingModuleStatus) {
    // reset() returns the shared backend to its unchecked state, so the short text reads "bei
    // Bedarf geprueft" before any load attempt.
    cuda_backend::Backend::reset();
    EXPECT_EQ(cuda_backend::statusText(), "CUDA-ANS: bei Bedarf geprueft");
    EXPECT_FALSE(cuda_backend::isReady());
    const cuda_backend::CudaStatus s = cuda_backend::currentStatus();
    EXPECT_FALSE(s.loaded);
    EXPECT_FALSE(s.verified);
    EXPECT_EQ(s.statusText,
              "CUDA-Modul nicht vorhanden/ladbar; CPU und OpenCL bleiben nutzbar");
    // After isReady() and currentStatus() the module load has been tried and has failed, so the
    // short text switches from on-demand to inactive with CPU fallback.
    EXPECT_EQ(cuda_backend::statusText(), "CUDA-ANS: inaktiv, CPU-Rueckfall");

    std::vector<cuda_backend::CudaSegmentDescriptor> descriptors(1);
    descriptors[0] = {};
    descriptors[0].symbolCount = 4;
    const std::vector<std::uint8_t> input = {1, 2, 3, 4};
    std::vector<std::uint8_t> output(64);
    // tryRun refuses for both flag values, with data and with empty input, and leaves the
    // descriptors untouched and no encode call counted.
    EXPECT_FALSE(cuda_backend::tryRun(false, input, output, descriptors));
    EXPECT_FALSE(cuda_backend::tryRun(true, {}, output, descriptors));
    EXPECT_EQ(descriptors[0].symbolCount, 4u);
    EXPECT_EQ(cuda_backend::currentStatus().encodeCalls, 0u);

    // A reset backend starts over.
    cuda_backend::Backend::reset();
    EXPECT_EQ(cuda_backend::statusText(), "CUDA-ANS: bei Bedarf geprueft");
}

TEST(CudaBackendTest, EmptyModuleErrorTextStillReadsAsTried) {
    cuda_backend::Backend backend;
    // An empty error text is replaced by a generic description, and the backend still counts as
    // tried: the short text reads inactive with CPU fallback, not on demand.
    backend.setStatus("");
    const cuda_backend::CudaStatus s = backend.statusSnapshot();
    EXPECT_EQ(s.statusText, "CUDA-Modulfehler ohne Beschreibung");
    EXPECT_EQ(cuda_backend::statusText(s), "CUDA-ANS: inaktiv, CPU-Rueckfall");
}

TEST(CudaBackendTest, LoadedStatusLine) {
    cuda_backend::CudaStatus s;
    s.loaded = true;
    s.deviceName = "Rechenkarte";
    s.encodeCalls = 12;
    s.decodeCalls = 34;
    s.streams = 4;
    s.concurrentStreams = 2;
    s.statusText = "ANS-Parallel32 bytegeprueft";
    // A loaded backend's line joins the device name, the encode/decode counts, the stream figures
    // and the status text with " | ".
    EXPECT_EQ(cuda_backend::statusText(s),
              "CUDA Rechenkarte | ANS Packen/Entpacken 12/34 | Streams 4 / gleichzeitig 2 | "
              "ANS-Parallel32 bytegeprueft");
}

TEST(CudaBackendTest, RecordLayouts) {
    // Pinning the exact sizes makes any change to the members or padding of these records fail
    // here.
    EXPECT_EQ(sizeof(cuda_backend::CudaSegmentDescriptor), 3344u);
    EXPECT_EQ(sizeof(cuda_backend::CudaDeviceInfo), 328u);
}

}  // namespace
}  // namespace oxa::gpu
