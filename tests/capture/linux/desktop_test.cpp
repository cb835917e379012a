// The Linux desktop under capture's own clipboard route: a real editor, xclip as the user's
// clipboard, X11 keystrokes and the active window.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../../support/fixtures.hpp"
#include "capture/clipboard.hpp"
#include "capture/linux/desktop.hpp"
#include "x11_fixture.hpp"

// Xlib's macros (None, Status) would clash with names in the headers above.
#include "base/linux/x11_close.hpp"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace quillmere::capture::linux_x11 {
namespace {

using testing::x11::Child;
using testing::x11::Output;
using testing::x11::PollFor;
using namespace std::chrono_literals;

std::optional<std::string> clipboardText() { return Output({"xclip", "-o", "-selection", "clipboard"}); }

// A clipboard history as clipboard managers keep one: every new owner of the clipboard is asked
// for its text at once, which is kept unless the owner marks it as a password manager's secret
// (x-kde-passwordManagerHint of "secret"). It also notes every text it saw, marked or not.
class ClipboardHistory {
 public:
  struct Seen {
    std::string text;
    bool secret = false;
  };

  ClipboardHistory() {
    display_ = XOpenDisplay(nullptr);
    window_ = XCreateSimpleWindow(display_, XDefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    int eventBase = 0;
    int errorBase = 0;
    XFixesQueryExtension(display_, &eventBase, &errorBase);
    notify_ = eventBase + XFixesSelectionNotify;
    XFixesSelectSelectionInput(display_, XDefaultRootWindow(display_), atom("CLIPBOARD"),
                               XFixesSetSelectionOwnerNotifyMask);
    XSync(display_, False);
    thread_ = std::thread([this] { watch(); });
  }
  ~ClipboardHistory() {
    stop_ = true;
    thread_.join();
    quillmere::base::x11::CloseDisplay(display_);
  }

  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Kept() {
    std::vector<std::string> kept;
    for (const Seen& s : All()) {
      if (!s.secret) kept.push_back(s.text);
    }
    return kept;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // The owner's answer for one target (8-bit items); nullopt when refused or late.
  std::optional<std::string> ask(const char* target) {
    const Atom property = atom("HISTORY_COPY");
    XDeleteProperty(display_, window_, property);
    XConvertSelection(display_, atom("CLIPBOARD"), atom(target), property, window_, CurrentTime);
    XFlush(display_);
    const auto end = std::chrono::steady_clock::now() + 500ms;
    XEvent event;
    while (!XCheckTypedWindowEvent(display_, window_, SelectionNotify, &event)) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      pollfd fd{.fd = ConnectionNumber(display_), .events = POLLIN, .revents = 0};
      ::poll(&fd, 1, 5);
      XEventsQueued(display_, QueuedAfterReading);
    }
    if (event.xselection.property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> bytes;
    if (XGetWindowProperty(display_, window_, property, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success && format == 8 && data != nullptr) {
      bytes.emplace(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return bytes;
  }

  // Takes the owner-change notices that arrived; whether the clipboard has an owner after one.
  bool changed() {
    XSync(display_, False);
    bool owned = false;
    XEvent event;
    while (XCheckIfEvent(display_, &event, [](Display*, XEvent* e, XPointer arg) -> Bool {
             return e->type == *reinterpret_cast<int*>(arg) ? True : False;
           }, reinterpret_cast<XPointer>(&notify_))) {
      owned = reinterpret_cast<XFixesSelectionNotifyEvent&>(event).owner != None;
    }
    return owned;
  }

  void watch() {
    bool pending = false;
    while (!stop_) {
      pending = changed() || pending;
      if (pending) {
        const bool secret = ask("x-kde-passwordManagerHint") == std::optional<std::string>("secret");
        auto text = ask("UTF8_STRING");
        // An owner that changed meanwhile is asked again.
        pending = changed();
        if (text && !pending) {
          std::lock_guard lock(mu_);
          seen_.push_back({*text, secret});
        }
      }
      pollfd fd{.fd = ConnectionNumber(display_), .events = POLLIN, .revents = 0};
      ::poll(&fd, 1, 5);
    }
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  int notify_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LinuxDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::x11::HaveDisplay()) GTEST_SKIP() << "needs an X display (scripts/desktop-session)";
    auto desktop = LinuxDesktop::Open(nullptr);
    ASSERT_TRUE(desktop) << desktop.error().Text();
    desktop_ = std::move(*desktop);
  }

  // xclip holds the user's clipboard, until another owner takes it.
  std::unique_ptr<Child> UserClipboard(const std::string& text) {
    const auto file = dir_ / ("clip" + std::to_string(files_++));
    std::ofstream(file) << text;
    auto xclip = std::make_unique<Child>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()});
    EXPECT_TRUE(PollFor([&] { return clipboardText() == text; })) << "xclip never took the clipboard";
    return xclip;
  }

  testing::TempDir dir_;
  int files_ = 0;
  std::unique_ptr<LinuxDesktop> desktop_;
};

TEST_F(LinuxDesktopTest, PlatformAnswers) {
  EXPECT_EQ(desktop_->CurrentProcessId(), ::getpid());
  EXPECT_EQ(desktop_->MonitorDpi(0, 0, 100, 100), std::nullopt);
  EXPECT_FALSE(desktop_->StartAutomation());
  auto made = LinuxDesktop::Open([]() -> Result<std::unique_ptr<Automation>> {
    return std::unexpected(Error::Platform("made by the factory"));
  });
  ASSERT_TRUE(made);
  auto automation = (*made)->StartAutomation();
  ASSERT_FALSE(automation);
  EXPECT_EQ(automation.error().Text(), "made by the factory");
}

// The accessibility service is AT-SPI's, made on the calling thread: it finds the focused field
// of the editor in the foreground.
TEST_F(LinuxDesktopTest, StartsTheAccessibilityServiceOfTheDesktop) {
  auto desktop = LinuxDesktop::Open();
  ASSERT_TRUE(desktop) << desktop.error().Text();
  Child editor({"mousepad", "--disable-server", (dir_ / "notes.txt").string()});
  ASSERT_TRUE(PollFor([&] { return (*desktop)->WindowProcessId((*desktop)->ForegroundWindow()) == editor.pid(); },
                      20s));
  auto automation = (*desktop)->StartAutomation();
  ASSERT_TRUE(automation) << automation.error().Text();
  std::int32_t pid = 0;
  EXPECT_TRUE(PollFor([&] {
    (*automation)->Service(50ms);
    auto element = (*automation)->FocusedElement();
    if (!element || !*element) return false;
    auto owner = (**element).ProcessId();
    pid = owner ? *owner : 0;
    return pid == editor.pid();
  }, 20s)) << pid;
  EXPECT_EQ((*desktop)->ExecutablePath(pid), "/usr/bin/mousepad");
}

// A minimized editor keeps the focused state of its field, but while no window is active there
// is no field to type into; the field is back once the editor is active again.
TEST_F(LinuxDesktopTest, NoFieldIsFocusedWhileNoWindowIsActive) {
  auto desktop = LinuxDesktop::Open();
  ASSERT_TRUE(desktop) << desktop.error().Text();
  Child editor({"mousepad", "--disable-server", (dir_ / "minimized.txt").string()});
  ASSERT_TRUE(PollFor([&] { return (*desktop)->WindowProcessId((*desktop)->ForegroundWindow()) == editor.pid(); },
                      20s));
  const auto window = std::to_string((*desktop)->ForegroundWindow());
  auto automation = (*desktop)->StartAutomation();
  ASSERT_TRUE(automation) << automation.error().Text();
  auto focusedPID = [&] {
    (*automation)->Service(50ms);
    auto element = (*automation)->FocusedElement();
    if (!element || !*element) return 0;
    auto owner = (**element).ProcessId();
    return owner ? *owner : 0;
  };
  ASSERT_TRUE(PollFor([&] { return focusedPID() == editor.pid(); }, 20s));

  ASSERT_TRUE(Output({"xdotool", "windowminimize", window}));
  EXPECT_TRUE(PollFor([&] { return (*desktop)->ForegroundWindow() == 0 && focusedPID() == 0; }, 20s));
  ASSERT_TRUE(Output({"xdotool", "windowactivate", window}));
  EXPECT_TRUE(PollFor([&] { return focusedPID() == editor.pid(); }, 20s));
}

// The user's clipboard is put back only while the clipboard still holds what we put there.
TEST_F(LinuxDesktopTest, TheUsersClipboardComesBackUnlessSomeoneElseChangedIt) {
  for (const bool someoneElse : {false, true}) {
    // Words of this round: xclip is seen to own the clipboard only when they are read back.
    const std::string words = someoneElse ? "the user's own words, again" : "the user's own words";
    auto user = UserClipboard(words);
    auto session = desktop_->SystemClipboard().Open();
    ASSERT_TRUE(session);
    auto saved = (*session)->Save(kMaxSavedBytes);
    ASSERT_TRUE(saved);
    editorKeys keys(*desktop_, **session, 0);
    ASSERT_EQ((*session)->SetText("our text"), std::nullopt);
    keys.ours = (*session)->Sequence();
    EXPECT_EQ(clipboardText(), "our text");
    std::unique_ptr<Child> other;
    if (someoneElse) other = UserClipboard("someone else's words");
    keys.restore(**saved);
    EXPECT_EQ(clipboardText(), someoneElse ? "someone else's words" : words) << someoneElse;
  }
}

// An editor that hides its text (known by its program name): its selection is copied with its
// own Ctrl+C and replaced with Ctrl+V, and the user's clipboard is back afterwards each time.
TEST_F(LinuxDesktopTest, TheClipboardRouteCopiesAndReplacesInAnEditor) {
  // mousepad under the name of a code editor that hides its text.
  const auto program = dir_ / "code";
  std::filesystem::copy_file("/usr/bin/mousepad", program);
  const auto file = dir_ / "source.txt";
  std::ofstream(file) << "  hello world  ";
  Child editor({program.string(), "--disable-server", file.string()});
  ASSERT_TRUE(PollFor([&] { return desktop_->WindowProcessId(desktop_->ForegroundWindow()) == editor.pid(); }, 20s));
  // Its text view takes keys a little after the window is active.
  ASSERT_TRUE(PollFor([&] {
    return desktop_->Keys().Chord({Key::Control, Key::A}) && desktop_->Keys().Chord({Key::Control, Key::C}) &&
           PollFor([&] { return clipboardText() == "  hello world  "; }, 1s);
  }, 20s));

  auto user = UserClipboard("the user's clipboard");
  ClipboardHistory history;
  const auto read = [] { return Reading{{}, Error::hiddenTextError("the editor hides its text")}; };
  auto snapshot = ClipboardLine(*desktop_, read);
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  EXPECT_EQ(snapshot->copied, "  hello world  ");
  EXPECT_EQ(snapshot->Text, "hello world");
  EXPECT_EQ(snapshot->App, program.string());
  EXPECT_EQ(snapshot->PID, editor.pid());
  EXPECT_TRUE(snapshot->ReplaceSupported);
  EXPECT_EQ(snapshot->BoundsKind, "field");
  EXPECT_EQ(snapshot->Bounds, desktop_->WindowRect(desktop_->ForegroundWindow()));
  EXPECT_EQ(clipboardText(), "the user's clipboard");

  EXPECT_EQ(ClipboardReplace(*desktop_, "bonjour le monde", *snapshot), std::nullopt);
  EXPECT_EQ(clipboardText(), "the user's clipboard");
  // The translation passed through the clipboard marked, and stays out of its history; the
  // user's content, put back, is kept as ever. (The line the editor copied is the editor's own
  // content, which we cannot mark.)
  ASSERT_TRUE(PollFor([&] { return !history.Kept().empty() && history.Kept().back() == "the user's clipboard"; }));
  const auto translation = [](const std::string& text) { return text.find("bonjour") != std::string::npos; };
  bool translationSeen = false;
  for (const auto& seen : history.All()) {
    translationSeen = translationSeen || translation(seen.text);
    EXPECT_TRUE(!translation(seen.text) || seen.secret) << seen.text;
  }
  EXPECT_TRUE(translationSeen);
  for (const auto& kept : history.Kept()) EXPECT_FALSE(translation(kept)) << kept;

  ASSERT_TRUE(desktop_->Keys().Chord({Key::Control, Key::A}));
  ASSERT_TRUE(desktop_->Keys().Chord({Key::Control, Key::C}));
  EXPECT_TRUE(PollFor([&] { return clipboardText() == "  bonjour le monde  "; })) << clipboardText().value_or("");
}

// A password manager's password on the clipboard (marked as KeePassXC marks it) is left alone:
// the route is not taken, nothing is typed, and the password manager keeps the clipboard.
TEST_F(LinuxDesktopTest, TheClipboardRouteLeavesAPasswordAlone) {
  const auto program = dir_ / "code";
  std::filesystem::copy_file("/usr/bin/mousepad", program);
  const auto file = dir_ / "source.txt";
  std::ofstream(file) << "line";
  Child editor({program.string(), "--disable-server", file.string()});
  ASSERT_TRUE(PollFor([&] { return desktop_->WindowProcessId(desktop_->ForegroundWindow()) == editor.pid(); }, 20s));

  std::string error;
  auto passwordManager = X11Clipboard::Open(&error);
  ASSERT_TRUE(passwordManager) << error;
  ASSERT_EQ(passwordManager->SetText("hunter2"), std::nullopt);
  ASSERT_EQ(Output({"xclip", "-o", "-selection", "clipboard", "-t", "x-kde-passwordManagerHint"}), "secret");
  const auto read = [] { return Reading{{}, Error::hiddenTextError("the editor hides its text")}; };
  auto snapshot = ClipboardLine(*desktop_, read);
  ASSERT_FALSE(snapshot);
  EXPECT_TRUE(snapshot.error().Is("error.clipboardSecret")) << snapshot.error().Text();
  EXPECT_TRUE(passwordManager->Owned());
  EXPECT_EQ(clipboardText(), "hunter2");
}

}  // namespace
}  // namespace quillmere::capture::linux_x11
