#pragma once

// The busy feedback shown by the real sparkle: the feedback's requests are carried to the UI
// thread, where the sparkle beside the caret is shown in its look or hidden, and the same star
// is played on the tray icon.

#include <QByteArray>
#include <QPointer>
#include <functional>
#include <memory>

#include "app/feedback.hpp"
#include "indicator/indicator.hpp"

namespace quillmere::app::ui {

// The caret rectangle of a reading as the sparkle's rectangle (both in device-independent units).
indicator::Rect IndicatorRect(const capture::Rect& caret);

// The sparkle's state for a look.
indicator::State IndicatorState(SparkleLook look);

// The tray icon (PNG) with the star of the state drawn into its top-right corner, turned by
// angle, scaled by scale and faded by opacity. An icon that cannot be decoded, or a result that
// cannot be encoded, gives the icon back unchanged.
QByteArray WithSparkle(const QByteArray& icon, indicator::State state, double angle, double scale, double opacity);

class Tray;

class SparkleFeedback final : public FeedbackView {
 public:
  // Runs work on the UI thread later, never blocking (the window side's post).
  using Poster = std::function<void(std::function<void()>)>;

  // The indicator must outlive every piece of work posted through post.
  SparkleFeedback(indicator::Indicator& indicator, Poster post);

  void ShowIndicator(SparkleLook look, const capture::Rect& caret) override;
  // Hides the sparkle only when it was ever started: hiding a sparkle that never showed must not
  // start its thread and window.
  void HideIndicator() override;
  // Played on the tray icon once there is one.
  void PlayTraySparkle(SparkleLook look) override;
  void RestoreTray() override;

  // The tray whose icon plays the looks; UI thread. Without one only the caret's sparkle shows.
  void attachTray(Tray* tray);

 private:
  indicator::Indicator& indicator_;
  Poster post_;
  // Read and written on the UI thread only; shared with the work posted there.
  std::shared_ptr<QPointer<Tray>> tray_ = std::make_shared<QPointer<Tray>>();
};

}  // namespace quillmere::app::ui
