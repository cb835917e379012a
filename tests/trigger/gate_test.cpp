#include "trigger/gate.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/activity_port.hpp"
#include "support/manual_clock.hpp"

namespace quillmere::trigger {

void PrintTo(const Answer& a, std::ostream* os) {
  *os << "{allowed=" << a.allowed << " previewReady=" << a.previewReady << "}";
}

namespace {

using namespace std::chrono_literals;
using activity::vk::Key;
namespace vk = activity::vk;

constexpr std::int32_t kEditor = 42;
constexpr std::int32_t kCandidates = 77;  // an input method's candidate window, another process
constexpr activity::Window kEditorWindow = 10;
constexpr activity::Window kCandidateWindow = 20;

constexpr Answer kNone{false, false};
constexpr Answer kAllowed{true, false};
constexpr Answer kReady{false, true};
constexpr Answer kBoth{true, true};

// The user at an editor: real key and mouse events go through the activity hooks into a store,
// the field changes as the application would show it, and the gate observes readings of it.
class Scene {
 public:
  explicit Scene(bool directInput = true, std::string language = "") : direct(directInput), lang(std::move(language)) {
    port.AddWindow(kEditorWindow, kEditor);
    port.AddWindow(kCandidateWindow, kCandidates);
    port.Area(0, 0, 1000, 1000, kEditorWindow);
    port.Area(1000, 0, 2000, 1000, kCandidateWindow);
    port.Focus(kEditorWindow);
    EXPECT_EQ(hooks.Install(), std::nullopt);
    Wait(1h);
    field.PID = kEditor;
    field.Identity = "42:[42 7 1]";
    field.Role = "UIA:50004";
    field.SelectionKnown = true;
  }

  // Time passes for both the program and the system.
  void Wait(base::Duration d) {
    clock.Advance(d);
    port.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }

  // The user presses a key (with modifiers held); the field is left as it is.
  void Press(std::uint32_t key, std::initializer_list<std::uint32_t> modifiers = {}) {
    port.Chord(modifiers, key);
    Wait(40ms);
  }
  // The user types ASCII text, one key per character; each character appears at the caret.
  void Type(std::string_view text) {
    for (char c : text) {
      Press(KeyFor(c));
      Insert(std::string(1, c));
    }
  }
  void Click(std::int32_t x, std::int32_t y) { Drag(x, y, x, y); }
  void Drag(std::int32_t x, std::int32_t y, std::int32_t toX, std::int32_t toY) {
    port.Mouse(activity::MouseAction::LeftDown, x, y);
    Wait(80ms);
    port.Mouse(activity::MouseAction::LeftUp, toX, toY);
    Wait(20ms);
  }

  // The field's side: text replacing the selection, a new text, a caret or selection.
  void Insert(std::string_view s) {
    std::u16string t = base::ToUTF16(field.Text);
    const auto start = static_cast<std::size_t>(field.SelectionStart);
    const std::u16string add = base::ToUTF16(s);
    t.replace(start, static_cast<std::size_t>(field.SelectionLength), add);
    field.Text = base::FromUTF16(t);
    Select(field.SelectionStart + static_cast<std::int64_t>(add.size()), 0);
  }
  void SetText(std::string_view text, std::int64_t caret) {
    field.Text = std::string(text);
    Select(caret, 0);
  }
  void Select(std::int64_t start, std::int64_t length) {
    field.SelectionStart = start;
    field.SelectionLength = length;
  }
  // Another field gets the focus.
  void Focus(std::string identity, std::string_view text = "") {
    field.Identity = std::move(identity);
    SetText(text, static_cast<std::int64_t>(base::UTF16Length(text)));
  }

  Answer Observe() { return gate.Observe(direct, lang, clock.Now(), Input{field, store.Current(), Timing{}}); }

  static std::uint32_t KeyFor(char c) {
    if (c >= 'a' && c <= 'z') return Key(static_cast<char>(c - 'a' + 'A'));
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return Key(c);
    if (c == ' ') return vk::Space;
    if (c == '.') return vk::OemPeriod;
    if (c == ',') return vk::OemComma;
    return 0xDE;  // the quote key
  }

  bool direct;
  std::string lang;
  quillmere::testing::ManualClock clock;
  activity::Store store{clock, 1};
  quillmere::testing::ActivityPort port;
  activity::Hooks hooks{port, store};
  capture::Snapshot field;
  Gate gate;
};

TEST(GateTest, TypingAWordAtTheCaretAllowsTranslation) {
  struct Case {
    const char* name;
    bool direct;
    const char* lang;
    Answer word, space;  // after typing the word, and after the space that follows it
  };
  const std::vector<Case> cases = {
      {"English layout: every line is finished", true, "", kBoth, kBoth},
      {"Hindi layout typing Latin: the space finishes the word", true, "hi", kAllowed, kBoth},
      {"Chinese input method showing its letters: not before Enter", false, "zh", kAllowed, kBoth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(c.direct, c.lang);
    EXPECT_EQ(s.Observe(), kNone) << "focused, nothing typed";
    s.Wait(1s);
    s.Type("namaste");
    EXPECT_EQ(s.Observe(), c.word);
    EXPECT_TRUE(s.gate.armed);
    EXPECT_TRUE(s.gate.dirty);
    EXPECT_FALSE(s.gate.inserted) << "typed, not inserted by the application";
    EXPECT_EQ(s.gate.level, 0);
    s.Type(" ");
    EXPECT_EQ(s.Observe(), c.space);
    s.Wait(800ms);
    EXPECT_EQ(s.Observe(), c.space) << "the pause changes nothing";
  }
}

TEST(GateTest, FocusingAField) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> gesture;  // just before the new field's first reading
    Answer want;
    bool armed;
  };
  const std::vector<Case> cases = {
      {"while typing", [](Scene& s) { s.Press(Key('X')); }, kBoth, true},
      {"typing 500 ms before",
       [](Scene& s) {
         s.Press(Key('X'));
         s.Wait(460ms);
       },
       kReady, false},
      {"with Enter", [](Scene& s) { s.Press(vk::Return); }, kReady, false},
      {"with an arrow key", [](Scene& s) { s.Press(vk::Down); }, kReady, false},
      {"by a plain click", [](Scene& s) { s.Click(300, 300); }, kNone, false},
      {"by a drag that leaves a selection",
       [](Scene& s) {
         s.Drag(300, 300, 420, 300);
         s.Select(0, 5);
       },
       kBoth, false},
      {"by a drag that leaves no selection", [](Scene& s) { s.Drag(300, 300, 420, 300); }, kNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.SetText("first field", 11);
    s.Observe();
    s.Wait(1s);
    s.Focus("42:[42 7 2]", "hello world");
    c.gesture(s);
    EXPECT_EQ(s.Observe(), c.want);
    EXPECT_EQ(s.gate.armed, c.armed);
    EXPECT_EQ(s.gate.changedAt, s.clock.Now());
  }
}

TEST(GateTest, ApplicationFillingAFreshFieldIsNotTheUsersWriting) {
  for (auto delay : {200ms, 350ms}) {
    SCOPED_TRACE(delay.count());
    Scene s;
    s.Focus("42:[42 7 9]");
    EXPECT_EQ(s.Observe(), kNone);
    s.Wait(delay);
    s.SetText("Re: meeting", 11);  // the application fills in a draft
    const Answer a = s.Observe();
    if (delay < 300ms) {
      EXPECT_EQ(a, kNone);
      EXPECT_FALSE(s.gate.armed);
    } else {
      // Later, an insertion at the caret without recent typing counts, and is ready by itself.
      EXPECT_EQ(a, kBoth);
      EXPECT_TRUE(s.gate.inserted);
      EXPECT_FALSE(s.gate.dirty);
    }
  }
}

TEST(GateTest, InputMethodCommits) {
  // Pinyin keys change nothing in the field; the space picks the characters.
  {
    Scene s(false, "zh-CN");
    s.Observe();
    s.Wait(1s);
    s.Press(Key('N'));
    s.Press(Key('I'));
    EXPECT_EQ(s.Observe(), kNone);
    EXPECT_TRUE(s.gate.typedAfter);
    s.Press(vk::Space);
    s.Insert("你");
    EXPECT_EQ(s.Observe(), kBoth);
    EXPECT_FALSE(s.gate.typedAfter);
  }
  // The application shows the composition's letters in the field; Enter commits them as they are.
  {
    Scene s(false, "zh");
    s.Observe();
    s.Wait(1s);
    s.Type("hello");
    EXPECT_EQ(s.Observe(), kAllowed) << "Latin letters in Chinese mode are not finished";
    s.Wait(300ms);
    s.Press(vk::Return);
    EXPECT_EQ(s.Observe(), kBoth);
    EXPECT_EQ(s.gate.level, 2);
    EXPECT_FALSE(s.gate.dirty) << "the commit is used up";
    s.Wait(31s);
    EXPECT_EQ(s.Observe(), kBoth) << "the level keeps the line ready after the activity is old";
  }
  // Enter on a line that is already finished raises nothing.
  {
    Scene s(false, "zh");
    s.Observe();
    s.Wait(1s);
    s.Press(Key('N'));
    s.Press(vk::Space);
    s.Insert("你好");
    EXPECT_EQ(s.Observe(), kBoth);
    s.Press(vk::Return);
    s.Observe();
    EXPECT_EQ(s.gate.level, 0);
    EXPECT_TRUE(s.gate.armed);
    EXPECT_TRUE(s.gate.dirty);
  }
  // A Japanese input method that shows the composition as selected text; Enter commits it.
  {
    Scene s(false, "ja");
    s.SetText("ab", 2);
    s.Observe();
    s.Wait(1s);
    s.Type("x");
    EXPECT_EQ(s.Observe(), kAllowed);
    s.Press(Key('K'));
    s.SetText("abxk", 3);
    s.Select(3, 1);
    EXPECT_EQ(s.Observe(), kNone) << "the typed text is still selected";
    EXPECT_TRUE(s.gate.selectArmed);
    s.Press(Key('A'));
    s.SetText("abxか", 3);
    s.Select(3, 1);
    EXPECT_EQ(s.Observe(), kNone);
    s.Wait(200ms);
    EXPECT_EQ(s.Observe(), kNone);
    EXPECT_TRUE(s.gate.selectArmed) << "kept while the selection stays";
    s.Press(vk::Return);
    s.Select(4, 0);
    EXPECT_EQ(s.Observe(), kBoth);
    EXPECT_EQ(s.gate.level, 2);
    EXPECT_FALSE(s.gate.selectArmed);
  }
}

TEST(GateTest, TypedTextInsideTheNewSelection) {
  struct Case {
    const char* name;
    const char* text;
    std::int64_t start, length;  // the selection after the key
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"composition shown as the selection", "abxk", 3, 1, false},
      {"suggestion selected behind the typed letter", "abxkey", 4, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(false, "ja");
    s.SetText("ab", 2);
    s.Observe();
    s.Wait(1s);
    s.Type("x");
    s.Observe();
    s.Press(Key('K'));
    s.SetText(c.text, c.start);
    s.Select(c.start, c.length);
    EXPECT_EQ(s.Observe().allowed, c.allowed);
    EXPECT_TRUE(s.gate.armed);
    EXPECT_EQ(s.gate.selectArmed, !c.allowed);
  }
}

TEST(GateTest, ChangeAfterAMouseAction) {
  struct Case {
    const char* name;
    bool pinyinFirst;           // letters typed into the composition just before
    std::int32_t x;             // where the candidate is clicked
    Answer want;
    int level;
    bool dirty;  // a later commit gesture may still raise the level
  };
  const std::vector<Case> cases = {
      {"candidate window of the input method", true, 1500, kBoth, 1, true},
      {"candidate list inside the editor", true, 300, kBoth, 2, false},
      {"text appearing after a plain click in the field", false, 300, kNone, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(false, "zh");
    s.Observe();
    s.Wait(1s);
    s.Press(Key('N'));
    s.Press(vk::Space);
    s.Insert("你");
    ASSERT_EQ(s.Observe(), kBoth);
    s.Wait(1s);
    if (c.pinyinFirst) {
      s.Press(Key('H'));
      s.Press(Key('A'));
      s.Press(Key('O'));
      EXPECT_EQ(s.Observe(), kNone);
    }
    s.Click(c.x, 300);
    s.Insert("好");
    EXPECT_EQ(s.Observe(), c.want);
    EXPECT_EQ(s.gate.level, c.level);
    EXPECT_EQ(s.gate.dirty, c.dirty);
    EXPECT_EQ(s.gate.inserted, c.want.allowed);
  }
}

TEST(GateTest, PasteIsReadyAtOnce) {
  Scene s(false, "ja");
  s.Observe();
  s.Wait(1s);
  s.Press(Key('V'), {vk::LControl});
  s.Insert("会議は明日です");
  EXPECT_EQ(s.Observe(), kBoth);
  EXPECT_TRUE(s.gate.armed);
}

TEST(GateTest, CompletionRightAfterDeletion) {
  struct Case {
    const char* name;
    const char* lang;
    base::Duration delay;     // from Backspace to the completion
    std::string_view added;   // what the application appends
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"three characters within 600 ms", "en", 200ms, "lo world", false},
      {"Japanese layout keeps it", "ja", 200ms, "lo world", true},
      {"two characters are an edit", "en", 200ms, "lo", true},
      {"later than 600 ms", "en", 700ms, "lo world", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(true, c.lang);
    s.Observe();
    s.Wait(1s);
    s.Type("hell");
    EXPECT_EQ(s.Observe(), kBoth);
    s.Press(vk::Back);
    s.SetText("hel", 3);
    EXPECT_TRUE(s.Observe().allowed);
    s.Wait(c.delay - 40ms);
    s.Insert(c.added);
    EXPECT_EQ(s.Observe().allowed, c.allowed);
    EXPECT_EQ(s.gate.armed, c.allowed);
  }
}

TEST(GateTest, CaretMovesAfterTyping) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> move;
    Answer want;
    bool armed;
    int level;
  };
  const std::vector<Case> cases = {
      {"click that keeps the caret", [](Scene& s) { s.Click(300, 300); }, kBoth, true, 2},
      {"click that moves the caret",
       [](Scene& s) {
         s.Click(120, 300);
         s.Select(2, 0);
       },
       kNone, false, 0},
      {"click in another application", [](Scene& s) { s.Click(1500, 300); }, kNone, true, 0},
      {"arrow key",
       [](Scene& s) {
         s.Press(vk::Left);
         s.Select(10, 0);
       },
       kReady, true, 0},
      {"selection by drag",
       [](Scene& s) {
         s.Drag(100, 300, 400, 300);
         s.Select(6, 5);
       },
       kBoth, false, 0},
      {"selection by double click",
       [](Scene& s) {
         s.Click(300, 300);
         s.Click(300, 300);
         s.Select(6, 5);
       },
       kBoth, false, 0},
      {"selection with Shift and arrows",
       [](Scene& s) {
         for (int i = 0; i < 5; ++i) s.Press(vk::Left, {vk::LShift});
         s.Select(6, 5);
       },
       kBoth, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.Observe();
    s.Wait(1s);
    s.Type("hello world");
    ASSERT_EQ(s.Observe(), kBoth);
    s.Wait(1s);
    c.move(s);
    EXPECT_EQ(s.Observe(), c.want);
    EXPECT_EQ(s.gate.armed, c.armed);
    EXPECT_EQ(s.gate.level, c.level);
  }
}

TEST(GateTest, CaretCatchingUpWithCountedTypingKeepsEverything) {
  Scene s;
  s.Observe();
  s.Wait(1s);
  s.Press(Key('A'));
  s.SetText("a", 0);  // the field reports the text before the caret moves
  EXPECT_EQ(s.Observe(), kBoth);
  s.Select(1, 0);
  s.Wait(700ms);
  EXPECT_EQ(s.Observe(), kBoth);
  EXPECT_TRUE(s.gate.armed);
}

TEST(GateTest, CompositionKnownFieldsLeaveReadinessToTheEngine) {
  Scene s(false, "ja");
  s.field.CompositionKnown = true;
  s.Observe();
  s.Wait(1s);
  s.Press(Key('K'));
  s.field.Composing = true;
  s.Insert("k");
  EXPECT_EQ(s.Observe(), kAllowed);
  s.Press(vk::Return);
  s.field.Composing = false;
  EXPECT_EQ(s.Observe(), kAllowed) << "composition ended in an armed field";
  EXPECT_FALSE(Preview(false, "ja", s.clock.Now(), Input{s.field, s.store.Current(), Timing{}}));
}

TEST(GateTest, PreviewJudgesAReadingWithoutAGate) {
  Scene s(false, "zh");
  s.SetText("你好", 2);
  const auto preview = [&] { return Preview(s.direct, s.lang, s.clock.Now(), Input{s.field, s.store.Current(), Timing{}}); };
  EXPECT_FALSE(preview()) << "nothing recorded";
  s.Press(vk::Space);
  EXPECT_TRUE(preview());
  s.Wait(31s);
  EXPECT_FALSE(preview()) << "older than the activity window";
  s.Drag(100, 300, 400, 300);
  EXPECT_FALSE(preview()) << "selection gesture without a selection";
  s.Select(0, 2);
  EXPECT_TRUE(preview());
}

TEST(GateTest, ImpossibleReadingsDoNotBreakTheGate) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  Scene s;
  s.Observe();
  s.Wait(1s);
  struct Case {
    std::int64_t start, length;
    bool holdsTyping;  // a known selection that holds the letter typed at the end of the text
  };
  const std::vector<Case> cases = {
      {max, max, false}, {min, min, false}, {-5, 3, false}, {3, -5, false}, {max, 1, false}, {0, max, true}};
  for (const auto& c : cases) {
    for (bool known : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "selection " << c.start << "+" << c.length << (known ? "" : ", not known"));
      // Typed text inside the new selection waits for it to be accepted; any other typed change
      // allows translation. Positions near the limits are compared without overflowing.
      s.Press(Key('X'));
      s.field.Text += "x";
      s.Select(c.start, c.length);
      s.field.SelectionKnown = known;
      EXPECT_EQ(s.Observe().allowed, !(known && c.holdsTyping));
      EXPECT_EQ(s.gate.last.SelectionStart, c.start);
      s.Select(c.length, c.start);
      s.Observe();
    }
  }
  s.SetText("\xff\xfe broken", 0);
  s.Observe();
  EXPECT_EQ(s.gate.last.Text, "\xff\xfe broken");

  // Once that activity is old, a sane field is judged exactly as by a gate that never saw them.
  Scene fresh;
  for (Scene* scene : {&s, &fresh}) {
    SCOPED_TRACE(scene == &s ? "after impossible readings" : "fresh gate");
    scene->Wait(31s);
    scene->Focus("42:[42 7 5]");
    EXPECT_EQ(scene->Observe(), kNone);
    scene->Wait(1s);
    scene->Type("namaste");
    EXPECT_EQ(scene->Observe(), kBoth);
    scene->Type(" ");
    EXPECT_EQ(scene->Observe(), kBoth);
    EXPECT_TRUE(scene->gate.armed);
  }
}

TEST(TextEditTest, PrefixRemovedInserted) {
  struct Case {
    std::u16string p, n;
    Edit want;
  };
  const std::vector<Case> cases = {
      {u"", u"", {0, 0, 0}},
      {u"abc", u"abXc", {2, 0, 1}},
      {u"abc", u"ac", {1, 1, 0}},
      {u"aaa", u"aa", {2, 1, 0}},  // the suffix never overlaps the prefix
      {u"aa", u"aaaa", {2, 0, 2}},
      {u"hello", u"help!", {3, 2, 2}},
      {u"x\U0001F600y", u"xy", {1, 2, 0}},  // units, not code points
      {u"", u"abc", {0, 0, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(textEdit(c.p, c.n), c.want) << base::FromUTF16(c.p) << " → " << base::FromUTF16(c.n);
}

TEST(LonelyURLTest, SingleAddresses) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://example.com/a?b=c", true},
      {"  HTTP://Example.com  ", true},
      {"www.example.com", true},
      {"about:blank", true},
      {"file:///C:/notes.txt", true},
      {"file:", true},
      {"svn+ssh://host/repo", true},
      {"x://y", true},
      {"abcdefghijk://too-long-scheme", false},
      {"://no-scheme", false},
      {"see https://example.com", false},
      {"www.example.com\tnow", false},
      {"https://a.com\nhttps://b.com", false},
      {"h_t://x", false},
      {"example.com", false},
      {"", false},
      {"   ", false},
      {"mailto:someone@example.com", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(LonelyURL(text), want) << '"' << text << '"';
}

}  // namespace
}  // namespace quillmere::trigger
