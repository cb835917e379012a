#pragma once

// A clock driven by hand: time moves only in Advance, which runs the timers that fall due, in
// order, on the calling thread.

#include <map>
#include <mutex>

#include "base/clock.hpp"

namespace quillmere::testing {

class ManualClock final : public base::Clock {
 public:
  base::TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  std::shared_ptr<base::Timer> AfterFunc(base::Duration delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    auto id = ++lastID_;
    pending_.emplace(std::pair{now_ + delay, id}, std::move(fn));
    return std::make_shared<Handle>(*this, id);
  }

  void Advance(base::Duration d) {
    base::TimePoint until;
    {
      std::lock_guard lock(mu_);
      until = now_ + d;
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        auto first = pending_.begin();
        if (first == pending_.end() || first->first.first > until) {
          now_ = until;
          return;
        }
        now_ = first->first.first;
        fn = std::move(first->second);
        pending_.erase(first);
      }
      fn();
    }
  }

  std::size_t Pending() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  struct Handle final : base::Timer {
    Handle(ManualClock& c, std::uint64_t i) : clock(c), id(i) {}
    bool Stop() override {
      std::lock_guard lock(clock.mu_);
      for (auto it = clock.pending_.begin(); it != clock.pending_.end(); ++it) {
        if (it->first.second == id) {
          clock.pending_.erase(it);
          return true;
        }
      }
      return false;
    }
    ManualClock& clock;
    std::uint64_t id;
  };

  mutable std::mutex mu_;
  base::TimePoint now_{};
  std::uint64_t lastID_ = 0;
  std::map<std::pair<base::TimePoint, std::uint64_t>, std::function<void()>> pending_;
};

}  // namespace quillmere::testing
