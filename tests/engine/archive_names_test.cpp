// Archive name rules, path conversions, case-insensitive containment, file
// times, output-path checks, link refusal on the way and free space.
#include "base/archive_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "base/encoding.h"
#include "base/message_text.h"
#include "base/sha256.h"
#include "platform/files.h"
#include "support/error_message.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

using oxa::test::messageOf;
using oxa::test::TempFolder;
using oxa::test::writeFile;

// ---- archive names --------------------------------------------------------

TEST(ValidateArchivePath, LengthLimits) {
    // The longest accepted name is 32767 bytes and one byte more gives the length message, so the
    // limit includes 32767.
    EXPECT_EQ(messageOf([] { oxa::validateArchivePath(std::string(32767, 'a')); }), "");
    EXPECT_EQ(messageOf([] { oxa::validateArchivePath(std::string(32768, 'a')); }),
              "Ungueltige Laenge eines Archivpfads.");
    // An empty name fails the same length rule, because a length of 0 is outside the range too.
    EXPECT_EQ(messageOf([] { oxa::validateArchivePath(""); }), "Ungueltige Laenge eines Archivpfads.");
    // The length rule comes before every other rule.
    EXPECT_EQ(messageOf([] { oxa::validateArchivePath(std::string(32768, '\\')); }),
              "Ungueltige Laenge eines Archivpfads.");
}

// Each row pairs a name with the rule that must refuse it. The loop below turns the kind into the
// exact message, so a row only states which check wins.
TEST(ValidateArchivePath, AcceptAndRefuseTable) {
    // pass means nothing is thrown, so messageOf returns an empty string. The three path kinds
    // quote the name in the message; the four UTF-8 kinds do not.
    enum Kind { pass, unsafeChar, relative, reserved, utf8Lead, utf8Cut, utf8Cont, utf8Point };
    struct Case {
        std::string name;
        Kind kind;
    };
    // The rows fix the order of the checks. "a:/b" is an unsafe character, but "./x:" counts as
    // relative because its dot component is judged before the colon. Reserved names match in any
    // case and with anything after their first dot ("con.tar.gz"). "COM0", "com10", "LPT" and
    // "COM" alone pass.
    const Case cases[] = {
        {"a", pass},
        {"a/b/c", pass},
        {"\xC3\xA9t\xC3\xA9.txt", pass},  // accented letters
        {"\xF0\x9F\x98\x80", pass},       // four-byte character
        {".hidden", pass},
        {"inner space/x y", pass},
        {"COM0", pass},
        {"com10", pass},
        {"LPT", pass},
        {"COM", pass},
        {"nul1.txt", pass},
        {"icon", pass},
        {"console.txt", pass},
        {"a/..b", pass},
        {"a\\b", unsafeChar},
        {"a\tb", unsafeChar},
        {std::string("a\0b", 3), unsafeChar},
        {"a\x1F", unsafeChar},
        {"a\x7F", unsafeChar},
        {"a\"b", unsafeChar},
        {"a*b", unsafeChar},
        {"a:b", unsafeChar},
        {"a<b", unsafeChar},
        {"a>b", unsafeChar},
        {"a?b", unsafeChar},
        {"a|b", unsafeChar},
        {"a:/b", unsafeChar},  // the colon is tested before the component it ends
        {"./x:", relative},    // the dot component ends before the colon is reached
        {"/a", relative},
        {"a/", relative},
        {"a//b", relative},
        {"a/./b", relative},
        {"a/../b", relative},
        {".", relative},
        {"..", relative},
        {"name.", relative},
        {"name /x", relative},
        {"x/trailing ", relative},
        {"con", reserved},
        {"CON", reserved},
        {"Con.Txt", reserved},
        {"con.tar.gz", reserved},
        {"aux.tar.gz", reserved},
        {"PRN", reserved},
        {"nul/x", reserved},  // every component, not only the last
        {"x/NUL.dat", reserved},
        {"LPT1", reserved},
        {"com9.log", reserved},
        {"COM1", reserved},
        {"CLOCK$", reserved},
        {"conin$", reserved},
        {"CONOUT$.x", reserved},
        {"\xC0\x80", utf8Lead},
        {"a\x80", utf8Lead},
        {"\xF5\x80\x80\x80", utf8Lead},
        {"\xFF", utf8Lead},
        {"x\xE2\x82", utf8Cut},
        {"\xF0\x9F\x98", utf8Cut},
        {"\xE2\x28\xA1", utf8Cont},
        {"\xC3\xC3", utf8Cont},
        {"\xE0\x80\x80", utf8Point},      // overlong
        {"\xF0\x80\x80\x80", utf8Point},  // overlong
        {"\xED\xA0\x80", utf8Point},      // surrogate
        {"\xF4\x90\x80\x80", utf8Point},  // above 0x10FFFF
    };
    // The expected text is built from the kind. The name goes through escapeForMessage, so the
    // expectation matches how control bytes and other unsafe bytes are quoted.
    for (const auto& c : cases) {
        std::string expected;
        switch (c.kind) {
            case pass:
                break;
            case unsafeChar:
                expected = "Unsicheres Zeichen im Archivpfad: " + oxa::escapeForMessage(c.name);
                break;
            // Empty components from a leading, doubled or trailing slash fall under this message.
            // So do "." and ".." components and a component that ends in a dot or a space
            // ("name.", "name /x", "x/trailing ").
            case relative:
                expected = "Unsicherer relativer Archivpfad: " + oxa::escapeForMessage(c.name);
                break;
            case reserved:
                expected = "Reservierter Windows-Dateiname: " + oxa::escapeForMessage(c.name);
                break;
            case utf8Lead:
                expected = "Dateiname ist kein gueltiges UTF-8.";
                break;
            case utf8Cut:
                expected = "Abgeschnittener UTF-8-Dateiname.";
                break;
            case utf8Cont:
                expected = "Ungueltiger UTF-8-Dateiname.";
                break;
            // Overlong forms, surrogates and values above the Unicode range share this message,
            // which differs from the one for bad lead bytes.
            case utf8Point:
                expected = "Ungueltiger Unicode-Codepunkt.";
                break;
        }
        // what() is a C string: a name with a NUL byte is quoted up to it.
        EXPECT_EQ(messageOf([&] { oxa::validateArchivePath(c.name); }), expected.c_str()) << c.name;
    }
}

// Each accepted sample sits at the edge of a range: the smallest two-byte value, the largest
// three-byte and four-byte values, and the last value before the surrogates.
TEST(ValidateUtf8Name, EmptyPassesAndBoundaries) {
    EXPECT_EQ(messageOf([] { oxa::validateUtf8Name(""); }), "");
    EXPECT_EQ(messageOf([] { oxa::validateUtf8Name("\xC2\x80"); }), "");          // U+0080
    EXPECT_EQ(messageOf([] { oxa::validateUtf8Name("\xEF\xBF\xBF"); }), "");      // U+FFFF
    EXPECT_EQ(messageOf([] { oxa::validateUtf8Name("\xF4\x8F\xBF\xBF"); }), "");  // U+10FFFF
    EXPECT_EQ(messageOf([] { oxa::validateUtf8Name("\xED\x9F\xBF"); }), "");      // U+D7FF
    // A two-byte overlong is refused for its lead byte. The three-byte overlong in the table
    // passes the lead check and fails only as a code point.
    EXPECT_EQ(messageOf([] { oxa::validateUtf8Name("\xC1\xBF"); }), "Dateiname ist kein gueltiges UTF-8.");
    // The last surrogate is refused in the same way as the first one in the table.
    EXPECT_EQ(messageOf([] { oxa::validateUtf8Name("\xED\xBF\xBF"); }),
              "Ungueltiger Unicode-Codepunkt.");  // U+DFFF
}

// ---- conversions ----------------------------------------------------------

TEST(PathConversion, BackslashStaysANameByte) {
    // On this platform fs::path treats a backslash as an ordinary name byte, so the conversion
    // keeps it. Only the archive-name rule then refuses it.
    EXPECT_EQ(oxa::pathToUtf8(fs::path("C:\\a\\b")), "C:\\a\\b");
    EXPECT_EQ(messageOf([] { oxa::validateArchivePath(oxa::pathToUtf8(fs::path("a\\b"))); }),
              "Unsicheres Zeichen im Archivpfad: a\\b");
    EXPECT_EQ(oxa::pathFromUtf8("a/b").native(), "a/b");
    // A round trip of two multi-byte characters shows that pathFromUtf8 and pathToUtf8 keep the
    // bytes unchanged.
    EXPECT_EQ(oxa::pathToUtf8(oxa::pathFromUtf8("\xC3\xA4/\xE2\x82\xAC")), "\xC3\xA4/\xE2\x82\xAC");
    // operator/ puts exactly one separator between "/x" and "y".
    EXPECT_EQ(oxa::pathToUtf8(fs::path("/x") / "y"), "/x/y");
}

// The extension rule the stages share: the last component's last ".", not
// a leading one, cut at ":", ASCII letters lower-cased.
TEST(PathExtension, UsualRuleTable) {
    // A leading dot alone is no extension (".hidden"). A dot in a parent directory is ignored
    // ("ordner.d/datei"). Text from a colon on is dropped: "bild.png:zone" gives ".png", while
    // "strom:teil.png" is cut to "strom" and has none. Non-ASCII letters keep their case.
    const struct {
        const char* path;
        const char* extension;
    } cases[] = {
        {"/a/bericht.PDF", ".pdf"},    {"archiv.tar.GZ", ".gz"},   {"name.", "."},
        {".hidden", ""},               {"..hidden.ZIP", ".zip"},   {".", ""},
        {"..", ""},                    {"ohne", ""},               {"ordner.d/datei", ""},
        {"bild.png:zone", ".png"},     {"strom:teil.png", ""},     {"\xC3\x84RGER.Txt", ".txt"},
        {"gross.\xC3\x84", ".\xC3\x84"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the path to the report of any failing expectation below.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(oxa::lowerPathExtension(fs::path(c.path)), c.extension);
    }
}

// Each valid sequence decodes to one wide character, a four-byte one included. A byte that starts
// no valid sequence becomes the character with the same value, so "\xFF" gives U+00FF and the
// cut-off "\xC3" gives U+00C3.
TEST(Utf8ToWide, StrictDecodingWithByteFallback) {
    EXPECT_EQ(oxa::utf8ToWide(""), L"");
    EXPECT_EQ(oxa::utf8ToWide("a\xC3\xA4\xE2\x82\xAC"), L"a\u00e4\u20ac");
    EXPECT_EQ(oxa::utf8ToWide("\xF0\x9F\x98\x80"), std::wstring(1, wchar_t(0x1F600)));
    EXPECT_EQ(oxa::utf8ToWide("a\xFF\xC3"), std::wstring(L"a\u00ff\u00c3"));
}

// One scan over all code points pins the whole simple case-folding table with a count and a
// digest. The samples below pin the cases that a different choice of folding would change.
TEST(CaseFold, TableDigestAndSamples) {
    // Digest of every (code point, folding) pair that differs, little-endian
    // u32 pairs in code point order; a changed table changes it.
    oxa::Sha256 state;
    uint32_t changed = 0;
    // c runs over every code point up to 0x10FFFF inclusive. char32_t is wide enough that ++c past
    // the end does not wrap back to 0.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const char32_t f = oxa::simpleCaseFold(c);
        if (f == c) continue;
        ++changed;
        const uint32_t pair[2] = {uint32_t(c), uint32_t(f)};
        uint8_t bytes[8];
        // Byte i comes from pair[i / 4] shifted right by 8 * (i % 4). Bytes 0 to 3 are the code
        // point and bytes 4 to 7 its folding, low byte first. For i = 5 this is bits 8 to 15 of
        // the folding.
        for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(pair[i / 4] >> (8 * (i % 4)));
        state.update(bytes, 8);
    }
    // 1454 code points have a simple folding that differs from the code point itself.
    EXPECT_EQ(changed, 1454u);
    EXPECT_EQ(oxa::toHex(oxa::sha256Final(state)),
              "26ed8b8eee3e8fb11d5bc828b898e9b714fed8d34dea08089dde133d0b10fb04");
    EXPECT_EQ(oxa::simpleCaseFold(U'A'), U'a');
    EXPECT_EQ(oxa::simpleCaseFold(U'a'), U'a');
    EXPECT_EQ(oxa::simpleCaseFold(U'\u00C4'), U'\u00E4');          // Ä
    EXPECT_EQ(oxa::simpleCaseFold(U'\u03A3'), U'\u03C3');          // Σ
    // Both sigma forms fold to the same letter, which is why the ΣΑΣ/σας row of IsInside matches.
    EXPECT_EQ(oxa::simpleCaseFold(U'\u03C2'), U'\u03C3');          // final ς
    EXPECT_EQ(oxa::simpleCaseFold(U'\u1E9E'), U'\u00DF');          // capital sharp s, simple form
    EXPECT_EQ(oxa::simpleCaseFold(U'\u00DF'), U'\u00DF');          // no one-to-one folding
    // This letter has only a special folding, so the simple fold leaves it unchanged.
    EXPECT_EQ(oxa::simpleCaseFold(U'\u0130'), U'\u0130');          // only a special folding
    EXPECT_EQ(oxa::simpleCaseFold(U'\U00010400'), U'\U00010428');  // Deseret
}

// isInside compares whole path elements with simple case folding. A root is therefore inside
// itself, and a sibling whose name merely starts with the root's last element is not.
TEST(IsInside, ElementsIgnoringCase) {
    struct Case {
        const char* p;
        const char* root;
        bool inside;
    };
    const Case cases[] = {
        {"/Data/In/x", "/data/in", true},
        {"/Data/In2", "/Data/In", false},  // elements, not characters
        {"/Data", "/Data", true},
        {"/Data", "/Data/In", false},
        {"/data/in/x", "/data/in/", false},          // a trailing separator is an empty element
        {"/\xC3\x84rger/x", "/\xC3\xA4RGER", true},  // Ä and ä
        {"/\xCE\xA3\xCE\x91\xCE\xA3", "/\xCF\x83\xCE\xB1\xCF\x82", true},  // ΣΑΣ and σας
        {"/STRASSE",
         "/stra\xC3\x9F"
         "e",
         false},                       // no multi-letter folding
        {"/a/\xFF", "/A/\xFF", true},  // bytes that are not UTF-8 compare as bytes
        {"/a/\xFF", "/a/\xFE", false},
        {"relative/x", "relative", true},
        {"/x", "relative", false},
    };
    // The streamed text names both paths when a row fails.
    for (const auto& c : cases) EXPECT_EQ(oxa::isInside(c.p, c.root), c.inside) << c.p << " in " << c.root;
}

// ---- links ----------------------------------------------------------------

TEST(IsReparsePoint, LinksAndMissingPaths) {
    // Symlinks count as reparse points whatever they point to, including a missing target and the
    // folder that holds them. A plain file and a plain directory do not.
    TempFolder dir("names");
    const fs::path file = dir.path() / "file";
    writeFile(file, "x");
    fs::create_symlink(file, dir.path() / "link");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    fs::create_directory_symlink(dir.path(), dir.path() / "dirlink");
    EXPECT_FALSE(oxa::isReparsePoint(file));
    EXPECT_FALSE(oxa::isReparsePoint(dir.path()));
    EXPECT_TRUE(oxa::isReparsePoint(dir.path() / "link"));
    EXPECT_TRUE(oxa::isReparsePoint(dir.path() / "dangling"));
    EXPECT_TRUE(oxa::isReparsePoint(dir.path() / "dirlink"));
    // A path that does not exist throws instead of answering false, and the message carries the
    // path.
    const fs::path missing = dir.path() / "missing";
    EXPECT_EQ(messageOf([&] { oxa::isReparsePoint(missing); }),
              "Dateiattribute nicht lesbar: " + missing.string());
}

// link1 points at real and real/link2 points at real/sub, so the same directories can be reached
// through different prefixes.
TEST(RejectJunctionInPath, FirstLinkPrefixIsNamed) {
    TempFolder dir("names");
    fs::create_directories(dir.path() / "real/sub/deeper");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link1");
    fs::create_directory_symlink(dir.path() / "real/sub", dir.path() / "real/link2");
    EXPECT_EQ(messageOf([&] { oxa::rejectJunctionInPath(dir.path() / "real/sub/deeper"); }), "");
    // A missing part of the path is no error here. Only an existing link on the way is refused.
    EXPECT_EQ(messageOf([&] { oxa::rejectJunctionInPath(dir.path() / "real/missing/more"); }), "");
    // Prefixes are tested from the root side, so when link1 and link2 both lie on the path the
    // message names link1.
    EXPECT_EQ(messageOf([&] { oxa::rejectJunctionInPath(dir.path() / "link1/link2/deeper"); }),
              "Zielpfad enthaelt eine Verknuepfung/Junction: " + (dir.path() / "link1").string());
    EXPECT_EQ(messageOf([&] { oxa::rejectJunctionInPath(dir.path() / "real/link2/deeper"); }),
              "Zielpfad enthaelt eine Verknuepfung/Junction: " + (dir.path() / "real/link2").string());
    // The path itself is a prefix too.
    EXPECT_EQ(messageOf([&] { oxa::rejectJunctionInPath(dir.path() / "real/link2"); }),
              "Zielpfad enthaelt eine Verknuepfung/Junction: " + (dir.path() / "real/link2").string());
}

// ---- destinations ---------------------------------------------------------

TEST(CheckDestination, RulesInOrder) {
    // The expectations follow the order of the checks: missing path, unusable name, missing parent
    // directory, existing target, link on the way, and last the normalized absolute result.
    TempFolder dir("names");
    const fs::path& d = dir.path();
    fs::create_directories(d / "real/sub");
    writeFile(d / "existing.oxa", "x");
    writeFile(d / "afile", "x");
    fs::create_symlink(d / "nowhere", d / "dangling.oxa");
    fs::create_directory_symlink(d / "real", d / "link");
    // Existing files, existing directories and dangling links all get this same message prefix.
    const std::string taken = "Ziel existiert bereits. Bitte einen neuen Namen waehlen: ";

    EXPECT_EQ(messageOf([] { oxa::checkDestination(""); }), "Zielpfad fehlt.");
    // The root, ".", ".." and a path with a trailing separator have no file name that could be
    // created, so all four give the same name message.
    EXPECT_EQ(messageOf([] { oxa::checkDestination("/"); }), "Ungueltiger Zielname.");
    EXPECT_EQ(messageOf([&] { oxa::checkDestination(d / "."); }), "Ungueltiger Zielname.");
    EXPECT_EQ(messageOf([&] { oxa::checkDestination(d / ".."); }), "Ungueltiger Zielname.");
    EXPECT_EQ(messageOf([&] { oxa::checkDestination(d / "real/"); }), "Ungueltiger Zielname.");
    EXPECT_EQ(messageOf([&] { oxa::checkDestination(d / "missing/out.oxa"); }),
              "Zielverzeichnis existiert nicht.");
    // A parent that is a regular file counts as a missing directory.
    EXPECT_EQ(messageOf([&] { oxa::checkDestination(d / "afile/out.oxa"); }),
              "Zielverzeichnis existiert nicht.");
    EXPECT_EQ(messageOf([&] { oxa::checkDestination(d / "existing.oxa"); }),
              taken + (d / "existing.oxa").string());
    EXPECT_EQ(messageOf([&] { oxa::checkDestination(d / "real"); }), taken + (d / "real").string());
    // A dangling link counts as taken, so existence is judged on the link itself and not on its
    // target.
    EXPECT_EQ(messageOf([&] { oxa::checkDestination(d / "dangling.oxa"); }),
              taken + (d / "dangling.oxa").string());
    // Nothing exists at link/sub/out.oxa, so the existence checks pass and the link in the parent
    // chain is what causes the refusal.
    EXPECT_EQ(messageOf([&] { oxa::checkDestination(d / "link/sub/out.oxa"); }),
              "Zielpfad enthaelt eine Verknuepfung/Junction: " + (d / "link").string());

    // The ".." is collapsed lexically: real/sub/../out.oxa comes back as real/out.oxa.
    EXPECT_EQ(oxa::checkDestination(d / "real/sub/../out.oxa"), d / "real/out.oxa");
    EXPECT_FALSE(fs::exists(d / "real/out.oxa"));  // a check creates nothing
}

TEST(CheckDestination, RelativeNameBecomesAbsolute) {
    TempFolder dir("names");
    // The current directory is shared by the whole process, so it is saved here and put back after
    // the call.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    fs::path result;
    // messageOf catches any exception, so the next line always runs and puts the directory back,
    // even when checkDestination throws.
    const std::string error = messageOf([&] { result = oxa::checkDestination("new.oxa"); });
    fs::current_path(before);
    EXPECT_EQ(error, "");
    EXPECT_EQ(result, dir.path() / "new.oxa");
}

// ---- times ----------------------------------------------------------------

// tmpfs keeps 64-bit times; ext4 clamps before 1901-12-14.
fs::path timeTestBase() {
    // The error_code overload keeps a missing /dev/shm from throwing. access() also requires write
    // permission before the folder is used.
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
}

TEST(FileTimes, RoundTripAtBothLimits) {
    // The folder is placed on timeTestBase(), so the lowest bound can be stored exactly as given.
    TempFolder dir("names", timeTestBase());
    const fs::path file = dir.path() / "f";
    writeFile(file, "x");
    const fs::path folder = dir.path() / "d";
    fs::create_directory(folder);
    // A file and a directory are each tried at both bounds, at -1 and 0 on either side of zero,
    // and at one ordinary value.
    for (const fs::path& p : {file, folder}) {
        for (int64_t t : {oxa::kMinFileTimeSeconds, int64_t(-1), int64_t(0), int64_t(1700000000),
                          oxa::kMaxFileTimeSeconds}) {
            // ASSERT ends the test at the first refused set, because reading back would then
            // compare against an old time.
            ASSERT_EQ(messageOf([&] { oxa::setFileTimeSeconds(p, t); }), "") << t;
            EXPECT_EQ(oxa::fileTimeSeconds(p), t) << p << " " << t;
        }
    }
    // The bounds are -2208988800 and 7258118400 seconds. The reader's mutation table tests one
    // second beyond each.
    EXPECT_EQ(oxa::kMinFileTimeSeconds, -2208988800LL);
    EXPECT_EQ(oxa::kMaxFileTimeSeconds, 7258118400LL);
}

TEST(FileTimes, OutOfRangeAndFailures) {
    TempFolder dir("names");
    const fs::path file = dir.path() / "f";
    writeFile(file, "x");
    // A known time of 1000 lets the test show afterwards that the refused calls changed nothing.
    oxa::setFileTimeSeconds(file, 1000);
    // One second beyond each bound and the two int64 extremes are all refused with the same
    // message.
    for (int64_t t : {oxa::kMinFileTimeSeconds - 1, oxa::kMaxFileTimeSeconds + 1,
                      std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
        EXPECT_EQ(messageOf([&] { oxa::setFileTimeSeconds(file, t); }), "Ungueltiger Zeitstempel.") << t;
    }
    EXPECT_EQ(oxa::fileTimeSeconds(file), 1000);  // refused calls changed nothing
    // isValidFileTimeSeconds uses the same bounds and includes both ends.
    EXPECT_FALSE(oxa::isValidFileTimeSeconds(oxa::kMaxFileTimeSeconds + 1));
    EXPECT_TRUE(oxa::isValidFileTimeSeconds(oxa::kMinFileTimeSeconds));

    const fs::path missing = dir.path() / "missing";
    EXPECT_EQ(messageOf([&] { oxa::fileTimeSeconds(missing); }),
              "Zeitstempel nicht lesbar: " + missing.string());
    // Reading and setting a missing path fail with different messages, and each message names the
    // path.
    EXPECT_EQ(messageOf([&] { oxa::setFileTimeSeconds(missing, 0); }),
              "Zeitstempel nicht setzbar: " + missing.string());
    // A link is not followed when setting.
    fs::create_symlink(file, dir.path() / "link");
    // Setting a time through a symlink is refused instead of following the link, and the target
    // keeps 1000.
    EXPECT_EQ(messageOf([&] { oxa::setFileTimeSeconds(dir.path() / "link", 5); }),
              "Zeitstempel nicht setzbar: " + (dir.path() / "link").string());
    EXPECT_EQ(oxa::fileTimeSeconds(file), 1000);
}

TEST(FileTimes, ImmutableFileCannotBeSet) {
    TempFolder dir("names");
    const fs::path file = dir.path() / "f";
    writeFile(file, "x");
    // The flag ioctls need an open descriptor, and read-only access is enough for them.
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // If the file system has no attribute flags, the test is skipped instead of failing.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        ::close(fd);
        GTEST_SKIP() << "file system has no attribute flags";
    }
    const int immutable = flags | FS_IMMUTABLE_FL;
    // Setting the immutable flag can be refused here, for example without the needed privilege,
    // and the test then skips.
    if (::ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
        ::close(fd);
        GTEST_SKIP() << "cannot make a file immutable here";
    }
    // The error is captured first and the old flags are put back before the expectation, so
    // TempFolder can still delete the file.
    const std::string error = messageOf([&] { oxa::setFileTimeSeconds(file, 5); });
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    // When the file system itself refuses the change, a third message is used, different from the
    // one for a missing path.
    EXPECT_EQ(error, "Zeitstempel nicht wiederherstellbar: " + file.string());
}

// ---- free space -----------------------------------------------------------

// The volume's free space moves while other tests and processes write, so
// the boundary is tried against a probe that answers a fixed figure; the
// probe also sees which path is asked and can fail like statvfs.
struct FixedFreeSpace {
    // The fields are static inline so the capture-free probe, passed as a plain function pointer,
    // can reach them.
    static inline uint64_t bytes = 0;
    static inline int error = 0;
    static inline fs::path asked;
    // Like the real probe, it reports failure through the error_code out-parameter and then
    // answers 0.
    static uint64_t probe(const fs::path& p, std::error_code& ec) noexcept {
        asked = p;
        if (error != 0) ec.assign(error, std::generic_category());
        return error != 0 ? 0 : bytes;
    }
    // Each instance resets all three fields, so an error set in one loop pass does not carry into
    // the next.
    explicit FixedFreeSpace(uint64_t free) {
        bytes = free;
        error = 0;
        asked.clear();
        oxa::platform::detail::setAvailableBytesProbeForTesting(&probe);
    }
    // Passing nullptr puts the real probe back, so later calls see the actual volume.
    ~FixedFreeSpace() { oxa::platform::detail::setAvailableBytesProbeForTesting(nullptr); }
};

TEST(RequireFreeSpace, BoundaryAndMessage) {
    TempFolder dir("names");
    // 1023 is just below one KiB, and 5368709120 + 12345 is above 2^32. Both a small figure and
    // one that needs 64 bits are tried.
    for (const uint64_t free : {uint64_t{1023}, uint64_t{5368709120 + 12345}}) {
        SCOPED_TRACE(free);
        const FixedFreeSpace fixed(free);
        // Asking for exactly the free amount passes, so the check accepts a request equal to the
        // free space.
        EXPECT_EQ(messageOf([&] { oxa::requireFreeSpace(dir.path(), free, "Testdaten"); }), "");
        EXPECT_EQ(fixed.asked, dir.path());
        EXPECT_EQ(messageOf([&] { oxa::requireFreeSpace(dir.path(), free - 1, "Testdaten"); }), "");
        // One byte more fails, and the message formats the amount asked for with formatByteSize.
        EXPECT_EQ(messageOf([&] { oxa::requireFreeSpace(dir.path(), free + 1, "Testdaten"); }),
                  "Nicht genug freier Platz fuer Testdaten (" + oxa::formatByteSize(free + 1) + ").");
        // From here on the probe reports EACCES. The next loop pass clears it through a new
        // FixedFreeSpace.
        FixedFreeSpace::error = EACCES;
        // The errno from the probe appears in the message as error code 5, followed by the path.
        EXPECT_EQ(messageOf([&] { oxa::requireFreeSpace(dir.path(), 1, "x"); }),
                  "Dateisystemfehler (Windows-Fehler 5): " + dir.path().string());
    }
    {
        // The message names the bytes asked for, not the bytes there are.
        const FixedFreeSpace fixed(1023);
        // 1024 bytes is shown as 1,00 KiB, with a decimal comma and two places, although only 1023
        // bytes are free.
        EXPECT_EQ(messageOf([&] { oxa::requireFreeSpace(dir.path(), 1024, "Testdaten"); }),
                  "Nicht genug freier Platz fuer Testdaten (1,00 KiB).");
    }
    // The volume itself.
    EXPECT_EQ(messageOf([&] { oxa::requireFreeSpace(dir.path(), 0, "x"); }), "");
    EXPECT_EQ(messageOf([&] {
                  // The largest uint64_t is one less than 2^64 bytes. 2^64 / 2^50 = 16384, so it
                  // is shown as 16384,00 PiB.
                  oxa::requireFreeSpace(dir.path(), std::numeric_limits<uint64_t>::max(),
                                        "wiederhergestellte Dateien");
              }),
              "Nicht genug freier Platz fuer wiederhergestellte Dateien (16384,00 PiB).");
    // The real probe fails on a path that does not exist, and the message shows that failure as
    // error code 2 with the path.
    EXPECT_EQ(messageOf([&] { oxa::requireFreeSpace(dir.path() / "missing", 1, "x"); }),
              "Dateisystemfehler (Windows-Fehler 2): " + (dir.path() / "missing").string());
}

}  // namespace
