#pragma once

// Closing an X connection, one at a time in the whole process. libXext's close hook for the
// generic-event extension (which XInput 2 uses) removes its connection from a list shared by all
// connections and then reads that list's header without a lock; when two threads close
// connections at once, one can free the header under the other. Every connection the program
// opens with XOpenDisplay is closed through here.

#include <X11/Xlib.h>

#include <mutex>

namespace quillmere::base::x11 {

inline void CloseDisplay(Display* display) {
  static std::mutex closing;
  std::lock_guard lock(closing);
  XCloseDisplay(display);
}

}  // namespace quillmere::base::x11
