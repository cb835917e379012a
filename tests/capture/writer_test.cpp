// Writing a translation back into the field over the in-memory desktop: the source is selected by
// each route, the translation typed (or pasted into browser fields) and awaited, and nothing is
// typed when the field moved.

#include "capture/writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "capture/reader.hpp"
#include "support/memory_desktop.hpp"

namespace quillmere::capture {
namespace {

using namespace std::chrono_literals;
using quillmere::testing::ElementModel;
using quillmere::testing::MemoryClipboard;
using quillmere::testing::MemoryDesktop;
using quillmere::testing::ScintillaDocument;
using quillmere::testing::TextField;

constexpr std::int32_t kPid = 812;
constexpr WindowHandle kWindow = 0x10;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop.AddProcess(kPid, "C:\\Apps\\notes.exe");
    desktop.AddWindow(kWindow, kPid, "NotesFrame");
    desktop.foreground = kWindow;
    automation = std::move(*desktop.StartAutomation());
  }

  // Focuses a text control over field and reads it, as the monitor loop did before translating.
  Snapshot Capture(std::shared_ptr<TextField> field, std::string framework = "") {
    desktop.Focus(ElementModel{.pid = kPid, .frameworkId = std::move(framework), .field = std::move(field)});
    return Read();
  }
  Snapshot Read() {
    Reading r = readFocused(*automation, desktop, nullptr, 0);
    EXPECT_FALSE(r.error) << r.error->Text();
    return r.snapshot;
  }
  std::optional<Error> Replace(const std::string& text, const Snapshot& expected) {
    return ReplaceField(*automation, desktop, text, expected);
  }
  std::string Key(const std::optional<Error>& e) { return e ? e->key : "none"; }
  base::Duration Since(base::TimePoint t) { return desktop.Now() - t; }

  MemoryDesktop desktop;
  std::unique_ptr<Automation> automation;
};

TEST(WriterTypedText, LineBreaksBecomeSpacesAndControlsGo) {
  EXPECT_EQ(typedText("Hello\nworld"), "Hello world");
  EXPECT_EQ(typedText("a\r\nb\u2028c\u2029d"), "a  b c d");
  EXPECT_EQ(typedText("tab\tstays\x01\x7F\u0085!"), "tab\tstays!");
  EXPECT_EQ(typedText("漢字 😀"), "漢字 😀");
}

TEST_F(WriterTest, CaretParagraphIsSelectedTrimmedAndOvertyped) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t caret;
    std::string after;
  } cases[] = {
      {"caret at the end of a padded paragraph", "first\n  Hallo Welt  \nthird", 18,
       "first\n  Hello world  \nthird"},
      {"caret at a paragraph's start, after a line break", "first\nHallo Welt", 6, "first\nHello world"},
      {"caret at the very start of the document", "Hallo Welt\nthird", 0, "Hello world\nthird"},
      {"caret at the end of the document", "first\r\nHallo Welt", 17, "first\r\nHello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto field = TextField::Make(c.text, c.caret);
    Snapshot e = Capture(field);
    EXPECT_EQ(Key(Replace("Hello world", e)), "none");
    EXPECT_EQ(field->text, c.after);
  }
}

TEST_F(WriterTest, SelectionIsUsedAsItIsWithoutItsBlanks) {
  auto field = TextField::MakeSelected("one  two  three\nnext", 3, 7);  // "  two  "
  Snapshot e = Capture(field);
  EXPECT_EQ(Key(Replace("zwei", e)), "none");
  EXPECT_EQ(field->text, "one  zwei  three\nnext");
  EXPECT_EQ(desktop.Typed(), "zwei");
}

TEST_F(WriterTest, TranslationOfTwoLinesIsTypedAsOneLine) {
  auto field = TextField::Make("Hallo Welt", 10);
  Snapshot e = Capture(field);
  EXPECT_EQ(Key(Replace("Hello\nworld", e)), "none");
  EXPECT_EQ(desktop.Typed(), "Hello world");
  EXPECT_EQ(field->text, "Hello world");
  ASSERT_EQ(desktop.inputs.size(), 1u);  // one piece of input, a down and an up per unit
  EXPECT_EQ(desktop.inputs[0].size(), 22u);
  EXPECT_EQ(desktop.inputs[0][1], (KeyRecord{0, u'H', kKeyUnicode | kKeyUp}));
}

TEST_F(WriterTest, LongTextIntoBrowserFieldIsPastedAndTheClipboardKept) {
  struct Case {
    const char* name;
    std::size_t units;
    std::string framework;
    bool pasted;
  } cases[] = {
      {"201 units into Chrome", 201, "Chrome", true},
      {"200 units into Chrome", 200, "Chrome", false},
      {"201 units elsewhere", 201, "WPF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.inputs.clear();
    desktop.clipboard.SetText("the user's clipboard");
    auto field = TextField::MakeSelected("Hallo Welt", 0, 10);
    Snapshot e = Capture(field, c.framework);
    std::string translation(c.units, 'x');
    EXPECT_EQ(Key(Replace(translation, e)), "none");
    EXPECT_EQ(field->text, translation);
    EXPECT_EQ(desktop.Typed(), c.pasted ? "" : translation);
    EXPECT_EQ(desktop.clipboard.Text(), "the user's clipboard");
  }
}

TEST_F(WriterTest, PasteFallsBackToTypingWhenTheClipboardCannotBeSavedOrHoldsAPassword) {
  const std::string password = MemoryClipboard::UnicodeBytes("hunter2");
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::string>> formats;
  } cases[] = {
      {"a metafile", {{kCFEnhMetafile, "emf"}}},
      {"a password", {{kCFUnicodeText, password}, {desktop.clipboard.RegisterFormat(kExcludeFromMonitors), ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.inputs.clear();
    desktop.clipboard.formats = c.formats;
    auto field = TextField::MakeSelected("Hallo Welt", 0, 10);
    Snapshot e = Capture(field, "Chrome");
    std::string translation(300, 'y');
    EXPECT_EQ(Key(Replace(translation, e)), "none");
    EXPECT_EQ(desktop.Typed(), translation);
    EXPECT_EQ(field->text, translation);
    EXPECT_EQ(desktop.clipboard.formats, c.formats);
  }
}

TEST_F(WriterTest, PasteLeavesAClipboardThatAnotherProgramChangedMeanwhile) {
  desktop.clipboard.SetText("the user's clipboard");
  auto field = TextField::MakeSelected("Hallo Welt", 0, 10);
  Snapshot e = Capture(field, "Chrome");
  // The user copies something elsewhere while the paste is being verified.
  desktop.After(100ms, [&] { desktop.clipboard.SetText("copied elsewhere"); });
  std::string translation(250, 'z');
  EXPECT_EQ(Key(Replace(translation, e)), "none");
  EXPECT_EQ(field->text, translation);
  EXPECT_EQ(desktop.clipboard.Text(), "copied elsewhere");
}

TEST_F(WriterTest, PasteNotSeenInTheFieldIsAnError) {
  auto field = TextField::MakeSelected("Hallo Welt", 0, 10);
  Snapshot e = Capture(field, "Chrome");
  field->acceptsInput = false;
  desktop.clipboard.SetText("the user's clipboard");
  EXPECT_EQ(Key(Replace(std::string(201, 'x'), e)), "error.verifyReplace");
  EXPECT_EQ(desktop.clipboard.Text(), "the user's clipboard");
}

TEST_F(WriterTest, TerminalInputIsErasedAndRetypedWithoutVerification) {
  auto field = TextField::Rows({"PS C:\\> hallo12"}, 0, 15);
  desktop.Focus(ElementModel{.pid = kPid, .controlType = kDocument, .className = "TermControl", .field = field});
  Snapshot e = Read();
  ASSERT_EQ(e.Role, "Terminal");
  ASSERT_EQ(e.terminalErase, 7);
  auto start = desktop.Now();
  EXPECT_EQ(Key(Replace("hello12", e)), "none");
  EXPECT_EQ(desktop.Backspaces(), 7);
  EXPECT_EQ(desktop.Typed(), "hello12");
  EXPECT_EQ(field->text, "PS C:\\> hello12");
  EXPECT_EQ(Since(start), 0ms);  // no wait for the field
}

TEST_F(WriterTest, TerminalGetsTabsAsSpacesAndNothingErasedForABlankTranslation) {
  struct Case {
    const char* name;
    std::string translation;
    std::string error;
    std::string after;
  } cases[] = {
      {"a TAB would start completion", "hello\t12", "none", "PS C:\\> hello 12"},
      {"only control characters", "\x01\x02", "error.emptyTranslation", "PS C:\\> hallo12"},
      {"only a line break once typed", "\n\x7F", "error.emptyTranslation", "PS C:\\> hallo12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.inputs.clear();
    auto field = TextField::Rows({"PS C:\\> hallo12"}, 0, 15);
    desktop.Focus(ElementModel{.pid = kPid, .controlType = kDocument, .className = "TermControl", .field = field});
    Snapshot e = Read();
    ASSERT_EQ(e.terminalErase, 7);
    EXPECT_EQ(Key(Replace(c.translation, e)), c.error);
    EXPECT_EQ(field->text, c.after);
    if (c.error != "none") {
      EXPECT_TRUE(desktop.inputs.empty());
    }
  }
}

TEST_F(WriterTest, HeldModifierDelaysTypingForAtMostTwoSeconds) {
  auto field = TextField::Make("Hallo Welt", 10);
  Snapshot e = Capture(field);

  desktop.Hold(kVKControl, 500ms);
  auto start = desktop.Now();
  EXPECT_EQ(Key(Replace("Hello world", e)), "none");
  EXPECT_EQ(field->text, "Hello world");
  EXPECT_GE(Since(start), 500ms);

  e = Read();
  desktop.inputs.clear();
  desktop.Hold(kVKMenu);
  start = desktop.Now();
  EXPECT_EQ(Key(Replace("Hi", e)), "error.releaseModifiers");
  EXPECT_TRUE(desktop.inputs.empty());
  EXPECT_GE(Since(start), 2s);
  EXPECT_LT(Since(start), 2100ms);
}

TEST_F(WriterTest, WaitEndsWhenTheFieldShowsTheChangeOrTheFocusLeaves) {
  struct Case {
    const char* name;
    std::function<void(TextField&)> meanwhile;  // what happens in the field after the keys
    bool shown;
    base::Duration least;
    base::Duration most;
  } cases[] = {
      {"applied in pieces: ends once the length matches",
       [&](TextField& f) {
         desktop.After(100ms, [&f] { f.text = "Hello"; });
         desktop.After(250ms, [&f] { f.text = "Hello world"; });
       },
       true, 250ms, 310ms},
      {"changed to another length: ends once stable for 400 ms",
       [&](TextField& f) { desktop.After(100ms, [&f] { f.text = "Hello, world!"; }); }, true, 500ms, 600ms},
      {"never changes: ends at the deadline", [](TextField&) {}, false, 2044ms, 2120ms},
      {"focus moves to another field: ends at once",
       [&](TextField&) {
         desktop.After(100ms, [&] {
           desktop.Focus(ElementModel{.pid = kPid, .runtimeId = {42, 2}, .field = TextField::Make("other", 0)});
         });
       },
       false, 100ms, 125ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto field = TextField::Make("Hallo Welt", 10);
    Snapshot e = Capture(field);
    c.meanwhile(*field);
    auto start = desktop.Now();
    EXPECT_EQ(awaitTyped(*automation, desktop, e, 0, 10, "Hello world"), c.shown);
    EXPECT_GE(Since(start), c.least);
    EXPECT_LE(Since(start), c.most);
  }
}

TEST_F(WriterTest, SlowFieldIsAwaitedAfterTyping) {
  auto field = TextField::Make("Hallo Welt", 10);
  field->slowSteps = 4;
  Snapshot e = Capture(field);
  auto start = desktop.Now();
  EXPECT_EQ(Key(Replace("Hello world", e)), "none");
  EXPECT_EQ(field->text, "Hello world");
  EXPECT_LE(Since(start), 500ms);
}

TEST_F(WriterTest, ClassicEditIsSelectedByMessage) {
  auto field = TextField::MakeSelected("abc def ghi", 4, 3);
  field->textPattern = false;
  desktop.AddWindow(0x40, kPid, "WindowsForms10.EDIT.app.0.1").edit = field;
  desktop.Focus(ElementModel{.pid = kPid, .window = 0x40, .field = field});
  Snapshot e = Read();
  ASSERT_FALSE(e.HasSegment);
  ASSERT_TRUE(e.SelectionKnown);
  desktop.windows[0x40].failingMessages.insert(0x00B1);
  EXPECT_EQ(Key(Replace("xyz", e)), "error.selectSource");
  desktop.windows[0x40].failingMessages.clear();
  EXPECT_EQ(Key(Replace("xyz", e)), "none");
  EXPECT_EQ(field->text, "abc xyz ghi");
}

TEST_F(WriterTest, ScintillaLineIsSelectedByBytePositions) {
  // The line from byte 12: an ideographic space (1 unit, 3 bytes), then "Grüße aus Köln" (14
  // units, 17 bytes).
  auto doc = ScintillaDocument::Make("erste Zeile\n\u3000Grüße aus Köln\nletzte", 32, 32);
  desktop.AddWindow(0x30, kPid, "Scintilla").scintilla = doc;
  desktop.Focus(ElementModel{.pid = kPid, .controlType = 50033, .window = 0x30});
  Snapshot e = Read();
  ASSERT_EQ(e.Role, "Scintilla");
  ASSERT_EQ(e.Text, "\u3000Grüße aus Köln");
  doc->anchor = doc->caret = 20;  // the caret moves within the line
  EXPECT_EQ(Key(Replace("Grüße", e)), "error.sourceSelectionChanged");
  doc->anchor = doc->caret = 32;
  EXPECT_EQ(Key(Replace("Greetings from Cologne", e)), "none");
  EXPECT_EQ(doc->bytes, "erste Zeile\n\u3000Greetings from Cologne\nletzte");
}

TEST_F(WriterTest, ScintillaSelectionHasNoKnownRange) {
  auto doc = ScintillaDocument::Make("erste Zeile\nGrüße aus Köln\n", 19, 12);  // "Grüße" selected
  desktop.AddWindow(0x30, kPid, "Scintilla").scintilla = doc;
  desktop.Focus(ElementModel{.pid = kPid, .controlType = 50033, .window = 0x30});
  Snapshot e = Read();
  ASSERT_EQ(e.SegmentText, "Grüße");
  EXPECT_EQ(Key(Replace("Greetings", e)), "error.sourceRange");
  EXPECT_TRUE(desktop.inputs.empty());
}

TEST_F(WriterTest, NothingIsTypedWhenTheFieldMovedOrCannotBeSelected) {
  struct Case {
    const char* name;
    std::function<void(TextField&)> change;
    std::string error;
  } cases[] = {
      {"text edited since", [](TextField& f) { f.text += "!"; }, "error.sourceSelectionChanged"},
      {"caret moved", [](TextField& f) { f.anchor = f.caret = 2; }, "error.sourceSelectionChanged"},
      {"another field of the same program",
       [&](TextField&) {
         desktop.Focus(ElementModel{.pid = kPid, .runtimeId = {42, 9}, .field = TextField::Make("x", 0)});
       },
       "error.sourceSelectionChanged"},
      {"focus left the field", [&](TextField&) { desktop.focused = nullptr; }, "error.focusControl"},
      {"field became read-only", [](TextField& f) { f.readOnly = true; }, "error.selectUnsupported"},
      {"input method composing", [](TextField& f) { f.composing = true; }, "error.compositionUnconfirmed"},
      {"source cannot be selected", [&](TextField&) { desktop.Fail("Select"); }, "error.selectSource"},
      // The focused element is asked for by the first read, then to select in, then by the second
      // read.
      {"caret unreadable when selecting",
       [&](TextField&) {
         int calls = 0;
         desktop.onFocusedElement = [this, calls]() mutable {
           if (++calls == 2) desktop.Fail("Selection");
         };
       },
       "error.caret"},
      {"composition starts while selecting",
       [&](TextField& f) {
         int calls = 0;
         desktop.onFocusedElement = [&f, calls]() mutable {
           if (++calls == 3) f.composing = true;
         };
       },
       "error.sourceSelectionChanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.failing.clear();
    desktop.onFocusedElement = nullptr;
    desktop.inputs.clear();
    auto field = TextField::Make("Hallo Welt", 10);
    Snapshot e = Capture(field);
    c.change(*field);
    EXPECT_EQ(Key(Replace("Hello world", e)), c.error);
    EXPECT_TRUE(desktop.inputs.empty());
    EXPECT_EQ(field->text.substr(0, 10), "Hallo Welt");
  }
  desktop.onFocusedElement = nullptr;
}

TEST_F(WriterTest, EditableTextRangeTakesTheTranslationWithoutTyping) {
  struct Case {
    const char* name;
    bool editable;
    bool fails;
    std::string error;
    std::string typed;
    std::string after;
  } cases[] = {
      {"written through the range", true, false, "none", "", "Hallo Hello world"},
      {"no editable-text interface", false, false, "none", "Hello world", "Hallo Hello world"},
      {"the interface fails", true, true, "error.typeTranslation", "", "Hallo Welt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.inputs.clear();
    desktop.failing.clear();
    auto field = TextField::MakeSelected("Hallo Welt", 6, 4);  // "Welt"
    field->editableText = c.editable;
    Snapshot e = Capture(field);
    if (c.fails) desktop.Fail("Replace");
    auto start = desktop.Now();
    EXPECT_EQ(Key(Replace("Hello\nworld", e)), c.error);
    EXPECT_EQ(desktop.Typed(), c.typed);
    EXPECT_EQ(field->text, c.after);
    if (c.error == "none") {
      EXPECT_GE(Since(start), 60ms);  // the field was awaited as after typing
    }
  }
}

TEST_F(WriterTest, RefusedKeystrokesAreAnError) {
  auto field = TextField::Make("Hallo Welt", 10);
  Snapshot e = Capture(field);
  desktop.inputLimit = 4;
  EXPECT_EQ(Key(Replace("Hello world", e)), "error.typeTranslation");
}

TEST_F(WriterTest, FieldOfAnotherProgramIsNotWritten) {
  auto field = TextField::Make("Hallo Welt", 10);
  Snapshot e = Capture(field);
  desktop.AddProcess(900, "C:\\Apps\\other.exe");
  desktop.Focus(ElementModel{.pid = 900, .field = TextField::Make("Hallo Welt", 10)});
  EXPECT_EQ(Key(Replace("Hello world", e)), "error.testPIDMismatch");
  EXPECT_TRUE(desktop.inputs.empty());
}

}  // namespace
}  // namespace quillmere::capture
