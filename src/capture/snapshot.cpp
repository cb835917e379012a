#include "capture/snapshot.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <system_error>

#include "base/text.hpp"

namespace quillmere::capture {

bool blank(char32_t c) {
  if (c == U'\uFFFC') return true;
  if (c > 0x10FFFF) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

namespace {

using Units = std::u16string_view;

constexpr std::size_t kSegmentLimit = 2000;
constexpr std::size_t kBeforeLimit = 600;
constexpr std::size_t kPlaceholderLimit = 200;
constexpr std::string_view kObject = "\xEF\xBF\xBC";  // U+FFFC in UTF-8

// No blank lies outside the Basic Multilingual Plane, so a surrogate unit is never blank.
bool blankUnit(char16_t u) { return blank(u); }
bool lineBreak(char16_t u) { return u == u'\n' || u == u'\r'; }
bool highSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool lowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The length in bytes of the run of blanks at the front of UTF-8 text. A byte that is not
// UTF-8 decodes as U+FFFD, which is not blank.
std::size_t leadingBlanks(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, n] = base::DecodeRune(text, i);
    if (!blank(c)) break;
    i += n;
  }
  return i;
}

// The byte offset where the run of blanks at the back of UTF-8 text starts (at or after from).
std::size_t trailingBlanksStart(std::string_view text, std::size_t from) {
  std::size_t end = from;
  for (std::size_t i = from; i < text.size();) {
    auto [c, n] = base::DecodeRune(text, i);
    i += n;
    if (!blank(c)) end = i;
  }
  return end;
}

std::string_view trimBlanks(std::string_view text) {
  const std::size_t start = leadingBlanks(text);
  return text.substr(start, trailingBlanksStart(text, start) - start);
}

Units trimBlanks(Units text) {
  std::size_t start = 0, end = text.size();
  while (start < end && blankUnit(text[start])) ++start;
  while (end > start && blankUnit(text[end - 1])) --end;
  return text.substr(start, end - start);
}

std::string withoutObjects(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t hit = text.find(kObject, at);
    out.append(text.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) return out;
    at = hit + kObject.size();
  }
}


std::size_t lineStart(Units t, std::size_t p) {
  while (p > 0 && !lineBreak(t[p - 1])) --p;
  return p;
}

std::size_t lineEnd(Units t, std::size_t p) {
  while (p < t.size() && !lineBreak(t[p])) ++p;
  return p;
}

std::size_t index(std::int64_t v) { return static_cast<std::size_t>(v); }

bool selectionInRange(const Snapshot& s, Units t) {
  const auto n = static_cast<std::int64_t>(t.size());
  return s.SelectionKnown && s.SelectionStart >= 0 && s.SelectionStart <= n && s.SelectionLength >= 0 &&
         s.SelectionLength <= n - s.SelectionStart;
}

// The segment of a snapshot whose text is already in its UTF-16 form t.
std::string segmentOf(const Snapshot& s, Units t) {
  if (s.HasSegment) return bounded(s.SegmentText);
  if (selectionInRange(s, t)) {
    const std::size_t start = index(s.SelectionStart);
    if (s.SelectionLength > 0) return bounded(base::FromUTF16(t.substr(start, index(s.SelectionLength))));
    const std::size_t from = lineStart(t, start);
    return bounded(base::FromUTF16(t.substr(from, lineEnd(t, start) - from)));
  }
  return bounded(s.Text);
}

// The range [start, end) of t, before blanks are taken off, that a replacement overwrites.
std::optional<std::pair<std::size_t, std::size_t>> rawSpan(const Snapshot& s, Units t) {
  const auto n = static_cast<std::int64_t>(t.size());
  std::int64_t start = 0, end = n;
  if (s.HasSegment) {
    if (!s.SegmentRangeKnown) return std::nullopt;
    start = s.SegmentStart;
    if (__builtin_add_overflow(start, s.SegmentLength, &end)) return std::nullopt;
    // Some controls count a trailing paragraph mark that their text does not hold.
    if (end > n && start >= 0 && start <= n) {
      const std::u16string segment = base::ToUTF16(s.SegmentText);
      if (static_cast<std::int64_t>(segment.size()) == s.SegmentLength) {
        const Units beyond = Units(segment).substr(index(n - start));
        bool allBlank = true;
        for (char16_t u : beyond) allBlank = allBlank && blankUnit(u);
        if (allBlank) end = n;
      }
    }
  } else if (s.SelectionKnown) {
    start = s.SelectionStart;
    if (start < 0) return std::nullopt;
    if (__builtin_add_overflow(start, s.SelectionLength, &end)) return std::nullopt;
    if (end < start || end > n) return std::nullopt;
    if (s.SelectionLength == 0) {
      end = static_cast<std::int64_t>(lineEnd(t, index(start)));
      start = static_cast<std::int64_t>(lineStart(t, index(start)));
    }
  }
  if (start < 0 || start > end || end > n) return std::nullopt;
  return std::pair{index(start), index(end)};
}

bool insidePair(Units t, std::size_t p) { return p > 0 && p < t.size() && highSurrogate(t[p - 1]) && lowSurrogate(t[p]); }

SpanRange spanOf(const Snapshot& s, Units t) {
  if (s.Partial) return {};
  const auto raw = rawSpan(s, t);
  if (!raw) return {};
  auto [start, end] = *raw;
  if (insidePair(t, start) || insidePair(t, end)) return {};
  const Units whole = t.substr(start, end - start);
  const Units trimmed = trimBlanks(whole);
  if (trimmed.empty() || trimmed.find(u'\uFFFC') != Units::npos) return {};
  const std::string text = bounded(base::FromUTF16(trimmed));
  if (text.empty() || text != segmentOf(s, t)) return {};
  const auto from = start + static_cast<std::size_t>(trimmed.data() - whole.data());
  return {static_cast<std::int64_t>(from), static_cast<std::int64_t>(from + trimmed.size()), true};
}

bool settled(const Snapshot& s) { return (s.CompositionKnown || s.ReplaceSupported) && !s.Composing; }

bool sameSource(const Snapshot& a, const Snapshot& b) {
  return a.Identity == b.Identity && a.App == b.App && a.PID == b.PID && a.Text == b.Text &&
         a.SelectionKnown == b.SelectionKnown && a.SelectionStart == b.SelectionStart &&
         a.SelectionLength == b.SelectionLength && a.HasSegment == b.HasSegment && a.SegmentText == b.SegmentText &&
         a.SegmentStart == b.SegmentStart && a.SegmentLength == b.SegmentLength &&
         a.SegmentRangeKnown == b.SegmentRangeKnown && a.Partial == b.Partial;
}

}  // namespace

std::string bounded(std::string_view text) {
  const std::string kept = withoutObjects(text);
  const std::string_view trimmed = trimBlanks(std::string_view(kept));
  if (base::CodePoints(trimmed) > kSegmentLimit) return {};
  return std::string(trimmed);
}

std::string Segment(const Snapshot& s) {
  // Only a selection needs the UTF-16 form.
  if (s.HasSegment || !s.SelectionKnown) return segmentOf(s, {});
  const std::u16string t = base::ToUTF16(s.Text);
  return segmentOf(s, t);
}

std::string CaretLine(const Snapshot& s) {
  if (s.HasSegment) return s.SegmentText;
  if (!s.SelectionKnown) return s.Text;
  const std::u16string t = base::ToUTF16(s.Text);
  if (!selectionInRange(s, t)) return s.Text;
  const std::size_t caret = index(s.SelectionStart);
  const std::size_t from = lineStart(t, caret);
  return base::FromUTF16(Units(t).substr(from, lineEnd(t, caret) - from));
}

std::string Before(const Snapshot& s) {
  if (s.Partial) return {};
  if (!s.HasSegment && !s.SelectionKnown) return {};
  const std::u16string text = base::ToUTF16(s.Text);
  const Units t = text;
  std::size_t cut = 0;
  if (s.HasSegment) {
    if (!s.SegmentRangeKnown || s.SegmentStart < 0 || s.SegmentStart > static_cast<std::int64_t>(t.size())) return {};
    const std::u16string segment = base::ToUTF16(s.SegmentText);
    cut = index(s.SegmentStart);
    if (segment.size() > t.size() - cut || t.substr(cut, segment.size()) != Units(segment)) return {};
  } else {
    if (!selectionInRange(s, t)) return {};
    cut = index(s.SelectionStart);
    if (s.SelectionLength == 0) cut = lineStart(t, cut);
  }
  // The last 600 code points in front of the cut; a surrogate pair is one code point.
  std::size_t from = cut;
  for (std::size_t k = 0; k < kBeforeLimit && from > 0; ++k) {
    from -= (from >= 2 && lowSurrogate(t[from - 1]) && highSurrogate(t[from - 2])) ? 2u : 1u;
  }
  const std::string kept = withoutObjects(base::FromUTF16(t.substr(from, cut - from)));
  return std::string(trimBlanks(std::string_view(kept)));
}

SpanRange Span(const Snapshot& s) {
  if (s.Partial) return {};
  const std::u16string t = base::ToUTF16(s.Text);
  return spanOf(s, t);
}

std::string Source(const Snapshot& s) {
  const std::u16string t = base::ToUTF16(s.Text);
  const SpanRange span = spanOf(s, t);
  if (!span.ok) return segmentOf(s, t);
  return base::FromUTF16(Units(t).substr(index(span.start), index(span.end - span.start)));
}

std::expected<std::string, Error> Replacement(const std::string& translation, const Snapshot& captured,
                                              const Snapshot& current) {
  if (captured.Identity.empty() || !sameSource(captured, current)) {
    return std::unexpected(Error::Made("error.sourceSelectionChanged"));
  }
  if (captured.Partial) return std::unexpected(Error::Made("error.partialSource"));
  if (!settled(captured) || !settled(current)) return std::unexpected(Error::Made("error.compositionUnconfirmed"));
  if (base::TrimSpace(translation).empty() || base::CodePoints(translation) > kTranslationLimit) {
    return std::unexpected(Error::Made("error.translationEmptyLong"));
  }
  const std::u16string t = base::ToUTF16(captured.Text);
  const SpanRange span = spanOf(captured, t);
  if (!span.ok) return std::unexpected(Error::Made("error.sourceRange"));
  std::u16string out;
  const std::u16string inserted = base::ToUTF16(translation);
  out.reserve(t.size() - index(span.end - span.start) + inserted.size());
  out.append(t, 0, index(span.start));
  out.append(inserted);
  out.append(t, index(span.end));
  return base::FromUTF16(out);
}

std::string keepBlanks(std::string_view current, std::string_view replacement) {
  const std::size_t front = leadingBlanks(current);
  // An all-blank text keeps its blanks behind the replacement.
  const std::string_view prefix = front == current.size() ? std::string_view() : current.substr(0, front);
  const std::string_view suffix = current.substr(front == current.size() ? 0 : trailingBlanksStart(current, front));
  std::string out(prefix);
  out.append(trimBlanks(replacement));
  out.append(suffix);
  return out;
}

void dropPlaceholder(Snapshot& s, const std::function<std::vector<std::string>()>& labels) {
  std::string t = bounded(s.Text);
  if (t.empty()) t = bounded(s.SegmentText);
  if (t.empty() || base::CodePoints(t) > kPlaceholderLimit || t.find_first_of("\r\n") != std::string::npos) return;
  if (!labels) return;
  for (const std::string& label : labels()) {
    if (bounded(label) != t) continue;
    s.Text.clear();
    s.SegmentText.clear();
    s.SegmentStart = 0;
    s.SegmentLength = 0;
    s.SelectionStart = 0;
    s.SelectionLength = 0;
    return;
  }
}

namespace {

// Text as a JSON string. Besides the usual escapes, < > & and the two Unicode line separators
// are escaped, so the printed line can be pasted into HTML or a script unchanged; each byte
// that is not UTF-8 prints as \ufffd.
void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    auto [c, n] = base::DecodeRune(text, i);
    if (n == 1) {
      out += "\\ufffd";
    } else if (c == 0x2028 || c == 0x2029) {
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// The shortest text that reads back as the same number: plain decimals for ordinary sizes,
// exponent form below 1e-6 and from 1e21 on (with "e-7", not "e-07"). JSON has no form for
// infinities and NaN; they print as null.
void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const double magnitude = std::fabs(v);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                       exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  std::string text(buf, end);
  const std::size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  out += text;
}

void appendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out += "\":";
}

void appendField(std::string& out, std::string_view key, std::string_view text) {
  appendKey(out, key);
  appendString(out, text);
}
void appendField(std::string& out, std::string_view key, std::int64_t v) {
  appendKey(out, key);
  out += std::to_string(v);
}
void appendField(std::string& out, std::string_view key, bool v) {
  appendKey(out, key);
  out += v ? "true" : "false";
}
void appendField(std::string& out, std::string_view key, double v) {
  appendKey(out, key);
  appendNumber(out, v);
}

}  // namespace

std::string EncodeSnapshot(const Snapshot& s) {
  std::string out = "{";
  appendKey(out, "PID", true);
  out += std::to_string(s.PID);
  appendField(out, "Identity", s.Identity);
  appendField(out, "App", s.App);
  appendField(out, "Text", s.Text);
  appendField(out, "Role", s.Role);
  appendField(out, "SelectionStart", s.SelectionStart);
  appendField(out, "SelectionLength", s.SelectionLength);
  appendField(out, "SelectionKnown", s.SelectionKnown);
  appendField(out, "SegmentText", s.SegmentText);
  appendField(out, "SegmentStart", s.SegmentStart);
  appendField(out, "SegmentLength", s.SegmentLength);
  appendField(out, "SegmentRangeKnown", s.SegmentRangeKnown);
  appendField(out, "HasSegment", s.HasSegment);
  appendKey(out, "Bounds");
  out.push_back('{');
  appendKey(out, "X", true);
  appendNumber(out, s.Bounds.X);
  appendField(out, "Y", s.Bounds.Y);
  appendField(out, "Width", s.Bounds.Width);
  appendField(out, "Height", s.Bounds.Height);
  out.push_back('}');
  appendField(out, "BoundsKind", s.BoundsKind);
  appendField(out, "BoundsDetail", s.BoundsDetail);
  appendField(out, "CompositionKnown", s.CompositionKnown);
  appendField(out, "Composing", s.Composing);
  appendField(out, "CompositionDetail", s.CompositionDetail);
  appendField(out, "ReplaceSupported", s.ReplaceSupported);
  appendField(out, "LineBreaks", s.LineBreaks);
  appendField(out, "Partial", s.Partial);
  out.push_back('}');
  return out;
}

}  // namespace quillmere::capture
