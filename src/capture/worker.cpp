// The capture worker: one thread that starts the accessibility service and serves reads and
// writes one at a time, in the order the callers handed them over.

#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "capture/reader.hpp"
#include "capture/writer.hpp"

namespace quillmere::capture {

namespace {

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

  std::jthread thread;

  explicit State(Desktop& d) : desktop(d) {
    thread = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  Reading submit(request& r) {
    auto answer = r.reply.get_future();
    {
      std::unique_lock lock(mu);
      std::uint64_t ticket = nextTicket++;
      changed.wait(lock, [&] { return turn == ticket; });
      slot = &r;
      changed.notify_all();
      changed.wait(lock, [&] { return slot != &r; });
      ++turn;
      changed.notify_all();
    }
    return answer.get();
  }

  void run(std::stop_token stop) {
    // The service lives on this thread for the thread's whole life.
    auto started = desktop.StartAutomation();
    std::optional<Error> startError;
    if (!started) startError = started.error();
    for (;;) {
      request* r = nullptr;
      {
        std::unique_lock lock(mu);
        if (!changed.wait(lock, stop, [&] { return slot != nullptr; })) return;
        r = slot;
        slot = nullptr;
        changed.notify_all();
      }
      // r stays valid: its caller waits for the reply.
      if (startError) {
        r->reply.set_value(Reading{{}, startError});
      } else if (r->expected) {
        r->reply.set_value(Reading{{}, ReplaceField(**started, desktop, *r->replacement, *r->expected)});
      } else {
        r->reply.set_value(readFocused(**started, desktop, r->allow, r->pid));
      }
    }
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
