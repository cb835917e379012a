// Quit requests from Windows: the console's control events, for a program that kept the console
// it was started from (Ctrl+C, Ctrl+Break, the console closing), and the end of the user's session,
// which a hidden top-level window of the UI thread hears (WM_QUERYENDSESSION, WM_ENDSESSION).
// Either way the program quits as it does from the tray.

#include <windows.h>

#include "app/ui/quit_signals.hpp"

#include <QMetaObject>

#include <mutex>
#include <utility>

namespace quillmere::app::ui {
namespace {

constexpr wchar_t kSessionClass[] = L"QuillmereSession";

struct Watch {
  std::mutex mu;  // guards context and onQuit, which the console's own thread reads
  QObject* context = nullptr;
  std::function<void()> onQuit;
  HWND sessionWindow = nullptr;   // UI thread only
  HANDLE quitRan = nullptr;       // set once onQuit has run
};

Watch& watch() {
  static Watch w;
  return w;
}

// UI thread.
void runQuit() {
  std::function<void()> quit;
  {
    std::lock_guard lock(watch().mu);
    quit = watch().onQuit;
  }
  if (quit) quit();
  if (watch().quitRan != nullptr) SetEvent(watch().quitRan);
}

// Runs on a thread the system starts for each console event.
BOOL WINAPI onConsoleControl(DWORD event) {
  {
    std::lock_guard lock(watch().mu);
    // Without a program to quit the system's own handling ends the process.
    if (watch().context == nullptr) return FALSE;
    QMetaObject::invokeMethod(watch().context, [] { runQuit(); }, Qt::QueuedConnection);
  }
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The console is closing or the session ends: the system ends the process as soon as this
  // returns, and on its own after a few seconds. Hold it until the quit has saved and stopped.
  if (watch().quitRan != nullptr) WaitForSingleObject(watch().quitRan, INFINITE);
  return TRUE;
}

LRESULT CALLBACK sessionProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;  // the program never holds the session up
    case WM_ENDSESSION:
      // The session may end as soon as every program has answered this: quit before answering,
      // not later from the event loop.
      if (wParam != FALSE) runQuit();
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// A hidden top-level window (a message-only one hears no broadcasts); null when none can be made.
HWND makeSessionWindow() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = sessionProcedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kSessionClass;
  if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  return CreateWindowExW(WS_EX_TOOLWINDOW, kSessionClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance,
                         nullptr);
}

}  // namespace

void WatchQuitSignals(QObject* context, std::function<void()> onQuit) {
  Watch& w = watch();
  if (w.quitRan == nullptr) w.quitRan = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    std::lock_guard lock(w.mu);
    w.context = context;
    w.onQuit = std::move(onQuit);
  }
  if (w.sessionWindow == nullptr) w.sessionWindow = makeSessionWindow();
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
  QObject::connect(context, &QObject::destroyed, [context] {
    Watch& gone = watch();
    {
      std::lock_guard lock(gone.mu);
      if (gone.context != context) return;
      gone.context = nullptr;
      gone.onQuit = nullptr;
    }
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    if (gone.sessionWindow != nullptr) {
      DestroyWindow(gone.sessionWindow);
      gone.sessionWindow = nullptr;
    }
  });
}

}  // namespace quillmere::app::ui
