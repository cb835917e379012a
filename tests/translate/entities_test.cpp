#include "translate/entities.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::translate {
namespace {

struct Case {
  std::string input;
  std::string want;
};

// Expected values are what Python's html.unescape gives for the same input.
TEST(Entities, DecodesLikeHtmlUnescape) {
  const Case cases[] = {
      // Plain text and text that only looks like a reference stays as it is.
      {"", ""},
      {"no references", "no references"},
      {"a&b", "a&b"},
      {"&", "&"},
      {"&;", "&;"},
      {"& amp;", "& amp;"},
      {"&unknown;", "&unknown;"},
      {"&Amp;", "&Amp;"},
      {"&apos", "&apos"},  // not a legacy name: needs its ";"
      {"&\xC3\xA9"
       "amp;",
       "&\xC3\xA9"
       "amp;"},
      {"&" + std::string(40, 'a') + ";", "&" + std::string(40, 'a') + ";"},
      // Named references, each replaced once.
      {"It&#39;s &quot;fine&quot; &amp; good", "It's \"fine\" & good"},
      {"&lt;b&gt;", "<b>"},
      {"&&amp;", "&&"},
      {"&amp;amp;", "&amp;"},
      {"&nbsp;x", "\xC2\xA0x"},
      {"&fjlig;", "fj"},
      {"&nvlt;", "<\xE2\x83\x92"},  // two code points
      {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},
      // Without ";": the longest legacy name the text starts with.
      {"&amp", "&"},
      {"&AMP", "&"},
      {"&ampx", "&x"},
      {"&amp\xC3\xA9", "&\xC3\xA9"},
      {"&ltx", "<x"},
      {"&copy2",
       "\xC2\xA9"
       "2"},
      {"&notin;", "\xE2\x88\x89"},
      {"&notin", "\xC2\xACin"},
      {"&notit;", "\xC2\xACit;"},
      {"&gtamp;", ">amp;"},
      // Numeric references, ";" optional.
      {"&#39;", "'"},
      {"&#39", "'"},
      {"&#x27;", "'"},
      {"&#X27;", "'"},
      {"&#x41x", "Ax"},
      {"&#0065;", "A"},
      {"&#128512", "\xF0\x9F\x98\x80"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#x10FFFD;", "\xF4\x8F\xBF\xBD"},
      {"&#9;&#10;&#13;", "\t\n\r"},
      {"&#", "&#"},
      {"&#x", "&#x"},
      {"&#xg;", "&#xg;"},
      // Numbers that name no character.
      {"&#0;", "\xEF\xBF\xBD"},
      {"&#xD800;", "\xEF\xBF\xBD"},
      {"&#x110000;", "\xEF\xBF\xBD"},
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},
      {"&#xFFFFFFFFFFFFFFFF41;", "\xEF\xBF\xBD"},
      // 0x80 to 0x9F as Windows-1252; its five holes stay control characters.
      {"&#128;", "\xE2\x82\xAC"},
      {"&#x9F;", "\xC5\xB8"},
      {"&#x81;", "\xC2\x81"},
      // Other control characters and non-characters are dropped.
      {"a&#1;&#11;&#x7F;&#xFDD0;&#xFFFE;&#x10FFFF;b", "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeReferences(c.input), c.want) << "input: " << c.input;
  }
}

TEST(Entities, KeepsBytesThatAreNotUtf8) {
  EXPECT_EQ(DecodeReferences("\xFF&amp;\xC3"), "\xFF&\xC3");
  EXPECT_EQ(DecodeReferences("&\xFF;"), "&\xFF;");
}

}  // namespace
}  // namespace quillmere::translate
