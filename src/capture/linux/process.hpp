#pragma once

// Facts about other processes, from /proc.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::capture::linux_x11 {

// The full path of the process's executable; empty when it cannot be had (no such process, or
// another user's process).
std::string ExecutablePath(std::int32_t pid);
// Whether the process belongs to another user than ours while we are not root: its text and
// input are then out of our reach, as an elevated process's are on Windows.
bool Elevated(std::int32_t pid);
// The process's arguments, the program first; empty when they cannot be had.
std::vector<std::string> CommandLine(std::int32_t pid);

// Editors whose text the accessibility tree does not show, by their executable and command line:
// whether the editor selects the current line on Ctrl+L (code editors of the VS Code kind, Zed,
// Sublime Text), false for the JetBrains IDEs (their native launchers, or a Java runtime running
// one of them); nullopt when the program is not one of them.
std::optional<bool> HiddenTextEditor(std::string_view app, std::span<const std::string> commandLine);
// The same for a running process with that executable.
std::optional<bool> HiddenTextEditor(std::int32_t pid, std::string_view app);

}  // namespace quillmere::capture::linux_x11
