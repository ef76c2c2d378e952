// The shell driver's options: every option and its value, the refusals, and
// the password taken from a named environment variable, which is wiped and
// removed afterwards, also when the password is refused.
#include "bench/shell_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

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

TEST(ShellOptions, DefaultsAndEveryOption) {
    const Options none = parse({});
    EXPECT_EQ(none.mode, 1u);
    EXPECT_FALSE(none.protect);
    EXPECT_TRUE(none.verify);
    EXPECT_TRUE(none.parallel);
    EXPECT_EQ(none.password, nullptr);
    EXPECT_FALSE(none.encrypt);

    const Options all = parse({"--mode", "2", "--pack", "4", "--workers", "3", "--protect", "--no-verify",
                               "--no-parallel"});
    EXPECT_EQ(all.mode, 2u);
    EXPECT_EQ(all.packSize, 4u << 20);
    EXPECT_EQ(all.workers, 3u);
    EXPECT_TRUE(all.protect);
    EXPECT_FALSE(all.verify);
    EXPECT_FALSE(all.parallel);
}

TEST(ShellOptions, Refusals) {
    EXPECT_EQ(errorOf({"--fast"}), "unknown option --fast");
    EXPECT_EQ(errorOf({"--mode"}), "unknown option --mode");                  // value missing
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
