#pragma once

// The Windows desktop of capture: processes and their elevation, windows and their classes,
// messages to other processes' controls, the system caret, per-monitor DPI, SendInput keystrokes
// and the clipboard. The accessibility service is UI Automation, started on the capture worker.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture/ports.hpp"
#include "capture/win32_keys.hpp"
#include "capture/windows/keyboard.hpp"

namespace quillmere::capture::windows {

class WindowsDesktop final : public Desktop {
 public:
  WindowsDesktop();
  ~WindowsDesktop() override;
  WindowsDesktop(const WindowsDesktop&) = delete;
  WindowsDesktop& operator=(const WindowsDesktop&) = delete;

  Result<std::unique_ptr<Automation>> StartAutomation() override;

  std::int32_t CurrentProcessId() override;
  std::string ExecutablePath(std::int32_t pid) override;
  // Whether the process's token is elevated; the answer for this process is found once.
  bool Elevated(std::int32_t pid) override;
  std::optional<bool> HiddenTextEditor(std::int32_t pid, std::string_view app) override;

  std::int32_t WindowProcessId(WindowHandle window) override;
  WindowHandle ForegroundWindow() override;
  std::optional<Rect> WindowRect(WindowHandle window) override;
  std::optional<Dpi> MonitorDpi(int left, int top, int right, int bottom) override;

  Keyboard& Keys() override { return keyboard_; }
  Clipboard& SystemClipboard() override { return *clipboard_; }

  base::TimePoint Now() override;
  void Sleep(base::Duration duration) override;

  std::string WindowClassName(WindowHandle window) override;
  std::optional<std::intptr_t> SendMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                           std::intptr_t lparam) override;
  std::optional<std::string> ReadMemory(std::int32_t pid, std::uintptr_t address, std::size_t length) override;
  std::string DecodeCodePage(std::string_view bytes, std::uint32_t codePage) override;
  std::optional<SystemCaret> Caret() override;
  std::optional<std::pair<double, double>> ClientOrigin(WindowHandle window) override;
  unsigned WindowDpi(WindowHandle window) override;
  std::optional<Dpi> WindowMonitorDpi(WindowHandle window) override;

 private:
  SendInputKeys keys_;
  Win32Keyboard keyboard_;
  std::unique_ptr<Clipboard> clipboard_;
};

}  // namespace quillmere::capture::windows
