#include "app/feedback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/manual_clock.hpp"

namespace quillmere::app {
namespace {

using namespace std::chrono_literals;

// Records what the feedback asked of the windows, one word per call.
class RecordingView final : public FeedbackView {
 public:
  void ShowIndicator(SparkleLook look, const capture::Rect& caret) override {
    calls.push_back("show " + name(look) + " at " + std::to_string(static_cast<int>(caret.X)));
  }
  void HideIndicator() override { calls.push_back("hide"); }
  void PlayTraySparkle(SparkleLook look) override { calls.push_back("tray " + name(look)); }
  void RestoreTray() override { calls.push_back("restore"); }

  std::vector<std::string> take() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;

 private:
  static std::string name(SparkleLook l) {
    return l == SparkleLook::Busy ? "busy" : l == SparkleLook::Success ? "success" : "failure";
  }
};

using Calls = std::vector<std::string>;

class FeedbackTest : public ::testing::Test {
 protected:
  testing::ManualClock clock;
  RecordingView view;
  Feedback feedback{clock, view};
  const capture::Rect caret{40, 100, 1, 18};
};

TEST_F(FeedbackTest, AFastResultShowsOnlyTheSuccessLook) {
  const auto id = feedback.beginFeedback(caret);
  clock.Advance(100ms);
  feedback.translatedFeedback(id, false);
  feedback.settleFeedback(FeedbackOutcome::Success);
  EXPECT_EQ(view.take(), (Calls{"show success at 40", "tray success"}));
  clock.Advance(699ms);
  EXPECT_TRUE(view.take().empty());
  clock.Advance(1ms);
  EXPECT_EQ(view.take(), (Calls{"hide", "restore"}));
  EXPECT_EQ(feedback.phase(), Feedback::Phase::Idle);
  clock.Advance(10s);  // the busy timer of the cycle was stopped
  EXPECT_TRUE(view.take().empty());
}

TEST_F(FeedbackTest, ASlowTranslationShowsBusyAndEndsQuietlyWhenNeverSettled) {
  const auto id = feedback.beginFeedback(caret);
  clock.Advance(149ms);
  EXPECT_TRUE(view.take().empty());
  clock.Advance(1ms);
  EXPECT_EQ(view.take(), (Calls{"show busy at 40", "tray busy"}));
  clock.Advance(2850ms);
  feedback.translatedFeedback(id, false);
  EXPECT_EQ(feedback.phase(), Feedback::Phase::Returned);
  clock.Advance(1999ms);
  EXPECT_TRUE(view.take().empty());
  clock.Advance(1ms);
  EXPECT_EQ(view.take(), (Calls{"hide", "restore"}));
  feedback.settleFeedback(FeedbackOutcome::Success);  // too late: nothing more
  EXPECT_TRUE(view.take().empty());
}

TEST_F(FeedbackTest, ANewCycleTakesOverAndTheOldOnesCallsDoNothing) {
  const auto first = feedback.beginFeedback(caret);
  clock.Advance(200ms);
  EXPECT_EQ(view.take(), (Calls{"show busy at 40", "tray busy"}));
  const auto second = feedback.beginFeedback(capture::Rect{300, 100, 1, 18});
  feedback.translatedFeedback(first, false);  // the first call returns late: ignored
  EXPECT_EQ(feedback.phase(), Feedback::Phase::Begun);
  clock.Advance(150ms);
  EXPECT_EQ(view.take(), (Calls{"show busy at 300", "tray busy"}));
  feedback.translatedFeedback(second, false);
  feedback.settleFeedback(FeedbackOutcome::Failure);
  EXPECT_EQ(view.take(), (Calls{"show failure at 300", "tray failure"}));
  clock.Advance(700ms);
  EXPECT_EQ(view.take(), (Calls{"hide", "restore"}));
}

TEST_F(FeedbackTest, CancelledOrDroppedResultsEndWithoutALook) {
  const auto id = feedback.beginFeedback(caret);
  clock.Advance(200ms);
  view.take();
  feedback.translatedFeedback(id, true);
  EXPECT_EQ(view.take(), (Calls{"hide", "restore"}));
  EXPECT_EQ(feedback.phase(), Feedback::Phase::Idle);

  const auto next = feedback.beginFeedback(caret);
  feedback.translatedFeedback(next, false);
  feedback.settleFeedback(FeedbackOutcome::Nothing);
  EXPECT_EQ(view.take(), (Calls{"hide", "restore"}));
  clock.Advance(5s);  // neither the busy timer nor the guard fires afterwards
  EXPECT_TRUE(view.take().empty());
}

TEST_F(FeedbackTest, WithoutACaretOnlyTheTrayAnimates) {
  const auto id = feedback.beginFeedback(std::nullopt);
  clock.Advance(150ms);
  feedback.translatedFeedback(id, false);
  feedback.settleFeedback(FeedbackOutcome::Success);
  clock.Advance(700ms);
  EXPECT_EQ(view.take(), (Calls{"tray busy", "tray success", "hide", "restore"}));
}

TEST_F(FeedbackTest, SettleOnlyCountsAfterTheTranslationReturned) {
  feedback.settleFeedback(FeedbackOutcome::Success);  // idle
  feedback.beginFeedback(caret);
  feedback.settleFeedback(FeedbackOutcome::Success);  // still translating
  EXPECT_TRUE(view.take().empty());
  EXPECT_EQ(feedback.phase(), Feedback::Phase::Begun);
}

}  // namespace
}  // namespace quillmere::app
