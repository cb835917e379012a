#include "localize/localize.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/json.hpp"

namespace quillmere::localize {
namespace {

// Restores English after each test, since the interface language is process-wide.
class Localize : public ::testing::Test {
 protected:
  void TearDown() override { SetLocale("en"); }
};

std::multiset<std::string> placeholders(const std::string& text) {
  static const std::regex placeholder(R"(\{\d+\})");
  std::multiset<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
    out.insert(it->str());
  }
  return out;
}

TEST_F(Localize, EveryCatalogHasTheEnglishKeysAndPlaceholders) {
  // The built-in set loads as the program loads it at start; a broken catalog shows here with
  // the message the program would stop with.
  auto loaded = LoadCatalogs(BuiltinCatalogFiles());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();

  std::map<std::string, nlohmann::json> catalogs;
  for (const auto& file : BuiltinCatalogFiles()) {
    auto doc = base::ParseJSON(file.data);
    ASSERT_TRUE(doc.has_value()) << file.name << ": " << doc.error();
    catalogs[std::string(file.name)] = *doc;
  }
  ASSERT_EQ(catalogs.size(), Languages().size());
  const auto& english = catalogs.at("en.json");
  EXPECT_EQ(english.size(), 236u);
  for (const auto& lang : Languages()) {
    const auto name = std::string(lang.code) + ".json";
    ASSERT_TRUE(catalogs.contains(name)) << name;
    const auto& catalog = catalogs.at(name);
    for (const auto& [key, text] : english.items()) {
      ASSERT_TRUE(catalog.contains(key)) << name << " lacks " << key;
      const auto own = catalog.at(key).get<std::string>();
      EXPECT_FALSE(own.empty()) << name << " " << key;
      EXPECT_EQ(placeholders(own), placeholders(text.get<std::string>())) << name << " " << key;
    }
    for (const auto& [key, _] : catalog.items()) {
      EXPECT_TRUE(english.contains(key)) << name << " has the extra key " << key;
    }
  }
}

TEST_F(Localize, LoadingFailuresCarryTheirMessages) {
  using F = base::EmbeddedFile;
  const std::string en = R"({"common.close": "Close"})";
  struct Case {
    std::vector<F> files;
    std::string message;  // a prefix of the expected message
  };
  const std::vector<Case> cases = {
      {{{"en.json", en}, {"xx.json", "{}"}}, "localize: catalog xx.json has no supported language"},
      {{{"en.json", en}, {"fr.json", "{\"a\": "}}, "localize: fr.json: "},
      {{{"en.json", en}, {"fr.json", "[\"a\"]"}}, "localize: fr.json: not a JSON object"},
      {{{"en.json", en}, {"de.json", R"({"a": 1})"}}, "localize: de.json: the value of \"a\" is not a text"},
      {{{"fr.json", R"({"a": "b"})"}}, "localize: the English catalog is empty"},
      {{{"en.json", "{}"}}, "localize: the English catalog is empty"},
  };
  for (const auto& c : cases) {
    auto loaded = LoadCatalogs(c.files);
    ASSERT_FALSE(loaded.has_value()) << c.message;
    EXPECT_TRUE(loaded.error().starts_with(c.message)) << loaded.error();
  }
  // Entries that are not catalogs are skipped; languages without one get an empty catalog.
  std::vector<F> fine = {{"en.json", en}, {"README.md", "not json"}};
  auto loaded = LoadCatalogs(fine);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->size(), Languages().size());
  EXPECT_EQ(loaded->at(0).at("common.close"), "Close");
  EXPECT_TRUE(loaded->at(3).empty());
}

TEST_F(Localize, LookupSubstitutesPlaceholders) {
  EXPECT_EQ(T("notice.captureFailed", "boom"), "Could not read the field: boom");
  EXPECT_EQ(T("settings.summary.on", "zh-CN", "en", 0.8),
            "Automatic translation on · zh-CN → en · 0.8 s pause");
  EXPECT_EQ(T("status.copy"), "Could not copy: {0}");
  EXPECT_EQ(T("status.copy", "a", "b"), "Could not copy: a");
  EXPECT_EQ(T("error.httpStatus", 503), "Translation service returned HTTP 503");
  EXPECT_EQ(T("settings.pause.value", 1.5f), "1.5 s");
  EXPECT_EQ(T("settings.more.shortcutHelp", true, -2),
            "true translate (press again to replace while the preview is shown) · -2 toggle "
            "automatic");
  EXPECT_EQ(T("status.save", Error("error.config.delay")),
            "Could not save settings: The pause must be between 300 and 5000 ms");
  EXPECT_EQ(T("no.such.key", "x"), "no.such.key");
  // A key missing from the current catalog falls back to English.
  SetLocale("ja");
  EXPECT_EQ(T("no.such.key"), "no.such.key");
  EXPECT_NE(T("common.close"), "Close");
}

TEST_F(Localize, SubstituteLeavesEverythingElseAlone) {
  const std::vector<std::string> args = {"A", "B"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{0}{1}{0}", "ABA"},
      {"{5} and {1}", "{5} and B"},
      {"{99999999999999999999}", "{99999999999999999999}"},
      {"{-1} {a} { 0} {", "{-1} {a} { 0} {"},
      {"{{0}}", "{A}"},
      {"{00}", "A"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Substitute(text, args), want) << text;
  // An argument that looks like a placeholder is not substituted again.
  const std::vector<std::string> tricky = {"{1}", "x"};
  EXPECT_EQ(Substitute("{0}", tricky), "{1}");
}

TEST_F(Localize, MatchingAcceptsOnlyHighConfidence) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zh-CN", "zh-Hans"}, {"zh-TW", "zh-Hant"}, {"zh-HK", "zh-Hant"}, {"zh_TW", "zh-Hant"},
      {"en-US", "en"},      {"en_US.UTF-8", "en"}, {" fr-CA ", "fr"},   {"pt-BR", "pt"},
      {"ar-EG", "ar"},      {"ja", "ja"},          {"de_AT.ISO-8859-1@euro", "de"},
      {"ru_RU@cyrillic", "ru"}, {"ru_RU@latin", ""}, {"sv", ""},        {"nb", ""},
      {"yue", ""},          {"und", ""},           {"C", ""},          {"POSIX", ""},
      {"C.UTF-8", ""},      {"", ""},              {"   ", ""},         {"not a tag!", ""},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(Canonical(tag), want) << '"' << tag << '"';
}

TEST_F(Localize, SetLocaleFallsBackToEnglish) {
  SetLocale("zh_TW");
  EXPECT_EQ(Current(), "zh-Hant");
  for (const char* tag : {"sv", "C", ""}) {
    SetLocale("ja");
    SetLocale(tag);
    EXPECT_EQ(Current(), "en") << tag;
  }
}

TEST_F(Localize, ResolvePrefersTheExplicitTagThenTheListInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Resolve(V{"fr-CA", "en-US"}, ""), "fr");
  EXPECT_EQ(Resolve(V{}, ""), "en");
  EXPECT_EQ(Resolve(V{"ja"}, "de"), "de");
  EXPECT_EQ(Resolve(V{"ja"}, "sv"), "ja");
  EXPECT_EQ(Resolve(V{"sv", "C", "ko_KR.UTF-8"}, ""), "ko");
  EXPECT_EQ(Resolve(V{"sv", "nb"}, ""), "en");
  // A later preference counts as much as the first when the earlier ones match nothing.
  EXPECT_EQ(Resolve(V{"sv", "fr-CA"}, ""), "fr");
  EXPECT_EQ(Resolve(V{"sv", "nb", "de"}, ""), "de");
  EXPECT_EQ(Resolve(V{"sv", "nb", "de", "ja"}, ""), "de");
}

TEST_F(Localize, OnlyArabicIsRightToLeft) {
  for (const auto& lang : Languages()) {
    SetLocale(lang.code);
    EXPECT_EQ(Current(), lang.code);
    EXPECT_EQ(RightToLeft(), lang.code == "ar") << lang.code;
  }
}

TEST_F(Localize, ErrorsCompareByKeyAndFollowTheLanguage) {
  const Error caret("error.caret");
  EXPECT_EQ(caret.Text(), "Could not read the caret position");
  SetLocale("ja");
  EXPECT_EQ(caret.Text(), T("error.caret"));
  EXPECT_NE(caret.Text(), "Could not read the caret position");
  EXPECT_EQ(caret, Error("error.caret"));
  EXPECT_NE(caret, Error("error.focusChanged"));
  EXPECT_EQ(Error::Plain("disk full").Text(), "disk full");
  EXPECT_NE(Error::Plain("error.caret"), caret);
}

}  // namespace
}  // namespace quillmere::localize
