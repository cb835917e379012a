#include "app/ui/sparkle_feedback.hpp"

#include <QImage>
#include <QPainter>
#include <cmath>
#include <utility>

#include "app/ui/tray.hpp"
#include "indicator/sparkle.hpp"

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

QByteArray WithSparkle(const QByteArray& icon, indicator::State state, double angle, double scale, double opacity) {
  const QImage decoded = DecodePng(icon);
  if (decoded.isNull()) return icon;
  QImage image = decoded.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  const int width = image.width();
  const double radius = 0.24 * width;
  const int size = static_cast<int>(std::ceil(2.8 * radius));
  const indicator::Image star = indicator::Sparkle(size, state, radius, angle, scale, opacity);
  if (star.size > 0) {
    const QImage starImage(star.pixels.data(), star.size, star.size, star.size * 4,
                           QImage::Format_RGBA8888_Premultiplied);
    // The star's centre sits in the top-right corner, a radius in from both edges.
    const double half = star.size / 2.0;
    const int x = static_cast<int>(std::round(width - radius - 0.5 - half));
    const int y = static_cast<int>(std::round(radius + 0.5 - half));
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(x, y, starImage);
  }
  QByteArray png = EncodePng(image);
  return png.isEmpty() ? icon : png;
}

void SparkleFeedback::PlayTraySparkle(SparkleLook look) {
  post_([tray = tray_, look] {
    if (*tray) (*tray)->showTraySparkle(look);
  });
}

void SparkleFeedback::RestoreTray() {
  post_([tray = tray_] {
    if (*tray) (*tray)->restoreTray();
  });
}

void SparkleFeedback::attachTray(Tray* tray) { *tray_ = tray; }

}  // namespace quillmere::app::ui
