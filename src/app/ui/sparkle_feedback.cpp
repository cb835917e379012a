#include "app/ui/sparkle_feedback.hpp"

#include <utility>

namespace quillmere::app::ui {

indicator::Rect IndicatorRect(const capture::Rect& caret) {
  return indicator::Rect{.X = caret.X, .Y = caret.Y, .Width = caret.Width, .Height = caret.Height};
}

indicator::State IndicatorState(SparkleLook look) {
  switch (look) {
    case SparkleLook::Success:
      return indicator::State::Success;
    case SparkleLook::Failure:
      return indicator::State::Failure;
    case SparkleLook::Busy:
      break;
  }
  return indicator::State::Busy;
}

SparkleFeedback::SparkleFeedback(indicator::Indicator& indicator, Poster post)
    : indicator_(indicator), post_(std::move(post)) {}

void SparkleFeedback::ShowIndicator(SparkleLook look, const capture::Rect& caret) {
  // The first request opens the sparkle's window and may wait for it: on the UI thread, never
  // under the feedback's lock.
  post_([&indicator = indicator_, state = IndicatorState(look), at = IndicatorRect(caret)] {
    indicator.Show(state, at);
  });
}

void SparkleFeedback::HideIndicator() {
  post_([&indicator = indicator_] {
    if (indicator.Started()) indicator.Hide();
  });
}

// The tray icon's frames join here once the program has a tray icon; until then the sparkle
// beside the caret is the only feedback.
void SparkleFeedback::PlayTraySparkle(SparkleLook) {}

void SparkleFeedback::RestoreTray() {}

}  // namespace quillmere::app::ui
