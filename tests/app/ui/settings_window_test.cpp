// The settings window with Qt drawing offscreen: its rows in order, each kind of setting reaching
// the settings file (or the credential store) after the pause before saving, a new generation
// after a provider change, the interface language switched live, the quick translation against
// a loopback chat endpoint and the account card against a loopback account service. Pictures of
// the window and of each account card go under settings_pictures in the build folder.
#include "app/ui/settings_window.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTest>
#include <QTextDocumentFragment>
#include <chrono>

#include "account/account.hpp"
#include "app/ui/account_card.hpp"
#include "app/ui/shell.hpp"
#include "config/config.hpp"
#include "localize/localize.hpp"
#include "support/chat_server.hpp"
#include "support/fixtures.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credentials.hpp"
#include "support/offscreen_tests.hpp"
#include "translate/cache.hpp"

namespace quillmere::app::ui {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::string>;

// Runs the event loop until done() holds or ten seconds have passed.
bool pumpUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Types text into a widget one key event per character, letters beyond ASCII included.
void typeText(QWidget* w, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &release);
  }
}

// What a label shows, without its markup.
std::string shownText(const QLabel* label) {
  return QTextDocumentFragment::fromHtml(label->text()).toPlainText().toStdString();
}

void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

constexpr const char* kSession =
    R"({"token":"tok-1","record":{"email":"ann.lee@example.com","verified":false}})";
constexpr const char* kVerified =
    R"({"token":"tok-2","record":{"email":"ann.lee@example.com","verified":true}})";

class SettingsWindowTest : public ::testing::Test {
 protected:
  SettingsWindowTest() : app(clock, store) {
    localize::SetLocale("en");
    qApp->setLayoutDirection(Qt::LeftToRight);
    app.path = dir / "settings.json";
    app.systemLocale = "en";
  }
  ~SettingsWindowTest() override {
    if (window) window->waitForWorkers();
    {
      std::lock_guard lock(app.mu);
      app.redrawSettings = nullptr;
    }
    window.reset();
    settle();
    localize::SetLocale("en");
    qApp->setLayoutDirection(Qt::LeftToRight);
    translate::ClearCache();
  }

  void open(SettingsCallbacks callbacks = {}) {
    window = std::make_unique<SettingsWindow>(app, std::move(callbacks));
    window->state().accountBase = service.Base();
    std::lock_guard lock(app.mu);
    app.redrawSettings = [w = QPointer<SettingsWindow>(window.get())] {
      QMetaObject::invokeMethod(qApp, [w] { if (w) w->refresh(); }, Qt::QueuedConnection);
    };
  }
  void show() {
    window->show();
    settle();
  }

  template <class W = QWidget>
  W* part(const char* name) {
    auto* w = window->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // The saved settings once the pause before saving has passed.
  config::Config saved() {
    window->waitForWorkers();
    clock.Advance(App::kSaveDelay);
    auto loaded = config::Load(app.path);
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(config::Config{});
  }
  // The whole window, its sections unscrolled, as a picture.
  void picture(const std::string& name) {
    QDir().mkpath(SETTINGS_PICTURES);
    auto* content = part<QScrollArea>("sections")->widget();
    const int extra = content->sizeHint().height() - part<QScrollArea>("sections")->viewport()->height();
    const QSize was = window->size();
    if (extra > 0) window->resize(was.width(), was.height() + extra);
    settle();
    EXPECT_TRUE(window->grab().save(QString(SETTINGS_PICTURES) + "/" + QString::fromStdString(name) + ".png"));
    window->resize(was);
    settle();
  }
  void cardPicture(const std::string& name) {
    QDir().mkpath(SETTINGS_PICTURES);
    settle();
    auto* block = part("account");
    EXPECT_TRUE(block->grab().save(QString(SETTINGS_PICTURES) + "/" + QString::fromStdString(name) + ".png"));
  }

  testing::TempDir dir;
  testing::ManualClock clock;
  testing::MemoryCredentials store;
  testing::RecordingServer service;
  App app;
  std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsWindowTest, RowsFollowTheProviderInOrder) {
  const Rows quickAndMore{"quickTranslate", "interfaceLanguage", "openAtLogin", "browserExtension", "autoUpdate",
                          "autoDownload", "autoRestart", "build", "community", "diagnostics",
                          "shortcuts"};
  struct Case {
    const char* provider;
    Rows translation;
  } cases[] = {
      {"openai", {"languages", "pause", "service", "styleUnavailable", "endpoint", "model",
                  "apiKey", "context", "glossary"}},
      {"mymemory", {"languages", "pause", "service", "styleUnavailable"}},
      {"official", {"languages", "pause", "service", "style", "englishVariant", "account",
                    "context", "glossary"}},
  };
  open();
  show();
  for (const auto& c : cases) {
    {
      std::lock_guard lock(app.mu);
      app.cfg.Provider = c.provider;
    }
    window->refresh();
    Rows want = c.translation;
    want.insert(want.end(), quickAndMore.begin(), quickAndMore.end());
    EXPECT_EQ(window->shownRows(), want) << c.provider;
  }
  // The MyMemory notice links to its terms; the others say where the text goes.
  {
    std::lock_guard lock(app.mu);
    app.cfg.Provider = "mymemory";
    app.cfg.Source = "auto";
  }
  window->refresh();
  auto* serviceHelp = part("service")->findChild<QLabel*>("help");
  EXPECT_TRUE(serviceHelp->text().contains("href=\"https://")) << serviceHelp->text().toStdString();
  EXPECT_TRUE(serviceHelp->text().contains(">Terms</a>"));
  EXPECT_EQ(shownText(part("languages")->findChild<QLabel*>("help")),
            "MyMemory detects locally and asks for a source language when uncertain.");
  EXPECT_FALSE(part<QAbstractButton>("swap")->isEnabled());
  EXPECT_EQ(part<QComboBox>("source")->currentText(), "Detect automatically");
  EXPECT_EQ(shownText(part("styleUnavailable")->findChild<QLabel*>("help")),
            "This service does not support output styles or language preferences.");
}

TEST_F(SettingsWindowTest, EachKindOfSettingReachesTheFileOnceAfterThePause) {
  app.cfg.Provider = "official";
  app.cfg.Target = "English";
  open();
  show();
  struct Case {
    const char* name;
    std::function<void()> act;
    std::function<bool(const config::Config&)> saved;
  } cases[] = {
      {"pause", [&] { part<QSlider>("pauseSlider")->setValue(13); },
       [](const config::Config& c) { return c.DelayMS == 1300; }},
      {"style", [&] { part<QComboBox>("styleList")->activated(4); },
       [](const config::Config& c) { return c.Style == "custom"; }},
      {"custom style", [&] { part<QPlainTextEdit>("customStyleText")->setPlainText("Like a pirate"); },
       [](const config::Config& c) { return c.CustomStyle == "Like a pirate"; }},
      {"english variant", [&] { part<QComboBox>("englishList")->activated(2); },
       [](const config::Config& c) { return c.EnglishVariant == "gb"; }},
      {"context", [&] { part<QAbstractButton>("contextSwitch")->click(); },
       [](const config::Config& c) { return c.NoContext; }},
      {"glossary", [&] { part<QPlainTextEdit>("glossaryText")->setPlainText("猫 = cat"); },
       [](const config::Config& c) { return c.Glossary == "猫 = cat"; }},
      {"target", [&] {
         auto* target = part<QComboBox>("target");
         target->activated(target->findText("Japanese"));
       },
       [](const config::Config& c) { return c.Target == "ja"; }},
      {"japanese register", [&] { part<QComboBox>("japaneseList")->activated(1); },
       [](const config::Config& c) { return c.JapaneseRegister == "polite"; }},
      {"swap", [&] { part<QAbstractButton>("swap")->click(); },
       [](const config::Config& c) { return c.Source == "ja" && c.Target == "zh-CN"; }},
      {"automatic", [&] { part<QAbstractButton>("automatic")->click(); },
       [](const config::Config& c) { return !c.Automatic; }},
      {"updates", [&] { part<QAbstractButton>("autoUpdateSwitch")->click(); },
       [](const config::Config& c) { return c.NoUpdateCheck; }},
      {"downloads", [&] { part<QAbstractButton>("autoDownloadSwitch")->click(); },
       [](const config::Config& c) { return c.NoAutoDownload; }},
      {"restart", [&] { part<QAbstractButton>("autoRestartSwitch")->click(); },
       [](const config::Config& c) { return c.AutoRestart; }},
      {"service", [&] { part<QComboBox>("serviceList")->activated(1); },
       [](const config::Config& c) { return c.Provider == "openai"; }},
      {"endpoint", [&] { QTest::keyClicks(part<QLineEdit>("endpointText"), "http://h/v1"); },
       [](const config::Config& c) { return c.Endpoint == "http://h/v1"; }},
      {"model", [&] { QTest::keyClicks(part<QLineEdit>("modelText"), "m7"); },
       [](const config::Config& c) { return c.Model == "m7"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(app.path);
    c.act();
    window->waitForWorkers();
    clock.Advance(App::kSaveDelay - 1ms);
    EXPECT_FALSE(std::filesystem::exists(app.path));  // not before the pause is over
    clock.Advance(1ms);
    auto loaded = config::Load(app.path);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(c.saved(*loaded));
    EXPECT_EQ(clock.Pending(), 0u);  // one save, none left waiting
  }
  EXPECT_EQ(part<QLabel>("pauseValue")->text(), "1.3 s");

  // The key goes to the credential store, never to the file.
  QTest::keyClicks(part<QLineEdit>("apiKeyText"), "sk-1");
  window->waitForWorkers();
  EXPECT_EQ(store.entries["api-key"], "sk-1");
  EXPECT_EQ(saved().APIKey, "");
  EXPECT_EQ(config::Encode(saved()).find("sk-1"), std::string::npos);
}

TEST_F(SettingsWindowTest, AProviderChangeMakesANewGenerationAndClient) {
  app.cfg.Provider = "mymemory";
  app.apiKey = "sk";
  open();
  show();
  bool cancelled = false;
  {
    std::lock_guard lock(app.mu);
    app.previewRewriting = true;
    app.previewCancel = [&cancelled] { cancelled = true; };
  }
  const auto generation = app.generation;
  part<QComboBox>("serviceList")->activated(1);
  {
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.generation, generation + 1);
    EXPECT_EQ(CurrentClient(app).Provider, "openai");
    EXPECT_EQ(CurrentClient(app).APIKey, "sk");
  }
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(app.previewRewriting);
  EXPECT_EQ(saved().Provider, "openai");
  EXPECT_TRUE(part("endpoint")->isVisible());
}

TEST_F(SettingsWindowTest, TheInterfaceLanguageSwitchesLive) {
  testing::TempDir home;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", home.path().string());
  Shell shell(app, StartSettings{}, Start{});
  shell.systemLanguages = [] { return QStringList{"ja-JP"}; };
  shell.bridgeOptions.port = 0;
  shell.ready();
  auto* w = shell.settingsWindow();
  ASSERT_NE(w, nullptr);
  auto* list = w->findChild<QComboBox*>("interfaceList");
  auto* heading = w->findChild<QLabel*>("translationHeading");
  EXPECT_EQ(list->itemText(0).toStdString(), "システムに合わせる (日本語)");

  list->activated(12);  // العربية
  settle();
  EXPECT_EQ(localize::Current(), "ar");
  EXPECT_EQ(w->layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(heading->text().toStdString(), localize::T("settings.card.translation"));
  EXPECT_NE(heading->text(), "Translation");
  EXPECT_EQ(w->windowTitle(), "Quillmere");
  EXPECT_EQ(list->currentIndex(), 12);

  list->activated(2);  // 简体中文
  settle();
  EXPECT_EQ(w->windowTitle(), QString::fromUtf8("青岚速写"));
  EXPECT_EQ(w->findChild<QLabel*>("productName")->text(), QString::fromUtf8("青岚速写"));
  EXPECT_EQ(w->layoutDirection(), Qt::LeftToRight);
  EXPECT_EQ(heading->text().toStdString(), "翻译");

  // Following the system stores an empty language and shows the system's.
  list->activated(0);
  settle();
  EXPECT_EQ(localize::Current(), "ja");
  w->waitForWorkers();
  clock.Advance(App::kSaveDelay);
  EXPECT_EQ(config::Load(app.path)->Locale, "");
  shell.quit();
}

TEST_F(SettingsWindowTest, AutomaticSwitchReachesThePreviewAndTheHeader) {
  std::atomic<int> synced{-1};
  SettingsCallbacks callbacks;
  callbacks.syncAutoState = [&synced](bool on) { synced = on; };
  open(std::move(callbacks));
  show();
  {
    std::lock_guard lock(app.mu);
    app.previewSource = "native";
  }
  part<QAbstractButton>("automatic")->click();
  window->waitForWorkers();
  EXPECT_EQ(synced, 0);
  EXPECT_EQ(app.previewNotice, "Automatic translation off");
  EXPECT_TRUE(part<QLabel>("summary")->toolTip().startsWith("Automatic translation off · Ctrl+Shift+Y"));
}

TEST_F(SettingsWindowTest, LaunchAtLoginSwitchWritesTheAutostartEntry) {
  testing::TempDir home;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", home.path().string());
  const auto entry = home / "autostart/quillmere.desktop";
  open();
  show();
  auto* toggle = part<QAbstractButton>("openAtLoginSwitch");
  EXPECT_FALSE(toggle->isChecked());
  toggle->click();
  ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(entry); }));
  toggle->click();
  ASSERT_TRUE(pumpUntil([&] { return !std::filesystem::exists(entry); }));
  window->waitForWorkers();
  EXPECT_FALSE(app.openAtLogin);
  EXPECT_EQ(clock.Pending(), 0u);  // not a setting of the file
}

TEST_F(SettingsWindowTest, QuickTranslationWithCtrlEnterAndCopy) {
  testing::ChatServer chat;
  app.cfg.Provider = "openai";
  app.cfg.Endpoint = chat.server.Base() + "/v1";
  app.cfg.Model = "m";
  open();
  show();
  auto* input = part<QPlainTextEdit>("quickInput");
  auto* button = part<QPushButton>("translate");
  EXPECT_FALSE(button->isEnabled());  // nothing to translate yet
  input->setFocus();
  QTest::keyClicks(input, "bonjour");
  EXPECT_TRUE(button->isEnabled());
  QTest::keyClick(input, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(pumpUntil([&] { return part("quickResult")->isVisible(); }));
  EXPECT_EQ(part<QLabel>("quickResultText")->text(), "T(bonjour)");
  EXPECT_EQ(input->toPlainText(), "bonjour");  // Ctrl+Enter adds no line
  picture("quick_result");

  part<QAbstractButton>("copy")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "T(bonjour)");
  EXPECT_EQ(part<QAbstractButton>("copy")->accessibleName(), "Copied");
  clock.Advance(kLocalCopiedFor);
  ASSERT_TRUE(pumpUntil([&] { return part<QAbstractButton>("copy")->accessibleName() == "Copy translation"; }));

  // A failure shows its text in the error row, the result gone.
  chat.failing = true;
  QTest::keyClicks(input, "!");
  EXPECT_FALSE(part("quickResult")->isVisible());
  button->click();
  ASSERT_TRUE(pumpUntil([&] { return part("quickError")->isVisible(); }));
  EXPECT_EQ(part<QLabel>("quickErrorText")->text().toStdString(), "Translation service returned HTTP 500");
  picture("quick_error");
}

TEST_F(SettingsWindowTest, AccountCardsOverTheAccountService) {
  app.cfg.Provider = "official";
  open();
  show();
  auto* card = part<AccountCard>("accountCard");
  ASSERT_TRUE(card->isVisible());
  EXPECT_TRUE(part("signInCard")->isVisible());
  cardPicture("account_sign_in");

  // "Create account" with seven characters asks for more and sends nothing.
  QTest::keyClicks(part<QLineEdit>("email"), "ann.lee@example.com");
  auto* password = part<QLineEdit>("password");
  typeText(password, QString::fromUtf8("pass wö1"));  // the space and the ö are dropped at once
  EXPECT_EQ(password->text(), "passw1");
  QTest::keyClicks(password, "2");
  part<QPushButton>("register")->click();
  auto* message = part("signInCard")->findChild<QLabel*>("message");
  EXPECT_EQ(message->text(), "Use a password of at least 8 characters");
  EXPECT_EQ(message->palette().color(QPalette::WindowText), QColor(0xd9, 0x30, 0x36));
  EXPECT_EQ(service.Count(), 0u);
  cardPicture("account_sign_in_error");

  // A held sign-in shows the busy card.
  QTest::keyClicks(password, "34");
  std::mutex hold;
  hold.lock();
  service.Reply([&hold](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard wait(hold);
    res.set_content(req.path.ends_with("auth-refresh") ? kVerified : kSession, "application/json");
  });
  part<QPushButton>("signIn")->click();
  EXPECT_FALSE(part<QPushButton>("signIn")->isEnabled());
  EXPECT_FALSE(part<QPushButton>("register")->isEnabled());
  EXPECT_FALSE(part<QPushButton>("forgot")->isEnabled());
  EXPECT_TRUE(part("signInCard")->findChild<QWidget*>("spinner")->isVisible());
  cardPicture("account_busy");
  hold.unlock();

  // Signed in with an address still to confirm.
  ASSERT_TRUE(pumpUntil([&] { return part("signedInCard")->isVisible(); }));
  EXPECT_TRUE(part("verify")->isVisible());
  EXPECT_EQ(part<QLabel>("verifyText")->text().toStdString(),
            "Verify your email to use official translation. The link was sent to ann.lee@example.com.");
  EXPECT_EQ(password->text(), "");
  cardPicture("account_verify");

  // "I've verified": the refresh says so and the box goes.
  part<QPushButton>("checkVerified")->click();
  ASSERT_TRUE(pumpUntil([&] { return !part("verify")->isVisible(); }));
  EXPECT_TRUE(app.accountSession.record.verified);
  cardPicture("account_signed_in");

  // Signing out leaves the address in the form.
  part<QPushButton>("signOut")->click();
  ASSERT_TRUE(pumpUntil([&] { return part("signInCard")->isVisible(); }));
  ASSERT_TRUE(pumpUntil([&] { return part<QPushButton>("forgot")->isEnabled(); }));  // no longer busy
  EXPECT_EQ(store.entries.count(std::string(account::kSessionUser)), 0u);
  EXPECT_EQ(part<QLineEdit>("email")->text(), "ann.lee@example.com");

  // "Forgot password" answers neutrally, in the muted colour.
  service.Reply(200, "{}");
  part<QPushButton>("forgot")->click();
  ASSERT_TRUE(pumpUntil([&] { return message->isVisible(); }));
  EXPECT_EQ(message->text(), "If an account uses this email, a password reset link was sent.");
  EXPECT_NE(message->palette().color(QPalette::WindowText), QColor(0xd9, 0x30, 0x36));
  cardPicture("account_reset_sent");
}

TEST_F(SettingsWindowTest, UpdateCardStates) {
  update::Release release;
  release.version = "v0.2.0";
  release.notes = "Faster previews and a quieter tray.";
  open();
  show();
  auto* card = part("updateCard");
  EXPECT_FALSE(card->isVisible());

  // A manual check wakes the update loop.
  part<QPushButton>("checkUpdates")->click();
  window->waitForWorkers();
  EXPECT_TRUE(app.updateWake.TryTake().has_value());

  struct Case {
    const char* name;
    std::function<void(UpdateState&)> set;
    std::vector<const char*> shown;
  } cases[] = {
      {"update_news", [&](UpdateState& u) { u.news = release; }, {"newsBox"}},
      {"update_error", [](UpdateState& u) { u.err = "Download failed: connection reset"; }, {"updateError"}},
      {"update_offered_downloading",
       [&](UpdateState& u) {
         u.release = release;
         u.downloading = true;
         u.done = 3;
         u.total = 8;
       },
       {"offeredBox", "progress"}},
      {"update_staged",
       [&](UpdateState& u) {
         u.release = release;
         u.staged = "/opt/quillmere/quillmere.new";
         u.stagedRelease = release;
         u.installing = true;
       },
       {"stagedBox"}},
      {"update_stuck",
       [&](UpdateState& u) {
         u.stuck = "not-writable";
         u.release = release;
       },
       {"stuckHint", "offeredBox"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(app.mu);
      app.update = UpdateState{};
      c.set(app.update);
    }
    window->refresh();
    settle();
    EXPECT_TRUE(card->isVisible());
    for (const char* name : {"newsBox", "updateError", "offeredBox", "stagedBox", "stuckHint"}) {
      const bool want = std::find_if(c.shown.begin(), c.shown.end(), [&](const char* s) {
                          return std::string(s) == name;
                        }) != c.shown.end();
      EXPECT_EQ(part(name)->isVisible(), want) << name;
    }
    QDir().mkpath(SETTINGS_PICTURES);
    EXPECT_TRUE(card->grab().save(QString(SETTINGS_PICTURES) + "/" + c.name + ".png"));
  }
  // Staged while installing: the restart waits; stuck: no self-update switches, the installer.
  EXPECT_FALSE(part("autoDownload")->isVisible());
  EXPECT_FALSE(part("autoRestart")->isVisible());
  EXPECT_EQ(part<QPushButton>("downloadUpdate")->text(), "Download and install");
  EXPECT_EQ(part<QLabel>("stuckHint")->text().toStdString(),
            "Quillmere cannot write to its folder, so it cannot update itself there. Move it to a "
            "folder you own, or install updates by hand.");
}

TEST_F(SettingsWindowTest, StatusLineShowsAndDismisses) {
  open();
  show();
  EXPECT_FALSE(part("statusBar")->isVisible());
  app.setStatus("Could not save settings: disk full");
  ASSERT_TRUE(pumpUntil([&] { return part("statusBar")->isVisible(); }));
  EXPECT_EQ(window->statusText(), "Could not save settings: disk full");
  part<QAbstractButton>("dismiss")->click();
  EXPECT_FALSE(part("statusBar")->isVisible());
  EXPECT_EQ(app.status, "");
}

TEST_F(SettingsWindowTest, PicturesInThreeLanguages) {
  app.cfg.Provider = "";
  app.cfg.Endpoint = "https://api.example.com/v1";
  app.cfg.Model = "gpt-4o-mini";
  app.cfg.Style = "custom";
  app.cfg.CustomStyle = "Warm and short";
  app.cfg.Glossary = "青岚 = Quillmere";
  app.status = "Diagnostic logs saved to /home/ann/Desktop/Quillmere-diagnostics.zip.";
  open();
  show();
  for (const char* code : {"en", "zh-Hans", "ar"}) {
    localize::SetLocale(code);
    qApp->setLayoutDirection(localize::RightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    window->refresh();
    settle();
    picture(std::string("settings_") + code);
    // Nothing in the window is left in English.
    if (std::string(code) != "en") {
      EXPECT_NE(part<QLabel>("translationHeading")->text(), "Translation") << code;
      EXPECT_NE(part<QPushButton>("exportLogs")->text(), "Export logs") << code;
    }
  }
  // The official service with its sign-in card, right to left.
  {
    std::lock_guard lock(app.mu);
    app.cfg.Provider = "official";
  }
  window->refresh();
  picture("settings_ar_official");
  {
    std::lock_guard lock(app.mu);
    app.cfg.Provider = "mymemory";
  }
  localize::SetLocale("en");
  qApp->setLayoutDirection(Qt::LeftToRight);
  window->refresh();
  picture("settings_en_mymemory");
}

}  // namespace
}  // namespace quillmere::app::ui

int main(int argc, char** argv) {
  return quillmere::testing::RunOffscreenTests(argc, argv, "settings", R"(
    {"name":"primary","x":0,"y":0,"width":1920,"height":1080,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1})");
}
