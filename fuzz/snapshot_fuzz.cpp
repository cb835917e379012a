// The text rules of a field reading: any text, caret, selection and segment range give an
// answer without a crash; a span always lies on whole code points inside the text, and a
// replacement that succeeds holds the translation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "capture/snapshot.hpp"

namespace {

using quillmere::capture::Snapshot;

// Reads a small signed number: most fuzz texts are short, so positions near them matter most.
std::int64_t take(std::string_view& in) {
  if (in.size() < 2) return 0;
  const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(in[0]) |
                                                                        static_cast<unsigned char>(in[1]) << 8));
  in.remove_prefix(2);
  return v;
}

std::string_view field(std::string_view& in) {
  const std::size_t end = in.find('\0');
  const std::string_view out = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  return out;
}

bool insidePair(const std::u16string& t, std::int64_t p) {
  const auto i = static_cast<std::size_t>(p);
  return i > 0 && i < t.size() && t[i - 1] >= 0xD800 && t[i - 1] <= 0xDBFF && t[i] >= 0xDC00 && t[i] <= 0xDFFF;
}

}  // namespace

// Input: one byte of flags, four 16-bit numbers (selection start and length, segment start and
// length), then the text, the segment text and the translation separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  const auto flags = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  Snapshot s;
  s.PID = 7;
  s.Identity = "7:[1]";
  s.SelectionKnown = (flags & 1) != 0;
  s.HasSegment = (flags & 2) != 0;
  s.SegmentRangeKnown = (flags & 4) != 0;
  s.Partial = (flags & 8) != 0;
  s.CompositionKnown = (flags & 16) != 0;
  s.Composing = (flags & 32) != 0;
  s.ReplaceSupported = (flags & 64) != 0;
  s.SelectionStart = take(in);
  s.SelectionLength = take(in);
  s.SegmentStart = take(in);
  s.SegmentLength = take(in);
  s.Text = field(in);
  s.SegmentText = field(in);
  const std::string translation(field(in));

  const std::string segment = quillmere::capture::Segment(s);
  (void)quillmere::capture::CaretLine(s);
  if (quillmere::base::CodePoints(quillmere::capture::Before(s)) > 600) __builtin_trap();
  if (quillmere::base::CodePoints(segment) > 2000) __builtin_trap();

  const auto span = quillmere::capture::Span(s);
  if (span.ok) {
    const std::u16string t = quillmere::base::ToUTF16(s.Text);
    if (span.start < 0 || span.start >= span.end || span.end > static_cast<std::int64_t>(t.size())) __builtin_trap();
    if (insidePair(t, span.start) || insidePair(t, span.end)) __builtin_trap();
    // The field's own text of the span is the text that was translated.
    if (quillmere::capture::Source(s) != segment) __builtin_trap();
  }

  auto replaced = quillmere::capture::Replacement(translation, s, s);
  if (replaced) {
    if (!span.ok) __builtin_trap();
    const std::string inserted = quillmere::base::FromUTF16(quillmere::base::ToUTF16(translation));
    if (replaced->find(inserted) == std::string::npos) __builtin_trap();
  }

  (void)quillmere::capture::keepBlanks(s.Text, translation);
  Snapshot dropped = s;
  quillmere::capture::dropPlaceholder(dropped, [&] { return std::vector<std::string>{translation, s.SegmentText}; });

  // The printed form is always one JSON object, whatever bytes the texts hold.
  const auto doc = nlohmann::json::parse(quillmere::capture::EncodeSnapshot(s), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) __builtin_trap();
  return 0;
}
