// The in-memory desktop itself: the reader and writer tests lean on its text ranges, typing and
// clipboard behaving like the platform's.

#include "support/memory_desktop.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
using capture::Endpoint;
using capture::KeyRecord;
using capture::TextUnit;

struct Fixture {
  MemoryDesktop desktop;
  std::shared_ptr<TextField> field;
  std::unique_ptr<capture::Element> element;
  std::unique_ptr<capture::TextPattern> pattern;

  explicit Fixture(std::shared_ptr<TextField> f) : field(std::move(f)) {
    desktop.Focus(ElementModel{.pid = 7, .field = field});
    auto automation = desktop.StartAutomation();
    element = std::move(*(*automation)->FocusedElement());
    pattern = element->Text();
  }
  std::unique_ptr<capture::TextRange> caret() { return std::move((*pattern->Selection())[0]); }
};

std::string text(const capture::TextRange& r) { return *r.Text(-1); }

TEST(MemoryDesktop, ParagraphsIncludeTheirLineBreak) {
  struct Case {
    std::string text;
    std::int64_t caret;
    std::string paragraph;
  } cases[] = {
      {"one\ntwo\n", 1, "one\n"},
      {"one\ntwo\n", 3, "one\n"},  // just before the break
      {"one\ntwo\n", 4, "two\n"},
      {"one\ntwo\n", 8, ""},  // the empty paragraph after a final break
      {"one\r\ntwo", 5, "two"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    Fixture f(TextField::Make(c.text, c.caret));
    auto r = f.caret();
    ASSERT_TRUE(r->ExpandToEnclosingUnit(TextUnit::Paragraph)) << c.text;
    EXPECT_EQ(text(*r), c.paragraph) << c.text << " at " << c.caret;
  }
}

TEST(MemoryDesktop, EndpointMovesCountCharactersAndCarryTheOtherEndpoint) {
  Fixture f(TextField::Make("a😀b", 3));  // after the emoji
  auto r = f.caret();
  EXPECT_EQ(*r->MoveEndpointByUnit(Endpoint::Start, TextUnit::Character, -1), -1);
  EXPECT_EQ(text(*r), "😀");
  EXPECT_EQ(*r->MoveEndpointByUnit(Endpoint::Start, TextUnit::Character, -5), -1);  // stops at the start
  EXPECT_EQ(text(*r), "a😀");
  EXPECT_EQ(*r->MoveEndpointByUnit(Endpoint::End, TextUnit::Character, -3), -2);
  EXPECT_EQ(text(*r), "");  // the end crossed the start and took it along
  auto doc = *f.pattern->DocumentRange();
  EXPECT_EQ(*r->CompareEndpoints(Endpoint::Start, *doc, Endpoint::Start), 0);
  ASSERT_TRUE(r->MoveEndpointByRange(Endpoint::End, *doc, Endpoint::End));
  EXPECT_EQ(text(*r), "a😀b");
  ASSERT_TRUE(r->Select());
  EXPECT_EQ(f.field->Selected(), "a😀b");
}

TEST(MemoryDesktop, RowsMoveByLinesAndHaveMonospaceRectangles) {
  Fixture f(TextField::Make("", 0));
  *f.field = *TextField::Rows({"PS C:\\> ", "PS C:\\> dir"}, 1, 11);
  auto line = f.caret();
  ASSERT_TRUE(line->ExpandToEnclosingUnit(TextUnit::Line));
  EXPECT_EQ(text(*line), "PS C:\\> dir");
  auto up = *line->Clone();
  EXPECT_EQ(*up->Move(TextUnit::Line, -1), -1);
  EXPECT_EQ(text(*up), "PS C:\\> \r\n");
  EXPECT_EQ(*up->Move(TextUnit::Line, -1), 0);  // no row above the first
  auto rects = *line->BoundingRectangles();
  EXPECT_EQ(rects, (std::vector<double>{100, 220, 110, 20}));
  EXPECT_TRUE(f.caret()->BoundingRectangles()->empty());  // a caret has no rectangle of its own
}

TEST(MemoryDesktop, TypingReplacesTheSelectionSlowlyWhenAsked) {
  MemoryDesktop desktop;
  auto field = TextField::MakeSelected("say hello now", 4, 5);
  field->slowSteps = 2;
  desktop.Focus(ElementModel{.pid = 7, .field = field});
  std::vector<KeyRecord> keys;
  for (char16_t u : std::u16string(u"hi😀")) {
    keys.push_back({0, static_cast<std::uint16_t>(u), capture::kKeyUnicode});
    keys.push_back({0, static_cast<std::uint16_t>(u), capture::kKeyUnicode | capture::kKeyUp});
  }
  EXPECT_EQ(desktop.SendInput(keys), keys.size());
  EXPECT_EQ(field->text, "say hello now");
  desktop.Sleep(100ms);
  EXPECT_EQ(field->text, "say hi now");
  desktop.Sleep(100ms);
  EXPECT_EQ(field->text, "say hi😀 now");
  EXPECT_EQ(desktop.Typed(), "hi😀");

  const KeyRecord back[] = {{capture::kVKBack, 0, 0}, {capture::kVKBack, 0, capture::kKeyUp}};
  desktop.inputLimit = 0;
  EXPECT_EQ(desktop.SendInput(back), 0u);
  desktop.inputLimit.reset();
  field->slowSteps = 0;
  EXPECT_EQ(desktop.SendInput(back), 2u);
  EXPECT_EQ(field->text, "say hi now");
}

TEST(MemoryDesktop, EditorChordsCopySelectAndPasteLines) {
  MemoryDesktop desktop;
  auto field = TextField::Make("  first\nsecond", 3);
  desktop.Focus(ElementModel{.pid = 7, .field = field, .hidesText = true});
  auto chord = [&](std::uint16_t key) {
    const KeyRecord keys[] = {{capture::kVKControl, 0, 0}, {key, 0, 0}, {key, 0, capture::kKeyUp},
                              {capture::kVKControl, 0, capture::kKeyUp}};
    desktop.SendInput(keys);
  };
  auto before = desktop.clipboard.SequenceNumber();
  chord('C');
  EXPECT_NE(desktop.clipboard.SequenceNumber(), before);
  EXPECT_EQ(desktop.clipboard.Text(), "  first\n");
  chord('L');
  EXPECT_EQ(field->Selected(), "  first\n");
  desktop.clipboard.SetText("  erste\n");
  chord('V');
  EXPECT_EQ(field->text, "  erste\nsecond");

  field->chords = false;
  before = desktop.clipboard.SequenceNumber();
  chord('C');
  EXPECT_EQ(desktop.clipboard.SequenceNumber(), before);
}

TEST(MemoryDesktop, ClipboardOpensOnlyWhenFreeAndEventsRunInFakeTime) {
  MemoryDesktop desktop;
  auto& cb = desktop.clipboard;
  cb.openFailures = 1;
  EXPECT_FALSE(cb.Open());
  EXPECT_TRUE(cb.Open());
  EXPECT_TRUE(cb.Empty());
  EXPECT_TRUE(cb.SetData(capture::kCFUnicodeText, MemoryClipboard::UnicodeBytes("hé")));
  cb.Close();
  EXPECT_EQ(cb.Text(), "hé");
  EXPECT_FALSE(cb.Data(capture::kCFUnicodeText));  // not while closed

  auto start = desktop.Now();
  cb.HoldOpen(50ms);
  desktop.After(30ms, [&] { cb.SetText("other"); });
  desktop.Hold(capture::kVKControl, 40ms);
  EXPECT_FALSE(cb.Open());
  cb.Pump(35ms);
  EXPECT_EQ(cb.Text(), "other");
  EXPECT_TRUE(desktop.KeyDown(capture::kVKControl));
  desktop.Sleep(20ms);
  EXPECT_FALSE(desktop.KeyDown(capture::kVKControl));
  EXPECT_TRUE(cb.Open());
  EXPECT_EQ(desktop.Now() - start, 55ms);
}

}  // namespace
}  // namespace quillmere::testing
