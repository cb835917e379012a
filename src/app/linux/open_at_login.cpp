#include "app/linux/open_at_login.hpp"

#include <fmt/format.h>

#include "app/identity.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "config/config.hpp"

namespace quillmere::app {

std::expected<std::filesystem::path, localize::Error> AutostartEntry() {
  auto folder = config::UserConfigFolder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / "autostart" / "quillmere.desktop";
}

bool OpenAtLoginRegistered() {
  auto entry = AutostartEntry();
  if (!entry) return false;
  auto exists = base::FileExists(*entry);
  return exists && *exists;
}

std::string DesktopExecArgument(std::string_view path) {
  // Inside the quotes, '"', '`', '$' and '\' are preceded by a backslash.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Then the value's string escapes, which come before the quoting when the entry is read, and
  // "%" is a field code unless doubled.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

std::expected<void, localize::Error> RegisterOpenAtLogin(bool on) {
  auto entry = AutostartEntry();
  if (!entry) return std::unexpected(entry.error());
  if (!on) {
    if (auto removed = base::RemoveFile(*entry); !removed) {
      return std::unexpected(localize::Error::Plain(removed.error().message));
    }
    return {};
  }
  if (auto made = base::CreateFolders(entry->parent_path()); !made) {
    return std::unexpected(localize::Error::Plain(made.error().message));
  }
  // The desktop starts the program in the background at login.
  const std::string content = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} --background\n"
      "X-GNOME-Autostart-enabled=true\nTerminal=false\n",
      kAppName, DesktopExecArgument(base::ExecutablePath().string()));
  auto temp = base::WriteTempFile(entry->parent_path(), ".quillmere-", ".tmp", content);
  if (!temp) return std::unexpected(localize::Error::Plain(temp.error().message));
  if (auto renamed = base::RenameFile(*temp, *entry); !renamed) {
    (void)base::RemoveFile(*temp);
    return std::unexpected(localize::Error::Plain(renamed.error().message));
  }
  return {};
}

}  // namespace quillmere::app
