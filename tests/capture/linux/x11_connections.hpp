#pragma once

// Cutting this process's X connections, as the server does to a client that another program
// throws out (XKillClient): for the tests of what the adapters do when their connection breaks.

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include "base/linux/x11_close.hpp"

namespace quillmere::testing::x11 {

// The connection an answer of the X-Resource extension names.
inline XID ClientOf(const XResClientIdValue& answer) {
  [[maybe_unused]] const auto& [id, length, value] = answer;
  return id.client;
}

// Has the server close every connection of this process except the one asking; how many.
inline int CutOwnConnections() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  // This connection, known by a window of its own.
  const Window window = XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XResClientIdSpec own{.client = window, .mask = XRES_CLIENT_ID_XID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  XID mine = 0;
  if (XResQueryClientIds(display, 1, &own, &count, &values) == Success && count > 0) mine = ClientOf(values[0]);
  XResClientIdsDestroy(count, values);
  XResClientIdSpec all{.client = 0, .mask = XRES_CLIENT_ID_PID_MASK};
  int cut = 0;
  if (XResQueryClientIds(display, 1, &all, &count, &values) == Success) {
    for (long i = 0; i < count; ++i) {
      if (XResGetClientPid(&values[i]) != ::getpid() || ClientOf(values[i]) == mine) continue;
      XKillClient(display, ClientOf(values[i]));
      ++cut;
    }
    XResClientIdsDestroy(count, values);
  }
  XSync(display, False);
  quillmere::base::x11::CloseDisplay(display);
  return cut;
}

}  // namespace quillmere::testing::x11
