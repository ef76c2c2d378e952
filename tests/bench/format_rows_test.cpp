// oxa-bench format run as a child process beside stand-ins for its peer
// tools: the xz and brotli columns must count what the tools write for every
// file of the class, reading each file on standard input, and --no-tools (or
// a tool that is not installed, here 7zz) gives "n/a".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;

// The class line of `name` in the row's first table, split at blanks.
std::vector<std::string> classLine(const std::string& output, const std::string& name) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        if (!fields.empty() && fields[0] == name) return fields;
    }
    return {};
}

void writeTool(const fs::path& path, const std::string& body) {
    test::writeFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

TEST(FormatRow, PeerToolsAreCountedForEveryFile) {
    test::TempFolder root{"bench-format"};
    fs::create_directories(root / "dateien");
    test::writeFile(root / "dateien" / "a.bin", test::randomBytes(1000, 1));
    test::writeFile(root / "dateien" / "b.bin", test::randomBytes(3000, 2));
    test::writeFile(root / "dateien" / "c.txt", std::string(500, 'x'));
    // xz gives its input back, brotli the first 40 bytes of it; there is no 7zz.
    fs::create_directories(root / "werkzeuge");
    writeTool(root / "werkzeuge" / "xz", "exec /bin/cat");
    writeTool(root / "werkzeuge" / "brotli", "exec /usr/bin/head -c 40");

    struct Case {
        std::vector<std::string> options;
        // xz%, brotli% and 7zz% of the .bin and the .txt class
        std::vector<std::string> bin;
        std::vector<std::string> txt;
    };
    const Case cases[] = {
        {{}, {"100.00", "2.00", "n/a"}, {"100.00", "8.00", "n/a"}},
        {{"--no-tools"}, {"n/a", "n/a", "n/a"}, {"n/a", "n/a", "n/a"}},
    };
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "tools" : c.options[0]);
        std::vector<std::string> argv{OXA_BENCH_PROGRAM, "format"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back((root / "dateien").string());
        ASSERT_EQ(::setenv("PATH", (root / "werkzeuge").c_str(), 1), 0);
        test::ChildProcess child(argv, root / "out.txt", root / "err.txt");
        ::setenv("PATH", path.c_str(), 1);
        ASSERT_EQ(child.spawnError(), 0);
        EXPECT_EQ(test::describeStatus(child.wait()), "exit status 0");
        EXPECT_EQ(test::readText(root / "err.txt"), "");
        const std::string out = test::readText(root / "out.txt");
        const std::vector<std::string> bin = classLine(out, ".bin");
        const std::vector<std::string> txt = classLine(out, ".txt");
        ASSERT_EQ(bin.size(), 12u) << out;
        ASSERT_EQ(txt.size(), 12u) << out;
        EXPECT_EQ((std::vector<std::string>{bin[1], bin[2]}), (std::vector<std::string>{"2", "4000"}));
        EXPECT_EQ(std::vector<std::string>(bin.begin() + 9, bin.end()), c.bin);
        EXPECT_EQ(std::vector<std::string>(txt.begin() + 9, txt.end()), c.txt);
    }
}

}  // namespace
}  // namespace oxa
