// The shell's windows and interface language, with Qt drawing offscreen.
#include "app/ui/shell.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "app/preview.hpp"
#include "base/http.hpp"

#include "support/activity_port.hpp"
#include "support/bridge_client.hpp"
#include "support/chat_server.hpp"
#include "support/editor_loop.hpp"
#include "support/fixtures.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credentials.hpp"
#include "support/memory_desktop.hpp"

namespace quillmere::app::ui {
namespace {

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() : app(clock, store) { app.path = dir / "settings.json"; }
  void TearDown() override {
    localize::SetLocale("en");
    qApp->setLayoutDirection(Qt::LeftToRight);
  }

  // The ready steps with the browser bridge on a free port, never the real one.
  static void readyOnAFreePort(Shell& shell) {
    shell.bridgeOptions.port = 0;
    shell.ready();
  }

  testing::TempDir dir;
  testing::ManualClock clock;
  testing::MemoryCredentials store;
  App app;
  StartSettings settings;
};

TEST_F(ShellTest, SwitchingTheLanguageRetitlesTheSettingsWindow) {
  app.cfg.Locale = "fr";
  Shell shell(app, settings, Start{});
  readyOnAFreePort(shell);
  auto* window = shell.settingsWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(localize::Current(), "fr");
  EXPECT_EQ(window->windowTitle(), "Quillmere");
  EXPECT_EQ(window->size(), QSize(520, 660));
  EXPECT_EQ(window->minimumSize(), QSize(400, 480));

  shell.applyLocale("zh-Hans");
  EXPECT_EQ(window->windowTitle(), QString::fromUtf8("青岚速写"));
  shell.applyLocale("zh-Hant");
  EXPECT_EQ(window->windowTitle(), QString::fromUtf8("青岚速写"));
  shell.applyLocale("ar");
  EXPECT_EQ(window->windowTitle(), "Quillmere");
  EXPECT_EQ(qApp->layoutDirection(), Qt::RightToLeft);
  // Empty follows the system's language.
  app.systemLocale = "ja";
  shell.applyLocale("");
  EXPECT_EQ(localize::Current(), "ja");
  EXPECT_EQ(qApp->layoutDirection(), Qt::LeftToRight);
}

TEST_F(ShellTest, FollowingTheSystemTakesItsLanguageChangesWithTheirDirection) {
  QStringList system{"fr-FR"};
  Shell shell(app, settings, Start{});
  shell.systemLanguages = [&system] { return system; };
  readyOnAFreePort(shell);
  const auto systemChanges = [&](QStringList languages) {
    system = std::move(languages);
    QEvent change(QEvent::LocaleChange);
    QCoreApplication::sendEvent(qApp, &change);
  };
  struct Case {
    QStringList system;
    std::string configured;  // empty: the user follows the system
    std::string shown;
    Qt::LayoutDirection direction;
  } cases[] = {
      {{"ar-EG", "en-US"}, "", "ar", Qt::RightToLeft},
      {{"sv-SE", "de-DE"}, "", "de", Qt::LeftToRight},
      {{"ar"}, "", "ar", Qt::RightToLeft},
      {{"ar"}, "ja", "ja", Qt::LeftToRight},  // a chosen language stays
      {{"zh-TW"}, "", "zh-Hant", Qt::LeftToRight},
  };
  EXPECT_EQ(localize::Current(), "fr");
  for (const auto& c : cases) {
    {
      std::lock_guard lock(app.mu);
      app.cfg.Locale = c.configured;
    }
    if (!c.configured.empty()) shell.applyLocale(c.configured);
    systemChanges(c.system);
    EXPECT_EQ(localize::Current(), c.shown) << c.system.join(",").toStdString();
    EXPECT_EQ(qApp->layoutDirection(), c.direction) << c.system.join(",").toStdString();
  }
  EXPECT_EQ(shell.settingsWindow()->windowTitle(), QString::fromUtf8("青岚速写"));
  EXPECT_EQ(app.systemLocale, "zh-Hant");
}

TEST_F(ShellTest, ClosingHidesUntilQuit) {
  Shell shell(app, settings, Start{});
  readyOnAFreePort(shell);
  auto* window = shell.settingsWindow();
  ASSERT_TRUE(window->isVisible());
  EXPECT_FALSE(window->close());
  EXPECT_FALSE(window->isVisible());
  shell.showSettings();
  EXPECT_TRUE(window->isVisible());

  app.cfg.Target = "French";
  app.scheduleSave();  // pending when the user quits: written at once
  shell.quit();
  EXPECT_TRUE(app.quitting);
  EXPECT_TRUE(app.stop.Raised());
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(config::Load(app.path)->Target, "French");
  shell.showSettings();  // no longer shown once quitting
  EXPECT_FALSE(window->isVisible());
}

TEST_F(ShellTest, BackgroundStartStaysHiddenAndShowsTheReadError) {
  settings.loadError = localize::Error("error.config.delay");
  Start start;
  start.background = true;
  testing::LogCapture log;
  Shell shell(app, settings, start);
  readyOnAFreePort(shell);
  EXPECT_FALSE(shell.settingsWindow()->isVisible());
  const std::string want = "Could not read settings: The pause must be between 300 and 5000 ms";
  EXPECT_EQ(app.status, want);
  EXPECT_EQ(shell.settingsWindow()->statusText().toStdString(), want);
  // The read error is logged once, before the bridge starts (the update flows and the tray log
  // lines of their own).
  const auto lines = log.Lines();
  const auto logged = std::ranges::find_if(lines, [&](const std::string& l) { return l.ends_with(want + "\n"); });
  const auto bridge = std::ranges::find_if(
      lines, [](const std::string& l) { return l.find("bridge: listening on 127.0.0.1:") != std::string::npos; });
  ASSERT_NE(logged, lines.end());
  EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& l) { return l.ends_with(want + "\n"); }), 1);
  EXPECT_LT(logged, bridge);
  EXPECT_NE(bridge, lines.end());
}

TEST_F(ShellTest, ReadyStartsTheBrowserBridgeBesideTheSettings) {
  Shell shell(app, settings, Start{.background = true, .diagnose = false, .args = {}});
  readyOnAFreePort(shell);
  EXPECT_NE(app.bridge, nullptr) << app.status;
  EXPECT_EQ(testing::ReadText(dir / "browser-token").size(), 64u);
}

TEST_F(ShellTest, AStatusSetByAWorkerReachesTheWindow) {
  {
    Shell shell(app, settings, Start{});
    readyOnAFreePort(shell);
    std::thread([this] { app.setStatus("Could not copy: busy"); }).join();
    EXPECT_EQ(shell.settingsWindow()->statusText(), "");  // drawn by the UI thread, later
    QCoreApplication::processEvents();
    EXPECT_EQ(shell.settingsWindow()->statusText(), "Could not copy: busy");
    app.setStatus("gone before drawn");
  }
  // With the window gone, a status change and the redraw it had posted are harmless.
  app.setStatus("after the window");
  QCoreApplication::processEvents();
  EXPECT_EQ(app.status, "after the window");
}

TEST_F(ShellTest, TheBrowsersTranslationIsShownInTheCardAndTheCardsToggleSwitchesAutomatic) {
  using namespace std::chrono_literals;
  testing::RecordingServer chat;
  chat.Reply(200, R"({"choices":[{"message":{"content":"Bonjour"}}]})");
  app.cfg.Provider = "openai";
  app.cfg.Endpoint = chat.Base() + "/v1";
  app.cfg.Model = "test-model";
  app.cfg.Target = "French";
  Shell shell(app, settings, Start{.background = true, .diagnose = false, .args = {}});
  readyOnAFreePort(shell);
  ASSERT_NE(app.bridgeRunner, nullptr) << app.status;
  ASSERT_NE(shell.windowSide(), nullptr);

  // The extension's request, sent from a thread of its own while the UI thread runs.
  const auto port = app.bridgeRunner->Port();
  const auto key = testing::ReadText(dir / "browser-token");
  long status = 0;
  std::thread extension([&] {
    testing::BridgeClient bridge(port, key);
    auto reply = bridge.Send("POST", "/translate",
                             R"({"client":"ext","revision":1,"id":"r1","origin":"https://example.com","text":"Hello",)"
                             R"("anchor":{"x":200,"y":150,"width":1,"height":18,"caret":true}})");
    status = reply.status;
  });
  bool shown = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !shown && std::chrono::steady_clock::now() < end;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::lock_guard lock(app.mu);
    shown = app.previewVisible && app.result == "Bonjour";
  }
  extension.join();
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(shown);
  ASSERT_NE(shell.previewWindow()->card(), nullptr);
  EXPECT_TRUE(shell.previewWindow()->card()->isVisible());
  {
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.previewSource, "browser");
    EXPECT_EQ(app.previewSourceText, "Hello");
  }

  // The card's automatic button flips the setting and says so in the card.
  shell.toggleAutomatic();
  std::lock_guard lock(app.mu);
  EXPECT_FALSE(app.cfg.Automatic);
  EXPECT_EQ(app.previewNotice, "Automatic translation off");
}

// The desktop's global shortcuts in memory: a chord can be held by another program, and a
// press runs its action on a thread of the shortcuts' own, as on the desktop.
class MemoryShortcuts final : public GlobalShortcuts {
 public:
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::function<void()>> actions;
    std::string held;  // the accelerator another program holds
    bool gone = false;
  };
  explicit MemoryShortcuts(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~MemoryShortcuts() override {
    std::lock_guard lock(shared_->mu);
    shared_->actions.clear();
    shared_->gone = true;
  }
  std::optional<std::string> Register(std::string_view accelerator, std::function<void()> action) override {
    std::lock_guard lock(shared_->mu);
    if (accelerator == shared_->held) return Keys(accelerator) + " is already taken by another program";
    shared_->actions[std::string(accelerator)] = std::move(action);
    return std::nullopt;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The shell over the desktop's parts in memory: an editor with a field, the input system, the
// global shortcuts and a chat endpoint.
class ShellPartsTest : public ShellTest {
 protected:
  ShellPartsTest() {
    auto input = std::make_unique<testing::ActivityPort>();
    auto desktop = std::make_unique<testing::MemoryDesktop>();
    testing::UseEditorWithChat(*desktop, *input, field, app, chat);
    input_ = std::move(input);
    desktopView_ = desktop.get();
    desktop_ = std::move(desktop);
  }

  void withParts(Shell& shell) {
    shell.platform.captureDesktop = [this]() -> capture::Result<std::unique_ptr<capture::Desktop>> {
      return std::move(desktop_);
    };
    shell.platform.inputPort = [this] { return std::move(input_); };
    shell.platform.shortcuts = [this]() -> std::expected<std::unique_ptr<GlobalShortcuts>, std::string> {
      return std::make_unique<MemoryShortcuts>(keys);
    };
  }

  // Presses a registered chord: its action runs on another thread, as the desktop's would.
  void press(std::string_view accelerator) {
    std::function<void()> action;
    {
      std::lock_guard lock(keys->mu);
      action = keys->actions.at(std::string(accelerator));
    }
    std::thread(action).join();
  }

  // Runs the UI thread's events, moving the clock on by the loop's tick, until done() holds or ten
  // seconds have passed.
  bool runUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return done();
      clock.Advance(Monitor::kTick);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  // The field's text; while the shell holds the desktop.
  std::string fieldText() {
    auto lock = desktopView_->Lock();
    return field->text;
  }

  testing::ChatServer chat;
  std::shared_ptr<testing::TextField> field = testing::TextField::Make("Guten Morgen", 12);
  std::shared_ptr<MemoryShortcuts::Shared> keys = std::make_shared<MemoryShortcuts::Shared>();
  std::unique_ptr<testing::ActivityPort> input_;
  std::unique_ptr<testing::MemoryDesktop> desktop_;
  testing::MemoryDesktop* desktopView_ = nullptr;
};

TEST_F(ShellPartsTest, TheTranslateShortcutTranslatesTheFieldThenReplacesItAndAHeldChordIsReported) {
  app.cfg.Automatic = false;  // only the shortcut asks
  keys->held = std::string(kAutomaticAccelerator);
  testing::LogCapture log;
  {
    Shell shell(app, settings, Start{.background = true, .diagnose = false, .args = {}});
    withParts(shell);
    readyOnAFreePort(shell);
    EXPECT_EQ(app.status, "Could not register shortcuts: Ctrl+Alt+Shift+P is already taken by another program");
    const auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("start: ready\n")) << lines.back();
    // The loop is started on a worker and handed to the UI thread.
    ASSERT_TRUE(runUntil([&] { return shell.monitor() != nullptr; }));

    press(kTranslateAccelerator);
    ASSERT_TRUE(runUntil([&] {
      std::lock_guard lock(app.mu);
      return app.previewVisible && app.result == "T(Guten Morgen)";
    }));
    EXPECT_EQ(fieldText(), "Guten Morgen");
    press(kTranslateAccelerator);
    EXPECT_TRUE(runUntil([&] { return fieldText() == "T(Guten Morgen)"; })) << fieldText();
    EXPECT_EQ(chat.server.Count(), 1u);
    shell.quit();
  }
  // The loop ended with the shell, and the shortcuts were let go before it.
  std::lock_guard lock(keys->mu);
  EXPECT_TRUE(keys->gone);
}

TEST_F(ShellPartsTest, TheAutomaticShortcutFlipsTheSettingAndNoDesktopLeavesTheLoopOut) {
  testing::LogCapture log;
  Shell shell(app, settings, Start{.background = true, .diagnose = false, .args = {}});
  withParts(shell);
  shell.platform.captureDesktop = []() -> capture::Result<std::unique_ptr<capture::Desktop>> {
    return std::unexpected(capture::Error::Platform("cannot connect to the X server"));
  };
  readyOnAFreePort(shell);
  EXPECT_TRUE(runUntil([&] {
    return std::ranges::any_of(log.Lines(), [](const std::string& l) {
      return l.find("capture: no desktop to read (cannot connect to the X server)") != std::string::npos;
    });
  }));
  QCoreApplication::processEvents();
  EXPECT_EQ(shell.monitor(), nullptr);
  EXPECT_EQ(app.status, "");

  ASSERT_TRUE(app.cfg.Automatic);
  press(kAutomaticAccelerator);
  EXPECT_TRUE(runUntil([&] {
    std::lock_guard lock(app.mu);
    return !app.cfg.Automatic;
  }));
  ASSERT_NE(shell.tray(), nullptr);
  EXPECT_FALSE(shell.tray()->entry("auto")->isChecked());
  // Nothing reads the field without the loop; a request waits unanswered.
  press(kTranslateAccelerator);
  QCoreApplication::processEvents();
  EXPECT_FALSE(app.manual.TryPut({}));
}

// A capture desktop that takes its time to open (the accessibility bus answering slowly), held
// until the test lets it go, and the input system counted as it is opened.
class SlowDesktopTest : public ShellPartsTest {
 protected:
  void slowParts(Shell& shell) {
    withParts(shell);
    shell.platform.inputPort = [this] {
      ++inputsOpened;
      return std::move(input_);
    };
    shell.platform.captureDesktop = [this]() -> capture::Result<std::unique_ptr<capture::Desktop>> {
      opening = true;
      // At most ten seconds, so that a start that waits for it fails rather than hangs.
      for (int i = 0; i < 1000 && !opened.try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      opening = false;
      return std::move(desktop_);
    };
  }

  std::latch opened{1};
  std::atomic<bool> opening{false};
  std::atomic<int> inputsOpened{0};
};

TEST_F(SlowDesktopTest, TheReadyStepsAndTheTrayDoNotWaitForTheDesktopAndTheLoopStartsOnceItOpens) {
  Shell shell(app, settings, Start{.background = true, .diagnose = false, .args = {}});
  slowParts(shell);
  readyOnAFreePort(shell);
  ASSERT_NE(shell.tray(), nullptr);
  EXPECT_TRUE(runUntil([&] { return opening.load(); }));
  EXPECT_EQ(shell.monitor(), nullptr);
  opened.count_down();
  ASSERT_TRUE(runUntil([&] { return shell.monitor() != nullptr; }));
  EXPECT_EQ(inputsOpened.load(), 1);
  // The loop runs: the translate shortcut translates the field.
  press(kTranslateAccelerator);
  EXPECT_TRUE(runUntil([&] {
    std::lock_guard lock(app.mu);
    return app.previewVisible && app.result == "T(Guten Morgen)";
  }));
}

TEST_F(SlowDesktopTest, QuittingWhileTheDesktopOpensStartsNoLoopAndTheShellWaitsForTheStart) {
  {
    Shell shell(app, settings, Start{.background = true, .diagnose = false, .args = {}});
    slowParts(shell);
    readyOnAFreePort(shell);
    EXPECT_TRUE(runUntil([&] { return opening.load(); }));
    shell.quit();
    opened.count_down();
  }
  // The shell ended after the desktop was opened, and opened nothing more.
  EXPECT_FALSE(opening.load());
  EXPECT_EQ(inputsOpened.load(), 0);
}

}  // namespace
}  // namespace quillmere::app::ui

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
