// The trigger gate on a long field after a one-character insertion, and masking trace text.
#include <benchmark/benchmark.h>

#include <vector>

#include "activity/activity.hpp"
#include "trigger/gate.hpp"
#include "trigger/trace.hpp"
#include "base/text.hpp"

namespace {

using namespace quillmere;

// A field of about 10,000 UTF-16 units, Latin and Chinese lines, typed into in the middle.
std::vector<trigger::Input> typingSteps(std::size_t steps) {
  std::string head, tail;
  for (int i = 0; i < 60; ++i) head += "The quick brown fox jumps over the lazy dog, line " + std::to_string(i) + ".\n";
  for (int i = 0; i < 60; ++i) tail += "敏捷的棕色狐狸跳过了懒狗，这是第" + std::to_string(i) + "行。\n";
  while (head.size() + tail.size() < 12000) tail += "More words at the end of the document to make it long.\n";

  std::vector<trigger::Input> inputs;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::string typed;
  for (std::size_t k = 0; k < steps; ++k) {
    trigger::Input in;
    in.Snapshot.PID = 4242;
    in.Snapshot.Identity = "4242:[42 1 2 3]";
    in.Snapshot.App = "/usr/bin/editor";
    in.Snapshot.Role = "UIA:50030";
    in.Snapshot.Text = head + typed + tail;
    in.Snapshot.SelectionKnown = true;
    in.Snapshot.SelectionStart = static_cast<std::int64_t>(head.size() + typed.size());  // ASCII before the caret
    in.Snapshot.CompositionKnown = true;
    in.Snapshot.ReplaceSupported = true;
    in.State.Version = k + 1;
    in.State.PID = 4242;
    in.State.At = start + std::chrono::milliseconds(100 * k);
    in.State.Typing = true;
    in.State.Boundary = k % 5 == 4;
    inputs.push_back(std::move(in));
    typed += k % 5 == 4 ? ' ' : 'a';
  }
  return inputs;
}

void BM_GateObserveInsertion(benchmark::State& state) {
  static const std::vector<trigger::Input> inputs = typingSteps(256);
  trigger::Gate gate;
  std::size_t k = 0;
  const auto now = [&](std::size_t i) { return inputs[i].State.At + std::chrono::milliseconds(10); };
  gate.Observe(true, "en", now(0), inputs[0]);
  for (auto _ : state) {
    if (++k == inputs.size()) {
      // Start the same field again; this one observation is outside the measured insertions.
      state.PauseTiming();
      gate = trigger::Gate{};
      gate.Observe(true, "en", now(0), inputs[0]);
      k = 1;
      state.ResumeTiming();
    }
    auto answer = gate.Observe(true, "en", now(k), inputs[k]);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_GateObserveInsertion);

void BM_Mask2000(benchmark::State& state) {
  std::string text;
  while (quillmere::base::CodePoints(text) < 2000) text += "Hello 你好 こんにちは 123, ok! 😀\n";
  text = std::string(quillmere::base::FirstCodePoints(text, 2000));
  for (auto _ : state) {
    auto masked = trigger::Mask(text);
    benchmark::DoNotOptimize(masked);
  }
}
BENCHMARK(BM_Mask2000);

}  // namespace
