// The sparkle window on Windows: a layered, click-through, topmost tool window that never takes
// the focus, made and served on the indicator thread. Its pixels go to the system with
// UpdateLayeredWindow from a 32-bit top-down DIB section holding premultiplied BGRA, so the
// system keeps and blends them itself, also when the desktop asks for a redraw. Wake posts a
// message of its own to the window; Wait serves the thread's messages until it sees one.

#include <windows.h>

#include "indicator/indicator.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quillmere::indicator {
namespace {

constexpr wchar_t kClassName[] = L"QuillmereSparkle";
constexpr DWORD kExtendedStyle = WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST;
static_assert(kExtendedStyle == 0x080800A8);
// Posted to the window by Wake; never dispatched.
constexpr UINT kWakeMessage = WM_APP + 1;

// Functions that only newer systems have, looked up once.
using SetThreadDpiAwarenessContextFunction = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
// GetDpiForMonitor of shcore.dll; its second argument is MONITOR_DPI_TYPE, whose effective DPI is 0.
using GetDpiForMonitorFunction = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
constexpr int kEffectiveDpi = 0;
// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2.
const DPI_AWARENESS_CONTEXT kPerMonitorAwareV2 = reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<std::intptr_t>(-4));

template <class Function>
Function lookUp(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  const FARPROC found = GetProcAddress(module, name);
  if (found == nullptr) return nullptr;
  // Through the generic function pointer type, which converts to any other.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

struct OptionalFunctions {
  SetThreadDpiAwarenessContextFunction setThreadDpiAwarenessContext = nullptr;
  GetDpiForMonitorFunction getDpiForMonitor = nullptr;
};

const OptionalFunctions& optionalFunctions() {
  static const OptionalFunctions functions = [] {
    OptionalFunctions f;
    f.setThreadDpiAwarenessContext =
        lookUp<SetThreadDpiAwarenessContextFunction>(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext");
    // Kept loaded for the rest of the process.
    const HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    f.getDpiForMonitor = lookUp<GetDpiForMonitorFunction>(shcore, "GetDpiForMonitor");
    return f;
  }();
  return functions;
}

// The window class, registered once per process; whether it can be used.
bool classRegistered(HINSTANCE instance) {
  static const bool registered = [instance] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kClassName;
    return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

BOOL CALLBACK addMonitor(HMONITOR handle, HDC, LPRECT bounds, LPARAM data) {
  auto& monitors = *reinterpret_cast<std::vector<Monitor>*>(data);
  double scale = 1;
  if (const auto getDpi = optionalFunctions().getDpiForMonitor) {
    UINT dpiX = 0;
    UINT dpiY = 0;
    if (SUCCEEDED(getDpi(handle, kEffectiveDpi, &dpiX, &dpiY)) && dpiX > 0) scale = dpiX / 96.0;
  }
  monitors.push_back(Monitor{.left = bounds->left,
                             .top = bounds->top,
                             .right = bounds->right,
                             .bottom = bounds->bottom,
                             .scale = scale});
  return TRUE;
}

class Win32Window final : public Window {
 public:
  ~Win32Window() override {
    if (window_ != nullptr) DestroyWindow(window_);
    if (memory_ != nullptr) {
      if (original_ != nullptr) SelectObject(memory_, original_);
      DeleteDC(memory_);
    }
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
  }

  // Makes the window on the calling thread; false when there is none.
  bool Open() {
    // Physical pixels on every monitor: positions and monitor bounds are then the screen's own.
    if (const auto setAwareness = optionalFunctions().setThreadDpiAwarenessContext) setAwareness(kPerMonitorAwareV2);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!classRegistered(instance)) return false;
    window_ = CreateWindowExW(kExtendedStyle, kClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, instance,
                              nullptr);
    return window_ != nullptr;
  }

  std::vector<Monitor> Monitors() override {
    std::vector<Monitor> monitors;
    if (!EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&monitors))) return {};
    return monitors;
  }

  void Draw(const Image& image, int left, int top) override {
    const int size = image.size;
    const std::size_t count = static_cast<std::size_t>(std::max(size, 0)) * static_cast<std::size_t>(std::max(size, 0));
    if (size <= 0 || image.pixels.size() != count * 4 || !bitmapFor(size)) return;
    // GDI may still be writing to the bitmap from an earlier call.
    GdiFlush();
    const std::uint8_t* from = image.pixels.data();
    for (std::size_t i = 0; i < count; ++i, from += 4) {
      std::uint8_t* to = bits_ + i * 4;
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
      to[3] = from[3];
    }
    POINT destination{left, top};
    SIZE extent{size, size};
    POINT source{0, 0};
    BLENDFUNCTION blend{};
    blend.BlendOp = AC_SRC_OVER;
    blend.SourceConstantAlpha = 255;
    blend.AlphaFormat = AC_SRC_ALPHA;
    // A frame the system refuses is left out; the next one tries again.
    UpdateLayeredWindow(window_, nullptr, &destination, &extent, memory_, &source, 0, &blend, ULW_ALPHA);
  }

  void Show() override { ShowWindow(window_, SW_SHOWNOACTIVATE); }

  void Raise() override {
    SetWindowPos(window_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }

  void Hide() override { ShowWindow(window_, SW_HIDE); }

  bool Wait(std::optional<base::Duration> timeout) override {
    using namespace std::chrono;
    const auto deadline = timeout ? steady_clock::now() + *timeout : steady_clock::time_point::max();
    for (;;) {
      bool woken = false;
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
          // The thread is asked to end: leave the request for whoever runs a loop after this one.
          PostQuitMessage(static_cast<int>(message.wParam));
          return false;
        }
        if (message.message == kWakeMessage && message.hwnd == window_) {
          woken = true;
          continue;
        }
        DispatchMessageW(&message);
      }
      if (woken) return true;
      if (!IsWindow(window_)) return false;
      DWORD wait = INFINITE;
      if (timeout) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return true;
        wait = static_cast<DWORD>(std::min<milliseconds::rep>(left, 24 * 60 * 60 * 1000));
      }
      // Also wakes for messages already in the queue but seen by an earlier peek.
      const DWORD result = MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (result == WAIT_FAILED) return false;
    }
  }

  void Wake() override { PostMessageW(window_, kWakeMessage, 0, 0); }

 private:
  // The memory device context with a size × size DIB section selected, made or remade as
  // needed; whether there is one to draw into.
  bool bitmapFor(int size) {
    if (memory_ == nullptr) {
      memory_ = CreateCompatibleDC(nullptr);
      if (memory_ == nullptr) return false;
    }
    if (bitmap_ != nullptr && bitmapSize_ == size) return true;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = size;
    info.bmiHeader.biHeight = -size;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(memory_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr || bits == nullptr) {
      if (bitmap != nullptr) DeleteObject(bitmap);
      return false;
    }
    const HGDIOBJ previous = SelectObject(memory_, bitmap);
    // HGDI_ERROR, spelt out: the header's macro narrows an unsigned value.
    if (previous == nullptr || previous == reinterpret_cast<HGDIOBJ>(std::intptr_t{-1})) {
      DeleteObject(bitmap);
      return false;
    }
    if (bitmap_ == nullptr) {
      original_ = previous;
    } else {
      DeleteObject(bitmap_);
    }
    bitmap_ = bitmap;
    bits_ = static_cast<std::uint8_t*>(bits);
    bitmapSize_ = size;
    return true;
  }

  HWND window_ = nullptr;
  HDC memory_ = nullptr;
  HGDIOBJ original_ = nullptr;  // the context's own bitmap, put back before it is deleted
  HBITMAP bitmap_ = nullptr;
  std::uint8_t* bits_ = nullptr;
  int bitmapSize_ = 0;
};

}  // namespace

std::unique_ptr<Window> OpenWindow() {
  auto window = std::make_unique<Win32Window>();
  if (!window->Open()) return nullptr;
  return window;
}

}  // namespace quillmere::indicator
