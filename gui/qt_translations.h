// Qt's own German texts (file pickers, standard buttons) for the German
// window, loaded from the system's Qt translation catalogues at start-up.
#pragma once

#include <QString>

class QCoreApplication;
class QTranslator;

namespace oxa::gui {

// The catalogue file of Qt's widget texts in German, in the system's Qt
// translations folder; it exists only where the distribution ships it.
QString qtGermanCatalogPath();

// Installs Qt's German texts into the application when the system has them.
// The translator belongs to the application; nullptr when there is none to
// load, and the window then keeps Qt's English texts.
QTranslator* installQtGermanTexts(QCoreApplication& application);

}  // namespace oxa::gui
