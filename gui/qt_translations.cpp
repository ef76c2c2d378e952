// Loads Qt's German catalogue so that the pickers and standard buttons Qt
// draws itself speak the window's language, whatever the system locale says.
#include "gui/qt_translations.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

namespace oxa::gui {

namespace {

// The widget texts live in the qtbase catalogue.
const char kQtGermanCatalog[] = "qtbase_de";

}  // namespace

QString qtGermanCatalogPath() {
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath) + u'/' + QLatin1String(kQtGermanCatalog) +
           QStringLiteral(".qm");
}

QTranslator* installQtGermanTexts(QCoreApplication& application) {
    const QString path = qtGermanCatalogPath();
    if (!QFileInfo(path).isFile()) return nullptr;
    auto* translator = new QTranslator(&application);
    if (!translator->load(path) || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return nullptr;
    }
    return translator;
}

}  // namespace oxa::gui
