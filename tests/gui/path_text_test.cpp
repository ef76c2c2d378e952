// QTest cases of the path text rules and the free output name search.
#include "path_text_test.h"

#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "gui/path_text.h"
#include "tests/support/bounded_call.h"

namespace oxa::gui::testing {

void PathTextTest::parentAndNameFollowTheSeparatorRules() {
    struct Case {
        const char* path;
        const char* parent;
        const char* name;
    };
    const Case cases[] = {
        {"/daten/fotos", "/daten", "fotos"},
        {"/daten//fotos", "/daten", "fotos"},  // the whole run of separators goes
        {"/fotos", "/", "fotos"},              // the root stays
        {"/", "/", ""},                        // the root is its own parent, without a name
        {"//x", "/", "x"},
        {"fotos", "", "fotos"},  // a bare name has no parent
        {"a/b/", "a/b", ""},
        {"a\\b", "", "a\\b"},  // '\' is a name byte on Linux
        {"", "", ""},
    };
    for (const Case& c : cases) {
        QCOMPARE(parentPathText(QString::fromUtf8(c.path)), QString::fromUtf8(c.parent));
        QCOMPARE(fileNameText(QString::fromUtf8(c.path)), QString::fromUtf8(c.name));
    }
}

void PathTextTest::joinAddsOneSeparator() {
    QCOMPARE(joinPathText("/daten", "a.oxa"), QStringLiteral("/daten/a.oxa"));
    QCOMPARE(joinPathText("/daten/", "a.oxa"), QStringLiteral("/daten/a.oxa"));
    QCOMPARE(joinPathText("/", "a.oxa"), QStringLiteral("/a.oxa"));
    QCOMPARE(joinPathText("", "a.oxa"), QStringLiteral("a.oxa"));
}

void PathTextTest::freeOutputPathSkipsEveryTakenName() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString base = dir.path();
    const auto native = [&base](const char* name) {
        return std::filesystem::path((base + '/' + name).toStdString());
    };
    QCOMPARE(freeOutputPath(base, "Fotos", ".oxa"), base + "/Fotos.oxa");
    std::ofstream(native("Fotos.oxa")) << "x";                                // a file
    std::filesystem::create_directory(native("Fotos_2.oxa"));                 // a folder
    std::filesystem::create_symlink(native("fehlt"), native("Fotos_3.oxa"));  // a dangling link
    std::filesystem::create_symlink(native("Fotos.oxa"), native("Fotos_4.oxa"));
    QCOMPARE(freeOutputPath(base, "Fotos", ".oxa"), base + "/Fotos_5.oxa");
    // An extract target folder has no extension.
    std::filesystem::create_directory(native("a_entpackt"));
    QCOMPARE(freeOutputPath(base, "a_entpackt", ""), base + "/a_entpackt_2");
    // Below a missing folder or a file every name is free.
    QCOMPARE(freeOutputPath(base + "/nicht/da", "x", ".oxa"), base + "/nicht/da/x.oxa");
    QCOMPARE(freeOutputPath(base + "/Fotos.oxa", "x", ".oxa"), base + "/Fotos.oxa/x.oxa");
}

void PathTextTest::aFailedNameQueryIsNamedInGerman() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::filesystem::path locked = std::filesystem::path(dir.path().toStdString()) / "gesperrt";
    std::filesystem::create_directory(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    // Permissions hold on this thread even when the tests run as root.
    const std::string message = oxa::test::runWithFilePermissionsEnforced(
        [&] { freeOutputPath(QString::fromStdString(locked.string()), "x", ".oxa"); });
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    QCOMPARE(QString::fromStdString(message),
             QString::fromStdString("Dateisystemfehler (Windows-Fehler 5): " + (locked / "x.oxa").string()));
}

}  // namespace oxa::gui::testing
