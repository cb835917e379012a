#pragma once

// The sparkle: a small four-pointed star that spins and pulses while a translation runs, pops up
// green on success and blinks red on failure. This header gives its image and its timing; the
// same two serve the window beside the caret and the tray icon.

#include <cstdint>
#include <vector>

#include "base/clock.hpp"

namespace quillmere::indicator {

// The sparkle's look. Values outside these three draw like Busy and never animate.
enum class State : int { Busy = 0, Success = 1, Failure = 2 };

// One frame of an animation.
struct Frame {
  bool done = false;     // the animation has ended: this frame stays until the sparkle is hidden
  double angle = 0;      // radians
  double scale = 1;      // of the star's radius
  double opacity = 1;    // 0 to 1
};

// The frame of the state's animation elapsed after it started: the busy star turns once every
// 1.6 s while its opacity pulses between 1 and 0.45, never done; the success star grows from 0.7
// to 1.25 and back in 0.32 s; the failure star blinks twice down to 0.15 in 0.4 s. Negative
// times count as 0.
Frame At(State state, base::Duration elapsed);

// A square image, size × size pixels, row by row from the top, four bytes a pixel in the order
// red, green, blue, alpha, with the colours premultiplied by alpha.
struct Image {
  int size = 0;
  std::vector<std::uint8_t> pixels;
};

// The largest image Sparkle draws; larger (or non-positive) sizes give an empty image.
inline constexpr int kMaxSparkleSize = 1024;

// The star centred in a size × size image: a soft black shadow, a white outline and a body in the
// state's colour, radius in pixels, turned by angle and scaled by scale, every byte then
// multiplied by the opacity.
Image Sparkle(int size, State state, double radius, double angle, double scale, double opacity);

// Two passes of a horizontal then vertical box average over a width × height mask: every value
// becomes the truncated mean of the values from r before to r after it, the window clipped to
// the mask.
void Blur(std::vector<std::uint8_t>& mask, int width, int height, int r);

}  // namespace quillmere::indicator
