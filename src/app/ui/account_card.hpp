#pragma once

// The account card of the settings window: the sign-in card while signed out (e-mail, password,
// "Forgot password", "Create account", "Sign in") and the signed-in card (the address, "Sign
// out", and while the address is unconfirmed the verification box). Drawn from the application
// record; its buttons change it through the window's frames.

#include <QWidget>
#include <functional>
#include <vector>

#include "app/settings_view.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace quillmere::app::ui {

class SettingsSpinner;
class TintedBox;
class AccountAvatar;

class AccountCard final : public QWidget {
 public:
  // Runs one frame of the settings window with the change.
  using Frame = std::function<void(const std::function<void(std::vector<Action>&)>&)>;

  AccountCard(App& app, SettingsState& state, Frame frame, QWidget* parent);

  // Draws the card from the record; UI thread only.
  void refresh();

 private:
  App& app_;
  SettingsState& state_;
  Frame frame_;
  // Sign-in card.
  QWidget* signIn_;
  QLabel* signInTitle_;
  QLineEdit* email_;
  QLineEdit* password_;
  QLabel* signInMessage_;
  QPushButton* forgot_;
  SettingsSpinner* signInSpinner_;
  QPushButton* register_;
  QPushButton* signInButton_;
  // Signed-in card.
  QWidget* signedIn_;
  AccountAvatar* avatar_;
  QLabel* address_;
  QPushButton* signOut_;
  TintedBox* verify_;
  QLabel* verifyText_;
  SettingsSpinner* verifySpinner_;
  QPushButton* resend_;
  QPushButton* checkVerified_;
  QLabel* signedInMessage_;
};

}  // namespace quillmere::app::ui
