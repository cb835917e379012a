#include "activity/linux/x11_connection.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
// The per-connection error hook (XESetError); this header defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

#include "base/linux/x11_close.hpp"

namespace quillmere::activity::linux_x11 {

struct Connection::State {
  std::atomic<unsigned long> errors{0};
  std::atomic<bool> lost{false};
  std::mutex mu;
  std::thread::id lostOn;  // the thread whose call met the break
};

namespace {

// Our open connections with their states. Xlib calls the handlers on the thread whose call met
// the error; the lock is never held while calling Xlib.
std::mutex registryMu;
std::vector<std::pair<Display*, std::shared_ptr<Connection::State>>>& registry() {
  static std::vector<std::pair<Display*, std::shared_ptr<Connection::State>>> connections;
  return connections;
}

std::shared_ptr<Connection::State> stateOf(Display* display) {
  std::lock_guard lock(registryMu);
  for (const auto& [d, s] : registry()) {
    if (d == display) return s;
  }
  return nullptr;
}

XIOErrorHandler previousIOHandler = nullptr;
std::once_flag ioHandlerOnce;

// A broken connection: Xlib's own handler (and the toolkit's, which calls it) would end the
// process. For ours, returning hands over to the connection's exit handler below.
int onConnectionError(Display* display) {
  if (stateOf(display) == nullptr && previousIOHandler != nullptr) return previousIOHandler(display);
  return 0;
}

// Called instead of exiting once the connection broke; Xlib then fails every later call on it.
void onConnectionLost(Display* display, void*) {
  if (auto s = stateOf(display)) {
    std::lock_guard lock(s->mu);
    s->lostOn = std::this_thread::get_id();
    s->lost.store(true);
  }
}

// Protocol errors of this connection, before the process-wide error handler sees them: counted
// and swallowed.
int onProtocolError(Display* display, xError*, XExtCodes*, int* result) {
  if (auto s = stateOf(display)) s->errors.fetch_add(1);
  *result = 0;
  return 1;
}

}  // namespace

std::unique_ptr<Connection> Connection::Open(std::string* error) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    if (error != nullptr) *error = "cannot connect to the X server (DISPLAY is not set or not reachable)";
    return nullptr;
  }
  // Installed at the first connection, after the toolkit has installed its own: the toolkit's
  // connections still reach its handler through ours.
  std::call_once(ioHandlerOnce, [] { previousIOHandler = XSetIOErrorHandler(onConnectionError); });
  auto state = std::make_shared<State>();
  {
    std::lock_guard lock(registryMu);
    registry().emplace_back(display, state);
  }
  XSetIOErrorExitHandler(display, onConnectionLost, nullptr);
  if (XExtCodes* codes = XAddExtension(display)) XESetError(display, codes->extension, onProtocolError);
  return std::unique_ptr<Connection>(new Connection(display, std::move(state)));
}

Connection::~Connection() {
  // After a break Xlib keeps the connection locked for the thread that met it, and a call from
  // any other thread (closing too) would wait forever: such a connection is left unclosed, a small
  // loss once the server has gone.
  bool closable = true;
  {
    std::lock_guard lock(state_->mu);
    closable = !state_->lost.load() || state_->lostOn == std::this_thread::get_id();
  }
  if (closable) base::x11::CloseDisplay(display_);
  std::lock_guard lock(registryMu);
  auto& all = registry();
  auto it = std::find_if(all.begin(), all.end(), [this](const auto& e) { return e.second == state_; });
  if (it != all.end()) all.erase(it);
}

bool Connection::Lost() const { return state_->lost.load(); }
unsigned long Connection::Errors() const { return state_->errors.load(); }

}  // namespace quillmere::activity::linux_x11
