#pragma once

// An in-memory input system for the activity hooks: windows with their processes and roots,
// the focus, held keys (the modifier state follows the keys pressed and released), Caps Lock,
// the pointer's windows by screen area, a tick counter moved by hand, keyboard layouts and
// input methods, and hooks that can fail to install or be dropped silently by "the system".
//
// Key and mouse input is delivered to the installed hooks on the calling thread. While a hook
// thread runs its message loop here, deliver input through OnLoop so that the hooks run on their
// own thread, as they do on a real desktop; FireTimer runs one timer tick there.
//
// Every port call takes the double's lock; the hooks themselves run outside it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "activity/activity.hpp"

namespace quillmere::testing {

class ActivityPort final : public activity::Port {
 public:
  using Window = activity::Window;
  using Point = activity::Point;

  // Set-up.

  // A window of a process; its root is itself unless another is named.
  void AddWindow(Window w, std::int32_t pid, Window root = 0) {
    std::lock_guard lock(mu_);
    windows_[w] = WindowInfo{pid, root != 0 ? root : w};
  }
  // Moves the focus; a watching hook (WatchFocusChanges) is told.
  void Focus(Window w) {
    std::function<void()> told;
    {
      std::lock_guard lock(mu_);
      focus_ = w;
      told = focusHandler_;
    }
    if (told) told();
  }
  // The hooks report focus changes from their next installation on (X11 with a window manager).
  void WatchFocusChanges() {
    std::lock_guard lock(mu_);
    watchFocus_ = true;
  }
  // The pointer is over window w inside the rectangle [x0, x1) × [y0, y1); later areas win.
  void Area(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Window w) {
    std::lock_guard lock(mu_);
    areas_.push_back(AreaInfo{x0, y0, x1, y1, w});
  }
  void SetMetrics(activity::ClickMetrics m) {
    std::lock_guard lock(mu_);
    metrics_ = m;
  }
  void SetCapsLock(bool on) {
    std::lock_guard lock(mu_);
    caps_ = on;
  }
  // The language of the keyboard layout in force for a window (default English, "en").
  void SetLayout(Window w, std::string language) {
    std::lock_guard lock(mu_);
    layouts_[w] = std::move(language);
  }
  // The input method of a window (nullopt: it has none, or it does not answer).
  void SetInputMethod(Window w, std::optional<activity::InputMethodState> state) {
    std::lock_guard lock(mu_);
    inputMethods_[w] = state;
  }
  // The next installs of the keyboard or mouse hook fail with this system text.
  void FailKeyboardInstall(std::string message, int times = 1) {
    std::lock_guard lock(mu_);
    failKeyboard_ = {std::move(message), times};
  }
  void FailMouseInstall(std::string message, int times = 1) {
    std::lock_guard lock(mu_);
    failMouse_ = {std::move(message), times};
  }
  // Moves the tick counter.
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    tick_ += static_cast<std::uint32_t>(d.count());
  }
  // Input the system sees that reaches no hook of ours (it moves the last-input tick only).
  void SeeInput() {
    std::lock_guard lock(mu_);
    lastInput_ = tick_;
  }
  // The connection delivering the hooks' events is gone: input reaches nobody from now on, and
  // the hooks report themselves dead.
  void LoseConnection() {
    std::lock_guard lock(mu_);
    keyboardHandler_ = nullptr;
    mouseHandler_ = nullptr;
    focusHandler_ = nullptr;
    dead_ = live_;
  }
  // A platform without a last-input counter (X11).
  void WithoutLastInput() {
    std::lock_guard lock(mu_);
    noLastInput_ = true;
  }
  // The system removes the hooks without telling anyone: input reaches nobody from now on.
  void DropHooks() {
    std::lock_guard lock(mu_);
    keyboardHandler_ = nullptr;
    mouseHandler_ = nullptr;
    focusHandler_ = nullptr;
  }

  // Input.

  void KeyDown(std::uint32_t key) { Key(key, true); }
  void KeyUp(std::uint32_t key) { Key(key, false); }
  // Presses and releases a key while the modifiers are held (pressed in order, released in
  // reverse). System key events are used while Alt is down without Ctrl, as Windows does.
  void Chord(std::initializer_list<std::uint32_t> modifiers, std::uint32_t key) {
    for (auto m : modifiers) KeyDown(m);
    KeyDown(key);
    KeyUp(key);
    for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) KeyUp(*it);
  }
  void Tap(std::uint32_t key) { Chord({}, key); }
  // A raw hook event, as the system hands it over.
  void Deliver(const activity::KeyEvent& e) {
    std::function<void(const activity::KeyEvent&)> h;
    {
      std::lock_guard lock(mu_);
      lastInput_ = tick_;
      h = keyboardHandler_;
    }
    if (h) h(e);
  }
  void Deliver(const activity::MouseEvent& e) {
    std::function<void(const activity::MouseEvent&)> h;
    {
      std::lock_guard lock(mu_);
      lastInput_ = tick_;
      h = mouseHandler_;
    }
    if (h) h(e);
  }
  void Mouse(activity::MouseAction action, std::int32_t x, std::int32_t y) {
    std::uint32_t now;
    {
      std::lock_guard lock(mu_);
      now = tick_;
    }
    Deliver(activity::MouseEvent{0, action, Point{x, y}, now});
  }

  // The hook thread's message loop.

  // Runs fn on the loop's thread and waits for it; false when no loop took it in time.
  bool OnLoop(std::function<void()> fn) { return Send(Message{std::move(fn), false}); }
  // One tick of the loop's timer.
  bool FireTimer() { return Send(Message{nullptr, true}); }

  // What happened.

  int KeyboardInstalls() const {
    std::lock_guard lock(mu_);
    return keyboardInstalls_;
  }
  int MouseInstalls() const {
    std::lock_guard lock(mu_);
    return mouseInstalls_;
  }
  // Hooks installed and not removed.
  std::size_t LiveHooks() const {
    std::lock_guard lock(mu_);
    return live_.size();
  }
  int Quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }
  std::chrono::milliseconds TimerInterval() const {
    std::lock_guard lock(mu_);
    return interval_;
  }
  std::vector<std::chrono::milliseconds> InputMethodTimeouts() const {
    std::lock_guard lock(mu_);
    return imeTimeouts_;
  }

  // The port.

  activity::Modifiers ModifierState() override {
    std::lock_guard lock(mu_);
    using namespace activity::vk;
    auto held = [&](std::initializer_list<std::uint32_t> keys) {
      for (auto k : keys) {
        if (held_.contains(k)) return true;
      }
      return false;
    };
    return activity::Modifiers{held({Control, LControl, RControl}), held({Menu, LMenu, RMenu}), held({RMenu}),
                               held({LWin, RWin}), held({Shift, LShift, RShift})};
  }
  bool CapsLockToggled() override {
    std::lock_guard lock(mu_);
    return caps_;
  }
  Window FocusedWindow() override {
    std::lock_guard lock(mu_);
    return focus_;
  }
  std::int32_t WindowProcess(Window w) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(w);
    return it == windows_.end() ? 0 : it->second.pid;
  }
  Window WindowAt(Point p) override {
    std::lock_guard lock(mu_);
    for (auto it = areas_.rbegin(); it != areas_.rend(); ++it) {
      if (p.x >= it->x0 && p.x < it->x1 && p.y >= it->y0 && p.y < it->y1) return it->window;
    }
    return 0;
  }
  Window TopLevelWindow(Window w) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(w);
    return it == windows_.end() ? 0 : it->second.root;
  }
  activity::ClickMetrics Metrics() override {
    std::lock_guard lock(mu_);
    return metrics_;
  }
  std::uint32_t TickCount() override {
    std::lock_guard lock(mu_);
    return tick_;
  }
  std::optional<std::uint32_t> LastInputTick() override {
    std::lock_guard lock(mu_);
    if (noLastInput_) return std::nullopt;
    return lastInput_;
  }
  bool HookAlive(activity::HookHandle h) override {
    std::lock_guard lock(mu_);
    return live_.contains(h) && !dead_.contains(h);
  }
  std::expected<activity::HookHandle, std::string> InstallKeyboardHook(
      std::function<void(const activity::KeyEvent&)> handler) override {
    std::lock_guard lock(mu_);
    ++keyboardInstalls_;
    if (failKeyboard_.second > 0) {
      --failKeyboard_.second;
      return std::unexpected(failKeyboard_.first);
    }
    keyboardHandler_ = std::move(handler);
    keyboardHandle_ = ++lastHandle_;
    live_.insert(keyboardHandle_);
    return keyboardHandle_;
  }
  std::expected<activity::HookHandle, std::string> InstallMouseHook(
      std::function<void(const activity::MouseEvent&)> handler) override {
    std::lock_guard lock(mu_);
    ++mouseInstalls_;
    if (failMouse_.second > 0) {
      --failMouse_.second;
      return std::unexpected(failMouse_.first);
    }
    mouseHandler_ = std::move(handler);
    mouseHandle_ = ++lastHandle_;
    live_.insert(mouseHandle_);
    return mouseHandle_;
  }
  bool WatchFocus(std::function<void()> onChange) override {
    std::lock_guard lock(mu_);
    focusHandler_ = watchFocus_ ? std::move(onChange) : nullptr;
    return watchFocus_;
  }
  void RemoveHook(activity::HookHandle h) override {
    std::lock_guard lock(mu_);
    focusHandler_ = nullptr;
    live_.erase(h);
    if (h == keyboardHandle_) keyboardHandler_ = nullptr;
    if (h == mouseHandle_) mouseHandler_ = nullptr;
  }
  void RunMessageLoop(std::chrono::milliseconds interval, const std::function<void()>& onTimer) override {
    std::unique_lock lock(mu_);
    interval_ = interval;
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) break;
      Message m = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (m.timer) {
        onTimer();
      } else {
        m.fn();
      }
      lock.lock();
      ++done_;
      cv_.notify_all();
    }
    quit_ = false;
  }
  void QuitMessageLoop() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    ++quits_;
    cv_.notify_all();
  }
  std::string KeyboardLanguage(Window w) override {
    std::lock_guard lock(mu_);
    auto it = layouts_.find(w);
    return it == layouts_.end() ? std::string("en") : it->second;
  }
  std::optional<activity::InputMethodState> InputMethod(Window w, std::chrono::milliseconds timeout) override {
    std::lock_guard lock(mu_);
    imeTimeouts_.push_back(timeout);
    auto it = inputMethods_.find(w);
    return it == inputMethods_.end() ? std::nullopt : it->second;
  }

 private:
  struct WindowInfo {
    std::int32_t pid = 0;
    Window root = 0;
  };
  struct AreaInfo {
    std::int32_t x0, y0, x1, y1;
    Window window;
  };
  struct Message {
    std::function<void()> fn;
    bool timer = false;
  };

  void Key(std::uint32_t key, bool down) {
    activity::KeyEvent e;
    e.key = key;
    {
      std::lock_guard lock(mu_);
      using namespace activity::vk;
      const bool altOnly = (held_.contains(Menu) || held_.contains(LMenu) || held_.contains(RMenu)) &&
                           !held_.contains(Control) && !held_.contains(LControl) && !held_.contains(RControl);
      if (down) {
        if (key == Capital && !held_.contains(Capital)) caps_ = !caps_;
        held_.insert(key);
      } else {
        held_.erase(key);
      }
      const bool system = altOnly || key == Menu || key == LMenu || key == RMenu;
      e.action = down ? (system ? activity::KeyAction::SystemDown : activity::KeyAction::Down)
                      : (system ? activity::KeyAction::SystemUp : activity::KeyAction::Up);
    }
    Deliver(e);
  }

  bool Send(Message m) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(m));
    const std::uint64_t ticket = ++sent_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_ >= ticket; });
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Window, WindowInfo> windows_;
  std::vector<AreaInfo> areas_;
  std::map<Window, std::string> layouts_;
  std::map<Window, std::optional<activity::InputMethodState>> inputMethods_;
  Window focus_ = 0;
  std::set<std::uint32_t> held_;
  bool caps_ = false;
  activity::ClickMetrics metrics_;
  std::uint32_t tick_ = 100000;
  std::uint32_t lastInput_ = 100000;
  std::pair<std::string, int> failKeyboard_{"", 0};
  std::pair<std::string, int> failMouse_{"", 0};
  std::function<void(const activity::KeyEvent&)> keyboardHandler_;
  std::function<void(const activity::MouseEvent&)> mouseHandler_;
  std::function<void()> focusHandler_;
  bool watchFocus_ = false;
  activity::HookHandle keyboardHandle_ = 0;
  activity::HookHandle mouseHandle_ = 0;
  activity::HookHandle lastHandle_ = 0;
  std::set<activity::HookHandle> live_;
  std::set<activity::HookHandle> dead_;
  bool noLastInput_ = false;
  int keyboardInstalls_ = 0;
  int mouseInstalls_ = 0;
  int quits_ = 0;
  std::chrono::milliseconds interval_{0};
  std::vector<std::chrono::milliseconds> imeTimeouts_;
  std::deque<Message> queue_;
  std::uint64_t sent_ = 0;
  std::uint64_t done_ = 0;
  bool quit_ = false;
};

}  // namespace quillmere::testing
