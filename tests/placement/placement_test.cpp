#include "placement/placement.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace quillmere::placement {
namespace {

constexpr Rect kScreen{0, 0, 1920, 1040};           // a 1920 x 1080 display above its taskbar
constexpr Rect kLeftScreen{-1280, -200, 1280, 1024};  // a second display to the left, higher up

struct PlaceCase {
  const char* name;
  Rect anchor;
  Rect area;
  int height;
  bool beside;
  Point want;
};

TEST(Place, KeepsTheCardBesideTheAnchorAndInsideTheWorkArea) {
  const PlaceCase cases[] = {
      {"caret with room below", {100, 100, 2, 20}, kScreen, 200, false, {100, 128}},
      {"caret near the bottom goes above", {100, 950, 2, 20}, kScreen, 200, false, {100, 742}},
      {"caret near the right edge", {1800, 100, 2, 20}, kScreen, 200, false, {1520, 128}},
      {"caret left of the work area", {-5, 100, 2, 20}, kScreen, 200, false, {0, 128}},
      {"line anchor takes its full height", {300, 400, 900, 24}, kScreen, 96, false, {300, 432}},
      {"display to the left, near its right edge", {-300, 500, 2, 20}, kLeftScreen, 200, false, {-400, 528}},
      {"display to the left, near its top", {-1270, -190, 2, 20}, kLeftScreen, 200, false, {-1270, -162}},
      {"display to the left, near its bottom", {-900, 790, 2, 20}, kLeftScreen, 200, false, {-900, 582}},
      {"tall field: to its right, top-aligned", {100, 50, 600, 950}, kScreen, 200, true, {708, 50}},
      {"tall field without room on the right: above, held in the area", {1000, 50, 900, 950}, kScreen, 200, true, {1000, 0}},
      {"the same tall field as a caret anchor never goes beside", {100, 50, 600, 950}, kScreen, 200, false, {100, 0}},
      {"field with room below stays below", {100, 50, 600, 300}, kScreen, 200, true, {100, 358}},
      {"anchor below the work area: pulled back inside", {100, 1100, 2, 20}, kScreen, 200, false, {100, 840}},
      {"work area shorter than the card: top of the area", {10, 10, 2, 20}, {0, 0, 800, 150}, 200, false, {10, 0}},
      {"work area narrower than the card: left edge", {10, 10, 2, 20}, {0, 0, 300, 800}, 200, false, {0, 38}},
      {"taskbar at the top", {100, 45, 2, 20}, {0, 40, 1920, 1040}, 200, false, {100, 73}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Place(c.anchor, c.area, 400, c.height, c.beside), c.want) << c.name;
  }
}

TEST(Place, ExtremeAnchorsStayInsideTheWorkArea) {
  // Another application may report any rectangle; nothing overflows and the card stays on the
  // display.
  const Rect anchors[] = {{INT_MAX - 5, INT_MAX - 5, INT_MAX, INT_MAX}, {INT_MIN, INT_MIN, 0, 0}, {0, 0, -50, -50}};
  for (const auto& a : anchors) {
    for (bool beside : {false, true}) {
      const Point p = Place(a, kScreen, 400, 200, beside);
      EXPECT_GE(p.x, kScreen.x);
      EXPECT_LE(p.x + 400, kScreen.x + kScreen.width);
      EXPECT_GE(p.y, kScreen.y);
      EXPECT_LE(p.y + 200, kScreen.y + kScreen.height);
    }
  }
}

TEST(MaxHeight, TheLargerRoomAboveOrBelowUpToTheLimit) {
  struct Case {
    const char* name;
    Rect anchor;
    Rect area;
    int limit;
    int want;
  } cases[] = {
      {"room below, capped by the limit", {100, 100, 2, 20}, kScreen, 693, 693},
      {"room below", {100, 100, 2, 20}, kScreen, 2000, 912},
      {"room above near the bottom", {100, 1000, 2, 20}, kScreen, 2000, 992},
      {"room above counts at least 160", {100, 100, 2, 20}, {0, 0, 800, 150}, 1000, 160},
      {"second display to the left", {-500, 700, 2, 20}, kLeftScreen, 2000, 892},
      {"anchor outside the area", {100, 5000, 2, 20}, kScreen, 693, 693},
      {"extreme anchor", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, kScreen, 693, 693},
  };
  for (const auto& c : cases) EXPECT_EQ(MaxHeight(c.anchor, c.area, c.limit), c.want) << c.name;
}

TEST(RuneWidth, CjkIsFullWidthSpaceIsNarrow) {
  const struct {
    char32_t c;
    double want;
  } cases[] = {
      {U'a', 0.56},   {U' ', 0.3},    {U'中', 1.0},   {U'한', 1.0},    {U'あ', 1.0},  {U'カ', 1.0},
      {U'ー', 1.0},   // shared by Hiragana and Katakana
      {U'、', 1.0},   {U'\u3000', 1.0}, {U'Ａ', 1.0},   {U'ﾊ', 1.0},     {U'😀', 0.56}, {U'\u00A0', 0.56},
      {U'م', 0.56},   {U'é', 0.56},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(runeWidth(c.c), c.want) << static_cast<unsigned>(c.c);
}

TEST(EstimateCardHeight, LinesSourceLineErrorsAndLimits) {
  const std::string han100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "中";
    return s;
  }();
  const struct {
    const char* name;
    std::string source;
    std::string text;
    bool error;
    int limit;
    int want;
  } cases[] = {
      {"one line", "", "Hello", false, 460, 88},                 // 23.8 + 13.6 + 50
      {"an error is smaller, but never below 84", "", "x", true, 460, 84},
      {"with a source line", "Bonjour", "Hello", false, 460, 110},  // + 6 + 16
      {"the source line counts at most 34", "a\nb\nc", "Hello", false, 460, 128},
      {"wrapped CJK text", "", han100, false, 460, 207},         // six lines
      {"CR LF is one break", "", "a\r\nb", false, 460, 112},
      {"an empty text is one line", "", "", false, 460, 88},
      {"capped by the limit", "", std::string(5000, 'a'), false, 150, 150},
      {"a limit below 84 still gives 84", "", "Hello", false, 50, 84},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimateCardHeight(c.source, c.text, c.error, c.limit), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::placement
