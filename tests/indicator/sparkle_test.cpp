// The sparkle's image and its animations' time lines.
#include <gtest/gtest.h>

#include <QImage>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "base/process.hpp"
#include "indicator/sparkle.hpp"

namespace quillmere::indicator {
namespace {

using namespace std::chrono_literals;
using Pixel = std::array<int, 4>;

constexpr double kPi = std::numbers::pi;

Pixel pixelAt(const Image& image, int x, int y) {
  const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.size) + static_cast<std::size_t>(x)) * 4;
  return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

TEST(At, FollowsEachStatesTimeLine) {
  struct Case {
    State state;
    std::chrono::milliseconds t;
    bool done;
    double angle;
    double scale;
    double opacity;
  };
  const Case cases[] = {
      // Busy: one turn per 1.6 s, opacity down to 0.45 and back every 1.2 s, never done.
      {State::Busy, 0ms, false, 0, 1, 1},
      {State::Busy, 400ms, false, kPi / 2, 1, 1 - 0.55 * 2 / 3},
      {State::Busy, 600ms, false, 0.75 * kPi, 1, 0.45},
      {State::Busy, 900ms, false, 1.125 * kPi, 1, 0.725},
      {State::Busy, 1600ms, false, 0, 1, 1 - 0.55 * 2 / 3},
      {State::Busy, 60300ms, false, 2 * kPi * 1.1 / 1.6, 1, 0.725},
      {State::Busy, -500ms, false, 0, 1, 1},
      // Success: grows from 0.7 to 1.25 and back, then rests at full size.
      {State::Success, 0ms, false, 0, 0.7, 1},
      {State::Success, 160ms, false, 0, 1.25, 1},
      {State::Success, 240ms, false, 0, 0.975, 1},
      {State::Success, 319ms, false, 0, 0.7 + 0.55 * 0.001 / 0.16, 1},
      {State::Success, 320ms, true, 0, 1, 1},
      {State::Success, 5s, true, 0, 1, 1},
      // Failure: blinks twice down to 0.15, then rests fully opaque.
      {State::Failure, 0ms, false, 0, 1, 1},
      {State::Failure, 100ms, false, 0, 1, 0.15},
      {State::Failure, 150ms, false, 0, 1, 0.575},
      {State::Failure, 200ms, false, 0, 1, 1},
      {State::Failure, 300ms, false, 0, 1, 0.15},
      {State::Failure, 400ms, true, 0, 1, 1},
      // A state that does not exist has no animation.
      {static_cast<State>(7), 0ms, true, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << static_cast<int>(c.state) << " at " << c.t.count() << " ms");
    const auto f = At(c.state, c.t);
    EXPECT_EQ(f.done, c.done);
    EXPECT_NEAR(f.angle, c.angle, 1e-9);
    EXPECT_NEAR(f.scale, c.scale, 1e-9);
    EXPECT_NEAR(f.opacity, c.opacity, 1e-9);
  }
}

TEST(Sparkle, CentreHasTheStateColourTimesTheOpacity) {
  struct Case {
    State state;
    double opacity;
    Pixel centre;
  };
  const Case cases[] = {
      {State::Busy, 1, {245, 184, 61, 255}},
      {State::Success, 1, {51, 199, 89, 255}},
      {State::Failure, 1, {255, 59, 48, 255}},
      {State::Busy, 0.5, {122, 92, 30, 127}},    // every byte times 0.5, truncated
      {State::Failure, 0.5, {127, 29, 24, 127}},
      {State::Success, 0, {0, 0, 0, 0}},
      {State::Busy, -1, {0, 0, 0, 0}},
      {static_cast<State>(9), 1, {245, 184, 61, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << static_cast<int>(c.state) << " opacity " << c.opacity);
    const auto image = Sparkle(28, c.state, 10, 0, 1, c.opacity);
    ASSERT_EQ(image.size, 28);
    ASSERT_EQ(image.pixels.size(), 28u * 28u * 4u);
    EXPECT_EQ(pixelAt(image, 14, 14), c.centre);
    EXPECT_EQ(pixelAt(image, 13, 13), c.centre);
    EXPECT_EQ(pixelAt(image, 0, 0), (Pixel{0, 0, 0, 0}));
  }
}

TEST(Sparkle, SoftShadowReachesPastThePoints) {
  const auto image = Sparkle(28, State::Busy, 10, 0, 1, 1);
  // The upper point ends 3.5 pixels below the top edge; the blurred shadow reaches beyond it,
  // black and at most 35 % opaque.
  const auto shadow = pixelAt(image, 14, 1);
  EXPECT_EQ(shadow[0], 0);
  EXPECT_EQ(shadow[1], 0);
  EXPECT_EQ(shadow[2], 0);
  EXPECT_GT(shadow[3], 0);
  EXPECT_LE(shadow[3], 89);
  // Every pixel stays premultiplied.
  for (int y = 0; y < 28; ++y) {
    for (int x = 0; x < 28; ++x) {
      const auto p = pixelAt(image, x, y);
      ASSERT_LE(std::max({p[0], p[1], p[2]}), p[3]) << x << "," << y;
    }
  }
}

TEST(Sparkle, PointsFollowTheAngleAndScale) {
  // A big star (radius 100 in 280 × 280, body radius 95, outline 105) so that single pixels
  // tell where its points are.
  enum Kind { Body, Outline, Clear };
  struct Case {
    double angle;
    double scale;
    int x;
    int y;
    Kind kind;
  };
  const double d = 80 / std::numbers::sqrt2;  // 80 pixels from the centre along a diagonal
  const Case cases[] = {
      {0, 1, 140, 60, Body},                  // 80 up the vertical point
      {0, 1, 140, 41, Outline},               // between the body's tip and the outline's
      {0, 1, 140, 20, Clear},                 // beyond the tip
      {kPi / 4, 1, 140, 60, Clear},           // turned: nothing on the axis...
      {kPi / 4, 1, static_cast<int>(140 + d), static_cast<int>(140 - d), Body},  // ...a point on the diagonal
      {0, 0.5, 140, 60, Clear},               // half size: the point ends at 47.5
      {0, 0.5, 140, 100, Body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "angle " << c.angle << " scale " << c.scale << " at " << c.x << "," << c.y);
    const auto p = pixelAt(Sparkle(280, State::Busy, 100, c.angle, c.scale, 1), c.x, c.y);
    switch (c.kind) {
      case Body:
        EXPECT_EQ(p, (Pixel{245, 184, 61, 255}));
        break;
      case Outline:  // white over the shadow: grey levels, well above the shadow's alpha
        EXPECT_EQ(p[0], p[1]);
        EXPECT_EQ(p[1], p[2]);
        EXPECT_GT(p[3], 150);
        break;
      case Clear:  // at most the shadow
        EXPECT_EQ(p[0] + p[1] + p[2], 0);
        EXPECT_LE(p[3], 89);
        break;
    }
  }
}

TEST(Sparkle, NonsenseGivesAnEmptyOrBlankImage) {
  EXPECT_EQ(Sparkle(0, State::Busy, 10, 0, 1, 1).size, 0);
  EXPECT_EQ(Sparkle(-28, State::Busy, 10, 0, 1, 1).size, 0);
  EXPECT_TRUE(Sparkle(kMaxSparkleSize + 1, State::Busy, 10, 0, 1, 1).pixels.empty());
  for (double bad : {std::nan(""), -10.0, HUGE_VAL}) {
    const auto image = Sparkle(28, State::Busy, bad, bad, bad, 1);
    ASSERT_EQ(image.size, 28);
    EXPECT_EQ(pixelAt(image, 14, 14), (Pixel{0, 0, 0, 0}));
  }
}

TEST(Sparkle, DrawsOnTheCallingThreadAlone) {
  // Qt may hand translucent fills of big images to a pool of threads of its own; the sparkle
  // is drawn on the indicator thread only.
  const int before = base::ThreadCount();
  ASSERT_GT(before, 0);
  for (double angle : {0.0, 0.3, 0.6}) Sparkle(kMaxSparkleSize, State::Busy, 360, angle, 1, 0.5);
  EXPECT_EQ(base::ThreadCount(), before);
}

TEST(Blur, TwoPassesOfClippedTruncatedBoxAverages) {
  struct Case {
    int width;
    int height;
    int r;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
  };
  const Case cases[] = {
      // One row: the window is clipped at both ends and the means truncate.
      {4, 1, 1, {0, 0, 0, 255}, {0, 28, 70, 106}},
      {3, 3, 1, {0, 0, 0, 0, 90, 0, 0, 0, 0}, {15, 16, 15, 16, 17, 16, 15, 16, 15}},
      {2, 2, 0, {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    auto mask = c.in;
    Blur(mask, c.width, c.height, c.r);
    EXPECT_EQ(mask, c.out) << c.width << "x" << c.height << " r " << c.r;
  }
}

// Every state's frames side by side, enlarged four times over a light and a dark background, for
// a person to look at.
TEST(Sparkle, SavesPicturesOfTheFrames) {
  const std::filesystem::path folder = INDICATOR_PICTURES;
  std::filesystem::create_directories(folder);
  constexpr int kFrames = 8;
  constexpr int kSize = 42;
  constexpr int kZoom = 4;
  const State states[] = {State::Busy, State::Success, State::Failure};
  QImage sheet(kFrames * kSize * kZoom, 6 * kSize * kZoom, QImage::Format_RGBA8888);
  for (int row = 0; row < 6; ++row) {
    const bool dark = row >= 3;
    const State state = states[row % 3];
    for (int frame = 0; frame < kFrames; ++frame) {
      const auto t = state == State::Busy ? frame * 150ms : frame * 50ms;
      const auto f = At(state, t);
      const auto image = Sparkle(kSize, state, 15, f.angle, f.scale, f.opacity);
      for (int y = 0; y < kSize * kZoom; ++y) {
        for (int x = 0; x < kSize * kZoom; ++x) {
          const auto p = pixelAt(image, x / kZoom, y / kZoom);
          const int back = dark ? 40 : 235;
          auto over = [&](int c) { return c + back * (255 - p[3]) / 255; };
          sheet.setPixel(frame * kSize * kZoom + x, row * kSize * kZoom + y,
                         qRgb(over(p[0]), over(p[1]), over(p[2])));
        }
      }
    }
  }
  EXPECT_TRUE(sheet.save(QString::fromStdString((folder / "sparkle_frames.png").string())));
}

}  // namespace
}  // namespace quillmere::indicator
