// QTest cases of Qt's German texts loaded at start-up.
#pragma once

#include <QObject>

namespace oxa::gui::testing {

class QtTranslationsTest : public QObject {
    Q_OBJECT
  private slots:
    void standardTextsAreGermanAfterStartUp();
    void folderPickerButtonsAreGerman();
};

}  // namespace oxa::gui::testing
