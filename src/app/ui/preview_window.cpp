#include "app/ui/preview_window.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollArea>
#include <QTextLayout>
#include <QThread>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>

#include "app/browser.hpp"
#include "app/ui/preview_icons.hpp"
#include "app/ui/preview_native.hpp"
#include "applog/applog.hpp"
#include "base/text.hpp"
#include "fmt/format.h"
#include "localize/localize.hpp"

namespace quillmere::app::ui {

using localize::T;

namespace {

const QColor kAccent(0x2f, 0x6b, 0xff);
const QColor kAmber(0xf5, 0xa5, 0x24);
const QColor kSuccess(0x2e, 0x9e, 0x5b);
const QColor kDanger(0xd9, 0x30, 0x36);

constexpr int kHeaderHeight = 36;
constexpr int kButtonSize = 28;
constexpr int kIconSize = 15;
constexpr int kBodyMargin = 16;  // on either side of the body
// Typing this recently means the pointer resting on the card is not the user working in it.
constexpr auto kTypingRecently = std::chrono::milliseconds(250);
// A press and release this close together (in points, |dx| + |dy|) is a click, not a drag.
constexpr int kClickSlop = 4;

QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QColor textColour(const QWidget* w) { return w->palette().color(QPalette::WindowText); }
QColor mutedColour(const QWidget* w) { return w->palette().color(QPalette::PlaceholderText); }
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(c.alphaF() * alpha));
  return c;
}
QColor hoverSurface(const QWidget* w) { return withAlpha(textColour(w), 0.08); }
QColor pressedSurface(const QWidget* w) { return withAlpha(textColour(w), 0.16); }
QColor mix(const QColor& a, const QColor& b, double t) {
  auto lerp = [t](float x, float y) { return x + (y - x) * static_cast<float>(t); };
  return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()),
                          lerp(a.blueF(), b.blueF()), lerp(a.alphaF(), b.alphaF()));
}

QFont sized(const QWidget* w, int pixels) {
  QFont f = w->font();
  f.setPixelSize(pixels);
  return f;
}

// The height text takes when wrapped at width with that font.
int wrappedHeight(const QFont& font, int width, const QString& text) {
  if (text.isEmpty()) return 0;
  return QFontMetrics(font)
      .boundingRect(QRect(0, 0, std::max(width, 1), INT_MAX / 2), Qt::TextWordWrap, text)
      .height();
}

// The text wrapped at width, cut after lines lines with "…".
QString elideLines(const QString& text, const QFont& font, int width, int lines) {
  QTextLayout layout(QString(text).replace('\n', QChar::LineSeparator), font);
  layout.beginLayout();
  QString out;
  for (int i = 0; i < lines; ++i) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    const QString part = text.mid(line.textStart(), line.textLength());
    if (i == lines - 1 && line.textStart() + line.textLength() < text.size()) {
      out += QFontMetrics(font).elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
    } else {
      out += part;
    }
  }
  layout.endLayout();
  return out;
}

QScreen* screenOf(const QRect& r) { return NearestScreen(r.center()); }

// Closures are handed to the UI thread under this lock, which the UI thread takes before it
// reads them.
std::mutex& handOverLock() {
  static std::mutex lock;
  return lock;
}

placement::Rect toRect(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

}  // namespace

QScreen* NearestScreen(QPoint point) {
  QScreen* best = QGuiApplication::primaryScreen();
  long bestDistance = LONG_MAX;
  for (QScreen* s : QGuiApplication::screens()) {
    const QRect g = s->geometry();
    const long dx = point.x() < g.left() ? g.left() - point.x()
                    : point.x() > g.right() ? point.x() - g.right() : 0;
    const long dy = point.y() < g.top() ? g.top() - point.y()
                    : point.y() > g.bottom() ? point.y() - g.bottom() : 0;
    const long d = dx * dx + dy * dy;
    if (d < bestDistance) {
      bestDistance = d;
      best = s;
    }
  }
  return best;
}

// A button of the card drawn by hand: it redraws as the pointer enters and leaves it, for its
// hover face.
class HoverButton : public QAbstractButton {
 public:
  using QAbstractButton::QAbstractButton;

 protected:
  void enterEvent(QEnterEvent* e) override {
    update();
    QAbstractButton::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    update();
    QAbstractButton::leaveEvent(e);
  }
};

// A 28 by 28 button with an icon, its label as tooltip and accessible name. The automatic toggle
// fades an amber background in and out; a copy button fades its icon toward the success colour.
class CardButton final : public HoverButton {
 public:
  enum class Kind { Plain, Automatic, Copy };

  CardButton(Kind kind, const char* name, QWidget* parent) : HoverButton(parent), kind_(kind) {
    setObjectName(name);
    setFixedSize(kButtonSize, kButtonSize);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    anim_ = new QVariantAnimation(this);
    anim_->setStartValue(0.0);
    connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      value_ = v.toDouble();
      update();
    });
  }

  void setFace(Icon icon, const QString& label, const QString& tooltip = {}) {
    if (icon_ != icon) {
      icon_ = icon;
      update();
    }
    setToolTip(tooltip.isEmpty() ? label : tooltip);
    if (accessibleName() != label) setAccessibleName(label);
  }
  void setTint(const QColor& c) {
    if (tint_ != c) {
      tint_ = c;
      update();
    }
  }
  // Moves the animated value toward target over ms; at once while the button is hidden.
  void animateTo(double target, int ms) {
    if (target == goal_ && (anim_->state() == QAbstractAnimation::Running || value_ == target)) return;
    goal_ = target;
    anim_->stop();
    if (!isVisible()) {
      value_ = target;
      update();
      return;
    }
    anim_->setStartValue(value_);
    anim_->setEndValue(target);
    anim_->setDuration(ms);
    anim_->start();
  }
  double value() const { return value_; }
  Icon icon() const { return icon_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF r = rect();
    if (kind_ == Kind::Automatic && value_ > 0) {
      p.setBrush(withAlpha(kAmber, 0.18 * value_));
      p.drawRoundedRect(r, 7, 7);
    }
    if (isDown()) {
      p.setBrush(pressedSurface(this));
      p.drawRoundedRect(r, 7, 7);
    } else if (underMouse()) {
      p.setBrush(hoverSurface(this));
      p.drawRoundedRect(r, 7, 7);
    }
    QColor colour = tint_.isValid() ? tint_ : textColour(this);
    if (kind_ == Kind::Copy) colour = mix(textColour(this), kSuccess, value_);
    const QPixmap pm = IconPixmap(icon_, kIconSize, colour, devicePixelRatioF());
    p.drawPixmap(QPointF((width() - kIconSize) / 2.0, (height() - kIconSize) / 2.0), pm);
  }

 private:
  Kind kind_;
  Icon icon_ = Icon::Close;
  QColor tint_;
  QVariantAnimation* anim_;
  double value_ = 0;
  double goal_ = 0;
};

// The style menu's button: the style's label and a "▾", or a small spinner while the text is
// being translated again. A click opens the menu of the five styles.
class CardStyleButton final : public HoverButton {
 public:
  explicit CardStyleButton(QWidget* parent) : HoverButton(parent) {
    setObjectName("style");
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(24);
    spin_ = new QVariantAnimation(this);
    spin_->setStartValue(0.0);
    spin_->setEndValue(360.0);
    spin_->setDuration(900);
    spin_->setLoopCount(-1);
    connect(spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      angle_ = v.toDouble();
      update();
    });
  }

  void set(const QString& label, bool rewriting) {
    const bool changed = label != label_ || rewriting != rewriting_;
    label_ = label;
    rewriting_ = rewriting;
    if (rewriting_ && spin_->state() != QAbstractAnimation::Running) spin_->start();
    if (!rewriting_) spin_->stop();
    if (changed) {
      updateGeometry();
      update();
    }
  }
  bool rewriting() const { return rewriting_; }

  QSize sizeHint() const override {
    const int text = QFontMetrics(sized(this, 11)).horizontalAdvance(label_);
    return {kLead + 8 + text + 3 + 10 + 6, 24};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    QRectF face(rtl ? 0 : kLead, 0, width() - kLead, height());
    p.setPen(Qt::NoPen);
    if (isDown()) {
      p.setBrush(pressedSurface(this));
      p.drawRoundedRect(face, 6, 6);
    } else if (underMouse()) {
      p.setBrush(hoverSurface(this));
      p.drawRoundedRect(face, 6, 6);
    }
    const QFont font = sized(this, 11);
    const int textWidth = QFontMetrics(font).horizontalAdvance(label_);
    // In order from the start: 8, the label, 3, the 10-point mark, 6.
    const double start = rtl ? face.right() - 8 - textWidth : face.left() + 8;
    const double mark = rtl ? start - 3 - 10 : start + textWidth + 3;
    p.setFont(font);
    p.setPen(textColour(this));
    p.drawText(QRectF(start, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, label_);
    const QRectF box(mark, (height() - 10) / 2.0, 10, 10);
    if (rewriting_) {
      QPen pen(mutedColour(this), 1.5);
      pen.setCapStyle(Qt::RoundCap);
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawArc(box.adjusted(1, 1, -1, -1), static_cast<int>(-angle_ * 16), 270 * 16);
    } else {
      p.setFont(sized(this, 9));
      p.setPen(mutedColour(this));
      p.drawText(box, Qt::AlignCenter, QStringLiteral("▾"));
    }
  }

 private:
  static constexpr int kLead = 4;  // the margin before the button's face
  QString label_;
  bool rewriting_ = false;
  QVariantAnimation* spin_;
  double angle_ = 0;
};

// The free part of the header: dragging it moves the card.
class CardDragArea final : public QWidget {
 public:
  explicit CardDragArea(QWidget* parent) : QWidget(parent) {
    setObjectName("drag");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setMinimumWidth(4);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    if (auto* handle = window()->windowHandle(); handle && handle->startSystemMove()) return;
    dragging_ = true;
    offset_ = e->globalPosition().toPoint() - window()->pos();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (dragging_) window()->move(e->globalPosition().toPoint() - offset_);
  }
  void mouseReleaseEvent(QMouseEvent*) override { dragging_ = false; }

 private:
  bool dragging_ = false;
  QPoint offset_;
};

// One line of text cut with "…" to the width it gets.
class CardLabel final : public QWidget {
 public:
  CardLabel(const char* name, QWidget* parent) : QWidget(parent) {
    setObjectName(name);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  void set(const QString& text, const QColor& colour, int pixels) {
    if (text == text_ && colour == colour_ && pixels == pixels_) return;
    text_ = text;
    colour_ = colour;
    pixels_ = pixels;
    setFont(sized(this, pixels));
    setAccessibleName(text);
    updateGeometry();
    update();
  }
  QString text() const { return text_; }
  QSize sizeHint() const override {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text_) + 1, fm.height()};
  }
  QSize minimumSizeHint() const override { return {0, QFontMetrics(font()).height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(colour_);
    const QString shown = fontMetrics().elidedText(text_, Qt::ElideRight, width());
    p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeading, shown);
  }

 private:
  QString text_;
  QColor colour_;
  int pixels_ = 0;
};

// The notice's small round dot.
class CardDot final : public QWidget {
 public:
  explicit CardDot(QWidget* parent) : QWidget(parent) { setFixedSize(6, 6); }
  void setColour(const QColor& c) {
    if (c != colour_) {
      colour_ = c;
      update();
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour_);
    p.drawRoundedRect(rect(), 3, 3);
  }

 private:
  QColor colour_;
};

// The card.

PreviewCard::PreviewCard(App& app, PreviewWindow& owner)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint),
      app_(app),
      owner_(owner) {
  setObjectName("preview");
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_DeleteOnClose, false);
  setFocusPolicy(Qt::NoFocus);
  setWindowTitle(qs(T("preview.title")));

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* header = new QWidget(this);
  header->setFixedHeight(kHeaderHeight);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(10, 4, 8, 0);
  row->setSpacing(2);
  row->setAlignment(Qt::AlignVCenter);
  root->addWidget(header);

  auto_ = new CardButton(CardButton::Kind::Automatic, "automatic", header);
  connect(auto_, &QAbstractButton::clicked, this, [this] { owner_.toggleAutomatic(); });
  row->addWidget(auto_);

  noticeRow_ = new QWidget(header);
  auto* noticeLayout = new QHBoxLayout(noticeRow_);
  noticeLayout->setContentsMargins(4, 0, 0, 0);
  noticeLayout->setSpacing(5);
  noticeDot_ = new CardDot(noticeRow_);
  notice_ = new CardLabel("notice", noticeRow_);
  noticeLayout->addWidget(noticeDot_);
  noticeLayout->addWidget(notice_, 1);
  // The notice takes what it needs and gives way first when the header is full.
  noticeRow_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  noticeRow_->setMinimumWidth(0);
  row->addWidget(noticeRow_);

  pair_ = new CardLabel("pair", header);
  pair_->setContentsMargins(4, 0, 0, 0);
  row->addWidget(pair_);

  style_ = new CardStyleButton(header);
  connect(style_, &QAbstractButton::clicked, this, [this] {
    auto* menu = new QMenu(this);
    menu->setObjectName("styleMenu");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& style : OutputStyles()) {
      auto* action = menu->addAction(qs(T(style.labelKey)));
      action->setCheckable(true);
      action->setChecked(style.code == view_.style);
      const std::string code(style.code);
      connect(action, &QAction::triggered, this, [this, code] {
        owner_.choosePreviewStyle(view_.workVersion, view_.source, code);
      });
    }
    menu->popup(style_->mapToGlobal(QPoint(0, style_->height())));
  });
  row->addWidget(style_);

  drag_ = new CardDragArea(header);
  row->addWidget(drag_, 1);

  auto button = [&](CardButton::Kind kind, const char* name, PreviewAction action) {
    auto* b = new CardButton(kind, name, header);
    connect(b, &QAbstractButton::clicked, this, [this, action] {
      owner_.act(action);
    });
    row->addWidget(b);
    return b;
  };
  retry_ = button(CardButton::Kind::Plain, "retry", PreviewAction::Retry);
  settings_ = button(CardButton::Kind::Plain, "openSettings", PreviewAction::OpenSettings);
  replace_ = button(CardButton::Kind::Plain, "replace", PreviewAction::Replace);
  replaceBoth_ = button(CardButton::Kind::Plain, "replaceBoth", PreviewAction::ReplaceBoth);
  copy_ = button(CardButton::Kind::Copy, "copy", PreviewAction::Copy);
  copyBoth_ = button(CardButton::Kind::Copy, "copyBoth", PreviewAction::CopyBoth);
  close_ = button(CardButton::Kind::Plain, "close", PreviewAction::Close);

  auto* bodyColumn = new QWidget(this);
  auto* column = new QVBoxLayout(bodyColumn);
  column->setContentsMargins(kBodyMargin, 2, kBodyMargin, 14);
  column->setSpacing(0);
  root->addWidget(bodyColumn, 1);

  original_ = new QLabel(bodyColumn);
  original_->setObjectName("original");
  original_->setWordWrap(true);
  original_->setTextFormat(Qt::PlainText);
  column->addWidget(original_);

  scroll_ = new QScrollArea(bodyColumn);
  scroll_->setObjectName("scroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->viewport()->setAutoFillBackground(false);
  column->addWidget(scroll_, 1);

  auto* content = new QWidget(scroll_);
  content->setAutoFillBackground(false);
  auto* contentColumn = new QVBoxLayout(content);
  contentColumn->setContentsMargins(0, 0, 0, 0);
  contentColumn->setSpacing(0);

  errorRow_ = new QWidget(content);
  auto* errorLayout = new QHBoxLayout(errorRow_);
  errorLayout->setContentsMargins(0, 0, 0, 0);
  errorLayout->setSpacing(6);
  errorIcon_ = new QLabel(errorRow_);
  errorIcon_->setFixedSize(14, 14);
  errorText_ = new QLabel(errorRow_);
  errorText_->setObjectName("error");
  errorText_->setWordWrap(true);
  errorText_->setTextFormat(Qt::PlainText);
  errorText_->setFont(sized(this, 13));
  errorLayout->addWidget(errorIcon_, 0, Qt::AlignTop);
  errorLayout->addWidget(errorText_, 1);
  contentColumn->addWidget(errorRow_);

  body_ = new QLabel(content);
  body_->setObjectName("body");
  body_->setWordWrap(true);
  body_->setTextFormat(Qt::PlainText);
  body_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  body_->setFocusPolicy(Qt::NoFocus);
  body_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  body_->setFont(sized(this, 17));
  body_->installEventFilter(this);
  contentColumn->addWidget(body_);
  contentColumn->addStretch(1);
  scroll_->setWidget(content);

  setFixedSize(kCardWidth, kCardDefaultHeight);
}

void PreviewCard::refresh() {
  view_ = ReadPreviewView(app_);
  setLayoutDirection(localize::RightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  const QColor text = textColour(this);
  const QColor muted = mutedColour(this);

  auto_->setFace(view_.automatic ? Icon::Sparkle : Icon::SparkleOff,
                 qs(T(view_.automatic ? "preview.auto.on" : "preview.auto.off")));
  auto_->setTint(view_.automatic ? kAmber : muted);
  auto_->animateTo(view_.automatic ? 1.0 : 0.0, 180);

  noticeRow_->setVisible(view_.noticeActive);
  noticeDot_->setColour(view_.automatic ? kSuccess : muted);
  notice_->set(qs(view_.notice), text, 11);
  pair_->setVisible(!view_.noticeActive);
  pair_->set(qs(view_.pair), muted, 11);
  if (view_.noticeActive) owner_.redrawAt(owner_.noticeTimer, view_.noticeUntil);

  const bool menu = ShowsStyleMenu(view_);
  style_->setVisible(menu);
  if (menu) {
    QString label;
    for (const auto& s : OutputStyles()) {
      if (s.code == view_.style) label = qs(T(s.labelKey));
    }
    style_->set(label, view_.rewriting);
    style_->setToolTip(qs(T("settings.style")));
    style_->setAccessibleName(qs(T("settings.style")) + QStringLiteral(": ") + label);
  } else {
    style_->set({}, false);
  }

  const auto actions = PreviewActions(view_);
  auto has = [&](PreviewAction a) { return std::find(actions.begin(), actions.end(), a) != actions.end(); };
  retry_->setVisible(has(PreviewAction::Retry));
  retry_->setFace(Icon::Retry, qs(T("common.retry")));
  settings_->setVisible(has(PreviewAction::OpenSettings));
  settings_->setFace(Icon::Settings, qs(T("common.openSettings")));
  replace_->setVisible(has(PreviewAction::Replace));
  replace_->setFace(Icon::Replace, qs(T("common.replace")), qs(T("preview.replace.tooltip")));
  replaceBoth_->setVisible(has(PreviewAction::ReplaceBoth));
  replaceBoth_->setFace(Icon::ReplaceBoth, qs(T("common.replaceBoth")),
                        qs(T("preview.replaceBoth.tooltip")));
  copy_->setVisible(has(PreviewAction::Copy));
  if (view_.copied) {
    copy_->setFace(Icon::Check, qs(T("common.copied")));
  } else {
    copy_->setFace(Icon::Copy, qs(T(body_->hasSelectedText() ? "common.copySelection"
                                                              : "common.copyTranslation")));
  }
  copy_->animateTo(view_.copied ? 1.0 : 0.0, 140);
  copyBoth_->setVisible(has(PreviewAction::CopyBoth));
  copyBoth_->setFace(view_.copiedBoth ? Icon::Check : Icon::CopyBoth,
                     qs(T(view_.copiedBoth ? "common.copied" : "common.copyBoth")));
  copyBoth_->animateTo(view_.copiedBoth ? 1.0 : 0.0, 140);
  if (view_.copied || view_.copiedBoth) owner_.redrawAt(owner_.copiedTimer, view_.copiedUntil);
  close_->setFace(Icon::Close, qs(T("common.close")));

  // The body.
  const QString original = qs(base::TrimSpace(view_.original));
  original_->setVisible(!original.isEmpty());
  if (original != originalShown_) {
    originalShown_ = original;
    original_->setFont(sized(this, 12));
    original_->setText(elideLines(original, original_->font(), kCardWidth - 2 * kBodyMargin, 2));
    original_->setToolTip(original);
  }
  QPalette mutedPalette = original_->palette();
  mutedPalette.setColor(QPalette::WindowText, muted);
  original_->setPalette(mutedPalette);
  if (auto* column = qobject_cast<QVBoxLayout*>(original_->parentWidget()->layout())) {
    column->setSpacing(original.isEmpty() ? 0 : 6);
  }

  const QString result = qs(view_.result);
  errorRow_->setVisible(view_.error);
  body_->setVisible(!view_.error);
  if (view_.error) {
    errorIcon_->setPixmap(IconPixmap(Icon::Error, 14, kDanger, devicePixelRatioF()));
    if (errorText_->text() != result) errorText_->setText(result);
    QPalette p = errorText_->palette();
    p.setColor(QPalette::WindowText, kDanger);
    errorText_->setPalette(p);
  } else if (body_->text() != result) {
    body_->setText(result);
  }
  body_->setToolTip(view_.replaceable ? qs(T("preview.body.tooltip")) : QString());
  body_->setCursor(view_.replaceable ? Qt::PointingHandCursor : Qt::IBeamCursor);
  setBodyHover(hover_);

  fit(view_);
  update();
}

void PreviewCard::fit(const PreviewView& view) {
  const int measureWidth = std::max(width() - 2 * kBodyMargin, 1);
  // The source line is shown without the blanks around it.
  const QString original = qs(base::TrimSpace(view.original));
  const bool hasOriginal = !original.isEmpty();
  const int originalHeight = wrappedHeight(sized(this, 12), measureWidth, original);
  const int bodyHeight = wrappedHeight(sized(this, BodyFontSize(view.error)), measureWidth,
                                       qs(view.result));
  original_->setFixedHeight(hasOriginal ? std::min(originalHeight, 34) : 0);
  const int fitted = FitCardHeight(hasOriginal, originalHeight, bodyHeight, view.error, view.maxHeight);
  if (fitted != view.fit && !view.source.empty()) {
    QMetaObject::invokeMethod(
        &owner_,
        [o = &owner_, v = view.workVersion, text = view.result, fitted] {
          o->resizePreview(v, text, fitted);
        },
        Qt::QueuedConnection);
  }
}

void PreviewCard::setBodyHover(bool hover) {
  hover_ = hover;
  QPalette p = body_->palette();
  p.setColor(QPalette::WindowText, hover && view_.replaceable ? kAccent : textColour(this));
  body_->setPalette(p);
}

bool PreviewCard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == body_) {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton) {
          pressed_ = true;
          pressAt_ = e->position().toPoint();
        }
        break;
      }
      case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton && pressed_) {
          pressed_ = false;
          bodyReleased(e->position().toPoint());
          // The copy button's label follows the selection once the label has taken the release.
          QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
        }
        break;
      }
      case QEvent::Enter:
        setBodyHover(true);
        break;
      case QEvent::Leave:
        setBodyHover(false);
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void PreviewCard::bodyReleased(QPoint at) {
  const QPoint d = at - pressAt_;
  if (view_.replaceable && !body_->hasSelectedText() &&
      std::abs(d.x()) + std::abs(d.y()) <= kClickSlop) {
    owner_.replace(false);
  }
}

void PreviewCard::closeEvent(QCloseEvent* event) {
  if (app_.quitting) {
    event->accept();
    return;
  }
  event->ignore();
  owner_.dismissPreview();
}

void PreviewCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window));
  p.setPen(withAlpha(textColour(this), 0.18));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void PreviewCard::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && keyboardOwner_ &&
      keyboardOwner_ != windowHandle() && keyboardOwner_->isVisible()) {
    keyboardOwner_->requestActivate();
  }
  QWidget::changeEvent(event);
}

void PreviewCard::showEvent(QShowEvent* event) {
  {
    std::lock_guard lock(app_.mu);
    app_.previewVisible = true;
  }
  QWidget::showEvent(event);
}

void PreviewCard::hideEvent(QHideEvent* event) {
  {
    std::lock_guard lock(app_.mu);
    app_.previewVisible = false;
  }
  QWidget::hideEvent(event);
}

// The window's operations.

// Lets workers and timers reach the window for as long as it exists.
struct PreviewWindow::Poster {
  std::mutex mu;
  PreviewWindow* target = nullptr;

  // Posted under the hand-over lock, which the UI thread takes again before it reads the
  // closure, so that the hand-over is ordered outside the toolkit's queue too.
  void redraw() {
    std::lock_guard lock(mu);
    if (!target) return;
    std::lock_guard handing(handOverLock());
    QMetaObject::invokeMethod(
        target,
        [t = target] {
          { std::lock_guard taken(handOverLock()); }
          if (t->card_) t->card_->refresh();
        },
        Qt::QueuedConnection);
  }
};

struct PreviewWindow::Worker {
  std::shared_ptr<std::atomic<bool>> done;
  std::jthread thread;
};

PreviewWindow::PreviewWindow(App& app, PreviewCallbacks callbacks)
    : app_(app), callbacks_(std::move(callbacks)), poster_(std::make_shared<Poster>()) {
  poster_->target = this;
  PrepareIcons();
  createPreviewAt(0, 0, kCardDefaultHeight);
}

PreviewWindow::~PreviewWindow() {
  {
    std::lock_guard lock(poster_->mu);
    poster_->target = nullptr;
  }
  if (copiedTimer) copiedTimer->Stop();
  if (noticeTimer) noticeTimer->Stop();
  // A running re-translation is cancelled so that its worker ends promptly.
  {
    std::lock_guard lock(app_.mu);
    if (app_.previewCancel) app_.previewCancel();
  }
  waitForWorkers();
  {
    std::lock_guard lock(app_.mu);
    app_.previewVisible = false;
  }
  delete card_.data();
}

void PreviewWindow::createPreviewAt(int x, int y, int height) {
  card_ = new PreviewCard(app_, *this);
  card_->setFixedSize(kCardWidth, height);
  card_->move(x, y);
  card_->refresh();
}

void PreviewCard::configureNative() {
  if (configured_) return;
  configured_ = true;
  if (auto error = ConfigurePreviewWindow(static_cast<std::uintptr_t>(winId()))) {
    applog::Log(fmt::format("preview: the card's window could not be configured: {}", *error));
  }
}

void PreviewWindow::redraw() { poster_->redraw(); }

void PreviewWindow::redrawAt(std::shared_ptr<base::Timer>& slot, base::TimePoint when) {
  RedrawAt(app_, slot, when, [poster = poster_] { poster->redraw(); });
}

void PreviewWindow::showPreview(const PreviewShow& request) {
  if (!TakePreview(app_, request)) return;
  const QPoint corner = request.anchor ? QPoint(request.anchor->x, request.anchor->y) : QCursor::pos();
  QScreen* display = NearestScreen(corner);
  SetPreviewMaxHeight(app_, request.anchor, toRect(display->availableGeometry()));
  if (!card_->isVisible()) preparePreview(request.sourceText, request.text, request.error, display);

  card_->refresh();
  if (request.anchor) positionAnchor(*request.anchor, request.field);
  card_->keepKeyboardWith(QGuiApplication::focusWindow());
  card_->configureNative();
  card_->show();
  card_->raise();
  RaisePreviewWindow(static_cast<std::uintptr_t>(card_->winId()));

  const QRect g = card_->geometry();
  std::string anchored = "unanchored";
  if (request.anchor) {
    const auto& a = *request.anchor;
    anchored = fmt::format("anchored to {},{} {}x{}{}", a.x, a.y, a.width, a.height,
                           request.field ? " (field)" : "");
  }
  applog::Log(fmt::format("preview: shown for {} at {},{} {}x{}, visible {}, {}, error {}{}",
                          request.source, g.x(), g.y(), g.width(), g.height(),
                          card_->isVisible() ? "true" : "false", anchored,
                          request.error ? "true" : "false",
                          request.error ? ": " + request.text : std::string()));
  std::function<void()> redrawSettings;
  {
    std::lock_guard lock(app_.mu);
    redrawSettings = app_.redrawSettings;
  }
  if (redrawSettings) redrawSettings();
}

void PreviewWindow::preparePreview(const std::string& sourceText, const std::string& text,
                                   bool error, QScreen* display) {
  const int height = EstimatePreviewHeight(app_, sourceText, text, error);
  if (screenOf(card_->geometry()) == display) {
    card_->setFixedSize(kCardWidth, height);
    return;
  }
  // Another display: a new window there, in the middle of its work area until it is placed.
  QPointer<PreviewCard> old = card_;
  createPreviewAt(0, 0, height);
  const QRect area = display->availableGeometry();
  card_->move(area.x() + std::max(area.width() - kCardWidth, 0) / 2,
              area.y() + std::max(area.height() - height, 0) / 2);
  if (old) {
    old->hide();
    old->deleteLater();
  }
}

void PreviewWindow::positionAnchor(const placement::Rect& anchor, bool field) {
  QScreen* display = NearestScreen(QPoint(anchor.x, anchor.y));
  const auto at = placement::Place(anchor, toRect(display->availableGeometry()), kCardWidth,
                                   cardHeight(app_), field);
  const QPoint wanted(at.x, at.y);
  card_->move(wanted);
  if (card_->pos() != wanted) card_->move(wanted);
}

void PreviewWindow::hidePreview(const std::string& source) {
  if (!ReleasePreview(app_, source)) return;
  card_->hide();
  applog::Log(fmt::format("preview: hidden for {}", source));
}

void PreviewWindow::dismissPreview() {
  DropPreview(app_);
  if (QThread::currentThread() == thread()) {
    hideWindow();
  } else {
    std::lock_guard lock(poster_->mu);
    if (poster_->target) {
      std::lock_guard handing(handOverLock());
      QMetaObject::invokeMethod(
          this,
          [this] {
            { std::lock_guard taken(handOverLock()); }
            hideWindow();
          },
          Qt::QueuedConnection);
    }
  }
}

void PreviewWindow::hideWindow() {
  if (card_ && card_->isVisible()) card_->hide();
}

void PreviewWindow::choosePreviewStyle(std::uint64_t workVersion, const std::string& source,
                                       const std::string& style) {
  switch (ChoosePreviewStyle(app_, workVersion, source, style)) {
    case StyleChoice::Ignored:
      return;
    case StyleChoice::Redraw:
      card_->refresh();
      return;
    case StyleChoice::Retranslate:
      startWorker([this, workVersion, poster = poster_] {
        retranslatePreview(app_, workVersion, [poster] { poster->redraw(); });
      });
      return;
  }
}

void PreviewWindow::copyPreview(const std::string& text, std::uint64_t workVersion, bool both) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QString wanted = qs(text);
  clipboard->setText(wanted, QClipboard::Clipboard);
  if (clipboard->text(QClipboard::Clipboard) != wanted) {
    app_.setStatus(T("status.copy", "the clipboard did not take the text"));
    return;
  }
  if (MarkPreviewCopied(app_, workVersion, both)) card_->refresh();
}

void PreviewWindow::resizePreview(std::uint64_t workVersion, const std::string& text, int fit) {
  const auto r = ResizePreview(app_, workVersion, text, fit, card_->isVisible());
  if (!r.resize) return;
  card_->setFixedSize(kCardWidth, r.height);
  if (r.anchor) positionAnchor(*r.anchor, r.field);
}

void PreviewWindow::act(PreviewAction action) {
  const PreviewView view = ReadPreviewView(app_);
  switch (action) {
    case PreviewAction::Retry:
      app_.manual.TryPut(ManualRequest{});
      return;
    case PreviewAction::OpenSettings:
      if (callbacks_.openSettings) callbacks_.openSettings();
      return;
    case PreviewAction::Replace:
      replace(false);
      return;
    case PreviewAction::ReplaceBoth:
      replace(true);
      return;
    case PreviewAction::Copy: {
      QLabel* body = card_->bodyLabel();
      const std::string text =
          body->hasSelectedText() ? body->selectedText().toStdString() : view.result;
      copyPreview(text, view.workVersion, false);
      return;
    }
    case PreviewAction::CopyBoth:
      copyPreview(std::string(base::TrimSpace(view.sourceText)) + "\n" + view.result,
                  view.workVersion, true);
      return;
    case PreviewAction::Close:
      dismissPreview();
      return;
  }
}

void PreviewWindow::replace(bool both) {
  const PreviewView view = ReadPreviewView(app_);
  if (view.source == "native") {
    if (!callbacks_.replaceNative) return;
    startWorker([fn = callbacks_.replaceNative, text = view.result, v = view.workVersion, both,
                 expected = view.expected] { fn(text, v, both, expected); });
  } else if (view.source == "browser") {
    if (callbacks_.replaceBrowser) {
      startWorker([fn = callbacks_.replaceBrowser, both] { fn(both); });
    } else {
      startWorker([this, both] { replaceBrowser(app_, both); });
    }
  }
}

void PreviewWindow::toggleAutomatic() {
  if (callbacks_.toggleAutomatic) startWorker(callbacks_.toggleAutomatic);
}

void PreviewWindow::retitle() {
  card_->setWindowTitle(qs(T("preview.title")));
  card_->refresh();
}

bool PreviewWindow::visible() const { return card_ && card_->isVisible(); }

bool PreviewWindow::interacting(const activity::State& input, base::TimePoint now) const {
  if (!visible()) return false;
  if (card_->isActiveWindow()) return true;
  const bool typing = input.Typing && now - input.At < kTypingRecently;
  return card_->frameGeometry().contains(QCursor::pos()) && !typing;
}

void PreviewWindow::startWorker(std::function<void()> work) {
  std::lock_guard lock(workersMu_);
  // Finished workers are joined as new ones start.
  workers_.remove_if([](const Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{done, std::jthread([done, work = std::move(work)] {
                              work();
                              done->store(true);
                            })});
}

void PreviewWindow::waitForWorkers() {
  std::list<Worker> done;
  {
    std::lock_guard lock(workersMu_);
    done.swap(workers_);
  }
  done.clear();  // joins each
}

}  // namespace quillmere::app::ui
