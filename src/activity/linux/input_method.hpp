#pragma once

// The input method in force on this desktop: IBus's global engine, else Fcitx 5's current input
// method of the focused input context.
//
// IBus is watched on its own bus by a small thread with a GLib main context of its own: the
// global engine and its language, and the engine's Chinese/English mode as the engine announces
// it (there is nothing to ask for the mode), so that a reading never waits for IBus. Fcitx 5
// broadcasts nothing: it is asked on the session bus at the reading, within the time limit.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quillmere::activity::linux_x11 {

struct InputEngine {
  std::string name;      // "libpinyin", "xkb:us::eng", "pinyin", "keyboard-us"; empty: none active
  std::string language;  // as the input method names it ("zh_CN", "zh"); may be empty
  bool open = false;     // an engine that composes, not a plain keyboard layout
  bool native = false;   // it produces its language's own characters now (Chinese mode)
  friend bool operator==(const InputEngine&, const InputEngine&) = default;
};

// Whether an engine name is a plain keyboard layout rather than a composing engine ("xkb:..."
// of IBus, "keyboard-..." of Fcitx), or none at all.
bool KeyboardEngine(std::string_view name);

// Whether the label or symbol of an engine's input-mode property means Latin input
// ("English", "英", "A") rather than the engine's own characters.
bool LatinInputMode(std::string_view labelOrSymbol);

class InputMethods {
 public:
  InputMethods();
  ~InputMethods();
  InputMethods(const InputMethods&) = delete;
  InputMethods& operator=(const InputMethods&) = delete;

  // The engine in force; nullopt when no input method runs or none answered within timeout.
  // Safe from any thread.
  std::optional<InputEngine> Current(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::activity::linux_x11
