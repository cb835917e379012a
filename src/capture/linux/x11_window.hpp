#pragma once

// The active window of the desktop, its process and its place on the screen, on an X connection
// of their own. Any thread; one call at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/linux/x11_display.hpp"
#include "capture/snapshot.hpp"

namespace quillmere::capture::linux_x11 {

class X11Windows {
 public:
  // Connects; null with a message in error when it cannot.
  static std::unique_ptr<X11Windows> Open(std::string* error);

  // The window manager's active window (_NET_ACTIVE_WINDOW on the root); 0 when there is none.
  std::uint64_t ActiveWindow();
  // Whether the window manager says that no window is active (_NET_ACTIVE_WINDOW holds None);
  // false when it keeps no such property or the display cannot be asked.
  bool NoWindowActive();
  // The process of a window: its _NET_WM_PID (or its client window's, for a frame), else the
  // local client's process as the X-Resource extension knows it; 0 when unknown.
  std::int32_t WindowProcessId(std::uint64_t window);
  // The window's rectangle in root coordinates, as xwininfo shows it: the window and its own
  // border, not the window manager's frame. Nullopt when the window does not exist.
  std::optional<Rect> WindowRect(std::uint64_t window);

 private:
  explicit X11Windows(std::unique_ptr<X11Display> display) : display_(std::move(display)) {}
  std::mutex mu_;
  std::unique_ptr<X11Display> display_;
  bool xres_ = false;
};

}  // namespace quillmere::capture::linux_x11
