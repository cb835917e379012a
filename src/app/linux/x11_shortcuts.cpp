// Global shortcuts on X11: passive key grabs on the root window, made and served on a connection
// and thread of their own. The server then sends the chord to us instead of the focused
// application. A grab is made once for every combination of Caps Lock and Num Lock, which the
// server otherwise counts as modifiers, so the chord works whatever the lock keys show. Another
// client that grabbed the same chord first makes the server refuse ours with BadAccess. A chord
// held down acts once: the key's repeats are told apart from new presses.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/shortcuts.hpp"
#include "capture/linux/x11_display.hpp"
#include "fmt/format.h"

namespace quillmere::app {
namespace {

using capture::linux_x11::ErrorTrap;
using capture::linux_x11::X11Display;

// The X name of a key of an accelerator.
std::string keysymName(const std::string& key) {
  if (key.size() == 1) return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Space", "space"}, {"Enter", "Return"}, {"Backspace", "BackSpace"}, {"PageUp", "Prior"}, {"PageDown", "Next"}};
  for (auto [ours, theirs] : kNames) {
    if (key == ours) return std::string(theirs);
  }
  return key;  // F1…F24, Tab, Escape, Delete, Insert, Home, End and the arrows are X's names too
}

// The modifier bit (Mod1 to Mod5) that holds one of the keysyms; 0 when none does.
unsigned int modifierHolding(Display* display, std::initializer_list<KeySym> syms) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned int mask = 0;
  for (int mod = Mod1MapIndex; mod <= Mod5MapIndex && mask == 0; ++mod) {
    for (int k = 0; k < map->max_keypermod && mask == 0; ++k) {
      const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
      if (code == 0) continue;
      for (KeySym sym : syms) {
        if (XkbKeycodeToKeysym(display, code, 0, 0) == sym || XkbKeycodeToKeysym(display, code, 0, 1) == sym) {
          mask = 1u << mod;
        }
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

struct Grab {
  KeyCode code = 0;
  unsigned int modifiers = 0;
  std::function<void()> action;
  bool down = false;  // pressed and not yet released: later presses are the key's repeats
};

class X11Shortcuts final : public GlobalShortcuts {
 public:
  X11Shortcuts(std::unique_ptr<X11Display> display, int wake) : display_(std::move(display)), wake_(wake) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "shortcuts");
      run();
    });
  }

  ~X11Shortcuts() override {
    post([this] {
      stopping_ = true;
      return std::optional<std::string>();
    });
    thread_.join();
    // The thread has gone: the grabs end with the connection.
    display_.reset();
    ::close(wake_);
  }

  std::optional<std::string> Register(std::string_view accelerator, std::function<void()> action) override {
    auto parsed = ParseAccelerator(accelerator);
    if (!parsed) return parsed.error();
    return post([this, acc = *parsed, action = std::move(action)]() mutable { return grab(acc, std::move(action)); });
  }

 private:
  // Runs work on the shortcuts' thread and waits for its answer.
  std::optional<std::string> post(std::function<std::optional<std::string>()> work) {
    std::packaged_task<std::optional<std::string>()> task(std::move(work));
    auto answer = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return answer.get();
  }

  // On the thread: grabs the chord with every lock combination, or none of them.
  std::optional<std::string> grab(const Accelerator& acc, std::function<void()> action) {
    Display* display = display_->get();
    const std::string shown = acc.Text();
    if (display_->Lost()) return fmt::format("{} could not be registered: the connection to the X server was lost", shown);
    const KeySym sym = XStringToKeysym(keysymName(acc.key).c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) return fmt::format("{} could not be registered: the keyboard has no {} key", shown, acc.key);
    unsigned int modifiers = 0;
    if (acc.ctrl) modifiers |= ControlMask;
    if (acc.shift) modifiers |= ShiftMask;
    if (acc.alt) modifiers |= altMask_;
    if (acc.super) modifiers |= superMask_;
    for (const Grab& g : grabs_) {
      if (g.code == code && g.modifiers == modifiers) return fmt::format("{} is already registered", shown);
    }
    const ::Window root = XDefaultRootWindow(display);
    const auto variants = lockVariants();
    ErrorTrap trap(*display_);
    for (unsigned int extra : variants) {
      XGrabKey(display, code, modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
    }
    if (trap.Failed()) {
      const int error = display_->LastError();
      for (unsigned int extra : variants) XUngrabKey(display, code, modifiers | extra, root);
      XSync(display, False);
      if (error == BadAccess) return fmt::format("{} is already taken by another program", shown);
      return fmt::format("{} could not be registered (X error {})", shown, error);
    }
    grabs_.push_back(Grab{code, modifiers, std::move(action)});
    return std::nullopt;
  }

  // The lock modifiers a grab is repeated with: none, Caps Lock, Num Lock, both.
  std::vector<unsigned int> lockVariants() const {
    std::vector<unsigned int> out{0, LockMask};
    if (numLockMask_ != 0) {
      out.push_back(numLockMask_);
      out.push_back(numLockMask_ | LockMask);
    }
    return out;
  }

  void run() {
    Display* display = display_->get();
    numLockMask_ = modifierHolding(display, {XK_Num_Lock});
    altMask_ = modifierHolding(display, {XK_Alt_L, XK_Alt_R, XK_Meta_L});
    if (altMask_ == 0) altMask_ = Mod1Mask;
    superMask_ = modifierHolding(display, {XK_Super_L, XK_Super_R});
    if (superMask_ == 0) superMask_ = Mod4Mask;
    // Held keys repeat as presses alone, without the releases in between.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(display, True, &detectable);
    XFlush(display);
    const unsigned int chordMask = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
    while (!stopping_) {
      // Events already read (a sync reads them too) first, then wait for more or for work.
      while (!display_->Lost() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        // Keep Xlib's copy of the keyboard map current (typing programs remap spare keys often).
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        if (event.type == KeyRelease) {
          for (Grab& g : grabs_) {
            if (g.code == event.xkey.keycode) g.down = false;
          }
        }
        if (event.type != KeyPress) continue;
        const unsigned int modifiers = event.xkey.state & chordMask & ~(numLockMask_ | LockMask);
        for (Grab& g : grabs_) {
          if (g.code != event.xkey.keycode || g.modifiers != modifiers) continue;
          const bool repeat = g.down;
          g.down = true;
          if (!repeat && g.action) g.action();
        }
      }
      pollfd fds[2] = {{.fd = wake_, .events = POLLIN, .revents = 0},
                       {.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0}};
      // A lost connection keeps its socket readable: only the work is waited for then.
      const nfds_t count = display_->Lost() ? 1 : 2;
      if (::poll(fds, count, -1) < 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
        std::deque<std::packaged_task<std::optional<std::string>()>> work;
        {
          std::lock_guard lock(mu_);
          work.swap(queue_);
        }
        for (auto& task : work) task();
      }
    }
    // Work that arrived while stopping is answered, so no caller waits for ever.
    std::lock_guard lock(mu_);
    for (auto& task : queue_) task();
    queue_.clear();
  }

  std::unique_ptr<X11Display> display_;
  const int wake_;
  std::mutex mu_;  // guards the queue
  std::deque<std::packaged_task<std::optional<std::string>()>> queue_;
  // The thread's own.
  std::vector<Grab> grabs_;
  unsigned int numLockMask_ = 0;
  unsigned int altMask_ = Mod1Mask;
  unsigned int superMask_ = Mod4Mask;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<GlobalShortcuts>, std::string> OpenGlobalShortcuts() {
  std::string error;
  auto display = X11Display::Open(&error);
  if (!display) return std::unexpected(error);
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return std::unexpected(fmt::format("no event descriptor for the shortcuts' thread (errno {})", errno));
  return std::make_unique<X11Shortcuts>(std::move(display), wake);
}

}  // namespace quillmere::app
