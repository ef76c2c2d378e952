// Whole operations with the process-wide GPU session on PoCL's CPU device:
// protected archives written with the device equal those written without it,
// a wrong device answer is caught, switches the GPU off and the work still
// comes out right, and a confidential operation leaves no work buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "accel/gpu_process_session.h"
#include "accel/gpu_session.h"
#include "base/records.h"
#include "engine/operations.h"
#include "support/test_files.h"

namespace oxa::gpu {
namespace {

namespace fs = std::filesystem;

Options protectedOptions(bool useGpu) {
    Options o;
    o.mode = 1;
    o.protect = true;
    o.autoResources = false;
    o.workers = 2;
    o.packSize = 0x100000;
    o.useGpu = useGpu;
    o.verify = false;  // check-mode batches come only from verifyArchive
    return o;
}

// Installs a fresh process-wide session for one scope, so that earlier tests
// in the same program cannot have decided its state.
struct ProcessWideScope {
    std::shared_ptr<Session> previous;
    explicit ProcessWideScope(std::shared_ptr<Session> session)
        : previous(replaceProcessWideSession(std::move(session))) {}
    ~ProcessWideScope() { replaceProcessWideSession(std::move(previous)); }
};

TEST(GpuArchive, DeviceAnswersGiveTheSameArchiveAndAFaultFallsBackToTheCpu) {
    setenv(kAllowCpuVariable, "1", 1);
    ProcessWideScope scope(std::make_shared<Session>(true));
    const std::shared_ptr<Session> session = Session::instance(true);
    std::atomic<bool> corrupt{false};
    SessionSeams seams;
    seams.preferGpu = true;  // every measured slot goes to the device
    seams.alterReadback = [&](std::vector<std::uint8_t>& bytes, bool) {
        if (corrupt && !bytes.empty()) bytes[0] ^= 0x10;
    };
    session->setSeams(seams);
    const bool usable = session->initializeLocked();
    unsetenv(kAllowCpuVariable);
    ASSERT_EQ(Session::instance(true), session);
    bool listed = false;
    for (const AdapterInfo& a : session->statusSnapshot().adapters) listed = listed || a.software;
    if (!listed) GTEST_SKIP() << "no OpenCL CPU device (PoCL, pocl-opencl-icd) is installed on this machine";
    ASSERT_TRUE(usable) << session->statusSnapshot().statusText;

    test::TempFolder folder("gpu-archive");
    const fs::path source = folder.path() / "quelle";
    fs::create_directory(source);
    // Incompressible, so the archive is large enough for batches on the device.
    test::writeFile(source / "daten.bin", test::randomBytes(1u << 20, 7));

    compressDirectory(source, folder.path() / "cpu.oxa", protectedOptions(false), {}, nullptr);
    const GpuStatus before = session->statusSnapshot();
    compressDirectory(source, folder.path() / "gpu.oxa", protectedOptions(true), {}, nullptr);
    const GpuStatus after = session->statusSnapshot();
    EXPECT_GT(after.eccCreateCalls, before.eccCreateCalls);
    EXPECT_EQ(test::readFile(folder.path() / "gpu.oxa"), test::readFile(folder.path() / "cpu.oxa"));
    EXPECT_EQ(after.fallbacks, 0u);

    // The first check-mode batch is measured, so its wrong answer is caught.
    corrupt = true;
    const Result verified = verifyArchive(folder.path() / "gpu.oxa", protectedOptions(true), {}, nullptr);
    EXPECT_TRUE(verified.verified);
    const GpuStatus s = session->statusSnapshot();
    EXPECT_EQ(s.statusText, "GPU-ECC: Bytevergleich fehlgeschlagen");
    EXPECT_EQ(s.fallbacks, 1u);
    EXPECT_EQ(s.eccCheckCalls, 0u);
    compressDirectory(source, folder.path() / "danach.oxa", protectedOptions(true), {}, nullptr);
    EXPECT_EQ(test::readFile(folder.path() / "danach.oxa"), test::readFile(folder.path() / "cpu.oxa"));
    EXPECT_EQ(session->statusSnapshot().eccCreateCalls, s.eccCreateCalls);

    // A confidential operation releases every work buffer; only the field
    // table stays.
    ASSERT_GT(session->statusSnapshot().workBufferBytes, 786424u);
    Options confidential = protectedOptions(true);
    confidential.confidential = true;
    compressDirectory(source, folder.path() / "vertraulich.oxa", confidential, {}, nullptr);
    EXPECT_EQ(session->statusSnapshot().workBufferBytes, 786424u);
    EXPECT_EQ(test::readFile(folder.path() / "vertraulich.oxa"), test::readFile(folder.path() / "cpu.oxa"));
}

}  // namespace
}  // namespace oxa::gpu
