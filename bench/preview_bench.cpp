// The preview card drawn offscreen: from the request to show a translation to the card painted,
// and the resident memory that showing the card for the first time adds to the process.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/preview.hpp"
#include "app/ui/preview_window.hpp"
#include "applog/applog.hpp"
#include "offscreen_window.hpp"
#include "base/clock.hpp"
#include "localize/localize.hpp"

namespace {

using namespace quillmere;

using bench::NoCredentials;
using bench::PaintCounter;
using bench::Quiet;
using bench::StatusKiB;

struct Fixture {
  NoCredentials credentials;
  app::App record{base::SystemClock(), credentials};
  std::unique_ptr<app::ui::PreviewWindow> window;
  PaintCounter counter;
  int shown = 0;

  Fixture() {
    record.cfg.Provider = "";
    record.cfg.Source = "zh-CN";
    record.cfg.Target = "English";
    window = std::make_unique<app::ui::PreviewWindow>(record, app::ui::PreviewCallbacks{});
    QCoreApplication::processEvents();
  }

  app::PreviewShow request() {
    app::PreviewShow r;
    {
      std::lock_guard lock(record.mu);
      r.workVersion = app::CurrentWorkVersion(record);
    }
    r.source = "native";
    r.text = "Good morning, how are you today? " + std::to_string(++shown);
    r.sourceText = "早上好，你今天好吗？";  // the source line needs a second font
    r.anchor = placement::Rect{200, 300, 2, 18};
    return r;
  }

  // Shows the card and runs the event loop until it has been painted.
  void showAndPaint() {
    auto* card = window->card();
    card->installEventFilter(&counter);
    const int before = counter.paints;
    window->showPreview(request());
    while (counter.paints == before) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
};

Fixture* fixture = nullptr;

void BM_ShowToPainted(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fixture->window->hidePreview("native");
    QCoreApplication::processEvents();
    state.ResumeTiming();
    fixture->showAndPaint();
  }
}
BENCHMARK(BM_ShowToPainted)->Unit(benchmark::kMillisecond);

void BM_NewTextWhileShown(benchmark::State& state) {
  for (auto _ : state) fixture->showAndPaint();
}
BENCHMARK(BM_NewTextWhileShown)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  localize::Init();
  localize::SetLocale("en");
  applog::SetSink(std::make_shared<Quiet>());
  QApplication qapp(argc, argv);

  // The card is created hidden at start; what the first showing adds is measured apart.
  Fixture f;
  fixture = &f;
  const long before = StatusKiB("VmRSS");
  const long anonBefore = StatusKiB("RssAnon");
  const auto start = std::chrono::steady_clock::now();
  f.showAndPaint();
  const auto first = std::chrono::steady_clock::now() - start;
  const long after = StatusKiB("VmRSS");
  const long anonAfter = StatusKiB("RssAnon");
  std::printf("first showing: %.2f ms, resident memory +%ld KiB (%ld -> %ld KiB), of which "
              "anonymous +%ld KiB and mapped files +%ld KiB\n",
              std::chrono::duration<double, std::milli>(first).count(), after - before, before,
              after, anonAfter - anonBefore, (after - before) - (anonAfter - anonBefore));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixture = nullptr;
  return 0;
}
