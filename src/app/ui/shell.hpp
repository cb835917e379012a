#pragma once

// The application shell on the GUI toolkit: the single-instance lock, the toolkit's
// application events, the ready steps, the windows, the interface language, and quitting.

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
#include "app/ui/window_side_qt.hpp"
#include "app/ui/single_instance.hpp"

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
  // Before quit, close the windows, will quit, end the event loop.
  void quit();

  // Automatic translation: flipped by the card's button, set by the tray's entry later. A change
  // is saved (debounced) and announced in a shown card; the windows follow.
  void toggleAutomatic();
  void setAutomatic(bool on);

  SettingsWindow* settingsWindow() const { return settings_.get(); }
  PreviewWindow* previewWindow() const { return preview_.get(); }
  // What the loop and the bridge ask of the windows; exists once ready.
  WindowSide* windowSide() const { return windows_.get(); }

  // Where the browser bridge listens once ready; tests pick a free port.
  BridgeOptions bridgeOptions;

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
};

// The second half of start-up: the toolkit, the lock, the log lines, the event loop.
int Run(int argc, char** argv, App& app, const StartSettings& settings, const Start& start);

}  // namespace quillmere::app::ui
