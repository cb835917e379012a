// XTest keystrokes into real GTK 3 and GTK 4 editors, read back through the editor's own copy.

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdio>

#include "../../support/fixtures.hpp"
#include "base/text.hpp"
#include "capture/linux/x11_keyboard.hpp"
#include "capture/linux/x11_window.hpp"
#include "x11_fixture.hpp"
#include "base/linux/x11_close.hpp"

namespace quillmere::capture::linux_x11 {
namespace {

using testing::x11::Child;
using testing::x11::Output;
using testing::x11::PollFor;
using namespace std::chrono_literals;

constexpr KeySymbol kControl = XK_Control_L;

std::string clipboardText() { return Output({"xclip", "-o", "-selection", "clipboard"}).value_or("<none>"); }

class XTestKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::x11::HaveDisplay()) GTEST_SKIP() << "needs an X display (scripts/desktop-session)";
    std::string error;
    keyboard_ = XTestKeyboard::Open(&error);
    ASSERT_TRUE(keyboard_) << error;
    windows_ = X11Windows::Open(&error);
    ASSERT_TRUE(windows_) << error;
  }

  // Starts an editor on a new file and waits until it is the active window.
  std::unique_ptr<Child> StartEditor(std::vector<std::string> command) {
    command.push_back((dir_ / "typed.txt").string());
    auto editor = std::make_unique<Child>(command);
    const bool active = PollFor(
        [&] { return windows_->WindowProcessId(windows_->ActiveWindow()) == editor->pid(); }, 20s);
    EXPECT_TRUE(active) << command[0] << " never became the active window";
    if (!active) return nullptr;
    // The window is active a little before its text view takes keys: type until a copy shows it.
    const bool ready = PollFor([&] {
      std::string text;
      return keyboard_->Chord(std::vector<KeySymbol>{kControl, XK_a}) && keyboard_->Type(0, "ready") &&
             keyboard_->Chord(std::vector<KeySymbol>{kControl, XK_a}) &&
             keyboard_->Chord(std::vector<KeySymbol>{kControl, XK_c}) &&
             PollFor([&] { return clipboardText() == "ready"; }, 1s);
    }, 20s);
    EXPECT_TRUE(ready) << command[0] << " never took our keys";
    return ready ? std::move(editor) : nullptr;
  }

  // Everything in the editor, through its own Select All and Copy.
  std::string EditorText(const std::string& expected) {
    std::string text;
    PollFor([&] {
      if (!keyboard_->Chord(std::vector<KeySymbol>{kControl, XK_a}) ||
          !keyboard_->Chord(std::vector<KeySymbol>{kControl, XK_c})) {
        return false;
      }
      return PollFor([&] { return (text = clipboardText()) == expected; }, 1s);
    });
    return text;
  }

  // Types each text over the editor's whole content and reads it back; reports the speed.
  void TypeInto(const std::string& name) {
    struct Case {
      std::string typed;
      std::string shown;
    };
    const std::vector<Case> cases = {
        {"The quick brown fox, jumps over: the lazy dog! 0123 ~@#$%^&*()_+{}|\"<>?", ""},
        {"中文输入测试，你好世界。", ""},
        // More different characters than there are spare keys: the keys are given new ones.
        {"春眠不觉晓，处处闻啼鸟。夜来风雨声，花落知多少。床前明月光，疑是地上霜。举头望明月，低头思故乡。", ""},
        {"ÄÖÜ € äöüß", ""},
        {"مرحبا بالعالم", ""},
        {"😀 👍🏽 ok", ""},
        {"tab\there", ""},
        {"one\ntwo\r\nthree\u2028four", "onetwothreefour"},
    };
    for (const Case& c : cases) {
      const std::string shown = c.shown.empty() ? c.typed : c.shown;
      ASSERT_TRUE(keyboard_->Chord(std::vector<KeySymbol>{kControl, XK_a}));
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(keyboard_->Type(0, c.typed));
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(EditorText(shown), shown) << name;
      std::printf("[ %s ] %zu characters in %.3f s: %.0f per second\n", name.c_str(), base::CodePoints(c.typed),
                  took.count(), static_cast<double>(base::CodePoints(c.typed)) / took.count());
    }
    // Backspaces first, then the text.
    ASSERT_TRUE(keyboard_->Chord(std::vector<KeySymbol>{kControl, XK_a}));
    ASSERT_TRUE(keyboard_->Type(0, "abcdef"));
    ASSERT_TRUE(keyboard_->Type(3, "XYZ"));
    EXPECT_EQ(EditorText("abcXYZ"), "abcXYZ") << name;
  }

  testing::TempDir dir_;
  std::unique_ptr<XTestKeyboard> keyboard_;
  std::unique_ptr<X11Windows> windows_;
};

TEST_F(XTestKeyboardTest, TypesEveryKindOfCharacterIntoAGtk3Editor) {
  auto editor = StartEditor({"mousepad", "--disable-server"});
  ASSERT_TRUE(editor);
  TypeInto("mousepad");
}

TEST_F(XTestKeyboardTest, TypesEveryKindOfCharacterIntoAGtk4Editor) {
  auto editor = StartEditor({"gnome-text-editor", "--standalone"});
  ASSERT_TRUE(editor);
  TypeInto("gnome-text-editor");
}

// Caps Lock does not turn typed letters round, and stays on afterwards.
TEST_F(XTestKeyboardTest, CapsLockIsLeftAsItWas) {
  auto editor = StartEditor({"mousepad", "--disable-server"});
  ASSERT_TRUE(editor);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  auto capsOn = [&] {
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    return (state.locked_mods & LockMask) != 0;
  };
  XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
  XSync(display, False);
  ASSERT_TRUE(capsOn());
  EXPECT_TRUE(keyboard_->Type(0, "Mixed Case ä"));
  EXPECT_TRUE(capsOn());
  XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
  XSync(display, False);
  quillmere::base::x11::CloseDisplay(display);
  EXPECT_EQ(EditorText("Mixed Case ä"), "Mixed Case ä");
}

// With a second layout's group active (Russian), Latin letters still arrive as Latin letters,
// and the group's own letters through its keys; the chords still reach the editor.
TEST_F(XTestKeyboardTest, TypesTheSameTextInAnotherKeyboardGroup) {
  auto editor = StartEditor({"mousepad", "--disable-server"});
  ASSERT_TRUE(editor);
  // The session's layouts and group come back however the test ends.
  struct Layouts {
    std::string before = Output({"setxkbmap", "-query"}).value_or("");
    Display* display = XOpenDisplay(nullptr);
    ~Layouts() {
      XkbLockGroup(display, XkbUseCoreKbd, 0);
      quillmere::base::x11::CloseDisplay(display);
      const auto at = before.find("layout:");
      std::string layout = "us";
      if (at != std::string::npos) {
        layout = before.substr(at + 7, before.find('\n', at) - at - 7);
        layout.erase(0, layout.find_first_not_of(' '));
      }
      Output({"setxkbmap", "-layout", layout});
    }
  } layouts;
  ASSERT_NE(layouts.display, nullptr);
  ASSERT_TRUE(Output({"setxkbmap", "-layout", "us,ru"}));
  XkbLockGroup(layouts.display, XkbUseCoreKbd, 1);
  XSync(layouts.display, False);
  XkbStateRec state{};
  XkbGetState(layouts.display, XkbUseCoreKbd, &state);
  EXPECT_EQ(state.group, 1);

  ASSERT_TRUE(keyboard_->Chord(std::vector<KeySymbol>{kControl, XK_a}));
  EXPECT_TRUE(keyboard_->Type(0, "Hello, мир! ok"));
  EXPECT_EQ(EditorText("Hello, мир! ok"), "Hello, мир! ok");
}

TEST_F(XTestKeyboardTest, ModifiersHeldFollowsTheKeysHeldDown) {
  EXPECT_FALSE(keyboard_->ModifiersHeld());
  for (const char* key : {"ctrl", "shift", "alt", "super", "Control_R", "ISO_Level3_Shift"}) {
    ASSERT_TRUE(Output({"xdotool", "keydown", key}));
    EXPECT_TRUE(keyboard_->ModifiersHeld()) << key;
    ASSERT_TRUE(Output({"xdotool", "keyup", key}));
    EXPECT_FALSE(keyboard_->ModifiersHeld()) << key;
  }
}

// The keycodes we press are ours while we send and for a short while after; others are not.
TEST_F(XTestKeyboardTest, OwnKeystrokesAreMarked) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const unsigned control = XKeysymToKeycode(display, XK_Control_L);
  const unsigned other = XKeysymToKeycode(display, XK_F12);
  quillmere::base::x11::CloseDisplay(display);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(IsOwnKeystroke(other, before));
  // Control alone: nothing is typed anywhere.
  ASSERT_TRUE(keyboard_->Chord(std::vector<KeySymbol>{kControl}));
  const auto after = std::chrono::steady_clock::now();
  EXPECT_TRUE(IsOwnKeystroke(control, after));
  EXPECT_FALSE(IsOwnKeystroke(other, after));
  EXPECT_FALSE(IsOwnKeystroke(control, after + kOwnInputGrace + 10ms));
  EXPECT_GE(OwnInputUntil(), after);
  EXPECT_LE(OwnInputUntil(), after + kOwnInputGrace);
}

TEST_F(XTestKeyboardTest, AChordWithAKeyNotOnTheKeyboardIsRefused) {
  EXPECT_FALSE(keyboard_->Chord(std::vector<KeySymbol>{kControl, 0x1004e2d}));
  EXPECT_FALSE(keyboard_->ModifiersHeld());
}

}  // namespace
}  // namespace quillmere::capture::linux_x11
