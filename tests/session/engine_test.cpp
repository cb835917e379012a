#include "session/engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/manual_clock.hpp"

namespace quillmere::session {
namespace {

using namespace std::chrono_literals;
using Reply = std::expected<std::string, translate::Error>;

// An observation the gate found ready, in one field.
Snapshot obs(std::string text, std::uint64_t version = 1) {
  Snapshot s;
  s.Identity = "812:[42 655 4 7]";
  s.Text = std::move(text);
  s.Before = "context";
  s.PreviewOnly = true;
  s.ActivityVersion = version;
  return s;
}

// An engine on a hand-driven clock whose translator and deliveries are recorded. The translator
// runs on the engine's worker threads, so the waits below are bounded in real time.
class EngineTest : public ::testing::Test {
 protected:
  void make(base::Duration delay = 700ms) {
    engine_.emplace(
        delay,
        [this](const base::CancelToken& token, const Snapshot& s) -> Reply {
          {
            std::lock_guard lock(mu_);
            calls_.push_back(s.Text);
            tokens_.push_back(token);
          }
          cv_.notify_all();
          return reply_ ? reply_(token, s) : Reply("T:" + s.Text);
        },
        [this](Result r) {
          {
            std::lock_guard lock(mu_);
            results_.push_back(std::move(r));
          }
          cv_.notify_all();
        },
        clock_);
  }

  // Ends the engine, joining its workers, so that the records are final.
  void finish() { engine_.reset(); }

  bool waitCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }
  bool waitResults(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return results_.size() >= n; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Result> results() {
    std::lock_guard lock(mu_);
    return results_;
  }

  // Makes the translator block until release() and report whether its token was cancelled by
  // then; it ignores the token while blocked, like a reply already on its way.
  void blockTranslator() {
    reply_ = [this](const base::CancelToken& token, const Snapshot& s) -> Reply {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      sawCancel_ = token.Done();
      return "late:" + s.Text;
    };
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  testing::ManualClock clock_;
  std::function<Reply(const base::CancelToken&, const Snapshot&)> reply_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<base::CancelToken> tokens_;
  std::vector<Result> results_;
  bool released_ = false;
  bool sawCancel_ = false;
  std::optional<Engine> engine_;
};

TEST_F(EngineTest, WaitsForThePauseAfterTheLastChange) {
  make(700ms);
  engine_->Observe(obs("a"), false);
  clock_.Advance(100ms);
  engine_->Observe(obs("ab", 2), false);
  clock_.Advance(100ms);
  engine_->Observe(obs("abc", 3), false);
  clock_.Advance(699ms);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(clock_.Pending(), 1u);

  clock_.Advance(1ms);
  ASSERT_TRUE(waitResults(1));
  finish();
  EXPECT_EQ(calls(), std::vector<std::string>{"abc"});
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Snapshot, obs("abc", 3));
  EXPECT_EQ(r[0].Text, "T:abc");
  EXPECT_FALSE(r[0].Err);
  EXPECT_FALSE(r[0].Manual);
}

TEST_F(EngineTest, IdenticalObservationKeepsThePendingTimer) {
  make(700ms);
  engine_->Observe(obs("a"), false);
  clock_.Advance(400ms);
  engine_->Observe(obs("a"), false);  // the same reading again, no new activity
  clock_.Advance(300ms);              // 700 ms after the first
  ASSERT_TRUE(waitResults(1));
  clock_.Advance(1s);
  finish();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(results().size(), 1u);
}

TEST_F(EngineTest, TranslatedTextIsNotTranslatedAgainUntilItChanges) {
  make(700ms);
  engine_->Observe(obs("hello"), false);
  clock_.Advance(700ms);
  ASSERT_TRUE(waitResults(1));

  // A new activity version alone does not count as new text.
  engine_->Observe(obs("hello", 2), false);
  engine_->Observe(obs("hello", 3), false);
  EXPECT_EQ(clock_.Pending(), 0u);

  engine_->Observe(obs("hellp", 4), false);
  EXPECT_EQ(clock_.Pending(), 1u);
  clock_.Advance(700ms);
  ASSERT_TRUE(waitResults(2));

  // Going back to the first text translates it again: only the last translation is remembered.
  engine_->Observe(obs("hello", 5), false);
  EXPECT_EQ(clock_.Pending(), 1u);
  finish();
  EXPECT_EQ(calls(), (std::vector<std::string>{"hello", "hellp"}));
}

TEST_F(EngineTest, ChangedContextIsNewText) {
  make(700ms);
  engine_->Observe(obs("hello"), false);
  clock_.Advance(700ms);
  ASSERT_TRUE(waitResults(1));
  Snapshot moved = obs("hello", 2);
  moved.Before = "other context";
  engine_->Observe(moved, false);
  EXPECT_EQ(clock_.Pending(), 1u);
}

TEST_F(EngineTest, FailureIsDeliveredAndRetriedOnTheNextObservation) {
  reply_ = [](const base::CancelToken&, const Snapshot&) -> Reply {
    return std::unexpected(translate::Error::Message("service down"));
  };
  make(700ms);
  engine_->Observe(obs("hello"), false);
  clock_.Advance(700ms);
  ASSERT_TRUE(waitResults(1));
  auto r = results();
  ASSERT_TRUE(r[0].Err);
  EXPECT_EQ(r[0].Err->Text(), "service down");
  EXPECT_EQ(r[0].Text, "");

  engine_->Observe(obs("hello", 2), false);
  EXPECT_EQ(clock_.Pending(), 1u);
}

TEST_F(EngineTest, AutomaticRequestsNeedAFieldTextAndTheGate) {
  struct Case {
    const char* name;
    void (*change)(Snapshot&);
  };
  const Case cases[] = {
      {"no field", [](Snapshot& s) { s.Identity.clear(); }},
      {"no text", [](Snapshot& s) { s.Text.clear(); }},
      {"composing", [](Snapshot& s) { s.Composing = s.CompositionKnown = true; }},
      {"gate blocked", [](Snapshot& s) { s.AutoBlocked = true; }},
      {"not ready", [](Snapshot& s) { s.PreviewOnly = false; }},
  };
  make(700ms);
  std::uint64_t v = 0;
  for (const auto& c : cases) {
    Snapshot s = obs("text", ++v);
    c.change(s);
    engine_->Observe(s, false);
    EXPECT_EQ(clock_.Pending(), 0u) << c.name;
  }
  // A field that reports its composition state needs no readiness from the gate.
  Snapshot committed = obs("text", ++v);
  committed.PreviewOnly = false;
  committed.CompositionKnown = true;
  engine_->Observe(committed, false);
  EXPECT_EQ(clock_.Pending(), 1u);
}

TEST_F(EngineTest, ManualRequestSkipsThePauseAndTheGate) {
  make(700ms);
  // Translated automatically first, so the manual request also bypasses the memory of it.
  engine_->Observe(obs("hello"), false);
  clock_.Advance(700ms);
  ASSERT_TRUE(waitResults(1));

  Snapshot s = obs("hello", 2);
  s.AutoBlocked = true;
  s.PreviewOnly = false;
  engine_->Observe(s, true);
  ASSERT_TRUE(waitResults(2));  // no time has passed
  auto r = results();
  EXPECT_TRUE(r[1].Manual);
  EXPECT_EQ(r[1].Snapshot, s);

  // A second identical manual request is not swallowed as a repeated reading.
  engine_->Observe(s, true);
  ASSERT_TRUE(waitResults(3));
}

TEST_F(EngineTest, ManualRequestStartsNothingWhileComposingOrPaused) {
  make(700ms);
  Snapshot composing = obs("hello");
  composing.CompositionKnown = composing.Composing = true;
  engine_->Observe(composing, true);
  engine_->Pause(true);
  engine_->Observe(obs("hello", 2), true);
  finish();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(EngineTest, DelayIsClamped) {
  struct Case {
    base::Duration set;
    base::Duration want;
  };
  const Case cases[] = {{100ms, 300ms}, {9000ms, 5000ms}, {1200ms, 1200ms}, {-5s, 300ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.set).count());
    std::uint64_t before = 0;
    {
      std::lock_guard lock(mu_);
      before = results_.size();
    }
    make(800ms);
    engine_->SetDelay(c.set);
    engine_->Observe(obs("text"), false);
    clock_.Advance(c.want - 1ms);
    EXPECT_EQ(results().size(), before);
    EXPECT_EQ(clock_.Pending(), 1u);
    clock_.Advance(1ms);
    ASSERT_TRUE(waitResults(before + 1));
    finish();
  }
}

TEST_F(EngineTest, ConstructorClampsTheDelayToo) {
  make(0ms);
  engine_->Observe(obs("text"), false);
  clock_.Advance(299ms);
  EXPECT_EQ(clock_.Pending(), 1u);
  clock_.Advance(1ms);
  ASSERT_TRUE(waitResults(1));
}

TEST_F(EngineTest, StaleTranslationIsCancelledAndNotDelivered) {
  struct Case {
    const char* name;
    void (*stale)(Engine&);
  };
  const Case cases[] = {
      {"typing on", [](Engine& e) { e.Observe(obs("hello w", 2), false); }},
      {"settings changed", [](Engine& e) { e.Pause(false); }},
      {"closed", [](Engine& e) { e.Close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      calls_.clear();
      tokens_.clear();
      results_.clear();
      released_ = sawCancel_ = false;
    }
    blockTranslator();
    make(700ms);
    engine_->Observe(obs("hello"), false);
    clock_.Advance(700ms);
    ASSERT_TRUE(waitCalls(1));  // translating
    c.stale(*engine_);
    {
      std::lock_guard lock(mu_);
      EXPECT_TRUE(tokens_[0].Done());
    }
    release();
    finish();
    EXPECT_TRUE(sawCancel_);
    EXPECT_TRUE(results().empty());
  }
}

TEST_F(EngineTest, NewerObservationCancelsAWaitingJob) {
  make(700ms);
  engine_->Observe(obs("hello"), false);
  clock_.Advance(500ms);
  engine_->Observe(obs("hello w", 2), false);
  EXPECT_EQ(clock_.Pending(), 1u);  // the first timer was stopped, not left to fire
  clock_.Advance(700ms);
  ASSERT_TRUE(waitResults(1));
  finish();
  EXPECT_EQ(calls(), std::vector<std::string>{"hello w"});
}

TEST_F(EngineTest, PauseForgetsTheTranslatedTextAndCloseStopsEverything) {
  make(700ms);
  engine_->Observe(obs("hello"), false);
  clock_.Advance(700ms);
  ASSERT_TRUE(waitResults(1));

  // After a settings change the same text is translated again.
  engine_->Pause(false);
  engine_->Observe(obs("hello"), false);
  EXPECT_EQ(clock_.Pending(), 1u);

  engine_->Close();
  EXPECT_EQ(clock_.Pending(), 0u);
  engine_->Observe(obs("hello again", 2), false);
  engine_->Observe(obs("hello again", 3), true);
  clock_.Advance(10s);
  finish();
  EXPECT_EQ(calls(), std::vector<std::string>{"hello"});
}

}  // namespace
}  // namespace quillmere::session
