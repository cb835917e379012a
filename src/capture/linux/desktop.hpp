#pragma once

// The Linux desktop of capture on X11: processes from /proc, the active window from the window
// manager, XTest keystrokes, the X11 clipboard, and the accessibility service made by a factory
// (AT-SPI). Positions stay in physical pixels.

#include <functional>
#include <memory>
#include <mutex>

#include "capture/linux/atspi_automation.hpp"
#include "capture/linux/x11_clipboard.hpp"
#include "capture/linux/x11_keyboard.hpp"
#include "capture/linux/x11_window.hpp"
#include "capture/ports.hpp"

namespace quillmere::capture::linux_x11 {

// Makes the accessibility service on the calling thread.
using AutomationFactory = std::function<Result<std::unique_ptr<Automation>>()>;

// The X11 clipboard as capture's Clipboard. The serving thread is made on the first Open and
// lives as long as this object, so that content we put back stays on the clipboard after the
// session that put it there.
class X11SystemClipboard final : public Clipboard {
 public:
  Result<std::unique_ptr<ClipboardSession>> Open() override;

  // While we own the clipboard: how often the program of window has taken our content
  // (X11Clipboard::Served).
  std::optional<std::uint64_t> ServedWhileOwned(std::uint64_t window);
  // Waits until the program of window has taken our content once more than served, at most
  // kConversionLimit.
  void WaitTaken(std::uint64_t window, std::uint64_t served);

 private:
  X11Clipboard* current();
  std::mutex mu_;
  std::unique_ptr<X11Clipboard> clipboard_;
};

// The XTest keyboard as capture's Keyboard. A paste chord (Control with V) sent while we own the
// clipboard returns once the program of the active window has taken our content (at most
// kConversionLimit): an X11 paste fetches the content after the keys, and keys sent meanwhile
// (the copy that follows a paste) would otherwise overtake it. A clipboard manager taking our
// content meanwhile does not count. Windows reads the clipboard before the next input.
class XTestKeys final : public Keyboard {
 public:
  XTestKeys(std::unique_ptr<XTestKeyboard> keyboard, X11SystemClipboard* clipboard, X11Windows* windows)
      : keyboard_(std::move(keyboard)), clipboard_(clipboard), windows_(windows) {}
  bool ModifiersHeld() override { return keyboard_->ModifiersHeld(); }
  bool Type(int backspaces, std::string_view text) override { return keyboard_->Type(backspaces, text); }
  bool Chord(std::span<const Key> keys) override;
  using Keyboard::Chord;

 private:
  std::unique_ptr<XTestKeyboard> keyboard_;
  X11SystemClipboard* clipboard_;
  X11Windows* windows_;
};

class LinuxDesktop final : public Desktop {
 public:
  // Connects to the X server for keystrokes and windows; a platform error when there is no
  // usable display or no XTEST extension. automation makes the accessibility service (AT-SPI
  // unless told otherwise; none when empty).
  static Result<std::unique_ptr<LinuxDesktop>> Open(AutomationFactory automation = linux_atspi::StartAtspi);

  Result<std::unique_ptr<Automation>> StartAutomation() override;
  std::int32_t CurrentProcessId() override;
  std::string ExecutablePath(std::int32_t pid) override;
  bool Elevated(std::int32_t pid) override;
  std::optional<bool> HiddenTextEditor(std::int32_t pid, std::string_view app) override;
  std::int32_t WindowProcessId(WindowHandle window) override;
  WindowHandle ForegroundWindow() override;
  std::optional<Rect> WindowRect(WindowHandle window) override;
  // X11 has no per-monitor scale: nothing is converted.
  std::optional<Dpi> MonitorDpi(int left, int top, int right, int bottom) override;
  Keyboard& Keys() override { return *keys_; }
  Clipboard& SystemClipboard() override { return clipboard_; }
  base::TimePoint Now() override;
  void Sleep(base::Duration duration) override;

 private:
  LinuxDesktop() = default;
  AutomationFactory automation_;
  std::unique_ptr<XTestKeys> keys_;
  std::unique_ptr<X11Windows> windows_;
  X11SystemClipboard clipboard_;
};

}  // namespace quillmere::capture::linux_x11
