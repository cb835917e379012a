// The sparkle on the screen, driven by hand: where it goes, how big it is, and when its frames
// start, stop and fade.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>

#include "indicator/indicator.hpp"
#include "support/fake_window.hpp"
#include "support/manual_clock.hpp"

namespace quillmere::indicator {
namespace {

using namespace std::chrono_literals;
using Pixel = std::array<int, 4>;

Pixel centreOf(const Image& image) {
  const auto c = static_cast<std::size_t>(image.size / 2);
  const auto i = (c * static_cast<std::size_t>(image.size) + c) * 4;
  return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

// A caret whose sparkle anchor is (127, 52) units.
constexpr Rect kCaret{100, 50, 20, 16};

struct Stage {
  explicit Stage(double scale = 1) : window({Monitor{0, 0, 3840, 2160, scale}}), sparkle(window, clock) {}

  // Runs the frame timer for d, a tick every frame interval.
  void Run(base::Duration d) {
    for (base::Duration passed{}; passed < d && sparkle.TimerRunning(); passed += kFrameInterval) {
      clock.Advance(kFrameInterval);
      sparkle.Tick();
    }
  }
  Image LastImage() const { return window.Drawings().back().image; }

  testing::ManualClock clock;
  FakeWindow window;
  Animator sparkle;
};

TEST(Animator, SizeAndPlaceFollowTheMonitorScale) {
  struct Case {
    double scale;
    int size;
    double radius;
    int left;
    int top;
  };
  const Case cases[] = {
      {1, 28, 10, 113, 38},
      {1.5, 42, 15, 170, 57},  // anchor (190.5, 78): 169.5 rounds away from zero
      {1.25, 35, 12.5, 141, 48},
      {2, 56, 20, 226, 76},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scale " << c.scale);
    Stage stage(c.scale);
    stage.sparkle.Apply({.show = true, .at = kCaret, .state = State::Busy});
    EXPECT_EQ(stage.sparkle.Size(), c.size);
    EXPECT_DOUBLE_EQ(stage.sparkle.Radius(), c.radius);
    const auto drawn = stage.window.Drawings();
    ASSERT_EQ(drawn.size(), 1u);  // the first frame, drawn at once
    EXPECT_EQ(drawn[0].image.size, c.size);
    EXPECT_EQ(drawn[0].left, c.left);
    EXPECT_EQ(drawn[0].top, c.top);
    EXPECT_EQ(stage.window.Shows(), 1);
    EXPECT_EQ(stage.window.Raises(), 1);
    EXPECT_TRUE(stage.sparkle.TimerRunning());
  }
}

TEST(Animator, NonsenseRectangleStillPlacesTheWindow) {
  Stage stage;
  stage.sparkle.Apply({.show = true, .at = {std::nan(""), -HUGE_VAL, 1e308, 0}, .state = State::Busy});
  ASSERT_EQ(stage.window.Drawings().size(), 1u);
  EXPECT_EQ(stage.LastImage().size, 28);
}

TEST(Animator, BusyRunsUntilHiddenThenFadesOut) {
  Stage stage;
  stage.sparkle.Apply({.show = true, .at = kCaret, .state = State::Busy});
  stage.Run(10s);
  ASSERT_TRUE(stage.sparkle.TimerRunning());
  EXPECT_GE(stage.window.Drawings().size(), 600u);

  stage.sparkle.Apply(Request{});
  EXPECT_TRUE(stage.sparkle.FadingOut());
  EXPECT_EQ(centreOf(stage.LastImage()), (Pixel{245, 184, 61, 255}));  // the fade starts opaque, upright
  stage.clock.Advance(125ms);
  stage.sparkle.Tick();
  EXPECT_EQ(centreOf(stage.LastImage()), (Pixel{122, 92, 30, 127}));
  stage.Run(1s);
  EXPECT_FALSE(stage.sparkle.TimerRunning());
  EXPECT_FALSE(stage.sparkle.Shown());
  EXPECT_EQ(stage.window.Hides(), 1);
  EXPECT_FALSE(stage.window.Visible());
}

TEST(Animator, SuccessAndFailureStopAndKeepTheirLastFrame) {
  struct Case {
    State state;
    base::Duration length;
  };
  for (const auto& c : {Case{State::Success, 320ms}, Case{State::Failure, 400ms}}) {
    SCOPED_TRACE(static_cast<int>(c.state));
    Stage stage;
    stage.sparkle.Apply({.show = true, .at = kCaret, .state = c.state});
    stage.Run(c.length - kFrameInterval);
    EXPECT_TRUE(stage.sparkle.TimerRunning());
    stage.Run(2 * kFrameInterval);
    EXPECT_FALSE(stage.sparkle.TimerRunning());
    const auto frames = stage.window.Drawings().size();
    EXPECT_EQ(stage.LastImage().pixels, Sparkle(28, c.state, 10, 0, 1, 1).pixels);
    EXPECT_TRUE(stage.window.Visible());  // stays until hidden
    stage.Run(1s);
    EXPECT_EQ(stage.window.Drawings().size(), frames);
  }
}

TEST(Animator, HideRequests) {
  Stage stage;
  // Hiding what is not shown does nothing.
  stage.sparkle.Apply(Request{});
  EXPECT_TRUE(stage.window.Drawings().empty());
  EXPECT_EQ(stage.window.Hides(), 0);
  EXPECT_FALSE(stage.sparkle.TimerRunning());

  // A second hide while fading does not start the fade again.
  stage.sparkle.Apply({.show = true, .at = kCaret, .state = State::Busy});
  stage.sparkle.Apply(Request{});
  stage.clock.Advance(200ms);
  stage.sparkle.Apply(Request{});
  stage.clock.Advance(60ms);
  stage.sparkle.Tick();
  EXPECT_FALSE(stage.sparkle.Shown());
  EXPECT_EQ(stage.window.Hides(), 1);
}

TEST(Animator, ShowWhileFadingCancelsTheFade) {
  Stage stage;
  stage.sparkle.Apply({.show = true, .at = kCaret, .state = State::Busy});
  stage.sparkle.Apply(Request{});
  stage.clock.Advance(100ms);
  stage.sparkle.Tick();
  stage.sparkle.Apply({.show = true, .at = {300, 300, 0, 0}, .state = State::Failure});
  EXPECT_FALSE(stage.sparkle.FadingOut());
  EXPECT_EQ(stage.sparkle.CurrentState(), State::Failure);
  EXPECT_EQ(centreOf(stage.LastImage()), (Pixel{255, 59, 48, 255}));
  EXPECT_EQ(stage.window.Drawings().back().left, 293);
  EXPECT_EQ(stage.window.Shows(), 1);  // it never went away
  EXPECT_EQ(stage.window.Raises(), 2);
  stage.Run(5s);  // the failure look runs its course and stays
  EXPECT_TRUE(stage.window.Visible());
  EXPECT_EQ(stage.window.Hides(), 0);
}

TEST(ToPhysical, NearestMonitorGivesTheScale) {
  const Monitor side[] = {{0, 0, 1920, 1080, 1}, {1920, 0, 3840, 1080, 1.5}};
  const Monitor gap[] = {{0, 0, 1000, 1000, 1}, {1100, 0, 2100, 1000, 2}};
  const Monitor odd[] = {{0, 0, 100, 100, 0}, {200, 0, 300, 100, std::nan("")}};
  struct Case {
    std::span<const Monitor> monitors;
    double x;
    double y;
    PhysicalPoint want;
  };
  const Case cases[] = {
      {side, 100, 100, {100, 100, 1}},
      {side, 2000, 100, {3000, 150, 1.5}},   // inside the second
      {side, 1920, 100, {1920, 100, 1}},     // on both: the first wins
      {side, 1950, 1200, {2925, 1800, 1.5}}, // below both: nearer to the second once scaled
      {gap, 1040, 500, {2080, 1000, 2}},     // 40 from the first, 60 / 2 from the second
      {gap, 1020, 500, {1020, 500, 1}},
      {{}, 77, 88, {77, 88, 1}},             // no monitor at all
      {odd, 250, 50, {250, 50, 1}},          // a monitor without a usable scale counts as 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    const auto p = ToPhysical(c.monitors, c.x, c.y);
    EXPECT_DOUBLE_EQ(p.x, c.want.x);
    EXPECT_DOUBLE_EQ(p.y, c.want.y);
    EXPECT_DOUBLE_EQ(p.scale, c.want.scale);
  }
}

}  // namespace
}  // namespace quillmere::indicator
