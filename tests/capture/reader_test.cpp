// Reading the focused field over the in-memory desktop: every route, the refusals, and the
// anchor rectangle.

#include "capture/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "capture/win32_rules.hpp"
#include "support/memory_desktop.hpp"

namespace quillmere::capture {
namespace {

using testing::ElementModel;
using testing::LegacyModel;
using testing::MemoryDesktop;
using testing::ScintillaDocument;
using testing::TextField;

constexpr std::int32_t kPid = 812;
constexpr const char* kNotepad = "C:\\Windows\\notepad.exe";
constexpr const char* kVSCode = "C:\\Users\\ana\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe";
constexpr WindowHandle kWindow = 0x5010;

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() { desktop.AddProcess(kPid, kNotepad); }

  ElementModel& focus(std::shared_ptr<TextField> field, int controlType = kEdit) {
    return desktop.Focus(
        ElementModel{.pid = kPid, .runtimeId = {42, 655, 4, 7}, .controlType = controlType, .field = std::move(field)});
  }
  Reading read(std::int32_t pid = 0, const Permit* permit = nullptr) {
    return readFocused(*automation, desktop, permit, pid);
  }

  MemoryDesktop desktop;
  std::unique_ptr<Automation> automation = std::move(*desktop.StartAutomation());
};

std::string key(const Reading& r) { return r.error ? r.error->key : std::string("(none)"); }

Snapshot owned(std::int32_t pid, std::string identity = "", std::string app = "") {
  Snapshot s;
  s.PID = pid;
  s.Identity = std::move(identity);
  s.App = std::move(app);
  return s;
}

TEST_F(ReaderTest, TextControlTakesTheSelectionOrTheParagraphAroundTheCaret) {
  struct Case {
    const char* name;
    std::shared_ptr<TextField> field;
    std::string segment;
    std::int64_t segmentStart, selectionStart, selectionLength;
    std::string boundsKind;
    Rect bounds;
  } cases[] = {
      // The paragraph before the caret, not the empty one after the line break.
      {"end of a paragraph", TextField::Make("Hello world\nSecond", 11), "Hello world\n", 0, 11, 0, "caret",
       {210, 200, 1, 20}},
      {"document start", TextField::Make("Hello\nworld", 0), "Hello\n", 0, 0, 0, "caret", {100, 200, 1, 20}},
      {"after a line break", TextField::Make("one\ntwo", 4), "two", 4, 4, 0, "caret", {100, 220, 1, 20}},
      {"middle of a paragraph", TextField::Make("first\r\nsecond one", 11), "second one", 7, 11, 0, "caret",
       {140, 220, 1, 20}},
      {"after a final line break", TextField::Make("one\n", 4), "", 4, 4, 0, "caret", {130, 200, 1, 20}},
      {"behind an emoji", TextField::Make("a😀", 3), "a😀", 0, 3, 0, "caret", {130, 200, 1, 20}},
      {"selection", TextField::MakeSelected("say hello now", 4, 5), "hello", 4, 4, 5, "selection", {140, 200, 50, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    focus(c.field);
    auto r = read();
    ASSERT_FALSE(r.error) << key(r);
    const Snapshot& s = r.snapshot;
    EXPECT_EQ(s.PID, kPid);
    EXPECT_EQ(s.Identity, "812:[42 655 4 7]");
    EXPECT_EQ(s.App, kNotepad);
    EXPECT_EQ(s.Role, "UIA:50004");
    EXPECT_EQ(s.Text, c.field->text);
    EXPECT_TRUE(s.HasSegment);
    EXPECT_EQ(s.SegmentText, c.segment);
    EXPECT_TRUE(s.SegmentRangeKnown);
    EXPECT_EQ(s.SegmentStart, c.segmentStart);
    EXPECT_EQ(s.SegmentLength, static_cast<std::int64_t>(base::UTF16Length(c.segment)));
    EXPECT_TRUE(s.SelectionKnown);
    EXPECT_EQ(s.SelectionStart, c.selectionStart);
    EXPECT_EQ(s.SelectionLength, c.selectionLength);
    EXPECT_EQ(s.BoundsKind, c.boundsKind);
    EXPECT_EQ(s.Bounds, c.bounds);
    EXPECT_TRUE(s.CompositionKnown);
    EXPECT_TRUE(s.ReplaceSupported);
  }
}

TEST_F(ReaderTest, TextControlWithoutTextPatternAsksAClassicEditForItsSelection) {
  struct Case {
    std::string className;
    bool readOnly;
    std::size_t length;
    bool selectionKnown;
    bool replaceSupported;
  } cases[] = {
      {"Edit", false, 20, true, true},
      {"WindowsForms10.EDIT.app.0.141b42a_r9_ad1", false, 20, true, true},
      {"Edit", true, 20, true, false},
      {"RichEdit20W", false, 20, false, false},
      {"Edit", false, 65536, false, false},  // too long for the message's 16-bit positions
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.className + " " + std::to_string(c.length));
    auto field = TextField::MakeSelected(std::string(c.length, 'x'), 3, 4);
    field->textPattern = false;
    field->readOnly = c.readOnly;
    focus(field).window = kWindow;
    desktop.AddWindow(kWindow, kPid, c.className).edit = field;
    auto r = read();
    ASSERT_FALSE(r.error) << key(r);
    EXPECT_EQ(r.snapshot.Role, "UIA:50004");
    EXPECT_FALSE(r.snapshot.HasSegment);
    EXPECT_EQ(r.snapshot.SelectionKnown, c.selectionKnown);
    if (c.selectionKnown) {
      EXPECT_EQ(r.snapshot.SelectionStart, 3);
      EXPECT_EQ(r.snapshot.SelectionLength, 4);
    }
    EXPECT_EQ(r.snapshot.ReplaceSupported, c.replaceSupported);
  }
}

TEST_F(ReaderTest, ComposingFieldsAreNotWritableExceptInTheBrowserWhichCannotTell) {
  auto field = TextField::Make("你好", 2);
  field->composing = true;
  auto& e = focus(field);

  auto r = read();
  EXPECT_TRUE(r.snapshot.CompositionKnown);
  EXPECT_TRUE(r.snapshot.Composing);
  EXPECT_FALSE(r.snapshot.ReplaceSupported);
  EXPECT_EQ(r.snapshot.CompositionDetail, "");

  e.frameworkId = "Chrome";
  r = read();
  EXPECT_FALSE(r.snapshot.CompositionKnown);
  EXPECT_FALSE(r.snapshot.Composing);
  EXPECT_EQ(r.snapshot.CompositionDetail, "Chromium composition state is not cleared after commit");
  EXPECT_TRUE(r.snapshot.ReplaceSupported);
}

TEST_F(ReaderTest, AValueThatIsOnlyThePlaceholderReadsEmpty) {
  struct Case {
    int controlType;
    std::string name, helpText;
    bool cleared;
  } cases[] = {
      {kEdit, "Search", "", true},
      {kEdit, "Find", " Search ", true},
      {kEdit, "Find", "", false},
      {kComboBox, "Search", "", false},  // a combo box's value is a choice, not a placeholder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.helpText);
    auto& e = focus(TextField::Make("Search", 6), c.controlType);
    e.name = c.name;
    e.helpText = c.helpText;
    auto r = read();
    ASSERT_FALSE(r.error) << key(r);
    EXPECT_EQ(r.snapshot.Text, c.cleared ? "" : "Search");
    EXPECT_EQ(r.snapshot.SegmentText, c.cleared ? "" : "Search");
    EXPECT_TRUE(r.snapshot.HasSegment);
  }
}

TEST_F(ReaderTest, DocumentTextReplacesAValueWhosePositionsDiffer) {
  auto field = TextField::Make("line one\r\nline two", 13);
  field->value = "line one\nline two";
  focus(field);
  auto r = read();
  ASSERT_FALSE(r.error) << key(r);
  EXPECT_EQ(r.snapshot.Text, "line one\r\nline two");
  EXPECT_EQ(r.snapshot.SegmentStart, 10);
  EXPECT_EQ(r.snapshot.SegmentText, "line two");

  // With positions that agree, the value stays.
  field->value = "line one\r\nline two ";
  r = read();
  EXPECT_EQ(r.snapshot.Text, "line one\r\nline two ");
}

TEST_F(ReaderTest, TextsLongerThanTheLimitCountAsEmpty) {
  for (std::size_t n : {100000u, 100001u}) {
    SCOPED_TRACE(n);
    auto field = TextField::Make(std::string(n, 'a'), 0);
    field->selectionRanges = 0;
    focus(field);
    auto r = read();
    ASSERT_FALSE(r.error) << key(r);
    EXPECT_EQ(r.snapshot.Text.size(), n == 100000 ? n : 0);
  }
}

TEST_F(ReaderTest, RefusalsBeforeTheTextIsRead) {
  struct Case {
    const char* name;
    std::function<void(MemoryDesktop&, ElementModel&)> setUp;
    std::int32_t requiredPid;
    std::string error;
    std::int32_t pid;  // what the snapshot keeps
    std::string app;
  } cases[] = {
      {"no focus", [](MemoryDesktop& d, ElementModel&) { d.focused.reset(); }, 0, "error.focusControl", 0, ""},
      {"focus unreadable", [](MemoryDesktop& d, ElementModel&) { d.Fail("FocusedElement"); }, 0,
       "error.focusControl", 0, ""},
      {"other process required", [](MemoryDesktop&, ElementModel&) {}, 813, "error.testPIDMismatch", 0, ""},
      {"own process", [](MemoryDesktop& d, ElementModel& e) { e.pid = d.selfPid; }, 0, "error.ownWindow", 100,
       "C:\\Program Files\\Quillmere\\quillmere.exe"},
      {"unknown app", [](MemoryDesktop& d, ElementModel&) { d.processes.erase(kPid); }, 0, "error.appIdentity",
       kPid, ""},
      {"elevated owner", [](MemoryDesktop& d, ElementModel&) { d.processes[kPid].elevated = true; }, 0,
       "error.elevated", kPid, kNotepad},
      {"password", [](MemoryDesktop&, ElementModel& e) { e.password = true; }, 0, "error.secureControl", 0, ""},
      {"password state unknown", [](MemoryDesktop& d, ElementModel&) { d.Fail("IsPassword"); }, 0,
       "error.secureControl", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.failing.clear();
    desktop.AddProcess(kPid, kNotepad);
    auto field = TextField::Make("secret text", 3);
    auto& e = focus(field);
    c.setUp(desktop, e);
    auto r = read(c.requiredPid);
    EXPECT_EQ(key(r), c.error);
    EXPECT_EQ(r.snapshot.PID, c.pid);
    EXPECT_EQ(r.snapshot.App, c.app);
    EXPECT_EQ(r.snapshot.Text, "");
    EXPECT_EQ(r.snapshot.Identity, "");
    EXPECT_TRUE(field->reads.empty());
  }
}

TEST_F(ReaderTest, UnreadablePropertiesEndTheReadWithThePlatformsError) {
  struct Case {
    const char* name;
    std::function<void(MemoryDesktop&, ElementModel&)> setUp;
    std::string message;
    Snapshot kept;
  } cases[] = {
      {"process id", [](MemoryDesktop& d, ElementModel&) { d.Fail("ProcessId"); }, "UI Automation HRESULT 0x80004005",
       {}},
      {"key", [](MemoryDesktop& d, ElementModel&) { d.Fail("Key"); }, "UI Automation HRESULT 0x80004005",
       owned(kPid)},
      {"empty key", [](MemoryDesktop&, ElementModel& e) { e.runtimeId.clear(); }, "invalid runtime ID",
       owned(kPid)},
      {"kind", [](MemoryDesktop& d, ElementModel&) { d.Fail("Kind"); },
       "UI Automation HRESULT 0x80004005", owned(kPid, "812:[42 655 4 7]", kNotepad)},
      {"role label", [](MemoryDesktop& d, ElementModel&) { d.Fail("RoleLabel"); },
       "UI Automation HRESULT 0x80004005", owned(kPid, "812:[42 655 4 7]", kNotepad)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.failing.clear();
    c.setUp(desktop, focus(TextField::Make("text", 0)));
    auto r = read();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), c.message);
    EXPECT_EQ(r.snapshot, c.kept);
  }
}

TEST_F(ReaderTest, AbsurdRectanglesDoNotUpsetTheAnchor) {
  for (double x : {1e300, -1e300, std::nan("")}) {
    focus(TextField::Make("text", 0)).bounds = Rect{x, x, 1e300, 5};
    desktop.Fail("BoundingRectangles");
    desktop.monitorDpi = Dpi{144, 144};
    auto r = read();
    EXPECT_FALSE(r.error) << key(r);
    EXPECT_EQ(r.snapshot.BoundsKind, "field");
  }
}

TEST_F(ReaderTest, ElevatedOwnerIsReadWhenThisProcessIsElevatedToo) {
  focus(TextField::Make("admin", 5));
  desktop.processes[kPid].elevated = true;
  desktop.processes[desktop.selfPid].elevated = true;
  auto r = read();
  EXPECT_FALSE(r.error) << key(r);
  EXPECT_EQ(r.snapshot.Text, "admin");
}

TEST_F(ReaderTest, PermitDecidesWhetherTheTextIsRead) {
  auto field = TextField::Make("private", 7);
  focus(field);
  std::optional<Focus> asked;
  Permit refuse = [&](const Focus& f) {
    asked = f;
    return false;
  };
  auto r = read(0, &refuse);
  EXPECT_FALSE(r.error) << key(r);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->Matches(kPid, "812:[42 655 4 7]", kNotepad));
  EXPECT_EQ(r.snapshot, owned(kPid, "812:[42 655 4 7]", kNotepad));
  EXPECT_TRUE(field->reads.empty());

  Permit allow = [](const Focus&) { return true; };
  EXPECT_EQ(read(0, &allow).snapshot.Text, "private");
}

TEST_F(ReaderTest, UnsupportedControlNamesItsRoleAndClassAndHintsInListedEditors) {
  desktop.AddProcess(kPid, kVSCode);
  auto& e = focus(nullptr, 50033);
  e.className = "Chrome_RenderWidgetHostHWND";
  auto r = read();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is("hint.editor"));
  EXPECT_EQ(r.error->Text(),
            "This is not a supported text field (UIA:50033 Chrome_RenderWidgetHostHWND)\n"
            "This editor does not expose its text to accessibility, so it cannot be translated automatically. "
            "Press Ctrl+Shift+Y to have Quillmere copy the current line or selection and translate it (plain text "
            "only).");
  Snapshot expected = owned(kPid, "", kVSCode);
  expected.Role = "UIA:50033";
  EXPECT_EQ(r.snapshot, expected);

  desktop.AddProcess(kPid, kNotepad);
  r = read();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is("error.unsupportedControl"));
  EXPECT_EQ(r.error->Text(), "This is not a supported text field (UIA:50033 Chrome_RenderWidgetHostHWND)");
}

TEST_F(ReaderTest, CodeEditorOutsideScreenReaderModeAsksForIt) {
  for (std::string className : {"native-edit-context", "inputarea monaco-mouse-cursor-text"}) {
    SCOPED_TRACE(className);
    auto field = TextField::Make("", 0);
    focus(field).className = className;
    auto r = read();
    EXPECT_EQ(key(r), "error.screenReaderMode");
    EXPECT_EQ(r.snapshot, Snapshot{});

    field->text = "let x = 1;";
    r = read();
    EXPECT_FALSE(r.error) << key(r);
    EXPECT_EQ(r.snapshot.Text, "let x = 1;");
  }
}

TEST_F(ReaderTest, TerminalFieldReadsTheShellsCommandLine) {
  // A console window's document: the adapter names the shell as its owner and the field a
  // terminal.
  constexpr std::int32_t kShell = 901;
  const char* shell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  desktop.AddProcess(kShell, shell);
  std::string pad(20, ' ');
  auto field = TextField::Rows({"Windows PowerShell" + pad, pad, "PS C:\\Users\\ana> Get-ChildItem  " + pad, pad}, 2,
                               31);
  desktop.Focus(ElementModel{.pid = kShell,
                             .runtimeId = {42, 0x1234, 4, 1},
                             .controlType = kDocument,
                             .field = field,
                             .kind = FieldKind::Terminal});

  auto r = read();
  ASSERT_FALSE(r.error) << key(r);
  const Snapshot& s = r.snapshot;
  EXPECT_EQ(s.PID, kShell);
  EXPECT_EQ(s.App, shell);
  EXPECT_EQ(s.Identity, "901:[42 4660 4 1]");
  EXPECT_EQ(s.Role, "Terminal");
  EXPECT_EQ(s.Text, "Get-ChildItem");
  EXPECT_EQ(s.terminalErase, 14);
  EXPECT_TRUE(s.ReplaceSupported);
  EXPECT_EQ(s.BoundsKind, "caret");
  EXPECT_EQ(s.Bounds, (Rect{410, 240, 1, 20}));

  // Without a prompt above the caret: no input, and every row looked at once.
  std::vector<std::string> rows(40, "no prompt here");
  *field = *TextField::Rows(rows, 39, 10);
  r = read();
  EXPECT_EQ(key(r), "error.terminalPrompt");
  EXPECT_EQ(r.snapshot, Snapshot{});
  std::set<std::pair<std::int64_t, std::int64_t>> distinct(field->reads.begin(), field->reads.end());
  EXPECT_EQ(distinct.size(), field->reads.size());
  EXPECT_LE(field->reads.size(), 32u);  // 31 rows and the caret's column
}

TEST_F(ReaderTest, TerminalControlIsReadWhateverItsControlType) {
  auto field = TextField::Rows({"ana@box:~$ ls -la"}, 0, 17);
  focus(field, 50033).className = "TermControl";
  auto r = read();
  ASSERT_FALSE(r.error) << key(r);
  EXPECT_EQ(r.snapshot.Role, "Terminal");
  EXPECT_EQ(r.snapshot.Text, "ls -la");
  EXPECT_EQ(r.snapshot.PID, kPid);
}

TEST_F(ReaderTest, BrowserTerminalReadsItsHiddenInput) {
  struct Case {
    std::string value;
    std::string error;
    std::string text;
  } cases[] = {
      {"", "error.screenReaderMode", ""},
      {" \r\n", "error.screenReaderMode", ""},
      {"ana@box:~/src$ git status\n", "(none)", "git status"},
      {"just some output", "error.terminalPrompt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    focus(TextField::Make(c.value, 0)).className = "xterm-helper-textarea";
    auto r = read();
    EXPECT_EQ(key(r), c.error);
    EXPECT_EQ(r.snapshot.Text, c.text);
    EXPECT_EQ(r.snapshot.Role, c.error == "(none)" ? "Terminal" : "");
  }
}

TEST_F(ReaderTest, ScintillaReadsTheCaretsLine) {
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t caret, anchor;
    std::uint32_t codePage;
    bool readOnly;
    std::string text;
    std::int64_t selectionStart, selectionLength;
    std::optional<std::string> segment;
    bool replaceSupported;
  } cases[] = {
      {"caret", "first\nhéllo world\r\nlast", 9, 9, 65001, false, "héllo world", 2, 0, std::nullopt, true},
      {"selection", "first\nhéllo world\r\nlast", 14, 9, 65001, false, "héllo world", 2, 5, "llo w", true},
      {"selection from the line above", "first\nhéllo world\r\nlast", 9, 2, 65001, false, "héllo world", 0, 0,
       std::nullopt, true},
      {"read-only", "one", 1, 1, 65001, true, "one", 1, 0, std::nullopt, false},
      {"another code page", "caf\xe9", 4, 4, 1252, false, "café", 4, 0, std::nullopt, false},
      {"empty line", "a\n\nb", 2, 2, 65001, false, "", 0, 0, std::nullopt, true},
      {"longest line", std::string(8192, 'x'), 0, 0, 65001, false, std::string(8192, 'x'), 0, 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ScintillaDocument::Make(c.bytes, c.caret, c.anchor);
    doc->codePage = c.codePage;
    doc->readOnly = c.readOnly;
    desktop.AddWindow(kWindow, kPid, "Scintilla").scintilla = doc;
    focus(nullptr, 50033).window = kWindow;
    auto r = read();
    ASSERT_FALSE(r.error) << key(r);
    const Snapshot& s = r.snapshot;
    EXPECT_EQ(s.Role, "Scintilla");
    EXPECT_EQ(s.Text, c.text);
    EXPECT_TRUE(s.SelectionKnown);
    EXPECT_EQ(s.SelectionStart, c.selectionStart);
    EXPECT_EQ(s.SelectionLength, c.selectionLength);
    EXPECT_EQ(s.HasSegment, c.segment.has_value());
    EXPECT_EQ(s.SegmentText, c.segment.value_or(""));
    EXPECT_FALSE(s.SegmentRangeKnown);
    EXPECT_EQ(s.ReplaceSupported, c.replaceSupported);
  }
}

TEST_F(ReaderTest, ScintillaThatCannotBeReadFallsToMsaa) {
  struct Case {
    const char* name;
    std::function<void(MemoryDesktop&, testing::WindowModel&)> breakIt;
  } cases[] = {
      {"line of 8,193 bytes", [](MemoryDesktop&, testing::WindowModel& w) { w.scintilla->bytes.push_back('y'); }},
      {"memory unreadable", [](MemoryDesktop& d, testing::WindowModel&) { d.Fail("ReadMemory"); }},
      {"no range pointer", [](MemoryDesktop&, testing::WindowModel& w) { w.failingMessages = {2643}; }},
      {"window hangs", [](MemoryDesktop&, testing::WindowModel& w) { w.hung = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.failing.clear();
    auto& w = desktop.AddWindow(kWindow, kPid, "Scintilla");
    w = testing::WindowModel{.pid = kPid, .className = "Scintilla"};
    w.scintilla = ScintillaDocument::Make(std::string(8192, 'x'), 0, 0);
    auto& e = focus(nullptr, 50033);
    e.window = kWindow;
    e.legacy = LegacyModel{.value = "from MSAA"};
    c.breakIt(desktop, w);
    auto r = read();
    ASSERT_FALSE(r.error) << key(r);
    EXPECT_EQ(r.snapshot.Role, "MSAA:text");
    EXPECT_EQ(r.snapshot.Text, "from MSAA");
    EXPECT_FALSE(r.snapshot.SelectionKnown);
    EXPECT_FALSE(r.snapshot.ReplaceSupported);
  }
}

TEST_F(ReaderTest, MsaaNeedsAnEditableUnprotectedText) {
  struct Case {
    LegacyModel legacy;
    bool read;
  } cases[] = {
      {{.role = kRoleSystemText, .state = 0, .value = "plain"}, true},
      {{.role = kRoleSystemText, .state = kStateProtected, .value = "hunter2"}, false},
      {{.role = kRoleSystemText, .state = kStateReadOnly, .value = "label"}, false},
      {{.role = 10, .state = 0, .value = "client"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legacy.value);
    focus(nullptr, 50033).legacy = c.legacy;
    auto r = read();
    EXPECT_EQ(key(r), c.read ? "(none)" : "error.unsupportedControl");
    EXPECT_EQ(r.snapshot.Text, c.read ? c.legacy.value : "");
  }
}

// Without a caret rectangle of the field, the system caret anchors the preview; then the
// rectangle turns into device-independent units of its monitor.
TEST_F(ReaderTest, AnchorsAtTheSystemCaretInDeviceIndependentUnits) {
  struct Case {
    const char* name;
    std::int32_t caretOwner;
    capture::SystemCaret caret;
    unsigned windowDpi;
    std::optional<Dpi> monitor;
    std::string kind;
    Rect bounds;
  } cases[] = {
      {"96 DPI", kPid, {kWindow, 10, 20, 12, 40}, 96, Dpi{96, 96}, "caret", {1010, 520, 2, 20}},
      // Scaled by monitor DPI over window DPI, then (truncate(v) × 96 + 72) / 144.
      {"144 DPI", kPid, {kWindow, 10, 20, 12, 40}, 96, Dpi{144, 144}, "caret", {677, 353, 2, 20}},
      {"window DPI unknown", kPid, {kWindow, 10, 20, 10, 40}, 0, Dpi{144, 144}, "caret", {673, 347, 1, 13}},
      {"caret of another process", 813, {kWindow, 10, 20, 12, 40}, 96, Dpi{144, 144}, "field", {33, 100, 400, 200}},
      {"caret without height", kPid, {kWindow, 10, 20, 12, 20}, 96, Dpi{96, 96}, "field", {50, 150, 600, 300}},
      {"no window", kPid, {0, 10, 20, 12, 40}, 96, Dpi{96, 96}, "field", {50, 150, 600, 300}},
      {"monitor unknown", kPid, {kWindow, 10, 20, 12, 40}, 96, std::nullopt, "caret", {1010, 520, 2, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto field = TextField::Make("no caret rectangle", 3);
    field->textPattern = false;
    focus(field);
    auto& w = desktop.AddWindow(kWindow, c.caretOwner, "Edit");
    w.origin = {1000, 500};
    w.dpi = c.windowDpi;
    desktop.caret = c.caret;
    desktop.monitorDpi = c.monitor;
    auto r = read();
    ASSERT_FALSE(r.error) << key(r);
    EXPECT_EQ(r.snapshot.BoundsKind, c.kind);
    EXPECT_EQ(r.snapshot.Bounds, c.bounds);
  }
}

TEST_F(ReaderTest, ScreenUnitsOfACaretOnAMonitorLeftOfThePrimary) {
  focus(TextField::Make("abc", 1)).field->left = -1500.7;
  desktop.monitorDpi = Dpi{144, 120};
  auto r = read();
  ASSERT_FALSE(r.error) << key(r);
  EXPECT_EQ(r.snapshot.BoundsKind, "caret");
  // x: (-1490 × 96 + 72) / 144 truncates towards zero; y: (200 × 96 + 60) / 120.
  EXPECT_EQ(r.snapshot.Bounds, (Rect{-992, 160, 1, 16}));
}

TEST_F(ReaderTest, SelectionOfSeveralRangesLeavesTheSegmentUnknown) {
  auto field = TextField::MakeSelected("one two", 0, 3);
  field->selectionRanges = 2;
  focus(field);
  auto r = read();
  ASSERT_FALSE(r.error) << key(r);
  EXPECT_EQ(r.snapshot.Text, "one two");
  EXPECT_FALSE(r.snapshot.HasSegment);
  EXPECT_FALSE(r.snapshot.SelectionKnown);
  EXPECT_FALSE(r.snapshot.ReplaceSupported);
  EXPECT_EQ(r.snapshot.BoundsKind, "field");
}

}  // namespace
}  // namespace quillmere::capture
