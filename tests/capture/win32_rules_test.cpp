// The Windows side's rules that need no Windows call: the hidden-text editors, the console host's
// window, and how elements are classified, keyed and labelled.

#include "capture/win32_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmere::capture {
namespace {

constexpr const char* kNotepad = "C:\\Windows\\notepad.exe";
constexpr const char* kVSCode = "C:\\Users\\ana\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe";

TEST(HiddenTextEditor, KnowsTheListedEditorsByFileName) {
  struct Case {
    std::string app;
    std::optional<bool> selectsLine;
  } cases[] = {
      {kVSCode, true},
      {"C:/Program Files/Sublime Text/SUBLIME_TEXT.EXE", true},
      {"C:\\Program Files\\Microsoft VS Code Insiders\\Code - Insiders.exe", true},
      {"C:\\JetBrains\\IntelliJ IDEA\\bin\\idea64.exe", false},
      {"studio64.exe", false},
      {kNotepad, std::nullopt},
      {"C:\\code.exe\\notepad.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsHiddenTextEditor(c.app), c.selectsLine) << c.app;
}

// The paragraph around the caret or the selection, with its positions and the anchor.
TEST(ConsoleWindow, IsNamedInAConsoleHostsRuntimeId) {
  struct Case {
    const char* app;
    std::vector<std::int32_t> runtimeId;
    WindowHandle window;
  } cases[] = {
      {"C:\\Windows\\System32\\conhost.exe", {42, 0x1234, 4, 1}, 0x1234},
      {"C:\\Program Files\\WindowsApps\\Terminal\\OpenConsole.EXE", {42, -2, 4}, 0xFFFFFFFE},
      {"C:\\Windows\\System32\\conhost.exe", {7, 0x1234}, 0},
      {"C:\\Windows\\System32\\conhost.exe", {42}, 0},
      {kNotepad, {42, 0x1234}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ConsoleWindow(c.app, c.runtimeId), c.window) << c.app;
}

TEST(WindowsFields, AreClassifiedByControlTypeAndClassName) {
  struct Case {
    int controlType;
    const char* className;
    bool consoleHost;
    FieldKind kind;
    FieldQuirk quirk;
  } cases[] = {
      {kEdit, "Edit", false, FieldKind::Edit, FieldQuirk::None},
      {kDocument, "", false, FieldKind::Document, FieldQuirk::None},
      {kComboBox, "", false, FieldKind::ComboBox, FieldQuirk::None},
      {kDocument, "", true, FieldKind::Terminal, FieldQuirk::None},
      {kEdit, "", true, FieldKind::Edit, FieldQuirk::None},
      {50033, "TermControl", false, FieldKind::Terminal, FieldQuirk::None},
      {50033, "Chrome_RenderWidgetHostHWND", false, FieldKind::Other, FieldQuirk::None},
      {kEdit, "native-edit-context", false, FieldKind::Edit, FieldQuirk::ScreenReaderOnly},
      {kEdit, "inputarea monaco-mouse-cursor-text", false, FieldKind::Edit, FieldQuirk::ScreenReaderOnly},
      {kDocument, "inputarea", false, FieldKind::Document, FieldQuirk::None},
      {kEdit, "xterm-helper-textarea", false, FieldKind::Edit, FieldQuirk::BrowserTerminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.controlType) + " " + c.className);
    EXPECT_EQ(WindowsFieldKind(c.controlType, c.className, c.consoleHost), c.kind);
    EXPECT_EQ(WindowsFieldQuirk(c.controlType, c.className), c.quirk);
  }
  EXPECT_EQ(ControlTypeLabel(kEdit), "UIA:50004");
  EXPECT_EQ(RuntimeKey(std::vector<std::int32_t>{42, 7}), "[42 7]");
  EXPECT_EQ(RuntimeKey(std::vector<std::int32_t>{42, -1, 655}), "[42 -1 655]");
  EXPECT_EQ(RuntimeKey(std::vector<std::int32_t>{}), "");
}

}  // namespace
}  // namespace quillmere::capture
