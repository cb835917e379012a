// The preview card with Qt drawing offscreen on two displays: the primary one, and a smaller
// one to its left at negative coordinates.
#include "app/ui/preview_window.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "app/preview.hpp"
#include "app/ui/preview_icons.hpp"
#include "fmt/format.h"
#include "app/ui/window_side_qt.hpp"
#include "browserbridge/server.hpp"
#include "localize/localize.hpp"
#include "support/fixtures.hpp"
#include "support/offscreen_tests.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credentials.hpp"
#include "translate/cache.hpp"

namespace quillmere::app::ui {
namespace {

using namespace std::chrono_literals;

const QRect kPrimary(0, 0, 1920, 1080);
const QRect kLeft(-1600, 0, 1600, 900);  // drawn at 150 %

// Runs the event loop until done() holds or ten seconds have passed.
bool pumpUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// Runs the posted events until none are left.
void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

std::string chat(const std::string& content) {
  return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

void savePicture(PreviewCard* card, const char* name) {
  QDir().mkpath(PREVIEW_PICTURES);
  // The toggle's and the copy buttons' fades end first.
  const auto end = std::chrono::steady_clock::now() + 300ms;
  pumpUntil([&] { return std::chrono::steady_clock::now() > end; });
  ASSERT_TRUE(card->grab().save(QString(PREVIEW_PICTURES) + "/" + name + ".png")) << name;
}

struct Replacement {
  std::string text;
  std::uint64_t workVersion = 0;
  bool both = false;
  std::string identity;
};

class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() : app(clock, store) {
    localize::SetLocale("en");
    translate::ClearCache();
    app.cfg.Provider = "";  // the chat endpoint: output styles are offered
    app.cfg.Endpoint = server.Base() + "/v1";
    app.cfg.Model = "m1";
    app.cfg.Source = "zh-CN";
    app.cfg.Target = "English";
    server.Reply(200, chat("Good morning"));
    PreviewCallbacks callbacks;
    callbacks.replaceNative = [this](const std::string& text, std::uint64_t v, bool both,
                                     const capture::Snapshot& s) {
      std::lock_guard lock(mu);
      replaced.push_back({text, v, both, s.Identity});
    };
    callbacks.replaceBrowser = [this](bool both) {
      std::lock_guard lock(mu);
      replaced.push_back({"browser", 0, both, ""});
    };
    callbacks.openSettings = [this] { ++settingsOpened; };
    callbacks.toggleAutomatic = [this] { ++toggled; };
    window = std::make_unique<PreviewWindow>(app, callbacks);
  }
  ~PreviewTest() override {
    window.reset();
    settle();
    localize::SetLocale("en");
    translate::ClearCache();
  }

  std::uint64_t version() {
    std::lock_guard lock(app.mu);
    return CurrentWorkVersion(app);
  }

  // A native result for a field that can be replaced, anchored at a caret on the primary display.
  PreviewShow native(std::string text, std::string source = "早上好") {
    capture::Snapshot s;
    s.PID = 4242;
    s.Identity = "editor:1";
    s.App = "editor";
    s.Text = source;
    s.ReplaceSupported = true;
    const auto units = static_cast<std::int64_t>(QString::fromStdString(source).size());
    s.SelectionStart = units;
    s.SelectionKnown = true;
    s.HasSegment = true;
    s.SegmentText = source;
    s.SegmentLength = units;
    s.SegmentRangeKnown = true;
    return PreviewShow{.workVersion = version(), .source = "native", .text = std::move(text),
                       .sourceText = source, .snapshot = s,
                       .anchor = placement::Rect{200, 300, 2, 18}};
  }

  void show(const PreviewShow& request) {
    window->showPreview(request);
    settle();
  }

  PreviewCard* card() { return window->card(); }
  template <class W = QWidget>
  W* part(const char* name) {
    return card()->findChild<W*>(name);
  }
  // The accessible names of the header's visible action buttons, in order.
  std::vector<std::string> buttons() {
    std::vector<std::string> names;
    for (auto* b : card()->findChildren<QAbstractButton*>()) {
      const auto name = b->objectName();
      if (name == "automatic" || name == "style" || !b->isVisibleTo(card())) continue;
      names.push_back(b->accessibleName().toStdString());
    }
    return names;
  }
  std::vector<Replacement> replacements() {
    std::lock_guard lock(mu);
    return replaced;
  }

  testing::ManualClock clock;
  testing::MemoryCredentials store;
  testing::RecordingServer server;
  App app;
  std::mutex mu;
  std::vector<Replacement> replaced;
  std::atomic<int> settingsOpened{0};
  std::atomic<int> toggled{0};
  std::unique_ptr<PreviewWindow> window;
};

TEST_F(PreviewTest, TheCardNeverTakesTheKeyboard) {
  const auto flags = card()->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::Tool));
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(card()->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(card()->windowTitle(), QString::fromUtf8("Quillmere · Translation"));

  // A field elsewhere has the keyboard; showing the card and clicking into it leave it there.
  QWidget field;
  field.setFocusPolicy(Qt::StrongFocus);
  field.show();
  field.activateWindow();
  field.setFocus();
  settle();
  show(native("Good morning"));
  ASSERT_TRUE(card()->isVisible());
  QTest::mouseClick(part<QLabel>("body"), Qt::LeftButton, {}, QPoint(3, 3));
  QTest::mouseClick(part<QAbstractButton>("copy"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(card()->isActiveWindow());
  EXPECT_EQ(QApplication::focusWidget(), &field);
}

TEST_F(PreviewTest, ButtonsForEachSourceAndState) {
  struct Case {
    const char* name;
    std::string source;
    bool error;
    bool replaceable;
    std::string sourceText;
    std::string provider;
    std::vector<std::string> buttons;
    bool styleMenu;
  };
  const std::vector<Case> cases = {
      {"native translation", "native", false, true, "早上好", "",
       {"Replace source", "Insert source and translation", "Copy translation",
        "Copy source and translation", "Close"},
       true},
      {"field that cannot be written", "native", false, false, "早上好", "official",
       {"Copy translation", "Copy source and translation", "Close"}, true},
      {"browser, blank source", "browser", false, true, "  \n", "", {"Replace source", "Copy translation", "Close"},
       true},
      {"no styles with MyMemory", "native", false, true, "", "mymemory",
       {"Replace source", "Copy translation", "Close"}, false},
      {"native error", "native", true, true, "早上好", "", {"Retry", "Open settings", "Close"}, false},
      {"notice", "notice", true, false, "", "", {"Retry", "Open settings", "Close"}, false},
      {"browser error", "browser", true, true, "早上好", "", {"Open settings", "Close"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.cfg.Provider = c.provider;
    auto request = native(c.error ? "Could not translate: timeout" : "Good morning", c.sourceText);
    request.source = c.source;
    request.error = c.error;
    request.snapshot->ReplaceSupported = c.replaceable;
    if (c.source != "native") request.snapshot.reset();
    show(request);
    EXPECT_EQ(buttons(), c.buttons);
    EXPECT_EQ(part("style")->isVisibleTo(card()), c.styleMenu);
    EXPECT_EQ(part("error")->isVisibleTo(card()), c.error);
    EXPECT_EQ(part("body")->isVisibleTo(card()), !c.error);
    for (auto* b : card()->findChildren<QAbstractButton*>()) {
      if (b->isVisibleTo(card()) && b->objectName() != "style") {
        EXPECT_FALSE(b->toolTip().isEmpty()) << b->objectName().toStdString();
        EXPECT_EQ(b->size(), QSize(28, 28));
      }
    }
  }
  // The automatic toggle tells its state both ways.
  auto* toggle = part<QAbstractButton>("automatic");
  EXPECT_EQ(toggle->accessibleName().toStdString(), "Automatic translation: on (click to turn off)");
  app.cfg.Automatic = false;
  card()->refresh();
  EXPECT_EQ(toggle->accessibleName().toStdString(), "Automatic translation: off (click to turn on)");
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(pumpUntil([&] { return toggled == 1; }));
}

TEST_F(PreviewTest, FittedHeightFromMeasuredText) {
  struct Case {
    const char* name;
    bool hasOriginal;
    int original, body;
    bool error;
    int max, want;
  };
  const Case cases[] = {
      {"one line: the floor", false, 0, 20, false, 0, 84},
      {"source line capped at 34", true, 60, 40, false, 0, 50 + 34 + 6 + 54},  // 13.6 + 40 → 54
      {"error at size 13", false, 0, 40, true, 0, 101},                         // 10.4 + 40 → 101
      {"limited by the display", false, 0, 900, false, 300, 300},
      {"unlimited means 460", false, 0, 900, false, 0, 460},
      {"no room: the body keeps 24", true, 34, 900, false, 96, 114},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitCardHeight(c.hasOriginal, c.original, c.body, c.error, c.max), c.want) << c.name;
  }
}

TEST_F(PreviewTest, EstimatedFirstThenFittedAndNeverShrinkingWhileVisible) {
  // Opened at the estimate: one line of English without a source line is 88 points.
  auto request = native("Good morning", "");
  window->showPreview(request);
  EXPECT_EQ(card()->height(), 88);
  settle();
  EXPECT_EQ(card()->height(), 88);  // the fit is smaller: a visible card keeps its height
  {
    std::lock_guard lock(app.mu);
    EXPECT_GE(app.previewFit, 84);
    EXPECT_LT(app.previewFit, 88);
  }

  // A long text while visible grows the card to its fit, within the display's limit, and scrolls.
  std::string longText;
  for (int i = 0; i < 60; ++i) longText += "This sentence is long enough to wrap in the card. ";
  show(native(longText));
  int limit = 0;
  {
    std::lock_guard lock(app.mu);
    limit = app.previewMaxHeight;
  }
  const auto anchor = *native("").anchor;
  EXPECT_EQ(limit, placement::MaxHeight(anchor, {0, 0, 1920, 1080}, 720));
  EXPECT_EQ(card()->height(), limit);
  auto* scroll = part<QScrollArea>("scroll");
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  savePicture(card(), "long_text_scrolls");

  // A short text again: the visible card does not jump back.
  show(native("Hi"));
  EXPECT_EQ(card()->height(), limit);
  // Hidden and shown again, it starts from the estimate.
  window->hidePreview("native");
  show(native("Hi"));
  EXPECT_EQ(card()->height(), 110);  // the source line adds 6 + 16
}

TEST_F(PreviewTest, PlacedBesideTheAnchorOnEitherDisplay) {
  ASSERT_EQ(QGuiApplication::screens().size(), 2);
  ASSERT_EQ(NearestScreen(kLeft.center())->availableGeometry(), kLeft);
  ASSERT_EQ(NearestScreen(kPrimary.center())->availableGeometry(), kPrimary);
  struct Case {
    const char* name;
    placement::Rect anchor;
    bool field;
    QPoint want;
  };
  const Case cases[] = {
      {"below a caret", {200, 300, 2, 18}, false, {200, 326}},
      {"above a caret near the bottom", {200, 1040, 2, 18}, false, {200, 1040 - 88 - 8}},
      {"pushed left at the right edge", {1800, 300, 2, 18}, false, {1520, 326}},
      {"on the display to the left", {-1500, 100, 2, 20}, false, {-1500, 128}},
      {"pushed right at its left edge", {-1700, 100, 2, 20}, false, {-1600, 128}},
      {"to the right of a tall field", {-1590, 10, 300, 880}, true, {-1282, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->hidePreview("native");
    settle();
    auto request = native("Good morning", "");
    request.anchor = c.anchor;
    request.field = c.field;
    testing::LogCapture log;
    show(request);
    const QRect g = card()->geometry();
    EXPECT_EQ(g.topLeft(), c.want);
    EXPECT_EQ(g.width(), 400);
    const QScreen* display = NearestScreen(QPoint(c.anchor.x, c.anchor.y));
    EXPECT_TRUE(display->availableGeometry().contains(g)) << g.x() << "," << g.y();
    // Sized in points, drawn at the display's own scale.
    EXPECT_EQ(card()->screen(), display);
    EXPECT_EQ(card()->grab().width(), qRound(400 * display->devicePixelRatio()));
    if (c.anchor.x == -1500) savePicture(card(), "left_display_150");
    const std::string line = fmt::format(
        "preview: shown for native at {},{} 400x{}, visible true, anchored to {},{} {}x{}{}, error false",
        c.want.x(), c.want.y(), g.height(), c.anchor.x, c.anchor.y, c.anchor.width,
        c.anchor.height, c.field ? " (field)" : "");
    bool logged = false;
    for (const auto& l : log.Lines()) logged = logged || l.find(line) != std::string::npos;
    EXPECT_TRUE(logged) << line;
  }
}

TEST_F(PreviewTest, MovingToAnotherDisplayRecreatesTheWindow) {
  show(native("Good morning"));
  QPointer<PreviewCard> first = card();
  auto request = native("Good evening");
  request.anchor = placement::Rect{-1500, 100, 2, 20};
  // While visible the card only moves.
  show(request);
  EXPECT_EQ(card(), first.data());
  EXPECT_EQ(card()->pos(), QPoint(-1500, 128));
  // Hidden, it is made again on the other display, and the old one goes.
  window->hidePreview("native");
  show(native("Good morning"));
  ASSERT_TRUE(pumpUntil([&] { return first.isNull(); }));
  EXPECT_TRUE(card()->isVisible());
  EXPECT_TRUE(kPrimary.contains(card()->geometry()));
  EXPECT_EQ(buttons().size(), 5u);
}

TEST_F(PreviewTest, StaleResultIsDroppedAndLogged) {
  show(native("Good morning"));
  auto late = native("Too late");
  late.workVersion -= 1;
  {
    std::lock_guard lock(app.mu);
    ++app.workVersion;  // a newer translation started meanwhile
  }
  testing::LogCapture log;
  show(late);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("preview: native result dropped, superseded"), std::string::npos);
  EXPECT_EQ(part<QLabel>("body")->text().toStdString(), "Good morning");
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.result, "Good morning");
}

TEST_F(PreviewTest, ClickOnTheBodyReplacesAndADragSelects) {
  const auto request = native("Good morning, how are you today?");
  show(request);
  savePicture(card(), "result");
  auto* body = part<QLabel>("body");
  EXPECT_EQ(body->toolTip().toStdString(),
            "Click to replace the source (does not send) · Drag to select part of the text");

  // A press and release within 4 points is a click: the field's text is replaced.
  QTest::mousePress(body, Qt::LeftButton, {}, QPoint(20, 10));
  QTest::mouseRelease(body, Qt::LeftButton, {}, QPoint(22, 12));
  ASSERT_TRUE(pumpUntil([&] { return replacements().size() == 1; }));
  EXPECT_EQ(replacements()[0].text, "Good morning, how are you today?");
  EXPECT_EQ(replacements()[0].workVersion, request.workVersion);
  EXPECT_FALSE(replacements()[0].both);
  EXPECT_EQ(replacements()[0].identity, "editor:1");

  // A press and a release further apart is no click, even when nothing got selected.
  QTest::mousePress(body, Qt::LeftButton, {}, QPoint(20, 10));
  QTest::mouseRelease(body, Qt::LeftButton, {}, QPoint(24, 11));
  settle();
  EXPECT_FALSE(body->hasSelectedText());
  EXPECT_EQ(replacements().size(), 1u);

  // A drag selects part of the text instead; the copy button then copies that part.
  QTest::mousePress(body, Qt::LeftButton, {}, QPoint(1, 10));
  QTest::mouseMove(body, QPoint(60, 10));
  QTest::mouseRelease(body, Qt::LeftButton, {}, QPoint(60, 10));
  settle();
  ASSERT_TRUE(body->hasSelectedText());
  const QString selected = body->selectedText();
  EXPECT_LT(selected.size(), body->text().size());
  EXPECT_EQ(replacements().size(), 1u);
  auto* copy = part<QAbstractButton>("copy");
  EXPECT_EQ(copy->accessibleName().toStdString(), "Copy selection");
  QTest::mouseClick(copy, Qt::LeftButton);
  settle();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), selected);

  // The copied state lasts 1.6 seconds.
  EXPECT_EQ(copy->accessibleName().toStdString(), "Copied");
  clock.Advance(1599ms);
  settle();
  EXPECT_EQ(copy->accessibleName().toStdString(), "Copied");
  clock.Advance(1ms);
  settle();
  EXPECT_NE(copy->accessibleName().toStdString(), "Copied");

  // The replace buttons: a browser preview goes to the bridge.
  auto browser = native("Bonjour", "");
  browser.source = "browser";
  browser.snapshot.reset();
  show(browser);
  QTest::mouseClick(part<QAbstractButton>("replace"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return replacements().size() == 2; }));
  EXPECT_EQ(replacements()[1].text, "browser");
}

TEST_F(PreviewTest, CopyingBothAndALateCopy) {
  show(native("Good morning", "  早上好 \n"));
  auto* copy = part<QAbstractButton>("copy");
  auto* both = part<QAbstractButton>("copyBoth");
  QTest::mouseClick(both, Qt::LeftButton);
  settle();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "早上好\nGood morning");
  EXPECT_EQ(both->accessibleName().toStdString(), "Copied");
  EXPECT_EQ(copy->accessibleName().toStdString(), "Copy translation");
  savePicture(card(), "copied_both");

  // A copy for a version that is no longer current copies, but shows nothing.
  clock.Advance(2s);
  const auto old = version();
  {
    std::lock_guard lock(app.mu);
    ++app.generation;
  }
  window->copyPreview("Good morning", old, false);
  settle();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Good morning");
  EXPECT_EQ(copy->accessibleName().toStdString(), "Copy translation");
}

TEST_F(PreviewTest, ErrorsAndNoticesWithRetry) {
  auto request = native("Could not translate: the service did not answer in time", "早上好");
  request.error = true;
  show(request);
  savePicture(card(), "error_with_retry");
  QTest::mouseClick(part<QAbstractButton>("retry"), Qt::LeftButton);
  EXPECT_TRUE(app.manual.TryTake().has_value());
  QTest::mouseClick(part<QAbstractButton>("openSettings"), Qt::LeftButton);
  EXPECT_EQ(settingsOpened, 1);

  // A notice in the header instead of the language pair, until its time is up.
  show(native("Good morning"));
  EXPECT_EQ(part("pair")->accessibleName().toStdString(), "ZH → EN");
  ShowPreviewNotice(app, "Automatic translation off", kAutomaticNoticeFor);
  app.cfg.Automatic = false;
  card()->refresh();
  EXPECT_TRUE(part("notice")->isVisibleTo(card()));
  EXPECT_FALSE(part("pair")->isVisibleTo(card()));
  savePicture(card(), "notice");
  clock.Advance(2600ms);
  settle();
  EXPECT_FALSE(part("notice")->isVisibleTo(card()));
  EXPECT_TRUE(part("pair")->isVisibleTo(card()));

  // A notice as the card's body: no style menu, no language-dependent buttons.
  PreviewShow notice;
  notice.workVersion = version();
  notice.source = "notice";
  notice.text = "No text to translate (or more than 2,000 characters)";
  notice.error = true;
  show(notice);
  EXPECT_FALSE(part("style")->isVisibleTo(card()));
  EXPECT_FALSE(part("original")->isVisibleTo(card()));
}

TEST_F(PreviewTest, RightToLeftInArabic) {
  localize::SetLocale("ar");
  show(native("صباح الخير، كيف حالك اليوم؟", "早上好"));
  EXPECT_EQ(card()->layoutDirection(), Qt::RightToLeft);
  // The automatic toggle starts the header: on the right.
  EXPECT_GT(part("automatic")->x(), part("close")->x());
  EXPECT_NE(part("close")->accessibleName().toStdString(), "Close");
  EXPECT_EQ(part("close")->accessibleName().toStdString(), localize::T("common.close"));
  savePicture(card(), "arabic");
  localize::SetLocale("en");
  card()->refresh();
  settle();
  EXPECT_EQ(card()->layoutDirection(), Qt::LeftToRight);
  EXPECT_LT(part("automatic")->x(), part("close")->x());
}

TEST_F(PreviewTest, IconsAreTheProgramsOwnInTheGivenColour) {
  const Icon icons[] = {Icon::Sparkle, Icon::SparkleOff, Icon::Copy,     Icon::CopyBoth,
                        Icon::Check,   Icon::Replace,    Icon::ReplaceBoth, Icon::Settings,
                        Icon::Close,   Icon::Retry,      Icon::Error};
  const QColor tint(0x2f, 0x6b, 0xff);
  QImage sheet(48 * 11, 48, QImage::Format_ARGB32);
  sheet.fill(Qt::white);
  QPainter painter(&sheet);
  int x = 0;
  for (Icon icon : icons) {
    const QImage image = IconPixmap(icon, 48, tint, 1.0).toImage();
    ASSERT_EQ(image.size(), QSize(48, 48));
    int inked = 0;
    for (int py = 0; py < 48; ++py) {
      for (int px = 0; px < 48; ++px) {
        const QColor c = image.pixelColor(px, py);
        if (c.alpha() < 250) continue;
        ++inked;
        EXPECT_EQ(c.rgb(), tint.rgb());
      }
    }
    EXPECT_GT(inked, 40) << static_cast<int>(icon);
    painter.drawImage(x, 0, image);
    x += 48;
  }
  painter.end();
  QDir().mkpath(PREVIEW_PICTURES);
  EXPECT_TRUE(sheet.save(QString(PREVIEW_PICTURES) + "/icons.png"));
}

TEST_F(PreviewTest, StyleChangeTranslatesAgain) {
  // The service holds each answer until it is let go; the first answer differs from the later ones.
  std::atomic<bool> hold{true};
  std::atomic<int> arrived{0};
  server.Reply([&](const httplib::Request&, httplib::Response& res) {
    const int n = ++arrived;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (hold && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    res.set_content(chat(n == 1 ? "Mornin'" : "Good morning to you, sir"), "application/json");
  });
  const auto request = native("Good morning");
  show(request);
  ASSERT_EQ(part("style")->accessibleName().toStdString(), "Output style: Natural");

  // The menu lists the five styles, the current one checked; choosing one translates again.
  QTest::mouseClick(part<QAbstractButton>("style"), Qt::LeftButton);
  QMenu* menu = card()->findChild<QMenu*>("styleMenu");
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 5);
  EXPECT_TRUE(menu->actions()[0]->isChecked());
  EXPECT_EQ(menu->actions()[1]->text().toStdString(), "Business");
  menu->actions()[2]->trigger();  // casual
  ASSERT_TRUE(pumpUntil([&] { return server.Count() == 1; }));
  settle();
  EXPECT_EQ(part("style")->accessibleName().toStdString(), "Output style: Casual");
  savePicture(card(), "retranslating");

  // Another style before the answer: the first is cancelled and its answer never shows.
  window->choosePreviewStyle(request.workVersion, "native", "business");
  ASSERT_TRUE(pumpUntil([&] { return server.Count() == 2; }));
  hold = false;
  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard lock(app.mu);
    return !app.previewRewriting && app.result != "Good morning";
  }));
  window->waitForWorkers();
  settle();
  EXPECT_EQ(part<QLabel>("body")->text().toStdString(), "Good morning to you, sir");
  {
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.previewAppliedStyle, "business");
    EXPECT_EQ(app.previewStyle, "business");
    EXPECT_FALSE(app.previewCancel);
    // The cancelled one failed quietly: no notice, nothing on the status line.
    EXPECT_EQ(app.status, "");
    EXPECT_EQ(app.previewNotice, "");
  }
  EXPECT_EQ(part("style")->accessibleName().toStdString(), "Output style: Business");

  // The style already shown: nothing is asked.
  const auto before = server.Count();
  window->choosePreviewStyle(request.workVersion, "native", "business");
  window->choosePreviewStyle(request.workVersion, "native", "no such style");  // natural
  window->choosePreviewStyle(request.workVersion, "native", "business");       // back: redraw
  window->waitForWorkers();
  EXPECT_LE(server.Count(), before + 1);
  {
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.previewStyle, "business");
  }

  // A failure puts the menu back, tells the error in the header for 6 seconds and on the
  // status line; the text stays.
  server.Reply(500, R"({"error":{"message":"overloaded"}})");
  window->choosePreviewStyle(request.workVersion, "native", "faithful");
  window->waitForWorkers();
  settle();
  std::string status;
  {
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.previewStyle, "business");
    EXPECT_EQ(app.result, "Good morning to you, sir");
    status = app.status;
  }
  EXPECT_FALSE(status.empty());
  EXPECT_TRUE(part("notice")->isVisibleTo(card()));
  EXPECT_EQ(part("notice")->accessibleName().toStdString(), status);
  clock.Advance(6s);
  settle();
  EXPECT_FALSE(part("notice")->isVisibleTo(card()));
}

TEST_F(PreviewTest, ABrowserPreviewIsRestyledThroughTheBridge) {
  server.Reply(200, chat("Bonjour à vous"));
  auto request = native("Bonjour", "Hello");
  request.source = "browser";
  request.snapshot.reset();
  // The bridge no longer holds that translation (the page moved on): the card keeps its text.
  {
    std::lock_guard lock(app.mu);
    app.bridge = std::make_shared<browserbridge::Server>("pairing-key");
  }
  show(request);
  window->choosePreviewStyle(request.workVersion, "browser", "business");
  window->waitForWorkers();
  settle();
  EXPECT_EQ(server.Count(), 1u);
  EXPECT_EQ(part<QLabel>("body")->text().toStdString(), "Bonjour");
  {
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.previewAppliedStyle, "");
    EXPECT_FALSE(app.previewRewriting);
    app.bridge.reset();
  }
  // Without a bridge the new text is put in the card directly.
  window->choosePreviewStyle(request.workVersion, "browser", "casual");
  window->waitForWorkers();
  settle();
  EXPECT_EQ(part<QLabel>("body")->text().toStdString(), "Bonjour à vous");
}

TEST_F(PreviewTest, DraggingTheHeaderMovesTheCard) {
  show(native("Good morning"));
  const QPoint before = card()->pos();
  QWidget* drag = part("drag");
  ASSERT_GT(drag->width(), 20);
  const QPoint at(drag->width() / 2, drag->height() / 2);
  QTest::mousePress(drag, Qt::LeftButton, {}, at);
  QTest::mouseMove(drag, at + QPoint(30, 40));
  QTest::mouseRelease(drag, Qt::LeftButton, {}, at + QPoint(30, 40));
  settle();
  EXPECT_EQ(card()->pos(), before + QPoint(30, 40));
  EXPECT_TRUE(replacements().empty());
}

TEST_F(PreviewTest, ClosingDismissesWithoutDestroying) {
  show(native("Good morning"));
  PreviewCard* shown = card();
  EXPECT_FALSE(shown->close());
  EXPECT_FALSE(shown->isVisible());
  EXPECT_EQ(card(), shown);
  {
    std::lock_guard lock(app.mu);
    EXPECT_TRUE(app.previewSource.empty());
    EXPECT_FALSE(app.previewVisible);
  }
  // Hiding another source's preview leaves the card alone.
  show(native("Good morning"));
  window->hidePreview("browser");
  EXPECT_TRUE(card()->isVisible());
  app.quitting = true;
  EXPECT_TRUE(card()->close());
}

TEST_F(PreviewTest, WindowSideCarriesRequestsToTheUIThreadAndAnswers) {
  activity::Store input(clock, ::getpid());
  std::atomic<bool> settingsFocused{false};
  QtWindowSide side(app, *window, input, [&] { return settingsFocused.load(); });
  // Asked from another thread, answered by the UI thread while it runs its events.
  auto ask = [&](auto question) {
    auto answer = std::async(std::launch::async, question);
    EXPECT_TRUE(pumpUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  };

  // The keyboard is in a field of another window, as it is while the user types.
  QWidget field;
  field.show();
  field.activateWindow();
  settle();
  EXPECT_FALSE(ask([&] { return side.interactingWithPreview(); }));
  std::thread([&] { side.showPreview(native("Good morning")); }).join();
  ASSERT_TRUE(pumpUntil([&] { return card()->isVisible(); }));

  QCursor::setPos(card()->geometry().center());
  EXPECT_TRUE(ask([&] { return side.interactingWithPreview(); }));
  // The user typed just now: the pointer resting on the card does not count.
  activity::State typed;
  typed.PID = 777;
  typed.Typing = true;
  input.record(typed);
  EXPECT_FALSE(ask([&] { return side.interactingWithPreview(); }));
  clock.Advance(250ms);
  EXPECT_TRUE(ask([&] { return side.interactingWithPreview(); }));
  QCursor::setPos(card()->geometry().bottomRight() + QPoint(50, 50));
  EXPECT_FALSE(ask([&] { return side.interactingWithPreview(); }));

  EXPECT_TRUE(ask([&] { return side.previewHasOwnFocus(); }));
  settingsFocused = true;
  EXPECT_FALSE(ask([&] { return side.previewHasOwnFocus(); }));

  std::thread([&] { side.hidePreview("native"); }).join();
  ASSERT_TRUE(pumpUntil([&] { return !card()->isVisible(); }));
  EXPECT_FALSE(ask([&] { return side.previewHasOwnFocus(); }));
}

}  // namespace
}  // namespace quillmere::app::ui

int main(int argc, char** argv) {
  // Two displays: the primary one and a smaller one to its left drawn at 150 %.
  return quillmere::testing::RunOffscreenTests(argc, argv, "preview", R"(
    {"name":"primary","x":0,"y":0,"width":1920,"height":1080,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1},
    {"name":"left","x":-1600,"y":0,"width":1600,"height":900,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1.5})");
}
