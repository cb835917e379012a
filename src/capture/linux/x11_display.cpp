#include "capture/linux/x11_display.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/linux/x11_close.hpp"

namespace quillmere::capture::linux_x11 {
namespace {

struct Record {
  Display* display = nullptr;
  unsigned long errors = 0;
  int lastError = 0;
  bool lost = false;
  std::thread::id lostOn;  // the thread whose call met the break
};

// Our connections. Xlib calls the error handler on the thread whose call met the error; the
// registry's lock is never held while calling Xlib.
std::mutex registryMu;
std::vector<Record>& registry() {
  static std::vector<Record> records;
  return records;
}

XErrorHandler previousHandler = nullptr;
XIOErrorHandler previousIOHandler = nullptr;
std::once_flag handlerOnce;

bool ours(Display* display) {
  std::lock_guard lock(registryMu);
  for (const Record& r : registry()) {
    if (r.display == display) return true;
  }
  return false;
}

int onProtocolError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(registryMu);
    for (Record& r : registry()) {
      if (r.display == display) {
        ++r.errors;
        r.lastError = event->error_code;
        return 0;
      }
    }
  }
  return previousHandler != nullptr ? previousHandler(display, event) : 0;
}

// A broken connection of ours: Xlib's own handler would end the process. Returning hands over
// to the connection's exit handler (below).
int onConnectionError(Display* display) {
  if (!ours(display) && previousIOHandler != nullptr) return previousIOHandler(display);
  return 0;
}

// Called instead of Xlib's exit once the connection broke; Xlib then fails every later call on
// the connection without reaching the server.
void onConnectionLost(Display* display, void*) {
  std::lock_guard lock(registryMu);
  for (Record& r : registry()) {
    if (r.display == display) {
      r.lost = true;
      r.lostOn = std::this_thread::get_id();
    }
  }
}

template <class F>
auto withRecord(Display* display, F f) {
  std::lock_guard lock(registryMu);
  for (Record& r : registry()) {
    if (r.display == display) return f(&r);
  }
  return f(static_cast<Record*>(nullptr));
}

}  // namespace

std::unique_ptr<X11Display> X11Display::Open(std::string* error) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    if (error != nullptr) *error = "cannot connect to the X server (DISPLAY is not set or not reachable)";
    return nullptr;
  }
  std::call_once(handlerOnce, [] {
    previousHandler = XSetErrorHandler(onProtocolError);
    previousIOHandler = XSetIOErrorHandler(onConnectionError);
  });
  {
    std::lock_guard lock(registryMu);
    registry().push_back(Record{.display = display, .errors = 0, .lastError = 0, .lost = false, .lostOn = {}});
  }
  XSetIOErrorExitHandler(display, onConnectionLost, nullptr);
  return std::unique_ptr<X11Display>(new X11Display(display));
}

X11Display::~X11Display() {
  // After a break Xlib keeps the connection locked for the thread that met it, and any other
  // thread's call (closing too) would wait forever: such a connection is left unclosed, a small
  // loss once the server has gone.
  const bool closable = withRecord(display_, [](Record* r) {
    return r == nullptr || !r->lost || r->lostOn == std::this_thread::get_id();
  });
  if (closable) base::x11::CloseDisplay(display_);
  std::lock_guard lock(registryMu);
  // The first record of this address is ours: a connection opened meanwhile at the same address
  // was added after it.
  auto& records = registry();
  auto it = std::find_if(records.begin(), records.end(), [this](const Record& r) { return r.display == display_; });
  if (it != records.end()) records.erase(it);
}

bool X11Display::Lost() const {
  return withRecord(display_, [](Record* r) { return r == nullptr || r->lost; });
}

unsigned long X11Display::Errors() const {
  return withRecord(display_, [](Record* r) { return r == nullptr ? 0UL : r->errors; });
}

int X11Display::LastError() const {
  return withRecord(display_, [](Record* r) { return r == nullptr ? 0 : r->lastError; });
}

bool ErrorTrap::Failed() const {
  if (display_.Lost()) return true;
  XSync(display_.get(), False);
  return display_.Lost() || display_.Errors() != start_;
}

}  // namespace quillmere::capture::linux_x11
