#pragma once

// The sparkle window beside the caret. A thread of its own owns the window and draws the frames,
// so that the star animates smoothly whatever the user interface is doing; the busy feedback asks
// for it to show or hide from any thread through one request slot, and only the newest request
// not yet applied takes effect.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "indicator/sparkle.hpp"

namespace quillmere::indicator {

// A rectangle on the screen in device-independent units (96 per inch), such as a caret's bounds.
struct Rect {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
};

// A display monitor: its bounds in physical pixels and its scale (effective DPI / 96).
struct Monitor {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  double scale = 1;
};

// A point in physical pixels and the scale of the monitor it was converted with.
struct PhysicalPoint {
  double x = 0;
  double y = 0;
  double scale = 1;
};

// Converts a point in device-independent units to physical pixels with the scale of the nearest
// monitor (the one containing the point, if any; the first one on a tie); without any monitor the
// point is kept at scale 1.
PhysicalPoint ToPhysical(std::span<const Monitor> monitors, double x, double y);

// What the busy feedback asks of the sparkle: show it beside `at` in `state`, or hide it.
struct Request {
  bool show = false;
  Rect at;
  State state = State::Busy;
};

// The platform's sparkle window. Every method but Wake is called on the indicator thread only,
// the thread that opened the window. The window is small, topmost, click-through and never takes
// the focus; it shows the pixels it was last given, also when the platform asks for a redraw.
// Nothing here reports an error: an adapter whose platform call fails leaves that frame or step
// out, never blocks beyond Wait, and answers false from Wait once the platform is gone for good.
class Window {
 public:
  virtual ~Window() = default;
  // The display monitors, enumerated afresh.
  virtual std::vector<Monitor> Monitors() = 0;
  // Places the window's top-left corner at (left, top) physical pixels, sizes it to the image
  // and shows the image's pixels (premultiplied RGBA) in it.
  virtual void Draw(const Image& image, int left, int top) = 0;
  // Shows the window without activating it.
  virtual void Show() = 0;
  // Puts the window above all others without activating it.
  virtual void Raise() = 0;
  virtual void Hide() = 0;
  // Serves the platform's own events until Wake is called or the timeout has passed (none: only
  // Wake ends it). False when the window can no longer be used; the indicator thread then ends.
  virtual bool Wait(std::optional<base::Duration> timeout) = 0;
  // Any thread: ends the current or the next Wait.
  virtual void Wake() = 0;
};

// The platform's sparkle window, opened on the calling thread; null when there is none (no
// display, or a display that cannot show it).
std::unique_ptr<Window> OpenWindow();

// The time between two frames while an animation runs.
inline constexpr base::Duration kFrameInterval = std::chrono::milliseconds(16);
// How long the sparkle takes to fade out when hidden.
inline constexpr base::Duration kFadeOut = std::chrono::milliseconds(250);

// The sparkle on the screen: its state, the start of its animation, its place and size. It
// applies requests and draws frames; whoever owns it calls Tick every kFrameInterval while
// TimerRunning. Indicator thread only.
class Animator {
 public:
  Animator(Window& window, const base::Clock& clock) : window_(window), clock_(clock) {}

  void Apply(const Request& request);
  void Tick();

  bool TimerRunning() const { return timerRunning_; }
  bool Shown() const { return shown_; }
  bool FadingOut() const { return fadingOut_; }
  State CurrentState() const { return state_; }
  int Size() const { return size_; }
  double Radius() const { return radius_; }
  int Left() const { return left_; }
  int Top() const { return top_; }

 private:
  void show(const Rect& at, State state);
  void hide();
  void draw(const Frame& frame);

  Window& window_;
  const base::Clock& clock_;
  State state_ = State::Busy;
  base::TimePoint start_{};
  bool shown_ = false;
  bool fadingOut_ = false;
  int left_ = 0;
  int top_ = 0;
  int size_ = 0;
  double radius_ = 0;
  bool timerRunning_ = false;
};

// How long the first request waits for the indicator thread to open its window. A request made
// while the window is still opening is applied once it is open.
inline constexpr base::Duration kOpenWait = std::chrono::seconds(2);

// The process's sparkle: its thread is started by the first request and ends when the indicator
// is destroyed. Show, Hide and Post may be called from any thread; none of them waits for the
// window except the very first, which waits (at most kOpenWait) until the thread has opened it.
class Indicator {
 public:
  using Opener = std::function<std::unique_ptr<Window>()>;

  explicit Indicator(Opener open = OpenWindow, const base::Clock& clock = base::SystemClock());
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  // Puts the request into the slot, replacing one not yet applied, and wakes the thread. Does
  // nothing when no window could be opened.
  void Post(bool show, State state, Rect at);
  void Show(State state, Rect at) { Post(true, state, at); }
  void Hide() { Post(false, State::Busy, {}); }

  // Whether a request has started the indicator (whether or not it found a window).
  bool Started() const { return started_.load(); }

 private:
  void start();
  void run(std::promise<bool>& opened);

  Opener open_;
  const base::Clock& clock_;
  std::once_flag startOnce_;
  std::atomic<bool> started_{false};
  std::mutex mu_;  // guards the slot, the window pointer, opening and stopping
  std::optional<Request> pending_;
  Window* window_ = nullptr;
  bool opening_ = false;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace quillmere::indicator
