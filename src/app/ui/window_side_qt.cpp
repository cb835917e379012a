#include "app/ui/window_side_qt.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QThread>
#include <QUrl>
#include <future>
#include <memory>

#include "base/file.hpp"

namespace quillmere::app::ui {

QtWindowSide::QtWindowSide(App& app, PreviewWindow& window, activity::Store& input,
                           std::function<bool()> settingsFocused)
    : app_(app),
      window_(&window),
      input_(input),
      settingsFocused_(std::move(settingsFocused)),
      context_(new QObject()) {}

QtWindowSide::~QtWindowSide() { delete context_; }

namespace {

// Closures are handed to the UI thread under this lock, which the UI thread takes before it
// reads them: the hand-over is then ordered for every checker, not only inside the toolkit's
// queue.
std::mutex& handOverLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void QtWindowSide::post(std::function<void()> fn) {
  std::lock_guard lock(handOverLock());
  QMetaObject::invokeMethod(
      context_,
      [fn = std::move(fn)] {
        { std::lock_guard taken(handOverLock()); }
        fn();
      },
      Qt::QueuedConnection);
}

void QtWindowSide::showPreview(PreviewShow request) {
  post([w = window_, request = std::move(request)] {
    if (w) w->showPreview(request);
  });
}

void QtWindowSide::hidePreview(std::string source) {
  post([w = window_, source = std::move(source)] {
    if (w) w->hidePreview(source);
  });
}

void QtWindowSide::hidePreviewWindow() {
  post([w = window_] {
    if (w) w->hideWindow();
  });
}

void QtWindowSide::redrawSettings() {
  std::function<void()> redraw;
  {
    std::lock_guard lock(app_.mu);
    redraw = app_.redrawSettings;
  }
  if (redraw) redraw();
}

template <class Answer>
Answer QtWindowSide::ask(const std::function<Answer()>& question, Answer otherwise) {
  if (QThread::currentThread() == context_->thread()) return question();
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  post([answer, question] { answer->set_value(question()); });
  // A UI thread that is busy or already gone gives the safe answer: the caller never waits long.
  if (future.wait_for(answerLimit) != std::future_status::ready) return otherwise;
  return future.get();
}

bool QtWindowSide::interactingWithPreview() {
  const activity::State input = input_.Current();
  const auto now = app_.clock.Now();
  return ask<bool>([w = window_, input, now] { return w && w->interacting(input, now); }, false);
}

bool QtWindowSide::previewHasOwnFocus() {
  return ask<bool>(
      [w = window_, focused = settingsFocused_] { return w && w->visible() && !(focused && focused()); }, false);
}

void QtWindowSide::setUpdateHooks(UpdateHooks hooks) { hooks_ = std::move(hooks); }

void QtWindowSide::showUpdateInTray(std::string label) {
  post([this, label = std::move(label)] {
    if (hooks_.showUpdate) hooks_.showUpdate(label);
  });
}

WindowSide::SettingsFacts QtWindowSide::settingsFacts() {
  return ask<SettingsFacts>([this] { return hooks_.settingsFacts ? hooks_.settingsFacts() : SettingsFacts{}; },
                            SettingsFacts{});
}

bool QtWindowSide::quitForRelaunch() {
  if (!hooks_.quit) return false;
  hooks_.quit();
  return true;
}

void QtWindowSide::showInFolder(std::filesystem::path file) {
  post([this, file = std::move(file)] {
    if (hooks_.showInFolder) {
      hooks_.showInFolder(file);
      return;
    }
    // The file manager opens the folder the file is in.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(base::PathText(file.parent_path()))));
  });
}

}  // namespace quillmere::app::ui
