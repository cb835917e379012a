#pragma once

// The preview card: a small frameless window beside the caret that shows the translation of what
// the user just wrote, never takes the keyboard from the field being typed in, and offers
// replacing, copying, the output style, the automatic toggle, retrying, the settings and
// closing. PreviewWindow keeps the card (recreated when it must move to another display) and
// runs its operations on the UI thread; the card's state lives in the application record.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "activity/activity.hpp"
#include "app/app.hpp"
#include "app/preview.hpp"
#include "app/window_side.hpp"

class QLabel;
class QScreen;
class QScrollArea;

namespace quillmere::app::ui {

class PreviewWindow;
class CardButton;
class CardStyleButton;
class CardDragArea;
class CardLabel;
class CardDot;

// What the card's buttons start outside the card. Replacing and the automatic toggle run on a
// worker; opening the settings runs on the UI thread. Unset entries do nothing, except
// replaceBrowser, which asks the browser bridge.
struct PreviewCallbacks {
  std::function<void(const std::string& text, std::uint64_t workVersion, bool both,
                     const capture::Snapshot& expected)>
      replaceNative;
  std::function<void(bool both)> replaceBrowser;
  std::function<void()> toggleAutomatic;
  std::function<void()> openSettings;
};

// The card's window and its view, drawn from the application record.
class PreviewCard final : public QWidget {
 public:
  PreviewCard(App& app, PreviewWindow& owner);

  // Draws the card from the record again and fits its height; UI thread only.
  void refresh();

  // The body's text label (for a selection), the style button and the buttons by name.
  QLabel* bodyLabel() const { return body_; }

  // The window that had the keyboard when the card was shown: should the platform activate the
  // card anyway, the keyboard goes back there.
  void keepKeyboardWith(QWindow* window) { keyboardOwner_ = window; }

  // The platform's settings of a card that is never activated and has no taskbar entry, applied
  // once, before the card is first shown (its native window is made then, not at start-up).
  void configureNative();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fit(const PreviewView& view);
  void bodyReleased(QPoint at);
  void setBodyHover(bool hover);

  App& app_;
  PreviewWindow& owner_;
  bool configured_ = false;
  PreviewView view_;
  CardButton* auto_;
  QWidget* noticeRow_;
  CardDot* noticeDot_;
  CardLabel* notice_;
  CardLabel* pair_;
  CardStyleButton* style_;
  CardDragArea* drag_;
  CardButton* retry_;
  CardButton* settings_;
  CardButton* replace_;
  CardButton* replaceBoth_;
  CardButton* copy_;
  CardButton* copyBoth_;
  CardButton* close_;
  QLabel* original_;
  QScrollArea* scroll_;
  QWidget* errorRow_;
  QLabel* errorIcon_;
  QLabel* errorText_;
  QLabel* body_;
  bool pressed_ = false;  // a primary-button press on the body is in progress
  QPoint pressAt_;
  bool hover_ = false;
  QString originalShown_;
  QPointer<QWindow> keyboardOwner_;
};

class PreviewWindow final : public QObject {
 public:
  PreviewWindow(App& app, PreviewCallbacks callbacks);
  ~PreviewWindow() override;
  PreviewWindow(const PreviewWindow&) = delete;
  PreviewWindow& operator=(const PreviewWindow&) = delete;

  // The current window; it changes when the card moves to another display.
  PreviewCard* card() const { return card_; }

  // The operations the monitor loop and the bridge post; UI thread.
  void showPreview(const PreviewShow& request);
  void hidePreview(const std::string& source);
  // Hides the window and lets no preview be current. Any thread.
  void dismissPreview();
  // Hides the window only.
  void hideWindow();
  // Places the card beside the anchor inside its display's work area.
  void positionAnchor(const placement::Rect& anchor, bool field);

  // The view's actions; UI thread.
  void choosePreviewStyle(std::uint64_t workVersion, const std::string& source,
                          const std::string& style);
  void copyPreview(const std::string& text, std::uint64_t workVersion, bool both);
  void resizePreview(std::uint64_t workVersion, const std::string& text, int fit);
  void act(PreviewAction action);
  void replace(bool both);
  void toggleAutomatic();

  // Retitles the window and redraws it in the current interface language; UI thread.
  void retitle();
  // Asks the card to redraw from the record. Any thread; never blocks.
  void redraw();

  // Whether the user is working in the card: it has the keyboard focus, or the pointer is over
  // it while the user is not typing. UI thread.
  bool interacting(const activity::State& input, base::TimePoint now) const;
  bool visible() const;

  // Waits until the workers the card started have finished (tests and shutdown).
  void waitForWorkers();

  // The copied and notice timers, armed by the view.
  void redrawAt(std::shared_ptr<base::Timer>& slot, base::TimePoint when);
  std::shared_ptr<base::Timer> copiedTimer;
  std::shared_ptr<base::Timer> noticeTimer;

 private:
  struct Poster;
  struct Worker;

  void createPreviewAt(int x, int y, int height);
  void preparePreview(const std::string& sourceText, const std::string& text, bool error,
                      QScreen* display);
  void startWorker(std::function<void()> work);

  App& app_;
  PreviewCallbacks callbacks_;
  QPointer<PreviewCard> card_;
  std::shared_ptr<Poster> poster_;
  std::mutex workersMu_;
  std::list<Worker> workers_;
};

// The display nearest to a point in screen points (distance 0 inside it).
QScreen* NearestScreen(QPoint point);

}  // namespace quillmere::app::ui
