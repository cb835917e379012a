// The clipboard route over the in-memory desktop: editors that hide their text are copied from
// with Ctrl+C and written with Ctrl+L and Ctrl+V, and the user's clipboard is saved and put back.

#include "capture/clipboard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "capture/win32_clipboard.hpp"
#include "capture/win32_keys.hpp"
#include "support/memory_desktop.hpp"

namespace quillmere::capture {
namespace {

using namespace std::chrono_literals;
using quillmere::testing::ElementModel;
using quillmere::testing::MemoryClipboard;
using quillmere::testing::MemoryDesktop;
using quillmere::testing::TextField;

constexpr std::int32_t kEditor = 500;
constexpr WindowHandle kEditorWindow = 0x20;
using Formats = std::vector<std::pair<std::uint32_t, std::string>>;

std::string errorKey(const std::optional<Error>& e) { return e ? e->key : "none"; }
template <class T>
std::string errorKey(const std::expected<T, Error>& r) {
  return r ? "none" : r.error().key;
}

class ClipboardTest : public ::testing::Test {
 protected:
  // An editor that hides its text, in the foreground with field focused, and a user's clipboard.
  std::shared_ptr<TextField> Editor(const std::string& exe, std::shared_ptr<TextField> field) {
    desktop.AddProcess(kEditor, "C:\\Tools\\" + exe);
    desktop.AddWindow(kEditorWindow, kEditor, "Chrome_WidgetWin_1").rect = {100, 50, 1200, 800};
    desktop.foreground = kEditorWindow;
    desktop.Focus(ElementModel{.pid = kEditor, .field = field, .hidesText = true});
    desktop.clipboard.SetText("the user's clipboard");
    return field;
  }
  // The route after a normal read that failed with readError.
  std::expected<Snapshot, Error> Line(std::optional<Error> readError = Error::hiddenTextError("hidden")) {
    return ClipboardLine(desktop, [readError] { return Reading{Snapshot{}, readError}; });
  }
  bool Sent(std::uint16_t vk) {
    return std::any_of(desktop.inputs.begin(), desktop.inputs.end(), [vk](const auto& batch) {
      return std::any_of(batch.begin(), batch.end(), [vk](const KeyRecord& r) { return r.VK == vk; });
    });
  }

  MemoryDesktop desktop;
};

TEST_F(ClipboardTest, LineCopyIsReadAndTheClipboardPutBack) {
  desktop.monitorDpi = Dpi{144, 144};
  Editor("Code.exe", TextField::Make("def f():\n    return 1\nend", 14));
  auto s = Line();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->PID, kEditor);
  EXPECT_EQ(s->Identity, "500:clipboard");
  EXPECT_EQ(s->App, "C:\\Tools\\Code.exe");
  EXPECT_EQ(s->Role, "clipboard");
  EXPECT_EQ(s->Text, "return 1");
  EXPECT_EQ(s->copied, "    return 1\n");
  EXPECT_TRUE(s->ReplaceSupported);
  EXPECT_TRUE(s->Partial);
  EXPECT_TRUE(s->LineBreaks);
  EXPECT_FALSE(s->SelectionKnown);
  EXPECT_FALSE(s->HasSegment);
  EXPECT_EQ(s->Bounds, (Rect{67, 33, 800, 533}));  // 144 dpi to 96 per inch
  EXPECT_EQ(s->BoundsKind, "field");
  EXPECT_EQ(desktop.clipboard.Text(), "the user's clipboard");
  EXPECT_EQ(desktop.clipboard.windows, 0);
  EXPECT_FALSE(desktop.clipboard.open);
}

TEST_F(ClipboardTest, LineCopyIsReplacedThroughLineSelectionKeepingIndentAndBreak) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t caret;
    std::string translation;
    std::string after;
  } cases[] = {
      {"a line with its break", "def f():\n    return 1\nend", 14, "  gibt 1 zurück\n", "def f():\n    gibt 1 zurück\nend"},
      {"the last line, selected without a break", "first\n\tlast", 8, "letzte", "first\n\tletzte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.inputs.clear();
    auto field = Editor("code.exe", TextField::Make(c.text, c.caret));
    auto s = Line();
    ASSERT_TRUE(s);
    EXPECT_EQ(errorKey(ClipboardReplace(desktop, c.translation, *s)), "none");
    EXPECT_EQ(field->text, c.after);
    EXPECT_TRUE(Sent(kVKL));
    EXPECT_EQ(desktop.clipboard.Text(), "the user's clipboard");
  }
}

TEST_F(ClipboardTest, JetBrainsKindWritesSelectionsButNotLineCopies) {
  auto field = Editor("idea64.exe", TextField::Make("    return 1\nend", 4));
  auto line = Line();
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->ReplaceSupported);
  desktop.inputs.clear();
  EXPECT_EQ(errorKey(ClipboardReplace(desktop, "zurück", *line)), "error.selectionWriteUnsupported");
  EXPECT_TRUE(desktop.inputs.empty());

  field->anchor = 4;
  field->caret = 10;  // "return"
  auto selection = Line();
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->copied, "return");
  EXPECT_TRUE(selection->ReplaceSupported);
  EXPECT_EQ(errorKey(ClipboardReplace(desktop, "gib", *selection)), "none");
  EXPECT_EQ(field->text, "    gib 1\nend");
  EXPECT_FALSE(Sent(kVKL));
  EXPECT_EQ(desktop.clipboard.Text(), "the user's clipboard");
}

TEST_F(ClipboardTest, LineRouteFallsBackBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<Error> readError;
    std::string error;
  } cases[] = {
      {"no foreground window", [&] { desktop.foreground = 0; }, Error::hiddenTextError("hidden"),
       "error.clipboardFallback"},
      {"this program in the foreground",
       [&] {
         desktop.AddWindow(0x99, desktop.selfPid, "Qt");
         desktop.foreground = 0x99;
       },
       Error::hiddenTextError("hidden"), "error.clipboardFallback"},
      {"not a listed editor", [&] { desktop.processes[kEditor].path = "C:\\Windows\\notepad.exe"; },
       Error::hiddenTextError("hidden"), "error.clipboardFallback"},
      {"the field is readable after all", [] {}, std::nullopt, "error.clipboardFallback"},
      {"another read error", [] {}, Error::Made("error.secureControl"), "error.secureControl"},
      {"a clipboard that cannot be saved", [&] { desktop.clipboard.formats = {{kCFEnhMetafile, "emf"}}; },
       Error::hiddenTextError("hidden"), "error.clipboardFallback"},
      {"a clipboard window that cannot be made", [&] { desktop.clipboard.createWindowFails = true; },
       Error::hiddenTextError("hidden"), "error.clipboardFallback"},
      {"a password manager's secret on the clipboard",
       [&] { desktop.clipboard.formats.emplace_back(desktop.clipboard.RegisterFormat(kExcludeFromMonitors), ""); },
       Error::hiddenTextError("hidden"), "error.clipboardSecret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.inputs.clear();
    desktop.clipboard.createWindowFails = false;
    Editor("cursor.exe", TextField::Make("some line", 2));
    c.setup();
    Formats before = desktop.clipboard.formats;
    auto sequence = desktop.clipboard.sequence;
    EXPECT_EQ(errorKey(Line(c.readError)), c.error);
    EXPECT_TRUE(desktop.inputs.empty());
    EXPECT_EQ(desktop.clipboard.formats, before);
    EXPECT_EQ(desktop.clipboard.sequence, sequence);
  }
}

TEST_F(ClipboardTest, ScreenReaderModeErrorAlsoLeadsToTheCopy) {
  Editor("windsurf.exe", TextField::Make("hallo", 2));
  auto s = Line(Error::Made("error.screenReaderMode"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text, "hallo");
}

TEST_F(ClipboardTest, CopyThatChangesNothingOrOnlyBlanksFallsBack) {
  auto field = Editor("zed.exe", TextField::Make("nothing to copy", 0));
  field->chords = false;
  auto start = desktop.Now();
  EXPECT_EQ(errorKey(Line()), "error.clipboardFallback");
  EXPECT_GE(desktop.Now() - start, 500ms);
  EXPECT_LT(desktop.Now() - start, 600ms);
  EXPECT_EQ(desktop.clipboard.Text(), "the user's clipboard");

  field->chords = true;
  field->text = "  \u3000 \nnext";
  EXPECT_EQ(errorKey(Line()), "error.clipboardFallback");
  EXPECT_EQ(desktop.clipboard.Text(), "the user's clipboard");
}

TEST_F(ClipboardTest, LongLineGivesAnEmptyTextButKeepsTheCopy) {
  for (std::size_t n : {2000u, 2001u}) {
    std::string line(n, 'a');
    Editor("sublime_text.exe", TextField::Make(line + "\nnext", 0));
    auto s = Line();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Text, n == 2000 ? line : "") << n;
    EXPECT_EQ(s->copied, line + "\n");
  }
}

TEST_F(ClipboardTest, ReplaceRefusesWhenTheEditorOrItsLineMoved) {
  auto field = Editor("code.exe", TextField::Make("    return 1\nend", 4));
  auto s = Line();
  ASSERT_TRUE(s);

  desktop.AddProcess(600, "C:\\Tools\\other.exe");
  desktop.AddWindow(0x60, 600, "Other");
  desktop.foreground = 0x60;
  desktop.inputs.clear();
  EXPECT_EQ(errorKey(ClipboardReplace(desktop, "gib 1 zurück", *s)), "error.sourceSelectionChanged");
  EXPECT_TRUE(desktop.inputs.empty());

  desktop.foreground = kEditorWindow;
  field->anchor = 4;
  field->caret = 10;
  auto selection = Line();
  ASSERT_TRUE(selection);
  field->caret = 8;  // "retu"
  EXPECT_EQ(errorKey(ClipboardReplace(desktop, "gib", *selection)), "error.sourceSelectionChanged");

  field->anchor = field->caret = 4;
  field->text = "    return 2\nend";
  EXPECT_EQ(errorKey(ClipboardReplace(desktop, "gib 1 zurück", *s)), "error.sourceSelectionChanged");
  EXPECT_FALSE(Sent(kVKV));
  EXPECT_EQ(field->text, "    return 2\nend");
  EXPECT_EQ(desktop.clipboard.Text(), "the user's clipboard");
}

// A password copied between reading the line and replacing it is left alone: nothing is typed
// and the clipboard keeps it as it is.
TEST_F(ClipboardTest, ReplaceLeavesAPasswordOnTheClipboardAlone) {
  auto field = Editor("code.exe", TextField::Make("    return 1\nend", 4));
  auto s = Line();
  ASSERT_TRUE(s);
  desktop.clipboard.SetText("hunter2");
  desktop.clipboard.formats.emplace_back(desktop.clipboard.RegisterFormat(kCanIncludeInHistory), std::string(4, '\0'));
  Formats password = desktop.clipboard.formats;
  desktop.inputs.clear();
  EXPECT_EQ(errorKey(ClipboardReplace(desktop, "gib 1 zurück", *s)), "error.clipboardSecret");
  EXPECT_TRUE(desktop.inputs.empty());
  EXPECT_EQ(desktop.clipboard.formats, password);
  EXPECT_EQ(field->text, "    return 1\nend");
}

TEST_F(ClipboardTest, PasteWhoseSettingFailedAfterEmptyingStillPutsTheClipboardBack) {
  auto field = Editor("code.exe", TextField::Make("    return 1\nend", 4));
  auto s = Line();
  ASSERT_TRUE(s);
  // The paste empties the clipboard and then cannot set it; the restore after it can.
  int empties = 0;
  desktop.clipboard.hook = [&](std::string_view call) {
    if (call == "Empty") desktop.clipboard.setFails = ++empties == 1;
  };
  EXPECT_EQ(errorKey(ClipboardReplace(desktop, "gib 1 zurück", *s)), "error.clipboardFallback");
  desktop.clipboard.hook = nullptr;
  EXPECT_EQ(empties, 2);
  EXPECT_EQ(desktop.clipboard.Text(), "the user's clipboard");
  EXPECT_EQ(field->text, "    return 1\nend");
  EXPECT_FALSE(Sent(kVKV));
}

TEST(ClipboardCheck, OnlyClipboardSnapshotsWithATranslationOfFittingSize) {
  Snapshot clip;
  clip.Role = "clipboard";
  clip.copied = "line\n";
  clip.ReplaceSupported = true;
  Snapshot other = clip;
  other.Role = "UIA:50004";
  Snapshot notWritable = clip;
  notWritable.ReplaceSupported = false;
  Snapshot nothingCopied = clip;
  nothingCopied.copied.clear();

  struct Case {
    const char* name;
    std::string text;
    const Snapshot& snapshot;
    std::string error;
  } cases[] = {
      {"fits", "Zeile", clip, "none"},
      {"10,000 code points", std::string(9999, 'a') + "ä", clip, "none"},
      {"10,001 code points", std::string(10001, 'a'), clip, "error.translationEmptyLong"},
      {"only white space", " \n\t", clip, "error.translationEmptyLong"},
      {"read by another route", "Zeile", other, "error.selectionWriteUnsupported"},
      {"line copy without line selection", "Zeile", notWritable, "error.selectionWriteUnsupported"},
      {"nothing copied", "Zeile", nothingCopied, "error.selectionWriteUnsupported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorKey(checkClipboardReplace(c.text, c.snapshot)), c.error) << c.name;
  }
}

TEST(ClipboardRestore, OnlyAClipboardStillOursIsPutBack) {
  struct Case {
    const char* name;
    bool copied;         // our copy ran
    bool changedLater;   // another program put text on the clipboard afterwards
    std::string after;
  } cases[] = {
      {"after our copy", true, false, "user"},
      {"nothing of ours yet", false, false, "from the editor"},
      {"another program wrote since", true, true, "another program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDesktop desktop;
    desktop.AddProcess(kEditor, "C:\\Tools\\code.exe");
    desktop.AddWindow(kEditorWindow, kEditor, "Editor");
    desktop.foreground = kEditorWindow;
    desktop.Focus(ElementModel{.pid = kEditor, .field = TextField::Make("from the editor", 0), .hidesText = true});
    desktop.clipboard.SetText("user");
    auto session = desktop.SystemClipboard().Open();
    ASSERT_TRUE(session);
    auto saved = (*session)->Save(kMaxSavedBytes);
    ASSERT_TRUE(saved);
    editorKeys keys(desktop, **session, kEditor);
    if (c.copied) {
      EXPECT_EQ(keys.copy().value_or("failed"), "from the editor\n");
    } else {
      desktop.clipboard.SetText("from the editor");
    }
    if (c.changedLater) desktop.clipboard.SetText("another program");
    keys.restore(**saved);
    EXPECT_EQ(desktop.clipboard.Text(), c.after);
  }
}

TEST(ClipboardChord, ChecksTheForegroundAndWhatWasInserted) {
  MemoryDesktop desktop;
  desktop.AddWindow(kEditorWindow, kEditor, "Editor");
  auto session = desktop.SystemClipboard().Open();
  ASSERT_TRUE(session);
  editorKeys keys(desktop, **session, kEditor);
  EXPECT_EQ(errorKey(keys.chord(Key::V)), "error.sourceSelectionChanged");
  EXPECT_TRUE(desktop.inputs.empty());
  desktop.foreground = kEditorWindow;
  desktop.inputLimit = 3;
  EXPECT_EQ(errorKey(keys.chord(Key::V)), "error.clipboardKeyEvent");
  desktop.inputLimit.reset();
  EXPECT_EQ(errorKey(keys.chord(Key::V)), "none");
  EXPECT_EQ(desktop.inputs.back(), (std::vector<KeyRecord>{
                                       {kVKControl, 0, 0}, {kVKV, 0, 0}, {kVKV, 0, kKeyUp}, {kVKControl, 0, kKeyUp}}));
}

}  // namespace
}  // namespace quillmere::capture
