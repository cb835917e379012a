#pragma once

// The settings window's small controls: a switch, a spinner, an icon button and its icons, the
// colours it shares with the account card, and the rows, blocks and groups its sections are
// made of.

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <string_view>

class QVariantAnimation;
class QHBoxLayout;
class QVBoxLayout;

namespace quillmere::app::ui {

inline const QColor kSettingsAccent(0x2f, 0x6b, 0xff);
inline const QColor kSettingsSuccess(0x2e, 0x9e, 0x5b);
inline const QColor kSettingsDanger(0xd9, 0x30, 0x36);
inline const QColor kSettingsWarning(0xc9, 0x83, 0x0a);

QColor MutedColour(const QWidget* w);
QColor WithAlpha(QColor c, double alpha);
QString Qs(std::string_view s);
// The widget's font at a pixel size, optionally bold.
QFont SizedFont(const QWidget* w, int pixels, bool bold = false);

// One of the window's drawings ("swap", "arrow", "key", "warning", "quill", "close", "copy",
// "check", "error") at size by size points in colour.
QPixmap SettingsIcon(std::string_view name, int size, const QColor& colour, qreal pixelRatio);

// An on/off switch; its label is its accessible name.
class SettingsSwitch final : public QAbstractButton {
 public:
  explicit SettingsSwitch(const char* name, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {36, 20}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A small turning arc shown while something runs; it turns only while visible.
class SettingsSpinner final : public QWidget {
 public:
  explicit SettingsSpinner(int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QVariantAnimation* turn_;
  double angle_ = 0;
};

// A flat button showing one icon, with a tooltip and accessible name.
class IconButton final : public QAbstractButton {
 public:
  IconButton(const char* name, int size, int iconSize, QWidget* parent = nullptr);
  void setIcon(std::string_view icon, const QColor& colour = {});
  void setLabel(const QString& label);

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  std::string icon_ = "close";
  QColor colour_;
  int iconSize_;
};

// A thin line between the items of a group and before the unnamed section.
QWidget* Divider(QWidget* parent);

// An item of a group: the divider above it shows unless it is the group's first visible item.
class GroupItem : public QWidget {
 public:
  GroupItem(const char* name, QWidget* parent);
  QVBoxLayout* body() const { return body_; }
  void setLineShown(bool shown);

 private:
  QWidget* line_;
  QVBoxLayout* body_;
};

// A row: label and optional help on the start side, the controls on the end side.
class SettingsRow final : public GroupItem {
 public:
  SettingsRow(const char* name, QWidget* parent);
  QLabel* label() const { return label_; }
  QLabel* help() const { return help_; }
  QHBoxLayout* controls() const { return controls_; }
  void setTexts(const QString& label, const QString& help);

 private:
  QLabel* label_;
  QLabel* help_;
  QHBoxLayout* controls_;
};

// A block: an optional title over free content.
class SettingsBlock final : public GroupItem {
 public:
  SettingsBlock(const char* name, QWidget* parent);
  QLabel* title() const { return title_; }
  QVBoxLayout* content() const { return content_; }

 private:
  QLabel* title_;
  QVBoxLayout* content_;
};

// A group of items drawn with dividers between the visible ones.
class SettingsGroup final : public QWidget {
 public:
  explicit SettingsGroup(QWidget* parent);
  void add(GroupItem* item);
  // Shows the dividers before every visible item but the first.
  void relayout();
  const std::vector<GroupItem*>& items() const { return items_; }

 private:
  QVBoxLayout* layout_;
  std::vector<GroupItem*> items_;
};

// A primary (accent-filled) or ordinary push button.
void StyleButton(QPushButton* button, bool primary);

// A rounded box filled with a colour: the quick result, the verification box, a notes box.
class TintedBox final : public QWidget {
 public:
  TintedBox(const char* name, QColor fill, int radius, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_;
  int radius_;
};

// Text cut to at most lines lines of width, with "…" at the end when it was longer.
QString ElideLines(const QString& text, const QFont& font, int width, int lines);

}  // namespace quillmere::app::ui
