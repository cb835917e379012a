// Firefox's page fields through the desktop route: the capture worker over the desktop of the
// program (AT-SPI, XTest, the X11 clipboard) reads a text area, a one-line input and an editable
// region that were typed into, and writes a translation over the typed text the way
// Ctrl+Shift+Y does: starting while the shortcut's keys are still down and grabbed, so that the
// browser's window is inactive when the write begins. The page puts the field's value and its
// selection in its title, so that what the page itself holds is checked, not only what the
// browser tells the accessibility bus.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../../support/fixtures.hpp"
#include "base/text.hpp"
#include "capture/linux/desktop.hpp"
#include "capture/reader.hpp"
#include "x11_fixture.hpp"

// After the capture headers: X11's macros would take their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "base/linux/x11_close.hpp"

namespace quillmere::capture::linux_x11 {
namespace {

using testing::x11::Child;
using testing::x11::PollFor;
using namespace std::chrono_literals;

// How long a user's keys stay down after the press.
constexpr auto kKeysHeld = 600ms;

struct GeckoCase {
  std::string id;    // the field's id in the page
  std::string role;  // as the snapshot names it
  std::string kept;  // what the field holds before the typing; the write leaves it alone
};

void PrintTo(const GeckoCase& c, std::ostream* out) { *out << c.id; }

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The text as JavaScript's JSON.stringify gives it, for the texts of these tests.
std::string json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
  return out + "\"";
}

// The page: the three fields, the one named in the address focused with the caret after what
// it holds, and the title telling that field's value and selection on every change.
std::string page(const GeckoCase& c) {
  auto held = [&](const std::string& id) { return c.id == id ? c.kept : std::string(); };
  return "<!doctype html><meta charset=utf-8><title>-</title><body style='margin:20px'>"
         "<textarea id=notes rows=6 cols=40>" + held("notes") + "</textarea><br>"
         "<input id=subject size=40 value='" + held("subject") + "'><br>"
         "<div id=rich contenteditable=true style='border:1px solid;min-height:2em'>" + held("rich") + "</div>"
         "<script>"
         "const f=document.getElementById(location.hash.slice(1));"
         "const plain='value' in f;"
         "f.focus();"
         "if(plain){f.setSelectionRange(f.value.length,f.value.length);}"
         "else{const s=getSelection();s.selectAllChildren(f);s.collapseToEnd();}"
         "const show=()=>{const v=plain?f.value:f.textContent;"
         "const sel=plain?v.substring(f.selectionStart,f.selectionEnd):getSelection().toString();"
         "document.title=JSON.stringify(v)+(sel?' selects '+JSON.stringify(sel):'');};"
         "for(const t of [f,document])for(const e of ['input','select','selectionchange'])t.addEventListener(e,show);"
         "show();"
         "</script>";
}

// A throwaway profile that opens the page and nothing else.
constexpr const char* kPreferences =
    "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
    "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
    "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
    "user_pref(\"startup.homepage_welcome_url\", \"\");\n"
    "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
    "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
    "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n"
    "user_pref(\"app.update.disabledForTesting\", true);\n";

std::string windowTitle(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (XGetWindowProperty(display, window, name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

// Ctrl+Shift+Y grabbed on the whole screen, as the program grabs its shortcut, and pressed with
// XTest; released at the end of scope at the latest.
class GrabbedShortcut {
 public:
  explicit GrabbedShortcut(Display* display) : display_(display) {
    y_ = XKeysymToKeycode(display_, XK_y);
    XGrabKey(display_, y_, ControlMask | ShiftMask, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
  }
  ~GrabbedShortcut() {
    Release();
    XUngrabKey(display_, y_, ControlMask | ShiftMask, DefaultRootWindow(display_));
    XSync(display_, False);
  }
  GrabbedShortcut(const GrabbedShortcut&) = delete;
  GrabbedShortcut& operator=(const GrabbedShortcut&) = delete;

  void Press() {
    for (KeySym key : {KeySym{XK_Control_L}, KeySym{XK_Shift_L}, KeySym{XK_y}}) {
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, 0);
    }
    XSync(display_, False);
    down_ = true;
  }
  void Release() {
    if (!down_) return;
    for (KeySym key : {KeySym{XK_y}, KeySym{XK_Shift_L}, KeySym{XK_Control_L}}) {
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), False, 0);
    }
    XSync(display_, False);
    down_ = false;
  }

 private:
  Display* display_;
  KeyCode y_ = 0;
  bool down_ = false;
};

class GeckoField : public ::testing::TestWithParam<GeckoCase> {
 protected:
  void SetUp() override {
    if (!testing::x11::HaveDisplay()) GTEST_SKIP() << "needs an X display (scripts/desktop-session)";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    auto desktop = LinuxDesktop::Open();
    ASSERT_TRUE(desktop) << desktop.error().Text();
    desktop_ = std::move(*desktop);
    worker_ = std::make_unique<capture::Worker>(*desktop_);
  }
  void TearDown() override {
    firefox_.reset();
    worker_.reset();
    desktop_.reset();
    if (display_) base::x11::CloseDisplay(display_);
  }

  // Starts Firefox on the page, with accessibility on (its settings live in memory here).
  void startFirefox() {
    const GeckoCase& c = GetParam();
    std::filesystem::create_directories(dir_ / "profile");
    writeFile(dir_ / "profile/user.js", kPreferences);
    writeFile(dir_ / "page.html", page(c));
    firefox_ = std::make_unique<Child>(std::vector<std::string>{
        "env", "GNOME_ACCESSIBILITY=1", "firefox-esr", "--no-remote", "--new-instance", "--profile",
        (dir_ / "profile").string(), "file://" + (dir_ / "page.html").string() + "#" + c.id});
  }

  // The worker's reading of the browser's focused field, once wanted holds (or the last one).
  // Readings are asked at a gentle pace: each is a round of calls to a browser that may be
  // slow to answer, and libatspi 2.46 never frees a call it gave up waiting for.
  capture::Reading readWhen(const std::function<bool(const capture::Snapshot&)>& wanted,
                            std::chrono::milliseconds limit = 20s) {
    capture::Reading reading;
    PollFor([&] {
      reading = worker_->ReadTarget(firefox_->pid());
      if (!reading.error && wanted(reading.snapshot)) return true;
      std::this_thread::sleep_for(200ms);
      return false;
    }, limit);
    return reading;
  }

  std::string title() { return windowTitle(display_, window_); }

  testing::TempDir dir_;
  Display* display_ = nullptr;
  std::unique_ptr<LinuxDesktop> desktop_;
  std::unique_ptr<capture::Worker> worker_;
  std::unique_ptr<Child> firefox_;
  Window window_ = 0;
};

TEST_P(GeckoField, TheTranslationReplacesTheTypedText) {
  const GeckoCase& c = GetParam();
  startFirefox();
  const std::int64_t keptLength = static_cast<std::int64_t>(base::UTF16Length(c.kept));

  // A cold start. The browser is asked nothing until its page has run its script (the title
  // tells the field's value): it answers slowly while it starts.
  ASSERT_TRUE(PollFor([&] {
    window_ = static_cast<Window>(desktop_->ForegroundWindow());
    return desktop_->WindowProcessId(window_) == firefox_->pid() && title().starts_with(json(c.kept) + " ");
  }, 120s)) << title();
  // The field has the focus, with the caret after what it holds.
  auto ready = readWhen([&](const capture::Snapshot& s) {
    return s.Role == c.role && s.Text == c.kept && s.SelectionKnown && s.SelectionStart == keptLength;
  }, 60s);
  ASSERT_FALSE(ready.error) << ready.error->Text();
  ASSERT_EQ(ready.snapshot.Role, c.role) << "the field never had the focus";

  // A browser that has just started may drop the first keys: the source is what arrived of them.
  ASSERT_TRUE(desktop_->Keys().Type(0, "Good morning 你好"));
  auto reading = readWhen([&](const capture::Snapshot& s) {
    return s.Text.starts_with(c.kept) && s.Text.size() > c.kept.size() && s.Text.ends_with("你好") &&
           s.ReplaceSupported;
  });
  ASSERT_FALSE(reading.error) << reading.error->Text();
  const capture::Snapshot& s = reading.snapshot;
  ASSERT_TRUE(s.Text.starts_with(c.kept) && s.Text.ends_with("你好")) << s.Text;
  const std::string typed = s.Text.substr(c.kept.size());
  EXPECT_EQ(capture::Source(s), typed);
  ASSERT_TRUE(s.ReplaceSupported);

  // The write starts while the shortcut's keys are down, as the program starts it on the key
  // press; the keys come up a moment later, or as soon as the page has the source selected.
  const std::string translation = "Bonjour 世界";
  std::optional<Error> written;
  {
    GrabbedShortcut shortcut(display_);
    shortcut.Press();
    const auto pressed = std::chrono::steady_clock::now();
    std::jthread writer([&] { written = worker_->Replace(translation, s); });
    PollFor([&] {
      return title().starts_with(json(c.kept + typed) + " selects ") ||
             std::chrono::steady_clock::now() - pressed >= kKeysHeld;
    });
    shortcut.Release();
  }
  EXPECT_FALSE(written) << written->Text();

  // The page and the accessibility bus both hold the translation in place of the typed text.
  std::string shown;
  EXPECT_TRUE(PollFor([&] {
    shown = title();
    return shown.starts_with(json(c.kept + translation) + " ");
  }, 20s)) << shown;
  auto after = readWhen([&](const capture::Snapshot& now) { return now.Text == c.kept + translation; });
  EXPECT_EQ(after.snapshot.Text, c.kept + translation);
}

INSTANTIATE_TEST_SUITE_P(Firefox, GeckoField,
                         ::testing::Values(GeckoCase{"notes", "AT-SPI:entry", "Keep this line\n"},
                                           GeckoCase{"subject", "AT-SPI:entry", ""},
                                           GeckoCase{"rich", "AT-SPI:section", ""}),
                         [](const ::testing::TestParamInfo<GeckoCase>& p) { return p.param.id; });

}  // namespace
}  // namespace quillmere::capture::linux_x11
