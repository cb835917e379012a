// One complete reading of the focused field of a real editor (mousepad, GTK 3) through AT-SPI and
// the capture reader, with the field already followed: a short text, and a document of 100,000
// characters. Run inside the headless desktop:
//
//   scripts/desktop-session run -- build/<dir>/bench/atspi_read_bench
//
// Besides the mean, each benchmark reports the median and the 95th percentile of one reading.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "capture/linux/atspi.hpp"
#include "capture/linux/atspi_automation.hpp"
#include "capture/reader.hpp"
#include "capture/linux/process.hpp"

namespace {

using namespace quillmere;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class NoKeys : public capture::Keyboard {
 public:
  bool ModifiersHeld() override { return false; }
  bool Type(int, std::string_view) override { return false; }
  using capture::Keyboard::Chord;
  bool Chord(std::span<const capture::Key>) override { return false; }
};

class NoClipboard : public capture::Clipboard {
 public:
  capture::Result<std::unique_ptr<capture::ClipboardSession>> Open() override {
    return std::unexpected(capture::Error::Shared("error.clipboardFallback"));
  }
};

// What the reader asks of the desktop besides AT-SPI.
class BenchDesktop : public capture::Desktop {
 public:
  capture::Result<std::unique_ptr<capture::Automation>> StartAutomation() override {
    return capture::linux_atspi::StartAtspi();
  }
  std::int32_t CurrentProcessId() override { return ::getpid(); }
  std::string ExecutablePath(std::int32_t pid) override { return capture::linux_x11::ExecutablePath(pid); }
  bool Elevated(std::int32_t pid) override { return capture::linux_atspi::ProcessElevated(pid); }
  std::optional<bool> HiddenTextEditor(std::int32_t, std::string_view) override { return std::nullopt; }
  std::int32_t WindowProcessId(capture::WindowHandle) override { return 0; }
  capture::WindowHandle ForegroundWindow() override { return 0; }
  std::optional<capture::Rect> WindowRect(capture::WindowHandle) override { return std::nullopt; }
  std::optional<capture::Dpi> MonitorDpi(int, int, int, int) override { return capture::Dpi{96, 96}; }
  capture::Keyboard& Keys() override { return keys_; }
  capture::Clipboard& SystemClipboard() override { return clipboard_; }
  base::TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(base::Duration duration) override { std::this_thread::sleep_for(duration); }

 private:
  NoKeys keys_;
  NoClipboard clipboard_;
};

// mousepad with a file of the given text, its field followed by an automation of its own.
struct Editor {
  explicit Editor(const std::string& text) {
    dir = fs::temp_directory_path() / ("quillmere-atspi-bench-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(text.size()));
    fs::create_directories(dir / "home");
    std::ofstream(dir / "notes.txt", std::ios::binary) << text;
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::setenv("HOME", (dir / "home").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (dir / "home/.config").c_str(), 1);
      ::setenv("GSETTINGS_BACKEND", "memory", 1);
      std::string file = (dir / "notes.txt").string();
      ::execlp("mousepad", "mousepad", "--disable-server", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto started = desktop.StartAutomation();
    if (!started) return;
    automation = std::move(*started);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      automation->Service(50ms);
      auto reading = read();
      if (!reading.error && reading.snapshot.PID == pid && reading.snapshot.HasSegment) {
        ready = true;
        break;
      }
    }
  }
  ~Editor() {
    automation.reset();
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  capture::Reading read() {
    automation->SetDeadline(desktop.Now() + capture::kRequestLimit);
    auto reading = capture::readFocused(*automation, desktop, nullptr, 0);
    automation->SetDeadline(std::nullopt);
    return reading;
  }

  fs::path dir;
  pid_t pid = -1;
  BenchDesktop desktop;
  std::unique_ptr<capture::Automation> automation;
  bool ready = false;
};

void readRepeatedly(benchmark::State& state, const std::string& text) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("run inside scripts/desktop-session");
    return;
  }
  Editor editor(text);
  if (!editor.ready) {
    state.SkipWithError("mousepad's field was never read");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto reading = editor.read();
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (reading.error) {
      state.SkipWithError(reading.error->Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(reading);
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p95_ms"] = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
}

void BM_ReadTrackedField(benchmark::State& state) {
  readRepeatedly(state, "Hello 你好 😀 مرحبا\n\nA second paragraph of a short note.\n");
}
BENCHMARK(BM_ReadTrackedField)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ReadLargeDocument(benchmark::State& state) {
  // 100,000 characters in lines of 80, Latin and Chinese mixed.
  std::string text;
  const std::string line = "The quick brown fox jumps over the lazy dog 敏捷的棕色狐狸跳过了懒狗 and runs on..\n";
  while (text.size() < 400000) text += line;
  std::string limited;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < 100000; ++characters) {
    auto [c, n] = base::DecodeRune(text, i);
    (void)c;
    limited.append(text, i, n);
    i += n;
  }
  readRepeatedly(state, limited);
}
BENCHMARK(BM_ReadLargeDocument)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
