// The keyboard's language from its XKB layouts, and the click thresholds from the desktop's
// settings: no desktop needed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "activity/linux/input_method.hpp"
#include "activity/linux/layouts.hpp"
#include "activity/linux/xsettings.hpp"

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

// A settings property as an XSETTINGS manager writes it, in either byte order.
class SettingsBytes {
 public:
  explicit SettingsBytes(bool bigEndian) : big_(bigEndian) {
    bytes_ = {static_cast<std::uint8_t>(big_ ? 1 : 0), 0, 0, 0};
    card(7, 4);  // serial
    card(0, 4);  // count, filled in by Done
  }
  SettingsBytes& Integer(const std::string& name, std::int32_t v) {
    head(0, name);
    card(static_cast<std::uint32_t>(v), 4);
    return *this;
  }
  SettingsBytes& Text(const std::string& name, const std::string& v) {
    head(1, name);
    card(static_cast<std::uint32_t>(v.size()), 4);
    padded(v);
    return *this;
  }
  SettingsBytes& Colour(const std::string& name) {
    head(2, name);
    for (int i = 0; i < 4; ++i) card(0xFFFF, 2);
    return *this;
  }
  std::vector<std::uint8_t> Done() {
    std::vector<std::uint8_t> out = bytes_;
    for (int i = 0; i < 4; ++i) {
      const int shift = big_ ? 8 * (3 - i) : 8 * i;
      out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(count_ >> shift);
    }
    return out;
  }

 private:
  void card(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      const int shift = big_ ? 8 * (n - 1 - i) : 8 * i;
      bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  void padded(const std::string& s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  void head(std::uint8_t type, const std::string& name) {
    ++count_;
    bytes_.push_back(type);
    bytes_.push_back(0);
    card(static_cast<std::uint32_t>(name.size()), 2);
    padded(name);
    card(3, 4);  // serial of the last change
  }
  bool big_;
  std::uint32_t count_ = 0;
  std::vector<std::uint8_t> bytes_;
};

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
