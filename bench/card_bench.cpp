// From the engine's pause timer firing to the preview card painted, with the whole program's path
// in between: the monitor loop over the tests' in-memory desktop on a hand-driven clock, the
// engine, the translation client against a loopback chat-completions endpoint that answers at
// once (or the translation cache), the result step, the busy feedback with the sparkle in an
// in-memory window, the window side and the card drawn offscreen. The UI thread (this one) waits
// for its events as the program's would while the time is taken.
//
// Two cases: a text never translated before, and a text translated before that comes back after
// the card was hidden by an edit (a cache hit). Each iteration's time is the real time from the
// moment the pause timer's function starts to the first paint event of the card after it; the
// median and the 95th percentile are reported as counters.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/monitor.hpp"
#include "app/ui/preview_window.hpp"
#include "app/ui/sparkle_feedback.hpp"
#include "app/ui/window_side_qt.hpp"
#include "applog/applog.hpp"
#include "localize/localize.hpp"
#include "support/activity_port.hpp"
#include "support/chat_server.hpp"
#include "support/fake_window.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credentials.hpp"
#include "support/memory_desktop.hpp"
#include "translate/cache.hpp"

namespace {

using namespace quillmere;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::int32_t kEditor = 812;
constexpr auto kPause = 800ms;

// Log lines go nowhere: writing them is not what is measured.
struct Discard final : applog::Sink {
  void Write(std::string_view) override {}
};

// The hand-driven clock, noting the real time at which a timer of the pause's length starts to
// run its function: the only such timer is the engine's pause.
class MarkingClock final : public base::Clock {
 public:
  base::TimePoint Now() const override { return manual.Now(); }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration delay, std::function<void()> fn) override {
    if (delay != kPause) return manual.AfterFunc(delay, std::move(fn));
    return manual.AfterFunc(delay, [this, fn = std::move(fn)] {
      fired.store(Steady::now());
      fires.fetch_add(1);
      fn();
    });
  }

  testing::ManualClock manual;
  std::atomic<Steady::time_point> fired{};
  std::atomic<int> fires{0};
};

// Notes the real time of the card's paint events.
class PaintWatch final : public QObject {
 public:
  int paints = 0;
  Steady::time_point last{};

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
      last = Steady::now();
    }
    return false;
  }
};

// A chat-completions endpoint that answers "Translated: <text>" at once and counts the requests.
// Its connections are kept alive, as a real endpoint's are, and its answers go out without
// waiting to be coalesced: the headers and the body are written apart, and with coalescing the
// body would wait for the client's delayed acknowledgement (10 to 40 ms on loopback), which is
// the test server's doing and not the program's.
struct ChatEndpoint {
  std::atomic<int> requests{0};
  testing::LoopbackServer server{[this](httplib::Server& s) {
    s.set_keep_alive_timeout(5);
    s.set_tcp_nodelay(true);
    s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      requests.fetch_add(1);
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      const std::string text =
          body.is_discarded() ? "" : body["messages"].back()["content"].get<std::string>();
      res.status = 200;
      res.set_content(testing::ChatReply("Translated: " + text), "application/json");
    });
  }};
};

struct Program {
  ChatEndpoint chat;
  MarkingClock clock;
  testing::MemoryDesktop desktop;
  std::shared_ptr<testing::TextField> field = testing::TextField::Make("", 0);
  testing::ActivityPort input;
  activity::InputMonitor sensor{input};
  activity::Store activity{clock, desktop.selfPid};
  capture::Worker worker{desktop};
  testing::MemoryCredentials credentials;
  app::App record{clock, credentials};
  indicator::Indicator indicator{[] { return std::make_unique<indicator::FakeWindow>(); }};
  app::ui::PreviewWindow preview{record, app::ui::PreviewCallbacks{}};
  app::ui::QtWindowSide windows{record, preview, activity, [] { return false; }};
  app::ui::SparkleFeedback sparkle{indicator, [this](std::function<void()> fn) { windows.post(std::move(fn)); }};
  app::Feedback feedback{clock, sparkle};
  std::unique_ptr<app::Monitor> monitor;
  PaintWatch paints;
  QWidget editorWindow;

  Program() {
    desktop.AddProcess(kEditor, "C:\\Windows\\notepad.exe");
    desktop.AddWindow(0x10, kEditor, "Notepad");
    desktop.foreground = 0x10;
    desktop.Focus(testing::ElementModel{.pid = kEditor, .field = field});
    input.AddWindow(0x10, kEditor);
    input.Focus(0x10);
    record.cfg.Provider = "openai";
    record.cfg.Endpoint = chat.server.Base() + "/v1";
    record.cfg.Model = "bench-model";
    record.cfg.Automatic = true;
    record.cfg.DelayMS = static_cast<int>(kPause.count());
    record.cfg.NoContext = true;
    monitor = std::make_unique<app::Monitor>(
        record, app::MonitorPorts{sensor, activity, desktop, worker, windows, feedback, clock});
    // The editor's window has the keyboard, and the pointer rests away from the card: were the
    // user in the card, the loop would leave the field alone.
    editorWindow.setFocusPolicy(Qt::StrongFocus);
    editorWindow.show();
    editorWindow.activateWindow();
    editorWindow.setFocus();
    QCursor::setPos(0, 0);
    QCoreApplication::processEvents();
    monitor->Start();
    tick();
  }
  ~Program() {
    record.stop.Raise();
    monitor->Join();
    monitor.reset();
    preview.waitForWorkers();
    QCoreApplication::processEvents();
  }

  // Runs the UI thread's events until done() holds.
  static void pump(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  void tick() {
    const auto passes = monitor->Passes();
    clock.manual.Advance(app::Monitor::kTick);
    pump([&] { return monitor->Passes() > passes && monitor->Idle(); });
  }
  // The field's whole text becomes text, as typed.
  void write(const std::string& text) {
    {
      auto lock = desktop.Lock();
      field->text = text;
      field->caret = field->anchor = static_cast<std::int64_t>(base::ToUTF16(text).size());
    }
    activity.record(activity::State{.PID = kEditor, .Typing = true});
  }

  // Lets the pause pass after the field changed and gives the real time from the pause timer
  // firing to the card painted. The field's change has been read by the last tick.
  double pauseToPainted() {
    auto* card = preview.card();
    card->installEventFilter(&paints);
    const int fires = clock.fires.load();
    const int before = paints.paints;
    for (;;) {
      const auto passes = monitor->Passes();
      clock.manual.Advance(app::Monitor::kTick);
      if (clock.fires.load() != fires) break;
      pump([&] { return monitor->Passes() > passes && monitor->Idle(); });
    }
    // The pause timer has fired. The UI thread sleeps until its events come, as it does in the
    // program (spinning here would take a core from the threads that do the work); a watchdog
    // ends a wait that nothing would end.
    QTimer watchdog;
    watchdog.start(100);
    while (paints.paints == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const auto spent = paints.last - clock.fired.load();
    pump([&] { return monitor->Idle(); });
    return std::chrono::duration<double>(spent).count();
  }
};

Program* program = nullptr;

void report(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return;
  state.counters["p50_ms"] = samples[samples.size() / 2] * 1e3;
  state.counters["p95_ms"] = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)] * 1e3;
}

void BM_PauseToPaintedFresh(benchmark::State& state) {
  auto& p = *program;
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    // A new sentence: the card of the last one goes away when it is read.
    p.write("Guten Morgen, wie geht es dir heute? " + std::to_string(++n));
    p.tick();
    Program::pump([&] { return !p.preview.visible(); });
    const double spent = p.pauseToPainted();
    samples.push_back(spent);
    state.SetIterationTime(spent);
  }
  report(state, std::move(samples));
}
BENCHMARK(BM_PauseToPaintedFresh)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_PauseToPaintedCacheHit(benchmark::State& state) {
  auto& p = *program;
  const std::string cached = "Das Wetter ist heute schön, nicht wahr?";
  // The text's translation is in the cache, and its card is shown.
  p.write(cached);
  p.tick();
  p.pauseToPainted();
  const int requests = p.chat.requests.load();
  std::vector<double> samples;
  for (auto _ : state) {
    // An edit hides the card; taking it back before the pause brings the translated text back.
    p.write(cached + " x");
    p.tick();
    Program::pump([&] { return !p.preview.visible(); });
    p.write(cached);
    p.tick();
    const double spent = p.pauseToPainted();
    samples.push_back(spent);
    state.SetIterationTime(spent);
  }
  if (p.chat.requests.load() != requests) state.SkipWithError("the text was translated again instead of taken from the cache");
  report(state, std::move(samples));
}
BENCHMARK(BM_PauseToPaintedCacheHit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  localize::Init();
  localize::SetLocale("en");
  auto previous = applog::SetSink(std::make_shared<Discard>());
  QApplication qapp(argc, argv);
  translate::ClearCache();
  {
    Program p;
    program = &p;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    program = nullptr;
  }
  applog::SetSink(previous);
  return 0;
}
