#include "app/ui/preview_icons.hpp"

#include <QGuiApplication>
#include <QHash>
#include <QPalette>
#include <QScreen>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "base/embedded.hpp"

namespace quillmere::app::ui {

std::span<const base::EmbeddedFile> PreviewIconFiles();

namespace {

constexpr std::array<std::string_view, 11> kFiles{
    "sparkle.svg", "sparkle_off.svg", "copy.svg",     "copy_both.svg", "check.svg", "replace.svg",
    "replace_both.svg", "settings.svg", "close.svg", "retry.svg",     "error.svg",
};

// The parsed drawings, one per icon; UI thread only.
QSvgRenderer* renderer(Icon icon) {
  static std::array<std::unique_ptr<QSvgRenderer>, kFiles.size()> renderers;
  const auto i = static_cast<std::size_t>(icon);
  if (!renderers[i]) {
    QByteArray data;
    for (const auto& file : PreviewIconFiles()) {
      if (file.name == kFiles[i]) {
        data = QByteArray(file.data.data(), static_cast<qsizetype>(file.data.size()));
      }
    }
    renderers[i] = std::make_unique<QSvgRenderer>(data);
  }
  return renderers[i].get();
}

}  // namespace

QPixmap IconPixmap(Icon icon, int size, const QColor& colour, qreal pixelRatio) {
  static QHash<QString, QPixmap> cache;
  const QString key = QStringLiteral("%1/%2/%3/%4")
                          .arg(static_cast<int>(icon))
                          .arg(size)
                          .arg(colour.rgba())
                          .arg(pixelRatio);
  if (auto it = cache.find(key); it != cache.end()) return *it;

  QPixmap pixmap = TintedDrawing(*renderer(icon), size, colour, pixelRatio);
  cache.insert(key, pixmap);
  return pixmap;
}

QPixmap TintedDrawing(QSvgRenderer& drawing, int size, const QColor& colour, qreal pixelRatio) {
  const int pixels = qMax(1, qRound(size * pixelRatio));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (drawing.isValid()) {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    drawing.render(&p, QRectF(0, 0, pixels, pixels));
    // The drawing is black: keep its coverage, take the colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), colour);
  }
  QPixmap pixmap = QPixmap::fromImage(image);
  pixmap.setDevicePixelRatio(pixelRatio);
  return pixmap;
}

void PrepareIcons() {
  // The header's buttons are drawn in the text colour at 15 points on the main display.
  const QColor text = QGuiApplication::palette().color(QPalette::WindowText);
  const qreal ratio = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->devicePixelRatio() : 1.0;
  for (std::size_t i = 0; i < kFiles.size(); ++i) IconPixmap(static_cast<Icon>(i), 15, text, ratio);
}

}  // namespace quillmere::app::ui
