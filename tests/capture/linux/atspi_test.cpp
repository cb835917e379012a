// The focused field of real applications in the headless desktop, through AT-SPI: a GTK 3 and a
// GTK 4 editor, a Qt editor, a terminal running bash and a browser page. Each application is
// started with the same text (Chinese, an emoji, Arabic, and a line whose glyphs are measured
// on a screenshot), and the field that has the focus is followed, read, placed and written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "capture/linux/atspi.hpp"
#include "capture/linux/atspi_automation.hpp"
#include "capture/reader.hpp"
#include "capture/writer.hpp"
// After the capture ports: X11's macros would take their names.
#include "capture/linux/process.hpp"
#include "capture/linux/x11_keyboard.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "base/linux/x11_close.hpp"

namespace quillmere::capture::linux_atspi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The text every application shows. Line 2 holds the glyphs whose places are measured: three
// spaces around each, and empty lines above and below, so that nothing else is drawn near them.
const std::string kFirstLine = "Hello 你好 😀 مرحبا";
const std::string kMeasuredLine = "   W   中   X   ";
const std::string kText = kFirstLine + "\n\n" + kMeasuredLine + "\n\nend";

template <class Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// An application started by the test in a process group of its own, ended with it.
class App {
 public:
  explicit App(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~App() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 3s);
    if (!ended) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::kill(-pid_, SIGKILL);  // helpers left in the group
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;  // inclusive
};

// Where something is drawn in a part of the screen: the pixels that differ from the part's
// commonest colour.
std::optional<Box> ink(Display* display, int x, int y, int width, int height) {
  x = std::max(x, 0);
  y = std::max(y, 0);
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  std::map<unsigned long, int> counts;
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) ++counts[XGetPixel(image, i, j)];
  unsigned long background = 0;
  int most = -1;
  for (auto [pixel, n] : counts)
    if (n > most) most = n, background = pixel;
  auto differs = [&](unsigned long p) {
    int d = 0;
    for (int shift : {0, 8, 16}) d += std::abs(int((p >> shift) & 0xff) - int((background >> shift) & 0xff));
    return d > 150;
  };
  std::optional<Box> box;
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) {
      if (!differs(XGetPixel(image, i, j))) continue;
      if (!box) box = Box{i, j, i, j};
      box->left = std::min(box->left, i), box->right = std::max(box->right, i);
      box->top = std::min(box->top, j), box->bottom = std::max(box->bottom, j);
    }
  XDestroyImage(image);
  if (box) *box = Box{box->left + x, box->top + y, box->right + x, box->bottom + y};
  return box;
}

// One application under test.
struct Subject {
  std::string name;
  std::function<std::unique_ptr<App>(const fs::path& dir, const std::string& focus)> start;
  Kind kind;
  std::string toolkit;
  bool movesCaret;      // the caret can be placed through AT-SPI
  bool editableText;    // EditableText writes into it
  std::string password; // the focus argument that puts the focus on a password field; empty: none
  // How far the drawn glyph may lie above or below the rectangle. Qt's plain text edit places
  // later paragraphs only by an estimate.
  int verticalSlack = 3;
};

void PrintTo(const Subject& subject, std::ostream* out) { *out << subject.name; }

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
  return out;
}

// A home of the test's own and settings kept in memory: an editor ended by the test must not ask
// the next one whether to restore its session.
std::map<std::string, std::string> freshHome(const fs::path& dir) {
  fs::create_directories(dir / "home");
  return {{"HOME", (dir / "home").string()},
          {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
          {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
          {"XDG_CACHE_HOME", (dir / "home/.cache").string()},
          {"GSETTINGS_BACKEND", "memory"}};
}

std::vector<Subject> subjects() {
  std::vector<Subject> all;
  all.push_back({"Mousepad",
                 [](const fs::path& dir, const std::string&) {
                   writeFile(dir / "notes.txt", kText);
                   return std::make_unique<App>(
                       std::vector<std::string>{"mousepad", "--disable-server", (dir / "notes.txt").string()},
                       freshHome(dir));
                 },
                 Kind::Text, "gtk", true, true, ""});
  // GTK 3 drawn at twice the size: its places come in logical pixels.
  all.push_back({"MousepadAtScale2",
                 [](const fs::path& dir, const std::string&) {
                   writeFile(dir / "notes.txt", kText);
                   auto env = freshHome(dir);
                   env["GDK_SCALE"] = "2";
                   return std::make_unique<App>(
                       std::vector<std::string>{"mousepad", "--disable-server", (dir / "notes.txt").string()}, env);
                 },
                 Kind::Text, "gtk", true, true, ""});
  all.push_back({"GnomeTextEditor",
                 [](const fs::path& dir, const std::string&) {
                   writeFile(dir / "notes.txt", kText);
                   return std::make_unique<App>(
                       std::vector<std::string>{"gnome-text-editor", "--standalone", (dir / "notes.txt").string()},
                       freshHome(dir));
                 },
                 Kind::Text, "GTK", true, true, ""});
#ifdef QUILLMERE_TEST_EDITOR
  all.push_back({"QtEditor",
                 [](const fs::path&, const std::string& focus) {
                   return std::make_unique<App>(std::vector<std::string>{
                       QUILLMERE_TEST_EDITOR, "--text", kText, "--password", "hunter2", "--focus",
                       focus.empty() ? "text" : focus});
                 },
                 Kind::Text, "Qt", true, true, "password", 3});
#endif
  all.push_back({"Terminal",
                 [](const fs::path& dir, const std::string&) {
                   std::string script = "printf '%s\\n' '" + kFirstLine + "' '' '" + kMeasuredLine +
                                        "' '' 'end'\nPS1='$ ' exec bash --norc --noprofile -i\n";
                   writeFile(dir / "shell.sh", script);
                   return std::make_unique<App>(std::vector<std::string>{
                       "xfce4-terminal", "--disable-server", "--geometry=80x24+40+40",
                       "--command=bash " + (dir / "shell.sh").string()},
                       freshHome(dir));
                 },
                 Kind::Terminal, "", false, false, ""});
  all.push_back({"Chromium",
                 [](const fs::path& dir, const std::string& focus) {
                   std::string page =
                       "<!doctype html><meta charset=utf-8><body style='margin:20px'>"
                       "<textarea id=notes rows=8 cols=40 style='font:16px monospace'>" +
                       htmlEscape(kText) +
                       "</textarea><br><input id=subject value='Subject'>"
                       "<input id=secret type=password value='hunter2'>"
                       "<script>const f=document.getElementById(location.hash.slice(1)||'notes');"
                       "f.focus();f.setSelectionRange(0,0);</script>";
                   writeFile(dir / "page.html", page);
                   // The browser builds its accessibility tree only when the bus says it is on.
                   std::system("dbus-send --session --type=method_call --dest=org.a11y.Bus /org/a11y/bus "
                               "org.freedesktop.DBus.Properties.Set string:org.a11y.Status "
                               "string:IsEnabled variant:boolean:true >/dev/null 2>&1");
                   return std::make_unique<App>(std::vector<std::string>{
                       "chromium", "--force-renderer-accessibility", "--no-sandbox",
                       "--user-data-dir=" + (dir / "profile").string(), "--no-first-run",
                       "--no-default-browser-check", "--disable-gpu", "--force-device-scale-factor=1",
                       "--window-position=0,0", "--window-size=900,700",
                       "file://" + (dir / "page.html").string() + (focus.empty() ? "" : "#" + focus)});
                 },
                 Kind::Entry, "Chromium", true, false, "secret"});
  return all;
}

class FocusedField : public ::testing::TestWithParam<Subject> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/desktop-session";
    auto started = Tracker::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    tracker_ = std::move(*started);
    display_ = XOpenDisplay(nullptr);
  }
  static void TearDownTestSuite() {
    tracker_.reset();
    if (display_) quillmere::base::x11::CloseDisplay(display_);
    display_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(tracker_);
    // One folder per test and application ("Follows.../Mousepad" names both).
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(name, '/', '-');
    dir_ = fs::temp_directory_path() / ("quillmere-atspi-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    app_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts the application and waits until its field of the given kind has the focus.
  std::optional<Field> startAndFollow(const std::string& focus, Kind kind) {
    app_ = GetParam().start(dir_, focus);
    std::optional<Field> field;
    std::string seen = "nothing";
    bool found = eventually([&] {
      tracker_->Service(50ms);
      auto focused = tracker_->Focused();
      if (!focused) {
        seen = focused.error().Text();
        return false;
      }
      if (!*focused) return false;
      auto pid = (*focused)->ProcessId();
      auto k = (*focused)->FieldKind();
      auto role = (*focused)->RoleName();
      seen = (*focused)->Key() + " pid " + (pid ? std::to_string(*pid) : pid.error().Text()) + " role " +
             (role ? *role : role.error().Text());
      if (!pid || *pid != app_->Pid() || !k || *k != kind) return false;
      field = **focused;
      return true;
    });
    if (!found) {
      ADD_FAILURE() << "last focused: " << seen << ", application " << app_->Pid();
      return std::nullopt;
    }
    return field;
  }

  // The shell draws its prompt a moment after the lines printed before it; keys typed before
  // it has, reach the terminal before the shell's line editor does.
  static void expectPrompt(Field& field) {
    std::string caretLine;
    EXPECT_TRUE(eventually([&] {
      auto caret = field.CaretOffset();
      if (!caret) return false;
      auto line = field.LineAt(*caret);
      caretLine = line ? line->text : "(" + line.error().Text() + ")";
      return caretLine.starts_with("$ ");
    }, 10s)) << caretLine;
  }

  // Where a character of the field's text is drawn, compared with the screen.
  void expectDrawnAt(Field& field, int offset, const std::string& what) {
    const int slack = GetParam().verticalSlack;
    SCOPED_TRACE(what);
    auto rect = field.CharacterExtents(offset);
    ASSERT_TRUE(rect.has_value()) << rect.error().Text();
    int x = static_cast<int>(rect->X), y = static_cast<int>(rect->Y);
    int w = static_cast<int>(rect->Width), h = static_cast<int>(rect->Height);
    ASSERT_GT(w, 0);
    ASSERT_GT(h, 0);
    // Across: the glyph's ink, looked for in a band twice as wide, lies inside the rectangle. The
    // application may tell of its text a little before it has drawn it: wait for the ink.
    std::optional<Box> across;
    eventually([&] {
      across = ink(display_, x - 8, y + 1, w + 16, h - 2);
      return across.has_value();
    }, 10s);
    ASSERT_TRUE(across.has_value()) << "nothing drawn near " << x << "," << y;
    EXPECT_GE(across->left, x - 3) << "ink " << across->left << ".." << across->right << " rect " << x << "+" << w;
    EXPECT_LE(across->right, x + w + 3) << "ink " << across->left << ".." << across->right << " rect " << x << "+" << w;
    EXPECT_GE(across->right - across->left + 1, w / 3);
    // Down: the ink of the column lies within the line's height.
    auto down = ink(display_, x + 1, y - 8, std::max(w - 2, 1), h + 16);
    ASSERT_TRUE(down.has_value());
    EXPECT_GE(down->top, y - slack) << "ink " << down->top << ".." << down->bottom << " rect " << y << "+" << h;
    EXPECT_LE(down->bottom, y + h + slack) << "ink " << down->top << ".." << down->bottom << " rect " << y << "+" << h;
  }

  static inline std::unique_ptr<Tracker> tracker_;
  static inline Display* display_ = nullptr;
  fs::path dir_;
  std::unique_ptr<App> app_;
};

int offsetOf(const std::string& text, const std::string& needle) {
  auto at = text.find(needle);
  return at == std::string::npos ? -1 : static_cast<int>(base::CodePoints(std::string_view(text).substr(0, at)));
}

TEST_P(FocusedField, FollowsReadsAndPlacesTheField) {
  const Subject& subject = GetParam();
  auto field = startAndFollow("", subject.kind);
  ASSERT_TRUE(field.has_value()) << "the field never had the focus";

  auto toolkit = field->Toolkit();
  ASSERT_TRUE(toolkit.has_value());
  if (!subject.toolkit.empty()) {
    EXPECT_EQ(*toolkit, subject.toolkit);
  }
  // GTK 4 settles the states of a newly shown view a moment after it takes the focus.
  Result<States> states = std::unexpected(Error::Platform("not read"));
  eventually([&] {
    states = field->StateSet();
    return states && (states->multiLine || subject.kind != Kind::Text);
  }, 5s);
  ASSERT_TRUE(states.has_value());
  EXPECT_EQ(states->editable, subject.kind != Kind::Terminal);
  EXPECT_EQ(states->readOnly, subject.kind == Kind::Terminal);
  if (subject.kind == Kind::Text) {
    EXPECT_TRUE(states->multiLine);  // the browser and the terminal do not say it
  }
  EXPECT_FALSE(ProcessElevated(app_->Pid()));
  EXPECT_EQ(field->Key().front(), '[');

  // The text, counted in characters whatever the application counts.
  std::string text;
  ASSERT_TRUE(eventually([&] {
    auto t = field->Text();
    text = t ? *t : "";
    return text.find(kMeasuredLine) != std::string::npos;
  }, 10s)) << text;
  EXPECT_NE(text.find(kFirstLine), std::string::npos) << text;
  auto count = field->CharacterCount();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, static_cast<int>(base::CodePoints(text)));

  // The caret and its line.
  int first = offsetOf(text, kFirstLine);
  if (subject.movesCaret) {
    int after = first + static_cast<int>(base::CodePoints("Hello 你好"));
    ASSERT_TRUE(field->Select(after, after).has_value());
    ASSERT_TRUE(eventually([&] { return field->CaretOffset() == after; }, 5s));
    auto line = field->LineAt(after);
    ASSERT_TRUE(line.has_value()) << line.error().Text();
    EXPECT_EQ(line->text, kFirstLine + "\n");
    EXPECT_EQ(line->start, first);
    EXPECT_EQ(line->end, first + static_cast<int>(base::CodePoints(kFirstLine)) + 1);
    auto paragraph = field->ParagraphAt(after);
    ASSERT_TRUE(paragraph.has_value());
    EXPECT_EQ(paragraph->text, kFirstLine + "\n");
    // The emoji counts one character here and two UTF-16 code units for the rest of capture.
    int emojiEnd = first + static_cast<int>(base::CodePoints("Hello 你好 😀"));
    EXPECT_EQ(Utf16Offset(text, emojiEnd) - Utf16Offset(text, first), 11);
    EXPECT_EQ(CharacterOffset(text, Utf16Offset(text, emojiEnd)), emojiEnd);
  } else {
    expectPrompt(*field);
  }

  // Where the glyphs are drawn, against a screenshot; a wide character before X shifts it in a
  // terminal.
  int measured = offsetOf(text, kMeasuredLine);
  ASSERT_GE(measured, 0);
  expectDrawnAt(*field, measured + 3, "W");
  expectDrawnAt(*field, measured + 7, "中");
  expectDrawnAt(*field, measured + 11, "X");
  auto x = field->CharacterExtents(measured + 11);
  auto caret = field->CaretRectangle(measured + 12);
  ASSERT_TRUE(x.has_value());
  ASSERT_TRUE(caret.has_value()) << caret.error().Text();
  auto xInk = ink(display_, static_cast<int>(x->X) - 6, static_cast<int>(x->Y) + 1, static_cast<int>(x->Width) + 12,
                  static_cast<int>(x->Height) - 2);
  ASSERT_TRUE(xInk.has_value());
  EXPECT_NEAR(caret->X, xInk->right + 1, 3) << "the caret after X";
  EXPECT_NEAR(caret->Y, x->Y, 1);
  EXPECT_GT(caret->Height, 0);
  // A caret after the last character stands at that character's right edge (the browser has no
  // place for the end itself). A terminal's screen ends in empty rows.
  if (subject.kind == Kind::Terminal) return;
  auto last = field->CharacterExtents(*count - 1);
  auto atEnd = field->CaretRectangle(*count);
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(atEnd.has_value()) << atEnd.error().Text();
  EXPECT_NEAR(atEnd->X, last->X + last->Width, 1);
  EXPECT_NEAR(atEnd->Y, last->Y, 1);
  EXPECT_EQ(caret->Width, 1);
}

TEST_P(FocusedField, WritesOverARangeOrSelectsIt) {
  const Subject& subject = GetParam();
  auto field = startAndFollow("", subject.kind);
  ASSERT_TRUE(field.has_value()) << "the field never had the focus";
  std::string text;
  ASSERT_TRUE(eventually([&] {
    auto t = field->Text();
    text = t ? *t : "";
    return text.find(kMeasuredLine) != std::string::npos;
  }, 10s));
  int w = offsetOf(text, kMeasuredLine) + 3;

  auto replaced = field->Replace(w, w + 1, "Ω 世界 🎉");
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Text();
  EXPECT_EQ(*replaced, subject.editableText);
  if (subject.editableText) {
    std::string expected = kText;
    expected.replace(expected.find(" W "), 3, " Ω 世界 🎉 ");
    EXPECT_TRUE(eventually([&] { return field->Text() == expected; }, 5s)) << *field->Text();
    return;
  }
  // Not written: nothing changed, and where the caret can move, the range can be selected for
  // typing over it.
  EXPECT_EQ(field->Text(), text);
  if (!subject.movesCaret) return;
  auto selected = field->Select(w, w + 1);
  ASSERT_TRUE(selected.has_value()) << selected.error().Text();
  std::vector<Span> now;
  EXPECT_TRUE(eventually([&] {
    auto s = field->Selections();
    now = s ? *s : std::vector<Span>{};
    return now.size() == 1 && now[0].start == w && now[0].end == w + 1;
  }, 5s)) << now.size() << " selections, first " << (now.empty() ? -1 : now[0].start) << ".."
          << (now.empty() ? -1 : now[0].end) << ", wanted " << w << ".." << w + 1;
}

INSTANTIATE_TEST_SUITE_P(Applications, FocusedField, ::testing::ValuesIn(subjects()),
                         [](const ::testing::TestParamInfo<Subject>& p) { return p.param.name; });

// The applications with a password field: it is told apart by its role.
class PasswordField : public FocusedField {};

TEST_P(PasswordField, IsToldApartByItsRole) {
  auto field = startAndFollow(GetParam().password, Kind::Password);
  ASSERT_TRUE(field.has_value()) << "the password field never had the focus";
  auto role = field->RoleName();
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(*role, "password text");
}

std::vector<Subject> withPasswordFields() {
  std::vector<Subject> out;
  for (auto& subject : subjects())
    if (!subject.password.empty()) out.push_back(subject);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Applications, PasswordField, ::testing::ValuesIn(withPasswordFields()),
                         [](const ::testing::TestParamInfo<Subject>& p) { return p.param.name; });


// The rest of the desktop for the capture algorithms: processes from /proc, keystrokes through
// XTest, and no clipboard (the browser's long texts are typed instead).
class XTestKeys : public capture::Keyboard {
 public:
  XTestKeys() {
    std::string error;
    keyboard_ = linux_x11::XTestKeyboard::Open(&error);
  }
  bool ModifiersHeld() override { return keyboard_ && keyboard_->ModifiersHeld(); }
  bool Type(int backspaces, std::string_view text) override { return keyboard_ && keyboard_->Type(backspaces, text); }
  using capture::Keyboard::Chord;
  bool Chord(std::span<const capture::Key> keys) override {
    std::vector<linux_x11::KeySymbol> symbols;
    for (capture::Key key : keys) {
      switch (key) {
        case capture::Key::Control: symbols.push_back(XK_Control_L); break;
        case capture::Key::Shift: symbols.push_back(XK_Shift_L); break;
        case capture::Key::A: symbols.push_back(XK_a); break;
        case capture::Key::C: symbols.push_back(XK_c); break;
        case capture::Key::L: symbols.push_back(XK_l); break;
        case capture::Key::U: symbols.push_back(XK_u); break;
        case capture::Key::V: symbols.push_back(XK_v); break;
        case capture::Key::Backspace: symbols.push_back(XK_BackSpace); break;
      }
    }
    return keyboard_ && keyboard_->Chord(symbols);
  }

 private:
  std::unique_ptr<linux_x11::XTestKeyboard> keyboard_;
};

class NoClipboard : public capture::Clipboard {
 public:
  capture::Result<std::unique_ptr<capture::ClipboardSession>> Open() override {
    return std::unexpected(capture::Error::Shared("error.clipboardFallback"));
  }
};

class TestDesktop : public capture::Desktop {
 public:
  capture::Result<std::unique_ptr<capture::Automation>> StartAutomation() override { return StartAtspi(); }
  std::int32_t CurrentProcessId() override { return ::getpid(); }
  std::string ExecutablePath(std::int32_t pid) override { return linux_x11::ExecutablePath(pid); }
  bool Elevated(std::int32_t pid) override { return ProcessElevated(pid); }
  std::optional<bool> HiddenTextEditor(std::int32_t, std::string_view) override { return std::nullopt; }
  std::int32_t WindowProcessId(capture::WindowHandle) override { return 0; }
  capture::WindowHandle ForegroundWindow() override { return 0; }
  std::optional<Rect> WindowRect(capture::WindowHandle) override { return std::nullopt; }
  std::optional<capture::Dpi> MonitorDpi(int, int, int, int) override { return capture::Dpi{96, 96}; }
  capture::Keyboard& Keys() override { return keys_; }
  capture::Clipboard& SystemClipboard() override { return clipboard_; }
  base::TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(base::Duration duration) override { std::this_thread::sleep_for(duration); }

 private:
  XTestKeys keys_;
  NoClipboard clipboard_;
};

// The focused field's reading, through the capture ports, once it is the one wanted.
capture::Reading readWhen(capture::Automation& automation, capture::Desktop& desktop,
                          const std::function<bool(const capture::Reading&)>& wanted) {
  capture::Reading reading;
  eventually([&] {
    automation.Service(50ms);
    automation.SetDeadline(desktop.Now() + capture::kRequestLimit);
    reading = capture::readFocused(automation, desktop, nullptr, 0);
    automation.SetDeadline(std::nullopt);
    return wanted(reading);
  }, 20s);
  return reading;
}

// Places the caret through the ports: an empty range at a character offset, selected.
void placeCaret(capture::Automation& automation, int offset) {
  auto element = automation.FocusedElement();
  ASSERT_TRUE(element && *element);
  auto pattern = (*element)->Text();
  ASSERT_TRUE(pattern);
  auto document = pattern->DocumentRange();
  ASSERT_TRUE(document && *document);
  ASSERT_TRUE((*document)->MoveEndpointByUnit(capture::Endpoint::Start, capture::TextUnit::Character, offset));
  ASSERT_TRUE((*document)->MoveEndpointByRange(capture::Endpoint::End, **document, capture::Endpoint::Start));
  ASSERT_TRUE((*document)->Select());
}

TEST_P(FocusedField, IsReadAndWrittenByTheCaptureAlgorithms) {
  const Subject& subject = GetParam();
  auto field = startAndFollow("", subject.kind);
  ASSERT_TRUE(field.has_value()) << "the field never had the focus";
  TestDesktop desktop;
  auto started = desktop.StartAutomation();
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  capture::Automation& automation = **started;
  const pid_t pid = app_->Pid();

  if (subject.kind == Kind::Terminal) {
    // The command line behind the prompt is the segment; it is erased and typed again.
    expectPrompt(*field);
    ASSERT_TRUE(desktop.Keys().Type(0, "echo 你好"));
    auto reading = readWhen(automation, desktop, [&](const capture::Reading& r) {
      return !r.error && r.snapshot.PID == pid && r.snapshot.Text == "echo 你好";
    });
    ASSERT_FALSE(reading.error) << reading.error->Text();
    const capture::Snapshot& s = reading.snapshot;
    EXPECT_EQ(s.Role, "Terminal");
    EXPECT_EQ(s.terminalErase, 7);
    EXPECT_TRUE(s.ReplaceSupported);
    EXPECT_FALSE(capture::ReplaceField(automation, desktop, "echo Bonjour 世界", s));
    auto after = readWhen(automation, desktop, [&](const capture::Reading& r) {
      return !r.error && r.snapshot.PID == pid && r.snapshot.Text == "echo Bonjour 世界";
    });
    EXPECT_EQ(after.snapshot.Text, "echo Bonjour 世界");
    return;
  }

  // The caret after "Hello 你好" on the first line: that paragraph is the segment.
  const int caret = static_cast<int>(base::CodePoints("Hello 你好"));
  placeCaret(automation, caret);
  auto reading = readWhen(automation, desktop, [&](const capture::Reading& r) {
    return !r.error && r.snapshot.PID == pid && r.snapshot.SelectionKnown && r.snapshot.SelectionStart == caret;
  });
  ASSERT_FALSE(reading.error) << reading.error->Text();
  const capture::Snapshot& s = reading.snapshot;
  EXPECT_EQ(s.Role, subject.kind == Kind::Entry ? "AT-SPI:entry" : "AT-SPI:text");
  EXPECT_EQ(s.App, linux_x11::ExecutablePath(pid));
  EXPECT_EQ(s.Identity, std::to_string(pid) + ":" + field->Key());
  EXPECT_EQ(s.Text, kText);
  EXPECT_EQ(capture::Segment(s), kFirstLine);
  EXPECT_EQ(capture::CaretLine(s), kFirstLine + "\n");
  EXPECT_EQ(s.SegmentStart, 0);
  EXPECT_EQ(s.SegmentLength, static_cast<std::int64_t>(base::UTF16Length(kFirstLine)) + 1);
  EXPECT_EQ(s.SelectionLength, 0);
  EXPECT_TRUE(s.ReplaceSupported);
  // The caret's rectangle, in screen units (96 per inch here), is the one placed on the screen
  // above.
  EXPECT_EQ(s.BoundsKind, "caret");
  auto placed = field->CaretRectangle(caret);
  ASSERT_TRUE(placed.has_value());
  EXPECT_NEAR(s.Bounds.X, placed->X, 1);
  EXPECT_NEAR(s.Bounds.Y, placed->Y, 1);
  EXPECT_GT(s.Bounds.Height, 0);

  // Source and translation inserted together, then the translation alone over both.
  const std::string both = capture::Source(s) + " Bonjour 世界";
  ASSERT_FALSE(capture::ReplaceField(automation, desktop, both, s));
  std::string expected = kText;
  expected.replace(0, kFirstLine.size(), both);
  EXPECT_TRUE(eventually([&] { return field->Text() == expected; }, 10s)) << *field->Text();

  placeCaret(automation, caret);
  auto again = readWhen(automation, desktop, [&](const capture::Reading& r) {
    return !r.error && r.snapshot.PID == pid && r.snapshot.Text == expected && r.snapshot.SelectionStart == caret;
  });
  ASSERT_FALSE(again.error) << again.error->Text();
  ASSERT_EQ(capture::Segment(again.snapshot), both);
  ASSERT_FALSE(capture::ReplaceField(automation, desktop, "Bonjour 世界", again.snapshot));
  expected = kText;
  expected.replace(0, kFirstLine.size(), "Bonjour 世界");
  EXPECT_TRUE(eventually([&] { return field->Text() == expected; }, 10s)) << *field->Text();
}

TEST_P(PasswordField, IsRefusedByTheReader) {
  auto field = startAndFollow(GetParam().password, Kind::Password);
  ASSERT_TRUE(field.has_value()) << "the password field never had the focus";
  TestDesktop desktop;
  auto started = desktop.StartAutomation();
  ASSERT_TRUE(started.has_value());
  auto reading = readWhen(**started, desktop, [](const capture::Reading& r) {
    return r.error && r.error->Is("error.secureControl");
  });
  ASSERT_TRUE(reading.error.has_value());
  EXPECT_TRUE(reading.error->Is("error.secureControl")) << reading.error->Text();
  EXPECT_TRUE(reading.snapshot.Text.empty());
}

// The focus moving between the fields of one window is followed, in both directions.
TEST(AtspiFocus, FollowsTheFocusFromFieldToField) {
#ifndef QUILLMERE_TEST_EDITOR
  GTEST_SKIP() << "the Qt test editor is not built";
#else
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/desktop-session";
  auto tracker = Tracker::Start();
  ASSERT_TRUE(tracker.has_value()) << tracker.error().Text();
  App editor({QUILLMERE_TEST_EDITOR, "--line", "Subject line", "--focus", "line"});
  std::string error;
  auto keyboard = linux_x11::XTestKeyboard::Open(&error);
  ASSERT_TRUE(keyboard) << error;
  auto focusedIs = [&](const std::string& name) {
    return eventually([&] {
      (*tracker)->Service(50ms);
      auto focused = (*tracker)->Focused();
      if (!focused || !*focused) return false;
      auto pid = (*focused)->ProcessId();
      auto n = (*focused)->Name();
      return pid && *pid == editor.Pid() && n && *n == name;
    }, 20s);
  };
  ASSERT_TRUE(focusedIs("Subject"));
  linux_x11::KeySymbol tab[] = {XK_Tab};
  ASSERT_TRUE(keyboard->Chord(tab));
  EXPECT_TRUE(focusedIs("Password"));
  linux_x11::KeySymbol backTab[] = {XK_Shift_L, XK_Tab};
  ASSERT_TRUE(keyboard->Chord(backTab));
  EXPECT_TRUE(focusedIs("Subject"));
#endif
}

// A request past its deadline fails at once, without asking the application.
TEST(AtspiDeadline, CallsAfterTheDeadlineFailAtOnce) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/desktop-session";
  auto tracker = Tracker::Start();
  ASSERT_TRUE(tracker.has_value()) << tracker.error().Text();
  (*tracker)->SetDeadline(std::chrono::steady_clock::now() - 1ms);
  auto focused = (*tracker)->Focused();
  ASSERT_FALSE(focused.has_value());
  EXPECT_NE(focused.error().Text().find("ran out of time"), std::string::npos);
}

// Wake makes a long Service return, from another thread.
TEST(AtspiService, WakeEndsAWaitFromAnotherThread) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/desktop-session";
  auto tracker = Tracker::Start();
  ASSERT_TRUE(tracker.has_value()) << tracker.error().Text();
  std::atomic<bool> returned{false};
  std::thread waker([&] {
    while (!returned) {
      (*tracker)->Wake();
      std::this_thread::sleep_for(20ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  (*tracker)->Service(60s);
  returned = true;
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// A field of a process that runs as another user is out of reach; one of this user's is not,
// and a process that is gone is nobody's.
TEST(AtspiElevation, AnotherUsersProcessIsElevated) {
  std::unique_ptr<App> other;
  if (::getuid() == 0) {
    other = std::make_unique<App>(std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534",
                                                           "--clear-groups", "sleep", "30"});
    // setpriv becomes sleep in place: wait until the process runs as nobody.
    ASSERT_TRUE(eventually([&] {
      std::ifstream status("/proc/" + std::to_string(other->Pid()) + "/status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind("Uid:", 0) == 0) return line.find("65534") != std::string::npos;
      return false;
    }, 10s));
    EXPECT_TRUE(ProcessElevated(other->Pid()));
  }
  EXPECT_FALSE(ProcessElevated(::getpid()));
  EXPECT_FALSE(ProcessElevated(0));
  EXPECT_FALSE(ProcessElevated(-5));
  EXPECT_FALSE(ProcessElevated(999999999));
}

// Characters and UTF-16 code units of one text: a character beyond U+FFFF is two units, an
// offset inside its pair counts as the character after it, and offsets past the end stop there.
TEST(AtspiOffsets, CharactersAndUtf16UnitsConvert) {
  const std::string text = "a😀b中";
  struct Case {
    int characters;
    std::int64_t units;
  } cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {4, 5}, {9, 5}};
  for (auto [characters, units] : cases) EXPECT_EQ(Utf16Offset(text, characters), units) << characters;
  struct Back {
    std::int64_t units;
    int characters;
  } backs[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 4}, {40, 4}, {-1, 0}};
  for (auto [units, characters] : backs) EXPECT_EQ(CharacterOffset(text, units), characters) << units;
}

TEST(AtspiCells, WideCharactersTakeTwoCells) {
  struct Case {
    char32_t c;
    int cells;
  } cases[] = {{U'a', 1}, {U'ع', 1}, {U'中', 2}, {U'あ', 2}, {U'한', 2}, {U'Ａ', 2}, {U'😀', 2}, {U'é', 1}};
  for (auto [c, cells] : cases) EXPECT_EQ(CellWidth(c), cells) << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace quillmere::capture::linux_atspi
