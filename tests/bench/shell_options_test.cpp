// The shell driver's options: the window's defaults without any option,
// every option and its value, the worker count kept against the resource
// plan, the refusals, and the password taken from a named environment
// variable, which is wiped and removed afterwards, also when the password is
// refused.
#include "bench/shell_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "accel/resource_planner.h"
#include "tests/support/option_fields.h"

namespace oxa::bench {
namespace {

// argv of "oxa-bench <row> <args...>" as the rows see it (argv[0] = row).
struct Arguments {
    std::vector<std::string> words;
    std::vector<char*> pointers;
    explicit Arguments(std::vector<std::string> list) : words(std::move(list)) {
        for (std::string& w : words) pointers.push_back(w.data());
    }
    int argc() const { return static_cast<int>(pointers.size()); }
    char** argv() { return pointers.data(); }
};

Options parse(std::vector<std::string> args, bool compress = false) {
    args.insert(args.begin(), compress ? "compress" : "verify");
    Arguments a(std::move(args));
    return parseShellOptions(a.argc(), a.argv(), 1, compress);
}

std::string errorOf(std::vector<std::string> args, bool compress = false) {
    try {
        parse(std::move(args), compress);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string bytesOf(const encryption::Password& password) {
    return std::string(password.bytes().begin(), password.bytes().end());
}

// No option: the record the window hands the engine from its initial
// controls without a saved profile (the window's tests tie those controls to
// the same fresh record): mode 0 with the optimised method, verification,
// protection, 4 MiB packs, the learning selector in memory, planned workers.
TEST(ShellOptions, NoOptionGivesTheWindowsDefaults) {
    for (const bool compress : {true, false}) {
        SCOPED_TRACE(compress);
        const Options none = parse({}, compress);
        EXPECT_EQ(test::optionFields(none), test::optionFields(Options{}));
        EXPECT_EQ(none.mode, 0u);
        EXPECT_TRUE(none.enhanced);
        EXPECT_TRUE(none.verify);
        EXPECT_TRUE(none.protect);
        EXPECT_EQ(none.packSize, kPackSize4MiB);
        EXPECT_TRUE(none.learningSelector);
        EXPECT_TRUE(none.selectorPath.empty());
        EXPECT_TRUE(none.autoResources);
        EXPECT_EQ(none.workers, 0u);
        EXPECT_FALSE(none.keepWorkers);
    }
}

// Each argument list against the fields it changes from the defaults; every
// other field stays at its default.
TEST(ShellOptions, EachOptionSetsItsFields) {
    struct Row {
        std::vector<std::string> args;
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
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& a : row.args) line += a + " ";
        SCOPED_TRACE(line);
        Options expected;
        row.change(expected);
        EXPECT_EQ(test::optionFields(parse(row.args, true)), test::optionFields(expected));
    }
}

// A named worker count survives the resource plan that automatic resources
// apply to every operation, and the plan's text names it; without the option
// the plan's count replaces the record's.
TEST(ShellOptions, NamedWorkersSurviveTheResourcePlan) {
    const Options kept = applyResourcePlan(parse({"--workers", "3"}, true));
    EXPECT_EQ(kept.workers, 3u);
    EXPECT_NE(kept.resourcePlanText.find("CPU-Worker 3 / "), std::string::npos) << kept.resourcePlanText;
    const Options planned = applyResourcePlan(parse({}, true));
    EXPECT_GE(planned.workers, 1u);
    EXPECT_NE(planned.resourcePlanText.find("CPU-Worker " + std::to_string(planned.workers) + " / "),
              std::string::npos);
}

TEST(ShellOptions, Refusals) {
    EXPECT_EQ(errorOf({"--fast"}), "unknown option --fast");
    EXPECT_EQ(errorOf({"--no-format"}), "unknown option --no-format");
    EXPECT_EQ(errorOf({"--intensive=1"}), "unknown option --intensive=1");
    EXPECT_EQ(errorOf({"--mode"}), "unknown option --mode");                  // value missing
    EXPECT_EQ(errorOf({"--workers"}), "unknown option --workers");            // value missing
    struct Value {
        const char* option;
        const char* value;
    };
    for (const Value& v :
         {Value{"--mode", "3"}, Value{"--mode", "1x"}, Value{"--mode", "-1"}, Value{"--pack", "2"},
          Value{"--pack", "0"}, Value{"--workers", "0"}, Value{"--workers", "9"}, Value{"--workers", ""},
          Value{"--workers", "4294967299"}, Value{"--workers", "+3"}}) {
        EXPECT_EQ(errorOf({v.option, v.value}), std::string("invalid value ") + v.value + " for " + v.option);
    }
    EXPECT_EQ(errorOf({"--password-env"}), "unknown option --password-env");  // name missing
    EXPECT_EQ(errorOf({"--password", "geheim"}), "unknown option --password");  // never on the command line
    ::unsetenv("OXA_SHELL_TEST_ABSENT");
    EXPECT_EQ(errorOf({"--password-env", "OXA_SHELL_TEST_ABSENT"}),
              "environment variable OXA_SHELL_TEST_ABSENT is not set");
}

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
    EXPECT_EQ(errorOf({"--no-gpu=1"}), "unknown option --no-gpu=1");
}

TEST(ShellOptions, PasswordFromTheEnvironmentIsWipedAndRemoved) {
    struct Row {
        bool compress;
        const char* value;
        bool encrypt;
    };
    for (const Row& row : {Row{true, "geheim \xC3\xA4", true}, Row{false, "x", false}}) {
        SCOPED_TRACE(row.value);
        ASSERT_EQ(::setenv("OXA_SHELL_TEST_PASSWORD", row.value, 1), 0);
        const char* stored = std::getenv("OXA_SHELL_TEST_PASSWORD");
        const std::size_t length = std::strlen(row.value);
        const Options options = parse({"--password-env", "OXA_SHELL_TEST_PASSWORD"}, row.compress);
        ASSERT_NE(options.password, nullptr);
        EXPECT_EQ(bytesOf(*options.password), row.value);
        EXPECT_EQ(options.encrypt, row.encrypt);
        EXPECT_EQ(std::getenv("OXA_SHELL_TEST_PASSWORD"), nullptr);
        // The environment keeps the storage of a removed value; it holds zeros now.
        EXPECT_EQ(std::string(stored, length), std::string(length, '\0'));
    }
}

TEST(ShellOptions, RefusedPasswordIsWipedToo) {
    const std::string tooLong(1025, 'p');
    for (const std::string& value : {tooLong, std::string()}) {
        SCOPED_TRACE(value.size());
        ASSERT_EQ(::setenv("OXA_SHELL_TEST_PASSWORD", value.c_str(), 1), 0);
        const char* stored = std::getenv("OXA_SHELL_TEST_PASSWORD");
        EXPECT_EQ(errorOf({"--password-env", "OXA_SHELL_TEST_PASSWORD"}, true),
                  "Passwort muss 1 bis 1024 UTF-8-Bytes enthalten.");
        EXPECT_EQ(std::getenv("OXA_SHELL_TEST_PASSWORD"), nullptr);
        EXPECT_EQ(std::string(stored, value.size()), std::string(value.size(), '\0'));
    }
}

}  // namespace
}  // namespace oxa::bench
