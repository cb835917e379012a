// The capture worker: one thread, one request at a time, in the order callers handed them over.

#include "capture/reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "support/memory_desktop.hpp"

namespace quillmere::capture {
namespace {

using namespace std::chrono_literals;
using testing::ElementModel;
using testing::MemoryDesktop;
using testing::TextField;

constexpr std::int32_t kPid = 812;
constexpr const char* kNotepad = "C:\\Windows\\notepad.exe";

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    desktop.AddProcess(kPid, kNotepad);
    desktop.Focus(ElementModel{.pid = kPid, .runtimeId = {42, 9}, .field = field});
    desktop.onFocusedElement = [this] {
      std::unique_lock lock(mu);
      ++asked;
      changed.notify_all();
      changed.wait(lock, [this] { return !paused; });
    };
  }

  MemoryDesktop desktop;
  std::shared_ptr<TextField> field = TextField::Make("Hello world", 11);
  std::mutex mu;
  std::condition_variable changed;
  int asked = 0;  // requests that reached the focused element
  bool paused = false;
};

TEST_F(WorkerTest, ServesRequestsOneAtATimeInArrivalOrderOnItsOwnThread) {
  Worker worker(desktop);
  constexpr int kCallers = 5;
  std::vector<int> served;  // written on the worker's thread only
  std::vector<std::thread::id> servedOn;
  std::vector<Reading> replies(kCallers);
  std::vector<Permit> permits;
  for (int i = 0; i < kCallers; ++i) {
    // Odd callers refuse the text, so each reply shows whose request it answers.
    permits.emplace_back([&, i](const Focus&) {
      served.push_back(i);
      servedOn.push_back(std::this_thread::get_id());
      return i % 2 == 0;
    });
  }

  paused = true;
  std::vector<std::jthread> callers;
  callers.emplace_back([&] { replies[0] = worker.ReadScoped(permits[0]); });
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return asked == 1; });
  }
  for (int i = 1; i < kCallers; ++i) {
    callers.emplace_back([&, i] { replies[static_cast<std::size_t>(i)] = worker.ReadScoped(permits[static_cast<std::size_t>(i)]); });
    std::this_thread::sleep_for(100ms);  // lets this caller line up before the next one
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, 1);  // the others wait while the first is served
    paused = false;
  }
  changed.notify_all();
  callers.clear();

  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4}));
  for (int i = 0; i < kCallers; ++i) {
    const auto& r = replies[static_cast<std::size_t>(i)];
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.snapshot.Identity, "812:[42 9]");
    EXPECT_EQ(r.snapshot.Text, i % 2 == 0 ? "Hello world" : "") << i;
  }
  EXPECT_EQ(desktop.automationStarts, 1);
  EXPECT_NE(desktop.automationThread, std::this_thread::get_id());
  for (auto id : servedOn) EXPECT_EQ(id, desktop.automationThread);
}

TEST_F(WorkerTest, StartErrorAnswersEveryRequest) {
  desktop.startError = Error::Made("error.uiaInit", "80040154");
  Worker worker(desktop);
  Permit any = [](const Focus&) { return true; };
  Snapshot snapshot;
  snapshot.PID = kPid;
  Reading replies[] = {worker.ReadTarget(kPid), worker.ReadScoped(any), worker.ReadAllowed(nullptr),
                       Reading{{}, worker.Replace("Bonjour", snapshot)}};
  for (const auto& r : replies) {
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->Is("error.uiaInit"));
    EXPECT_EQ(r.error->Text(), "UI Automation initialization failed (0x80040154)");
    EXPECT_EQ(r.snapshot, Snapshot{});
  }
  EXPECT_EQ(desktop.automationStarts, 1);
  EXPECT_EQ(asked, 0);
}

TEST_F(WorkerTest, RequestsThatCannotBeServedAreAnsweredWithoutTheWorker) {
  Worker worker(desktop);
  EXPECT_TRUE(worker.ReadTarget(0).error->Is("error.invalidPID"));
  EXPECT_TRUE(worker.ReadTarget(-4).error->Is("error.invalidPID"));
  EXPECT_TRUE(worker.ReadScoped(Permit{}).error->Is("error.noScope"));
  EXPECT_EQ(asked, 0);

  EXPECT_TRUE(worker.ReadTarget(813).error->Is("error.testPIDMismatch"));
  EXPECT_EQ(worker.ReadTarget(kPid).snapshot.Text, "Hello world");
}

TEST_F(WorkerTest, ReadAllowedAsksThePredicateAboutTheApplicationOnly) {
  Worker worker(desktop);
  std::string askedAbout;
  auto refused = worker.ReadAllowed([&](const std::string& app) {
    askedAbout = app;
    return false;
  });
  EXPECT_FALSE(refused.error);
  EXPECT_EQ(askedAbout, kNotepad);
  EXPECT_EQ(refused.snapshot.Identity, "812:[42 9]");
  EXPECT_EQ(refused.snapshot.Text, "");
  EXPECT_EQ(worker.ReadAllowed(nullptr).snapshot.Text, "Hello world");
}

TEST_F(WorkerTest, ForegroundPIDIsTheOwnerOfTheForegroundWindow) {
  Worker worker(desktop);
  EXPECT_EQ(worker.ForegroundPID(), 0);
  desktop.AddWindow(0x77, kPid, "Notepad");
  desktop.foreground = 0x77;
  EXPECT_EQ(worker.ForegroundPID(), kPid);
}

TEST_F(WorkerTest, ReplaceWritesThroughTheWorker) {
  Worker worker(desktop);
  auto reading = worker.ReadTarget(kPid);
  ASSERT_FALSE(reading.error);
  EXPECT_FALSE(worker.Replace("Bonjour le monde", reading.snapshot));
  EXPECT_EQ(field->text, "Bonjour le monde");
}

TEST_F(WorkerTest, HungFieldCostsOneTimeLimitPerReading) {
  Worker worker(desktop);
  auto reading = worker.ReadTarget(kPid);
  ASSERT_FALSE(reading.error);
  desktop.focused->hung = true;  // every call takes 500 ms: a whole read takes many of them

  auto start = desktop.Now();
  auto hung = worker.ReadTarget(kPid);
  EXPECT_TRUE(hung.error);
  EXPECT_EQ(desktop.Now() - start, kRequestLimit);

  // A write's re-read has a limit of its own, and the next request a fresh one.
  start = desktop.Now();
  EXPECT_TRUE(worker.Replace("Bonjour le monde", reading.snapshot));
  EXPECT_EQ(desktop.Now() - start, kRequestLimit);
  EXPECT_EQ(field->text, "Hello world");
  desktop.focused->hung = false;
  EXPECT_FALSE(worker.ReadTarget(kPid).error);
}

TEST_F(WorkerTest, ServiceRunsWhileIdleAndAWakeServesARequestAtOnce) {
  auto waitFor = [](const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    return done();
  };
  Worker worker(desktop);
  // While idle the worker stays in the service, for up to a minute at a time.
  ASSERT_TRUE(waitFor([&] { return desktop.serviceCalls >= 1; }));
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(worker.ReadTarget(kPid).snapshot.Text, "Hello world");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
}

}  // namespace
}  // namespace quillmere::capture
