// The terminal reader runs on every capture pass in a terminal: the worst screen it accepts is a
// prompt 30 rows above the caret with a command wrapped over every row below it, 200 columns wide.
// Budget: under 100 µs for the text logic (the rows themselves come from UI Automation).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "capture/terminal.hpp"

namespace {

using namespace quillmere::capture;

std::vector<std::string> wrappedScreen() {
  constexpr std::size_t kWidth = 200;
  std::string line = "PS C:\\Users\\ana\\src> ";
  const std::string words = "git commit --message 'translate the wrapped command line quickly' ";
  while (line.size() < kWidth * (kTerminalRowsAbove + 1)) line += words;
  std::vector<std::string> rows;
  for (int i = 0; i <= kTerminalRowsAbove; ++i) {
    std::string row = line.substr(static_cast<std::size_t>(i) * kWidth, kWidth);
    row.back() = 'x';  // every row is filled to its last cell, so the line wraps
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_TerminalInputWrapped(benchmark::State& state) {
  const std::vector<std::string> rows = wrappedScreen();
  const RowSource source = [&rows](int offset) -> std::optional<std::string> {
    return rows[rows.size() - 1 - static_cast<std::size_t>(-offset)];
  };
  for (auto _ : state) {
    auto input = terminalInput(source, 200);
    if (!input) state.SkipWithError("no input found");
    benchmark::DoNotOptimize(input);
  }
}
BENCHMARK(BM_TerminalInputWrapped)->Unit(benchmark::kMicrosecond);

void BM_TerminalInputOneRow(benchmark::State& state) {
  const RowSource source = [](int) -> std::optional<std::string> { return "ana@host:~/src$ make test"; };
  for (auto _ : state) benchmark::DoNotOptimize(terminalInput(source, 25));
}
BENCHMARK(BM_TerminalInputOneRow)->Unit(benchmark::kMicrosecond);

}  // namespace
