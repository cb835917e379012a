#pragma once

// The card's icons: the program's own 24 by 24 stroke drawings, built into the program, drawn
// at any size in any colour.

#include <QColor>
#include <QPixmap>

class QSvgRenderer;

namespace quillmere::app::ui {

enum class Icon {
  Sparkle,      // automatic translation on
  SparkleOff,   // automatic translation off
  Copy,
  CopyBoth,
  Check,        // copied
  Replace,
  ReplaceBoth,
  Settings,
  Close,
  Retry,
  Error,
};

// The icon at size by size points for a device pixel ratio, every stroke in colour. An icon
// that cannot be drawn gives an empty pixmap of that size.
QPixmap IconPixmap(Icon icon, int size, const QColor& colour, qreal pixelRatio);

// A black stroke drawing drawn at size by size points for a device pixel ratio, every stroke in
// colour (the drawing's coverage keeps, the colour replaces the black). An invalid drawing gives
// an empty pixmap of that size.
QPixmap TintedDrawing(QSvgRenderer& drawing, int size, const QColor& colour, qreal pixelRatio);

// Draws every icon once in the interface's text colour, so that the first card shows without
// waiting for them. UI thread, once the toolkit runs.
void PrepareIcons();

}  // namespace quillmere::app::ui
