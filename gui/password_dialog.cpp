// The password dialog. Sizes are dialog units of the original layout, turned
// into pixels with the base units of a 9-point dialog font (7 x 15 pixels).
#include "gui/password_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <stdexcept>

#include "gui/error_guard.h"
#include "gui/text_conversion.h"
#include "gui/user_interaction.h"

namespace oxa::gui {
namespace {

constexpr int kDialogFontPixels = 12;

// Turns dialog units into rounded pixels: x and width times 7 / 4, y and height times 15 / 8. For
// the dialog size 300 x 180 that gives (2100 + 2) / 4 = 525 by (2700 + 4) / 8 = 338 pixels.
QRect dialogRect(int x, int y, int width, int height) {
    auto dx = [](int v) { return (v * 7 + 2) / 4; };
    auto dy = [](int v) { return (v * 15 + 4) / 8; };
    return {dx(x), dy(y), dx(width), dy(height)};
}

// Masks with ● whatever the style would choose.
class MaskStyle final : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        // Only the password character hint is replaced; every other hint goes to the underlying
        // style.
        if (hint == SH_LineEdit_PasswordCharacter) return kMaskCharacter;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes the UTF-8 form of text that strictUtf8Length accepted.
std::size_t encodeUtf8(const char16_t* text, std::size_t units, std::uint8_t* out) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t c = text[i];
        // A high surrogate is joined with the next unit, which strictUtf8Length has checked to be
        // a low one; D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as
        // four bytes.
        if (isHighSurrogate(text[i])) {
            c = 0x10000 + ((char32_t(text[i]) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out[length++] = static_cast<std::uint8_t>(c);
        } else if (c < 0x800) {
            out[length++] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
            out[length++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[length++] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
            out[length++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            out[length++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        } else {
            out[length++] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
            out[length++] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
            out[length++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
            out[length++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        }
    }
    return length;
}

// Copies at most capacity - 1 units of the edit's text; returns the count.
std::size_t readEdit(const QLineEdit* edit, std::array<char16_t, PasswordBuffers::kEditChars>& buffer) {
    const QString text = edit->text();
    // One buffer unit always stays unused, so longer text is cut off silently; the returned count
    // is what the caller compares and encodes.
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(text.size()), buffer.size() - 1);
    for (std::size_t i = 0; i < count; ++i) buffer[i] = text.at(static_cast<qsizetype>(i)).unicode();
    return count;
}

// An error the user can correct: shown in the "Passwort" box, dialog stays.
struct PasswordProblem : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

// It is noexcept, so it can run from the destructor and from the exit guard in acceptPassword; the
// length is reset along with the bytes.
void wipePasswordBuffers(PasswordBuffers& buffers) noexcept {
    oxa::encryption::wipe(buffers.first.data(), sizeof buffers.first);
    oxa::encryption::wipe(buffers.second.data(), sizeof buffers.second);
    oxa::encryption::wipe(buffers.utf8.data(), sizeof buffers.utf8);
    buffers.utf8Length = 0;
}

// Counts UTF-8 bytes without writing, or returns -1 for a high surrogate without a low one after
// it, or for a lone low surrogate. For a, é, € it returns 1 + 2 + 3 = 6; a valid pair counts 4.
std::ptrdiff_t strictUtf8Length(const char16_t* text, std::size_t units) noexcept {
    std::ptrdiff_t length = 0;
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t unit = text[i];
        if (isHighSurrogate(unit)) {
            if (i + 1 >= units || !isLowSurrogate(text[i + 1])) return -1;
            length += 4;
            ++i;
        } else if (isLowSurrogate(unit)) {
            return -1;
        } else {
            length += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        }
    }
    return length;
}

PasswordDialog::PasswordDialog(PasswordRequest& request, UserInteraction& interaction, QWidget* owner)
    : QDialog(owner), request_(request), interaction_(interaction) {
    setObjectName(QStringLiteral("passwordDialog"));
    setModal(true);
    setWindowTitle(request.createMode ? QStringLiteral("Archiv verschlüsseln")
                                      : QStringLiteral("Verschlüsseltes Archiv öffnen"));
    QFont dialogFont;
    dialogFont.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")});
    dialogFont.setPixelSize(kDialogFontPixels);
    setFont(dialogFont);
    setFixedSize(dialogRect(0, 0, 300, 180).size());

    // One proxy style serves both edits; parenting it to the dialog deletes it with the dialog.
    auto* style = new MaskStyle;
    style->setParent(this);

    auto* prompt = new QLabel(QStringLiteral("Passwort / lange, einzigartige Passphrase"), this);
    prompt->setGeometry(dialogRect(12, 12, 276, 12));
    passwordEdit_ = new QLineEdit(this);
    passwordEdit_->setObjectName(QStringLiteral("passwordEdit"));
    passwordEdit_->setGeometry(dialogRect(12, 28, 276, 18));
    repeatLabel_ = new QLabel(QStringLiteral("Passwort wiederholen"), this);
    repeatLabel_->setObjectName(QStringLiteral("repeatLabel"));
    repeatLabel_->setGeometry(dialogRect(12, 53, 276, 12));
    repeatEdit_ = new QLineEdit(this);
    repeatEdit_->setObjectName(QStringLiteral("repeatEdit"));
    repeatEdit_->setGeometry(dialogRect(12, 69, 276, 18));
    for (QLineEdit* edit : {passwordEdit_, repeatEdit_}) {
        edit->setStyle(style);
        edit->setEchoMode(QLineEdit::Password);
        edit->setMaxLength(kPasswordEditLimit);
    }
    passwordEdit_->setProperty("controlId", static_cast<int>(PasswordControlId::passwordEdit));
    repeatEdit_->setProperty("controlId", static_cast<int>(PasswordControlId::repeatEdit));
    repeatLabel_->setProperty("controlId", static_cast<int>(PasswordControlId::repeatLabel));

    showCheck_ = new QCheckBox(QStringLiteral("Passwort anzeigen"), this);
    showCheck_->setObjectName(QStringLiteral("showPasswordCheck"));
    showCheck_->setProperty("controlId", static_cast<int>(PasswordControlId::showPasswordCheck));
    showCheck_->setGeometry(dialogRect(12, 94, 260, 14));
    connect(showCheck_, &QCheckBox::toggled, this,
            [this](bool shown) { runGuarded(interaction_, this, [this, shown] { showPassword(shown); }); });

    auto* note = new QLabel(
        QStringLiteral("Ohne Passwort gibt es keine Wiederherstellung. Das Passwort wird nicht gespeichert."),
        this);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    note->setGeometry(dialogRect(12, 115, 276, 24));

    okButton_ = new QPushButton(QStringLiteral("OK"), this);
    okButton_->setObjectName(QStringLiteral("okButton"));
    okButton_->setGeometry(dialogRect(144, 151, 68, 20));
    // OK is the default button, so Enter in either edit goes to accept; Cancel is never
    // auto-default.
    okButton_->setDefault(true);
    okButton_->setAutoDefault(true);
    connect(okButton_, &QPushButton::clicked, this, &PasswordDialog::accept);
    cancelButton_ = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    cancelButton_->setGeometry(dialogRect(220, 151, 68, 20));
    cancelButton_->setAutoDefault(false);
    connect(cancelButton_, &QPushButton::clicked, this, &PasswordDialog::reject);

    // Opening needs no repetition, so the repeat edit and its label are hidden; they still exist,
    // and showPassword and reject touch them either way.
    if (!request.createMode) {
        repeatEdit_->hide();
        repeatLabel_->hide();
    }
    passwordEdit_->setFocus(Qt::OtherFocusReason);
}

PasswordDialog::~PasswordDialog() { wipePasswordBuffers(buffers_); }

void PasswordDialog::showPassword(bool shown) {
    for (QLineEdit* edit : {passwordEdit_, repeatEdit_}) {
        edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        edit->update();
    }
}

// Clears both edits before closing with kCancelResult, so the typed text does not stay in the
// widgets; request_.password is left as it was.
void PasswordDialog::reject() {
    passwordEdit_->clear();
    repeatEdit_->clear();
    done(kCancelResult);
}

void PasswordDialog::accept() {
    // Only PasswordProblem is caught inside acceptPassword; any other exception is left to
    // runGuarded.
    runGuarded(interaction_, this, [this] { acceptPassword(); });
}

void PasswordDialog::acceptPassword() {
    // The guard wipes the buffers on every way out, including the early return after a declined
    // warning and any escaping exception; the wipe before the try clears what an earlier attempt
    // left.
    struct WipeOnExit {
        PasswordBuffers& buffers;
        ~WipeOnExit() { wipePasswordBuffers(buffers); }
    } wipeOnExit{buffers_};
    wipePasswordBuffers(buffers_);

    try {
        const std::size_t n = readEdit(passwordEdit_, buffers_.first);
        // Checks run in order: empty input, then in create mode a mismatch with the repeated
        // entry, then the short-password question, and only then UTF-8 conversion; each
        // PasswordProblem is shown below and the dialog stays open.
        if (n == 0) throw PasswordProblem("Bitte ein Passwort eingeben.");
        if (request_.createMode) {
            const std::size_t repeated = readEdit(repeatEdit_, buffers_.second);
            if (repeated != n ||
                !std::equal(buffers_.first.begin(), buffers_.first.begin() + n, buffers_.second.begin()))
                throw PasswordProblem("Die Passwoerter stimmen nicht ueberein.");
            // The length is counted in UTF-16 units, so a character outside the basic plane counts
            // as two.
            if (n < static_cast<std::size_t>(kShortPasswordUnits)) {
                const MessageAnswer answer = interaction_.messageBox(
                    {this, QStringLiteral("Kurzes Passwort"),
                     QStringLiteral(
                         "Das Passwort ist kürzer als 12 Zeichen. Eine lange, einzigartige Passphrase "
                         "schützt besser. Trotzdem verwenden?"),
                     MessageIcon::warning, MessageButtons::yesNo, true});
                // Any answer but yes returns without a message, leaving the dialog open for a new
                // entry.
                if (answer != MessageAnswer::yes) return;
            }
        }
        const std::ptrdiff_t length = strictUtf8Length(buffers_.first.data(), n);
        // With n at least 1, a length of zero or less only comes from the -1 of an invalid
        // surrogate; text longer than the UTF-8 buffer is refused here, before encodeUtf8 writes
        // into it.
        if (length <= 0 || static_cast<std::size_t>(length) > buffers_.utf8.size())
            throw PasswordProblem("Passwort ist ungueltig oder laenger als 1024 UTF-8-Bytes.");
        buffers_.utf8Length = encodeUtf8(buffers_.first.data(), n, buffers_.utf8.data());
        // The encoded length must equal the counted one; a difference is reported as an unreadable
        // password.
        if (buffers_.utf8Length != static_cast<std::size_t>(length))
            throw PasswordProblem("Passwort konnte nicht gelesen werden.");
        try {
            request_.password =
                std::make_shared<oxa::encryption::Password>(buffers_.utf8.data(), buffers_.utf8Length);
        } catch (const std::runtime_error& refused) {
            throw PasswordProblem(refused.what());
        }
    } catch (const PasswordProblem& problem) {
        interaction_.messageBox({this, QStringLiteral("Passwort"), utf8ToWide(problem.what()),
                                 MessageIcon::warning, MessageButtons::ok, false});
        return;
    }
    // Reached only on success: the edits are cleared and the dialog closes with kOkResult while
    // request_.password holds the new Password.
    passwordEdit_->clear();
    repeatEdit_->clear();
    done(kOkResult);
}

}  // namespace oxa::gui
