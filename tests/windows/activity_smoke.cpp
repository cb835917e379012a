// The activity port under Wine: hooks installed on a thread of their own that runs the port's
// message loop see keys typed on the X display as the user's and keys sent with SendInput as
// injected (with the sender's extra-info word), see a click, and the loop's timer ticks until
// another thread ends it. The window, layout and input-method queries answer for Notepad.

#include <windows.h>
#include <imm.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/windows/win32_input_port.hpp"
#include "smoke.hpp"

namespace {

using namespace quillmere;
using namespace std::chrono_literals;

struct Seen {
  std::mutex mu;
  std::vector<activity::KeyEvent> keys;
  std::vector<activity::MouseEvent> mice;

  void clear() {
    std::lock_guard lock(mu);
    keys.clear();
    mice.clear();
  }
  template <class Match>
  bool anyKey(Match match) {
    std::lock_guard lock(mu);
    for (const auto& e : keys) {
      if (match(e)) return true;
    }
    return false;
  }
  template <class Match>
  bool anyMouse(Match match) {
    std::lock_guard lock(mu);
    for (const auto& e : mice) {
      if (match(e)) return true;
    }
    return false;
  }
};

// What the hook thread finds out at its timer ticks (the port's hook-thread methods).
struct Ticks {
  std::atomic<int> count{0};
  std::atomic<bool> keyboardAlive{false};
  std::atomic<bool> mouseAlive{false};
  std::atomic<bool> unknownAlive{true};
  std::atomic<bool> capsLock{false};
  std::atomic<int> focusChanges{0};
  // Asked of the tick: remove both hooks and install them again, as the health check does.
  std::atomic<bool> reinstall{false};
  std::atomic<bool> reinstalled{false};
  std::atomic<bool> oldAlive{true};
};

INPUT key(WORD vk, WORD scan, DWORD flags, ULONG_PTR extra) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  in.ki.dwExtraInfo = extra;
  return in;
}

bool send(std::vector<INPUT> inputs) {
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) == inputs.size();
}

bool isDown(const activity::KeyEvent& e) {
  return e.action == activity::KeyAction::Down || e.action == activity::KeyAction::SystemDown;
}
bool isUp(const activity::KeyEvent& e) {
  return e.action == activity::KeyAction::Up || e.action == activity::KeyAction::SystemUp;
}

// Makes a window the active one of the X display, so that what xdotool types goes to it.
bool activate(HWND window) {
  SetForegroundWindow(window);
  return smoke::WaitFor([&] { return GetForegroundWindow() == window; }, 5s);
}

}  // namespace

int main() {
  auto port = activity::win32::NewWin32InputPort();
  Seen seen;
  Ticks ticks;

  HANDLE notepad = smoke::Start(L"notepad.exe");
  HWND editor = nullptr;
  smoke::WaitFor([&] { return (editor = smoke::TopWindowOf(GetProcessId(notepad), L"Notepad")) != nullptr; });
  if (!smoke::Check(editor != nullptr, "notepad shows its window")) return smoke::Finish();
  smoke::Check(activate(editor), "notepad is the foreground window");

  // The hook thread, as the activity hooks run it.
  // (std::promise is left out: with C++23 mingw's static libstdc++ defines type_info's == twice.)
  std::string installError;
  std::atomic<bool> installed{false};
  std::atomic<bool> loopEnded{false};
  activity::HookHandle keyboard = 0, mouse = 0;
  std::thread hookThread([&] {
    const auto onKey = [&](const activity::KeyEvent& e) {
      std::lock_guard lock(seen.mu);
      seen.keys.push_back(e);
    };
    const auto onMouse = [&](const activity::MouseEvent& e) {
      std::lock_guard lock(seen.mu);
      seen.mice.push_back(e);
    };
    auto k = port->InstallKeyboardHook(onKey);
    if (!k) {
      installError = "keyboard: " + k.error();
      installed = true;
      return;
    }
    auto m = port->InstallMouseHook(onMouse);
    if (!m) {
      port->RemoveHook(*k);
      installError = "mouse: " + m.error();
      installed = true;
      return;
    }
    keyboard = *k;
    mouse = *m;
    const bool watching = port->WatchFocus([&] { ++ticks.focusChanges; });
    installError = watching ? "" : "-";
    installed = true;
    port->RunMessageLoop(100ms, [&] {
      ticks.keyboardAlive = port->HookAlive(keyboard);
      ticks.mouseAlive = port->HookAlive(mouse);
      ticks.unknownAlive = port->HookAlive(keyboard + mouse + 1);
      ticks.capsLock = port->CapsLockToggled();
      if (ticks.reinstall.exchange(false)) {
        const activity::HookHandle oldKeyboard = keyboard;
        port->RemoveHook(keyboard);
        port->RemoveHook(mouse);
        auto k2 = port->InstallKeyboardHook(onKey);
        auto m2 = port->InstallMouseHook(onMouse);
        keyboard = k2 ? *k2 : 0;
        mouse = m2 ? *m2 : 0;
        ticks.oldAlive = oldKeyboard != keyboard && port->HookAlive(oldKeyboard);
        // Removing the hooks ends the focus watch; the activity hooks ask for it again.
        ticks.reinstalled = k2 && m2 && port->WatchFocus([&] { ++ticks.focusChanges; });
      }
      ++ticks.count;
    });
    port->RemoveHook(keyboard);
    port->RemoveHook(mouse);
    loopEnded = true;
  });
  smoke::WaitFor([&] { return installed.load(); });
  const std::string outcome = installed ? installError : "no answer from the hook thread";
  const bool hooked = outcome.empty() || outcome == "-";
  smoke::Check(hooked, "both low-level hooks install" + (hooked ? std::string() : ": " + outcome));
  if (!hooked) {
    hookThread.join();
    TerminateProcess(notepad, 0);
    return smoke::Finish();
  }
  smoke::Check(outcome.empty(), "the foreground window is watched");

  smoke::Check(smoke::WaitFor([&] { return ticks.count >= 5; }, 3s), "the loop's timer ticks");
  smoke::Check(ticks.keyboardAlive && ticks.mouseAlive && !ticks.unknownAlive,
               "the installed hooks are alive, a handle never installed is not");

  // Typed on the X display: the user's own keys, each pressed and released.
  seen.clear();
  smoke::Check(smoke::RunHost("xdotool type --delay 20 abc"), "xdotool types abc");
  const bool typed = smoke::WaitFor([&] {
    return seen.anyKey([](const auto& e) { return e.key == 'C' && isUp(e); });
  }, 5s);
  smoke::Check(typed, "the keyboard hook sees A, B and C");
  for (char c : {'A', 'B', 'C'}) {
    const std::string name(1, c);
    smoke::Check(seen.anyKey([&](const auto& e) { return e.key == activity::vk::Key(c) && isDown(e); }) &&
                     seen.anyKey([&](const auto& e) { return e.key == activity::vk::Key(c) && isUp(e); }),
                 name + " is pressed and released");
  }
  smoke::Check(!seen.anyKey([](const auto& e) { return e.injected || e.extraInfo != 0 || e.code != HC_ACTION; }),
               "typed keys are not injected and carry no extra info");

  // Sent by a program: injected, with the sender's word; a Unicode character is the packet key.
  seen.clear();
  smoke::Check(send({key('X', 0, 0, activity::kOwnInput), key('X', 0, KEYEVENTF_KEYUP, activity::kOwnInput)}),
               "SendInput sends X with our marker");
  smoke::Check(smoke::WaitFor([&] {
    return seen.anyKey([](const auto& e) { return e.key == 'X' && isUp(e) && e.own(); }) &&
           seen.anyKey([](const auto& e) { return e.key == 'X' && isDown(e) && e.own(); });
  }, 5s), "X arrives injected (0x10) with our marker, down and up");
  smoke::Check(send({key(0, 0x4E2D, KEYEVENTF_UNICODE, 0), key(0, 0x4E2D, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP, 0)}),
               "SendInput sends a Unicode character");
  smoke::Check(smoke::WaitFor([&] {
    return seen.anyKey([](const auto& e) {
             return e.key == activity::vk::Packet && isDown(e) && e.injected && !e.own();
           }) &&
           seen.anyKey([](const auto& e) { return e.key == activity::vk::Packet && isUp(e) && e.injected; });
  }, 5s), "the Unicode character arrives as the injected packet key, down then up, without our marker");

  // Removed and installed again on the hook thread, the hooks still see keys.
  ticks.reinstall = true;
  smoke::Check(smoke::WaitFor([&] { return ticks.reinstalled.load(); }, 3s) && !ticks.oldAlive,
               "the hooks install again on the hook thread; the removed handle is no longer alive");
  seen.clear();
  smoke::RunHost("xdotool type --delay 20 d");
  smoke::Check(smoke::WaitFor([&] { return seen.anyKey([](const auto& e) { return e.key == 'D' && isUp(e); }); }, 5s),
               "the installed-again keyboard hook sees D");

  // A modifier held by a program shows in the key state.
  send({key(VK_SHIFT, 0, 0, activity::kOwnInput)});
  smoke::Check(smoke::WaitFor([&] { return port->ModifierState().shift; }, 3s), "Shift held shows as down");
  send({key(VK_SHIFT, 0, KEYEVENTF_KEYUP, activity::kOwnInput)});
  smoke::Check(smoke::WaitFor([&] { return !port->ModifierState().shift; }, 3s), "Shift released shows as up");

  // Caps Lock pressed on the X display, read from the keyboard state on the hook thread.
  const bool capsBefore = ticks.capsLock;
  smoke::RunHost("xdotool key Caps_Lock");
  const bool capsFlipped = smoke::WaitFor([&] { return ticks.capsLock != capsBefore; }, 3s);
  smoke::Check(capsFlipped, "Caps Lock's toggle is read on the hook thread after it is pressed");
  smoke::RunHost("xdotool key Caps_Lock");
  if (capsFlipped) smoke::WaitFor([&] { return ticks.capsLock == capsBefore; }, 3s);

  // The window and process queries, for Notepad in front.
  const activity::Window focused = port->FocusedWindow();
  smoke::Check(focused != 0 && port->TopLevelWindow(focused) == reinterpret_cast<activity::Window>(editor),
               "the focused window belongs to notepad's top-level window");
  smoke::Check(port->WindowProcess(focused) == static_cast<std::int32_t>(GetProcessId(notepad)),
               "the focused window's process is notepad");
  smoke::Check(port->WindowProcess(0) == 0 && port->TopLevelWindow(0) == 0, "no window has no process and no root");

  const activity::ClickMetrics metrics = port->Metrics();
  smoke::Note("double click " + std::to_string(metrics.doubleClickTime) + " ms within " +
              std::to_string(metrics.doubleClickWidth) + "x" + std::to_string(metrics.doubleClickHeight) +
              ", drag beyond " + std::to_string(metrics.dragWidth) + "x" + std::to_string(metrics.dragHeight));
  smoke::Check(metrics.doubleClickTime > 0 && metrics.dragWidth > 0 && metrics.dragHeight > 0, "click metrics");

  const auto lastInput = port->LastInputTick();
  const std::uint32_t now = port->TickCount();
  smoke::Check(lastInput && now - *lastInput < 30000, "the last input tick is recent on the same counter");

  // A click in Notepad's text, on the X display.
  RECT frame{};
  GetWindowRect(editor, &frame);
  const activity::Point middle{(frame.left + frame.right) / 2, (frame.top + frame.bottom) / 2};
  const activity::Window under = port->WindowAt(middle);
  smoke::Check(under != 0 && port->TopLevelWindow(under) == reinterpret_cast<activity::Window>(editor),
               "the window under notepad's middle belongs to notepad");
  seen.clear();
  smoke::Check(smoke::RunHost("xdotool mousemove --sync " + std::to_string(middle.x) + " " + std::to_string(middle.y) +
                              " click 1"),
               "xdotool clicks in notepad");
  const auto atPointer = [&](const activity::MouseEvent& e) {
    return std::abs(e.at.x - middle.x) <= 2 && std::abs(e.at.y - middle.y) <= 2;
  };
  smoke::Check(smoke::WaitFor([&] {
    return seen.anyMouse([&](const auto& e) { return e.action == activity::MouseAction::LeftDown && atPointer(e); }) &&
           seen.anyMouse([&](const auto& e) { return e.action == activity::MouseAction::LeftUp && atPointer(e); });
  }, 5s), "the mouse hook sees the left button go down and up at the pointer");
  // (Wine follows a click with an injected move of its own: only the buttons are the user's.)
  smoke::Check(!seen.anyMouse([](const auto& e) { return e.action != activity::MouseAction::Other && e.injected; }),
               "the click's buttons are not injected");

  // The layout and the input method of Notepad's thread.
  const HKL layout = GetKeyboardLayout(GetWindowThreadProcessId(editor, nullptr));
  char raw[32];
  std::snprintf(raw, sizeof raw, "0x%08llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(layout)));
  const std::string language = port->KeyboardLanguage(focused);
  smoke::Note(std::string("layout ") + raw + ", language \"" + language + "\"");
  smoke::Check(language.empty(), "an English layout stands for no language of its own word rules");
  smoke::Note(std::string("the input method's default window: ") +
              (ImmGetDefaultIMEWnd(reinterpret_cast<HWND>(focused)) != nullptr ? "present" : "none"));
  const auto asked = std::chrono::steady_clock::now();
  const auto im = port->InputMethod(focused, activity::kInputMethodTimeout);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  const std::string state = !im        ? "no answer"
                            : !im->open ? "closed"
                            : im->native ? "open, native"
                                         : "open, alphanumeric";
  smoke::Note("input method: " + state + " after " + std::to_string(took.count()) + " ms");
  smoke::Check(took < 500ms, "the input method answers or gives up within its time limit");

  // A window of a thread that stops answering: the input method's questions give up in time.
  std::atomic<HWND> own{nullptr};
  std::atomic<bool> hang{false};
  std::atomic<bool> hanging{false};
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread windowThread([&] {
    // This thread types with the Chinese (PRC) layout.
    if (HKL chinese = LoadKeyboardLayoutW(L"00000804", 0)) ActivateKeyboardLayout(chinese, 0);
    own = CreateWindowExW(0, L"STATIC", L"quillmere smoke", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
    MSG msg{};
    while (!hang) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    hanging = true;
    WaitForSingleObject(release, INFINITE);
    DestroyWindow(own);
  });
  smoke::WaitFor([&] { return own.load() != nullptr; });
  const auto ownWindow = reinterpret_cast<activity::Window>(own.load());
  const auto ownLayout = reinterpret_cast<std::uintptr_t>(GetKeyboardLayout(GetWindowThreadProcessId(own, nullptr)));
  if ((ownLayout & 0xFFFFu) == 0x0804u) {
    smoke::Check(port->KeyboardLanguage(ownWindow) == "zh", "a window whose thread types Chinese (PRC) gives zh");
  } else {
    smoke::Note("the Chinese layout could not be activated here: the window's layout stayed " + std::to_string(ownLayout));
  }
  if (ImmGetDefaultIMEWnd(own) == nullptr) {
    smoke::Note("a window of this process has no input-method window either: the hung case is not tried");
  } else {
    const auto answered = port->InputMethod(ownWindow, activity::kInputMethodTimeout);
    smoke::Note(std::string("own window's input method: ") +
                (!answered ? "no answer" : answered->open ? "open" : "closed"));
    hang = true;
    smoke::WaitFor([&] { return hanging.load(); });
    const auto before = std::chrono::steady_clock::now();
    const auto hung = port->InputMethod(ownWindow, activity::kInputMethodTimeout);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    smoke::Check(!hung && waited < 300ms,
                 "a hung window's input method gives no answer after " + std::to_string(waited.count()) + " ms");
  }
  hang = true;
  SetEvent(release);
  windowThread.join();
  CloseHandle(release);

  // Another window comes to the front.
  const int changesBefore = ticks.focusChanges;
  HANDLE second = smoke::Start(L"notepad.exe");
  HWND other = nullptr;
  smoke::WaitFor([&] { return (other = smoke::TopWindowOf(GetProcessId(second), L"Notepad")) != nullptr; });
  if (other != nullptr) {
    smoke::Check(activate(other) && activate(editor), "a second notepad comes to the front, then the first again");
  }
  smoke::Check(smoke::WaitFor([&] { return ticks.focusChanges > changesBefore; }, 5s),
               "a change of the focused window is reported on the hook thread");

  // Another thread ends the loop.
  port->QuitMessageLoop();
  smoke::Check(smoke::WaitFor([&] { return loopEnded.load(); }, 3s),
               "QuitMessageLoop from another thread ends the loop");
  if (!loopEnded) {
    // The hook thread still runs over this frame: leave without unwinding it.
    TerminateProcess(notepad, 0);
    std::_Exit(smoke::Finish());
  }
  hookThread.join();

  // A quit asked before the loop runs ends it as soon as it starts.
  auto early = activity::win32::NewWin32InputPort();
  early->QuitMessageLoop();
  std::atomic<bool> earlyEnded{false};
  std::atomic<int> earlyTicks{0};
  std::thread earlyThread([&] {
    early->RunMessageLoop(50ms, [&] { ++earlyTicks; });
    earlyEnded = true;
  });
  smoke::Check(smoke::WaitFor([&] { return earlyEnded.load(); }, 2s) && earlyTicks == 0,
               "a quit asked before the loop runs ends it at once");
  if (!earlyEnded) {
    TerminateProcess(notepad, 0);
    std::_Exit(smoke::Finish());
  }
  earlyThread.join();

  if (second != nullptr) TerminateProcess(second, 0);
  TerminateProcess(notepad, 0);
  return smoke::Finish();
}
