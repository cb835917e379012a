#pragma once

// Global keyboard shortcuts: a key chord that reaches the program whichever application has the
// keyboard, and that application never sees. Accelerators are written the toolkit's way,
// modifiers then one key joined by "+": "CommandOrControl+Shift+Y". "CommandOrControl" (and
// "CmdOrCtrl") means Ctrl on Windows and Linux.

#include <algorithm>
#include <cctype>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::app {

// An accelerator taken apart: the modifiers and the key's name, "A" to "Z", "0" to "9", "F1" to
// "F24", or one of "Space", "Tab", "Enter", "Escape", "Backspace", "Delete", "Insert", "Home",
// "End", "PageUp", "PageDown", "Up", "Down", "Left", "Right".
struct Accelerator {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;  // the Windows (logo) key
  std::string key;

  // As the settings window shows it: "Ctrl+Alt+Shift+P".
  std::string Text() const {
    std::string out;
    for (auto [on, name] : {std::pair{ctrl, "Ctrl+"}, std::pair{alt, "Alt+"}, std::pair{shift, "Shift+"},
                            std::pair{super, "Super+"}}) {
      if (on) out += name;
    }
    return out + key;
  }

  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Parses an accelerator; the error says what is wrong with it. Names are matched without regard
// to case; every modifier at most once, exactly one key, last.
inline std::expected<Accelerator, std::string> ParseAccelerator(std::string_view text) {
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };
  const auto quoted = [&] { return "\"" + std::string(text) + "\""; };
  Accelerator acc;
  bool haveKey = false;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('+', at), text.size());
    const std::string_view part = text.substr(at, end - at);
    at = end + 1;
    if (part.empty()) return std::unexpected("the shortcut " + quoted() + " has an empty part");
    if (haveKey) return std::unexpected("the shortcut " + quoted() + " has more than one key");
    bool* modifier = nullptr;
    if (same(part, "CommandOrControl") || same(part, "CmdOrCtrl") || same(part, "Control") || same(part, "Ctrl")) {
      modifier = &acc.ctrl;
    } else if (same(part, "Alt") || same(part, "Option")) {
      modifier = &acc.alt;
    } else if (same(part, "Shift")) {
      modifier = &acc.shift;
    } else if (same(part, "Super") || same(part, "Meta")) {
      modifier = &acc.super;
    }
    if (modifier != nullptr) {
      if (*modifier) return std::unexpected("the shortcut " + quoted() + " names a modifier twice");
      *modifier = true;
      continue;
    }
    static constexpr std::string_view kNamed[] = {"Space", "Tab",    "Enter",  "Escape", "Backspace",
                                                  "Delete", "Insert", "Home",   "End",    "PageUp",
                                                  "PageDown", "Up",   "Down",   "Left",   "Right"};
    std::string key;
    if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0]))) {
      key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(part[0]))));
    } else if ((part[0] == 'F' || part[0] == 'f') && part.size() <= 3 && part.size() >= 2 &&
               part.substr(1).find_first_not_of("0123456789") == std::string_view::npos && part[1] != '0') {
      const int n = std::stoi(std::string(part.substr(1)));
      if (n >= 1 && n <= 24) key = "F" + std::to_string(n);
    } else {
      for (auto name : kNamed) {
        if (same(part, name)) key = name;
      }
    }
    if (key.empty()) return std::unexpected("the shortcut " + quoted() + " names an unknown key \"" + std::string(part) + "\"");
    acc.key = std::move(key);
    haveKey = true;
  }
  if (!haveKey) return std::unexpected("the shortcut " + quoted() + " names no key");
  return acc;
}

// The desktop's global shortcuts as the program holds them. Created and used on one thread (the
// UI thread); destroying it unregisters every shortcut and waits until no action runs.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;

  // Registers accelerator; action then runs on the shortcuts' own thread (never the caller's)
  // each time the chord is pressed, so a caller that needs its own thread carries it there. On
  // failure nothing stays registered and the error text names the shortcut and why: a malformed
  // accelerator, a key the keyboard lacks, or a chord another program already holds.
  virtual std::optional<std::string> Register(std::string_view accelerator, std::function<void()> action) = 0;
};

// The platform's global shortcuts (on Linux: key grabs on the X root window, on a connection and
// thread of their own); the error text when the desktop offers none.
std::expected<std::unique_ptr<GlobalShortcuts>, std::string> OpenGlobalShortcuts();

}  // namespace quillmere::app
