// The keyboard's language from its XKB layouts, and the click thresholds from the desktop's
// settings: no desktop needed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "activity/linux/input_method.hpp"
#include "activity/linux/layouts.hpp"
#include "activity/linux/xsettings.hpp"
#include "xsettings_bytes.hpp"

namespace quillmere::activity::linux_x11 {
namespace {

TEST(XkbLayoutLanguageTest, LayoutsAndVariantsNameTheirLanguages) {
  struct Case {
    const char* layout;
    const char* variant;
    const char* want;
  };
  const Case cases[] = {
      {"us", "", "en"},          {"gb", "extd", "en"},     {"de", "nodeadkeys", "de"}, {"ru", "", "ru"},
      {"cn", "", "zh"},          {"tw", "", "zh"},         {"jp", "kana", "ja"},        {"kr", "kr104", "ko"},
      {"cn", "tib", "bo"},       {"cn", "ug", "ug"},       {"in", "", "hi"},            {"in", "bolnagri", "hi"},
      {"in", "tam", "ta"},       {"in", "tam_tamilnet", "ta"}, {"in", "ben_probhat", "bn"}, {"in", "guru", "pa"},
      {"in", "jhelum", "pa"},    {"in", "kan-kagapa", "kn"}, {"in", "mal_lalitha", "ml"}, {"in", "ori", "or"},
      {"in", "tel-sarala", "te"}, {"in", "marathi", "mr"},  {"in", "mar-kagapa", "mr"},  {"in", "guj", "gu"},
      {"in", "urd-phonetic", "ur"}, {"in", "eng", "en"},    {"bd", "probhat", "bn"},     {"np", "", "ne"},
      {"lk", "", "si"},          {"lk", "tam_unicode", "ta"}, {"et", "", "am"},         {"er", "", "ti"},
      {"ch", "fr", "fr"},        {"ch", "", "de"},         {"xx", "", ""},              {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XkbLayoutLanguage(c.layout, c.variant), c.want) << c.layout << "(" << c.variant << ")";
  }
}

TEST(XkbLayoutLanguageTest, GroupsFromTheRulesAndFromTheSymbolsName) {
  EXPECT_EQ(XkbGroupLayouts("us,in", ",tam"),
            (std::vector<XkbLayout>{{"us", ""}, {"in", "tam"}}));
  EXPECT_EQ(XkbGroupLayouts("us,de,ru", ""), (std::vector<XkbLayout>{{"us", ""}, {"de", ""}, {"ru", ""}}));
  EXPECT_TRUE(XkbGroupLayouts("", "").empty());

  EXPECT_EQ(XkbSymbolsLayout("pc+us+in(tam):2+inet(evdev)", 0), (XkbLayout{"us", ""}));
  EXPECT_EQ(XkbSymbolsLayout("pc+us+in(tam):2+inet(evdev)", 1), (XkbLayout{"in", "tam"}));
  EXPECT_EQ(XkbSymbolsLayout("pc+us+de:2+ru:3+inet(evdev)+group(alt_shift_toggle)", 2), (XkbLayout{"ru", ""}));
  EXPECT_EQ(XkbSymbolsLayout("pc+us+inet(evdev)", 1), (XkbLayout{}));
}

TEST(XSettingsTest, ClickThresholdsFromTheManagersSettingsInEitherByteOrder) {
  for (const bool big : {false, true}) {
    const auto bytes = SettingsBytes(big)
                           .Text("Net/ThemeName", "Adwaita")
                           .Integer("Net/DoubleClickTime", 250)
                           .Colour("Gtk/Color")
                           .Integer("Net/DoubleClickDistance", 3)
                           .Integer("Net/DndDragThreshold", 12)
                           .Done();
    const auto settings = ParseXSettings(bytes);
    ASSERT_TRUE(settings) << big;
    const ClickMetrics m = MetricsFromXSettings(*settings);
    EXPECT_EQ(m.doubleClickTime, 250u) << big;
    EXPECT_EQ(m.doubleClickWidth, 3) << big;
    EXPECT_EQ(m.doubleClickHeight, 3) << big;
    EXPECT_EQ(m.dragWidth, 12) << big;
    EXPECT_EQ(m.dragHeight, 12) << big;
  }
}

TEST(XSettingsTest, MissingOrBrokenSettingsGiveTheToolkitDefaults) {
  const ClickMetrics defaults = MetricsFromXSettings({});
  EXPECT_EQ(defaults.doubleClickTime, 400u);
  EXPECT_EQ(defaults.doubleClickWidth, 5);
  EXPECT_EQ(defaults.dragWidth, 8);
  // A zero or negative value is no threshold.
  EXPECT_EQ(MetricsFromXSettings({{"Net/DndDragThreshold", 0}, {"Net/DoubleClickTime", -1}}).dragWidth, 8);

  // Every cut of a valid property is refused, never read past its end.
  const auto whole = SettingsBytes(false).Integer("Net/DoubleClickTime", 250).Text("Net/IconThemeName", "x").Done();
  ASSERT_TRUE(ParseXSettings(whole));
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(ParseXSettings(std::span(whole.data(), n))) << n;
  }
  auto badOrder = whole;
  badOrder[0] = 2;
  EXPECT_FALSE(ParseXSettings(badOrder));
  auto badType = whole;
  badType[12] = 9;
  EXPECT_FALSE(ParseXSettings(badType));
}

TEST(InputEngineTest, KeyboardEnginesAndLatinModes) {
  EXPECT_TRUE(KeyboardEngine(""));
  EXPECT_TRUE(KeyboardEngine("xkb:us::eng"));
  EXPECT_TRUE(KeyboardEngine("keyboard-de"));
  EXPECT_FALSE(KeyboardEngine("libpinyin"));
  EXPECT_FALSE(KeyboardEngine("pinyin"));
  EXPECT_TRUE(LatinInputMode("English"));
  EXPECT_TRUE(LatinInputMode("英"));
  EXPECT_FALSE(LatinInputMode("Chinese"));
  EXPECT_FALSE(LatinInputMode("中"));
}

}  // namespace
}  // namespace quillmere::activity::linux_x11
