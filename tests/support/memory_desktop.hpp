#pragma once

// An in-memory desktop for the capture tests: processes, windows, a focused element with its
// text field, Scintilla and classic Edit windows answering their messages, the system caret and
// the monitors' DPI, the keyboard (held keys and synthetic input that types into the focused
// field), the clipboard, and fake time.
//
// Time moves only in Sleep (and the clipboard's Pump, which is the same): events scheduled with
// At or After run, in time order, on the sleeping thread when they fall due. Nothing sleeps for
// real.
//
// Every port call takes the desktop's lock, so a capture worker may use the desktop while the
// test waits for it. Tests change the public fields directly while no request is running.
//
// The desktop is a Windows desktop: its keyboard is the Windows keyboard over the desktop's own
// SendInput and key states, its clipboard the Windows clipboard over MemoryClipboard, and its
// elements are classified by the Windows rules from their control type and class name (unless a
// model says otherwise).
//
// The accessibility calls honour the request's deadline: after it they fail at once with a
// platform error. An element marked hung makes every accessibility call take 500 ms of fake time.
// Service waits (for real) for its timeout or a Wake, and counts its calls.
//
// Failure switches: Fail(name) makes the port call of that name fail (always, or the given
// number of times). Names are the port methods: "FocusedElement", "ProcessId", "Key",
// "Kind", "RoleLabel", "IsPassword", "BoundingRectangle", "ClassName", "FrameworkId", "Name",
// "HelpText", "NativeWindow", "ActiveComposition", "Value", "IsReadOnly", "Selection",
// "DocumentRange", "Clone", "CompareEndpoints", "ExpandToEnclosingUnit", "BoundingRectangles",
// "Text", "MoveEndpointByUnit", "MoveEndpointByRange", "Move", "Select", "Replace", "LegacyRole",
// "LegacyState", "LegacyValue", "ReadMemory". Calls that take a text unit also answer to the
// name followed by a colon and the unit ("ExpandToEnclosingUnit:Paragraph", "Move:Line").
// Window messages fail per window (WindowModel::failingMessages, WindowModel::hung).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "capture/ports.hpp"
#include "capture/win32_clipboard.hpp"
#include "capture/win32_keys.hpp"
#include "capture/win32_rules.hpp"

namespace quillmere::testing {

using capture::KeyRecord;
using capture::Rect;
using capture::WindowHandle;

class MemoryDesktop;

namespace memory_detail {

inline bool lineBreak(char16_t u) { return u == u'\n' || u == u'\r'; }
inline bool highSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool lowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline std::int64_t size16(const std::u16string& t) { return static_cast<std::int64_t>(t.size()); }
inline std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// One line of a text: [start, contentEnd) is its content, [contentEnd, end) its line break
// (CR LF counts as one). The last line ends at the text's end, and is empty after a final break.
struct Line {
  std::int64_t start = 0;
  std::int64_t contentEnd = 0;
  std::int64_t end = 0;
};

inline std::vector<Line> lines(const std::u16string& t) {
  std::vector<Line> out;
  std::int64_t n = size16(t);
  std::int64_t start = 0;
  for (std::int64_t i = 0; i < n;) {
    if (lineBreak(t[at(i)])) {
      std::int64_t e = i + 1;
      if (t[at(i)] == u'\r' && e < n && t[at(e)] == u'\n') ++e;
      out.push_back({start, i, e});
      start = e;
      i = e;
    } else {
      ++i;
    }
  }
  out.push_back({start, n, n});
  return out;
}

// The index of the line that holds position p.
inline std::size_t lineOf(const std::vector<Line>& ls, std::int64_t p) {
  for (std::size_t i = 0; i < ls.size(); ++i) {
    if (p < ls[i].end) return i;
  }
  return ls.size() - 1;
}

// Character boundaries: a surrogate pair is one character.
inline std::int64_t nextChar(const std::u16string& t, std::int64_t p) {
  std::int64_t n = size16(t);
  if (p >= n) return n;
  if (highSurrogate(t[at(p)]) && p + 1 < n && lowSurrogate(t[at(p + 1)])) return p + 2;
  return p + 1;
}
inline std::int64_t prevChar(const std::u16string& t, std::int64_t p) {
  if (p <= 0) return 0;
  if (p >= 2 && lowSurrogate(t[at(p - 1)]) && highSurrogate(t[at(p - 2)])) return p - 2;
  return p - 1;
}

inline const char* unitName(capture::TextUnit unit) {
  switch (unit) {
    case capture::TextUnit::Character: return "Character";
    case capture::TextUnit::Format: return "Format";
    case capture::TextUnit::Word: return "Word";
    case capture::TextUnit::Line: return "Line";
    case capture::TextUnit::Paragraph: return "Paragraph";
    case capture::TextUnit::Page: return "Page";
    case capture::TextUnit::Document: return "Document";
  }
  return "";
}

inline capture::Error failure() { return capture::Error::Platform("UI Automation HRESULT 0x80004005"); }

}  // namespace memory_detail

// A text field of another application. Positions count UTF-16 code units; paragraphs and lines
// are the texts between line breaks (CR, LF, CR LF). The layout is monospace: the unit at column
// c of line l covers (left + c × charWidth, top + l × lineHeight, charWidth, lineHeight) in
// physical pixels; a line break has no width.
struct TextField {
  std::string text{};  // UTF-8
  std::int64_t anchor = 0;
  std::int64_t caret = 0;  // the selection is [min(anchor, caret), max(anchor, caret))
  bool readOnly = false;
  bool composing = false;
  // Ranges write text over themselves through the editable-text interface (TextRange::Replace).
  bool editableText = false;
  bool valuePattern = true;
  bool textPattern = true;
  bool textEditPattern = true;
  std::optional<std::string> value{};  // what the Value pattern answers, when it differs from text
  int selectionRanges = 1;           // how many ranges the Text pattern's selection gives (0, 1, 2)

  double left = 100;
  double top = 200;
  double charWidth = 10;
  double lineHeight = 20;

  // Input: typed text replaces the selection; Backspace deletes the selection or the character
  // before the caret; Ctrl+C copies the selection, or the caret's line followed by "\n" when
  // nothing is selected; Ctrl+L selects the caret's line with its line break; Ctrl+V puts the
  // clipboard's text over the selection.
  bool acceptsInput = true;
  bool chords = true;  // false: Ctrl+C, Ctrl+L and Ctrl+V do nothing
  // A field that applies each piece of input in this many steps, one every slowStep.
  int slowSteps = 0;
  base::Duration slowStep = std::chrono::milliseconds(100);

  // Every range text read, as [start, end).
  std::vector<std::pair<std::int64_t, std::int64_t>> reads{};

  std::int64_t SelectionStart() const { return std::min(anchor, caret); }
  std::int64_t SelectionEnd() const { return std::max(anchor, caret); }
  std::string Selected() const {
    auto t = base::ToUTF16(text);
    return base::FromUTF16(t.substr(memory_detail::at(SelectionStart()),
                                    memory_detail::at(SelectionEnd() - SelectionStart())));
  }

  static std::shared_ptr<TextField> Make(std::string text, std::int64_t caret) {
    auto f = std::make_shared<TextField>();
    f->text = std::move(text);
    f->anchor = f->caret = caret;
    return f;
  }
  static std::shared_ptr<TextField> MakeSelected(std::string text, std::int64_t start, std::int64_t length) {
    auto f = std::make_shared<TextField>();
    f->text = std::move(text);
    f->anchor = start;
    f->caret = start + length;
    return f;
  }
  // A console screen: each row is one line (rows joined with CR LF), the caret in row caretRow
  // at caretColumn UTF-16 units from its start.
  static std::shared_ptr<TextField> Rows(const std::vector<std::string>& rows, std::size_t caretRow,
                                         std::int64_t caretColumn) {
    auto f = std::make_shared<TextField>();
    std::int64_t caret = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) f->text += "\r\n";
      if (i == caretRow) caret = static_cast<std::int64_t>(base::UTF16Length(f->text)) + caretColumn;
      f->text += rows[i];
    }
    f->anchor = f->caret = caret;
    return f;
  }
};

// The legacy accessibility view of an element.
struct LegacyModel {
  int role = capture::kRoleSystemText;
  std::uint32_t state = 0;
  std::string value{};
};

// The focused element and its properties.
// Its kind and quirk follow from the control type and class name by the Windows rules unless
// given; the pid is the owner as the user sees it (a console window's shell, not its host).
struct ElementModel {
  std::int32_t pid = 0;
  std::vector<std::int32_t> runtimeId{42, 1};  // the key is "[42 1]"
  int controlType = capture::kEdit;
  bool password = false;
  Rect bounds{50, 150, 600, 300};
  std::string className{};
  std::string frameworkId{};
  std::string name{};
  std::string helpText{};
  WindowHandle window = 0;
  // The text, value and text-edit patterns; none without a field.
  std::shared_ptr<TextField> field{};
  // An editor that hides its text: it offers no text patterns, yet its field takes input.
  bool hidesText = false;
  std::optional<LegacyModel> legacy{};
  std::optional<capture::FieldKind> kind{};
  std::optional<capture::FieldQuirk> quirk{};
  // Every accessibility call takes 500 ms of fake time.
  bool hung = false;
};

// The document of a Scintilla window. Positions count bytes; lines end in LF or CR LF.
struct ScintillaDocument {
  std::string bytes{};
  std::int64_t caret = 0;
  std::int64_t anchor = 0;
  std::uint32_t codePage = 65001;
  bool readOnly = false;
  std::uintptr_t address = 0x10000000;  // where the text lies in the editor's memory

  static std::shared_ptr<ScintillaDocument> Make(std::string bytes, std::int64_t caret, std::int64_t anchor) {
    auto d = std::make_shared<ScintillaDocument>();
    d->bytes = std::move(bytes);
    d->caret = caret;
    d->anchor = anchor;
    return d;
  }
};

struct WindowModel {
  std::int32_t pid = 0;
  std::string className{};
  Rect rect{0, 0, 800, 600};
  unsigned dpi = 96;                       // 0: unknown
  std::pair<double, double> origin{0, 0};  // the client origin on screen
  bool hung = false;                       // no message is delivered
  std::set<std::uint32_t> failingMessages{};
  std::shared_ptr<ScintillaDocument> scintilla{};  // answers the Scintilla messages
  std::shared_ptr<TextField> edit{};               // answers EM_GETSEL and EM_SETSEL over this field
};

struct ProcessModel {
  std::string path{};
  bool elevated = false;
};

// The system clipboard as the Windows calls see it. Formats keep their order; every change raises
// the sequence number.
class MemoryClipboard final : public capture::Win32ClipboardApi {
 public:
  explicit MemoryClipboard(MemoryDesktop& desktop) : desktop_(desktop) {}

  std::vector<std::pair<std::uint32_t, std::string>> formats;
  std::set<std::uint32_t> unreadable;  // formats whose data cannot be had
  std::uint32_t sequence = 1;
  bool createWindowFails = false;
  int openFailures = 0;  // the next this many Open calls fail
  bool setFails = false;
  base::TimePoint heldOpenUntil{};  // another window holds the clipboard open until then
  // Called at the start of every clipboard call with the method's name.
  std::function<void(std::string_view call)> hook;

  // What was done to it.
  bool open = false;
  int windows = 0;  // windows alive
  int windowsCreated = 0;
  int opens = 0;

  bool CreateWindow() override;
  void DestroyWindow() override;
  bool Open() override;
  void Close() override;
  bool Empty() override;
  std::vector<std::uint32_t> Formats() override;
  bool Available(std::uint32_t format) override;
  std::optional<std::size_t> Size(std::uint32_t format) override;
  std::optional<std::string> Data(std::uint32_t format) override;
  bool SetData(std::uint32_t format, std::string_view bytes) override;
  std::uint32_t SequenceNumber() override;
  std::uint32_t RegisterFormat(std::string_view name) override;
  bool HeldOpen() override;
  void Pump(base::Duration duration) override;

  // Registered formats by name, numbered from 0xC100 in the order of registration.
  std::map<std::string, std::uint32_t, std::less<>> registered;
  // The bytes of a registered format on the clipboard; nullopt when it is not there.
  std::optional<std::string> Registered(std::string_view name) const;

  // Another program puts text on the clipboard as its only content.
  void SetText(std::string_view text);
  // The clipboard's CF_UNICODETEXT, up to its first NUL; empty without one.
  std::string Text() const;
  // Another program holds the clipboard open for this long from now.
  void HoldOpen(base::Duration duration);

  // CF_UNICODETEXT bytes: UTF-16LE with a terminating NUL.
  static std::string UnicodeBytes(std::string_view text) {
    std::string bytes;
    for (char16_t u : base::ToUTF16(text)) {
      bytes.push_back(static_cast<char>(u & 0xFF));
      bytes.push_back(static_cast<char>(u >> 8));
    }
    bytes.append(2, '\0');
    return bytes;
  }
  static std::string FromUnicodeBytes(std::string_view bytes) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      auto u = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
      if (u == 0) break;
      units.push_back(u);
    }
    return base::FromUTF16(units);
  }

 private:
  void call(std::string_view name) {
    if (hook) hook(name);
  }
  MemoryDesktop& desktop_;
};

class MemoryDesktop final : public capture::Desktop, public capture::Win32KeyApi {
 public:
  MemoryDesktop() { processes[selfPid] = {"C:\\Program Files\\Quillmere\\quillmere.exe", false}; }
  MemoryDesktop(const MemoryDesktop&) = delete;
  MemoryDesktop& operator=(const MemoryDesktop&) = delete;

  // The world.
  std::int32_t selfPid = 100;
  std::map<std::int32_t, ProcessModel> processes;
  std::map<WindowHandle, WindowModel> windows;
  WindowHandle foreground = 0;
  std::shared_ptr<ElementModel> focused;
  std::optional<capture::SystemCaret> caret;
  std::optional<capture::Dpi> monitorDpi = capture::Dpi{96, 96};
  std::set<std::uint16_t> held;              // keys held down
  std::optional<capture::Error> startError;  // StartAutomation fails with it
  std::optional<std::size_t> inputLimit;     // SendInput inserts at most this many records
  std::map<std::string, int, std::less<>> failing;
  MemoryClipboard clipboard{*this};
  // Called (outside the lock) whenever the focused element is asked for.
  std::function<void()> onFocusedElement;

  // What happened.
  std::vector<std::vector<KeyRecord>> inputs;  // every SendInput call
  int automationStarts = 0;
  std::thread::id automationThread;
  std::atomic<int> serviceCalls = 0;
  std::optional<base::TimePoint> deadline;  // the current request's, as the worker set it

  // Set-up helpers.
  void AddProcess(std::int32_t pid, std::string path, bool elevated = false) {
    processes[pid] = ProcessModel{std::move(path), elevated};
  }
  WindowModel& AddWindow(WindowHandle handle, std::int32_t pid, std::string className) {
    auto& w = windows[handle];
    w.pid = pid;
    w.className = std::move(className);
    return w;
  }
  ElementModel& Focus(ElementModel element) {
    focused = std::make_shared<ElementModel>(std::move(element));
    return *focused;
  }
  // Makes the port call of that name fail, times times (below zero: always).
  void Fail(std::string call, int times = -1) { failing[std::move(call)] = times; }
  // Holds a key down, released after the delay when one is given.
  void Hold(std::uint16_t vk, std::optional<base::Duration> releaseAfter = std::nullopt) {
    held.insert(vk);
    if (releaseAfter) After(*releaseAfter, [this, vk] { held.erase(vk); });
  }
  void At(base::TimePoint when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    events_.emplace(when, std::move(fn));
  }
  void After(base::Duration delay, std::function<void()> fn) { At(Now() + delay, std::move(fn)); }

  // The text typed by all SendInput calls (Unicode key-downs), and the Backspaces sent.
  std::string Typed() const {
    std::lock_guard lock(mu_);
    std::u16string units;
    for (const auto& batch : inputs) {
      for (const auto& r : batch) {
        if ((r.Flags & capture::kKeyUnicode) && !(r.Flags & capture::kKeyUp)) units.push_back(r.Scan);
      }
    }
    return base::FromUTF16(units);
  }
  int Backspaces() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& batch : inputs) {
      for (const auto& r : batch) {
        if (r.VK == capture::kVKBack && !(r.Flags & capture::kKeyUp)) ++n;
      }
    }
    return n;
  }

  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mu_); }

  // True when the named call is to fail now (and counts the failure).
  bool Failing(std::string_view call) {
    std::lock_guard lock(mu_);
    auto it = failing.find(call);
    if (it == failing.end() || it->second == 0) return false;
    if (it->second > 0) --it->second;
    return true;
  }
  bool Failing(std::string_view call, capture::TextUnit unit) {
    return Failing(call) || Failing(std::string(call) + ":" + memory_detail::unitName(unit));
  }
  // True when an accessibility call is to fail now: past the deadline, or switched to fail. A
  // hung element makes the call take 500 ms first (at most up to the deadline).
  bool Refused(std::string_view call) {
    std::lock_guard lock(mu_);
    if (deadline && now_ >= *deadline) return true;
    if (focused && focused->hung) {
      if (deadline && now_ + std::chrono::milliseconds(500) >= *deadline) {
        Sleep(*deadline - now_);
        return true;
      }
      Sleep(std::chrono::milliseconds(500));
    }
    return Failing(call);
  }
  bool Refused(std::string_view call, capture::TextUnit unit) {
    return Refused(call) || Failing(std::string(call) + ":" + memory_detail::unitName(unit));
  }

  // The accessibility service's events: waits for real until the timeout or a Wake.
  void ServiceEvents(base::Duration timeout) {
    std::unique_lock lock(serviceMu_);
    ++serviceCalls;
    serviceWake_.wait_for(lock, timeout, [this] { return woken_; });
    woken_ = false;
  }
  void WakeService() {
    {
      std::lock_guard lock(serviceMu_);
      woken_ = true;
    }
    serviceWake_.notify_all();
  }

  // The ports.

  capture::Result<std::unique_ptr<capture::Automation>> StartAutomation() override;

  std::int32_t CurrentProcessId() override { return selfPid; }
  std::string ExecutablePath(std::int32_t pid) override {
    std::lock_guard lock(mu_);
    auto it = processes.find(pid);
    return it == processes.end() ? std::string() : it->second.path;
  }
  bool Elevated(std::int32_t pid) override {
    std::lock_guard lock(mu_);
    auto it = processes.find(pid);
    return it != processes.end() && it->second.elevated;
  }
  std::optional<bool> HiddenTextEditor(std::int32_t, std::string_view app) override {
    return capture::WindowsHiddenTextEditor(app);
  }
  std::int32_t WindowProcessId(WindowHandle window) override {
    std::lock_guard lock(mu_);
    auto w = windows.find(window);
    return w == windows.end() ? 0 : w->second.pid;
  }
  std::string WindowClassName(WindowHandle window) override {
    std::lock_guard lock(mu_);
    auto w = windows.find(window);
    return w == windows.end() ? std::string() : w->second.className;
  }
  WindowHandle ForegroundWindow() override {
    std::lock_guard lock(mu_);
    return foreground;
  }
  std::optional<Rect> WindowRect(WindowHandle window) override {
    std::lock_guard lock(mu_);
    auto w = windows.find(window);
    if (w == windows.end()) return std::nullopt;
    return w->second.rect;
  }
  std::optional<std::intptr_t> SendMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                           std::intptr_t lparam) override;
  std::optional<std::string> ReadMemory(std::int32_t pid, std::uintptr_t address, std::size_t length) override {
    std::lock_guard lock(mu_);
    if (Failing("ReadMemory")) return std::nullopt;
    for (auto& [handle, w] : windows) {
      if (w.pid != pid || !w.scintilla) continue;
      const auto& doc = *w.scintilla;
      if (address >= doc.address && address - doc.address <= doc.bytes.size() &&
          length <= doc.bytes.size() - (address - doc.address)) {
        return doc.bytes.substr(address - doc.address, length);
      }
    }
    return std::nullopt;
  }
  // 65001 as UTF-8; every other code page (0 included) as ISO 8859-1.
  std::string DecodeCodePage(std::string_view bytes, std::uint32_t codePage) override {
    if (codePage == 65001) return base::FromUTF16(base::ToUTF16(bytes));
    std::string out;
    for (char c : bytes) base::AppendRune(out, static_cast<unsigned char>(c));
    return out;
  }

  std::optional<capture::SystemCaret> Caret() override {
    std::lock_guard lock(mu_);
    return caret;
  }
  std::optional<std::pair<double, double>> ClientOrigin(WindowHandle window) override {
    std::lock_guard lock(mu_);
    auto w = windows.find(window);
    if (w == windows.end()) return std::nullopt;
    return w->second.origin;
  }
  unsigned WindowDpi(WindowHandle window) override {
    std::lock_guard lock(mu_);
    auto w = windows.find(window);
    return w == windows.end() ? 0 : w->second.dpi;
  }
  std::optional<capture::Dpi> WindowMonitorDpi(WindowHandle) override {
    std::lock_guard lock(mu_);
    return monitorDpi;
  }
  std::optional<capture::Dpi> MonitorDpi(int, int, int, int) override {
    std::lock_guard lock(mu_);
    return monitorDpi;
  }

  bool KeyDown(std::uint16_t virtualKey) override {
    std::lock_guard lock(mu_);
    return held.contains(virtualKey);
  }
  std::size_t SendInput(std::span<const KeyRecord> records) override;

  capture::Keyboard& Keys() override { return keyboard_; }
  capture::Clipboard& SystemClipboard() override { return systemClipboard_; }

  base::TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(base::Duration duration) override {
    std::lock_guard lock(mu_);
    auto until = now_ + duration;
    while (!events_.empty() && events_.begin()->first <= until) {
      auto first = events_.begin();
      now_ = std::max(now_, first->first);
      auto fn = std::move(first->second);
      events_.erase(first);
      fn();
    }
    now_ = until;
  }

  // The keyboard's effect on the focused field (public for the scheduled steps of slow fields).
  void ApplyKeys(std::span<const KeyRecord> records);

 private:
  struct InputState {
    bool ctrl = false;
    char16_t pendingHigh = 0;
  };

  void insertUnits(const std::u16string& units);
  void backspace();
  void chord(std::uint16_t key);
  std::optional<std::intptr_t> scintillaMessage(ScintillaDocument& doc, std::uint32_t message, std::uintptr_t wparam,
                                                std::intptr_t lparam);

  mutable std::recursive_mutex mu_;
  capture::Win32Keyboard keyboard_{*this};
  capture::Win32Clipboard systemClipboard_{clipboard, *this};
  std::mutex serviceMu_;
  std::condition_variable serviceWake_;
  bool woken_ = false;
  base::TimePoint now_ = base::TimePoint{} + std::chrono::hours(1000);
  std::multimap<base::TimePoint, std::function<void()>> events_;
  InputState input_;
};

namespace memory_detail {

// A range of a field's text, [start, end) in UTF-16 units.
class Range final : public capture::TextRange {
 public:
  Range(MemoryDesktop& desktop, std::shared_ptr<TextField> field, std::int64_t start, std::int64_t end)
      : desktop_(desktop), field_(std::move(field)), start_(start), end_(end) {}

  capture::Result<std::unique_ptr<capture::TextRange>> Clone() const override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("Clone")) return std::unexpected(failure());
    return std::unique_ptr<capture::TextRange>(std::make_unique<Range>(desktop_, field_, start_, end_));
  }

  capture::Result<int> CompareEndpoints(capture::Endpoint endpoint, const capture::TextRange& other,
                                        capture::Endpoint otherEndpoint) const override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("CompareEndpoints")) return std::unexpected(failure());
    auto* o = dynamic_cast<const Range*>(&other);
    if (!o || o->field_ != field_) return std::unexpected(failure());
    auto a = point(endpoint);
    auto b = o->point(otherEndpoint);
    return a < b ? -1 : (a > b ? 1 : 0);
  }

  capture::Result<void> ExpandToEnclosingUnit(capture::TextUnit unit) override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("ExpandToEnclosingUnit", unit)) return std::unexpected(failure());
    auto t = text16();
    clamp(t);
    switch (unit) {
      case capture::TextUnit::Character:
        end_ = nextChar(t, start_);
        break;
      case capture::TextUnit::Format:
      case capture::TextUnit::Word:
      case capture::TextUnit::Line:
      case capture::TextUnit::Paragraph: {
        auto ls = lines(t);
        auto first = ls[lineOf(ls, start_)];
        auto last = end_ > start_ ? ls[lineOf(ls, end_ - 1)] : first;
        start_ = first.start;
        end_ = last.end;
        break;
      }
      case capture::TextUnit::Page:
      case capture::TextUnit::Document:
        start_ = 0;
        end_ = size16(t);
        break;
    }
    return {};
  }

  capture::Result<std::vector<double>> BoundingRectangles() const override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("BoundingRectangles")) return std::unexpected(failure());
    std::vector<double> out;
    if (start_ >= end_) return out;
    auto t = text16();
    auto ls = lines(t);
    const auto& f = *field_;
    for (std::size_t i = 0; i < ls.size(); ++i) {
      auto a = std::max(start_, ls[i].start);
      auto b = std::min(end_, ls[i].end);
      if (a >= b) continue;
      auto x0 = f.left + static_cast<double>(std::min(a, ls[i].contentEnd) - ls[i].start) * f.charWidth;
      auto x1 = f.left + static_cast<double>(std::min(b, ls[i].contentEnd) - ls[i].start) * f.charWidth;
      out.insert(out.end(), {x0, f.top + static_cast<double>(i) * f.lineHeight, x1 - x0, f.lineHeight});
    }
    return out;
  }

  capture::Result<std::string> Text(int maxLength) const override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("Text")) return std::unexpected(failure());
    auto t = text16();
    auto a = std::clamp<std::int64_t>(start_, 0, size16(t));
    auto b = std::clamp<std::int64_t>(end_, a, size16(t));
    field_->reads.emplace_back(a, b);
    auto n = b - a;
    if (maxLength >= 0) n = std::min<std::int64_t>(n, maxLength);
    return base::FromUTF16(t.substr(at(a), at(n)));
  }

  capture::Result<int> MoveEndpointByUnit(capture::Endpoint endpoint, capture::TextUnit unit, int count) override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("MoveEndpointByUnit", unit)) return std::unexpected(failure());
    auto t = text16();
    clamp(t);
    auto& p = endpoint == capture::Endpoint::Start ? start_ : end_;
    int moved = 0;
    if (unit == capture::TextUnit::Character) {
      for (; moved < count && p < size16(t); ++moved) p = nextChar(t, p);
      for (; moved > count && p > 0; --moved) p = prevChar(t, p);
    } else if (unit == capture::TextUnit::Page || unit == capture::TextUnit::Document) {
      auto target = count > 0 ? size16(t) : (count < 0 ? 0 : p);
      if (target != p) moved = count > 0 ? 1 : -1;
      p = target;
    } else {
      auto ls = lines(t);
      for (; moved < count && p < size16(t); ++moved) p = ls[lineOf(ls, p)].end;
      for (; moved > count && p > 0; --moved) {
        auto i = lineOf(ls, p);
        p = p > ls[i].start ? ls[i].start : ls[i - 1].start;
      }
    }
    // An endpoint that crosses the other one takes it along.
    if (start_ > end_) {
      if (endpoint == capture::Endpoint::Start) {
        end_ = start_;
      } else {
        start_ = end_;
      }
    }
    return moved;
  }

  capture::Result<void> MoveEndpointByRange(capture::Endpoint endpoint, const capture::TextRange& other,
                                            capture::Endpoint otherEndpoint) override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("MoveEndpointByRange")) return std::unexpected(failure());
    auto* o = dynamic_cast<const Range*>(&other);
    if (!o || o->field_ != field_) return std::unexpected(failure());
    auto target = o->point(otherEndpoint);
    if (endpoint == capture::Endpoint::Start) {
      start_ = target;
      if (end_ < start_) end_ = start_;
    } else {
      end_ = target;
      if (start_ > end_) start_ = end_;
    }
    return {};
  }

  capture::Result<int> Move(capture::TextUnit unit, int count) override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("Move", unit)) return std::unexpected(failure());
    auto t = text16();
    clamp(t);
    bool degenerate = start_ == end_;
    if (count == 0) return 0;
    int moved = 0;
    auto p = start_;
    if (unit == capture::TextUnit::Character) {
      for (; moved < count && nextChar(t, p) < size16(t); ++moved) p = nextChar(t, p);
      for (; moved > count && p > 0; --moved) p = prevChar(t, p);
      start_ = p;
      end_ = degenerate ? p : nextChar(t, p);
    } else if (unit == capture::TextUnit::Page || unit == capture::TextUnit::Document) {
      return 0;
    } else {
      auto ls = lines(t);
      auto i = static_cast<std::int64_t>(lineOf(ls, p));
      auto target = std::clamp<std::int64_t>(i + count, 0, static_cast<std::int64_t>(ls.size()) - 1);
      moved = static_cast<int>(target - i);
      start_ = ls[at(target)].start;
      end_ = degenerate ? start_ : ls[at(target)].end;
    }
    return moved;
  }

  capture::Result<void> Select() override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("Select")) return std::unexpected(failure());
    field_->anchor = start_;
    field_->caret = end_;
    return {};
  }

  capture::Result<bool> Replace(std::string_view text) override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("Replace")) return std::unexpected(failure());
    if (!field_->editableText) return false;
    auto t = text16();
    clamp(t);
    auto units = base::ToUTF16(text);
    t.replace(at(start_), at(end_ - start_), units);
    field_->text = base::FromUTF16(t);
    end_ = start_ + size16(units);
    field_->anchor = field_->caret = end_;
    return true;
  }

  std::int64_t start() const { return start_; }
  std::int64_t end() const { return end_; }

 private:
  std::u16string text16() const { return base::ToUTF16(field_->text); }
  std::int64_t point(capture::Endpoint e) const { return e == capture::Endpoint::Start ? start_ : end_; }
  void clamp(const std::u16string& t) {
    start_ = std::clamp<std::int64_t>(start_, 0, size16(t));
    end_ = std::clamp<std::int64_t>(end_, start_, size16(t));
  }

  MemoryDesktop& desktop_;
  std::shared_ptr<TextField> field_;
  std::int64_t start_;
  std::int64_t end_;
};

class TextPattern final : public capture::TextPattern {
 public:
  TextPattern(MemoryDesktop& desktop, std::shared_ptr<TextField> field) : desktop_(desktop), field_(std::move(field)) {}

  capture::Result<std::vector<std::unique_ptr<capture::TextRange>>> Selection() override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("Selection")) return std::unexpected(failure());
    std::vector<std::unique_ptr<capture::TextRange>> out;
    for (int i = 0; i < field_->selectionRanges; ++i) {
      out.push_back(std::make_unique<Range>(desktop_, field_, field_->SelectionStart(), field_->SelectionEnd()));
    }
    return out;
  }
  capture::Result<std::unique_ptr<capture::TextRange>> DocumentRange() override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("DocumentRange")) return std::unexpected(failure());
    auto n = static_cast<std::int64_t>(base::UTF16Length(field_->text));
    return std::unique_ptr<capture::TextRange>(std::make_unique<Range>(desktop_, field_, 0, n));
  }

 private:
  MemoryDesktop& desktop_;
  std::shared_ptr<TextField> field_;
};

class ValuePattern final : public capture::ValuePattern {
 public:
  ValuePattern(MemoryDesktop& desktop, std::shared_ptr<TextField> field) : desktop_(desktop), field_(std::move(field)) {}
  capture::Result<std::string> Value() override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("Value")) return std::unexpected(failure());
    return field_->value.value_or(field_->text);
  }

 private:
  MemoryDesktop& desktop_;
  std::shared_ptr<TextField> field_;
};

class TextEditPattern final : public capture::TextEditPattern {
 public:
  TextEditPattern(MemoryDesktop& desktop, std::shared_ptr<TextField> field)
      : desktop_(desktop), field_(std::move(field)) {}
  capture::Result<bool> ActiveComposition() override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("ActiveComposition")) return std::unexpected(failure());
    return field_->composing;
  }

 private:
  MemoryDesktop& desktop_;
  std::shared_ptr<TextField> field_;
};

class LegacyPattern final : public capture::LegacyPattern {
 public:
  LegacyPattern(MemoryDesktop& desktop, std::shared_ptr<ElementModel> element)
      : desktop_(desktop), element_(std::move(element)) {}
  capture::Result<int> Role() override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("LegacyRole")) return std::unexpected(failure());
    return element_->legacy->role;
  }
  capture::Result<std::uint32_t> State() override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("LegacyState")) return std::unexpected(failure());
    return element_->legacy->state;
  }
  capture::Result<std::string> Value() override {
    auto lock = desktop_.Lock();
    if (desktop_.Refused("LegacyValue")) return std::unexpected(failure());
    return element_->legacy->value;
  }

 private:
  MemoryDesktop& desktop_;
  std::shared_ptr<ElementModel> element_;
};

class Element final : public capture::Element {
 public:
  Element(MemoryDesktop& desktop, std::shared_ptr<ElementModel> model) : desktop_(desktop), m_(std::move(model)) {}

  template <class Fn>
  auto get(std::string_view call, Fn value) -> capture::Result<decltype(value())> {
    auto lock = desktop_.Lock();
    if (desktop_.Refused(call)) return std::unexpected(failure());
    return value();
  }

  capture::Result<std::int32_t> ProcessId() override { return get("ProcessId", [this] { return m_->pid; }); }
  capture::Result<std::string> Key() override { return get("Key", [this] { return capture::RuntimeKey(m_->runtimeId); }); }
  capture::Result<capture::FieldKind> Kind() override {
    return get("Kind", [this] { return m_->kind.value_or(capture::WindowsFieldKind(m_->controlType, m_->className, false)); });
  }
  capture::Result<std::string> RoleLabel() override {
    return get("RoleLabel", [this] { return capture::ControlTypeLabel(m_->controlType); });
  }
  capture::FieldQuirk Quirk() override {
    auto lock = desktop_.Lock();
    return m_->quirk.value_or(capture::WindowsFieldQuirk(m_->controlType, m_->className));
  }
  capture::Result<bool> IsPassword() override { return get("IsPassword", [this] { return m_->password; }); }
  capture::Result<bool> IsReadOnly() override {
    return get("IsReadOnly", [this] { return m_->field != nullptr && m_->field->readOnly; });
  }
  capture::Result<Rect> BoundingRectangle() override { return get("BoundingRectangle", [this] { return m_->bounds; }); }
  capture::Result<std::string> ClassName() override { return get("ClassName", [this] { return m_->className; }); }
  capture::Result<std::string> FrameworkId() override { return get("FrameworkId", [this] { return m_->frameworkId; }); }
  capture::Result<std::string> Name() override { return get("Name", [this] { return m_->name; }); }
  capture::Result<std::string> HelpText() override { return get("HelpText", [this] { return m_->helpText; }); }
  capture::Result<WindowHandle> NativeWindow() override { return get("NativeWindow", [this] { return m_->window; }); }

  std::unique_ptr<capture::TextEditPattern> TextEdit() override {
    auto lock = desktop_.Lock();
    if (!exposed() || !m_->field->textEditPattern) return nullptr;
    return std::make_unique<TextEditPattern>(desktop_, m_->field);
  }
  std::unique_ptr<capture::ValuePattern> Value() override {
    auto lock = desktop_.Lock();
    if (!exposed() || !m_->field->valuePattern) return nullptr;
    return std::make_unique<ValuePattern>(desktop_, m_->field);
  }
  std::unique_ptr<capture::TextPattern> Text() override {
    auto lock = desktop_.Lock();
    if (!exposed() || !m_->field->textPattern) return nullptr;
    return std::make_unique<TextPattern>(desktop_, m_->field);
  }
  std::unique_ptr<capture::LegacyPattern> Legacy() override {
    auto lock = desktop_.Lock();
    if (!m_->legacy) return nullptr;
    return std::make_unique<LegacyPattern>(desktop_, m_);
  }

 private:
  bool exposed() const { return m_->field && !m_->hidesText; }
  MemoryDesktop& desktop_;
  std::shared_ptr<ElementModel> m_;
};

class Automation final : public capture::Automation {
 public:
  explicit Automation(MemoryDesktop& desktop) : desktop_(desktop) {}
  capture::Result<std::unique_ptr<capture::Element>> FocusedElement() override {
    if (desktop_.onFocusedElement) desktop_.onFocusedElement();
    auto lock = desktop_.Lock();
    if (desktop_.Refused("FocusedElement")) return std::unexpected(failure());
    if (!desktop_.focused) return std::unique_ptr<capture::Element>();
    return std::unique_ptr<capture::Element>(std::make_unique<Element>(desktop_, desktop_.focused));
  }
  void SetDeadline(std::optional<base::TimePoint> deadline) override {
    auto lock = desktop_.Lock();
    desktop_.deadline = deadline;
  }
  void Service(base::Duration timeout) override { desktop_.ServiceEvents(timeout); }
  void Wake() override { desktop_.WakeService(); }

 private:
  MemoryDesktop& desktop_;
};

}  // namespace memory_detail

inline capture::Result<std::unique_ptr<capture::Automation>> MemoryDesktop::StartAutomation() {
  std::lock_guard lock(mu_);
  ++automationStarts;
  automationThread = std::this_thread::get_id();
  if (startError) return std::unexpected(*startError);
  return std::unique_ptr<capture::Automation>(std::make_unique<memory_detail::Automation>(*this));
}

inline std::optional<std::intptr_t> MemoryDesktop::SendMessage(WindowHandle window, std::uint32_t message,
                                                               std::uintptr_t wparam, std::intptr_t lparam) {
  std::lock_guard lock(mu_);
  auto it = windows.find(window);
  if (it == windows.end()) return std::nullopt;
  auto& w = it->second;
  if (w.hung || w.failingMessages.contains(message)) return std::nullopt;
  if (w.scintilla) return scintillaMessage(*w.scintilla, message, wparam, lparam);
  if (w.edit) {
    auto& f = *w.edit;
    auto n = static_cast<std::int64_t>(base::UTF16Length(f.text));
    if (message == 0x00B0) {  // EM_GETSEL
      auto lo = std::min<std::int64_t>(f.SelectionStart(), 0xFFFF);
      auto hi = std::min<std::int64_t>(f.SelectionEnd(), 0xFFFF);
      return static_cast<std::intptr_t>(lo | (hi << 16));
    }
    if (message == 0x00B1) {  // EM_SETSEL
      auto a = static_cast<std::int64_t>(wparam);
      auto b = static_cast<std::int64_t>(lparam);
      if (b < 0) b = n;
      f.anchor = std::clamp<std::int64_t>(a, 0, n);
      f.caret = std::clamp<std::int64_t>(b, 0, n);
      return 0;
    }
  }
  return 0;
}

inline std::optional<std::intptr_t> MemoryDesktop::scintillaMessage(ScintillaDocument& doc, std::uint32_t message,
                                                                    std::uintptr_t wparam, std::intptr_t lparam) {
  const std::string& b = doc.bytes;
  auto n = static_cast<std::int64_t>(b.size());
  // Line starts: 0 and every position after a LF.
  std::vector<std::int64_t> starts{0};
  for (std::int64_t i = 0; i < n; ++i) {
    if (b[static_cast<std::size_t>(i)] == '\n') starts.push_back(i + 1);
  }
  auto lineEnd = [&](std::size_t line) {
    auto e = line + 1 < starts.size() ? starts[line + 1] - 1 : n;
    if (line + 1 < starts.size() && e > starts[line] && b[static_cast<std::size_t>(e - 1)] == '\r') --e;
    return e;
  };
  switch (message) {
    case 2008: return static_cast<std::intptr_t>(doc.caret);   // SCI_GETCURRENTPOS
    case 2009: return static_cast<std::intptr_t>(doc.anchor);  // SCI_GETANCHOR
    case 2166: {                                               // SCI_LINEFROMPOSITION
      auto pos = std::min(static_cast<std::int64_t>(wparam), n);
      auto line = std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin() - 1;
      return static_cast<std::intptr_t>(line);
    }
    case 2167:  // SCI_POSITIONFROMLINE
      return wparam < starts.size() ? static_cast<std::intptr_t>(starts[wparam]) : -1;
    case 2136:  // SCI_GETLINEENDPOSITION
      return wparam < starts.size() ? static_cast<std::intptr_t>(lineEnd(wparam)) : -1;
    case 2137: return static_cast<std::intptr_t>(doc.codePage);  // SCI_GETCODEPAGE
    case 2140: return doc.readOnly ? 1 : 0;                      // SCI_GETREADONLY
    case 2643:                                                   // SCI_GETRANGEPOINTER
      if (static_cast<std::int64_t>(wparam) > n || lparam < 0 || static_cast<std::int64_t>(wparam) + lparam > n) return 0;
      return static_cast<std::intptr_t>(doc.address + wparam);
    case 2160:  // SCI_SETSEL
      doc.anchor = std::clamp<std::int64_t>(static_cast<std::int64_t>(wparam), 0, n);
      doc.caret = lparam < 0 ? n : std::clamp<std::int64_t>(lparam, 0, n);
      return 0;
    default: return 0;
  }
}

inline std::size_t MemoryDesktop::SendInput(std::span<const KeyRecord> records) {
  std::lock_guard lock(mu_);
  inputs.emplace_back(records.begin(), records.end());
  auto inserted = std::min(records.size(), inputLimit.value_or(records.size()));
  auto applied = records.first(inserted);
  auto field = focused ? focused->field : nullptr;
  if (field && field->slowSteps > 0 && !applied.empty()) {
    // The field takes the input in pieces, one every slowStep.
    std::vector<KeyRecord> copy(applied.begin(), applied.end());
    auto steps = static_cast<std::size_t>(field->slowSteps);
    auto piece = (copy.size() + steps - 1) / steps;
    for (std::size_t i = 0, k = 1; i < copy.size(); i += piece, ++k) {
      std::vector<KeyRecord> part(copy.begin() + static_cast<std::ptrdiff_t>(i),
                                  copy.begin() + static_cast<std::ptrdiff_t>(std::min(copy.size(), i + piece)));
      After(field->slowStep * static_cast<int>(k), [this, part] { ApplyKeys(part); });
    }
  } else {
    ApplyKeys(applied);
  }
  return inserted;
}

inline void MemoryDesktop::ApplyKeys(std::span<const KeyRecord> records) {
  std::lock_guard lock(mu_);
  for (const auto& r : records) {
    bool down = !(r.Flags & capture::kKeyUp);
    if (r.Flags & capture::kKeyUnicode) {
      if (!down) continue;
      char16_t u = r.Scan;
      if (memory_detail::highSurrogate(u)) {
        input_.pendingHigh = u;
        continue;
      }
      std::u16string units;
      if (memory_detail::lowSurrogate(u) && input_.pendingHigh) units.push_back(input_.pendingHigh);
      input_.pendingHigh = 0;
      units.push_back(u);
      insertUnits(units);
    } else if (r.VK == capture::kVKControl) {
      input_.ctrl = down;
    } else if (r.VK == capture::kVKBack && down) {
      backspace();
    } else if (down && input_.ctrl && (r.VK == 'C' || r.VK == 'L' || r.VK == 'V')) {
      chord(r.VK);
    }
  }
}

inline void MemoryDesktop::insertUnits(const std::u16string& units) {
  if (!focused) return;
  if (auto f = focused->field) {
    if (!f->acceptsInput) return;
    auto t = base::ToUTF16(f->text);
    auto a = std::clamp<std::int64_t>(f->SelectionStart(), 0, memory_detail::size16(t));
    auto b = std::clamp<std::int64_t>(f->SelectionEnd(), a, memory_detail::size16(t));
    t.replace(memory_detail::at(a), memory_detail::at(b - a), units);
    f->text = base::FromUTF16(t);
    f->anchor = f->caret = a + static_cast<std::int64_t>(units.size());
    return;
  }
  auto w = windows.find(focused->window);
  if (w == windows.end() || !w->second.scintilla) return;
  auto& d = *w->second.scintilla;
  auto bytes = base::FromUTF16(units);
  auto n = static_cast<std::int64_t>(d.bytes.size());
  auto a = std::clamp<std::int64_t>(std::min(d.anchor, d.caret), 0, n);
  auto b = std::clamp<std::int64_t>(std::max(d.anchor, d.caret), a, n);
  d.bytes.replace(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a), bytes);
  d.anchor = d.caret = a + static_cast<std::int64_t>(bytes.size());
}

inline void MemoryDesktop::backspace() {
  if (!focused) return;
  if (auto f = focused->field) {
    if (!f->acceptsInput) return;
    auto t = base::ToUTF16(f->text);
    auto a = std::clamp<std::int64_t>(f->SelectionStart(), 0, memory_detail::size16(t));
    auto b = std::clamp<std::int64_t>(f->SelectionEnd(), a, memory_detail::size16(t));
    if (a == b) a = memory_detail::prevChar(t, a);
    t.erase(memory_detail::at(a), memory_detail::at(b - a));
    f->text = base::FromUTF16(t);
    f->anchor = f->caret = a;
    return;
  }
  auto w = windows.find(focused->window);
  if (w == windows.end() || !w->second.scintilla) return;
  auto& d = *w->second.scintilla;
  auto n = static_cast<std::int64_t>(d.bytes.size());
  auto a = std::clamp<std::int64_t>(std::min(d.anchor, d.caret), 0, n);
  auto b = std::clamp<std::int64_t>(std::max(d.anchor, d.caret), a, n);
  if (a == b) {
    while (a > 0 && (static_cast<unsigned char>(d.bytes[static_cast<std::size_t>(a - 1)]) & 0xC0) == 0x80) --a;
    if (a > 0) --a;
  }
  d.bytes.erase(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a));
  d.anchor = d.caret = a;
}

inline void MemoryDesktop::chord(std::uint16_t key) {
  if (!focused || !focused->field) return;
  auto f = focused->field;
  if (!f->chords) return;
  auto t = base::ToUTF16(f->text);
  auto ls = memory_detail::lines(t);
  auto line = ls[memory_detail::lineOf(ls, std::clamp<std::int64_t>(f->caret, 0, memory_detail::size16(t)))];
  switch (key) {
    case 'C':
      if (f->SelectionEnd() > f->SelectionStart()) {
        clipboard.SetText(f->Selected());
      } else {
        clipboard.SetText(
            base::FromUTF16(t.substr(memory_detail::at(line.start), memory_detail::at(line.contentEnd - line.start))) +
            "\n");
      }
      break;
    case 'L':
      f->anchor = line.start;
      f->caret = line.end;
      break;
    case 'V':
      if (f->acceptsInput) insertUnits(base::ToUTF16(clipboard.Text()));
      break;
    default: break;
  }
}

// The clipboard.

inline bool MemoryClipboard::CreateWindow() {
  auto lock = desktop_.Lock();
  call("CreateWindow");
  if (createWindowFails) return false;
  ++windows;
  ++windowsCreated;
  return true;
}
inline void MemoryClipboard::DestroyWindow() {
  auto lock = desktop_.Lock();
  call("DestroyWindow");
  --windows;
}
inline bool MemoryClipboard::Open() {
  auto lock = desktop_.Lock();
  call("Open");
  if (HeldOpen()) return false;
  if (openFailures > 0) {
    --openFailures;
    return false;
  }
  open = true;
  ++opens;
  return true;
}
inline void MemoryClipboard::Close() {
  auto lock = desktop_.Lock();
  call("Close");
  open = false;
}
inline bool MemoryClipboard::Empty() {
  auto lock = desktop_.Lock();
  call("Empty");
  if (!open) return false;
  formats.clear();
  ++sequence;
  return true;
}
inline std::vector<std::uint32_t> MemoryClipboard::Formats() {
  auto lock = desktop_.Lock();
  call("Formats");
  std::vector<std::uint32_t> out;
  if (!open) return out;
  for (const auto& f : formats) out.push_back(f.first);
  return out;
}
inline bool MemoryClipboard::Available(std::uint32_t format) {
  auto lock = desktop_.Lock();
  call("Available");
  return std::any_of(formats.begin(), formats.end(), [&](const auto& f) { return f.first == format; });
}
inline std::optional<std::size_t> MemoryClipboard::Size(std::uint32_t format) {
  auto lock = desktop_.Lock();
  call("Size");
  if (!open || unreadable.contains(format)) return std::nullopt;
  for (const auto& f : formats) {
    if (f.first == format) return f.second.size();
  }
  return std::nullopt;
}
inline std::optional<std::string> MemoryClipboard::Data(std::uint32_t format) {
  auto lock = desktop_.Lock();
  call("Data");
  if (!open || unreadable.contains(format)) return std::nullopt;
  for (const auto& f : formats) {
    if (f.first == format) return f.second;
  }
  return std::nullopt;
}
inline bool MemoryClipboard::SetData(std::uint32_t format, std::string_view bytes) {
  auto lock = desktop_.Lock();
  call("SetData");
  if (!open || setFails) return false;
  auto it = std::find_if(formats.begin(), formats.end(), [&](const auto& f) { return f.first == format; });
  if (it != formats.end()) {
    it->second = std::string(bytes);
  } else {
    formats.emplace_back(format, std::string(bytes));
  }
  ++sequence;
  return true;
}
inline std::uint32_t MemoryClipboard::SequenceNumber() {
  auto lock = desktop_.Lock();
  call("SequenceNumber");
  return sequence;
}
inline std::uint32_t MemoryClipboard::RegisterFormat(std::string_view name) {
  auto lock = desktop_.Lock();
  call("RegisterFormat");
  auto it = registered.find(name);
  if (it == registered.end()) {
    it = registered.emplace(std::string(name), static_cast<std::uint32_t>(0xC100 + registered.size())).first;
  }
  return it->second;
}
inline std::optional<std::string> MemoryClipboard::Registered(std::string_view name) const {
  auto lock = desktop_.Lock();
  auto it = registered.find(name);
  if (it == registered.end()) return std::nullopt;
  for (const auto& f : formats) {
    if (f.first == it->second) return f.second;
  }
  return std::nullopt;
}
inline bool MemoryClipboard::HeldOpen() {
  auto lock = desktop_.Lock();
  return desktop_.Now() < heldOpenUntil;
}
inline void MemoryClipboard::Pump(base::Duration duration) {
  call("Pump");
  desktop_.Sleep(duration);
}
inline void MemoryClipboard::SetText(std::string_view text) {
  auto lock = desktop_.Lock();
  formats.clear();
  formats.emplace_back(capture::kCFUnicodeText, UnicodeBytes(text));
  sequence += 2;
}
inline std::string MemoryClipboard::Text() const {
  auto lock = desktop_.Lock();
  for (const auto& f : formats) {
    if (f.first == capture::kCFUnicodeText) return FromUnicodeBytes(f.second);
  }
  return {};
}
inline void MemoryClipboard::HoldOpen(base::Duration duration) {
  auto lock = desktop_.Lock();
  heldOpenUntil = desktop_.Now() + duration;
}

}  // namespace quillmere::testing
