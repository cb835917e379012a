#include "translate/languages.hpp"

#include <gtest/gtest.h>

#include <set>

#include "localize/localize.hpp"

namespace quillmere::translate {
namespace {

// The interface language is process-wide: each test that changes it gets English back.
class LanguageInterface : public ::testing::Test {
 protected:
  void TearDown() override { localize::SetLocale("en"); }
};

TEST(LanguageTable, TwentySixRowsInMenuOrder) {
  const auto table = LanguageTable();
  ASSERT_EQ(table.size(), 26u);
  EXPECT_EQ(table.front(), (Language{"zh-CN", "简体中文", "Simplified Chinese"}));
  EXPECT_EQ(table[2].Code, "en");
  EXPECT_EQ(table.back(), (Language{"ms", "马来语", "Malay"}));
  std::set<std::string_view> codes, labels, names;
  for (const auto& row : table) {
    codes.insert(row.Code);
    labels.insert(row.Label);
    names.insert(row.Name);
  }
  EXPECT_EQ(codes.size(), 26u);
  EXPECT_EQ(labels.size(), 26u);
  EXPECT_EQ(names.size(), 26u);

  std::vector<std::string_view> notLocal;
  for (const auto& row : table) {
    if (!OfferedLocally(row.Code)) notLocal.push_back(row.Code);
  }
  EXPECT_EQ(notLocal, (std::vector<std::string_view>{"cs", "el", "bn"}));
}

TEST(LanguageLookup, CodesNamesLabelsAndAliases) {
  struct Case {
    std::string_view text;
    std::string_view want;  // empty: not found
  };
  const Case cases[] = {
      {"en", "en"},
      {"EN", "en"},
      {"ENGLISH", "en"},
      {"英语", "en"},
      {" english\t", "en"},
      {"英文", "en"},
      {"zh-cn", "zh-CN"},
      {"Zh", "zh-CN"},
      {"Chinese", "zh-CN"},
      {"中文", "zh-CN"},
      {"繁體中文", "zh-TW"},
      {"traditional chinese", "zh-TW"},
      {"UK", "uk"},
      // Another writing of a label, or a name the table does not use, is not a match.
      {"繁体中文", ""},
      {"英語", ""},
      {"Bangla", ""},
      {"pt-BR", ""},
      {"auto", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto row = Lookup(c.text);
    EXPECT_EQ(row ? row->Code : std::string_view(), c.want) << c.text;
  }
}

TEST_F(LanguageInterface, CodeResolvesPassesWellFormedCodesAndRejectsTheRest) {
  struct Case {
    std::string_view text;
    std::string_view want;  // empty: error
  };
  const Case cases[] = {
      {"French", "fr"},      {"繁體中文", "zh-TW"}, {"zh", "zh-CN"},  {"pt-BR", "pt-BR"},
      {"yue", "yue"},        {"sr-Latn-RS", "sr-Latn-RS"},           {"auto", ""},
      {"e", ""},             {"abcd", ""},          {"en_US", ""},    {"en-", ""},
      {"en-toolongtag", ""}, {"fr-CA ", ""},        {"klingon", ""},
  };
  for (const auto& c : cases) {
    const auto got = code(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().key, "error.badLanguageCode");
      EXPECT_EQ(got.error().Text(),
                "Configuration error: invalid language code; use a code such as zh-CN, en or ja "
                "(nothing was sent)");
    } else {
      EXPECT_EQ(got.value_or("error"), c.want) << c.text;
    }
  }
  localize::SetLocale("fr");
  EXPECT_TRUE(code("auto").error().Text().starts_with("Erreur de configuration"));
}

TEST_F(LanguageInterface, DisplayLabelInTheInterfaceLanguage) {
  struct Case {
    std::string_view interface, text, want;
  };
  const Case cases[] = {
      {"en", "fr", "French"},
      {"en", "zh-CN", "Simplified Chinese"},
      {"en", "繁體中文", "Traditional Chinese"},
      {"fr", "English", "Anglais"},  // capitalized, unlike ICU's "anglais"
      {"fr", "zh-CN", "Chinois simplifié"},
      {"fr", "de", "Allemand"},
      {"zh-Hans", "ja", "日语"},
      {"zh-Hant", "zh-CN", "簡體中文"},
      {"ja", "ko", "韓国語"},
      {"en", "klingon", "klingon"},  // unknown: unchanged
  };
  for (const auto& c : cases) {
    localize::SetLocale(c.interface);
    EXPECT_EQ(DisplayLabel(c.text), c.want) << c.interface << " " << c.text;
  }
}

TEST(LanguageDisplay, EnglishNameWhenICUCannotNameItInTheInterfaceLanguage) {
  // ICU calls Bengali "Bangla" in English, so the table's own name shows that the fallback took
  // place rather than ICU's names for the process's default locale.
  EXPECT_EQ(DisplayLabel("bn", "en"), "Bangla");
  EXPECT_EQ(DisplayLabel("bn", "tlh"), "Bengali");  // no display names in ICU for Klingon
  EXPECT_EQ(DisplayLabel("bn", "not a tag"), "Bengali");
  EXPECT_EQ(DisplayLabel("bn", "de-AT"), "Bengalisch");  // ICU's German serves Austria
}

TEST_F(LanguageInterface, ShortCodeDependsOnTheInterfaceLanguage) {
  struct Case {
    std::string_view text, english, chinese;
  };
  const Case cases[] = {
      {"zh-CN", "ZH", "中"},   {"简体中文", "ZH", "中"},
      {"zh-TW", "ZH-TW", "繁"}, {"uk", "UA", "UA"},
      {"Ukrainian", "UA", "UA"}, {"ja", "JA", "JA"},
      {"pt", "PT", "PT"},       {"auto", "Detect automatically", "自动检测"},
      {"klingon", "klingon", "klingon"},
  };
  for (const auto& c : cases) {
    localize::SetLocale("en");
    EXPECT_EQ(ShortCode(c.text), c.english) << c.text;
    localize::SetLocale("zh-Hans");
    EXPECT_EQ(ShortCode(c.text), c.chinese) << c.text;
  }
  localize::SetLocale("zh-Hant");
  EXPECT_EQ(ShortCode("zh-CN"), "中");
}

TEST(LanguageCapitalize, FirstCodePointOnly) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"anglais", "Anglais"}, {"élan vital", "Élan vital"}, {"ßtraße", "SStraße"},
      {"ǆungla", "Ǆungla"},   {"中文", "中文"},             {"", ""},
      {"\xff" "abc", "\xff" "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalize(c.text), c.want) << c.text;
}

TEST(LanguageDetect, ScriptsDecideTheSource) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"ひらがなと漢字", "ja"},
      {"ﾃｽﾄです", "ja"},  // half-width katakana
      {"すし🍣!", "ja"},
      {"한국어 漢字", "ko"},
      {"สวัสดี 123, ครับ!", "th"},
      {"漢字", ""},
      {"สวัสดีa", ""},      // one Latin letter
      {"カード", ""},       // the prolonged sound mark counts as another letter
      {"かな한", ""},
      {"ไทย漢", ""},
      {"12 !? 🍣", ""},
      {"", ""},
      {"\xff\xfe", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detectSource(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quillmere::translate
