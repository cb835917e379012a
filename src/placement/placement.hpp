#pragma once

// Where the preview card goes on the screen and how tall it is first made: beside the caret, the
// caret's line or the whole field, always inside the display's work area. Plain integer
// arithmetic in screen points; displays to the left of or above the primary one have negative
// coordinates.

#include <string_view>

namespace quillmere::placement {

// A rectangle in screen points.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The gap between the anchor and the card.
inline constexpr int kGap = 8;

// The card's top-left corner for an anchor a (a caret, a line or, with beside set, a whole
// field) in the work area r, for a card of w by h points: below the anchor when there is room,
// else above it; a field with room neither below nor above puts the card to its right when that
// fits. The result is kept inside the work area.
Point Place(const Rect& a, const Rect& r, int w, int h, bool beside);

// The tallest card that fits above or below the anchor within the work area, at most limit;
// the room above never counts as less than 160.
int MaxHeight(const Rect& a, const Rect& r, int limit);

// How wide a character is, in ems, for estimating wrapped lines: CJK characters count 1, the
// space 0.3, everything else 0.56.
double runeWidth(char32_t c);

// The card's height before the toolkit has measured anything: the source line (muted, size 12,
// at most 34 points), the body text at size 17 (13 for an error) wrapped at 368 points, and the
// header and margins; between 84 and limit.
int estimateCardHeight(std::string_view sourceLine, std::string_view text, bool error, int limit);

}  // namespace quillmere::placement
