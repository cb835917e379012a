// The monitor loop end to end: the in-memory desktop, the input activity double, a manual clock
// and a loopback chat-completions server. Every wait polls for the expected event.

#include "app/monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "localize/localize.hpp"
#include "support/activity_port.hpp"
#include "support/fixtures.hpp"
#include "support/chat_server.hpp"
#include "support/editor_loop.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credentials.hpp"
#include "support/memory_desktop.hpp"
#include "support/window_side_double.hpp"
#include "translate/cache.hpp"

namespace quillmere::app {
namespace {

using namespace std::chrono_literals;
using testing::ElementModel;
using testing::Eventually;
using testing::TextField;
using localize::T;

using testing::kEditor;
using testing::kEditorWindow;
using testing::kInputWindow;
constexpr int kPane = 50033;  // the kind of control an editor that hides its text offers

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    localize::Init();
    localize::SetLocale("en");
    translate::ClearCache();
    testing::UseEditorWithChat(desktop, input, field, app, chat);
  }
  ~MonitorTest() override {
    app.stop.Raise();
    monitor.Join();
  }

  void Start() {
    monitor.Start();
    Tick();  // the first pass resets the loop and reads the field as it stands
  }
  // One tick of the loop, waited for until the pass is done.
  void Tick() {
    const auto passes = monitor.Passes();
    const bool sleeping = monitor.Sleeping();
    clock.Advance(Monitor::kTick);
    if (sleeping) return;  // nothing to read until something wakes the loop
    ASSERT_TRUE(Eventually([&] { return monitor.Passes() > passes && monitor.Idle(); }));
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Tick();
  }
  // A manual request, waited for until the loop has taken it.
  void Manual() {
    const auto passes = monitor.Passes();
    ASSERT_TRUE(app.manual.TryPut(ManualRequest{}));
    ASSERT_TRUE(Eventually([&] { return monitor.Passes() > passes && monitor.Idle(); }));
  }
  // The user types: the field takes the text at its caret and the hooks record a key.
  void Type(const std::string& text, activity::State key = {.Typing = true}) {
    {
      auto lock = desktop.Lock();
      auto units = base::ToUTF16(field->text);
      auto typed = base::ToUTF16(text);
      units.insert(static_cast<std::size_t>(field->caret), typed);
      field->text = base::FromUTF16(units);
      field->caret += static_cast<std::int64_t>(typed.size());
      field->anchor = field->caret;
    }
    key.PID = kEditor;
    activity.record(key);
  }
  // Types text and lets the pause pass with the ticks going on.
  void TypeAndPause(const std::string& text) {
    Type(text);
    Ticks(5);  // one tick reads the change, four make up the 800 ms pause
  }
  std::uint64_t WorkVersion() {
    std::lock_guard lock(app.mu);
    return app.generation + app.workVersion;
  }
  // Whether the sparkle was put away after more than `before` calls.
  bool SparkleSettled(std::size_t before) {
    auto calls = windows.Sparkle();
    return calls.size() > before && calls.back() == "restore";
  }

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
  testing::WindowSideDouble windows{app};
  Feedback feedback{clock, windows};
  Monitor monitor{app, MonitorPorts{sensor, activity, desktop, worker, windows, feedback, clock}};
};

TEST_F(MonitorTest, TypedTextIsTranslatedOnceAfterThePauseAndShownWithItsWorkVersion) {
  Start();
  Type("Guten Morgen");
  Tick();
  EXPECT_EQ(chat.server.Count(), 0u);
  Ticks(3);  // 600 ms of the 800 ms pause
  EXPECT_EQ(chat.server.Count(), 0u);
  Tick();
  ASSERT_TRUE(Eventually([&] { return !windows.ShowsOf("native").empty(); }));
  auto shown = windows.ShowsOf("native");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "T(Guten Morgen)");
  EXPECT_EQ(shown[0].sourceText, "Guten Morgen");
  EXPECT_EQ(shown[0].workVersion, WorkVersion());
  {
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.workVersion, 1u);
    EXPECT_EQ(app.nativeWorkVersion, 1u);
    EXPECT_EQ(app.workSource, "native");
  }
  ASSERT_TRUE(shown[0].snapshot);
  EXPECT_EQ(shown[0].snapshot->Text, "Guten Morgen");
  EXPECT_FALSE(shown[0].error);
  ASSERT_TRUE(Eventually([&] { return !windows.Sparkle().empty(); }));
  EXPECT_EQ(windows.Sparkle().front(), "show success");  // the answer came before the busy look

  Ticks(10);  // the same text is not translated again
  EXPECT_EQ(chat.server.Count(), 1u);
  EXPECT_EQ(windows.ShowsOf("native").size(), 1u);
  auto capture = app.diagnostics()["capture"];
  EXPECT_EQ(capture["stage"], "observing");
  EXPECT_EQ(capture["pid"], kEditor);
  EXPECT_EQ(capture["text_len"], 12);
  EXPECT_EQ(app.diagnostics()["observer"]["pid"], 0);
}

TEST_F(MonitorTest, AResultForAFieldThatChangedMeanwhileIsDropped) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
  } cases[] = {
      {"the user typed again before the answer", [this] { Type(" und"); }},
      {"browser work started after the native one",
       [this] {
         std::lock_guard lock(app.mu);
         ++app.workVersion;
         app.workSource = "browser";
       }},
  };
  Start();
  std::string text = "Hallo";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto requests = chat.server.Count();
    chat.Hold();
    TypeAndPause(text);
    ASSERT_TRUE(Eventually([&] { return chat.server.Count() == requests + 1; }));
    c.meanwhile();
    const auto calls = windows.Sparkle().size();
    chat.Release();
    ASSERT_TRUE(Eventually([&] { return SparkleSettled(calls); }));  // settled as nothing to show
    EXPECT_TRUE(windows.ShowsOf("native").empty());
    text = "!";
  }
}

TEST_F(MonitorTest, OwnWrittenTextStartsNoTranslationUntilTheUserTypesAgain) {
  Start();
  TypeAndPause("bonjour");
  ASSERT_TRUE(Eventually([&] { return windows.ShowsOf("native").size() == 1; }));

  ASSERT_TRUE(monitor.replaceShown());
  ASSERT_TRUE(Eventually([&] { return windows.WindowHides() == 1; }));
  {
    auto lock = desktop.Lock();
    EXPECT_EQ(field->text, "T(bonjour)");
  }
  {
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.status, "Source replaced; nothing was sent");
    EXPECT_TRUE(app.previewSource.empty());
    EXPECT_TRUE(app.writingNativeIdentity.empty());
  }
  // The hooks saw the written characters as input in the editor.
  activity.record(activity::State{.PID = kEditor, .Typing = true, .Paste = true});
  Ticks(8);
  EXPECT_EQ(chat.server.Count(), 1u);
  EXPECT_EQ(windows.ShowsOf("native").size(), 1u);

  TypeAndPause("!");
  ASSERT_TRUE(Eventually([&] { return windows.ShowsOf("native").size() == 2; }));
  EXPECT_TRUE(chat.Asked("T(bonjour)!"));
}

TEST_F(MonitorTest, ReplacingWritesOnlyWhatTheCurrentNativeCardShows) {
  struct Case {
    const char* name;
    bool both;
    std::uint64_t staleBy;
    std::function<void()> meanwhile;
    std::string field;  // the field afterwards
    bool replaced;
  } cases[] = {
      {"the translation", false, 0, nullptr, "T(eins)", true},
      {"source and translation", true, 0, nullptr, "zwei T(zwei)", true},
      {"an older card", false, 1, nullptr, "drei", false},
      {"a field the user changed since",
       false,
       0,
       [this] {
         auto lock = desktop.Lock();
         field->text = "vier?";
         field->anchor = field->caret = 5;
       },
       "vier?", false},
  };
  const char* words[] = {"eins", "zwei", "drei", "vier"};
  Start();
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    field = TextField::Make("", 0);
    desktop.Focus(ElementModel{.pid = kEditor, .runtimeId = {42, 10 + i}, .field = field});
    {
      std::lock_guard lock(app.mu);
      app.status.clear();
    }
    const auto shows = windows.ShowsOf("native").size();
    TypeAndPause(words[i++]);
    ASSERT_TRUE(Eventually([&] { return windows.ShowsOf("native").size() == shows + 1; }));
    if (c.meanwhile) c.meanwhile();
    std::string result;
    capture::Snapshot expected;
    {
      std::lock_guard lock(app.mu);
      result = app.result;
      expected = app.nativeExpected;
    }
    monitor.replaceNative(result, WorkVersion() - c.staleBy, c.both, expected);
    {
      auto lock = desktop.Lock();
      EXPECT_EQ(field->text, c.field);
    }
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.status == "Source replaced; nothing was sent", c.replaced) << app.status;
    EXPECT_EQ(app.previewSource.empty(), c.replaced);
    if (c.meanwhile) {
      EXPECT_FALSE(app.status.empty());  // the failure is on the status line
    }
  }
}

TEST_F(MonitorTest, ManualRequestInAnEditorThatHidesItsTextReadsTheLineThroughTheClipboard) {
  desktop.AddProcess(kEditor, "C:\\Tools\\Code.exe");
  auto code = TextField::Make("let x = 1\nsecond line", 4);
  desktop.Focus(ElementModel{.pid = kEditor, .controlType = kPane, .field = code, .hidesText = true});
  desktop.clipboard.SetText("the user's clipboard");
  monitor.Start();

  Manual();
  {
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.status, "Read the current line through the clipboard (this app does not expose its text)");
  }
  EXPECT_EQ(desktop.clipboard.Text(), "the user's clipboard");
  ASSERT_TRUE(Eventually([&] { return windows.ShowsOf("native").size() == 1; }));
  auto shown = windows.ShowsOf("native")[0];
  EXPECT_EQ(shown.text, "T(let x = 1)");
  ASSERT_TRUE(shown.snapshot);
  EXPECT_EQ(shown.snapshot->Role, "clipboard");
  EXPECT_TRUE(shown.field);  // anchored to the editor's window
  EXPECT_TRUE(chat.Asked("let x = 1"));

  // Automatic reads in the same editor keep the clipboard result shown.
  Ticks(3);
  for (const auto& h : windows.Hides()) EXPECT_FALSE(h.matched) << h.source;

  // The replacement goes through the clipboard too, and leaves the user's clipboard as it was.
  ASSERT_TRUE(monitor.replaceShown());
  ASSERT_TRUE(Eventually([&] { return windows.WindowHides() == 1; }));
  {
    auto lock = desktop.Lock();
    EXPECT_EQ(code->text, "T(let x = 1)\nsecond line");
  }
  EXPECT_EQ(desktop.clipboard.Text(), "the user's clipboard");
}

TEST_F(MonitorTest, AManualRequestThatCannotReadTheFieldSaysWhyWithTheFirstError) {
  testing::LogCapture log;
  desktop.AddProcess(kEditor, "C:\\Tools\\Code.exe");
  desktop.Focus(ElementModel{.pid = kEditor, .controlType = kPane, .field = field, .hidesText = true});
  desktop.clipboard.createWindowFails = true;  // the clipboard route fails too
  Start();
  Manual();
  ASSERT_EQ(windows.ShowsOf("notice").size(), 1u);
  const auto text = windows.ShowsOf("notice")[0].text;
  EXPECT_EQ(text.rfind("Could not read the field: ", 0), 0u) << text;
  EXPECT_NE(text.find("Ctrl+Shift+Y"), std::string::npos) << text;  // the editor's hint, not the clipboard's error
  bool logged = false;
  for (const auto& line : log.Lines()) logged = logged || line.find("capture: clipboard fallback: ") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(MonitorTest, AManualRequestWithAPasswordOnTheClipboardSaysSoAndLeavesItAlone) {
  desktop.AddProcess(kEditor, "C:\\Tools\\Code.exe");
  desktop.Focus(ElementModel{.pid = kEditor, .controlType = kPane, .field = field, .hidesText = true});
  desktop.clipboard.SetText("hunter2");
  desktop.clipboard.formats.emplace_back(desktop.clipboard.RegisterFormat(capture::kExcludeFromMonitors), "");
  const auto password = desktop.clipboard.formats;
  Start();
  Manual();
  ASSERT_EQ(windows.ShowsOf("notice").size(), 1u);
  const auto text = windows.ShowsOf("notice")[0].text;
  EXPECT_NE(text.find("The clipboard holds a password"), std::string::npos) << text;
  EXPECT_EQ(desktop.clipboard.formats, password);
  EXPECT_EQ(chat.server.Count(), 0u);
}

TEST_F(MonitorTest, ALoneAddressIsTranslatedOnlyOnRequest) {
  Start();
  TypeAndPause("https://example.com/a?b=c");
  Ticks(3);
  EXPECT_EQ(chat.server.Count(), 0u);
  Manual();
  ASSERT_TRUE(Eventually([&] { return windows.ShowsOf("native").size() == 1; }));
  EXPECT_TRUE(chat.Asked("https://example.com/a?b=c"));
}

TEST_F(MonitorTest, AManualRequestWithNothingToTranslateShowsTheNotice) {
  Start();
  Manual();
  ASSERT_TRUE(Eventually([&] { return windows.ShowsOf("notice").size() == 1; }));
  auto shown = windows.ShowsOf("notice")[0];
  EXPECT_EQ(shown.text, "No text to translate (or more than 2,000 characters)");
  EXPECT_TRUE(shown.error);
  EXPECT_EQ(chat.server.Count(), 0u);
}

TEST_F(MonitorTest, ANewGenerationHidesTheCardCancelsPendingWorkAndAppliesTheNewPause) {
  Start();
  TypeAndPause("eins");
  ASSERT_TRUE(Eventually([&] { return windows.ShowsOf("native").size() == 1; }));

  auto newGeneration = [&](std::int64_t delay) {
    std::lock_guard lock(app.mu);
    app.cfg.DelayMS = delay;
    app.raiseGeneration();
  };
  const auto before = windows.Hides().size();
  newGeneration(800);
  Tick();
  auto hides = windows.Hides();
  ASSERT_GT(hides.size(), before);
  EXPECT_EQ(hides[before].source, "native");
  EXPECT_TRUE(hides[before].matched);
  {
    std::lock_guard lock(app.mu);
    EXPECT_TRUE(app.previewSource.empty());
  }

  Type(" zwei");
  Tick();  // the translation of "eins zwei" waits for the pause
  newGeneration(2000);
  Tick();
  Ticks(10);  // 2 s: the pending work is gone
  EXPECT_EQ(chat.server.Count(), 1u);

  Type(" drei");
  Ticks(6);  // 1.2 s: longer than the old pause, shorter than the new one
  EXPECT_EQ(chat.server.Count(), 1u);
  Ticks(5);
  ASSERT_TRUE(Eventually([&] { return chat.server.Count() == 2; }));
  EXPECT_TRUE(chat.Asked("eins zwei drei"));
}

TEST_F(MonitorTest, EditorHintIsShownOncePerRunAndOnlyWhileTyping) {
  desktop.AddProcess(kEditor, "C:\\Tools\\Code.exe");
  desktop.Focus(ElementModel{.pid = kEditor, .controlType = kPane, .field = field, .hidesText = true});
  Start();
  Ticks(2);  // no typing: no hint
  EXPECT_TRUE(windows.ShowsOf("notice").empty());

  Type("x");
  Tick();
  ASSERT_EQ(windows.ShowsOf("notice").size(), 1u);
  EXPECT_NE(windows.ShowsOf("notice")[0].text.find("Could not read the field: "), std::string::npos);
  EXPECT_EQ(app.diagnostics()["capture"]["stage"], "capture_unavailable");

  Type("y");
  Ticks(2);
  EXPECT_EQ(windows.ShowsOf("notice").size(), 1u);
}

TEST_F(MonitorTest, FocusInOurOwnCardChangesNothingWhileOtherOwnWindowsReportIt) {
  desktop.AddProcess(desktop.selfPid, "/opt/quillmere/quillmere");
  desktop.Focus(ElementModel{.pid = desktop.selfPid, .field = field});
  Start();
  const auto own = T("error.ownWindow");
  EXPECT_EQ(app.diagnostics()["capture"]["reason"], own);

  {
    std::lock_guard lock(app.mu);
    app.nativeDiagnostic = nlohmann::ordered_json::object();
  }
  windows.ownFocus = true;
  Tick();
  EXPECT_TRUE(app.diagnostics()["capture"].empty());
}

TEST_F(MonitorTest, HooksThatFailToStartShowTheirErrorAndReadsGoOn) {
  input.FailKeyboardInstall("access denied");
  Start();
  {
    std::lock_guard lock(app.mu);
    EXPECT_NE(app.activityError.find("access denied"), std::string::npos);
    EXPECT_EQ(app.status, app.activityError);
  }
  EXPECT_EQ(app.diagnostics()["capture"]["stage"], "observing");
}

TEST_F(MonitorTest, WithAutomaticOffOnlyTheFieldOfAManualRequestKeepsBeingTranslated) {
  app.cfg.Automatic = false;
  Start();
  EXPECT_TRUE(monitor.Sleeping()) << "nothing to read until a request or new settings";
  TypeAndPause("eins");
  EXPECT_EQ(chat.server.Count(), 0u);
  EXPECT_TRUE(app.diagnostics()["capture"].empty());  // nothing was read

  Manual();
  ASSERT_TRUE(Eventually([&] { return windows.ShowsOf("native").size() == 1; }));
  TypeAndPause(" zwei");
  ASSERT_TRUE(Eventually([&] { return windows.ShowsOf("native").size() == 2; }));
  EXPECT_TRUE(chat.Asked("eins zwei"));

  // Another field: it is not read, and the first one is left for good.
  auto other = TextField::Make("", 0);
  const auto first = desktop.focused;
  desktop.Focus(ElementModel{.pid = kEditor, .runtimeId = {42, 2}, .field = other});
  Ticks(5);  // the focus moved without input: seen within a second
  desktop.focused = first;
  TypeAndPause(" drei");
  Ticks(3);
  EXPECT_EQ(chat.server.Count(), 2u);
}

TEST_F(MonitorTest, AnAutomaticPassReadsOnlyWhenSomethingCanHaveChanged) {
  std::atomic<int> asked = 0;  // the focused element asked for: one read of the field
  desktop.onFocusedElement = [&] { ++asked; };
  auto readsDuring = [&](const std::function<void()>& step) {
    const int before = asked.load();
    step();
    return asked.load() - before;
  };
  auto someInput = [&] { activity.record(activity::State{.PID = kEditor, .Mouse = true}); };
  Start();  // found a field

  EXPECT_EQ(readsDuring([&] { Ticks(4); }), 0) << "nothing happened for 800 ms";
  EXPECT_GT(readsDuring([&] { Tick(); }), 0) << "a field found a second ago is read again";
  EXPECT_EQ(readsDuring([&] { Ticks(4); }), 0);
  EXPECT_GT(readsDuring([&] {
              someInput();
              Tick();
            }),
            0)
      << "input activity";
  EXPECT_EQ(readsDuring([&] { Tick(); }), 0);
  input.AddWindow(kInputWindow + 1, kEditor);
  EXPECT_GT(readsDuring([&] {
              input.Focus(kInputWindow + 1);
              Tick();
            }),
            0)
      << "another focused window";
  EXPECT_GT(readsDuring([&] { Manual(); }), 0) << "a request always reads";

  // A field that cannot be read: tried on every tick while its window has had the focus for
  // less than two seconds (an application may expose its field a moment late), then again only
  // after input or in another window.
  auto everyTickReads = [&](int ticks) {
    for (int i = 0; i < ticks; ++i) {
      if (readsDuring([&] { Tick(); }) == 0) return false;
    }
    return true;
  };
  desktop.Focus(ElementModel{.pid = kEditor, .controlType = kPane, .field = field, .hidesText = true});
  Ticks(10);  // seen within a second; by the end the window has had the focus for two
  ASSERT_EQ(app.diagnostics()["capture"]["stage"], "capture_unavailable");
  EXPECT_EQ(readsDuring([&] { Ticks(10); }), 0) << "two seconds without input";
  EXPECT_GT(readsDuring([&] {
              someInput();
              Tick();
            }),
            0);
  EXPECT_EQ(readsDuring([&] { Ticks(10); }), 0);
  input.Focus(kInputWindow);
  EXPECT_TRUE(everyTickReads(10)) << "a window that just took the focus";
  EXPECT_EQ(readsDuring([&] { Ticks(10); }), 0);
}

TEST_F(MonitorTest, TheTickSleepsWhileNothingItWatchesCanChange) {
  input.WatchFocusChanges();  // as on X11 with a window manager
  input.AddWindow(kInputWindow + 1, kEditor);
  desktop.Focus(ElementModel{.pid = kEditor, .controlType = kPane, .field = field, .hidesText = true});
  Start();
  const std::pair<const char*, std::function<void()>> wakers[] = {
      {"input", [&] { activity.record(activity::State{.PID = kEditor, .Mouse = true}); }},
      {"another focused window", [&] { input.Focus(kInputWindow + 1); }},
      {"the first window again", [&] { input.Focus(kInputWindow); }},
      {"a request", [&] { app.manual.TryPut(ManualRequest{}); }},
      {"new settings",
       [&] {
         std::lock_guard lock(app.mu);
         app.raiseGeneration();
       }},
  };
  for (const auto& [name, wake] : wakers) {
    Ticks(12);  // a window without a readable field is read for two seconds after it took the focus
    ASSERT_TRUE(monitor.Sleeping()) << "before " << name;
    const auto passes = monitor.Passes();
    clock.Advance(std::chrono::seconds(10));
    EXPECT_EQ(monitor.Passes(), passes) << "asleep before " << name;
    wake();
    EXPECT_TRUE(Eventually([&] { return monitor.Passes() > passes; })) << name;
  }
}

TEST_F(MonitorTest, NothingIsReadWhileTheUserWorksInTheCard) {
  Start();
  windows.interacting = true;
  TypeAndPause("eins");
  EXPECT_EQ(chat.server.Count(), 0u);
  windows.interacting = false;
  TypeAndPause(" zwei");
  ASSERT_TRUE(Eventually([&] { return chat.server.Count() == 1; }));
}

TEST_F(MonitorTest, ATranslationErrorIsShownInTheCardAndLogged) {
  testing::LogCapture log;
  chat.failing = true;
  Start();
  TypeAndPause("eins");
  ASSERT_TRUE(Eventually([&] { return windows.ShowsOf("native").size() == 1; }));
  auto shown = windows.ShowsOf("native")[0];
  EXPECT_TRUE(shown.error);
  EXPECT_NE(shown.text.find("500"), std::string::npos) << shown.text;
  EXPECT_EQ(shown.sourceText, "eins");
  EXPECT_FALSE(shown.snapshot);
  ASSERT_TRUE(Eventually([&] { return !windows.Sparkle().empty(); }));
  EXPECT_EQ(windows.Sparkle().front(), "show failure");
  bool logged = false;
  for (const auto& line : log.Lines()) logged = logged || line.find("translate: openai failed: ") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(MonitorTest, InputRefusedAsTooLongIsDroppedSilentlyUnlessRequested) {
  app.cfg.Provider = "mymemory";  // refuses more than 500 bytes before sending anything
  app.cfg.DelayMS = 900;          // the pause ends between two ticks: no read follows the result
  Start();
  std::string longText;
  while (longText.size() <= 500) longText += "a long sentence ";
  Type(longText + "end");
  Ticks(5);
  clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return SparkleSettled(0); }));
  EXPECT_EQ(windows.Sparkle(), (std::vector<std::string>{"hide", "restore"}));  // no failure look
  EXPECT_TRUE(windows.ShowsOf("native").empty());
  EXPECT_EQ(app.diagnostics()["capture"], (nlohmann::ordered_json{{"stage", "input_limit"}}));

  Manual();
  ASSERT_TRUE(Eventually([&] { return windows.ShowsOf("native").size() == 1; }));
  EXPECT_TRUE(windows.ShowsOf("native")[0].error);
}

TEST(QuietLocalSetup, EachSetupMessageOfTheLocalEngineIsShownOnceInAutomaticMode) {
  testing::ManualClock clock;
  testing::MemoryCredentials credentials;
  App app(clock, credentials);
  auto local = [](std::string message) {
    auto e = translate::Error::Message(std::move(message));
    e.kind = translate::ErrorKind::LocalSetup;
    return e;
  };
  struct Step {
    const char* name;
    translate::Error error;
    bool manual;
    bool quiet;
  } steps[] = {
      {"any other error is shown", translate::Error::Message("no network"), false, false},
      {"a set-up message the first time", local("download the language"), false, false},
      {"the same message again", local("download the language"), false, true},
      {"on request it is always shown", local("download the language"), true, false},
      {"another message", local("not supported"), false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(quietLocalSetup(app, s.error, s.manual), s.quiet);
  }
}

TEST_F(MonitorTest, ALaterHookFailureReachesTheStatusLineOncePerChange) {
  testing::LogCapture log;
  Start();
  activity.setInstallError(activity::Error{"error.activityMonitor", "hook lost"});
  Ticks(12);  // looked at once a second
  auto mentions = [&] {
    int n = 0;
    for (const auto& line : log.Lines()) n += line.find("hook lost") != std::string::npos;
    return n;
  };
  EXPECT_EQ(mentions(), 1);
  std::lock_guard lock(app.mu);
  EXPECT_NE(app.status.find("hook lost"), std::string::npos);
  EXPECT_EQ(app.activityError, app.status);
}

TEST(CaretRect, GivesTheSparklesPlaceForEachAnchor) {
  struct Case {
    const char* kind;
    capture::Rect bounds;
    std::optional<capture::Rect> want;
  } cases[] = {
      {"line", {100, 200, 300, 30}, capture::Rect{400, 212, 0, 18}},
      {"line", {100, 200, 300, 12}, capture::Rect{400, 200, 0, 12}},
      {"caret", {50, 60, 1, 17}, capture::Rect{50, 60, 1, 17}},
      {"selection", {50, 60, 80, 17}, capture::Rect{50, 60, 80, 17}},
      {"field", {10, 20, 300, 120}, capture::Rect{290, 30, 0, 18}},
      {"field", {10, 20, 300, 200}, std::nullopt},
      {"caret", {50, 60, 1, 0}, std::nullopt},
      {"", {50, 60, 1, 17}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.bounds.Height));
    capture::Snapshot s;
    s.BoundsKind = c.kind;
    s.Bounds = c.bounds;
    EXPECT_EQ(caretRect(s), c.want);
  }
}

TEST(BrowserClaim, KeepsTheExtensionsFieldsOutOfTheLoop) {
  auto read = [](std::int32_t pid, std::string identity, std::string app, std::string text) {
    capture::Snapshot s;
    s.PID = pid;
    s.Identity = std::move(identity);
    s.App = std::move(app);
    s.Text = std::move(text);
    return s;
  };
  const auto browser = read(7, "7:[1]", "/usr/bin/firefox", "hi");
  struct Step {
    const char* name;
    bool active;
    capture::Snapshot s;
    bool owns;
  } steps[] = {
      {"silent extension, no claim", false, browser, false},
      {"active extension claims the field", true, browser, true},
      {"silent, text unchanged: still claimed", false, browser, true},
      {"active: another field of the same app", true, read(7, "7:[2]", "/usr/bin/firefox", ""), true},
      {"active: a field of another app", true, read(9, "9:[1]", "/usr/bin/gedit", "x"), false},
      {"active: back in the browser", true, browser, true},
      {"silent, text changed: released", false, read(7, "7:[1]", "/usr/bin/firefox", "hi there"), false},
      {"active again: a new claim anywhere", true, read(9, "9:[1]", "/usr/bin/gedit", "x"), true},
  };
  BrowserClaim claim;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(claim.owns(s.active, s.s), s.owns);
  }
}

TEST(SessionSnapshot, IdentityCoversFieldSelectionAndText) {
  capture::Snapshot s;
  s.Identity = "5:[1]";
  s.Text = "abc";
  s.SelectionStart = 3;
  s.SelectionKnown = true;
  const activity::State state{.Version = 9};
  const auto p = sessionSnapshot(true, s, state);
  // SHA-256 of "5:[1]", a NUL, then "3:0:abc".
  EXPECT_EQ(p.Identity, "7979ab8441035e647fa37bbaa486d76b5866f60a5c4dbdafa7479cc726a7acd5");
  EXPECT_EQ(p.ActivityVersion, 9u);
  EXPECT_TRUE(p.PreviewOnly);
  EXPECT_FALSE(p.AutoBlocked);
  auto changed = [&](auto edit) {
    capture::Snapshot t = s;
    edit(t);
    return sessionSnapshot(true, t, state).Identity != p.Identity;
  };
  EXPECT_TRUE(changed([](capture::Snapshot& t) { t.Identity = "5:[2]"; }));
  EXPECT_TRUE(changed([](capture::Snapshot& t) { t.SelectionStart = 2; }));
  EXPECT_TRUE(changed([](capture::Snapshot& t) { t.SelectionLength = 1; }));
  EXPECT_TRUE(changed([](capture::Snapshot& t) { t.Text = "abd"; }));
  EXPECT_FALSE(changed([](capture::Snapshot& t) { t.Role = "edit"; }));
}

}  // namespace
}  // namespace quillmere::app
