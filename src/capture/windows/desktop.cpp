#include <windows.h>
// The port names its methods after what they do; the Windows headers' macros of the same names
// would rename them.
#undef CreateWindow
#undef SendMessage

#include "capture/windows/desktop.hpp"

#include <chrono>
#include <climits>
#include <thread>

#include "base/windows/wide.hpp"
#include "capture/win32_rules.hpp"
#include "capture/windows/clipboard.hpp"

namespace quillmere::capture::windows {

namespace {

HWND hwnd(WindowHandle window) { return reinterpret_cast<HWND>(window); }

// Closes a kernel handle when the scope ends.
class ownedHandle {
 public:
  explicit ownedHandle(HANDLE handle) : handle_(handle) {}
  ~ownedHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_;
};

HANDLE openProcess(DWORD rights, std::int32_t pid) {
  if (pid <= 0) return nullptr;
  return OpenProcess(rights, FALSE, static_cast<DWORD>(pid));
}

bool tokenElevated(std::int32_t pid) {
  ownedHandle process(openProcess(PROCESS_QUERY_LIMITED_INFORMATION, pid));
  if (!process) return false;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token)) {
    // A process whose token we may not even query runs with rights above ours.
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  ownedHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

// Functions of newer Windows versions, looked up by name when first needed; null when the
// system has none.
using getDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
using getDpiForWindowFn = UINT(WINAPI*)(HWND);

template <class Fn>
Fn lookUp(const wchar_t* module, const char* name) {
  HMODULE library = GetModuleHandleW(module);
  if (library == nullptr) library = LoadLibraryW(module);
  if (library == nullptr) return nullptr;
  // The address is cast to the function's own type, as GetProcAddress requires.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

getDpiForMonitorFn getDpiForMonitor() {
  static const getDpiForMonitorFn fn = lookUp<getDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
  return fn;
}

getDpiForWindowFn getDpiForWindow() {
  static const getDpiForWindowFn fn = lookUp<getDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  return fn;
}

// MDT_EFFECTIVE_DPI of GetDpiForMonitor.
constexpr int kEffectiveDpi = 0;

std::optional<Dpi> monitorDpi(HMONITOR monitor) {
  const getDpiForMonitorFn fn = getDpiForMonitor();
  if (fn == nullptr || monitor == nullptr) return std::nullopt;
  UINT x = 0;
  UINT y = 0;
  if (FAILED(fn(monitor, kEffectiveDpi, &x, &y))) return std::nullopt;
  return Dpi{x, y};
}

// Windows names no maximum for an executable's path; this is the longest path the system takes.
constexpr DWORD kMaxPath = 32768;
// Window class names are at most 256 characters long.
constexpr int kMaxClassName = 257;
constexpr UINT kMessageLimitMs = 100;

}  // namespace

WindowsDesktop::WindowsDesktop() : keyboard_(keys_), clipboard_(std::make_unique<WindowsClipboard>(*this)) {}

WindowsDesktop::~WindowsDesktop() = default;

std::int32_t WindowsDesktop::CurrentProcessId() { return static_cast<std::int32_t>(GetCurrentProcessId()); }

std::string WindowsDesktop::ExecutablePath(std::int32_t pid) {
  ownedHandle process(openProcess(PROCESS_QUERY_LIMITED_INFORMATION, pid));
  if (!process) return {};
  std::wstring path(kMaxPath, L'\0');
  DWORD length = kMaxPath;
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &length)) return {};
  path.resize(length);
  return base::Narrow(path);
}

bool WindowsDesktop::Elevated(std::int32_t pid) {
  static const std::int32_t self = CurrentProcessId();
  if (pid == self) {
    static const bool elevated = tokenElevated(self);
    return elevated;
  }
  return tokenElevated(pid);
}

std::optional<bool> WindowsDesktop::HiddenTextEditor(std::int32_t, std::string_view app) {
  return WindowsHiddenTextEditor(app);
}

std::int32_t WindowsDesktop::WindowProcessId(WindowHandle window) {
  if (window == 0) return 0;
  DWORD pid = 0;
  if (GetWindowThreadProcessId(hwnd(window), &pid) == 0) return 0;
  return static_cast<std::int32_t>(pid);
}

WindowHandle WindowsDesktop::ForegroundWindow() {
  return reinterpret_cast<WindowHandle>(GetForegroundWindow());
}

std::optional<Rect> WindowsDesktop::WindowRect(WindowHandle window) {
  RECT r{};
  if (window == 0 || !GetWindowRect(hwnd(window), &r)) return std::nullopt;
  return Rect{static_cast<double>(r.left), static_cast<double>(r.top), static_cast<double>(r.right - r.left),
              static_cast<double>(r.bottom - r.top)};
}

std::optional<Dpi> WindowsDesktop::MonitorDpi(int left, int top, int right, int bottom) {
  const RECT r{left, top, right, bottom};
  return monitorDpi(MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST));
}

base::TimePoint WindowsDesktop::Now() { return std::chrono::steady_clock::now(); }

void WindowsDesktop::Sleep(base::Duration duration) { std::this_thread::sleep_for(duration); }

std::string WindowsDesktop::WindowClassName(WindowHandle window) {
  if (window == 0) return {};
  wchar_t name[kMaxClassName] = {};
  const int length = GetClassNameW(hwnd(window), name, kMaxClassName);
  if (length <= 0) return {};
  return base::Narrow(std::wstring_view(name, static_cast<std::size_t>(length)));
}

std::optional<std::intptr_t> WindowsDesktop::SendMessage(WindowHandle window, std::uint32_t message,
                                                         std::uintptr_t wparam, std::intptr_t lparam) {
  if (window == 0) return std::nullopt;
  DWORD_PTR result = 0;
  if (SendMessageTimeoutW(hwnd(window), message, wparam, lparam, SMTO_ABORTIFHUNG, kMessageLimitMs, &result) == 0) {
    return std::nullopt;
  }
  return static_cast<std::intptr_t>(result);
}

std::optional<std::string> WindowsDesktop::ReadMemory(std::int32_t pid, std::uintptr_t address, std::size_t length) {
  ownedHandle process(openProcess(PROCESS_VM_READ | PROCESS_QUERY_LIMITED_INFORMATION, pid));
  if (!process) return std::nullopt;
  std::string bytes(length, '\0');
  if (length == 0) return bytes;
  SIZE_T read = 0;
  if (!ReadProcessMemory(process.get(), reinterpret_cast<LPCVOID>(address), bytes.data(), length, &read) ||
      read != length) {
    return std::nullopt;
  }
  return bytes;
}

std::string WindowsDesktop::DecodeCodePage(std::string_view bytes, std::uint32_t codePage) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return {};
  // Without MB_ERR_INVALID_CHARS every invalid sequence becomes U+FFFD.
  const UINT page = codePage == 0 ? GetACP() : codePage;
  const int size = static_cast<int>(bytes.size());
  const int units = MultiByteToWideChar(page, 0, bytes.data(), size, nullptr, 0);
  if (units <= 0) return {};
  std::wstring text(static_cast<std::size_t>(units), L'\0');
  if (MultiByteToWideChar(page, 0, bytes.data(), size, text.data(), units) != units) return {};
  return base::Narrow(text);
}

std::optional<SystemCaret> WindowsDesktop::Caret() {
  HWND foreground = GetForegroundWindow();
  if (foreground == nullptr) return std::nullopt;
  const DWORD thread = GetWindowThreadProcessId(foreground, nullptr);
  if (thread == 0) return std::nullopt;
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(thread, &info) || info.hwndCaret == nullptr) return std::nullopt;
  return SystemCaret{reinterpret_cast<WindowHandle>(info.hwndCaret), info.rcCaret.left, info.rcCaret.top,
                     info.rcCaret.right, info.rcCaret.bottom};
}

std::optional<std::pair<double, double>> WindowsDesktop::ClientOrigin(WindowHandle window) {
  POINT origin{0, 0};
  if (window == 0 || !ClientToScreen(hwnd(window), &origin)) return std::nullopt;
  return std::pair<double, double>{static_cast<double>(origin.x), static_cast<double>(origin.y)};
}

unsigned WindowsDesktop::WindowDpi(WindowHandle window) {
  const getDpiForWindowFn fn = getDpiForWindow();
  if (fn == nullptr || window == 0) return 0;
  return fn(hwnd(window));
}

std::optional<Dpi> WindowsDesktop::WindowMonitorDpi(WindowHandle window) {
  if (window == 0) return std::nullopt;
  return monitorDpi(MonitorFromWindow(hwnd(window), MONITOR_DEFAULTTONEAREST));
}

}  // namespace quillmere::capture::windows
