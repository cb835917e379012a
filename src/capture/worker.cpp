// The capture worker: one thread that starts the accessibility service and serves reads and
// writes one at a time, in the order the callers handed them over.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "capture/reader.hpp"
#include "capture/writer.hpp"

namespace quillmere::capture {

namespace {

using namespace std::chrono_literals;

// How long the worker lets the accessibility service run its events at a time while it has no
// request. Events, requests and the end wake it before: the time only bounds how long it sleeps
// while nothing happens, and is long so that an idle desktop does not wake it.
constexpr base::Duration kServiceTime = 60s;

struct request {
  std::int32_t pid = 0;                // the owner the field must belong to, 0 for any
  const Snapshot* expected = nullptr;  // set for a write
  const std::string* replacement = nullptr;
  const Permit* allow = nullptr;
  std::promise<Reading> reply;  // room for one reply
};

}  // namespace

struct Worker::State {
  Desktop& desktop;

  std::mutex mu;
  std::condition_variable_any changed;
  // Hand-over without a buffer: callers take tickets and hand over in ticket order; a hand-over
  // ends when the worker has taken the request out of the slot.
  std::uint64_t nextTicket = 0;
  std::uint64_t turn = 0;
  request* slot = nullptr;
  // The service while the worker runs it, for waking it up from the callers' threads.
  std::atomic<Automation*> service = nullptr;

  std::jthread thread;

  explicit State(Desktop& d) : desktop(d) {
    thread = std::jthread([this](std::stop_token stop) {
#if defined(__linux__)
      pthread_setname_np(pthread_self(), "capture");
#endif
      run(stop);
    });
  }

  Reading submit(request& r) {
    auto answer = r.reply.get_future();
    {
      std::unique_lock lock(mu);
      std::uint64_t ticket = nextTicket++;
      changed.wait(lock, [&] { return turn == ticket; });
      slot = &r;
      changed.notify_all();
      // The worker may be inside the service's events: it is to serve the request at once.
      if (Automation* a = service.load()) a->Wake();
      changed.wait(lock, [&] { return slot != &r; });
      ++turn;
      changed.notify_all();
    }
    return answer.get();
  }

  // Takes the next request out of the slot; null when the worker is to stop. While there is none,
  // the service runs its own events.
  request* next(std::stop_token stop, Automation* automation) {
    std::unique_lock lock(mu);
    while (slot == nullptr) {
      if (stop.stop_requested()) return nullptr;
      if (automation == nullptr) {
        changed.wait(lock, stop, [&] { return slot != nullptr; });
        continue;
      }
      lock.unlock();
      auto began = std::chrono::steady_clock::now();
      automation->Service(kServiceTime);
      auto spent = std::chrono::steady_clock::now() - began;
      lock.lock();
      // A service without events of its own returns at once: the worker then waits here.
      if (slot == nullptr && spent < 1ms) changed.wait_for(lock, stop, kServiceTime, [&] { return slot != nullptr; });
    }
    request* r = slot;
    slot = nullptr;
    changed.notify_all();
    return r;
  }

  void run(std::stop_token stop) {
    // The service lives on this thread for the thread's whole life.
    auto started = desktop.StartAutomation();
    std::optional<Error> startError;
    Automation* automation = nullptr;
    if (started) {
      automation = started->get();
    } else {
      startError = started.error();
    }
    service.store(automation);
    std::stop_callback wake(stop, [this] {
      if (Automation* a = service.load()) a->Wake();
    });
    for (;;) {
      request* r = next(stop, automation);
      if (r == nullptr) break;
      // r stays valid: its caller waits for the reply.
      if (startError) {
        r->reply.set_value(Reading{{}, startError});
      } else if (r->expected) {
        Reading written{{}, ReplaceField(*automation, desktop, *r->replacement, *r->expected)};
        automation->SetDeadline(std::nullopt);
        r->reply.set_value(std::move(written));
      } else {
        // A hung application costs the read one time limit.
        automation->SetDeadline(desktop.Now() + kRequestLimit);
        Reading reading = readFocused(*automation, desktop, r->allow, r->pid);
        automation->SetDeadline(std::nullopt);
        r->reply.set_value(std::move(reading));
      }
    }
    service.store(nullptr);
  }
};

Worker::Worker(Desktop& desktop) : state_(std::make_unique<State>(desktop)) {}

Worker::~Worker() = default;

Reading Worker::ReadTarget(std::int32_t pid) {
  if (pid < 1) return {{}, Error::Shared("error.invalidPID")};
  request r;
  r.pid = pid;
  return state_->submit(r);
}

Reading Worker::ReadScoped(const Permit& permit) {
  if (!permit) return {{}, Error::Shared("error.noScope")};
  request r;
  r.allow = &permit;
  return state_->submit(r);
}

Reading Worker::ReadAllowed(const std::function<bool(const std::string& app)>& allowed) {
  request r;
  Permit permit;
  if (allowed) {
    permit = [&allowed](const Focus& focus) { return allowed(focus.App); };
    r.allow = &permit;
  }
  return state_->submit(r);
}

std::optional<Error> Worker::Replace(const std::string& text, const Snapshot& snapshot) {
  request r;
  r.expected = &snapshot;
  r.replacement = &text;
  return state_->submit(r).error;
}

std::int32_t Worker::ForegroundPID() {
  WindowHandle window = state_->desktop.ForegroundWindow();
  if (window == 0) return 0;
  return state_->desktop.WindowProcessId(window);
}

}  // namespace quillmere::capture
