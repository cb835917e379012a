// Global shortcuts: accelerators taken apart, and the X11 key grabs in the headless desktop,
// typed with XTest into a real editor that must not see the grabbed chords.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "app/shortcuts.hpp"
#include "capture/linux/desktop.hpp"
#include "capture/linux/x11_fixture.hpp"
#include "capture/reader.hpp"
#include "support/fixtures.hpp"

namespace quillmere::app {
namespace {

using testing::x11::Child;
using testing::x11::PollFor;
using testing::x11::PressKeys;
using namespace std::chrono_literals;

TEST(Accelerator, TheProgramsChordsAndMalformedOnes) {
  struct Case {
    std::string_view text;
    std::optional<Accelerator> want;  // none: refused
  } cases[] = {
      {"CommandOrControl+Shift+Y", Accelerator{.ctrl = true, .shift = true, .key = "Y"}},
      {"CommandOrControl+Alt+Shift+P", Accelerator{.ctrl = true, .alt = true, .shift = true, .key = "P"}},
      {"cmdorctrl+q", Accelerator{.ctrl = true, .key = "Q"}},
      {"Super+F12", Accelerator{.super = true, .key = "F12"}},
      {"Ctrl+PageDown", Accelerator{.ctrl = true, .key = "PageDown"}},
      {"Shift+1", Accelerator{.shift = true, .key = "1"}},
      {"", std::nullopt},
      {"Ctrl+Shift", std::nullopt},       // no key
      {"Ctrl++Y", std::nullopt},          // empty part
      {"Ctrl+Y+Shift", std::nullopt},     // the key is not last
      {"Ctrl+Ctrl+Y", std::nullopt},      // a modifier twice
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+F0", std::nullopt},
      {"Ctrl+Hyper", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = ParseAccelerator(c.text);
    EXPECT_EQ(parsed.has_value(), c.want.has_value()) << c.text;
    if (parsed && c.want) {
      EXPECT_EQ(*parsed, *c.want) << c.text;
    } else if (!parsed) {
      // The error quotes the accelerator it refuses.
      EXPECT_NE(parsed.error().find("\"" + std::string(c.text) + "\""), std::string::npos) << parsed.error();
    }
  }
  EXPECT_EQ(ParseAccelerator("CommandOrControl+Alt+Shift+P")->Text(), "Ctrl+Alt+Shift+P");
}

// Keys typed through XTest, as a user would: key names and chords separated by spaces.
void press(const std::string& keys) { ASSERT_TRUE(PressKeys(keys)) << keys; }

class GrabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::x11::HaveDisplay()) GTEST_SKIP() << "needs an X display (scripts/desktop-session)";
    auto desktop = capture::linux_x11::LinuxDesktop::Open();
    ASSERT_TRUE(desktop) << desktop.error().Text();
    desktop_ = std::move(*desktop);
    worker_ = std::make_unique<capture::Worker>(*desktop_);
  }
  void TearDown() override {
    // Num Lock is left off for the tests that follow.
    if (numLockOn_) press("Num_Lock");
  }

  // Mousepad on an empty file, once its field has the keyboard.
  std::unique_ptr<Child> editor() {
    std::ofstream(dir_ / "notes.txt") << "";
    auto child = std::make_unique<Child>(std::vector<std::string>{"mousepad", "--disable-server", (dir_ / "notes.txt").string()});
    EXPECT_TRUE(PollFor([&] {
      auto read = worker_->ReadAllowed(nullptr);
      return !read.error && read.snapshot.PID == child->pid();
    }, 30s));
    return child;
  }
  std::string editorText() {
    auto read = worker_->ReadAllowed(nullptr);
    return read.error ? "(unread: " + read.error->Text() + ")" : read.snapshot.Text;
  }
  void toggleNumLock() {
    press("Num_Lock");
    numLockOn_ = !numLockOn_;
  }

  testing::TempDir dir_;
  std::unique_ptr<capture::linux_x11::LinuxDesktop> desktop_;
  std::unique_ptr<capture::Worker> worker_;
  bool numLockOn_ = false;
};

TEST_F(GrabTest, AGrabbedChordActsAndNeverReachesTheEditorWhateverTheLockKeys) {
  auto edit = editor();
  auto shortcuts = OpenGlobalShortcuts();
  ASSERT_TRUE(shortcuts) << shortcuts.error();
  std::atomic<int> translate{0};
  std::atomic<int> typed{0};
  std::atomic<bool> offThread{true};
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ((*shortcuts)->Register("CommandOrControl+Shift+Y", [&] {
    offThread = offThread && std::this_thread::get_id() != caller;
    ++translate;
  }), std::nullopt);
  // A chord that writes a letter when it leaks through to the editor.
  EXPECT_EQ((*shortcuts)->Register("Shift+Q", [&] { ++typed; }), std::nullopt);

  press("a ctrl+shift+y b shift+q c");
  EXPECT_TRUE(PollFor([&] { return translate == 1 && typed == 1 && editorText() == "abc"; }))
      << translate << " " << typed << " " << editorText();
  toggleNumLock();
  press("ctrl+shift+y shift+q d");
  EXPECT_TRUE(PollFor([&] { return translate == 2 && typed == 2 && editorText() == "abcd"; }))
      << translate << " " << typed << " " << editorText();
  toggleNumLock();
  press("caps_lock shift+q caps_lock e");
  EXPECT_TRUE(PollFor([&] { return typed == 3 && editorText() == "abcde"; })) << typed << " " << editorText();
  EXPECT_TRUE(offThread);

  // Without the grabs the editor has the keys again.
  shortcuts->reset();
  press("shift+q");
  EXPECT_TRUE(PollFor([&] { return editorText() == "abcdeQ"; })) << editorText();
  EXPECT_EQ(translate, 2);
}

TEST_F(GrabTest, AChordHeldByAnotherProgramIsRefusedByNameAndTheOthersStillWork) {
  auto first = OpenGlobalShortcuts();
  auto second = OpenGlobalShortcuts();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->Register("CommandOrControl+Shift+Y", [] {}), std::nullopt);
  std::atomic<int> toggled{0};
  EXPECT_EQ((*second)->Register("CommandOrControl+Shift+Y", [] {}),
            "Ctrl+Shift+Y is already taken by another program");
  EXPECT_EQ((*second)->Register("CommandOrControl+Alt+Shift+P", [&] { ++toggled; }), std::nullopt);
  EXPECT_EQ((*second)->Register("CommandOrControl+Alt+Shift+P", [] {}), "Ctrl+Alt+Shift+P is already registered");
  EXPECT_EQ((*second)->Register("CommandOrControl+Shift", [] {}), "the shortcut \"CommandOrControl+Shift\" names no key");
  press("ctrl+alt+shift+p");
  EXPECT_TRUE(PollFor([&] { return toggled == 1; }));

  // Once the holder lets go, the chord is free, and nothing of the refused grab was left behind.
  first->reset();
  std::atomic<int> translate{0};
  EXPECT_EQ((*second)->Register("CommandOrControl+Shift+Y", [&] { ++translate; }), std::nullopt);
  press("ctrl+shift+y");
  EXPECT_TRUE(PollFor([&] { return translate == 1; }));
}

}  // namespace
}  // namespace quillmere::app
