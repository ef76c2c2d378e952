// The modal password dialog: asks twice (create mode, with a warning for
// short passwords) or once (open mode), turns the text into strict UTF-8 and
// hands back one shared oxa::encryption::Password. Every buffer that held the
// password is wiped on every way out of the OK handling.
#pragma once

#include <QDialog>
#include <array>
#include <cstddef>
#include <memory>

#include "wrappers/password.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace oxa::gui {

class UserInteraction;

struct PasswordRequest {
    bool createMode = false;                              // true: a new encrypted archive; false: open one
    std::shared_ptr<oxa::encryption::Password> password;  // empty on entry; set by OK
};

enum class PasswordControlId : int {
    passwordEdit = 2101,
    repeatEdit = 2102,
    repeatLabel = 2103,
    showPasswordCheck = 2104
};

inline constexpr int kPasswordEditLimit = 1024;     // characters an edit takes
inline constexpr int kShortPasswordUnits = 12;      // fewer UTF-16 units ask first
inline constexpr char16_t kMaskCharacter = 0x25CF;  // ●

// The working buffers of one OK attempt: the two edit texts (at most 1025
// UTF-16 units plus a terminator each) and their UTF-8 form.
struct PasswordBuffers {
    static constexpr std::size_t kEditChars = 1026;  // 2052 bytes
    std::array<char16_t, kEditChars> first{};
    std::array<char16_t, kEditChars> second{};
    std::array<std::uint8_t, oxa::encryption::kMaxPasswordBytes> utf8{};
    std::size_t utf8Length = 0;
};
static_assert(sizeof(PasswordBuffers::first) == 2052);

// Zeroes the three buffers (writes the compiler keeps).
void wipePasswordBuffers(PasswordBuffers& buffers) noexcept;

// The strict UTF-8 length of UTF-16 text; -1 when it is not valid UTF-16
// (a lone surrogate).
std::ptrdiff_t strictUtf8Length(const char16_t* text, std::size_t units) noexcept;

class PasswordDialog final : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kOkResult = 1;
    static constexpr int kCancelResult = 2;

    PasswordDialog(PasswordRequest& request, UserInteraction& interaction, QWidget* owner);
    ~PasswordDialog() override;

    QLineEdit* passwordEdit() const { return passwordEdit_; }
    QLineEdit* repeatEdit() const { return repeatEdit_; }
    QLabel* repeatLabel() const { return repeatLabel_; }
    QCheckBox* showPasswordCheck() const { return showCheck_; }
    QPushButton* okButton() const { return okButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    // What the last OK attempt left in its working buffers (all zero after it).
    const PasswordBuffers& buffers() const { return buffers_; }

    // OK (the default button and Enter).
    void accept() override;
    // Abbrechen, Esc and the close box.
    void reject() override;

  private:
    void acceptPassword();
    void showPassword(bool shown);

    PasswordRequest& request_;
    UserInteraction& interaction_;
    PasswordBuffers buffers_;
    QLineEdit* passwordEdit_ = nullptr;
    QLineEdit* repeatEdit_ = nullptr;
    QLabel* repeatLabel_ = nullptr;
    QCheckBox* showCheck_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

}  // namespace oxa::gui
