// QTest cases of Qt's German texts: after the start-up code the standard
// buttons and Qt's own folder picker say "Auswählen" and "Abbrechen". Each
// case removes the translator again, so the other classes see Qt as before.
#include "qt_translations_test.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>
#include <QTranslator>
#include <memory>

#include "gui/qt_translations.h"

namespace oxa::gui::testing {

namespace {

struct TranslatorRemover {
    void operator()(QTranslator* translator) const {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
};
using InstalledTranslator = std::unique_ptr<QTranslator, TranslatorRemover>;

}  // namespace

#define SKIP_WITHOUT_CATALOG()                                                                   \
    if (!QFileInfo(qtGermanCatalogPath()).isFile())                                              \
    QSKIP(qPrintable(QStringLiteral("Qt's German catalogue %1 is not installed (Debian package " \
                                    "qt6-translations-l10n)")                                    \
                         .arg(qtGermanCatalogPath())))

void QtTranslationsTest::standardTextsAreGermanAfterStartUp() {
    SKIP_WITHOUT_CATALOG();
    // Without the catalogue Qt speaks English.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    QCOMPARE(QCoreApplication::translate("QFileDialog", "&Choose"), QStringLiteral("&Choose"));

    const InstalledTranslator translator(installQtGermanTexts(*QCoreApplication::instance()));
    QVERIFY(translator != nullptr);
    QCOMPARE(translator->parent(), QCoreApplication::instance());
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
    QCOMPARE(QCoreApplication::translate("QFileDialog", "&Choose"), QStringLiteral("&Auswählen"));
    QCOMPARE(QCoreApplication::translate("QFileDialog", "&Open"), QStringLiteral("&Öffnen"));
    QCOMPARE(QCoreApplication::translate("QFileDialog", "&Save"), QStringLiteral("S&peichern"));
}

void QtTranslationsTest::folderPickerButtonsAreGerman() {
    SKIP_WITHOUT_CATALOG();
    const InstalledTranslator translator(installQtGermanTexts(*QCoreApplication::instance()));
    QVERIFY(translator != nullptr);

    // The folder picker as the window builds it; Qt's own widget dialog,
    // which is what this desktop shows without a platform picker.
    QFileDialog dialog(nullptr, QStringLiteral("Quellverzeichnis auswählen"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    QVERIFY(buttons != nullptr);
    QPushButton* accept = buttons->button(QDialogButtonBox::Open);
    QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
    QVERIFY(accept != nullptr);
    QVERIFY(cancel != nullptr);
    QCOMPARE(accept->text(), QStringLiteral("&Auswählen"));
    QCOMPARE(cancel->text(), QStringLiteral("Abbrechen"));
}

}  // namespace oxa::gui::testing
