#pragma once

// The window side on Qt: the monitor loop's and the bridge's requests carried to the UI thread,
// where the preview card does them, the two questions the loop asks of the UI thread, and what
// the update flows ask of the tray, the settings window and the shell.

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>

#include "activity/activity.hpp"
#include "app/app.hpp"
#include "app/window_side.hpp"
#include "app/ui/preview_window.hpp"

namespace quillmere::app::ui {

class QtWindowSide final : public WindowSide {
 public:
  // Created and destroyed on the UI thread; the window outlives it. input gives the latest
  // input activity; settingsFocused whether the settings window has the keyboard focus.
  QtWindowSide(App& app, PreviewWindow& window, activity::Store& input,
               std::function<bool()> settingsFocused);
  ~QtWindowSide() override;

  void post(std::function<void()> fn) override;
  void showPreview(PreviewShow request) override;
  void hidePreview(std::string source) override;
  void hidePreviewWindow() override;
  void redrawSettings() override;
  bool interactingWithPreview() override;
  bool previewHasOwnFocus() override;

  void showUpdateInTray(std::string label) override;
  SettingsFacts settingsFacts() override;
  bool quitForRelaunch() override;
  void showInFolder(std::filesystem::path file) override;

  // What the update flows reach through the window side; set by the shell on the UI thread
  // before they start, each called on the UI thread. An empty one does nothing (the facts are
  // then those of no settings window, and a quit is refused).
  struct UpdateHooks {
    std::function<void(const std::string& label)> showUpdate;  // the tray's update entry
    std::function<SettingsFacts()> settingsFacts;
    std::function<void()> quit;                                 // the ordinary quit sequence
    std::function<void(const std::filesystem::path& file)> showInFolder;
  };
  void setUpdateHooks(UpdateHooks hooks);

  // How long a question to the UI thread may wait before it counts as "no".
  std::chrono::milliseconds answerLimit{2000};

 private:
  // On the UI thread: the answer at once; elsewhere the UI thread is asked, and one that does not
  // answer within answerLimit (busy, or already gone) gives otherwise.
  template <class Answer>
  Answer ask(const std::function<Answer()>& question, Answer otherwise);

  App& app_;
  QPointer<PreviewWindow> window_;
  activity::Store& input_;
  std::function<bool()> settingsFocused_;
  UpdateHooks hooks_;  // UI thread only
  QObject* context_;  // lives on the UI thread; posted work is dropped once it is gone
};

}  // namespace quillmere::app::ui
