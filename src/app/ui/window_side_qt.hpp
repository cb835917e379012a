#pragma once

// The window side on Qt: the monitor loop's and the bridge's requests carried to the UI thread,
// where the preview card does them, and the two questions the loop asks of the UI thread.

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

  // How long a question to the UI thread may wait before it counts as "no".
  std::chrono::milliseconds answerLimit{2000};

 private:
  bool ask(const std::function<bool()>& question);

  App& app_;
  QPointer<PreviewWindow> window_;
  activity::Store& input_;
  std::function<bool()> settingsFocused_;
  QObject* context_;  // lives on the UI thread; posted work is dropped once it is gone
};

}  // namespace quillmere::app::ui
