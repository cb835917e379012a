#pragma once

// Synthetic keystrokes through the XTest extension, on an X connection of their own.
//
// Characters that some key of the current keyboard group gives at its first or shifted level are
// typed with that key (and Shift). Every other character is typed through spare keycodes (keys
// with no symbols at all) that are given the character's keysym for the time of typing and
// cleared afterwards. Programs look keys up in the key map of the moment they get to them (GTK 4
// drops characters otherwise), so every change of the map waits until the focused program has
// taken it in before the keys that use it are sent, and the keys wait likewise before the map
// changes again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "capture/linux/x11_display.hpp"

namespace quillmere::capture::linux_x11 {

// Our own keystrokes, for the input hooks. Every keycode we press is marked with a time until
// which a key event on it counts as ours: "while we send" for the duration of a call, then
// kOwnInputGrace after the server has taken the last event. A hook that sees a key event (X
// RECORD or XInput2 raw events, which show XTest input just like a test driver's) asks
// IsOwnKeystroke with the event's keycode and the time it received it; OwnInputUntil tells
// whether any of our input is under way at all.
inline constexpr base::Duration kOwnInputGrace = std::chrono::milliseconds(500);
bool IsOwnKeystroke(unsigned keycode, base::TimePoint at);
// The time until which our latest input counts as ours (the epoch when there was none).
base::TimePoint OwnInputUntil();

// A key of a chord, as an X keysym (XK_Control_L, XK_c, ...).
using KeySymbol = std::uint32_t;

// After every change of the key map, and after the keys that use it, the focused program is
// asked for a _NET_WM_PING answer (it answers once it has read everything before the ping), at
// most kPingLimit; a program that offers no ping gets the fixed kRemapPause instead. Measured
// with GTK 4 on a loaded machine: fixed pauses of 0 and 5 ms lose most remapped characters, 10
// and 20 ms some, 80 ms whole stretches when the program is slow to draw new glyphs.
inline constexpr base::Duration kRemapPause = std::chrono::milliseconds(80);
inline constexpr std::chrono::milliseconds kPingLimit{2000};

class XTestKeyboard {
 public:
  // Connects and checks for the XTest extension; null with a message in error when it cannot.
  static std::unique_ptr<XTestKeyboard> Open(std::string* error);

  // Whether Shift, Control, Alt (Meta, AltGr) or Super (Hyper) is held down now.
  bool ModifiersHeld();
  // Sends backspaces BackSpace presses, then every character of text. Line feeds, carriage
  // returns, the Unicode line and paragraph separators and other control characters except TAB
  // are not typed. False when the server refused some of it (some keystrokes may have arrived).
  bool Type(int backspaces, std::string_view text);
  // Presses the keys in order and releases them in reverse order; false when a key is not on the
  // keyboard or the server refused.
  bool Chord(std::span<const KeySymbol> keys);

 private:
  explicit XTestKeyboard(std::unique_ptr<X11Display> display) : display_(std::move(display)) {}

  std::mutex mu_;
  std::unique_ptr<X11Display> display_;
};

}  // namespace quillmere::capture::linux_x11
