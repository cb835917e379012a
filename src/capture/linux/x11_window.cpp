#include "capture/linux/x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <vector>

namespace quillmere::capture::linux_x11 {
namespace {

// The first value of a 32-bit property of the given type; nullopt when it is not there.
std::optional<unsigned long> cardinal(Display* display, Window window, const char* name, Atom type) {
  const Atom property = XInternAtom(display, name, True);
  if (property == None) return std::nullopt;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual, &format, &count, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  std::optional<unsigned long> value;
  if (data != nullptr && actual == type && format == 32 && count == 1) {
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

bool hasProperty(Display* display, Window window, Atom property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &actual, &format,
                                        &count, &after, &data) == Success &&
                     actual != None;
  if (data != nullptr) XFree(data);
  return found;
}

// The client window inside a window manager's frame: the first window below it, breadth first,
// that has WM_STATE (as xprop and xdotool find it). The window itself when it has WM_STATE or
// nothing below it has.
Window clientWindow(Display* display, Window window) {
  const Atom wmState = XInternAtom(display, "WM_STATE", True);
  if (wmState == None || hasProperty(display, window, wmState)) return window;
  std::vector<Window> level{window};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      Window root = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, w, &root, &parent, &children, &count)) continue;
      for (unsigned i = 0; i < count; ++i) next.push_back(children[i]);
      if (children != nullptr) XFree(children);
    }
    for (Window w : next) {
      if (hasProperty(display, w, wmState)) return w;
    }
    level = std::move(next);
  }
  return window;
}

}  // namespace

std::unique_ptr<X11Windows> X11Windows::Open(std::string* error) {
  auto display = X11Display::Open(error);
  if (!display) return nullptr;
  std::unique_ptr<X11Windows> windows(new X11Windows(std::move(display)));
  int event = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  // Client ids by PID came with version 1.2.
  windows->xres_ = XResQueryExtension(windows->display_->get(), &event, &errorBase) &&
                   XResQueryVersion(windows->display_->get(), &major, &minor) &&
                   (major > 1 || (major == 1 && minor >= 2));
  return windows;
}

std::uint64_t X11Windows::ActiveWindow() {
  std::lock_guard lock(mu_);
  Display* display = display_->get();
  if (display_->Lost()) return 0;
  ErrorTrap trap(*display_);
  const auto active = cardinal(display, XDefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (trap.Failed() || !active) return 0;
  return *active;
}

bool X11Windows::NoWindowActive() {
  std::lock_guard lock(mu_);
  Display* display = display_->get();
  if (display_->Lost()) return false;
  ErrorTrap trap(*display_);
  const auto active = cardinal(display, XDefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return !trap.Failed() && active && *active == 0;
}

std::int32_t X11Windows::WindowProcessId(std::uint64_t window) {
  std::lock_guard lock(mu_);
  Display* display = display_->get();
  if (window == 0 || display_->Lost()) return 0;
  ErrorTrap trap(*display_);
  auto pid = cardinal(display, window, "_NET_WM_PID", XA_CARDINAL);
  Window client = window;
  if (!pid) {
    client = clientWindow(display, window);
    if (client != window) pid = cardinal(display, client, "_NET_WM_PID", XA_CARDINAL);
  }
  if (!pid && xres_) {
    XResClientIdSpec asked{.client = client, .mask = XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display, 1, &asked, &count, &values) == Success) {
      for (long i = 0; i < count && !pid; ++i) {
        const pid_t found = XResGetClientPid(&values[i]);
        if (found > 0) pid = static_cast<unsigned long>(found);
      }
      XResClientIdsDestroy(count, values);
    }
  }
  if (trap.Failed() || !pid || *pid == 0 || *pid > 0x7fffffffUL) return 0;
  return static_cast<std::int32_t>(*pid);
}

std::optional<Rect> X11Windows::WindowRect(std::uint64_t window) {
  std::lock_guard lock(mu_);
  Display* display = display_->get();
  if (window == 0 || display_->Lost()) return std::nullopt;
  ErrorTrap trap(*display_);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
  int x = 0;
  int y = 0;
  Window child = 0;
  const int border = attributes.border_width;
  if (!XTranslateCoordinates(display, window, attributes.root, -border, -border, &x, &y, &child)) {
    return std::nullopt;
  }
  if (trap.Failed()) return std::nullopt;
  return Rect{.X = static_cast<double>(x),
              .Y = static_cast<double>(y),
              .Width = static_cast<double>(attributes.width + 2 * border),
              .Height = static_cast<double>(attributes.height + 2 * border)};
}

}  // namespace quillmere::capture::linux_x11
