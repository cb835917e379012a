// The global shortcuts under Wine: the program's two chords pressed on the X display while
// Notepad has the keyboard run their own actions on the shortcuts' thread; a chord already held,
// by the same shortcuts or by another holder, and a malformed accelerator are refused with a
// text that says so; closing the shortcuts gives their chords back.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/shortcuts.hpp"
#include "smoke.hpp"

namespace {

using namespace quillmere;
using namespace std::chrono_literals;

bool contains(const std::optional<std::string>& text, std::string_view part) {
  return text && text->find(part) != std::string::npos;
}

bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

int main() {
  HANDLE notepad = smoke::Start(L"notepad.exe");
  HWND editor = nullptr;
  smoke::WaitFor([&] { return (editor = smoke::TopWindowOf(GetProcessId(notepad), L"Notepad")) != nullptr; });
  if (!smoke::Check(editor != nullptr, "notepad shows its window")) return smoke::Finish();
  SetForegroundWindow(editor);
  smoke::Check(smoke::WaitFor([&] { return GetForegroundWindow() == editor; }, 5s), "notepad is the foreground window");

  auto opened = app::OpenGlobalShortcuts();
  if (!smoke::Check(opened.has_value(), "the shortcuts open" + (opened ? std::string() : ": " + opened.error()))) {
    return smoke::Finish();
  }
  auto shortcuts = std::move(*opened);

  std::atomic<int> translate{0}, toggle{0};
  std::atomic<DWORD> actionThread{0};
  const auto registered = shortcuts->Register("CommandOrControl+Shift+Y", [&] {
    actionThread = GetCurrentThreadId();
    ++translate;
  });
  smoke::Check(!registered, "Ctrl+Shift+Y registers" + (registered ? ": " + *registered : std::string()));
  const auto second = shortcuts->Register("CommandOrControl+Alt+Shift+P", [&] { ++toggle; });
  smoke::Check(!second, "Ctrl+Alt+Shift+P registers" + (second ? ": " + *second : std::string()));

  smoke::Check(smoke::RunHost("xdotool key ctrl+shift+y"), "xdotool presses Ctrl+Shift+Y");
  smoke::Check(smoke::WaitFor([&] { return translate == 1; }, 5s), "Ctrl+Shift+Y runs its action");
  smoke::Check(actionThread != 0 && actionThread != GetCurrentThreadId(), "the action runs on the shortcuts' thread");
  smoke::Check(smoke::RunHost("xdotool key ctrl+alt+shift+p"), "xdotool presses Ctrl+Alt+Shift+P");
  smoke::Check(smoke::WaitFor([&] { return toggle == 1; }, 5s) && translate == 1,
               "Ctrl+Alt+Shift+P runs its own action and not the other");

  // Held down, the chord acts once however often the key repeats (the repeats are counted by a
  // keyboard hook of this test's own, on a thread with a message loop).
  static std::atomic<int> yDowns{0};
  std::atomic<DWORD> hookThreadId{0};
  std::thread hookThread([&] {
    MSG msg{};
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    HHOOK hook = SetWindowsHookExW(
        WH_KEYBOARD_LL,
        [](int code, WPARAM wParam, LPARAM lParam) -> LRESULT {
          const auto& k = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
          if (code == HC_ACTION && k.vkCode == 'Y' && (wParam == WM_KEYDOWN || wParam == WM_SYSKEYDOWN)) ++yDowns;
          return CallNextHookEx(nullptr, code, wParam, lParam);
        },
        GetModuleHandleW(nullptr), 0);
    hookThreadId = GetCurrentThreadId();
    while (hook != nullptr && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    if (hook != nullptr) UnhookWindowsHookEx(hook);
  });
  smoke::WaitFor([&] { return hookThreadId != 0; });
  const int before = translate;
  smoke::RunHost("xdotool keydown ctrl+shift+y");
  const bool repeated = smoke::WaitFor([&] { return yDowns >= 4; }, 5s);
  smoke::RunHost("xdotool keyup y keyup shift keyup ctrl");
  smoke::Note("Y went down " + std::to_string(yDowns.load()) + " times while held");
  smoke::WaitFor([&] { return translate > before; }, 3s);
  const int acted = translate - before;
  if (!repeated) {
    smoke::Note("the display does not repeat a held key: acting once is not tried");
  } else if (underWine() && acted > 1) {
    // Wine 8 accepts MOD_NOREPEAT but sends WM_HOTKEY for every repeat.
    smoke::Note("under Wine the held chord acted " + std::to_string(acted) + " times (MOD_NOREPEAT is not honoured)");
  } else {
    smoke::Check(acted == 1, "a held chord acts once (" + std::to_string(acted) + " times)");
  }
  PostThreadMessageW(hookThreadId, WM_QUIT, 0, 0);
  hookThread.join();

  const auto again = shortcuts->Register("Ctrl+Shift+Y", [] {});
  smoke::Note("again: " + again.value_or("(accepted)"));
  smoke::Check(contains(again, "Ctrl+Shift+Y is already registered"), "the same chord a second time is refused");

  auto other = app::OpenGlobalShortcuts();
  if (smoke::Check(other.has_value(), "a second holder of shortcuts opens")) {
    const auto taken = (*other)->Register("CommandOrControl+Shift+Y", [] {});
    smoke::Note("taken: " + taken.value_or("(accepted)"));
    smoke::Check(contains(taken, "Ctrl+Shift+Y is already taken by another program"),
                 "a chord another holder has is refused by the system");
  }

  for (const char* bad : {"Ctrl+Shift+", "Ctrl+Hyper+Y", "Ctrl+Shift", "Ctrl+Y+Z"}) {
    const auto refused = shortcuts->Register(bad, [] {});
    smoke::Check(contains(refused, bad), std::string("\"") + bad + "\" is refused: " + refused.value_or("(accepted)"));
  }

  // Closed, the shortcuts give the chord back to whoever asks next.
  shortcuts.reset();
  if (other) {
    const auto after = (*other)->Register("CommandOrControl+Shift+Y", [] {});
    smoke::Check(!after, "closing the shortcuts frees Ctrl+Shift+Y" + (after ? ": " + *after : std::string()));
  }

  TerminateProcess(notepad, 0);
  CloseHandle(notepad);
  return smoke::Finish();
}
