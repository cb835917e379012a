#pragma once

// Rules of the Windows side of capture that need no Windows call: how a UI Automation element
// is classified for the reader, how its identity and role are named, which console window a
// console host's field shows, and which editors hide their text from UI Automation. The Windows
// adapter applies them; the in-memory desktop of the tests answers with them too.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/ports.hpp"

namespace quillmere::capture {

// UI Automation control type ids of the fields the reader knows.
inline constexpr int kComboBox = 50003;
inline constexpr int kEdit = 50004;
inline constexpr int kDocument = 50030;

// Editors whose text UI Automation does not show: by lower-case executable file name, whether
// the editor selects the current line on Ctrl+L. nullopt when the application is not one.
std::optional<bool> WindowsHiddenTextEditor(std::string_view app);

// Whether the executable is a console host (conhost.exe, openconsole.exe) in any case.
bool ConsoleHost(std::string_view app);

// The console window a console host's element shows, named in its runtime id (42, then the
// window); 0 when the application is no console host or the id names no window. The field
// belongs to the process that owns that window.
WindowHandle ConsoleWindow(std::string_view app, std::span<const std::int32_t> runtimeId);

// The kind of field for a control type and class name; consoleHost tells whether the element
// belongs to a console host.
FieldKind WindowsFieldKind(int controlType, std::string_view className, bool consoleHost);

// The quirk of an Edit control with this class name.
FieldQuirk WindowsFieldQuirk(int controlType, std::string_view className);

// A runtime id as an element key: "[42 1234 5]"; empty for an empty id.
std::string RuntimeKey(std::span<const std::int32_t> runtimeId);

// The role label of a control type: "UIA:50004".
std::string ControlTypeLabel(int controlType);

}  // namespace quillmere::capture
