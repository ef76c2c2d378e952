// QTest cases of whole jobs run from the window over the real engine: a
// small tree compressed in direct mode (plain, and encrypted with a password
// given through the dialog seam) and extracted again byte for byte; protect,
// verify and repair of the archive; a Maximum compression with the window's
// defaults whose progress shows every variant, and one cancelled meanwhile.
#pragma once

#include <QObject>

namespace oxa::gui::testing {

class JobWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void directCompressionAndExtractionRoundTrip();
    void encryptedRoundTripThroughThePasswordSeam();
    void protectVerifyAndRepairFromTheWindow();
    void deduplicatedMethodsCompressAndExtract();
    void maximumCompressShowsEveryVariantAndCancels();
};

}  // namespace oxa::gui::testing
