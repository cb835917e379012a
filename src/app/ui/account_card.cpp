#include "app/ui/account_card.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <mutex>

#include "app/ui/settings_controls.hpp"
#include "localize/localize.hpp"

namespace quillmere::app::ui {

using localize::T;

// The signed-in user's round badge: the first letter of the address's name part.
class AccountAvatar final : public QWidget {
 public:
  explicit AccountAvatar(QWidget* parent) : QWidget(parent) {
    setObjectName("avatar");
    setFixedSize(32, 32);
  }
  void setEmail(const QString& email) {
    const QString name = email.section('@', 0, 0);
    const QString letter = name.isEmpty() ? QStringLiteral("?") : name.left(1).toUpper();
    if (letter != letter_) {
      letter_ = letter;
      update();
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(WithAlpha(kSettingsAccent, 0.16));
    p.drawEllipse(QRectF(rect()));
    p.setPen(kSettingsAccent);
    p.setFont(SizedFont(this, 14, true));
    p.drawText(rect(), Qt::AlignCenter, letter_);
  }

 private:
  QString letter_;
};

namespace {

// The key in its tinted square at the head of the sign-in card.
class KeyBadge final : public QWidget {
 public:
  explicit KeyBadge(QWidget* parent) : QWidget(parent) { setFixedSize(32, 32); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(WithAlpha(kSettingsAccent, 0.12));
    p.drawRoundedRect(QRectF(rect()), 8, 8);
    p.drawPixmap(QPointF(8, 8), SettingsIcon("key", 16, kSettingsAccent, devicePixelRatioF()));
  }
};

QLabel* messageLabel(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  label->setFont(SizedFont(parent, 11));
  return label;
}

void showMessage(QLabel* label, const std::string& message) {
  label->setVisible(!message.empty());
  label->setText(Qs(message));
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText,
             AccountMessageIsError(message) ? kSettingsDanger : MutedColour(label->parentWidget()));
  label->setPalette(p);
}

void setText(QPushButton* button, const std::string& key) { button->setText(Qs(T(key))); }

}  // namespace

AccountCard::AccountCard(App& app, SettingsState& state, Frame frame, QWidget* parent)
    : QWidget(parent), app_(app), state_(state), frame_(std::move(frame)) {
  setObjectName("accountCard");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  // The sign-in card.
  signIn_ = new QWidget(this);
  signIn_->setObjectName("signInCard");
  auto* in = new QVBoxLayout(signIn_);
  in->setContentsMargins(0, 0, 0, 0);
  in->setSpacing(8);
  auto* head = new QHBoxLayout;
  head->setSpacing(10);
  head->addWidget(new KeyBadge(signIn_), 0, Qt::AlignTop);
  signInTitle_ = new QLabel(signIn_);
  signInTitle_->setObjectName("signInTitle");
  signInTitle_->setWordWrap(true);
  signInTitle_->setFont(SizedFont(this, 13, true));
  head->addWidget(signInTitle_, 1);
  in->addLayout(head);
  email_ = new QLineEdit(signIn_);
  email_->setObjectName("email");
  in->addWidget(email_);
  password_ = new QLineEdit(signIn_);
  password_->setObjectName("password");
  password_->setEchoMode(QLineEdit::Password);
  in->addWidget(password_);
  signInMessage_ = messageLabel("message", signIn_);
  in->addWidget(signInMessage_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  forgot_ = new QPushButton(signIn_);
  forgot_->setObjectName("forgot");
  forgot_->setFlat(true);
  forgot_->setCursor(Qt::PointingHandCursor);
  forgot_->setFont(SizedFont(this, 12));
  forgot_->setStyleSheet(QStringLiteral(
      "QPushButton { color: #2f6bff; border: none; padding: 0; background: transparent; }"
      "QPushButton:disabled { color: rgba(47, 107, 255, 0.4); }"));
  buttons->addWidget(forgot_);
  buttons->addStretch(1);
  signInSpinner_ = new SettingsSpinner(14, signIn_);
  buttons->addWidget(signInSpinner_);
  register_ = new QPushButton(signIn_);
  register_->setObjectName("register");
  StyleButton(register_, false);
  buttons->addWidget(register_);
  signInButton_ = new QPushButton(signIn_);
  signInButton_->setObjectName("signIn");
  StyleButton(signInButton_, true);
  buttons->addWidget(signInButton_);
  in->addLayout(buttons);
  layout->addWidget(signIn_);

  // The signed-in card.
  signedIn_ = new QWidget(this);
  signedIn_->setObjectName("signedInCard");
  auto* out = new QVBoxLayout(signedIn_);
  out->setContentsMargins(0, 0, 0, 0);
  out->setSpacing(8);
  auto* who = new QHBoxLayout;
  who->setSpacing(10);
  avatar_ = new AccountAvatar(signedIn_);
  who->addWidget(avatar_);
  address_ = new QLabel(signedIn_);
  address_->setObjectName("address");
  address_->setFont(SizedFont(this, 13, true));
  address_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  who->addWidget(address_, 1);
  signOut_ = new QPushButton(signedIn_);
  signOut_->setObjectName("signOut");
  StyleButton(signOut_, false);
  who->addWidget(signOut_);
  out->addLayout(who);
  verify_ = new TintedBox("verify", WithAlpha(kSettingsWarning, 0.10), 8, signedIn_);
  auto* box = new QVBoxLayout(verify_);
  box->setContentsMargins(12, 10, 12, 10);
  box->setSpacing(8);
  auto* note = new QHBoxLayout;
  note->setSpacing(8);
  auto* warning = new QLabel(verify_);
  warning->setPixmap(SettingsIcon("warning", 14, kSettingsWarning, devicePixelRatioF()));
  note->addWidget(warning, 0, Qt::AlignTop);
  verifyText_ = new QLabel(verify_);
  verifyText_->setObjectName("verifyText");
  verifyText_->setWordWrap(true);
  verifyText_->setFont(SizedFont(this, 12));
  note->addWidget(verifyText_, 1);
  box->addLayout(note);
  auto* verifyButtons = new QHBoxLayout;
  verifyButtons->setSpacing(8);
  verifyButtons->addStretch(1);
  verifySpinner_ = new SettingsSpinner(14, verify_);
  verifyButtons->addWidget(verifySpinner_);
  resend_ = new QPushButton(verify_);
  resend_->setObjectName("resend");
  StyleButton(resend_, false);
  verifyButtons->addWidget(resend_);
  checkVerified_ = new QPushButton(verify_);
  checkVerified_->setObjectName("checkVerified");
  StyleButton(checkVerified_, true);
  verifyButtons->addWidget(checkVerified_);
  box->addLayout(verifyButtons);
  out->addWidget(verify_);
  signedInMessage_ = messageLabel("message", signedIn_);
  out->addWidget(signedInMessage_);
  layout->addWidget(signedIn_);

  // What the controls do, each in a frame of the window.
  connect(email_, &QLineEdit::textEdited, this, [this](const QString& text) {
    frame_([this, text](auto&) { app_.accountEmail = text.toStdString(); });
  });
  connect(password_, &QLineEdit::textEdited, this, [this](const QString& text) {
    frame_([this, text](auto&) { state_.accountPassword = text.toStdString(); });
  });
  const auto start = [this](bool registering) {
    frame_([this, registering](auto& actions) {
      if (auto work = StartAccount(app_, state_, registering)) actions.push_back(std::move(*work));
    });
  };
  connect(signInButton_, &QPushButton::clicked, this, [start] { start(false); });
  connect(register_, &QPushButton::clicked, this, [start] { start(true); });
  connect(forgot_, &QPushButton::clicked, this, [this] {
    frame_([this](auto& actions) {
      if (auto work = SendAccountEmail(app_, state_, true)) actions.push_back(std::move(*work));
    });
  });
  connect(resend_, &QPushButton::clicked, this, [this] {
    frame_([this](auto& actions) {
      if (auto work = SendAccountEmail(app_, state_, false)) actions.push_back(std::move(*work));
    });
  });
  connect(checkVerified_, &QPushButton::clicked, this, [this] {
    frame_([this](auto& actions) { actions.push_back(CheckVerified(app_, state_)); });
  });
  connect(signOut_, &QPushButton::clicked, this, [this] {
    frame_([this](auto& actions) { actions.push_back(SignOut(app_, state_)); });
  });
  refresh();
}

void AccountCard::refresh() {
  account::Session session;
  std::string email;
  std::string password;
  std::string message;
  bool busy = false;
  {
    std::lock_guard lock(app_.mu);
    session = app_.accountSession;
    email = app_.accountEmail;
    password = state_.accountPassword;
    message = state_.accountMessage;
    busy = state_.accountBusy;
  }
  const bool signedIn = !session.token.empty();
  signIn_->setVisible(!signedIn);
  signedIn_->setVisible(signedIn);

  signInTitle_->setText(Qs(T("account.signInTitle")));
  email_->setPlaceholderText(Qs(T("account.email")));
  email_->setAccessibleName(Qs(T("account.email")));
  password_->setPlaceholderText(Qs(T("account.password")));
  password_->setAccessibleName(Qs(T("account.password.label")));
  if (email_->text().toStdString() != email) {
    QSignalBlocker quiet(email_);
    email_->setText(Qs(email));
  }
  if (password_->text().toStdString() != password) {
    QSignalBlocker quiet(password_);
    const int cursor = password_->cursorPosition();
    password_->setText(Qs(password));
    password_->setCursorPosition(std::min(cursor, static_cast<int>(password.size())));
  }
  setText(forgot_, "account.forgot");
  setText(register_, "account.register");
  setText(signInButton_, "account.signIn");
  for (QWidget* w : {static_cast<QWidget*>(forgot_), static_cast<QWidget*>(register_),
                     static_cast<QWidget*>(signInButton_)}) {
    w->setEnabled(!busy);
  }
  signInSpinner_->setVisible(busy && !signedIn);
  showMessage(signInMessage_, signedIn ? std::string() : message);

  const QString address = Qs(session.record.email);
  avatar_->setEmail(address);
  address_->setText(address_->fontMetrics().elidedText(address, Qt::ElideRight,
                                                       std::max(address_->width(), 40)));
  address_->setToolTip(address);
  setText(signOut_, "account.signOut");
  signOut_->setEnabled(!busy);
  verify_->setVisible(signedIn && !session.record.verified);
  verifyText_->setText(Qs(T("account.verifyPending", session.record.email)));
  setText(resend_, "account.resend");
  setText(checkVerified_, "account.checkVerified");
  resend_->setEnabled(!busy);
  checkVerified_->setEnabled(!busy);
  verifySpinner_->setVisible(busy && signedIn);
  showMessage(signedInMessage_, signedIn ? message : std::string());
}

}  // namespace quillmere::app::ui
