#pragma once

// The busy feedback shown by the real sparkle: the feedback's requests are carried to the UI
// thread, where the sparkle beside the caret is shown in its look or hidden. The tray half does
// nothing yet: there is no tray icon until the tray arrives, and then its frames are played here.

#include <functional>

#include "app/feedback.hpp"
#include "indicator/indicator.hpp"

namespace quillmere::app::ui {

// The caret rectangle of a reading as the sparkle's rectangle (both in device-independent units).
indicator::Rect IndicatorRect(const capture::Rect& caret);

// The sparkle's state for a look.
indicator::State IndicatorState(SparkleLook look);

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
  // Nothing until the tray icon exists.
  void PlayTraySparkle(SparkleLook look) override;
  void RestoreTray() override;

 private:
  indicator::Indicator& indicator_;
  Poster post_;
};

}  // namespace quillmere::app::ui
