#include "capture/snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quillmere::capture {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

const std::string kObj = "\xEF\xBF\xBC";     // U+FFFC
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

Snapshot caret(std::string text, std::int64_t at) {
  Snapshot s;
  s.Text = std::move(text);
  s.SelectionKnown = true;
  s.SelectionStart = at;
  return s;
}

Snapshot selection(std::string text, std::int64_t start, std::int64_t length) {
  Snapshot s = caret(std::move(text), start);
  s.SelectionLength = length;
  return s;
}

Snapshot segment(std::string text, std::string segmentText, std::int64_t start, std::int64_t length) {
  Snapshot s;
  s.Text = std::move(text);
  s.SegmentText = std::move(segmentText);
  s.SegmentStart = start;
  s.SegmentLength = length;
  s.HasSegment = true;
  s.SegmentRangeKnown = true;
  return s;
}

Snapshot whole(std::string text) {
  Snapshot s;
  s.Text = std::move(text);
  return s;
}

Snapshot partial(Snapshot s) {
  s.Partial = true;
  return s;
}

// A reading of a writable field of a known process.
Snapshot writable(Snapshot s) {
  s.PID = 812;
  s.Identity = "812:[42 655 4 7]";
  s.App = "C:\\Tools\\edit.exe";
  s.Role = "UIA:50004";
  s.ReplaceSupported = true;
  return s;
}

TEST(SnapshotBounded, RemovesObjectsTrimsBlanksAndCapsCodePoints) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string han2000 = repeat("\xE5\xAD\x97", 2000);  // 字
  const std::string emoji2000 = repeat(kEmoji, 2000);        // 4,000 UTF-16 units
  const Case cases[] = {
      {"2,000 code points pass", han2000, han2000},
      {"2,001 code points give nothing", han2000 + "a", ""},
      {"the limit counts code points, not UTF-16 units", " " + emoji2000 + "\n", emoji2000},
      {"objects are removed before counting", han2000.substr(0, 3000) + kObj + han2000.substr(3000), han2000},
      {"blanks include U+3000, U+00A0 and U+FFFC at the ends",
       "\xE3\x80\x80 " + kObj + "\t x" + kObj + "y \xC2\xA0" + kObj, "xy"},
      {"inner blanks stay", " a  b\r\nc ", "a  b\r\nc"},
      {"only blanks", " \t" + kObj + "\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded(c.text), c.want) << c.name;
}

TEST(SnapshotTextRules, SegmentCaretLineAndSpan) {
  struct Case {
    const char* name;
    Snapshot s;
    std::string segment;
    std::string caretLine;
    SpanRange span;
  };
  const Case cases[] = {
      {"caret behind a CR LF that ends the text", caret("first\r\n", 7), "", "", {}},
      {"caret inside the second of two lines", caret("first\r\n  second line  \r\nthird", 12), "second line",
       "  second line  ", {9, 20, true}},
      {"caret at the very start of a line", caret("one\ntwo", 4), "two", "two", {4, 7, true}},
      {"selection with two spaces on each side", selection("a  word  b", 1, 8), "word", "a  word  b", {3, 7, true}},
      {"selection over several lines", selection("ab\ncd\nef", 1, 4), "b\ncd", "ab", {1, 5, true}},
      {"object in the middle of the segment", segment("ab" + kObj + "cd", "ab" + kObj + "cd", 0, 5), "abcd",
       "ab" + kObj + "cd", {}},
      {"object in the caret's line", caret("ab" + kObj + "cd", 1), "abcd", "ab" + kObj + "cd", {}},
      {"whole emoji selected", selection("x" + kEmoji + "y", 1, 2), kEmoji, "x" + kEmoji + "y", {1, 3, true}},
      {"selection starts between the halves of an emoji", selection("x" + kEmoji + "y", 2, 2), "\xEF\xBF\xBDy",
       "x" + kEmoji + "y", {}},
      {"selection ends between the halves of an emoji", selection("x" + kEmoji + "y", 0, 2), "x\xEF\xBF\xBD",
       "x" + kEmoji + "y", {}},
      {"segment length one past the end for a paragraph mark", segment("Hello world", "Hello world\r", 0, 12),
       "Hello world", "Hello world\r", {0, 11, true}},
      {"past the end but the length is not the segment's", segment("Hello world", "Hello world\r", 0, 13),
       "Hello world", "Hello world\r", {}},
      {"past the end with text beyond the field", segment("Hello", "Hello!", 0, 6), "Hello!", "Hello!", {}},
      {"segment at its range, blanks around it", segment("x\n  para  \ny", "  para  ", 2, 8), "para", "  para  ",
       {4, 8, true}},
      {"segment not at its range", segment("abc def", "def", 0, 3), "def", "def", {}},
      {"segment without a known range", [] {
         Snapshot s = segment("abc", "abc", 0, 3);
         s.SegmentRangeKnown = false;
         return s;
       }(),
       "abc", "abc", {}},
      {"negative segment length", segment("abc", "abc", 2, -1), "abc", "abc", {}},
      {"selection past the end falls back to the whole text", selection("  abc ", 3, 10), "abc", "  abc ", {}},
      {"negative selection start", caret(" abc", -1), "abc", " abc", {}},
      {"no selection: the whole text", whole(" one\ntwo "), "one\ntwo", " one\ntwo ", {1, 8, true}},
      {"partial reading has no span", partial(whole("line")), "line", "line", {}},
      {"segment of 2,001 code points is not translated", segment(repeat("a", 2001), repeat("a", 2001), 0, 2001), "",
       repeat("a", 2001), {}},
      {"segment of 2,000 code points is", segment(repeat("a", 2000), repeat("a", 2000), 0, 2000), repeat("a", 2000),
       repeat("a", 2000), {0, 2000, true}},
      {"huge numbers do not overflow", selection("abc", std::numeric_limits<std::int64_t>::max(),
                                                 std::numeric_limits<std::int64_t>::max()),
       "abc", "abc", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Segment(c.s), c.segment) << c.name;
    EXPECT_EQ(CaretLine(c.s), c.caretLine) << c.name;
    const SpanRange got = Span(c.s);
    EXPECT_EQ(got.ok, c.span.ok) << c.name;
    if (c.span.ok && got.ok) {
      EXPECT_EQ(got.start, c.span.start) << c.name;
      EXPECT_EQ(got.end, c.span.end) << c.name;
    }
    // The field's own text of the span is what gets translated.
    EXPECT_EQ(Source(c.s), c.segment) << c.name;
  }
}

TEST(SnapshotBefore, ContextInFrontOfTheSegment) {
  struct Case {
    const char* name;
    Snapshot s;
    std::string want;
  };
  const std::string three = "  line one\nline two \nline three";
  const std::string emojiLines = "a" + repeat(kEmoji, 600) + "\ncaret line";
  const Case cases[] = {
      {"caret in the first line", caret(three, 3), ""},
      {"caret in the third line gives lines one and two", caret(three, 25), "line one\nline two"},
      {"caret at the start of the third line", caret(three, 21), "line one\nline two"},
      {"at most 600 code points, a surrogate pair counting one",
       caret(emojiLines, 1 + 1200 + 1 + 10), repeat(kEmoji, 599)},
      {"a selection cuts at its start, not at its line's start", selection("first\nab cd", 9, 2), "first\nab"},
      {"segment at its place, objects removed", segment("intro" + kObj + " text. body", "body", 13, 4),
       "intro text."},
      {"segment not at its place", segment("intro text. body", "body", 3, 4), ""},
      {"segment running past the text", segment("intro body", "body!", 6, 5), ""},
      {"segment without a range", [] {
         Snapshot s = segment("intro body", "body", 6, 4);
         s.SegmentRangeKnown = false;
         return s;
       }(),
       ""},
      {"selection out of range", caret(three, 99), ""},
      {"no selection and no segment", whole(three), ""},
      {"partial reading", partial(caret(three, 25)), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Before(c.s), c.want) << c.name;
}

TEST(SnapshotReplacement, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Snapshot& captured, Snapshot& current)> change;
    std::string translation;
    const char* key;
  };
  const Case cases[] = {
      {"no identity", [](Snapshot& a, Snapshot& b) { a.Identity = b.Identity = ""; }, "Wort",
       "error.sourceSelectionChanged"},
      {"text changed", [](Snapshot&, Snapshot& b) { b.Text += "!"; }, "Wort", "error.sourceSelectionChanged"},
      {"selection moved", [](Snapshot&, Snapshot& b) { b.SelectionStart = 2; }, "Wort", "error.sourceSelectionChanged"},
      {"another process", [](Snapshot&, Snapshot& b) { b.PID = 9; }, "Wort", "error.sourceSelectionChanged"},
      {"segment range learned", [](Snapshot&, Snapshot& b) { b.SegmentRangeKnown = true; }, "Wort",
       "error.sourceSelectionChanged"},
      {"clipboard reading", [](Snapshot& a, Snapshot& b) { a.Partial = b.Partial = true; }, "", "error.partialSource"},
      {"current still composing",
       [](Snapshot& a, Snapshot& b) { a.CompositionKnown = b.CompositionKnown = b.Composing = true; }, "Wort",
       "error.compositionUnconfirmed"},
      {"captured neither known nor writable", [](Snapshot& a, Snapshot&) { a.ReplaceSupported = false; }, "Wort",
       "error.compositionUnconfirmed"},
      {"translation of only spaces", [](Snapshot&, Snapshot&) {}, " \t\xE3\x80\x80 ", "error.translationEmptyLong"},
      {"translation of 10,001 code points", [](Snapshot&, Snapshot&) {}, repeat("\xE5\xAD\x97", 10001),
       "error.translationEmptyLong"},
      {"object inside the source",
       [](Snapshot& a, Snapshot& b) { a.Text = b.Text = "a  wo" + kObj + "rd  b"; }, "Wort", "error.sourceRange"},
      {"selection beyond the text", [](Snapshot& a, Snapshot& b) { a.SelectionLength = b.SelectionLength = 40; },
       "Wort", "error.sourceRange"},
  };
  for (const auto& c : cases) {
    Snapshot captured = writable(selection("a  word  b", 1, 8));
    Snapshot current = captured;
    c.change(captured, current);
    auto got = Replacement(c.translation, captured, current);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(c.key)) << c.name << ": " << got.error().key;
  }
}

TEST(SnapshotReplacement, SplicesTheTranslationIntoTheSpan) {
  struct Case {
    const char* name;
    Snapshot captured;
    std::function<void(Snapshot& current)> change;
    std::string translation;
    std::string want;
  };
  const std::string tenThousand = repeat("\xE5\xAD\x97", 10000);
  const Case cases[] = {
      {"the spaces around a selected word stay", writable(selection("a  word  b", 1, 8)), [](Snapshot&) {}, "Wort",
       "a  Wort  b"},
      {"the translation goes in untrimmed", writable(selection("a  word  b", 1, 8)), [](Snapshot&) {}, " Wort\n",
       "a   Wort\n  b"},
      {"bounds, role and composition detail may differ", writable(selection("a  word  b", 1, 8)),
       [](Snapshot& b) {
         b.Bounds = {1, 2, 3, 4};
         b.Role = "MSAA:text";
         b.BoundsKind = "caret";
       },
       "Wort", "a  Wort  b"},
      {"a known composition that has ended is settled",
       [] {
         Snapshot s = writable(selection("a  word  b", 1, 8));
         s.ReplaceSupported = false;
         s.CompositionKnown = true;
         return s;
       }(),
       [](Snapshot&) {}, "Wort", "a  Wort  b"},
      {"exactly 10,000 code points", writable(selection("a  word  b", 1, 8)), [](Snapshot&) {}, tenThousand,
       "a  " + tenThousand + "  b"},
      {"caret line behind an emoji", writable(caret(kEmoji + " hi\r\n  second  \nlast", 11)), [](Snapshot&) {},
       "zweite", kEmoji + " hi\r\n  zweite  \nlast"},
      {"segment clamped at the end", writable(segment("see: Hello", "Hello\r", 5, 6)), [](Snapshot&) {}, "Hallo",
       "see: Hallo"},
  };
  for (const auto& c : cases) {
    Snapshot current = c.captured;
    c.change(current);
    auto got = Replacement(c.translation, c.captured, current);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(SnapshotReplacement, ErrorCarriesItsTextWhenMade) {
  const Snapshot s = writable(segment("ab" + kObj + "cd", "ab" + kObj + "cd", 0, 5));
  auto got = Replacement("x", s, s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().key, "error.sourceRange");
  EXPECT_EQ(got.error().message, "Could not confirm the source range; copy the translation instead");
}

TEST(SnapshotKeepBlanks, WrapsTheReplacementInTheCurrentBlanks) {
  struct Case {
    const char* current;
    const char* replacement;
    const char* want;
  };
  const Case cases[] = {
      {" \tline  \n", " Zeile ", " \tZeile  \n"},
      {"\xE3\x80\x80x\xEF\xBF\xBC", "y", "\xE3\x80\x80y\xEF\xBF\xBC"},
      {"plain", "\n text\n", "text"},
      {"  \n", "x", "x  \n"},
      {"", " x ", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(keepBlanks(c.current, c.replacement), c.want) << c.current;
}

TEST(SnapshotDropPlaceholder, ClearsOnlyASingleLineLabel) {
  struct Case {
    const char* name;
    Snapshot s;
    std::vector<std::string> labels;
    bool cleared;
  };
  Snapshot segmentOnly = segment("", " Search ", 0, 8);
  segmentOnly.SelectionKnown = true;
  segmentOnly.SelectionStart = 8;
  const Case cases[] = {
      {"value equals the name", caret(" Search mail ", 12), {"Search mail", "Type to search"}, true},
      {"value equals the help text", caret("Type to search", 3), {"", " Type to search\n"}, true},
      {"segment equals the name when the text is empty", segmentOnly, {"Search"}, true},
      {"value differs from every label", caret("Search mail!", 3), {"Search mail"}, false},
      {"two-line value equal to the name", caret("Search\nmail", 3), {"Search\nmail"}, false},
      {"value over 200 code points", caret(repeat("a", 201), 3), {repeat("a", 201)}, false},
      {"empty value and an empty label", caret(" ", 0), {""}, false},
  };
  for (const auto& c : cases) {
    Snapshot s = c.s;
    dropPlaceholder(s, [&] { return c.labels; });
    if (!c.cleared) {
      EXPECT_EQ(s, c.s) << c.name;
      continue;
    }
    Snapshot want = c.s;
    want.Text.clear();
    want.SegmentText.clear();
    want.SegmentStart = want.SegmentLength = want.SelectionStart = want.SelectionLength = 0;
    EXPECT_EQ(s, want) << c.name;  // the flags keep their values
    EXPECT_EQ(Segment(s), "") << c.name;
  }
  Snapshot s = caret("Search", 1);
  dropPlaceholder(s, nullptr);  // no provider: nothing to compare with
  EXPECT_EQ(s.Text, "Search");
}

TEST(SnapshotEncode, PrintsEveryExportedFieldInOrder) {
  Snapshot s = writable(caret("<a href=\"x\">&</a>\n\t\x01\xE2\x80\xA8\xFF \xE5\xAD\x97", 3));
  s.SelectionLength = 2;
  s.SegmentText = "\xEF\xBF\xBD\\";
  s.SegmentStart = -1;
  s.SegmentLength = 9000000000;
  s.HasSegment = true;
  s.Bounds = {12, 12.5, 1e21, 1e-7};
  s.BoundsKind = "caret";
  s.CompositionKnown = true;
  s.LineBreaks = true;
  s.terminalErase = 4;
  s.copied = "not printed";
  EXPECT_EQ(EncodeSnapshot(s),
            R"({"PID":812,"Identity":"812:[42 655 4 7]","App":"C:\\Tools\\edit.exe",)"
            R"("Text":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\n\t\u0001\u2028\ufffd 字","Role":"UIA:50004",)"
            R"("SelectionStart":3,"SelectionLength":2,"SelectionKnown":true,"SegmentText":"�\\",)"
            R"("SegmentStart":-1,"SegmentLength":9000000000,"SegmentRangeKnown":false,"HasSegment":true,)"
            R"("Bounds":{"X":12,"Y":12.5,"Width":1e+21,"Height":1e-7},"BoundsKind":"caret","BoundsDetail":"",)"
            R"("CompositionKnown":true,"Composing":false,"CompositionDetail":"","ReplaceSupported":true,)"
            R"("LineBreaks":true,"Partial":false})");
}

TEST(SnapshotEncode, NumbersInTheirShortestForm) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {-3, "-3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {0.000001, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {-2.5e300, "-2.5e+300"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.Bounds.X = c.value;
    const std::string printed = EncodeSnapshot(s);
    EXPECT_NE(printed.find(std::string("\"Bounds\":{\"X\":") + c.want + ",\"Y\""), std::string::npos)
        << c.want << " in " << printed;
  }
}

}  // namespace
}  // namespace quillmere::capture
