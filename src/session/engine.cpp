#include "session/engine.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quillmere::session {

Snapshot ObservationKey(Snapshot s) {
  s.PreviewOnly = false;
  s.ActivityVersion = 0;
  s.AutoBlocked = false;
  return s;
}

namespace {

base::Duration clampDelay(base::Duration delay) {
  return std::clamp<base::Duration>(delay, Engine::kMinDelay, Engine::kMaxDelay);
}

}  // namespace

// The engine's state lives apart from the Engine object so that a timer that fires while the
// engine is being destroyed finds it gone instead of touching freed memory.
struct Engine::Core : std::enable_shared_from_this<Core> {
  // The job that is waiting for the pause or translating.
  struct Job {
    base::CancelToken token;
    std::shared_ptr<base::Timer> timer;  // none for a job that started at once
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  Core(base::Duration d, Translator t, Deliver dl, base::Clock& c)
      : delay(clampDelay(d)), translate(std::move(t)), deliver(std::move(dl)), clock(c) {}

  ~Core() {
    // The Engine joins every worker before letting go of its state; this only guards against
    // a thread object outliving it in some path that was missed.
    for (auto& w : workers) {
      if (!w.thread.joinable()) continue;
      if (w.thread.get_id() == std::this_thread::get_id()) {
        w.thread.detach();
      } else {
        w.thread.join();
      }
    }
  }

  std::mutex mu;
  std::uint64_t version = 0;     // raised whenever pending work becomes stale
  std::optional<Job> cancel;     // the pending or running job
  std::optional<Snapshot> current;  // the last observation accepted
  std::optional<Snapshot> done;     // the key of the last successful translation
  bool paused = false;
  base::Duration delay;
  const Translator translate;
  const Deliver deliver;
  base::Clock& clock;
  std::list<Worker> workers;

  // Cancels and forgets the job, if any. Under mu.
  void cancelJob() {
    if (!cancel) return;
    cancel->token.Cancel();
    if (cancel->timer) cancel->timer->Stop();
    cancel.reset();
  }

  void observe(const Snapshot& s, bool manual) {
    std::lock_guard lock(mu);
    // A repeated reading without anything new keeps the pending job and its timer.
    if (!manual && current && *current == s) return;
    current = s;
    ++version;
    cancelJob();

    Snapshot key = ObservationKey(s);
    if (done && *done == key) {
      if (!manual) return;  // this text was translated already
    } else {
      done.reset();
    }

    if (paused || s.Identity.empty() || s.Text.empty() || s.Composing) return;
    if (!manual && (s.AutoBlocked || (!s.CompositionKnown && !s.PreviewOnly))) return;

    Job job;
    const std::uint64_t ver = version;
    if (manual) {
      cancel = job;
      spawn(job.token, s, ver, true);
      return;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    job.timer = clock.AfterFunc(delay, [weak, token = job.token, s, ver] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard inner(self->mu);
      if (token.Done() || self->version != ver) return;
      self->spawn(token, s, ver, false);
    });
    cancel = std::move(job);
  }

  void pause(bool p) {
    std::lock_guard lock(mu);
    paused = p;
    ++version;
    cancelJob();
    current.reset();
    done.reset();
  }

  // Starts the translation of a job on a worker thread of its own. Under mu.
  void spawn(const base::CancelToken& token, const Snapshot& s, std::uint64_t ver, bool manual) {
    reapFinished();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t([self = shared_from_this(), token, s, ver, manual, finished] {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "translate");
#endif
        self->run(token, s, ver, manual);
        finished->store(true);
      });
      workers.push_back(Worker{std::move(t), std::move(finished)});
    } catch (const std::system_error&) {
      // No thread to be had: the job is lost, and the next change of the text starts another.
    }
  }

  // Joins the workers that have ended. Under mu: a finished worker no longer takes it.
  void reapFinished() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->finished->load()) {
        if (it->thread.joinable()) it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The body of one job's worker.
  void run(const base::CancelToken& token, const Snapshot& s, std::uint64_t ver, bool manual) {
    std::expected<std::string, translate::Error> out;
    try {
      out = translate(token, s);
    } catch (const std::exception& e) {
      out = std::unexpected(translate::Error::Message(e.what()));
    } catch (...) {
      out = std::unexpected(translate::Error::Message("translation failed"));
    }

    std::lock_guard lock(mu);
    if (token.Done() || version != ver) return;  // stale: a newer observation or a pause came
    cancel.reset();
    if (out) done = ObservationKey(s);
    Result r;
    r.Snapshot = s;
    if (out) {
      r.Text = std::move(*out);
    } else {
      r.Err = std::move(out.error());
    }
    r.Manual = manual;
    if (!deliver) return;
    try {
      deliver(std::move(r));
    } catch (...) {
      // A receiver that throws loses this result; the engine carries on.
    }
  }
};

Engine::Engine(base::Duration delay, Translator translate, Deliver deliver, base::Clock& clock)
    : core_(std::make_shared<Core>(delay, std::move(translate), std::move(deliver), clock)) {}

Engine::~Engine() {
  core_->pause(true);
  std::list<Core::Worker> workers;
  {
    std::lock_guard lock(core_->mu);
    workers.swap(core_->workers);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void Engine::Observe(const Snapshot& snapshot, bool manual) { core_->observe(snapshot, manual); }

void Engine::Pause(bool paused) { core_->pause(paused); }

void Engine::Close() { core_->pause(true); }

void Engine::SetDelay(base::Duration delay) {
  std::lock_guard lock(core_->mu);
  core_->delay = clampDelay(delay);
}

}  // namespace quillmere::session
