#pragma once

// The application shell on the GUI toolkit: the single-instance lock, the toolkit's
// application events, the ready steps, the windows and the tray, the global shortcuts, the
// monitor loop with the sparkle, the update flows, the interface language, and quitting.

#include <QApplication>
#include <QLocale>
#include <QObject>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "activity/activity.hpp"
#include "app/app.hpp"
#include "app/browser.hpp"
#include "app/cli.hpp"
#include "app/feedback.hpp"
#include "app/monitor.hpp"
#include "app/shortcuts.hpp"
#include "app/ui/sparkle_feedback.hpp"
#include "capture/ports.hpp"
#include "capture/reader.hpp"
#include "indicator/indicator.hpp"
#include "app/ui/preview_window.hpp"
#include "app/ui/settings_window.hpp"
#include "app/ui/tray.hpp"
#include "app/ui/window_side_qt.hpp"
#include "app/ui/single_instance.hpp"
#include "app/updates.hpp"

namespace quillmere::app::ui {

// The platform's parts of the running program, made once it is ready. A part left empty (as the
// tests leave them) is missing: without a capture desktop or an input system there is no
// monitor loop, without shortcuts no global shortcuts, without a sparkle window the busy
// feedback shows on the tray icon alone; the rest of the program runs.
struct PlatformParts {
  std::function<capture::Result<std::unique_ptr<capture::Desktop>>()> captureDesktop;
  std::function<std::unique_ptr<activity::Port>()> inputPort;
  std::function<std::expected<std::unique_ptr<GlobalShortcuts>, std::string>()> shortcuts;
  indicator::Indicator::Opener sparkleWindow;
};

class Shell final : public QObject {
 public:
  Shell(App& app, const StartSettings& settings, const Start& start);
  ~Shell() override;

  // The ready steps, run on the UI thread once the event loop runs.
  void ready();

  void showSettings();
  // The settings window's close handler: returns whether the window may close.
  bool closeSettings(QCloseEvent* event);
  // Sets the toolkit's interface language (empty follows the system), then shows it.
  void applyLocale(const std::string& code);
  // Makes code the catalog language and relabels the windows.
  void showLocale(const std::string& code);
  // Before quit, close the windows, will quit (the workers stop, a staged version is
  // installed), end the event loop.
  void quit();

  // Automatic translation: flipped by the card's button and the shortcut, set by the tray's
  // entry. A change is saved (debounced) and announced in a shown card; the tray and the windows
  // follow.
  void toggleAutomatic();
  void setAutomatic(bool on);
  // The translate shortcut: the shown translation replaces its source when it can, otherwise the
  // focused field is translated now (a manual request).
  void translateNow();

  // The settings window, made on first use once the program is ready (a background start makes
  // it when it is first shown or asked for); none before ready, and none made once quitting.
  SettingsWindow* settingsWindow();
  PreviewWindow* previewWindow() const { return preview_.get(); }
  // What the loop and the bridge ask of the windows; exists once ready.
  WindowSide* windowSide() const { return windows_.get(); }
  // The tray and the update flows; exist once ready.
  Tray* tray() const { return tray_.get(); }
  Updates* updates() const { return updates_.get(); }
  // The monitor loop; exists once it runs: the platform's capture desktop and input system are
  // opened on a worker after the ready steps (the tray does not wait for them), and the loop is
  // handed to the UI thread once started. None when the platform gave no capture desktop or
  // input system.
  Monitor* monitor() const { return monitor_.get(); }

  // Where the browser bridge listens once ready; tests pick a free port.
  BridgeOptions bridgeOptions;

  // What the update flows work with; tests stand in for the release server and the installer.
  std::function<UpdateOps()> updateOps = [] { return UpdateOps::Defaults(); };

  // The system's preferred interface languages, most wanted first; tests stand in for the
  // desktop's settings here.
  std::function<QStringList()> systemLanguages = [] { return QLocale::system().uiLanguages(); };

  // The platform's parts, set before ready.
  PlatformParts platform;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::string systemLanguage() const;
  void makeSettings();
  void registerShortcuts();
  void startMonitor();
  void adoptLoop();

  App& app_;
  StartSettings start_settings_;
  Start start_;
  std::unique_ptr<SettingsWindow> settings_;
  std::unique_ptr<PreviewWindow> preview_;
  std::unique_ptr<QtWindowSide> windows_;  // refers to preview_: declared after it, gone before it
  std::unique_ptr<Updates> updates_;       // refers to windows_: gone before it
  std::unique_ptr<Tray> tray_;             // starts update flows: gone before them
  // The platform's parts and the loop over them. The loop goes first, then what it used; the
  // sparkle's window outlives the window side, whose posted work refers to it.
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::unique_ptr<capture::Desktop> captureDesktop_;
  std::unique_ptr<capture::Worker> captureWorker_;
  std::unique_ptr<activity::InputMonitor> input_;
  std::unique_ptr<indicator::Indicator> indicator_;
  std::unique_ptr<SparkleFeedback> sparkleView_;
  std::unique_ptr<Feedback> feedback_;
  std::unique_ptr<Monitor> monitor_;
  // The loop being started on its worker, handed to the UI thread when done.
  struct LoopParts;
  std::mutex loopMu_;
  std::unique_ptr<LoopParts> startedLoop_;  // guarded by loopMu_
  std::jthread loopStarter_;
};

// The second half of start-up: the toolkit, the lock, the log lines, the event loop.
// The platform's parts are made once the program is ready.
int Run(int argc, char** argv, App& app, const StartSettings& settings, const Start& start,
        PlatformParts platform = {});

}  // namespace quillmere::app::ui
