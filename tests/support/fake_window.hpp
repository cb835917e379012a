#pragma once

// A sparkle window in memory: it keeps what it was asked to draw and whether it is shown. Its
// Wait can be held shut, so that requests pile up before the indicator thread sees them.

#include <condition_variable>
#include <mutex>
#include <vector>

#include "indicator/indicator.hpp"

namespace quillmere::indicator {

class FakeWindow final : public Window {
 public:
  struct Drawn {
    Image image;
    int left = 0;
    int top = 0;
  };

  explicit FakeWindow(std::vector<Monitor> monitors = {Monitor{0, 0, 1920, 1080, 1}})
      : monitors_(std::move(monitors)) {}

  std::vector<Monitor> Monitors() override {
    std::lock_guard lock(mu_);
    return monitors_;
  }
  void Draw(const Image& image, int left, int top) override {
    std::lock_guard lock(mu_);
    drawn_.push_back({image, left, top});
  }
  void Show() override {
    std::lock_guard lock(mu_);
    ++shows_;
    visible_ = true;
  }
  void Raise() override {
    std::lock_guard lock(mu_);
    ++raises_;
  }
  void Hide() override {
    std::lock_guard lock(mu_);
    ++hides_;
    visible_ = false;
  }
  bool Wait(std::optional<base::Duration> timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    auto woken = [&] { return wakes_ > 0; };
    if (timeout) {
      cv_.wait_for(lock, *timeout, woken);
    } else {
      cv_.wait(lock, woken);
    }
    wakes_ = 0;
    return true;
  }
  void Wake() override {
    {
      std::lock_guard lock(mu_);
      ++wakes_;
    }
    cv_.notify_all();
  }

  // Holds the indicator thread in its next Wait until Open.
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

  std::vector<Drawn> Drawings() const {
    std::lock_guard lock(mu_);
    return drawn_;
  }
  int Shows() const {
    std::lock_guard lock(mu_);
    return shows_;
  }
  int Raises() const {
    std::lock_guard lock(mu_);
    return raises_;
  }
  int Hides() const {
    std::lock_guard lock(mu_);
    return hides_;
  }
  bool Visible() const {
    std::lock_guard lock(mu_);
    return visible_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Monitor> monitors_;
  std::vector<Drawn> drawn_;
  int shows_ = 0;
  int raises_ = 0;
  int hides_ = 0;
  bool visible_ = false;
  bool open_ = true;
  int wakes_ = 0;
};

}  // namespace quillmere::indicator
