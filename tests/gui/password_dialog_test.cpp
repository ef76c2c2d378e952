// QTest cases of the password dialog: both modes, every refusal, the limits,
// cancelling by every way, the show toggle, and the wiped working buffers.
#include "password_dialog_test.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <algorithm>

#include "gui/password_dialog.h"
#include "scripted_interaction.h"

namespace oxa::gui::testing {
namespace {

// Each case builds a fresh dialog through this fixture, so no state carries over between cases.
// The dialog is declared after ui and request, so it is destroyed first, while the interaction and
// request it was constructed with still exist.
struct Fixture {
    ScriptedInteraction ui;
    PasswordRequest request;
    std::unique_ptr<PasswordDialog> dialog;
    // The dialog is shown as a top-level window and pending events are processed before any step,
    // so isVisible checks and simulated clicks act on a displayed dialog.
    explicit Fixture(bool createMode) {
        request.createMode = createMode;
        dialog = std::make_unique<PasswordDialog>(request, ui, nullptr);
        dialog->show();
        QCoreApplication::processEvents();
    }
    // Sets both texts directly instead of typing keys. In open mode the hidden repeat field still
    // receives the empty default.
    void type(const QString& first, const QString& second = QString()) {
        dialog->passwordEdit()->setText(first);
        dialog->repeatEdit()->setText(second);
    }
    // Acceptance goes through a real mouse click on the OK button, not a direct call.
    void ok() { QTest::mouseClick(dialog->okButton(), Qt::LeftButton); }
};

// After every attempt, whether refused, accepted or cancelled, the three working arrays must be
// zero and the length reset. The generic lambda serves whatever element types the arrays have.
bool allZero(const PasswordBuffers& buffers) {
    const auto zero = [](auto value) { return value == 0; };
    return std::all_of(buffers.first.begin(), buffers.first.end(), zero) &&
           std::all_of(buffers.second.begin(), buffers.second.end(), zero) &&
           std::all_of(buffers.utf8.begin(), buffers.utf8.end(), zero) && buffers.utf8Length == 0;
}

// Precondition: request.password is set; expectAccepted checks that before calling. Copying into a
// vector lets QCOMPARE print both sides on a mismatch.
std::vector<std::uint8_t> bytesOf(const PasswordRequest& request) {
    const auto bytes = request.password->bytes();
    return {bytes.begin(), bytes.end()};
}

// The expected bytes come from Qt's own UTF-8 encoder, so "ö" or a surrogate pair is compared in
// its multi-byte form.
std::vector<std::uint8_t> utf8Of(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return {utf8.begin(), utf8.end()};
}

// After a refused attempt: the warning box, the dialog still open with its texts.
void expectRefused(Fixture& f, const QString& message, const QString& first, const QString& second) {
    // The checks in this helper return only from the helper, so the calling case continues after a
    // failure while QTest still records it as failed. back() is the newest box, because boxes
    // accumulates across attempts.
    QVERIFY(!f.ui.boxes.empty());
    const MessageBoxRequest& box = f.ui.boxes.back();
    QCOMPARE(box.title, QStringLiteral("Passwort"));
    QCOMPARE(box.text, message);
    QCOMPARE(box.icon, MessageIcon::warning);
    QCOMPARE(box.owner, f.dialog.get());
    QVERIFY(f.dialog->isVisible());
    QVERIFY(f.request.password == nullptr);
    QCOMPARE(f.dialog->passwordEdit()->text(), first);
    QCOMPARE(f.dialog->repeatEdit()->text(), second);
    QVERIFY(allZero(f.dialog->buffers()));
}

// Acceptance hides the dialog with kOkResult, hands back exactly the UTF-8 bytes of the text, and
// clears both edits.
void expectAccepted(Fixture& f, const QString& password) {
    QVERIFY(!f.dialog->isVisible());
    QCOMPARE(f.dialog->result(), PasswordDialog::kOkResult);
    QVERIFY(f.request.password != nullptr);
    QCOMPARE(bytesOf(f.request), utf8Of(password));
    QVERIFY(f.dialog->passwordEdit()->text().isEmpty());
    QVERIFY(f.dialog->repeatEdit()->text().isEmpty());
    QVERIFY(allZero(f.dialog->buffers()));
}

}  // namespace

void PasswordDialogTest::openModeShowsOneFieldAndAcceptsAnyText() {
    Fixture f(false);
    QCOMPARE(f.dialog->windowTitle(), QStringLiteral("Verschlüsseltes Archiv öffnen"));
    QVERIFY(!f.dialog->repeatEdit()->isVisible());
    QVERIFY(!f.dialog->repeatLabel()->isVisible());
    QVERIFY(f.dialog->passwordEdit()->isVisible());
    QCOMPARE(f.dialog->passwordEdit()->property("controlId").toInt(), 2101);
    f.type(QString());
    f.ok();
    expectRefused(f, QStringLiteral("Bitte ein Passwort eingeben."), QString(), QString());
    // Clearing the box list here makes the following empty() check show that the accepted attempt
    // raised no box of its own.
    f.ui.boxes.clear();
    f.type(QStringLiteral("kurz"));
    f.ok();  // no comparison and no short-password question in open mode
    QVERIFY(f.ui.boxes.empty());
    expectAccepted(f, QStringLiteral("kurz"));
}

void PasswordDialogTest::createModeRefusesEmptyAndMismatch() {
    Fixture f(true);
    QCOMPARE(f.dialog->windowTitle(), QStringLiteral("Archiv verschlüsseln"));
    QVERIFY(f.dialog->repeatEdit()->isVisible());
    QCOMPARE(f.dialog->repeatLabel()->text(), QStringLiteral("Passwort wiederholen"));
    // An empty first field gets the empty message even though the repeat field differs, so the
    // empty check comes before the comparison.
    f.type(QString(), QStringLiteral("etwas"));
    f.ok();
    expectRefused(f, QStringLiteral("Bitte ein Passwort eingeben."), QString(), QStringLiteral("etwas"));
    const QString a = QStringLiteral("eine lange Passphrase");
    // The four repeats differ from a in the last character, by one extra character, by one missing
    // character, and by being empty. Each refusal keeps both texts, so the next type() call simply
    // overwrites them.
    for (const QString& b :
         {QStringLiteral("eine lange Passphrasf"), QStringLiteral("eine lange Passphrase!"),
          QStringLiteral("eine lange Passphras"), QString()}) {
        f.type(a, b);
        f.ok();
        expectRefused(f, QStringLiteral("Die Passwoerter stimmen nicht ueberein."), a, b);
    }
    f.type(a, a);
    f.ok();
    expectAccepted(f, a);
}

void PasswordDialogTest::shortPasswordAsksFirst() {
    Fixture f(true);
    const QString eleven = QStringLiteral("elf Zeichen");
    QCOMPARE(eleven.size(), 11);
    f.type(eleven, eleven);
    // The answer is queued before OK because the question is asked during the click. With "no" the
    // dialog stays open.
    f.ui.answerBox(MessageAnswer::no);
    f.ok();
    QCOMPARE(f.ui.boxes.size(), std::size_t{1});
    const MessageBoxRequest& question = f.ui.boxes[0];
    QCOMPARE(question.title, QStringLiteral("Kurzes Passwort"));
    QCOMPARE(question.text, QStringLiteral("Das Passwort ist kürzer als 12 Zeichen. Eine lange, einzigartige "
                                           "Passphrase schützt besser. Trotzdem verwenden?"));
    QCOMPARE(question.icon, MessageIcon::warning);
    QCOMPARE(question.buttons, MessageButtons::yesNo);
    QVERIFY(question.defaultNo);
    QCOMPARE(question.owner, f.dialog.get());
    // No: the dialog stays with both fields unchanged, nothing handed back.
    QVERIFY(f.dialog->isVisible());
    QVERIFY(f.request.password == nullptr);
    QCOMPARE(f.dialog->passwordEdit()->text(), eleven);
    QCOMPARE(f.dialog->repeatEdit()->text(), eleven);
    QVERIFY(allZero(f.dialog->buffers()));
    // A second OK asks the same question again, so the count reaches two; "yes" then accepts the
    // eleven characters.
    f.ui.answerBox(MessageAnswer::yes);
    f.ok();
    QCOMPARE(f.ui.boxes.size(), std::size_t{2});
    expectAccepted(f, eleven);
}

void PasswordDialogTest::twelveCharactersNeedNoQuestion() {
    Fixture f(true);
    // This text is twelve UTF-16 characters but 13 UTF-8 bytes. The short-password threshold
    // counts characters, while the limit in the next case counts bytes.
    const QString twelve = QStringLiteral("zwölf Zeichn");
    QCOMPARE(twelve.size(), 12);
    f.type(twelve, twelve);
    f.ok();
    QVERIFY(f.ui.boxes.empty());
    expectAccepted(f, twelve);  // "ö" travels as its two UTF-8 bytes
    QCOMPARE(f.request.password->bytes().size(), std::size_t{13});
}

void PasswordDialogTest::utf8LimitIs1024Bytes() {
    {
        Fixture f(true);
        // 1024 ASCII characters make exactly 1024 bytes, at the limit. At that length no
        // short-password question comes either.
        const QString ascii(1024, u'a');
        f.type(ascii, ascii);
        f.ok();
        expectAccepted(f, ascii);
        QCOMPARE(f.request.password->bytes().size(), std::size_t{1024});
    }
    {
        Fixture f(true);
        const QString umlauts(1024, u'ä');  // 2048 UTF-8 bytes
        f.type(umlauts, umlauts);
        f.ok();
        // The refusal comes from the byte count alone: the 1024 characters fit each edit's
        // maxLength, but 2048 bytes exceed 1024.
        expectRefused(f, QStringLiteral("Passwort ist ungueltig oder laenger als 1024 UTF-8-Bytes."), umlauts,
                      umlauts);
    }
    {
        Fixture f(false);
        const QString mixed = QString(511, u'ä') + QStringLiteral("ab");  // exactly 1024 bytes
        f.type(mixed);
        f.ok();
        expectAccepted(f, mixed);
    }
    {
        Fixture f(false);
        const QString over = QString(512, u'ä') + u'a';  // 1025 bytes
        f.type(over);
        f.ok();
        expectRefused(f, QStringLiteral("Passwort ist ungueltig oder laenger als 1024 UTF-8-Bytes."), over,
                      QString());
    }
}

void PasswordDialogTest::loneSurrogateIsRefused() {
    // A lone high surrogate inside text and a low-high pair in reversed order have no UTF-8 form.
    // Both get the same message as an over-long password.
    const QString lone = QStringLiteral("Passwort mit ") + QChar(0xD800) + QStringLiteral(" Rest");
    const QString swapped = QStringLiteral("vertauschte Paare ") + QChar(0xDC00) + QChar(0xD800);
    for (const QString& text : {lone, swapped}) {
        Fixture f(true);
        f.type(text, text);
        f.ok();
        expectRefused(f, QStringLiteral("Passwort ist ungueltig oder laenger als 1024 UTF-8-Bytes."), text,
                      text);
    }
    Fixture f(false);
    const QString pair = QStringLiteral("Notenschlüssel ") + QChar(0xD834) + QChar(0xDD1E);  // U+1D11E
    f.type(pair);
    f.ok();
    expectAccepted(f, pair);
}

void PasswordDialogTest::editsTakeAtMost1024Characters() {
    Fixture f(true);
    QCOMPARE(f.dialog->passwordEdit()->maxLength(), 1024);
    QCOMPARE(f.dialog->repeatEdit()->maxLength(), 1024);
    // QLineEdit::setText cuts the text to maxLength, so 1030 characters become 1024. More than
    // 1024 bytes can therefore only come from multi-byte characters.
    f.dialog->passwordEdit()->setText(QString(1030, u'x'));
    QCOMPARE(f.dialog->passwordEdit()->text().size(), 1024);
}

void PasswordDialogTest::escapeCloseBoxAndCancelAllCancel() {
    // Each way gets a fresh fixture: Escape in the edit, close() for the close box, and the Cancel
    // button. Every way must end with kCancelResult, nothing handed back, no box, cleared edits
    // and wiped buffers.
    for (int way = 0; way < 3; ++way) {
        Fixture f(true);
        f.type(QStringLiteral("geheim geheim"), QStringLiteral("geheim geheim"));
        if (way == 0) QTest::keyClick(f.dialog->passwordEdit(), Qt::Key_Escape);
        if (way == 1) QVERIFY(f.dialog->close());  // the close box
        if (way == 2) QTest::mouseClick(f.dialog->cancelButton(), Qt::LeftButton);
        QVERIFY(!f.dialog->isVisible());
        QCOMPARE(f.dialog->result(), PasswordDialog::kCancelResult);
        QVERIFY(f.request.password == nullptr);
        QVERIFY(f.dialog->passwordEdit()->text().isEmpty());
        QVERIFY(f.dialog->repeatEdit()->text().isEmpty());
        QVERIFY(f.ui.boxes.empty());
        QVERIFY(allZero(f.dialog->buffers()));
    }
    // Enter in a field is OK.
    Fixture f(false);
    f.type(QStringLiteral("geheim"));
    QTest::keyClick(f.dialog->passwordEdit(), Qt::Key_Return);
    expectAccepted(f, QStringLiteral("geheim"));
}

void PasswordDialogTest::showToggleUnmasksBothFields() {
    Fixture f(true);
    QLineEdit* edits[] = {f.dialog->passwordEdit(), f.dialog->repeatEdit()};
    for (QLineEdit* edit : edits) {
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
        // Both edits mask their text with the style's password character, compared here as its
        // code point.
        QCOMPARE(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit), 0x25CF);
    }
    QCOMPARE(f.dialog->showPasswordCheck()->text(), QStringLiteral("Passwort anzeigen"));
    QCheckBox* check = f.dialog->showPasswordCheck();
    // The click lands 6 pixels in from the left at half height, instead of QTest's default point
    // at the widget centre.
    const QPoint onTheBox(6, check->height() / 2);
    QTest::mouseClick(check, Qt::LeftButton, {}, onTheBox);
    QVERIFY(check->isChecked());
    for (QLineEdit* edit : edits) QCOMPARE(edit->echoMode(), QLineEdit::Normal);
    QTest::mouseClick(check, Qt::LeftButton, {}, onTheBox);
    for (QLineEdit* edit : edits) QCOMPARE(edit->echoMode(), QLineEdit::Password);
}

void PasswordDialogTest::strictUtf8LengthTable() {
    struct Case {
        std::u16string text;
        std::ptrdiff_t length;
    };
    const Case cases[] = {
        {u"", 0},
        {u"a", 1},
        {u"\u00E4", 2},
        {u"\u20AC", 3},
        {u"\U0001D11E", 4},
        {u"\xD800", -1},
        {u"\xDC00", -1},
        {u"a\xD800"
         u"b",
         -1},
        {std::u16string(1, 0xD834) + u"x", -1},
    };
    for (const Case& c : cases) QCOMPARE(strictUtf8Length(c.text.data(), c.text.size()), c.length);
}

}  // namespace oxa::gui::testing
