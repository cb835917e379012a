// The Windows capture desktop under Wine, against Notepad and the real clipboard: Unicode typing
// and chords reach the focused Edit, messages to it go through the port, the focused window and
// its process are named, process memory and code pages are read, and the clipboard is saved,
// replaced and put back with an image in it.

#include "smoke.hpp"
// The port's method name, not the Windows headers' macro.
#undef SendMessage

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity.hpp"
#include "capture/windows/desktop.hpp"

namespace {

using namespace quillmere;
using capture::WindowHandle;

WindowHandle handle(HWND window) { return reinterpret_cast<WindowHandle>(window); }

std::string editText(capture::Desktop& desktop, HWND edit) {
  wchar_t buffer[512] = {};
  auto copied = desktop.SendMessage(handle(edit), WM_GETTEXT, 512, reinterpret_cast<std::intptr_t>(buffer));
  if (!copied || *copied < 0) return "<no answer>";
  return base::Narrow(std::wstring_view(buffer, static_cast<std::size_t>(*copied)));
}

// EM_GETSEL's start and end.
std::pair<int, int> selection(capture::Desktop& desktop, HWND edit) {
  auto answer = desktop.SendMessage(handle(edit), EM_GETSEL, 0, 0);
  if (!answer) return {-1, -1};
  return {static_cast<int>(*answer & 0xFFFF), static_cast<int>((*answer >> 16) & 0xFFFF)};
}

std::string show(std::pair<int, int> range) {
  return std::to_string(range.first) + ".." + std::to_string(range.second);
}

// A low-level keyboard hook on a thread of its own, as the input hooks have it, counting the
// injected keys that carry our own mark and those that do not.
class keyWatch {
 public:
  keyWatch() {
    thread_ = std::thread([this] {
      HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &keyWatch::onKey, GetModuleHandleW(nullptr), 0);
      threadId_ = GetCurrentThreadId();
      ready_ = hook != nullptr ? 1 : -1;
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      }
      if (hook != nullptr) UnhookWindowsHookEx(hook);
    });
    smoke::WaitFor([this] { return ready_ != 0; });
  }
  ~keyWatch() {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  bool Ready() const { return ready_ == 1; }
  static inline std::atomic<int> Own{0};
  static inline std::atomic<int> Other{0};

 private:
  static LRESULT CALLBACK onKey(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION) {
      const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
      if ((key->flags & LLKHF_INJECTED) != 0 && key->dwExtraInfo == activity::kOwnInput) {
        ++Own;
      } else {
        ++Other;
      }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }
  std::thread thread_;
  std::atomic<DWORD> threadId_{0};
  std::atomic<int> ready_{0};
};

void checkNotepad(capture::Desktop& desktop) {
  HANDLE notepad = smoke::Start(L"notepad.exe");
  if (!smoke::Check(notepad != nullptr, "notepad starts")) return;
  const DWORD pid = GetProcessId(notepad);
  HWND top = nullptr;
  smoke::WaitFor([&] { return (top = smoke::TopWindowOf(pid, L"Notepad")) != nullptr; });
  HWND edit = top != nullptr ? FindWindowExW(top, nullptr, L"Edit", nullptr) : nullptr;
  if (!smoke::Check(edit != nullptr, "notepad shows its window with an Edit child")) {
    TerminateProcess(notepad, 0);
    CloseHandle(notepad);
    return;
  }

  SetForegroundWindow(top);
  if (!smoke::WaitFor([&] { return GetForegroundWindow() == top; }, std::chrono::seconds(3))) {
    wchar_t title[256] = {};
    GetWindowTextW(top, title, 256);
    smoke::Note("focusing Notepad through the window manager");
    smoke::RunHost("xdotool search --sync --onlyvisible --name '" + base::Narrow(title) +
                   "' windowactivate --sync windowfocus --sync");
  }
  smoke::Check(smoke::WaitFor([&] { return desktop.ForegroundWindow() == handle(top); }),
               "ForegroundWindow is Notepad's window");
  smoke::Check(desktop.WindowProcessId(handle(top)) == static_cast<std::int32_t>(pid),
               "WindowProcessId gives Notepad's process");
  smoke::Check(desktop.WindowClassName(handle(edit)) == "Edit", "WindowClassName of the child is Edit");
  const std::string path = desktop.ExecutablePath(static_cast<std::int32_t>(pid));
  std::string name = path.substr(path.find_last_of('\\') + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  smoke::Check(name == "notepad.exe", "ExecutablePath ends with notepad.exe: " + path);
  // Wine gives every process of the prefix the same token (an elevated one under Wine 8): what
  // matters to the reader is that Notepad has no rights this process lacks.
  const bool notepadElevated = desktop.Elevated(static_cast<std::int32_t>(pid));
  const bool selfElevated = desktop.Elevated(desktop.CurrentProcessId());
  smoke::Check(notepadElevated == selfElevated && !desktop.Elevated(0x7FFFFFF0),
               std::string("Notepad runs with this process's rights (elevated: ") + (notepadElevated ? "yes" : "no") +
                   ", this process " + (selfElevated ? "yes" : "no") + "); a process that cannot be opened is not elevated");
  smoke::Check(desktop.ExecutablePath(0).empty() && desktop.WindowProcessId(0) == 0,
               "no process and no window give empty answers");

  // One piece of input of characters outside the keyboard layout, then backspaces before more.
  {
    keyWatch watch;
    smoke::Check(watch.Ready(), "a low-level keyboard hook is in place");
    smoke::Check(desktop.Keys().Type(0, "你好世界"), "Type is accepted");
    // Four characters, each a key down and a key up.
    const bool seen = smoke::WaitFor([] { return keyWatch::Own >= 8; });
    smoke::Check(seen && keyWatch::Other == 0, "the hook sees every typed key marked as ours (" +
                                                  std::to_string(keyWatch::Own) + " ours, " +
                                                  std::to_string(keyWatch::Other) + " others)");
  }
  // The text is read once more after the wait for the line of the check.
  const auto shows = [&](const std::string& text, const std::string& what) {
    const bool held = smoke::WaitFor([&] { return editText(desktop, edit) == text; });
    smoke::Check(held, what + ": " + editText(desktop, edit));
  };
  shows("你好世界", "typed text reads back through WM_GETTEXT");
  smoke::Check(desktop.Keys().Type(2, "朋友"), "Type with backspaces is accepted");
  shows("你好朋友", "two backspaces remove two characters before the new ones");

  smoke::Check(desktop.SendMessage(handle(edit), EM_SETSEL, 0, 2).has_value(), "EM_SETSEL is delivered");
  smoke::Check(selection(desktop, edit) == std::pair(0, 2), "EM_GETSEL gives the selection: " +
                                                                show(selection(desktop, edit)));
  static const wchar_t replacement[] = L"Hi ";
  smoke::Check(desktop.SendMessage(handle(edit), EM_REPLACESEL, TRUE, reinterpret_cast<std::intptr_t>(replacement))
                   .has_value(),
               "EM_REPLACESEL is delivered");
  shows("Hi 朋友", "the selection is replaced");

  smoke::Check(desktop.Keys().Chord({capture::Key::Control, capture::Key::A}), "Ctrl+A is accepted");
  const bool all = smoke::WaitFor([&] { return selection(desktop, edit) == std::pair(0, 5); });
  smoke::Check(all, "Ctrl+A selects everything: " + show(selection(desktop, edit)));
  smoke::Check(!desktop.Keys().ModifiersHeld(), "no modifier is held after the chord");

  // The editor's own copy and paste, as the clipboard route drives them.
  if (auto session = desktop.SystemClipboard().Open(); smoke::Check(session.has_value(), "a clipboard session opens")) {
    auto& clipboard = **session;
    const auto before = clipboard.Sequence();
    smoke::Check(desktop.Keys().Chord({capture::Key::Control, capture::Key::C}), "Ctrl+C is accepted");
    const bool copied = smoke::WaitFor([&] {
      clipboard.Pump(std::chrono::milliseconds(15));
      return clipboard.Sequence() != before;
    });
    smoke::Check(copied && clipboard.Text() == "Hi 朋友", "Ctrl+C copies the selection: " + clipboard.Text());
    smoke::Check(!clipboard.SetText("粘贴 text"), "SetText");
    clipboard.WaitIdle();
    smoke::Check(desktop.Keys().Chord({capture::Key::Control, capture::Key::V}), "Ctrl+V is accepted");
    shows("粘贴 text", "Ctrl+V pastes the clipboard's text over the selection");
  }

  auto caret = desktop.Caret();
  smoke::Check(caret && caret->window == handle(edit), "the system caret is in Notepad's Edit");
  auto rect = desktop.WindowRect(handle(top));
  smoke::Check(rect && rect->Width > 0 && rect->Height > 0, "WindowRect has a size");
  smoke::Check(desktop.ClientOrigin(handle(edit)).has_value(), "ClientOrigin of the Edit");
  auto monitor = desktop.WindowMonitorDpi(handle(edit));
  auto dpi = rect ? desktop.MonitorDpi(static_cast<int>(rect->X), static_cast<int>(rect->Y),
                                       static_cast<int>(rect->X + rect->Width), static_cast<int>(rect->Y + rect->Height))
                  : std::nullopt;
  smoke::Note("monitor DPI " + (dpi ? std::to_string(dpi->x) + "x" + std::to_string(dpi->y) : "none") +
              ", window monitor DPI " + (monitor ? std::to_string(monitor->x) : "none") + ", window DPI " +
              std::to_string(desktop.WindowDpi(handle(edit))));
  smoke::Check(dpi && dpi->x > 0 && dpi->y > 0 && monitor && monitor->x == dpi->x,
               "the monitor's DPI is known, the same for the window's monitor");

  TerminateProcess(notepad, 0);
  CloseHandle(notepad);
}

void checkMemoryAndCodePages(capture::Desktop& desktop) {
  static const char known[] = "quillmere memory \x01\x02\x03";
  const auto self = desktop.CurrentProcessId();
  smoke::Check(desktop.ReadMemory(self, reinterpret_cast<std::uintptr_t>(known), sizeof known) ==
                   std::string(known, sizeof known),
               "ReadMemory of this process reads a known buffer");
  smoke::Check(!desktop.ReadMemory(self, 0x10, 16).has_value(), "ReadMemory of an unmapped address gives nothing");

  struct Case {
    std::string bytes;
    std::uint32_t codePage;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"a\xFF" "b", 65001, "a\xEF\xBF\xBD" "b"},           // an invalid byte becomes U+FFFD
           {"\xE4\xBD\xA0\xE5\xA5\xBD", 65001, "你好"},
           {"plain", 0, "plain"},                              // the system's ANSI code page
           {"\xC4\xE3\xBA\xC3", 936, "你好"},                  // GBK
           {"", 65001, ""},
       }) {
    const std::string got = desktop.DecodeCodePage(c.bytes, c.codePage);
    smoke::Check(got == c.text, "DecodeCodePage " + std::to_string(c.codePage) + " gives \"" + got + "\"");
  }
}

// A clipboard window of the test's own, standing for another program.
struct otherProgram {
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ~otherProgram() { DestroyWindow(window); }

  template <class Fill>
  bool put(Fill fill) {
    if (!OpenClipboard(window)) return false;
    EmptyClipboard();
    const bool ok = fill();
    CloseClipboard();
    return ok;
  }
};

// Another program's thread that holds the clipboard open for a while (until it is destroyed at
// the latest).
class clipboardHolder {
 public:
  explicit clipboardHolder(std::chrono::milliseconds hold) {
    thread_ = std::thread([this, hold] {
      otherProgram program;
      held_ = OpenClipboard(program.window) != FALSE ? 1 : -1;
      const auto until = std::chrono::steady_clock::now() + hold;
      while (!release_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (held_ == 1) CloseClipboard();
    });
    smoke::WaitFor([this] { return held_ != 0; });
    smoke::Check(held_ == 1, "another program opens the clipboard");
  }
  ~clipboardHolder() {
    release_ = true;
    thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<int> held_{0};
  std::atomic<bool> release_{false};
};

HGLOBAL block(const void* bytes, std::size_t size) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  if (memory == nullptr) return nullptr;
  std::memcpy(GlobalLock(memory), bytes, size);
  GlobalUnlock(memory);
  return memory;
}

// The bytes of a clipboard format as another program sees them; empty when missing.
std::string formatBytes(HWND window, UINT format) {
  std::string bytes;
  if (!OpenClipboard(window)) return bytes;
  if (HANDLE data = GetClipboardData(format)) {
    if (const void* p = GlobalLock(data)) {
      bytes.assign(static_cast<const char*>(p), GlobalSize(data));
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return bytes;
}

// A 2x2 device-independent bitmap of 32 bits per pixel.
std::string smallDib() {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = 2;
  header.biHeight = 2;
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  const std::uint32_t pixels[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0x00123456};
  std::string dib(reinterpret_cast<const char*>(&header), sizeof header);
  dib.append(reinterpret_cast<const char*>(pixels), sizeof pixels);
  return dib;
}

void checkClipboard(capture::Desktop& desktop) {
  otherProgram other;
  const std::wstring userText = L"the user's text 你好";
  const std::string dib = smallDib();
  smoke::Check(other.put([&] {
    return SetClipboardData(CF_UNICODETEXT, block(userText.c_str(), (userText.size() + 1) * sizeof(wchar_t))) &&
           SetClipboardData(CF_DIB, block(dib.data(), dib.size()));
  }),
               "another program puts text and an image on the clipboard");

  {
    auto session = desktop.SystemClipboard().Open();
    if (!smoke::Check(session.has_value(), "a clipboard session opens")) return;
    auto& clipboard = **session;
    const auto before = clipboard.Sequence();
    auto tooSmall = clipboard.Save(16);
    smoke::Check(!tooSmall && tooSmall.error().Is("error.clipboardFallback") && clipboard.Sequence() == before,
                 "Save over the size limit fails and leaves the clipboard alone");

    auto saved = clipboard.Save(1 << 20);
    if (!smoke::Check(saved.has_value(), "Save of text and an image")) return;
    smoke::Check(clipboard.Text() == base::Narrow(userText), "Text gives the user's text");

    smoke::Check(!clipboard.SetText("x"), "SetText");
    smoke::Check(clipboard.Text() == "x", "Text gives what was set");
    smoke::Check(clipboard.Sequence() != before, "the sequence number changed");
    smoke::Check(!IsClipboardFormatAvailable(CF_DIB), "the set text is the clipboard's only content");
    // Marked, as another program sees it, so that clipboard history, monitors and the cloud
    // clipboard leave it alone.
    for (const wchar_t* name : {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
                                L"CanUploadToCloudClipboard"}) {
      const std::string value = formatBytes(other.window, RegisterClipboardFormatW(name));
      smoke::Check(value.size() >= 4 && value.compare(0, 4, std::string(4, '\0')) == 0,
                   "the set text carries " + base::Narrow(name) + " = 0 (" + std::to_string(value.size()) + " bytes)");
    }

    const auto started = std::chrono::steady_clock::now();
    clipboard.WaitIdle();
    smoke::Check(std::chrono::steady_clock::now() - started < std::chrono::milliseconds(400),
                 "WaitIdle returns soon while nobody holds the clipboard");

    smoke::Check(!clipboard.Restore(**saved), "Restore");
  }
  // The session and its window are gone; what it put back stays.
  const std::string text = formatBytes(other.window, CF_UNICODETEXT);
  smoke::Check(text.size() >= userText.size() * 2 &&
                   std::memcmp(text.data(), userText.data(), userText.size() * 2) == 0,
               "the user's text is back");
  const std::string image = formatBytes(other.window, CF_DIB);
  smoke::Check(image.size() >= dib.size() && image.compare(sizeof(BITMAPINFOHEADER), 16, dib, sizeof(BITMAPINFOHEADER),
                                                           16) == 0,
               "the image's pixels are back (" + std::to_string(image.size()) + " bytes)");

  // Another program holding the clipboard open: a session waits for it and tries again.
  {
    auto session = desktop.SystemClipboard().Open();
    if (!smoke::Check(session.has_value(), "a clipboard session opens")) return;
    auto& clipboard = **session;
    {
      clipboardHolder holder(std::chrono::hours(1));
      const auto started = std::chrono::steady_clock::now();
      clipboard.WaitIdle();
      const auto waited = std::chrono::steady_clock::now() - started;
      smoke::Check(waited >= std::chrono::milliseconds(450) && waited < std::chrono::milliseconds(1000),
                   "WaitIdle waits about 500 ms while another program holds the clipboard open");
      auto failed = clipboard.SetText("held");
      smoke::Check(failed && failed->Is("error.clipboardFallback"), "SetText gives up while it stays held");
    }
    {
      clipboardHolder holder(std::chrono::milliseconds(150));
      smoke::Check(!clipboard.SetText("after a wait") && clipboard.Text() == "after a wait",
                   "SetText succeeds once the other program lets go");
    }
  }

  // A password manager's content, marked for no monitor or no history, is not saved.
  const std::wstring password = L"hunter2";
  for (const wchar_t* mark : {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory"}) {
    const DWORD no = 0;
    smoke::Check(other.put([&] {
      return SetClipboardData(CF_UNICODETEXT, block(password.c_str(), (password.size() + 1) * sizeof(wchar_t))) &&
             SetClipboardData(RegisterClipboardFormatW(mark), block(&no, sizeof no));
    }),
                 "a password manager puts a password on the clipboard, marked with " + base::Narrow(mark));
    auto session = desktop.SystemClipboard().Open();
    if (!smoke::Check(session.has_value(), "a clipboard session opens")) return;
    const auto before = GetClipboardSequenceNumber();
    auto saved = (*session)->Save(1 << 20);
    smoke::Check(!saved && saved.error().Is("error.clipboardSecret") && GetClipboardSequenceNumber() == before,
                 "a password is not saved, and the clipboard keeps it");
  }

  // A metafile is no memory block: such a clipboard is not saved.
  smoke::Check(other.put([&] {
    HDC dc = CreateEnhMetaFileW(nullptr, nullptr, nullptr, nullptr);
    return dc != nullptr && SetClipboardData(CF_ENHMETAFILE, CloseEnhMetaFile(dc));
  }),
               "another program puts a metafile on the clipboard");
  auto session = desktop.SystemClipboard().Open();
  if (!smoke::Check(session.has_value(), "a second clipboard session opens")) return;
  auto saved = (*session)->Save(1 << 20);
  smoke::Check(!saved && saved.error().Is("error.clipboardFallback"), "a metafile cannot be saved");
}

}  // namespace

int main() {
  capture::windows::WindowsDesktop desktop;
  checkNotepad(desktop);
  checkMemoryAndCodePages(desktop);
  checkClipboard(desktop);
  return smoke::Finish();
}
