#include "app/ui/shell.hpp"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QUrl>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <mutex>

#include "app/identity.hpp"
#include "app/ui/display_flush.hpp"
#include "app/ui/quit_signals.hpp"
#include "applog/applog.hpp"
#include "applog/logfile.hpp"
#include "app/preview.hpp"
#include "base/file.hpp"
#include "fmt/format.h"
#include "localize/localize.hpp"


namespace quillmere::app::ui {

using localize::T;

namespace {

// Shows a file the program wrote: the file manager opens its folder.
void revealFile(const std::filesystem::path& file) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(base::PathText(file.parent_path()))));
}

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

Shell::Shell(App& app, const StartSettings& settings, const Start& start)
    : app_(app), start_settings_(settings), start_(start) {}

Shell::~Shell() {
  // A loop still being started is waited for, and taken over so that it ends in order below.
  if (loopStarter_.joinable()) loopStarter_.join();
  adoptLoop();
  {
    std::lock_guard lock(app_.mu);
    app_.redrawSettings = nullptr;
  }
  // No shortcut acts any more; the card's workers, which may hand a replacement to the loop,
  // finish; then the loop ends (it stops the input hooks) before the parts it uses go.
  shortcuts_.reset();
  if (monitor_ && preview_) preview_->waitForWorkers();
  monitor_.reset();
  feedback_.reset();
  input_.reset();
  captureWorker_.reset();
  captureDesktop_.reset();
  // The tray's workers start update flows, and so do the settings window's: both finish before
  // the flows go, and the flows before the window side they show their work through.
  tray_.reset();
  if (settings_) settings_->waitForWorkers();
  updates_.reset();
  // The bridge shows its work through the windows: it closes before they go.
  std::unique_ptr<BridgeRunner> bridge;
  {
    std::lock_guard lock(app_.mu);
    bridge = std::move(app_.bridgeRunner);
  }
  bridge.reset();
  windows_.reset();
  preview_.reset();
  // The sparkle's work posted to the UI thread was dropped with the window side.
  sparkleView_.reset();
  indicator_.reset();
  if (qApp) qApp->removeEventFilter(this);
}

std::string Shell::systemLanguage() const {
  std::vector<std::string> preferred;
  for (const auto& tag : systemLanguages()) preferred.push_back(tag.toStdString());
  return localize::Resolve(preferred, "");
}

void Shell::ready() {
  // The interface languages are the catalogs' (Qt keeps no list of its own). The system's
  // language, resolved against them:
  {
    auto system = systemLanguage();
    std::lock_guard lock(app_.mu);
    app_.systemLocale = system;
  }
  // Follow the system's language changes.
  qApp->installEventFilter(this);
  // The configured interface language, or the system's.
  std::string configured;
  {
    std::lock_guard lock(app_.mu);
    configured = app_.cfg.Locale;
  }
  // The tray first: its icon, tooltip and menu. Its request to dock in the notification area is
  // sent at once, so that the desktop shows the icon while the hidden windows are made; nothing
  // in the tray can be used before the ready steps end.
  TrayCallbacks trayCallbacks;
  trayCallbacks.showSettings = [this] { showSettings(); };
  trayCallbacks.restartToUpdate = [this] {
    if (updates_) updates_->restartToUpdate(true);
  };
  trayCallbacks.revealFile = [](const std::string& file) { revealFile(file); };
  trayCallbacks.quit = [this] { quit(); };
  trayCallbacks.redrawWindows = [this] {
    if (settings_) settings_->refresh();
    if (preview_) preview_->redraw();
  };
  trayCallbacks.refreshUpdate = [this] {
    if (updates_) updates_->showUpdateInTray();
  };
  tray_ = std::make_unique<Tray>(app_, std::move(trayCallbacks));
  FlushDisplay();
  // The preview card, hidden until there is something to show, and the window side through which
  // the bridge, the monitor loop and the update flows reach the windows.
  PreviewCallbacks callbacks;
  // The card's replace actions go to the loop, which waits for their workers when it ends.
  callbacks.replaceNative = [this](const std::string& text, std::uint64_t version, bool both,
                                   const capture::Snapshot& expected) {
    if (monitor_) monitor_->startReplaceNative(text, version, both, expected);
  };
  callbacks.toggleAutomatic = [this] { toggleAutomatic(); };
  callbacks.openSettings = [this] { showSettings(); };
  preview_ = std::make_unique<PreviewWindow>(app_, std::move(callbacks));
  windows_ = std::make_unique<QtWindowSide>(app_, *preview_, activity::Process(), [this] {
    return settings_ && settings_->isActiveWindow();
  });
  windows_->setUpdateHooks(QtWindowSide::UpdateHooks{
      .showUpdate = [this](const std::string& label) { if (tray_) tray_->showUpdate(label); },
      .settingsFacts = [this] {
        WindowSide::SettingsFacts facts;
        if (!settings_) {
          // Not made yet: a hidden window with an empty quick translation.
          facts.exists = true;
          facts.quickEmpty = true;
          return facts;
        }
        facts.exists = true;
        facts.visible = settings_->isVisible();
        std::lock_guard lock(app_.mu);
        facts.quickBusy = settings_->state().localBusy;
        facts.quickEmpty = blank(settings_->state().input);
        return facts;
      },
      .quit = [this] { quit(); },
      .showInFolder = revealFile,
  });
  // The update flows: the program file, the news of the previous run, a version staged earlier.
  updates_ = std::make_unique<Updates>(app_, *windows_, updateOps());
  updates_->prepareUpdates();
  // The settings window (made before the status is set, so it can show it) when it is shown at
  // once or has start-up work of its own: the account's refresh, the on-device engine's check.
  // Otherwise a background start makes it when it is first shown, so that the tray appears sooner
  // and a hidden window takes no memory.
  bool settingsWork = false;
  {
    std::lock_guard lock(app_.mu);
    settingsWork = !app_.accountSession.token.empty() || (app_.cfg.Provider == "local" && app_.cfg.Source != "auto");
  }
  if (!start_.background || settingsWork) makeSettings();
  // The two global shortcuts.
  registerShortcuts();
  applyLocale(configured);
  // A settings file that could not be used.
  if (start_settings_.loadError) {
    auto text = app_.logged(T("status.settingsRead", *start_settings_.loadError));
    {
      std::lock_guard lock(app_.mu);
      app_.status = std::move(text);
    }
    if (settings_) settings_->refresh();
  }
  // A background start keeps the settings window hidden.
  if (!start_.background) showSettings();
  // The browser extension's loopback service, showing its work in the card.
  BridgeOptions options = bridgeOptions;
  options.windows = windows_.get();
  startBrowserBridge(app_, options);
  updates_->startUpdateChecks();
  // Last, the monitor loop, with the sparkle beside the caret and on the tray icon.
  startMonitor();
  applog::Log("start: ready");
}

void Shell::registerShortcuts() {
  if (!platform.shortcuts) return;
  auto opened = platform.shortcuts();
  if (!opened) {
    app_.setStatus(T("status.shortcut", opened.error()));
    return;
  }
  shortcuts_ = std::move(*opened);
  // The shortcuts' own thread hands each press to the UI thread.
  const std::pair<std::string_view, void (Shell::*)()> chords[] = {
      {kTranslateAccelerator, &Shell::translateNow},
      {kAutomaticAccelerator, &Shell::toggleAutomatic},
  };
  for (const auto& [accelerator, action] : chords) {
    auto error = shortcuts_->Register(accelerator, [this, action] {
      QMetaObject::invokeMethod(this, [this, action] { (this->*action)(); }, Qt::QueuedConnection);
    });
    if (error) app_.setStatus(T("status.shortcut", *error));
  }
}

// The monitor loop with what it works over, in the order they are made; they go in the reverse.
struct Shell::LoopParts {
  std::unique_ptr<indicator::Indicator> indicator;
  std::unique_ptr<SparkleFeedback> sparkleView;
  std::unique_ptr<Feedback> feedback;
  std::unique_ptr<capture::Desktop> captureDesktop;
  std::unique_ptr<capture::Worker> captureWorker;
  std::unique_ptr<activity::InputMonitor> input;
  std::unique_ptr<Monitor> monitor;
};

void Shell::startMonitor() {
  if (!platform.captureDesktop || !platform.inputPort) return;
  // The sparkle and the busy feedback are made here, on the UI thread, where the tray lives;
  // nothing in them is opened before the loop asks.
  auto parts = std::make_unique<LoopParts>();
  parts->indicator = std::make_unique<indicator::Indicator>(
      platform.sparkleWindow ? platform.sparkleWindow : [] { return std::unique_ptr<indicator::Window>(); });
  parts->sparkleView = std::make_unique<SparkleFeedback>(
      *parts->indicator, [windows = windows_.get()](std::function<void()> fn) { windows->post(std::move(fn)); });
  parts->sparkleView->attachTray(tray_.get());
  parts->feedback = std::make_unique<Feedback>(app_.clock, *parts->sparkleView);
  // Opening the desktop's capture and input connections waits on the display and the
  // accessibility bus: a worker does it, and starts the loop, while the UI thread goes on to
  // show the tray. The loop is handed back to the UI thread once it runs.
  loopStarter_ = std::jthread([this, parts = std::move(parts), openDesktop = platform.captureDesktop,
                               openInput = platform.inputPort]() mutable {
    const auto handBack = [this, &parts] {
      {
        std::lock_guard lock(loopMu_);
        startedLoop_ = std::move(parts);
      }
      QMetaObject::invokeMethod(this, [this] { adoptLoop(); }, Qt::QueuedConnection);
    };
    auto desktop = openDesktop();
    if (!desktop) {
      applog::Log(fmt::format("capture: no desktop to read ({}); no translation while typing",
                              desktop.error().Text()));
      handBack();
      return;
    }
    parts->captureDesktop = std::move(*desktop);
    // Quitting while the desktop was being opened: nothing more is opened and no loop starts.
    if (app_.stop.Raised()) {
      handBack();
      return;
    }
    auto port = openInput();
    if (!port) {
      applog::Log("activity: no input system to watch; no translation while typing");
      handBack();
      return;
    }
    if (!app_.stop.Raised()) {
      parts->captureWorker = std::make_unique<capture::Worker>(*parts->captureDesktop);
      parts->input = std::make_unique<activity::InputMonitor>(std::move(port));
      parts->monitor = std::make_unique<Monitor>(
          app_, MonitorPorts{*parts->input, activity::Process(), *parts->captureDesktop, *parts->captureWorker,
                             *windows_, *parts->feedback, app_.clock});
      parts->monitor->Start();
    }
    handBack();
  });
}

void Shell::adoptLoop() {
  std::unique_ptr<LoopParts> parts;
  {
    std::lock_guard lock(loopMu_);
    parts = std::move(startedLoop_);
  }
  if (!parts || !parts->monitor) return;  // not started: what was opened closes here
  indicator_ = std::move(parts->indicator);
  sparkleView_ = std::move(parts->sparkleView);
  feedback_ = std::move(parts->feedback);
  captureDesktop_ = std::move(parts->captureDesktop);
  captureWorker_ = std::move(parts->captureWorker);
  input_ = std::move(parts->input);
  monitor_ = std::move(parts->monitor);
}

void Shell::makeSettings() {
  SettingsCallbacks settingsCallbacks;
  // A change of automatic translation in the window: the tray and the windows follow on the UI
  // thread.
  settingsCallbacks.syncAutoState = [this](bool on) {
    QMetaObject::invokeMethod(this, [this, on] { if (tray_) tray_->syncAutoState(on); }, Qt::QueuedConnection);
  };
  settingsCallbacks.applyLocale = [this](const std::string& code) { applyLocale(code); };
  settingsCallbacks.revealFile = revealFile;
  settingsCallbacks.updates = updates_.get();
  settings_ = std::make_unique<SettingsWindow>(app_, std::move(settingsCallbacks));
  settings_->startBackgroundChecks();
  {
    std::lock_guard lock(app_.mu);
    app_.redrawSettings = [w = QPointer<SettingsWindow>(settings_.get())] {
      QMetaObject::invokeMethod(qApp, [w] { if (w) w->refresh(); }, Qt::QueuedConnection);
    };
  }
  // Closing the window only hides it.
  settings_->onClose = [this](QCloseEvent* event) { return closeSettings(event); };
}

SettingsWindow* Shell::settingsWindow() {
  if (!settings_ && updates_ && !app_.quitting) makeSettings();
  return settings_.get();
}

void Shell::showSettings() {
  if (app_.quitting) return;
  auto* window = settingsWindow();
  if (!window) return;
  window->show();
  window->raise();
  window->activateWindow();
}

bool Shell::closeSettings(QCloseEvent*) {
  if (app_.quitting) return true;
  if (settings_ && settings_->isVisible()) settings_->hide();
  return false;
}

void Shell::applyLocale(const std::string& code) {
  const std::string shown = code.empty() ? [this] {
    std::lock_guard lock(app_.mu);
    return app_.systemLocale;
  }() : code;
  QLocale::setDefault(QLocale(QString::fromStdString(shown)));
  showLocale(shown);
}

void Shell::showLocale(const std::string& code) {
  localize::SetLocale(code);
  // The windows are laid out in the direction of the language they show.
  qApp->setLayoutDirection(localize::RightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  if (settings_) settings_->refresh();
  if (preview_) preview_->retitle();
  if (tray_) tray_->relabelTray();
}

void Shell::toggleAutomatic() {
  if (tray_) tray_->toggleAutomatic();
}

void Shell::setAutomatic(bool on) {
  if (tray_) tray_->setAutomatic(on);
}

void Shell::translateNow() {
  if (monitor_ && monitor_->replaceShown()) return;
  (void)app_.manual.TryPut({});
}

bool Shell::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::LocaleChange) {
    auto system = systemLanguage();
    {
      std::lock_guard lock(app_.mu);
      app_.systemLocale = system;
    }
    // While the user follows the system, the toolkit's language follows it too.
    std::string configured;
    {
      std::lock_guard lock(app_.mu);
      configured = app_.cfg.Locale;
    }
    if (configured.empty()) {
      applyLocale(configured);
    } else {
      showLocale(configured);
    }
  }
  return QObject::eventFilter(watched, event);
}

void Shell::quit() {
  if (app_.quitting.exchange(true)) return;
  // Before quit: a pending save is written at once.
  app_.flushSave();
  if (settings_) settings_->close();
  if (preview_ && preview_->card()) preview_->card()->close();
  // Will quit: the workers stop, and a staged version is installed for the next start.
  app_.stop.Raise();
  if (updates_) updates_->installOnQuit();
  QCoreApplication::quit();
}

int Run(int argc, char** argv, App& app, const StartSettings& settings, const Start& start,
        PlatformParts platform) {
  QCoreApplication::setApplicationName(QString::fromUtf8(kAppName.data(),
                                                         static_cast<qsizetype>(kAppName.size())));
#if defined(__linux__)
  // The UI thread runs Qt's own event loop rather than GLib's default context: libraries that
  // dispatch their D-Bus traffic on a context of their own (the accessibility library behind the
  // field reader among them) would otherwise have replies taken off their connections by the UI
  // thread and wait out their time limits. The programs started later keep the user's setting.
  const bool glibChosen = qEnvironmentVariableIsEmpty("QT_NO_GLIB");
  if (glibChosen) qputenv("QT_NO_GLIB", "1");
  QApplication qapp(argc, argv);
  if (glibChosen) qunsetenv("QT_NO_GLIB");
#else
  QApplication qapp(argc, argv);
#endif
  qapp.setQuitOnLastWindowClosed(false);

  Shell shell(app, settings, start);
  shell.platform = std::move(platform);
  WatchQuitSignals(&shell, [&shell] { shell.quit(); });
  std::unique_ptr<SingleInstance> instance;
  std::string lockNote;  // logged once the log file is open
  if (!settings.separateConfig) {
    instance = std::make_unique<SingleInstance>(SingleInstance::DefaultFolder(),
                                                QCoreApplication::applicationName());
    QStringList args;
    for (const auto& a : start.args) args << QString::fromStdString(a);
    if (start.background) args.prepend("--background");
    switch (instance->Acquire(args, QDir::currentPath())) {
      case SingleInstance::Outcome::Primary:
        if (!instance->listenError().isEmpty()) {
          lockNote = fmt::format(
              "start: later starts cannot reach this instance ({}); they end without starting "
              "another copy",
              instance->listenError().toStdString());
        }
        instance->onSecondInstance = [&shell](const QStringList&, const QString& cwd) {
          applog::Log(fmt::format("start: second instance started in {}", cwd.toStdString()));
          shell.showSettings();
        };
        break;
      case SingleInstance::Outcome::HandedOver:
        return 0;
      case SingleInstance::Outcome::Unanswered:
        // Another instance runs: as after a hand-over, this start ends and writes no log.
        std::fprintf(stderr,
                     "Quillmere is already running but cannot be reached (%s); this start ends.\n",
                     instance->error().toStdString().c_str());
        return 0;
      case SingleInstance::Outcome::Unavailable:
        lockNote = fmt::format("start: no single-instance lock ({}); starting anyway",
                               instance->error().toStdString());
        break;
    }
  }

  if (auto log = applog::Start()) {
    applog::Log(fmt::format("log: {}", log->string()));
  } else {
    applog::Log(fmt::format("log: {}", log.error()));
  }
  if (!lockNote.empty()) applog::Log(lockNote);
  app.logStartup(settings.path);
  app.openTrace();
  QObject::connect(&qapp, &QCoreApplication::aboutToQuit, &shell, [&shell] { shell.quit(); });
  QTimer::singleShot(0, &shell, [&shell] { shell.ready(); });

  const int rc = qapp.exec();
  if (rc != 0) {
    applog::Log(fmt::format("start: event loop ended with status {}", rc));
    return 1;
  }
  return 0;
}

}  // namespace quillmere::app::ui
