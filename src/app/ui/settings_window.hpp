#pragma once

// The settings window: created once at start, only hidden afterwards. Its sections come with
// the settings view; for now it holds the status line.

#include <QLabel>
#include <QWidget>
#include <functional>

namespace quillmere::app {
class App;
}

namespace quillmere::app::ui {

class SettingsWindow final : public QWidget {
 public:
  explicit SettingsWindow(App& app);

  // Redraws from the application record; UI thread only.
  void refresh();

  // Decides about a close request: return true to let the window close.
  std::function<bool(QCloseEvent*)> onClose;

  QString statusText() const { return status_->text(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  App& app_;
  QLabel* status_;
};

}  // namespace quillmere::app::ui
