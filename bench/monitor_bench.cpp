// One pass of the monitor loop on a tick, with the field unchanged since the last pass: the
// processor time of the loop's own thread, which excludes the read itself (the capture worker
// does it on its thread while the loop waits). The field is a 2,000-character document with the
// caret at its end, read from the in-memory desktop; the loop runs as in the program, with the
// gate, the engine and the change log.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/monitor.hpp"
#include "applog/applog.hpp"
#include "localize/localize.hpp"
#include "support/activity_port.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credentials.hpp"
#include "support/memory_desktop.hpp"
#include "support/window_side_double.hpp"

namespace {

using namespace quillmere;

constexpr std::int32_t kEditor = 812;

// Log lines go nowhere: the bench measures the loop, not the terminal.
struct Discard final : applog::Sink {
  void Write(std::string_view) override {}
};

double threadSeconds(pthread_t thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_TickUnchangedField(benchmark::State& state) {
  localize::Init();
  localize::SetLocale("en");
  auto previous = applog::SetSink(std::make_shared<Discard>());

  testing::ManualClock clock;
  testing::MemoryDesktop desktop;
  std::string text;
  while (text.size() < 2000) text += "The quick brown fox jumps over the lazy dog. ";
  auto field = testing::TextField::Make(text, static_cast<std::int64_t>(text.size()));
  desktop.AddProcess(kEditor, "C:\\Windows\\notepad.exe");
  desktop.AddWindow(0x10, kEditor, "Notepad");
  desktop.foreground = 0x10;
  desktop.Focus(testing::ElementModel{.pid = kEditor, .field = field});
  testing::ActivityPort input;
  activity::InputMonitor sensor{input};
  input.AddWindow(0x10, kEditor);
  input.Focus(0x10);
  activity::Store activity(clock, desktop.selfPid);
  capture::Worker worker(desktop);
  testing::MemoryCredentials credentials;
  app::App app(clock, credentials);
  app.cfg.Provider = "openai";
  app.cfg.Endpoint = "http://127.0.0.1:9";  // never reached: the field does not change
  app.cfg.Model = "m";
  testing::WindowSideDouble windows(app);
  app::Feedback feedback(clock, windows);
  {
    app::Monitor monitor(app, app::MonitorPorts{sensor, activity, desktop, worker, windows, feedback, clock});
    monitor.Start();
    auto tick = [&] {
      const auto passes = monitor.Passes();
      clock.Advance(app::Monitor::kTick);
      while (monitor.Passes() == passes || !monitor.Idle()) std::this_thread::yield();
    };
    for (int i = 0; i < 5; ++i) tick();  // the first pass resets the loop; the field settles

    const pthread_t loop = monitor.NativeHandle();
    std::vector<double> samples;
    for (auto _ : state) {
      const double before = threadSeconds(loop);
      tick();
      const double spent = threadSeconds(loop) - before;
      samples.push_back(spent);
      state.SetIterationTime(spent);
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
      state.counters["p50_us"] = samples[samples.size() / 2] * 1e6;
      state.counters["p95_us"] = samples[samples.size() * 95 / 100] * 1e6;
    }
    app.stop.Raise();
    monitor.Join();
  }
  applog::SetSink(previous);
}
BENCHMARK(BM_TickUnchangedField)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
