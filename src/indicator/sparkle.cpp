#include "indicator/sparkle.hpp"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace quillmere::indicator {
namespace {

// The triangle wave that rises from 0 to 1 over p seconds and falls back over the next p.
double swing(double t, double p) {
  double x = std::fmod(t, 2 * p) / p;
  return x <= 1 ? x : 2 - x;
}

struct Colour {
  int r;
  int g;
  int b;
};

Colour bodyColour(State state) {
  switch (state) {
    case State::Success:
      return {51, 199, 89};
    case State::Failure:
      return {255, 59, 48};
    case State::Busy:
      break;
  }
  return {245, 184, 61};
}

// The four-pointed star of radius r centred at c, turned by angle: its sides are quadratic curves
// pulled in towards the centre, so that the points are long and thin.
QPainterPath starPath(double c, double r, double angle) {
  const double cosA = std::cos(angle);
  const double sinA = std::sin(angle);
  auto at = [&](double x, double y) { return QPointF(c + x * cosA - y * sinA, c + x * sinA + y * cosA); };
  const double k = 0.16 * r;
  QPainterPath path;
  path.setFillRule(Qt::WindingFill);
  path.moveTo(at(0, r));
  path.quadTo(at(k, k), at(r, 0));
  path.quadTo(at(k, -k), at(0, -r));
  path.quadTo(at(-k, -k), at(-r, 0));
  path.quadTo(at(-k, k), at(0, r));
  path.lineTo(at(0, r));
  path.closeSubpath();
  return path;
}

// How much of each pixel the star of radius r covers, 0 to 255, row by row. The painter fills
// opaque white only: it does that on the calling thread, whereas translucent fills may be handed
// to Qt's pool of threads; the colours are then laid over by hand.
std::vector<std::uint8_t> starCoverage(int size, double c, double r, double angle) {
  std::vector<std::uint8_t> coverage(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  if (!(r > 0)) return coverage;
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.fillPath(starPath(c, r, angle), QColor(255, 255, 255, 255));
  }
  auto out = coverage.begin();
  for (int y = 0; y < size; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < size; ++x) *out++ = static_cast<std::uint8_t>(qAlpha(line[x]));
  }
  return coverage;
}

// A uniform colour (non-premultiplied, with alpha) laid source-over a premultiplied RGBA pixel
// where it covers `coverage` of it.
void over(std::uint8_t* px, Colour colour, int alpha, int coverage) {
  const int a = (alpha * coverage + 127) / 255;
  const int src[4] = {(colour.r * a + 127) / 255, (colour.g * a + 127) / 255, (colour.b * a + 127) / 255, a};
  for (int i = 0; i < 4; ++i) px[i] = static_cast<std::uint8_t>(src[i] + (px[i] * (255 - a) + 127) / 255);
}

// One box average along lines of `count` values `stride` apart, `lines` of them `step` apart.
void boxPass(std::vector<std::uint8_t>& v, int count, int stride, int lines, int step, int r,
             std::vector<int>& sums) {
  sums.assign(static_cast<std::size_t>(count) + 1, 0);
  for (int line = 0; line < lines; ++line) {
    std::uint8_t* base = v.data() + static_cast<std::ptrdiff_t>(line) * step;
    for (int i = 0; i < count; ++i) {
      sums[static_cast<std::size_t>(i) + 1] =
          sums[static_cast<std::size_t>(i)] + base[static_cast<std::ptrdiff_t>(i) * stride];
    }
    for (int i = 0; i < count; ++i) {
      const int lo = std::max(0, i - r);
      const int hi = std::min(count - 1, i + r);
      const int total = sums[static_cast<std::size_t>(hi) + 1] - sums[static_cast<std::size_t>(lo)];
      base[static_cast<std::ptrdiff_t>(i) * stride] = static_cast<std::uint8_t>(total / (hi - lo + 1));
    }
  }
}

}  // namespace

Frame At(State state, base::Duration elapsed) {
  const double t = std::max(0.0, std::chrono::duration<double>(elapsed).count());
  Frame f;
  switch (state) {
    case State::Busy:
      f.angle = 2 * std::numbers::pi * std::fmod(t, 1.6) / 1.6;
      f.opacity = 1 - 0.55 * swing(t, 0.6);
      return f;
    case State::Success:
      if (t < 0.32) {
        f.scale = 0.7 + 0.55 * swing(t, 0.16);
        return f;
      }
      break;
    case State::Failure:
      if (t < 0.4) {
        f.opacity = 1 - 0.85 * swing(t, 0.1);
        return f;
      }
      break;
  }
  f.done = true;
  return f;
}

void Blur(std::vector<std::uint8_t>& mask, int width, int height, int r) {
  if (width <= 0 || height <= 0 || r <= 0) return;
  if (mask.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return;
  std::vector<int> sums;
  for (int pass = 0; pass < 2; ++pass) {
    boxPass(mask, width, 1, height, width, r, sums);
    boxPass(mask, height, width, width, 1, r, sums);
  }
}

Image Sparkle(int size, State state, double radius, double angle, double scale, double opacity) {
  Image out;
  if (size <= 0 || size > kMaxSparkleSize) return out;
  if (!std::isfinite(radius) || radius < 0) radius = 0;
  if (!std::isfinite(scale) || scale < 0) scale = 0;
  if (!std::isfinite(angle)) angle = 0;
  const double c = size / 2.0;
  const double h = radius * 0.05;

  // The outline's star, and the body's star inside it.
  const auto outline = starCoverage(size, c, (radius + h) * scale, angle);
  const auto body = starCoverage(size, c, (radius - h) * scale, angle);
  // The shadow: the outline's star blurred and faded to at most 35 %.
  auto shadow = outline;
  const int blurRadius = std::max(1, static_cast<int>(std::min(std::round(0.15 * radius), double{kMaxSparkleSize})));
  Blur(shadow, size, size, blurRadius);

  const Colour colour = bodyColour(state);
  out.size = size;
  out.pixels.assign(shadow.size() * 4, 0);
  for (std::size_t i = 0; i < shadow.size(); ++i) {
    std::uint8_t* px = out.pixels.data() + i * 4;
    over(px, {0, 0, 0}, 255, static_cast<int>(shadow[i] * 0.35));
    over(px, {255, 255, 255}, 230, outline[i]);
    over(px, colour, 255, body[i]);
  }
  if (opacity < 1) {
    const double k = std::max(opacity, 0.0);
    for (auto& b : out.pixels) b = static_cast<std::uint8_t>(b * k);
  }
  return out;
}

}  // namespace quillmere::indicator
