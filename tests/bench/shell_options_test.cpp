// The shell driver's options: the window's defaults without any option,
// every option and its value, the worker count kept against the resource
// plan, the refusals (the parser's, and every usage and refusal message of
// oxa-bench run as a child process), and the password taken from a named
// environment variable, which is wiped and removed afterwards, also when the
// password is refused.
#include "bench/shell_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "accel/resource_planner.h"
#include "tests/support/child_process.h"
#include "tests/support/option_fields.h"
#include "tests/support/test_files.h"

namespace oxa::bench {
namespace {

// argv of "oxa-bench <row> <args...>" as the rows see it (argv[0] = row).
struct Arguments {
    // Owns the argument text; every entry of pointers points into one of these strings, so words
    // must not grow, shrink or be reassigned once the constructor has run.
    std::vector<std::string> words;
    // The char* view that parseShellOptions takes as argv, one pointer per word in the same order.
    std::vector<char*> pointers;
    explicit Arguments(std::vector<std::string> list) : words(std::move(list)) {
        // data() on a non-const std::string yields a writable char*, which is the element type
        // argv needs.
        for (std::string& w : words) pointers.push_back(w.data());
    }
    // argc counts the collected pointers, so it equals words.size(), the row name included.
    int argc() const { return static_cast<int>(pointers.size()); }
    char** argv() { return pointers.data(); }
};

// Parses args as the options of an archive row: compress picks between the "compress" and "verify"
// row, and the parser is told which one it is.
Options parse(std::vector<std::string> args, bool compress = false) {
    // The row name takes argv[0], as in the layout described for Arguments, so the real options
    // start at index 1, the value passed below.
    args.insert(args.begin(), compress ? "compress" : "verify");
    Arguments a(std::move(args));
    return parseShellOptions(a.argc(), a.argv(), 1, compress);
}

// Returns the message of any std::exception the parser throws, or an empty string when the
// arguments are accepted; other exception types are not caught.
std::string errorOf(std::vector<std::string> args, bool compress = false) {
    try {
        parse(std::move(args), compress);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Copies the password's bytes into a std::string so that EXPECT_EQ can compare them with a plain C
// string.
std::string bytesOf(const encryption::Password& password) {
    return std::string(password.bytes().begin(), password.bytes().end());
}

// No option: the record the window hands the engine from its initial
// controls without a saved profile (the window's tests tie those controls to
// the same fresh record): mode 0 with the optimised method, verification,
// protection, 4 MiB packs, the learning selector in memory, planned workers.
TEST(ShellOptions, NoOptionGivesTheWindowsDefaults) {
    // Both archive rows must start from the same defaults, so the check runs once as compress and
    // once as verify.
    for (const bool compress : {true, false}) {
        SCOPED_TRACE(compress);
        const Options none = parse({}, compress);
        // optionFields covers the whole record, so any field that an empty argument list changes
        // fails here; the checks below pin what the default values actually are.
        EXPECT_EQ(test::optionFields(none), test::optionFields(Options{}));
        EXPECT_EQ(none.mode, 0u);
        EXPECT_TRUE(none.enhanced);
        EXPECT_TRUE(none.verify);
        EXPECT_TRUE(none.protect);
        EXPECT_EQ(none.packSize, kPackSize4MiB);
        EXPECT_TRUE(none.learningSelector);
        EXPECT_TRUE(none.selectorPath.empty());
        EXPECT_TRUE(none.autoResources);
        // Zero workers together with autoResources leaves the count to the resource plan, which
        // the plan test below shows replacing it.
        EXPECT_EQ(none.workers, 0u);
        EXPECT_FALSE(none.keepWorkers);
    }
}

// Each argument list against the fields it changes from the defaults; every
// other field stays at its default.
TEST(ShellOptions, EachOptionSetsItsFields) {
    // A row's change is applied to a default Options to build the expected record, so a row lists
    // only what differs from the defaults.
    struct Row {
        std::vector<std::string> args;
        // A lambda with an empty body stands for an argument list that must leave every field at
        // its default.
        std::function<void(Options&)> change;
    };
    const Row rows[] = {
        {{"--mode", "1"}, [](Options& o) { o.mode = 1; }},
        {{"--mode", "2"}, [](Options& o) { o.mode = 2; }},
        {{"--mode", "0"}, [](Options&) {}},
        {{"--pack", "1"}, [](Options& o) { o.packSize = kPackSize1MiB; }},
        {{"--pack", "16"}, [](Options& o) { o.packSize = kPackSize16MiB; }},
        {{"--workers", "3"},
         [](Options& o) {
             // Naming a worker count also sets keepWorkers; without that the resource plan would
             // overwrite the count.
             o.workers = 3;
             o.keepWorkers = true;
         }},
        {{"--workers", "1"},
         [](Options& o) {
             o.workers = 1;
             o.keepWorkers = true;
         }},
        {{"--workers", "8"},
         [](Options& o) {
             o.workers = 8;
             o.keepWorkers = true;
         }},
        {{"--no-protect"}, [](Options& o) { o.protect = false; }},
        {{"--protect"}, [](Options&) {}},
        {{"--no-protect", "--protect"}, [](Options&) {}},  // the last one counts
        {{"--no-verify"}, [](Options& o) { o.verify = false; }},
        {{"--no-parallel"}, [](Options& o) { o.parallel = false; }},
        {{"--basic"}, [](Options& o) { o.enhanced = false; }},
        {{"--no-selector"}, [](Options& o) { o.learningSelector = false; }},
        {{"--no-format-stage"}, [](Options& o) { o.formatStage = false; }},
        {{"--no-text-stage"}, [](Options& o) { o.textStage = false; }},
        {{"--no-pcm-stage"}, [](Options& o) { o.pcmStage = false; }},
        {{"--no-raster-stage"}, [](Options& o) { o.rasterStage = false; }},
        {{"--no-video-stage"}, [](Options& o) { o.videoStage = false; }},
        {{"--no-tensor-stage"}, [](Options& o) { o.tensorStage = false; }},
        {{"--no-tensor-optimization"},
         [](Options& o) {
             o.extendedTensorMethods = false;
             o.targetedTensorSearch = false;
         }},
        {{"--intensive"}, [](Options& o) { o.intensive = true; }},
        {{"--no-speed"}, [](Options& o) { o.speed = false; }},
        {{"--no-format-stage", "--intensive", "--no-speed", "--no-video-stage"},
         [](Options& o) {
             o.formatStage = false;
             o.intensive = true;
             o.speed = false;
             o.videoStage = false;
         }},
        {{"--mode", "1", "--no-protect", "--pack", "4", "--workers", "2", "--no-verify", "--no-parallel",
          "--basic", "--no-selector"},
         [](Options& o) {
             o.mode = 1;
             o.protect = false;
             o.workers = 2;
             o.keepWorkers = true;
             o.verify = false;
             o.parallel = false;
             o.enhanced = false;
             o.learningSelector = false;
         }},
    };
    // Every row goes through the compress row, so options that only a verify row might treat
    // differently are not covered here.
    for (const Row& row : rows) {
        std::string line;
        // Joins the arguments with a blank after each one, for example "--mode 1 ", so that a
        // failure shows which row broke.
        for (const std::string& a : row.args) line += a + " ";
        SCOPED_TRACE(line);
        Options expected;
        row.change(expected);
        // Comparing the whole field list also catches an option that changes a field its row does
        // not name.
        EXPECT_EQ(test::optionFields(parse(row.args, true)), test::optionFields(expected));
    }
}

// A named worker count survives the resource plan that automatic resources
// apply to every operation, and the plan's text names it; without the option
// the plan's count replaces the record's.
TEST(ShellOptions, NamedWorkersSurviveTheResourcePlan) {
    // A count of 3 lies inside the accepted range of 1 to 8, so it must come out of
    // applyResourcePlan unchanged and appear in the plan's text.
    const Options kept = applyResourcePlan(parse({"--workers", "3"}, true));
    EXPECT_EQ(kept.workers, 3u);
    EXPECT_NE(kept.resourcePlanText.find("CPU-Worker 3 / "), std::string::npos) << kept.resourcePlanText;
    // With no option the plan chooses the count; the exact number depends on the machine, so only
    // a lower bound of 1 and its mention in the text are checked.
    const Options planned = applyResourcePlan(parse({}, true));
    EXPECT_GE(planned.workers, 1u);
    EXPECT_NE(planned.resourcePlanText.find("CPU-Worker " + std::to_string(planned.workers) + " / "),
              std::string::npos);
}

// Every refusal of the parser, in German like the rest of the program.
TEST(ShellOptions, Refusals) {
    ::unsetenv("OXA_SHELL_TEST_ABSENT");
    // An argument list paired with the exact message the parser must throw; errorOf parses each
    // one as the verify row.
    struct Refusal {
        std::vector<std::string> args;
        const char* message;
    };
    // The values shown as accepted and refused mark the ranges: mode 0 to 2, pack 1, 4 or 16,
    // workers 1 to 8, always written as plain digits, so "+3", "1x" and "" are refused. 4294967299
    // is 2^32 + 3; the test refuses it, so a count that wraps to 3 in 32 bits fails here.
    const Refusal refusals[] = {
        {{"--fast"}, "Unbekannte Option: --fast"},
        {{"--no-format"}, "Unbekannte Option: --no-format"},
        {{"--intensive=1"}, "Unbekannte Option: --intensive=1"},
        {{"--mode"}, "Unbekannte Option: --mode"},                    // value missing
        {{"--workers"}, "Unbekannte Option: --workers"},              // value missing
        {{"--password-env"}, "Unbekannte Option: --password-env"},    // name missing
        {{"--password", "geheim"}, "Unbekannte Option: --password"},  // never on the command line
        {{"--mode", "3"}, "Ungueltiger Wert 3 fuer --mode"},
        {{"--mode", "1x"}, "Ungueltiger Wert 1x fuer --mode"},
        {{"--mode", "-1"}, "Ungueltiger Wert -1 fuer --mode"},
        {{"--pack", "2"}, "Ungueltiger Wert 2 fuer --pack"},
        {{"--pack", "0"}, "Ungueltiger Wert 0 fuer --pack"},
        {{"--pack", "3"}, "Ungueltiger Wert 3 fuer --pack"},
        {{"--workers", "0"}, "Ungueltiger Wert 0 fuer --workers"},
        {{"--workers", "9"}, "Ungueltiger Wert 9 fuer --workers"},
        {{"--workers", ""}, "Ungueltiger Wert  fuer --workers"},
        {{"--workers", "4294967299"}, "Ungueltiger Wert 4294967299 fuer --workers"},
        {{"--workers", "+3"}, "Ungueltiger Wert +3 fuer --workers"},
        {{"--password-env", "OXA_SHELL_TEST_ABSENT"},
         "Umgebungsvariable nicht gesetzt: OXA_SHELL_TEST_ABSENT"},
    };
    // A missing value or name is reported as an unknown option, for example "--mode" at the end of
    // the list.
    for (const Refusal& r : refusals) {
        std::string line;
        for (const std::string& a : r.args) line += a + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(errorOf(r.args), r.message);
    }
}

// oxa-bench itself, run as a child process with bad arguments: the status
// and the whole of stderr for every usage and refusal message it has, one
// row per place that writes one.
TEST(ShellOptions, ProgramAnswersBadArgumentsInGerman) {
    // leer.bin exists with zero bytes for the rows that refuse an empty file; fehlt.bin is never
    // written, for the row that cannot read its file.
    test::TempFolder root{"bench-usage"};
    const std::string empty = (root / "leer.bin").string();
    const std::string missing = (root / "fehlt.bin").string();
    test::writeFile(empty, std::string());
    ::unsetenv("OXA_SHELL_TEST_ABSENT");
    // The archive rows print the shared option usage after their own usage line, joined by one
    // blank and ended by a newline.
    const std::string options = std::string(" ") + kShellOptionsUsage + "\n";
    // status is the text describeStatus produces for the finished child; err is the whole expected
    // standard error, so any extra output fails.
    struct Call {
        std::vector<std::string> args;
        const char* status;
        std::string err;
    };
    // Exit status 2 and 1 are both expected, depending on the row and on where the message is
    // written; each row's status is fixed here one by one.
    const Call calls[] = {
        {{"gibtsnicht"},
         "exit status 2",
         "oxa-bench: Unbekannte Messreihe: gibtsnicht (Aufruf ohne Argumente listet alle)\n"},
        {{"compress", "quelle"}, "exit status 2", "Aufruf: oxa-bench compress QUELLE ZIEL" + options},
        {{"extract"}, "exit status 2", "Aufruf: oxa-bench extract ARCHIV ZIEL (ein neuer Ordner)" + options},
        {{"verify"}, "exit status 2", "Aufruf: oxa-bench verify ARCHIV" + options},
        {{"protect", "a.oxa"}, "exit status 2", "Aufruf: oxa-bench protect ARCHIV AUSGABE" + options},
        {{"repair"}, "exit status 2", "Aufruf: oxa-bench repair ARCHIV AUSGABE" + options},
        {{"compress", "quelle", "ziel.oxa", "--pack", "3"},
         "exit status 1",
         "oxa-bench compress: Ungueltiger Wert 3 fuer --pack\n"},
        {{"verify", "a.oxa", "--fast"}, "exit status 1", "oxa-bench verify: Unbekannte Option: --fast\n"},
        {{"extract", "a.oxa", "ziel", "--password-env", "OXA_SHELL_TEST_ABSENT"},
         "exit status 1",
         "oxa-bench extract: Umgebungsvariable nicht gesetzt: OXA_SHELL_TEST_ABSENT\n"},
        {{"aes", "0"}, "exit status 1", "oxa-bench aes: Aufruf: oxa-bench aes [MiB] [Runden]\n"},
        {{"ecc", "1", "0"}, "exit status 1", "oxa-bench ecc: Aufruf: oxa-bench ecc [MiB] [Runden]\n"},
        {{"sha256", "x"}, "exit status 1", "oxa-bench sha256: Aufruf: oxa-bench sha256 [MiB] [Runden]\n"},
        {{"oxa1"}, "exit status 1", "oxa-bench oxa1: Aufruf: oxa-bench oxa1 DATEI [Runden]\n"},
        {{"kontext2", missing}, "exit status 1", "oxa-bench kontext2: Datei nicht lesbar: " + missing + "\n"},
        {{"blocksort"}, "exit status 1", "oxa-bench blocksort: Aufruf: oxa-bench blocksort DATEI [Runden]\n"},
        {{"blocksort", empty}, "exit status 1", "oxa-bench blocksort: Datei ist leer.\n"},
        {{"chunk"}, "exit status 1", "oxa-bench chunk: Aufruf: oxa-bench chunk DATEI [Runden]\n"},
        {{"coders"}, "exit status 1", "oxa-bench coders: Aufruf: oxa-bench coders DATEI [Runden]\n"},
        {{"coders", empty}, "exit status 1", "oxa-bench coders: Datei ist leer.\n"},
        {{"filters"}, "exit status 2", "Aufruf: oxa-bench filters DATEI [Block-MiB] [Runden]\n"},
        {{"filters", empty},
         "exit status 2",
         "oxa-bench filters: Datei leer, Blockgroesse 0 oder Runden nicht positiv.\n"},
        {{"patterns"}, "exit status 2", "Aufruf: oxa-bench patterns DATEI [Block-MiB] [Runden]\n"},
        {{"patterns", empty},
         "exit status 2",
         "oxa-bench patterns: Datei leer, Blockgroesse 0 oder Runden nicht positiv.\n"},
        {{"format"},
         "exit status 2",
         "Aufruf: oxa-bench format [--intensive] [--no-speed] [--no-tools] [--digest] PFAD...\n"},
        {{"jpeg"}, "exit status 2", "Aufruf: oxa-bench jpeg DATEI...\n"},
        {{"lz"}, "exit status 1", "oxa-bench lz: Aufruf: oxa-bench lz DATEI [Block-MiB] [Runden]\n"},
        {{"lz_small"}, "exit status 1", "oxa-bench lz_small: Aufruf: oxa-bench lz_small DATEI [Runden]\n"},
        {{"namebomb", "3"}, "exit status 2", "Aufruf: oxa-bench namebomb ORDNERZAHL AUSGABE [--pack MIB]\n"},
        {{"search"},
         "exit status 1",
         "oxa-bench search: Aufruf: oxa-bench search DATEI [speed|normal|intensive] [MiB]\n"},
        {{"search", empty, "schnell"},
         "exit status 1",
         "oxa-bench search: Aufruf: oxa-bench search DATEI [speed|normal|intensive] [MiB]\n"},
        {{"special"},
         "exit status 1",
         "oxa-bench special: Aufruf: oxa-bench special DATEI|ORDNER [intensive] [no-tools]\n"},
        {{"special", empty, "schnell"}, "exit status 1", "oxa-bench special: Unbekannte Option: schnell\n"},
        {{"special_text", empty},
         "exit status 1",
         "oxa-bench special_text: Aufruf: oxa-bench special_text DATEI csv|jsonl|log [Trennzeichen] [Runden] "
         "[intensive]\n"},
        {{"tensor"}, "exit status 2", "Aufruf: oxa-bench tensor [--hostile] DATEI...\n"},
        {{"tensor_records", "0"},
         "exit status 2",
         "Aufruf: oxa-bench tensor_records [MiB je Layout] [Runden]\n"},
        {{"video", "--stage-only"},
         "exit status 1",
         "oxa-bench video: Aufruf: oxa-bench video [--stage-only] DATEI...\n"},
    };
    // Each call starts a fresh child with the program path as argv[0] and the row's arguments
    // after it, writing into the same out.txt and err.txt in the temporary folder.
    for (const Call& call : calls) {
        std::vector<std::string> argv{OXA_BENCH_PROGRAM};
        std::string line;
        for (const std::string& a : call.args) {
            argv.push_back(a);
            line += a + " ";
        }
        SCOPED_TRACE(line);
        test::ChildProcess child(argv, root / "out.txt", root / "err.txt");
        ASSERT_EQ(child.spawnError(), 0);
        EXPECT_EQ(test::describeStatus(child.wait()), call.status);
        // Every message has to arrive on standard error; stdout is not checked for these calls.
        EXPECT_EQ(test::readText(root / "err.txt"), call.err);
    }

    // Without arguments: the list of rows on stdout, under its usage line.
    test::ChildProcess list({OXA_BENCH_PROGRAM}, root / "out.txt", root / "err.txt");
    // Without a row name the program lists its rows, succeeds and writes nothing to standard
    // error.
    ASSERT_EQ(list.spawnError(), 0);
    EXPECT_EQ(test::describeStatus(list.wait()), "exit status 0");
    EXPECT_EQ(test::readText(root / "err.txt"), "");
    const std::string listed = test::readText(root / "out.txt");
    const std::string head = "Aufruf: oxa-bench <Messreihe> [Argumente]\nMessreihen:\n";
    // Only the two head lines are fixed exactly; the list below them is checked for one indented
    // entry, so adding rows does not break this test.
    EXPECT_EQ(listed.substr(0, head.size()), head);
    EXPECT_NE(listed.find("\n  compress\n"), std::string::npos) << listed;
}

// The GPU switch is checked for both archive rows, alone and between other options, which must
// keep their own values.
TEST(ShellOptions, NoGpuSwitchesTheSessionOffForEveryArchiveRow) {
    for (const bool compress : {true, false}) {
        SCOPED_TRACE(compress);
        EXPECT_TRUE(parse({}, compress).useGpu);
        EXPECT_FALSE(parse({"--no-gpu"}, compress).useGpu);
        const Options mixed = parse({"--no-parallel", "--no-gpu", "--workers", "2"}, compress);
        EXPECT_FALSE(mixed.useGpu);
        EXPECT_FALSE(mixed.parallel);
        EXPECT_EQ(mixed.workers, 2u);
    }
    // The switch takes no value, so the "=1" form is an unknown option like "--intensive=1" above.
    EXPECT_EQ(errorOf({"--no-gpu=1"}), "Unbekannte Option: --no-gpu=1");
}

TEST(ShellOptions, PasswordFromTheEnvironmentIsWipedAndRemoved) {
    struct Row {
        bool compress;
        const char* value;
        bool encrypt;
    };
    // The compress row gets a 9-byte value with a blank and non-ASCII bytes and must switch
    // encryption on; the verify row gets a one-byte value and must leave encrypt off.
    for (const Row& row : {Row{true, "geheim \xC3\xA4", true}, Row{false, "x", false}}) {
        SCOPED_TRACE(row.value);
        ASSERT_EQ(::setenv("OXA_SHELL_TEST_PASSWORD", row.value, 1), 0);
        // The pointer is taken before parsing so that the storage can still be inspected after the
        // variable has been removed.
        const char* stored = std::getenv("OXA_SHELL_TEST_PASSWORD");
        const std::size_t length = std::strlen(row.value);
        // Only the name of the variable appears on the command line; the parser reads the value
        // from the environment.
        const Options options = parse({"--password-env", "OXA_SHELL_TEST_PASSWORD"}, row.compress);
        ASSERT_NE(options.password, nullptr);
        EXPECT_EQ(bytesOf(*options.password), row.value);
        EXPECT_EQ(options.encrypt, row.encrypt);
        // After parsing, the variable must be gone from the environment.
        EXPECT_EQ(std::getenv("OXA_SHELL_TEST_PASSWORD"), nullptr);
        // The environment keeps the storage of a removed value; it holds zeros now.
        EXPECT_EQ(std::string(stored, length), std::string(length, '\0'));
    }
}

// A password outside 1 to 1024 UTF-8 bytes is refused, and the variable must still be removed and
// its storage zeroed.
TEST(ShellOptions, RefusedPasswordIsWipedToo) {
    // 1025 bytes exceeds the upper limit by one; the empty string falls below the lower limit of
    // 1.
    const std::string tooLong(1025, 'p');
    for (const std::string& value : {tooLong, std::string()}) {
        SCOPED_TRACE(value.size());
        ASSERT_EQ(::setenv("OXA_SHELL_TEST_PASSWORD", value.c_str(), 1), 0);
        const char* stored = std::getenv("OXA_SHELL_TEST_PASSWORD");
        EXPECT_EQ(errorOf({"--password-env", "OXA_SHELL_TEST_PASSWORD"}, true),
                  "Passwort muss 1 bis 1024 UTF-8-Bytes enthalten.");
        EXPECT_EQ(std::getenv("OXA_SHELL_TEST_PASSWORD"), nullptr);
        // For the empty value both sides are empty strings, so in that case only the removal above
        // is really checked.
        EXPECT_EQ(std::string(stored, value.size()), std::string(value.size(), '\0'));
    }
}

}  // namespace
}  // namespace oxa::bench
