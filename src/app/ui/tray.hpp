#pragma once

// The program's place in the notification area: the tray icon (full with automatic translation
// on, faded with it off), its tooltip and menu, and the automatic-translation switch with
// everything that follows it (icon, tooltip, check mark, the notice in a shown card, the
// settings file). The icon's busy animation is played here for the busy feedback.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/feedback.hpp"
#include "base/clock.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace quillmere::app::ui {

// The accelerators the menu shows, as the desktop's toolkit writes them ("CommandOrControl" and
// "CmdOrCtrl" mean Ctrl here).
inline constexpr std::string_view kAutomaticAccelerator = "CommandOrControl+Alt+Shift+P";
inline constexpr std::string_view kTranslateAccelerator = "CommandOrControl+Shift+Y";
inline constexpr std::string_view kQuitAccelerator = "CmdOrCtrl+Q";

// How long one frame of the tray icon's animation stays.
inline constexpr std::chrono::milliseconds kTrayFrameEvery{66};

// A shortcut as displayed: split at "+", every "CommandOrControl" (or "CmdOrCtrl") part becomes
// "Ctrl": "CommandOrControl+Shift+Y" is "Ctrl+Shift+Y".
std::string Keys(std::string_view accelerator);

// The tooltip for automatic translation on or off, in the interface language.
std::string TrayTip(bool on);

// The program's tray image (PNG), built into the program.
QByteArray TrayImage();

// Decodes a PNG as a PNG, without asking the image format plugins what the data might be (that
// would load every one of them and their libraries); a null image when it is not one.
QImage DecodePng(const QByteArray& png);

// Encodes an image as a PNG (8-bit red, green, blue and alpha, not premultiplied) without the
// image format plugins; empty for a null image.
QByteArray EncodePng(const QImage& image);

// Decodes the PNG, calls pixel on every pixel's red, green, blue and alpha (not premultiplied)
// and encodes it again. A PNG that cannot be decoded or encoded is given back unchanged.
QByteArray Recolor(const QByteArray& png, const std::function<void(std::span<std::uint8_t, 4> rgba)>& pixel);

// The tray image for automatic translation off: every alpha × 0.35, truncated.
QByteArray FadedTrayImage(const QByteArray& png);

// What the menu's entries and the icon ask of the rest of the program. Each runs on the UI
// thread; any may be empty.
struct TrayCallbacks {
  std::function<void()> showSettings;
  // Restarts to install the staged version; runs on a worker thread of the tray.
  std::function<void()> restartToUpdate;
  // Shows the file the diagnostics export wrote (its folder in the file manager).
  std::function<void(const std::string& file)> revealFile;
  // Asks the toolkit to quit.
  std::function<void()> quit;
  // Asks the settings window and the card to redraw from the record.
  std::function<void()> redrawWindows;
  // The update entry's label again, in the interface language (after a relabel).
  std::function<void()> refreshUpdate;
};

class Tray final : public QObject {
 public:
  // Builds the menu and the icon on the UI thread, with the image and tooltip of the current
  // automatic setting. The icon is shown once the desktop has a notification area (the toolkit
  // shows it when one appears later); until then only the log says so.
  Tray(App& app, TrayCallbacks callbacks);
  ~Tray() override;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The menu's labels and the tooltip in the interface language, then the update entry.
  void relabelTray();
  // The menu's update entry: "Restart to update to …" when a version is staged (restarts on a
  // worker), otherwise shows the settings window, whose update card shows the offered release.
  void trayUpdate();
  // Shows label on the update entry, or hides it when label is empty.
  void showUpdate(const std::string& label);

  // Flips automatic translation.
  void toggleAutomatic();
  // Sets automatic translation; a change is saved (debounced) and announced in a shown card.
  // The icon, tooltip, check mark and windows follow in every case.
  void setAutomatic(bool on);
  // A shown card says "Automatic translation on/off" for a moment.
  void showAutoNotice(bool on);
  // The icon, tooltip and check mark follow on; the windows redraw.
  void syncAutoState(bool on);
  // Registers or unregisters launch at login; a refusal puts the setting back and shows why.
  void setOpenAtLogin(bool on);

  // The busy feedback on the icon: plays the look over the image of the current automatic
  // setting, frame by frame, until it ends or a restore or newer animation takes over.
  void showTraySparkle(SparkleLook look);
  void playTraySparkle(const QByteArray& icon, SparkleLook look);
  // Stops any animation and shows the image of the current automatic setting.
  void restoreTray();

  QMenu* menu() const { return menu_; }
  QSystemTrayIcon* icon() const { return icon_; }
  // The menu's entry with the ID ("auto", "translate", "update", "settings", "logs", "quit").
  QAction* entry(std::string_view id) const;
  // The image for automatic translation on (the program's image) or off (its faded copy, made
  // when first needed).
  const QByteArray& image(bool on) const;
  // The PNG the icon shows now (an image above or an animation frame).
  const QByteArray& shown() const { return shown_; }
  // How many animation frames were drawn so far.
  std::uint64_t framesDrawn() const { return framesDrawn_; }

 private:
  bool automatic() const;
  void setImage(const QByteArray& png);
  void frame(std::uint64_t generation, base::TimePoint start, const QByteArray& icon, SparkleLook look);
  void exportLogs();
  void startWorker(std::function<void()> work);

  App& app_;
  TrayCallbacks callbacks_;
  QByteArray base_;
  mutable QByteArray faded_;  // made on first use; UI thread only
  QByteArray shown_;
  QMenu* menu_ = nullptr;  // owned: a menu has no parent widget
  QSystemTrayIcon* icon_ = nullptr;
  QAction* auto_ = nullptr;
  QAction* translate_ = nullptr;
  QAction* update_ = nullptr;
  QAction* settings_ = nullptr;
  QAction* logs_ = nullptr;
  QAction* quit_ = nullptr;
  std::uint64_t trayFrames_ = 0;  // the animation in force; UI thread only
  std::uint64_t framesDrawn_ = 0;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Worker> workers_;  // joined when the tray goes
};

}  // namespace quillmere::app::ui
