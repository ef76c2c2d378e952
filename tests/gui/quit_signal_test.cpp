// The window stopped by a quit signal, as a logout, a shutdown or a closed
// terminal stops it: the window runs as a child process offscreen, set up as
// the program sets it up, with its own empty temporary folder (TMPDIR). During
// a compress (plain or encrypted, once with the close question open) it gets
// SIGTERM, SIGHUP or SIGINT after the job's work folder beside the archive has
// appeared, and must end within the wait limit with status 128 + signal,
// nothing beside the archive and nothing in its temporary folder; idle, it
// must quit on SIGTERM.
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/work_directory.h"
#include "tests/support/bounded_call.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(2);

// Text lines and noise in files of several MB each: the compression runs for
// seconds, far longer than the signal takes to arrive.
void makeSourceTree(const fs::path& source) {
    fs::create_directories(source / "gross");
    for (int file = 0; file < 3; ++file) {
        std::string text;
        for (int line = 0; text.size() < 6000000; ++line)
            text += "Eintrag " + std::to_string((line * 2654435761u + file) % 1000003) + ";Wert " +
                    std::to_string(line % 97) + "\n";
        oxa::test::writeFile(source / "gross" / ("liste" + std::to_string(file) + ".csv"), text);
        oxa::test::writeFile(source / "gross" / ("daten" + std::to_string(file) + ".bin"),
                             oxa::test::randomBytes(6 << 20, 20 + file));
    }
}

bool hasLine(const fs::path& file, const std::string& wanted) {
    std::ifstream stream(file);
    for (std::string line; std::getline(stream, line);)
        if (line == wanted) return true;
    return false;
}

QString joined(const std::vector<std::string>& names) {
    QString text;
    for (const std::string& name : names) text += QString::fromStdString(name) + u' ';
    return text;
}

}  // namespace

class QuitSignalTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void signalCancelsAndQuits_data();
    void signalCancelsAndQuits();

  private:
    std::optional<oxa::test::TempFolder> root_;
};

void QuitSignalTest::initTestCase() {
    root_.emplace("gui-quit");
    makeSourceTree(*root_ / "quelle");
}

void QuitSignalTest::signalCancelsAndQuits_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("compress");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("askClose");
    QTest::newRow("SIGTERM-compress") << SIGTERM << true << false << false;
    QTest::newRow("SIGHUP-compress-encrypted") << SIGHUP << true << true << false;
    QTest::newRow("SIGINT-compress") << SIGINT << true << false << false;
    QTest::newRow("SIGTERM-compress-close-question") << SIGTERM << true << false << true;
    QTest::newRow("SIGTERM-idle") << SIGTERM << false << false << false;
}

void QuitSignalTest::signalCancelsAndQuits() {
    QFETCH(int, signal);
    QFETCH(bool, compress);
    QFETCH(bool, encrypted);
    QFETCH(bool, askClose);
    const fs::path row = *root_ / QTest::currentDataTag();
    const fs::path target = row / "ziel";
    const fs::path temporary = row / "tmp";
    fs::create_directories(target);
    fs::create_directories(temporary);
    // Qt's runtime folder, which it would otherwise make in the temporary one.
    const fs::path runtime = row / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::vector<std::string> arguments{ORVALIS_QUIT_SIGNAL_CHILD};
    if (compress) {
        arguments.insert(arguments.end(),
                         {"compress", (*root_ / "quelle").string(), (target / "baum.oxa").string()});
        if (encrypted) arguments.push_back("--encrypted");
        if (askClose) arguments.push_back("--ask-close");
    } else {
        arguments.push_back("idle");
    }
    const fs::path out = row / "child.out";
    const fs::path err = row / "child.err";
    oxa::test::ChildProcess child(
        arguments, out, err,
        {"TMPDIR=" + temporary.string(), "QT_QPA_PLATFORM=offscreen",
         "XDG_CACHE_HOME=" + (row / "cache").string(), "XDG_CONFIG_HOME=" + (row / "config").string(),
         "XDG_RUNTIME_DIR=" + runtime.string()});
    QCOMPARE(child.spawnError(), 0);

    // The moment for the signal: the job has begun (its work folder sits
    // beside the archive) and, in the close row, the question is open; idle,
    // the window's event loop runs.
    const auto ready = [&] {
        if (!compress) return hasLine(out, "bereit");
        return oxa::test::containsEntryStartingWith(target, oxa::kWorkDirectoryPrefix) &&
               (!askClose || hasLine(out, "Frage offen"));
    };
    QVERIFY2(oxa::test::waitUntil([&] {
                 std::this_thread::sleep_for(kPollInterval);
                 return ready() || child.poll();
             }),
             "neither ready nor ended within the wait limit");
    QVERIFY2(child.running(), qPrintable(QString::fromStdString(oxa::test::describeStatus(child.status()) +
                                                                "\n" + oxa::test::readText(err))));
    child.send(signal);

    // A child that does not end in time is killed and reaped by its destructor.
    QVERIFY2(oxa::test::waitUntil([&] {
                 std::this_thread::sleep_for(kPollInterval);
                 return child.poll();
             }),
             "still running after the signal");
    QCOMPARE(QString::fromStdString(oxa::test::describeStatus(child.status())),
             QString::fromStdString("exit status " + std::to_string(128 + signal)));
    QCOMPARE(joined(oxa::test::entryNamesIn(target)), QString());
    QCOMPARE(joined(oxa::test::entryNamesIn(temporary)), QString());
    // The question that the quit ended unanswered counts as No.
    if (askClose) QVERIFY(hasLine(out, "Antwort: nein"));
}

QTEST_APPLESS_MAIN(QuitSignalTest)
#include "quit_signal_test.moc"
