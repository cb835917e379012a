#include "translate/glossary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/fixtures.hpp"

namespace quillmere::translate {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(GlossaryParse, SeparatorsCommentsAndSkippedLines) {
  struct Case {
    std::string glossary;
    std::vector<Term> want;
  };
  const Case cases[] = {
      {"cat => 猫", {{"cat", "猫"}}},
      // The separators are tried in a fixed order, not by position in the line.
      {"x => y = z", {{"x", "y = z"}}},
      {"a=b=>c", {{"a=b", "c"}}},
      {"k→v=w", {{"k", "v=w"}}},
      {"tab\tcell = x", {{"tab", "cell = x"}}},
      {"　猫 = cat　", {{"猫", "cat"}}},  // ideographic spaces are trimmed
      // An empty side skips the line; no later separator is tried.
      {"a =\n= b\n=> = b", {}},
      {"# c => d\n   # e = f\nno separator\n\n", {}},
      {"one = 1\r\ntwo = 2\r\none = uno", {{"one", "1"}, {"two", "2"}, {"one", "uno"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseGlossary(c.glossary), c.want) << base::Quote(c.glossary);
  }
}

TEST(GlossaryOccurs, LatinTermsMatchWholeWordsOthersAnywhere) {
  struct Case {
    std::string_view haystack, needle;
    bool want;
  };
  const Case cases[] = {
      {"the cat sat", "cat", true},
      {"cat", "cat", true},
      {"concatenate", "cat", false},
      {"cats", "cat", false},
      {"_cat", "cat", false},
      {"cat-like", "cat", true},
      {"concat, cat", "cat", true},  // a later match counts when an earlier one does not
      {"aaa aa", "aa", true},        // overlapping candidates are all tried
      {"aaa", "aa", false},
      {"gpt4", "gpt", false},
      {"abc++", "c++", false},
      {"x c++ y", "c++", true},
      {"x++y", "++", true},
      {"我喜欢猫咪", "猫", true},
      {"大模型", "模型", true},
      {"cat", "", false},
      {"", "cat", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(occurs(c.haystack, c.needle), c.want) << c.haystack << " / " << c.needle;
  }
}

TEST(GlossaryBudget, EntrySizeCountsUTF16Units) {
  EXPECT_EQ(entrySize("cat", "猫"), 8u);
  EXPECT_EQ(entrySize("😀", "x"), 7u);  // outside the Basic Multilingual Plane: two units
  EXPECT_EQ(entrySize("", ""), 4u);
}

TEST(GlossaryRelevant, KeepsOccurringTermsInGlossaryOrderIgnoringCase) {
  testing::LogCapture log;
  const std::string glossary =
      "Dog => 狗\n"
      "cat => 猫\n"
      "模型 => model\n"
      "bird => 鸟\n"
      "fish => 鱼\n"
      "CAT => chat\n";
  EXPECT_THAT(relevantTerms(glossary, "My CAT and my swordfish dogs", "大模型"),
              ElementsAre(Term{"cat", "猫"}, Term{"模型", "model"}, Term{"CAT", "chat"}));
  EXPECT_THAT(relevantTerms(glossary, "nothing here", ""), IsEmpty());
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(GlossaryRelevant, BudgetKeepsLongestSourcesAndLogsTheCut) {
  // Four terms that all occur; the targets are Chinese so that a byte count would be wrong.
  // Costs: alpha 9+a, beta 8+b, gamma 9+g, ox 7 (sources: 5, 4, 5 and 2 code points).
  auto glossary = [](std::size_t a, std::size_t b, std::size_t g) {
    return "alpha => " + Repeat("字", a) + "\nbeta => " + Repeat("字", b) + "\ngamma => " +
           Repeat("字", g) + "\nox => 牛\n";
  };
  const std::string text = "alpha beta gamma ox";
  struct Case {
    std::size_t a, b, g;
    std::vector<std::string> wantSources;
    std::string wantLog;
  };
  const Case cases[] = {
      // 33 + 1968 = 2001: everything fits, in glossary order.
      {600, 868, 500, {"alpha", "beta", "gamma", "ox"}, ""},
      // One more unit: the shortest source goes.
      {600, 869, 500, {"alpha", "gamma", "beta"},
       "glossary: dropped 1 of 4 terms over the 2000 character budget\n"},
      // beta no longer fits: the walk stops there, and ox, which would fit, is not tried.
      {600, 880, 500, {"alpha", "gamma"},
       "glossary: dropped 2 of 4 terms over the 2000 character budget\n"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    std::vector<std::string> sources;
    for (const Term& term : relevantTerms(glossary(c.a, c.b, c.g), text, "")) {
      sources.push_back(term.Source);
    }
    EXPECT_EQ(sources, c.wantSources) << "beta target " << c.b;
    if (c.wantLog.empty()) {
      EXPECT_THAT(log.Lines(), IsEmpty());
    } else {
      EXPECT_THAT(log.Lines(), ElementsAre(EndsWith(c.wantLog)));
    }
  }
}

}  // namespace
}  // namespace quillmere::translate
