#include "indicator/indicator.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quillmere::indicator {
namespace {

double usableScale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1; }

// A pixel coordinate from a computed one: halves away from zero, nonsense kept on the screen's
// side of any real coordinate.
int roundPixel(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::round(std::clamp(v, -1e9, 1e9)));
}

}  // namespace

PhysicalPoint ToPhysical(std::span<const Monitor> monitors, double x, double y) {
  const Monitor* best = nullptr;
  double bestDistance = 0;
  for (const auto& m : monitors) {
    const double s = usableScale(m.scale);
    const double gx = std::max({m.left - x, x - m.right, 0.0}) / s;
    const double gy = std::max({m.top - y, y - m.bottom, 0.0}) / s;
    const double d = gx * gx + gy * gy;
    if (best == nullptr || d < bestDistance) {
      best = &m;
      bestDistance = d;
    }
  }
  if (best == nullptr) return {x, y, 1};
  const double s = usableScale(best->scale);
  return {x * s, y * s, s};
}

void Animator::Apply(const Request& request) {
  if (request.show) {
    show(request.at, request.state);
  } else {
    hide();
  }
}

void Animator::show(const Rect& at, State state) {
  // The star sits 7 units right of the rectangle's right edge and 2 units below its top.
  const auto monitors = window_.Monitors();
  const auto anchor = ToPhysical(monitors, at.X + at.Width + 7, at.Y + 2);
  radius_ = 10 * anchor.scale;
  size_ = static_cast<int>(std::clamp(std::ceil(2.8 * radius_), 1.0, double{kMaxSparkleSize}));
  left_ = roundPixel(anchor.x - size_ / 2.0);
  top_ = roundPixel(anchor.y - size_ / 2.0);
  state_ = state;
  start_ = clock_.Now();
  fadingOut_ = false;
  Tick();
  if (!shown_) {
    window_.Show();
    shown_ = true;
  }
  window_.Raise();
  timerRunning_ = true;
}

void Animator::hide() {
  if (!shown_ || fadingOut_) return;
  fadingOut_ = true;
  start_ = clock_.Now();
  Tick();
  timerRunning_ = true;
}

void Animator::Tick() {
  const auto t = clock_.Now() - start_;
  if (fadingOut_) {
    if (t < kFadeOut) {
      draw(Frame{.opacity = 1 - std::chrono::duration<double>(t) / std::chrono::duration<double>(kFadeOut)});
      return;
    }
    window_.Hide();
    shown_ = false;
    fadingOut_ = false;
    timerRunning_ = false;
    return;
  }
  const auto frame = At(state_, t);
  draw(frame);
  if (frame.done) timerRunning_ = false;
}

void Animator::draw(const Frame& frame) {
  window_.Draw(Sparkle(size_, state_, radius_, frame.angle, frame.scale, frame.opacity), left_, top_);
}

Indicator::Indicator(Opener open, const base::Clock& clock) : open_(std::move(open)), clock_(clock) {}

Indicator::~Indicator() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (window_ != nullptr) window_->Wake();
  }
  if (thread_.joinable()) thread_.join();
}

void Indicator::Post(bool show, State state, Rect at) {
  std::call_once(startOnce_, [this] { start(); });
  std::lock_guard lock(mu_);
  if (stopping_ || (window_ == nullptr && !opening_)) return;
  pending_ = Request{.show = show, .at = at, .state = state};
  if (window_ != nullptr) window_->Wake();
}

void Indicator::start() {
  std::promise<bool> opened;
  auto ready = opened.get_future();
  {
    std::lock_guard lock(mu_);
    opening_ = true;
  }
  try {
    thread_ = std::jthread([this, promise = std::move(opened)]() mutable {
#if defined(__linux__)
      pthread_setname_np(pthread_self(), "sparkle");
#endif
      run(promise);
    });
    ready.wait_for(kOpenWait);
  } catch (const std::system_error&) {
    // No thread, no window: every request is ignored.
    std::lock_guard lock(mu_);
    opening_ = false;
  }
  started_ = true;
}

void Indicator::run(std::promise<bool>& opened) {
  std::unique_ptr<Window> window;
  try {
    if (open_) window = open_();
  } catch (...) {
    window = nullptr;  // a platform that fails to open shows no sparkle
  }
  {
    std::lock_guard lock(mu_);
    opening_ = false;
    // An indicator destroyed while its window was opening never uses it.
    if (stopping_) window.reset();
    window_ = window.get();
    // A request made while the window was opening is applied at once; without a window it is
    // dropped like every later one.
    if (window == nullptr) {
      pending_.reset();
    } else if (pending_) {
      window->Wake();
    }
  }
  opened.set_value(window != nullptr);
  if (window == nullptr) return;

  Animator animator(*window, clock_);
  base::TimePoint nextTick{};
  for (;;) {
    std::optional<base::Duration> timeout;
    if (animator.TimerRunning()) timeout = std::max(base::Duration::zero(), nextTick - clock_.Now());
    const bool usable = window->Wait(timeout);
    std::optional<Request> request;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || !usable) {
        window_ = nullptr;
        break;
      }
      request = std::exchange(pending_, std::nullopt);
    }
    const bool timerWasRunning = animator.TimerRunning();
    if (request) animator.Apply(*request);
    if (!animator.TimerRunning()) continue;
    const auto now = clock_.Now();
    if (!timerWasRunning) {
      nextTick = now + kFrameInterval;
    } else if (now >= nextTick) {
      animator.Tick();
      nextTick += kFrameInterval;
      if (nextTick <= now) nextTick = now + kFrameInterval;
    }
  }
}

}  // namespace quillmere::indicator
