// QTest cases of the path text rules and the free output name search.
#pragma once

#include <QObject>

namespace oxa::gui::testing {

class PathTextTest : public QObject {
    Q_OBJECT
  private slots:
    void parentAndNameFollowTheSeparatorRules();
    void joinAddsOneSeparator();
    void freeOutputPathSkipsEveryTakenName();
    void aFailedNameQueryIsNamedInGerman();
};

}  // namespace oxa::gui::testing
