#include "placement/placement.hpp"

#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace quillmere::placement {

namespace {

// Sums are taken in 64 bits: an anchor reported by another application may hold any value.
using Wide = long long;

int toInt(Wide v) {
  return static_cast<int>(std::clamp<Wide>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

Point Place(const Rect& a, const Rect& r, int w, int h, bool beside) {
  const Wide ax = a.x, ay = a.y, aw = a.width, ah = a.height;
  const Wide rx = r.x, ry = r.y, rw = r.width, rh = r.height;
  const Wide right = rx + rw;
  const bool roomBelow = ry + rh >= ay + ah + h + kGap;
  const bool roomAbove = ay - h - kGap >= ry;
  Wide x = 0;
  Wide y = 0;
  if (beside && !roomBelow && !roomAbove && right >= ax + aw + w + kGap) {
    x = ax + aw + kGap;
    y = ay;
  } else {
    x = ax;
    y = roomBelow ? ay + ah + kGap : ay - h - kGap;
  }
  y = std::max(y, ry);
  if (x + w > right) x = right - w;
  x = std::max(x, rx);
  if (y + h > ry + rh && rh >= h) y = ry + rh - h;
  return {toInt(x), toInt(y)};
}

int MaxHeight(const Rect& a, const Rect& r, int limit) {
  const Wide above = std::max<Wide>(Wide{a.y} - r.y - kGap, 160);
  const Wide below = Wide{r.y} + r.height - a.y - a.height - kGap;
  return toInt(std::min<Wide>(std::max(above, below), limit));
}

double runeWidth(char32_t c) {
  if (c == U' ') return 0.3;
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF)) return 1.0;
  // Script extensions, so that marks shared by Hiragana and Katakana (the long-vowel mark ー)
  // count as the full-width characters they are.
  const auto cp = static_cast<UChar32>(c);
  for (UScriptCode script : {USCRIPT_HAN, USCRIPT_HANGUL, USCRIPT_HIRAGANA, USCRIPT_KATAKANA}) {
    if (uscript_hasScript(cp, script)) return 1.0;
  }
  return 0.56;
}

namespace {

// The number of wrapped lines a text takes at font size z in the card's 368-point text width.
int lines(std::string_view text, double z) {
  int total = 0;
  double width = 0;
  auto endPart = [&] {
    total += std::max(1, static_cast<int>(std::ceil(width * 1.1 / 368.0)));
    width = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = base::DecodeRune(text, i);
    i += n;
    if (c == U'\r' && i < text.size() && text[i] == '\n') continue;  // CR LF is one break
    if (c == U'\n' || c == U'\r') {
      endPart();
      continue;
    }
    width += runeWidth(c) * z;
  }
  endPart();
  return total;
}

}  // namespace

int estimateCardHeight(std::string_view sourceLine, std::string_view text, bool error, int limit) {
  const double f = error ? 13 : 17;
  double c = 50;
  if (!sourceLine.empty()) c = 50 + 6 + std::min(16.0 * lines(sourceLine, 12), 34.0);
  const double d = lines(text, f) * f * 1.4 + f * 0.8 + c;
  return std::max(std::min(limit, static_cast<int>(std::ceil(d))), 84);
}

}  // namespace quillmere::placement
