// The monitor loop, the preview card and the sparkle together: a real loop over the in-memory
// desktop and input activity on a manual clock, a loopback chat-completions server, the real busy
// feedback showing the sparkle in an in-memory window, and the real card drawn offscreen. The
// test's thread is the UI thread: every wait keeps processing its events.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPaintEvent>
#include <QScreen>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/monitor.hpp"
#include "app/preview.hpp"
#include "app/ui/preview_window.hpp"
#include "app/ui/sparkle_feedback.hpp"
#include "app/ui/window_side_qt.hpp"
#include "localize/localize.hpp"
#include "support/activity_port.hpp"
#include "support/chat_server.hpp"
#include "support/editor_loop.hpp"
#include "support/fake_window.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credentials.hpp"
#include "support/memory_desktop.hpp"
#include "support/offscreen_tests.hpp"
#include "translate/cache.hpp"

namespace quillmere::app {
// Names the sparkle's looks in failure messages.
void PrintTo(SparkleLook look, std::ostream* os) {
  *os << (look == SparkleLook::Busy ? "busy" : look == SparkleLook::Success ? "success" : "failure");
}
}  // namespace quillmere::app

namespace quillmere::app::ui {
namespace {

using namespace std::chrono_literals;
using testing::ElementModel;
using testing::TextField;

using testing::kEditor;
using testing::kEditorWindow;
using testing::kInputWindow;

// Runs the UI thread's events until done() holds or ten seconds have passed.
bool pumpUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// The look a sparkle frame shows, from the colour at its centre (premultiplied, so the hue is
// read from the ratios); none for a frame too faint to tell.
std::optional<SparkleLook> lookOf(const indicator::Image& image) {
  if (image.size <= 0) return std::nullopt;
  const auto centre = static_cast<std::size_t>((image.size / 2 * image.size + image.size / 2) * 4);
  const int r = image.pixels[centre], g = image.pixels[centre + 1], b = image.pixels[centre + 2];
  const int a = image.pixels[centre + 3];
  if (a < 40) return std::nullopt;
  if (g > r) return SparkleLook::Success;
  return g > 2 * b ? SparkleLook::Busy : SparkleLook::Failure;
}

// The looks the window drew, in order, each once however many frames it lasted.
std::vector<SparkleLook> looksDrawn(const indicator::FakeWindow& window) {
  std::vector<SparkleLook> looks;
  for (const auto& d : window.Drawings()) {
    const auto look = lookOf(d.image);
    if (look && (looks.empty() || looks.back() != *look)) looks.push_back(*look);
  }
  return looks;
}

// An indicator whose window is in memory; the window lives as long as the indicator.
struct MemorySparkle {
  std::atomic<indicator::FakeWindow*> window{nullptr};
  indicator::Indicator indicator{[this] {
    auto w = std::make_unique<indicator::FakeWindow>();
    window = w.get();
    return w;
  }};
};

TEST(SparkleFeedback, AFeedbackCycleShowsBusyThenSuccessThenHidesTheSparkle) {
  testing::ManualClock clock;
  MemorySparkle sparkle;
  SparkleFeedback view(sparkle.indicator, [](std::function<void()> fn) { fn(); });
  Feedback feedback(clock, view);

  // Hiding before anything was shown starts no sparkle at all.
  feedback.translatedFeedback(feedback.beginFeedback(capture::Rect{300, 400, 1, 18}), true);
  EXPECT_FALSE(sparkle.indicator.Started());

  const auto cycle = feedback.beginFeedback(capture::Rect{300, 400, 1, 18});
  clock.Advance(Feedback::kBusyDelay);
  ASSERT_TRUE(sparkle.indicator.Started());
  ASSERT_NE(sparkle.window.load(), nullptr);
  auto& window = *sparkle.window.load();
  ASSERT_TRUE(pumpUntil([&] { return window.Visible() && !looksDrawn(window).empty(); }));
  // The star sits 7 units right of the caret and 2 below its top, on a display at 100 %.
  const auto first = window.Drawings().front();
  EXPECT_EQ(first.image.size, 28);
  EXPECT_EQ(first.left, 301 + 7 - 14);
  EXPECT_EQ(first.top, 402 - 14);

  clock.Advance(1s);
  feedback.translatedFeedback(cycle, false);
  feedback.settleFeedback(FeedbackOutcome::Success);
  ASSERT_TRUE(pumpUntil([&] { return looksDrawn(window).size() == 2; }));
  EXPECT_TRUE(window.Visible());

  clock.Advance(Feedback::kResultLook);
  ASSERT_TRUE(pumpUntil([&] { return !window.Visible(); }));  // after the fade
  EXPECT_EQ(looksDrawn(window), (std::vector<SparkleLook>{SparkleLook::Busy, SparkleLook::Success}));
  EXPECT_EQ(window.Hides(), 1);
}

TEST(SparkleFeedback, AFailureShowsTheFailureLookWithoutTheBusyOneWhenTheAnswerIsQuick) {
  testing::ManualClock clock;
  MemorySparkle sparkle;
  SparkleFeedback view(sparkle.indicator, [](std::function<void()> fn) { fn(); });
  Feedback feedback(clock, view);

  feedback.translatedFeedback(feedback.beginFeedback(capture::Rect{-500, 100, 0, 18}), false);
  feedback.settleFeedback(FeedbackOutcome::Failure);
  ASSERT_NE(sparkle.window.load(), nullptr);
  auto& window = *sparkle.window.load();
  ASSERT_TRUE(pumpUntil([&] { return !looksDrawn(window).empty(); }));
  clock.Advance(Feedback::kResultLook);
  ASSERT_TRUE(pumpUntil([&] { return window.Hides() == 1; }));
  EXPECT_EQ(looksDrawn(window), std::vector<SparkleLook>{SparkleLook::Failure});
}

class TogetherTest : public ::testing::Test {
 protected:
  TogetherTest() {
    localize::SetLocale("en");
    translate::ClearCache();
    testing::UseEditorWithChat(desktop, input, field, app, chat);
    // The editor's window has the keyboard: the card must leave it there.
    editorWindow.setFocusPolicy(Qt::StrongFocus);
    editorWindow.show();
    editorWindow.activateWindow();
    editorWindow.setFocus();
    pumpUntil([&] { return QApplication::focusWidget() == &editorWindow; });
  }
  ~TogetherTest() override {
    app.stop.Raise();
    monitor.Join();
    preview->waitForWorkers();
    pumpUntil([] { return true; });
    translate::ClearCache();
  }

  // One tick of the loop, waited for (with the UI thread running) until the pass is done.
  void Tick() {
    const auto passes = monitor.Passes();
    const bool sleeping = monitor.Sleeping();
    clock.Advance(Monitor::kTick);
    if (sleeping) return;  // nothing to read until something wakes the loop
    ASSERT_TRUE(pumpUntil([&] { return monitor.Passes() > passes && monitor.Idle(); }));
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Tick();
  }
  // The user types at the caret and the hooks record a key.
  void Type(const std::string& text) {
    {
      auto lock = desktop.Lock();
      auto units = base::ToUTF16(field->text);
      auto typed = base::ToUTF16(text);
      units.insert(static_cast<std::size_t>(field->caret), typed);
      field->text = base::FromUTF16(units);
      field->caret += static_cast<std::int64_t>(typed.size());
      field->anchor = field->caret;
    }
    activity.record(activity::State{.PID = kEditor, .Typing = true});
  }
  std::string FieldText() {
    auto lock = desktop.Lock();
    return field->text;
  }
  indicator::FakeWindow& SparkleWindow() {
    EXPECT_TRUE(pumpUntil([&] { return sparkle.window != nullptr; }));
    return *sparkle.window.load();
  }

  QWidget editorWindow;
  testing::ChatServer chat;
  testing::ManualClock clock;
  testing::MemoryDesktop desktop;
  std::shared_ptr<TextField> field = TextField::Make("", 0);
  testing::ActivityPort input;
  activity::InputMonitor sensor{input};
  activity::Store activity{clock, desktop.selfPid};
  capture::Worker worker{desktop};
  testing::MemoryCredentials credentials;
  App app{clock, credentials};
  MemorySparkle sparkle;
  Monitor* replacer = nullptr;  // the card's replace goes to the loop once it exists
  std::unique_ptr<PreviewWindow> preview = std::make_unique<PreviewWindow>(
      app, PreviewCallbacks{.replaceNative = [this](const std::string& text, std::uint64_t version,
                                                    bool both, const capture::Snapshot& s) {
                              replacer->startReplaceNative(text, version, both, s);
                            },
                            .replaceBrowser = {},
                            .toggleAutomatic = {},
                            .openSettings = {}});
  QtWindowSide windows{app, *preview, activity, [] { return false; }};
  SparkleFeedback sparkleView{sparkle.indicator, [this](std::function<void()> fn) { windows.post(std::move(fn)); }};
  Feedback feedback{clock, sparkleView};
  Monitor monitor{app, MonitorPorts{sensor, activity, desktop, worker, windows, feedback, clock}};
};

TEST_F(TogetherTest, TypedTextIsShownInTheCardBesideTheCaretWithTheSparkleAndReplacedFromTheCard) {
  replacer = &monitor;
  monitor.Start();
  Tick();  // the first pass reads the field as it stands

  chat.Hold();
  Type("Guten Morgen");
  Ticks(4);  // one tick reads the change, three are 600 ms of the 800 ms pause
  EXPECT_EQ(chat.server.Count(), 0u);
  Tick();
  ASSERT_TRUE(pumpUntil([&] { return chat.server.Count() == 1; }));
  // The answer takes longer than the pause before the busy look.
  Tick();
  auto& sparkleWindow = SparkleWindow();
  ASSERT_TRUE(pumpUntil([&] { return !looksDrawn(sparkleWindow).empty(); }));
  EXPECT_EQ(looksDrawn(sparkleWindow), std::vector<SparkleLook>{SparkleLook::Busy});
  EXPECT_FALSE(preview->visible());

  chat.Release();
  ASSERT_TRUE(pumpUntil([&] { return preview->visible() && looksDrawn(sparkleWindow).size() == 2; }));
  EXPECT_EQ(looksDrawn(sparkleWindow), (std::vector<SparkleLook>{SparkleLook::Busy, SparkleLook::Success}));
  auto* card = preview->card();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->bodyLabel()->text(), "T(Guten Morgen)");
  // Below the caret, at its left edge, the anchor being the caret the loop read.
  std::optional<placement::Rect> anchor;
  std::optional<capture::Rect> caret;
  {
    std::lock_guard lock(app.mu);
    anchor = app.previewAnchor;
    caret = app.caret;
    EXPECT_FALSE(app.previewField);
  }
  ASSERT_TRUE(anchor && caret);
  EXPECT_EQ(anchor->x, static_cast<int>(caret->X));
  EXPECT_EQ(anchor->y, static_cast<int>(caret->Y));
  EXPECT_EQ(card->geometry().topLeft(), QPoint(anchor->x, anchor->y + anchor->height + placement::kGap));
  EXPECT_EQ(card->width(), kCardWidth);
  EXPECT_EQ(QApplication::focusWidget(), &editorWindow);

  QDir().mkpath(TOGETHER_PICTURES);
  ASSERT_TRUE(card->grab().save(QString(TOGETHER_PICTURES) + "/typed_result.png"));

  Ticks(4);  // the success look's 700 ms pass; the sparkle fades out
  ASSERT_TRUE(pumpUntil([&] { return !sparkleWindow.Visible(); }));
  EXPECT_EQ(sparkleWindow.Hides(), 1);
  EXPECT_TRUE(preview->visible());

  // The card's replace writes the translation over the typed text and hides the card.
  preview->replace(false);
  ASSERT_TRUE(pumpUntil([&] { return FieldText() == "T(Guten Morgen)" && !preview->visible(); }));
  // The hooks saw the written characters as input; the loop does not translate its own text.
  activity.record(activity::State{.PID = kEditor, .Typing = true, .Paste = true});
  Ticks(10);
  EXPECT_EQ(chat.server.Count(), 1u);
  EXPECT_FALSE(preview->visible());
  EXPECT_EQ(sparkleWindow.Shows(), 1);
}

}  // namespace
}  // namespace quillmere::app::ui

int main(int argc, char** argv) {
  // One display of 1920 × 1080 points at 100 %, as the sparkle's in-memory window has it.
  return quillmere::testing::RunOffscreenTests(argc, argv, "together", R"(
    {"name":"primary","x":0,"y":0,"width":1920,"height":1080,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1})");
}
