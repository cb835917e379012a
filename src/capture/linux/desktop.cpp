#include "capture/linux/desktop.hpp"

#include <unistd.h>

#include <X11/keysym.h>

#include <algorithm>
#include <thread>

#include "applog/applog.hpp"
#include "capture/linux/process.hpp"

namespace quillmere::capture::linux_x11 {
namespace {

Error fallback(std::string_view detail) {
  applog::Log("clipboard: " + std::string(detail));
  return Error::Shared("error.clipboardFallback");
}

KeySymbol keysymOf(Key key) {
  switch (key) {
    case Key::Control: return XK_Control_L;
    case Key::Shift: return XK_Shift_L;
    case Key::A: return XK_a;
    case Key::C: return XK_c;
    case Key::L: return XK_l;
    case Key::U: return XK_u;
    case Key::V: return XK_v;
    case Key::Backspace: return XK_BackSpace;
  }
  return 0;
}

class X11Saved final : public SavedClipboard {
 public:
  explicit X11Saved(SavedSelection saved) : selection(std::move(saved)) {}
  SavedSelection selection;
};

class X11Session final : public ClipboardSession {
 public:
  explicit X11Session(X11Clipboard& clipboard) : clipboard_(clipboard) {}

  Result<std::unique_ptr<SavedClipboard>> Save(std::size_t maxBytes) override {
    auto saved = clipboard_.Save(maxBytes, std::chrono::duration_cast<std::chrono::milliseconds>(kClipboardSaveLimit));
    if (!saved && saved.error().secret) {
      applog::Log("clipboard: " + saved.error().message);
      return std::unexpected(Error::Shared("error.clipboardSecret"));
    }
    if (!saved) return std::unexpected(fallback(saved.error().message));
    return std::make_unique<X11Saved>(std::move(*saved));
  }
  std::optional<Error> Restore(const SavedClipboard& saved) override {
    const auto* ours = dynamic_cast<const X11Saved*>(&saved);
    if (ours == nullptr) return fallback("content saved by another clipboard");
    if (auto failed = clipboard_.Restore(ours->selection)) return fallback(*failed);
    return std::nullopt;
  }
  std::optional<Error> SetText(std::string_view text) override {
    if (auto failed = clipboard_.SetText(text)) return fallback(*failed);
    return std::nullopt;
  }
  std::string Text() override { return clipboard_.Text(); }
  std::uint64_t Sequence() override { return clipboard_.Sequence(); }
  void WaitIdle() override { clipboard_.WaitIdle(); }
  // The serving thread answers other programs by itself.
  void Pump(base::Duration duration) override { std::this_thread::sleep_for(duration); }

 private:
  X11Clipboard& clipboard_;
};

}  // namespace

bool XTestKeys::Chord(std::span<const Key> keys) {
  std::vector<KeySymbol> symbols;
  for (Key key : keys) symbols.push_back(keysymOf(key));
  const bool pastes = std::find(keys.begin(), keys.end(), Key::Control) != keys.end() &&
                      std::find(keys.begin(), keys.end(), Key::V) != keys.end();
  const std::uint64_t window = pastes && windows_ != nullptr ? windows_->ActiveWindow() : 0;
  const auto served = pastes && clipboard_ != nullptr ? clipboard_->ServedWhileOwned(window) : std::nullopt;
  if (!keyboard_->Chord(symbols)) return false;
  if (served) clipboard_->WaitTaken(window, *served);
  return true;
}

Result<std::unique_ptr<ClipboardSession>> X11SystemClipboard::Open() {
  std::lock_guard lock(mu_);
  if (!clipboard_) {
    std::string error;
    clipboard_ = X11Clipboard::Open(&error);
    if (!clipboard_) return std::unexpected(fallback(error));
  }
  return std::make_unique<X11Session>(*clipboard_);
}

X11Clipboard* X11SystemClipboard::current() {
  std::lock_guard lock(mu_);
  return clipboard_.get();
}

std::optional<std::uint64_t> X11SystemClipboard::ServedWhileOwned(std::uint64_t window) {
  X11Clipboard* clipboard = current();
  if (clipboard == nullptr || !clipboard->Owned()) return std::nullopt;
  return clipboard->Served(window);
}

void X11SystemClipboard::WaitTaken(std::uint64_t window, std::uint64_t served) {
  if (X11Clipboard* clipboard = current()) clipboard->WaitServed(window, served, kConversionLimit);
}

Result<std::unique_ptr<LinuxDesktop>> LinuxDesktop::Open(AutomationFactory automation) {
  std::unique_ptr<LinuxDesktop> desktop(new LinuxDesktop());
  desktop->automation_ = std::move(automation);
  std::string error;
  auto keyboard = XTestKeyboard::Open(&error);
  if (!keyboard) return std::unexpected(Error::Platform("X11 keystrokes: " + error));
  desktop->windows_ = X11Windows::Open(&error);
  if (!desktop->windows_) return std::unexpected(Error::Platform("X11 windows: " + error));
  desktop->keys_ = std::make_unique<XTestKeys>(std::move(keyboard), &desktop->clipboard_, desktop->windows_.get());
  return desktop;
}

namespace {

// The accessibility service's focus, but none while the window manager says that no window is
// active: the field of a minimized window keeps its focused state, yet nothing can be typed into
// it.
class ActiveWindowFocus final : public Automation {
 public:
  ActiveWindowFocus(std::unique_ptr<Automation> service, X11Windows& windows)
      : service_(std::move(service)), windows_(windows) {}

  Result<std::unique_ptr<Element>> FocusedElement() override {
    if (windows_.NoWindowActive()) return std::unique_ptr<Element>();
    return service_->FocusedElement();
  }
  void SetDeadline(std::optional<base::TimePoint> deadline) override { service_->SetDeadline(deadline); }
  void Service(base::Duration timeout) override { service_->Service(timeout); }
  void Wake() override { service_->Wake(); }

 private:
  std::unique_ptr<Automation> service_;
  X11Windows& windows_;
};

}  // namespace

Result<std::unique_ptr<Automation>> LinuxDesktop::StartAutomation() {
  if (!automation_) return std::unexpected(Error::Platform("no accessibility service on this desktop"));
  auto service = automation_();
  if (!service) return service;
  return std::make_unique<ActiveWindowFocus>(std::move(*service), *windows_);
}

std::int32_t LinuxDesktop::CurrentProcessId() { return static_cast<std::int32_t>(::getpid()); }
std::string LinuxDesktop::ExecutablePath(std::int32_t pid) { return linux_x11::ExecutablePath(pid); }
bool LinuxDesktop::Elevated(std::int32_t pid) { return linux_x11::Elevated(pid); }
std::optional<bool> LinuxDesktop::HiddenTextEditor(std::int32_t pid, std::string_view app) {
  return linux_x11::HiddenTextEditor(pid, app);
}
std::int32_t LinuxDesktop::WindowProcessId(WindowHandle window) { return windows_->WindowProcessId(window); }
WindowHandle LinuxDesktop::ForegroundWindow() { return static_cast<WindowHandle>(windows_->ActiveWindow()); }
std::optional<Rect> LinuxDesktop::WindowRect(WindowHandle window) { return windows_->WindowRect(window); }

std::optional<Dpi> LinuxDesktop::MonitorDpi(int, int, int, int) { return std::nullopt; }

base::TimePoint LinuxDesktop::Now() { return std::chrono::steady_clock::now(); }
void LinuxDesktop::Sleep(base::Duration duration) { std::this_thread::sleep_for(duration); }

}  // namespace quillmere::capture::linux_x11
