#pragma once

// What the user is doing in other applications, summed up without recording keys as text:
// whether they type, reach a word boundary, paste, select, press Enter, click, move the caret or
// delete. The low-level keyboard and mouse hooks run on a thread of their own and reduce every
// key press and mouse button event to one State with a version number; the monitor loop waits
// on the change signal and reads Current(). The language rules that decide whether the line at
// the caret looks finished (EligibleAt, EligibleSelectionAt, Final) live here too.
//
// The system is reached through Port. Key codes are Windows virtual-key codes on every platform;
// the Linux adapter translates X keysyms into them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/signal.hpp"

namespace quillmere::activity {

// The latest input activity. Every recorded event replaces the whole record.
struct State {
  std::uint64_t Version = 0;  // +1 for every recorded event; 0: nothing recorded yet
  std::int32_t PID = 0;       // owner of the focused window (keyboard) or the window under the pointer (mouse)
  base::TimePoint At{};       // when the event was recorded, on the store's clock
  bool Typing = false;        // a key that writes or moves the caret
  bool Boundary = false;      // the key ends a word
  bool Paste = false;         // text inserted as a whole: Ctrl+V, Shift+Insert, injected Unicode
  bool Selecting = false;     // a selection gesture by keyboard or mouse
  bool Enter = false;         // Enter pressed as a typing key
  bool ClickInWindow = false; // a mouse button over the focused top-level window
  bool Mouse = false;         // the event came from the mouse
  bool Navigation = false;    // Page Up/Down, Home, End or an arrow key as a typing key
  bool Deletion = false;      // Backspace or Delete
  bool CapsLock = false;      // Caps Lock is toggled on

  friend bool operator==(const State&, const State&) = default;
};

// The moment as an RFC 3339 time with up to nine fractional digits (trailing zeros dropped),
// in local time with its offset, "Z" when the offset is zero.
std::string FormatTime(std::chrono::system_clock::time_point t);

// The diagnostic form of a state, members named as the fields. "At" is local time with its
// offset (see FormatTime); a state that records nothing (Version 0) has the zero time,
// "0001-01-01T00:00:00Z". At is a reading of a steady clock: it is placed on the wall clock by
// its distance from now (a reading of the same clock) to wallNow.
nlohmann::ordered_json ToJSON(const State& s, base::TimePoint now, std::chrono::system_clock::time_point wallNow);
// The same for a state of the process-wide store (the system clock).
nlohmann::ordered_json ToJSON(const State& s);

// A failure to install the hooks: the message key ("error.activityMonitor" or
// "error.mouseMonitor") and the system's error text for {0}. The text is looked up when shown.
struct Error {
  std::string key;
  std::string detail;

  std::string Text() const;
  bool Is(std::string_view k) const { return key == k; }
  friend bool operator==(const Error&, const Error&) = default;
};

// A token in the change signal.
struct Changed {};

// The activity record shared by the hook thread and its readers: the latest State, the change
// signal (capacity one) and the last hook installation error.
class Store {
 public:
  Store(base::Clock& clock, std::int32_t ownPID);

  // A copy of the latest state.
  State Current() const;
  // Records an event: dropped when it belongs to this process; otherwise its Version becomes
  // the previous one + 1 and At the current time, it replaces the latest state, and a token is
  // put into the change signal unless one is already waiting.
  void record(State s);
  // Receives a token after every recorded event; at most one waits.
  base::Mailbox<Changed>& Changes() { return changes_; }

  // The error of the last hook installation, none after a successful one.
  std::optional<Error> LastInstallError() const;
  void setInstallError(std::optional<Error> e);

  // Whether the hooks report every change of the focused top-level window (Port::WatchFocus),
  // and how many they have reported. A reader may rely on the count only while watched.
  bool FocusWatched() const;
  std::uint64_t FocusChanges() const;
  void setFocusWatched(bool watched);
  void focusChanged();

  // Called after every recorded event, focus change, change of the focus watch and installation
  // error, on the thread that caused it and outside the store's lock; nullptr for none. Lets a
  // reader that sleeps while nothing changes wake up.
  void SetWake(std::function<void()> wake);

 private:
  void wake();

  base::Clock& clock_;
  const std::int32_t ownPID_;
  mutable std::mutex mu_;
  State state_;
  std::optional<Error> installError_;
  bool focusWatched_ = false;
  std::uint64_t focusChanges_ = 0;
  base::Mailbox<Changed> changes_{1};
  std::mutex wakeMu_;  // held while the wake runs, so that SetWake(nullptr) waits for it
  std::function<void()> wake_;
};

// The store of this process: the system clock, this process's id.
Store& Process();
State Current();
base::Mailbox<Changed>& Changes();
std::optional<Error> LastInstallError();

// Virtual-key codes the rules name.
namespace vk {
inline constexpr std::uint32_t Back = 0x08, Tab = 0x09, Return = 0x0D, Shift = 0x10, Control = 0x11,
                               Menu = 0x12, Pause = 0x13, Capital = 0x14, Escape = 0x1B, Space = 0x20,
                               Prior = 0x21, Next = 0x22, End = 0x23, Home = 0x24, Left = 0x25, Up = 0x26,
                               Right = 0x27, Down = 0x28, Snapshot = 0x2C, Insert = 0x2D, Delete = 0x2E,
                               LWin = 0x5B, RWin = 0x5C, Apps = 0x5D, Numpad0 = 0x60, Numpad9 = 0x69,
                               F1 = 0x70, F24 = 0x87, NumLock = 0x90, Scroll = 0x91, LShift = 0xA0,
                               RShift = 0xA1, LControl = 0xA2, RControl = 0xA3, LMenu = 0xA4, RMenu = 0xA5,
                               BrowserBack = 0xA6, LaunchApp2 = 0xB7, Oem1 = 0xBA, OemComma = 0xBC,
                               OemPeriod = 0xBE, Packet = 0xE7;
// Letters and digits are their ASCII upper-case codes.
constexpr std::uint32_t Key(char c) { return static_cast<unsigned char>(c); }
}  // namespace vk

struct Classified {
  bool typing = false;
  bool boundary = false;
  bool paste = false;
  friend bool operator==(const Classified&, const Classified&) = default;
};
// What a key press means for the text: typing, word boundary, paste. Ctrl and Alt count as up
// while right Alt (AltGr) is down. Pastes are Ctrl+V, Shift+Insert and injected Unicode
// characters; Shift+Ctrl with any key, and other shortcuts with Ctrl, Alt or a Windows key, are
// nothing.
Classified ClassifyVirtualKey(std::uint32_t key, bool ctrl, bool alt, bool rightAlt, bool win, bool shift);

// A native window; 0 is none.
using Window = std::uintptr_t;
// An installed hook; 0 is none.
using HookHandle = std::uintptr_t;

struct Modifiers {
  bool ctrl = false;
  bool alt = false;
  bool rightAlt = false;
  bool win = false;  // either Windows key
  bool shift = false;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The system's double-click and drag thresholds (milliseconds and pixels).
struct ClickMetrics {
  std::uint32_t doubleClickTime = 500;
  std::int32_t doubleClickWidth = 4;
  std::int32_t doubleClickHeight = 4;
  std::int32_t dragWidth = 4;
  std::int32_t dragHeight = 4;
};

enum class KeyAction { Down, Up, SystemDown, SystemUp };

// The extra-info word the program's own synthesized keys and clicks carry, so that the hooks can
// tell them from the user's input and from other programs' (Windows: the dwExtraInfo of
// SendInput; X11: the keyboard adapter marks the keycodes it is pressing).
inline constexpr std::uintptr_t kOwnInput = 0x51554C4D;  // "QULM"

struct KeyEvent {
  int code = 0;  // the hook code; negative events are only passed on
  KeyAction action = KeyAction::Down;
  std::uint32_t key = 0;         // virtual-key code (VirtualKeyFromKeysym on X11)
  bool injected = false;         // sent by a program, not typed (Windows: LLKHF_INJECTED; X11: the XTest device)
  std::uintptr_t extraInfo = 0;  // the word the sender attached; kOwnInput for our own keys
  bool own() const { return injected && extraInfo == kOwnInput; }
};

enum class MouseAction { LeftDown, LeftUp, RightDown, RightUp, Other };
struct MouseEvent {
  int code = 0;
  MouseAction action = MouseAction::Other;
  Point at;
  std::uint32_t time = 0;  // tick of the event, milliseconds
  bool injected = false;
  std::uintptr_t extraInfo = 0;
  bool own() const { return injected && extraInfo == kOwnInput; }
};

// The state of the input method of the focused window: open (composing rather than passing keys
// through) and, when open, native (it produces the language's own characters: kana, Hangul, Han)
// rather than Latin letters. Windows: the input-method window's open status and the native bit
// of its conversion mode; Linux: the active IBus or Fcitx engine and its mode.
struct InputMethodState {
  bool open = false;
  bool native = false;
  friend bool operator==(const InputMethodState&, const InputMethodState&) = default;
};

// How long an input method may take to answer before it counts as not answering.
inline constexpr std::chrono::milliseconds kInputMethodTimeout{100};

// What the hooks need from the system. The Windows adapter maps each method onto one call
// (GetAsyncKeyState, GetKeyState, GetGUIThreadInfo, WindowFromPoint, GetAncestor,
// SetWindowsHookEx, GetMessage with SetTimer, PostThreadMessage, GetKeyboardLayout,
// ImmGetDefaultIMEWnd with SendMessageTimeout); the Linux adapter onto XInput2 or XRecord on a
// connection of its own, X queries and the input method's D-Bus service; the tests onto an
// in-memory desktop.
//
// Threads: the hook thread (the one that calls Install*Hook and RunMessageLoop) calls every
// method but QuitMessageLoop. The monitor loop's thread calls FocusedWindow, WindowProcess,
// KeyboardLanguage and InputMethod (KeyboardInput) concurrently with the hook thread: an adapter
// keeps those four safe to call from a second thread. QuitMessageLoop may be called from any
// thread. A platform that does not answer gives the "unknown" value each method names, never
// blocks beyond the time limit it names.
class Port {
 public:
  virtual ~Port() = default;

  // Which modifier keys are down now.
  virtual Modifiers ModifierState() = 0;
  // Whether Caps Lock is toggled on, from the keyboard state.
  virtual bool CapsLockToggled() = 0;
  // The window with the keyboard focus in the foreground thread, else the foreground window;
  // 0 when none.
  virtual Window FocusedWindow() = 0;
  // The process that owns a window; 0 when unknown.
  virtual std::int32_t WindowProcess(Window w) = 0;
  // The window under a screen point, and the top-level window a window belongs to (0: none).
  virtual Window WindowAt(Point p) = 0;
  virtual Window TopLevelWindow(Window w) = 0;
  virtual ClickMetrics Metrics() = 0;
  // The system tick counter (milliseconds).
  virtual std::uint32_t TickCount() = 0;
  // The tick of the last input the system saw, on the same counter; none where the platform
  // keeps no such counter (X11), HookAlive then tells a dead hook.
  virtual std::optional<std::uint32_t> LastInputTick() = 0;
  // Whether an installed hook can still receive events (X11: its connection still works).
  virtual bool HookAlive(HookHandle h) = 0;

  // Installs a low-level hook for all threads. The handler runs on the installing thread while
  // its message loop runs; the adapter passes every event on to the next hook after it. On
  // failure, the system's error text.
  virtual std::expected<HookHandle, std::string> InstallKeyboardHook(std::function<void(const KeyEvent&)> handler) = 0;
  virtual std::expected<HookHandle, std::string> InstallMouseHook(std::function<void(const MouseEvent&)> handler) = 0;
  virtual void RemoveHook(HookHandle h) = 0;

  // Runs the calling thread's message loop with a timer of the given interval, calling onTimer
  // at each tick, until QuitMessageLoop; stops the timer before returning. A platform whose
  // hooks tell by themselves when they are lost (HookAlive: X11's connection) may leave the
  // ticks out while every hook is alive, and calls onTimer at once when one is lost.
  virtual void RunMessageLoop(std::chrono::milliseconds interval, const std::function<void()>& onTimer) = 0;
  // Ends the message loop. Any thread, any number of times; called before the loop runs, the
  // loop ends at once when it starts.
  virtual void QuitMessageLoop() = 0;

  // The language of the keyboard layout in force for a window, as a lower-case language subtag
  // ("de", "zh", "hi"); empty when unknown. Windows: the layout of the window's thread
  // (WindowsLayoutLanguage); Linux: the active input method engine's language, else the XKB
  // group's.
  virtual std::string KeyboardLanguage(Window w) = 0;
  // The state of the window's input method; none when it has none or it did not answer within
  // the timeout.
  virtual std::optional<InputMethodState> InputMethod(Window w, std::chrono::milliseconds timeout) = 0;

  // Asks for onChange to run on the hook thread, while the message loop runs, whenever the
  // focused top-level window (FocusedWindow) changes, until the hooks are removed. False when
  // the platform cannot tell (then a reader keeps asking FocusedWindow). Called on the hook
  // thread after the hooks are installed.
  virtual bool WatchFocus(std::function<void()> onChange) {
    (void)onChange;
    return false;
  }
};

// The input sensor as the monitor loop holds it: the platform port, and the hook thread it
// starts over a store and stops. Start, Stop and KeyboardInput may be called from any thread;
// Stop any number of times, also when Start failed or never ran.
class InputMonitor {
 public:
  // The port must outlive the monitor.
  explicit InputMonitor(Port& port) : port_(&port) {}
  explicit InputMonitor(std::unique_ptr<Port> port) : owned_(std::move(port)), port_(owned_.get()) {}
  ~InputMonitor() { Stop(); }
  InputMonitor(const InputMonitor&) = delete;
  InputMonitor& operator=(const InputMonitor&) = delete;

  // Starts the hook thread over store (which must outlive it) and waits until the hooks are
  // installed; the error of Start below.
  std::optional<Error> Start(Store& store);
  // Ends the hook thread and waits for it.
  void Stop();
  // KeyboardInput through the port.
  std::pair<bool, std::string> KeyboardInput();
  Port& port() { return *port_; }

 private:
  std::unique_ptr<Port> owned_;
  Port* port_;
  std::mutex mu_;
  std::function<void()> stop_;
};

// The hook state and callbacks. Everything except LastHookTick runs on the hook thread.
class Hooks {
 public:
  Hooks(Port& port, Store& store) : port_(port), store_(store) {}
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  // Reads the Caps Lock toggle from the keyboard state.
  void ReadCapsLock();
  // Installs the keyboard hook, then the mouse hook. On success the last hook time becomes now
  // and the stored installation error is cleared; on failure nothing stays installed and the
  // error is stored and returned.
  std::optional<Error> Install();
  // Removes both hooks.
  void Remove();
  // The timer's health check: reinstalls both hooks when the keyboard hook is missing or the
  // system saw input more than 1500 ms after the hooks last ran.
  void Check();

  void OnKey(const KeyEvent& e);
  void OnMouse(const MouseEvent& e);

  std::uint32_t LastHookTick() const { return lastHook_.load(); }
  HookHandle KeyboardHook() const { return keyboard_; }
  HookHandle MouseHook() const { return mouse_; }

 private:
  bool selectionGesture(const MouseEvent& e, bool down);

  Port& port_;
  Store& store_;
  HookHandle keyboard_ = 0;
  HookHandle mouse_ = 0;
  std::atomic<std::uint32_t> lastHook_{0};
  bool capsLock_ = false;
  bool capsHeld_ = false;
  // The last button press, for its release.
  std::int32_t pressPID_ = 0;
  bool pressInWindow_ = false;
  // The last left-button press, for the selection gesture.
  bool leftSeen_ = false;
  Point leftAt_;
  std::uint32_t leftTime_ = 0;
  bool leftDouble_ = false;
};

// The hook thread's stop operation: ends the thread and waits for it; may be called again.
using StopFunc = std::function<void()>;

// Starts the hook thread and waits until the hooks are installed. On failure the thread has
// ended, the stop operation does nothing, and the error is returned beside it. Port and store
// must outlive the thread.
std::pair<StopFunc, std::optional<Error>> Start(Port& port, Store& store);
// The same with the process-wide store.
std::pair<StopFunc, std::optional<Error>> Start(Port& port);

// Whether the keyboard types characters directly (no input-method composition), and the
// language of the focused window's keyboard layout (possibly empty).
std::pair<bool, std::string> KeyboardInput(Port& port);

// The primary language of a tag: "zh_Hant-TW" gives "zh"; "yue" counts as "zh".
std::string language(std::string_view tag);

// The language code of the primary language identifier of a keyboard layout, for the fourteen
// South Asian and Ethiopic languages; empty for the others.
std::string_view LayoutLanguage(std::uint16_t primary);
// The language a Windows keyboard layout stands for, from its language identifier (the low ten
// bits are the primary language): "zh", "ja" and "ko" for the East Asian ones, the fourteen
// above, empty for every other. For the Windows adapter's KeyboardLanguage.
std::string_view WindowsLayoutLanguage(std::uint16_t langid);

// The virtual-key code the hooks classify for an X key, from the keysyms of its levels in the
// current group (levels[0] unshifted, then shifted, AltGr, AltGr+Shift; 0 for none). The
// unshifted keysym decides, except that a key yielding a digit at any level counts as that
// digit (so the top row of AZERTY is digits); ISO_Level3_Shift is right Alt, KP_Enter Return,
// dead keys and Multi_key punctuation, the XF86 media, volume, browser and launch keys their
// Windows codes; other letters of any script count as letters. 0 for a keysym with no meaning
// for the hooks (they record nothing for it). injected: the key was sent by a program; one whose
// unshifted keysym is in the Unicode range (0x1000100 and up: how programs type characters the
// layout lacks) is then the injected-Unicode key (Packet), as Windows reports such keys.
std::uint32_t VirtualKeyFromKeysym(std::span<const std::uint32_t> levels, bool injected = false);
// Whether Latin text at the caret follows the boundary rule in this language (the same fourteen).
bool BoundaryRuleLanguage(std::string_view code);

// A selection gesture in process pid, at most window old, with a non-empty selection.
bool EligibleSelectionAt(std::int32_t pid, std::int64_t selectionLength, base::TimePoint now, base::Duration window,
                         const State& state);
// Recent typing in process pid after which the caret line counts as finished.
bool EligibleAt(std::int32_t pid, std::string_view caretLine, bool direct, std::string_view lang, base::TimePoint now,
                const State& state, base::Duration window);
// Whether the text before the caret ends in a finished unit. level: 0 no boundary, 1 a word
// boundary, 2 a strong one (Enter, a click).
bool Final(std::string_view caretLine, bool direct, std::string_view lang, int level, bool capsLock);

}  // namespace quillmere::activity
