#include "app/ui/settings_controls.hpp"

#include "app/ui/preview_icons.hpp"

#include <QByteArray>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <memory>
#include <span>

#include "base/embedded.hpp"

namespace quillmere::app::ui {

// The drawings built into the program (shared with the preview card).
std::span<const base::EmbeddedFile> PreviewIconFiles();

namespace {

QColor textColour(const QWidget* w) { return w->palette().color(QPalette::WindowText); }

// The parsed drawing of a file, kept for the run; UI thread only.
QSvgRenderer* drawing(std::string_view name) {
  static QHash<QString, std::shared_ptr<QSvgRenderer>> drawings;
  const QString key = Qs(name);
  if (auto it = drawings.find(key); it != drawings.end()) return it->get();
  QByteArray data;
  const std::string file = std::string(name) + ".svg";
  for (const auto& f : PreviewIconFiles()) {
    if (f.name == file) data = QByteArray(f.data.data(), static_cast<qsizetype>(f.data.size()));
  }
  auto renderer = std::make_shared<QSvgRenderer>(data);
  drawings.insert(key, renderer);
  return renderer.get();
}

}  // namespace

QColor MutedColour(const QWidget* w) { return w->palette().color(QPalette::PlaceholderText); }

QColor WithAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(c.alphaF() * alpha));
  return c;
}

QString Qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QFont SizedFont(const QWidget* w, int pixels, bool bold) {
  QFont f = w->font();
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

QPixmap SettingsIcon(std::string_view name, int size, const QColor& colour, qreal pixelRatio) {
  static QHash<QString, QPixmap> cache;
  const QString key = QStringLiteral("%1/%2/%3/%4").arg(Qs(name)).arg(size).arg(colour.rgba()).arg(pixelRatio);
  if (auto it = cache.find(key); it != cache.end()) return *it;
  QPixmap pixmap = TintedDrawing(*drawing(name), size, colour, pixelRatio);
  cache.insert(key, pixmap);
  return pixmap;
}

SettingsSwitch::SettingsSwitch(const char* name, QWidget* parent) : QAbstractButton(parent) {
  setObjectName(name);
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

void SettingsSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  QColor fill = isChecked() ? kSettingsAccent : WithAlpha(textColour(this), 0.25);
  if (!isEnabled()) fill = WithAlpha(fill, 0.5);
  p.setBrush(fill);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const double knob = track.height() - 4;
  // The knob sits at the end side when on, in either direction.
  const bool atEnd = isChecked() != (layoutDirection() == Qt::RightToLeft);
  const double x = atEnd ? track.right() - 2 - knob : track.left() + 2;
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (hasFocus()) {
    p.setPen(QPen(WithAlpha(kSettingsAccent, 0.6), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  }
}

SettingsSpinner::SettingsSpinner(int size, QWidget* parent) : QWidget(parent) {
  setObjectName("spinner");
  setFixedSize(size, size);
  turn_ = new QVariantAnimation(this);
  turn_->setStartValue(0.0);
  turn_->setEndValue(360.0);
  turn_->setDuration(900);
  turn_->setLoopCount(-1);
  connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    angle_ = v.toDouble();
    update();
  });
}

void SettingsSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(MutedColour(this), 1.8);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.drawArc(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), static_cast<int>(-angle_ * 16), 270 * 16);
}

void SettingsSpinner::showEvent(QShowEvent*) { turn_->start(); }
void SettingsSpinner::hideEvent(QHideEvent*) { turn_->stop(); }

IconButton::IconButton(const char* name, int size, int iconSize, QWidget* parent)
    : QAbstractButton(parent), iconSize_(iconSize) {
  setObjectName(name);
  setFixedSize(size, size);
  setCursor(Qt::PointingHandCursor);
}

void IconButton::setIcon(std::string_view icon, const QColor& colour) {
  if (icon_ == icon && colour_ == colour) return;
  icon_ = std::string(icon);
  colour_ = colour;
  update();
}

void IconButton::setLabel(const QString& label) {
  setToolTip(label);
  setAccessibleName(label);
}

void IconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  if (isEnabled() && (isDown() || underMouse())) {
    p.setBrush(WithAlpha(textColour(this), isDown() ? 0.16 : 0.08));
    p.drawRoundedRect(QRectF(rect()), 7, 7);
  }
  QColor colour = colour_.isValid() ? colour_ : textColour(this);
  if (!isEnabled()) colour = WithAlpha(colour, 0.35);
  const QPixmap pm = SettingsIcon(icon_, iconSize_, colour, devicePixelRatioF());
  p.drawPixmap(QPointF((width() - iconSize_) / 2.0, (height() - iconSize_) / 2.0), pm);
}

void IconButton::enterEvent(QEnterEvent* e) {
  update();
  QAbstractButton::enterEvent(e);
}

void IconButton::leaveEvent(QEvent* e) {
  update();
  QAbstractButton::leaveEvent(e);
}

namespace {

// A 1-point line in the border colour.
class DividerLine final : public QWidget {
 public:
  explicit DividerLine(QWidget* parent) : QWidget(parent) {
    setObjectName("divider");
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), WithAlpha(textColour(this), 0.12));
  }
};

}  // namespace

QWidget* Divider(QWidget* parent) { return new DividerLine(parent); }

GroupItem::GroupItem(const char* name, QWidget* parent) : QWidget(parent) {
  setObjectName(name);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  line_ = Divider(this);
  layout->addWidget(line_);
  body_ = new QVBoxLayout;
  body_->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(body_);
}

void GroupItem::setLineShown(bool shown) { line_->setVisible(shown); }

SettingsRow::SettingsRow(const char* name, QWidget* parent) : GroupItem(name, parent) {
  auto* holder = new QWidget(this);
  holder->setMinimumHeight(44);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 8, 0, 8);
  row->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  label_ = new QLabel(holder);
  label_->setObjectName("label");
  label_->setWordWrap(true);
  help_ = new QLabel(holder);
  help_->setObjectName("help");
  help_->setWordWrap(true);
  help_->setFont(SizedFont(this, 11));
  help_->setTextFormat(Qt::RichText);
  help_->setOpenExternalLinks(true);
  QPalette muted = help_->palette();
  muted.setColor(QPalette::WindowText, MutedColour(this));
  help_->setPalette(muted);
  texts->addWidget(label_);
  texts->addWidget(help_);
  row->addLayout(texts, 1);
  controls_ = new QHBoxLayout;
  controls_->setSpacing(8);
  row->addLayout(controls_);
  row->setAlignment(controls_, Qt::AlignVCenter);
  body()->addWidget(holder);
}

void SettingsRow::setTexts(const QString& label, const QString& help) {
  if (label_->text() != label) label_->setText(label);
  // The help is rich text: its paragraph takes the interface's direction, not that of its first
  // letters (a version number, a shortcut).
  const QString html = help.isEmpty() ? QString()
                                       : QStringLiteral("<div dir=\"%1\">%2</div>")
                                             .arg(QGuiApplication::layoutDirection() == Qt::RightToLeft
                                                      ? QStringLiteral("rtl")
                                                      : QStringLiteral("ltr"),
                                                  help);
  if (help_->text() != html) help_->setText(html);
  help_->setVisible(!help.isEmpty());
}

SettingsBlock::SettingsBlock(const char* name, QWidget* parent) : GroupItem(name, parent) {
  auto* holder = new QWidget(this);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 10, 0, 10);
  column->setSpacing(8);
  title_ = new QLabel(holder);
  title_->setObjectName("title");
  title_->setWordWrap(true);
  column->addWidget(title_);
  content_ = new QVBoxLayout;
  content_->setSpacing(8);
  column->addLayout(content_);
  body()->addWidget(holder);
}

SettingsGroup::SettingsGroup(QWidget* parent) : QWidget(parent) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
}

void SettingsGroup::add(GroupItem* item) {
  item->setParent(this);
  layout_->addWidget(item);
  items_.push_back(item);
}

void SettingsGroup::relayout() {
  bool first = true;
  for (auto* item : items_) {
    if (item->isHidden()) continue;
    item->setLineShown(!first);
    first = false;
  }
}

void StyleButton(QPushButton* button, bool primary) {
  button->setCursor(Qt::PointingHandCursor);
  if (!primary) return;
  button->setStyleSheet(QStringLiteral(
      "QPushButton { background: #2f6bff; color: white; border: none; border-radius: 6px;"
      " padding: 5px 12px; font-weight: 600; }"
      "QPushButton:hover { background: #2458d6; }"
      "QPushButton:disabled { background: rgba(47, 107, 255, 0.4); }"));
}

TintedBox::TintedBox(const char* name, QColor fill, int radius, QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(radius) {
  setObjectName(name);
}

void TintedBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(fill_);
  p.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

QString ElideLines(const QString& text, const QFont& font, int width, int lines) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  QString out;
  for (int i = 0; i < lines; ++i) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(std::max(width, 1));
    if (i == lines - 1 && line.textStart() + line.textLength() < text.size()) {
      out += QFontMetrics(font).elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
    } else {
      out += text.mid(line.textStart(), line.textLength());
    }
  }
  layout.endLayout();
  return out;
}

}  // namespace quillmere::app::ui
