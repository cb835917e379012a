// The glossary is parsed and filtered anew for every request: a long glossary against a long
// text, as a writer with a large term list might have.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "applog/applog.hpp"
#include "base/text.hpp"
#include "translate/glossary.hpp"

namespace {

using quillmere::translate::relevantTerms;

// A fixed pseudo-random sequence, so that every run measures the same input.
struct Sequence {
  std::uint32_t state = 12345;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  }
};

constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ter", "vos", "ran", "del", "qui",
                                      "zen", "bru", "sta", "pho", "nex", "tor", "gal", "ur"};
// Han characters from the first 600 of the CJK block, as a stand-in for common characters.
std::string han(Sequence& seq) {
  std::string out;
  quillmere::base::AppendRune(out, U'\u4E00' + seq.next(600));
  return out;
}

std::string latinWord(Sequence& seq) {
  std::string word;
  for (std::uint32_t i = 0, n = 2 + seq.next(3); i < n; ++i) word += kSyllables[seq.next(16)];
  return word;
}

std::string hanWord(Sequence& seq) {
  std::string word;
  for (std::uint32_t i = 0, n = 2 + seq.next(2); i < n; ++i) word += han(seq);
  return word;
}

struct Input {
  std::string glossary, text, before;
};

struct Discard final : quillmere::applog::Sink {
  void Write(std::string_view) override {}
};

// 2,000 glossary lines, half Latin and half Chinese sources, written with every separator and a
// few comments; a text of 2,000 characters of Chinese with Latin words, holding about one term
// in twenty, and a short context.
const Input& input() {
  static const Input in = [] {
    quillmere::applog::SetSink(std::make_shared<Discard>());  // a cut is logged every time
    Sequence seq;
    Input out;
    std::vector<std::string> sources;
    constexpr const char* separators[] = {" => ", " = ", "\t", " → "};
    for (int line = 0; line < 2000; ++line) {
      if (line % 100 == 0) out.glossary += "# section\n";
      const bool latin = line % 2 == 0;
      std::string source = latin ? latinWord(seq) : hanWord(seq);
      if (latin && seq.next(4) == 0) source[0] = static_cast<char>(source[0] - 'a' + 'A');
      const std::string target = latin ? hanWord(seq) : latinWord(seq) + " " + latinWord(seq);
      out.glossary += source + separators[seq.next(4)] + target + "\n";
      sources.push_back(source);
    }
    while (quillmere::base::CodePoints(out.text) < 2000) {
      switch (seq.next(20)) {
        case 0: out.text.append(" ").append(sources[seq.next(2000)]).append(" "); break;
        case 1:
        case 2:
        case 3: out.text.append(" ").append(latinWord(seq)).append(" "); break;
        case 4: out.text += "，"; break;
        default: out.text += han(seq);
      }
    }
    out.text = std::string(quillmere::base::FirstCodePoints(out.text, 2000));
    out.before = std::string("上一段：请检查 ").append(sources[10]).append(" 的配置。\n");
    return out;
  }();
  return in;
}

void BM_RelevantTerms(benchmark::State& state) {
  const Input& in = input();
  std::size_t terms = 0;
  for (auto _ : state) {
    auto got = relevantTerms(in.glossary, in.text, in.before);
    terms = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["terms"] = static_cast<double>(terms);
}
BENCHMARK(BM_RelevantTerms)->Unit(benchmark::kMicrosecond);

}  // namespace
