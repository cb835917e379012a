#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quillmere::base {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// A one-shot timer started by Clock::AfterFunc.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call when it has not started yet. Returns true when this call stopped a
  // pending timer, false when the timer had already fired or was already stopped.
  virtual bool Stop() = 0;
};

// The source of time for everything that waits: real in the program, driven by hand in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Calls fn once, on a thread of the clock's own, after delay.
  virtual std::shared_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) = 0;
};

// The real clock: steady time, timers served by one background thread started on first use.
Clock& SystemClock();

}  // namespace quillmere::base
