#include "capture/linux/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/text.hpp"

namespace quillmere::capture::linux_x11 {
namespace {

std::string procPath(std::int32_t pid, std::string_view entry) {
  std::string path = "/proc/" + std::to_string(pid);
  if (!entry.empty()) {
    path += '/';
    path += entry;
  }
  return path;
}

std::string_view fileName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Editors that select the current line on Ctrl+L.
constexpr std::array<std::string_view, 8> kLineEditors = {"code",     "code-insiders", "codium", "cursor",
                                                           "windsurf", "zed",           "zed-editor",
                                                           "sublime_text"};
// The JetBrains IDEs' native launchers.
constexpr std::array<std::string_view, 10> kJetBrainsLaunchers = {"idea",   "pycharm", "webstorm", "goland",
                                                                  "clion",  "rider",   "phpstorm", "rubymine",
                                                                  "datagrip", "studio"};
// Names that show a JetBrains IDE in a Java runtime's arguments (its paths, class path and
// properties), in lower case.
constexpr std::array<std::string_view, 12> kJetBrainsNames = {
    "com.intellij", "intellij", "pycharm", "webstorm", "goland",   "clion",
    "phpstorm",     "rubymine", "datagrip", "android-studio", "android studio", "androidstudio"};
// Short names that count only as whole words ("idea-IC-233", "/opt/rider/lib").
constexpr std::array<std::string_view, 2> kJetBrainsWords = {"idea", "rider"};

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool containsWord(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool before = at == 0 || !letter(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool after = end == text.size() || !letter(text[end]);
    if (before && after) return true;
  }
  return false;
}

bool mentionsJetBrains(std::span<const std::string> commandLine) {
  // The program itself is a Java runtime: only what it runs counts.
  for (std::size_t i = 1; i < commandLine.size(); ++i) {
    const std::string lower = base::ToLower(commandLine[i]);
    for (std::string_view name : kJetBrainsNames) {
      if (lower.find(name) != std::string::npos) return true;
    }
    for (std::string_view word : kJetBrainsWords) {
      if (containsWord(lower, word)) return true;
    }
  }
  return false;
}

}  // namespace

std::string ExecutablePath(std::int32_t pid) {
  if (pid <= 0) return {};
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(procPath(pid, "exe").c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(n));
  // A program replaced on disk since it started (an update) still names its file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

bool Elevated(std::int32_t pid) {
  if (pid <= 0) return false;
  const uid_t ours = ::geteuid();
  if (ours == 0) return false;
  struct stat st {};
  if (::stat(procPath(pid, {}).c_str(), &st) != 0) return false;
  return st.st_uid != ours;
}

std::vector<std::string> CommandLine(std::int32_t pid) {
  std::vector<std::string> args;
  if (pid <= 0) return args;
  std::ifstream in(procPath(pid, "cmdline"), std::ios::binary);
  if (!in) return args;
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, at, end - at);
    at = end + 1;
  }
  return args;
}

std::optional<bool> HiddenTextEditor(std::string_view app, std::span<const std::string> commandLine) {
  const std::string_view name = fileName(app);
  if (name.empty()) return std::nullopt;
  if (std::find(kLineEditors.begin(), kLineEditors.end(), name) != kLineEditors.end()) return true;
  if (std::find(kJetBrainsLaunchers.begin(), kJetBrainsLaunchers.end(), name) != kJetBrainsLaunchers.end()) {
    return false;
  }
  if (name == "java" && mentionsJetBrains(commandLine)) return false;
  return std::nullopt;
}

std::optional<bool> HiddenTextEditor(std::int32_t pid, std::string_view app) {
  const std::string_view name = fileName(app);
  // Only a Java runtime needs its arguments read.
  if (name != "java") return HiddenTextEditor(app, {});
  const std::vector<std::string> args = CommandLine(pid);
  return HiddenTextEditor(app, args);
}

}  // namespace quillmere::capture::linux_x11
