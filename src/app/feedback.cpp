#include "app/feedback.hpp"

#include <mutex>

namespace quillmere::app {

struct Feedback::State {
  base::Clock& clock;
  FeedbackView& view;
  mutable std::mutex mu;
  std::uint64_t id = 0;
  Phase phase = Phase::Idle;
  std::optional<capture::Rect> caret;
  std::shared_ptr<base::Timer> timer;  // the 150 ms start or the 700 ms end
  std::shared_ptr<base::Timer> guard;  // the 2 s wait for the loop to settle

  State(base::Clock& c, FeedbackView& v) : clock(c), view(v) {}

  void stopTimers() {
    if (timer) timer->Stop();
    if (guard) guard->Stop();
    timer.reset();
    guard.reset();
  }

  // Runs fn on a timer thread with the lock held, unless the feedback is gone.
  static std::shared_ptr<base::Timer> after(const std::shared_ptr<State>& self, base::Duration d,
                                            std::function<void(State&)> fn) {
    std::weak_ptr<State> weak = self;
    return self->clock.AfterFunc(d, [weak, fn = std::move(fn)] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        fn(*s);
      }
    });
  }

  void busyFeedback(std::uint64_t cycle) {
    if (cycle != id || (phase != Phase::Begun && phase != Phase::Returned)) return;
    if (caret) view.ShowIndicator(SparkleLook::Busy, *caret);
    view.PlayTraySparkle(SparkleLook::Busy);
  }

  void endFeedbackLocked(const std::shared_ptr<State>& self, FeedbackOutcome outcome) {
    stopTimers();
    if (outcome == FeedbackOutcome::Nothing) {
      phase = Phase::Idle;
      view.HideIndicator();
      view.RestoreTray();
      return;
    }
    phase = Phase::ShowingResult;
    const auto look = outcome == FeedbackOutcome::Failure ? SparkleLook::Failure : SparkleLook::Success;
    if (caret) view.ShowIndicator(look, *caret);
    view.PlayTraySparkle(look);
    const std::uint64_t cycle = id;
    timer = after(self, kResultLook, [cycle](State& s) {
      if (s.id != cycle || s.phase != Phase::ShowingResult) return;
      s.phase = Phase::Idle;
      s.view.HideIndicator();
      s.view.RestoreTray();
    });
  }
};

Feedback::Feedback(base::Clock& clock, FeedbackView& view) : state_(std::make_shared<State>(clock, view)) {}

Feedback::~Feedback() {
  std::lock_guard lock(state_->mu);
  state_->stopTimers();
}

std::uint64_t Feedback::beginFeedback(std::optional<capture::Rect> caret) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  const std::uint64_t cycle = ++s.id;
  s.phase = Phase::Begun;
  s.caret = caret;
  s.stopTimers();
  s.timer = State::after(state_, kBusyDelay, [cycle](State& st) { st.busyFeedback(cycle); });
  return cycle;
}

void Feedback::translatedFeedback(std::uint64_t id, bool cancelled) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (id != s.id || s.phase != Phase::Begun) return;
  if (cancelled) {
    s.endFeedbackLocked(state_, FeedbackOutcome::Nothing);
    return;
  }
  s.phase = Phase::Returned;
  std::weak_ptr<State> weak = state_;
  s.guard = State::after(state_, kSettleGuard, [id, weak](State& st) {
    if (st.id != id || st.phase != Phase::Returned) return;
    if (auto self = weak.lock()) st.endFeedbackLocked(self, FeedbackOutcome::Nothing);
  });
}

void Feedback::settleFeedback(FeedbackOutcome outcome) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.phase != Phase::Returned) return;
  s.endFeedbackLocked(state_, outcome);
}

Feedback::Phase Feedback::phase() const {
  std::lock_guard lock(state_->mu);
  return state_->phase;
}

}  // namespace quillmere::app
