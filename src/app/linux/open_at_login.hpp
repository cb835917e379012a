#pragma once

// Launch at login through the desktop's autostart folder ($XDG_CONFIG_HOME/autostart).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/open_at_login.hpp"

namespace quillmere::app {

// The autostart entry's path.
std::expected<std::filesystem::path, localize::Error> AutostartEntry();
// A program's path as one argument of a desktop entry's Exec key: quoted, with the characters
// the quoting reserves escaped, then the entry's own string escapes, "%" doubled.
std::string DesktopExecArgument(std::string_view path);

}  // namespace quillmere::app
