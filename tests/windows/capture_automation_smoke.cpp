// The accessibility adapter of capture under Wine: starting UI Automation fails cleanly where the
// system lacks it, Notepad's Edit control is read through MSAA, and a console's screen buffer is
// read row by row around its cursor.

#include <windows.h>

#include <objbase.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "capture/windows/automation.hpp"
#include "capture/windows/com.hpp"
#include "capture/windows/uia.hpp"
#include "smoke.hpp"

namespace {

using namespace quillmere;
using capture::Endpoint;
using capture::TextUnit;

std::string errorText(const capture::Error& e) { return e.key.empty() ? e.message : e.key + " (" + e.message + ")"; }

void startAutomation() {
  // On a thread of its own, as the capture worker does it.
  bool returned = false;
  std::optional<capture::Error> failed;
  std::thread worker([&] {
    auto started = capture::StartWindowsAutomation();
    if (started) {
      smoke::Note("UI Automation is available here");
      smoke::Check((*started)->FocusedElement().has_value(), "the focused element can be asked for");
    } else {
      failed = started.error();
    }
    returned = true;
  });
  worker.join();
  if (!smoke::Check(returned, "UI Automation start returns") || !failed) return;
  smoke::Note("start: " + errorText(*failed));
  // The catalogs are not built here, so the error's text is its key; the system's answer:
  void* object = nullptr;
  const HRESULT hr = CoCreateInstance(capture::uia::kClassAutomation, nullptr, CLSCTX_INPROC_SERVER,
                                      capture::uia::kIIDAutomation, &object);
  smoke::Note("CoCreateInstance(CUIAutomation): HRESULT 0x" + capture::windows::HexResult(hr, true));
  if (object != nullptr) static_cast<IUnknown*>(object)->Release();
  smoke::Check(failed->Is("error.uiaInit"), "without UI Automation the start fails with error.uiaInit");
}

void notepadThroughMsaa() {
  HANDLE notepad = smoke::Start(L"notepad.exe");
  if (!smoke::Check(notepad != nullptr, "notepad starts")) return;
  const DWORD pid = GetProcessId(notepad);
  HWND top = nullptr;
  smoke::WaitFor([&] { return (top = smoke::TopWindowOf(pid, L"Notepad")) != nullptr; });
  HWND edit = top == nullptr ? nullptr : FindWindowExW(top, nullptr, L"Edit", nullptr);
  if (smoke::Check(edit != nullptr, "notepad has an Edit control")) {
    SetForegroundWindow(top);
    smoke::Check(smoke::WaitFor([&] { return GetForegroundWindow() == top; }), "notepad is in the foreground");
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"hello"));

    auto legacy = capture::MsaaLegacyFromWindow(reinterpret_cast<capture::WindowHandle>(edit));
    if (smoke::Check(legacy != nullptr, "the Edit control has an MSAA object")) {
      auto role = legacy->Role();
      smoke::Check(role && *role == capture::kRoleSystemText, "its role is text (42)");
      auto state = legacy->State();
      smoke::Check(state && (*state & (capture::kStateProtected | capture::kStateReadOnly)) == 0,
                   "it is neither protected nor read-only");
      auto value = legacy->Value();
      smoke::Check(value && *value == "hello", "its value is the text put into it");
      if (value && *value != "hello") smoke::Note("value: " + *value);

      // The state is asked afresh each time.
      SendMessageW(edit, EM_SETREADONLY, TRUE, 0);
      state = legacy->State();
      smoke::Check(state && (*state & capture::kStateReadOnly) != 0, "a read-only Edit reports the read-only state");
    }
  }
  smoke::Check(capture::MsaaLegacyFromWindow(0) == nullptr, "no window has no MSAA object");
  smoke::Check(!capture::ConsoleTextPattern(static_cast<std::int32_t>(pid)),
               "a process without a console has no console text");
  TerminateProcess(notepad, 0);
  CloseHandle(notepad);
}

// Types text into a console's input as keys; "\r" is Enter.
bool typeInto(DWORD pid, const std::wstring& text) {
  if (!AttachConsole(pid)) return false;
  HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  bool ok = input != INVALID_HANDLE_VALUE;
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    INPUT_RECORD keys[2] = {};
    for (int k = 0; k < 2; ++k) {
      keys[k].EventType = KEY_EVENT;
      keys[k].Event.KeyEvent.bKeyDown = k == 0;
      keys[k].Event.KeyEvent.wRepeatCount = 1;
      keys[k].Event.KeyEvent.wVirtualKeyCode = text[i] == L'\r' ? VK_RETURN : 0;
      keys[k].Event.KeyEvent.uChar.UnicodeChar = text[i];
    }
    DWORD written = 0;
    ok = WriteConsoleInputW(input, keys, 2, &written) && written == 2;
  }
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  FreeConsole();
  return ok;
}

std::string trimmed(std::string row) {
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

// One reading of a console, as the terminal reader goes through it: the caret's line, the
// caret's column in it, and the rows above.
struct ConsoleReading {
  std::unique_ptr<capture::TextPattern> pattern;
  std::unique_ptr<capture::TextRange> caret;
  std::unique_ptr<capture::TextRange> line;

  static std::optional<ConsoleReading> Of(std::int32_t pid) {
    ConsoleReading r;
    auto pattern = capture::ConsoleTextPattern(pid);
    if (!pattern) return std::nullopt;
    r.pattern = std::move(*pattern);
    auto selection = r.pattern->Selection();
    if (!selection || selection->size() != 1 || !(*selection)[0]) return std::nullopt;
    r.caret = std::move((*selection)[0]);
    auto line = r.caret->Clone();
    if (!line || !*line || !(*line)->ExpandToEnclosingUnit(TextUnit::Line)) return std::nullopt;
    r.line = std::move(*line);
    return r;
  }

  // The caret's row up to the caret.
  std::optional<std::string> Head() const {
    auto head = line->Clone();
    if (!head || !(*head)->MoveEndpointByRange(Endpoint::End, *caret, Endpoint::Start)) return std::nullopt;
    auto text = (*head)->Text(100001);
    if (!text) return std::nullopt;
    return *text;
  }

  // The row offset rows from the caret's, without its line break; nullopt when it cannot be had.
  std::optional<std::string> Row(int offset) const {
    auto clone = line->Clone();
    if (!clone || !*clone) return std::nullopt;
    if (offset != 0) {
      auto moved = (*clone)->Move(TextUnit::Line, offset);
      if (!moved || *moved != offset || !(*clone)->ExpandToEnclosingUnit(TextUnit::Line)) return std::nullopt;
    }
    auto text = (*clone)->Text(100001);
    if (!text || !text->ends_with("\r\n")) return std::nullopt;
    return text->substr(0, text->size() - 2);
  }
};

void consoleRows() {
  std::wstring commandLine = L"cmd.exe";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!smoke::Check(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                                   nullptr, &startup, &process) != FALSE,
                    "cmd starts in a console of its own")) {
    return;
  }
  CloseHandle(process.hThread);
  const auto pid = static_cast<std::int32_t>(process.dwProcessId);
  auto head = [&]() -> std::optional<std::string> {
    auto reading = ConsoleReading::Of(pid);
    return reading ? reading->Head() : std::nullopt;
  };

  std::optional<std::string> prompt;
  smoke::WaitFor([&] { return (prompt = head()) && prompt->ends_with(">"); });
  if (!smoke::Check(prompt && prompt->ends_with(">"), "the console shows the prompt with the cursor behind it")) {
    TerminateProcess(process.hProcess, 0);
    CloseHandle(process.hProcess);
    return;
  }
  smoke::Note("prompt: " + *prompt);
  smoke::Check(GetConsoleWindow() == nullptr, "reading leaves this process detached from the console");

  // A command typed without Enter stands behind the prompt, up to the caret.
  std::optional<std::string> typed;
  smoke::Check(typeInto(process.dwProcessId, L"echo quill") &&
                   smoke::WaitFor([&] { return (typed = head()) && *typed == *prompt + "echo quill"; }),
               "the caret's row up to the caret is the prompt and the typed command");
  if (typed) smoke::Note("caret row: " + *typed);

  // Run it, then type a command longer than a row: it wraps onto the caret's row.
  const std::string longCommand = "echo " + std::string(90, 'x');
  smoke::Check(typeInto(process.dwProcessId, L"\r" + base::Wide(longCommand)) && smoke::WaitFor([&] {
                 return (typed = head()) && typed->ends_with("xxx") && !typed->starts_with(*prompt);
               }),
               "a long command wraps onto the next row");

  auto reading = ConsoleReading::Of(pid);
  if (!smoke::Check(reading.has_value(), "the console is read again")) {
    TerminateProcess(process.hProcess, 0);
    CloseHandle(process.hProcess);
    return;
  }
  auto here = reading->Head();
  auto wrapped = reading->Row(-1);
  smoke::Check(wrapped && !wrapped->empty() && wrapped->back() == 'x',
               "the row above is full: it ends in the command's text at its last cell");
  smoke::Check(wrapped && here && *wrapped + *here == *prompt + longCommand,
               "the full row and the caret's row up to the caret join to the prompt and the command");
  // Above the wrapped command: cmd's blank line after the output of the first command, that
  // output, and the first command behind its prompt.
  auto blank = reading->Row(-2), output = reading->Row(-3), first = reading->Row(-4);
  smoke::Check(blank && trimmed(*blank).empty() && output && trimmed(*output) == "quill" && first &&
                   trimmed(*first) == *prompt + "echo quill",
               "moving up by lines reads the rows above, one by one");
  if (output) smoke::Note("three rows up: '" + trimmed(*output) + "'");

  // Moving far up stops at the first row and says how far it went.
  auto top = reading->line->Clone();
  auto moved = top ? (*top)->Move(TextUnit::Line, -100000) : capture::Result<int>(0);
  smoke::Check(moved && *moved <= -4 && *moved > -100000, "a move past the first row stops there");
  auto order =
      top ? (*top)->CompareEndpoints(Endpoint::Start, *reading->line, Endpoint::Start) : capture::Result<int>(0);
  smoke::Check(order && *order < 0, "the first row lies before the caret's row");

  // Ctrl+C in a console that capture has read reaches this process while it is attached; it must
  // not end it. A handler of the smoke's own runs first and passes the event on.
  static std::atomic<bool> seen{false};
  SetConsoleCtrlHandler(
      [](DWORD event) -> BOOL {
        if (event == CTRL_C_EVENT) seen = true;
        return FALSE;
      },
      TRUE);
  if (AttachConsole(process.dwProcessId)) {
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    smoke::Check(smoke::WaitFor([] { return seen.load(); }), "Ctrl+C in the console reaches this process");
    FreeConsole();
    smoke::Check(true, "and this process is still running after it");
  } else {
    smoke::Check(false, "this process attaches to the console to press Ctrl+C there");
  }

  TerminateProcess(process.hProcess, 0);
  CloseHandle(process.hProcess);
}

}  // namespace

int main() {
  // Console text is read by attaching to the other console, which a process can do only while it
  // has none of its own.
  FreeConsole();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  startAutomation();
  notepadThroughMsaa();
  consoleRows();
  CoUninitialize();
  return smoke::Finish();
}
