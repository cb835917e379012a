#pragma once

// The busy feedback: while a translation runs, and briefly when it ends, a sparkle beside the
// caret and on the tray icon. A small state machine on the clock interface decides when the
// busy look appears (only when the translation is still running 150 ms after it began, so
// cached results show no busy animation), which look ends a cycle (success or failure, for
// 700 ms) and when the sparkle goes away (2 s after the translation returned when nobody
// settled the cycle).

#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "capture/snapshot.hpp"

namespace quillmere::app {

// The sparkle's looks.
enum class SparkleLook { Busy = 0, Success = 1, Failure = 2 };

// How the monitor loop settles a cycle once it has handled the result.
enum class FeedbackOutcome { Nothing = 0, Success = 1, Failure = 2 };

// What the feedback asks of the windows. Called from the caller's thread or a timer thread with
// the feedback's lock held: an implementation only posts the work to the UI thread, never
// blocks and never calls back into the feedback.
class FeedbackView {
 public:
  virtual ~FeedbackView() = default;
  // Shows the sparkle in a look beside the caret rectangle (device-independent units).
  virtual void ShowIndicator(SparkleLook look, const capture::Rect& caret) = 0;
  // Hides the sparkle; nothing when it was never shown in this run.
  virtual void HideIndicator() = 0;
  // Plays the look on the tray icon, when there is a tray icon.
  virtual void PlayTraySparkle(SparkleLook look) = 0;
  // Puts the tray icon's own image back, when there is a tray icon.
  virtual void RestoreTray() = 0;
};

class Feedback {
 public:
  // Timings of a cycle.
  static constexpr auto kBusyDelay = std::chrono::milliseconds(150);
  static constexpr auto kResultLook = std::chrono::milliseconds(700);
  static constexpr auto kSettleGuard = std::chrono::seconds(2);

  Feedback(base::Clock& clock, FeedbackView& view);
  ~Feedback();
  Feedback(const Feedback&) = delete;
  Feedback& operator=(const Feedback&) = delete;

  // A translation starts; the caret is where the sparkle goes (none: the tray only). Returns the
  // new cycle's number; a begin takes over from any earlier cycle.
  std::uint64_t beginFeedback(std::optional<capture::Rect> caret);
  // The translation call of cycle id returned; cancelled when its token was cancelled.
  void translatedFeedback(std::uint64_t id, bool cancelled);
  // The monitor loop handled the result of the cycle that returned.
  void settleFeedback(FeedbackOutcome outcome);

  // Phases of a cycle, for tests and diagnostics.
  enum class Phase { Idle = 0, Begun = 1, Returned = 2, ShowingResult = 3 };
  Phase phase() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::app
