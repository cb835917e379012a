#include "capture/win32_rules.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace quillmere::capture {

namespace {

// The last element of a Windows path, in lower case.
std::string fileName(std::string_view path) {
  auto slash = path.find_last_of("\\/");
  return base::ToLower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::optional<bool> WindowsHiddenTextEditor(std::string_view app) {
  static constexpr std::array<std::pair<std::string_view, bool>, 17> editors{{
      {"zed.exe", true},
      {"sublime_text.exe", true},
      {"code.exe", true},
      {"code - insiders.exe", true},
      {"cursor.exe", true},
      {"windsurf.exe", true},
      {"antigravity.exe", true},
      {"idea64.exe", false},
      {"pycharm64.exe", false},
      {"webstorm64.exe", false},
      {"goland64.exe", false},
      {"clion64.exe", false},
      {"rider64.exe", false},
      {"phpstorm64.exe", false},
      {"rubymine64.exe", false},
      {"datagrip64.exe", false},
      {"studio64.exe", false},
  }};
  std::string name = fileName(app);
  for (const auto& [editor, selectsLine] : editors) {
    if (name == editor) return selectsLine;
  }
  return std::nullopt;
}

bool ConsoleHost(std::string_view app) {
  std::string name = fileName(app);
  return name == "conhost.exe" || name == "openconsole.exe";
}

WindowHandle ConsoleWindow(std::string_view app, std::span<const std::int32_t> runtimeId) {
  if (!ConsoleHost(app) || runtimeId.size() < 2 || runtimeId[0] != 42) return 0;
  return static_cast<WindowHandle>(static_cast<std::uint32_t>(runtimeId[1]));
}

FieldKind WindowsFieldKind(int controlType, std::string_view className, bool consoleHost) {
  if (className == "TermControl" || (controlType == kDocument && consoleHost)) return FieldKind::Terminal;
  switch (controlType) {
    case kEdit: return FieldKind::Edit;
    case kDocument: return FieldKind::Document;
    case kComboBox: return FieldKind::ComboBox;
    default: return FieldKind::Other;
  }
}

FieldQuirk WindowsFieldQuirk(int controlType, std::string_view className) {
  if (controlType != kEdit) return FieldQuirk::None;
  if (className.find("native-edit-context") != std::string_view::npos ||
      className.find("inputarea") != std::string_view::npos) {
    return FieldQuirk::ScreenReaderOnly;
  }
  if (className == "xterm-helper-textarea") return FieldQuirk::BrowserTerminal;
  return FieldQuirk::None;
}

std::string RuntimeKey(std::span<const std::int32_t> runtimeId) {
  if (runtimeId.empty()) return {};
  std::string key = "[";
  for (std::size_t i = 0; i < runtimeId.size(); ++i) {
    if (i > 0) key += ' ';
    key += std::to_string(runtimeId[i]);
  }
  return key + "]";
}

std::string ControlTypeLabel(int controlType) { return "UIA:" + std::to_string(controlType); }

}  // namespace quillmere::capture
