#include "app/ui/settings_window.hpp"

#include <QCloseEvent>
#include <QMetaObject>
#include <QVBoxLayout>
#include <mutex>

#include "app/app.hpp"
#include "branding/branding.hpp"
#include "localize/localize.hpp"

namespace quillmere::app::ui {

SettingsWindow::SettingsWindow(App& app) : app_(app), status_(new QLabel(this)) {
  resize(520, 660);
  setMinimumSize(400, 480);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 14, 20, 8);
  layout->addStretch(1);
  status_->setWordWrap(true);
  status_->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(status_);
  refresh();
}

void SettingsWindow::refresh() {
  setWindowTitle(QString::fromUtf8(branding::DisplayName(localize::Current())));
  std::string status;
  {
    std::lock_guard lock(app_.mu);
    status = app_.status;
  }
  status_->setText(QString::fromStdString(status));
  status_->setVisible(!status.empty());
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  if (!onClose || onClose(event)) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace quillmere::app::ui
