// The tray: its menu, images, tooltip and the automatic switch with Qt drawing offscreen (where
// no notification area exists, so the menu and icon objects are examined), the busy feedback on
// its icon, and the update flows wired through the shell. Built a second time for the headless
// desktop (TRAY_DESKTOP), where a real notification area shows the icon. Pictures of the menu
// and the icon are saved under tray_pictures in the build folder.

#include "app/ui/tray.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/ui/shell.hpp"
#include "app/ui/sparkle_feedback.hpp"
#include "config/config.hpp"
#include "localize/localize.hpp"
#include "support/fake_window.hpp"
#include "support/fixtures.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credentials.hpp"
#include "support/offscreen_tests.hpp"

#if TRAY_DESKTOP
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <QScreen>

#include "capture/linux/x11_fixture.hpp"
#include "base/linux/x11_close.hpp"
#endif

namespace quillmere::app::ui {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until done() holds or ten seconds have passed.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

QImage decoded(const QByteArray& png) {
  QImage image;
  image.loadFromData(png, "PNG");
  return image.convertToFormat(QImage::Format_RGBA8888);
}

[[maybe_unused]] ino_t inode(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

[[maybe_unused]] std::string label(const Tray& tray, std::string_view id) { return tray.entry(id)->text().toStdString(); }

void savePicture(const QImage& image, const QString& name) {
  QDir().mkpath(TRAY_PICTURES);
  ASSERT_TRUE(image.save(QString(TRAY_PICTURES) + "/" + name)) << name.toStdString();
}

// The icon's image on a light panel, four times as large, so that it can be looked at.
[[maybe_unused]] QImage onPanel(const QByteArray& png) {
  const QImage icon = decoded(png);
  QImage panel(icon.width() * 4, icon.height() * 4, QImage::Format_RGB32);
  panel.fill(QColor("#e8e8e8"));
  QPainter p(&panel);
  p.drawImage(panel.rect(), icon);
  return panel;
}

#if !TRAY_DESKTOP

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() : app(clock, store) { app.path = dir / "settings.json"; }
  void TearDown() override {
    localize::SetLocale("en");
    qApp->setLayoutDirection(Qt::LeftToRight);
  }

  TrayCallbacks callbacks() {
    TrayCallbacks c;
    c.showSettings = [this] { ++settingsShown; };
    c.restartToUpdate = [this] { ++restarts; };
    c.quit = [this] { ++quits; };
    c.redrawWindows = [this] { ++redraws; };
    return c;
  }

  testing::TempDir dir;
  testing::ManualClock clock;
  testing::MemoryCredentials store;
  App app;
  int settingsShown = 0;
  std::atomic<int> restarts = 0;
  int quits = 0;
  int redraws = 0;
};

TEST(TrayKeys, TheCommandKeyIsShownAsCtrl) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"CommandOrControl+Shift+Y", "Ctrl+Shift+Y"},
      {"CommandOrControl+Alt+Shift+P", "Ctrl+Alt+Shift+P"},
      {"CmdOrCtrl+Q", "Ctrl+Q"},
      {"Alt+F4", "Alt+F4"},
      {"CommandOrControl", "Ctrl"},
  };
  for (const auto& [accelerator, shown] : cases) EXPECT_EQ(Keys(accelerator), shown) << accelerator;
}

TEST_F(TrayTest, TheMenuListsItsEntriesInOrderWithTheirShortcutsAndAHiddenUpdateEntry) {
  app.cfg.Automatic = true;
  Tray tray(app, callbacks());
  struct Entry {
    std::string id;  // empty: a separator
    std::string text;
    std::string shortcut;
  };
  const std::vector<Entry> want = {
      {"auto", "Automatic translation", "Ctrl+Alt+Shift+P"},
      {"translate", "Translate current field", "Ctrl+Shift+Y"},
      {"", "", ""},
      {"update", "Check for updates", ""},
      {"settings", "Settings…", ""},
      {"logs", "Export diagnostic logs…", ""},
      {"", "", ""},
      {"quit", "Quit", "Ctrl+Q"},
  };
  const auto actions = tray.menu()->actions();
  ASSERT_EQ(actions.size(), static_cast<qsizetype>(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto* a = actions[static_cast<qsizetype>(i)];
    EXPECT_EQ(a->isSeparator(), want[i].id.empty()) << i;
    EXPECT_EQ(a->objectName().toStdString(), want[i].id) << i;
    EXPECT_EQ(a->text().toStdString(), want[i].text) << i;
    EXPECT_EQ(a->shortcut().toString(QKeySequence::PortableText).toStdString(), want[i].shortcut) << i;
  }
  EXPECT_TRUE(tray.entry("auto")->isCheckable());
  EXPECT_TRUE(tray.entry("auto")->isChecked());
  EXPECT_FALSE(tray.entry("update")->isVisible());
  ASSERT_NE(tray.icon(), nullptr);
  EXPECT_EQ(tray.icon()->toolTip().toStdString(), "Quillmere · Automatic translation on");
  EXPECT_EQ(tray.icon()->contextMenu(), tray.menu());
  EXPECT_EQ(tray.shown(), tray.image(true));
  EXPECT_EQ(tray.shown(), TrayImage());

  // The entries do what they say; the quit entry asks, it does not end anything itself.
  tray.entry("translate")->trigger();
  tray.entry("translate")->trigger();  // one request waits at most
  EXPECT_TRUE(app.manual.TryTake().has_value());
  EXPECT_FALSE(app.manual.TryTake().has_value());
  tray.entry("settings")->trigger();
  tray.entry("quit")->trigger();
  EXPECT_EQ(settingsShown, 1);
  EXPECT_EQ(quits, 1);

  // A start with automatic translation off: unchecked, faded and said so.
  app.cfg.Automatic = false;
  Tray off(app, callbacks());
  EXPECT_FALSE(off.entry("auto")->isChecked());
  EXPECT_EQ(off.shown(), off.image(false));
  EXPECT_EQ(off.icon()->toolTip().toStdString(), "Quillmere · Automatic translation off");
}

TEST_F(TrayTest, TheFadedImageKeepsTheColoursAtAThirdOfTheAlphaAndIsMadeOnce) {
  app.cfg.Automatic = true;
  Tray tray(app, callbacks());
  const QImage full = decoded(tray.image(true));
  const QImage faded = decoded(tray.image(false));
  ASSERT_FALSE(full.isNull());
  ASSERT_EQ(full.size(), faded.size());
  EXPECT_GE(full.width(), 32);
  int opaque = 0;
  for (int y = 0; y < full.height(); ++y) {
    const auto* a = full.constScanLine(y);
    const auto* b = faded.constScanLine(y);
    for (int x = 0; x < full.width() * 4; x += 4) {
      if (b[x + 3] == 0) continue;  // PNG may drop the colour of a fully clear pixel
      ASSERT_EQ(b[x + 3], a[x + 3] * 35 / 100) << x / 4 << "," << y;
      ASSERT_EQ(std::vector(a + x, a + x + 3), std::vector(b + x, b + x + 3)) << x / 4 << "," << y;
      opaque += a[x + 3] == 255;
    }
  }
  EXPECT_GT(opaque, full.width() * full.height() / 2);  // a real icon, not an empty square

  // The icon shows the same faded image however often it is switched: made once.
  tray.setAutomatic(false);
  tray.setAutomatic(true);
  tray.setAutomatic(false);
  EXPECT_EQ(tray.shown().constData(), tray.image(false).constData());

  // Something that is not a PNG is given back as it is.
  const QByteArray junk("not a picture");
  EXPECT_EQ(FadedTrayImage(junk), junk);

  savePicture(onPanel(tray.image(true)), "icon_on.png");
  savePicture(onPanel(tray.image(false)), "icon_off.png");
}

// A PNG written here reads back as the same pixels, partly clear ones included, in any size.
TEST(TrayPng, AnEncodedImageReadsBackPixelForPixel) {
  QImage image(7, 3, QImage::Format_RGBA8888);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) image.setPixelColor(x, y, QColor(x * 30, y * 80, 200, x * 40 + y));
  }
  const QByteArray png = EncodePng(image);
  ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
  const QImage back = DecodePng(png).convertToFormat(QImage::Format_RGBA8888);
  ASSERT_EQ(back.size(), image.size());
  for (int y = 0; y < image.height(); ++y) {
    EXPECT_EQ(std::memcmp(back.constScanLine(y), image.constScanLine(y), 7 * 4), 0) << "row " << y;
  }
  EXPECT_TRUE(EncodePng(QImage()).isEmpty());
  EXPECT_TRUE(DecodePng("not a picture").isNull());
}

#if defined(__linux__)
// Whether one of Qt's image format plugins (and the libraries behind it) is loaded in this process.
bool imageFormatPluginLoaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/imageformats/") != std::string::npos) return true;
  }
  return false;
}

// The tray's PNGs are read as PNGs: nothing asks every image format plugin what they might be.
// In a process of its own, so that nothing else in this program has loaded a plugin before.
TEST_F(TrayTest, ItsImagesAreReadWithoutLoadingTheImageFormatPlugins) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        app.cfg.Automatic = false;  // the faded image shows
        Tray tray(app, callbacks());
        tray.playTraySparkle(tray.image(false), SparkleLook::Busy);
        const bool drawn = !DecodePng(tray.shown()).isNull() && tray.framesDrawn() == 1;
        std::exit(!drawn ? 2 : imageFormatPluginLoaded() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(TrayTest, SwitchingAutomaticFadesTheIconClearsTheCheckNoticesTheCardAndSavesOnce) {
  app.cfg.Automatic = true;
  app.previewSource = "native";  // a card is shown
  Tray tray(app, callbacks());

  tray.entry("auto")->trigger();  // the user unticks the entry
  {
    std::lock_guard lock(app.mu);
    EXPECT_FALSE(app.cfg.Automatic);
    EXPECT_EQ(app.previewNotice, "Automatic translation off");
    EXPECT_EQ(app.previewNoticeUntil, clock.Now() + 2600ms);
  }
  EXPECT_FALSE(tray.entry("auto")->isChecked());
  EXPECT_EQ(tray.shown(), tray.image(false));
  EXPECT_EQ(tray.icon()->toolTip().toStdString(), "Quillmere · Automatic translation off");
  EXPECT_GT(redraws, 0);

  // The shortcut flips it back and forth before the pause: one save, of the last state.
  tray.toggleAutomatic();
  tray.toggleAutomatic();
  EXPECT_FALSE(tray.entry("auto")->isChecked());
  EXPECT_FALSE(std::filesystem::exists(app.path));
  clock.Advance(App::kSaveDelay);
  ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(app.path); }));
  EXPECT_FALSE(config::Load(app.path)->Automatic);
  // A save writes a new file over the old one: the same file means no second save.
  const auto written = inode(app.path);
  clock.Advance(5s);
  EXPECT_EQ(inode(app.path), written);

  // Setting what is already set saves nothing and shows no notice, but the views still follow.
  {
    std::lock_guard lock(app.mu);
    app.previewNotice.clear();
  }
  tray.entry("auto")->setChecked(true);  // a view out of step
  tray.setAutomatic(false);
  EXPECT_FALSE(tray.entry("auto")->isChecked());
  clock.Advance(5s);
  EXPECT_EQ(inode(app.path), written);
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.previewNotice, "");
}

TEST_F(TrayTest, ALeftClickShowsTheSettingsAndTheUpdateEntryRestartsOnlyWhenAVersionIsStaged) {
  Tray tray(app, callbacks());
  emit tray.icon()->activated(QSystemTrayIcon::Context);  // the menu's, not the window's
  EXPECT_EQ(settingsShown, 0);
  emit tray.icon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_EQ(settingsShown, 1);

  // Offered, not staged: the settings window's update card shows it.
  tray.showUpdate("Version 9.9.9 is available");
  EXPECT_TRUE(tray.entry("update")->isVisible());
  EXPECT_EQ(label(tray, "update"), "Version 9.9.9 is available");
  tray.entry("update")->trigger();
  EXPECT_EQ(settingsShown, 2);
  EXPECT_EQ(restarts, 0);

  // Staged: a restart to update, on a worker.
  {
    std::lock_guard lock(app.mu);
    app.update.staged = dir / "stage" / "quillmere";
  }
  tray.showUpdate("Restart to update to 9.9.9");
  tray.entry("update")->trigger();
  ASSERT_TRUE(pumpUntil([&] { return restarts == 1; }));
  EXPECT_EQ(settingsShown, 2);

  tray.showUpdate("");
  EXPECT_FALSE(tray.entry("update")->isVisible());
}

TEST_F(TrayTest, LaunchAtLoginIsRegisteredAndARefusalPutsTheSwitchBack) {
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  Tray tray(app, callbacks());
  const auto entry = dir / "config" / "autostart" / "quillmere.desktop";

  app.openAtLogin = true;  // the switch moved
  tray.setOpenAtLogin(true);
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_NE(testing::ReadText(entry).find("--background"), std::string::npos);
  EXPECT_TRUE(app.openAtLogin);
  EXPECT_EQ(app.status, "");
  app.openAtLogin = false;
  tray.setOpenAtLogin(false);
  EXPECT_FALSE(std::filesystem::exists(entry));

  // The desktop refuses: the autostart folder cannot be made.
  std::filesystem::remove_all(dir / "config" / "autostart");
  testing::WriteText(dir / "config" / "autostart", "in the way");
  const int before = redraws;
  app.openAtLogin = true;
  tray.setOpenAtLogin(true);
  EXPECT_FALSE(app.openAtLogin);
  EXPECT_TRUE(app.status.starts_with("Could not change the launch-at-login setting: ")) << app.status;
  EXPECT_GT(redraws, before);
}

TEST(TraySparkle, TheStarIsDrawnIntoTheTopRightCornerOnly) {
  const QByteArray icon = TrayImage();
  const QImage before = decoded(icon);
  const QImage after = decoded(WithSparkle(icon, indicator::State::Busy, 0, 1, 1));
  ASSERT_EQ(before.size(), after.size());
  const int w = before.width();
  // The star's centre, a radius in from the top and the right, changed; the other corners not.
  const int r = static_cast<int>(0.24 * w);
  EXPECT_NE(after.pixel(w - r - 1, r), before.pixel(w - r - 1, r));
  EXPECT_EQ(after.pixel(2, w - 3), before.pixel(2, w - 3));
  EXPECT_EQ(after.pixel(w / 4, w * 3 / 4), before.pixel(w / 4, w * 3 / 4));

  // What cannot be decoded is given back unchanged, whatever the look.
  const QByteArray junk("\x89PNG broken");
  for (auto state : {indicator::State::Busy, indicator::State::Success, indicator::State::Failure}) {
    EXPECT_EQ(WithSparkle(junk, state, 0.5, 1.2, 0.8), junk);
  }

  savePicture(onPanel(WithSparkle(icon, indicator::State::Busy, 0.3, 1, 1)), "icon_busy.png");
  savePicture(onPanel(WithSparkle(FadedTrayImage(icon), indicator::State::Success, 0, 1.25, 1)),
              "icon_off_success.png");
}

// The busy feedback with no caret: only the tray icon plays it, and its own image comes back.
TEST_F(TrayTest, TheBusyFeedbackPlaysOnTheIconAndItsImageComesBack) {
  std::atomic<indicator::FakeWindow*> window{nullptr};
  indicator::Indicator sparkle([&window] {
    auto w = std::make_unique<indicator::FakeWindow>();
    window = w.get();
    return w;
  });
  app.cfg.Automatic = false;
  Tray tray(app, callbacks());
  SparkleFeedback view(sparkle, [](std::function<void()> fn) {
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
  });
  view.attachTray(&tray);
  Feedback feedback(clock, view);

  const auto cycle = feedback.beginFeedback(std::nullopt);
  clock.Advance(Feedback::kBusyDelay);
  ASSERT_TRUE(pumpUntil([&] { return tray.framesDrawn() > 0; }));
  // The busy star over the faded image, turning as time passes.
  EXPECT_NE(tray.shown(), tray.image(false));
  const QByteArray first = tray.shown();
  const auto drawn = tray.framesDrawn();
  clock.Advance(400ms);
  ASSERT_TRUE(pumpUntil([&] { return tray.framesDrawn() > drawn + 1; }));
  EXPECT_NE(tray.shown(), first);
  const QByteArray busy = tray.shown();

  feedback.translatedFeedback(cycle, false);
  feedback.settleFeedback(FeedbackOutcome::Failure);
  ASSERT_TRUE(pumpUntil([&] { return tray.shown() != busy && tray.shown() != tray.image(false); }));
  clock.Advance(Feedback::kResultLook);
  ASSERT_TRUE(pumpUntil([&] { return tray.shown() == tray.image(false); }));
  // The animation stopped: no later frame draws over the restored image.
  const auto stopped = tray.framesDrawn();
  clock.Advance(1s);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_EQ(tray.framesDrawn(), stopped);
  EXPECT_EQ(tray.shown(), tray.image(false));
  EXPECT_FALSE(sparkle.Started());  // no caret: no sparkle window

  // A cancelled translation ends at once without a look; a tray gone by then is harmless.
  const auto second = feedback.beginFeedback(std::nullopt);
  clock.Advance(Feedback::kBusyDelay);
  ASSERT_TRUE(pumpUntil([&] { return tray.shown() != tray.image(false); }));
  feedback.translatedFeedback(second, true);
  ASSERT_TRUE(pumpUntil([&] { return tray.shown() == tray.image(false); }));
  view.attachTray(nullptr);
  feedback.beginFeedback(std::nullopt);
  clock.Advance(Feedback::kBusyDelay);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  EXPECT_EQ(tray.shown(), tray.image(false));
}

// ---- The shell: the tray and the update flows in the program ----

class ShellTrayTest : public ::testing::Test {
 protected:
  ShellTrayTest() : app(clock, store) { app.path = dir / "settings.json"; }
  void TearDown() override {
    localize::SetLocale("en");
    qApp->setLayoutDirection(Qt::LeftToRight);
  }

  // The update flows of a Linux build, with the installer and the release server stood in for:
  // no newer release is found, and an install only records what it was asked.
  void readyWithStandIns(Shell& shell) {
    shell.bridgeOptions.port = 0;
    shell.updateOps = [this] {
      UpdateOps ops = UpdateOps::Defaults();
      ops.version = "1.0.0";
      ops.target = [this]() -> std::expected<std::filesystem::path, update::Error> { return target; };
      ops.check = [](const base::CancelToken&, std::string_view) -> std::expected<update::Checked, update::Error> {
        return std::unexpected(update::Error::Plain("offline"));
      };
      ops.install = [this](const std::filesystem::path& from, const std::filesystem::path& into)
          -> std::expected<void, update::Error> {
        std::lock_guard lock(installsMu);
        installs.emplace_back(from, into);
        return {};
      };
      return ops;
    };
    shell.ready();
  }

  // A version staged by this run.
  void stage(App& record, Shell& shell, std::string version) {
    {
      std::lock_guard lock(record.mu);
      record.update.target = target;
      record.update.staged = staged;
      update::Release release;
      release.version = std::move(version);
      record.update.stagedRelease = std::move(release);
    }
    shell.updates()->showUpdateInTray();
  }

  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> installed() {
    std::lock_guard lock(installsMu);
    return installs;
  }

  testing::TempDir dir;
  testing::ManualClock clock;
  testing::MemoryCredentials store;
  App app;
  std::filesystem::path target = dir / "Quillmere" / "quillmere";
  std::filesystem::path staged = dir / "Quillmere" / ".stage" / "quillmere";
  std::mutex installsMu;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> installs;
};

TEST_F(ShellTrayTest, SwitchingTheInterfaceLanguageRelabelsTheMenuAndTheTooltipAtOnce) {
  app.cfg.Automatic = false;
  Shell shell(app, StartSettings{}, Start{.background = true, .diagnose = false, .args = {}});
  readyWithStandIns(shell);
  Tray& tray = *shell.tray();
  stage(app, shell, "9.9.9");
  ASSERT_TRUE(pumpUntil([&] { return tray.entry("update")->isVisible(); }));

  struct Case {
    std::string code;
    std::string autoLabel;
    std::string tip;
    std::string update;
  } cases[] = {
      {"en", "Automatic translation", "Quillmere · Automatic translation off", "Restart to update to 9.9.9"},
      {"zh-Hans", "", "", ""},
      {"ar", "", "", ""},
      {"de", "", "", ""},
  };
  for (auto& c : cases) {
    shell.applyLocale(c.code);
    ASSERT_TRUE(pumpUntil([&] { return label(tray, "update") == localize::T("update.trayRestart", "9.9.9"); }))
        << c.code;
    // Every label in the language, none left in English unless the language is English.
    for (const auto& [id, key] : {std::pair{"auto", "tray.auto"}, {"translate", "tray.translate"},
                                  {"settings", "tray.settings"}, {"logs", "tray.exportLogs"}, {"quit", "tray.quit"}}) {
      EXPECT_EQ(label(tray, id), localize::T(key)) << c.code << " " << id;
      if (c.code != "en") {
        localize::SetLocale("en");
        const auto english = localize::T(key);
        localize::SetLocale(c.code);
        EXPECT_NE(label(tray, id), english) << c.code << " " << id;
      }
    }
    EXPECT_EQ(tray.icon()->toolTip().toStdString(), localize::T("tray.tip.off")) << c.code;
    if (!c.autoLabel.empty()) {
      EXPECT_EQ(label(tray, "auto"), c.autoLabel);
      EXPECT_EQ(tray.icon()->toolTip().toStdString(), c.tip);
      EXPECT_EQ(label(tray, "update"), c.update);
    }
    EXPECT_EQ(tray.menu()->layoutDirection(), c.code == "ar" ? Qt::RightToLeft : Qt::LeftToRight);
    if (c.code != "de") {
      tray.menu()->adjustSize();
      savePicture(tray.menu()->grab().toImage(), QString::fromStdString("menu_" + c.code + ".png"));
    }
  }
}

TEST_F(ShellTrayTest, QuittingInstallsTheStagedVersionForTheNextStart) {
  Shell shell(app, StartSettings{}, Start{.background = true, .diagnose = false, .args = {}});
  readyWithStandIns(shell);
  stage(app, shell, "9.9.9");
  shell.tray()->entry("quit")->trigger();
  EXPECT_TRUE(app.quitting);
  EXPECT_TRUE(app.stop.Raised());
  ASSERT_EQ(installed().size(), 1u);
  EXPECT_EQ(installed()[0].first, staged);
  EXPECT_EQ(installed()[0].second, target);
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.update.installed, "9.9.9");
  EXPECT_TRUE(app.update.staged.empty());
  EXPECT_FALSE(app.update.relaunch.has_value());  // quitting is not a restart
}

TEST_F(ShellTrayTest, TheUpdateEntryRestartsIntoTheStagedVersionThroughTheQuit) {
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "settings shown" : "in the tray");
    App fresh(clock, store);
    fresh.path = dir / "settings.json";
    Shell shell(fresh, StartSettings{}, Start{.background = !shown, .diagnose = false, .args = {}});
    readyWithStandIns(shell);
    stage(fresh, shell, "9.9.9");
    auto* entry = shell.tray()->entry("update");
    ASSERT_TRUE(pumpUntil([&] { return entry->isVisible(); }));
    EXPECT_EQ(entry->text().toStdString(), "Restart to update to 9.9.9");

    // The window side answers a worker from the UI thread.
    WindowSide::SettingsFacts facts;
    std::atomic<bool> answered = false;
    std::jthread asker([&] {
      facts = shell.windowSide()->settingsFacts();
      answered = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return answered.load(); }));
    EXPECT_TRUE(facts.exists);
    EXPECT_EQ(facts.visible, shown);
    EXPECT_TRUE(facts.quickEmpty);
    EXPECT_FALSE(facts.quickBusy);

    const auto before = installed().size();
    entry->trigger();
    ASSERT_TRUE(pumpUntil([&] { return fresh.quitting.load(); }));
    ASSERT_EQ(installed().size(), before + 1);  // installed once, not again on the quit
    std::lock_guard lock(fresh.mu);
    ASSERT_TRUE(fresh.update.relaunch.has_value());
    EXPECT_EQ(fresh.update.relaunch->program, target);
    // A program whose settings window was hidden starts again in the tray.
    EXPECT_EQ(fresh.update.relaunch->args,
              shown ? std::vector<std::string>{} : std::vector<std::string>{"--background"});
    EXPECT_EQ(fresh.update.installed, "9.9.9");
  }
}

#else  // TRAY_DESKTOP

// The X window that holds the icon: the toolkit's own small window for it.
QWidget* iconWindow() {
  for (auto* w : QApplication::topLevelWidgets()) {
    if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys") return w;
  }
  return nullptr;
}

// The window and its ancestors up to the root.
std::vector<Window> ancestors(Display* display, Window window) {
  std::vector<Window> chain;
  while (window) {
    chain.push_back(window);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    window = parent;
  }
  return chain;
}

std::string windowClass(Display* display, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return {};
  std::string name = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return name;
}

TEST(TrayDesktop, TheIconSitsInTheNotificationAreaAndALeftClickShowsTheSettings) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the headless desktop (DISPLAY is not set)";
  testing::TempDir dir;
  testing::ManualClock clock;
  testing::MemoryCredentials store;
  App app(clock, store);
  app.path = dir / "settings.json";
  app.cfg.Automatic = true;

  // A notification area of its own at the top right of the screen.
  // Started with posix_spawn: a forked copy of this threaded process would start threads of its
  // own before the new program, which the thread sanitizer does not allow.
  testing::x11::Child trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                              "120", "--height", "32", "--SetDockType", "true", "--transparent", "false"});
  ASSERT_GT(trayer.pid(), 0) << "trayer could not be started";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // The panel is up once it owns the notification area and its window is on the screen (a dock
  // request sent before that is not taken in). The window manager may have framed its window.
  const std::function<bool(Window, int)> panelUnder = [&](Window window, int depth) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    bool viewable = false;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !viewable; ++i) {
        XWindowAttributes attributes{};
        viewable = (windowClass(display, children[i]) == "trayer" &&
                    XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) ||
                   (depth > 0 && panelUnder(children[i], depth - 1));
      }
      if (children) XFree(children);
    }
    return viewable;
  };
  const auto panelShown = [&] { return panelUnder(DefaultRootWindow(display), 1); };
  ASSERT_TRUE(pumpUntil([&] { return QSystemTrayIcon::isSystemTrayAvailable() && panelShown(); }, 20s));

  int shown = 0;
  TrayCallbacks callbacks;
  callbacks.showSettings = [&shown] { ++shown; };
  Tray tray(app, std::move(callbacks));
  QWidget* icon = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    icon = iconWindow();
    return icon && icon->isVisible() && icon->width() > 0;
  }, 20s));

  const auto iconId = static_cast<Window>(icon->winId());
  // Embedded and shown: among the icon window's ancestors is the panel's window, and the panel
  // has mapped it.
  const auto embedded = [&] {
    bool inPanel = false;
    for (Window w : ancestors(display, iconId)) inPanel = inPanel || windowClass(display, w) == "trayer";
    XWindowAttributes attributes{};
    return inPanel && XGetWindowAttributes(display, iconId, &attributes) && attributes.map_state == IsViewable;
  };
  ASSERT_TRUE(pumpUntil(embedded, 20s)) << [&] {
    std::string chain;
    for (Window w : ancestors(display, iconId)) chain += "'" + windowClass(display, w) + "' ";
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, iconId, &attributes);
    return "ancestors " + chain + "map state " + std::to_string(attributes.map_state);
  }();

  // A left click on it, where the screen shows it, the pointer first resting over it as a user's
  // would. A click that comes before the toolkit has taken the embedding in is lost: clicks go on
  // until one is seen.
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display, iconId, DefaultRootWindow(display), icon->width() / 2, icon->height() / 2, &x, &y,
                        &child);
  bool clicked = false;
  for (int attempt = 0; attempt < 5 && !clicked; ++attempt) {
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XSync(display, False);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 300);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XSync(display, False);
    clicked = pumpUntil([&] { return shown > 0; }, 2s);
  }
  EXPECT_TRUE(clicked) << "clicked at " << x << "," << y;

  // The panel as the user sees it, and then with automatic translation off.
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect panel(screen->geometry().right() - 160, 0, 160, 40);
  savePicture(screen->grabWindow(0, panel.x(), panel.y(), panel.width(), panel.height()).toImage(), "panel_on.png");
  tray.setAutomatic(false);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 300);
  savePicture(screen->grabWindow(0, panel.x(), panel.y(), panel.width(), panel.height()).toImage(), "panel_off.png");

  quillmere::base::x11::CloseDisplay(display);
}

#endif

}  // namespace
}  // namespace quillmere::app::ui

int main(int argc, char** argv) {
#if TRAY_DESKTOP
  // Listing the tests needs no desktop; without one the test says so and is skipped.
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  const char* display = std::getenv("DISPLAY");
  qputenv("QT_QPA_PLATFORM", display && *display ? "xcb" : "offscreen");
  quillmere::localize::Init();
  QApplication qapp(argc, argv);
  return RUN_ALL_TESTS();
#else
  return quillmere::testing::RunOffscreenTests(argc, argv, "tray", R"(
    {"name":"primary","x":0,"y":0,"width":1920,"height":1080,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1})");
#endif
}
