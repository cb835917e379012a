#pragma once

// What text capture needs from the desktop, as small abstract classes. The algorithms that read
// and write fields are written once against these; the Windows adapter maps them one to one onto
// UI Automation, window messages, SendInput and the clipboard, the Linux adapter onto AT-SPI, X
// and XTest, and the tests onto an in-memory desktop.

#include <cstdint>
#include <expected>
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

// Control type ids of the fields the reader knows.
inline constexpr int kComboBox = 50003;
inline constexpr int kEdit = 50004;
inline constexpr int kDocument = 50030;

enum class TextUnit { Character, Format, Word, Line, Paragraph, Page, Document };
enum class Endpoint { Start, End };

// A range of a field's text. Texts are UTF-8; counts and lengths of units are the platform's.
class TextRange {
 public:
  virtual ~TextRange() = default;
  virtual Result<std::unique_ptr<TextRange>> Clone() const = 0;
  // Below zero, zero or above zero as this range's endpoint lies before, at or after the other's.
  virtual Result<int> CompareEndpoints(Endpoint endpoint, const TextRange& other, Endpoint otherEndpoint) const = 0;
  virtual Result<void> ExpandToEnclosingUnit(TextUnit unit) = 0;
  // Groups of four numbers (x, y, width, height) in physical pixels, one per line of the range.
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
  virtual Result<bool> IsReadOnly() = 0;
};

class TextEditPattern {
 public:
  virtual ~TextEditPattern() = default;
  // Whether an input-method composition is in progress (a composition range came back).
  virtual Result<bool> ActiveComposition() = 0;
};

// The legacy accessibility view of a control.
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
  virtual Result<std::int32_t> ProcessId() = 0;
  virtual Result<std::vector<std::int32_t>> RuntimeId() = 0;
  virtual Result<int> ControlType() = 0;
  virtual Result<bool> IsPassword() = 0;
  virtual Result<Rect> BoundingRectangle() = 0;  // physical pixels
  virtual Result<std::string> ClassName() = 0;
  virtual Result<std::string> FrameworkId() = 0;
  virtual Result<std::string> Name() = 0;
  virtual Result<std::string> HelpText() = 0;
  virtual Result<WindowHandle> NativeWindow() = 0;  // 0 when the element has no window of its own
  // The patterns the element offers; null when it offers none of that kind.
  virtual std::unique_ptr<TextEditPattern> TextEdit() = 0;
  virtual std::unique_ptr<ValuePattern> Value() = 0;
  virtual std::unique_ptr<TextPattern> Text() = 0;
  virtual std::unique_ptr<LegacyPattern> Legacy() = 0;
};

// The accessibility service, created on the capture worker's thread and used only there.
class Automation {
 public:
  virtual ~Automation() = default;
  // The element with the keyboard focus; null when there is none.
  virtual Result<std::unique_ptr<Element>> FocusedElement() = 0;
};

// One keyboard record for synthetic input.
struct KeyRecord {
  std::uint16_t VK = 0;
  std::uint16_t Scan = 0;  // with kKeyUnicode: the UTF-16 code unit
  std::uint32_t Flags = 0;
  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};
inline constexpr std::uint32_t kKeyUp = 2;
inline constexpr std::uint32_t kKeyUnicode = 4;

inline constexpr std::uint16_t kVKBack = 0x08;
inline constexpr std::uint16_t kVKShift = 0x10;
inline constexpr std::uint16_t kVKControl = 0x11;
inline constexpr std::uint16_t kVKMenu = 0x12;
inline constexpr std::uint16_t kVKLeftWin = 0x5B;
inline constexpr std::uint16_t kVKRightWin = 0x5C;

// The system clipboard, used through one message-only window per operation.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The window that owns the clipboard while it is open; false when it cannot be created.
  virtual bool CreateWindow() = 0;
  virtual void DestroyWindow() = 0;
  // One attempt to open the clipboard for the window.
  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual bool Empty() = 0;
  // The formats on offer, in the clipboard's order (while open).
  virtual std::vector<std::uint32_t> Formats() = 0;
  virtual bool Available(std::uint32_t format) = 0;
  // The bytes of a format's memory block; nullopt when it has no handle or cannot be locked.
  virtual std::optional<std::string> Data(std::uint32_t format) = 0;
  // Puts a format on the clipboard (while open); false when the memory or the clipboard refused.
  virtual bool SetData(std::uint32_t format, std::string_view bytes) = 0;
  virtual std::uint32_t SequenceNumber() = 0;
  // Whether some window holds the clipboard open now.
  virtual bool HeldOpen() = 0;
  // Services the thread's messages for this long (sent messages to the clipboard window
  // included).
  virtual void Pump(base::Duration duration) = 0;
};

inline constexpr std::uint32_t kCFBitmap = 2;
inline constexpr std::uint32_t kCFMetafilePict = 3;
inline constexpr std::uint32_t kCFDIB = 8;
inline constexpr std::uint32_t kCFPalette = 9;
inline constexpr std::uint32_t kCFUnicodeText = 13;
inline constexpr std::uint32_t kCFEnhMetafile = 14;
inline constexpr std::uint32_t kCFDIBV5 = 17;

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

// Everything else capture needs from the operating system.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Creates the accessibility service on the calling thread (the capture worker). A failure is
  // the error every request is then answered with.
  virtual Result<std::unique_ptr<Automation>> StartAutomation() = 0;

  virtual std::int32_t CurrentProcessId() = 0;
  // The full path of a process's executable; empty when it cannot be had.
  virtual std::string ExecutablePath(std::int32_t pid) = 0;
  virtual bool Elevated(std::int32_t pid) = 0;

  virtual std::int32_t WindowProcessId(WindowHandle window) = 0;  // 0 when unknown
  virtual std::string WindowClassName(WindowHandle window) = 0;   // empty when unknown
  virtual WindowHandle ForegroundWindow() = 0;
  virtual std::optional<Rect> WindowRect(WindowHandle window) = 0;  // physical pixels
  // A message to another process's window, given up when that process hangs (100 ms); nullopt
  // when it could not be delivered.
  virtual std::optional<std::intptr_t> SendMessage(WindowHandle window, std::uint32_t message,
                                                   std::uintptr_t wparam, std::intptr_t lparam) = 0;
  // Exactly length bytes of another process's memory; nullopt on any failure or a short read.
  virtual std::optional<std::string> ReadMemory(std::int32_t pid, std::uintptr_t address, std::size_t length) = 0;
  // Text in a code page: 65001 is UTF-8 (invalid sequences as U+FFFD), 0 the system's ANSI code
  // page. Empty when nothing converts.
  virtual std::string DecodeCodePage(std::string_view bytes, std::uint32_t codePage) = 0;

  virtual std::optional<SystemCaret> Caret() = 0;
  // The screen position of a window's client origin.
  virtual std::optional<std::pair<double, double>> ClientOrigin(WindowHandle window) = 0;
  virtual unsigned WindowDpi(WindowHandle window) = 0;  // 0 when unknown
  // The effective DPI of the monitor nearest to a window, or to a rectangle (integer corners);
  // nullopt when the system cannot tell.
  virtual std::optional<Dpi> MonitorDpi(WindowHandle window) = 0;
  virtual std::optional<Dpi> MonitorDpi(int left, int top, int right, int bottom) = 0;

  // Whether a key is held down now.
  virtual bool KeyDown(std::uint16_t virtualKey) = 0;
  // Sends the records as one piece of input; gives how many were inserted.
  virtual std::size_t SendInput(std::span<const KeyRecord> records) = 0;

  virtual Clipboard& SystemClipboard() = 0;

  // Time for the waits of capture, so that tests can drive them.
  virtual base::TimePoint Now() = 0;
  virtual void Sleep(base::Duration duration) = 0;
};

}  // namespace quillmere::capture
