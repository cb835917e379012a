#include "capture/read_steps.hpp"

#include <algorithm>
#include <string_view>

#include "base/text.hpp"

namespace quillmere::capture {

namespace {

bool endsInLineBreak(std::string_view s) {
  return !s.empty() && (s.back() == '\n' || s.back() == '\r' || s.ends_with("\u2028") || s.ends_with("\u2029"));
}

}  // namespace

std::string boundedString(const Result<std::string>& value) {
  if (!value || base::UTF16Length(*value) > static_cast<std::size_t>(kMaxTextUnits)) return {};
  return *value;
}

std::optional<std::string> rangeText(const TextRange& range) {
  auto text = range.Text(kMaxTextUnits + 1);
  if (!text) return std::nullopt;
  return boundedString(text);
}

std::optional<Rect> rangeRect(const TextRange& range) {
  auto numbers = range.BoundingRectangles();
  if (!numbers || numbers->size() < 4) return std::nullopt;
  auto last = (numbers->size() / 4 - 1) * 4;
  Rect r{(*numbers)[last], (*numbers)[last + 1], (*numbers)[last + 2], (*numbers)[last + 3]};
  if (!(r.Height > 0)) return std::nullopt;
  return r;
}

std::optional<Rect> caretRect(const TextRange& range) {
  if (auto r = rangeRect(range)) {
    r->Width = std::max(r->Width, 1.0);
    return r;
  }
  if (auto after = range.Clone(); after && *after && (*after)->ExpandToEnclosingUnit(TextUnit::Character)) {
    if (auto r = rangeRect(**after)) return Rect{r->X, r->Y, 1, r->Height};
  }
  if (auto before = range.Clone(); before && *before) {
    auto moved = (*before)->MoveEndpointByUnit(Endpoint::Start, TextUnit::Character, -1);
    if (moved && *moved != 0) {
      if (auto r = rangeRect(**before)) return Rect{r->X + r->Width, r->Y, 1, r->Height};
    }
  }
  return std::nullopt;
}

std::unique_ptr<TextRange> characterBefore(const TextRange& caret, const TextRange* document) {
  auto clone = caret.Clone();
  if (!clone || !*clone) return nullptr;
  std::unique_ptr<TextRange> c = std::move(*clone);
  auto moved = c->MoveEndpointByUnit(Endpoint::Start, TextUnit::Character, -1);
  if (!moved || *moved == 0) return nullptr;
  if (document) {
    auto order = c->CompareEndpoints(Endpoint::Start, *document, Endpoint::Start);
    if (!order || *order < 0) return nullptr;
  }
  auto text = rangeText(*c);
  if (!text || text->empty() || endsInLineBreak(*text)) return nullptr;
  return c;
}

}  // namespace quillmere::capture
