#pragma once

// What the monitor loop, the replacement workers and the browser bridge's wiring ask of the
// windows. The Qt implementation lives in the UI; tests use a double. The preview's state
// itself is in the application record, under the app lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "capture/snapshot.hpp"
#include "placement/placement.hpp"

namespace quillmere::app {

// One request to show the preview card.
struct PreviewShow {
  std::uint64_t workVersion = 0;  // honoured only while generation + workVersion still equals it
  std::string source;             // "native", "browser" or "notice"
  std::string text;               // the body: a translation, or an error or notice text
  std::string sourceText;         // the source that was translated (may be empty)
  std::optional<capture::Snapshot> snapshot;  // the field a native preview belongs to
  std::optional<placement::Rect> anchor;      // the caret, line or field, in screen points
  bool field = false;                         // the anchor is a whole field
  bool error = false;                         // the body is an error or a notice
};

class WindowSide {
 public:
  virtual ~WindowSide() = default;

  // Any thread, never blocks: runs fn on the UI thread later.
  virtual void post(std::function<void()> fn) = 0;

  // Any thread, never blocks: posted to the UI thread, where the card is shown or hidden.
  virtual void showPreview(PreviewShow request) = 0;
  virtual void hidePreview(std::string source) = 0;
  // Hides the card's window without touching the preview state (after a replacement).
  virtual void hidePreviewWindow() = 0;
  // Asks the settings window to redraw.
  virtual void redrawSettings() = 0;

  // Any thread but the UI thread: asks the UI thread and waits for the answer.
  // Whether the user is working in the card (it has the focus, or the pointer is over it while
  // the user is not typing).
  virtual bool interactingWithPreview() = 0;
  // Whether the card is visible and the settings window does not have the focus.
  virtual bool previewHasOwnFocus() = 0;

  // What the update flows ask of the windows. Each has a default that does nothing, for a side
  // that has no tray or cannot relaunch the program.

  // Any thread, never blocks: the tray menu's update entry shows label, or is hidden when label
  // is empty. Nothing happens while there is no tray.
  virtual void showUpdateInTray(std::string label) { (void)label; }

  // The settings window as the update flows see it: whether it exists and is shown, and the
  // quick translation box's state (a translation running, no text in it).
  struct SettingsFacts {
    bool exists = false;
    bool visible = false;
    bool quickBusy = false;
    bool quickEmpty = true;
  };
  // Any thread; on the UI thread it answers at once, elsewhere it asks the UI thread and waits.
  virtual SettingsFacts settingsFacts() { return {}; }

  // UI thread: runs the ordinary quit sequence so that the program can be started again (the
  // relaunch recorded in the update state, started by StartPendingRelaunch once the quit has let
  // go of the single-instance lock). Returns false when the quit is refused.
  virtual bool quitForRelaunch() { return false; }

  // Any thread, never blocks: shows file selected in its folder in the file manager.
  virtual void showInFolder(std::filesystem::path file) { (void)file; }
};

}  // namespace quillmere::app
