// The X11 clipboard against xclip: saving, setting, restoring, large content in INCR steps,
// limits, owners that do not answer, and the change counter.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "../../support/fixtures.hpp"
#include "capture/linux/x11_clipboard.hpp"
#include "x11_fixture.hpp"
#include "base/linux/x11_close.hpp"

namespace quillmere::capture::linux_x11 {
namespace {

using testing::x11::Child;
using testing::x11::Output;
using testing::x11::PollFor;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kLimit{1000};  // for the whole of one save

std::optional<std::string> xclipOut(const std::string& target = "UTF8_STRING") {
  return Output({"xclip", "-o", "-selection", "clipboard", "-t", target});
}

std::string randomBytes(std::size_t n) {
  std::mt19937 random(42);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

const SavedTarget* find(const SavedSelection& saved, std::string_view target) {
  for (const SavedTarget& t : saved.targets) {
    if (t.target == target) return &t;
  }
  return nullptr;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::x11::HaveDisplay()) GTEST_SKIP() << "needs an X display (scripts/desktop-session)";
    std::string error;
    clipboard_ = X11Clipboard::Open(&error);
    ASSERT_TRUE(clipboard_) << error;
  }

  // xclip owns the clipboard with the bytes as one target, serving in the foreground until
  // another owner takes it.
  std::unique_ptr<Child> XclipOwns(const std::string& bytes, const std::string& target) {
    const auto file = dir_ / ("content" + std::to_string(files_++));
    std::ofstream(file, std::ios::binary) << bytes;
    const std::uint64_t before = clipboard_->Sequence();
    auto owner = std::make_unique<Child>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()});
    EXPECT_TRUE(PollFor([&] { return clipboard_->Sequence() != before && !clipboard_->Owned(); }))
        << "xclip never took the clipboard";
    return owner;
  }

  testing::TempDir dir_;
  int files_ = 0;
  std::unique_ptr<X11Clipboard> clipboard_;
};

TEST_F(X11ClipboardTest, SavesSetsAndRestoresTextOwnedByAnotherProgram) {
  const std::string text = "Grüße, 世界 👋\ttab";
  auto xclip = XclipOwns(text, "UTF8_STRING");
  EXPECT_EQ(clipboard_->Text(), text);

  const auto start = std::chrono::steady_clock::now();
  auto saved = clipboard_->Save(kMiB, kLimit);
  const auto saveEnd = std::chrono::steady_clock::now();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(saved->empty);
  const SavedTarget* utf8 = find(*saved, "UTF8_STRING");
  ASSERT_NE(utf8, nullptr);
  EXPECT_EQ(utf8->data, text);
  EXPECT_EQ(find(*saved, "TARGETS"), nullptr);

  ASSERT_EQ(clipboard_->SetText("our translation, 翻译"), std::nullopt);
  EXPECT_TRUE(clipboard_->Owned());
  EXPECT_EQ(xclipOut(), "our translation, 翻译");
  EXPECT_EQ(xclipOut("text/plain;charset=utf-8"), "our translation, 翻译");
  // STRING is Latin-1: what it cannot hold becomes '?'.
  EXPECT_EQ(xclipOut("STRING"), "our translation, ??");
  EXPECT_EQ(clipboard_->Text(), "our translation, 翻译");

  const auto restoreStart = std::chrono::steady_clock::now();
  ASSERT_EQ(clipboard_->Restore(*saved), std::nullopt);
  const auto end = std::chrono::steady_clock::now();
  EXPECT_EQ(xclipOut(), text);
  auto targets = xclipOut("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos) << *targets;
  std::printf("[ text ] save %.1f ms, restore %.1f ms\n",
              std::chrono::duration<double, std::milli>(saveEnd - start).count(),
              std::chrono::duration<double, std::milli>(end - restoreStart).count());
}

// A 1 MB image is larger than one X request: it comes and goes in INCR steps, byte for byte.
TEST_F(X11ClipboardTest, AnImageComesBackByteForByte) {
  const std::string image = randomBytes(kMiB);
  auto xclip = XclipOwns(image, "image/png");

  const auto start = std::chrono::steady_clock::now();
  auto saved = clipboard_->Save(4 * kMiB, kLimit);
  const auto saveEnd = std::chrono::steady_clock::now();
  ASSERT_TRUE(saved) << saved.error().message;
  const SavedTarget* png = find(*saved, "image/png");
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->data.size(), image.size());
  EXPECT_TRUE(png->data == image);

  ASSERT_EQ(clipboard_->SetText("in between"), std::nullopt);
  const auto restoreStart = std::chrono::steady_clock::now();
  ASSERT_EQ(clipboard_->Restore(*saved), std::nullopt);
  const auto restoreEnd = std::chrono::steady_clock::now();
  auto back = xclipOut("image/png");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), image.size());
  EXPECT_TRUE(*back == image);
  clipboard_->WaitIdle();
  std::printf("[ 1 MB image ] save %.1f ms, restore %.1f ms\n",
              std::chrono::duration<double, std::milli>(saveEnd - start).count(),
              std::chrono::duration<double, std::milli>(restoreEnd - restoreStart).count());
}

// More than the limit fails and keeps nothing, whether the owner sends at once or in steps
// (where the announced size tells first); the clipboard stays as it was.
TEST_F(X11ClipboardTest, ContentAboveTheLimitIsNotSaved) {
  struct Case {
    std::size_t size;
    std::size_t limit;
  };
  for (const Case c : {Case{1000, 999}, Case{kMiB, kMiB / 2}, Case{kMiB, kMiB - 1}}) {
    const std::string bytes = randomBytes(c.size);
    auto xclip = XclipOwns(bytes, "application/octet-stream");
    auto saved = clipboard_->Save(c.limit, kLimit);
    EXPECT_FALSE(saved) << c.size << " over " << c.limit;
    EXPECT_FALSE(clipboard_->Owned());
    auto still = xclipOut("application/octet-stream");
    ASSERT_TRUE(still);
    EXPECT_TRUE(*still == bytes) << c.size;
    auto exact = clipboard_->Save(c.size, kLimit);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(find(*exact, "application/octet-stream")->data.size(), c.size);
  }
}

// 5 MB of text served by us to two programs at once and to ourselves.
TEST_F(X11ClipboardTest, LargeTextIsServedInSteps) {
  std::string text;
  while (text.size() < 5 * kMiB) {
    text += "Large text line, with 中文 in it, number " + std::to_string(text.size()) + "\n";
  }
  ASSERT_EQ(clipboard_->SetText(text), std::nullopt);
  std::optional<std::string> other;
  std::thread second([&] { other = xclipOut("text/plain;charset=utf-8"); });
  auto back = xclipOut();
  second.join();
  for (const auto& read : {back, other}) {
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), text.size());
    EXPECT_TRUE(*read == text);
  }
  clipboard_->WaitIdle();
  const std::string ours = clipboard_->Text();
  EXPECT_EQ(ours.size(), text.size());
  EXPECT_TRUE(ours == text);
}

TEST_F(X11ClipboardTest, SequenceFollowsEveryNewOwner) {
  const std::uint64_t first = clipboard_->Sequence();
  ASSERT_EQ(clipboard_->SetText("one"), std::nullopt);
  // Our own change counts at once.
  const std::uint64_t ours = clipboard_->Sequence();
  EXPECT_GT(ours, first);
  EXPECT_EQ(clipboard_->Sequence(), ours);
  {
    auto xclip = XclipOwns("two", "UTF8_STRING");
    EXPECT_GT(clipboard_->Sequence(), ours);
  }
  // The owner went away: that is a change too.
  const std::uint64_t afterXclip = clipboard_->Sequence();
  ASSERT_EQ(clipboard_->SetText("three"), std::nullopt);
  EXPECT_GT(clipboard_->Sequence(), afterXclip);
}

// Nobody owns the clipboard: the save is empty and restoring it gives the clipboard up again.
TEST_F(X11ClipboardTest, AnEmptyClipboardIsRestoredByGivingItUp) {
  ASSERT_EQ(clipboard_->SetText("temporary"), std::nullopt);
  ASSERT_EQ(clipboard_->Restore(SavedSelection{}), std::nullopt);
  EXPECT_FALSE(clipboard_->Owned());
  EXPECT_EQ(xclipOut(), std::nullopt);

  auto saved = clipboard_->Save(kMiB, kLimit);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(saved->empty);
  EXPECT_EQ(clipboard_->Text(), "");

  // Restoring "empty" when someone else owns it leaves their content alone.
  auto xclip = XclipOwns("theirs", "UTF8_STRING");
  ASSERT_EQ(clipboard_->Restore(*saved), std::nullopt);
  EXPECT_EQ(xclipOut(), "theirs");
}

// An owner that only offers STRING: its Latin-1 text is read as such.
TEST_F(X11ClipboardTest, TextFallsBackToLatin1String) {
  auto xclip = XclipOwns(std::string("caf\xe9 na\xefve"), "STRING");
  EXPECT_EQ(clipboard_->Text(), "café naïve");
}

// Taking the clipboard back right after another program took it: the notice of that loss,
// arriving late, does not empty what we now serve.
TEST_F(X11ClipboardTest, TakingTheClipboardBackRightAfterLosingItKeepsServing) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window window = XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  int lost = 0;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(clipboard_->SetText("first " + std::to_string(i)), std::nullopt);
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    XSync(display, False);
    const std::string text = "second " + std::to_string(i);
    ASSERT_EQ(clipboard_->SetText(text), std::nullopt);
    if (clipboard_->Text() != text) ++lost;
  }
  EXPECT_EQ(lost, 0);
  quillmere::base::x11::CloseDisplay(display);
}

// An owner of the clipboard on a connection of its own, as odd as a test needs it: it lists the
// targets it is given (refusing TARGETS when given no list), answers the ones it has an answer for
// (8-bit items, typed UTF8_STRING for text and as the target otherwise), may hand one answer over
// in INCR steps of one byte each, and counts what it was asked for.
class TestOwner {
 public:
  struct Setup {
    std::optional<std::vector<std::string>> targets{};
    std::map<std::string, std::string> answers{};
    std::string trickled{};  // this target's answer comes one byte per step
    std::chrono::milliseconds stepEvery{400};
  };

  explicit TestOwner(Setup setup) : setup_(std::move(setup)) {
    display_ = XOpenDisplay(nullptr);
    window_ = XCreateSimpleWindow(display_, XDefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    if (setup_.targets) {
      std::vector<char*> names;
      for (std::string& name : *setup_.targets) names.push_back(name.data());
      listed_.resize(names.size());
      XInternAtoms(display_, names.data(), static_cast<int>(names.size()), False, listed_.data());
    }
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestOwner() {
    stop_ = true;
    thread_.join();
    quillmere::base::x11::CloseDisplay(display_);
  }

  int Asked(const std::string& target) {
    std::lock_guard lock(mu_);
    return asked_[target];
  }

 private:
  struct Trickle {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::size_t sent = 0;
    std::optional<std::chrono::steady_clock::time_point> nextStep{};
  };

  void reply(const XSelectionRequestEvent& request, bool given) {
    XEvent event{};
    event.xselection.type = SelectionNotify;
    event.xselection.requestor = request.requestor;
    event.xselection.selection = request.selection;
    event.xselection.target = request.target;
    event.xselection.time = request.time;
    event.xselection.property = given ? request.property : None;
    XSendEvent(display_, request.requestor, False, NoEventMask, &event);
  }

  void answer(const XSelectionRequestEvent& request) {
    char* raw = XGetAtomName(display_, request.target);
    const std::string name = raw != nullptr ? raw : "";
    if (raw != nullptr) XFree(raw);
    {
      std::lock_guard lock(mu_);
      ++asked_[name];
    }
    if (name == "TARGETS") {
      if (!setup_.targets) return reply(request, false);
      std::vector<long> atoms(listed_.begin(), listed_.end());
      XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      return reply(request, true);
    }
    auto it = setup_.answers.find(name);
    if (it == setup_.answers.end()) return reply(request, false);
    const Atom type = name == "UTF8_STRING" ? XInternAtom(display_, "UTF8_STRING", False) : request.target;
    if (name == setup_.trickled) {
      XSelectInput(display_, request.requestor, PropertyChangeMask);
      const long size = static_cast<long>(it->second.size());
      XChangeProperty(display_, request.requestor, request.property, XInternAtom(display_, "INCR", False), 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
      trickle_ = Trickle{.requestor = request.requestor, .property = request.property, .type = type};
      return reply(request, true);
    }
    XChangeProperty(display_, request.requestor, request.property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->second.data()), static_cast<int>(it->second.size()));
    reply(request, true);
  }

  // The requestor took a step: the next one comes after a while.
  void stepTaken(const XPropertyEvent& event) {
    if (!trickle_ || event.state != PropertyDelete || event.window != trickle_->requestor ||
        event.atom != trickle_->property) {
      return;
    }
    trickle_->nextStep = std::chrono::steady_clock::now() + setup_.stepEvery;
  }

  void nextStep() {
    if (!trickle_ || !trickle_->nextStep || std::chrono::steady_clock::now() < *trickle_->nextStep) return;
    const std::string& data = setup_.answers[setup_.trickled];
    const int size = trickle_->sent < data.size() ? 1 : 0;
    XChangeProperty(display_, trickle_->requestor, trickle_->property, trickle_->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data() + trickle_->sent), size);
    trickle_->sent += static_cast<std::size_t>(size);
    trickle_->nextStep.reset();
    if (size == 0) trickle_.reset();
  }

  void serve() {
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
        if (event.type == PropertyNotify) stepTaken(event.xproperty);
      }
      nextStep();
      XFlush(display_);
      pollfd fd{.fd = ConnectionNumber(display_), .events = POLLIN, .revents = 0};
      ::poll(&fd, 1, 5);
    }
  }

  Setup setup_;
  Display* display_ = nullptr;
  Window window_ = 0;
  std::vector<Atom> listed_;
  std::optional<Trickle> trickle_;
  std::mutex mu_;
  std::map<std::string, int> asked_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An owner that does not list its targets is asked for its text, which is saved and put back.
TEST_F(X11ClipboardTest, AnOwnerWithoutATargetListIsSavedByItsText) {
  std::optional<SavedSelection> saved;
  {
    TestOwner owner({.targets = std::nullopt, .answers = {{"UTF8_STRING", "listed nowhere"}}});
    EXPECT_EQ(clipboard_->Text(), "listed nowhere");
    auto result = clipboard_->Save(kMiB, kLimit);
    ASSERT_TRUE(result) << result.error().message;
    saved = std::move(*result);
  }
  ASSERT_EQ(saved->targets.size(), 1u);
  EXPECT_EQ(saved->targets[0].target, "UTF8_STRING");
  ASSERT_EQ(clipboard_->Restore(*saved), std::nullopt);
  EXPECT_EQ(xclipOut(), "listed nowhere");
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The whole save has one time limit: an owner that hands its answer over one byte every 400 ms
// fails it there, and the reading of its text too; nothing is kept and the clipboard stays its.
TEST_F(X11ClipboardTest, AnOwnerThatTricklesItsAnswerFailsTheSaveAtItsLimit) {
  TestOwner owner({.targets = {{"TARGETS", "UTF8_STRING"}},
                   .answers = {{"UTF8_STRING", std::string(20, 'x')}},
                   .trickled = "UTF8_STRING"});
  ASSERT_TRUE(PollFor([&] { return !clipboard_->Owned(); }));
  auto start = std::chrono::steady_clock::now();
  auto saved = clipboard_->Save(kMiB, kLimit);
  const double saveMs = millisecondsSince(start);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().secret);
  EXPECT_NE(saved.error().message.find("in time"), std::string::npos) << saved.error().message;
  EXPECT_LT(saveMs, 2000);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(clipboard_->Text(), "");
  const double textMs = millisecondsSince(start);
  EXPECT_LT(textMs, 2000);
  EXPECT_FALSE(clipboard_->Owned());
  std::printf("[ trickling owner ] the save ended after %.0f ms, the text after %.0f ms\n", saveMs, textMs);
}

// An owner that lists a hundred thousand targets is refused at once, without asking for any of
// them; one that lists a few targets many times over is asked for each of them once.
TEST_F(X11ClipboardTest, TargetListsAreCappedAndTakenOnce) {
  {
    std::vector<std::string> names{"TARGETS", "UTF8_STRING"};
    for (int i = 0; i < 100000; ++i) names.push_back("quillmere-test-target-" + std::to_string(i));
    TestOwner owner({.targets = names, .answers = {{"UTF8_STRING", "many"}}});
    ASSERT_TRUE(PollFor([&] { return !clipboard_->Owned() && clipboard_->Text() == "many"; }));
    const auto start = std::chrono::steady_clock::now();
    auto saved = clipboard_->Save(kMiB, kLimit);
    const double ms = millisecondsSince(start);
    EXPECT_FALSE(saved);
    EXPECT_LT(ms, 500);
    EXPECT_EQ(owner.Asked("quillmere-test-target-0"), 0);
    std::printf("[ 100,000 targets ] the save ended after %.0f ms\n", ms);
  }
  std::vector<std::string> repeated;
  for (int i = 0; i < 2000; ++i) {
    for (const char* name : {"TARGETS", "UTF8_STRING", "text/html"}) repeated.emplace_back(name);
  }
  TestOwner owner({.targets = repeated, .answers = {{"UTF8_STRING", "plain"}, {"text/html", "<b>bold</b>"}}});
  ASSERT_TRUE(PollFor([&] { return !clipboard_->Owned(); }));
  auto saved = clipboard_->Save(kMiB, kLimit);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->targets.size(), 2u);
  EXPECT_EQ(owner.Asked("UTF8_STRING"), 1);
  EXPECT_EQ(owner.Asked("text/html"), 1);
}

// An owner that gives none of what it lists leaves nothing to put back: the save fails (putting
// "nothing" back would empty the user's clipboard), and a save without targets is not restored.
TEST_F(X11ClipboardTest, ASaveThatKeepsNothingFails) {
  for (const std::vector<std::string>& listed :
       {std::vector<std::string>{"TARGETS", "UTF8_STRING", "image/png"}, std::vector<std::string>{"TARGETS", "TIMESTAMP"}}) {
    TestOwner owner({.targets = listed, .answers = {}});
    ASSERT_TRUE(PollFor([&] { return !clipboard_->Owned(); }));
    auto saved = clipboard_->Save(kMiB, kLimit);
    EXPECT_FALSE(saved) << listed.size();
    EXPECT_FALSE(clipboard_->Owned());
  }
  EXPECT_NE(clipboard_->Restore(SavedSelection{.empty = false, .targets = {}}), std::nullopt);
  EXPECT_FALSE(clipboard_->Owned());
}

// A password manager's content (x-kde-passwordManagerHint of "secret") is neither read nor saved:
// only the hint is asked for. Any other hint is content like the rest.
TEST_F(X11ClipboardTest, AClipboardMarkedAsAPasswordIsNotSaved) {
  struct Case {
    std::string hint;
    bool secret;
  };
  for (const Case& c : {Case{"secret", true}, Case{"public", false}}) {
    SCOPED_TRACE(c.hint);
    TestOwner owner({.targets = {{"TARGETS", "UTF8_STRING", "x-kde-passwordManagerHint"}},
                     .answers = {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", c.hint}}});
    ASSERT_TRUE(PollFor([&] { return !clipboard_->Owned(); }));
    auto saved = clipboard_->Save(kMiB, kLimit);
    EXPECT_EQ(saved.has_value(), !c.secret);
    if (!saved) {
      EXPECT_TRUE(saved.error().secret) << saved.error().message;
    }
    EXPECT_EQ(owner.Asked("x-kde-passwordManagerHint"), 1);
    EXPECT_EQ(owner.Asked("UTF8_STRING"), c.secret ? 0 : 1);
    EXPECT_FALSE(clipboard_->Owned());
  }
}

// What we put on the clipboard for a moment carries the hint that keeps it out of clipboard
// managers' history, as a password manager's content does; the user's content goes back as it was.
TEST_F(X11ClipboardTest, OurOwnTextIsKeptOutOfClipboardHistory) {
  auto xclip = XclipOwns("the user's", "UTF8_STRING");
  auto saved = clipboard_->Save(kMiB, kLimit);
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_EQ(clipboard_->SetText("a moment only"), std::nullopt);
  auto targets = xclipOut("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("x-kde-passwordManagerHint"), std::string::npos) << *targets;
  EXPECT_EQ(xclipOut("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(xclipOut(), "a moment only");

  ASSERT_EQ(clipboard_->Restore(*saved), std::nullopt);
  EXPECT_EQ(xclipOut(), "the user's");
  targets = xclipOut("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->find("x-kde-passwordManagerHint"), std::string::npos) << *targets;
}

// A paste waits for the program it pastes into to take our content: a clipboard manager (here
// xclip) taking it meanwhile counts for any program, not for that one; a window of another
// program's X client, its clipboard window, counts for it.
TEST_F(X11ClipboardTest, ServedCountsTheProgramThatTookTheContent) {
  Display* editor = XOpenDisplay(nullptr);
  ASSERT_NE(editor, nullptr);
  const Window topLevel = XCreateSimpleWindow(editor, XDefaultRootWindow(editor), 0, 0, 1, 1, 0, 0, 0);
  const Window requestor = XCreateSimpleWindow(editor, XDefaultRootWindow(editor), 0, 0, 1, 1, 0, 0, 0);
  XSync(editor, False);
  ASSERT_EQ(clipboard_->SetText("pasted"), std::nullopt);
  const std::uint64_t before = clipboard_->Served(topLevel);
  const std::uint64_t beforeAny = clipboard_->Served();

  EXPECT_EQ(xclipOut(), "pasted");
  EXPECT_EQ(clipboard_->Served(topLevel), before);
  EXPECT_GT(clipboard_->Served(), beforeAny);

  const Atom property = XInternAtom(editor, "EDITOR_PASTE", False);
  XConvertSelection(editor, XInternAtom(editor, "CLIPBOARD", False), XInternAtom(editor, "UTF8_STRING", False),
                    property, requestor, CurrentTime);
  XFlush(editor);
  EXPECT_TRUE(clipboard_->WaitServed(topLevel, before, 2s));
  EXPECT_EQ(clipboard_->Served(topLevel), before + 1);
  quillmere::base::x11::CloseDisplay(editor);
}

// A clipboard manager as the freedesktop.org protocol has it: asked for SAVE_TARGETS of
// CLIPBOARD_MANAGER, it copies the listed targets from the clipboard's owner, takes the clipboard
// and serves them itself.
class ClipboardManager {
 public:
  ClipboardManager() {
    display_ = XOpenDisplay(nullptr);
    window_ = XCreateSimpleWindow(display_, XDefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, atom("CLIPBOARD_MANAGER"), window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardManager() {
    stop_ = true;
    thread_.join();
    quillmere::base::x11::CloseDisplay(display_);
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // One property's items (8-bit only, as text is).
  std::string property(Window window, Atom property, Atom* type, int* format) {
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string bytes;
    if (XGetWindowProperty(display_, window, property, 0, 1 << 20, False, AnyPropertyType, type, format, &count,
                           &after, &data) == Success && data != nullptr) {
      bytes.assign(reinterpret_cast<const char*>(data), count * static_cast<unsigned long>(*format / 8));
    }
    if (data != nullptr) XFree(data);
    return bytes;
  }

  void reply(const XSelectionRequestEvent& request, bool given) {
    XEvent event{};
    event.xselection.type = SelectionNotify;
    event.xselection.requestor = request.requestor;
    event.xselection.selection = request.selection;
    event.xselection.target = request.target;
    event.xselection.time = request.time;
    event.xselection.property = given ? request.property : None;
    XSendEvent(display_, request.requestor, False, NoEventMask, &event);
    XFlush(display_);
  }

  // Copies every listed target from the clipboard's owner, then owns the clipboard.
  void keep(const XSelectionRequestEvent& request) {
    Atom type = None;
    int format = 0;
    const std::string list = property(request.requestor, request.property, &type, &format);
    std::vector<Atom> targets;
    for (std::size_t i = 0; i + sizeof(long) <= list.size(); i += sizeof(long)) {
      long value = 0;
      std::memcpy(&value, list.data() + i, sizeof(long));
      targets.push_back(static_cast<Atom>(value));
    }
    const Atom into = atom("MANAGER_COPY");
    for (Atom target : targets) {
      XConvertSelection(display_, atom("CLIPBOARD"), target, into, window_, CurrentTime);
      XFlush(display_);
      XEvent event;
      const auto end = std::chrono::steady_clock::now() + 2s;
      bool answered = false;
      while (!answered && std::chrono::steady_clock::now() < end) {
        if (XCheckTypedWindowEvent(display_, window_, SelectionNotify, &event)) {
          answered = true;
        } else {
          std::this_thread::sleep_for(2ms);
        }
      }
      if (!answered || event.xselection.property == None) continue;
      Atom kept = None;
      const std::string bytes = property(window_, into, &kept, &format);
      kept_[target] = {kept, bytes};
    }
    XSetSelectionOwner(display_, atom("CLIPBOARD"), window_, CurrentTime);
    reply(request, true);
  }

  void serve() {
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        if (request.selection == atom("CLIPBOARD_MANAGER") && request.target == atom("SAVE_TARGETS")) {
          keep(request);
          continue;
        }
        auto it = kept_.find(request.target);
        if (request.selection == atom("CLIPBOARD") && it != kept_.end()) {
          XChangeProperty(display_, request.requestor, request.property, it->second.first, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(it->second.second.data()),
                          static_cast<int>(it->second.second.size()));
          reply(request, true);
        } else {
          reply(request, false);
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  std::map<Atom, std::pair<Atom, std::string>> kept_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Closing with the clipboard ours: a running clipboard manager keeps its content; without one
// the close does not wait.
TEST_F(X11ClipboardTest, AClipboardManagerKeepsWhatWeOwnWhenWeClose) {
  {
    ClipboardManager manager;
    ASSERT_EQ(clipboard_->SetText("kept after we close"), std::nullopt);
    clipboard_.reset();
    EXPECT_EQ(xclipOut(), "kept after we close");
  }
  std::string error;
  clipboard_ = X11Clipboard::Open(&error);
  ASSERT_TRUE(clipboard_) << error;
  ASSERT_EQ(clipboard_->SetText("gone with us"), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  clipboard_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(xclipOut(), std::nullopt);
}

// An owner that never answers costs one time limit, then an error.
TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersFailsInTime) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window window = XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), window, CurrentTime);
  XSync(display, False);

  const auto start = std::chrono::steady_clock::now();
  auto saved = clipboard_->Save(kMiB, kLimit);
  EXPECT_FALSE(saved);
  EXPECT_EQ(clipboard_->Text(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Still usable afterwards.
  ASSERT_EQ(clipboard_->SetText("after"), std::nullopt);
  EXPECT_EQ(clipboard_->Text(), "after");
  quillmere::base::x11::CloseDisplay(display);
}

}  // namespace
}  // namespace quillmere::capture::linux_x11
