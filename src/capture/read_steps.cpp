#include "capture/read_steps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace quillmere::capture {

namespace {

bool endsInLineBreak(std::string_view s) {
  return !s.empty() && (s.back() == '\n' || s.back() == '\r' || s.ends_with("\u2028") || s.ends_with("\u2029"));
}

// A screen coordinate cut to an integer, kept within the range of int (0 for not a number).
int truncated(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, -2147483648.0, 2147483647.0));
}

}  // namespace

void ClampTo(TextRange& range, const TextRange& document) {
  if (auto order = range.CompareEndpoints(Endpoint::Start, document, Endpoint::Start); order && *order < 0) {
    (void)range.MoveEndpointByRange(Endpoint::Start, document, Endpoint::Start);
  }
  if (auto order = range.CompareEndpoints(Endpoint::End, document, Endpoint::End); order && *order > 0) {
    (void)range.MoveEndpointByRange(Endpoint::End, document, Endpoint::End);
  }
}

bool EditClass(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper == "EDIT" || upper.find(".EDIT.") != std::string::npos;
}

Rect DeviceIndependent(Desktop& desktop, Rect r) {
  if (!(r.Width > 0) || !(r.Height > 0)) return r;
  auto dpi = desktop.MonitorDpi(truncated(r.X), truncated(r.Y), truncated(r.X + r.Width), truncated(r.Y + r.Height));
  if (!dpi || dpi->x == 0 || dpi->y == 0) return r;
  auto unscale = [](double v, unsigned d) {
    auto n = static_cast<std::int64_t>(truncated(v));
    auto di = static_cast<std::int64_t>(d);
    return static_cast<double>((n * 96 + di / 2) / di);
  };
  return Rect{unscale(r.X, dpi->x), unscale(r.Y, dpi->y), unscale(r.Width, dpi->x), unscale(r.Height, dpi->y)};
}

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
