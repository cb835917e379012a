#include "activity/activity.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "localize/localize.hpp"
#include "support/activity_port.hpp"
#include "support/manual_clock.hpp"

namespace quillmere::activity {
namespace {

using namespace std::chrono_literals;
using quillmere::testing::ActivityPort;
using quillmere::testing::ManualClock;

constexpr std::int32_t kOwnPID = 1000;
constexpr std::int32_t kEditor = 42;
constexpr std::int32_t kOther = 77;
constexpr Window kEditorFrame = 10;
constexpr Window kEditorField = 11;  // a child of the frame; it has the focus
constexpr Window kOtherWindow = 20;
constexpr Window kOwnWindow = 30;

// The names of the flags set in a state, in field order.
std::string Flags(const State& s) {
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  add(s.Typing, "Typing");
  add(s.Boundary, "Boundary");
  add(s.Paste, "Paste");
  add(s.Selecting, "Selecting");
  add(s.Enter, "Enter");
  add(s.ClickInWindow, "ClickInWindow");
  add(s.Mouse, "Mouse");
  add(s.Navigation, "Navigation");
  add(s.Deletion, "Deletion");
  add(s.CapsLock, "CapsLock");
  return out;
}

// An editor whose field has the focus, another application beside it, and the hooks installed
// (called directly, on the test's thread).
class HooksTest : public ::testing::Test {
 public:
  HooksTest() {
    port.AddWindow(kEditorFrame, kEditor);
    port.AddWindow(kEditorField, kEditor, kEditorFrame);
    port.AddWindow(kOtherWindow, kOther);
    port.AddWindow(kOwnWindow, kOwnPID);
    port.Area(0, 0, 1000, 1000, kEditorFrame);
    port.Area(100, 100, 900, 900, kEditorField);
    port.Area(1000, 0, 2000, 1000, kOtherWindow);
    port.Focus(kEditorField);
    hooks.ReadCapsLock();
    EXPECT_EQ(hooks.Install(), std::nullopt);
  }

  // Left or right button pressed at one point and released at another, 80 ms later.
  void Click(std::int32_t x, std::int32_t y, std::int32_t toX, std::int32_t toY, bool right = false) {
    port.Mouse(right ? MouseAction::RightDown : MouseAction::LeftDown, x, y);
    port.Advance(80ms);
    port.Mouse(right ? MouseAction::RightUp : MouseAction::LeftUp, toX, toY);
  }

  ManualClock clock;
  Store store{clock, kOwnPID};
  ActivityPort port;
  Hooks hooks{port, store};
};

TEST_F(HooksTest, KeyPressesRecordOneSummaryEach) {
  using namespace vk;
  struct Case {
    const char* name;
    std::function<void(ActivityPort&)> keys;
    const char* flags;
  };
  const std::vector<Case> cases = {
      {"letter", [](ActivityPort& p) { p.Tap(Key('A')); }, "Typing"},
      {"capital letter", [](ActivityPort& p) { p.Chord({LShift}, Key('A')); }, "Typing"},
      {"space", [](ActivityPort& p) { p.Tap(Space); }, "Typing Boundary"},
      {"digit", [](ActivityPort& p) { p.Tap(Key('7')); }, "Typing Boundary"},
      {"period", [](ActivityPort& p) { p.Tap(OemPeriod); }, "Typing Boundary"},
      {"other punctuation", [](ActivityPort& p) { p.Tap(0xDE); }, "Typing"},
      {"Enter", [](ActivityPort& p) { p.Tap(Return); }, "Typing Boundary Enter"},
      {"Backspace", [](ActivityPort& p) { p.Tap(Back); }, "Typing Boundary Deletion"},
      {"Delete", [](ActivityPort& p) { p.Tap(Delete); }, "Typing Boundary Deletion"},
      {"Ctrl+Backspace", [](ActivityPort& p) { p.Chord({LControl}, Back); }, "Deletion"},
      {"End", [](ActivityPort& p) { p.Tap(End); }, "Typing Navigation"},
      {"Page Down", [](ActivityPort& p) { p.Tap(Next); }, "Typing Navigation"},
      {"Shift+Left", [](ActivityPort& p) { p.Chord({LShift}, Left); }, "Typing Selecting Navigation"},
      {"Ctrl+Shift+End", [](ActivityPort& p) { p.Chord({LControl, LShift}, End); }, "Selecting"},
      {"Ctrl+A", [](ActivityPort& p) { p.Chord({LControl}, Key('A')); }, "Selecting"},
      {"Ctrl+C", [](ActivityPort& p) { p.Chord({LControl}, Key('C')); }, ""},
      {"Alt+Tab", [](ActivityPort& p) { p.Chord({LMenu}, Tab); }, ""},
      {"Win+D", [](ActivityPort& p) { p.Chord({LWin}, Key('D')); }, ""},
      {"Win+Shift+Left", [](ActivityPort& p) { p.Chord({LWin, LShift}, Left); }, ""},
      {"Ctrl+V", [](ActivityPort& p) { p.Chord({LControl}, Key('V')); }, "Typing Boundary Paste"},
      {"Shift+Ctrl+V", [](ActivityPort& p) { p.Chord({LShift, LControl}, Key('V')); }, ""},
      {"Shift+Insert", [](ActivityPort& p) { p.Chord({LShift}, Insert); }, "Typing Boundary Paste"},
      {"Insert", [](ActivityPort& p) { p.Tap(Insert); }, ""},
      {"injected Unicode", [](ActivityPort& p) { p.Tap(Packet); }, "Typing Boundary Paste"},
      {"AltGr+Q (@ on a German layout)", [](ActivityPort& p) { p.Chord({LControl, RMenu}, Key('Q')); }, "Typing"},
      {"AltGr+E (€) with Shift", [](ActivityPort& p) { p.Chord({LControl, RMenu, LShift}, Key('E')); }, "Typing"},
      {"Tab", [](ActivityPort& p) { p.Tap(Tab); }, ""},
      {"Escape", [](ActivityPort& p) { p.Tap(Escape); }, ""},
      {"F5", [](ActivityPort& p) { p.Tap(F1 + 4); }, ""},
      {"volume up", [](ActivityPort& p) { p.Tap(0xAF); }, ""},
      {"numeric keypad 5", [](ActivityPort& p) { p.Tap(Numpad0 + 5); }, "Typing Boundary"},
      {"numeric keypad plus", [](ActivityPort& p) { p.Tap(0x6B); }, "Typing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = store.Current().Version;
    c.keys(port);
    const State s = store.Current();
    EXPECT_EQ(s.Version, before + 1) << "one record per chord; modifiers record nothing";
    EXPECT_EQ(s.PID, kEditor);
    EXPECT_EQ(Flags(s), c.flags);
  }
}

TEST_F(HooksTest, AutoRepeatRecordsEveryRepeatAndSignalsOnce) {
  for (int i = 0; i < 3; ++i) port.KeyDown(vk::Key('E'));
  port.KeyUp(vk::Key('E'));
  const State s = store.Current();
  EXPECT_EQ(s.Version, 3u);
  EXPECT_EQ(Flags(s), "Typing");
  EXPECT_EQ(s.At, clock.Now());
  EXPECT_TRUE(store.Changes().TryTake().has_value());
  EXPECT_FALSE(store.Changes().TryTake().has_value()) << "the change signal holds one token";
}

TEST_F(HooksTest, CapsLockRecordsNothingAndFollowsTheToggle) {
  port.Tap(vk::Capital);
  EXPECT_EQ(store.Current().Version, 0u);
  port.Tap(vk::Key('A'));
  EXPECT_TRUE(store.Current().CapsLock);

  port.Tap(vk::Capital);
  port.Tap(vk::Key('A'));
  EXPECT_FALSE(store.Current().CapsLock) << "pressed twice: off again";

  // Held down, the key repeats; it flips the toggle once.
  for (int i = 0; i < 4; ++i) port.KeyDown(vk::Capital);
  port.KeyUp(vk::Capital);
  port.Tap(vk::Key('A'));
  EXPECT_TRUE(store.Current().CapsLock);
  EXPECT_EQ(store.Current().Version, 3u);
}

TEST_F(HooksTest, CapsLockStartsFromTheKeyboardState) {
  port.SetCapsLock(true);
  hooks.ReadCapsLock();
  port.Tap(vk::Space);
  EXPECT_TRUE(store.Current().CapsLock);
}

TEST_F(HooksTest, OwnProcessAndNegativeHookCodesAreIgnored) {
  port.Focus(kOwnWindow);
  port.Tap(vk::Key('A'));
  EXPECT_EQ(store.Current().Version, 0u);

  port.Focus(kEditorField);
  const std::uint32_t hooked = hooks.LastHookTick();
  port.Advance(500ms);
  port.Deliver(KeyEvent{-1, KeyAction::Down, vk::Key('A')});
  port.Deliver(MouseEvent{-1, MouseAction::LeftDown, {150, 150}, 0});
  EXPECT_EQ(store.Current().Version, 0u);
  EXPECT_EQ(hooks.LastHookTick(), hooked);

  port.Tap(vk::Shift);  // recorded as nothing, but the hook ran
  EXPECT_EQ(hooks.LastHookTick(), hooked + 500);
}

TEST_F(HooksTest, MouseButtonsRecordClicksAndSelectionGestures) {
  struct Case {
    const char* name;
    std::function<void(HooksTest&)> gesture;
    const char* flags;  // of the last record
    std::int32_t pid;
    std::uint64_t records;
  };
  const std::vector<Case> cases = {
      {"click in the focused field", [](HooksTest& t) { t.Click(150, 150, 150, 150); }, "ClickInWindow Mouse",
       kEditor, 2},
      {"click on the frame of the focused field", [](HooksTest& t) { t.Click(50, 50, 50, 50); },
       "ClickInWindow Mouse", kEditor, 2},
      {"click in another application", [](HooksTest& t) { t.Click(1500, 500, 1500, 500); }, "Mouse", kOther, 2},
      {"right click", [](HooksTest& t) { t.Click(150, 150, 300, 300, true); }, "ClickInWindow Mouse", kEditor, 2},
      {"small move while pressed", [](HooksTest& t) { t.Click(150, 150, 154, 146); }, "ClickInWindow Mouse",
       kEditor, 2},
      {"drag beyond the threshold", [](HooksTest& t) { t.Click(150, 150, 155, 150); },
       "Selecting ClickInWindow Mouse", kEditor, 2},
      {"drag out into another application keeps the press's window",
       [](HooksTest& t) { t.Click(150, 150, 1500, 150); }, "Selecting ClickInWindow Mouse", kEditor, 2},
      {"double click",
       [](HooksTest& t) {
         t.Click(150, 150, 150, 150);
         t.port.Advance(200ms);
         t.Click(153, 147, 153, 147);
       },
       "Selecting ClickInWindow Mouse", kEditor, 4},
      {"two clicks too slow for a double click",
       [](HooksTest& t) {
         t.Click(150, 150, 150, 150);
         t.port.Advance(500ms);
         t.Click(150, 150, 150, 150);
       },
       "ClickInWindow Mouse", kEditor, 4},
      {"two quick clicks too far apart",
       [](HooksTest& t) {
         t.Click(150, 150, 150, 150);
         t.Click(160, 150, 160, 150);
       },
       "ClickInWindow Mouse", kEditor, 4},
      {"Shift+click",
       [](HooksTest& t) {
         t.port.KeyDown(vk::LShift);
         t.Click(150, 150, 150, 150);
         t.port.KeyUp(vk::LShift);
       },
       "Selecting ClickInWindow Mouse", kEditor, 2},
      {"moves and the wheel", [](HooksTest& t) { t.port.Mouse(MouseAction::Other, 150, 150); }, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock fresh;
    Store own{fresh, kOwnPID};
    Hooks h{port, own};
    ASSERT_EQ(h.Install(), std::nullopt);
    port.Advance(5s);  // no double click with the previous case
    c.gesture(*this);
    const State s = own.Current();
    EXPECT_EQ(s.Version, c.records);
    EXPECT_EQ(Flags(s), c.flags);
    EXPECT_EQ(s.PID, c.pid);
    h.Remove();
  }
}

TEST_F(HooksTest, SelectionIsReportedOnTheReleaseOnly) {
  port.Mouse(MouseAction::LeftDown, 150, 150);
  port.Mouse(MouseAction::LeftUp, 150, 150);
  port.Advance(100ms);
  port.Mouse(MouseAction::LeftDown, 150, 150);
  EXPECT_EQ(Flags(store.Current()), "ClickInWindow Mouse") << "the second press of a double click";
  port.Mouse(MouseAction::LeftUp, 150, 150);
  EXPECT_EQ(Flags(store.Current()), "Selecting ClickInWindow Mouse");
}

TEST(KeyboardInputTest, LayoutAndInputMethodGiveModeAndLanguage) {
  constexpr Window field = 5;
  using IM = InputMethodState;
  struct Case {
    const char* name;
    const char* layout;
    std::optional<IM> im;
    bool direct;
    const char* lang;
  };
  const std::vector<Case> cases = {
      {"English", "en", std::nullopt, true, ""},
      {"Hindi", "hi", std::nullopt, true, "hi"},
      {"Tigrinya, written as a tag", "ti-ER", std::nullopt, true, "ti"},
      {"German", "de", std::nullopt, true, ""},
      {"unknown", "", std::nullopt, true, ""},
      {"Japanese, input method in native mode", "ja", IM{true, true}, false, "ja"},
      {"Japanese, input method in alphanumeric mode", "ja", IM{true, false}, true, "ja"},
      {"Japanese, input method closed", "ja", IM{false, false}, true, ""},
      {"Chinese (Taiwan), no input method or no answer", "zh_TW", std::nullopt, false, "zh"},
      {"Cantonese counts as Chinese", "yue", IM{true, true}, false, "zh"},
      {"Korean, Hangul mode", "ko", IM{true, true}, false, "ko"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActivityPort port;
    port.Focus(field);
    port.SetLayout(field, c.layout);
    port.SetInputMethod(field, c.im);
    const auto [direct, lang] = KeyboardInput(port);
    EXPECT_EQ(direct, c.direct);
    EXPECT_EQ(lang, c.lang);
    for (auto t : port.InputMethodTimeouts()) EXPECT_EQ(t, 100ms);
  }

  ActivityPort nothingFocused;
  EXPECT_EQ(KeyboardInput(nothingFocused), (std::pair<bool, std::string>{false, ""}));
}

TEST(KeyboardInputTest, WindowsLayoutIdentifiersNameTheirLanguages) {
  const std::vector<std::pair<std::uint16_t, std::string_view>> cases = {
      {0x0409, ""}, {0x0407, ""}, {0x0439, "hi"}, {0x0873, "ti"}, {0x0411, "ja"},
      {0x0404, "zh"}, {0x0804, "zh"}, {0x0412, "ko"}, {0x045B, "si"},
  };
  for (const auto& [langid, want] : cases) EXPECT_EQ(WindowsLayoutLanguage(langid), want) << langid;
}

// X keysyms of a key's levels (unshifted, shifted, AltGr) as the virtual-key codes the hooks
// classify, and what the classification makes of them.
TEST(VirtualKeyFromKeysymTest, KeysOfRealLayoutsMapToTheKeysTheHooksClassify) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> levels;
    bool injected;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {"a letter, by its unshifted keysym", {0x61, 0x41}, false, vk::Key('A')},
      {"German z", {0x7A, 0x5A}, false, vk::Key('Z')},
      {"a digit", {0x31, 0x21}, false, vk::Key('1')},
      {"AZERTY: & unshifted, 1 with Shift", {0x26, 0x31}, false, vk::Key('1')},
      {"AZERTY: é unshifted, 2 with Shift, ~ with AltGr", {0xE9, 0x32, 0xFE53}, false, vk::Key('2')},
      {"Arabic-Indic digit", {0x1000661, 0x21}, false, vk::Key('1')},
      {"Cyrillic letter", {0x6C6, 0x6E6}, false, 0xDF},
      {"Unicode letter of a layout (Devanagari)", {0x1000915}, false, 0xDF},
      {"space", {0x20}, false, vk::Space},
      {"Return", {0xFF0D}, false, vk::Return},
      {"KP_Enter", {0xFF8D}, false, vk::Return},
      {"BackSpace", {0xFF08}, false, vk::Back},
      {"Delete", {0xFFFF}, false, vk::Delete},
      {"semicolon", {0x3B, 0x3A}, false, vk::Oem1},
      {"comma", {0x2C, 0x3C}, false, vk::OemComma},
      {"period", {0x2E, 0x3E}, false, vk::OemPeriod},
      {"apostrophe", {0x27, 0x22}, false, 0xDE},
      {"dead acute", {0xFE51, 0xFE50}, false, 0xDE},
      {"Multi_key", {0xFF20}, false, 0xDE},
      {"left arrow", {0xFF51}, false, vk::Left},
      {"keypad 7 with Num Lock", {0xFFB7, 0xFF95}, false, vk::Numpad0 + 7},
      {"keypad Home", {0xFF95, 0xFFB7}, false, vk::Home},
      {"F5", {0xFFC2}, false, vk::F1 + 4},
      {"F24", {0xFFD5}, false, vk::F24},
      {"ISO_Level3_Shift (AltGr)", {0xFE03}, false, vk::RMenu},
      {"Caps Lock", {0xFFE5}, false, vk::Capital},
      {"Super", {0xFFEB}, false, vk::LWin},
      {"volume up", {0x1008FF13}, false, 0xAF},
      {"play", {0x1008FF14}, false, 0xB3},
      {"browser back", {0x1008FF26}, false, vk::BrowserBack},
      {"calculator", {0x1008FF1D}, false, vk::LaunchApp2},
      {"a program typing 你 on a spare key", {0x1004F60, 0x1004F60}, true, vk::Packet},
      {"a layout's own Unicode letter typed by a program", {0x61}, true, vk::Key('A')},
      {"no keysym", {0}, false, 0},
      {"an unknown vendor key", {0x1008FFB2}, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VirtualKeyFromKeysym(c.levels, c.injected), c.want) << c.name;
  }
  // What the hooks make of some of them.
  const auto classify = [](std::vector<std::uint32_t> levels, bool injected = false) {
    return ClassifyVirtualKey(VirtualKeyFromKeysym(levels, injected), false, false, false, false, false);
  };
  EXPECT_EQ(classify({0x26, 0x31}), (Classified{true, true, false})) << "an AZERTY digit ends a word";
  EXPECT_EQ(classify({0xFF8D}), (Classified{true, true, false})) << "KP_Enter";
  EXPECT_EQ(classify({0xFE51}), (Classified{true, false, false})) << "a dead key types";
  EXPECT_EQ(classify({0x1008FF13}), (Classified{false, false, false})) << "a media key does not";
  EXPECT_EQ(classify({0x1004F60}, true), (Classified{true, true, true})) << "injected Unicode is a paste";
}

TEST(LanguageTest, PrimaryLanguageOfATag) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"zh-Hans", "zh"}, {"zh_TW", "zh"}, {"EN-us", "en"}, {"yue-Hant-HK", "zh"}, {"yue", "zh"},
      {"ja", "ja"},      {"", ""},        {"-x", ""},      {"sr_Latn_RS", "sr"},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(language(tag), want) << tag;
}

TEST(FinalTest, LanguageRulesForTheEndOfTheCaretLine) {
  struct Case {
    const char* line;
    bool direct;
    const char* lang;
    int level;
    bool caps;
    bool want;
  };
  const std::vector<Case> cases = {
      // Japanese input method in native mode: kana need Enter.
      {"こんにちは", false, "ja", 0, false, false},
      {"こんにちは", false, "ja", 1, false, false},
      {"こんにちは", false, "ja", 2, false, true},
      {"こんにちは。", false, "ja", 1, false, false},
      {"ラー", false, "ja-JP", 2, false, true},  // ends in U+30FC, a modifier letter of script Common
      {"ラー", false, "ja-JP", 1, false, false},
      {"hello", false, "ja", 2, false, false},     // Latin in Japanese mode: base ignores Enter
      {"hello ", false, "ja", 1, false, true},
      {"ㄅ", false, "ja", 2, false, false},  // Bopomofo is no finished letter
      // Chinese: a boundary and a Han character at the end.
      {"你好", false, "zh", 0, false, false},
      {"你好", false, "zh", 1, false, true},
      {"你好，", false, "zh", 1, false, true},
      {"你好ㄋ", false, "zh", 1, false, false},  // Bopomofo still being composed
      {"你好", false, "", 1, false, true},
      {"nihao", false, "zh", 1, false, false},
      {"nihao", false, "zh", 2, false, true},
      {"nihao", false, "zh", 0, true, true},  // Caps Lock types Latin directly
      // Korean: not while the last character is a lone Jamo.
      {"안녕", false, "ko", 0, false, true},
      {"안녕ㅎ", false, "ko", 1, false, false},
      {"안녕\u1100", false, "ko", 2, false, false},
      {"안녕\uFFA1", false, "ko", 2, false, false},
      {"", false, "ko", 2, false, false},
      // Vietnamese input methods compose in place.
      {"xin cha", false, "vi", 0, false, true},
      // Other non-direct languages: a letter or mark at level 1 or more.
      {"Привет", false, "ru", 1, false, true},
      {"Привет", false, "ru", 0, false, false},
      {"42", false, "ru", 1, false, false},
      // Direct layouts: finished whatever the line ends with...
      {"hello", true, "", 0, false, true},
      {"", true, "en", 0, false, true},
      {"你好", true, "zh", 0, false, true},
      // ...except Latin text in the fourteen languages, which follows the boundary rule.
      {"namaste", true, "hi", 0, false, false},
      {"namaste", true, "hi", 1, false, false},
      {"namaste", true, "hi", 2, false, true},
      {"namaste ", true, "hi", 1, false, true},
      {"namaste ", true, "hi", 0, false, false},
      {"namaste", true, "am", 0, true, true},
      {"नमस्ते", true, "hi", 0, false, true},
      {"ሰላም", true, "am", 0, false, true},
      // Ignored characters and the apostrophe.
      {"namaste\u200D\uFE0F\uFFFC", true, "hi", 1, false, false},
      {"namaste\u200D \uFE0F", true, "hi", 1, false, true},
      {"rock'", true, "ta", 0, false, true},  // the apostrophe is a character of its own, not Latin
      {"你好'", false, "zh", 1, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Final(c.line, c.direct, c.lang, c.level, c.caps), c.want)
        << '"' << c.line << "\" direct=" << c.direct << " lang=" << c.lang << " level=" << c.level
        << " caps=" << c.caps;
  }
  EXPECT_FALSE(Final("\xff\xfe", false, "zh", 2, false)) << "invalid bytes decode as U+FFFD";
}

TEST(EligibleTest, RecentActivityInTheFieldsProcess) {
  const base::TimePoint now = base::TimePoint{} + 100s;
  State typed;
  typed.Version = 3;
  typed.PID = kEditor;
  typed.At = now - 1s;
  typed.Typing = true;
  typed.Boundary = true;

  EXPECT_TRUE(EligibleAt(kEditor, "hello", true, "", now, typed, 30s));
  EXPECT_FALSE(EligibleAt(kOther, "hello", true, "", now, typed, 30s)) << "other process";
  EXPECT_FALSE(EligibleAt(kEditor, "hello", true, "", now, typed, 999ms)) << "too old";
  EXPECT_TRUE(EligibleAt(kEditor, "hello", true, "", now, typed, 1s)) << "exactly the window";
  EXPECT_FALSE(EligibleAt(kEditor, "nihao", false, "zh", now, typed, 30s)) << "Final decides";

  State pasted = typed;
  pasted.Paste = true;
  EXPECT_TRUE(EligibleAt(kEditor, "nihao", false, "zh", now, pasted, 30s)) << "a paste is ready whatever it ends with";
  State entered = typed;
  entered.Enter = true;
  EXPECT_TRUE(EligibleAt(kEditor, "nihao", false, "zh", now, entered, 30s)) << "Enter is level 2";
  State clicked = typed;
  clicked.Typing = false;
  clicked.Mouse = true;
  EXPECT_FALSE(EligibleAt(kEditor, "hello", true, "", now, clicked, 30s));
  EXPECT_FALSE(EligibleAt(0, "hello", true, "", now, State{}, 30s)) << "nothing recorded yet";

  State selected;
  selected.Version = 9;
  selected.PID = kEditor;
  selected.At = now - 2s;
  selected.Selecting = true;
  EXPECT_TRUE(EligibleSelectionAt(kEditor, 5, now, 2s, selected));
  EXPECT_FALSE(EligibleSelectionAt(kEditor, 0, now, 2s, selected)) << "empty selection";
  EXPECT_FALSE(EligibleSelectionAt(kEditor, 5, now, 1s, selected)) << "too old";
  EXPECT_FALSE(EligibleSelectionAt(kOther, 5, now, 2s, selected)) << "other process";
  EXPECT_FALSE(EligibleSelectionAt(kEditor, 5, now, 2s, typed)) << "no selection gesture";
  EXPECT_FALSE(EligibleSelectionAt(0, 5, now, 2s, State{})) << "nothing recorded yet";
}

TEST(LanguageTablesTest, FourteenLanguages) {
  const std::vector<std::pair<std::uint16_t, const char*>> table = {
      {57, "hi"}, {69, "bn"}, {73, "ta"}, {74, "te"}, {78, "mr"}, {71, "gu"}, {75, "kn"},
      {76, "ml"}, {70, "pa"}, {72, "or"}, {97, "ne"}, {91, "si"}, {94, "am"}, {115, "ti"}};
  for (const auto& [id, code] : table) {
    EXPECT_EQ(LayoutLanguage(id), code);
    EXPECT_TRUE(BoundaryRuleLanguage(code)) << code;
  }
  EXPECT_EQ(LayoutLanguage(9), "");
  EXPECT_FALSE(BoundaryRuleLanguage("en"));
  EXPECT_FALSE(BoundaryRuleLanguage(""));
}

// The JSON form, under a given time zone.
class StateJSONTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    hadTZ_ = tz != nullptr;
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool hadTZ_ = false;
};

TEST_F(StateJSONTest, MembersAndGoTimeFormat) {
  using namespace std::chrono;
  const auto wall = sys_days{year{2026} / 12 / 15} + 4h + 5min + 6s;
  const auto precise = wall + duration_cast<system_clock::duration>(123456789ns);

  Zone("UTC0");
  EXPECT_EQ(FormatTime(precise), "2026-12-15T04:05:06.123456789Z");
  EXPECT_EQ(FormatTime(wall), "2026-12-15T04:05:06Z");
  EXPECT_EQ(FormatTime(wall + 100ms), "2026-12-15T04:05:06.1Z");
  Zone("IST-5:30");
  EXPECT_EQ(FormatTime(precise), "2026-12-15T09:35:06.123456789+05:30");
  Zone("EST5");
  EXPECT_EQ(FormatTime(wall), "2026-12-14T23:05:06-05:00");

  State s;
  s.Version = 12;
  s.PID = 4242;
  s.At = base::TimePoint{} + 50s;
  s.Typing = s.Boundary = s.CapsLock = true;
  const auto j = ToJSON(s, base::TimePoint{} + 52s, wall);
  EXPECT_EQ(j.dump(),
            R"({"Version":12,"PID":4242,"At":"2026-12-14T23:05:04-05:00","Typing":true,"Boundary":true,)"
            R"("Paste":false,"Selecting":false,"Enter":false,"ClickInWindow":false,"Mouse":false,)"
            R"("Navigation":false,"Deletion":false,"CapsLock":true})");
  EXPECT_EQ(ToJSON(State{}, base::TimePoint{}, wall)["At"], "0001-01-01T00:00:00Z") << "nothing recorded yet";
}

// The hook thread, with the message loop of the in-memory input system.
class HookThreadTest : public HooksTest {
 protected:
  HookThreadTest() {
    localize::Init();
    hooks.Remove();  // the thread installs its own
  }
};

TEST_F(HookThreadTest, RecordsOnItsThreadAndStopsWithAnEmptyState) {
  auto [stop, err] = Start(port, store);
  ASSERT_EQ(err, std::nullopt);
  ASSERT_TRUE(port.OnLoop([&] { port.Tap(vk::Key('H')); }));
  EXPECT_EQ(port.TimerInterval(), 1000ms);
  EXPECT_EQ(port.LiveHooks(), 2u);
  EXPECT_EQ(Flags(store.Current()), "Typing");
  EXPECT_EQ(store.Current().Version, 1u);

  clock.Advance(3s);
  stop();
  stop();
  EXPECT_EQ(port.Quits(), 1);
  EXPECT_EQ(port.LiveHooks(), 0u);
  const State last = store.Current();
  EXPECT_EQ(last.Version, 2u);
  EXPECT_EQ(last.PID, 0);
  EXPECT_EQ(last.At, clock.Now());
  EXPECT_EQ(Flags(last), "");
}

TEST_F(HookThreadTest, ReinstallsStaleHooksAndReadsCapsLockAgain) {
  auto [stop, err] = Start(port, store);
  ASSERT_EQ(err, std::nullopt);
  const int installs = port.KeyboardInstalls();

  // Input within 1500 ms of the last hook call: healthy.
  port.Advance(1400ms);
  ASSERT_TRUE(port.OnLoop([&] { port.Tap(vk::Key('A')); }));
  port.Advance(1500ms);
  port.SeeInput();  // 1500 ms after the last hook call: not yet stale
  ASSERT_TRUE(port.FireTimer());
  EXPECT_EQ(port.KeyboardInstalls(), installs);

  // The system drops the hooks; Caps Lock is switched on while nobody listens.
  port.DropHooks();
  port.Advance(100ms);
  port.Tap(vk::Capital);
  port.Tap(vk::Key('B'));
  EXPECT_EQ(store.Current().Version, 1u) << "lost";
  ASSERT_TRUE(port.FireTimer());
  EXPECT_EQ(port.KeyboardInstalls(), installs + 1);
  EXPECT_EQ(port.MouseInstalls(), installs + 1);
  EXPECT_EQ(port.LiveHooks(), 2u) << "the old handles were removed";

  ASSERT_TRUE(port.OnLoop([&] { port.Tap(vk::Key('C')); }));
  EXPECT_EQ(store.Current().Version, 2u);
  EXPECT_TRUE(store.Current().CapsLock);
  ASSERT_TRUE(port.FireTimer());
  EXPECT_EQ(port.KeyboardInstalls(), installs + 1) << "fresh again";
  stop();
}

TEST_F(HookThreadTest, FailedReinstallationIsStoredAndRetried) {
  auto [stop, err] = Start(port, store);
  ASSERT_EQ(err, std::nullopt);
  port.DropHooks();
  port.Advance(2s);
  port.Tap(vk::Key('A'));
  port.FailKeyboardInstall("Access is denied.");
  ASSERT_TRUE(port.FireTimer());
  EXPECT_EQ(store.LastInstallError(), (Error{"error.activityMonitor", "Access is denied."}));
  EXPECT_EQ(port.LiveHooks(), 0u);

  ASSERT_TRUE(port.FireTimer());  // the keyboard handle is missing: try again
  EXPECT_EQ(store.LastInstallError(), std::nullopt);
  ASSERT_TRUE(port.OnLoop([&] { port.Tap(vk::Key('A')); }));
  EXPECT_EQ(store.Current().Version, 1u);
  stop();
  EXPECT_EQ(port.LiveHooks(), 0u);
}

TEST_F(HookThreadTest, ALostConnectionIsNoticedWithoutALastInputCounter) {
  port.WithoutLastInput();
  auto [stop, err] = Start(port, store);
  ASSERT_EQ(err, std::nullopt);
  const int installs = port.KeyboardInstalls();
  port.Advance(10s);  // a long quiet time is no reason to reinstall
  ASSERT_TRUE(port.FireTimer());
  EXPECT_EQ(port.KeyboardInstalls(), installs);

  port.LoseConnection();
  ASSERT_TRUE(port.FireTimer());
  EXPECT_EQ(port.KeyboardInstalls(), installs + 1);
  ASSERT_TRUE(port.OnLoop([&] { port.Tap(vk::Key('A')); }));
  EXPECT_EQ(store.Current().Version, 1u) << "the new hooks record";
  stop();
}

TEST_F(HookThreadTest, TheInputMonitorStopsItsThreadOnceAndMayStopBeforeStarting) {
  InputMonitor monitor(port);
  monitor.Stop();  // before any start: nothing to do
  ASSERT_EQ(monitor.Start(store), std::nullopt);
  ASSERT_TRUE(port.OnLoop([&] { port.Tap(vk::Key('H')); }));
  EXPECT_EQ(store.Current().Version, 1u);
  std::thread other([&] { monitor.Stop(); });  // from another thread
  other.join();
  monitor.Stop();
  EXPECT_EQ(port.Quits(), 1);
  EXPECT_EQ(port.LiveHooks(), 0u);
}

TEST_F(HookThreadTest, StartFailsWhenAHookCannotBeInstalled) {
  port.FailKeyboardInstall("Access is denied.");
  auto [stop, err] = Start(port, store);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is("error.activityMonitor"));
  EXPECT_EQ(err->Text(), "Could not monitor input activity: Access is denied.");
  stop();
  EXPECT_EQ(port.Quits(), 0) << "the stop operation does nothing";

  port.FailMouseInstall("Not enough quota is available to process this command.");
  auto [stop2, err2] = Start(port, store);
  ASSERT_TRUE(err2.has_value());
  EXPECT_TRUE(err2->Is("error.mouseMonitor"));
  EXPECT_EQ(err2->Text(), "Could not monitor mouse activity: Not enough quota is available to process this command.");
  EXPECT_EQ(port.LiveHooks(), 0u) << "the keyboard hook was removed again";
  EXPECT_EQ(store.Current().Version, 0u) << "a failed start records nothing";
  stop2();

  auto [stop3, err3] = Start(port, store);
  EXPECT_EQ(err3, std::nullopt);
  EXPECT_EQ(store.LastInstallError(), std::nullopt);
  stop3();
}

}  // namespace
}  // namespace quillmere::activity
