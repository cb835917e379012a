#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quillmere::base {

// A flag raised once and never lowered (the stop signal at quit).
class Signal {
 public:
  void Raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool Raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  // Waits until the signal is raised or the time is up; returns whether it was raised.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return raised_; });
  }
  // Waits until the signal is raised or stop is requested; returns whether it was raised.
  bool Wait(std::stop_token stop) const {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [this] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool raised_ = false;
};

// A small queue whose senders never block: a put into a full queue is dropped.
template <class T>
class Mailbox {
 public:
  explicit Mailbox(std::size_t capacity) : capacity_(capacity) {}

  // Returns false when the queue was full and the item was dropped.
  bool TryPut(T item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  template <class Rep, class Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t capacity_;
};

}  // namespace quillmere::base
