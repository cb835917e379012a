#include "base/clock.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quillmere::base {
namespace {

class RealClock;

class RealTimer final : public Timer {
 public:
  RealTimer(RealClock& clock, std::uint64_t id) : clock_(clock), id_(id) {}
  bool Stop() override;

 private:
  RealClock& clock_;
  std::uint64_t id_;
};

class RealClock final : public Clock {
 public:
  ~RealClock() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override {
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++lastID_;
      pending_.emplace(std::pair{Now() + delay, id}, std::move(fn));
      if (!worker_.joinable()) {
        worker_ = std::thread([this] {
#if defined(__linux__)
          pthread_setname_np(pthread_self(), "clock");
#endif
          Run();
        });
      }
    }
    cv_.notify_all();
    return std::make_shared<RealTimer>(*this, id);
  }

  bool Cancel(std::uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first.second == id) {
        pending_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      // A copy: the timer may be stopped, and its entry erased, while this thread waits.
      const TimePoint due = first->first.first;
      if (due > Now()) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> pending_;
  std::uint64_t lastID_ = 0;
  bool quit_ = false;
  std::thread worker_;
};

bool RealTimer::Stop() { return clock_.Cancel(id_); }

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace quillmere::base
