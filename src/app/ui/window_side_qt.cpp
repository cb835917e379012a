#include "app/ui/window_side_qt.hpp"

#include <QCoreApplication>
#include <QThread>
#include <future>
#include <memory>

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

bool QtWindowSide::ask(const std::function<bool()>& question) {
  if (QThread::currentThread() == context_->thread()) return question();
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  post([answer, question] { answer->set_value(question()); });
  // A UI thread that is busy or already gone counts as "no": the loop never waits for long.
  if (future.wait_for(answerLimit) != std::future_status::ready) return false;
  return future.get();
}

bool QtWindowSide::interactingWithPreview() {
  const activity::State input = input_.Current();
  const auto now = app_.clock.Now();
  return ask([w = window_, input, now] { return w && w->interacting(input, now); });
}

bool QtWindowSide::previewHasOwnFocus() {
  return ask([w = window_, focused = settingsFocused_] {
    return w && w->visible() && !(focused && focused());
  });
}

}  // namespace quillmere::app::ui
