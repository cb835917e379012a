// Interface texts are looked up at every draw: a lookup with and without arguments.
#include <benchmark/benchmark.h>

#include "localize/localize.hpp"

namespace {

using quillmere::localize::T;

void BM_LookupPlain(benchmark::State& state) {
  quillmere::localize::SetLocale("ja");
  for (auto _ : state) benchmark::DoNotOptimize(T("settings.card.translation"));
}
BENCHMARK(BM_LookupPlain);

void BM_LookupWithArguments(benchmark::State& state) {
  quillmere::localize::SetLocale("de");
  for (auto _ : state) benchmark::DoNotOptimize(T("settings.summary.on", "zh-CN", "en", 0.8));
}
BENCHMARK(BM_LookupWithArguments);

void BM_Canonical(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::localize::Canonical("en_US.UTF-8"));
}
BENCHMARK(BM_Canonical);

}  // namespace
