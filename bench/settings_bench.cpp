// The settings window drawn offscreen: its first showing to the first paint, what showing and
// hiding it adds to the resident memory of the process, and a redraw from the application record.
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
#include "app/ui/settings_window.hpp"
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
  std::unique_ptr<app::ui::SettingsWindow> window;
  PaintCounter counter;

  Fixture() {
    record.cfg.Provider = "openai";
    record.cfg.Endpoint = "http://127.0.0.1:9/v1";
    record.cfg.Model = "model";
    record.cfg.Source = "zh-CN";
    record.cfg.Target = "English";
    record.cfg.Glossary = "青岚 = Quillmere";
    // Made hidden at start, as the program does on a background start.
    window = std::make_unique<app::ui::SettingsWindow>(record);
    window->installEventFilter(&counter);
    QCoreApplication::processEvents();
  }

  void waitForPaint(int before) {
    while (counter.paints == before) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
};

Fixture* fixture = nullptr;

void BM_RedrawFromTheRecord(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(fixture->record.mu);
      fixture->record.status = "Ready " + std::to_string(++round);
    }
    const int before = fixture->counter.paints;
    fixture->window->refresh();
    fixture->window->update();
    fixture->waitForPaint(before);
  }
}
BENCHMARK(BM_RedrawFromTheRecord)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  localize::Init();
  localize::SetLocale("en");
  applog::SetSink(std::make_shared<Quiet>());
  QApplication qapp(argc, argv);

  Fixture f;
  fixture = &f;
  const long before = StatusKiB("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  const int paints = f.counter.paints;
  f.window->show();
  f.waitForPaint(paints);
  const auto first = std::chrono::steady_clock::now() - start;
  f.window->hide();
  QCoreApplication::processEvents();
  const long after = StatusKiB("VmRSS");
  std::printf("first showing to the first paint: %.2f ms; resident memory after showing and hiding +%ld KiB "
              "(%ld -> %ld KiB)\n",
              std::chrono::duration<double, std::milli>(first).count(), after - before, before, after);

  f.window->show();
  QCoreApplication::processEvents();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixture = nullptr;
  return 0;
}
