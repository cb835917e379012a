#pragma once

// What text capture needs from the desktop, as small abstract classes. The algorithms that read
// and write fields are written once against these; the Windows adapter maps them onto UI
// Automation, window messages, SendInput and the clipboard, the Linux adapter onto AT-SPI, X11,
// XTest and XFixes, and the tests onto an in-memory desktop.
//
// Threads. The accessibility classes (Automation, Element, the patterns and TextRange) are made
// and used on the capture worker's thread only. Keyboard and Desktop may be called from any
// thread. A ClipboardSession is used only on the thread that opened it; Clipboard::Open may be
// called from any thread, under the process's clipboard lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "capture/snapshot.hpp"

namespace quillmere::capture {

// A native window; 0 is none.
using WindowHandle = std::uintptr_t;

// A platform call's answer, or its failure (a platform message such as
// "UI Automation HRESULT 0x80070005").
template <class T>
using Result = std::expected<T, Error>;

// How long one request to the capture worker may spend in the accessibility service: past it,
// every further call fails at once, so a hung application costs one time limit.
inline constexpr base::Duration kRequestLimit = std::chrono::seconds(2);

// What kind of field an element is, as the platform's adapter classifies it.
enum class FieldKind { Edit, Document, ComboBox, Terminal, Other };

// Fields that look like ordinary text fields but need a route of their own.
enum class FieldQuirk {
  None,
  // A code editor's input area that shows its real text only in the editor's screen-reader mode.
  ScreenReaderOnly,
  // The hidden input of a terminal drawn by a web page; its value holds the terminal's rows.
  BrowserTerminal,
};

enum class TextUnit { Character, Format, Word, Line, Paragraph, Page, Document };
enum class Endpoint { Start, End };

// A range of a field's text. Texts are UTF-8; lengths given to and by the algorithms count
// UTF-16 code units, whatever the platform counts (the adapter converts at its edge).
class TextRange {
 public:
  virtual ~TextRange() = default;
  virtual Result<std::unique_ptr<TextRange>> Clone() const = 0;
  // Below zero, zero or above zero as this range's endpoint lies before, at or after the other's.
  virtual Result<int> CompareEndpoints(Endpoint endpoint, const TextRange& other, Endpoint otherEndpoint) const = 0;
  virtual Result<void> ExpandToEnclosingUnit(TextUnit unit) = 0;
  // Groups of four numbers (x, y, width, height) in physical pixels on the screen, one per line
  // of the range.
  virtual Result<std::vector<double>> BoundingRectangles() const = 0;
  // The text, at most maxLength UTF-16 code units.
  virtual Result<std::string> Text(int maxLength) const = 0;
  // Moves one endpoint by count units; gives the number of units it moved.
  virtual Result<int> MoveEndpointByUnit(Endpoint endpoint, TextUnit unit, int count) = 0;
  // Moves one endpoint to an endpoint of another range.
  virtual Result<void> MoveEndpointByRange(Endpoint endpoint, const TextRange& other, Endpoint otherEndpoint) = 0;
  // Moves the whole range by count units; gives the number of units it moved.
  virtual Result<int> Move(TextUnit unit, int count) = 0;
  // Makes this range the field's selection.
  virtual Result<void> Select() = 0;
  // Writes text over this range through the platform's editable-text interface: true when it
  // did, false when the platform or the field offers no such interface (the writer then types).
  virtual Result<bool> Replace(std::string_view text) {
    (void)text;
    return false;
  }
};

class TextPattern {
 public:
  virtual ~TextPattern() = default;
  // The selected ranges; a caret is one empty range.
  virtual Result<std::vector<std::unique_ptr<TextRange>>> Selection() = 0;
  virtual Result<std::unique_ptr<TextRange>> DocumentRange() = 0;
};

class ValuePattern {
 public:
  virtual ~ValuePattern() = default;
  virtual Result<std::string> Value() = 0;
};

class TextEditPattern {
 public:
  virtual ~TextEditPattern() = default;
  // Whether an input-method composition is in progress (a composition range came back).
  virtual Result<bool> ActiveComposition() = 0;
};

// The legacy accessibility view of a control (Windows only; other platforms offer none).
class LegacyPattern {
 public:
  virtual ~LegacyPattern() = default;
  virtual Result<int> Role() = 0;             // 42: text
  virtual Result<std::uint32_t> State() = 0;  // 0x20000000 protected, 0x40 read-only
  virtual Result<std::string> Value() = 0;
};

inline constexpr int kRoleSystemText = 42;
inline constexpr std::uint32_t kStateProtected = 0x20000000;
inline constexpr std::uint32_t kStateReadOnly = 0x40;

// An element of the accessibility tree: the focused control.
class Element {
 public:
  virtual ~Element() = default;
  // The process the field belongs to, as the user sees it (the adapter resolves hosts: a console
  // window's field belongs to its shell).
  virtual Result<std::int32_t> ProcessId() = 0;
  // The element's identity inside its process, opaque and not empty: UI Automation's runtime id
  // as "[42 1234 5]", AT-SPI's bus name and object path as "[:1.42 /org/a11y/atspi/accessible/7]".
  virtual Result<std::string> Key() = 0;
  virtual Result<FieldKind> Kind() = 0;
  // The platform's name of the role, as snapshots show it: "UIA:50004", "AT-SPI:entry".
  virtual Result<std::string> RoleLabel() = 0;
  virtual FieldQuirk Quirk() { return FieldQuirk::None; }
  virtual Result<bool> IsPassword() = 0;
  virtual Result<bool> IsReadOnly() = 0;
  virtual Result<Rect> BoundingRectangle() = 0;  // physical pixels on the screen
  // The toolkit's class name; empty where the platform has none.
  virtual Result<std::string> ClassName() = 0;
  virtual Result<std::string> FrameworkId() = 0;  // "Chrome" for Chromium's fields
  virtual Result<std::string> Name() = 0;
  virtual Result<std::string> HelpText() = 0;
  virtual Result<WindowHandle> NativeWindow() = 0;  // 0 when the element has no window of its own
  // The patterns the element offers; null when it offers none of that kind.
  virtual std::unique_ptr<TextEditPattern> TextEdit() = 0;
  virtual std::unique_ptr<ValuePattern> Value() = 0;
  virtual std::unique_ptr<TextPattern> Text() = 0;
  virtual std::unique_ptr<LegacyPattern> Legacy() { return nullptr; }
};

// The accessibility service, created on the capture worker's thread and used only there.
class Automation {
 public:
  virtual ~Automation() = default;
  // The element with the keyboard focus; null when there is none.
  virtual Result<std::unique_ptr<Element>> FocusedElement() = 0;
  // The time by which the current request must end (nullopt: none). Calls after it fail at once;
  // calls before it wait at most until it.
  virtual void SetDeadline(std::optional<base::TimePoint> deadline) { (void)deadline; }
  // Runs the service's own events (focus changes) for at most timeout; the worker calls it while
  // it has no request.
  virtual void Service(base::Duration timeout) { (void)timeout; }
  // Makes a running Service return soon. May be called from any thread.
  virtual void Wake() {}
};

// Keys of the chords capture sends.
enum class Key { Control, Shift, A, C, L, U, V, Backspace };

// Synthetic keystrokes into whatever has the keyboard focus; our own keystrokes are marked so
// that the input hooks can tell them from the user's. Any thread, one caller at a time.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Whether Shift, Ctrl, Alt or a logo key is held down now.
  virtual bool ModifiersHeld() = 0;
  // Sends backspaces Backspaces, then text as Unicode characters, as one piece of input; false
  // when the system refused some of it.
  virtual bool Type(int backspaces, std::string_view text) = 0;
  // Presses the keys in order and releases them in reverse order; false when refused.
  virtual bool Chord(std::span<const Key> keys) = 0;
  bool Chord(std::initializer_list<Key> keys) { return Chord(std::span<const Key>(keys.begin(), keys.size())); }
};

// Everything the clipboard held, kept to be put back; opaque to the algorithms.
class SavedClipboard {
 public:
  virtual ~SavedClipboard() = default;
};

// The most one save of the clipboard may take, however its owner answers: the clipboard lock is
// held meanwhile.
inline constexpr base::Duration kClipboardSaveLimit = std::chrono::seconds(1);

// One use of the system clipboard: on Windows a message-only window, on X11 a window owned by a
// thread that serves the clipboard for as long as we own it. Errors are
// "error.clipboardFallback", unless said otherwise.
class ClipboardSession {
 public:
  virtual ~ClipboardSession() = default;
  // Copies everything the clipboard offers, within kClipboardSaveLimit. The total size is known
  // before anything is copied; more than maxBytes, content that cannot be copied or that takes
  // longer, and content of which nothing could be copied fail and copy nothing. An empty
  // clipboard saves as empty. Content that its program marked as a secret to keep out of
  // clipboard history and monitors (a password manager's) is not copied at all:
  // "error.clipboardSecret".
  virtual Result<std::unique_ptr<SavedClipboard>> Save(std::size_t maxBytes) = 0;
  // Puts saved content back as the clipboard's content.
  virtual std::optional<Error> Restore(const SavedClipboard& saved) = 0;
  // Makes text the clipboard's only content, marked as a secret in the platform's way, so that
  // clipboard history and clipboard managers do not keep it.
  virtual std::optional<Error> SetText(std::string_view text) = 0;
  // The clipboard's text; empty when it holds none.
  virtual std::string Text() = 0;
  // A number that changes whenever the clipboard's content changes.
  virtual std::uint64_t Sequence() = 0;
  // Waits until no other program is busy with the clipboard (at most 500 ms).
  virtual void WaitIdle() = 0;
  // Waits this long while serving the session's window.
  virtual void Pump(base::Duration duration) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // A fresh session; "error.clipboardFallback" when the clipboard cannot be used.
  virtual Result<std::unique_ptr<ClipboardSession>> Open() = 0;
};

// Dots per inch, horizontally and vertically.
struct Dpi {
  unsigned x = 0;
  unsigned y = 0;
};

// The system caret of the foreground thread: its window and its rectangle in that window's
// client coordinates.
struct SystemCaret {
  WindowHandle window = 0;
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Everything else capture needs from the operating system. Any thread.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Creates the accessibility service on the calling thread (the capture worker). A failure is
  // the error every request is then answered with.
  virtual Result<std::unique_ptr<Automation>> StartAutomation() = 0;

  virtual std::int32_t CurrentProcessId() = 0;
  // The full path of a process's executable; empty when it cannot be had.
  virtual std::string ExecutablePath(std::int32_t pid) = 0;
  // Whether the process runs with rights this one lacks (Windows: elevated; Linux: another user's
  // process, such as root's).
  virtual bool Elevated(std::int32_t pid) = 0;
  // Editors whose text the accessibility tree does not show: whether the editor selects the
  // current line on Ctrl+L; nullopt when the process is not one.
  virtual std::optional<bool> HiddenTextEditor(std::int32_t pid, std::string_view app) = 0;

  virtual std::int32_t WindowProcessId(WindowHandle window) = 0;  // 0 when unknown
  virtual WindowHandle ForegroundWindow() = 0;
  virtual std::optional<Rect> WindowRect(WindowHandle window) = 0;  // physical pixels

  // The monitor's scale: its effective DPI for the monitor nearest to a rectangle (integer
  // corners); nullopt when the system cannot tell, and then nothing is converted.
  virtual std::optional<Dpi> MonitorDpi(int left, int top, int right, int bottom) = 0;

  virtual Keyboard& Keys() = 0;
  virtual Clipboard& SystemClipboard() = 0;

  // Time for the waits of capture, so that tests can drive them.
  virtual base::TimePoint Now() = 0;
  virtual void Sleep(base::Duration duration) = 0;

  // Routes that only Windows has; other platforms keep these answers of "none".

  virtual std::string WindowClassName(WindowHandle window) { (void)window; return {}; }
  // A message to another process's window, given up when that process hangs (100 ms); nullopt
  // when it could not be delivered.
  virtual std::optional<std::intptr_t> SendMessage(WindowHandle window, std::uint32_t message,
                                                   std::uintptr_t wparam, std::intptr_t lparam) {
    (void)window, (void)message, (void)wparam, (void)lparam;
    return std::nullopt;
  }
  // Exactly length bytes of another process's memory; nullopt on any failure or a short read.
  virtual std::optional<std::string> ReadMemory(std::int32_t pid, std::uintptr_t address, std::size_t length) {
    (void)pid, (void)address, (void)length;
    return std::nullopt;
  }
  // Text in a code page: 65001 is UTF-8 (invalid sequences as U+FFFD), 0 the system's ANSI code
  // page. Empty when nothing converts.
  virtual std::string DecodeCodePage(std::string_view bytes, std::uint32_t codePage) {
    (void)bytes, (void)codePage;
    return {};
  }
  virtual std::optional<SystemCaret> Caret() { return std::nullopt; }
  // The screen position of a window's client origin.
  virtual std::optional<std::pair<double, double>> ClientOrigin(WindowHandle window) {
    (void)window;
    return std::nullopt;
  }
  virtual unsigned WindowDpi(WindowHandle window) { (void)window; return 0; }  // 0 when unknown
  virtual std::optional<Dpi> WindowMonitorDpi(WindowHandle window) { (void)window; return std::nullopt; }
};

}  // namespace quillmere::capture
