// The indicator's thread and its one request slot, with a window in memory and the real clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_window.hpp"
#include "indicator/indicator.hpp"

namespace quillmere::indicator {
namespace {

using namespace std::chrono_literals;

template <class Predicate>
bool eventually(Predicate done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Indicator, NewestOfQuickRequestsWinsThenHideFadesOut) {
  FakeWindow* window = nullptr;
  Indicator indicator([&] {
    auto w = std::make_unique<FakeWindow>();
    w->Close();  // the thread waits until both requests are in the slot
    window = w.get();
    return w;
  });
  EXPECT_FALSE(indicator.Started());
  indicator.Show(State::Busy, {100, 100, 0, 0});
  ASSERT_TRUE(indicator.Started());
  ASSERT_NE(window, nullptr);
  indicator.Show(State::Failure, {400, 300, 0, 0});
  window->Open();

  ASSERT_TRUE(eventually([&] { return window->Visible(); }));
  const auto drawn = window->Drawings();
  ASSERT_FALSE(drawn.empty());
  for (const auto& d : drawn) {  // the busy request was never applied
    EXPECT_EQ(d.left, 393);
    EXPECT_EQ(d.top, 288);
  }
  EXPECT_EQ(window->Shows(), 1);

  indicator.Hide();
  ASSERT_TRUE(eventually([&] { return !window->Visible(); }));
  EXPECT_EQ(window->Hides(), 1);
}

TEST(Indicator, SlowWindowDoesNotHoldTheCaller) {
  // A display that takes long to answer keeps the window from opening; the caller (the user
  // interface) goes on, and its request is applied once the window is there.
  std::atomic<bool> showReturned{false};
  std::atomic<bool> opened{false};
  std::promise<void> release;
  auto released = release.get_future();
  std::atomic<FakeWindow*> window{nullptr};
  std::jthread releaser([&] {
    eventually([&] { return showReturned.load(); });
    release.set_value();
  });
  Indicator indicator([&] {
    released.wait();
    auto w = std::make_unique<FakeWindow>();
    window = w.get();
    opened = true;
    return w;
  });
  indicator.Show(State::Success, {400, 300, 0, 0});
  const bool openedFirst = opened.load();
  showReturned = true;
  EXPECT_FALSE(openedFirst);
  EXPECT_TRUE(indicator.Started());
  ASSERT_TRUE(eventually([&] { return window.load() != nullptr && window.load()->Visible(); }));
  EXPECT_EQ(window.load()->Drawings().front().left, 393);
}

TEST(Indicator, WithoutAWindowRequestsAreIgnored) {
  // A platform that has no window to give, or fails while making it.
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "gives none");
    std::atomic<int> opened{0};
    {
      Indicator indicator([&]() -> std::unique_ptr<Window> {
        ++opened;
        if (throws) throw std::runtime_error("no display");
        return nullptr;
      });
      indicator.Show(State::Busy, {});
      EXPECT_TRUE(indicator.Started());
      indicator.Hide();
      indicator.Show(State::Success, {});
    }
    EXPECT_EQ(opened.load(), 1);
  }
}

TEST(Indicator, RequestsFromManyThreadsStartOneWindow) {
  std::atomic<int> opened{0};
  FakeWindow* window = nullptr;
  Indicator indicator([&] {
    ++opened;
    auto w = std::make_unique<FakeWindow>();
    window = w.get();
    return w;
  });
  {
    std::vector<std::jthread> posters;
    for (int i = 0; i < 4; ++i) {
      posters.emplace_back([&, i] {
        for (int n = 0; n < 50; ++n) indicator.Show(static_cast<State>((i + n) % 3), {10.0 * i, 10.0 * n, 0, 0});
      });
    }
  }
  EXPECT_EQ(opened.load(), 1);
  ASSERT_TRUE(eventually([&] { return window->Visible(); }));
  EXPECT_EQ(window->Shows(), 1);
}

}  // namespace
}  // namespace quillmere::indicator
