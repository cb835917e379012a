#include "app/ui/settings_window.hpp"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <map>
#include <mutex>

#include "app/app.hpp"
#include "app/updates.hpp"
#include "app/ui/account_card.hpp"
#include "app/ui/settings_controls.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "branding/branding.hpp"
#include "localize/localize.hpp"
#include "translate/languages.hpp"

namespace quillmere::app::ui {

using localize::T;

// The program's icon in the header: the quill on the accent colour, 36 by 36, corner radius 9.
class AppBadge final : public QWidget {
 public:
  explicit AppBadge(QWidget* parent) : QWidget(parent) {
    setObjectName("appIcon");
    setFixedSize(36, 36);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kSettingsAccent);
    p.drawRoundedRect(QRectF(rect()), 9, 9);
    p.drawPixmap(QPointF(7, 7), SettingsIcon("quill", 22, Qt::white, devicePixelRatioF()));
  }
};

// The 7 by 7 dot beside the summary: the success colour while automatic translation is on.
class StatusDot final : public QWidget {
 public:
  explicit StatusDot(QWidget* parent) : QWidget(parent) {
    setObjectName("autoDot");
    setFixedSize(7, 7);
  }
  void setOn(bool on) {
    if (on != on_) {
      on_ = on;
      update();
    }
  }
  bool on() const { return on_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(on_ ? kSettingsSuccess : MutedColour(this));
    p.drawEllipse(QRectF(rect()));
  }

 private:
  bool on_ = false;
};

// A label that cuts its text to a number of lines with "…" at whatever width it gets.
class ClampedLabel final : public QLabel {
 public:
  ClampedLabel(const char* name, int lines, QWidget* parent) : QLabel(parent), lines_(lines) {
    setObjectName(name);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  void setFull(const QString& text) {
    if (text == full_) return;
    full_ = text;
    setToolTip(text);
    clamp();
  }
  const QString& full() const { return full_; }
  QSize minimumSizeHint() const override { return {0, fontMetrics().height() * lines_}; }
  QSize sizeHint() const override {
    const int lines = lines_ > 1 && fontMetrics().horizontalAdvance(full_) > width() ? lines_ : 1;
    return {fontMetrics().horizontalAdvance(full_), fontMetrics().lineSpacing() * lines};
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    clamp();
  }

 private:
  void clamp() {
    const QString shown = ElideLines(full_, font(), width(), lines_);
    if (shown != text()) setText(shown);
  }
  QString full_;
  int lines_;
};

// The two language pickers and the swap button, in one row or stacked.
class LanguagePickers final : public QWidget {
 public:
  explicit LanguagePickers(QWidget* parent) : QWidget(parent) {
    setObjectName("languagePickers");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    first_ = new QHBoxLayout;
    first_->setSpacing(8);
    second_ = new QHBoxLayout;
    second_->setSpacing(8);
    column->addLayout(first_);
    column->addLayout(second_);
    source = new QComboBox(this);
    source->setObjectName("source");
    target = new QComboBox(this);
    target->setObjectName("target");
    for (auto* list : {source, target}) {
      list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      list->setMinimumContentsLength(4);
      list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    }
    swap = new IconButton("swap", 28, 16, this);
    swap->setIcon("swap");
    filler_ = new QWidget(this);
    filler_->setFixedSize(28, 28);
    first_->addWidget(source, 1);
    first_->addWidget(swap);
    first_->addWidget(target, 1);
    second_->addWidget(filler_);
    filler_->hide();
  }

  // One row, or source and swap above target and an empty box.
  void setStacked(bool stacked) {
    if (stacked == stacked_) return;
    stacked_ = stacked;
    if (stacked) {
      first_->removeWidget(target);
      second_->removeWidget(filler_);
      second_->addWidget(target, 1);
      second_->addWidget(filler_);
      filler_->show();
    } else {
      second_->removeWidget(target);
      second_->removeWidget(filler_);
      filler_->hide();
      first_->addWidget(target, 1);
    }
  }
  bool stacked() const { return stacked_; }

  QComboBox* source;
  QComboBox* target;
  IconButton* swap;

 private:
  QHBoxLayout* first_;
  QHBoxLayout* second_;
  QWidget* filler_;
  bool stacked_ = false;
};

namespace {

QLabel* heading(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setFont(SizedFont(parent, 12, true));
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, MutedColour(parent));
  label->setPalette(p);
  return label;
}

QComboBox* pickList(const char* name, QWidget* parent) {
  auto* list = new QComboBox(parent);
  list->setObjectName(name);
  list->setFixedWidth(200);
  return list;
}

QLineEdit* textField(const char* name, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  field->setFixedWidth(200);
  return field;
}

QPlainTextEdit* textArea(const char* name, int height, QWidget* parent) {
  auto* area = new QPlainTextEdit(parent);
  area->setObjectName(name);
  area->setFixedHeight(height);
  area->setTabChangesFocus(true);
  return area;
}

// Puts the labels into the list when they differ, and selects index; no signals either way.
void setEntries(QComboBox* list, const QStringList& labels, int index) {
  QSignalBlocker quiet(list);
  QStringList current;
  for (int i = 0; i < list->count(); ++i) current << list->itemText(i);
  if (current != labels) {
    list->clear();
    list->addItems(labels);
  }
  if (list->currentIndex() != index) list->setCurrentIndex(index);
}

QStringList labelsOf(const std::vector<Choice>& choices) {
  QStringList labels;
  for (const auto& c : choices) labels << Qs(c.label);
  return labels;
}

QStringList labelsOf(const std::vector<std::string>& texts) {
  QStringList labels;
  for (const auto& t : texts) labels << Qs(t);
  return labels;
}

// A picker's entries, kept per interface language, provider and current code: building them
// asks ICU for every language's name. UI thread only.
const QStringList& languageEntries(const std::string& provider, const std::string& current,
                                   bool source) {
  static std::map<std::string, QStringList> kept;
  std::string key = localize::Current() + '\n' + provider + '\n' + current + (source ? "\ns" : "\nt");
  if (auto it = kept.find(key); it != kept.end()) return it->second;
  if (kept.size() > 64) kept.clear();
  return kept.emplace(std::move(key), labelsOf(LanguageLabels(provider, current, source))).first->second;
}

void setChecked(QAbstractButton* button, bool on) {
  if (button->isChecked() == on) return;
  QSignalBlocker quiet(button);
  button->setChecked(on);
  button->update();
}

void setPlain(QPlainTextEdit* area, const std::string& text) {
  if (area->toPlainText().toStdString() == text) return;
  QSignalBlocker quiet(area);
  area->setPlainText(Qs(text));
}

void setLine(QLineEdit* field, const std::string& text) {
  if (field->text().toStdString() == text) return;
  QSignalBlocker quiet(field);
  field->setText(Qs(text));
}

// The code stored for a language as the settings hold it ("English" is "en").
std::string codeOf(const std::string& language) {
  if (auto found = translate::Lookup(language)) return std::string(found->Code);
  return language;
}

QString escaped(const std::string& text) { return Qs(text).toHtmlEscaped(); }

// What one redraw reads from the record, in one go under the lock.
struct WindowView {
  config::Config cfg;
  std::string apiKey;
  std::string status;
  std::string input;
  std::string localResult;
  std::string localError;
  bool localBusy = false;
  bool copied = false;
  base::TimePoint copiedUntil{};
  base::TimePoint now{};
  bool openAtLogin = false;
  bool browserHost = false;
  std::string systemLocale;
  UpdateCardView update;
};

}  // namespace

SettingsWindow::SettingsWindow(App& app, SettingsCallbacks callbacks)
    : app_(app), callbacks_(std::move(callbacks)) {
  setObjectName("settings");
  hooks_.syncAutoState = callbacks_.syncAutoState;
  {
    std::lock_guard lock(app_.mu);
    app_.openAtLogin = OpenAtLoginRegistered();
    state_.browserHost = BrowserHostSetUp();
  }
  resize(520, 660);
  setMinimumSize(400, 480);
  build();
  refresh();
}

SettingsWindow::~SettingsWindow() { workers_.Wait(); }

void SettingsWindow::build() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // The header row.
  auto* header = new QWidget(this);
  header->setObjectName("header");
  header_ = header;
  header->installEventFilter(this);
  auto* head = new QHBoxLayout(header);
  head->setContentsMargins(16, 10, 16, 10);
  head->setSpacing(12);
  badge_ = new AppBadge(header);
  head->addWidget(badge_);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(3);
  name_ = new QLabel(header);
  name_->setObjectName("productName");
  name_->setFont(SizedFont(this, 15, true));
  titles->addWidget(name_);
  auto* summaryRow = new QHBoxLayout;
  summaryRow->setSpacing(6);
  dot_ = new StatusDot(header);
  summaryRow->addWidget(dot_, 0, Qt::AlignVCenter);
  summary_ = new ClampedLabel("summary", 2, header);
  summary_->setFont(SizedFont(this, 12));
  summary_->setWordWrap(true);
  QPalette muted = summary_->palette();
  muted.setColor(QPalette::WindowText, MutedColour(this));
  summary_->setPalette(muted);
  summaryRow->addWidget(summary_, 1);
  titles->addLayout(summaryRow);
  head->addLayout(titles, 1);
  automatic_ = new SettingsSwitch("automatic", header);
  head->addWidget(automatic_);
  root->addWidget(header);
  root->addWidget(Divider(this));
  connect(automatic_, &QAbstractButton::toggled, this, [this](bool on) {
    frame([this, on](auto&) { app_.cfg.Automatic = on; });
  });

  // The scrolling column of sections.
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("sections");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll_);
  content->setObjectName("content");
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 14, 20, 18);
  column->setSpacing(18);

  // The permission card, ahead of the sections while capture lacks its permission.
  permissionCard_ = new TintedBox("permissionCard", WithAlpha(kSettingsWarning, 0.10), 8, content);
  auto* permission = new QVBoxLayout(permissionCard_);
  permission->setContentsMargins(12, 10, 12, 10);
  permission->setSpacing(6);
  permissionTitle_ = new QLabel(permissionCard_);
  permissionTitle_->setFont(SizedFont(this, 13, true));
  permissionBody_ = new QLabel(permissionCard_);
  permissionBody_->setWordWrap(true);
  permissionBody_->setFont(SizedFont(this, 12));
  permission->addWidget(permissionTitle_);
  permission->addWidget(permissionBody_);
  auto* permissionButtons = new QHBoxLayout;
  permissionButtons->addStretch(1);
  permissionRecheck_ = new QPushButton(permissionCard_);
  permissionRecheck_->setObjectName("permissionRecheck");
  StyleButton(permissionRecheck_, false);
  permissionGrant_ = new QPushButton(permissionCard_);
  permissionGrant_->setObjectName("permissionGrant");
  StyleButton(permissionGrant_, true);
  permissionButtons->addWidget(permissionRecheck_);
  permissionButtons->addWidget(permissionGrant_);
  permission->addLayout(permissionButtons);
  column->addWidget(permissionCard_);
  connect(permissionRecheck_, &QPushButton::clicked, this, [this] {
    permission_ = capture::CapturePermission();
    refresh();
  });
  connect(permissionGrant_, &QPushButton::clicked, this, [this] {
    if (auto failed = capture::EnableCapture()) app_.setStatus(failed->Text());
    permission_ = capture::CapturePermission();
    refresh();
  });

  auto section = [&](const char* name) {
    auto* box = new QWidget(content);
    box->setObjectName(name);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    column->addWidget(box);
    return box;
  };
  buildTranslation(section("translationSection"));
  buildQuick(section("quickSection"));
  column->addWidget(Divider(content));
  buildMore(section("moreSection"));
  column->addStretch(1);
  scroll_->setWidget(content);
  root->addWidget(scroll_, 1);

  // The status bar.
  statusBar_ = new QWidget(this);
  statusBar_->setObjectName("statusBar");
  auto* bar = new QVBoxLayout(statusBar_);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(0);
  auto* border = Divider(statusBar_);
  bar->addWidget(border);
  auto* line = new QHBoxLayout;
  line->setContentsMargins(16, 8, 16, 8);
  line->setSpacing(6);
  status_ = new ClampedLabel("status", 1, statusBar_);
  status_->setFont(SizedFont(this, 11));
  QPalette statusPalette = status_->palette();
  statusPalette.setColor(QPalette::WindowText, MutedColour(this));
  status_->setPalette(statusPalette);
  line->addWidget(status_, 1);
  dismiss_ = new IconButton("dismiss", 22, 12, statusBar_);
  dismiss_->setIcon("close");
  line->addWidget(dismiss_);
  bar->addLayout(line);
  root->addWidget(statusBar_);
  connect(dismiss_, &QAbstractButton::clicked, this, [this] {
    frame([this](auto&) { app_.status.clear(); });
  });

  // Ctrl+Enter anywhere in the window translates the quick text.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | key), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] { translateQuick(); });
  }
}

void SettingsWindow::buildTranslation(QWidget* section) {
  translationHeading_ = heading("translationHeading", section);
  section->layout()->addWidget(translationHeading_);
  translation_ = new SettingsGroup(section);
  section->layout()->addWidget(translation_);

  languages_ = new SettingsRow("languages", translation_);
  pickers_ = new LanguagePickers(languages_);
  languages_->controls()->addWidget(pickers_);
  translation_->add(languages_);
  connect(pickers_->source, &QComboBox::activated, this, [this](int index) {
    const std::string label = pickers_->source->itemText(index).toStdString();
    frame([this, label](auto&) { app_.cfg.Source = LanguageCode(label, app_.cfg.Provider); });
  });
  connect(pickers_->target, &QComboBox::activated, this, [this](int index) {
    const std::string label = pickers_->target->itemText(index).toStdString();
    frame([this, label](auto&) { app_.cfg.Target = LanguageCode(label, app_.cfg.Provider); });
  });
  connect(pickers_->swap, &QAbstractButton::clicked, this, [this] {
    frame([this](auto&) {
      if (app_.cfg.Source == "auto") return;
      const std::string source = codeOf(app_.cfg.Source);
      app_.cfg.Source = codeOf(app_.cfg.Target);
      app_.cfg.Target = source;
    });
  });

  pause_ = new SettingsRow("pause", translation_);
  pauseSlider_ = new QSlider(Qt::Horizontal, pause_);
  pauseSlider_->setObjectName("pauseSlider");
  pauseSlider_->setFixedWidth(146);
  pauseSlider_->setRange(static_cast<int>(kPauseMin / 100), static_cast<int>(kPauseMax / 100));
  pauseValue_ = new QLabel(pause_);
  pauseValue_->setObjectName("pauseValue");
  pauseValue_->setFont(SizedFont(this, 12));
  pauseValue_->setMinimumWidth(44);
  QPalette muted = pauseValue_->palette();
  muted.setColor(QPalette::WindowText, MutedColour(this));
  pauseValue_->setPalette(muted);
  pause_->controls()->addWidget(pauseSlider_);
  pause_->controls()->addWidget(pauseValue_);
  translation_->add(pause_);
  connect(pauseSlider_, &QSlider::valueChanged, this, [this](int tenths) {
    frame([this, tenths](auto&) { app_.cfg.DelayMS = PauseFromSeconds(tenths / 10.0); });
  });

  service_ = new SettingsRow("service", translation_);
  serviceList_ = pickList("serviceList", service_);
  service_->controls()->addWidget(serviceList_);
  translation_->add(service_);
  connect(serviceList_, &QComboBox::activated, this, [this](int index) {
    frame([this, index](auto&) {
      const auto choices = ServiceChoices(app_.cfg.Provider);
      if (index >= 0 && index < static_cast<int>(choices.size())) {
        app_.cfg.Provider = choices[static_cast<std::size_t>(index)].value;
      }
    });
  });

  style_ = new SettingsRow("style", translation_);
  styleList_ = pickList("styleList", style_);
  style_->controls()->addWidget(styleList_);
  translation_->add(style_);
  connect(styleList_, &QComboBox::activated, this, [this](int index) {
    frame([this, index](auto&) {
      const auto choices = StyleChoices();
      if (index >= 0 && index < static_cast<int>(choices.size())) {
        app_.cfg.Style = choices[static_cast<std::size_t>(index)].value;
      }
    });
  });

  customStyle_ = new SettingsBlock("customStyle", translation_);
  customStyleText_ = textArea("customStyleText", 72, customStyle_);
  customStyle_->content()->addWidget(customStyleText_);
  translation_->add(customStyle_);
  connect(customStyleText_, &QPlainTextEdit::textChanged, this, [this] {
    const std::string text = customStyleText_->toPlainText().toStdString();
    frame([this, text](auto&) { app_.cfg.CustomStyle = text; });
  });

  struct Preference {
    SettingsRow** row;
    QComboBox** list;
    const char* name;
    const char* listName;
    std::string config::Config::*field;
    const char* kind;
  };
  const Preference preferences[] = {
      {&englishVariant_, &englishList_, "englishVariant", "englishList",
       &config::Config::EnglishVariant, "en"},
      {&japaneseRegister_, &japaneseList_, "japaneseRegister", "japaneseList",
       &config::Config::JapaneseRegister, "ja"},
      {&koreanRegister_, &koreanList_, "koreanRegister", "koreanList",
       &config::Config::KoreanRegister, "ko"},
  };
  for (const auto& p : preferences) {
    *p.row = new SettingsRow(p.name, translation_);
    *p.list = pickList(p.listName, *p.row);
    (*p.row)->controls()->addWidget(*p.list);
    translation_->add(*p.row);
    connect(*p.list, &QComboBox::activated, this, [this, field = p.field, kind = std::string(p.kind)](int index) {
      frame([this, field, kind, index](auto&) {
        const auto choices = PreferenceChoices(kind);
        if (index >= 0 && index < static_cast<int>(choices.size())) {
          app_.cfg.*field = choices[static_cast<std::size_t>(index)].value;
        }
      });
    });
  }

  styleUnavailable_ = new SettingsRow("styleUnavailable", translation_);
  translation_->add(styleUnavailable_);

  endpoint_ = new SettingsRow("endpoint", translation_);
  endpointText_ = textField("endpointText", endpoint_);
  endpoint_->controls()->addWidget(endpointText_);
  translation_->add(endpoint_);
  connect(endpointText_, &QLineEdit::textEdited, this, [this](const QString& text) {
    frame([this, t = text.toStdString()](auto&) { app_.cfg.Endpoint = t; });
  });
  model_ = new SettingsRow("model", translation_);
  modelText_ = textField("modelText", model_);
  model_->controls()->addWidget(modelText_);
  translation_->add(model_);
  connect(modelText_, &QLineEdit::textEdited, this, [this](const QString& text) {
    frame([this, t = text.toStdString()](auto&) { app_.cfg.Model = t; });
  });
  apiKey_ = new SettingsRow("apiKey", translation_);
  apiKeyText_ = textField("apiKeyText", apiKey_);
  apiKeyText_->setEchoMode(QLineEdit::Password);
  apiKey_->controls()->addWidget(apiKeyText_);
  translation_->add(apiKey_);
  connect(apiKeyText_, &QLineEdit::textEdited, this, [this](const QString& text) {
    frame([this, t = text.toStdString()](auto&) { app_.apiKey = t; });
  });

  account_ = new SettingsBlock("account", translation_);
  account_->title()->hide();
  accountCard_ = new AccountCard(app_, state_,
                                 [this](const auto& change) { frame(change); }, account_);
  account_->content()->addWidget(accountCard_);
  translation_->add(account_);

  localResources_ = new SettingsRow("localResources", translation_);
  translation_->add(localResources_);

  context_ = new SettingsRow("context", translation_);
  contextSwitch_ = new SettingsSwitch("contextSwitch", context_);
  context_->controls()->addWidget(contextSwitch_);
  translation_->add(context_);
  connect(contextSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
    frame([this, on](auto&) { app_.cfg.NoContext = !on; });
  });

  glossary_ = new SettingsBlock("glossary", translation_);
  glossaryText_ = textArea("glossaryText", 72, glossary_);
  glossary_->content()->addWidget(glossaryText_);
  translation_->add(glossary_);
  connect(glossaryText_, &QPlainTextEdit::textChanged, this, [this] {
    const std::string text = glossaryText_->toPlainText().toStdString();
    frame([this, text](auto&) { app_.cfg.Glossary = text; });
  });
}

void SettingsWindow::buildQuick(QWidget* section) {
  quickHeading_ = heading("quickHeading", section);
  section->layout()->addWidget(quickHeading_);
  quick_ = new SettingsGroup(section);
  section->layout()->addWidget(quick_);
  auto* block = new SettingsBlock("quickTranslate", quick_);
  block->title()->hide();
  quick_->add(block);

  // The text area with the translate button over its bottom end corner.
  auto* box = new QWidget(block);
  box->setObjectName("quickBox");
  box->setFixedHeight(88);
  input_ = new QPlainTextEdit(box);
  input_->setObjectName("quickInput");
  input_->setTabChangesFocus(true);
  translate_ = new QPushButton(box);
  translate_->setObjectName("translate");
  StyleButton(translate_, true);
  translateSpinner_ = new SettingsSpinner(14, translate_);
  translateSpinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
  struct Overlay : QObject {
    Overlay(QWidget* box, QPlainTextEdit* edit, QPushButton* button, QWidget* spinner)
        : QObject(box), box_(box), edit_(edit), button_(button), spinner_(spinner) {
      box->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Resize || e->type() == QEvent::LayoutRequest ||
          e->type() == QEvent::Show) {
        place();
      }
      return false;
    }
    void place() {
      edit_->setGeometry(box_->rect());
      const QSize size = button_->sizeHint();
      const int x = box_->layoutDirection() == Qt::RightToLeft ? 8 : box_->width() - 8 - size.width();
      button_->setGeometry(x, box_->height() - 8 - size.height(), size.width(), size.height());
      button_->raise();
      spinner_->move(8, (size.height() - spinner_->height()) / 2);
    }
    QWidget* box_;
    QPlainTextEdit* edit_;
    QPushButton* button_;
    QWidget* spinner_;
  };
  new Overlay(box, input_, translate_, translateSpinner_);
  block->content()->addWidget(box);
  connect(input_, &QPlainTextEdit::textChanged, this, [this] {
    const std::string text = input_->toPlainText().toStdString();
    frame([this, text](auto&) { state_.input = text; });
  });
  connect(translate_, &QPushButton::clicked, this, [this] { translateQuick(); });

  // The error row.
  quickError_ = new QWidget(block);
  quickError_->setObjectName("quickError");
  auto* errorRow = new QHBoxLayout(quickError_);
  errorRow->setContentsMargins(0, 0, 0, 0);
  errorRow->setSpacing(6);
  auto* danger = new QLabel(quickError_);
  danger->setPixmap(SettingsIcon("error", 13, kSettingsDanger, devicePixelRatioF()));
  errorRow->addWidget(danger, 0, Qt::AlignTop);
  quickErrorText_ = new QLabel(quickError_);
  quickErrorText_->setObjectName("quickErrorText");
  quickErrorText_->setWordWrap(true);
  quickErrorText_->setFont(SizedFont(this, 12));
  QPalette red = quickErrorText_->palette();
  red.setColor(QPalette::WindowText, kSettingsDanger);
  quickErrorText_->setPalette(red);
  errorRow->addWidget(quickErrorText_, 1);
  block->content()->addWidget(quickError_);

  // The result with its copy button.
  quickResult_ = new TintedBox("quickResult", WithAlpha(kSettingsAccent, 0.08), 8, block);
  auto* result = new QHBoxLayout(quickResult_);
  result->setContentsMargins(12, 10, 12, 10);
  result->setSpacing(8);
  quickResultText_ = new QLabel(quickResult_);
  quickResultText_->setObjectName("quickResultText");
  quickResultText_->setWordWrap(true);
  quickResultText_->setFont(SizedFont(this, 15));
  quickResultText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  result->addWidget(quickResultText_, 1);
  copy_ = new IconButton("copy", 28, 15, quickResult_);
  result->addWidget(copy_, 0, Qt::AlignTop);
  block->content()->addWidget(quickResult_);
  connect(copy_, &QAbstractButton::clicked, this, [this] { copyQuick(); });
  copiedTimer_ = new QTimer(this);
  copiedTimer_->setSingleShot(true);
  connect(copiedTimer_, &QTimer::timeout, this, [this] { refresh(); });
}

void SettingsWindow::buildMore(QWidget* section) {
  more_ = new SettingsGroup(section);
  section->layout()->addWidget(more_);

  interfaceLanguage_ = new SettingsRow("interfaceLanguage", more_);
  interfaceList_ = pickList("interfaceList", interfaceLanguage_);
  interfaceLanguage_->controls()->addWidget(interfaceList_);
  more_->add(interfaceLanguage_);
  connect(interfaceList_, &QComboBox::activated, this, [this](int index) {
    std::optional<std::string> chosen;
    frame([this, index, &chosen](auto&) {
      const auto choices = InterfaceLanguages(app_.systemLocale);
      if (index < 0 || index >= static_cast<int>(choices.size())) return;
      const std::string code = choices[static_cast<std::size_t>(index)].value;
      if (code == app_.cfg.Locale) return;
      app_.cfg.Locale = code;
      chosen = code;
    });
    // The language is applied on the UI thread once the frame is over.
    if (chosen && callbacks_.applyLocale) callbacks_.applyLocale(*chosen);
  });

  auto switchRow = [&](SettingsRow*& row, SettingsSwitch*& toggle, const char* name,
                       const char* switchName) {
    row = new SettingsRow(name, more_);
    toggle = new SettingsSwitch(switchName, row);
    row->controls()->addWidget(toggle);
    more_->add(row);
  };
  switchRow(openAtLogin_, openAtLoginSwitch_, "openAtLogin", "openAtLoginSwitch");
  connect(openAtLoginSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
    frame([this, on](auto& actions) { ChangeOpenAtLogin(app_, state_, on, actions); });
  });
  switchRow(browserHost_, browserHostSwitch_, "browserExtension", "browserExtensionSwitch");
  connect(browserHostSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
    frame([this, on](auto& actions) { ChangeBrowserHost(app_, state_, on, actions); });
  });
  switchRow(autoUpdate_, autoUpdateSwitch_, "autoUpdate", "autoUpdateSwitch");
  connect(autoUpdateSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
    frame([this, on](auto& actions) {
      app_.cfg.NoUpdateCheck = !on;
      // Switched on, the update loop checks at once.
      if (on) updateAction(actions, [](Updates& u) { u.wakeUpdateChecks(); });
    });
  });
  switchRow(autoDownload_, autoDownloadSwitch_, "autoDownload", "autoDownloadSwitch");
  connect(autoDownloadSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
    frame([this, on](auto& actions) {
      app_.cfg.NoAutoDownload = !on;
      if (on) updateAction(actions, [](Updates& u) { u.fetchUpdate(false); });
    });
  });
  switchRow(autoRestart_, autoRestartSwitch_, "autoRestart", "autoRestartSwitch");
  connect(autoRestartSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
    frame([this, on](auto&) { app_.cfg.AutoRestart = on; });
  });

  build_ = new SettingsRow("build", more_);
  checkSpinner_ = new SettingsSpinner(14, build_);
  build_->controls()->addWidget(checkSpinner_);
  checkUpdates_ = new QPushButton(build_);
  checkUpdates_->setObjectName("checkUpdates");
  StyleButton(checkUpdates_, false);
  build_->controls()->addWidget(checkUpdates_);
  more_->add(build_);
  connect(checkUpdates_, &QPushButton::clicked, this, [this] {
    frame([this](auto& actions) { updateAction(actions, [](Updates& u) { u.checkUpdate(true); }); });
  });

  buildUpdateCard();

  community_ = new SettingsRow("community", more_);
  communityLink_ = new QLabel(community_);
  communityLink_->setObjectName("communityLink");
  communityLink_->setOpenExternalLinks(true);
  communityLink_->setTextFormat(Qt::RichText);
  communityLink_->setText(QStringLiteral("<a href=\"%1\" style=\"color:#2f6bff\">Discord</a>")
                              .arg(Qs(CommunityAddress()).toHtmlEscaped()));
  community_->controls()->addWidget(communityLink_);
  more_->add(community_);

  diagnostics_ = new SettingsRow("diagnostics", more_);
  exportLogs_ = new QPushButton(diagnostics_);
  exportLogs_->setObjectName("exportLogs");
  StyleButton(exportLogs_, false);
  diagnostics_->controls()->addWidget(exportLogs_);
  more_->add(diagnostics_);
  connect(exportLogs_, &QPushButton::clicked, this, [this] {
    frame([this](auto& actions) {
      actions.push_back([this, window = QPointer<SettingsWindow>(this)] {
        auto archive = ExportDiagnostics(app_);
        if (!archive) return;
        QMetaObject::invokeMethod(qApp, [window, file = *archive] {
          if (!window) return;
          if (window->callbacks_.revealFile) {
            window->callbacks_.revealFile(file);
          } else {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(base::PathText(file.parent_path()))));
          }
        }, Qt::QueuedConnection);
      });
    });
  });

  shortcuts_ = new SettingsRow("shortcuts", more_);
  more_->add(shortcuts_);
}

void SettingsWindow::updateAction(std::vector<Action>& actions, std::function<void(Updates&)> flow) {
  if (auto* updates = callbacks_.updates) {
    actions.push_back([updates, flow = std::move(flow)] { flow(*updates); });
  } else {
    actions.push_back([this] { app_.updateWake.TryPut(1); });
  }
}

void SettingsWindow::buildUpdateCard() {
  updateCard_ = new SettingsBlock("updateCard", more_);
  updateCard_->title()->hide();
  more_->add(updateCard_);
  auto* content = updateCard_->content();

  // A notes box: the title in bold, the release notes, and a row of controls.
  auto notesBox = [this](const char* name, QLabel*& title, QLabel*& notes) {
    auto* box = new TintedBox(name, WithAlpha(kSettingsAccent, 0.08), 8, updateCard_);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(8);
    title = new QLabel(box);
    title->setObjectName("title");
    title->setWordWrap(true);
    title->setFont(SizedFont(this, 13, true));
    notes = new QLabel(box);
    notes->setObjectName("notes");
    notes->setWordWrap(true);
    notes->setFont(SizedFont(this, 12));
    QPalette muted = notes->palette();
    muted.setColor(QPalette::WindowText, MutedColour(this));
    notes->setPalette(muted);
    column->addWidget(title);
    column->addWidget(notes);
    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    column->addLayout(controls);
    return std::pair{box, controls};
  };
  auto mutedLabel = [this](const char* name, int pixels, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setFont(SizedFont(this, pixels));
    QPalette muted = label->palette();
    muted.setColor(QPalette::WindowText, MutedColour(this));
    label->setPalette(muted);
    return label;
  };

  auto [news, newsControls] = notesBox("newsBox", newsTitle_, newsNotes_);
  newsBox_ = news;
  newsControls->addStretch(1);
  dismissNews_ = new QPushButton(newsBox_);
  dismissNews_->setObjectName("dismissNews");
  StyleButton(dismissNews_, false);
  newsControls->addWidget(dismissNews_);
  content->addWidget(newsBox_);
  connect(dismissNews_, &QPushButton::clicked, this, [this] {
    frame([this](auto& actions) {
      if (auto* updates = callbacks_.updates) actions.push_back([updates] { updates->dismissNews(); });
    });
  });

  updateError_ = new QWidget(updateCard_);
  updateError_->setObjectName("updateError");
  auto* errorRow = new QHBoxLayout(updateError_);
  errorRow->setContentsMargins(0, 0, 0, 0);
  errorRow->setSpacing(6);
  auto* danger = new QLabel(updateError_);
  danger->setPixmap(SettingsIcon("error", 13, kSettingsDanger, devicePixelRatioF()));
  errorRow->addWidget(danger, 0, Qt::AlignTop);
  updateErrorText_ = new QLabel(updateError_);
  updateErrorText_->setObjectName("updateErrorText");
  updateErrorText_->setWordWrap(true);
  updateErrorText_->setFont(SizedFont(this, 12));
  QPalette red = updateErrorText_->palette();
  red.setColor(QPalette::WindowText, kSettingsDanger);
  updateErrorText_->setPalette(red);
  errorRow->addWidget(updateErrorText_, 1);
  content->addWidget(updateError_);

  auto [staged, stagedControls] = notesBox("stagedBox", stagedTitle_, stagedNotes_);
  stagedBox_ = staged;
  installSpinner_ = new SettingsSpinner(14, stagedBox_);
  stagedControls->addWidget(installSpinner_);
  stagedHint_ = mutedLabel("stagedHint", 11, stagedBox_);
  stagedControls->addWidget(stagedHint_, 1);
  restart_ = new QPushButton(stagedBox_);
  restart_->setObjectName("restartToUpdate");
  StyleButton(restart_, true);
  stagedControls->addWidget(restart_);
  content->addWidget(stagedBox_);
  connect(restart_, &QPushButton::clicked, this, [this] {
    frame([this](auto& actions) {
      if (auto* updates = callbacks_.updates) actions.push_back([updates] { updates->restartToUpdate(true); });
    });
  });

  stuckHint_ = mutedLabel("stuckHint", 12, updateCard_);
  content->addWidget(stuckHint_);

  auto [offered, offeredControls] = notesBox("offeredBox", offeredTitle_, offeredNotes_);
  offeredBox_ = offered;
  downloadSpinner_ = new SettingsSpinner(14, offeredBox_);
  offeredControls->addWidget(downloadSpinner_);
  progress_ = mutedLabel("progress", 12, offeredBox_);
  progress_->setWordWrap(false);
  offeredControls->addWidget(progress_);
  offeredControls->addStretch(1);
  download_ = new QPushButton(offeredBox_);
  download_->setObjectName("downloadUpdate");
  StyleButton(download_, true);
  offeredControls->addWidget(download_);
  content->addWidget(offeredBox_);
  connect(download_, &QPushButton::clicked, this, [this] {
    frame([this](auto& actions) {
      auto* updates = callbacks_.updates;
      if (!updates) return;
      if (fetches_) {
        actions.push_back([updates] { updates->fetchUpdate(true); });
      } else {
        actions.push_back([updates] { updates->downloadInstaller(); });
      }
    });
  });
}

void SettingsWindow::translateQuick() {
  frame([this](auto& actions) {
    if (!CanTranslateLocally(state_)) return;
    actions.push_back([this] { LocalTranslate(app_, state_); });
  });
}

void SettingsWindow::copyQuick() {
  std::string text;
  {
    std::lock_guard lock(app_.mu);
    text = state_.localResult;
  }
  // The toolkit's clipboard takes the text without reporting a failure.
  QGuiApplication::clipboard()->setText(Qs(text));
  const auto until = MarkLocalCopied(app_, state_);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - app_.clock.Now());
  copiedTimer_->start(static_cast<int>(std::max<std::int64_t>(left.count(), 0)) + 1);
  refresh();
}

void SettingsWindow::frame(const std::function<void(std::vector<Action>&)>& change) {
  workers_.Start(RunFrame(app_, state_, hooks_, change));
  refresh();
}

void SettingsWindow::startBackgroundChecks() {
  std::vector<Action> work{[this] { RefreshAccount(app_, state_); }};
  {
    std::lock_guard lock(app_.mu);
    if (app_.cfg.Provider == "local" && app_.cfg.Source != "auto") {
      work.push_back([this] { RefreshLocalLanguages(app_, state_, false); });
    }
  }
  workers_.Start(std::move(work));
}

bool SettingsWindow::eventFilter(QObject* watched, QEvent* event) {
  // Dragging the header row moves the window.
  if (watched == header_ && event->type() == QEvent::MouseButtonPress &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    if (auto* handle = windowHandle()) return handle->startSystemMove();
  }
  return QWidget::eventFilter(watched, event);
}

void SettingsWindow::waitForWorkers() { workers_.Wait(); }

QString SettingsWindow::statusText() const { return status_->full(); }

void SettingsWindow::fitPickers() {
  // The pickers' column: at most 320, and what the row leaves beside its label.
  const int labelWidth = languages_->label()->fontMetrics().horizontalAdvance(languages_->label()->text());
  const int width = std::max(160, std::min(320, this->width() - 40 - labelWidth - 12));
  pickers_->setFixedWidth(width);
  const QFontMetrics fm(pickers_->source->font());
  const int wider = std::max(fm.horizontalAdvance(pickers_->source->currentText()),
                             fm.horizontalAdvance(pickers_->target->currentText()));
  pickers_->setStacked(StackPickers(wider, width));
}

void SettingsWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitPickers();
}

void SettingsWindow::refresh() {
  WindowView v;
  {
    std::lock_guard lock(app_.mu);
    v.cfg = app_.cfg;
    v.apiKey = app_.apiKey;
    v.status = app_.status;
    v.input = state_.input;
    v.localResult = state_.localResult;
    v.localError = state_.localError;
    v.localBusy = state_.localBusy;
    v.copiedUntil = state_.localCopiedUntil;
    v.now = app_.clock.Now();
    v.openAtLogin = app_.openAtLogin;
    v.browserHost = state_.browserHost;
    v.systemLocale = app_.systemLocale;
    const bool selfUpdate = callbacks_.updates ? callbacks_.updates->selfUpdate(app_.update.release)
                                               : app_.update.stuck.empty();
    v.update = ReadUpdateCard(app_.update, selfUpdate, localize::Current());
  }
  v.copied = v.now < v.copiedUntil;
  const std::string& provider = v.cfg.Provider;

  // Title and header.
  const QString product = Qs(branding::DisplayName(localize::Current()));
  setWindowTitle(product);
  name_->setText(product);
  dot_->setOn(v.cfg.Automatic);
  summary_->setFull(Qs(AutoSummary(v.cfg)));
  setChecked(automatic_, v.cfg.Automatic);
  automatic_->setAccessibleName(Qs(T("tray.auto")));
  automatic_->setToolTip(Qs(T("tray.auto")));

  // The permission card; its detail is the platform's text in the language of the moment.
  if (permissionLanguage_ != localize::Current()) {
    permissionLanguage_ = localize::Current();
    permission_ = capture::CapturePermission();
  }
  permissionCard_->setVisible(permission_.Required && !permission_.Granted);
  permissionTitle_->setText(Qs(T("settings.permission.title")));
  permissionBody_->setText(Qs(T("settings.permission.body")) + "\n" + Qs(permission_.Detail));
  permissionGrant_->setText(Qs(T("settings.permission.grant")));
  permissionRecheck_->setText(Qs(T("settings.permission.recheck")));

  // Translation.
  translationHeading_->setText(Qs(T("settings.card.translation")));
  const auto rows = TranslationRows(v.cfg);
  const auto shows = [&rows](const char* row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  };
  languages_->setTexts(Qs(T("settings.languages")),
                       provider == "mymemory" && v.cfg.Source == "auto"
                           ? Qs(T("settings.autoSource.mymemory"))
                           : QString());
  setEntries(pickers_->source, languageEntries(provider, v.cfg.Source, true), 0);
  {
    // The entry showing the current source: its label, found in the list.
    const QString label = Qs(LanguageLabel(v.cfg.Source, true));
    QSignalBlocker quiet(pickers_->source);
    pickers_->source->setCurrentIndex(std::max(0, pickers_->source->findText(label)));
    pickers_->source->setToolTip(label);
    pickers_->source->setAccessibleName(Qs(T("settings.source")));
  }
  setEntries(pickers_->target, languageEntries(provider, v.cfg.Target, false), 0);
  {
    const QString label = Qs(LanguageLabel(v.cfg.Target, false));
    QSignalBlocker quiet(pickers_->target);
    pickers_->target->setCurrentIndex(std::max(0, pickers_->target->findText(label)));
    pickers_->target->setToolTip(label);
    pickers_->target->setAccessibleName(Qs(T("settings.target")));
  }
  pickers_->swap->setLabel(Qs(T("settings.swap")));
  pickers_->swap->setEnabled(v.cfg.Source != "auto");

  pause_->setTexts(Qs(T("settings.pause")), {});
  pauseSlider_->setAccessibleName(Qs(T("settings.pause.label")));
  pauseSlider_->setToolTip(Qs(T("settings.pause.label")));
  {
    QSignalBlocker quiet(pauseSlider_);
    pauseSlider_->setValue(static_cast<int>(std::clamp(v.cfg.DelayMS, kPauseMin, kPauseMax) / 100));
  }
  pauseValue_->setText(Qs(T("settings.pause.value", SecondsText(v.cfg.DelayMS))));

  QString serviceHelp;
  if (provider == "mymemory") {
    serviceHelp = escaped(T("settings.mymemory.notice")) + " " +
                  QStringLiteral("<a href=\"%1\" style=\"color:#2f6bff\">%2</a>")
                      .arg(Qs(MyMemoryTermsAddress()).toHtmlEscaped(), escaped(T("common.terms"))) +
                  " " + escaped(T("settings.mymemory.languageQuality"));
  } else if (provider == "official") {
    serviceHelp = escaped(T("account.privacy"));
  } else if (provider == "local") {
    serviceHelp = escaped(T("settings.local.notice"));
  }
  service_->setTexts(Qs(T("settings.service")), serviceHelp);
  const auto services = ServiceChoices(provider);
  setEntries(serviceList_, labelsOf(services), ChoiceIndex(services, provider));
  serviceList_->setAccessibleName(Qs(T("settings.service")));

  style_->setVisible(shows("style"));
  style_->setTexts(Qs(T("settings.style")), escaped(T("settings.style.help")));
  setEntries(styleList_, labelsOf(StyleChoices()), ChoiceIndex(StyleChoices(), v.cfg.Style));
  styleList_->setAccessibleName(Qs(T("settings.style")));
  customStyle_->setVisible(shows("customStyle"));
  customStyle_->title()->setText(Qs(T("settings.style.custom")));
  customStyleText_->setPlaceholderText(Qs(T("settings.style.custom.help")));
  customStyleText_->setAccessibleName(Qs(T("settings.style.custom")));
  setPlain(customStyleText_, v.cfg.CustomStyle);
  const struct {
    SettingsRow* row;
    QComboBox* list;
    const char* name;
    const char* labelKey;
    const std::string& value;
    const char* kind;
  } preferences[] = {
      {englishVariant_, englishList_, "englishVariant", "settings.variant", v.cfg.EnglishVariant, "en"},
      {japaneseRegister_, japaneseList_, "japaneseRegister", "settings.register", v.cfg.JapaneseRegister, "ja"},
      {koreanRegister_, koreanList_, "koreanRegister", "settings.register", v.cfg.KoreanRegister, "ko"},
  };
  for (const auto& p : preferences) {
    p.row->setVisible(shows(p.name));
    p.row->setTexts(Qs(T(p.labelKey)), {});
    const auto choices = PreferenceChoices(p.kind);
    setEntries(p.list, labelsOf(choices), ChoiceIndex(choices, p.value));
    p.list->setAccessibleName(Qs(T(p.labelKey)));
  }
  styleUnavailable_->setVisible(shows("styleUnavailable"));
  styleUnavailable_->setTexts(Qs(T("settings.style")), escaped(T("settings.style.unavailable")));

  endpoint_->setVisible(shows("endpoint"));
  endpoint_->setTexts(Qs(T("settings.endpoint")), {});
  endpointText_->setPlaceholderText(Qs(T("settings.endpoint.placeholder")));
  endpointText_->setAccessibleName(Qs(T("settings.endpoint")));
  setLine(endpointText_, v.cfg.Endpoint);
  model_->setVisible(shows("model"));
  model_->setTexts(Qs(T("settings.model")), {});
  modelText_->setPlaceholderText(Qs(T("settings.model.placeholder")));
  modelText_->setAccessibleName(Qs(T("settings.model")));
  setLine(modelText_, v.cfg.Model);
  apiKey_->setVisible(shows("apiKey"));
  apiKey_->setTexts(Qs(T("settings.apiKey")), {});
  apiKeyText_->setPlaceholderText(Qs(T("settings.apiKey.placeholder")));
  apiKeyText_->setAccessibleName(Qs(T("settings.apiKey")));
  setLine(apiKeyText_, v.apiKey);

  account_->setVisible(shows("account"));
  accountCard_->refresh();
  localResources_->setVisible(shows("localResources"));
  localResources_->setTexts(Qs(T("settings.local.resources")), escaped(T("error.local.platform")));

  context_->setVisible(shows("context"));
  context_->setTexts(Qs(T("settings.context")), escaped(T("settings.context.help")));
  setChecked(contextSwitch_, !v.cfg.NoContext);
  contextSwitch_->setAccessibleName(Qs(T("settings.context")));
  glossary_->setVisible(shows("glossary"));
  glossary_->title()->setText(Qs(T("settings.glossary")));
  glossaryText_->setPlaceholderText(Qs(T("settings.glossary.placeholder")));
  glossaryText_->setAccessibleName(Qs(T("settings.glossary")));
  setPlain(glossaryText_, v.cfg.Glossary);
  translation_->relayout();

  // Quick translation.
  quickHeading_->setText(Qs(T("settings.card.quick")));
  input_->setPlaceholderText(Qs(T("settings.quick.placeholder", kQuickShortcut)));
  input_->setAccessibleName(Qs(T("settings.quick.label")));
  setPlain(input_, v.input);
  translate_->setText(v.localBusy ? "    " + Qs(T("common.translate")) : Qs(T("common.translate")));
  {
    // The arrow points the way the text reads.
    QPixmap arrow = SettingsIcon("arrow", 14, Qt::white, devicePixelRatioF());
    if (layoutDirection() == Qt::RightToLeft) {
      arrow = QPixmap::fromImage(arrow.toImage().mirrored(true, false));
      arrow.setDevicePixelRatio(devicePixelRatioF());
    }
    translate_->setIcon(v.localBusy ? QIcon() : QIcon(arrow));
  }
  translate_->setToolTip(Qs(T("settings.quick.tooltip", kQuickShortcut)));
  translate_->setEnabled(!base::TrimSpace(v.input).empty() && !v.localBusy);
  translate_->resize(translate_->sizeHint());
  translateSpinner_->setVisible(v.localBusy);
  if (auto* box = translate_->parentWidget()) QCoreApplication::postEvent(box, new QEvent(QEvent::LayoutRequest));
  quickError_->setVisible(!v.localError.empty());
  quickErrorText_->setText(Qs(v.localError));
  quickResult_->setVisible(!v.localResult.empty());
  quickResultText_->setText(Qs(v.localResult));
  copy_->setIcon(v.copied ? "check" : "copy", v.copied ? kSettingsSuccess : QColor());
  copy_->setLabel(Qs(T(v.copied ? "common.copied" : "common.copyTranslation")));
  quick_->relayout();

  // More.
  interfaceLanguage_->setTexts(Qs(T("settings.more.language")), {});
  const auto languages = InterfaceLanguages(v.systemLocale);
  {
    // The entry of the setting; an unknown code shows as itself.
    QStringList labels = labelsOf(languages);
    int index = ChoiceIndex(languages, v.cfg.Locale);
    if (!v.cfg.Locale.empty() && index == 0) {
      labels << Qs(v.cfg.Locale);
      index = static_cast<int>(labels.size()) - 1;
    }
    setEntries(interfaceList_, labels, index);
  }
  interfaceList_->setAccessibleName(Qs(T("settings.more.language")));
  openAtLogin_->setTexts(Qs(T("settings.more.openAtLogin")), {});
  setChecked(openAtLoginSwitch_, v.openAtLogin);
  openAtLoginSwitch_->setAccessibleName(Qs(T("settings.more.openAtLogin")));
  browserHost_->setTexts(Qs(T("settings.more.browserExtension")), Qs(T("settings.more.browserExtensionHelp")));
  setChecked(browserHostSwitch_, v.browserHost);
  browserHostSwitch_->setAccessibleName(Qs(T("settings.more.browserExtension")));
  autoUpdate_->setTexts(Qs(T("settings.more.autoUpdate")), {});
  setChecked(autoUpdateSwitch_, !v.cfg.NoUpdateCheck);
  autoUpdateSwitch_->setAccessibleName(Qs(T("settings.more.autoUpdate")));
  autoDownload_->setVisible(v.update.selfUpdateRows);
  autoRestart_->setVisible(v.update.selfUpdateRows);
  autoDownload_->setTexts(Qs(T("settings.more.autoDownload")), {});
  setChecked(autoDownloadSwitch_, !v.cfg.NoAutoDownload);
  autoDownloadSwitch_->setAccessibleName(Qs(T("settings.more.autoDownload")));
  autoRestart_->setTexts(Qs(T("settings.more.autoRestart")), {});
  setChecked(autoRestartSwitch_, v.cfg.AutoRestart);
  autoRestartSwitch_->setAccessibleName(Qs(T("settings.more.autoRestart")));
  const UpdateCardView& u = v.update;
  build_->setTexts(Qs(T("settings.more.build")), escaped(u.buildHelp));
  checkUpdates_->setText(Qs(T("update.check")));
  checkUpdates_->setEnabled(u.checkEnabled);
  checkSpinner_->setVisible(u.checking);
  updateCard_->setVisible(u.shown);
  newsBox_->setVisible(u.news);
  newsTitle_->setText(Qs(u.newsTitle));
  newsNotes_->setText(Qs(u.newsNotes));
  newsNotes_->setVisible(!u.newsNotes.empty());
  dismissNews_->setText(Qs(T("update.dismiss")));
  updateError_->setVisible(!u.error.empty());
  updateErrorText_->setText(Qs(u.error));
  stagedBox_->setVisible(u.staged);
  stagedTitle_->setText(Qs(u.stagedTitle));
  stagedNotes_->setText(Qs(u.stagedNotes));
  stagedNotes_->setVisible(!u.stagedNotes.empty());
  installSpinner_->setVisible(u.installing);
  stagedHint_->setText(Qs(u.stagedHint));
  restart_->setText(Qs(T("update.restart")));
  restart_->setEnabled(u.restartEnabled);
  stuckHint_->setVisible(!u.stuckHint.empty());
  stuckHint_->setText(Qs(u.stuckHint));
  offeredBox_->setVisible(u.offered);
  offeredTitle_->setText(Qs(u.offeredTitle));
  offeredNotes_->setText(Qs(u.offeredNotes));
  offeredNotes_->setVisible(!u.offeredNotes.empty());
  downloadSpinner_->setVisible(u.downloading);
  progress_->setVisible(u.downloading);
  progress_->setText(Qs(u.progress));
  download_->setText(Qs(u.downloadLabel));
  download_->setEnabled(u.downloadEnabled);
  fetches_ = u.fetches;
  community_->setTexts(Qs(T("settings.more.community")), {});
  diagnostics_->setTexts(Qs(T("settings.more.diagnostics")), {});
  exportLogs_->setText(Qs(T("settings.more.exportLogs")));
  shortcuts_->setTexts(Qs(T("settings.more.shortcuts")),
                       escaped(T("settings.more.shortcutHelp", kTranslateShortcut, kToggleShortcut)));
  more_->relayout();

  // The status bar.
  statusBar_->setVisible(!v.status.empty());
  status_->setFull(Qs(v.status));
  dismiss_->setLabel(Qs(T("common.dismiss")));

  fitPickers();
}

std::vector<std::string> SettingsWindow::shownRows() const {
  std::vector<std::string> names;
  for (const auto* group : {translation_, quick_, more_}) {
    for (const auto* item : group->items()) {
      if (item->isVisibleTo(this) || (!isVisible() && !item->isHidden())) {
        names.push_back(item->objectName().toStdString());
      }
    }
  }
  return names;
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  if (!onClose || onClose(event)) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace quillmere::app::ui
