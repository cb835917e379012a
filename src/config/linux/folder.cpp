#include <cstdlib>

#include "config/config.hpp"

namespace quillmere::config {

std::expected<std::filesystem::path, Error> UserConfigFolder() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    std::filesystem::path folder(xdg);
    if (!folder.is_absolute()) {
      return std::unexpected(Error::Plain("path in $XDG_CONFIG_HOME is relative"));
    }
    return folder;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".config";
  }
  return std::unexpected(Error::Plain("neither $XDG_CONFIG_HOME nor $HOME are defined"));
}

}  // namespace quillmere::config
