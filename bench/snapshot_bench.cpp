// Every pass of the monitor loop asks a fresh reading for its segment, its context and its
// span: the three together on a long document (100,000 UTF-16 units of mixed scripts), with the
// caret in the middle. Budget: under 1 ms for the three.
#include <benchmark/benchmark.h>

#include <string>

#include "base/text.hpp"
#include "capture/snapshot.hpp"

namespace {

using quillmere::capture::Snapshot;

std::string longDocument() {
  const std::string lines[] = {
      "The quick brown fox jumps over the lazy dog, again and again.\n",
      "\xE4\xBB\x8A\xE5\xA4\xA9\xE7\x9A\x84\xE5\xA4\xA9\xE6\xB0\x94\xE5\xBE\x88\xE5\xA5\xBD\xEF\xBC\x8C"
      "\xE6\x88\x91\xE4\xBB\xAC\xE5\x8E\xBB\xE5\x85\xAC\xE5\x9B\xAD\xE5\x90\xA7\xE3\x80\x82\r\n",
      "Party time \xF0\x9F\x8E\x89\xF0\x9F\x98\x80 caf\xC3\xA9 na\xC3\xAFve \xF0\x9F\x91\x8D\n",
      "\n",
  };
  std::string text;
  for (std::size_t i = 0; quillmere::base::UTF16Length(text) < 100000; ++i) text += lines[i % 4];
  return text;
}

// The caret in the middle of a line near the middle of the document.
Snapshot caretInTheMiddle(const std::string& text) {
  Snapshot s;
  s.Text = text;
  s.SelectionKnown = true;
  const std::u16string units = quillmere::base::ToUTF16(text);
  std::size_t at = units.size() / 2;
  while (at < units.size() && units[at] != u'\n') ++at;
  s.SelectionStart = static_cast<std::int64_t>(at + 5);
  return s;
}

void BM_SegmentBeforeSpan(benchmark::State& state) {
  const Snapshot s = caretInTheMiddle(longDocument());
  for (auto _ : state) {
    benchmark::DoNotOptimize(quillmere::capture::Segment(s));
    benchmark::DoNotOptimize(quillmere::capture::Before(s));
    benchmark::DoNotOptimize(quillmere::capture::Span(s));
  }
}
BENCHMARK(BM_SegmentBeforeSpan)->Unit(benchmark::kMicrosecond);

// A reader that reports the paragraph around the caret as the segment.
void BM_SegmentBeforeSpanWithSegment(benchmark::State& state) {
  Snapshot s = caretInTheMiddle(longDocument());
  const std::u16string units = quillmere::base::ToUTF16(s.Text);
  const auto start = static_cast<std::size_t>(s.SelectionStart) - 5;
  std::size_t end = start;
  while (end < units.size() && units[end] != u'\n') ++end;
  s.HasSegment = true;
  s.SegmentRangeKnown = true;
  s.SegmentStart = static_cast<std::int64_t>(start);
  s.SegmentLength = static_cast<std::int64_t>(end - start);
  s.SegmentText = quillmere::base::FromUTF16(std::u16string_view(units).substr(start, end - start));
  for (auto _ : state) {
    benchmark::DoNotOptimize(quillmere::capture::Segment(s));
    benchmark::DoNotOptimize(quillmere::capture::Before(s));
    benchmark::DoNotOptimize(quillmere::capture::Span(s));
  }
}
BENCHMARK(BM_SegmentBeforeSpanWithSegment)->Unit(benchmark::kMicrosecond);

}  // namespace
