#pragma once

// A connection of our own to the X server. Protocol errors on it are counted instead of ending
// the process, and a lost connection only marks it lost; connections of other parts of the
// program (the toolkit, the sparkle) keep the handlers they had.

#include <memory>
#include <string>

struct _XDisplay;

namespace quillmere::capture::linux_x11 {

class X11Display {
 public:
  // Opens the display named by DISPLAY; null with a message in error when it cannot.
  static std::unique_ptr<X11Display> Open(std::string* error);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  _XDisplay* get() const { return display_; }
  // Whether the connection to the server broke; nothing more reaches the server then.
  bool Lost() const;
  // The protocol errors counted on this connection so far (they arrive with the replies and
  // after XSync).
  unsigned long Errors() const;
  // The error code of the latest of them.
  int LastError() const;

 private:
  explicit X11Display(_XDisplay* display) : display_(display) {}
  _XDisplay* display_ = nullptr;
};

// Counts the protocol errors of one stretch of calls on a connection: construct it, make the
// calls, then ask Failed(), which syncs first so that every error of the stretch has arrived.
class ErrorTrap {
 public:
  explicit ErrorTrap(const X11Display& display) : display_(display), start_(display.Errors()) {}
  bool Failed() const;

 private:
  const X11Display& display_;
  unsigned long start_;
};

}  // namespace quillmere::capture::linux_x11
