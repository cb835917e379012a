#pragma once

// The application shell on the GUI toolkit: the single-instance lock, the toolkit's
// application events, the ready steps, the windows and the tray, the update flows, the interface
// language, and quitting.

#include <QApplication>
#include <QLocale>
#include <QObject>
#include <functional>
#include <memory>

#include "app/app.hpp"
#include "app/browser.hpp"
#include "app/cli.hpp"
#include "app/ui/preview_window.hpp"
#include "app/ui/settings_window.hpp"
#include "app/ui/tray.hpp"
#include "app/ui/window_side_qt.hpp"
#include "app/ui/single_instance.hpp"
#include "app/updates.hpp"

namespace quillmere::app::ui {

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

  SettingsWindow* settingsWindow() const { return settings_.get(); }
  PreviewWindow* previewWindow() const { return preview_.get(); }
  // What the loop and the bridge ask of the windows; exists once ready.
  WindowSide* windowSide() const { return windows_.get(); }
  // The tray and the update flows; exist once ready.
  Tray* tray() const { return tray_.get(); }
  Updates* updates() const { return updates_.get(); }

  // Where the browser bridge listens once ready; tests pick a free port.
  BridgeOptions bridgeOptions;

  // What the update flows work with; tests stand in for the release server and the installer.
  std::function<UpdateOps()> updateOps = [] { return UpdateOps::Defaults(); };

  // The system's preferred interface languages, most wanted first; tests stand in for the
  // desktop's settings here.
  std::function<QStringList()> systemLanguages = [] { return QLocale::system().uiLanguages(); };

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::string systemLanguage() const;

  App& app_;
  StartSettings start_settings_;
  Start start_;
  std::unique_ptr<SettingsWindow> settings_;
  std::unique_ptr<PreviewWindow> preview_;
  std::unique_ptr<QtWindowSide> windows_;  // refers to preview_: declared after it, gone before it
  std::unique_ptr<Updates> updates_;       // refers to windows_: gone before it
  std::unique_ptr<Tray> tray_;             // starts update flows: gone before them
};

// The second half of start-up: the toolkit, the lock, the log lines, the event loop.
int Run(int argc, char** argv, App& app, const StartSettings& settings, const Start& start);

}  // namespace quillmere::app::ui
